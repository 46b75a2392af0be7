/*
 * Helpers shared by the disk library tests: temporary directories, shell commands for the
 * outside oracles (openssl, qemu-img), passphrase rings, and a fixture that sets the disk
 * library up in a scratch directory and tears it down again.
 */
#ifndef DISKLIB_TEST_UTIL_H
#define DISKLIB_TEST_UTIL_H

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "diskLib.h"
#include "diskLibCreate.h"
#include "keySafe.h"

namespace disktest {

inline std::string
MakeTempDir()
{
   char tmpl[] = "/tmp/disklibtestXXXXXX";
   const char *d = mkdtemp(tmpl);
   return d != nullptr ? d : "";
}

/* TRUE when the tree is gone (or there was none). */
inline bool
RemoveTree(const std::string &dir)
{
   if (dir.empty()) {
      return true;
   }
   std::string cmd = "rm -rf '" + dir + "'";
   return system(cmd.c_str()) == 0;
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

/* Runs a shell command; returns its output, stderr included, and sets *status (pclose's). */
inline std::string
Capture(const std::string &cmd, int *status)
{
   FILE *p = popen((cmd + " 2>&1").c_str(), "r");
   std::string out;
   char buf[512];
   while (p != nullptr && fgets(buf, sizeof buf, p) != nullptr) {
      out += buf;
   }
   *status = p != nullptr ? pclose(p) : -1;
   return out;
}

inline bool
HaveQemuImg()
{
   return system("qemu-img --version >/dev/null 2>&1") == 0;
}

/* A ring holding one passphrase; the caller destroys it. */
inline KeySafeUserRing *
PassRing(const char *phrase)
{
   KeySafeUserRing *r = NULL;
   KeySafeUserRing_Create(&r);
   KeySafeUserRing_AddPassphrase(r, phrase);
   return r;
}

/*
 * The disk library initialised over a fresh scratch directory; the library's options are
 * restored and the directory removed afterwards.
 */
class LibFixture : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_TRUE(DiskLib_Init());
      saved = diskLibMiscOptions;
      dir = MakeTempDir();
      ASSERT_FALSE(dir.empty());
   }
   void TearDown() override
   {
      diskLibMiscOptions = saved;
      DiskLib_Exit();
      removed = RemoveTree(dir);
   }

   std::string P(const std::string &name) const { return dir + "/" + name; }

   /* qemu-img with these arguments; its output, with its status in rc. */
   std::string Qemu(const std::string &args) { return Capture("qemu-img " + args, &rc); }

   /* The directory's entries (or a subdirectory's), sorted. */
   std::vector<std::string> Files(const std::string &sub = "")
   {
      std::vector<std::string> out;
      std::string d = sub.empty() ? dir : P(sub);
      FILE *p = popen(("ls -A '" + d + "'").c_str(), "r");
      char line[512];
      while (p != nullptr && fgets(line, sizeof line, p) != nullptr) {
         out.push_back(std::string(line, strcspn(line, "\n")));
      }
      if (p != nullptr) {
         pclose(p);
      }
      std::sort(out.begin(), out.end());
      return out;
   }

   /* Plain creation parameters for a disk named name in the directory. */
   DiskLibCreateParams Params(DiskLibCreateType type, const std::string &name,
                              SectorType capacity)
   {
      DiskLibCreateParams p;
      memset(&p, 0, sizeof p);
      p.adapterType = ADAPTER_LSILOGIC;
      p.createType = type;
      names.push_back(P(name));
      p.fileName = const_cast<char *>(names.back().c_str());
      p.size.capacity = capacity;
      return p;
   }

   std::string dir;
   int rc = 0;
   bool removed = false;
   DiskLibMiscOptions saved;
   std::deque<std::string> names;   /* stable c_str() for the params' file names */
};

} // namespace disktest

#endif
