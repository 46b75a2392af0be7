/*
 * The host side of a policy script: one child running "/bin/sh -c" in the managed VM's
 * resources directory, its standard output captured as the result and its standard error
 * copied to the log. Both pipes are read while the script runs, so a script that writes
 * more than a pipe holds is not left blocked, and the child's end is seen through a
 * process descriptor the moment it happens. The child leads a process group of its own,
 * so that a time-out takes what the script started along with it.
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "err.h"
#include "hostinfo.h"
#include "log.h"
#include "policyScript.h"
#include "quv.h"
#include "safeAlloc.h"
#include "vm_assert.h"

extern char **environ;

namespace {

struct Fd {
   int fd = -1;
   ~Fd() { Close(); }
   void Close()
   {
      if (fd >= 0) {
         close(fd);
         fd = -1;
      }
   }
};

int64_t
MonotonicMs()
{
   struct timespec ts;
   clock_gettime(CLOCK_MONOTONIC, &ts);
   return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* A child set-up failure, told on its standard error (the parent logs nothing of it). */
void
ChildFail(int fd, const char *text, int error)
{
   const char *why = strerror(error);
   if (write(fd, text, strlen(text)) < 0 || write(fd, why, strlen(why)) < 0 ||
       write(fd, ".\n", 2) < 0) {
      /* Nothing more to tell with. */
   }
   _exit(1);
}

/*
 * What a script may print: its output is a verdict, a key or a few lines of guest
 * information. Standard output past its cap fails the run; standard error past its cap
 * is dropped from the log.
 */
const size_t kOutputCap = 1u << 20;
const size_t kErrorCap = 64u << 10;

/*
 * Reads what is there, keeping at most cap bytes in into (more sets *over); FALSE at end
 * of data or on an error (the descriptor is done).
 */
bool
ReadSome(int fd, std::string *into, size_t cap, bool *over)
{
   char buf[2047];
   for (int i = 0; i < 64; i++) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) {
         size_t room = cap - std::min(cap, into->size());
         into->append(buf, std::min(room, (size_t)n));
         if ((size_t)n > room) {
            *over = true;
         }
         continue;
      }
      if (n < 0 && errno == EINTR) {
         continue;
      }
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
   }
   return true;
}

/* Everything left in a pipe, without waiting for writers the script left behind. */
void
Drain(int fd, bool open, std::string *into, size_t cap, bool *over)
{
   size_t before;
   do {
      before = into->size();
      open = open && ReadSome(fd, into, cap, over);
   } while (open && into->size() != before && !*over);
}

/* The output may be a key: wiped before it is dropped. */
void
Wipe(std::string *text)
{
   if (!text->empty()) {
      Util_Zero(text->data(), text->size());
   }
   text->clear();
}

void
KillChild(pid_t pid)
{
   kill(-pid, SIGKILL);
   kill(pid, SIGKILL);
   while (waitpid(pid, NULL, 0) < 0 && errno == EINTR) {
   }
}

} // namespace

extern "C" PolicyError
PolicyScriptHostRun(const char *command, int timeoutMs, const PolicyScriptEnvVar *env,
                    int count, char **output)
{
   if (geteuid() == 0 && getuid() != 0) {
      Panic("PolicyScriptHostRun: scripts can not be run under elevated privileges.\n");
   }
   if (command == NULL || output == NULL || count < 0 || (count > 0 && env == NULL)) {
      Log("PolicyScriptHostRun: invalid arguments to function.\n");
      return POLICY_ERROR_SCRIPT;
   }
   std::string cwd;
   if (Quv_IsManagedVM(NULL)) {
      char *res = NULL;
      if (!Quv_GetPrimedPath(QUV_PATH_RESOURCES, &res) || res == NULL) {
         free(res);
         Log("PolicyScriptHostRun: failed to get resources directory.\n");
         return POLICY_ERROR_SCRIPT;
      }
      cwd = res;
      free(res);
   }

   /* Everything the child needs is made before the fork: it only calls what is safe there. */
   std::vector<std::string> envText;
   for (int i = 0; i < count; i++) {
      envText.push_back(std::string(env[i].name != NULL ? env[i].name : "") + "=" +
                        (env[i].value != NULL ? env[i].value : ""));
   }
   std::vector<char *> envp;
   for (char **e = environ; e != NULL && *e != NULL; e++) {
      bool replaced = false;
      for (int i = 0; i < count && !replaced; i++) {
         size_t n = strlen(env[i].name != NULL ? env[i].name : "");
         replaced = strncmp(*e, envText[i].c_str(), n + 1) == 0;
      }
      if (!replaced) {
         envp.push_back(*e);
      }
   }
   for (std::string &t : envText) {
      envp.push_back(t.data());
   }
   envp.push_back(NULL);
   const char *argv[] = {"sh", "-c", command, NULL};

   int outPipe[2], errPipe[2];
   if (pipe2(outPipe, O_CLOEXEC) != 0) {
      Log("PolicyScriptHostRun: could not create pipe: %s.\n", Err_ErrString());
      return POLICY_ERROR_SCRIPT;
   }
   Fd outRead{outPipe[0]}, outWrite{outPipe[1]};
   if (pipe2(errPipe, O_CLOEXEC) != 0) {
      Log("PolicyScriptHostRun: could not create pipe for stderr: %s.\n", Err_ErrString());
      return POLICY_ERROR_SCRIPT;
   }
   Fd errRead{errPipe[0]}, errWrite{errPipe[1]};

   pid_t pid = fork();
   if (pid < 0) {
      Log("PolicyScriptHostRun: could not create child process: %s.\n", Err_ErrString());
      return POLICY_ERROR_SCRIPT;
   }
   if (pid == 0) {
      setpgid(0, 0);
      int keep[] = {0, outWrite.fd, errWrite.fd};
      Hostinfo_ResetProcessState(keep, 3);
      if (dup2(errWrite.fd, 2) < 0) {
         ChildFail(errWrite.fd, "PolicyScriptHostRun: Could not redirect stderr to pipe. "
                   "Could not dup the pipe: ", errno);
      }
      if (dup2(outWrite.fd, 1) < 0) {
         ChildFail(2, "PolicyScriptHostRun: could not redirect output to pipe. Could not dup "
                   "the pipe: ", errno);
      }
      if (!cwd.empty() && chdir(cwd.c_str()) != 0) {
         int e = errno;
         static const char text[] = "PolicyScriptHostRun: could not change cwd to '";
         if (write(2, text, sizeof text - 1) < 0 || write(2, cwd.c_str(), cwd.size()) < 0) {
         }
         ChildFail(2, "': ", e);
      }
      execve("/bin/sh", (char *const *)argv, envp.data());
      ChildFail(2, "PolicyScriptHostRun: could not run /bin/sh: ", errno);
   }
   setpgid(pid, pid);   /* either side may win the race; both ask for the same */

   outWrite.Close();
   errWrite.Close();
   fcntl(outRead.fd, F_SETFL, O_NONBLOCK);
   fcntl(errRead.fd, F_SETFL, O_NONBLOCK);
   Fd pidFd{(int)syscall(SYS_pidfd_open, pid, 0)};

   /* Whole seconds, and at least one, as a one-second poll would give. */
   int64_t deadline = -1;
   if (timeoutMs >= 0) {
      int64_t seconds = timeoutMs / 1000;
      deadline = MonotonicMs() + (seconds < 1 ? 1 : seconds) * 1000;
   }
   std::string out, err;
   bool outOpen = true, errOpen = true;
   bool outOver = false, errOver = false;
   int status = 0;
   PolicyError result = 0;
   for (;;) {
      pid_t w = waitpid(pid, &status, WNOHANG);
      if (w == pid) {
         break;
      }
      if (w < 0 && errno != EINTR) {
         /* ECHILD: someone else reaped it, and its pid may be another process's by now. */
         bool reaped = errno == ECHILD;
         Log("PolicyScriptHostRun: unable to wait for child process: %s.\n", Err_ErrString());
         if (!reaped) {
            KillChild(pid);
         }
         result = POLICY_ERROR_SCRIPT;
         break;
      }
      int wait = -1;
      if (deadline >= 0) {
         int64_t left = deadline - MonotonicMs();
         if (left <= 0) {
            Log("PolicyScriptHostRun: script timed out; killing it.\n");
            KillChild(pid);
            result = POLICY_ERROR_TIMEOUT;
            break;
         }
         wait = (int)left;
      }
      struct pollfd pfd[3];
      int n = 0;
      int outAt = -1, errAt = -1;
      if (outOpen) {
         outAt = n;
         pfd[n++] = {outRead.fd, POLLIN, 0};
      }
      if (errOpen) {
         errAt = n;
         pfd[n++] = {errRead.fd, POLLIN, 0};
      }
      if (pidFd.fd >= 0) {
         pfd[n++] = {pidFd.fd, POLLIN, 0};
      } else if (wait < 0 || wait > 20) {
         wait = 20;   /* no process descriptor: look again soon */
      }
      if (poll(pfd, (nfds_t)n, wait) < 0 && errno != EINTR) {
         Log("PolicyScriptHostRun: unable to wait for child process: %s.\n", Err_ErrString());
         KillChild(pid);
         result = POLICY_ERROR_SCRIPT;
         break;
      }
      if (outAt >= 0 && pfd[outAt].revents != 0) {
         outOpen = ReadSome(outRead.fd, &out, kOutputCap, &outOver);
      }
      if (errAt >= 0 && pfd[errAt].revents != 0) {
         errOpen = ReadSome(errRead.fd, &err, kErrorCap, &errOver);
      }
      if (outOver) {
         Log("PolicyScriptHostRun: script output is larger than %u bytes; killing it.\n",
             (unsigned)kOutputCap);
         KillChild(pid);
         result = POLICY_ERROR_SCRIPT;
         break;
      }
   }
   if (result == 0) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
         /* What the script wrote before it ended is all in the pipes by now. */
         Drain(outRead.fd, outOpen, &out, kOutputCap, &outOver);
         Drain(errRead.fd, errOpen, &err, kErrorCap, &errOver);
         if (outOver) {
            Log("PolicyScriptHostRun: script output is larger than %u bytes.\n",
                (unsigned)kOutputCap);
            result = POLICY_ERROR_SCRIPT;
         } else {
            *output = strdup(out.c_str());
            if (*output == NULL) {
               result = POLICY_ERROR_SCRIPT;
            }
         }
      } else {
         if (WIFEXITED(status)) {
            Log("PolicyScriptHostRun: script exited with status %d.\n", WEXITSTATUS(status));
         } else {
            Log("PolicyScriptHostRun: script ended by signal %d.\n",
                WIFSIGNALED(status) ? WTERMSIG(status) : 0);
         }
         result = POLICY_ERROR_SCRIPT;
         err.clear();
      }
   } else {
      err.clear();
   }
   if (!err.empty()) {
      if (errOver) {
         Log("PolicyScriptHostRun: stderr from script is larger than %u bytes; the rest is "
             "left out.\n", (unsigned)kErrorCap);
      }
      Log("PolicyScriptHostRun: stderr from script: %s", err.c_str());
   }
   Wipe(&out);
   return result;
}
