// Image customisation in one process: the request layouts and their failures, the
// placeholder scan against a python re oracle, the time-zone table, the domain-join record
// against python's struct, the stored values and stages, the done request against the
// management-server stand-in, the customisation snapshot, and the random values.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <map>
#include <string>
#include <vector>

#include "config.h"
#include "dictionary.h"
#include "logCapture.h"
#include "oracle.h"
#include "pollInterface.h"
#include "policyImcInt.h"
#include "policyServerInt.h"
#include "policyTestUtil.h"
#include "quvsclib.h"
#include "snapshot.h"
#include "vthread.h"

using namespace policytest;

namespace {

const std::string kImc = "metadata/imgCustData/";

std::string U32(uint32 v)
{
   std::string s(4, '\0');
   for (int i = 0; i < 4; i++) {
      s[i] = (char)(v >> (8 * i));
   }
   return s;
}

std::string Header(uint32 type, uint32 major = 4)
{
   return U32(type) + U32(major) + U32(0xdeadbeef);
}

std::string Field(const std::string &text, size_t width)
{
   std::string f = text.substr(0, width);
   f.resize(width, '\0');
   return f;
}

std::string Report(uint32 type, const std::string &name, uint32 status, const std::string &desc)
{
   return Header(type) + Field(name, 32) + U32(status) + Field(desc, 224);
}

std::string Resolve(const std::string &tmpl)
{
   return Header(2) + U32((uint32)tmpl.size()) + tmpl;
}

struct Answer {
   PolicyError result;
   std::string reply;
   std::string message;
};

// The process configuration the mac_address resolver reads (the VM's, in a VM process).
struct ProcessConfig {
   Dictionary *dict = Dictionary_Create();
   ConfigProcessSource source = {
      "policyImc_test", [](void *d) { return static_cast<ProcessConfig *>(d)->dict; },
      [](void *) { return (Bool)TRUE; }, this};
   const ConfigProcessSource *old;
   explicit ProcessConfig(const char *text)
   {
      Dictionary_LoadFromBuffer(dict, text, DICT_LEVEL_FILE, FALSE);
      old = Config_SetProcessSource(&source);
   }
   ~ProcessConfig()
   {
      Config_SetProcessSource(old);
      Dictionary_Free(dict);
   }
};

class PolicyImc : public ::testing::Test {
protected:
   void SetUp() override
   {
      PolicyImcResetGuestState();
      state = db.State();
      ASSERT_NE(nullptr, state);
      Set("requiredFlag", "1");
   }
   void TearDown() override
   {
      Policy_DestroyState(state);
      PolicyImcResetGuestState();
   }

   void Set(const std::string &rel, const std::string &value)
   {
      ASSERT_EQ(0, Vmdb_Set(db.ctx, (std::string(kVmRoot) + kImc + rel).c_str(), value.c_str()));
   }
   std::string Get(const std::string &rel) { return db.Get(std::string(kVmRoot) + kImc + rel); }

   // The state of the server-managed kind (read when a state is made).
   void UseServer(int port = 1)
   {
      Policy_DestroyState(state);
      PolicyState *s = db.State();
      ASSERT_EQ(0, Policy_SetProperties(s, POLICY_PROP_HDR_SERVER_HOSTNAME, "127.0.0.1",
                                        POLICY_PROP_HDR_SERVER_PORT, (int32)port,
                                        POLICY_PROP_HDR_SERVER_SECURE, FALSE,
                                        POLICY_PROP_HDR_USE_SERVER, TRUE,
                                        POLICY_PROP_MD_PACKAGEID, "pkg-1",
                                        POLICY_PROP_MD_INSTANCEID, "inst-1", POLICY_PROP_END));
      Policy_DestroyState(s);
      state = db.State();
      ASSERT_TRUE(state->useServer);
   }

   Answer Ask(const std::string &req, const char *cfg = nullptr)
   {
      void *reply = (void *)1;
      uint32 length = 77;
      Text msg;
      Answer a;
      a.result = PolicyImcTranslateError(state, req.data(), (uint32)req.size(), cfg, nullptr,
                                         &reply, &length, &msg);
      a.reply = reply != nullptr ? std::string((const char *)reply, length) : "";
      if (a.result != 0) {
         EXPECT_EQ(nullptr, reply);
         EXPECT_EQ(0u, length);
      }
      free(reply);
      a.message = msg.str();
      return a;
   }

   // The recorded stages: name -> "status:description".
   std::map<std::string, std::string> Stages()
   {
      std::map<std::string, std::string> out;
      for (int i = 1; i < 50; i++) {
         std::string el = "imgCustState/#" + std::to_string(i) + "/";
         std::string name = Get(el + "name");
         if (name[0] == '<') {
            continue;
         }
         out[name] = Get(el + "status") + ":" + Get(el + "description");
      }
      return out;
   }

   PolicyDb db;
   PolicyState *state = nullptr;
};

const char kFailed[] = "Instance customization failed. Please contact your administrator";

} // namespace

// Requests that break the layout: failure 9 (3 for a missing template) with the stage the
// layout names, the user message, the unsuccessful progress, and no reply.
TEST_F(PolicyImc, MalformedRequestsFailWithTheirStage)
{
   std::string tmpl = "%host_name%";
   struct Case {
      const char *what;
      std::string req;
      const char *stage;
      const char *description;
      int reason = 9;
   } cases[] = {
      {"shorter than a header", Header(4).substr(0, 11), "unknown",
       "Invalid guest request - wrong size."},
      {"major version 3", Header(4, 3), "unknown", "Protocol major version wrong."},
      {"type above 7", Header(8), "unknown", "Wrong request type."},
      {"state report one byte short", Report(0, "sysprep_run", 0, "x").substr(0, 271),
       "sysprep_run", "Invalid guest request - wrong size."},
      {"file list with a body", Header(1) + "x", "resolving_placeholders",
       "Invalid guest request - wrong size."},
      {"template below the least length", Header(2) + U32(1) + "a", "resolving_placeholders",
       "Invalid guest request - wrong size."},
      {"template longer than the request", Header(2) + U32(100) + tmpl,
       "resolving_placeholders", "Invalid guest request - wrong size."},
      {"template of length 0", Header(2) + U32(0) + tmpl, "resolving_placeholders",
       "Invalid guest request - missing param.", 3},
      {"resolved names too short", Header(3) + std::string(102, '\0'), "finalization",
       "Invalid guest request - wrong size."},
      {"status query with a body", Header(4) + "x", "resolving_placeholders",
       "Invalid guest request - wrong size."},
      {"done one byte long", Report(5, "done", 0, "") + "x", "finalization",
       "Invalid guest request - wrong size."},
      {"domain join with a body", Header(6) + "x", "domain_join",
       "Invalid guest request - wrong size."},
      {"finalisation with a body", Header(7) + "xy", "domain_join",
       "Invalid guest request - wrong size."},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      Answer a = Ask(c.req);
      EXPECT_EQ(POLICY_ERROR_IMGCUST_FAILED, a.result);
      EXPECT_NE(std::string::npos, a.message.find(kFailed)) << a.message;
      EXPECT_EQ(std::to_string(c.reason) + ":" + c.description, Stages()[c.stage]);
      EXPECT_EQ("100", Get("miniSetupPercentageDone"));
      EXPECT_NE(std::string::npos, Get("miniSetupState").find("completed unsuccessfuly"));
   }
   // Missing arguments count as an invalid request too.
   void *reply = nullptr;
   uint32 length = 0;
   EXPECT_EQ(POLICY_ERROR_IMGCUST_FAILED,
             PolicyImcTranslateError(state, nullptr, 12, nullptr, nullptr, &reply, &length, nullptr));
   EXPECT_EQ(POLICY_ERROR_IMGCUST_FAILED,
             PolicyImcTranslateError(nullptr, Header(4).data(), 12, nullptr, nullptr, &reply,
                                     &length, nullptr));
}

// While customisation is not required only status queries are served (answer 0, state 0).
TEST_F(PolicyImc, NotRequiredServesOnlyStatusQueries)
{
   Set("requiredFlag", "0");
   for (uint32 type : {0u, 1u, 2u, 3u, 5u, 6u, 7u}) {
      SCOPED_TRACE(type);
      std::string req = type == 0 || type == 5 ? Report(type, "x", 0, "") : Header(type);
      EXPECT_EQ(POLICY_ERROR_IMGCUST_FAILED, Ask(req).result);
      EXPECT_EQ("9:Request from guest received when no instance customization is needed.",
                Stages()["unknown"]);
   }
   Answer a = Ask(Header(4));
   EXPECT_EQ(0, a.result);
   EXPECT_EQ(U32(0), a.reply);
   EXPECT_EQ(0, PolicyImcGetGuestState());
}

// State reports: 0 and 4 are progress, any other status fails that stage with the agent's
// status; names match on 31 characters, a name or description that fills its field is
// read within it, and a description of 224 characters is not recorded.
TEST_F(PolicyImc, StateReportsRecordStages)
{
   EXPECT_EQ(0, Ask(Report(0, "sysprep", 0, "started")).result);
   EXPECT_EQ(0, Ask(Report(0, "sysprep", 4, "still running")).result);
   EXPECT_EQ("4:still running", Stages()["sysprep"]);

   Answer a = Ask(Report(0, "sysprep", 13, "no answer file"));
   EXPECT_EQ(POLICY_ERROR_IMGCUST_FAILED, a.result);
   EXPECT_EQ("13:no answer file", Stages()["sysprep"]);

   std::string full(32, 'n');   // no terminator: the stage is the whole field
   std::string first31 = full.substr(0, 31);
   EXPECT_EQ(0, Ask(Report(0, full, 0, "one")).result);
   EXPECT_EQ(0, Ask(Report(0, first31 + "X", 4, "two")).result);   // same first 31
   auto st = Stages();
   EXPECT_EQ("4:two", st[full]);
   EXPECT_EQ(0u, st.count(first31 + "X"));

   std::string longest(223, 'd');
   EXPECT_EQ(0, Ask(Report(0, "desc", 0, longest)).result);
   EXPECT_EQ("0:" + longest, Stages()["desc"]);
   EXPECT_EQ(0, Ask(Report(0, "desc", 4, std::string(224, 'e'))).result);
   EXPECT_EQ("0:" + longest, Stages()["desc"]);   // as it was
}

// Placeholder templates resolved by the host, compared with what python's re.sub makes of
// the same template and values (random values as patterns).
TEST_F(PolicyImc, PlaceholdersMatchAPythonReOracle)
{
   ProcessConfig cfg("ethernet0.generatedAddress = \"00:0c:29:aa:bb:00\"\n"
                     "ethernet3.generatedAddress = \"00:0c:29:aa:bb:03\"\n");
   Set("adminPassword", "Adm1n!");
   Set("domainJoinData/DJCredential/username", "joiner");
   Set("domainJoinData/DJCredential/password", "j0in");
   Set("domainJoinData/remoteDJCmdLine", "vpn --up");
   Set("dynamicValues/#1/name", "OrgUnit");
   Set("dynamicValues/#1/value", "Sales & Ops");
   Set("vistaGuest", "1");
   const char *templates[] = {
      "Name=%mac_address%;Three=%MAC_ADDRESS(3)%",
      "pw=%admin_password%%dj_username(7)%%dj_password%|%rdj_vpnclientcmd%",
      "%DYNVALUE(orgunit)% and %dynValue(OrgUnit)%",
      "left %admin_password without close; 100% sure; %unknown_key% %",
      "%random_alpha_digit(6)%|%random_alpha(3)%|%random_digit(4)%",
      "%random_digit(2)%%random_alpha(2)%%admin_password%",
      "no placeholders here",
      "%%%admin_password%%%",
   };
   // The oracle gets every template with the host's reply and names the ones that differ.
   const char oracle[] = R"PY(
import json, re, sys
cases = json.load(sys.stdin)
keys = ["mac_address", "logon_user", "host_name", "host_timezone", "random_alpha_digit",
        "random_alpha", "random_digit", "admin_password", "dj_username", "dj_password",
        "rdj_vpnclientcmd", "dynValue", "vista_timezone"]
pat = re.compile("%(" + "|".join(keys) + r")(?:\(([^)]*)\))?%", re.I)
lit = {"mac_address": "00:0c:29:aa:bb:00", "mac_address(3)": "00:0c:29:aa:bb:03",
       "admin_password": "Adm1n!", "dj_username": "joiner", "dj_password": "j0in",
       "rdj_vpnclientcmd": "vpn --up", "dynvalue(orgunit)": "Sales & Ops"}
alpha = {"random_alpha_digit": "[A-Z0-9]", "random_alpha": "[A-Z]", "random_digit": "[0-9]"}
def value(m):
    k = m.group(1).lower()
    a = m.group(2)
    if k in alpha:
        return "\0" + alpha[k] + "{" + a + "}" + "\0"
    v = lit.get(k + "(" + a.lower() + ")" if a and k != "dj_username" else k)
    return "\0" + re.escape(v) + "\0"
for t, reply in cases:
    parts = pat.sub(value, t).split("\0")
    want = "".join(re.escape(p) if i % 2 == 0 else p for i, p in enumerate(parts))
    if not re.fullmatch(want, reply, re.S):
        print("template %r: reply %r, expected /%s/" % (t, reply, want))
)PY";
   std::string json = "[";
   for (const char *t : templates) {
      Answer a = Ask(Resolve(t));
      ASSERT_EQ(0, a.result) << t << ": " << Stages()["resolving_placeholders"];
      auto quote = [](const std::string &s) {
         std::string q = "\"";
         for (char c : s) {
            q += c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c);
         }
         return q + "\"";
      };
      json += (json.size() > 1 ? ", [" : "[") + quote(t) + ", " + quote(a.reply) + "]";
   }
   json += "]";
   std::string differences;
   ASSERT_TRUE(oracle::Python(oracle, &differences, json));
   EXPECT_EQ("", differences);
}

// Resolver failures fail the request with the resolver's reason.
TEST_F(PolicyImc, ResolverFailuresGiveTheirReason)
{
   ProcessConfig cfg("ethernet0.generatedAddress = \"00:0c:29:aa:bb:00\"\n");
   Set("dynamicValues/#1/name", "present");
   Set("dynamicValues/#1/value", "v");
   struct Case {
      const char *tmpl;
      int reason;
   } cases[] = {
      {"%dynValue(absent)%", 7},
      {"%dynValue%", 3},
      {"%random_digit%", 3},
      {"%random_digit(0)%", 3},
      {"%random_alpha(x1)%", 3},
      {"%random_alpha_digit(99999999)%", 3},
      {"%mac_address(12)%", 1},
      {"%mac_address(5)%", 1},
      {"%mac_address(0.x)%", 1},
      {"%admin_password%", 1},
      {"%dj_username%", 1},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.tmpl);
      EXPECT_EQ(POLICY_ERROR_IMGCUST_FAILED, Ask(Resolve(c.tmpl)).result);
      EXPECT_EQ(std::to_string(c.reason) + ":Failed to resolve placeholders.",
                Stages()["resolving_placeholders"]);
   }
}

// The host's standard-time offset picks the row: TZ strings need no time-zone data.
TEST_F(PolicyImc, TimeZoneTable)
{
   const char *old = getenv("TZ");
   std::string saved = old != nullptr ? old : "";
   struct Case {
      const char *tz;
      const char *index;    // nullptr: outside the table
      const char *name;
   } cases[] = {
      {"IST-5:30", "185", "West Asia Standard Time"},
      {"NST+3:30", "65", "E. South America Standard Time"},
      {"UTC0", "90", "GMT Standard Time"},
      {"FJT-12", "285", "Fiji Islands Standard Time"},
      {"BIT+12", "0", "Dateline Standard Time"},
      {"CET-1CEST", "110", "Central Europe Standard Time"},
      {"XXX-13", nullptr, nullptr},
   };
   Set("vistaGuest", "1");
   for (const Case &c : cases) {
      SCOPED_TRACE(c.tz);
      setenv("TZ", c.tz, 1);
      Answer a = Ask(Resolve("%host_timezone%/%vista_timezone%"));
      if (c.index == nullptr) {
         EXPECT_EQ(POLICY_ERROR_IMGCUST_FAILED, a.result);
         EXPECT_EQ("5:Failed to resolve placeholders.", Stages()["resolving_placeholders"]);
      } else {
         EXPECT_EQ(std::string(c.index) + "/" + c.name, a.reply);
      }
   }
   if (old != nullptr) {
      setenv("TZ", saved.c_str(), 1);
   } else {
      unsetenv("TZ");
   }
   tzset();
}

// Truncation counts UTF-16 code units and never splits a pair.
TEST(PolicyImcTruncate, CutsAfterUtf16Units)
{
   struct Case {
      const char *in;
      const char *limit;
      const char *out;
   } cases[] = {
      {"abcdefghijklmn", "8", "abcdefgh"},
      {"abc", "3", "abc"},
      {"abc", "0", "abc"},
      {"abc", "x", "abc"},
      {"h\xc3\xa9llo", "2", "h\xc3\xa9"},
      {"a\xf0\x9f\x98\x80z", "2", "a"},
      {"a\xf0\x9f\x98\x80z", "3", "a\xf0\x9f\x98\x80"},
   };
   for (const Case &c : cases) {
      std::string v = c.in;
      policyimc::Truncate(&v, c.limit);
      EXPECT_EQ(c.out, v) << c.in << " " << c.limit;
   }
}

// File list from the stored values, and the values the server hands out.
TEST_F(PolicyImc, SetValueAndFileList)
{
   EXPECT_EQ(0, Ask(Header(1)).result);   // no files: no reply
   EXPECT_TRUE(PolicyImcSetValue(state, "imgCustFiles/#/", "a.inf||b.cmd|", 0));
   Answer a = Ask(Header(1));
   EXPECT_EQ("a.inf|b.cmd|", a.reply);
   EXPECT_TRUE(PolicyImcSetValue(state, "imgCustFiles/#/", "c.xml", 1));   // replaces
   EXPECT_EQ("c.xml|", Ask(Header(1)).reply);

   EXPECT_TRUE(PolicyImcSetValue(state, "dj_username", "u1", 0));
   EXPECT_TRUE(PolicyImcSetValue(state, "dj_password", "p1", 1));
   EXPECT_TRUE(PolicyImcSetValue(state, "rdj_vpnclientcmd", "cmd", 0));
   EXPECT_TRUE(PolicyImcSetValue(state, "admin_password", "ap", 0));
   EXPECT_TRUE(PolicyImcSetValue(state, "Region", "north", 1));
   EXPECT_TRUE(PolicyImcSetValue(state, "REGION", "south", 0));   // same entry, type kept
   EXPECT_FALSE(PolicyImcSetValue(state, "other", "x", 2));
   EXPECT_EQ("u1", Get("domainJoinData/DJCredential/username"));
   EXPECT_EQ("p1", Get("domainJoinData/DJCredential/password"));
   EXPECT_EQ("cmd", Get("domainJoinData/remoteDJCmdLine"));
   EXPECT_EQ("ap", Get("adminPassword"));
   EXPECT_EQ("south", Ask(Resolve("%dynValue(region)%")).reply);
   int entries = 0;
   for (int i = 1; i < 10; i++) {
      std::string n = Get("dynamicValues/#" + std::to_string(i) + "/name");
      if (n == "Region") {
         EXPECT_EQ("obfuscated", Get("dynamicValues/#" + std::to_string(i) + "/type"));
      }
      entries += n[0] != '<';
   }
   EXPECT_EQ(1, entries);
}

// Resolved names arrive as UTF-16 and are stored in properties 138 to 140.
TEST_F(PolicyImc, ResolvedNamesFromUtf16)
{
   std::string py;
   ASSERT_TRUE(oracle::Python(
      "import sys; sys.path.insert(0, '" ZV_SOURCE_DIR "/tests/support'); import imcreq;"
      "sys.stdout.write(imcreq.hexlify(imcreq.resolved_names('W\\u00e4rme-PC', "
      "'00:0c:29:01:02:03', 'J\\u00fcrgen \\U0001F600')))",
      &py));
   std::string req;
   for (size_t i = 0; i + 1 < py.size(); i += 2) {
      req.push_back((char)strtol(py.substr(i, 2).c_str(), nullptr, 16));
   }
   ASSERT_EQ(0, Ask(req).result);
   auto prop = [&](int index) {
      Text t;
      Policy_GetProperties(state, index, &t, POLICY_PROP_END);
      return t.str();
   };
   EXPECT_EQ("W\xc3\xa4rme-PC", prop(POLICY_PROP_MD_RESOLVED_COMPUTER_NAME));
   EXPECT_EQ("00:0c:29:01:02:03", prop(POLICY_PROP_MD_RESOLVED_MAC_ADDRESS));
   EXPECT_EQ("J\xc3\xbcrgen \xf0\x9f\x98\x80", prop(POLICY_PROP_MD_RESOLVED_OWNER_NAME));

   // A computer name that fills its 32 units is read within the field.
   std::string names = Header(3);
   for (int i = 0; i < 32; i++) {
      names += "C";
      names += '\0';
   }
   names += std::string(36, '\0') + std::string("O\0\0\0", 4);
   ASSERT_EQ(0, Ask(names).result);
   EXPECT_EQ(std::string(32, 'C'), prop(POLICY_PROP_MD_RESOLVED_COMPUTER_NAME));
   EXPECT_EQ("O", prop(POLICY_PROP_MD_RESOLVED_OWNER_NAME));
}

// The domain-join record equals python's struct.pack of the expected fields.
TEST_F(PolicyImc, DomainJoinRecordMatchesStruct)
{
   auto expected = [](const std::string &args) {
      std::string hex;
      EXPECT_TRUE(oracle::Python(
         "import sys; sys.path.insert(0, '" ZV_SOURCE_DIR "/tests/support'); import imcreq;"
         "sys.stdout.write(imcreq.hexlify(imcreq.domain_join_record(" + args + ")))",
         &hex));
      return hex;
   };
   auto hex = [](const std::string &s) {
      static const char d[] = "0123456789abcdef";
      std::string h;
      for (unsigned char c : s) {
         h += d[c >> 4];
         h += d[c & 15];
      }
      return h;
   };
   // No domain: mode 0, all zero.
   Answer a = Ask(Header(6));
   ASSERT_EQ(0, a.result);
   EXPECT_EQ(expected("0, ''"), hex(a.reply));
   EXPECT_EQ(1361u, a.reply.size());
   EXPECT_EQ("70", Get("miniSetupPercentageDone"));

   // A domain without a server: mode 1, no account even when one is stored.
   Set("domainJoinData/DJCredential/domainName", "corp.example.test");
   Set("domainJoinData/DJCredential/username", "joiner");
   a = Ask(Header(6));
   EXPECT_EQ(expected("1, 'corp.example.test'"), hex(a.reply));
   Set("domainJoinData/DJCredential/ouFullPath", "OU=Desks,DC=corp");
   a = Ask(Header(6));
   EXPECT_EQ(expected("1, 'corp.example.test', ou='OU=Desks,DC=corp'"), hex(a.reply));
   EXPECT_EQ(1361u + 16u, a.reply.size());

   // A server-managed VM joins with the account; without a password it cannot.
   UseServer();
   EXPECT_EQ(POLICY_ERROR_IMGCUST_FAILED, Ask(Header(6)).result);
   EXPECT_EQ("1:Missing some data for domain join.", Stages()["domain_join"]);
   Set("domainJoinData/DJCredential/password", std::string(64, 'p'));
   Set("domainJoinData/remoteDJCmdLine", "vpnclient connect");
   a = Ask(Header(6));
   EXPECT_EQ(expected("2, 'corp.example.test', 'joiner', '" + std::string(64, 'p') +
                      "', 'vpnclient connect', 'OU=Desks,DC=corp'"),
             hex(a.reply));
   // A value that does not fit its field is not cut short.
   Set("domainJoinData/DJCredential/password", std::string(65, 'p'));
   EXPECT_EQ(POLICY_ERROR_IMGCUST_FAILED, Ask(Header(6)).result);
   EXPECT_EQ("7:Vmdb operation failed.", Stages()["domain_join"]);
}

// The finalisation program of a newer guest in its 1025-byte buffer.
TEST_F(PolicyImc, FinalizationProgram)
{
   EXPECT_EQ(POLICY_ERROR_IMGCUST_FAILED, Ask(Header(7)).result);
   EXPECT_EQ("5:Request for finalizatoin file arrived for a non-vista guest.",
             Stages()["unknown"]);
   Set("vistaGuest", "1");
   EXPECT_EQ(POLICY_ERROR_IMGCUST_FAILED, Ask(Header(7)).result);
   EXPECT_EQ("5:Retrieve empty finalization file name.", Stages()["resolving_placeholders"]);
   Set("finalizationExe", "C:\\sysprep\\finish.exe");
   Answer a = Ask(Header(7));
   ASSERT_EQ(0, a.result);
   EXPECT_EQ(1025u, a.reply.size());
   EXPECT_EQ(Field("C:\\sysprep\\finish.exe", 1025), a.reply);
}

// The status machine's failures out of sequence (the sequences themselves run through
// the stand-in VM process, one process a run).
TEST_F(PolicyImc, StatusMachineOutOfSequence)
{
   Set("vistaGuest", "1");
   EXPECT_EQ(U32(6), Ask(Header(4)).reply);
   EXPECT_EQ("20", Get("miniSetupPercentageDone"));
   Set("vistaGuest", "0");   // the guest changed family under the machine
   EXPECT_EQ(POLICY_ERROR_IMGCUST_FAILED, Ask(Header(4)).result);
   EXPECT_EQ("5:Failed to prepare instance customization.", Stages()["finalization"]);
   EXPECT_EQ(6, PolicyImcGetGuestState());   // a failure does not reset it

   PolicyImcResetGuestState();
   EXPECT_EQ(U32(2), Ask(Header(4)).reply);
   EXPECT_EQ(U32(3), Ask(Header(4)).reply);
   EXPECT_EQ(POLICY_ERROR_IMGCUST_FAILED, Ask(Header(4)).result);   // still required
   EXPECT_EQ("5:Failed to finalize instance customization. imgCustPrep failed.",
             Stages()["finalization"]);

   // A portable VM reboots into its start (1); should customisation be required again
   // there, the machine has nothing to run (0) and stays until it is not.
   ASSERT_EQ(0, Policy_SetProperties(state, POLICY_PROP_HDR_POCKET, TRUE, POLICY_PROP_END));
   Set("requiredFlag", "0");
   EXPECT_EQ(U32(1), Ask(Header(4)).reply);
   Set("requiredFlag", "1");
   EXPECT_EQ(U32(0), Ask(Header(4)).reply);
   EXPECT_EQ(1, PolicyImcGetGuestState());
   Set("requiredFlag", "0");
   EXPECT_EQ(U32(0), Ask(Header(4)).reply);
   EXPECT_EQ(0, PolicyImcGetGuestState());
}

// A done request with errors fails with the agent's status and stage.
TEST_F(PolicyImc, DoneWithErrors)
{
   LogCapture log;
   Answer a = Ask(Report(5, "mini_setup", 31, "setup.exe crashed"));
   EXPECT_EQ(POLICY_ERROR_IMGCUST_FAILED, a.result);
   EXPECT_EQ("31:setup.exe crashed", Stages()["mini_setup"]);
   EXPECT_TRUE(log.Has("Instance customization is done with errors. Failed in state: "
                       "mini_setup. Status returned: 31."));
   EXPECT_EQ("1", Get("requiredFlag"));
}

// Two random_alpha_digit(16) values resolved within one second differ, and the characters
// are uniform over the alphabet (a modulo bias would give the first four 14% more).
TEST(PolicyImcRandom, KernelBytesUniformOverTheAlphabet)
{
   std::string a, b;
   time_t start = time(nullptr);
   ASSERT_TRUE(policyimc::RandomString("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", 16, &a));
   ASSERT_TRUE(policyimc::RandomString("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", 16, &b));
   if (time(nullptr) == start) {
      EXPECT_NE(a, b);
   }
   std::string many;
   const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
   ASSERT_TRUE(policyimc::RandomString(alphabet, 36 * 10000, &many));
   std::map<char, int> counts;
   for (char c : many) {
      counts[c]++;
   }
   ASSERT_EQ(36u, counts.size());
   for (auto &kv : counts) {
      // 10000 expected, standard deviation about 100: six of them either side.
      EXPECT_NEAR(10000, kv.second, 600) << kv.first;
   }
}

// The customisation snapshot: taken at the first set-up, reverted to while customisation
// is unfinished (the configuration comes back), found by name when its UID was lost, and
// deleted by a successful done request.
TEST_F(PolicyImc, SnapshotTakenRevertedAndDeleted)
{
   mgmtpeer::TempDir tmp;
   std::string cfg = tmp.File("vm.kyrn");
   const std::string original = "config.version = \"8\"\ndisplayName = \"imc\"\n";
   ASSERT_TRUE(oracle::WriteFile(cfg, original));

   Set("requiredFlag", "0");
   Text msg;
   EXPECT_EQ(0, PolicyImcManageSnapshot(state, cfg.c_str(), nullptr, &msg));
   EXPECT_EQ(std::string::npos, oracle::ReadFile(tmp.File("vm.vmsd")).find("Quv Instance"));

   Set("requiredFlag", "1");
   ASSERT_EQ(0, PolicyImcManageSnapshot(state, cfg.c_str(), nullptr, &msg)) << msg.str();
   int32 uid = -1;
   ASSERT_EQ(0, PolicyImcGetSnapshotUID(state, &uid));
   ASSERT_NE(-1, uid);
   std::string vmsd = oracle::ReadFile(tmp.File("vm.vmsd"));
   EXPECT_NE(std::string::npos, vmsd.find("Quv Instance Customization Snapshot")) << vmsd;

   // Customisation did not finish; the VM changed; the next set-up starts over.
   ASSERT_TRUE(oracle::WriteFile(cfg, oracle::ReadFile(cfg) + "changed = \"yes\"\n"));
   Set("requiredFlag", "0");
   Set("snapshotUID", "-1");   // found again by name and description
   LogCapture log;
   ASSERT_EQ(0, PolicyImcManageSnapshot(state, cfg.c_str(), nullptr, &msg)) << msg.str();
   EXPECT_TRUE(log.Has("PolicyImcManageSnapshot: Reverting to iCust snapshot."));
   EXPECT_EQ("1", Get("requiredFlag"));
   Text stored;
   ASSERT_TRUE(Snapshot_IsSuccess(
      Snapshot_GetConfig(cfg.c_str(), nullptr, nullptr, (uint32)uid, &stored)));
   std::string storedPath = tmp.File("stored.kyrn");
   ASSERT_TRUE(oracle::WriteFile(storedPath, stored.str()));
   DictFile now = ReadDict(cfg, nullptr);
   DictFile then = ReadDict(storedPath, nullptr);
   ASSERT_TRUE(now.loaded && then.loaded);
   EXPECT_EQ(then.entries, now.entries);
   EXPECT_EQ(0u, now.entries.count("changed"));

   // Done: the snapshot goes, the flag is cleared, 28.
   Set("snapshotUID", std::to_string(uid));
   Answer a = Ask(Report(5, "done", 0, ""), cfg.c_str());
   EXPECT_EQ(POLICY_ERROR_IMGCUST_DONE, a.result) << a.message;
   EXPECT_EQ("0", Get("requiredFlag"));
   EXPECT_EQ("-1", Get("snapshotUID"));
   SnapshotTree *tree = nullptr;
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_GetTree(cfg.c_str(), nullptr, nullptr, &tree)));
   EXPECT_EQ(0, tree->numEntries);
   Snapshot_FreeTree(tree);
   EXPECT_EQ("100", Get("miniSetupPercentageDone"));
   EXPECT_NE(std::string::npos, Get("miniSetupState").find("completed successfully"));
}

// A server-managed VM: the done request posts MAC, computer name and no IP for "0.0.0.0";
// a failure posts its description; the customisation values come from the server.
TEST_F(PolicyImc, ServerManagedDoneAndFailureReports)
{
   mgmtpeer::TempDir tmp;
   ASSERT_TRUE(QuvSC_Init(nullptr));
   const char seed[] = R"({
     "policies": {"pkg-1": ["updateFrequency = \"30\"\n", "", {"authType": 2, "sessionLifetime": 0}]},
     "instances": {"inst-1": {"uuid": "inst-1", "package_uuid": "pkg-1", "state": 65536}},
     "packages": {"pkg-1": {"uuid": "pkg-1"}},
     "userdata": {"pkg-1": [{"name": "dj_username", "value": "srv-joiner", "type": 0},
                            {"name": "Site", "value": "Lab 7", "type": 1}]}
   })";
   mgmtpeer::Peer peer(tmp.Path(), "", "", seed);
   ASSERT_GT(peer.Port(), 0);
   Quv_SetResourcesBaseDir(tmp.Path().c_str());
   UseServer(peer.Port());
   ASSERT_EQ(0, PolicyServerStartSession(state, nullptr));

   Text msg;
   ASSERT_EQ(0, PolicyImcFetchServerData(state, &msg)) << msg.str();
   EXPECT_EQ("srv-joiner", Get("domainJoinData/DJCredential/username"));
   EXPECT_EQ("Lab 7", Ask(Resolve("%dynValue(site)%")).reply);

   ASSERT_EQ(0, Policy_SetProperties(state, POLICY_PROP_MD_RESOLVED_MAC_ADDRESS,
                                     "00:50:56:00:00:07", POLICY_PROP_MD_RESOLVED_COMPUTER_NAME,
                                     "DESK-07", POLICY_PROP_GUEST_IP, "0.0.0.0",
                                     POLICY_PROP_END));
   peer.ClearCalls();
   EXPECT_EQ(POLICY_ERROR_IMGCUST_DONE, Ask(Report(5, "done", 0, "")).result);
   std::string posted;
   for (const std::string &l : peer.Calls()) {
      if (l.find("InstanceSetGuestInfo") != std::string::npos) {
         posted = l;
      }
   }
   ASSERT_FALSE(posted.empty());
   std::string check;
   EXPECT_TRUE(oracle::Python(
      "import json,sys; c=json.loads(sys.stdin.read()); i=c['params'][2];"
      "sys.exit(0 if (i['macAddress'], i['machineName'], i['ip'], i['status']) == "
      "('00:50:56:00:00:07', 'DESK-07', '', 1) else 1)",
      &check, posted))
      << posted;

   Set("requiredFlag", "1");
   peer.ClearCalls();
   EXPECT_EQ(POLICY_ERROR_IMGCUST_FAILED, Ask(Resolve("%dynValue(absent)%")).result);
   posted.clear();
   for (const std::string &l : peer.Calls()) {
      if (l.find("InstanceSetGuestInfo") != std::string::npos) {
         posted = l;
      }
   }
   EXPECT_NE(std::string::npos, posted.find("Failed to resolve placeholders.")) << posted;

   // The same report on a policy worker: the completion comes back on the poll loop.
   if (VThread_CurID() != 0) {
      VThread_Init(0, "main");
   }
   Poll_InitSimple();
   ASSERT_EQ(0, Policy_AsyncOpsInit());
   static std::vector<PolicyError> done;
   done.clear();
   PolicyGuestInfo *info = PolicyImcNewGuestInfo("00:50:56:00:00:08", "DESK-08", nullptr, 1,
                                                 "10.1.2.3");
   peer.ClearCalls();
   EXPECT_EQ(POLICY_ERROR_INVALID_ARGS, Policy_ImcPostGuestInfo(state, nullptr, nullptr, nullptr));
   ASSERT_EQ(0, Policy_ImcPostGuestInfo(
                   state, [](void *, PolicyError r) { done.push_back(r); }, nullptr, info));
   PolicyImcFreeGuestInfo(info);   // the operation has its own copy
   Bool exitFlag = FALSE;
   for (int i = 0; i < 200 && done.empty(); i++) {
      Poll_LoopTimeout(FALSE, &exitFlag, POLL_CLASS_MAIN, 100000);
   }
   Policy_AsyncOpsExit();
   Poll_Exit();
   ASSERT_EQ(1u, done.size());
   EXPECT_EQ(0, done[0]);
   bool seen = false;
   for (const std::string &l : peer.Calls()) {
      seen |= l.find("InstanceSetGuestInfo") != std::string::npos &&
              l.find("DESK-08") != std::string::npos && l.find("10.1.2.3") != std::string::npos;
   }
   EXPECT_TRUE(seen);
   PolicyServerCloseSession(state);
}
