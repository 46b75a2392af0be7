// The remote console's "-@" argument string: any bytes the UI (or anyone starting the
// console) passes must parse or be refused without reading outside the string.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "mksRemoteVmdb.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   std::string s(reinterpret_cast<const char *>(data), size);
   MrVmdbArgs args;
   if (MrVmdb_ParseArgString(s.c_str(), &args)) {
      // A kept value is always shorter than the 64 the field allows.
      if (std::string(args.vm).size() >= 64) {
         __builtin_trap();
      }
   }
   return 0;
}
