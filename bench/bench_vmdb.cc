// The VM database's main road on a large synthetic schema (10,000 declared nodes, 10,000
// committed values): reads of committed paths, single sets with their implicit
// transaction, transactions of 1,000 sets and declaring the whole schema. Each figure is
// printed as a ratio against std::map<std::string, std::string> doing the same work on
// the same keys in the same process; declaring also reports the pool bytes per node.
//
// bench-target: BM_VmdbGet time/BM_MapFind report -- reads against std::map
// bench-target: BM_VmdbSetCommit time/BM_MapAssign report -- single sets against std::map
// bench-target: BM_VmdbTxn1000 time/BM_MapAssign1000 report -- transactions of 1,000 sets against std::map
// bench-target: BM_VmdbDeclare10k time/BM_MapDeclare10k report -- declaring 10,000 nodes against std::map
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "benchRatio.h"
#include "vmdbDb.h"
#include "vmdbDecl.h"

namespace {

// The two counts are tied together: a group declares 6 nodes besides its fields, so 6 + 194 = 200
// nodes, and 50 groups make 10,000. Changing either one also shifts the number of value paths and
// the size of the map that stands in for the schema.
const int kGroups = 50;
const int kFields = 194;   // per group: the group, 3 plain leaves, item/, #/ and the fields

// Declares /bench/config/groupNN/{name,size,enabled} and groupNN/item/#/fieldNNN.
void
DeclareSchema(VmdbDb *db)
{
   VmdbSchemaDeclState st;
   VmdbSchemaDeclState *s = &st;
   const char *src = "bench";
   VmdbDeclState_Init(s, db, "/", 1);
   VmdbDeclState_Node(s, src, 1, "bench", VMDB_TYPE_NODE, nullptr);
   // Descend makes the node just declared the parent of those that follow, so each Node call must
   // come directly before the Descend meant for it.
   VmdbDeclState_Descend(s, src, 1);
   VmdbDeclState_Node(s, src, 1, "config", VMDB_TYPE_NODE, nullptr);
   VmdbDeclState_Descend(s, src, 1);
   char name[32];
   for (int g = 0; g < kGroups; g++) {
      snprintf(name, sizeof name, "group%02d", g);
      VmdbDeclState_Node(s, src, 1, name, VMDB_TYPE_NODE, nullptr);
      VmdbDeclState_Descend(s, src, 1);
      VmdbDeclState_Node(s, src, 1, "name", VMDB_TYPE_STR, nullptr);
      VmdbDeclState_Node(s, src, 1, "size", VMDB_TYPE_INT, "0");
      VmdbDeclState_Node(s, src, 1, "enabled", VMDB_TYPE_BOOL, "1");
      VmdbDeclState_Node(s, src, 1, "item", VMDB_TYPE_NODE, nullptr);
      VmdbDeclState_Descend(s, src, 1);
      VmdbDeclState_Node(s, src, 1, "#", VMDB_TYPE_NODE, nullptr);
      VmdbDeclState_Descend(s, src, 1);
      for (int f = 0; f < kFields; f++) {
         snprintf(name, sizeof name, "field%03d", f);
         // Fields 0, 3, 6 and so on are integers and the rest are strings. ValuePaths relies on
         // this to pick string fields only.
         VmdbDeclState_Node(s, src, 1, name, f % 3 == 0 ? VMDB_TYPE_INT : VMDB_TYPE_STR,
                            nullptr);
      }
      // Three steps up, out of #, item and the group, so that the next group is declared beside
      // this one under config and not inside it.
      VmdbDeclState_Ascend(s, src, 1);
      VmdbDeclState_Ascend(s, src, 1);
      VmdbDeclState_Ascend(s, src, 1);
   }
   // Leaves config and bench, which brings the declaration back to the root where it began before
   // it is finished.
   VmdbDeclState_Ascend(s, src, 1);
   VmdbDeclState_Ascend(s, src, 1);
   if (VmdbDeclState_Finish(s, src, 1) < 0) {
      fprintf(stderr, "schema declaration failed\n");
      abort();
   }
}

// The 2 stands for bench and config, the 6 for a group's own nodes besides its fields: 2 + 50 *
// 200 = 10,002.
int
DeclaredNodes()
{
   return 2 + kGroups * (6 + kFields);
}

std::vector<std::string>
ValuePaths()
{
   std::vector<std::string> paths;
   char buf[VMDB_PATH_SIZE];
   for (int g = 0; g < kGroups; g++) {
      for (int e = 1; e <= 40; e++) {
         // Takes fields 1, 40, 79, 118 and 157. The step is a multiple of 3 and the start is 1, so
         // no index is divisible by 3 and each chosen field is declared a string, fit for the text
         // that World commits. A step such as 40 would also reach integer fields.
         for (int f = 1; f < kFields; f += 39) {
            // Element indexes are written in hexadecimal, so the 40 elements run from #1 to #28.
            snprintf(buf, sizeof buf, "/bench/config/group%02d/item/#%x/field%03d/", g, e, f);
            paths.push_back(buf);
         }
      }
   }
   return paths;   // 50 * 40 * 5 = 10,000
}

/* Visits the paths in a scrambled but fixed order, as lookups from many callers would. */
std::vector<size_t>
Order(size_t n)
{
   std::vector<size_t> order(n);
   for (size_t i = 0; i < n; i++) {
      // 7919 is prime and does not divide 10,000, so each index comes up exactly once: 0, 7919,
      // 5838 and so on. With a length that is a multiple of 7919 the indexes would repeat and some
      // paths would never be visited.
      order[i] = (i * 7919) % n;
   }
   return order;
}

struct World {
   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;
   std::vector<std::string> paths = ValuePaths();
   // Must stay below paths: members are initialised in the order they are declared, and this one
   // needs the finished list's size.
   std::vector<size_t> order = Order(paths.size());
   std::map<std::string, std::string> map;

   World()
   {
      Vmdb_AllocDb(&db);
      DeclareSchema(db);
      Vmdb_AllocCtx(db, &ctx);
      // One transaction around all the sets, so the database is filled by a single commit, whose
      // result is checked below.
      Vmdb_BeginTransaction(ctx);
      for (auto &p : paths) {
         Vmdb_Set(ctx, p.c_str(), "a value of some length");
         map[p] = "a value of some length";
      }
      if (Vmdb_EndTransaction(ctx, TRUE) != 0) {
         fprintf(stderr, "initial commit failed\n");
         abort();
      }
   }
};

World &
TheWorld()
{
   // Built on first use and never freed. The benchmarks call this before their timed loop, so the
   // filling is not measured. They share the one world: the set and assign cases change values but
   // not keys, so lookups still find each path whichever cases ran before.
   static World *w = new World();
   return *w;
}

void
BM_MapFind(benchmark::State &state)
{
   World &w = TheWorld();
   size_t i = 0;
   for (auto _ : state) {
      auto it = w.map.find(w.paths[w.order[i]]);
      benchmark::DoNotOptimize(it);
      i = i + 1 == w.paths.size() ? 0 : i + 1;
   }
}
BENCHMARK(BM_MapFind);

void
BM_VmdbGet(benchmark::State &state)
{
   World &w = TheWorld();
   char buf[64];
   size_t i = 0;
   for (auto _ : state) {
      VmdbError err = Vmdb_Get(w.ctx, w.paths[w.order[i]].c_str(), buf, sizeof buf);
      benchmark::DoNotOptimize(err);
      i = i + 1 == w.paths.size() ? 0 : i + 1;
   }
}
BENCHMARK(BM_VmdbGet);

void
BM_MapAssign(benchmark::State &state)
{
   World &w = TheWorld();
   size_t i = 0;
   std::string value = "x";
   for (auto _ : state) {
      // The key is already in the map, so this overwrites a value and inserts no node.
      w.map[w.paths[w.order[i]]] = value;
      i = i + 1 == w.paths.size() ? 0 : i + 1;
   }
   state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MapAssign);

void
BM_VmdbSetCommit(benchmark::State &state)
{
   World &w = TheWorld();
   size_t i = 0;
   char value[16];
   int n = 0;
   for (auto _ : state) {
      // The values run from 0 to 1023 and start again. As 10,000 is not a multiple of 1024, a path
      // gets a different value on its next visit within the run: the first path gets 0, then 784.
      snprintf(value, sizeof value, "%d", n++ & 1023);
      if (Vmdb_Set(w.ctx, w.paths[w.order[i]].c_str(), value) != 0) {
         state.SkipWithError("set failed");
         break;
      }
      i = i + 1 == w.paths.size() ? 0 : i + 1;
   }
   state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VmdbSetCommit);

void
BM_MapAssign1000(benchmark::State &state)
{
   World &w = TheWorld();
   size_t i = 0;
   std::string value = "y";
   for (auto _ : state) {
      for (int k = 0; k < 1000; k++) {
         w.map[w.paths[w.order[i]]] = value;
         i = i + 1 == w.paths.size() ? 0 : i + 1;
      }
   }
   state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_MapAssign1000);

void
BM_VmdbTxn1000(benchmark::State &state)
{
   World &w = TheWorld();
   size_t i = 0;
   char value[16];
   int n = 0;
   for (auto _ : state) {
      Vmdb_BeginTransaction(w.ctx);
      for (int k = 0; k < 1000; k++) {
         snprintf(value, sizeof value, "%d", n++ & 1023);
         Vmdb_Set(w.ctx, w.paths[w.order[i]].c_str(), value);
         // The index carries on across transactions, so ten of them cover all 10,000 paths and no
         // path occurs twice within one.
         i = i + 1 == w.paths.size() ? 0 : i + 1;
      }
      if (Vmdb_EndTransaction(w.ctx, TRUE) != 0) {
         state.SkipWithError("commit failed");
         break;
      }
   }
   state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_VmdbTxn1000);

struct NodeCopy {
   int flags, type;
   std::string def;
};

void
BM_MapDeclare10k(benchmark::State &state)
{
   char path[VMDB_PATH_SIZE];
   for (auto _ : state) {
      std::map<std::string, NodeCopy> schema;
      for (int g = 0; g < kGroups; g++) {
         // The 6 extra entries make up for the group's nodes other than fields, giving 50 * 200 =
         // 10,000 keys of similar length and depth.
         for (int f = 0; f < kFields + 6; f++) {
            snprintf(path, sizeof path, "/bench/config/group%02d/item/#/field%03d/", g, f);
            schema.emplace(path, NodeCopy{1, 1, ""});
         }
      }
      benchmark::DoNotOptimize(schema);
   }
   state.SetItemsProcessed(state.iterations() * DeclaredNodes());
}
BENCHMARK(BM_MapDeclare10k)->Unit(benchmark::kMillisecond);

/* Pool bytes in use, counted by a pool that records each block's size in front of it. */
std::atomic<long long> gLive{0};
// The heap that the counting functions draw on. It must be initialised before the first counted
// allocation.
MemPool gInner;

void *
CountAlloc(MemPool *, size_t n)
{
   char *p = (char *)MemPool_Alloc(&gInner, n + 8);
   *(size_t *)p = n;
   // Rounds the block with its 8-byte size record up to a multiple of 8 and adds 16: for n = 20,
   // 28 becomes 32 and 48 is counted.
   gLive += (long long)((n + 8 + 7) / 8 * 8 + 16);   // with the heap's block header
   return p + 8;
}

void *
CountCalloc(MemPool *pool, size_t c, size_t n)
{
   void *p = CountAlloc(pool, c * n);
   memset(p, 0, c * n);
   return p;
}

void
CountFree(MemPool *, void *p)
{
   if (p != nullptr) {
      char *q = (char *)p - 8;
      // Must stay the same formula as in CountAlloc, or gLive would drift with each block freed.
      // The size comes from the record in front of the block, so only pointers handed out by
      // CountAlloc may come here.
      gLive -= (long long)((*(size_t *)q + 8 + 7) / 8 * 8 + 16);
      MemPool_Free(&gInner, q);
   }
}

void *
CountRealloc(MemPool *pool, void *p, size_t n)
{
   if (n == 0) {
      CountFree(pool, p);
      return nullptr;
   }
   // Always moves to a new block, so the size record and the count stay right without a case for
   // growing in place. The smaller of the two sizes is copied: going from 20 to 50 bytes copies
   // 20.
   void *q = CountAlloc(pool, n);
   if (p != nullptr) {
      size_t old = *(size_t *)((char *)p - 8);
      memcpy(q, p, old < n ? old : n);
      CountFree(pool, p);
   }
   return q;
}

void
BM_VmdbDeclare10k(benchmark::State &state)
{
   MemPoolStdHeap_Init(&gInner);
   // A copy with its four functions replaced. They call gInner, which keeps the original
   // functions, so counting does not call itself.
   MemPool counting = gInner;
   counting.allocFn = CountAlloc;
   counting.callocFn = CountCalloc;
   counting.reallocFn = CountRealloc;
   counting.freeFn = CountFree;
   double bytesPerNode = 0;
   for (auto _ : state) {
      state.PauseTiming();
      VmdbDb *db;
      VmdbDb_AllocInPool(&counting, nullptr, &db);
      // Both starting figures are taken once the empty database exists, so its own memory and
      // entries are left out of the bytes per node.
      long long before = gLive;
      int32 nodesBefore = VmdbDb_CountEntries(db, "/", TRUE);
      state.ResumeTiming();
      DeclareSchema(db);
      state.PauseTiming();
      int32 nodes = VmdbDb_CountEntries(db, "/", TRUE) - nodesBefore;
      bytesPerNode = (double)(gLive - before) / nodes;
      // Released while the timer is paused, so that only declaring is timed, and before the next
      // iteration takes its starting figures.
      Vmdb_ReleaseDb(db);
      state.ResumeTiming();
   }
   state.SetItemsProcessed(state.iterations() * DeclaredNodes());
   state.counters["pool_bytes_per_node"] = bytesPerNode;
}
BENCHMARK(BM_VmdbDeclare10k)->Unit(benchmark::kMillisecond);

} // namespace

int
main(int argc, char **argv)
{
   // In each pair the measured case comes first and its baseline second. The names must match the
   // registered ones exactly; adding Iterations or UseRealTime to a benchmark extends its name,
   // and the pair must then follow.
   return benchratio::Main(argc, argv, {
      {"BM_VmdbGet", "BM_MapFind"},
      {"BM_VmdbSetCommit", "BM_MapAssign"},
      {"BM_VmdbTxn1000", "BM_MapAssign1000"},
      {"BM_VmdbDeclare10k", "BM_MapDeclare10k"},
   });
}
