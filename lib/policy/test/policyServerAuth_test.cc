// Server-managed VMs against the python stand-in server: the credential translation,
// instance verification online and from the offline key cache, clear VMs' challenges,
// password changes that re-key the cache, and authentication through the server.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "cryptoKey.h"
#include "cryptoSecret.h"
#include "file.h"
#include "keyLocator.h"
#include "keySafe.h"
#include "policyAuth.h"
#include "policyKeys.h"
#include "policyServerAuth.h"
#include "policyServerInt.h"
#include "policyTestUtil.h"
#include "quvsclib.h"

namespace {

using namespace policytest;

std::string
JsonText(const std::string &s)
{
   std::string out = "\"";
   for (char c : s) {
      if (c == '"' || c == '\\') {
         out += '\\';
         out += c;
      } else if (c == '\n') {
         out += "\\n";
      } else {
         out += c;
      }
   }
   return out + "\"";
}

struct Creds {
   PolicyAuthData *d;
   explicit Creds(PolicyAuthData *data) : d(data) {}
   ~Creds() { PolicyAuthData_Free(d); }
   operator PolicyAuthData *() const { return d; }
};

struct Ring {
   KeySafeUserRing *r = nullptr;
   ~Ring() { KeySafeUserRing_Destroy(r); }
   KeySafeUserRing **operator&() { return &r; }
};

class PolicyServerAuth : public testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_TRUE(QuvSC_Init(nullptr));
      ASSERT_TRUE(KeyLocator_AllocState(nullptr, nullptr, &locator));
      const CryptoCipher *cipher = nullptr;
      ASSERT_EQ(0, CryptoCipher_FromString("AES-128", &cipher));
      ASSERT_EQ(0, CryptoKey_Generate(cipher, &key));
      char *text = nullptr;
      size_t len = 0;
      ASSERT_EQ(0, CryptoKey_Export(key, nullptr, &text, &len));
      keyText.assign(text, len);
      Crypto_Free(text, len);
   }
   void TearDown() override
   {
      Policy_DestroyState(state);
      vm.reset();
      peer.reset();
      CryptoKey_Free(key);
      KeyLocator_FreeState(locator);
   }

   // The peer knows inst-1 with that password and key ("" for none); directory accounts
   // in extra JSON members.
   void StartPeer(const std::string &password, const std::string &instanceKey,
                  const std::string &extra = "")
   {
      std::string seed = R"({"instances": {"inst-1": {"uuid": "inst-1", "package_uuid": "pkg-1"}},
         "policies": {"pkg-1": ["updateFrequency = \"30\"\n", "", {"authType": 2, "sessionLifetime": 0}]},
         "instance_passwords": {"inst-1": )" + JsonText(password) + R"(},
         "instance_keys": {"inst-1": )" + JsonText(instanceKey) + "}" + extra + "}";
      peer.reset(new mgmtpeer::Peer(tmp.Path(), "", "", seed));
      ASSERT_GT(peer->Port(), 0);
   }

   std::string PolicyText(const char *runtime, const char *auth,
                          const std::string &frequency = "30")
   {
      return std::string("header.support.version = \"4\"\n"
                         "header.policyServer.useServer = \"1\"\n"
                         "header.policyServer.hostname = \"127.0.0.1\"\n"
                         "header.policyServer.port = \"") + std::to_string(peer->Port()) + "\"\n" +
             "header.policyServer.secure = \"0\"\n"
             "metadata.packageid = \"pkg-1\"\n"
             "metadata.instanceid = \"inst-1\"\n"
             "pkgSettings.pkgCrypto = \"encrypted\"\n"
             "pkgSettings.runtimeCrypto = \"" + runtime + "\"\n" +
             "policySet.authentication.auth = \"" + auth + "\"\n" +
             "metadata.currentAuthentication.auth = \"" + auth + "\"\n" +
             "policySet.updateFrequency = \"" + frequency + "\"\n";
   }

   // A server VM whose configuration is sealed under the instance key unless clear; the
   // state is connected to the peer.
   void MakeVM(const char *name, const char *runtime, const char *auth)
   {
      Policy_DestroyState(state);
      state = nullptr;
      vm.reset(new ManagedVM(tmp.Path(), name, PolicyText(runtime, auth)));
      if (std::string(runtime) != "clear") {
         KeySafeUserRing *sealer = nullptr;
         ASSERT_EQ(0, KeySafeUserRing_Create(&sealer));
         ASSERT_EQ(0, KeySafeUserRing_AddServerRoleKey(sealer, key, locator));
         ASSERT_TRUE(WriteDict(vm->config, "displayName = \"vm\"\n", sealer));
         KeySafeUserRing_Destroy(sealer);
      }
      db.reset(new PolicyDb());
      PolicyState *reader = db->State();
      ASSERT_EQ(0, Policy_ReadPolicyFile(reader, vm->policy.c_str(), nullptr, vm->ring));
      Policy_DestroyState(reader);
      state = db->State();
      ASSERT_TRUE(state->useServer);
      Text msg;
      ASSERT_EQ(0, PolicyServerStartSession(state, &msg)) << msg.str();
      peer->ClearCalls();
   }

   // Offline: the server counts as unreachable; the cache valid or expired.
   void GoOffline(bool cacheValid)
   {
      int64 now = Policy_ComputeCurrentTime();
      ASSERT_EQ(0, Policy_SetProperties(state, POLICY_PROP_MD_SERVER_CONNECTED, FALSE,
                                        POLICY_PROP_PS_CACHE_LIFETIME, (int32)90,
                                        POLICY_PROP_MD_CACHE_EXPIRE_TIME,
                                        (int64)(cacheValid ? now + 3600 : now - 60),
                                        POLICY_PROP_PS_CACHE_EXPIRE_TEXT, "Call the desk.",
                                        POLICY_PROP_END));
   }

   PolicyError Verify(PolicyAuthData *creds, KeySafeUserRing **ring, char **msg)
   {
      return PolicyServerVerifyInstance(state, ring, locator, creds, TRUE, msg);
   }

   bool Unlocks(KeySafeUserRing *ring) { return ReadDict(vm->config, ring).loaded; }

   std::vector<std::string> Methods()
   {
      std::vector<std::string> out;
      for (const std::string &l : peer->Calls()) {
         size_t at = l.find("\"QuvSC.");
         if (at != std::string::npos) {
            out.push_back(l.substr(at + 7, l.find('"', at + 7) - at - 7));
         }
      }
      return out;
   }

   std::string Prop(int index)
   {
      Text t;
      Policy_GetProperties(state, index, &t, POLICY_PROP_END);
      return t.str();
   }
   std::string Int(int index)
   {
      int32 v = -12345;
      Policy_GetProperties(state, index, &v, POLICY_PROP_END);
      return std::to_string(v);
   }
   bool Flag(int index)
   {
      Bool v = FALSE;
      Policy_GetProperties(state, index, &v, POLICY_PROP_END);
      return v;
   }

   mgmtpeer::TempDir tmp;
   std::unique_ptr<mgmtpeer::Peer> peer;
   std::unique_ptr<ManagedVM> vm;
   std::unique_ptr<PolicyDb> db;
   PolicyState *state = nullptr;
   KeyLocatorState *locator = nullptr;
   CryptoKey *key = nullptr;
   std::string keyText;
};

} // namespace

TEST(PolicyServerAuthCreds, Translation)
{
   struct Case {
      PolicyAuthData *creds;
      Bool asToken;
      PolicyError result;
      int type;           // -1: no credentials out
      std::string text;   // password, token or directory name
   } cases[] = {
      {PolicyAuthData_New(POLICY_AUTH_NONE), FALSE, 0, -1, ""},
      {PolicyAuthData_New(POLICY_AUTH_SCRIPT), TRUE, 0, -1, ""},
      {PolicyAuthData_NewPassword("pw"), FALSE, 0, QUVSC_CREDS_PASSWORD, "pw"},
      {PolicyAuthData_NewPassword("pw"), TRUE, 0, QUVSC_CREDS_TOKEN, "pw"},
      {PolicyAuthData_NewAD("alice", "a1", "corp"), FALSE, 0, QUVSC_CREDS_LDAP, "alice"},
      {PolicyAuthData_New(POLICY_AUTH_PASSWORD), FALSE, POLICY_ERROR_INVALID_ARGS, -1, ""},
      {PolicyAuthData_New(7), FALSE, POLICY_ERROR_INVALID_ARGS, -1, ""},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE("type " + std::to_string(c.creds->type) + " token " + std::to_string(c.asToken));
      QuvSCCreds *out = nullptr;
      EXPECT_EQ(c.result, PolicyServerTranslateToQuvScCreds(c.creds, c.asToken, &out));
      if (c.type < 0) {
         EXPECT_EQ(nullptr, out);
      } else {
         ASSERT_NE(nullptr, out);
         EXPECT_EQ(c.type, out->type);
         const char *text = c.type == QUVSC_CREDS_PASSWORD ? out->u.pwd.pwd
                            : c.type == QUVSC_CREDS_TOKEN  ? out->u.token.token
                                                           : out->u.ldap.name;
         EXPECT_EQ(c.text, text);
         if (c.type == QUVSC_CREDS_LDAP) {
            EXPECT_STREQ("a1", out->u.ldap.pwd);
            EXPECT_STREQ("corp", out->u.ldap.domain);
         }
      }
      QuvSC_FreeCreds(out);
      PolicyAuthData_Free(c.creds);
   }
   QuvSCCreds *out = nullptr;
   EXPECT_EQ(POLICY_ERROR_INVALID_ARGS, PolicyServerTranslateToQuvScCreds(nullptr, FALSE, &out));
}

// Online: state, key and verification in that order, a ring that opens the VM and the key
// cached; offline the cache answers without a request; once it expired, the server's
// absence is the answer.
TEST_F(PolicyServerAuth, OnlineThenOfflineFromTheCache)
{
   StartPeer("pw", keyText);
   MakeVM("enc", "encrypted", "password");
   Creds good(PolicyAuthData_NewPassword("pw"));
   Creds bad(PolicyAuthData_NewPassword("pW"));

   Ring ring;
   Text msg;
   ASSERT_EQ(0, Verify(good, &ring, &msg)) << msg.str();
   EXPECT_EQ((std::vector<std::string>{"InstanceGetState", "InstanceGetKey", "InstanceVerify"}),
             Methods());
   ASSERT_NE(nullptr, ring.r);
   EXPECT_TRUE(Unlocks(ring.r));
   EXPECT_NE("<null>", Prop(POLICY_PROP_MD_CACHE_INSTANCE_DATA));
   EXPECT_EQ(std::string::npos, Prop(POLICY_PROP_MD_CACHE_INSTANCE_DATA).find(keyText));

   Ring wrongOnline;
   Text wrongMsg;
   EXPECT_EQ(POLICY_ERROR_AUTH_FAILED, Verify(bad, &wrongOnline, &wrongMsg));
   EXPECT_EQ(nullptr, wrongOnline.r);

   GoOffline(true);
   peer->ClearCalls();
   Ring offline;
   Text offMsg;
   EXPECT_EQ(0, Verify(good, &offline, &offMsg)) << offMsg.str();
   ASSERT_NE(nullptr, offline.r);
   EXPECT_TRUE(Unlocks(offline.r));
   Ring wrong;
   Text offWrong;
   EXPECT_EQ(POLICY_ERROR_AUTH_FAILED, Verify(bad, &wrong, &offWrong));
   EXPECT_EQ(nullptr, wrong.r);
   // Script credentials never reach the key cache.
   Creds script(PolicyAuthData_New(POLICY_AUTH_SCRIPT));
   Ring none;
   EXPECT_EQ(POLICY_ERROR_INVALID_ARGS,
             PolicyServerGetKeyFromCache(state, script, locator, &none));
   EXPECT_TRUE(peer->Calls().empty());

   GoOffline(false);
   Ring expired;
   Text expiredMsg;
   EXPECT_EQ(POLICY_ERROR_SERVER_UNREACHABLE, Verify(good, &expired, &expiredMsg));
   EXPECT_EQ(nullptr, expired.r);
   EXPECT_NE(std::string::npos, expiredMsg.str().find("Call the desk.")) << expiredMsg.str();
   EXPECT_EQ(POLICY_ERROR_KEY_CACHE_EXPIRED,
             PolicyServerGetKeyFromCache(state, good, locator, &expired));
}

// No key from the server: a clear VM keeps the challenge of the credentials instead, a
// protected one cannot run.
TEST_F(PolicyServerAuth, NoKeyFromTheServer)
{
   StartPeer("pw", "");
   Creds good(PolicyAuthData_NewPassword("pw"));
   Creds bad(PolicyAuthData_NewPassword("nope"));
   MakeVM("clear", "clear", "password");
   Ring ring;
   Text msg;
   ASSERT_EQ(0, Verify(good, &ring, &msg)) << msg.str();
   EXPECT_EQ(nullptr, ring.r);
   EXPECT_EQ("<null>", Prop(POLICY_PROP_MD_CACHE_INSTANCE_DATA));
   EXPECT_NE("<null>", Prop(POLICY_PROP_MD_AUTH_WITH_NO_ENC));
   GoOffline(true);
   Text offMsg;
   EXPECT_EQ(0, Verify(good, &ring, &offMsg));
   EXPECT_EQ(POLICY_ERROR_AUTH_FAILED, Verify(bad, &ring, &offMsg));

   MakeVM("protected", "encrypted", "password");
   Text protMsg;
   EXPECT_EQ(POLICY_ERROR_BAD_STATE, Verify(good, &ring, &protMsg));
   EXPECT_EQ(nullptr, ring.r);
   EXPECT_EQ("<null>", Prop(POLICY_PROP_MD_CACHE_INSTANCE_DATA));
}

// A clear VM whose server hands out the instance key: the key is cached as the
// credentials' challenge and is no ring of the VM's, so the VM opens with the right
// password, before and after a change, and not with the wrong or the old one.
TEST_F(PolicyServerAuth, AKeyFromTheServerForAClearVM)
{
   StartPeer("old", keyText);
   MakeVM("clear", "clear", "password");
   Creds oldPw(PolicyAuthData_NewPassword("old"));
   Creds newPw(PolicyAuthData_NewPassword("new"));
   Ring ring;
   Text msg;
   ASSERT_EQ(0, Verify(oldPw, &ring, &msg)) << msg.str();
   EXPECT_EQ(nullptr, ring.r);
   EXPECT_NE("<null>", Prop(POLICY_PROP_MD_AUTH_WITH_NO_ENC));

   Text open1;
   EXPECT_EQ(0, Policy_AuthenticateMVM(state, vm->config.c_str(), locator, oldPw, nullptr,
                                       nullptr, &open1.p))
      << open1.str();
   Bool rekey = TRUE;
   Text changeMsg;
   ASSERT_EQ(0, Policy_ChangePassword(state, oldPw, newPw, &rekey, &changeMsg.p))
      << changeMsg.str();
   EXPECT_FALSE(rekey);
   Text open2, refused;
   EXPECT_EQ(0, Policy_AuthenticateMVM(state, vm->config.c_str(), locator, newPw, nullptr,
                                       nullptr, &open2.p))
      << open2.str();
   EXPECT_EQ(POLICY_ERROR_AUTH_FAILED,
             Policy_AuthenticateMVM(state, vm->config.c_str(), locator, oldPw, nullptr,
                                    nullptr, &refused.p));
   GoOffline(true);
   Ring offline;
   Text offMsg;
   EXPECT_EQ(0, Verify(newPw, &offline, &offMsg)) << offMsg.str();
   EXPECT_EQ(POLICY_ERROR_AUTH_FAILED, Verify(oldPw, &offline, &offMsg));
}

// The server changes the password and the cached key follows it, unless an update is
// pending: then only the server's password changes.
TEST_F(PolicyServerAuth, PasswordChangeRekeysTheCache)
{
   StartPeer("old", keyText);
   MakeVM("enc", "encrypted", "password");
   Creds oldPw(PolicyAuthData_NewPassword("old"));
   Creds newPw(PolicyAuthData_NewPassword("new"));
   Creds newer(PolicyAuthData_NewPassword("newer"));
   Ring ring;
   Text msg;
   ASSERT_EQ(0, Verify(oldPw, &ring, &msg)) << msg.str();

   Bool rekey = TRUE;
   Text changeMsg;
   ASSERT_EQ(0, Policy_ChangePassword(state, oldPw, newPw, &rekey, &changeMsg.p))
      << changeMsg.str();
   EXPECT_FALSE(rekey);
   std::vector<std::string> methods = Methods();
   EXPECT_EQ("InstanceChangePassword", methods.back());
   Text wrongOld;
   EXPECT_EQ(POLICY_ERROR_AUTH_FAILED,
             Policy_ChangePassword(state, oldPw, newer, &rekey, &wrongOld.p));

   GoOffline(true);
   Ring r1, r2;
   Text m1, m2;
   EXPECT_EQ(POLICY_ERROR_AUTH_FAILED, Verify(oldPw, &r1, &m1));
   EXPECT_EQ(0, Verify(newPw, &r2, &m2)) << m2.str();
   ASSERT_NE(nullptr, r2.r);
   EXPECT_TRUE(Unlocks(r2.r));

   // A pending update: the server takes the new password, the cache keeps the old one.
   ASSERT_EQ(0, Policy_SetProperties(state, POLICY_PROP_MD_SERVER_CONNECTED, TRUE,
                                     POLICY_PROP_MD_NEEDS_POLICY_UPDATE, TRUE,
                                     POLICY_PROP_END));
   Text pendingMsg;
   ASSERT_EQ(0, Policy_ChangePassword(state, newPw, newer, &rekey, &pendingMsg.p))
      << pendingMsg.str();
   GoOffline(true);
   Ring r3, r4;
   Text m3, m4;
   EXPECT_EQ(0, Verify(newPw, &r3, &m3));
   EXPECT_EQ(POLICY_ERROR_AUTH_FAILED, Verify(newer, &r4, &m4));
}

// Through the launcher's entry: the server's ring opens the VM, progress is reported;
// directory credentials are checked by the server and remembered in the policy.
TEST_F(PolicyServerAuth, AuthenticateThroughTheServer)
{
   StartPeer("pw", keyText,
             R"(, "ldap_accounts": {"alice": {"pwd": "a1", "domain": "corp"}})");
   MakeVM("enc", "encrypted", "password");
   std::vector<std::string> progress;
   auto record = [](void *data, char *message, int percent) {
      EXPECT_EQ(-1, percent);
      ((std::vector<std::string> *)data)->push_back(message);
   };
   Creds good(PolicyAuthData_NewPassword("pw"));
   Text msg;
   EXPECT_EQ(0, Policy_AuthenticateMVM(state, vm->config.c_str(), locator, good, record,
                                       &progress, &msg.p))
      << msg.str();
   EXPECT_EQ(std::vector<std::string>{"Contacting Quv Management Server..."}, progress);
   Creds bad(PolicyAuthData_NewPassword("pW"));
   Text badMsg;
   EXPECT_EQ(POLICY_ERROR_AUTH_FAILED,
             Policy_AuthenticateMVM(state, vm->config.c_str(), locator, bad, nullptr, nullptr,
                                    &badMsg.p));
   EXPECT_EQ("The password that you entered is invalid.", badMsg.str());

   MakeVM("dir", "encrypted", "ad");
   Creds alice(PolicyAuthData_NewAD("alice", "a1", "corp"));
   Creds wrong(PolicyAuthData_NewAD("alice", "a2", "corp"));
   Text adMsg;
   ASSERT_EQ(0, Policy_AuthenticateMVM(state, vm->config.c_str(), locator, alice, nullptr,
                                       nullptr, &adMsg.p))
      << adMsg.str();
   EXPECT_EQ("alice", Prop(POLICY_PROP_MD_LAST_AD_USER));
   EXPECT_EQ("corp", Prop(POLICY_PROP_MD_LAST_AD_DOMAIN));
   EXPECT_EQ("alice", ReadDict(vm->policy, vm->ring).entries["metadata.lastADUser"]);
   Text wrongMsg;
   EXPECT_EQ(POLICY_ERROR_AUTH_FAILED,
             Policy_AuthenticateMVM(state, vm->config.c_str(), locator, wrong, nullptr,
                                    nullptr, &wrongMsg.p));

   // The account's password changes on the server; offline the new one opens the cache.
   Creds renewed(PolicyAuthData_NewAD(nullptr, "a3", nullptr));
   Bool rekey = TRUE;
   Text changeMsg;
   ASSERT_EQ(0, Policy_ChangePassword(state, alice, renewed, &rekey, &changeMsg.p))
      << changeMsg.str();
   GoOffline(true);
   Creds aliceNew(PolicyAuthData_NewAD("alice", "a3", "corp"));
   Ring r;
   Text m;
   EXPECT_EQ(0, Verify(aliceNew, &r, &m)) << m.str();
   EXPECT_TRUE(r.r != nullptr && Unlocks(r.r));
}

// New credentials' runtime set-up: the given key in the ring and in the cache; a type the
// cache does not take fails and leaves the cache as it was.
TEST_F(PolicyServerAuth, RuntimeSetupForNewCredentials)
{
   StartPeer("pw", keyText);
   MakeVM("enc", "encrypted", "password");
   Creds pw(PolicyAuthData_NewPassword("fresh"));
   Ring ring;
   Text msg;
   ASSERT_EQ(0, PolicyServerSetupRuntimeAuthInfo(state, locator, pw, key, &ring, &msg.p))
      << msg.str();
   ASSERT_NE(nullptr, ring.r);
   EXPECT_TRUE(Unlocks(ring.r));
   std::string cached = Prop(POLICY_PROP_MD_CACHE_INSTANCE_DATA);
   EXPECT_NE("<null>", cached);

   Creds script(PolicyAuthData_New(POLICY_AUTH_SCRIPT));
   Creds odd(PolicyAuthData_New(9));
   EXPECT_EQ(POLICY_ERROR_INVALID_ARGS, PolicyServerSetKeyInCache(state, script, key));
   Ring none;
   Text oddMsg;
   EXPECT_EQ(POLICY_ERROR_INVALID_ARGS,
             PolicyServerSetupRuntimeAuthInfo(state, locator, odd, key, &none, &oddMsg.p));
   EXPECT_EQ(nullptr, none.r);
   EXPECT_EQ(POLICY_ERROR_INVALID_ARGS, Verify(odd, &none, &oddMsg.p));
   EXPECT_EQ(cached, Prop(POLICY_PROP_MD_CACHE_INSTANCE_DATA));
   EXPECT_TRUE(peer->Calls().empty());

   GoOffline(true);
   Ring offline;
   Text offMsg;
   EXPECT_EQ(0, Verify(pw, &offline, &offMsg.p)) << offMsg.str();
   EXPECT_TRUE(offline.r != nullptr && Unlocks(offline.r));
}

namespace {

// Policy initialisation: offline starts, server changes carried by update files, the
// local update with its resource-set rotation, and the legacy file.
class PolicyInit : public PolicyServerAuth {
protected:
   std::string Resources() { return vm->dir + "/Quv Resources"; }
   std::string Pending() { return vm->dir + "/Quv Resources-update"; }
   std::string Saved() { return vm->dir + "/Quv Resources-sav"; }
   std::string UpdateFile() { return vm->dir + "/" + name + "-update.vmpl"; }

   // A VM on disk and a fresh state that has not read it yet.
   void MakeFiles(const std::string &policyText)
   {
      Policy_DestroyState(state);
      state = nullptr;
      vm.reset(new ManagedVM(tmp.Path(), name, policyText));
      db.reset(new PolicyDb());
      state = db->State();
   }

   PolicyError Init(char **msg)
   {
      return Policy_InitPolicies(state, nullptr, vm->policy.c_str(), locator, vm->ring, msg);
   }

   std::string LocalPolicy()
   {
      return "header.support.version = \"4\"\n"
             "pkgSettings.runtimeCrypto = \"clear\"\n"
             "policySet.authentication.auth = \"password\"\n"
             "metadata.currentAuthentication.auth = \"password\"\n"
             "policySet.updateFrequency = \"30\"\n";
   }

   std::string name = "mvm";
};

} // namespace

// Update frequency -1: nothing is sent while the offline cache holds, 12 once it expired.
TEST_F(PolicyInit, NoContactAtStart)
{
   StartPeer("pw", keyText);
   int64 now = Policy_ComputeCurrentTime();
   for (bool valid : {true, false}) {
      SCOPED_TRACE(valid ? "valid cache" : "expired cache");
      std::string text = PolicyText("clear", "password", "-1") +
                         "metadata.serverConnected = \"0\"\n"
                         "policySet.policyCache.lifetime = \"90\"\n"
                         "metadata.cache.expireTime = \"" +
                         std::to_string(valid ? now + 3600 : now - 60) + "\"\n";
      MakeFiles(text);
      Text msg;
      EXPECT_EQ(valid ? 0 : POLICY_ERROR_CACHE_EXPIRED, Init(&msg)) << msg.str();
      EXPECT_TRUE(state->useServer);
      EXPECT_TRUE(peer->Calls().empty());
   }
   // A state that had the server flag does not lose it to a file without it.
   PolicyState *keeps = db->State();
   ASSERT_TRUE(keeps->useServer);
   MakeFiles(LocalPolicy());
   Policy_DestroyState(state);
   state = keeps;
   Text msg;
   EXPECT_EQ(POLICY_ERROR_BAD_STATE, Init(&msg));
}

// A start with the server: session, policies and instance information, then the server's
// policy set in the file.
TEST_F(PolicyInit, OnlineStartFetchesThePolicies)
{
   StartPeer("pw", keyText);
   MakeFiles(PolicyText("clear", "password"));
   Text msg;
   ASSERT_EQ(0, Init(&msg)) << msg.str();
   std::vector<std::string> methods = Methods();
   ASSERT_GE(methods.size(), 3u);
   EXPECT_EQ("SessionOpen", methods[0]);
   EXPECT_EQ("PolicyRetrieve", methods[1]);
   EXPECT_EQ("InstanceInfo", methods[2]);
   EXPECT_NE(nullptr, state->session);
}

// Server changes an update file carries, applied to a connected state.
TEST_F(PolicyInit, ServerChangeFromTheUpdateFile)
{
   StartPeer("pw", keyText);
   const std::string port = std::to_string(peer->Port());
   struct Case {
      const char *what;
      std::string update;
      PolicyError result;
      bool sessionKept;
   } cases[] = {
      {"frequency only", "updateFrequency = \"60\"\n", 0, true},
      {"same server, new certificate",
       "policyServer.hostname = \"127.0.0.1\"\npolicyServer.port = \"" + port +
          "\"\npolicyServer.secure = \"TRUE\"\npolicyServer.certHash = \"bmV3aGFzaA==\"\n",
       0, false},
      {"secure without a hash",
       "policyServer.hostname = \"other.invalid\"\npolicyServer.port = \"443\"\n"
       "policyServer.secure = \"TRUE\"\n",
       POLICY_ERROR_BAD_STATE, true},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      MakeVM(name.c_str(), "clear", "password");
      ASSERT_TRUE(WriteDict(UpdateFile(),
                            "version = \"4\"\npolicyServer.useServer = \"TRUE\"\n" + c.update,
                            vm->ring));
      mkdir(Pending().c_str(), 0700);
      ASSERT_TRUE(mgmtpeer::WriteFile(Pending() + "/quv.crt", "NEW CERT"));
      ASSERT_TRUE(mgmtpeer::WriteFile(Resources() + "/quv.crt", "OLD CERT"));
      Text msg;
      EXPECT_EQ(c.result, PolicyHandleServerUpdate(state, locator, vm->ring, &msg.p));
      EXPECT_EQ(c.sessionKept, state->session != nullptr);
      EXPECT_EQ("4", Int(POLICY_PROP_HDR_VERSION));
      EXPECT_EQ("127.0.0.1", Prop(POLICY_PROP_HDR_SERVER_HOSTNAME));
      EXPECT_EQ(port, Int(POLICY_PROP_HDR_SERVER_PORT));
      DictFile onDisk = ReadDict(vm->policy, vm->ring);
      if (std::string(c.what) == "frequency only") {
         EXPECT_EQ("60", Int(POLICY_PROP_PS_UPDATE_FREQUENCY));
         EXPECT_EQ("60", onDisk.entries["policySet.updateFrequency"]);
         EXPECT_EQ("OLD CERT", mgmtpeer::ReadFile(Resources() + "/quv.crt"));
      } else if (c.result == 0) {
         EXPECT_EQ("NEW CERT", mgmtpeer::ReadFile(Resources() + "/quv.crt"));
         EXPECT_EQ("bmV3aGFzaA==", Prop(POLICY_PROP_HDR_SERVER_CERT_HASH));
         EXPECT_TRUE(Flag(POLICY_PROP_HDR_SERVER_SECURE));
         EXPECT_TRUE(Prop(POLICY_PROP_MD_SESSION) == "<null>" ||
                     Prop(POLICY_PROP_MD_SESSION).empty());
         EXPECT_EQ("bmV3aGFzaA==", onDisk.entries["header.policyServer.certHash"]);
      }
      oracle::Shell("rm -rf '" + Pending() + "'");
   }
}

// Without a server the update's policy set is applied and its file consumed; a new
// resource set replaces the current one, or, when it does not load, both go back. The
// policy set may come under "policySet." entries or, as packaging writes an update, alone.
TEST_F(PolicyInit, LocalUpdateAndResourceRotation)
{
   struct Case {
      bool goodSignatures;
      const char *update;
   } cases[] = {
      {true, "version = \"4\"\npolicySet.updateFrequency = \"77\"\n"
             "policySet.authentication.auth = \"password\"\n"},
      {false, "version = \"4\"\npolicySet.updateFrequency = \"77\"\n"
              "policySet.authentication.auth = \"password\"\n"},
      {true, "updateFrequency = \"77\"\nauthentication.auth = \"password\"\n"},
   };
   for (const Case &c : cases) {
      bool goodSignatures = c.goodSignatures;
      SCOPED_TRACE(c.update);
      MakeFiles(LocalPolicy());
      ASSERT_TRUE(WriteDict(UpdateFile(), c.update, vm->ring));
      ASSERT_TRUE(mgmtpeer::WriteFile(Resources() + "/old.txt", "old"));
      mkdir(Pending().c_str(), 0700);
      ASSERT_TRUE(mgmtpeer::WriteFile(Pending() + "/new.txt", "new"));
      if (goodSignatures) {
         ASSERT_TRUE(WriteDict(Pending() + "/quv.sig", "", nullptr));
      } else {
         ASSERT_TRUE(mgmtpeer::WriteFile(Pending() + "/quv.sig", "\x01\x02 = = \"\n\xff"));
      }
      Text msg;
      PolicyError err = Init(&msg);
      EXPECT_FALSE(File_Exists(Saved().c_str()));
      if (goodSignatures) {
         EXPECT_EQ(0, err) << msg.str();
         EXPECT_EQ("77", Int(POLICY_PROP_PS_UPDATE_FREQUENCY));
         EXPECT_EQ("4", Int(POLICY_PROP_HDR_VERSION));
         EXPECT_FALSE(File_Exists(UpdateFile().c_str()));
         EXPECT_TRUE(File_Exists((Resources() + "/new.txt").c_str()));
         EXPECT_FALSE(File_Exists(Pending().c_str()));
         EXPECT_EQ("77", ReadDict(vm->policy, vm->ring).entries["policySet.updateFrequency"]);
      } else {
         EXPECT_NE(0, err);
         EXPECT_TRUE(File_Exists((Resources() + "/old.txt").c_str()));
         EXPECT_TRUE(File_Exists((Pending() + "/new.txt").c_str()));
         EXPECT_TRUE(File_Exists(UpdateFile().c_str()));
      }
      name += "x";
   }
}

// A legacy policy file is carried into the policy at the start and then removed; one that
// cannot be read fails the start with the upgrade message and stays.
TEST_F(PolicyInit, LegacyFileIsMigratedOrKept)
{
   MakeFiles(LocalPolicy());
   std::string legacy = vm->dir + "/" + name + "-legacy.vmpl";
   ASSERT_TRUE(WriteDict(legacy, "support.version = \"1\"\n", vm->ring));
   Text msg;
   EXPECT_EQ(POLICY_ERROR_BAD_STATE, Init(&msg));
   EXPECT_NE(std::string::npos, msg.str().find("There was an error upgrading this")) << msg.str();
   EXPECT_TRUE(File_Exists(legacy.c_str()));

   ASSERT_TRUE(WriteDict(legacy, "support.version = \"1\"\nauthentication.keyLocator = "
                                 "\"explicit\"\nencryption.encrypted = \"TRUE\"\n", vm->ring));
   Text ok;
   EXPECT_EQ(0, Init(&ok)) << ok.str();
   EXPECT_FALSE(File_Exists(legacy.c_str()));
   DictFile saved = ReadDict(vm->policy, vm->ring);
   EXPECT_EQ("password", saved.entries["metadata.currentAuthentication.auth"]);
   EXPECT_EQ("1", saved.entries["metadata.needsUpgrade"]);
}

// An update that changes the authentication waits for a policy update instead of taking
// the new resource set; recovery keys that are both in use must both be there.
TEST_F(PolicyInit, UpdatesThatWaitOrFail)
{
   struct Case {
      const char *what;
      std::string policyExtra;
      std::string update;   // "" for no update file
      PolicyError result;
      bool needsUpdate;
   } cases[] = {
      {"authentication changes", "",
       "version = \"4\"\npolicySet.authentication.auth = \"none\"\n", 0, true},
      {"recovery in use without keys",
       "policySet.authentication.recovery.useRecovery = \"1\"\n"
       "metadata.currentAuthentication.recovery.useRecovery = \"1\"\n",
       "", POLICY_ERROR_BAD_STATE, false},
      {"recovery switched on", "policySet.authentication.recovery.useRecovery = \"1\"\n", "", 0,
       true},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      MakeFiles(LocalPolicy() + c.policyExtra);
      if (!c.update.empty()) {
         ASSERT_TRUE(WriteDict(UpdateFile(), c.update, vm->ring));
      }
      ASSERT_TRUE(mgmtpeer::WriteFile(Resources() + "/old.txt", "old"));
      mkdir(Pending().c_str(), 0700);
      ASSERT_TRUE(mgmtpeer::WriteFile(Pending() + "/new.txt", "new"));
      Text msg;
      EXPECT_EQ(c.result, Init(&msg.p));
      EXPECT_EQ(c.needsUpdate, Flag(POLICY_PROP_MD_NEEDS_POLICY_UPDATE));
      // The current set stays: the new one waits under its own name.
      EXPECT_TRUE(File_Exists((Resources() + "/old.txt").c_str()));
      EXPECT_TRUE(File_Exists((Pending() + "/new.txt").c_str()));
      name += "y";
   }
}

// A server change that cannot be applied ends the start with the update-failure message.
TEST_F(PolicyInit, FailedServerChangeEndsTheStart)
{
   StartPeer("pw", keyText);
   MakeFiles(PolicyText("clear", "password"));
   ASSERT_TRUE(WriteDict(UpdateFile(),
                         "version = \"4\"\npolicyServer.useServer = \"TRUE\"\n"
                         "policyServer.hostname = \"other.invalid\"\n"
                         "policyServer.port = \"443\"\npolicyServer.secure = \"TRUE\"\n",
                         vm->ring));
   Text msg;
   EXPECT_EQ(POLICY_ERROR_BAD_STATE, Init(&msg));
   EXPECT_NE(std::string::npos, msg.str().find("There was an error updating this")) << msg.str();
   EXPECT_TRUE(peer->Calls().empty());
   EXPECT_TRUE(File_Exists(UpdateFile().c_str()));
}
