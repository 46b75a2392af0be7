/*
 * The request record of a disk I/O (one block of the handle's request pool). Private to
 * the handle layer and the data cache.
 */
#ifndef DISKLIB_REQUEST_H
#define DISKLIB_REQUEST_H

#include "diskLink.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DISKLIB_REQUEST_INLINE_ENTRIES 128

typedef struct DiskLibRequest {
   DiskLibCompletionCB callback;
   void *callbackData;
   IOVector iov;
   struct iovec entries[DISKLIB_REQUEST_INLINE_ENTRIES];
   DiskLibError *resultSlot;
   uint32 ioId;
   DiskLinkIOToken token;        /* outstanding bytes, result, completion, flags */
   DiskLibHandleInt *handle;
} DiskLibRequest;

void DiskLibRequestDone(DiskLibRequest *req, DiskLibError result);
void DiskLibTraceIO(DiskLibError result, const IOVector *iov, uint32 ioId, const char *text);

#ifdef __cplusplus
}
#endif

#endif /* DISKLIB_REQUEST_H */
