// Helpers of the raster tests: a scratch directory for the python models, binary
// files in and out of it, and a seeded random source.
#ifndef RASTER_TEST_UTIL_H
#define RASTER_TEST_UTIL_H

#include "oracle.h"
#include "log.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace rastertest {

class ScratchDir {
public:
   ScratchDir()
   {
      char tmpl[] = "/tmp/rasterTest.XXXXXX";
      path_ = mkdtemp(tmpl) ? tmpl : "";
   }
   ~ScratchDir()
   {
      if (!path_.empty()) {
         oracle::Shell("rm -rf '" + path_ + "'");
      }
   }
   std::string File(const std::string &name) const { return path_ + "/" + name; }
   const std::string &Path() const { return path_; }

   template <class T>
   void Write(const std::string &name, const std::vector<T> &v) const
   {
      std::ofstream f(File(name), std::ios::binary);
      f.write((const char *)v.data(), v.size() * sizeof(T));
   }
   void WriteText(const std::string &name, const std::string &s) const
   {
      std::ofstream f(File(name), std::ios::binary);
      f << s;
   }
   template <class T = uint8_t>
   std::vector<T> Read(const std::string &name) const
   {
      std::ifstream f(File(name), std::ios::binary);
      std::stringstream ss;
      ss << f.rdbuf();
      std::string s = ss.str();
      std::vector<T> v(s.size() / sizeof(T));
      memcpy(v.data(), s.data(), v.size() * sizeof(T));
      return v;
   }

   // Runs the raster model with a command on this directory.
   bool Model(const std::string &cmd) const
   {
      std::string out;
      // Debian's own interpreter carries python3-numpy and python3-pil.
      const char *py = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
      return oracle::Run({py, std::string(ZV_TEST_DIR) + "/rasterModel.py", cmd, path_},
                         &out);
   }

private:
   std::string path_;
};

// Warnings of the library, caught while a WarningCatcher lives.
inline std::string &
CaughtWarnings()
{
   static std::string s;
   return s;
}

inline void
CatchWarning(const char *fmt, va_list ap)
{
   char buf[1024];
   vsnprintf(buf, sizeof buf, fmt, ap);
   CaughtWarnings() += buf;
}

inline void
WarningToStderr(const char *fmt, va_list ap)
{
   vfprintf(stderr, fmt, ap);
}

struct WarningCatcher {
   WarningCatcher()
   {
      CaughtWarnings().clear();
      Log_RegisterCallbacks(nullptr, CatchWarning);
   }
   ~WarningCatcher() { Log_RegisterCallbacks(nullptr, nullptr); }
   std::string Text() const { return CaughtWarnings(); }
};

// For death tests: the warning that names a stop's condition, then the stop itself.
#define RASTER_EXPECT_STOP(stmt, regex)                                                 \
   EXPECT_DEATH(                                                                        \
      {                                                                                 \
         Log_RegisterCallbacks(nullptr, rastertest::WarningToStderr);                   \
         stmt;                                                                          \
      },                                                                                \
      regex)

inline std::vector<uint8_t>
RandomBytes(size_t n, uint32_t seed)
{
   std::mt19937 rng(seed);
   std::vector<uint8_t> v(n);
   for (auto &b : v) {
      b = (uint8_t)rng();
   }
   return v;
}

} // namespace rastertest

#endif
