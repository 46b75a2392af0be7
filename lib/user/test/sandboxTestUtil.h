// A child process with a private mount namespace in which /etc is an overlay (so that
// /etc/zorvik can be made) and HOME and the library directory lie under a temporary
// root: the settings tests run there, and the machine's own files stay untouched.
#ifndef USER_SANDBOX_TEST_UTIL_H
#define USER_SANDBOX_TEST_UTIL_H

#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace usertest {

/* The child's exit status when the machine refuses the namespace or the overlay. */
const int kSkip = 77;

struct Sandbox {
   std::string root;   // temporary directory of the test
   std::string home;   // HOME
   std::string libdir; // the library directory, made but not yet named anywhere
};

/*
 * Runs body in the child (a prefix names the temporary root); the child's exit status is
 * the result: 0 pass, kSkip the machine refused, 100 and up the sandbox itself failed.
 */
inline int
InEtcSandbox(const char *prefix, const std::function<int(const Sandbox &)> &body)
{
   std::string tmpl = std::string("/tmp/") + prefix + "XXXXXX";
   if (mkdtemp(&tmpl[0]) == nullptr) {
      return 100;
   }
   Sandbox sb{ tmpl, tmpl + "/home", tmpl + "/lib" };
   fflush(nullptr);
   pid_t pid = fork();
   if (pid == 0) {
      std::string upper = sb.root + "/upper", work = sb.root + "/work";
      mkdir(upper.c_str(), 0755);
      mkdir(work.c_str(), 0755);
      std::string opts = "lowerdir=/etc,upperdir=" + upper + ",workdir=" + work;
      if (unshare(CLONE_NEWNS) != 0 || mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0 ||
          mount("overlay", "/etc", "overlay", 0, opts.c_str()) != 0) {
         _exit(kSkip);
      }
      mkdir("/etc/zorvik", 0755);
      mkdir(sb.home.c_str(), 0755);
      mkdir(sb.libdir.c_str(), 0755);
      setenv("HOME", sb.home.c_str(), 1);
      _exit(body(sb));
   }
   int status = 0;
   waitpid(pid, &status, 0);
   std::string cmd = "rm -rf '" + sb.root + "'";
   if (system(cmd.c_str()) != 0) {
      return 101;
   }
   return WIFEXITED(status) ? WEXITSTATUS(status) : 102;
}

} // namespace usertest

/* Runs the test file's InSandbox(args) and reports a refused machine as a skip. */
#define EXPECT_SANDBOX(...)                                                              \
   do {                                                                                  \
      int r_ = InSandbox(__VA_ARGS__);                                                   \
      if (r_ == usertest::kSkip) {                                                       \
         GTEST_SKIP() << "private mount namespace with an overlay on /etc refused here"; \
      }                                                                                  \
      EXPECT_EQ(r_, 0) << "failed check number " << r_;                                  \
   } while (0)

/* A failed check in a child: its number becomes the exit status. */
#define CHECK(n, cond)                                            \
   do {                                                           \
      if (!(cond)) {                                              \
         fprintf(stderr, "check %d failed: %s\n", n, #cond);      \
         return n;                                                \
      }                                                           \
   } while (0)

#endif /* USER_SANDBOX_TEST_UTIL_H */
