// The process's random generator: the FIPS 186-2 stream after a fixed seed (against an
// independent python implementation), how requests consume blocks, seeding rules, the
// fork mend (a child never repeats its parent's bytes), threads, and a missing host
// random device.
#include <gtest/gtest.h>

#include <sched.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "cryptoRandom.h"
#include "cryptoTestUtil.h"

using namespace cryptotest;

namespace {

const char kPythonGenerator[] =
   "import struct, sys\n"
   "def rol(x, n): return ((x << n) | (x >> (32 - n))) & 0xffffffff\n"
   "def g(xkey):\n"
   "    w = list(struct.unpack('>16I', xkey + bytes(44)))\n"
   "    for i in range(16, 80): w.append(rol(w[i-3] ^ w[i-8] ^ w[i-14] ^ w[i-16], 1))\n"
   "    h = [0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0]\n"
   "    a, b, c, d, e = h\n"
   "    for i in range(80):\n"
   "        if i < 20: f, k = (b & c) | (~b & d), 0x5A827999\n"
   "        elif i < 40: f, k = b ^ c ^ d, 0x6ED9EBA1\n"
   "        elif i < 60: f, k = (b & c) | (b & d) | (c & d), 0x8F1BBCDC\n"
   "        else: f, k = b ^ c ^ d, 0xCA62C1D6\n"
   "        a, b, c, d, e = (rol(a, 5) + f + e + k + w[i]) & 0xffffffff, a, rol(b, 30), c, d\n"
   "    return struct.pack('>5I', *[(x + y) & 0xffffffff for x, y in zip(h, [a, b, c, d, e])])\n"
   "xkey = bytes.fromhex(sys.argv[1]); out = b''\n"
   "while len(out) < int(sys.argv[2]):\n"
   "    x = g(xkey); out += x\n"
   "    xkey = ((1 + int.from_bytes(xkey, 'big') + int.from_bytes(x, 'big')) % 2**160)"
   ".to_bytes(20, 'big')\n"
   "print(out[:int(sys.argv[2])].hex())\n";

Bytes
Draw(size_t n)
{
   Bytes b(n);
   EXPECT_EQ(Crypto_RandomBytes(b.data(), n), 0);
   return b;
}

} // namespace

TEST(Random, SeededStreamIsTheFips186Generator)
{
   Bytes seed = FromHex("bd029bbe7f51960bcf9edb2b61f06f0feb5a38b6");
   TempDir dir;
   WriteFile(dir.File("gen.py"), std::string(kPythonGenerator));
   std::string expect = Trim(Shell("python3 " + dir.File("gen.py") + " " + Hex(seed) + " 200"));

   ASSERT_EQ(CryptoRandom_Seed(seed.data(), seed.size()), 0);
   // 25 bytes take one whole block and 5 bytes of the next; 0 bytes change nothing.
   Bytes a = Draw(25);
   EXPECT_EQ(Crypto_RandomBytes(nullptr, 0), 0);
   Bytes b = Draw(175);
   a.insert(a.end(), b.begin(), b.end());
   EXPECT_EQ(Hex(a), expect);
}

TEST(Random, SeedRules)
{
   Bytes seed(20, 0x5a);
   ASSERT_EQ(CryptoRandom_Seed(seed.data(), 20), 0);
   Bytes first = Draw(40);

   // A short seed is refused and leaves the state unchanged.
   ASSERT_EQ(CryptoRandom_Seed(seed.data(), 20), 0);
   Bytes part = Draw(20);
   EXPECT_EQ(CryptoRandom_Seed(seed.data(), 19), 3);
   Bytes rest = Draw(20);
   part.insert(part.end(), rest.begin(), rest.end());
   EXPECT_EQ(part, first);

   // NULL reseeds from the host: the stream leaves the seeded one.
   ASSERT_EQ(CryptoRandom_Seed(seed.data(), 20), 0);
   ASSERT_EQ(CryptoRandom_Seed(nullptr, 0), 0);
   EXPECT_NE(Draw(40), first);
   EXPECT_EQ(CryptoRandom_GetSeedLength(), 20u);
}

TEST(Random, SeededProcessesAgree)
{
   // Two processes seeded alike produce the same stream.
   Bytes seed(20, 0x11);
   int fds[2];
   ASSERT_EQ(pipe(fds), 0);
   pid_t pid = fork();
   ASSERT_GE(pid, 0);
   if (pid == 0) {
      CryptoRandom_Seed(seed.data(), 20);
      Bytes b(64);
      Crypto_RandomBytes(b.data(), b.size());
      _exit(write(fds[1], b.data(), b.size()) == 64 ? 0 : 1);
   }
   close(fds[1]);
   CryptoRandom_Seed(seed.data(), 20);
   Bytes mine = Draw(64), theirs(64);
   ASSERT_EQ(read(fds[0], theirs.data(), 64), 64);
   close(fds[0]);
   int st;
   waitpid(pid, &st, 0);
   EXPECT_EQ(mine, theirs);
}

TEST(Random, ChildAfterForkNeverRepeatsTheParent)
{
   // The parent has a half-used block and a known state when it forks; the child must
   // still draw bytes of its own.
   Bytes seed(20, 0x22);
   ASSERT_EQ(CryptoRandom_Seed(seed.data(), 20), 0);
   Draw(7);
   int fds[2];
   ASSERT_EQ(pipe(fds), 0);
   pid_t pid = fork();
   ASSERT_GE(pid, 0);
   if (pid == 0) {
      Bytes b(64);
      int rc = Crypto_RandomBytes(b.data(), b.size());
      _exit(rc == 0 && write(fds[1], b.data(), b.size()) == 64 ? 0 : 1);
   }
   close(fds[1]);
   Bytes mine = Draw(64), theirs(64);
   ASSERT_EQ(read(fds[0], theirs.data(), 64), 64);
   close(fds[0]);
   int st;
   waitpid(pid, &st, 0);
   ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
   EXPECT_NE(mine, theirs);
   // Not even a shared 20-byte block.
   for (size_t i = 0; i + 20 <= 64; i++) {
      for (size_t j = 0; j + 20 <= 64; j++) {
         EXPECT_NE(memcmp(mine.data() + i, theirs.data() + j, 20), 0);
      }
   }
}

TEST(Random, ThreadsNeverReceiveTheSameBytes)
{
   const int threads = 8, draws = 200;
   std::vector<std::vector<Bytes>> got(threads);
   std::vector<std::thread> pool;
   for (int t = 0; t < threads; t++) {
      pool.emplace_back([&, t] {
         for (int i = 0; i < draws; i++) {
            Bytes b(20);
            Crypto_RandomBytes(b.data(), b.size());
            got[t].push_back(b);
         }
      });
   }
   for (auto &th : pool) th.join();
   std::set<Bytes> all;
   for (auto &v : got) all.insert(v.begin(), v.end());
   EXPECT_EQ(all.size(), (size_t)threads * draws);
}

TEST(Random, MissingHostDeviceFailsWithZeroedBuffer)
{
   pid_t pid = fork();
   ASSERT_GE(pid, 0);
   if (pid == 0) {
      // A private mount namespace with an empty /dev (a user namespace when not root).
      if (unshare(CLONE_NEWNS | (geteuid() == 0 ? 0 : CLONE_NEWUSER)) != 0 ||
          mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount("none", "/dev", "tmpfs", 0, nullptr) != 0) {
         _exit(77);
      }
      unsigned char b[32];
      memset(b, 0xAA, sizeof b);
      int rc = Crypto_RandomBytes(b, sizeof b);   // the child must reseed: it cannot
      for (unsigned char c : b) {
         if (c != 0) _exit(2);
      }
      _exit(rc == 1 ? 0 : 3);
   }
   int st;
   waitpid(pid, &st, 0);
   ASSERT_TRUE(WIFEXITED(st));
   if (WEXITSTATUS(st) == 77) {
      GTEST_SKIP() << "no private mount namespace here";
   }
   EXPECT_EQ(WEXITSTATUS(st), 0);
}
