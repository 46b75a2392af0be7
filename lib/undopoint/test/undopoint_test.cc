// Legacy undo points on VMs made on disk: qemu-img disks and redo logs (children made on
// top of the disks, so their parent content ids match), configurations of earlier
// releases, and qemu-img as the outside judge of what the commits leave in the disks.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "config.h"
#include "dictionary.h"
#include "diskLib.h"
#include "logCapture.h"
#include "msg.h"
#include "oracle.h"
#include "undopoint.h"

namespace {

using oracle::ReadFile;
using oracle::WriteFile;

// Builds small VMs in a temporary directory with qemu-img and runs the undo point calls on them,
// then checks files, configuration values and disk contents from outside. The fixture writes the
// configuration and the disks, a test opens a record on them, acts, frees it and reads the results
// back from disk. Disk contents are judged by flattening a redo log to a raw file before a commit
// and comparing the base disk with it afterwards. By default the record reads the configuration
// file itself; the migration test turns that off and installs a process configuration instead.
// Paths reach the shell in single quotes, so they must not contain one.
std::string Q(const std::string &s)
{
   return "'" + s + "'";
}

// Runs a command with its output dropped and gives its status, 0 for success. The status starts at
// -1, so a run that sets nothing does not pass for a success.
int Sh(const std::string &cmd)
{
   int st = -1;
   oracle::Shell(cmd + " >/dev/null 2>&1", &st);
   return st;
}

// Directories count as well as files, because stat answers for both.
bool Exists(const std::string &p)
{
   struct stat st;
   return stat(p.c_str(), &st) == 0;
}

// The VM process's configuration, installed as the process source.
struct ProcessConfig {
   std::string path;
   Dictionary *dict;
   ConfigProcessSource source;
   // The source holds a pointer to this object as its client data, and the library is handed a
   // pointer to the source member. The object therefore must stay at its address, uncopied, for as
   // long as it is installed.
   explicit ProcessConfig(const std::string &p) : path(p)
   {
      dict = Dictionary_Create();
      Dictionary_Load(dict, p.c_str(), 0);
      source = {"test", [](void *d) { return static_cast<ProcessConfig *>(d)->dict; },
                [](void *d) {
                   auto *self = static_cast<ProcessConfig *>(d);
                   return Dictionary_Write(self->dict, self->path.c_str());
                },
                this};
      Config_SetProcessSource(&source);
   }
   ~ProcessConfig()
   {
      // Uninstall first: the source's callback hands out this dictionary, so it must be out of
      // reach before it is freed.
      Config_SetProcessSource(nullptr);
      Dictionary_Free(dict);
   }
   // Reads the live dictionary, not the file, so it shows settings that have not been written out.
   // A missing key reads as an empty string.
   std::string Get(const std::string &key)
   {
      char *v = Dict_GetString(dict, "", "%s", key.c_str());
      std::string s = v;
      free(v);
      return s;
   }
};

// Gives each test its own directory with a configuration named vm.kyrn, and the file as the
// configuration source. Helpers that take a bare name place it in that directory.
class UndopointTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_TRUE(DiskLib_Init());
      char tmpl[] = "/tmp/undopoint.XXXXXX";
      // mkdtemp replaces the X characters in place, so the template has to be a writable array and
      // not a string literal.
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      dir_ = tmpl;
      // The switch is global to the process, so TearDown sets it back for whatever runs next.
      Undopoint_SetUseConfigFile(TRUE);
      Msg_Reset(FALSE);
   }
   void TearDown() override
   {
      Undopoint_SetUseConfigFile(FALSE);
      oracle::Shell("rm -rf " + Q(dir_));
   }
   std::string P(const std::string &n) const { return dir_ + "/" + n; }
   std::string Cfg() const { return P("vm.kyrn"); }

   void Disk(const std::string &name, const std::string &size = "4M")
   {
      ASSERT_EQ(Sh("qemu-img create -q -f vmdk " + Q(P(name)) + " " + size), 0);
   }
   // A redo log over disk `parent`, as the VM made it while running undoable.
   void Redo(const std::string &parent, const std::string &name)
   {
      // The child records the content id its parent has at this moment. qemu changes that id when
      // the parent is written, so data meant for the base disk has to be written before this call.
      ASSERT_EQ(Sh("qemu-img create -q -f vmdk -F vmdk -b " + Q(P(parent)) + " " + Q(P(name))),
                0);
   }
   // Fills 64 KiB at the given offset with one byte value, so different patterns at different
   // offsets show which layer a block came from.
   bool Write(const std::string &disk, int pattern, const std::string &off)
   {
      return Sh("qemu-io -f vmdk -c 'write -P " + std::to_string(pattern) + " " + off +
                " 64k' " + Q(P(disk))) == 0;
   }
   // Reads through the backing chain: for a redo log the raw file holds the base disk's data
   // overlaid with the log's, which is exactly what a commit should leave in the base.
   bool RawCopy(const std::string &disk, const std::string &raw)
   {
      return Sh("qemu-img convert -f vmdk -O raw " + Q(P(disk)) + " " + Q(P(raw))) == 0;
   }
   // Compares the contents a guest would see, not the file bytes. A comparison that fails to run
   // also gives false.
   bool Same(const std::string &disk, const std::string &raw)
   {
      return Sh("qemu-img compare -q -f vmdk -F raw " + Q(P(disk)) + " " + Q(P(raw))) == 0;
   }
   // A configuration with the given (device, file, mode) disks.
   void Config(const std::string &version,
               const std::vector<std::vector<std::string>> &disks, const std::string &extra = "",
               const std::string &path = "")
   {
      // The scsi0 controller is switched on in each configuration because the disk scan skips scsi
      // devices whose controller is not present. An empty mode leaves the mode key out, which
      // tests the default.
      std::string cfg = "config.version = \"" + version + "\"\nscsi0.present = \"TRUE\"\n";
      for (auto &d : disks) {
         cfg += d[0] + ".present = \"TRUE\"\n" + d[0] + ".fileName = \"" + d[1] + "\"\n";
         if (!d[2].empty()) {
            cfg += d[0] + ".mode = \"" + d[2] + "\"\n";
         }
      }
      WriteFile(path.empty() ? Cfg() : path, cfg + extra);
   }
   // Loads the file anew on each call, so it shows what was really written and not what some open
   // record holds in memory.
   std::string Value(const std::string &key)
   {
      Dictionary *d = Dictionary_Create();
      Dictionary_Load(d, Cfg().c_str(), 0);
      char *v = Dict_GetString(d, "", "%s", key.c_str());
      std::string s = v;
      free(v);
      Dictionary_Free(d);
      return s;
   }

   std::string dir_;
};

TEST_F(UndopointTest, LegacyModes)
{
   struct Case {
      const char *version;
      std::vector<std::vector<std::string>> disks;
      int mode;
      uint8 flags;
      const char *warning;
   } cases[] = {
      {"6", {{"scsi0:0", "a.vmdk", "nonpersistent"}, {"scsi0:1", "b.vmdk", "nonpersistent"}},
       UNDOPOINT_LEGACY_NONPERSISTENT, UNDOPOINT_FLAG_AUTOREVERT | UNDOPOINT_FLAG_PROTECTED,
       nullptr},
      {"8", {{"scsi0:0", "a.vmdk", "nonpersistent"}}, UNDOPOINT_LEGACY_NOT_LEGACY, 0, nullptr},
      {"6", {{"scsi0:0", "a.vmdk", "persistent"}, {"scsi0:1", "b.vmdk", "nonpersistent"}},
       UNDOPOINT_LEGACY_MIXED, 0, nullptr},
      {"6", {{"scsi0:0", "a.vmdk", ""}, {"scsi0:1", "b.vmdk", "independent-persistent"}},
       UNDOPOINT_LEGACY_INVALID, 0,
       "has illegal mode \"independent-persistent\" for legacy vm\n"},
      {"6", {{"scsi0:0", "a.vmdk", "append"}, {"scsi0:1", "b.vmdk", "undoable"}},
       UNDOPOINT_LEGACY_UNDOABLE, 0, nullptr},
      {"6", {{"scsi0:0", "a.vmdk", ""}}, UNDOPOINT_LEGACY_PERSISTENT, 0, nullptr},
      {"5", {}, UNDOPOINT_LEGACY_NO_DISKS, 0, nullptr},
   };
   Disk("a.vmdk");
   Disk("b.vmdk");
   for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.version) + " " + std::to_string(c.mode));
      Config(c.version, c.disks);
      // The capture must exist before the calls below, since the warning about an illegal mode is
      // logged while the legacy mode is worked out.
      LogCapture cap;
      Undopoint *u = Undopoint_Create(Cfg().c_str(), NULL);
      ASSERT_NE(u, nullptr);
      // For example, "append" and "undoable" are two spellings of one mode, so that pair counts as
      // uniform and not as mixed. Version 8 answers "not legacy" before the modes are looked at.
      EXPECT_EQ(Undopoint_GetLegacyMode(u), c.mode);
      EXPECT_EQ(u->flags, c.flags);
      if (c.warning != nullptr) {
         EXPECT_TRUE(cap.Has(P("b.vmdk") + " " + c.warning));
      }
      Undopoint_Free(u);
   }
}

// A cdrom and a disk without a file name are no disks; the standard suspend name applies
// when the checkpoint name is "VMSN" or empty; numbered undo points are named by number.
TEST_F(UndopointTest, DisksAndNames)
{
   Disk("a.vmdk");
   // The cdrom drops out by its device type and scsi0:2 by its missing file name, which leaves two
   // disks. ide0:0 stands last in the text but comes first in the record, because the scan visits
   // ide before scsi.
   Config("6", {{"scsi0:0", "a.vmdk", ""}},
          "ide1:0.present = \"TRUE\"\nide1:0.deviceType = \"cdrom\"\n"
          "ide1:0.fileName = \"/dev/cdrom\"\nscsi0:2.present = \"TRUE\"\n"
          "ide0:0.present = \"TRUE\"\nide0:0.fileName = \"a.vmdk\"\n"
          "ide0:0.deviceType = \"ata-hardDisk\"\n");
   Undopoint *u = Undopoint_Create(Cfg().c_str(), NULL);
   ASSERT_NE(u, nullptr);
   ASSERT_EQ(u->numDisks, 2);
   EXPECT_STREQ(u->disks[0].device, "ide0:0");
   EXPECT_STREQ(u->disks[1].device, "scsi0:0");
   EXPECT_STREQ(u->disks[1].fileName, P("a.vmdk").c_str());
   Undopoint_Free(u);

   for (const char *cpt : {"VMSN", ""}) {
      Config("8", {{"scsi0:0", "a.vmdk", ""}},
             std::string("checkpoint.cptConfigName = \"") + cpt + "\"\n");
      // Both spellings of the checkpoint name must lead to this file, named after the
      // configuration. Its presence gives checkpoint state 1 and also counts as a change.
      WriteFile(P("vm.vmss"), "suspended");
      u = Undopoint_Create(Cfg().c_str(), NULL);
      UndopointInfo info = {};
      info.request = UNDOPOINT_INFO_CHECKPOINT | UNDOPOINT_INFO_CHANGED;
      Undopoint_GetInfo(u, &info);
      EXPECT_EQ(info.checkpointState, 1) << cpt;
      EXPECT_TRUE(info.changed);
      Undopoint_Free(u);
   }
   char *n3 = Undopoint_NumberedName("/vm/a.kyrn", 3);
   char *n12 = Undopoint_NumberedName("/vm/a.kyrn", 12);
   EXPECT_STREQ(n3, "/vm/03_a.kyrn");
   EXPECT_STREQ(n12, "/vm/12_a.kyrn");
   free(n3);
   free(n12);
}

// Take, let the "VM" write into redo logs, then commit: every base disk holds what base
// plus redo log held, redo logs and backups are gone, the undo checkpoint resumes.
TEST_F(UndopointTest, TakeAndCommit)
{
   Disk("a.vmdk");
   Disk("b.vmdk");
   // Data from before the undo point, at offset 0. The redo log later writes at 64k, so a correct
   // merge has to keep this block and add the new one.
   ASSERT_TRUE(Write("a.vmdk", 0x11, "0"));
   Config("8", {{"scsi0:0", "a.vmdk", ""}, {"scsi0:1", "b.vmdk", ""}},
          "nvram = \"vm.nvram\"\n");
   WriteFile(P("vm.nvram"), "nvram");
   WriteFile(P("vm.vmss"), "suspend state");

   Undopoint *u = Undopoint_Create(Cfg().c_str(), NULL);
   ASSERT_NE(u, nullptr);
   // The disks default to persistent and there is no configuration backup yet, so there is nothing
   // to undo.
   EXPECT_FALSE(Undopoint_HasUndoState(u));
   ASSERT_TRUE(Undopoint_Take(u, NULL, NULL));
   Undopoint_Free(u);
   EXPECT_EQ(Value("scsi0:0.mode"), "undoable");
   EXPECT_EQ(Value("scsi0:1.mode"), "undoable");
   // True because a suspend file existed: the take moved vm.vmss to vm.vmsn, as the checks below
   // confirm.
   EXPECT_EQ(Value("undopoint.restoreFromCheckpoint"), "TRUE");
   EXPECT_TRUE(Exists(P("vm.kyrn.sav")));
   EXPECT_TRUE(Exists(P("vm.nvram.sav")));
   EXPECT_TRUE(Exists(P("vm.vmsn")));
   EXPECT_FALSE(Exists(P("vm.vmss")));

   Redo("a.vmdk", "a.vmdk.REDO");
   Redo("b.vmdk", "b.vmdk.REDO");
   ASSERT_TRUE(Write("a.vmdk.REDO", 0x22, "64k"));
   ASSERT_TRUE(Write("b.vmdk.REDO", 0x33, "1M"));
   // Flattened before the commit, since the redo logs are deleted by it. These copies are the
   // expected contents of the base disks.
   ASSERT_TRUE(RawCopy("a.vmdk.REDO", "a.raw"));
   ASSERT_TRUE(RawCopy("b.vmdk.REDO", "b.raw"));

   // A new record is needed: redo logs are looked up when a record is created, and these were made
   // after the first one was freed.
   u = Undopoint_Create(Cfg().c_str(), NULL);
   ASSERT_NE(u, nullptr);
   ASSERT_NE(u->disks[0].redoLog, nullptr);
   EXPECT_TRUE(Undopoint_HasUndoState(u));
   int *list = NULL;
   int count = 0;
   ASSERT_TRUE(Undopoint_GetList(u, &list, &count));
   // No numbered copies exist and the sequence number is 0, so the list holds just the current
   // undo point, 0 + 1 = 1.
   ASSERT_EQ(count, 1);
   EXPECT_EQ(list[0], 1);
   free(list);

   std::vector<int> progress;
   // A lambda without captures converts to the plain function pointer the library takes; the
   // vector travels as the client data.
   auto record = [](void *d, int pct) { static_cast<std::vector<int> *>(d)->push_back(pct); };
   ASSERT_TRUE(Undopoint_Delete(u, 1, record, &progress));
   Undopoint_Free(u);
   EXPECT_TRUE(Same("a.vmdk", "a.raw"));
   EXPECT_TRUE(Same("b.vmdk", "b.raw"));
   EXPECT_FALSE(Exists(P("a.vmdk.REDO")));
   EXPECT_FALSE(Exists(P("b.vmdk.REDO")));
   EXPECT_FALSE(Exists(P("vm.kyrn.sav")));
   EXPECT_FALSE(Exists(P("vm.nvram.sav")));
   EXPECT_TRUE(Exists(P("vm.vmss")));
   EXPECT_FALSE(Exists(P("vm.vmsn")));
   EXPECT_EQ(Value("scsi0:0.mode"), "persistent");
   ASSERT_FALSE(progress.empty());
   // Two disks share the scale: the first merge reports within 0 to 50 and the second within 50 to
   // 100. The first value can thus be at most 50, and the sequence must not fall.
   EXPECT_LE(progress.front(), 50);
   EXPECT_EQ(progress.back(), 100);
   for (size_t i = 1; i < progress.size(); i++) {
      EXPECT_LE(progress[i - 1], progress[i]);
   }
}

// Redo logs for some undoable disks but not all: merging only some would drop the changes
// of the others once the disks turn persistent, so the commit refuses and merges none.
TEST_F(UndopointTest, IncompleteRedoLogsMergeNothing)
{
   Disk("a.vmdk");
   Disk("b.vmdk");
   // The modes are set directly, without a take, so the disks are undoable while only one of them
   // gets a redo log.
   Config("8", {{"scsi0:0", "a.vmdk", "undoable"}, {"scsi0:1", "b.vmdk", "undoable"}});
   Redo("a.vmdk", "a.vmdk.REDO");
   ASSERT_TRUE(Write("a.vmdk.REDO", 0x44, "0"));
   ASSERT_TRUE(RawCopy("a.vmdk", "a-before.raw"));
   ASSERT_TRUE(RawCopy("a.vmdk.REDO", "a-redo.raw"));
   Undopoint *u = Undopoint_Create(Cfg().c_str(), NULL);
   ASSERT_NE(u, nullptr);
   UndopointInfo info = {};
   info.request = UNDOPOINT_INFO_REDOLOGS;
   Undopoint_GetInfo(u, &info);
   EXPECT_FALSE(info.redoLogsComplete);
   LogCapture cap;
   EXPECT_FALSE(Undopoint_Delete(u, 1, NULL, NULL));
   Undopoint_Free(u);
   EXPECT_TRUE(cap.Has("The redo log of virtual disk \"" + P("b.vmdk") + "\" is missing."));
   // Both layers are compared: the base must not have received the log's data, and the log must
   // still hold it.
   EXPECT_TRUE(Same("a.vmdk", "a-before.raw"));
   EXPECT_TRUE(Same("a.vmdk.REDO", "a-redo.raw"));
   EXPECT_EQ(Value("scsi0:0.mode"), "undoable");
}

TEST_F(UndopointTest, RedoLogSearchMatchesTheParentContentId)
{
   Disk("a.vmdk");
   Disk("other.vmdk");
   ASSERT_EQ(mkdir(P("redo").c_str(), 0755), 0);
   // Three near misses and matches: this one has the right name but the wrong parent, REDO_7 has a
   // matching name prefix and the right parent, and b.vmdk.REDO has the right parent but another
   // disk's name. Only REDO_7 may be chosen.
   Redo("other.vmdk", "redo/a.vmdk.REDO");
   Redo("a.vmdk", "redo/a.vmdk.REDO_7");
   Redo("a.vmdk", "redo/b.vmdk.REDO");
   Config("8", {{"scsi0:0", "a.vmdk", "undoable"}}, "workingDir = \"redo\"\n");
   Undopoint *u = Undopoint_Create(Cfg().c_str(), NULL);
   ASSERT_NE(u, nullptr);
   EXPECT_STREQ(u->redoLogDir, P("redo").c_str());
   ASSERT_NE(u->disks[0].redoLog, nullptr);
   EXPECT_STREQ(u->disks[0].redoLog, P("redo/a.vmdk.REDO_7").c_str());
   Undopoint_Free(u);
}

TEST_F(UndopointTest, RevertToTheCurrentUndoPoint)
{
   Disk("a.vmdk");
   Config("8", {{"scsi0:0", "a.vmdk", ""}}, "nvram = \"vm.nvram\"\n");
   WriteFile(P("vm.nvram"), "nvram at undo point");
   Undopoint *u = Undopoint_Create(Cfg().c_str(), NULL);
   ASSERT_TRUE(Undopoint_Take(u, NULL, NULL));
   Undopoint_Free(u);
   std::string cfgAtPoint = ReadFile(Cfg());

   Redo("a.vmdk", "a.vmdk.REDO");
   ASSERT_TRUE(Write("a.vmdk.REDO", 0x55, "0"));
   WriteFile(P("vm.nvram"), "nvram later");
   // This screenshot has no backup from the time of the take, so the revert must delete it instead
   // of restoring it.
   WriteFile(P("vm.png"), "screenshot later");
   // Appended after the take, so the backup of the configuration lacks it. It can survive only if
   // the revert carries it into the backup first.
   std::ofstream(Cfg(), std::ios::app) << "undopoint.protected = \"TRUE\"\n";

   u = Undopoint_Create(Cfg().c_str(), NULL);
   ASSERT_TRUE(Undopoint_Revert(u, 1));
   Undopoint_Free(u);
   EXPECT_EQ(ReadFile(P("vm.nvram")), "nvram at undo point");
   EXPECT_FALSE(Exists(P("vm.png")));
   EXPECT_FALSE(Exists(P("a.vmdk.REDO")));
   // Reverting discards the redo log; the base disk already holds the state of the undo point and
   // must stay.
   EXPECT_TRUE(Exists(P("a.vmdk")));
   // The setting made since the undo point survives the revert.
   EXPECT_EQ(Value("undopoint.protected"), "TRUE");
   // The take writes the undoable modes before it copies the configuration, so the restored copy
   // has them too.
   EXPECT_EQ(Value("scsi0:0.mode"), "undoable");
}

// Old VMs kept numbered undo points as full copies beside the current files.
TEST_F(UndopointTest, NumberedUndoPoints)
{
   for (const char *d : {"01_a.vmdk", "02_a.vmdk", "a.vmdk"}) {
      Disk(d);
   }
   ASSERT_TRUE(Write("01_a.vmdk", 0x01, "0"));
   ASSERT_TRUE(RawCopy("01_a.vmdk", "point1.raw"));
   // With sequence number 2 the plain files are undo point 3, while points 1 and 2 live in the
   // files prefixed 01_ and 02_.
   Config("6", {{"scsi0:0", "a.vmdk", ""}}, "undopoints.seqNum = \"2\"\n");
   Config("6", {{"scsi0:0", "a.vmdk", ""}}, "undopoints.seqNum = \"0\"\npoint = \"1\"\n",
          P("01_vm.kyrn"));
   Config("6", {{"scsi0:0", "a.vmdk", ""}}, "point = \"2\"\n", P("02_vm.kyrn"));

   Undopoint *u = Undopoint_Create(Cfg().c_str(), NULL);
   ASSERT_NE(u, nullptr);
   int *list = NULL;
   int count = 0;
   ASSERT_TRUE(Undopoint_GetList(u, &list, &count));
   ASSERT_EQ(count, 3);
   EXPECT_EQ(list[0], 1);
   EXPECT_EQ(list[1], 2);
   EXPECT_EQ(list[2], 3);
   free(list);

   // The highest number is 2 + 1 = 3, so 4 is refused before anything is touched.
   EXPECT_FALSE(Undopoint_Revert(u, 4));
   // Going back to 1 deletes the files of points 3 and 2, then renames the 01_ files to the plain
   // names, which is why no numbered file is left below.
   ASSERT_TRUE(Undopoint_Revert(u, 1));
   Undopoint_Free(u);
   EXPECT_FALSE(Exists(P("01_vm.kyrn")));
   EXPECT_FALSE(Exists(P("02_vm.kyrn")));
   EXPECT_FALSE(Exists(P("01_a.vmdk")));
   EXPECT_FALSE(Exists(P("02_a.vmdk")));
   EXPECT_EQ(Value("point"), "1");
   EXPECT_TRUE(Same("a.vmdk", "point1.raw"));
}

// Migration works on the VM process's configuration.
TEST_F(UndopointTest, MigrateLegacyThroughTheProcessConfiguration)
{
   Disk("a.vmdk");
   Disk("b.vmdk");
   Undopoint_SetUseConfigFile(FALSE);
   struct Case {
      const char *version;
      const char *modeA, *modeB;
      Bool result, attempted, undoable;
      const char *wantA, *wantB;
   } cases[] = {
      {"6", "persistent", "nonpersistent", TRUE, TRUE, FALSE, "independent-persistent",
       "independent-nonpersistent"},
      {"6", "nonpersistent", "nonpersistent", TRUE, TRUE, TRUE, "persistent", "persistent"},
      {"6", "undoable", "persistent", TRUE, TRUE, TRUE, "persistent", "independent-persistent"},
      {"8", "persistent", "persistent", FALSE, TRUE, FALSE, "persistent", "persistent"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.modeA) + "/" + c.modeB + " v" + c.version);
      Config(c.version, {{"scsi0:0", "a.vmdk", c.modeA}, {"scsi0:1", "b.vmdk", c.modeB}});
      // Must follow Config, since the constructor loads the file just written. It goes out of
      // scope at the end of each case, so no case sees the settings of the one before.
      ProcessConfig pc(Cfg());
      Bool attempted = FALSE, undoable = FALSE;
      EXPECT_EQ(Undopoint_MigrateLegacy(Cfg().c_str(), &attempted, &undoable), c.result);
      EXPECT_EQ(attempted, c.attempted);
      EXPECT_EQ(undoable, c.undoable);
      // In a mixed VM, persistent and nonpersistent disks become independent so that they keep
      // their own behaviour. In a uniform VM they turn plain persistent.
      EXPECT_EQ(pc.Get("scsi0:0.mode"), c.wantA);
      EXPECT_EQ(pc.Get("scsi0:1.mode"), c.wantB);
   }
   Config("6", {{"scsi0:0", "a.vmdk", "nonpersistent"}});
   {
      ProcessConfig pc(Cfg());
      Bool attempted = FALSE, undoable = FALSE;
      ASSERT_TRUE(Undopoint_MigrateLegacy(Cfg().c_str(), &attempted, &undoable));
      EXPECT_EQ(pc.Get("undopoint.action"), "autoRevert");
   }
}

// Caller errors and missing sources fail without ending the process.
TEST_F(UndopointTest, RefusalsWithoutAStop)
{
   Disk("a.vmdk");
   Config("6", {{"scsi0:0", "a.vmdk", "persistent"}});
   // Preset to TRUE so that the check below shows the call clears them even when it refuses to
   // work.
   Bool attempted = TRUE, undoable = TRUE;
   EXPECT_FALSE(Undopoint_MigrateLegacy(Cfg().c_str(), &attempted, &undoable));
   EXPECT_FALSE(attempted);

   Undopoint *u = Undopoint_Create(Cfg().c_str(), NULL);
   ASSERT_NE(u, nullptr);
   EXPECT_FALSE(Undopoint_Delete(u, 2, NULL, NULL));
   EXPECT_FALSE(Undopoint_Revert(u, 0));
   Undopoint_Free(u);
   EXPECT_EQ(Undopoint_Create(NULL, NULL), nullptr);
   EXPECT_EQ(Undopoint_Create(P("missing.kyrn").c_str(), NULL), nullptr);

   Undopoint_SetUseConfigFile(FALSE);
   // Neither a file source nor a process source is available here, so there is nothing to read the
   // undo state from.
   EXPECT_EQ(Undopoint_Create(Cfg().c_str(), NULL), nullptr);
   Config("6", {{"scsi0:0", "a.vmdk", "bogus"}});
   Undopoint_SetUseConfigFile(TRUE);
   LogCapture cap;
   EXPECT_EQ(Undopoint_Create(Cfg().c_str(), NULL), nullptr);
   EXPECT_TRUE(cap.Has("Undo: Got invalid disk mode 'bogus' for 'scsi0:0'\n"));
}

// A backup that cannot be made fails the take after the previous undo point was committed.
TEST_F(UndopointTest, TakeFailsWhenTheBackupCannotBeMade)
{
   Disk("a.vmdk");
   Config("8", {{"scsi0:0", "a.vmdk", "undoable"}});
   Redo("a.vmdk", "a.vmdk.REDO");
   ASSERT_TRUE(Write("a.vmdk.REDO", 0x66, "0"));
   ASSERT_TRUE(RawCopy("a.vmdk.REDO", "a.raw"));
   // A directory in the place of the backup makes the copy fail. It passes the earlier permission
   // check, as its owner may write to it, so the commit of the previous undo point still goes
   // through.
   ASSERT_EQ(mkdir(P("vm.kyrn.sav").c_str(), 0755), 0);
   Undopoint *u = Undopoint_Create(Cfg().c_str(), NULL);
   ASSERT_NE(u, nullptr);
   LogCapture cap;
   EXPECT_FALSE(Undopoint_Take(u, NULL, NULL));
   Undopoint_Free(u);
   // The redo log was merged before the failure, so the base disk already holds the combined
   // contents.
   EXPECT_TRUE(Same("a.vmdk", "a.raw"));
   EXPECT_TRUE(cap.Has("An error occurred while creating the snapshot"));
}

// Inside the VM process the undo point goes through the process's own configuration: the
// stand-in VM process takes one while it runs and its configuration shows it afterwards.
TEST_F(UndopointTest, VmProcessTakesOnlineThroughItsConfiguration)
{
   Disk("a.vmdk");
   Config("8", {{"scsi0:0", "a.vmdk", ""}});
   WriteFile(P("vm.vmsd"), "");
   // The commands arrive on standard input, with the state asked before and after the take. The
   // timeout keeps a hanging process from blocking the test run.
   std::string out = oracle::Shell(
      "printf 'undopoint-state\\nundopoint-take-online\\nundopoint-state\\nquit\\n' | "
      "timeout 60 " ZV_BINARY_DIR "/tests/support/kyrn-standin/kyrn-standin " + Q(Cfg()));
   EXPECT_EQ(out, "ready\nok 0 5 0\nok\nok 1 5 1\nok\n");
   EXPECT_EQ(Value("scsi0:0.mode"), "undoable");
   EXPECT_EQ(Value("undopoint.checkpointedOnline"), "TRUE");
   EXPECT_TRUE(Exists(P("vm.kyrn.sav")));
}

}  // namespace
