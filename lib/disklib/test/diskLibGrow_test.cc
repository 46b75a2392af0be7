// Growing disks, judged by qemu-img: each growable layout reads its old data and zeros
// after it at the new size, keeps its disk database and identity, and leaves no temporary
// file; requests that cannot grow are refused with the disk untouched.
#include "chain.h"
#include "cloneTestUtil.h"
#include "diskGeo.h"
#include "diskLibDB.h"
#include "diskLibInt.h"

namespace {

using clonetest::DiskFixture;
using clonetest::HaveQemu;

class GrowTest : public DiskFixture {};

TEST_F(GrowTest, EachGrowableLayoutKeepsItsDataAndIdentity)
{
   if (!HaveQemu()) {
      GTEST_SKIP() << "qemu-img not installed";
   }
   struct Case {
      const char *subformat;
      std::vector<std::string> after;
   } cases[] = {
      {"monolithicSparse", {"d.vmdk"}},
      {"monolithicFlat", {"d-flat.vmdk", "d.vmdk"}},
      {"twoGbMaxExtentSparse", {"d-s001.vmdk", "d-s002.vmdk", "d-s003.vmdk", "d.vmdk"}},
      {"twoGbMaxExtentFlat", {"d-f001.vmdk", "d-f002.vmdk", "d-f003.vmdk", "d.vmdk"}},
   };
   // Small split sizes so that growing adds an extent without gigabytes of files.
   diskLibMiscOptions.sparseSplitSize = 2048;
   diskLibMiscOptions.flatSplitSize = 2048;
   for (const Case &c : cases) {
      SCOPED_TRACE(c.subformat);
      std::string d = P("d.vmdk"), ref = P("ref.raw");
      bool split = std::string(c.subformat).rfind("twoGb", 0) == 0;
      if (split) {
         // A one-extent split disk of our own (qemu splits at 2 GiB only).
         DiskLibCreateParams p = Params(std::string(c.subformat) == "twoGbMaxExtentSparse"
                                           ? CREATETYPE_TWOGBMAX_SPARSE
                                           : CREATETYPE_TWOGBMAX_FLAT,
                                        "d.vmdk", 2048);
         p.u.split.allocate = TRUE;
         if (p.createType == CREATETYPE_TWOGBMAX_SPARSE) {
            p.u.sparse.grainSize = 128;
         }
         ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), DISKLIBERR_SUCCESS);
      } else {
         std::string out = Qemu("create -f vmdk -o subformat=" + std::string(c.subformat) +
                                " '" + d + "' 1M");
         ASSERT_EQ(rc, 0) << out;
      }
      QemuWrite(d, "vmdk", 0, 64 << 10, 0x51);
      QemuWrite(d, "vmdk", (1 << 20) - 4096, 4096, 0x52);
      DiskHandle h = Open(d);
      ASSERT_NE(h, nullptr);
      ASSERT_EQ(DiskLib_DBSet(h, "toolsVersion", "4242"), DISKLIBERR_SUCCESS);
      DiskLibInfo *info = nullptr;
      ASSERT_EQ(DiskLib_GetInfo(h, &info), DISKLIBERR_SUCCESS);
      uint32 cid = info->cid;
      DiskLib_FreeInfo(info);
      DiskLib_Close(h);
      Qemu("convert -O raw '" + d + "' '" + ref + "'");
      Sh("truncate -s 3M '" + ref + "'");

      DiskLibError err = DiskLib_Grow(d.c_str(), nullptr, 6144, TRUE, nullptr, nullptr);
      ASSERT_EQ(err, DISKLIBERR_SUCCESS) << DiskLib_Err2String(err);
      std::vector<std::string> files = Files();
      files.erase(std::find(files.begin(), files.end(), "ref.raw"));
      EXPECT_EQ(files, c.after);
      ExpectSameData(ref, d);
      std::string out = Qemu("info '" + d + "'");
      EXPECT_NE(out.find("(3145728 bytes)"), std::string::npos) << out;
      if (std::string(c.subformat).find("Sparse") != std::string::npos) {
         out = Qemu("check '" + d + "'");
         EXPECT_EQ(rc, 0) << out;
      }
      h = Open(d);
      ASSERT_NE(h, nullptr);
      char *v = nullptr;
      ASSERT_EQ(DiskLib_DBGet(h, "toolsVersion", &v), DISKLIBERR_SUCCESS);
      EXPECT_STREQ(v, "4242");
      free(v);
      // The geometry is that of the new size for the disk's adapter.
      uint32 adapter = 0;
      ASSERT_EQ(DiskLib_GetAdapterType(h, &adapter), DISKLIBERR_SUCCESS);
      DiskGeometry geo;
      ASSERT_TRUE(DiskGeo_GetGeometry(adapter, 6144, &geo));
      ASSERT_EQ(DiskLib_DBGet(h, "geometry.cylinders", &v), DISKLIBERR_SUCCESS);
      EXPECT_EQ(v != nullptr ? std::string(v) : "", std::to_string(geo.cylinders));
      free(v);
      ASSERT_EQ(DiskLib_GetInfo(h, &info), DISKLIBERR_SUCCESS);
      EXPECT_EQ(info->cid, cid);
      EXPECT_EQ(info->capacity, 6144u);
      DiskLib_FreeInfo(info);
      DiskLib_Close(h);
      Sh("rm -f '" + dir + "'/*");
   }
}

TEST_F(GrowTest, SplitSparseGrowsByWholeGrainsInANewExtent)
{
   DiskLibCreateParams p = Params(CREATETYPE_TWOGBMAX_SPARSE, "s.vmdk", 4192256);
   ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), DISKLIBERR_SUCCESS);
   ASSERT_EQ(DiskLib_Grow(P("s.vmdk").c_str(), nullptr, 4192257, FALSE, nullptr, nullptr),
             DISKLIBERR_SUCCESS);
   EXPECT_EQ(Files(), (std::vector<std::string>{"s-s001.vmdk", "s-s002.vmdk", "s.vmdk"}));
   std::string desc = Sh("cat '" + P("s.vmdk") + "'");
   EXPECT_NE(desc.find("RW 128 SPARSE \"s-s002.vmdk\""), std::string::npos) << desc;
}

// A single-file sparse disk with a generation file grows by a copy: the grown disk still
// names its generation file, which keeps the numbers written before.
TEST_F(GrowTest, GenerationFileStaysWithTheGrownDisk)
{
   DiskLibCreateParams p = Params(CREATETYPE_MONOLITHIC_SPARSE, "g.vmdk", 4096);
   p.genLink = TRUE;
   ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), DISKLIBERR_SUCCESS);
   std::vector<uint8_t> data(128 * 512, 0x5a);
   DiskHandle h = Open(P("g.vmdk"));
   ASSERT_NE(h, nullptr);
   ASSERT_EQ(DiskLib_Write(h, 256, 128, data.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
   DiskLib_Close(h);
   std::string genBefore = Sh("md5sum < '" + P("g-gen.vmdk") + "'");

   ASSERT_EQ(DiskLib_Grow(P("g.vmdk").c_str(), nullptr, 8192, FALSE, nullptr, nullptr),
             DISKLIBERR_SUCCESS);
   EXPECT_EQ(Files(), (std::vector<std::string>{"g-gen.vmdk", "g.vmdk"}));
   EXPECT_EQ(Sh("md5sum < '" + P("g-gen.vmdk") + "'"), genBefore);
   h = Open(P("g.vmdk"), DISKLIB_OPEN_RDONLY);
   ASSERT_NE(h, nullptr);
   DiskChainInfo *ci = nullptr;
   ASSERT_EQ(h->chain->ops->getInfo(h->chain, &ci), DISKLIBERR_SUCCESS);
   EXPECT_EQ(ci->linkInfo[0]->capacity, 8192u);
   ASSERT_NE(ci->linkInfo[0]->genFileName, nullptr);
   EXPECT_EQ(std::string(ci->linkInfo[0]->genFileName), P("g-gen.vmdk"));
   h->chain->ops->freeInfo(ci);
   std::vector<uint8_t> got(data.size());
   EXPECT_EQ(DiskLib_Read(h, 256, 128, got.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
   EXPECT_EQ(got, data);
   DiskLib_Close(h);
   ASSERT_EQ(DiskLib_Unlink(P("g.vmdk").c_str(), nullptr), DISKLIBERR_SUCCESS);
   EXPECT_EQ(Files(), std::vector<std::string>{});
}

TEST_F(GrowTest, RefusedGrowsLeaveTheDiskAsItWas)
{
   if (!HaveQemu()) {
      GTEST_SKIP() << "qemu-img not installed";
   }
   std::string base = P("base.vmdk"), child = P("child.vmdk"), so = P("so.vmdk");
   Qemu("create -f vmdk '" + base + "' 1M");
   Qemu("create -f vmdk -b base.vmdk -F vmdk '" + child + "'");
   Qemu("create -f vmdk -o subformat=streamOptimized '" + so + "' 1M");
   struct Case {
      const char *what;
      std::string path;
      SectorType capacity;
      uint32 expected;
   } cases[] = {
      {"same capacity", base, 2048, DISKLIBERR_INVAL},
      {"smaller", base, 1024, DISKLIBERR_INVAL},
      {"child disk", child, 4096, DISKLIBERR_PARTIALCHAIN},
      {"type that cannot grow", so, 4096, DISKLIBERR_INVAL},
      {"missing disk", P("none.vmdk"), 4096, DISKLIBERR_FILENOTFOUND},
   };
   std::string before = Sh("md5sum '" + dir + "'/*");
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      EXPECT_EQ(DISKLIB_ERROR_CLASS(DiskLib_Grow(c.path.c_str(), nullptr, c.capacity, TRUE,
                                                 nullptr, nullptr)),
                c.expected);
      EXPECT_EQ(Sh("md5sum '" + dir + "'/*"), before);
   }
}

}  // namespace
