// zorvik-quvtool: the argument rules and usage, the policy file's refusals, checkMasterID
// (against python's uuid), configureNATSubnet, setPassword on clear and encrypted
// packages (prompts answered on a pty; the policy engine's own checks as judges),
// cloneToVM (qemu-img reads both disks), a portable package's shadow copy, and the
// secrets rules (no core file, no typed password in the output).
#include "quvToolTestUtil.h"

#include <sys/mount.h>
#include <sys/resource.h>

#include "../../../../lib/snapshot/test/roamingFixture.h"
#include "../../../../lib/user/test/sandboxTestUtil.h"
#include "productState.h"
#include "quvTool.h"
#include "snapshotRoaming.h"

namespace {

using namespace quvtest;
using vmfix::Sh;

const char *const kUsage =
   "zorvik-quvtool version 1.0.0 build-00000\n\n"
   "Usage: zorvik-quvtool COMMAND <Quv config file> [PARAMETERS]\n\n"
   "COMMAND            PARAMETERS                 DESCRIPTION\n"
   "setPassword        Path to recovery key file  Resets the Quv's password\n"
   "cloneToVM          New clone config file      Clones a non-Quv virtual\n"
   "                   Path to recovery key file  machine from the Quv\n"
   "\nPassword Prompts:\n"
   "All commands will prompt for the Quv administrator mode password. The\n"
   "setPassword command will also prompt for the recovery key password and the\n"
   "new Quv password.\n"
   "\nExamples:\n"
   "  zorvik-quvtool setPassword myQuv.kyrn recKey.priv\n"
   "  zorvik-quvtool cloneToVM myQuv.kyrn clone.kyrn recKey.priv\n";
const char kFailed[] = "Operation failed.\n";
const char kSucceeded[] = "Operation succeeded.\n";

class QuvToolTest : public vmfix::VmTest {
protected:
   void SetUp() override
   {
      VmTest::SetUp();
      ProductState_Set(PRODUCT_LUMET, "zorvik-quvtool", "1.0.0", 0, 0);
   }
};

// The argument rules by position, before any file is read.
TEST(QuvToolArgs, Words)
{
   struct Case {
      std::vector<const char *> argv;
      QuvToolWordsOutcome outcome;
      QuvToolCommand command;
      bool tooMany, idMissing;
   } cases[] = {
      {{"t"}, QUVTOOL_WORDS_HELP, QUVTOOL_CMD_NONE, false, false},
      {{"t", "-h", "x"}, QUVTOOL_WORDS_HELP, QUVTOOL_CMD_NONE, false, false},
      {{"t", "-HELP"}, QUVTOOL_WORDS_HELP, QUVTOOL_CMD_NONE, false, false},
      {{"t", "--Help"}, QUVTOOL_WORDS_HELP, QUVTOOL_CMD_NONE, false, false},
      {{"t", "/?"}, QUVTOOL_WORDS_HELP, QUVTOOL_CMD_NONE, false, false},
      {{"t", "frob", "a.kyrn"}, QUVTOOL_WORDS_UNRECOGNIZED, QUVTOOL_CMD_NONE, false, false},
      {{"t", ""}, QUVTOOL_WORDS_UNRECOGNIZED, QUVTOOL_CMD_NONE, false, false},
      {{"t", "setpassword"}, QUVTOOL_WORDS_NO_CONFIG, QUVTOOL_CMD_SET_PASSWORD, false, false},
      {{"t", "SETPASSWORD", "a", "rk"}, QUVTOOL_WORDS_OK, QUVTOOL_CMD_SET_PASSWORD, false, false},
      {{"t", "setPassword", "a", "rk", "x"}, QUVTOOL_WORDS_OK, QUVTOOL_CMD_SET_PASSWORD, true,
       false},
      {{"t", "CLONETOVM", "a", "b", "rk"}, QUVTOOL_WORDS_OK, QUVTOOL_CMD_CLONE_TO_VM, false,
       false},
      {{"t", "cloneToVM", "a", "b", "rk", "x"}, QUVTOOL_WORDS_OK, QUVTOOL_CMD_CLONE_TO_VM, true,
       false},
      {{"t", "checkMasterID", "a"}, QUVTOOL_WORDS_OK, QUVTOOL_CMD_CHECK_MASTER_ID, false, true},
      {{"t", "checkmasterid", "a", "id", "x"}, QUVTOOL_WORDS_OK, QUVTOOL_CMD_CHECK_MASTER_ID,
       true, false},
      {{"t", "configureNATSubnet", "a", "x"}, QUVTOOL_WORDS_OK,
       QUVTOOL_CMD_CONFIGURE_NAT_SUBNET, true, false},
      {{"t", "ConfigureAutoBridging", "a"}, QUVTOOL_WORDS_OK,
       QUVTOOL_CMD_CONFIGURE_AUTO_BRIDGING, false, false},
   };
   for (auto &c : cases) {
      std::string name = c.argv.size() > 1 ? c.argv[1] : "<none>";
      QuvToolWords w = QuvToolParseWords((int)c.argv.size(), const_cast<char **>(c.argv.data()));
      EXPECT_EQ(c.outcome, w.outcome) << name;
      EXPECT_EQ(c.command, w.command) << name;
      EXPECT_EQ(c.tooMany, (bool)w.tooMany) << name;
      EXPECT_EQ(c.idMissing, (bool)w.idMissing) << name;
   }
}

// What a user sees for each rule, and the exit status.
TEST_F(QuvToolTest, UsageAndArgumentRuns)
{
   struct Case {
      std::vector<std::string> args;
      std::string out;
   } cases[] = {
      {{}, kUsage},
      {{"-h"}, kUsage},
      {{"--HELP"}, kUsage},
      {{"/?"}, kUsage},
      {{"frob"}, std::string("Unrecognized command 'frob'.\n\n") + kUsage},
      {{"checkMasterID"}, std::string("A config file must be specified.\n\n") + kUsage + kFailed},
      {{"checkMasterID", P("x.kyrn")},
       std::string("Must specify an ID to test.\n\n") + kUsage + kFailed},
      {{"configureNATSubnet", P("x.kyrn"), "extra"},
       std::string("Too many options specified.\n\n") + kUsage},
      {{"cloneToVM", P("x.kyrn")},
       std::string("Must specify a new config file name.\n\n") + kUsage + kFailed},
      {{"configureNATSubnet", P("x.kyrn")},
       "The policy file '" + P("x.vmpl") + "' does not appear to exist.\n" + kFailed},
   };
   for (auto &c : cases) {
      Result r = RunTool(c.args);
      EXPECT_EQ(c.out, r.out) << (c.args.empty() ? "<none>" : c.args[0]);
      EXPECT_EQ(255, r.status);
   }
}

// A fatal error ends the tool with 255 and no core file, whatever the limits were.
void
PanicWithCoresAllowed()
{
   struct rlimit all = {RLIM_INFINITY, RLIM_INFINITY};
   setrlimit(RLIMIT_CORE, &all);
   QuvToolDisableCoreDumps();
   struct rlimit now;
   getrlimit(RLIMIT_CORE, &now);
   if (now.rlim_cur != 0 || now.rlim_max != 0) {
      _exit(1);
   }
   Panic("broken invariant %d\n", 7);
}

TEST(QuvToolPanic, ExitsWithoutCore)
{
   EXPECT_EXIT(PanicWithCoresAllowed(), testing::ExitedWithCode(255), "");
}

// The stored ID in the braced form, against python's uuid module over the same bytes.
TEST(QuvToolMasterID, RegistryFormAgainstPython)
{
   std::string ids = oracle::Shell(
      "python3 -c 'import os,uuid\n"
      "for i in range(12):\n"
      "  b=os.urandom(16)\n"
      "  t=\" \".join(\"%02x\"%x for x in b[:8])+\"-\"+\" \".join(\"%02x\"%x for x in b[8:])\n"
      "  print(t); print(\"{%s}\" % uuid.UUID(bytes=b))'");
   auto lines = oracle::Lines(ids);
   ASSERT_EQ(24u, lines.size());
   for (size_t i = 0; i < lines.size(); i += 2) {
      char *reg = QuvToolMasterIDToRegistry(lines[i].c_str(), FALSE);
      ASSERT_NE(nullptr, reg) << lines[i];
      EXPECT_EQ(lines[i + 1], reg);
      free(reg);
   }
   for (const char *bad : {"", "56 4d", "zz 4d 9a 0b 1c 2d 3e 4f-50 61 72 83 94 a5 b6 c7",
                           "156 4d 9a 0b 1c 2d 3e 4f-50 61 72 83 94 a5 b6 c7"}) {
      EXPECT_EQ(nullptr, QuvToolMasterIDToRegistry(bad, FALSE)) << bad;
   }
}

// checkMasterID: plain and braced IDs in any case; the policy file is never rewritten.
TEST_F(QuvToolTest, CheckMasterID)
{
   Package pkg(dir_, "pkg", false);
   std::string before = Sha256(pkg.policy);
   std::string braced = "{564D9A0B-1C2D-3E4F-5061-728394A5B6C7}";
   struct Case {
      std::string id;
      bool match;
   } cases[] = {
      {kMasterID, true},
      {"56 4D 9A 0B 1C 2D 3E 4F-50 61 72 83 94 A5 B6 C7", true},
      {"56 4d 9a 0b 1c 2d 3e 4f-50 61 72 83 94 a5 b6 c8", false},
      {braced, true},
      {"{564d9a0b-1c2d-3e4f-5061-728394a5b6c7}", true},
      {"{564d9a0b-1c2d-3e4f-5061-728394a5b6c8}", false},
   };
   for (auto &c : cases) {
      Result r = RunTool({"checkMasterID", pkg.config, c.id});
      EXPECT_EQ(c.match ? std::string("IDs match.\n") + kSucceeded
                        : std::string("IDs do not match.\n") + kFailed,
                r.out)
         << c.id;
      EXPECT_EQ(c.match ? 0 : 255, r.status) << c.id;
   }
   EXPECT_EQ(before, Sha256(pkg.policy));

   Package noID(dir_, "noid", false);
   ASSERT_TRUE(policytest::WriteDict(noID.policy, "header.support.version = \"3\"\n", noID.obfus));
   EXPECT_EQ(std::string("Failed to get master ID.\n") + kFailed,
             RunTool({"checkMasterID", noID.config, braced}).out);
}

// Given the host policy file itself, checkMasterID reads that file (in a private mount
// namespace whose /etc/zorvik is a tmpfs).
TEST_F(QuvToolTest, CheckMasterIDOnHostPolicy)
{
   int rc = usertest::InEtcSandbox("zv-quvtool-host-", [](const usertest::Sandbox &) {
      if (mount("tmpfs", "/etc/zorvik", "tmpfs", 0, "mode=755") != 0) {
         return usertest::kSkip;
      }
      const char host[] = "/etc/zorvik/zorvik-quv/host.vmpl";
      mkdir("/etc/zorvik/zorvik-quv", 0755);
      KeySafeUserRing *ring = policytest::MakePackageKey(host);
      bool ok = ring != nullptr &&
                policytest::WriteDict(host,
                                      std::string("header.support.version = \"2\"\n"
                                                  "header.support.mvmtid = \"") +
                                         kMasterID + "\"\n",
                                      ring);
      KeySafeUserRing_Destroy(ring);
      if (!ok) {
         return 110;
      }
      std::string before = Sha256(host);
      Result yes = RunTool({"checkMasterID", "/etc/zorvik/zorvik-quv/HOST.VMPL", kMasterID});
      Result low = RunTool({"checkMasterID", host, "{564d9a0b-1c2d-3e4f-5061-728394a5b6c7}"});
      if (yes.out != std::string("The policy file '/etc/zorvik/zorvik-quv/HOST.VMPL' does "
                                 "not appear to exist.\n") + kFailed) {
         // The name is matched without regard to case; the file itself is not there.
         return 1;
      }
      if (low.out != std::string("IDs match.\n") + kSucceeded || low.status != 0) {
         return 2;
      }
      return Sha256(host) == before ? 0 : 3;
   });
   if (rc == usertest::kSkip) {
      GTEST_SKIP() << "no private mount namespace with a tmpfs on /etc/zorvik here";
   }
   EXPECT_EQ(0, rc);
}

// configureNATSubnet prints exactly the subnet and the DHCP line, or nothing at all.
TEST_F(QuvToolTest, ConfigureNATSubnetAndAutoBridging)
{
   struct Case {
      std::string lines, out;
   } cases[] = {
      {"policySet.desiredNATSubnet = \"192.168.77.0\"\npolicySet.disableNATDHCP = \"1\"\n",
       "192.168.77.0\nno\n"},
      {"policySet.desiredNATSubnet = \"10.9.0.0\"\npolicySet.disableNATDHCP = \"0\"\n",
       "10.9.0.0\nyes\n"},
      {"policySet.desiredNATSubnet = \"0\"\npolicySet.disableNATDHCP = \"1\"\n", ""},
      {"policySet.desiredNATSubnet = \"\"\n", ""},
      {"", ""},
   };
   int n = 0;
   for (auto &c : cases) {
      Package pkg(dir_, "nat" + std::to_string(n++), false, c.lines);
      std::string before = Sha256(pkg.policy);
      Result r = RunTool({"configureNATSubnet", pkg.config});
      EXPECT_EQ(c.out, r.out) << c.lines;
      EXPECT_EQ(0, r.status);
      EXPECT_EQ(before, Sha256(pkg.policy));
      if (n == 1) {
         Result b = RunTool({"configureAutoBridging", pkg.config});
         EXPECT_EQ(kFailed, b.out);
         EXPECT_EQ(255, b.status);
      }
   }
}

// Policy files the tool refuses, each leaving the file as it was.
TEST_F(QuvToolTest, PolicyRefusals)
{
   Package pkg(dir_, "pkg", false);
   std::string incompatible =
      std::string("This version of zorvik-quvtool is not compatible with this Quv.\n") + kFailed;
   for (const char *v : {"", "header.support.version = \"1\"\n",
                         "header.support.version = \"5\"\n"}) {
      ASSERT_TRUE(policytest::WriteDict(pkg.policy, v, pkg.obfus));
      EXPECT_EQ(incompatible, RunTool({"configureNATSubnet", pkg.config}).out) << v;
   }

   Package damaged(dir_, "damaged", false);
   std::string bytes = oracle::ReadFile(damaged.policy);
   bytes[bytes.size() / 2] ^= 0x01;
   oracle::WriteFile(damaged.policy, bytes);
   std::string before = Sha256(damaged.policy);
   for (const char *cmd : {"checkMasterID", "setPassword"}) {
      Result r = RunTool({cmd, damaged.config, kMasterID});
      EXPECT_EQ(std::string("Failed to load policy file.\n") + kFailed, r.out) << cmd;
   }
   EXPECT_EQ(before, Sha256(damaged.policy));

   Package noKey(dir_, "nokey", false);
   ASSERT_EQ(0, unlink((noKey.dir + "/quv.dat").c_str()));
   EXPECT_EQ(std::string("Could not compute key for policy file.\n") + kFailed,
             RunTool({"checkMasterID", noKey.config, kMasterID}).out);

   // A package under a management server: no setPassword (in any spelling), but reads.
   Package managed(dir_, "managed", false, "header.policyServer.useServer = \"1\"\n");
   before = Sha256(managed.policy);
   Result r = RunTool({"SETPASSWORD", managed.config});
   EXPECT_EQ(std::string("This operation is not allowed on a managed Quv.\n") + kFailed, r.out);
   EXPECT_EQ(255, r.status);
   EXPECT_EQ(std::string("IDs match.\n") + kSucceeded,
             RunTool({"checkMasterID", managed.config, kMasterID}).out);
   EXPECT_EQ(before, Sha256(managed.policy));
}

const std::string kAdminPrompt = "Please enter the Quv administrator mode password:\n";
const std::string kNewPrompt = "Please enter the Quv's new password:\n";
const std::string kConfirmPrompt = "Please re-enter the Quv's new password to confirm it:\n";
const std::string kRecoveryPrompt = "Please enter the password protecting the recovery key:\n";

// No typed secret appears in what the tool wrote.
void
ExpectNoSecrets(const Result &r, const std::vector<std::string> &secrets)
{
   for (auto &s : secrets) {
      EXPECT_EQ(std::string::npos, r.out.find(s)) << "output shows '" << s << "'";
   }
}

// setPassword on a clear package: the new challenge is the one the policy engine's
// clear-crypto check accepts for the new password and refuses for the old; core files
// are off while the prompts wait.
TEST_F(QuvToolTest, SetPasswordClear)
{
   Package pkg(dir_, "pkg", false);
   const std::string fresh = "N3w pass";
   Result r = RunPty(dir_, {kAdmin, fresh, fresh}, {"setPassword", pkg.config});
   EXPECT_EQ(0, r.status) << r.out;
   EXPECT_EQ("0,1,2", r.prompts);
   EXPECT_EQ("0 0", r.core);
   EXPECT_EQ(kAdminPrompt + "\n" + kNewPrompt + "\n" + kConfirmPrompt + "\n" + kSucceeded, r.out);
   ExpectNoSecrets(r, {kAdmin, fresh});
   std::string challenge = pkg.PolicyKey("metadata.goofyCryptoSupport.authWithNoEnc");
   EXPECT_EQ(0, ClearCheck(challenge, fresh));
   EXPECT_EQ(POLICY_ERROR_AUTH_FAILED, ClearCheck(challenge, kOld));
   EXPECT_TRUE(policytest::ReadDict(pkg.policy, pkg.obfus).encrypted);

   // Refusals: the file stays byte for byte as it was.
   std::string before = Sha256(pkg.policy);
   struct Case {
      std::vector<std::string> answers;
      std::string out, prompts;
   } cases[] = {
      {{"wrong"}, kAdminPrompt + "\nIncorrect Quv administrator mode password.\n", "0"},
      {{kAdmin, "Secret", "secret"},
       kAdminPrompt + "\n" + kNewPrompt + "\n" + kConfirmPrompt +
          "\nThe new password and confirmation do not match.\n",
       "0,1,2"},
   };
   for (auto &c : cases) {
      Result f = RunPty(dir_, c.answers, {"setPassword", pkg.config});
      EXPECT_EQ(c.out + kFailed, f.out);
      EXPECT_EQ(c.prompts, f.prompts);
      EXPECT_EQ(255, f.status);
      ExpectNoSecrets(f, c.answers);
   }
   EXPECT_EQ(before, Sha256(pkg.policy));

   // Administrator mode off, or another login: nothing is asked.
   Package off(dir_, "off", false, "", false);
   Package ad(dir_, "ad", false);
   ad.SetPolicyKey("metadata.currentAuthentication.auth", "ad");
   Result o = RunPty(dir_, {}, {"setPassword", off.config});
   EXPECT_EQ(std::string("Administrator mode must be enabled to perform this operation.\n") +
                kFailed,
             o.out);
   EXPECT_EQ("", o.prompts);
   Result a = RunPty(dir_, {}, {"setPassword", ad.config});
   EXPECT_EQ(std::string("This Quv is not using password authentication.\n") + kFailed, a.out);
}

// setPassword on an encrypted package re-keys the VM with its recovery key and leaves the
// policy file unwritten.
TEST_F(QuvToolTest, SetPasswordEncrypted)
{
   Package pkg(dir_, "enc", true);
   ASSERT_TRUE(pkg.Opens(kOld));
   std::string before = Sha256(pkg.policy);
   const std::string fresh = "n3w Secret";

   Result none = RunPty(dir_, {}, {"setPassword", pkg.config});
   EXPECT_EQ(std::string("Must specify a recovery key file.\n\n") + kUsage + kFailed, none.out);
   EXPECT_EQ("", none.prompts);

   Result wrong = RunPty(dir_, {kAdmin, fresh, fresh, "not it"},
                         {"setPassword", pkg.config, pkg.recoveryKey});
   EXPECT_EQ(kAdminPrompt + "\n" + kNewPrompt + "\n" + kConfirmPrompt + "\n" + kRecoveryPrompt +
                "\nAn error was encountered while setting the Quv up with its new password.\n" +
                kFailed,
             wrong.out);
   EXPECT_TRUE(pkg.Opens(kOld));

   Result r = RunPty(dir_, {kAdmin, fresh, fresh, kRecovery},
                     {"setPassword", pkg.config, pkg.recoveryKey});
   EXPECT_EQ(0, r.status) << r.out;
   EXPECT_EQ("0,1,2,3", r.prompts);
   ExpectNoSecrets(r, {kAdmin, fresh, kRecovery, Mangle(kRecovery)});
   EXPECT_TRUE(pkg.Opens(fresh));
   EXPECT_FALSE(pkg.Opens(kOld));
   EXPECT_EQ(before, Sha256(pkg.policy));
}

// The clone-target rules, run in this process.
TEST_F(QuvToolTest, CloneTargets)
{
   ASSERT_EQ(0, mkdir(P("empty").c_str(), 0700));
   ASSERT_EQ(0, mkdir(P("holds").c_str(), 0700));
   oracle::WriteFile(P("holds/other.KYRN"), "");
   ASSERT_EQ(0, mkdir(P("subdir").c_str(), 0700));
   ASSERT_EQ(0, mkdir(P("subdir/x.kyrn").c_str(), 0700));
   oracle::WriteFile(P("subdir/notes.txt"), "");
   oracle::WriteFile(P("taken.kyrn"), "");
   oracle::WriteFile(P("afile"), "");
   struct Case {
      std::string path;
      bool ok;
      std::string out;
   } cases[] = {
      {P("empty/new"), false, "New config file name must end in '.kyrn'.\n"},
      {P("empty/.kyrn"), false, "New config file name must end in '.kyrn'.\n"},
      {P("empty/NEW.KYRN"), true, ""},
      {P("taken.kyrn"), false, "The target config file '" + P("taken.kyrn") +
                                  "' already exists.\n"},
      {P("holds/new.kyrn"), false, "Invalid clone target. The directory '" + P("holds") +
                                      "' already contains a virtual machine.\n"},
      {P("subdir/new.kyrn"), true, ""},
      {P("afile/new.kyrn"), false, "The target config file specified is invalid.\n"},
      {P("missing/new.kyrn"), false, "The target config file specified is invalid.\n"},
   };
   for (auto &c : cases) {
      testing::internal::CaptureStdout();
      Bool ok = QuvToolCheckCloneTarget(c.path.c_str());
      fflush(stdout);
      EXPECT_EQ(c.out, testing::internal::GetCapturedStdout()) << c.path;
      EXPECT_EQ(c.ok, (bool)ok) << c.path;
   }
}

// The progress line: one update per new percentage, the line ended at 100.
TEST(QuvToolClone, Progress)
{
   QuvToolResetProgress();
   testing::internal::CaptureStdout();
   char label[] = "Cloning";
   for (int p : {10, 10, 55, 100}) {
      EXPECT_TRUE(QuvToolProgress(label, p));
   }
   EXPECT_EQ("\rCloning: 10% done.\rCloning: 55% done.\rCloning: 100% done.\n",
             testing::internal::GetCapturedStdout());
}

// The progress updates of a clone's output are distinct, rising and end the line at 100.
void
ExpectProgress(const std::string &out)
{
   size_t pos = 0;
   int last = -1, count = 0;
   while ((pos = out.find("\rCloning: ", pos)) != std::string::npos) {
      int n = atoi(out.c_str() + pos + 10);
      EXPECT_GT(n, last);
      last = n;
      count++;
      pos++;
   }
   EXPECT_GT(count, 0);
   EXPECT_EQ(100, last);
   EXPECT_NE(std::string::npos, out.find("\rCloning: 100% done.\n"));
}

// The keys of a clone's configuration, read by python.
std::string
ManagedKeys(const std::string &config)
{
   return Trim(oracle::Shell(
      "python3 -c 'import re,sys\n"
      "for l in open(sys.argv[1]):\n"
      "  m=re.match(r\"\\s*([^=\\s]+)\\s*=\",l)\n"
      "  if m and (m.group(1).startswith(\"policy.\") or m.group(1).startswith(\"roamingVM.\")):"
      " print(m.group(1))' " +
      Q(config)));
}

// cloneToVM of a clear and of an encrypted package: a plain VM whose disk reads as the
// package's plain data.
TEST_F(QuvToolTest, CloneToVM)
{
   struct Case {
      bool encrypted;
   } cases[] = {{false}, {true}};
   for (auto &c : cases) {
      std::string name = c.encrypted ? "enc" : "clr";
      Package pkg(dir_, name, c.encrypted);
      std::string target = P(name + "-clone/clone.kyrn");
      ASSERT_EQ(0, mkdir(P(name + "-clone").c_str(), 0700));
      std::vector<std::string> args = {"cloneToVM", pkg.config, target};
      std::vector<std::string> answers = {kAdmin};
      if (c.encrypted) {
         args.push_back(pkg.recoveryKey);
         answers.push_back(kRecovery);
         // Without the recovery key file nothing is asked beyond the administrator.
         Result none = RunPty(dir_, {kAdmin}, {"cloneToVM", pkg.config, target});
         EXPECT_EQ(kAdminPrompt + "\nMust specify a recovery key file.\n\n" + kUsage + kFailed,
                   none.out);
         Result bad = RunPty(dir_, {kAdmin, "nope"}, args);
         EXPECT_EQ(kAdminPrompt + "\n" + kRecoveryPrompt +
                      "\nThe input recovery key file could not be unlocked with the password "
                      "provided.\n" + kFailed,
                   bad.out);
      }
      Result r = RunPty(dir_, answers, args);
      ASSERT_EQ(0, r.status) << name << ": " << r.out;
      ExpectProgress(r.out);
      ExpectNoSecrets(r, answers);
      EXPECT_EQ("", ManagedKeys(target)) << name;
      EXPECT_FALSE(Dictionary_IsFileEncrypted(target.c_str())) << name;
      auto files = oracle::Lines(oracle::Shell("ls " + Q(P(name + "-clone"))));
      std::string disk;
      for (auto &f : files) {
         if (f.size() > 5 && f.substr(f.size() - 5) == ".vmdk" && f.find("-s0") == std::string::npos) {
            disk = P(name + "-clone/" + f);
         }
      }
      ASSERT_FALSE(disk.empty()) << oracle::Shell("ls -l " + Q(P(name + "-clone")));
      std::string raw = P(name + "-clone.raw");
      ASSERT_EQ(0, Sh("qemu-img convert -O raw " + Q(disk) + " " + Q(raw))) << disk;
      EXPECT_EQ(0, Sh("cmp " + Q(raw) + " " + Q(pkg.plainRaw))) << name;
      // A second clone to the same place is refused before any prompt.
      Result again = RunPty(dir_, {}, args);
      EXPECT_EQ("The target config file '" + target + "' already exists.\n" + kFailed, again.out);
   }
}

Bool
FailingCleanUp(const char *)
{
   return FALSE;
}

// A clone whose clean-up fails is deleted: nothing of it is left.
TEST_F(QuvToolTest, FailedCleanUpLeavesNoClone)
{
   Package pkg(dir_, "pkg", false);
   ASSERT_EQ(0, mkdir(P("out").c_str(), 0700));
   std::string target = P("out/clone.kyrn");
   Dictionary *policy = Dictionary_Create();
   ASSERT_TRUE(Dictionary_LoadAndUnlock(policy, pkg.policy.c_str(), nullptr, pkg.obfus,
                                        DICT_LEVEL_FILE));
   auto saved = QuvToolCleanClone;
   QuvToolCleanClone = FailingCleanUp;
   Bool ok;
   {
      PtyAnswerer tty(kAdmin);
      ASSERT_TRUE(tty.Ok());
      testing::internal::CaptureStdout();
      ok = QuvToolCloneToVM(policy, pkg.config.c_str(), target.c_str(), nullptr);
      fflush(stdout);
      std::string out = testing::internal::GetCapturedStdout();
      EXPECT_NE(std::string::npos, out.find("\rCloning: 100% done.\n")) << out;
   }
   QuvToolCleanClone = saved;
   Dictionary_Free(policy);
   EXPECT_FALSE(ok);
   EXPECT_TRUE(!vmfix::Exists(P("out")) || oracle::Shell("ls -A " + Q(P("out"))).empty());
}

class QuvToolRoaming : public roamfix::RoamingTest {};

// Named by its master, a portable package with a shadow copy is edited in the shadow,
// and the changed policy reaches the master.
TEST_F(QuvToolRoaming, ShadowPolicyReachesTheMaster)
{
   MakeMaster(roamfix::kOneDisk);
   KeySafeUserRing *ring = policytest::MakePackageKey(M("vm.vmpl"));
   ASSERT_TRUE(policytest::WriteDict(
      M("vm.vmpl"),
      std::string("header.support.version = \"4\"\n") + AdminLines(kAdmin) +
         "metadata.currentAuthentication.auth = \"password\"\n"
         "metadata.needsRuntimeCryptoSetup = \"0\"\n"
         "pkgSettings.runtimeCrypto = \"clear\"\n",
      ring));
   ASSERT_EQ(0, mkdir(M("Quv Resources").c_str(), 0700));
   ASSERT_TRUE(policytest::WriteDict(M("Quv Resources/quv.sig"), "", nullptr));
   RoamingVMCache *c = Open();
   ASSERT_NE(c, nullptr);
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_SessionShadow(c, 4, nullptr, nullptr)));
   Snapshot_FreeRoamingVMCache(c);
   ASSERT_TRUE(vmfix::Exists(S("vm.vmpl")));

   const std::string fresh = "portable pw";
   Result r = RunPty(dir_, {kAdmin, fresh, fresh}, {"setPassword", MCfg()});
   EXPECT_EQ(0, r.status) << r.out;
   auto shadow = policytest::ReadDict(S("vm.vmpl"), ring).entries;
   auto master = policytest::ReadDict(M("vm.vmpl"), ring).entries;
   std::string challenge = shadow["metadata.goofyCryptoSupport.authWithNoEnc"];
   EXPECT_EQ(0, ClearCheck(challenge, fresh));
   EXPECT_EQ(challenge, master["metadata.goofyCryptoSupport.authWithNoEnc"]);
   KeySafeUserRing_Destroy(ring);
}

} // namespace
