// The host-policy state in a private mount namespace with /etc overlaid: the start-up
// cases of the host policy file (none, plain, quarantine off with and without a server,
// a pending update), the quarantine state it builds, and the quarantine log levels.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "../../user/test/sandboxTestUtil.h"
#include "logCapture.h"
#include "netdetect.h"
#include "oracle.h"
#include "policyHost.h"
#include "policyTestUtil.h"
#include "quvsclib.h"
#include "vnetlib.h"

namespace {

using namespace policytest;

// Written only from inside a sandbox body, where /etc is overlaid, so the machine's own host
// policy is not touched.
const char kHostDir[] = "/etc/zorvik/zorvik-quv";
const char kHostFile[] = "/etc/zorvik/zorvik-quv/host.vmpl";
const char kUpdateFile[] = "/etc/zorvik/zorvik-quv/host-update.vmpl";

const char kHeader[] = "header.support.version = \"3\"\n";
// Names a server for the host file. The start-up and update tests run no peer, so there the
// entries only serve to be read and compared.
const char kServer[] = "header.policyServer.useServer = \"1\"\n"
                       "header.policyServer.hostname = \"127.0.0.1\"\n"
                       "header.policyServer.port = \"8443\"\n"
                       "header.support.mvmtid = \"master-1\"\n";
// Quarantine with nothing but a default rule set: the state then counts as enabled but not as
// zoned.
const char kDefaultOnly[] = "policySet.hostQuarantine.enabled = \"1\"\n"
                            "policySet.hostQuarantine.defaultZone.filterRuleSet.defaultAllow = \"1\"\n";
const char kTwoZones[] =
   "policySet.hostQuarantine.enabled = \"1\"\n"
   "policySet.hostQuarantine.defaultZone.filterRuleSet.defaultAllow = \"0\"\n"
   "policySet.hostQuarantine.zoneDescription.0.key = \"0\"\n"
   "policySet.hostQuarantine.zoneDescription.0.name = \"office\"\n"
   "policySet.hostQuarantine.zoneDescription.0.subnets = \"10.2.3.0/24\"\n"
   "policySet.hostQuarantine.zone.0.key = \"0\"\n"
   "policySet.hostQuarantine.zone.0.descriptionName = \"office\"\n"
   "policySet.hostQuarantine.zone.0.filterRuleSet.defaultAllow = \"1\"\n";

int
InSandbox(const std::function<int(const usertest::Sandbox &)> &body)
{
   // The body reports through its return value: 0 when all steps held, kSkip when the machine
   // lacks what the test needs, and otherwise the number of the step that failed.
   return usertest::InEtcSandbox("zv-policy-hq-", body);
}

// The host's package key, then the host file (and the update) sealed for it, or plain.
int
MakeHostFiles(const std::string &text, bool plain, const std::string &update = "")
{
   // The key and both files go into this directory, so it has to come first. The result is not
   // looked at, as a directory that already exists will do.
   mkdir(kHostDir, 0755);
   CryptoKey *key = nullptr;
   KeySafeUserRing *ring = nullptr;
   // The order matters: the ring is made from the host file's path alone, so the key must have
   // been saved for that path before. Codes from 110 up stay clear of the step numbers used in the
   // tests.
   if (!Obfuskey_GeneratePackageKey(&key) || !Obfuskey_SavePackageKey(kHostFile, key) ||
       !Obfuskey_CreateObfusRing(kHostFile, &ring)) {
      CryptoKey_Free(key);
      return 110;
   }
   CryptoKey_Free(key);
   // A null ring writes the text in the clear. The package key exists by then even so, so a plain
   // host file is refused for its form and not for want of a key.
   int rc = WriteDict(kHostFile, text, plain ? nullptr : ring) ? 0 : 111;
   if (rc == 0 && !update.empty()) {
      // The update is sealed with the host file's ring, and skipped when the host file could not
      // be written, so that the first error is the one returned.
      rc = WriteDict(kUpdateFile, update, ring) ? 0 : 112;
   }
   KeySafeUserRing_Destroy(ring);
   return rc;
}

} // namespace

// What the start makes of the host policy file.
TEST(PolicyHostPolicies, StartUpCases)
{
   ASSERT_TRUE(QuvSC_Init(nullptr));
   // A result of 0 does not imply a state. With quarantine off, a state is made only if there is a
   // server to ask and an interval above 0: interval 15 gives one, interval 0 does not. The custom
   // error zone must name an existing zone, as key "0" does with kTwoZones.
   const struct {
      const char *name;
      bool file, plain;
      std::string text;
      PolicyError result;
      bool state, enabled, zoned;
   } cases[] = {
      {"no file", false, false, "", 0, false, false, false},
      {"plain file", true, true, std::string(kHeader) + kDefaultOnly, POLICY_ERROR_CRYPTO,
       false, false, false},
      {"quarantine off, no server", true, false, kHeader, 0, false, false, false},
      {"quarantine off, server, interval 0", true, false,
       std::string(kHeader) + kServer + "policySet.updateFrequency = \"0\"\n", 0, false, false,
       false},
      {"quarantine off, server, interval 15", true, false,
       std::string(kHeader) + kServer + "policySet.updateFrequency = \"15\"\n", 0, true, false,
       false},
      {"default rule set only", true, false, std::string(kHeader) + kDefaultOnly, 0, true, true,
       false},
      {"two zones", true, false, std::string(kHeader) + kTwoZones, 0, true, true, true},
      {"custom error zone missing", true, false,
       std::string(kHeader) + kDefaultOnly +
          "policySet.hostQuarantine.zonePolicyOnError = \"custom\"\n",
       POLICY_ERROR_BAD_STATE, false, false, false},
      {"custom error zone 0", true, false,
       std::string(kHeader) + kTwoZones +
          "policySet.hostQuarantine.zonePolicyOnError = \"custom\"\n"
          "policySet.hostQuarantine.customErrorZone = \"0\"\n",
       0, true, true, true},
      {"too new", true, false, std::string("header.support.version = \"5\"\n") + kDefaultOnly,
       POLICY_ERROR_BAD_STATE, false, false, false},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      // Every case runs in a sandbox of its own, so a host file or key from one row is not there
      // for the next.
      EXPECT_SANDBOX([&](const usertest::Sandbox &) {
         if (c.file) {
            int rc = MakeHostFiles(c.text, c.plain);
            if (rc != 0) {
               return rc;
            }
         }
         // The start value is an address no state can have. The call must overwrite it with null
         // both on errors and when it succeeds without making a state.
         PolicyState *state = (PolicyState *)0x1;
         CHECK(1, Policy_CreateStateAndLoadHostPolicies(nullptr, &state) == c.result);
         CHECK(2, (state != nullptr) == c.state);
         if (state != nullptr) {
            // An output left unset would read as true and so fail the rows that expect false.
            Bool enabled = 2, zoned = 2;
            CHECK(3, Policy_GetNQEnabled(state, &enabled, &zoned) == 0);
            CHECK(4, (bool)enabled == c.enabled);
            CHECK(5, (bool)zoned == c.zoned);
            // The start was given nullptr as its first argument, so the state has made a database
            // of its own and holds it in ownedDb.
            CHECK(6, state->ownedDb != nullptr);
         }
         // Also reached with a null state, in the rows where the start makes none.
         Policy_DestroyState(state);
         return 0;
      });
   }
   PolicyState *state = nullptr;
   EXPECT_EQ(POLICY_ERROR_INVALID_ARGS, Policy_CreateStateAndLoadHostPolicies(nullptr, nullptr));
   (void)state;
}

// A pending update is applied and removed; one of version 5 fails the start and stays; one
// naming the same server keeps the session, another port clears it.
TEST(PolicyHostPolicies, PendingUpdate)
{
   ASSERT_TRUE(QuvSC_Init(nullptr));
   // A session text as the client exports it, for the server the host file names.
   QuvSCSession *session = nullptr;
   // Host and port are those in kServer, so the exported text belongs to the server the host file
   // names. No connection is needed for the export.
   ASSERT_EQ(0, SessionCreate(nullptr, nullptr, 0, nullptr, nullptr, nullptr, "127.0.0.1", 8443,
                              FALSE, &session));
   char *text = QuvSC_SessionExport(session);
   ASSERT_NE(nullptr, text);
   const std::string exported = text;
   free(text);
   QuvSC_SessionFree(session);
   // The host file starts with interval 15 and a stored session. The updates carry 20, so the
   // interval read afterwards shows whether the update was really applied.
   const std::string base = std::string(kHeader) + kServer +
                            "header.policyServer.secure = \"0\"\n"
                            "policySet.updateFrequency = \"15\"\n"
                            "metadata.session = \"" + exported + "\"\n";
   // An update names its server below policySet.policyServer, while the host file keeps it below
   // header.policyServer. Applying the update carries it over, which is why the port is later read
   // from the header property.
   const std::string newServer = "policySet.policyServer.useServer = \"1\"\n"
                                 "policySet.policyServer.secure = \"0\"\n"
                                 "policySet.policyServer.hostname = \"127.0.0.1\"\n";
   // "same server" and "other port" differ only in the port, 8443 against 9443, so the port alone
   // decides whether the session survives.
   const struct {
      const char *name;
      std::string update;
      PolicyError result;
      bool updateStays;
      const char *session;   // property 32 afterwards; nullptr when the start failed
      const char *port;
   } cases[] = {
      {"same server", "policySet.version = \"3\"\npolicySet.updateFrequency = \"20\"\n" + newServer +
                         "policySet.policyServer.port = \"8443\"\n",
       0, false, "kept", "8443"},
      {"other port", "policySet.version = \"3\"\npolicySet.updateFrequency = \"20\"\n" + newServer +
                        "policySet.policyServer.port = \"9443\"\n",
       0, false, "", "9443"},
      {"version 5", "policySet.version = \"5\"\npolicySet.updateFrequency = \"20\"\n",
       POLICY_ERROR_BAD_STATE, true, nullptr, nullptr},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_SANDBOX([&](const usertest::Sandbox &) {
         int rc = MakeHostFiles(base, false, c.update);
         if (rc != 0) {
            return rc;
         }
         PolicyState *state = nullptr;
         CHECK(1, Policy_CreateStateAndLoadHostPolicies(nullptr, &state) == c.result);
         // The update file is removed only after it has been applied. A refused one stays on disk.
         CHECK(2, (access(kUpdateFile, F_OK) == 0) == c.updateStays);
         if (c.session == nullptr) {
            CHECK(3, state == nullptr);
            return 0;
         }
         CHECK(4, state != nullptr);
         int32 freq = 0, port = 0;
         char *session = nullptr;
         CHECK(5, Policy_GetProperties(state, POLICY_PROP_PS_UPDATE_FREQUENCY, &freq,
                                       POLICY_PROP_HDR_SERVER_PORT, &port,
                                       POLICY_PROP_MD_SESSION, &session, POLICY_PROP_END) == 0);
         std::string s = session != nullptr ? session : "";
         free(session);
         CHECK(6, freq == 20);
         // "kept" is a mark in the table for the exported session text, which is not known until
         // run time. A session read as null was turned into an empty string above, so cleared and
         // absent count as the same.
         CHECK(7, s == (std::string(c.session) == "kept" ? exported : std::string(c.session)));
         CHECK(8, std::to_string(port) == c.port);
         Policy_DestroyState(state);
         return 0;
      });
   }
}

// Level names both ways, and the stored HQ level with its refusals.
TEST(PolicyHostLevels, NamesAndStoredLevel)
{
   // Names are matched without regard to case. A null pointer, an empty text or an unknown name
   // such as "loud" gives 2, the normal level, and not an error.
   const struct {
      const char *name;
      int level;
   } from[] = {{nullptr, 2}, {"", 2}, {"normal", 2}, {"terse", 1}, {"VERBOSE", 3},
               {"Mute", 0},   {"loud", 2}};
   for (const auto &f : from) {
      EXPECT_EQ(f.level, Policy_NetFilterLogLevelFromString(f.name)) << (f.name ? f.name : "none");
   }
   // Levels 3 and 4 share one name, so going through the name loses the difference: 4 becomes
   // "verbose", and "verbose" reads back as 3.
   const char *names[] = {"mute", "terse", "normal", "verbose", "verbose"};
   for (int i = 0; i <= 4; i++) {
      EXPECT_STREQ(names[i], Policy_NetFilterLogLevelToString(i));
   }
   EXPECT_EQ(nullptr, Policy_NetFilterLogLevelToString(5));
   EXPECT_EQ(nullptr, Policy_NetFilterLogLevelToString(-1));
   // Without a state the level is the normal one.
   EXPECT_EQ(2, Policy_GetLogLevelForHQ(nullptr));

   EXPECT_SANDBOX([&](const usertest::Sandbox &) {
      int rc = MakeHostFiles(std::string(kHeader) + kDefaultOnly, false);
      if (rc != 0) {
         return rc;
      }
      PolicyState *state = nullptr;
      CHECK(1, Policy_CreateStateAndLoadHostPolicies(nullptr, &state) == 0 && state != nullptr);
      // The host file sets no level here, so the default applies.
      CHECK(2, Policy_GetLogLevelForHQ(state) == 2);
      CHECK(3, Policy_SetLogLevelForHQ(state, 4) == 0);
      // 4 is accepted, but the level is kept by name and comes back as 3.
      CHECK(4, Policy_GetLogLevelForHQ(state) == 3);
      CHECK(5, Policy_SetLogLevelForHQ(state, 5) == POLICY_ERROR_INVALID_ARGS);
      // The refused 5 must not have changed the stored level.
      CHECK(6, Policy_GetLogLevelForHQ(state) == 3);
      Policy_DestroyState(state);
      // The level went to the host file: a new start reads it back.
      state = nullptr;
      CHECK(7, Policy_CreateStateAndLoadHostPolicies(nullptr, &state) == 0 && state != nullptr);
      CHECK(8, Policy_GetLogLevelForHQ(state) == 3);
      // Applying it switches the netdetect classes (no filter here).
      Policy_UpdateLogLevelForHQ(state, nullptr);
      CHECK(9, NetDetect_GetLogDetails() && NetDetect_GetLogErrors() && NetDetect_GetLogInitial());
      // Storing a level and applying it are two calls: the netdetect switches follow only with
      // Policy_UpdateLogLevelForHQ. At level 1 errors and changes are still logged, while details
      // and the initial state are not.
      CHECK(10, Policy_SetLogLevelForHQ(state, 1) == 0);
      Policy_UpdateLogLevelForHQ(state, nullptr);
      CHECK(11, !NetDetect_GetLogDetails() && NetDetect_GetLogErrors() &&
                   NetDetect_GetLogChanges() && !NetDetect_GetLogInitial());
      Policy_DestroyState(state);
      return 0;
   });
}

namespace {

// The host quarantine policies as the server sends them (relative to the policy set).
std::string
HQPolicies(bool enabled, bool defaultAllow)
{
   // Lines without the "policySet." prefix, as the server sends them. Switched off, the text names
   // no zones at all, so defaultAllow matters only when enabled is true.
   std::string t = "updateFrequency = \"15\"\npolicyCache.lifetime = \"-1\"\n";
   t += std::string("hostQuarantine.enabled = \"") + (enabled ? "1" : "0") + "\"\n";
   if (enabled) {
      t += std::string("hostQuarantine.defaultZone.filterRuleSet.defaultAllow = \"") +
           (defaultAllow ? "1" : "0") + "\"\n"
           "hostQuarantine.zoneDescription.0.key = \"0\"\n"
           "hostQuarantine.zoneDescription.0.name = \"office\"\n"
           "hostQuarantine.zoneDescription.0.subnets = \"10.2.3.0/24\"\n"
           "hostQuarantine.zone.0.key = \"0\"\n"
           "hostQuarantine.zone.0.descriptionName = \"office\"\n"
           "hostQuarantine.zone.0.filterRuleSet.defaultAllow = \"1\"\n";
   }
   return t;
}

// Each line of a policy-set text below "policySet.".
std::string
UnderPolicySet(const std::string &text)
{
   // 'updateFrequency = "15"' becomes 'policySet.updateFrequency = "15"'. The host file and the
   // server's answer can thus be made from one text, which the refresh must then find equal.
   std::string out;
   for (const std::string &l : oracle::Lines(text)) {
      out += "policySet." + l + "\n";
   }
   return out;
}

// Escapes quotes, backslashes and newlines, which is all the policy texts need: the line a = "1"
// becomes "a = \"1\"\n". Other control characters pass through as they are and would make the JSON
// invalid.
std::string
JsonString(const std::string &s)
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

struct Zone {
   std::string name = "<none>";
   Bool isDefault = 2;
   Bool blocking = 2;
   PolicyError err = -1;
};

Zone
CurrentZone(PolicyState *state)
{
   Zone z;
   char *name = nullptr;
   z.err = Policy_GetCurrentZoneInfo(state, &name, &z.isDefault, &z.blocking);
   if (name != nullptr) {
      z.name = name;
      free(name);
   }
   return z;
}

} // namespace

// The daemon's cycle: the host file with quarantine on and two zones loads; the current
// zone's filter goes in; a change of the host's addresses moves to the other zone; a
// refresh with the same policies changes nothing, one with new policies notifies and
// installs them, server trouble is survived or reported, and quarantine switched off
// notifies and unblocks the host.
TEST(PolicyHostCycle, ZonesAndRefreshes)
{
   ASSERT_TRUE(QuvSC_Init(nullptr));
   EXPECT_SANDBOX([&](const usertest::Sandbox &sb) {
      if (unshare(CLONE_NEWNET) != 0 ||
          system("ip link set lo up && ip link add v0 type veth peer name v1 && "
                 "ip link set v1 up && ip link set v0 up && "
                 "ip addr add 10.2.3.4/24 dev v0") != 0 ||
          system("nft list tables >/dev/null 2>&1") != 0) {
         return usertest::kSkip;
      }
      std::string net = sb.root + "/net";
      mkdir(net.c_str(), 0755);
      mkdir((net + "/dev").c_str(), 0755);
      // The tmpfs is mounted before the device node is made, so the node lives on it and goes away
      // with the unmount at the end.
      if (mount("tmpfs", (net + "/dev").c_str(), "tmpfs", 0, "mode=755") != 0 ||
          mknod((net + "/dev/lanx0").c_str(), S_IFCHR | 0600, makedev(119, 0)) != 0) {
         return usertest::kSkip;
      }
      VNL_SetRoot(net.c_str());

      // The server holds for "master-1" the same policies as the host file below, which is what
      // lets the first refresh find no difference.
      std::string seed = "{\"host_policies\": {\"master-1\": " +
                         JsonString(HQPolicies(true, false)) + "}}";
      mgmtpeer::Peer peer(net, "", "", seed);
      CHECK(1, peer.Port() > 0);
      // The host file can be written only after the peer has started, because the port it must
      // name is known only then.
      std::string host = std::string(kHeader) +
                         "header.policyServer.useServer = \"1\"\n"
                         "header.policyServer.hostname = \"127.0.0.1\"\n"
                         "header.policyServer.secure = \"0\"\n"
                         "header.policyServer.port = \"" + std::to_string(peer.Port()) + "\"\n"
                         "header.support.mvmtid = \"master-1\"\n"
                         "metadata.hostQuarantine.logLevel = \"verbose\"\n" +
                         UnderPolicySet(HQPolicies(true, false));
      int rc = MakeHostFiles(host, false);
      if (rc != 0) {
         return rc;
      }
      PolicyState *state = nullptr;
      CHECK(2, Policy_CreateStateAndLoadHostPolicies(nullptr, &state) == 0 && state != nullptr);
      Bool enabled = FALSE, zoned = FALSE;
      CHECK(3, Policy_GetNQEnabled(state, &enabled, &zoned) == 0 && enabled && zoned);
      int32 interval = 0;
      // The interval is the updateFrequency of the host file.
      CHECK(4, Policy_GetHostPolicyUpdateInterval(state, &interval) == 0 && interval == 15);
      NetFilterHandle *h = NetFilter_OpenHostFilter();
      CHECK(5, h != nullptr);
      Policy_UpdateLogLevelForHQ(state, h);
      CHECK(6, NetDetect_GetLogDetails());

      PolicyZoneResult zr = {};
      Bool changed = FALSE;
      CHECK(10, Policy_CheckForAndHandleZoneChangeForHQ(state, h, &zr, &changed) == 0 && changed);
      Zone z = CurrentZone(state);
      CHECK(11, z.err == 0 && z.name == "office" && !z.isDefault && !z.blocking);
      // Nothing about the addresses has changed since, so a second check must leave the filter
      // alone and report no change.
      CHECK(12, Policy_CheckForAndHandleZoneChangeForHQ(state, h, &zr, &changed) == 0 && !changed);
      // Without this address no zone description matches, so the default zone takes over, with its
      // defaultAllow of 0.
      CHECK(13, system("ip addr del 10.2.3.4/24 dev v0") == 0);
      CHECK(14, Policy_CheckForAndHandleZoneChangeForHQ(state, h, &zr, &changed) == 0 && changed);
      z = CurrentZone(state);
      CHECK(15, z.name == "Default Zone" && z.isDefault && z.blocking);
      // Back in the office (the default zone's filter would keep the server out too).
      CHECK(16, system("ip addr add 10.2.3.4/24 dev v0") == 0);
      CHECK(17, Policy_CheckForAndHandleZoneChangeForHQ(state, h, &zr, &changed) == 0 && changed);
      CHECK(18, CurrentZone(state).name == "office");

      // The same policies: nothing is rebuilt or installed.
      LogCapture log;
      // Starts at 2 so that !notify holds only if the refresh really wrote FALSE.
      Bool notify = 2;
      CHECK(20, Policy_UpdateHostPolicies(state, h, &zr, &notify) == 0 && !notify);
      CHECK(21, log.Has("Policy_UpdateHostPolicies: HQ policy does not differ from current HQ "
                        "policy set."));
      CHECK(22, CurrentZone(state).name == "office");
      char *session = nullptr;
      Policy_GetProperties(state, POLICY_PROP_MD_SESSION, &session, POLICY_PROP_END);
      // The refresh leaves its session text in the state, where the next refresh can take it up
      // instead of opening a new one.
      CHECK(23, session != nullptr && session[0] != '\0');
      free(session);

      // New policies (the default zone now lets traffic through): rebuilt and installed.
      peer.SetModes("{\"PolicyRetrieveHostOnly\": {\"status\": 0, \"results\": [" +
                    JsonString(HQPolicies(true, true)) + "]}}");
      CHECK(30, Policy_UpdateHostPolicies(state, h, &zr, &notify) == 0 && notify);
      CHECK(31, log.Has("Policy_UpdateHostPolicies: got new HQ policies."));
      // The host has not moved, so it stays in the office zone although the rules were rebuilt:
      // the new policies changed only the default zone.
      z = CurrentZone(state);
      CHECK(32, z.name == "office" && !z.blocking);

      // The server unreachable (the connection drops): the filter stays, no error.
      peer.SetModes("{\"PolicyRetrieveHostOnly\": {\"close\": true}}");
      // A dropped connection counts as a server out of reach, which must not disturb a running
      // host: the result is 0 and nothing is notified.
      CHECK(40, Policy_UpdateHostPolicies(state, h, &zr, &notify) == 0 && !notify);
      CHECK(41, CurrentZone(state).err == 0);
      // Any other server error is fatal for the refresh.
      peer.SetModes("{\"PolicyRetrieveHostOnly\": {\"status\": 2}}");
      // Here the server was reached and answered with an error, so it is not treated as being
      // away, and the code is passed on to the caller.
      CHECK(42, Policy_UpdateHostPolicies(state, h, &zr, &notify) == POLICY_ERROR_SERVER);

      // Quarantine switched off.
      peer.SetModes("{\"PolicyRetrieveHostOnly\": {\"status\": 0, \"results\": [" +
                    JsonString(HQPolicies(false, true)) + "]}}");
      // Switching quarantine off counts as new policies, so the caller is notified although no
      // zone follows.
      CHECK(50, Policy_UpdateHostPolicies(state, h, &zr, &notify) == 0 && notify);
      CHECK(51, log.Has("Policy_UpdateHostPolicies: HQ disabled."));
      CHECK(52, Policy_GetNQEnabled(state, &enabled, &zoned) == 0 && !enabled);
      // With quarantine off there is no current zone to describe, so asking for one is an error.
      // The null pointers show that the caller may leave out every output.
      CHECK(53, Policy_GetCurrentZoneInfo(state, nullptr, nullptr, nullptr) ==
                   POLICY_ERROR_BAD_STATE);
      NetFilter_CloseHostFilter(h);
      Policy_DestroyState(state);
      umount2((net + "/dev").c_str(), MNT_DETACH);
      return 0;
   });
}

// Guest quarantine on a VM's policies: switched on it puts the default zone's rule set in
// force with its effects and message, the same policies again change nothing, and
// switched off the effects are reset with the removal message.
TEST(PolicyHostGuestQuarantine, OnSameAndOff)
{
   PolicyDb db;
   PolicyState *state = db.State();
   ASSERT_NE(nullptr, state);
   // Works on the VM's subtree, not the host's, so the switches can be set straight in the
   // database without a file or a server.
   std::string gq = std::string(kVmRoot) + "policySet/guestQuarantine/";
   PolicyZoneResult zr = {};
   // Off, with nothing in force, there is nothing to take back: no change is reported and no
   // message is given.
   EXPECT_EQ(0, Policy_UpdateGuestQuarantine(state, nullptr, &zr));
   EXPECT_FALSE(zr.changed);
   EXPECT_EQ(nullptr, zr.message);
   PolicyGQInfo *info = nullptr;
   // Information is available even while quarantine is off, with the default zone's name and the
   // normal level. The structure is released through Policy_FreeGQInfo.
   ASSERT_EQ(0, Policy_GetGQInfo(state, &info));
   EXPECT_FALSE(info->enabled);
   EXPECT_STREQ("Default Zone", info->zoneName);
   EXPECT_EQ(2, info->logLevel);
   Policy_FreeGQInfo(info);

   ASSERT_EQ(0, Vmdb_Set(db.ctx, (gq + "enabled").c_str(), "1"));
   ASSERT_EQ(0, Vmdb_Set(db.ctx, (gq + "normal/defaultZone/filterRuleSet/defaultAllow").c_str(), "0"));
   // The list names zones by description, and "Default Zone" is the name the default zone goes by.
   // It is the zone put in force below, so forceNAT is set.
   ASSERT_EQ(0, Vmdb_Set(db.ctx, (gq + "forceNATToBridgedInTheseZones/#0/descriptionName").c_str(),
                         "Default Zone"));
   EXPECT_EQ(0, Policy_UpdateGuestQuarantine(state, nullptr, &zr));
   EXPECT_TRUE(zr.changed);
   EXPECT_TRUE(zr.forceNAT);
   ASSERT_NE(nullptr, zr.filter);
   ASSERT_NE(nullptr, zr.message);
   // The message names the zone and says "blocking" because the default rule set has defaultAllow
   // 0.
   EXPECT_STREQ("Changed to zone \"Default Zone\". The Quv's new network access filter is "
                "blocking traffic.", zr.message);
   ASSERT_EQ(0, Policy_GetGQInfo(state, &info));
   EXPECT_TRUE(info->enabled);
   EXPECT_TRUE(info->blocking);
   EXPECT_STREQ("Default Zone", info->zoneName);
   Policy_FreeGQInfo(info);

   // zr still carries TRUE from the call before, so the FALSE expected below shows that each call
   // sets the field anew. The filter-change call that follows must find nothing new either.
   EXPECT_EQ(0, Policy_UpdateGuestQuarantine(state, nullptr, &zr));
   EXPECT_FALSE(zr.changed);
   EXPECT_EQ(0, Policy_UpdateFilterChangeForGQ(state, nullptr, &zr));
   EXPECT_FALSE(zr.changed);

   ASSERT_EQ(0, Vmdb_Set(db.ctx, (gq + "enabled").c_str(), "0"));
   EXPECT_EQ(0, Policy_UpdateGuestQuarantine(state, nullptr, &zr));
   EXPECT_TRUE(zr.changed);
   ASSERT_NE(nullptr, zr.message);
   EXPECT_NE(nullptr, strstr(zr.message, "Network access policy removed."));
   // Both start as TRUE so that the values read below must come from the reset effects.
   Bool blocking = TRUE, outOfCompliance = TRUE;
   Text zone;
   ASSERT_EQ(0, Policy_GetProperties(state, POLICY_PROP_EFFECT_GQ_BLOCKING, &blocking,
                                     POLICY_PROP_EFFECT_GQ_ZONE, &zone,
                                     POLICY_PROP_EFFECT_GQ_OUT_OF_COMPLIANCE, &outOfCompliance,
                                     POLICY_PROP_END));
   EXPECT_FALSE(blocking);
   EXPECT_FALSE(outOfCompliance);
   // The zone effect goes back to the default zone's name and not to an empty text.
   EXPECT_EQ("Default Zone", zone.str());
   free(zr.message);

   // 4 is the highest level with a name, so 5 is out of range. A null state is refused as well,
   // even with a valid level.
   EXPECT_EQ(POLICY_ERROR_INVALID_ARGS, Policy_SetLogLevelForGQ(state, 5));
   EXPECT_EQ(POLICY_ERROR_INVALID_ARGS, Policy_SetLogLevelForGQ(nullptr, 1));
   Policy_DestroyState(state);
}

/*
 * The offline cache of a host: a refresh renews its lease (the served lifetime from now)
 * and marks the host connected; the lease holds while the host counts as connected or
 * until it ends. When the server then refuses the session and drops the connection at
 * the new session's open, the refresh falls back on the cache and the host runs on the
 * policies of its host file: the zones stay in force, the refresh succeeds and the host
 * counts as cut off.
 */
TEST(PolicyHostCycle, ServerDownRunsOnTheCachedPolicies)
{
   ASSERT_TRUE(QuvSC_Init(nullptr));
   EXPECT_SANDBOX([&](const usertest::Sandbox &sb) {
      if (unshare(CLONE_NEWNET) != 0 ||
          system("ip link set lo up && ip link add v0 type veth peer name v1 && "
                 "ip link set v1 up && ip link set v0 up && "
                 "ip addr add 10.2.3.4/24 dev v0") != 0 ||
          system("nft list tables >/dev/null 2>&1") != 0) {
         return usertest::kSkip;
      }
      std::string net = sb.root + "/net";
      mkdir(net.c_str(), 0755);
      mkdir((net + "/dev").c_str(), 0755);
      if (mount("tmpfs", (net + "/dev").c_str(), "tmpfs", 0, "mode=755") != 0 ||
          mknod((net + "/dev/lanx0").c_str(), S_IFCHR | 0600, makedev(119, 0)) != 0) {
         return usertest::kSkip;
      }
      VNL_SetRoot(net.c_str());
      // An hour's lease in what the server hands out.
      std::string served = HQPolicies(true, false);
      // The 15 characters replaced are lifetime = "-1" with its spaces and quotes. If HQPolicies
      // no longer held that text, find would give npos and replace would throw instead of quietly
      // testing without a lease.
      served.replace(served.find("lifetime = \"-1\""), 15, "lifetime = \"60\"");
      std::string seed = "{\"host_policies\": {\"master-1\": " + JsonString(served) + "}}";
      mgmtpeer::Peer peer(net, "", "", seed);
      CHECK(1, peer.Port() > 0);
      std::string host = std::string(kHeader) +
                         "header.policyServer.useServer = \"1\"\n"
                         "header.policyServer.hostname = \"127.0.0.1\"\n"
                         "header.policyServer.secure = \"0\"\n"
                         "header.policyServer.port = \"" + std::to_string(peer.Port()) + "\"\n"
                         "header.support.mvmtid = \"master-1\"\n"
                         "metadata.hostQuarantine.logLevel = \"verbose\"\n" +
                         UnderPolicySet(served);
      // The host file repeats the served text, lease included, so the host can run on it once the
      // server is gone.
      int rc = MakeHostFiles(host, false);
      if (rc != 0) {
         return rc;
      }
      NetFilterHandle *h = NetFilter_OpenHostFilter();
      CHECK(2, h != nullptr);
      PolicyZoneResult zr = {};
      PolicyState *state = nullptr;
      CHECK(3, Policy_CreateStateAndLoadHostPolicies(nullptr, &state) == 0 && state != nullptr);
      Policy_UpdateLogLevelForHQ(state, h);
      // Nothing else in this test chooses a zone, so the office zone found below was put in force
      // by this refresh. The caller need not ask for the notification and may pass null.
      CHECK(4, Policy_UpdateHostPolicies(state, h, &zr, nullptr) == 0);
      int64 lease = 0;
      Bool connected = FALSE;
      // Taken after the refresh, so the lease can end no later than now + 3600, that is, 60
      // minutes from the refresh. The 120 seconds below that leave room for a slow machine.
      int64 now = Policy_ComputeCurrentTime();
      CHECK(5, Policy_GetProperties(state, POLICY_PROP_MD_CACHE_EXPIRE_TIME, &lease,
                                    POLICY_PROP_MD_SERVER_CONNECTED, &connected,
                                    POLICY_PROP_END) == 0 &&
                  connected && lease > now + 3600 - 120 && lease <= now + 3600);
      CHECK(6, CurrentZone(state).name == "office");

      // The lease as the check reads it off the host state.
      const struct {
         // Being connected outweighs the lease: one that ended 60 seconds ago is still valid then.
         // Cut off, the host needs a lease that has not ended.
         Bool connected;
         int64 leaseFromNow;
         bool valid;
      } leases[] = {{TRUE, -60, true}, {FALSE, 3600, true}, {FALSE, -60, false}};
      // The rows are steps 10, 11 and 12, so a failure tells which lease was judged wrongly.
      int step = 10;
      for (const auto &l : leases) {
         // The end time is worked out anew for each row from the current time. The sum is an
         // int64, the type this variadic property expects.
         CHECK(step, Policy_SetProperties(state, POLICY_PROP_MD_SERVER_CONNECTED, l.connected,
                                          POLICY_PROP_MD_CACHE_EXPIRE_TIME,
                                          Policy_ComputeCurrentTime() + l.leaseFromNow,
                                          POLICY_PROP_END) == 0 &&
                        (bool)Policy_CheckCacheExpiration(state, NULL, NULL, NULL, NULL,
                                                          NULL) == l.valid);
         step++;
      }

      // The server refuses the session and drops the new one's open: the refresh falls
      // back on the cache (whose session the refusal cleared) and keeps the zones.
      CHECK(20, Policy_SetProperties(state, POLICY_PROP_MD_CACHE_EXPIRE_TIME,
                                     Policy_ComputeCurrentTime() + 3600, POLICY_PROP_END) == 0);
      // Two failures are needed to reach the cache: the refused session makes the refresh try to
      // open a new one, and that attempt then meets a dropped connection.
      peer.SetModes("{\"PolicyRetrieveHostOnly\": {\"status\": 6}, "
                    "\"SessionOpen\": {\"close\": true}}");
      LogCapture log;
      // Unlike the plain server error in the test above, which ends in POLICY_ERROR_SERVER, this
      // refresh must succeed, because the cached policies take over.
      CHECK(21, Policy_UpdateHostPolicies(state, h, &zr, nullptr) == 0);
      CHECK(22, log.Has("Policy_UpdateHostPolicies: failed to retrieve cached session "
                        "string."));
      CHECK(23, log.Has("Policy_UpdateHostPolicies: could not open server session"));
      Zone z = CurrentZone(state);
      // The zone is still the office one and lets traffic through, so losing the server does not
      // cut the host off from its network.
      CHECK(24, z.err == 0 && z.name == "office" && !z.blocking);
      CHECK(25, Policy_GetProperties(state, POLICY_PROP_MD_SERVER_CONNECTED, &connected,
                                     POLICY_PROP_END) == 0 &&
                   !connected);
      Policy_DestroyState(state);
      NetFilter_CloseHostFilter(h);
      umount2((net + "/dev").c_str(), MNT_DETACH);
      return 0;
   });
}
