// A 200 MiB passive-mode FTP download by a guest through lanx-natd, control connection on
// port 21 (through the FTP rewriter) against the same download from the same kind of
// server on port 2100 (plain TCP relay), alternating in one run. The data connection is
// relayed alike in both; the figure shows the rewriter costs nothing that matters.
// speed_ratio at least 0.95 is the aim. Needs root for the namespaces of
// tests/e2e/nat_topo.sh and python3-pyftpdlib; skips with the reason otherwise.
//
// bench-target: BM_PassiveDownload* speed_ratio >= 0.95 -- FTP download through the rewriter against plain TCP
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <benchmark/benchmark.h>

#ifndef NATD_PATH
#define NATD_PATH "lanx-natd"
#endif
#ifndef NAT_TOPO
// The topology script of the checks, wherever this program is started from.
#define NAT_TOPO "'" ZV_SOURCE_DIR "/tests/e2e/nat_topo.sh'"
#endif

namespace {

const char *kState = "/tmp/lxtopobf";
const long kSize = 200L << 20;

const char *kServer =
   "import sys\n"
   "from pyftpdlib.authorizers import DummyAuthorizer\n"
   "from pyftpdlib.handlers import FTPHandler\n"
   "from pyftpdlib.servers import FTPServer\n"
   "a = DummyAuthorizer(); a.add_anonymous(sys.argv[2])\n"
   "FTPHandler.authorizer = a\n"
   "FTPServer(('10.250.0.2', int(sys.argv[1])), FTPHandler).serve_forever()\n";

// Prints the seconds the RETR took (data connection opened to last byte).
const char *kClient =
   "import ftplib, sys, time\n"
   "f = ftplib.FTP(); f.connect('10.250.0.2', int(sys.argv[1]), timeout=60); f.login()\n"
   "f.voidcmd('TYPE I'); t = time.time()\n"
   "c = f.transfercmd('RETR blob'); n = 0\n"
   "while True:\n"
   "    b = c.recv(1 << 20)\n"
   "    if not b: break\n"
   "    n += len(b)\n"
   "c.close(); f.voidresp(); print(time.time() - t, n)\n";

std::string
Run(const std::string &cmd)
{
   std::string out;
   FILE *p = popen(cmd.c_str(), "r");
   if (p == nullptr) {
      return out;
   }
   char buf[4096];
   size_t n;
   while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
      out.append(buf, n);
   }
   pclose(p);
   return out;
}

std::string
Quote(const char *code)
{
   std::string q = "'";
   for (const char *c = code; *c != '\0'; c++) {
      if (*c == '\'') {
         q += "'\\''";
      } else {
         q += *c;
      }
   }
   return q + "'";
}

struct Net {
   std::string error;
   Net()
   {
      if (geteuid() != 0) {
         error = "needs root for network namespaces";
         return;
      }
      if (system("/usr/bin/python3 -c 'import pyftpdlib' 2>/dev/null") != 0) {
         error = "python3-pyftpdlib is not installed";
         return;
      }
      if (system("LXTOPO=bf " NAT_TOPO " up >/dev/null 2>&1") != 0) {
         error = "cannot make the test network";
         return;
      }
      std::string s = kState;
      FILE *f = fopen((s + "/nat.conf").c_str(), "w");
      fprintf(f, "[host]\nip = 10.77.8.2/24\ndevice = %s/lanx8\n", kState);
      fclose(f);
      system(("mkdir -p " + s + "/root && chmod 755 " + s + " " + s + "/root && truncate -s " +
              std::to_string(kSize) + " " + s + "/root/blob").c_str());
      // A private /run: the daemon's control socket stays out of the machine's.
      system(("ip netns exec lxgwbf unshare -m --propagation private sh -c 'mount -t tmpfs "
              "lxrun /run && exec " NATD_PATH " -c " + s + "/nat.conf -m " + s + "/nat.mac -d " +
              s + "/nat.pid' >/dev/null 2>&1").c_str());
      for (int port : { 21, 2100 }) {
         system(("ip netns exec lxwanbf timeout 600 /usr/bin/python3 -c " + Quote(kServer) + " " +
                 std::to_string(port) + " " + s + "/root >/dev/null 2>&1 &").c_str());
      }
      for (int i = 0; i < 100; i++) {
         std::string ss = Run("ip netns exec lxwanbf ss -tln 2>/dev/null");
         if (ss.find(":21 ") != std::string::npos && ss.find(":2100 ") != std::string::npos &&
             access((s + "/nat.pid").c_str(), F_OK) == 0) {
            return;
         }
         usleep(100000);
      }
      error = "the daemon or the FTP servers did not come up";
   }
   ~Net()
   {
      std::string s = kState;
      system(("test -f " + s + "/nat.pid && kill $(cat " + s + "/nat.pid) 2>/dev/null").c_str());
      system("LXTOPO=bf " NAT_TOPO " down >/dev/null 2>&1");
   }
};

double
Download(int port)
{
   std::string out = Run("ip netns exec lxg1bf /usr/bin/python3 -c " + Quote(kClient) + " " +
                         std::to_string(port) + " 2>/dev/null");
   double secs = 0;
   long n = 0;
   if (sscanf(out.c_str(), "%lf %ld", &secs, &n) != 2 || n != kSize) {
      return -1;
   }
   return secs;
}

void
BM_PassiveDownload(benchmark::State &state)
{
   static Net net;
   if (!net.error.empty()) {
      state.SkipWithError(net.error.c_str());
      return;
   }
   double tOurs = 0, tBase = 0;
   bool rewriterFirst = true;
   for (auto _ : state) {
      // Alternating which goes first keeps warm caches and load drift out of the ratio.
      double a, b;
      if (rewriterFirst) {
         a = Download(21);
         b = Download(2100);
      } else {
         b = Download(2100);
         a = Download(21);
      }
      rewriterFirst = !rewriterFirst;
      if (a <= 0 || b <= 0) {
         state.SkipWithError("a download failed");
         return;
      }
      tOurs += a;
      tBase += b;
   }
   state.counters["time_ratio"] = tOurs / tBase;
   state.counters["speed_ratio"] = tBase / tOurs;
   state.counters["rewriter_MBps"] = kSize / 1e6 * state.iterations() / tOurs;
   state.counters["plain_MBps"] = kSize / 1e6 * state.iterations() / tBase;
}
// A download takes about 0.2 s, and on a shared machine one alone varies by 10-20% with
// scheduling: with six pairs one repetition in ten came out below 0.95 for a rewriter that
// costs nothing measurable. Twenty pairs keep the ratio to a few per cent.
BENCHMARK(BM_PassiveDownload)->Iterations(20)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
