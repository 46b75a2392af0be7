// AES and the block modes: the FIPS-197 examples, CBC and counter mode against the
// openssl command, in both the AES-instruction and the table-driven path, and the size
// rules of the key operations.
#include <gtest/gtest.h>

#include <string.h>

#include "cryptoAESInt.h"
#include "cryptoKey.h"
#include "cryptoTestUtil.h"

using namespace cryptotest;

namespace {

// The EXPECT checks do not stop the test, so a failed creation hands back nullptr. The caller
// releases the key with CryptoKey_Free.
CryptoKey *
MakeKey(const char *cipherName, const Bytes &material)
{
   const CryptoCipher *cipher;
   EXPECT_EQ(CryptoCipher_FromString(cipherName, &cipher), 0);
   CryptoKey *key = nullptr;
   EXPECT_EQ(CryptoKey_Create(cipher, material.data(), material.size(), &key), 0);
   return key;
}

// Counts up from zero: Iota(16) is 00 01 02 up to 0f, the form of key the FIPS-197 examples use.
Bytes
Iota(size_t n)
{
   Bytes b(n);
   for (size_t i = 0; i < n; i++) b[i] = (unsigned char)i;
   return b;
}

// Runs each test once per implementation, with the parameter passed straight to
// CryptoAESSelectImpl. That choice outlives a single test, so TearDown sets it back to -1;
// googletest calls TearDown even when SetUp has skipped the test.
class AESImpl : public testing::TestWithParam<int> {
protected:
   void SetUp() override
   {
      CryptoAESSelectImpl(GetParam());
      if (GetParam() == 1 && !CryptoAESAccelerated()) {
         GTEST_SKIP() << "this processor has no AES instructions";
      }
   }
   void TearDown() override { CryptoAESSelectImpl(-1); }
};

// The lambda supplies the last part of the test name, so a failure reads Portable or Accelerated
// instead of 0 or 1.
INSTANTIATE_TEST_SUITE_P(Paths, AESImpl, testing::Values(0, 1),
                         [](const testing::TestParamInfo<int> &i) {
                            return std::string(i.param ? "Accelerated" : "Portable");
                         });

TEST_P(AESImpl, Fips197AppendixC)
{
   struct { const char *cipher; size_t keyLen; const char *ct; } cases[] = {
      { "AES-128", 16, "69c4e0d86a7b0430d8cdb78070b4c55a" },
      { "AES-192", 24, "dda97ca4864cdfe06eaf70a0ec0d7191" },
      { "AES-256", 32, "8ea2b7ca516745bfeafc49904b496089" },
   };
   Bytes pt = FromHex("00112233445566778899aabbccddeeff");
   for (auto &c : cases) {
      CryptoKey *key = MakeKey(c.cipher, Iota(c.keyLen));
      ASSERT_NE(key, nullptr);
      unsigned char out[16], back[16];
      ASSERT_EQ(CryptoKey_EncryptBlock(key, pt.data(), out, 16), 0);
      EXPECT_EQ(Hex(out, 16), c.ct) << c.cipher;
      ASSERT_EQ(CryptoKey_DecryptBlock(key, out, back, 16), 0);
      EXPECT_EQ(Hex(back, 16), Hex(pt)) << c.cipher;
      CryptoKey_Free(key);
   }
}

TEST_P(AESImpl, CBCMatchesOpensslEnc)
{
   TempDir dir;
   // Each length is a multiple of 16, since padding is switched off on the openssl side: 16 * 9 is
   // 144 bytes, and 1 << 16 is 65536 bytes or 4096 blocks.
   struct { const char *cipher; const char *ossl; size_t keyLen; size_t len; } cases[] = {
      { "AES-128", "aes-128-cbc", 16, 16 }, { "AES-128", "aes-128-cbc", 16, 4064 },
      { "AES-192", "aes-192-cbc", 24, 16 * 9 }, { "AES-256", "aes-256-cbc", 32, 16 * 17 },
      { "AES-128", "aes-128-cbc", 16, 1 << 16 },
   };
   int i = 0;
   for (auto &c : cases) {
      Bytes keyBytes = RandomBytes(c.keyLen, 100 + i), iv = RandomBytes(16, 200 + i);
      // i goes up only here, after the key and the IV have used it, so the first case takes seeds
      // 100, 200 and 300 and the second 101, 201 and 301.
      Bytes pt = RandomBytes(c.len, 300 + i++);
      WriteFile(dir.File("pt"), pt);
      int st;
      Shell("openssl enc -" + std::string(c.ossl) + " -nopad -K " + Hex(keyBytes) + " -iv " +
            Hex(iv) + " -in " + dir.File("pt") + " -out " + dir.File("ct"), &st);
      ASSERT_EQ(st, 0);
      Bytes expect = ReadFile(dir.File("ct"));

      CryptoKey *key = MakeKey(c.cipher, keyBytes);
      // The calls overwrite the IV buffer, so they work on the copy ivc, which is set again from
      // iv before each run.
      Bytes ivc = iv, ct(c.len), back(c.len);
      ASSERT_EQ(CryptoKey_CBCEncrypt(key, ivc.data(), 16, pt.data(), ct.data(), c.len), 0);
      EXPECT_EQ(Hex(ct), Hex(expect)) << c.cipher << " " << c.len;
      EXPECT_EQ(Hex(ivc), Hex(ct.data() + c.len - 16, 16));   // the chain continues

      ivc = iv;
      ASSERT_EQ(CryptoKey_CBCDecrypt(key, ivc.data(), 16, ct.data(), back.data(), c.len), 0);
      EXPECT_EQ(back, pt);
      // After decryption too the IV is the last ciphertext block, not the last plaintext block.
      EXPECT_EQ(Hex(ivc), Hex(ct.data() + c.len - 16, 16));

      // In place, in both directions.
      Bytes buf = pt;
      ivc = iv;
      ASSERT_EQ(CryptoKey_CBCEncrypt(key, ivc.data(), 16, buf.data(), buf.data(), c.len), 0);
      EXPECT_EQ(buf, expect);
      ivc = iv;
      // In-place decryption overwrites the ciphertext block that the next block still needs for
      // its XOR, so the code has to keep a copy; a lost one would show here.
      ASSERT_EQ(CryptoKey_CBCDecrypt(key, ivc.data(), 16, buf.data(), buf.data(), c.len), 0);
      EXPECT_EQ(buf, pt);
      CryptoKey_Free(key);
   }
}

TEST_P(AESImpl, CTRMatchesTheKeystreamOfOpenssl)
{
   // The counter block holds floor(offset / 16) little-endian in its first 8 bytes: the
   // keystream is the ECB encryption of those blocks, which openssl computes for us.
   TempDir dir;
   Bytes keyBytes = RandomBytes(16, 1);
   CryptoKey *key = MakeKey("AES-128", keyBytes);
   // The offsets cover a block start, the middle of a block and the last byte of a block (4095).
   // The last one begins in block 0xFFFFFFFC and ends in block 0x100000002, so the counter has to
   // carry past 32 bits.
   const uint64 offsets[] = { 0, 5, 16, 4095, 0xFFFFFFFFULL * 16 - 40 };
   for (uint64 offset : offsets) {
      size_t len = 100;
      // The blocks touched by the range, both ends included: offset 5 with 100 bytes ends at byte
      // 104, so blocks 0 to 6 are needed.
      uint64 first = offset / 16, last = (offset + len - 1) / 16;
      Bytes counters;
      for (uint64 n = first; n <= last; n++) {
         Bytes blk(16, 0);
         // Lowest byte first: block number 0x0102 is stored as 02 01 followed by zeros.
         for (int i = 0; i < 8; i++) blk[i] = (unsigned char)(n >> (8 * i));
         counters.insert(counters.end(), blk.begin(), blk.end());
      }
      WriteFile(dir.File("ctr"), counters);
      int st;
      Shell("openssl enc -aes-128-ecb -nopad -K " + Hex(keyBytes) + " -in " +
            dir.File("ctr") + " -out " + dir.File("ks"), &st);
      ASSERT_EQ(st, 0);
      Bytes ks = ReadFile(dir.File("ks"));
      Bytes in = RandomBytes(len, (unsigned)offset), out(len), expect(len);
      // ks starts at the beginning of block first, so the part of the offset inside that block is
      // skipped: for offset 5, in[0] meets ks[5].
      for (size_t i = 0; i < len; i++) expect[i] = in[i] ^ ks[offset % 16 + i];
      ASSERT_EQ(CryptoKey_CTRCrypt(key, offset, in.data(), out.data(), len), 0);
      EXPECT_EQ(out, expect) << offset;
      // Decrypting is the same transform.
      Bytes back(len);
      ASSERT_EQ(CryptoKey_CTRCrypt(key, offset, out.data(), back.data(), len), 0);
      EXPECT_EQ(back, in);
   }
   CryptoKey_Free(key);
}

} // namespace

// This test stands outside the AESImpl fixture, so it switches the implementation itself and has
// to restore -1 in each round.
TEST(AES, BothPathsAgreeOnRandomKeysAndBlocks)
{
   for (const char *name : { "AES-128", "AES-192", "AES-256" }) {
      for (int trial = 0; trial < 50; trial++) {
         const CryptoCipher *c;
         CryptoCipher_FromString(name, &c);
         // Tells the sizes apart by the digits after the dash: '1' then '2' is 128 bits or 16
         // bytes, '1' then '9' is 192 bits or 24 bytes, and '2' is 256 bits or 32 bytes.
         size_t klen = name[4] == '1' ? (name[5] == '2' ? 16 : 24) : 32;
         // The key is made before either path is selected, so one key object has to serve both.
         CryptoKey *key = MakeKey(name, RandomBytes(klen, trial));
         // Eleven blocks do not divide evenly into groups of 2, 4 or 8, so code working in such
         // groups has a remainder to handle.
         Bytes blocks = RandomBytes(16 * 11, trial + 7), a(blocks.size()), b(blocks.size());
         Bytes iv1(16, 9), iv2(16, 9);
         CryptoAESSelectImpl(0);
         CryptoKey_CBCEncrypt(key, iv1.data(), 16, blocks.data(), a.data(), blocks.size());
         CryptoAESSelectImpl(1);
         CryptoKey_CBCEncrypt(key, iv2.data(), 16, blocks.data(), b.data(), blocks.size());
         CryptoAESSelectImpl(-1);
         EXPECT_EQ(a, b) << name;
         CryptoKey_Free(key);
      }
   }
}

TEST(AES, KeyLengthMustMatchTheCipher)
{
   const CryptoCipher *aes256;
   ASSERT_EQ(CryptoCipher_FromString("AES-256", &aes256), 0);
   Bytes k16 = Iota(16), k24 = Iota(24);
   // A non-null marker that is never dereferenced; it shows that a failed creation sets the result
   // to nullptr.
   CryptoKey *key = reinterpret_cast<CryptoKey *>(1);
   EXPECT_EQ(CryptoKey_Create(aes256, k16.data(), 16, &key), 1);
   EXPECT_EQ(key, nullptr);
   // 24 bytes would suit AES-192, but the length has to fit the cipher given, not just some AES
   // size.
   EXPECT_EQ(CryptoKey_Create(CryptoCipherAES_128, k24.data(), 24, &key), 1);
   EXPECT_EQ(key, nullptr);
}

TEST(AES, BlockModeSizeRules)
{
   CryptoKey *key = MakeKey("AES-128", Iota(16));
   // The 0xEE filling makes the zeros written by a failing call visible; it is renewed before the
   // next failing call.
   Bytes iv(16, 1), buf(32, 0xEE);
   unsigned char in[32] = { 0 };

   // A 15-byte IV or a 17-byte text: 3, and the output is zero-filled.
   EXPECT_EQ(CryptoKey_CBCEncrypt(key, iv.data(), 15, in, buf.data(), 16), 3);
   EXPECT_EQ(buf[0], 0);
   buf.assign(32, 0xEE);
   EXPECT_EQ(CryptoKey_CBCDecrypt(key, iv.data(), 16, in, buf.data(), 17), 3);
   // The zeros cover the full 17 bytes asked for, not just the one whole block.
   EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 17), Bytes(17, 0));

   // Length 0 leaves the IV alone.
   Bytes ivBefore = iv;
   EXPECT_EQ(CryptoKey_CBCEncrypt(key, iv.data(), 16, in, buf.data(), 0), 0);
   EXPECT_EQ(iv, ivBefore);

   // Single blocks: exactly the block size, or nothing at all.
   EXPECT_EQ(CryptoKey_EncryptBlock(key, in, buf.data(), 15), 3);
   EXPECT_EQ(CryptoKey_EncryptBlock(key, in, buf.data(), 0), 0);

   // Two calls of 16 bytes with one IV buffer equal one call of 32.
   Bytes pt = RandomBytes(32, 5), one(32), two(32), iv1(16, 3), iv2(16, 3);
   CryptoKey_CBCEncrypt(key, iv1.data(), 16, pt.data(), one.data(), 32);
   CryptoKey_CBCEncrypt(key, iv2.data(), 16, pt.data(), two.data(), 16);
   // iv2 now holds the first ciphertext block, which is what chains the second half to the first.
   CryptoKey_CBCEncrypt(key, iv2.data(), 16, pt.data() + 16, two.data() + 16, 16);
   EXPECT_EQ(one, two);
   CryptoKey_Free(key);
}

TEST(AES, TablesFollowTheStandard)
{
   // S-box values of FIPS-197 figure 7 sit in the last-round table.
   EXPECT_EQ(CryptoAEStFL[0][0x00] >> 24, 0x63u);
   EXPECT_EQ(CryptoAEStFL[0][0x53] >> 24, 0xedu);
   EXPECT_EQ(CryptoAEStIL[0][0x63] >> 24, 0x00u);
   // This table joins substitution and column mixing: for S-box value 63 the word holds 2*63 = c6,
   // 63, 63 and 3*63 = a5, multiplied in the AES field.
   EXPECT_EQ(CryptoAEStFN[0][0x00], 0xc66363a5u);
   // Counting from index 0, this is the tenth round constant: 01, 02, 04, 08, 10, 20, 40, 80, 1b,
   // 36.
   EXPECT_EQ(CryptoAEStRC[9], 0x36u);
}
