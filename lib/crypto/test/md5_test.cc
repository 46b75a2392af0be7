// MD5: the RFC 1321 test suite, python's hashlib on inputs of every length around the
// block and padding boundaries (fed whole and in uneven pieces), the openssl command on a
// large input, and the descriptor's name and size.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "cryptoHash.h"
#include "cryptoMD5.h"
#include "oracle.h"

namespace {

std::string
Hex(const uint8 *p, size_t n)
{
   std::string s;
   char b[3];
   for (size_t i = 0; i < n; i++) {
      snprintf(b, sizeof b, "%02x", p[i]);
      s += b;
   }
   return s;
}

std::string
Md5(const std::string &data)
{
   uint8 d[CRYPTO_MD5_SIZE];
   CryptoMD5_Compute(data.data(), data.size(), d);
   return Hex(d, sizeof d);
}

// Deterministic bytes, all 256 values.
std::string
Pattern(size_t n)
{
   std::string s(n, '\0');
   for (size_t i = 0; i < n; i++) {
      s[i] = (char)((i * 131 + 7) & 0xff);
   }
   return s;
}

TEST(CryptoMD5, Rfc1321Suite)
{
   struct {
      const char *in, *out;
   } cases[] = {
      { "", "d41d8cd98f00b204e9800998ecf8427e" },
      { "a", "0cc175b9c0f1b6a831c399e269772661" },
      { "abc", "900150983cd24fb0d6963f7d28e17f72" },
      { "message digest", "f96b697d7cb7938d525a2f31aaf161d0" },
      { "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b" },
      { "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
        "d174ab98d277d9f5a5611c2c9f419d9f" },
      { "1234567890123456789012345678901234567890123456789012345678901234567890123456"
        "7890", "57edf4a22be3c955ac49da2e2107b67a" },
   };
   for (auto &c : cases) {
      EXPECT_EQ(Md5(c.in), c.out) << c.in;
   }
}

TEST(CryptoMD5, MatchesHashlibAtEveryLengthAndSplit)
{
   // Lengths 0..200 cover the 55/56/64-byte padding edges several times.
   std::string script =
      "import hashlib\n"
      "for n in range(201):\n"
      "    d = bytes(((i * 131 + 7) & 0xff) for i in range(n))\n"
      "    print(hashlib.md5(d).hexdigest())\n";
   std::string out;
   ASSERT_TRUE(oracle::Python(script, &out));
   std::vector<std::string> want = oracle::Lines(out);
   ASSERT_EQ(want.size(), 201u);
   for (size_t n = 0; n <= 200; n++) {
      std::string data = Pattern(n);
      EXPECT_EQ(Md5(data), want[n]) << n;
      // The same bytes in pieces of 1, 3, 17 and 63 bytes.
      for (size_t step : { 1u, 3u, 17u, 63u }) {
         CryptoMD5Context ctx;
         CryptoMD5_Init(&ctx);
         for (size_t off = 0; off < n; off += step) {
            CryptoMD5_Update(&ctx, data.data() + off, std::min(step, n - off));
         }
         uint8 d[CRYPTO_MD5_SIZE];
         CryptoMD5_Final(&ctx, d);
         EXPECT_EQ(Hex(d, sizeof d), want[n]) << n << " in pieces of " << step;
      }
   }
}

TEST(CryptoMD5, LargeInputMatchesOpenssl)
{
   std::string data = Pattern(3 * 1024 * 1024 + 5);
   char path[] = "/tmp/md5testXXXXXX";
   int fd = mkstemp(path);
   ASSERT_GE(fd, 0);
   ASSERT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
   close(fd);
   int st = -1;
   std::string out = oracle::Shell(std::string("openssl dgst -md5 -r ") + path, &st);
   unlink(path);
   ASSERT_EQ(st, 0);
   EXPECT_EQ(Md5(data), out.substr(0, 32));
}

// MD5 serves the connection library's configuration hash only: no caller that picks a hash
// by name may get it, while the public set still answers.
TEST(CryptoMD5, NotInThePublicHashTable)
{
   const struct {
      const char *name;
      bool found;
   } cases[] = {{"MD5", false}, {"md5", false}, {"SHA-1", true}, {"SHA-256", true}};
   for (const auto &c : cases) {
      const CryptoHash *h = reinterpret_cast<const CryptoHash *>(1);
      CryptoError err = CryptoHash_FromString(c.name, &h);
      EXPECT_EQ(err == CRYPTO_ERROR_SUCCESS, c.found) << c.name;
      EXPECT_EQ(h != nullptr, c.found) << c.name;
   }
}

} // namespace
