/*
 * Configuration holder, address lists, zone descriptions and maps, zone detection and the
 * module's log path.
 */
#include <arpa/inet.h>
#include <ctype.h>
#include <netdb.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "log.h"
#include "netdetectInt.h"
#include "preference.h"
#include "vmdb.h"
#include "vmdbArray.h"
#include "vnetlib.h"

/* ---- Log path ----------------------------------------------------------------------- */

static NetDetectLogFn gLogFn;
static Bool gLogInitial, gLogChanges, gLogErrors, gLogDetails, gLogHeaders;

void NetDetectOutOfMemory(const char *file, int line)
{
   fprintf(stderr, "Unrecoverable memory allocation failure at %s:%d\n", file, line);
   abort();
}

char *NetDetectStrdup(const char *s)
{
   char *d = strdup(s);
   ND_CHECK_ALLOC(d);
   return d;
}

char *NetDetectRootPath(const char *fixedPath)
{
   const char *root = VNL_GetRoot();
   size_t rl = (root == NULL) ? 0 : strlen(root);
   while (rl > 0 && root[rl - 1] == '/') {
      rl--;
   }
   size_t n = rl + strlen(fixedPath) + 1;
   char *p = (char *)malloc(n);
   ND_CHECK_ALLOC(p);
   snprintf(p, n, "%.*s%s", (int)rl, rl ? root : "", fixedPath);
   return p;
}

static void NetDetectLogV(const char *fmt, va_list ap)
{
   char buf[500];
   if (gLogFn == NULL) {
      char *pfx = NULL;
      if (asprintf(&pfx, "ZONES: %s", fmt) < 0) {
         fprintf(stderr, "MEM_ALLOC %s:%d\n", __FILE__, __LINE__);
         abort();
      }
      vsnprintf(buf, sizeof buf, pfx, ap);
      free(pfx);
      Log("%s", buf);
   } else {
      vsnprintf(buf, sizeof buf, fmt, ap);
      gLogFn(buf);
   }
}

#define ND_LOG_CLASS(Name, flag)                                      \
   void NetDetect_SetLog##Name(Bool on) { flag = on; }                \
   Bool NetDetect_GetLog##Name(void) { return flag; }
ND_LOG_CLASS(Initial, gLogInitial)
ND_LOG_CLASS(Changes, gLogChanges)
ND_LOG_CLASS(Errors, gLogErrors)
ND_LOG_CLASS(Details, gLogDetails)
ND_LOG_CLASS(PacketHeaders, gLogHeaders)

#define ND_LOG_FN(Name, flag)                                         \
   void NetDetect_Log##Name(const char *fmt, ...)                     \
   {                                                                  \
      if (!flag) return;                                              \
      va_list ap;                                                     \
      va_start(ap, fmt);                                              \
      NetDetectLogV(fmt, ap);                                         \
      va_end(ap);                                                     \
   }
ND_LOG_FN(Initial, gLogInitial)
ND_LOG_FN(Changes, gLogChanges)
ND_LOG_FN(Errors, gLogErrors)
ND_LOG_FN(Details, gLogDetails)

void NetDetect_SetLogFunction(NetDetectLogFn fn) { gLogFn = fn; }

/* ---- Configuration ------------------------------------------------------------------ */

NetDetectConfig *NetDetect_LoadUsingPreferences(void)
{
   NetDetectConfig *cfg = (NetDetectConfig *)calloc(1, sizeof *cfg);
   if (cfg == NULL) {
      NetDetect_LogErrors("ND: Failed to allocate NetDetect configuration.\n");
   }
   return cfg;
}

NetDetectConfig *NetDetect_LoadUsingVmdb(VmdbCtx *ctx, const char *path)
{
   if (ctx == NULL || path == NULL) {
      NetDetect_LogErrors("ND: NetDetect_LoadUsingVmdb: invalid arguments.\n");
      return NULL;
   }
   VmdbCtx *clone = NULL;
   if (Vmdb_CloneCtx(ctx, 0, &clone) < 0 || clone == NULL) {
      NetDetect_LogErrors("ND: NetDetect_LoadUsingVmdb: failed to clone VMDB ctx.\n");
      return NULL;
   }
   char cur[256];
   if (Vmdb_GetCurrentPath(ctx, cur) < 0) {
      NetDetect_LogErrors("ND: NetDetect_LoadUsingVmdb: failed to get current path of "
                          "input context.\n");
      Vmdb_FreeCtx(clone);
      return NULL;
   }
   if (Vmdb_SetCurrentPath(clone, cur) < 0) {
      NetDetect_LogErrors("ND: NetDetect_LoadUsingVmdb: failed to set initial path of "
                          "new context.\n");
      Vmdb_FreeCtx(clone);
      return NULL;
   }
   if (Vmdb_SetCurrentPath(clone, path) < 0) {
      NetDetect_LogErrors("ND: NetDetect_LoadUsingVmdb: failed to set input VMDB path in "
                          "new context.\n");
      Vmdb_FreeCtx(clone);
      return NULL;
   }
   NetDetectConfig *cfg = (NetDetectConfig *)calloc(1, sizeof *cfg);
   if (cfg == NULL) {
      NetDetect_LogErrors("ND: Failed to allocate NetDetect configuration.\n");
      Vmdb_FreeCtx(clone);
      return NULL;
   }
   cfg->ctx = clone;
   return cfg;
}

void NetDetect_FreeVmdbContext(NetDetectConfig *cfg)
{
   if (cfg == NULL) {
      return;
   }
   if (cfg->ctx != NULL) {
      Vmdb_FreeCtx(cfg->ctx);
   }
   free(cfg);
}

static char *DotsToSlashes(const char *key)
{
   char *p = NetDetectStrdup(key);
   for (char *c = p; *c; c++) {
      if (*c == '.') {
         *c = '/';
      }
   }
   return p;
}

char *NetDetect_GetConfigString(NetDetectConfig *cfg, const char *def, const char *key)
{
   if (cfg->ctx == NULL) {
      return Preference_GetString(def, key);
   }
   char *path = DotsToSlashes(key);
   char *value = NULL;
   if (Vmdb_GetAlloc(cfg->ctx, NULL, path, &value) < 0 || value == NULL) {
      value = def ? NetDetectStrdup(def) : NULL;
   }
   free(path);
   return value;
}

Bool NetDetect_GetConfigBool(NetDetectConfig *cfg, Bool def, const char *key)
{
   if (cfg->ctx == NULL) {
      return Preference_GetBool(def, key);
   }
   char *path = DotsToSlashes(key);
   Bool v = def;
   if (Vmdb_GetBool(cfg->ctx, path, &v) < 0) {
      v = def;
   }
   free(path);
   return v;
}

int32 NetDetect_GetConfigInt(NetDetectConfig *cfg, int32 def, const char *key)
{
   if (cfg->ctx == NULL) {
      return Preference_GetLong(def, key);
   }
   char *path = DotsToSlashes(key);
   int32 v = def;
   if (Vmdb_GetInt(cfg->ctx, path, &v) < 0) {
      v = def;
   }
   free(path);
   return v;
}

static char *ArrayPath(const char *key)
{
   char *slashed = DotsToSlashes(key);
   char *p = NULL;
   if (asprintf(&p, "%s/#/", slashed) < 0) {
      NetDetectOutOfMemory(__FILE__, __LINE__);
   }
   free(slashed);
   return p;
}

int NetDetect_GetArrayCount(NetDetectConfig *cfg, const char *key)
{
   if (cfg->ctx == NULL) {
      int n = 0;
      for (;; n++) {
         char name[512];
         snprintf(name, sizeof name, "%s%d.key", key, n);
         if (Preference_GetLong(-1, name) != n) {
            break;
         }
      }
      return n;
   }
   char *path = ArrayPath(key);
   int32 count = 0;
   if (Vmdb_GetArrayCount(cfg->ctx, path, &count) < 0) {
      count = 0;
   }
   free(path);
   return count;
}

char *NetDetect_GetArrayElement(NetDetectConfig *cfg, const char *key, int index)
{
   char want[16];
   snprintf(want, sizeof want, "%d", index);
   if (cfg->ctx == NULL) {
      char name[512];
      snprintf(name, sizeof name, "%s%d.present", key, index);
      if (!Preference_GetBool(FALSE, name)) {
         return NULL;
      }
      char *el = NULL;
      if (asprintf(&el, "%s%d", key, index) < 0) {
         NetDetect_LogErrors("ND: Failed to dup array index path.\n");
         return NULL;
      }
      return el;
   }
   char *path = ArrayPath(key);
   char cur[512];
   snprintf(cur, sizeof cur, "%s", path);
   char *result = NULL;
   /* Bounded: each step moves to a later sibling of a finite array. */
   for (int guard = 0; guard < 100000; guard++) {
      if (Vmdb_GetNextSibling(cfg->ctx, cur, cur) != 0) {
         break;
      }
      char keyPath[600];
      snprintf(keyPath, sizeof keyPath, "%skey", cur);
      char *v = NULL;
      if (Vmdb_GetAlloc(cfg->ctx, NULL, keyPath, &v) >= 0 && v != NULL) {
         Bool match = strcmp(v, want) == 0;
         free(v);
         if (match) {
            result = NetDetectStrdup(cur);
            size_t l = strlen(result);
            if (l > 0 && result[l - 1] == '/') {
               result[l - 1] = '\0';
            }
            for (char *c = result; *c; c++) {
               if (*c == '/') {
                  *c = '.';
               }
            }
            break;
         }
      }
   }
   free(path);
   return result;
}

/* ---- Vectors ------------------------------------------------------------------------ */

Bool NetDetectAddrVecHas(const NetDetectAddrVec *v, uint32 addr)
{
   for (uint32 i = 0; v != NULL && i < v->count; i++) {
      if (v->addrs[i] == addr) {
         return TRUE;
      }
   }
   return FALSE;
}

Bool NetDetectAddrVecAdd(NetDetectAddrVec *v, uint32 addr)
{
   if (NetDetectAddrVecHas(v, addr)) {
      return FALSE;
   }
   if (v->count == v->capacity) {
      uint32 cap = v->capacity ? v->capacity * 2 : 8;
      uint32 *n = (uint32 *)realloc(v->addrs, cap * sizeof *n);
      ND_CHECK_ALLOC(n);
      v->addrs = n;
      v->capacity = cap;
   }
   v->addrs[v->count++] = addr;
   return TRUE;
}

void NetDetectAddrVecFree(NetDetectAddrVec *v)
{
   free(v->addrs);
   v->addrs = NULL;
   v->count = v->capacity = 0;
}

Bool NetDetectSubnetVecAdd(NetDetectSubnetVec *v, uint32 addr, uint32 mask)
{
   addr &= mask;
   for (uint32 i = 0; i < v->count; i++) {
      if (v->nets[i].addr == addr && v->nets[i].mask == mask) {
         return FALSE;
      }
   }
   if (v->count == v->capacity) {
      uint32 cap = v->capacity ? v->capacity * 2 : 8;
      NetDetectSubnet *n = (NetDetectSubnet *)realloc(v->nets, cap * sizeof *n);
      ND_CHECK_ALLOC(n);
      v->nets = n;
      v->capacity = cap;
   }
   v->nets[v->count].addr = addr;
   v->nets[v->count].mask = mask;
   v->count++;
   return TRUE;
}

void NetDetectSubnetVecFree(NetDetectSubnetVec *v)
{
   free(v->nets);
   v->nets = NULL;
   v->count = v->capacity = 0;
}

/* ---- Address lists ------------------------------------------------------------------ */

Bool NetDetectResolveName(const char *name, uint32 mask, NetDetectAddrVec *addrs,
                          NetDetectSubnetVec *subnets)
{
   struct hostent *he = gethostbyname(name);
   if (he != NULL) {
      if (he->h_addrtype != AF_INET || he->h_length != 4) {
         NetDetect_LogErrors("NETDETECT: Unhandled lookup result: %d %d %p\n",
                             he->h_addrtype, he->h_length, (void *)he->h_addr_list);
         return FALSE;
      }
      for (char **a = he->h_addr_list; *a != NULL; a++) {
         uint32 ip;
         memcpy(&ip, *a, 4);
         if (addrs) NetDetectAddrVecAdd(addrs, ip);
         if (subnets) NetDetectSubnetVecAdd(subnets, ip, mask);
         const uint8 *b = (const uint8 *)&ip;
         NetDetect_LogDetails("DNS name \"%s\" resolves to %u.%u.%u.%u\n", name, b[0], b[1],
                              b[2], b[3]);
      }
      return TRUE;
   }
   int err = h_errno;
   if (isdigit((unsigned char)name[0])) {
      NetDetect_LogErrors("NETDETECT: Failed name lookup for '%s': %d\n", name, err);
      struct in_addr in;
      if (inet_aton(name, &in) != 0) {
         if (addrs) NetDetectAddrVecAdd(addrs, in.s_addr);
         if (subnets) NetDetectSubnetVecAdd(subnets, in.s_addr, mask);
         return TRUE;
      }
      NetDetect_LogErrors("NETDETECT: Failed IP conversion '%s': %d\n", name, err);
      NetDetect_LogDetails("Could not resolve DNS name \"%s\"\n", name);
      return FALSE;
   }
   NetDetect_LogErrors("NETDETECT: Failed lookup for '%s': %d\n", name, err);
   return FALSE;
}

static uint32 PrefixMask(const char *text, size_t len)
{
   int n = -1;
   if (len == 1 && isdigit((unsigned char)text[0])) {
      n = text[0] - '0';
   } else if (len == 2 && isdigit((unsigned char)text[0]) &&
              isdigit((unsigned char)text[1])) {
      n = (text[0] - '0') * 10 + (text[1] - '0');
      if (n > 32) {
         n = -1;
      }
   }
   if (n < 0) {
      NetDetect_LogErrors("NETDETECT: Invalid netmask specified (%.*s), using 32.\n",
                          (int)len, text);
      n = 32;
   }
   return n == 0 ? 0 : htonl(0xFFFFFFFFu << (32 - n));
}

/*
 * Splits the text into {name, mask} entries and hands each to fn; returns the number of
 * entries handed over.
 */
typedef void (*AddrEntryFn)(void *data, const char *name, uint32 mask);

static int ParseAddrText(const char *text, AddrEntryFn fn, void *data)
{
   int n = 0;
   const char *p = text;
   while (p != NULL && *p != '\0') {
      const char *end = strchr(p, ',');
      size_t elen = end ? (size_t)(end - p) : strlen(p);
      const char *e = p, *eend = p + elen;
      while (e < eend && isspace((unsigned char)*e)) e++;
      const char *ns = e;
      while (e < eend && !isspace((unsigned char)*e) && *e != '/') e++;
      size_t nlen = (size_t)(e - ns);
      uint32 mask = 0xFFFFFFFFu;
      while (e < eend && isspace((unsigned char)*e)) e++;
      if (e < eend && *e == '/') {
         e++;
         while (e < eend && isspace((unsigned char)*e)) e++;
         const char *ps = e;
         while (e < eend && !isspace((unsigned char)*e)) e++;
         mask = PrefixMask(ps, (size_t)(e - ps));
      }
      if (nlen == 0) {
         NetDetect_LogErrors("NETDETECT: Was given an empty hostname, skipping.\n");
      } else {
         char *name = (char *)malloc(nlen + 1);
         ND_CHECK_ALLOC(name);
         memcpy(name, ns, nlen);
         name[nlen] = '\0';
         fn(data, name, mask);
         free(name);
         n++;
      }
      p = end ? end + 1 : NULL;
   }
   return n;
}

static void PrependEntry(void *data, const char *name, uint32 mask)
{
   NetDetectAddrList *l = (NetDetectAddrList *)data;
   NetDetectAddrEntry *e = (NetDetectAddrEntry *)calloc(1, sizeof *e);
   ND_CHECK_ALLOC(e);
   e->name = NetDetectStrdup(name);
   e->mask = mask;
   e->next = l->entries;
   l->entries = e;
}

NetDetectAddrList *NetDetectParseAddrListText(const char *text)
{
   if (text == NULL) {
      return NULL;
   }
   NetDetectAddrList *l = (NetDetectAddrList *)calloc(1, sizeof *l);
   ND_CHECK_ALLOC(l);
   if (ParseAddrText(text, PrependEntry, l) == 0) {
      free(l);
      return NULL;
   }
   return l;
}

NetDetectAddrList *NetDetectNewAddrList(const char *text)
{
   NetDetectAddrList *l = NetDetectParseAddrListText(text);
   if (l != NULL) {
      NetDetectResolveAddrList(l, TRUE);
   }
   return l;
}

Bool NetDetectResolveAddrList(NetDetectAddrList *list, Bool force)
{
   if (list == NULL || (list->allResolved && !force)) {
      return FALSE;
   }
   Bool changed = FALSE;
   for (NetDetectAddrEntry *e = list->entries; e != NULL; e = e->next) {
      if (e->resolved && !force) {
         continue;
      }
      uint32 before = e->addrs.count;
      NetDetectAddrVec fresh = {0, 0, NULL};
      if (NetDetectResolveName(e->name, e->mask, &fresh, NULL)) {
         NetDetectAddrVecFree(&e->addrs);
         e->addrs = fresh;
         e->resolved = TRUE;
         changed = TRUE;
      } else {
         NetDetectAddrVecFree(&fresh);
         if (before > 0) {
            NetDetectAddrVecFree(&e->addrs);
            e->resolved = FALSE;
            changed = TRUE;
         }
      }
   }
   if (!changed) {
      return FALSE;
   }
   list->allResolved = TRUE;
   NetDetectSubnetVecFree(&list->subnets);
   for (NetDetectAddrEntry *e = list->entries; e != NULL; e = e->next) {
      if (!e->resolved) {
         list->allResolved = FALSE;
      }
      for (uint32 i = 0; i < e->addrs.count; i++) {
         NetDetectSubnetVecAdd(&list->subnets, e->addrs.addrs[i], e->mask);
      }
   }
   return TRUE;
}

const NetDetectSubnetVec *NetDetectAddrListSubnets(const NetDetectAddrList *list)
{
   return list ? &list->subnets : NULL;
}

NetDetectAddrList *NetDetectCloneAddrList(const NetDetectAddrList *list)
{
   if (list == NULL) {
      return NULL;
   }
   NetDetectAddrList *c = (NetDetectAddrList *)calloc(1, sizeof *c);
   ND_CHECK_ALLOC(c);
   c->allResolved = list->allResolved;
   NetDetectAddrEntry **tail = &c->entries;
   for (const NetDetectAddrEntry *e = list->entries; e != NULL; e = e->next) {
      NetDetectAddrEntry *n = (NetDetectAddrEntry *)calloc(1, sizeof *n);
      ND_CHECK_ALLOC(n);
      n->name = NetDetectStrdup(e->name);
      n->mask = e->mask;
      n->resolved = e->resolved;
      for (uint32 i = 0; i < e->addrs.count; i++) {
         NetDetectAddrVecAdd(&n->addrs, e->addrs.addrs[i]);
      }
      *tail = n;
      tail = &n->next;
   }
   for (uint32 i = 0; i < list->subnets.count; i++) {
      NetDetectSubnetVecAdd(&c->subnets, list->subnets.nets[i].addr,
                            list->subnets.nets[i].mask);
   }
   return c;
}

void NetDetectFreeAddrList(NetDetectAddrList *list)
{
   if (list == NULL) {
      return;
   }
   NetDetectAddrEntry *e = list->entries;
   while (e != NULL) {
      NetDetectAddrEntry *next = e->next;
      free(e->name);
      NetDetectAddrVecFree(&e->addrs);
      free(e);
      e = next;
   }
   NetDetectSubnetVecFree(&list->subnets);
   free(list);
}

static void ResolveIntoAddrs(void *data, const char *name, uint32 mask)
{
   NetDetectResolveName(name, mask, (NetDetectAddrVec *)data, NULL);
}

static void ResolveIntoSubnets(void *data, const char *name, uint32 mask)
{
   NetDetectResolveName(name, mask, NULL, (NetDetectSubnetVec *)data);
}

Bool NetDetectParseAddrListNow(const char *text, NetDetectAddrVec *out)
{
   return text != NULL && ParseAddrText(text, ResolveIntoAddrs, out) > 0;
}

Bool NetDetectParseSubnetList(const char *text, NetDetectSubnetVec *out)
{
   return text != NULL && ParseAddrText(text, ResolveIntoSubnets, out) > 0;
}

/* ---- Zone descriptions -------------------------------------------------------------- */

static char *ElemKey(const char *elem, const char *field)
{
   char *k = NULL;
   if (asprintf(&k, "%s.%s", elem, field) < 0) {
      NetDetectOutOfMemory(__FILE__, __LINE__);
   }
   return k;
}

static char *GetElemString(NetDetectConfig *cfg, const char *elem, const char *field)
{
   char *k = ElemKey(elem, field);
   char *v = NetDetect_GetConfigString(cfg, NULL, k);
   free(k);
   /* An empty text criterion would match every host (or name nothing): treat it as unset. */
   if (v != NULL && *v == '\0') {
      free(v);
      v = NULL;
   }
   return v;
}

static Bool GetElemBool(NetDetectConfig *cfg, const char *elem, const char *field, Bool d)
{
   char *k = ElemKey(elem, field);
   Bool v = NetDetect_GetConfigBool(cfg, d, k);
   free(k);
   return v;
}

static int32 GetElemInt(NetDetectConfig *cfg, const char *elem, const char *field, int32 d)
{
   char *k = ElemKey(elem, field);
   int32 v = NetDetect_GetConfigInt(cfg, d, k);
   free(k);
   return v;
}

static void FreeZone(NetDetectZoneDescription *z)
{
   free(z->name);
   free(z->domainName);
   NetDetectFreeAddrList(z->subnets);
   NetDetectAddrVecFree(&z->dhcpServers);
   NetDetectAddrVecFree(&z->gateways);
   NetDetectAddrVecFree(&z->dnsServers);
   NetDetectAddrVecFree(&z->winsServers);
   free(z);
}

void NetDetect_FreeZoneDescriptions(NetDetectZoneDescription *list)
{
   while (list != NULL) {
      NetDetectZoneDescription *next = list->next;
      FreeZone(list);
      list = next;
   }
}

static unsigned AtLeastOne(int32 n) { return n > 1 ? (unsigned)n : 1u; }

NetDetectZoneDescription *LoadZoneDescription(NetDetectConfig *cfg)
{
   NetDetectZoneDescription *head = NULL, **tail = &head;
   int loaded = 0;
   for (int i = 0; i < NETDETECT_MAX_ZONES; i++) {
      char *elem = NetDetect_GetArrayElement(cfg, "zoneDescription", i);
      if (elem == NULL) {
         break;
      }
      char *name = GetElemString(cfg, elem, "name");
      if (name == NULL) {
         NetDetect_LogErrors("LoadZoneDescription: Rule %d missing a name.\n", i);
         free(elem);
         break;
      }
      NetDetectZoneDescription *z = (NetDetectZoneDescription *)calloc(1, sizeof *z);
      if (z == NULL) {
         NetDetect_LogErrors("LoadZoneDescription: Failed to allocate memory for rule # %d\n",
                             i);
         free(name);
         free(elem);
         break;
      }
      z->id = i;
      z->name = name;
      NetDetect_LogInitial("Zone description # %u is called \"%s\"\n", i, name);
      char *t = GetElemString(cfg, elem, "subnets");
      if (t != NULL) {
         NetDetect_LogInitial("Zone description # %u subnet(s): \"%s\"\n", i, t);
         z->subnets = NetDetectNewAddrList(t);
         free(t);
      }
      z->domainNameExactMatch = GetElemBool(cfg, elem, "domainNameExactMatch", FALSE);
      z->domainName = GetElemString(cfg, elem, "domainName");
      if (z->domainName != NULL) {
         if (z->domainNameExactMatch) {
            NetDetect_LogInitial("Zone description # %u domain name must exactly match: "
                                 "\"%s\"\n", i, z->domainName);
         } else {
            NetDetect_LogInitial("Zone description # %u domain name must contain: \"%s\"\n",
                                 i, z->domainName);
         }
      }
      if ((t = GetElemString(cfg, elem, "dhcpServers")) != NULL) {
         NetDetect_LogInitial("Zone description # %u DHCP server(s): \"%s\"\n", i, t);
         NetDetectParseAddrListNow(t, &z->dhcpServers);
         free(t);
      }
      if ((t = GetElemString(cfg, elem, "gateways")) != NULL) {
         NetDetect_LogInitial("Zone description # %u default gateway(s): \"%s\"\n", i, t);
         NetDetectParseAddrListNow(t, &z->gateways);
         free(t);
      }
      z->minDnsServersToMatch = GetElemInt(cfg, elem, "minDnsServersToMatch", 0);
      if ((t = GetElemString(cfg, elem, "dnsServers")) != NULL) {
         NetDetect_LogInitial("Zone description # %u requires %u DNS server(s): \"%s\"\n", i,
                              AtLeastOne(z->minDnsServersToMatch), t);
         NetDetectParseAddrListNow(t, &z->dnsServers);
         free(t);
      }
      z->minWinsServersToMatch = GetElemInt(cfg, elem, "minWinsServersToMatch", 0);
      if ((t = GetElemString(cfg, elem, "winsServers")) != NULL) {
         NetDetect_LogInitial("Zone description # %d requires %u WINS server(s): \"%s\"\n",
                              i, AtLeastOne(z->minWinsServersToMatch), t);
         NetDetectParseAddrListNow(t, &z->winsServers);
         free(t);
      }
      free(elem);
      *tail = z;
      tail = &z->next;
      loaded++;
   }
   if (loaded == 0) {
      NetDetect_LogInitial("No zone descriptions were defined.\n");
   } else {
      NetDetect_LogInitial("Descriptions for %d zone(s) were loaded.\n", loaded);
   }
   return head;
}

NetDetectZoneDescription *NetDetectFindZoneDescription(NetDetectZoneDescription *list,
                                                       const char *name)
{
   for (; list != NULL && name != NULL; list = list->next) {
      if (strcasecmp(list->name, name) == 0) {
         return list;
      }
   }
   return NULL;
}

/* ---- Zone maps ---------------------------------------------------------------------- */

NetDetectZoneMap *SetDefaultFilter(NetFilterRuleSet *set)
{
   NetDetectZoneMap *map = (NetDetectZoneMap *)calloc(1, sizeof *map);
   if (map == NULL) {
      NetDetect_LogErrors("SetDefaultFilter: Failed to allocate memory for default zone "
                          "and filter.\n");
      return NULL;
   }
   map->defaultMapping = (NetDetectZoneMapping *)calloc(1, sizeof *map->defaultMapping);
   if (map->defaultMapping == NULL) {
      NetDetect_LogErrors("SetDefaultFilter: Failed to allocate memory for default zone "
                          "mapping.\n");
      free(map);
      return NULL;
   }
   map->defaultMapping->ruleSet = set;
   map->defaultMapping->zoneIndex = -1;
   return map;
}

Bool AddZonedFilter(NetDetectZoneMap *map, NetFilterRuleSet *set,
                    NetDetectZoneDescription *zone)
{
   NetDetectZoneMapping *m = (NetDetectZoneMapping *)calloc(1, sizeof *m);
   if (m == NULL) {
      NetDetect_LogErrors("AddZonedFilter: Falled to allocate memory for zone and filter.\n");
      return FALSE;
   }
   m->ruleSet = set;
   m->zone = zone;
   int n = 0;
   NetDetectZoneMapping **tail = &map->mappings;
   while (*tail != NULL) {
      tail = &(*tail)->next;
      n++;
   }
   m->zoneIndex = n;
   *tail = m;
   return TRUE;
}

void NetDetect_FreeZoneMappings(NetDetectZoneMap *map)
{
   if (map == NULL) {
      return;
   }
   if (map->defaultMapping != NULL) {
      NetFilterFreeRuleSet(map->defaultMapping->ruleSet);
      free(map->defaultMapping);
   }
   NetDetectZoneMapping *m = map->mappings;
   while (m != NULL) {
      NetDetectZoneMapping *next = m->next;
      NetFilterFreeRuleSet(m->ruleSet);
      free(m);
      m = next;
   }
   free(map);
}

Bool NetDetect_FindZoneMapping(NetDetectZoneMap *map, int index, NetDetectZoneMapping **out)
{
   if (map == NULL) {
      return FALSE;
   }
   if (index == -1) {
      *out = map->defaultMapping;
      return *out != NULL;
   }
   for (NetDetectZoneMapping *m = map->mappings; m != NULL; m = m->next) {
      if (m->zoneIndex == index) {
         *out = m;
         return TRUE;
      }
   }
   return FALSE;
}

Bool NetDetect_GetMappingFilter(NetDetectZoneMapping *m, NetFilterRuleSet **out)
{
   *out = m->ruleSet;
   return TRUE;
}

Bool NetDetect_GetMappingZoneIndex(NetDetectZoneMapping *m, int *out)
{
   *out = m->zoneIndex;
   return TRUE;
}

Bool NetDetect_GetMappingZoneName(NetDetectZoneMapping *m, char **out)
{
   *out = (m->zone != NULL) ? NetDetectStrdup(m->zone->name) : NULL;
   return TRUE;
}

/* ---- Detection ---------------------------------------------------------------------- */

static uint32 CountIn(const NetDetectAddrVec *values, const NetDetectAddrVec *zone)
{
   uint32 n = 0;
   for (uint32 i = 0; i < values->count; i++) {
      if (NetDetectAddrVecHas(zone, values->addrs[i])) {
         n++;
      }
   }
   return n;
}

typedef struct AdapterInfo {
   char *domain;
   NetDetectAddrVec dhcp, addrs, gateways, dns, wins;
} AdapterInfo;

/* -1 fails, else the score of the passed criteria. */
static int ServerCriterion(const NetDetectAddrVec *have, const NetDetectAddrVec *zone,
                           int32 min, const char *failLine, const char *minLine)
{
   if (zone->count == 0) {
      return 0;
   }
   uint32 n = have->count ? CountIn(have, zone) : 0;
   if (n == 0) {
      NetDetect_LogDetails("%s", failLine);
      return -1;
   }
   if (minLine != NULL && min > 1 && n < (uint32)min) {
      NetDetect_LogDetails(minLine, (int)n, (int)min);
      return -1;
   }
   return 1;
}

static Bool NetworkMatchesCriteria(const AdapterInfo *a, NetDetectZoneDescription *z)
{
   int score = 0;
   if (z->subnets != NULL) {
      NetDetectResolveAddrList(z->subnets, FALSE);
      const NetDetectSubnetVec *sv = &z->subnets->subnets;
      if (sv->count > 0) {
         uint32 n = 0;
         for (uint32 i = 0; i < a->addrs.count; i++) {
            for (uint32 j = 0; j < sv->count; j++) {
               if ((a->addrs.addrs[i] & sv->nets[j].mask) == sv->nets[j].addr) {
                  n++;
                  break;
               }
            }
         }
         if (n == 0) {
            NetDetect_LogDetails("NetworkMatchesCriteria: Didn't find IP address in list.\n");
            return FALSE;
         }
         score = 1;
      }
   }
   if (z->domainName != NULL) {
      const char *d = a->domain ? a->domain : "";
      if (z->domainNameExactMatch) {
         if (strcasecmp(d, z->domainName) != 0) {
            NetDetect_LogDetails("NetworkMatchesCriteria: Domain name doesn't match exactly: "
                                 "'%s' '%s'\n", d, z->domainName);
            return FALSE;
         }
      } else if (strcasestr(d, z->domainName) == NULL) {
         NetDetect_LogDetails("NetworkMatchesCriteria: Domain name doesn't match: '%s' "
                              "'%s'\n", d, z->domainName);
         return FALSE;
      }
      score++;
   }
   int r;
   if ((r = ServerCriterion(&a->dhcp, &z->dhcpServers, 0,
                            "NetworkMatchesCriteria: Didn't match DHCP criteria.\n",
                            NULL)) < 0) return FALSE;
   score += r;
   if ((r = ServerCriterion(&a->gateways, &z->gateways, 0,
                            "NetworkMatchesCriteria: Didn't match gateway criteria.\n",
                            NULL)) < 0) return FALSE;
   score += r;
   if ((r = ServerCriterion(&a->dns, &z->dnsServers, z->minDnsServersToMatch,
                            "NetworkMatchesCriteria: Didn't match DNS criteria.\n",
                            "NetworkMatchesCriteria: Matched %d DNS servers but %d "
                            "required.\n")) < 0) return FALSE;
   score += r;
   if ((r = ServerCriterion(&a->wins, &z->winsServers, z->minWinsServersToMatch,
                            "NetworkMatchesCriteria: Didn't match WINS criteria.\n",
                            "NetworkMatchesCriteria: Matched %d WINS servers but %d "
                            "required.\n")) < 0) return FALSE;
   score += r;
   return score > 0;
}

static void LogVec(int adapter, const char *what, const NetDetectAddrVec *v)
{
   for (uint32 i = 0; i < v->count; i++) {
      const uint8 *b = (const uint8 *)&v->addrs[i];
      char fmt[128];
      snprintf(fmt, sizeof fmt, "GetMappingForCurrentZone: Adapter %%d %s %%d: "
               "%%u.%%u.%%u.%%u.\n", what);
      NetDetect_LogDetails(fmt, adapter, (int)i, b[0], b[1], b[2], b[3]);
   }
}

int NetDetect_GetMappingForCurrentZone(Bool notImplemented, NetDetectZoneMap *map,
                                       NetDetectZoneMapping **out)
{
   if (notImplemented) {
      fprintf(stderr, "NOT_IMPLEMENTED %s:%d\n", __FILE__, __LINE__);
      abort();
   }
   *out = map->defaultMapping;
   if (map->mappings == NULL) {
      return 0;
   }
   NetDetectLinuxAdapterSet *set = NULL;
   uint32 count = 0;
   if (!NetDetectLinuxInit(&set, &count)) {
      NetDetect_LogErrors("NetDetect_GetMappingForCurrentZone: Failed toinitialize.\n");
      NetDetectLinux_FreeAdapters(set);
      return 1;
   }
   int best = -1;
   for (uint32 ai = 0; ai < count; ai++) {
      int an = (int)ai;
      if (!NetDetectLinux_IsAdapterConnected(set, ai)) {
         NetDetect_LogDetails("GetMappingForCurrentZone: Adapter %d not connected. "
                              "Skipping.\n", an);
         continue;
      }
      AdapterInfo a;
      memset(&a, 0, sizeof a);
      NetDetectLinux_GetDomainName(set, ai, &a.domain);
      NetDetectLinux_GetAdapterDHCPServers(set, ai, &a.dhcp);
      NetDetectLinux_GetAdapterAddrs(set, ai, &a.addrs);
      NetDetectLinux_GetAdapterGateways(set, ai, &a.gateways);
      NetDetectLinux_GetAdapterDNSServers(set, ai, &a.dns);
      NetDetect_LogDetails("GetMappingForCurrentZone: Adapter %d Domain Name %s.\n", an,
                           a.domain ? a.domain : "");
      LogVec(an, "DHCP Server", &a.dhcp);
      LogVec(an, "IP Address", &a.addrs);
      LogVec(an, "Gateway", &a.gateways);
      LogVec(an, "DNS Server", &a.dns);
      for (NetDetectZoneMapping *m = map->mappings; m != NULL; m = m->next) {
         if (best >= 0 && m->zoneIndex >= best) {
            NetDetect_LogDetails("GetMappingForCurrentZone: Not checking adapter %d against "
                                 "zone %d. Previously found a better match: zone %d.\n",
                                 an, m->zoneIndex, best);
            break;
         }
         NetDetect_LogDetails("GetMappingForCurrentZone: Checking adapter %d against zone "
                              "%d.\n", an, m->zoneIndex);
         if (m->zone != NULL && NetworkMatchesCriteria(&a, m->zone)) {
            NetDetect_LogDetails("GetMappingForCurrentZone: Matched zone %d.\n",
                                 m->zoneIndex);
            best = m->zoneIndex;
            *out = m;
            break;
         }
      }
      free(a.domain);
      NetDetectAddrVecFree(&a.dhcp);
      NetDetectAddrVecFree(&a.addrs);
      NetDetectAddrVecFree(&a.gateways);
      NetDetectAddrVecFree(&a.dns);
      if (best == 0) {
         break;
      }
   }
   NetDetectLinux_FreeAdapters(set);
   return 0;
}
