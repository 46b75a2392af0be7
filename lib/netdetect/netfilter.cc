/*
 * Host traffic filter: rule sets and their configuration keys, the zone rule sets of a
 * policy, the request records of the filter device, the replace-without-gap installation
 * with two alternating rule-set ids, packet logging and the lines for dropped frames.
 */
#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lanxdev.h"
#include "log.h"
#include "netdetectInt.h"

/* ---- Port ranges -------------------------------------------------------------------- */

static uint16 ParsePort(const char *s, size_t n)
{
   // Only the leading digits are used, so "80abc" gives 80. An empty piece, or one that starts
   // with anything but a digit, is logged and becomes port 0; the caller still stores that 0 in
   // its list.
   if (n == 0 || !isdigit((unsigned char)s[0])) {
      // The text is a slice of a longer string with no terminator of its own, so the length has to
      // be passed to the format.
      Log("Couldn't figure out port for service \"%.*s\"", (int)n, s);
      return 0;
   }
   uint32 v = 0;
   for (size_t i = 0; i < n && isdigit((unsigned char)s[i]); i++) {
      v = (v * 10 + (uint32)(s[i] - '0')) & 0xFFFFFFu;
   }
   return (uint16)v;
}

// Turns a comma-separated list into ranges, in the order given. "80,1000-2000" gives {80, 80} and
// {1000, 2000}. NULL or empty text gives NULL, which SideIsAny later reads as any port. The caller
// owns the result and releases it with NetFilterFreePortRanges.
NetFilterPortList *NetFilterParsePortRanges(const char *text)
{
   if (text == NULL || *text == '\0') {
      return NULL;
   }
   NetFilterPortList *l = (NetFilterPortList *)calloc(1, sizeof *l);
   ND_CHECK_ALLOC(l);
   uint32 cap = 0;
   const char *p = text;
   while (p != NULL) {
      const char *end = strchr(p, ',');
      size_t n = end ? (size_t)(end - p) : strlen(p);
      // The search is limited to the current element, so a dash in a later element is not picked
      // up. In "80,1000-2000" the first pass looks only at "80".
      const char *dash = (const char *)memchr(p, '-', n);
      NetFilterPortRange r;
      if (dash != NULL) {
         r.low = ParsePort(p, (size_t)(dash - p));
         r.high = ParsePort(dash + 1, n - (size_t)(dash - p) - 1);
      } else {
         r.low = r.high = ParsePort(p, n);
      }
      // The array grows from 4 to 8 to 16 entries and so on. The capacity is needed only while
      // parsing and is not kept in the list.
      if (l->count == cap) {
         cap = cap ? cap * 2 : 4;
         NetFilterPortRange *nr =
            (NetFilterPortRange *)realloc(l->ranges, cap * sizeof *nr);
         ND_CHECK_ALLOC(nr);
         l->ranges = nr;
      }
      l->ranges[l->count++] = r;
      // After the last element p becomes NULL, which ends the loop. A trailing comma leaves p at
      // an empty string instead, so one more element is parsed, with length 0.
      p = end ? end + 1 : NULL;
   }
   return l;
}

void NetFilterFreePortRanges(NetFilterPortList *l)
{
   if (l != NULL) {
      free(l->ranges);
      free(l);
   }
}

// Deep copy, so that the copy and the source can be freed independently. NULL stays NULL and keeps
// its meaning of any port.
static NetFilterPortList *ClonePorts(const NetFilterPortList *l)
{
   if (l == NULL) {
      return NULL;
   }
   NetFilterPortList *c = (NetFilterPortList *)calloc(1, sizeof *c);
   ND_CHECK_ALLOC(c);
   c->count = l->count;
   // At least one entry is requested because malloc(0) may return NULL, which the check below
   // would take for an allocation failure.
   c->ranges = (NetFilterPortRange *)malloc((l->count ? l->count : 1) * sizeof *c->ranges);
   ND_CHECK_ALLOC(c->ranges);
   memcpy(c->ranges, l->ranges, l->count * sizeof *c->ranges);
   return c;
}

/* ---- Rule sets ---------------------------------------------------------------------- */

static void FreeRule(NetFilterRule *r)
{
   NetDetectFreeAddrList(r->addrs);
   NetFilterFreePortRanges(r->localPorts);
   NetFilterFreePortRanges(r->remotePorts);
}

void NetFilterFreeRuleSet(NetFilterRuleSet *set)
{
   if (set == NULL) {
      return;
   }
   // Only the first numRules entries are visited. NetFilterLoadRuleSet relies on this when it
   // gives up on a partly read rule.
   for (uint32 i = 0; i < set->numRules; i++) {
      FreeRule(&set->rules[i]);
   }
   free(set->rules);
   free(set);
}

NetFilterRuleSet *NetFilterCloneRuleSet(const NetFilterRuleSet *set)
{
   if (set == NULL) {
      return NULL;
   }
   NetFilterRuleSet *c = (NetFilterRuleSet *)calloc(1, sizeof *c);
   ND_CHECK_ALLOC(c);
   c->defaultAllow = set->defaultAllow;
   c->numRules = set->numRules;
   c->rules = (NetFilterRule *)calloc(set->numRules ? set->numRules : 1, sizeof *c->rules);
   ND_CHECK_ALLOC(c->rules);
   for (uint32 i = 0; i < set->numRules; i++) {
      // The assignment copies the plain fields but also the three list pointers of the source.
      // Each pointer must be replaced by a clone right after, or both sets would free the same
      // lists. A new pointer field in the rule needs the same treatment.
      c->rules[i] = set->rules[i];
      c->rules[i].addrs = NetDetectCloneAddrList(set->rules[i].addrs);
      c->rules[i].localPorts = ClonePorts(set->rules[i].localPorts);
      c->rules[i].remotePorts = ClonePorts(set->rules[i].remotePorts);
   }
   return c;
}

// Builds a configuration key that the caller must free. With b NULL the format may hold just one
// %s. An allocation failure is handed to NetDetectOutOfMemory.
static char *Key2(const char *fmt, const char *a, const char *b)
{
   char *k = NULL;
   if (b ? asprintf(&k, fmt, a, b) < 0 : asprintf(&k, fmt, a) < 0) {
      NetDetectOutOfMemory(__FILE__, __LINE__);
   }
   return k;
}

// Reads a rule set from the keys under prefix, which is joined to the names as it stands and so
// must bring its own trailing dot. The caller owns the result. NULL is returned when a rule has no
// valid direction, so a set is never loaded with such a rule left out.
NetFilterRuleSet *NetFilterLoadRuleSet(NetDetectConfig *cfg, const char *prefix)
{
   NetFilterRuleSet *set = (NetFilterRuleSet *)calloc(1, sizeof *set);
   ND_CHECK_ALLOC(set);
   char *k = Key2("%s%s", prefix, "defaultAllow");
   // A missing default is read as allow, while a rule without an allow key is read further down as
   // a block rule.
   set->defaultAllow = NetDetect_GetConfigBool(cfg, TRUE, k);
   free(k);
   char *arr = Key2("%s%s", prefix, "filterRule");
   int n = NetDetect_GetArrayCount(cfg, arr);
   set->rules = (NetFilterRule *)calloc(n > 0 ? (size_t)n : 1, sizeof *set->rules);
   ND_CHECK_ALLOC(set->rules);
   for (int i = 0; i < n; i++) {
      char *el = NetDetect_GetArrayElement(cfg, arr, i);
      // The array was sized from the count, so a missing element ends the loading early and the
      // set keeps the rules read so far.
      if (el == NULL) {
         break;
      }
      NetFilterRule *r = &set->rules[set->numRules];
      memset(r, 0, sizeof *r);
      k = Key2("%s.allow", el, NULL);
      r->allow = NetDetect_GetConfigBool(cfg, FALSE, k) ? 1 : 0;
      free(k);
      k = Key2("%s.direction", el, NULL);
      char *dir = NetDetect_GetConfigString(cfg, NULL, k);
      free(k);
      if (dir != NULL && strcmp(dir, "in") == 0) {
         r->direction = NETFILTER_DIR_IN;
      } else if (dir != NULL && strcmp(dir, "out") == 0) {
         r->direction = NETFILTER_DIR_OUT;
      } else if (dir != NULL && strcmp(dir, "both") == 0) {
         r->direction = NETFILTER_DIR_BOTH;
      } else {
         /* A rule that does not say which way it applies cannot be guessed. */
         NetDetect_LogErrors("NetFilterLoadRuleSet: rule %d has no valid direction.\n", i);
         free(dir);
         free(el);
         // numRules does not yet include the current rule, which owns no lists at this point.
         // Freeing the set therefore releases exactly the rules that were completed.
         NetFilterFreeRuleSet(set);
         free(arr);
         return NULL;
      }
      free(dir);
      k = Key2("%s.IPproto", el, NULL);
      r->proto = (uint16)NetDetect_GetConfigInt(cfg, NETFILTER_PROTO_ANY, k);
      free(k);
      k = Key2("%s.IPaddrs", el, NULL);
      char *t = NetDetect_GetConfigString(cfg, "0.0.0.0/0", k);
      free(k);
      r->addrs = NetDetectNewAddrList(t);
      free(t);
      k = Key2("%s.localPorts", el, NULL);
      t = NetDetect_GetConfigString(cfg, NULL, k);
      free(k);
      // Without the key the text is NULL and so is the list, meaning any port. The remote side
      // below works the same way.
      r->localPorts = NetFilterParsePortRanges(t);
      free(t);
      k = Key2("%s.remotePorts", el, NULL);
      t = NetDetect_GetConfigString(cfg, NULL, k);
      free(k);
      r->remotePorts = NetFilterParsePortRanges(t);
      free(t);
      free(el);
      // The rule is counted only once all its lists are in place, which keeps the error path above
      // correct.
      set->numRules++;
   }
   free(arr);
   return set;
}

static Bool HasResolved(const NetFilterRule *r)
{
   return r->addrs != NULL && r->addrs->subnets.count > 0;
}

// Tells whether the set can stop anything at all. It can if the default is to block, or if some
// block rule has at least one resolved subnet. A block rule whose addresses have not resolved does
// not count, so the answer can change after NetFilter_ResolveRuleAddresses. The set must not be
// NULL.
Bool NetFilter_BlocksTraffic(const NetFilterRuleSet *set)
{
   if (!set->defaultAllow) {
      return TRUE;
   }
   for (uint32 i = 0; i < set->numRules; i++) {
      if (!set->rules[i].allow && HasResolved(&set->rules[i])) {
         return TRUE;
      }
   }
   return FALSE;
}

Bool NetFilter_ResolveRuleAddresses(NetFilterRuleSet *set)
{
   Bool changed = FALSE;
   // There is no early exit: every rule is resolved even after a change has been seen, and the
   // result tells whether at least one list changed.
   for (uint32 i = 0; i < set->numRules; i++) {
      if (NetDetectResolveAddrList(set->rules[i].addrs, FALSE)) {
         changed = TRUE;
      }
   }
   return changed;
}

/* ---- Zone rule sets ----------------------------------------------------------------- */

int LoadHostFilterRules(NetDetectConfig *cfg, const char *q, NetDetectZoneDescription *zones,
                        PolicyFilterSet *filterSet)
{
   char *pfx = Key2("%sdefaultZone.filterRuleSet.", q, NULL);
   NetFilterRuleSet *def = NetFilterLoadRuleSet(cfg, pfx);
   free(pfx);
   if (def == NULL) {
      NetDetect_LogErrors("LoadHostFilterRules: Failed to load default rules set.\n");
      return -1;
   }
   NetDetectZoneMap *map = SetDefaultFilter(def);
   if (map == NULL) {
      NetDetect_LogErrors("LoadHostFilterRules: Failed to set default policy.\n");
      // Without a map nothing has taken over the default set, so it is freed here. Once the map
      // exists, the set is released through the map.
      NetFilterFreeRuleSet(def);
      return -1;
   }
   char *arr = Key2("%szone", q, NULL);
   // The loop has no upper bound; the first missing element ends it. At that point i equals the
   // number of zones loaded, which is why it is both logged and returned.
   for (int i = 0;; i++) {
      char *el = NetDetect_GetArrayElement(cfg, arr, i);
      if (el == NULL) {
         NetDetect_LogInitial("In addition to the default policy, policies for %d zone(s) "
                              "have been defined.\n", i);
         free(arr);
         filterSet->zoneMap = map;
         return i;
      }
      // Only whether this pointer is set matters. It lets all failures share the cleanup at the
      // end of the pass, where name and el are freed in either case.
      const char *fail = NULL;
      char *k = Key2("%s.descriptionName", el, NULL);
      char *name = NetDetect_GetConfigString(cfg, NULL, k);
      free(k);
      NetDetectZoneDescription *z = NULL;
      NetFilterRuleSet *rs = NULL;
      // Zone entries can be matched only against descriptions, so one zone entry without any
      // descriptions fails the whole load. A policy with no zone entries may pass NULL here.
      if (zones == NULL) {
         NetDetect_LogErrors("LoadHostFilterRule: found zone based rule '%d' but wasn't "
                             "passed any zone descriptions.\n", i);
         fail = "";
      } else if (name == NULL) {
         NetDetect_LogErrors("LoadHostFilterRule: Rule %d lacked a zone description.\n", i);
         fail = "";
      } else if ((z = NetDetectFindZoneDescription(zones, name)) == NULL) {
         NetDetect_LogErrors("LoadHostFilterRule: Failed to locate zone description named "
                             "'%s'.\n", name);
         fail = "";
      } else {
         char *rp = Key2("%s.filterRuleSet.", el, NULL);
         rs = NetFilterLoadRuleSet(cfg, rp);
         free(rp);
         if (rs == NULL) {
            NetDetect_LogErrors("LoadHostFilterRules: Failed to load rule set %d.\n", i);
            fail = "";
         } else {
            NetDetect_LogInitial("Policy set # %d has been defined for a zone called "
                                 "\"%s\"\n", i, z->name);
            if (!AddZonedFilter(map, rs, z)) {
               NetDetect_LogErrors("NetFilter_LoadRules: Failed to add mapping.\n");
               // The map did not take the rule set, so it has to be freed separately. Sets added
               // in earlier passes stay with the map.
               NetFilterFreeRuleSet(rs);
               fail = "";
            }
         }
      }
      free(name);
      free(el);
      if (fail != NULL) {
         free(arr);
         // Drops the default set and the zone sets added so far along with the map, so none of
         // them may be freed again here.
         NetDetect_FreeZoneMappings(map);
         return -1;
      }
   }
}

/* ---- Request records ---------------------------------------------------------------- */

static uint8 *NewRequest(uint32 op, size_t len)
{
   uint8 *r = (uint8 *)calloc(1, len);
   ND_CHECK_ALLOC(r);
   uint32 hdr[3] = {op, 1, (uint32)len};
   memcpy(r, hdr, sizeof hdr);
   return r;
}

// Stores the value in host byte order. memcpy avoids any demand on the alignment of the offset.
static void Put32(uint8 *r, size_t off, uint32 v) { memcpy(r + off, &v, 4); }

uint8 *NetFilterBuildCreate(uint32 id, Bool defaultAllow, size_t *len)
{
   *len = 20;
   uint8 *r = NewRequest(NETFILTER_OP_CREATE, 20);
   Put32(r, 12, id);
   Put32(r, 16, defaultAllow ? 0x2002 : 0x2001);
   return r;
}

uint8 *NetFilterBuildDelete(uint32 id, size_t *len)
{
   *len = 16;
   uint8 *r = NewRequest(NETFILTER_OP_DELETE, 16);
   Put32(r, 12, id);
   return r;
}

// The set is created and filled first and switched on by this separate request, which lets a new
// set be prepared while another is in force.
uint8 *NetFilterBuildState(uint32 id, Bool enable, size_t *len)
{
   *len = 24;
   uint8 *r = NewRequest(NETFILTER_OP_STATE, 24);
   Put32(r, 12, id);
   Put32(r, 16, 0x2000);
   Put32(r, 20, enable ? 0x4001 : 0x4002);
   return r;
}

uint8 *NetFilterBuildLog(Bool on, size_t *len)
{
   *len = 16;
   uint8 *r = NewRequest(NETFILTER_OP_LOG, 16);
   Put32(r, 12, on ? 3 : 0);
   return r;
}

// A side is unrestricted if it has no list, an empty list, or any range covering 0 to 65535. One
// such range makes the others on that side redundant, so the caller can send a single entry
// instead.
static Bool SideIsAny(const NetFilterPortList *l)
{
   if (l == NULL || l->count == 0) {
      return TRUE;
   }
   for (uint32 i = 0; i < l->count; i++) {
      if (l->ranges[i].low == 0 && l->ranges[i].high == 65535) {
         return TRUE;
      }
   }
   return FALSE;
}

// Builds one variable-length record: 36 fixed bytes, 8 per subnet, then 16 per pair of local and
// remote port ranges. For TCP with two subnets, two local ranges and any remote port, a is 2 and n
// is 2 * 1, so the length is 36 + 16 + 32 = 84 bytes.
uint8 *NetFilterBuildAddRule(uint32 id, const NetFilterRule *rule, size_t *len)
{
   const NetDetectSubnetVec *sv = rule->addrs ? &rule->addrs->subnets : NULL;
   // An empty or missing address list still takes one slot, which stays zero and stands for any
   // address. Callers must therefore hold back rules for which that reading would be too wide.
   uint32 a = (sv != NULL && sv->count > 0) ? sv->count : 1;
   // Ports exist only for TCP (6) and UDP (17). For other protocols, port lists in the rule are
   // ignored and both sides count as any.
   Bool ports = rule->proto == 6 || rule->proto == 17;
   Bool localAny = !ports || SideIsAny(rule->localPorts);
   Bool remoteAny = !ports || SideIsAny(rule->remotePorts);
   // The list pointer is followed only if the side is restricted, which also guarantees that it is
   // not NULL.
   uint32 nl = localAny ? 1 : rule->localPorts->count;
   uint32 nr = remoteAny ? 1 : rule->remotePorts->count;
   uint32 n = nl * nr;
   *len = 36 + 8 * (size_t)a + 16 * (size_t)n;
   uint8 *r = NewRequest(NETFILTER_OP_ADDRULE, *len);
   Put32(r, 12, id);
   Put32(r, 16, rule->allow ? 0x2002 : 0x2001);
   Put32(r, 20, 0x3001 + rule->direction);
   Put32(r, 24, a);
   Put32(r, 28, rule->proto);
   Put32(r, 32, n);
   size_t off = 36;
   if (sv != NULL && sv->count > 0) {
      for (uint32 i = 0; i < sv->count; i++, off += 8) {
         // Address and mask are copied byte for byte, so they keep the byte order they have in the
         // subnet list.
         memcpy(r + off, &sv->nets[i].addr, 4);
         memcpy(r + off + 4, &sv->nets[i].mask, 4);
      }
   } else {
      off += 8; /* {0, 0}: any address */
   }
   // Writes the cross product of both sides. Local ranges {80, 443} with remote ranges {1-10,
   // 20-30} give four entries, the remote side changing fastest. The number of entries must match
   // n, which sized the buffer.
   for (uint32 i = 0; i < nl; i++) {
      for (uint32 j = 0; j < nr; j++, off += 16) {
         // All bits set in both bounds marks a side as any port. No real port can collide with it,
         // as ports fit in 16 bits.
         uint32 ll = 0xFFFFFFFFu, lh = 0xFFFFFFFFu, rl = 0xFFFFFFFFu, rh = 0xFFFFFFFFu;
         if (!localAny) {
            ll = rule->localPorts->ranges[i].low;
            lh = rule->localPorts->ranges[i].high;
         }
         if (!remoteAny) {
            rl = rule->remotePorts->ranges[j].low;
            rh = rule->remotePorts->ranges[j].high;
         }
         Put32(r, off, ll);
         Put32(r, off + 4, lh);
         Put32(r, off + 8, rl);
         Put32(r, off + 12, rh);
      }
   }
   return r;
}

/* ---- Handle ------------------------------------------------------------------------- */

struct NetFilterHandle {
   // Last logging state the device accepted, used to skip requests that would change nothing.
   Bool logging;
   // Owned by the handle and closed in NetFilter_CloseHostFilter.
   LanxDev *dev;
   // -1 until a set is enabled for the first time, afterwards 1 or 2.
   int id;
};

int NetFilter_InstalledId(const NetFilterHandle *h) { return h->id; }

/* 0 or an error number; EINTR is retried unless once is set. */
static int Send(NetFilterHandle *h, uint8 *req, Bool once)
{
   int err = 0;
   // The limit keeps a steady stream of signals from holding the caller forever. If all 1000
   // attempts are interrupted, EINTR is returned like any other error.
   for (int tries = 0; tries < 1000; tries++) {
      if (LanxDev_Ioctl(h->dev, NETFILTER_IOCTL, req) == 0) {
         err = 0;
         break;
      }
      err = errno;
      if (err != EINTR || once) {
         break;
      }
   }
   free(req);
   return err;
}

static Bool DisableSet(NetFilterHandle *h, uint32 id)
{
   size_t len;
   int err = Send(h, NetFilterBuildState(id, FALSE, &len), FALSE);
   // ESRCH means there is no such set, which is the state wanted anyway. This lets callers clear
   // both ids without knowing which ones exist. DeleteSet follows the same rule.
   if (err != 0 && err != ESRCH) {
      NetDetect_LogErrors("NetFilterDisableRuleset: %d failed: %d.\n", (int)id, err);
      return FALSE;
   }
   return TRUE;
}

static Bool DeleteSet(NetFilterHandle *h, uint32 id)
{
   size_t len;
   int err = Send(h, NetFilterBuildDelete(id, &len), FALSE);
   if (err != 0 && err != ESRCH) {
      NetDetect_LogErrors("NetFilterDeleteRuleset %d failed: %d.\n", (int)id, err);
      return FALSE;
   }
   return TRUE;
}

// Clears both possible ids, since either may be in use. Both sets are disabled before the first
// one is deleted.
Bool NetFilter_UnblockHost(NetFilterHandle *h)
{
   Bool ok = DisableSet(h, 1);
   // The call stands to the left of && so that it runs even if an earlier step failed. With ok
   // first, one failure would skip the remaining cleanup.
   ok = DisableSet(h, 2) && ok;
   ok = DeleteSet(h, 1) && ok;
   ok = DeleteSet(h, 2) && ok;
   NetDetect_LogDetails("NetFilter_UnblockHost: removed host filter.\n");
   return ok;
}

NetFilterHandle *NetFilter_OpenHostFilter(void)
{
   char *path = NetDetectRootPath("/dev/lanx0");
   LanxDev *dev = LanxDev_Open(path, O_RDWR);
   free(path);
   if (dev == NULL) {
      NetDetect_LogErrors("Failed to open packet filter: %d\n", errno);
      return NULL;
   }
   NetFilterHandle *h = (NetFilterHandle *)calloc(1, sizeof *h);
   ND_CHECK_ALLOC(h);
   h->dev = dev;
   // No set belongs to this handle yet, so the first installation will use id 1.
   h->id = -1;
   // Removes sets that may still be in the device under ids 1 and 2, for instance from an earlier
   // run. Otherwise the first create could meet an id already in use.
   NetFilter_UnblockHost(h);
   return h;
}

void NetFilter_CloseHostFilter(NetFilterHandle *h)
{
   if (h == NULL) {
      return;
   }
   // This must come before the device is closed, because the request goes through h->dev.
   if (h->logging) {
      NetFilter_SetHostTrafficFilterLog(h, FALSE);
   }
   if (h->dev != NULL) {
      NetFilter_UnblockHost(h);
      LanxDev_Close(h->dev);
   }
   free(h);
}

Bool NetFilter_SetHostTrafficFilterLog(NetFilterHandle *h, Bool on)
{
   // Both values are reduced to true or false before comparing, so two different nonzero values
   // count as the same state.
   if ((h->logging != FALSE) == (on != FALSE)) {
      return TRUE;
   }
   size_t len;
   // Sent with once set, so an interrupted call is reported as a failure rather than repeated. The
   // stored state then stays unchanged and a later call tries again.
   int err = Send(h, NetFilterBuildLog(on, &len), TRUE);
   if (err != 0) {
      NetDetect_LogErrors("HostTrafficFilterLog %s failed: %d\n", on ? "enable" : "disable",
                          err);
      return FALSE;
   }
   h->logging = on;
   return TRUE;
}

// Installs set next to the current one and switches over at the end, so the host is not left
// unfiltered while the rules are being loaded. Errors are only logged, as there is no return
// value; NetFilter_InstalledId gives the id last enabled.
void NetFilter_SetHostTrafficFilter(NetFilterHandle *h, const NetFilterRuleSet *set)
{
   // A set that blocks nothing needs no filter in the device, so whatever is installed is removed
   // instead.
   if (!NetFilter_BlocksTraffic(set)) {
      NetFilter_UnblockHost(h);
      return;
   }
   int prev = h->id;
   // Picks the id not used last: -1 and 2 lead to 1, and 1 leads to 2. Successive installations
   // thus go 1, 2, 1, and the new set never shares an id with the one it replaces.
   uint32 id = (prev == 1) ? 2 : 1;
   size_t len;
   int err = Send(h, NetFilterBuildCreate(id, set->defaultAllow, &len), FALSE);
   if (err != 0) {
      NetDetect_LogErrors("NetFilter_SetHostTrafficFilter create id %d failed: %d\n",
                          (int)id, err);
      return;
   }
   for (uint32 i = 0; i < set->numRules; i++) {
      const NetFilterRule *r = &set->rules[i];
      /*
       * An allow rule whose addresses were given but resolved to nothing would otherwise
       * go out as "any address" and let everything through.
       */
      if (r->allow && r->addrs != NULL && r->addrs->subnets.count == 0) {
         continue;
      }
      err = Send(h, NetFilterBuildAddRule(id, r, &len), FALSE);
      if (err != 0) {
         NetDetect_LogErrors("NetFilter_SetHostTrafficFilter add rule %d failed: %d\n",
                             (int)i, err);
         // The half-filled set was never enabled, so deleting it leaves the previous set in force
         // and h->id still correct.
         DeleteSet(h, id);
         return;
      }
   }
   // Enabling comes after the last rule, so an incomplete set is never active, and before the old
   // set is deleted, so there is no gap between the two.
   err = Send(h, NetFilterBuildState(id, TRUE, &len), FALSE);
   if (err == 0) {
      h->id = (int)id;
   } else {
      NetDetect_LogErrors("NetFilterEnableRuleset %d failed: %d\n", (int)id, err);
   }
   if (prev != -1) {
      DeleteSet(h, (uint32)prev);
   }
}

/* ---- Drop lines --------------------------------------------------------------------- */

void NetDetect_LogDropOther(uint16 etherType, uint32 length)
{
   NetDetect_LogDetails("DROP EtherType 0x%04x length %4u\n", etherType, length);
}

void NetDetect_LogDropIPv6(uint32 length)
{
   NetDetect_LogDetails("DROP IPv6 length %4u\n", length);
}

// Reads a 16-bit field in network byte order at any alignment. The bytes 0x08 0x00 give 0x0800.
static uint16 Be16(const uint8 *p) { return (uint16)((p[0] << 8) | p[1]); }

// avail is the number of bytes that may be read from p, while length is only printed. Every access
// to p has to be covered by a check of avail.
void NetDetect_LogDropArp(const uint8 *p, uint32 avail, uint32 length)
{
   if (!NetDetect_GetLogDetails()) {
      return;
   }
   // The fixed part of an ARP header is 8 bytes: hardware type, protocol type, two address lengths
   // and the operation.
   if (avail < 8) {
      NetDetect_LogDetails("DROP ARP length %4u\n", length);
      return;
   }
   uint16 hw = Be16(p), proto = Be16(p + 2);
   // The detailed line needs 6-byte hardware and 4-byte IPv4 addresses, because the offsets below
   // depend on those sizes. Two pairs of them follow the header: 8 + 6 + 4 + 6 + 4 = 28 bytes,
   // hence avail > 27. Other packets get the general line at the end.
   if ((hw == 1 || hw == 6) && proto == 0x0800 && p[4] == 6 && p[5] == 4 && avail > 27) {
      const char *op;
      switch (Be16(p + 6)) {
      case 1: op = "ArpRequest"; break;
      case 2: op = "ArpReply"; break;
      case 3: op = "RarpRequest"; break;
      case 4: op = "RarpReply"; break;
      case 8: op = "IarpRequest"; break;
      case 9: op = "IarpReply"; break;
      default: op = "ArpUnknown"; break;
      }
      const uint8 *sh = p + 8, *si = p + 14, *th = p + 18, *ti = p + 24;
      NetDetect_LogDetails("DROP ARP %s srcIP %3u.%3u.%3u.%3u targetIP %3u.%3u.%3u.%3u "
                           "sourceHw %02x:%02x:%02x:%02x:%02x:%02x targetHw "
                           "%02x:%02x:%02x:%02x:%02x:%02x\n",
                           op, si[0], si[1], si[2], si[3], ti[0], ti[1], ti[2], ti[3],
                           sh[0], sh[1], sh[2], sh[3], sh[4], sh[5], th[0], th[1], th[2],
                           th[3], th[4], th[5]);
      return;
   }
   NetDetect_LogDetails("DROP ARP length %4u hwAddr 0x%04x protoAddr 0x%04x hwLen %3u "
                        "protoLen %3u\n", length, hw, proto, p[4], p[5]);
}

void NetDetect_LogDropIPv4(const uint8 *p, uint32 avail, uint32 length)
{
   if (!NetDetect_GetLogDetails()) {
      return;
   }
   // 20 bytes is the smallest IPv4 header. Past this check, all fields up to the destination
   // address can be read.
   if (avail < 20) {
      NetDetect_LogDetails("DROP unknown length %4u\n", length);
      return;
   }
   // The first byte holds the version in its upper half and the header length in 32-bit words in
   // its lower half. 0x45 means version 4 and 5 words, or 20 bytes; fewer than 5 words cannot be
   // valid.
   unsigned ver = p[0] >> 4, ihl = p[0] & 0xF;
   if (ver != 4 || ihl < 5) {
      NetDetect_LogDetails("DROP IPv%d length %4u\n", (int)ver, length);
      return;
   }
   char src[16], dst[16];
   snprintf(src, sizeof src, "%3u.%3u.%3u.%3u", p[12], p[13], p[14], p[15]);
   snprintf(dst, sizeof dst, "%3u.%3u.%3u.%3u", p[16], p[17], p[18], p[19]);
   unsigned proto = p[9];
   // The ports are read at fixed offsets 20 to 23. With header options they would sit further
   // back, and with fewer than 24 bytes they are not there, so in both cases just the protocol
   // number is logged.
   if (ihl > 5 || avail < 24) {
      NetDetect_LogDetails("DROP IPv4 length %4u src %s dst %s proto %u\n", length, src, dst,
                           proto);
      return;
   }
   if (proto == 1 || proto == 2) {
      NetDetect_LogDetails("DROP IPv4 length %4u src %s dst %s %s\n", length, src, dst,
                           proto == 1 ? "ICMP" : "IGMP");
      return;
   }
   if (proto == 6 || proto == 17) {
      const char *name = proto == 6 ? "TCP" : "UDP";
      unsigned sp = Be16(p + 20), dp = Be16(p + 22);
      if (NetDetect_GetLogPacketHeaders()) {
         // The upper 3 bits are the fragment flags and the lower 13 the offset, counted in units
         // of 8 bytes. 0x2005 is logged as flags 0x0001 and offset 5, which is byte 40 of the
         // original payload.
         uint16 frag = Be16(p + 6);
         NetDetect_LogDetails("DROP IPv4 length %4u src %s dst %s %s srcPort %5u dstPort %5u "
                              "ipLen %5u tos %3u id 0x%04x flags 0x%04x offset %5u ttl "
                              "%3u\n", length, src, dst, name, sp, dp, Be16(p + 2), p[1],
                              Be16(p + 4), (unsigned)(frag >> 13), (unsigned)(frag & 0x1FFF),
                              p[8]);
      } else {
         NetDetect_LogDetails("DROP IPv4 length %4u src %s dst %s %s srcPort %5u dstPort "
                              "%5u\n", length, src, dst, name, sp, dp);
      }
      return;
   }
   NetDetect_LogDetails("DROP IPv4 length %4u src %s dst %s proto %u\n", length, src, dst,
                        proto);
}
