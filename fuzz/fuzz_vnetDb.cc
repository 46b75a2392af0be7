// The networking database parser: any bytes as a database and as a backup file.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "vnlInt.h"

// A scratch file of this run for the rewrite, removed at exit.
static const char *
Scratch()
{
   static std::string path;
   if (path.empty()) {
      char t[] = "/tmp/fuzz_vnetDb.XXXXXX";
      int fd = mkstemp(t);
      if (fd >= 0) close(fd);
      path = t;
      atexit([] { unlink(path.c_str()); });
   }
   return path.c_str();
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   for (int import = 0; import < 2; import++) {
      VNLNetworkConfigurationDB *c = VNLNetCfgLoadFromBuffer((const char *)data, size, import);
      if (c != NULL) {
         uint32 cursor = 0;
         char mac[18], ip[16];
         while (VNLNetCfgEnumDHCPMACToIP(c, 8, &cursor, mac, sizeof mac, ip, sizeof ip)) {
         }
         NetCfgWriteDatabaseFile(c, Scratch(), FALSE);
         VNLNetCfgUnload(&c, FALSE);
      }
   }
   return 0;
}
