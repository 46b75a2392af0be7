// The module list file of arbitrary bytes: it reads as a list of modules or as none,
// never crashes, leaks or reaches for another file or the network.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "fuzzQuiet.h"
#include "fuzzScratch.h"
#include "log.h"
#include "modconf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   FuzzQuietLog();
   if (size > (64u << 10)) {
      return 0;
   }
   const char *path = fuzzscratch::Path("fuzz_modconfList");
   FILE *f = fopen(path, "wb");
   fwrite(data, 1, size, f);
   fclose(f);
   GList *list = ModConf_ReadModuleList(path);
   for (GList *l = list; l != NULL; l = l->next) {
      ModConfModule *m = (ModConfModule *)l->data;
      if (m->name == NULL || m->description == NULL || m->key == NULL) {
         __builtin_trap();
      }
   }
   ModConf_FreeModuleList(list);
   return 0;
}
