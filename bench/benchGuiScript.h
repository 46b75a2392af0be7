// What the benchmarks timed by a GUI check's script share: the script runs once per
// iteration in a private temporary directory with its output in a log there, writes its
// figures as "name value" lines, and those become the case's counters. A script that
// exits 77 skipped the case (root, a peer or the checks' build missing); any other failure
// marks the case failed; either way the log's last line is the reason shown.
//
// Every repetition of a case reports the same figures through the same iterations: the
// benchmark library's statistics over the repetitions expect the first one's iteration
// count and figure names in each, and abort the program otherwise. SameFigures keeps that
// for a case; RunScript uses it, and other benchmarks with repetitions may too.
#ifndef BENCH_GUI_SCRIPT_H
#define BENCH_GUI_SCRIPT_H

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <system_error>

namespace benchgui {

// s as one word for /bin/sh.
inline std::string
Quote(const std::string &s)
{
   std::string o = "'";
   for (char c : s) {
      o += c == '\'' ? std::string("'\\''") : std::string(1, c);
   }
   return o + "'";
}

// The figures a script wrote, one "name value" line each.
inline std::map<std::string, double>
ReadFigures(const std::string &path)
{
   std::map<std::string, double> out;
   std::ifstream in(path);
   std::string name;
   double v;
   for (int n = 0; n < 1000 && in >> name >> v; n++) {
      out[name] = v;
   }
   return out;
}

// This program's own path: the scripts start it again as their baseline or helper.
inline std::string
SelfExe()
{
   char self[4096];
   ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
   self[n > 0 ? n : 0] = '\0';
   return self;
}

// The build tree this program belongs to: it lies in <build>/bench.
inline std::string
BuildDir()
{
   std::string build = SelfExe();
   build = build.substr(0, build.rfind('/'));
   return build.substr(0, build.rfind('/'));
}

inline std::string
LastLine(const std::string &path)
{
   std::ifstream in(path);
   std::string line, last;
   for (int i = 0; i < 100000 && std::getline(in, line); i++) {
      if (!line.empty()) {
         last = line;
      }
   }
   return last;
}

// Skips the case with why, through the loop as every repetition goes: a repetition that
// never enters it reports other iterations than the others. Only before the loop.
inline void
SkipThroughTheLoop(benchmark::State &state, const std::string &why)
{
   for (auto _ : state) {
      state.SkipWithError(why.c_str());
      break;
   }
}

// One case's figures over its repetitions: the names of the first one that measured, and
// whether one has failed. A figure the first run measured and a later one could not makes
// that repetition an error, a figure only a later run measured is left out, and the
// repetitions after a failure are errors too (no repetition reports figures another lacks).
class SameFigures {
public:
   // Whether an earlier repetition failed; if so this one is skipped, through its loop.
   bool SkipAfterAFailure(benchmark::State &state)
   {
      if (failed_) {
         SkipThroughTheLoop(state, "an earlier repetition failed");
      }
      return failed_;
   }

   // After the loop: this repetition's figures made the same set as the first one's.
   void Keep(benchmark::State &state)
   {
      if (state.error_occurred()) {
         failed_ = true;
         return;
      }
      if (names_.empty()) {
         for (const auto &kv : state.counters) {
            names_.insert(kv.first);
         }
      }
      std::string missing;
      for (const std::string &name : names_) {
         if (state.counters.count(name) == 0) {
            missing.append(" ").append(name);
         }
      }
      if (!missing.empty()) {
         state.counters.clear();
         failed_ = true;
         std::string why = "this run measured no";
         why += missing;
         state.SkipWithError(why.c_str());
         return;
      }
      for (auto it = state.counters.begin(); it != state.counters.end();) {
         it = names_.count(it->first) != 0 ? std::next(it) : state.counters.erase(it);
      }
   }

private:
   std::set<std::string> names_;
   bool failed_ = false;
};

// The record of the case called key in this program (one per benchmark case).
inline SameFigures &
FiguresOf(const std::string &key)
{
   static std::map<std::string, SameFigures> cases;
   return cases[key];
}

// Runs command(dir, figures) each iteration, its output going to dir's log; dir is a new
// directory /tmp/<name>.XXXXXX removed at the end. failed names the failure ("the road
// failed") in front of the log's last line. name is the case's too: the repetitions of
// each name report the same figures (SameFigures).
inline void
RunScript(benchmark::State &state, const std::string &name, const char *failed,
          const std::function<std::string(const std::string &dir, const std::string &figures)>
             &command)
{
   SameFigures &same = FiguresOf(name);
   if (same.SkipAfterAFailure(state)) {
      return;
   }
   std::string tmpl = "/tmp/" + name + ".XXXXXX";
   if (mkdtemp(tmpl.data()) == nullptr) {
      SkipThroughTheLoop(state, "no temporary directory");
      same.Keep(state);
      return;
   }
   std::string dir = tmpl, figures = dir + "/figures", log = dir + "/log";
   for (auto _ : state) {
      std::string cmd = command(dir, figures) + " >" + Quote(log) + " 2>&1";
      int rc = system(cmd.c_str());
      int status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
      if (status != 0) {
         std::string why = (status == 77 ? std::string("skipped") : std::string(failed)) +
                           ": " + LastLine(log);
         state.SkipWithError(why.c_str());
         break;
      }
      for (const auto &[k, v] : ReadFigures(figures)) {
         state.counters[k] = v;
      }
   }
   std::error_code ec;
   std::filesystem::remove_all(dir, ec);
   same.Keep(state);
}

} // namespace benchgui

#endif
