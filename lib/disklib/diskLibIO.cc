/*
 * Disk I/O requests: every read and write of disk data enters here, synchronously or
 * with a completion callback, and is traced at completion.
 */
#define ZV_SOURCE_FILE "lib/disklib/diskLibIO"

#include <stdlib.h>
#include <string.h>

#include <vector>

#include "chain.h"
#include "checksum.h"
#include "dataCache.h"
#include "diskLibPending.h"
#include "diskLibRequest.h"
#include "log.h"
#include "vm_assert.h"

namespace {

// Numbers the requests of all handles together; the number identifies a request in the failure
// line of DiskLibTraceIO.
uint32 ioCounter;

// Fits DiskLibRequestDone to the token's callback type; data is the request that DiskLib_DoIO
// stored in the token.
void
RequestDoneCB(void *data, DiskLibError result)
{
   DiskLibRequestDone((DiskLibRequest *)data, result);
}

// Hands over a result that is known before DiskLib_DoIO returns. With a callback the result goes
// there and the caller sees DISKLIBERR_ASYNC, so it is never reported twice. The callback
// therefore may run before the submitting call has returned.
DiskLibError
Deliver(DiskLibCompletionCB cb, void *data, DiskLibError result)
{
   if (cb != NULL) {
      cb(data, result);
      return DISKLIBERR_ASYNC;
   }
   return result;
}

// Prints one 512-byte sector as 32 lines of 16 bytes. Byte 0x41 shows as "41 " and "A"; bytes
// outside 32 to 126 show as a dot.
void
HexDump(const uint8 *sector)
{
   static const char hex[] = "0123456789abcdef";
   for (int line = 0; line < 32; line++) {
      char hexPart[16 * 3 + 1];
      char text[17];
      for (int i = 0; i < 16; i++) {
         uint8 b = sector[line * 16 + i];
         hexPart[i * 3] = hex[b >> 4];
         hexPart[i * 3 + 1] = hex[b & 0xF];
         hexPart[i * 3 + 2] = ' ';
         text[i] = b >= 32 && b <= 126 ? (char)b : '.';
      }
      hexPart[48] = '\0';
      text[16] = '\0';
      Log("DISKLIB-LIB   : %s%s\n", hexPart, text);
   }
}

} // namespace

// Levels 1 to 5 build on each other, and any other value turns tracing off; failures are logged at
// every level. It reads the vector's entries, so it must run before they are freed.
void
DiskLibTraceIO(DiskLibError result, const IOVector *iov, uint32 ioId, const char *text)
{
   uint32 level = diskLibMiscOptions.ioTraceLevel;
   if (level >= 1 && level <= 5) {
      size_t size = (size_t)(iov->numSectors * 512);
      std::vector<uint8> buf(size);
      // A vector without data leaves the buffer zeroed, so checksums and dumps then show zeros.
      if (!IOV_IsNoData(iov)) {
         IOV_CopyEntriesToBuf(iov->entries, iov->numEntries, buf.data(), size);
      }
      const char *dir = iov->read ? "read " : "write";
      Log("DISKLIB-LIB   : TRACE: %s s: %llu    n: %llu : %d\n", dir,
          (unsigned long long)iov->startSector, (unsigned long long)iov->numSectors,
          (int)iov->numEntries);
      if (level >= 2) {
         for (uint32 i = 0; i < iov->numEntries; i++) {
            Log("DISKLIB-LIB   : TRACE: [%d]: %p:%zu\n", (int)i, iov->entries[i].iov_base,
                iov->entries[i].iov_len);
         }
      }
      if (level >= 3) {
         Log("DISKLIB-LIB   : CHECKSUM: %s s: %llu    n: %llu : %#08x\n", dir,
             (unsigned long long)iov->startSector, (unsigned long long)iov->numSectors,
             Util_Checksum(buf.data(), size));
      }
      if (level >= 4) {
         for (SectorType s = 0; s < iov->numSectors; s++) {
            Log("DISKLIB-LIB   : CHECKSUM:  sector: %llu     :     %#08x\n",
                (unsigned long long)(iov->startSector + s),
                Util_Checksum(buf.data() + s * 512, 512));
         }
      }
      if (level == 5) {
         for (SectorType s = 0; s < iov->numSectors; s++) {
            HexDump(buf.data() + s * 512);
         }
      }
   }
   if (DiskLib_IsFailure(result)) {
      Log("DISKLIB-LIB   : RWv failed ioId: #%d (%d) (%d) %s.\n", (int)ioId, (int)result,
          (int)DISKLIB_ERROR_CLASS(result), text != NULL ? text : "");
   }
}

// Final step of a request that completed through its token: it records the change, updates the
// counters, frees the request and reports the result. The request must not be used afterwards.
void
DiskLibRequestDone(DiskLibRequest *req, DiskLibError result)
{
   DiskLibHandleInt *h = req->handle;
   uint32 c = DISKLIB_ERROR_CLASS(result);
   // Writes refused as read-only or out of range are taken as not having changed the disk, so they
   // are not marked.
   if (!req->iov.read && c != DISKLIBERR_RDONLY && c != DISKLIBERR_OUTOFRANGE &&
       h->changeTracker != NULL) {
      /* A failed write may have reached the disk in part: it counts as a change too. */
      ChangeTracker_MarkIO(h->changeTracker, req->iov.startSector, req->iov.numSectors);
   }
   DiskLibTraceIO(result, &req->iov, req->ioId, NULL);
   free(req->iov.ownedEntries);
   req->iov.ownedEntries = NULL;
   h->numIOs++;
   // A request that was both split and merged counts only as split.
   if (req->token.fragmented) {
      h->numSplitIOs++;
   } else if (req->token.coalesced) {
      h->numMergedIOs++;
   }
   if (h->numIOs % 50000 == 0) {
      Log("DISKLIB-LIB   : numIOs = %d numMergedIOs = %d numSplitIOs = %d\n", (int)h->numIOs,
          (int)h->numMergedIOs, (int)h->numSplitIOs);
   }
   // These are copied out because the request is freed before the callback runs, which leaves its
   // memory free for new I/O started there.
   DiskLibCompletionCB cb = req->callback;
   void *data = req->callbackData;
   // The slot is a local variable of DiskLib_DoIO, valid only while that call waits. A request
   // with a callback may outlive it, so the callback is tested first and the slot is then left
   // alone.
   DiskLibError *slot = req->resultSlot;
   PoolCtx_Free(req);
   if (cb != NULL) {
      cb(data, result);
   } else if (slot != NULL) {
      *slot = result;
   }
}

DiskLibError
DiskLib_DoIO(DiskHandle h, IOVector *iov, DiskLibCompletionCB cb, void *data)
{
   uint32 ioId = ++ioCounter;

   if (!DiskLibIsInitialized()) {
      return Deliver(cb, data, DISKLIB_MAKE_ERROR(DISKLIBERR_NOINIT));
   }
   if (iov->numSectors == 0) {
      return Deliver(cb, data, DISKLIBERR_SUCCESS);
   }
   // DISKLIBERR_ASYNC doubles as "no answer yet": if it is still there after the wait, no
   // completion has stored a result.
   DiskLibError result = DISKLIBERR_ASYNC;
   DiskLibRequest *req = (DiskLibRequest *)PoolCtx_Alloc(&h->requestPool);
   req->callback = cb;
   req->callbackData = data;
   req->resultSlot = &result;
   req->ioId = ioId;
   req->handle = h;
   // The request needs its own vector, since the caller's may be gone before completion: ReadWrite
   // builds its one on the stack.
   IOV_DuplicateInto(iov, DISKLIB_REQUEST_INLINE_ENTRIES, req->entries, &req->iov);
   req->token = DiskLinkIOToken{};
   req->token.bytesRemaining = iov->numBytes;
   req->token.status = DISKLIBERR_SUCCESS;
   req->token.callback = RequestDoneCB;
   req->token.callbackData = req;

   DiskLibError r = h->dataCache != NULL
                       ? DataCache_RWv(h, &req->iov, &req->token)
                       : h->chain->ops->rwv(h->chain, &req->iov, &req->token, 0);
   // From here on the request may already be completed and freed, so this branch uses only the
   // caller's iov and the local result.
   if (r == DISKLIBERR_ASYNC) {
      if (cb != NULL) {
         return DISKLIBERR_ASYNC;
      }
      DiskLib_WaitIdle(h);
      if (result == DISKLIBERR_ASYNC) {
         Log("DISKLIB-LIB   : no answer. numBytes didn't reach 0. Dumping iov.\n");
         IOV_Log(iov);
         Panic("NOT_REACHED %s:%d bugNr=%d\n", ZV_SOURCE_FILE, __LINE__, 0);
      }
      return result;
   }
   // Any other result means that the request ended at once without its completion callback, so it
   // is traced and freed here.
   DiskLibTraceIO(r, &req->iov, ioId, NULL);
   free(req->iov.ownedEntries);
   PoolCtx_Free(req);
   return Deliver(cb, data, r);
}

static DiskLibError
ReadWrite(DiskHandle h, SectorType start, SectorType n, void *buf, Bool read,
          DiskLibCompletionCB cb, void *data)
{
   // This test comes before those in DiskLib_DoIO, so a NULL buffer is an error even for zero
   // sectors.
   if (buf == NULL) {
      return Deliver(cb, data, DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL));
   }
   IOVector v;
   struct iovec e;
   IOV_InitSingle(&v, &e, start, n, 512, buf, read);
   return DiskLib_DoIO(h, &v, cb, data);
}

DiskLibError
DiskLib_Read(DiskHandle h, SectorType start, SectorType n, void *buf, DiskLibCompletionCB cb,
             void *data)
{
   return ReadWrite(h, start, n, buf, TRUE, cb, data);
}

DiskLibError
DiskLib_Write(DiskHandle h, SectorType start, SectorType n, const void *buf,
              DiskLibCompletionCB cb, void *data)
{
   // The cast is needed because reads and writes share one helper; FALSE marks the buffer as the
   // source of the data.
   return ReadWrite(h, start, n, (void *)buf, FALSE, cb, data);
}
