// The client's side of the RFB handshake as the server reads it: a 12-byte version,
// then the security choice. Any bytes give a version or a refusal, and a parsed
// version is one of the two forms.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "mksRemoteMgr.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size < 12) {
      return 0;
   }
   uint8_t version[12];
   memcpy(version, data, 12);
   uint32_t major = 0, minor = 0;
   if (MKSRemoteMgr_ParseClientVersion(version, &major, &minor)) {
      if (major > 999 || minor > 999) {
         __builtin_trap();
      }
      bool old = MKSRemoteMgr_IsVersion33(major, minor);
      if (old != (major < 3 || (major == 3 && minor <= 6))) {
         __builtin_trap();
      }
   }
   return 0;
}
