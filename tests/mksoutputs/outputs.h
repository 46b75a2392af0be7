// What the output tests share: a private scratch directory and the outside readers.
#ifndef MKS_OUTPUTS_TEST_H
#define MKS_OUTPUTS_TEST_H

#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness.h"
#include "oracle.h"

namespace outputs {

// A fresh directory under /tmp, removed with everything in it at the end.
struct Scratch {
   std::string dir;
   Scratch()
   {
      char tmpl[] = "/tmp/zvoutXXXXXX";
      dir = mkdtemp(tmpl) != nullptr ? tmpl : "";
   }
   ~Scratch()
   {
      if (!dir.empty() && getenv("ZV_KEEP_SCRATCH") == nullptr) {
         std::string out;
         oracle::Run({"rm", "-rf", dir}, &out);
      }
   }
   std::string Path(const std::string &name) const { return dir + "/" + name; }
};

// The system python, which has Pillow and numpy (the one on PATH may not).
inline bool
Python(const std::string &script, const std::vector<std::string> &args, std::string *out)
{
   std::vector<std::string> argv = {"/usr/bin/python3", "-c", script};
   argv.insert(argv.end(), args.begin(), args.end());
   return oracle::Run(argv, out);
}

// Fills the primary's store with a pattern that differs in every pixel's bytes.
inline void
PaintStore(const MKSModeInfo &m, uint32 seed)
{
   MKSHostOpsBackingStore s;
   MKSHostOps_GetServerInfo(&s);
   uint8 *base = s.base + m.fbOffset;
   for (uint32 y = 0; y < m.height; y++) {
      for (uint32 x = 0; x < m.width * (m.bpp / 8); x++) {
         base[y * m.bytesPerLine + x] = (uint8)(x * 7 + y * 13 + seed);
      }
   }
   MKSHostOps_UpdateRect(0, 0, (int32)m.width, (int32)m.height);
   MKSHostOps_FlushUpdates();
}

}  // namespace outputs

#endif
