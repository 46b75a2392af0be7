/*
 * Schema declaration: the steps with which straight-line (often generated) code declares
 * a VM database schema, and the declaration state it carries from step to step.
 *
 * The VmdbDecl_ functions are the single steps; each returns a VmdbError. The
 * VmdbDeclState_ helpers run one step on a state with the conventions every declaring
 * function follows: a step runs only while the state's result is not negative, its
 * result becomes the state's result and goes to VmdbDecl_CheckResult with the declaring
 * source's name and line, so that one log line names the first failure and everything
 * after it is skipped. Nodes declared before a failure stay declared.
 */
#ifndef VMDB_DECL_H
#define VMDB_DECL_H

#include "vmdbDb.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VMDB_DECL_STACK 256

typedef struct VmdbSchemaDeclState {
   const char *curName;                          /* name of the last node step */
   const char *choices[VMDB_DECL_STACK];         /* scratch list for ENUM steps */
   int32 accessStack[VMDB_DECL_STACK];           /* access flags by depth */
   char path[VMDB_DECL_STACK];                   /* current node path, final "/" */
   VmdbDb *db;
   VmdbError result;                             /* sticky: negative ends the run */
   int32 depth;
} VmdbSchemaDeclState;

/*
 * typeOrChoices: a VmdbSchemaType number (up to 65535), or the address of a
 * NULL-terminated array of choice strings, which declares an ENUM.
 */
VmdbError VmdbDecl_Node(VmdbDb *db, const char *curPath, const char *name, int32 access,
                        uintptr_t typeOrChoices, const char *defaultValue);
VmdbError VmdbDecl_Xref(VmdbDb *db, const char *curPath, const char *name, int32 access,
                        const char *target);
VmdbError VmdbDecl_Derive(VmdbDb *db, const char *curPath, const char *name,
                          const char *source);
void VmdbDecl_SetFlags(VmdbDb *db, const char *curPath, const char *name, int32 access);
VmdbError VmdbDecl_PushPath(char *path, const char *name);
VmdbError VmdbDecl_PopPath(char *path);
VmdbError VmdbDecl_ChangePath(char *path, const char *rel);
VmdbError VmdbDecl_CheckResult(const char *source, int line, VmdbError result);

/* A run: state at rootPath with the root's access flags. */
void VmdbDeclState_Init(VmdbSchemaDeclState *s, VmdbDb *db, const char *rootPath,
                        int32 rootAccess);
void VmdbDeclState_Node(VmdbSchemaDeclState *s, const char *src, int line,
                        const char *name, VmdbSchemaType type, const char *defaultValue);
void VmdbDeclState_Enum(VmdbSchemaDeclState *s, const char *src, int line,
                        const char *name, const char *const *choices,
                        const char *defaultValue);
void VmdbDeclState_Xref(VmdbSchemaDeclState *s, const char *src, int line,
                        const char *name, const char *target);
void VmdbDeclState_Derive(VmdbSchemaDeclState *s, const char *src, int line,
                          const char *name, const char *source, int32 access);
void VmdbDeclState_Descend(VmdbSchemaDeclState *s, const char *src, int line);
void VmdbDeclState_Ascend(VmdbSchemaDeclState *s, const char *src, int line);
void VmdbDeclState_ChangePath(VmdbSchemaDeclState *s, const char *src, int line,
                              const char *rel);
/* Access flags for the rest of the current level (runs whatever the result). */
void VmdbDeclState_SetAccess(VmdbSchemaDeclState *s, int32 access);
int32 VmdbDeclState_GetAccess(const VmdbSchemaDeclState *s);
/* The closing depth test of a run; returns the run's result. */
VmdbError VmdbDeclState_Finish(VmdbSchemaDeclState *s, const char *src, int line);

#ifdef __cplusplus
}
#endif

#endif /* VMDB_DECL_H */
