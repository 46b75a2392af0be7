/*
 * Disk links: one descriptor with the extents it lists, its disk database and its
 * content IDs; one level of a disk chain. The chain reaches a link only through its
 * operations record (linkInterface, or blklstLinkInterface for block-list disks).
 *
 * Links are created by slot 0 and freed by slot 1. Information records from slot 11 are
 * freed with slot 13; strings and name arrays from the database slots belong to the
 * caller. A DiskLinkIOToken is the completion record of one request: every piece of the
 * request credits its bytes, the last error stored wins, and the callback runs once.
 */
#ifndef DISKLIB_DISKLINK_H
#define DISKLIB_DISKLINK_H

#include "aioMgr.h"
#include "extent.h"

#ifdef __cplusplus
extern "C" {
#endif

struct Descriptor;
struct DiskChain;
struct GenFile;
struct DiskLibEncryptionList;
struct KeySafeUserRing;

/* Request flags carried through chain, links and extents. */
#define DISKLINK_REQ_NO_READCACHE 0x01
#define DISKLINK_REQ_RECORD_GEN   0x02
#define DISKLINK_REQ_UPDATE_CID   0x04
#define DISKLINK_REQ_NEVER_GEN    0x08

#define DISKLINK_KIND 1

typedef struct DiskLinkIOToken {
   uint64 bytesRemaining;
   DiskLibError status;
   DiskLibCompletionCB callback;
   void *callbackData;
   Bool freeWhenDone;
   Bool fragmented;
   Bool coalesced;
} DiskLinkIOToken;
typedef DiskLinkIOToken DiskLinkRequest;

void DiskLinkIODone(DiskLinkIOToken *token, uint64 bytes, DiskLibError status);
#define DiskLink_RequestDone(t, b, s) DiskLinkIODone((t), (b), (s))
/* A heap token freed when its count reaches zero. */
DiskLinkIOToken *DiskLinkIOTokenNew(uint64 bytes, DiskLibCompletionCB cb, void *data);

/* Completion record an extent hands to an I/O manager together with DiskLinkSafeQueueCB. */
typedef struct DiskLinkSafeQueueRecord {
   uint64 bytes;
   DiskLinkIOToken *token;
} DiskLinkSafeQueueRecord;

DiskLinkSafeQueueRecord *DiskLinkQueueRecord_New(DiskLinkIOToken *token, uint64 bytes);
void DiskLinkSafeQueueCB(void *record, void *arg, uint64 bytes, AIOMgrError err);

typedef struct DiskLink {
   uint32 header;                        /* DISKLINK_KIND */
   uint32 allocSize;
   const struct DiskLinkInterface *ops;
   void *callerArea;                     /* first word points back to the link */
   DiskLinkExtentEntry *extents;
   SectorType capacity;
   struct Descriptor *descriptor;
   char *genFileName;
   struct GenFile *genFile;
   char *changeTrackPath;
   uint32 openFlags;
   Bool cidUpdated;
   struct DiskLibSectorCipher *keyRecord;
   void *blklstDB;
   void *remoteDB;
   PoolCtx pool;                         /* 1024-byte blocks for entry copies */
} DiskLink;

typedef struct DiskLinkInfo {
   char *descriptorFileName;
   char *genFileName;
   char *changeTrackPath;
   Bool encodingRecorded;
   int32 encoding;
   uint32 genOwnId;
   uint32 genParentId;
   SectorType capacity;
   uint64 extentSizes;                   /* bytes, as the extents report them */
   DiskLibCreateType createType;
   char *parentFileNameHint;             /* NULL when the descriptor holds none */
   uint32 cid;
   uint32 parentCID;                     /* 0xFFFFFFFF: no parent */
   uint32 keyID;
   uint32 numExtents;
   DiskLibExtentInfo **extentInfo;
   struct DiskLibSectorCipher *keyRecord;   /* a reference */
   uint64 firstExtentWord;               /* grain size of the first extent */
   Bool descriptorEncrypted;
   Bool diskEncrypted;
} DiskLinkInfo;

#define DISKLINK_NO_PARENT_CID 0xFFFFFFFFu

/* Per-chunk generation records of the generation files (chunks of 128 sectors). */
typedef struct DiskLinkGenChunk {
   uint32 chunk;
   uint16 generation;
} DiskLinkGenChunk;

typedef struct DiskLinkGenChunkList {
   uint32 count;
   DiskLinkGenChunk *chunks;
} DiskLinkGenChunkList;

/* One element per extent of a link's check. */
typedef struct DiskLinkCheckResult {
   const DiskExtentInterface *ops;
   void *result;
   Bool unrepairable;   /* the extent's repair would refuse this result */
   struct DiskLinkCheckResult *next;
} DiskLinkCheckResult;

typedef struct DiskLinkInterface {
   const char *name;                                                        /* "link" */
   /* 0: opens the descriptor and its extents. */
   DiskLibError (*open)(const char *fileName, uint32 flags, size_t callerAreaSize,
                        struct KeySafeUserRing *ring, struct DiskLibEncryptionList **list,
                        DiskLink **out, Bool *hasGenFile);
   /* 1: writes a dirty descriptor (unless read-only), closes the extents, frees. */
   DiskLibError (*close)(DiskLink *link);
   /* 2: an extent hands back a piece: made link-relative and sent to chain slot 3. */
   DiskLibError (*returnIO)(DiskLink *link, struct DiskChain *chain, DiskExtent *e,
                            IOVector *iov, DiskLinkIOToken *token, uint32 disposition,
                            void *hook, uint32 flags);
   /* 3: checks a request and splits it over the extents; ASYNC. */
   DiskLibError (*rwv)(DiskLink *link, struct DiskChain *chain, IOVector *iov,
                       DiskLinkIOToken *token, void *hook, uint32 flags);
   /* 4: generation recording, then the extent's RWv; ASYNC. */
   DiskLibError (*extentIO)(DiskLink *link, struct DiskChain *chain, DiskExtent *e,
                            IOVector *iov, DiskLinkIOToken *token, uint32 flags);
   /* 5-8: creation; empty here means the link layer cannot create. */
   DiskLibError (*validateCustomExtents)(void *createParams);
   DiskLibError (*spaceForCreate)(void *createParams, DiskLibSpaceList **list, Bool *fits);
   DiskLibError (*create)(void *createParams, DiskLibProgressFunc pf, void *pd);
   DiskLibError (*addExtents)(DiskLink *link, void *descs, uint32 count,
                              DiskLibCreateType type, Bool replace, DiskLibProgressFunc pf,
                              void *pd);
   /* 9 */
   void (*logName)(DiskLink *link);
   /* 10: may the parent sit directly below the child. */
   Bool (*canAttach)(DiskLink *parent, DiskLink *child);
   /* 11-13 */
   DiskLibError (*getInfo)(DiskLink *link, DiskLinkInfo **out);
   DiskLibError (*setInfo)(DiskLink *link, DiskLinkInfo *info);
   void (*freeInfo)(DiskLinkInfo *info);
   /* 14: value or NULL; SUCCESS. */
   DiskLibError (*dbGet)(DiskLink *link, const char *name, char **value);
   /* 15 */
   DiskLibError (*dbSet)(DiskLink *link, const char *name, const char *value);
   /* 16-18 */
   DiskLibError (*getFragmentation)(DiskLink *link, uint32 *fragmented, uint32 *allocated);
   DiskLibError (*defragment)(DiskLink *link, DiskLibProgress *progress,
                              DiskLibCompletionCB cb, void *data);
   DiskLibError (*shrink)(DiskLink *link, DiskLibProgressFunc pf, void *pd,
                          DiskLibCompletionCB cb, void *data, uint32 options);
   /* 19-20 */
   DiskLibError (*rekey)(DiskLink *link, void *unused, struct DiskLibEncryptionList *list,
                         struct KeySafeUserRing *ring);
   DiskLibError (*reencryptDescriptor)(DiskLink *link, struct KeySafeUserRing *ring);
   /* 21 */
   Bool (*estimateWork)(uint32 mode, DiskLink *link, uint64 *bytes);
   /* 22: NULL-terminated names. */
   char **(*dbGetNames)(DiskLink *link);
   /* 23-25 */
   DiskLibError (*check)(DiskLink *link, uint32 options, DiskLinkCheckResult **out);
   DiskLibError (*repair)(DiskLink *link, DiskLinkCheckResult *list);
   void (*freeCheckResults)(DiskLinkCheckResult *list);
   /* 26-28 */
   Bool (*drainIO)(DiskLink *link);
   DiskLibError (*setIOMode)(DiskLink *link, uint32 mode);
   void (*poll)(DiskLink *link);
   /* 29-38: empty in blklstLinkInterface. */
   DiskLibError (*processChunks)(DiskLink *link, uint64 chunkSize, DiskLibProgress *progress,
                                 struct BitVector *chunks);
   DiskLibError (*getAllocatedChunks)(DiskLink *link, uint64 chunkSize,
                                      struct BitVector *chunks, uint64 *bytes);
   DiskLibError (*genCompare)(DiskLink *link, DiskLink *other, DiskLibProgress *progress,
                              Bool synchronise);
   DiskLibError (*genRecordChunks)(DiskLink *link, uint32 mode, DiskLinkGenChunkList *list);
   void (*genFlush)(DiskLink *link);
   DiskLibError (*genGetChunks)(DiskLink *link, DiskLinkGenChunkList **out);
   DiskLibError (*genSetIds)(DiskLink *link, uint32 ownId, uint32 parentId);
   DiskLibError (*genAttachFile)(const char *fileName, uint32 flags,
                                 struct KeySafeUserRing *ring);
   DiskLibError (*genUnsupported)(void);
   DiskLibError (*setChangeTrackPath)(DiskLink *link, const char *path);
} DiskLinkInterface;

extern const DiskLinkInterface linkInterface;
extern const DiskLinkInterface blklstLinkInterface;

DiskLibError DiskLinkCloseExtents(DiskLinkExtentEntry *list);

#ifdef __cplusplus
}
#endif

#endif /* DISKLIB_DISKLINK_H */
