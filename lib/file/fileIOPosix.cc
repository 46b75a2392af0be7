/*
 * FileIO on POSIX descriptors: opening with the access flags and open actions, whole
 * reads and writes that survive interrupted calls and partial counts, and vectored I/O
 * that gathers many small entries into one bounce buffer.
 */
#define ZV_SOURCE_FILE "lib/file/fileIOPosix"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <vector>

#include "config.h"
#include "fileIO.h"
#include "fileInt.h"
#include "iovector.h"
#include "log.h"
#include "posix.h"
#include "procId.h"
#include "safeAlloc.h"
#include "utilInt.h"
#include "vm_assert.h"

/* Host open flags for the open actions, indexed by FileIOOpenAction. */
static const int fileIOOpenActions[] = {
   0,
   O_TRUNC,
   O_CREAT,
   O_CREAT | O_EXCL,
   O_CREAT | O_TRUNC,
};

/*
 * Whether the file system under a path takes lock requests through the open call. No
 * file system of this host does, so the lock flag always means the lock directory.
 */
static bool
FileIOFileSystemLocksOnOpen(const char *pathName)
{
   // Because this is false for any path, FileIO_Create never clears FILEIO_OPEN_LOCK and never
   // adds to its extra open flags.
   return false;
}

// Works in a fixed order: validate, record the name, take the lock, open, optionally unlink, and
// only then publish the descriptor in file->posix. Each failure after the name is set undoes the
// earlier steps in the same way (unlock, free the name, reset) and restores errno, so the caller
// gets back a reset descriptor and the errno of the step that failed.
FileIOResult
FileIO_Create(FileIODescriptor *file, const char *pathName, uint32 access,
              FileIOOpenAction action, int mode)
{
   if (pathName == NULL) {
      errno = EFAULT;
      return FILEIO_ERROR;
   }
   // The unsigned cast turns a negative action into a huge value, so this single comparison guards
   // both ends of the table lookup further down.
   if ((unsigned)action >= ARRAYSIZE(fileIOOpenActions)) {
      errno = EINVAL;
      return FILEIO_ERROR;
   }

   int extraFlags = 0;
   // Two cases qualify: an explicit file-system lock flag, or a lock request with read access but
   // without write access. Masking with all three bits and comparing with two of them is what
   // rules out write access.
   if ((access & (FILEIO_OPEN_FS_LOCK_SHARED | FILEIO_OPEN_FS_LOCK_EXCLUSIVE)) != 0 ||
       (access & (FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_LOCK | FILEIO_OPEN_ACCESS_WRITE)) ==
          (FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_LOCK)) {
      if (FileIOFileSystemLocksOnOpen(pathName)) {
         access &= ~FILEIO_OPEN_LOCK;
         extraFlags = (access & FILEIO_OPEN_FS_LOCK_EXCLUSIVE) ? 0x8000000 : 0x10000000;
      }
   }

   FileIO_SetFileName(file, pathName);
   // The lock comes before the open because the open itself may truncate the file. Opening first
   // could wipe the contents while another process still holds the lock.
   FileIOResult ret = FileIO_Lock(file, access);
   if (ret != FILEIO_SUCCESS) {
      // The cleanup calls may change errno, so the value left by the lock attempt is kept aside
      // and put back for the caller.
      int e = errno;
      FileIO_Unlock(file);
      FileIO_FreeFileName(file);
      FileIO_ResetDescriptor(file);
      errno = e;
      return ret;
   }

   int flags;
   if ((access & FILEIO_OPEN_ACCESS_READ) && (access & FILEIO_OPEN_ACCESS_WRITE)) {
      flags = O_RDWR;
   } else if (access & FILEIO_OPEN_ACCESS_WRITE) {
      flags = O_WRONLY;
   } else {
      // Asking for neither read nor write access also ends here and opens the file read-only.
      flags = O_RDONLY;
   }
   // O_EXCL needs both exclusive bits; one of them alone leaves the host flags unchanged.
   if ((access & (FILEIO_OPEN_EXCLUSIVE_READ | FILEIO_OPEN_EXCLUSIVE_WRITE)) ==
       (FILEIO_OPEN_EXCLUSIVE_READ | FILEIO_OPEN_EXCLUSIVE_WRITE)) {
      flags |= O_EXCL;
   }
   if (access & FILEIO_OPEN_UNBUFFERED) {
      flags |= O_DIRECT;
   }
   if (access & FILEIO_OPEN_NONBLOCK) {
      flags |= O_NONBLOCK;
   }
   if (access & FILEIO_OPEN_SYNC) {
      flags |= O_SYNC;
   }
   flags |= fileIOOpenActions[action] | extraFlags;
   // Kept for later calls: FileIO_Preadv looks at FILEIO_OPEN_UNBUFFERED in these flags to choose
   // how it reads.
   file->flags = access;

   // Taken before the effective id is raised, since afterwards geteuid() would no longer tell what
   // it was.
   uid_t was = geteuid();
   if (access & FILEIO_OPEN_PRIVILEGED) {
      (void)ProcId_SetResUid((uid_t)-1, 0, (uid_t)-1);
   }
   int fd = Posix_Open(pathName, flags, mode);
   // Saved at once, because switching the ids back makes further system calls that could overwrite
   // the reason for a failed open.
   int e = errno;
   if (access & FILEIO_OPEN_PRIVILEGED) {
      (void)ProcId_SetResUid((uid_t)-1, was != 0 ? getuid() : 0, (uid_t)-1);
   }
   errno = e;

   if (fd == -1) {
      ret = FileIOErrnoToResult(e);
      FileIO_Unlock(file);
      FileIO_FreeFileName(file);
      FileIO_ResetDescriptor(file);
      errno = e;
      return ret;
   }

   // Unlinking after the open removes only the name: POSIX keeps the file's data until the last
   // descriptor is closed. If the unlink fails, the whole open is undone, so a caller never gets a
   // file that would outlive its use unnoticed.
   if (access & FILEIO_OPEN_DELETE_ASAP) {
      if (Posix_Unlink(pathName) != 0) {
         e = errno;
         ret = FileIOErrnoToResult(e);
         close(fd);
         FileIO_Unlock(file);
         FileIO_FreeFileName(file);
         FileIO_ResetDescriptor(file);
         errno = e;
         return ret;
      }
   }

   // Set last, once nothing can fail any more, so the error paths above never leave a closed
   // descriptor number in the structure.
   file->posix = fd;
   FileIO_OpenedHook(file);
   return FILEIO_SUCCESS;
}

// Same as FileIO_Create with mode 0600: if the action creates the file, only its owner may read or
// write it, further limited by the umask.
FileIOResult
FileIO_Open(FileIODescriptor *file, const char *pathName, uint32 access, FileIOOpenAction action)
{
   return FileIO_Create(file, pathName, access, action, 0600);
}

// Wraps a descriptor that is already open. No name is recorded, no lock is taken and
// FileIO_OpenedHook is not called; only the access mode and O_SYNC are carried over from the host
// flags.
FileIODescriptor
FileIO_FromDescriptor(int posix, int hostFlags)
{
   FileIODescriptor fd;
   FileIO_ResetDescriptor(&fd);
   fd.posix = posix;
   // The access mode is a small number within O_ACCMODE and not a set of independent bits, so it
   // has to be masked and compared as a whole.
   switch (hostFlags & O_ACCMODE) {
   case O_RDWR:
      fd.flags = FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE;
      break;
   case O_WRONLY:
      fd.flags = FILEIO_OPEN_ACCESS_WRITE;
      break;
   default:
      break;
   }
   // Compared with the full mask because on Linux O_SYNC contains the O_DSYNC bit. A plain nonzero
   // test would take a descriptor opened with O_DSYNC alone for a fully synchronous one.
   if ((hostFlags & O_SYNC) == O_SYNC) {
      fd.flags |= FILEIO_OPEN_SYNC;
   }
   return fd;
}

// Closes the descriptor before releasing the lock, so the next holder cannot start while this one
// still has the file open. The structure is reset even when close fails, so the call must not be
// repeated; the result and errno are those of close.
int
FileIO_Close(FileIODescriptor *file)
{
   int r = close(file->posix);
   int e = errno;
   FileIO_ClosedHook();
   FileIO_Unlock(file);
   FileIO_FreeFileName(file);
   FileIO_ResetDescriptor(file);
   errno = e;
   return r;
}

/* Sizes are the 32-bit host's signed sizes; anything larger is a caller's bug. */
static void
FileIOCheckSize(size_t size)
{
   // read and write report their counts as ssize_t, so a request above SSIZE_MAX could not be
   // answered with a valid count.
   if (size > (size_t)SSIZE_MAX) {
      NOT_IMPLEMENTED();
   }
}

// Loops until the request is filled, the file ends or an error occurs. Asking for 100 bytes where
// 60 remain yields FILEIO_READ_ERROR_EOF with *actual set to 60. A request of zero bytes succeeds
// without touching the descriptor.
FileIOResult
FileIO_Read(FileIODescriptor *file, void *buf, size_t requested, size_t *actual)
{
   FileIOCheckSize(requested);
   char *p = (char *)buf;
   size_t left = requested;
   FileIOResult ret = FILEIO_SUCCESS;

   while (left > 0) {
      ssize_t n = read(file->posix, p, left);
      if (n < 0) {
         // A signal arrived before any byte was moved, so the same call is simply repeated with p
         // and left unchanged.
         if (errno == EINTR) {
            continue;
         }
         ret = FileIOErrnoToResult(errno);
         break;
      }
      if (n == 0) {
         ret = FILEIO_READ_ERROR_EOF;
         break;
      }
      p += n;
      left -= (size_t)n;
   }
   if (actual != NULL) {
      *actual = requested - left;
   }
   return ret;
}

// Counterpart of FileIO_Read. On failure *actual tells how many bytes were already written, and
// the file position has moved by that amount.
FileIOResult
FileIO_Write(FileIODescriptor *file, const void *buf, size_t requested, size_t *actual)
{
   FileIOCheckSize(requested);
   const char *p = (const char *)buf;
   size_t left = requested;
   FileIOResult ret = FILEIO_SUCCESS;

   while (left > 0) {
      ssize_t n = write(file->posix, p, left);
      if (n < 0) {
         if (errno == EINTR) {
            continue;
         }
         ret = FileIOErrnoToResult(errno);
         break;
      }
      // Treated as a full device; repeating a write that makes no progress could loop forever.
      if (n == 0) {
         ret = FILEIO_WRITE_ERROR_NOSPC;
         break;
      }
      p += n;
      left -= (size_t)n;
   }
   if (actual != NULL) {
      *actual = requested - left;
   }
   return ret;
}

/* ---------------------------------------------------------------------------------- */
/* Vectored I/O                                                                       */

static struct {
   // Set once the three settings below have been loaded; until then they are all zero.
   bool read;
   bool enable;
   // An unforced request must have more entries than this to be gathered, so with the default of 5
   // it takes at least six.
   int32 count;
   // The average entry must be smaller than this many bytes for gathering to be worth the copy.
   int32 size;
} fileIOCoalesce;

// Loads the settings on the first call only; later configuration changes have no effect on a
// running process. The FileIOVector constructor calls it each time, so no separate setup is
// required.
void
FileIO_InitCoalescing(void)
{
   if (fileIOCoalesce.read) {
      return;
   }
   fileIOCoalesce.enable = Config_GetBool(TRUE, "filePosix.coalesce.enable");
   fileIOCoalesce.count = Config_GetLong(5, "filePosix.coalesce.count");
   fileIOCoalesce.size = Config_GetLong(16384, "filePosix.coalesce.size");
   // Set after the values, so that the early return above is taken only once they have been
   // stored.
   fileIOCoalesce.read = true;
}

/*
 * The entries one vectored call works on: the caller's, or one bounce buffer standing
 * for all of them. The bounce buffer is page-aligned so that unbuffered (O_DIRECT)
 * descriptors take it as readily as the caller's own aligned buffers.
 */
class FileIOVector {
public:
   // Decides once whether the call uses the caller's entries or a bounce buffer. totalSize must
   // match the sum of the entry lengths, because it sizes that buffer and becomes the length of
   // the single entry standing for them. The caller's array is referenced, not copied, so it must
   // outlive this object.
   FileIOVector(struct iovec *v, int numEntries, size_t totalSize, bool isWrite, bool force)
      : v_(v), num_(numEntries)
   {
      FileIO_InitCoalescing();
      bool coalesce;
      // With one entry there is nothing to gather, so even force does not cause a copy.
      if (numEntries <= 1) {
         coalesce = false;
      } else if (force) {
         coalesce = true;
      } else {
         // With the default settings, 8 entries totalling 32768 bytes average 4096, below 16384,
         // and are gathered; 5 entries of the same size are not, since 5 is not more than 5.
         coalesce = fileIOCoalesce.enable && numEntries > fileIOCoalesce.count &&
                    totalSize / (size_t)numEntries < (size_t)(uint32)fileIOCoalesce.size;
      }
      if (coalesce) {
         void *buf = Acquire(totalSize);
         bounce_ = buf;
         single_.iov_base = buf;
         single_.iov_len = totalSize;
         // Data to be written must be in the buffer before the system call. For reads the buffer
         // starts with undefined contents, and Scatter copies out just the bytes that arrived.
         if (isWrite) {
            IOV_CopyEntriesToBuf(v, (uint32)numEntries, buf, totalSize);
         }
      }
   }
   // Returns the buffer on every way out of the I/O functions, including their early returns on
   // errors.
   ~FileIOVector() { Release(bounce_); }

   struct iovec *entries() { return bounce_ != NULL ? &single_ : v_; }
   int count() const { return bounce_ != NULL ? 1 : num_; }
   bool coalesced() const { return bounce_ != NULL; }

   /* After a read: hand the bytes that arrived back to the caller's entries. */
   void Scatter(size_t bytes)
   {
      // Only the bytes that arrived are copied, so after a short read the rest of the caller's
      // buffers keeps its old contents.
      if (bounce_ != NULL && bytes > 0) {
         IOV_CopyBufToEntries(bounce_, bytes, v_, (uint32)num_);
      }
   }

private:
   /*
    * One bounce buffer per thread is kept between calls (up to a size worth keeping),
    * so that a stream of requests does not pay for an allocation each.
    */
   struct Cache {
      void *buf = nullptr;
      size_t size = 0;
      // True while a FileIOVector on this thread holds buf. It stops a second one alive at the
      // same time from being given the same memory.
      bool inUse = false;
      ~Cache() { free(buf); }
   };
   // Requests above 1 MiB get a buffer of their own that is freed after use, which bounds the
   // memory an idle thread holds on to.
   static constexpr size_t kKeepMax = 1024 * 1024;
   static Cache &ThreadCache()
   {
      // Being thread_local, the cache needs no locking, and its destructor frees the buffer when
      // the thread ends. A vector must therefore be destroyed on the thread that built it.
      static thread_local Cache cache;
      return cache;
   }

   static void *Allocate(size_t size)
   {
      void *buf = NULL;
      // Asks for at least one byte, since what posix_memalign returns for size zero depends on the
      // implementation. The memory can be released with free().
      if (posix_memalign(&buf, 4096, size ? size : 1) != 0) {
         ASSERT_MEM_ALLOC(NULL);
      }
      return buf;
   }

   static void *Acquire(size_t size)
   {
      Cache &c = ThreadCache();
      if (c.inUse || size > kKeepMax) {
         return Allocate(size);
      }
      // The old buffer is freed before the larger one is allocated: its contents are never needed
      // again, and the two do not have to exist together.
      if (c.size < size) {
         free(c.buf);
         // Rounds up to a multiple of 64 KiB so that slightly growing requests do not reallocate
         // each time: 70000 becomes 131072. Since kKeepMax is itself such a multiple, rounding
         // never goes beyond it.
         c.size = (size + 65535) & ~(size_t)65535;
         c.buf = Allocate(c.size);
      }
      c.inUse = true;
      return c.buf;
   }

   static void Release(void *buf)
   {
      if (buf == NULL) {
         return;
      }
      Cache &c = ThreadCache();
      // The address tells the two kinds apart: the cached buffer is only marked free for the next
      // call, while one allocated separately goes back to the heap.
      if (buf == c.buf) {
         c.inUse = false;
      } else {
         free(buf);
      }
   }

   struct iovec *v_;
   int num_;
   void *bounce_ = nullptr;
   struct iovec single_ = {};
};

/* Skips 'done' bytes of an entry list; returns the first entry still to transfer. */
static int
FileIOAdvance(std::vector<struct iovec> &list, size_t done)
{
   int i = 0;
   // Entries of length zero are passed over as well, since done >= 0 holds. For lengths 100 and
   // 200 with done at 150, the first entry is skipped and the second moves on by 50, leaving 150
   // bytes; the result is 1.
   while (i < (int)list.size() && done >= list[i].iov_len) {
      done -= list[i].iov_len;
      i++;
   }
   if (i < (int)list.size()) {
      list[i].iov_base = (char *)list[i].iov_base + done;
      list[i].iov_len -= done;
   }
   return i;
}

// Reads at the file position. The end of the file gives FILEIO_READ_ERROR_EOF together with the
// bytes that did arrive, while other errors report a count of 0 even if earlier rounds had
// delivered data.
FileIOResult
FileIO_Readv(FileIODescriptor *file, struct iovec *v, int numEntries, size_t totalSize,
             size_t *actual)
{
   FileIOCheckSize(totalSize);
   if (actual != NULL) {
      *actual = 0;
   }
   if (numEntries <= 0) {
      return FILEIO_ERROR;
   }

   FileIOVector vec(v, numEntries, totalSize, false, false);
   // Works on a copy because FileIOAdvance changes bases and lengths. The caller's entries must
   // stay intact, not least because Scatter still needs them to place the data.
   std::vector<struct iovec> list(vec.entries(), vec.entries() + vec.count());
   size_t done = 0;
   FileIOResult ret = FILEIO_SUCCESS;

   /* A short count before the end of the file (a signal) is continued, not reported. */
   while (done < totalSize && !list.empty()) {
      ssize_t n = readv(file->posix, list.data(), (int)list.size());
      if (n < 0) {
         if (errno == EINTR) {
            continue;
         }
         ret = FileIOErrnoToResult(errno);
         break;
      }
      // End of file; the check after the loop turns the missing bytes into the EOF result.
      if (n == 0) {
         break;
      }
      done += (size_t)n;
      int first = FileIOAdvance(list, (size_t)n);
      // Drops the finished entries so that the next call starts at the first byte still to
      // transfer.
      list.erase(list.begin(), list.begin() + first);
   }
   if (ret == FILEIO_SUCCESS && done < totalSize) {
      ret = FILEIO_READ_ERROR_EOF;
   }
   vec.Scatter(done);
   if (actual != NULL) {
      *actual = ret == FILEIO_SUCCESS || ret == FILEIO_READ_ERROR_EOF ? done : 0;
   }
   return ret;
}

// Writes at the file position, gathering small entries under the configured limits. Unlike
// FileIO_Readv, it reports the bytes already written in *actual whatever the result.
FileIOResult
FileIO_Writev(FileIODescriptor *file, struct iovec *v, int numEntries, size_t totalSize,
              size_t *actual)
{
   FileIOCheckSize(totalSize);
   if (actual != NULL) {
      *actual = 0;
   }
   if (numEntries <= 0) {
      return FILEIO_ERROR;
   }

   FileIOVector vec(v, numEntries, totalSize, true, false);
   std::vector<struct iovec> list(vec.entries(), vec.entries() + vec.count());
   size_t done = 0;
   FileIOResult ret = FILEIO_SUCCESS;

   /*
    * A partial write (or an interrupted one) is continued; only the write that fails
    * outright says why, so a full disk is reported as no space, not as a short count.
    */
   while (done < totalSize && !list.empty()) {
      ssize_t n = writev(file->posix, list.data(), (int)list.size());
      if (n < 0) {
         if (errno == EINTR) {
            continue;
         }
         ret = FileIOErrnoToResult(errno);
         break;
      }
      if (n == 0) {
         ret = FILEIO_WRITE_ERROR_NOSPC;
         break;
      }
      done += (size_t)n;
      int first = FileIOAdvance(list, (size_t)n);
      list.erase(list.begin(), list.begin() + first);
   }
   // Reached when the entries run out before totalSize bytes have been written, that is, when
   // their lengths add up to less than totalSize.
   if (ret == FILEIO_SUCCESS && done < totalSize) {
      ret = FILEIO_WRITE_ERROR_NOSPC;
   }
   if (actual != NULL) {
      *actual = done;
   }
   return ret;
}

// Writes at an explicit offset and leaves the file position alone. No count is returned, so after
// an error the caller cannot tell how much of the range was written.
FileIOResult
FileIO_Pwritev(FileIODescriptor *file, struct iovec *entries, int numEntries,
               uint64 fileOffset, size_t totalSize)
{
   // Static, so each kind of message appears once per process and a busy or slow device does not
   // flood the log.
   static bool loggedRetry;
   static bool loggedShort;

   FileIOCheckSize(totalSize);
   // Forced gathering: two or more entries become one buffer and the loop below runs once, while a
   // single entry is written straight from the caller's memory.
   FileIOVector vec(entries, numEntries, totalSize, true, true);
   struct iovec *e = vec.entries();
   int count = vec.count();
   uint64 offset = fileOffset;

   for (int i = 0; i < count; i++) {
      const char *p = (const char *)e[i].iov_base;
      size_t left = e[i].iov_len;
      while (left > 0) {
         ssize_t n = pwrite64(file->posix, p, left, (off64_t)offset);
         if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) {
               if (!loggedRetry) {
                  Log("FILE: %s got %s.  Retrying\n", "FileIO_Pwritev",
                      errno == EINTR ? "EINTR" : "EAGAIN");
                  loggedRetry = true;
               }
               continue;
            }
            return FileIOErrnoToResult(errno);
         }
         if (n == 0) {
            return FILEIO_WRITE_ERROR_NOSPC;
         }
         if ((size_t)n < left && !loggedShort) {
            Log("FILE: %s wrote %zd out of %zu bytes.\n", "FileIO_Pwritev", n, left);
            loggedShort = true;
         }
         p += n;
         left -= (size_t)n;
         offset += (uint64)n;
      }
   }
   return FILEIO_SUCCESS;
}

/*
 * A buffered read of several entries goes to the kernel as one preadv: a single call as
 * with the bounce buffer, without copying every byte a second time. Returns false when
 * the descriptor refuses the entries as they are (an unbuffered descriptor that FileIO
 * did not open), so that the caller goes through the aligned bounce buffer instead.
 */
static bool
FileIOPreadvDirect(FileIODescriptor *file, struct iovec *entries, int numEntries,
                   uint64 offset, FileIOResult *result, bool *loggedRetry)
{
   // A private copy, because the loop below uses up the entries. When the function returns false,
   // the caller starts again from its own unchanged list and offset.
   std::vector<struct iovec> list(entries, entries + numEntries);
   size_t first = 0;
   bool any = false;

   *result = FILEIO_SUCCESS;
   while (first < list.size()) {
      // Empty entries are stepped over first; a call made up only of them would return 0 and be
      // mistaken for the end of the file.
      if (list[first].iov_len == 0) {
         first++;
         continue;
      }
      // The kernel refuses more than IOV_MAX entries per call. With Linux's 1024, a list of 3000
      // goes out as 1024, 1024 and 952 if each call is filled completely.
      int n = (int)MIN(list.size() - first, (size_t)IOV_MAX);
      ssize_t got = preadv64(file->posix, list.data() + first, n, (off64_t)offset);
      if (got < 0) {
         if (errno == EINTR || errno == EAGAIN) {
            if (!*loggedRetry) {
               Log("FILE: %s got %s.  Retrying\n", "FileIO_Preadv",
                   errno == EINTR ? "EINTR" : "EAGAIN");
               *loggedRetry = true;
            }
            continue;
         }
         // EINVAL counts as a refusal of the entries only while nothing has been read. After some
         // progress it is reported as an ordinary error.
         if (errno == EINVAL && !any) {
            return false;
         }
         *result = FileIOErrnoToResult(errno);
         return true;
      }
      if (got == 0) {
         *result = FILEIO_READ_ERROR_EOF;
         return true;
      }
      any = true;
      offset += (uint64)got;
      size_t left = (size_t)got;
      // Spreads the count over the entries. With two entries of 4096 bytes and 5000 received, the
      // first is finished and the second moves on by 904, leaving 3192 for the next call.
      while (left > 0 && first < list.size()) {
         size_t step = MIN(left, list[first].iov_len);
         list[first].iov_base = (char *)list[first].iov_base + step;
         list[first].iov_len -= step;
         left -= step;
         if (list[first].iov_len == 0) {
            first++;
         }
      }
   }
   return true;
}

// Reads at an explicit offset without moving the file position. Several entries on a buffered
// descriptor try FileIOPreadvDirect first; single entries, unbuffered descriptors and refused
// lists take the loop below.
FileIOResult
FileIO_Preadv(FileIODescriptor *file, struct iovec *entries, int numEntries, uint64 fileOffset,
              size_t totalSize)
{
   static bool loggedRetry;

   FileIOCheckSize(totalSize);
   if (numEntries >= 2 && (file->flags & FILEIO_OPEN_UNBUFFERED) == 0) {
      FileIOResult r;
      if (FileIOPreadvDirect(file, entries, numEntries, fileOffset, &r, &loggedRetry)) {
         return r;
      }
   }
   FileIOVector vec(entries, numEntries, totalSize, false, true);
   struct iovec *e = vec.entries();
   int count = vec.count();
   uint64 offset = fileOffset;
   size_t done = 0;
   FileIOResult ret = FILEIO_SUCCESS;

   for (int i = 0; i < count && ret == FILEIO_SUCCESS; i++) {
      char *p = (char *)e[i].iov_base;
      size_t left = e[i].iov_len;
      while (left > 0) {
         ssize_t n = pread64(file->posix, p, left, (off64_t)offset);
         if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) {
               if (!loggedRetry) {
                  Log("FILE: %s got %s.  Retrying\n", "FileIO_Preadv",
                      errno == EINTR ? "EINTR" : "EAGAIN");
                  loggedRetry = true;
               }
               continue;
            }
            ret = FileIOErrnoToResult(errno);
            break;
         }
         if (n == 0) {
            ret = FILEIO_READ_ERROR_EOF;
            break;
         }
         p += n;
         left -= (size_t)n;
         offset += (uint64)n;
         done += (size_t)n;
      }
   }
   // Also runs after an error or the end of the file, so the bytes read until then still reach the
   // caller's entries. Without a bounce buffer they are already in place and this does nothing.
   vec.Scatter(done);
   return ret;
}

FileIOResult
FileIO_Pread(FileIODescriptor *file, void *buf, size_t len, uint64 offset)
{
   // One entry is never gathered, so the data goes straight into buf.
   struct iovec v = {buf, len};
   return FileIO_Preadv(file, &v, 1, offset, len);
}

FileIOResult
FileIO_Pwrite(FileIODescriptor *file, const void *buf, size_t len, uint64 offset)
{
   // iov_base is not const, hence the cast; with a single entry the buffer is only handed to
   // pwrite64, which does not modify it.
   struct iovec v = {(void *)buf, len};
   return FileIO_Pwritev(file, &v, 1, offset, len);
}

/* ---------------------------------------------------------------------------------- */
/* Positions, sizes, access                                                           */

int64
FileIO_Seek(const FileIODescriptor *file, int64 distance, FileIOSeekOrigin origin)
{
   static const int whence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
   if ((unsigned)origin >= ARRAYSIZE(whence)) {
      errno = EINVAL;
      return -1;
   }
   return lseek64(file->posix, (off64_t)distance, whence[origin]);
}

// Asks the descriptor for its size instead of seeking to the end, so the file position stays where
// it is.
int64
FileIO_GetSize(const FileIODescriptor *file)
{
   struct stat st;
   if (fstat(file->posix, &st) != 0) {
      return -1;
   }
   return (int64)st.st_size;
}

int64
FileIO_GetSizeByPath(const char *pathName)
{
   struct stat st;
   if (Posix_Stat(pathName, &st) != 0) {
      return -1;
   }
   return (int64)st.st_size;
}

Bool
FileIO_Truncate(FileIODescriptor *file, uint64 newSize)
{
   return ftruncate64(file->posix, (off64_t)newSize) == 0;
}

int
FileIO_Sync(const FileIODescriptor *file)
{
   return fsync(file->posix);
}

// Probes by seeking to the requested offset, which moves only the position and leaves the file's
// size alone. The position is shared, so no other thread may read or write through it meanwhile.
Bool
FileIO_SupportsFileSize(const FileIODescriptor *file, uint64 requestedSize)
{
   int64 cur = FileIO_Seek(file, 0, FILEIO_SEEK_CURRENT);
   if (cur == -1) {
      return FALSE;
   }
   int64 got = FileIO_Seek(file, (int64)requestedSize, FILEIO_SEEK_BEGIN);
   // The old position must come back exactly; continuing from a wrong one would make the next
   // sequential read or write hit the wrong place.
   if (FileIO_Seek(file, cur, FILEIO_SEEK_BEGIN) != cur) {
      NOT_IMPLEMENTED();
   }
   return got == (int64)requestedSize;
}

FileIOResult
FileIO_CheckAccess(const char *pathName, int accessMode)
{
   if (pathName == NULL) {
      errno = EFAULT;
      return FILEIO_ERROR;
   }
   int mode = 0;
   if (accessMode & FILEIO_ACCESS_READ) {
      mode |= R_OK;
   }
   if (accessMode & FILEIO_ACCESS_WRITE) {
      mode |= W_OK;
   }
   if (accessMode & FILEIO_ACCESS_EXEC) {
      mode |= X_OK;
   }
   // FILEIO_ACCESS_EXISTS matters only when no permission is asked for, since a permission check
   // fails on a missing file anyway.
   if (mode == 0 && (accessMode & FILEIO_ACCESS_EXISTS)) {
      mode = F_OK;
   }
   return Posix_Access(pathName, mode) == 0 ? FILEIO_SUCCESS : FILEIO_ERROR;
}

// Opens with effective user id 0 and gives back a bare descriptor: no lock, no FileIODescriptor.
// The caller has to close it.
int
FileIO_PrivilegedPosixOpen(const char *pathName, int flags)
{
   if (pathName == NULL) {
      errno = EFAULT;
      return -1;
   }
   // Already running with effective id 0, so there is nothing to switch and nothing to restore.
   if (geteuid() == 0) {
      return Posix_Open(pathName, flags, 0);
   }
   uid_t was = geteuid();
   (void)ProcId_SetResUid((uid_t)-1, 0, (uid_t)-1);
   int fd = Posix_Open(pathName, flags, 0);
   // Keeps the errno of the open across the id change that follows.
   int e = errno;
   (void)ProcId_SetResUid((uid_t)-1, was != 0 ? getuid() : 0, (uid_t)-1);
   errno = e;
   return fd;
}
