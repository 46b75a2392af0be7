// The management-server side of the policy engine against the python stand-in server:
// status translation and the connection status, sessions with the offline fallback, the
// policy retrieval inside one transaction, host information and the MAC pool.
#include <gtest/gtest.h>

#include <poll.h>
#include <time.h>

#include <chrono>
#include <future>
#include <string>

#include "logCapture.h"
#include "oracle.h"
#include "pollInterface.h"
#include "policyServerInt.h"
#include "policyTestUtil.h"
#include "productState.h"
#include "quvsclib.h"
#include "vthread.h"

using namespace policytest;

namespace {

const char kSeed[] = R"({
  "policies": {"pkg-1": ["updateFrequency = \"30\"\npolicyCache.lifetime = \"-1\"\n", "",
                          {"authType": 2, "sessionLifetime": 0}],
               "pkg-bad": ["updateFrequency = \"30\"\n", "", {"authType": 7, "sessionLifetime": 0}]},
  "instances": {"inst-1": {"uuid": "inst-1", "package_uuid": "pkg-1", "state": 65536}}
})";

class PolicyServer : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_TRUE(QuvSC_Init(nullptr));
      peer.reset(new mgmtpeer::Peer(tmp.Path(), "", "", kSeed));
      ASSERT_GT(peer->Port(), 0);
      Quv_SetResourcesBaseDir(tmp.Path().c_str());
      Configure(peer->Port(), "pkg-1");
   }
   void TearDown() override { Policy_DestroyState(state); }

   // A fresh state whose header names the server (the use-server flag is read at creation).
   void Configure(int port, const char *package)
   {
      Policy_DestroyState(state);
      PolicyState *s = db.State();
      ASSERT_EQ(0, Policy_SetProperties(s, POLICY_PROP_HDR_SERVER_HOSTNAME, "127.0.0.1",
                                        POLICY_PROP_HDR_SERVER_PORT, (int32)port,
                                        POLICY_PROP_HDR_SERVER_SECURE, FALSE,
                                        POLICY_PROP_HDR_USE_SERVER, TRUE,
                                        POLICY_PROP_MD_PACKAGEID, package,
                                        POLICY_PROP_MD_INSTANCEID, "inst-1", POLICY_PROP_END));
      Policy_DestroyState(s);
      state = db.State();
      ASSERT_TRUE(state->useServer);
   }

   // The offline cache: -1 never expires; otherwise a lifetime and an expiry in the past.
   void SetCache(int32 lifetime, bool valid)
   {
      int64 now = Policy_ComputeCurrentTime();
      ASSERT_EQ(0, Policy_SetProperties(state, POLICY_PROP_PS_CACHE_LIFETIME, lifetime,
                                        POLICY_PROP_MD_CACHE_EXPIRE_TIME,
                                        (int64)(valid ? now + 3600 : now - 60),
                                        POLICY_PROP_PS_CACHE_EXPIRE_TEXT, "Call the desk.",
                                        POLICY_PROP_END));
   }

   Bool Connected()
   {
      Bool c = 2;
      EXPECT_EQ(0, Policy_GetProperties(state, POLICY_PROP_MD_SERVER_CONNECTED, &c,
                                        POLICY_PROP_END));
      return c;
   }

   std::string Prop(int index)
   {
      Text t;
      Policy_GetProperties(state, index, &t, POLICY_PROP_END);
      return t.str();
   }

   // The calls of one method the peer saw, as JSON lines.
   std::vector<std::string> CallsOf(const std::string &method)
   {
      std::vector<std::string> out;
      for (const std::string &l : peer->Calls()) {
         if (l.find("\"QuvSC." + method + "\"") != std::string::npos) {
            out.push_back(l);
         }
      }
      return out;
   }

   mgmtpeer::TempDir tmp;
   std::unique_ptr<mgmtpeer::Peer> peer;
   PolicyDb db;
   PolicyState *state = nullptr;
};

} // namespace

// The status text without its message id.
std::string
StatusText(int status)
{
   std::string t = QuvSC_Err2MsgString(status);
   size_t close = t.find(')');
   return t.rfind("@&!*@*@(", 0) == 0 && close != std::string::npos ? t.substr(close + 1) : t;
}

// Each status: result, message and the connection status it leaves, with no offline
// cache to fall back on.
TEST_F(PolicyServer, StatusTranslation)
{
   struct Case {
      int status;
      int word;
      PolicyError result;
      std::string message;   // a part of it; "" for none
      Bool connected;
   } cases[] = {
      {0, 0, 0, "", TRUE},
      {2, 0, POLICY_ERROR_SERVER, "Server internal error.", TRUE},
      {4, 0, POLICY_ERROR_SERVER, "is incompatible with this version of", FALSE},
      {6, 0, POLICY_ERROR_INVALID_SESSION, "Invalid session.", FALSE},
      {10, 0, POLICY_ERROR_AUTH_FAILED, "The credentials that you entered are invalid.", TRUE},
      {12, 0, POLICY_ERROR_SERVER, "has been locked out", TRUE},
      {15, 0, POLICY_ERROR_NEEDS_PW_CHANGE, "Your password is expired.", TRUE},
      {20, 0, POLICY_ERROR_AUTH_FAILED, StatusText(20).c_str(), TRUE},
      {21, 0, POLICY_ERROR_SERVER, "This Quv instance no longer exists", TRUE},
      {30, 0, 0, "", TRUE},
      {30, 1, POLICY_ERROR_REVOKED, "has been revoked by the Quv administrator.", TRUE},
      {30, 4, POLICY_ERROR_NOT_ALLOWED, "", TRUE},
      {30, 5, POLICY_ERROR_REVOKED, "has been revoked", TRUE},
      {37, 0, POLICY_ERROR_SERVER, "The MAC pool for this Quv has been exhausted.", TRUE},
      {38, 0, POLICY_ERROR_SERVER_UNREACHABLE, "has been unable to contact", FALSE},
      {39, 0, POLICY_ERROR_CERTIFICATE, "appears to have been tampered with.", TRUE},
      {3, 0, POLICY_ERROR_SERVER, StatusText(3).c_str(), FALSE},
      {40, 0, POLICY_ERROR_SERVER, "", FALSE},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE("status " + std::to_string(c.status) + " word " + std::to_string(c.word));
      Text msg;
      EXPECT_EQ(c.result, PolicyHandleQuvScError(state, c.status, FALSE, c.word, &msg));
      if (c.message.empty()) {
         if (c.status != 40) {
            EXPECT_EQ("<null>", msg.str());
         }
      } else {
         EXPECT_NE(std::string::npos, msg.str().find(c.message)) << msg.str();
      }
      EXPECT_EQ(c.connected, Connected());
   }
   Text msg;
   PolicyHandleQuvScError(state, 4, FALSE, 0, &msg);
   EXPECT_NE(std::string::npos, msg.str().find(ProductState_GetName())) << msg.str();
}

// A message already in the slot stays, except status 4's, which replaces it at once;
// statuses 14 and 15 mark that the password must change.
TEST_F(PolicyServer, MessageSlotAndPasswordChange)
{
   Text msg;
   msg.p = strdup("earlier");
   EXPECT_EQ(POLICY_ERROR_AUTH_FAILED, PolicyHandleQuvScError(state, 10, FALSE, 0, &msg));
   EXPECT_EQ("earlier", msg.str());
   EXPECT_EQ(POLICY_ERROR_SERVER, PolicyHandleQuvScError(state, 4, FALSE, 0, &msg));
   EXPECT_NE("earlier", msg.str());

   EXPECT_EQ(POLICY_ERROR_NEEDS_PW_CHANGE, PolicyHandleQuvScError(state, 14, FALSE, 0, nullptr));
   Bool needs = FALSE;
   ASSERT_EQ(0, Policy_GetProperties(state, POLICY_PROP_EFFECT_NEEDS_PW_CHANGE, &needs,
                                     POLICY_PROP_END));
   EXPECT_TRUE(needs);
}

// An offline status with the cache valid is suppressed (logged); with it expired the
// texts name the lifetime, or only the expire text when the lifetime gives none.
TEST_F(PolicyServer, OfflineCacheSuppressesOrExplains)
{
   LogCapture log;
   SetCache(90, true);
   Text msg;
   EXPECT_EQ(0, PolicyHandleQuvScError(state, 38, TRUE, 0, &msg));
   EXPECT_EQ("<null>", msg.str());
   EXPECT_FALSE(Connected());
   EXPECT_TRUE(log.Has("PolicyHandleQuvScError: Suppressed quvsc error 38 because cache is "
                       "still valid."));
   Text msg4;
   EXPECT_EQ(0, PolicyHandleQuvScError(state, 4, TRUE, 0, &msg4));
   EXPECT_EQ("<null>", msg4.str());

   SetCache(90, false);
   Text expired;
   EXPECT_EQ(POLICY_ERROR_SERVER_UNREACHABLE, PolicyHandleQuvScError(state, 38, TRUE, 0, &expired));
   char *life = PolicyFormatMinutes(90);
   EXPECT_NE(std::string::npos,
             expired.str().find(std::string("Management Server for ") + life)) << expired.str();
   free(life);
   EXPECT_NE(std::string::npos, expired.str().find("Call the desk.")) << expired.str();

   SetCache(0, false);
   Text noLife;
   EXPECT_EQ(POLICY_ERROR_SERVER_UNREACHABLE, PolicyHandleQuvScError(state, 38, TRUE, 0, &noLife));
   EXPECT_NE(std::string::npos,
             noLife.str().find("unable to contact its Quv Management Server. Check")) << noLife.str();
   EXPECT_NE(std::string::npos, noLife.str().find("Call the desk.")) << noLife.str();

   // An offline status with a message of its own keeps it, replacing what was there.
   Text own;
   own.p = strdup("earlier");
   EXPECT_EQ(POLICY_ERROR_SERVER, PolicyHandleQuvScError(state, 4, TRUE, 0, &own));
   EXPECT_NE(std::string::npos, own.str().find("is incompatible")) << own.str();
}

// A session start stores its exported session; with the server gone and the cache valid
// the stored session is imported, and without a stored one the start fails.
TEST_F(PolicyServer, StartSessionAndOfflineFallback)
{
   Text msg;
   ASSERT_EQ(0, PolicyServerStartSession(state, &msg));
   ASSERT_NE(nullptr, state->session);
   EXPECT_TRUE(Connected());
   std::string sid = QuvSC_GetSessionId(state->session);
   EXPECT_FALSE(sid.empty());
   std::string stored = Prop(POLICY_PROP_MD_SESSION);
   EXPECT_NE("<null>", stored);
   EXPECT_EQ(0, PolicyServerStartSession(state, nullptr));   // kept while it is there
   EXPECT_EQ(1u, CallsOf("SessionOpen").size());
   EXPECT_TRUE(PolicyServerIsPwdChangeCapable(state));
   EXPECT_EQ(0, PolicyServerCloseSession(state));
   EXPECT_EQ(nullptr, state->session);
   EXPECT_EQ(1u, CallsOf("SessionClose").size());

   peer->Stop();
   SetCache(-1, true);
   ASSERT_EQ(0, PolicyServerStartSession(state, &msg));
   ASSERT_NE(nullptr, state->session);
   EXPECT_EQ(sid, QuvSC_GetSessionId(state->session));
   EXPECT_FALSE(Connected());
   PolicyServerCloseSession(state);

   ASSERT_EQ(0, Policy_SetProperties(state, POLICY_PROP_MD_SESSION, "", POLICY_PROP_END));
   EXPECT_EQ(POLICY_ERROR_SERVER, PolicyServerStartSession(state, nullptr));

   SetCache(60, false);
   Text expired;
   EXPECT_EQ(POLICY_ERROR_SERVER_UNREACHABLE, PolicyServerStartSession(state, &expired));
   EXPECT_NE(std::string::npos, expired.str().find("unable to contact")) << expired.str();
}

TEST_F(PolicyServer, CreateSessionNeedsEndpointAndCertificate)
{
   ASSERT_EQ(0, Policy_SetProperties(state, POLICY_PROP_HDR_SERVER_PORT, (int32)0, POLICY_PROP_END));
   EXPECT_EQ(POLICY_ERROR_BAD_STATE, PolicyServerCreateSession(state, tmp.Path().c_str()));
   ASSERT_EQ(0, Policy_SetProperties(state, POLICY_PROP_HDR_SERVER_PORT, (int32)443,
                                     POLICY_PROP_HDR_SERVER_SECURE, TRUE, POLICY_PROP_END));
   EXPECT_EQ(POLICY_ERROR_CERTIFICATE, PolicyServerCreateSession(state, tmp.Path().c_str()));
   ASSERT_EQ(0, Policy_SetProperties(state, POLICY_PROP_HDR_SERVER_CERT_HASH, "!!not base64",
                                     POLICY_PROP_END));
   EXPECT_EQ(POLICY_ERROR_CERTIFICATE, PolicyServerCreateSession(state, tmp.Path().c_str()));
   EXPECT_EQ(POLICY_ERROR_INVALID_ARGS, PolicyServerCreateSession(nullptr, nullptr));
   // The start goes on without a session: the server is not asked and the session is
   // invalid.
   peer->ClearCalls();
   EXPECT_EQ(POLICY_ERROR_INVALID_SESSION, PolicyServerStartSession(state, nullptr));
   EXPECT_TRUE(peer->Calls().empty());
   EXPECT_EQ(nullptr, state->session);
}

// Get-all stores the policy set, its authentication name and the instance bits in one
// transaction; a peer that closes after PolicyRetrieve leaves everything as it was.
TEST_F(PolicyServer, GetAllPoliciesInOneTransaction)
{
   ASSERT_EQ(0, PolicyServerStartSession(state, nullptr));
   ASSERT_EQ(0, Vmdb_BeginTransaction(state->ctx));
   EXPECT_EQ(0, PolicyServerGetPolicySet(state, nullptr));
   EXPECT_EQ(0, PolicyServerHandleCommit(state, 0, FALSE));
   EXPECT_EQ("password", Prop(POLICY_PROP_PS_AUTH));
   int32 freq = 0;
   ASSERT_EQ(0, Policy_GetProperties(state, POLICY_PROP_PS_UPDATE_FREQUENCY, &freq,
                                     POLICY_PROP_END));
   EXPECT_EQ(30, freq);
   EXPECT_EQ(POLICY_ERROR_VMDB, PolicyServerGetPolicySet(state, nullptr));   // no transaction

   // Instance information alone, in its own transaction.
   ASSERT_EQ(0, Vmdb_BeginTransaction(state->ctx));
   EXPECT_EQ(0, PolicyServerGetInstanceInfo(state, nullptr));
   EXPECT_EQ(0, PolicyServerHandleCommit(state, 0, FALSE));
   Bool reset = FALSE;
   Bool revoked = TRUE;
   ASSERT_EQ(0, Policy_GetProperties(state, POLICY_PROP_EFFECT_PASSWORD_RESET, &reset,
                                     POLICY_PROP_MD_REVOKED, &revoked, POLICY_PROP_END));
   EXPECT_TRUE(reset);
   EXPECT_FALSE(revoked);

   // The server answers the policies, then drops the connection at InstanceInfo: the
   // offline cache is valid, so the result is 0, but nothing of the refresh is kept.
   ASSERT_EQ(0, Policy_SetProperties(state, POLICY_PROP_PS_UPDATE_FREQUENCY, (int32)12,
                                     POLICY_PROP_PS_AUTH, "none", POLICY_PROP_END));
   peer->SetModes(R"({"InstanceInfo": {"close": true}})");
   peer->ClearCalls();
   Text msg;
   EXPECT_EQ(0, PolicyServerGetAllPolicies(state, &msg)) << msg.str();
   EXPECT_EQ(1u, CallsOf("PolicyRetrieve").size());
   EXPECT_FALSE(CallsOf("InstanceInfo").empty());   // the client may try once more
   EXPECT_EQ("12", db.Get(std::string(kVmRoot) + "policySet/updateFrequency"));
   EXPECT_EQ("none", Prop(POLICY_PROP_PS_AUTH));
   EXPECT_FALSE(Connected());
}

// A policy set whose authentication type has no name fails with 16 and stores nothing.
TEST_F(PolicyServer, UnknownAuthTypeStoresNothing)
{
   Configure(peer->Port(), "pkg-bad");
   ASSERT_EQ(0, PolicyServerStartSession(state, nullptr));
   ASSERT_EQ(0, Policy_SetProperties(state, POLICY_PROP_PS_UPDATE_FREQUENCY, (int32)12,
                                     POLICY_PROP_PS_AUTH, "none", POLICY_PROP_END));
   Text msg;
   EXPECT_EQ(POLICY_ERROR_BAD_STATE, PolicyServerGetAllPolicies(state, &msg));
   EXPECT_NE(std::string::npos, msg.str().find("An internal error occured")) << msg.str();
   EXPECT_EQ("12", db.Get(std::string(kVmRoot) + "policySet/updateFrequency"));
   EXPECT_EQ("none", Prop(POLICY_PROP_PS_AUTH));
}

// A refresh with interval 0 contacts nobody; with an interval it fetches policies and
// instance, then reports the host's address: the first non-loopback IPv4 of the host
// name as the system resolver gives it.
TEST_F(PolicyServer, RefreshAndHostInformation)
{
   ASSERT_EQ(0, PolicyServerStartSession(state, nullptr));
   peer->ClearCalls();
   ASSERT_EQ(0, Policy_SetProperties(state, POLICY_PROP_PS_UPDATE_FREQUENCY, (int32)0,
                                     POLICY_PROP_END));
   EXPECT_EQ(0, PolicyServerRefreshPolicies(state));
   EXPECT_TRUE(peer->Calls().empty());

   ASSERT_EQ(0, Policy_SetProperties(state, POLICY_PROP_PS_UPDATE_FREQUENCY, (int32)5,
                                     POLICY_PROP_END));
   EXPECT_EQ(0, PolicyServerRefreshPolicies(state));
   EXPECT_EQ(1u, CallsOf("PolicyRetrieve").size());
   EXPECT_EQ(1u, CallsOf("InstanceInfo").size());
   auto host = CallsOf("InstanceSetHostInfo");
   ASSERT_EQ(1u, host.size());

   std::string out = oracle::Shell("getent ahostsv4 \"$(hostname)\" | awk '$1 != \"127.0.0.1\" {print $1; exit}'");
   while (!out.empty() && out.back() == '\n') {
      out.pop_back();
   }
   EXPECT_NE(std::string::npos, host[0].find("\"ip\": \"" + out + "\"")) << host[0];
}

// The pool: an address, or none when the server has no pool for this instance.
TEST_F(PolicyServer, MacAddressFromPool)
{
   ASSERT_EQ(0, PolicyServerStartSession(state, nullptr));
   Text msg;
   char *mac = nullptr;
   peer->SetModes(R"({"MacAddressRequest": {"status": 24}})");
   EXPECT_EQ(0, PolicyGetMACAddressFromPool(state, &mac, &msg));
   EXPECT_EQ(nullptr, mac);
   peer->SetModes(R"({"MacAddressRequest": {"status": 0, "results": ["00:50:56:01:02:03"]}})");
   EXPECT_EQ(0, PolicyGetMACAddressFromPool(state, &mac, &msg));
   EXPECT_STREQ("00:50:56:01:02:03", mac);
   free(mac);
   mac = nullptr;
   peer->SetModes(R"({"MacAddressRequest": {"status": 37}})");
   EXPECT_EQ(POLICY_ERROR_SERVER, PolicyGetMACAddressFromPool(state, &mac, &msg));
   EXPECT_NE(std::string::npos,
             msg.str().find("error setting up this Quv's MAC address: The MAC pool")) << msg.str();
}

namespace {

struct Completion {
   bool done = false;
   PolicyError result = -1;
};
Completion *gCompletion;

void
Completed(void *, PolicyError result)
{
   gCompletion->done = true;
   gCompletion->result = result;
}

} // namespace

// A refresh on a worker runs on a clone of the state: the server sees the caller's
// session id, and the completion comes back on the poll loop.
TEST_F(PolicyServer, WorkerRefreshUsesTheSessionClone)
{
   if (VThread_CurID() != 0) {
      VThread_Init(0, "main");
   }
   ASSERT_EQ(0, PolicyServerStartSession(state, nullptr));
   std::string sid = QuvSC_GetSessionId(state->session);
   ASSERT_EQ(0, Policy_SetProperties(state, POLICY_PROP_PS_UPDATE_FREQUENCY, (int32)5,
                                     POLICY_PROP_END));
   Poll_InitSimple();
   ASSERT_EQ(0, Policy_AsyncOpsInit());
   Completion c;
   gCompletion = &c;
   peer->ClearCalls();
   ASSERT_EQ(0, Policy_ServerStartRefreshPolicies(state, Completed));
   Bool exitFlag = FALSE;
   for (int i = 0; i < 300 && !c.done; i++) {
      Poll_LoopTimeout(FALSE, &exitFlag, POLL_CLASS_MAIN, 100000);
   }
   Policy_AsyncOpsExit();
   Poll_Exit();
   ASSERT_TRUE(c.done);
   EXPECT_EQ(0, c.result);
   auto calls = CallsOf("PolicyRetrieve");
   ASSERT_EQ(1u, calls.size());
   EXPECT_NE(std::string::npos, calls[0].find("\"params\": [\"" + sid + "\"")) << calls[0];
   // The refresh verifies the instance before it reports the host.
   std::vector<std::string> order;
   for (const std::string &l : peer->Calls()) {
      for (const char *m : {"InstanceGetState", "InstanceGetKey", "InstanceVerify",
                            "InstanceSetHostInfo"}) {
         if (l.find(std::string("\"QuvSC.") + m + "\"") != std::string::npos) {
            order.push_back(m);
         }
      }
   }
   EXPECT_EQ((std::vector<std::string>{"InstanceGetState", "InstanceGetKey", "InstanceVerify",
                                       "InstanceSetHostInfo"}),
             order);
   EXPECT_NE(nullptr, state->session);   // the caller's session is its own still
}

// A server that accepts the session start and never answers: the worker's call ends at the
// client's time-out, so the exit that joins the worker ends too (it used to hang for ever).
// The operation finished during the exit and is reaped without its completion.
TEST_F(PolicyServer, ExitEndsWhileTheServerNeverAnswers)
{
   if (VThread_CurID() != 0) {
      VThread_Init(0, "main");
   }
   peer->SetModes(R"({"SessionOpen": {"silent": true}})");
   Poll_InitSimple();
   ASSERT_EQ(0, Policy_AsyncOpsInit());
   Completion c;
   gCompletion = &c;
   ASSERT_EQ(0, PolicyServerStartSessionAsync(state, Completed, nullptr));
   // The request has reached the server before the exit starts (bounded wait on its log).
   for (int i = 0; i < 500 && CallsOf("SessionOpen").empty(); i++) {
      struct timespec ts = {0, 20 * 1000 * 1000};
      nanosleep(&ts, nullptr);
   }
   ASSERT_EQ(1u, CallsOf("SessionOpen").size());
   auto exited = std::async(std::launch::async, [] { Policy_AsyncOpsExit(); });
   // The client's time-out (20 s) and a margin for a loaded machine; past it the peer is
   // stopped, which answers the call, so the test ends either way.
   bool ended = exited.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
   EXPECT_TRUE(ended) << "the exit is still joining the worker";
   if (!ended) {
      peer->Stop();
   }
   exited.get();
   Poll_Exit();
   EXPECT_FALSE(c.done);
}

/*
 * The guest's address, name and MAC address go to the server only when one of them
 * changed (ignoring case); an address the guest lost ("0.0.0.0") is sent as the last one
 * reported; nothing goes while image customisation is still to run. The periodic refresh
 * reports the guest the same way.
 */
TEST_F(PolicyServer, GuestInformationGoesOnlyWhenItChanged)
{
   ASSERT_EQ(0, PolicyServerStartSession(state, nullptr));
   const std::string g = "/vm/#1/guest/guestInfo/config/";
   auto guest = [&](const char *ip, const char *name) {
      ASSERT_EQ(0, Vmdb_Set(db.ctx, (g + "ip").c_str(), ip));
      ASSERT_EQ(0, Vmdb_Set(db.ctx, (g + "dnsName").c_str(), name));
   };
   ASSERT_EQ(0, Vmdb_Set(db.ctx, (g + "nicInfo/#1/macAddress").c_str(), "00:50:56:00:00:07"));
   ASSERT_EQ(0, Vmdb_Set(db.ctx, (g + "nicInfo/#1/ipList/#1/ipAddress").c_str(), "10.0.0.7"));
   struct Step {
      const char *what;
      const char *ip, *name;
      bool imcRequired;
      const char *sentIp, *sentName;   // nullptr: nothing is sent
   } steps[] = {
      {"first report", "10.0.0.7", "guest-a", false, "10.0.0.7", "guest-a"},
      {"unchanged", "10.0.0.7", "guest-a", false, nullptr, nullptr},
      {"only the case differs", "10.0.0.7", "GUEST-A", false, nullptr, nullptr},
      {"customisation still due", "10.0.0.7", "guest-b", true, nullptr, nullptr},
      {"renamed, address lost", "0.0.0.0", "guest-b", false, "10.0.0.7", "guest-b"},
   };
   for (const Step &s : steps) {
      SCOPED_TRACE(s.what);
      guest(s.ip, s.name);
      ASSERT_EQ(0, PolicyImcSetRequiredFlag(state, s.imcRequired));
      peer->ClearCalls();
      EXPECT_EQ(0, Policy_ServerRefreshGuestInfo(state));
      auto sent = CallsOf("InstanceSetGuestInfo");
      if (s.sentIp == nullptr) {
         EXPECT_TRUE(sent.empty()) << sent[0];
         continue;
      }
      ASSERT_EQ(1u, sent.size());
      EXPECT_NE(std::string::npos, sent[0].find(std::string("\"ip\": \"") + s.sentIp + "\""))
         << sent[0];
      EXPECT_NE(std::string::npos,
                sent[0].find(std::string("\"machineName\": \"") + s.sentName + "\""))
         << sent[0];
      EXPECT_NE(std::string::npos, sent[0].find("\"macAddress\": \"00:50:56:00:00:07\""))
         << sent[0];
      EXPECT_EQ(s.sentIp, Prop(POLICY_PROP_MD_REPORTED_GUEST_IP));
      EXPECT_EQ(s.sentName, Prop(POLICY_PROP_MD_REPORTED_NAME));
      EXPECT_EQ("00:50:56:00:00:07", Prop(POLICY_PROP_MD_REPORTED_MAC));
   }

   // The periodic refresh: a new address is reported with the policies, then not again.
   ASSERT_EQ(0, Policy_SetProperties(state, POLICY_PROP_PS_UPDATE_FREQUENCY, (int32)5,
                                     POLICY_PROP_END));
   guest("10.0.0.9", "guest-b");
   ASSERT_EQ(0, Vmdb_Set(db.ctx, (g + "nicInfo/#1/ipList/#1/ipAddress").c_str(), "10.0.0.9"));
   for (size_t expected : {1u, 0u}) {
      peer->ClearCalls();
      EXPECT_EQ(0, PolicyServerRefreshPolicies(state));
      EXPECT_EQ(1u, CallsOf("PolicyRetrieve").size());
      auto sent = CallsOf("InstanceSetGuestInfo");
      ASSERT_EQ(expected, sent.size());
      if (expected != 0) {
         EXPECT_NE(std::string::npos, sent[0].find("\"ip\": \"10.0.0.9\"")) << sent[0];
      }
   }
}
