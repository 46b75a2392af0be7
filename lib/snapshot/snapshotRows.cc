/*
 * One pass over a metadata dictionary's "snapshot<i>." entries.
 */
#include "snapshotRows.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "dictionary.h"
#include "dictionaryInt.h"
#include "vm_assert.h"

namespace {

const char *const fieldNames[SnapshotRows::NUM_FIELDS] = {
   "uid", "parent", "filename", "displayname", "description", "createtimehigh",
   "createtimelow", "type", "clientflags", "numclones", "numdisks", "numtiers", "numreplos",
};

/* Names of the formatted fields as the getters spell them (for the dictionary's messages). */
const char *const fieldSpelling[SnapshotRows::NUM_FIELDS] = {
   "uid", "parent", "filename", "displayName", "description", "createTimeHigh",
   "createTimeLow", "type", "clientFlags", "numClones", "numDisks", "numTiers", "numReplos",
};

/*
 * A decimal index as "%d" or "%u" writes it (no sign, no leading zero): the only spelling
 * the getters' formatted names can match. Moves p past it.
 */
bool ParseIndex(const char **p, unsigned *out)
{
   const char *s = *p;
   if (*s < '0' || *s > '9' || (*s == '0' && s[1] >= '0' && s[1] <= '9')) {
      return false;
   }
   unsigned long long v = 0;
   while (*s >= '0' && *s <= '9') {
      v = v * 10 + (unsigned)(*s - '0');
      if (v > 0x7fffffff) {
         return false;
      }
      s++;
   }
   *p = s;
   *out = (unsigned)v;
   return true;
}

bool HasPrefix(const char *s, const char *prefix, const char **rest)
{
   size_t n = strlen(prefix);
   if (strncasecmp(s, prefix, n) != 0) {
      return false;
   }
   *rest = s + n;
   return true;
}

/* Plain decimal text, as nearly every stored number is; anything else takes the slow road. */
bool FastDecimal(const std::string &t, int64 *v)
{
   size_t i = 0;
   bool neg = false;
   if (!t.empty() && t[0] == '-') {
      neg = true;
      i = 1;
   }
   if (i >= t.size() || t.size() - i > 9) {
      return false;
   }
   int64 r = 0;
   for (; i < t.size(); i++) {
      if (t[i] < '0' || t[i] > '9') {
         return false;
      }
      r = r * 10 + (t[i] - '0');
   }
   *v = neg ? -r : r;
   return true;
}

}  // namespace

void SnapshotRows::Collect(const char *name, const char *text, int index, void *data)
{
   static_cast<SnapshotRows *>(data)->Add(name, text != NULL ? text : "");
}

void SnapshotRows::Add(const char *name, const char *text)
{
   const char *p;
   unsigned i;
   if (!HasPrefix(name, "snapshot", &p) || !ParseIndex(&p, &i) || *p != '.' ||
       i >= rows_.size()) {
      return;
   }
   p++;
   Row &row = rows_[i];
   char lower[32];
   size_t len = strlen(p);
   if (len < sizeof lower) {
      for (size_t c = 0; c <= len; c++) {
         lower[c] = (char)(p[c] >= 'A' && p[c] <= 'Z' ? p[c] + 32 : p[c]);
      }
   } else {
      lower[0] = '\0';
   }
   for (int f = 0; f < NUM_FIELDS; f++) {
      if (lower[0] == fieldNames[f][0] && strcmp(lower, fieldNames[f]) == 0) {
         row.fields[f].set = true;
         row.fields[f].text = text;
         return;
      }
   }
   const char *q;
   unsigned k;
   if (HasPrefix(p, "clone", &q) && ParseIndex(&q, &k) && *q == '\0') {
      row.subs.push_back({CLONE, k, text});
   } else if (HasPrefix(p, "tiers", &q) && ParseIndex(&q, &k) && *q == '\0') {
      row.subs.push_back({TIER, k, text});
   } else if (HasPrefix(p, "disk", &q) && ParseIndex(&q, &k) && *q == '.') {
      q++;
      static const struct {
         const char *name;
         Sub sub;
      } disk[] = {{"filename", DISK_FILENAME}, {"node", DISK_NODE}, {"mode", DISK_MODE}};
      for (const auto &d : disk) {
         if (strcasecmp(q, d.name) == 0) {
            row.subs.push_back({d.sub, k, text});
         }
      }
   } else if (HasPrefix(p, "replo", &q) && ParseIndex(&q, &k) && *q == '.') {
      q++;
      static const struct {
         const char *name;
         Sub sub;
      } replo[] = {{"filename", REPLO_FILENAME}, {"sessionname", REPLO_SESSIONNAME},
                   {"elapsedtime", REPLO_ELAPSEDTIME}, {"brcnt", REPLO_BRCNT},
                   {"eip", REPLO_EIP}, {"ecx", REPLO_ECX}};
      for (const auto &r : replo) {
         if (strcasecmp(q, r.name) == 0) {
            row.subs.push_back({r.sub, k, text});
         }
      }
   }
}

void SnapshotRows::Load(Dictionary *dict, int count)
{
   rows_.clear();
   rows_.resize(count > 0 ? (size_t)count : 0);
   if (dict != NULL && count > 0) {
      Dictionary_Iterate(dict, Collect, this, FALSE);
   }
}

static char *DupNonEmpty(const std::string &s)
{
   if (s.empty()) {
      return NULL;
   }
   char *d = strdup(s.c_str());
   VERIFY(d != NULL);
   return d;
}

/* Parses a number by the dictionary's rules (its messages name the entry). */
static int64 ParseNumber(const std::string &text, int type, const char *nameFmt, int i,
                         int k, const char *field)
{
   int64 v;
   if (FastDecimal(text, &v)) {
      if (type == DICT_LONG) {
         return (int32)v;
      }
      return v;
   }
   char name[256];
   snprintf(name, sizeof name, nameFmt, i, k, field);
   DictValue out;
   DictionaryParseValue(name, text.c_str(), type, &out);
   return type == DICT_LONG ? out.l : out.i64;
}

char *SnapshotRows::Str(int i, Field f) const
{
   const Text &t = rows_[i].fields[f];
   return t.set ? DupNonEmpty(t.text) : NULL;
}

int32 SnapshotRows::Long(int i, Field f, int32 def) const
{
   const Text &t = rows_[i].fields[f];
   if (!t.set) {
      return def;
   }
   return (int32)ParseNumber(t.text, DICT_LONG, "snapshot%d.%.0d%s", i, 0, fieldSpelling[f]);
}

const std::string *SnapshotRows::FindSub(int i, Sub s, unsigned k) const
{
   /* Names are unique in a dictionary, so the first match is the only one. */
   for (const SubEntry &e : rows_[i].subs) {
      if (e.sub == s && e.index == k) {
         return &e.text;
      }
   }
   return NULL;
}

char *SnapshotRows::SubStr(int i, Sub s, int k) const
{
   const std::string *t = FindSub(i, s, (unsigned)k);
   return t != NULL ? DupNonEmpty(*t) : NULL;
}

static const char *SubName(SnapshotRows::Sub s)
{
   switch (s) {
   case SnapshotRows::DISK_MODE: return "snapshot%d.disk%d.%s";
   default: return "snapshot%d.replo%d.%s";
   }
}

static const char *SubField(SnapshotRows::Sub s)
{
   switch (s) {
   case SnapshotRows::DISK_MODE: return "mode";
   case SnapshotRows::REPLO_ELAPSEDTIME: return "elapsedTime";
   case SnapshotRows::REPLO_BRCNT: return "brCnt";
   case SnapshotRows::REPLO_EIP: return "eip";
   default: return "ecx";
   }
}

int32 SnapshotRows::SubLong(int i, Sub s, int k, int32 def) const
{
   const std::string *t = FindSub(i, s, (unsigned)k);
   return t != NULL ? (int32)ParseNumber(*t, DICT_LONG, SubName(s), i, k, SubField(s)) : def;
}

int64 SnapshotRows::SubInt64(int i, Sub s, int k, int64 def) const
{
   const std::string *t = FindSub(i, s, (unsigned)k);
   return t != NULL ? ParseNumber(*t, DICT_INT64, SubName(s), i, k, SubField(s)) : def;
}

SnapshotStringList *SnapshotRows::List(int i, Field countField, Sub s) const
{
   int32 n = Long(i, countField, 0);
   /* Elements beyond the entries of the row cannot exist: they read as none. */
   SnapshotStringList *head = NULL, **tail = &head;
   for (int32 k = 0; k < n; k++) {
      SnapshotStringList *e = static_cast<SnapshotStringList *>(calloc(1, sizeof *e));
      VERIFY(e != NULL);
      e->text = SubStr(i, s, k);
      *tail = e;
      tail = &e->next;
      if (k >= (int32)rows_[i].subs.size() + 65536) {
         break;  // a count far beyond the file's entries is damage, not a list
      }
   }
   return head;
}
