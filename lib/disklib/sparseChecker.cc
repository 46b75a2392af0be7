/*
 * Checker and repair of hosted sparse extents: header fields, directory places, every
 * table entry against its redundant copy and the file's extent, grains named twice and
 * grains named by nobody. A check returns what a repair would change; repair applies it.
 *
 * Two entries naming one grain cannot be told apart (either may be the stale one), so
 * such a disk is reported as not repairable instead of being "fixed" into shared data.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <deque>
#include <vector>

#include "log.h"
#include "safeAlloc.h"
#include "sparseExtentInt.h"
#include "sparseMem.h"

// Compares grain table entries with their redundant copies by giving both values a class and
// joining the two classes into one code, which is also the index of its name in this table.
// SparseChecker_Check judges the header, then the directories, then the tables in order, while a
// Checker gathers referenced grains, fixes and verdicts. The flags carry the verdict to the
// caller, and the result carries the work. SparseChecker_Repair takes that result and applies it
// in a fixed order: file length, header flags, directories, tables, and orphaned grains last.
const char *GTECompareResultString[30] = {
   "GG", "GZ", "GE", "GD", "GX", "GG2", "ZG", "ZZ", "ZE", "ZD",
   "ZX", "INVALID", "EG", "EZ", "EE", "ED", "EX", "EE2", "DG", "DZ",
   "DE", "DD", "DX", "DD2", "XG", "XZ", "XE", "XD", "XX", "XX2",
};

// One pending change: entry gte of table gt is to become value. Repair hands it to
// SparseUtil_SetGTE, which puts the same value into the redundant table when the file keeps one.
struct SparseGTEFix {
   uint32 gt;
   uint32 gte;
   uint32 value;
};

struct SparseCheckResult {
   // Bytes after the last whole grain, or after the last whole sector in a compressed file. Repair
   // cuts them first, because its later sums take the file's end as a grain boundary.
   uint64 excessBytes;
   uint8 clearCompressedFlag;
   uint8 badGrainSize;
   uint8 badDescriptor;
   uint8 badNumGTEsPerGT;
   uint8 badRgdOffset;
   uint8 badGdOffset;
   uint8 textMode;
   uint8 rewriteDirectories;
   std::vector<SparseGTEFix> fixes;   /* applied newest first */
   uint8 zeroRedundantTables;
   // Stays 0 when tables were appended among the grains, even if orphans holds entries. Repair
   // then leaves the file's length alone.
   int32 orphanGrainsToTruncate;
   // Grain indexes counted from overHead, in ascending order. Repair relies on that order: the
   // front is the lowest hole, so once the front lies past the cut the others do too.
   std::deque<uint32> orphans;
   uint8 unrepairable;

   // Decides whether the caller gets a result. Orphans are not counted by themselves: a file whose
   // single finding is orphans that cannot be cut yields no result, though the corrupt flag is
   // set.
   bool Any() const
   {
      return excessBytes || clearCompressedFlag || badGrainSize || badDescriptor ||
             badNumGTEsPerGT || badRgdOffset || badGdOffset || textMode || rewriteDirectories ||
             !fixes.empty() || zeroRedundantTables || orphanGrainsToTruncate || unrepairable;
   }
};

namespace {

// The values are digits of the code built in Code (6 * first + second) and so also fix the order
// of the name table. Changing one means changing both.
enum { CLS_G = 0, CLS_Z = 1, CLS_E = 2, CLS_D = 3, CLS_X = 4 };
// Codes with a name, first letter for the table and second for its redundant copy: EZ is 6 * 2 + 1
// = 13. Handle uses bare numbers for some of the others.
enum { C_GG = 0, C_GZ = 1, C_GG2 = 5, C_ZG = 6, C_ZZ = 7, C_EZ = 13, C_EE = 14, C_DZ = 19,
       C_ZX = 10 };

#define CHK(fmt, ...) Log("DISKLIB-SPARSECHK: [%s] " fmt, se->path, ##__VA_ARGS__)

// State of one check. Classes depend on what was marked so far, so the same value can be G when
// first met and D later.
struct Checker {
   SparseExtent *se;
   SparseCheckFlags *flags;
   SparseCheckResult *res;
   uint64 fileEnd;       /* sectors, whole grains */
   uint64 unit;          /* grain unit for classification */
   // Grows as grains are marked; an index past its size means the grain was not referenced. Mark
   // keeps duplicate at the same size.
   std::vector<uint8> referenced;
   std::vector<uint8> duplicate;
   // The header's unclean mark as it was found. It lets Handle and the orphan search tell damage
   // that a crash explains from damage that it does not.
   bool unclean;

   // Needs v >= overHead, since the subtraction is unsigned and would wrap. Class and Mark test
   // that first.
   uint64 GrainIndex(uint32 v) const { return (v - se->hdr->overHead) / unit; }

   // Sorts a value by rising cost of belief: unallocated (0 or 1), impossible place, past the end,
   // shared, good. With unit 128, overHead 128 and fileEnd 1280, the value 1152 is G (1152 + 128 =
   // 1280 still fits), 1280 is E and 1200 is X.
   int Class(uint32 v) const
   {
      const SparseExtentHeader *h = se->hdr;
      if (v <= 1) {
         return CLS_Z;
      }
      if (v % unit != 0 || v < h->overHead) {
         return CLS_X;
      }
      // Widened to 64 bits before adding: a 32-bit sum near the top of the range would wrap and
      // pass as inside the file.
      if ((uint64)v + unit > fileEnd) {
         return CLS_E;
      }
      uint64 gi = GrainIndex(v);
      if (gi < duplicate.size() && duplicate[gi]) {
         return CLS_D;
      }
      return CLS_G;
   }

   // Joins two classes into one code. Equal classes with different values get a code of their own,
   // such as GG2 for two good grains that disagree. ZZ has no such variant, so 0 against 1 counts
   // as agreement.
   int Code(uint32 gte, uint32 rgte) const
   {
      int a = Class(gte), b = Class(rgte);
      int c = 6 * a + b;
      if (a == b && gte != rgte) {
         if (c == 0) return 5;
         if (c == 14) return 17;
         if (c == 21) return 23;
         if (c == 28) return 29;
      }
      return c;
   }

   // Notes that an entry names the grain at v; the second call for one grain makes it a duplicate.
   // Callers must not mark both copies of an entry that agree, or each grain would look shared.
   void Mark(uint32 v)
   {
      if (v < se->hdr->overHead || v >= fileEnd) {
         /* Past the end nothing can be shared or orphaned: the entry itself is resolved. */
         return;
      }
      uint64 gi = GrainIndex(v);
      if (gi >= referenced.size()) {
         referenced.resize(gi + 1);
         duplicate.resize(gi + 1);
      }
      if (referenced[gi]) {
         duplicate[gi] = 1;
         CHK("Grain #%u @%u is pointed to by multiple GTEs\n", (unsigned)gi, v);
      } else {
         referenced[gi] = 1;
      }
   }

   // Records the fix and writes nothing, so a check leaves the file as it was.
   void Resolve(uint32 g, uint32 e, uint32 v)
   {
      CHK("Resolving      GT[%d][%d] = %u\n", (int)g, (int)e, v);
      res->fixes.push_back({g, e, v});
   }

   // Sets notUnclean as well: an unclean shutdown is not accepted as the reason for this kind of
   // damage.
   void Unrepairable()
   {
      flags->corrupt = 1;
      flags->unrepairable = 1;
      flags->notUnclean = 1;
      res->unrepairable = 1;
   }

   // Turns the code of one entry pair into a fix or a verdict. Pass hasRedundant as true when the
   // table has no redundant place; the caller then gives the same value twice, and the entry is
   // judged alone.
   void Handle(uint32 g, uint32 e, uint32 gte, uint32 rgte, int code, bool hasRedundant)
   {
      if (!hasRedundant) {
         if (code != 1 && code != 7 && code != 10 && code != 13 && code != 19) {
            CHK("Non-zero RGTE[%d][%d] = %u\n", (int)g, (int)e, rgte);
            res->zeroRedundantTables = 1;
            flags->corrupt = 1;
            flags->notUnclean = 1;
         }
         // Drops the second class and doubles the first, so the table is judged without its copy:
         // EZ, 13, becomes 7 * (13 / 6) = 14, which is EE. Setting rgte to gte keeps the log line
         // in step.
         code = 7 * (code / 6);
         rgte = gte;
      }
      if (code == C_GG || code == C_ZZ) {
         return;
      }
      CHK("GT Error (%s): GT[%d][%d] = %u / %u\n", GTECompareResultString[code], (int)g, (int)e,
          gte, rgte);
      flags->corrupt = 1;
      // Pairs that an interrupted write can leave: one copy updated and the other not, or an entry
      // naming data past the file's end. With the unclean mark set these do not raise notUnclean.
      bool uncleanExplains = code == C_GZ || code == C_ZG || code == 8 || code == C_EZ ||
                             code == C_EE;
      if (!(uncleanExplains && unclean)) {
         flags->notUnclean = 1;
      }
      switch (code) {
      // The table's own value is kept: either it names a good grain, or it is unallocated and the
      // copy is past the end or impossible.
      case 1: case 2: case 4: case 8: case 10:
         Resolve(g, e, gte);
         break;
      case 6: case 12: case 13: case 24: case 25:
         // Here the redundant value is kept. ZG takes the copy's grain, as the copy may have been
         // written first; EG and XG do the same for a table entry that cannot be right.
         Resolve(g, e, rgte);
         break;
      // Both copies name the same place past the end, so there is no data to keep and the entry
      // becomes unallocated.
      case 14:
         Resolve(g, e, 0);
         break;
      default:
         /* Entries naming shared grains, or values neither copy can vouch for. */
         Unrepairable();
         break;
      }
   }
};

} // namespace

extern "C" {

// Success means the check could run, not that the disk is good: findings come back through flags
// and *result, which stays NULL when there is nothing to repair. The caller frees a result with
// SparseChecker_Free. The flags are only added to, so they must start cleared.
DiskLibError SparseChecker_Check(SparseExtent *se, SparseCheckFlags *flags,
                                 SparseCheckResult **result)
{
   *result = NULL;
   if (diskLibMiscOptions.sparseCheckOff) {
      Log("DISKLIB-SPARSECHK:  Sparse checker has been disabled\n");
      return DISKLIBERR_SUCCESS;
   }
   if (se->hdr == NULL) {
      return DISKLIBERR_SUCCESS;
   }
   const SparseExtentHeader *h = se->hdr;
   uint64 size = 0;
   AIOMgrError a = AIOMgr_GetSize(se->handle, &size);
   if (!AIOMGR_IsSuccess(a)) {
      return DiskLib_ErrorFromAIO(a);
   }
   SparseCheckResult *res = new SparseCheckResult();
   Checker c{se, flags, res, 0, 1, {}, {}, h->uncleanShutdown != 0};
   bool compressed = h->compression != 0;
   uint64 grainBytes = compressed ? 512 : h->grainSize * 512;
   // With 128-sector grains a grain is 65536 bytes: a file of 1000000 bytes has 1000000 % 65536 =
   // 16960 excess bytes, and fileEnd becomes 983040 / 512 = 1920 sectors.
   res->excessBytes = size % grainBytes;
   c.fileEnd = (size - res->excessBytes) / 512;
   c.unit = compressed ? 1 : h->grainSize;
   if (res->excessBytes) {
      CHK("%llu excess bytes at end of file\n", (unsigned long long)res->excessBytes);
      flags->corrupt = 1;
   }
   // For header fields on which the place of the tables depends. headerUnusable ends the check
   // before a table is read.
   auto headerFatal = [&]() {
      flags->corrupt = flags->unrepairable = flags->notUnclean = flags->headerUnusable = 1;
   };
   uint64 e = c.fileEnd;
   DiskLibError err = DISKLIBERR_SUCCESS;
   if ((h->flags & SPARSEFLAG_NEWLINE_TEST) &&
       (h->newlineTest[0] != SPARSE_NL_TEST_1 || h->newlineTest[1] != SPARSE_NL_TEST_2 ||
        h->newlineTest[2] != SPARSE_NL_TEST_3 || h->newlineTest[3] != SPARSE_NL_TEST_4)) {
      CHK("The file appears to have been copied in text mode, with newline conversion.\n");
      res->textMode = 1;
      flags->corrupt = flags->unrepairable = flags->headerUnusable = 1;
      goto done;
   }
   if (h->flags & ~0x30007u) {
      CHK("Unknown flags: %08x -ok\n", h->flags);
   }
   if ((h->flags & SPARSEFLAG_COMPRESSED) && h->compression == 0) {
      CHK("Compressed flag set but extent not compressed\n");
      res->clearCompressedFlag = 1;
      flags->corrupt = 1;
   }
   if (h->capacity >= (CONST64U(1) << 32)) {
      CHK("Invalid capacity: %llu\n", (unsigned long long)h->capacity);
      headerFatal();
   }
   if (!SparseUtil_GrainSizeValid(h->grainSize, FALSE)) {
      CHK("Invalid grainsize: %llu\n", (unsigned long long)h->grainSize);
      res->badGrainSize = 1;
      headerFatal();
   }
   // Either no descriptor at all, or one that lies inside the file. The comparison of the sum with
   // the offset catches a 64-bit overflow, which would otherwise make a huge size look small.
   if (!((h->descriptorOffset == 0 && h->descriptorSize == 0) ||
         (h->descriptorOffset >= 1 && h->descriptorOffset < e &&
          h->descriptorOffset + h->descriptorSize >= h->descriptorOffset &&
          h->descriptorOffset + h->descriptorSize < e))) {
      CHK("Invalid descriptor offset (%llu) or size (%llu)\n",
          (unsigned long long)h->descriptorOffset, (unsigned long long)h->descriptorSize);
      res->badDescriptor = 1;
      flags->corrupt = flags->notUnclean = flags->unrepairable = 1;
   }
   // A power of two has no bit in common with the number below it: 512 & 511 is 0, while 520 & 519
   // is 512. Zero passes here and is caught before the tables are read.
   if (h->numGTEsPerGT & (h->numGTEsPerGT - 1)) {
      CHK("Invalid numGTEsPerGT %d\n", (int)h->numGTEsPerGT);
      res->badNumGTEsPerGT = 1;
      headerFatal();
   }
   {
      uint32 n = SparseHeader_NumGDEs(h);
      uint32 gdSec = SparseUtil_GDSectors(n);
      uint32 gtSec = SparseUtil_GTSectors(h->numGTEsPerGT);
      uint64 md = SparseUtil_MetadataSectors(n, h->numGTEsPerGT, TRUE);
      bool markers = (h->flags & SPARSEFLAG_MARKERS) != 0;
      // Files with markers skip both tests, and the table walk as well, since their directory need
      // not lie at a pregenerated place.
      if (!markers) {
         if (!(h->rgdOffset >= 1 && h->rgdOffset < e && h->rgdOffset + md < e)) {
            CHK("Invalid rgdOffset %llu\n", (unsigned long long)h->rgdOffset);
            res->badRgdOffset = 1;
            headerFatal();
         }
         if (!(h->gdOffset >= 1 && h->gdOffset < e && h->gdOffset + md < e)) {
            CHK("Invalid gdOffset %llu\n", (unsigned long long)h->gdOffset);
            res->badGdOffset = 1;
            headerFatal();
         }
      }
      if (flags->headerUnusable || markers || h->numGTEsPerGT == 0 || n == 0) {
         goto done;
      }
      bool hasRedundant = (h->flags & SPARSEFLAG_REDUNDANT_GD) != 0;
      std::vector<uint32> gd(n), rgd(n);
      uint32 *gdBuf = (uint32 *)SparseAlignedCalloc((uint64)n * 4 + 512);
      err = SparseUtil_RWGD(se, FALSE, FALSE, gdBuf);
      if (DiskLib_IsFailure(err)) {
         Warning("DISKLIB-SPARSECHK: [%s] Couldn't read GD\n", se->path);
         SparseAlignedFree(gdBuf);
         delete res;
         return err;
      }
      memcpy(gd.data(), gdBuf, (size_t)n * 4);
      err = SparseUtil_RWGD(se, FALSE, TRUE, gdBuf);
      if (DiskLib_IsFailure(err)) {
         Warning("DISKLIB-SPARSECHK: [%s] Couldn't read RGD\n", se->path);
         SparseAlignedFree(gdBuf);
         delete res;
         return err;
      }
      memcpy(rgd.data(), gdBuf, (size_t)n * 4);
      SparseAlignedFree(gdBuf);

      /* Where each table is read: its pregenerated place, or where the I/O path put it. */
      std::vector<uint64> gtAt(n), rgtAt(n);
      bool appendedTables = false;
      for (uint32 i = 0; i < n; i++) {
         // Pregenerated tables follow their directory without gaps: with gdOffset 100, gdSec 1 and
         // gtSec 4, table 3 belongs at 100 + 1 + 12 = 113.
         uint64 place = h->gdOffset + gdSec + (uint64)i * gtSec;
         uint64 rplace = h->rgdOffset + gdSec + (uint64)i * gtSec;
         gtAt[i] = place;
         rgtAt[i] = rplace;
         // An appended table starts past the metadata on a grain boundary and lies wholly inside
         // the file. CreateGT places tables this way in uncompressed hosted extents.
         bool appended = gd[i] >= h->overHead && (uint64)gd[i] + gtSec <= e &&
                         gd[i] % h->grainSize == 0;
         if (gd[i] == place && rgd[i] == rplace) {
            continue;
         }
         if (appended) {
            /* A table created on demand: it takes its grain, and has no redundant copy. */
            gtAt[i] = gd[i];
            rgtAt[i] = 0;
            c.Mark(gd[i]);
            appendedTables = true;
            continue;
         }
         CHK("Invalid GD or RGD [%d]: %u,%u vs. %u,%u\n", (int)i, gd[i], rgd[i],
             (unsigned)place, (unsigned)rplace);
         // The tables are still read at their pregenerated places, so the walk goes on while the
         // directories wait for repair.
         res->rewriteDirectories = 1;
         flags->corrupt = flags->notUnclean = 1;
      }

      uint32 per = h->numGTEsPerGT;
      /*
       * Tables at their pregenerated places lie one after another, so a run of them is
       * read at once: a large disk has thousands, and one read each made the check (run
       * at every writable open and close) grow with the disk's size. A run whose read
       * fails is read again table by table, so an error stops at the same table.
       */
      const uint32 kRun = (uint32)MAX(1, (1u << 16) / ((uint64)per * 4));
      uint32 *gts = (uint32 *)SparseAlignedMalloc((uint64)per * 4 * kRun);
      uint32 *rgts = (uint32 *)SparseAlignedMalloc((uint64)per * 4 * kRun);
      uint32 runStart = 0, runLen = 0;
      bool runGT = false, runRGT = false;
      for (uint32 i = 0; i < n && DiskLib_IsSuccess(err); i++) {
         bool rgtHere = rgtAt[i] != 0;
         // Starts a new run once the last one is used up; the first turn gets here because runLen
         // is 0. A run needs neighbouring places in both copies, or no redundant copy throughout.
         if (i >= runStart + runLen) {
            runStart = i;
            runLen = 1;
            while (runLen < kRun && i + runLen < n &&
                   gtAt[i + runLen] == gtAt[i] + (uint64)runLen * gtSec &&
                   (rgtAt[i + runLen] != 0) == rgtHere &&
                   (!rgtHere || rgtAt[i + runLen] == rgtAt[i] + (uint64)runLen * gtSec)) {
               runLen++;
            }
            runGT = runLen > 1 &&
                    DiskLib_IsSuccess(SparseUtil_RWGT(se, FALSE, gtAt[i], runLen, gts));
            runRGT = runGT && rgtHere &&
                     DiskLib_IsSuccess(SparseUtil_RWGT(se, FALSE, rgtAt[i], runLen, rgts));
         }
         // After a failed or single-table run the buffer holds one table at its start, so the
         // index falls back to 0. The redundant side falls back separately.
         uint32 *gt = gts + (uint64)(runGT ? i - runStart : 0) * per;
         uint32 *rgt = rgts + (uint64)(runRGT ? i - runStart : 0) * per;
         if (!runGT) {
            err = SparseUtil_RWGT(se, FALSE, gtAt[i], 1, gt);
            if (DiskLib_IsFailure(err)) {
               CHK("Couldn't read GT\n");
               break;
            }
         }
         if (rgtHere) {
            if (!runRGT) {
               err = SparseUtil_RWGT(se, FALSE, rgtAt[i], 1, rgt);
               if (DiskLib_IsFailure(err)) {
                  CHK("Couldn't read RGT\n");
                  break;
               }
            }
         } else {
            // Without a redundant copy the table is compared with itself, which makes the pair
            // agree.
            rgt = gt;
         }
         /* Entries of 0 or 1 in both copies are clean unallocated grains: nothing to do. */
         uint32 bits = 0;
         for (uint32 j = 0; j < per; j++) {
            bits |= (gt[j] | rgt[j]) & ~1u;
         }
         if (bits == 0) {
            continue;
         }
         for (uint32 j = 0; j < per; j++) {
            // This code serves the marking alone. Marking can turn a grain from G to D, so the
            // pair is classified again for Handle: a grain already named by an earlier table gives
            // GG here and DD there.
            int d = c.Code(gt[j], rgt[j]);
            if (d <= 5 || (d >= 12 && d <= 17)) {
               c.Mark(gt[j]);
            }
            // The redundant value is marked only where it differs, so that a pair that agrees
            // counts its grain once.
            if ((d == 2 || d == 5 || d == 6 || d == 8 || d == 12 || d == 15 || d == 18 ||
                 d == 24 || d == 26) && rgt[j] != gt[j]) {
               c.Mark(rgt[j]);
            }
            c.Handle(i, j, gt[j], rgt[j], c.Code(gt[j], rgt[j]), hasRedundant || !rgtHere);
         }
      }
      SparseAlignedFree(gts);
      SparseAlignedFree(rgts);
      if (DiskLib_IsFailure(err)) {
         CHK("Unable to generate bitmaps and classify\n");
         delete res;
         return err;
      }
      // The first entry naming a shared grain was passed as good before the second one appeared.
      // This sweep catches the grain whichever entry came first.
      for (size_t gi = 0; gi < c.duplicate.size(); gi++) {
         if (c.duplicate[gi]) {
            c.Unrepairable();
         }
      }
      // Compressed blocks differ in length and have no grain index to miss, so orphans are sought
      // in uncompressed files.
      if (!compressed && e > h->overHead) {
         uint64 grains = (e - h->overHead) / h->grainSize;
         for (uint64 gi = 0; gi < grains; gi++) {
            if (gi < c.referenced.size() && c.referenced[gi]) {
               continue;
            }
            CHK("Grain #%u @%llu is orphaned.\n", (unsigned)gi,
                (unsigned long long)(h->overHead + gi * c.unit));
            res->orphans.push_back((uint32)gi);
            flags->corrupt = 1;
            // A crash between appending a grain and writing its table entry leaves just such an
            // orphan, so an unclean file is not blamed further for it.
            if (!c.unclean) {
               flags->notUnclean = 1;
            }
         }
         if (!res->orphans.empty()) {
            CHK("%u orphan(s) detected\n", (unsigned)res->orphans.size());
            /* Moving grains would not move tables appended among them: keep the space. */
            res->orphanGrainsToTruncate = appendedTables ? 0 : (int32)res->orphans.size();
         }
      }
   }
done:
   if (res->Any()) {
      *result = res;
   } else {
      delete res;
   }
   return DISKLIBERR_SUCCESS;
}

// Applies a result to the file it was made from, with nothing written in between: the grain
// indexes, table indexes and sizes in it are those of the check. The result stays the caller's. A
// failure returns at once and leaves the earlier steps done.
DiskLibError SparseChecker_Repair(SparseExtent *se, SparseCheckResult *res)
{
   SparseExtentHeader *h = se->hdr;
   if (h == NULL || res == NULL) {
      return DISKLIBERR_SUCCESS;
   }
   // Refused before the first write, so a file beyond repair is left as it was found.
   if (res->unrepairable || res->badGrainSize || res->badDescriptor || res->badNumGTEsPerGT ||
       res->badRgdOffset || res->badGdOffset || res->textMode) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_NEEDSREPAIR);
   }
   uint64 size = 0;
   AIOMgrError a = AIOMgr_GetSize(se->handle, &size);
   if (!AIOMGR_IsSuccess(a)) {
      return DiskLib_ErrorFromAIO(a);
   }
   if (res->excessBytes) {
      CHK("Truncating %llu bytes from EOF (newsize: %llu)\n",
          (unsigned long long)res->excessBytes, (unsigned long long)(size - res->excessBytes));
      a = AIOMgr_SetSize(se->handle, size - res->excessBytes);
      if (!AIOMGR_IsSuccess(a)) {
         return DiskLib_ErrorFromAIO(a);
      }
      size -= res->excessBytes;
   }
   if (res->clearCompressedFlag) {
      // Changes the header in memory; the file gets it with the next SparseUtil_WriteHeader, such
      // as the one in SparseClose.
      h->flags &= ~SPARSEFLAG_COMPRESSED;
      h->version = SparseHeader_VersionFromFlags(h->flags);
   }
   uint32 n = SparseHeader_NumGDEs(h);
   uint32 gdSec = SparseUtil_GDSectors(n);
   uint32 gtSec = SparseUtil_GTSectors(h->numGTEsPerGT);
   DiskLibError err = DISKLIBERR_SUCCESS;
   if (res->rewriteDirectories) {
      CHK("Rewriting GD/RGD to pregenerated values\n");
      uint32 *gd = (uint32 *)SparseAlignedCalloc((uint64)n * 4 + 512);
      for (uint32 i = 0; i < n; i++) {
         gd[i] = (uint32)(h->gdOffset + gdSec + (uint64)i * gtSec);
      }
      err = SparseUtil_RWGD(se, TRUE, FALSE, gd);
      if (DiskLib_IsFailure(err)) {
         Warning("DISKLIB-SPARSECHK: [%s] Unable to write out corrected GD\n", se->path);
      } else {
         for (uint32 i = 0; i < n; i++) {
            gd[i] = (uint32)(h->rgdOffset + gdSec + (uint64)i * gtSec);
         }
         err = SparseUtil_RWGD(se, TRUE, TRUE, gd);
         if (DiskLib_IsFailure(err)) {
            Warning("DISKLIB-SPARSECHK: [%s] Unable to write out corrected RGD\n", se->path);
         }
      }
      SparseAlignedFree(gd);
      if (DiskLib_IsFailure(err)) {
         return err;
      }
   }
   if (res->zeroRedundantTables && h->rgdOffset) {
      uint32 *z = (uint32 *)SparseAlignedCalloc((uint64)h->numGTEsPerGT * 4);
      for (uint32 i = 0; i < n && DiskLib_IsSuccess(err); i++) {
         err = SparseUtil_RWGT(se, TRUE, h->rgdOffset + gdSec + (uint64)i * gtSec, 1, z);
      }
      SparseAlignedFree(z);
      if (DiskLib_IsFailure(err)) {
         Warning("DISKLIB-SPARSECHK: [%s] Unable to write out corrected RGT\n", se->path);
         return err;
      }
   }
   // Counts an unsigned index down from size - 1 to 0; an empty list never enters the loop.
   for (size_t k = res->fixes.size(); k-- > 0;) {
      const SparseGTEFix &f = res->fixes[k];
      err = SparseUtil_SetGTE(se, f.gt, f.gte, f.value);
      if (DiskLib_IsFailure(err)) {
         return err;
      }
   }
   if (res->orphanGrainsToTruncate > 0) {
      uint64 e = size / 512;
      // Takes 128-sector grains from sector 128 and a file of 1408 sectors, so ten grains, with 2
      // and 7 orphaned. The cut is 1408 - 256 = 1152. Grain 8 at 1152 moves to 128 + 2 * 128 = 384
      // and grain 9 at 1280 moves to 1024, after which nothing past 1152 is in use.
      uint64 cut = e - (uint64)res->orphanGrainsToTruncate * h->grainSize;
      uint32 per = h->numGTEsPerGT;
      uint32 *gt = (uint32 *)SparseAlignedCalloc((uint64)per * 4);
      uint8 *grain = (uint8 *)SparseAlignedMalloc(h->grainSize * 512);
      for (uint32 i = 0; i < n && DiskLib_IsSuccess(err) && !res->orphans.empty(); i++) {
         err = SparseUtil_RWGT(se, FALSE, h->gdOffset + gdSec + (uint64)i * gtSec, 1, gt);
         for (uint32 j = 0; j < per && DiskLib_IsSuccess(err) && !res->orphans.empty(); j++) {
            if (gt[j] <= 1 || gt[j] < cut) {
               continue;
            }
            uint64 hole = res->orphans.front();
            uint64 target = h->overHead + hole * h->grainSize;
            // A hole past the cut disappears with the truncation and needs no filling.
            if (target >= cut) {
               break;
            }
            CHK("Moving grain GT[%d][%d] = %u to @%llu to fill hole\n", (int)i, (int)j, gt[j],
                (unsigned long long)target);
            // The data is copied before the entry is changed, so a stop in between leaves the
            // entry on the old, still intact grain. The file is cut after the moves have
            // succeeded.
            AIOMgrError r = SparseSyncIO(se->handle, grain, h->grainSize * 512, FALSE,
                                         (uint64)gt[j] * 512);
            if (AIOMGR_IsSuccess(r)) {
               se->wroteMetadata = TRUE;
               r = SparseSyncIO(se->handle, grain, h->grainSize * 512, TRUE, target * 512);
            }
            err = DiskLib_ErrorFromAIO(r);
            if (DiskLib_IsSuccess(err)) {
               err = SparseUtil_SetGTE(se, i, j, (uint32)target);
               gt[j] = (uint32)target;
            }
            res->orphans.pop_front();
         }
      }
      SparseAlignedFree(gt);
      SparseAlignedFree(grain);
      if (DiskLib_IsFailure(err)) {
         return err;
      }
      CHK("Truncating %d grain(s) for orphan removal\n", (int)res->orphanGrainsToTruncate);
      a = AIOMgr_SetSize(se->handle, cut * 512);
      if (!AIOMGR_IsSuccess(a)) {
         return DiskLib_ErrorFromAIO(a);
      }
      res->orphans.clear();
   }
   return DISKLIBERR_SUCCESS;
}

void SparseChecker_Free(SparseCheckResult *result)
{
   // A NULL result is allowed, as delete ignores it; FreeCheck depends on this for legacy extents.
   delete result;
}

} // extern "C"
