// The test network of tests/e2e/nat_topo.sh as the NAT benchmarks use it: one network per
// process, so that runs side by side keep apart and a run that dies leaves nothing that
// breaks the next one.
//
// A program names its network with a prefix of its own ("bn", "bf"); the suffix is the
// prefix and the process id ("bn1234"), the namespaces are lx<role><suffix> and the state
// directory /tmp/lxtopo<suffix>. Up() first removes what runs of the same prefix whose
// process is gone left (a watcher killed as well), then starts the watcher: a process in
// a session of its own, so that the end of the benchmark's process group (a time-out's
// SIGTERM, then SIGKILL) spares it, which waits for the benchmark to go, however it goes,
// and then runs Teardown(). Teardown() ends the processes named by the program's pid files
// (daemons that left the process group), removes the namespaces the program added beside
// the script's and then the script's own with the state directory.
#ifndef BENCH_NAT_TOPO_H
#define BENCH_NAT_TOPO_H

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "oracle.h"

#ifndef NAT_TOPO
// The topology script of the checks, wherever the program is started from.
#define NAT_TOPO "'" ZV_SOURCE_DIR "/tests/e2e/nat_topo.sh'"
#endif

namespace benchnat {

// s as one word for /bin/sh.
inline std::string
Quote(const std::string &s)
{
   std::string q = "'";
   for (char c : s) {
      if (c == '\'') {
         q += "'\\''";
      } else {
         q += c;
      }
   }
   return q + "'";
}

class Topo {
public:
   // prefix: the program's own, letters only. extraRoles: namespaces the program adds
   // beside the script's (lx<role><suffix>). pidFiles: files in the state directory that
   // name a process to end first.
   Topo(const char *prefix, std::initializer_list<const char *> extraRoles,
        std::initializer_list<const char *> pidFiles)
      : prefix_(prefix), suffix_(prefix + std::to_string(getpid())),
        state_("/tmp/lxtopo" + suffix_), extra_(extraRoles.begin(), extraRoles.end()),
        pidFiles_(pidFiles.begin(), pidFiles.end())
   {
   }

   // The LXTOPO of nat_topo.sh, e.g. "bn1234".
   const std::string &Suffix() const { return suffix_; }
   const std::string &State() const { return state_; }
   // A namespace of this run: "wan", "gw", "g1", "g2" of the script, or one of extraRoles.
   std::string Ns(const char *role) const { return std::string("lx") + role + suffix_; }

   // What removes this run's network; bounded, every command ends on its own.
   std::string Teardown() const
   {
      std::string cmd;
      for (const std::string &pid : pidFiles_) {
         std::string f = state_ + "/" + pid;
         cmd += "test -f " + f + " && kill $(cat " + f + ") 2>/dev/null; ";
      }
      for (const std::string &role : extra_) {
         std::string ns = Ns(role.c_str());
         cmd += "for p in $(ip netns pids " + ns + " 2>/dev/null); do kill -KILL $p; done; "
                "ip netns del " + ns + " 2>/dev/null; ";
      }
      return cmd + "LXTOPO=" + suffix_ + " " NAT_TOPO " down >/dev/null 2>&1";
   }

   // Removes what a dead run left, starts the watcher and makes the script's network; on
   // failure the reason is in *error.
   bool Up(std::string *error) const
   {
      RemoveDeadRunsLeftovers();
      StartWatcher();
      std::string out = oracle::Shell("LXTOPO=" + suffix_ + " " NAT_TOPO " up 2>&1 >/dev/null");
      if (access((state_ + "/lanx8").c_str(), F_OK) != 0) {
         while (!out.empty() && out.back() == '\n') {
            out.pop_back();
         }
         size_t nl = out.rfind('\n');
         *error = "cannot make the test network" +
                  (out.empty() ? std::string() : ": " + out.substr(nl + 1));
         return false;
      }
      return true;
   }

   void Down() const
   {
      int rc = system(Teardown().c_str());
      (void)rc;
   }

   // "<what> did not come up", with the last line of its log in the state directory.
   std::string NotUp(const std::string &what, const char *log) const
   {
      std::string last = oracle::Shell("tail -n 1 " + state_ + "/" + log + " 2>/dev/null");
      while (!last.empty() && last.back() == '\n') {
         last.pop_back();
      }
      return what + " did not come up" +
             (last.empty() ? std::string(" (nothing in its log)") : ": " + last);
   }

private:
   /*
    * Namespaces lx<role><prefix><pid> and directories /tmp/lxtopo<prefix><pid> of a pid
    * that is no longer a process of this program. A pid taken since by another program
    * counts as dead; one taken by another run of this program is that run's own.
    */
   void RemoveDeadRunsLeftovers() const
   {
      std::string names = "lxtopo|lxwan|lxgw|lxg1|lxg2";
      for (const std::string &role : extra_) {
         names += "|lx" + role;
      }
      std::string comm;
      if (FILE *f = fopen("/proc/self/comm", "r")) {
         char buf[64] = "";
         if (fgets(buf, sizeof buf, f) != nullptr) {
            comm = buf;
         }
         fclose(f);
      }
      while (!comm.empty() && comm.back() == '\n') {
         comm.pop_back();
      }
      const std::string &p = prefix_;
      std::string cmd =
         "for f in /run/netns/lx*" + p + "[0-9]* /tmp/lxtopo" + p + "[0-9]*; do "
         "[ -e \"$f\" ] || continue; n=${f##*/}; pid=${n##*" + p + "}; "
         "case $pid in ''|*[!0-9]*) continue;; esac; "
         "case ${n%" + p + "$pid} in " + names + ") ;; *) continue;; esac; "
         "[ \"$(cat /proc/$pid/comm 2>/dev/null)\" = " + Quote(comm) + " ] && continue; "
         "if [ \"${f%/*}\" = /run/netns ]; then "
         "for k in $(ip netns pids $n 2>/dev/null); do kill -KILL $k; done; ip netns del $n; "
         "else rm -rf \"$f\"; fi; done 2>/dev/null";
      int rc = system(cmd.c_str());
      (void)rc;
   }

   /*
    * The watcher holds the read end of a pipe whose write end only this process has
    * (close-on-exec, so programs it starts do not keep it): the end of file is this
    * process's end. A child this process forks without exec holds the write end too, so
    * the watcher also looks once a second whether it has a new parent: this process gone
    * while such a child lives on.
    */
   void StartWatcher() const
   {
      int p[2];
      if (pipe2(p, O_CLOEXEC) < 0) {
         return;
      }
      std::string cmd = Teardown();
      pid_t self = getpid();
      pid_t pid = fork();
      if (pid == 0) {
         close(p[1]);
         setsid();
         signal(SIGINT, SIG_IGN);
         signal(SIGTERM, SIG_IGN);
         signal(SIGHUP, SIG_IGN);
         // Nothing of the caller's stays open: a harness reading the program's output
         // sees its end when the program ends.
         int null = open("/dev/null", O_RDWR);
         for (int fd = 0; fd < 3; fd++) {
            dup2(null, fd);
         }
         for (int fd = 3; fd < 1024; fd++) {
            if (fd != p[0]) {
               close(fd);
            }
         }
         for (;;) {
            struct pollfd pfd = { p[0], POLLIN, 0 };
            int n = poll(&pfd, 1, 1000);
            if (getppid() != self || (n < 0 && errno != EINTR)) {
               break;
            }
            char c;
            ssize_t r = n > 0 ? read(p[0], &c, 1) : 1;
            if (r == 0 || (r < 0 && errno != EINTR)) {
               break;
            }
         }
         execl("/bin/sh", "sh", "-c", cmd.c_str(), (char *)nullptr);
         _exit(127);
      }
      close(p[0]);
      if (pid < 0) {
         close(p[1]);
      }
   }

   std::string prefix_, suffix_, state_;
   std::vector<std::string> extra_, pidFiles_;
};

} // namespace benchnat

#endif
