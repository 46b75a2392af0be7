// The proxy's status line comes from the network: any text must parse or be refused with
// a message, and the bypass list (a setting) must split any text.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "cnxInt.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   std::string text(reinterpret_cast<const char *>(data), size);
   char *version = nullptr, *reason = nullptr, *message = nullptr;
   int code = -1;
   int rc = CnxParseHTTPStatusLine(text.c_str(), &version, &code, &reason, &message);
   if (rc == 0 && (version == nullptr || reason == nullptr || code < 0 || code > 999)) {
      abort();
   }
   free(version);
   free(reason);
   free(message);
   size_t half = text.size() / 2;
   std::string list = text.substr(0, half), host = text.substr(half);
   CnxProxyBypassed(list.c_str(), host.c_str());
   return 0;
}
