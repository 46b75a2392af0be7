// The connection data of a hand-off comes from another process: any bytes (cut to 1023)
// must split into strings that lie inside the data.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "cnxInt.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   size_t n = size > CNX_LINE_SIZE - 1 ? CNX_LINE_SIZE - 1 : size;
   std::vector<char> buf(n + 1);
   memcpy(buf.data(), data, n);
   CnxHandoffData d;
   Bool ok = CnxSplitHandoffData(buf.data(), n, &d);
   const char *fields[] = { d.user, d.address, d.args };
   for (const char *f : fields) {
      if (f != nullptr && (f < buf.data() || f + strlen(f) > buf.data() + n)) {
         abort();
      }
   }
   if (ok != (d.user != nullptr && d.address != nullptr)) {
      abort();
   }
   return 0;
}
