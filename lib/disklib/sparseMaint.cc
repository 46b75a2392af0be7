/*
 * Maintenance operations of sparse extents that are off the read and write path: the
 * allocation map, shrinking in place, invalidating grains, and defragmenting or shrinking
 * by copying into a new file.
 *
 * In-place work writes a grain at its new place before its entry moves, and writes every
 * table back before the file is cut, so a table never names sectors past the end. A copy
 * is built beside the old file and replaces it with one rename once it is complete and
 * closed; until then the old file is untouched and stays in use.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "bitVector.h"
#include "chain.h"
#include "diskCrypt.h"
#include "diskLibInt.h"
#include "file.h"
#include "log.h"
#include "safeAlloc.h"
#include "sparseExtentInt.h"
#include "sparseMem.h"

namespace {

DiskLibError FromAIO(AIOMgrError e)
{
   return AIOMGR_IsSuccess(e) ? (DiskLibError)DISKLIBERR_SUCCESS : DiskLib_ErrorFromAIO(e);
}

const char *ErrText(DiskLibError e) { return DiskLib_Err2String(e); }

bool ReadOnly(const SparseExtent *se) { return (se->openFlags & DISKLIB_OPEN_RDONLY) != 0; }

DiskChain *const kNoParent = (DiskChain *)(uintptr_t)0xDEADBEEF;

struct GrainRef {
   uint32 gt;
   uint32 gte;
   uint32 sector;
};

/* Every allocated grain, sorted by its place in the file. */
DiskLibError LookupInfo(SparseExtent *se, std::vector<GrainRef> &out)
{
   out.clear();
   DiskLibError err = SparseUtil_WalkGTEs(se, TRUE, [](SparseExtent *, uint32 g, uint32 j,
                                                       const uint32 *gt, void *data) {
      if (gt[j] > SPARSE_GTE_ZERO) {
         ((std::vector<GrainRef> *)data)->push_back({g, j, gt[j]});
      }
   }, &out);
   if (DiskLib_IsFailure(err)) {
      Log("DISKLIB-SPARSE: LookupInfoInit: could not iterate GTEs\n");
      return err;
   }
   std::sort(out.begin(), out.end(),
             [](const GrainRef &a, const GrainRef &b) { return a.sector < b.sector; });
   return DISKLIBERR_SUCCESS;
}

bool GrainIsZero(const uint8 *p, uint64 n)
{
   for (uint64 i = 0; i < n; i++) {
      if (p[i]) {
         return false;
      }
   }
   return true;
}

void SetGTEAndRecord(SparseExtent *se, uint32 g, uint32 j, uint32 v)
{
   GrainTableCache_SetEntry(se->md->cache, g, j, v);
   SparseExtentGTChanged(se, g);
}

/* The first sector of a grain within the disk. */
uint64 DiskSectorOf(const SparseExtent *se, const GrainRef &r)
{
   const SparseGrainMetadata *md = se->md;
   return se->firstSectorInDisk + ((uint64)r.gt * md->gtesPerGT + r.gte) * md->grainSize;
}

/*
 * Drops the grains that `drop` picks (their entries become 0) and moves grains from the
 * end of the file into the freed places, then cuts the file after the last grain in use.
 * `what` names the operation in its log lines.
 */
DiskLibError Compact(SparseExtent *se, std::vector<GrainRef> &refs, DiskLibProgress *progress,
                     const char *what, const std::function<DiskLibError(size_t, bool *)> &drop,
                     uint8 *buf, bool advanceOnMove)
{
   SparseGrainMetadata *md = se->md;
   uint64 gbytes = md->grainSize * 512;
   DiskLibError err = DISKLIBERR_SUCCESS;
   std::vector<uint32> holes; /* sectors freed, ascending */
   std::vector<GrainRef> used;
   for (size_t i = 0; i < refs.size(); i++) {
      bool dropIt = false;
      err = drop(i, &dropIt);
      if (DiskLib_IsFailure(err)) {
         break;
      }
      if (dropIt) {
         SetGTEAndRecord(se, refs[i].gt, refs[i].gte, SPARSE_GTE_EMPTY);
         holes.push_back(refs[i].sector);
      } else {
         used.push_back(refs[i]);
      }
   }
   size_t h = 0;
   while (DiskLib_IsSuccess(err) && h < holes.size() && !used.empty() &&
          used.back().sector > holes[h]) {
      GrainRef r = used.back();
      AIOMgrError a = SparseSyncIO(se->handle, buf, gbytes, FALSE, (uint64)r.sector * 512);
      if (!AIOMGR_IsSuccess(a)) {
         err = FromAIO(a);
         Log("DISKLIB-SPARSE: %s: Could not read grain %d in \"%s\": %s (%d).\n", what,
             (int)(used.size() - 1), se->path, ErrText(err), (int)err);
         break;
      }
      /*
       * The cipher's sector number is the grain's place in the disk, which a move within
       * the file does not change: the stored bytes move as they are.
       */
      se->wroteMetadata = TRUE;
      a = SparseSyncIO(se->handle, buf, gbytes, TRUE, (uint64)holes[h] * 512);
      if (!AIOMGR_IsSuccess(a)) {
         err = FromAIO(a);
         Log("DISKLIB-SPARSE: %s: Could not write grain %d in \"%s\": %s (%d).\n", what,
             (int)h, se->path, ErrText(err), (int)err);
         break;
      }
      SetGTEAndRecord(se, r.gt, r.gte, holes[h]);
      used.pop_back();
      used.insert(std::upper_bound(used.begin(), used.end(), holes[h],
                                   [](uint32 s, const GrainRef &x) { return s < x.sector; }),
                  {r.gt, r.gte, holes[h]});
      holes.push_back(r.sector);
      h++;
      if (advanceOnMove) {
         DiskLibProgress_Advance(progress, gbytes);
      }
   }
   /* Tables first: a cut must never leave an entry naming a grain beyond the end. */
   SparseExtentFlushTables(se, TRUE);
   if (DiskLib_IsFailure(err)) {
      return err;
   }
   uint64 overhead = se->hdr ? se->hdr->overHead : LegacyHeader_Overhead(se->legacy);
   uint64 end = used.empty() ? overhead : (uint64)used.back().sector + md->grainSize;
   end = MAX(end, overhead);
   /* Tables appended after the file was made must survive the cut. */
   uint32 gtSec = SparseUtil_GTSectors(md->gtesPerGT);
   for (uint32 g = 0; g < md->numGDEs; g++) {
      if (md->gd[g] >= overhead) {
         uint64 tableEnd = (uint64)md->gd[g] + gtSec;
         if (se->hdr) {
            tableEnd = (tableEnd + md->grainSize - 1) / md->grainSize * md->grainSize;
         }
         end = MAX(end, tableEnd);
      }
   }
   if (end < se->nextFreeSector) {
      AIOMgrError a = AIOMgr_SetSize(se->handle, end * 512);
      if (!AIOMGR_IsSuccess(a)) {
         err = FromAIO(a);
         Log("DISKLIB-SPARSE: %s: Could not truncate extent \"%s\": %s (%d).\n", what,
             se->path, ErrText(err), (int)err);
         return err;
      }
      se->nextFreeSector = end;
   }
   return DISKLIBERR_SUCCESS;
}

/* Drops all-zero grains and closes the gaps. */
DiskLibError InPlaceShrink(SparseExtent *se, DiskLibProgress *progress)
{
   std::vector<GrainRef> refs;
   DiskLibError err = LookupInfo(se, refs);
   if (DiskLib_IsFailure(err)) {
      return err;
   }
   uint64 gbytes = se->md->grainSize * 512;
   uint8 *buf = (uint8 *)SparseAlignedMalloc(gbytes);
   err = Compact(se, refs, progress, "InPlaceShrink", [&](size_t i, bool *dropIt) {
      /* Whether a grain is all zeros is a question about its plain text. */
      struct iovec v = {buf, (size_t)gbytes};
      AIOMgrError a = DiskLibEncrypt_Queue(se->cipher, se->handle, &v, 1, FALSE,
                                           (uint64)refs[i].sector * 512, gbytes, NULL, NULL,
                                           DiskSectorOf(se, refs[i]));
      if (!AIOMGR_IsSuccess(a)) {
         DiskLibError e = FromAIO(a);
         Log("DISKLIB-SPARSE: InPlaceShrink: Could not read grain %d in \"%s\": %s (%d).\n",
             (int)i, se->path, ErrText(e), (int)e);
         return e;
      }
      DiskLibProgress_Advance(progress, gbytes);
      *dropIt = GrainIsZero(buf, gbytes);
      return (DiskLibError)DISKLIBERR_SUCCESS;
   }, buf, true);
   SparseAlignedFree(buf);
   return err;
}

/* ---- copy into a new file ---- */

struct SyncDone {
   bool done = false;
   DiskLibError err = DISKLIBERR_SUCCESS;
};

DiskLinkIOToken SyncToken(uint64 bytes, SyncDone *d)
{
   DiskLinkIOToken t = {};
   t.bytesRemaining = bytes;
   t.callback = [](void *data, DiskLibError err) {
      ((SyncDone *)data)->done = true;
      ((SyncDone *)data)->err = err;
   };
   t.callbackData = d;
   return t;
}

/* One read or write of whole grains through an extent's own I/O path, without a parent. */
DiskLibError GrainIO(SparseExtent *se, bool read, SectorType sector, SectorType n, void *buf)
{
   struct iovec v;
   IOVector iov;
   memset(&iov, 0, sizeof iov);
   IOV_InitSingle(&iov, &v, sector, n, 512, buf, read);
   SyncDone d;
   DiskLinkIOToken t = SyncToken(n * 512, &d);
   SparseExtentRWvOp(se, kNoParent, &iov, &t);
   VERIFY(d.done); /* the managers of this system complete inside the call */
   return d.err;
}

/* Where the copy is built: beside the file, or in the temporary directory when short. */
DiskLibError TempPath(SparseExtent *se, std::string *out)
{
   const char *suffix = diskLibMiscOptions.tmpSuffix && diskLibMiscOptions.tmpSuffix[0]
                           ? diskLibMiscOptions.tmpSuffix
                           : ".dfgshkgrw-tmp";
   uint64 size = 0;
   AIOMgrError a = AIOMgr_GetSize(se->handle, &size);
   if (!AIOMGR_IsSuccess(a)) {
      return FromAIO(a);
   }
   std::string path = std::string(se->path) + suffix;
   int64 free = File_GetFreeSpace(DiskLibDirOf(path).c_str());
   /* A file system that cannot tell its free space is given the benefit of the doubt. */
   if (free < 0 || (uint64)free >= size) {
      *out = path;
      return DISKLIBERR_SUCCESS;
   }
   Log("DISKLIB-SPARSE: Not enough space for '%s'\n", path.c_str());
   const char *dir = diskLibMiscOptions.tmpDir;
   if (dir == NULL || dir[0] == '\0') {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_NOSPACE);
   }
   std::string alt = dir;
   if (alt.back() != '/') {
      alt += "/";
   }
   alt += DiskLibBaseOf(se->path) + suffix;
   free = File_GetFreeSpace(dir);
   if (free >= 0 && (uint64)free < size) {
      Log("DISKLIB-SPARSE: Not enough space.  You need %lld bytes free.\n", (long long)size);
      return DISKLIB_MAKE_ERROR(DISKLIBERR_NOSPACE);
   }
   *out = alt;
   return DISKLIBERR_SUCCESS;
}

/* The create parameters of an empty file shaped like the extent. */
void CopyParams(const SparseExtent *se, const std::string &path, DiskLibExtentCreateParam *cp,
                SparseLegacyCreateInfo *li)
{
   memset(cp, 0, sizeof *cp);
   cp->backingFile = (char *)path.c_str();
   cp->perm = EXTENT_ACCESS_RW;
   cp->length = SparseExtentCapacity(se);
   cp->type = EXTENT_SPARSE;
   cp->u.sparse.grainSize = SparseExtentGrainSize(se);
   if (se->hdr) {
      cp->u.sparse.sparseLegacyType = 1;
      cp->u.sparse.embeddedDescSize = se->hdr->descriptorSize;
      cp->u.sparse.compression = se->compress ? se->hdr->compression : 0;
      /*
       * A stream file stays one: other readers take a compressed grain without markers
       * for a bare deflate stream, so dropping them would make the copy unreadable there.
       */
      cp->u.sparse.streamOptimized = se->compress && (se->hdr->flags & SPARSEFLAG_MARKERS);
      return;
   }
   const LegacySparseHeader *l = se->legacy;
   memset(li, 0, sizeof *li);
   li->isRoot = (l->flags & LEGACYFLAG_ROOT) != 0;
   li->virtualHWVersion = l->virtualHWVersion;
   li->toolsVersion = l->toolsVersion;
   li->generation = l->generation;
   li->diskNum = l->diskNum;
   li->numDisks = l->numDisks ? l->numDisks : 1;
   li->singleCOWDiskSize = l->singleCOWDiskSize;
   memcpy(li->driveType, l->driveType, sizeof li->driveType);
   if (li->isRoot) {
      if (l->flags & LEGACYFLAG_BIG) {
         li->cylinders = l->totalCylinders;
         li->totalHeads = l->totalHeads;
         li->totalSectors = l->totalSectors;
         li->totalCapacity = l->totalCapacity;
      } else {
         li->cylinders = l->u.root.cylinders;
         li->totalHeads = l->u.root.heads;
         li->totalSectors = l->u.root.sectors;
         li->totalCapacity = l->u.root.cylinders * l->u.root.heads * l->u.root.sectors;
      }
   } else {
      li->parentGeneration = l->u.child.parentGeneration;
      memcpy(li->parentFileName, l->u.child.parentFileName, LEGACY_PARENT_NAME_LEN);
      li->capacity = MAX(l->numSectors, l->totalCapacity);
   }
   cp->u.sparse.sparseLegacyType = 2;
   cp->u.sparse.legacyMagic = li;
}

/* Copies the embedded descriptor area sector for sector. */
DiskLibError CopyDescriptorArea(SparseExtent *from, SparseExtent *to)
{
   if (from->hdr == NULL || from->hdr->descriptorSize == 0) {
      return DISKLIBERR_SUCCESS;
   }
   uint64 bytes = from->hdr->descriptorSize * 512;
   uint8 *buf = (uint8 *)SparseAlignedMalloc(bytes);
   AIOMgrError a = SparseSyncIO(from->handle, buf, bytes, FALSE,
                                from->hdr->descriptorOffset * 512);
   if (AIOMGR_IsSuccess(a)) {
      to->wroteMetadata = TRUE;
      a = SparseSyncIO(to->handle, buf, bytes, TRUE, to->hdr->descriptorOffset * 512);
   }
   SparseAlignedFree(buf);
   return FromAIO(a);
}

bool Cancelled(const DiskLibProgress *p) { return p != NULL && p->cancelled; }

/*
 * Copies every grain of the old extent into the new one in disk order. In mode 1 an
 * all-zero grain is not stored: it becomes a zero-grain entry where the new header allows
 * them, else it is left unallocated.
 */
DiskLibError CopyGrains(SparseExtent *se, SparseExtent *nx, int mode, DiskLibProgress *progress)
{
   SparseGrainMetadata *md = se->md;
   uint64 gbytes = md->grainSize * 512;
   uint8 *buf = (uint8 *)SparseAlignedMalloc(gbytes);
   bool zeroGTE = nx->hdr && (nx->hdr->flags & SPARSEFLAG_ZERO_GTE);
   SectorType capacity = SparseExtentCapacity(se);
   DiskLibError err = DISKLIBERR_SUCCESS;
   for (uint32 g = 0; g < md->numGDEs && DiskLib_IsSuccess(err); g++) {
      if (md->gd[g] == 0) {
         continue;
      }
      err = SparseExtentEnsureGT(se, g);
      for (uint32 j = 0; j < md->gtesPerGT && DiskLib_IsSuccess(err); j++) {
         SectorType s = ((SectorType)g * md->gtesPerGT + j) * md->grainSize;
         uint32 v = GrainTableCache_GetEntry(md->cache, g, j);
         if (s >= capacity || v == SPARSE_GTE_EMPTY) {
            continue;
         }
         if (Cancelled(progress)) {
            err = DISKLIB_MAKE_ERROR(DISKLIBERR_CANCELLED);
            break;
         }
         void *data = diskLibZeroBufferPtr;
         bool zero = v == SPARSE_GTE_ZERO;
         if (!zero) {
            err = GrainIO(se, true, s, md->grainSize, buf);
            if (DiskLib_IsFailure(err)) {
               break;
            }
            data = buf;
            zero = mode == 1 && GrainIsZero(buf, gbytes);
         }
         if (mode == 1 && zero) {
            if (zeroGTE) {
               err = SparseExtentEnsureGT(nx, g);
               if (DiskLib_IsSuccess(err)) {
                  SetGTEAndRecord(nx, g, j, SPARSE_GTE_ZERO);
               }
            }
         } else {
            err = GrainIO(nx, false, s, md->grainSize, zero ? diskLibZeroBufferPtr : data);
         }
         DiskLibProgress_Advance(progress, gbytes);
      }
   }
   SparseAlignedFree(buf);
   return err;
}

/* Replaces the file at `path` by `tmp` with one rename, never by copying over it. */
DiskLibError Replace(const std::string &tmp, const std::string &path, const char *suffix)
{
   if (rename(tmp.c_str(), path.c_str()) == 0) {
      return DISKLIBERR_SUCCESS;
   }
   int e = errno;
   if (e == EXDEV) {
      /* Built in the temporary directory: bring it beside the file first, then rename. */
      std::string near = path + suffix;
      if (File_Copy(tmp.c_str(), near.c_str(), TRUE)) {
         File_Unlink(tmp.c_str());
         if (rename(near.c_str(), path.c_str()) == 0) {
            return DISKLIBERR_SUCCESS;
         }
         e = errno;
      } else {
         e = errno ? errno : EIO;
      }
      File_Unlink(near.c_str());
   }
   Log("DISKLIB-SPARSE: Failed to rename from '%s' to '%s': %s (%d)\n", tmp.c_str(),
       path.c_str(), strerror(e), e);
   return DiskLib_MakeError(DISKLIBERR_FILEIO, FILEIO_ERROR);
}

/*
 * Builds a copy of the extent's content in a new file and swaps it in. With a flags value
 * the new header takes those flags (its own format bits stay as created).
 */
DiskLibError CopyToNew(SparseExtent *se, DiskLinkIOToken *token, DiskLibProgress *progress,
                       int mode, bool haveFlags, uint32 flags)
{
   uint64 bytes = SparseExtentCapacity(se) * 512;
   if (se->md == NULL || ReadOnly(se)) {
      return DISKLIB_MAKE_ERROR(se->md == NULL ? DISKLIBERR_NOIO : DISKLIBERR_RDONLY);
   }
   auto finish = [&](DiskLibError err) {
      DiskLinkIODone(token, bytes, err);
      return (DiskLibError)DISKLIBERR_ASYNC;
   };
   /* The old file is the fallback until the end: make it whole on disk first. */
   SparseExtentFlushTables(se, TRUE);
   const char *suffix = diskLibMiscOptions.tmpSuffix && diskLibMiscOptions.tmpSuffix[0]
                           ? diskLibMiscOptions.tmpSuffix
                           : ".dfgshkgrw-tmp";
   std::string tmp;
   DiskLibError err = TempPath(se, &tmp);
   if (DiskLib_IsFailure(err)) {
      return finish(err);
   }
   if (File_Unlink(tmp.c_str()) != 0 && errno != ENOENT) {
      Log("DISKLIB-SPARSE: Failed to unlink '%s': %s\n", tmp.c_str(), strerror(errno));
   }
   DiskLibExtentCreateParam cp;
   SparseLegacyCreateInfo li;
   CopyParams(se, tmp, &cp, &li);
   SparseExtent *nx = NULL;
   err = SparseCreate(&cp, se->cipher, se->firstSectorInDisk, NULL);
   if (DiskLib_IsSuccess(err)) {
      std::string text = "\"" + tmp + "\"";
      err = SparseExtentOpenFile(se->openFlags & ~DISKLIB_OPEN_NOIO, text.c_str(),
                                 se->firstSectorInDisk, se->cipher, &nx);
      if (DiskLib_IsFailure(err)) {
         File_Unlink(tmp.c_str());
      }
   }
   if (DiskLib_IsSuccess(err)) {
      AIOMgr_SetIOMode(nx->handle, TRUE);
      /* Nobody reads the copy before it is complete: its tables can wait for the close. */
      SparseExtentSetIOModeOp(nx, 1);
      err = CopyDescriptorArea(se, nx);
      if (DiskLib_IsFailure(err)) {
         SparseExtentCloseFile(nx);
         File_Unlink(tmp.c_str());
      }
   }
   if (DiskLib_IsFailure(err)) {
      Log("DISKLIB-SPARSE: failed to create extent from extent.\n");
      return finish(err);
   }
   if (haveFlags && nx->hdr) {
      const uint32 own = SPARSEFLAG_REDUNDANT_GD | SPARSEFLAG_COMPRESSED | SPARSEFLAG_MARKERS;
      nx->hdr->flags = (flags & ~own) | (nx->hdr->flags & own);
      nx->hdr->version = SparseHeader_VersionFromFlags(nx->hdr->flags);
   }
   err = CopyGrains(se, nx, mode, progress);
   if (DiskLib_IsSuccess(err)) {
      err = FromAIO(AIOMgr_Sync(nx->handle));
   }
   DiskLibError closeErr = SparseExtentCloseFile(nx);
   if (DiskLib_IsSuccess(err)) {
      err = closeErr;
   }
   if (DiskLib_IsFailure(err)) {
      File_Unlink(tmp.c_str());
      return finish(err);
   }
   err = Replace(tmp, se->path, suffix);
   if (DiskLib_IsFailure(err)) {
      File_Unlink(tmp.c_str());
      return finish(err);
   }
   std::string text = std::string("\"") + se->path + "\"";
   SparseExtent *re = NULL;
   err = SparseExtentOpenFile(se->openFlags, text.c_str(), se->firstSectorInDisk, se->cipher,
                              &re);
   if (DiskLib_IsFailure(err)) {
      /* The old file is gone; writing to its handle would lose the data. */
      Log("DISKLIB-SPARSE: \"%s\" : failed to reopen after copy: %s (%d).\n", se->path,
          ErrText(err), (int)err);
      SparseExtentDropIO(se);
      return finish(err);
   }
   AIOMgr_SetIOMode(re->handle, TRUE);
   SparseExtentAdopt(se, re);
   return finish(DISKLIBERR_SUCCESS);
}

struct WalkRead {
   bool done = false;
   uint64 bytes = 0;
   AIOMgrError err = 0;
};

/* One vectored read of a run of tables. */
AIOMgrError ReadTables(AIOHandle *h, struct iovec *v, uint32 n, uint64 offset, uint64 len)
{
   WalkRead r;
   AIOMgrError e = AIOMgr_Queue(h, v, n, FALSE, offset, len, NULL,
                                [](void *data, void *, uint64 bytes, AIOMgrError err) {
                                   WalkRead *w = (WalkRead *)data;
                                   w->done = true;
                                   w->bytes = bytes;
                                   w->err = err;
                                }, &r);
   if (!r.done) {
      if (!AIOMGR_IsSuccess(e)) {
         return e;
      }
      AIOMgr_Wait(h, 0, 0);
   }
   if (!r.done) {
      return AIOMGR_ERROR_EOF;
   }
   if (!AIOMGR_IsSuccess(r.err)) {
      return r.err;
   }
   return r.bytes == len ? AIOMGR_ERROR_SUCCESS : AIOMGR_ERROR_EOF;
}

} // namespace

extern "C" {

DiskLibError SparseUtil_WalkGTEs(SparseExtent *se, Bool load, SparseWalkFn cb, void *data)
{
   SparseGrainMetadata *md = se->md;
   if (md == NULL) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_NOIO);
   }
   constexpr uint32 kRun = 32;
   uint32 per = md->gtesPerGT;
   uint32 gtSec = SparseUtil_GTSectors(per);
   uint32 *zeros = (uint32 *)Util_SafeCalloc(per, 4);
   uint32 *scratch = load ? NULL : (uint32 *)SparseAlignedMalloc((uint64)kRun * md->gtBytes);
   auto report = [&](uint32 g, const uint32 *gt) {
      for (uint32 j = 0; j < per; j++) {
         cb(se, g, j, gt, data);
      }
   };
   DiskLibError err = DISKLIBERR_SUCCESS;
   uint32 n = 0;
   while (n < md->numGDEs) {
      if (!SparseGD_HasGT(md, n)) {
         report(n, zeros);
         n++;
         continue;
      }
      if (GrainTableCache_IsCached(md->cache, n) && GrainTableCache_IsLoaded(md->cache, n)) {
         report(n, GrainTableCache_Peek(md->cache, n));
         n++;
         continue;
      }
      uint32 k = 1;
      while (k < kRun && n + k < md->numGDEs && SparseGD_HasGT(md, n + k) &&
             !GrainTableCache_IsCached(md->cache, n + k) &&
             (uint64)SparseGD_Get(md, n + k) == (uint64)SparseGD_Get(md, n) + (uint64)k * gtSec) {
         k++;
      }
      std::vector<struct iovec> v(k);
      for (uint32 i = 0; i < k; i++) {
         void *into = load ? (void *)GrainTableCache_Add(md->cache, n + i)
                           : (void *)((uint8 *)scratch + (uint64)i * md->gtBytes);
         v[i] = {into, md->gtBytes};
      }
      uint64 len = (uint64)k * md->gtBytes;
      AIOMgrError a = ReadTables(se->handle, v.data(), k, (uint64)SparseGD_Get(md, n) * 512, len);
      if (!AIOMGR_IsSuccess(a)) {
         Log("DISKLIB-SPUTIL:  failed to read %d GTs, starting from #%d\n", (int)k, (int)n);
         if (load) {
            /* Nothing half-read stays behind as if it were loaded. */
            for (uint32 i = 0; i < k; i++) {
               memset(v[i].iov_base, 0, md->gtBytes);
               GrainTableCache_ClearLoaded(md->cache, n + i);
            }
         }
         err = FromAIO(a);
         break;
      }
      for (uint32 i = 0; i < k; i++) {
         if (load) {
            GrainTableCache_SetLoaded(md->cache, n + i);
         }
         report(n + i, (const uint32 *)v[i].iov_base);
      }
      n += k;
   }
   free(zeros);
   if (scratch) {
      SparseAlignedFree(scratch);
   }
   return err;
}

DiskLibError SparseExtentFragmentation(DiskExtent *e, uint32 *fragmented, uint32 *allocated)
{
   SparseExtent *se = SparseOf(e);
   *fragmented = *allocated = 0;
   if (se->md == NULL) {
      return DISKLIBERR_SUCCESS;
   }
   struct Count {
      uint64 grain;
      uint32 frag, alloc;
   } c = {se->md->grainSize, 0, 0};
   DiskLibError err = SparseUtil_WalkGTEs(se, TRUE, [](SparseExtent *x, uint32, uint32 j,
                                                       const uint32 *gt, void *data) {
      Count *c = (Count *)data;
      if (gt[j] <= SPARSE_GTE_ZERO) {
         return;
      }
      c->alloc++;
      if (j + 1 < x->md->gtesPerGT && gt[j + 1] > SPARSE_GTE_ZERO &&
          gt[j + 1] != gt[j] + c->grain) {
         c->frag++;
      }
   }, &c);
   if (DiskLib_IsFailure(err)) {
      return err;
   }
   Log("DISKLIB-SPARSE: FRAGMENTATION=%d%% ngt=%d ngf=%d nga=%d\n",
       c.alloc ? (int)((uint64)c.frag * 100 / c.alloc) : 0, (int)se->md->numGDEs, (int)c.frag,
       (int)c.alloc);
   *fragmented = se->compress ? 0 : c.frag;
   *allocated = c.alloc;
   return DISKLIBERR_SUCCESS;
}

Bool SparseExtentUsedSectors(uint32 mode, DiskExtent *e, uint64 *out)
{
   SparseExtent *se = SparseOf(e);
   *out = 0;
   if (se->compress && se->md) {
      /* Blocks differ in size: count what the grains hold, not what the file takes. */
      uint64 sum = 0;
      DiskLibError err = SparseUtil_WalkGTEs(se, FALSE, [](SparseExtent *x, uint32, uint32 j,
                                                           const uint32 *gt, void *data) {
         if (gt[j] > SPARSE_GTE_ZERO) {
            *(uint64 *)data += x->md->grainSize;
         }
      }, &sum);
      if (DiskLib_IsFailure(err)) {
         return FALSE;
      }
      *out = sum;
      return TRUE;
   }
   uint64 size = 0;
   if (!AIOMGR_IsSuccess(AIOMgr_GetSize(se->handle, &size))) {
      return FALSE;
   }
   uint64 sectors = size / 512;
   uint64 meta;
   if (se->hdr) {
      meta = se->hdr->overHead;
   } else {
      const LegacySparseHeader *l = se->legacy;
      uint32 gtSec = SparseUtil_GTSectors(SparseExtentGTEsPerGT(se));
      meta = (uint64)l->rootOffset + SparseUtil_GDSectors(l->numRootEntries);
      for (uint32 i = 0; se->md && i < se->md->numGDEs; i++) {
         meta += SparseGD_HasGT(se->md, i) ? gtSec : 0;
      }
   }
   *out = sectors > meta ? sectors - meta : 0;
   return TRUE;
}

DiskLibError SparseExtentAllocationMap(DiskExtent *e, uint64 blockSize, struct BitVector *blocks,
                                       uint64 *count)
{
   SparseExtent *se = SparseOf(e);
   SparseGrainMetadata *md = se->md;
   if (md == NULL) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_NOIO);
   }
   /*
    * Blocks are counted from the disk's start, so a grain marks every block that any of
    * its sectors falls in: one block, several, or two neighbours when the block size does
    * not line up with the grain or with the extent's place in the disk.
    */
   struct Map {
      uint64 blockSize;
      BitVector *bits;
   } m = {blockSize == 0 ? md->grainSize : blockSize, blocks};
   DiskLibError err = SparseUtil_WalkGTEs(se, FALSE, [](SparseExtent *x, uint32 g, uint32 j,
                                                        const uint32 *gt, void *data) {
      Map *m = (Map *)data;
      if (gt[j] <= SPARSE_GTE_ZERO) {
         return;
      }
      const SparseGrainMetadata *md = x->md;
      uint64 start = x->firstSectorInDisk + ((uint64)g * md->gtesPerGT + j) * md->grainSize;
      uint64 last = (start + md->grainSize - 1) / m->blockSize;
      for (uint64 k = start / m->blockSize; k <= last && k < m->bits->numBits; k++) {
         BitVector_Set(m->bits, (uint32)k);
      }
   }, &m);
   if (DiskLib_IsFailure(err)) {
      return err;
   }
   if (count) {
      *count += se->hdr ? se->hdr->overHead : LegacyHeader_Overhead(se->legacy);
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError SparseExtentInvalidate(DiskExtent *e, uint64 blockSize, DiskLibProgress *progress,
                                    struct BitVector *blocks)
{
   SparseExtent *se = SparseOf(e);
   if (se->md == NULL) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_NOIO);
   }
   if (ReadOnly(se)) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_RDONLY);
   }
   if (se->compress || se->isGrelt) {
      /* Blocks of different sizes (or a self-managed end) cannot be moved into holes. */
      return DISKLIB_MAKE_ERROR(DISKLIBERR_NOTSUPPORTED);
   }
   uint64 bs = blockSize == 0 ? se->md->grainSize : blockSize;
   /*
    * The caller's meter totals the named blocks times the block size over the whole disk.
    * This extent's share is the named blocks that start inside it, and that is all it
    * ever credits: dropped grains count against the share, moves do not (they are not
    * blocks the caller named), and what is left is credited at the end, so the meter
    * reaches its total once and never passes it.
    */
   uint64 share = 0;
   {
      uint64 lo = se->firstSectorInDisk;
      uint64 hi = lo + SparseExtentCapacity(se);
      uint64 firstBlock = (lo + bs - 1) / bs;
      uint64 endBlock = MIN((hi + bs - 1) / bs, (uint64)blocks->numBits);
      uint32 k = 0;
      for (uint64 b = firstBlock; b < endBlock; b = (uint64)k + 1) {
         if (!BitVector_NextBit(blocks, (uint32)b, TRUE, &k) || k >= endBlock) {
            break;
         }
         share += bs;
      }
   }
   auto credit = [&](uint64 sectors) {
      sectors = MIN(sectors, share);
      if (progress != NULL) {
         uint64 room = progress->total > progress->done ? progress->total - progress->done : 0;
         sectors = MIN(sectors, room);
      }
      if (sectors > 0) {
         share -= sectors;
         DiskLibProgress_Advance(progress, sectors * 512);
      }
   };
   std::vector<GrainRef> refs;
   DiskLibError err = LookupInfo(se, refs);
   if (DiskLib_IsFailure(err)) {
      return err;
   }
   if (refs.empty()) {
      credit(share);
      return DISKLIBERR_SUCCESS;
   }
   uint64 gbytes = se->md->grainSize * 512;
   uint8 *buf = (uint8 *)SparseAlignedMalloc(gbytes);
   err = Compact(se, refs, progress, "InvalidateGrains", [&](size_t i, bool *dropIt) {
      uint64 block = DiskSectorOf(se, refs[i]) / bs;
      *dropIt = block < blocks->numBits && BitVector_Test(blocks, (uint32)block);
      if (*dropIt) {
         credit(se->md->grainSize);
      }
      return (DiskLibError)DISKLIBERR_SUCCESS;
   }, buf, false);
   SparseAlignedFree(buf);
   if (DiskLib_IsSuccess(err)) {
      credit(share);
   }
   return err;
}

DiskLibError SparseExtentShrink(DiskExtent *e, DiskLinkIOToken *token, DiskLibProgress *progress,
                                Bool childLink, uint32 mode)
{
   SparseExtent *se = SparseOf(e);
   if (se->isGrelt) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_NOTSUPPORTED);
   }
   if (mode == 1 && childLink) {
      Log("DISKLIB-SPARSE: Shrink: \"%s\": SHRINK_IN_PLACE not implemented for child links.\n",
          se->path);
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   if (mode == 0 || mode == 2) {
      if (se->legacy) {
         return CopyToNew(se, token, progress, 1, false, 0);
      }
      uint32 flags = se->hdr->flags;
      if (childLink) {
         flags |= SPARSEFLAG_ZERO_GTE;
      } else if (flags & SPARSEFLAG_ZERO_GTE) {
         Log("DISKLIB-SPARSE: Removed MAGIC_GTE from older sparse base disk.\n");
         flags &= ~SPARSEFLAG_ZERO_GTE;
      }
      return CopyToNew(se, token, progress, 1, true, flags);
   }
   if (mode != 1) {
      Log("DISKLIB-SPARSE:Shrink: \"%s\": invalid mode parameter.\n", se->path);
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   if (se->legacy) {
      Log("DISKLIB-SPARSE:Shrink: \"%s\": in-place shrink not supported for legacy disks.\n",
          se->path);
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   if (se->md == NULL || se->compress || ReadOnly(se)) {
      return DISKLIB_MAKE_ERROR(se->md == NULL ? DISKLIBERR_NOIO : DISKLIBERR_NOTSUPPORTED);
   }
   DiskLibError err = InPlaceShrink(se, progress);
   if (DiskLib_IsFailure(err)) {
      return err;
   }
   DiskLinkIODone(token, SparseExtentCapacity(se) * 512, DISKLIBERR_SUCCESS);
   return DISKLIBERR_ASYNC;
}

DiskLibError SparseExtentDefragment(DiskExtent *e, DiskLinkIOToken *token,
                                    DiskLibProgress *progress)
{
   SparseExtent *se = SparseOf(e);
   if (se->isGrelt) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_NOTSUPPORTED);
   }
   return CopyToNew(se, token, progress, 0, false, 0);
}

} // extern "C"
