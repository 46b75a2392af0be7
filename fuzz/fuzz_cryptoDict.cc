// Crypto dictionary texts come from key files, wrapped data and the network: any bytes
// must import, export and import again to the same text, or fail cleanly.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "cryptoDict.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   CryptoDict *dict = nullptr;
   if (CryptoDict_Import(reinterpret_cast<const char *>(data), size, &dict) != 0) {
      return 0;
   }
   char *text = nullptr;
   size_t len = 0;
   unsigned long n;
   uint8 *bytes;
   size_t blen;
   if (CryptoDict_GetBase64(dict, "data", &bytes, &blen) == 0) {
      free(bytes);
   }
   (void)CryptoDict_GetUint(dict, "rounds", &n);
   if (CryptoDict_Export(dict, FALSE, &text, &len) == 0) {
      CryptoDict *again = nullptr;
      if (CryptoDict_Import(text, len, &again) == 0) {
         char *text2 = nullptr;
         size_t len2 = 0;
         if (CryptoDict_Export(again, FALSE, &text2, &len2) == 0) {
            if (len2 != len || memcmp(text, text2, len) != 0) {
               abort();
            }
            free(text2);
         }
         CryptoDict_Free(again);
      }
      free(text);
   }
   CryptoDict_Free(dict);
   return 0;
}
