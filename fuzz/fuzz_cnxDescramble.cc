// The daemon descrambles the "XPAS " text a client sends: any text must be refused or
// descrambled, and scrambling any password must descramble back to it.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "cnx.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   std::string text(reinterpret_cast<const char *>(data), size);
   char *plain = CnxRivur_DescramblePassword(text.c_str(), CNX_RIVUR_SCRAMBLE_KEY);
   free(plain);
   char *scrambled = CnxRivur_ScramblePassword(text.c_str(), CNX_RIVUR_SCRAMBLE_KEY);
   if (scrambled == nullptr) {
      abort();
   }
   char *back = CnxRivur_DescramblePassword(scrambled, CNX_RIVUR_SCRAMBLE_KEY);
   if (back == nullptr || strcmp(back, text.c_str()) != 0) {
      abort();
   }
   free(back);
   free(scrambled);
   return 0;
}
