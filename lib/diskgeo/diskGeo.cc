/*
 * Geometry of virtual disks by adapter type.
 */
#define ZV_SOURCE_FILE "lib/diskgeo/diskGeo"

#include "diskGeo.h"
#include "vm_assert.h"

namespace {

// Turns a capacity in sectors into cylinders, heads and sectors per track by a rule chosen from
// the adapter type. IDE is worked out in each function, while the other types go through
// ScsiGeometry. Cylinders are rounded down, so a capacity below one cylinder gives zero, which
// callers see as FALSE or 0.
enum { IDE = 1, BUSLOGIC = 2, LSILOGIC = 3, LEGACYKELMO = 4 };

/* 64/32, then 128/32, then 255/63, moving on while the cylinders exceed the limit. */
void
ScsiGeometry(SectorType capacity, uint64 limit, DiskGeometry *geo)
{
   // Each divisor is heads times sectors: 64*32, 128*32, 255*63. With limit 1023, 4194304 sectors
   // give 2048, then 1024 cylinders, both too many, and end at 261/255/63; the last shape has no
   // limit.
   uint64 cyl = capacity / 2048;
   geo->heads = 64;
   geo->sectors = 32;
   if (cyl > limit) {
      cyl = capacity / 4096;
      geo->heads = 128;
      if (cyl > limit) {
         cyl = capacity / 16065;
         geo->heads = 255;
         geo->sectors = 63;
      }
   }
   geo->cylinders = (uint32)cyl;
}

} // namespace

Bool
DiskGeo_GetGeometry(uint32 adapterType, SectorType capacity, DiskGeometry *geo)
{
   switch (adapterType) {
   case IDE:
      geo->heads = 16;
      geo->sectors = 63;
      // The cap starts where the quotient would reach 16384, as 16384 * 1008 is 16515072.
      geo->cylinders = capacity > 16515071 ? 16383 : (uint32)(capacity / 1008);
      break;
   case BUSLOGIC:
   case LSILOGIC:
   case LEGACYKELMO:
      ScsiGeometry(capacity, 1023, geo);
      break;
   default:
      NOT_REACHED();
   }
   if (geo->cylinders == 0) {
      return FALSE;
   }
   return (uint64)geo->cylinders * geo->heads * geo->sectors <= capacity;
}

Bool
DiskGeo_GetLegacyGeometry(uint32 adapterType, SectorType capacity, SectorType *usable,
                          DiskGeometry *geo)
{
   switch (adapterType) {
   case IDE:
      // This is 16383 * 1008. From here on the whole capacity counts as usable; below, it is cut
      // to full cylinders, so 2000 sectors give 1008.
      if (capacity >= CONST64U(16514064)) {
         geo->cylinders = 16383;
         geo->heads = 16;
         geo->sectors = 63;
         *usable = capacity;
         return TRUE;
      }
      geo->heads = 16;
      geo->sectors = 63;
      geo->cylinders = (uint32)(capacity / 1008);
      break;
   case BUSLOGIC:
      ScsiGeometry(capacity, 1023, geo);
      break;
   default:
      NOT_REACHED();
   }
   *usable = (uint32)(geo->cylinders * geo->heads * geo->sectors);
   return geo->cylinders != 0;
}

uint32
DiskGeo_GetLBAGeometry(uint32 adapterType, SectorType capacity, DiskGeometry *geo)
{
   if (adapterType != IDE) {
      return DiskGeo_GetGeometry(adapterType, capacity, geo) ? geo->cylinders : 0;
   }
   // Each limit is 1024 * heads * 63, which keeps cylinders at 1024 or fewer: 2000000 sectors take
   // 32 heads and 992 cylinders.
   static const struct {
      uint64 limit;
      uint32 heads;
   } steps[] = {{1032192, 16}, {2064384, 32}, {4128768, 64}, {8257536, 128}};
   geo->heads = 255;
   if (capacity < CONST64U(0x100000000)) {
      for (const auto &s : steps) {
         if (capacity <= s.limit) {
            geo->heads = s.heads;
            break;
         }
      }
   }
   geo->sectors = 63;
   geo->cylinders = (uint32)(capacity / ((uint64)geo->heads * 63));
   return geo->cylinders;
}

Bool
DiskGeo_Equal(const DiskGeometry *a, const DiskGeometry *b)
{
   return a->cylinders == b->cylinders && a->heads == b->heads && a->sectors == b->sectors;
}
