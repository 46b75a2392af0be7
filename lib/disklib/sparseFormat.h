/*
 * Sparse extent file formats: the hosted sparse header ("KDMV", one sector), the legacy
 * sparse header ("COWD", four sectors), the arithmetic that places grain directories,
 * grain tables and grains, the probes that classify a file from its first bytes, and the
 * diagnostic dumps.
 *
 * Everything here works on memory images: the caller reads and writes the sectors. The
 * header records below are exact on-disk layouts (packed, fixed-width fields); the
 * FromDisk/ToDisk routines convert between file byte order (little-endian) and the host's.
 * Nothing here allocates; callers own every buffer they pass.
 */
#ifndef SPARSE_FORMAT_H
#define SPARSE_FORMAT_H

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SPARSE_MAGICNUMBER        0x564D444Bu /* "KDMV" in file order */
#define LEGACY_SPARSE_MAGICNUMBER 0x44574F43u /* "COWD" in file order */

#define SPARSE_SECTOR_SIZE 512u

/* SparseExtentHeader.flags */
#define SPARSEFLAG_NEWLINE_TEST     0x00000001u
#define SPARSEFLAG_REDUNDANT_GD     0x00000002u
#define SPARSEFLAG_ZERO_GTE         0x00000004u
#define SPARSEFLAG_COMPRESSED       0x00010000u
#define SPARSEFLAG_MARKERS          0x00020000u
#define SPARSEFLAG_INCOMPAT_FLAGS   0xFFFF0000u
#define SPARSEFLAG_KNOWN_INCOMPAT   (SPARSEFLAG_COMPRESSED | SPARSEFLAG_MARKERS)

#define SPARSE_VERSION_MAX 3u
#define SPARSE_GD_AT_END   CONST64U(0xFFFFFFFFFFFFFFFF)

/* Grain table entry values with a meaning of their own. */
#define SPARSE_GTE_EMPTY 0u
#define SPARSE_GTE_ZERO  1u /* the "magic" GTE: the grain reads as zeros */

#define SPARSE_COMPRESSALGORITHM_NONE    0u
#define SPARSE_COMPRESSALGORITHM_DEFLATE 1u

#define SPARSE_NL_TEST_1 0x0A
#define SPARSE_NL_TEST_2 0x20
#define SPARSE_NL_TEST_3 0x0D
#define SPARSE_NL_TEST_4 0x0A

/* Host-order working copies of the headers (same fields as the file records). */
typedef struct SparseExtentHeader {
   uint32 magicNumber;
   uint32 version;
   uint32 flags;
   uint64 capacity;
   uint64 grainSize;
   uint64 descriptorOffset;
   uint64 descriptorSize;
   uint32 numGTEsPerGT;
   uint64 rgdOffset;
   uint64 gdOffset;
   uint64 overHead;
   uint8  uncleanShutdown;
   uint8  newlineTest[4];
   uint16 compression;
   uint8  reserved[433];
} SparseExtentHeader;

/* LegacySparseHeader.flags */
#define LEGACYFLAG_ROOT         0x01u
#define LEGACYFLAG_CHECKCAPABLE 0x02u
#define LEGACYFLAG_INCONSISTENT 0x04u
#define LEGACYFLAG_BIG          0x08u
#define LEGACYFLAG_VERSIONED    0x10u

#define LEGACY_PARENT_NAME_LEN     1024
#define LEGACY_DEFAULT_COWDISKSIZE 4192256u /* 0x3FF800 */
#define LEGACY_GTES_PER_GT         512u
#define GRELT_GTES_PER_GT          4096u

typedef struct LegacySparseHeader {
   uint32 magicNumber;
   uint32 version;
   uint32 flags;
   uint32 numSectors;
   uint32 grainSize;
   uint32 rootOffset;
   uint32 numRootEntries;
   uint32 freeSector;
   union {
      struct {
         uint32 cylinders;
         uint32 heads;
         uint32 sectors;
      } root;
      struct {
         char   parentFileName[LEGACY_PARENT_NAME_LEN];
         uint32 parentGeneration;
      } child;
   } u;
   uint32 generation;
   char   name[60];
   char   description[512];
   uint32 savedGeneration;
   char   driveType[8];
   uint32 diskNum;
   uint32 numDisks;
   uint32 totalCylinders;
   uint32 totalHeads;
   uint32 totalSectors;
   uint32 totalCapacity;
   uint32 sequenceNumber;
   uint32 singleCOWDiskSize;
   uint32 virtualHWVersion;
   uint32 toolsVersion;
   uint8  reserved[360];
} LegacySparseHeader;

/*
 * The records as they lie in the file (packed, little-endian). Code works on the
 * host-order records below; the FromDisk/ToDisk routines convert.
 */
#pragma pack(push, 1)
typedef struct SparseExtentHeaderOnDisk {
   uint32 magicNumber;
   uint32 version;
   uint32 flags;
   uint64 capacity;
   uint64 grainSize;
   uint64 descriptorOffset;
   uint64 descriptorSize;
   uint32 numGTEsPerGT;
   uint64 rgdOffset;
   uint64 gdOffset;
   uint64 overHead;
   uint8  uncleanShutdown;
   uint8  newlineTest[4];
   uint16 compression;
   uint8  reserved[433];
} SparseExtentHeaderOnDisk;

/* LegacySparseHeader.flags */

typedef struct LegacySparseHeaderOnDisk {
   uint32 magicNumber;
   uint32 version;
   uint32 flags;
   uint32 numSectors;
   uint32 grainSize;
   uint32 rootOffset;
   uint32 numRootEntries;
   uint32 freeSector;
   union {
      struct {
         uint32 cylinders;
         uint32 heads;
         uint32 sectors;
      } root;
      struct {
         char   parentFileName[LEGACY_PARENT_NAME_LEN];
         uint32 parentGeneration;
      } child;
   } u;
   uint32 generation;
   char   name[60];
   char   description[512];
   uint32 savedGeneration;
   char   driveType[8];
   uint32 diskNum;
   uint32 numDisks;
   uint32 totalCylinders;
   uint32 totalHeads;
   uint32 totalSectors;
   uint32 totalCapacity;
   uint32 sequenceNumber;
   uint32 singleCOWDiskSize;
   uint32 virtualHWVersion;
   uint32 toolsVersion;
   uint8  reserved[360];
} LegacySparseHeaderOnDisk;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(SparseExtentHeaderOnDisk) == 512, "hosted sparse header is one sector");
static_assert(sizeof(LegacySparseHeaderOnDisk) == 2048, "legacy sparse header is four sectors");
#else
_Static_assert(sizeof(SparseExtentHeaderOnDisk) == 512, "hosted sparse header is one sector");
_Static_assert(sizeof(LegacySparseHeaderOnDisk) == 2048, "legacy sparse header is four sectors");
#endif

/* Byte-order conversion between a file image and a header record (may be the same memory). */
void SparseHeader_FromDisk(const void *image512, SparseExtentHeader *hdr);
void SparseHeader_ToDisk(const SparseExtentHeader *hdr, void *image512);
void LegacyHeader_FromDisk(const void *image2048, LegacySparseHeader *hdr);
void LegacyHeader_ToDisk(const LegacySparseHeader *hdr, void *image2048);

/* The version a writer stores for a set of flags: 3, 2 or 1. */
uint32 SparseHeader_VersionFromFlags(uint32 flags);

/* Outcome of applying the reader's version rules to a hosted header. */
typedef enum SparseVersionCheck {
   SPARSE_VERSION_OK = 0,
   SPARSE_VERSION_UNSUPPORTED = 1,   /* version above 3 */
   SPARSE_VERSION_BAD_FEATURE = 2,   /* an incompatible flag this reader does not know */
} SparseVersionCheck;

/*
 * Applies the version rules to a decoded header: may clear the incompatible flags of an
 * old-version header (logging why). *reason receives the refusal text, or NULL.
 */
SparseVersionCheck SparseHeader_CheckVersion(SparseExtentHeader *hdr, const char **reason);

/* Whether the grain size is one this reader can use (power of two, >= 8 unless Grelt). */
Bool SparseUtil_GrainSizeValid(uint64 grainSize, Bool isGrelt);

/* Geometry: every length in sectors. */
uint32 SparseUtil_NumGDEs(uint64 capacity, uint64 grainSize, uint32 gtesPerGT);
uint32 SparseUtil_GDSectors(uint32 numGDEs);
uint32 SparseUtil_GTSectors(uint32 gtesPerGT);
uint64 SparseUtil_MetadataSectors(uint32 numGDEs, uint32 gtesPerGT, Bool withGTs);
/* Hosted create layout: the overhead for a descriptor area of descSectors. */
uint64 SparseUtil_HostedOverhead(uint64 capacity, uint64 grainSize, uint32 gtesPerGT,
                                 uint64 descSectors);

/* Header-derived geometry. */
uint32 SparseHeader_NumGDEs(const SparseExtentHeader *hdr);
uint64 LegacyHeader_Capacity(const LegacySparseHeader *hdr, uint64 firstSectorInDisk);
uint32 LegacyHeader_GTEsPerGT(Bool isGrelt);
uint64 LegacyHeader_Overhead(const LegacySparseHeader *hdr);

/* Where sector s lives: GT index, GTE index and offset in the grain. */
static inline uint32 SparseUtil_GTIndex(uint64 s, uint64 grainSize, uint32 gtesPerGT)
{
   return (uint32)(s / (grainSize * gtesPerGT));
}
static inline uint32 SparseUtil_GTEIndex(uint64 s, uint64 grainSize, uint32 gtesPerGT)
{
   return (uint32)((s / grainSize) % gtesPerGT);
}

/*
 * Builds the header of a new hosted extent. withRedundant is the library's redundant
 * metadata option; it only applies when neither compression nor markers are requested.
 */
void SparseHeader_InitNew(SparseExtentHeader *hdr, uint64 capacity, uint64 grainSize,
                          uint32 gtesPerGT, uint64 descSectors, Bool markers,
                          uint16 compression, Bool withRedundant);

/* Probes of a memory image. */
Bool SparseHeader_ProbeImage(const void *image512, uint64 *descOffsetBytes,
                             uint64 *descSizeBytes, uint64 *capacity);
Bool LegacyHeader_ProbeImage(const void *image, uint64 imageSize, uint32 *diskNum,
                             uint32 *numDisks);

/* Diagnostic dumps (hosted header and tables through Log, legacy header through Warning). */
void SparseUtil_DumpHeader(const char *fileName, const SparseExtentHeader *hdr);
void SparseUtil_DumpLegacyHeader(const char *fileName, const LegacySparseHeader *hdr);
void SparseUtil_DumpGD(const uint32 *gd, uint32 numGDEs);
void SparseUtil_DumpGT(uint32 gtIndex, uint32 gtSector, const uint32 *gt, uint32 numGTEs);

#ifdef __cplusplus
}
#endif

#endif
