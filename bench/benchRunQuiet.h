// Runs a program (argv[0] a path) with its output on /dev/null and waits for it: its exit
// status, or -1 when it did not exit on its own.
#ifndef BENCH_RUN_QUIET_H
#define BENCH_RUN_QUIET_H

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

inline int
RunQuiet(const std::vector<std::string> &words)
{
   pid_t pid = fork();
   if (pid == 0) {
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      dup2(devnull, 2);
      std::vector<char *> argv;
      for (const auto &w : words) {
         argv.push_back(const_cast<char *>(w.c_str()));
      }
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
   }
   int status = -1;
   waitpid(pid, &status, 0);
   return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

#endif
