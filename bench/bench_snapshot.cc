// Snapshot trees and checkpoint files, each printed as a ratio against a baseline run in
// the same iteration (bench_ratio.h):
//   GetTree/n          Snapshot_GetTree of n snapshots against Dictionary_Load of the same
//                      metadata file (target time_ratio <= 2, ns_per_snapshot flat in n);
//   GetTreeLockAlone/n the shared lock GetTree must take on the metadata file (the lock
//                      directory's member file, taken and released) against the same
//                      Dictionary_Load: the part of GetTree no reading can shorten;
//   SaveStored         a checkpoint of stored blocks against plain sequential FileIO_Write
//                      of the same bytes (target speed_ratio >= 0.8);
//   SaveDeflated/level deflated blocks against zlib's own compress2 of the same data
//                      (target time_ratio <= 1.2);
//   SaveKeyed          a keyed checkpoint against EncFile_Write of the same bytes (target
//                      time_ratio <= 1.2);
//   RestoreInline      reading 100,000 inline items in written order against saving them
//                      (target time_ratio <= 1.5).
//
// bench-target: GetTree/* time_ratio <= 2 -- Snapshot_GetTree against Dictionary_Load
// bench-target: GetTreeLockAlone/* time_ratio report -- the metadata file's shared lock alone against Dictionary_Load
// bench-target: SaveStored* speed_ratio >= 0.8 -- stored checkpoint against FileIO_Write
// bench-target: SaveDeflated/* time_ratio <= 1.2 -- deflated checkpoint against compress2
// bench-target: SaveKeyed* time_ratio <= 1.2 -- keyed checkpoint against EncFile_Write
// bench-target: RestoreInline* time_ratio <= 1.5 -- reading inline items against saving them
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "bench_ratio.h"
#include "cryptoKey.h"
#include "dictionary.h"
#include "dumper.h"
#include "encFile.h"
#include "fileIO.h"
#include "fileLock.h"
#include "log.h"
#include "snapshot.h"

namespace {

void Quiet(const char *, va_list) {}

const std::string &Dir()
{
   static std::string dir = [] {
      if (getenv("BENCH_LOG") == NULL) {
         logState.logFunc = Quiet;
         logState.warningFunc = Quiet;
      }
      // The clean-up runs after the static string is destroyed (it was registered
      // before the string was made), so it reads the name from a plain array.
      static char made[] = "/tmp/bench_snapshot.XXXXXX";
      std::string d = mkdtemp(made);
      atexit([] {
         std::string cmd = std::string("rm -rf '") + made + "'";
         if (system(cmd.c_str()) != 0) {
         }
      });
      return d;
   }();
   return dir;
}

void WriteText(const std::string &path, const std::string &text)
{
   FILE *f = fopen(path.c_str(), "w");
   fwrite(text.data(), 1, text.size(), f);
   fclose(f);
}

/* A VM with n snapshots: a chain with a side branch every tenth snapshot. */
std::string MakeVm(int n)
{
   std::string cfg = Dir() + "/vm" + std::to_string(n) + ".kyrn";
   WriteText(cfg, "config.version = \"8\"\ndisplayName = \"bench\"\n");
   std::string v = "snapshot.lastUID = \"" + std::to_string(n) + "\"\n";
   v += "snapshot.current = \"" + std::to_string(n) + "\"\n";
   v += "snapshot.numSnapshots = \"" + std::to_string(n) + "\"\n";
   for (int i = 0; i < n; i++) {
      int uid = i + 1;
      int parent = i == 0 ? 0 : (i % 10 == 0 ? uid - 2 : uid - 1);
      char buf[512];
      snprintf(buf, sizeof buf,
               "snapshot%d.uid = \"%d\"\nsnapshot%d.parent = \"%d\"\n"
               "snapshot%d.filename = \"vm-Snapshot%d.vmsn\"\n"
               "snapshot%d.displayName = \"Snapshot %d\"\n"
               "snapshot%d.createTimeHigh = \"1\"\nsnapshot%d.createTimeLow = \"%d\"\n"
               "snapshot%d.numDisks = \"1\"\nsnapshot%d.disk0.fileName = \"d-%06d.vmdk\"\n"
               "snapshot%d.disk0.node = \"scsi0:0\"\n",
               i, uid, i, parent, i, uid, i, uid, i, i, uid * 7, i, i, uid, i);
      v += buf;
   }
   WriteText(Dir() + "/vm" + std::to_string(n) + ".vmsd", v);
   return cfg;
}

void GetTree(benchmark::State &state)
{
   int n = (int)state.range(0);
   std::string cfg = MakeVm(n);
   std::string vmsd = cfg.substr(0, cfg.size() - 5) + ".vmsd";
   RunPair(
      state,
      [&] {
         SnapshotTree *t = NULL;
         Snapshot_GetTree(cfg.c_str(), NULL, NULL, &t);
         benchmark::DoNotOptimize(t);
         Snapshot_FreeTree(t);
      },
      [&] {
         Dictionary *d = Dictionary_Create();
         Dictionary_Load(d, vmsd.c_str(), 0);
         Dictionary_Free(d);
      });
   SnapshotTree *t = NULL;
   Snapshot_GetTree(cfg.c_str(), NULL, NULL, &t);
   if (t == NULL || t->numEntries != n) {
      state.SkipWithError("tree not read");
   }
   Snapshot_FreeTree(t);
   state.counters["snapshots"] = n;
}
BENCHMARK(GetTree)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

void GetTreeLockAlone(benchmark::State &state)
{
   int n = (int)state.range(0);
   std::string cfg = MakeVm(n);
   std::string vmsd = cfg.substr(0, cfg.size() - 5) + ".vmsd";
   bool locked = true;
   RunPair(
      state,
      [&] {
         int err = 0;
         FileLockToken *t = FileLock_Lock(vmsd.c_str(), TRUE, 2500, &err);
         locked = locked && t != NULL && FileLock_Unlock(vmsd.c_str(), t) == 0;
      },
      [&] {
         Dictionary *d = Dictionary_Create();
         Dictionary_Load(d, vmsd.c_str(), 0);
         Dictionary_Free(d);
      });
   if (!locked) {
      state.SkipWithError("lock not taken");
   }
}
BENCHMARK(GetTreeLockAlone)->Arg(100)->Unit(benchmark::kMillisecond);

const std::string &Data()
{
   static std::string data = [] {
      std::string s(32 << 20, '\0');
      uint32 x = 1;
      for (size_t i = 0; i < s.size(); i++) {
         x = x * 1103515245u + 12345u;
         s[i] = (char)((x >> 16) % 16 + 'a');  // compressible like guest memory pages
      }
      return s;
   }();
   return data;
}

const size_t kBlock = 1 << 20;

void SaveBlocks(const std::string &path, int level, CryptoKey *key, size_t total)
{
   /* A new file each time, as the baselines write theirs (and each run has its own key). */
   unlink(path.c_str());
   Dumper *d = Dumper_Create();
   Dumper_BeginSave(d, 1, path.c_str(), TRUE, level, key);
   Dumper_BeginGroup(d, "mem");
   for (size_t off = 0; off < total; off += kBlock) {
      Dumper_BeginBlockItem(d, "page", (int32)(off / kBlock), -1, kBlock, 4095);
      Dumper_WriteBlockData(d, Data().data() + off, kBlock);
      Dumper_EndBlockItem(d);
   }
   Dumper_EndGroup(d);
   if (!Dumper_EndSave(d, 1)) {
      fprintf(stderr, "checkpoint save failed: %s\n", Dumper_GetFileErrorString(d));
      abort();
   }
   Dumper_Free(d);
}

void PlainWrite(const std::string &path, size_t total)
{
   FileIODescriptor fd;
   FileIO_ResetDescriptor(&fd);
   FileIO_Open(&fd, path.c_str(), FILEIO_OPEN_ACCESS_WRITE, FILEIO_OPEN_CREATE_EMPTY);
   for (size_t off = 0; off < total; off += kBlock) {
      FileIO_Write(&fd, Data().data() + off, kBlock, NULL);
   }
   FileIO_Close(&fd);
}

void SaveStored(benchmark::State &state)
{
   size_t total = Data().size();
   std::string a = Dir() + "/stored.vmsn", b = Dir() + "/plain.bin";
   RunPair(state, [&] { SaveBlocks(a, 0, NULL, total); }, [&] { PlainWrite(b, total); },
           (double)total);
}
BENCHMARK(SaveStored)->Unit(benchmark::kMillisecond)->UseRealTime();

void SaveDeflated(benchmark::State &state)
{
   int level = (int)state.range(0);
   size_t total = 8 << 20;
   std::string a = Dir() + "/deflated.vmsn";
   std::vector<Bytef> out(compressBound(kBlock));
   RunPair(
      state, [&] { SaveBlocks(a, level, NULL, total); },
      [&] {
         for (size_t off = 0; off < total; off += kBlock) {
            uLongf n = out.size();
            compress2(out.data(), &n, reinterpret_cast<const Bytef *>(Data().data() + off),
                      kBlock, level);
            benchmark::DoNotOptimize(n);
         }
      },
      (double)total);
}
BENCHMARK(SaveDeflated)->Arg(1)->Arg(6)->Unit(benchmark::kMillisecond)->UseRealTime();

void SaveKeyed(benchmark::State &state)
{
   CryptoKey *key = NULL;
   CryptoKey_Generate(CryptoCipherAES_128, &key);
   size_t total = 8 << 20;
   std::string a = Dir() + "/keyed.vmsn", b = Dir() + "/keyed.bin";
   RunPair(
      state, [&] { SaveBlocks(a, 0, key, total); },
      [&] {
         EncFile *f = NULL;
         EncFile_Open(&f, b.c_str(), FILEIO_OPEN_ACCESS_WRITE, FILEIO_OPEN_CREATE_EMPTY, key);
         for (size_t off = 0; off < total; off += kBlock) {
            EncFile_Write(f, Data().data() + off, kBlock, NULL);
         }
         EncFile_Close(f);
      },
      (double)total);
   CryptoKey_Free(key);
}
BENCHMARK(SaveKeyed)->Unit(benchmark::kMillisecond)->UseRealTime();

void RestoreInline(benchmark::State &state)
{
   const int n = 100000;
   std::string path = Dir() + "/inline.vmsn";
   std::vector<std::string> names;
   for (int i = 0; i < n; i++) {
      names.push_back("reg" + std::to_string(i % 100));
   }
   auto save = [&] {
      Dumper *d = Dumper_Create();
      Dumper_BeginSave(d, 1, path.c_str(), TRUE, 0, NULL);
      Dumper_BeginGroup(d, "cpu");
      for (int i = 0; i < n; i++) {
         uint64 v = (uint64)i * 3;
         Dumper_WriteItem(d, names[i].c_str(), i / 100, -1, &v, 8);
      }
      Dumper_EndGroup(d);
      Dumper_EndSave(d, 1);
      Dumper_Free(d);
   };
   auto restore = [&] {
      Dumper *d = Dumper_Create();
      Dumper_BeginRestore(d, path.c_str(), FALSE, NULL);
      Dumper_BeginRestoreGroup(d, "cpu");
      uint64 v = 0, sum = 0;
      for (int i = 0; i < n; i++) {
         Dumper_ReadItem(d, names[i].c_str(), i / 100, -1, &v, 8);
         sum += v;
      }
      benchmark::DoNotOptimize(sum);
      Dumper_EndRestoreGroup(d, "cpu");
      Dumper_EndRestore(d, FALSE);
      Dumper_Free(d);
   };
   save();
   RunPair(state, restore, save);
}
BENCHMARK(RestoreInline)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
