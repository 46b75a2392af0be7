// The server's methods on the wire, read back from the peer's own log: method names, the
// session id first, arguments in order, "" for absent strings, 64-bit values as the
// base64 of 8 little-endian bytes, credentials and query members in order. Answers: the
// results read in order, malformed records refused with 2 and nothing handed out, and the
// refusals that send nothing at all.
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "oracle.h"
#include "quvscTestUtil.h"

using namespace quvsctest;

namespace {

const char kSeed[] = R"({
  "instances": {"inst-1": {"uuid": "inst-1", "package_uuid": "pkg-1", "package_name": "Pkg",
                           "quv_uuid": "quv-1", "quv_name": "Quv", "creatorName": "admin",
                           "creatorType": 2, "lastPolicyCheck": 1700000000123,
                           "revocationDate": -1, "replacementDate": 0, "state": 65541,
                           "hostInfo.hostname": "host", "guestInfo.status": 3, "preview": 1,
                           "custom9": "nine"},
                "inst-2": {"uuid": "inst-2", "quv_uuid": "quv-1"}},
  "instance_passwords": {"inst-1": "s3cret"},
  "instance_keys": {"inst-1": "key-of-inst-1"},
  "policies": {"pkg-1": ["policy text", "second text", {"authType": 2, "sessionLifetime": 4294967297}]},
  "host_policies": {"master-1": "host policy"},
  "quvs": {"quv-1": {"uuid": "quv-1", "name": "Quv"}},
  "packages": {"pkg-1": {"uuid": "pkg-1", "quv_uuid": "quv-1", "name": "Pkg", "key": "k",
                         "disabled": 0, "preview": 0}},
  "userdata": {"pkg-1": [{"name": "a", "value": "1", "type": 0},
                         {"name": "b", "value": "2", "type": 1},
                         {"name": "c", "value": "3", "type": 2}],
               "quv-1": [{"name": "x", "value": "v", "type": 0}]}
})";

class QuvSCMethodsTest : public PeerTest, public testing::WithParamInterface<bool> {
protected:
   std::string Seed() override { return kSeed; }
   bool Tls() override { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(QuvSC, QuvSCMethodsTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &info) {
                            return info.param ? "https" : "http";
                         });

// One call per row: what the client sends, as the peer logged it.
TEST_P(QuvSCMethodsTest, RequestsOnTheWire)
{
   QuvSCUserData ud = {(char *)"name", nullptr, 7};
   QuvSCHostInfo host = {(char *)"h", (char *)"10.0.0.1"};
   QuvSCGuestInfo guest = {(char *)"ip", nullptr, (char *)"msg", (char *)"machine", -2};
   QuvSCPolicySet ps = {3, 1};
   QuvSCPackage pkg = {(char *)"quv-1", (char *)"pkg-9", (char *)"P", nullptr, 1, 0};
   QuvSCMacPool pool = {(char *)"pool", nullptr, (char *)"n", nullptr, (char *)"00:50:56:00:00:00",
                        (char *)"00:50:56:00:00:ff", nullptr};
   QuvSCAccess access = {(char *)"d", (char *)"who", 4};
   QuvSCCreds *pwd = QuvSC_NewPasswordCreds("s3cret");
   QuvSCCreds *ldap = QuvSC_NewDirectoryCreds("u", "p", nullptr);
   QuvSCCreds *token = QuvSC_NewTokenCreds("t");
   const char *custom[9] = {"c1", nullptr, "c3", nullptr, nullptr, nullptr, nullptr, nullptr, "c9"};
   const std::string S = Q(sid);
   const std::string one64 = R"({"base64": "AQAAAAAAAAA="})";

   struct Case {
      const char *method;
      std::function<QuvSCError()> call;
      std::string params;
   } cases[] = {
      {"Echo", [&] { return QuvSC_Echo(session, nullptr, nullptr); }, S + ", \"\""},
      {"UserDataAddToPackage", [&] { return QuvSC_UserDataAddToPackage(session, "pkg-1", &ud); },
       S + R"(, "pkg-1", {"name": "name", "value": "", "type": 7})"},
      {"UserDataRemoveFromQuv",
       [&] { return QuvSC_UserDataRemoveFromQuv(session, "quv-1", nullptr, "v"); },
       S + R"(, "quv-1", "", "v")"},
      {"InstanceSetHostInfo", [&] { return QuvSC_InstanceSetHostInfo(session, "inst-1", &host); },
       S + R"(, "inst-1", {"hostname": "h", "ip": "10.0.0.1"})"},
      {"InstanceSetGuestInfo",
       [&] { return QuvSC_InstanceSetGuestInfo(session, "inst-1", &guest); },
       S + R"(, "inst-1", {"ip": "ip", "macAddress": "", "configMsg": "msg", "machineName": "machine", "status": -2})"},
      {"PolicyStore", [&] { return QuvSC_PolicyStore(session, "pkg-2", "t1", "t2", &ps); },
       S + R"(, "pkg-2", "t1", "t2", {"authType": 3, "sessionLifetime": )" + one64 + "}"},
      {"PackageCreate", [&] { return QuvSC_PackageCreate(session, &pkg); },
       S + R"(, {"uuid": "pkg-9", "quv_uuid": "quv-1", "name": "P", "key": "", "disabled": 1, "preview": 0})"},
      {"MacPoolAdd", [&] { return QuvSC_MacPoolAdd(session, &pool); },
       S + R"(, {"uuid": "pool", "quv_uuid": "", "name": "n", "description": "", "rangeStart": "00:50:56:00:00:00", "rangeEnd": "00:50:56:00:00:ff", "lastAssigned": ""})"},
      {"AccessAdd", [&] { return QuvSC_AccessAdd(session, "pkg-1", &access); },
       S + R"(, "pkg-1", {"data": "d", "name": "who", "type": 4})"},
      {"InstanceChangePassword",
       [&] { return QuvSC_InstanceChangePassword(session, "inst-1", "s3cret", "n3w"); },
       S + R"(, "inst-1", "s3cret", "n3w")"},
      {"InstanceGetKey",
       [&] {
          char *key = nullptr;
          QuvSCError e = QuvSC_InstanceGetKey(session, pwd, "inst-1", &key);
          free(key);
          return e == 10 ? QuvSCError(0) : e;  // the password changed in the row above
       },
       S + R"(, {"type": 2, "pwd": {"pwd": "s3cret"}}, "inst-1")"},
      {"AuthenticateManager", [&] { return QuvSC_AuthenticateManager(session, nullptr) == 10 ? 0 : 1; },
       S + R"(, {"type": 0})"},
      {"LdapUserChangePassword",
       [&] { return QuvSC_LdapUserChangePassword(session, "inst-1", ldap, "new"); },
       S + R"(, "inst-1", {"type": 1, "ldap": {"name": "u", "pwd": "p", "domain": ""}}, "new")"},
      {"AuthenticateManager", [&] { return QuvSC_AuthenticateManager(session, token) == 10 ? 0 : 1; },
       S + R"(, {"type": 3, "token": {"token": "t"}})"},
      {"InstanceSetAllCustomFields",
       [&] { return QuvSC_InstanceSetAllCustomFields(session, "inst-1", custom); },
       S + R"(, "inst-1", "c1", "", "c3", "", "", "", "", "", "c9")"},
      {"InstanceSetCustomField",
       [&] { return QuvSC_InstanceSetCustomField(session, "inst-1", 4, nullptr); },
       S + R"(, "inst-1", 4, "")"},
      {"InstanceClearCustomField", [&] { return QuvSC_InstanceClearCustomField(session, 8); },
       S + ", 8"},
      {"PolicyRetrieve",
       [&] {
          QuvSCPolicySet *out = nullptr;
          QuvSCError e = QuvSC_PolicyRetrieve(session, "pkg-1", nullptr, nullptr, nullptr, &out);
          QuvSC_FreePolicySet(out);
          return e;
       },
       S + R"(, "pkg-1", "", 0)"},
      {"PolicyRetrieve",
       [&] {
          QuvSCPolicySet *out = nullptr;
          QuvSCError e =
             QuvSC_PolicyRetrieveForInstance(session, "pkg-1", "inst-1", nullptr, nullptr, &out);
          QuvSC_FreePolicySet(out);
          return e;
       },
       S + R"(, "pkg-1", "inst-1", 1)"},
      {"AccessQuery",
       [&] {
          QuvSCAccess *a = nullptr;
          int n = -1;
          QuvSCError e = QuvSC_AccessQuery(session, nullptr, -1, &a, &n);
          QuvSC_FreeAccess(a, n);
          return e;
       },
       S + R"(, "", -1)"},
      {"QuvQuery",
       [&] {
          QuvSCQuv *q = nullptr;
          int n = 0;
          QuvSCError e = QuvSC_QuvQuery(session, &q, &n);
          QuvSC_FreeQuvs(q, n);
          return e;
       },
       S},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.method);
      EXPECT_EQ(0, c.call());
      EXPECT_EQ(Call(c.method, c.params), OnlyCall());
   }
   QuvSC_FreeCreds(pwd);
   QuvSC_FreeCreds(ldap);
   QuvSC_FreeCreds(token);
}

TEST_P(QuvSCMethodsTest, QueryMembersInOrder)
{
   QuvSCInstanceQuery q;
   memset(&q, 0, sizeof q);
   const char *ids[] = {"inst-2", nullptr};
   q.uuidClause.val0 = (char **)ids;
   q.lastPolicyCheckClause = {5, 1, 256};
   q.limit = 10;
   int count = -1;
   ASSERT_EQ(0, QuvSC_InstanceQueryCount(session, &q, &count));
   EXPECT_EQ(1, count);

   // The members and one clause of each kind, read by python's json from the log line.
   std::string out;
   ASSERT_TRUE(oracle::Python(
      "import json,sys\n"
      "p = json.loads(sys.stdin.read())['params'][1]\n"
      "print(','.join(p))\n"
      "print(json.dumps(p['uuidClause']), json.dumps(p['lastPolicyCheckClause']))\n"
      "print(json.dumps(p['previewClause']), json.dumps(p['creatorTypeClause']))\n"
      "print(json.dumps(p['custom9Clause']))\n",
      &out, OnlyCall()));
   std::string members =
      "uuidClause,packageUuidClause,quvUuidClause,packageNameClause,quvNameClause,"
      "creatorNameClause,creatorDataClause,creatorTypeClause,lastPolicyCheckClause,"
      "revocationDateClause,replacementDateClause,previewClause,hostNameClause,hostIpClause,"
      "guestMacAddressClause,guestMachineNameClause,guestConfigStatusClause,"
      "guestConfigMsgClause,guestIPClause,tsCreatedClause,tsLastModifiedClause";
   for (int i = 1; i <= 9; i++) {
      members += ",custom" + std::to_string(i) + "Clause";
   }
   members += ",limit,offset,sortOrder1,sortDescending1,sortOrder2,sortDescending2,sortOrder3,"
              "sortDescending3";
   EXPECT_EQ(members + "\n" +
                R"({"type": 0, "val0": ["inst-2"]} {"type": 5, "val0": {"base64": "AQAAAAAAAAA="}, "val1": {"base64": "AAEAAAAAAAA="}})"
                "\n"
                R"({"type": 0, "val0": 0} {"type": 0, "val0": 0, "val1": 0})"
                "\n"
                R"({"type": 0, "val0": "", "val1": ""})"
                "\n",
             out);

   // A NULL list goes as an empty array; offset and limit page the answer.
   q.uuidClause.val0 = nullptr;
   q.offset = 1;
   QuvSCInstanceInfo *infos = nullptr;
   ASSERT_EQ(0, QuvSC_InstanceQueryExt(session, &q, &infos, &count));
   ASSERT_EQ(1, count);
   EXPECT_STREQ("inst-2", infos[0].uuid);
   QuvSC_FreeInstanceInfos(infos, count);
   EXPECT_NE(std::string::npos, OnlyCall().find(R"("uuidClause": {"type": 0, "val0": []})"));
}

TEST_P(QuvSCMethodsTest, AnswersReadInOrder)
{
   QuvSCInstanceInfo info;
   ASSERT_EQ(0, QuvSC_InstanceInfo(session, "inst-1", &info));
   EXPECT_STREQ("inst-1", info.uuid);
   EXPECT_STREQ("Pkg", info.packageName);
   EXPECT_STREQ("admin", info.creatorName);
   EXPECT_STREQ("", info.creatorData);
   EXPECT_EQ(2, info.creatorType);
   EXPECT_EQ(1700000000123LL, info.lastPolicyCheck);
   EXPECT_EQ(-1, info.revocationDate);
   EXPECT_EQ(QUVSC_INSTANCE_REVOKED | QUVSC_INSTANCE_REPLACED | QUVSC_INSTANCE_PASSWORD_RESET,
             info.state);
   EXPECT_STREQ("host", info.hostInfo.hostname);
   EXPECT_EQ(3, info.guestInfo.status);
   EXPECT_EQ(1, info.preview);
   EXPECT_STREQ("nine", info.custom[8]);
   QuvSC_DestroyInstanceInfo(&info);

   char *p1 = nullptr, *p2 = nullptr;
   QuvSCPolicySet *ps = nullptr;
   ASSERT_EQ(0, QuvSC_PolicyRetrieve(session, "pkg-1", nullptr, &p1, &p2, &ps));
   EXPECT_STREQ("policy text", p1);
   EXPECT_STREQ("second text", p2);
   ASSERT_NE(nullptr, ps);
   EXPECT_EQ(2, ps->authType);
   EXPECT_EQ(4294967297LL, ps->sessionLifetime);
   free(p1);
   free(p2);
   QuvSC_FreePolicySet(ps);

   char **names = nullptr;
   ASSERT_EQ(0, QuvSC_InstanceGetAllCustomFieldNames(session, &names));
   EXPECT_STREQ("Custom 1", names[0]);
   EXPECT_STREQ("Custom 9", names[8]);
   QuvSC_FreeCustomFieldNames(names);

   int state = 0;
   EXPECT_EQ(21, QuvSC_InstanceGetState(session, "nobody", &state));
   EXPECT_EQ(-1, state);
   char *key = nullptr;
   EXPECT_EQ(0, QuvSC_InstanceGetKey(session, nullptr, "inst-2", &key));
   EXPECT_NE(nullptr, key);
   free(key);
   char *host = nullptr;
   EXPECT_EQ(0, QuvSC_PolicyRetrieveHostOnly(session, "master-1", &host));
   EXPECT_STREQ("host policy", host);
   free(host);

   QuvSCUserData *ud = nullptr;
   int n = 0;
   ASSERT_EQ(0, QuvSC_UserDataQuery(session, "pkg-1", &ud, &n));
   ASSERT_EQ(3, n);
   EXPECT_STREQ("c", ud[2].name);
   EXPECT_EQ(2, ud[2].type);
   QuvSC_FreeUserData(ud, n);
   ASSERT_EQ(0, QuvSC_UserDataQuery(session, "pkg-none", &ud, &n));
   EXPECT_EQ(nullptr, ud);
   EXPECT_EQ(0, n);
}

// Answers that do not match the records: the call fails with 2 and hands nothing out.
TEST_P(QuvSCMethodsTest, MalformedAnswersGive2)
{
   peer->SetModes(R"({"InstanceInfo": {"short64": true}, "PolicyRetrieve": {"short64": true},
                      "UserDataQuery": {"dropMember": [1, "value"]},
                      "PackageInfo": {"wrongType": "name"}})");
   QuvSCInstanceInfo info;
   memset(&info, 0x55, sizeof info);
   EXPECT_EQ(2, QuvSC_InstanceInfo(session, "inst-1", &info));
   EXPECT_EQ(nullptr, info.uuid);
   EXPECT_EQ(nullptr, info.packageUuid);

   // The policy set is the broken one; the texts read before it are freed.
   char *p1 = (char *)"untouched", *p2 = (char *)"untouched";
   QuvSCPolicySet *ps = (QuvSCPolicySet *)&info;
   EXPECT_EQ(2, QuvSC_PolicyRetrieve(session, "pkg-1", nullptr, &p1, &p2, &ps));
   EXPECT_EQ(nullptr, p1);
   EXPECT_EQ(nullptr, p2);
   EXPECT_EQ(nullptr, ps);
   // Only the texts asked for: element 3 is not read.
   EXPECT_EQ(0, QuvSC_PolicyRetrieve(session, "pkg-1", nullptr, &p1, nullptr, nullptr));
   EXPECT_STREQ("policy text", p1);
   free(p1);

   QuvSCUserData *ud = (QuvSCUserData *)&info;
   int n = 99;
   EXPECT_EQ(2, QuvSC_UserDataQuery(session, "pkg-1", &ud, &n));
   EXPECT_EQ(nullptr, ud);
   EXPECT_EQ(0, n);

   QuvSCPackage pkg;
   EXPECT_EQ(2, QuvSC_PackageInfo(session, "pkg-1", &pkg));
   EXPECT_EQ(nullptr, pkg.uuid);

   // The second text missing from the answer.
   peer->SetModes(R"({"PolicyRetrieve": {"status": 0, "results": ["only one"]}})");
   p1 = p2 = nullptr;
   EXPECT_EQ(2, QuvSC_PolicyRetrieve(session, "pkg-1", nullptr, &p1, &p2, nullptr));
   EXPECT_EQ(nullptr, p1);
   EXPECT_EQ(nullptr, p2);
   ps = nullptr;
   peer->SetModes(R"({"PolicyRetrieve": {"status": 0, "results": ["a", "b", {"authType": 1}]}})");
   EXPECT_EQ(2, QuvSC_PolicyRetrieve(session, "pkg-1", nullptr, nullptr, nullptr, &ps));
   EXPECT_EQ(nullptr, ps);
}

// The count of a list answer is the server's word: one the answer does not hold is refused
// with 2 before anything is allocated for it (a huge count used to end the process).
TEST_P(QuvSCMethodsTest, ListCountBoundByTheEntriesReceived)
{
   const std::string entry = R"({"name": "n", "value": "v", "type": 1})";
   const struct {
      const char *what;
      std::string results;
      QuvSCError want;
      int count;
   } cases[] = {
      {"largest count, no entries", "[2147483647]", 2, 0},
      {"count one past the entries", "[3, " + entry + ", " + entry + "]", 2, 0},
      {"count with no entries", "[1]", 2, 0},
      {"count below the entries", "[1, " + entry + ", " + entry + "]", 0, 1},
      {"exact count", "[2, " + entry + ", " + entry + "]", 0, 2},
      {"negative count", "[-2147483648]", 0, -2147483647 - 1},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      peer->SetModes(R"({"UserDataQuery": {"status": 0, "results": )" + c.results + "}}");
      QuvSCUserData *ud = (QuvSCUserData *)0x1;
      int n = 99;
      EXPECT_EQ(c.want, QuvSC_UserDataQuery(session, "pkg-1", &ud, &n));
      EXPECT_EQ(c.count, n);
      EXPECT_EQ(c.count > 0, ud != nullptr);
      QuvSC_FreeUserData(ud, n > 0 ? n : 0);
   }
}

TEST_P(QuvSCMethodsTest, RefusalsSendNothing)
{
   QuvSCCreds noPassword = {};
   noPassword.type = QUVSC_CREDS_PASSWORD;
   QuvSCCreds badType = {};
   badType.type = 9;
   char *out = nullptr;
   EXPECT_EQ(5, QuvSC_InstanceGetKey(session, &noPassword, "inst-1", &out));
   EXPECT_EQ(5, QuvSC_AuthenticateManager(session, &badType));
   EXPECT_EQ(5, QuvSC_InstanceClearCustomField(session, 9));
   EXPECT_EQ(5, QuvSC_InstanceClearCustomField(session, -1));
   EXPECT_EQ(5, QuvSC_MacAddressRequest(session, nullptr, &out));
   EXPECT_EQ(5, QuvSC_MacAddressRequest(session, "inst-1", nullptr));
   EXPECT_EQ(5, QuvSC_PolicyRetrieveForInstance(session, "pkg-1", nullptr, &out, nullptr, nullptr));
   EXPECT_EQ(5, QuvSC_Echo(nullptr, "x", &out));

   // SessionOpen on an open session keeps its id.
   int version = QUVSC_PROTOCOL_VERSION;
   EXPECT_EQ(7, QuvSC_SessionOpen(session, &version));
   EXPECT_EQ(sid, QuvSC_GetSessionId(session));
   EXPECT_TRUE(peer->Calls().empty());

   // Without a session id every method but SessionOpen gives 6.
   ASSERT_EQ(0, QuvSC_SessionClose(session));
   ASSERT_EQ(1u, peer->Calls().size());
   peer->ClearCalls();
   out = (char *)"stale";
   EXPECT_EQ(6, QuvSC_Echo(session, "x", &out));
   EXPECT_EQ(nullptr, out);
   EXPECT_EQ(6, QuvSC_SessionClose(session));
   QuvSCQuv *quvs = nullptr;
   int n = 0;
   EXPECT_EQ(6, QuvSC_QuvQuery(session, &quvs, &n));
   EXPECT_TRUE(peer->Calls().empty());

   // Opened again, the version goes out again.
   EXPECT_EQ(0, QuvSC_SessionOpen(session, &version));
   EXPECT_EQ(Call("SessionOpen", "10"), OnlyCall());
}

TEST_P(QuvSCMethodsTest, SessionOpenOutcomes)
{
   ASSERT_EQ(0, QuvSC_SessionClose(session));
   QuvSCLdapInfo *ldap = QuvSC_GetLdapInfo(session);
   EXPECT_EQ(1, ldap->pwdChangeCapable);
   EXPECT_STREQ("dc=example,dc=test", ldap->baseDN);
   EXPECT_EQ(10, QuvSC_GetServerProtocol(session));

   // The server speaks another protocol: its number comes back, no session is open.
   peer->SetModes(R"({"SessionOpen": {"status": 4, "results": [9]}})");
   int version = QUVSC_PROTOCOL_VERSION;
   EXPECT_EQ(4, QuvSC_SessionOpen(session, &version));
   EXPECT_EQ(9, version);
   EXPECT_EQ(nullptr, QuvSC_GetSessionId(session));

   struct Case {
      const char *mode;
      QuvSCError expected;
   } cases[] = {
      {R"({"SessionOpen": {"status": 4, "results": ["nine"]}})", 2},
      {R"({"SessionOpen": {"status": 6}})", 6},
      {R"({"SessionOpen": {"status": 0, "results": ["sid-x"]}})", 2},
      {R"({"SessionOpen": {"wrongType": "protocol"}})", 2},
      {R"({"SessionOpen": {"fault": -503}})", 5},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.mode);
      peer->SetModes(c.mode);
      version = QUVSC_PROTOCOL_VERSION;
      EXPECT_EQ(c.expected, QuvSC_SessionOpen(session, &version));
      EXPECT_EQ(nullptr, QuvSC_GetSessionId(session));
   }
   EXPECT_EQ(5, QuvSC_SessionOpen(session, nullptr));
}

TEST_P(QuvSCMethodsTest, StateKeptByTheServer)
{
   QuvSCMacPool pool = {(char *)"pool-1", nullptr, (char *)"lab", nullptr,
                        (char *)"00:50:56:00:00:fe", (char *)"00:50:56:00:00:ff", nullptr};
   ASSERT_EQ(0, QuvSC_MacPoolAdd(session, &pool));
   char *mac = nullptr;
   ASSERT_EQ(0, QuvSC_MacAddressRequest(session, "inst-1", &mac));
   EXPECT_STREQ("00:50:56:00:00:fe", mac);
   free(mac);
   ASSERT_EQ(0, QuvSC_MacAddressRequest(session, "inst-2", &mac));
   EXPECT_STREQ("00:50:56:00:00:ff", mac);
   free(mac);
   EXPECT_EQ(37, QuvSC_MacAddressRequest(session, "inst-2", &mac));
   EXPECT_EQ(nullptr, mac);
   QuvSCMacPool *pools = nullptr;
   int n = 0;
   ASSERT_EQ(0, QuvSC_MacPoolQuery(session, nullptr, &pools, &n));
   ASSERT_EQ(1, n);
   EXPECT_STREQ("00:50:56:00:00:ff", pools[0].lastAssigned);
   QuvSC_FreeMacPools(pools, n);

   QuvSCQuv quv = {(char *)"quv-2", (char *)"Second"};
   ASSERT_EQ(0, QuvSC_QuvCreate(session, &quv));
   EXPECT_EQ(25, QuvSC_QuvCreate(session, &quv));
   QuvSCQuv got;
   ASSERT_EQ(0, QuvSC_QuvInfo(session, "quv-2", &got));
   EXPECT_STREQ("Second", got.name);
   QuvSC_DestroyQuv(&got);
   EXPECT_EQ(46, QuvSC_QuvDestroy(session, "quv-1"));
   EXPECT_EQ(0, QuvSC_QuvDestroy(session, "quv-2"));
   EXPECT_EQ(18, QuvSC_QuvInfo(session, "quv-2", &got));
   EXPECT_EQ(nullptr, got.uuid);

   ASSERT_EQ(0, QuvSC_InstanceSetCustomFieldName(session, 2, "Room"));
   char *name = nullptr;
   ASSERT_EQ(0, QuvSC_InstanceGetCustomFieldName(session, 2, &name));
   EXPECT_STREQ("Room", name);
   free(name);
   ASSERT_EQ(0, QuvSC_InstanceRevoke(session, "inst-2"));
   int state = -1;
   ASSERT_EQ(0, QuvSC_InstanceGetState(session, "inst-2", &state));
   EXPECT_EQ(QUVSC_INSTANCE_REVOKED, state);
}

// Worker threads get clones of the session; each clone sets its client up on its first
// call and tears it down when freed, all at once on several threads.
TEST_P(QuvSCMethodsTest, ClonesSetUpLazilyOnTheirOwnThreads)
{
   const int kThreads = 4, kCalls = 10;
   std::atomic<int> failures{0};
   std::vector<std::thread> threads;
   for (int t = 0; t < kThreads; t++) {
      QuvSCSession *clone = QuvSC_SessionClone(session);
      ASSERT_NE(nullptr, clone);
      EXPECT_FALSE(QuvSC_IsClientReady(clone));
      threads.emplace_back([clone, t, &failures] {
         for (int i = 0; i < kCalls; i++) {
            std::string text = std::to_string(t) + "-" + std::to_string(i);
            char *echo = nullptr;
            if (QuvSC_Echo(clone, text.c_str(), &echo) != 0 || echo == nullptr ||
                text != echo) {
               failures++;
            }
            free(echo);
         }
         QuvSC_SessionFree(clone);
      });
   }
   for (auto &th : threads) {
      th.join();
   }
   EXPECT_EQ(0, failures.load());
   EXPECT_EQ(size_t(kThreads * kCalls), peer->Calls().size());
   // The caller's own session is untouched and still works.
   char *echo = nullptr;
   EXPECT_EQ(0, QuvSC_Echo(session, "main", &echo));
   free(echo);
}

} // namespace
