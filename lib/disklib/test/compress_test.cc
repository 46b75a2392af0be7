/*
 * Compressed grain blocks: layout of built blocks (checked with python's zlib as the
 * outside decoder), range delivery with skips, and the data faults a reader must catch.
 */
#include <endian.h>
#include <string.h>

#include <random>

#include "compress.h"
#include "cryptoKey.h"
#include "diskCrypt.h"
#include "sparseTestUtil.h"

using namespace sparsetest;

namespace {

// Gives the same bytes for the same seed on every run. The compressible form is runs of 700 equal
// bytes that step by 7: with seed 3, bytes 0 to 699 are 3 and bytes 700 to 1399 are 10. The other
// form takes the low byte of each generator output, which leaves deflate nothing to shorten.
std::vector<uint8_t> Pattern(size_t n, unsigned seed, bool compressible)
{
   std::vector<uint8_t> v(n);
   std::mt19937 rng(seed);
   for (size_t i = 0; i < n; i++) {
      v[i] = compressible ? (uint8_t)((i / 700) * 7 + seed) : (uint8_t)rng();
   }
   return v;
}

// Owns the built grain and releases it on scope exit, also when an ASSERT leaves the test early.
// Pass it by reference and build it once: a copy would release the same grain twice, and a second
// Build would overwrite the pointer.
struct Block {
   DiskLibCompressedGrain *g = nullptr;
   uint64_t sectors = 0;
   ~Block() { DiskLibCompress_FreeGrain(g); }
   const uint8_t *bytes() const { return (const uint8_t *)g->buffer; }
};

// Compresses data as one grain without a cipher. A nonzero split must be less than data.size(); it
// hands the same bytes over as two entries, so that the stream has to run on across an entry
// boundary.
void Build(Block &b, const std::vector<uint8_t> &data, uint64_t grainSectors, bool markers,
           uint64_t lba, size_t split = 0)
{
   const DiskLibCompressOps *ops = DiskLibCompress_GetOps(1);
   struct iovec e[2];
   uint32_t n = 1;
   e[0] = {(void *)data.data(), data.size()};
   if (split) {
      e[0].iov_len = split;
      e[1] = {(void *)(data.data() + split), data.size() - split};
      n = 2;
   }
   DiskLibCompress_CompressGrain(ops, nullptr, lba, e, n, grainSectors, markers, &b.sectors,
                                 &b.g);
}

// Decodes from a block without a cipher. The size of out is the length asked for, counted from
// skip in the uncompressed grain. bytes is how much of the block the decoder is told it has, which
// a test may set below the real length; sectors may be null.
uint32_t Decode(const Block &b, uint64_t bytes, uint64_t grainSectors, uint64_t lba,
                bool markers, uint32_t skip, std::vector<uint8_t> &out, uint64_t *sectors)
{
   struct iovec e = {out.data(), out.size()};
   return DiskLibCompress_DecodeBlock(DiskLibCompress_GetOps(1), nullptr, b.bytes(), bytes,
                                      grainSectors, lba, markers, skip, (uint32_t)out.size(),
                                      &e, 1, sectors);
}

} // namespace

TEST(Compress, AlgorithmTableAndBound)
{
   EXPECT_NE(DiskLibCompress_GetOps(1), nullptr);
   EXPECT_EQ(DiskLibCompress_GetOps(0), nullptr);
   EXPECT_EQ(DiskLibCompress_GetOps(2), nullptr);
   const DiskLibCompressOps *ops = DiskLibCompress_GetOps(1);
   // For a 65536-byte grain this is 128 + 13 = 141 bytes. The worst case is then 65677 bytes, just
   // over 128 sectors, hence the 129 below; 8 sectors give 4096 + 21 = 4117 bytes and so 9.
   EXPECT_EQ(ops->maxOverhead(65536), 65536u / 512 + 13);
   EXPECT_EQ(DiskLibCompress_GrainBufferSectors(ops, nullptr, 128), 129u);
   EXPECT_EQ(DiskLibCompress_GrainBufferSectors(ops, nullptr, 8), 9u);
}

TEST(Compress, BlockLayoutReadByPythonZlib)
{
   TempDir d;
   for (bool markers : {false, true}) {
      for (bool compressible : {true, false}) {
         std::vector<uint8_t> data = Pattern(65536, 3, compressible);
         Block b;
         // The LBA needs more than 32 bits, so a marker cut to 32 bits would fail the comparison
         // below. The split at 4096 feeds the grain in two pieces.
         Build(b, data, 128, markers, 0x123456789ull, 4096);
         // With markers the header is an 8-byte LBA and then a 4-byte stream size; without them it
         // is the size alone. Both fields are little-endian.
         uint32_t h = markers ? 12 : 4;
         uint32_t c;
         memcpy(&c, b.bytes() + (markers ? 8 : 0), 4);
         c = le32toh(c);
         if (markers) {
            uint64_t lba;
            memcpy(&lba, b.bytes(), 8);
            EXPECT_EQ(le64toh(lba), 0x123456789ull);
         }
         /* The block is the header and stream, zero-filled to the next sector. */
         EXPECT_EQ(b.g->blockLen, (h + c + 511) / 512 * 512);
         EXPECT_EQ(b.sectors * 512, b.g->blockLen);
         // grainBytes counts the uncompressed input, while blockLen counts the padded block.
         EXPECT_EQ(b.g->grainBytes, 65536u);
         for (uint32_t i = h + c; i < b.g->blockLen; i++) {
            ASSERT_EQ(b.bytes()[i], 0) << i;
         }
         WriteFile(d / "payload", b.bytes() + h, c);
         WriteFile(d / "want", data.data(), data.size());
         // The script exits nonzero when the bytes differ and also when zlib raises an error, so 0
         // means that the stream inflated to exactly the input.
         EXPECT_EQ(Sh("python3 -c \"import zlib,sys; a=open(sys.argv[1],'rb').read(); "
                      "b=open(sys.argv[2],'rb').read(); sys.exit(zlib.decompress(a)!=b)\" " +
                      (d / "payload") + " " + (d / "want")), 0)
            << "markers " << markers << " compressible " << compressible;
      }
   }
}

TEST(Compress, PythonMadeStreamDecodes)
{
   TempDir d;
   std::vector<uint8_t> data = Pattern(8 * 512, 9, true);
   WriteFile(d / "in", data.data(), data.size());
   // The '<' in the format turns off alignment, so the header packs to 12 bytes: LBA 77, then the
   // stream size. The negative modulo gives the padding to a sector: 100 bytes get 412 zeros, and
   // 512 bytes get none.
   ASSERT_EQ(Sh("python3 -c \"import zlib,sys,struct; d=open(sys.argv[1],'rb').read(); "
                "z=zlib.compress(d,9); b=struct.pack('<QI',77,len(z))+z; "
                "b+=bytes(-len(b)%512); open(sys.argv[2],'wb').write(b)\" " + (d / "in") + " " +
                (d / "blk")), 0);
   std::vector<uint8_t> blk = ReadFile(d / "blk");
   std::vector<uint8_t> out(data.size());
   struct iovec e = {out.data(), out.size()};
   uint64_t sectors = 0;
   EXPECT_EQ(DiskLibCompress_DecodeBlock(DiskLibCompress_GetOps(1), nullptr, blk.data(),
                                         blk.size(), 8, 77, TRUE, 0, (uint32_t)out.size(), &e,
                                         1, &sectors), 0u);
   EXPECT_EQ(out, data);
   // The decoder reports the sectors the stored block takes up, padding included, not the size of
   // the decoded data.
   EXPECT_EQ(sectors * 512, blk.size());
}

TEST(Compress, RangesOfAGrain)
{
   std::vector<uint8_t> data = Pattern(65536, 5, false);
   Block b;
   Build(b, data, 128, true, 640);
   // The ranges take in the whole grain, its first and last sector, its last 4096 bytes (61440 +
   // 4096 = 65536), and one that starts and ends off any sector boundary.
   struct Case {
      uint32_t skip, len;
   } cases[] = {{0, 65536}, {4096, 4096}, {0, 512}, {65536 - 512, 512}, {1000, 30000},
                {61440, 4096}};
   for (const Case &c : cases) {
      // The filler makes bytes the decoder failed to write show up in the comparison.
      std::vector<uint8_t> out(c.len, 0xEE);
      uint64_t sectors = 0;
      EXPECT_EQ(Decode(b, b.g->blockLen, 128, 640, true, c.skip, out, &sectors), 0u)
         << c.skip << "+" << c.len;
      EXPECT_EQ(memcmp(out.data(), data.data() + c.skip, c.len), 0) << c.skip;
      // The count is that of the whole block, however small the range read from it.
      EXPECT_EQ(sectors, b.sectors);
   }
   /* Several destination entries, stream end on the last one. */
   std::vector<uint8_t> out(65536);
   // The empty entry in the middle must be stepped over without ending the output: 100 + 0 + 65436
   // = 65536.
   struct iovec e[3] = {{out.data(), 100}, {out.data() + 100, 0}, {out.data() + 100, 65436}};
   EXPECT_EQ(DiskLibCompress_DecodeBlock(DiskLibCompress_GetOps(1), nullptr, b.bytes(),
                                         b.g->blockLen, 128, 640, TRUE, 0, 65536, e, 3,
                                         nullptr), 0u);
   EXPECT_EQ(out, data);
}

TEST(Compress, DataFaultsAreCorruption)
{
   std::vector<uint8_t> data = Pattern(65536, 6, true);
   Block b;
   Build(b, data, 128, true, 128);
   std::vector<uint8_t> out(4096);
   /* A block stored for another LBA. */
   EXPECT_EQ(Decode(b, b.g->blockLen, 128, 256, true, 0, out, nullptr),
             DISKLIBCOMPRESS_CORRUPT);
   /* A size that does not fit the bytes read. */
   EXPECT_EQ(Decode(b, 12 + 10, 128, 128, true, 0, out, nullptr), DISKLIBCOMPRESS_CORRUPT);
   /* A grain whose stream ends before the requested range (half a grain stored). */
   Block half;
   std::vector<uint8_t> small(32768, 1);
   // The block holds 64 sectors but is read as a grain of 128, so a skip of 32768 starts exactly
   // where its data ends. The LBA matches, which leaves the short stream as the fault.
   Build(half, small, 64, true, 128);
   std::vector<uint8_t> tail(4096);
   EXPECT_EQ(Decode(half, half.g->blockLen, 128, 128, true, 32768, tail, nullptr),
             DISKLIBCOMPRESS_CORRUPT);
   /* Damaged stream bytes. */
   std::vector<uint8_t> bad(b.bytes(), b.bytes() + b.g->blockLen);
   // The damage starts after the 12-byte header, at stream byte 8, so the LBA and size still pass
   // and the fault has to come from inflating.
   for (size_t i = 20; i < 40 && i < bad.size(); i++) {
      bad[i] ^= 0x5A;
   }
   struct iovec e = {out.data(), out.size()};
   EXPECT_EQ(DiskLibCompress_DecodeBlock(DiskLibCompress_GetOps(1), nullptr, bad.data(),
                                         bad.size(), 128, 128, TRUE, 0, 4096, &e, 1, nullptr),
             DISKLIBCOMPRESS_CORRUPT);
   /* The end-of-stream marker never describes a grain. */
   std::vector<uint8_t> eos(512, 0);
   EXPECT_EQ(DiskLibCompress_DecodeBlock(DiskLibCompress_GetOps(1), nullptr, eos.data(), 512,
                                         128, 0, TRUE, 0, 4096, &e, 1, nullptr),
             DISKLIBCOMPRESS_CORRUPT);
}

/*
 * Sealed blocks: the payload area is CBC cipher text of the zlib stream, then the IV and
 * the MAC. The openssl command decrypts it and python's zlib inflates it; the decoder
 * itself refuses a block moved to another grain or with one flipped byte.
 */
TEST(Compress, SealedBlocksOpenWithTheOutsideCipherAndRefuseTampering)
{
   if (!HaveTool("openssl")) {
      GTEST_SKIP() << "openssl command not installed";
   }
   TempDir d;
   // These bytes must stay equal to the -K argument of the openssl command below.
   const uint8 key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
   const uint8 seed[16] = {0};
   CryptoKey *k = nullptr;
   ASSERT_EQ(CryptoKey_Create(CryptoCipherAES_128, key, 16, &k), 0);
   DiskLibSectorCipher *cipher = DiskLibSectorCipher_Create(k, seed, 16);
   // The test gives up its key before the cipher is used, so the cipher must not depend on the
   // caller keeping it.
   CryptoKey_Free(k);
   ASSERT_NE(cipher, nullptr);
   const DiskLibCompressOps *ops = DiskLibCompress_GetOps(1);
   // Sealing still fits in 129 sectors (66048 bytes): 65677 bytes plus at most 15 of padding, 16
   // of IV, 20 of MAC and the 12-byte header make 65740.
   EXPECT_EQ(DiskLibCompress_GrainBufferSectors(ops, cipher, 128), 129u);
   for (bool markers : {false, true}) {
      std::vector<uint8_t> data = Pattern(65536, 11, true);
      struct iovec e = {data.data(), data.size()};
      Block b;
      DiskLibCompress_CompressGrain(ops, cipher, 4096, &e, 1, 128, markers, &b.sectors, &b.g);
      uint32_t h = markers ? 12 : 4;
      uint32_t c;
      memcpy(&c, b.bytes() + (markers ? 8 : 0), 4);
      c = le32toh(c);
      // The size field keeps the unpadded stream length, while the cipher text fills whole 16-byte
      // blocks: 1000 becomes 1008, and 1008 stays as it is. With a 12-byte header that gives 12 +
      // 1008 + 36 = 1056 bytes, stored as 1536.
      uint32_t padded = (c + 15) / 16 * 16;
      EXPECT_EQ(b.g->blockLen, (h + padded + 16 + 20 + 511) / 512 * 512);

      std::string iv;
      char hex[3];
      for (uint32_t i = 0; i < 16; i++) {
         snprintf(hex, sizeof hex, "%02x", b.bytes()[h + padded + i]);
         iv += hex;
      }
      WriteFile(d / "ct", b.bytes() + h, padded);
      WriteFile(d / "want", data.data(), data.size());
      // An exact multiple of 16 gets no extra padding block, so openssl must not look for one. The
      // script after it cuts the plain text back to c bytes before inflating.
      ASSERT_EQ(Sh("openssl enc -d -aes-128-cbc -nopad -K 0102030405060708090a0b0c0d0e0f10 "
                   "-iv " + iv + " -in " + (d / "ct") + " -out " + (d / "pt")), 0);
      EXPECT_EQ(Sh("python3 -c \"import zlib,sys; a=open(sys.argv[1],'rb').read()[:" +
                   std::to_string(c) + "]; b=open(sys.argv[2],'rb').read(); "
                   "sys.exit(zlib.decompress(a)!=b)\" " + (d / "pt") + " " + (d / "want")), 0);

      std::vector<uint8_t> out(8192, 0xEE);
      struct iovec oe = {out.data(), out.size()};
      uint64_t sectors = 0;
      EXPECT_EQ(DiskLibCompress_DecodeBlock(ops, cipher, b.bytes(), b.g->blockLen, 128, 4096,
                                            markers, 4096, 8192, &oe, 1, &sectors), 0u);
      EXPECT_EQ(memcmp(out.data(), data.data() + 4096, 8192), 0);
      EXPECT_EQ(sectors, b.sectors);
      /* The LBA is authenticated even where the block does not store it. */
      EXPECT_EQ(DiskLibCompress_DecodeBlock(ops, cipher, b.bytes(), b.g->blockLen, 128, 4224,
                                            markers, 0, 8192, &oe, 1, nullptr),
                DISKLIBCOMPRESS_CORRUPT);
      std::vector<uint8_t> bad(b.bytes(), b.bytes() + b.g->blockLen);
      // Flips one bit of the cipher text and leaves the header, IV and MAC alone.
      bad[h + 5] ^= 1;
      EXPECT_EQ(DiskLibCompress_DecodeBlock(ops, cipher, bad.data(), bad.size(), 128, 4096,
                                            markers, 0, 8192, &oe, 1, nullptr),
                DISKLIBCOMPRESS_CORRUPT);
      /* A plain reader cannot take a sealed block for a stream. */
      EXPECT_EQ(DiskLibCompress_DecodeBlock(ops, nullptr, b.bytes(), b.g->blockLen, 128, 4096,
                                            markers, 0, 8192, &oe, 1, nullptr),
                DISKLIBCOMPRESS_CORRUPT);
   }
   DiskLibSectorCipher_Release(cipher);
}
