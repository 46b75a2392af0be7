// ISC dhclient lease files and dhcpcd .info files, as the host's DHCP client left them.
#include <arpa/inet.h>
#include <stdint.h>
#include <string.h>

#include "netdetect.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   for (int kind = 0; kind < 2; kind++) {
      NetDetectLinuxAdapter a;
      memset(&a, 0, sizeof a);
      NetDetectAddrVecAdd(&a.addrs, inet_addr("10.0.0.5"));
      if (kind == 0) {
         NetDetectLinuxParseISCLeases(reinterpret_cast<const char *>(data), size, &a);
      } else {
         NetDetectLinuxParseDhcpcdInfo(reinterpret_cast<const char *>(data), size, &a);
      }
      NetDetectAddrVecFree(&a.addrs);
      NetDetectAddrVecFree(&a.dhcpServers);
   }
   return 0;
}
