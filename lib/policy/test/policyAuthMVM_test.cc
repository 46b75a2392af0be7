// Authentication of VMs without a server: lockout before any attempt, the last allowed
// wrong password, the failed-password effect, encrypted configurations opened by the
// password ring or the implicit key.
#include <gtest/gtest.h>

#include <string>

#include "keyLocator.h"
#include "keySafe.h"
#include "policyAuth.h"
#include "policyKeys.h"
#include "policyTestUtil.h"

namespace {

using namespace policytest;

// Runs PolicyAuthenticateMVM against VMs written to a temporary directory. PolicyText supplies the
// policy file's text, ManagedVM puts the VM on disk, and the test reads the policy into a state
// and prepares the password or key that is to be accepted. The fixture's Auth then tries
// credentials against that state. In the lockout test the attempts share one state and their order
// matters, because each wrong password counts towards the threshold. In the encrypted test the
// configuration is first sealed with a key ring, and authentication must find a ring that opens
// it.
std::string
PolicyText(const char *runtime, const char *auth)
{
   // The same type is written as the policy's authentication and as the current one, so no change
   // of authentication type is waiting when the VM is opened.
   return std::string("header.support.version = \"4\"\n"
                      "pkgSettings.pkgCrypto = \"encrypted\"\n"
                      "pkgSettings.runtimeCrypto = \"") + runtime + "\"\n" +
          "policySet.authentication.auth = \"" + auth + "\"\n" +
          "metadata.currentAuthentication.auth = \"" + auth + "\"\n";
}

// Derives a key ring from a password. The caller owns the ring and must destroy it; the
// credentials are needed only during the call. On failure the test is marked failed and the result
// may be null.
KeySafeUserRing *
PasswordRing(const char *password)
{
   PolicyAuthData *creds = PolicyAuthData_NewPassword(password);
   KeySafeUserRing *r = nullptr;
   EXPECT_EQ(0, PolicySetupPassphraseRing(nullptr, creds, &r));
   PolicyAuthData_Free(creds);
   return r;
}

// Gives each test its own directory and key locator state. SetUp asserts the allocation, so a test
// body does not run without a locator.
class PolicyAuthMVM : public testing::Test {
protected:
   mgmtpeer::TempDir tmp;
   KeyLocatorState *locator = nullptr;
   void SetUp() override { ASSERT_TRUE(KeyLocator_AllocState(nullptr, nullptr, &locator)); }
   void TearDown() override { KeyLocator_FreeState(locator); }

   // Fixes the arguments that the tests do not vary. A caller that passes ring receives the ring
   // that opened the configuration and must destroy it; message receives the text for the user.
   PolicyError Auth(PolicyState *s, const ManagedVM &vm, PolicyAuthData *creds, char **message,
                    KeySafeUserRing **ring = nullptr)
   {
      return PolicyAuthenticateMVM(s, vm.config.c_str(), locator, creds, 2, nullptr, nullptr,
                                   ring, message);
   }
};

TEST_F(PolicyAuthMVM, ClearPasswordAndLockout)
{
   ManagedVM vm(tmp.Path(), "clear", PolicyText("clear", "password"));
   // The crypto set-up is still due: the components keep the package's protection.
   ASSERT_TRUE(WriteDict(vm.sig, "", vm.ring));
   PolicyDb db;
   StateGuard s(db.State());
   ASSERT_EQ(0, Policy_ReadPolicyFile(s, vm.policy.c_str(), nullptr, vm.ring));
   KeySafeUserRing *right = PasswordRing("right");
   // Makes "right" the accepted password. This has to come before the first attempt, since a clear
   // configuration has no sealed content to test a password against.
   ASSERT_EQ(0, PolicySetupClearCryptoAuth(s, right, FALSE, TRUE));
   KeySafeUserRing_Destroy(right);
   // With a threshold of 2, the first wrong password below is an ordinary failure and the second
   // one locks.
   ASSERT_EQ(0, Policy_SetProperties(s, POLICY_PROP_PS_LOCKOUT_ENABLED, (Bool)TRUE,
                                     POLICY_PROP_PS_LOCKOUT_THRESHOLD, 2,
                                     POLICY_PROP_PS_LOCKOUT_DURATION, 600, POLICY_PROP_END));
   PolicyAuthData *good = PolicyAuthData_NewPassword("right");
   PolicyAuthData *bad = PolicyAuthData_NewPassword("wrong");

   Text ok;
   EXPECT_EQ(0, Auth(s, vm, good, &ok));

   Text first;
   EXPECT_EQ(POLICY_ERROR_AUTH_FAILED, Auth(s, vm, bad, &first));
   EXPECT_EQ("The password that you entered is invalid.", first.str());
   // Starts as FALSE, so TRUE can only come from the property that the failed attempt set.
   Bool effect = FALSE;
   Policy_GetProperties(s, POLICY_PROP_EFFECT_FAILED_PASSWORD_AUTH, &effect, POLICY_PROP_END);
   EXPECT_TRUE(effect);

   // The second failure reaches the threshold, so the error changes from a failed to a locked-out
   // one. A find result of 0 means the message starts with the wrong-password sentence, followed
   // by the lockout text.
   Text last;
   EXPECT_EQ(POLICY_ERROR_LOCKED_OUT, Auth(s, vm, bad, &last));
   EXPECT_EQ(0u, last.str().find("The password that you entered is invalid.This ")) << last.str();
   EXPECT_NE(std::string::npos, last.str().find("because of 2 or more failed")) << last.str();

   // Locked: even the right password is not tried, through the launcher's entry too.
   Text locked;
   // The right password is used on purpose: only the lock can refuse it. The message now begins
   // with the lockout text, because no password was judged.
   EXPECT_EQ(POLICY_ERROR_LOCKED_OUT,
             Policy_AuthenticateMVM(s, vm.config.c_str(), locator, good, nullptr, nullptr,
                                    &locked.p));
   EXPECT_EQ(0u, locked.str().find("This ")) << locked.str();
   EXPECT_NE(std::string::npos, locked.str().find("will be locked for")) << locked.str();
   PolicyAuthData_Free(good);
   PolicyAuthData_Free(bad);
}

TEST_F(PolicyAuthMVM, EncryptedConfigurations)
{
   // Password: the ring of the right password opens the sealed configuration.
   {
      ManagedVM vm(tmp.Path(), "enc", PolicyText("encrypted", "password"));
      ASSERT_TRUE(WriteDict(vm.sig, "", vm.ring));
      // The sealing ring is destroyed before authentication, so the configuration can be opened
      // only with what the credentials yield.
      KeySafeUserRing *sealer = PasswordRing("pw");
      ASSERT_TRUE(WriteDict(vm.config, "displayName = \"vm\"\n", sealer));
      KeySafeUserRing_Destroy(sealer);
      PolicyDb db;
      StateGuard s(db.State());
      ASSERT_EQ(0, Policy_ReadPolicyFile(s, vm.policy.c_str(), nullptr, vm.ring));
      PolicyAuthData *good = PolicyAuthData_NewPassword("pw");
      // Differs from the right password in the case of one letter only.
      PolicyAuthData *bad = PolicyAuthData_NewPassword("pW");
      KeySafeUserRing *ring = nullptr;
      Text ok, wrong;
      EXPECT_EQ(0, Auth(s, vm, good, &ok, &ring));
      ASSERT_NE(nullptr, ring);
      // Reading the file with the returned ring shows that it is the ring that fits, not just a
      // non-null pointer.
      EXPECT_TRUE(ReadDict(vm.config, ring).loaded);
      KeySafeUserRing_Destroy(ring);
      EXPECT_EQ(POLICY_ERROR_AUTH_FAILED, Auth(s, vm, bad, &wrong));
      EXPECT_EQ("The password that you entered is invalid.", wrong.str());
      PolicyAuthData_Free(good);
      PolicyAuthData_Free(bad);
   }
   // No authentication: the implicit key kept in the policy opens it.
   {
      ManagedVM vm(tmp.Path(), "implicit", PolicyText("encrypted", "none"));
      ASSERT_TRUE(WriteDict(vm.sig, "", vm.ring));
      PolicyDb db;
      StateGuard s(db.State());
      ASSERT_EQ(0, Policy_ReadPolicyFile(s, vm.policy.c_str(), nullptr, vm.ring));
      KeySafeUserRing *implicit = nullptr;
      // Returns the ring for the key kept in the state. The configuration is sealed with it, and
      // the authentication below must find the same key again without any password.
      ASSERT_EQ(0, PolicySetupImplicitAuthKey(s, nullptr, &implicit));
      ASSERT_TRUE(WriteDict(vm.config, "displayName = \"vm\"\n", implicit));
      KeySafeUserRing_Destroy(implicit);
      PolicyAuthData *none = PolicyAuthData_New(POLICY_AUTH_NONE);
      Text ok;
      EXPECT_EQ(0, Auth(s, vm, none, &ok));
      // A success leaves the message unset, which reads as "<null>". The same variable can
      // therefore be passed to the next call.
      EXPECT_EQ("<null>", ok.str());
      EXPECT_EQ(0, Policy_AuthenticateMVM(s, vm.config.c_str(), locator, none, nullptr, nullptr,
                                          &ok.p));
      // Directory credentials need a server: refused, not a stop.
      PolicyAuthData *ad = PolicyAuthData_NewAD("u", "p", "d");
      Text adMessage;
      EXPECT_EQ(POLICY_ERROR_INVALID_ARGS, Auth(s, vm, ad, &adMessage));
      EXPECT_NE("<null>", adMessage.str());
      PolicyAuthData_Free(none);
      PolicyAuthData_Free(ad);
   }
}

} // namespace
