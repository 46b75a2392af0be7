/*
 * The hosted sparse extent type ("sparse"): open, classify (map), read and write grains,
 * allocate grains and grain tables at the end of the file, copy a parent's data into
 * partly written grains, write grain tables back under the configured policy, close.
 *
 * Ordering that keeps a file consistent when the process dies: a new grain's data is
 * appended before the table entry that names it is changed, so a table never points past
 * what was written; the header is marked clean only after every table reached the file.
 */
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bitVector.h"
#include "chain.h"
#include "diskLibInt.h"
#include "diskCrypt.h"
#include "diskLibPending.h"
#include "file.h"
#include "fileIO.h"
#include "log.h"
#include "safeAlloc.h"
#include "sparseExtentInt.h"
#include "sparseMem.h"
#include "vm_assert.h"

// Serves an extent through the function table at the end. SparseOpen reads and checks the header,
// loads the directory and marks the file unclean; SparseClose flushes the tables and takes that
// mark back. Maps and I/O cut a request into runs of grains of one class, loading tables into the
// cache as needed. Writes to grains without stored data pass through WriteUnallocated and
// Allocate, and AllocDone names the new data in the tables. GTChanged then writes or just marks a
// table as the policy says, and FlushTables writes the marked ones. Requests report through a
// token of outstanding bytes.
extern "C" DiskLibError SparseCreate(const DiskLibExtentCreateParam *p, DiskLibSectorCipher *c,
                                     SectorType firstSector, DiskLibProgress *progress);
extern "C" DiskLibError SparseExtentCreateSize(const DiskLibExtentCreateParam *p,
                                               DiskLibSpaceList **list, Bool *fits);

/* Grain tables and directories are used in memory in file byte order. */
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "tables are little-endian");

namespace {

/* Library options of this extent type that the options record does not name. */
constexpr uint32 kMode0GTPolicy = SPARSE_POLICY_NOW;
constexpr uint32 kMode0RGTPolicy = SPARSE_POLICY_NOW;
constexpr uint32 kMode0Threshold = 5;
// In this mode changed tables stay in memory until FlushTables runs, so many changes to one table
// cost one write. Until then the file lacks them.
constexpr uint32 kMode1GTPolicy = SPARSE_POLICY_AT_FLUSH;
constexpr uint32 kMode1RGTPolicy = SPARSE_POLICY_AT_FLUSH;
constexpr uint32 kMode1Threshold = 1000;
constexpr bool kCoalesce = true;
// Bounds a coalesced run in RunLength. SparseMap extends runs of absent or zero grains beyond it,
// since those lead to no transfer here.
constexpr uint32 kMaxRunGrains = 10;
constexpr bool kCheckFileSize = true;
constexpr bool kRedundantMetadata = true;
/* Grains up to this size can be filled from the shared zero buffer in one entry. */
constexpr uint64 kMaxFillBytes = DISKLIB_ZERO_BUFFER_SIZE;

// Lives on the stack of SyncQueue, which looks at done to learn whether the callback has run.
struct SyncDone {
   bool done;
   uint64 bytes;
   AIOMgrError err;
};

void SyncCB(void *data, void *arg, uint64 bytes, AIOMgrError err)
{
   SyncDone *s = (SyncDone *)data;
   s->done = true;
   s->bytes = bytes;
   s->err = err;
}

// Makes one queued request synchronous. The callback may run inside AIOMgr_Queue, so done is
// tested before r and before waiting. A transfer of fewer bytes than asked for is returned as an
// end-of-file error, so success means the whole length was moved.
AIOMgrError SyncQueue(AIOHandle *h, struct iovec *v, uint32 n, Bool write, uint64 off,
                      uint64 len)
{
   SyncDone s = {};
   AIOMgrError r = AIOMgr_Queue(h, v, n, write, off, len, NULL, SyncCB, &s);
   if (!s.done) {
      if (!AIOMGR_IsSuccess(r)) {
         return r;
      }
      AIOMgr_Wait(h, 0, 0);
      if (!s.done) {
         return AIOMGR_ERROR_EOF;
      }
   }
   if (!AIOMGR_IsSuccess(s.err)) {
      return s.err;
   }
   return s.bytes == len ? AIOMGR_ERROR_SUCCESS : AIOMGR_ERROR_EOF;
}

DiskLibError FromAIO(AIOMgrError e)
{
   return AIOMGR_IsSuccess(e) ? (DiskLibError)DISKLIBERR_SUCCESS : DiskLib_ErrorFromAIO(e);
}

/*
 * The pieces of a byte range that the file system holds, clipped to the range and to
 * whole sectors: a range the file never had written stays a hole and reads as zeros.
 * Written data still in the page cache counts as held, so what lies outside the pieces
 * reads as zeros. False when the file system cannot tell, the range is in more pieces
 * than asked for, or it reaches past the file's end.
 */
bool HeldPieces(AIOHandle *h, uint64 offset, uint64 bytes,
                std::vector<std::pair<uint64, uint64>> *pieces)
{
   enum { kPieces = 8 };
   alignas(struct fiemap) uint8 raw[sizeof(struct fiemap) +
                                    kPieces * sizeof(struct fiemap_extent)];
   memset(raw, 0, sizeof raw);
   struct fiemap *fm = (struct fiemap *)raw;
   const struct fiemap_extent *ext = fm->fm_extents;
   fm->fm_start = offset;
   fm->fm_length = bytes;
   // Room for eight extents, in the array that follows the struct in raw. The kernel fills in no
   // more than this count.
   fm->fm_extent_count = kPieces;
   uint64 end = offset + bytes;
   uint64 size = 0;
   /* Past the file's end a read comes short and a write grows the file: no shortcut. */
   if (!AIOMGR_IsSuccess(AIOMgr_GetSize(h, &size)) || end > size ||
       !AIOMGR_IsSuccess(AIOMgr_IoctlSync(h, FS_IOC_FIEMAP, fm)) ||
       fm->fm_mapped_extents > kPieces) {
      return false;
   }
   // A full array may have been cut short. It is still complete if its last extent is flagged as
   // the file's last or reaches the end of the range; otherwise unseen data could be taken for a
   // hole.
   if (fm->fm_mapped_extents == kPieces &&
       (ext[kPieces - 1].fe_flags & FIEMAP_EXTENT_LAST) == 0 &&
       ext[kPieces - 1].fe_logical + ext[kPieces - 1].fe_length < end) {
      return false;
   }
   pieces->clear();
   for (uint32 i = 0; i < fm->fm_mapped_extents; i++) {
      // Extents may start before the range or end after it. For a range of 4096 to 69632 and an
      // extent of 0 to 8192, the piece is 4096 to 8192.
      uint64 lo = MAX(offset, (uint64)ext[i].fe_logical);
      uint64 hi = MIN(end, (uint64)(ext[i].fe_logical + ext[i].fe_length));
      // Rounds outward to whole sectors for the transfers. Offset is a multiple of 512 for the
      // callers here, so rounding down does not leave the range.
      lo = lo / 512 * 512;
      hi = MIN(end, (hi + 511) / 512 * 512);
      if (lo < hi) {
         pieces->emplace_back(lo, hi);
      }
   }
   return true;
}

bool IsZeroBytes(const void *p, uint64 n)
{
   const uint8 *b = (const uint8 *)p;
   // If the first byte is 0 and each byte equals the next one, the whole buffer is 0. Comparing
   // the buffer with itself shifted by one does this without a second buffer, and n == 0 counts as
   // zero.
   return n == 0 || (b[0] == 0 && memcmp(b, b + 1, n - 1) == 0);
}

/* Reads a run of tables: only what the file holds is read, the rest is zeros. */
AIOMgrError ReadAroundHoles(AIOHandle *h, void *buf, uint64 bytes, uint64 offset)
{
   std::vector<std::pair<uint64, uint64>> pieces;
   if (!HeldPieces(h, offset, bytes, &pieces)) {
      return SparseSyncIO(h, buf, bytes, FALSE, offset);
   }
   // Holes are not read, so their part of the buffer must be zero before the pieces are laid over
   // it.
   memset(buf, 0, bytes);
   for (const auto &p : pieces) {
      AIOMgrError e = SparseSyncIO(h, (uint8 *)buf + (p.first - offset), p.second - p.first,
                                   FALSE, p.first);
      if (!AIOMGR_IsSuccess(e)) {
         return e;
      }
   }
   return AIOMGR_ERROR_SUCCESS;
}

/*
 * Writes a run of tables. Zeros go only where the file holds something: its holes read
 * as zeros already, and filling them would give a new extent's empty tables their whole
 * size on disk and cost writing it.
 */
AIOMgrError WriteAroundHoles(AIOHandle *h, void *buf, uint64 bytes, uint64 offset)
{
   std::vector<std::pair<uint64, uint64>> pieces;
   // Data other than zeros is written whole. So is a zero run whose holes cannot be determined,
   // which costs space but gives the same content.
   if (!IsZeroBytes(buf, bytes) || !HeldPieces(h, offset, bytes, &pieces)) {
      return SparseSyncIO(h, buf, bytes, TRUE, offset);
   }
   for (const auto &p : pieces) {
      AIOMgrError e = SparseSyncIO(h, (uint8 *)buf + (p.first - offset), p.second - p.first,
                                   TRUE, p.first);
      if (!AIOMGR_IsSuccess(e)) {
         return e;
      }
   }
   return AIOMGR_ERROR_SUCCESS;
}

const char *ErrText(DiskLibError e) { return DiskLib_Err2String(e); }

/* ---- grain metadata ---- */

uint64 Coverage(const SparseGrainMetadata *md) { return md->grainSize * md->gtesPerGT; }

uint32 GTSectors(const SparseGrainMetadata *md) { return SparseUtil_GTSectors(md->gtesPerGT); }

// With nothing dirty, lowestDirty rests on the last index, so that any mark can lower it. One byte
// is allocated even for n == 0.
void TableSetInit(SparseTableSet *s, uint32 n)
{
   s->dirty = (uint8 *)Util_SafeCalloc(n ? n : 1, 1);
   s->numDirty = 0;
   s->lowestDirty = n ? n - 1 : 0;
}

// lowestDirty is a starting point for the search in FlushSet, not an exact minimum: ClearDirty
// leaves it alone. The first mark in an empty set replaces it outright, as the old value may be
// stale in either direction.
void MarkDirty(SparseTableSet *s, uint32 g)
{
   if (!s->dirty[g]) {
      s->dirty[g] = 1;
      s->numDirty++;
   }
   if (g < s->lowestDirty || s->numDirty == 1) {
      s->lowestDirty = s->numDirty == 1 ? g : MIN(g, s->lowestDirty);
   }
}

void ClearDirty(SparseTableSet *s, uint32 g)
{
   if (s->dirty[g]) {
      s->dirty[g] = 0;
      s->numDirty--;
   }
}

// Does not write dirty tables; whoever needs them in the file calls FlushTables first. NULL is
// allowed, as for an extent opened without I/O.
void GrainMDFree(SparseGrainMetadata *md)
{
   if (md == NULL) {
      return;
   }
   SparseAlignedFree(md->gd);
   GrainTableCache_Destroy(md->cache);
   free(md->gts.dirty);
   free(md->rgts.dirty);
   free(md);
}

bool HasRedundant(const SparseExtent *se)
{
   return se->hdr != NULL && (se->hdr->flags & SPARSEFLAG_REDUNDANT_GD) && se->hdr->rgdOffset;
}

/*
 * Where the redundant copy of GT g lies, or 0 when it has none: a table appended after the
 * file was made has no pregenerated redundant place, and the displacement would land in
 * the middle of other data.
 */
uint64 RGTSector(const SparseExtent *se, uint32 g)
{
   if (!HasRedundant(se)) {
      return 0;
   }
   const SparseGrainMetadata *md = se->md;
   uint64 place = se->hdr->gdOffset + SparseUtil_GDSectors(md->numGDEs) +
                  (uint64)g * GTSectors(md);
   if (md->gd[g] != place) {
      return 0;
   }
   // Both copies have the same shape, so the table's distance from its directory is the same. With
   // rgdOffset 1 and gdOffset 20, a table at 29 has its copy at 29 + 1 - 20 = 10.
   return md->gd[g] + se->hdr->rgdOffset - se->hdr->gdOffset;
}

// Reads one table into the cache. The directory entry must not be 0, or the read would take the
// start of the file for a table; SparseMap and SparseRWv test for that before EnsureGT.
DiskLibError LoadGT(SparseExtent *se, uint32 g)
{
   SparseGrainMetadata *md = se->md;
   struct Ctx {
      SparseExtent *se;
      uint32 g;
      AIOMgrError err;
   } ctx = {se, g, 0};
   // The callback returns 0 whatever happens and leaves the read's result in ctx.err, so the error
   // is judged after the entry's state has been put in order.
   GrainTableCache_Load(md->cache, g, [](void *data, void *item) -> int {
      Ctx *c = (Ctx *)data;
      SparseGrainMetadata *m = c->se->md;
      GrainTableCache_Pin(m->cache, c->g);
      GrainTableCache_ClearLoaded(m->cache, c->g);
      c->err = SparseSyncIO(c->se->handle, item, m->gtBytes, FALSE,
                            (uint64)m->gd[c->g] * 512);
      return 0;
   }, &ctx);
   GrainTableCache_Unpin(md->cache, g);
   GrainTableCache_SetLoaded(md->cache, g);
   if (!AIOMGR_IsSuccess(ctx.err)) {
      Log("DISKLIB-SPARSE: \"%s\" : failed to load GT cache entry %d.\n", se->path, (int)g);
      /* Leave nothing half-read behind for the next request. */
      memset(GrainTableCache_Item(md->cache, g), 0, md->gtBytes);
      GrainTableCache_ClearLoaded(md->cache, g);
      GrainTableCache_Wake(md->cache, g);
      return FromAIO(ctx.err);
   }
   GrainTableCache_Wake(md->cache, g);
   return DISKLIBERR_SUCCESS;
}

/*
 * Loads GT g together with the uncached tables that follow it in the file, in one read:
 * a walk over a large disk (a clone, a copy) otherwise read its thousands of tables one
 * at a time. Tables found to hold only zeros share the cache's zero item. False when
 * there is no such run or its read failed: the caller loads g alone.
 */
bool LoadGTRun(SparseExtent *se, uint32 g)
{
   SparseGrainMetadata *md = se->md;
   // Up to 64 KB in one read: tables of 2048 bytes give runs of 32.
   const uint32 kRun = (uint32)MAX(1, (1u << 16) / md->gtBytes);
   uint32 gtSec = GTSectors(md);
   if (md->gd[g] == 0 || GrainTableCache_IsCached(md->cache, g)) {
      return false;
   }
   uint32 run = 1;
   // A run ends at a table already cached, since memory may hold changes that the file has not
   // seen yet and a reload would lose them.
   while (run < kRun && g + run < md->numGDEs &&
          md->gd[g + run] == md->gd[g] + (uint64)run * gtSec &&
          !GrainTableCache_IsCached(md->cache, g + run)) {
      run++;
   }
   if (run < 2) {
      return false;
   }
   uint8 *buf = (uint8 *)SparseAlignedMalloc((uint64)md->gtBytes * run);
   AIOMgrError a = ReadAroundHoles(se->handle, buf, (uint64)md->gtBytes * run,
                                   (uint64)md->gd[g] * 512);
   // Nothing was put into the cache so far, so the caller can start over with the single table and
   // report the error for that one.
   if (!AIOMGR_IsSuccess(a)) {
      SparseAlignedFree(buf);
      return false;
   }
   for (uint32 k = 0; k < run; k++) {
      struct Ctx {
         SparseGrainMetadata *md;
         uint32 g;
         const uint8 *from;
      } ctx = {md, g + k, buf + (uint64)k * md->gtBytes};
      GrainTableCache_Load(md->cache, g + k, [](void *data, void *item) -> int {
         Ctx *c = (Ctx *)data;
         memcpy(item, c->from, c->md->gtBytes);
         return 0;
      }, &ctx);
      GrainTableCache_SetLoaded(md->cache, g + k);
      // Table g itself is kept even if it is all zeros, because the caller is about to use it. The
      // tables after it were read on the chance that they are needed.
      if (k > 0) {
         GrainTableCache_ReleaseIfZero(md->cache, g + k);
      }
      GrainTableCache_Wake(md->cache, g + k);
   }
   SparseAlignedFree(buf);
   return true;
}

// After success the table's entries can be read from the cache. Being cached is not enough:
// SparseRepair clears the loaded state of cached tables to force a new read here.
DiskLibError EnsureGT(SparseExtent *se, uint32 g)
{
   SparseGrainMetadata *md = se->md;
   if (GrainTableCache_IsCached(md->cache, g) && GrainTableCache_IsLoaded(md->cache, g)) {
      return DISKLIBERR_SUCCESS;
   }
   if (LoadGTRun(se, g)) {
      return DISKLIBERR_SUCCESS;
   }
   return LoadGT(se, g);
}

/* ---- table write-back ---- */

struct GTWriteRec {
   SparseExtent *se;
   uint32 g;
   bool redundant;
   uint64 bytes;
   DiskLinkIOToken *token;
};

void GTWriteDone(void *data, void *arg, uint64 bytes, AIOMgrError err)
{
   GTWriteRec *r = (GTWriteRec *)data;
   if (AIOMGR_IsSuccess(err) && bytes != r->bytes) {
      err = AIOMGR_ERROR_EOF;
   }
   if (!AIOMGR_IsSuccess(err)) {
      Log("DISKLIB-SPARSE: \"%s\" : Failed to write %sGT %d. Requested %llu bytes, returned "
          "%llu byte(s). %s (%d).\n", r->se->path, r->redundant ? "R" : "", (int)r->g,
          (unsigned long long)r->bytes, (unsigned long long)bytes, AIOMgr_Err2String(err),
          (int)err);
      /* The table is still current in memory: write it again at the next flush. */
      MarkDirty(r->redundant ? &r->se->md->rgts : &r->se->md->gts, r->g);
   }
   // Credits the token with the amount that WriteOneGT added, whatever number of bytes was moved,
   // so that the request can end after a failure too.
   if (r->token) {
      DiskLinkIODone(r->token, r->bytes, FromAIO(err));
   }
   free(r);
}

// Queues the write of one cached table. With no place to go to, as for a table without a redundant
// copy, it returns without charging the token.
void WriteOneGT(SparseExtent *se, uint32 g, bool redundant, DiskLinkIOToken *token)
{
   SparseGrainMetadata *md = se->md;
   uint64 sector = redundant ? RGTSector(se, g) : md->gd[g];
   if (sector == 0) {
      return;
   }
   se->wroteMetadata = TRUE;
   GTWriteRec *r = (GTWriteRec *)Util_SafeMalloc(sizeof *r);
   *r = {se, g, redundant, md->gtBytes, token};
   if (token) {
      // Charged before the write is queued, since the callback may run inside the call and takes
      // the same amount off again.
      token->bytesRemaining += md->gtBytes;
   }
   struct iovec v = {GrainTableCache_Item(md->cache, g), md->gtBytes};
   AIOMgr_Queue(se->handle, &v, 1, TRUE, sector * 512, md->gtBytes, NULL, GTWriteDone, r);
}

// Writes the dirty tables of one copy, joining neighbours into one request. Returns whether it
// issued a write, so the caller knows if there is something to wait for.
bool FlushSet(SparseExtent *se, bool redundant)
{
   SparseGrainMetadata *md = se->md;
   SparseTableSet *s = redundant ? &md->rgts : &md->gts;
   uint32 gtSec = GTSectors(md);
   // At most 128 sectors in one request: with 4-sector tables that is 32 of them.
   uint32 batch = MAX(1u, 128 / MAX(gtSec, 1u));
   bool wrote = false;
   std::vector<struct iovec> v;
   while (s->numDirty > 0) {
      uint32 first = s->lowestDirty;
      while (first < md->numGDEs && !s->dirty[first]) {
         first++;
      }
      // The hint pointed past the remaining marks, so the search starts again at 0. It must find
      // one, since numDirty is above 0.
      if (first >= md->numGDEs) {
         first = 0;
         while (!s->dirty[first]) {
            first++;
         }
      }
      uint64 start = redundant ? RGTSector(se, first) : md->gd[first];
      v.clear();
      uint32 g = first;
      uint64 sec = start;
      // A batch needs dirty tables with successive indexes that also lie one after the other in
      // the file. Marks are cleared as the tables are taken.
      while (g < md->numGDEs && s->dirty[g] && v.size() < batch &&
             (redundant ? RGTSector(se, g) : md->gd[g]) == sec) {
         ClearDirty(s, g);
         v.push_back({GrainTableCache_Item(md->cache, g), md->gtBytes});
         g++;
         sec += gtSec;
      }
      if (v.empty()) {
         /* A dirty table without a place (no redundant copy): nothing to write. */
         ClearDirty(s, first);
         continue;
      }
      s->lowestDirty = g < md->numGDEs ? g : 0;
      // A redundant table without a place has lost its mark by now and is dropped without a write.
      if (start == 0) {
         continue;
      }
      uint64 len = (uint64)v.size() * md->gtBytes;
      se->wroteMetadata = TRUE;
      AIOMgrError e = SyncQueue(se->handle, v.data(), (uint32)v.size(), TRUE, start * 512, len);
      if (!AIOMGR_IsSuccess(e)) {
         Log("DISKLIB-SPARSE: \"%s\" : Failed to write %sGT %d. Requested %llu bytes, "
             "returned %llu byte(s). %s (%d).\n", se->path, redundant ? "R" : "", (int)first,
             (unsigned long long)len, 0ull, AIOMgr_Err2String(e), (int)e);
      }
      wrote = true;
   }
   s->lowestDirty = md->numGDEs ? md->numGDEs - 1 : 0;
   return wrote;
}

// Writes the redundant copies first. If the process dies between the two, a new grain shows as
// unallocated in the table and good in its copy, a pair the checker resolves from the copy.
void FlushTables(SparseExtent *se, bool wait)
{
   SparseGrainMetadata *md = se->md;
   if (md == NULL) {
      return;
   }
   bool wrote = FlushSet(se, true);
   wrote = FlushSet(se, false) || wrote;
   md->changesSinceFlush = 0;
   if (wait && wrote) {
      AIOMgr_Wait(se->handle, 0, 0);
   }
}

/* Which GT a policy writes now: -1 none, -2 all dirty ones, else an index. */
int64 PolicyDecision(SparseExtent *se, SparseTableSet *s, uint32 policy, uint32 g)
{
   SparseGrainMetadata *md = se->md;
   // Writing at once leaves no dirty mark; the other policies mark the table first, so that a
   // later flush finds it.
   switch (policy) {
   case SPARSE_POLICY_NOW:
      return g;
   case SPARSE_POLICY_AT_FLUSH:
   case SPARSE_POLICY_PERIODIC:
      MarkDirty(s, g);
      return -1;
   case SPARSE_POLICY_ON_OTHER_GT: {
      // The table changed before this one, if it is another and still dirty, is the one to write.
      // A walk through the disk thus writes each table once, when it moves on to the next.
      int32 last = md->lastGTChanged;
      MarkDirty(s, g);
      if (last >= 0 && (uint32)last != g && s->dirty[last]) {
         ClearDirty(s, (uint32)last);
         return last;
      }
      return -1;
   }
   case SPARSE_POLICY_THRESHOLD:
      MarkDirty(s, g);
      // GTChanged counts the current change before asking, so with a threshold of 5 the fifth
      // change since the last flush triggers the next one.
      return md->changesSinceFlush >= md->threshold ? -2 : -1;
   default:
      NOT_IMPLEMENTED();
   }
}

// Called after entries of table g were changed in the cache. Table writes started here are charged
// to the token, so the caller must credit its own bytes after this call, or the request could end
// before its tables are written.
void GTChanged(SparseExtent *se, uint32 g, DiskLinkIOToken *token)
{
   SparseGrainMetadata *md = se->md;
   md->changesSinceFlush++;
   int64 gt = PolicyDecision(se, &md->gts, md->gtPolicy, g);
   int64 rgt = HasRedundant(se) ? PolicyDecision(se, &md->rgts, md->rgtPolicy, g) : -1;
   // Set after both decisions, because each of them compares g with the previous table.
   md->lastGTChanged = (int32)g;
   if (gt == -2 || rgt == -2) {
      // A flush is due for one copy, while the other policy picked a single table that carries no
      // dirty mark. It is marked here so that the flush does not miss it.
      if (gt >= 0) {
         MarkDirty(&md->gts, (uint32)gt);
      }
      if (rgt >= 0) {
         MarkDirty(&md->rgts, (uint32)rgt);
      }
      FlushTables(se, true);
      return;
   }
   if (rgt >= 0) {
      WriteOneGT(se, (uint32)rgt, true, token);
   }
   if (gt >= 0) {
      WriteOneGT(se, (uint32)gt, false, token);
   }
}

/* ---- header and open ---- */

DiskLibError SparseUtil_ReadHeader(SparseExtent *se, uint64 offset, SparseExtentHeader *out)
{
   uint8 *buf = (uint8 *)SparseAlignedMalloc(512);
   AIOMgrError e = SparseSyncIO(se->handle, buf, 512, FALSE, offset);
   DiskLibError err = FromAIO(e);
   if (AIOMGR_IsSuccess(e)) {
      SparseHeader_FromDisk(buf, out);
      // SparseOpen takes any failure here as a reason to try the legacy format, so a wrong magic
      // number is an ordinary outcome.
      if (out->magicNumber != SPARSE_MAGICNUMBER) {
         err = DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
      }
   }
   SparseAlignedFree(buf);
   return err;
}

// Success does not mean a header was found: *out stays NULL for a file that is too short or has
// another magic number, and the caller must test it. A header returned is allocated and passes to
// the extent.
DiskLibError SparseUtil_ReadLegacyHeader(SparseExtent *se, LegacySparseHeader **out)
{
   *out = NULL;
   uint64 size = 0;
   AIOMgrError e = AIOMgr_GetSize(se->handle, &size);
   if (!AIOMGR_IsSuccess(e)) {
      return FromAIO(e);
   }
   if (size < sizeof(LegacySparseHeaderOnDisk)) {
      return DISKLIBERR_SUCCESS;
   }
   uint8 *buf = (uint8 *)SparseAlignedMalloc(2048);
   e = SparseSyncIO(se->handle, buf, 2048, FALSE, 0);
   if (AIOMGR_IsSuccess(e)) {
      LegacySparseHeader h;
      LegacyHeader_FromDisk(buf, &h);
      if (h.magicNumber == LEGACY_SPARSE_MAGICNUMBER) {
         *out = (LegacySparseHeader *)Util_SafeMalloc(sizeof h);
         **out = h;
      }
   }
   SparseAlignedFree(buf);
   return FromAIO(e);
}

// Fills in the shape of the tables from whichever header was found and reads the directory. The
// cache, the dirty sets and the policies are set up afterwards by SparseOpen.
DiskLibError SparseGD_Load(SparseExtent *se)
{
   SparseGrainMetadata *md = (SparseGrainMetadata *)Util_SafeCalloc(1, sizeof *md);
   if (se->hdr) {
      md->gtesPerGT = se->hdr->numGTEsPerGT;
      md->grainSize = se->hdr->grainSize;
      md->gdSector = se->hdr->gdOffset;
      md->numGDEs = SparseHeader_NumGDEs(se->hdr);
   } else if (se->legacy) {
      md->gtesPerGT = LegacyHeader_GTEsPerGT(se->isGrelt);
      md->grainSize = se->legacy->grainSize;
      md->gdSector = se->legacy->rootOffset;
      md->numGDEs = se->legacy->numRootEntries;
   } else {
      NOT_REACHED();
   }
   md->gtBytes = md->gtesPerGT * 4;
   md->gd = (uint32 *)SparseAlignedCalloc(MAX((uint64)md->numGDEs * 4, (uint64)512));
   se->md = md;
   DiskLibError err = SparseUtil_RWGD(se, FALSE, FALSE, md->gd);
   if (DiskLib_IsFailure(err)) {
      SparseAlignedFree(md->gd);
      free(md);
      // Cleared so that FreeExtent, which runs next on this failure, does not free the metadata a
      // second time.
      se->md = NULL;
   }
   return err;
}

void SetPolicies(SparseGrainMetadata *md, uint32 mode)
{
   if (mode == 1) {
      md->gtPolicy = kMode1GTPolicy;
      md->rgtPolicy = kMode1RGTPolicy;
      md->threshold = kMode1Threshold;
   } else {
      md->gtPolicy = kMode0GTPolicy;
      md->rgtPolicy = kMode0RGTPolicy;
      md->threshold = kMode0Threshold;
   }
}

// Turning the copies on fills the redundant tables from the primary ones; turning them off writes
// zeros over them, for which the buffer stays as allocated. The header flag changes after the
// tables are done, so a failure midway leaves the flag as it was.
DiskLibError ToggleRedundant(SparseExtent *se, bool on)
{
   SparseGrainMetadata *md = se->md;
   /*
    * Tables that follow one another in the file are copied a run at a time: a large disk
    * has thousands, and a read and a write each made this grow with the disk's size. A
    * run that fails goes again table by table, so the failure is met where it was.
    */
   const uint32 kRun = (uint32)MAX(1, (1u << 16) / md->gtBytes);
   uint32 gtSec = GTSectors(md);
   uint32 *buf = (uint32 *)SparseAlignedCalloc((uint64)md->gtBytes * kRun);
   DiskLibError err = DISKLIBERR_SUCCESS;
   for (uint32 i = 0; i < md->numGDEs && DiskLib_IsSuccess(err); i++) {
      if (md->gd[i] == 0) {
         continue;
      }
      uint32 run = 1;
      while (run < kRun && i + run < md->numGDEs && md->gd[i + run] != 0 &&
             md->gd[i + run] == md->gd[i] + (uint64)run * gtSec) {
         run++;
      }
      if (run > 1) {
         uint64 r = (uint64)md->gd[i] + se->hdr->rgdOffset - se->hdr->gdOffset;
         if ((!on || DiskLib_IsSuccess(SparseUtil_RWGT(se, FALSE, md->gd[i], run, buf))) &&
             DiskLib_IsSuccess(SparseUtil_RWGT(se, TRUE, r, run, buf))) {
            // Steps over the run; the loop's own increment supplies the last step.
            i += run - 1;
            continue;
         }
      }
      if (on) {
         err = SparseUtil_RWGT(se, FALSE, md->gd[i], 1, buf);
         if (DiskLib_IsFailure(err)) {
            Log("DISKLIB-SPARSE: \"%s\" : toggle grain MD failed to read GT #%d (%d)\n",
                se->path, (int)md->gd[i], (int)err);
            break;
         }
      }
      uint64 r = (uint64)md->gd[i] + se->hdr->rgdOffset - se->hdr->gdOffset;
      err = SparseUtil_RWGT(se, TRUE, r, 1, buf);
      if (DiskLib_IsFailure(err)) {
         Log("DISKLIB-SPARSE: \"%s\" : toggle grain MD failed to write RGT #%d (%d)\n",
             se->path, (int)r, (int)err);
      }
   }
   SparseAlignedFree(buf);
   if (DiskLib_IsFailure(err)) {
      return err;
   }
   if (on) {
      se->hdr->flags |= SPARSEFLAG_REDUNDANT_GD;
   } else {
      se->hdr->flags &= ~SPARSEFLAG_REDUNDANT_GD;
   }
   err = SparseUtil_WriteHeader(se);
   if (DiskLib_IsFailure(err)) {
      Log("DISKLIB-SPARSE: \"%s\" : ToggleRedundant failed to write header\n", se->path);
   }
   return err;
}

// Releases what the extent owns without writing anything. SparseClose flushes tables and header
// before it comes here, and failed opens use it directly.
void FreeExtent(SparseExtent *se)
{
   if (se->handle) {
      AIOMgr_Close(se->handle);
   }
   GrainMDFree(se->md);
   free(se->hdr);
   free(se->legacy);
   free(se->path);
   free(se->dir);
   DiskLibSectorCipher_Release(se->cipher);
   free(se);
}

// Picks the I/O manager by name: the remote one for http paths, otherwise buffered or unbuffered
// as the open flags ask.
const char *ManagerFor(const char *path, uint32 openFlags)
{
   if (strncmp(path, "http://", 7) == 0) {
      return diskLibMiscOptions.remoteAIOMgr;
   }
   return (openFlags & DISKLIB_OPEN_BUFFERED) ? diskLibMiscOptions.bufferedAIOMgr
                                              : diskLibMiscOptions.unbufferedAIOMgr;
}

bool ReadOnly(const SparseExtent *se) { return (se->openFlags & DISKLIB_OPEN_RDONLY) != 0; }
bool NoIO(const SparseExtent *se) { return (se->openFlags & DISKLIB_OPEN_NOIO) != 0; }

DiskLibError RunCheck(SparseExtent *se, bool *found);

/*
 * Whether sector s of a marker-flagged file holds an end-of-stream marker: a marker whose
 * value and size are both 0. Other writers may end the stream with a grain instead, and
 * taking that grain's last sector for a marker would let the next append overwrite it.
 */
bool IsEOSMarker(SparseExtent *se, uint64 s)
{
   uint8 *b = (uint8 *)SparseAlignedMalloc(512);
   AIOMgrError e = SparseSyncIO(se->handle, b, 512, FALSE, s * 512);
   uint64 value;
   uint32 size;
   memcpy(&value, b, 8);
   memcpy(&size, b + 8, 4);
   SparseAlignedFree(b);
   // The buffer has no defined content after a failed read, so its values count only together with
   // the read's success.
   return AIOMGR_IsSuccess(e) && value == 0 && size == 0;
}

/*
 * The sector after everything the directory and tables of a compressed stream name: the
 * directory, tables appended after the metadata, and the block of the grain placed last
 * (its length from its own marker). A file shorter than this was cut inside that data.
 */
DiskLibError StreamClaimedEnd(SparseExtent *se, uint64 fileSectors, uint64 *claimed)
{
   const SparseExtentHeader *h = se->hdr;
   uint32 n = SparseHeader_NumGDEs(h);
   uint32 per = h->numGTEsPerGT;
   uint32 gtSec = SparseUtil_GTSectors(per);
   // Even with no tables at all, the file must reach the end of the directory.
   uint64 end = h->gdOffset + SparseUtil_GDSectors(n);
   /* Tables that follow each other in the file are read together, up to kBatch at once. */
   const uint32 kBatch = 32;
   uint32 *gd = (uint32 *)SparseAlignedCalloc(MAX((uint64)n * 4, (uint64)512));
   uint32 *gt = (uint32 *)SparseAlignedCalloc((uint64)kBatch * per * 4);
   DiskLibError err = SparseUtil_RWGD(se, FALSE, FALSE, gd);
   uint64 lastGrain = 0;
   // True when a table fills its sectors exactly, as 512 entries do in 4 sectors. Smaller tables
   // have padding between them in the file, which a joint read would put in the middle of the
   // entries.
   const bool packed = (uint64)per * 4 == (uint64)gtSec * 512;
   for (uint32 i = 0; i < n && DiskLib_IsSuccess(err);) {
      uint64 at = gd[i];
      // A table that runs past the file cannot be read. Raising end is enough, because the caller
      // compares it with the file's size and refuses.
      if (at == 0 || at + gtSec > fileSectors) {
         if (at != 0) {
            end = MAX(end, at + gtSec);
         }
         i++;
         continue;
      }
      uint32 k = 1;
      while (packed && k < kBatch && i + k < n && gd[i + k] == at + (uint64)k * gtSec &&
             at + (uint64)(k + 1) * gtSec <= fileSectors) {
         k++;
      }
      end = MAX(end, at + (uint64)k * gtSec);
      err = SparseUtil_RWGT(se, FALSE, at, k, gt);
      for (uint64 j = 0; j < (uint64)k * per && DiskLib_IsSuccess(err); j++) {
         if (gt[j] > SPARSE_GTE_ZERO) {
            // Blocks do not overlap, so the one that starts last also ends last, and a single
            // marker has to be read.
            lastGrain = MAX(lastGrain, (uint64)gt[j]);
         }
      }
      i += k;
   }
   if (DiskLib_IsSuccess(err) && lastGrain != 0) {
      uint64 blockSectors = 1;
      // A block that starts past the file has no marker to read. Counting one sector for it
      // already puts the claimed end beyond the file.
      if (lastGrain < fileSectors) {
         uint8 *b = (uint8 *)SparseAlignedMalloc(512);
         err = FromAIO(SparseSyncIO(se->handle, b, 512, FALSE, lastGrain * 512));
         uint32 c;
         memcpy(&c, b + 8, 4);
         uint64 o = se->cipher ? DiskLibSectorCipher_Overhead(se->cipher, c) : 0;
         // Rounds the payload, the cipher's overhead and the marker header up to sectors: if the
         // header takes 12 bytes, a payload of 1000 without a cipher gives (1012 + 511) / 512 = 2.
         blockSectors = (c + o + DISKLIBCOMPRESS_MARKER_HDR + 511) / 512;
         SparseAlignedFree(b);
      }
      end = MAX(end, lastGrain + blockSectors);
   }
   SparseAlignedFree(gd);
   SparseAlignedFree(gt);
   *claimed = end;
   return err;
}

// Parses the extent line, opens the file, finds the format, and checks before it changes anything
// that matters to the data. On success *out owns the handle and a reference to the cipher; on
// failure it stays NULL and everything acquired is released. Without I/O the metadata is not
// loaded, so maps and transfers answer with an error.
DiskLibError SparseOpen(uint32 openFlags, uint32 access, const char *text, const char *dir,
                        size_t linkAreaSize, SectorType firstSector, SectorType length,
                        DiskLibSectorCipher *cipher, DiskExtent **out)
{
   *out = NULL;
   const char *t = text ? text : "";
   const char *q1 = strchr(t, '"');
   // The name runs from the first quote to the last, so a quote inside the name survives.
   const char *q2 = q1 ? strrchr(t, '"') : NULL;
   const char *reason = NULL;
   if (q1 == NULL) {
      reason = "Failed to parse first quote in extent line.";
   } else if (q2 == q1) {
      reason = "Failed to parse last quote in extent line.";
   }
   if (reason) {
      Log("DISKLIB-SPARSE: \"%s\" : failed to %s (%d): %s\n", t, "parse",
          DISKLIBERR_INVALIDDISK, reason);
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVALIDDISK);
   }
   std::string name(q1 + 1, q2);
   // The text after the name matters for legacy files alone, where it tells a Grelt extent from
   // the ordinary kind.
   std::string afterQuote(q2 + 1);
   std::string path = DiskExtentPath(dir, name);

   const char *mgr = ManagerFor(path.c_str(), openFlags);
   // Read access is added to whatever was asked for, because the header has to be read.
   uint32 aioAccess = DiskLib_OpenFlagsToAIO(openFlags) | FILEIO_OPEN_ACCESS_READ;
   AIOHandle *h = NULL;
   AIOMgrError aio = AIOMgr_Open(&h, path.c_str(), aioAccess, FILEIO_OPEN, mgr);
   // One more try with the plain manager, for file systems that refuse unbuffered access. It is
   // pointless if that manager was the one that failed, and http paths are left out.
   if (!AIOMGR_IsSuccess(aio) && strcasecmp(mgr, "Simple") != 0 &&
       path.compare(0, 7, "http://") != 0) {
      Log("DISKLIB-SPARSE: Opening unbuffered failed; trying Simple.\n");
      aio = AIOMgr_Open(&h, path.c_str(), aioAccess, FILEIO_OPEN, "Simple");
   }
   if (!AIOMGR_IsSuccess(aio)) {
      DiskLibSetFailedFileName(path.c_str());
      DiskLibError err = DiskLib_MakeError(DISKLIBERR_IOMGR, aio);
      Log("DISKLIB-SPARSE: \"%s\" : failed to %s (%d): %s\n", path.c_str(), "open", (int)err,
          "AIOMgr_Open failed");
      return err;
   }

   SparseExtent *se = (SparseExtent *)DiskExtent_Alloc(&sparseExtentInterface,
                                                       sizeof(SparseExtent), linkAreaSize);
   // From here the extent owns the handle, so later failures must leave through fail, which closes
   // it along with the rest.
   se->handle = h;
   se->path = Util_SafeStrdup(path.c_str());
   se->dir = Util_SafeStrdup(dir ? dir : "");
   se->cipher = DiskLibSectorCipher_AddRef(cipher);
   se->openFlags = openFlags;
   se->firstSectorInDisk = firstSector;

   DiskLibError err = DISKLIBERR_SUCCESS;
   auto fail = [&](DiskLibError e, const char *why) {
      Log("DISKLIB-SPARSE: \"%s\" : failed to %s (%d): %s\n", se->path, "open", (int)e, why);
      FreeExtent(se);
      return e;
   };

   SparseExtentHeader hdr;
   // The hosted header is tried first. Afterwards exactly one of hdr and legacy is set, and the
   // rest of the code tells the formats apart by that.
   if (DiskLib_IsSuccess(SparseUtil_ReadHeader(se, 0, &hdr))) {
      const char *why = NULL;
      SparseVersionCheck vc = SparseHeader_CheckVersion(&hdr, &why);
      if (vc == SPARSE_VERSION_UNSUPPORTED) {
         return fail(DISKLIB_MAKE_ERROR(DISKLIBERR_UNSUPPORTEDDISKVERSION), why);
      }
      if (vc == SPARSE_VERSION_BAD_FEATURE) {
         return fail(DISKLIB_MAKE_ERROR(DISKLIBERR_UNSUPPORTEDFEATURE), why);
      }
      se->hdr = (SparseExtentHeader *)Util_SafeMalloc(sizeof hdr);
      *se->hdr = hdr;
   } else {
      err = SparseUtil_ReadLegacyHeader(se, &se->legacy);
      if (DiskLib_IsFailure(err)) {
         return fail(err, "Failed to load header.");
      }
      if (se->legacy == NULL) {
         return fail(DISKLIB_MAKE_ERROR(DISKLIBERR_INVALIDDISK), "Failed to load header.");
      }
      while (!afterQuote.empty() && (afterQuote[0] == ' ' || afterQuote[0] == '\t')) {
         afterQuote.erase(0, 1);
      }
      char *grelt = DiskLib_CreateTypeName(CREATETYPE_GRELT_SPARSE);
      se->isGrelt = grelt && afterQuote == grelt;
      free(grelt);
   }

   uint64 grain = se->hdr ? se->hdr->grainSize : se->legacy->grainSize;
   if (!SparseUtil_GrainSizeValid(grain, se->isGrelt)) {
      return fail(DISKLIB_MAKE_ERROR(DISKLIBERR_NEEDSREPAIR), "Failed to check header.");
   }
   /*
    * A grain that the shared zero buffer cannot fill in one piece could never take a
    * partial write; refuse the file now rather than fail a write later.
    */
   if (grain * 512 > kMaxFillBytes) {
      return fail(DISKLIB_MAKE_ERROR(DISKLIBERR_NOTSUPPORTED), "Failed to check header.");
   }
   if (se->hdr && (se->hdr->numGTEsPerGT == 0 ||
                   (se->hdr->numGTEsPerGT & (se->hdr->numGTEsPerGT - 1)) != 0)) {
      return fail(DISKLIB_MAKE_ERROR(DISKLIBERR_NEEDSREPAIR), "Failed to check header.");
   }

   uint64 size = 0;
   aio = AIOMgr_GetSize(h, &size);
   if (!AIOMGR_IsSuccess(aio)) {
      return fail(DiskLib_MakeError(DISKLIBERR_IOMGR, aio), "Failed to determine file size.");
   }
   // An extent that will not grow keeps the size found now, and SparseGetInfo answers with it.
   if (openFlags & (DISKLIB_OPEN_NOIO | DISKLIB_OPEN_RDONLY)) {
      se->fileSize = size;
   }
   // Whole sectors, rounded down. Marker files replace this value below, and other files append
   // here.
   se->nextFreeSector = size / 512;

   if (se->hdr && (se->hdr->flags & SPARSEFLAG_MARKERS)) {
      if (se->hdr->gdOffset == SPARSE_GD_AT_END) {
         SparseExtentHeader footer;
         // The footer is the sector before the last one, so it starts 1024 bytes from the end; the
         // size test keeps the subtraction from wrapping. A footer that again places the directory
         // at the end leads nowhere and is refused.
         if (size < 1024 ||
             DiskLib_IsFailure(SparseUtil_ReadHeader(se, size - 1024, &footer)) ||
             footer.gdOffset == SPARSE_GD_AT_END) {
            return fail(DISKLIB_MAKE_ERROR(DISKLIBERR_INVALIDDISK), "Unable to read footer.");
         }
         const char *why = NULL;
         SparseVersionCheck vc = SparseHeader_CheckVersion(&footer, &why);
         if (vc != SPARSE_VERSION_OK) {
            return fail(DISKLIB_MAKE_ERROR(vc == SPARSE_VERSION_UNSUPPORTED
                                              ? DISKLIBERR_UNSUPPORTEDDISKVERSION
                                              : DISKLIBERR_UNSUPPORTEDFEATURE), why);
         }
         *se->hdr = footer;
      }
      if (se->hdr->gdOffset == 0) {
         return fail(DISKLIB_MAKE_ERROR(DISKLIBERR_NEEDSREPAIR), "Unable to read footer.");
      }
      /* A stream that ends with a marker takes new data over it; any other ends after. */
      se->nextFreeSector = (size + 511) / 512;
      // An end marker fills the last whole sector and lies after the metadata. The size test stops
      // a metadata sector of zeros from being taken for one.
      if (size % 512 == 0 && size / 512 > se->hdr->overHead &&
          IsEOSMarker(se, size / 512 - 1)) {
         se->nextFreeSector--;
      }
   }
   {
      /* The directory must lie inside the file; this also bounds what open allocates. */
      uint64 gdAt = se->hdr ? se->hdr->gdOffset : se->legacy->rootOffset;
      uint64 n = se->hdr ? SparseUtil_NumGDEs(se->hdr->capacity, se->hdr->grainSize,
                                              se->hdr->numGTEsPerGT)
                         : se->legacy->numRootEntries;
      uint64 coverage = grain * (se->hdr ? se->hdr->numGTEsPerGT : LEGACY_GTES_PER_GT);
      // More tables than 32 bits can count. With 128-sector grains and 512 entries a table covers
      // 65536 sectors, and the entry count computed above could not be relied on past that limit.
      bool tooMany = se->hdr && se->hdr->capacity > coverage * (uint64)MAX_UINT32;
      // The directory is rounded up to sectors: 200 entries are 800 bytes, or 2 sectors, which
      // must end within the file.
      if (tooMany || gdAt == 0 || gdAt + (n * 4 + 511) / 512 > size / 512) {
         return fail(DISKLIB_MAKE_ERROR(DISKLIBERR_NEEDSREPAIR), "Failed to check header.");
      }
   }

   if (!NoIO(se) && !ReadOnly(se) && se->hdr && (se->hdr->flags & SPARSEFLAG_MARKERS) &&
       se->hdr->compression != 0) {
      /*
       * Appends go after the stream's end, so that end must be where its data ends: a file
       * cut inside its last block would have that block overwritten. Refused before the
       * unclean mark is written, so the file stays as it was.
       */
      uint64 fileSectors = (size + 511) / 512, claimed = 0;
      err = StreamClaimedEnd(se, fileSectors, &claimed);
      if (DiskLib_IsFailure(err) || claimed > fileSectors) {
         return fail(DISKLIB_MAKE_ERROR(DISKLIBERR_NEEDSREPAIR), "Disk needs repair.");
      }
      // The last sector looked like an end marker but belongs to data that the tables claim. The
      // step back over it is undone, so the next append goes after it.
      if (se->nextFreeSector < claimed) {
         se->nextFreeSector = fileSectors;
      }
   }
   if (!NoIO(se)) {
      if (kCheckFileSize) {
         // A writable extent may grow to its full capacity, so the file system must allow that
         // size now; a read-only one needs no more than it has.
         uint64 need = ReadOnly(se) ? size
                                    : (SparseExtentCapacity(se) +
                                       (se->hdr ? se->hdr->overHead
                                                : LegacyHeader_Overhead(se->legacy))) * 512;
         if (!AIOMgr_SupportsFileSize(h, need)) {
            return fail(DiskLib_MakeError(DISKLIBERR_FILEIO, FILEIO_WRITE_ERROR_FBIG),
                        "Underlying file system does not support files that large.");
         }
      }
      // A read-only hosted extent that was closed properly skips the check. Compressed streams
      // skip it as well, as their blocks have no fixed places to compare.
      bool runCheck = !ReadOnly(se) || se->legacy != NULL ||
                      (se->hdr && se->hdr->uncleanShutdown != 0);
      if (runCheck && !(se->hdr && (se->hdr->flags & SPARSEFLAG_COMPRESSED) &&
                        (se->hdr->flags & SPARSEFLAG_MARKERS))) {
         bool found = false;
         err = RunCheck(se, &found);
         if (DiskLib_IsFailure(err)) {
            return fail(err, "Failed trying to check disk for errors.");
         }
         se->needsRepair = found;
      }
      if (se->legacy && !ReadOnly(se)) {
         LegacySparseHeader *l = se->legacy;
         bool write = false;
         // The verdict goes into a legacy header before the open is refused. Generations that
         // differ mark the file inconsistent, and a later open that finds it sound sets them equal
         // again.
         if (se->needsRepair) {
            l->flags |= LEGACYFLAG_INCONSISTENT;
            l->savedGeneration = l->generation + 1;
            write = true;
         } else if ((l->flags & LEGACYFLAG_INCONSISTENT) || l->savedGeneration != l->generation) {
            l->flags &= ~LEGACYFLAG_INCONSISTENT;
            l->savedGeneration = l->generation;
            write = true;
         }
         if (write && DiskLib_IsFailure(SparseUtil_WriteHeader(se))) {
            Log("DISKLIB-SPARSE: Failed to write header to update consistency info\n");
         }
      }
      if (se->needsRepair) {
         return fail(DISKLIB_MAKE_ERROR(DISKLIBERR_NEEDSREPAIR), "Disk needs repair.");
      }
      if (se->hdr && !ReadOnly(se)) {
         // Set after the check, which reads this mark to judge what a crash explains, and before
         // the first table or grain can change. SparseClose clears it once the tables are written.
         se->hdr->uncleanShutdown = 1;
         DiskLibError e = SparseUtil_WriteHeader(se);
         if (DiskLib_IsFailure(e)) {
            Log("DISKLIB-SPARSE: Failed to mark disk as unclean : %s (%d).\n", ErrText(e),
                (int)e);
         }
      }
      err = SparseGD_Load(se);
      if (DiskLib_IsFailure(err)) {
         Log("DISKLIB-SPARSE: \"%s\" : Grain MD init failed : %s\n", se->path,
             "Failed to initialize GD cache.");
         return fail(err, "Failed to init meta data cache.");
      }
      SparseGrainMetadata *md = se->md;
      GrainTableCache_Create(md->numGDEs, md->gtBytes, &md->cache);
      TableSetInit(&md->gts, md->numGDEs);
      TableSetInit(&md->rgts, md->numGDEs);
      // No table has changed yet; the policy that writes the previous table tests for a negative
      // value.
      md->lastGTChanged = -1;
      SetPolicies(md, 0);
      // A writable file with room for redundant tables is brought to the setting once, at open.
      // From then on both copies are kept up together.
      if (se->hdr && !ReadOnly(se) && !(se->hdr->flags & SPARSEFLAG_MARKERS) &&
          se->hdr->rgdOffset != 0) {
         bool has = (se->hdr->flags & SPARSEFLAG_REDUNDANT_GD) != 0;
         if (kRedundantMetadata != has) {
            err = ToggleRedundant(se, kRedundantMetadata);
            if (DiskLib_IsFailure(err)) {
               Log("DISKLIB-SPARSE: \"%s\" : Grain MD init failed : %s\n", se->path, "");
               return fail(err, "Failed to init meta data cache.");
            }
         }
      }
   }

   if (se->hdr && (se->hdr->flags & SPARSEFLAG_COMPRESSED) && se->hdr->compression != 0) {
      se->compress = DiskLibCompress_GetOps(se->hdr->compression);
      if (se->compress == NULL) {
         Log("DISKLIB-SPARSE: \"%s\" : unknown compression algorithm %d.\n", se->path,
             (int)se->hdr->compression);
         return fail(DISKLIB_MAKE_ERROR(DISKLIBERR_CMPUNSUP), "Unknown compression algorithm.");
      }
   }
   // Grains of an uncompressed hosted file start on grain boundaries, and appending from an uneven
   // end would misplace each new one.
   if (se->hdr && !se->compress && se->md && !ReadOnly(se) &&
       se->nextFreeSector % se->md->grainSize != 0) {
      return fail(DISKLIB_MAKE_ERROR(DISKLIBERR_NEEDSREPAIR), "Disk needs repair.");
   }
   *(DiskExtent **)se->header.linkArea = &se->header;
   *out = &se->header;
   return DISKLIBERR_SUCCESS;
}

// Returns the result of writing the header; a failed end marker or closing check is logged. The
// extent is freed in each case, so e must not be used afterwards.
DiskLibError SparseClose(DiskExtent *e)
{
   SparseExtent *se = SparseOf(e);
   DiskLibError result = DISKLIBERR_SUCCESS;
   if (!NoIO(se)) {
      /* Tables first: the clean mark must never describe tables still in memory. */
      FlushTables(se, true);
   }
   if (!ReadOnly(se) && !NoIO(se)) {
      // Written at the end of the data without moving nextFreeSector, since the marker is what a
      // later open appends over.
      if (se->eosNeeded) {
         uint8 *eos = (uint8 *)SparseAlignedCalloc(512);
         AIOMgrError a = SparseSyncIO(se->handle, eos, 512, TRUE, se->nextFreeSector * 512);
         SparseAlignedFree(eos);
         if (!AIOMGR_IsSuccess(a)) {
            DiskLibError de = FromAIO(a);
            Log("DISKLIB-SPARSE: Failed to write EOS marker: %s (%d).\n", ErrText(de), (int)de);
         }
         se->eosNeeded = FALSE;
      }
      if (se->hdr) {
         se->hdr->uncleanShutdown = 0;
      }
      result = SparseUtil_WriteHeader(se);
      if (DiskLib_IsFailure(result)) {
         Log("DISKLIB-SPARSE: Failed to write out header: %s (%d).\n", ErrText(result),
             (int)result);
      }
      /*
       * What this open wrote is checked once more; the answer is only logged. An open
       * that wrote no grain and no table (a parent opened for writing, a reparent, the
       * untouched extents of a split disk) has nothing new to check.
       */
      if (se->wroteMetadata && !(se->hdr && (se->hdr->flags & SPARSEFLAG_COMPRESSED) &&
                                 (se->hdr->flags & SPARSEFLAG_MARKERS))) {
         bool found = false;
         if (DiskLib_IsFailure(RunCheck(se, &found))) {
            Log("Failed trying to check disk for errors on close.\n");
         }
      }
   }
   FreeExtent(se);
   return result;
}

/* ---- classification ---- */

/* The class of a GTE: 0 allocated here, 1 not allocated, 2 zero grain. */
uint32 ClassOf(uint32 gte)
{
   return gte == SPARSE_GTE_EMPTY ? DISKLINK_DISPOSITION_NOT_PRESENT
          : gte == SPARSE_GTE_ZERO ? DISKLINK_DISPOSITION_ZERO
                                   : DISKLINK_DISPOSITION_HERE;
}

/*
 * The run that starts at sector s (GT cached), at most n sectors; sets *cls and the
 * request's hint flags.
 */
SectorType RunLength(SparseExtent *se, SectorType s, SectorType n, bool coalesce, uint32 *cls,
                     uint32 *gte0, DiskLinkIOToken *token)
{
   SparseGrainMetadata *md = se->md;
   uint32 g = SparseUtil_GTIndex(s, md->grainSize, md->gtesPerGT);
   uint32 j = SparseUtil_GTEIndex(s, md->grainSize, md->gtesPerGT);
   uint32 v0 = GrainTableCache_GetEntry(md->cache, g, j);
   *cls = ClassOf(v0);
   *gte0 = v0;
   // The first grain may be entered in the middle: with 128-sector grains and s 130, two sectors
   // lie before it and the run starts with 126.
   SectorType run = md->grainSize - s % md->grainSize;
   if (coalesce) {
      uint32 k = 1;
      while (run < n && j + k < md->gtesPerGT && k < kMaxRunGrains) {
         uint32 v = GrainTableCache_GetEntry(md->cache, g, j + k);
         // Stored grains continue a run when they follow each other in the file, as 1280, 1408 and
         // 1536 do with 128-sector grains. Absent or zero grains need the same value again.
         bool cont = *cls == DISKLINK_DISPOSITION_HERE ? v == v0 + k * md->grainSize : v == v0;
         if (!cont) {
            if (*cls == DISKLINK_DISPOSITION_HERE && ClassOf(v) == DISKLINK_DISPOSITION_HERE &&
                token) {
               // The next grain is stored here but elsewhere in the file, which is what the hint
               // records. A change of class does not count as fragmentation.
               token->fragmented = TRUE;
            }
            break;
         }
         run += md->grainSize;
         k++;
      }
      if (run >= n && k > 1 && *cls == DISKLINK_DISPOSITION_HERE && token) {
         token->coalesced = TRUE;
      }
   }
   return MIN(run, n);
}

// Splits the request into pieces of one class and passes each to the link through returnIO, which
// takes the piece over. Errors are credited to the token piece by piece, and the vector itself is
// freed here. The result comes through the token, hence the fixed return value.
DiskLibError SparseMap(DiskExtent *e, DiskLink *link, void *callerData, IOVector *iov,
                       DiskLinkIOToken *token, void *hook, uint32 flags)
{
   SparseExtent *se = SparseOf(e);
   SparseGrainMetadata *md = se->md;
   if (md == NULL) {
      DiskLinkIODone(token, iov->numBytes, DISKLIB_MAKE_ERROR(DISKLIBERR_NOIO));
      IOV_Free(iov);
      return DISKLIBERR_ASYNC;
   }
   while (iov->numSectors > 0) {
      SectorType s = iov->startSector;
      uint32 g = SparseUtil_GTIndex(s, md->grainSize, md->gtesPerGT);
      SectorType gtEnd = (SectorType)(g + 1) * Coverage(md);
      SectorType n;
      uint32 cls;
      if (g >= md->numGDEs || md->gd[g] == 0) {
         n = MIN(gtEnd - s, iov->numSectors);
         cls = DISKLINK_DISPOSITION_NOT_PRESENT;
      } else {
         DiskLibError err = EnsureGT(se, g);
         if (DiskLib_IsFailure(err)) {
            n = MIN(gtEnd - s, iov->numSectors);
            IOVector *piece = IOV_Split(iov, n, 512);
            DiskLinkIODone(token, piece->numBytes, err);
            IOV_Free(piece);
            // The rest of the request goes on with the next table, so one unreadable table fails
            // its own part alone.
            continue;
         }
         uint32 gte0;
         n = RunLength(se, s, iov->numSectors, true, &cls, &gte0, token);
         if (cls != DISKLINK_DISPOSITION_HERE && n < iov->numSectors) {
            /*
             * Grains not stored here (absent or zero) hold nothing to bound: the run goes
             * on to the end of the table. In pieces of a few grains, mapping a large
             * disk that is mostly empty cost a piece per ten grains of its capacity.
             */
            const uint32 *t = GrainTableCache_Peek(md->cache, g);
            uint32 j = SparseUtil_GTEIndex(s + n, md->grainSize, md->gtesPerGT);
            // Extends from a grain boundary inside the table. At the table's end j would already
            // be an index into the next one.
            if (s + n < gtEnd && (s + n) % md->grainSize == 0) {
               while (n < iov->numSectors && j < md->gtesPerGT && t[j] == gte0) {
                  n = MIN(n + md->grainSize, iov->numSectors);
                  j++;
               }
            }
         }
      }
      /*
       * Absent grains to the end of the table go on through the tables after it that
       * hold no grain either: a large disk that is mostly empty has thousands of them,
       * and a piece each cost more than the tables' reads.
       */
      while (cls == DISKLINK_DISPOSITION_NOT_PRESENT && s + n == gtEnd &&
             n < iov->numSectors) {
         uint32 next = SparseUtil_GTIndex(gtEnd, md->grainSize, md->gtesPerGT);
         // A table with no directory entry, or past the directory's end, names no grain and needs
         // no read. One that exists must be loaded and hold nothing but zeros. If its load fails
         // the run just stops, and the next turn of the outer loop meets the error at that table.
         if (next < md->numGDEs && md->gd[next] != 0) {
            if (DiskLib_IsFailure(EnsureGT(se, next)) ||
                !IsZeroBytes(GrainTableCache_Peek(md->cache, next), md->gtBytes)) {
               break;
            }
         }
         gtEnd += Coverage(md);
         n = MIN(gtEnd - s, iov->numSectors);
      }
      IOVector *piece = IOV_Split(iov, n, 512);
      link->ops->returnIO(link, (DiskChain *)callerData, e, piece, token, cls, hook, flags);
   }
   IOV_Free(iov);
   return DISKLIBERR_ASYNC;
}

/* ---- reads and writes ---- */

bool IsSharedZero(const IOVector *v)
{
   if (IOV_IsNoData(v)) {
      return true;
   }
   /* A split of a vector over the shared buffer points into its middle: that is zeros too. */
   const uint8 *zero = (const uint8 *)diskLibZeroBufferPtr;
   for (uint32 i = 0; i < v->numEntries; i++) {
      const uint8 *p = (const uint8 *)v->entries[i].iov_base;
      // The length is compared with the buffer's size before it is subtracted from it, so the
      // unsigned difference in the last test cannot wrap.
      if (v->entries[i].iov_len > 0 &&
          (zero == NULL || p < zero ||
           v->entries[i].iov_len > DISKLIB_ZERO_BUFFER_SIZE ||
           p - zero > (ptrdiff_t)(DISKLIB_ZERO_BUFFER_SIZE - v->entries[i].iov_len))) {
         return false;
      }
   }
   return true;
}

/* The link node of this extent within the chain, to reach the links below. */
DiskChainNode *NodeOfExtent(DiskChain *chain, DiskExtent *e)
{
   // No chain, or the special value that callers pass in place of one, means there are no links
   // below to find. WriteUnallocated tests for the same value to fill with zeros.
   if (chain == NULL || chain == (DiskChain *)(uintptr_t)0xDEADBEEF) {
      return NULL;
   }
   for (DiskChainNode *n = chain->top; n != NULL; n = n->parent) {
      for (DiskLinkExtentEntry *x = n->link->extents; x != NULL; x = x->next) {
         if (x->extent == e) {
            return n;
         }
      }
   }
   return NULL;
}

// State of one append from Allocate to AllocDone, which frees it. The entries array is allocated
// together with the record, so one free releases both.
struct AllocRec {
   SparseExtent *se;
   DiskLinkIOToken *token;
   SectorType a;        /* first sector (grain-aligned) */
   uint32 k;            /* grains */
   uint64 pieceBytes;   /* credited to the token */
   uint8 *buf;          /* aligned; owned (NULL: the data is the caller's, in entries) */
   uint64 firstGTE;
   uint32 numEntries;
   struct iovec entries[];   /* a copy: the caller's vector may go before the write ends */
};

// Ends an append, called by the I/O layer or directly by Allocate. On failure the tables stay
// untouched, so the grains still read as before; the token is credited either way.
void AllocDone(void *data, void *arg, uint64 bytes, AIOMgrError err)
{
   AllocRec *r = (AllocRec *)data;
   SparseExtent *se = r->se;
   SparseGrainMetadata *md = se->md;
   uint64 want = (uint64)r->k * md->grainSize * 512;
   // Compressed blocks are shorter than the grains they hold, so the length test applies to plain
   // data. SyncQueue has already checked the block's length.
   if (AIOMGR_IsSuccess(err) && bytes != want && !se->compress) {
      err = AIOMGR_ERROR_EOF;
   }
   DiskLibError de = FromAIO(err);
   if (DiskLib_IsSuccess(de)) {
      /* The data is in the file: now the tables may name it. */
      for (uint32 j = 0; j < r->k; j++) {
         SectorType s = r->a + (SectorType)j * md->grainSize;
         uint32 g = SparseUtil_GTIndex(s, md->grainSize, md->gtesPerGT);
         uint32 x = SparseUtil_GTEIndex(s, md->grainSize, md->gtesPerGT);
         GrainTableCache_SetEntry(md->cache, g, x, (uint32)(r->firstGTE + j * md->grainSize));
         // GTChanged runs once for each table, after the last of its entries was set. A run that
         // crosses into the next table reports both.
         if (j + 1 == r->k || SparseUtil_GTIndex(s + md->grainSize, md->grainSize,
                                                 md->gtesPerGT) != g) {
            GTChanged(se, g, r->token);
         }
      }
   } else {
      Log("DISKLIB-SPARSE: \"%s\" : failed to grow disk: %s (%d).\n", se->path, ErrText(de),
          (int)de);
      AIOMgr_Wait(se->handle, 0, 0);
   }
   SparseAlignedFree(r->buf);
   // Taken out of the record before it is freed. The token is credited last, after GTChanged has
   // added its table writes, so it cannot run out early.
   DiskLinkIOToken *token = r->token;
   uint64 pb = r->pieceBytes;
   free(r);
   DiskLinkIODone(token, pb, de);
}

/*
 * Where the next n sectors of data go. A Grelt-sparse extent keeps its own next-free
 * sector in the header and grows its file ahead of it in steps of 32768 sectors; every
 * other extent appends at the end of the file.
 */
AIOMgrError ReserveAppend(SparseExtent *se, uint64 n, uint64 *at)
{
   if (!se->isGrelt) {
      *at = se->nextFreeSector;
      se->nextFreeSector += n;
      return AIOMGR_ERROR_SUCCESS;
   }
   constexpr uint64 kGrowStep = 32768;
   uint64 pos = se->legacy->freeSector;
   // For a Grelt extent nextFreeSector is the file's length and freeSector the place for data.
   // With freeSector 100, n 128 and a length of 200, 28 sectors are missing, and the file grows by
   // one step of 32768.
   if (pos + n > se->nextFreeSector) {
      uint64 grow = (pos + n - se->nextFreeSector + kGrowStep - 1) / kGrowStep * kGrowStep;
      if (se->nextFreeSector + grow > MAX_UINT32) {
         return AIOMGR_ERROR_EOF; /* the format counts sectors in 32 bits */
      }
      AIOMgrError e = AIOMgr_SetSize(se->handle, (se->nextFreeSector + grow) * 512);
      if (!AIOMGR_IsSuccess(e)) {
         return e;
      }
      se->nextFreeSector += grow;
   }
   // Changed in memory; SparseUtil_WriteHeader puts it into the file and, for this kind, does not
   // derive it from the file's size.
   se->legacy->freeSector = (uint32)(pos + n);
   *at = pos;
   return AIOMGR_ERROR_SUCCESS;
}

/*
 * Appends k whole grains at [a, a + k grains) from buf (k grains of data, aligned, taken
 * over) and points their GTEs at them once written.
 */
/*
 * Appends k grains from a (grain-aligned) and names them in the tables once they are in
 * the file. The bytes are buf's (owned, freed at the end), or with buf NULL the caller's
 * entries, which then cover the k grains exactly.
 */
void Allocate(SparseExtent *se, SectorType a, uint32 k, uint8 *buf, uint64 pieceBytes,
              DiskLinkIOToken *token, const struct iovec *entries = NULL,
              uint32 numEntries = 0)
{
   SparseGrainMetadata *md = se->md;
   for (uint32 j = 0; j < k; j++) {
      SectorType s = a + (SectorType)j * md->grainSize;
      uint32 v = GrainTableCache_GetEntry(md->cache,
                                          SparseUtil_GTIndex(s, md->grainSize, md->gtesPerGT),
                                          SparseUtil_GTEIndex(s, md->grainSize, md->gtesPerGT));
      /* A compressed extent rewrites its last block in place under the same GTE. */
      ASSERT_BUG(0, v <= SPARSE_GTE_ZERO || se->compress != NULL);
   }
   se->wroteMetadata = TRUE;
   ASSERT(buf != NULL || (se->compress == NULL && entries != NULL));
   uint32 ne = buf != NULL ? 0 : numEntries;
   AllocRec *r = (AllocRec *)Util_SafeCalloc(1, sizeof *r + ne * sizeof(struct iovec));
   r->se = se;
   r->token = token;
   r->a = a;
   r->k = k;
   r->pieceBytes = pieceBytes;
   r->buf = buf;
   r->numEntries = ne;
   if (ne > 0) {
      memcpy(r->entries, entries, ne * sizeof(struct iovec));
   }
   uint64 n = (uint64)k * md->grainSize;
   // The cipher works with sector numbers of the whole disk, not of this extent, so reads in
   // ServeAllocated must add the same offset.
   uint64 lba = se->firstSectorInDisk + a;
   if (se->compress) {
      /* One block per grain: compressed extents never coalesce. */
      ASSERT(k == 1);
      struct iovec v = {buf, (size_t)(md->grainSize * 512)};
      uint64 blockSectors = 0;
      DiskLibCompressedGrain *cg = NULL;
      DiskLibCompress_CompressGrain(se->compress, se->cipher, lba, &v, 1, md->grainSize,
                                    (se->hdr->flags & SPARSEFLAG_MARKERS) != 0, &blockSectors,
                                    &cg);
      // The block goes where the file's data ends, and the end moves by the block's real length. A
      // later rewrite of this block is possible only while nothing follows it.
      r->firstGTE = se->nextFreeSector;
      se->nextFreeSector += blockSectors;
      if (se->hdr->flags & SPARSEFLAG_MARKERS) {
         se->eosNeeded = TRUE;
      }
      struct iovec bv = {cg->buffer, cg->blockLen};
      // Written synchronously, so the compressed buffer can be freed right after. AllocDone is
      // then called by hand with the byte count of the uncompressed grain.
      AIOMgrError e = SyncQueue(se->handle, &bv, 1, TRUE, r->firstGTE * 512, cg->blockLen);
      DiskLibCompress_FreeGrain(cg);
      AllocDone(r, NULL, AIOMGR_IsSuccess(e) ? n * 512 : 0, e);
      return;
   }
   if (se->hdr && se->nextFreeSector % md->grainSize != 0) {
      Log("DISKLIB-SPARSE: Last sector has become invalid: %llu vs. %llu\n",
          (unsigned long long)se->nextFreeSector, (unsigned long long)se->nextFreeSector * 512);
   }
   uint64 at = 0;
   AIOMgrError grow = ReserveAppend(se, n, &at);
   if (!AIOMGR_IsSuccess(grow)) {
      // Even with no write issued, the failure goes through AllocDone, which frees the record and
      // the buffer and credits the token.
      AllocDone(r, NULL, 0, grow);
      return;
   }
   r->firstGTE = at;
   if (se->hdr && (se->hdr->flags & SPARSEFLAG_MARKERS)) {
      se->eosNeeded = TRUE;
   }
   struct iovec v = {buf, (size_t)(n * 512)};
   DiskLibEncrypt_Queue(se->cipher, se->handle, buf != NULL ? &v : r->entries,
                        buf != NULL ? 1 : r->numEntries, TRUE, r->firstGTE * 512, n * 512,
                        AllocDone, r, lba);
}

/* A GT whose GDE is 0: a zeroed table appended at the end, then the directory written. */
DiskLibError CreateGT(SparseExtent *se, uint32 g)
{
   SparseGrainMetadata *md = se->md;
   uint32 *t = GrainTableCache_Add(md->cache, g);
   GrainTableCache_SetLoaded(md->cache, g);
   uint32 gtSec = GTSectors(md);
   uint64 at = se->nextFreeSector;
   if (se->hdr && !se->compress) {
      /* Keep grains aligned: the table takes a whole grain's room. */
      gtSec = (uint32)MAX((uint64)gtSec, md->grainSize);
   }
   AIOMgrError e = AIOMGR_ERROR_SUCCESS;
   if (se->isGrelt) {
      e = ReserveAppend(se, gtSec, &at);
   }
   if (AIOMGR_IsSuccess(e)) {
      uint8 *buf = (uint8 *)SparseAlignedCalloc((uint64)gtSec * 512);
      memcpy(buf, t, md->gtBytes);
      e = SparseSyncIO(se->handle, buf, (uint64)gtSec * 512, TRUE, at * 512);
      SparseAlignedFree(buf);
   }
   if (!AIOMGR_IsSuccess(e)) {
      Log("DISKLIB-SPARSE: \"%s\" : failed to create GT #%d.\n", se->path, (int)g);
      GrainTableCache_ClearLoaded(md->cache, g);
      return FromAIO(e);
   }
   // The end moves once the table is written; a failed write leaves the place free for the next
   // append. A Grelt extent moved its own pointer in ReserveAppend.
   if (!se->isGrelt) {
      se->nextFreeSector += gtSec;
   }
   md->gd[g] = (uint32)at;
   DiskLibError err = SparseUtil_RWGD(se, TRUE, FALSE, md->gd);
   if (DiskLib_IsFailure(err)) {
      Log("DISKLIB-SPARSE: \"%s\" : failed to write GD to disk. %llu byte(s) processed. %s "
          "(%d).\n", se->path, 0ull, ErrText(err), (int)err);
      /* The table is not reachable from the file's directory: forget it. */
      md->gd[g] = 0;
      GrainTableCache_ClearLoaded(md->cache, g);
      return err;
   }
   GrainTableCache_Wake(md->cache, g);
   return DISKLIBERR_SUCCESS;
}

struct ParentReadRec {
   bool done;
   DiskLibError err;
};

void ParentReadCB(void *data, DiskLibError err)
{
   ParentReadRec *r = (ParentReadRec *)data;
   r->done = true;
   r->err = err;
}

/* Reads [s, s + n) of the disk below this extent into buf (zeros where nothing is). */
DiskLibError ReadBelow(SparseExtent *se, DiskChainNode *node, DiskChain *chain, SectorType s,
                       SectorType n, uint8 *buf)
{
   if (n == 0) {
      return DISKLIBERR_SUCCESS;
   }
   // With no link below, the data that the caller does not supply is zeros.
   if (node == NULL || node->parent == NULL) {
      memset(buf, 0, n * 512);
      return DISKLIBERR_SUCCESS;
   }
   DiskLink *parent = node->parent->link;
   struct iovec v;
   IOVector one;
   memset(&one, 0, sizeof one);
   // The parent is addressed by disk sector, as its extents need not be divided like those of this
   // link.
   IOV_InitSingle(&one, &v, se->firstSectorInDisk + s, n, 512, buf, TRUE);
   IOVector *iov = &one;
   ParentReadRec r = {false, DISKLIBERR_SUCCESS};
   DiskLinkIOToken tok = {};
   // The token, the vector and the record are all on this stack, so the read has to be finished
   // before the function returns. The VERIFY below holds that rule.
   tok.bytesRemaining = n * 512;
   tok.callback = ParentReadCB;
   tok.callbackData = &r;
   parent->ops->rwv(parent, chain, iov, &tok, NULL, DISKLINK_REQ_NEVER_GEN);
   VERIFY(r.done); /* the managers of this system complete inside the call */
   if (DiskLib_IsFailure(r.err)) {
      Log("DISKLIB-SPARSE: Failed to read grain from parent: %s (%d)\n", ErrText(r.err),
          (int)r.err);
   }
   return r.err;
}

SectorType CapacityBelow(SparseExtent *se, DiskChainNode *node)
{
   // Looked up once and kept; 0 means not known yet. SparseExtentAdopt puts it back to 0.
   if (se->capacityBelow == 0 && node && node->parent) {
      se->capacityBelow = node->parent->link->capacity;
   }
   return se->capacityBelow;
}

struct CompReadRec {
   DiskLinkIOToken *token;
   uint64 bytes;
};

/* Reads a compressed grain's block and delivers [skip, skip + len) of its content. */
uint32 ReadCompressed(SparseExtent *se, uint32 gte, SectorType grainStart, uint32 skip,
                      struct iovec *entries, uint32 n, uint32 len, uint64 *blockSectors)
{
   SparseGrainMetadata *md = se->md;
   // An entry at or past the end of the data has no block behind it. The test also keeps the
   // subtraction below from wrapping.
   if (gte >= se->nextFreeSector) {
      return AIOMGR_ERROR_EOF;
   }
   uint64 bound = DiskLibCompress_GrainBufferSectors(se->compress, se->cipher, md->grainSize);
   // The block's length is not known before its header is read, so the read covers the largest
   // size a block can have, cut at the end of the data. DecodeBlock reports the real length
   // through blockSectors, which may be NULL.
   uint64 sectors = MIN(bound, se->nextFreeSector - gte);
   uint8 *buf = (uint8 *)SparseAlignedMalloc(sectors * 512);
   AIOMgrError e = SparseSyncIO(se->handle, buf, sectors * 512, FALSE, (uint64)gte * 512);
   if (AIOMGR_IsSuccess(e)) {
      e = DiskLibCompress_DecodeBlock(se->compress, se->cipher, buf, sectors * 512,
                                      md->grainSize, se->firstSectorInDisk + grainStart,
                                      (se->hdr->flags & SPARSEFLAG_MARKERS) != 0, skip, len,
                                      entries, n, blockSectors);
   }
   SparseAlignedFree(buf);
   return e;
}

// Serves a piece whose grains are stored here. Plain extents transfer in place; a compressed grain
// is decoded for a read, and for a write is decoded, changed and stored again. A compressed piece
// lies within one grain, because SparseRWv does not coalesce for those.
void ServeAllocated(SparseExtent *se, IOVector *piece, uint32 gte, DiskLinkIOToken *token)
{
   SparseGrainMetadata *md = se->md;
   SectorType s = piece->startSector;
   // The entry names the grain's first sector: with gte 1280, s 130 and 128-sector grains the data
   // is at 1280 + 2 = 1282.
   uint64 fileSector = (uint64)gte + s % md->grainSize;
   if (!se->compress) {
      DiskLinkSafeQueueRecord *rec = DiskLinkQueueRecord_New(token, piece->numBytes);
      DiskLibEncrypt_Queue(se->cipher, se->handle, piece->entries, piece->numEntries,
                           !piece->read, fileSector * 512, piece->numBytes, DiskLinkSafeQueueCB,
                           rec, se->firstSectorInDisk + s);
      return;
   }
   SectorType grainStart = s - s % md->grainSize;
   uint32 skip = (uint32)((s % md->grainSize) * 512);
   if (piece->read) {
      uint32 r = ReadCompressed(se, gte, grainStart, skip, piece->entries, piece->numEntries,
                                (uint32)piece->numBytes, NULL);
      DiskLinkIODone(token, piece->numBytes, FromAIO(r));
      return;
   }
   if (AIOMgr_IsAsync(se->handle)) {
      Log("DISKLIB-SPARSE: \"%s\" : can't RMW compressed disk with async AIOMgr.\n", se->path);
      DiskLinkIODone(token, piece->numBytes, FromAIO(AIOMGR_ERROR_RDONLY));
      return;
   }
   uint64 gbytes = md->grainSize * 512;
   uint8 *buf = (uint8 *)SparseAlignedMalloc(gbytes);
   struct iovec v = {buf, (size_t)gbytes};
   uint64 blockSectors = 0;
   uint32 r = ReadCompressed(se, gte, grainStart, 0, &v, 1, (uint32)gbytes, &blockSectors);
   if (r != 0) {
      SparseAlignedFree(buf);
      DiskLinkIODone(token, piece->numBytes, FromAIO(r));
      return;
   }
   // A changed grain may compress to another length, so only the block at the very end can be
   // replaced; anywhere else a longer block would run into the next one.
   if (gte + blockSectors != se->nextFreeSector) {
      Log("DISKLIB-SPARSE: \"%s\" : can't RMW interior of compressed sparse disk.\n", se->path);
      SparseAlignedFree(buf);
      DiskLinkIODone(token, piece->numBytes, FromAIO(AIOMGR_ERROR_RDONLY));
      return;
   }
   // Lays the new bytes over the decoded grain. From here Allocate owns the buffer, whatever comes
   // of the write.
   IOV_CopyEntriesToBuf(piece->entries, piece->numEntries, buf + skip, piece->numBytes);
   /* The last block is rewritten in place: its GTE stays. */
   se->nextFreeSector = gte;
   Allocate(se, grainStart, 1, buf, piece->numBytes, token);
}

// Stores a piece that covers absent or zero grains. New space is taken in whole grains, so the
// sectors around the piece must come from somewhere: zeros for a zero grain, the links below for
// an absent one.
void WriteUnallocated(SparseExtent *se, DiskChain *chain, IOVector *piece, uint32 cls,
                      DiskLinkIOToken *token)
{
   SparseGrainMetadata *md = se->md;
   SectorType s = piece->startSector;
   SectorType end = s + piece->numSectors;
   // Widens the piece to grain boundaries. With 128-sector grains, 200 sectors from 130 end at
   // 330, so a is 128, e is 384 and k is 2.
   SectorType a = s - s % md->grainSize;
   SectorType e = (end + md->grainSize - 1) / md->grainSize * md->grainSize;
   uint32 k = (uint32)((e - a) / md->grainSize);

   /* Zeros over grains that may be marked instead of stored. */
   if (se->hdr && (se->hdr->flags & SPARSEFLAG_ZERO_GTE) && IsSharedZero(piece) && s == a &&
       end == e) {
      for (uint32 j = 0; j < k; j++) {
         SectorType gs = a + (SectorType)j * md->grainSize;
         uint32 g = SparseUtil_GTIndex(gs, md->grainSize, md->gtesPerGT);
         GrainTableCache_SetEntry(md->cache, g,
                                  SparseUtil_GTEIndex(gs, md->grainSize, md->gtesPerGT),
                                  SPARSE_GTE_ZERO);
         if (j + 1 == k || SparseUtil_GTIndex(gs + md->grainSize, md->grainSize,
                                              md->gtesPerGT) != g) {
            GTChanged(se, g, token);
         }
      }
      DiskLinkIODone(token, piece->numBytes, DISKLIBERR_SUCCESS);
      return;
   }

   bool needFill = s != a || end != e;
   if (!needFill && se->compress == NULL && !IOV_IsNoData(piece) &&
       piece->numBytes == (e - a) * 512) {
      /*
       * Whole grains: the caller's bytes go to the file as they are. A copy through a
       * buffer of the run's size cost more than the write itself (a fresh mapping
       * faulted in page by page for every megabyte).
       */
      Allocate(se, a, k, NULL, piece->numBytes, token, piece->entries, piece->numEntries);
      return;
   }
   uint8 *buf = (uint8 *)SparseAlignedMalloc((e - a) * 512);
   if (needFill) {
      // A zero grain already hides the links below, so reading them here would bring old data
      // back.
      if (cls == DISKLINK_DISPOSITION_ZERO || chain == (DiskChain *)(uintptr_t)0xDEADBEEF) {
         memset(buf, 0, (e - a) * 512);
      } else {
         DiskChainNode *node = NodeOfExtent(chain, &se->header);
         SectorType below = CapacityBelow(se, node);
         // l is the end of what the links below can supply, counted from this extent's start. They
         // may be smaller than this disk; with no parent l is a, and nothing is read.
         SectorType l = node && node->parent
                           ? MIN(e, below > se->firstSectorInDisk ? below - se->firstSectorInDisk
                                                                  : 0)
                           : a;
         l = MAX(l, a);
         // With a 128, e 384, a write from 130 to 330 and l 350, sectors 350 to 384 become zeros
         // here, and 128 to 130 and 330 to 350 are read from below.
         memset(buf + (l - a) * 512, 0, (e - l) * 512);
         /* Only the parts the write does not cover come from below. */
         DiskLibError err = DISKLIBERR_SUCCESS;
         if (s > a) {
            err = ReadBelow(se, node, chain, a, MIN(s, l) - a, buf);
         }
         if (DiskLib_IsSuccess(err) && end < l) {
            err = ReadBelow(se, node, chain, end, l - end, buf + (end - a) * 512);
         }
         if (DiskLib_IsFailure(err)) {
            SparseAlignedFree(buf);
            DiskLinkIODone(token, piece->numBytes, err);
            return;
         }
      }
   }
   // Comes after the fill and so wins over it. When no fill was needed, this copy supplies the
   // whole buffer.
   IOV_CopyEntriesToBuf(piece->entries, piece->numEntries, buf + (s - a) * 512,
                        piece->numBytes);
   if (se->compress) {
      /* One block per grain. */
      for (uint32 j = 0; j < k; j++) {
         SectorType gs = a + (SectorType)j * md->grainSize;
         // The part of the caller's bytes that falls into this grain. Added up, these parts give
         // the piece's size, so the token is credited exactly once for each byte.
         SectorType from = MAX(gs, s), to = MIN(gs + md->grainSize, end);
         // Each grain gets a buffer of its own, because Allocate takes it over and frees it; the
         // shared one is freed here.
         uint8 *g = (uint8 *)SparseAlignedMalloc(md->grainSize * 512);
         memcpy(g, buf + (uint64)j * md->grainSize * 512, md->grainSize * 512);
         Allocate(se, gs, 1, g, (to - from) * 512, token);
      }
      SparseAlignedFree(buf);
      return;
   }
   Allocate(se, a, k, buf, piece->numBytes, token);
}

// Cuts the request by table and by run and sends each piece down one path. Each path credits the
// token with the piece's bytes, failed ones included, so the token ends whatever happens. The
// caller's vector is left alone, and the outcome comes through the token, not the return value.
DiskLibError SparseRWv(DiskExtent *e, DiskChain *chain, IOVector *iovIn, DiskLinkIOToken *token)
{
   SparseExtent *se = SparseOf(e);
   SparseGrainMetadata *md = se->md;
   if (md == NULL) {
      DiskLinkIODone(token, iovIn->numBytes, DISKLIB_MAKE_ERROR(DISKLIBERR_NOIO));
      return DISKLIBERR_ASYNC;
   }
   /* The caller frees its vector when this returns; work on a copy. */
   IOVector *iov = IOV_Duplicate(iovIn);
   // Compressed grains are separate blocks, each decoded by itself, so their pieces stop at the
   // grain's end.
   bool coalesce = kCoalesce && se->compress == NULL;
   while (iov->numSectors > 0) {
      SectorType s = iov->startSector;
      uint32 g = SparseUtil_GTIndex(s, md->grainSize, md->gtesPerGT);
      SectorType gtEnd = (SectorType)(g + 1) * Coverage(md);
      DiskLibError err = DISKLIBERR_SUCCESS;
      if (g >= md->numGDEs) {
         err = DISKLIB_MAKE_ERROR(DISKLIBERR_OUTOFRANGE);
      } else if (md->gd[g] == 0) {
         // A write needs a table to record its grains, so one is created first. Reading needs none
         // and is answered with zeros below.
         err = iov->read ? (DiskLibError)DISKLIBERR_SUCCESS : CreateGT(se, g);
         if (iov->read) {
            /* Nothing stored: only the map's hand-back can send a read here. */
            IOVector *piece = IOV_Split(iov, MIN(gtEnd - s, iov->numSectors), 512);
            IOV_Zero(piece);
            DiskLinkIODone(token, piece->numBytes, DISKLIBERR_SUCCESS);
            IOV_Free(piece);
            continue;
         }
      } else {
         err = EnsureGT(se, g);
      }
      // Fails the piece up to the table's end and carries on, so other tables in the same request
      // are still served.
      if (DiskLib_IsFailure(err)) {
         IOVector *piece = IOV_Split(iov, MIN(gtEnd - s, iov->numSectors), 512);
         DiskLinkIODone(token, piece->numBytes, err);
         IOV_Free(piece);
         continue;
      }
      uint32 cls, gte0;
      SectorType n = RunLength(se, s, iov->numSectors, coalesce, &cls, &gte0, token);
      IOVector *piece = IOV_Split(iov, n, 512);
      if (cls == DISKLINK_DISPOSITION_HERE) {
         ServeAllocated(se, piece, gte0, token);
      } else if (piece->read) {
         IOV_Zero(piece);
         DiskLinkIODone(token, piece->numBytes, DISKLIBERR_SUCCESS);
      } else {
         // The entries may change inside this call. The next RunLength therefore looks at the
         // cache afresh and does not reuse anything from this turn.
         WriteUnallocated(se, chain, piece, cls, token);
      }
      IOV_Free(piece);
   }
   IOV_Free(iov);
   return DISKLIBERR_ASYNC;
}

/* ---- small operations ---- */

DiskLibError SparseSetFileName(DiskExtent *e, char **fileName)
{
   SparseExtent *se = SparseOf(e);
   free(se->path);
   se->path = Util_SafeStrdup(fileName && *fileName ? *fileName : "");
   return DISKLIBERR_SUCCESS;
}

// Starts the table writes and waits for them together with the data. FALSE without an asynchronous
// manager, whose requests have finished by the time they return.
Bool SparseSync(DiskExtent *e)
{
   SparseExtent *se = SparseOf(e);
   if (se->handle == NULL || !AIOMgr_IsAsync(se->handle)) {
      return FALSE;
   }
   if (se->md && (se->md->gtPolicy != 0 || se->md->rgtPolicy != 0)) {
      FlushTables(se, false);
   }
   return AIOMgr_Wait(se->handle, 0, 0);
}

// Modes 0 and 1 choose the table policies, 2 and 3 switch the I/O manager's mode, and other values
// do no more than flush. Flushing first means that tables held back under the old policy are not
// left waiting under the new one.
DiskLibError SparseIOMode(DiskExtent *e, uint32 mode)
{
   SparseExtent *se = SparseOf(e);
   if (se->md == NULL) {
      return DISKLIBERR_SUCCESS;
   }
   FlushTables(se, true);
   switch (mode) {
   case 0:
   case 1:
      SetPolicies(se->md, mode);
      break;
   case 2:
      AIOMgr_SetIOMode(se->handle, FALSE);
      break;
   case 3:
      AIOMgr_SetIOMode(se->handle, TRUE);
      break;
   default:
      break;
   }
   return DISKLIBERR_SUCCESS;
}

// Does nothing unless one of the copies is under the periodic policy, so it can be called on a
// timer for any extent. It does not wait for the writes.
void SparsePeriodicFlush(DiskExtent *e)
{
   SparseExtent *se = SparseOf(e);
   if (se->md && (se->md->gtPolicy == SPARSE_POLICY_PERIODIC ||
                  se->md->rgtPolicy == SPARSE_POLICY_PERIODIC)) {
      FlushTables(se, false);
   }
}

/* ---- checks ---- */

struct SparseLinkCheckResult {
   bool legacy;
   SparseCheckResult *hosted;
   LegacyCheckResult *old;
   bool unrepairable;   /* the checker's verdict: repair would refuse this result */
};

/* Runs the checker of the extent's format; a result means problems were found. */
DiskLibError CheckExtent(SparseExtent *se, SparseLinkCheckResult **out)
{
   *out = NULL;
   SparseCheckFlags flags = {};
   SparseLinkCheckResult r = {se->legacy != NULL, NULL, NULL, false};
   DiskLibError err = se->legacy ? LegacyChecker_Check(se, &flags, &r.old)
                                 : SparseChecker_Check(se, &flags, &r.hosted);
   // Built on the stack and copied to the heap when there is something to report, so a NULL *out
   // with success means a clean extent.
   if (DiskLib_IsSuccess(err) && (r.hosted || r.old)) {
      r.unrepairable = flags.unrepairable != 0;
      *out = (SparseLinkCheckResult *)Util_SafeMalloc(sizeof r);
      **out = r;
   }
   return err;
}

void FreeCheck(SparseLinkCheckResult *r)
{
   if (r) {
      // Both are passed on though one of them is NULL; SparseChecker_Free accepts that.
      SparseChecker_Free(r->hosted);
      LegacyChecker_Free(r->old);
      free(r);
   }
}

// For callers that need a yes or no: open and close. The findings themselves are dropped.
DiskLibError RunCheck(SparseExtent *se, bool *found)
{
   SparseLinkCheckResult *r = NULL;
   DiskLibError err = CheckExtent(se, &r);
   *found = r != NULL;
   FreeCheck(r);
   return err;
}

// Writes *result only when problems were found, so the caller must set it beforehand. A result is
// released with SparseFreeCheckResult.
DiskLibError SparseCheck(DiskExtent *e, uint32 options, void **result)
{
   SparseExtent *se = SparseOf(e);
   /* Tables still in memory would show as wrong on disk. */
   FlushTables(se, true);
   SparseLinkCheckResult *r = NULL;
   DiskLibError err = CheckExtent(se, &r);
   if (r) {
      *result = r;
   }
   return err;
}

// No result means nothing to repair, which counts as repairable.
Bool SparseRepairable(const void *result)
{
   const SparseLinkCheckResult *r = (const SparseLinkCheckResult *)result;
   return r == NULL || !r->unrepairable;
}

// Applies a result from SparseCheck and leaves it to the caller to free. Afterwards the memory
// state is brought in line with the file, even if the repair failed partway, since it may have
// changed something by then.
DiskLibError SparseRepair(DiskExtent *e, void *result)
{
   SparseExtent *se = SparseOf(e);
   SparseLinkCheckResult *r = (SparseLinkCheckResult *)result;
   if (r == NULL || (r->hosted == NULL && r->old == NULL)) {
      return DISKLIBERR_SUCCESS;
   }
   DiskLibError err = r->legacy ? LegacyChecker_Repair(se, r->old)
                                : SparseChecker_Repair(se, r->hosted);
   /* The repair changed tables behind the cache: read them afresh when next needed. */
   if (se->md) {
      for (uint32 g = 0; g < se->md->numGDEs; g++) {
         if (GrainTableCache_IsCached(se->md->cache, g)) {
            // The cached item stays in place but no longer counts as loaded, so EnsureGT reads it
            // again.
            GrainTableCache_ClearLoaded(se->md->cache, g);
         }
      }
      SparseUtil_RWGD(se, FALSE, FALSE, se->md->gd);
   }
   uint64 size = 0;
   if (AIOMGR_IsSuccess(AIOMgr_GetSize(se->handle, &size))) {
      // A repair can cut excess bytes or orphaned grains off the end, and appending at the old end
      // would leave a gap.
      se->nextFreeSector = size / 512;
   }
   return err;
}

void SparseFreeCheckResult(void *result)
{
   FreeCheck((SparseLinkCheckResult *)result);
}

/* ---- description and information ---- */

std::string RelativeName(const char *path, const char *dir)
{
   size_t n = dir ? strlen(dir) : 0;
   // Shortens the path only for a file directly in dir: with dir /a/b, /a/b/c becomes c, while
   // /a/b/x/c and /a/bc/d stay whole. The test of path[n] is what tells /a/b from /a/bc.
   if (n > 0 && strncmp(path, dir, n) == 0 && path[n] == '/' && !strchr(path + n + 1, '/')) {
      return path + n + 1;
   }
   return path;
}

// Gives the type, the quoted name and a line break, while SparseDescribe returns the quoted name
// alone. In both cases the caller frees the string.
DiskLibError SparseDescribeCreate(const DiskLibExtentCreateParam *p, const char *dir,
                                  char **out)
{
   std::string s = "SPARSE \"";
   s += RelativeName(p->backingFile, dir);
   s += "\"\n";
   *out = Util_SafeStrdup(s.c_str());
   return DISKLIBERR_SUCCESS;
}

char *SparseDescribe(DiskExtent *e)
{
   SparseExtent *se = SparseOf(e);
   std::string s = "\"";
   s += RelativeName(se->path, se->dir);
   s += '"';
   return Util_SafeStrdup(s.c_str());
}

SectorType SparseEmbeddedDescSector(const DiskLibExtentCreateParam *p)
{
   return p->u.sparse.sparseLegacyType == 1 ? 1 : 5;
}

DiskLibError SparseGetInfo(DiskExtent *e, DiskLibExtentInfo **out)
{
   SparseExtent *se = SparseOf(e);
   uint64 size = se->fileSize;
   // A writable extent may have grown since it was opened, so its size is asked for again; others
   // use the size kept at open.
   if (!(se->openFlags & (DISKLIB_OPEN_NOIO | DISKLIB_OPEN_RDONLY))) {
      AIOMgrError a = AIOMgr_GetSize(se->handle, &size);
      if (!AIOMGR_IsSuccess(a)) {
         return FromAIO(a);
      }
   }
   DiskLibExtentInfo *i = (DiskLibExtentInfo *)Util_SafeCalloc(1, sizeof *i);
   i->fileName = Util_SafeStrdup(se->path);
   i->type = EXTENT_SPARSE;
   i->capacity = SparseExtentCapacity(se);
   i->fileSize = size;
   i->grainSize = se->md ? se->md->grainSize : SparseExtentGrainSize(se);
   i->compression = se->hdr ? se->hdr->compression : 0;
   *out = i;
   return DISKLIBERR_SUCCESS;
}

// Refuses what the format or this code cannot hold: lengths of 2^32 sectors or more, since entries
// have 32 bits; type 2 without its creation record, or type 1 with one; and grains larger than the
// zero buffer, which SparseOpen would refuse later.
DiskLibError SparseValidateCreate(const DiskLibExtentCreateParam *p)
{
   const auto &sp = p->u.sparse;
   bool ok = p->length < (CONST64U(1) << 32) && SparseUtil_GrainSizeValid(sp.grainSize, FALSE) &&
             (sp.sparseLegacyType == 1 || sp.sparseLegacyType == 2) &&
             ((sp.legacyMagic != NULL) == (sp.sparseLegacyType == 2)) &&
             !(sp.sparseLegacyType == 2 && sp.embeddedDescSize != 0) &&
             !(sp.sparseLegacyType == 1 && sp.dynamicAllocGT) &&
             sp.grainSize * 512 <= kMaxFillBytes;
   return ok ? (DiskLibError)DISKLIBERR_SUCCESS : DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
}

/* ---- descriptor parameters of legacy files (they carry no text descriptor) ---- */

DiskLibError SparseGetDescriptorParams(DiskExtent *e, ExtentDescriptorParams **out)
{
   SparseExtent *se = SparseOf(e);
   const LegacySparseHeader *l = se->legacy;
   if (l == NULL) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_NOTSUPPORTED);
   }
   ExtentDescriptorParams *p = (ExtentDescriptorParams *)Util_SafeCalloc(1, sizeof *p);
   p->cid = l->generation;
   p->toolsVersion = l->toolsVersion;
   p->hwVersion = l->virtualHWVersion;
   // One byte longer than the field, so the name ends with a zero even if it fills the field.
   char drive[sizeof l->driveType + 1] = {0};
   memcpy(drive, l->driveType, sizeof l->driveType);
   p->adapterType = strcasecmp(drive, "scsi") == 0 ? ADAPTER_BUSLOGIC : ADAPTER_IDE;
   bool root = (l->flags & LEGACYFLAG_ROOT) != 0;
   auto setParent = [&]() {
      p->hasParent = TRUE;
      p->u.parent.parentCID = l->u.child.parentGeneration;
      p->u.parent.parentFileName = Util_SafeStrndup(l->u.child.parentFileName,
                                                    LEGACY_PARENT_NAME_LEN);
   };
   // A disk split over several files keeps its whole geometry and capacity in the total fields.
   // Otherwise the extent is the whole disk and the fields of the root describe it.
   if (l->flags & LEGACYFLAG_BIG) {
      p->numMembers = l->numDisks ? l->numDisks : 1;
      p->memberIndex = l->diskNum;
      p->memberSize = l->singleCOWDiskSize ? l->singleCOWDiskSize : LEGACY_DEFAULT_COWDISKSIZE;
      if (root) {
         p->u.geo.cylinders = l->totalCylinders;
         p->u.geo.heads = l->totalHeads;
         p->u.geo.sectors = l->totalSectors;
         p->capacity = l->totalCapacity;
      } else {
         setParent();
         p->capacity = MAX(l->numSectors, l->totalCapacity);
      }
   } else {
      p->numMembers = 1;
      p->memberIndex = 0;
      if (root) {
         p->u.geo.cylinders = l->u.root.cylinders;
         p->u.geo.heads = l->u.root.heads;
         p->u.geo.sectors = l->u.root.sectors;
         // Widened before multiplying, so the product is formed in 64 bits and does not wrap.
         p->capacity = (uint64)l->u.root.cylinders * l->u.root.heads * l->u.root.sectors;
      } else {
         setParent();
         p->capacity = l->numSectors;
      }
      p->memberSize = p->capacity;
   }
   *out = p;
   return DISKLIBERR_SUCCESS;
}

DiskLibError SparseSetDescriptorParams(DiskExtent *e, const ExtentDescriptorParams *p)
{
   SparseExtent *se = SparseOf(e);
   LegacySparseHeader *l = se->legacy;
   if (l == NULL) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_NOTSUPPORTED);
   }
   // A file marked inconsistent has two different generations. Moving the saved one along only
   // when they were equal keeps that mark through a change of the id.
   if (l->savedGeneration == l->generation) {
      l->savedGeneration = p->cid;
   }
   l->generation = p->cid;
   bool root = (l->flags & LEGACYFLAG_ROOT) != 0;
   if (!root) {
      if (p->hasParent) {
         l->u.child.parentGeneration = p->u.parent.parentCID;
         const char *name = p->u.parent.parentFileName ? p->u.parent.parentFileName : "";
         // The name must leave room for its closing zero; a longer one leaves the stored name as
         // it is. The field is cleared first, so no rest of a longer old name stays behind.
         if (strlen(name) < LEGACY_PARENT_NAME_LEN) {
            memset(l->u.child.parentFileName, 0, LEGACY_PARENT_NAME_LEN);
            memcpy(l->u.child.parentFileName, name, strlen(name));
         }
      }
   } else if (!p->hasParent) {
      if (l->flags & LEGACYFLAG_BIG) {
         l->totalCylinders = p->u.geo.cylinders;
         l->totalHeads = p->u.geo.heads;
         l->totalSectors = p->u.geo.sectors;
      } else {
         l->u.root.cylinders = p->u.geo.cylinders;
         l->u.root.heads = p->u.geo.heads;
         l->u.root.sectors = p->u.geo.sectors;
      }
   }
   // Cleared before the copy, since the names are copied without a closing zero and ide is shorter
   // than scsi.
   memset(l->driveType, 0, sizeof l->driveType);
   if (p->adapterType == ADAPTER_LSILOGIC) {
      Log("DISKLIB-SPARSE: Using an lsilogic adapter with a legacy disk.\n");
   }
   memcpy(l->driveType, p->adapterType == ADAPTER_IDE ? "ide" : "scsi",
          p->adapterType == ADAPTER_IDE ? 3 : 4);
   l->toolsVersion = p->toolsVersion;
   l->virtualHWVersion = p->hwVersion;
   return SparseUtil_WriteHeader(se);
}

} // namespace

extern "C" {

DiskLibError SparseExtentEnsureGT(SparseExtent *se, uint32 g)
{
   return EnsureGT(se, g);
}

// Without a token the table writes belong to no request, so a failure shows up in the log and as a
// renewed dirty mark.
void SparseExtentGTChanged(SparseExtent *se, uint32 g)
{
   GTChanged(se, g, NULL);
}

void SparseExtentFlushTables(SparseExtent *se, Bool wait)
{
   FlushTables(se, wait != FALSE);
}

// Opens an extent outside a disk: no directory to resolve the name against, and read and write
// access. *out is NULL on failure.
DiskLibError SparseExtentOpenFile(uint32 openFlags, const char *text, SectorType firstSector,
                                  DiskLibSectorCipher *cipher, SparseExtent **out)
{
   DiskExtent *e = NULL;
   DiskLibError err = SparseOpen(openFlags, EXTENT_ACCESS_RW, text, "",
                                 DISKLINK_EXTENT_AREA_SIZE, firstSector, 0, cipher, &e);
   *out = e ? SparseOf(e) : NULL;
   return err;
}

DiskLibError SparseExtentCloseFile(SparseExtent *se)
{
   return SparseClose(&se->header);
}

void SparseExtentRWvOp(SparseExtent *se, DiskChain *chain, IOVector *iov,
                       DiskLinkIOToken *token)
{
   SparseRWv(&se->header, chain, iov, token);
}

DiskLibError SparseExtentSetIOModeOp(SparseExtent *se, uint32 mode)
{
   return SparseIOMode(&se->header, mode);
}

// Moves the open file, metadata and cipher of src into dst, which keeps its own path, directory
// and place in the link. What dst had is closed and freed without a flush, so its tables must be
// written beforehand. src is gone afterwards.
void SparseExtentAdopt(SparseExtent *dst, SparseExtent *src)
{
   AIOMgr_Close(dst->handle);
   GrainMDFree(dst->md);
   free(dst->hdr);
   free(dst->legacy);
   DiskLibSectorCipher_Release(dst->cipher);
   dst->handle = src->handle;
   dst->nextFreeSector = src->nextFreeSector;
   dst->openFlags = src->openFlags;
   dst->md = src->md;
   dst->hdr = src->hdr;
   dst->legacy = src->legacy;
   dst->cipher = src->cipher;
   dst->compress = src->compress;
   dst->eosNeeded = src->eosNeeded;
   dst->fileSize = src->fileSize;
   dst->capacityBelow = 0;
   dst->needsRepair = src->needsRepair;
   free(src->path);
   free(src->dir);
   free(src);
}

// Drops the metadata without writing it, so flush first if tables may be dirty. With both flags
// set SparseClose writes nothing more, and maps and transfers fail with a no-I/O error.
void SparseExtentDropIO(SparseExtent *se)
{
   GrainMDFree(se->md);
   se->md = NULL;
   se->openFlags |= DISKLIB_OPEN_NOIO | DISKLIB_OPEN_RDONLY;
}

// Offset and length are in bytes. Success means the full length was moved, as SyncQueue turns a
// short transfer into an error.
AIOMgrError SparseSyncIO(AIOHandle *h, void *buf, uint64 len, Bool write, uint64 offset)
{
   struct iovec v = {buf, (size_t)len};
   return SyncQueue(h, &v, 1, write, offset, len);
}

uint32 SparseExtentNumGDEs(const SparseExtent *se)
{
   return se->hdr ? SparseHeader_NumGDEs(se->hdr) : se->legacy->numRootEntries;
}

uint32 SparseExtentGTEsPerGT(const SparseExtent *se)
{
   return se->hdr ? se->hdr->numGTEsPerGT : LegacyHeader_GTEsPerGT(se->isGrelt);
}

uint64 SparseExtentGrainSize(const SparseExtent *se)
{
   return se->hdr ? se->hdr->grainSize : se->legacy->grainSize;
}

SectorType SparseExtentCapacity(const SparseExtent *se)
{
   return se->hdr ? se->hdr->capacity : LegacyHeader_Capacity(se->legacy, se->firstSectorInDisk);
}

// Writes the header in memory to sector 0, 512 bytes for a hosted extent and 2048 for a legacy
// one. It does not flush tables, so a header that calls the file clean has to come after
// FlushTables.
DiskLibError SparseUtil_WriteHeader(SparseExtent *se)
{
   if (se->hdr) {
      uint8 *buf = (uint8 *)SparseAlignedCalloc(512);
      SparseHeader_ToDisk(se->hdr, buf);
      AIOMgrError e = SparseSyncIO(se->handle, buf, 512, TRUE, 0);
      SparseAlignedFree(buf);
      return FromAIO(e);
   }
   if (!se->isGrelt) {
      uint64 size = 0;
      AIOMgrError e = AIOMgr_GetSize(se->handle, &size);
      if (!AIOMGR_IsSuccess(e)) {
         return FromAIO(e);
      }
      // An ordinary legacy extent appends at the file's end, so the field is taken from the size.
      // A Grelt file is longer than its data, so there the value kept by ReserveAppend must stand.
      se->legacy->freeSector = (uint32)(size / 512);
   }
   uint8 *buf = (uint8 *)SparseAlignedCalloc(2048);
   LegacyHeader_ToDisk(se->legacy, buf);
   AIOMgrError e = SparseSyncIO(se->handle, buf, 2048, TRUE, 0);
   SparseAlignedFree(buf);
   return FromAIO(e);
}

// Moves a whole directory; buf must hold one 4-byte entry for each table. A legacy extent has a
// single directory, so redundant makes no difference there.
DiskLibError SparseUtil_RWGD(SparseExtent *se, Bool write, Bool redundant, uint32 *buf)
{
   uint64 sector;
   uint32 n = SparseExtentNumGDEs(se);
   if (se->hdr) {
      sector = redundant ? se->hdr->rgdOffset : se->hdr->gdOffset;
   } else {
      sector = se->legacy->rootOffset;
   }
   /* The directory is whole entries; the file holds it little-endian like the tables. */
   se->wroteMetadata |= write;
   return FromAIO(SparseSyncIO(se->handle, buf, (uint64)n * 4, write, sector * 512));
}

// Moves count tables that follow each other from sector, going past the cache. A legacy extent
// moves one table whatever count says, so runs are for hosted extents.
DiskLibError SparseUtil_RWGT(SparseExtent *se, Bool write, uint64 sector, uint32 count,
                             uint32 *buf)
{
   uint32 per = SparseExtentGTEsPerGT(se);
   uint64 bytes = se->hdr ? (uint64)count * per * 4 : (uint64)per * 4;
   se->wroteMetadata |= write;
   /*
    * A run of tables is read at every open's check, and a new hosted extent keeps its
    * empty tables as holes: going only where the file holds something spares the zeros,
    * which cost the tables' size at each open of every extent of a large split disk.
    */
   if (count > 1) {
      return FromAIO(write ? WriteAroundHoles(se->handle, buf, bytes, sector * 512)
                           : ReadAroundHoles(se->handle, buf, bytes, sector * 512));
   }
   return FromAIO(SparseSyncIO(se->handle, buf, bytes, write, sector * 512));
}

// Changes one entry in the file by reading, altering and writing back its table at the
// pregenerated place. The redundant table follows only if the first write succeeded. The cache is
// not told, which is why SparseRepair clears the loaded state afterwards.
DiskLibError SparseUtil_SetGTE(SparseExtent *se, uint32 gtIndex, uint32 gteIndex, uint32 value)
{
   uint32 per = SparseExtentGTEsPerGT(se);
   uint32 n = SparseExtentNumGDEs(se);
   uint32 gdSec = SparseUtil_GDSectors(n);
   uint32 gtSec = SparseUtil_GTSectors(per);
   uint32 *gt = (uint32 *)SparseAlignedCalloc((uint64)per * 4);
   uint64 base = se->hdr ? se->hdr->gdOffset : se->legacy->rootOffset;
   uint64 sector = base + gdSec + (uint64)gtIndex * gtSec;
   DiskLibError err = SparseUtil_RWGT(se, FALSE, sector, 1, gt);
   if (DiskLib_IsFailure(err)) {
      Log("DISKLIB-SPUTIL: [%s] Unable to read in GT.\n", se->path);
   } else {
      gt[gteIndex] = value;
      err = SparseUtil_RWGT(se, TRUE, sector, 1, gt);
      if (DiskLib_IsFailure(err)) {
         Log("DISKLIB-SPUTIL: [%s] Unable to write out GT.\n", se->path);
      }
   }
   if (DiskLib_IsSuccess(err) && se->hdr && (se->hdr->flags & SPARSEFLAG_REDUNDANT_GD)) {
      sector = se->hdr->rgdOffset + gdSec + (uint64)gtIndex * gtSec;
      // The redundant table is read for itself and not overwritten with the first one, so its
      // other entries keep their values until their own fixes come.
      err = SparseUtil_RWGT(se, FALSE, sector, 1, gt);
      if (DiskLib_IsFailure(err)) {
         Log("DISKLIB-SPUTIL: [%s] Unable to read in RGT.\n", se->path);
      } else {
         gt[gteIndex] = value;
         err = SparseUtil_RWGT(se, TRUE, sector, 1, gt);
         if (DiskLib_IsFailure(err)) {
            Log("DISKLIB-SPUTIL: [%s] Unable to write out RGT.\n", se->path);
         }
      }
   }
   SparseAlignedFree(gt);
   return err;
}

// Without a handle, the header is looked for in image, which then must hold it; otherwise it is
// read from the given sector. The output values count only if the answer is TRUE.
Bool SparseExtent_ProbeHeader(AIOHandle *h, SectorType sector, const void *image,
                              uint64 *descOffset, uint64 *descSize, SectorType *capacity)
{
   if (h == NULL) {
      return image != NULL && SparseHeader_ProbeImage(image, descOffset, descSize, capacity);
   }
   uint8 *buf = (uint8 *)SparseAlignedMalloc(512);
   Bool ok = AIOMGR_IsSuccess(SparseSyncIO(h, buf, 512, FALSE, sector * 512)) &&
             SparseHeader_ProbeImage(buf, descOffset, descSize, capacity);
   SparseAlignedFree(buf);
   return ok;
}

Bool SparseExtent_ProbeLegacyHeader(AIOHandle *h, uint32 *diskNum, uint32 *numDisks)
{
   uint64 size = 0;
   // The file must hold a whole 2048-byte header, since a shorter one would make the read fail. A
   // NULL handle answers FALSE.
   if (h == NULL || !AIOMGR_IsSuccess(AIOMgr_GetSize(h, &size)) || size < 2048) {
      return FALSE;
   }
   uint8 *buf = (uint8 *)SparseAlignedMalloc(2048);
   Bool ok = AIOMGR_IsSuccess(SparseSyncIO(h, buf, 2048, FALSE, 0)) &&
             LegacyHeader_ProbeImage(buf, 2048, diskNum, numDisks);
   SparseAlignedFree(buf);
   return ok;
}

// Filled by position: the entries must stay in the order of the interface's fields, and a new
// operation has to go into the same place in both.
const DiskExtentInterface sparseExtentInterface = {
   "sparse",
   SparseOpen,
   SparseClose,
   SparseMap,
   SparseRWv,
   SparseValidateCreate,
   SparseExtentCreateSize,
   SparseCreate,
   SparseDescribeCreate,
   SparseDescribe,
   SparseEmbeddedDescSector,
   SparseGetInfo,
   SparseSetFileName,
   SparseExtentFragmentation,
   SparseExtentDefragment,
   SparseExtentShrink,
   SparseExtentUsedSectors,
   SparseCheck,
   SparseRepair,
   SparseFreeCheckResult,
   SparseGetDescriptorParams,
   SparseSetDescriptorParams,
   SparseSync,
   SparseIOMode,
   SparsePeriodicFlush,
   SparseExtentInvalidate,
   SparseExtentAllocationMap,
   SparseRepairable,
};

} // extern "C"
