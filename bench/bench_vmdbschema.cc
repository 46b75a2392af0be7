// Declaring schema tables into a fresh VM database: time and the bytes the database's
// pool holds afterwards, as ratios against building a std::map with the same paths and
// node strings in the same process (its heap bytes from mallinfo2).
// "Everything" is every declaration function that no other one calls, each at its own
// anchor; the whole VM tree (VmSchema_Declare at "/") is measured too once it is
// described.
//
// bench-target: DeclareVmTree/manual_time time/StdMapVmTree/manual_time report -- declaring the VM tree against std::map
// bench-target: DeclareEverything/manual_time time/StdMapEverything/manual_time report -- declaring every table against std::map
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "benchRatio.h"
#include "mempool.h"
#include "vmdbSchemaFrame.h"

namespace {

using Clock = std::chrono::steady_clock;

struct RootRun {
   std::string anchor;
   const VmdbSchemaTable *table;
};

// The roots: tables that no step of another table calls.
std::vector<RootRun>
Roots()
{
   std::set<const VmdbSchemaTable *> called;
   const VmdbSchemaTable *const *all = VmdbSchema_GetTables();
   for (const VmdbSchemaTable *const *t = all; *t != NULL; t++) {
      for (uint32 i = 0; i < (*t)->numSteps; i++) {
         if ((*t)->steps[i].op == VMDB_SCHEMA_STEP_CALL) {
            called.insert((*t)->steps[i].callee);
         }
      }
   }
   std::vector<RootRun> runs;
   for (const VmdbSchemaTable *const *t = all; *t != NULL; t++) {
      if (called.count(*t) == 0) {
         runs.push_back({std::string("/") + (*t)->name + "/", *t});
      }
   }
   return runs;
}

size_t
HeapInUse()
{
   struct mallinfo2 mi = mallinfo2();
   return mi.uordblks + mi.hblkhd;
}

/*
 * The database's memory: a pool that forwards to the process heap pool (same base, so
 * the same offsets) and counts the bytes it hands out, in a header before each block.
 */
MemPool gHeap;
std::atomic<int64_t> gPoolBytes{0};
const size_t kHeader = 16;

void *
CountAlloc(MemPool *, size_t n)
{
   char *p = (char *)MemPoolStdHeap_Malloc(&gHeap, n + kHeader);
   *(size_t *)p = n;
   gPoolBytes += (int64_t)n;
   return p + kHeader;
}

void *
CountCalloc(MemPool *, size_t c, size_t n)
{
   char *p = (char *)MemPoolStdHeap_Calloc(&gHeap, 1, c * n + kHeader);
   *(size_t *)p = c * n;
   gPoolBytes += (int64_t)(c * n);
   return p + kHeader;
}

void
CountFree(MemPool *, void *q)
{
   if (q != NULL) {
      char *h = (char *)q - kHeader;
      gPoolBytes -= (int64_t) * (size_t *)h;
      MemPoolStdHeap_Free(&gHeap, h);
   }
}

void *
CountRealloc(MemPool *pool, void *q, size_t n)
{
   if (q == NULL) {
      return CountAlloc(pool, n);
   }
   if (n == 0) {
      CountFree(pool, q);
      return NULL;
   }
   char *h = (char *)q - kHeader;
   int64_t old = (int64_t) * (size_t *)h;
   char *p = (char *)MemPoolStdHeap_Realloc(&gHeap, h, n + kHeader);
   *(size_t *)p = n;
   gPoolBytes += (int64_t)n - old;
   return p + kHeader;
}

VmdbDb *
CountedDb()
{
   static MemPool counting;
   if (counting.allocFn == NULL) {
      MemPoolStdHeap_Init(&gHeap);
      counting = gHeap;
      counting.allocFn = CountAlloc;
      counting.callocFn = CountCalloc;
      counting.reallocFn = CountRealloc;
      counting.freeFn = CountFree;
   }
   VmdbDb *db = NULL;
   VmdbDb_AllocInPool(&counting, NULL, &db);
   return db;
}

// Declares the runs into db; the anchors are declared first, outside the figure's time.
double
Declare(VmdbDb *db, const std::vector<RootRun> &runs)
{
   for (const RootRun &r : runs) {
      if (r.anchor != "/") {
         VmdbSchemaNode n = {};
         n.accessFlags = 1;
         VmdbAddSchema(db, r.anchor.c_str(), &n, FALSE);
      }
   }
   auto a = Clock::now();
   for (const RootRun &r : runs) {
      VmdbSchemaDeclState s;
      VmdbSchema_BeginRun(&s, db, r.anchor.c_str(), 1);
      VmdbSchema_RunTable(&s, r.table);
      VmdbSchema_EndRun(&s, "bench", __LINE__);
   }
   return std::chrono::duration<double>(Clock::now() - a).count();
}

std::map<std::string, double> gDeclBytes, gMapBytes;

struct NodeCopy {
   int32 access, type;
   std::string def, target;
   std::vector<std::string> choices;
};

// The same content held by a std::map: the baseline of time and memory.
struct Snapshot {
   std::vector<std::pair<std::string, NodeCopy>> nodes;
};

VmdbError
Collect(void *data, const char *, const char *entryPath, const void *)
{
   ((std::vector<std::string> *)data)->push_back(entryPath);
   return 0;
}

Snapshot
Take(const std::vector<RootRun> &runs)
{
   VmdbDb *db = NULL;
   Vmdb_AllocDb(&db);
   std::vector<std::string> builtIn;
   VmdbDb_Enumerate(db, "/", TRUE, Collect, &builtIn);
   std::set<std::string> fresh(builtIn.begin(), builtIn.end());
   Declare(db, runs);
   std::vector<std::string> paths;
   VmdbDb_Enumerate(db, "/", TRUE, Collect, &paths);
   Snapshot snap;
   for (const std::string &p : paths) {
      if (fresh.count(p) != 0) {
         continue;
      }
      VmdbSchemaNode n;
      if (VmdbDb_GetSchemaNode(db, p.c_str(), &n) != 0) {
         continue;
      }
      NodeCopy c{n.accessFlags, n.type, n.defaultValue ? n.defaultValue : "",
                 n.xrefTarget ? n.xrefTarget : "", {}};
      for (int32 i = 0; i < n.numChoices; i++) {
         c.choices.push_back(n.choices[i]);
      }
      snap.nodes.emplace_back(p, c);
      VmdbDb_ClearSchemaNodeCopy(db, &n);
   }
   Vmdb_ReleaseDb(db);
   return snap;
}

void
DeclareBench(benchmark::State &state, const std::vector<RootRun> &runs, std::string key)
{
   double bytes = 0, nodes = 0;
   for (auto _ : state) {
      VmdbDb *db = CountedDb();
      int32 before = VmdbDb_CountEntries(db, "/", TRUE);
      int64_t pool = gPoolBytes;
      state.SetIterationTime(Declare(db, runs));
      bytes = (double)(gPoolBytes - pool);
      nodes = VmdbDb_CountEntries(db, "/", TRUE) - before;
      Vmdb_ReleaseDb(db);
   }
   state.counters["nodes"] = nodes;
   state.counters["bytes"] = bytes;
   gDeclBytes[key] = bytes;
}

void
MapBench(benchmark::State &state, const std::vector<RootRun> &runs, std::string key)
{
   Snapshot snap = Take(runs);
   double bytes = 0;
   for (auto _ : state) {
      size_t heap = HeapInUse();
      auto a = Clock::now();
      auto *m = new std::map<std::string, NodeCopy>;
      for (auto &[p, c] : snap.nodes) {
         m->emplace(p, c);
      }
      state.SetIterationTime(std::chrono::duration<double>(Clock::now() - a).count());
      bytes = (double)(HeapInUse() - heap);
      benchmark::DoNotOptimize(m);
      delete m;
   }
   state.counters["nodes"] = (double)snap.nodes.size();
   state.counters["bytes"] = bytes;
   gMapBytes[key] = bytes;
}

} // namespace

int
main(int argc, char **argv)
{
   std::vector<RootRun> roots = Roots();
   benchmark::RegisterBenchmark("DeclareEverything", DeclareBench, roots, "Everything")
      ->UseManualTime();
   benchmark::RegisterBenchmark("StdMapEverything", MapBench, roots, "Everything")
      ->UseManualTime();
   std::vector<std::pair<std::string, std::string>> pairs = {
      {"DeclareEverything/manual_time", "StdMapEverything/manual_time"},
   };
   if (const VmdbSchemaTable *vm = VmdbSchema_FindTable("VmSchema_Declare")) {
      std::vector<RootRun> tree = {{"/", vm}};
      benchmark::RegisterBenchmark("DeclareVmTree", DeclareBench, tree, "VmTree")
         ->UseManualTime();
      benchmark::RegisterBenchmark("StdMapVmTree", MapBench, tree, "VmTree")->UseManualTime();
      pairs.push_back({"DeclareVmTree/manual_time", "StdMapVmTree/manual_time"});
   }
   int rc = benchratio::Main(argc, argv, pairs);
   printf("\nMemory against the baseline (lower is better):\n");
   for (const char *key : {"Everything", "VmTree"}) {
      auto d = gDeclBytes.find(key);
      auto m = gMapBytes.find(key);
      if (d != gDeclBytes.end() && m != gMapBytes.end() && m->second > 0) {
         printf("  Declare%-33s %6.3fx  of StdMap%s (%.0f bytes)\n", key,
                d->second / m->second, key, d->second);
      }
   }
   return rc;
}
