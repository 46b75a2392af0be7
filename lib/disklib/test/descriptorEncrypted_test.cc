/*
 * Builds encrypted flat disks in a temporary directory and checks that they open, write and read
 * back with the right key ring and ask for a key with another ring or none. The fixture makes the
 * two rings and a zero-filled flat file; EncryptedText gives a readable descriptor with sealed
 * data keys, and Seal wraps such a text into length-prefixed packages. Tests store either form as
 * disk.vmdk and go through Open, so the flat file and descriptor must share that directory. The
 * last tests work on the package format and descriptor functions without a disk.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "cryptoHash.h"
#include "cryptoKey.h"
#include "cryptoSecret.h"
#include "descriptorEncrypted.h"
#include "diskCrypt.h"
#include "diskLib.h"
#include "growBuf.h"
#include "keySafe.h"

#include "diskTestUtil.h"

using namespace disktest;

namespace {

// Sizes both the flat file and the extent line in EncryptedText, so the two agree: 64 sectors are
// 32768 bytes.
const SectorType kSectors = 64;

// The (i >> 9) term sets sectors apart. i * 37 alone repeats every 256 bytes, so all sectors would
// look alike; with salt 5, sector 0 starts with 5 and sector 1 with 16.
std::vector<uint8_t>
Pattern(size_t n, uint32 salt)
{
   std::vector<uint8_t> v(n);
   for (size_t i = 0; i < n; i++) {
      v[i] = (uint8_t)(i * 37 + salt + (i >> 9) * 11);
   }
   return v;
}

class EncryptedDiskTest : public ::testing::Test {
public:
   void SetUp() override
   {
      ASSERT_TRUE(DiskLib_Init());
      dir = MakeTempDir();
      ring = PassRing("right phrase");
      wrong = PassRing("wrong phrase");
      std::vector<uint8_t> zeros(kSectors * 512);
      WriteFile(dir + "/disk-flat.vmdk", zeros.data(), zeros.size());
   }
   void TearDown() override
   {
      KeySafeUserRing_Destroy(ring);
      KeySafeUserRing_Destroy(wrong);
      RemoveTree(dir);
      DiskLib_Exit();
   }

   /* The descriptor text of an encrypted flat disk whose data key is sealed for the ring. */
   std::string EncryptedText()
   {
      DiskLibSectorCipher *c = NULL;
      EXPECT_EQ(0, DiskLibSectorCipher_Generate(CryptoCipherAES_128, &c));
      DiskLibEncryptionList *list = DiskLibAllocEncryptionList();
      // 0x5eed must match the keyID=00005eed line in the text below and the keyID that
      // WriteAndReadBack expects.
      DiskLibAddEncryptionKey(list, 0x5eed, c);
      DiskLibSectorCipher_Release(c);
      KeySafe *safe = NULL;
      EXPECT_EQ(0u, DiskLibExportEncryptionKeys(ring, list, &safe));
      DiskLibFreeEncryptionList(list);
      char *text = NULL;
      size_t len = 0;
      EXPECT_EQ(0, KeySafe_Export(safe, &text, &len));
      KeySafe_Destroy(safe);
      // A copy is taken because the exported text is freed on the next line with its length.
      std::string keys(text);
      Crypto_Free(text, len);
      return "# Disk DescriptorFile\nversion=2\nCID=12345678\nparentCID=ffffffff\n"
             "createType=\"monolithicFlat\"\nkeyID=00005eed\nencryptionKeys=\"" + keys +
             "\"\n\n# Extent description\nRW " + std::to_string(kSectors) +
             " FLAT \"disk-flat.vmdk\" 0\n\n# The Disk Data Base\n#DDB\n\n"
             "ddb.adapterType = \"lsilogic\"\nddb.virtualHWVersion = \"4\"\n";
   }

   /* The same text sealed under a new descriptor key kept in a key safe for the ring. */
   std::vector<uint8_t> Seal(const std::string &text, bool withText = true)
   {
      CryptoKey *key = NULL;
      KeySafe *safe = NULL;
      char *safeText = NULL;
      size_t safeLen = 0;
      // One call yields both the key that encrypts the text and the key safe, as text, that lets
      // the ring recover that key.
      EXPECT_EQ(0, KeySafe_Seal(ring, &key, &safe, &safeText, &safeLen));
      const CryptoKeyedHash *hmac = NULL;
      CryptoKeyedHash_FromString("HMAC-SHA-1", &hmac);
      uint8 *sealed = NULL;
      size_t sealedLen = 0;
      EXPECT_EQ(0, CryptoKey_EncryptWithMAC(key, hmac, (const uint8 *)text.data(), text.size(),
                                            &sealed, &sealedLen));
      // The first 8 bytes hold the adapter name; the 16 not listed are zero by initialization.
      uint8 header[24] = {'l', 's', 'i', 'l', 'o', 'g', 'i', 'c'};
      GrowBuf b;
      GrowBuf_Init(&b);
      DescriptorPackageBytes(header, 24, &b);
      DescriptorPackageBytes(safeText, safeLen, &b);
      // Leaving this package out gives a buffer with header and key safe but no sealed text, which
      // one of the damage cases needs.
      if (withText) {
         DescriptorPackageBytes(sealed, sealedLen, &b);
      }
      const uint8 *p = (const uint8 *)GrowBuf_Get(&b);
      // The bytes are copied out while p still points into the live buffer, before
      // GrowBuf_Destroy.
      std::vector<uint8_t> out(p, p + GrowBuf_GetSize(&b));
      GrowBuf_Destroy(&b);
      Crypto_Free(sealed, sealedLen);
      Crypto_Free(safeText, safeLen);
      KeySafe_Destroy(safe);
      CryptoKey_Free(key);
      return out;
   }

   DiskLibError Open(KeySafeUserRing *r, DiskHandle *h, uint32 flags = 0)
   {
      return DiskLib_Open((dir + "/disk.vmdk").c_str(), flags, r, h);
   }

   std::string dir;
   KeySafeUserRing *ring = nullptr;
   KeySafeUserRing *wrong = nullptr;
};

/* Writes, closes, and reads back with the right ring; the file never holds plain text. */
void
WriteAndReadBack(EncryptedDiskTest *t, const std::string &dir)
{
   // Eight sectors written at sector 3 cover bytes 1536 to 5631 of the flat file, which is why the
   // raw comparison starts at 3 * 512.
   std::vector<uint8_t> data = Pattern(8 * 512, 5);
   DiskHandle h = NULL;
   ASSERT_EQ(0u, t->Open(t->ring, &h));
   ASSERT_EQ(0u, DiskLib_Write(h, 3, 8, data.data(), NULL, NULL));
   ASSERT_EQ(0u, DiskLib_Close(h));

   std::vector<uint8_t> raw = ReadFile(dir + "/disk-flat.vmdk");
   ASSERT_EQ(kSectors * 512, raw.size());
   EXPECT_FALSE(std::equal(data.begin(), data.end(), raw.begin() + 3 * 512));

   // Reading through a fresh handle shows that the key comes from the stored descriptor and not
   // from state left by the writing handle.
   ASSERT_EQ(0u, t->Open(t->ring, &h, DISKLIB_OPEN_RDONLY));
   std::vector<uint8_t> back(8 * 512);
   ASSERT_EQ(0u, DiskLib_Read(h, 3, 8, back.data(), NULL, NULL));
   EXPECT_EQ(data, back);
   DiskLibInfo *info = NULL;
   ASSERT_EQ(0u, DiskLib_GetInfo(h, &info));
   EXPECT_TRUE(info->diskEncrypted);
   EXPECT_EQ(0x5eedu, info->keyID);
   DiskLib_FreeInfo(info);
   DiskLib_Close(h);

   // A wrong ring and no ring give the same class, so a caller can't tell them apart by it.
   DiskLibError err = t->Open(t->wrong, &h);
   EXPECT_EQ((uint32)DISKLIBERR_NEEDKEY, DISKLIB_ERROR_CLASS(err));
   err = t->Open(NULL, &h);
   EXPECT_EQ((uint32)DISKLIBERR_NEEDKEY, DISKLIB_ERROR_CLASS(err));
   /* Information only needs no key for a plain descriptor. */
}

TEST_F(EncryptedDiskTest, PlainDescriptorWithSealedDataKeys)
{
   std::string text = EncryptedText();
   WriteFile(dir + "/disk.vmdk", text.data(), text.size());
   WriteAndReadBack(this, dir);
   DiskHandle h = NULL;
   // With a readable descriptor the sealed data keys matter just for I/O, so an information-only
   // open succeeds without a ring.
   ASSERT_EQ(0u, Open(NULL, &h, DISKLIB_OPEN_NOIO | DISKLIB_OPEN_RDONLY));
   DiskLib_Close(h);
}

TEST_F(EncryptedDiskTest, SealedDescriptorOpensOnlyWithItsRing)
{
   std::string text = EncryptedText();
   std::vector<uint8_t> sealed = Seal(text);
   WriteFile(dir + "/disk.vmdk", sealed.data(), sealed.size());
   WriteAndReadBack(this, dir);
   /* The first write changed the CID, so the descriptor was sealed again on close. */
   std::vector<uint8_t> now = ReadFile(dir + "/disk.vmdk");
   EXPECT_NE(sealed, now);
   std::string nowText(now.begin(), now.end());
   // Words from the inner text must not show up in the file, or the rewrite would have left the
   // descriptor readable.
   EXPECT_EQ(std::string::npos, nowText.find("createType"));
   EXPECT_EQ(std::string::npos, nowText.find("disk-flat.vmdk"));
   uint8 header[24];
   // The caller may pass NULL for the pieces it doesn't want; here just the header is taken.
   ASSERT_EQ(0u, DescriptorReadEncDescFromBuf(now.data(), now.size(), header, NULL, NULL, NULL));
   EXPECT_EQ(0, memcmp(header, "lsilogic\0\0\0\0\0\0\0\0", 16));
   // Seal left this byte zero, so the 4 was filled in on the rewrite; it equals
   // ddb.virtualHWVersion in the text.
   EXPECT_EQ(4u, header[16]);
   // The CID sits in bytes 20 to 23, lowest byte first: 0x12345678 would be stored as 78 56 34 12.
   EXPECT_NE(0x12345678u, (uint32)header[20] | header[21] << 8 | header[22] << 16 |
                             (uint32)header[23] << 24);
}

TEST_F(EncryptedDiskTest, DamagedSealsAreRecognisedOrRefused)
{
   std::string text = EncryptedText();
   std::vector<uint8_t> good = Seal(text);
   struct Case {
      const char *name;
      std::vector<uint8_t> bytes;
      uint32 wantClass;
   };
   std::vector<uint8_t> flipped(good);
   // The sealed text is the last package, so this hits its tail. The lengths stay intact, and the
   // buffer still has the form of a sealed descriptor.
   flipped[flipped.size() - 5] ^= 0x40;
   std::vector<Case> cases = {
      {"no sealed text", Seal(text, false), DISKLIBERR_NEEDSREPAIR},
      {"flipped MAC byte", flipped, DISKLIBERR_NEEDSREPAIR},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_TRUE(DescriptorIsEncryptedBuffer(c.bytes.data(), c.bytes.size()));
      WriteFile(dir + "/disk.vmdk", c.bytes.data(), c.bytes.size());
      DiskHandle h = NULL;
      EXPECT_EQ(c.wantClass, DISKLIB_ERROR_CLASS(Open(ring, &h)));
   }
   /* Header packages of 23 and 25 bytes are not sealed descriptors at all. */
   for (uint8 n : {23, 25}) {
      std::vector<uint8_t> b(good);
      // Byte 0 is the low byte of the first package's length, which is 24 in a good buffer.
      b[0] = n;
      EXPECT_FALSE(DescriptorIsEncryptedBuffer(b.data(), b.size()));
   }
   EXPECT_FALSE(DescriptorIsEncryptedBuffer(good.data(), 3));
   /* A length beyond the buffer is refused. */
   std::vector<uint8_t> b(good);
   // The second package's length starts at 28 (4 length bytes plus the 24-byte header). Setting
   // its top byte to 0x7f claims at least 0x7f000000 bytes, far more than the buffer has.
   b[28 + 3] = 0x7f;
   EXPECT_FALSE(DescriptorIsEncryptedBuffer(b.data(), b.size()));
}

TEST(DescriptorEncrypted, PackagesAndSizeLimit)
{
   GrowBuf b;
   GrowBuf_Init(&b);
   DescriptorPackageBytes("abc", 3, &b);
   DescriptorPackageBytes(NULL, 0, &b);
   // Each package is a 4-byte length, lowest byte first, then the bytes: 4 + 3 plus 4 + 0 makes
   // 11. An empty package is still written.
   ASSERT_EQ(11u, GrowBuf_GetSize(&b));
   const uint8 *cur = (const uint8 *)GrowBuf_Get(&b);
   EXPECT_EQ(0, memcmp(cur, "\3\0\0\0abc\0\0\0\0", 11));
   uint64 left = 11;
   const uint8 *piece;
   uint32 len;
   // Each call moves cur forward and lowers left, from 11 to 4 to 0. An empty package succeeds
   // with length 0, while running out of input returns false and sets piece to null.
   ASSERT_TRUE(DescriptorUnpackageBytes(&cur, &left, &piece, &len));
   EXPECT_EQ(3u, len);
   EXPECT_EQ(4u, left);
   ASSERT_TRUE(DescriptorUnpackageBytes(&cur, &left, &piece, &len));
   EXPECT_EQ(0u, len);
   EXPECT_FALSE(DescriptorUnpackageBytes(&cur, &left, &piece, &len));
   EXPECT_EQ(nullptr, piece);
   GrowBuf_Destroy(&b);

   // One byte more than 16 MiB.
   std::vector<uint8_t> big(0x1000001);
   EXPECT_EQ((uint32)DISKLIBERR_NOTENCDESC,
             DescriptorReadEncDescFromBuf(big.data(), big.size(), NULL, NULL, NULL, NULL));
}

TEST(DescriptorEncrypted, WritingWithoutSealingKeySafeIsRefused)
{
   Descriptor *d = DescriptorNew("/nonexistent/x.vmdk");
   // The kind is set by hand, so the descriptor claims to be encrypted although no key safe was
   // ever read for it.
   d->kind = DESCRIPTOR_ENCRYPTED;
   EXPECT_EQ((uint32)DISKLIBERR_RDONLY, DescriptorAssembleEncrypted(d, NULL));
   DescriptorFree(d);
}

} // namespace
