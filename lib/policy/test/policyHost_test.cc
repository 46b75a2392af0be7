// The host policy file in a private mount namespace with /etc overlaid: whether VMs may
// run and appliance controls show, with no file, sealed files, and files that cannot be
// used (plain, damaged, sealed for other keys, without their package key); the host
// requirements a VM checks (host policies id, creator); the host file written from its
// subtree; the deployment disk-space warning on a size-limited tmpfs; and the removal of
// policy entries from a copied configuration.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "../../user/test/sandboxTestUtil.h"
#include "logCapture.h"
#include "oracle.h"
#include "policyTestUtil.h"

namespace {

using namespace policytest;

const char kHostDir[] = "/etc/zorvik/zorvik-quv";
const char kHostFile[] = "/etc/zorvik/zorvik-quv/host.vmpl";

// The host's package key and its ring (the caller destroys it); NULL when it fails.
KeySafeUserRing *
HostKey()
{
   mkdir(kHostDir, 0755);
   CryptoKey *key = nullptr;
   KeySafeUserRing *ring = nullptr;
   if (!Obfuskey_GeneratePackageKey(&key) || !Obfuskey_SavePackageKey(kHostFile, key) ||
       !Obfuskey_CreateObfusRing(kHostFile, &ring)) {
      ring = nullptr;
   }
   CryptoKey_Free(key);
   return ring;
}

int
InSandbox(const std::function<int(const usertest::Sandbox &)> &body)
{
   return usertest::InEtcSandbox("zv-policy-host-", body);
}

// How the host file is made for a case.
enum HostFile { kNone, kSealed, kPlain, kDamaged, kOtherKeys, kNoPackageKey };

int
MakeHostFile(HostFile kind, const std::string &text)
{
   if (kind == kNone) {
      return 0;
   }
   KeySafeUserRing *ring = HostKey();
   if (ring == nullptr) {
      return 110;
   }
   int rc = 0;
   KeySafeUserRing *other = nullptr;
   switch (kind) {
   case kSealed:
   case kNoPackageKey:
      rc = WriteDict(kHostFile, text, ring) ? 0 : 111;
      if (kind == kNoPackageKey) {
         unlink("/etc/zorvik/zorvik-quv/quv.dat");
      }
      break;
   case kPlain:
      rc = WriteDict(kHostFile, text, nullptr) ? 0 : 112;
      break;
   case kDamaged: {
      rc = WriteDict(kHostFile, text, ring) ? 0 : 113;
      std::string body = oracle::ReadFile(kHostFile);
      size_t p = body.find("encryption.data = \"");
      if (p == std::string::npos) {
         rc = 114;
      } else {
         body[p + 25] = body[p + 25] == 'A' ? 'B' : 'A';
         rc = oracle::WriteFile(kHostFile, body) ? 0 : 115;
      }
      break;
   }
   case kOtherKeys:
      mkdir("/etc/zorvik/other", 0755);
      other = MakePackageKey("/etc/zorvik/other/x.vmpl");
      rc = WriteDict(kHostFile, text, other) ? 0 : 116;
      KeySafeUserRing_Destroy(other);
      break;
   default:
      break;
   }
   KeySafeUserRing_Destroy(ring);
   return rc;
}

TEST(PolicyHostFile, AllowVMsAndApplianceControls)
{
   const struct {
      const char *name;
      HostFile kind;
      const char *text;
      bool allow, showManaged, showUnmanaged;
   } cases[] = {
      {"no file", kNone, "", true, false, true},
      {"allowVMs 0", kSealed, "policySet.allowVMs = \"0\"\n", false, false, false},
      {"allowVMs 1, controls", kSealed,
       "policySet.allowVMs = \"1\"\npolicySet.showApplianceControls = \"1\"\n", true, true, true},
      {"defaults", kSealed, "policySet.hostPoliciesID = \"h\"\n", true, false, false},
      {"plain", kPlain, "policySet.allowVMs = \"1\"\n", false, false, true},
      {"damaged", kDamaged, "policySet.allowVMs = \"1\"\n", false, false, true},
      {"other keys", kOtherKeys, "policySet.allowVMs = \"1\"\n", false, false, true},
      {"no package key", kNoPackageKey, "policySet.allowVMs = \"1\"\n", false, false, true},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_SANDBOX([&](const usertest::Sandbox &) {
         int rc = MakeHostFile(c.kind, c.text);
         if (rc != 0) {
            return rc;
         }
         LogCapture log;
         CHECK(1, (bool)Policy_AllowVMsToRun() == c.allow);
         CHECK(2, (bool)Policy_ShowApplianceControls(TRUE) == c.showManaged);
         CHECK(3, (bool)Policy_ShowApplianceControls(FALSE) == c.showUnmanaged);
         bool unusable = c.kind != kNone && c.kind != kSealed;
         CHECK(4, log.Has("Policy_AllowVMsToRun: the host policy file cannot be used") ==
                     unusable);
         return 0;
      });
   }
}

// A VM that requires host policies or a creator, against the host file.
TEST(PolicyHostFile, HostRequirementsOfAVM)
{
   const struct {
      const char *name;
      HostFile kind;
      const char *hostText;
      const char *requiredHostID;   // the VM's property 150
      bool preview;
      bool satisfied;
   } reqCases[] = {
      {"no requirement", kNone, "", nullptr, false, true},
      {"no file", kNone, "", "HP-1", false, false},
      {"same id, other case", kSealed, "policySet.hostPoliciesID = \"hp-1\"\n", "HP-1", false, true},
      {"other id", kSealed, "policySet.hostPoliciesID = \"hp-2\"\n", "HP-1", false, false},
      {"preview", kNone, "", "HP-1", true, true},
      {"plain", kPlain, "policySet.hostPoliciesID = \"hp-1\"\n", "HP-1", false, false},
   };
   for (const auto &c : reqCases) {
      SCOPED_TRACE(c.name);
      EXPECT_SANDBOX([&](const usertest::Sandbox &) {
         int rc = MakeHostFile(c.kind, c.hostText);
         if (rc != 0) {
            return rc;
         }
         PolicyDb db;
         StateGuard s(db.State());
         if (c.requiredHostID != nullptr) {
            CHECK(1, Policy_SetProperties(s, POLICY_PROP_PS_REQUIRED_HOST_POLICIES_ID,
                                          c.requiredHostID, POLICY_PROP_END) == 0);
         }
         CHECK(2, Policy_SetProperties(s, POLICY_PROP_MD_PREVIEW_DEPLOYMENT, (Bool)c.preview,
                                       POLICY_PROP_END) == 0);
         Bool sat = 7;
         CHECK(3, Policy_CheckHostPolicyRequirement(s, &sat) == 0);
         CHECK(4, (bool)sat == c.satisfied);
         return 0;
      });
   }

   // The creator: the VM's id made from its master id and creator, sealed under its
   // package key; the host names the creator it requires.
   const struct {
      const char *name;
      HostFile kind;
      const char *hostText;
      const char *vmCreator;   // NULL: the VM carries no creator id
      bool allowed;
   } creatorCases[] = {
      {"no file", kNone, "", "Acme", true},
      {"no requirement", kSealed, "policySet.allowVMs = \"1\"\n", "Acme", true},
      {"same creator", kSealed, "policySet.requiredCreatorID = \"ACME\"\n", "Acme", true},
      {"other creator", kSealed, "policySet.requiredCreatorID = \"Zenith\"\n", "Acme", false},
      {"no id on the VM", kSealed, "policySet.requiredCreatorID = \"Acme\"\n", nullptr, false},
      {"plain host file", kPlain, "policySet.requiredCreatorID = \"Acme\"\n", "Acme", false},
      {"damaged host file", kDamaged, "policySet.requiredCreatorID = \"Zenith\"\n", "Acme",
       false},
   };
   for (const auto &c : creatorCases) {
      SCOPED_TRACE(c.name);
      EXPECT_SANDBOX([&](const usertest::Sandbox &sb) {
         int rc = MakeHostFile(c.kind, c.hostText);
         if (rc != 0) {
            return rc;
         }
         ManagedVM vm(sb.root, "vm", "header.support.mvmtid = \"master-7\"\n");
         PolicyDb db;
         StateGuard s(db.State());
         if (c.vmCreator != nullptr) {
            char *id = nullptr;
            CHECK(1, Policy_ComputeCreatorID(vm.policy.c_str(), c.vmCreator, &id) == 0);
            CHECK(2, Policy_SetProperties(s, POLICY_PROP_PS_CREATOR_ID, id, POLICY_PROP_END) == 0);
            free(id);
         }
         Bool allowed = 7;
         CHECK(3, Policy_CheckCreatorID(s, &allowed) == 0);
         CHECK(4, (bool)allowed == c.allowed);
         return 0;
      });
   }
}

// The host file written from the host state's subtree, under its own keys.
TEST(PolicyHostFile, WriteHostPolicyFile)
{
   EXPECT_SANDBOX([&](const usertest::Sandbox &) {
      int rc = MakeHostFile(kSealed, "policySet.allowVMs = \"1\"\npolicySet.hostPoliciesID = \"a\"\n");
      if (rc != 0) {
         return rc;
      }
      PolicyDb db;
      StateGuard s(db.State(kHostRoot));
      CHECK(1, PolicySetBool(s, FALSE, "policySet/allowVMs") == 0);
      CHECK(2, PolicyWriteHostPolicyFile(s) == 0);
      CHECK(3, !Policy_AllowVMsToRun());
      CHECK(4, oracle::ReadFile(kHostFile).find("encryption.keySafe") != std::string::npos);
      CHECK(5, PolicyWriteHostPolicyFile(nullptr) == POLICY_ERROR_INVALID_ARGS);
      unlink("/etc/zorvik/zorvik-quv/quv.dat");
      CHECK(6, PolicyWriteHostPolicyFile(s) == POLICY_ERROR_CRYPTO);
      char *p = Policy_GetHostPolicyFilePath();
      CHECK(7, std::string(p) == kHostFile);
      free(p);
      return 0;
   });
}

// The warning before a deployment: free space of the target's file system against what
// the policy says the deployment needs, on a tmpfs of a fixed size.
TEST(PolicyHostFile, DiskSpaceWarningOnASmallTmpfs)
{
   EXPECT_SANDBOX([&](const usertest::Sandbox &sb) {
      std::string fs = sb.root + "/small";
      mkdir(fs.c_str(), 0755);
      if (mount("tmpfs", fs.c_str(), "tmpfs", 0, "size=1m") != 0) {
         return usertest::kSkip;
      }
      std::string out;
      if (!oracle::Run({"df", "--output=avail", "-B1", fs}, &out)) {
         return 120;
      }
      unsigned long long avail = strtoull(out.substr(out.find('\n') + 1).c_str(), nullptr, 10);
      CHECK(1, avail > 0);
      const struct {
         const char *needsSetup;
         std::string need;
         bool warn;
      } cases[] = {
         {"1", std::to_string(avail), true},
         {"1", std::to_string(avail + 1), true},
         {"1", std::to_string(avail - 1), false},
         {"0", std::to_string(avail), false},
         {"1", "12x", false},
         {"1", "-5", false},
      };
      int n = 10;
      for (const auto &c : cases) {
         std::string text = std::string("metadata.needsRuntimeCryptoSetup = \"") + c.needsSetup +
                            "\"\nmetadata.spaceNeededToDeploy = \"" + c.need + "\"\n";
         std::string name = "vm" + std::to_string(n);
         ManagedVM vm(sb.root, name, text);
         uint64 need = 0;
         CHECK(n, (bool)Policy_NeedToWarnAboutDiskSpace(fs.c_str(), &need) == c.warn);
         CHECK(n + 1, !c.warn || std::to_string(need) == c.need);
         n += 2;
      }
      CHECK(2, !Policy_NeedToWarnAboutDiskSpace(nullptr, nullptr));
      umount(fs.c_str());
      return 0;
   });
}

TEST(PolicyConfigCopy, RemovePolicyEntries)
{
   mgmtpeer::TempDir tmp;
   const char kCfg[] =
      "displayName = \"copy\"\n"
      "policy.vm.managedVMTemplate = \"TRUE\"\n"
      "policy.vm.managedVM = \"TRUE\"\n"
      "policy.vm.mvmtid = \"m-1\"\n"
      "deploymentPlatform = \"linux\"\n";
   std::string plain = tmp.File("plain.kyrn");
   ASSERT_TRUE(WriteDict(plain, kCfg, nullptr));
   EXPECT_TRUE(Policy_RemovePolicyEntries(plain.c_str()));
   DictFile f = ReadDict(plain, nullptr);
   EXPECT_EQ(1u, f.entries.size());
   EXPECT_EQ("copy", f.entries["displayName"]);

   KeySafeUserRing *ring = MakePackageKey(tmp.File("sealed.vmpl"));
   std::string sealed = tmp.File("sealed.kyrn");
   ASSERT_TRUE(WriteDict(sealed, kCfg, ring));
   std::string before = mgmtpeer::ReadFile(sealed);
   EXPECT_FALSE(Policy_RemovePolicyEntries(sealed.c_str()));
   EXPECT_EQ(before, mgmtpeer::ReadFile(sealed));
   KeySafeUserRing_Destroy(ring);
   EXPECT_FALSE(Policy_RemovePolicyEntries(tmp.File("missing.kyrn").c_str()));
}

} // namespace
