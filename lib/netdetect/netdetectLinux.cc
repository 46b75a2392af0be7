/*
 * Linux host information for zone detection: adapters, addresses, default gateways and
 * running state from rtnetlink dumps, DNS servers and domain from the resolver, DHCP
 * servers from the DHCP client's lease files.
 */
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <dirent.h>
#include <errno.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <resolv.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "netdetectInt.h"

#define ND_NL_BUF 8192
/* A dump of a host with many addresses spans several datagrams; this bounds the reading. */
#define ND_NL_MAX_DATAGRAMS 4096

static int gDhcpType = NETDETECT_DHCP_UNKNOWN;
static Bool gIscOpenLogged, gDhcpcdOpenLogged;

/* ---- Adapter set -------------------------------------------------------------------- */

static NetDetectLinuxAdapter *FindOrAddAdapter(NetDetectLinuxAdapterSet *set, int32 index)
{
   for (uint32 i = 0; i < set->count; i++) {
      if (set->adapters[i].index == index) {
         return &set->adapters[i];
      }
   }
   if (set->count == set->capacity) {
      uint32 cap = set->capacity ? set->capacity * 2 : 4;
      NetDetectLinuxAdapter *n =
         (NetDetectLinuxAdapter *)realloc(set->adapters, cap * sizeof *n);
      ND_CHECK_ALLOC(n);
      set->adapters = n;
      set->capacity = cap;
   }
   NetDetectLinuxAdapter *a = &set->adapters[set->count++];
   memset(a, 0, sizeof *a);
   a->index = index;
   return a;
}

static NetDetectLinuxAdapter *FindAdapter(NetDetectLinuxAdapterSet *set, int32 index)
{
   for (uint32 i = 0; i < set->count; i++) {
      if (set->adapters[i].index == index) {
         return &set->adapters[i];
      }
   }
   return NULL;
}

void NetDetectLinux_FreeAdapters(NetDetectLinuxAdapterSet *set)
{
   if (set == NULL) {
      return;
   }
   for (uint32 i = 0; i < set->count; i++) {
      NetDetectLinuxAdapter *a = &set->adapters[i];
      NetDetectAddrVecFree(&a->addrs);
      NetDetectAddrVecFree(&a->dhcpServers);
      NetDetectAddrVecFree(&a->gateways);
      NetDetectAddrVecFree(&a->dnsServers);
   }
   if (set->sock >= 0) {
      close(set->sock);
   }
   free(set->adapters);
   free(set);
}

/* ---- Netlink ------------------------------------------------------------------------ */

int NetDetectLinux_OpenNetlinkSocket(uint32 portId, uint32 groups)
{
   int s = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
   if (s < 0) {
      NetDetect_LogErrors("Unable to create a socket errno - %d\n", errno);
      return -1;
   }
   if (groups != 0) {
      struct sockaddr_nl sa;
      memset(&sa, 0, sizeof sa);
      sa.nl_family = AF_NETLINK;
      sa.nl_pid = portId;
      sa.nl_groups = groups;
      if (bind(s, (struct sockaddr *)&sa, sizeof sa) < 0) {
         NetDetect_LogErrors("Unable to bind to socket errno - %d\n", errno);
         close(s);
         return -1;
      }
   }
   return s;
}

int NetDetectLinuxWalkNetlink(const uint8 *buf, size_t len, NetDetectLinuxAdapterSet *set,
                              int32 sequence, uint32 portId, NetDetectNetlinkFn fn)
{
   size_t off = 0;
   Bool multi = FALSE;
   while (len - off >= sizeof(struct nlmsghdr)) {
      struct nlmsghdr h;
      memcpy(&h, buf + off, sizeof h);
      if (h.nlmsg_len < sizeof h || h.nlmsg_len > len - off) {
         break;
      }
      if (h.nlmsg_flags & NLM_F_MULTI) {
         multi = TRUE;
      }
      Bool used = portId == 0 || h.nlmsg_pid == portId || sequence == -1 ||
                  (uint32)sequence == h.nlmsg_seq;
      if (used) {
         if (h.nlmsg_type == NLMSG_ERROR) {
            return -1;
         }
         if (!fn(set, buf + off, h.nlmsg_len)) {
            return -1;
         }
         if (h.nlmsg_type == NLMSG_DONE) {
            return 1;
         }
      }
      size_t step = NLMSG_ALIGN(h.nlmsg_len);
      if (step > len - off) {
         break;
      }
      off += step;
   }
   return multi ? 0 : 1;
}

Bool NetDetectLinux_ReadNetlinkMessages(int sock, NetDetectLinuxAdapterSet *set,
                                        int32 sequence, uint32 portId,
                                        NetDetectNetlinkFn fn)
{
   uint8 *buf = (uint8 *)malloc(ND_NL_BUF);
   ND_CHECK_ALLOC(buf);
   Bool ok = FALSE;
   for (int d = 0; d < ND_NL_MAX_DATAGRAMS; d++) {
      ssize_t n;
      do {
         n = recv(sock, buf, ND_NL_BUF, 0);
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
         NetDetect_LogErrors("Error in receive errno - %d\n", errno);
         break;
      }
      if (n == 0) {
         NetDetect_LogErrors("Got no data\n");
         break;
      }
      int r = NetDetectLinuxWalkNetlink(buf, (size_t)n, set, sequence, portId, fn);
      if (r != 0) {
         ok = r > 0;
         break;
      }
   }
   free(buf);
   return ok;
}

static Bool SendRequest(int s, uint16 type, uint32 seq, const void *body, size_t bodyLen)
{
   uint8 req[64];
   memset(req, 0, sizeof req);
   struct nlmsghdr h;
   memset(&h, 0, sizeof h);
   h.nlmsg_len = (uint32)(sizeof h + bodyLen);
   h.nlmsg_type = type;
   h.nlmsg_flags = 0x301;
   h.nlmsg_seq = seq;
   memcpy(req, &h, sizeof h);
   memcpy(req + sizeof h, body, bodyLen);
   struct sockaddr_nl sa;
   memset(&sa, 0, sizeof sa);
   sa.nl_family = AF_NETLINK;
   ssize_t n;
   do {
      n = sendto(s, req, h.nlmsg_len, 0, (struct sockaddr *)&sa, sizeof sa);
   } while (n < 0 && errno == EINTR);
   return n == (ssize_t)h.nlmsg_len;
}

Bool NetDetectLinuxAddrCallback(NetDetectLinuxAdapterSet *set, const void *msg, uint32 len)
{
   const uint8 *p = (const uint8 *)msg;
   struct nlmsghdr h;
   memcpy(&h, p, sizeof h);
   if (h.nlmsg_type != RTM_NEWADDR || len < NLMSG_LENGTH(sizeof(struct ifaddrmsg))) {
      return TRUE;
   }
   struct ifaddrmsg ifa;
   memcpy(&ifa, p + NLMSG_HDRLEN, sizeof ifa);
   if (ifa.ifa_family != AF_INET) {
      return TRUE;
   }
   NetDetectLinuxAdapter *a = FindOrAddAdapter(set, (int32)ifa.ifa_index);
   size_t off = NLMSG_LENGTH(sizeof ifa);
   off = NLMSG_ALIGN(off);
   while (off + sizeof(struct rtattr) <= len) {
      struct rtattr ra;
      memcpy(&ra, p + off, sizeof ra);
      if (ra.rta_len < sizeof ra || ra.rta_len > len - off) {
         break;
      }
      size_t plen = ra.rta_len - sizeof ra;
      const uint8 *pl = p + off + RTA_LENGTH(0);
      if (ra.rta_type == IFA_LOCAL && plen >= 4) {
         uint32 ip;
         memcpy(&ip, pl, 4);
         NetDetectAddrVecAdd(&a->addrs, ip);
      } else if (ra.rta_type == IFA_LABEL && plen > 0) {
         size_t n = strnlen((const char *)pl, plen);
         if (n > 15) n = 15;
         memcpy(a->name, pl, n);
         a->name[n] = '\0';
      }
      off += RTA_ALIGN(ra.rta_len);
   }
   return TRUE;
}

Bool NetDetectLinuxRouteCallback(NetDetectLinuxAdapterSet *set, const void *msg, uint32 len)
{
   const uint8 *p = (const uint8 *)msg;
   struct nlmsghdr h;
   memcpy(&h, p, sizeof h);
   if (h.nlmsg_type != RTM_NEWROUTE || len < NLMSG_LENGTH(sizeof(struct rtmsg))) {
      return TRUE;
   }
   struct rtmsg rt;
   memcpy(&rt, p + NLMSG_HDRLEN, sizeof rt);
   if (rt.rtm_scope != RT_SCOPE_UNIVERSE || rt.rtm_type != RTN_UNICAST) {
      return TRUE;
   }
   Bool haveOif = FALSE;
   int32 oif = 0;
   uint32 gw = 0;
   size_t off = NLMSG_ALIGN(NLMSG_LENGTH(sizeof rt));
   while (off + sizeof(struct rtattr) <= len) {
      struct rtattr ra;
      memcpy(&ra, p + off, sizeof ra);
      if (ra.rta_len < sizeof ra || ra.rta_len > len - off) {
         break;
      }
      size_t plen = ra.rta_len - sizeof ra;
      const uint8 *pl = p + off + RTA_LENGTH(0);
      if (ra.rta_type == RTA_DST) {
         return TRUE;
      } else if (ra.rta_type == RTA_OIF && plen >= 4) {
         memcpy(&oif, pl, 4);
         haveOif = TRUE;
      } else if (ra.rta_type == RTA_GATEWAY && plen >= 4) {
         memcpy(&gw, pl, 4);
      }
      off += RTA_ALIGN(ra.rta_len);
   }
   NetDetectLinuxAdapter *a = haveOif ? FindAdapter(set, oif) : NULL;
   if (a == NULL) {
      NetDetect_LogErrors("Got router with no corresponding interface\n");
      return TRUE;
   }
   NetDetectAddrVecAdd(&a->gateways, gw);
   return TRUE;
}

Bool NetDetectLinuxLinkCallback(NetDetectLinuxAdapterSet *set, const void *msg, uint32 len)
{
   const uint8 *p = (const uint8 *)msg;
   struct nlmsghdr h;
   memcpy(&h, p, sizeof h);
   if (h.nlmsg_type != RTM_NEWLINK || len < NLMSG_LENGTH(sizeof(struct ifinfomsg))) {
      return TRUE;
   }
   struct ifinfomsg ifi;
   memcpy(&ifi, p + NLMSG_HDRLEN, sizeof ifi);
   NetDetectLinuxAdapter *a = FindAdapter(set, ifi.ifi_index);
   if (a != NULL && (ifi.ifi_flags & IFF_RUNNING)) {
      a->running = TRUE;
   }
   return TRUE;
}

/* ---- DHCP client type --------------------------------------------------------------- */

static Bool DirHolds(const char *fixedDir, const char *a, const char *b)
{
   char *dir = NetDetectRootPath(fixedDir);
   DIR *d = opendir(dir);
   free(dir);
   if (d == NULL) {
      return FALSE;
   }
   Bool found = FALSE;
   struct dirent *de;
   while (!found && (de = readdir(d)) != NULL) {
      found = strstr(de->d_name, a) != NULL && strstr(de->d_name, b) != NULL;
   }
   closedir(d);
   return found;
}

static void DetermineDHCPType(void)
{
   static const struct {
      int type;
      const char *dir, *a, *b, *name;
   } table[] = {
      {NETDETECT_DHCP_ISC3, "/var/lib/dhcp3", "dhclient", "leases", "ISC3"},
      {NETDETECT_DHCP_ISC, "/var/lib/dhcp", "dhclient-", "leases", "ISC"},
      {NETDETECT_DHCP_RHEL5, "/var/lib/dhclient", "dhclient-", "leases", "ISC3 for RHEL5"},
      /* dhcpcd is looked for where its leases are read. */
      {NETDETECT_DHCP_DHCPCD, "/var/lib/dhcpcd", "dhcpcd-", "info", "PHYSTECH"},
   };
   for (size_t i = 0; i < sizeof table / sizeof table[0]; i++) {
      if (DirHolds(table[i].dir, table[i].a, table[i].b)) {
         gDhcpType = table[i].type;
         NetDetect_LogDetails("%s: DHCP type: %s.\n", "NetDetectLinuxDetermineDHCPType",
                              table[i].name);
         return;
      }
   }
   NetDetect_LogDetails("%s: DHCP type: unknown.\n", "NetDetectLinuxDetermineDHCPType");
}

int NetDetectLinuxGetDHCPType(void) { return gDhcpType; }

void NetDetectLinuxResetDHCPType(void)
{
   gDhcpType = NETDETECT_DHCP_UNKNOWN;
   gIscOpenLogged = gDhcpcdOpenLogged = FALSE;
}

/* ---- Init --------------------------------------------------------------------------- */

Bool NetDetectLinuxInit(NetDetectLinuxAdapterSet **out, uint32 *count)
{
   *out = NULL;
   *count = 0;
   NetDetectLinuxAdapterSet *set =
      (NetDetectLinuxAdapterSet *)calloc(1, sizeof *set);
   ND_CHECK_ALLOC(set);
   set->sock = -1;
   set->capacity = 4;
   set->adapters = (NetDetectLinuxAdapter *)calloc(4, sizeof *set->adapters);
   ND_CHECK_ALLOC(set->adapters);
   int r = res_init();
   if (r != 0) {
      NetDetect_LogErrors("NetDetectLinuxInit: Error calling res_init: %d\n", r);
      NetDetectLinux_FreeAdapters(set);
      return FALSE;
   }

   struct ifaddrmsg ifa;
   memset(&ifa, 0, sizeof ifa);
   ifa.ifa_family = AF_INET;
   set->sock = NetDetectLinux_OpenNetlinkSocket(0, 0);
   if (set->sock < 0) {
      NetDetectLinux_FreeAdapters(set);
      return FALSE;
   }
   if (!SendRequest(set->sock, RTM_GETADDR, 296, &ifa, sizeof ifa)) {
      NetDetect_LogErrors("Error while sending data\n");
      NetDetectLinux_FreeAdapters(set);
      return FALSE;
   }
   if (!NetDetectLinux_ReadNetlinkMessages(set->sock, set, 296, 0,
                                           NetDetectLinuxAddrCallback)) {
      NetDetectLinux_FreeAdapters(set);
      return FALSE;
   }

   close(set->sock);
   struct rtmsg rt;
   memset(&rt, 0, sizeof rt);
   rt.rtm_family = AF_INET;
   rt.rtm_table = RT_TABLE_MAIN;
   set->sock = NetDetectLinux_OpenNetlinkSocket(0, 0);
   if (set->sock < 0 || !SendRequest(set->sock, RTM_GETROUTE, 297, &rt, sizeof rt)) {
      if (set->sock >= 0) {
         NetDetect_LogErrors("Error while sending data, errno - %d\n", errno);
      }
      NetDetect_LogErrors("Error collecting routing info (okay)\n");
      NetDetectLinux_FreeAdapters(set);
      return FALSE;
   }
   if (!NetDetectLinux_ReadNetlinkMessages(set->sock, set, 297, 0,
                                           NetDetectLinuxRouteCallback)) {
      NetDetect_LogErrors("Error collecting routing info (okay)\n");
      NetDetectLinux_FreeAdapters(set);
      return FALSE;
   }

   close(set->sock);
   struct ifinfomsg ifi;
   memset(&ifi, 0, sizeof ifi);
   set->sock = NetDetectLinux_OpenNetlinkSocket(0, 0);
   if (set->sock < 0 || !SendRequest(set->sock, RTM_GETLINK, 296, &ifi, sizeof ifi) ||
       !NetDetectLinux_ReadNetlinkMessages(set->sock, set, 296, 0,
                                           NetDetectLinuxLinkCallback)) {
      NetDetect_LogErrors("Error collecting Link connected or not info (okay)\n");
      NetDetectLinux_FreeAdapters(set);
      return FALSE;
   }
   close(set->sock);
   set->sock = -1;
   if (gDhcpType == NETDETECT_DHCP_UNKNOWN) {
      DetermineDHCPType();
   }
   *out = set;
   *count = set->count;
   return TRUE;
}

/* ---- Address texts ------------------------------------------------------------------ */

static Bool ConvertToken(const char *token, const char *who, uint32 *ip)
{
   if (token == NULL) {
      NetDetect_LogErrors("%s: Got NULL address.\n", who);
      return FALSE;
   }
   char t[17];
   snprintf(t, sizeof t, "%s", token);
   size_t n = strlen(t);
   if (n == 0) {
      return FALSE;
   }
   if (n < 7) {
      NetDetect_LogErrors("%s: string too short: %d.\n", who, (int)n);
      return FALSE;
   }
   struct in_addr in;
   if (inet_aton(t, &in) == 0) {
      NetDetect_LogErrors("Error converting IP addr string: %s.\n", t);
      return FALSE;
   }
   *ip = in.s_addr;
   return TRUE;
}

void AddIPV4AddrStringIfValid(const char *token, NetDetectAddrVec *v)
{
   uint32 ip;
   if (!ConvertToken(token, "AddIPV4AddrStringIfValid", &ip)) {
      return;
   }
   uint32 h = ntohl(ip);
   if (h == 0 || (h >> 24) == 127 || h == 0xFFFFFFFFu) {
      return;
   }
   NetDetectAddrVecAdd(v, ip);
}

Bool CheckIfAddrPresent(const char *token, const NetDetectAddrVec *v)
{
   uint32 ip;
   return ConvertToken(token, "CheckIfAddrPresent", &ip) && NetDetectAddrVecHas(v, ip);
}

/* ---- Lease files -------------------------------------------------------------------- */

/* Cuts a text into lines of at most 255 characters, as the line reader sees them. */
typedef struct LineReader {
   const char *p, *end;
   char line[256];
} LineReader;

static Bool NextLine(LineReader *r)
{
   if (r->p >= r->end) {
      return FALSE;
   }
   size_t n = 0;
   while (r->p < r->end && n < sizeof r->line - 1) {
      char c = *r->p++;
      r->line[n++] = c;
      if (c == '\n') {
         break;
      }
   }
   r->line[n] = '\0';
   return TRUE;
}

/* Calls fn for every token of s split at the delimiters; stops when fn returns FALSE. */
template <typename F> static void ForTokens(const char *s, const char *delims, F fn)
{
   while (*s != '\0') {
      s += strspn(s, delims);
      size_t n = strcspn(s, delims);
      if (n == 0) {
         break;
      }
      char tok[256];
      snprintf(tok, sizeof tok, "%.*s", (int)n, s);
      if (!fn(tok)) {
         break;
      }
      s += n;
   }
}

static char *FirstToken(const char *s, const char *delims)
{
   char *out = NULL;
   ForTokens(s, delims, [&](const char *t) {
      out = NetDetectStrdup(t);
      return false;
   });
   return out;
}

static const char *After(const char *line, const char *key, Bool skipBlank)
{
   const char *p = strstr(line, key);
   if (p == NULL) {
      return NULL;
   }
   p += strlen(key);
   if (skipBlank && (*p == ' ' || *p == '\t')) {
      p++;
   }
   return p;
}

void NetDetectLinuxParseISCLeases(const char *text, size_t len, NetDetectLinuxAdapter *a)
{
   static const char delims[] = "\",;\n";
   LineReader r = {text, text + len, {0}};
   const char *start = text;
   while (NextLine(&r)) {
      if (strstr(r.line, "lease {") != NULL) {
         start = r.p;
      }
   }
   for (int pass = 0; pass < 2; pass++) {
      LineReader lr = {start, text + len, {0}};
      while (NextLine(&lr)) {
         if (pass == 0) {
            const char *p = After(lr.line, "fixed-address", TRUE);
            if (p != NULL) {
               char *tok = FirstToken(p, delims);
               Bool present = CheckIfAddrPresent(tok, &a->addrs);
               free(tok);
               if (!present) {
                  return;
               }
            }
         } else {
            const char *p = After(lr.line, "dhcp-server-identifier", TRUE);
            if (p != NULL) {
               ForTokens(p, delims, [&](const char *t) {
                  AddIPV4AddrStringIfValid(t, &a->dhcpServers);
                  return true;
               });
            } else if ((p = After(lr.line, "domain-name", TRUE)) != NULL) {
               char *tok = FirstToken(p, delims);
               if (tok != NULL) {
                  NetDetect_LogDetails("domain from leases file - %s\n", tok);
               }
               free(tok);
            }
         }
         if (strchr(lr.line, '}') != NULL) {
            break;
         }
      }
   }
}

void NetDetectLinuxParseDhcpcdInfo(const char *text, size_t len, NetDetectLinuxAdapter *a)
{
   static const char delims[] = ",'\n";
   LineReader r = {text, text + len, {0}};
   while (NextLine(&r)) {
      const char *p = After(r.line, "IPADDR=", FALSE);
      if (p != NULL) {
         char *tok = FirstToken(p, delims);
         Bool present = CheckIfAddrPresent(tok, &a->addrs);
         free(tok);
         if (!present) {
            return;
         }
      }
   }
   LineReader r2 = {text, text + len, {0}};
   while (NextLine(&r2)) {
      const char *p = After(r2.line, "DHCPSID=", FALSE);
      if (p != NULL) {
         ForTokens(p, delims, [&](const char *t) {
            AddIPV4AddrStringIfValid(t, &a->dhcpServers);
            return true;
         });
      } else if ((p = After(r2.line, "DOMAIN=", FALSE)) != NULL) {
         char *tok = FirstToken(p, delims);
         if (tok != NULL) {
            NetDetect_LogDetails("domain from leases file - %s\n", tok);
         }
         free(tok);
      }
   }
}

/* Reads a whole lease file (bounded); NULL when it cannot be opened. */
static char *ReadLeaseFile(const char *path, size_t *len)
{
   FILE *f = fopen(path, "re");
   if (f == NULL) {
      return NULL;
   }
   size_t cap = 4096, n = 0;
   char *buf = (char *)malloc(cap);
   ND_CHECK_ALLOC(buf);
   const size_t limit = 4u << 20;
   for (;;) {
      if (n == cap) {
         if (cap >= limit) {
            break;
         }
         cap *= 2;
         char *nb = (char *)realloc(buf, cap);
         ND_CHECK_ALLOC(nb);
         buf = nb;
      }
      size_t got = fread(buf + n, 1, cap - n, f);
      if (got == 0) {
         break;
      }
      n += got;
   }
   fclose(f);
   *len = n;
   return buf;
}

static void LoadDetails(NetDetectLinuxAdapter *a)
{
   if (a->detailsLoaded) {
      return;
   }
   a->detailsLoaded = TRUE;
   for (int i = 0; i < _res.nscount; i++) {
      if (_res.nsaddr_list[i].sin_family == AF_INET) {
         NetDetectAddrVecAdd(&a->dnsServers, _res.nsaddr_list[i].sin_addr.s_addr);
      }
   }
   const char *fmt = NULL;
   switch (gDhcpType) {
   case NETDETECT_DHCP_UNKNOWN:
      NetDetect_LogErrors("dont know the type of dhcp client\n");
      return;
   case NETDETECT_DHCP_DHCPCD: fmt = "/var/lib/dhcpcd/dhcpcd-%s.info"; break;
   case NETDETECT_DHCP_ISC: fmt = "/var/lib/dhcp/dhclient-%s.leases"; break;
   case NETDETECT_DHCP_ISC3: fmt = "/var/lib/dhcp3/dhclient.%s.leases"; break;
   default: fmt = "/var/lib/dhclient/dhclient-%s.leases"; break;
   }
   char fixed[256];
   snprintf(fixed, sizeof fixed, fmt, a->name);
   char *path = NetDetectRootPath(fixed);
   size_t len = 0;
   char *text = ReadLeaseFile(path, &len);
   if (gDhcpType == NETDETECT_DHCP_DHCPCD) {
      if (text == NULL) {
         if (!gDhcpcdOpenLogged) {
            gDhcpcdOpenLogged = TRUE;
            NetDetect_LogDetails("NetDetectLinuxGetDHCPParamsPhystech: Couldn't open lease "
                                 "file '%s'. Interface may not be configured for DHCP.\n",
                                 path);
         }
      } else {
         NetDetectLinuxParseDhcpcdInfo(text, len, a);
      }
   } else if (text == NULL) {
      if (!gIscOpenLogged) {
         gIscOpenLogged = TRUE;
         NetDetect_LogDetails("NetDetectLinuxGetDHCPParamsISC: Couldn't open lease file "
                              "'%s'. Interface may not be configured for DHCP.\n", path);
      }
   } else {
      NetDetectLinuxParseISCLeases(text, len, a);
   }
   free(text);
   free(path);
}

static NetDetectLinuxAdapter *At(NetDetectLinuxAdapterSet *set, uint32 i)
{
   if (set == NULL || i >= set->count) {
      return NULL;
   }
   LoadDetails(&set->adapters[i]);
   return &set->adapters[i];
}

static Bool CopyVec(const NetDetectAddrVec *v, NetDetectAddrVec *out)
{
   memset(out, 0, sizeof *out);
   for (uint32 i = 0; i < v->count; i++) {
      NetDetectAddrVecAdd(out, v->addrs[i]);
   }
   return TRUE;
}

Bool NetDetectLinux_IsAdapterConnected(NetDetectLinuxAdapterSet *set, uint32 i)
{
   NetDetectLinuxAdapter *a = At(set, i);
   return a != NULL && a->running;
}

#define ND_VEC_GETTER(Name, field)                                              \
   Bool NetDetectLinux_GetAdapter##Name(NetDetectLinuxAdapterSet *set, uint32 i, \
                                        NetDetectAddrVec *out)                   \
   {                                                                            \
      NetDetectLinuxAdapter *a = At(set, i);                                    \
      if (a == NULL) {                                                          \
         memset(out, 0, sizeof *out);                                           \
         return FALSE;                                                          \
      }                                                                         \
      return CopyVec(&a->field, out);                                           \
   }
ND_VEC_GETTER(Addrs, addrs)
ND_VEC_GETTER(DHCPServers, dhcpServers)
ND_VEC_GETTER(Gateways, gateways)
ND_VEC_GETTER(DNSServers, dnsServers)

Bool NetDetectLinux_GetDomainName(NetDetectLinuxAdapterSet *set, uint32 i, char **out)
{
   (void)set;
   (void)i;
   *out = NetDetectStrdup(_res.defdname);
   return TRUE;
}
