// Saving the policies of a managed roaming VM: after shadowing, the primed VM is the
// shadow, so the save writes the shadow's policy file and then commits the policy files
// back to the master, where the next machine reads them.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "../../snapshot/test/roamingFixture.h"
#include "logCapture.h"
#include "policyTestUtil.h"
#include "snapshotRoaming.h"

namespace {

using namespace roamfix;

class PolicyRoamingSave : public RoamingTest {};

TEST_F(PolicyRoamingSave, SaveReachesTheMaster)
{
   MakeMaster(kOneDisk);
   KeySafeUserRing *ring = policytest::MakePackageKey(M("vm.vmpl"));
   ASSERT_TRUE(policytest::WriteDict(M("vm.vmpl"),
                                     "header.support.version = \"4\"\n"
                                     "pkgSettings.runtimeCrypto = \"encrypted\"\n"
                                     "metadata.needsRuntimeCryptoSetup = \"0\"\n",
                                     ring));
   ASSERT_EQ(0, mkdir(M("Quv Resources").c_str(), 0700));
   ASSERT_TRUE(policytest::WriteDict(M("Quv Resources/quv.sig"), "", nullptr));
   ASSERT_TRUE(Quv_UseVM(MCfg().c_str()));
   RoamingVMCache *c = Open();
   ASSERT_NE(c, nullptr);
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_SessionShadow(c, 4, nullptr, nullptr)));
   Snapshot_FreeRoamingVMCache(c);

   policytest::PolicyDb db;
   policytest::StateGuard s(db.State());
   ASSERT_EQ(0, Policy_ReadPolicyFile(s, S("vm.vmpl").c_str(), nullptr, ring));
   ASSERT_EQ(0, Policy_RecordSnapshotUID(s, POLICY_SNAPSHOT_LUMET, 77));
   EXPECT_EQ("77", policytest::ReadDict(S("vm.vmpl"), ring).entries["metadata.lumetSnapshotUID"]);
   EXPECT_EQ("77", policytest::ReadDict(M("vm.vmpl"), ring).entries["metadata.lumetSnapshotUID"]);

   // The master's policy file cannot be replaced: the commit fails as a file error and
   // the shadow keeps what was written.
   ASSERT_EQ(0, unlink(M("vm.vmpl").c_str()));
   ASSERT_EQ(0, mkdir(M("vm.vmpl").c_str(), 0700));
   ASSERT_TRUE(WriteFile(M("vm.vmpl/keep"), "x"));
   LogCapture log;
   PolicyError err = Policy_RecordSnapshotUID(s, POLICY_SNAPSHOT_LUMET, 78);
   EXPECT_EQ(POLICY_ERROR_FILE, err);
   EXPECT_TRUE(log.Has("Policy_SavePolicyFile: failed commit of policy file."));
   EXPECT_EQ("78", policytest::ReadDict(S("vm.vmpl"), ring).entries["metadata.lumetSnapshotUID"]);
   KeySafeUserRing_Destroy(ring);
}

// A user interface primes the master, not the shadow: its save writes the master's file,
// and the shadow, whose copy the session's commit brings back, gets the new one too.
TEST_F(PolicyRoamingSave, SaveOfTheMasterReachesTheShadow)
{
   MakeMaster(kOneDisk);
   KeySafeUserRing *ring = policytest::MakePackageKey(M("vm.vmpl"));
   ASSERT_TRUE(policytest::WriteDict(M("vm.vmpl"),
                                     "header.support.version = \"4\"\n"
                                     "pkgSettings.runtimeCrypto = \"encrypted\"\n"
                                     "metadata.needsRuntimeCryptoSetup = \"0\"\n",
                                     ring));
   ASSERT_EQ(0, mkdir(M("Quv Resources").c_str(), 0700));
   ASSERT_TRUE(policytest::WriteDict(M("Quv Resources/quv.sig"), "", nullptr));
   ASSERT_TRUE(Quv_UseVM(MCfg().c_str()));
   RoamingVMCache *c = Open();
   ASSERT_NE(c, nullptr);
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_SessionShadow(c, 4, nullptr, nullptr)));
   Snapshot_FreeRoamingVMCache(c);
   ASSERT_TRUE(Quv_UseVM(MCfg().c_str()));

   policytest::PolicyDb db;
   policytest::StateGuard s(db.State());
   ASSERT_EQ(0, Policy_ReadPolicyFile(s, M("vm.vmpl").c_str(), nullptr, ring));
   ASSERT_EQ(0, Policy_RecordSnapshotUID(s, POLICY_SNAPSHOT_LUMET, 91));
   EXPECT_EQ("91", policytest::ReadDict(M("vm.vmpl"), ring).entries["metadata.lumetSnapshotUID"]);
   EXPECT_EQ("91", policytest::ReadDict(S("vm.vmpl"), ring).entries["metadata.lumetSnapshotUID"]);
   // The session's commit of the policy files keeps it.
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_SessionCommitPolicyFiles(MCfg().c_str())));
   EXPECT_EQ("91", policytest::ReadDict(M("vm.vmpl"), ring).entries["metadata.lumetSnapshotUID"]);
   KeySafeUserRing_Destroy(ring);
}

} // namespace
