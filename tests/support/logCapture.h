// Collects what Log and Warning write, a line a call, so a test can check that a log
// line appeared (or did not, or how often). A LogCapture object collects while it lives;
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
      Log_RegisterCallbacks(Collect, Collect);
   }
   ~LogCapture() { Log_RegisterCallbacks(oldLog_, oldWarning_); }
   LogCapture(const LogCapture &) = delete;
   LogCapture &operator=(const LogCapture &) = delete;

   std::string text() const
   {
      std::lock_guard<std::mutex> g(Lock());
      std::string t;
      for (const std::string &l : Lines()) {
         t += l;
      }
      return t;
   }
   bool Has(const std::string &s) const { return Count(s) > 0; }
   // The number of lines that contain s.
   int Count(const std::string &s) const
   {
      std::lock_guard<std::mutex> g(Lock());
      int n = 0;
      for (const std::string &l : Lines()) {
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
   static std::vector<std::string> &Lines()
   {
      static std::vector<std::string> lines;
      return lines;
   }
   static std::mutex &Lock()
   {
      static std::mutex m;
      return m;
   }
   static void Collect(const char *fmt, va_list ap)
   {
      char buf[4096];
      vsnprintf(buf, sizeof buf, fmt, ap);
      std::lock_guard<std::mutex> g(Lock());
      Lines().push_back(buf);
   }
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
