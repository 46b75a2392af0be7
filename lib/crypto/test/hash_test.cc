// Digests and keyed hashes: the published vectors, python's hashlib/hmac and the openssl
// command on random inputs, both through the processor's SHA instructions and the
// portable code, and the size and name rules of the descriptors.
#include <gtest/gtest.h>

#include <string.h>

#include "cryptoHash.h"
#include "cryptoSHA.h"
#include "cryptoTestUtil.h"

using namespace cryptotest;

namespace {

// EXPECT rather than ASSERT here and in the next helper, because gtest's ASSERT macros return
// without a value and so compile only in void functions. The 32-byte buffer holds the largest
// digest used here, SHA-256, while the length passed is the descriptor's own size.
std::string
Digest(const CryptoHash *h, const Bytes &data)
{
   unsigned char out[32];
   size_t n = CryptoHash_GetOutputSize(h);
   EXPECT_EQ(CryptoHash_Compute(h, data.data(), data.size(), out, n), 0);
   return Hex(out, n);
}

// Looks the descriptor up by name, so each caller also exercises the name table. The size comes
// from the descriptor: "HMAC-SHA-1-128" gives 16 bytes, hence 32 hex digits.
std::string
KeyedDigest(const char *name, const Bytes &key, const Bytes &data)
{
   const CryptoKeyedHash *kh;
   EXPECT_EQ(CryptoKeyedHash_FromString(name, &kh), 0);
   unsigned char out[32];
   size_t n = CryptoKeyedHash_GetOutputSize(kh);
   EXPECT_EQ(CryptoKeyedHash_Compute(kh, key.data(), key.size(), data.data(), data.size(),
                                     out, n), 0);
   return Hex(out, n);
}

// The length comes from strlen: the terminating zero is not part of the input, and a zero inside
// the literal would cut it short.
Bytes
Str(const char *s)
{
   return Bytes(s, s + strlen(s));
}

// Both implementations of the transforms must agree with the oracles.
class HashImpl : public testing::TestWithParam<int> {
protected:
   // Parameter 0 selects the portable code and 1 the SHA instructions. Skipping in SetUp keeps the
   // test body from running, so a processor without the instructions reports a skip and not a
   // second pass over the wrong path.
   void SetUp() override
   {
      CryptoSHASelectImpl(GetParam());
      if (GetParam() == 1 && !CryptoSHAAccelerated()) {
         GTEST_SKIP() << "this processor has no SHA instructions";
      }
   }
   // The selection belongs to no object and would carry over into later tests. gtest calls
   // TearDown after a skipped SetUp too, so the skipped case also undoes its choice.
   void TearDown() override { CryptoSHASelectImpl(-1); }
};

// The generator replaces the numeric suffix of each test name; gtest requires these names to be
// unique and free of spaces and dashes.
INSTANTIATE_TEST_SUITE_P(Paths, HashImpl, testing::Values(0, 1),
                         [](const testing::TestParamInfo<int> &i) {
                            return std::string(i.param ? "Accelerated" : "Portable");
                         });

TEST_P(HashImpl, PublishedVectors)
{
   EXPECT_EQ(Digest(CryptoHash_SHA_1, Str("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
   EXPECT_EQ(Digest(CryptoHash_SHA_256, Bytes()),
             "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
   // This message is 56 bytes: with the 0x80 byte and the 8-byte length it needs 65, one more than
   // a block, so the padding spills into a second block.
   EXPECT_EQ(Digest(CryptoHash_SHA_256,
                    Str("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
             "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");

   // RFC 2202 (HMAC-SHA-1) and RFC 4231 (HMAC-SHA-256).
   struct { const char *name; Bytes key; Bytes data; const char *mac; } cases[] = {
      { "HMAC-SHA-1", Bytes(20, 0x0b), Str("Hi There"),
        "b617318655057264e28bc0b6fb378c8ef146be00" },
      { "HMAC-SHA-1", Str("Jefe"), Str("what do ya want for nothing?"),
        "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79" },
      { "HMAC-SHA-1", Bytes(20, 0xaa), Bytes(50, 0xdd),
        "125d7342b9ac11cd91a39af48aa17b4f63f175d3" },
      { "HMAC-SHA-1", Bytes(80, 0xaa),
        Str("Test Using Larger Than Block-Size Key - Hash Key First"),
        "aa4ae5e15272d00e95705637ce8a3b55ed402112" },
      { "HMAC-SHA-256", Bytes(20, 0x0b), Str("Hi There"),
        "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7" },
      { "HMAC-SHA-256", Str("Jefe"), Str("what do ya want for nothing?"),
        "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843" },
      { "HMAC-SHA-256", Bytes(131, 0xaa),
        Str("Test Using Larger Than Block-Size Key - Hash Key First"),
        "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54" },
   };
   // The 80- and 131-byte keys are longer than the 64-byte block and get hashed before use; the
   // shorter keys are only padded.
   for (auto &c : cases) {
      EXPECT_EQ(KeyedDigest(c.name, c.key, c.data), c.mac) << c.name;
   }
}

TEST_P(HashImpl, MatchesPythonOnRandomInputs)
{
   TempDir dir;
   std::string script = dir.File("oracle.py");
   // The script prints one line per input, four hex digests separated by single spaces. The
   // strings built below must keep that order and spacing.
   WriteFile(script, std::string(
      "import hashlib, hmac, sys\n"
      "for i in range(int(sys.argv[2])):\n"
      "    d = open('%s/d%d' % (sys.argv[1], i), 'rb').read()\n"
      "    k = open('%s/k%d' % (sys.argv[1], i), 'rb').read()\n"
      "    print(hashlib.sha1(d).hexdigest(), hashlib.sha256(d).hexdigest(),\n"
      "          hmac.new(k, d, 'sha1').hexdigest(), hmac.new(k, d, 'sha256').hexdigest())\n"));
   // Lengths around the 64-byte block and the 56-byte padding boundary, and big ones.
   std::vector<size_t> lengths = { 0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 1000,
                                   4096, 65537, 100000 };
   std::vector<std::string> ours;
   for (size_t i = 0; i < lengths.size(); i++) {
      Bytes d = RandomBytes(lengths[i], (unsigned)i);
      // Index 7 gives a 63-byte key and index 8 a 72-byte one, so both sides of the block size are
      // met; index 15 wraps round to 5 bytes. Seeds from 1000 up keep the keys' seeds apart from
      // the data's.
      Bytes k = RandomBytes(i * 9 % 130, (unsigned)(1000 + i));   // 0 .. 129-byte keys
      WriteFile(dir.File("d" + std::to_string(i)), d);
      WriteFile(dir.File("k" + std::to_string(i)), k);
      ours.push_back(Digest(CryptoHash_SHA_1, d) + " " + Digest(CryptoHash_SHA_256, d) + " " +
                     KeyedDigest("HMAC-SHA-1", k, d) + " " +
                     KeyedDigest("HMAC-SHA-256", k, d));
   }
   // One python process handles all the inputs, so every file must be written before this point.
   std::istringstream py(Shell("python3 " + script + " " + dir.path + " " +
                             std::to_string(lengths.size())));
   for (size_t i = 0; i < lengths.size(); i++) {
      std::string line;
      // If python fails or stops early its output runs short; the test ends here instead of
      // comparing against missing lines.
      ASSERT_TRUE(std::getline(py, line));
      EXPECT_EQ(ours[i], line) << "length " << lengths[i];
   }
}

TEST_P(HashImpl, PiecewiseUpdatesEqualOneCall)
{
   Bytes d = RandomBytes(3000, 7);
   for (const CryptoHash *h : { CryptoHash_SHA_1, CryptoHash_SHA_256 }) {
      CryptoHashState *s = CryptoHash_Start(h);
      ASSERT_NE(s, nullptr);
      size_t off = 0, step = 1;
      while (off < d.size()) {
         size_t n = std::min(step, d.size() - off);
         CryptoHash_Update(s, d.data() + off, n);
         off += n;
         // Steps run 1, 4, 13, 40, 24, 73 and so on, within 1 to 97, so the loop always advances.
         // The pieces start at offsets 0, 1, 5, 18, 58 and 82: the one of 24 bytes at 58 straddles
         // the first block's end at 64.
         step = step * 3 % 97 + 1;
      }
      unsigned char out[32];
      size_t n = CryptoHash_GetOutputSize(h);
      ASSERT_EQ(CryptoHash_Finish(s, out, n), 0);
      EXPECT_EQ(Hex(out, n), Digest(h, d));
   }
}

} // namespace

TEST(Hash, OpensslDgstAgreesOnAFile)
{
   TempDir dir;
   Bytes d = RandomBytes(12345, 3), key = RandomBytes(37, 4);
   WriteFile(dir.File("d"), d);
   std::string keyHex = Hex(key);
   // With -r the digest comes first on the line, before the file name, so cut can take the first
   // field; Trim then drops the newline.
   std::string sha256 = Shell("openssl dgst -sha256 -r " + dir.File("d") + " | cut -d' ' -f1");
   // The hexkey form carries a random binary key, which may hold zero bytes, through the command
   // line.
   std::string hmac1 = Shell("openssl dgst -sha1 -mac HMAC -macopt hexkey:" + keyHex + " -r " +
                           dir.File("d") + " | cut -d' ' -f1");
   EXPECT_EQ(Trim(sha256), Digest(CryptoHash_SHA_256, d));
   EXPECT_EQ(Trim(hmac1), KeyedDigest("HMAC-SHA-1", key, d));
}

TEST(Hash, KeysOfExactlyOneBlockAreUsedAsTheyAre)
{
   // A 64-byte key is padded, a 65-byte one hashed first: both match python's hmac.
   for (size_t len : { 64, 65 }) {
      // The data is spelled out again as b'message' in the python command; the two must change
      // together.
      Bytes key = RandomBytes(len, 11), data = Str("message");
      std::string py = Shell("python3 -c \"import hmac; print(hmac.new(bytes.fromhex('" +
                           Hex(key) + "'), b'message', 'sha1').hexdigest())\"");
      EXPECT_EQ(KeyedDigest("HMAC-SHA-1", key, data), Trim(py)) << len;
   }
}

TEST(Hash, TruncatedHMACIsThePrefix)
{
   for (size_t len : { 0, 1, 64, 1000 }) {
      Bytes d = RandomBytes(len, (unsigned)len), key = RandomBytes(20, 5);
      // The truncated form keeps 16 of the 20 bytes, which is the first 32 of 40 hex digits.
      EXPECT_EQ(KeyedDigest("HMAC-SHA-1-128", key, d),
                KeyedDigest("HMAC-SHA-1", key, d).substr(0, 32));
   }
}

TEST(Hash, IovFormHashesTheConcatenation)
{
   Bytes a = RandomBytes(10, 1), b = RandomBytes(100, 2), all = a;
   all.insert(all.end(), b.begin(), b.end());
   // The empty middle entry with a null base must add nothing and not end the list. The 10 and 100
   // bytes around it make the second buffer cross the 64-byte block boundary.
   struct iovec v[3] = { { a.data(), a.size() }, { nullptr, 0 }, { b.data(), b.size() } };
   unsigned char out[20];
   Bytes key = Str("k");
   ASSERT_EQ(CryptoKeyedHash_ComputeIov(CryptoKeyedHash_HMAC_SHA_1, key.data(), 1, v, 3, out,
                                        20), 0);
   EXPECT_EQ(Hex(out, 20), KeyedDigest("HMAC-SHA-1", key, all));
}

TEST(Hash, WrongOutputSizeReturnsThreeAndFreesTheState)
{
   unsigned char out[32];
   CryptoHashState *s = CryptoHash_Start(CryptoHash_SHA_1);
   CryptoHash_Update(s, "abc", 3);
   EXPECT_EQ(CryptoHash_Finish(s, out, sizeof out), 3);   // 20-byte digest, 32-byte buffer

   // Abandoning a state: NULL output, length 0.
   s = CryptoHash_Start(CryptoHash_SHA_256);
   // The state from the failed call above was already released by it, so the variable could be
   // reused without a separate free.
   EXPECT_EQ(CryptoHash_Finish(s, nullptr, 0), 3);

   CryptoKeyedHashState *k = CryptoKeyedHash_Start(CryptoKeyedHash_HMAC_SHA_1, "k", 1);
   ASSERT_NE(k, nullptr);
   // A 16-byte buffer does not select truncation: this descriptor insists on its 20 bytes, and the
   // shorter MAC has a descriptor of its own.
   EXPECT_EQ(CryptoKeyedHash_Finish(k, out, 16), 3);
   k = CryptoKeyedHash_Start(CryptoKeyedHash_HMAC_SHA_1, "k", 1);
   EXPECT_EQ(CryptoKeyedHash_Finish(k, nullptr, 0), 3);
   // Leaks of the states would show under the sanitizer.
}

TEST(Hash, NamesAreExact)
{
   // Both pointers start out non-null, so a failed lookup that left its output untouched would be
   // caught by the null checks below.
   const CryptoHash *h = CryptoHash_SHA_1;
   const CryptoKeyedHash *k = CryptoKeyedHash_HMAC_SHA_1;
   struct { const char *name; int hashErr; int keyedErr; } cases[] = {
      { "SHA-1", 0, 2 }, { "SHA-256", 0, 2 }, { "sha-1", 2, 2 }, { "SHA1", 2, 2 },
      { "HMAC-SHA-1", 2, 0 }, { "HMAC-SHA-1-128", 2, 0 }, { "HMAC-SHA-256", 2, 0 },
      { "hmac-sha-1", 2, 2 }, { "", 2, 2 },
   };
   for (auto &c : cases) {
      // Each name goes through both tables: a plain hash name must fail as a keyed one and the
      // reverse. Code 2 means an unknown name, and the output is then null.
      EXPECT_EQ(CryptoHash_FromString(c.name, &h), c.hashErr) << c.name;
      EXPECT_EQ(h == nullptr, c.hashErr != 0) << c.name;
      EXPECT_EQ(CryptoKeyedHash_FromString(c.name, &k), c.keyedErr) << c.name;
      EXPECT_EQ(k == nullptr, c.keyedErr != 0) << c.name;
   }
   EXPECT_STREQ(CryptoHash_ToString(CryptoHash_SHA_256), "SHA-256");
   EXPECT_EQ(CryptoHash_GetBlockSize(CryptoHash_SHA_256), 64u);
   EXPECT_EQ(CryptoHash_GetOutputSize(CryptoHash_SHA_1), 20u);
   EXPECT_STREQ(CryptoKeyedHash_ToString(CryptoKeyedHash_HMAC_SHA_1), "HMAC-SHA-1");
}
