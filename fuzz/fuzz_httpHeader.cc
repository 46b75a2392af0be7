// Response headers come from servers: any bytes must parse or fail without reading past
// the given length, and a text value must point inside the response.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "httpUtil.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   // An exact-size copy, so that a read past the length is caught by the sanitizer.
   std::vector<char> buf(data, data + size);
   const char *resp = buf.data();
   static const char *const names[] = { "Content-Length", "Transfer-Encoding", "Connection",
                                        "Proxy-Connection", "Content-Range", "X" };
   for (const char *name : names) {
      uint64 number = 0;
      const char *text = nullptr;
      void *out = strcmp(name, "Content-Length") == 0 ? (void *)&number : (void *)&text;
      if (Http_GetHeaderValue(resp, size, name, out) && text != nullptr &&
          (text < resp || text > resp + size)) {
         abort();
      }
      uint64 first, last;
      (void)Http_ParseRangeHeader(resp, size, name, &first, &last);
   }
   return 0;
}
