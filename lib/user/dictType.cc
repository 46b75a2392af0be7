/*
 * Typed access to dictionary entries: turning text into values (with the messages a user
 * sees for text that does not parse), the look-up that remembers defaults, the store that
 * marks entries modified, and the Dict_Get and Dict_Set families over them.
 */
#include <errno.h>
#include <inttypes.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "dictionaryInt.h"
#include "safeAlloc.h"
#include "str.h"
#include "vm_assert.h"

namespace {

// Turns dictionary text into typed values and back, and carries typed reads and writes to the
// entries. The Dict_Get and Dict_Set functions format the name, join type and flags into one
// integer, and hand DictGet or DictSet a pointer to the value, which for strings is a pointer to
// the string pointer. An entry loaded as untyped text is parsed when it is first used with a type,
// and keeps that type until a value of another type is set. DictGet returns pointers into the
// entry itself, so the string getters duplicate what they find before returning it.
bool IsTextType(int type)
{
   return type == DICT_STRING || type == DICT_UNTYPED;
}

// Returns 1 for true, 0 for false and -1 for a word in neither list, ignoring case. Callers must
// test for -1 before using the result as a truth value.
int BoolWord(const char *text)
{
   static const char *const yes[] = { "true", "t", "yes", "y", "on", "1" };
   static const char *const no[] = { "false", "f", "no", "n", "off", "0" };

   // Empty text counts as true, so a boolean or tristate entry with an empty value reads as TRUE
   // without a message.
   if (*text == '\0') {
      return 1;
   }
   for (const char *w : yes) {
      if (strcasecmp(text, w) == 0) {
         return 1;
      }
   }
   for (const char *w : no) {
      if (strcasecmp(text, w) == 0) {
         return 0;
      }
   }
   return -1;
}

int32 ParseLong(const char *name, const char *text)
{
   if (*text == '\0') {
      return 0;
   }
   char *end;
   errno = 0;
   // Base 0 lets the prefix choose the base: "0x10" gives 16 and "010" gives 8. errno is cleared
   // first because strtoll leaves it alone on success, and an old ERANGE would look like an
   // overflow.
   long long v = strtoll(text, &end, 0);
   bool overflow = errno == ERANGE;
   /*
    * A long is 32 bits in files: values up to 0xFFFFFFFF are taken as an unsigned
    * number would be (and wrap), anything beyond is too large.
    */
   if (!overflow && (v < -(long long)MAX_UINT32 || v > (long long)MAX_UINT32)) {
      overflow = true;
   }
   if (overflow) {
      DictionaryPostError("@&!*@*@(msg.dictionary.integerTooBig)Value \"%s\" for variable "
                          "\"%s\" is too large. Using value \"%d\".\n", text, name, 0);
      return 0;
   }
   // The casts keep the low 32 bits: "4294967295" becomes -1 and "-4294967295" becomes 1. Trailing
   // text is reported but the number before it is kept, so "12abc" gives 12 and "abc" gives 0.
   int32 r = (int32)(uint32)(uint64)v;
   if (*end != '\0') {
      DictionaryPostError("@&!*@*@(msg.dictionary.notInteger)Value \"%s\" for variable "
                          "\"%s\" is not a valid integer value. Using value \"%d\".\n",
                          text, name, r);
   }
   return r;
}

int64 ParseInt64(const char *name, const char *text)
{
   if (*text == '\0') {
      return 0;
   }
   char *end;
   errno = 0;
   // The unsigned parse accepts the full 64-bit range, and the cast below wraps it:
   // "18446744073709551615" gives -1. strtoull also takes a minus sign and negates, so "-1" gives
   // -1 too.
   unsigned long long v = strtoull(text, &end, 0);
   if (errno == ERANGE) {
      DictionaryPostError("@&!*@*@(msg.dictionary.integer64TooBig)Value \"%s\" for variable "
                          "\"%s\" is too large. Using value \"%Ld\".\n", text, name,
                          (long long)0);
      return 0;
   }
   int64 r = (int64)v;
   if (*end != '\0') {
      DictionaryPostError("@&!*@*@(msg.dictionary.notInteger64)Value \"%s\" for variable "
                          "\"%s\" is not a valid integer value. Using value \"%Ld\".\n",
                          text, name, (long long)r);
   }
   return r;
}

// Empty text gives 0 without a message, since strtod then stops at the terminating NUL. For "1.5x"
// it stops at the x, the message is posted and 1.5 is used.
double ParseDouble(const char *name, const char *text)
{
   char *end;
   double v = strtod(text, &end);
   if (*end != '\0') {
      DictionaryPostError("@&!*@*@(msg.dictionary.notFloat)Value \"%s\" for variable "
                          "\"%s\" is not a valid floating-point value. Using value "
                          "\"%f\".\n", text, name, v);
   }
   return v;
}

// Reads the value through a pointer of the type's own C type, so the caller must pass a matching
// pointer. Strings are duplicated and the copy belongs to out. A Bool is reduced to TRUE or FALSE
// so that SameValue can compare two of them directly.
void CopyValue(int type, const void *value, DictValue *out)
{
   switch (type) {
   case DICT_UNTYPED:
   case DICT_STRING:
      out->s = Util_SafeStrdup(*(const char *const *)value);
      break;
   case DICT_BOOL:
      out->b = *(const Bool *)value ? TRUE : FALSE;
      break;
   case DICT_LONG:
      out->l = *(const int32 *)value;
      break;
   case DICT_DOUBLE:
      out->d = *(const double *)value;
      break;
   case DICT_TRISTATE:
      out->t = *(const int32 *)value;
      break;
   case DICT_INT64:
      out->i64 = *(const int64 *)value;
      break;
   default:
      NOT_REACHED();
   }
}

// Both values must be of the given type. A NULL string equals just another NULL, so NULL and ""
// count as different.
bool SameValue(int type, const DictValue &a, const DictValue &b)
{
   switch (type) {
   case DICT_UNTYPED:
   case DICT_STRING:
      if (a.s == NULL || b.s == NULL) {
         return a.s == b.s;
      }
      return strcmp(a.s, b.s) == 0;
   case DICT_BOOL:
      return a.b == b.b;
   case DICT_LONG:
      return a.l == b.l;
   case DICT_DOUBLE:
      // A NaN never equals anything, itself included, so storing one again counts as a change.
      return !(a.d != b.d || isnan(a.d) || isnan(b.d));
   case DICT_TRISTATE:
      return a.t == b.t;
   case DICT_INT64:
      return a.i64 == b.i64;
   default:
      NOT_REACHED();
   }
}

/* Types an untyped entry now (its text is replaced by the value). */
void TypeEntry(DictionaryEntry *e, int type)
{
   if (e->type != DICT_UNTYPED || type == DICT_UNTYPED) {
      return;
   }
   DictValue v;
   // The order matters. The text is parsed while the entry still owns it, and the old value is
   // freed while the type still says text, because DictionaryFreeValue looks at the type to decide
   // whether there is a string to free.
   DictionaryParseValue(e->name, e->v.s ? e->v.s : "", type, &v);
   DictionaryFreeValue(e);
   e->type = type;
   e->v = v;
}

const void *ValuePointer(DictionaryEntry *e)
{
   return IsTextType(e->type) ? (const void *)&e->v.s : (const void *)&e->v;
}

// Takes ownership of text, which may be NULL, and frees the text cached before. Pointers handed
// out to the former text are stale after this.
void SetCached(DictionaryEntry *e, char *text)
{
   free(e->text);
   e->text = text;
}

// A macro because va_start has to run in the variadic function itself. The buffer is declared
// outside the do block so that the name is still there for the statements that follow. It holds
// 1023 characters and the NUL.
#define FORMAT_NAME(buf, fmt)                   \
   char buf[1024];                              \
   do {                                         \
      va_list ap_;                              \
      va_start(ap_, fmt);                       \
      Str_Vsnprintf(buf, sizeof buf, fmt, ap_); \
      va_end(ap_);                              \
   } while (0)

} // namespace


// Always leaves a usable value in out: text that does not parse is reported and replaced by what
// the message names. For the two text types out receives a heap copy that the caller has to free
// or store in an entry.
void DictionaryParseValue(const char *name, const char *text, int type, DictValue *out)
{
   out->i64 = 0;
   switch (type) {
   case DICT_UNTYPED:
   case DICT_STRING:
      out->s = Util_SafeStrdup(text);
      break;
   case DICT_BOOL: {
      int w = BoolWord(text);
      if (w < 0) {
         DictionaryPostError("@&!*@*@(msg.dictionary.notBoolean)Value \"%s\" for variable "
                             "\"%s\" is not a valid boolean value. Using value \"%s\".\n",
                             text, name, "FALSE");
         w = 0;
      }
      out->b = w ? TRUE : FALSE;
      break;
   }
   case DICT_LONG:
      out->l = ParseLong(name, text);
      break;
   case DICT_DOUBLE:
      out->d = ParseDouble(name, text);
      break;
   case DICT_TRISTATE: {
      int w = BoolWord(text);
      if (w < 0) {
         // Here -1 changes its meaning, from "not a boolean word" to the stored third state. Words
         // outside this list are reported and become 0.
         if (strcasecmp(text, "default") == 0 || strcasecmp(text, "dontcare") == 0 ||
             strcasecmp(text, "auto") == 0) {
            w = -1;
         } else {
            DictionaryPostError("@&!*@*@(msg.dictionary.notTristate)Value \"%s\" for "
                                "variable \"%s\" is not a valid tristate value. Using value "
                                "\"%s\".\n", text, name, "FALSE");
            w = 0;
         }
      }
      out->t = w;
      break;
   }
   case DICT_INT64:
      out->i64 = ParseInt64(name, text);
      break;
   default:
      NOT_REACHED();
   }
}

// The result belongs to the entry and must not be freed. For numbers it lives in the entry's text
// cache and is formatted anew on each call, so a second call makes the pointer from the first one
// stale. It can be NULL when a text entry has no string.
const char *DictionaryEntryText(DictionaryEntry *e)
{
   switch (e->type) {
   case DICT_UNTYPED:
   case DICT_STRING:
      return e->v.s;
   case DICT_BOOL:
      return e->v.b ? "true" : "false";
   case DICT_TRISTATE:
      return e->v.t == -1 ? "default" : (e->v.t ? "true" : "false");
   case DICT_LONG:
      SetCached(e, Str_SafeAsprintf(NULL, "%d", e->v.l));
      return e->text;
   case DICT_DOUBLE:
      SetCached(e, Str_SafeAsprintf(NULL, "%g", e->v.d));
      return e->text;
   case DICT_INT64:
      SetCached(e, Str_SafeAsprintf(NULL, "%lld", (long long)e->v.i64));
      return e->text;
   default:
      return NULL;
   }
}

// Differs from DictionaryEntryText in spelling booleans and tristates in upper case, in giving ""
// for a NULL string, and in leaving the entry's cache alone, which lets it take a const entry.
std::string DictionaryEntryFileText(const DictionaryEntry *e)
{
   char buf[64];

   switch (e->type) {
   case DICT_UNTYPED:
   case DICT_STRING:
      return e->v.s ? std::string(e->v.s) : std::string();
   case DICT_BOOL:
      return e->v.b ? "TRUE" : "FALSE";
   case DICT_TRISTATE:
      return e->v.t == -1 ? "DEFAULT" : (e->v.t ? "TRUE" : "FALSE");
   case DICT_LONG:
      Str_Snprintf(buf, sizeof buf, "%i", e->v.l);
      return buf;
   case DICT_DOUBLE:
      Str_Snprintf(buf, sizeof buf, "%g", e->v.d);
      return buf;
   case DICT_INT64:
      Str_Snprintf(buf, sizeof buf, "%lld", (long long)e->v.i64);
      return buf;
   default:
      Panic("Dictionary internal error - unknown parameter type\n");
   }
}

// The returned pointer refers to storage inside the entry, so callers copy the value out at once.
// It points at a string pointer for the text types and at the value itself for the others.
const void *DictGet(Dictionary *dict, const void *defaultValue, int typeFlags,
                    const char *name)
{
   int type = typeFlags & DICT_TYPE_MASK;
   int flags = typeFlags & ~DICT_TYPE_MASK;

   ASSERT(dict != NULL);
   VERIFY(type >= DICT_UNTYPED && type <= DICT_INT64);
   DictionaryEntry *e = DictionaryVisibleEntry(dict, name, flags);
   if (e == NULL) {
      // The default becomes an entry of its own. For a name not yet present, a read with default 5
      // followed by one with default 9 gives 5 both times.
      e = DictionaryNewEntry(dict, name, false);
      e->level = DICT_LEVEL_DEFAULT;
      e->type = type;
      e->clearText = (flags & DICT_FLAG_CLEAR) != 0;
      CopyValue(type, defaultValue, &e->v);
      return ValuePointer(e);
   }
   TypeEntry(e, type);
   if (type == e->type || (type == DICT_UNTYPED && e->type == DICT_STRING) ||
       (type == DICT_STRING && e->type == DICT_UNTYPED)) {
      return ValuePointer(e);
   }
   /*
    * An entry keeps the type it was first used with. Asked for in another type it
    * answers with its text read as that type, never with the bits of another type.
    */
   const char *text = DictionaryEntryText(e);
   if (IsTextType(type)) {
      // Boolean and tristate text is a literal, so it is copied into the cache to have a string
      // pointer in the entry to return. Number text is in the cache already, and copying it again
      // would be needless.
      if (e->text != text) {
         SetCached(e, Util_SafeStrdup(text));
      }
      return &e->text;
   }
   // The scratch value keeps the entry's own type and value untouched. It is overwritten by the
   // next such read of the same entry.
   DictionaryParseValue(e->name, text ? text : "", type, &e->scratch);
   return &e->scratch;
}

// Stores a copy of value, creating the entry when the name is new. The look-up ignores whether the
// entry is visible to readers, so clear-text entries are found with or without the flag.
void DictSet(Dictionary *dict, const void *value, int typeFlags, const char *name)
{
   int type = typeFlags & DICT_TYPE_MASK;
   int flags = typeFlags & ~DICT_TYPE_MASK;
   // A header write marks an existing entry modified just when its value changes. Other writes
   // mark it even when the value stays the same.
   bool quiet = (flags & DICT_FLAG_HEADER) != 0;

   ASSERT(dict != NULL);
   VERIFY(type >= DICT_UNTYPED && type <= DICT_INT64);
   DictionaryEntry *e = DictionaryFindEntry(dict, name);
   if (e == NULL) {
      e = DictionaryNewEntry(dict, name, false);
      e->type = type;
      CopyValue(type, value, &e->v);
      e->modified = !quiet;
   } else {
      DictValue nv;
      TypeEntry(e, type);
      // Untyped text adapts to the entry rather than the reverse: setting "yes" on a boolean entry
      // stores TRUE and the entry stays boolean.
      if (type == DICT_UNTYPED && e->type != DICT_UNTYPED) {
         const char *text = *(const char *const *)value;
         DictionaryParseValue(e->name, text ? text : "", e->type, &nv);
      } else {
         if (type != e->type && !(IsTextType(type) && IsTextType(e->type))) {
            // A value of another type replaces the entry's type with its own.
            DictionaryFreeValue(e);
            e->type = type;
            e->v.s = NULL;
         }
         CopyValue(type, value, &nv);
      }
      if (!SameValue(e->type, e->v, nv)) {
         DictionaryFreeValue(e);
         e->v = nv;
         e->modified = true;
      } else if (IsTextType(e->type)) {
         // The entry keeps its equal string, so the new copy has no owner and is freed here.
         free(nv.s);
      }
      if (!quiet) {
         e->modified = true;
      }
      // An entry that existed as a remembered default now counts as set, even if the value written
      // equals that default.
      e->level = DICT_LEVEL_FILE;
      e->undecoded = false;
      // The cached text was made from the former value.
      SetCached(e, NULL);
   }
   // Both flags are only ever switched on here. A later write without them leaves the entry clear
   // text or header as it was.
   if (flags & DICT_FLAG_CLEAR) {
      e->clearText = true;
   }
   if (flags & DICT_FLAG_HEADER) {
      e->header = true;
   }
}


/*
 * The Dict_Get and Dict_Set families.
 */

#define DEFINE_GET(fn, ctype, dtype, flags)                                      \
   ctype fn(Dictionary *dict, ctype defaultValue, const char *fmt, ...)          \
   {                                                                             \
      FORMAT_NAME(name, fmt);                                                    \
      return *(const ctype *)DictGet(dict, &defaultValue, (dtype) | (flags), name); \
   }

// The address of the parameter is passed on, which gives DictSet the pointer form it expects for
// numbers and strings alike. DictSet copies strings, so the caller keeps its own.
#define DEFINE_SET(fn, ctype, dtype, flags)                                      \
   void fn(Dictionary *dict, ctype value, const char *fmt, ...)                  \
   {                                                                             \
      FORMAT_NAME(name, fmt);                                                    \
      DictSet(dict, &value, (dtype) | (flags), name);                            \
   }

// No string getter is made this way: the macro returns the stored value as it is, which for a
// string would be the entry's own pointer.
DEFINE_GET(Dict_GetBool, Bool, DICT_BOOL, 0)
DEFINE_GET(Dict_GetLong, int32, DICT_LONG, 0)
DEFINE_GET(Dict_GetDouble, double, DICT_DOUBLE, 0)
DEFINE_GET(Dict_GetInt64, int64, DICT_INT64, 0)
DEFINE_GET(Dict_GetBoolPlain, Bool, DICT_BOOL, DICT_FLAG_CLEAR)
DEFINE_GET(Dict_GetLongPlain, int32, DICT_LONG, DICT_FLAG_CLEAR)
DEFINE_GET(Dict_GetInt64Plain, int64, DICT_INT64, DICT_FLAG_CLEAR)

DEFINE_SET(Dict_SetString, const char *, DICT_STRING, 0)
DEFINE_SET(Dict_SetBool, Bool, DICT_BOOL, 0)
DEFINE_SET(Dict_SetLong, int32, DICT_LONG, 0)
DEFINE_SET(Dict_SetDouble, double, DICT_DOUBLE, 0)
DEFINE_SET(Dict_SetInt64, int64, DICT_INT64, 0)
DEFINE_SET(Dict_SetUntyped, const char *, DICT_UNTYPED, 0)
DEFINE_SET(Dict_SetStringPlain, const char *, DICT_STRING, DICT_FLAG_CLEAR)
DEFINE_SET(Dict_SetBoolPlain, Bool, DICT_BOOL, DICT_FLAG_CLEAR)
DEFINE_SET(Dict_SetLongPlain, int32, DICT_LONG, DICT_FLAG_CLEAR)
DEFINE_SET(Dict_SetInt64Plain, int64, DICT_INT64, DICT_FLAG_CLEAR)

char *Dict_GetString(Dictionary *dict, const char *defaultValue, const char *fmt, ...)
{
   // The copy is the caller's to free and stays valid when the entry changes or is removed.
   FORMAT_NAME(name, fmt);
   return Util_SafeStrdup(*(char *const *)DictGet(dict, &defaultValue, DICT_STRING, name));
}

char *Dict_GetStringPlain(Dictionary *dict, const char *defaultValue, const char *fmt, ...)
{
   FORMAT_NAME(name, fmt);
   return Util_SafeStrdup(*(char *const *)DictGet(dict, &defaultValue,
                                                  DICT_STRING | DICT_FLAG_CLEAR, name));
}

// The choices end with a NULL pointer and are compared with case. The result is a heap copy or
// NULL, and the entry keeps its value even when that is not among the choices.
char *Dict_GetStringEnum(Dictionary *dict, const char *defaultValue, const char **choices,
                         const char *fmt, ...)
{
   FORMAT_NAME(name, fmt);
   const char *value = *(char *const *)DictGet(dict, &defaultValue, DICT_STRING, name);

   // An empty or absent value silently selects the default. Only a non-empty value outside the
   // choices is reported.
   if (value == NULL || *value == '\0') {
      return Util_SafeStrdup(defaultValue);
   }
   for (const char **c = choices; *c != NULL; c++) {
      if (strcmp(*c, value) == 0) {
         return Util_SafeStrdup(value);
      }
   }
   // With choices "a" and "b", default "a" and the value "c", the message names "c" and a copy of
   // "a" is returned.
   if (defaultValue != NULL) {
      DictionaryPostError("@&!*@*@(msg.dictionary.notEnum)Value \"%s\" for variable \"%s\" "
                          "is not a valid value. Using value \"%s\".\n", value, name,
                          defaultValue);
      return Util_SafeStrdup(defaultValue);
   }
   DictionaryPostError("@&!*@*@(msg.dictionary.notEnumAndNoDefault)Value \"%s\" for "
                       "variable \"%s\" is not a valid value.\n", value, name);
   return NULL;
}
