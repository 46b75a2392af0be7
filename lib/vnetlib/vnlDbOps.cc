/*
 * Public operations on the networking database file as a whole and on one network's
 * subnet, mask and device node.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "vnlInt.h"
#include "vnlOps.h"

namespace {

// Owns the path string that VNLRootPath hands back and frees it when the scope ends, so the early
// returns below need no cleanup of their own. An instance must not be copied, because both copies
// would free the same p.
struct RootPath {
   char *p;
   explicit RootPath(const char *fixed) : p(VNLRootPath(fixed)) {}
   ~RootPath() { free(p); }
};

} // namespace

extern "C" {

/*
 * The version line of a database file: "VERSION=major,minor" with a major version
 * this library reads (0 or 1).
 */
Bool
VNLNetCfgCheckVersion(const char *path)
{
   static const char *F = "VNLNetCfgCheckVersion";
   FILE *f = fopen(path, "re");
   if (f == NULL) {
      VNLLog(VNL_LOG_ERR, F, "Failed to open database file: %s", path);
      return FALSE;
   }
   char line[VNL_MAX_LINE + 2];
   Bool ok = FALSE;
   if (fgets(line, sizeof line, f) != NULL) {
      unsigned major, minor;
      char tail;
      // Two numbers are enough, with or without a newline after them: "VERSION=1,0" at the end of
      // the file converts 2 items, while the same line with its newline converts 3 because tail
      // takes it. The minor number is not limited, so 1,7 passes and 2,0 is refused.
      if (sscanf(line, "VERSION=%u,%u%c", &major, &minor, &tail) >= 2 && major <= 1) {
         ok = TRUE;
      } else {
         VNLLog(VNL_LOG_ERR, F, "Unsupported or missing version line in: %s", path);
      }
   }
   fclose(f);
   return ok;
}

// The file is tested for first, so a missing database gives FALSE quietly instead of the error
// that VNLNetCfgCheckVersion logs when it cannot open the path.
Bool
VNL_IsNetworkingDBValid(void)
{
   RootPath db(VNL_CONFIG_FILE);
   if (access(db.p, F_OK) != 0) {
      return FALSE;
   }
   return VNLNetCfgCheckVersion(db.p);
}

Bool
VNL_NetworkingDBExists(void)
{
   RootPath db(VNL_CONFIG_FILE);
   return VNLFileExists(-1, VNL_FILE_CUSTOM, db.p);
}

// Moves an existing database aside, creates a new one in its place and moves the old one back if
// the creation fails. Without overwrite, an existing database makes the call fail and stays as it
// is.
Bool
VNL_CreateNetworkingDB(Bool overwrite)
{
   static const char *F = "VNL_CreateNetworkingDB";
   VNL_FUNC_ENTER();
   // A nonzero count means the library is initialized. Replacing the file under it would leave its
   // loaded data out of step with the disk.
   if (VNLLoadCount() != 0) {
      VNLLog(VNL_LOG_ERR, F, "vnetlib is initialized, unload the data structures and delete existing "
                             "networking configuration database before creating new one");
      return FALSE;
   }
   RootPath db(VNL_CONFIG_FILE);
   std::string bak;
   if (access(db.p, F_OK) == 0) {
      if (!overwrite) {
         VNLLog(VNL_LOG_ERR, F, "Existing networking configuration database must be deleted before "
                                "creating new one");
         return FALSE;
      }
      // Finds the lowest free number: with .bak.0 and .bak.1 present, the name ends in .bak.2. If
      // all 100000 names are taken, bak stays empty and the call fails below.
      for (unsigned n = 0; n < 100000; n++) {
         char buf[4096];
         snprintf(buf, sizeof buf, "%s.bak.%u", db.p, n);
         if (access(buf, F_OK) != 0) {
            bak = buf;
            break;
         }
      }
      // The order of the tests matters: an empty name must not reach VNLCreateFile, and the old
      // database is moved only after the backup name could be created.
      if (bak.empty() || !VNLCreateFile(-1, VNL_FILE_CUSTOM, bak.c_str()) ||
          rename(db.p, bak.c_str()) != 0) {
         VNLLog(VNL_LOG_ERR, F, "Failed to backup existing database file, error: %s", strerror(errno));
         return FALSE;
      }
      VNLLog(VNL_LOG_INFO, F, "Renamed database file: %s to: %s", db.p, bak.c_str());
   }
   Bool ok = VNLNetCfgCreateDB(db.p, FALSE);
   // A non-empty bak means the old database was moved away, so it goes back under its own name.
   if (!ok && !bak.empty()) {
      rename(bak.c_str(), db.p);
   }
   return ok;
}

Bool
VNL_DeleteNetworkingDB(void)
{
   if (VNLLoadCount() != 0) {
      VNLLog(VNL_LOG_ERR, "VNL_DeleteNetworkingDB",
             "vnetlib is initialized, unload the data structures and delete existing "
             "networking configuration database before creating new one");
      return FALSE;
   }
   RootPath db(VNL_CONFIG_FILE);
   // Deleting a database that does not exist counts as success; other unlink errors give FALSE.
   return unlink(db.p) == 0 || errno == ENOENT;
}

// Shared body of the two device calls. f is the name of the public function, so log lines show
// what the caller invoked. Every path after VNL_API_ENTER leaves through out, which keeps it
// paired with VNL_API_EXIT.
static Bool
DeviceOp(const char *f, const char *name, Bool create)
{
   VNL_API_ENTER(f);
   Bool ret = FALSE;
   // Declared without a value before the first goto, because C++ does not allow a jump forward
   // over the initialization of a variable that is still in scope at the label.
   int vnet;
   if (!VNLOpsGate(f)) goto out;
   vnet = VNLOpsParseName(f, name);
   if (vnet < 0) goto out;
   ret = create ? VNLCreateFile(vnet, VNL_FILE_DEVICE, NULL) : VNLRemoveFile(vnet, VNL_FILE_DEVICE, NULL);
   if (!ret) {
      VNLLog(VNL_LOG_ERR, f, "Failed to %s lanx device for vnet: %s", create ? "create" : "delete", name);
   }
out:
   VNL_API_EXIT(f);
   return ret;
}

Bool VNL_CreateLanxDevice(const char *name) { return DeviceOp("VNL_CreateLanxDevice", name, TRUE); }
Bool VNL_DeleteLanxDevice(const char *name) { return DeviceOp("VNL_DeleteLanxDevice", name, FALSE); }

// The return value tells whether the check could be made; the answer itself goes into available.
// TRUE with *available FALSE therefore means a completed check of a subnet that is not available.
// On failure *available is not written.
Bool
VNL_CheckSubnetAvailability(const char *name, Bool broadcast, uint32 timeout, uint32 interval,
                            Bool *available)
{
   static const char *F = "VNL_CheckSubnetAvailability";
   VNL_API_ENTER(F);
   Bool ret = FALSE;
   int vnet;
   char sub[16];
   if (!VNLOpsGate(F)) goto out;
   if (name == NULL || available == NULL) {
      VNLLog(VNL_LOG_ERR, F, "Invalid argument - vnet: %p, available: %p", (const void *)name,
             (void *)available);
      goto out;
   }
   vnet = VNLOpsParseName(F, name);
   if (vnet < 0) goto out;
   if (!VNLGetVnetHostOnlySubnet(vnet, sub, sizeof sub)) {
      VNLLog(VNL_LOG_ERR, F, "Failure in getting subnet address");
      goto out;
   }
   *available = VNLPingAndCheckSubnet(sub, broadcast, timeout, interval);
   VNLLog(VNL_LOG_OK, F, "Subnet %s on vnet: %s is %savailable", sub, name, *available ? "" : "not ");
   ret = TRUE;
out:
   VNL_API_EXIT(F);
   return ret;
}

Bool
VNL_GetUnusedSubnet(char *subnet, uint32 subnetSize, char *mask, uint32 maskSize)
{
   static const char *F = "VNL_GetUnusedSubnet";
   VNL_API_ENTER(F);
   Bool ret = FALSE;
   char s[16], m[16];
   if (!VNLOpsGate(F)) goto out;
   VNLLog(VNL_LOG_ARGS, F, "Arguments - s: %p,%u, m: %p,%u", (void *)subnet, subnetSize, (void *)mask,
          maskSize);
   // Both buffers must take 16 bytes however short the address is, because the copies below move
   // the whole 16-byte arrays and not just the strings.
   if (subnet == NULL || mask == NULL || subnetSize < 16 || maskSize < 16) {
      VNLLog(VNL_LOG_ERR, F, "Invalid arguments");
      goto out;
   }
   // The probe fills its own buffers, so a failed probe leaves the caller's untouched.
   ret = VNLSubnetProbe(s, m);
   if (ret) {
      memcpy(subnet, s, sizeof s);
      memcpy(mask, m, sizeof m);
      VNLLog(VNL_LOG_OK, F, "Obtained unused subnet: %s, mask: %s", subnet, mask);
   } else {
      VNLLog(VNL_LOG_ERR, F, "Failed to probe for unused subnet");
   }
out:
   VNL_API_EXIT(F);
   return ret;
}

Bool
VNL_AssignSubnetAddressToVnet(const char *name, Bool overwrite)
{
   static const char *F = "VNL_AssignSubnetAddressToVnet";
   VNL_API_ENTER(F);
   Bool ret = FALSE;
   int vnet;
   char sub[16];
   if (!VNLOpsGate(F)) goto out;
   vnet = VNLOpsParseName(F, name);
   if (vnet < 0) goto out;
   // The presence of HOSTONLY_SUBNET decides whether the network already has a subnet. Keeping it
   // is reported as success, so the result alone does not tell a caller whether a new subnet was
   // assigned.
   if (VNLGetVnetCfg(vnet, "HOSTONLY_SUBNET") != NULL) {
      if (!overwrite) {
         VNLLog(VNL_LOG_INFO2, F, "Not overwriting existing subnet");
         ret = TRUE;
         goto out;
      }
      VNLLog(VNL_LOG_INFO2, F, "Overwriting existing subnet");
   }
   // A failure to get the lock jumps past the unlock below, so VNLNetCfgUnlockConfig runs only for
   // a lock that is held. Code added between the two must not use goto out.
   if (!VNLNetCfgLockConfig()) goto out;
   ret = VNLAssignUnusedSubnetAddressToVNet(vnet);
   if (ret) {
      VNLLog(VNL_LOG_OK, F, "New subnet configured for vnet: %s", name);
      if (VNLGetVnetHostOnlySubnet(vnet, sub, sizeof sub)) {
         VNLLog(VNL_LOG_INFO2, F, "Subnet address: %s", sub);
      }
   } else {
      VNLLog(VNL_LOG_ERR, F, "Failed to assign subnet to vnet: %s", name);
   }
   VNLNetCfgUnlockConfig();
out:
   VNL_API_EXIT(F);
   return ret;
}

// The values index the message arrays in SetAddr and GetAddr, so a new kind or a changed order
// needs a matching change in those arrays and in both switches.
enum AddrKind { ADDR_SUBNET, ADDR_MASK, ADDR_ADAPTER };

// Sets one address of a network or, when value is NULL, removes it. The kind selects both the
// validity check and the function that makes the change.
static Bool
SetAddr(const char *f, const char *name, const char *value, AddrKind kind)
{
   VNL_API_ENTER(f);
   Bool ret = FALSE;
   int vnet;
   if (!VNLOpsGate(f)) goto out;
   VNLLog(VNL_LOG_ARGS, f, "Arguments - vnet: %s, value: %s", name ? name : "(null)", value ? value : "(null)");
   vnet = VNLOpsParseName(f, name);
   if (vnet < 0) goto out;
   // Validation comes before the lock and the switch, so a malformed value is refused before
   // anything changes. A removal has no value to check.
   if (value != NULL) {
      if (kind == ADDR_SUBNET && !VNLIsValidIPAddress(value)) {
         VNLLog(VNL_LOG_ERR, f, "Subnet address is not valid: %s", value);
         goto out;
      }
      if (kind == ADDR_MASK && !VNLIsValidSubnetMask(value)) {
         VNLLog(VNL_LOG_ERR, f, "Specified mask is not valid");
         goto out;
      }
      if (kind == ADDR_ADAPTER && !VNLIsValidIPAddress(value)) {
         VNLLog(VNL_LOG_ERR, f, "Invalid adapter IP address: %s", value);
         goto out;
      }
   }
   if (!VNLNetCfgLockConfig()) goto out;
   switch (kind) {
   case ADDR_SUBNET:
      ret = value ? VNLSetVnetHostOnlySubnet(vnet, value) : VNLRemoveVnetSubnetAddr(vnet);
      break;
   case ADDR_MASK:
      ret = value ? VNLSetVnetHostOnlyNetmask(vnet, value) : VNLRemoveVnetHostOnlyNetmask(vnet);
      break;
   case ADDR_ADAPTER:
      ret = value ? VNLSetVnetVirtAdapterAddr(vnet, value) : VNLRemoveVnetVirtAdapterAddr(vnet);
      break;
   }
   {
      static const char *what[] = {"set the subnet address", "the mask", "adapter address"};
      VNLLog(ret ? VNL_LOG_OK : VNL_LOG_ERR, f, "%s %s %s for vnet: %s", ret ? "Successfully" : "Error",
             ret ? (value ? "set" : "removed") : (value ? "setting" : "removing"), what[kind], name);
   }
   VNLNetCfgUnlockConfig();
out:
   VNL_API_EXIT(f);
   return ret;
}

Bool VNL_SetVnetSubnetAddr(const char *n, const char *v) { return SetAddr("VNL_SetVnetSubnetAddr", n, v, ADDR_SUBNET); }
Bool VNL_SetVnetSubnetMask(const char *n, const char *v) { return SetAddr("VNL_SetVnetSubnetMask", n, v, ADDR_MASK); }
Bool VNL_SetVnetAdapterAddr(const char *n, const char *v) { return SetAddr("VNL_SetVnetAdapterAddr", n, v, ADDR_ADAPTER); }

// Checks first, then deletes. It refuses while a listed service runs or the adapter is not
// disabled, and nothing is removed until those checks have passed. There is no rollback after
// that, so FALSE can mean that nothing was touched or that only some steps succeeded.
Bool
VNL_DeleteVnetFromDatabase(const char *name)
{
   static const char *F = "VNL_DeleteVnetFromDatabase";
   static const struct { uint32 svc; const char *low, *up; } kSvcs[] = {
      {VNL_SVC_BRIDGE, "bridge", "Bridge"}, {VNL_SVC_DHCP, "DHCP", "DHCP"},
      {VNL_SVC_NAT, "NAT", "NAT"}, {VNL_SVC_NETIFUP, "NETIFUP", "NETIFUP"}};
   VNL_API_ENTER(F);
   Bool ret = FALSE, busy = FALSE;
   int vnet, st;
   char an[16];
   if (!VNLOpsGate(F)) goto out;
   if (name == NULL) {
      VNLLog(VNL_LOG_ERR, F, "Invalid argument - lanx: %p", (const void *)name);
      goto out;
   }
   vnet = VNLOpsParseName(F, name);
   if (vnet < 0) goto out;
   for (const auto &s : kSvcs) {
      uint32 state = VNLServiceStatus(vnet, s.svc);
      // An unknown state ends the call at once, whereas a running service only sets busy, so that
      // the remaining services and the adapter are still examined and logged.
      if (state == VNL_SERVICE_STATUS_UNKNOWN) {
         VNLLog(VNL_LOG_ERR, F, "Cannot determine status of %s service on vnet: %s", s.low, name);
         goto out;
      }
      if (state == VNL_SERVICE_RUNNING) {
         VNLLog(VNL_LOG_ERR, F, "%s service is still running on this vnet Cannot delete config information",
                s.up);
         busy = TRUE;
      } else {
         VNLLog(VNL_LOG_INFO2, F, "%s service is not running on vnet: %s", s.up, name);
      }
   }
   if (!VNLGetVnetVirtAdapterName(vnet, an, sizeof an)) {
      VNLLog(VNL_LOG_ERR, F, "Failed to get the name of the hostonly adapter for vnet: %s", name);
      goto out;
   }
   st = VNLAdapterStatus(an);
   // A status of 0 is treated as undetermined, 1 as disabled and every other value as enabled.
   if (st == 0) {
      VNLLog(VNL_LOG_ERR, F, "Could not determine status of hostonly adapter for vnet: %s", name);
      goto out;
   }
   if (st != 1) {
      VNLLog(VNL_LOG_ERR, F, "Hostonly Adapter %s is still enabled on vnet: %s. Cannot delete config information",
             an, name);
      goto out;
   }
   VNLLog(VNL_LOG_INFO2, F, "Hostonly Adapter %s is disabled on vnet: %s", an, name);
   // busy is tested first, so the lock is not requested when a running service already rules out
   // the deletion. ret is still FALSE on this exit.
   if (busy || !VNLNetCfgLockConfig()) goto out;
   ret = TRUE;
   // Every removal runs even after one failed, so that as much as possible goes.
   if (!VNLRemoveBridgeMappingsForVnet(vnet)) {
      VNLLog(VNL_LOG_ERR, F, "Falied to remove brige mappings for vnet: %s", name);
      ret = FALSE;
   }
   // DHCP use is switched off before VNLDHCPUpdateFromConfig runs, because that function writes
   // dhcpd.conf for a network that uses DHCP and removes the files only for one that does not.
   if (!VNLSetVnetUseDHCP(vnet, FALSE, TRUE)) {
      VNLLog(VNL_LOG_ERR, F, "Removing DHCP failed on vnet: %s", name);
      ret = FALSE;
   }
   if (!VNLDHCPUpdateFromConfig(vnet)) {
      VNLLog(VNL_LOG_ERR, F, "Failed to remove DHCP system configuraiton file, for vnet: %s", name);
      ret = FALSE;
   }
   if (!VNLSetVnetUseNAT(vnet, FALSE, TRUE)) {
      VNLLog(VNL_LOG_ERR, F, "Removing NAT failed on vnet: %s, current status unknown", name);
      ret = FALSE;
   }
   if (!VNLNATUpdateFromConfig(vnet)) {
      VNLLog(VNL_LOG_ERR, F, "Failed to remove NAT system configuraiton file, for vnet: %s", name);
      ret = FALSE;
   }
   if (!VNLSetVnetUseAdapter(vnet, FALSE, TRUE)) {
      VNLLog(VNL_LOG_ERR, F, "Failed to delete adapter from configuration");
      ret = FALSE;
   }
   if (!VNLRemoveVnetHostOnlyConfig(vnet)) {
      VNLLog(VNL_LOG_ERR, F, "Failed to delete subnet assignment");
      ret = FALSE;
   }
   if (!VNLRemoveFile(vnet, VNL_FILE_DEVICE, NULL)) {
      VNLLog(VNL_LOG_ERR, F, "Failed to delete lanx device");
      ret = FALSE;
   }
   if (ret) {
      VNLLog(VNL_LOG_OK, F, "Vnet: %s is successfully unconfigured", name);
   } else {
      VNLLog(VNL_LOG_ERR, F, "Not able to delete some configration information for one/more of the "
                             "services for vnet: %s", name);
   }
   VNLNetCfgUnlockConfig();
out:
   VNL_API_EXIT(F);
   return ret;
}

} // extern "C"

extern "C" {

Bool
VNL_ExportDatabaseToFile(const char *path)
{
   static const char *F = "VNL_ExportDatabaseToFile";
   VNL_API_ENTER(F);
   Bool ret = FALSE;
   if (!VNLOpsGate(F)) goto out;
   // The import falls back to the same path, so an export and a later import that both pass NULL
   // meet at the same file.
   if (path == NULL) path = "/tmp/networking_export";
   if (!VNLNetCfgLockConfig()) goto out;
   ret = NetCfgWriteDatabaseFile(NULL, path, TRUE);
   if (ret) {
      VNLLog(VNL_LOG_OK, F, "Exported configuration database to backup file: %s", path);
   } else {
      VNLLog(VNL_LOG_ERR, F, "Failed to export configuration database to backup file:%s", path);
   }
   VNLNetCfgUnlockConfig();
out:
   VNL_API_EXIT(F);
   return ret;
}

// Unlike the export, this does not pass through VNLOpsGate and works whether or not the library is
// loaded. It reads the import file, backs up the current database, writes the new one, restores
// the old one if that write fails, and finally refreshes a loaded cache.
Bool
VNL_ImportDatabaseFromFile(const char *path)
{
   static const char *F = "VNL_ImportDatabaseFromFile";
   VNL_FUNC_ENTER();
   VNLLog(VNL_LOG_INFO2, F, "vnetlib is %sloaded", VNLLoadCount() ? "" : "not ");
   if (path == NULL) path = "/tmp/networking_export";
   if (access(path, F_OK) != 0) {
      VNLLog(VNL_LOG_ERR, F, "Import file does not exist");
      return FALSE;
   }
   RootPath db(VNL_CONFIG_FILE);
   VNLNetworkConfigurationDB *c = NULL;
   // The import file is loaded and cleaned up before the current database is touched, so a file
   // that fails here leaves the database in place. The cleanup runs only on data that loaded.
   Bool ret = VNLNetCfgLoad(path, &c, TRUE) && VNLNetCfgCleanupImport(c);
   std::string bak;
   if (ret && access(db.p, F_OK) == 0) {
      // The replaced database stays beside the new one under the next free number.
      for (unsigned n = 0; n < 100000 && bak.empty(); n++) {
         std::string b = std::string(db.p) + ".bak." + std::to_string(n);
         if (access(b.c_str(), F_OK) != 0) bak = b;
      }
      if (bak.empty() || !VNLCreateFile(-1, VNL_FILE_CUSTOM, bak.c_str()) || rename(db.p, bak.c_str()) != 0) {
         VNLLog(VNL_LOG_ERR, F, "Failed to backup existing database file, error: %s", strerror(errno));
         ret = FALSE;
         bak.clear();
      } else {
         VNLLog(VNL_LOG_INFO, F, "Renamed database file: %s to: %s", db.p, bak.c_str());
      }
   }
   // After a failed write the rename puts the old database back over whatever was written. If
   // there was no database before, the new file is deleted instead, so that no partial one
   // remains.
   if (ret && !NetCfgWriteDatabaseFile(c, db.p, FALSE)) {
      ret = FALSE;
      if (!bak.empty()) {
         if (rename(bak.c_str(), db.p) == 0) {
            VNLLog(VNL_LOG_INFO, F, "Restored database file during error handling");
         } else {
            VNLLog(VNL_LOG_ERR, F, "Failed to restore database file during error handling from: %s to %s",
                   bak.c_str(), db.p);
         }
      } else {
         unlink(db.p);
      }
   }
   // c can be set even though ret is FALSE, for instance after a failed cleanup, so the release
   // depends on the pointer and not on the result.
   if (c != NULL) {
      VNLNetCfgUnload(&c, FALSE);
   }
   // A loaded library takes the imported database as its cache (or the restored file after
   // a failure): its old cache would otherwise answer reads and be written back at unload.
   if (VNLNetCfgLoaded() != NULL) {
      VNLSettingsReset();
      if (!VNLNetCfgReloadLoaded(db.p)) {
         // ret still holds the outcome of the import when the message is chosen, so it must be
         // cleared only afterwards.
         VNLLog(VNL_LOG_ERR, F, ret ? "Failed to load the imported database as the cache"
                                    : "Failed to restore the default database cache, during error handling");
         ret = FALSE;
      }
   }
   if (ret) {
      VNLLog(VNL_LOG_OK, F, "Imported configration data from backup file: %s", path);
   } else {
      VNLLog(VNL_LOG_ERR, F, "Failed to import configuration data from backup file: %s", path);
   }
   return ret;
}

} // extern "C"

extern "C" {

static Bool
GetAddr(const char *f, const char *name, char *buf, uint32 *len, AddrKind kind, Bool useDefault)
{
   static const char *what[] = {"subnet address", "subnet mask", "the adapter address"};
   static const char *got[] = {"Retrieved subnet address: %s, len: %u", "Retrieved subnet mask: %s, len: %u",
                               "Retrieved adapter address: %s, len: %u"};
   VNL_API_ENTER(f);
   Bool ret = FALSE;
   int vnet;
   if (!VNLOpsGate(f)) goto out;
   if (name == NULL || buf == NULL || len == NULL || *len < 16) {
      VNLLog(VNL_LOG_ERR, f, "Invalid argument - vnet: %p, %s: %p, %sLen:%p,%u", (const void *)name,
             kind == ADDR_MASK ? "mask" : "addr", (void *)buf, kind == ADDR_MASK ? "mask" : "addr",
             (void *)len, len ? *len : 0);
      goto out;
   }
   vnet = VNLOpsParseName(f, name);
   if (vnet < 0) goto out;
   // useDefault reaches only the adapter getter; the FALSE passed by the subnet and mask wrappers
   // has no effect.
   switch (kind) {
   case ADDR_SUBNET: ret = VNLGetVnetHostOnlySubnet(vnet, buf, *len); break;
   case ADDR_MASK: ret = VNLGetVnetHostOnlyNetmask(vnet, buf, *len); break;
   case ADDR_ADAPTER: ret = VNLGetVnetVirtAdapterAddr(vnet, buf, *len, useDefault); break;
   }
   if (ret) {
      *len = (uint32)strlen(buf) + 1;
      VNLLog(VNL_LOG_INFO2, f, got[kind], buf, *len);
   } else {
      VNLLog(VNL_LOG_ERR, f, "Failure in getting %s", what[kind]);
   }
out:
   VNL_API_EXIT(f);
   return ret;
}

Bool
VNL_GetVnetSubnetAddr(const char *name, char *buf, uint32 *len)
{
   return GetAddr("VNL_GetVnetSubnetAddr", name, buf, len, ADDR_SUBNET, FALSE);
}

Bool
VNL_GetVnetSubnetMask(const char *name, char *buf, uint32 *len)
{
   return GetAddr("VNL_GetVnetSubnetMask", name, buf, len, ADDR_MASK, FALSE);
}

Bool
VNL_GetVnetAdapterAddr(const char *name, char *buf, uint32 *len, Bool useDefault)
{
   return GetAddr("VNL_GetVnetAdapterAddr", name, buf, len, ADDR_ADAPTER, useDefault);
}

} // extern "C"
