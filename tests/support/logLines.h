// Collects the lines the code under test writes through Log and Warning, each kind
// apart, one entry per call.
#pragma once

#include <stdarg.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "log.h"

struct LogLines {
   static std::vector<std::string> &Logs() { static std::vector<std::string> v; return v; }
   static std::vector<std::string> &Warnings() { static std::vector<std::string> v; return v; }
   static std::string Format(const char *fmt, va_list ap)
   {
      char buf[2048];
      vsnprintf(buf, sizeof buf, fmt, ap);
      return buf;
   }
   static void OnLog(const char *fmt, va_list ap) { Logs().push_back(Format(fmt, ap)); }
   static void OnWarning(const char *fmt, va_list ap) { Warnings().push_back(Format(fmt, ap)); }
   LogLines()
   {
      Logs().clear();
      Warnings().clear();
      Log_RegisterCallbacks(OnLog, OnWarning);
   }
   ~LogLines() { Log_RegisterCallbacks(nullptr, nullptr); }
   static int Count(const std::vector<std::string> &lines, const std::string &text)
   {
      int n = 0;
      for (auto &l : lines) {
         n += l.find(text) != std::string::npos;
      }
      return n;
   }
};
