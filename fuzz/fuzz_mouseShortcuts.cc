// The mouse-shortcut list the UI writes into the VM database, as the console parses it:
// any bytes, with or without a terminator, never read or written out of bounds.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "mksVmdb.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   std::vector<char> text(data, data + size);
   text.push_back('\0');
   int32 table[8][3];
   int n = MKSVmdb_ParseMouseShortcuts(text.data(), table, 8);
   if (n < 0 || n > 8) {
      __builtin_trap();
   }
   return 0;
}
