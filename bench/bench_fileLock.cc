// Uncontended lock and unlock of one file through its lock directory, against flock(2)
// on the same file system in the same run. The lock-directory figure is printed as a
// ratio to the flock baseline ("x_flock"), along with its own time per pair.
//
// The floor: an uncontended lock and unlock of a lock directory must make the file-system
// calls of the protocol (create the lock directory and an entry directory, create and
// write the entry file, list the directory, rename the entry to the member name, remove
// the entry directory, list again, delete the member, remove the lock directory), where
// flock makes two calls. FileLock_vs_flock also times exactly those calls alone, in the
// same iterations ("floor_x_flock"), and the lock code against them ("x_floor"), so the
// table shows the floor and how far above it the lock code is. Each removal of a
// directory frees a block, which a file system mounted with online discard waits on.
//
// bench-target: FileLock_vs_flock* x_flock report -- lock-directory lock and unlock against flock(2)
// bench-target: FileLock_vs_flock* floor_x_flock report -- the protocol's bare file-system calls alone against flock(2)
// bench-target: FileLock_vs_flock* x_floor <= 1.2 -- lock-directory lock and unlock against the protocol's bare calls
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "fileLock.h"

namespace {

std::string
TempFile()
{
   // Beside the build tree, so that the file system is the one the project lives on;
   // an absolute name, as the callers of the lock code pass.
   static std::string path;
   if (path.empty()) {
      char cwd[4096];
      if (getcwd(cwd, sizeof cwd) == nullptr) {
         abort();
      }
      std::string tmpl = std::string(cwd) + "/bench_fileLockXXXXXX";
      int fd = mkstemp(tmpl.data());
      if (fd >= 0) {
         close(fd);
      }
      path = tmpl;
      atexit([] { unlink(path.c_str()); });
   }
   return path;
}


void
BM_Flock(benchmark::State &state)
{
   int fd = open(TempFile().c_str(), O_RDWR);
   for (auto _ : state) {
      flock(fd, LOCK_EX);
      flock(fd, LOCK_UN);
   }
   close(fd);
   state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Flock)->Name("flock_lock_unlock");

void
BM_FileLock(benchmark::State &state)
{
   std::string path = TempFile();
   for (auto _ : state) {
      int err;
      FileLockToken *t = FileLock_Lock(path.c_str(), FALSE, FILELOCK_TRY_ONCE, &err);
      if (t == nullptr) {
         state.SkipWithError("lock failed");
         break;
      }
      FileLock_Unlock(path.c_str(), t);
   }
   state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FileLock)->Name("FileLock_lock_unlock");

double
Ns(const struct timespec &a, const struct timespec &b)
{
   return (b.tv_sec - a.tv_sec) * 1e9 + (b.tv_nsec - a.tv_nsec);
}

/* Lists a directory as a scan must: open, read the entries to the end, close. */
void
ListAll(const char *dir)
{
   int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
   char buf[4096];
   while (syscall(SYS_getdents64, fd, buf, sizeof buf) > 0) {
   }
   close(fd);
}

/* The names one locker uses. */
struct FloorNames {
   std::string lockDir, entryDir, entryFile, member;
   explicit FloorNames(const std::string &dir)
      : lockDir(dir), entryDir(dir + "/D00001.lck"), entryFile(dir + "/E00001.lck"),
        member(dir + "/M00001.lck")
   {
   }
};

/*
 * The floor: the protocol's file-system calls for one uncontended lock and unlock, bare.
 * False when one of them failed.
 */
bool
FloorPair(const FloorNames &n)
{
   static const char record[512] = {0};
   bool ok = mkdir(n.lockDir.c_str(), 0777) == 0 && mkdir(n.entryDir.c_str(), 0777) == 0;
   int e = open(n.entryFile.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
   ListAll(n.lockDir.c_str());
   ok = ok && write(e, record, sizeof record) == (ssize_t)sizeof record;
   close(e);
   ok = ok && rename(n.entryFile.c_str(), n.member.c_str()) == 0 &&
        rmdir(n.entryDir.c_str()) == 0;
   ListAll(n.lockDir.c_str());
   return ok && unlink(n.member.c_str()) == 0 && rmdir(n.lockDir.c_str()) == 0;
}

// The ratios, measured back to back in this process: flock, the lock code, the floor.
void
BM_Ratio(benchmark::State &state)
{
   std::string path = TempFile();
   const FloorNames names(path + ".lck");
   int fd = open(path.c_str(), O_RDWR);
   double flockNs = 0, lockNs = 0, floorNs = 0;
   const int rounds = 200;
   bool floorOk = true;
   for (auto _ : state) {
      struct timespec a, b;
      clock_gettime(CLOCK_MONOTONIC, &a);
      for (int i = 0; i < rounds; i++) {
         flock(fd, LOCK_EX);
         flock(fd, LOCK_UN);
      }
      clock_gettime(CLOCK_MONOTONIC, &b);
      flockNs += Ns(a, b);
      clock_gettime(CLOCK_MONOTONIC, &a);
      for (int i = 0; i < rounds; i++) {
         int err;
         FileLockToken *t = FileLock_Lock(path.c_str(), FALSE, FILELOCK_TRY_ONCE, &err);
         if (t != nullptr) {
            FileLock_Unlock(path.c_str(), t);
         }
      }
      clock_gettime(CLOCK_MONOTONIC, &b);
      lockNs += Ns(a, b);
      clock_gettime(CLOCK_MONOTONIC, &a);
      for (int i = 0; i < rounds; i++) {
         floorOk = FloorPair(names) && floorOk;
      }
      clock_gettime(CLOCK_MONOTONIC, &b);
      floorNs += Ns(a, b);
   }
   close(fd);
   if (!floorOk) {
      state.SkipWithError("a file-system call of the floor failed");
   }
   double n = double(state.iterations()) * rounds;
   state.counters["us_per_pair"] = lockNs / n / 1000.0;
   state.counters["floor_us_per_pair"] = floorNs / n / 1000.0;
   state.counters["x_flock"] = flockNs > 0 ? lockNs / flockNs : 0;
   state.counters["floor_x_flock"] = flockNs > 0 ? floorNs / flockNs : 0;
   state.counters["x_floor"] = floorNs > 0 ? lockNs / floorNs : 0;
}
BENCHMARK(BM_Ratio)->Name("FileLock_vs_flock")->Iterations(10);


} // namespace

BENCHMARK_MAIN();
