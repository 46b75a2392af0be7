/*
 * VM-database utilities beside contexts: copying and comparing subtrees between two
 * contexts, the text of a message's chosen answer, two path tests, the per-process
 * debug log, and printed dumps of schema, values, operation lists, mounts and callbacks.
 *
 * Texts returned through out arguments are new C-heap strings the caller frees. Dumps
 * serve debugging only. Results are VmdbError codes.
 */
#ifndef VMDB_DEBUG_H
#define VMDB_DEBUG_H

#include <stdio.h>

#include "vmdb.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The standard answer sets of a message: choice type and the texts of answers 0 and 1. */
typedef struct VmdbChoiceRow {
   const char *type;
   const char *answer[2];
} VmdbChoiceRow;
extern const VmdbChoiceRow choices[5];

/* The chosen answer of the message at the context's current path (NULL: none). */
VmdbError VmdbUtil_GetAnswerText(VmdbCtx *ctx, char **text);
VmdbError Vmdb_CopyTree(VmdbCtx *src, VmdbCtx *dst, const char *srcPath, const char *dstPath);
VmdbError Vmdb_CopyTreeIfChanged(VmdbCtx *src, VmdbCtx *dst, const char *srcPath,
                                 const char *dstPath);
/* 0 equal, 1 different, negative on failure. */
VmdbError Vmdb_CompareTree(VmdbCtx *a, VmdbCtx *b, const char *pathA, const char *pathB);
Bool Vmdb_PathExists(VmdbCtx *ctx, const char *path);
Bool Vmdb_IsInstanceOf(VmdbCtx *ctx, const char *path, const char *schemaPath);

/* The debug log: a private file in the user's safe temporary directory. */
void VmdbLog(const char *fmt, ...) PRINTF_DECL(1, 2);
struct VmdbCnx;
void VmdbLogCnxMessage(struct VmdbCnx *cnx, Bool outgoing, const char *text);
/* The debug log's file name once it is open (NULL before; standard error: "") */
const char *VmdbLogFileName(void);

void Vmdb_DumpTree(VmdbCtx *ctx, const char *path, Bool schemaOnly);
void VmdbPrintTuples(FILE *f, VmdbCtx *ctx, const char *path);
void Vmdb_LogTuples(VmdbCtx *ctx, const char *path);
void VmdbPrintOpList(FILE *f, VmdbDb *db, VmdbOp *ops);
void VmdbPrintMounts(FILE *f, VmdbDb *db);
void VmdbPrintCallbacks(VmdbDb *db);
int32 VmdbCountCallbacks(VmdbDb *db);
int32 VmdbCountCtxCallbacks(VmdbCtx *ctx);

#ifdef __cplusplus
}
#endif

#endif /* VMDB_DEBUG_H */
