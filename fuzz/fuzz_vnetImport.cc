// The import of a backup from any bytes (current and legacy forms), into an unloaded and
// into a loaded library over a private root: an import that succeeds leaves a database
// with a supported version line, one that fails leaves the old database as it was.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "vnetlib.h"
#include "vnlInt.h"
#include "vnlOps.h"

namespace {

const char kOld[] = "VERSION=1,0\nanswer VNET_1_HOSTONLY_SUBNET 192.168.7.0\nadd_bridge_mapping eth0 2\n";

std::string gRoot;

void
Put(const std::string &path, const void *data, size_t len)
{
   std::ofstream(path, std::ios::binary | std::ios::trunc).write((const char *)data, (std::streamsize)len);
}

std::string
Slurp(const std::string &path)
{
   std::ifstream f(path, std::ios::binary);
   std::stringstream ss;
   ss << f.rdbuf();
   return ss.str();
}

void
MakeRoot()
{
   char t[] = "/tmp/fuzz_vnetImport.XXXXXX";
   if (mkdtemp(t) == NULL) abort();
   gRoot = t;
   for (const char *d : {"/etc", "/etc/zorvik", "/var", "/var/log"}) mkdir((gRoot + d).c_str(), 0755);
   VNL_SetRoot(gRoot.c_str());
   atexit([] {
      std::string cmd = "rm -rf '" + gRoot + "'";
      if (system(cmd.c_str()) != 0) {
      }
   });
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (gRoot.empty()) MakeRoot();
   const std::string db = gRoot + "/etc/zorvik/networking", bak = db + ".bak.0", in = gRoot + "/backup";
   Put(db, kOld, sizeof kOld - 1);
   unlink(bak.c_str());
   Put(in, data, size);
   // The low bit of the first byte picks a loaded library; the rest is the backup.
   bool loaded = size > 0 && (data[0] & 1) != 0;
   if (loaded && !VNL_Load()) abort();
   Bool ok = VNL_ImportDatabaseFromFile(in.c_str());
   if (loaded) {
      // The cache the import left must answer and be written back without trouble.
      const char *v;
      VNL_VnetCfgGetAnswer("VNET_1_HOSTONLY_SUBNET", &v);
      VNL_Unload();
   }
   if (ok) {
      if (!VNLNetCfgCheckVersion(db.c_str())) abort();
      if (Slurp(bak) != kOld) abort();
   } else {
      // A loaded library writes its cache back compacted: the same records, maybe reordered.
      std::string now = Slurp(db);
      if (loaded ? now.find("answer VNET_1_HOSTONLY_SUBNET 192.168.7.0\n") == std::string::npos ||
                      now.find("add_bridge_mapping eth0 2\n") == std::string::npos
                 : now != kOld) {
         abort();
      }
   }
   return 0;
}
