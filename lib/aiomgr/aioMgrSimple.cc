/*
 * The two I/O managers of this system, "Simple" and "Unbuf". Both finish every request
 * on the calling thread through the FileIO layer and call the completion function before
 * the queueing call returns. "Unbuf" opens its files buffered as well (the host's direct
 * I/O alignment rules are not met by every caller); it differs in how it reports a failed
 * seek and in routing its transfers through a routine kept in its manager data.
 */
#define ZV_SOURCE_FILE "lib/aiomgr/aioMgrSimple"

#include <errno.h>
#include <sys/ioctl.h>
#include <limits.h>
#include <sys/uio.h>
#include <unistd.h>

#include <vector>

#include "aioMgr.h"
#include "fileIO.h"
#include "log.h"
#include "procId.h"
#include "vm_assert.h"

namespace {

struct AIOStats {
   int32 opens;
   int32 reads;
   int32 writes;
   int32 ioctls;
   int64 bytesRead;
   int64 bytesWritten;
};

struct AIOFileData {
   FileIODescriptor fd;
   AIOStats *stats;
   int32 ioMode;
   /*
    * Where this handle's transfers left the descriptor's offset (-1: not known). Nothing
    * else moves it: the size is read with fstat and set with ftruncate.
    */
   int64 position;
};

typedef AIOMgrError (*AIOUnbufIOFn)(AIOFileData *fd, struct iovec *entries,
                                    uint32 numEntries, Bool write, uint64 offset,
                                    uint64 length, uint64 *transferred);

struct AIOUnbufData {
   AIOStats stats;
   AIOUnbufIOFn io;
};

const uint64 AIO_MAX_REQUEST = CONST64U(0xFFFFFFFF);

inline AIOFileData *
FileData(AIOHandle *h)
{
   return (AIOFileData *)h->data;
}

AIOMgrError
ErrnoError(int e)
{
   return e == 0 ? (AIOMgrError)AIOMGR_ERROR_SUCCESS : ((uint32)e << 8) | AIOMGR_ERROR_ERRNO;
}

void
CountRequest(AIOStats *stats, Bool write, uint64 length)
{
   if (write) {
      stats->writes++;
      stats->bytesWritten += (int64)length;
   } else {
      stats->reads++;
      stats->bytesRead += (int64)length;
   }
}

AIOMgrError
Transfer(AIOFileData *fd, struct iovec *entries, uint32 numEntries, Bool write,
         uint64 length, uint64 *transferred)
{
   size_t actual = 0;
   FileIOResult r = write ? FileIO_Writev(&fd->fd, entries, (int)numEntries, (size_t)length,
                                          &actual)
                          : FileIO_Readv(&fd->fd, entries, (int)numEntries, (size_t)length,
                                         &actual);
   *transferred = actual;
   return AIOMgr_ErrorFromFileIO(r);
}

AIOMgrError
Complete(AIOMgrError result, uint64 bytes, void *compArg, AIOMgrCompletionFn fn,
         void *compData)
{
   if (fn == NULL) {
      return result;
   }
   fn(compData, compArg, bytes, result);
   return AIOMGR_ERROR_ASYNC;
}

/* ---- slots shared by both managers ---- */

void
SimpleSizes(size_t *mgr, size_t *handle)
{
   *mgr = sizeof(AIOStats);
   *handle = sizeof(AIOFileData);
}

void
UnbufSizes(size_t *mgr, size_t *handle)
{
   *mgr = sizeof(AIOUnbufData);
   *handle = sizeof(AIOFileData);
}

Bool
SimpleInit(AIOMgrRegistration *reg)
{
   return TRUE;
}

AIOMgrError UnbufIO(AIOFileData *fd, struct iovec *entries, uint32 numEntries, Bool write,
                    uint64 offset, uint64 length, uint64 *transferred);

Bool
UnbufInit(AIOMgrRegistration *reg)
{
   ((AIOUnbufData *)reg->data)->io = UnbufIO;
   return TRUE;
}

void
LogStats(const char *tag, const AIOStats *s)
{
   if (s->opens != 0) {
      Log("%s : stat o=%d r=%d w=%d i=%d br=%lld bw=%lld\n", tag, s->opens, s->reads,
          s->writes, s->ioctls, (long long)s->bytesRead, (long long)s->bytesWritten);
   }
}

void
SimpleExit(AIOMgrRegistration *reg)
{
   LogStats("AIOMGR-S", (AIOStats *)reg->data);
}

void
UnbufExit(AIOMgrRegistration *reg)
{
   LogStats("AIOMGR-U", &((AIOUnbufData *)reg->data)->stats);
}

AIOMgrError
OpenCommon(AIOMgrRegistration *reg, AIOHandle *h, const char *path, uint32 access,
           int action, Bool unbuf)
{
   AIOFileData *fd = FileData(h);
   fd->stats = (AIOStats *)reg->data; /* the statistics lead both managers' data */
   FileIO_ResetDescriptor(&fd->fd);
   fd->stats->opens++;
   if (access & FILEIO_OPEN_UNBUFFERED) {
      if (!unbuf) {
         NOT_IMPLEMENTED();
      }
      access &= ~(uint32)FILEIO_OPEN_UNBUFFERED;
   }
   FileIOResult r = FileIO_Open(&fd->fd, path, access, (FileIOOpenAction)action);
   fd->position = -1;
   return AIOMgr_ErrorFromFileIO(r);
}

AIOMgrError
SimpleOpen(AIOMgrRegistration *reg, AIOHandle *h, const char *path, uint32 access, int action)
{
   return OpenCommon(reg, h, path, access, action, FALSE);
}

AIOMgrError
UnbufOpen(AIOMgrRegistration *reg, AIOHandle *h, const char *path, uint32 access, int action)
{
   return OpenCommon(reg, h, path, access, action, TRUE);
}

int
SimpleClose(AIOHandle *h)
{
   FileIO_ClosingHook();
   return FileIO_Close(&FileData(h)->fd);
}

AIOMgrError
SimpleQueue(AIOHandle *h, struct iovec *entries, uint32 numEntries, Bool write, uint64 offset,
            uint64 length, void *compArg, AIOMgrCompletionFn fn, void *compData)
{
   AIOFileData *fd = FileData(h);
   uint64 transferred = 0;
   AIOMgrError result;

   CountRequest(fd->stats, write, length);
   if (length >= AIO_MAX_REQUEST) {
      NOT_IMPLEMENTED();
   }
   /*
    * A request that starts where the last one ended (the runs of a sequential stream, a
    * megabyte of small grains in some 26 requests) needs no seek: the offset is there.
    */
   if (fd->position != (int64)offset &&
       FileIO_Seek(&fd->fd, (int64)offset, FILEIO_SEEK_BEGIN) != (int64)offset) {
      result = ErrnoError(errno);
      fd->position = -1;
   } else {
      result = Transfer(fd, entries, numEntries, write, length, &transferred);
      /* A failed transfer may have moved the offset by any amount. */
      fd->position = AIOMGR_IsSuccess(result) || result == AIOMGR_ERROR_EOF
                        ? (int64)(offset + transferred)
                        : -1;
   }
   return Complete(result, transferred, compArg, fn, compData);
}

/*
 * "Unbuf" transfers at the offset in one positioned call per piece instead of a seek and
 * a transfer: half the system calls for the small random requests guests make, and the
 * file offset (which nothing reads) is left alone. Results are those of the FileIO layer.
 */
AIOMgrError
PositionedErrno(int e, Bool write)
{
   if (write && e == ENOSPC) {
      return (FILEIO_WRITE_ERROR_NOSPC << 4) | AIOMGR_ERROR_FILEIO;
   }
   if (write && e == EFBIG) {
      return (FILEIO_WRITE_ERROR_FBIG << 4) | AIOMGR_ERROR_FILEIO;
   }
   if (write && e == EDQUOT) {
      return (FILEIO_WRITE_ERROR_DQUOT << 4) | AIOMGR_ERROR_FILEIO;
   }
   return ErrnoError(e);
}

AIOMgrError
UnbufIO(AIOFileData *fd, struct iovec *entries, uint32 numEntries, Bool write, uint64 offset,
        uint64 length, uint64 *transferred)
{
   if (offset > (uint64)INT64_MAX) {
      *transferred = length;
      return ErrnoError(EINVAL);
   }
   if (length >= AIO_MAX_REQUEST) {
      NOT_IMPLEMENTED();
   }
   struct iovec inlineList[16];
   std::vector<struct iovec> heapList;
   struct iovec *list = inlineList;
   uint32 count = 0;
   uint64 want = 0;
   if (numEntries > ARRAYSIZE(inlineList)) {
      heapList.resize(numEntries);
      list = heapList.data();
   }
   for (uint32 i = 0; i < numEntries && want < length; i++) {
      list[count] = entries[i];
      if (list[count].iov_len > length - want) {
         list[count].iov_len = (size_t)(length - want);
      }
      want += list[count].iov_len;
      if (list[count].iov_len != 0) {
         count++;
      }
   }
   uint64 done = 0;
   uint32 first = 0;
   int fdNum = fd->fd.posix;
   while (done < want) {
      int n = (int)MIN(count - first, (uint32)IOV_MAX);
      /* One entry (most requests) skips the kernel's copy-in of a vector. */
      off_t at = (off_t)(offset + done);
      ssize_t r = n == 1 ? (write ? pwrite(fdNum, list[first].iov_base, list[first].iov_len, at)
                                  : pread(fdNum, list[first].iov_base, list[first].iov_len, at))
                         : (write ? pwritev(fdNum, list + first, n, at)
                                  : preadv(fdNum, list + first, n, at));
      if (r < 0) {
         if (errno == EINTR) {
            continue;
         }
         *transferred = done;
         return PositionedErrno(errno, write);
      }
      if (r == 0) {
         break;
      }
      done += (uint64)r;
      size_t left = (size_t)r;
      while (first < count && left >= list[first].iov_len) {
         left -= list[first].iov_len;
         first++;
      }
      if (left > 0) {
         list[first].iov_base = (char *)list[first].iov_base + left;
         list[first].iov_len -= left;
      }
   }
   *transferred = done;
   if (done < want) {
      return write ? (AIOMgrError)((FILEIO_WRITE_ERROR_NOSPC << 4) | AIOMGR_ERROR_FILEIO)
                   : (AIOMgrError)AIOMGR_ERROR_EOF;
   }
   return AIOMGR_ERROR_SUCCESS;
}

AIOMgrError
UnbufQueue(AIOHandle *h, struct iovec *entries, uint32 numEntries, Bool write, uint64 offset,
           uint64 length, void *compArg, AIOMgrCompletionFn fn, void *compData)
{
   AIOFileData *fd = FileData(h);
   AIOUnbufData *mgr = (AIOUnbufData *)(void *)fd->stats;
   uint64 transferred = 0;

   CountRequest(fd->stats, write, length);
   AIOMgrError result = mgr->io(fd, entries, numEntries, write, offset, length, &transferred);
   return Complete(result, transferred, compArg, fn, compData);
}

void
Reserved(void)
{
   NOT_IMPLEMENTED();
}

AIOMgrError
SimpleIoctl(AIOHandle *h, unsigned long request, void *argument, void *compArg,
            AIOMgrCompletionFn fn, void *compData)
{
   AIOFileData *fd = FileData(h);
   Bool privileged = (fd->fd.flags & AIOMGR_ACCESS_PRIVILEGED_IOCTL) != 0;
   Bool wasRoot = geteuid() == 0;
   AIOMgrError result;

   fd->stats->ioctls++;
   if (privileged) {
      ProcId_SetResUid((uid_t)-1, 0, (uid_t)-1);
   }
   int ret = ioctl(fd->fd.posix, request, argument);
   int saved = errno;
   if (privileged) {
      ProcId_SetResUid((uid_t)-1, wasRoot ? 0 : getuid(), (uid_t)-1);
   }
   result = ret < 0 ? ErrnoError(saved) : ((uint32)ret << 4) | AIOMGR_ERROR_SUCCESS;
   return Complete(result, 0, compArg, fn, compData);
}

Bool
SimpleWait(AIOHandle *h, int a, int b)
{
   return FALSE;
}

AIOMgrError
SimpleGetSize(AIOHandle *h, uint64 *size)
{
   int64 s = FileIO_GetSize(&FileData(h)->fd);
   if (s < 0) {
      return ErrnoError(errno != 0 ? errno : EIO);
   }
   *size = (uint64)s;
   return AIOMGR_ERROR_SUCCESS;
}

AIOMgrError
SimpleSetSize(AIOHandle *h, uint64 size)
{
   if (!FileIO_Truncate(&FileData(h)->fd, size)) {
      return ErrnoError(errno != 0 ? errno : EIO);
   }
   return AIOMGR_ERROR_SUCCESS;
}

AIOMgrError
SimpleSync(AIOHandle *h)
{
   if (FileIO_Sync(&FileData(h)->fd) != 0) {
      return ErrnoError(errno != 0 ? errno : EIO);
   }
   return AIOMGR_ERROR_SUCCESS;
}

Bool
SimpleIsAsync(AIOHandle *h)
{
   return FALSE;
}

void
SimpleIOMode(AIOHandle *h, Bool raise)
{
   FileData(h)->ioMode += raise ? 1 : -1;
}

Bool
SimpleSupportsFileSize(AIOHandle *h, uint64 size)
{
   return FileIO_SupportsFileSize(&FileData(h)->fd, size);
}

} // namespace

extern "C" {

extern const AIOMgrInterface aioMgrSimpleInterface = {
   "Simple",         SimpleSizes,   SimpleInit,    SimpleExit,   SimpleOpen,
   SimpleClose,      SimpleQueue,   Reserved,      SimpleIoctl,  SimpleWait,
   SimpleGetSize,    SimpleSetSize, SimpleSync,    SimpleIsAsync, SimpleIOMode,
   NULL,             SimpleSupportsFileSize,
};

extern const AIOMgrInterface aioMgrUnbufInterface = {
   "Unbuf",          UnbufSizes,    UnbufInit,     UnbufExit,    UnbufOpen,
   SimpleClose,      UnbufQueue,    Reserved,      SimpleIoctl,  SimpleWait,
   SimpleGetSize,    SimpleSetSize, SimpleSync,    SimpleIsAsync, SimpleIOMode,
   NULL,             SimpleSupportsFileSize,
};

} // extern "C"
