// Checkpoint files come from the VM process and from disk: any bytes must restore or fail
// cleanly. Every group of the file is entered and every item it lists is read, blocks in
// pieces, in the file's order and then once more out of order.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "dumper.h"
#include "fuzzScratch.h"
#include "log.h"

namespace {

void Quiet(const char *, va_list) {}

struct Item {
   std::string name;
   int32 i1, i2;
   bool block;
};

void Collect(void *data, const char *name, int32 i1, int32 i2, Bool isBlock, uint64)
{
   static_cast<std::vector<Item> *>(data)->push_back({name, i1, i2, isBlock != 0});
}

void ReadItems(Dumper *d, const std::vector<Item> &items, bool reverse)
{
   for (size_t k = 0; k < items.size(); k++) {
      const Item &it = items[reverse ? items.size() - 1 - k : k];
      if (!it.block) {
         uint8_t v[8];
         Dumper_ReadItem(d, it.name.c_str(), it.i1, it.i2, v, (k % 8) + 1);
         continue;
      }
      uint64 size = DUMPER_ANY_SIZE;
      if (!Dumper_BeginRestoreBlockItem(d, it.name.c_str(), it.i1, it.i2, &size)) {
         continue;
      }
      static uint8_t buf[65536];
      uint64 left = size < (1u << 20) ? size : (1u << 20);  // bounded work per block
      while (left > 0) {
         size_t n = left < sizeof buf ? (size_t)left : sizeof buf;
         if (Dumper_ReadBlockData(d, buf, n) != n) {
            break;
         }
         left -= n;
      }
      Dumper_EndRestoreBlockItem(d);
   }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   logState.logFunc = Quiet;
   logState.warningFunc = Quiet;
   const char *path = fuzzscratch::Path("fuzz_checkpoint");
   FILE *f = fopen(path, "wb");
   if (f == nullptr) {
      return 0;
   }
   fwrite(data, 1, size, f);
   fclose(f);

   Dumper *d = Dumper_Create();
   if (Dumper_BeginRestoreEx(d, path, FALSE, TRUE, NULL) == DUMPER_ERROR_SUCCESS) {
      uint32 n = Dumper_GetGroupCount(d);
      for (uint32 g = 0; g < n; g++) {
         char name[DUMPER_NAME_LEN];
         if (Dumper_GetGroupName(d, g, name) == NULL) {
            continue;
         }
         for (int pass = 0; pass < 2; pass++) {
            if (!Dumper_BeginRestoreGroup(d, name)) {
               break;
            }
            std::vector<Item> items;
            if (pass == 0) {
               Dumper_ItemExists(d, "\x01", -1, -1);  // reads the group ahead
            }
            Dumper_ListItems(d, Collect, &items);
            ReadItems(d, items, pass == 1);
            Dumper_EndRestoreGroup(d, name);
         }
      }
      Dumper_EndRestore(d, FALSE);
   }
   Dumper_Free(d);
   return 0;
}
