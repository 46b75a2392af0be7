// The dictionary forms of key strings come from files and the network: any text must
// import to a key or fail cleanly. (No password is given, so wrapped texts stop before
// the key derivation.)
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "cryptoKey.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   CryptoKey *key = nullptr;
   if (ImportEncryptedKey(reinterpret_cast<const char *>(data), size, nullptr, &key) == 0) {
      char *text = nullptr;
      size_t len = 0;
      if (CryptoKey_Export(key, nullptr, &text, &len) == 0) {
         free(text);
      }
      CryptoKey_Free(key);
   }
   return 0;
}
