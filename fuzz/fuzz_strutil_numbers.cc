// Numbers in configuration values and command lines: the strict converters take any
// text and either fail or give the value the C library reads from the whole text.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "strutil.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   std::string s(reinterpret_cast<const char *>(data), size);
   const char *str = s.c_str();

   int32 i = 0;
   if (StrUtil_StrToInt(&i, str)) {
      char *end;
      errno = 0;
      long v = strtol(str, &end, 0);
      if (*end != '\0' || errno != 0 || v != i) {
         abort();
      }
   }
   uint32 u = 0;
   (void)StrUtil_StrToUint(&u, str);
   size_t z = 0;
   (void)StrUtil_StrToSize(&z, str);
   int64 w = 0;
   if (StrUtil_StrToInt64(&w, str)) {
      char *end;
      errno = 0;
      long long v = strtoll(str, &end, 0);
      if (*end != '\0' || errno != 0 || v != w) {
         abort();
      }
   }
   const char *cur = str;
   if (StrUtil_DecimalStrToUint(&u, &cur) && (cur <= str || cur > str + s.size())) {
      abort();
   }

   size_t index = 0;
   for (int k = 0; k < 64; k++) {
      char *tok = StrUtil_GetNextToken(&index, str, " ,\t");
      if (tok == nullptr) {
         break;
      }
      (void)StrUtil_StrToInt(&i, tok);
      free(tok);
      if (index > s.size()) {
         abort();
      }
   }
   index = 0;
   while (StrUtil_GetNextInt64Token(&w, &index, str, ";")) {
   }
   return 0;
}
