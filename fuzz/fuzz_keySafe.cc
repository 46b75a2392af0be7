// Key safes and user rings are read from policy files, disk descriptors and encrypted
// dictionaries: any text must import (then export, copy and fail to unlock without keys)
// or fail cleanly.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "cryptoSecret.h"
#include "keySafe.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   const char *text = reinterpret_cast<const char *>(data);
   KeySafe *safe = nullptr;
   if (KeySafe_Import(text, size, &safe) == 0) {
      char *out = nullptr;
      size_t len = 0;
      if (KeySafe_Export(safe, &out, &len) == 0) {
         free(out);
      }
      KeySafe *copy = nullptr;
      if (KeySafe_Clone(safe, &copy) == 0) {
         KeySafe_Destroy(copy);
      }
      KeySafeUserRing *ring = nullptr;
      if (KeySafeUserRing_Create(&ring) == 0) {
         (void)KeySafe_Unlock(nullptr, safe, ring);
         KeySafeUserRing_Destroy(ring);
      }
      KeySafe_Destroy(safe);
   }
   KeySafeUserRing *ring = nullptr;
   if (KeySafeUserRing_Import(text, size, &ring) == 0) {
      char *out = nullptr;
      size_t len = 0;
      if (KeySafeUserRing_Export(ring, TRUE, &out, &len) == 0) {
         Crypto_Free(out, len);
      }
      KeySafeUserRing_Destroy(ring);
   }
   return 0;
}
