// Dictionary file lines come from files anyone may edit: splitting must take any bytes,
// and a pair written back in its normal form must read back as the same pair.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dictll.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   const char *p = (const char *)data;
   const char *end = p + size;
   while (p != nullptr && p < end) {
      char *line, *name, *value;
      p = DictLL_UnmarshalLine(p, end - p, &line, &name, &value);
      if (name != nullptr) {
         char *out = nullptr;
         size_t outSize = 0;
         FILE *f = open_memstream(&out, &outSize);
         if (!DictLL_WriteLine(f, name, value)) {
            abort();
         }
         fclose(f);
         char *line2, *name2, *value2;
         DictLL_UnmarshalLine(out, outSize, &line2, &name2, &value2);
         // Values holding a NUL byte end there when written as a C string.
         if (name2 == nullptr || strcmp(name, name2) != 0 || strcmp(value, value2) != 0) {
            abort();
         }
         free(line2);
         free(name2);
         free(value2);
         free(out);
      }
      free(line);
      free(name);
      free(value);
   }
   return 0;
}
