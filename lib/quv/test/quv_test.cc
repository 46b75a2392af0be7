// Managed-VM identity on real files: configurations, their encrypted policy files
// (unlocked with the package's obfuscation ring from "quv.dat") and their resources.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "cryptoKey.h"
#include "dictionary.h"
#include "keyLocator.h"
#include "keySafe.h"
#include "mgmtPeer.h"
#include "obfuskey.h"
#include "quv.h"

namespace {

using mgmtpeer::WriteFile;

class QuvIdentityTest : public testing::Test {
protected:
   void SetUp() override
   {
      root = dir.Path();
      char *real = realpath(root.c_str(), nullptr);
      root = real;
      free(real);
   }

   // A VM directory with its configuration (text) and, when policy is given, its policy
   // file encrypted for the package ring, with these "name = value" lines.
   std::string MakeVM(const std::string &name, const std::string &config,
                      const char *policy = nullptr)
   {
      std::string vmDir = root + "/" + name;
      mkdir(vmDir.c_str(), 0700);
      std::string cfg = vmDir + "/" + name + ".kyrn";
      EXPECT_TRUE(WriteFile(cfg, config));
      if (policy != nullptr) {
         std::string vmpl = vmDir + "/" + name + ".vmpl";
         CryptoKey *key = nullptr;
         EXPECT_TRUE(Obfuskey_GeneratePackageKey(&key));
         EXPECT_TRUE(Obfuskey_SavePackageKey(vmpl.c_str(), key));
         CryptoKey_Free(key);
         KeySafeUserRing *ring = nullptr;
         EXPECT_TRUE(Obfuskey_CreateObfusRing(vmpl.c_str(), &ring));
         Dictionary *d = Dictionary_Create();
         EXPECT_TRUE(Dictionary_LoadFromBuffer(d, policy, DICT_LEVEL_FILE, FALSE));
         EXPECT_TRUE(Dictionary_Rekey(d, ring));
         Dict_SetString(d, "secret", "policySet.dummy");
         EXPECT_TRUE(Dictionary_Write(d, vmpl.c_str()));
         Dictionary_Free(d);
         KeySafeUserRing_Destroy(ring);
      }
      return cfg;
   }

   static std::string Primed(int kind)
   {
      char *p = nullptr;
      if (!Quv_GetPrimedPath(kind, &p)) {
         EXPECT_EQ(nullptr, p);
         return "<none>";
      }
      std::string s = p;
      free(p);
      return s;
   }

   mgmtpeer::TempDir dir;
   std::string root;
};

TEST_F(QuvIdentityTest, ManagedTest)
{
   struct Case {
      const char *config;
      bool policyFile;
      bool managed;
   } cases[] = {
      {"displayName = \"a\"\n", true, true},
      {"policy.vm.managedVM = \"TRUE\"\n", true, true},
      {"policy.vm.managedVM = \"UNKNOWN\"\n", true, true},
      {"policy.vm.managedVM = \"maybe\"\n", true, true},
      {"policy.vm.managedVM = \"FALSE\"\n", true, false},
      {"policy.vm.managedVM = \"false\"\n", true, false},
      {"policy.vm.managedVM = \"False\"\n", true, false},
      {"displayName = \"a\"\n", false, false},
      {"policy.vm.managedVM = \"TRUE\"\n", false, false},
   };
   int n = 0;
   for (const Case &c : cases) {
      SCOPED_TRACE(c.config);
      std::string cfg = MakeVM("vm" + std::to_string(n++), c.config, c.policyFile ? "" : nullptr);
      EXPECT_EQ(c.managed, Quv_IsManagedVM(cfg.c_str()));
   }
   EXPECT_FALSE(Quv_IsManagedVM((root + "/missing.kyrn").c_str()));
}

TEST_F(QuvIdentityTest, PrimingAndPaths)
{
   std::string plain = MakeVM("plain", "displayName = \"p\"\n");
   ASSERT_TRUE(Quv_UseVM(plain.c_str()));
   EXPECT_EQ(plain, Primed(QUV_PATH_CONFIG));
   EXPECT_EQ(root + "/plain/plain.vmpl", Primed(QUV_PATH_POLICY));
   EXPECT_EQ("<none>", Primed(QUV_PATH_VM_DIR));
   EXPECT_EQ("<none>", Primed(QUV_PATH_RESOURCES));
   EXPECT_EQ("<none>", Primed(QUV_PATH_RESOURCE_SIG));
   EXPECT_FALSE(Quv_IsManagedVM(nullptr));

   std::string managed = MakeVM("managed", "", "");
   // Primed through a path with a "." in it: the canonical path is kept.
   std::string dotted = root + "/./managed/managed.kyrn";
   ASSERT_TRUE(Quv_UseVM(dotted.c_str()));
   EXPECT_TRUE(Quv_IsManagedVM(nullptr));
   EXPECT_EQ(managed, Primed(QUV_PATH_CONFIG));
   EXPECT_EQ(root + "/managed/", Primed(QUV_PATH_VM_DIR));
   EXPECT_EQ(root + "/managed/Quv Resources", Primed(QUV_PATH_RESOURCES));
   EXPECT_EQ(root + "/managed/Quv Resources/quv.sig", Primed(QUV_PATH_RESOURCE_SIG));
   EXPECT_EQ("<none>", Primed(5));

   EXPECT_STREQ("/media/stick/vm/", Quv_SetResourcesBaseDir("/media/stick/vm"));
   EXPECT_EQ("/media/stick/vm/Quv Resources", Primed(QUV_PATH_RESOURCES));
   EXPECT_EQ("/media/stick/vm/Quv Resources/quv.sig", Primed(QUV_PATH_RESOURCE_SIG));
   EXPECT_EQ(root + "/managed/", Primed(QUV_PATH_VM_DIR));
   ASSERT_TRUE(Quv_UseVM(managed.c_str()));
   EXPECT_EQ(root + "/managed/Quv Resources", Primed(QUV_PATH_RESOURCES));

   // A failed priming leaves nothing primed.
   EXPECT_FALSE(Quv_UseVM((root + "/missing.kyrn").c_str()));
   EXPECT_EQ("<none>", Primed(QUV_PATH_CONFIG));
   EXPECT_EQ("<none>", Primed(QUV_PATH_POLICY));
   EXPECT_FALSE(Quv_IsManagedVM(nullptr));
}

TEST_F(QuvIdentityTest, PolicyAnswers)
{
   struct Case {
      const char *policy;
      int action;
      bool use;
      bool need;
      bool pocket;
   } cases[] = {
      {"", QUV_KEYBOARD_FILTER_USER, false, false, false},
      {"policySet.runtimePreferences.useKeyboardFilter.action = \"log\"\n"
       "policySet.runtimePreferences.useKeyboardFilter = \"TRUE\"\n",
       QUV_KEYBOARD_FILTER_LOG, true, true, false},
      {"policySet.runtimePreferences.useKeyboardFilter.action = \"ABORT\"\n",
       QUV_KEYBOARD_FILTER_ABORT, false, false, false},
      {"policySet.runtimePreferences.useKeyboardFilter.action = \"none\"\n"
       "policySet.kioskMode.enabled = \"TRUE\"\n",
       QUV_KEYBOARD_FILTER_USER, false, true, false},
      {"policySet.runtimePreferences.useKeyboardFilter.action = \"User\"\n"
       "header.support.pocketQuv = \"TRUE\"\n",
       QUV_KEYBOARD_FILTER_USER, false, false, true},
   };
   int n = 0;
   for (const Case &c : cases) {
      SCOPED_TRACE(c.policy);
      std::string cfg = MakeVM("p" + std::to_string(n++), "", c.policy);
      EXPECT_EQ(c.action, Quv_GetKeyboardFilterAction(cfg.c_str()));
      EXPECT_EQ(c.use, Quv_UseKeyboardFilter(cfg.c_str()));
      EXPECT_EQ(c.need, Quv_NeedKeyboardFilter(cfg.c_str()));
      EXPECT_EQ(c.pocket, Quv_IsPocketQuv(cfg.c_str()));
      // The same through the primed VM.
      ASSERT_TRUE(Quv_UseVM(cfg.c_str()));
      EXPECT_EQ(c.action, Quv_GetKeyboardFilterAction(nullptr));
      EXPECT_EQ(c.need, Quv_NeedKeyboardFilter(nullptr));
   }

   // A policy that cannot be read counts as the default: no package key beside it.
   std::string cfg = MakeVM("nokey", "", "policySet.kioskMode.enabled = \"TRUE\"\n");
   ASSERT_EQ(0, unlink((root + "/nokey/quv.dat").c_str()));
   EXPECT_FALSE(Quv_NeedKeyboardFilter(cfg.c_str()));
   Bool b = TRUE;
   EXPECT_FALSE(QuvGetPolicyValue(cfg.c_str(), "policySet.kioskMode.enabled", &b, 0));
   // A VM that is not managed has no policy, and unknown kinds are refused.
   std::string off = MakeVM("off", "policy.vm.managedVM = \"false\"\n",
                            "policySet.kioskMode.enabled = \"TRUE\"\n");
   EXPECT_FALSE(Quv_NeedKeyboardFilter(off.c_str()));
   std::string on = MakeVM("on", "", "policySet.kioskMode.enabled = \"TRUE\"\n");
   EXPECT_FALSE(QuvGetPolicyValue(on.c_str(), "policySet.kioskMode.enabled", &b, 2));
   char *s = nullptr;
   EXPECT_TRUE(QuvGetPolicyValue(on.c_str(), "policySet.kioskMode.enabled", &s, 1));
   EXPECT_STREQ("TRUE", s);
   free(s);
}

TEST_F(QuvIdentityTest, MasterSkinAndKeySafe)
{
   std::string master = MakeVM("master", "policy.vm.managedVMTemplate = \"TRUE\"\n");
   std::string other = MakeVM("other", "displayName = \"o\"\n");
   EXPECT_TRUE(Quv_IsQuvMaster(master.c_str()));
   EXPECT_FALSE(Quv_IsQuvMaster(other.c_str()));
   EXPECT_FALSE(Quv_IsQuvMaster((root + "/missing.kyrn").c_str()));
   ASSERT_TRUE(Quv_UseVM(master.c_str()));
   EXPECT_TRUE(Quv_IsQuvMaster(nullptr));
   Quv_UseVM((root + "/missing.kyrn").c_str());
   EXPECT_FALSE(Quv_IsQuvMaster(nullptr));

   char *skin = nullptr, *res = nullptr;
   EXPECT_FALSE(Quv_GetSkinFile(master.c_str(), &skin, &res));
   EXPECT_FALSE(Quv_GetSkinFile(nullptr, &skin, &res));
   mkdir((root + "/master/Quv Resources").c_str(), 0700);
   ASSERT_TRUE(WriteFile(root + "/master/Quv Resources/skin.txt", "skin"));
   ASSERT_TRUE(Quv_GetSkinFile(master.c_str(), &skin, &res));
   EXPECT_EQ(root + "/master/Quv Resources/skin.txt", skin);
   EXPECT_EQ(root + "/master/Quv Resources/", res);
   free(skin);
   free(res);
   EXPECT_TRUE(Quv_GetSkinFile(master.c_str(), nullptr, nullptr));

   // Key safes sealed for a raw key (stored with a null locator) or for a pass phrase.
   auto withSafe = [&](const char *name, bool rawKey) {
      KeySafeUserRing *ring = nullptr;
      KeySafeUserRing_Create(&ring);
      CryptoKey *key = nullptr;
      if (rawKey) {
         Obfuskey_GeneratePackageKey(&key);
         KeySafeUserRing_AddKey(ring, key);
      } else {
         KeySafeUserRing_AddPassphrase(ring, "phrase");
      }
      char *text = nullptr;
      size_t len = 0;
      CryptoKey *sealed = nullptr;
      EXPECT_EQ(0, KeySafe_Seal(ring, &sealed, nullptr, &text, &len));
      std::string cfg = MakeVM(name, "encryption.keySafe = \"" + std::string(text) + "\"\n");
      free(text);
      CryptoKey_Free(sealed);
      CryptoKey_Free(key);
      KeySafeUserRing_Destroy(ring);
      return cfg;
   };
   EXPECT_TRUE(Quv_KeySafeHasNullLocator(withSafe("raw", true).c_str()));
   EXPECT_FALSE(Quv_KeySafeHasNullLocator(withSafe("phrase", false).c_str()));
   EXPECT_FALSE(Quv_KeySafeHasNullLocator(other.c_str()));
   std::string broken = MakeVM("broken", "encryption.keySafe = \"not a key safe\"\n");
   EXPECT_FALSE(Quv_KeySafeHasNullLocator(broken.c_str()));
   EXPECT_FALSE(Quv_KeySafeHasNullLocator((root + "/missing.kyrn").c_str()));
}

TEST_F(QuvIdentityTest, FilterHostConfig)
{
   Dictionary *d = Dictionary_Create();
   ASSERT_TRUE(Dictionary_LoadFromBuffer(d,
                                         "libdir = \"/usr/lib/zorvik\"\n"
                                         "lanx1.hostOnlyAddress = \"192.168.10.1\"\n"
                                         "LANX12.HOSTONLYNETMASK = \"255.255.255.0\"\n"
                                         "lanx.hostOnlyAddress = \"10.0.0.1\"\n"
                                         "lanx1a.hostOnlyAddress = \"10.0.0.2\"\n"
                                         "lanx8.dhcp = \"yes\"\n"
                                         "installerDefaults.x = \"y\"\n",
                                         DICT_LEVEL_FILE, FALSE));
   Dictionary *before = d;
   Quv_FilterHostConfig(&d);
   ASSERT_NE(nullptr, d);
   EXPECT_NE(before, d);
   EXPECT_EQ(3, Dictionary_GetNumEntries(d));
   char *v = Dict_GetString(d, nullptr, "lanx12.hostOnlyNetmask");
   EXPECT_STREQ("255.255.255.0", v);
   free(v);
   v = Dict_GetString(d, nullptr, "libdir");
   EXPECT_STREQ("/usr/lib/zorvik", v);
   free(v);
   EXPECT_FALSE(Dictionary_IsDefined(d, "lanx.hostOnlyAddress"));
   EXPECT_FALSE(Dictionary_IsDefined(d, "lanx8.dhcp"));
   Dictionary_Free(d);
}

} // namespace
