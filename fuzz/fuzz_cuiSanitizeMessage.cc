// cui::SanitizeMessage on error texts as a VM process sends them (status/error/errMsg):
// markers, control bytes, line breaks and invalid UTF-8 in any order, truncated anywhere.
// The result must be valid UTF-8, no longer than the input with each byte replaced by
// U+FFFD (three bytes), hold no control byte other than a line break, and be left
// unchanged by a second pass.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include <glib.h>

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
   if (out.size() > 3 * in.size() || !g_utf8_validate(out.data(), out.size(), nullptr)) {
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
