// Shared by the file module's tests: a private scratch directory, whole-file reads and
// writes through the C library (the oracle), and re-running one test of this program
// under another identity or in a private mount namespace.
#ifndef FILE_TEST_UTIL_H
#define FILE_TEST_UTIL_H

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "oracle.h"

namespace filetest {

// Name of the environment variable that tells a re-run test it is the inner half.
constexpr const char *kInnerEnv = "ZV_FILE_TEST_INNER";

inline std::string
ReadAll(const std::string &path)
{
   std::ifstream f(path, std::ios::binary);
   std::stringstream ss;
   ss << f.rdbuf();
   return ss.str();
}

inline void
WriteAll(const std::string &path, const std::string &data, mode_t mode = 0644)
{
   int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
   ASSERT_GE(fd, 0) << path;
   ASSERT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
   close(fd);
}

inline bool
Exists(const std::string &path)
{
   struct stat st;
   return lstat(path.c_str(), &st) == 0;
}

// Runs a command; returns its standard output, the exit status in *status.
inline std::string
Run(const std::string &cmd, int *status = nullptr)
{
   return oracle::Shell(cmd, status);
}

inline std::string
Trim(std::string s)
{
   while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
   return s;
}

inline bool
HaveCommand(const char *name)
{
   int st;
   Run(std::string("command -v ") + name + " >/dev/null 2>&1", &st);
   return st == 0;
}

inline std::string
SelfExe()
{
   char buf[4096];
   ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
   return n > 0 ? std::string(buf, (size_t)n) : std::string();
}

inline bool
IsInner()
{
   return getenv(kInnerEnv) != nullptr;
}

// Runs test 'filter' of this program behind 'prefix' (setpriv ..., unshare ...), with the
// inner marker and 'env' set. Returns the exit status; the output goes to *out.
inline int
RunInner(const std::string &prefix, const std::string &filter, const std::string &env,
         std::string *out)
{
   int st;
   std::string cmd = "env " + std::string(kInnerEnv) + "=1 " + env + " " + prefix + " '" +
                     SelfExe() + "' --gtest_filter='" + filter + "' 2>&1";
   *out = Run(cmd, &st);
   return st;
}

class ScratchDir : public ::testing::Test {
protected:
   void SetUp() override
   {
      const char *base = getenv("ZV_SCRATCH");
      std::string tmpl = std::string(base ? base : "/tmp") + "/zvfileXXXXXX";
      std::vector<char> b(tmpl.begin(), tmpl.end());
      b.push_back('\0');
      ASSERT_NE(mkdtemp(b.data()), nullptr);
      dir_ = b.data();
      chmod(dir_.c_str(), 0755);
   }
   void TearDown() override
   {
      if (!dir_.empty()) {
         std::string cmd = "chmod -R u+rwX '" + dir_ + "' 2>/dev/null; rm -rf '" + dir_ + "'";
         (void)!system(cmd.c_str());
      }
   }
   std::string P(const std::string &name) const { return dir_ + "/" + name; }

   std::string dir_;
};

} // namespace filetest

#endif
