// Small VMs on disk for the snapshot operation tests: a configuration with sparse disks
// made by qemu-img, an optional suspend state written by the checkpoint dumper, and the
// outside checks (qemu-img info, compare and check, sha1sum, the checkpoint reader).
#ifndef SNAPSHOT_VM_FIXTURE_H
#define SNAPSHOT_VM_FIXTURE_H

#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "diskLib.h"
#include "dumper.h"
#include "oracle.h"
#include "snapshotInt.h"

namespace vmfix {

using oracle::ReadFile;
using oracle::WriteFile;

inline bool Exists(const std::string &p)
{
   struct stat st;
   return stat(p.c_str(), &st) == 0;
}

inline int Sh(const std::string &cmd)
{
   int st = -1;
   oracle::Shell(cmd + " >/dev/null 2>&1", &st);
   return st;
}

inline std::string Q(const std::string &s)
{
   return "'" + s + "'";
}

// Every regular file of a directory with its sha1sum.
inline std::map<std::string, std::string> Sums(const std::string &dir)
{
   std::map<std::string, std::string> m;
   for (auto &line : oracle::Lines(oracle::Shell("cd " + Q(dir) +
                                                 " && find . -type f | sort | xargs -r sha1sum"))) {
      if (line.size() > 42) {
         m[line.substr(42)] = line.substr(0, 40);
      }
   }
   return m;
}

// The backing file qemu-img names for a disk, or "" for a base disk.
inline std::string BackingOf(const std::string &disk)
{
   std::string out = oracle::Shell("qemu-img info --output=json " + Q(disk) +
                                   " | python3 -c 'import json,sys; "
                                   "print(json.load(sys.stdin).get(\"full-backing-filename\",\"\"))'");
   while (!out.empty() && out.back() == '\n') {
      out.pop_back();
   }
   return out;
}

inline int ChainLength(const std::string &disk)
{
   std::string out = oracle::Shell("qemu-img info --backing-chain --output=json " + Q(disk) +
                                   " | python3 -c 'import json,sys; print(len(json.load(sys.stdin)))'");
   return atoi(out.c_str());
}

// Writes a pattern through qemu-io into the disk's chain (only its top link changes).
inline bool WritePattern(const std::string &disk, int pattern, const std::string &offset,
                         const std::string &len)
{
   return Sh("qemu-io -f vmdk -c 'write -P " + std::to_string(pattern) + " " + offset + " " +
             len + "' " + Q(disk)) == 0;
}

inline bool RawCopy(const std::string &disk, const std::string &raw)
{
   return Sh("qemu-img convert -f vmdk -O raw " + Q(disk) + " " + Q(raw)) == 0;
}

inline bool SameContent(const std::string &disk, const std::string &raw)
{
   return Sh("qemu-img compare -f vmdk -F raw " + Q(disk) + " " + Q(raw)) == 0;
}

inline bool CheckClean(const std::string &disk)
{
   return Sh("qemu-img check -q -f vmdk " + Q(disk)) == 0;
}

// A checkpoint file as a suspended VM leaves: the "Snapshot" group with the
// configuration, and a device group.
inline bool WriteSuspendFile(const std::string &path, const std::string &cfgText)
{
   Dumper *d = Dumper_Create();
   static const char cpu[] = "saved processor state";
   std::string cfg = cfgText + std::string(8192, '\0');
   bool ok = Dumper_BeginSave(d, 2, path.c_str(), FALSE, 0, NULL) &&
             Dumper_BeginGroup(d, "Snapshot") &&
             Dumper_BeginBlockItem(d, "cfgFile", -1, -1, cfg.size(), 0) &&
             Dumper_WriteBlockData(d, cfg.data(), cfg.size()) == cfg.size() &&
             Dumper_EndBlockItem(d) && Dumper_EndGroup(d) &&
             Dumper_BeginGroup(d, "cpu") &&
             Dumper_BeginBlockItem(d, "regs", -1, -1, sizeof cpu, 0) &&
             Dumper_WriteBlockData(d, cpu, sizeof cpu) == sizeof cpu &&
             Dumper_EndBlockItem(d) && Dumper_EndGroup(d) && Dumper_EndSave(d, 2);
   Dumper_Free(d);
   return ok;
}

inline std::string Ckpt(const std::string &path)
{
   return oracle::Shell("python3 " ZV_SOURCE_DIR "/tests/support/ckptfile.py lines " + Q(path));
}

struct Disk {
   std::string device;   // scsi0:0
   std::string file;     // base name in the VM directory
   std::string mode;     // "" persistent
   std::string size;     // "" the VM's size
};

class VmTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_TRUE(DiskLib_Init());
      diskLibMiscOptions.allowOutsideExtents = TRUE;
      char tmpl[] = "/tmp/snapshot_vm.XXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      dir_ = tmpl;
   }
   void TearDown() override
   {
      if (!dir_.empty()) {
         oracle::Shell("rm -rf " + Q(dir_));
      }
   }

   std::string P(const std::string &name) const { return dir_ + "/" + name; }
   std::string Cfg() const { return P("vm.kyrn"); }

   // A VM in dir (default: the test's directory) with the given disks of `size`.
   void MakeVm(const std::vector<Disk> &disks, const std::string &extra = "",
               const std::string &size = "16M", const std::string &dir = "")
   {
      std::string d = dir.empty() ? dir_ : dir;
      std::string cfg =
         "config.version = \"8\"\ndisplayName = \"test vm\"\nscsi0.present = \"TRUE\"\n";
      for (auto &k : disks) {
         ASSERT_EQ(Sh("qemu-img create -q -f vmdk " + Q(d + "/" + k.file) + " " + (k.size.empty() ? size : k.size)), 0);
         cfg += k.device + ".present = \"TRUE\"\n" + k.device + ".fileName = \"" + k.file +
                "\"\n";
         if (!k.mode.empty()) {
            cfg += k.device + ".mode = \"" + k.mode + "\"\n";
         }
      }
      cfg += extra;
      WriteFile(d + "/vm.kyrn", cfg);
      WriteFile(d + "/vm.vmsd", "");
   }

   void Suspend(bool withMem = true, const std::string &dir = "")
   {
      std::string d = dir.empty() ? dir_ : dir;
      std::ofstream(d + "/vm.kyrn", std::ios::app) << "checkpoint.vmState = \"vm.vmss\"\n";
      ASSERT_TRUE(WriteSuspendFile(d + "/vm.vmss", ReadFile(d + "/vm.kyrn")));
      if (withMem) {
         WriteFile(d + "/vm.vmem", std::string(8192, 'm'));
      }
   }

   SnapshotConfigInfo *Load(const std::string &cfg = "")
   {
      SnapshotConfigInfo *info = nullptr;
      SnapshotError e = SnapshotConfigInfoReadExpanded((cfg.empty() ? Cfg() : cfg).c_str(),
                                                       NULL, NULL, FALSE, TRUE,
                                                       SNAPSHOT_LOCK_SHARED, &info);
      EXPECT_TRUE(Snapshot_IsSuccess(e)) << Snapshot_Err2String(e);
      return info;
   }

   // The current-state disk file of a device, as the configuration names it.
   std::string Current(const std::string &device)
   {
      SnapshotConfigInfo *info = Load();
      std::string f;
      for (int i = 0; info && i < info->currentState->numDisks; i++) {
         if (device == info->currentState->disks[i].node) {
            f = info->currentState->disks[i].fileName;
         }
      }
      SnapshotConfigInfoFree(info);
      return f;
   }

   std::string dir_;
};

// Runs fn in a child with its own mount namespace (so mounts made there vanish with
// it); the child's exit status is fn's result. 77: the machine refused the namespace.
inline int InMountNamespace(const std::function<int()> &fn)
{
   pid_t pid = fork();
   if (pid == 0) {
      if (unshare(CLONE_NEWNS) != 0 ||
          mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0) {
         _exit(77);
      }
      _exit(fn());
   }
   int st = 0;
   waitpid(pid, &st, 0);
   return WIFEXITED(st) ? WEXITSTATUS(st) : 99;
}

inline uint64 FreeBytes(const std::string &dir)
{
   struct statvfs sv;
   return statvfs(dir.c_str(), &sv) == 0 ? (uint64)sv.f_bavail * sv.f_frsize : 0;
}

// Leaves about `left` bytes free on the file system of dir (a filler file).
inline bool FillLeaving(const std::string &dir, uint64 left)
{
   uint64 avail = FreeBytes(dir);
   if (avail < left) {
      return false;
   }
   uint64 fill = avail - left;
   int fd = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
   if (fd < 0) {
      return false;
   }
   bool ok = posix_fallocate(fd, 0, (off_t)fill) == 0;
   close(fd);
   return ok;
}

// Runs fn in a child that reports "held" on a pipe and then waits to be told to go.
class Holder {
public:
   explicit Holder(const std::function<int()> &fn)
   {
      int up[2], down[2];
      if (pipe(up) != 0 || pipe(down) != 0) {
         return;
      }
      pid_ = fork();
      if (pid_ == 0) {
         close(up[0]);
         close(down[1]);
         int rc = fn();
         char c = rc == 0 ? 'h' : 'f';
         if (write(up[1], &c, 1) != 1) {
            _exit(3);
         }
         char go;
         ssize_t n = read(down[0], &go, 1);  // until the parent says so, or dies
         (void)n;
         _exit(rc);
      }
      close(up[1]);
      close(down[0]);
      up_ = up[0];
      down_ = down[1];
   }
   bool Held()
   {
      char c = 0;
      return read(up_, &c, 1) == 1 && c == 'h';
   }
   ~Holder()
   {
      if (pid_ > 0) {
         close(down_);
         close(up_);
         int st;
         waitpid(pid_, &st, 0);
      }
   }

private:
   pid_t pid_ = -1;
   int up_ = -1, down_ = -1;
};

} // namespace vmfix

#endif
