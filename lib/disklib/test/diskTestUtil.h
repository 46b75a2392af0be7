/* Helpers shared by the disk library tests: temporary directories and the openssl oracle. */
#ifndef DISKLIB_TEST_UTIL_H
#define DISKLIB_TEST_UTIL_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace disktest {

inline std::string
MakeTempDir()
{
   char tmpl[] = "/tmp/disklibtestXXXXXX";
   const char *d = mkdtemp(tmpl);
   return d != nullptr ? d : "";
}

inline void
RemoveTree(const std::string &dir)
{
   if (!dir.empty()) {
      std::string cmd = "rm -rf '" + dir + "'";
      (void)!system(cmd.c_str());
   }
}

inline std::string
Hex(const void *p, size_t n)
{
   static const char digits[] = "0123456789abcdef";
   std::string s;
   for (size_t i = 0; i < n; i++) {
      uint8_t b = static_cast<const uint8_t *>(p)[i];
      s += digits[b >> 4];
      s += digits[b & 15];
   }
   return s;
}

inline void
WriteFile(const std::string &path, const void *p, size_t n)
{
   std::ofstream f(path, std::ios::binary | std::ios::trunc);
   f.write(static_cast<const char *>(p), (std::streamsize)n);
}

inline std::vector<uint8_t>
ReadFile(const std::string &path)
{
   std::ifstream f(path, std::ios::binary);
   std::stringstream ss;
   ss << f.rdbuf();
   std::string s = ss.str();
   return std::vector<uint8_t>(s.begin(), s.end());
}

/* Runs a shell command with input bytes on stdin; returns its stdout (empty on failure). */
inline std::vector<uint8_t>
RunFilter(const std::string &dir, const std::string &cmd, const void *in, size_t n, bool *ok)
{
   std::string inPath = dir + "/oracle.in", outPath = dir + "/oracle.out";
   WriteFile(inPath, in, n);
   std::string full = cmd + " < '" + inPath + "' > '" + outPath + "' 2>/dev/null";
   *ok = system(full.c_str()) == 0;
   return ReadFile(outPath);
}

inline bool
HaveOpenssl()
{
   return system("openssl version >/dev/null 2>&1") == 0;
}

} // namespace disktest

#endif
