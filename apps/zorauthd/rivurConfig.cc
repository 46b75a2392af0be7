/*
 * The daemon's own reader of /etc/zorvik/config: read line by line at every lookup,
 * nothing cached, the first line naming the key wins and keys ignore case. A malformed
 * line (an unterminated quote) or a line naming the key without "=" and a value stops
 * the search with no value.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "log.h"
#include "rivur.h"

namespace {

const char *configPath = RIVUR_CONFIG_FILE;
char lineBuf[8192];
char valueBuf[8192];

struct Token {
   const char *start;   // the token's text, quotes included
   size_t len;
   bool quoted;
};

bool
EndsLine(char c)
{
   return c == '\0' || c == '\n' || c == '\r' || c == '#';
}

/*
 * The next token at *p: 1 and the token, 0 at the end of the line, -1 for an
 * unterminated quote (the line is malformed).
 */
int
NextToken(const char **p, Token *t)
{
   const char *s = *p;
   while (*s == ' ' || *s == '\t') {
      s++;
   }
   if (EndsLine(*s)) {
      *p = s;
      return 0;
   }
   t->start = s;
   t->quoted = false;
   if (*s == '"' || *s == '\'') {
      const char *close = strchr(s + 1, *s);
      t->quoted = true;
      if (close == NULL) {
         t->len = strlen(s);
         *p = s + t->len;
         return -1;
      }
      t->len = (size_t)(close - s) + 1;
   } else if (*s == '=') {
      t->len = 1;
   } else {
      const char *e = s;
      while (*e != ' ' && *e != '\t' && *e != '"' && *e != '\'' && *e != '=' && !EndsLine(*e)) {
         e++;
      }
      t->len = (size_t)(e - s);
   }
   *p = s + t->len;
   return 1;
}

} // namespace

extern "C" void
ZorRivurConfigSetPath(const char *path)
{
   configPath = path != NULL ? path : RIVUR_CONFIG_FILE;
}

extern "C" int
ZorRivurConfigMatchLine(const char *line, const char *key, char *value, size_t size)
{
   const char *p = line;
   Token t;
   int r = NextToken(&p, &t);
   if (r < 0) {
      return -1;
   }
   if (r == 0) {
      return 0;
   }
   size_t keyLen = strlen(key);
   // A key written in quotes never matches: the token keeps its quotes.
   bool match = t.len == keyLen && strncasecmp(t.start, key, keyLen) == 0;
   // The rest of a line that is not the key's still counts when it is malformed.
   if (!match) {
      while ((r = NextToken(&p, &t)) > 0) {
      }
      return r < 0 ? -1 : 0;
   }
   if (NextToken(&p, &t) <= 0 || t.len != 1 || t.start[0] != '=' || t.quoted) {
      return -1;
   }
   if (NextToken(&p, &t) <= 0) {
      return -1;
   }
   const char *v = t.start;
   size_t n = t.len;
   if (t.quoted) {
      v++;
      n -= 2;
   }
   if (size == 0) {
      return 1;
   }
   if (n >= size) {
      n = size - 1;
   }
   memcpy(value, v, n);
   value[n] = '\0';
   return 1;
}

extern "C" const char *
ZorRivurConfigGet(const char *name)
{
   FILE *f = fopen(configPath, "re");
   if (f == NULL) {
      return NULL;
   }
   const char *result = NULL;
   while (fgets(lineBuf, sizeof lineBuf, f) != NULL) {
      int r = ZorRivurConfigMatchLine(lineBuf, name, valueBuf, sizeof valueBuf);
      if (r > 0) {
         result = valueBuf;
      }
      if (r != 0) {
         break;
      }
   }
   fclose(f);
   return result;
}

extern "C" char *
ZorRivurConfigGetString(const char *name, const char *def)
{
   const char *v = ZorRivurConfigGet(name);
   if (v == NULL) {
      v = def;
   }
   return v != NULL ? strdup(v) : NULL;
}

extern "C" Bool
ZorRivurConfigGetBool(const char *name, Bool def)
{
   const char *v = ZorRivurConfigGet(name);
   if (v == NULL) {
      return def;
   }
   return strcasecmp(v, "true") == 0 || strcasecmp(v, "yes") == 0 || strcmp(v, "1") == 0;
}

extern "C" long
ZorRivurConfigGetLong(const char *name, long def)
{
   const char *v = ZorRivurConfigGet(name);
   if (v == NULL) {
      return def;
   }
   char *end;
   errno = 0;
   long n = strtol(v, &end, 0);
   if (errno != 0 || end == v || *end != '\0') {
      Warning("ZorRivurConfigGetLong: value %s for variable %s is invalid\n", v, name);
      return def;
   }
   return n;
}
