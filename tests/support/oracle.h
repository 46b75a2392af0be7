// Runs an outside program (python3, coreutils, the openssl command) and captures its
// standard output: the oracles the tests of every module compare against. On the
// include path of every test program.
#ifndef ZV_TEST_ORACLE_H
#define ZV_TEST_ORACLE_H

#include <fcntl.h>
#include <stdio.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

namespace oracle {

// Runs argv (argv[0] searched in PATH) with extra environment entries; false when it
// cannot start or does not exit with 0.
inline bool
Run(const std::vector<std::string> &argv, std::string *out,
    const std::vector<std::string> &extraEnv = {}, const std::string &input = "")
{
   int outPipe[2], inPipe[2];
   if (pipe(outPipe) != 0 || pipe(inPipe) != 0) {
      return false;
   }
   posix_spawn_file_actions_t fa;
   posix_spawn_file_actions_init(&fa);
   posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
   posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
   posix_spawn_file_actions_addclose(&fa, outPipe[0]);
   posix_spawn_file_actions_addclose(&fa, inPipe[1]);
   std::vector<char *> av;
   for (auto &a : argv) {
      av.push_back(const_cast<char *>(a.c_str()));
   }
   av.push_back(nullptr);
   // An extra entry replaces the inherited one of the same name: the first of two
   // entries is the one a program sees, and the test's value must win (the test command
   // exports ASAN_OPTIONS, for one).
   auto nameOf = [](const std::string &e) { return e.substr(0, e.find('=')); };
   std::vector<std::string> envStore;
   for (char **e = environ; *e; e++) {
      bool replaced = false;
      for (auto &x : extraEnv) {
         replaced |= nameOf(x) == nameOf(*e);
      }
      if (!replaced) {
         envStore.push_back(*e);
      }
   }
   for (auto &e : extraEnv) {
      envStore.push_back(e);
   }
   std::vector<char *> ev;
   for (auto &e : envStore) {
      ev.push_back(const_cast<char *>(e.c_str()));
   }
   ev.push_back(nullptr);
   pid_t pid;
   int rc = posix_spawnp(&pid, av[0], &fa, nullptr, av.data(), ev.data());
   posix_spawn_file_actions_destroy(&fa);
   close(outPipe[1]);
   close(inPipe[0]);
   if (rc != 0) {
      close(outPipe[0]);
      close(inPipe[1]);
      return false;
   }
   // Small inputs only: written before reading, which a pipe buffer absorbs.
   size_t off = 0;
   while (off < input.size()) {
      ssize_t n = write(inPipe[1], input.data() + off, input.size() - off);
      if (n <= 0) {
         break;
      }
      off += n;
   }
   close(inPipe[1]);
   out->clear();
   char buf[65536];
   ssize_t n;
   while ((n = read(outPipe[0], buf, sizeof buf)) > 0) {
      out->append(buf, n);
   }
   close(outPipe[0]);
   int status;
   waitpid(pid, &status, 0);
   return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs a command through the shell; returns its standard output and sets *status to
// its exit status (-1 when it cannot start or does not exit normally).
inline std::string
Shell(const std::string &cmd, int *status = nullptr)
{
   std::string out;
   FILE *p = popen(cmd.c_str(), "r");
   if (p == nullptr) {
      if (status) *status = -1;
      return out;
   }
   char buf[4096];
   size_t n;
   while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
      out.append(buf, n);
   }
   int st = pclose(p);
   if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
   return out;
}

// A whole file as bytes ("" when it cannot be read), and a file made to hold exactly data.
inline std::string
ReadFile(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   std::stringstream ss;
   ss << in.rdbuf();
   return ss.str();
}

inline bool
WriteFile(const std::string &path, const std::string &data)
{
   std::ofstream out(path, std::ios::binary | std::ios::trunc);
   out << data;
   return static_cast<bool>(out.flush());
}

inline bool
Python(const std::string &script, std::string *out, const std::string &input = "")
{
   return Run({"python3", "-c", script}, out, {}, input);
}

inline std::vector<std::string>
Lines(const std::string &s)
{
   std::vector<std::string> v;
   size_t start = 0;
   while (start < s.size()) {
      size_t nl = s.find('\n', start);
      if (nl == std::string::npos) {
         nl = s.size();
      }
      v.push_back(s.substr(start, nl - start));
      start = nl + 1;
   }
   return v;
}

} // namespace oracle

#endif
