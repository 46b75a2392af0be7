// A 200 MiB passive-mode FTP download by a guest through lanx-natd, control connection on
// port 21 (through the FTP rewriter) against the same download from the same kind of
// server on port 2100 (plain TCP relay), alternating in one run. The data connection is
// relayed alike in both; the figure shows the rewriter costs nothing that matters.
// speed_ratio at least 0.95 is the aim. Needs root for the namespaces of
// tests/e2e/nat_topo.sh and python3-pyftpdlib; skips with the reason otherwise. The
// network is this process's own (bench/benchNatTopo.h): runs side by side keep apart, and
// it goes however the run ends.
//
// bench-target: BM_PassiveDownload* speed_ratio >= 0.95 -- FTP download through the rewriter against plain TCP
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <benchmark/benchmark.h>

#ifndef NATD_PATH
#define NATD_PATH "lanx-natd"
#endif

#include "benchNatTopo.h"

namespace {

using benchnat::Quote;
using oracle::Shell;

// This run's network: namespaces lx<role>bf<pid>, state in /tmp/lxtopobf<pid>.
const benchnat::Topo kTopo("bf", {}, { "nat.pid" });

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
      if (!kTopo.Up(&error)) {
         return;
      }
      const std::string &s = kTopo.State();
      FILE *f = fopen((s + "/nat.conf").c_str(), "w");
      if (f == nullptr) {
         error = "cannot write " + s + "/nat.conf";
         return;
      }
      fprintf(f, "[host]\nip = 10.77.8.2/24\ndevice = %s/lanx8\n", s.c_str());
      fclose(f);
      int rc = system(("mkdir -p " + s + "/root && chmod 755 " + s + " " + s +
                       "/root && truncate -s " + std::to_string(kSize) + " " + s + "/root/blob")
                         .c_str());
      // A private /run: the daemon's control socket stays out of the machine's. Each
      // program's own output goes to a log in the state directory: the reason shown when
      // one does not come up.
      rc = system(("ip netns exec " + kTopo.Ns("gw") + " unshare -m --propagation private sh -c "
                   "'mount -t tmpfs lxrun /run && exec " NATD_PATH " -c " + s + "/nat.conf -m " +
                   s + "/nat.mac -d " + s + "/nat.pid' >" + s + "/natd.log 2>&1").c_str());
      for (int port : { 21, 2100 }) {
         std::string n = std::to_string(port);
         rc = system(("ip netns exec " + kTopo.Ns("wan") + " timeout 600 /usr/bin/python3 -c " +
                      Quote(kServer) + " " + n + " " + s + "/root >" + s + "/ftp" + n +
                      ".log 2>&1 &").c_str());
      }
      (void)rc;
      bool natdUp = false, ftpUp = false, plainUp = false;
      for (int i = 0; i < 100 && !(natdUp && ftpUp && plainUp); i++) {
         std::string ss = Shell("ip netns exec " + kTopo.Ns("wan") + " ss -tln 2>/dev/null");
         ftpUp = ss.find(":21 ") != std::string::npos;
         plainUp = ss.find(":2100 ") != std::string::npos;
         natdUp = natdUp || access((s + "/nat.pid").c_str(), F_OK) == 0;
         if (!(natdUp && ftpUp && plainUp)) {
            usleep(100000);
         }
      }
      if (!natdUp) {
         error = kTopo.NotUp("the daemon", "natd.log");
      } else if (!ftpUp) {
         error = kTopo.NotUp("the FTP server on port 21", "ftp21.log");
      } else if (!plainUp) {
         error = kTopo.NotUp("the FTP server on port 2100", "ftp2100.log");
      }
   }
   ~Net() { kTopo.Down(); }
};

double
Download(int port)
{
   std::string out = Shell("ip netns exec " + kTopo.Ns("g1") + " /usr/bin/python3 -c " +
                           Quote(kClient) + " " + std::to_string(port) + " 2>/dev/null");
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
