// Full file systems: on a small tmpfs in a private mount namespace, creating, cloning and
// growing disks fail with a clear error, leave the source as it was and leave no partial
// target or temporary file. Skipped with a reason where the machine refuses the mount.
#include <errno.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "cloneTestUtil.h"
#include "diskLibInt.h"

namespace {

using clonetest::DiskFixture;
using clonetest::HaveQemu;

class FullDiskTest : public DiskFixture {
protected:
   /* A tmpfs of the given size at dir/small, visible to this process only. */
   bool MountSmall(const std::string &size, std::string *why)
   {
      if (unshare(CLONE_NEWNS) != 0 ||
          mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
         *why = std::string("no private mount namespace: ") + strerror(errno);
         return false;
      }
      small = P("small");
      if (mkdir(small.c_str(), 0755) != 0 ||
          mount("tmpfs", small.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) {
         *why = std::string("cannot mount a tmpfs: ") + strerror(errno);
         return false;
      }
      mounted = true;
      return true;
   }
   void TearDown() override
   {
      if (mounted) {
         umount(small.c_str());
      }
      DiskFixture::TearDown();
   }
   static bool IsNoSpace(DiskLibError err)
   {
      uint32 c = DISKLIB_ERROR_CLASS(err);
      return c == DISKLIBERR_NOSPACE ||
             (c == DISKLIBERR_SYSTEM && (err >> 16) == ENOSPC) ||
             (c == DISKLIBERR_FILEIO && ((err >> 12) & 0xF) == 10);
   }
   std::string small;
   bool mounted = false;
};

#define NEED_SMALL_FS(size)                                                 \
   do {                                                                     \
      if (!HaveQemu()) {                                                    \
         GTEST_SKIP() << "qemu-img not installed";                          \
      }                                                                     \
      std::string why;                                                      \
      if (!MountSmall(size, &why)) {                                        \
         GTEST_SKIP() << why;                                               \
      }                                                                     \
   } while (0)

TEST_F(FullDiskTest, CreateIsRefusedBeforeWriting)
{
   NEED_SMALL_FS("2m");
   for (DiskLibCreateType type : {CREATETYPE_MONOLITHIC_FLAT, CREATETYPE_MONOLITHIC_SPARSE}) {
      SCOPED_TRACE(type);
      DiskLibCreateParams p = Params(type, "small/d.vmdk", 8192);
      EXPECT_EQ(DISKLIB_ERROR_CLASS(DiskLib_Create(&p, nullptr, nullptr)), DISKLIBERR_NOSPACE);
      EXPECT_TRUE(Files("small").empty());
   }
}

TEST_F(FullDiskTest, CloneLeavesNoPartialTarget)
{
   NEED_SMALL_FS("1m");
   std::string src = P("src.vmdk");
   Qemu("create -f vmdk '" + src + "' 8M");
   QemuWrite(src, "vmdk", 0, 3 << 20, 0x66);
   std::string before = Sh("md5sum < '" + src + "'");
   DiskHandle h = Open(src, DISKLIB_OPEN_RDONLY);
   ASSERT_NE(h, nullptr);
   struct Case {
      const char *what;
      DiskLibCreateType type;
      uint64 reserve;
   } cases[] = {
      // Refused by the space check before the target exists.
      {"flat target", CREATETYPE_MONOLITHIC_FLAT, 8192},
      {"sparse target with the free-space reserve", CREATETYPE_MONOLITHIC_SPARSE, 8192},
      // The sparse target fits at first and runs out while the data goes in.
      {"sparse target running out while copying", CREATETYPE_TWOGBMAX_SPARSE, 0},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      diskLibMiscOptions.freeSpaceReserve = c.reserve;
      DiskLibCreateParams p = Params(c.type, "small/t.vmdk", 0);
      p.changeTracking = DISKLIB_CTK_NONE;
      DiskLibError err = DiskLib_Clone(h, &p, nullptr, nullptr);
      EXPECT_TRUE(IsNoSpace(err)) << DiskLib_Err2String(err);
      EXPECT_TRUE(Files("small").empty());
   }
   DiskLib_Close(h);
   EXPECT_EQ(Sh("md5sum < '" + src + "'"), before);
}

TEST_F(FullDiskTest, GrowKeepsTheOriginal)
{
   NEED_SMALL_FS("2m");
   struct Case {
      const char *subformat;
      uint64 reserve;
      uint64 data;
   } cases[] = {
      {"monolithicSparse", 8192, 700 << 10},   // no room for the reserve
      {"monolithicSparse", 0, 1200 << 10},     // no room for a second copy of the data
      {"monolithicFlat", 0, 700 << 10},        // the flat file cannot grow by 4 MiB
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.subformat) + " reserve " + std::to_string(c.reserve));
      std::string d = small + "/d.vmdk", ref = P("ref.raw");
      std::string out = Qemu("create -f vmdk -o subformat=" + std::string(c.subformat) + " '" +
                             d + "' 2M");
      ASSERT_EQ(rc, 0) << out;
      QemuWrite(d, "vmdk", 0, c.data, 0x77);
      Qemu("convert -O raw '" + d + "' '" + ref + "'");
      std::vector<std::string> files = Files("small");
      std::string before = Sh("cd '" + small + "' && md5sum *");

      diskLibMiscOptions.freeSpaceReserve = c.reserve;
      DiskLibError err = DiskLib_Grow(d.c_str(), nullptr, 10240, TRUE, nullptr, nullptr);
      EXPECT_TRUE(IsNoSpace(err)) << DiskLib_Err2String(err);
      EXPECT_EQ(Files("small"), files);
      EXPECT_EQ(Sh("cd '" + small + "' && md5sum *"), before);
      ExpectSameData(ref, d);
      Sh("rm -f '" + small + "'/* '" + ref + "'");
   }
}

}  // namespace
