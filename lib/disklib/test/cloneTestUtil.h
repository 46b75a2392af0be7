/*
 * Fixture of the child, clone, rename and grow tests: a temporary directory, the disk
 * library set up and torn down, and qemu-img / qemu-io as the outside oracle that makes
 * source disks and judges results.
 */
#ifndef DISKLIB_CLONE_TEST_UTIL_H
#define DISKLIB_CLONE_TEST_UTIL_H

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "diskLib.h"
#include "diskLibCreate.h"

namespace clonetest {

inline bool
HaveQemu()
{
   return system("qemu-img --version >/dev/null 2>&1") == 0 &&
          system("qemu-io --version >/dev/null 2>&1") == 0;
}

class DiskFixture : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_TRUE(DiskLib_Init());
      saved = diskLibMiscOptions;
      char tmpl[] = "/tmp/zvcloneXXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      dir = tmpl;
   }
   void TearDown() override
   {
      diskLibMiscOptions = saved;
      DiskLib_Exit();
      (void)!system(("rm -rf '" + dir + "'").c_str());
   }

   std::string P(const std::string &name) const { return dir + "/" + name; }

   /* Runs a shell command; returns its output (stderr included) and sets rc. */
   std::string Sh(const std::string &cmd)
   {
      FILE *p = popen((cmd + " 2>&1").c_str(), "r");
      std::string out;
      char buf[512];
      while (p != nullptr && fgets(buf, sizeof buf, p) != nullptr) {
         out += buf;
      }
      rc = p != nullptr ? pclose(p) : -1;
      return out;
   }
   std::string Qemu(const std::string &args) { return Sh("qemu-img " + args); }
   /* Writes byte pattern `pattern` at byte offset/length with qemu-io. */
   void QemuWrite(const std::string &file, const std::string &fmt, uint64 offset,
                  uint64 length, int pattern)
   {
      std::string out = Sh("qemu-io -f " + fmt + " -c 'write -P " + std::to_string(pattern) +
                           " " + std::to_string(offset) + " " + std::to_string(length) +
                           "' '" + file + "'");
      ASSERT_EQ(rc, 0) << out;
   }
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
   /* Byte-for-byte comparison of two images of any formats, by qemu-img. */
   void ExpectSameData(const std::string &a, const std::string &b)
   {
      std::string out = Qemu("compare '" + a + "' '" + b + "'");
      EXPECT_EQ(rc, 0) << out;
   }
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
      if (type == CREATETYPE_MONOLITHIC_SPARSE || type == CREATETYPE_TWOGBMAX_SPARSE ||
          type == CREATETYPE_STREAM_OPTIMIZED) {
         p.u.sparse.grainSize = 128;
      }
      return p;
   }
   DiskHandle Open(const std::string &path, uint32 flags = 0)
   {
      DiskHandle h = nullptr;
      DiskLibError err = DiskLib_Open(path.c_str(), flags, nullptr, &h);
      EXPECT_EQ(err, DISKLIBERR_SUCCESS) << DiskLib_Err2String(err) << " " << path;
      return h;
   }

   std::string dir;
   int rc = 0;
   DiskLibMiscOptions saved;
   std::deque<std::string> names;   /* stable c_str() for the params' file names */
};

}  // namespace clonetest

#endif
