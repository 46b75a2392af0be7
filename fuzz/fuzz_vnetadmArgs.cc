// vnetadm's postinstall argument splitter: any bytes as the option's argument.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "../apps/lanx/posix/vnetadm/cliSplit.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   std::string arg((const char *)data, size);
   std::string c, o, n, part;
   if (CLISplitPostinstall(arg.c_str(), &c, &o, &n, &part)) {
      // Accepted: the three parts and two commas make up the text up to its first NUL.
      std::string whole = arg.c_str();
      if (n.empty() || c.size() + o.size() + n.size() + 2 != whole.size() ||
          whole != c + "," + o + "," + n) {
         abort();
      }
   }
   return 0;
}
