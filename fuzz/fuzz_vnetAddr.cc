// The address, mask, MAC and network-name parsers.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "vnlInt.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   std::string s((const char *)data, size);
   uint32 v;
   char buf[18];
   if (VNLIPStr2Int(s.c_str(), &v)) {
      char back[16];
      VNLIPInt2Str(v, back);
      uint32 w;
      if (!VNLIPStr2Int(back, &w) || w != v) abort();
   }
   VNLIsValidSubnetMask(s.c_str());
   if (VNLMACStandardizeFormat(s.c_str(), buf)) {
      char again[18];
      if (!VNLMACStandardizeFormat(buf, again) || strcmp(buf, again) != 0) abort();
   }
   int n = VNLParseVnetName(s.c_str());
   if (n < -1 || n > 255) abort();
   return 0;
}
