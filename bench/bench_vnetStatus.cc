// The status walk of vnetadm --status over all 256 networks (the features of each:
// configured options, the pid files and signal 0 of its services, its adapter's flags)
// against a plain loop that reads the same pid files and sends signal 0.
//
// bench-target: BM_StatusWalk time_ratio <= 2 -- status walk against a plain pid-file loop
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "vnlOps.h"

namespace {

struct StatusRoot {
   std::string dir;
   pid_t group = 0;
   std::vector<pid_t> children;

   // A shell that waits, in one process group with the others, its arguments the files.
   pid_t Daemon(const std::string &a, const std::string &b)
   {
      posix_spawnattr_t attr;
      posix_spawnattr_init(&attr);
      posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
      posix_spawnattr_setpgroup(&attr, group);
      const char *argv[] = {"sh", "-c", "sleep 100000; :", "sh", a.c_str(), b.c_str(), nullptr};
      pid_t pid = -1;
      if (posix_spawn(&pid, "/bin/sh", nullptr, &attr, const_cast<char **>(argv), environ) != 0) {
         pid = -1;
      }
      posix_spawnattr_destroy(&attr);
      if (pid > 0) {
         children.push_back(pid);
         if (group == 0) {
            group = pid;
         }
      }
      return pid;
   }

   StatusRoot()
   {
      char t[] = "/tmp/vnlbenchXXXXXX";
      dir = mkdtemp(t);
      for (const char *d : {"/etc", "/etc/zorvik", "/var", "/var/log", "/var/run", "/usr", "/usr/bin"}) {
         mkdir((dir + d).c_str(), 0755);
      }
      /*
       * Every network with DHCP and NAT, each pair of daemons "running" as one process
       * whose arguments name both pid files, as a daemon's do: the walk trusts a pid only
       * then (and removes the file otherwise, which left later rounds timing no daemons).
       */
      std::ofstream db(dir + "/etc/zorvik/networking");
      db << "VERSION=1,0\n";
      for (int n = 0; n < 256; n++) {
         db << "answer VNET_" << n << "_HOSTONLY_SUBNET 10." << n << ".0.0\n"
            << "answer VNET_" << n << "_HOSTONLY_NETMASK 255.255.255.0\n"
            << "answer VNET_" << n << "_DHCP yes\nanswer VNET_" << n << "_NAT yes\n";
         std::string nat = dir + "/var/run/lanx-natd-" + std::to_string(n) + ".pid";
         std::string dhcp = dir + "/var/run/lanx-dhcpd-lanx" + std::to_string(n) + ".pid";
         pid_t pid = Daemon(nat, dhcp);
         std::ofstream(nat) << pid << "\n";
         std::ofstream(dhcp) << pid << "\n";
      }
      std::ofstream(dir + "/etc/zorvik/config") << "bindir = \"" << dir << "/usr/bin\"\n";
      VNL_SetRoot(dir.c_str());
   }
   ~StatusRoot()
   {
      if (group > 0) {
         kill(-group, SIGKILL);
      }
      for (pid_t p : children) {
         waitpid(p, nullptr, 0);
      }
      VNL_SetRoot(nullptr);
      std::string cmd = "rm -rf '" + dir + "'";
      if (system(cmd.c_str()) != 0) {
      }
   }
};

bool
PidAlive(const std::string &path)
{
   FILE *f = fopen(path.c_str(), "re");
   if (f == NULL) return false;
   int pid = 0;
   bool ok = fscanf(f, "%d", &pid) == 1 && pid > 0 && kill(pid, 0) == 0;
   fclose(f);
   return ok;
}

void
BM_StatusWalk(benchmark::State &state)
{
   StatusRoot root;
   if (!VNL_Load()) {
      state.SkipWithError("VNL_Load failed");
      return;
   }
   int running = 0;
   RunPair(state,
      [&] {
         for (int n = 0; n < 256; n++) {
            VNL_VnetFeatures ft;
            memset(&ft, 0, sizeof ft);
            ft.version = 1;
            ft.netId = {1, 1, n};
            if (VNL_GetVnetFeatures(&ft)) running += ft.run[0] + ft.run[1];
         }
         VNL_GetServiceStatus(NULL, VNL_SERVICE_NETDETECT);
      },
      [&] {
         for (int n = 0; n < 256; n++) {
            running += PidAlive(root.dir + "/var/run/lanx-natd-" + std::to_string(n) + ".pid");
            running += PidAlive(root.dir + "/var/run/lanx-dhcpd-lanx" + std::to_string(n) + ".pid");
         }
      });
   benchmark::DoNotOptimize(running);
   VNL_Unload();
}
BENCHMARK(BM_StatusWalk)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
