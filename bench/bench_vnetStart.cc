// vnetadm --start of the three default networks (lanx0 bridged, lanx1 host-only with
// DHCP, lanx8 NAT with DHCP) against the same services started one after the other
// through the library: the difference is what the tool adds (its subnet probes and their
// 500 ms polling), reported per start in milliseconds and in polling steps. Runs in a
// network namespace of its own with a private root; the daemons are this program itself
// started under their names (it writes its pid file and status and waits to be killed).
//
// bench-target: BM_VnetadmStart* time_ratio <= 1.5 -- vnetadm --start against the services started alone
#include <dirent.h>
#include <libgen.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>

#include <benchmark/benchmark.h>

#include "../apps/lanx/posix/vnetadm/cli.h"
#include "vnlOps.h"

namespace {

const char *const kDaemons[] = {"lanx-bridge", "lanx-netifup", "lanx-dhcpd", "lanx-natd", "lanx-detect"};

// The daemon side: -s status descriptor, -d or -pf pid file; ready at once.
int
DaemonMain(int argc, char **argv)
{
   int fd = -1;
   const char *pidFile = NULL;
   for (int i = 1; i + 1 < argc; i++) {
      if (strcmp(argv[i], "-s") == 0) {
         fd = atoi(argv[++i]);
      } else if (strcmp(argv[i], "-d") == 0 || strcmp(argv[i], "-pf") == 0) {
         pidFile = argv[++i];
      }
   }
   if (fd < 0 || pidFile == NULL) return 2;
   pid_t p = fork();
   if (p != 0) return p < 0 ? 1 : 0;
   setsid();
   FILE *f = fopen(pidFile, "w");
   if (f == NULL) return 1;
   fprintf(f, "%d\n", (int)getpid());
   fclose(f);
   static const unsigned char status[2] = {0, 0};
   if (write(fd, status, 2) != 2) return 1;
   close(fd);
   for (;;) pause();
}

struct StartRoot {
   std::string dir;
   bool ok = false;
   StartRoot()
   {
      char t[] = "/tmp/vnlstartXXXXXX";
      dir = mkdtemp(t);
      for (const char *d : {"/etc", "/etc/zorvik", "/var", "/var/log", "/var/run", "/usr", "/usr/bin", "/dev"}) {
         mkdir((dir + d).c_str(), 0755);
      }
      std::ofstream(dir + "/etc/zorvik/networking")
         << "VERSION=1,0\nanswer VNL_DEFAULT_BRIDGE_VNET 0\n"
            "answer VNET_1_HOSTONLY_SUBNET 192.0.2.0\nanswer VNET_1_HOSTONLY_NETMASK 255.255.255.0\n"
            "answer VNET_1_VIRTUAL_ADAPTER yes\nanswer VNET_1_DHCP yes\n"
            "answer VNET_8_HOSTONLY_SUBNET 198.51.100.0\nanswer VNET_8_HOSTONLY_NETMASK 255.255.255.0\n"
            "answer VNET_8_VIRTUAL_ADAPTER yes\nanswer VNET_8_DHCP yes\nanswer VNET_8_NAT yes\n";
      std::ofstream(dir + "/etc/zorvik/config") << "bindir = \"" << dir << "/usr/bin\"\n";
      char self[4096];
      ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
      if (n <= 0) return;
      self[n] = '\0';
      for (const char *d : kDaemons) {
         if (symlink(self, (dir + "/usr/bin/" + d).c_str()) != 0) return;
      }
      if (symlink(ZV_SOURCE_DIR "/tests/support/vnetlib/zorvik-ping", (dir + "/usr/bin/zorvik-ping").c_str()) != 0) {
         return;
      }
      VNL_SetRoot(dir.c_str());
      ok = true;
   }
   ~StartRoot()
   {
      // Whatever a failed round left running goes with the root.
      std::string run = dir + "/var/run";
      if (DIR *d = opendir(run.c_str())) {
         while (struct dirent *e = readdir(d)) {
            std::string name = e->d_name;
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".pid") == 0) {
               FILE *f = fopen((run + "/" + name).c_str(), "re");
               int pid = 0;
               // Only a daemon of this root: its command line names the root.
               if (f != NULL && fscanf(f, "%d", &pid) == 1 && pid > 1) {
                  std::ifstream cmd("/proc/" + std::to_string(pid) + "/cmdline");
                  std::string line((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
                  if (line.find(dir) != std::string::npos) kill(pid, SIGKILL);
               }
               if (f != NULL) fclose(f);
            }
         }
         closedir(d);
      }
      VNL_SetRoot(nullptr);
      std::string cmd = "rm -rf '" + dir + "'";
      if (system(cmd.c_str()) != 0) {
      }
   }
};

// What --start starts, straight through the library.
void
StartServicesDirectly()
{
   VNL_StartService("lanx0", VNL_SERVICE_BRIDGE);
   for (const char *n : {"lanx1", "lanx8"}) {
      VNL_EnableNetworkAdapter(n);
      VNL_StartService(n, VNL_SERVICE_DHCP);
   }
   VNL_StartService("lanx8", VNL_SERVICE_NAT);
   VNL_StartService(NULL, VNL_SERVICE_NETDETECT);
}

// A real host-only adapter goes away with its interface daemon; these stay, so their
// addresses are dropped, or the next start's probe would find the subnets answering.
void
StopEverything()
{
   CLIProcessAllNetworks(CLI_STOP);
   if (system("ip addr flush dev lanx1 && ip addr flush dev lanx8") != 0) {
   }
}

void
BM_VnetadmStart(benchmark::State &state)
{
   if (unshare(CLONE_NEWNET) != 0) {
      state.SkipWithError("no private network namespace");
      return;
   }
   if (system("ip link set lo up && ip link add lanx1 type veth peer name lanx1h && "
              "ip link add lanx8 type veth peer name lanx8h") != 0) {
      state.SkipWithError("cannot make the host-only adapters");
      return;
   }
   StartRoot root;
   if (!root.ok || !VNL_Load()) {
      state.SkipWithError("no private root");
      return;
   }
   VNL_UpdateDHCPFromConfig("lanx1");
   VNL_UpdateDHCPFromConfig("lanx8");
   VNL_UpdateNATFromConfig("lanx8");
   using Clock = std::chrono::steady_clock;
   double tTool = 0, tDirect = 0;
   int failed = 0;
   for (auto _ : state) {
      auto t0 = Clock::now();
      failed += CLIProcessAllNetworks(CLI_START);
      auto t1 = Clock::now();
      StopEverything();
      auto t2 = Clock::now();
      StartServicesDirectly();
      auto t3 = Clock::now();
      StopEverything();
      tTool += std::chrono::duration<double>(t1 - t0).count();
      tDirect += std::chrono::duration<double>(t3 - t2).count();
   }
   VNL_Unload();
   if (failed) state.SkipWithError("a start failed");
   double per = 1000.0 / (double)state.iterations();
   state.counters["tool_ms"] = tTool * per;
   state.counters["services_ms"] = tDirect * per;
   state.counters["overhead_ms"] = (tTool - tDirect) * per;
   state.counters["overhead_polls"] = (tTool - tDirect) * per / 500.0;
   state.counters["time_ratio"] = tTool / tDirect;
}
BENCHMARK(BM_VnetadmStart)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

} // namespace

int
main(int argc, char **argv)
{
   char *copy = strdup(argv[0]);
   std::string base = basename(copy);
   free(copy);
   if (base.rfind("lanx-", 0) == 0) return DaemonMain(argc, argv);
   benchmark::Initialize(&argc, argv);
   if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
   benchmark::RunSpecifiedBenchmarks();
   benchmark::Shutdown();
   return 0;
}
