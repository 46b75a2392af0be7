// Resolving an answer-file template of the guest customisation agent: 64 KiB with 1,000
// placeholders (and 16 and 256 KiB with as many per byte, for the growth with size)
// through the request dispatch, against python's re.sub of the same substitution run from
// this benchmark on the same template (time_ratio < 1: faster than python).
//
// bench-target: BM_ResolveTemplateVsPythonRe/* time_ratio <= 1.0 -- template resolution against python's re.sub
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>

#include "msg.h"
#include "policyImc.h"
#include "policyInt.h"
#include "vmSchema.h"
#include "vmdb.h"
#include "vmdbSchemaFrame.h"

namespace {

using Clock = std::chrono::steady_clock;

const char kRoot[] = "/vm/#1/mvm/policyState/val/";

struct Fixture {
   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;
   PolicyState *state = nullptr;

   Fixture()
   {
      VmdbSchemaDeclState st;
      Vmdb_AllocDb(&db);
      VmdbSchema_BeginRun(&st, db, "/", 1);
      VmSchema_Declare(&st);
      if (VmdbSchema_EndRun(&st, __FILE__, __LINE__) < 0 || Vmdb_AllocCtx(db, &ctx) != 0 ||
          Policy_CreateState(ctx, kRoot, nullptr, &state) != 0) {
         abort();
      }
      std::string d = std::string(kRoot) + "metadata/imgCustData/";
      Vmdb_Set(ctx, (d + "requiredFlag").c_str(), "1");
      Vmdb_Set(ctx, (d + "vistaGuest").c_str(), "1");
      Vmdb_Set(ctx, (d + "adminPassword").c_str(), "Adm1n-Passw0rd");
      Vmdb_Set(ctx, (d + "dynamicValues/#1/name").c_str(), "site");
      Vmdb_Set(ctx, (d + "dynamicValues/#1/value").c_str(), "Lab 7, second floor");
      setenv("TZ", "UTC0", 1);
   }
};

Fixture &F()
{
   static Fixture f;
   return f;
}

// A template of size bytes holding count placeholders between runs of answer-file text.
std::string Template(size_t size, int count)
{
   static const char *keys[] = {"%admin_password%", "%host_timezone%", "%dynValue(site)%",
                                "%random_digit(4)%", "%VISTA_TIMEZONE%"};
   std::string t;
   size_t gap = size / count;
   for (int i = 0; i < count; i++) {
      std::string filler = "[Unattended]\r\nOemSkipEula=Yes; TargetPath=\\WINDOWS 100%\r\n";
      std::string key = keys[i % 5];
      while (filler.size() + key.size() < gap) {
         filler += "ComputerName=*; ";
      }
      filler.resize(gap > key.size() ? gap - key.size() : 0);
      t += filler + key;
   }
   t.resize(size, ' ');
   return t;
}

std::string Request(const std::string &tmpl)
{
   std::string r(16, '\0');
   uint32 v[4] = {2, 4, 0, (uint32)tmpl.size()};
   for (int i = 0; i < 4; i++) {
      for (int b = 0; b < 4; b++) {
         r[4 * i + b] = (char)(v[i] >> (8 * b));
      }
   }
   return r + tmpl;
}

// Seconds python's re.sub takes for one substitution of the same template (best of runs).
double PythonSeconds(const std::string &tmpl)
{
   static std::map<size_t, double> cache;
   auto it = cache.find(tmpl.size());
   if (it != cache.end()) {
      return it->second;
   }
   char path[] = "/tmp/zv-bench-imc-XXXXXX";
   int fd = mkstemp(path);
   if (fd < 0 || write(fd, tmpl.data(), tmpl.size()) != (ssize_t)tmpl.size()) {
      abort();
   }
   close(fd);
   std::string cmd = std::string("python3 -c '") +
      "import re, random, sys, timeit\n"
      "t = open(sys.argv[1]).read()\n"
      "keys = [\"mac_address\", \"logon_user\", \"host_name\", \"host_timezone\",\n"
      "        \"random_alpha_digit\", \"random_alpha\", \"random_digit\", \"admin_password\",\n"
      "        \"dj_username\", \"dj_password\", \"rdj_vpnclientcmd\", \"dynValue\",\n"
      "        \"vista_timezone\"]\n"
      "pat = re.compile(\"%(\" + \"|\".join(keys) + r\")(?:\\(([^)]*)\\))?%\", re.I)\n"
      "vals = {\"admin_password\": \"Adm1n-Passw0rd\", \"host_timezone\": \"90\",\n"
      "        \"dynvalue\": \"Lab 7, second floor\", \"vista_timezone\": \"GMT Standard Time\"}\n"
      "def value(m):\n"
      "    k = m.group(1).lower()\n"
      "    if k == \"random_digit\":\n"
      "        return \"\".join(random.choices(\"0123456789\", k=int(m.group(2))))\n"
      "    return vals[k]\n"
      "n = 20\n"
      "print(min(timeit.repeat(lambda: pat.sub(value, t), number=n, repeat=5)) / n)\n"
      "' " + path;
   FILE *p = popen(cmd.c_str(), "r");
   double seconds = 0;
   if (p == nullptr || fscanf(p, "%lf", &seconds) != 1) {
      seconds = 0;
   }
   if (p != nullptr) {
      pclose(p);
   }
   unlink(path);
   cache[tmpl.size()] = seconds;
   return seconds;
}

void BM_ResolveTemplateVsPythonRe(benchmark::State &state)
{
   size_t size = (size_t)state.range(0);
   int count = (int)(size / 65536.0 * 1000);
   std::string tmpl = Template(size, count);
   std::string req = Request(tmpl);
   double python = PythonSeconds(tmpl);
   if (python <= 0) {
      state.SkipWithError("python3 did not run");
      return;
   }
   double ours = 0;
   for (auto _ : state) {
      void *reply = nullptr;
      uint32 length = 0;
      char *msg = nullptr;
      auto t0 = Clock::now();
      PolicyError err = PolicyImcTranslateError(F().state, req.data(), (uint32)req.size(),
                                                nullptr, nullptr, &reply, &length, &msg);
      ours += std::chrono::duration<double>(Clock::now() - t0).count();
      if (err != 0) {
         state.SkipWithError("the template did not resolve");
         free(msg);
         return;
      }
      benchmark::DoNotOptimize(reply);
      free(reply);
   }
   double perCall = ours / state.iterations();
   state.counters["placeholders"] = count;
   state.counters["ns_per_byte"] = perCall * 1e9 / size;
   state.counters["time_ratio"] = perCall / python;
   state.counters["speed_ratio"] = python / perCall;
   state.SetComplexityN((int64_t)size);
}

} // namespace

BENCHMARK(BM_ResolveTemplateVsPythonRe)
   ->Arg(16 << 10)
   ->Arg(64 << 10)
   ->Arg(256 << 10)
   ->Unit(benchmark::kMicrosecond)
   ->Complexity(benchmark::oN);

BENCHMARK_MAIN();
