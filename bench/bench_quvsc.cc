// The management-server client against the local stand-in server (tests/support):
//   BM_QuvSCEchoRoundTrip: calls per second of QuvSC_Echo against python's own
//     xmlrpc.client making the same call to the same server (speed_ratio: target >= 1.0).
//   BM_QuvSCPinCheck: a pinned TLS call against the pin check alone
//     (pin_share = the check's part of a call: target <= 0.10).
//   BM_QuvSCSessionText: export and import of a session against joining and splitting the
//     same sixteen tokens (round_trips_per_s: target >= 100,000).
//
// bench-target: BM_QuvSCEchoRoundTrip* speed_ratio >= 1.0 -- QuvSC_Echo against python's xmlrpc.client
// bench-target: BM_QuvSCPinCheck* pin_share <= 0.10 -- the pin check's part of a call
// bench-target: BM_QuvSCSessionText round_trips_per_s >= 100000 -- session export and import per second
#include <string.h>

#include <chrono>
#include <string>

#include "../tests/support/mgmtPeer.h"
#include "bench_ratio.h"
#include "quvsclib.h"
#include "quvsclibInt.h"
#include "util.h"

namespace {

using Clock = std::chrono::steady_clock;

double
Seconds(Clock::time_point a, Clock::time_point b)
{
   return std::chrono::duration<double>(b - a).count();
}

// Calls per second of python's xmlrpc.client for the same call on the same server.
double
PythonCallsPerSecond(const std::string &url, const std::string &sid, int calls)
{
   std::string out;
   std::string script = "import time, xmlrpc.client\n"
                        "s = xmlrpc.client.ServerProxy('" + url + "')\n"
                        "s.QuvSC.Echo('" + sid + "', 'warm up')\n"
                        "t = time.perf_counter()\n"
                        "for i in range(" + std::to_string(calls) + "):\n"
                        "    s.QuvSC.Echo('" + sid + "', 'round trip')\n"
                        "print(" + std::to_string(calls) + " / (time.perf_counter() - t))\n";
   if (!oracle::Python(script, &out)) {
      return 0;
   }
   return atof(out.c_str());
}

} // namespace

static void
BM_QuvSCEchoRoundTrip(benchmark::State &state)
{
   mgmtpeer::TempDir dir;
   mgmtpeer::Peer peer(dir.Path());
   QuvSCSession *s = nullptr;
   int version = QUVSC_PROTOCOL_VERSION;
   if (!QuvSC_Init(nullptr) || peer.Port() <= 0 ||
       SessionCreate(nullptr, nullptr, 0, nullptr, nullptr, nullptr, "127.0.0.1", peer.Port(),
                     FALSE, &s) != 0 ||
       QuvSC_SessionOpen(s, &version) != 0) {
      state.SkipWithError("no server");
      return;
   }
   char *echo = nullptr;
   QuvSC_Echo(s, "warm up", &echo);
   free(echo);
   auto t0 = Clock::now();
   for (auto _ : state) {
      QuvSC_Echo(s, "round trip", &echo);
      free(echo);
   }
   double ours = state.iterations() / Seconds(t0, Clock::now());
   double base = PythonCallsPerSecond(QuvSC_GetURL(s), QuvSC_GetSessionId(s),
                                      (int)state.iterations());
   state.counters["ours_calls_per_s"] = ours;
   state.counters["python_calls_per_s"] = base;
   state.counters["speed_ratio"] = base > 0 ? ours / base : 0;
   QuvSC_SessionFree(s);
}
BENCHMARK(BM_QuvSCEchoRoundTrip)->Iterations(2000)->UseRealTime();

static void
BM_QuvSCPinCheck(benchmark::State &state)
{
   mgmtpeer::TempDir dir;
   std::string ca = dir.File("quv.crt"), key = dir.File("quv.key");
   if (!mgmtpeer::MakeCert(ca, key, "IP:127.0.0.1")) {
      state.SkipWithError("no certificate");
      return;
   }
   std::string fp = mgmtpeer::Sha1(ca);
   mgmtpeer::Peer peer(dir.Path(), ca, key);
   QuvSCSession *s = nullptr;
   int version = QUVSC_PROTOCOL_VERSION;
   if (!QuvSC_Init(nullptr) || peer.Port() <= 0 ||
       SessionCreate(ca.c_str(), (const uint8 *)fp.data(), 20, nullptr, nullptr, nullptr,
                     "127.0.0.1", peer.Port(), TRUE, &s) != 0 ||
       QuvSC_SessionOpen(s, &version) != 0) {
      state.SkipWithError("no server");
      return;
   }
   RunPair(
      state,
      [&] {
         char *echo = nullptr;
         QuvSC_Echo(s, "pinned", &echo);
         free(echo);
      },
      [&] {
         benchmark::DoNotOptimize(
            QuvSCCheckCertFingerprint(ca.c_str(), (const uint8 *)fp.data(), 20));
      });
   // RunPair's time_ratio is call / check; the check's share of a call is its inverse.
   state.counters["pin_share"] = 1.0 / state.counters["time_ratio"];
   QuvSC_SessionFree(s);
}
BENCHMARK(BM_QuvSCPinCheck)->Iterations(1000)->UseRealTime();

static void
BM_QuvSCSessionText(benchmark::State &state)
{
   uint8 fp[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
   QuvSCSession *s = nullptr;
   SessionCreateInt("/etc/zorvik/quv.crt", fp, 20, nullptr, nullptr, nullptr,
                    "https://mgmt.example.test:8443/RPC2", &s);
   s->sessionId = strdup("4f9a1c2e7b8d4e0f9a1c2e7b8d4e0f9a");
   s->ldapInfo.baseDN = strdup("ou=people,dc=example,dc=test");
   s->serverProtocol = 10;
   char *tokens[16] = {(char *)"Version 6", s->sessionId, s->url, s->caFile,
                       (char *)"AQIDBAUGBwgJCgsMDQ4PEBESExQ=", (char *)"20", (char *)"",
                       (char *)"", (char *)"", (char *)"1", (char *)"0", s->ldapInfo.baseDN,
                       (char *)"1", (char *)"0", (char *)"0", (char *)"10"};
   double tOurs = 0;
   RunPair(
      state,
      [&] {
         auto t0 = Clock::now();
         char *text = QuvSC_SessionExport(s);
         QuvSCSession *back = QuvSC_SessionImport(text);
         benchmark::DoNotOptimize(back);
         QuvSC_SessionFree(back);
         free(text);
         tOurs += Seconds(t0, Clock::now());
      },
      [&] {
         char *text = Util_CombineStrings(tokens, 16);
         int n = 0;
         char **split = Util_SeparateStrings(text, &n);
         for (int i = 0; i < n; i++) {
            free(split[i]);
         }
         free(split);
         free(text);
      });
   state.counters["round_trips_per_s"] = state.iterations() / tOurs;
   QuvSC_SessionFree(s);
}
BENCHMARK(BM_QuvSCSessionText);

BENCHMARK_MAIN();
