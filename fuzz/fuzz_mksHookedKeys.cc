// The hooked-key list from the UI ("key,modifiers;..."), then key presses against it:
// no key from the list or the presses may reach outside the 512-bit tables.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "mks.h"
#include "mksKeyboard.h"

namespace {

const MKSKeyEnv kEnv = {
   "fuzz",
   [] { return (int)MKS_STATE_WINDOWED; },
   [] { return (Bool)TRUE; },
   [] { return (Bool)TRUE; },
   [](uint16 code, Bool) {
      if (code >= MKS_KEY_CODES) {
         abort();
      }
   },
   [] {}, [] {}, [] {}, [] {},
   [](const char *t) {
      if (strlen(t) > 40) {
         abort();
      }
   },
   [](int) {}, [] {}, [](int) {}, [](int, int, int) {}, [](int, int, int) {},
   [] { return (uint64)0; },
};

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   MKSKB_SetEnv(&kEnv);
   size_t split = size / 2;
   std::string list(reinterpret_cast<const char *>(data), split);
   MKSKB_SetHookedKeys(list.c_str());
   for (size_t i = split; i + 1 < size; i += 2) {
      uint16 code = (uint16)(data[i] | (data[i + 1] & 0x3) << 8);
      MKS_KeyEvent(code, (data[i + 1] & 0x80) != 0);
   }
   MKSKB_ReleaseAllKeys();
   MKSKB_SetHookedKeys(nullptr);
   MKSKB_PowerOn();
   return 0;
}
