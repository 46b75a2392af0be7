/*
 * Sparse extent file formats: header byte order, version rules, placement arithmetic,
 * probes and dumps. See sparseFormat.h.
 */
#include "sparseFormat.h"

#include <endian.h>
#include <stdio.h>
#include <string.h>

#include "log.h"

namespace {


/*
 * Field lists of the two headers: scalars with their byte-order conversion, then byte
 * arrays copied as they are. Both directions use the same lists, little-endian
 * conversion being its own inverse.
 */
#define SPARSE_SCALARS(X)                                                      \
   X(magicNumber, 32) X(version, 32) X(flags, 32) X(capacity, 64)              \
   X(grainSize, 64) X(descriptorOffset, 64) X(descriptorSize, 64)              \
   X(numGTEsPerGT, 32) X(rgdOffset, 64) X(gdOffset, 64) X(overHead, 64)        \
   X(uncleanShutdown, 8) X(compression, 16)
#define SPARSE_ARRAYS(X) X(newlineTest) X(reserved)

#define LEGACY_SCALARS(X)                                                      \
   X(magicNumber, 32) X(version, 32) X(flags, 32) X(numSectors, 32)            \
   X(grainSize, 32) X(rootOffset, 32) X(numRootEntries, 32) X(freeSector, 32)  \
   X(generation, 32) X(savedGeneration, 32) X(diskNum, 32) X(numDisks, 32)     \
   X(totalCylinders, 32) X(totalHeads, 32) X(totalSectors, 32)                 \
   X(totalCapacity, 32) X(sequenceNumber, 32) X(singleCOWDiskSize, 32)         \
   X(virtualHWVersion, 32) X(toolsVersion, 32)
#define LEGACY_ARRAYS(X) X(name) X(description) X(driveType) X(reserved)

inline uint8 Conv8(uint8 v) { return v; }
inline uint16 Conv16(uint16 v) { return le16toh(v); }
inline uint32 Conv32(uint32 v) { return le32toh(v); }
inline uint64 Conv64(uint64 v) { return le64toh(v); }

template <typename Dst, typename Src>
void CopySparse(Dst *d, const Src *s)
{
#define CONV(f, bits) d->f = Conv##bits(s->f);
#define COPY(f) memcpy(d->f, s->f, sizeof d->f);
   SPARSE_SCALARS(CONV)
   SPARSE_ARRAYS(COPY)
}

/* The shared area holds numbers only for a ROOT file; otherwise it is the name. */
template <typename Dst, typename Src>
void CopyLegacy(Dst *d, const Src *s, uint32 hostFlags)
{
   LEGACY_SCALARS(CONV)
   LEGACY_ARRAYS(COPY)
   memcpy(&d->u, &s->u, sizeof d->u);
   if (hostFlags & LEGACYFLAG_ROOT) {
      d->u.root.cylinders = Conv32(s->u.root.cylinders);
      d->u.root.heads = Conv32(s->u.root.heads);
      d->u.root.sectors = Conv32(s->u.root.sectors);
   }
   d->u.child.parentGeneration = Conv32(s->u.child.parentGeneration);
#undef CONV
#undef COPY
}

uint64 CeilDiv(uint64 a, uint64 b) { return (a + b - 1) / b; }

void DumpEntries(const uint32 *e, uint32 n)
{
   char line[8 * 10 + 16];
   for (uint32 i = 0; i < n; i += 8) {
      int len = snprintf(line, sizeof line, "\n%4d: ", (int)i);
      for (uint32 j = i; j < n && j < i + 8; j++) {
         len += snprintf(line + len, sizeof line - len, " %8u", e[j]);
      }
      Log("%s", line);
   }
   Log("\n");
}

} // namespace

extern "C" {

void SparseHeader_FromDisk(const void *image, SparseExtentHeader *hdr)
{
   SparseExtentHeaderOnDisk d;
   memcpy(&d, image, sizeof d);
   CopySparse(hdr, &d);
}

void SparseHeader_ToDisk(const SparseExtentHeader *hdr, void *image)
{
   SparseExtentHeaderOnDisk d;
   CopySparse(&d, hdr);
   memcpy(image, &d, sizeof d);
}

void LegacyHeader_FromDisk(const void *image, LegacySparseHeader *hdr)
{
   LegacySparseHeaderOnDisk d;
   memcpy(&d, image, sizeof d);
   CopyLegacy(hdr, &d, le32toh(d.flags));
}

void LegacyHeader_ToDisk(const LegacySparseHeader *hdr, void *image)
{
   LegacySparseHeaderOnDisk d;
   CopyLegacy(&d, hdr, hdr->flags);
   memcpy(image, &d, sizeof d);
}

uint32 SparseHeader_VersionFromFlags(uint32 flags)
{
   if (flags & SPARSEFLAG_INCOMPAT_FLAGS) {
      return 3;
   }
   return (flags & SPARSEFLAG_ZERO_GTE) ? 2 : 1;
}

SparseVersionCheck SparseHeader_CheckVersion(SparseExtentHeader *hdr, const char **reason)
{
   if (reason) {
      *reason = NULL;
   }
   if (hdr->version > SPARSE_VERSION_MAX) {
      if (reason) {
         *reason = "Unsupported file header version.";
      }
      return SPARSE_VERSION_UNSUPPORTED;
   }
   if (hdr->version == SPARSE_VERSION_MAX) {
      if (hdr->flags & SPARSEFLAG_INCOMPAT_FLAGS & ~SPARSEFLAG_KNOWN_INCOMPAT) {
         if (reason) {
            *reason = "Unsupported incompatible flags.";
         }
         return SPARSE_VERSION_BAD_FEATURE;
      }
      return SPARSE_VERSION_OK;
   }
   if (hdr->flags & SPARSEFLAG_INCOMPAT_FLAGS) {
      /*
       * A compression bit in a header that predates compression cannot be dropped:
       * reading deflated grains as plain data would hand the guest garbage, and the next
       * header write would make that permanent.
       */
      if (hdr->flags & SPARSEFLAG_COMPRESSED) {
         if (reason) {
            *reason = "Unsupported incompatible flags.";
         }
         return SPARSE_VERSION_BAD_FEATURE;
      }
      Warning("DISKLIB-SPARSE: Dropping incompatible flags from disk whose version "
              "pre-dates incompatible flags.\n");
      hdr->flags &= ~SPARSEFLAG_INCOMPAT_FLAGS;
   }
   return SPARSE_VERSION_OK;
}

Bool SparseUtil_GrainSizeValid(uint64 grainSize, Bool isGrelt)
{
   if (grainSize == 0 || (grainSize & (grainSize - 1)) != 0) {
      return FALSE;
   }
   return isGrelt || grainSize >= 8;
}

uint32 SparseUtil_NumGDEs(uint64 capacity, uint64 grainSize, uint32 gtesPerGT)
{
   uint64 coverage = grainSize * gtesPerGT;
   if (coverage == 0) {
      return 0;
   }
   return (uint32)CeilDiv(capacity, coverage);
}

uint32 SparseUtil_GDSectors(uint32 numGDEs)
{
   return (uint32)CeilDiv((uint64)numGDEs * 4, SPARSE_SECTOR_SIZE);
}

uint32 SparseUtil_GTSectors(uint32 gtesPerGT)
{
   return (uint32)CeilDiv((uint64)gtesPerGT * 4, SPARSE_SECTOR_SIZE);
}

uint64 SparseUtil_MetadataSectors(uint32 numGDEs, uint32 gtesPerGT, Bool withGTs)
{
   uint64 md = SparseUtil_GDSectors(numGDEs);
   if (withGTs) {
      md += (uint64)numGDEs * SparseUtil_GTSectors(gtesPerGT);
   }
   return md;
}

uint64 SparseUtil_HostedOverhead(uint64 capacity, uint64 grainSize, uint32 gtesPerGT,
                                 uint64 descSectors)
{
   uint32 n = SparseUtil_NumGDEs(capacity, grainSize, gtesPerGT);
   uint64 used = 1 + descSectors + 2 * SparseUtil_MetadataSectors(n, gtesPerGT, TRUE);
   return CeilDiv(used, grainSize) * grainSize;
}

uint32 SparseHeader_NumGDEs(const SparseExtentHeader *hdr)
{
   return SparseUtil_NumGDEs(hdr->capacity, hdr->grainSize, hdr->numGTEsPerGT);
}

uint64 LegacyHeader_Capacity(const LegacySparseHeader *hdr, uint64 firstSector)
{
   if (!(hdr->flags & LEGACYFLAG_BIG)) {
      if (hdr->flags & LEGACYFLAG_ROOT) {
         return (uint64)hdr->u.root.cylinders * hdr->u.root.heads * hdr->u.root.sectors;
      }
      return hdr->numSectors;
   }
   uint64 a = (hdr->flags & LEGACYFLAG_ROOT) ? hdr->totalCapacity
                                             : MAX(hdr->totalCapacity, hdr->numSectors);
   uint64 single = hdr->singleCOWDiskSize ? hdr->singleCOWDiskSize
                                          : LEGACY_DEFAULT_COWDISKSIZE;
   return MIN(single, a - firstSector);
}

uint32 LegacyHeader_GTEsPerGT(Bool isGrelt)
{
   return isGrelt ? GRELT_GTES_PER_GT : LEGACY_GTES_PER_GT;
}

uint64 LegacyHeader_Overhead(const LegacySparseHeader *hdr)
{
   return 4 + SparseUtil_GDSectors(hdr->numRootEntries) +
          (uint64)hdr->numRootEntries * SparseUtil_GTSectors(LEGACY_GTES_PER_GT);
}

void SparseHeader_InitNew(SparseExtentHeader *hdr, uint64 capacity, uint64 grainSize,
                          uint32 gtesPerGT, uint64 descSectors, Bool markers,
                          uint16 compression, Bool withRedundant)
{
   memset(hdr, 0, sizeof *hdr);
   hdr->magicNumber = SPARSE_MAGICNUMBER;
   hdr->flags = SPARSEFLAG_NEWLINE_TEST;
   if (markers) {
      hdr->flags |= SPARSEFLAG_MARKERS;
   }
   if (compression != SPARSE_COMPRESSALGORITHM_NONE) {
      hdr->flags |= SPARSEFLAG_COMPRESSED;
   }
   if (compression == SPARSE_COMPRESSALGORITHM_NONE && !markers && withRedundant) {
      hdr->flags |= SPARSEFLAG_REDUNDANT_GD;
   }
   hdr->version = SparseHeader_VersionFromFlags(hdr->flags);
   hdr->capacity = capacity;
   hdr->grainSize = grainSize;
   hdr->numGTEsPerGT = gtesPerGT;
   if (descSectors) {
      hdr->descriptorOffset = 1;
      hdr->descriptorSize = descSectors;
   }
   uint32 n = SparseUtil_NumGDEs(capacity, grainSize, gtesPerGT);
   uint64 md = SparseUtil_MetadataSectors(n, gtesPerGT, TRUE);
   uint64 first = 1 + descSectors;
   if (markers) {
      hdr->rgdOffset = 0;
      hdr->gdOffset = first;
   } else {
      hdr->rgdOffset = first;
      hdr->gdOffset = first + md;
   }
   hdr->overHead = SparseUtil_HostedOverhead(capacity, grainSize, gtesPerGT, descSectors);
   hdr->uncleanShutdown = 0;
   hdr->newlineTest[0] = SPARSE_NL_TEST_1;
   hdr->newlineTest[1] = SPARSE_NL_TEST_2;
   hdr->newlineTest[2] = SPARSE_NL_TEST_3;
   hdr->newlineTest[3] = SPARSE_NL_TEST_4;
   hdr->compression = compression;
}

Bool SparseHeader_ProbeImage(const void *image, uint64 *descOffsetBytes,
                             uint64 *descSizeBytes, uint64 *capacity)
{
   SparseExtentHeader hdr;
   SparseHeader_FromDisk(image, &hdr);
   if (hdr.magicNumber != SPARSE_MAGICNUMBER) {
      return FALSE;
   }
   if (descOffsetBytes) {
      *descOffsetBytes = hdr.descriptorOffset * SPARSE_SECTOR_SIZE;
   }
   if (descSizeBytes) {
      *descSizeBytes = hdr.descriptorSize * SPARSE_SECTOR_SIZE;
   }
   if (capacity) {
      *capacity = hdr.capacity;
   }
   return TRUE;
}

Bool LegacyHeader_ProbeImage(const void *image, uint64 imageSize, uint32 *diskNum,
                             uint32 *numDisks)
{
   if (imageSize < sizeof(LegacySparseHeader)) {
      return FALSE;
   }
   LegacySparseHeader hdr;
   LegacyHeader_FromDisk(image, &hdr);
   if (hdr.magicNumber != LEGACY_SPARSE_MAGICNUMBER) {
      return FALSE;
   }
   if (diskNum) {
      *diskNum = hdr.diskNum;
   }
   if (numDisks) {
      *numDisks = hdr.numDisks;
   }
   return TRUE;
}

void SparseUtil_DumpHeader(const char *fileName, const SparseExtentHeader *h)
{
   Log("DISKLIB-SPUTIL: ****** Dumping sparse header of \"%s\" ******\n", fileName);
   Log("DISKLIB-SPUTIL: \tmagicNumber:      %#x\n", h->magicNumber);
   Log("DISKLIB-SPUTIL: \tversion:          %#x\n", h->version);
   Log("DISKLIB-SPUTIL: \tflags:            %#x\n", h->flags);
   Log("DISKLIB-SPUTIL: \tcapacity:         %llu\n", (unsigned long long)h->capacity);
   Log("DISKLIB-SPUTIL: \tgrainSize:        %llu\n", (unsigned long long)h->grainSize);
   Log("DISKLIB-SPUTIL: \tdescriptorOffset: %llu\n",
       (unsigned long long)h->descriptorOffset);
   Log("DISKLIB-SPUTIL: \tdescriptorSize:   %llu\n", (unsigned long long)h->descriptorSize);
   Log("DISKLIB-SPUTIL: \tnumGTEsPerGT:     %d\n", (int)h->numGTEsPerGT);
   Log("DISKLIB-SPUTIL: \trgdOffset:        %llu\n", (unsigned long long)h->rgdOffset);
   Log("DISKLIB-SPUTIL: \tgdOffset:         %llu\n", (unsigned long long)h->gdOffset);
   Log("DISKLIB-SPUTIL: \toverHead:         %llu\n", (unsigned long long)h->overHead);
   Log("DISKLIB-SPUTIL: ****** end of sparse header dump ******\n");
}

void SparseUtil_DumpLegacyHeader(const char *fileName, const LegacySparseHeader *h)
{
   uint32 magicLE = htole32(h->magicNumber);
   const uint8 *m = (const uint8 *)&magicLE;
   Warning("****** Dumping legacy header of \"%s\" ******\n", fileName);
   Warning("\tmagicNumber: %#x (%c%c%c%c)\n", h->magicNumber, m[0], m[1], m[2], m[3]);
   Warning("\tversion: %u\n", h->version);
   Warning("\tflags: %#x : %s%s%s%s%s\n", h->flags,
           (h->flags & LEGACYFLAG_ROOT) ? "ROOT " : "",
           (h->flags & LEGACYFLAG_BIG) ? "BIG " : "",
           (h->flags & LEGACYFLAG_VERSIONED) ? "VERSIONED " : "",
           (h->flags & LEGACYFLAG_CHECKCAPABLE) ? "CHECKCAPABLE " : "",
           (h->flags & LEGACYFLAG_INCONSISTENT) ? "INCONSISTENT" : "");
   Warning("\tnumSectors: %u\n", h->numSectors);
   Warning("\tgrainSize: %u\n", h->grainSize);
   Warning("\trootOffset: %u\n", h->rootOffset);
   Warning("\tnumRootEntries: %u\n", h->numRootEntries);
   Warning("\tfreeSector (useless): %u\n", h->freeSector);
   if (h->flags & LEGACYFLAG_ROOT) {
      Warning("\t  cylinders: %u\n", h->u.root.cylinders);
      Warning("\t  heads: %u\n", h->u.root.heads);
      Warning("\t  sectors: %u\n", h->u.root.sectors);
   } else {
      Warning("\t  parentFileName: %.*s\n", LEGACY_PARENT_NAME_LEN, h->u.child.parentFileName);
      Warning("\t  parentGeneration: %u\n", h->u.child.parentGeneration);
   }
   Warning("\tgeneration: %u\n", h->generation);
   Warning("\tname: %.*s\n", (int)sizeof h->name, h->name);
   Warning("\tdescription: %.*s\n", (int)sizeof h->description, h->description);
   Warning("\tsavedGeneration: %u\n", h->savedGeneration);
   Warning("\tdriveType: %.*s\n", (int)sizeof h->driveType, h->driveType);
   Warning("\tdiskNum: %u\n", h->diskNum);
   Warning("\tnumDisks: %u\n", h->numDisks);
   Warning("\ttotalCylinders: %u\n", h->totalCylinders);
   Warning("\ttotalHeads: %u\n", h->totalHeads);
   Warning("\ttotalSectors: %u\n", h->totalSectors);
   Warning("\ttotalCapacity: %u\n", h->totalCapacity);
   Warning("\tsequenceNumber: %u\n", h->sequenceNumber);
   Warning("\tsingleCOWDiskSize: %u\n", h->singleCOWDiskSize);
   Warning("\tvirtualHWVersion: %u\n", h->virtualHWVersion);
   Warning("\ttoolsVersion: %u\n", h->toolsVersion);
   Warning("****** end of legacy header dump ******\n");
}

void SparseUtil_DumpGD(const uint32 *gd, uint32 numGDEs)
{
   Log("DISKLIB-SPUTIL: ****** Dumping Grain Directory ******\n");
   DumpEntries(gd, numGDEs);
   Log("DISKLIB-SPUTIL: ****** End of grain directory dump ******\n");
}

void SparseUtil_DumpGT(uint32 gtIndex, uint32 gtSector, const uint32 *gt, uint32 numGTEs)
{
   Log("DISKLIB-SPUTIL: ****** Dumping Grain Table (%d @ %d)******\n", (int)gtIndex,
       (int)gtSector);
   DumpEntries(gt, numGTEs);
   Log("DISKLIB-SPUTIL: ****** End of grain table dump ******\n");
}

} // extern "C"
