// cui::SanitizeMessage on error texts as a VM process sends them (status/error/errMsg):
// markers, control bytes and line breaks in any order, truncated anywhere. The result
// must be no longer than the input, hold no control byte other than a line break, and be
// left unchanged by a second pass.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "cuiText.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size == 0) {
      return 0;
   }
   bool oneLine = (data[0] & 1) != 0;
   utf::string in(std::string(reinterpret_cast<const char *>(data + 1), size - 1));
   utf::string out = cui::SanitizeMessage(in, oneLine);
   if (out.size() > in.size()) {
      abort();
   }
   for (unsigned char c : out) {
      if ((c < 0x20 && c != '\n') || c == 0x7f || (oneLine && c == '\n')) {
         abort();
      }
   }
   if (cui::SanitizeMessage(out, oneLine) != out) {
      abort();
   }
   return 0;
}
