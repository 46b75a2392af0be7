/*
 * Asynchronous-I/O managers: every file and device the disk library touches is opened
 * through a manager chosen by name ("Simple", "Unbuf"), and read, written and queried
 * through the AIOHandle that the open returns.
 *
 * The interface allows asynchronous managers, but the managers of this system finish each
 * request inside the call that queues it: a completion function given to a queue or ioctl
 * runs before that call returns, which then answers AIOMGR_ERROR_ASYNC. Handles belong to
 * whoever opened them and are released with AIOMgr_Close. Message texts are static.
 */
#ifndef AIOMGR_H
#define AIOMGR_H

#include <sys/uio.h>

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Low four bits: the class; the upper bits depend on the class. */
typedef uint32 AIOMgrError;

enum {
   AIOMGR_ERROR_SUCCESS = 0,      /* upper bits: the value of a successful ioctl */
   AIOMGR_ERROR_ASYNC = 1,
   AIOMGR_ERROR_ERRNO = 2,        /* errno in bits 8-23 */
   AIOMGR_ERROR_FILEIO = 3,       /* FileIOResult in bits 4-7 */
   AIOMGR_ERROR_CRYPTO = 4,       /* crypto error in bits 4-7 */
   AIOMGR_ERROR_INVAL = 5,        /* no such manager */
   AIOMGR_ERROR_SECTORCHECK = 6,
   AIOMGR_ERROR_NBD = 7,
   AIOMGR_ERROR_EOF = 9,
   AIOMGR_ERROR_CORRUPT = 10,
   AIOMGR_ERROR_RDONLY = 11,
   AIOMGR_ERROR_RIVUR = 12,
   AIOMGR_ERROR_HTTP = 13,        /* HTTP helper error from bit 4 up */
};

#define AIOMGR_ERROR_CLASS(e) ((uint32)(e) & 0xF)
#define AIOMGR_IsSuccess(e) (AIOMGR_ERROR_CLASS(e) == AIOMGR_ERROR_SUCCESS || \
                             AIOMGR_ERROR_CLASS(e) == AIOMGR_ERROR_ASYNC)
#define AIOMGR_ERRNO(e) (((uint32)(e) >> 8) & 0xFFFF)

/* Descriptors opened with this access flag run their ioctls with effective user id 0. */
#define AIOMGR_ACCESS_PRIVILEGED_IOCTL 0x1000

struct AIOMgrRegistration;
struct AIOHandle;

/* (completion data, completion argument, bytes transferred, result) */
typedef void (*AIOMgrCompletionFn)(void *data, void *arg, uint64 bytes, AIOMgrError err);

/* One manager. Every slot is filled by both managers of this system except poll. */
typedef struct AIOMgrInterface {
   const char *name;
   /* Sizes of the private data behind a registration and behind each handle. */
   void (*sizes)(size_t *mgrDataSize, size_t *handleDataSize);
   /* Sets up the manager's private data; FALSE refuses the registration. */
   Bool (*init)(struct AIOMgrRegistration *reg);
   /* Tears the manager down (logs its statistics). */
   void (*exit)(struct AIOMgrRegistration *reg);
   /* Opens a path into the handle's private data (FileIO access flags and open action). */
   AIOMgrError (*open)(struct AIOMgrRegistration *reg, struct AIOHandle *h, const char *path,
                       uint32 access, int action);
   /* Closes what open opened; the caller frees the handle. */
   int (*close)(struct AIOHandle *h);
   /* One read or write of length bytes at a byte offset over the entries. */
   AIOMgrError (*queue)(struct AIOHandle *h, struct iovec *entries, uint32 numEntries,
                        Bool write, uint64 offset, uint64 length, void *compArg,
                        AIOMgrCompletionFn fn, void *compData);
   /* Never called. */
   void (*reserved)(void);
   /* An ioctl on the handle's descriptor. */
   AIOMgrError (*ioctl)(struct AIOHandle *h, unsigned long request, void *argument,
                        void *compArg, AIOMgrCompletionFn fn, void *compData);
   /* Waits for outstanding requests; TRUE when any completed. */
   Bool (*wait)(struct AIOHandle *h, int a, int b);
   AIOMgrError (*getSize)(struct AIOHandle *h, uint64 *size);
   AIOMgrError (*setSize)(struct AIOHandle *h, uint64 size);
   AIOMgrError (*sync)(struct AIOHandle *h);
   /* TRUE when completions may arrive after the queueing call returned. */
   Bool (*isAsync)(struct AIOHandle *h);
   /* Raises or lowers the handle's I/O-mode counter. */
   void (*ioMode)(struct AIOHandle *h, Bool raise);
   /* Periodic turn of the manager; NULL when it needs none. */
   void (*poll)(struct AIOMgrRegistration *reg);
   /* Whether the handle can address a file of that size. */
   Bool (*supportsFileSize)(struct AIOHandle *h, uint64 size);
} AIOMgrInterface;

typedef struct AIOMgrRegistration {
   void *data;                       /* the manager's private data, right behind this */
   const AIOMgrInterface *ops;
   size_t handleDataSize;
   Bool enabled;
   struct AIOMgrRegistration *next;
} AIOMgrRegistration;

typedef struct AIOHandle {
   void *data;                       /* the manager's handle data, right behind this */
   const AIOMgrInterface *ops;
} AIOHandle;

typedef struct AIOMgrMgr {
   AIOMgrRegistration *head;         /* newest registration first */
} AIOMgrMgr;

extern AIOMgrMgr aioMgrMgr;
/* The built-in managers, "Simple" then "Unbuf", ended by NULL. */
extern const AIOMgrInterface *gAIOMgrs[];

Bool AIOMgr_Init(void);
void AIOMgr_Exit(void);
Bool AIOMgr_Register(const AIOMgrInterface *ops);
void AIOMgr_Unregister(const AIOMgrInterface *ops);
AIOMgrRegistration *AIOMgr_SetEnabled(Bool enabled, const AIOMgrInterface *ops);
void AIOMgr_PollManagers(void);

AIOMgrError AIOMgr_Open(AIOHandle **out, const char *path, uint32 access, int action,
                        const char *name);
void AIOMgr_Close(AIOHandle *h);
AIOMgrError AIOMgr_Queue(AIOHandle *h, struct iovec *entries, uint32 numEntries, Bool write,
                         uint64 offset, uint64 length, void *compArg, AIOMgrCompletionFn fn,
                         void *compData);
AIOMgrError AIOMgr_Ioctl(AIOHandle *h, unsigned long request, void *argument, void *compArg,
                         AIOMgrCompletionFn fn, void *compData);
AIOMgrError AIOMgr_IoctlSync(AIOHandle *h, unsigned long request, void *argument);
Bool AIOMgr_Wait(AIOHandle *h, int a, int b);
AIOMgrError AIOMgr_GetSize(AIOHandle *h, uint64 *size);
AIOMgrError AIOMgr_SetSize(AIOHandle *h, uint64 size);
AIOMgrError AIOMgr_Sync(AIOHandle *h);
Bool AIOMgr_IsAsync(AIOHandle *h);
void AIOMgr_SetIOMode(AIOHandle *h, Bool raise);
Bool AIOMgr_SupportsFileSize(AIOHandle *h, uint64 size);

AIOMgrError AIOMgr_MakeError(uint32 errClass, uint32 detail);
/* FileIOResult (errno read for FILEIO_ERROR) to an AIOMgrError. */
AIOMgrError AIOMgr_ErrorFromFileIO(uint32 fileIOResult);
const char *AIOMgr_Err2MsgString(AIOMgrError err);
const char *AIOMgr_Err2String(AIOMgrError err);

#ifdef __cplusplus
}
#endif

#endif /* AIOMGR_H */
