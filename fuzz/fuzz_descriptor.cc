// Disk descriptors come with disks from anywhere: reading must take any bytes, and a
// descriptor that reads and is written again must read back to the same fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "descriptor.h"
#include "diskLib.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static bool init = DiskLib_Init();
   (void)init;
   Descriptor *d = DescriptorNew("/nonexistent/fuzz.vmdk");
   DescriptorBufferLineState st = {(const char *)data, (const char *)data + size};
   if (DiskLib_IsSuccess(DescriptorParseText(DescriptorReadBufferLine, &st, d))) {
      GrowBuf out;
      GrowBuf_Init(&out);
      if (DiskLib_IsSuccess(DescriptorCompose(d, &out))) {
         Descriptor *again = DescriptorNew("/nonexistent/fuzz.vmdk");
         const char *text = (const char *)GrowBuf_Get(&out);
         DescriptorBufferLineState st2 = {text, text + GrowBuf_GetSize(&out)};
         DiskLibError err = DescriptorParseText(DescriptorReadBufferLine, &st2, again);
         if (DiskLib_IsFailure(err) || again->numExtents != d->numExtents ||
             again->cid != d->cid || again->parentCID != d->parentCID ||
             again->createType != d->createType) {
            abort();
         }
         DescriptorFree(again);
      }
      GrowBuf_Destroy(&out);
   }
   DescriptorFree(d);
   return 0;
}
