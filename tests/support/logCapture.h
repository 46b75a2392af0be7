// Collects what Log and Warning write, a line a call, so a test can check that a log
// line appeared (or did not, or how often); Logs() and Warnings() give each kind apart. A LogCapture object collects while it lives;
// StartLogCapture() starts one capture that lasts for the rest of the test program and
// empties it, for fixtures that look at the log in every test.
#ifndef ZV_TEST_LOGCAPTURE_H
#define ZV_TEST_LOGCAPTURE_H

#include <stdarg.h>
#include <stdio.h>

#include <mutex>
#include <string>
#include <vector>

#include "log.h"

class LogCapture {
public:
   LogCapture()
   {
      Clear();
      oldLog_ = logState.logFunc;
      oldWarning_ = logState.warningFunc;
      Log_RegisterCallbacks(CollectLog, CollectWarning);
   }
   ~LogCapture() { Log_RegisterCallbacks(oldLog_, oldWarning_); }
   LogCapture(const LogCapture &) = delete;
   LogCapture &operator=(const LogCapture &) = delete;

   std::string text() const
   {
      std::lock_guard<std::mutex> g(Lock());
      std::string t;
      for (const Line &l : Lines()) {
         t += l.text;
      }
      return t;
   }
   bool Has(const std::string &s) const { return Count(s) > 0; }
   // The number of lines that contain s.
   int Count(const std::string &s) const
   {
      std::lock_guard<std::mutex> g(Lock());
      int n = 0;
      for (const Line &l : Lines()) {
         n += l.text.find(s) != std::string::npos;
      }
      return n;
   }
   // What Log wrote, and what Warning wrote, each in order.
   static std::vector<std::string> Logs() { return Kind(false); }
   static std::vector<std::string> Warnings() { return Kind(true); }
   static int Count(const std::vector<std::string> &lines, const std::string &s)
   {
      int n = 0;
      for (const std::string &l : lines) {
         n += l.find(s) != std::string::npos;
      }
      return n;
   }
   bool Empty() const
   {
      std::lock_guard<std::mutex> g(Lock());
      return Lines().empty();
   }
   void Clear()
   {
      std::lock_guard<std::mutex> g(Lock());
      Lines().clear();
   }

private:
   struct Line {
      bool warning;
      std::string text;
   };
   static std::vector<Line> &Lines()
   {
      static std::vector<Line> lines;
      return lines;
   }
   static std::vector<std::string> Kind(bool warning)
   {
      std::lock_guard<std::mutex> g(Lock());
      std::vector<std::string> v;
      for (const Line &l : Lines()) {
         if (l.warning == warning) {
            v.push_back(l.text);
         }
      }
      return v;
   }
   static std::mutex &Lock()
   {
      static std::mutex m;
      return m;
   }
   static void Collect(bool warning, const char *fmt, va_list ap)
   {
      char buf[4096];
      vsnprintf(buf, sizeof buf, fmt, ap);
      std::lock_guard<std::mutex> g(Lock());
      Lines().push_back({warning, buf});
   }
   static void CollectLog(const char *fmt, va_list ap) { Collect(false, fmt, ap); }
   static void CollectWarning(const char *fmt, va_list ap) { Collect(true, fmt, ap); }
   LogBasicFunc *oldLog_;
   LogBasicFunc *oldWarning_;
};

// The capture of the whole test program (made by the first call, never undone).
inline LogCapture &
ProgramLogCapture()
{
   static LogCapture *capture = new LogCapture();
   return *capture;
}

inline LogCapture &
StartLogCapture()
{
   LogCapture &c = ProgramLogCapture();
   c.Clear();
   return c;
}

#endif
