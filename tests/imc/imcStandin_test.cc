// Image customisation through the stand-in VM process, one process per customisation run
// as in the VM process: the status sequences of both guest families, the done request that
// deletes the customisation snapshot, and the placeholders that read the host (the host
// name from a UTS namespace, the user and time zone from the environment) against a python
// re oracle. Requests come from tests/support/imcreq.py.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "../support/kyrnStandin.h"
#include "oracle.h"
#include "policyTestUtil.h"
#include "snapshot.h"

using namespace policytest;

namespace {

const char kHost[] = "abcdefghijklmn.example.test";   // a 14-character label and a domain
const char kImcReq[] = ZV_SOURCE_DIR "/tests/support/imcreq.py";

// One request as hex, from imcreq.py (each asked of it once).
std::string Req(const std::vector<std::string> &args)
{
   static std::map<std::vector<std::string>, std::string> made;
   auto it = made.find(args);
   if (it != made.end()) {
      return it->second;
   }
   std::vector<std::string> argv = {"python3", kImcReq};
   argv.insert(argv.end(), args.begin(), args.end());
   std::string out;
   EXPECT_TRUE(oracle::Run(argv, &out)) << args[0];
   while (!out.empty() && out.back() == '\n') {
      out.pop_back();
   }
   made[args] = out;
   return out;
}

std::string Unhex(const std::string &hex)
{
   std::string out;
   for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      out.push_back((char)strtol(hex.substr(i, 2).c_str(), nullptr, 16));
   }
   return out;
}

// The stand-in in a UTS namespace of its own with the test's host name, and in a user
// namespace whose user the password database does not know, so that the user name comes
// from USER.
class Standin : public KyrnStandin {
public:
   Standin(const std::string &cfg, const std::string &user, const std::string &tz)
      : KyrnStandin(cfg,
                    {"unshare", "-u", "sh", "-c",
                     "hostname \"$1\" && exec unshare -U --map-user=54321 "
                     "--map-group=54321 \"$2\" \"$3\"",
                     "sh", kHost, "%s", "%c"},
                    {{"USER", user}, {"TZ", tz}})
   {
      ready_ = Line() == "ready";
   }
   bool Ready() const { return ready_; }

   // "imc <hex>": the result, and the reply as bytes.
   int Imc(const std::string &hex, std::string *reply = nullptr)
   {
      std::string line = Ask("imc " + hex);
      int result = -1;
      char replyHex[1 << 17];
      if (sscanf(line.c_str(), "ok %d %131071s", &result, replyHex) != 2) {
         ADD_FAILURE() << "answer: " << line;
         return -1;
      }
      if (reply != nullptr) {
         *reply = strcmp(replyHex, "-") == 0 ? "" : Unhex(replyHex);
      }
      return result;
   }
   // The status query's command.
   int Query()
   {
      std::string reply;
      int r = Imc(Req({"query"}), &reply);
      if (r != 0 || reply.size() != 4) {
         return -100 - r;
      }
      return (unsigned char)reply[0] | (unsigned char)reply[1] << 8;
   }

private:
   bool ready_ = false;
};

class ImcStandin : public ::testing::Test {
protected:
   void SetUp() override
   {
      int st = -1;
      oracle::Shell("unshare -u sh -c 'hostname zv-probe && unshare -U --map-user=54321 "
                    "--map-group=54321 true' 2>&1",
                    &st);
      if (st != 0) {
         GTEST_SKIP() << "the machine refuses UTS or user namespaces (unshare -u / -U)";
      }
   }

   std::string Policy(const std::string &extra)
   {
      return "header.support.version = \"4\"\n"
             "header.support.mvmtid = \"master-1\"\n"
             "pkgSettings.pkgCrypto = \"encrypted\"\n"
             "pkgSettings.runtimeCrypto = \"encrypted\"\n"
             "metadata.imgCustData.requiredFlag = \"1\"\n" +
             extra;
   }

   mgmtpeer::TempDir tmp;
};

const char kConfig[] = "config.version = \"8\"\n"
                       "displayName = \"imc\"\n"
                       "ethernet0.generatedAddress = \"00:0c:29:12:34:50\"\n"
                       "ethernet3.generatedAddress = \"00:0c:29:12:34:53\"\n";

} // namespace

// The status sequences with customisation required, then the done request clears it and
// the last query says whether the guest reboots into its installed state (1) or not (0).
TEST_F(ImcStandin, StatusSequences)
{
   struct Case {
      const char *what;
      const char *extra;
      std::vector<int> before;   // answers before the done request
      int after;
   } cases[] = {
      {"older guest", "", {2, 3}, 0},
      {"older guest, portable VM", "header.support.pocketQuv = \"1\"\n", {2, 3}, 1},
      {"newer guest", "metadata.imgCustData.vistaGuest = \"1\"\n", {6, 2, 0, 4}, 0},
      {"newer guest, revert to the installed snapshot",
       "metadata.imgCustData.vistaGuest = \"1\"\npkgSettings.revertToInstall = \"1\"\n",
       {6, 2, 0, 4}, 1},
   };
   int n = 0;
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      ManagedVM vm(tmp.Path(), "seq" + std::to_string(n++), Policy(c.extra), false, kConfig);
      Standin s(vm.config, "jdoe", "UTC0");
      ASSERT_TRUE(s.Ready());
      for (int want : c.before) {
         EXPECT_EQ(want, s.Query());
      }
      EXPECT_EQ("ok 20", s.Ask("imc-get metadata/imgCustData/miniSetupPercentageDone"));
      EXPECT_EQ(28, s.Imc(Req({"done", "finalize", "0", ""})));
      EXPECT_EQ("ok 0", s.Ask("imc-get metadata/imgCustData/requiredFlag"));
      EXPECT_EQ(c.after, s.Query());
      EXPECT_EQ(0, s.Query());   // and then nothing more to run
      // Not required any more: a request other than a status query fails.
      EXPECT_EQ(25, s.Imc(Req({"files"})));
   }
}

// A done request in the VM process deletes the customisation snapshot it holds.
TEST_F(ImcStandin, DoneDeletesTheCustomisationSnapshot)
{
   ManagedVM vm(tmp.Path(), "done", Policy(""), false, kConfig);
   uint32 uid = 0;
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_Create(vm.config.c_str(), nullptr, nullptr,
                                                  "Quv Instance Customization Snapshot",
                                                  "Taken automatically during Quv instance "
                                                  "customization",
                                                  0, &uid)));
   {
      ManagedVM again(tmp.Path(), "done",
                      Policy("metadata.imgCustData.snapshotUID = \"" + std::to_string(uid) +
                             "\"\n"),
                      false, oracle::ReadFile(vm.config));
      Standin s(vm.config, "jdoe", "UTC0");
      ASSERT_TRUE(s.Ready());
      EXPECT_EQ(28, s.Imc(Req({"done", "finalize", "0", ""})));
      EXPECT_EQ("ok -1", s.Ask("imc-get metadata/imgCustData/snapshotUID"));
   }
   SnapshotTree *tree = nullptr;
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_GetTree(vm.config.c_str(), nullptr, nullptr, &tree)));
   EXPECT_EQ(0, tree->numEntries);
   Snapshot_FreeTree(tree);
}

// What the host resolvers read from the machine, one stand-in per environment, against
// what python's re.sub makes of the same template (a replaced user name as a pattern).
TEST_F(ImcStandin, HostPlaceholdersMatchAPythonReOracle)
{
   const std::string tmpl = "%host_name(8)%|%HOST_NAME%|%Logon_User%|%logon_user(3)%|"
                            "%host_timezone%|%vista_timezone%|%mac_address%|%mac_address(3)%|"
                            "%random_alpha_digit(16)%|%random_alpha_digit(16)%|%host_name(8%";
   struct Case {
      const char *user;
      const char *tz;
      bool replaced;   // a leading part of "administrator"
      const char *index;
      const char *zone;
   } cases[] = {
      {"Admin", "IST-5:30", true, "185", "West Asia Standard Time"},
      {"adminx", "NST+3:30", false, "65", "E. South America Standard Time"},
      {"jdoe", "UTC0", false, "90", "GMT Standard Time"},
      {"ADMINISTRATOR", "EST5EDT", true, "35", "Eastern Standard Time"},
   };
   const char oracle[] = R"PY(
import json, re, sys
d = json.load(sys.stdin)
keys = ["mac_address", "logon_user", "host_name", "host_timezone", "random_alpha_digit",
        "random_alpha", "random_digit", "admin_password", "dj_username", "dj_password",
        "rdj_vpnclientcmd", "dynValue", "vista_timezone"]
pat = re.compile("%(" + "|".join(keys) + r")(?:\(([^)]*)\))?%", re.I)
label = d["host"].split(".")[0]
def value(m):
    k, a = m.group(1).lower(), m.group(2)
    if k == "host_name":
        v = re.escape(label[:int(a)] if a else label)
    elif k == "logon_user":
        if d["replaced"]:
            v = "[A-Z0-9]{%d}" % (min(int(a), 10) if a else 10)
        else:
            v = re.escape(d["user"][:int(a)] if a else d["user"])
    elif k == "host_timezone":
        v = d["index"]
    elif k == "vista_timezone":
        v = re.escape(d["zone"])
    elif k == "mac_address":
        v = re.escape("00:0c:29:12:34:5" + (a or "0"))
    else:
        v = "[A-Z0-9]{%s}" % a
    return "\0" + v + "\0"
parts = pat.sub(value, d["t"]).split("\0")
want = "".join(re.escape(p) if i % 2 == 0 else p for i, p in enumerate(parts))
if not re.fullmatch(want, d["reply"], re.S):
    print("reply %r, expected /%s/" % (d["reply"], want))
)PY";
   int n = 0;
   for (const Case &c : cases) {
      SCOPED_TRACE(c.user);
      ManagedVM vm(tmp.Path(), "host" + std::to_string(n++), Policy(""), false, kConfig);
      Standin s(vm.config, c.user, c.tz);
      ASSERT_TRUE(s.Ready());
      std::string reply;
      ASSERT_EQ(0, s.Imc(Req({"resolve", tmpl}), &reply));
      std::string json = std::string("{\"t\": \"") + tmpl + "\", \"reply\": \"" + reply +
                         "\", \"host\": \"" + kHost + "\", \"user\": \"" + c.user +
                         "\", \"replaced\": " + (c.replaced ? "true" : "false") +
                         ", \"index\": \"" + c.index + "\", \"zone\": \"" + c.zone + "\"}";
      std::string differences;
      ASSERT_TRUE(oracle::Python(oracle, &differences, json));
      EXPECT_EQ("", differences);
      // The two random values of one template, resolved within a second, differ.
      size_t last = reply.rfind('|');
      ASSERT_TRUE(last != std::string::npos && last >= 33);
      EXPECT_NE(reply.substr(last - 33, 16), reply.substr(last - 16, 16));
   }
}

// Wrong layouts and a template that reaches beyond its request, as the agent sends them.
TEST_F(ImcStandin, MalformedRequestsThroughTheProcess)
{
   ManagedVM vm(tmp.Path(), "bad", Policy(""), false, kConfig);
   Standin s(vm.config, "jdoe", "UTC0");
   ASSERT_TRUE(s.Ready());
   EXPECT_EQ(25, s.Imc(Req({"header", "4", "3"})));
   EXPECT_EQ("ok 9", s.Ask("imc-get metadata/imgCustData/imgCustState/#1/status"));
   EXPECT_EQ("ok Protocol major version wrong.",
             s.Ask("imc-get metadata/imgCustData/imgCustState/#1/description"));
   EXPECT_EQ(25, s.Imc(Req({"resolve", "%host_name%", "200"})));
   EXPECT_EQ(25, s.Imc(Req({"header", "4", "4", "00"})));
   EXPECT_EQ(25, s.Imc("0400"));
   std::string reply;
   EXPECT_EQ(0, s.Imc(Req({"resolve", "%host_name%"}), &reply));
   EXPECT_EQ("abcdefghijklmn", reply);
}
