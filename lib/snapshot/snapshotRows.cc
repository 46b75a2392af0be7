/*
 * One pass over a metadata dictionary's "snapshot<i>." entries.
 */
#include "snapshotRows.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dictionary.h"
#include "dictionaryInt.h"
#include "vm_assert.h"

namespace {

/* Names of the formatted fields as the getters spell them (for the dictionary's messages). */
const char *const fieldSpelling[SnapshotRows::NUM_FIELDS] = {
   "uid", "parent", "filename", "displayName", "description", "createTimeHigh",
   "createTimeLow", "type", "clientFlags", "numClones", "numDisks", "numTiers", "numReplos",
};

/* Names compare as the dictionary compares them: ASCII letters without regard to case. */
inline char Lower(char c)
{
   return c >= 'A' && c <= 'Z' ? (char)(c + 32) : c;
}

/* Whether s begins with the lower-case word w (of length n); moves *rest past it. */
inline bool HasPrefix(const char *s, const char *w, size_t n, const char **rest)
{
   for (size_t i = 0; i < n; i++) {
      if (Lower(s[i]) != w[i]) {   // also stops at the end of s
         return false;
      }
   }
   *rest = s + n;
   return true;
}

/* Whether s equals the lower-case word w without regard to case. */
inline bool SameWord(const char *s, const char *w)
{
   for (; *w != '\0'; s++, w++) {
      if (Lower(*s) != *w) {
         return false;
      }
   }
   return *s == '\0';
}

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

/*
 * Plain decimal text, as nearly every stored number is; anything else (a sign other than
 * "-", blanks, a base prefix, a leading zero that makes the text octal) takes the slow road.
 */
bool FastDecimal(const char *t, int64 *v)
{
   bool neg = *t == '-';
   if (neg) {
      t++;
   }
   if (*t < '0' || *t > '9' || (*t == '0' && t[1] != '\0')) {
      return false;
   }
   int64 r = 0;
   int digits = 0;
   for (; *t != '\0'; t++) {
      if (*t < '0' || *t > '9' || ++digits > 9) {
         return false;
      }
      r = r * 10 + (*t - '0');
   }
   *v = neg ? -r : r;
   return true;
}

}  // namespace

void SnapshotRows::Collect(const char *name, const char *text, int index, void *data)
{
   static_cast<SnapshotRows *>(data)->Add(name, text != NULL ? text : "");
}

void SnapshotRows::AddSub(Row &row, Sub s, unsigned k, const char *text)
{
   subs_.push_back({text, k, (uint32)s, row.firstSub});
   row.firstSub = (int32)(subs_.size() - 1);
   row.numSubs++;
}

/*
 * The field a name (after "snapshot<i>.", already in lower case) names, by its length
 * first: every entry of a large file passes here, so each name costs one or two compares.
 */
static int FieldOf(const char *lower, size_t len)
{
   /* Compares of a constant length, which the compiler turns into a load or two. */
#define ZV_IS(word) (memcmp(lower, word, sizeof word - 1) == 0)
   switch (len) {
   case 3: return ZV_IS("uid") ? SnapshotRows::UID : -1;
   case 4: return ZV_IS("type") ? SnapshotRows::TYPE : -1;
   case 6: return ZV_IS("parent") ? SnapshotRows::PARENT : -1;
   case 8:
      return ZV_IS("filename")   ? SnapshotRows::FILENAME
             : ZV_IS("numdisks") ? SnapshotRows::NUMDISKS
             : ZV_IS("numtiers") ? SnapshotRows::NUMTIERS
                                 : -1;
   case 9:
      return ZV_IS("numclones")   ? SnapshotRows::NUMCLONES
             : ZV_IS("numreplos") ? SnapshotRows::NUMREPLOS
                                  : -1;
   case 11:
      return ZV_IS("displayname")   ? SnapshotRows::DISPLAYNAME
             : ZV_IS("description") ? SnapshotRows::DESCRIPTION
             : ZV_IS("clientflags") ? SnapshotRows::CLIENTFLAGS
                                    : -1;
   case 13: return ZV_IS("createtimelow") ? SnapshotRows::CREATETIMELOW : -1;
   case 14: return ZV_IS("createtimehigh") ? SnapshotRows::CREATETIMEHIGH : -1;
   default: return -1;
   }
#undef ZV_IS
}

void SnapshotRows::Add(const char *name, const char *text)
{
   const char *p;
   unsigned i;
   if (!HasPrefix(name, "snapshot", 8, &p) || !ParseIndex(&p, &i) || *p != '.' ||
       i >= count_) {
      return;
   }
   p++;
   Row &row = rows_[i];
   /* The rest in lower case, as far as the longest field name reaches. */
   char lower[16];
   size_t len = 0;
   while (p[len] != '\0' && len < sizeof lower) {
      lower[len] = Lower(p[len]);
      len++;
   }
   int f = p[len] == '\0' ? FieldOf(lower, len) : -1;
   if (f >= 0) {
      row.fields[f] = text;
      return;
   }
   const char *q;
   unsigned k;
   switch (Lower(p[0])) {
   case 'c':
      if (HasPrefix(p, "clone", 5, &q) && ParseIndex(&q, &k) && *q == '\0') {
         AddSub(row, CLONE, k, text);
      }
      break;
   case 't':
      if (HasPrefix(p, "tiers", 5, &q) && ParseIndex(&q, &k) && *q == '\0') {
         AddSub(row, TIER, k, text);
      }
      break;
   case 'd':
      if (HasPrefix(p, "disk", 4, &q) && ParseIndex(&q, &k) && *q == '.') {
         q++;
         if (SameWord(q, "filename")) {
            AddSub(row, DISK_FILENAME, k, text);
         } else if (SameWord(q, "node")) {
            AddSub(row, DISK_NODE, k, text);
         } else if (SameWord(q, "mode")) {
            AddSub(row, DISK_MODE, k, text);
         }
      }
      break;
   case 'r':
      if (HasPrefix(p, "replo", 5, &q) && ParseIndex(&q, &k) && *q == '.') {
         q++;
         static const struct {
            const char *name;
            Sub sub;
         } replo[] = {{"filename", REPLO_FILENAME}, {"sessionname", REPLO_SESSIONNAME},
                      {"elapsedtime", REPLO_ELAPSEDTIME}, {"brcnt", REPLO_BRCNT},
                      {"eip", REPLO_EIP}, {"ecx", REPLO_ECX}};
         for (const auto &r : replo) {
            if (SameWord(q, r.name)) {
               AddSub(row, r.sub, k, text);
               break;
            }
         }
      }
      break;
   default:
      break;
   }
}

void SnapshotRows::Load(Dictionary *dict, int count)
{
   count_ = count > 0 ? (size_t)count : 0;
   rows_.reset(count_ > 0 ? new Row[count_] : nullptr);
   for (size_t i = 0; i < count_; i++) {
      Row &r = rows_[i];
      for (const char *&f : r.fields) {
         f = NULL;
      }
      r.firstSub = -1;
      r.numSubs = 0;
   }
   subs_.clear();
   if (dict != NULL && count_ > 0) {
      /* Nearly every snapshot has a disk: one name and node each. */
      subs_.reserve(2 * count_);
      Dictionary_Iterate(dict, Collect, this, FALSE);
   }
}

static char *DupNonEmpty(const char *s)
{
   if (s == NULL || *s == '\0') {
      return NULL;
   }
   char *d = strdup(s);
   VERIFY(d != NULL);
   return d;
}

/* Parses a number by the dictionary's rules (its messages name the entry). */
static int64 ParseNumber(const char *text, int type, const char *nameFmt, int i, int k,
                         const char *field)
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
   DictionaryParseValue(name, text, type, &out);
   return type == DICT_LONG ? out.l : out.i64;
}

char *SnapshotRows::Str(int i, Field f) const
{
   return DupNonEmpty(rows_[i].fields[f]);
}

int32 SnapshotRows::Long(int i, Field f, int32 def) const
{
   const char *t = rows_[i].fields[f];
   if (t == NULL) {
      return def;
   }
   return (int32)ParseNumber(t, DICT_LONG, "snapshot%d.%.0d%s", i, 0, fieldSpelling[f]);
}

const char *SnapshotRows::FindSub(int i, Sub s, unsigned k) const
{
   /* Names are unique in a dictionary, so the first match is the only one. */
   for (int32 e = rows_[i].firstSub; e >= 0; e = subs_[(size_t)e].next) {
      const SubEntry &sub = subs_[(size_t)e];
      if (sub.sub == (uint32)s && sub.index == k) {
         return sub.text;
      }
   }
   return NULL;
}

char *SnapshotRows::SubStr(int i, Sub s, int k) const
{
   return DupNonEmpty(FindSub(i, s, (unsigned)k));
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
   const char *t = FindSub(i, s, (unsigned)k);
   return t != NULL ? (int32)ParseNumber(t, DICT_LONG, SubName(s), i, k, SubField(s)) : def;
}

int64 SnapshotRows::SubInt64(int i, Sub s, int k, int64 def) const
{
   const char *t = FindSub(i, s, (unsigned)k);
   return t != NULL ? ParseNumber(t, DICT_INT64, SubName(s), i, k, SubField(s)) : def;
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
      if (k >= (int32)rows_[i].numSubs + 65536) {
         break;  // a count far beyond the file's entries is damage, not a list
      }
   }
   return head;
}
