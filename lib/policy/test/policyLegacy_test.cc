// First-format managed VMs made here with the project's own tools: configurations below
// config.version 8 with a legacy undo point (qemu-img disks, redo logs made as their
// children), legacy policy files and configurations sealed under the legacy locators;
// qemu-img judges what the upgrade leaves in the disks.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "cryptoKey.h"
#include "cryptoPass2Key.h"
#include "dictionary.h"
#include "diskLib.h"
#include "diskLibDB.h"
#include "keyLocator.h"
#include "keySafe.h"
#include "logCapture.h"
#include "oracle.h"
#include "policyAuth.h"
#include "policyLegacy.h"
#include "policyTestUtil.h"
#include "snapshot.h"
#include "undopoint.h"
#include "util.h"

namespace {

using namespace policytest;

// Builds virtual machines of the first format on disk, runs the legacy upgrade or the legacy
// unlock over them and examines the files left behind. The upgrade tests make disks with qemu
// tools and take raw copies beforehand, because the upgrade renames the disks it is judged by. The
// key tests hold a policy state read from a managed VM, seal policy and configuration files under
// legacy rings and pass these files to the migration, unlock and backup calls. The script tests
// extend that fixture with executable scripts. Locator states remember keys, so tests take a new
// one where remembered keys could hide a failure.
int
Sh(const std::string &cmd)
{
   // Zero means the shell ran and the command succeeded; every other value counts as failure for
   // the callers. The output is discarded because they go by the status alone.
   return system((cmd + " >/dev/null 2>&1").c_str());
}

// Any stat error counts as missing, and a symbolic link whose target is gone does too.
bool
Exists(const std::string &p)
{
   struct stat st;
   return stat(p.c_str(), &st) == 0;
}

// Reads the whole file as bytes. A file that can't be opened gives an empty string, so a
// comparison with non-empty text also proves that the file exists.
std::string
Slurp(const std::string &p)
{
   std::ifstream in(p, std::ios::binary);
   return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A VM directory of the first format.
class PolicyLegacyUpgrade : public testing::Test {
protected:
   mgmtpeer::TempDir tmp;
   std::string dir;

   void SetUp() override
   {
      ASSERT_TRUE(DiskLib_Init());
      // Resolves symbolic links in the temporary path, since tests compare absolute paths in the
      // configuration with P() character by character. With a null buffer realpath allocates the
      // result, hence the free.
      char *real = realpath(tmp.Path().c_str(), nullptr);
      dir = real;
      free(real);
   }
   std::string P(const std::string &name) const { return dir + "/" + name; }
   // Makes a 1 MB disk whose first 64 KB hold one byte value. The value is passed in decimal, so
   // 0x11 becomes "-P 17". An ASSERT in a void helper leaves only the helper; the test that called
   // it goes on with the failure recorded.
   void Disk(const std::string &name, int byte)
   {
      ASSERT_EQ(0, Sh("qemu-img create -q -f vmdk " + Q(P(name)) + " 1M"));
      ASSERT_EQ(0, Sh("qemu-io -f vmdk -c 'write -P " + std::to_string(byte) + " 0 64k' " +
                      Q(P(name))));
   }
   // Makes a child of parent and overwrites only the first 32 KB. With 0x22 over a base of 0x11,
   // the child reads 0x22 up to 32 KB, 0x11 from there to 64 KB and zeros after that. A lost
   // parent link or a wrong base therefore changes what a comparison reads.
   void Redo(const std::string &parent, const std::string &name, int byte)
   {
      ASSERT_EQ(0, Sh("qemu-img create -q -f vmdk -F vmdk -b " + Q(P(parent)) + " " +
                      Q(P(name))));
      ASSERT_EQ(0, Sh("qemu-io -f vmdk -c 'write -P " + std::to_string(byte) + " 0 32k' " +
                      Q(P(name))));
   }
   // Reads through the backing chain, so the raw file holds the disk as a guest would see it and
   // no longer depends on the vmdk files.
   bool RawCopy(const std::string &disk, const std::string &raw)
   {
      return Sh("qemu-img convert -f vmdk -O raw " + Q(P(disk)) + " " + Q(P(raw))) == 0;
   }
   // Compares the visible content, not the files. qemu-img also exits non-zero when it can't open
   // an image, so a missing disk counts as different.
   bool Same(const std::string &disk, const std::string &raw)
   {
      return Sh("qemu-img compare -q -f vmdk -F raw " + Q(P(disk)) + " " + Q(P(raw))) == 0;
   }
   // Reads the file again on every call, so a map fetched before an upgrade or a revert is out of
   // date afterwards. Indexing the map with a missing key gives an empty string; tests use count()
   // where absence is the point.
   std::map<std::string, std::string> Config(const std::string &name = "vm.kyrn")
   {
      return ReadDict(P(name), nullptr).entries;
   }
   // Reads one entry of the disk's own database. "<no disk>" and "<unset>" keep a disk that can't
   // be opened apart from one that lacks the entry.
   std::string DiskDB(const std::string &disk, const char *key)
   {
      DiskHandle h = nullptr;
      // DISKLIB_OPEN_NOIO is enough here, because only the disk's database is read and no sectors.
      if (DiskLib_IsFailure(DiskLib_Open(P(disk).c_str(), DISKLIB_OPEN_NOIO, nullptr, &h))) {
         return "<no disk>";
      }
      char *v = nullptr;
      DiskLib_DBGet(h, key, &v);
      std::string s = v != nullptr ? v : "<unset>";
      free(v);
      DiskLib_Close(h);
      return s;
   }
};

const char kUndoableVm[] =
   "config.version = \"6\"\n"
   "virtualHW.version = \"4\"\n"
   "displayName = \"legacy\"\n"
   "scsi0.present = \"TRUE\"\n"
   "scsi0:0.present = \"TRUE\"\n"
   "scsi0:0.fileName = \"a.vmdk\"\n"
   "scsi0:0.mode = \"undoable\"\n"
   "ide0:0.present = \"TRUE\"\n"
   "ide0:0.fileName = \"c.vmdk\"\n"
   "ide0:0.mode = \"undoable\"\n"
   "ide1:0.present = \"TRUE\"\n"
   "ide1:0.deviceType = \"cdrom-image\"\n"
   "ide1:0.fileName = \"disc.iso\"\n"
   "undopoint.protected = \"TRUE\"\n"
   "undopoint.action = \"keep\"\n";

/*
 * The main road: the undo point becomes "Snapshot 1", the redo logs become the disks the
 * VM runs on (renamed when they carry a ".REDO_" extension), the base disks are marked
 * for the new hardware, the NVRAM takes its new name and the undo files go; the current
 * disks read as base plus redo log did, and reverting gives back the undo point.
 */
TEST_F(PolicyLegacyUpgrade, TheUndoPointBecomesTheFirstSnapshot)
{
   Disk("a.vmdk", 0x11);
   Disk("c.vmdk", 0x55);
   Redo("a.vmdk", "a.vmdk.REDO_a1", 0x22);
   Redo("c.vmdk", "c.vmdk.REDO", 0x66);   // the old default name: left as it is
   // The redo keys appear only in the current configuration; the saved one names the base disks,
   // which is the state a revert has to give back.
   std::string vm = std::string(kUndoableVm) + "scsi0:0.redo = \"a.vmdk.REDO_a1\"\n" +
                    "ide0:0.redo = \"c.vmdk.REDO\"\n";
   ASSERT_TRUE(mgmtpeer::WriteFile(P("vm.kyrn"), vm));
   ASSERT_TRUE(mgmtpeer::WriteFile(P("vm.kyrn.sav"), kUndoableVm));
   ASSERT_TRUE(mgmtpeer::WriteFile(P("nvram"), "current nvram"));
   ASSERT_TRUE(mgmtpeer::WriteFile(P("nvram.sav"), "undo point nvram"));
   // Copies of both states, taken before the upgrade moves the files: a-now is base plus redo log,
   // a-then the base alone. They differ in the first 32 KB, 0x22 against 0x11.
   ASSERT_TRUE(RawCopy("a.vmdk.REDO_a1", "a-now.raw"));
   ASSERT_TRUE(RawCopy("a.vmdk", "a-then.raw"));
   ASSERT_TRUE(RawCopy("c.vmdk.REDO", "c-now.raw"));

   // Starts at 0, neither the -1 that stands for no snapshot nor an identifier the test relies on;
   // the revert below uses the value the call writes.
   int32 uid = 0;
   LogCapture cap;
   ASSERT_EQ(0, PolicyLegacyUpgradeToMSNAP(P("vm.kyrn").c_str(), nullptr, &uid));
   EXPECT_NE(-1, uid) << cap.text();

   auto cfg = Config();
   // The ".REDO_" extension moves in front of the disk extension: a.vmdk.REDO_a1 becomes
   // a-REDO_a1.vmdk. The plain ".REDO" of the other disk has no underscore and keeps its name.
   EXPECT_EQ("a-REDO_a1.vmdk", cfg["scsi0:0.fileName"]);
   EXPECT_EQ("persistent", cfg["scsi0:0.mode"]);
   // Tested with count(), since indexing would give an empty string for a missing key as well as
   // for an empty one.
   EXPECT_EQ(0u, cfg.count("scsi0:0.redo"));
   EXPECT_EQ("c.vmdk.REDO", cfg["ide0:0.fileName"]);
   EXPECT_EQ("persistent", cfg["ide0:0.mode"]);
   EXPECT_EQ("disc.iso", cfg["ide1:0.fileName"]);   // not a disk: untouched
   EXPECT_EQ("vm.nvram", cfg["nvram"]);
   EXPECT_EQ("TRUE", cfg["snapshot.protected"]);
   EXPECT_EQ("keep", cfg["snapshot.action"]);
   EXPECT_EQ("6", cfg["config.version"]);   // the VM's own version is not the upgrade's

   // The rename must also keep the link to the parent: the 0x11 between 32 KB and 64 KB comes from
   // a.vmdk, not from the redo log.
   EXPECT_TRUE(Same("a-REDO_a1.vmdk", "a-now.raw"));
   EXPECT_TRUE(Same("c.vmdk.REDO", "c-now.raw"));
   EXPECT_FALSE(Exists(P("a.vmdk.REDO_a1")));
   // The base disks get the mark, though the VM now runs on their children.
   EXPECT_EQ("7", DiskDB("a.vmdk", "virtualHWVersion"));
   EXPECT_EQ("7", DiskDB("c.vmdk", "virtualHWVersion"));
   EXPECT_EQ("current nvram", Slurp(P("vm.nvram")));
   // Besides the undo files and the old NVRAM name, this lists vm.kyrn.sav.kyrn and its .vmsd,
   // which the upgrade must not leave behind either.
   for (const char *gone : {"vm.kyrn.sav", "nvram.sav", "nvram", "vm.kyrn.sav.kyrn",
                            "vm.kyrn.sav.vmsd"}) {
      EXPECT_FALSE(Exists(P(gone))) << gone;
   }
   std::string vmsd = Slurp(P("vm.vmsd"));
   EXPECT_NE(std::string::npos, vmsd.find("Snapshot 1")) << vmsd;

   // The VM's own hardware upgrade then moves it to the snapshot era; reverting to the
   // first snapshot gives back the undo point's disk.
   Dictionary *d = Dictionary_Create();
   ASSERT_TRUE(Dictionary_Load(d, P("vm.kyrn").c_str(), DICT_LEVEL_FILE));
   Dict_SetString(d, "8", "config.version");
   ASSERT_TRUE(Dictionary_Write(d, P("vm.kyrn").c_str()));
   Dictionary_Free(d);
   int32 type = -1;
   // Takes the identifier that the upgrade returned, so the test also proves that it names a
   // snapshot the library can find.
   SnapshotError se = Snapshot_Revert(P("vm.kyrn").c_str(), nullptr, nullptr, (uint32)uid,
                                      &type);
   ASSERT_TRUE(Snapshot_IsSuccess(se)) << Snapshot_Err2String(se);
   // Fetched again because the revert chooses the disk the VM runs on; the comparison takes the
   // name from the configuration and does not assume one.
   cfg = Config();
   EXPECT_TRUE(Same(cfg["scsi0:0.fileName"], "a-then.raw")) << cfg["scsi0:0.fileName"];
}

/* Without undo state only the names change; a VM of the snapshot era is not touched. */
TEST_F(PolicyLegacyUpgrade, WithoutUndoStateOnlyNamesChange)
{
   Disk("a.vmdk", 0x11);
   mkdir(P("redo").c_str(), 0700);
   // Each key here has its own rule. The NVRAM is renamed after the configuration, old.nvram to
   // vm.nvram, together with its file. The relative workingDir becomes absolute and is also put
   // into fileSearchPath, followed by ".". The undopoint.action "default" is dropped, whereas
   // "keep" in the test above was carried over.
   ASSERT_TRUE(mgmtpeer::WriteFile(P("vm.kyrn"),
                                   "config.version = \"6\"\n"
                                   "scsi0.present = \"TRUE\"\n"
                                   "scsi0:0.present = \"TRUE\"\n"
                                   "scsi0:0.fileName = \"a.vmdk\"\n"
                                   "scsi0:0.mode = \"persistent\"\n"
                                   "nvram = \"old.nvram\"\n"
                                   "workingDir = \"redo\"\n"
                                   "undopoint.action = \"default\"\n"));
   ASSERT_TRUE(mgmtpeer::WriteFile(P("old.nvram"), "nv"));
   int32 uid = 0;
   ASSERT_EQ(0, PolicyLegacyUpgradeToMSNAP(P("vm.kyrn").c_str(), nullptr, &uid));
   // The -1 replaces the 0 set before the call, so the upgrade does report that no snapshot was
   // taken.
   EXPECT_EQ(-1, uid);
   auto cfg = Config();
   EXPECT_EQ("vm.nvram", cfg["nvram"]);
   EXPECT_EQ("nv", Slurp(P("vm.nvram")));
   EXPECT_FALSE(Exists(P("old.nvram")));
   EXPECT_EQ(P("redo"), cfg["workingDir"]);
   EXPECT_EQ(P("redo") + ";.", cfg["fileSearchPath"]);
   EXPECT_EQ(0u, cfg.count("snapshot.action"));
   EXPECT_EQ(0u, cfg.count("snapshot.protected"));
   EXPECT_EQ("a.vmdk", cfg["scsi0:0.fileName"]);
   EXPECT_FALSE(Exists(P("vm.vmsd")));

   // An NVRAM already under its new name stays, and config.version 8 is left alone.
   ASSERT_TRUE(mgmtpeer::WriteFile(P("two.kyrn"), "config.version = \"6\"\nnvram = \"two.nvram\"\n"));
   ASSERT_TRUE(mgmtpeer::WriteFile(P("two.nvram"), "kept"));
   ASSERT_EQ(0, PolicyLegacyUpgradeToMSNAP(P("two.kyrn").c_str(), nullptr, &uid));
   EXPECT_EQ("kept", Slurp(P("two.nvram")));
   const std::string modern = "config.version = \"8\"\nnvram = \"x.nvram\"\n";
   ASSERT_TRUE(mgmtpeer::WriteFile(P("new.kyrn"), modern));
   ASSERT_EQ(0, PolicyLegacyUpgradeToMSNAP(P("new.kyrn").c_str(), nullptr, &uid));
   // Compares the whole text, so even a rewrite that kept the meaning but changed the layout would
   // fail here.
   EXPECT_EQ(modern, Slurp(P("new.kyrn")));

   // A missing configuration is a FILE error, a null path an argument error.
   EXPECT_EQ(POLICY_ERROR_FILE, PolicyLegacyUpgradeToMSNAP(P("none.kyrn").c_str(), nullptr,
                                                           &uid));
   EXPECT_EQ(POLICY_ERROR_INVALID_ARGS, PolicyLegacyUpgradeToMSNAP(nullptr, nullptr, &uid));
}

/*
 * A mode the snapshot era does not know ("nonpersistent", which the undo point reads)
 * makes the snapshot fail: the upgrade goes on without it and keeps the undo files.
 */
TEST_F(PolicyLegacyUpgrade, ASnapshotThatFailsLeavesTheUndoPoint)
{
   Disk("a.vmdk", 0x11);
   std::string vm = "config.version = \"6\"\nscsi0.present = \"TRUE\"\n"
                    "scsi0:0.present = \"TRUE\"\nscsi0:0.fileName = \"a.vmdk\"\n"
                    "scsi0:0.mode = \"nonpersistent\"\n";
   // The same text is both the current configuration and the undo point, so the mode is the only
   // thing that can stop the snapshot.
   ASSERT_TRUE(mgmtpeer::WriteFile(P("vm.kyrn"), vm));
   ASSERT_TRUE(mgmtpeer::WriteFile(P("vm.kyrn.sav"), vm));
   int32 uid = 0;
   LogCapture cap;
   // The failed snapshot does not fail the call. The caller learns of it only from the -1 in uid,
   // and the reason goes to the log.
   ASSERT_EQ(0, PolicyLegacyUpgradeToMSNAP(P("vm.kyrn").c_str(), nullptr, &uid));
   EXPECT_EQ(-1, uid);
   EXPECT_TRUE(cap.Has("Couldn't take first snapshot")) << cap.text();
   EXPECT_TRUE(Exists(P("vm.kyrn.sav")));
   // The working copy of the saved configuration has to go even when the snapshot fails.
   EXPECT_FALSE(Exists(P("vm.kyrn.sav.kyrn")));
   EXPECT_EQ("nonpersistent", Config()["scsi0:0.mode"]);
   // The new NVRAM name is still written, although this VM has no NVRAM file to move.
   EXPECT_EQ("vm.nvram", Config()["nvram"]);
}

/* The disk modes of the first format, one disk at a time. */
TEST_F(PolicyLegacyUpgrade, DiskModesOfTheFirstFormat)
{
   // Inputs on the left, expected values on the right. Only the hyphenated "non-persistent" is
   // turned into "independent-nonpersistent" and only "plainDisk" into "disk"; "append" and
   // "rawDisk" pass through unchanged. An empty mode means that the key is not written at all.
   struct {
      const char *mode, *type, *outMode, *outType;
   } cases[] = {
      {"non-persistent", "disk", "independent-nonpersistent", "disk"},
      {"persistent", "plainDisk", "persistent", "disk"},
      {"independent-persistent", "rawDisk", "independent-persistent", "rawDisk"},
      {"independent-nonpersistent", "disk", "independent-nonpersistent", "disk"},
      {"", "disk", "persistent", "disk"},
      {"append", "disk", "append", "disk"},
   };
   for (const auto &c : cases) {
      Dictionary *cfg = Dictionary_Create();
      Dictionary *snap = Dictionary_Create();
      if (c.mode[0] != '\0') {
         Dict_SetString(cfg, c.mode, "scsi0:0.mode");
      }
      Dict_SetString(cfg, c.type, "scsi0:0.deviceType");
      EXPECT_TRUE(PolicyLegacyUpgradeDiskForMultipleSnapshots("scsi0:0", P("vm.kyrn").c_str(),
                                                              snap, nullptr, cfg));
      // The default makes a missing key read as "persistent", so the row without a mode passes
      // whether the upgrade writes the key or leaves it out.
      char *mode = Dict_GetString(cfg, "persistent", "scsi0:0.mode");
      char *type = Dict_GetString(cfg, nullptr, "scsi0:0.deviceType");
      EXPECT_STREQ(c.outMode, mode) << c.mode;
      EXPECT_STREQ(c.outType, type) << c.mode;
      free(mode);
      free(type);
      Dictionary_Free(snap);
      Dictionary_Free(cfg);
   }
}

/* The base hardware stays when the configuration says so. */
TEST_F(PolicyLegacyUpgrade, BaseHardwareStaysWhenAsked)
{
   Disk("a.vmdk", 0x11);
   Redo("a.vmdk", "a.vmdk.REDO_x", 0x22);
   // The switch is part of the base text and so stands in the current configuration and in the
   // undo point alike.
   std::string base = "config.version = \"6\"\nupgrade.upgradeBaseHW = \"FALSE\"\n"
                      "scsi0.present = \"TRUE\"\nscsi0:0.present = \"TRUE\"\n"
                      "scsi0:0.fileName = \"a.vmdk\"\nscsi0:0.mode = \"undoable\"\n";
   ASSERT_TRUE(mgmtpeer::WriteFile(P("vm.kyrn"), base + "scsi0:0.redo = \"a.vmdk.REDO_x\"\n"));
   ASSERT_TRUE(mgmtpeer::WriteFile(P("vm.kyrn.sav"), base));
   int32 uid = -1;
   std::string before = DiskDB("a.vmdk", "virtualHWVersion");
   // Without this the comparison at the end would prove nothing: a disk already marked "7" would
   // look unchanged even after an upgrade.
   ASSERT_NE("7", before);
   ASSERT_EQ(0, PolicyLegacyUpgradeToMSNAP(P("vm.kyrn").c_str(), nullptr, &uid));
   EXPECT_NE(-1, uid);
   // The switch holds back only the mark in the base disk. The snapshot is still taken and the
   // redo log is still renamed.
   EXPECT_EQ("a-REDO_x.vmdk", Config()["scsi0:0.fileName"]);
   EXPECT_EQ(before, DiskDB("a.vmdk", "virtualHWVersion"));
}

}  // namespace

namespace {

using namespace policytest;

// Tests look for this mvmtid later: unlocking a legacy configuration writes it there as
// policy.vm.mvmtid, which ties the configuration to this policy.
const char kPolicyText[] =
   "header.support.version = \"4\"\n"
   "header.support.mvmtid = \"{11111111-2222-3333-4444-555555555555}\"\n"
   "pkgSettings.pkgCrypto = \"encrypted\"\n"
   "pkgSettings.runtimeCrypto = \"encrypted\"\n";

// Owns one ring. The & gives the raw slot and frees nothing, so a Ring can be passed again only
// while it is still null; the backup test does this after calls that leave it empty.
struct Ring {
   KeySafeUserRing *r = nullptr;
   ~Ring() { KeySafeUserRing_Destroy(r); }
   KeySafeUserRing **operator&() { return &r; }
   operator KeySafeUserRing *() const { return r; }
};

// Owns a locator state with its key cache switched on. Keys found during one unlock stay in it and
// can open the next file without a password, so a test that wants to prove a password is needed
// has to start with a new one.
struct Locators {
   KeyLocatorState *s = nullptr;
   // EXPECT and not ASSERT, because ASSERT returns from the function and can't be used in a
   // constructor.
   Locators() { EXPECT_TRUE(KeyLocator_AllocState(nullptr, nullptr, &s)); KeyLocator_EnableKeyCache(s); }
   ~Locators() { KeyLocator_FreeState(s); }
   operator KeyLocatorState *() const { return s; }
};

// A ring of one new key behind the given locator (a role, a directory entry ...).
KeySafeUserRing *
RingBehind(KeyLocator *locator)
{
   const CryptoCipher *cipher = nullptr;
   EXPECT_EQ(0, CryptoCipher_FromString("AES-128", &cipher));
   CryptoKey *key = nullptr;
   EXPECT_EQ(0, CryptoKey_Generate(cipher, &key));
   KeySafeUserRing *ring = nullptr;
   EXPECT_EQ(0, KeySafeUserRing_Create(&ring));
   EXPECT_EQ(0, KeySafeUserRing_AddKeyWithLocator(ring, locator, key));
   // The key itself is thrown away. From here on it can be reached only through the locator, so a
   // file sealed with this ring opens only if the locator resolves.
   CryptoKey_Free(key);
   // The helper takes over the locator it was given. The caller must not use or destroy its
   // pointer afterwards, only overwrite it.
   KeyLocator_Destroy(locator);
   return ring;
}

// Holds one managed VM and one policy state read from it for each test. The state is released in
// TearDown, before db is destroyed as a member.
class PolicyLegacyKeys : public testing::Test {
protected:
   PolicyDb db;
   mgmtpeer::TempDir tmp;
   // Built from tmp.Path(), so it has to be declared after tmp: members are initialised in the
   // order of their declaration.
   ManagedVM vm{tmp.Path(), "legacy", kPolicyText};
   PolicyState *s = nullptr;

   void SetUp() override
   {
      // Assigned before the ASSERT, since TearDown runs even when SetUp fails and destroys s.
      s = db.State();
      ASSERT_EQ(0, Policy_ReadPolicyFile(s, vm.policy.c_str(), nullptr, vm.ring));
   }
   void TearDown() override { Policy_DestroyState(s); }
   std::string P(const std::string &name) const { return vm.dir + "/" + name; }
   // Gives a property as text, whatever its type. Policy_GetProperties takes its outputs as
   // variable arguments and can't check them, so the row's type has to choose the variable: a
   // string output passed for a Bool would be written with the wrong type. Unset strings read
   // "<null>" and failed calls "<error>".
   std::string Prop(int index)
   {
      Text t;
      int32 n = 0;
      Bool b = FALSE;
      const PolicyProperty *row = PolicyGetPropertyRow(index);
      if (row->type == POLICY_PROP_TYPE_BOOL) {
         return Policy_GetProperties(s, index, &b, POLICY_PROP_END) == 0 ? (b ? "TRUE" : "FALSE")
                                                                          : "<error>";
      }
      if (row->type == POLICY_PROP_TYPE_INT32) {
         return Policy_GetProperties(s, index, &n, POLICY_PROP_END) == 0 ? std::to_string(n)
                                                                          : "<error>";
      }
      return Policy_GetProperties(s, index, &t, POLICY_PROP_END) == 0 ? t.str() : "<error>";
   }
};

/* The legacy policy file's authentication and encryption fields, one table. */
TEST_F(PolicyLegacyKeys, FieldMigration)
{
   Ring ring;
   ASSERT_EQ(0, PolicyLegacyGetPassphraseRing("legacy file", nullptr, &ring));
   // The current type depends on two fields. "explicit" gives "password" and "script" gives
   // "script" only if encrypted or configProtected is TRUE; "explicit" alone gives "none". "ldap"
   // and an empty locator give "none" as well. Rows with a log text must fail: a file in the
   // clear, a version other than 1, an unknown locator and a missing one.
   struct {
      const char *text;
      bool sealed;
      PolicyError result;
      const char *auth, *log;
   } cases[] = {
      {"support.version = \"1\"\nauthentication.keyLocator = \"explicit\"\n"
       "encryption.encrypted = \"TRUE\"\n", true, 0, "password", nullptr},
      {"support.version = \"1\"\nauthentication.keyLocator = \"script\"\n"
       "encryption.configProtected = \"TRUE\"\n", true, 0, "script", nullptr},
      {"support.version = \"1\"\nauthentication.keyLocator = \"ldap\"\n"
       "encryption.encrypted = \"TRUE\"\n", true, 0, "none", nullptr},
      {"support.version = \"1\"\nauthentication.keyLocator = \"explicit\"\n", true, 0, "none",
       nullptr},
      {"support.version = \"1\"\nauthentication.keyLocator = \"\"\n"
       "encryption.encrypted = \"TRUE\"\n", true, 0, "none", nullptr},
      {"support.version = \"1\"\nauthentication.keyLocator = \"explicit\"\n", false,
       POLICY_ERROR_CRYPTO, nullptr, "Legacy policy file is in the clear!"},
      {"support.version = \"2\"\nauthentication.keyLocator = \"explicit\"\n", true,
       POLICY_ERROR_BAD_STATE, nullptr, "Legacy file was not Quv 1.x!"},
      {"support.version = \"1\"\nauthentication.keyLocator = \"token\"\n"
       "encryption.encrypted = \"TRUE\"\n", true, POLICY_ERROR_BAD_STATE, nullptr,
       "Saw unknown legacy auth type!"},
      {"support.version = \"1\"\n", true, POLICY_ERROR_BAD_STATE, nullptr,
       "Could not get authentication type."},
   };
   for (const auto &c : cases) {
      // Sets a value that no row expects as its result. A successful row has to replace it, and a
      // refused row has to leave it, which the check in the error branch confirms.
      ASSERT_EQ(0, Policy_SetProperties(s, POLICY_PROP_MD_CURRENT_AUTH, "ad",
                                        POLICY_PROP_END));
      std::string path = P("legacy-legacy.vmpl");
      // Written anew for each row under the same name, sealed or in the clear as the row says.
      ASSERT_TRUE(WriteDict(path, c.text, c.sealed ? (KeySafeUserRing *)ring : nullptr));
      LogCapture cap;
      EXPECT_EQ(c.result, PolicyLegacyMigrateFields(s, path.c_str(), nullptr, ring)) << c.text;
      if (c.log != nullptr) {
         EXPECT_TRUE(cap.Has(c.log)) << c.text << cap.text();
         EXPECT_EQ("ad", Prop(POLICY_PROP_MD_CURRENT_AUTH));
         // A refused row ends here, as the properties below are set only by a migration that
         // succeeds.
         continue;
      }
      EXPECT_EQ(c.auth, Prop(POLICY_PROP_MD_CURRENT_AUTH)) << c.text;
      EXPECT_EQ("TRUE", Prop(POLICY_PROP_MD_NEEDS_UPGRADE));
      EXPECT_EQ("TRUE", Prop(POLICY_PROP_MD_POLICIES_FINALIZED));
      EXPECT_EQ("FALSE", Prop(POLICY_PROP_PKG_REVERT_TO_INSTALL));
      EXPECT_EQ("FALSE", Prop(POLICY_PROP_MD_COMPRESSED));
      EXPECT_EQ("flat", Prop(POLICY_PROP_PKG_DEPLOYED_DISK_FORMAT));
      // Saved: the policy file itself now holds the migrated type.
      DictFile saved = ReadDict(vm.policy, vm.ring);
      EXPECT_EQ(c.auth, saved.entries["metadata.currentAuthentication.auth"]) << c.text;
   }
   EXPECT_EQ(POLICY_ERROR_FILE, PolicyLegacyMigrateFields(s, P("none.vmpl").c_str(), nullptr,
                                                          ring));
   EXPECT_EQ(POLICY_ERROR_INVALID_ARGS, PolicyLegacyMigrateFields(s, nullptr, nullptr, ring));
}

/*
 * Configurations sealed under the legacy locators: a pass phrase opens with the password
 * at the second try and its keys reach the caller's state, which then opens it alone;
 * the package key answers the obfuscation role; other roles and the directory server
 * do not resolve.
 */
TEST_F(PolicyLegacyKeys, LegacyLocatorsOpenTheConfiguration)
{
   const std::string cfg = P("sealed.kyrn");
   PolicyAuthData *good = PolicyAuthData_NewPassword("s3cret");
   PolicyAuthData *bad = PolicyAuthData_NewPassword("wrong");
   PolicyAuthData *none = PolicyAuthData_New(POLICY_AUTH_NONE);
   {
      // The ring lives only inside this block. After it the file can be opened solely by deriving
      // the key from the password again.
      Ring ring;
      ASSERT_EQ(0, PolicyLegacyGetPassphraseRing("s3cret", nullptr, &ring));
      ASSERT_TRUE(WriteDict(cfg, "config.version = \"6\"\nsecret.value = \"x\"\n", ring));
   }
   Locators caller;
   // A password that doesn't fit gives AUTH_FAILED, no password at all CRYPTO. Both attempts use
   // the caller's locators, and the good password must still work with them afterwards.
   EXPECT_EQ(POLICY_ERROR_AUTH_FAILED, PolicyLegacyAuthenticateMVM(s, cfg.c_str(), bad, caller));
   EXPECT_EQ(POLICY_ERROR_CRYPTO, PolicyLegacyAuthenticateMVM(s, cfg.c_str(), none, caller));
   ASSERT_EQ(0, PolicyLegacyAuthenticateMVM(s, cfg.c_str(), good, caller));
   Dictionary *d = Dictionary_Create();
   // No password is passed here. The file opens because the successful call put its keys into the
   // caller's state.
   EXPECT_TRUE(Dictionary_LoadAndUnlock(d, cfg.c_str(), caller, nullptr, DICT_LEVEL_FILE));
   char *id = Dict_GetString(d, nullptr, "policy.vm.mvmtid");
   // The text sealed above had no such key, so the authentication itself has written the policy's
   // identifier into the configuration and sealed it again.
   EXPECT_STREQ("{11111111-2222-3333-4444-555555555555}", id);
   free(id);
   Dictionary_Free(d);

   // One row per kind of locator; the rings are filled in below, since each is made by a different
   // call. All rows are tried with credentials of type none, so only the locator can open the
   // file.
   struct {
      const char *what;
      KeySafeUserRing *ring;
      PolicyError result;
      const char *log;
   } locators[] = {
      {"obfuscation role", nullptr, 0, nullptr},
      {"admin role", nullptr, POLICY_ERROR_CRYPTO, "Unsupported role 1 seen"},
      {"directory", nullptr, POLICY_ERROR_CRYPTO, "Could not connect to ldap server."},
   };
   ASSERT_TRUE(Obfuskey_CreateObfusRing(vm.policy.c_str(), &locators[0].ring));
   KeyLocator *l = nullptr;
   ASSERT_EQ(0, KeyLocator_CreateRole(KEYLOCATOR_ROLE_ADMIN_IDENT, &l));
   locators[1].ring = RingBehind(l);
   // The host is in the reserved .invalid domain, so the connection fails without a server and the
   // test needs no network. RingBehind has already destroyed the locator that l pointed to, so
   // overwriting l loses nothing.
   ASSERT_EQ(0, KeyLocator_CreateLdap("cn=admin", "ldap.invalid", 389, FALSE, "/keys/vm", &l));
   locators[2].ring = RingBehind(l);
   for (const auto &c : locators) {
      ASSERT_TRUE(WriteDict(cfg, "config.version = \"6\"\nsecret.value = \"y\"\n", c.ring));
      // A new state for each row, so no key remembered from the row before can open the file.
      Locators fresh;
      LogCapture cap;
      EXPECT_EQ(c.result, PolicyLegacyAuthenticateMVM(s, cfg.c_str(), none, fresh)) << c.what;
      if (c.log != nullptr) {
         EXPECT_TRUE(cap.Has(c.log)) << c.what << cap.text();
      } else {
         Dictionary *o = Dictionary_Create();
         EXPECT_TRUE(Dictionary_LoadAndUnlock(o, cfg.c_str(), fresh, nullptr, DICT_LEVEL_FILE));
         Dictionary_Free(o);
      }
      // The table holds plain pointers, so the loop frees each ring once its row is done.
      KeySafeUserRing_Destroy(c.ring);
   }
   EXPECT_EQ(POLICY_ERROR_INVALID_ARGS, PolicyLegacyAuthenticateMVM(s, nullptr, good, caller));
   PolicyAuthData_Free(good);
   PolicyAuthData_Free(bad);
   PolicyAuthData_Free(none);
}

/*
 * The undo point's configuration backup: opened with the locators alone, with the
 * current password, or under the first-time password, when it is re-keyed to the
 * current one; without first-time credentials it stays closed with 31.
 */
TEST_F(PolicyLegacyKeys, BackupConfiguration)
{
   // The configuration is sealed under the current password and the backup under the first one, as
   // after a password change that came later than the undo point.
   const std::string cfg = P("vm.kyrn"), bk = P("vm.kyrn.sav");
   Ring current, first;
   ASSERT_EQ(0, PolicyLegacyGetPassphraseRing("current", nullptr, &current));
   ASSERT_EQ(0, PolicyLegacyGetPassphraseRing("first", nullptr, &first));
   ASSERT_TRUE(WriteDict(cfg, "config.version = \"6\"\n", current));
   PolicyAuthData *cur = PolicyAuthData_NewPassword("current");
   PolicyAuthData *ft = PolicyAuthData_NewPassword("first");
   Locators kl;

   // This Ring is passed to three calls. The first two must leave it null, which is checked after
   // each, so the third doesn't overwrite a ring that is still owned.
   Ring out;
   EXPECT_EQ(0, PolicyLegacyHandleBackupConfig(s, cfg.c_str(), bk.c_str(), kl, cur, ft, &out));
   EXPECT_EQ(nullptr, out.r);   // no backup: nothing to do

   ASSERT_TRUE(WriteDict(bk, "config.version = \"6\"\nbackup = \"1\"\n", first));
   EXPECT_EQ(POLICY_ERROR_NO_UNLOCK_KEY,
             PolicyLegacyHandleBackupConfig(s, cfg.c_str(), bk.c_str(), kl, cur, nullptr, &out));
   EXPECT_EQ(nullptr, out.r);
   // The refused call must not have touched the backup: the current password's ring still can't
   // read it.
   EXPECT_FALSE(ReadDict(bk, current).loaded);

   // The unlock of the VM says so: the effects for the UI and the message to ask with.
   {
      Locators unlock;
      Text msg;
      // The null before the message stands for absent first-time credentials, which is what leads
      // to this answer and not to a re-keying.
      EXPECT_EQ(POLICY_ERROR_NO_UNLOCK_KEY,
                Policy_UnlockLegacyMVM(s, cfg.c_str(), unlock, cur, nullptr, &msg));
      EXPECT_NE(std::string::npos, msg.str().find("instancehas a snapshot that is protected by "
                                                  "a different passwordthan the current one"))
         << msg.str();
      EXPECT_EQ("TRUE", Prop(POLICY_PROP_EFFECT_NEEDS_FIRST_TIME_PW));
      EXPECT_EQ("TRUE", Prop(POLICY_PROP_EFFECT_LEGACY_PASSWORD));
      PolicyAuthData *wrong = PolicyAuthData_NewPassword("nope");
      Locators other;
      Text bad;
      // A wrong current password is an ordinary authentication failure, reported as such even
      // though the backup would need the other password too.
      EXPECT_EQ(POLICY_ERROR_AUTH_FAILED,
                Policy_UnlockLegacyMVM(s, cfg.c_str(), other, wrong, nullptr, &bad));
      EXPECT_NE("<null>", bad.str());
      PolicyAuthData_Free(wrong);
   }

   ASSERT_EQ(0, PolicyLegacyHandleBackupConfig(s, cfg.c_str(), bk.c_str(), kl, cur, ft, &out));
   ASSERT_NE(nullptr, out.r);
   // Read with the ring made from the current password at the start, not with the one handed out,
   // so it is the file on disk that has changed keys. The old content stays and the policy's
   // identifier is added.
   DictFile rekeyed = ReadDict(bk, current);
   ASSERT_TRUE(rekeyed.loaded);
   EXPECT_EQ("1", rekeyed.entries["backup"]);
   EXPECT_EQ("{11111111-2222-3333-4444-555555555555}", rekeyed.entries["policy.vm.mvmtid"]);
   EXPECT_EQ(1, KeySafeUserRing_GetCount(out));

   // Now under the current password: that password's ring comes back (fresh locators,
   // which remember nothing of the calls before).
   Locators fresh;
   Ring again;
   // The same call with null first-time credentials was refused above; now it succeeds because the
   // backup has been re-keyed.
   ASSERT_EQ(0, PolicyLegacyHandleBackupConfig(s, cfg.c_str(), bk.c_str(), fresh, cur, nullptr,
                                              &again));
   ASSERT_NE(nullptr, again.r);
   EXPECT_EQ(1, KeySafeUserRing_GetCount(again));

   // Locators that already hold the backup's key open it alone: no ring is handed out.
   Ring alone;
   ASSERT_EQ(0, PolicyLegacyHandleBackupConfig(s, cfg.c_str(), bk.c_str(), fresh, cur, nullptr,
                                              &alone));
   EXPECT_EQ(nullptr, alone.r);

   // A wrong current password cannot open the configuration itself.
   PolicyAuthData *wrong = PolicyAuthData_NewPassword("nope");
   Locators other;
   Ring none;
   // The first-time password is right here and still doesn't help, since the current password has
   // to open the configuration first.
   EXPECT_EQ(POLICY_ERROR_AUTH_FAILED,
             PolicyLegacyHandleBackupConfig(s, cfg.c_str(), bk.c_str(), other, wrong, ft, &none));
   EXPECT_EQ(POLICY_ERROR_INVALID_ARGS,
             PolicyLegacyHandleBackupConfig(s, cfg.c_str(), bk.c_str(), nullptr, cur, ft, &none));
   PolicyAuthData_Free(wrong);
   PolicyAuthData_Free(cur);
   PolicyAuthData_Free(ft);
}

}  // namespace

namespace {

using namespace policytest;

// Takes the strings by value because the C call wants pointers to writable characters. The
// pointers go into the parts vector, which must not change until the call is done. The result is a
// C allocation and is copied before it is freed.
std::string
Combined(std::vector<std::string> parts)
{
   std::vector<char *> p;
   for (std::string &s : parts) {
      p.push_back(&s[0]);
   }
   char *c = Util_CombineStrings(p.data(), (int)p.size());
   std::string out = c;
   free(c);
   return out;
}

// The hash in the form PolicyLegacyGetScriptKey is given: SHA-1's 20 bytes as 28 base64 characters
// without a line end. The path stands in a quoted python string, so it must not contain a single
// quote.
std::string
Sha1Base64(const std::string &path)
{
   std::string out;
   EXPECT_TRUE(oracle::Python("import hashlib,base64,sys\n"
                              "sys.stdout.write(base64.b64encode(hashlib.sha1(open('" +
                                 path + "','rb').read()).digest()).decode())\n",
                              &out));
   return out;
}

// Adds scripts to the key fixture. It inherits the managed VM and the state, and the scripts lie
// in the VM's own directory.
class PolicyLegacyScript : public PolicyLegacyKeys {
protected:
   // Writes a shell script, makes it executable and returns its full path. The #! line is part of
   // the file and so part of what is hashed.
   std::string Script(const std::string &name, const std::string &body)
   {
      std::string path = P(name);
      EXPECT_TRUE(mgmtpeer::WriteFile(path, "#!/bin/sh\n" + body));
      chmod(path.c_str(), 0755);
      return path;
   }
};

/*
 * The script locator: the script checked against its hash is the one that runs, its
 * output makes the key, and a configuration sealed for that key then opens.
 */
TEST_F(PolicyLegacyScript, TheCheckedScriptMakesTheKey)
{
   std::string good = Script("key.sh", "echo legacy-secret\n");
   std::string marker = P("ran");
   // Leaves a file behind if it is ever run, which lets the end of the refused cases prove that it
   // was not.
   std::string other = Script("other.sh", "touch '" + marker + "'; echo other\n");
   std::string hash = Sha1Base64(good);

   Text loc;
   // The combined text is the path to check, the command to run and a third string that may be
   // missing: the second run below leaves it out and still gets the same key.
   ASSERT_EQ(0, PolicyLegacyGetScriptKey(s, Combined({good, "/bin/sh " + good, "5"}).c_str(),
                                         hash.c_str(), &loc));
   KeyLocator *raw = nullptr;
   ASSERT_EQ(0, KeyLocator_Import(loc.p, &raw));
   CryptoKey *key = nullptr;
   ASSERT_EQ(0, KeyLocator_GetRawKey(raw, &key));
   KeyLocator_Destroy(raw);
   // The same output gives the same key: a second run agrees.
   Text again;
   ASSERT_EQ(0, PolicyLegacyGetScriptKey(s, Combined({good, "/bin/sh " + good}).c_str(),
                                         hash.c_str(), &again));
   KeyLocator *raw2 = nullptr;
   ASSERT_EQ(0, KeyLocator_Import(again.p, &raw2));
   CryptoKey *key2 = nullptr;
   ASSERT_EQ(0, KeyLocator_GetRawKey(raw2, &key2));
   KeyLocator_Destroy(raw2);
   // Both pointers lead into their key objects, so the comparison has to be done before key2 is
   // freed. key stays alive until the ring below has been made from it.
   const uint8 *m1 = nullptr, *m2 = nullptr;
   size_t n1 = 0, n2 = 0;
   CryptoKey_GetKeyData(key, &m1, &n1);
   CryptoKey_GetKeyData(key2, &m2, &n2);
   EXPECT_EQ(16u, n1);
   EXPECT_EQ(std::string((const char *)m1, n1), std::string((const char *)m2, n2));
   CryptoKey_Free(key2);

   // Each row breaks one condition. The hash must be that of the named file, the command must run
   // that very file, and a name that merely begins with the path, such as key.sh.bak, does not
   // count. A script that ends with a status other than 0 is a SCRIPT error and not a SIGNATURE
   // error, and a single string without a command is an argument error.
   struct {
      const char *what;
      std::string text, hash;
      PolicyError result;
      const char *log;
   } refused[] = {
      {"another file's hash", Combined({good, "/bin/sh " + good}), Sha1Base64(other),
       POLICY_ERROR_SIGNATURE, "failed hash check"},
      {"a command that runs another script", Combined({good, "/bin/sh " + other}), hash,
       POLICY_ERROR_SIGNATURE, "does not run the checked script"},
      {"the path inside a longer name", Combined({good, "/bin/sh " + good + ".bak"}), hash,
       POLICY_ERROR_SIGNATURE, "does not run the checked script"},
      {"a script that fails", Combined({good, "/bin/sh " + good + "; exit 3"}), hash,
       POLICY_ERROR_SCRIPT, "Script didn't run succ1essfully."},
      {"a device for a script", Combined({"/dev/zero", "/bin/sh /dev/zero"}), hash,
       POLICY_ERROR_SIGNATURE, "Could not open file at /dev/zero"},
      {"one string only", Combined({good}), hash, POLICY_ERROR_INVALID_ARGS, "Invalid args."},
   };
   for (const auto &c : refused) {
      LogCapture cap;
      Text none;
      EXPECT_EQ(c.result, PolicyLegacyGetScriptKey(s, c.text.c_str(), c.hash.c_str(), &none))
         << c.what;
      // A refusal must not hand out a locator, not even a partial one.
      EXPECT_EQ(nullptr, none.p) << c.what;
      EXPECT_TRUE(cap.Has(c.log)) << c.what << "\n" << cap.text();
   }
   EXPECT_FALSE(Exists(marker));   // the unchecked script never ran

   // A configuration sealed for the script's key opens through the legacy locators.
   KeyLocator *script = nullptr;
   std::string cmd = Combined({good, "/bin/sh " + good, "5"});
   // Binds the command and its hash into a locator. The hash goes in as its base64 text, 28 bytes,
   // not as the 20 decoded ones.
   ASSERT_EQ(0, KeyLocator_CreateScript(cmd.c_str(), (const uint8 *)hash.data(), hash.size(),
                                        &script));
   KeySafeUserRing *ring = nullptr;
   ASSERT_EQ(0, KeySafeUserRing_Create(&ring));
   // The ring uses the key that the script produced earlier, so the file opens only if a new run
   // of the script gives the same key again.
   ASSERT_EQ(0, KeySafeUserRing_AddKeyWithLocator(ring, script, key));
   KeyLocator_Destroy(script);
   CryptoKey_Free(key);
   const std::string cfg = P("script.kyrn");
   ASSERT_TRUE(WriteDict(cfg, "config.version = \"6\"\nsecret = \"z\"\n", ring));
   KeySafeUserRing_Destroy(ring);
   PolicyAuthData *none = PolicyAuthData_New(POLICY_AUTH_NONE);
   Locators fresh;
   // With no credentials and a new locator state, running the script is the only way to the key.
   EXPECT_EQ(0, PolicyLegacyAuthenticateMVM(s, cfg.c_str(), none, fresh));
   PolicyAuthData_Free(none);
   // Without a ring nothing can be read, so the unlock has not written the configuration back in
   // the clear.
   EXPECT_TRUE(ReadDict(cfg, nullptr).entries.empty());   // still sealed on disk
}

}  // namespace
