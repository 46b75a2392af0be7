/*
 * Grain compression: the self-describing compressed grain block of sparse extents whose
 * header names a compression algorithm, the table of algorithms (only deflate), and the
 * routines that build a block from one grain of data and deliver any byte range of a
 * block's uncompressed content.
 *
 * Block layout (little-endian): with markers an 8-byte LBA, then a 4-byte compressed
 * size, then a zlib stream; without markers the size and the stream only; zero fill up to
 * the next sector. One sector of zeros is the end-of-stream marker.
 *
 * A prepared block (DiskLibCompressedGrain) owns its aligned buffer; free it with
 * DiskLibCompress_FreeGrain (the asynchronous write frees it itself).
 */
#ifndef DISKLIB_COMPRESS_H
#define DISKLIB_COMPRESS_H

#include <sys/uio.h>

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

struct DiskLibSectorCipher;

/* I/O manager result classes that the decoder reports (low four bits of the result). */
#define DISKLIBCOMPRESS_OK         0u
#define DISKLIBCOMPRESS_EOF        9u  /* block starts at or past the end of the file */
#define DISKLIBCOMPRESS_CORRUPT    10u /* wrong LBA, bad size, failed inflate */

#define DISKLIBCOMPRESS_MARKER_HDR   12u
#define DISKLIBCOMPRESS_PLAIN_HDR    4u

typedef struct DiskLibCompressOps {
   /* Worst-case growth in bytes of n input bytes. */
   uint64 (*maxOverhead)(uint64 n);
   /* Compresses the scatter list into dst (capacity dstCap); failure ends the process. */
   void (*compress)(const struct iovec *entries, uint32 numEntries, void *dst,
                    uint32 dstCap, uint32 *compressedSize);
   /* Inflates src, discards skip bytes, fills the entries; bytesAfter is what follows the
    * range in the grain. Returns an I/O manager result: 0 or the corruption class. */
   uint32 (*decompress)(const void *src, uint32 srcSize, uint32 skip,
                        const struct iovec *entries, uint32 numEntries, uint32 bytesAfter);
} DiskLibCompressOps;

typedef void (*DiskLibCompressDoneFn)(void *data, void *arg, uint64 bytes, uint32 aioErr);

typedef struct DiskLibCompressedGrain {
   void *buffer;          /* 4096-byte aligned, owned */
   uint32 blockLen;       /* bytes, a multiple of 512 */
   uint64 grainBytes;     /* uncompressed size: grain sectors x 512 */
   DiskLibCompressDoneFn cb;
   void *cbData;
} DiskLibCompressedGrain;

/* The record for algorithm 1, none for any other number. */
const DiskLibCompressOps *DiskLibCompress_GetOps(uint16 algorithm);

/* Sectors of the largest block a grain of grainSectors can need. */
uint64 DiskLibCompress_GrainBufferSectors(const DiskLibCompressOps *ops,
                                          const struct DiskLibSectorCipher *cipher,
                                          uint64 grainSectors);

/*
 * Builds the block of one whole grain. The entries must hold grainSectors x 512 bytes.
 * With a sector cipher the zlib stream is sealed (CBC, IV, HMAC) after the size field.
 */
void DiskLibCompress_CompressGrain(const DiskLibCompressOps *ops,
                                   const struct DiskLibSectorCipher *cipher, uint64 lba,
                                   const struct iovec *entries, uint32 numEntries,
                                   uint64 grainSectors, Bool markers, uint64 *blockSectors,
                                   DiskLibCompressedGrain **grain);
void DiskLibCompress_FreeGrain(DiskLibCompressedGrain *grain);

/*
 * Decodes a block read into buf (bufBytes bytes read from the block's first sector):
 * checks the LBA (markers only), the size and (with a cipher) the seal, then delivers
 * bytes [skip, skip + requested)
 * of the grain into the entries. Returns 0 or DISKLIBCOMPRESS_CORRUPT; *blockSectors (when
 * given) receives the sectors the stored block occupies once the size is known to fit.
 */
uint32 DiskLibCompress_DecodeBlock(const DiskLibCompressOps *ops,
                                   const struct DiskLibSectorCipher *cipher, const void *buf,
                                   uint64 bufBytes, uint64 grainSectors, uint64 expectedLba,
                                   Bool markers, uint32 skip, uint32 requested,
                                   const struct iovec *entries, uint32 numEntries,
                                   uint64 *blockSectors);

#ifdef __cplusplus
}
#endif

#endif
