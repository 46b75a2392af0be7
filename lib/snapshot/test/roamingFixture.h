// Roaming VMs for the tests: a master directory with a VM whose disks qemu-img made, the
// default cache directory below a HOME the test owns (ROAMING_TEST_LOG=<file> keeps the
// library's log), and helpers that read keys back, write
// through a chain with the disk library, and run a step as another host (a child in its
// own UTS namespace with another host name).
#ifndef SNAPSHOT_ROAMING_FIXTURE_H
#define SNAPSHOT_ROAMING_FIXTURE_H

#include <sched.h>
#include <signal.h>
#include <sys/utsname.h>

#include "dictionary.h"
#include "log.h"
#include "snapshotRoamingInt.h"
#include "vmFixture.h"

namespace roamfix {

using namespace vmfix;

// The UUID text form of a cache id, and the directory name it gives.
constexpr const char *kId = "56 4d 11 22 33 44 55 66-77 88 99 aa bb cc dd ee";
constexpr const char *kIdDir = "564d112233445566-778899aabbccddee";

inline std::string Str(SnapshotError e)
{
   return std::string(Snapshot_Err2String(e)) + " (" + std::to_string(e.type) + ")";
}

// A key of a configuration file, "<none>" when it is not there.
inline std::string Key(const std::string &file, const std::string &key)
{
   Dictionary *d = Dictionary_Create();
   std::string v = "<none>";
   if (Dictionary_Load(d, file.c_str(), 0) && Dictionary_IsDefined(d, key.c_str())) {
      char *s = Dict_GetStringPlain(d, NULL, "%s", key.c_str());
      v = s != NULL ? s : "";
      free(s);
   }
   Dictionary_Free(d);
   return v;
}

inline void SetKeys(const std::string &file, const std::vector<std::pair<std::string, std::string>> &kv)
{
   Dictionary *d = Dictionary_Create();
   ASSERT_TRUE(Dictionary_Load(d, file.c_str(), 0));
   for (auto &p : kv) {
      if (p.second == "<none>") {
         Dictionary_Unset(d, p.first.c_str());
      } else {
         Dict_SetStringPlain(d, p.second.c_str(), "%s", p.first.c_str());
      }
   }
   ASSERT_TRUE(Dictionary_WriteFileIO(d, file.c_str()));
   Dictionary_Free(d);
}

// Writes `sectors` sectors of the byte `pattern` at `sector` through the whole chain.
inline bool DiskWrite(const std::string &disk, uint64 sector, uint64 sectors, int pattern)
{
   DiskHandle h = NULL;
   if (DiskLib_IsFailure(DiskLib_Open(disk.c_str(), DISKLIB_OPEN_FOLLOW_PARENT, NULL, &h))) {
      return false;
   }
   std::vector<uint8> buf(sectors * 512, (uint8)pattern);
   bool ok = DiskLib_IsSuccess(DiskLib_Write(h, sector, sectors, buf.data(), NULL, NULL));
   DiskLib_Close(h);
   return ok;
}

// The whole chain of disk read through the disk library into a raw file. The pending
// links hold compressed grains without grain markers, which qemu-io does not read: their
// data is read here, their chains and consistency are qemu-img's to judge.
inline bool LibRaw(const std::string &disk, const std::string &raw)
{
   DiskHandle h = NULL;
   if (DiskLib_IsFailure(DiskLib_Open(disk.c_str(), DISKLIB_OPEN_FOLLOW_PARENT | DISKLIB_OPEN_RDONLY,
                                      NULL, &h))) {
      return false;
   }
   DiskLibInfo *info = NULL;
   bool ok = DiskLib_IsSuccess(DiskLib_GetInfo(h, &info));
   std::string out;
   if (ok) {
      std::vector<uint8> buf(2048 * 512);
      for (uint64 s = 0; ok && s < info->capacity; s += 2048) {
         uint64 n = std::min<uint64>(2048, info->capacity - s);
         ok = DiskLib_IsSuccess(DiskLib_Read(h, s, n, buf.data(), NULL, NULL));
         out.append((const char *)buf.data(), n * 512);
      }
      DiskLib_FreeInfo(info);
   }
   DiskLib_Close(h);
   if (ok) {
      WriteFile(raw, out);
   }
   return ok;
}

inline bool LibSame(const std::string &disk, const std::string &raw)
{
   std::string tmp = raw + ".now";
   bool ok = LibRaw(disk, tmp) && ReadFile(tmp) == ReadFile(raw);
   unlink(tmp.c_str());
   return ok;
}

// Runs fn in a child whose host name is `host` (its own UTS namespace); the child's exit
// status is fn's result, 77 when the machine refused the namespace. Call it before the
// test's own process has asked for its host name: the name is cached per process.
inline int AsHost(const std::string &host, const std::function<int()> &fn)
{
   pid_t pid = fork();
   if (pid == 0) {
      if (unshare(CLONE_NEWUTS) != 0 || sethostname(host.c_str(), host.size()) != 0) {
         _exit(77);
      }
      _exit(fn());
   }
   int st = 0;
   waitpid(pid, &st, 0);
   if (WIFSIGNALED(st)) {
      return 128 + WTERMSIG(st);
   }
   return WIFEXITED(st) ? WEXITSTATUS(st) : 99;
}

// Warnings shown to the user (the log goes on as before).
inline std::vector<std::string> &Warnings()
{
   static std::vector<std::string> w;
   return w;
}

inline void CaptureWarning(const char *fmt, va_list ap)
{
   char buf[2048];
   vsnprintf(buf, sizeof buf, fmt, ap);
   Warnings().push_back(buf);
}

inline bool Warned(const std::string &part)
{
   for (auto &w : Warnings()) {
      if (w.find(part) != std::string::npos) {
         return true;
      }
   }
   return false;
}

class RoamingTest : public VmTest {
protected:
   void SetUp() override
   {
      VmTest::SetUp();
      if (getenv("ROAMING_TEST_LOG") != nullptr) {
         Log_Init(getenv("ROAMING_TEST_LOG"), NULL, NULL);
      }
      Warnings().clear();
      Log_RegisterCallbacks(NULL, CaptureWarning);
      master_ = P("master");
      ASSERT_EQ(mkdir(master_.c_str(), 0700), 0);
      // The cache directory is the default one below HOME, which the test owns.
      const char *home = getenv("HOME");
      oldHome_ = home != nullptr ? home : "";
      cache_ = UseHome(P("home"));
   }
   void TearDown() override
   {
      DiskSpaceTrackingFree();
      Log_RegisterCallbacks(NULL, NULL);
      setenv("HOME", oldHome_.c_str(), 1);
      VmTest::TearDown();
   }
   // Points HOME at dir (made when missing) and answers the cache directory below it.
   static std::string UseHome(const std::string &dir)
   {
      mkdir(dir.c_str(), 0700);
      setenv("HOME", dir.c_str(), 1);
      return dir + "/.zorvik/roamcache";
   }
   std::string M(const std::string &n) const { return master_ + "/" + n; }
   std::string MCfg() const { return M("vm.kyrn"); }
   std::string SDir() const { return cache_ + "/" + kIdDir; }
   std::string S(const std::string &n) const { return SDir() + "/" + n; }
   std::string SCfg() const { return S("vm.kyrn"); }

   void MakeMaster(const std::vector<Disk> &disks, const std::string &extra = "",
                   const char *id = kId, const std::string &size = "16M")
   {
      std::string keys = "roamingVM.enabled = \"TRUE\"\n";
      if (id != nullptr) {
         keys += std::string("roamingVM.cacheId = \"") + id + "\"\n";
      }
      MakeVm(disks, keys + extra, size, master_);
   }

   RoamingVMCache *Open(const std::string &cfg = "", SnapshotError *err = nullptr)
   {
      RoamingVMCache *c = nullptr;
      SnapshotError e = Snapshot_InitRoamingVMCache((cfg.empty() ? MCfg() : cfg).c_str(),
                                                    FALSE, &c);
      if (err != nullptr) {
         *err = e;
      } else {
         EXPECT_TRUE(Snapshot_IsSuccess(e)) << Str(e);
      }
      return c;
   }

   std::string master_, cache_, oldHome_;
};

const std::vector<Disk> kOneDisk = {{"scsi0:0", "vm.vmdk", "", ""}};
const std::vector<Disk> kTwoDisks = {{"scsi0:0", "vm.vmdk", "", ""}, {"scsi0:1", "b.vmdk", "", ""}};

} // namespace roamfix

#endif
