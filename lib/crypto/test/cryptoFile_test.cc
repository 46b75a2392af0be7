// File digests against sha1sum, signature dictionaries against `openssl pkeyutl` (DSA over
// the same digest, both ways), the verification key setting, and key files.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>

#include <openssl/dsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/stat.h>

#include <string>

#include "cryptoFile.h"
#include "cryptoSecret.h"
#include "log.h"
#include "cryptoTestUtil.h"

using namespace cryptotest;

namespace {

// Collects the log text of the running test. It is global because the log callback receives no
// context pointer.
std::string logged;

// Appends, so earlier messages stay until a test clears logged. A message longer than 4095
// characters is cut by vsnprintf.
void
CaptureLog(const char *fmt, va_list ap)
{
   char buf[4096];
   vsnprintf(buf, sizeof buf, fmt, ap);
   logged += buf;
}

// Signatures made with this private key pass under the verification key in force when none has
// been set.
const std::string kSigner = std::string(ZV_SOURCE_DIR) + "/lib/crypto/test/data/fipsSigner.pem";

// A private-key dictionary for a PEM DSA key.
void
WriteKeyDict(const std::string &pem, const std::string &path)
{
   int st;
   // -w0 keeps the base-64 text on one line, as it becomes a single quoted value in the
   // dictionary.
   std::string b64 = Trim(Shell("openssl dsa -in " + pem + " -outform DER 2>/dev/null | base64 -w0", &st));
   ASSERT_EQ(st, 0);
   // The pipeline's exit status is that of base64, so a failing openssl shows only as empty
   // output. A failed ASSERT leaves this helper but not the test that called it.
   ASSERT_FALSE(b64.empty()) << pem;
   WriteFile(path, "dsaPrivKey = \"" + b64 + "\"\n");
}

// The file is fed through standard input, so its name cannot affect the output. Only the 40 hex
// digits are kept, without the newline.
std::string
Sha1sum(const std::string &path)
{
   return Shell("sha1sum < '" + path + "' | cut -c1-40").substr(0, 40);
}

// The d2i_DSAPublicKey form of a PEM key's public half.
Bytes
PublicDer(const std::string &pem)
{
   FILE *f = fopen(pem.c_str(), "r");
   EVP_PKEY *k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
   fclose(f);
   // get1 returns a reference of its own, so both the DSA and the EVP_PKEY have to be freed.
   DSA *d = EVP_PKEY_get1_DSA(k);
   unsigned char *p = nullptr;
   // With p NULL, i2d allocates the output itself, which is why OPENSSL_free releases it once the
   // bytes are copied.
   int n = i2d_DSAPublicKey(d, &p);
   Bytes out(p, p + n);
   OPENSSL_free(p);
   DSA_free(d);
   EVP_PKEY_free(k);
   return out;
}

// Each test gets a fresh directory and an empty log. TearDown undoes the two settings that would
// reach into the next test, the log callbacks and the verification key; passing NULL and 0 brings
// back the built-in key.
class CryptoFileTest : public testing::Test {
protected:
   void SetUp() override
   {
      logged.clear();
      Log_RegisterCallbacks(CaptureLog, CaptureLog);
   }
   void TearDown() override
   {
      Log_RegisterCallbacks(nullptr, nullptr);
      CryptoFips_SetVerificationKey(nullptr, 0);
   }
   TempDir dir;
};

} // namespace

TEST_F(CryptoFileTest, DigestMatchesSha1sum)
{
   // Besides the empty and the one-byte file, the sizes lie just below, on and just above 10000,
   // and on a multiple of it.
   for (size_t size : { 0, 1, 9999, 10000, 10001, 30000 }) {
      std::string path = dir.File("f" + std::to_string(size));
      WriteFile(path, RandomBytes(size, (unsigned)size));
      uint8 *digest = nullptr;
      size_t len = 0;
      ASSERT_EQ(CryptoGetSHA1HashOfFile(path.c_str(), &digest, &len), 0);
      ASSERT_EQ(len, 20u);
      EXPECT_EQ(Hex(digest, len), Sha1sum(path)) << size;
      free(digest);
   }
   // Both results start with values other than the expected ones, so the checks prove that the
   // failing call itself cleared them.
   uint8 *digest = reinterpret_cast<uint8 *>(1);
   size_t len = 1;
   EXPECT_EQ(CryptoGetSHA1HashOfFile(dir.File("missing").c_str(), &digest, &len), 8);
   EXPECT_EQ(digest, nullptr);
   EXPECT_EQ(len, 0u);
   EXPECT_NE(logged.find("CryptoGetSHA1HashOfFile: FileIO_Open failed: 0x"), std::string::npos);
}

TEST_F(CryptoFileTest, SignAndVerifyWithTheBuiltInKey)
{
   std::string keyDict = dir.File("priv.dict"), sigs = dir.File("sigs.dict");
   WriteKeyDict(kSigner, keyDict);
   // The second name contains printf conversions, which would do harm if the name were ever used
   // as a format string.
   std::string a = dir.File("a.bin"), b = dir.File("100%s%n.bin");
   WriteFile(a, RandomBytes(5000, 1));
   WriteFile(b, RandomBytes(20000, 2));

   ASSERT_EQ(CryptoFips_SignZorvikFile(a.c_str(), sigs.c_str(), keyDict.c_str()), 0) << logged;
   // Both signatures go into the same dictionary, so the second signing has to keep the first
   // entry.
   ASSERT_EQ(CryptoFips_SignZorvikFile(b.c_str(), sigs.c_str(), keyDict.c_str()), 0) << logged;
   EXPECT_EQ(CryptoFips_VerifyZorvikFile(a.c_str(), sigs.c_str()), 0) << logged;
   EXPECT_EQ(CryptoFips_VerifyZorvikFile(b.c_str(), sigs.c_str()), 0) << logged;

   // Signing again replaces the one entry; the other stays.
   std::string before = Shell("grep -c '[.]bin = ' " + sigs);
   // Two .bin entries must remain: a second line for a.bin would raise the count to 3, and a lost
   // b.bin would lower it to 1.
   ASSERT_EQ(CryptoFips_SignZorvikFile(a.c_str(), sigs.c_str(), keyDict.c_str()), 0);
   EXPECT_EQ(Shell("grep -c '[.]bin = ' " + sigs), before);
   EXPECT_EQ(Trim(before), "2");
   EXPECT_EQ(CryptoFips_VerifyZorvikFile(b.c_str(), sigs.c_str()), 0);

   // A changed file fails.
   Bytes changed = ReadFile(a);
   // Flips a single bit and leaves the length as it was, so only the digest can reveal the change.
   changed[100] ^= 1;
   WriteFile(a, changed);
   // Cleared so that the message found below stems from this verification.
   logged.clear();
   EXPECT_EQ(CryptoFips_VerifyZorvikFile(a.c_str(), sigs.c_str()), 13);
   EXPECT_NE(logged.find("Bad signature on file"), std::string::npos) << logged;
}

TEST_F(CryptoFileTest, EveryVerificationProblemIs13)
{
   std::string keyDict = dir.File("priv.dict"), sigs = dir.File("sigs.dict");
   WriteKeyDict(kSigner, keyDict);
   std::string a = dir.File("a.bin"), other = dir.File("other.bin");
   WriteFile(a, std::string("the signed file"));
   WriteFile(other, std::string("another file"));
   ASSERT_EQ(CryptoFips_SignZorvikFile(other.c_str(), sigs.c_str(), keyDict.c_str()), 0);
   // sed prints only the text between the quotes, here the signature of other.bin.
   std::string otherSig = Trim(Shell("sed -n 's/^other.bin = \"\\(.*\\)\"/\\1/p' " + sigs));
   ASSERT_FALSE(otherSig.empty());

   struct { const char *name, *content; } cases[] = {
      { "no entry", "x.bin = \"AAAA\"\n" },
      { "not base-64", "a.bin = \"***\"\n" },
      { "not a signature", "a.bin = \"AAAA\"\n" },
      { "another file's", nullptr },
   };
   for (auto &c : cases) {
      std::string s = dir.File("case.dict");
      // NULL content selects the last case: a well-formed signature by the right key, filed under
      // a.bin although it covers another file's digest.
      WriteFile(s, c.content != nullptr ? std::string(c.content)
                                        : "a.bin = \"" + otherSig + "\"\n");
      EXPECT_EQ(CryptoFips_VerifyZorvikFile(a.c_str(), s.c_str()), 13) << c.name;
   }
   EXPECT_EQ(CryptoFips_VerifyZorvikFile(a.c_str(), dir.File("nothing.dict").c_str()), 13);
   // A missing file to be checked is error 8, whereas a missing dictionary, just above, counts as
   // a failed verification.
   EXPECT_EQ(CryptoFips_VerifyZorvikFile(dir.File("gone").c_str(), sigs.c_str()), 8);
   EXPECT_EQ(CryptoFips_SignZorvikFile(a.c_str(), sigs.c_str(), dir.File("nokey").c_str()), 8);
}

TEST_F(CryptoFileTest, SignaturesAgreeWithOpenssl)
{
   std::string keyDict = dir.File("priv.dict"), sigs = dir.File("sigs.dict");
   WriteKeyDict(kSigner, keyDict);
   std::string f = dir.File("data.bin"), dgst = dir.File("data.sha1");
   WriteFile(f, RandomBytes(12345, 3));
   int st;
   // -binary writes the raw 20 digest bytes. pkeyutl signs its input as it stands, so it has to be
   // given the digest and not the file.
   Shell("openssl dgst -sha1 -binary " + f + " > " + dgst, &st);
   ASSERT_EQ(st, 0);

   // Theirs verifies with ours.
   Shell("openssl pkeyutl -sign -inkey " + kSigner + " -in " + dgst + " -out " +
         dir.File("sig.der") + " 2>/dev/null", &st);
   ASSERT_EQ(st, 0);
   std::string b64 = Trim(Shell("base64 -w0 " + dir.File("sig.der")));
   // The entry is named after the file alone, without its directory.
   WriteFile(sigs, "data.bin = \"" + b64 + "\"\n");
   EXPECT_EQ(CryptoFips_VerifyZorvikFile(f.c_str(), sigs.c_str()), 0) << logged;

   // Ours verifies with theirs.
   ASSERT_EQ(CryptoFips_SignZorvikFile(f.c_str(), sigs.c_str(), keyDict.c_str()), 0);
   std::string ours = Trim(Shell("sed -n 's/^data.bin = \"\\(.*\\)\"/\\1/p' " + sigs));
   Shell("echo " + ours + " | base64 -d > " + dir.File("ours.der"), &st);
   Shell("openssl dsa -in " + kSigner + " -pubout -out " + dir.File("pub.pem") + " 2>/dev/null");
   // Standard error is merged into the output so that the openssl message appears when the check
   // fails.
   std::string out = Shell("openssl pkeyutl -verify -pubin -inkey " + dir.File("pub.pem") +
                           " -in " + dgst + " -sigfile " + dir.File("ours.der") + " 2>&1", &st);
   EXPECT_EQ(st, 0) << out;
}

TEST_F(CryptoFileTest, VerificationKeyIsASetting)
{
   std::string keyDict = dir.File("priv.dict"), sigs = dir.File("sigs.dict");
   WriteKeyDict(kSigner, keyDict);
   std::string f = dir.File("f");
   WriteFile(f, std::string("content"));
   ASSERT_EQ(CryptoFips_SignZorvikFile(f.c_str(), sigs.c_str(), keyDict.c_str()), 0);

   // Another signer's key: the built-in signer's signatures no longer pass, its own do.
   std::string other = dir.File("other.pem");
   int st;
   Shell("openssl dsaparam -genkey -out " + other + " 1024 2>/dev/null", &st);
   ASSERT_EQ(st, 0);
   Bytes der = PublicDer(other);
   ASSERT_TRUE(CryptoFips_SetVerificationKey(der.data(), der.size()));
   // The signature itself is unchanged and intact; only the key it is checked against differs.
   EXPECT_EQ(CryptoFips_VerifyZorvikFile(f.c_str(), sigs.c_str()), 13);
   std::string otherDict = dir.File("other.dict");
   WriteKeyDict(other, otherDict);
   // This replaces the entry for f, so from here on the dictionary holds the other signer's
   // signature.
   ASSERT_EQ(CryptoFips_SignZorvikFile(f.c_str(), sigs.c_str(), otherDict.c_str()), 0);
   EXPECT_EQ(CryptoFips_VerifyZorvikFile(f.c_str(), sigs.c_str()), 0);

   // A key that does not parse fails every verification.
   const uint8 junk[] = { 0x30, 0x03, 0x02, 0x01, 0x01 };
   // Setting the key succeeds even for these bytes; the parse error comes up only when a file is
   // verified.
   ASSERT_TRUE(CryptoFips_SetVerificationKey(junk, sizeof junk));
   EXPECT_EQ(CryptoFips_VerifyZorvikFile(f.c_str(), sigs.c_str()), 13);
   EXPECT_NE(logged.find("d2i_DSAPublicKey failed"), std::string::npos);

   ASSERT_TRUE(CryptoFips_SetVerificationKey(nullptr, 0));
   // With the built-in key back in force, the other signer's entry fails, until the signing below
   // replaces it.
   EXPECT_EQ(CryptoFips_VerifyZorvikFile(f.c_str(), sigs.c_str()), 13);
   ASSERT_EQ(CryptoFips_SignZorvikFile(f.c_str(), sigs.c_str(), keyDict.c_str()), 0);
   EXPECT_EQ(CryptoFips_VerifyZorvikFile(f.c_str(), sigs.c_str()), 0);
}

TEST_F(CryptoFileTest, KeyFilesRoundTripPrivately)
{
   CryptoKey *key = nullptr;
   ASSERT_EQ(CryptoKey_Generate(CryptoCipherAES_128, &key), 0);
   const uint8 *material;
   size_t length;
   CryptoKey_GetKeyData(key, &material, &length);

   // The cast gives both list elements one type. The NULL round writes a plain key file, the other
   // a password-protected one.
   for (const char *password : { (const char *)nullptr, "s3cret" }) {
      std::string path = dir.File(password ? "wrapped.key" : "plain.key");
      WriteFile(path, std::string("old, readable by all\n"));
      // The file already exists and is readable by all, so the export has to tighten its mode to
      // 0600; a mode applied only on creation would not be enough.
      chmod(path.c_str(), 0644);
      ASSERT_EQ(CryptoFile_ExportToFile(key, password, path.c_str()), 0);

      struct stat sb;
      ASSERT_EQ(stat(path.c_str(), &sb), 0);
      EXPECT_EQ(sb.st_mode & 0777, 0600u);
      Bytes text = ReadFile(path);
      ASSERT_GE(text.size(), 2u);
      EXPECT_EQ(text.back(), '\n');
      // Together with the check above: the text ends in exactly one newline.
      EXPECT_NE(text[text.size() - 2], '\n');

      CryptoKey *back = nullptr;
      ASSERT_EQ(CryptoFile_ImportFromFile(path.c_str(), password, &back), 0);
      const uint8 *m2;
      size_t l2;
      CryptoKey_GetKeyData(back, &m2, &l2);
      EXPECT_EQ(Hex(m2, l2), Hex(material, length));
      CryptoKey_Free(back);

      if (password != nullptr) {
         back = reinterpret_cast<CryptoKey *>(1);
         // Any error code will do for a wrong password, but the marker in back has to be replaced
         // by nullptr.
         EXPECT_NE(CryptoFile_ImportFromFile(path.c_str(), "wrong", &back), 0);
         EXPECT_EQ(back, nullptr);
      }
   }
   // The key is kept until here because each round compares against material, which was obtained
   // from it.
   CryptoKey_Free(key);

   CryptoKey *none = reinterpret_cast<CryptoKey *>(1);
   logged.clear();
   EXPECT_EQ(CryptoFile_ImportFromFile(dir.File("missing.key").c_str(), nullptr, &none), 8);
   EXPECT_EQ(none, nullptr);
   EXPECT_NE(logged.find("CryptoFile_ImportFromFile: open of " + dir.File("missing.key") +
                         " failed: "), std::string::npos) << logged;
}
