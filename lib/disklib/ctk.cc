/*
 * Change tracking: epochs in memory, block stamps in the tracking file.
 */
#define ZV_SOURCE_FILE "lib/disklib/ctk"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "file.h"
#include "log.h"
#include "safeAlloc.h"
#include "str.h"
#include "uuid.h"
#include "vm_assert.h"

#include "ctk.h"
#include "diskLibInt.h"

namespace {

// Blocks handled per pass over the tracking file, counted in blocks and not bytes. The file is a
// header followed by one 4-byte little-endian stamp per block, so a full pass moves 16384 bytes
// and starts at CTK_HEADER_SIZE + 4 * b for first block b.
const uint32 kChunk = 4096;

// Indexed directly by status code in ChangeTracker_ErrorString, so the order of the texts must
// follow the numeric values of the CTK_ codes.
const char *const kMessages[] = {
   "Change tracking encountered no errors",
   "Change tracking is already active for this disk",
   "Change tracking is not active for this disk",
   "Not enough memory for change tracking",
   "The size of the track map exceeds the maximum limit",
   "Mismatching change UUID",
   "Unknown change epoch",
   "Attempt to map past end of disk",
   "Could not open/create change tracking file",
   "I/O error accessing change tracking file",
   "Could not delete change tracking file",
   "Invalid change tracking range ",
   "Invalid signature in change tracking file",
   "Unknown change tracking version",
   "Change tracking invalid or disk in use",
   "Change tracking target file already exists",
   "Could not rename change tracking file",
   "Attach or commit would miss tracked writes",
   "Change tracking size mismatch on read only disk",
   "Kelmo tracking filter not available",
   "Kelmo tracking filter failed",
   "Change tracking is not supported on disks of this older generation",
};

// Rounds up so that a partial last block gets its own entry: 1000 sectors in blocks of 128 give
// (1000 + 127) / 128 = 8 blocks. A blockSize of zero would divide by zero, so callers settle the
// block size first.
uint32
BlocksFor(uint64 capacity, uint64 blockSize)
{
   return (uint32)((capacity + blockSize - 1) / blockSize);
}

// The limit applies to the size in bytes of a bitmap with one bit per block, hence the factor 8.
// For 1048576 sectors in blocks of 128 the map takes 1048576 / 1024 = 1024 bytes.
bool
MapFits(uint64 capacity, uint64 blockSize)
{
   return capacity / (blockSize * 8) <= CTK_MAX_MAP;
}

// Single path for all stamp and header transfers at explicit offsets. Any result other than
// success is logged and collapsed into CTK_IO_ERROR, so callers see just two outcomes.
uint32
FileRW(ChangeTracker *ct, bool write, void *buf, size_t len, uint64 off)
{
   FileIOResult r = write ? FileIO_Pwrite(&ct->fd, buf, len, off)
                          : FileIO_Pread(&ct->fd, buf, len, off);
   if (r != FILEIO_SUCCESS) {
      Warning("DISKLIB-CTK  : %s to offset %Lu, len %u on \"%s\" failed.\n",
              write ? "Write" : "Read", (unsigned long long)off, (unsigned)len,
              ct->path != NULL ? ct->path : "");
      return CTK_IO_ERROR;
   }
   return CTK_OK;
}

// Rebuilds the whole header from the fields in memory and stores it at offset 0. ct->epoch, not
// ct->flushed, goes to offset 24, and ChangeTracker_Open loads both fields from it. Bit 0 of flags
// marks a file that was closed in order.
uint32
WriteHeader(ChangeTracker *ct, uint32 flags)
{
   uint8 *h = ct->header;
   memset(h, 0, CTK_HEADER_SIZE);
   DiskLibPutLE32(h, CTK_MAGIC);
   DiskLibPutLE32(h + 4, CTK_VERSION);
   DiskLibPutLE32(h + 12, CTK_HEADER_SIZE);
   DiskLibPutLE32(h + 16, (uint32)ct->capacity);
   DiskLibPutLE32(h + 20, (uint32)(ct->capacity >> 32));
   DiskLibPutLE32(h + 24, ct->epoch);
   DiskLibPutLE32(h + 28, ct->lastChanged);
   // An invalid tracker has bit 0 stripped, so even a clean close leaves a file that a later open
   // with requireClean rejects.
   DiskLibPutLE32(h + 32, ct->invalid ? flags & ~1u : flags);
   DiskLibPutLE32(h + 36, (uint32)ct->blockSize);
   DiskLibPutLE32(h + 40, ct->blocks);
   UUID_ConvertToBin(h + 44, ct->uuid);
   // Stamps written before this call must reach the disk ahead of the header that vouches for
   // them. With the opposite order a crash could leave a header naming an epoch whose stamps were
   // lost.
   if (FileIO_Sync(&ct->fd) != 0) {
      return CTK_IO_ERROR;
   }
   uint32 err = FileRW(ct, true, h, CTK_HEADER_SIZE, 0);
   if (err == CTK_OK && FileIO_Sync(&ct->fd) != 0) {
      err = CTK_IO_ERROR;
   }
   return err;
}

// Takes over the tracker's current geometry, so a record stays readable by
// ChangeTracker_QueryAreas without the tracker. The caller owns it and frees it with
// ChangeTracker_FreeEpoch.
ChangeTrackerEpoch *
NewEpochRecord(const ChangeTracker *ct, uint32 start)
{
   ChangeTrackerEpoch *e =
      static_cast<ChangeTrackerEpoch *>(Util_SafeCalloc(1, sizeof *e));
   e->capacity = ct->capacity;
   e->blockSize = ct->blockSize;
   e->start = start;
   // A disk of zero blocks still gets one bit, which keeps numBits - 1 in ChangeTracker_MarkWrite
   // from wrapping around.
   e->bits = BitVector_Alloc(ct->blocks != 0 ? ct->blocks : 1);
   return e;
}

void
FreeEpochs(ChangeTrackerEpoch *e)
{
   while (e != NULL) {
      ChangeTrackerEpoch *next = e->next;
      ChangeTracker_FreeEpoch(e);
      e = next;
   }
}

// Opens a new epoch at the head of the list, so the list runs from newest to oldest. The record
// starts at the present counter and the counter then moves on: with ct->epoch 5 the record starts
// at 5, the counter becomes 6, and writes recorded in it will be stamped 6, which is greater than
// a change ID of 5.
void
PushEpoch(ChangeTracker *ct)
{
   ChangeTrackerEpoch *e = NewEpochRecord(ct, ct->epoch);
   e->next = ct->epochs;
   ct->epochs = e;
   ct->epoch++;
}

// Clears the field first because SameUUID compares all its bytes, including those after the
// terminator.
void
SetUUID(ChangeTracker *ct, const char *text)
{
   memset(ct->uuid, 0, sizeof ct->uuid);
   Str_Strcpy(ct->uuid, text, sizeof ct->uuid);
}

// Copies the caller's text into a zeroed buffer of full length, so that the bytes behind a short
// string compare equal to the zero fill made by SetUUID.
bool
SameUUID(const ChangeTracker *ct, const char *uuid)
{
   char tmp[CTK_UUID_TEXT] = {0};
   Str_Strcpy(tmp, uuid, sizeof tmp);
   return memcmp(tmp, ct->uuid, CTK_UUID_TEXT) == 0;
}

/* The epochs relevant to (lower, upper): each with the stamp its changes carry. */
template <typename F>
void
WalkEpochs(const ChangeTracker *ct, uint32 lower, uint32 upper, F visit)
{
   // The changes of an epoch carry the start of the next newer epoch as their stamp, or ct->epoch
   // for the newest one. That is why the walk keeps hold of the newer neighbour while it skips
   // epochs that start at or after upper.
   ChangeTrackerEpoch *newer = NULL, *e = ct->epochs;
   while (e != NULL && e->start >= upper) {
      newer = e;
      e = e->next;
   }
   if (e == NULL) {
      return;
   }
   uint32 stamp = newer == NULL ? ct->epoch : newer->start;
   visit(e, stamp);
   // Goes on until it has visited the epoch that contains lower, which may also hold somewhat
   // older changes. With starts 7, 5 and 2, ct->epoch 8 and the range 4 to 8, it visits 7 with
   // stamp 8, 5 with stamp 7 and 2 with stamp 5.
   while (e->start > lower && e->next != NULL) {
      stamp = e->start;
      e = e->next;
      visit(e, stamp);
   }
}

/* Reports each run of set bits of e inside [b, b + n), clipped to e's own size. */
template <typename F>
void
Runs(const ChangeTrackerEpoch *e, uint32 b, uint32 n, F fn)
{
   // The sum is formed in 64 bits so that b + n cannot wrap before it is clipped to the size of
   // the bit vector.
   uint32 limit = std::min<uint64>((uint64)b + n, e->bits->numBits);
   uint32 pos = b;
   while (pos < limit) {
      uint32 first, len;
      if (!BitVector_NextExtent(e->bits, pos, TRUE, &first, &len) || first >= limit) {
         break;
      }
      // A run may reach past the window; the part beyond limit is left for the call that handles
      // the next chunk.
      uint32 end = std::min<uint64>((uint64)first + len, limit);
      fn(first, end - first);
      pos = end;
   }
}

/* Folds r into its older neighbour (or, for the oldest, into its newer one). */
void
FoldEpoch(ChangeTracker *ct, ChangeTrackerEpoch *newer, ChangeTrackerEpoch *r)
{
   // The stamp that the changes of r carry. If it is not above ct->flushed, the file already holds
   // them and nothing has to be handed on.
   uint32 a = newer == NULL ? ct->epoch : newer->start;
   r->count2 = 0;
   if (a > ct->flushed) {
      r->count2 = r->count;
      // The stamp of o is prev->start, so the loop adds up those older epochs that are not yet in
      // the file. A block set in several epochs is counted once for each of them.
      for (ChangeTrackerEpoch *o = r->next, *prev = r; o != NULL && prev->start > ct->flushed;
           prev = o, o = o->next) {
         r->count2 += o->count;
      }
      /*
       * The changes are not in the file yet, so they must stay in some epoch until the
       * next flush. The oldest epoch has no older neighbour: its newer one takes them,
       * which records them with a later stamp, never a missed one.
       */
      ChangeTrackerEpoch *keeper = r->next != NULL ? r->next : newer;
      // Once r is unlinked, the older neighbour inherits the stamp r had. With starts 8, 5 and 3,
      // removing 5 moves its bits into 3, whose changes are then stamped 8 in place of 5: reported
      // later than needed, but not lost.
      if (keeper != NULL) {
         keeper->count += BitVector_Union(r->bits, keeper->bits);
      }
   }
   // Closes the range of r at the present counter. In Since this is also the start of the epoch
   // pushed next, so the two ranges join without a gap.
   r->end = ct->epoch;
}

// Exact match on the start number. On success *newer is the neighbour towards the head, or NULL
// when the match is the head itself; Unlink and FoldEpoch rely on that pair. When nothing matches,
// *newer ends up as the oldest epoch and has no use.
ChangeTrackerEpoch *
FindEpoch(ChangeTracker *ct, uint32 start, ChangeTrackerEpoch **newer)
{
   *newer = NULL;
   for (ChangeTrackerEpoch *e = ct->epochs; e != NULL; *newer = e, e = e->next) {
      if (e->start == start) {
         return e;
      }
   }
   return NULL;
}

// Takes r out of the list without freeing it. newer must be the direct predecessor that FindEpoch
// delivered for r.
void
Unlink(ChangeTracker *ct, ChangeTrackerEpoch *newer, ChangeTrackerEpoch *r)
{
   if (newer == NULL) {
      ct->epochs = r->next;
   } else {
      newer->next = r->next;
   }
   r->next = NULL;
}

/* Detaches the epoch starting at x with every newer change merged in; starts a new epoch. */
uint32
Since(ChangeTracker *ct, uint32 x, ChangeTrackerEpoch **out)
{
   *out = NULL;
   ChangeTrackerEpoch *newer;
   ChangeTrackerEpoch *r = FindEpoch(ct, x, &newer);
   if (r == NULL) {
      return CTK_UNKNOWN_EPOCH;
   }
   // Folding comes first, while r holds just its own bits; after the merge below, the older
   // neighbour would also receive the bits of all newer epochs.
   FoldEpoch(ct, newer, r);
   // Newer epochs are copied into r and stay in the list, since other change IDs may still refer
   // to them. The loop ends on reaching r, so r must not be unlinked before it.
   for (ChangeTrackerEpoch *e = ct->epochs; e != r; e = e->next) {
      r->count += BitVector_Union(e->bits, r->bits);
   }
   Unlink(ct, newer, r);
   // Writes from here on go to a fresh epoch and so stay out of the detached result, which now
   // belongs to the caller.
   PushEpoch(ct);
   *out = r;
   return CTK_OK;
}

// Shared creation path; a NULL path gives a tracker that lives in memory alone. A blockSize of 0
// asks for the smallest doubling of CTK_MIN_BLOCK whose map fits, while a given size is raised to
// the minimum but otherwise kept, and fails with CTK_MAP_TOO_BIG if its map is too large.
uint32
CreateAt(const char *path, uint64 capacity, uint64 blockSize, ChangeTracker **out)
{
   *out = NULL;
   if (blockSize == 0) {
      blockSize = CTK_MIN_BLOCK;
      while (!MapFits(capacity, blockSize)) {
         blockSize *= 2;
      }
      Log("DISKLIB-CTK  : Auto blocksize for size %Ld is %Ld.\n", (long long)capacity,
          (long long)blockSize);
   } else if (blockSize < CTK_MIN_BLOCK) {
      Log("DISKLIB-CTK  : Rounding block size up to minimum of %Ld sectors.\n",
          (long long)CTK_MIN_BLOCK);
      blockSize = CTK_MIN_BLOCK;
   }
   if (!MapFits(capacity, blockSize)) {
      return CTK_MAP_TOO_BIG;
   }
   ChangeTracker *ct = static_cast<ChangeTracker *>(Util_SafeCalloc(1, sizeof *ct));
   FileIO_ResetDescriptor(&ct->fd);
   ct->capacity = capacity;
   ct->blockSize = blockSize;
   ct->blocks = BlocksFor(capacity, blockSize);
   ct->countdown = CTK_FLUSH_PERIOD;
   // A fresh random UUID makes change IDs from any earlier tracking of the disk fail with
   // CTK_UUID_MISMATCH instead of giving wrong answers.
   char *uuid = UUID_CreateRandom();
   SetUUID(ct, uuid);
   free(uuid);
   // The first epoch starts at 0 and is stamped 1, which leaves the stamp 0 to mean that a block
   // was not changed.
   PushEpoch(ct);
   if (path != NULL) {
      ct->path = Util_SafeStrdup(path);
      FileIOResult r = FileIO_Open(&ct->fd, path,
                                   FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                                   FILEIO_OPEN_CREATE_EMPTY);
      if (r != FILEIO_SUCCESS) {
         Log("DISKLIB-CTK  : Failed to create tracking file \"%s\": %d\n", path, (int)r);
         FreeEpochs(ct->epochs);
         free(ct->path);
         free(ct);
         return CTK_OPEN_FAILED;
      }
      uint32 err = CTK_OK;
      const char *what = NULL;
      // The file gets its full length before the header is written, because ChangeTracker_Open
      // rejects a file too short for the number of blocks its header states.
      if (!FileIO_Truncate(&ct->fd, CTK_HEADER_SIZE + 4ull * ct->blocks)) {
         err = CTK_IO_ERROR;
         what = "set size";
      } else if ((err = WriteHeader(ct, 0)) != CTK_OK) {
         what = "update tracker header";
      }
      if (err != CTK_OK) {
         Log("DISKLIB-CTK  : Failed to %s for tracker file \"%s\".\n", what, path);
         // The half-made file is removed as well, so a later open finds no file instead of a
         // damaged one.
         FileIO_Close(&ct->fd);
         File_Unlink(path);
         FreeEpochs(ct->epochs);
         free(ct->path);
         free(ct);
         return err;
      }
   }
   *out = ct;
   return CTK_OK;
}

void
FreeTracker(ChangeTracker *ct)
{
   if (FileIO_IsValid(&ct->fd)) {
      FileIO_Close(&ct->fd);
   }
   FreeEpochs(ct->epochs);
   free(ct->path);
   free(ct);
}

} // namespace

extern "C" {

const char *
ChangeTracker_ErrorString(uint32 code)
{
   return code < ARRAYSIZE(kMessages) ? kMessages[code] : "Invalid change tracker error code";
}

// Puts "-ctk" before the last extension: "/vm/disk.vmdk" becomes "/vm/disk-ctk.vmdk", and a name
// without a dot gets "-ctk" at its end. The caller frees the result.
char *
ChangeTracker_PathForDisk(const char *diskPath)
{
   char *dir = NULL, *base = NULL;
   File_GetPathName(diskPath, &dir, &base);
   std::string b = base != NULL ? base : "";
   std::string d = dir != NULL ? dir : "";
   free(dir);
   free(base);
   std::string name;
   size_t dot = b.rfind('.');
   if (dot != std::string::npos) {
      name = b.substr(0, dot) + "-ctk." + b.substr(dot + 1);
   } else {
      name = b + "-ctk";
   }
   if (!d.empty()) {
      // An absolute path with an empty directory part lies in the root; without this its tracking
      // file would turn into a relative name.
      name = d + "/" + name;
   } else if (diskPath[0] == '/') {
      name = "/" + name;
   }
   return Util_SafeStrdup(name.c_str());
}

uint32
ChangeTracker_Create(const char *path, uint64 capacity, uint64 blockSize, ChangeTracker **out)
{
   return CreateAt(path, capacity, blockSize, out);
}

uint32
ChangeTracker_CreateForDisk(const char *diskPath, uint64 capacity, uint64 blockSize,
                            ChangeTracker **out)
{
   char *p = diskPath != NULL ? ChangeTracker_PathForDisk(diskPath) : NULL;
   uint32 err = CreateAt(p, capacity, blockSize, out);
   free(p);
   return err;
}

// Loads an existing tracking file and checks it in stages. When the outcome is CTK_INVALID, a
// read-only caller gets a tracker whose queries fail, and a writable caller gets a newly created
// one with a new UUID. Other errors, such as a bad signature or an I/O error, are returned and
// leave *out NULL.
uint32
ChangeTracker_Open(const char *path, Bool readOnly, uint64 capacity, Bool requireClean,
                   ChangeTracker **out)
{
   *out = NULL;
   ChangeTracker *ct = static_cast<ChangeTracker *>(Util_SafeCalloc(1, sizeof *ct));
   FileIO_ResetDescriptor(&ct->fd);
   ct->path = Util_SafeStrdup(path);
   ct->readOnly = readOnly;
   ct->countdown = CTK_FLUSH_PERIOD;
   uint32 err = CTK_OK;
   FileIOResult r = FileIO_Open(&ct->fd, path,
                                FILEIO_OPEN_ACCESS_READ |
                                   (readOnly ? 0 : FILEIO_OPEN_ACCESS_WRITE),
                                FILEIO_OPEN);
   if (r == FILEIO_FILE_NOT_FOUND) {
      Log("DISKLIB-CTK  : Change tracking file %s is missing.\n", path);
      err = CTK_INVALID;
   } else if (r != FILEIO_SUCCESS) {
      Log("DISKLIB-CTK  : Could not open tracking file. File open returned IO error %d.\n",
          (int)r);
      err = CTK_OPEN_FAILED;
   } else if ((err = FileRW(ct, false, ct->header, CTK_HEADER_SIZE, 0)) == CTK_OK) {
      const uint8 *h = ct->header;
      uint32 flags = DiskLibGetLE32(h + 32);
      if (DiskLibGetLE32(h) != CTK_MAGIC) {
         err = CTK_BAD_SIGNATURE;
      } else if (DiskLibGetLE32(h + 4) > CTK_VERSION) {
         // Flags are 0 while a tracker has the file open for writing and 1 after an orderly close.
         // A 0 found here therefore means that writes may have gone unrecorded; the bit of value 2
         // is refused too.
         err = CTK_BAD_VERSION;
      } else if (requireClean && (flags == 0 || (flags & 2) != 0)) {
         err = CTK_INVALID;
      }
   }
   if (err != CTK_OK) {
      Log("DISKLIB-CTK  : Could not open change tracking file \"%s\": %s.\n", path,
          ChangeTracker_ErrorString(err));
      if (FileIO_IsValid(&ct->fd)) {
         FileIO_Close(&ct->fd);
      }
      // ChangeTracker_EndCombine builds its copy under this name, so a leftover from an
      // interrupted combine is cleared here.
      std::string tmp = std::string(path) + "-tmp";
      File_UnlinkIfExists(tmp.c_str());
   } else {
      const uint8 *h = ct->header;
      ct->capacity = (uint64)DiskLibGetLE32(h + 16) | (uint64)DiskLibGetLE32(h + 20) << 32;
      // Everything in the file counts as flushed up to the stored epoch. The epoch pushed further
      // down starts at that number, so new writes are stamped at least one higher.
      ct->epoch = ct->flushed = DiskLibGetLE32(h + 24);
      ct->lastChanged = DiskLibGetLE32(h + 28);
      ct->blockSize = DiskLibGetLE32(h + 36);
      ct->blocks = DiskLibGetLE32(h + 40);
      char *text = UUID_ConvertToText(h + 44);
      SetUUID(ct, text);
      free(text);
      if (ct->blockSize < CTK_MIN_BLOCK ||
          ct->blocks != BlocksFor(ct->capacity, ct->blockSize) ||
          FileIO_GetSize(&ct->fd) < (int64)(CTK_HEADER_SIZE + 4ull * ct->blocks)) {
         /* A header that disagrees with itself cannot be trusted for queries. */
         ct->invalid = TRUE;
         err = CTK_INVALID;
      }
      // Clears the clean flag on disk before any write is tracked. If the process then dies, the
      // next open with requireClean sees 0 and rejects the file.
      if (!readOnly && err == CTK_OK) {
         err = WriteHeader(ct, 0);
      }
      // The disk changed size without ChangeTracker_Resize being called, so the stamps no longer
      // describe the present disk.
      if (err == CTK_OK && ct->capacity != capacity) {
         Log("DISKLIB-CTK  : Change tracking info size mismatch. Need re-init\n");
         ct->invalid = TRUE;
         err = CTK_INVALID;
      }
   }
   if (err == CTK_OK) {
      // Read-only trackers get no epoch, and ChangeTracker_MarkWrite does nothing while the list
      // is empty.
      if (!readOnly) {
         PushEpoch(ct);
      }
      *out = ct;
      return CTK_OK;
   }
   if (err == CTK_INVALID && readOnly) {
      Log("DISKLIB-CTK  : Change tracking info is unclean. Queries will fail.\n");
      ct->invalid = TRUE;
      // No usable geometry came from the header, for example because the file is missing, so the
      // caller's capacity supplies one and later block arithmetic does not divide by zero.
      if (ct->blocks == 0 || ct->blockSize == 0) {
         ct->capacity = capacity;
         ct->blockSize = CTK_MIN_BLOCK;
         ct->blocks = BlocksFor(capacity, CTK_MIN_BLOCK);
      }
      *out = ct;
      return CTK_OK;
   }
   FreeTracker(ct);
   if (err == CTK_INVALID) {
      Log("DISKLIB-CTK  : Re-initializing change tracking.\n");
      // The old tracker has been closed by now, and the block size is chosen anew from the
      // capacity.
      return CreateAt(path, capacity, 0, out);
   }
   return err;
}

uint32
ChangeTracker_Resume(const char *path, Bool readOnly, uint64 capacity, ChangeTracker **out)
{
   return ChangeTracker_Open(path, readOnly, capacity, TRUE, out);
}

// Moves the changes in memory into the file as stamps, then writes the header with the clean bit
// as asked. Trackers without a writable file succeed without doing anything. On an error before
// the header is stored, ct->flushed keeps its old value and the epochs keep their bits, so the
// next flush repeats the work.
uint32
ChangeTracker_Flush(ChangeTracker *ct, int clean)
{
   if (ct->path == NULL || ct->readOnly || !FileIO_IsValid(&ct->fd)) {
      return CTK_OK;
   }
   bool stamped = false;
   std::vector<uint32> stamps(kChunk);
   std::vector<uint8> raw(kChunk * 4);
   for (uint32 b = 0; b < ct->blocks; b += kChunk) {
      uint32 n = std::min(kChunk, ct->blocks - b);
      std::fill(stamps.begin(), stamps.end(), 0);
      bool any = false;
      WalkEpochs(ct, ct->flushed, ct->epoch, [&](ChangeTrackerEpoch *e, uint32 stamp) {
         Runs(e, b, n, [&](uint32 first, uint32 len) {
            for (uint32 i = first; i < first + len; i++) {
               // A block changed in several epochs keeps the highest stamp, so a query from any
               // change ID before the latest change still finds it.
               stamps[i - b] = std::max(stamps[i - b], stamp);
               any = true;
            }
         });
      });
      // Chunks without changes are skipped, so the cost in file traffic follows the changed areas
      // and not the disk size.
      if (!any) {
         continue;
      }
      uint64 off = CTK_HEADER_SIZE + 4ull * b;
      uint32 err = FileRW(ct, false, raw.data(), 4 * n, off);
      if (err != CTK_OK) {
         return err;
      }
      // The chunk was read first so that blocks without a new stamp, marked 0 here, are written
      // back with the stamp they already had.
      for (uint32 i = 0; i < n; i++) {
         if (stamps[i] != 0) {
            DiskLibPutLE32(&raw[4 * i], stamps[i]);
         }
      }
      err = FileRW(ct, true, raw.data(), 4 * n, off);
      if (err != CTK_OK) {
         return err;
      }
      stamped = true;
   }
   uint32 oldF = ct->flushed, oldL = ct->lastChanged;
   ct->flushed = ct->epoch;
   if (stamped) {
      ct->lastChanged = ct->epoch;
   }
   uint32 err = WriteHeader(ct, clean ? 1 : 0);
   // The header did not reach the file, so both numbers go back and the same epochs count as
   // unflushed again.
   if (err != CTK_OK) {
      ct->flushed = oldF;
      ct->lastChanged = oldL;
      return err;
   }
   ChangeTrackerEpoch *newer;
   ChangeTrackerEpoch *atOldF = FindEpoch(ct, oldF, &newer);
   /* An epoch that a change ID names stays until that change ID is finished. */
   if (stamped && atOldF != NULL && !atOldF->named) {
      ChangeTrackerEpoch *r = NULL;
      // ct->flushed has already moved up to ct->epoch, so the fold inside Since passes nothing on:
      // the stamps are in the file. The merged record itself is not needed; the call serves to
      // drop the old epoch and to start a new one whose stamps lie above ct->flushed.
      if (Since(ct, oldF, &r) == CTK_OK) {
         ChangeTracker_FreeEpoch(r);
      }
   }
   ct->countdown = CTK_FLUSH_PERIOD;
   return CTK_OK;
}

// Frees the tracker even when the flush fails, so the caller must not use it afterwards whatever
// the result. NULL is accepted.
uint32
ChangeTracker_Close(ChangeTracker *ct)
{
   if (ct == NULL) {
      return CTK_OK;
   }
   uint32 err = CTK_OK;
   if (!ct->readOnly && ct->path != NULL) {
      err = ChangeTracker_Flush(ct, 1);
      if (err != CTK_OK) {
         Log("DISKLIB-CTK  : Could not flush change tracking info into file \"%s\".\n",
             ct->path);
      }
   }
   FreeTracker(ct);
   return err;
}

// Ends tracking for good by deleting the file. The descriptor is closed before the unlink, and the
// tracker is freed even if the unlink fails.
uint32
ChangeTracker_Stop(ChangeTracker *ct)
{
   uint32 err = CTK_OK;
   if (FileIO_IsValid(&ct->fd)) {
      FileIO_Close(&ct->fd);
   }
   if (ct->path != NULL && File_Unlink(ct->path) != 0) {
      Log("DISKLIB-CTK  : Could not unlink tracking file \"%s\".\n", ct->path);
      err = CTK_UNLINK_FAILED;
   }
   FreeTracker(ct);
   return err;
}

// Counts calls, not time: every CTK_FLUSH_PERIOD calls without a flush in between trigger one.
void
ChangeTracker_Tick(ChangeTracker *ct, Bool force)
{
   if (ct->readOnly || ct->path == NULL) {
      return;
   }
   if (force) {
      Log("DISKLIB-CTK  : Forcing flush of change info for \"%s\".\n", ct->path);
      ChangeTracker_Flush(ct, 0);
   } else if (--ct->countdown <= 0) {
      Log("DISKLIB-CTK  : Periodic flush was triggered for \"%s\".\n", ct->path);
      ChangeTracker_Flush(ct, 0);
      // A successful flush resets the counter itself; the reset here makes a failed one wait a
      // whole period instead of being tried again at each call.
      ct->countdown = CTK_FLUSH_PERIOD;
   }
}

// Marks each block touched by sectors first to first + count - 1 in the newest epoch. With blocks
// of 128 sectors, a write of 60 sectors at 100 ends at sector 159 and marks blocks 0 and 1.
void
ChangeTracker_MarkWrite(ChangeTracker *ct, uint64 first, uint64 count)
{
   ChangeTrackerEpoch *e = ct->epochs;
   if (e == NULL || count == 0 || ct->blockSize == 0) {
      return;
   }
   uint64 lo = first / ct->blockSize;
   uint64 hi = (first + count - 1) / ct->blockSize;
   hi = std::min<uint64>(hi, (uint64)e->bits->numBits - 1);
   for (uint64 b = lo; b <= hi && b < ct->blocks; b++) {
      // The test keeps count equal to the number of distinct blocks when the same block is written
      // again.
      if (!BitVector_Test(e->bits, (uint32)b)) {
         BitVector_Set(e->bits, (uint32)b);
         e->count++;
      }
   }
}

// Hands out the epoch of the last flush rather than the running counter, together with the UUID
// that later queries must present.
uint32
ChangeTracker_GetChangeId(ChangeTracker *ct, char uuid[CTK_UUID_TEXT], uint32 *epoch)
{
   if (ct->invalid) {
      return CTK_INVALID;
   }
   memcpy(uuid, ct->uuid, CTK_UUID_TEXT);
   *epoch = ct->flushed;
   return CTK_OK;
}

// The number handed out is read before PushEpoch advances the counter, so it equals the start of
// the new epoch and FindEpoch can find it later. Marking the epoch as named keeps
// ChangeTracker_Flush from dropping it. Both outputs are optional.
uint32
ChangeTracker_NewEpoch(ChangeTracker *ct, char *uuid, uint32 *epoch)
{
   if (uuid != NULL) {
      memcpy(uuid, ct->uuid, CTK_UUID_TEXT);
   }
   if (epoch != NULL) {
      *epoch = ct->epoch;
   }
   PushEpoch(ct);
   ct->epochs->named = TRUE;
   return CTK_OK;
}

// Collects the blocks changed after from, up to and including to, in a new record that the caller
// frees. The tracker's own epochs stay as they are, unlike in ChangeTracker_ChangesSince.
uint32
ChangeTracker_ChangesBetween(ChangeTracker *ct, const char *uuid, uint32 from, uint32 to,
                             ChangeTrackerEpoch **out)
{
   *out = NULL;
   if (ct->invalid) {
      return CTK_INVALID;
   }
   if (!SameUUID(ct, uuid)) {
      return CTK_UUID_MISMATCH;
   }
   if (to < from) {
      return CTK_BAD_RANGE;
   }
   ChangeTrackerEpoch *r = NewEpochRecord(ct, from);
   r->end = to;
   // The file is read only when from lies before the last flush, since later changes are still in
   // memory.
   if (from < ct->flushed && ct->path != NULL && FileIO_IsValid(&ct->fd)) {
      std::vector<uint8> raw(kChunk * 4);
      for (uint32 b = 0; b < ct->blocks; b += kChunk) {
         uint32 n = std::min(kChunk, ct->blocks - b);
         uint32 err = FileRW(ct, false, raw.data(), 4 * n, CTK_HEADER_SIZE + 4ull * b);
         if (err != CTK_OK) {
            ChangeTracker_FreeEpoch(r);
            return err;
         }
         for (uint32 i = 0; i < n; i++) {
            uint32 v = DiskLibGetLE32(&raw[4 * i]);
            // The lower bound is exclusive and the upper one inclusive: from 4 to 6 reports stamps
            // 5 and 6 but not 4.
            if (v > from && v <= to) {
               BitVector_Set(r->bits, b + i);
               r->count++;
            }
         }
      }
   }
   if (to >= ct->flushed) {
      WalkEpochs(ct, from, to, [&](ChangeTrackerEpoch *e, uint32) {
         // count holds the blocks found through the file, and count2 takes what the union adds
         // from the epochs in memory.
         r->count2 += BitVector_Union(e->bits, r->bits);
      });
   }
   *out = r;
   return CTK_OK;
}

// Consumes the epoch named by from: its record leaves the list and becomes the result, owned by
// the caller. The result's end is the start of the new epoch and can serve as the next change ID.
uint32
ChangeTracker_ChangesSince(ChangeTracker *ct, const char *uuid, uint32 from,
                           ChangeTrackerEpoch **out)
{
   *out = NULL;
   if (!SameUUID(ct, uuid)) {
      return CTK_UUID_MISMATCH;
   }
   uint32 flushed = ct->flushed;
   uint32 err = Since(ct, from, out);
   if (err == CTK_OK) {
      ct->epochs->named = TRUE;          /* the change ID moves on to the new epoch */
   }
   if (err != CTK_OK || from >= flushed || ct->path == NULL || !FileIO_IsValid(&ct->fd)) {
      return err;
   }
   /*
    * Epochs between the change ID and the last flush were folded into the file: their
    * blocks are the ones stamped after the change ID.
    */
   ChangeTrackerEpoch *r = *out;
   std::vector<uint8> raw(kChunk * 4);
   // Limited by the bit vector of r as well, whose size was fixed when that epoch was created.
   uint32 blocks = std::min<uint32>(ct->blocks, r->bits->numBits);
   for (uint32 b = 0; b < blocks; b += kChunk) {
      uint32 n = std::min(kChunk, blocks - b);
      err = FileRW(ct, false, raw.data(), 4 * n, CTK_HEADER_SIZE + 4ull * b);
      if (err != CTK_OK) {
         ChangeTracker_FreeEpoch(r);
         *out = NULL;
         return err;
      }
      for (uint32 i = 0; i < n; i++) {
         // Adds just the blocks missing from r, so that count does not include a block twice.
         if (DiskLibGetLE32(&raw[4 * i]) > from && !BitVector_Test(r->bits, b + i)) {
            BitVector_Set(r->bits, b + i);
            r->count++;
         }
      }
   }
   return CTK_OK;
}

// Gives up a change ID without asking for its changes. FoldEpoch first passes unflushed bits to a
// neighbour, then the record is unlinked and freed.
uint32
ChangeTracker_ReleaseEpoch(ChangeTracker *ct, const char *uuid, uint32 epoch)
{
   if (!SameUUID(ct, uuid)) {
      return CTK_UUID_MISMATCH;
   }
   ChangeTrackerEpoch *newer;
   ChangeTrackerEpoch *r = FindEpoch(ct, epoch, &newer);
   if (r == NULL) {
      return CTK_UNKNOWN_EPOCH;
   }
   uint32 a = newer == NULL ? ct->epoch : newer->start;
   if (r->next == NULL && newer == NULL && a > ct->flushed) {
      /* The only epoch still holds unflushed changes: it stays until they are in the file. */
      return CTK_OK;
   }
   FoldEpoch(ct, newer, r);
   Unlink(ct, newer, r);
   ChangeTracker_FreeEpoch(r);
   return CTK_OK;
}

// Turns set bits into sector ranges, at most maxEntries of them. *covered tells how far the answer
// reaches from first, so a caller continues at first + covered. With blocks of 128, blocks 2 and 3
// set and one entry allowed, a query at 0 gives start 256, length 256 and covered 512.
uint32
ChangeTracker_QueryAreas(const ChangeTrackerEpoch *e, uint64 first, uint32 maxEntries,
                         ChangeTrackerArea **areas, uint32 *numAreas, uint64 *covered)
{
   *areas = NULL;
   *numAreas = 0;
   *covered = 0;
   if (first >= e->capacity) {
      return CTK_PAST_END;
   }
   std::vector<ChangeTrackerArea> v;
   uint64 p = first;
   uint32 blocks = std::min<uint64>(BlocksFor(e->capacity, e->blockSize), e->bits->numBits);
   while (v.size() < maxEntries && p < e->capacity) {
      uint32 b = (uint32)(p / e->blockSize), j, k;
      if (b >= blocks || !BitVector_NextExtent(e->bits, b, TRUE, &j, &k) || j >= blocks) {
         // No further changes up to the end of the disk, so the whole rest counts as covered.
         p = e->capacity;
         break;
      }
      k = std::min(k, blocks - j);
      ChangeTrackerArea a;
      // An area begins on a block boundary and can thus start before first: a query at 300 with
      // block 2 set returns start 256.
      a.start = (uint64)j * e->blockSize;
      // The last block may reach past the end of the disk, so the length is cut at the capacity.
      a.length = std::min<uint64>((uint64)k * e->blockSize, e->capacity - a.start);
      v.push_back(a);
      p = a.start + a.length;
   }
   *areas = static_cast<ChangeTrackerArea *>(
      Util_SafeMalloc((v.empty() ? 1 : v.size()) * sizeof(ChangeTrackerArea)));
   if (!v.empty()) {
      memcpy(*areas, v.data(), v.size() * sizeof(ChangeTrackerArea));
   }
   *numAreas = (uint32)v.size();
   *covered = p - first;
   return CTK_OK;
}

void
ChangeTracker_FreeEpoch(ChangeTrackerEpoch *e)
{
   if (e != NULL) {
      BitVector_Free(e->bits);
      free(e);
   }
}

// Adapts the tracker to a new disk size. Changes are flushed first, because the epochs in memory
// are thrown away once their block numbering may no longer fit. The block size grows by doubling
// when the map would be too big and does not shrink again for a smaller disk.
uint32
ChangeTracker_Resize(ChangeTracker *ct, uint64 capacity)
{
   bool withFile = ct->path != NULL && !ct->readOnly && FileIO_IsValid(&ct->fd);
   if (withFile) {
      uint32 err = ChangeTracker_Flush(ct, 0);
      if (err != CTK_OK) {
         return err;
      }
   }
   uint64 oldBlock = ct->blockSize, newBlock = ct->blockSize;
   while (!MapFits(capacity, newBlock)) {
      newBlock *= 2;
   }
   if (ct->path == NULL) {
      return CTK_OK;
   }
   if (newBlock != oldBlock && withFile) {
      // The size was doubled, so f is a power of two and each new block covers exactly f old ones.
      uint64 f = newBlock / oldBlock;
      std::vector<uint8> in(kChunk * 4), out(kChunk * 4);
      uint32 outCount = 0, outFirst = 0, newIndex = 0;
      uint32 groupMax = 0, inGroup = 0;
      uint32 err = CTK_OK;
      // Collects new stamps and writes them out a chunk at a time; outFirst is the new index at
      // which the buffered chunk begins.
      auto emit = [&](uint32 v) -> uint32 {
         DiskLibPutLE32(&out[4 * outCount++], v);
         newIndex++;
         if (outCount == kChunk) {
            uint32 e = FileRW(ct, true, out.data(), 4 * outCount,
                              CTK_HEADER_SIZE + 4ull * outFirst);
            outFirst = newIndex;
            outCount = 0;
            return e;
         }
         return CTK_OK;
      };
      /* Writes never overtake reads: new index i <= old index i * f. */
      for (uint32 b = 0; b < ct->blocks && err == CTK_OK; b += kChunk) {
         uint32 n = std::min(kChunk, ct->blocks - b);
         err = FileRW(ct, false, in.data(), 4 * n, CTK_HEADER_SIZE + 4ull * b);
         for (uint32 i = 0; i < n && err == CTK_OK; i++) {
            // A merged block takes the latest stamp of its parts, so no change is missed: with f =
            // 2 the stamps 3, 7, 0, 5 become 7, 5.
            groupMax = std::max(groupMax, DiskLibGetLE32(&in[4 * i]));
            if (++inGroup == f) {
               err = emit(groupMax);
               groupMax = 0;
               inGroup = 0;
            }
         }
      }
      // The old block count need not be a multiple of f, so the remaining blocks form one last,
      // smaller group.
      if (err == CTK_OK && inGroup != 0) {
         err = emit(groupMax);
      }
      if (err == CTK_OK && outCount != 0) {
         err = FileRW(ct, true, out.data(), 4 * outCount, CTK_HEADER_SIZE + 4ull * outFirst);
      }
      if (err != CTK_OK) {
         Warning("DISKLIB-CTK  : Reblocking change info failed: %s.\n",
                 ChangeTracker_ErrorString(err));
         return err;
      }
      Log("DISKLIB-CTK  : Resized change tracking block size from %Ld to %Ld\n",
          (long long)oldBlock, (long long)newBlock);
   }
   ct->blockSize = newBlock;
   ct->capacity = capacity;
   ct->blocks = BlocksFor(capacity, newBlock);
   // All three numbers move to one new value above every stamp in the file, and the epoch pushed
   // below starts there.
   ct->epoch = ct->flushed = ct->lastChanged = ct->epoch + 1;
   /* Bits of older epochs count old blocks: everything they held is in the file now. */
   FreeEpochs(ct->epochs);
   ct->epochs = NULL;
   PushEpoch(ct);
   if (withFile) {
      if (!FileIO_Truncate(&ct->fd, CTK_HEADER_SIZE + 4ull * ct->blocks)) {
         Warning("DISKLIB-CTK  : Could not extend tracking info to %d, invalidating.\n",
                 (int)(CTK_HEADER_SIZE + 4ull * ct->blocks));
         // The stamps no longer match the geometry in memory. From here on queries return
         // CTK_INVALID, and later headers go out without the clean bit.
         ct->invalid = TRUE;
         return CTK_IO_ERROR;
      }
      return WriteHeader(ct, 0);
   }
   return CTK_OK;
}

// Moves the file to the name derived from the new disk path while the descriptor stays open.
// ct->path changes only after the move has succeeded.
uint32
ChangeTracker_Rename(ChangeTracker *ct, const char *newDiskPath, Bool overwrite)
{
   if (ct->path == NULL) {
      return CTK_OK;
   }
   char *target = ChangeTracker_PathForDisk(newDiskPath);
   uint32 err = CTK_OK;
   if (!overwrite && File_Exists(target)) {
      err = CTK_TARGET_EXISTS;
   } else if (!File_Move(ct->path, target)) {
      err = CTK_RENAME_FAILED;
   } else {
      free(ct->path);
      ct->path = target;
      // Ownership of the string has passed to ct->path; the free below then acts on NULL.
      target = NULL;
   }
   free(target);
   return err;
}

// Copies the tracking file, header included, so the clone keeps the UUID and change IDs given out
// before remain valid for it. A tracker without an open file yields an empty new one with the same
// geometry and its own UUID.
uint32
ChangeTracker_CloneTo(ChangeTracker *ct, const char *newDiskPath, ChangeTracker **out)
{
   *out = NULL;
   if (ct->path != NULL && !ct->readOnly) {
      // The copy is taken from the file, so changes held in memory have to get there first.
      ChangeTracker_Flush(ct, 0);
   }
   char *target = ChangeTracker_PathForDisk(newDiskPath);
   uint32 err;
   if (File_Exists(target)) {
      err = CTK_TARGET_EXISTS;
   } else if (FileIO_IsValid(&ct->fd)) {
      FileIO_Seek(&ct->fd, 0, FILEIO_SEEK_BEGIN);
      // The source is still in use and its header lacks the clean bit, which is why the copy is
      // opened without requireClean.
      err = File_CopyFromFdToName(ct->fd, target, 0)
               ? ChangeTracker_Open(target, FALSE, ct->capacity, FALSE, out)
               : (uint32)CTK_OPEN_FAILED;
      if (err != CTK_OK) {
         File_UnlinkIfExists(target);
      }
   } else {
      err = CreateAt(target, ct->capacity, ct->blockSize, out);
   }
   free(target);
   return err;
}

/* ---- combining ---- */

uint32
ChangeTracker_PrepareCombine(ChangeTracker *ct, const char *diskPath, const char *trackPath,
                             ChangeTracker **out)
{
   *out = NULL;
   if (ct == NULL || ct->path == NULL) {
      /* Nothing tracked the combined disk: a tracking file of the other one is stale. */
      if (trackPath != NULL) {
         File_UnlinkIfExists(trackPath);
      }
      return CTK_OK;
   }
   if (trackPath != NULL) {
      return ChangeTracker_Open(trackPath, FALSE, ct->capacity, FALSE, out);
   }
   // The new tracker takes the same capacity and block size as ct, so both number their blocks
   // alike.
   return ChangeTracker_CreateForDisk(diskPath, ct->capacity, ct->blockSize, out);
}

// Puts a copy of other's tracking file in place of replaced's file when the combine succeeded.
// replaced is freed on every path, while other stays with the caller. After a failed combine the
// replaced file is left as it was.
uint32
ChangeTracker_EndCombine(ChangeTracker *replaced, ChangeTracker *other, Bool success)
{
   Log("DISKLIB-CTK  : End Combine\n");
   if (replaced == NULL) {
      return CTK_OK;
   }
   if (FileIO_IsValid(&replaced->fd)) {
      FileIO_Close(&replaced->fd);
   }
   uint32 err = CTK_OK;
   std::string tmp;
   if (success && replaced->path != NULL && other != NULL && other->path != NULL &&
       FileIO_IsValid(&other->fd)) {
      if (!other->readOnly) {
         ChangeTracker_Flush(other, 0);
      }
      /*
       * The copy is finished under a temporary name and renamed over the replaced file,
       * so that a crash leaves one whole tracking file (old or new) under its name.
       */
      tmp = std::string(replaced->path) + "-tmp";
      File_UnlinkIfExists(tmp.c_str());
      Log("DISKLIB-CTK  : Unlinked %s, tmp file: %s\n", replaced->path, tmp.c_str());
      FileIO_Seek(&other->fd, 0, FILEIO_SEEK_BEGIN);
      if (!File_CopyFromFdToName(other->fd, tmp.c_str(), 0)) {
         err = CTK_OPEN_FAILED;
      } else {
         Log("DISKLIB-CTK  : resuming %s\n", tmp.c_str());
         ChangeTracker *copy = NULL;
         // Opening and closing the copy once gives it a header with the clean bit, which
         // ChangeTracker_Resume demands, before it takes the final name.
         err = ChangeTracker_Open(tmp.c_str(), FALSE, other->capacity, FALSE, &copy);
         if (err == CTK_OK) {
            err = ChangeTracker_Close(copy);
         }
         if (err == CTK_OK) {
            Log("DISKLIB-CTK  : Renaming: %s -> %s\n", tmp.c_str(), replaced->path);
            if (!File_Move(tmp.c_str(), replaced->path)) {
               err = CTK_OPEN_FAILED;
            }
         }
      }
   } else if (success && replaced->path != NULL) {
      // There is no tracking file to take over, so the old one would describe content that has
      // since changed.
      File_UnlinkIfExists(replaced->path);
   }
   if (!tmp.empty()) {
      Log("DISKLIB-CTK  : Attempting unlink of %s\n", tmp.c_str());
      // Removes the copy if a step above failed; after a successful rename this name no longer
      // exists.
      File_UnlinkIfExists(tmp.c_str());
   }
   FreeTracker(replaced);
   return err;
}

/* ---- the disk handle's names ---- */

uint32
ChangeTracker_Suspend(ChangeTracker *ct)
{
   return ChangeTracker_Close(ct);
}

uint32
ChangeTracker_End(ChangeTracker *ct)
{
   return ChangeTracker_Stop(ct);
}

void
ChangeTracker_MarkIO(ChangeTracker *ct, SectorType start, SectorType count)
{
   ChangeTracker_MarkWrite(ct, start, count);
}

} // extern "C"
