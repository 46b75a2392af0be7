/*
 * NAT configuration: the NAT parameters of a network with their defaults, its port
 * forwards, and nat.conf, which the library owns whole. The previous file is kept as
 * nat.conf.bak; the new one is written beside it and renamed over it.
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "strutil.h"
#include "vnlInt.h"

namespace {

// One row per parameter id: the name is the quoted text put into log messages, the key is what the
// per-network settings calls receive. The order of the rows follows the ids, so a row's place in
// the table is part of its meaning.
struct Param {
   const char *name;
   const char *key;
};

// Indexed by id minus 13859, so the nine rows must stay in step with InRange: id 13862 gives index
// 3, the configport row. Moving or dropping a row would pair the later ids with the wrong names
// and keys.
const Param kParams[] = {
   {"\"gateway ip\"", "NAT_PARAM_GATEWAY_IP"},
   {"\"gateway netmask\"", "NAT_PARAM_INT_GATEWAY_IPSUBNETMASK"},
   {"", ""},
   {"\"configport\"", "NAT_PARAM_CONFIG_PORT"},
   {"\"activeFTP\"", "NAT_PARAM_ACTIVE_FTP"},
   {"\"allowAnyOUI\"", "NAT_PARAM_ALLOW_ANY_OUI"},
   {"\"device\"", "NAT_PARAM_DEVICE"},
   {"\"timeout\"", "NAT_PARAM_UDP_TIMEOUT"},
   {"", ""},
};

// Guards each index into kParams. Both bounds are inclusive and span nine ids, which gives indexes
// 0 to 8; a change to the table's length has to change them as well.
bool
InRange(uint32 id)
{
   return id >= 13859 && id <= 13867;
}

} // namespace

extern "C" {

// Translates the external numbering into this library's ids. A number without a case, such as
// 9028, is logged and comes back as VNL_NAT_PARAM_NONE, so a caller tests for that value.
uint32
VNLNATMapIntParamID(uint32 ext)
{
   switch (ext) {
   case 9027: return VNL_NAT_PARAM_GATEWAY_IP;
   case 9030: return VNL_NAT_PARAM_CONFIG_PORT;
   case 9031: return VNL_NAT_PARAM_ACTIVE_FTP;
   case 9032: return VNL_NAT_PARAM_ALLOW_ANY_OUI;
   case 9033: return VNL_NAT_PARAM_UDP_TIMEOUT;
   default:
      VNLLog(VNL_LOG_ERR, __func__, "Could not map external paramID: %u", ext);
      return VNL_NAT_PARAM_NONE;
   }
}

// An id out of range gives an empty string and not NULL, so the result can go into a %s at once.
// VNLNATSetParameter relies on this when it fetches the name before it has checked the id.
const char *
VNLNATParamName(uint32 id)
{
   return InRange(id) ? kParams[id - 13859].name : "";
}

// Unlike the name lookup, an id out of range gives NULL here. VNLNATGetParameter and
// VNLNATRemoveParam read the first character of the result, which is why they run InRange
// beforehand.
const char *
VNLNATParamKey(uint32 id)
{
   return InRange(id) ? kParams[id - 13859].key : NULL;
}

// Builds the default in a local string and copies it out only at the end, so a failed lookup or a
// short buffer leaves buf unchanged. Gateway, netmask and device are derived from the network
// itself; the other defaults are constants.
Bool
VNLNATGetParamDefault(int vnet, uint32 id, char *buf, size_t size)
{
   static const char *F = "VNLNATGetParamDefault";
   std::string v;
   switch (id) {
   case VNL_NAT_PARAM_GATEWAY_IP: {
      char s[16];
      uint32 a;
      if (!VNLGetVnetHostOnlySubnet(vnet, s, sizeof s) || !VNLIPStr2Int(s, &a)) {
         VNLLog(VNL_LOG_ERR, F, "Could not get subnet address for vnet: %d", vnet);
         return FALSE;
      }
      char o[16];
      VNLIPInt2Str(a + 2, o);
      v = o;
      break;
   }
   case VNL_NAT_PARAM_GATEWAY_NETMASK: {
      char m[16];
      if (!VNLGetVnetHostOnlyNetmask(vnet, m, sizeof m)) {
         VNLLog(VNL_LOG_ERR, F, "Could not get subnet netmask for vnet: %d", vnet);
         return FALSE;
      }
      v = m;
      break;
   }
   case VNL_NAT_PARAM_DEVICE: {
      char d[16];
      if (!VNLFormatVnetName(vnet, d, sizeof d)) {
         VNLLog(VNL_LOG_ERR, F, "Could not get lanx name for vnet: %d", vnet);
         return FALSE;
      }
      // The string from VNLRootPath belongs to this function, so it is copied into v before it is
      // freed.
      char *dev = VNLRootPath("/dev");
      v = std::string(dev) + "/" + d;
      free(dev);
      break;
   }
   case VNL_NAT_PARAM_CONFIG_PORT: v = "33445"; break;
   case VNL_NAT_PARAM_ACTIVE_FTP:
   case VNL_NAT_PARAM_ALLOW_ANY_OUI: v = "1"; break;
   case VNL_NAT_PARAM_UDP_TIMEOUT: v = "60"; break;
   default:
      VNLLog(VNL_LOG_ERR, F, "Unrecognized NAT parameter ID: %d", (int)id);
      return FALSE;
   }
   // The size must cover the terminating NUL too: the default "33445" needs a buffer of at least
   // six bytes.
   if (v.size() + 1 > size) {
      VNLLog(VNL_LOG_ERR, F, "Insufficient space to store NAT param %d.", (int)id);
      return FALSE;
   }
   memcpy(buf, v.c_str(), v.size() + 1);
   VNLLog(VNL_LOG_INFO2, F, "Default value of NAT parameter: %s is: %s for vnet: %d",
          VNLNATParamName(id), buf, vnet);
   return TRUE;
}

// Looks in the network's stored settings first and falls back to VNLNATGetParamDefault only when
// useDefault is set. A stored value that does not fit in buf is a failure and does not fall back
// to the default.
Bool
VNLNATGetParameter(int vnet, uint32 id, Bool useDefault, char *buf, size_t size)
{
   static const char *F = "VNLNATGetParameter";
   if (!InRange(id)) {
      VNLLog(VNL_LOG_ERR, F, "Unrecognized NAT parameter ID: %d", (int)id);
      return FALSE;
   }
   const char *key = VNLNATParamKey(id);
   const char *v = *key ? VNLGetVnetCfg(vnet, key) : NULL;
   if (v) {
      if (strlen(v) + 1 > size) {
         VNLLog(VNL_LOG_ERR, F, "Insufficient space to store NAT param %d.", (int)id);
         return FALSE;
      }
      memcpy(buf, v, strlen(v) + 1);
      VNLLog(VNL_LOG_INFO2, F, "Value of NAT parameter: %s is: %s for vnet: %d", VNLNATParamName(id), v, vnet);
      return TRUE;
   }
   VNLLog(VNL_LOG_INFO2, F, "Value of NAT parameter: %s not found in configuration for vnet: %d",
          VNLNATParamName(id), vnet);
   // Without useDefault a missing value is reported as FALSE with buf untouched, so a caller can
   // tell "not configured" from a configured value only by asking this way.
   if (!useDefault) return FALSE;
   VNLLog(VNL_LOG_INFO2, F, "Reverting to default value");
   if (!VNLNATGetParamDefault(vnet, id, buf, size)) {
      VNLLog(VNL_LOG_ERR, F, "Failure in getting default value of parameter");
      return FALSE;
   }
   return TRUE;
}

// Checks the text by the rules of its parameter before storing it, since VNLNATUpdateFromConfig
// later copies stored values into nat.conf as they are. Netmask and device have no case here, so
// setting either ends in the default branch and fails.
Bool
VNLNATSetParameter(int vnet, uint32 id, const char *value)
{
   static const char *F = "VNLNATSetParameter";
   const char *name = VNLNATParamName(id);
   int32 n;
   if (value == NULL) return FALSE;
   switch (id) {
   case VNL_NAT_PARAM_GATEWAY_IP:
      if (!VNLIsValidIPAddress(value)) {
         VNLLog(VNL_LOG_ERR, F, "Invalid IP address value: %s for NAT parameter: %s on vnet: %d", value, name, vnet);
         return FALSE;
      }
      break;
   case VNL_NAT_PARAM_CONFIG_PORT:
      // A config port must be a whole number from 1 to 65535; "0" and "65536" are both refused.
      if (!StrUtil_StrToInt(&n, value) || n < 1 || n > 65535) {
         VNLLog(VNL_LOG_ERR, F, "Invalid config port value: %s for NAT parameter: %s on vnet: %d ", value, name, vnet);
         return FALSE;
      }
      break;
   case VNL_NAT_PARAM_ACTIVE_FTP:
   case VNL_NAT_PARAM_ALLOW_ANY_OUI:
      // The comparison is on the exact text, so "01" or "yes" is refused although either might
      // read as true.
      if (strcmp(value, "0") != 0 && strcmp(value, "1") != 0) {
         VNLLog(VNL_LOG_ERR, F, "Invalid value: %s for NAT parameter: %s on vnet: %d", value, name, vnet);
         return FALSE;
      }
      break;
   case VNL_NAT_PARAM_UDP_TIMEOUT:
      // Zero is accepted on purpose of the format: nat.conf describes a timeout of 0 as no
      // timeout. Only negative or non-numeric text fails.
      if (!StrUtil_StrToInt(&n, value) || n < 0) {
         VNLLog(VNL_LOG_ERR, F, "Invalid value: %s for NAT parameter: %s on vnet: %d", value, name, vnet);
         return FALSE;
      }
      break;
   default:
      VNLLog(VNL_LOG_ERR, F, "Unrecognized NAT parameter ID: %u", id);
      return FALSE;
   }
   if (!VNLSetVnetCfg(vnet, VNLNATParamKey(id), value)) {
      VNLLog(VNL_LOG_ERR, F, "Setting value of NAT parameter: %s failed for vnet: %d", name, vnet);
      return FALSE;
   }
   VNLLog(VNL_LOG_INFO2, F, "Successfully set value of NAT parameter: %s to value: %s for vnet: %d", name, value, vnet);
   return TRUE;
}

// Removing a value that is not stored counts as success, so the call can be repeated and
// VNLNATRemoveConfig need not know which parameters were ever set.
Bool
VNLNATRemoveParam(int vnet, uint32 id)
{
   static const char *F = "VNLNATRemoveParam";
   if (!InRange(id)) {
      VNLLog(VNL_LOG_ERR, F, "Unrecognized NAT parameter ID: %d", (int)id);
      return FALSE;
   }
   const char *key = VNLNATParamKey(id);
   if (*key == '\0' || VNLGetVnetCfg(vnet, key) == NULL) return TRUE;
   if (!VNLRemoveVnetCfg(vnet, key)) {
      VNLLog(VNL_LOG_ERR, F, "Failure while removing value of NAT parameter");
      return FALSE;
   }
   return TRUE;
}

Bool
VNLNATRemoveConfig(int vnet)
{
   static const char *F = "VNLNATRemoveConfig";
   struct { uint32 id; const char *msg; } steps[] = {
      {VNL_NAT_PARAM_GATEWAY_IP, "Failure while removing value for NAT parameter Gateway IP Address"},
      {VNL_NAT_PARAM_GATEWAY_NETMASK, "Failure while removing value for NAT parameter Gateway netmask"},
      {VNL_NAT_PARAM_CONFIG_PORT, "Failure while removing value for NAT parameter Config port"},
      {VNL_NAT_PARAM_DEVICE, "Failure while removing value for NAT parameter device"},
      {VNL_NAT_PARAM_ACTIVE_FTP, "Failure while removing value for NAT parameter active FTP"},
      {VNL_NAT_PARAM_ALLOW_ANY_OUI, "Failure while removing value for NAT parameter allow any OUI"},
      {VNL_NAT_PARAM_UDP_TIMEOUT, "Failure while setting value for NAT parameter UDP timeout"},
   };
   // A failed step is logged and remembered, and the loop goes on, so one stuck parameter does not
   // keep the others from being removed.
   Bool ok = TRUE;
   for (auto &s : steps) {
      if (!VNLNATRemoveParam(vnet, s.id)) {
         VNLLog(VNL_LOG_ERR, F, "%s", s.msg);
         ok = FALSE;
      }
   }
   // The range is checked before the cast because a negative vnet would turn into a large unsigned
   // number. The three TRUE arguments ask for TCP forwards, UDP forwards and a journal line for
   // each removal.
   if (vnet >= 0 && vnet < 256) {
      VNLNetCfgRemoveAllNATPortFwd(NULL, (uint32)vnet, TRUE, TRUE, TRUE);
   }
   return ok;
}

// Walks the forwards of one protocol. The caller sets the cursor to 0 and calls until FALSE; the
// NULL cache argument selects the loaded global database.
Bool
VNLNATEnumPortFwd(int vnet, Bool tcp, uint32 *cursor, uint16 *hostPort, char *vmIp,
                  size_t vmIpSize, uint16 *vmPort, char *desc, size_t *descSize)
{
   return vnet >= 0 && vnet < 256 &&
          VNLNetCfgEnumNATPortFwd(NULL, (uint32)vnet, tcp, cursor, hostPort, vmIp, vmIpSize,
                                  vmPort, desc, descSize);
}

Bool
VNLNATGetPortFwd(int vnet, Bool tcp, uint16 hostPort, char *vmIp, size_t vmIpSize,
                 uint16 *vmPort, char *desc, size_t *descSize)
{
   return vnet >= 0 && vnet < 256 &&
          VNLNetCfgLookupNATPortFwd(NULL, (uint32)vnet, tcp, hostPort, vmIp, vmIpSize, vmPort,
                                    desc, descSize);
}

// One entry point for adding, replacing and removing: a NULL vmIp removes the forward of that host
// port. The final FALSE lets a failed database write undo the change in the cache.
Bool
VNLNATSetPortFwd(int vnet, Bool tcp, uint16 hostPort, const char *vmIp, uint16 vmPort,
                 const char *desc)
{
   if (vnet < 0 || vnet > 255) return FALSE;
   if (vmIp == NULL) {
      return VNLNetCfgRemoveNATPortFwd(NULL, (uint32)vnet, tcp, hostPort);
   }
   return VNLNetCfgAddNATPortFwd(NULL, (uint32)vnet, tcp, hostPort, vmIp, vmPort, desc, FALSE);
}

// Brings the files on disk in line with the stored settings. A network that does not use NAT loses
// its files; otherwise the values are gathered, the old file is backed up, the text is built in
// memory and written in one go.
Bool
VNLNATUpdateFromConfig(int vnet)
{
   static const char *F = "VNLNATUpdateFromConfig";
   VNL_FUNC_ENTER();
   if (!VNLVnetUsesNAT(vnet)) {
      // The files go before the directories that hold them. Only the two file removals decide the
      // result; what happens to the directories is not reported.
      Bool a = VNLRemoveFile(vnet, VNL_FILE_NAT_CONF, NULL);
      Bool b = VNLRemoveFile(vnet, VNL_FILE_NAT_CONF_BAK, NULL);
      VNLRemoveFile(vnet, VNL_FILE_NAT_DIR, NULL);
      VNLRemoveFile(vnet, VNL_FILE_VNET_DIR, NULL);
      if (!(a && b)) {
         VNLLog(VNL_LOG_ERR, F, "Removing NAT configuration files failed");
         return FALSE;
      }
      return TRUE;
   }
   char gw[16], mask[16], dev[256], ftp[10], oui[10], tmo[10];
   struct { uint32 id; char *buf; size_t size; const char *msg; } reads[] = {
      {VNL_NAT_PARAM_GATEWAY_IP, gw, sizeof gw, "Failure in looking up NAT gateway address"},
      {VNL_NAT_PARAM_GATEWAY_NETMASK, mask, sizeof mask, "Failure in looking up NAT netmask"},
      {VNL_NAT_PARAM_DEVICE, dev, sizeof dev, "Failure in looking up NAT device"},
      {VNL_NAT_PARAM_ACTIVE_FTP, ftp, sizeof ftp, "Failure in looking up value of Active FTP"},
      {VNL_NAT_PARAM_ALLOW_ANY_OUI, oui, sizeof oui, "Failure in looking up value of allow any oui"},
      {VNL_NAT_PARAM_UDP_TIMEOUT, tmo, sizeof tmo, "Failure in looking up value of timeout"},
   };
   // All values are read before any file is created, copied or written, so a failed lookup leaves
   // the existing nat.conf and its backup as they were.
   for (auto &r : reads) {
      if (!VNLNATGetParameter(vnet, r.id, TRUE, r.buf, r.size)) {
         VNLLog(VNL_LOG_ERR, F, "%s", r.msg);
         return FALSE;
      }
   }
   char path[1024], bak[1024];
   // Remembers that nat.conf was absent on entry. If the final write fails, the file and NAT
   // directory made for this call are then taken away again, while an older file is left in place.
   bool created = false;
   if (!VNLFileExists(vnet, VNL_FILE_NAT_CONF, NULL)) {
      if (!VNLCreateFile(vnet, VNL_FILE_VNET_DIR, NULL) ||
          !VNLCreateFile(vnet, VNL_FILE_NAT_DIR, NULL) ||
          !VNLCreateFile(vnet, VNL_FILE_NAT_CONF, NULL)) {
         VNLLog(VNL_LOG_ERR, F, "Failed to create lanx directory, or NAT directory or NAT config file");
      }
      created = true;
   } else {
      if (!VNLGetFileName(vnet, VNL_FILE_NAT_CONF, path, sizeof path)) {
         VNLLog(VNL_LOG_ERR, F, "Cannot get the NAT config file name");
         return FALSE;
      }
      if (!VNLGetFileName(vnet, VNL_FILE_NAT_CONF_BAK, bak, sizeof bak)) {
         VNLLog(VNL_LOG_ERR, F, "Cannot get the NAT config backup file name");
         return FALSE;
      }
      // Without a good backup the update stops here, so an existing nat.conf is not replaced
      // unless its contents have been copied first.
      if (!VNLCopyFile(path, bak)) {
         VNLLog(VNL_LOG_ERR, F, "Failed to backup NAT file");
         return FALSE;
      }
   }
   // The branch for a missing file does not fill path, so the name is fetched here for both cases.
   if (!VNLGetFileName(vnet, VNL_FILE_NAT_CONF, path, sizeof path)) {
      VNLLog(VNL_LOG_ERR, F, "Cannot get the NAT config file name");
      return FALSE;
   }
   std::string out;
   out += "# Linux NAT configuration file\n[host]\n# NAT gateway address\n";
   out += "ip = " + std::string(gw) + "\n";
   out += "netmask = " + std::string(mask) + "\n";
   out += "# Lanx device if not specified on command line\n";
   out += "device = " + std::string(dev) + "\n";
   out += "# Allow PORT/EPRT FTP commands (they need incoming TCP stream ...)\n";
   out += "activeFTP = " + std::string(ftp) + "\n";
   out += "# Allows the source to have any OUI.  Turn this one if you change the OUI\n";
   out += "# in the MAC address of your virtual machines.\n";
   out += "allowAnyOUI = " + std::string(oui) + "\n";
   out += "[udp]\n# Timeout in seconds, 0 = no timeout, default = 60; real value might\n";
   out += "# be up to 100% longer\n";
   out += "timeout = " + std::string(tmo) + "\n";
   // The first pass writes the UDP section and the second the TCP section; p == 1 doubles as the
   // tcp flag of the enumeration. Both headings are written even when a network has no forwards.
   for (int p = 0; p < 2; p++) {
      out += p == 0 ? "[incomingudp]\n" : "[incomingtcp]\n";
      uint32 cursor = 0;
      uint16 hp, vp;
      char ip[16];
      while (VNLNATEnumPortFwd(vnet, p == 1, &cursor, &hp, ip, sizeof ip, &vp, NULL, NULL)) {
         char line[64];
         snprintf(line, sizeof line, "%u = %s:%u\n", hp, ip, vp);
         out += line;
      }
      out += "\n";
   }
   if (!VNLWriteFileAtomic(path, out.data(), out.size())) {
      VNLLog(VNL_LOG_ERR, F, "fopen: failed to open NAT config file, error: %s", strerror(errno));
      if (created) {
         VNLLog(VNL_LOG_ERR, F, "Removing newly created NAT directory and config file");
         VNLRemoveFile(vnet, VNL_FILE_NAT_CONF, NULL);
         VNLRemoveFile(vnet, VNL_FILE_NAT_DIR, NULL);
      }
      return FALSE;
   }
   VNL_FUNC_EXIT();
   return TRUE;
}

} // extern "C"
