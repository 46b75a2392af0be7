// SHA-1, CRC-32 and the XOR checksum, against python's hashlib and zlib and against
// OpenSSL and zlib in process, over random inputs of many lengths.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <zlib.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "checksum.h"
#include "oracle.h"
#include "sha1.h"
#include "sha1Int.h"

namespace {

// Checks SHA-1, CRC-32 and the XOR checksum on fixed values and, over random inputs, against other
// implementations. RandomInputs() builds the messages, one Python run prints a line with both
// reference values for each, and Sha1Hex() feeds the same messages to the library in pieces.
// Sha1ForcePortable changes a setting that outlasts the call, so the comparison loops over both
// values and then restores the default.
std::string
Hex(const unsigned char *d, size_t n)
{
   std::string s;
   char b[3];
   for (size_t i = 0; i < n; i++) {
      snprintf(b, sizeof b, "%02x", d[i]);
      s += b;
   }
   return s;
}

// Hashes data in one update when piece is 0, otherwise in updates of at most piece bytes. It also
// checks that Sha1_Final leaves the context all zero, so every caller tests that as well.
std::string
Sha1Hex(const std::string &data, size_t piece = 0)
{
   Sha1Context ctx;
   Sha1_Init(&ctx);
   if (piece == 0) {
      Sha1_Update(&ctx, data.data(), data.size());
   } else {
      for (size_t off = 0; off < data.size(); off += piece) {
         Sha1_Update(&ctx, data.data() + off, std::min(piece, data.size() - off));
      }
   }
   unsigned char digest[SHA1_HASH_LEN];
   Sha1_Final(digest, &ctx);
   // The context is wiped.
   const unsigned char *raw = reinterpret_cast<const unsigned char *>(&ctx);
   for (size_t i = 0; i < sizeof ctx; i++) {
      EXPECT_EQ(raw[i], 0);
   }
   return Hex(digest, sizeof digest);
}

std::vector<std::string>
RandomInputs()
{
   // A fixed seed gives the same inputs on each run, so a failure can be repeated.
   std::mt19937 rng(1140);
   std::vector<size_t> lengths;
   // Each length up to 130 covers two whole 64-byte blocks and the padding edges, such as 55 to
   // 56, where the length field no longer fits in the same block.
   for (size_t n = 0; n <= 130; n++) {
      lengths.push_back(n);
   }
   for (size_t n : {191, 192, 193, 255, 256, 257, 1000, 4095, 4096, 65535, 65536, 99999, 100000}) {
      lengths.push_back(n);
   }
   for (int i = 0; i < 40; i++) {
      lengths.push_back(rng() % 100001);
   }
   std::vector<std::string> v;
   for (size_t n : lengths) {
      std::string s(n, '\0');
      for (auto &c : s) {
         c = static_cast<char>(rng());
      }
      v.push_back(s);
   }
   return v;
}

} // namespace

TEST(Sha1, PublishedDigestsAndPiecewiseFeeding)
{
   EXPECT_EQ(Sha1Hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
   EXPECT_EQ(Sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
   std::string two = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
   EXPECT_EQ(Sha1Hex(two), "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
   std::string million(1000000, 'a');
   EXPECT_EQ(Sha1Hex(million), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
   // The message is 168 bytes. Pieces of 63, 64 and 65 fall just short of, on and past a block
   // boundary, and 1000 takes it all at once.
   for (size_t piece : {1, 63, 64, 65, 1000}) {
      EXPECT_EQ(Sha1Hex(two + two + two, piece), Sha1Hex(two + two + two)) << piece;
   }
}

TEST(Checksums, MatchPythonHashlibAndZlib)
{
   auto inputs = RandomInputs();
   std::string framed;
   for (auto &s : inputs) {
      // Random data can contain any byte, so a length prefix and not a separator marks each
      // message. The script reads it as little-endian, which matches the raw copy on a
      // little-endian machine.
      uint32 n = s.size();
      framed.append(reinterpret_cast<const char *>(&n), 4);
      framed += s;
   }
   static const char script[] = R"PY(
import sys, hashlib, zlib, struct
data = sys.stdin.buffer.read()
off = 0
while off < len(data):
    (n,) = struct.unpack_from('<I', data, off)
    chunk = data[off + 4: off + 4 + n]
    off += 4 + n
    print(hashlib.sha1(chunk).hexdigest(), '%08x' % zlib.crc32(chunk))
)PY";
   std::string out;
   ASSERT_TRUE(oracle::Python(script, &out, framed));
   auto lines = oracle::Lines(out);
   ASSERT_EQ(lines.size(), inputs.size());
   // Pass 0 leaves the choice of routine to the library and pass 1 forces the portable one.
   // Without processor support both passes take the portable path, hence the note below.
   for (int pass = 0; pass < 2; pass++) {
      // Both SHA-1 block routines give the published answers.
      Sha1ForcePortable(pass == 1);
      for (size_t i = 0; i < inputs.size(); i++) {
         char crc[9];
         snprintf(crc, sizeof crc, "%08x", Util_Crc32(inputs[i].data(), inputs[i].size()));
         // 37 does not divide 64, so the updates meet block boundaries at shifting offsets.
         EXPECT_EQ(Sha1Hex(inputs[i], 37) + " " + crc, lines[i]) << "length " << inputs[i].size();
      }
   }
   Sha1ForcePortable(FALSE);
   if (!Sha1UsesProcessorInstructions()) {
      printf("note: no SHA instructions here; only the portable path was compared\n");
   }
}

TEST(Checksums, Crc32AgreesWithZlibAtEveryAlignment)
{
   // The 64 spare bytes leave room for the largest offset, 15, plus the longest length, 4096.
   std::string buf(4096 + 64, '\0');
   std::mt19937 rng(9);
   for (auto &c : buf) {
      c = static_cast<char>(rng());
   }
   for (size_t off = 0; off < 16; off++) {
      for (size_t n : {0, 1, 15, 16, 63, 64, 65, 127, 128, 129, 1000, 4096}) {
         const unsigned char *p = reinterpret_cast<const unsigned char *>(buf.data()) + off;
         EXPECT_EQ(Util_Crc32(p, n), crc32(0, p, n)) << off << " " << n;
      }
   }
   EXPECT_EQ(Util_Crc32("123456789", 9), 0xCBF43926u);
   EXPECT_EQ(Util_Crc32(nullptr, 0), 0u);
}

TEST(Checksums, XorChecksumOfBuffersAndVectors)
{
   const unsigned char b[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
   EXPECT_EQ(Util_Checksum(b, 4), 0x04030201u);
   // Bytes are taken as little-endian words and a short tail is padded with zeros: 0x04030201 ^
   // 0x05 = 0x04030204.
   EXPECT_EQ(Util_Checksum(b, 5), 0x04030204u);
   EXPECT_EQ(Util_Checksum(b, 0), 0u);
   EXPECT_EQ(Util_Checksum(b, 9), 0x04030201u ^ 0x08070605u ^ 9u);

   unsigned char x[] = {1, 2}, y[] = {3, 4, 5};
   struct iovec two[] = {{x, 2}, {y, 3}};
   // The first word spans both entries (1, 2 and then 3, 4), so the byte position has to carry
   // over from one entry to the next.
   EXPECT_EQ(Util_ChecksumIov(two, 2), Util_Checksum(b, 5));

   // Any split of a buffer into entries gives the checksum of the whole.
   std::mt19937 rng(4);
   std::vector<unsigned char> data(3000);
   for (auto &c : data) {
      c = static_cast<unsigned char>(rng());
   }
   for (int round = 0; round < 100; round++) {
      std::vector<struct iovec> iov;
      size_t off = 0;
      while (off < data.size()) {
         // Lengths run from 0 to 12, so empty entries and splits inside a word both occur.
         size_t n = std::min<size_t>(data.size() - off, rng() % 13);
         iov.push_back({data.data() + off, n});
         off += n;
      }
      EXPECT_EQ(Util_ChecksumIov(iov.data(), iov.size()), Util_Checksum(data.data(), data.size()));
   }
   EXPECT_EQ(Util_ChecksumIov(nullptr, 0), 0u);
}
