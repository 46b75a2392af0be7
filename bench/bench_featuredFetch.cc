// The featured appliance's fetch over loopback: BeginFetchContent until contentChanged
// (the INI file, then a 1 MiB picture), against "curl -s -o" of the same two files from
// the same server in the same run (target at most 1.5). The server is
// tests/support/featuredWeb.py, started once for the run.
//
// bench-target: BM_FeaturedFetch/iterations:30/manual_time time/BM_CurlBaseline/iterations:30/manual_time <= 1.5 -- featured fetch until contentChanged against curl -s -o of the same two files
#include <benchmark/benchmark.h>

#include <glib.h>
#include <glib/gstdio.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include "benchRatio.h"
#include "brisalMgr.h"
#include "log.h"
#include "pollGtk.h"
#include "preference.h"

namespace {

using Clock = std::chrono::steady_clock;

// Owns the temporary tree and the server child. The set-up order matters: the server must report
// its port before the info file and the config can be written, since both contain host.
struct Site {
   std::string root, web, home, host;
   pid_t pid = -1;

   Site()
   {
      char tmpl[] = "/tmp/benchFeatured.XXXXXX";
      root = g_mkdtemp(tmpl);
      web = root + "/web";
      home = root + "/home";
      g_mkdir_with_parents(web.c_str(), 0700);
      g_mkdir_with_parents((home + "/.zorvik").c_str(), 0700);
      int fds[2];
      if (pipe(fds) != 0) {
         return;
      }
      pid = fork();
      if (pid == 0) {
         dup2(fds[1], 1);
         std::string script = std::string(ZV_SOURCE_DIR) + "/tests/support/featuredWeb.py";
         execl("/usr/bin/python3", "python3", script.c_str(), web.c_str(),
               (root + "/requests.log").c_str(), (char *)nullptr);
         _exit(127);
      }
      // The parent drops its copy of the write end; otherwise read would never see end of file if
      // the child exits without printing, as after a failed execl.
      close(fds[1]);
      std::string line;
      struct pollfd p = {fds[0], POLLIN, 0};
      // Collects the port line, which may arrive in pieces. The 10 s limit applies to each wait,
      // not to the whole loop.
      while (line.find('\n') == std::string::npos && poll(&p, 1, 10000) > 0) {
         char buf[32];
         ssize_t n = read(fds[0], buf, sizeof buf);
         if (n <= 0) {
            break;
         }
         line.append(buf, n);
      }
      close(fds[0]);
      host = "127.0.0.1:" + std::to_string(atoi(line.c_str()));
      std::string picture(1024 * 1024, '\0');
      for (size_t i = 0; i < picture.size(); i++) {
         // Keeps bits 24 to 31 of the product, so the bytes vary: i = 1 gives 0x9E, i = 2 gives
         // 0x3C.
         picture[i] = static_cast<char>(i * 2654435761u >> 24);
      }
      std::ofstream(web + "/pic.png", std::ios::binary) << picture;
      std::ofstream(web + "/info-290") << "name = Bench\ndescription = d\ndownloadUrl = http://"
                                       << host << "/get\nimageUrl = http://" << host
                                       << "/pic.png\n";
      std::ofstream(home + "/.zorvik/config") << "url.infoHost = \"" << host << "\"\n";
      setenv("HOME", home.c_str(), 1);
      Preference_Init();
   }
   ~Site()
   {
      // pid stays -1 if pipe or fork failed, and kill(-1) would signal every process this user may
      // signal. The child is reaped before its tree is removed.
      if (pid > 0) {
         kill(pid, SIGTERM);
         waitpid(pid, nullptr, 0);
      }
      std::string cmd = "rm -rf '" + root + "'";
      if (system(cmd.c_str()) != 0) {
      }
   }
};

Site &
TheSite()
{
   // Built on the first call, which main makes before any benchmark runs, so server start-up is
   // not timed; destroyed at exit.
   static Site s;
   return s;
}

void
Quiet(const char *, va_list)
{
}

void
BM_FeaturedFetch(benchmark::State &state)
{
   lumet::common::BrisalMgr mgr;
   int changes = 0;
   mgr.contentChanged.connect([&changes]() { changes++; });
   for (auto _ : state) {
      // Taken before the fetch begins, so a contentChanged raised inside BeginFetchContent itself
      // also ends the wait.
      int before = changes;
      auto start = Clock::now();
      mgr.BeginFetchContent();
      auto end = start + std::chrono::seconds(20);
      while (changes == before && Clock::now() < end) {
         // TRUE sleeps until a source is ready instead of spinning; the deadline is looked at
         // between dispatches.
         g_main_context_iteration(nullptr, TRUE);
      }
      state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
      if (changes == before || !mgr.GetHasContent()) {
         state.SkipWithError("the fetch did not end with content");
         break;
      }
   }
}

void
BM_CurlBaseline(benchmark::State &state)
{
   // curl pairs each -o with a URL in order. The timed span includes starting the shell and curl.
   std::string cmd = "curl -s -o '" + TheSite().root + "/c.ini' 'http://" + TheSite().host +
                     "/info?id=290' -o '" + TheSite().root + "/c.png' 'http://" +
                     TheSite().host + "/pic.png'";
   for (auto _ : state) {
      auto start = Clock::now();
      if (system(cmd.c_str()) != 0) {
         state.SkipWithError("curl failed");
         break;
      }
      state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
   }
}

} // namespace

// Iterations and UseManualTime add the "/iterations:30/manual_time" suffix to the names; main must
// pass the same strings.
BENCHMARK(BM_FeaturedFetch)->Iterations(30)->UseManualTime();
BENCHMARK(BM_CurlBaseline)->Iterations(30)->UseManualTime();

int
main(int argc, char **argv)
{
   Log_RegisterCallbacks(Quiet, Quiet);
   Poll_InitGtk();
   TheSite();
   return benchratio::Main(argc, argv, {{"BM_FeaturedFetch/iterations:30/manual_time",
                                         "BM_CurlBaseline/iterations:30/manual_time"}});
}
