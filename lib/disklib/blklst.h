/*
 * The block-list service seam: an outside component that reaches disks named by
 * "blklst://path@host?user/password" URLs installs its operations record in the exported
 * pointer Fyrol; the block-list extent only reads it. The service opens the disk's
 * backing files through the callbacks record the extent hands to OpenDisk.
 *
 * Error texts are static strings. Key arrays and values from GetDBKeys and GetDBValue are
 * the caller's to free.
 */
#ifndef BLKLST_H
#define BLKLST_H

#include "aioMgr.h"
#include "iovector.h"
#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

struct FyrolConnection;
struct FyrolDisk;
struct DiskLinkIOToken;

/* The callbacks the service uses for the disk's files. */
typedef struct FyrolCallbacks {
   uint32 clientData;                 /* the disk's open flags without bit 8 */
   /* (disk, ignored, path, ignored, out handle): the AIO result of the open. */
   AIOMgrError (*openFile)(struct FyrolDisk *disk, void *unused1, const char *path,
                           void *unused2, AIOHandle **out);
   /* (three ignored, handle): closes the handle; 0. */
   int (*closeFile)(void *unused1, void *unused2, void *unused3, AIOHandle *h);
   /* (handle, vector in file sectors, request or NULL): 0, or -1 for a failed synchronous one. */
   int (*fileIO)(AIOHandle *h, IOVector *iov, struct DiskLinkIOToken *request);
} FyrolCallbacks;

typedef struct FyrolOps {
   uint32 (*Connect)(const char *host, const char *user, const char *password,
                     struct FyrolConnection **out);
   void (*Disconnect)(struct FyrolConnection *conn);
   uint32 (*OpenDisk)(struct FyrolConnection *conn, const char *path, uint8 readOnly,
                      uint32 mode, const FyrolCallbacks *callbacks, struct FyrolDisk **out);
   void (*CloseDisk)(struct FyrolDisk *disk);
   uint32 (*StartIO)(struct FyrolDisk *disk);
   uint32 (*EndIO)(struct FyrolDisk *disk);
   uint64 (*GetCapacity)(struct FyrolDisk *disk);            /* bytes */
   uint32 (*GetBlockSize)(struct FyrolDisk *disk);           /* bytes */
   uint32 (*GetClientData)(struct FyrolDisk *disk);
   uint32 (*IO)(struct FyrolDisk *disk, struct DiskLinkIOToken *request, IOVector *iov,
                uint64 *processed);
   char **(*GetDBKeys)(struct FyrolDisk *disk);
   char *(*GetDBValue)(struct FyrolDisk *disk, const char *key);
} FyrolOps;

/* Installed by an outside component; NULL in this system. */
extern const FyrolOps *Fyrol;

/* English text of a service error code. */
const char *BlklstServer_Err2String(uint32 code);

/* The parts of a block-list URL (new strings; missing parts are empty); FALSE when the
 * name is no block-list URL. */
Bool Blklst_ParseURL(const char *url, char **path, char **host, char **user, char **password);

#ifdef __cplusplus
}
#endif

#endif /* BLKLST_H */
