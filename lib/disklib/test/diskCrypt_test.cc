/*
 * Checks the disk library's sector encryption, its sealed payloads, its key lists and its
 * encrypting I/O queue. Cipher text and MACs are compared with what the openssl command computes,
 * so an error made the same way in encrypting and decrypting still shows; the tests that need the
 * command are skipped where it is missing. The base fixture builds a cipher from a fixed key and
 * seed plus a temporary directory, and a derived fixture adds an open data file in that directory.
 * Queue tests write and read through scatter lists, then look at the decrypted bytes, and some
 * also at the raw file.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string.h>
#include <sys/uio.h>

#include <vector>

#include "aioMgr.h"
#include "cryptoDict.h"
#include "cryptoKey.h"
#include "cryptoSecret.h"
#include "diskCrypt.h"
#include "diskLib.h"
#include "fileIO.h"
#include "keySafe.h"

#include "diskTestUtil.h"

using namespace disktest;

namespace {

const uint8 kKey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                        0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
// The first eight bytes are XORed with the sector number and the last eight stay as they are, so
// all sectors share bytes 8 to 15 of the block from which their IV is made.
const uint8 kSeed[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                         0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

// Gives each test its own directory and cipher, with the library initialised around them. Tests
// that put the cipher into a list or compare with it leave its release to TearDown.
class DiskCryptTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_TRUE(DiskLib_Init());
      dir = MakeTempDir();
      CryptoKey *key = NULL;
      ASSERT_EQ(0, CryptoKey_Create(CryptoCipherAES_128, kKey, 16, &key));
      cipher = DiskLibSectorCipher_Create(key, kSeed, 16);
      // The test gives up its own key handle here, while the cipher stays in use until TearDown.
      CryptoKey_Free(key);
      ASSERT_NE(nullptr, cipher);
   }
   void TearDown() override
   {
      // Runs in the reverse order of SetUp: the library is shut down last, after the cipher made
      // under it has been released.
      DiskLibSectorCipher_Release(cipher);
      RemoveTree(dir);
      DiskLib_Exit();
   }
   std::string dir;
   // Starts as null because gtest runs TearDown even when an ASSERT in SetUp fails before the
   // cipher is made.
   DiskLibSectorCipher *cipher = nullptr;
};

// Makes repeatable test data; a different small salt shifts every byte, so an old and a new buffer
// can be told apart.
std::vector<uint8_t>
Pattern(size_t n, uint32 salt)
{
   std::vector<uint8_t> v(n);
   for (size_t i = 0; i < n; i++) {
      // Since 131 * 512 is a multiple of 256, the first term repeats in every sector. Adding i >>
      // 9, the sector index, makes neighbouring sectors differ, so swapped sectors are noticed.
      v[i] = (uint8_t)(i * 131 + salt * 7 + (i >> 9));
   }
   return v;
}

/* The IV and cipher text of one sector as the openssl command computes them. */
std::vector<uint8_t>
OracleSector(const std::string &dir, uint64 sector, const std::vector<uint8_t> &plain,
             bool *ok)
{
   uint8 block[16];
   memcpy(block, kSeed, 16);
   // The sector number goes in big-endian: sector 1 turns block[7] from 0x77 into 0x76, and sector
   // 1 << 32 turns block[3] from 0x33 into 0x32.
   for (int i = 0; i < 8; i++) {
      block[i] ^= (uint8)(sector >> (8 * (7 - i)));
   }
   std::string k = Hex(kKey, 16);
   // The IV is the seed block, mixed with the sector number, encrypted as a single ECB block under
   // the data key. Without -nopad openssl would append a padding block and return 32 bytes, which
   // the size check below refuses.
   std::vector<uint8_t> iv =
      RunFilter(dir, "openssl enc -aes-128-ecb -nopad -K " + k, block, 16, ok);
   if (!*ok || iv.size() != 16) {
      *ok = false;
      return {};
   }
   return RunFilter(dir, "openssl enc -aes-128-cbc -nopad -K " + k + " -iv " + Hex(iv.data(), 16),
                    plain.data(), plain.size(), ok);
}

TEST_F(DiskCryptTest, SectorsMatchOpensslAndDifferPerSector)
{
   if (!HaveOpenssl()) {
      GTEST_SKIP() << "openssl command not available";
   }
   std::vector<uint8_t> plain = Pattern(512, 1);
   std::vector<std::vector<uint8_t>> seen;
   // The values probe the width of the sector number: if only the low 32 bits were used, 1 << 32
   // would give the same cipher text as 0 and fail the comparison with the earlier outputs. All
   // ones inverts the first eight seed bytes.
   for (uint64 s : {0ull, 1ull, 1ull << 32, 0xFFFFFFFFFFFFFFFFull}) {
      SCOPED_TRACE(s);
      std::vector<uint8_t> out(512);
      ASSERT_EQ(0, DiskLibSectorCipher_CryptSector(TRUE, cipher, s, plain.data(), out.data()));
      bool ok = false;
      std::vector<uint8_t> want = OracleSector(dir, s, plain, &ok);
      ASSERT_TRUE(ok);
      EXPECT_EQ(want, out);
      for (const auto &o : seen) {
         EXPECT_NE(o, out);
      }
      // The copy must be stored before the in-place decryption below turns out back into plain
      // text; otherwise later sectors would be compared with the wrong bytes.
      seen.push_back(out);
      /* Deterministic per sector, and in place it decrypts back. */
      std::vector<uint8_t> again(512);
      DiskLibSectorCipher_CryptSector(TRUE, cipher, s, plain.data(), again.data());
      EXPECT_EQ(out, again);
      ASSERT_EQ(0, DiskLibSectorCipher_CryptSector(FALSE, cipher, s, out.data(), out.data()));
      EXPECT_EQ(plain, out);
   }
}

TEST_F(DiskCryptTest, SealedPayloadMatchesOpensslHmacAndRejectsTampering)
{
   if (!HaveOpenssl()) {
      GTEST_SKIP() << "openssl command not available";
   }
   // The largest overhead is 15 bytes of fill, 16 of IV and 20 of MAC, which makes 51. The
   // one-byte case below reaches it.
   EXPECT_EQ(51u, DiskLibSectorCipher_MaxOverhead(cipher));
   struct Case {
      size_t n;
      bool extra;
   } cases[] = {{1, false}, {16, true}, {100, true}, {4000, false}};
   for (const Case &c : cases) {
      SCOPED_TRACE(c.n);
      const uint64 lba = 0x123456789ull;
      size_t over = DiskLibSectorCipher_Overhead(cipher, c.n);
      // Fill up to the next 16-byte boundary, with the outer modulo giving 0 for aligned sizes.
      // For n = 100 it is 12 and the overhead 48; for n = 4000 it is 0 and the overhead 36.
      size_t fill = (16 - c.n % 16) % 16;
      EXPECT_EQ(fill + 16 + 20, over);
      std::vector<uint8_t> plain = Pattern(c.n, 3);
      std::vector<uint8_t> buf(plain);
      buf.resize(c.n + over);
      uint8 extra[4] = {9, 8, 7, 6};
      // The buffer is sealed in place and must hold n + over bytes. It ends up as cipher text
      // including fill, then IV, then MAC; for n = 100 these start at 0, 112 and 128, and the
      // total is 148.
      ASSERT_EQ(0, DiskLibSectorCipher_EncryptWithMAC(cipher, lba, buf.data(), c.n, over,
                                                      c.extra ? extra : NULL, 4));
      /* MAC: HMAC-SHA-1 keyed with the data key over LBA (LE), cipher text, fill, IV, extra. */
      std::vector<uint8_t> macInput;
      for (int i = 0; i < 8; i++) {
         macInput.push_back((uint8_t)(lba >> (8 * i)));
      }
      macInput.insert(macInput.end(), buf.begin(), buf.begin() + (long)(c.n + fill + 16));
      // With a NULL extra pointer the calls still pass a length of 4, yet nothing is added to the
      // expected MAC input: the pointer decides, not the length.
      if (c.extra) {
         macInput.insert(macInput.end(), extra, extra + 4);
      }
      bool ok = false;
      std::vector<uint8_t> mac = RunFilter(
         dir, "openssl dgst -sha1 -binary -mac HMAC -macopt hexkey:" + Hex(kKey, 16),
         macInput.data(), macInput.size(), &ok);
      ASSERT_TRUE(ok);
      EXPECT_EQ(Hex(mac.data(), mac.size()), Hex(buf.data() + c.n + fill + 16, 20));
      /* The cipher text is plain CBC of the zero-filled payload under the stored IV. */
      std::vector<uint8_t> dec = RunFilter(
         dir, "openssl enc -d -aes-128-cbc -nopad -K " + Hex(kKey, 16) + " -iv " +
                 Hex(buf.data() + c.n + fill, 16),
         buf.data(), c.n + fill, &ok);
      ASSERT_TRUE(ok);
      ASSERT_EQ(c.n + fill, dec.size());
      // The decrypted data still carries the fill at its end, so the comparison stops after the n
      // payload bytes.
      EXPECT_TRUE(std::equal(plain.begin(), plain.end(), dec.begin()));

      std::vector<uint8_t> copy(buf);
      ASSERT_EQ(0, DiskLibSectorCipher_DecryptWithMAC(cipher, lba, copy.data(), c.n, over,
                                                      c.extra ? extra : NULL, 4));
      EXPECT_TRUE(std::equal(plain.begin(), plain.end(), copy.begin()));
      /* Another LBA, a flipped bit, or other extra bytes: refused, nothing decrypted. */
      copy = buf;
      EXPECT_EQ(1, DiskLibSectorCipher_DecryptWithMAC(cipher, lba + 1, copy.data(), c.n, over,
                                                      c.extra ? extra : NULL, 4));
      // The refused call must leave the buffer as it was. The next step depends on that too, as it
      // flips one bit in this same copy without restoring it first.
      EXPECT_EQ(buf, copy);
      copy[0] ^= 1;
      EXPECT_EQ(1, DiskLibSectorCipher_DecryptWithMAC(cipher, lba, copy.data(), c.n, over,
                                                      c.extra ? extra : NULL, 4));
      if (c.extra) {
         // Restores the flipped bit, so that the extra bytes are the sole reason for the refusal.
         copy = buf;
         uint8 other[4] = {9, 8, 7, 5};
         EXPECT_EQ(1, DiskLibSectorCipher_DecryptWithMAC(cipher, lba, copy.data(), c.n, over,
                                                         other, 4));
      }
   }
}

TEST_F(DiskCryptTest, KeyListsRoundTripThroughKeySafe)
{
   DiskLibEncryptionList *list = DiskLibAllocEncryptionList();
   DiskLibSectorCipher *g = NULL;
   ASSERT_EQ(0, DiskLibSectorCipher_Generate(CryptoCipherAES_128, &g));
   EXPECT_EQ(16u, DiskLibSectorCipher_GetIVLength(g));
   // Adding does not take over the caller's reference: g is released further down after the list
   // has been freed, and the fixture's cipher in TearDown.
   DiskLibAddEncryptionKey(list, 0x1234abcd, cipher);
   DiskLibAddEncryptionKey(list, 7, g);
   DiskLibSectorCipher *bad = NULL;
   EXPECT_EQ(1, DiskLibSectorCipher_Generate(CryptoCipherRSA_512, &bad));
   EXPECT_EQ(nullptr, bad);

   KeySafeUserRing *empty = NULL;
   ASSERT_EQ(0, KeySafeUserRing_Create(&empty));
   // A non-null start value shows that a failed export clears the output pointer instead of
   // leaving it alone.
   KeySafe *safe = (KeySafe *)1;
   EXPECT_EQ((DiskLibError)DISKLIBERR_NOKEY, DiskLibExportEncryptionKeys(empty, list, &safe));
   EXPECT_EQ(nullptr, safe);

   KeySafeUserRing *ring = NULL;
   ASSERT_EQ(0, KeySafeUserRing_Create(&ring));
   ASSERT_EQ(0, KeySafeUserRing_AddPassphrase(ring, "pass phrase"));
   ASSERT_EQ(0u, DiskLibExportEncryptionKeys(ring, list, &safe));
   ASSERT_NE(nullptr, safe);
   char *text = NULL;
   size_t len = 0;
   ASSERT_EQ(0, KeySafe_Export(safe, &text, &len));
   KeySafe_Destroy(safe);

   /* A stored safe opens only with the pass phrase. */
   KeySafe *back = NULL;
   ASSERT_EQ(0, KeySafe_Import(text, len, &back));
   KeySafeUserRing *wrong = NULL;
   KeySafeUserRing_Create(&wrong);
   KeySafeUserRing_AddPassphrase(wrong, "other phrase");
   EXPECT_EQ(KEYSAFE_ERROR_NEED_KEY, KeySafe_Unlock(NULL, back, wrong));
   // The same safe object is used after the failed attempt, so a refused unlock must leave it in a
   // state where the right ring still opens it.
   ASSERT_EQ(0, KeySafe_Unlock(NULL, back, ring));
   const uint8 *payload;
   size_t payloadLen;
   // The payload is not freed here. The safe is kept until the import has read from it and is
   // destroyed only during the cleanup at the end.
   ASSERT_EQ(0, KeySafe_GetData(back, &payload, &payloadLen));
   std::string p((const char *)payload, payloadLen);
   /* Front insertion: the last key added is entry 1. */
   EXPECT_NE(std::string::npos, p.find("dataKey1.keyID=00000007\n"));
   EXPECT_NE(std::string::npos, p.find("dataKey2.keyID=1234abcd\n"));

   DiskLibEncryptionList *imported = DiskLibAllocEncryptionList();
   EXPECT_EQ(2, DiskLibImportEncryptionKeys(imported, (const char *)payload, payloadLen));
   // A successful lookup hands out a reference that the caller has to release, separately from
   // freeing the list.
   DiskLibSectorCipher *found = DiskLibFindEncryptionKey(imported, 0x1234abcd);
   ASSERT_NE(nullptr, found);
   std::vector<uint8_t> plain = Pattern(512, 5), a(512), b(512);
   DiskLibSectorCipher_CryptSector(TRUE, cipher, 99, plain.data(), a.data());
   DiskLibSectorCipher_CryptSector(TRUE, found, 99, plain.data(), b.data());
   // Equal cipher text for one sector needs both the data key and the IV seed to have survived the
   // round trip.
   EXPECT_EQ(a, b);
   DiskLibSectorCipher_Release(found);
   EXPECT_EQ(nullptr, DiskLibFindEncryptionKey(imported, 8));
   /* Export of the imported list reverses the order again. */
   EXPECT_EQ(0x1234abcdu, imported->head->keyID);

   KeySafe_Destroy(back);
   Crypto_Free(text, len);
   DiskLibFreeEncryptionList(imported);
   DiskLibFreeEncryptionList(list);
   DiskLibSectorCipher_Release(g);
   KeySafeUserRing_Destroy(ring);
   KeySafeUserRing_Destroy(wrong);
   KeySafeUserRing_Destroy(empty);
}

TEST_F(DiskCryptTest, ImportSkipsBadEntriesAndStopsAtGap)
{
   char *key = NULL;
   size_t keyLen = 0;
   ASSERT_EQ(0, CryptoKey_Export(DiskLibSectorCipher_GetKey(cipher), NULL, &key, &keyLen));
   CryptoDict *d = NULL;
   ASSERT_EQ(0, CryptoDict_Create(&d));
   uint8 shortIV[8] = {0};
   /* 1 good, 2 wrong IV length (skipped), 3 good, 5 good but after the gap at 4. */
   for (int n : {1, 2, 3, 5}) {
      std::string pre = "dataKey" + std::to_string(n);
      // Key IDs are written as eight hex digits, and the seven zeros fit because n has one digit:
      // 3 becomes 00000003.
      CryptoDict_Set(d, (pre + ".keyID").c_str(), ("0000000" + std::to_string(n)).c_str());
      CryptoDict_Set(d, (pre + ".key").c_str(), key);
      CryptoDict_SetBase64(d, (pre + ".iv").c_str(), n == 2 ? shortIV : kSeed,
                           n == 2 ? 8 : 16);
   }
   char *text = NULL;
   size_t len = 0;
   ASSERT_EQ(0, CryptoDict_Export(d, TRUE, &text, &len));
   DiskLibEncryptionList *list = DiskLibAllocEncryptionList();
   // Entries 1 and 3 count. Entry 2 is passed over without ending the scan, whereas the absent
   // entry 4 ends it before 5 is reached.
   EXPECT_EQ(2, DiskLibImportEncryptionKeys(list, text, len));
   for (uint32 id : {1u, 3u}) {
      DiskLibSectorCipher *c = DiskLibFindEncryptionKey(list, id);
      EXPECT_NE(nullptr, c) << id;
      DiskLibSectorCipher_Release(c);
   }
   EXPECT_EQ(nullptr, DiskLibFindEncryptionKey(list, 2));
   EXPECT_EQ(nullptr, DiskLibFindEncryptionKey(list, 5));
   EXPECT_EQ(0, DiskLibImportEncryptionKeys(list, "", 0));
   DiskLibFreeEncryptionList(list);
   Crypto_Free(text, len);
   Crypto_Free(key, keyLen);
   CryptoDict_Free(d);
}

/* The encrypting I/O path against a real file. */
class EncryptQueueTest : public DiskCryptTest {
protected:
   void SetUp() override
   {
      // The base fixture has to run first, as it creates the directory that the path is built
      // from.
      DiskCryptTest::SetUp();
      path = dir + "/data";
      AIOMgrError e = AIOMgr_Open(&h, path.c_str(),
                                  FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                                  FILEIO_OPEN_CREATE, "Simple");
      ASSERT_TRUE(AIOMGR_IsSuccess(e));
   }
   void TearDown() override
   {
      // The file is closed before the base fixture removes its directory and shuts the library
      // down.
      AIOMgr_Close(h);
      DiskCryptTest::TearDown();
   }
   // The byte offset says where the data goes in the file, while the sector number selects the IV;
   // the two are independent, as in offset 4096 with sector 40. No callback is passed, so the
   // tests take the outcome from the return value.
   AIOMgrError Write(std::vector<struct iovec> v, uint64 off, uint64 len, uint64 sector)
   {
      return DiskLibEncrypt_Queue(cipher, h, v.data(), (uint32)v.size(), TRUE, off, len, NULL,
                                  NULL, sector);
   }
   AIOMgrError Read(std::vector<struct iovec> v, uint64 off, uint64 len, uint64 sector)
   {
      return DiskLibEncrypt_Queue(cipher, h, v.data(), (uint32)v.size(), FALSE, off, len,
                                  NULL, NULL, sector);
   }
   std::string path;
   AIOHandle *h = nullptr;
};

TEST_F(EncryptQueueTest, ScatterListsOfAnyShapeReadTheSamePlainText)
{
   std::vector<uint8_t> plain = Pattern(1024, 9);
   ASSERT_EQ(0u, AIOMGR_ERROR_CLASS(Write({{plain.data(), 1024}}, 4096, 1024, 40)));
   /* On disk: sector 40 and 41 of the virtual disk, encrypted. */
   std::vector<uint8_t> file = ReadFile(path);
   ASSERT_EQ(4096u + 1024, file.size());
   std::vector<uint8_t> s0(512);
   // Shows that the sector number advances within one request: plain bytes 512 to 1023 belong to
   // sector 41 and lie at file offset 4096 + 512 = 4608.
   DiskLibSectorCipher_CryptSector(TRUE, cipher, 41, plain.data() + 512, s0.data());
   EXPECT_TRUE(std::equal(s0.begin(), s0.end(), file.begin() + 4096 + 512));

   // In the second shape the sector boundary at 512 falls inside the 700-byte element, which
   // covers 100 to 799. Since 100 and 1 are not multiples of 16, those shapes also split a cipher
   // block between two elements.
   std::vector<std::vector<size_t>> shapes = {{512, 512}, {100, 700, 224}, {1024}, {1, 1023}};
   for (const auto &shape : shapes) {
      // The fill value makes bytes that the read never stored stand out in the comparison.
      std::vector<uint8_t> out(1024, 0xEE);
      std::vector<struct iovec> v;
      size_t pos = 0;
      for (size_t n : shape) {
         v.push_back({out.data() + pos, n});
         pos += n;
      }
      ASSERT_EQ(0u, AIOMGR_ERROR_CLASS(Read(v, 4096, 1024, 40)));
      EXPECT_EQ(plain, out);
   }
   /* Written through an odd scatter list, read back whole. */
   std::vector<uint8_t> p2 = Pattern(1024, 10);
   ASSERT_EQ(0u, AIOMGR_ERROR_CLASS(Write({{p2.data(), 100}, {p2.data() + 100, 700},
                                           {p2.data() + 800, 224}},
                                          0, 1024, 0)));
   std::vector<uint8_t> out(1024);
   ASSERT_EQ(0u, AIOMGR_ERROR_CLASS(Read({{out.data(), 1024}}, 0, 1024, 0)));
   EXPECT_EQ(p2, out);
}

TEST_F(EncryptQueueTest, PartialLastSectorKeepsTheRestOfThatSector)
{
   std::vector<uint8_t> base = Pattern(1024, 11);
   ASSERT_EQ(0u, AIOMGR_ERROR_CLASS(Write({{base.data(), 1024}}, 0, 1024, 0)));
   std::vector<uint8_t> upd = Pattern(700, 12);
   // 700 bytes are sector 0 plus 188 bytes of sector 1. CBC chains the blocks of a sector, so the
   // old sector 1 has to be read, decrypted, merged with the new bytes and encrypted again as a
   // whole.
   ASSERT_EQ(0u, AIOMGR_ERROR_CLASS(Write({{upd.data(), 700}}, 0, 700, 0)));
   EXPECT_EQ(1024u, ReadFile(path).size());
   std::vector<uint8_t> out(1024);
   ASSERT_EQ(0u, AIOMGR_ERROR_CLASS(Read({{out.data(), 1024}}, 0, 1024, 0)));
   std::vector<uint8_t> want(upd);
   // Bytes 700 to 1023, 324 in all, must still come from the first write.
   want.insert(want.end(), base.begin() + 700, base.end());
   EXPECT_EQ(want, out);
}

// Records what a completion callback was given; the call count reveals a callback that never runs
// or runs twice.
struct Done {
   int calls = 0;
   uint64 bytes = 0;
   AIOMgrError err = 0;
};

void
DoneCB(void *data, void *arg, uint64 bytes, AIOMgrError err)
{
   Done *d = static_cast<Done *>(data);
   d->calls++;
   d->bytes = bytes;
   d->err = err;
}

TEST_F(EncryptQueueTest, CompletionGetsCallerLengthAndFailedMergeSkipsWrite)
{
   std::vector<uint8_t> plain = Pattern(1024, 13);
   Done d;
   DiskLibEncrypt_Queue(cipher, h, std::vector<struct iovec>{{plain.data(), 1000}}.data(), 1,
                        TRUE, 0, 1000, DoneCB, &d, 0);
   // The record is filled in by the callback, so it may be read only after this wait.
   AIOMgr_Wait(h, 0, 0);
   EXPECT_EQ(1, d.calls);
   /* The merge read of sector 1 hits the end of an empty file: the write is not made. */
   EXPECT_FALSE(AIOMGR_IsSuccess(d.err));
   EXPECT_EQ(0u, ReadFile(path).size());

   // Both sectors are whole, so no merge read is needed and the write works on the still empty
   // file.
   Write({{plain.data(), 1024}}, 0, 1024, 0);
   Done r;
   std::vector<uint8_t> out(1024);
   DiskLibEncrypt_Queue(cipher, h, std::vector<struct iovec>{{out.data(), 1024}}.data(), 1,
                        FALSE, 0, 1024, DoneCB, &r, 0);
   AIOMgr_Wait(h, 0, 0);
   EXPECT_EQ(1, r.calls);
   EXPECT_EQ(1024u, r.bytes);
   EXPECT_EQ(plain, out);
}

TEST_F(DiskCryptTest, EncryptionParamsTakeTheOptionsCipher)
{
   DiskLibEncryptionParams *p = DiskLib_AllocEncryptionParams(DISKLIB_ENCRYPT);
   ASSERT_NE(nullptr, p);
   EXPECT_EQ(CryptoCipherAES_128, p->cipher);
   EXPECT_EQ(DISKLIB_ENCRYPT, p->mode);
   DiskLib_FreeEncryptionParams(p);
   // The option is global to the process, so the old pointer is put back for later tests. The
   // check in between is an EXPECT, because a failing ASSERT would return before the restore.
   const char *saved = diskLibMiscOptions.dataCipher;
   diskLibMiscOptions.dataCipher = "NO-SUCH-CIPHER";
   EXPECT_EQ(nullptr, DiskLib_AllocEncryptionParams(DISKLIB_ENCRYPT));
   diskLibMiscOptions.dataCipher = saved;
}

} // namespace
