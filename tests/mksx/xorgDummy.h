// A real X.Org server of a test's own on the dummy video driver: a private
// configuration (the mode lines the test names, no input devices, no VT switching) in a
// temporary directory that also takes the server's log, a display number the server
// finds free itself (-displayfd, so nothing sleeps), no reset when a client leaves.
// Ended with the object, and with the test process even when that crashes.
#ifndef MKSX_XORGDUMMY_H
#define MKSX_XORGDUMMY_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../support/xvfb.h"

class XorgDummyServer {
public:
   struct Mode {
      const char *name;
      const char *timings;   // clock and the horizontal and vertical timings
   };

   XorgDummyServer() = default;
   XorgDummyServer(const XorgDummyServer &) = delete;
   XorgDummyServer &operator=(const XorgDummyServer &) = delete;
   ~XorgDummyServer() { Stop(); }

   // The first mode is the one the server starts in. False (with Why() saying what went
   // wrong) when the server cannot start here within 20 s.
   bool Start(const std::vector<Mode> &modes)
   {
      char tmpl[] = "/tmp/mksxorgXXXXXX";
      if (mkdtemp(tmpl) == nullptr) {
         why_ = "no temporary directory";
         return false;
      }
      dir_ = tmpl;
      std::string confDir = dir_ + "/conf.d";
      if (mkdir(confDir.c_str(), 0700) != 0) {
         why_ = "no configuration directory";
         return false;
      }
      // The directory must hold a file to count, else the server reads the system's.
      std::ofstream(confDir + "/00-empty.conf") << "# nothing\n";
      std::string config = dir_ + "/xorg.conf";
      {
         std::ofstream c(config);
         c << "Section \"ServerFlags\"\n"
              "  Option \"AutoAddDevices\" \"false\"\n"
              "  Option \"AutoEnableDevices\" \"false\"\n"
              "  Option \"AutoAddGPU\" \"false\"\n"
              "  Option \"DontVTSwitch\" \"true\"\n"
              "EndSection\n"
              "Section \"Device\"\n  Identifier \"dummy\"\n  Driver \"dummy\"\n"
              "  VideoRam 16384\nEndSection\n"
              "Section \"Monitor\"\n  Identifier \"monitor\"\n"
              "  HorizSync 28.0-80.0\n  VertRefresh 48.0-75.0\n";
         for (const Mode &m : modes) {
            c << "  Modeline \"" << m.name << "\" " << m.timings << "\n";
         }
         c << "EndSection\n"
              "Section \"Screen\"\n  Identifier \"screen\"\n  Device \"dummy\"\n"
              "  Monitor \"monitor\"\n  DefaultDepth 24\n"
              "  SubSection \"Display\"\n    Depth 24\n    Modes";
         for (const Mode &m : modes) {
            c << " \"" << m.name << "\"";
         }
         c << "\n  EndSubSection\nEndSection\n";
      }
      log_ = dir_ + "/Xorg.log";
      int fds[2];
      if (pipe(fds) != 0) {
         why_ = "no pipe";
         return false;
      }
      pid_ = fork();
      if (pid_ == 0) {
         close(fds[0]);
         prctl(PR_SET_PDEATHSIG, SIGTERM);
         int devnull = open("/dev/null", O_RDWR);
         dup2(devnull, 0);
         dup2(devnull, 1);
         dup2(devnull, 2);
         std::string fd = std::to_string(fds[1]);
         const char *argv[] = {"Xorg",        "-displayfd", fd.c_str(),      "-config",
                               config.c_str(), "-configdir", confDir.c_str(), "-logfile",
                               log_.c_str(),   "-noreset",   "-nolisten",     "tcp",
                               "-novtswitch",  "-sharevts",  nullptr};
         execvp("Xorg", const_cast<char *const *>(argv));
         _exit(127);
      }
      close(fds[1]);
      display_ = XServerDisplayFromFd(fds[0]);
      close(fds[0]);
      if (display_.empty()) {
         why_ = "Xorg did not start; the end of its log:\n" + LogTail();
         Stop();
         return false;
      }
      return true;
   }

   void Stop()
   {
      if (pid_ > 0) {
         kill(pid_, SIGTERM);
         waitpid(pid_, nullptr, 0);
         pid_ = -1;
      }
      if (!dir_.empty()) {
         std::error_code ec;
         std::filesystem::remove_all(dir_, ec);
         if (ec) {
            fprintf(stderr, "could not remove %s: %s\n", dir_.c_str(), ec.message().c_str());
         }
         dir_.clear();
      }
   }

   const std::string &Display() const { return display_; }
   const std::string &Why() const { return why_; }

private:
   std::string LogTail()
   {
      std::ifstream f(log_);
      std::vector<std::string> lines;
      for (std::string l; std::getline(f, l);) {
         lines.push_back(l);
      }
      std::string out;
      for (size_t i = lines.size() > 8 ? lines.size() - 8 : 0; i < lines.size(); i++) {
         out += lines[i] + "\n";
      }
      return out.empty() ? "(no log)\n" : out;
   }

   pid_t pid_ = -1;
   std::string dir_, log_, display_, why_;
};

#endif
