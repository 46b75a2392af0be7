// The management-server stand-in (mgmtserver.py) for the tests: started on a free
// loopback port (plain HTTP or TLS over certificates made with the openssl command),
// its call log read back line by line, its failure modes set through its control file,
// and stopped when the object goes away. Header-only, on every test's include path.
#ifndef ZV_TEST_MGMT_PEER_H
#define ZV_TEST_MGMT_PEER_H

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "oracle.h"

extern char **environ;

namespace mgmtpeer {

using oracle::ReadFile;
using oracle::WriteFile;

// A scratch directory removed with everything in it.
class TempDir {
public:
   TempDir()
   {
      char tmpl[] = "/tmp/zv-mgmt-XXXXXX";
      path_ = mkdtemp(tmpl) ? tmpl : "";
   }
   ~TempDir()
   {
      if (!path_.empty()) {
         oracle::Shell("rm -rf '" + path_ + "'");
      }
   }
   const std::string &Path() const { return path_; }
   std::string File(const std::string &name) const { return path_ + "/" + name; }

private:
   std::string path_;
};

// A self-signed certificate and its key (EC P-256, quick to make) naming the SAN given
// ("IP:127.0.0.1", "DNS:other.invalid").
inline bool
MakeCert(const std::string &cert, const std::string &key, const std::string &san)
{
   std::string out;
   return oracle::Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                       "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert,
                       "-days", "2", "-subj", "/CN=zv-test-mgmt", "-addext",
                       "subjectAltName=" + san},
                      &out);
}

// SHA-1 of a file by the openssl command.
inline std::string
Sha1(const std::string &path)
{
   std::string out;
   oracle::Run({"openssl", "dgst", "-sha1", "-binary", path}, &out);
   return out;
}

class Peer {
public:
   // tls: certificate and key files the server presents (empty for plain HTTP).
   explicit Peer(const std::string &dir, const std::string &cert = "",
                 const std::string &key = "", const std::string &seed = "")
      : log_(dir + "/peer-calls.log"), control_(dir + "/peer-control.json")
   {
      WriteFile(log_, "");
      WriteFile(control_, "{}");
      std::vector<std::string> argv = {"python3", Script(), "--log", log_, "--control", control_};
      if (!cert.empty()) {
         argv.insert(argv.end(), {"--tls", cert, key});
      }
      if (!seed.empty()) {
         std::string seedFile = dir + "/peer-seed.json";
         WriteFile(seedFile, seed);
         argv.insert(argv.end(), {"--seed", seedFile});
      }
      Start(argv);
   }
   ~Peer() { Stop(); }

   int Port() const { return port_; }

   // The server beside this header (tests, benchmarks and tools include it from here).
   static std::string Script()
   {
#ifdef ZV_SOURCE_DIR
      // __FILE__ may be relative to the build directory (a compiler cache rewrites paths),
      // and a test runs in a directory of its own.
      return std::string(ZV_SOURCE_DIR) + "/tests/support/mgmtserver.py";
#else
      std::string here = __FILE__;
      return here.substr(0, here.rfind('/') + 1) + "mgmtserver.py";
#endif
   }

   // The logged calls, one JSON text per call.
   std::vector<std::string> Calls() const { return oracle::Lines(ReadFile(log_)); }
   void ClearCalls() const { WriteFile(log_, ""); }

   // Failure modes as JSON ({"Echo": {"fault": -503}}); replaced atomically.
   void SetModes(const std::string &json) const
   {
      std::string tmp = control_ + ".new";
      WriteFile(tmp, json);
      rename(tmp.c_str(), control_.c_str());
   }

   void Stop()
   {
      if (pid_ > 0) {
         kill(pid_, SIGTERM);
         // Bounded: a server that does not stop within 5 s is killed.
         for (int i = 0; i < 500; i++) {
            int st;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
               pid_ = -1;
               break;
            }
            usleep(10000);
         }
         if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
         }
      }
      if (out_ >= 0) {
         close(out_);
         out_ = -1;
      }
   }

private:
   void Start(const std::vector<std::string> &argv)
   {
      int p[2];
      if (pipe(p) != 0) {
         return;
      }
      posix_spawn_file_actions_t fa;
      posix_spawn_file_actions_init(&fa);
      posix_spawn_file_actions_adddup2(&fa, p[1], 1);
      posix_spawn_file_actions_addclose(&fa, p[0]);
      std::vector<char *> av;
      for (auto &a : argv) {
         av.push_back(const_cast<char *>(a.c_str()));
      }
      av.push_back(nullptr);
      if (posix_spawnp(&pid_, av[0], &fa, nullptr, av.data(), environ) != 0) {
         pid_ = -1;
      }
      posix_spawn_file_actions_destroy(&fa);
      close(p[1]);
      out_ = p[0];
      if (pid_ <= 0) {
         return;
      }
      // Wait for "LISTENING <port>", 20 s at most.
      std::string line;
      struct timespec start;
      clock_gettime(CLOCK_MONOTONIC, &start);
      while (line.find('\n') == std::string::npos) {
         struct timespec now;
         clock_gettime(CLOCK_MONOTONIC, &now);
         int left = 20000 - (int)((now.tv_sec - start.tv_sec) * 1000 +
                                  (now.tv_nsec - start.tv_nsec) / 1000000);
         struct pollfd pfd = {out_, POLLIN, 0};
         if (left <= 0 || poll(&pfd, 1, left) <= 0) {
            return;
         }
         char buf[256];
         ssize_t n = read(out_, buf, sizeof buf);
         if (n <= 0) {
            return;
         }
         line.append(buf, n);
      }
      sscanf(line.c_str(), "LISTENING %d", &port_);
   }

   std::string log_;
   std::string control_;
   pid_t pid_ = -1;
   int out_ = -1;
   int port_ = 0;
};

} // namespace mgmtpeer

#endif
