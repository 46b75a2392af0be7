/*
 * Grain compression: deflate through zlib and the compressed grain block. See compress.h.
 */
#include "compress.h"

#include <endian.h>
#include <string.h>
#include <zlib.h>

#include "diskCrypt.h"
#include "log.h"
#include "safeAlloc.h"
#include "sparseMem.h"
#include "vm_assert.h"

namespace {

/* The stream format fixes these; changing them would still read, but not match old files. */
constexpr int kDeflateLevel = 1;
// The inflate side passes the same value. In zlib a positive 15 means a 32 KB window with the zlib
// header and checksum trailer around the data.
constexpr int kWindowBits = 15;
constexpr int kMemLevel = 8;

bool gVersionLogged = false;

void LogZlibVersionOnce()
{
   if (!gVersionLogged) {
      gVersionLogged = true;
      Log("Using zlib version %s\n", zlibVersion());
   }
}

const char *ZlibText(int code)
{
   const char *t = zError(code);
   return t ? t : "unknown";
}

// Upper bound on how far the output can outgrow n input bytes. For a 65536-byte grain it is 128 +
// 13 = 141 bytes.
uint64 DeflateMaxOverhead(uint64 n)
{
   return (n >> 9) + 13;
}

// Joins all entries into one zlib stream. Input before the last entry is fed with Z_NO_FLUSH, and
// the last entry is consumed by the Z_FINISH call after the loop. Errors end in Panic, so there is
// no status to check.
void DeflateCompress(const struct iovec *entries, uint32 numEntries, void *dst,
                     uint32 dstCap, uint32 *compressedSize)
{
   LogZlibVersionOnce();
   /*
    * One stream per thread, reset for each grain: a new stream allocates a quarter of a
    * megabyte that the allocator hands back to the system when it is freed, so every
    * grain paid for faulting its pages in again. A reset stream writes the same bytes.
    */
   struct Stream {
      z_stream z;
      bool ready = false;
      // Runs at thread exit and releases zlib's state only if an init succeeded and no error path
      // has ended the stream already.
      ~Stream()
      {
         if (ready) {
            deflateEnd(&z);
         }
      }
   };
   static thread_local Stream stream;
   z_stream &s = stream.z;
   int ret;
   if (stream.ready) {
      ret = deflateReset(&s);
   } else {
      memset(&s, 0, sizeof s);
      ret = deflateInit2(&s, kDeflateLevel, Z_DEFLATED, kWindowBits, kMemLevel,
                         Z_DEFAULT_STRATEGY);
      stream.ready = ret == Z_OK;
   }
   if (ret != Z_OK) {
      Panic("Deflate failed (%s)\n", ZlibText(ret));
   }
   s.next_out = (Bytef *)dst;
   s.avail_out = dstCap;
   for (uint32 i = 0; i < numEntries; i++) {
      bool last = i + 1 == numEntries;
      s.next_in = (Bytef *)entries[i].iov_base;
      s.avail_in = (uInt)entries[i].iov_len;
      // The last entry only gets its pointers set here; its bytes stay pending for Z_FINISH.
      if (!last) {
         while (s.avail_in > 0) {
            ret = deflate(&s, Z_NO_FLUSH);
            if (ret != Z_OK || (s.avail_out == 0 && s.avail_in > 0)) {
               ret = ret == Z_OK ? Z_BUF_ERROR : ret;
               // Cleared before deflateEnd so that the destructor cannot end the same stream
               // twice.
               stream.ready = false;
               deflateEnd(&s);
               Panic("Deflate failed (%s)\n", ZlibText(ret));
            }
         }
      }
   }
   // A reset stream may still hold the input pointer of the previous grain. With no entries the
   // result is a valid empty stream.
   if (numEntries == 0) {
      s.next_in = NULL;
      s.avail_in = 0;
   }
   ret = deflate(&s, Z_FINISH);
   if (ret == Z_OK) {
      ret = Z_BUF_ERROR; /* output full before the stream could end */
   }
   if (ret != Z_STREAM_END) {
      stream.ready = false;
      deflateEnd(&s);
      Panic("Deflate failed (%s)\n", ZlibText(ret));
   }
   *compressedSize = (uint32)s.total_out;
}

// Ends the stream and maps every zlib code to the one corrupt status, so a caller has to return at
// once and not touch the stream again.
uint32 InflateFail(z_stream *s, int code)
{
   inflateEnd(s);
   Warning("Inflate failed (%s)\n", ZlibText(code));
   return DISKLIBCOMPRESS_CORRUPT;
}

// Inflates from the start of the grain, drops the first skip bytes, then fills the entries in
// order. bytesAfter is how much of the grain lies behind the requested range; that tail is not
// inflated. On failure the entries may already be partly written.
uint32 DeflateDecompress(const void *src, uint32 srcSize, uint32 skip,
                         const struct iovec *entries, uint32 numEntries, uint32 bytesAfter)
{
   LogZlibVersionOnce();
   z_stream s;
   memset(&s, 0, sizeof s);
   s.next_in = (Bytef *)src;
   s.avail_in = srcSize;
   int ret = inflateInit2(&s, kWindowBits);
   if (ret != Z_OK) {
      return InflateFail(&s, ret);
   }
   uint8 scratch[512];
   // A deflate stream cannot be entered in the middle, so the skipped part is decoded into scratch
   // and thrown away. A skip of 1300 takes chunks of 512, 512 and 276 when each call fills its
   // chunk.
   while (skip > 0) {
      uInt chunk = MIN(skip, (uint32)sizeof scratch);
      s.next_out = scratch;
      s.avail_out = chunk;
      ret = inflate(&s, Z_SYNC_FLUSH);
      if (ret != Z_OK) {
         return InflateFail(&s, ret);
      }
      uInt produced = chunk - s.avail_out;
      if (produced == 0) {
         return InflateFail(&s, Z_BUF_ERROR); /* input ran out inside the skipped part */
      }
      skip -= produced;
   }
   /* The last entry that carries bytes is where the stream may end. */
   uint32 lastFull = numEntries;
   // Searches backwards past empty entries: lengths 4096, 512, 0 give index 1.
   for (uint32 i = numEntries; i-- > 0;) {
      if (entries[i].iov_len > 0) {
         lastFull = i;
         break;
      }
   }
   for (uint32 i = 0; i < numEntries; i++) {
      if (entries[i].iov_len == 0) {
         continue;
      }
      s.next_out = (Bytef *)entries[i].iov_base;
      s.avail_out = (uInt)entries[i].iov_len;
      while (s.avail_out > 0) {
         uInt before = s.avail_out;
         ret = inflate(&s, Z_SYNC_FLUSH);
         if (ret == Z_STREAM_END) {
            // A stream end is good only if it coincides with the end of the grain: last non-empty
            // entry, filled to the brim, nothing wanted after it. Otherwise the grain is shorter
            // than it should be.
            if (i != lastFull || bytesAfter != 0 || s.avail_out != 0) {
               return InflateFail(&s, Z_STREAM_END);
            }
            break;
         }
         if (ret != Z_OK) {
            return InflateFail(&s, ret);
         }
         if (s.avail_out == before) {
            return InflateFail(&s, Z_BUF_ERROR);
         }
      }
   }
   inflateEnd(&s);
   return DISKLIBCOMPRESS_OK;
}

// Positional initializer: the order must match the fields of DiskLibCompressOps.
const DiskLibCompressOps gDeflateOps = {
   DeflateMaxOverhead,
   DeflateCompress,
   DeflateDecompress,
};

} // namespace

extern "C" {

// Returns NULL for any algorithm but 1. The functions below use ops without a check, so the caller
// must test the result.
const DiskLibCompressOps *DiskLibCompress_GetOps(uint16 algorithm)
{
   return algorithm == 1 ? &gDeflateOps : NULL;
}

// Worst-case size of one block, rounded up to whole sectors. The marker header is counted whether
// or not the block will carry one.
uint64 DiskLibCompress_GrainBufferSectors(const DiskLibCompressOps *ops,
                                          const struct DiskLibSectorCipher *cipher,
                                          uint64 grainSectors)
{
   uint32 n = (uint32)(grainSectors * 512);
   uint64 bytes = (uint64)n + DISKLIBCOMPRESS_MARKER_HDR + ops->maxOverhead(n);
   if (cipher != NULL) {
      /* The worst seal: the most fill a 1-byte payload needs, the IV and the MAC. */
      bytes += DiskLibSectorCipher_MaxOverhead(cipher);
   }
   return (bytes + 511) / 512;
}

// Builds header, payload, seal bytes and zero fill in one buffer. With markers the header starts
// with the 8-byte LBA followed by the 4-byte size; without them the size comes first. The caller
// owns the returned grain and releases it with DiskLibCompress_FreeGrain.
void DiskLibCompress_CompressGrain(const DiskLibCompressOps *ops,
                                   const struct DiskLibSectorCipher *cipher, uint64 lba,
                                   const struct iovec *entries, uint32 numEntries,
                                   uint64 grainSectors, Bool markers, uint64 *blockSectors,
                                   DiskLibCompressedGrain **grain)
{
   uint32 h = markers ? DISKLIBCOMPRESS_MARKER_HDR : DISKLIBCOMPRESS_PLAIN_HDR;
   uint64 bufBytes = DiskLibCompress_GrainBufferSectors(ops, cipher, grainSectors) * 512;
   uint8 *buf = (uint8 *)SparseAlignedMalloc(bufBytes);
   // The real seal overhead depends on the compressed size, not known yet, so the worst case is
   // held back from the compressor.
   uint32 sealRoom = cipher ? (uint32)DiskLibSectorCipher_MaxOverhead(cipher) : 0;
   uint32 c = 0;
   ops->compress(entries, numEntries, buf + h, (uint32)(bufBytes - h - sealRoom), &c);
   if (markers) {
      uint64 lbaLE = htole64(lba);
      memcpy(buf, &lbaLE, 8);
   }
   uint8 *sizeField = buf + (markers ? 8 : 0);
   uint32 cLE = htole32(c);
   // Must be stored before sealing, since the MAC covers these bytes.
   memcpy(sizeField, &cLE, 4);
   uint32 len = h + c;
   if (cipher != NULL) {
      /*
       * The size field is authenticated with the payload, and the LBA enters the MAC even
       * where it is not stored, so a block cannot be moved to another grain unnoticed.
       */
      uint32 o = (uint32)DiskLibSectorCipher_Overhead(cipher, c);
      CryptoError ce = DiskLibSectorCipher_EncryptWithMAC(cipher, lba, buf + h, c, o,
                                                          sizeField, 4);
      if (ce != CRYPTO_ERROR_SUCCESS) {
         /* A grain is never written half-sealed. */
         Panic("Seal of compressed grain failed (%d)\n", (int)ce);
      }
      len += o;
   }
   // Rounds up to a sector: 1000 becomes 1024, while 512 stays 512.
   uint32 padded = (len + 511) & ~511u;
   memset(buf + len, 0, padded - len);

   DiskLibCompressedGrain *g = (DiskLibCompressedGrain *)Util_SafeCalloc(1, sizeof *g);
   g->buffer = buf;
   g->blockLen = padded;
   g->grainBytes = grainSectors * 512;
   *blockSectors = padded / 512;
   *grain = g;
}

void DiskLibCompress_FreeGrain(DiskLibCompressedGrain *grain)
{
   if (grain) {
      SparseAlignedFree(grain->buffer);
      free(grain);
   }
}

// Checks header and sizes first, then the MAC if there is a cipher, and only then inflates.
// requested should equal the total length of the entries, because the bytes left after the range
// are computed from it.
uint32 DiskLibCompress_DecodeBlock(const DiskLibCompressOps *ops,
                                   const struct DiskLibSectorCipher *cipher, const void *buf,
                                   uint64 bufBytes, uint64 grainSectors, uint64 expectedLba,
                                   Bool markers, uint32 skip, uint32 requested,
                                   const struct iovec *entries, uint32 numEntries,
                                   uint64 *blockSectors)
{
   const uint8 *b = (const uint8 *)buf;
   uint32 h = markers ? DISKLIBCOMPRESS_MARKER_HDR : DISKLIBCOMPRESS_PLAIN_HDR;
   if (bufBytes < h) {
      return DISKLIBCOMPRESS_CORRUPT;
   }
   uint32 c;
   if (markers) {
      uint64 lba;
      memcpy(&lba, b, 8);
      if (le64toh(lba) != expectedLba) {
         return DISKLIBCOMPRESS_CORRUPT;
      }
      memcpy(&c, b + 8, 4);
   } else {
      memcpy(&c, b, 4);
   }
   c = le32toh(c);
   uint64 o = cipher ? DiskLibSectorCipher_Overhead(cipher, c) : 0;
   // The 64-bit sum cannot wrap, and bufBytes - h cannot go negative after the first check.
   if (c == 0 || (uint64)c + o > bufBytes - h) {
      /* A size of 0 is a marker, never a grain. */
      return DISKLIBCOMPRESS_CORRUPT;
   }
   // Filled in before the range check and decoding, so it can be set even when the call fails
   // later.
   if (blockSectors) {
      *blockSectors = ((uint64)c + o + h + 511) / 512;
   }
   uint64 grainBytes = grainSectors * 512;
   // Also keeps the bytesAfter subtraction from wrapping. For 128 sectors, skip 4096 and requested
   // 8192 leave 65536 - 12288 = 53248.
   if ((uint64)skip + requested > grainBytes) {
      return DISKLIBCOMPRESS_CORRUPT;
   }
   if (cipher == NULL) {
      return ops->decompress(b + h, c, skip, entries, numEntries,
                             (uint32)(grainBytes - skip - requested));
   }
   /* Opened in a scratch copy: the caller's block stays as read. */
   uint8 *plain = (uint8 *)SparseAlignedMalloc(c + o);
   memcpy(plain, b + h, c + o);
   uint8 sizeField[4];
   memcpy(sizeField, b + (markers ? 8 : 0), 4);
   // Stays corrupt if the MAC does not match; the payload is then never given to the decompressor.
   uint32 r = DISKLIBCOMPRESS_CORRUPT;
   if (DiskLibSectorCipher_DecryptWithMAC(cipher, expectedLba, plain, c, o, sizeField, 4) ==
       CRYPTO_ERROR_SUCCESS) {
      r = ops->decompress(plain, c, skip, entries, numEntries,
                          (uint32)(grainBytes - skip - requested));
   }
   // The copy holds decrypted data, so it is wiped before the memory is released, on failure too.
   Util_Zero(plain, c + o);
   SparseAlignedFree(plain);
   return r;
}

} // extern "C"
