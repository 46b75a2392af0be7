/*
 * Helpers shared by the sparse extent tests: a scratch directory, shell commands for the
 * outside tools that make and check fixtures, and whole-file reads.
 */
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace sparsetest {

inline bool HaveTool(const char *name)
{
   std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
   return system(cmd.c_str()) == 0;
}

/* Runs a shell command; returns its exit status (stdout and stderr go to the log). */
inline int Sh(const std::string &cmd)
{
   int rc = system(cmd.c_str());
   return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

inline std::string ShOut(const std::string &cmd)
{
   std::string out;
   FILE *p = popen(cmd.c_str(), "r");
   if (!p) {
      return out;
   }
   char buf[4096];
   size_t n;
   while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
      out.append(buf, n);
   }
   pclose(p);
   return out;
}

inline std::vector<uint8_t> ReadFile(const std::string &path)
{
   std::ifstream f(path, std::ios::binary | std::ios::ate);
   std::vector<uint8_t> v;
   if (!f) {
      return v;
   }
   v.resize((size_t)f.tellg());
   f.seekg(0);
   f.read((char *)v.data(), (std::streamsize)v.size());
   return v;
}

inline void WriteFile(const std::string &path, const void *data, size_t n)
{
   std::ofstream f(path, std::ios::binary | std::ios::trunc);
   f.write((const char *)data, (std::streamsize)n);
}

class TempDir {
public:
   TempDir()
   {
      char tmpl[] = "/tmp/zvsparseXXXXXX";
      char *d = mkdtemp(tmpl);
      path_ = d ? d : "/tmp";
   }
   ~TempDir() { Sh("rm -rf '" + path_ + "'"); }
   std::string operator/(const std::string &name) const { return path_ + "/" + name; }
   const std::string &path() const { return path_; }

private:
   std::string path_;
};

#define SPARSE_NEED_QEMU()                                                  \
   do {                                                                     \
      if (!sparsetest::HaveTool("qemu-img") || !sparsetest::HaveTool("qemu-io")) { \
         GTEST_SKIP() << "qemu-img/qemu-io not installed (qemu-utils)";     \
      }                                                                     \
   } while (0)

} // namespace sparsetest
