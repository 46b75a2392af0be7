// The start of a disk-library fuzz target: the library initialised once with its log
// silenced, and the process's scratch file that each input is written to.
#ifndef ZV_FUZZ_DISK_H
#define ZV_FUZZ_DISK_H

#include <stdarg.h>

#include "diskLib.h"
#include "fuzzScratch.h"
#include "log.h"

namespace fuzzdisk {

inline const char *
Path(const char *prefix)
{
   static const bool ready = [] {
      Log_RegisterCallbacks([](const char *, va_list) {}, [](const char *, va_list) {});
      DiskLib_Init();
      return true;
   }();
   (void)ready;
   return fuzzscratch::Path(prefix);
}

} // namespace fuzzdisk

#endif /* ZV_FUZZ_DISK_H */
