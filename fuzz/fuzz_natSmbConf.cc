// The smb.conf reader: the input as the file's text, parsed into the WINS list.
#include "fuzzNat.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   FuzzNat_Setup();
   uint32_t list[4] = { 0, 0, 0, 0 };
   int n = Netbios_ParseSmbConf(reinterpret_cast<const char *>(data), size, list, 0);
   if (n < 0 || n > 4) {
      __builtin_trap();
   }
   return 0;
}
