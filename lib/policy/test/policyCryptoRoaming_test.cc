// The validation before a start of a managed roaming VM: while its cache is still being
// filled, files that are not yet as the policy says do not fail the start; the same VM
// no longer roaming fails.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "../../snapshot/test/roamingFixture.h"
#include "keyLocator.h"
#include "logCapture.h"
#include "policyScript.h"
#include "policyTestUtil.h"

namespace {

using namespace roamfix;

class PolicyCryptoRoaming : public RoamingTest {};

TEST_F(PolicyCryptoRoaming, FillingCacheDoesNotFailTheFileCheck)
{
   // A state that names a data-file key the configuration does not hold: the file check
   // of the VM encryptor fails on it.
   MakeMaster(kOneDisk, "cryptoState = \"encryptedObfuscated\"\n");
   KeySafeUserRing *ring = policytest::MakePackageKey(M("vm.vmpl"));
   ASSERT_TRUE(policytest::WriteDict(M("vm.vmpl"),
                                     "header.support.version = \"4\"\n"
                                     "pkgSettings.pkgCrypto = \"clear\"\n"
                                     "pkgSettings.runtimeCrypto = \"clear\"\n"
                                     "metadata.needsRuntimeCryptoSetup = \"0\"\n",
                                     nullptr));
   ASSERT_EQ(0, mkdir(M("Quv Resources").c_str(), 0700));
   ASSERT_TRUE(policytest::WriteDict(M("Quv Resources/quv.sig"), "", nullptr));
   ASSERT_TRUE(Quv_UseVM(MCfg().c_str()));
   KeyLocatorState *locator = nullptr;
   ASSERT_TRUE(KeyLocator_AllocState(nullptr, nullptr, &locator));
   policytest::PolicyDb db;
   policytest::StateGuard s(db.State());
   ASSERT_EQ(0, Policy_ReadPolicyFile(s, M("vm.vmpl").c_str(), nullptr, ring));

   {
      LogCapture log;
      policytest::Text message;
      EXPECT_EQ(0, PolicyValidateMVMEncryption(s, MCfg().c_str(), nullptr, locator,
                                               &message.p))
         << message.str() << log.text();
      EXPECT_TRUE(log.Has("PolicyValidateMVMEncryption: waiting for roaming VM to cache"))
         << log.text();
   }
   // Not roaming any more: the same files fail.
   std::string cfg = ReadFile(MCfg());
   cfg.replace(cfg.find("roamingVM.enabled = \"TRUE\""), 26, "roamingVM.enabled = \"FALSE\"");
   ASSERT_TRUE(WriteFile(MCfg(), cfg));
   LogCapture log;
   policytest::Text message;
   EXPECT_EQ(POLICY_ERROR_CRYPTO,
             PolicyValidateMVMEncryption(s, MCfg().c_str(), nullptr, locator, &message.p));
   EXPECT_TRUE(log.Has("PolicyValidateMVMEncryption: failed VMEncryptor validation:"))
      << log.text();
   EXPECT_NE(std::string::npos, message.str().find("encryption settings.")) << message.str();
   KeyLocator_FreeState(locator);
   KeySafeUserRing_Destroy(ring);
}

} // namespace
