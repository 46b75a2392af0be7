// A running roaming VM works on its own shadow in process mode: the stand-in VM process,
// started on the shadow configuration in the shadow directory, opens the cache, starts a
// session (registered in the master, caches beside its configuration), copies the
// run-time state and resets its caches.
#include <poll.h>

#include "kyrnStandin.h"
#include "roamingFixture.h"

using namespace roamfix;

namespace {


class SnapshotRoamingKyrnTest : public RoamingTest {};

TEST_F(SnapshotRoamingKyrnTest, RunningVMStartsItsSessionInProcess)
{
   MakeMaster(kOneDisk, "nvram = \"vm.nvram\"\n");
   WriteFile(M("vm.nvram"), "firmware settings");
   RoamingVMCache *c = Open();
   ASSERT_NE(c, nullptr);
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_SessionShadow(c, 2, nullptr, nullptr)));
   Snapshot_FreeRoamingVMCache(c);

   {
      KyrnStandin vm(SCfg(), -1, SDir());
      ASSERT_EQ(vm.Line(), "ready");
      EXPECT_EQ(vm.Ask("roam-open"), "ok level 2");
      EXPECT_EQ(vm.Ask("roam-shadow 4"), "ok level 4");
      EXPECT_EQ(Key(MCfg(), "roamingVM.session.count"), "1");
      EXPECT_TRUE(Exists(S("vm.cache.vmdk")));
      EXPECT_TRUE(Exists(S("vm.change.vmdk")));
      EXPECT_EQ(ReadFile(S("vm.nvram")), "firmware settings");
      EXPECT_EQ(BackingOf(S("vm.change.vmdk")), S("vm.cache.vmdk"));
      ASSERT_TRUE(DiskWrite(S("vm.change.vmdk"), 0, 64, 3));
      // Reset: the write cache starts empty again on a fresh read cache.
      EXPECT_EQ(vm.Ask("roam-reset"), "ok level 4");
      ASSERT_TRUE(LibRaw(M("vm.vmdk"), P("master.raw")));
      EXPECT_TRUE(LibSame(S("vm.change.vmdk"), P("master.raw")));
      EXPECT_EQ(vm.Ask("roam-close"), "ok");
      EXPECT_EQ(vm.Ask("quit"), "ok");
   }
}

} // namespace
