// Key-map files named by a VM's settings: any text either gives a sorted map whose
// lookups answer, or no map.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "fuzzScratch.h"
#include "msg.h"
#include "vncKeyMap.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   const char *path = fuzzscratch::Path("fuzzKeyMap");
   FILE *f = fopen(path, "wb");
   if (f == nullptr) {
      return 0;
   }
   fwrite(data, 1, size, f);
   fclose(f);
   VNCKeyMap *map = VNCKeyMap_Load(path);
   if (map != nullptr) {
      for (uint32_t i = 0; i < map->numEntries; i++) {
         if (i > 0 && map->entries[i - 1].keysym > map->entries[i].keysym) {
            __builtin_trap();
         }
         if (VNCKeyMap_Lookup(map, map->entries[i].keysym) == 0 &&
             (map->entries[i].scancode & 0xFFFF) != 0) {
            // Equal keysyms may answer with another entry's code, never with none
            // unless that one is 0 too; only a wholly missing keysym answers 0.
            bool anyZero = false;
            for (uint32_t j = 0; j < map->numEntries; j++) {
               anyZero |= map->entries[j].keysym == map->entries[i].keysym &&
                          (map->entries[j].scancode & 0xFFFF) == 0;
            }
            if (!anyZero) {
               __builtin_trap();
            }
         }
      }
      VNCKeyMap_Free(map);
   }
   Msg_Reset(FALSE);
   return 0;
}
