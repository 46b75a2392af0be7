// VHD disks: fixed and dynamic files made by qemu-img, written by qemu-io and by us, and
// compared by qemu-img against raw images that received the same writes; differencing
// files over a parent; the layout of growth; refusals; a growth write that fails.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "diskLib.h"
#include "extent.h"

namespace {

bool
HaveQemu()
{
   return system("qemu-img --version >/dev/null 2>&1") == 0 &&
          system("qemu-io --version >/dev/null 2>&1") == 0;
}

class VhdTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      if (!HaveQemu()) {
         GTEST_SKIP() << "qemu-img/qemu-io not installed";
      }
      ASSERT_TRUE(DiskLib_Init());
      char tmpl[] = "/tmp/zvvhdXXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      dir = tmpl;
   }
   void TearDown() override
   {
      if (dir.empty()) {
         return;
      }
      DiskLib_Exit();
      ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
   }
   std::string P(const std::string &name) { return dir + "/" + name; }
   int Run(const std::string &cmd) { return system((cmd + " >/dev/null 2>&1").c_str()); }
   std::string Bytes(const std::string &name)
   {
      std::ifstream f(P(name), std::ios::binary);
      std::stringstream s;
      s << f.rdbuf();
      return s.str();
   }
   void Patch(const std::string &name, uint64 offset, const std::string &bytes)
   {
      std::fstream f(P(name), std::ios::binary | std::ios::in | std::ios::out);
      f.seekp((std::streamoff)offset);
      f.write(bytes.data(), (std::streamsize)bytes.size());
   }
   uint64 Size(const std::string &name)
   {
      struct stat st;
      return stat(P(name).c_str(), &st) == 0 ? (uint64)st.st_size : 0;
   }
   // Makes a VHD and a raw image of the same size and gives both the same qemu-io writes.
   void Make(const std::string &vhd, const std::string &subformat, const std::string &size,
             const std::string &qemuWrites)
   {
      ASSERT_EQ(Run("qemu-img create -q -f vpc -o subformat=" + subformat +
                    ",force_size=on '" + P(vhd) + "' " + size), 0);
      ASSERT_EQ(Run("qemu-img create -q -f raw '" + P(vhd + ".raw") + "' " + size), 0);
      if (!qemuWrites.empty()) {
         ASSERT_EQ(Run("qemu-io -f vpc " + qemuWrites + " '" + P(vhd) + "'"), 0);
         ASSERT_EQ(Run("qemu-io -f raw " + qemuWrites + " '" + P(vhd + ".raw") + "'"), 0);
      }
   }
   void RawWrite(const std::string &vhd, uint64 sector, uint64 count, int pattern)
   {
      ASSERT_EQ(Run("qemu-io -f raw -c 'write -P " + std::to_string(pattern) + " " +
                    std::to_string(sector * 512) + " " + std::to_string(count * 512) + "' '" +
                    P(vhd + ".raw") + "'"), 0);
   }
   bool SameAsRaw(const std::string &vhd)
   {
      return Run("qemu-img compare -f vpc -F raw '" + P(vhd) + "' '" + P(vhd + ".raw") + "'") ==
             0;
   }
   std::vector<uint8> Read(DiskHandle h, SectorType s, SectorType n)
   {
      std::vector<uint8> b(n * 512, 0xEE);
      EXPECT_EQ(DiskLib_Read(h, s, n, b.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
      return b;
   }
   static uint32 Be32At(const std::string &s, size_t off)
   {
      const uint8 *p = (const uint8 *)s.data() + off;
      return ((uint32)p[0] << 24) | ((uint32)p[1] << 16) | ((uint32)p[2] << 8) | p[3];
   }
   std::string dir;
};

const char kQemuWrites[] = "-c 'write -P 0xab 1M 64k' -c 'write -P 0xcd 5M 4k'";

TEST_F(VhdTest, ReadsAndWritesMatchQemu)
{
   for (const char *sub : {"dynamic", "fixed"}) {
      SCOPED_TRACE(sub);
      std::string vhd = std::string(sub) + ".vhd";
      Make(vhd, sub, "8M", kQemuWrites);
      DiskHandle h = nullptr;
      ASSERT_EQ(DiskLib_Open(P(vhd).c_str(), 0, nullptr, &h), DISKLIBERR_SUCCESS);
      DiskLibInfo *info = nullptr;
      ASSERT_EQ(DiskLib_GetInfo(h, &info), DISKLIBERR_SUCCESS);
      EXPECT_EQ(16384u, info->capacity);
      EXPECT_EQ(std::string(sub) == "fixed" ? CREATETYPE_VPC_FLAT : CREATETYPE_VPC_SPARSE,
                info->createType);
      DiskLib_FreeInfo(info);

      EXPECT_EQ(std::vector<uint8>(128 * 512, 0xab), Read(h, 2048, 128));
      EXPECT_EQ(std::vector<uint8>(8 * 512, 0xcd), Read(h, 10240, 8));
      EXPECT_EQ(std::vector<uint8>(16 * 512, 0), Read(h, 12000, 16));   // never written
      // Across the boundary of written and unwritten sectors of one block.
      std::vector<uint8> edge = Read(h, 2048 + 120, 16);
      EXPECT_EQ(std::vector<uint8>(8 * 512, 0xab), std::vector<uint8>(edge.begin(),
                                                                       edge.begin() + 4096));
      EXPECT_EQ(std::vector<uint8>(8 * 512, 0), std::vector<uint8>(edge.begin() + 4096,
                                                                    edge.end()));

      struct W {
         SectorType sector, count;
         int pattern;
      } writes[] = {
         {6000, 1, 0x11},      // middle of an unallocated block
         {4090, 12, 0x22},     // across two blocks, the second unallocated
         {2048 + 200, 8, 0x33},  // allocated block, sectors not yet stored
         {2048 + 60, 10, 0x44},  // over stored sectors
         {16383, 1, 0x55},     // the last sector
      };
      for (const W &w : writes) {
         std::vector<uint8> data(w.count * 512, (uint8)w.pattern);
         ASSERT_EQ(DiskLib_Write(h, w.sector, w.count, data.data(), nullptr, nullptr),
                   DISKLIBERR_SUCCESS);
         RawWrite(vhd, w.sector, w.count, w.pattern);
         EXPECT_EQ(data, Read(h, w.sector, w.count));
      }
      ASSERT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
      EXPECT_EQ(Run("qemu-img info -f vpc '" + P(vhd) + "'"), 0);
      EXPECT_TRUE(SameAsRaw(vhd));
   }
}

TEST_F(VhdTest, GrowthAppendsOneBlockAtTheFooter)
{
   struct Case {
      const char *name;
      bool shortFooter;   // a file whose footer is 511 bytes
   } cases[] = {{"full.vhd", false}, {"short.vhd", true}};
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      Make(c.name, "dynamic", "8M", "");
      if (c.shortFooter) {
         ASSERT_EQ(truncate(P(c.name).c_str(), (off_t)Size(c.name) - 1), 0);
      }
      uint64 before = Size(c.name);
      uint64 footerSector = (before + 1) / 512 - 1;
      std::string old = Bytes(c.name);
      uint64 tableOffset = ((uint64)Be32At(old, 512 + 16) << 32) | Be32At(old, 512 + 20);

      DiskHandle h = nullptr;
      ASSERT_EQ(DiskLib_Open(P(c.name).c_str(), 0, nullptr, &h), DISKLIBERR_SUCCESS);
      std::vector<uint8> one(512, 0x77);
      ASSERT_EQ(DiskLib_Write(h, 3 * 4096 + 100, 1, one.data(), nullptr, nullptr),
                DISKLIBERR_SUCCESS);
      ASSERT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);

      std::string now = Bytes(c.name);
      EXPECT_EQ(footerSector * 512 + 512 + 2 * 1024 * 1024 + 512, now.size());
      EXPECT_EQ(footerSector, Be32At(now, tableOffset + 3 * 4));
      // Exactly one bit of the new bitmap: sector 100 is bit 3 of byte 12.
      std::string bitmap = now.substr(footerSector * 512, 512);
      std::string want(512, '\0');
      want[12] = (char)0x08;
      EXPECT_EQ(want, bitmap);
      EXPECT_EQ(old.substr(0, 512), now.substr(now.size() - 512));
      RawWrite(c.name, 3 * 4096 + 100, 1, 0x77);
      EXPECT_TRUE(SameAsRaw(c.name));
   }
}

TEST_F(VhdTest, DifferencingFileReadsItsParent)
{
   Make("base.vhd", "dynamic", "8M", "-c 'write -P 0x61 0 1M' -c 'write -P 0x62 6M 8k'");
   Make("child.vhd", "dynamic", "8M", "-c 'write -P 0x63 512k 4k'");
   // Turn the child into a differencing file that names the base: disk type 4 in both
   // footers, the parent name in UTF-16 big-endian in the dynamic header.
   std::string type4("\0\0\0\4", 4);
   Patch("child.vhd", 60, type4);
   Patch("child.vhd", Size("child.vhd") - 512 + 60, type4);
   std::string name;
   for (char ch : std::string("base.vhd")) {
      name += '\0';
      name += ch;
   }
   Patch("child.vhd", 512 + 64, name);

   DiskHandle h = nullptr;
   ASSERT_EQ(DiskLib_Open(P("child.vhd").c_str(), DISKLIB_OPEN_FOLLOW_PARENT, nullptr, &h),
             DISKLIBERR_SUCCESS);
   DiskLibInfo *info = nullptr;
   ASSERT_EQ(DiskLib_GetInfo(h, &info), DISKLIBERR_SUCCESS);
   EXPECT_EQ(2u, info->numLinks);
   DiskLib_FreeInfo(info);
   // Stored in the child; qemu marks every sector of a block it allocates as stored, so
   // the rest of that block is the child's zeros. An unallocated block is the parent's.
   EXPECT_EQ(std::vector<uint8>(8 * 512, 0x63), Read(h, 1024, 8));
   EXPECT_EQ(std::vector<uint8>(8 * 512, 0), Read(h, 1032, 8));
   EXPECT_EQ(std::vector<uint8>(16 * 512, 0x62), Read(h, 12288, 16));
   EXPECT_EQ(std::vector<uint8>(8 * 512, 0), Read(h, 14000, 8));

   // Our allocation stores only the written sectors: the parent shows around them.
   std::vector<uint8> w(4 * 512, 0x64);
   ASSERT_EQ(DiskLib_Write(h, 12290, 4, w.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
   std::vector<uint8> got = Read(h, 12288, 8);
   EXPECT_EQ(std::vector<uint8>(1024, 0x62), std::vector<uint8>(got.begin(), got.begin() + 1024));
   EXPECT_EQ(w, std::vector<uint8>(got.begin() + 1024, got.begin() + 3072));
   EXPECT_EQ(std::vector<uint8>(1024, 0x62), std::vector<uint8>(got.begin() + 3072, got.end()));
   ASSERT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
}

TEST_F(VhdTest, BadFilesAreRefused)
{
   Make("d.vhd", "dynamic", "8M", "");
   Make("f.vhd", "fixed", "1M", "");
   std::string blk4m("\0\x40\0\0", 4);
   {
      std::string copy = Bytes("d.vhd");
      std::ofstream(P("blk4m.vhd"), std::ios::binary) << copy;
   }
   Patch("blk4m.vhd", 512 + 32, blk4m);
   std::ofstream(P("tiny.vhd"), std::ios::binary) << std::string(300, 'x');
   {
      // A table of one entry cannot cover an 8 MiB capacity.
      std::string copy = Bytes("d.vhd");
      std::ofstream(P("shorttable.vhd"), std::ios::binary) << copy;
   }
   Patch("shorttable.vhd", 512 + 28, std::string("\0\0\0\1", 4));

   struct Case {
      const DiskExtentInterface *ops;
      const char *text;
      uint32 errClass;
   } cases[] = {
      {&vpcSparseExtentInterface, " \"blk4m.vhd\" ", DISKLIBERR_INVALIDDISK},
      {&vpcSparseExtentInterface, " \"shorttable.vhd\" ", DISKLIBERR_INVALIDDISK},
      {&vpcSparseExtentInterface, " \"f.vhd\" ", DISKLIBERR_INVALIDDISK},
      {&vpcSparseExtentInterface, " \"tiny.vhd\" ", DISKLIBERR_INVAL},
      {&vpcFlatExtentInterface, " \"tiny.vhd\" ", DISKLIBERR_INVAL},
      {&vpcFlatExtentInterface, " \"d.vhd\" ", DISKLIBERR_INVALIDDISK},
      {&vpcFlatExtentInterface, " d.vhd ", DISKLIBERR_INVALIDDISK},
      {&vpcSparseExtentInterface, " \"d.vhd ", DISKLIBERR_INVALIDDISK},
      {&vpcSparseExtentInterface, " \"missing.vhd\" ", DISKLIBERR_FILENOTFOUND},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.text);
      DiskExtent *e = nullptr;
      DiskLibError err = c.ops->open(0, EXTENT_ACCESS_RW, c.text, dir.c_str(),
                                     DISKLINK_EXTENT_AREA_SIZE, 0, 0, nullptr, &e);
      EXPECT_EQ(c.errClass, err & 0xFF);
   }
   DiskHandle h = nullptr;
   EXPECT_NE(DISKLIBERR_SUCCESS, DiskLib_Open(P("blk4m.vhd").c_str(), 0, nullptr, &h));
}

TEST_F(VhdTest, FailedGrowthLeavesTheFileAsItWas)
{
   Make("g.vhd", "dynamic", "8M", kQemuWrites);
   uint64 before = Size("g.vhd");
   std::string old = Bytes("g.vhd");
   DiskHandle h = nullptr;
   ASSERT_EQ(DiskLib_Open(P("g.vhd").c_str(), 0, nullptr, &h), DISKLIBERR_SUCCESS);

   // A file-size limit just past the current end: the 2 MiB growth write runs short.
   struct rlimit saved;
   ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
   signal(SIGXFSZ, SIG_IGN);
   struct rlimit lim = saved;
   lim.rlim_cur = before + 64 * 1024;
   ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
   std::vector<uint8> data(8 * 512, 0x99);
   DiskLibError err = DiskLib_Write(h, 7 * 2048, 8, data.data(), nullptr, nullptr);
   ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
   signal(SIGXFSZ, SIG_DFL);
   EXPECT_NE(DISKLIBERR_SUCCESS, err);

   // Nothing of the failed block shows, and the file is what it was.
   EXPECT_EQ(std::vector<uint8>(8 * 512, 0), Read(h, 7 * 2048, 8));
   EXPECT_EQ(old, Bytes("g.vhd"));

   // The next write allocates at the old footer again.
   ASSERT_EQ(DiskLib_Write(h, 7 * 2048, 8, data.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
   ASSERT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
   EXPECT_EQ(before + 512 + 2 * 1024 * 1024, Size("g.vhd"));
   RawWrite("g.vhd", 7 * 2048, 8, 0x99);
   EXPECT_EQ(Run("qemu-img info -f vpc '" + P("g.vhd") + "'"), 0);
   EXPECT_TRUE(SameAsRaw("g.vhd"));
}

} // namespace
