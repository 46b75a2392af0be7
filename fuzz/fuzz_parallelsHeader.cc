// A Parallels 2.x sparse image of arbitrary bytes is opened as a disk and read at its
// start and end, and opened as a bare extent (which skips the split-disk probe): every
// file must open or fail cleanly, never crash, read outside its buffers or leak.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "diskLib.h"
#include "extent.h"
#include "fuzzDisk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size > (1u << 20)) {
      return 0;
   }
   const char *p = fuzzdisk::Path("fuzz_parallels");
   FILE *f = fopen(p, "wb");
   fwrite(data, 1, size, f);
   fclose(f);

   DiskHandle h = nullptr;
   if (DiskLib_Open(p, DISKLIB_OPEN_RDONLY, nullptr, &h) == DISKLIBERR_SUCCESS) {
      DiskLibInfo *info = nullptr;
      SectorType cap = 0;
      if (DiskLib_GetInfo(h, &info) == DISKLIBERR_SUCCESS) {
         cap = info->capacity;
         DiskLib_FreeInfo(info);
      }
      std::vector<uint8_t> buf(64 * 512);
      SectorType n = cap < 64 ? cap : 64;
      if (n > 0) {
         (void)DiskLib_Read(h, 0, n, buf.data(), nullptr, nullptr);
         (void)DiskLib_Read(h, cap - 1, 1, buf.data(), nullptr, nullptr);
      }
      DiskLib_Close(h);
   }

   std::string text = std::string(" \"") + p + "\" ";
   DiskExtent *e = nullptr;
   if (parallelsSparseExtentInterface.open(DISKLIB_OPEN_RDONLY, EXTENT_ACCESS_RDONLY,
                                           text.c_str(), "", DISKLINK_EXTENT_AREA_SIZE, 0, 0,
                                           nullptr, &e) == DISKLIBERR_SUCCESS) {
      DiskLibExtentInfo *info = nullptr;
      if (parallelsSparseExtentInterface.getInfo(e, &info) == DISKLIBERR_SUCCESS) {
         DiskLibExtentInfo_Free(info);
      }
      ExtentDescriptorParams *params = nullptr;
      if (parallelsSparseExtentInterface.getDescriptorParams(e, &params) ==
          DISKLIBERR_SUCCESS) {
         ExtentDescriptorParams_Free(params);
      }
      parallelsSparseExtentInterface.close(e);
   }
   return 0;
}
