// Collects what Log and Warning write while it lives, so a test can check that a log
// line appeared (or did not).
#ifndef ZV_TEST_LOGCAPTURE_H
#define ZV_TEST_LOGCAPTURE_H

#include <stdarg.h>
#include <stdio.h>

#include <mutex>
#include <string>

#include "log.h"

class LogCapture {
public:
   LogCapture()
   {
      Text().clear();
      oldLog_ = logState.logFunc;
      oldWarning_ = logState.warningFunc;
      logState.logFunc = Collect;
      logState.warningFunc = Collect;
   }
   ~LogCapture()
   {
      logState.logFunc = oldLog_;
      logState.warningFunc = oldWarning_;
   }
   std::string text() const
   {
      std::lock_guard<std::mutex> g(Lock());
      return Text();
   }
   bool Has(const std::string &s) const { return text().find(s) != std::string::npos; }
   void Clear()
   {
      std::lock_guard<std::mutex> g(Lock());
      Text().clear();
   }

private:
   static std::string &Text()
   {
      static std::string t;
      return t;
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
      Text() += buf;
   }
   LogBasicFunc *oldLog_;
   LogBasicFunc *oldWarning_;
};

#endif
