// Pass-phrase keys and password wrapping: PBKDF2-HMAC-SHA-1 against RFC 6070, python's
// hashlib and the openssl command; wrapped texts opened by hand with python (PBKDF2,
// then AES-CBC through the openssl command, then the HMAC); the order and codes of
// missing or malformed entries; the fixed pass-phrase mangling.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>

#include "base64.h"
#include "cryptoDict.h"
#include "cryptoKey.h"
#include "cryptoPass2Key.h"
#include "cryptoSecret.h"
#include "cryptoTestUtil.h"

using namespace cryptotest;

namespace {

Bytes
Derive(const std::string &pass, const Bytes &salt, int rounds, const CryptoCipher *cipher,
       int *rc = nullptr)
{
   uint8 *s = const_cast<uint8 *>(salt.data());
   size_t sl = salt.size();
   uint8 *m = nullptr;
   size_t ml = 0;
   int r = CryptoPass2Key_Compute(CryptoPass2Key_PBKDF2_HMAC_SHA_1, cipher, rounds,
                                  pass.data(), pass.size(), &s, &sl, &m, &ml);
   if (rc != nullptr) {
      *rc = r;
   }
   Bytes out(m, m + ml);
   Crypto_Free(m, ml);
   return out;
}

std::string
Wrap(const std::string &pass, const Bytes &data)
{
   char *text = nullptr;
   size_t len = 0;
   EXPECT_EQ(Crypto_PasswordWrapData(pass.data(), pass.size(), data.data(), data.size(),
                                     &text, &len), 0);
   std::string t(text, len);
   EXPECT_EQ(strlen(text), len);
   Crypto_Free(text, len);
   return t;
}

int
Unwrap(const std::string &pass, const std::string &text, Bytes *out)
{
   uint8 *d = reinterpret_cast<uint8 *>(1);
   size_t n = 99;
   int rc = Crypto_PasswordUnwrapData(pass.data(), pass.size(), text.data(), text.size(),
                                      &d, &n);
   if (rc == 0) {
      out->assign(d, d + n);
      Crypto_Free(d, n);
   } else {
      EXPECT_EQ(d, nullptr);
      EXPECT_EQ(n, 0u);
   }
   return rc;
}

const CryptoCipher *
AES(int bits)
{
   const CryptoCipher *c = nullptr;
   EXPECT_EQ(CryptoCipher_FromString(("AES-" + std::to_string(bits)).c_str(), &c), 0);
   return c;
}

} // namespace

TEST(PBKDF2, RFC6070Vectors)
{
   // The RFC's outputs are 20 and 25 bytes: AES-128 gives their first 16, AES-256 32
   // bytes that the 20-byte vectors' prefix must match.
   struct Case {
      std::string pass;
      std::string salt;
      int rounds;
      const char *hex;
   } cases[] = {
      { "password", "salt", 1, "0c60c80f961f0e71f3a9b524af6012062fe037a6" },
      { "password", "salt", 2, "ea6c014dc72d6f8ccd1ed92ace1d41f0d8de8957" },
      { "password", "salt", 4096, "4b007901b765489abead49d926f721d065a429c1" },
      { "passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
        "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038" },
      { std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096,
        "56fa6aa75548099dcc37d7f03425e0c3" },
   };
   for (const Case &c : cases) {
      Bytes salt(c.salt.begin(), c.salt.end());
      Bytes want = FromHex(c.hex);
      EXPECT_EQ(Hex(Derive(c.pass, salt, c.rounds, AES(128))), Hex(want).substr(0, 32))
         << c.rounds;
      if (want.size() >= 25) {
         EXPECT_EQ(Hex(Derive(c.pass, salt, c.rounds, AES(256))).substr(0, 50), Hex(want));
      }
   }
}

TEST(PBKDF2, MatchesHashlibAndOpensslKdf)
{
   // The parameters the library uses (1000 rounds, 8- and 16-byte salts), a long pass
   // phrase (hashed first as an HMAC key), an empty one, and output of several blocks.
   struct Case {
      std::string pass;
      size_t saltLen;
      int rounds;
      int bits;
   } cases[] = {
      { "correct horse", 8, 1000, 128 },
      { "x", 16, 1000, 256 },
      { std::string(100, 'p'), 16, 3, 192 },
      { "", 8, 10, 128 },
   };
   TempDir dir;
   for (const Case &c : cases) {
      Bytes salt = RandomBytes(c.saltLen, (unsigned)c.rounds);
      std::string ours = Hex(Derive(c.pass, salt, c.rounds, AES(c.bits)));
      WriteFile(dir.File("pass"), c.pass);
      std::string py = Trim(Shell(
         "python3 -c \"import hashlib,sys;sys.stdout.write(hashlib.pbkdf2_hmac('sha1',"
         "open('" + dir.File("pass") + "','rb').read(),bytes.fromhex('" + Hex(salt) + "'),"
         + std::to_string(c.rounds) + "," + std::to_string(c.bits / 8) + ").hex())\""));
      EXPECT_EQ(ours, py) << c.pass;
      if (!c.pass.empty()) {
         int st;
         std::string ossl = Shell("openssl kdf -keylen " + std::to_string(c.bits / 8) +
                                  " -kdfopt digest:SHA1 -kdfopt pass:'" + c.pass +
                                  "' -kdfopt hexsalt:" + Hex(salt) + " -kdfopt iter:" +
                                  std::to_string(c.rounds) + " PBKDF2 2>/dev/null", &st);
         if (st == 0) {
            std::string h;
            for (char ch : ossl) {
               if (isxdigit((unsigned char)ch)) {
                  h += (char)tolower(ch);
               }
            }
            EXPECT_EQ(ours, h);
         }
      }
   }
}

TEST(PBKDF2, SaltsAndRounds)
{
   // No salt given: a fresh 8-byte one is made and returned.
   uint8 *salt = nullptr, *m = nullptr;
   size_t sl = 0, ml = 0;
   ASSERT_EQ(CryptoPass2Key_Compute(CryptoPass2Key_PBKDF2_HMAC_SHA_1, AES(128), 5, "pw", 2,
                                    &salt, &sl, &m, &ml), 0);
   ASSERT_NE(salt, nullptr);
   EXPECT_EQ(sl, 8u);
   EXPECT_EQ(ml, 16u);
   EXPECT_EQ(Hex(Derive("pw", Bytes(salt, salt + sl), 5, AES(128))), Hex(m, ml));
   Crypto_Free(m, ml);
   Crypto_Free(salt, sl);

   // Zero or negative rounds fail, and a salt made by the failing call is not leaked.
   for (int rounds : { 0, -1 }) {
      uint8 *s2 = nullptr;
      size_t sl2 = 0;
      CryptoKey *key = reinterpret_cast<CryptoKey *>(1);
      EXPECT_EQ(CryptoPass2Key_MakeKey(CryptoPass2Key_PBKDF2_HMAC_SHA_1, AES(128), rounds,
                                       "pw", 2, &s2, &sl2, &key), 1);
      EXPECT_EQ(key, nullptr);
      EXPECT_EQ(s2, nullptr);
      EXPECT_EQ(sl2, 0u);
   }

   const CryptoPass2Key *p = nullptr;
   EXPECT_EQ(CryptoPass2Key_FromString("PBKDF2-HMAC-SHA-1", &p), 0);
   EXPECT_EQ(p, CryptoPass2Key_PBKDF2_HMAC_SHA_1);
   EXPECT_STREQ(CryptoPass2Key_ToString(p), "PBKDF2-HMAC-SHA-1");
   EXPECT_EQ(CryptoPass2Key_FromString("pbkdf2-hmac-sha-1", &p), 2);
   EXPECT_EQ(p, nullptr);
}

TEST(PasswordWrap, OpensByHandWithPythonAndOpenssl)
{
   TempDir dir;
   for (size_t len : { 0, 5, 64 }) {
      Bytes data = RandomBytes(len, (unsigned)len + 3);
      std::string text = Wrap("hunter2", data);
      ASSERT_EQ(text.rfind("type=wrappedData:pass2key=PBKDF2-HMAC-SHA-1:cipher=AES-128:"
                           "rounds=1000:salt=", 0), 0u) << text;
      WriteFile(dir.File("wrapped"), text);
      // Python does the text, PBKDF2 and the HMAC; the openssl command the AES-CBC.
      std::string script =
         "import base64,hashlib,hmac,subprocess,sys,urllib.parse\n"
         "t=open(sys.argv[1]).read()\n"
         "d=dict(p.split('=',1) for p in t.split(':'))\n"
         "d={k:urllib.parse.unquote(v) for k,v in d.items()}\n"
         "assert list(d)==['type','pass2key','cipher','rounds','salt','mac','data']\n"
         "salt=base64.b64decode(d['salt']); assert len(salt)==8\n"
         "k=hashlib.pbkdf2_hmac('sha1',b'hunter2',salt,int(d['rounds']),16)\n"
         "s=base64.b64decode(d['data']); iv,ct,mac=s[:16],s[16:-20],s[-20:]\n"
         "pt=subprocess.run(['openssl','enc','-d','-aes-128-cbc','-K',k.hex(),'-iv',iv.hex()],"
         "input=ct,capture_output=True,check=True).stdout\n"
         "assert hmac.new(k,pt,'sha1').digest()==mac\n"
         "sys.stdout.write(pt.hex())\n";
      WriteFile(dir.File("open.py"), script);
      int st;
      std::string out = Shell("python3 " + dir.File("open.py") + " " + dir.File("wrapped"), &st);
      ASSERT_EQ(st, 0) << text;
      EXPECT_EQ(out, Hex(data));

      Bytes back;
      EXPECT_EQ(Unwrap("hunter2", text, &back), 0);
      EXPECT_EQ(back, data);
      EXPECT_EQ(Unwrap("hunter3", text, &back), 7);
   }
   // Two wraps of the same data differ (fresh salt and IV).
   EXPECT_NE(Wrap("pw", Bytes(4, 1)), Wrap("pw", Bytes(4, 1)));
}

TEST(PasswordWrap, MissingAndMalformedEntries)
{
   std::string good = Wrap("pw", Bytes{ 1, 2, 3 });
   CryptoDict *d;
   ASSERT_EQ(CryptoDict_Import(good.data(), good.size(), &d), 0);
   auto variant = [&](const char *name, const char *value) {
      // Rebuilds the text in its order, with one entry changed or (value NULL) left out.
      CryptoDict *v;
      EXPECT_EQ(CryptoDict_Create(&v), 0);
      for (const char *n : { "type", "pass2key", "cipher", "rounds", "salt", "mac", "data" }) {
         if (strcmp(n, name) == 0) {
            if (value != nullptr) {
               CryptoDict_Set(v, n, value);
            }
         } else {
            CryptoDict_Set(v, n, CryptoDict_Get(d, n));
         }
      }
      char *t;
      size_t n;
      EXPECT_EQ(CryptoDict_Export(v, FALSE, &t, &n), 0);
      std::string s(t, n);
      free(t);
      CryptoDict_Free(v);
      return s;
   };
   struct Case {
      const char *name;
      const char *value;
      int rc;
   } cases[] = {
      { "mac", nullptr, 2 },
      { "salt", nullptr, 10 },
      { "rounds", nullptr, 10 },
      { "data", nullptr, 10 },
      { "pass2key", "PBKDF1", 2 },
      { "cipher", "AES-512", 2 },
      { "rounds", "1e3", 1 },
      { "rounds", "0", 1 },
      { "rounds", "2147483648", 1 },
      { "rounds", "1000001", 1 },        // more than a text from outside may ask for
      { "salt", "not*base64", 1 },
      { "mac", "HMAC-MD5", 2 },
      { "data", "", 7 },
      { "type", nullptr, 0 },    // the type is the caller's business
      { "rounds", "0x3e8", 0 },  // 1000 in hexadecimal
      { "rounds", "01750", 0 },  // and in octal
   };
   for (const Case &c : cases) {
      Bytes back;
      EXPECT_EQ(Unwrap("pw", variant(c.name, c.value), &back), c.rc)
         << c.name << "=" << (c.value ? c.value : "(none)");
      if (c.rc == 0) {
         EXPECT_EQ(back, (Bytes{ 1, 2, 3 }));
      }
   }
   // With several entries bad, the first in lookup order answers.
   std::string twoBad = variant("salt", nullptr);
   size_t mac = twoBad.find(":mac=");
   twoBad.erase(mac, twoBad.find(':', mac + 1) - mac);
   Bytes back;
   EXPECT_EQ(Unwrap("pw", twoBad, &back), 10);
   CryptoDict_Free(d);
}

TEST(ManglePassphrase, FixedSaltAndStableText)
{
   char *a = nullptr, *b = nullptr;
   ASSERT_EQ(Crypto_ManglePassphrase("letmein", 7, &a), 0);
   ASSERT_EQ(Crypto_ManglePassphrase("letmein", 7, &b), 0);
   EXPECT_STREQ(a, b);
   ASSERT_EQ(strlen(a), 24u);
   EXPECT_EQ(std::string(a).substr(22), "==");
   // It is PBKDF2 with the fixed salt, so python gives the same text.
   std::string py = Trim(Shell(
      "python3 -c \"import base64,hashlib;print(base64.b64encode(hashlib.pbkdf2_hmac('sha1',"
      "b'letmein',bytes.fromhex('5e19c2a7804bd63f91e07a2c4d8b3f60'),1000,16)).decode())\""));
   EXPECT_EQ(py, a);
   // Another salt gives another text.
   Bytes other = FromHex("5e19c2a7804bd63f91e07a2c4d8b3f61");
   char *c = nullptr;
   Bytes m = Derive("letmein", other, 1000, AES(128));
   ASSERT_TRUE(Base64_EasyEncode(m.data(), m.size(), &c));
   EXPECT_STRNE(a, c);
   free(a);
   free(b);
   free(c);
}
