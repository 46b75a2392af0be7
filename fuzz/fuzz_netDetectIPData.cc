// The detection daemon's address-change callback over arbitrary netlink bytes: once
// through the library's message walker, as the daemon's read hands them over, and once
// with the whole input as one message.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "netDetectDaemon.h"

namespace {
void
Drop(const char *)
{
}
} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static bool init;
   if (!init) {
      init = true;
      NetDetect_SetLogFunction(Drop);
      NetDetect_SetLogDetails(TRUE);
   }
   std::vector<uint8_t> buf(data, data + size);
   NetDetectLinuxWalkNetlink(buf.data(), buf.size(), nullptr, -1, 0,
                             NetDetectDaemonProcessIPData);
   NetDetectDaemonProcessIPData(nullptr, buf.data(), (uint32)buf.size());
   return 0;
}
