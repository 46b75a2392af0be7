// rtnetlink dump replies walked with the address, route and link callbacks.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "netdetect.h"

// Walks the same bytes three times over one shared adapter set, so a later callback meets whatever
// the earlier ones left there.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   NetDetectLinuxAdapterSet set;
   memset(&set, 0, sizeof set);
   set.sock = -1;
   NetDetectLinuxWalkNetlink(data, size, &set, 296, 0, NetDetectLinuxAddrCallback);
   NetDetectLinuxWalkNetlink(data, size, &set, -1, 0, NetDetectLinuxRouteCallback);
   NetDetectLinuxWalkNetlink(data, size, &set, 296, 7, NetDetectLinuxLinkCallback);
   // The vectors belong to elements of the array, so they are released before it.
   for (uint32_t i = 0; i < set.count; i++) {
      NetDetectAddrVecFree(&set.adapters[i].addrs);
      NetDetectAddrVecFree(&set.adapters[i].gateways);
   }
   free(set.adapters);
   return 0;
}
