/*
 * Partition tables from arbitrary disk contents: the input is the disk (short inputs read
 * as zeros past their end), and the guess of a geometry runs on its first sector.
 */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "partition.h"

namespace {

struct Disk {
   const uint8_t *data;
   size_t size;
};

Bool
Reader(void *source, SectorType first, uint32 count, void *buf)
{
   const Disk *d = (const Disk *)source;
   /* Keep the disk small so that chains into far sectors stay cheap. */
   if (first > (1u << 16) || count > 64) {
      return FALSE;
   }
   uint8_t *out = (uint8_t *)buf;
   memset(out, 0, (size_t)count * 512);
   uint64_t off = first * 512;
   if (off < d->size) {
      size_t n = d->size - off < (uint64_t)count * 512 ? (size_t)(d->size - off) : count * 512;
      memcpy(out, d->data + off, n);
   }
   return TRUE;
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   Disk d = {data, size};
   PartitionList *list = Partition_ReadList(Reader, &d);
   if (list != NULL) {
      for (PartitionRecord *r = list->first; r != NULL; r = r->next) {
         (void)Partition_TypeName(r->kind, r->typeId);
         Partition_Hide(list, r);
      }
      Partition_FreeList(list);
   }
   uint8_t mbr[512] = {};
   memcpy(mbr, data, size < 512 ? size : 512);
   DiskGeometry g;
   (void)Partition_GuessGeometry(mbr, 1u << 20, &g);
   return 0;
}
