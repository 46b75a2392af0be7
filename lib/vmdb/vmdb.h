/*
 * The VM database: a typed tree of "/"-separated paths (see vmdbUtil.h) that code reads
 * and changes through contexts and transactions.
 *
 * A database (VmdbDb) holds the committed values ("tuples"), the schema that says which
 * paths exist and what they may hold, and one recursive lock. Code works through a
 * context (VmdbCtx): it has a current path against which relative paths are resolved,
 * follows cross references (XREF nodes), enforces the one-of rule of ONEOF nodes, asks
 * the optional security interface, and records gets, sets and unsets in its own
 * transaction until the transaction is committed as one list of operations.
 *
 * Results are VmdbError codes: 0 success, 1 "False" or "nothing more" where an operation
 * says so, negative codes for failures (Vmdb_GetErrorText gives their texts). Strings
 * returned by the Get operations are new allocations owned by the caller: from the pool
 * given, or from the C heap (free()) when none is given. Running out of memory ends the
 * process through Panic.
 */
#ifndef VMDB_H
#define VMDB_H

#include "vm_basic_types.h"
#include "mempool.h"
#include "vmdbUtil.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int VmdbError;

#define VMDB_S_OK                      0
#define VMDB_S_FALSE                   1
#define VMDB_S_NOT_FOUND               2
#define VMDB_S_MASTER_CHANGED          3
#define VMDB_E_FAIL                   -1
#define VMDB_E_NOT_FOUND              -2
#define VMDB_E_NOT_IMPLEMENTED        -3
#define VMDB_E_ROOT                   -4
#define VMDB_E_EXISTS                 -5
#define VMDB_E_INVALID_ARG            -6
#define VMDB_E_NO_MEMORY              -7
#define VMDB_E_ALREADY_SUBSCRIBED     -8
#define VMDB_E_POINTER                -9
#define VMDB_E_INVALID_TYPE          -10
#define VMDB_E_TYPE_MISMATCH         -11
#define VMDB_E_MASTER_CHANGED        -12
#define VMDB_E_SCHEMA_MISMATCH       -13
#define VMDB_E_PIPE_BROKEN           -14
#define VMDB_E_NOT_LOCAL             -15
#define VMDB_E_BAD_PATH              -16
#define VMDB_E_NESTED_XREF           -17
#define VMDB_E_NULL_XREF             -18
#define VMDB_E_ONEOF                 -19
#define VMDB_E_STALE_DATA            -20
#define VMDB_E_IN_TRANSACTION        -21
#define VMDB_E_CIRCULAR_XREF         -22
#define VMDB_E_BUFFER_TOO_SMALL      -23
#define VMDB_E_NOT_IN_TRANSACTION    -24
#define VMDB_E_PIPE_WOULD_BLOCK      -26
#define VMDB_E_PIPE_END_OF_MESSAGE   -27
#define VMDB_E_PIPE_BAD_VERSION      -28
#define VMDB_E_PIPE_BAD_TOKEN        -29
#define VMDB_E_DISTRIBUTED_COMMIT    -30
#define VMDB_E_PIPE_WRITE_FAILED     -31
#define VMDB_E_PIPE_READ_FAILED      -32
#define VMDB_E_PIPE_READ_ERROR       -33
#define VMDB_E_NULL_POLL             -34
#define VMDB_E_NULL                  -35
#define VMDB_E_NOT_NULL              -36
#define VMDB_E_ACCESS_DENIED         -37
#define VMDB_E_BAD_SUBJECT_SID       -38
#define VMDB_E_BAD_OBJECT_SID        -39
#define VMDB_E_NO_CALLBACK           -40
#define VMDB_E_TIMEOUT               -41
#define VMDB_E_NOT_FORMATTED         -42
#define VMDB_E_BAD_STATE             -43
#define VMDB_E_MESSAGE               -44
#define VMDB_E_CONNECT_FAILED        -45
#define VMDB_E_LAUNCH_FAILED         -46
#define VMDB_E_NO_SUBPOLICY          -47
#define VMDB_E_CANCELLED             -48
#define VMDB_E_WRONG_PROCESS         -49
#define VMDB_E_IN_PROGRESS           -50
#define VMDB_E_NO_PEER               -51
#define VMDB_E_BAD_SUBSCRIPTION      -52
#define VMDB_E_HOST_ONLY             -53
#define VMDB_E_NEED_KEY              -54
#define VMDB_E_FILE_NOT_FOUND        -55
#define VMDB_E_ASYNC_PENDING         -56
#define VMDB_E_MESSAGE_DISPLAYED     -57
#define VMDB_E_CONFIG_CORRUPT        -58
#define VMDB_E_VM_IN_USE             -60
#define VMDB_E_ROAMING_SESSION       -61
#define VMDB_E_ROAMING_CACHE_CORRUPT -62
#define VMDB_E_ROAMING_CACHE_CONFLICT -63
#define VMDB_E_VM_PATH_TOO_LONG      -64

/* English text of a code; "Unrecognized VMDB error code" for unknown codes. */
const char *Vmdb_GetErrorText(VmdbError code);

/* Schema value types, stored and exchanged by number. */
typedef enum VmdbSchemaType {
   VMDB_TYPE_NODE = 0,
   VMDB_TYPE_STR = 1,
   VMDB_TYPE_INT = 2,
   VMDB_TYPE_BOOL = 3,
   VMDB_TYPE_ENUM = 4,
   VMDB_TYPE_XREF = 5,
   VMDB_TYPE_ONEOF = 6,
   VMDB_TYPE_BINARY = 7,
} VmdbSchemaType;

/* Access flags of a schema node: what the peer of a publisher connection may do. */
#define VMDB_ACCESS_READ  1
#define VMDB_ACCESS_SET   2
#define VMDB_ACCESS_UNSET 4

/*
 * A schema node as callers give and receive it. The database copies every string when
 * it stores a node; a copy returned by VmdbDb_GetSchemaNode holds pool copies that
 * VmdbDb_ClearSchemaNodeCopy frees.
 */
typedef struct VmdbSchemaNode {
   int32 accessFlags;
   int32 type;             /* VmdbSchemaType */
   char *defaultValue;
   char *xrefTarget;       /* stored relative to the node, without a final "/" */
   char **choices;         /* ENUM choices */
   int32 numChoices;
   char *derivSrc;         /* derived nodes: source root, relative to the node */
   char *derivDst;         /* derived nodes: destination root, relative to the node */
} VmdbSchemaNode;

/* Operation kinds. */
#define VMDB_OP_GET   0
#define VMDB_OP_SET   1
#define VMDB_OP_UNSET 2

/*
 * One operation of a commit. Lists are linked through nextOff (pool offsets); the
 * pointer forms next, path and value are filled in before a list is handed to code
 * outside the database (callbacks, access checks).
 */
typedef struct VmdbOp VmdbOp;
struct VmdbOp {
   /* Wider fields first, so that a commit's thousands of records take fewer lines. */
   VmdbOp *next;
   const char *path;
   const char *value;
   void *commitData;
   uint64 version;
   /*
    * Optional, without a tupleHint: 1 + the count of tuples made (in the whole database)
    * when the transaction began that saw no tuple for the path; 0 unknown.
    */
   uint64 noTupleSince;
   int32 kind;
   uint32 nextOff;
   uint32 pathOff;
   uint32 valueOff;
   int32 error;
   /* Optional: the path's tuple as a transaction saw it (0 none), and when. */
   uint32 tupleHint;
   uint32 tupleHintGen;
   /* Optional: the path's schema node as the transaction found it (0 none). */
   uint32 schemaHint;
   /* Optional: the path's hash in the database's indexes, when pathHashKnown. */
   uint32 pathHash;
   uint8 local;
   uint8 testAndSet;
   uint8 skip;
   uint8 pathHashKnown : 1;
   /* Optional: an unset of an array element's path, as the end of a transaction knew it
    * when it grouped its operations (0: unknown, the commit looks at the path). */
   uint8 elementUnset : 1;
};

typedef struct VmdbDb VmdbDb;
typedef struct VmdbCtx VmdbCtx;
typedef struct VmdbCtxState VmdbCtxState;

/*
 * Optional security interface of a database (installed at most once). Lock is held
 * around every use of the database lock (acquire 1 takes it, 0 releases it). CheckOp
 * answers 0 to allow one operation, -37 or another error to refuse it; CheckList checks
 * a whole commit (NULL: every operation goes to CheckOp).
 */
typedef struct VmdbSecurityOps VmdbSecurityOps;
struct VmdbSecurityOps {
   void (*AddRef)(VmdbSecurityOps *ops);
   void (*Release)(VmdbSecurityOps *ops);
   void (*Lock)(VmdbSecurityOps *ops, Bool acquire);
   VmdbError (*CheckOp)(VmdbSecurityOps *ops, const char *user, const char *path,
                        int kind, const char *value, uint64 *ctxCache,
                        uint32 *tupleAccess);
   VmdbError (*CheckList)(VmdbSecurityOps *ops, const char *user, uint64 *ctxCache,
                          VmdbOp *first);
};

/* ---- Databases ----------------------------------------------------------------------- */

VmdbError Vmdb_AllocDb(VmdbDb **db);
int32 Vmdb_AddRefDb(VmdbDb *db);
int32 Vmdb_ReleaseDb(VmdbDb *db);
void Vmdb_SetDbMode(VmdbDb *db, int mode);
int Vmdb_GetDbMode(VmdbDb *db);
Bool Vmdb_IsSchemaPath(VmdbDb *db, const char *path);

/* ---- Contexts ------------------------------------------------------------------------ */

typedef void (*VmdbGenericFn)(void);
/* Delivers a batch of changes: ops is a list through next (freed after the call). */
typedef void (*VmdbCallbackFn)(void *cbData, VmdbGenericFn registered, VmdbOp *ops);
/* Reports the completion of a commit made with data. */
typedef void (*VmdbCompletionFn)(void *cbData, VmdbGenericFn registered,
                                 void *commitData, VmdbError error);
/* Called by the waiting operations; clearing *waitArg ends the wait. */
typedef void (*VmdbWaitFn)(void **waitArg);
typedef void (*VmdbFailureHook)(void);

typedef enum VmdbCtxParam {
   VMDB_CTX_PARAM_CALLBACK_FN = 1,
   VMDB_CTX_PARAM_CALLBACK_CTX = 2,
   VMDB_CTX_PARAM_IGNORE_OWN_CHANGES = 3,
   VMDB_CTX_PARAM_WAIT_FN = 4,
   VMDB_CTX_PARAM_NAME = 5,
   VMDB_CTX_PARAM_TRUSTED = 6,
   VMDB_CTX_PARAM_COMPLETION_FN = 7,
} VmdbCtxParam;

/* Flag bits of Vmdb_CloneCtx. */
#define VMDB_CLONE_USER      1
#define VMDB_CLONE_CALLBACKS 2
#define VMDB_CLONE_CUR_PATH  4
#define VMDB_CLONE_POLL      8

VmdbError Vmdb_AllocCtx(VmdbDb *db, VmdbCtx **ctx);
VmdbError Vmdb_AllocCtx_Secure(VmdbDb *db, const char *user, VmdbCtx **ctx);
VmdbError Vmdb_CloneCtx(VmdbCtx *src, int flags, VmdbCtx **ctx);
void Vmdb_FreeCtx(VmdbCtx *ctx);
VmdbDb *Vmdb_GetDb(VmdbCtx *ctx);
VmdbError Vmdb_SetCtxParam(VmdbCtx *ctx, VmdbCtxParam id, uintptr_t value);
VmdbError Vmdb_GetCtxParam(VmdbCtx *ctx, VmdbCtxParam id, uintptr_t *value);
VmdbError Vmdb_GetUser(VmdbCtx *ctx, MemPool *pool, char **user);
uint32 Vmdb_GetCtxRef(VmdbCtx *ctx);
VmdbError Vmdb_CheckAccess(VmdbCtx *ctx, const char *path, int kind);
void Vmdb_SetFailureHook(VmdbCtx *ctx, VmdbFailureHook hook);
void Vmdb_SetDebugLevel(VmdbCtx *ctx, int level);

VmdbError Vmdb_SetCurrentPath(VmdbCtx *ctx, const char *path);
VmdbError Vmdb_GetCurrentPath(VmdbCtx *ctx, char *buf);
VmdbError Vmdb_GetAbsPath(VmdbCtx *ctx, const char *path, char *out);
/* Whether a cross reference is declared at, below or above path: paths there may resolve
 * elsewhere than their text says. */
Bool Vmdb_XrefNear(VmdbCtx *ctx, const char *path);
VmdbError Vmdb_GetRelPath(VmdbCtx *ctx, const char *absPath, char *out);
VmdbError Vmdb_GetParentPath(VmdbCtx *ctx, const char *path, char *out);

/* size -1 allocates, 0 only tests, otherwise the buffer size. */
VmdbError VmdbCtxGet(VmdbCtx *ctx, MemPool *pool, const char *path, void *dest,
                     int32 size);
VmdbError Vmdb_Get(VmdbCtx *ctx, const char *path, char *buf, int32 size);
VmdbError Vmdb_GetAlloc(VmdbCtx *ctx, MemPool *pool, const char *path, char **value);
VmdbError Vmdb_GetInt64(VmdbCtx *ctx, const char *path, int64 *value);
VmdbError Vmdb_GetUint64(VmdbCtx *ctx, const char *path, uint64 *value);
VmdbError Vmdb_GetInt(VmdbCtx *ctx, const char *path, int32 *value);
VmdbError Vmdb_GetBool(VmdbCtx *ctx, const char *path, Bool *value);
VmdbError Vmdb_GetBinary(VmdbCtx *ctx, const char *path, void *buf, uint32 *length);
VmdbError Vmdb_IsUnset(VmdbCtx *ctx, const char *path);
VmdbError Vmdb_TestEqual(VmdbCtx *ctx, const char *path, const char *value);

VmdbError Vmdb_Set(VmdbCtx *ctx, const char *path, const char *value);
VmdbError Vmdb_SetInt(VmdbCtx *ctx, const char *path, int32 value);
VmdbError Vmdb_SetInt64(VmdbCtx *ctx, const char *path, int64 value);
VmdbError Vmdb_SetUint64(VmdbCtx *ctx, const char *path, uint64 value);
VmdbError Vmdb_SetBool(VmdbCtx *ctx, const char *path, Bool value);
VmdbError Vmdb_SetBinary(VmdbCtx *ctx, const char *path, const void *bytes,
                         uint32 length);
VmdbError Vmdb_SetIfChanged(VmdbCtx *ctx, const char *path, const char *value,
                            Bool *changed);
VmdbError Vmdb_SetIfChangedBool(VmdbCtx *ctx, const char *path, Bool value,
                                Bool *changed);
VmdbError Vmdb_SetIfChangedInt(VmdbCtx *ctx, const char *path, int32 value,
                               Bool *changed);
VmdbError Vmdb_SetAsync(VmdbCtx *ctx, const char *path, const char *value);
VmdbError Vmdb_Unset(VmdbCtx *ctx, const char *path);
VmdbError Vmdb_LocalArrayUnset(VmdbCtx *ctx, const char *path, Bool force);

/* ---- Transactions -------------------------------------------------------------------- */

VmdbError Vmdb_BeginTransaction(VmdbCtx *ctx);
Bool Vmdb_NotInTransaction(VmdbCtx *ctx);
VmdbError Vmdb_EndTransaction(VmdbCtx *ctx, Bool commit);
VmdbError Vmdb_EndTransactionWithData(VmdbCtx *ctx, Bool commit, void *data);
VmdbError Vmdb_ReadTree(VmdbCtx *ctx, const char *path);
VmdbError Vmdb_DuplicateTree(VmdbCtx *ctx, const char *srcPath, const char *dstPath);
VmdbError Vmdb_CopyTuplesToCtx(VmdbCtx *ctx, const char *srcPath, VmdbCtx *dstCtx,
                               const char *dstPath);

#ifdef __cplusplus
}
#endif

#endif /* VMDB_H */
