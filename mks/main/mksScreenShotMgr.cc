/*
 * The screenshot manager: a pending list under one lock, served by whole frames on a
 * one-thread worker group.
 */
#include "mksScreenShotMgr.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "fileIO.h"
#include "log.h"
#include "mksHostOps.h"
#include "mksInt.h"
#include "mutexUL.h"
#include "safeAlloc.h"
#include "workerLib.h"

namespace {

// One queued request. The pending list owns the node until TakeAllLocked detaches it; after that
// the job, or MKSScreenShotMgr_Exit, has to run its callbacks and free both the path and the node.
struct Pending {
   Pending *next;
   // How many overdue polls have already seen this request while it waited.
   int polls;
   MKSScreenShotRequest req;   /* filePath is the node's own copy */
   MKSScreenShotResult result;
};

// One frame together with the requests it serves. WriteToDisk fills it in and Release takes it
// apart.
struct Job {
   Pending *requests;
   int status;
   ImageInfo frame;
   GrowBuf image;
   // True when image holds a finished PNG, which tells Release that there is a buffer to destroy.
   Bool encoded;
};

struct {
   MXUserLock lock;
   bool lockMade;
   Pending *pending;
   /* Read from the tick without the lock while the worker side changes the list. */
   std::atomic<bool> hasPending{false};
   // Stays null when the worker library does not start; TakeScreenShot then does the work on its
   // caller's thread.
   WorkerGroup *pool;
   bool oomLogged;
   /*
    * The last frame copy, kept for the next screenshot: a fresh block of a frame's size
    * is new memory each time, and faulting its pages in costs the main thread several
    * times the copy itself. Under the lock.
    */
   uint8 *spare;
   size_t spareSize;
} gShot;

// PollOverdueScreenShots copies one struct over the other with memcpy. This checks the size alone,
// so the field order has to be kept in step by hand.
static_assert(sizeof(MKSHostOpsFrame) == sizeof(ImageInfo), "a frame is an image record");

// The caller holds the lock. List and flag are cleared together, so hasPending does not stay true
// for a list that has been handed on.
Pending *
TakeAllLocked()
{
   Pending *list = gShot.pending;
   gShot.pending = nullptr;
   gShot.hasPending.store(false);
   return list;
}

/* A block of at least size bytes for a frame copy: the spare when it is big enough. */
uint8 *
TakeBlock(size_t size)
{
   // The spare is moved out under the lock and so has one owner; the free and malloc below run
   // without holding it.
   MXUser_Acquire(&gShot.lock);
   uint8 *b = gShot.spare;
   size_t have = gShot.spareSize;
   gShot.spare = nullptr;
   gShot.spareSize = 0;
   MXUser_Release(&gShot.lock);
   if (b != nullptr && have >= size) {
      return b;
   }
   // A spare that is too small is dropped, not grown. Asking for at least one byte lets null mean
   // out of memory and nothing else.
   free(b);
   return static_cast<uint8 *>(malloc(size > 0 ? size : 1));
}

/* A served frame's copy becomes the spare unless one is kept already. */
void
KeepOrFree(uint8 *b, size_t size)
{
   if (b == nullptr) {
      return;
   }
   MXUser_Acquire(&gShot.lock);
   if (gShot.spare == nullptr) {
      gShot.spare = b;
      gShot.spareSize = size;
      b = nullptr;
   }
   MXUser_Release(&gShot.lock);
   free(b);
}

// Writes the PNG to this request's path. A failure changes this request's status alone, so others
// served by the same job still report success.
void
WriteFile(Pending *p, const GrowBuf *image)
{
   static const char fn[] = "MKSScreenShotMgrWriteToDisk";
   FileIODescriptor fd;
   FileIO_ResetDescriptor(&fd);
   FileIOResult r = FileIO_Open(&fd, p->req.filePath, FILEIO_OPEN_ACCESS_WRITE,
                                FILEIO_OPEN_CREATE_EMPTY);
   if (!FILEIO_IsSuccess(r)) {
      Log("%s: Failed open file '%s': %s (%d)\n", fn, p->req.filePath,
          FileIO_ErrorEnglish(r), (int)r);
      p->result.status = MKS_SCREENSHOT_FILE_FAILED;
      return;
   }
   size_t want = GrowBuf_GetSize(image);
   size_t done = 0;
   r = FileIO_Write(&fd, GrowBuf_Get(image), want, &done);
   if (!FILEIO_IsSuccess(r)) {
      Log("%s: Failed to write file '%s': %s (%d)\n", fn, p->req.filePath,
          FileIO_ErrorEnglish(r), (int)r);
      p->result.status = MKS_SCREENSHOT_FILE_FAILED;
   } else if (done != want) {
      // The write itself succeeded here, so r in this message describes a success; the short count
      // is what makes it a failure.
      Log("%s: Wrong number of image bytes written to '%s': %s (%d)\n", fn,
          p->req.filePath, FileIO_ErrorEnglish(r), (int)r);
      p->result.status = MKS_SCREENSHOT_FILE_FAILED;
   }
   FileIO_Close(&fd);
}

void
WriteToDisk(void *data)
{
   Job *job = static_cast<Job *>(data);
   job->status = MKS_SCREENSHOT_NO_FRAME;
   job->encoded = FALSE;
   bool wantImage = false;
   int level = 0;
   // One PNG serves the whole job, so the highest level asked for wins: 1 and 6 give 6. A level of
   // 10 or more wins as well and then becomes -1 below, so 1 and 12 give -1 for both requests.
   for (Pending *p = job->requests; p != nullptr; p = p->next) {
      if (p->req.encodeImage) {
         if (!wantImage || p->req.pngLevel > level) {
            level = p->req.pngLevel;
         }
         wantImage = true;
      }
   }
   if (job->frame.data != nullptr) {
      job->status = MKS_SCREENSHOT_DONE;
      if (wantImage) {
         ImageUtilPngOptions opts;
         opts.zlibCompressLevel = level < 10 ? level : -1;
         opts.stripAlpha = TRUE;
         GrowBuf_Init(&job->image);
         job->encoded = ImageUtil_ConstructPNGBuffer(&job->frame, &opts, &job->image);
         if (!job->encoded) {
            GrowBuf_Init(&job->image);
            job->status = MKS_SCREENSHOT_ENCODE_FAILED;
         }
      }
   }
   // The results are plain struct copies that share one pixel block and one PNG buffer, so neither
   // may be freed before the last request's callbacks have run.
   for (Pending *p = job->requests; p != nullptr; p = p->next) {
      p->result.status = job->status;
      p->result.frame = job->frame;
      p->result.image = job->image;
      if (p->result.status == MKS_SCREENSHOT_DONE && p->req.filePath != nullptr) {
         // The file comes before the image callback, so that callback already sees
         // MKS_SCREENSHOT_FILE_FAILED if the write went wrong.
         WriteFile(p, &job->image);
      }
      if (p->req.imageCB != nullptr) {
         p->req.imageCB(&p->result, p->req.imageData);
      }
   }
}

// Ends a job: release callbacks first, then the PNG, then the pixels, which may become the spare
// for the next frame. The callbacks still read the shared buffers, so this order matters.
void
Release(void *data)
{
   Job *job = static_cast<Job *>(data);
   for (Pending *p = job->requests; p != nullptr;) {
      Pending *next = p->next;
      if (p->req.releaseCB != nullptr) {
         p->req.releaseCB(&p->result, p->req.releaseData);
      }
      free(const_cast<char *>(p->req.filePath));
      free(p);
      p = next;
   }
   if (job->encoded) {
      GrowBuf_Destroy(&job->image);
   }
   KeepOrFree(static_cast<uint8 *>(job->frame.data),
              (size_t)job->frame.bytesPerLine * job->frame.height);
   free(job);
}

}  // namespace

// Can be called again after an Exit: the lock is made once and kept, while the worker group is
// made anew. The pending list is reset without freeing nodes, so it should be empty by then.
void
MKSScreenShotMgr_Init(void)
{
   if (!gShot.lockMade) {
      /* The user-level locks may not be up yet in a process that had no use for them. */
      MutexUL_Init();
      MXUser_InitLock(&gShot.lock, 0xFFFE);
      gShot.lockMade = true;
   }
   gShot.pending = nullptr;
   gShot.hasPending.store(false);
   if (gShot.pool == nullptr && WorkerLib_Init()) {
      gShot.pool = WorkerLib_NewGroup(1);
   }
}

void
MKSScreenShotMgr_Exit(void)
{
   if (!gShot.lockMade) {
      return;
   }
   MKSScreenShotResult cancelled;
   memset(&cancelled, 0, sizeof cancelled);
   cancelled.status = MKS_SCREENSHOT_CANCELLED;
   MXUser_Acquire(&gShot.lock);
   // The list is detached under the lock and answered outside it, so the callbacks run without the
   // lock held. Both run on the thread that called Exit.
   Pending *list = TakeAllLocked();
   MXUser_Release(&gShot.lock);
   while (list != nullptr) {
      Pending *next = list->next;
      if (list->req.imageCB != nullptr) {
         list->req.imageCB(&cancelled, list->req.imageData);
      }
      if (list->req.releaseCB != nullptr) {
         list->req.releaseCB(&cancelled, list->req.releaseData);
      }
      free(const_cast<char *>(list->req.filePath));
      free(list);
      list = next;
   }
   if (gShot.pool != nullptr) {
      // Jobs already handed over are waited for before the spare is freed below, since releasing a
      // job can put a block back as the spare.
      WorkerLib_WaitForGroup(gShot.pool);
      WorkerLib_FreeGroup(gShot.pool);
      gShot.pool = nullptr;
   }
   MXUser_Acquire(&gShot.lock);
   free(gShot.spare);
   gShot.spare = nullptr;
   gShot.spareSize = 0;
   MXUser_Release(&gShot.lock);
}

void
MKSScreenShotMgr_RequestScreenShot(const MKSScreenShotRequest *request)
{
   Pending *p = static_cast<Pending *>(Util_SafeCalloc(1, sizeof *p));
   p->req = *request;
   if (request->filePath != nullptr) {
      // Replaces the caller's pointer that the struct copy brought along; the node's path is
      // passed to free later.
      p->req.filePath = Util_SafeStrdup(request->filePath);
   }
   MXUser_Acquire(&gShot.lock);
   // New requests go to the head, so a frame serves them newest first: A then B queued means B's
   // callbacks run before A's.
   p->next = gShot.pending;
   gShot.pending = p;
   gShot.hasPending.store(true);
   MXUser_Release(&gShot.lock);
}

Bool
MKSScreenShotMgr_HasPendingRequests(void)
{
   return gShot.hasPending.load();
}

void
MKSScreenShotMgr_TakeScreenShot(const ImageInfo *frame)
{
   MXUser_Acquire(&gShot.lock);
   Pending *list = TakeAllLocked();
   MXUser_Release(&gShot.lock);
   if (list == nullptr) {
      // The pixels belong to this call even when nobody is waiting, so they are kept as the spare
      // or freed.
      KeepOrFree(static_cast<uint8 *>(frame->data),
                 (size_t)frame->bytesPerLine * frame->height);
      return;
   }
   Job *job = static_cast<Job *>(Util_SafeCalloc(1, sizeof *job));
   job->requests = list;
   job->frame = *frame;
   GrowBuf_Init(&job->image);
   if (gShot.pool == nullptr) {
      /* No worker could be made: serve it here rather than lose the requests. */
      WriteToDisk(job);
      Release(job);
      return;
   }
   // The same job goes to both functions. After this call it belongs to the worker group and must
   // not be touched here.
   WorkerLib_AddOp(gShot.pool, (uint32)-2, (uint32)-1, WriteToDisk, job, Release, job);
}

void
MKSScreenShotMgr_PollOverdueScreenShots(void)
{
   if (!gShot.hasPending.load()) {
      return;
   }
   bool overdue = false;
   MXUser_Acquire(&gShot.lock);
   for (Pending *p = gShot.pending; p != nullptr; p = p->next) {
      // The count is compared before it is raised: the first poll sees 0 and passes, the second
      // sees 1 and finds the request overdue. One overdue request is enough to serve the whole
      // list.
      if (p->polls++ >= 1) {
         overdue = true;
      }
   }
   MXUser_Release(&gShot.lock);
   if (!overdue) {
      return;
   }
   // Fetched with the lock released, because TakeBlock and TakeScreenShot acquire it themselves.
   MKSHostOpsFrame hf = MKSHostOps_GetScreenshotFrame();
   ImageInfo frame;
   memcpy(&frame, &hf, sizeof frame);
   if (frame.data != nullptr) {
      size_t size = (size_t)frame.bytesPerLine * frame.height;
      uint8 *copy = TakeBlock(size);
      if (copy == nullptr) {
         if (!gShot.oomLogged) {
            gShot.oomLogged = true;
            Log("%s: Not enough memory to take screenshot. Requested size: %u\n",
                "MKSScreenShotMgr_PollOverdueScreenShots", (unsigned)size);
         }
      } else {
         memcpy(copy, frame.data, size);
      }
      // If no block could be had, data becomes null and the requests are still answered, with
      // MKS_SCREENSHOT_NO_FRAME. The copy is needed because TakeScreenShot takes ownership of the
      // pixels.
      frame.data = copy;
   }
   MKSScreenShotMgr_TakeScreenShot(&frame);
}

/* The MKS core's power-on and power-off steps. */
void
MKSScreenShotMgr_Start(void)
{
   MKSScreenShotMgr_Init();
}

void
MKSScreenShotMgr_Stop(void)
{
   MKSScreenShotMgr_Exit();
}
