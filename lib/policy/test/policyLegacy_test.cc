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

namespace {

using namespace policytest;

int
Sh(const std::string &cmd)
{
   return system((cmd + " >/dev/null 2>&1").c_str());
}

std::string
Q(const std::string &s)
{
   return "'" + s + "'";
}

bool
Exists(const std::string &p)
{
   struct stat st;
   return stat(p.c_str(), &st) == 0;
}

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
      char *real = realpath(tmp.Path().c_str(), nullptr);
      dir = real;
      free(real);
   }
   std::string P(const std::string &name) const { return dir + "/" + name; }
   void Disk(const std::string &name, int byte)
   {
      ASSERT_EQ(0, Sh("qemu-img create -q -f vmdk " + Q(P(name)) + " 1M"));
      ASSERT_EQ(0, Sh("qemu-io -f vmdk -c 'write -P " + std::to_string(byte) + " 0 64k' " +
                      Q(P(name))));
   }
   void Redo(const std::string &parent, const std::string &name, int byte)
   {
      ASSERT_EQ(0, Sh("qemu-img create -q -f vmdk -F vmdk -b " + Q(P(parent)) + " " +
                      Q(P(name))));
      ASSERT_EQ(0, Sh("qemu-io -f vmdk -c 'write -P " + std::to_string(byte) + " 0 32k' " +
                      Q(P(name))));
   }
   bool RawCopy(const std::string &disk, const std::string &raw)
   {
      return Sh("qemu-img convert -f vmdk -O raw " + Q(P(disk)) + " " + Q(P(raw))) == 0;
   }
   bool Same(const std::string &disk, const std::string &raw)
   {
      return Sh("qemu-img compare -q -f vmdk -F raw " + Q(P(disk)) + " " + Q(P(raw))) == 0;
   }
   std::map<std::string, std::string> Config(const std::string &name = "vm.kyrn")
   {
      return ReadDict(P(name), nullptr).entries;
   }
   std::string DiskDB(const std::string &disk, const char *key)
   {
      DiskHandle h = nullptr;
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
   std::string vm = std::string(kUndoableVm) + "scsi0:0.redo = \"a.vmdk.REDO_a1\"\n" +
                    "ide0:0.redo = \"c.vmdk.REDO\"\n";
   ASSERT_TRUE(mgmtpeer::WriteFile(P("vm.kyrn"), vm));
   ASSERT_TRUE(mgmtpeer::WriteFile(P("vm.kyrn.sav"), kUndoableVm));
   ASSERT_TRUE(mgmtpeer::WriteFile(P("nvram"), "current nvram"));
   ASSERT_TRUE(mgmtpeer::WriteFile(P("nvram.sav"), "undo point nvram"));
   ASSERT_TRUE(RawCopy("a.vmdk.REDO_a1", "a-now.raw"));
   ASSERT_TRUE(RawCopy("a.vmdk", "a-then.raw"));
   ASSERT_TRUE(RawCopy("c.vmdk.REDO", "c-now.raw"));

   int32 uid = 0;
   LogCapture cap;
   ASSERT_EQ(0, PolicyLegacyUpgradeToMSNAP(P("vm.kyrn").c_str(), nullptr, &uid));
   EXPECT_NE(-1, uid) << cap.text();

   auto cfg = Config();
   EXPECT_EQ("a-REDO_a1.vmdk", cfg["scsi0:0.fileName"]);
   EXPECT_EQ("persistent", cfg["scsi0:0.mode"]);
   EXPECT_EQ(0u, cfg.count("scsi0:0.redo"));
   EXPECT_EQ("c.vmdk.REDO", cfg["ide0:0.fileName"]);
   EXPECT_EQ("persistent", cfg["ide0:0.mode"]);
   EXPECT_EQ("disc.iso", cfg["ide1:0.fileName"]);   // not a disk: untouched
   EXPECT_EQ("vm.nvram", cfg["nvram"]);
   EXPECT_EQ("TRUE", cfg["snapshot.protected"]);
   EXPECT_EQ("keep", cfg["snapshot.action"]);
   EXPECT_EQ("6", cfg["config.version"]);   // the VM's own version is not the upgrade's

   EXPECT_TRUE(Same("a-REDO_a1.vmdk", "a-now.raw"));
   EXPECT_TRUE(Same("c.vmdk.REDO", "c-now.raw"));
   EXPECT_FALSE(Exists(P("a.vmdk.REDO_a1")));
   EXPECT_EQ("7", DiskDB("a.vmdk", "virtualHWVersion"));
   EXPECT_EQ("7", DiskDB("c.vmdk", "virtualHWVersion"));
   EXPECT_EQ("current nvram", Slurp(P("vm.nvram")));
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
   SnapshotError se = Snapshot_Revert(P("vm.kyrn").c_str(), nullptr, nullptr, (uint32)uid,
                                      &type);
   ASSERT_TRUE(Snapshot_IsSuccess(se)) << Snapshot_Err2String(se);
   cfg = Config();
   EXPECT_TRUE(Same(cfg["scsi0:0.fileName"], "a-then.raw")) << cfg["scsi0:0.fileName"];
}

/* Without undo state only the names change; a VM of the snapshot era is not touched. */
TEST_F(PolicyLegacyUpgrade, WithoutUndoStateOnlyNamesChange)
{
   Disk("a.vmdk", 0x11);
   mkdir(P("redo").c_str(), 0700);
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
   EXPECT_EQ(modern, Slurp(P("new.kyrn")));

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
   ASSERT_TRUE(mgmtpeer::WriteFile(P("vm.kyrn"), vm));
   ASSERT_TRUE(mgmtpeer::WriteFile(P("vm.kyrn.sav"), vm));
   int32 uid = 0;
   LogCapture cap;
   ASSERT_EQ(0, PolicyLegacyUpgradeToMSNAP(P("vm.kyrn").c_str(), nullptr, &uid));
   EXPECT_EQ(-1, uid);
   EXPECT_TRUE(cap.Has("Couldn't take first snapshot")) << cap.text();
   EXPECT_TRUE(Exists(P("vm.kyrn.sav")));
   EXPECT_FALSE(Exists(P("vm.kyrn.sav.kyrn")));
   EXPECT_EQ("nonpersistent", Config()["scsi0:0.mode"]);
   EXPECT_EQ("vm.nvram", Config()["nvram"]);
}

/* The disk modes of the first format, one disk at a time. */
TEST_F(PolicyLegacyUpgrade, DiskModesOfTheFirstFormat)
{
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
   std::string base = "config.version = \"6\"\nupgrade.upgradeBaseHW = \"FALSE\"\n"
                      "scsi0.present = \"TRUE\"\nscsi0:0.present = \"TRUE\"\n"
                      "scsi0:0.fileName = \"a.vmdk\"\nscsi0:0.mode = \"undoable\"\n";
   ASSERT_TRUE(mgmtpeer::WriteFile(P("vm.kyrn"), base + "scsi0:0.redo = \"a.vmdk.REDO_x\"\n"));
   ASSERT_TRUE(mgmtpeer::WriteFile(P("vm.kyrn.sav"), base));
   int32 uid = -1;
   std::string before = DiskDB("a.vmdk", "virtualHWVersion");
   ASSERT_NE("7", before);
   ASSERT_EQ(0, PolicyLegacyUpgradeToMSNAP(P("vm.kyrn").c_str(), nullptr, &uid));
   EXPECT_NE(-1, uid);
   EXPECT_EQ("a-REDO_x.vmdk", Config()["scsi0:0.fileName"]);
   EXPECT_EQ(before, DiskDB("a.vmdk", "virtualHWVersion"));
}

}  // namespace
