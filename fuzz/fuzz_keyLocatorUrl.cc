// Key-locator strings come from policy files, disk descriptors, dictionaries and the
// key-locator callback: any text must read to a locator or fail cleanly, and what reads
// must write and read again.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "keyLocator.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   std::string text(reinterpret_cast<const char *>(data), size);
   KeyLocator *l = nullptr;
   if (KeyLocator_Import(text.c_str(), &l) != 0) {
      return 0;
   }
   char *out = nullptr;
   if (KeyLocator_Export(l, &out) == 0) {
      KeyLocator *again = nullptr;
      if (KeyLocator_Import(out, &again) != 0) {
         abort();
      }
      KeyLocator *copy = nullptr;
      if (KeyLocator_Clone(again, &copy) == 0) {
         KeyLocator_Destroy(copy);
      }
      KeyLocator_Destroy(again);
      free(out);
   }
   KeyLocator_Destroy(l);
   return 0;
}
