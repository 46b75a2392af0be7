// The kyrn stand-in (tests/support/kyrn-standin) as a child process: its standard input
// and output are pipes, one command line gets one answer line, and every read is bounded.
// An extra descriptor can be handed to it as descriptor 3 (a socket the stand-in then
// serves on), and it can run in a directory of its own. The destructor ends it: end of
// input first, SIGKILL when it hangs.
#ifndef ZV_TEST_KYRN_STANDIN_H
#define ZV_TEST_KYRN_STANDIN_H

#include "childFds.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

class KyrnStandin {
public:
   static const char *Path() { return ZV_BINARY_DIR "/tests/support/kyrn-standin/kyrn-standin"; }

   explicit KyrnStandin(const std::string &cfg, int extraFd = -1, const std::string &dir = "")
   {
      Start(cfg, extraFd, dir, {}, {});
   }

   /*
    * The stand-in started through a wrapper command (say `unshare ...`) that ends by
    * running the words after it, with extra environment variables; "%s" words of the
    * wrapper become the stand-in's path and "%c" its configuration.
    */
   KyrnStandin(const std::string &cfg, const std::vector<std::string> &wrapper,
               const std::vector<std::pair<std::string, std::string>> &env)
   {
      Start(cfg, -1, "", wrapper, env);
   }

   KyrnStandin(const KyrnStandin &) = delete;
   KyrnStandin &operator=(const KyrnStandin &) = delete;

private:
   void Start(const std::string &cfg, int extraFd, const std::string &dir,
              const std::vector<std::string> &wrapper,
              const std::vector<std::pair<std::string, std::string>> &env)
   {
      int in[2], out[2];
      if (pipe(in) != 0 || pipe(out) != 0) {
         return;
      }
      std::vector<std::string> words;
      for (const std::string &w : wrapper) {
         words.push_back(w == "%s" ? std::string(Path()) : w == "%c" ? cfg : w);
      }
      std::vector<char *> argv;
      for (std::string &w : words) {
         argv.push_back(w.data());
      }
      argv.push_back(nullptr);
      pid_ = fork();
      if (pid_ == 0) {
         if (extraFd >= 0) {
            ChildFds_Place({{in[0], 0}, {out[1], 1}, {extraFd, 3}});
         } else {
            ChildFds_Place({{in[0], 0}, {out[1], 1}});
         }
         for (int fd : {in[0], in[1], out[0], out[1]}) {
            if (fd > 3) {
               close(fd);
            }
         }
         if (!dir.empty() && chdir(dir.c_str()) != 0) {
            _exit(126);
         }
         for (const auto &kv : env) {
            setenv(kv.first.c_str(), kv.second.c_str(), 1);
         }
         if (!wrapper.empty()) {
            execvp(argv[0], argv.data());
         } else {
            execl(Path(), Path(), cfg.c_str(), (char *)NULL);
         }
         _exit(127);
      }
      close(in[0]);
      close(out[1]);
      to_ = in[1];
      from_ = out[0];
   }

public:
   ~KyrnStandin()
   {
      if (to_ >= 0) {
         close(to_);
      }
      Wait();
      if (pid_ > 0) {
         kill(pid_, SIGKILL);
         waitpid(pid_, nullptr, 0);
      }
      if (from_ >= 0) {
         close(from_);
      }
   }
   // The next line, or "" after 30 s or at the end of output.
   std::string Line()
   {
      while (buf_.find('\n') == std::string::npos) {
         struct pollfd p = {from_, POLLIN, 0};
         if (poll(&p, 1, 30000) <= 0) {
            return "";
         }
         char b[512];
         ssize_t n = read(from_, b, sizeof b);
         if (n <= 0) {
            return "";
         }
         buf_.append(b, (size_t)n);
      }
      size_t nl = buf_.find('\n');
      std::string l = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return l;
   }
   std::string Ask(const std::string &cmd)
   {
      std::string l = cmd + "\n";
      if (to_ < 0 || write(to_, l.data(), l.size()) != (ssize_t)l.size()) {
         return "";
      }
      return Line();
   }
   // After quit or the end of input: its exit status, or -1 after about 30 s.
   int Wait()
   {
      for (int i = 0; i < 600 && pid_ > 0; i++) {
         int st = 0;
         if (waitpid(pid_, &st, WNOHANG) == pid_) {
            pid_ = -1;
            return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
         }
         poll(nullptr, 0, 50);
      }
      return -1;
   }
   void CloseInput()
   {
      if (to_ >= 0) {
         close(to_);
         to_ = -1;
      }
   }

private:
   pid_t pid_ = -1;
   int to_ = -1, from_ = -1;
   std::string buf_;
};

#endif // ZV_TEST_KYRN_STANDIN_H
