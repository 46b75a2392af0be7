// The scratch file a fuzz target writes each input to before opening it as a file: made
// once under /tmp from a name prefix, removed when the process ends.
#ifndef ZV_FUZZ_SCRATCH_H
#define ZV_FUZZ_SCRATCH_H

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

namespace fuzzscratch {

/* The path of this process's scratch file "/tmp/<prefix>XXXXXX" (made on the first call). */
inline const char *
Path(const char *prefix)
{
   static std::string path;
   if (path.empty()) {
      std::string tmpl = std::string("/tmp/") + prefix + "XXXXXX";
      int fd = mkstemp(&tmpl[0]);
      if (fd >= 0) {
         close(fd);
      }
      path = tmpl;
      atexit([] { unlink(path.c_str()); });
   }
   return path.c_str();
}

} // namespace fuzzscratch

#endif /* ZV_FUZZ_SCRATCH_H */
