/*
 * nat.conf: the line reader, key look-ups, address and netmask settings, privileged port
 * lists, port forwards, and the Windows-host file written by -G.
 */
#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "natd.h"

#define NAT_CONF_LINE 16383

struct NatConfIter {
   FILE *f;
   char line[NAT_CONF_LINE];
};

namespace {

const char *
SkipBlank(const char *p)
{
   while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\v' || *p == '\f') {
      p++;
   }
   return p;
}

/* The section name of a header line, or false when the line is no header of name. */
bool
IsHeader(const char *line, const char *name)
{
   const char *p = SkipBlank(line);
   if (*p != '[') {
      return false;
   }
   size_t n = strlen(name);
   return strncasecmp(p + 1, name, n) == 0 && p[1 + n] == ']';
}

bool
StartsSection(const char *line)
{
   return *SkipBlank(line) == '[';
}

/* The value at p, quotes and escapes undone. */
char *
ParseValue(const char *p)
{
   std::string v;
   char quote = 0;
   if (*p == '"' || *p == '\'') {
      quote = *p++;
   }
   for (; *p != '\0' && *p != '\n'; p++) {
      if (quote ? *p == quote : isspace((unsigned char)*p)) {
         break;
      }
      if (*p == '\\') {
         p++;
         if (*p == '\0' || *p == '\n' || (*p == '\r' && (p[1] == '\n' || p[1] == '\0'))) {
            break;
         }
         v += *p == 'n' ? '\n' : *p == 'r' ? '\r' : *p == 't' ? '\t' : *p;
         continue;
      }
      if (*p == '\r' && (p[1] == '\n' || p[1] == '\0')) {
         break;
      }
      v += *p;
   }
   return strdup(v.c_str());
}

FILE *
OpenConf(void)
{
   if (natG.confPath.empty()) {
      return nullptr;
   }
   return fopen(natG.confPath.c_str(), "r");
}

bool
ParsePort(const char *text, unsigned long *out)
{
   int v;
   if (!NatConf_ParseInt(text, &v) || v < 1 || v > 65535) {
      return false;
   }
   *out = (unsigned long)v;
   return true;
}

bool
ParseAddr(const char *text, uint32_t *out)
{
   in_addr_t a = inet_addr(text);
   /* inet_addr's error value is also 255.255.255.255's. */
   if (a == INADDR_NONE && strcmp(text, "255.255.255.255") != 0) {
      return false;
   }
   *out = a;
   return true;
}

} // namespace

bool
NatConf_ParseInt(const char *text, int *out)
{
   if (*text == '\0') {
      *out = 0;
      return true;
   }
   char *end;
   errno = 0;
   unsigned long v = strtoul(text, &end, 10);
   if (*end != '\0' || end == text) {
      return false;
   }
   *out = (int)v;
   return true;
}

char *
NatConf_GetString(const char *section, const char *key)
{
   FILE *f = OpenConf();
   if (f == nullptr) {
      return nullptr;
   }
   static char line[NAT_CONF_LINE];
   size_t klen = strlen(key);
   bool inSection = false;
   char *found = nullptr;
   while (found == nullptr && fgets(line, sizeof line, f) != nullptr) {
      if (StartsSection(line)) {
         inSection = IsHeader(line, section);
         continue;
      }
      if (!inSection) {
         continue;
      }
      const char *p = SkipBlank(line);
      if (strncasecmp(p, key, klen) != 0) {
         continue;
      }
      p = SkipBlank(p + klen);
      if (*p != '=' && *p != ':') {
         continue;
      }
      found = ParseValue(SkipBlank(p + 1));
   }
   fclose(f);
   return found;
}

int
NatConf_GetInt(const char *section, const char *key, int def)
{
   char *s = NatConf_GetString(section, key);
   int v;
   if (s == nullptr) {
      return def;
   }
   if (!NatConf_ParseInt(s, &v)) {
      v = def;
   }
   free(s);
   return v;
}

NatConfIter *
NatConf_OpenSection(const char *section)
{
   FILE *f = OpenConf();
   if (f == nullptr) {
      return nullptr;
   }
   NatConfIter *it = static_cast<NatConfIter *>(malloc(sizeof *it));
   if (it == nullptr) {
      fclose(f);
      return nullptr;
   }
   it->f = f;
   while (fgets(it->line, sizeof it->line, f) != nullptr) {
      if (IsHeader(it->line, section)) {
         return it;
      }
   }
   fclose(f);
   free(it);
   return nullptr;
}

char *
NatConf_NextEntry(NatConfIter *it, char **value)
{
   while (fgets(it->line, sizeof it->line, it->f) != nullptr) {
      const char *p = SkipBlank(it->line);
      if (*p == '[') {
         break;
      }
      if (*p == '#' || *p == ':' || *p == '=' || *p == '\n' || *p == '\0') {
         continue;
      }
      const char *sep = strpbrk(p, "=:");
      if (sep == nullptr) {
         continue;
      }
      const char *kend = sep;
      while (kend > p && isspace((unsigned char)kend[-1])) {
         kend--;
      }
      *value = ParseValue(SkipBlank(sep + 1));
      return strndup(p, (size_t)(kend - p));
   }
   /* The end of the section: further calls keep answering none. */
   fseek(it->f, 0, SEEK_END);
   return nullptr;
}

void
NatConf_CloseSection(NatConfIter *it)
{
   if (it != nullptr) {
      fclose(it->f);
      free(it);
   }
}

void
NatConf_ReadAddress(const char *key, uint32_t *addr, int *prefix)
{
   char *text = NatConf_GetString("host", key);
   char *mask = nullptr;
   if (text != nullptr) {
      char *slash = strrchr(text, '/');
      if (slash != nullptr) {
         *slash = '\0';
         mask = strdup(slash + 1);
      }
      uint32_t a;
      if (!ParseAddr(text, &a)) {
         fprintf(stderr, "%s is not valid IP address\n", text);
         free(text);
         free(mask);
         NatDaemon_Exit(114);
      }
      *addr = a;
      free(text);
   }
   if (mask == nullptr) {
      mask = NatConf_GetString("host", "netmask");
      if (mask == nullptr) {
         *prefix = 24;
         return;
      }
   }
   int p;
   if (strchr(mask, '.') != nullptr) {
      uint32_t m;
      if (!ParseAddr(mask, &m)) {
         fprintf(stderr, "%s is not valid netmask (not a.b.c.d)\n", mask);
         free(mask);
         NatDaemon_Exit(113);
      }
      m = ntohl(m);
      if (((~m + 1) & ~m) != 0) {
         fprintf(stderr, "%s is not valid netmask (invalid value)\n", mask);
         free(mask);
         NatDaemon_Exit(112);
      }
      p = __builtin_popcount(m);
   } else if (!NatConf_ParseInt(mask, &p)) {
      fprintf(stderr, "%s is not valid netmask (not a number)\n", mask);
      free(mask);
      NatDaemon_Exit(111);
   }
   free(mask);
   if (p < 1 || p > 30) {
      fprintf(stderr, "Netmask must be in range 128.0.0.0 to 255.255.255.252\n");
      NatDaemon_Exit(110);
   }
   *prefix = p;
}

bool
NatParseMac(const char *text, uint8_t mac[6])
{
   if (strlen(text) != 17) {
      return false;
   }
   for (int i = 0; i < 6; i++) {
      const char *p = text + i * 3;
      if (!isxdigit((unsigned char)p[0]) || !isxdigit((unsigned char)p[1]) ||
          (i < 5 && p[2] != ':')) {
         return false;
      }
      char hex[3] = { p[0], p[1], 0 };
      mac[i] = (uint8_t)strtoul(hex, nullptr, 16);
   }
   return true;
}

void
NatConf_LoadPrivileged(void)
{
   static const char *sections[2] = { "PrivilegedTCP", "PrivilegedUDP" };
   natPriv[0].count = 0;
   natPriv[0].ports[natPriv[0].count++] = 514;
   natPriv[1].count = 0;
   for (int proto = 0; proto < 2; proto++) {
      NatPrivPorts *pp = &natPriv[proto];
      NatConfIter *it = NatConf_OpenSection(sections[proto]);
      char *key, *value;
      while (it != nullptr && pp->count < 64 && (key = NatConf_NextEntry(it, &value))) {
         if (strcasecmp(key, "port") == 0) {
            unsigned long port;
            if (!ParsePort(value, &port)) {
               fprintf(stderr, "The specified port: %s in section %s is not a valid port "
                       "number\n", value, sections[proto]);
               free(key);
               free(value);
               NatConf_CloseSection(it);
               NatDaemon_Exit(131);
            }
            pp->ports[pp->count++] = (uint16_t)port;
         }
         free(key);
         free(value);
      }
      NatConf_CloseSection(it);
      pp->autodetect = NatConf_GetInt(sections[proto], "autodetect", 0);
   }
}

void
NatConf_LoadForwards(void)
{
   static const char *sections[2] = { "IncomingTCP", "IncomingUDP" };
   static const char *names[2] = { "TCP", "UDP" };
   for (int proto = 0; proto < 2; proto++) {
      NatConfIter *it = NatConf_OpenSection(sections[proto]);
      char *key, *value;
      while (it != nullptr && (key = NatConf_NextEntry(it, &value)) != nullptr) {
         unsigned long hostPort, guestPort;
         uint32_t addr;
         int code = 0;
         char *colon = strchr(value, ':');
         if (!ParsePort(key, &hostPort)) {
            fprintf(stderr, "%s is not valid %s port number\n", key, names[proto]);
            code = 109;
         } else if (colon == nullptr) {
            fprintf(stderr, "%s is not valid %s destination address in form a.b.c.d:port\n",
                    value, names[proto]);
            code = 108;
         } else if (*colon = '\0', !ParsePort(colon + 1, &guestPort)) {
            *colon = ':';
            fprintf(stderr, "%s does not contain valid %s port number\n", value, names[proto]);
            code = 107;
         } else if (!ParseAddr(value, &addr)) {
            fprintf(stderr, "%s is not valid %s destination address\n", value, names[proto]);
            code = 106;
         } else if (proto == 1 ? NatUdp_AddForward(addr, htons((uint16_t)guestPort),
                                                   natG.extIP,
                                                   htons((uint16_t)hostPort)) != 0
                               : NatTcpForward_Create(addr, htons((uint16_t)guestPort),
                                                      natG.extIP, 0, 0,
                                                      htons((uint16_t)hostPort)) == nullptr) {
            const uint8_t *b = reinterpret_cast<const uint8_t *>(&addr);
            fprintf(stderr, "Cannot create %s forwarding entry for %lu => %u.%u.%u.%u:%lu\n",
                    names[proto], hostPort, b[0], b[1], b[2], b[3], guestPort);
            code = 105;
         }
         free(key);
         free(value);
         if (code != 0) {
            NatConf_CloseSection(it);
            NatDaemon_Exit(code);
         }
      }
      NatConf_CloseSection(it);
   }
}

int
NatConf_WriteWindows(const char *path, const char *gateway, const uint8_t m[6],
                     const char *device)
{
   FILE *f = fopen(path, "w");
   if (f == nullptr) {
      return -1;
   }
   char mac[18];
   snprintf(mac, sizeof mac, "%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4],
            m[5]);
   fprintf(f,
           "# Windows NAT configuration file\n"
           "\n"
           "[host]\n"
           "\n"
           "# NAT gateway address\n"
           "ip = %s/%i\n"
           "hostMAC = %s\n"
           "\n"
           "# enable configuration; disabled by default for security reasons\n"
           "#configport = 33445\n"
           "\n"
           "# Lanx device if not specified on command line\n"
           "device = %s\n"
           "\n"
           "# Allow PORT/EPRT FTP commands (they need incoming TCP stream...)\n"
           "activeFTP = 1\n"
           "\n"
           "# Allows the source to have any OUI.  Turn this one if you change the OUI\n"
           "# in the MAC address of your virtual machines.\n"
           "#allowAnyOUI = 1\n"
           "\n"
           "[udp]\n"
           "# Timeout in seconds, 0 = no timeout, default = 60; real value might\n"
           "# be up to 100%% longer\n"
           "timeout = 30\n"
           "\n"
           "[dns]\n",
           gateway, 24, mac, device);
   fputs("# This section applies only to Windows.\n"
         "#\n"
         "# Policies to use for DNS forwarding.  Accepted values include order,\n"
         "# rotate, burst.\n"
         "#\n"
         "# order: send one DNS request at a time in order of the name servers\n"
         "# rotate: send one DNS request at a time, rotate through the name servers\n"
         "# burst: send to three name servers and wait for the first one to respond\n"
         "policy = order;\n"
         "\n"
         "# Timeout in seconds before retrying DNS request\n"
         "timeout = 2\n"
         "\n"
         "# Retries before giving up on DNS request\n"
         "retries = 3\n"
         "\n"
         "# Automatically detect the DNS servers (not supported in Windows NT)\n"
         "autodetect = 1\n"
         "\n"
         "# List of DNS servers to use.  Up to three may be specified\n"
         "#nameserver1 = 192.0.2.1\n"
         "#nameserver2 = 192.0.2.2\n"
         "#nameserver3 = 192.0.2.3\n"
         "\n"
         "[netbios]\n"
         "# This section applies only to Windows.\n"
         "\n"
         "# Timeout for NBNS queries.\n"
         "nbnsTimeout = 2\n"
         "\n"
         "# Number of retries for each NBNS query.\n"
         "nbnsRetries = 3\n"
         "\n"
         "# Timeout for NBDS queries.\n"
         "nbdsTimeout = 3\n"
         "\n"
         "[incomingtcp]\n"
         "# Use these with care - anyone can enter into your virtual machine through these...\n"
         "\n"
         "# FTP (both active and passive FTP is always enabled)\n"
         "#      ftp localhost 8887\n"
         "#8887 = 192.168.27.128:21\n"
         "\n"
         "# WEB (make sure that if you are using named webhosting, names point to\n"
         "#     your host, not to guest... And if you are forwarding port other\n"
         "#     than 80 make sure that your server copes with mismatched port\n"
         "#     number in Host: header)\n"
         "#      lynx http://localhost:8888\n"
         "#8888 = 192.168.27.128:80\n"
         "\n"
         "# SSH\n"
         "#      ssh -p 8889 root@localhost\n"
         "#8889 = 192.168.27.128:22\n"
         "\n"
         "[incomingudp]\n"
         "# UDP port forwarding example\n"
         "#6000 = 192.168.27.128:6001\n",
         f);
   return fclose(f) == 0 ? 0 : -1;
}
