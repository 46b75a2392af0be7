// Sealed data is read back from files: any bytes must open or fail cleanly, never read
// past the input or hand out plaintext that did not authenticate.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "cryptoKey.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static CryptoKey *key = [] {
      static const uint8_t material[16] = { 7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15 };
      CryptoKey *k = nullptr;
      CryptoKey_Create(CryptoCipherAES_128, material, sizeof material, &k);
      return k;
   }();
   const CryptoKeyedHash *mac = CryptoKeyedHash_HMAC_SHA_1;
   if (size > 0 && (data[0] & 1)) {
      CryptoKeyedHash_FromString("HMAC-SHA-256", &mac);
   }
   uint8 *plain = nullptr;
   size_t plainLen = 0;
   if (CryptoKey_DecryptWithMAC(key, mac, data, size, &plain, &plainLen) == 0) {
      free(plain);
   } else if (plain != nullptr) {
      abort();
   }
   return 0;
}
