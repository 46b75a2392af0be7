/*
 * Partition lists of a host device and the layout of a partitionedDevice disk over them,
 * from arbitrary disk contents: the input is the start of a 32 MiB device (zeros after
 * it). Every other partition is selected; the layout must cover the device exactly and
 * map table regions only into the saved tables.
 */
#include <fcntl.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "../lib/disklib/test/devTestUtil.h"
#include "devCreate.h"
#include "devCreateInt.h"
#include "diskLib.h"
#include "fuzzDisk.h"

namespace {

constexpr uint64_t kSectors = 1u << 16;

struct Setup {
   std::string path = fuzzdisk::Path("fuzz_devPartitions");
   disktest::FakeDevices devices;
   Setup()
   {
      disktest::FakeDevice d;
      d.scsi = true;
      d.geoErr = 0;
      d.geo[0] = 4, d.geo[1] = 255, d.geo[2] = 63;
      devices.Add(path, d);
   }
};

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static Setup setup;
   if (size > 1u << 20) {
      return 0;
   }
   int fd = open(setup.path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
   if (fd < 0) {
      return 0;
   }
   bool ok = write(fd, data, size) == (ssize_t)size && ftruncate(fd, kSectors * 512) == 0;
   close(fd);
   if (!ok) {
      return 0;
   }
   DevPartitionList *list = NULL;
   if (DiskLib_IsFailure(GetPartitionList(setup.path.c_str(), &list))) {
      return 0;
   }
   for (uint32 i = 0; i < list->numPartitions; i += 2) {
      list->partitions[i].selected = TRUE;
   }
   DevCreateRegion *regions = NULL;
   uint32 n = 0;
   void *tables = NULL;
   size_t tableBytes = 0;
   if (DiskLib_IsSuccess(DevCreateLayOut(list, &regions, &n, &tables, &tableBytes))) {
      uint64_t total = 0;
      for (uint32 i = 0; i < n; i++) {
         total += regions[i].length;
         if (regions[i].length == 0 ||
             (regions[i].kind == DEVCREATE_REGION_TABLE &&
              (regions[i].offset + regions[i].length) * 512 > tableBytes)) {
            __builtin_trap();
         }
      }
      if (total != list->info->capacity) {
         __builtin_trap();
      }
      free(regions);
      free(tables);
   }
   DevCreate_FreePartitionList(list);
   return 0;
}
