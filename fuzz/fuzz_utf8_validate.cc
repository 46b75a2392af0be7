// The UTF-8 validator against the reference decoder, and Unicode allocation of the same
// bytes: valid input is copied byte for byte, invalid input still yields valid UTF-8.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codeset.h"
#include "unicode.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static bool init = (CodeSet_Init(), true);
   (void)init;
   bool valid = CodeSet_IsValidUtf8((const char *)data, size);

   std::vector<uint32> out(size + 1);
   const uint8 *s = data;
   uint32 *d = out.data();
   int r = Utf_Convert8To32(&s, data + size, &d, out.data() + out.size(), UTF_STRICT);
   if (valid != (r == UTF_CONV_OK)) {
      abort();
   }
   if (memchr(data, 0, size) == NULL) {
      Unicode u = Unicode_AllocWithLength(data, size, STRING_ENCODING_UTF8);
      size_t len = strlen(u);
      if (!CodeSet_IsValidUtf8(u, len) || (valid && (len != size || memcmp(u, data, size)))) {
         abort();
      }
      Unicode_Free(u);
   }
   return 0;
}
