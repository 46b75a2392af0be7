// RSA keys over the run-time OpenSSL: generated and exported keys read by `openssl pkey`,
// OAEP ciphertexts opened by `openssl pkeyutl`, SHA-1 signatures checked both ways with
// `openssl dgst`, the import rules, and RSA-sealed data.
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

// One generated key for the whole program: generation is the slow part.
CryptoKey *
SharedKey()
{
   static CryptoKey *key = [] {
      CryptoKey *k = nullptr;
      EXPECT_EQ(CryptoKey_Generate(CryptoCipherRSA_1024, &k), 0);
      return k;
   }();
   return key;
}

std::string
ExportText(const CryptoKey *key, const char *password)
{
   char *text = nullptr;
   size_t len = 0;
   EXPECT_EQ(CryptoKey_Export(key, password, &text, &len), 0);
   std::string s(text != nullptr ? text : "", len);
   free(text);
   return s;
}

KeyPtr
ImportText(const std::string &text, const char *password, int expect = 0)
{
   CryptoKey *k = nullptr;
   EXPECT_EQ(CryptoKey_Import(text.data(), text.size(), password, &k), expect);
   return KeyPtr(k);
}

std::string
Material(const CryptoKey *key)
{
   const uint8 *d;
   size_t n;
   CryptoKey_GetKeyData(key, &d, &n);
   return std::string(reinterpret_cast<const char *>(d), n);
}

} // namespace

TEST(RSA, GeneratedKeyIsPKCS8AndReadsWithOpenssl)
{
   CryptoKey *key = SharedKey();
   ASSERT_NE(key, nullptr);
   EXPECT_TRUE(CryptoKey_HasPrivateKey(key));
   EXPECT_EQ(CryptoKey_GetCipher(key), CryptoCipherRSA_1024);
   std::string pem = ExportText(key, nullptr);
   EXPECT_EQ(pem.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
   EXPECT_EQ(pem, Material(key));

   TempDir dir;
   WriteFile(dir.File("key.pem"), pem);
   int st;
   std::string text = Shell("openssl pkey -in " + dir.File("key.pem") + " -noout -text", &st);
   EXPECT_EQ(st, 0);
   EXPECT_NE(text.find("Private-Key: (1024 bit"), std::string::npos);
   EXPECT_NE(text.find("publicExponent: 65537"), std::string::npos);

   // The public part is PKCS#1 RSAPublicKey text.
   CryptoKey *pub;
   ASSERT_EQ(CryptoKey_GetPublicKey(key, &pub), 0);
   EXPECT_FALSE(CryptoKey_HasPrivateKey(pub));
   std::string pubPem = ExportText(pub, "ignored");
   EXPECT_EQ(pubPem.rfind("-----BEGIN RSA PUBLIC KEY-----", 0), 0u);
   WriteFile(dir.File("pub.pem"), pubPem);
   std::string mod1 = Shell("openssl rsa -RSAPublicKey_in -in " + dir.File("pub.pem") +
                            " -noout -modulus 2>/dev/null");
   std::string mod2 = Shell("openssl rsa -in " + dir.File("key.pem") +
                            " -noout -modulus 2>/dev/null");
   EXPECT_FALSE(Trim(mod1).empty());
   EXPECT_EQ(mod1, mod2);
   CryptoKey_Free(pub);
}

TEST(RSA, OAEPCiphertextOpensWithOpensslAndBack)
{
   CryptoKey *key = SharedKey();
   TempDir dir;
   WriteFile(dir.File("key.pem"), ExportText(key, nullptr));

   // Ours to openssl.
   Bytes msg = RandomBytes(86, 1);   // K - 42 for a 1024-bit key
   uint8 *ct = nullptr;
   size_t ctLen = 0;
   ASSERT_EQ(CryptoKey_PublicEncrypt(key, msg.data(), msg.size(), &ct, &ctLen), 0);
   EXPECT_EQ(ctLen, 128u);
   WriteFile(dir.File("ct"), ct, ctLen);
   free(ct);
   int st;
   Shell("openssl pkeyutl -decrypt -inkey " + dir.File("key.pem") +
         " -pkeyopt rsa_padding_mode:oaep -in " + dir.File("ct") + " -out " + dir.File("pt"),
         &st);
   ASSERT_EQ(st, 0);
   EXPECT_EQ(ReadFile(dir.File("pt")), msg);

   // openssl's to ours.
   Bytes msg2 = RandomBytes(16, 2);
   WriteFile(dir.File("pt2"), msg2);
   Shell("openssl pkeyutl -encrypt -inkey " + dir.File("key.pem") +
         " -pkeyopt rsa_padding_mode:oaep -in " + dir.File("pt2") + " -out " + dir.File("ct2"),
         &st);
   ASSERT_EQ(st, 0);
   Bytes ct2 = ReadFile(dir.File("ct2"));
   size_t consumed = ct2.size();
   uint8 *pt = nullptr;
   size_t ptLen = 0;
   ASSERT_EQ(CryptoKey_PrivateDecrypt(key, ct2.data(), &consumed, &pt, &ptLen), 0);
   EXPECT_EQ(consumed, 128u);
   EXPECT_EQ(Bytes(pt, pt + ptLen), msg2);
   free(pt);

   // One byte more than OAEP allows; a short input.
   Bytes tooLong(87, 1);
   EXPECT_EQ(CryptoKey_PublicEncrypt(key, tooLong.data(), 87, &ct, &ctLen), 3);
   consumed = 127;
   EXPECT_EQ(CryptoKey_PrivateDecrypt(key, ct2.data(), &consumed, &pt, &ptLen), 3);
   // Damaged ciphertext.
   ct2[5] ^= 1;
   consumed = ct2.size();
   EXPECT_EQ(CryptoKey_PrivateDecrypt(key, ct2.data(), &consumed, &pt, &ptLen), 1);
   EXPECT_EQ(pt, nullptr);
}

TEST(RSA, SignaturesVerifyBothWays)
{
   CryptoKey *key = SharedKey();
   TempDir dir;
   WriteFile(dir.File("key.pem"), ExportText(key, nullptr));
   Shell("openssl pkey -in " + dir.File("key.pem") + " -pubout -out " + dir.File("pub.pem"));
   Bytes data = RandomBytes(5000, 3);
   WriteFile(dir.File("data"), data);

   uint8 *sig = nullptr;
   size_t sigLen = 0;
   ASSERT_EQ(CryptoKey_Sign(key, data.data(), data.size(), CryptoHash_SHA_1, &sig, &sigLen), 0);
   WriteFile(dir.File("sig"), sig, sigLen);
   int st;
   std::string out = Shell("openssl dgst -sha1 -verify " + dir.File("pub.pem") +
                           " -signature " + dir.File("sig") + " " + dir.File("data"), &st);
   EXPECT_EQ(st, 0) << out;
   free(sig);

   Shell("openssl dgst -sha1 -sign " + dir.File("key.pem") + " -out " + dir.File("osig") + " " +
         dir.File("data"), &st);
   ASSERT_EQ(st, 0);
   Bytes osig = ReadFile(dir.File("osig"));
   EXPECT_EQ(CryptoKey_Verify(key, data.data(), data.size(), CryptoHash_SHA_1, osig.data(),
                              osig.size()), 0);
   // The public key alone verifies; any change does not.
   CryptoKey *pub;
   ASSERT_EQ(CryptoKey_GetPublicKey(key, &pub), 0);
   EXPECT_EQ(CryptoKey_Verify(pub, data.data(), data.size(), CryptoHash_SHA_1, osig.data(),
                              osig.size()), 0);
   data[0] ^= 1;
   EXPECT_EQ(CryptoKey_Verify(pub, data.data(), data.size(), CryptoHash_SHA_1, osig.data(),
                              osig.size()), 1);
   EXPECT_EQ(CryptoKey_Verify(pub, data.data(), data.size(), CryptoHash_SHA_1, osig.data(), 0),
             1);
   // Only SHA-1 signatures, and only with a private part.
   EXPECT_EQ(CryptoKey_Sign(key, data.data(), data.size(), CryptoHash_SHA_256, &sig, &sigLen),
             4);
   EXPECT_EQ(CryptoKey_Sign(pub, data.data(), data.size(), CryptoHash_SHA_1, &sig, &sigLen), 4);
   CryptoKey_Free(pub);
}

TEST(RSA, ImportForms)
{
   TempDir dir;
   int st;
   // openssl's traditional and PKCS#8 private keys, and a PKCS#1 public key, all land as
   // unencrypted material of the right cipher.
   Shell("openssl genrsa -traditional -out " + dir.File("trad.pem") + " 512 2>/dev/null", &st);
   ASSERT_EQ(st, 0);
   Shell("openssl pkcs8 -topk8 -nocrypt -in " + dir.File("trad.pem") + " -out " +
         dir.File("p8.pem"));
   Shell("openssl rsa -in " + dir.File("trad.pem") + " -RSAPublicKey_out -out " +
         dir.File("pub.pem") + " 2>/dev/null");
   for (const char *f : { "trad.pem", "p8.pem" }) {
      Bytes b = ReadFile(dir.File(f));
      KeyPtr k = ImportText(std::string(b.begin(), b.end()), nullptr);
      ASSERT_NE(k, nullptr) << f;
      EXPECT_EQ(CryptoKey_GetCipher(k.get()), CryptoCipherRSA_512);
      EXPECT_TRUE(CryptoKey_HasPrivateKey(k.get()));
      EXPECT_EQ(Material(k.get()).rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
   }
   Bytes pb = ReadFile(dir.File("pub.pem"));
   KeyPtr pub = ImportText(std::string(pb.begin(), pb.end()), nullptr);
   ASSERT_NE(pub, nullptr);
   EXPECT_FALSE(CryptoKey_HasPrivateKey(pub.get()));

   // An encrypted PKCS#8 key: no password fails without prompting, the right one works.
   Shell("openssl pkcs8 -topk8 -v2 aes-128-cbc -passout pass:pw -in " + dir.File("trad.pem") +
         " -out " + dir.File("enc.pem"), &st);
   ASSERT_EQ(st, 0);
   Bytes eb = ReadFile(dir.File("enc.pem"));
   std::string enc(eb.begin(), eb.end());
   ImportText(enc, nullptr, 1);
   ImportText(enc, "wrong", 1);
   KeyPtr dec = ImportText(enc, "pw");
   ASSERT_NE(dec, nullptr);
   EXPECT_TRUE(CryptoKey_HasPrivateKey(dec.get()));

   // 1536 bits is not one of the ciphers.
   Shell("openssl genrsa -out " + dir.File("odd.pem") + " 1536 2>/dev/null", &st);
   ASSERT_EQ(st, 0);
   Bytes ob = ReadFile(dir.File("odd.pem"));
   ImportText(std::string(ob.begin(), ob.end()), nullptr, 2);
}

TEST(RSA, PasswordExportRoundTrips)
{
   CryptoKey *key = SharedKey();
   std::string enc = ExportText(key, "pass phrase");
   EXPECT_EQ(enc.rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----", 0), 0u);
   TempDir dir;
   WriteFile(dir.File("enc.pem"), enc);
   int st;
   Shell("openssl pkey -in " + dir.File("enc.pem") + " -passin 'pass:pass phrase' -noout", &st);
   EXPECT_EQ(st, 0);
   KeyPtr back = ImportText(enc, "pass phrase");
   ASSERT_NE(back, nullptr);
   EXPECT_EQ(Material(back.get()), Material(key));
}

TEST(RSA, SealedDataWithASessionKey)
{
   CryptoKey *key = SharedKey();
   CryptoKey *pub;
   ASSERT_EQ(CryptoKey_GetPublicKey(key, &pub), 0);
   Bytes pt = RandomBytes(100, 8);
   uint8 *sealed = nullptr;
   size_t sealedLen = 0;
   // Anyone with the public key seals; only the private key opens.
   ASSERT_EQ(CryptoKey_EncryptWithMAC(pub, CryptoKeyedHash_HMAC_SHA_1, pt.data(), pt.size(),
                                      &sealed, &sealedLen), 0);
   EXPECT_EQ(sealedLen, 128u + 16u + 112u + 20u);
   uint8 *out = nullptr;
   size_t outLen = 0;
   EXPECT_EQ(CryptoKey_DecryptWithMAC(pub, CryptoKeyedHash_HMAC_SHA_1, sealed, sealedLen, &out,
                                      &outLen), 4);
   ASSERT_EQ(CryptoKey_DecryptWithMAC(key, CryptoKeyedHash_HMAC_SHA_1, sealed, sealedLen, &out,
                                      &outLen), 0);
   EXPECT_EQ(Bytes(out, out + outLen), pt);
   free(out);
   // Opened where it lies: the same plaintext, after the wrapped session key and the IV.
   Bytes copy(sealed, sealed + sealedLen);
   uint8 *in = nullptr;
   size_t inLen = 0;
   ASSERT_EQ(CryptoKey_DecryptWithMACInPlace(key, CryptoKeyedHash_HMAC_SHA_1, copy.data(),
                                             copy.size(), &in, &inLen), 0);
   EXPECT_EQ(in, copy.data() + 128 + 16);
   EXPECT_EQ(Bytes(in, in + inLen), pt);
   for (size_t i : { (size_t)3, (size_t)130, sealedLen - 1 }) {
      sealed[i] ^= 0x40;
      EXPECT_EQ(CryptoKey_DecryptWithMAC(key, CryptoKeyedHash_HMAC_SHA_1, sealed, sealedLen,
                                         &out, &outLen), 1) << i;
      EXPECT_EQ(out, nullptr);
      sealed[i] ^= 0x40;
   }
   free(sealed);
   CryptoKey_Free(pub);
}

TEST(RSA, DictionaryImportFallsThroughToPEM)
{
   // A PEM text is not a dictionary form: the RSA import slot takes it.
   std::string pem = ExportText(SharedKey(), nullptr);
   CryptoKey *k;
   EXPECT_EQ(ImportEncryptedKey(pem.data(), pem.size(), nullptr, &k), 2);
   KeyPtr back = ImportText(pem, nullptr);
   ASSERT_NE(back, nullptr);
   EXPECT_EQ(Material(back.get()), pem);
}
