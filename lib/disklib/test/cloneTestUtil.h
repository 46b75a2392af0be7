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
#include "diskTestUtil.h"

namespace clonetest {

inline bool
HaveQemu()
{
   return system("qemu-img --version >/dev/null 2>&1") == 0 &&
          system("qemu-io --version >/dev/null 2>&1") == 0;
}

class DiskFixture : public disktest::LibFixture {
protected:
   /* Runs a shell command; returns its output (stderr included) and sets rc. */
   std::string Sh(const std::string &cmd) { return disktest::Capture(cmd, &rc); }
   /* Writes byte pattern `pattern` at byte offset/length with qemu-io. */
   void QemuWrite(const std::string &file, const std::string &fmt, uint64 offset,
                  uint64 length, int pattern)
   {
      std::string out = Sh("qemu-io -f " + fmt + " -c 'write -P " + std::to_string(pattern) +
                           " " + std::to_string(offset) + " " + std::to_string(length) +
                           "' '" + file + "'");
      ASSERT_EQ(rc, 0) << out;
   }
   /* Byte-for-byte comparison of two images of any formats, by qemu-img. */
   void ExpectSameData(const std::string &a, const std::string &b)
   {
      std::string out = Qemu("compare '" + a + "' '" + b + "'");
      EXPECT_EQ(rc, 0) << out;
   }
   /* The plain parameters, with the grain size these tests use for sparse disks. */
   DiskLibCreateParams Params(DiskLibCreateType type, const std::string &name,
                              SectorType capacity)
   {
      DiskLibCreateParams p = LibFixture::Params(type, name, capacity);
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
};

}  // namespace clonetest

#endif
