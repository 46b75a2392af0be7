// Policy files on disk: a managed VM's policy file read into its subtree and written back
// in its own form (sealed under the package ring, or plain) without the entries that must
// never reach it, under its file lock; the saves that follow a change; the header-version
// rules of a load and of an update; the companion file names.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "fileLock.h"
#include "logCapture.h"
#include "vmdbArray.h"
#include "policyTestUtil.h"

namespace {

using namespace policytest;

// The tests rely on these exact values: "master-1" and 30 are read back through the properties,
// and version 4 is the highest header version a load accepts. The two levels make it a VM whose
// file has to be sealed, so it is written with the VM's ring unless a test asks for the plain
// form.
const char kPolicy[] =
   "header.support.version = \"4\"\n"
   "header.support.mvmtid = \"master-1\"\n"
   "pkgSettings.pkgCrypto = \"encrypted\"\n"
   "pkgSettings.runtimeCrypto = \"encrypted\"\n"
   "metadata.needsRuntimeCryptoSetup = \"0\"\n"
   "policySet.updateFrequency = \"30\"\n";

// The same VM in the clear.
const char kClearPolicy[] =
   "header.support.version = \"4\"\n"
   "header.support.mvmtid = \"master-1\"\n"
   "pkgSettings.pkgCrypto = \"clear\"\n"
   "pkgSettings.runtimeCrypto = \"clear\"\n"
   "metadata.needsRuntimeCryptoSetup = \"0\"\n"
   "policySet.updateFrequency = \"30\"\n";

// Each test gets a fresh database and directory. States and VMs are locals of the test bodies, so
// they are gone before db and tmp are destroyed.
class PolicyFileTest : public testing::Test {
protected:
   PolicyDb db;
   mgmtpeer::TempDir tmp;

   // Being fatal only for the function it stands in, a failed ASSERT here ends Load but not the
   // calling test, which then runs on with an unloaded state.
   void Load(PolicyState *s, const ManagedVM &vm)
   {
      ASSERT_EQ(0, Policy_ReadPolicyFile(s, vm.policy.c_str(), nullptr, vm.ring));
   }
   // Writes straight into the database below kVmRoot, past the property setters, so each state
   // opened on db sees the value. rel has no leading slash because it is appended to the root as
   // it stands.
   void SetAt(const std::string &rel, const char *value)
   {
      ASSERT_EQ(0, Vmdb_Set(db.ctx, (std::string(kVmRoot) + rel).c_str(), value)) << rel;
   }
};

TEST_F(PolicyFileTest, ReadLoadsThePolicyAndItsSignatures)
{
   ManagedVM vm(tmp.Path(), "one", kPolicy);
   // The read is handed one ring for everything, so the signature file is sealed with the same
   // ring as the policy file.
   ASSERT_TRUE(WriteDict(vm.sig, "sig.0.fsPath = \"a/b.txt\"\nsig.0.filehash = \"AAAA\"\n",
                         vm.ring));
   StateGuard s(db.State());
   Load(s, vm);
   int32 freq = 0;
   Text master;
   // The property list is variadic: each id must be followed by a pointer of that property's own
   // type, and POLICY_PROP_END has to close it, as the compiler checks neither.
   EXPECT_EQ(0, Policy_GetProperties(s, POLICY_PROP_PS_UPDATE_FREQUENCY, &freq,
                                     POLICY_PROP_HDR_MVMTID, &master, POLICY_PROP_END));
   EXPECT_EQ(30, freq);
   EXPECT_EQ("master-1", master.str());
   // Entry sig.0 of the signature file becomes array element #0 in the database, below
   // resourceSignatures and not below the policy set.
   EXPECT_EQ("a/b.txt", db.Get(std::string(kVmRoot) + "resourceSignatures/sig/#0/fsPath"));

   // Unlocked with another package's keys the file does not load; a missing file neither.
   ManagedVM other(tmp.Path(), "two", kPolicy);
   LogCapture log;
   EXPECT_EQ(POLICY_ERROR_VMDB, Policy_ReadPolicyFile(s, vm.policy.c_str(), nullptr, other.ring));
   EXPECT_EQ(POLICY_ERROR_VMDB,
             Policy_ReadPolicyFile(s, (vm.dir + "/none.vmpl").c_str(), nullptr, vm.ring));
   EXPECT_TRUE(log.Has("Policy_ReadPolicyFile: failed to read in policy file:"));

   // Without its signature file the read fails with the signature file's code.
   ASSERT_TRUE(Quv_UseVM(vm.config.c_str()));
   // The policy file itself still loads here. The code is the same as for an unreadable policy
   // file, so only the log message below tells the two failures apart.
   unlink(vm.sig.c_str());
   EXPECT_EQ(POLICY_ERROR_VMDB, Policy_ReadPolicyFile(s, vm.policy.c_str(), nullptr, vm.ring));
   EXPECT_TRUE(log.Has("Policy_ReadPolicyFile: Could not load signature file."));
}

// The entries that never reach a written policy file, with the server in use and without.
TEST_F(PolicyFileTest, WriteKeepsTheSealAndLeavesOutWhatMustNotRest)
{
   // Database paths, not file keys: levels are divided by slashes and array elements carry a '#'.
   // All of these get the value "secret", so one search by value finds any that slipped through.
   const char *never[] = {
      "metadata/imgCustData/adminPassword",
      "metadata/imgCustData/domainJoinData/DJCredential/username",
      "metadata/imgCustData/domainJoinData/DJCredential/password",
      "metadata/imgCustData/domainJoinData/remoteDJCmdLine",
      "metadata/imgCustData/imgCustState/#1/name",
      "resourceSignatures/sig/#1/fsPath",
      "tmpResourceSignatures/sig/#1/fsPath",
   };
   // These depend on the server flag: without a server they are written like other entries, with
   // one they are left out.
   const char *serverResolved[] = {
      "metadata/imgCustData/resolvedComputerName",
      "metadata/imgCustData/resolvedOwnerName",
      "metadata/imgCustData/resolvedMACAddress",
      "metadata/imgCustData/dynamicValues/#1/value",
   };
   // Turns a database path into the key used in the file:
   // "metadata/imgCustData/dynamicValues/#1/value" gives
   // "metadata.imgCustData.dynamicValues.1.value". The path is taken by value because it is edited
   // in place.
   auto entry = [](std::string path) {
      for (char &c : path) {
         c = c == '/' ? '.' : c;
      }
      size_t p;
      // Each turn removes one '#', so the loop ends once none is left; a path without one passes
      // unchanged.
      while ((p = path.find('#')) != std::string::npos) {
         path.erase(p, 1);
      }
      return path;
   };
   // Both rounds share the fixture's database, so useServer is set explicitly in each, and each
   // has a VM directory of its own so that the second never reads the first one's file.
   for (bool useServer : {false, true}) {
      SCOPED_TRACE(useServer ? "server in use" : "no server");
      ManagedVM vm(tmp.Path(), useServer ? "srv" : "local", kPolicy);
      StateGuard load(db.State());
      Load(load, vm);
      SetAt("header/policyServer/useServer", useServer ? "1" : "0");
      // The file was loaded through one state and is written through another, opened after
      // useServer was set. The write therefore has to work from what the database holds.
      StateGuard s(db.State());
      for (const char *p : never) {
         SetAt(p, "secret");
      }
      for (const char *p : serverResolved) {
         SetAt(p, "resolved");
      }
      SetAt("metadata/reportedName", "kept");
      ASSERT_EQ(0, Policy_WritePolicyFile(s, vm.policy.c_str(), vm.ring));

      EXPECT_NE(std::string::npos, mgmtpeer::ReadFile(vm.policy).find("encryption.keySafe"));
      // This search sees only the raw text, where the policies are sealed, so it proves just that
      // nothing leaked in the clear. The loop over the unsealed entries below covers the inside of
      // the seal.
      EXPECT_EQ(std::string::npos, mgmtpeer::ReadFile(vm.policy).find("secret"));
      DictFile f = ReadDict(vm.policy, vm.ring);
      ASSERT_TRUE(f.loaded);
      EXPECT_TRUE(f.encrypted);
      EXPECT_EQ("kept", f.entries["metadata.reportedName"]);
      EXPECT_EQ("master-1", f.entries["header.support.mvmtid"]);
      for (const auto &[name, value] : f.entries) {
         EXPECT_NE("secret", value) << name;
      }
      // count() is used here because operator[] would add an empty entry for a missing key and so
      // make the key it looks for.
      for (const char *p : serverResolved) {
         EXPECT_EQ(useServer ? 0u : 1u, f.entries.count(entry(p))) << p;
      }
   }
}

// A policy file that already holds the administrator password, the domain-join
// credential or the guest login (an older writer, a hand edit) loses them at the next
// write, also where the schema has no node for the name.
TEST_F(PolicyFileTest, WriteDropsExcludedEntriesAlreadyInTheFile)
{
   // The entries go into the file's text rather than the database, so they are there before the
   // first write. The last key is spelled in another case on purpose: dropping it takes a
   // comparison that ignores case.
   std::string text = std::string(kPolicy) +
                      "metadata.imgCustData.adminPassword = \"old secret\"\n"
                      "metadata.imgCustData.domainJoinData.DJCredential.username = \"old secret\"\n"
                      "metadata.imgCustData.domainJoinData.DJCredential.password = \"old secret\"\n"
                      "metadata.imgCustData.gosLoginData.gosCredential.username = \"old secret\"\n"
                      "METADATA.imgCustData.gosLoginData.gosCredential.Password = \"old secret\"\n";
   ManagedVM vm(tmp.Path(), "held", text);
   StateGuard s(db.State());
   Load(s, vm);
   ASSERT_EQ(0, Policy_WritePolicyFile(s, vm.policy.c_str(), vm.ring));
   DictFile f = ReadDict(vm.policy, vm.ring);
   ASSERT_TRUE(f.loaded);
   EXPECT_EQ("master-1", f.entries["header.support.mvmtid"]);
   for (const auto &[name, value] : f.entries) {
      EXPECT_NE("old secret", value) << name;
   }
   // The loop above would be satisfied by an entry whose value was merely emptied. This one
   // requires the guest login names themselves to be gone, in whatever case they are spelled.
   for (const auto &[name, value] : f.entries) {
      EXPECT_EQ(nullptr, strcasestr(name.c_str(), "gosCredential")) << name;
   }
}

// The form on disk must fit the level the policies give their components: a plain file
// of a clear VM is written back plain, a sealed one of a clear VM cannot be written (1),
// and a plain file where the policies are sealed is refused (16) rather than given the
// sealed policies in the clear. Each refusal leaves the file as it was.
TEST_F(PolicyFileTest, WriteKeepsTheFormOnlyWhereItFitsTheLevel)
{
   // The file's form comes from plainFile and the level from runtime, which is set after the load.
   // "plainPartial" shows that a partly encrypted level counts as sealed: a plain file is refused
   // for it just as for "encrypted".
   const struct {
      const char *name;
      bool plainFile;
      const char *runtime;
      PolicyError err;
   } cases[] = {
      {"plainClear", true, "clear", 0},
      {"plainSealed", true, "encrypted", POLICY_ERROR_BAD_STATE},
      {"plainPartial", true, "partial", POLICY_ERROR_BAD_STATE},
      {"sealedClear", false, "clear", POLICY_ERROR_VMDB},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      ManagedVM vm(tmp.Path(), c.name, c.plainFile ? kClearPolicy : kPolicy, c.plainFile);
      StateGuard s(db.State());
      Load(s, vm);
      // Only the database changes here. The file keeps the form it was created with, which is how
      // form and level come to disagree in the last three cases.
      SetAt("pkgSettings/runtimeCrypto", c.runtime);
      // Without a changed value, a write that went through by mistake could produce the same bytes
      // as before and pass the comparison below.
      SetAt("metadata/reportedName", "changed");
      std::string before = mgmtpeer::ReadFile(vm.policy);
      EXPECT_EQ(c.err, Policy_WritePolicyFile(s, vm.policy.c_str(), vm.ring));
      std::string after = mgmtpeer::ReadFile(vm.policy);
      if (c.err != 0) {
         EXPECT_EQ(before, after);
         continue;
      }
      // A sealed file carries keys starting with "encryption.", so their absence, together with
      // the readable entry, shows that the file stayed plain.
      EXPECT_EQ(std::string::npos, after.find("encryption."));
      EXPECT_NE(std::string::npos, after.find("metadata.reportedName = \"changed\""));
   }

   StateGuard s(db.State());
   EXPECT_EQ(POLICY_ERROR_INVALID_ARGS, Policy_WritePolicyFile(s, nullptr, nullptr));
}

// Another process holds the file's lock: the write waits, fails with 1 and leaves the
// file as it was.
TEST_F(PolicyFileTest, WriteUnderAnotherProcesssLock)
{
   ManagedVM vm(tmp.Path(), "locked", kPolicy);
   StateGuard s(db.State());
   Load(s, vm);
   SetAt("metadata/reportedName", "changed");
   std::string before = mgmtpeer::ReadFile(vm.policy);

   // The child reports on ready, and the parent lets it go through release.
   int ready[2], release[2];
   ASSERT_EQ(0, pipe(ready));
   ASSERT_EQ(0, pipe(release));
   // Output still buffered at the fork would exist in both processes, so it is flushed first.
   fflush(nullptr);
   pid_t pid = fork();
   if (pid == 0) {
      // The child holds its own copy of release's write end and would never see end of file if the
      // parent left early. The alarm ends such a child, and its lock with it.
      alarm(30);
      int err = 0;
      FileLockToken *t = FileLock_Lock(vm.policy.c_str(), FALSE, 2500, &err);
      // A byte is sent in either case, so the parent does not hang when the lock could not be
      // taken but fails on the 'F'.
      char c = t != nullptr ? 'L' : 'F';
      (void)!write(ready[1], &c, 1);
      (void)!read(release[0], &c, 1);
      if (t != nullptr) {
         FileLock_Unlock(vm.policy.c_str(), t);
      }
      // Leaves without returning through the test body, which would otherwise destroy the fixture
      // in the child and remove files the parent still uses.
      _exit(0);
   }
   char c = 0;
   // Blocks until the child has reported, so the write below is sure to meet a held lock and not
   // to race for it.
   ASSERT_EQ(1, read(ready[0], &c, 1));
   ASSERT_EQ('L', c);
   LogCapture log;
   EXPECT_EQ(POLICY_ERROR_VMDB, Policy_WritePolicyFile(s, vm.policy.c_str(), vm.ring));
   EXPECT_TRUE(log.Has("Policy_WritePolicyFile: call to VmdbVmCfgUtil_WriteFile failed:"));
   EXPECT_EQ(before, mgmtpeer::ReadFile(vm.policy));
   (void)!write(release[1], "x", 1);
   int st = 0;
   // The child unlocks before it exits, so waiting for its end guarantees a free lock for the
   // second write. The release byte alone would not.
   waitpid(pid, &st, 0);
   for (int fd : {ready[0], ready[1], release[0], release[1]}) {
      close(fd);
   }
   // Once the lock is free the same write goes through.
   EXPECT_EQ(0, Policy_WritePolicyFile(s, vm.policy.c_str(), vm.ring));
   EXPECT_EQ("changed", ReadDict(vm.policy, vm.ring).entries["metadata.reportedName"]);
}

TEST_F(PolicyFileTest, SavesOfThePrimedVM)
{
   ManagedVM vm(tmp.Path(), "saved", kPolicy);
   StateGuard s(db.State());
   Load(s, vm);
   const struct {
      int type;
      const char *entry;
   } uids[] = {
      {POLICY_SNAPSHOT_LUMET, "metadata.lumetSnapshotUID"},
      {POLICY_SNAPSHOT_REIMAGE, "metadata.revertToInstalledSnapshotUID"},
      {POLICY_SNAPSHOT_CRYPTO, "metadata.postDiskSetupSnapshotUID"},
   };
   // Counted up before each use, so the three snapshots get 41, 42 and 43, and a UID stored under
   // the wrong entry shows.
   int32 uid = 40;
   for (const auto &u : uids) {
      ASSERT_EQ(0, Policy_RecordSnapshotUID(s, u.type, ++uid));
      // No write is called in between: recording the UID saves the policy file itself, and the
      // value is read back from disk.
      EXPECT_EQ(std::to_string(uid), ReadDict(vm.policy, vm.ring).entries[u.entry]) << u.entry;
   }
   EXPECT_EQ(POLICY_ERROR_INVALID_ARGS, Policy_RecordSnapshotUID(nullptr, 0, 1));

   // The desktop-manager client's policies, saved beside the configuration named.
   int64 before = Policy_ComputeCurrentTime();
   ASSERT_EQ(0, Policy_WriteMvdiPolicies(s, vm.config.c_str(), TRUE, 90, FALSE));
   DictFile f = ReadDict(vm.policy, vm.ring);
   EXPECT_EQ("1", f.entries["metadata.revoked"]);
   EXPECT_EQ("90", f.entries["policySet.policyCache.lifetime"]);
   EXPECT_EQ("0", f.entries["policySet.policyCache.warningPeriod"]);
   // The lifetime is in minutes and the end time in seconds, so 90 gives now + 5400. The clock may
   // tick during the call, hence the bounds taken before and after it.
   int64 expire = atoll(f.entries["metadata.cache.expireTime"].c_str());
   EXPECT_LE(before + 90 * 60, expire);
   EXPECT_LE(expire, Policy_ComputeCurrentTime() + 90 * 60);
   int rules = 0;
   for (const auto &[name, value] : f.entries) {
      // Picks keys that start with the USB list's prefix and end in "family", one for each rule.
      // The length test keeps size() - 6 from wrapping below zero.
      if (name.rfind("policySet.usbDevices.", 0) == 0 && name.size() > 5 &&
          name.compare(name.size() - 6, 6, "family") == 0) {
         rules++;
         EXPECT_EQ("-1", value);
      }
   }
   EXPECT_EQ(1, rules);

   // A process primed with an unmanaged VM saves nothing.
   std::string plainCfg = tmp.File("plain.kyrn");
   ASSERT_TRUE(mgmtpeer::WriteFile(plainCfg, "displayName = \"x\"\n"));
   ASSERT_TRUE(Quv_UseVM(plainCfg.c_str()));
   EXPECT_EQ(POLICY_ERROR_INVALID_ARGS, Policy_SavePolicyFile(s));
   // Naming the managed VM's configuration does not help: the save is refused because of the VM
   // the process is primed with.
   EXPECT_EQ(POLICY_ERROR_INVALID_ARGS, Policy_SaveMvdiPolicyFile(s, vm.config.c_str()));
}

TEST_F(PolicyFileTest, UsbRuleForAllDevicesReplacesTheList)
{
   ManagedVM vm(tmp.Path(), "usb", kPolicy);
   StateGuard s(db.State());
   // The old rules sit at #5 and #6, so a new rule simply added at #0 would leave a count of 3,
   // not 1. Their ids, 4660 and 22136, are 0x1234 and 0x5678, the halves of the device id checked
   // below.
   SetAt("policySet/usbDevices/#5/vendorID", "4660");
   SetAt("policySet/usbDevices/#6/vendorID", "22136");
   ASSERT_EQ(0, Policy_SetAllUsbDevicesAccess(s, TRUE));
   int32 count = 0;
   ASSERT_EQ(0, Vmdb_GetArrayCount(db.ctx, (std::string(kVmRoot) + "policySet/usbDevices/#").c_str(),
                                   &count));
   EXPECT_EQ(1, count);
   // Starts as FALSE so that the TRUE expected below can only come from the check.
   Bool allowed = FALSE;
   EXPECT_EQ(0, Policy_CheckUsbDevice(s, 0x12345678, FALSE, 0x4, &allowed));
   EXPECT_TRUE(allowed);
}

TEST(PolicyVersions, HeaderVersionAtLoad)
{
   PolicyDb db;
   StateGuard s(db.State());
   // Versions 2 to 4 load. 1 and 5 are refused with a text for the user, while for 0 the refusal
   // is checked but its text is not, which is what nullptr beside an error means in this table.
   const struct {
      int32 version;
      PolicyError err;
      const char *message;
   } cases[] = {
      {1, POLICY_ERROR_BAD_STATE,
       "This Quv's policies are too old to be run by this version of Zorvik Dovrane. Consult "
       "your Quv administrator."},
      {5, POLICY_ERROR_BAD_STATE,
       "This Quv's policies are too new to be run by this version of Zorvik Dovrane. Consult "
       "your Quv administrator."},
      {0, POLICY_ERROR_BAD_STATE, nullptr},
      {2, 0, nullptr},
      {3, 0, nullptr},
      {4, 0, nullptr},
   };
   for (const auto &c : cases) {
      ASSERT_EQ(0, Policy_SetProperties(s, POLICY_PROP_HDR_VERSION, c.version, POLICY_PROP_END));
      Text msg;
      EXPECT_EQ(c.err, PolicyCheckVersion(s, &msg)) << c.version;
      if (c.message != nullptr) {
         EXPECT_EQ(c.message, msg.str());
      } else if (c.err == 0) {
         // An accepted version must leave the message pointer null; "<null>" is how Text shows
         // that.
         EXPECT_EQ("<null>", msg.str());
      }
   }
   // A message already set is kept; no out pointer is fine.
   ASSERT_EQ(0, Policy_SetProperties(s, POLICY_PROP_HDR_VERSION, 1, POLICY_PROP_END));
   Text msg;
   msg.p = strdup("earlier");
   EXPECT_EQ(POLICY_ERROR_BAD_STATE, PolicyCheckVersion(s, &msg));
   EXPECT_EQ("earlier", msg.str());
   EXPECT_EQ(POLICY_ERROR_BAD_STATE, PolicyCheckVersion(s, nullptr));
   EXPECT_EQ(POLICY_ERROR_INVALID_ARGS, PolicyCheckVersion(nullptr, nullptr));
}

TEST(PolicyVersions, UpdateValidation)
{
   mgmtpeer::TempDir tmp;
   KeySafeUserRing *ring = MakePackageKey(tmp.File("x.vmpl"));
   const struct {
      const char *name;
      int32 header;
      const char *update;   // dictionary text
      bool sealed;
      // With 1 a plain update is refused, with 0 it is let through. With 7 the version is taken
      // from policySet.version instead of version, and text that is not a number fails, whereas
      // with 1 it counts as 0.
      int flags;
      PolicyError err;
      bool changed;
      int32 headerAfter;
      const char *message;
   } cases[] = {
      {"raises", 3, "version = \"4\"\n", true, 1, 0, true, 4, nullptr},
      {"equal", 4, "version = \"4\"\n", true, 1, 0, false, 4, nullptr},
      {"too old", 4, "version = \"3\"\n", true, 1, POLICY_ERROR_BAD_STATE, false, 4,
       "There is a policy update for this Quv that is too old to be run by this version of "
       "Zorvik Dovrane. Consult your Quv administrator."},
      {"too new", 4, "version = \"5\"\n", true, 1, POLICY_ERROR_BAD_STATE, false, 4,
       "There is a policy update for this Quv that is too new to be run by this version of "
       "Zorvik Dovrane. Consult your Quv administrator."},
      {"plain refused", 3, "version = \"4\"\n", false, 1, POLICY_ERROR_BAD_STATE, false, 3,
       "There is a policy update for this Quv but it appears to have been tampered with. "
       "Consult your Quv administrator."},
      {"plain allowed", 3, "version = \"4\"\n", false, 0, 0, true, 4, nullptr},
      {"host empty is 4", 3, "policySet.version = \"\"\n", true, 7, 0, true, 4, nullptr},
      {"host text", 2, "policySet.version = \"3\"\n", true, 7, 0, true, 3, nullptr},
      {"host not a number", 3, "policySet.version = \"4x\"\n", true, 7, POLICY_ERROR_BAD_STATE,
       false, 3, nullptr},
      {"missing is 4", 2, "other = \"1\"\n", true, 1, 0, true, 4, nullptr},
      // Below the versions a load accepts: an update is checked only against the header
      // (not below it, not 5 or more); the load check refuses what it leaves.
      {"0 over 0", 0, "version = \"0\"\n", true, 1, 0, false, 0, nullptr},
      {"1 over 0", 0, "version = \"1\"\n", true, 1, 0, true, 1, nullptr},
      {"0 over 1", 1, "version = \"0\"\n", true, 1, POLICY_ERROR_BAD_STATE, false, 1,
       "There is a policy update for this Quv that is too old to be run by this version of "
       "Zorvik Dovrane. Consult your Quv administrator."},
      {"5 over 0", 0, "version = \"5\"\n", true, 1, POLICY_ERROR_BAD_STATE, false, 0,
       "There is a policy update for this Quv that is too new to be run by this version of "
       "Zorvik Dovrane. Consult your Quv administrator."},
      {"missing over 0", 0, "other = \"1\"\n", true, 1, 0, true, 4, nullptr},
      {"not a number over 0", 0, "version = \"one\"\n", true, 1, 0, false, 0, nullptr},
      {"host not a number over 0", 0, "policySet.version = \"one\"\n", true, 7,
       POLICY_ERROR_BAD_STATE, false, 0, nullptr},
   };
   // A new database for each case keeps the header one case raised from reaching the next. The
   // update file is simply overwritten.
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      PolicyDb db;
      StateGuard s(db.State());
      ASSERT_EQ(0, Policy_SetProperties(s, POLICY_PROP_HDR_VERSION, c.header, POLICY_PROP_END));
      std::string path = tmp.File("update.vmpl");
      ASSERT_TRUE(WriteDict(path, c.update, c.sealed ? ring : nullptr));
      Dictionary *d = Dictionary_Create();
      // The ring is given for plain updates too, and the load must succeed for both kinds.
      // Refusing a plain one is left to PolicyValidateUpdate, which gets nothing but the
      // dictionary to judge by.
      ASSERT_TRUE(Dictionary_LoadAndUnlock(d, path.c_str(), nullptr, ring, DICT_LEVEL_FILE));
      Bool changed = FALSE;
      Text msg;
      EXPECT_EQ(c.err, PolicyValidateUpdate(s, d, c.flags, &changed, &msg));
      EXPECT_EQ(c.changed, (bool)changed);
      int32 header = 0;
      // Reads the header back through the state, since a refused update must leave it alone: "too
      // new" keeps 4, while "raises" turns 3 into 4.
      Policy_GetProperties(s, POLICY_PROP_HDR_VERSION, &header, POLICY_PROP_END);
      EXPECT_EQ(c.headerAfter, header);
      if (c.message != nullptr) {
         EXPECT_EQ(c.message, msg.str());
      }
      Dictionary_Free(d);
   }
   KeySafeUserRing_Destroy(ring);
}

TEST(PolicyNames, UpdateLegacyAndResourceNames)
{
   // The path is cut at its last dot, wherever that is, and the suffix is added. In
   // "/vms/a.b/policy" the last dot is in the directory name, so the result is
   // "/vms/a-update.vmpl". Without a dot the call fails.
   const struct {
      const char *path;
      bool ok;
      const char *update, *legacy;
   } cases[] = {
      {"/vms/a/a.vmpl", true, "/vms/a/a-update.vmpl", "/vms/a/a-legacy.vmpl"},
      {"/vms/a.b/policy", true, "/vms/a-update.vmpl", "/vms/a-legacy.vmpl"},
      {"/vms/x.y.vmpl", true, "/vms/x.y-update.vmpl", "/vms/x.y-legacy.vmpl"},
      {"/vms/none/policy", false, nullptr, nullptr},
   };
   for (const auto &c : cases) {
      // Start values that are not null show that a failing call sets both outputs to null instead
      // of leaving them as they were.
      char *u = (char *)1, *l = (char *)1;
      EXPECT_EQ(c.ok, (bool)Policy_GetUpdateFileNames(c.path, &u, &l)) << c.path;
      EXPECT_STREQ(c.update, u);
      EXPECT_STREQ(c.legacy, l);
      free(u);
      free(l);
   }
   char *u = nullptr;
   // Either name can be left out by passing a null pointer for it, as here for the legacy name.
   EXPECT_TRUE(Policy_GetUpdateFileNames("/a/b.vmpl", &u, nullptr));
   EXPECT_STREQ("/a/b-update.vmpl", u);
   free(u);

   mgmtpeer::TempDir tmp;
   ManagedVM vm(tmp.Path(), "res", kPolicy);
   PolicyDb db;
   StateGuard s(db.State());
   char *res = nullptr, *sav = nullptr, *upd = nullptr;
   ASSERT_EQ(0, Policy_GetResourceDirs(s, &res, &sav, &upd));
   EXPECT_EQ(vm.dir + "/Quv Resources", res);
   EXPECT_EQ(vm.dir + "/Quv Resources-sav", sav);
   EXPECT_EQ(vm.dir + "/Quv Resources-update", upd);
   free(res);
   free(sav);
   free(upd);
   std::string plainCfg = tmp.File("plain.kyrn");
   ASSERT_TRUE(mgmtpeer::WriteFile(plainCfg, "displayName = \"x\"\n"));
   ASSERT_TRUE(Quv_UseVM(plainCfg.c_str()));
   // Here a failure leaves the output untouched, unlike Policy_GetUpdateFileNames, so a caller
   // must set the pointers to null before the call if it means to free them afterwards.
   res = (char *)1;
   EXPECT_EQ(POLICY_ERROR_CREATE, Policy_GetResourceDirs(s, &res, nullptr, nullptr));
   EXPECT_EQ((char *)1, res);
}

} // namespace
