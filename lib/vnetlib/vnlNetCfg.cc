/*
 * The networking database: one text file of records, loaded once into a cache that
 * answers every read, with every change applied to the cache and appended to the file
 * as one more line, so that the file always replays to the current state. Unloading
 * rewrites the file in sorted form.
 *
 * Several processes share the file: each change runs under the file lock, and before it
 * appends, the cache takes in what other processes appended since, or reloads when
 * another process rewrote the file. The rewrite itself replays the file under the lock,
 * so every process's lines survive it.
 */
#include <endian.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>
#include <ctype.h>

#include "dictionary.h"
#include "fileLock.h"
#include "strutil.h"
#include "vnlInt.h"

namespace {

/*
 * Keys compare without case. The hash folds ASCII case by setting bit 5 of every byte,
 * eight bytes at a time (other bytes may collide; equality still decides), and equality
 * tries the exact bytes before the case-blind comparison.
 */
struct CiHash {
   using is_transparent = void;
   /* Not noexcept, so that the table keeps each node's hash and never recomputes it. */
   size_t operator()(std::string_view s) const
   {
      // The length goes into the seed because setting bit 5 also fills the unused bytes of the
      // last word: "a" and "a" followed by a space give the same word there and differ only by
      // their size.
      uint64_t h = 0x9E3779B97F4A7C15ull ^ s.size();
      size_t i = 0;
      for (; i + 8 <= s.size(); i += 8) {
         // The bytes are copied with memcpy since the string need not be aligned for an eight-byte
         // read.
         uint64_t w;
         memcpy(&w, s.data() + i, 8);
         h = (h ^ (w | 0x2020202020202020ull)) * 0xFF51AFD7ED558CCDull;
         h ^= h >> 32;
      }
      // Packs the zero to seven bytes left over into one word, from the last to the first. With
      // the fold, 'A' (0x41) and 'a' (0x61) both become 0x61.
      uint64_t w = 0;
      for (size_t j = s.size(); j > i; j--) {
         w = w << 8 | (unsigned char)s[j - 1];
      }
      h = (h ^ (w | 0x2020202020202020ull)) * 0xC4CEB9FE1A85EC53ull;
      return (size_t)(h ^ (h >> 29));
   }
};

// Must agree with CiHash: keys that compare equal here have to hash alike, which holds because an
// ASCII letter's two cases differ only in bit 5. A looser comparison would need a matching change
// in the hash.
struct CiEq {
   using is_transparent = void;
   // Taking views on both sides, together with is_transparent, lets find work on a piece of a line
   // or a C string without building a std::string.
   bool operator()(std::string_view a, std::string_view b) const noexcept
   {
      return a.size() == b.size() && (memcmp(a.data(), b.data(), a.size()) == 0 ||
                                      strncasecmp(a.data(), b.data(), a.size()) == 0);
   }
};

// A lookup ignores case, yet the stored key keeps the spelling it was inserted with. Code that
// wants a new spelling to take effect therefore has to erase the node and insert it again.
template <class T> using CiMap = std::unordered_map<std::string, T, CiHash, CiEq>;

// The mappings of one network, MAC to address. snap is a sorted copy that gives
// VNLNetCfgEnumDHCPMACToIP a stable order to index; each change to map must clear snapValid, or
// the enumeration would show old entries.
struct DhcpCfg {
   CiMap<std::string> map;
   std::vector<std::pair<std::string, std::string>> snap;
   bool snapValid = false;
};

// The target of one forward. hasDesc separates a forward without a description from one with text,
// and decides whether the field is written to the file and reported to callers.
struct NatFwd {
   std::string ip;
   uint16 vmPort = 0;
   bool hasDesc = false;
   std::string desc;
};

// Forwards keyed by host port, so a port can be used once for TCP and once for UDP. The maps are
// ordered, which fixes the order of both the enumeration and the rewritten file.
struct NatCfg {
   std::map<uint16, NatFwd> tcp, udp;
};

enum RecType {
   REC_ANSWER = 1,
   REC_REMOVE_ANSWER,
   REC_ADD_NAT,
   REC_REMOVE_NAT,
   REC_ADD_DHCP,
   REC_REMOVE_DHCP,
   REC_ADD_BRIDGE,
   REC_REMOVE_BRIDGE,
};

struct Keyword {
   const char *name;
   RecType type;
};

// The keywords of the file format, matched without case in ApplyLines. A new record kind needs a
// row here, a case in ParseRecord and, if it is to survive a rewrite, output in RecordsText.
const Keyword kNetCfgKeywordTable[] = {
   {"answer", REC_ANSWER},
   {"remove_answer", REC_REMOVE_ANSWER},
   {"add_nat_portfwd", REC_ADD_NAT},
   {"remove_nat_portfwd", REC_REMOVE_NAT},
   {"add_dhcp_mac_to_ip", REC_ADD_DHCP},
   {"remove_dhcp_mac_to_ip", REC_REMOVE_DHCP},
   {"add_bridge_mapping", REC_ADD_BRIDGE},
   {"remove_bridge_mapping", REC_REMOVE_BRIDGE},
};

} // namespace

/*
 * The answers in the byte order of their keys, kept as they change so that a rewrite
 * never sorts the whole table: a file replays in the order it was last written, so new
 * keys mostly arrive in order (appended to the sorted run); the few that do not wait in
 * a short unsorted tail that a rewrite sorts and merges. Pointers to the table's nodes
 * stay valid until the node is erased, which also drops it here.
 */
struct AnswerOrder {
   using Entry = std::pair<const std::string, std::string>;
   // Borrowed pointers into the nodes of the answers table. The map may rehash without moving its
   // nodes, so growth does not disturb them.
   std::vector<const Entry *> v;
   size_t sorted = 0;     // v[0, sorted) is in order, the rest is the tail
   bool valid = true;     // false: rebuilt from the table at the next rewrite

   static bool Less(const Entry *a, const Entry *b) { return a->first < b->first; }

   // The sorted run grows only while there is no tail and the new key lies beyond the last one.
   // After keys B and D, adding F makes the run three long; adding C instead starts the tail, and
   // later keys join it too.
   void Added(const Entry *e)
   {
      if (!valid) return;
      if (sorted == v.size() && (v.empty() || Less(v.back(), e))) sorted++;
      v.push_back(e);
   }
   // Must be called while the node is still alive, since the search reads its key. AnswerErase
   // keeps that order.
   void Erased(const Entry *e)
   {
      if (!valid) return;
      auto end = v.begin() + (ptrdiff_t)sorted;
      auto it = std::lower_bound(v.begin(), end, e, Less);
      // lower_bound gives the place where the key would stand in the run; if another entry is
      // found there, this one is in the tail.
      if (it != end && *it == e) {
         v.erase(it);
         sorted--;
         return;
      }
      // A long tail is not searched: the next rewrite rebuilds the order instead.
      if (v.size() - sorted > 64) {
         Reset(false);
         return;
      }
      auto t = std::find(end, v.end(), e);
      if (t != v.end()) v.erase(t);
   }
   // With true the order is empty and valid, which suits an empty table. With false it is merely
   // marked unusable: additions and removals then cost nothing, and AnswersInOrder rebuilds it
   // from the table.
   void Reset(bool empty)
   {
      v.clear();
      sorted = 0;
      valid = empty;
   }
};

// One database in memory together with the open journal it mirrors. A cache parsed from a buffer
// has no path and no descriptor, so it can be read and edited in its tables but not through the
// journalled functions.
struct VNLNetworkConfigurationDB {
   // Held either by VNLNetCfgLockConfig across several changes or by BeginChange for a single one;
   // null means that this cache holds no lock.
   FileLockToken *lock = nullptr;
   // Set when BeginChange took the lock itself, so that EndChange releases only that lock and
   // leaves one taken by the caller alone.
   bool tempLock = false;
   int fd = -1;
   std::string path;
   // An import is opened read-only, may lack a version line, refuses journalled changes and is not
   // rewritten on unload.
   bool import = false;
   uint32 major = 0, minor = 0;
   CiMap<std::string> answers;   // changed only through AnswerAdd and AnswerErase
   AnswerOrder order;
   CiMap<int32> bridges;
   // A null slot means that the network has no mappings. The removal helpers free a slot when its
   // last entry goes, so readers test the pointer first.
   std::unique_ptr<DhcpCfg> dhcp[256];
   std::unique_ptr<NatCfg> nat[256];
   // How many bytes of the file the tables already reflect. Anything beyond it was appended by
   // another process and still has to be applied.
   off_t journalPos = 0;
   dev_t dev = 0;
   ino_t ino = 0;

   // Empties the tables but keeps path, descriptor, lock and mode, so OpenAndReplay can refill the
   // same object.
   void Clear()
   {
      answers.clear();
      // The order goes along with the table, as its pointers would otherwise refer to freed nodes.
      order.Reset(true);
      bridges.clear();
      for (auto &d : dhcp) d.reset();
      for (auto &n : nat) n.reset();
   }
};

// The process-wide cache, set by VNLNetCfgLoad when it is given no out pointer.
static VNLNetworkConfigurationDB *gCache;

// A NULL cache argument stands for the global one. The result is still NULL when nothing is
// loaded, so users of the macro check it.
#define CACHE(c) ((c) ? (c) : gCache)

/* ---- record parsing ---- */

static std::string_view
NextToken(std::string_view &rest)
{
   // Skips leading spaces, takes everything up to the next space and leaves rest starting at that
   // space. At the end of the line the token is empty, which callers treat as a missing field.
   // Tabs are ordinary characters here.
   size_t i = 0;
   while (i < rest.size() && rest[i] == ' ') i++;
   size_t j = i;
   while (j < rest.size() && rest[j] != ' ') j++;
   std::string_view tok = rest.substr(i, j - i);
   rest.remove_prefix(j);
   return tok;
}

// Drops just the one separating space, so spaces that belong to a value survive: after the key in
// "answer K", two spaces and "a", the value is a space followed by "a".
static std::string_view
AfterOneSpace(std::string_view rest)
{
   if (!rest.empty() && rest[0] == ' ') {
      rest.remove_prefix(1);
   }
   return rest;
}

// An empty token fails here before any conversion. The copy is needed because a view into the line
// has no terminating NUL.
static bool
TokUint(std::string_view t, uint32 *v)
{
   if (t.empty()) return false;
   std::string s(t);
   return StrUtil_StrToUint(v, s.c_str());
}

static bool
TokInt(std::string_view t, int32 *v)
{
   if (t.empty()) return false;
   std::string s(t);
   return StrUtil_StrToInt(v, s.c_str());
}

static bool
TokProto(std::string_view t, bool *tcp)
{
   if (t.size() == 3 && strncasecmp(t.data(), "tcp", 3) == 0) { *tcp = true; return true; }
   if (t.size() == 3 && strncasecmp(t.data(), "udp", 3) == 0) { *tcp = false; return true; }
   return false;
}

// Accepts 1 to 65535 and leaves *p alone otherwise, so port 0 makes a record invalid.
static bool
TokPort(std::string_view t, uint16 *p)
{
   uint32 v;
   if (!TokUint(t, &v) || v < 1 || v > 65535) return false;
   *p = (uint16)v;
   return true;
}

/* Table-only primitives. */

static CiMap<std::string>::iterator
AnswerErase(VNLNetworkConfigurationDB *c, CiMap<std::string>::iterator it)
{
   // The order index goes first because it still needs the key of the node that the next line
   // frees.
   c->order.Erased(&*it);
   return c->answers.erase(it);
}

// Inserts or replaces an answer in the tables alone; journalling is the caller's task. ParseRecord
// uses it for replay and the setters use it for live changes, so both follow the same rules for a
// key's spelling.
static void
HashAddAnswer(VNLNetworkConfigurationDB *c, std::string_view key, std::string_view value)
{
   auto it = c->answers.find(key);
   if (it != c->answers.end()) {
      if (it->first.size() == key.size() && memcmp(it->first.data(), key.data(), key.size()) == 0) {
         it->second.assign(value.data(), value.size());   // same spelling: same place
         return;
      }
      // The key exists in another case, say "Vnet_1_nat" for "VNET_1_NAT". Its node is erased and
      // a new one inserted, so the table and the order index both hold the new spelling.
      AnswerErase(c, it);
   }
   auto r = c->answers.emplace(std::string(key), std::string(value));
   c->order.Added(&*r.first);
}

// Erases before inserting so that the key takes the newest spelling of the adapter name; emplace
// alone would keep both the old key and its old vnet.
static void
HashAddBridge(VNLNetworkConfigurationDB *c, std::string_view name, int32 vnet)
{
   auto it = c->bridges.find(name);
   if (it != c->bridges.end()) {
      c->bridges.erase(it);
   }
   c->bridges.emplace(std::string(name), vnet);
}

// The mac must already be in the form VNLMACStandardizeFormat produces, or one card could have two
// entries. It must not refer to a key inside this map, since the old entry is erased before mac is
// used again.
static void
HashAddDhcp(VNLNetworkConfigurationDB *c, uint32 vnet, const std::string &mac,
            std::string_view ip)
{
   if (!c->dhcp[vnet]) c->dhcp[vnet] = std::make_unique<DhcpCfg>();
   DhcpCfg &d = *c->dhcp[vnet];
   auto it = d.map.find(mac);
   if (it != d.map.end()) d.map.erase(it);
   d.map.emplace(mac, std::string(ip));
   d.snapValid = false;
}

// Returns false when there was nothing to remove. Removing the last mapping frees the whole slot,
// so references into it end here.
static bool
HashRemoveDhcp(VNLNetworkConfigurationDB *c, uint32 vnet, const std::string &mac)
{
   if (!c->dhcp[vnet]) return false;
   DhcpCfg &d = *c->dhcp[vnet];
   if (d.map.erase(mac) == 0) return false;
   d.snapValid = false;
   if (d.map.empty()) c->dhcp[vnet].reset();
   return true;
}

// Creates the network's slot on first use and overwrites an existing forward of the same protocol
// and host port.
static void
HashAddNat(VNLNetworkConfigurationDB *c, uint32 vnet, bool tcp, uint16 hport, NatFwd f)
{
   if (!c->nat[vnet]) c->nat[vnet] = std::make_unique<NatCfg>();
   (tcp ? c->nat[vnet]->tcp : c->nat[vnet]->udp)[hport] = std::move(f);
}

// The slot is freed only when both protocols are empty; afterwards references to either map are no
// longer valid.
static bool
HashRemoveNat(VNLNetworkConfigurationDB *c, uint32 vnet, bool tcp, uint16 hport)
{
   if (!c->nat[vnet]) return false;
   auto &m = tcp ? c->nat[vnet]->tcp : c->nat[vnet]->udp;
   if (m.erase(hport) == 0) return false;
   if (c->nat[vnet]->tcp.empty() && c->nat[vnet]->udp.empty()) c->nat[vnet].reset();
   return true;
}

// Applies one record to the tables without writing anything. False means a malformed record or,
// for the NAT, DHCP and bridge removals, an entry that was not there; ApplyLines logs it and
// carries on with the next line.
static bool
ParseRecord(VNLNetworkConfigurationDB *c, RecType type, std::string_view rest)
{
   static const char *F = "NetCfgParseRecord";
   switch (type) {
   case REC_ANSWER: {
      std::string_view key = NextToken(rest);
      if (key.empty()) {
         VNLLog(VNL_LOG_WRN, "DictRecordParseFunct", "Failed to extract key");
         return false;
      }
      // The value is the whole remainder of the line, so it may contain spaces. An answer with no
      // value is refused, which matches the setter's refusal of empty values.
      std::string_view value = AfterOneSpace(rest);
      if (value.empty()) {
         VNLLog(VNL_LOG_WRN, "DictRecordParseFunct", "Empty value for key");
         return false;
      }
      HashAddAnswer(c, key, value);
      return true;
   }
   case REC_REMOVE_ANSWER: {
      std::string_view key = NextToken(rest);
      if (key.empty()) {
         VNLLog(VNL_LOG_WRN, "DictRecordParseFunct", "Failed to extract key");
         return false;
      }
      if (c->answers.empty()) {
         VNLLog(VNL_LOG_WRN, "DictRecordParseFunct", "Cannot delete from empty hash table");
         return true;
      }
      auto it = c->answers.find(key);
      // A removal for a key that is not in the table is accepted quietly, unlike the other removal
      // records.
      if (it != c->answers.end()) AnswerErase(c, it);
      return true;
   }
   case REC_ADD_NAT:
   case REC_REMOVE_NAT: {
      const char *G = "NatFwdRecordParseFunct";
      uint32 vnet;
      bool tcp;
      uint16 hport;
      if (!TokUint(NextToken(rest), &vnet) || vnet >= 256) {
         VNLLog(VNL_LOG_WRN, G, "Failed to parse vnet number or invalid vnet number");
         return false;
      }
      if (!TokProto(NextToken(rest), &tcp)) {
         VNLLog(VNL_LOG_WRN, G, "Failed to parse tcp/udp");
         return false;
      }
      if (!TokPort(NextToken(rest), &hport)) {
         VNLLog(VNL_LOG_WRN, G, "Failed to parse host port");
         return false;
      }
      // The removal record ends after the host port, so it branches off before the address and
      // target port are read.
      if (type == REC_REMOVE_NAT) {
         if (!HashRemoveNat(c, vnet, tcp, hport)) {
            VNLLog(VNL_LOG_WRN, G, "Failed to remove NAT port forward from hash table");
            return false;
         }
         return true;
      }
      std::string ip(NextToken(rest));
      if (!VNLIsValidIPAddress(ip.c_str())) {
         VNLLog(VNL_LOG_WRN, G, "Failed to parse VM IP address or invalid address");
         return false;
      }
      NatFwd f;
      f.ip = ip;
      if (!TokPort(NextToken(rest), &f.vmPort)) {
         VNLLog(VNL_LOG_WRN, G, "Failed to parse host port");
         return false;
      }
      std::string_view desc = AfterOneSpace(rest);
      if (!desc.empty()) {
         // An overlong description costs only the description; the forward itself is still added.
         // The limit of 127 characters is the one VNLNetCfgAddNATPortFwd applies on input.
         if (desc.size() >= 128) {
            VNLLog(VNL_LOG_WRN, G, "Discarding description since it is too long");
         } else {
            f.hasDesc = true;
            f.desc = std::string(desc);
         }
      }
      HashAddNat(c, vnet, tcp, hport, std::move(f));
      return true;
   }
   case REC_ADD_DHCP:
   case REC_REMOVE_DHCP: {
      const char *G = "DhcpMacRecordParseFunct";
      uint32 vnet;
      if (!TokUint(NextToken(rest), &vnet) || vnet >= 256) {
         VNLLog(VNL_LOG_WRN, G, "Failed to extract vnet number or invalid vnet number");
         return false;
      }
      std::string macText(NextToken(rest));
      // Room for the 17 characters of a MAC such as 00:11:22:33:44:55 and its NUL. The standard
      // form is what makes later lookups by any accepted spelling find the entry.
      char mac[18];
      if (!VNLMACStandardizeFormat(macText.c_str(), mac)) {
         VNLLog(VNL_LOG_WRN, G, "Failed to parse MAC address or invalid MAC address");
         return false;
      }
      if (type == REC_REMOVE_DHCP) {
         if (!HashRemoveDhcp(c, vnet, mac)) {
            VNLLog(VNL_LOG_WRN, G, "Failed to %s DHCP MAC to IP mapping in hash table", "remove");
            return false;
         }
         return true;
      }
      std::string ip(AfterOneSpace(rest));
      if (!VNLIsValidIPAddress(ip.c_str())) {
         VNLLog(VNL_LOG_WRN, G, "Failed to parse IP address or invalid IP address");
         return false;
      }
      HashAddDhcp(c, vnet, mac, ip);
      return true;
   }
   case REC_ADD_BRIDGE:
   case REC_REMOVE_BRIDGE: {
      const char *G = "BridgeMappingRecordParseFunct";
      std::string_view name = NextToken(rest);
      if (name.empty() || name.size() >= 128) {
         VNLLog(VNL_LOG_WRN, G, "Failed to parse host adapter or invalid host adpater name");
         return false;
      }
      if (type == REC_REMOVE_BRIDGE) {
         auto it = c->bridges.find(name);
         if (it == c->bridges.end()) {
            VNLLog(VNL_LOG_WRN, G, "Failed to %s bridge mapping in hash table", "remove");
            return false;
         }
         c->bridges.erase(it);
         return true;
      }
      int32 vnet;
      // The value -1 is a legal vnet number here alone; the other record kinds take 0 to 255.
      if (!TokInt(NextToken(rest), &vnet) || vnet < -1 || vnet > 255) {
         VNLLog(VNL_LOG_WRN, G, "Failed to parse vnet number or invalid vnet number");
         return false;
      }
      HashAddBridge(c, name, vnet);
      return true;
   }
   }
   VNLLog(VNL_LOG_WRN, F, "Unknown record type");
   return false;
}

/*
 * Applies the record lines of text to the cache; lineNo is the number of the first
 * line. False on a line over the limit (which fails a load).
 */
static bool
ApplyLines(VNLNetworkConfigurationDB *c, std::string_view text, uint32 lineNo)
{
   size_t pos = 0;
   // A line ends at LF, CR or CR LF, and a last line without an ending is applied as well. When
   // the ending is CR LF the index moves on one more, so the pair counts as one line and not as an
   // extra blank one.
   while (pos < text.size()) {
      size_t e = pos;
      while (e < text.size() && text[e] != '\n' && text[e] != '\r') e++;
      std::string_view line = text.substr(pos, e - pos);
      // Lines before the long one have already been applied when this returns, so after a failure
      // the tables hold part of the text.
      if (line.size() > VNL_MAX_LINE) {
         errno = E2BIG;
         return false;
      }
      if (e < text.size() && text[e] == '\r' && e + 1 < text.size() && text[e + 1] == '\n') {
         e++;
      }
      pos = e + 1;
      std::string_view rest = line;
      std::string_view kw = NextToken(rest);
      bool ok = false;
      bool known = false;
      if (!kw.empty()) {
         for (const Keyword &k : kNetCfgKeywordTable) {
            if (kw.size() == strlen(k.name) && strncasecmp(kw.data(), k.name, kw.size()) == 0) {
               known = true;
               ok = ParseRecord(c, k.type, AfterOneSpace(rest));
               break;
            }
         }
      }
      // A blank line and a bad record of a known kind are logged. A line with an unknown keyword
      // is passed over silently; in neither case does the load fail.
      if (kw.empty() || (known && !ok)) {
         std::string l(line);
         VNLLog(VNL_LOG_ERR, "VNLNetCfgLoad", "Failed to parse record at line #: %u, data: %s",
                lineNo, l.c_str());
      }
      lineNo++;
   }
   return true;
}

/* Splits off the first line (terminator dropped); false at an empty text. */
static bool
FirstLine(std::string_view text, std::string_view *line, size_t *next)
{
   if (text.empty()) return false;
   size_t e = 0;
   while (e < text.size() && text[e] != '\n' && text[e] != '\r') e++;
   *line = text.substr(0, e);
   if (e < text.size() && text[e] == '\r' && e + 1 < text.size() && text[e + 1] == '\n') e++;
   *next = std::min(text.size(), e + 1);
   return true;
}

/* Parses the version line and the records into c; false when the file must not load. */
static bool
ParseDatabaseText(VNLNetworkConfigurationDB *c, std::string_view text, bool import)
{
   static const char *F = "VNLNetCfgLoad";
   std::string_view line;
   size_t next = 0;
   // An empty text is fine for an import, which becomes version 0.0 with no records, but is an
   // error for the live database.
   if (!FirstLine(text, &line, &next)) {
      if (import) {
         c->major = c->minor = 0;
         return true;
      }
      VNLLog(VNL_LOG_ERR, F, "Database file cannot be empty, aborting");
      return false;
   }
   if (line.size() > VNL_MAX_LINE) {
      return false;
   }
   size_t eq = line.find('=');
   std::string_view name = eq == std::string_view::npos ? line : line.substr(0, eq);
   const char *want = import ? "BACKUP_VERSION" : "VERSION";
   // The name must match exactly, case included, so a live database cannot be loaded as a backup
   // with a version, nor a backup as a live database.
   if (eq == std::string_view::npos || name != want) {
      if (!import) {
         VNLLog(VNL_LOG_ERR, F, "Database file must have version number, aborting");
         return false;
      }
      VNLLog(VNL_LOG_WRN, F, "Version line not found in database file, defaulting to legacy version");
      c->major = c->minor = 0;
      return ApplyLines(c, text, 1);
   }
   // From "VERSION=1,0" this leaves "1,0"; the comma at index 1 splits it into major 1 and minor
   // 0.
   std::string_view ver = line.substr(eq + 1);
   size_t comma = ver.find(',');
   int32 major, minor;
   if (comma == std::string_view::npos || !TokInt(ver.substr(0, comma), &major) || major < 0) {
      VNLLog(VNL_LOG_ERR, F, "Cannot parse major version of database file, aborting parsing");
      return false;
   }
   if (!TokInt(ver.substr(comma + 1), &minor) || minor < 0) {
      VNLLog(VNL_LOG_ERR, F,
             "Cannot parse or invalid minor version of database file, aborting parsing");
      return false;
   }
   // Only the major number limits what can be loaded; a higher minor is accepted and remembered.
   if (major > 1) {
      VNLLog(VNL_LOG_ERR, F, "Unsupported major version, supported: %u, actual: %d", 1u, major);
      return false;
   }
   c->major = (uint32)major;
   c->minor = (uint32)minor;
   return ApplyLines(c, text.substr(next), 2);
}

// Reads from the given offset to the end of the file. pread leaves the descriptor's own position
// alone, and a read cut short by a signal is repeated. On failure out may hold part of the data,
// so the result must be checked.
static bool
ReadAll(int fd, off_t from, std::string *out)
{
   out->clear();
   char buf[65536];
   off_t off = from;
   for (;;) {
      ssize_t n = pread(fd, buf, sizeof buf, off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) return true;
      out->append(buf, (size_t)n);
      off += n;
   }
}

// Copies bindir from the host configuration into the cache as the answer BINDIR. It is put into
// the table without a journal line and RecordsText leaves it out, so it has to be set again after
// each reload. A missing file or value only logs a warning.
static void
SetBinDir(VNLNetworkConfigurationDB *c)
{
   static const char *F = "VNLNetCfgLoad";
   char *cfg = VNLRootPath(VNL_HOST_CONFIG);
   Dictionary *d = Dictionary_Create();
   if (d == NULL || !Dictionary_Load(d, cfg, 0)) {
      VNLLog(VNL_LOG_WRN, F, "Failed to load product config file: %s", cfg);
   } else {
      char *v = Dict_GetString(d, NULL, "bindir");
      if (v == NULL) {
         VNLLog(VNL_LOG_WRN, F, "Value not found for bindir");
      } else {
         HashAddAnswer(c, "BINDIR", v);
         free(v);
      }
   }
   if (d) Dictionary_Free(d);
   free(cfg);
}

// Releases whatever the cache still holds and deletes it; c is not usable afterwards. The lock
// goes first because FileLock_Unlock needs the path stored in the object.
static void
CloseCache(VNLNetworkConfigurationDB *c)
{
   if (c->lock) {
      FileLock_Unlock(c->path.c_str(), c->lock);
      c->lock = nullptr;
   }
   if (c->fd >= 0) {
      close(c->fd);
      c->fd = -1;
   }
   delete c;
}

/* (Re)opens the journal at path and replays it into c; the caller holds the lock. */
static bool
OpenAndReplay(VNLNetworkConfigurationDB *c)
{
   // The old descriptor may refer to a file that has since been replaced, so the path is always
   // opened afresh.
   if (c->fd >= 0) {
      close(c->fd);
   }
   // O_APPEND puts each write at the current end of the file, whatever other processes have added.
   // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
   int flags = c->import ? O_RDONLY : (O_RDWR | O_APPEND);
   c->fd = open(c->path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
   if (c->fd < 0) {
      return false;
   }
   struct stat st;
   std::string text;
   if (fstat(c->fd, &st) != 0 || !ReadAll(c->fd, 0, &text)) {
      return false;
   }
   // The tables are cleared only after the text has been read, so a failed open or read keeps the
   // old contents. A parsing failure after this point does not.
   c->Clear();
   if (!ParseDatabaseText(c, text, c->import)) {
      return false;
   }
   c->dev = st.st_dev;
   c->ino = st.st_ino;
   // The count is taken from the bytes that were really read and parsed, not from the size in st,
   // so it matches the tables exactly.
   c->journalPos = (off_t)text.size();
   return true;
}

// Turns the error filled in by FileLock_Lock into text; zero with no token means that the wait ran
// out.
static const char *
LockErr(int err)
{
   return err == 0 ? "timed out" : strerror(err);
}

extern "C" {

VNLNetworkConfigurationDB *
VNLNetCfgLoaded(void)
{
   return gCache;
}

void
VNLNetCfgVersion(VNLNetworkConfigurationDB *cache, uint32 *major, uint32 *minor)
{
   VNLNetworkConfigurationDB *c = CACHE(cache);
   *major = c ? c->major : 0;
   *minor = c ? c->minor : 0;
}

// Parses a database from memory. The result has no file behind it: BeginChange refuses it for lack
// of a descriptor and unloading skips the rewrite for lack of a path. The caller frees it with
// VNLNetCfgUnload; a parsing failure gives nullptr.
VNLNetworkConfigurationDB *
VNLNetCfgLoadFromBuffer(const char *data, size_t len, Bool import)
{
   auto *c = new VNLNetworkConfigurationDB;
   c->import = import;
   if (!ParseDatabaseText(c, std::string_view(data, len), import)) {
      delete c;
      return nullptr;
   }
   return c;
}

// Loads a file under its lock and releases the lock before returning. With out the new cache goes
// to the caller; without it the cache becomes the global one, and a second such call succeeds
// without reading anything.
Bool
VNLNetCfgLoad(const char *path, VNLNetworkConfigurationDB **out, Bool import)
{
   static const char *F = "VNLNetCfgLoad";
   if (out == NULL && gCache != NULL) {
      VNLLog(VNL_LOG_WRN, F, "Network configuration database cache is already loaded");
      return TRUE;
   }
   struct stat st;
   if (path == NULL || stat(path, &st) != 0) {
      VNLLog(VNL_LOG_ERR, F, "Import file does not exist");
      return FALSE;
   }
   auto *c = new VNLNetworkConfigurationDB;
   c->path = path;
   c->import = import;
   int err = 0;
   c->lock = FileLock_Lock(path, FALSE, VNL_LOCK_WAIT_MS, &err);
   if (c->lock == NULL) {
      VNLLog(VNL_LOG_ERR, F, "Failed to lock config database file, error: %s", LockErr(err));
      delete c;
      return FALSE;
   }
   // The replay runs under the lock so that it cannot see half of a record another process is
   // appending.
   if (!OpenAndReplay(c)) {
      VNLLog(VNL_LOG_ERR, F, "Failed to load database cache with contents of file: %s", path);
      CloseCache(c);
      return FALSE;
   }
   int uerr = FileLock_Unlock(path, c->lock);
   c->lock = nullptr;
   if (uerr != 0) {
      VNLLog(VNL_LOG_ERR, F, "Failed to unlock database file: %s, error: %s", path,
             strerror(uerr));
      CloseCache(c);
      return FALSE;
   }
   SetBinDir(c);
   VNLLog(VNL_LOG_INFO, F, "Database cache loaded with contents of file: %s", path);
   if (out) {
      *out = c;
   } else {
      gCache = c;
   }
   return TRUE;
}

// Holds the file lock across several changes to the global cache, so that no other process that
// uses the lock can change the file between them. It does not nest: a second call fails while the
// first lock is held.
Bool
VNLNetCfgLockConfig(void)
{
   static const char *F = "VNLNetCfgLockConfig";
   VNLNetworkConfigurationDB *c = gCache;
   if (c == NULL) {
      VNLLog(VNL_LOG_ERR, F, "Database cache is not loaded");
      return FALSE;
   }
   // This also refuses while a journalled change has its temporary lock, since both use the same
   // field.
   if (c->lock) {
      VNLLog(VNL_LOG_ERR, F, "Database file is already locked");
      return FALSE;
   }
   int err = 0;
   c->lock = FileLock_Lock(c->path.c_str(), FALSE, VNL_LOCK_WAIT_MS, &err);
   if (c->lock == NULL) {
      VNLLog(VNL_LOG_ERR, F, "Failed to lock config file, file: %s, error: %s", c->path.c_str(),
             LockErr(err));
      return FALSE;
   }
   return TRUE;
}

// Succeeds when no lock is held. The token is dropped even if the unlock reports an error, so a
// later lock attempt starts from a clean state.
Bool
VNLNetCfgUnlockConfig(void)
{
   VNLNetworkConfigurationDB *c = gCache;
   if (c == NULL || c->lock == NULL) {
      VNLLog(VNL_LOG_INFO, __func__, "Config file is not currently locked");
      return TRUE;
   }
   int err = FileLock_Unlock(c->path.c_str(), c->lock);
   c->lock = nullptr;
   return err == 0;
}

} // extern "C"

/* ---- journalled changes ---- */

/*
 * Opens a change: holds the lock (taking it for this change when the caller does not),
 * and brings the cache up to the file: other processes' appended lines are applied, a
 * file rewritten by another process is reloaded.
 */
static bool
BeginChange(VNLNetworkConfigurationDB *c)
{
   static const char *F = "NetCfgBeginChange";
   // Caches from a buffer have no descriptor and imports are opened read-only, so neither can take
   // an appended line.
   if (c->fd < 0 || c->import) {
      VNLLog(VNL_LOG_ERR, F, "Database cache has no journal");
      return false;
   }
   if (c->lock == nullptr) {
      int err = 0;
      c->lock = FileLock_Lock(c->path.c_str(), FALSE, VNL_LOCK_WAIT_MS, &err);
      if (c->lock == nullptr) {
         VNLLog(VNL_LOG_ERR, F, "Failed to lock config file, file: %s, error: %s",
                c->path.c_str(), LockErr(err));
         return false;
      }
      c->tempLock = true;
   }
   /* A rewrite renames a new file over the path, which leaves ours without a link. */
   struct stat mine;
   // Besides the missing link, a file shorter than the part already applied also means that its
   // contents were replaced, so reading on from journalPos would make no sense.
   if (fstat(c->fd, &mine) != 0 || mine.st_nlink == 0 || mine.st_size < c->journalPos) {
      VNLLog(VNL_LOG_INFO, F, "Database file %s was rewritten, reloading", c->path.c_str());
      const char *bin = nullptr;
      std::string binDir;
      auto it = c->answers.find(std::string_view("BINDIR"));
      if (it != c->answers.end()) {
         // The reload clears the table, and BINDIR is not in the file, so its value is copied out
         // first and put back afterwards. A pointer into the old node would be freed by then.
         binDir = it->second;
         bin = binDir.c_str();
      }
      if (!OpenAndReplay(c)) {
         VNLLog(VNL_LOG_ERR, F, "Failed to reload database file: %s", c->path.c_str());
         return false;
      }
      // With journalPos at 500 and a file of 620 bytes, the 120 bytes at the end are read and
      // applied.
      if (bin) HashAddAnswer(c, "BINDIR", binDir);
   } else if (mine.st_size > c->journalPos) {
      std::string tail;
      if (!ReadAll(c->fd, c->journalPos, &tail) || !ApplyLines(c, tail, 0)) {
         VNLLog(VNL_LOG_ERR, F, "Failed to read database file: %s", c->path.c_str());
         return false;
      }
      // Without this step the next change would apply the same lines a second time.
      c->journalPos += (off_t)tail.size();
   }
   return true;
}

// Runs after a failed BeginChange too, so a lock taken before a reload failed is still released.
static void
EndChange(VNLNetworkConfigurationDB *c)
{
   if (c->tempLock && c->lock) {
      FileLock_Unlock(c->path.c_str(), c->lock);
      c->lock = nullptr;
   }
   c->tempLock = false;
}

// Ties BeginChange and EndChange to a block, so each early return in a setter ends the change.
// Users must test ok before they touch the tables. Searches belong after the scope is opened,
// because opening it may reload the cache and free the nodes an earlier iterator pointed to.
struct ChangeScope {
   VNLNetworkConfigurationDB *c;
   bool ok;
   explicit ChangeScope(VNLNetworkConfigurationDB *cc) : c(cc), ok(BeginChange(cc)) {}
   ~ChangeScope() { EndChange(c); }
};

// Writes the complete text or reports failure, continuing after short writes and signals. Several
// records passed in one string go out together, which is how a replacement sends its removal and
// addition. Must run inside a ChangeScope; errno is left for the caller's message.
static bool
Append(VNLNetworkConfigurationDB *c, const std::string &lines)
{
   size_t done = 0;
   while (done < lines.size()) {
      ssize_t n = write(c->fd, lines.data() + done, lines.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += (size_t)n;
   }
   /* Under the lock nobody else appends: the journal ends where this line ends. */
   c->journalPos += (off_t)lines.size();
   return true;
}

/* A field written into a record must not break the line or the record structure. */
static bool
SafeToken(const char *s)
{
   // Refuses NULL, empty text, spaces, control characters and DEL. A space in a key would make the
   // parser end the key early and take the rest as the value. The unsigned cast lets bytes from
   // 0x80 upward through, so UTF-8 names pass.
   if (s == NULL || *s == '\0') return false;
   for (const char *p = s; *p; p++) {
      if ((unsigned char)*p <= ' ' || *p == 0x7f) return false;
   }
   return true;
}

// For the last field of a record, where spaces are harmless because the parser takes the rest of
// the line. CR is refused along with LF since ApplyLines ends a line at either. NULL passes.
static bool
SafeText(const char *s)
{
   for (const char *p = s; p && *p; p++) {
      if (*p == '\n' || *p == '\r') return false;
   }
   return true;
}

// The line passed in ends with a newline that the reader does not count, hence the minus one. This
// keeps the setter's limit equal to the one in ApplyLines, which would fail the whole load on a
// longer line.
static bool
FitsLine(const std::string &line)
{
   return line.size() - 1 <= VNL_MAX_LINE;
}

static std::string
Fmt(const char *fmt, ...)
#ifdef __GNUC__
   __attribute__((format(printf, 1, 2)))
#endif
   ;

// Formats into a small stack buffer first and formats again only if the result did not fit: 255
// characters fit together with the NUL, 256 take the second pass.
static std::string
Fmt(const char *fmt, ...)
{
   va_list ap;
   va_start(ap, fmt);
   char small[256];
   int n = vsnprintf(small, sizeof small, fmt, ap);
   va_end(ap);
   if (n < (int)sizeof small) return std::string(small, (size_t)n);
   std::string s((size_t)n, '\0');
   // The first vsnprintf used up the argument list, so it has to be started again.
   va_start(ap, fmt);
   vsnprintf(s.data(), (size_t)n + 1, fmt, ap);
   va_end(ap);
   return s;
}

// Writes one answer to the table and the journal. All checks on the text come before the lock is
// taken, so bad input changes nothing. noRollback marks the inner call that restores an old value,
// which keeps a second write failure from recursing further.
static bool
NetCfgAddAnswerStringInt(VNLNetworkConfigurationDB *c, const char *key, const char *value,
                         bool noRollback)
{
   static const char *F = "NetCfgAddAnswerStringInt";
   if (!SafeToken(key) || value == NULL || *value == '\0' || !SafeText(value)) {
      VNLLog(VNL_LOG_ERR, F, "Invalid answer %s", key ? key : "null");
      return false;
   }
   std::string line = Fmt("answer %s %s\n", key, value);
   if (!FitsLine(line)) {
      VNLLog(VNL_LOG_ERR, F, "Answer %s is longer than a database line", key);
      return false;
   }
   ChangeScope scope(c);
   if (!scope.ok) return false;
   auto it = c->answers.find(std::string_view(key));
   bool existed = it != c->answers.end();
   // Copied now because HashAddAnswer may overwrite the value in place or free its node.
   std::string oldValue = existed ? it->second : std::string();
   // Replacing "no" by "yes" for key K journals "remove_answer K" and then "answer K yes". Both
   // lines pass through one Append call.
   std::string lines = existed ? Fmt("remove_answer %s\n", key) + line : line;
   HashAddAnswer(c, key, value);
   if (Append(c, lines)) return true;
   VNLLog(VNL_LOG_ERR, F, "Failed to write to %s:%s to database file, error: %s", key, value,
          strerror(errno));
   if (!noRollback) {
      if (existed) {
         // The nested call puts the old value back into the table before it tries to write, so the
         // cache is restored even if the file still cannot be written.
         if (!NetCfgAddAnswerStringInt(c, key, oldValue.c_str(), true)) {
            VNLLog(VNL_LOG_ERR, F, "Failed to restore previous values %s:%s", key,
                   oldValue.c_str());
         }
      } else {
         auto n = c->answers.find(std::string_view(key));
         if (n != c->answers.end()) AnswerErase(c, n);
      }
   }
   return false;
}

extern "C" {

// Passing NULL for value turns the call into a test for existence. The pointer handed out refers
// to the cache's own string: it must not be freed, and it ends when that answer changes or the
// cache is reloaded or unloaded, so keep a copy across any change.
Bool
VNLNetCfgGetAnswerString(VNLNetworkConfigurationDB *cache, const char *key, const char **value)
{
   VNLNetworkConfigurationDB *c = CACHE(cache);
   if (c == NULL) {
      VNLLog(VNL_LOG_ERR, __func__, "Database cache is not loaded");
      return FALSE;
   }
   if (key == NULL) return FALSE;
   auto it = c->answers.find(std::string_view(key));
   if (it == c->answers.end()) return FALSE;
   if (value) *value = it->second.c_str();
   return TRUE;
}

Bool
VNLNetCfgGetAnswerInt32(VNLNetworkConfigurationDB *cache, const char *key, int32 *value)
{
   const char *v = NULL;
   // A missing key and a value that is not a number give the same FALSE; v tells them apart in the
   // log line, where it stays NULL for a missing key.
   if (!VNLNetCfgGetAnswerString(cache, key, &v) || !StrUtil_StrToInt(value, v)) {
      VNLLog(VNL_LOG_INFO2, __func__, "Value not found or failed to convert value to integer: %s",
             v ? v : "null");
      return FALSE;
   }
   return TRUE;
}

// Any text other than "yes", in whatever case, reads as false. For a missing key the function
// returns FALSE and leaves *value alone, so callers can preset a default.
Bool
VNLNetCfgGetAnswerBool(VNLNetworkConfigurationDB *cache, const char *key, Bool *value)
{
   const char *v;
   if (!VNLNetCfgGetAnswerString(cache, key, &v)) return FALSE;
   *value = strcasecmp(v, "yes") == 0;
   return TRUE;
}

Bool
VNLNetCfgSetAnswerString(VNLNetworkConfigurationDB *cache, const char *key, const char *value)
{
   VNLNetworkConfigurationDB *c = CACHE(cache);
   if (c == NULL) {
      VNLLog(VNL_LOG_ERR, __func__, "Database cache is not loaded");
      return FALSE;
   }
   return NetCfgAddAnswerStringInt(c, key, value, false);
}

Bool
VNLNetCfgSetAnswerInt32(VNLNetworkConfigurationDB *cache, const char *key, int32 value)
{
   char buf[16];
   snprintf(buf, sizeof buf, "%d", value);
   return VNLNetCfgSetAnswerString(cache, key, buf);
}

// A missing answer counts as false through the preset cur. Setting FALSE on a key that does not
// exist thus writes nothing and the key stays absent.
Bool
VNLNetCfgSetAnswerBool(VNLNetworkConfigurationDB *cache, const char *key, Bool value)
{
   Bool cur = FALSE;
   VNLNetCfgGetAnswerBool(cache, key, &cur);
   if ((cur != 0) == (value != 0)) return TRUE;
   return VNLNetCfgSetAnswerString(cache, key, value ? "yes" : "no");
}

Bool
VNLNetCfgRemoveAnswer(VNLNetworkConfigurationDB *cache, const char *key)
{
   static const char *F = "VNLNetCfgRemoveAnswer";
   VNLNetworkConfigurationDB *c = CACHE(cache);
   if (c == NULL || key == NULL) {
      VNLLog(VNL_LOG_ERR, F, "Database cache is not loaded");
      return FALSE;
   }
   // Without a journal BeginChange would fail, so an absent key is answered here. With a journal
   // the search must be repeated inside the change, because another process may have added the key
   // in the meantime.
   if (c->answers.find(std::string_view(key)) == c->answers.end() && c->fd < 0) {
      return TRUE;
   }
   ChangeScope scope(c);
   if (!scope.ok) return FALSE;
   auto it = c->answers.find(std::string_view(key));
   if (it == c->answers.end()) return TRUE;
   if (!SafeToken(key)) return FALSE;
   // Both strings are copied before the node is freed. The key is saved as well so that a rollback
   // restores its stored spelling, which may differ from the caller's.
   std::string oldKey = it->first, oldValue = it->second;
   AnswerErase(c, it);
   if (!Append(c, Fmt("remove_answer %s\n", key))) {
      VNLLog(VNL_LOG_ERR, F, "Failed to write to %s:%s to database file, error: %s", key,
             "remove", strerror(errno));
      HashAddAnswer(c, oldKey, oldValue);
      return FALSE;
   }
   return TRUE;
}

// Sets a field of a network in the table only, with no lock and no journal line. It therefore
// works on caches without a file. Vnet 8 and field NAT give the key VNET_8_NAT.
Bool
NetCfgUtilAddVnetRecord(VNLNetworkConfigurationDB *cache, uint32 vnet, const char *field,
                        const char *value)
{
   VNLNetworkConfigurationDB *c = CACHE(cache);
   if (c == NULL || field == NULL || value == NULL) return FALSE;
   HashAddAnswer(c, Fmt("VNET_%u_%s", vnet, field), value);
   return TRUE;
}

/* ---- bridge mappings ---- */

Bool
VNLNetCfgAddHostAdapterMapping(VNLNetworkConfigurationDB *cache, const char *adapter,
                               int32 vnet, Bool noRollback)
{
   // Maps an adapter to one vnet, replacing an earlier mapping. The name limit and the range from
   // -1 to 255 are the same as in ParseRecord; a looser check here would write lines that the next
   // load rejects.
   static const char *F = "VNLNetCfgAddHostAdapterMapping";
   VNLNetworkConfigurationDB *c = CACHE(cache);
   if (c == NULL || !SafeToken(adapter) || strlen(adapter) >= 128 || vnet < -1 || vnet > 255) {
      VNLLog(VNL_LOG_ERR, F, "Invalid arguments");
      return FALSE;
   }
   ChangeScope scope(c);
   if (!scope.ok) return FALSE;
   auto it = c->bridges.find(std::string_view(adapter));
   // An unchanged mapping adds no line to the journal. The comparison of names ignores case, so a
   // call that differs only in spelling also ends here and keeps the old one.
   if (it != c->bridges.end() && it->second == vnet) return TRUE;
   bool existed = it != c->bridges.end();
   int32 old = existed ? it->second : 0;
   std::string lines = (existed ? Fmt("remove_bridge_mapping %s\n", adapter) : "") +
                       Fmt("add_bridge_mapping %s %d\n", adapter, vnet);
   HashAddBridge(c, adapter, vnet);
   if (Append(c, lines)) return TRUE;
   VNLLog(VNL_LOG_ERR, F, "Failed to write to %s:%d to database file, error: %s", adapter, vnet,
          strerror(errno));
   if (!noRollback) {
      // The rollback works on the table alone, as the failed append means the file was not fully
      // given the new record.
      if (existed) {
         HashAddBridge(c, adapter, old);
      } else {
         c->bridges.erase(std::string(adapter));
      }
   }
   return FALSE;
}

// Removing an unknown adapter is an error here, unlike VNLNetCfgRemoveAnswer, which reports
// success for an absent key.
Bool
VNLNetCfgRemoveHostAdapterMapping(VNLNetworkConfigurationDB *cache, const char *adapter)
{
   static const char *F = "VNLNetCfgRemoveHostAdapterMapping";
   VNLNetworkConfigurationDB *c = CACHE(cache);
   if (c == NULL || !SafeToken(adapter)) return FALSE;
   ChangeScope scope(c);
   if (!scope.ok) return FALSE;
   auto it = c->bridges.find(std::string_view(adapter));
   if (it == c->bridges.end()) {
      VNLLog(VNL_LOG_ERR, F, "List of mappings is empty");
      return FALSE;
   }
   // The name is copied with its stored spelling, because the erase frees the node and a failed
   // append has to insert it again.
   std::string k = it->first;
   int32 old = it->second;
   c->bridges.erase(it);
   if (!Append(c, Fmt("remove_bridge_mapping %s\n", adapter))) {
      HashAddBridge(c, k, old);
      return FALSE;
   }
   return TRUE;
}

Bool
VNLNetCfgLookupVnetForHostAdapter(VNLNetworkConfigurationDB *cache, const char *adapter,
                                  int32 *vnet)
{
   VNLNetworkConfigurationDB *c = CACHE(cache);
   if (c == NULL || adapter == NULL) return FALSE;
   auto it = c->bridges.find(std::string_view(adapter));
   if (it == c->bridges.end()) return FALSE;
   *vnet = it->second;
   return TRUE;
}

Bool
VNLNetCfgLookupHostAdaptersForVnet(VNLNetworkConfigurationDB *cache, int32 vnet,
                                   uint32 *count, VNL_HostAdapter **list, Bool otherVnets)
{
   static const char *F = "VNLNetCfgLookupHostAdaptersForVnet";
   VNLNetworkConfigurationDB *c = CACHE(cache);
   *count = 0;
   *list = NULL;
   if (c == NULL) return FALSE;
   std::vector<std::pair<int32, std::string>> sel;
   for (auto &b : c->bridges) {
      // The two tests combine as an exclusive or: with otherVnets unset the adapters of vnet are
      // chosen, with it set those of all other vnets.
      if ((b.second == vnet) != (otherVnets != 0)) {
         sel.emplace_back(b.second, b.first);
      }
   }
   // The hash table has no useful order, so the pairs are sorted by vnet and then by name to give
   // callers a repeatable list.
   std::sort(sel.begin(), sel.end());
   VNL_HostAdapter *tail = NULL;
   for (auto &s : sel) {
      if (s.second.size() >= 128) {
         VNLLog(VNL_LOG_WRN, F, "Adapter: %s is longer than expected, skipping", s.second.c_str());
         continue;
      }
      // Each node is allocated separately and passes to the caller, who frees the list with
      // VNLFreeHostAdapList. calloc leaves next NULL, so the last node ends the list.
      auto *a = (VNL_HostAdapter *)calloc(1, sizeof(VNL_HostAdapter));
      if (a == NULL) {
         VNLLog(VNL_LOG_ERR, F, "Memory allocation error");
         // Memory running out halfway releases the nodes built so far, so the caller gets a
         // complete list or none.
         VNLFreeHostAdapList(*list);
         *list = NULL;
         *count = 0;
         return FALSE;
      }
      a->version = 1;
      a->netId.version = VNL_NETID_VERSION;
      a->netId.kind = VNL_NETID_KIND_VNET;
      a->netId.vnet = s.first;
      memcpy(a->adapterName, s.second.c_str(), s.second.size() + 1);
      if (tail) tail->next = a; else *list = a;
      tail = a;
      (*count)++;
   }
   return TRUE;
}

/* ---- DHCP mappings ---- */

Bool
VNLNetCfgAddDHCPMACToIP(VNLNetworkConfigurationDB *cache, uint32 vnet, const char *macIn,
                        const char *ip, Bool noRollback)
{
   // Adds or replaces the fixed address of a MAC. The MAC is brought to its standard form first,
   // and that form is used for the lookup, the table and the journal line alike.
   static const char *F = "VNLNetCfgAddDHCPMACToIP";
   VNLNetworkConfigurationDB *c = CACHE(cache);
   char mac[18];
   if (c == NULL || vnet >= 256 || !VNLMACStandardizeFormat(macIn, mac) ||
       !VNLIsValidIPAddress(ip)) {
      VNLLog(VNL_LOG_ERR, F, "Invalid arguments");
      return FALSE;
   }
   ChangeScope scope(c);
   if (!scope.ok) return FALSE;
   std::string old;
   bool existed = false;
   if (c->dhcp[vnet]) {
      auto it = c->dhcp[vnet]->map.find(std::string_view(mac));
      if (it != c->dhcp[vnet]->map.end()) {
         existed = true;
         old = it->second;
      }
   }
   std::string lines = (existed ? Fmt("remove_dhcp_mac_to_ip %u %s\n", vnet, mac) : "") +
                       Fmt("add_dhcp_mac_to_ip %u %s %s\n", vnet, mac, ip);
   HashAddDhcp(c, vnet, mac, ip);
   if (Append(c, lines)) return TRUE;
   VNLLog(VNL_LOG_ERR, F, "Failed to write to %s:%s to database file, error: %s", mac, ip,
          strerror(errno));
   if (!noRollback) {
      // Restores the earlier address or, if there was none, removes the new entry, which may also
      // free the network's slot.
      if (existed) HashAddDhcp(c, vnet, mac, old); else HashRemoveDhcp(c, vnet, mac);
   }
   return FALSE;
}

Bool
VNLNetCfgRemoveDHCPMACToIP(VNLNetworkConfigurationDB *cache, uint32 vnet, const char *macIn)
{
   static const char *F = "VNLNetCfgRemoveDHCPMACToIP";
   VNLNetworkConfigurationDB *c = CACHE(cache);
   char mac[18];
   if (c == NULL || vnet >= 256 || !VNLMACStandardizeFormat(macIn, mac)) return FALSE;
   ChangeScope scope(c);
   if (!scope.ok) return FALSE;
   std::string old;
   if (!c->dhcp[vnet]) {
      VNLLog(VNL_LOG_ERR, F, "List of DHCP mappings is empty");
      return FALSE;
   }
   auto it = c->dhcp[vnet]->map.find(std::string_view(mac));
   if (it == c->dhcp[vnet]->map.end()) {
      VNLLog(VNL_LOG_ERR, F, "Cannot find mapping for MAC: %s in hash: %p", mac,
             (void *)c->dhcp[vnet].get());
      return FALSE;
   }
   // Must be copied before HashRemoveDhcp, which frees the entry and perhaps the whole slot.
   old = it->second;
   HashRemoveDhcp(c, vnet, mac);
   if (!Append(c, Fmt("remove_dhcp_mac_to_ip %u %s\n", vnet, mac))) {
      HashAddDhcp(c, vnet, mac, old);
      return FALSE;
   }
   return TRUE;
}

Bool
VNLNetCfgLookupDHCPMACToIP(VNLNetworkConfigurationDB *cache, uint32 vnet, const char *macIn,
                           char *ip, size_t ipSize)
{
   static const char *F = "VNLNetCfgLookupDHCPMACToIP";
   VNLNetworkConfigurationDB *c = CACHE(cache);
   char mac[18];
   if (c == NULL || vnet >= 256 || !VNLMACStandardizeFormat(macIn, mac)) return FALSE;
   if (!c->dhcp[vnet]) {
      VNLLog(VNL_LOG_ERR, F, "List of DHCP mappings is empty");
      return FALSE;
   }
   auto it = c->dhcp[vnet]->map.find(std::string_view(mac));
   if (it == c->dhcp[vnet]->map.end()) {
      VNLLog(VNL_LOG_ERR, F, "Cannot find mapping for MAC: %s in hash: %p", mac,
             (void *)c->dhcp[vnet].get());
      return FALSE;
   }
   if (it->second.size() + 1 > ipSize) {
      VNLLog(VNL_LOG_ERR, F, "Insufficient buffer size: %zu for IP address: %s", ipSize,
             it->second.c_str());
      return FALSE;
   }
   memcpy(ip, it->second.c_str(), it->second.size() + 1);
   return TRUE;
}

// The cursor is an index into a sorted snapshot, starting at 0 and moved only on success. A
// mapping added or removed between calls rebuilds the snapshot, so the same index may then stand
// for another entry; collect the entries first if they are to be changed.
Bool
VNLNetCfgEnumDHCPMACToIP(VNLNetworkConfigurationDB *cache, uint32 vnet, uint32 *cursor,
                         char *mac, size_t macSize, char *ip, size_t ipSize)
{
   static const char *F = "VNLNetCfgEnumDHCPMACToIP";
   VNLNetworkConfigurationDB *c = CACHE(cache);
   if (c == NULL || vnet >= 256 || cursor == NULL) return FALSE;
   if (!c->dhcp[vnet]) {
      VNLLog(VNL_LOG_INFO2, F, "List of DHCP mappings is empty");
      return FALSE;
   }
   DhcpCfg &d = *c->dhcp[vnet];
   if (!d.snapValid) {
      d.snap.assign(d.map.begin(), d.map.end());
      std::sort(d.snap.begin(), d.snap.end());
      d.snapValid = true;
   }
   if (*cursor >= d.snap.size()) {
      VNLLog(VNL_LOG_INFO2, F, "No mappings to enumerate");
      return FALSE;
   }
   auto &e = d.snap[*cursor];
   // Both sizes are checked before either copy, so a short buffer leaves mac, ip and the cursor as
   // they were and the call can be repeated with more room.
   if (e.first.size() + 1 > macSize) {
      VNLLog(VNL_LOG_ERR, F, "Insufficient buffer size: %zu for MAC address: %s", macSize,
             e.first.c_str());
      return FALSE;
   }
   if (e.second.size() + 1 > ipSize) {
      VNLLog(VNL_LOG_ERR, F, "Insufficient buffer size: %zu for IP address: %s", ipSize,
             e.second.c_str());
      return FALSE;
   }
   memcpy(mac, e.first.c_str(), e.first.size() + 1);
   memcpy(ip, e.second.c_str(), e.second.size() + 1);
   (*cursor)++;
   return TRUE;
}

Bool
VNLNetCfgRemoveAllDHCPMACToIPMapping(VNLNetworkConfigurationDB *cache, uint32 vnet,
                                     Bool journal)
{
   VNLNetworkConfigurationDB *c = CACHE(cache);
   if (c == NULL || vnet >= 256) return FALSE;
   if (!c->dhcp[vnet]) return TRUE;
   if (!journal) {
      c->dhcp[vnet].reset();
      return TRUE;
   }
   // The MACs are copied out because each removal changes the map, and the last one frees it.
   std::vector<std::string> macs;
   for (auto &e : c->dhcp[vnet]->map) macs.push_back(e.first);
   Bool ok = TRUE;
   for (auto &m : macs) {
      // The call stands before the "&& ok" so that it still runs after an earlier failure. Each
      // removal is a change of its own with its own journal line.
      ok = VNLNetCfgRemoveDHCPMACToIP(c, vnet, m.c_str()) && ok;
   }
   return ok;
}

/* ---- NAT port forwards ---- */

Bool
VNLNetCfgAddNATPortFwd(VNLNetworkConfigurationDB *cache, uint32 vnet, Bool tcp,
                       uint16 hostPort, const char *vmIp, uint16 vmPort, const char *desc,
                       Bool noRollback)
{
   // Adds or replaces one forward. The checks mirror those in ParseRecord, so an accepted forward
   // can be read back from its own line.
   static const char *F = "VNLNetCfgAddNATPortFwd";
   VNLNetworkConfigurationDB *c = CACHE(cache);
   if (c == NULL || vnet >= 256 || hostPort == 0 || vmPort == 0 || !VNLIsValidIPAddress(vmIp) ||
       (desc && (!SafeText(desc) || strlen(desc) >= 128))) {
      VNLLog(VNL_LOG_ERR, F, "Invalid arguments");
      return FALSE;
   }
   ChangeScope scope(c);
   if (!scope.ok) return FALSE;
   const char *proto = tcp ? "tcp" : "udp";
   NatFwd old;
   bool existed = false;
   if (c->nat[vnet]) {
      auto &m = tcp ? c->nat[vnet]->tcp : c->nat[vnet]->udp;
      auto it = m.find(hostPort);
      if (it != m.end()) {
         existed = true;
         old = it->second;
      }
   }
   // An empty description is treated like none, so no trailing space is written that the parser
   // would have to interpret.
   bool hasDesc = desc && *desc;
   std::string lines =
      (existed ? Fmt("remove_nat_portfwd %u %s %u\n", vnet, proto, hostPort) : "") +
      Fmt("add_nat_portfwd %u %s %u %s %u%s%s\n", vnet, proto, hostPort, vmIp, vmPort,
          hasDesc ? " " : "", hasDesc ? desc : "");
   NatFwd f;
   f.ip = vmIp;
   f.vmPort = vmPort;
   f.hasDesc = hasDesc;
   if (hasDesc) f.desc = desc;
   HashAddNat(c, vnet, tcp, hostPort, f);
   if (Append(c, lines)) return TRUE;
   VNLLog(VNL_LOG_ERR, F, "Failed to write to %u:%s to database file, error: %s", hostPort,
          vmIp, strerror(errno));
   if (!noRollback) {
      // An existing forward gets back its address, port and description together, since old is a
      // full copy of the record.
      if (existed) HashAddNat(c, vnet, tcp, hostPort, old); else HashRemoveNat(c, vnet, tcp, hostPort);
   }
   return FALSE;
}

Bool
VNLNetCfgRemoveNATPortFwd(VNLNetworkConfigurationDB *cache, uint32 vnet, Bool tcp,
                          uint16 hostPort)
{
   static const char *F = "VNLNetCfgRemoveNATPortFwd";
   VNLNetworkConfigurationDB *c = CACHE(cache);
   if (c == NULL || vnet >= 256) return FALSE;
   ChangeScope scope(c);
   if (!scope.ok) return FALSE;
   if (!c->nat[vnet]) {
      VNLLog(VNL_LOG_ERR, F, "List of NAT forwarded ports is empty");
      return FALSE;
   }
   auto &m = tcp ? c->nat[vnet]->tcp : c->nat[vnet]->udp;
   auto it = m.find(hostPort);
   if (it == m.end()) {
      VNLLog(VNL_LOG_ERR, F, "Port lookup failed");
      return FALSE;
   }
   // Copied because HashRemoveNat may free the slot, after which both m and it are dangling.
   NatFwd old = it->second;
   HashRemoveNat(c, vnet, tcp, hostPort);
   if (!Append(c, Fmt("remove_nat_portfwd %u %s %u\n", vnet, tcp ? "tcp" : "udp", hostPort))) {
      HashAddNat(c, vnet, tcp, hostPort, old);
      return FALSE;
   }
   return TRUE;
}

// Shared by lookup and enumeration. An address that does not fit is a failure, but a description
// that does not fit is only left out, with the size to use reported through descSize.
static Bool
CopyFwd(const char *F, const NatFwd &f, char *vmIp, size_t vmIpSize, uint16 *vmPort,
        char *desc, size_t *descSize)
{
   if (f.ip.size() + 1 > vmIpSize) {
      VNLLog(VNL_LOG_ERR, F, "Insufficient buffer size: %zu for IP address: %s", vmIpSize,
             f.ip.c_str());
      return FALSE;
   }
   memcpy(vmIp, f.ip.c_str(), f.ip.size() + 1);
   if (vmPort) *vmPort = f.vmPort;
   if (descSize) {
      if (!f.hasDesc) {
         *descSize = 0;
      } else {
         // descSize is read as the buffer size and then set to the length plus two. A description
         // of 10 characters reports 12, and a second call with 12 copies it because 11 is below
         // 12. Without a description it is set to 0.
         if (desc && f.desc.size() + 1 < *descSize) {
            memcpy(desc, f.desc.c_str(), f.desc.size() + 1);
         }
         *descSize = f.desc.size() + 2;
      }
   }
   return TRUE;
}

// Finds the forward of one host port. vmPort, desc and descSize may be NULL when the caller does
// not need them; vmIp may not.
Bool
VNLNetCfgLookupNATPortFwd(VNLNetworkConfigurationDB *cache, uint32 vnet, Bool tcp,
                          uint16 hostPort, char *vmIp, size_t vmIpSize, uint16 *vmPort,
                          char *desc, size_t *descSize)
{
   static const char *F = "VNLNetCfgLookupNATPortFwd";
   VNLNetworkConfigurationDB *c = CACHE(cache);
   if (c == NULL || vnet >= 256 || vmIp == NULL) return FALSE;
   if (!c->nat[vnet]) {
      VNLLog(VNL_LOG_ERR, F, "List of forwarded ports is empty");
      return FALSE;
   }
   auto &m = tcp ? c->nat[vnet]->tcp : c->nat[vnet]->udp;
   auto it = m.find(hostPort);
   if (it == m.end()) {
      VNLLog(VNL_LOG_ERR, F, "Port lookup failed");
      return FALSE;
   }
   return CopyFwd(F, it->second, vmIp, vmIpSize, vmPort, desc, descSize);
}

// The cursor counts entries from the lowest host port upward. Unlike the DHCP enumeration it walks
// the live map, so removing a forward that was already visited makes the next call skip one.
Bool
VNLNetCfgEnumNATPortFwd(VNLNetworkConfigurationDB *cache, uint32 vnet, Bool tcp,
                        uint32 *cursor, uint16 *hostPort, char *vmIp, size_t vmIpSize,
                        uint16 *vmPort, char *desc, size_t *descSize)
{
   static const char *F = "VNLNetCfgEnumNATPortFwd";
   VNLNetworkConfigurationDB *c = CACHE(cache);
   if (c == NULL || vnet >= 256 || cursor == NULL || vmIp == NULL) return FALSE;
   if (!c->nat[vnet]) {
      VNLLog(VNL_LOG_INFO2, F, "List of NAT forwarded ports is empty");
      return FALSE;
   }
   auto &m = tcp ? c->nat[vnet]->tcp : c->nat[vnet]->udp;
   if (*cursor >= m.size()) {
      return FALSE;
   }
   auto it = m.begin();
   std::advance(it, *cursor);
   // The cursor and hostPort are updated only after the copy succeeded, so a buffer that is too
   // small does not lose the entry.
   if (!CopyFwd(F, it->second, vmIp, vmIpSize, vmPort, desc, descSize)) return FALSE;
   if (hostPort) *hostPort = it->first;
   (*cursor)++;
   return TRUE;
}

// tcp and udp choose which forwards go. With journal each removal is locked and written
// separately; without it only the tables change and the file keeps its records.
Bool
VNLNetCfgRemoveAllNATPortFwd(VNLNetworkConfigurationDB *cache, uint32 vnet, Bool tcp,
                             Bool udp, Bool journal)
{
   VNLNetworkConfigurationDB *c = CACHE(cache);
   if (c == NULL || vnet >= 256) return FALSE;
   if (!c->nat[vnet]) return TRUE;
   Bool ok = TRUE;
   for (int p = 0; p < 2; p++) {
      bool isTcp = p == 0;
      // The slot is tested again on each pass because emptying the TCP map frees it when there are
      // no UDP forwards.
      if ((isTcp && !tcp) || (!isTcp && !udp) || !c->nat[vnet]) continue;
      // The ports are copied first, as removing entries while walking the map would invalidate the
      // walk.
      std::vector<uint16> ports;
      for (auto &e : isTcp ? c->nat[vnet]->tcp : c->nat[vnet]->udp) ports.push_back(e.first);
      for (uint16 port : ports) {
         if (journal) {
            ok = VNLNetCfgRemoveNATPortFwd(c, vnet, isTcp, port) && ok;
         } else {
            HashRemoveNat(c, vnet, isTcp, port);
         }
      }
   }
   return ok;
}

/* ---- whole-file writing ---- */

Bool
VNLNetCfgCreateDB(const char *path, Bool backup)
{
   static const char *F = "VNLNetCfgCreateDB";
   if (!VNLCreateFile(-1, VNL_FILE_CUSTOM, path)) {
      VNLLog(VNL_LOG_ERR, F, "Failed to create file: %s", path);
      return FALSE;
   }
   // O_TRUNC discards earlier contents, so an existing file at this path ends up with nothing but
   // the version line "VERSION=1,0" or its backup form. The failure paths below remove the file,
   // so no file without a version is left behind.
   int fd = open(path, O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
   if (fd < 0) {
      VNLLog(VNL_LOG_ERR, F, "Failed to open file: %s, error: %s", path, strerror(errno));
      VNLRemoveFile(-1, VNL_FILE_CUSTOM, path);
      return FALSE;
   }
   std::string v = Fmt("%s=%u,%u\n", backup ? "BACKUP_VERSION" : "VERSION", 1u, 0u);
   if (write(fd, v.data(), v.size()) != (ssize_t)v.size()) {
      VNLLog(VNL_LOG_ERR, F, "Failed to write intialization data into file: %serror: %s", path,
             strerror(errno));
      close(fd);
      VNLRemoveFile(-1, VNL_FILE_CUSTOM, path);
      return FALSE;
   }
   close(fd);
   VNLLog(VNL_LOG_INFO, F, "Created and initialized database %sfile: %s", backup ? "backup " : "",
          path);
   return TRUE;
}

} // extern "C"

/*
 * The sorted record text of a cache (without the version line), handed to put in pieces.
 * A database of thousands of answers makes a text of megabytes; it goes out through a
 * small buffer rather than being built whole (the fresh pages of one large string cost
 * more than the writes).
 */
/*
 * Brings the order index up to date: the tail sorted and merged into the run, or, after
 * a bulk change, the whole table sorted. Byte order, mostly decided by the keys' first
 * 32 bytes read as four numbers: keys share long prefixes ("VNET_1_..."), and a tie
 * beyond the numbers reads the strings.
 */
static void
AnswersInOrder(VNLNetworkConfigurationDB *c)
{
   AnswerOrder &o = c->order;
   // Nothing to do when the whole vector is one sorted run, the usual case after a load of a
   // sorted file.
   if (o.valid && o.sorted == o.v.size()) return;
   struct Keyed {
      uint64_t k[4];
      const AnswerOrder::Entry *e;
   };
   std::vector<Keyed> keyed;
   auto add = [&](const AnswerOrder::Entry *e) {
      /* Eight bytes a word, most significant first: the words then compare as the bytes. */
      unsigned char b[32] = {};
      // A key shorter than 32 bytes is padded with zeros and a longer one is cut. Keys whose four
      // words are equal go to the string comparison, so neither can produce a wrong order.
      memcpy(b, e->first.data(), std::min<size_t>(32, e->first.size()));
      Keyed x;
      for (int i = 0; i < 4; i++) {
         uint64_t w;
         memcpy(&w, b + 8 * i, 8);
         // The conversion makes the first byte the most significant one on any machine. "VNET_1_D"
         // and "VNET_2_N" then compare as numbers the way their bytes do, and the first word
         // decides.
         x.k[i] = be64toh(w);
      }
      x.e = e;
      keyed.push_back(x);
   };
   if (o.valid) {
      keyed.reserve(o.v.size() - o.sorted);
      for (size_t i = o.sorted; i < o.v.size(); i++) add(o.v[i]);
   } else {
      keyed.reserve(c->answers.size());
      for (auto &a : c->answers) add(&a);
   }
   std::sort(keyed.begin(), keyed.end(), [](const Keyed &x, const Keyed &y) {
      for (int i = 0; i < 4; i++) {
         if (x.k[i] != y.k[i]) return x.k[i] < y.k[i];
      }
      return x.e->first < y.e->first;
   });
   if (o.valid) {
      o.v.resize(o.sorted);
      for (auto &k : keyed) o.v.push_back(k.e);
      // Works only because both parts are sorted by now and Less uses the same byte order as the
      // keyed sort.
      std::inplace_merge(o.v.begin(), o.v.begin() + (ptrdiff_t)o.sorted, o.v.end(), AnswerOrder::Less);
   } else {
      o.v.clear();
      o.v.reserve(keyed.size());
      for (auto &k : keyed) o.v.push_back(k.e);
      o.valid = true;
   }
   // The whole vector is the run again, so the next key beyond its end extends it directly.
   o.sorted = o.v.size();
}

/* Whole writes of a buffer, retried on EINTR; false on any failure. */
static bool
WriteAll(int fd, const char *p, size_t len)
{
   size_t done = 0;
   while (done < len) {
      ssize_t n = write(fd, p + done, len - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += (size_t)n;
   }
   return true;
}

/* A file written through one buffer; after a failed write ok stays false. */
struct RecordSink {
   int fd;
   // Must equal the size allocated in the next line, as Room checks against cap only.
   size_t cap = 64 * 1024;
   std::unique_ptr<char[]> buf{new char[64 * 1024]};
   size_t used = 0;
   bool ok = true;

   explicit RecordSink(int f) : fd(f) {}
   /* Room for n <= cap bytes at the end of the buffer. */
   char *Room(size_t n)
   {
      // Empties the buffer if the request would not fit behind what is there. The caller must
      // write at most n bytes and add them to used itself.
      if (used + n > cap) Flush();
      return buf.get() + used;
   }
   void Flush()
   {
      if (ok && used > 0) ok = WriteAll(fd, buf.get(), used);
      // Reset even after a failure, so later pieces still have room and are discarded until the
      // caller looks at ok.
      used = 0;
   }
   void operator()(const char *p, size_t len)
   {
      // A piece larger than the buffer goes straight to the file, after a flush that keeps the
      // bytes in order.
      if (len > cap) {
         Flush();
         if (ok) ok = WriteAll(fd, p, len);
         return;
      }
      memcpy(Room(len), p, len);
      used += len;
   }
};

// Writes answers, NAT forwards, DHCP mappings and bridges in that order, each group sorted, so
// equal tables give equal files. It writes current state only: removal records and replaced values
// from the journal disappear here.
static void
RecordsText(VNLNetworkConfigurationDB *c, RecordSink &put)
{
   AnswersInOrder(c);
   char line[VNL_MAX_LINE + 64];
   for (const AnswerOrder::Entry *a : c->order.v) {
      const std::string &k = a->first, &v = a->second;
      // BINDIR belongs to the host configuration and is supplied anew by SetBinDir on each load.
      if (k.size() == 6 && k == "BINDIR") continue;
      // Seven bytes for "answer ", the key, a space, the value and a newline. Key VNET_1_NAT with
      // value yes takes 7 + 10 + 1 + 3 + 1 = 22 bytes: the value starts at offset 18 and the
      // newline is at 21.
      size_t n = 7 + k.size() + 1 + v.size() + 1;
      if (n > put.cap) {
         put("answer ", 7);
         put(k.data(), k.size());
         put(" ", 1);
         put(v.data(), v.size());
         put("\n", 1);
         continue;
      }
      /* One line, one bounds check. */
      char *d = put.Room(n);
      memcpy(d, "answer ", 7);
      memcpy(d + 7, k.data(), k.size());
      d[7 + k.size()] = ' ';
      memcpy(d + 8 + k.size(), v.data(), v.size());
      d[n - 1] = '\n';
      put.used += n;
   }
   for (int n = 0; n < 256; n++) {
      if (!c->nat[n]) continue;
      for (int p = 0; p < 2; p++) {
         for (auto &e : p == 0 ? c->nat[n]->tcp : c->nat[n]->udp) {
            int l = snprintf(line, sizeof line, "add_nat_portfwd %u %s %u %s %u%s%s\n", n,
                             p == 0 ? "tcp" : "udp", e.first, e.second.ip.c_str(),
                             e.second.vmPort, e.second.hasDesc ? " " : "",
                             e.second.hasDesc ? e.second.desc.c_str() : "");
            // snprintf returns the length it would have needed, so the minimum keeps put from
            // reading past the end of line.
            put(line, (size_t)std::min<int>(l, (int)sizeof line - 1));
         }
      }
   }
   for (int n = 0; n < 256; n++) {
      if (!c->dhcp[n]) continue;
      // Sorted in a local copy, leaving the enumeration's snapshot untouched.
      std::vector<std::pair<std::string, std::string>> v(c->dhcp[n]->map.begin(), c->dhcp[n]->map.end());
      std::sort(v.begin(), v.end());
      for (auto &e : v) {
         int l = snprintf(line, sizeof line, "add_dhcp_mac_to_ip %u %s %s\n", n, e.first.c_str(),
                          e.second.c_str());
         put(line, (size_t)std::min<int>(l, (int)sizeof line - 1));
      }
   }
   std::vector<std::pair<int32, std::string>> br;
   for (auto &b : c->bridges) br.emplace_back(b.second, b.first);
   std::sort(br.begin(), br.end());
   for (auto &b : br) {
      int l = snprintf(line, sizeof line, "add_bridge_mapping %s %d\n", b.second.c_str(), b.first);
      put(line, (size_t)std::min<int>(l, (int)sizeof line - 1));
   }
}

extern "C" {

// Writes a complete database straight over path, truncating it first, so a failure on the way
// destroys the earlier contents. To replace a live file safely from a reader's view, write to
// another name and rename, as Compact does. The version written is 1.0 whatever version the cache
// was loaded with.
Bool
NetCfgWriteDatabaseFile(VNLNetworkConfigurationDB *cache, const char *path, Bool backup)
{
   static const char *F = "NetCfgWriteDatabaseFile";
   VNLNetworkConfigurationDB *c = CACHE(cache);
   if (c == NULL) return FALSE;
   if (!VNLCreateFile(-1, VNL_FILE_CUSTOM, path)) {
      VNLLog(VNL_LOG_ERR, F, "Failed to create/initialize database %sfile: %s",
             backup ? "backup " : "", path);
   }
   int fd = open(path, O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
   if (fd < 0) {
      VNLLog(VNL_LOG_ERR, F, "Failed to open database file for writing, error: %s", strerror(errno));
      VNLRemoveFile(-1, VNL_FILE_CUSTOM, path);
      return FALSE;
   }
   RecordSink put(fd);
   std::string version = Fmt("%s=%u,%u\n", backup ? "BACKUP_VERSION" : "VERSION", 1u, 0u);
   put(version.data(), version.size());
   RecordsText(c, put);
   put.Flush();
   bool ok = put.ok;
   if (!ok) {
      VNLLog(VNL_LOG_ERR, F, "Failed to write record of type: %u to  database file", 1u);
      close(fd);
      VNLRemoveFile(-1, VNL_FILE_CUSTOM, path);
      return FALSE;
   }
   // Some file systems report a failed write only at close, so its result counts as well.
   if (close(fd) != 0) {
      VNLRemoveFile(-1, VNL_FILE_CUSTOM, path);
      return FALSE;
   }
   return TRUE;
}

// Replaces the journal by its sorted equivalent. Any failure leaves the old file in place, and
// that file already holds the journalled changes, so only the tidying is lost.
static void
Compact(VNLNetworkConfigurationDB *c)
{
   static const char *F = "VNLNetCfgUnload";
   bool tookLock = false;
   // The lock covers the replay, the write and the rename together. A line that another process
   // appended between the replay and the rename would be lost with the old file.
   if (c->lock == nullptr) {
      int err = 0;
      c->lock = FileLock_Lock(c->path.c_str(), FALSE, VNL_LOCK_WAIT_MS, &err);
      if (c->lock == nullptr) {
         VNLLog(VNL_LOG_ERR, F, "Failed to lock config file, file: %s, error: %s",
                c->path.c_str(), LockErr(err));
         return;
      }
      tookLock = true;
   }
   /* What the file replays: this process's lines and every other process's. */
   auto *fresh = new VNLNetworkConfigurationDB;
   // fresh opens the path with its own descriptor and has no lock token, so closing it later does
   // not release the lock held by c.
   fresh->path = c->path;
   VNLNetworkConfigurationDB *src = OpenAndReplay(fresh) ? fresh : c;
   if (src == c) {
      VNLLog(VNL_LOG_WRN, F, "Cannot replay %s, writing the cache", c->path.c_str());
   }
   std::string dir = c->path.substr(0, c->path.rfind('/') == std::string::npos ? 0 : c->path.rfind('/'));
   // The temporary file is placed beside the database so that rename stays within one file system
   // and swaps the file in a single step. For "/etc/x/db" the name begins "/etc/x/.networking."; a
   // bare "db" uses the current directory.
   std::string tmpl = (dir.empty() ? std::string(".") : dir) + "/.networking.XXXXXX";
   // mkstemp writes the chosen name over the X characters, so it needs a writable array with a
   // terminating NUL.
   std::vector<char> t(tmpl.begin(), tmpl.end());
   t.push_back('\0');
   int fd = mkstemp(t.data());
   if (fd < 0) {
      VNLLog(VNL_LOG_ERR, F, "Failed to create temporary backup file, error: %s", strerror(errno));
   } else {
      // mkstemp creates the file readable by its owner alone; after the rename it is the database,
      // which others may read.
      fchmod(fd, 0644);
      close(fd);
      if (!NetCfgWriteDatabaseFile(src, t.data(), FALSE)) {
         VNLLog(VNL_LOG_ERR, F, "Failed to write to temp database file: %s", t.data());
         unlink(t.data());
      } else if (rename(t.data(), c->path.c_str()) != 0) {
         VNLLog(VNL_LOG_ERR, F, "Failed to reame: %s to %s, error: %s", t.data(), c->path.c_str(),
                strerror(errno));
         unlink(t.data());
      } else {
         VNLLog(VNL_LOG_INFO, F, "Renamed temp file: %s to %s", t.data(), c->path.c_str());
      }
   }
   CloseCache(fresh);
   if (tookLock) {
      FileLock_Unlock(c->path.c_str(), c->lock);
      c->lock = nullptr;
   }
}

// Throws the global cache away without writing it back and loads path in its place. Pointers into
// the old cache become invalid, and path must not point into it. If the load fails there is no
// global cache afterwards.
Bool
VNLNetCfgReloadLoaded(const char *path)
{
   if (gCache == NULL) return TRUE;
   if (gCache->lock != NULL) {
      VNLLog(VNL_LOG_ERR, __func__, "Database file is locked, cannot reload the cache");
      return FALSE;
   }
   CloseCache(gCache);
   gCache = NULL;
   if (!VNLNetCfgLoad(path, NULL, FALSE)) {
      VNLLog(VNL_LOG_ERR, __func__, "Failed to load database cache from: %s", path);
      return FALSE;
   }
   return TRUE;
}

// Closes the given cache or, when cache or *cache is NULL, the global one. The result is TRUE even
// if the rewrite failed, as the journal still holds the records.
Bool
VNLNetCfgUnload(VNLNetworkConfigurationDB **cache, Bool writeBack)
{
   VNLNetworkConfigurationDB *c = (cache && *cache) ? *cache : gCache;
   if (c == NULL) {
      VNLLog(VNL_LOG_INFO, __func__, "Requested cache is not loaded");
      return TRUE;
   }
   if (writeBack && !c->import && !c->path.empty()) {
      Compact(c);
   }
   // Cleared before the object is deleted, so that neither the global nor the caller's pointer is
   // left referring to freed memory.
   if (c == gCache) gCache = NULL;
   if (cache) *cache = NULL;
   CloseCache(c);
   return TRUE;
}

} // extern "C"

/* ---- import clean-up ---- */

static const char *const kImportVnetFields[] = {
   "HOSTONLY_SUBNET", "HOSTONLY_NETMASK", "VIRTUAL_ADAPTER_ADDR", "VIRTUAL_ADAPTER",
   "VIRTUAL_ADAPTER_NAME", "DHCP", "DHCP_PARAM_LEASE_START_IP", "DHCP_PARAM_LEASE_END_IP",
   "DHCP_PARAM_DEFAULT_LEASE_TIME", "DHCP_PARAM_MAX_LEASE_TIME", "DHCP_PARAM_BROADCAST_ADDR",
   "DHCP_PARAM_DNS_ADDR", "DHCP_PARAM_ROUTERS", "DHCP_PARAM_DOMAIN_NAME",
   "DHCP_PARAM_SUB_DEFAULT_LEASE_TIME", "DHCP_PARAM_SUB_MAX_LEASE_TIME", "DHCP_CFG_HASH", "NAT",
   "NAT_PARAM_GATEWAY_IP", "NAT_PARAM_INT_GATEWAY_IPSUBNETMASK", "NAT_PARAM_CONFIG_PORT",
   "NAT_PARAM_ACTIVE_FTP", "NAT_PARAM_ALLOW_ANY_OUI", "NAT_PARAM_DEVICE", "NAT_PARAM_UDP_TIMEOUT",
   "INTERFACE", "HOSTONLY_HOSTADDR",
};

/* Address fields: an imported value that is not a dotted quad never reaches a probe or a file. */
static const char *const kImportAddrFields[] = {
   "HOSTONLY_SUBNET", "HOSTONLY_NETMASK", "VIRTUAL_ADAPTER_ADDR", "DHCP_PARAM_LEASE_START_IP",
   "DHCP_PARAM_LEASE_END_IP", "DHCP_PARAM_BROADCAST_ADDR", "DHCP_PARAM_ROUTERS",
   "NAT_PARAM_GATEWAY_IP", "NAT_PARAM_INT_GATEWAY_IPSUBNETMASK", "HOSTONLY_HOSTADDR",
};

static bool
IsDottedQuad(const std::string &v)
{
   unsigned a, b, c, d;
   char tail;
   return sscanf(v.c_str(), "%3u.%3u.%3u.%3u%c", &a, &b, &c, &d, &tail) == 4 && a < 256 && b < 256 &&
          c < 256 && d < 256 && v.find_first_not_of("0123456789.") == std::string::npos;
}

// Reduces an imported cache to known keys with acceptable values. Network records must have the
// form VNET_n_FIELD with a listed field, others must be one of the listed globals; the rest are
// deleted. Only the tables change. For major version 0 two old fields are then turned into their
// present form.
extern "C" Bool
VNLNetCfgCleanupImport(VNLNetworkConfigurationDB *c)
{
   static const char *F = "NetCfgCleanupDatabaseFields";
   static const char *const globals[] = {"VNL_DEFAULT_HOSTONLY_VNET", "VNL_DEFAULT_NAT_VNET",
                                         "VNL_LOG_FILE", "VNL_LOGLEVEL", "VNL_DEFAULT_BRIDGE_VNET"};
   struct Legacy { uint32 vnet; std::string field, value; };
   std::vector<Legacy> legacy;
   c->order.Reset(false);   // many may go: the rewrite orders the rest once
   for (auto it = c->answers.begin(); it != c->answers.end();) {
      const std::string &k = it->first;
      bool keep = false;
      if (k.compare(0, 5, "VNET_") == 0) {
         size_t i = 5;
         uint32 n = 0;
         while (i < k.size() && isdigit((unsigned char)k[i]) && n < 1000) n = n * 10 + (k[i++] - '0');
         if (i == 5 || n > 255 || i >= k.size() || k[i] != '_') {
            VNLLog(VNL_LOG_WRN, F, "Failed to parse vnet number in record: %s, deleting record", k.c_str());
         } else {
            std::string field = k.substr(i + 1);
            for (const char *f : kImportVnetFields) keep = keep || field == f;
            for (const char *f : kImportAddrFields) {
               // The address test comes before the legacy step, so a HOSTONLY_HOSTADDR that is not
               // a dotted quad is dropped and not converted.
               if (keep && field == f && !IsDottedQuad(it->second)) keep = false;
            }
            if (keep && (field == "INTERFACE" || field == "HOSTONLY_HOSTADDR")) {
               // Only collected here, because inserting into the table during the walk could
               // rehash it and invalidate the iterator.
               legacy.push_back({n, field, it->second});
               keep = c->major != 0;   // converted below for a legacy backup
            }
         }
      } else {
         for (const char *g : globals) keep = keep || k == g;
      }
      if (!keep) {
         VNLLog(VNL_LOG_WRN, F, "Deleting record - %s:%s from backup cache", k.c_str(), it->second.c_str());
         // The log line above has to come first: k refers to the key inside the node that is freed
         // here. The returned iterator continues the walk.
         it = AnswerErase(c, it);
      } else {
         ++it;
      }
   }
   if (c->major != 0) return TRUE;
   for (auto &l : legacy) {
      if (l.field == "INTERFACE") {
         if (l.value.size() >= 128 || !SafeToken(l.value.c_str())) {
            VNLLog(VNL_LOG_WRN, F, "Invalid adapter name: %s, deleting record", l.value.c_str());
            continue;
         }
         // The old record VNET_2_INTERFACE with value eth0 becomes a bridge mapping from eth0 to
         // vnet 2. The name passed the same checks that a bridge record must meet.
         HashAddBridge(c, l.value, (int32)l.vnet);
      } else {
         // An old host address implied a virtual adapter, so both the switch and the address are
         // written under the new keys.
         HashAddAnswer(c, Fmt("VNET_%u_VIRTUAL_ADAPTER", l.vnet), "yes");
         HashAddAnswer(c, Fmt("VNET_%u_VIRTUAL_ADAPTER_ADDR", l.vnet), l.value);
      }
   }
   return TRUE;
}
