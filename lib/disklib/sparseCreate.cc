/*
 * Creation of new sparse extent files (hosted and legacy): header, optional embedded
 * descriptor area, the directory copies with their preallocated tables, and the file's
 * length. A failed creation leaves no file behind.
 */
#include <errno.h>
#include <string.h>

#include <vector>

#include "diskLibInt.h"
#include "file.h"
#include "fileIO.h"
#include "log.h"
#include "sparseExtentInt.h"
#include "sparseMem.h"

namespace {

// Lays out a new extent file from front to back, with q as the next sector to fill. SparseCreate
// writes the header, then the zeroed descriptor area, then one or two directory copies, and
// finally sets a hosted file's length. Each step starts where the last one ended, so the order of
// the steps is the layout. WriteAt takes its length in bytes but its place in sectors.
// SparseExtentCreateSize works out the space in advance and touches no file.
DiskLibError WriteAt(AIOHandle *h, const void *buf, uint64 bytes, uint64 sector)
{
   return DiskLib_ErrorFromAIO(SparseSyncIO(h, (void *)buf, bytes, TRUE, sector * 512));
}

} // namespace

// These declarations give the definitions below C linkage; a definition that follows without
// extern "C" keeps the linkage declared first.
extern "C" DiskLibError SparseCreate(const DiskLibExtentCreateParam *p, DiskLibSectorCipher *c,
                                     SectorType firstSector, DiskLibProgress *progress);
extern "C" DiskLibError SparseExtentCreateSize(const DiskLibExtentCreateParam *p,
                                               DiskLibSpaceList **list, Bool *fits);

/*
 * What a new file takes on its file system right after creation: only the metadata, since
 * grains are added as they are written. Whether the file system could ever hold the file
 * at full size is judged on metadata plus the whole capacity.
 */
DiskLibError SparseExtentCreateSize(const DiskLibExtentCreateParam *p, DiskLibSpaceList **list,
                                    Bool *fits)
{
   const auto &sp = p->u.sparse;
   uint64 overhead;
   if (sp.sparseLegacyType == 1) {
      // The same default as in SparseCreate. The two must agree, or the space asked for would not
      // be that of the file created.
      uint32 per = diskLibMiscOptions.gtEntries ? diskLibMiscOptions.gtEntries : 512;
      overhead = SparseUtil_HostedOverhead(p->length, sp.grainSize, per, sp.embeddedDescSize);
   } else {
      uint32 numGDEs = SparseUtil_NumGDEs(p->length, sp.grainSize, LEGACY_GTES_PER_GT);
      // The 4 is the legacy header: 2048 bytes, or four sectors. With dynamically allocated tables
      // the directory alone is counted.
      overhead = 4 + sp.embeddedDescSize +
                 SparseUtil_MetadataSectors(numGDEs, LEGACY_GTES_PER_GT, !sp.dynamicAllocGT);
   }
   DiskLibAddSpaceNeeded(list, p->backingFile, overhead);
   *fits = File_SupportsFileSize(p->backingFile, (overhead + p->length) * 512);
   return DISKLIBERR_SUCCESS;
}

DiskLibError SparseCreate(const DiskLibExtentCreateParam *p, DiskLibSectorCipher *c,
                          SectorType firstSector, DiskLibProgress *progress)
{
   const auto &sp = p->u.sparse;
   AIOHandle *h = NULL;
   AIOMgrError a = AIOMgr_Open(&h, p->backingFile,
                               FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                               FILEIO_OPEN_CREATE_SAFE, "Simple");
   if (!AIOMGR_IsSuccess(a)) {
      Log("DISKLIB-SPARSE: failed to create backing file \"%s\" (%d)\n", p->backingFile,
          (int)a);
      // Returns here instead of going to fail, so that a file already at that path is not
      // unlinked.
      return DiskLib_ErrorFromAIO(a);
   }
   DiskLibError err = DISKLIBERR_SUCCESS;
   uint64 q = 0;
   uint32 per;
   uint32 numGDEs;
   bool hosted = sp.sparseLegacyType == 1;
   uint64 grain = sp.grainSize;
   bool markers = sp.streamOptimized;
   int line = 0;
   if (!hosted) {
      const SparseLegacyCreateInfo *li = (const SparseLegacyCreateInfo *)sp.legacyMagic;
      per = LEGACY_GTES_PER_GT;
      LegacySparseHeader l;
      memset(&l, 0, sizeof l);
      l.magicNumber = LEGACY_SPARSE_MAGICNUMBER;
      l.version = 3;
      // The two values differ in the lowest bit, which is set for a root disk.
      l.flags = li->isRoot ? 0x1B : 0x1A;
      l.numSectors = li->isRoot ? (uint32)p->length : li->capacity;
      l.grainSize = (uint32)grain;
      l.rootOffset = 4;
      // Rounds up, so a last, partly used table still gets its entry: grain 128 gives 65536
      // sectors per entry, and 100000 sectors need 2.
      l.numRootEntries = (uint32)((p->length + grain * 512 - 1) / (grain * 512));
      numGDEs = l.numRootEntries;
      // The first sector after the header and metadata, where the first grain or later table can
      // go.
      l.freeSector = (uint32)(4 + SparseUtil_MetadataSectors(numGDEs, per, !sp.dynamicAllocGT));
      if (li->isRoot) {
         // The length is stored as a geometry of length x 1 x 1, so that the product which
         // SparseGetDescriptorParams takes for the capacity is the length itself.
         l.u.root.cylinders = (uint32)p->length;
         l.u.root.heads = 1;
         l.u.root.sectors = 1;
         l.totalCylinders = li->cylinders;
         l.totalHeads = li->totalHeads;
         l.totalSectors = li->totalSectors;
         l.totalCapacity = li->totalCapacity;
      } else {
         memcpy(l.u.child.parentFileName, li->parentFileName, LEGACY_PARENT_NAME_LEN);
         l.u.child.parentGeneration = li->parentGeneration;
      }
      // Equal generations mean a consistent file: SparseOpen makes them differ when a check finds
      // damage.
      l.generation = l.savedGeneration = li->generation;
      // Copies at most one byte less than the field, which the memset has cleared, so the name
      // stays zero-terminated.
      memcpy(l.driveType, li->driveType, strnlen(li->driveType, sizeof l.driveType - 1));
      l.diskNum = li->diskNum;
      l.numDisks = li->numDisks;
      l.toolsVersion = li->toolsVersion;
      l.virtualHWVersion = li->virtualHWVersion ? li->virtualHWVersion : 2;
      l.singleCOWDiskSize = li->singleCOWDiskSize ? li->singleCOWDiskSize
                                                  : LEGACY_DEFAULT_COWDISKSIZE;
      uint8 *buf = (uint8 *)SparseAlignedCalloc(2048);
      LegacyHeader_ToDisk(&l, buf);
      err = WriteAt(h, buf, 2048, q);
      SparseAlignedFree(buf);
      if (DiskLib_IsFailure(err)) {
         Log("DISKLIB-SPARSE: Failed to create legacy sparse header: %d\n", (int)err);
         line = __LINE__;
         goto fail;
      }
      q += 4;
   } else {
      per = diskLibMiscOptions.gtEntries ? diskLibMiscOptions.gtEntries : 512;
      // Checked before the header goes out. The file exists already, so this failure too must pass
      // through fail to have it removed.
      if (sp.compression != 0 && DiskLibCompress_GetOps((uint16)sp.compression) == NULL) {
         Log("DISKLIB-SPARSE: Unsupported compression algorithm %d.\n", (int)sp.compression);
         err = DISKLIB_MAKE_ERROR(DISKLIBERR_CMPUNSUP);
         line = __LINE__;
         goto fail;
      }
      SparseExtentHeader hdr;
      SparseHeader_InitNew(&hdr, p->length, grain, per, sp.embeddedDescSize, markers,
                           (uint16)sp.compression, TRUE);
      numGDEs = SparseHeader_NumGDEs(&hdr);
      uint8 *buf = (uint8 *)SparseAlignedCalloc(512);
      SparseHeader_ToDisk(&hdr, buf);
      err = WriteAt(h, buf, 512, q);
      SparseAlignedFree(buf);
      if (DiskLib_IsFailure(err)) {
         Log("DISKLIB-SPARSE: Failed to create sparse header: %d\n", (int)err);
         line = __LINE__;
         goto fail;
      }
      q += 1;
   }
   if (sp.embeddedDescSize) {
      uint8 *z = (uint8 *)SparseAlignedCalloc(sp.embeddedDescSize * 512);
      err = WriteAt(h, z, sp.embeddedDescSize * 512, q);
      SparseAlignedFree(z);
      if (DiskLib_IsFailure(err)) {
         Log("DISKLIB-SPARSE: Failed to create embedded descriptor: %d\n", (int)err);
         line = __LINE__;
         goto fail;
      }
      q += sp.embeddedDescSize;
   }
   {
      bool withGTs = !sp.dynamicAllocGT;
      uint64 mdSec = SparseUtil_MetadataSectors(numGDEs, per, withGTs);
      uint32 gdSec = SparseUtil_GDSectors(numGDEs);
      uint32 gtSec = SparseUtil_GTSectors(per);
      // A hosted file gets two copies of the directory, each followed by its own tables. A legacy
      // file has one.
      int copies = hosted ? 2 : 1;
      for (int k = 0; k < copies; k++) {
         /*
          * A hosted file is grown past its metadata below, so its empty grain tables can
          * stay holes: writing them would make creating a disk cost its virtual size.
          */
         uint64 writeSec = hosted && withGTs ? gdSec : mdSec;
         uint32 *buf = (uint32 *)SparseAlignedCalloc(writeSec * 512);
         if (withGTs) {
            // The places are counted from this copy's own start: with q 1, gdSec 1 and gtSec 4 the
            // first tables lie at 2, 6 and 10. Without preallocated tables the entries stay 0, and
            // CreateGT fills them on demand.
            for (uint32 i = 0; i < numGDEs; i++) {
               buf[i] = (uint32)(q + gdSec + (uint64)i * gtSec);
            }
         }
         err = WriteAt(h, buf, writeSec * 512, q);
         SparseAlignedFree(buf);
         if (DiskLib_IsFailure(err)) {
            Log(k == 0 && copies == 2 ? "DISKLIB-SPARSE: Failed to create primary GD: %d\n"
                                      : "DISKLIB-SPARSE: Failed to create secondary GD: %d\n",
                (int)err);
            line = __LINE__;
            goto fail;
         }
         // Moves past the tables even when they were left as holes, so the second copy starts
         // after the space they will take.
         q += mdSec;
      }
   }
   if (hosted) {
      // Rounds up to a grain boundary, since uncompressed grains must start on one: q 21 with
      // grain 128 gives 128.
      uint64 end = (q + grain - 1) / grain * grain;
      uint8 *z = (uint8 *)SparseAlignedCalloc(512);
      // With markers, a zero sector after the metadata is an end-of-stream marker, which the first
      // append overwrites. Otherwise one byte is written just before the boundary, making the file
      // exactly end sectors long and leaving what was skipped as a hole that reads as zeros.
      if (markers) {
         err = WriteAt(h, z, 512, end);
      } else {
         err = DiskLib_ErrorFromAIO(SparseSyncIO(h, z, 1, TRUE, end * 512 - 1));
      }
      SparseAlignedFree(z);
      if (DiskLib_IsFailure(err)) {
         Log("DISKLIB-SPARSE: Failed to grow file: %d\n", (int)err);
         line = __LINE__;
         goto fail;
      }
   }
   AIOMgr_Close(h);
   return DISKLIBERR_SUCCESS;

fail:
   // Closes the file before unlinking it, and returns the error that led here even if the unlink
   // fails as well.
   AIOMgr_Close(h);
   if (File_Unlink(p->backingFile) != 0) {
      Log("DISKLIB-SPARSE: line %d\n", line);
      Log("DISKLIB-SPARSE: Failed to unlink '%s': %s\n", p->backingFile, strerror(errno));
   }
   return err;
}
