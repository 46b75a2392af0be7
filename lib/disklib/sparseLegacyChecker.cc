/*
 * Checker and repair of legacy sparse extents ("COWD"). The header is checked on its own;
 * then every directory and table entry is placed in a back-map sorted by file sector, so
 * that entries pointing outside the file, holes between what is stored, and two entries
 * claiming the same sectors show up as neighbours.
 *
 * Only unambiguous faults (an entry that points before its table or beyond the end of the
 * file, a hole after the last grain) are repaired, by dropping the entry or cutting the
 * file. Two entries that overlap cannot be told apart: such a disk is not repairable.
 */
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "log.h"
#include "safeAlloc.h"
#include "sparseExtentInt.h"
#include "sparseMem.h"

/* Holes inside a legacy file are harmless (space only); defragment reclaims them. */
static const bool kIgnoreLegacyHoles = true;

// Carries the findings from LegacyChecker_Check to LegacyChecker_Repair, so that a repair works
// from what was recorded and does not classify the entries again. Whoever receives one releases it
// with LegacyChecker_Free.
struct LegacyCheckResult {
   // Host copy of the grain directory, one element per root entry. Repair zeroes bad entries here
   // first and then writes the whole array back.
   std::vector<uint32> gd;
   uint32 gdSectors;
   uint32 gtSectors;
   // File length in whole sectors. It is the exclusive upper bound for each table and grain, and
   // the length that a tail cut is subtracted from.
   uint32 fileSectors;
   // Entries that lie wholly inside the file and behind the structure that names them. Only these
   // take part in the hole and overlap searches.
   Backmap valid;
   // Entries that failed the range checks, added already flagged. This is the work list of
   // LegacyChecker_Repair.
   Backmap invalid;
   uint8 corruptHeader;
   // Counts faults with one possible remedy: each rejected directory or table entry, plus one for
   // a hole after the last grain.
   uint32 unambiguous;
   // Counts entries, not pairs, that share sectors with a neighbour. Any value above zero makes
   // LegacyChecker_Repair refuse.
   uint32 ambiguous;
   uint32 tailHole;
   uint32 internalHoles;
};

extern "C" {

// Must run before the first Backmap_Add: the zeroed entries pointer makes the first reallocation
// act as a plain allocation.
void Backmap_Init(Backmap *m)
{
   memset(m, 0, sizeof *m);
}

// Appends a copy of *e, growing the array by a fixed step when it is full. Growing may move the
// array, so pointers from Backmap_Get and references into entries must not be kept across a call.
void Backmap_Add(Backmap *m, const BackmapEntry *e)
{
   if (m->count == m->capacity) {
      m->capacity += BACKMAP_GROW;
      m->entries = (BackmapEntry *)Util_SafeRealloc(m->entries,
                                                    (size_t)m->capacity * sizeof *m->entries);
   }
   m->entries[m->count++] = *e;
}

void Backmap_Sort(Backmap *m)
{
   if (m->count > 0) {
      // The stable sort keeps entries with equal offsets in the order they were added, so reports
      // about duplicates come out the same on each run.
      std::stable_sort(m->entries, m->entries + m->count,
                       [](const BackmapEntry &a, const BackmapEntry &b) {
                          return a.offset < b.offset;
                       });
   }
}

uint32 Backmap_Count(const Backmap *m)
{
   return m->count;
}

// Returns a pointer into the map's own array, so changes made through it stick. It stops being
// meaningful after a later Backmap_Add or Backmap_Sort; an index past the end gives NULL.
BackmapEntry *Backmap_Get(Backmap *m, uint32 i)
{
   return i < m->count ? &m->entries[i] : NULL;
}

void Backmap_Destroy(Backmap *m)
{
   free(m->entries);
   // Clearing the fields leaves an empty map, so a second destroy only frees NULL and the map can
   // be filled again.
   memset(m, 0, sizeof *m);
}

} // extern "C"

namespace {

// Working state of one check. It borrows the extent and the result and frees neither. The steps
// depend on their order: CheckHeader bounds the values that Classify relies on, and Classify fills
// the maps that FindHoles and FindOverlaps walk.
struct LegacyCheck {
   SparseExtent *se;
   LegacyCheckResult *res;
   uint32 grainSize;

   // A back-map entry stands for a grain table when its table index holds the marker
   // BACKMAP_TABLE; otherwise it stands for a grain.
   bool IsTable(const BackmapEntry &e) const { return e.tableEntry == BACKMAP_TABLE; }
   uint32 Length(const BackmapEntry &e) const { return IsTable(e) ? res->gtSectors : grainSize; }

   /* Header checks; returns the number of header errors. */
   uint32 CheckHeader(const LegacySparseHeader *l) const
   {
      uint32 errors = 0;
      bool cluster = se->isGrelt;
      if (l->version < 1 || l->version > 3) {
         Log("DISKLIB-LEGCHK: Invalid header version %d\n", (int)l->version);
         errors++;
      }
      // The five defined flag bits add up to 31, so a larger value has an unknown bit set. That is
      // only logged and does not count as an error.
      if (l->flags > 31) {
         Log("DISKLIB-LEGCHK: Invalid flags %d found during virtual disk header analysis.\n",
             (int)l->flags);
      }
      // The geometry shares a union with the parent file name, so these fields hold numbers only
      // when the root flag is set. For a child the same bytes are text.
      if (l->flags & LEGACYFLAG_ROOT) {
         if (l->u.root.heads > 255) {
            Log("DISKLIB-LEGCHK: Number of heads too large: %d\n", (int)l->u.root.heads);
         }
         if (l->u.root.sectors > 63) {
            Log("DISKLIB-LEGCHK: Number of sectors too large: %d\n", (int)l->u.root.sectors);
         }
         if (!cluster) {
            uint64 geo = (uint64)l->u.root.cylinders * l->u.root.heads * l->u.root.sectors;
            if (geo != l->numSectors) {
               Log("DISKLIB-LEGCHK: Capacity/Geometry mismatch %d vs. %d (%d/%d/%d)\n",
                   (int)l->numSectors, (int)geo, (int)l->u.root.cylinders,
                   (int)l->u.root.heads, (int)l->u.root.sectors);
               errors++;
            }
            // One table maps 512 grains, so this is the number of sectors behind one root entry.
            // With numSectors 4192256 and grainSize 1 it is 512, and the rounded-up division wants
            // 8188 entries. A zero grain size skips the division and wants 0.
            uint64 per = (uint64)l->grainSize * 512;
            uint64 want = per ? (l->numSectors + per - 1) / per : 0;
            if (want != l->numRootEntries) {
               Log("DISKLIB-LEGCHK: Invalid number of root entries: %d\n",
                   (int)l->numRootEntries);
               errors++;
            }
         }
      }
      // Add narrows the directory index to 16 bits. Without this limit, two different directory
      // entries could end up with the same index in the back-map.
      if (l->numRootEntries > BACKMAP_TABLE) {
         /* The back-map keeps a directory index in 16 bits, as the format's sizes allow. */
         Log("DISKLIB-LEGCHK: Invalid number of root entries: %d\n", (int)l->numRootEntries);
         errors++;
      }
      if (l->grainSize > 128) {
         Log("DISKLIB-LEGCHK: Cannot handle grainSize: %d\n", (int)l->grainSize);
         errors++;
      }
      if (l->rootOffset != 4) {
         Log("DISKLIB-LEGCHK: Non-default offset to the grain directory: %d -ok\n",
             (int)l->rootOffset);
      }
      // A stale freeSector is reported but not counted as an error, because LegacyChecker_Repair
      // sets it again from the resulting file length.
      if (!cluster && l->freeSector != res->fileSectors) {
         Log("DISKLIB-LEGCHK: Invalid offset of next sector to allocate: %d (should be %d) "
             "-ok\n", (int)l->freeSector, (int)res->fileSectors);
      }
      if (l->freeSector == 0 && (strncmp(l->name, "nothing", sizeof l->name) != 0 ||
                                 strncmp(l->description, "nothing", sizeof l->description) != 0)) {
         Log("DISKLIB-LEGCHK: Invalid freeSector, non-default node file name and\nnode "
             "description in header -ok\n");
      }
      return errors;
   }

   void Add(Backmap *m, uint32 offset, uint32 dir, uint32 entry, bool flagged)
   {
      BackmapEntry e = {offset, (uint16)dir, (uint16)entry, 0, (uint8)flagged};
      Backmap_Add(m, &e);
   }

   /* Reads the directory and every table it names into the two back-maps. */
   DiskLibError Classify()
   {
      const LegacySparseHeader *l = se->legacy;
      uint32 n = l->numRootEntries;
      uint32 per = SparseExtentGTEsPerGT(se);
      res->gdSectors = SparseUtil_GDSectors(n);
      res->gtSectors = SparseUtil_GTSectors(per);
      // The minimum of one sector keeps the buffer from being empty when the header has no root
      // entries.
      uint32 *gd = (uint32 *)SparseAlignedCalloc(MAX((uint64)n * 4, (uint64)512));
      DiskLibError err = SparseUtil_RWGD(se, FALSE, FALSE, gd);
      if (DiskLib_IsFailure(err)) {
         Warning("DISKLIB-LEGCHK: Unable to read the grain directory.\n");
         SparseAlignedFree(gd);
         return err;
      }
      res->gd.assign(gd, gd + n);
      SparseAlignedFree(gd);
      uint64 end = res->fileSectors;
      // First sector behind the directory, and so the lowest place a table may start. With
      // rootOffset 4 and a 64-sector directory this is 68: an entry of 67 is rejected, 68 passes.
      uint64 gdEnd = (uint64)l->rootOffset + res->gdSectors;
      uint32 dirErrors = 0, tablesWithErrors = 0;
      uint32 *gt = (uint32 *)SparseAlignedCalloc((uint64)per * 4);
      for (uint32 k = 0; k < n && DiskLib_IsSuccess(err); k++) {
         uint32 v = res->gd[k];
         // Zero means that no table is allocated for this range, which is normal and not a fault.
         if (v == 0) {
            continue;
         }
         bool bad = false;
         if (v < gdEnd) {
            Log("DISKLIB-LEGCHK:  The root offset [%u] points to an invalid block of sectors\n",
                k);
            bad = true;
         } else if ((uint64)v + res->gtSectors > end) {
            Log("DISKLIB-LEGCHK:  The root offset [%u] points to a block of sectors beyond "
                "EOF\n", k);
            bad = true;
         }
         if (bad) {
            Log("DISKLIB-LEGCHK: The GDE [%u] is invalid (%u)\n", k, v);
            res->unambiguous++;
            dirErrors++;
            Add(&res->invalid, v, k, BACKMAP_TABLE, true);
            // The table behind a bad directory entry is not read, so its grains enter neither map.
            // Clearing the directory entry is the whole remedy for it.
            continue;
         }
         Add(&res->valid, v, k, BACKMAP_TABLE, false);
         err = SparseUtil_RWGT(se, FALSE, v, 1, gt);
         if (DiskLib_IsFailure(err)) {
            Warning("DISKLIB-LEGCHK: Unable to read a GT.\n");
            break;
         }
         uint32 errors = 0;
         for (uint32 i = 0; i < per; i++) {
            uint32 g = gt[i];
            if (g == 0) {
               continue;
            }
            bool invalid = false;
            // A grain has to lie behind the table that names it. The sums are made in 64 bits,
            // since an entry close to the 32-bit limit would otherwise wrap round and pass the
            // end-of-file test. With a 1000-sector file and 16-sector grains, 984 is the last
            // valid offset and 985 is rejected.
            if ((uint64)g < (uint64)v + res->gtSectors) {
               Log("DISKLIB-LEGCHK:  The leaf offset [%u] points to an invalid block of "
                   "sectors\n", i);
               invalid = true;
            } else if ((uint64)g + grainSize > end) {
               Log("DISKLIB-LEGCHK:  The leaf offset [%u] points to a block of sectors beyond "
                   "EOF\n", i);
               invalid = true;
            }
            if (invalid) {
               Log("DISKLIB-LEGCHK: The GTE [%u] in GT [%u] is invalid (%u)\n", i, k, g);
               errors++;
               Add(&res->invalid, g, k, i, true);
            } else {
               Add(&res->valid, g, k, i, false);
            }
         }
         if (errors) {
            Log("DISKLIB-LEGCHK: Found %d unambiguous errors in GT [%u]\n", (int)errors, k);
            res->unambiguous += errors;
            tablesWithErrors++;
         }
      }
      SparseAlignedFree(gt);
      if (tablesWithErrors) {
         Log("DISKLIB-LEGCHK: Found unambiguous errors in %d leafBlocks\n",
             (int)tablesWithErrors);
      }
      if (dirErrors) {
         Log("DISKLIB-LEGCHK: Found %d unambiguous errors in grain directory\n", (int)dirErrors);
      }
      return err;
   }

   /* Gaps between neighbours, and the gap after the last grain. */
   uint32 FindHoles()
   {
      Backmap_Sort(&res->valid);
      Backmap_Sort(&res->invalid);
      uint32 holes = 0;
      uint32 count = Backmap_Count(&res->valid);
      // Writing the bound as i + 1 < count keeps an empty map out of the loop; count - 1 would
      // wrap to a huge unsigned value.
      for (uint32 i = 0; i + 1 < count; i++) {
         const BackmapEntry &p = res->valid.entries[i];
         const BackmapEntry &s = res->valid.entries[i + 1];
         if (p.flagged || s.flagged || p.offset == 0 || s.offset == 0) {
            continue;
         }
         // First sector after this entry, using the table length or the grain length as the kind
         // demands. A neighbour that starts later leaves a hole; one that starts earlier is left
         // to FindOverlaps.
         uint64 next = (uint64)p.offset + Length(p);
         if (IsTable(p)) {
            if (s.offset > next) {
               Log("DISKLIB-LEGCHK: There is a hole of %d sectors after GT [%u]\n",
                   (int)(s.offset - next), (unsigned)p.dirIndex);
               holes++;
            }
         } else if (s.offset == p.offset) {
            Log("DISKLIB-LEGCHK: Block [%u][%u] and [%u][%u] point to same offset (%u)\n",
                (unsigned)p.dirIndex, (unsigned)p.tableEntry, (unsigned)s.dirIndex,
                (unsigned)s.tableEntry, p.offset);
         } else if (s.offset > next) {
            Log("DISKLIB-LEGCHK: There is a hole of %d sectors after grain [%u][%u]\n",
                (int)(s.offset - next), (unsigned)p.dirIndex, (unsigned)p.tableEntry);
            holes++;
         }
      }
      if (count > 0) {
         const BackmapEntry &last = res->valid.entries[count - 1];
         uint64 end = se->isGrelt ? se->legacy->freeSector : res->fileSectors;
         uint64 stop = (uint64)last.offset + Length(last);
         // If the last entry is a table, no tail hole is recorded. For a grain at 900 with grain
         // size 16 and an end of 1000, stop is 916 and the hole is 84 sectors.
         if (!IsTable(last) && end > stop) {
            res->tailHole = (uint32)(end - stop);
            Log("DISKLIB-LEGCHK: Repairable hole of %d sectors after the last block.\n",
                (int)res->tailHole);
            res->unambiguous++;
         }
      }
      if (holes) {
         Log("DISKLIB-LEGCHK: Found %d hole%s\n", (int)holes, holes > 1 ? "s" : "");
      }
      return holes;
   }

   // Counts an entry once even when it overlaps on both sides: three entries overlapping in a
   // chain give 3, not 4.
   void Flag(BackmapEntry &e)
   {
      if (!e.flagged) {
         e.flagged = 1;
         res->ambiguous++;
      }
   }

   /* Neighbours that claim the same sectors. */
   void FindOverlaps()
   {
      Backmap_Sort(&res->valid);
      uint32 count = Backmap_Count(&res->valid);
      // Comparing neighbours is enough to tell whether any overlap exists. In offset order, an
      // entry that reaches into a later one also reaches into each entry that starts between them,
      // so its direct neighbour shows the conflict.
      for (uint32 i = 0; i + 1 < count; i++) {
         BackmapEntry &p = res->valid.entries[i];
         BackmapEntry &s = res->valid.entries[i + 1];
         if (s.flagged || (uint64)s.offset >= (uint64)p.offset + Length(p)) {
            continue;
         }
         if (IsTable(p) && IsTable(s)) {
            Log("DISKLIB-LEGCHK: The GDEs [%u] and [%u] overlap with the same GT (%u and %u)\n",
                (unsigned)p.dirIndex, (unsigned)s.dirIndex, p.offset, s.offset);
            // These zeros change only the copy in memory. Flag raises the ambiguous count for the
            // same pair, and LegacyChecker_Repair then returns before it writes anything.
            res->gd[p.dirIndex] = 0;
            res->gd[s.dirIndex] = 0;
         } else if (IsTable(p)) {
            Log("DISKLIB-LEGCHK: The GDE [%u] and the GTE [%u] of block [%u] overlap (%u and "
                "%u)\n", (unsigned)p.dirIndex, (unsigned)s.tableEntry, (unsigned)s.dirIndex,
                p.offset, s.offset);
            res->gd[p.dirIndex] = 0;
         } else if (IsTable(s)) {
            Log("DISKLIB-LEGCHK: The GTE [%u] of block [%u] and the GDE [%u] overlap (%u and "
                "%u)\n", (unsigned)p.tableEntry, (unsigned)p.dirIndex, (unsigned)s.dirIndex,
                p.offset, s.offset);
            res->gd[s.dirIndex] = 0;
         } else {
            Log("DISKLIB-LEGCHK: The GTE [%u] of block [%u] and GTE [%u] of block [%u] overlap "
                "(%u and %u)\n", (unsigned)p.tableEntry, (unsigned)p.dirIndex,
                (unsigned)s.tableEntry, (unsigned)s.dirIndex, p.offset, s.offset);
         }
         Flag(p);
         Flag(s);
      }
   }
};

} // namespace

extern "C" {

// Success means that the check ran, not that the extent is sound; the findings are in flags and
// *result. *result stays NULL when nothing was found, when the extent has no legacy header, and on
// error. Otherwise the caller owns it. Flags are only raised or added to here, so the caller sets
// their starting values.
DiskLibError LegacyChecker_Check(SparseExtent *se, SparseCheckFlags *flags,
                                 LegacyCheckResult **result)
{
   *result = NULL;
   if (se->legacy == NULL) {
      return DISKLIBERR_SUCCESS;
   }
   uint64 size = 0;
   AIOMgrError a = AIOMgr_GetSize(se->handle, &size);
   if (!AIOMGR_IsSuccess(a)) {
      return DiskLib_ErrorFromAIO(a);
   }
   if (size / 512 > MAX_UINT32) {
      /* The format counts sectors in 32 bits: such a file was never a legacy extent. */
      Log("DISKLIB-LEGCHK: File too large for a legacy sparse extent: %llu bytes\n",
          (unsigned long long)size);
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVALIDDISK);
   }
   // The parentheses matter: they zero the counters and other plain fields, which a bare new would
   // leave undefined.
   LegacyCheckResult *res = new LegacyCheckResult();
   Backmap_Init(&res->valid);
   Backmap_Init(&res->invalid);
   // The division drops a partial last sector: 1000000 bytes give 1953 sectors, and the remaining
   // 64 bytes are not counted.
   res->fileSectors = (uint32)(size / 512);
   LegacyCheck c{se, res, se->legacy->grainSize};
   // Classification is skipped after a header error, since the directory size and the grain length
   // both come from the header. The result then holds no entries, and corruptHeader makes a later
   // repair refuse.
   if (c.CheckHeader(se->legacy) > 0) {
      Log("DISKLIB-LEGCHK: Corrupt legacy header\n");
      SparseUtil_DumpLegacyHeader(se->path, se->legacy);
      flags->corrupt = flags->unrepairable = flags->notUnclean = 1;
      res->corruptHeader = 1;
      *result = res;
      return DISKLIBERR_SUCCESS;
   }
   DiskLibError err = c.Classify();
   if (DiskLib_IsFailure(err)) {
      LegacyChecker_Free(res);
      return err;
   }
   // Holes are searched before overlaps because FindHoles passes over flagged entries, and
   // FindOverlaps is what flags entries in the valid map.
   uint32 holes = c.FindHoles();
   c.FindOverlaps();
   if (holes && kIgnoreLegacyHoles) {
      Log("DISKLIB-LEGCHK:  Ignoring holes in extent. --Ok\n");
      // Resetting the count here also keeps internalHoles at zero, so ignored holes neither mark
      // the extent corrupt nor block the repair of unambiguous faults.
      holes = 0;
   }
   res->internalHoles = holes;
   if (res->unambiguous || res->ambiguous || res->tailHole || holes) {
      flags->corrupt = 1;
      bool dumped = false;
      // Both reasons for an unrepairable disk want the extent dump in the log, and both can apply
      // to one disk; the flag keeps it to one copy.
      auto dumpOnce = [&]() {
         if (!dumped) {
            dumped = true;
            SparseUtil_DumpExtent(se);
         }
      };
      if (res->unambiguous && holes) {
         dumpOnce();
         Log("DISKLIB-LEGCHK: Unrepairable disk due to unambiguous errors with holes\n");
         flags->unrepairable = 1;
      }
      if (res->ambiguous) {
         dumpOnce();
         Log("DISKLIB-LEGCHK: Unrepairable disk due to ambiguous errors\n");
         flags->unrepairable = 1;
      }
      flags->reclaimSectors += res->tailHole + (uint64)c.grainSize * res->unambiguous;
      *result = res;
      return DISKLIBERR_SUCCESS;
   }
   LegacyChecker_Free(res);
   return DISKLIBERR_SUCCESS;
}

// Writes in a fixed order: grain tables, then the directory, then the file length, then freeSector
// in memory. A failure returns at once, and tables already written stay changed. A NULL result
// counts as nothing to do, which matches what LegacyChecker_Check hands out for an extent without
// findings.
DiskLibError LegacyChecker_Repair(SparseExtent *se, LegacyCheckResult *res)
{
   if (res == NULL || se->legacy == NULL) {
      return DISKLIBERR_SUCCESS;
   }
   // Refuses before the first write, so a disk that cannot be repaired keeps its contents as they
   // were.
   if (res->corruptHeader || res->ambiguous || (res->unambiguous && res->internalHoles)) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_NEEDSREPAIR);
   }
   if (res->internalHoles) {
      Log("DISKLIB-LEGCHK: Unable to fix internal holes.  Please run defragment.\n");
   }
   uint32 per = SparseExtentGTEsPerGT(se);
   uint32 *gt = (uint32 *)SparseAlignedCalloc((uint64)per * 4);
   uint32 clearedDir = 0;
   DiskLibError err = DISKLIBERR_SUCCESS;
   uint32 count = Backmap_Count(&res->invalid);
   for (uint32 i = 0; i < count && DiskLib_IsSuccess(err); i++) {
      BackmapEntry *e = Backmap_Get(&res->invalid, i);
      // An entry may already have been handled by the inner loop below, together with an earlier
      // entry of the same table.
      if (!e->flagged || e->processed) {
         continue;
      }
      if (e->tableEntry == BACKMAP_TABLE) {
         Log("DISKLIB-LEGCHK: Clearing GDE [%u]\n", (unsigned)e->dirIndex);
         res->gd[e->dirIndex] = 0;
         e->processed = 1;
         clearedDir++;
         continue;
      }
      // This sector number has already passed the range checks, because Classify records a bad
      // table entry only after accepting its table. The directory entries zeroed above belong to
      // rejected tables, which have no table entries in this list.
      uint32 table = res->gd[e->dirIndex];
      err = SparseUtil_RWGT(se, FALSE, table, 1, gt);
      if (DiskLib_IsFailure(err)) {
         Log("DISKLIB-LEGCHK: Unable to read a GT.\n");
         break;
      }
      // The list is sorted by file offset, so bad entries of one table can be scattered through
      // it. Gathering them here means one read and one write per table. Starting at i includes the
      // current entry itself.
      for (uint32 j = i; j < count; j++) {
         BackmapEntry *f = Backmap_Get(&res->invalid, j);
         if (f->flagged && !f->processed && f->dirIndex == e->dirIndex &&
             f->tableEntry != BACKMAP_TABLE) {
            Log("DISKLIB-LEGCHK: Clearing GTE [%u] in GT [%u]\n", (unsigned)f->tableEntry,
                (unsigned)f->dirIndex);
            gt[f->tableEntry] = 0;
            f->processed = 1;
         }
      }
      err = SparseUtil_RWGT(se, TRUE, table, 1, gt);
      if (DiskLib_IsFailure(err)) {
         Log("DISKLIB-LEGCHK: Unable to write GT after repairing it.\n");
      }
   }
   SparseAlignedFree(gt);
   if (DiskLib_IsFailure(err)) {
      return err;
   }
   // The directory is written only if one of its entries was cleared; faults confined to grain
   // tables leave it untouched on disk.
   if (clearedDir) {
      Log("DISKLIB-LEGCHK: Repaired %d unambiguous errors in the grain directory.\n",
          (int)clearedDir);
      uint32 n = (uint32)res->gd.size();
      uint32 *gd = (uint32 *)SparseAlignedCalloc(MAX((uint64)n * 4, (uint64)512));
      memcpy(gd, res->gd.data(), (size_t)n * 4);
      err = SparseUtil_RWGD(se, TRUE, FALSE, gd);
      SparseAlignedFree(gd);
      if (DiskLib_IsFailure(err)) {
         Log("DISKLIB-LEGCHK: Unable to write grain directory after repairing it.\n");
         return err;
      }
   }
   // The length stays at fileSectors unless there is a tail hole. For a non-cluster extent of 1000
   // sectors with a hole of 84, the file is cut to 916, where the last grain ends.
   uint32 newLength = res->fileSectors;
   if (res->tailHole) {
      newLength -= res->tailHole;
      AIOMgrError a = AIOMgr_SetSize(se->handle, (uint64)newLength * 512);
      if (!AIOMGR_IsSuccess(a)) {
         return DiskLib_ErrorFromAIO(a);
      }
   }
   if (!se->isGrelt) {
      // Changes the header in memory only; nothing in this function writes the header to the file.
      se->legacy->freeSector = newLength;
   }
   return DISKLIBERR_SUCCESS;
}

// Accepts NULL. The entry arrays are released by hand because the back-maps are plain structs
// without destructors; the directory vector goes with the delete.
void LegacyChecker_Free(LegacyCheckResult *result)
{
   if (result) {
      Backmap_Destroy(&result->valid);
      Backmap_Destroy(&result->invalid);
      delete result;
   }
}

} // extern "C"
