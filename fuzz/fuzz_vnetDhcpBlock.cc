// The locator of the library's owned block in a dhcpd.conf.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "vnlInt.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   int64 start, end;
   VNLLocateLanxDHCPBlockInBuffer((const char *)data, size, &start, &end);
   if (start < 0 || end < 0 || (size_t)end > size || (end != 0 && end <= start)) {
      abort();
   }
   return 0;
}
