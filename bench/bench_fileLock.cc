// Uncontended lock and unlock of one file through its lock directory, against flock(2)
// on the same file system in the same run. The lock-directory figure is printed as a
// ratio to the flock baseline ("x_flock"), along with its own time per pair.
//
// The floor: an uncontended lock and unlock of a lock directory must make the file-system
// calls of the protocol (create the lock directory and an entry directory, create and
// write the entry file, list the directory, rename the entry to the member name, remove
// the entry directory, list again, delete the member, remove the lock directory), where
// flock makes two calls. FileLock_floor_vs_flock times exactly those calls alone, so the
// table shows how far above them the lock code is; each removal of a directory frees a
// block, which a file system mounted with online discard waits on.
//
// bench-target: FileLock_vs_flock* x_flock <= 3 -- lock-directory lock and unlock against flock(2)
// bench-target: FileLock_floor_vs_flock* x_flock report -- the protocol's bare file-system calls alone against flock(2)
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <string.h>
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

// The ratio, measured back to back in this process.
void
BM_Ratio(benchmark::State &state)
{
   std::string path = TempFile();
   int fd = open(path.c_str(), O_RDWR);
   double flockNs = 0, lockNs = 0;
   const int rounds = 200;
   for (auto _ : state) {
      struct timespec a, b;
      clock_gettime(CLOCK_MONOTONIC, &a);
      for (int i = 0; i < rounds; i++) {
         flock(fd, LOCK_EX);
         flock(fd, LOCK_UN);
      }
      clock_gettime(CLOCK_MONOTONIC, &b);
      flockNs += (b.tv_sec - a.tv_sec) * 1e9 + (b.tv_nsec - a.tv_nsec);
      clock_gettime(CLOCK_MONOTONIC, &a);
      for (int i = 0; i < rounds; i++) {
         int err;
         FileLockToken *t = FileLock_Lock(path.c_str(), FALSE, FILELOCK_TRY_ONCE, &err);
         if (t != nullptr) {
            FileLock_Unlock(path.c_str(), t);
         }
      }
      clock_gettime(CLOCK_MONOTONIC, &b);
      lockNs += (b.tv_sec - a.tv_sec) * 1e9 + (b.tv_nsec - a.tv_nsec);
   }
   close(fd);
   double n = double(state.iterations()) * rounds;
   state.counters["us_per_pair"] = lockNs / n / 1000.0;
   state.counters["x_flock"] = flockNs > 0 ? lockNs / flockNs : 0;
}
BENCHMARK(BM_Ratio)->Name("FileLock_vs_flock")->Iterations(10);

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

/* The floor: the protocol's file-system calls alone, against flock, back to back. */
void
BM_Floor(benchmark::State &state)
{
   std::string path = TempFile();
   std::string lockDir = path + ".lck";
   std::string entryDir = lockDir + "/D00001.lck";
   std::string entryFile = lockDir + "/E00001.lck";
   std::string member = lockDir + "/M00001.lck";
   char record[512];
   memset(record, 0, sizeof record);
   int fd = open(path.c_str(), O_RDWR);
   double flockNs = 0, floorNs = 0;
   const int rounds = 200;
   bool ok = true;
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
         ok = ok && mkdir(lockDir.c_str(), 0777) == 0 && mkdir(entryDir.c_str(), 0777) == 0;
         int e = open(entryFile.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
         ListAll(lockDir.c_str());
         ok = ok && write(e, record, sizeof record) == (ssize_t)sizeof record;
         close(e);
         ok = ok && rename(entryFile.c_str(), member.c_str()) == 0 &&
              rmdir(entryDir.c_str()) == 0;
         ListAll(lockDir.c_str());
         ok = ok && unlink(member.c_str()) == 0 && rmdir(lockDir.c_str()) == 0;
      }
      clock_gettime(CLOCK_MONOTONIC, &b);
      floorNs += Ns(a, b);
   }
   close(fd);
   if (!ok) {
      state.SkipWithError("a file-system call of the floor failed");
   }
   double n = double(state.iterations()) * rounds;
   state.counters["us_per_pair"] = floorNs / n / 1000.0;
   state.counters["x_flock"] = flockNs > 0 ? floorNs / flockNs : 0;
}
BENCHMARK(BM_Floor)->Name("FileLock_floor_vs_flock")->Iterations(10);

} // namespace

BENCHMARK_MAIN();
