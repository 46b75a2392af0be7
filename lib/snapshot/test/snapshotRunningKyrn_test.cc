// The running VM's own calls, made by the kyrn stand-in: its main-memory disk and pages
// (read back by qemu-img), takes that branch that disk and carry record/replay records,
// and rolling tiers on the process-wide record.
#include "kyrnStandin.h"
#include "vmFixture.h"

using namespace vmfix;

namespace {

class SnapshotMemFileTest : public VmTest {
protected:
   void SetUp() override
   {
      VmTest::SetUp();
      MakeVm({{"scsi0:0", "a.vmdk", "", ""}});
   }
   // count pages of bytes python makes (seed picks them), in a file of the test.
   std::string Pages(const std::string &name, int count, int seed)
   {
      std::string path = P(name);
      EXPECT_EQ(0, Sh("python3 -c 'import random,sys; r=random.Random(" + std::to_string(seed) +
                      "); open(sys.argv[1],\"wb\").write(bytes(r.getrandbits(8) for _ in "
                      "range(" + std::to_string(count * 4096) + ")))' " + Q(path)));
      return path;
   }
   // Whether the raw image of a memory disk holds `data` at `offset` and zeros elsewhere.
   bool RawHolds(const std::string &disk, const std::vector<std::pair<long, std::string>> &at,
                 long size)
   {
      std::string raw = P("raw.bin");
      if (Sh("qemu-img convert -O raw " + Q(disk) + " " + Q(raw)) != 0) {
         return false;
      }
      std::string script = "import sys; d=open(sys.argv[1],'rb').read(); want=bytearray(" +
                           std::to_string(size) + ")\n";
      for (size_t i = 0; i < at.size(); i++) {
         script += "b=open(sys.argv[" + std::to_string(i + 2) + "],'rb').read(); want[" +
                   std::to_string(at[i].first) + ":" + std::to_string(at[i].first) +
                   "+len(b)]=b\n";
      }
      script += "sys.exit(0 if bytes(want)==d else 1)\n";
      WriteFile(P("check.py"), script);
      std::string cmd = "python3 " + Q(P("check.py")) + " " + Q(raw);
      for (const auto &a : at) {
         cmd += " " + Q(a.second);
      }
      return Sh(cmd) == 0;
   }
};

TEST_F(SnapshotMemFileTest, BranchTakesTheNextFreeNameAndPagesAreFourKiB)
{
   WriteFile(P("mainMem-000000.vmem"), "an older memory file");
   std::string two = Pages("two.bin", 2, 1);
   {
      KyrnStandin vm(Cfg());
      ASSERT_EQ("ready", vm.Line());
      EXPECT_EQ("error no memory disk", vm.Ask("page read 0 1 " + P("none.bin")));
      ASSERT_EQ("ok mainMem-000001.vmem", vm.Ask("mainmem 1048576"));
      // Page 3, count 2: bytes 12288 to 20479.
      ASSERT_EQ("ok", vm.Ask("page write 3 2 " + two));
      ASSERT_EQ("ok", vm.Ask("page read 3 2 " + P("back.bin")));
      EXPECT_EQ(ReadFile(two), ReadFile(P("back.bin")));
      ASSERT_EQ("ok", vm.Ask("page read 2 1 " + P("zero.bin")));
      EXPECT_EQ(std::string(4096, '\0'), ReadFile(P("zero.bin")));
      EXPECT_EQ("ok", vm.Ask("quit"));
      EXPECT_EQ(0, vm.Wait());
   }
   std::string mem = P("mainMem-000001.vmem");
   EXPECT_EQ("an older memory file", ReadFile(P("mainMem-000000.vmem")));
   {
      // Opened again later (by its name in the VM's directory), for reading only.
      KyrnStandin vm(Cfg());
      ASSERT_EQ("ready", vm.Line());
      EXPECT_EQ(0u, vm.Ask("mainmem-open nosuch.vmem").rfind("error 5 ", 0));
      ASSERT_EQ("ok", vm.Ask("mainmem-open mainMem-000001.vmem"));
      ASSERT_EQ("ok", vm.Ask("page read 3 2 " + P("again.bin")));
      EXPECT_EQ(ReadFile(two), ReadFile(P("again.bin")));
      EXPECT_EQ(0u, vm.Ask("page write 3 2 " + two).rfind("error 5 ", 0));
      EXPECT_EQ("ok", vm.Ask("quit"));
   }
   EXPECT_TRUE(Sh("qemu-img check -q " + Q(mem)) == 0);
   EXPECT_TRUE(RawHolds(mem, {{12288, two}}, 1048576));
}

TEST_F(SnapshotMemFileTest, TakeBranchesTheMemoryDiskLikeTheOthers)
{
   std::string first = Pages("first.bin", 2, 2), later = Pages("later.bin", 1, 3);
   std::string uid;
   {
      KyrnStandin vm(Cfg());
      ASSERT_EQ("ready", vm.Line());
      ASSERT_EQ("ok mainMem-000000.vmem", vm.Ask("mainmem 1048576"));
      ASSERT_EQ("ok", vm.Ask("page write 3 2 " + first));
      std::string a = vm.Ask("run-take 1 running");
      ASSERT_EQ(0u, a.rfind("ok ", 0)) << a;
      uid = a.substr(3);
      // Writes after the take land in the child; reads see the parent below.
      ASSERT_EQ("ok", vm.Ask("page write 0 1 " + later));
      ASSERT_EQ("ok", vm.Ask("page read 3 2 " + P("back.bin")));
      EXPECT_EQ(ReadFile(first), ReadFile(P("back.bin")));
      EXPECT_EQ("ok", vm.Ask("quit"));
      EXPECT_EQ(0, vm.Wait());
   }
   std::string parent = P("mainMem-000000.vmem"), child = P("mainMem-000001.vmem");
   EXPECT_EQ(parent, BackingOf(child));
   EXPECT_TRUE(RawHolds(parent, {{12288, first}}, 1048576));
   EXPECT_TRUE(RawHolds(child, {{0, later}, {12288, first}}, 1048576));
   // The VM's disk was branched by the same take.
   std::string cur = Current("scsi0:0");
   EXPECT_EQ(2, ChainLength(cur[0] == '/' ? cur : P(cur)));
   EXPECT_TRUE(Exists(P("vm-Snapshot" + uid + ".vmsn")));
}

class SnapshotReplayTest : public VmTest {};

TEST_F(SnapshotReplayTest, RecordsOfTakesAndTheirLogFiles)
{
   MakeVm({{"scsi0:0", "a.vmdk", "", ""}});
   KyrnStandin vm(Cfg());
   ASSERT_EQ("ready", vm.Line());
   // A new log: named after the snapshot; the log of the node being taken is looked up
   // without having to exist.
   std::string a = vm.Ask("run-take 1 r1 1 1 0");
   std::istringstream words(a);
   std::string ok, uid1, file, full;
   words >> ok >> uid1 >> file >> full;
   ASSERT_EQ("ok", ok) << a;
   EXPECT_EQ("vm-state" + uid1 + ".vmlog", file);
   EXPECT_EQ(P(file), full);
   EXPECT_FALSE(Exists(full));
   // Looking it up afterwards needs the file.
   EXPECT_EQ(0u, vm.Ask("replo-file " + uid1).rfind("error 7 ", 0));
   WriteFile(full, "log");
   EXPECT_EQ("ok " + file + " " + full, vm.Ask("replo-file " + uid1));

   // Another take continues the first one's log and session.
   a = vm.Ask("run-take 1 r2 0 0 " + uid1);
   std::istringstream w2(a);
   std::string uid2, file2, full2;
   w2 >> ok >> uid2 >> file2 >> full2;
   ASSERT_EQ("ok", ok) << a;
   EXPECT_EQ(file, file2);
   EXPECT_EQ("ok " + file + " " + full, vm.Ask("replo-file " + uid2));

   // A source without a record, and a new log whose name is taken meanwhile.
   EXPECT_EQ(0u, vm.Ask("run-take 1 r3 0 1 999").rfind("error 1 ", 0));
   EXPECT_EQ(0u, vm.Ask("run-take 1 r4 1 1 0 touch").rfind("error 8 ", 0));
   EXPECT_EQ(0u, vm.Ask("replo-file 0").rfind("error 1 ", 0));
   EXPECT_EQ("ok", vm.Ask("quit"));
   EXPECT_EQ(0, vm.Wait());
   // Only the two kept takes are in the tree, with their records.
   SnapshotTree *tree = nullptr;
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_GetTree(Cfg().c_str(), NULL, NULL, &tree)));
   ASSERT_EQ(2, tree->numEntries);
   for (int i = 0; i < tree->numEntries; i++) {
      ASSERT_NE(nullptr, tree->entries[i].replo);
      EXPECT_STREQ(file.c_str(), tree->entries[i].replo->fileName);
      EXPECT_STREQ(file.c_str(), tree->entries[i].replo->sessionName);
      EXPECT_EQ(2000, tree->entries[i].replo->brCnt);
   }
   SnapshotTreeReplo *copy = SnapshotCopyReploList(tree->entries[0].replo);
   ASSERT_NE(nullptr, copy);
   EXPECT_NE(tree->entries[0].replo->fileName, copy->fileName);
   EXPECT_STREQ(tree->entries[0].replo->fileName, copy->fileName);
   EXPECT_EQ(0x1234, copy->eip);
   SnapshotFreeTreeReploList(copy);
   Snapshot_FreeTree(tree);
}

class SnapshotRollingKyrnTest : public VmTest {};

TEST_F(SnapshotRollingKyrnTest, RemovedTierLeavesTheConfigurationWithTheNextWrite)
{
   MakeVm({{"scsi0:0", "a.vmdk", "", ""}});
   KyrnStandin vm(Cfg());
   ASSERT_EQ("ready", vm.Line());
   std::string a = vm.Ask("tier add 60 2");
   ASSERT_EQ(0u, a.rfind("ok ", 0)) << a;
   std::string tier = a.substr(3);
   EXPECT_EQ(0u, vm.Ask("tier add 0 2").rfind("error 1 ", 0)); // an interval of 0
   EXPECT_NE(std::string::npos, ReadFile(Cfg()).find("rollingTier0.uid = \"" + tier + "\""));
   // Inside the VM process the removal waits for the next write.
   ASSERT_EQ("ok", vm.Ask("tier remove " + tier));
   EXPECT_NE(std::string::npos, ReadFile(Cfg()).find("rollingTier0.uid = \"" + tier + "\""));
   a = vm.Ask("tier add 30 1");
   ASSERT_EQ(0u, a.rfind("ok ", 0)) << a;
   std::string cfg = ReadFile(Cfg());
   EXPECT_EQ(std::string::npos, cfg.find("rollingTier0.uid = \"" + tier + "\"")) << cfg;
   EXPECT_EQ(std::string::npos, cfg.find("rollingTier1.")) << cfg;
   EXPECT_NE(std::string::npos, cfg.find("rollingTier0.uid = \"" + a.substr(3) + "\"")) << cfg;
   EXPECT_EQ("ok", vm.Ask("quit"));
}

} // namespace
