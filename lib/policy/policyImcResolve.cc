/*
 * The placeholders of the agent's answer-file templates: the scan that finds them, the
 * table of resolvers that give their values from the host and the customisation data,
 * and the support steps the resolvers share.
 *
 * Templates come from the guest: the scan touches only bytes inside the template and
 * stays linear in its length, and a generated value never grows past a fixed bound.
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/random.h>
#include <time.h>

#include <map>
#include <utility>

#include "codeset.h"
#include "config.h"
#include "hostinfo.h"
#include "log.h"
#include "policyImcInt.h"
#include "vmdbArray.h"
#include "vmdbUtil.h"

namespace policyimc {

namespace {

const char kAlphaDigit[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
const char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
const char kDigit[] = "0123456789";

/* A guest cannot make the host build a value larger than a whole template may be. */
const unsigned long kMaxRandomLength = 65536;

enum { OK = 0, NO_VALUE = 1, NO_PARAM = 3, DEPENDENT = 5, VMDB = 7 };

typedef int (*ResolverFn)(PolicyState *state, const Placeholder &p, std::string *value);

/* A decimal argument of at least 1; FALSE for none, text that is not a number, or 0. */
bool
PositiveArg(const Placeholder &p, unsigned long *n)
{
   if (!p.hasArg) {
      return false;
   }
   const char *s = p.arg.c_str();
   if (*s < '0' || *s > '9') {
      return false;
   }
   errno = 0;
   char *end = NULL;
   unsigned long v = strtoul(s, &end, 10);
   if (errno != 0 || *end != '\0' || v < 1) {
      return false;
   }
   *n = v;
   return true;
}

int
ResolveMac(PolicyState *, const Placeholder &p, std::string *value)
{
   unsigned nic = 0;
   if (p.hasArg) {
      /*
       * Only a NIC number may reach the configuration key: any other text would let the
       * guest read a key of its choosing.
       */
      const char *s = p.arg.c_str();
      if (strlen(s) > 2 || s[0] < '0' || s[0] > '9' || (s[1] != '\0' && (s[1] < '0' || s[1] > '9'))) {
         return NO_VALUE;
      }
      nic = (unsigned)atoi(s);
      if (nic >= 10) {
         return NO_VALUE;
      }
   }
   char *mac = Config_GetString(NULL, "ethernet%u.generatedAddress", nic);
   if (mac == NULL) {
      return NO_VALUE;
   }
   value->assign(mac);
   free(mac);
   return OK;
}

/* Whether name is a leading part of "administrator", ignoring case. */
bool
AdminLike(const char *name)
{
   static const char admin[] = "administrator";
   size_t n = strlen(name);
   return n > 0 && n <= sizeof admin - 1 && strncasecmp(name, admin, n) == 0;
}

int
ResolveLogonUser(PolicyState *state, const Placeholder &p, std::string *value)
{
   char *user = Hostinfo_GetUser();
   if (user == NULL || user[0] == '\0') {
      free(user);
      return NO_VALUE;
   }
   if (AdminLike(user)) {
      /* An administrator account name in the guest would collide with its own. */
      if (!RandomString(kAlphaDigit, 10, value)) {
         free(user);
         return DEPENDENT;
      }
   } else {
      value->assign(user);
   }
   free(user);
   Truncate(value, p.hasArg ? p.arg.c_str() : NULL);
   if (!LocalEncode(state, value)) {
      Log("PolicyImcResolveLogonUser -- Cannot convert string %sto local encoding.\n",
          value->c_str());
      return NO_VALUE;
   }
   return OK;
}

int
ResolveHostName(PolicyState *state, const Placeholder &p, std::string *value)
{
   const char *host = Hostinfo_NameGet();
   if (host == NULL || host[0] == '\0') {
      return NO_VALUE;
   }
   value->assign(host, strcspn(host, "."));
   if (value->empty()) {
      return NO_VALUE;
   }
   Truncate(value, p.hasArg ? p.arg.c_str() : NULL);
   if (!LocalEncode(state, value)) {
      Log("PolicyImcResolveHostName -- Cannot convert string %sto local encoding.",
          value->c_str());
      return NO_VALUE;
   }
   return OK;
}

int
ResolveHostTimeZone(PolicyState *, const Placeholder &, std::string *value)
{
   unsigned index;
   const char *name;
   if (!TimeZoneFor(HostTimeZoneOffset(), &index, &name)) {
      return DEPENDENT;
   }
   *value = std::to_string(index);
   return OK;
}

int
ResolveVistaTimeZone(PolicyState *, const Placeholder &, std::string *value)
{
   unsigned index;
   const char *name;
   if (!TimeZoneFor(HostTimeZoneOffset(), &index, &name)) {
      return DEPENDENT;
   }
   value->assign(name);
   return OK;
}

int
ResolveRandom(const Placeholder &p, const char *alphabet, std::string *value)
{
   unsigned long n;
   if (!PositiveArg(p, &n) || n > kMaxRandomLength) {
      return NO_PARAM;
   }
   return RandomString(alphabet, n, value) ? OK : DEPENDENT;
}

int
ResolveRandomAlphaDigit(PolicyState *, const Placeholder &p, std::string *value)
{
   return ResolveRandom(p, kAlphaDigit, value);
}

int
ResolveRandomAlpha(PolicyState *, const Placeholder &p, std::string *value)
{
   return ResolveRandom(p, kAlpha, value);
}

int
ResolveRandomDigit(PolicyState *, const Placeholder &p, std::string *value)
{
   return ResolveRandom(p, kDigit, value);
}

int
ResolveStored(PolicyState *state, const char *path, std::string *value)
{
   char *text = NULL;
   if (!ReadString(state, path, &text)) {
      return VMDB;
   }
   if (text == NULL) {
      return NO_VALUE;
   }
   value->assign(text);
   free(text);
   return OK;
}

int
ResolveAdminPassword(PolicyState *state, const Placeholder &, std::string *value)
{
   return ResolveStored(state, POLICY_IMC_DATA "adminPassword", value);
}

int
ResolveDjUsername(PolicyState *state, const Placeholder &, std::string *value)
{
   return ResolveStored(state, POLICY_IMC_DATA "domainJoinData/DJCredential/username", value);
}

int
ResolveDjPassword(PolicyState *state, const Placeholder &, std::string *value)
{
   return ResolveStored(state, POLICY_IMC_DATA "domainJoinData/DJCredential/password", value);
}

int
ResolveRdjCmd(PolicyState *state, const Placeholder &, std::string *value)
{
   return ResolveStored(state, POLICY_IMC_DATA "domainJoinData/remoteDJCmdLine", value);
}

int
ResolveDynValue(PolicyState *state, const Placeholder &p, std::string *value)
{
   if (!p.hasArg || p.arg.empty()) {
      return NO_PARAM;
   }
   char cur[VMDB_PATH_SIZE];
   snprintf(cur, sizeof cur, "%s%sdynamicValues/#", state->rootPath, POLICY_IMC_DATA);
   /* Bounded: each step moves to a later sibling of a finite array. */
   for (int guard = 0; guard < 100000; guard++) {
      if (Vmdb_GetNextSibling(state->ctx, cur, cur) != 0) {
         return VMDB;
      }
      char path[VMDB_PATH_SIZE + 16];
      snprintf(path, sizeof path, "%sname", cur);
      char *name = NULL;
      if (Vmdb_GetAlloc(state->ctx, NULL, path, &name) < 0) {
         free(name);
         return VMDB;
      }
      bool match = name != NULL && strcasecmp(name, p.arg.c_str()) == 0;
      free(name);
      if (match) {
         snprintf(path, sizeof path, "%svalue", cur);
         char *text = NULL;
         if (Vmdb_GetAlloc(state->ctx, NULL, path, &text) < 0) {
            free(text);
            return VMDB;
         }
         if (text == NULL || text[0] == '\0') {
            free(text);
            return NO_VALUE;
         }
         value->assign(text);
         free(text);
         return OK;
      }
   }
   return VMDB;
}

struct Resolver {
   const char *key;
   size_t keyLength;
   ResolverFn fn;
   bool stable;   /* the same argument gives the same value throughout one template */
};

#define ROW(key, fn) {key, sizeof key - 1, fn, true}
#define FRESH(key, fn) {key, sizeof key - 1, fn, false}

/* Table order matters: the first key the text starts with wins. */
const Resolver kResolvers[] = {
   ROW("mac_address", ResolveMac),
   FRESH("logon_user", ResolveLogonUser),
   ROW("host_name", ResolveHostName),
   ROW("host_timezone", ResolveHostTimeZone),
   FRESH("random_alpha_digit", ResolveRandomAlphaDigit),
   FRESH("random_alpha", ResolveRandomAlpha),
   FRESH("random_digit", ResolveRandomDigit),
   ROW("admin_password", ResolveAdminPassword),
   ROW("dj_username", ResolveDjUsername),
   ROW("dj_password", ResolveDjPassword),
   ROW("rdj_vpnclientcmd", ResolveRdjCmd),
   ROW("dynValue", ResolveDynValue),
   ROW("vista_timezone", ResolveVistaTimeZone),
};

#undef ROW
#undef FRESH

const int kResolverCount = (int)(sizeof kResolvers / sizeof kResolvers[0]);

struct TimeZoneRow {
   int h;
   unsigned index;
   const char *name;
};

const TimeZoneRow kTimeZones[] = {
   {0, 90, "GMT Standard Time"},
   {-1, 110, "Central Europe Standard Time"},
   {-2, 130, "GTB Standard Time"},
   {-3, 145, "Russian Standard Time"},
   {-4, 165, "Arabian Standard Time"},
   {-5, 185, "West Asia Standard Time"},
   {-6, 200, "Sri Lanka Standard Time"},
   {-7, 205, "SE Asia Standard Time"},
   {-8, 210, "China Standard Time"},
   {-9, 235, "Tokyo Standard Time"},
   {-10, 255, "AUS Eastern Standard Time"},
   {-11, 280, "Central Pacific Standard Time"},
   {-12, 285, "Fiji Islands Standard Time"},
   {1, 80, "Azores Standard Time"},
   {2, 75, "Mid-Atlantic Standard Time"},
   {3, 65, "E. South America Standard Time"},
   {4, 55, "SA Western Standard Time"},
   {5, 35, "Eastern Standard Time"},
   {6, 20, "Central Standard Time"},
   {7, 10, "Mountain Standard Time"},
   {8, 4, "Pacific Standard Time"},
   {9, 3, "Alaskan Standard Time"},
   {10, 2, "Hawaiian Standard Time"},
   {11, 1, "Samoa Standard Time"},
   {12, 0, "Dateline Standard Time"},
};

/* The length of one UTF-8 sequence at s (1 for a byte that starts none). */
size_t
Utf8SequenceLength(const unsigned char *s, size_t left, unsigned *units)
{
   *units = 1;
   size_t n = s[0] < 0x80 ? 1 : (s[0] & 0xE0) == 0xC0 ? 2 : (s[0] & 0xF0) == 0xE0 ? 3
              : (s[0] & 0xF8) == 0xF0 ? 4 : 1;
   if (n > left) {
      return 1;
   }
   for (size_t i = 1; i < n; i++) {
      if ((s[i] & 0xC0) != 0x80) {
         return 1;
      }
   }
   if (n == 4) {
      *units = 2;   /* a surrogate pair */
   }
   return n;
}

} // namespace

const char *
ResolverKey(int index)
{
   return index >= 0 && index < kResolverCount ? kResolvers[index].key : NULL;
}

void
Scan(const char *text, uint32 length, std::vector<Placeholder> *out)
{
   out->clear();
   /*
    * The next ")" at or after a position is remembered, so that a template full of
    * unclosed arguments is still scanned in one pass.
    */
   uint32 closeFrom = 0;
   uint32 closeAt = 0;
   bool closeKnown = false;
   bool noCloseAfter = false;
   uint32 pos = 0;
   while (pos < length) {
      if (text[pos] != '%') {
         pos++;
         continue;
      }
      int found = -1;
      uint32 left = length - pos - 1;
      for (int i = 0; i < kResolverCount; i++) {
         if (kResolvers[i].keyLength <= left &&
             strncasecmp(text + pos + 1, kResolvers[i].key, kResolvers[i].keyLength) == 0) {
            found = i;
            break;
         }
      }
      if (found < 0) {
         pos++;
         continue;
      }
      uint32 afterKey = pos + 1 + (uint32)kResolvers[found].keyLength;
      uint32 q = afterKey;
      Placeholder p = {pos, 0, found, false, std::string()};
      bool complete = false;
      if (q < length && text[q] == '(') {
         if (!(closeKnown && closeAt > q) && !(noCloseAfter && closeFrom <= q + 1)) {
            const void *c = memchr(text + q + 1, ')', length - q - 1);
            closeFrom = q + 1;
            closeKnown = c != NULL;
            noCloseAfter = c == NULL;
            closeAt = c != NULL ? (uint32)((const char *)c - text) : 0;
         }
         if (closeKnown && closeAt > q) {
            std::string arg(text + q + 1, closeAt - q - 1);
            p.arg.assign(arg.c_str());   /* the NUL-terminated copy */
            p.hasArg = !p.arg.empty();
            q = closeAt + 1;
            complete = q < length && text[q] == '%';
         }
      } else {
         complete = q < length && text[q] == '%';
      }
      if (complete) {
         p.end = q;
         out->push_back(p);
         pos = q + 1;
      } else {
         pos = afterKey + 1;
      }
   }
}

bool
ResolveTemplate(PolicyState *state, const char *text, uint32 length, std::string *out,
                int *reason)
{
   std::vector<Placeholder> found;
   Scan(text, length, &found);
   std::vector<std::string> values(found.size());
   /* Values that cannot change within one template are looked up once. */
   std::map<std::pair<int, std::string>, size_t> seen;
   size_t total = length;
   for (size_t i = 0; i < found.size(); i++) {
      const Resolver &r = kResolvers[found[i].resolver];
      std::pair<int, std::string> key(found[i].resolver,
                                      found[i].hasArg ? "(" + found[i].arg : std::string());
      auto it = r.stable ? seen.find(key) : seen.end();
      if (it != seen.end()) {
         values[i] = values[it->second];
      } else {
         int err = r.fn(state, found[i], &values[i]);
         if (err != OK) {
            *reason = err;
            return false;
         }
         if (r.stable) {
            seen.emplace(key, i);
         }
      }
      total += values[i].size();
   }
   out->clear();
   out->reserve(total);
   uint32 at = 0;
   for (size_t i = 0; i < found.size(); i++) {
      out->append(text + at, found[i].start - at);
      out->append(values[i]);
      at = found[i].end + 1;
   }
   out->append(text + at, length - at);
   return true;
}

bool
RandomString(const char *alphabet, size_t n, std::string *out)
{
   /*
    * Values become passwords and account names in the guest: they come from the
    * kernel's generator, each character uniform over the alphabet (bytes at or above the
    * largest multiple of its size are drawn again).
    */
   size_t k = strlen(alphabet);
   if (k == 0 || k > 256) {
      return false;
   }
   unsigned limit = 256 - (256 % k);
   out->clear();
   out->reserve(n);
   unsigned char buf[256];
   /* Bounded: each round keeps more than half its bytes on average. */
   for (int rounds = 0; out->size() < n && rounds < 64 + (int)(n / 32); rounds++) {
      size_t want = n - out->size();
      want = want + want / 2 + 8;
      if (want > sizeof buf) {
         want = sizeof buf;
      }
      ssize_t got = getrandom(buf, want, 0);
      if (got < 0) {
         if (errno == EINTR) {
            continue;
         }
         Log("PolicyImcRandomString: no random bytes: %s\n", strerror(errno));
         return false;
      }
      for (ssize_t i = 0; i < got && out->size() < n; i++) {
         if (buf[i] < limit) {
            out->push_back(alphabet[buf[i] % k]);
         }
      }
   }
   memset(buf, 0, sizeof buf);
   return out->size() == n;
}

long
HostTimeZoneOffset(void)
{
   tzset();
   return timezone;
}

bool
TimeZoneFor(long offset, unsigned *index, const char **name)
{
   if (offset < -43200 || offset > 43200) {
      return false;
   }
   int h = (int)(offset / 3600);
   for (const TimeZoneRow &row : kTimeZones) {
      if (row.h == h) {
         *index = row.index;
         *name = row.name;
         return true;
      }
   }
   return false;
}

void
Truncate(std::string *value, const char *limitArg)
{
   if (limitArg == NULL || limitArg[0] < '0' || limitArg[0] > '9') {
      return;
   }
   char *end = NULL;
   errno = 0;
   unsigned long limit = strtoul(limitArg, &end, 10);
   if (errno != 0 || *end != '\0' || limit == 0 || limit >= value->size()) {
      return;
   }
   Warning("PolicyImcTruncate -- Truncating string. Before: %s", value->c_str());
   /* Cut after whole characters only: a pair of UTF-16 units is never split. */
   const unsigned char *s = (const unsigned char *)value->data();
   size_t at = 0;
   unsigned long units = 0;
   while (at < value->size()) {
      unsigned u;
      size_t len = Utf8SequenceLength(s + at, value->size() - at, &u);
      if (units + u > limit) {
         break;
      }
      units += u;
      at += len;
   }
   value->resize(at);
   Warning("After: %s\n", value->c_str());
}

bool
LocalEncode(PolicyState *state, std::string *value)
{
   Bool vista = FALSE;
   if (Policy_GetProperties(state, POLICY_PROP_MD_VISTA_GUEST, &vista, POLICY_PROP_END) != 0) {
      Log("Failed to retrieve 'isVistaGuest' property.\n");
      return false;
   }
   if (vista) {
      return true;
   }
   char *out = NULL;
   size_t outLen = 0;
   if (!CodeSet_Utf8ToCurrent(value->data(), value->size(), &out, &outLen)) {
      Log("PolicyImcLocalEncode -- Cannot convert string %sto local encoding %s.\n",
          value->c_str(), CodeSet_GetCurrentCodeSet());
      free(out);
      return false;
   }
   value->assign(out, outLen);
   free(out);
   return true;
}

bool
ReadBool(PolicyState *state, const char *path, Bool *value)
{
   Bool v = FALSE;
   if (Vmdb_GetBool(state->ctx, path, &v) < 0) {
      return false;
   }
   *value = v;
   return true;
}

bool
ReadString(PolicyState *state, const char *path, char **value)
{
   char *v = NULL;
   *value = NULL;
   if (Vmdb_GetAlloc(state->ctx, NULL, path, &v) < 0) {
      free(v);
      return false;
   }
   if (v != NULL && v[0] == '\0') {
      free(v);
      v = NULL;
   }
   *value = v;
   return true;
}

} // namespace policyimc
