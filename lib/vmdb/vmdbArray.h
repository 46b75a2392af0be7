/*
 * Moving around a VM database tree through a context: free array indices, first child
 * and next sibling, element counts, enumeration of a subtree, waiting until a value
 * reaches a wanted state, and the information that belongs to a command posted by a
 * connection (its tag, its user). Also a few inspection helpers for debugging.
 *
 * Paths are resolved against the context's current path and through cross references.
 * Out paths are written into VMDB_PATH_SIZE buffers (which may be the path argument)
 * relative to the current path. Elements of an array are visited in byte order of their
 * paths ("#10" comes before "#2"); an element exists when something is set below it.
 * Strings returned through out arguments belong to the caller (the pool given, or the C
 * heap when none is given).
 */
#ifndef VMDB_ARRAY_H
#define VMDB_ARRAY_H

#include "vmdb.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 1 with the path of a free element of the array placeholder path. */
VmdbError Vmdb_NewArrayIndex(VmdbCtx *ctx, const char *arrayPath, char *out);
/* 0 with the first declared child / the next sibling; 1 when there is none. */
VmdbError Vmdb_GetFirstChild(VmdbCtx *ctx, const char *path, char *out);
VmdbError Vmdb_GetNextSibling(VmdbCtx *ctx, const char *path, char *out);
/* Elements after path (all of them for the placeholder); -6 for a non-array path. */
VmdbError Vmdb_GetArrayCount(VmdbCtx *ctx, const char *arrayPath, int32 *count);
VmdbError Vmdb_IsArrayEmpty(VmdbCtx *ctx, const char *arrayPath, Bool *empty);

/* Called with absolute paths; a negative result stops the enumeration with it. */
typedef VmdbError (*VmdbEnumFn)(VmdbCtx *ctx, const char *path, void *data);
VmdbError Vmdb_Enumerate(VmdbCtx *ctx, const char *path, VmdbEnumFn fn, void *data,
                         Bool postOrder);

/*
 * The positions Vmdb_Enumerate visits (pre-order), each with its declared type and the
 * value a get would read there (NULL for none), in one pass over the declared nodes
 * without a lookup of its own for each. Only where that is sure to be the same: outside a
 * transaction, no security interface for this context, and no ONEOF, cross reference or
 * derived node at, below or above path; 1 (and no call) elsewhere. fn runs with the
 * database lock held and must not use the database; a negative result stops the walk.
 */
typedef VmdbError (*VmdbValueFn)(void *data, const char *path, int32 type, const char *value);
VmdbError Vmdb_EnumerateValues(VmdbCtx *ctx, const char *path, VmdbValueFn fn, void *data);
/*
 * The same walk, each position given with its name below path as well: the levels
 * below path joined by ".", array marks ("#") left out; path itself has the empty name. name is NUL-terminated at name[len] and lives until fn returns.
 */
typedef VmdbError (*VmdbNamedValueFn)(void *data, const char *path, const char *name,
                                      size_t len, int32 type, const char *value);
VmdbError Vmdb_EnumerateNamedValues(VmdbCtx *ctx, const char *path, VmdbNamedValueFn fn,
                                    void *data);
/*
 * The named walk, and whether it saw that no two of its names can be equal even with
 * ASCII letters compared without case: *distinct is TRUE when every level's part of a name
 * is non-empty and holds no ".", and the parts of siblings differ without case; FALSE
 * when the walk cannot tell (names may still differ). Set only when the walk ran (0).
 */
VmdbError Vmdb_EnumerateNamedValuesDistinct(VmdbCtx *ctx, const char *path,
                                            VmdbNamedValueFn fn, void *data, Bool *distinct);

/*
 * Calls the context's wait function until path equals value (untilEqual) or differs
 * from it: 0 then; 1 when the wait function cleared *waitArg; -40 without a wait
 * function; -14 when the connection serving the path broke.
 */
VmdbError Vmdb_WaitForValue(VmdbCtx *ctx, const char *path, const char *value,
                            Bool untilEqual, void *waitArg);

typedef struct VmdbCmdAuthInfo {
   char *userName;   /* the user of the connection that posted the command */
   char *cmdUser;    /* the command's own "user" entry */
} VmdbCmdAuthInfo;

VmdbError Vmdb_SetCmdAuthInfo(VmdbCtx *ctx, const char *cmdPath,
                              const VmdbCmdAuthInfo *info);
/* 0; 2 when the command names no connection (userName NULL then). */
VmdbError Vmdb_GetCmdAuthInfo(VmdbCtx *ctx, MemPool *pool, const char *cmdPath,
                              VmdbCmdAuthInfo *info);
VmdbError Vmdb_GetCmdTag(VmdbCtx *ctx, const char *cmdPath, char **tag);
VmdbError Vmdb_SetCmdTag(VmdbCtx *ctx, const char *cmdPath, const char *tag);

/* 0 when path is declared, 1 when not. */
VmdbError Vmdb_CheckSchemaPath(VmdbCtx *ctx, const char *path);
/* 1 when every committed tuple below path lies in an ordered array, else 0. */
VmdbError Vmdb_HoldsOnlyOrderedArrays(VmdbCtx *ctx, const char *path);
/* Committed tuples (schema FALSE) or schema nodes below path. */
int32 Vmdb_CountEntries(VmdbDb *db, const char *path, Bool schema);
/* Prints the database's contexts and their registrations through Warning. */
void Vmdb_DumpContexts(VmdbDb *db, Bool all);

#ifdef __cplusplus
}
#endif

#endif /* VMDB_ARRAY_H */
