// CodeSet_GenericToGeneric on arbitrary bytes: the first byte picks the layer, the mode
// and the pair of encodings. Lenient conversions into UTF-8 must give valid UTF-8, and
// every result ends with four zero bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "codeset.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static const char *const names[] = { "UTF-8", "UTF-16LE", "UTF-16BE", "UTF-32LE",
                                        "ISO-8859-1", "windows-1252", "Shift_JIS", "US-ASCII" };
   if (size < 1) {
      return 0;
   }
   unsigned sel = data[0];
   unsigned mode = sel % 3;
   bool legacy = (sel >> 2) & 1;
   const char *from = names[(sel >> 3) & 7];
   const char *to = (sel & 0x40) ? "UTF-8" : names[((sel >> 3) + 3) & 7];
   char *out = NULL;
   size_t len = 0;

   CodeSet_Init();
   if (legacy) {
      CodeSet_ForceLegacyLayer();
   }
   if (CodeSet_GenericToGeneric(from, (const char *)data + 1, size - 1, to, mode, &out, &len)) {
      if (memcmp(out + len, "\0\0\0\0", 4) != 0) {
         abort();
      }
      if (strcmp(to, "UTF-8") == 0 && !CodeSet_IsValidUtf8(out, len)) {
         abort();
      }
      free(out);
   } else if (mode != 0 && strcmp(from, "UTF-8") == 0 && strcmp(to, "UTF-8") == 0) {
      abort();   /* lenient UTF-8 to UTF-8 always succeeds */
   }
   return 0;
}
