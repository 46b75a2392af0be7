// Keys and sealed data: error texts, the cipher registry, key life cycle and string
// forms, and the sealed-data layout checked by the openssl command (IV, CBC ciphertext,
// HMAC of the plaintext), with every kind of damage failing cleanly.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>

#include "cryptoKey.h"
#include "cryptoTestUtil.h"

using namespace cryptotest;

namespace {

struct KeyDeleter {
   void operator()(CryptoKey *k) const { CryptoKey_Free(k); }
};
typedef std::unique_ptr<CryptoKey, KeyDeleter> KeyPtr;

KeyPtr
AESKey(const Bytes &material)
{
   CryptoKey *k = nullptr;
   EXPECT_EQ(CryptoKey_Create(CryptoCipherAES_128, material.data(), material.size(), &k), 0);
   return KeyPtr(k);
}

Bytes
Seal(const CryptoKey *key, const Bytes &pt, const CryptoKeyedHash *kh = CryptoKeyedHash_HMAC_SHA_1)
{
   uint8 *out = nullptr;
   size_t n = 0;
   EXPECT_EQ(CryptoKey_EncryptWithMAC(key, kh, pt.data(), pt.size(), &out, &n), 0);
   Bytes b(out, out + n);
   free(out);
   return b;
}

/*
 * Opens sealed data both ways, into a new buffer and where it lies, which must agree:
 * opened in place, the plaintext sits in the buffer with a zero byte after it; after a
 * failure no decrypted byte is left there.
 */
int
Open(const CryptoKey *key, const Bytes &sealed, Bytes *pt,
     const CryptoKeyedHash *kh = CryptoKeyedHash_HMAC_SHA_1)
{
   uint8 *out = reinterpret_cast<uint8 *>(1);
   size_t n = 99;
   int rc = CryptoKey_DecryptWithMAC(key, kh, sealed.data(), sealed.size(), &out, &n);
   if (rc == 0) {
      pt->assign(out, out + n);
      free(out);
   } else {
      EXPECT_EQ(out, nullptr);
      EXPECT_EQ(n, 0u);
   }

   Bytes buf = sealed;
   uint8 *in = reinterpret_cast<uint8 *>(1);
   size_t m = 99;
   EXPECT_EQ(CryptoKey_DecryptWithMACInPlace(key, kh, buf.data(), buf.size(), &in, &m), rc);
   if (rc == 0) {
      EXPECT_EQ(in, buf.data() + 16);
      EXPECT_EQ(Bytes(in, in + m), *pt);
      EXPECT_LT(in + m, buf.data() + buf.size());
      EXPECT_EQ(in[m], 0);
   } else {
      EXPECT_EQ(in, nullptr);
      EXPECT_EQ(m, 0u);
      // Every byte is still the sealed data's or zero, none what it decrypted to.
      for (size_t i = 0; i < buf.size(); i++) {
         if (buf[i] != sealed[i]) {
            EXPECT_EQ(buf[i], 0) << "byte " << i;
         }
      }
   }
   return rc;
}

} // namespace

TEST(CryptoError, TextsAndUnknownCodes)
{
   EXPECT_STREQ(Crypto_Err2MsgString(5), "@&!*@*@(msg.crypto.mem)Memory exhausted");
   EXPECT_STREQ(Crypto_Err2String(5), "Memory exhausted");
   EXPECT_STREQ(Crypto_Err2String(0), "The operation completed successfully");
   EXPECT_STREQ(Crypto_Err2String(15), "Locking failure");
   for (int code : { 16, 100, -1 }) {
      EXPECT_STREQ(Crypto_Err2MsgString(code),
                   "@&!*@*@(msg.crypto.crypto.unknown)Unknown cryptographic error");
      EXPECT_STREQ(Crypto_Err2String(code), "Unknown cryptographic error");
   }
   EXPECT_FALSE(CryptoFips_FipsModeEnabled());
}

TEST(CryptoCipher, RegistryByExactName)
{
   struct { const char *name; int err; uint32 kind; int32 block; } cases[] = {
      { "AES-128", 0, 1, 16 }, { "AES-192", 0, 1, 16 }, { "AES-256", 0, 1, 16 },
      { "RSA-512", 0, 2, -1 }, { "RSA-4096", 0, 2, -1 }, { "aes-128", 2, 0, 0 },
      { "AES128", 2, 0, 0 }, { "", 2, 0, 0 },
   };
   for (auto &c : cases) {
      const CryptoCipher *cipher = CryptoCipherAES_128;
      EXPECT_EQ(CryptoCipher_FromString(c.name, &cipher), c.err) << c.name;
      if (c.err == 0) {
         EXPECT_STREQ(CryptoCipher_ToString(cipher), c.name);
         EXPECT_EQ(CryptoCipher_GetType(cipher), c.kind);
         EXPECT_EQ(CryptoCipher_GetBlockSize(cipher), c.block);
      } else {
         EXPECT_EQ(cipher, nullptr);
      }
   }
   const CryptoCipher *c;
   CryptoCipher_FromString("RSA-2048", &c);
   EXPECT_EQ(c, CryptoCipherRSA_2048);
}

TEST(CryptoKey, ReferencesAreShared)
{
   Bytes m = RandomBytes(16, 1);
   CryptoKey *k = AESKey(m).release();
   CryptoKey *again = CryptoKey_Clone(k);
   EXPECT_EQ(again, k);
   CryptoKey_Free(k);
   // Still usable after one release: the material is wiped only at the last.
   const uint8 *data;
   size_t len;
   CryptoKey_GetKeyData(again, &data, &len);
   EXPECT_EQ(Bytes(data, data + len), m);
   EXPECT_EQ(CryptoKey_GetCipher(again), CryptoCipherAES_128);
   EXPECT_FALSE(CryptoKey_HasPrivateKey(again));
   CryptoKey *pub;
   EXPECT_EQ(CryptoKey_GetPublicKey(again, &pub), 0);
   EXPECT_EQ(pub, again);        // a key without a private part is its own public key
   CryptoKey_Free(pub);
   CryptoKey_Free(again);
   CryptoKey_Free(nullptr);
}

TEST(CryptoKey, GenerateGivesFreshKeys)
{
   CryptoKey *a, *b;
   ASSERT_EQ(CryptoKey_Generate(CryptoCipherAES_128, &a), 0);
   ASSERT_EQ(CryptoKey_Generate(CryptoCipherAES_128, &b), 0);
   const uint8 *da, *db;
   size_t la, lb;
   CryptoKey_GetKeyData(a, &da, &la);
   CryptoKey_GetKeyData(b, &db, &lb);
   EXPECT_EQ(la, 16u);
   EXPECT_NE(Bytes(da, da + la), Bytes(db, db + lb));
   CryptoKey_Free(a);
   CryptoKey_Free(b);
}

TEST(CryptoKey, DictionaryFormRoundTrips)
{
   Bytes m = FromHex("000102030405060708090a0b0c0d0e0f");
   KeyPtr key = AESKey(m);
   char *text;
   size_t len;
   ASSERT_EQ(CryptoKey_Export(key.get(), nullptr, &text, &len), 0);
   // Base-64 of the 16 bytes ends in "==", escaped by the dictionary.
   EXPECT_STREQ(text, "type=key:cipher=AES-128:key=AAECAwQFBgcICQoLDA0ODw%3D%3D");
   EXPECT_EQ(len, strlen(text));

   CryptoKey *back;
   ASSERT_EQ(CryptoKey_Import(text, len, nullptr, &back), 0);
   const uint8 *d;
   size_t n;
   CryptoKey_GetKeyData(back, &d, &n);
   EXPECT_EQ(Bytes(d, d + n), m);
   CryptoKey_Free(back);
   free(text);

   // A 192-bit key round-trips through its own cipher name.
   const CryptoCipher *aes192;
   CryptoCipher_FromString("AES-192", &aes192);
   Bytes m24 = RandomBytes(24, 3);
   CryptoKey *k24;
   ASSERT_EQ(CryptoKey_Create(aes192, m24.data(), 24, &k24), 0);
   ASSERT_EQ(CryptoKey_Export(k24, nullptr, &text, &len), 0);
   ASSERT_EQ(CryptoKey_Import(text, len, nullptr, &back), 0);
   EXPECT_EQ(CryptoKey_GetCipher(back), aes192);
   CryptoKey_Free(back);
   CryptoKey_Free(k24);
   free(text);
}

TEST(CryptoKey, PasswordWrappedForm)
{
   Bytes m = RandomBytes(16, 9);
   KeyPtr key = AESKey(m);
   char *text;
   size_t len;
   ASSERT_EQ(CryptoKey_Export(key.get(), "secret", &text, &len), 0);
   std::string t(text, len);
   EXPECT_EQ(t.rfind("type=wrappedData:pass2key=PBKDF2-HMAC-SHA-1:cipher=AES-128:rounds=1000:"
                     "salt=", 0), 0u) << t;
   EXPECT_NE(t.find(":mac=HMAC-SHA-1:data="), std::string::npos);
   // The key itself is not in the text.
   char *plain;
   size_t plainLen;
   ASSERT_EQ(CryptoKey_Export(key.get(), nullptr, &plain, &plainLen), 0);
   std::string b64 = std::string(plain).substr(strlen("type=key:cipher=AES-128:key="));
   EXPECT_EQ(t.find(b64.substr(0, 16)), std::string::npos);
   free(plain);

   CryptoKey *back = reinterpret_cast<CryptoKey *>(1);
   EXPECT_EQ(CryptoKey_Import(text, len, nullptr, &back), 6);
   EXPECT_EQ(back, nullptr);
   EXPECT_EQ(CryptoKey_Import(text, len, "other", &back), 7);
   EXPECT_EQ(back, nullptr);
   ASSERT_EQ(CryptoKey_Import(text, len, "secret", &back), 0);
   const uint8 *d;
   size_t n;
   CryptoKey_GetKeyData(back, &d, &n);
   EXPECT_EQ(Bytes(d, d + n), m);
   CryptoKey_Free(back);
   free(text);
}

TEST(CryptoKey, MalformedKeyTexts)
{
   struct { const char *text; int err; } cases[] = {
      { "type=key:cipher=AES-512:key=AAECAwQFBgcICQoLDA0ODw%3D%3D", 2 },
      { "type=key:cipher=AES-128", 10 },
      { "type=key:cipher=AES-128:key=!!!!", 1 },
      // 24 bytes of material for a 16-byte cipher: the set-up refuses it.
      { "type=key:cipher=AES-128:key=AAECAwQFBgcICQoLDA0ODxAREhMUFRYX", 1 },
      { "type=wrappedData:cipher=AES-128", 6 },
   };
   for (auto &c : cases) {
      CryptoKey *k = reinterpret_cast<CryptoKey *>(1);
      EXPECT_EQ(ImportEncryptedKey(c.text, strlen(c.text), nullptr, &k), c.err) << c.text;
      EXPECT_EQ(k, nullptr);
   }
   // Not one of the dictionary forms at all: no cipher can import it.
   CryptoKey *k;
   EXPECT_EQ(ImportEncryptedKey("hello", 5, nullptr, &k), 2);
   EXPECT_NE(CryptoKey_Import("hello", 5, nullptr, &k), 0);
   EXPECT_EQ(k, nullptr);
}

TEST(SealedData, SizesAndRoundTrip)
{
   KeyPtr key = AESKey(RandomBytes(16, 4));
   struct { size_t len; size_t sealed; } cases[] = {
      { 0, 52 }, { 1, 52 }, { 15, 52 }, { 16, 68 }, { 17, 68 }, { 1000, 16 + 1008 + 20 },
   };
   for (auto &c : cases) {
      Bytes pt = RandomBytes(c.len, (unsigned)c.len), back;
      Bytes sealed = Seal(key.get(), pt);
      EXPECT_EQ(sealed.size(), c.sealed) << c.len;
      ASSERT_EQ(Open(key.get(), sealed, &back), 0);
      EXPECT_EQ(back, pt);
   }
   // Other keyed hashes change only the MAC's size.
   const CryptoKeyedHash *sha256;
   CryptoKeyedHash_FromString("HMAC-SHA-256", &sha256);
   Bytes pt = RandomBytes(40, 1), back;
   Bytes sealed = Seal(key.get(), pt, sha256);
   EXPECT_EQ(sealed.size(), 16u + 48u + 32u);
   ASSERT_EQ(Open(key.get(), sealed, &back, sha256), 0);
   EXPECT_EQ(back, pt);
   // Two seals of one plaintext differ (fresh IV).
   EXPECT_NE(Seal(key.get(), pt), Seal(key.get(), pt));
}

TEST(SealedData, OpensWithTheOpensslCommand)
{
   TempDir dir;
   Bytes keyBytes = RandomBytes(16, 21);
   KeyPtr key = AESKey(keyBytes);
   for (size_t len : { 0, 16, 333 }) {
      Bytes pt = RandomBytes(len, (unsigned)len + 1);
      Bytes sealed = Seal(key.get(), pt);
      Bytes iv(sealed.begin(), sealed.begin() + 16);
      Bytes ct(sealed.begin() + 16, sealed.end() - 20);
      Bytes mac(sealed.end() - 20, sealed.end());
      WriteFile(dir.File("ct"), ct);
      int st;
      // openssl's own PKCS#7 padding check accepts ours.
      Shell("openssl enc -d -aes-128-cbc -K " + Hex(keyBytes) + " -iv " + Hex(iv) + " -in " +
            dir.File("ct") + " -out " + dir.File("pt"), &st);
      ASSERT_EQ(st, 0) << len;
      EXPECT_EQ(ReadFile(dir.File("pt")), pt);
      std::string hmac = Shell("openssl dgst -sha1 -mac HMAC -macopt hexkey:" + Hex(keyBytes) +
                               " -r " + dir.File("pt") + " | cut -d' ' -f1");
      EXPECT_EQ(Trim(hmac), Hex(mac)) << len;
   }
}

TEST(SealedData, AnyFlippedBitFailsCleanly)
{
   KeyPtr key = AESKey(RandomBytes(16, 31));
   Bytes pt = RandomBytes(37, 32);
   Bytes sealed = Seal(key.get(), pt);
   for (size_t i = 0; i < sealed.size(); i++) {
      for (int bit : { 0, 7 }) {
         Bytes bad = sealed, out;
         bad[i] ^= (unsigned char)(1 << bit);
         EXPECT_EQ(Open(key.get(), bad, &out), 1) << "byte " << i << " bit " << bit;
      }
   }
   // Too short for IV, one block and the MAC; a ciphertext that is not whole blocks.
   Bytes out;
   EXPECT_EQ(Open(key.get(), Bytes(sealed.begin(), sealed.begin() + 51), &out), 1);
   Bytes ragged = sealed;
   ragged.insert(ragged.begin() + 20, 0);
   EXPECT_EQ(Open(key.get(), ragged, &out), 3);
   // The wrong key.
   KeyPtr other = AESKey(RandomBytes(16, 33));
   EXPECT_EQ(Open(other.get(), sealed, &out), 1);
}

TEST(SealedData, BadPaddingFails)
{
   // Build sealed data by hand whose last plaintext byte is 0, greater than 16, or whose
   // padding bytes differ, with a MAC that matches: the padding alone must fail it.
   Bytes keyBytes = RandomBytes(16, 41);
   KeyPtr key = AESKey(keyBytes);
   struct { Bytes block; } cases[] = {
      { Bytes(16, 0) },
      { Bytes(16, 17) },
      { [] { Bytes b(16, 3); b[14] = 2; return b; }() },
   };
   for (auto &c : cases) {
      Bytes iv = RandomBytes(16, 1), ivc = iv, ct(16);
      ASSERT_EQ(CryptoKey_CBCEncrypt(key.get(), ivc.data(), 16, c.block.data(), ct.data(), 16), 0);
      unsigned char mac[20];
      unsigned last = c.block[15];
      size_t macLen = last >= 1 && last <= 16 ? 16 - last : 16;
      ASSERT_EQ(CryptoKeyedHash_Compute(CryptoKeyedHash_HMAC_SHA_1, keyBytes.data(), 16,
                                        c.block.data(), macLen, mac, 20), 0);
      Bytes sealed = iv;
      sealed.insert(sealed.end(), ct.begin(), ct.end());
      sealed.insert(sealed.end(), mac, mac + 20);
      Bytes out;
      EXPECT_EQ(Open(key.get(), sealed, &out), 1);
   }
}

TEST(SealedData, SymmetricOnlyOperationsRefuseOtherKinds)
{
   KeyPtr key = AESKey(RandomBytes(16, 2));
   uint8 *out = nullptr;
   size_t n = 0, consumed = 16;
   unsigned char buf[16] = { 0 };
   EXPECT_EQ(CryptoKey_PublicEncrypt(key.get(), buf, 16, &out, &n), 4);
   EXPECT_EQ(CryptoKey_PrivateDecrypt(key.get(), buf, &consumed, &out, &n), 4);
   CryptoHashState *st;
   ASSERT_EQ(CryptoKey_SignStart(CryptoHash_SHA_1, &st), 0);
   EXPECT_EQ(CryptoKey_SignFinish(st, key.get(), &out, &n), 4);
   EXPECT_EQ(CryptoKey_Verify(key.get(), buf, 16, CryptoHash_SHA_1, buf, 16), 4);
}
