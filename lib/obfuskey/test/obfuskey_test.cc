// Package key files: written and read back, refused under the other obfuscation key or
// another setting, damaged files, the file's place beside a path, and removal. The sealed
// text is opened independently (python's base64 and hmac over the sealed layout).
#include <gtest/gtest.h>

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "cryptoSecret.h"
#include "keyLocator.h"
#include "keySafe.h"
#include "obfuskey.h"
#include "../../crypto/test/cryptoTestUtil.h"

using namespace cryptotest;

namespace {

std::string
Material(const CryptoKey *key)
{
   const uint8 *m;
   size_t n;
   CryptoKey_GetKeyData(key, &m, &n);
   return Hex(m, n);
}

class ObfuskeyTest : public testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_TRUE(Obfuskey_GeneratePackageKey(&key));
      pkg = dir.File("package.kyrn");
      keyFile = dir.File("quv.dat");
   }
   void TearDown() override
   {
      CryptoKey_Free(key);
      Obfuskey_SetObfuscationKey(0, nullptr);
      Obfuskey_SetObfuscationKey(1, nullptr);
      Obfuskey_SetPackageKeyPassword(nullptr);
   }
   TempDir dir;
   CryptoKey *key = nullptr;
   std::string pkg, keyFile;
};

} // namespace

TEST_F(ObfuskeyTest, SavedKeyReadsBackWithKeyOneOnly)
{
   EXPECT_EQ(CryptoCipher_ToString(CryptoKey_GetCipher(key)), std::string("AES-128"));
   ASSERT_TRUE(Obfuskey_SavePackageKey(pkg.c_str(), key));
   struct stat sb;
   ASSERT_EQ(stat(keyFile.c_str(), &sb), 0);
   EXPECT_NE(Shell("grep -c '^data = ' " + keyFile), "0\n");

   CryptoKey *back = nullptr;
   ASSERT_TRUE(Obfuskey_LoadPackageKey(pkg.c_str(), &back));
   EXPECT_EQ(Material(back), Material(key));
   CryptoKey_Free(back);
   ASSERT_TRUE(Obfuskey_LoadPackageKeyFile(keyFile.c_str(), &back));
   EXPECT_EQ(Material(back), Material(key));
   CryptoKey_Free(back);

   back = reinterpret_cast<CryptoKey *>(1);
   EXPECT_FALSE(Obfuskey_LoadPackageKeyIndex0(pkg.c_str(), &back));
   EXPECT_EQ(back, nullptr);
   EXPECT_FALSE(Obfuskey_LoadPackageKeyFile(nullptr, &back));
   EXPECT_FALSE(Obfuskey_LoadPackageKeyFile(keyFile.c_str(), nullptr));
}

TEST_F(ObfuskeyTest, SealedUnderKeyOneAsTheLayoutSays)
{
   // An outside reader with the default key 1 finds IV, CBC ciphertext and HMAC-SHA-1 of
   // the plaintext, which is the password-wrapped key text.
   ASSERT_TRUE(Obfuskey_SavePackageKey(pkg.c_str(), key));
   const char *script = R"PY(
import base64, hmac, hashlib, re, subprocess, sys
text = open(sys.argv[1]).read()
blob = base64.b64decode(re.search(r'^data = "(.*)"', text, re.M).group(1))
k = bytes([0xa1,0xc9,0x2d,0xc0,0x45,0xa5,0x8e,0x72,0x7c,0xcc,0x0e,0x62,0x26,0x21,0x0d,0x79])
iv, body, mac = blob[:16], blob[16:-20], blob[-20:]
plain = subprocess.run(['openssl','enc','-d','-aes-128-cbc','-K',k.hex(),'-iv',iv.hex()],
                       input=body, capture_output=True, check=True).stdout
assert hmac.new(k, plain, hashlib.sha1).digest() == mac
print(plain.decode().split(':')[0])
)PY";
   WriteFile(dir.File("check.py"), std::string(script));
   int st;
   std::string out = Shell("python3 " + dir.File("check.py") + " " + keyFile, &st);
   EXPECT_EQ(st, 0) << out;
   EXPECT_EQ(Trim(out), "type=wrappedData");
}

TEST_F(ObfuskeyTest, SettingsMustMatch)
{
   ASSERT_TRUE(Obfuskey_SavePackageKey(pkg.c_str(), key));
   CryptoKey *back = nullptr;

   Obfuskey_SetPackageKeyPassword("another password");
   EXPECT_FALSE(Obfuskey_LoadPackageKey(pkg.c_str(), &back));
   Obfuskey_SetPackageKeyPassword(nullptr);
   EXPECT_TRUE(Obfuskey_LoadPackageKey(pkg.c_str(), &back));
   CryptoKey_Free(back);

   const uint8 other[16] = { 1, 2, 3 };
   Obfuskey_SetObfuscationKey(1, other);
   EXPECT_FALSE(Obfuskey_LoadPackageKey(pkg.c_str(), &back));
   // Written under the new setting, the file is read under it (and by key 0 when equal).
   ASSERT_TRUE(Obfuskey_SavePackageKey(pkg.c_str(), key));
   Obfuskey_SetObfuscationKey(0, other);
   ASSERT_TRUE(Obfuskey_LoadPackageKeyIndex0(pkg.c_str(), &back));
   EXPECT_EQ(Material(back), Material(key));
   CryptoKey_Free(back);
   EXPECT_DEATH(Obfuskey_SetObfuscationKey(2, other), "NOT_REACHED");
}

// A key file read before answers from memory only for the same text under the same
// password: a file replaced in place gives its new key, another password still fails.
TEST_F(ObfuskeyTest, ReadAgainOnlyForTheSameFileAndPassword)
{
   ASSERT_TRUE(Obfuskey_SavePackageKey(pkg.c_str(), key));
   CryptoKey *back = nullptr;
   for (int i = 0; i < 2; i++) {
      ASSERT_TRUE(Obfuskey_LoadPackageKey(pkg.c_str(), &back));
      EXPECT_EQ(Material(back), Material(key));
      CryptoKey_Free(back);
   }
   Obfuskey_SetPackageKeyPassword("another password");
   back = reinterpret_cast<CryptoKey *>(1);
   EXPECT_FALSE(Obfuskey_LoadPackageKey(pkg.c_str(), &back));
   EXPECT_EQ(back, nullptr);
   Obfuskey_SetPackageKeyPassword(nullptr);

   CryptoKey *other = nullptr;
   ASSERT_TRUE(Obfuskey_GeneratePackageKey(&other));
   ASSERT_TRUE(Obfuskey_SavePackageKey(pkg.c_str(), other));
   ASSERT_TRUE(Obfuskey_LoadPackageKey(pkg.c_str(), &back));
   EXPECT_EQ(Material(back), Material(other));
   EXPECT_NE(Material(back), Material(key));
   CryptoKey_Free(back);
   CryptoKey_Free(other);
}

TEST_F(ObfuskeyTest, DamagedFilesAreRefused)
{
   ASSERT_TRUE(Obfuskey_SavePackageKey(pkg.c_str(), key));
   std::string good(reinterpret_cast<const char *>(ReadFile(keyFile).data()),
                    ReadFile(keyFile).size());
   size_t at = good.find("data = \"") + 20;
   std::string flipped = good;
   flipped[at] = flipped[at] == 'A' ? 'B' : 'A';
   const std::string cases[] = {
      "data = \"not base64 !!\"\n", "other = \"AAAA\"\n", "data = \"AAAA\"\n", flipped, "",
   };
   for (const std::string &c : cases) {
      WriteFile(keyFile, c);
      CryptoKey *back = reinterpret_cast<CryptoKey *>(1);
      EXPECT_FALSE(Obfuskey_LoadPackageKey(pkg.c_str(), &back)) << c;
      EXPECT_EQ(back, nullptr);
   }
   unlink(keyFile.c_str());
   CryptoKey *back = nullptr;
   EXPECT_FALSE(Obfuskey_LoadPackageKey(pkg.c_str(), &back));
}

TEST_F(ObfuskeyTest, FilePlaceAndRemoval)
{
   // Without a path, and with a path without a directory: "quv.dat" in the current directory.
   char cwd[4096];
   ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
   ASSERT_EQ(chdir(dir.path.c_str()), 0);
   EXPECT_TRUE(Obfuskey_SavePackageKey(nullptr, key));
   struct stat sb;
   EXPECT_EQ(stat(keyFile.c_str(), &sb), 0);
   CryptoKey *back = nullptr;
   EXPECT_TRUE(Obfuskey_LoadPackageKey("package.kyrn", &back));
   CryptoKey_Free(back);
   EXPECT_TRUE(Obfuskey_RemovePackageKey(nullptr));
   EXPECT_NE(stat(keyFile.c_str(), &sb), 0);
   ASSERT_EQ(chdir(cwd), 0);

   EXPECT_TRUE(Obfuskey_RemovePackageKey(pkg.c_str()));   // nothing there: still TRUE
   ASSERT_EQ(mkdir(dir.File("sub").c_str(), 0700), 0);
   ASSERT_TRUE(Obfuskey_SavePackageKey(dir.File("sub/p.vmpl").c_str(), key));
   EXPECT_EQ(stat(dir.File("sub/quv.dat").c_str(), &sb), 0);
   EXPECT_TRUE(Obfuskey_RemovePackageKey(dir.File("sub/p.vmpl").c_str()));
   EXPECT_NE(stat(dir.File("sub/quv.dat").c_str(), &sb), 0);
}

TEST_F(ObfuskeyTest, ObfuscationRingOpensASafeSealedForIt)
{
   KeySafeUserRing *ring = reinterpret_cast<KeySafeUserRing *>(1);
   EXPECT_FALSE(Obfuskey_CreateObfusRing(pkg.c_str(), &ring));   // no key file yet
   EXPECT_EQ(ring, nullptr);

   ASSERT_TRUE(Obfuskey_SavePackageKey(pkg.c_str(), key));
   ASSERT_TRUE(Obfuskey_CreateObfusRing(pkg.c_str(), &ring));
   ASSERT_EQ(KeySafeUserRing_GetCount(ring), 1);
   CryptoKey *inRing = nullptr;
   ASSERT_EQ(KeySafeUserRing_GetKey(ring, 0, &inRing), 0);
   EXPECT_EQ(Material(inRing), Material(key));
   CryptoKey_Free(inRing);

   // A safe sealed for this ring names the role, and a second ring from the same file
   // opens it.
   const uint8 payload[] = "policy secrets";
   KeySafe *safe = nullptr;
   ASSERT_EQ(KeySafe_Create(ring, payload, sizeof payload, &safe), 0);
   char *text = nullptr;
   size_t len = 0;
   ASSERT_EQ(KeySafe_Export(safe, &text, &len), 0);
   EXPECT_NE(std::string(text).find("obfuscation"), std::string::npos) << text;
   KeySafe *again = nullptr;
   ASSERT_EQ(KeySafe_Import(text, len, &again), 0);
   KeySafeUserRing *ring2 = nullptr;
   ASSERT_TRUE(Obfuskey_CreateObfusRing(pkg.c_str(), &ring2));
   ASSERT_EQ(KeySafe_Unlock(nullptr, again, ring2), 0);
   const uint8 *data;
   size_t dataLen;
   ASSERT_EQ(KeySafe_GetData(again, &data, &dataLen), 0);
   EXPECT_EQ(std::string(reinterpret_cast<const char *>(data)), "policy secrets");
   Crypto_Free(text, len);
   KeySafe_Destroy(again);
   KeySafe_Destroy(safe);
   KeySafeUserRing_Destroy(ring2);
   KeySafeUserRing_Destroy(ring);
}
