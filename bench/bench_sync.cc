// Uncontended SyncMutex lock/unlock and HashTable string look-ups, as ratios against
// pthread_mutex and std::unordered_map<std::string, ...> in the same process.
//
// bench-target: BM_SyncMutexUncontended ratio_vs_pthread_mutex <= 1.5 -- SyncMutex against pthread_mutex
// bench-target: BM_HashTableLookup ratio_vs_unordered_map <= 1.5 -- HashTable against std::unordered_map
#include <benchmark/benchmark.h>

#include <pthread.h>

#include <chrono>
#include <string>
#include <unordered_map>
#include <vector>

#include "hashTable.h"
#include "syncMutex.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b)
{
   return std::chrono::duration<double>(b - a).count();
}

void BM_SyncMutexUncontended(benchmark::State &state)
{
   SyncMutex m;
   SyncMutex_Init(&m, NULL);
   pthread_mutex_t pm = PTHREAD_MUTEX_INITIALIZER;
   const int n = 100000;
   double tOurs = 0, tBase = 0;
   for (auto _ : state) {
      auto a = Clock::now();
      for (int i = 0; i < n; i++) {
         SyncMutex_Lock(&m);
         SyncMutex_Unlock(&m);
      }
      auto b = Clock::now();
      for (int i = 0; i < n; i++) {
         pthread_mutex_lock(&pm);
         pthread_mutex_unlock(&pm);
      }
      auto c = Clock::now();
      tOurs += Seconds(a, b);
      tBase += Seconds(b, c);
   }
   state.counters["ratio_vs_pthread_mutex"] = tOurs / tBase;
   SyncMutex_Destroy(&m);
}
BENCHMARK(BM_SyncMutexUncontended);

void BM_HashTableLookup(benchmark::State &state)
{
   // A realistic fill: 3000 configuration-style keys in 4096 buckets.
   std::vector<std::string> keys;
   for (int i = 0; i < 3000; i++) {
      keys.push_back("ethernet" + std::to_string(i % 10) + ".option" + std::to_string(i));
   }
   HashTable *ht = HashTable_Alloc(4096, HASH_STRING_KEY, NULL);
   std::unordered_map<std::string, void *> map;
   for (auto &k : keys) {
      HashTable_Insert(ht, k.c_str(), (void *)&k);
      map.emplace(k, (void *)&k);
   }
   double tOurs = 0, tBase = 0;
   for (auto _ : state) {
      auto a = Clock::now();
      for (auto &k : keys) {
         void *v;
         HashTable_Lookup(ht, k.c_str(), &v);
         benchmark::DoNotOptimize(v);
      }
      auto b = Clock::now();
      for (auto &k : keys) {
         // Callers hold C strings, so the baseline builds its key the way they would.
         auto it = map.find(std::string(k.c_str()));
         benchmark::DoNotOptimize(it);
      }
      auto c = Clock::now();
      tOurs += Seconds(a, b);
      tBase += Seconds(b, c);
   }
   state.counters["ratio_vs_unordered_map"] = tOurs / tBase;
   HashTable_Free(ht);
}
BENCHMARK(BM_HashTableLookup);

} // namespace

BENCHMARK_MAIN();
