// Many blocks MACed and enciphered side by side give exactly what OpenSSL gives for each
// block alone: HMAC-SHA-1 (first 16 bytes) and AES-CBC without padding, for every count
// of blocks around the lane widths, message lengths around the SHA-1 block edges, and
// both the processor's instructions and the portable path.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <random>
#include <vector>

#include "encFileInt.h"
#include "safeAlloc.h"

namespace {

// Feeds the many-lane MAC and CBC routines with random data from fixed seeds and compares each
// lane's output with a separate OpenSSL call on that lane's input. The fixture's boolean parameter
// picks the code path before a test body runs and is reset afterwards, so both tests run once per
// path. Failure messages give the lengths, count and lane, which together with the fixed seeds are
// enough to repeat a case.
typedef std::vector<unsigned char> Bytes;

Bytes
Random(size_t n, unsigned seed)
{
   std::mt19937 rng(seed);
   Bytes b(n);
   for (auto &c : b) c = (unsigned char)rng();
   return b;
}

class EncFileLanesTest : public testing::TestWithParam<bool> {
protected:
   // Runs before the test body, so the key set-up sees the chosen path as well as the calls that
   // use the key.
   void SetUp() override { EncFileForcePortable(GetParam()); }
   void TearDown() override { EncFileForcePortable(FALSE); }
};

} // namespace

TEST_P(EncFileLanesTest, MacsMatchOpensslHmac)
{
   // 100 bytes is longer than SHA-1's 64-byte block, so HMAC hashes that key first; the two
   // shorter keys are padded with zeros instead.
   for (size_t keyLength : { 16u, 32u, 100u }) {
      Bytes key = Random(keyLength, (unsigned)keyLength);
      EncFileMacKey mk;
      EncFileMacKeyInit(&mk, key.data(), key.size());
      // The MAC also covers 8 index bytes: body 47 makes a 55-byte message, the longest whose
      // padding still fits one SHA-1 block, and 48 spills into a second. 4080 is 4064 data bytes
      // plus a 16-byte IV.
      for (size_t bodyLength : { 0u, 32u, 47u, 48u, 55u, 56u, 57u, 64u, 119u, 120u, 4080u }) {
         for (size_t count : { 1u, 2u, 3u, 4u, 5u, 7u, 9u, 16u }) {
            std::vector<Bytes> bodies;
            std::vector<const uint8 *> body;
            std::vector<uint64> index;
            for (size_t i = 0; i < count; i++) {
               bodies.push_back(Random(bodyLength, (unsigned)(bodyLength * 31 + i)));
               // The index bytes all differ, so a wrong byte order shows, and the factor i + 1
               // gives each lane its own index.
               index.push_back(0x0102030405060708ull * (i + 1));
            }
            for (auto &b : bodies) body.push_back(b.data());
            std::vector<uint8> out(16 * count);
            EncFileMacMany(&mk, count, index.data(), body.data(), bodyLength,
                           reinterpret_cast<uint8(*)[16]>(out.data()));
            for (size_t i = 0; i < count; i++) {
               Bytes msg;
               for (int j = 0; j < 8; j++) msg.push_back((unsigned char)(index[i] >> (8 * j)));
               msg.insert(msg.end(), bodies[i].begin(), bodies[i].end());
               unsigned char want[20];
               unsigned int len = 0;
               HMAC(EVP_sha1(), key.data(), (int)key.size(), msg.data(), msg.size(), want, &len);
               // The MACs lie back to back: lane 2 is bytes 32 to 47 of out.
               ASSERT_EQ(Bytes(out.begin() + 16 * i, out.begin() + 16 * i + 16),
                         Bytes(want, want + 16))
                  << "key " << keyLength << " body " << bodyLength << " count " << count
                  << " lane " << i;
            }
         }
      }
   }
}

TEST_P(EncFileLanesTest, CBCMatchesOpenssl)
{
   struct { const char *cipher; const EVP_CIPHER *evp; size_t keyLength; } kinds[] = {
      { "AES-128", EVP_aes_128_cbc(), 16 },
      { "AES-192", EVP_aes_192_cbc(), 24 },
      { "AES-256", EVP_aes_256_cbc(), 32 },
   };
   for (auto &k : kinds) {
      Bytes material = Random(k.keyLength, (unsigned)k.keyLength);
      const CryptoCipher *cipher = nullptr;
      ASSERT_EQ(CryptoCipher_FromString(k.cipher, &cipher), 0);
      CryptoKey *key = nullptr;
      ASSERT_EQ(CryptoKey_Create(cipher, material.data(), material.size(), &key), 0);
      EncFileAesKey ak;
      EncFileAesKeyInit(&ak, key);
      for (size_t count : { 1u, 3u, 4u, 5u, 8u, 9u, 12u, 13u, 16u, 19u }) {
         const size_t length = 4064;
         // This cipher vector hides the CryptoCipher pointer of the same name until the end of the
         // loop body.
         std::vector<Bytes> plain, ivs, cipher(count, Bytes(length));
         std::vector<const uint8 *> iv, src;
         std::vector<uint8 *> dst;
         for (size_t i = 0; i < count; i++) {
            plain.push_back(Random(length, (unsigned)(100 + i)));
            ivs.push_back(Random(16, (unsigned)(200 + i)));
         }
         for (size_t i = 0; i < count; i++) {
            iv.push_back(ivs[i].data());
            src.push_back(plain[i].data());
            dst.push_back(cipher[i].data());
         }
         ASSERT_EQ(EncFileCBCEncryptMany(&ak, key, count, iv.data(), src.data(), dst.data(),
                                         length), CRYPTO_ERROR_SUCCESS);
         for (size_t i = 0; i < count; i++) {
            EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
            EVP_EncryptInit_ex(c, k.evp, nullptr, material.data(), ivs[i].data());
            EVP_CIPHER_CTX_set_padding(c, 0);
            Bytes want(length);
            int n = 0;
            // 4064 bytes are 254 whole AES blocks, so this one call outputs everything and no
            // final call is needed.
            EVP_EncryptUpdate(c, want.data(), &n, plain[i].data(), (int)length);
            EVP_CIPHER_CTX_free(c);
            ASSERT_EQ(cipher[i], want) << k.keyLength << " count " << count << " lane " << i;
         }
      }
      Util_Zero(&ak, sizeof ak);
      CryptoKey_Free(key);
   }
}

INSTANTIATE_TEST_SUITE_P(Paths, EncFileLanesTest, testing::Values(false, true),
                         [](const auto &p) { return p.param ? "Portable" : "Processor"; });
