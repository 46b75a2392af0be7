/*
 * DHCP server configuration: the DHCP parameters of a network with computed defaults,
 * its static assignments, and dhcpd.conf, of which the library owns one marked block.
 * Text outside the block survives a rewrite while the block's SHA-1 digest matches the
 * one stored after the last write. The new file is written beside the old one and
 * renamed over it, so a failed write never leaves half a file.
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sha1.h"
#include "strutil.h"
#include "vnlInt.h"

// The locator compares whole lines, newline included, with these two markers, and the digest
// covers both marker lines. Changing a character here makes the blocks in existing files
// unrecognized, and the next write then starts a new file.
static const char kStartMarker[] =
   "###### LANX DHCP Configuration. Start of \"DO NOT MODIFY SECTION\" #####\n";
static const char kEndMarker[] =
   "####### LANX DHCP Configuration. End of \"DO NOT MODIFY SECTION\" #######\n";

namespace {

// key names the setting in the network's configuration, and name is the label for log messages,
// quotes included. An empty key marks an id without a stored setting.
struct Param {
   uint32 id;
   const char *name;
   const char *key;
};

// Indexed by id minus 9539, so the rows must stay consecutive and in order: 9549 is index 10, the
// DNS address. Ids without a setting keep an empty row to hold their place.
const Param kParams[] = {
   {9539, "", ""},
   {9540, "", ""},
   {9541, "", ""},
   {9542, "\"Lease Begin IP\"", "DHCP_PARAM_LEASE_START_IP"},
   {9543, "\"Lease End IP\"", "DHCP_PARAM_LEASE_END_IP"},
   {9544, "", ""},
   {9545, "", ""},
   {9546, "\"Default Lease Duration\"", "DHCP_PARAM_DEFAULT_LEASE_TIME"},
   {9547, "\"Max Lease Duration\"", "DHCP_PARAM_MAX_LEASE_TIME"},
   {9548, "\"Broadcast Address\"", "DHCP_PARAM_BROADCAST_ADDR"},
   {9549, "\"DNS Address\"", "DHCP_PARAM_DNS_ADDR"},
   {9550, "\"Routers\"", "DHCP_PARAM_ROUTERS"},
   {9551, "\"Domain Name\"", "DHCP_PARAM_DOMAIN_NAME"},
   {9552, "\"Subnet Default Lease Duration\"", "DHCP_PARAM_SUB_DEFAULT_LEASE_TIME"},
   {9553, "\"Subnet Max Lease Duration\"", "DHCP_PARAM_SUB_MAX_LEASE_TIME"},
   {9554, "", ""},
};

bool
IsIpParam(uint32 id)
{
   return id == 9542 || id == 9543 || id == 9548 || id == 9549 || id == 9550;
}

bool
IsTimeParam(uint32 id)
{
   return id == 9546 || id == 9547 || id == 9552 || id == 9553;
}

/* A DNS name: letters, digits, '-' and '.', so the quoted value can add no configuration. */
bool
IsDnsName(const char *v)
{
   if (*v == '\0') return false;
   for (const char *p = v; *p; p++) {
      char c = *p;
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.')) {
         return false;
      }
   }
   return true;
}

// Gives two upper-case hex digits per byte, 40 characters for a SHA-1 digest. This is the form
// stored under DHCP_CFG_HASH.
std::string
HashHex(const char *data, size_t len)
{
   Sha1Context ctx;
   unsigned char d[SHA1_HASH_LEN];
   Sha1_Init(&ctx);
   Sha1_Update(&ctx, data, len);
   Sha1_Final(d, &ctx);
   char hex[2 * SHA1_HASH_LEN + 1];
   for (int i = 0; i < SHA1_HASH_LEN; i++) {
      snprintf(hex + 2 * i, 3, "%02X", d[i]);
   }
   return hex;
}

// False covers both a file that cannot be opened and a read error. An empty file gives true with
// an empty string.
bool
ReadFile(const char *path, std::string *out)
{
   FILE *f = fopen(path, "rbe");
   if (f == NULL) return false;
   char buf[65536];
   size_t n;
   out->clear();
   while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
   bool ok = !ferror(f);
   fclose(f);
   return ok;
}

// Declared apart from its definition because GCC does not accept the attribute at this position on
// a definition. The attribute makes the compiler check the arguments against the format.
std::string
Fmt(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

std::string
Fmt(const char *fmt, ...)
{
   va_list ap;
   va_start(ap, fmt);
   char *s = NULL;
   int n = vasprintf(&s, fmt, ap);
   va_end(ap);
   std::string r = n >= 0 ? std::string(s, (size_t)n) : std::string();
   free(s);
   return r;
}

} // namespace

extern "C" {

uint32
VNLDHCPMapIntParamID(uint32 ext)
{
   uint32 id;
   switch (ext) {
   case 13350: id = 9542; break;
   case 13351: id = 9543; break;
   case 13354: id = 9552; break;
   case 13355: id = 9553; break;
   case 13356: id = 9555; break;
   // An unknown external id is logged and mapped to VNL_DHCP_PARAM_NONE, which the caller has to
   // test for.
   default:
      VNLLog(VNL_LOG_ERR, __func__, "Could not map external paramID: %u", ext);
      id = VNL_DHCP_PARAM_NONE;
   }
   VNLLog(VNL_LOG_INFO2, __func__, "Mapped external ParamID: %u to internal ParamID: %u", ext, id);
   return id;
}

// Never returns NULL, so the result can go straight into a %s even for an id out of range.
const char *
VNLDHCPParamName(uint32 id)
{
   if (id < 9539 || id > 9554) return "Invalid DHCP Parameter";
   return kParams[id - 9539].name;
}

// There are two kinds of missing key: NULL for an id out of range, and an empty string for a row
// without a setting. Callers have to handle both before using the key.
const char *
VNLDHCPParamKey(uint32 id)
{
   if (id < 9539 || id > 9554) return NULL;
   return kParams[id - 9539].key;
}

// Works out a default without looking at a stored DHCP value: durations and the domain name are
// fixed, addresses come from the network's subnet and mask. buf is written only on success.
Bool
VNLDHCPGetParameterDefault(int vnet, uint32 id, char *buf, size_t size)
{
   static const char *F = "VNLDHCPGetParameterDefault";
   std::string v;
   switch (id) {
   case 9546: case 9547: case 9552: case 9553:
      // Seconds as text: 1800 is 30 minutes and 7200 is 2 hours, as the comments written into
      // dhcpd.conf say.
      v = (id == 9546 || id == 9552) ? "1800" : "7200";
      break;
   case 9551:
      v = "localdomain";
      break;
   case 9542: case 9543: case 9548: case 9549: case 9550: {
      char a[16], m[16];
      uint32 ai, mi;
      if (!VNLGetVnetHostOnlySubnet(vnet, a, sizeof a) || !VNLIPStr2Int(a, &ai)) {
         VNLLog(VNL_LOG_ERR, F, "Cannot obtain subnet address");
         return FALSE;
      }
      if (!VNLGetVnetHostOnlyNetmask(vnet, m, sizeof m) || !VNLIPStr2Int(m, &mi)) {
         VNLLog(VNL_LOG_ERR, F, "Cannot obtain subnet netmask");
         return FALSE;
      }
      if (mi > 0xFFFFFFF8u) {
         VNLLog(VNL_LOG_ERR, F, "The subnet: %s, mask: %s is too small, we need atleast 8 hosts", a, m);
         return FALSE;
      }
      uint32 sub = ai & mi, hosts = ~mi + 1, bcast = sub | ~mi, r;
      switch (id) {
      case 9542: r = (sub | (hosts / 2)) + 1; break;
      case 9543: r = bcast - 1; break;
      case 9548: r = bcast; break;
      case 9549: r = VNLVnetUsesNAT(vnet) ? sub + 2 : sub + 1; break;
      default: r = sub + 2; break;
      }
      char out[16];
      VNLIPInt2Str(r, out);
      v = out;
      break;
   }
   default:
      VNLLog(VNL_LOG_ERR, F, "Invalid DHCP Param Name %d", (int)id);
      return FALSE;
   }
   // The extra 1 is for the terminating null: "localdomain" needs 12 bytes.
   if (v.size() + 1 > size) {
      VNLLog(VNL_LOG_ERR, F, "Insufficient buffer size: %zu for DHCP parameter: %s required: %zu",
             size, VNLDHCPParamName(id), v.size() + 1);
      return FALSE;
   }
   memcpy(buf, v.c_str(), v.size() + 1);
   VNLLog(VNL_LOG_INFO2, F, "Default value of DHCP parameter: %s is: %s for vnet: %d",
          VNLDHCPParamName(id), buf, vnet);
   return TRUE;
}

Bool
VNLDHCPGetParameter(int vnet, uint32 id, Bool useDefault, char *buf, size_t size)
{
   static const char *F = "VNLDHCPGetParameter";
   const char *key = VNLDHCPParamKey(id);
   const char *v = (key && *key) ? VNLGetVnetCfg(vnet, key) : NULL;
   if (v != NULL) {
      // A stored value that does not fit ends the call even with useDefault, because the default
      // stands in only for a value that is missing.
      if (strlen(v) + 1 > size) {
         VNLLog(VNL_LOG_ERR, F, "Insufficient space %zu to store value of DHCP parameter: %s, required: %zu",
                size, VNLDHCPParamName(id), strlen(v) + 1);
         return FALSE;
      }
      memcpy(buf, v, strlen(v) + 1);
      VNLLog(VNL_LOG_INFO2, F, "Value of DHCP parameter: %s is: %s for vnet: %d",
             VNLDHCPParamName(id), v, vnet);
      return TRUE;
   }
   VNLLog(VNL_LOG_ERR, F, "Value for DHCP parameter: %s not found in configuration for vnet: %d",
          VNLDHCPParamName(id), vnet);
   if (!useDefault) return FALSE;
   VNLLog(VNL_LOG_INFO2, F, "Reverting to getting default value");
   if (!VNLDHCPGetParameterDefault(vnet, id, buf, size)) {
      VNLLog(VNL_LOG_ERR, F, "Failure in getting default value of parameter");
      return FALSE;
   }
   return TRUE;
}

// Values are checked by kind before they are stored, because VNLDHCPWriteDHCPCfg prints them into
// dhcpd.conf as they are. A value that fails its check leaves the old setting in place.
Bool
VNLDHCPSetParameter(int vnet, uint32 id, const char *value)
{
   static const char *F = "VNLDHCPSetParameter";
   // Only ids with a key get through: 9542 to 9553 without the empty rows 9544 and 9545.
   if (id < 9542 || id > 9553 || id == 9544 || id == 9545 || value == NULL) {
      VNLLog(VNL_LOG_ERR, F, "Invalid DHCP Param Name %d", (int)id);
      return FALSE;
   }
   const char *name = VNLDHCPParamName(id);
   if (IsIpParam(id)) {
      if (strlen(value) > 15) {
         VNLLog(VNL_LOG_ERR, F, "Invalid value length: %u, value: %s for parameter: %s",
                (unsigned)strlen(value), value, name);
         return FALSE;
      }
      if (!VNLIsValidIPAddress(value)) {
         VNLLog(VNL_LOG_ERR, F, "Invalid IP address: %s for parameter: %s", value, name);
         return FALSE;
      }
   } else if (IsTimeParam(id)) {
      int32 t;
      if (!StrUtil_StrToInt(&t, value) || t < 0) {
         VNLLog(VNL_LOG_ERR, F, "Invalid argument for time");
         return FALSE;
      }
   } else if (strlen(value) > 63 || !IsDnsName(value)) {
      // The domain name, 9551, is the only id that reaches this branch. Its 63 characters plus the
      // null fill the 64-byte buffer of the writer.
      VNLLog(VNL_LOG_ERR, F, "Invalid value length: %u, value: %s for parameter: %s",
             (unsigned)strlen(value), value, name);
      return FALSE;
   }
   if (!VNLSetVnetCfg(vnet, VNLDHCPParamKey(id), value)) {
      VNLLog(VNL_LOG_ERR, F, "Setting value of DHCP parameter: %s failed for vnet: %d", name, vnet);
      return FALSE;
   }
   VNLLog(VNL_LOG_INFO2, F, "Successfully set value of DHCP parameter: %s to value: %s for vnet: %d",
          name, value, vnet);
   return TRUE;
}

Bool
VNLDHCPRemoveParameter(int vnet, uint32 id)
{
   static const char *F = "VNLDHCPRemoveParameter";
   if (id < 9539 || id > 9554) {
      VNLLog(VNL_LOG_ERR, F, "Invalid DHCP parameter: %u", id);
      return FALSE;
   }
   const char *key = VNLDHCPParamKey(id);
   // The range check above guarantees that key is not NULL, so it can be dereferenced. An id with
   // an empty key counts as a failure.
   if (*key == '\0' || !VNLRemoveVnetCfg(vnet, key)) {
      VNLLog(VNL_LOG_ERR, F, "Removing value of DHCP parameter: %s failed for vnet: %d",
             VNLDHCPParamName(id), vnet);
      return FALSE;
   }
   VNLLog(VNL_LOG_INFO2, F, "Removed value of DHCP parameter: %s for vnet: %d",
          VNLDHCPParamName(id), vnet);
   return TRUE;
}

// Removes the settings one by one and carries on after a failure, so a single missing value does
// not keep the others. The result is FALSE if one of the steps failed.
Bool
VNLDHCPRemoveDHCPConfig(int vnet)
{
   static const char *F = "VNLDHCPRemoveDHCPConfig";
   struct { uint32 id; const char *msg; } steps[] = {
      {9542, "Failure in deleting DHCP parameter Lease Start IP"},
      {9543, "Failure in deleting DHCP parameter lease end IP"},
      {9548, "Failure in deleting DHCP parameter broadcast address"},
      {9549, "Failure in deleting DHCP parameter DNS address"},
      {9550, "Failure in deleting DHCP parameter routers"},
      {9551, "Failure in deleting DHCP parameter domain name"},
      {9546, "Failure in deleting DHCP parameter default lease time"},
      {9547, "Failure in deleting DHCP parameter max lease time"},
      {9552, "Failure in deleting DHCP subnet parameter default lease time"},
      {9553, "Failure in deleting DHCP subnet parameter max lease time"},
   };
   Bool ok = TRUE;
   bool nat = VNLVnetUsesNAT(vnet);
   for (auto &s : steps) {
      // Routers are written only for a network with NAT, so on other networks the value is not
      // expected and its absence must not count as a failure.
      if (s.id == 9550 && !nat) continue;
      if (!VNLDHCPRemoveParameter(vnet, s.id)) {
         VNLLog(VNL_LOG_ERR, F, "%s", s.msg);
         ok = FALSE;
      }
   }
   // Without the stored digest the next write cannot verify the block and starts a new file. The
   // outcome does not affect the result.
   VNLRemoveVnetCfg(vnet, "DHCP_CFG_HASH");
   if (vnet >= 0 && vnet < 256) {
      VNLNetCfgRemoveAllDHCPMACToIPMapping(NULL, (uint32)vnet, TRUE);
   }
   return ok;
}

// Assigns a fixed address to a hardware address; a NULL ip removes the assignment instead. Only
// the address is validated here, while mac is passed on as given.
Bool
VNLDHCPSetIPToMAC(int vnet, const char *ip, const char *mac)
{
   if (vnet < 0 || vnet > 255) return FALSE;
   if (ip == NULL) {
      return VNLNetCfgRemoveDHCPMACToIP(NULL, (uint32)vnet, mac);
   }
   if (!VNLIsValidIPAddress(ip)) {
      VNLLog(VNL_LOG_ERR, __func__, "IP address: %s is not valid", ip);
      return FALSE;
   }
   return VNLNetCfgAddDHCPMACToIP(NULL, (uint32)vnet, mac, ip, FALSE);
}

Bool
VNLDHCPGetIPToMAC(int vnet, char *ip, size_t ipSize, const char *mac)
{
   if (vnet < 0 || vnet > 255 || !VNLNetCfgLookupDHCPMACToIP(NULL, (uint32)vnet, mac, ip, ipSize)) {
      VNLLog(VNL_LOG_ERR, __func__, "Failure while getting the value of DHCP IP to MAC in vnet config");
      return FALSE;
   }
   return TRUE;
}

// Start with *cursor at 0 and call until FALSE, as the writer does. A network out of range gives
// FALSE at once, so such a loop simply ends. The function called takes mac before ip, the reverse
// of the order here.
Bool
VNLDHCPEnumIPToMAC(int vnet, uint32 *cursor, char *ip, size_t ipSize, char *mac, size_t macSize)
{
   return vnet >= 0 && vnet < 256 &&
          VNLNetCfgEnumDHCPMACToIP(NULL, (uint32)vnet, cursor, mac, macSize, ip, ipSize);
}

// Hashes the bytes from start up to but not including end, then puts the stream back at its
// earlier position. The string comes from strdup and must be freed by the caller; NULL reports a
// failure.
char *
VNLCalculateHashStrForBlock(FILE *f, int64 start, int64 end)
{
   static const char *F = "VNLCalculateHashStrForBlock";
   if (f == NULL || start < 0 || end < 0) {
      VNLLog(VNL_LOG_ERR, F, "Invalid argument");
      return NULL;
   }
   long here = ftell(f);
   if (here < 0) {
      VNLLog(VNL_LOG_ERR, F, "ftell failed");
      return NULL;
   }
   char *result = NULL;
   if (end <= start) {
      VNLLog(VNL_LOG_ERR, F, "posEnd:%li must be greater than posStart:%li", (long)end, (long)start);
   } else if (fseek(f, (long)start, SEEK_SET) != 0) {
      VNLLog(VNL_LOG_ERR, F, "ftell failed");
   } else {
      std::vector<char> buf((size_t)(end - start));
      if (fread(buf.data(), 1, buf.size(), f) != buf.size()) {
         VNLLog(VNL_LOG_ERR, F, "fread: failed while reading, error: %s", strerror(errno));
      } else {
         std::string h = HashHex(buf.data(), buf.size());
         VNLLog(VNL_LOG_INFO2, F, "Hash String value: %s", h.c_str());
         result = strdup(h.c_str());
      }
   }
   fseek(f, here, SEEK_SET);
   return result;
}

// Copies the bytes from start up to but not including end into dst at its current position. An end
// of 0 stands for the end of the source file.
Bool
VNLCopyFileData(int64 start, int64 end, const char *src, FILE *dst)
{
   static const char *F = "VNLCopyFileData";
   FILE *in = fopen(src, "rbe");
   if (in == NULL) {
      VNLLog(VNL_LOG_ERR, F, "Cannot open file: %s for reading, error: %s", src, strerror(errno));
      return FALSE;
   }
   if (end == 0) {
      fseek(in, 0, SEEK_END);
      end = ftell(in);
   }
   Bool ok = TRUE;
   if (end < start) {
      VNLLog(VNL_LOG_ERR, F, "endPos: %li cannot be less than startPos: %li", (long)end, (long)start);
      ok = FALSE;
   } else if (fseek(in, (long)start, SEEK_SET) != 0) {
      VNLLog(VNL_LOG_ERR, F, "fseek: failed, error: %s", strerror(errno));
      ok = FALSE;
   } else {
      int64 left = end - start;
      char buf[256];
      while (left > 0) {
         size_t want = left < 256 ? (size_t)left : 256;
         size_t n = fread(buf, 1, want, in);
         if (n > 0) fwrite(buf, 1, n, dst);
         left -= (int64)n;
         // A source shorter than the range ends the copy early and still counts as success; of the
         // two causes of a short read, only a read error gives FALSE.
         if (n < want) {
            if (ferror(in)) {
               VNLLog(VNL_LOG_ERR, F, "fread: failure while copying file, error: %s", strerror(errno));
               ok = FALSE;
            }
            break;
         }
      }
   }
   fclose(in);
   return ok;
}

// Walks the buffer line by line. On success *start is the offset of the start marker and *end the
// offset just after the end marker's newline, where the text behind the block begins. If no
// complete block is found, both are 0.
void
VNLLocateLanxDHCPBlockInBuffer(const char *data, size_t len, int64 *start, int64 *end)
{
   *start = -1;
   *end = -1;
   size_t sl = sizeof kStartMarker - 1, el = sizeof kEndMarker - 1;
   size_t pos = 0;
   while (pos < len) {
      const char *nl = (const char *)memchr(data + pos, '\n', len - pos);
      // A last line without a newline runs to the end of the buffer. It cannot match, since both
      // markers end in one.
      size_t lineEnd = nl ? (size_t)(nl - data) + 1 : len;
      size_t ll = lineEnd - pos;
      // A repeated start marker replaces the earlier *start, so the block begins at the last start
      // marker before the first end marker.
      if (ll == sl && memcmp(data + pos, kStartMarker, sl) == 0) {
         *start = (int64)pos;
      } else if (ll == el && memcmp(data + pos, kEndMarker, el) == 0) {
         *end = (int64)lineEnd;
         break;
      }
      pos = lineEnd;
   }
   // This includes an end marker that comes before any start marker: the search has then stopped
   // with *start still at -1.
   if (*start < 0 || *end < 0) {
      *start = *end = 0;
   }
}

static bool
GetP(int vnet, uint32 id, char *buf, size_t size, const char *failMsg)
{
   if (!VNLDHCPGetParameter(vnet, id, TRUE, buf, size)) {
      VNLLog(VNL_LOG_ERR, "VNLDHCPWriteDHCPCfg", "%s", failMsg);
      return false;
   }
   return true;
}

// Builds the whole file in memory from the text before the block, a new block and the text after
// it. An existing file is backed up first and is replaced only once all settings have been
// gathered.
Bool
VNLDHCPWriteDHCPCfg(int vnet)
{
   static const char *F = "VNLDHCPWriteDHCPCfg";
   VNL_FUNC_ENTER();
   char path[1024], bak[1024];
   if (!VNLGetFileName(vnet, VNL_FILE_DHCP_CONF, path, sizeof path)) {
      VNLLog(VNL_LOG_ERR, F, "Cannot get the DHCP config file name");
      return FALSE;
   }
   std::string old;
   int64 start = 0, end = 0;
   bool created = false;
   if (!ReadFile(path, &old)) {
      VNLLog(VNL_LOG_INFO, F, "DHCP Config %s does not exist yet, Creating new", path);
      if (!VNLCreateFile(vnet, VNL_FILE_VNET_DIR, NULL)) {
         VNLLog(VNL_LOG_ERR, F, "Cannot create lanx Directory");
         return FALSE;
      }
      if (!VNLCreateFile(vnet, VNL_FILE_DHCP_DIR, NULL)) {
         VNLLog(VNL_LOG_ERR, F, "Cannot create DHCP Directory");
         return FALSE;
      }
      if (!VNLCreateFile(vnet, VNL_FILE_DHCP_CONF, NULL)) {
         VNLLog(VNL_LOG_ERR, F, "Cannot create DHCP config file");
         return FALSE;
      }
      // Remembered so that a later failure removes the file just created, while a file that
      // existed before is left alone.
      created = true;
   } else {
      VNLLog(VNL_LOG_INFO2, F, "Trying to locate the lanx dhcp config block");
      VNLLocateLanxDHCPBlockInBuffer(old.data(), old.size(), &start, &end);
      if (end == 0) {
         VNLLog(VNL_LOG_INFO, F, "Could not locate lanx DHCP config block, creating a new config file and backing up existing file");
      }
      if (end > start) {
         VNLLog(VNL_LOG_INFO2, F, "Located positions: Start: %li, End: %li, Size: %li", (long)start,
                (long)end, (long)(end - start));
         // The range includes both marker lines, the same span that is hashed when the block is
         // written; with a different span the digests would not match.
         std::string h = HashHex(old.data() + start, (size_t)(end - start));
         const char *stored = VNLGetVnetCfg(vnet, "DHCP_CFG_HASH");
         if (stored == NULL) {
            VNLLog(VNL_LOG_INFO, F, "DHCP config hash not found in vnet config, creating a new config file and backing up existing file");
            start = end = 0;
         } else if (strcasecmp(stored, h.c_str()) != 0) {
            // Nothing of the old file is carried over in this case, not even the text outside the
            // block. It survives only in the backup made below.
            VNLLog(VNL_LOG_WRN, F, "DHCP config modified by user, creating a new config file and backing up existing file");
            start = end = 0;
         } else {
            VNLLog(VNL_LOG_INFO, F, "DHCP config block is not modified");
         }
      } else {
         start = end = 0;
      }
      if (!VNLGetFileName(vnet, VNL_FILE_DHCP_CONF_BAK, bak, sizeof bak)) {
         VNLLog(VNL_LOG_ERR, F, "Cannot get the DHCP config backup file name");
         return FALSE;
      }
      VNLLog(VNL_LOG_WRN, F, "Backing up DHCP config into \"%s\" before modification", bak);
      // The copy has to succeed before going on, because the rewrite may drop text that then
      // exists only in the backup.
      if (!VNLCopyFile(path, bak)) {
         VNLLog(VNL_LOG_ERR, F, "Failed to backup DHCP file. Aborting");
         return FALSE;
      }
   }

   // The sizes include the null, so durations may take 9 characters, addresses 15 and the domain
   // name 63. A longer stored value makes GetP fail and the write is given up.
   char dlt[10], mlt[10], sub[16], mask[16], lb[16], le[16], bc[16], dns[16], dom[64],
      sdlt[10], smlt[10], rt[16];
   bool nat = VNLVnetUsesNAT(vnet);
   bool ok =
      GetP(vnet, 9546, dlt, sizeof dlt, "Getting VNL_DHCP_PARAM_DEFAULT_LEASE_DURATION_SEC failed") &&
      GetP(vnet, 9547, mlt, sizeof mlt, "Getting VNL_DHCP_PARAM_MAX_LEASE_DURATION_SEC failed");
   if (ok && !VNLGetVnetHostOnlySubnet(vnet, sub, sizeof sub)) {
      VNLLog(VNL_LOG_ERR, F, "Getting Subnet address failed");
      ok = false;
   }
   if (ok && !VNLGetVnetHostOnlyNetmask(vnet, mask, sizeof mask)) {
      VNLLog(VNL_LOG_ERR, F, "Getting Subnet mask failed");
      ok = false;
   }
   ok = ok && GetP(vnet, 9542, lb, sizeof lb, "Getting VNL_DHCP_PARAM_LEASE_BEGIN_IP failed") &&
        GetP(vnet, 9543, le, sizeof le, "Getting VNL_DHCP_PARAM_LEASE_END_IP failed") &&
        GetP(vnet, 9548, bc, sizeof bc, "Getting VNL_DHCP_PARAM_BROADCAST_ADDR failed") &&
        GetP(vnet, 9549, dns, sizeof dns, "Getting VNL_DHCP_PARAM_DNS_ADDR failed") &&
        GetP(vnet, 9551, dom, sizeof dom, "Getting VNL_DHCP_PARAM_DOMAIN_NAME failed") &&
        GetP(vnet, 9552, sdlt, sizeof sdlt, "Getting VNL_DHCP_PARAM_SUB_DEFAULT_LEASE_DURATION_SEC failed") &&
        GetP(vnet, 9553, smlt, sizeof smlt, "Getting VNL_DHCP_PARAM_SUB_MAX_LEASE_DURATION_SEC failed") &&
        (!nat || GetP(vnet, 9550, rt, sizeof rt, "Getting VNL_DHCP_PARAM_ROUTERS failed"));
   /* A stored domain name from an older file or another writer is checked again. */
   if (ok && !IsDnsName(dom)) {
      VNLLog(VNL_LOG_ERR, F, "Getting VNL_DHCP_PARAM_DOMAIN_NAME failed");
      ok = false;
   }
   // Nothing has been written to an existing file at this point, so giving up leaves its contents
   // as they were.
   if (!ok) {
      if (created) VNLRemoveFile(vnet, VNL_FILE_DHCP_CONF, NULL);
      return FALSE;
   }

   std::string out;
   // An offset of 0 means either that nothing is kept or that the block stood at the very top of
   // the file. Both cases get the standard header.
   if (start != 0) {
      out.append(old, 0, (size_t)start);
   } else {
      out += Fmt("# Configuration file for ISC 2.0 lanx-dhcpd operating on lanx%d.\n", vnet);
      out += "#\n"
             "# This file was automatically generated by the Zorvik configuration program.\n"
             "# See Instructions below if you want to modify it.\n"
             "#\n"
             "# We set domain-name-servers to make some DHCP clients happy\n"
             "# (dhclient as configured in SuSE, TurboLinux, etc.).\n"
             "# We also supply a domain name to make pump (Red Hat 6.x) happy.\n"
             "#\n"
             "\n\n";
   }
   time_t now = time(NULL);
   struct tm tmv;
   char when[64];
   localtime_r(&now, &tmv);
   strftime(when, sizeof when, "%m/%d/%Y %H:%M:%S", &tmv);
   size_t blockStart = out.size();
   out += kStartMarker;
   out += "# Modification Instructions: This section of the configuration file contains\n"
          "# information generated by the configuration program. Do not modify this\n"
          "# section.\n"
          "# You are free to modify everything else. Also, this section must start \n"
          "# on a new line \n"
          "# This file will get backed up with a different name in the same directory \n"
          "# if this section is edited and you try to configure DHCP again.\n"
          "\n";
   // The time lies inside the hashed block, so the digest changes with it and has to be stored
   // again after each write.
   out += Fmt("# Written at: %s\n", when);
   out += "allow unknown-clients;\n";
   out += Fmt("default-lease-time %s;                # default is 30 minutes\n", dlt);
   out += Fmt("max-lease-time %s;                    # default is 2 hours\n", mlt);
   out += "\n";
   out += Fmt("subnet %s netmask %s {\n", sub, mask);
   out += Fmt("\trange %s %s;            # default allows up to 125 VM's\n", lb, le);
   out += Fmt("\toption broadcast-address %s;\n", bc);
   out += Fmt("\toption domain-name-servers %s;\n", dns);
   out += Fmt("\toption domain-name \"%s\";\n", dom);
   out += Fmt("\tdefault-lease-time %s;                # default is 30 minutes\n", sdlt);
   out += Fmt("\tmax-lease-time %s;                    # default is 2 hours\n", smlt);
   if (nat) out += Fmt("\toption routers %s;\n", rt);
   out += "}\n";
   uint32 cursor = 0;
   char mac[18], ip[16];
   // Each static assignment becomes a host block named after its address, with the DNS, domain and
   // router options of the subnet repeated in it.
   while (vnet >= 0 && vnet < 256 &&
          VNLNetCfgEnumDHCPMACToIP(NULL, (uint32)vnet, &cursor, mac, sizeof mac, ip, sizeof ip)) {
      out += Fmt("host %s {\n", ip);
      out += Fmt("\thardware ethernet %s;\n", mac);
      out += Fmt("\tfixed-address %s;\n", ip);
      out += Fmt("\toption domain-name-servers %s;\n", dns);
      out += Fmt("\toption domain-name \"%s\";\n", dom);
      if (nat) out += Fmt("\toption routers %s;\n", rt);
      out += "}\n";
   }
   out += kEndMarker;
   // Taken after the end marker is added and before the old text that follows, so edits outside
   // the block do not change the digest.
   std::string hash = HashHex(out.data() + blockStart, out.size() - blockStart);
   VNLLog(VNL_LOG_INFO2, F, "Hash String value: %s", hash.c_str());
   // In an old file of 1000 bytes with the block from 400 to 900, bytes 0 to 399 were kept above
   // and bytes 900 to 999 follow here.
   if (end != 0) {
      out.append(old, (size_t)end, std::string::npos);
   }
   VNLLog(VNL_LOG_INFO, F, "Writing configuration information into: %s", path);
   if (!VNLWriteFileAtomic(path, out.data(), out.size())) {
      VNLLog(VNL_LOG_ERR, F, "Cannot create DHCP Config File, %s, because of  error: %s", path,
             strerror(errno));
      if (created) VNLRemoveFile(vnet, VNL_FILE_DHCP_CONF, NULL);
      return FALSE;
   }
   // Stored only once the new file is in place. If the digest stayed stale or missing, the next
   // write would not accept the block as its own and would start a new file.
   if (!VNLSetVnetCfg(vnet, "DHCP_CFG_HASH", hash.c_str())) {
      VNLLog(VNL_LOG_ERR, F, "Could not set DHCP config hash in vnet config");
      return FALSE;
   }
   VNLLog(VNL_LOG_INFO, F, "Hash of DHCP config block set in vnet config");
   // The leases file is created only when it is absent, so that a rewrite of the configuration
   // does not discard recorded leases.
   if (!VNLFileExists(vnet, VNL_FILE_DHCP_LEASES, NULL) &&
       !VNLCreateFile(vnet, VNL_FILE_DHCP_LEASES, NULL)) {
      VNLLog(VNL_LOG_ERR, F, "Cannot create DHCP leases file");
      return FALSE;
   }
   VNL_FUNC_EXIT();
   return TRUE;
}

// Brings the files on disk in line with the configuration: writes them for a network that uses
// DHCP and removes them for one that does not.
Bool
VNLDHCPUpdateFromConfig(int vnet)
{
   static const char *F = "VNLDHCPUpdateFromConfig";
   VNL_FUNC_ENTER();
   if (VNLVnetUsesDHCP(vnet)) {
      return VNLDHCPWriteDHCPCfg(vnet);
   }
   VNLRemoveFile(vnet, VNL_FILE_DHCP_CONF_BAK, NULL);
   VNLRemoveFile(vnet, VNL_FILE_DHCP_LEASES_OLD, NULL);
   // Both removals are called before their results are combined, so a failure of the first does
   // not skip the second. Only these two files decide the result.
   Bool a = VNLRemoveFile(vnet, VNL_FILE_DHCP_CONF, NULL);
   Bool b = VNLRemoveFile(vnet, VNL_FILE_DHCP_LEASES, NULL);
   // The directories go after the files and in the reverse of the order in which the writer
   // creates them.
   VNLRemoveFile(vnet, VNL_FILE_DHCP_DIR, NULL);
   VNLRemoveFile(vnet, VNL_FILE_VNET_DIR, NULL);
   if (a && b) {
      VNLLog(VNL_LOG_INFO, F, "Removed all traces of DHCP configuration for vnet: %d", vnet);
      return TRUE;
   }
   VNLLog(VNL_LOG_ERR, F, "Removing DHCP configuration files failed");
   return FALSE;
}

} // extern "C"
