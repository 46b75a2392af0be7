// Base-64 texts come from dictionaries and configuration files: decoding any bytes must
// stay inside the buffer it was given, and what decodes must encode back to a text that
// decodes to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base64.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   std::string text(reinterpret_cast<const char *>(data), size);  // NUL-terminated copy

   (void)Base64_IsValidEncoding(text.data(), text.size());
   size_t expect = Base64_DecodedLength(text.data(), text.size());
   (void)expect;

   // Exactly sized buffers, so that any write past them is caught.
   for (size_t room : {size_t(0), size_t(1), size / 2, size}) {
      std::vector<uint8> out(room);
      size_t len = 0;
      if (Base64_Decode(text.c_str(), out.data(), room, &len) && len > room) {
         abort();
      }
   }

   uint8 *bin = nullptr;
   size_t binLen = 0;
   if (Base64_EasyDecode(text.c_str(), &bin, &binLen)) {
      char *again = nullptr;
      if (!Base64_EasyEncode(bin, binLen, &again)) {
         abort();
      }
      uint8 *back = nullptr;
      size_t backLen = 0;
      if (!Base64_EasyDecode(again, &back, &backLen) || backLen != binLen ||
          memcmp(back, bin, binLen) != 0) {
         abort();
      }
      free(back);
      free(again);
      free(bin);
   } else if (bin != nullptr || binLen != 0) {
      abort();
   }
   return 0;
}
