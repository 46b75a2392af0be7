// Connections between VM databases.
// - TUPLES of 10,000 records: the library writes the section from an operation list
//   into a socket pair (prefix-compressed paths, framed strings) while a reader thread
//   takes the section apart with the library's receiver, against the same bytes
//   written and read raw through a socket pair (speed_ratio: target >= 0.33). The
//   receiver runs on a connection without mounts, so it parses every record and applies
//   none: the figure is the wire format's cost, not the database's.
// - A synchronous remote commit between two processes over a socket pair: the set in
//   the subscriber's mirror returns once the publisher's STATUS came (median_us: target
//   under 50 microseconds), against a one-byte ping-pong between the same two kinds of
//   process over a socket pair (base_median_us).
//
// bench-target: BM_TuplesEncodeDecode speed_ratio >= 0.33 -- TUPLES against raw socket bytes
// bench-target: BM_RemoteCommitRoundTrip* median_us <= 50 -- synchronous remote commit (us)
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "../lib/vmdb/test/vmdbCnxTestUtil.h"
#include "benchVMPublisher.h"
#include "vmdbCnxInt.h"
#include "vmdbDecl.h"

namespace {

using Clock = std::chrono::steady_clock;

const int kRecords = 10000;

// /p/arr/#/name, published read-only: the records' node.
VmdbDb *
RecordDb()
{
   VmdbDb *db;
   if (Vmdb_AllocDb(&db) != 0) {
      return nullptr;
   }
   VmdbSchemaDeclState st;
   VmdbDeclState_Init(&st, db, "/", VMDB_ACCESS_READ);
   VmdbDeclState_Node(&st, "bench", __LINE__, "p", VMDB_TYPE_NODE, nullptr);
   VmdbDeclState_Descend(&st, "bench", __LINE__);
   VmdbDeclState_Node(&st, "bench", __LINE__, "arr", VMDB_TYPE_NODE, nullptr);
   VmdbDeclState_Descend(&st, "bench", __LINE__);
   VmdbDeclState_Node(&st, "bench", __LINE__, "#", VMDB_TYPE_NODE, nullptr);
   VmdbDeclState_Descend(&st, "bench", __LINE__);
   VmdbDeclState_Node(&st, "bench", __LINE__, "name", VMDB_TYPE_STR, nullptr);
   VmdbDeclState_Ascend(&st, "bench", __LINE__);
   VmdbDeclState_Ascend(&st, "bench", __LINE__);
   VmdbDeclState_Ascend(&st, "bench", __LINE__);
   VmdbDeclState_Finish(&st, "bench", __LINE__);
   return db;
}

// A connection record with just what the section writer and reader use: a publisher
// (mode 1) writes with this tag, a subscriber without mounts reads and applies nothing.
VmdbCnx *
BareCnx(VmdbDb *db, int mode, int fd, IVmdbPoll *poll)
{
   VmdbCnx *cnx = new VmdbCnx();
   MemPoolStdHeap_Init(&cnx->pool);
   char *tag = VmdbUtil_PoolStrdup(&cnx->pool, "1_");
   cnx->tag = MemPool_Off(&cnx->pool, tag);
   cnx->mode = mode;
   cnx->db = db;
   VmdbPipe *bp = VmdbPipe_CreateOnFds(fd, fd);
   cnx->pipe = VmdbPipe2OnPipe_Create(bp, poll);
   bp->Release(bp);
   cnx->pipe->AddRef(cnx->pipe);
   return cnx;
}

void
FreeBareCnx(VmdbCnx *cnx)
{
   cnx->pipe->Release(cnx->pipe);
   MemPool_Free(&cnx->pool, MemPool_Ptr(&cnx->pool, cnx->tag));
   delete cnx;
}

struct Records {
   std::vector<std::string> paths, values;
   std::vector<VmdbOp> ops;
   Records()
   {
      for (int i = 0; i < kRecords; i++) {
         char p[64], v[64];
         snprintf(p, sizeof p, "/p/arr/#%x/name/", i + 1);
         snprintf(v, sizeof v, "record value %d", i * 7919);
         paths.push_back(p);
         values.push_back(v);
      }
      ops.resize(kRecords);
      for (int i = 0; i < kRecords; i++) {
         ops[i] = VmdbOp{};
         ops[i].kind = VMDB_OP_SET;
         ops[i].path = paths[i].c_str();
         ops[i].value = values[i].c_str();
         ops[i].version = (uint64)i + 1;
         ops[i].next = i + 1 < kRecords ? &ops[i + 1] : nullptr;
      }
   }
};

// Reads whatever arrives on fd until want bytes came.
void
ReadRaw(int fd, std::string *into, size_t want)
{
   char buf[65536];
   while (into->size() < want) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) {
         return;
      }
      into->append(buf, (size_t)n);
   }
}

void
BM_TuplesEncodeDecode(benchmark::State &state)
{
   Poll_InitSimple();
   SimplePoll poll;
   VmdbDb *db = RecordDb();
   Records rec;
   int sp[2];
   socketpair(AF_UNIX, SOCK_STREAM, 0, sp);
   VmdbCnx *writer = BareCnx(db, 1, sp[0], &poll);
   VmdbCnx *reader = BareCnx(db, 0, sp[1], &poll);

   // The section's bytes, captured once off a third socket pair for the baseline.
   std::string wire;
   {
      int cp[2];
      socketpair(AF_UNIX, SOCK_STREAM, 0, cp);
      VmdbCnx *w = BareCnx(db, 1, cp[0], &poll);
      std::thread t([&] {
         VmdbCnxSendTuples(w, "/p/", rec.ops.data(), true);
         w->pipe->Send(w->pipe, 10000);
         shutdown(cp[0], SHUT_WR);
      });
      ReadRaw(cp[1], &wire, SIZE_MAX);   // until the end of the stream
      t.join();
      FreeBareCnx(w);
      close(cp[1]);
   }
   int rp[2];
   socketpair(AF_UNIX, SOCK_STREAM, 0, rp);

   double tOurs = 0, tBase = 0, tEncode = 0, tDecode = 0;
   int failures = 0;
   for (auto _ : state) {
      auto a = Clock::now();
      int got = -1;
      Clock::time_point received, decoded;
      std::thread rd([&] {
         if (reader->pipe->Recv(reader->pipe, 10000) >= 0) {
            received = Clock::now();
            int bit = 0;
            got = VmdbCnxRecvStatus(reader, VMDB_SEC_TUPLES, &bit) >= 0 ? bit : -1;
            decoded = Clock::now();
         }
      });
      VmdbCnxSendTuples(writer, "/p/", rec.ops.data(), true);
      auto encoded = Clock::now();
      writer->pipe->Send(writer->pipe, 10000);
      rd.join();
      auto b = Clock::now();
      tEncode += std::chrono::duration<double>(encoded - a).count();
      tDecode += std::chrono::duration<double>(decoded - received).count();
      failures += got != VMDB_SEC_TUPLES;

      std::string copy;
      std::thread raw([&] { ReadRaw(rp[1], &copy, wire.size()); });
      for (size_t off = 0; off < wire.size();) {
         ssize_t n = write(rp[0], wire.data() + off, wire.size() - off);
         if (n <= 0) {
            break;
         }
         off += (size_t)n;
      }
      raw.join();
      auto c = Clock::now();
      benchmark::DoNotOptimize(copy.data());
      tOurs += std::chrono::duration<double>(b - a).count();
      tBase += std::chrono::duration<double>(c - b).count();
   }
   state.counters["bytes"] = (double)wire.size();
   state.counters["failures"] = failures;
   state.counters["ours_MBps"] = (double)wire.size() * state.iterations() / tOurs / 1e6;
   state.counters["base_MBps"] = (double)wire.size() * state.iterations() / tBase / 1e6;
   state.counters["speed_ratio"] = tBase / tOurs;
   // Where our time goes: building the section in memory, and taking it apart once whole.
   state.counters["encode_ms"] = tEncode * 1e3 / (double)state.iterations();
   state.counters["decode_ms"] = tDecode * 1e3 / (double)state.iterations();
   state.counters["base_ms"] = tBase * 1e3 / (double)state.iterations();
   FreeBareCnx(writer);
   FreeBareCnx(reader);
   close(rp[0]);
   close(rp[1]);
   Vmdb_ReleaseDb(db);
   Poll_Exit();
}
BENCHMARK(BM_TuplesEncodeDecode)->Unit(benchmark::kMillisecond);

// ---- Remote commit round trip -------------------------------------------------------

// /p/s, shared: what the subscriber sets through its mirror.
VmdbDb *
SharedDb()
{
   VmdbDb *db;
   if (Vmdb_AllocDb(&db) != 0) {
      return nullptr;
   }
   VmdbSchemaDeclState st;
   VmdbDeclState_Init(&st, db, "/", VMDB_ACCESS_READ | VMDB_ACCESS_SET | VMDB_ACCESS_UNSET);
   VmdbDeclState_Node(&st, "bench", __LINE__, "p", VMDB_TYPE_NODE, nullptr);
   VmdbDeclState_Descend(&st, "bench", __LINE__);
   VmdbDeclState_Node(&st, "bench", __LINE__, "s", VMDB_TYPE_STR, nullptr);
   VmdbDeclState_Ascend(&st, "bench", __LINE__);
   VmdbDeclState_Finish(&st, "bench", __LINE__);
   return db;
}

// The publisher process: serves /p/ until the subscriber goes (bounded by an alarm).
[[noreturn]] void
PublisherMain(int fd)
{
   alarm(600);
   Poll_InitSimple();
   VmdbDb *db = SharedDb();
   VmdbCtx *ctx;
   if (db == nullptr || Vmdb_AllocCtx(db, &ctx) != 0) {
      _exit(10);
   }
   SimplePoll poll;
   char cnxPath[VMDB_PATH_SIZE];
   VmdbPipe *pipe = VmdbPipe_CreateOnFds(fd, fd);
   if (Vmdb_ConnectOnPipe(db, VMDB_CNX_PUBLISHER, pipe, &poll, cnxPath) != 0) {
      _exit(11);
   }
   pipe->Release(pipe);
   while (Vmdb_IsUnset(ctx, cnxPath) != 1) {
      Poll_LoopTimeout(FALSE, nullptr, POLL_CLASS_MAIN, 100000);
   }
   _exit(0);
}

double
Median(std::vector<double> v)
{
   if (v.empty()) {
      return 0;
   }
   std::sort(v.begin(), v.end());
   return v[v.size() / 2];
}

void
BM_RemoteCommitRoundTrip(benchmark::State &state)
{
   Poll_InitSimple();
   int sp[2];
   socketpair(AF_UNIX, SOCK_STREAM, 0, sp);
   pid_t pid = fork();
   if (pid == 0) {
      close(sp[0]);
      PublisherMain(sp[1]);
   }
   close(sp[1]);
   // The baseline's echo process: answers every byte with one byte.
   int ep[2];
   socketpair(AF_UNIX, SOCK_STREAM, 0, ep);
   pid_t echo = fork();
   if (echo == 0) {
      close(ep[0]);
      alarm(600);
      char c;
      while (read(ep[1], &c, 1) == 1 && write(ep[1], &c, 1) == 1) {
      }
      _exit(0);
   }
   close(ep[1]);

   SimplePoll poll;
   VmdbDb *db;
   VmdbCtx *ctx;
   Vmdb_AllocDb(&db);
   Vmdb_AllocCtx(db, &ctx);
   char path[VMDB_PATH_SIZE];
   VmdbPipe *pipe = VmdbPipe_CreateOnFds(sp[0], sp[0]);
   VmdbError err = Vmdb_ConnectOnPipe(db, VMDB_CNX_SUBSCRIBER, pipe, &poll, path);
   pipe->Release(pipe);
   std::string req;
   bool mounted = err == 0 && RequestMount(ctx, path, "/m/", "/p/", true, true, &req) == 0 &&
                  RunLoopUntil([&] { return GetStr(ctx, req + "status") == "done"; });
   if (!mounted) {
      state.SkipWithError("the subscriber could not mount the publisher's /p/");
   }
   std::vector<double> ours, base;
   int n = 0, failures = 0;
   for (auto _ : state) {
      if (!mounted) {
         break;
      }
      char value[32];
      snprintf(value, sizeof value, "v%d", n++);
      auto a = Clock::now();
      failures += Vmdb_Set(ctx, "/m/s", value) != 0;
      auto b = Clock::now();
      char c = 'x';
      if (write(ep[0], &c, 1) != 1 || read(ep[0], &c, 1) != 1) {
         failures++;
      }
      auto d = Clock::now();
      ours.push_back(std::chrono::duration<double, std::micro>(b - a).count());
      base.push_back(std::chrono::duration<double, std::micro>(d - b).count());
   }
   double m = Median(ours), mb = Median(base);
   state.counters["median_us"] = m;
   state.counters["base_median_us"] = mb;
   state.counters["time_ratio"] = mb > 0 ? m / mb : 0;
   state.counters["failures"] = failures;
   Vmdb_FreeCtx(ctx);
   Vmdb_Disconnect(db, nullptr);
   Vmdb_ReleaseDb(db);
   Poll_Exit();
   close(ep[0]);
   if (echo > 0) {
      waitpid(echo, nullptr, 0);
   }
   // The publisher leaves when its connection record goes; bound the wait anyway.
   benchpub::Reap(pid);
}
BENCHMARK(BM_RemoteCommitRoundTrip)->Iterations(5000)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
