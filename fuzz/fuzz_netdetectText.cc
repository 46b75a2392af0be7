// Address-list text (zone subnets, rule addresses) and port-range text from the
// configuration; parsed without name lookups.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "netdetect.h"

// Parses the input as an address list, which is cloned, and as port ranges, which feed a filter
// rule.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   // The copy adds the terminating NUL that raw input lacks.
   std::string text(reinterpret_cast<const char *>(data), size);
   NetDetectAddrList *l = NetDetectParseAddrListText(text.c_str());
   NetDetectAddrList *c = NetDetectCloneAddrList(l);
   NetDetectFreeAddrList(c);
   NetDetectFreeAddrList(l);
   NetFilterPortList *p = NetFilterParsePortRanges(text.c_str());
   if (p != nullptr) {
      NetFilterRule rule;
      memset(&rule, 0, sizeof rule);
      rule.proto = 6;
      // Both sides borrow the one list, so it is freed once, through p, after the rule is built.
      rule.localPorts = p;
      rule.remotePorts = p;
      if (p->count < 64) {
         size_t len = 0;
         free(NetFilterBuildAddRule(1, &rule, &len));
      }
   }
   NetFilterFreePortRanges(p);
   return 0;
}
