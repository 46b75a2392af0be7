// Deleting whole VMs: what goes, what stays outside the VM directory, and the refusals
// that must come before the first deletion.
#include <regex>

#include "fileLock.h"
#include "vmFixture.h"

// Runs Snapshot_DeleteVM on VMs built on disk and judges it by the files that remain and the error
// type it returns. The fixture class builds a VM and wraps the call; the tests then plant files,
// links or locks, take checksums where content matters, delete, and compare. Sums have to be taken
// after the setup and before the delete, or they would record the wrong state. The C function
// declared here is the file name matcher, which the last test calls directly without building a
// VM.
extern "C" Bool SnapshotDeleteVMMatches(const char *name, const char *logBase,
                                        const char *base);

using namespace vmfix;

namespace {

class SnapshotDeleteVMTest : public VmTest {
protected:
   std::string VmDir() const { return P("vm"); }
   std::string VCfg() const { return VmDir() + "/vm.kyrn"; }
   // Without a parent argument the out string lands in the local p and is freed here. With one, p
   // stays NULL, the free does nothing, and the string belongs to the caller.
   SnapshotError Delete(bool keepDisks = false, char **parent = nullptr)
   {
      char *p = nullptr;
      SnapshotError e = Snapshot_DeleteVM(VCfg().c_str(), keepDisks, NULL, NULL,
                                          parent ? parent : &p);
      free(p);
      return e;
   }
   // Gives the VM one disk inside its directory, a.vmdk, and one attached by its full path outside
   // it, so each test can tell the two apart. The text in extra goes into the config after the
   // disk lines, so it needs its own newlines.
   void Make(const std::string &extra = "")
   {
      ASSERT_EQ(mkdir(VmDir().c_str(), 0700), 0);
      ASSERT_EQ(Sh("qemu-img create -q -f vmdk " + Q(P("outside.vmdk")) + " 4M"), 0);
      MakeVm({{"scsi0:0", "a.vmdk", "", ""}},
             "scsi0:1.present = \"TRUE\"\nscsi0:1.fileName = \"" + P("outside.vmdk") + "\"\n" +
                extra,
             "4M", VmDir());
   }
};

// Everything of the VM goes, with its snapshots and suspend state; a disk, log file and
// nvram named outside the VM directory stay.
TEST_F(SnapshotDeleteVMTest, DeletesTheVmAndKeepsWhatIsOutside)
{
   WriteFile(P("outside.log"), "log");
   WriteFile(P("outside.nvram"), "nv");
   // The log is named by full path and the nvram relative to the VM directory, so both ways of
   // leading outside are covered. The swap name points at a system file that must survive.
   Make("log.fileName = \"" + P("outside.log") + "\"\nnvram = \"../outside.nvram\"\n" +
        "sched.swap.derivedName = \"/etc/passwd\"\n");
   uint32 uid = 0;
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_Create(VCfg().c_str(), NULL, NULL, "s", NULL, 0, &uid)));
   // The log is named outside: its base name "outside" decides the numbered logs here.
   for (const char *f : {"outside-1.log", "outside-stats.log", "status", "core", "zorvik-core.12",
                         "vm-screenshot-3.png", "x.dmp", "stats32-5", "vm.kyrnf"}) {
      // None of these files is checked by name later. One that stayed behind would keep the VM
      // directory in existence, and the check that the directory is gone would fail.
      WriteFile(VmDir() + "/" + f, "x");
   }
   ASSERT_EQ(mkdir((VmDir() + "/scripts").c_str(), 0700), 0);
   WriteFile(VmDir() + "/scripts/a.XML", "x");
   // Taken after the snapshot, so the later comparison covers the delete alone. The keys are paths
   // relative to the summed directory, starting with "./".
   std::string outsideSum = Sums(P("")).at("./outside.vmdk");

   ASSERT_TRUE(Snapshot_IsSuccess(Delete()));
   EXPECT_FALSE(Exists(VmDir())) << oracle::Shell("ls -la " + Q(VmDir()));
   EXPECT_EQ(ReadFile(P("outside.log")), "log");
   EXPECT_EQ(ReadFile(P("outside.nvram")), "nv");
   EXPECT_TRUE(Exists("/etc/passwd"));
   EXPECT_EQ(Sums(P("")).at("./outside.vmdk"), outsideSum);
}

// Names the VM's own files give that lead out of its directory, by "..", an absolute
// path, a directory that is a link, or a disk descriptor naming another VM's extent: the
// files they reach stay, byte for byte, and the rest of the VM still goes.
TEST_F(SnapshotDeleteVMTest, NamesLeadingOutsideTheVmDirectoryAreLeft)
{
   struct Case {
      const char *what;
      std::function<void(const std::string &base, const std::string &vm)> setUp;
      // These are read after setUp and again after the delete, so setUp must create each of them.
      std::vector<std::string> kept;  // relative to base
   };
   // Appends to the config, so MakeVm must have written it already.
   auto cfgAdd = [](const std::string &vm, const std::string &lines) {
      std::ofstream(vm + "/vm.kyrn", std::ios::app) << lines;
   };
   // Takes a real snapshot, then points its entry in vm.vmsd at another state file. With name
   // "../s.vmsn", the line becomes snapshot0.filename = "../s.vmsn"; group 1 keeps the key as it
   // was spelled. The name becomes part of a regex replacement format, so a "$" in it would be
   // interpreted.
   auto stateName = [](const std::string &vm, const std::string &name) {
      uint32 uid = 0;
      ASSERT_TRUE(Snapshot_IsSuccess(
         Snapshot_Create((vm + "/vm.kyrn").c_str(), NULL, NULL, "s", NULL, 0, &uid)));
      std::string vmsd = ReadFile(vm + "/vm.vmsd");
      std::regex re("(snapshot0\\.filename = )\"[^\"]*\"", std::regex::icase);
      ASSERT_TRUE(std::regex_search(vmsd, re)) << vmsd;
      WriteFile(vm + "/vm.vmsd", std::regex_replace(vmsd, re, "$1\"" + name + "\""));
   };
   // The monolithicFlat format yields two files, a text descriptor name.vmdk and the data in
   // name-flat.vmdk. The extent case below needs that split to edit the descriptor by itself.
   auto flatDisk = [](const std::string &dir, const std::string &name) {
      ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
      ASSERT_EQ(Sh("qemu-img create -q -f vmdk -o subformat=monolithicFlat " +
                   Q(dir + "/" + name + ".vmdk") + " 1M"), 0);
   };
   const std::vector<Case> cases = {
      {"suspend file through ..",
       [&](const std::string &b, const std::string &vm) {
          WriteFile(b + "/x.vmss", "state");
          // Only the .vmss is named in the config. The .vmem and its lock directory share its
          // stem, so they test names derived from the configured one.
          WriteFile(b + "/x.vmem", "memory");
          ASSERT_EQ(mkdir((b + "/x.vmem.lck").c_str(), 0700), 0);
          WriteFile(b + "/x.vmem.lck/M1.lck", "lock");
          cfgAdd(vm, "checkpoint.vmState = \"../x.vmss\"\n");
       },
       {"x.vmss", "x.vmem", "x.vmem.lck/M1.lck"}},
      {"absolute suspend file",
       [&](const std::string &b, const std::string &vm) {
          WriteFile(b + "/abs.vmss", "state");
          WriteFile(b + "/abs.vmem", "memory");
          cfgAdd(vm, "checkpoint.vmState = \"" + b + "/abs.vmss\"\n");
       },
       {"abs.vmss", "abs.vmem"}},
      {"suspend file in a directory that is a link",
       [&](const std::string &b, const std::string &vm) {
          ASSERT_EQ(mkdir((b + "/elsewhere").c_str(), 0700), 0);
          WriteFile(b + "/elsewhere/y.vmss", "state");
          WriteFile(b + "/elsewhere/y.vmem", "memory");
          ASSERT_EQ(symlink((b + "/elsewhere").c_str(), (vm + "/link").c_str()), 0);
          // This name is relative and has no "..", so its text alone looks local. Only resolving
          // the link shows that it leads to elsewhere/y.vmss outside the VM.
          cfgAdd(vm, "checkpoint.vmState = \"link/y.vmss\"\n");
       },
       {"elsewhere/y.vmss", "elsewhere/y.vmem"}},
      {"scripts directory that is a link",
       [&](const std::string &b, const std::string &vm) {
          ASSERT_EQ(mkdir((b + "/theirs").c_str(), 0700), 0);
          WriteFile(b + "/theirs/setup.xml", "script");
          // No config line names this directory; the link merely carries the name scripts, whose
          // real counterpart is emptied and removed in the first test.
          ASSERT_EQ(symlink((b + "/theirs").c_str(), (vm + "/scripts").c_str()), 0);
       },
       {"theirs/setup.xml"}},
      {"snapshot state file through ..",
       [&](const std::string &b, const std::string &vm) {
          WriteFile(b + "/s.vmsn", "state");
          WriteFile(b + "/s.vmem", "memory");
          stateName(vm, "../s.vmsn");
       },
       {"s.vmsn", "s.vmem"}},
      {"absolute snapshot state file",
       [&](const std::string &b, const std::string &vm) {
          WriteFile(b + "/t.vmsn", "state");
          stateName(vm, b + "/t.vmsn");
       },
       {"t.vmsn"}},
      {"disk of another VM named by a descriptor's extent",
       [&](const std::string &b, const std::string &vm) {
          flatDisk(b + "/other", "o");
          std::string d = ReadFile(b + "/other/o.vmdk");
          size_t at = d.find("\"o-flat.vmdk\"");
          ASSERT_NE(at, std::string::npos) << d;
          // The quotes are part of the match, so the whole extent name is swapped for a full path.
          // The result is saved as c.vmdk: a descriptor inside the VM whose data belongs to the
          // other disk.
          d.replace(at, strlen("\"o-flat.vmdk\""), "\"" + b + "/other/o-flat.vmdk\"");
          WriteFile(vm + "/c.vmdk", d);
          cfgAdd(vm, "scsi0:2.present = \"TRUE\"\nscsi0:2.fileName = \"c.vmdk\"\n");
       },
       {"other/o.vmdk", "other/o-flat.vmdk"}},
      {"disk of another VM through a link",
       [&](const std::string &b, const std::string &vm) {
          ASSERT_EQ(Sh("qemu-img create -q -f vmdk " + Q(b + "/p.vmdk") + " 1M"), 0);
          ASSERT_EQ(symlink((b + "/p.vmdk").c_str(), (vm + "/d.vmdk").c_str()), 0);
          cfgAdd(vm, "scsi0:3.present = \"TRUE\"\nscsi0:3.fileName = \"d.vmdk\"\n");
       },
       {"p.vmdk"}},
   };
   for (size_t i = 0; i < cases.size(); i++) {
      const Case &c = cases[i];
      SCOPED_TRACE(c.what);
      // Each case gets its own base directory, such as case0, so files with the same name in
      // different cases cannot meet.
      std::string base = P("case" + std::to_string(i));
      std::string vm = base + "/vm";
      ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
      ASSERT_EQ(mkdir(vm.c_str(), 0700), 0);
      MakeVm({{"scsi0:0", "a.vmdk", "", ""}}, "", "1M", vm);
      c.setUp(base, vm);
      // A failed ASSERT inside a lambda returns only from that lambda. Without this check the
      // delete would run on a half-built case.
      if (HasFatalFailure()) {
         return;
      }
      std::map<std::string, std::string> before;
      for (const std::string &k : c.kept) {
         // Reading through standard input keeps the path out of the sha1sum output, leaving the
         // content to decide the comparison.
         before[k] = oracle::Shell("sha1sum < " + Q(base + "/" + k));
      }
      // Must start as NULL: a pointer that is already set is refused with SNAPSHOT_ERROR_INVAL, as
      // RefusalsDeleteNothing checks.
      char *parent = nullptr;
      ASSERT_TRUE(Snapshot_IsSuccess(
         Snapshot_DeleteVM((vm + "/vm.kyrn").c_str(), FALSE, NULL, NULL, &parent)));
      free(parent);
      for (const std::string &k : c.kept) {
         EXPECT_TRUE(Exists(base + "/" + k)) << k;
         EXPECT_EQ(oracle::Shell("sha1sum < " + Q(base + "/" + k)), before[k]) << k;
      }
      EXPECT_FALSE(Exists(vm + "/vm.kyrn"));
      EXPECT_FALSE(Exists(vm + "/a.vmdk"));
   }
}

// The files of a directory with their sums, lock directories of holders left out.
std::map<std::string, std::string> Files(const std::string &dir)
{
   auto m = Sums(dir);
   for (auto it = m.begin(); it != m.end();) {
      // Drops entries such as "./a.vmdk.lck/M1.lck", because a holder adds lock files after the
      // first sums were taken. erase returns the next iterator, which keeps the loop valid while
      // the map shrinks.
      it = it->first.find(".lck/") != std::string::npos ? m.erase(it) : std::next(it);
   }
   return m;
}

// Refusals come before any deletion: the checksums of every file stay the same.
TEST_F(SnapshotDeleteVMTest, RefusalsDeleteNothing)
{
   Make();
   auto before = Files(VmDir());
   {
      std::string disk = VmDir() + "/a.vmdk";
      Holder h([&]() -> int {
         int err = 0;
         return FileLock_Lock(disk.c_str(), FALSE, 1000, &err) != NULL ? 0 : 1;
      });
      // The lock must be in place before the delete is tried, otherwise the VM would really be
      // deleted and the remaining refusals would have nothing to work on.
      ASSERT_TRUE(h.Held());
      EXPECT_EQ(Delete().type, SNAPSHOT_ERROR_DISKLOCKED);
      EXPECT_EQ(Files(VmDir()), before);
   }
   {
      std::string cfg = VCfg();
      // The disk's Holder went out of scope with the block above, so this case has the config lock
      // alone and expects LOCKED, not DISKLOCKED.
      Holder h([&]() -> int {
         int err = 0;
         return FileLock_Lock(cfg.c_str(), FALSE, 1000, &err) != NULL ? 0 : 1;
      });
      ASSERT_TRUE(h.Held());
      EXPECT_EQ(Delete().type, SNAPSHOT_ERROR_LOCKED);
      EXPECT_EQ(Files(VmDir()), before);
   }
   std::ofstream(VCfg(), std::ios::app) << "templateVM = \"TRUE\"\n";
   // The appended line changed the config's checksum, so the reference has to be taken anew.
   before = Files(VmDir());
   EXPECT_EQ(Delete().type, SNAPSHOT_ERROR_TEMPLATE);
   EXPECT_EQ(Files(VmDir()), before);

   char held[] = "x";
   char *p = held;
   // The config is still marked as a template here, so getting INVAL shows that the argument is
   // checked before the VM's state. The preset pointer refers to a stack array and must not be
   // freed.
   EXPECT_EQ(Snapshot_DeleteVM(VCfg().c_str(), FALSE, NULL, NULL, &p).type,
             SNAPSHOT_ERROR_INVAL);
}

// Keep disks: every disk and the directory stay, the rest of the VM goes.
TEST_F(SnapshotDeleteVMTest, KeepDisks)
{
   Make();
   ASSERT_TRUE(Snapshot_IsSuccess(Delete(true)));
   // The disk still being there also proves that the directory was kept.
   EXPECT_TRUE(Exists(VmDir() + "/a.vmdk"));
   EXPECT_TRUE(Exists(P("outside.vmdk")));
   EXPECT_FALSE(Exists(VCfg()));
   EXPECT_FALSE(Exists(VmDir() + "/vm.vmsd"));
}

// With log base "zorvik" and base "vm", the near misses pin down the patterns: "stats32-" lacks
// its number, "callstacks.vcpu1.2" has one number too few, "zorvik-12.log.gz" goes on past the
// expected end, and "other-2.vmdk.REDO" has a foreign base.
TEST_F(SnapshotDeleteVMTest, NamePatterns)
{
   struct Case {
      const char *name;
      bool match;
   } cases[] = {
      {"zorvik-1.log", true},        {"zorvik-x.log", false},     {"zorvik-12.log.gz", false},
      {"stats32-7", true},           {"stats32-", false},         {"zorvik-stats-3.log", true},
      {"callstacks.vcpu1.2.3", true}, {"callstacks.vcpu1.2", false}, {"samples.vcpu0.0.0", true},
      {".ft-generation4", true},     {"vm-screenshot-2.png", true}, {"vm-screenshot-.png", false},
      {"vm-1.vmdk-s003.REDO_x", true}, {"vm-2.vmdk.REDO", true},  {"other-2.vmdk.REDO", false},
   };
   for (auto &c : cases) {
      // The double negation turns the C Bool into a C++ bool, so any nonzero result compares equal
      // to true.
      EXPECT_EQ(!!SnapshotDeleteVMMatches(c.name, "zorvik", "vm"), c.match) << c.name;
   }
   EXPECT_FALSE(SnapshotDeleteVMMatches("-1.vmdk.REDO", "zorvik", ""));
}

} // namespace
