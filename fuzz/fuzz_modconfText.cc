// The outside texts the kernel-module library parses, chosen by the first byte: a
// pre-built set's properties, preprocessor output lines, /proc/version, kallsyms lines,
// kernel releases and compiler versions, and Grep_File over a file of the bytes.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "fuzzQuiet.h"
#include "fuzzScratch.h"
#include "log.h"
#include "modconfInt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   FuzzQuietLog();
   if (size == 0 || size > (64u << 10)) {
      return 0;
   }
   std::string text((const char *)data + 1, size - 1);
   const char *t = text.c_str();   /* up to the first NUL, as the library sees C text */
   switch (data[0] % 6) {
   case 0: {
      ModConfProperties p;
      ModConfParseProperties(t, &p);
      ModConfFreeProperties(&p);
      break;
   }
   case 1: {
      char *v = NULL;
      if (ModConfMacroFromLine(t, &v)) {
         free(v);
      }
      break;
   }
   case 2:
      free(ModConfKernelGccVersionFromText(text.data(), text.size()));
      break;
   case 3:
      free(ModConfPageOffsetFromLine(t));
      break;
   case 4: {
      unsigned int n[4];
      uint8 major;
      uint8 minor;
      ModConfParseKernelVersion(t, n);
      ModConfParseGccVersion(t, &major, &minor);
      char *r = ModConfNormalizeRelease(t);
      if (r == NULL) {
         __builtin_trap();
      }
      free(r);
      break;
   }
   default: {
      const char *path = fuzzscratch::Path("fuzz_modconfText");
      FILE *f = fopen(path, "wb");
      fwrite(text.data(), 1, text.size(), f);
      fclose(f);
      Grep_FreeResult(Grep_File(path, "printk", "\n"));
      Grep_FreeResult(Grep_ReadLines(path, " \n"));
      break;
   }
   }
   return 0;
}
