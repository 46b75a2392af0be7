// A sparse extent file of arbitrary bytes is opened read-only and read through, then
// opened for writing (which runs the checker) and, where it opens, written to and closed,
// and opened without I/O set-up to be checked and repaired: every file must open or fail
// cleanly, never crash or leak.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "diskLib.h"
#include "fuzzDisk.h"
#include "sparseExtentInt.h"

namespace {

void ReadSome(DiskExtent *e)
{
   /*
    * Naming a function of the sparse extent's own file also makes a static link take its
    * record rather than the library's weak stand-in.
    */
   (void)SparseExtentCapacity(SparseOf(e));
   DiskLibExtentInfo *info = nullptr;
   if (sparseExtentInterface.getInfo(e, &info) == DISKLIBERR_SUCCESS) {
      DiskLibExtentInfo_Free(info);
   }
   uint32 frag, alloc;
   (void)sparseExtentInterface.fragmentation(e, &frag, &alloc);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size > (1u << 20)) {
      return 0;
   }
   const char *p = fuzzdisk::Path("fuzz_sparseOpen");
   static SectorType (*const keep)(const SparseExtent *) = SparseExtentCapacity;
   (void)keep;
   FILE *f = fopen(p, "wb");
   fwrite(data, 1, size, f);
   fclose(f);
   std::string text = std::string("\"") + p + "\"";
   /* Legacy-format bytes are also tried as a Grelt-sparse extent (4096-entry tables). */
   bool legacy = size >= 4 && memcmp(data, "COWD", 4) == 0;
   for (uint32 round = 0; round < (legacy ? 6u : 3u); round++) {
      uint32 flags = round % 3 == 0 ? (uint32)DISKLIB_OPEN_RDONLY
                     : round % 3 == 1 ? 0u : (uint32)DISKLIB_OPEN_NOIO;
      if (round == 3) {
         text += " greltSparse";
      }
      DiskExtent *e = nullptr;
      DiskLibError err = sparseExtentInterface.open(flags, EXTENT_ACCESS_RW, text.c_str(), "",
                                                    DISKLINK_EXTENT_AREA_SIZE, 0, 0, nullptr,
                                                    &e);
      if (err != DISKLIBERR_SUCCESS) {
         continue;
      }
      SparseExtent *se = SparseOf(e);
      /* Keep the fuzzer's files small: skip disks whose tables would be huge. */
      if (se->md && se->md->numGDEs < 4096) {
         ReadSome(e);
         void *res = nullptr;
         if (sparseExtentInterface.check(e, 0, &res) == DISKLIBERR_SUCCESS && res) {
            sparseExtentInterface.freeCheckResult(res);
         }
      } else if (flags == DISKLIB_OPEN_NOIO &&
                 SparseExtentNumGDEs(se) < 4096) {
         /* Without I/O set-up the checker still runs, and its repair writes the file. */
         void *res = nullptr;
         if (sparseExtentInterface.check(e, 0, &res) == DISKLIBERR_SUCCESS && res) {
            (void)sparseExtentInterface.repair(e, res);
            sparseExtentInterface.freeCheckResult(res);
         }
      }
      sparseExtentInterface.close(e);
   }
   return 0;
}
