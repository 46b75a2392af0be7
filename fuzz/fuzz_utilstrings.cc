// Names from configuration files and lists stored on one line are outside input: name
// expansion, the one-line string lists, line reading, dotted versions and derived names
// must take any bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "msg.h"
#include "util.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static bool once = [] {
      setenv("HOME", "/fuzz/home", 1);
      setenv("ZV_FUZZ_VAR", "value", 1);
      return true;
   }();
   (void)once;

   std::string text(reinterpret_cast<const char *>(data), size);
   std::string str = text.substr(0, strnlen(text.c_str(), text.size()));

   free(Util_ExpandString(str.c_str()));

   int count = 0;
   std::string line = str;
   char **list = Util_SeparateStrings(line.data(), &count);
   for (int i = 0; i < count; i++) {
      free(list[i]);
   }
   free(list);

   size_t half = str.size() / 2;
   (void)Util_CompareDotted(str.substr(0, half).c_str(), str.substr(half).c_str());
   free(Util_DeriveFileName(str.c_str(), half % 2 ? "n" : nullptr, "ext"));

   if (size > 0) {
      FILE *f = fmemopen(const_cast<uint8_t *>(data), size, "r");
      if (f != nullptr) {
         char *l = nullptr;
         size_t len = 0;
         while (Util_ReadLine(f, &l, 64, &len) == UTIL_READLINE_LINE) {
            free(l);
         }
         fclose(f);
      }
   }
   Msg_Reset(FALSE);
   return 0;
}
