// The loopback product web site of tests/support/featuredWeb.py for the checks of the
// featured appliance: started per test in a private temporary tree (ROOT/web is what it
// serves, ROOT/home the private home with "~/.zorvik/config" pointing url.infoHost at
// it), stopped with the fixture.
#ifndef LUMET_TEST_FEATURED_WEB_H
#define LUMET_TEST_FEATURED_WEB_H

#include <glib.h>
#include <glib/gstdio.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace featuredtest {

// A file that is missing or cannot be opened reads as "", the same as an empty one; Exists tells
// the two apart.
inline std::string
ReadFile(const std::string &path)
{
   std::ifstream f(path, std::ios::binary);
   std::stringstream s;
   s << f.rdbuf();
   return s.str();
}

inline void
WriteFile(const std::string &path, const std::string &data)
{
   std::ofstream f(path, std::ios::binary | std::ios::trunc);
   f << data;
}

inline bool
Exists(const std::string &path)
{
   return g_file_test(path.c_str(), G_FILE_TEST_EXISTS);
}

class Web {
public:
   // Only lays out the tree and an empty log; no server runs until Start. g_mkdtemp fills in the
   // X's in place, so the template has to be a writable array.
   Web()
   {
      char tmpl[] = "/tmp/featuredWeb.XXXXXX";
      root = g_mkdtemp(tmpl);
      web = root + "/web";
      home = root + "/home";
      folder = home + "/.zorvik";
      log = root + "/requests.log";
      g_mkdir_with_parents(web.c_str(), 0700);
      g_mkdir_with_parents(folder.c_str(), 0700);
      WriteFile(log, "");
   }
   ~Web()
   {
      // The server is stopped and reaped first, so it is no longer using the tree when that is
      // deleted.
      Stop();
      std::string cmd = "rm -rf '" + root + "'";
      if (system(cmd.c_str()) != 0) {
      }
   }

   // Starts the server and writes the private config; false when python is missing.
   bool Start()
   {
      int fds[2];
      if (pipe(fds) != 0) {
         return false;
      }
      pid_ = fork();
      if (pid_ == 0) {
         close(fds[0]);
         dup2(fds[1], 1);
         // Ends the server even if the test process dies without running the destructor.
         prctl(PR_SET_PDEATHSIG, SIGTERM);
         std::string script = std::string(ZV_SOURCE_DIR) + "/tests/support/featuredWeb.py";
         execl("/usr/bin/python3", "python3", script.c_str(), web.c_str(), log.c_str(),
               (char *)nullptr);
         // Reached only if execl fails. _exit skips the exit handlers and stdio buffers copied
         // from the test process.
         _exit(127);
      }
      // With the parent's write end closed, a child that exits early gives end of file, and the
      // loop stops at once.
      close(fds[1]);
      std::string line;
      struct pollfd p = {fds[0], POLLIN, 0};
      // Waits up to about 30 s (300 polls of 100 ms) for a full line, which may come in pieces:
      // "80", then "81\n".
      for (int i = 0; i < 300 && line.find('\n') == std::string::npos; i++) {
         if (poll(&p, 1, 100) > 0) {
            char buf[32];
            ssize_t n = read(fds[0], buf, sizeof buf);
            if (n <= 0) {
               break;
            }
            line.append(buf, n);
         }
      }
      close(fds[0]);
      if (line.find('\n') == std::string::npos) {
         return false;
      }
      // stoi stops at the newline, so "8081\n" gives 8081.
      port = std::stoi(line);
      host = "127.0.0.1:" + std::to_string(port);
      WriteFile(folder + "/config", "url.infoHost = \"" + host + "\"\n");
      return true;
   }
   void Stop()
   {
      // Makes a second Stop do nothing, and keeps -1 from kill, where it would mean every process
      // that may be signalled.
      if (pid_ > 0) {
         kill(pid_, SIGTERM);
         waitpid(pid_, nullptr, 0);
         pid_ = -1;
      }
   }
   // Usable only after Start has returned true, since host is empty until then.
   std::string Url(const std::string &name) const { return "http://" + host + "/" + name; }
   void Serve(const std::string &name, const std::string &body) { WriteFile(web + "/" + name, body); }
   void Mark(const std::string &name, const std::string &kind, const std::string &value = "1")
   {
      WriteFile(web + "/" + name + "." + kind, value);
   }
   std::string Requests() const { return ReadFile(log); }

   std::string root, web, home, folder, log, host;
   int port = 0;

private:
   pid_t pid_ = -1;
};

} // namespace featuredtest

#endif
