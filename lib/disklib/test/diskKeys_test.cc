// Encrypted disks from creation on: data that reads back only with the creating pass
// phrase, re-keying to another phrase, sealing and unsealing the descriptor, and disks
// created with a generation file.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <list>
#include <string>
#include <vector>

#include "chain.h"
#include "diskLib.h"
#include "diskLibCreate.h"
#include "diskLibDB.h"
#include "genFile.h"
#include "keySafe.h"

#include "diskTestUtil.h"

using namespace disktest;

namespace {

std::vector<uint8_t>
Pattern(size_t sectors, uint8_t seed)
{
   std::vector<uint8_t> v(sectors * 512);
   for (size_t i = 0; i < v.size(); i++) {
      v[i] = (uint8_t)(seed + i * 7 + i / 512);
   }
   return v;
}

bool
Contains(const std::vector<uint8_t> &hay, const std::vector<uint8_t> &needle)
{
   return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

class DiskKeysTest : public LibFixture {
protected:
   void SetUp() override
   {
      LibFixture::SetUp();
      alpha = PassRing("alpha phrase");
      beta = PassRing("beta phrase");
   }
   void TearDown() override
   {
      KeySafeUserRing_Destroy(alpha);
      KeySafeUserRing_Destroy(beta);
      LibFixture::TearDown();
   }

   DiskLibError Create(DiskLibCreateType type, const std::string &name, SectorType capacity,
                       KeySafeUserRing *ring, Bool genLink = FALSE)
   {
      DiskLibCreateParams p = Params(type, name, capacity);
      p.genLink = genLink;
      if (type == CREATETYPE_MONOLITHIC_SPARSE || type == CREATETYPE_TWOGBMAX_SPARSE) {
         p.u.sparse.grainSize = 128;
      }
      DiskLibEncryptionParams enc;
      memset(&enc, 0, sizeof enc);
      if (ring != NULL) {
         enc.mode = 1;
         enc.userRing = ring;
         p.encParams = &enc;
      }
      return DiskLib_Create(&p, NULL, NULL);
   }

   void WriteAt(const std::string &name, KeySafeUserRing *ring, SectorType at,
                const std::vector<uint8_t> &data)
   {
      DiskHandle h = NULL;
      ASSERT_EQ(0u, DiskLib_Open(P(name).c_str(), 0, ring, &h));
      ASSERT_EQ(0u, DiskLib_Write(h, at, data.size() / 512, data.data(), NULL, NULL));
      ASSERT_EQ(0u, DiskLib_Close(h));
   }

   std::vector<uint8_t> ReadAt(const std::string &name, KeySafeUserRing *ring, SectorType at,
                               size_t sectors, DiskLibError *err)
   {
      std::vector<uint8_t> out(sectors * 512, 0xEE);
      DiskHandle h = NULL;
      *err = DiskLib_Open(P(name).c_str(), DISKLIB_OPEN_RDONLY, ring, &h);
      if (*err == 0) {
         *err = DiskLib_Read(h, at, sectors, out.data(), NULL, NULL);
         DiskLib_Close(h);
      }
      return out;
   }

   /* One more 2048-sector member of a split sparse disk, in the file path. */
   static DiskLibExtentCreateParam SplitMember(const std::string &path)
   {
      DiskLibExtentCreateParam ext;
      memset(&ext, 0, sizeof ext);
      ext.backingFile = const_cast<char *>(path.c_str());
      ext.perm = EXTENT_ACCESS_RW;
      ext.length = 2048;
      ext.type = EXTENT_SPARSE;
      ext.u.sparse.grainSize = 128;
      ext.u.sparse.sparseLegacyType = 1;
      return ext;
   }

   KeySafeUserRing *alpha = nullptr;
   KeySafeUserRing *beta = nullptr;
};

// Sparse and flat disks created with a pass phrase keep their data encrypted on disk, read
// back with that phrase (unwritten sectors as zeros), and refuse another phrase or none.
TEST_F(DiskKeysTest, EncryptedDisksReadBackOnlyWithTheirPhrase)
{
   struct Case {
      DiskLibCreateType type;
      const char *name;
      const char *dataFile;
   } cases[] = {{CREATETYPE_MONOLITHIC_SPARSE, "s.vmdk", "s.vmdk"},
                {CREATETYPE_MONOLITHIC_FLAT, "f.vmdk", "f-flat.vmdk"},
                {CREATETYPE_TWOGBMAX_SPARSE, "t.vmdk", "t-s001.vmdk"}};
   std::vector<uint8_t> data = Pattern(24, 3);
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      ASSERT_EQ(0u, Create(c.type, c.name, 4096, alpha));
      WriteAt(c.name, alpha, 200, data);

      DiskLibError err;
      EXPECT_EQ(data, ReadAt(c.name, alpha, 200, 24, &err));
      EXPECT_EQ(0u, err);
      EXPECT_EQ(std::vector<uint8_t>(8 * 512, 0), ReadAt(c.name, alpha, 1000, 8, &err));
      EXPECT_EQ(0u, err);
      EXPECT_FALSE(Contains(ReadFile(P(c.dataFile)),
                            std::vector<uint8_t>(data.begin(), data.begin() + 512)));

      ReadAt(c.name, beta, 200, 1, &err);
      EXPECT_EQ((uint32)DISKLIBERR_NEEDKEY, DISKLIB_ERROR_CLASS(err));
      ReadAt(c.name, NULL, 200, 1, &err);
      EXPECT_EQ((uint32)DISKLIBERR_NEEDKEY, DISKLIB_ERROR_CLASS(err));

      DiskHandle h = NULL;
      ASSERT_EQ(0u, DiskLib_Open(P(c.name).c_str(), DISKLIB_OPEN_NOIO, beta, &h));
      DiskLibInfo *info = NULL;
      ASSERT_EQ(0u, DiskLib_GetInfo(h, &info));
      EXPECT_TRUE(info->diskEncrypted);
      EXPECT_NE(0u, info->keyID);
      DiskLib_FreeInfo(info);
      DiskLib_Close(h);
   }
}

// Re-keying seals the same data keys for a new phrase: the data stays, the old phrase no
// longer opens the disk. Disks without keys and empty rings are refused.
TEST_F(DiskKeysTest, RekeyMovesTheDiskToTheNewPhrase)
{
   std::vector<uint8_t> data = Pattern(16, 9);
   ASSERT_EQ(0u, Create(CREATETYPE_MONOLITHIC_SPARSE, "r.vmdk", 2048, alpha));
   WriteAt("r.vmdk", alpha, 64, data);

   DiskHandle h = NULL;
   ASSERT_EQ(0u, DiskLib_Open(P("r.vmdk").c_str(), 0, alpha, &h));
   KeySafeUserRing *empty = NULL;
   KeySafeUserRing_Create(&empty);
   EXPECT_EQ((uint32)DISKLIBERR_NOKEY, DISKLIB_ERROR_CLASS(DiskLib_Rekey(h, empty)));
   EXPECT_EQ((uint32)DISKLIBERR_NOKEY, DISKLIB_ERROR_CLASS(DiskLib_Rekey(h, NULL)));
   KeySafeUserRing_Destroy(empty);
   ASSERT_EQ(0u, DiskLib_Rekey(h, beta));
   ASSERT_EQ(0u, DiskLib_Close(h));

   DiskLibError err;
   EXPECT_EQ(data, ReadAt("r.vmdk", beta, 64, 16, &err));
   EXPECT_EQ(0u, err);
   ReadAt("r.vmdk", alpha, 64, 1, &err);
   EXPECT_EQ((uint32)DISKLIBERR_NEEDKEY, DISKLIB_ERROR_CLASS(err));

   ASSERT_EQ(0u, Create(CREATETYPE_MONOLITHIC_SPARSE, "plain.vmdk", 2048, NULL));
   ASSERT_EQ(0u, DiskLib_Open(P("plain.vmdk").c_str(), 0, NULL, &h));
   EXPECT_EQ((uint32)DISKLIBERR_NOTENCRYPTED, DISKLIB_ERROR_CLASS(DiskLib_Rekey(h, beta)));
   DiskLib_Close(h);
   ASSERT_EQ(0u, DiskLib_Open(P("r.vmdk").c_str(), DISKLIB_OPEN_RDONLY, beta, &h));
   EXPECT_EQ((uint32)DISKLIBERR_RDONLY, DISKLIB_ERROR_CLASS(DiskLib_Rekey(h, alpha)));
   DiskLib_Close(h);
}

// A child encrypted under another phrase carries its parents' data keys: its own ring
// opens and reads the whole chain, while the parent's ring alone cannot open the child.
TEST_F(DiskKeysTest, EncryptedChildCarriesItsParentsKeys)
{
   std::vector<uint8_t> low = Pattern(8, 5), high = Pattern(8, 77);
   for (DiskLibCreateType type : {CREATETYPE_MONOLITHIC_SPARSE, CREATETYPE_TWOGBMAX_SPARSE}) {
      SCOPED_TRACE(type);
      std::string base = type == CREATETYPE_MONOLITHIC_SPARSE ? "m" : "t";
      ASSERT_EQ(0u, Create(type, base + "p.vmdk", 2048, alpha));
      WriteAt(base + "p.vmdk", alpha, 16, low);

      DiskHandle parent = NULL;
      ASSERT_EQ(0u, DiskLib_Open(P(base + "p.vmdk").c_str(), DISKLIB_OPEN_RDONLY, alpha,
                                 &parent));
      DiskLibCreateParams p;
      memset(&p, 0, sizeof p);
      p.createType = type;
      names.push_back(P(base + "c.vmdk"));
      p.fileName = const_cast<char *>(names.back().c_str());
      p.u.sparse.grainSize = 128;
      DiskLibEncryptionParams enc;
      memset(&enc, 0, sizeof enc);
      enc.mode = 1;
      enc.userRing = beta;
      p.encParams = &enc;
      ASSERT_EQ(0u, DiskLib_CreateChild(parent, &p, NULL, NULL));
      DiskLib_Close(parent);

      DiskHandle h = NULL;
      ASSERT_EQ(0u, DiskLib_Open(P(base + "c.vmdk").c_str(), DISKLIB_OPEN_FOLLOW_PARENT, beta,
                                 &h));
      std::vector<uint8_t> got(8 * 512);
      ASSERT_EQ(0u, DiskLib_Read(h, 16, 8, got.data(), NULL, NULL));
      EXPECT_EQ(low, got);
      ASSERT_EQ(0u, DiskLib_Write(h, 1000, 8, high.data(), NULL, NULL));
      ASSERT_EQ(0u, DiskLib_Close(h));

      ASSERT_EQ(0u, DiskLib_Open(P(base + "c.vmdk").c_str(),
                                 DISKLIB_OPEN_FOLLOW_PARENT | DISKLIB_OPEN_RDONLY, beta, &h));
      ASSERT_EQ(0u, DiskLib_Read(h, 1000, 8, got.data(), NULL, NULL));
      EXPECT_EQ(high, got);
      ASSERT_EQ(0u, DiskLib_Read(h, 16, 8, got.data(), NULL, NULL));
      EXPECT_EQ(low, got);
      DiskLib_Close(h);

      // The child's data is sealed under its own key, which the parent's phrase lacks.
      std::string childData = type == CREATETYPE_MONOLITHIC_SPARSE ? base + "c.vmdk"
                                                                   : base + "c-s001.vmdk";
      EXPECT_FALSE(Contains(ReadFile(P(childData)), high));
      h = NULL;
      DiskLibError err = DiskLib_Open(P(base + "c.vmdk").c_str(),
                                      DISKLIB_OPEN_FOLLOW_PARENT | DISKLIB_OPEN_RDONLY, alpha,
                                      &h);
      EXPECT_EQ((uint32)DISKLIBERR_NEEDKEY, DISKLIB_ERROR_CLASS(err));
      if (h != NULL) {
         DiskLib_Close(h);
      }

      // A grandchild under the first phrase again gets both keys below it.
      ASSERT_EQ(0u, DiskLib_Open(P(base + "c.vmdk").c_str(),
                                 DISKLIB_OPEN_FOLLOW_PARENT | DISKLIB_OPEN_RDONLY, beta, &h));
      names.push_back(P(base + "g.vmdk"));
      p.fileName = const_cast<char *>(names.back().c_str());
      enc.userRing = alpha;
      enc.cipher = NULL;
      ASSERT_EQ(0u, DiskLib_CreateChild(h, &p, NULL, NULL));
      DiskLib_Close(h);
      ASSERT_EQ(0u, DiskLib_Open(P(base + "g.vmdk").c_str(),
                                 DISKLIB_OPEN_FOLLOW_PARENT | DISKLIB_OPEN_RDONLY, alpha, &h));
      ASSERT_EQ(0u, DiskLib_Read(h, 1000, 8, got.data(), NULL, NULL));
      EXPECT_EQ(high, got);
      ASSERT_EQ(0u, DiskLib_Read(h, 16, 8, got.data(), NULL, NULL));
      EXPECT_EQ(low, got);
      DiskLib_Close(h);
   }
}

// Sealing a sparse disk's embedded descriptor hides its text; only the ring opens it, and
// unsealing brings the plain text back. A stand-alone descriptor is not of that kind.
TEST_F(DiskKeysTest, ReencryptDescriptorSealsAndUnseals)
{
   ASSERT_EQ(0u, Create(CREATETYPE_MONOLITHIC_SPARSE, "d.vmdk", 2048, NULL));
   std::vector<uint8_t> data = Pattern(8, 5);
   WriteAt("d.vmdk", NULL, 8, data);
   std::string marker = "createType=\"monolithicSparse\"";
   std::vector<uint8_t> needle(marker.begin(), marker.end());
   ASSERT_TRUE(Contains(ReadFile(P("d.vmdk")), needle));

   DiskHandle h = NULL;
   ASSERT_EQ(0u, DiskLib_Open(P("d.vmdk").c_str(), 0, NULL, &h));
   ASSERT_EQ(0u, DiskLib_ReencryptDescriptor(h, alpha));
   ASSERT_EQ(0u, DiskLib_Close(h));
   EXPECT_FALSE(Contains(ReadFile(P("d.vmdk")), needle));

   DiskLibError err;
   ReadAt("d.vmdk", NULL, 8, 1, &err);
   EXPECT_NE(0u, err);
   EXPECT_EQ(data, ReadAt("d.vmdk", alpha, 8, 8, &err));
   EXPECT_EQ(0u, err);

   ASSERT_EQ(0u, DiskLib_Open(P("d.vmdk").c_str(), 0, alpha, &h));
   ASSERT_EQ(0u, DiskLib_ReencryptDescriptor(h, NULL));
   ASSERT_EQ(0u, DiskLib_Close(h));
   EXPECT_TRUE(Contains(ReadFile(P("d.vmdk")), needle));
   EXPECT_EQ(data, ReadAt("d.vmdk", NULL, 8, 8, &err));
   EXPECT_EQ(0u, err);

   // A stand-alone descriptor (split types, children converted on their own) is sealed
   // in its own file and comes back as text just as well; a legacy disk has no
   // descriptor of that kind and is refused.
   ASSERT_EQ(0u, Create(CREATETYPE_TWOGBMAX_FLAT, "split.vmdk", 2048, NULL));
   WriteAt("split.vmdk", NULL, 8, data);
   std::string splitMarker = "createType=\"twoGbMaxExtentFlat\"";
   std::vector<uint8_t> splitNeedle(splitMarker.begin(), splitMarker.end());
   ASSERT_EQ(0u, DiskLib_Open(P("split.vmdk").c_str(), 0, NULL, &h));
   ASSERT_EQ(0u, DiskLib_ReencryptDescriptor(h, alpha));
   ASSERT_EQ(0u, DiskLib_Close(h));
   EXPECT_FALSE(Contains(ReadFile(P("split.vmdk")), splitNeedle));
   ReadAt("split.vmdk", NULL, 8, 1, &err);
   EXPECT_NE(0u, err);
   EXPECT_EQ(data, ReadAt("split.vmdk", alpha, 8, 8, &err));
   ASSERT_EQ(0u, DiskLib_Open(P("split.vmdk").c_str(), 0, alpha, &h));
   ASSERT_EQ(0u, DiskLib_ReencryptDescriptor(h, NULL));
   ASSERT_EQ(0u, DiskLib_Close(h));
   EXPECT_TRUE(Contains(ReadFile(P("split.vmdk")), splitNeedle));
   EXPECT_EQ(data, ReadAt("split.vmdk", NULL, 8, 8, &err));
   EXPECT_EQ(0u, err);

   // With data keys of its own, sealed for the ring that seals its data, opened for
   // information only (as a whole VM's descriptors are rewritten).
   ASSERT_EQ(0u, Create(CREATETYPE_TWOGBMAX_SPARSE, "enc.vmdk", 2048, alpha));
   WriteAt("enc.vmdk", alpha, 8, data);
   for (KeySafeUserRing *ring : {alpha, alpha, (KeySafeUserRing *)NULL}) {
      ASSERT_EQ(0u, DiskLib_Open(P("enc.vmdk").c_str(), DISKLIB_OPEN_NOIO, alpha, &h));
      ASSERT_EQ(0u, DiskLib_ReencryptDescriptor(h, ring));
      ASSERT_EQ(0u, DiskLib_Close(h));
      EXPECT_EQ(data, ReadAt("enc.vmdk", alpha, 8, 8, &err));
      EXPECT_EQ(0u, err);
   }
   // Renamed while sealed, its extents follow and it still reads under the ring only.
   ASSERT_EQ(0u, DiskLib_Open(P("enc.vmdk").c_str(), DISKLIB_OPEN_NOIO, alpha, &h));
   ASSERT_EQ(0u, DiskLib_ReencryptDescriptor(h, alpha));
   ASSERT_EQ(0u, DiskLib_Close(h));
   ASSERT_EQ(0u, DiskLib_Rename(P("enc.vmdk").c_str(), P("moved.vmdk").c_str(), alpha));
   struct stat st;
   EXPECT_NE(0, stat(P("enc-s001.vmdk").c_str(), &st));
   EXPECT_EQ(0, stat(P("moved-s001.vmdk").c_str(), &st));
   EXPECT_EQ(data, ReadAt("moved.vmdk", alpha, 8, 8, &err));
   EXPECT_EQ(0u, err);
   ReadAt("moved.vmdk", NULL, 8, 1, &err);
   EXPECT_NE(0u, err);

   DiskLibCreateParams lp = Params(CREATETYPE_LEGACY_SPARSE, "legacy.dsk", 2048);
   lp.adapterType = ADAPTER_IDE;
   ASSERT_EQ(0u, DiskLib_Create(&lp, NULL, NULL));
   ASSERT_EQ(0u, DiskLib_Open(P("legacy.dsk").c_str(), 0, NULL, &h));
   EXPECT_EQ((uint32)DISKLIBERR_NOTNORMAL,
             DISKLIB_ERROR_CLASS(DiskLib_ReencryptDescriptor(h, alpha)));
   DiskLib_Close(h);
}

// A disk created as a generation link gets its full-sized generation file beside the
// descriptor, named there by its bare name and stamped with a generation id; deleting the
// disk removes it.
TEST_F(DiskKeysTest, GenerationLinkCreation)
{
   ASSERT_EQ(0u, Create(CREATETYPE_TWOGBMAX_SPARSE, "g.vmdk", 4096, NULL, TRUE));
   struct stat st;
   ASSERT_EQ(0, stat(P("g-gen.vmdk").c_str(), &st));
   EXPECT_EQ((off_t)GENFILE_SIZE, st.st_size);
   std::vector<uint8_t> desc = ReadFile(P("g.vmdk"));
   std::string text(desc.begin(), desc.end());
   EXPECT_NE(std::string::npos, text.find("genFilePath=\"g-gen.vmdk\""));

   GenFile *gf = NULL;
   ASSERT_EQ(0u, GenFile_Open(P("g-gen.vmdk").c_str(), &gf));
   uint32 own = 0, parent = 1;
   GenFile_GetIds(gf, &own, &parent);
   GenFile_Close(gf);
   EXPECT_NE(0u, own);
   EXPECT_EQ(0u, parent);

   DiskHandle h = NULL;
   ASSERT_EQ(0u, DiskLib_Open(P("g.vmdk").c_str(), 0, NULL, &h));
   std::vector<uint8_t> data = Pattern(4, 1);
   EXPECT_EQ(0u, DiskLib_Write(h, 0, 4, data.data(), NULL, NULL));
   DiskLib_Close(h);

   // Growing by another extent keeps the generation file named.
   DiskLibMiscOptions saved = diskLibMiscOptions;
   diskLibMiscOptions.sparseSplitSize = 4096;
   std::string n2 = P("g-s002.vmdk");
   DiskLibExtentCreateParam ext = SplitMember(n2);
   DiskChain *chain = NULL;
   ASSERT_EQ(0u, DiskLib_Open(P("g.vmdk").c_str(), DISKLIB_OPEN_NOIO, NULL, &h));
   ASSERT_EQ(0u, DiskLib_GetChain(h, &chain));
   ASSERT_EQ(0u, chain->ops->addExtents(chain, &ext, 1, CREATETYPE_TWOGBMAX_SPARSE, FALSE,
                                        NULL, NULL));
   DiskLib_Close(h);
   diskLibMiscOptions = saved;
   desc = ReadFile(P("g.vmdk"));
   text.assign(desc.begin(), desc.end());
   EXPECT_NE(std::string::npos, text.find("genFilePath=\"g-gen.vmdk\"")) << text;

   ASSERT_EQ(0u, DiskLib_Unlink(P("g.vmdk").c_str(), NULL));
   EXPECT_NE(0, stat(P("g-gen.vmdk").c_str(), &st));
   EXPECT_NE(0, stat(n2.c_str(), &st));
   EXPECT_NE(0, stat(P("g.vmdk").c_str(), &st));
}

// Growing an encrypted split disk by more extents keeps its sealed keys: old and new
// areas read back with the phrase. Without the key the link refuses to grow.
TEST_F(DiskKeysTest, AddedExtentsKeepTheKeys)
{
   DiskLibMiscOptions saved = diskLibMiscOptions;
   diskLibMiscOptions.sparseSplitSize = 2048;
   ASSERT_EQ(0u, Create(CREATETYPE_TWOGBMAX_SPARSE, "g.vmdk", 4096, alpha));
   std::vector<uint8_t> data = Pattern(8, 2);
   WriteAt("g.vmdk", alpha, 100, data);

   std::string n3 = P("g-s003.vmdk");
   DiskLibExtentCreateParam ext = SplitMember(n3);
   DiskChain *chain = NULL;
   DiskHandle h = NULL;
   ASSERT_EQ(0u, DiskLib_Open(P("g.vmdk").c_str(), DISKLIB_OPEN_NOIO, NULL, &h));
   ASSERT_EQ(0u, DiskLib_GetChain(h, &chain));
   EXPECT_EQ((uint32)DISKLIBERR_NEEDKEY,
             DISKLIB_ERROR_CLASS(chain->ops->addExtents(chain, &ext, 1,
                                                        CREATETYPE_TWOGBMAX_SPARSE, FALSE,
                                                        NULL, NULL)));
   DiskLib_Close(h);
   ASSERT_EQ(0u, DiskLib_Open(P("g.vmdk").c_str(), DISKLIB_OPEN_NOIO, alpha, &h));
   ASSERT_EQ(0u, DiskLib_GetChain(h, &chain));
   ASSERT_EQ(0u, chain->ops->addExtents(chain, &ext, 1, CREATETYPE_TWOGBMAX_SPARSE, FALSE,
                                        NULL, NULL));
   DiskLib_Close(h);
   diskLibMiscOptions = saved;

   WriteAt("g.vmdk", alpha, 5000, data);
   DiskLibError err;
   EXPECT_EQ(data, ReadAt("g.vmdk", alpha, 100, 8, &err));
   EXPECT_EQ(0u, err);
   EXPECT_EQ(data, ReadAt("g.vmdk", alpha, 5000, 8, &err));
   EXPECT_EQ(0u, err);
   ReadAt("g.vmdk", beta, 100, 1, &err);
   EXPECT_EQ((uint32)DISKLIBERR_NEEDKEY, DISKLIB_ERROR_CLASS(err));
}

} // namespace
