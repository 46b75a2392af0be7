// The daemon's configuration tokenizer: every line either names the key with a value
// that fits the buffer, is not the key's, or stops the search; never a read past the line.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "rivur.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   // The first line is the key asked for, the rest the file's lines.
   std::string text(reinterpret_cast<const char *>(data), size);
   size_t nl = text.find('\n');
   std::string key = nl == std::string::npos ? "rivur.soapServer" : text.substr(0, nl);
   std::string rest = nl == std::string::npos ? text : text.substr(nl + 1);
   size_t start = 0;
   while (start <= rest.size()) {
      size_t end = rest.find('\n', start);
      std::string line = rest.substr(start, end == std::string::npos ? std::string::npos
                                                                      : end - start + 1);
      for (size_t cap : {(size_t)1, (size_t)7, (size_t)8192}) {
         std::string value(cap, '\x7f');
         int r = ZorRivurConfigMatchLine(line.c_str(), key.c_str(), &value[0], cap);
         if (r < -1 || r > 1) {
            __builtin_trap();
         }
         if (r == 1 && strnlen(value.c_str(), cap) >= cap) {
            __builtin_trap();
         }
      }
      if (end == std::string::npos) {
         break;
      }
      start = end + 1;
   }
   return 0;
}
