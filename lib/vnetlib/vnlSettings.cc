/*
 * Per-network settings over the networking database's answers: switches, host-only
 * subnet, adapter address and name, the default bridge and bridge mappings, the choice
 * of a free subnet by probing candidates, and the host virtual adapter's ioctls.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "posix.h"
#include "random.h"
#include "vnlInt.h"

namespace {

// Reads and writes each network's settings, keeps the adapter-to-network bridge mappings, finds a
// free subnet and drives the host's virtual interface. Settings live in the database under keys
// made by Key, and the small getters and setters are thin layers over it. Two things are cached in
// the process: the default bridge and a shuffled list of candidate subnets with a cursor, both
// cleared by VNLSettingsReset. A subnet is chosen by building that list, pinging candidates in
// turn and storing the first that passes. VNLVirtAdapterEnable then turns the stored subnet,
// netmask and adapter address into ioctls.
struct Candidate {
   uint32 addr;
   bool taken;
};

// -100 means not read yet. It lies outside the network numbers and differs from -1, which is a
// real value meaning that no network is the default bridge.
int32 gDefaultBridge = -100;
bool gCandidatesBuilt;
std::vector<Candidate> gCandidates;
// Index of the next candidate to probe. It moves forward from one probe to the next and returns to
// 0 with a reset or a fresh list.
size_t gCursor;

// For network 8 and the field NAT the key is VNET_8_NAT.
std::string
Key(int vnet, const char *field)
{
   char buf[512];
   snprintf(buf, sizeof buf, "VNET_%d_%s", vnet, field);
   return buf;
}

} // namespace

extern "C" {

// Forgets the cached state, so the next use reads the default bridge and the used subnets from the
// database again.
void
VNLSettingsReset(void)
{
   gDefaultBridge = -100;
   gCandidatesBuilt = false;
   gCandidates.clear();
   gCursor = 0;
}

// Writes lanx8 for network 8. The longest name, lanx255, needs 8 bytes with its terminator; a
// smaller buffer or a number outside 0 to 255 gives FALSE.
Bool
VNLFormatVnetName(int vnet, char *buf, size_t size)
{
   if (vnet < 0 || vnet > 255) {
      return FALSE;
   }
   int n = snprintf(buf, size, "%s%d", "lanx", vnet);
   return n > 0 && (size_t)n < size;
}

// The inverse of VNLFormatVnetName, but looser: the prefix may be in either case and leading zeros
// pass, so LANX08 gives 8. Anything else gives -1, including a bare prefix or trailing characters.
int
VNLParseVnetName(const char *name)
{
   if (name == NULL || strncasecmp(name, "lanx", 4) != 0 || name[4] == '\0') {
      return -1;
   }
   int v = 0;
   for (const char *p = name + 4; *p; p++) {
      if (*p < '0' || *p > '9') return -1;
      v = v * 10 + (*p - '0');
      // Tested after each digit, so v never gets beyond 2559 and cannot overflow however long the
      // text is. For 256 it passes 2 and 25 and fails at 256.
      if (v > 255) return -1;
   }
   return v;
}

// NULL means that the setting is absent, which several callers use as their test for a setting
// being configured. The caller does not own the text.
const char *
VNLGetVnetCfg(int vnet, const char *field)
{
   const char *v;
   if (field == NULL || !VNLNetCfgGetAnswerString(NULL, Key(vnet, field).c_str(), &v)) {
      return NULL;
   }
   return v;
}

Bool
VNLGetVnetCfgCpy(int vnet, const char *field, char *buf, size_t *len)
{
   const char *v = VNLGetVnetCfg(vnet, field);
   if (v == NULL) {
      VNLLog(VNL_LOG_INFO2, __func__, "Unable to find host configuration entry : \"%s\" for Vnet: %d",
             field ? field : "null", vnet);
      return FALSE;
   }
   size_t need = strlen(v) + 1;
   if (*len < need) {
      VNLLog(VNL_LOG_ERR, __func__, "Insufficient space provided for host configuration entry: \"%s\".",
             field);
      *len = need;
      return FALSE;
   }
   memcpy(buf, v, need);
   *len = need;
   return TRUE;
}

Bool
VNLSetVnetCfg(int vnet, const char *field, const char *value)
{
   return field && VNLNetCfgSetAnswerString(NULL, Key(vnet, field).c_str(), value);
}

Bool
VNLSetVnetCfgBool(int vnet, const char *field, Bool flag)
{
   return field && VNLNetCfgSetAnswerBool(NULL, Key(vnet, field).c_str(), flag);
}

// An absent setting, a failed read and a stored false all come out as FALSE.
Bool
VNLGetVnetCfgBool(int vnet, const char *field)
{
   Bool b = FALSE;
   return field && VNLNetCfgGetAnswerBool(NULL, Key(vnet, field).c_str(), &b) && b;
}

Bool
VNLRemoveVnetCfg(int vnet, const char *field)
{
   if (field == NULL) {
      VNLLog(VNL_LOG_ERR, __func__, "Invalid config option");
      return FALSE;
   }
   return VNLNetCfgRemoveAnswer(NULL, Key(vnet, field).c_str());
}

// Takes the size by value, so callers learn that a buffer was too small but not the size needed.
static Bool
Cpy(int vnet, const char *field, char *buf, size_t len)
{
   return VNLGetVnetCfgCpy(vnet, field, buf, &len);
}

// A dotted quad needs at most 16 bytes with its terminator, which is the buffer size the callers
// here use.
Bool VNLGetVnetHostOnlySubnet(int vnet, char *buf, size_t len) { return Cpy(vnet, "HOSTONLY_SUBNET", buf, len); }
Bool VNLGetVnetHostOnlyNetmask(int vnet, char *buf, size_t len) { return Cpy(vnet, "HOSTONLY_NETMASK", buf, len); }
Bool VNLSetVnetHostOnlySubnet(int vnet, const char *v) { return VNLSetVnetCfg(vnet, "HOSTONLY_SUBNET", v); }
Bool VNLSetVnetHostOnlyNetmask(int vnet, const char *v) { return VNLSetVnetCfg(vnet, "HOSTONLY_NETMASK", v); }
Bool VNLSetVnetVirtAdapterAddr(int vnet, const char *v) { return VNLSetVnetCfg(vnet, "VIRTUAL_ADAPTER_ADDR", v); }
Bool VNLSetVnetVirtAdapterName(int vnet, const char *v) { return VNLSetVnetCfg(vnet, "VIRTUAL_ADAPTER_NAME", v); }
Bool VNLRemoveVnetVirtAdapterAddr(int vnet) { return VNLRemoveVnetCfg(vnet, "VIRTUAL_ADAPTER_ADDR"); }
Bool VNLRemoveVnetHostOnlyNetmask(int vnet) { return VNLRemoveVnetCfg(vnet, "HOSTONLY_NETMASK"); }
Bool VNLVnetUsesNAT(int vnet) { return VNLGetVnetCfgBool(vnet, "NAT"); }
Bool VNLVnetUsesDHCP(int vnet) { return VNLGetVnetCfgBool(vnet, "DHCP"); }

// Gives the subnet as an integer with the first octet in the highest byte, the same form that
// BuildCandidates makes and compares. A missing or malformed setting gives FALSE.
Bool
VNLGetHostOnlySubnet(int vnet, uint32 *addr)
{
   char buf[16];
   if (!VNLGetVnetHostOnlySubnet(vnet, buf, sizeof buf) || !VNLIPStr2Int(buf, addr)) {
      return FALSE;
   }
   VNLLog(VNL_LOG_INFO2, __func__, "Got existing subnet for vnet %d.", vnet);
   return TRUE;
}

Bool
VNLGetVnetVirtAdapterAddr(int vnet, char *buf, size_t len, Bool compute)
{
   const char *v = VNLGetVnetCfg(vnet, "VIRTUAL_ADAPTER_ADDR");
   if (v != NULL) {
      return Cpy(vnet, "VIRTUAL_ADAPTER_ADDR", buf, len);
   }
   if (!compute) {
      return FALSE;
   }
   uint32 s;
   if (!VNLGetHostOnlySubnet(vnet, &s)) {
      VNLLog(VNL_LOG_ERR, __func__, "Getting Subnet Address failed");
      return FALSE;
   }
   char out[16];
   VNLIPInt2Str(s + 1, out);
   if (strlen(out) + 1 > len) {
      VNLLog(VNL_LOG_ERR, __func__, "Insufficient buffer length: %zu for adapter address", len);
      return FALSE;
   }
   memcpy(buf, out, strlen(out) + 1);
   return TRUE;
}

// Without a stored name this falls back to the network's own name, such as lanx8. A name that does
// not fit the buffer gives FALSE rather than a shortened one.
Bool
VNLGetVnetVirtAdapterName(int vnet, char *buf, size_t len)
{
   if (VNLGetVnetCfg(vnet, "VIRTUAL_ADAPTER_NAME") != NULL) {
      return Cpy(vnet, "VIRTUAL_ADAPTER_NAME", buf, len);
   }
   int n = snprintf(buf, len, "lanx%d", vnet);
   return n > 0 && (size_t)n < len;
}

Bool
VNLGetBcastAddr(const char *addr, const char *mask, char out[16])
{
   uint32 a, m;
   if (addr == NULL || mask == NULL || out == NULL || !VNLIPStr2Int(addr, &a) ||
       !VNLIPStr2Int(mask, &m)) {
      VNLLog(VNL_LOG_ERR, __func__, "Invalid arguments");
      return FALSE;
   }
   return VNLIPInt2Str(a | ~m, out);
}

// Writes the switch before the details are removed, so a FALSE from a removal leaves the new
// switch value in place. Once the details are gone, the adapter's address and name are computed
// from the subnet and the network number.
Bool
VNLSetVnetUseAdapter(int vnet, Bool flag, Bool dropDetails)
{
   if (!VNLSetVnetCfgBool(vnet, "VIRTUAL_ADAPTER", flag)) {
      VNLLog(VNL_LOG_ERR, __func__, "Error setting VIRTUAL_ADAPTER to %u in vnet config", flag);
      return FALSE;
   }
   if (dropDetails) {
      if (!VNLRemoveVnetCfg(vnet, "VIRTUAL_ADAPTER_ADDR")) {
         VNLLog(VNL_LOG_ERR, __func__, "Error removing Adapter address from vnet config");
         return FALSE;
      }
      if (!VNLRemoveVnetCfg(vnet, "VIRTUAL_ADAPTER_NAME")) {
         VNLLog(VNL_LOG_ERR, __func__, "Error removing Adapter name from vnet config");
         return FALSE;
      }
   }
   return TRUE;
}

Bool
VNLSetVnetUseNAT(int vnet, Bool flag, Bool dropDetails)
{
   if (!VNLSetVnetCfgBool(vnet, "NAT", flag)) {
      return FALSE;
   }
   if (dropDetails && !VNLNATRemoveConfig(vnet)) {
      VNLLog(VNL_LOG_ERR, __func__, "Error removing NAT coniguration information");
   }
   return TRUE;
}

Bool
VNLSetVnetUseDHCP(int vnet, Bool flag, Bool dropDetails)
{
   if (!VNLSetVnetCfgBool(vnet, "DHCP", flag)) {
      return FALSE;
   }
   if (dropDetails && !VNLDHCPRemoveDHCPConfig(vnet)) {
      VNLLog(VNL_LOG_ERR, __func__, "Error removing DHCP configuration informtion");
      return FALSE;
   }
   return TRUE;
}

// Answers from the stored settings alone; no interface or daemon is looked at.
Bool
VNLVnetIsOptionConfigured(int vnet, uint32 option)
{
   switch (option) {
   case VNL_OPTION_BRIDGE: {
      int32 def;
      // The default bridge counts as configured even when no adapter is bridged to it at the
      // moment. Other networks need at least one adapter.
      if (VNLGetDefaultBridgeVnet(&def) && def == vnet) return TRUE;
      uint32 n = 0;
      VNL_HostAdapter *l = NULL;
      Bool ok = VNLGetVnetBridge(vnet, &n, &l);
      // Only the count matters here. When the lookup fails, l is still NULL, because
      // VNLGetVnetBridge sets the list on success only.
      VNLFreeHostAdapList(l);
      return ok && n > 0;
   }
   case VNL_OPTION_DHCP: return VNLVnetUsesDHCP(vnet);
   case VNL_OPTION_NAT: return VNLVnetUsesNAT(vnet);
   case VNL_OPTION_VIRTUAL_ADAPTER: return VNLGetVnetCfgBool(vnet, "VIRTUAL_ADAPTER");
   case VNL_OPTION_HOSTONLY_SUBNET: return VNLGetVnetCfg(vnet, "HOSTONLY_SUBNET") != NULL;
   default: return FALSE;
   }
}

/* ---- subnets ---- */

static void
BuildCandidates()
{
   // The list is built once per process or reset. Later changes of a network's subnet do not
   // rebuild it; they reach it through the taken marks.
   if (gCandidatesBuilt) return;
   std::vector<uint32> used;
   for (int n = 0; n < 256; n++) {
      uint32 s;
      if (VNLGetHostOnlySubnet(n, &s)) used.push_back(s);
   }
   // Compares whole network addresses, so a stored subnet rules out only the candidate with
   // exactly the same address.
   auto isUsed = [&](uint32 a) {
      for (uint32 u : used) if (u == a) return true;
      return false;
   };
   gCandidates.clear();
   for (uint32 i = 0; i < 256; i++) {
      uint32 a = (192u << 24) | (168u << 16) | (i << 8);
      uint32 b = (172u << 24) | (16u << 16) | (i << 8);
      if (!isUsed(a)) gCandidates.push_back({a, false});
      if (!isUsed(b)) gCandidates.push_back({b, false});
   }
   size_t n = gCandidates.size();
   // Shuffles by 2n swaps of random pairs, so the probing order differs from one build to the
   // next. The test on n keeps the modulo from dividing by zero when every candidate is in use.
   for (size_t k = 0; n > 0 && k < 2 * n; k++) {
      uint32 r[2] = {0, 0};
      Random_Crypto(sizeof r, r);
      std::swap(gCandidates[r[0] % n], gCandidates[r[1] % n]);
   }
   gCursor = 0;
   gCandidatesBuilt = true;
}

// Copies at most max addresses, in probing order, but returns the full count, so a result above
// max means the copy was cut. With max 0, out is not touched.
uint32
VNLSubnetCandidates(uint32 *out, uint32 max)
{
   BuildCandidates();
   uint32 i = 0;
   for (; i < gCandidates.size() && i < max; i++) out[i] = gCandidates[i].addr;
   return (uint32)gCandidates.size();
}

// FALSE means only that the text is not an address. A subnet that is not among the candidates
// gives TRUE and changes nothing.
Bool
VNLMarkSubnetCandidate(const char *subnet, Bool taken)
{
   uint32 a;
   if (!VNLIPStr2Int(subnet, &a)) return FALSE;
   BuildCandidates();
   for (auto &c : gCandidates) {
      if (c.addr == a) c.taken = taken;
   }
   return TRUE;
}

// Runs the ping program and returns its exit code, or -1 when it could not be forked or waited
// for, or was ended by a signal. For a broadcast probe the arguments are -q -b, the address, then
// -t and -i with their numbers.
static int
RunPing(const char *bindir, bool bcast, const char *addr, uint32 timeout, uint32 interval)
{
   std::string prog = std::string(bindir) + "/zorvik-ping";
   std::string t = std::to_string(timeout), i = std::to_string(interval);
   std::vector<std::string> args = {prog, "-q"};
   if (bcast) args.push_back("-b");
   args.insert(args.end(), {addr, "-t", t, "-i", i});
   std::vector<char *> av;
   // The pointers are taken only after the last argument is in, since a growing vector moves its
   // strings. args must outlive the exec.
   for (auto &s : args) av.push_back(s.data());
   av.push_back(nullptr);
   pid_t pid = fork();
   if (pid < 0) return -1;
   if (pid == 0) {
      Posix_Execv(prog.c_str(), av.data());
      // A failed exec must end the child here, without running the parent's exit handlers. 127 is
      // not among the codes that VNLPingAndCheckSubnet accepts, so a ping program that cannot run
      // never makes a subnet look free.
      _exit(127);
   }
   int st;
   // A signal may interrupt the wait; giving up then would leave the child uncollected.
   while (waitpid(pid, &st, 0) < 0) {
      if (errno != EINTR) return -1;
   }
   return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

/*
 * The ping program runs from an argument vector, never through a shell, and only for an
 * address that is a plain dotted quad.
 */
Bool
VNLPingAndCheckSubnet(const char *subnet, Bool broadcast, uint32 timeout, uint32 interval)
{
   static const char *F = "VNLPingAndCheckSubnet";
   VNLLog(VNL_LOG_INFO2, F, "Ping arguments, subnet: %s, broadcast: %s, timeout: %u interval: %u",
          subnet ? subnet : "null", broadcast ? "true" : "false", timeout, interval);
   uint32 s;
   // TRUE from this function means the subnet may be used, so every doubt, starting with
   // unreadable text, has to give FALSE.
   if (!VNLIPStr2Int(subnet, &s)) {
      VNLLog(VNL_LOG_ERR, F, "Not probing invalid subnet text: %s", subnet ? subnet : "null");
      return FALSE;
   }
   const char *bin;
   std::string bindir;
   if (!VNLNetCfgGetAnswerString(NULL, "BINDIR", &bin)) {
      VNLLog(VNL_LOG_WRN, F, "Unable to find BINDIR in host config database.");
      char *d = VNLRootPath("/usr/bin");
      bindir = d;
      free(d);
   } else {
      bindir = bin;
   }
   if (bindir.size() > 255) {
      VNLLog(VNL_LOG_ERR, F, "Value of BINDIR is bigger than allowed %u chracters", 256u);
      return FALSE;
   }
   int rc = 1;
   if (broadcast) {
      rc = RunPing(bindir.c_str(), true, subnet, timeout, interval);
      // Exit code 1 goes on to the second probe, 2 accepts the subnet at once, and the rest, such
      // as 0, 127 or -1, reject it.
      if (rc != 1) {
         return rc == 1 || rc == 2;
      }
   }
   char next[16];
   VNLIPInt2Str(s + 1, next);
   rc = RunPing(bindir.c_str(), false, next, timeout, interval);
   if (rc == 1 || rc == 2) return TRUE;
   VNLLog(VNL_LOG_INFO, F, "Return value of zorvik-ping: %d", rc);
   return FALSE;
}

// Walks the candidates from the cursor and returns the first one that passes the ping check,
// always with a 24-bit mask. The cursor outlives the call, so after a failure the next call goes
// on with candidates not tried yet.
Bool
VNLSubnetProbe(char subnet[16], char mask[16])
{
   static const char *F = "VNLSubnetProbe";
   BuildCandidates();
   int tries = 0;
   while (gCursor < gCandidates.size()) {
      Candidate &c = gCandidates[gCursor++];
      if (c.taken) continue;
      // Marked before the ping, so a subnet that turns out to be in use is not offered again
      // either.
      c.taken = true;
      char s[16];
      VNLIPInt2Str(c.addr, s);
      VNLLog(VNL_LOG_INFO2, F, "Pinging to see if subnet is used");
      if (VNLPingAndCheckSubnet(s, TRUE, 2, 1)) {
         memcpy(subnet, s, 16);
         snprintf(mask, 16, "255.255.255.0");
         return TRUE;
      }
      // Bounds the time spent: after ten rejected pings the call gives up. Candidates skipped as
      // taken do not count towards the ten.
      if (++tries >= 10) {
         VNLLog(VNL_LOG_ERR, F, "Could not automatically determine available subnet.");
         return FALSE;
      }
   }
   return FALSE;
}

// Probes for a free subnet and stores it with its netmask. A subnet the network already has is
// overwritten, so callers check for one first, as SetUse does.
Bool
VNLAssignUnusedSubnetAddressToVNet(int vnet)
{
   static const char *F = "VNLAssignUnusedSubnetAddressToVNet";
   char s[16], m[16];
   if (!VNLSubnetProbe(s, m)) {
      VNLLog(VNL_LOG_ERR, F, "Failed to probe subnet for vnet %d.", vnet);
      return FALSE;
   }
   if (!VNLIsValidIPAddress(s)) {
      VNLLog(VNL_LOG_ERR, F, "Error converting IP from string to integer");
      return FALSE;
   }
   if (!VNLSetVnetHostOnlySubnet(vnet, s)) {
      VNLLog(VNL_LOG_ERR, F, "Error setting subnet value: %s in vnet config", s);
      return FALSE;
   }
   if (!VNLSetVnetHostOnlyNetmask(vnet, "255.255.255.0")) {
      VNLLog(VNL_LOG_ERR, F, "Error setting subnet mask: %s in vnet config", "255.255.255.0");
      return FALSE;
   }
   VNLLog(VNL_LOG_OK, F, "Success: vnet %d assigned subnet %s.", vnet, s);
   return TRUE;
}

Bool
VNLRemoveVnetSubnetAddr(int vnet)
{
   char s[16];
   // The subnet has to be read before the setting is removed below, as the setting is what tells
   // which candidate to release.
   if (VNLGetVnetHostOnlySubnet(vnet, s, sizeof s)) {
      VNLLog(VNL_LOG_INFO2, __func__, "Marking subnet: %s as unused", s);
      VNLMarkSubnetCandidate(s, FALSE);
   }
   return VNLRemoveVnetCfg(vnet, "HOSTONLY_SUBNET");
}

Bool
VNLRemoveVnetHostOnlyConfig(int vnet)
{
   Bool a = VNLRemoveVnetSubnetAddr(vnet);
   // The netmask removal stands first in the expression so that it runs even when removing the
   // subnet failed; the result is TRUE only when both worked.
   return VNLRemoveVnetHostOnlyNetmask(vnet) && a;
}

/* ---- bridges ---- */

Bool
VNLGetDefaultBridgeVnet(int32 *vnet)
{
   // Reads the database on the first call and then serves the cached value. An absent setting
   // means network 0.
   if (gDefaultBridge == -100) {
      int32 v;
      if (VNLNetCfgGetAnswerInt32(NULL, "VNL_DEFAULT_BRIDGE_VNET", &v)) {
         // The stored value may only be 0 or -1. A bad one is not cached, so each later call reads
         // it again and fails until it is corrected.
         if (v != 0 && v != -1) {
            VNLLog(VNL_LOG_ERR, __func__, "Invalid value of defaultBridge in config");
            return FALSE;
         }
         gDefaultBridge = v;
      } else {
         gDefaultBridge = 0;
      }
   }
   if (vnet) *vnet = gDefaultBridge;
   return TRUE;
}

// The database is written first, so the cache never holds a value that the database refused.
Bool
VNLSetDefaultBridgeVnet(int32 vnet)
{
   if (!VNLNetCfgSetAnswerInt32(NULL, "VNL_DEFAULT_BRIDGE_VNET", vnet)) {
      VNLLog(VNL_LOG_ERR, __func__, "Error setting value of DefaultBridge in config");
      return FALSE;
   }
   gDefaultBridge = vnet;
   return TRUE;
}

Bool
VNLSetBridgeMapping(const char *adapter, int32 vnet)
{
   return VNLNetCfgAddHostAdapterMapping(NULL, adapter, vnet, FALSE);
}

// An explicit mapping wins; an adapter without one belongs to the default bridge. *vnet can thus
// come back as -1, meaning not bridged.
Bool
VNLGetBridgeVnetForAdapter(const char *adapter, int32 *vnet)
{
   if (VNLNetCfgLookupVnetForHostAdapter(NULL, adapter, vnet)) return TRUE;
   return VNLGetDefaultBridgeVnet(vnet);
}

// One failing adapter does not stop the rest; the result is FALSE when at least one failed.
Bool
VNLSetBridgeMappingForMultipleAdapters(int32 vnet, VNL_HostAdapter *list)
{
   Bool ok = TRUE;
   for (VNL_HostAdapter *a = list; a; a = a->next) {
      if (!VNLSetBridgeMapping(a->adapterName, vnet)) {
         VNLLog(VNL_LOG_ERR, __func__, "Failed to set bridge mapping, vnet: %d, host adapter: %s",
                vnet, a->adapterName);
         ok = FALSE;
      }
   }
   return ok;
}

// Lists the adapters bridged to a network; the caller frees the list. Explicit mappings come
// first, and for the default bridge the host's unmapped adapters are added. With network 0 as the
// default, eth0 mapped to 0, eth1 unmapped and eth2 mapped to 2, the result is eth0 and eth1.
Bool
VNLGetVnetBridge(int32 vnet, uint32 *count, VNL_HostAdapter **list)
{
   static const char *F = "VNLGetVnetBridge";
   uint32 n = 0;
   VNL_HostAdapter *l = NULL;
   if (!VNLNetCfgLookupHostAdaptersForVnet(NULL, vnet, &n, &l, FALSE)) {
      VNLLog(VNL_LOG_ERR, F, "Cannot get list of bridge mappings for vnet: %d", vnet);
      return FALSE;
   }
   int32 def;
   if (!VNLGetDefaultBridgeVnet(&def)) {
      VNLLog(VNL_LOG_ERR, F, "Failed to get the value of default bridge");
      VNLFreeHostAdapList(l);
      return FALSE;
   }
   if (def == vnet) {
      uint32 hc = 0;
      VNL_HostAdapter *host = NULL;
      if (!VNLCreateHostAdapList(&hc, &host)) {
         VNLLog(VNL_LOG_ERR, F, "Error creating list of adapters on host");
         VNLFreeHostAdapList(l);
         return FALSE;
      }
      while (host) {
         // Each node is cut out of the host list before it is judged, so it ends up either freed
         // or in l. On an error the rest of host can then be freed without touching it twice.
         VNL_HostAdapter *a = host;
         host = host->next;
         a->next = NULL;
         int32 hv;
         // Leaves out interfaces with the virtual networks' own name prefix, in either case.
         if (strncasecmp(a->adapterName, "lanx", 4) == 0) {
            VNLLog(VNL_LOG_INFO2, F, "Skipping lanx virtual adapter: %s", a->adapterName);
            free(a);
            continue;
         }
         if (!VNLGetBridgeVnetForAdapter(a->adapterName, &hv)) {
            VNLLog(VNL_LOG_ERR, F, "Failed to get the bridge mapping for host adapter: %s",
                   a->adapterName);
            free(a);
            VNLFreeHostAdapList(host);
            VNLFreeHostAdapList(l);
            return FALSE;
         }
         bool dup = false;
         // Explicitly mapped adapters are already in l and turn up again among the host's
         // adapters. Added nodes join l as well, so a name listed twice by the host is also
         // caught.
         for (VNL_HostAdapter *x = l; x; x = x->next) {
            if (strncasecmp(x->adapterName, a->adapterName, 128) == 0) dup = true;
         }
         if (hv != vnet) {
            VNLLog(VNL_LOG_INFO2, F, "Removing adapter: %s not bridged to DefaultBridge", a->adapterName);
            free(a);
         } else if (dup) {
            VNLLog(VNL_LOG_INFO2, F, "Removing duplicate adapter: %s", a->adapterName);
            free(a);
         } else {
            a->netId.version = VNL_NETID_VERSION;
            a->netId.kind = VNL_NETID_KIND_VNET;
            a->netId.vnet = vnet;
            a->next = l;
            l = a;
            n++;
         }
      }
   }
   if (count) *count = n;
   *list = l;
   return TRUE;
}

// Moves a network's adapters to the default bridge, or to -1 when that network is the default
// bridge itself. With default 0, removing network 2 maps its eth1 to 0. Failures along the way are
// remembered in ok, and most steps still run.
Bool
VNLRemoveBridgeMappingsForVnet(int32 vnet)
{
   static const char *F = "VNLRemoveBridgeMappingsForVnet";
   Bool ok = TRUE;
   int32 target;
   if (!VNLGetDefaultBridgeVnet(&target)) {
      VNLLog(VNL_LOG_ERR, F, "Failed to get value of default bridge");
      target = -1;
      ok = FALSE;
   }
   uint32 n = 0;
   VNL_HostAdapter *l = NULL;
   // Must come before the default bridge is changed: afterwards the unmapped adapters would no
   // longer count as bridged to this network and would be missing from the list.
   if (!VNLGetVnetBridge(vnet, &n, &l)) {
      VNLLog(VNL_LOG_ERR, F, "Failed to get list of adapters bridged to vnet: %d", vnet);
      return FALSE;
   }
   if (target == vnet) {
      target = -1;
      if (!VNLSetDefaultBridgeVnet(-1)) {
         VNLLog(VNL_LOG_ERR, F, "Failed to set value of default bridge");
         ok = FALSE;
      }
   }
   if (!VNLSetBridgeMappingForMultipleAdapters(target, l)) {
      VNLLog(VNL_LOG_ERR, F, "Failed to set the bridge mapping for vnet: %d, host adapter: %s",
             vnet, "(several)");
      ok = FALSE;
   }
   VNLFreeHostAdapList(l);
   // A bridge daemon gets its adapter list as arguments at start, so a running one has to be
   // restarted to see the moved adapters. A target of -1 has no daemon.
   if (target >= 0 && target <= 255 && VNLServiceStatus(target, VNL_SVC_BRIDGE) == VNL_SERVICE_RUNNING) {
      if (!VNLRestartService(target, VNL_SVC_BRIDGE, NULL, NULL, FALSE)) {
         VNLLog(VNL_LOG_ERR, F, "Failed to restart bridge service on default bridge: %d", target);
         return FALSE;
      }
   }
   return ok;
}

/* ---- host virtual adapter ---- */

/*
 * The datagram socket the adapter queries go through, made once: a status walk asks for
 * every network's adapter, and a socket made and closed for each cost more than the
 * query itself. *fresh asks for a new one: the old number no longer names our socket
 * (closed by a process that shut every descriptor, or reused since), and so it is left
 * alone rather than closed.
 */
static int
QuerySocket(bool fresh)
{
   // The lock covers creating and replacing the socket, not the ioctls done with it.
   static std::mutex lock;
   static int sock = -1;
   std::lock_guard<std::mutex> hold(lock);
   if (sock < 0 || fresh) {
      sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
   }
   return sock;
}

// Returns 0 when the state could not be found out, 1 when there is no such interface, 2 when it is
// up and 3 when it exists but is down. Enable and disable below compare against these numbers.
int
VNLAdapterStatus(const char *name)
{
   int s = QuerySocket(false);
   if (s < 0) return 0;
   struct ifreq ifr;
   memset(&ifr, 0, sizeof ifr);
   snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", name);
   int r = ioctl(s, SIOCGIFFLAGS, &ifr);
   // These errors mean that the cached number is closed or now names something that is not a
   // socket. The query is then made once more on a new socket; other errors speak about the
   // interface itself.
   if (r < 0 && (errno == EBADF || errno == ENOTSOCK || errno == ENOTTY)) {
      s = QuerySocket(true);
      if (s < 0) return 0;
      r = ioctl(s, SIOCGIFFLAGS, &ifr);
   }
   int rc;
   if (r < 0) {
      rc = errno == ENODEV ? 1 : 0;
   } else {
      VNLLog(VNL_LOG_INFO2, __func__, "ioctl: SIOCGIFFLAGS get interface flags: 0x%x for interface: %s",
             (unsigned)(uint16)ifr.ifr_flags, name);
      rc = (ifr.ifr_flags & IFF_UP) ? 2 : 3;
   }
   return rc;
}

// Serves the address, netmask and broadcast requests alike, because in an ifreq those fields share
// the same storage as ifr_addr.
static Bool
SetAddr(int s, const char *name, unsigned long req, const char *reqName, struct in_addr a)
{
   struct ifreq ifr;
   memset(&ifr, 0, sizeof ifr);
   snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", name);
   struct sockaddr_in sin;
   memset(&sin, 0, sizeof sin);
   sin.sin_family = AF_INET;
   // Already in network byte order from inet_pton, so it is stored without conversion; only the
   // log line turns it round.
   sin.sin_addr = a;
   memcpy(&ifr.ifr_addr, &sin, sizeof sin);
   if (ioctl(s, req, &ifr) < 0) {
      VNLLog(VNL_LOG_ERR, "VNLVirtAdapterEnable", "ioctl: %s failed, error: %s", reqName, strerror(errno));
      return FALSE;
   }
   VNLLog(VNL_LOG_INFO2, "VNLVirtAdapterEnable", "ioctl: %s set interface address to: %.8x for interface: %s",
          reqName, ntohl(a.s_addr), name);
   return TRUE;
}

Bool
VNLVirtAdapterEnable(int vnet)
{
   static const char *F = "VNLVirtAdapterEnable";
   // Each buffer holds the longest dotted quad with its terminator, and an interface name is
   // limited to 16 bytes with its terminator too. A longer stored name makes the lookup below fail
   // instead of addressing another interface.
   char name[16], sub[16], addr[16], mask[16], bcast[16];
   if (!VNLGetVnetVirtAdapterName(vnet, name, sizeof name)) {
      VNLLog(VNL_LOG_ERR, F, "Getting virtual adapter name failed");
      return FALSE;
   }
   // An interface that is up is left as it is, so a changed address or netmask takes effect only
   // after it has been disabled.
   if (VNLAdapterStatus(name) == 2) {
      VNLLog(VNL_LOG_INFO, F, "Virtual adapter is already enabled");
      return TRUE;
   }
   if (!VNLGetVnetHostOnlySubnet(vnet, sub, sizeof sub)) {
      VNLLog(VNL_LOG_ERR, F, "Getting Subnet Address failed");
      return FALSE;
   }
   if (!VNLGetVnetVirtAdapterAddr(vnet, addr, sizeof addr, TRUE)) {
      VNLLog(VNL_LOG_ERR, F, "Getting virtual adapter address failed");
      return FALSE;
   }
   if (!VNLGetVnetHostOnlyNetmask(vnet, mask, sizeof mask)) {
      VNLLog(VNL_LOG_ERR, F, "Getting virtual adapter mask failed");
      return FALSE;
   }
   if (!VNLGetBcastAddr(addr, mask, bcast)) {
      VNLLog(VNL_LOG_ERR, F, "Getting virtual adapter broadcast address failed");
      return FALSE;
   }
   struct in_addr ia, im, ib, is;
   if (inet_pton(AF_INET, addr, &ia) != 1) {
      VNLLog(VNL_LOG_ERR, F, "Converting interface address: %s to network format failed", addr);
      return FALSE;
   }
   if (inet_pton(AF_INET, mask, &im) != 1) {
      VNLLog(VNL_LOG_ERR, F, "Converting interface netmask: %s to network format failed", mask);
      return FALSE;
   }
   if (inet_pton(AF_INET, bcast, &ib) != 1) {
      VNLLog(VNL_LOG_ERR, F, "Converting interface broadcast: %s to network format failed", bcast);
      return FALSE;
   }
   if (inet_pton(AF_INET, sub, &is) != 1) {
      VNLLog(VNL_LOG_ERR, F, "Converting interface subnet: %s to network format failed", sub);
      return FALSE;
   }
   int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
   if (s < 0) {
      VNLLog(VNL_LOG_ERR, F, "socket(): for enabling adapter failed, error: %s", strerror(errno));
      return FALSE;
   }
   Bool ok = SetAddr(s, name, SIOCSIFADDR, "SIOCSIFADDR", ia) &&
             SetAddr(s, name, SIOCSIFNETMASK, "SIOCSIFNETMASK", im) &&
             SetAddr(s, name, SIOCSIFBRDADDR, "SIOCSIFBRDADDR", ib);
   if (ok) {
      struct ifreq ifr;
      memset(&ifr, 0, sizeof ifr);
      snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", name);
      // Replaces the settable flags instead of merging with the current ones, and comes last so
      // that the interface goes up with its addresses in place.
      ifr.ifr_flags = IFF_UP | IFF_MULTICAST;
      if (ioctl(s, SIOCSIFFLAGS, &ifr) < 0) {
         VNLLog(VNL_LOG_ERR, F, "ioctl: SIOCSIFFLAGS failed, error: %s", strerror(errno));
         ok = FALSE;
      } else {
         VNLLog(VNL_LOG_INFO2, F, "ioctl: SIOCSIFFLAGS set interface flags: 0x%x for interface: %s",
                (unsigned)(IFF_UP | IFF_MULTICAST), name);
      }
   }
   close(s);
   return ok;
}

Bool
VNLVirtAdapterDisable(int vnet)
{
   static const char *F = "VNLVirtAdapterDisable";
   char name[16];
   if (!VNLGetVnetVirtAdapterName(vnet, name, sizeof name)) {
      VNLLog(VNL_LOG_ERR, F, "Getting virtual adapter name failed");
      return FALSE;
   }
   int st = VNLAdapterStatus(name);
   // A missing interface counts as disabled. A status of 0 is not taken as an answer, so the code
   // goes on and tries.
   if (st == 1 || st == 3) {
      VNLLog(VNL_LOG_INFO, F, "Virtual adapter is already disabled");
      return TRUE;
   }
   int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
   if (s < 0) {
      VNLLog(VNL_LOG_ERR, F, "socket(): for disabling adapter failed, error: %s", strerror(errno));
      return FALSE;
   }
   struct ifreq ifr;
   memset(&ifr, 0, sizeof ifr);
   snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", name);
   Bool ok = TRUE;
   // The current flags are read first so that only IFF_UP is cleared and the others are written
   // back unchanged.
   if (ioctl(s, SIOCGIFFLAGS, &ifr) < 0) {
      VNLLog(VNL_LOG_ERR, F, "ioctl: SIOCGIFFLAGS failed, error: %s", strerror(errno));
      ok = FALSE;
   } else {
      ifr.ifr_flags &= ~IFF_UP;
      if (ioctl(s, SIOCSIFFLAGS, &ifr) < 0) {
         VNLLog(VNL_LOG_ERR, F, "ioctl: SIOCSIFFLAGS failed, error: %s", strerror(errno));
         ok = FALSE;
      }
   }
   close(s);
   return ok;
}

} // extern "C"
