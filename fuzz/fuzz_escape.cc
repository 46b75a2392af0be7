// Escaped values come from dictionary lines, product-state fields and descriptors:
// undoing any bytes must stay inside the buffers, and escaping then undoing must give
// the input back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "escape.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size < 1) {
      return 0;
   }
   char esc = static_cast<char>(data[0]);
   const uint8_t *in = data + 1;
   size_t n = size - 1;

   size_t len = 0;
   char *undone = static_cast<char *>(Escape_Undo(esc, in, n, &len));
   if (undone == nullptr || len > n || undone[len] != '\0') {
      abort();
   }
   free(undone);

   int table[256] = {};
   for (size_t i = 0; i < n && i < 16; i++) {
      table[in[i]] = 1;
   }
   table[static_cast<uint8_t>(esc)] = 1;
   char *done = static_cast<char *>(Escape_Do(esc, table, in, n, &len));
   size_t undoneLen = 0;
   undone = static_cast<char *>(Escape_Undo(esc, done, len, &undoneLen));
   if (undone == nullptr || undoneLen != n || memcmp(undone, in, n) != 0) {
      abort();
   }
   free(undone);
   free(done);

   free(Escape_Sh(in, n, &len));
   free(Escape_StripCR(in, n, &len));

   std::string c(reinterpret_cast<const char *>(in), n);
   size_t before = strlen(c.c_str());
   Escape_UnescapeCString(&c[0]);
   if (strlen(c.c_str()) > before) {
      abort();
   }
   return 0;
}
