// An Xvfb of a test's own on a free display number: started with -displayfd (it names
// the display once it accepts connections, so nothing sleeps), ended with the object,
// and ended with the test process even when that crashes. It runs with -noreset: without
// it the server resets when its last client leaves, and a client that connects meanwhile
// (the next child of a test) is refused.
#ifndef ZV_TEST_XVFB_H
#define ZV_TEST_XVFB_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

/*
 * The display an X server started with -displayfd names on fd once it accepts
 * connections (":N"); empty when it says nothing within 20 s.
 */
inline std::string
XServerDisplayFromFd(int fd)
{
   std::string num;
   struct pollfd p = {fd, POLLIN, 0};
   while (num.find('\n') == std::string::npos && poll(&p, 1, 20000) > 0) {
      char buf[16];
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) {
         break;
      }
      num.append(buf, n);
   }
   return num.find('\n') == std::string::npos ? "" : ":" + num.substr(0, num.find('\n'));
}

class XvfbServer {
public:
   XvfbServer() = default;
   XvfbServer(const XvfbServer &) = delete;
   XvfbServer &operator=(const XvfbServer &) = delete;
   ~XvfbServer() { Stop(); }

   // screen is Xvfb's "WxHxD"; false when it cannot start within 20 s.
   // extra: further server arguments (such as "+iglx").
   bool Start(const std::string &screen, const std::vector<std::string> &extra = {})
   {
      int fds[2];
      if (pipe(fds) != 0) {
         return false;
      }
      pid_ = fork();
      if (pid_ == 0) {
         close(fds[0]);
         prctl(PR_SET_PDEATHSIG, SIGTERM);
         int devnull = open("/dev/null", O_WRONLY);
         dup2(devnull, 1);
         dup2(devnull, 2);
         std::string fd = std::to_string(fds[1]);
         std::vector<const char *> argv = {"Xvfb", "-displayfd", fd.c_str(), "-screen", "0",
                                           screen.c_str(), "-nolisten", "tcp", "-noreset"};
         for (const auto &e : extra) {
            argv.push_back(e.c_str());
         }
         argv.push_back(nullptr);
         execvp("Xvfb", const_cast<char *const *>(argv.data()));
         _exit(127);
      }
      close(fds[1]);
      owner_ = getpid();
      display_ = XServerDisplayFromFd(fds[0]);
      close(fds[0]);
      return !display_.empty();
   }
   void Stop()
   {
      // A child forked by the test (a death test's, say) that exits through atexit or a
      // destructor leaves its parent's server alone.
      if (pid_ > 0 && getpid() == owner_) {
         kill(pid_, SIGTERM);
         waitpid(pid_, nullptr, 0);
         pid_ = -1;
      }
   }
   // ":N", once started.
   const std::string &Display() const { return display_; }
   // The server's process, for tests that end it themselves.
   pid_t Pid() const { return pid_; }

private:
   pid_t pid_ = -1;
   pid_t owner_ = -1;
   std::string display_;
};

#endif
