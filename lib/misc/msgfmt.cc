/*
 * Message-format arguments: capture a printf argument list into typed records, and
 * format any compatible (possibly translated, reordered) format against them later.
 *
 * The formatter reuses the library's printf engine for every single conversion: each
 * specification is rebuilt without its position, its '*' widths resolved, and handed to
 * Str_Snprintf with the one value of the checked type. The output machinery (padding,
 * grouping, exponent form, "(null)", wide-string conversion) is therefore exactly the
 * engine's.
 */
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <new>
#include <charconv>
#include <string>

#include "err.h"
#include "msgfmt.h"
#include "msgfmtInt.h"
#include "str.h"
#include "vm_assert.h"

// Turns a printf argument list into an array of typed records and later renders formats against
// such an array. Capture takes two passes: MsgFmtScanFormat works out the argument types by
// position, then MsgFmtGetArgsInt reads the list in that order and copies the strings. Both passes
// share a MsgFmtParseState, whose MsgFmtAlloc decides between the heap and a caller's buffer, and
// so who frees the result. Rendering goes through MsgFmtFormat, which checks a record's type
// before using its value. Other entry points compare, copy, free or relocate arrays, or split a
// "%1!s!" style format into callbacks.
#define MSGFMT_SOURCE "lib/misc/msgfmt"

extern "C" int
MsgFmtErrTextNumber(const char *s)
{
   return Err_String2Errno(s);
}

namespace {

/* Where the array, the string copies and the error text live: the heap or a buffer. */
struct MsgFmtAlloc {
   char *bufStart = nullptr;   /* NULL: heap */
   // In buffer mode the free room runs from next up to end. next is not moved back, so what a
   // failed capture placed still counts as used.
   char *next = nullptr;
   char *end = nullptr;

   bool InBuf() const { return bufStart != nullptr; }

   void *Get(size_t size, size_t align)
   {
      if (!InBuf()) {
         // malloc(0) may return NULL, which callers would take for out of memory.
         return malloc(size ? size : 1);
      }
      // Rounds next up to the alignment, a power of two: with next at 13 and align 8, (13 + 7) &
      // ~7 gives 16.
      uintptr_t p = ((uintptr_t)next + align - 1) & ~(uintptr_t)(align - 1);
      // Rounding can carry p past end, where end - p would wrap to a huge value, so that is tested
      // first. Comparing size with the room left avoids an overflow in p + size.
      if (p > (uintptr_t)end || size > (uintptr_t)end - p) {
         return nullptr;
      }
      next = (char *)p + size;
      return (void *)p;
   }

   // Buffer space belongs to the caller, so in that mode there is nothing to give back.
   void Free(void *p)
   {
      if (!InBuf()) {
         free(p);
      }
   }
};

// Records from numArgs up to maxArgs are allocated and zeroed but not in use. The array may move
// when it grows, so a record pointer must not be held across MsgFmtGetArg1.
struct MsgFmtParseState {
   MsgFmt_Arg *args = nullptr;
   int numArgs = 0;     /* highest position used */
   int maxArgs = 0;     /* records allocated */
   char *error = nullptr;
   MsgFmtAlloc *alloc = nullptr;
};

// Characters accepted between '%' and the conversion letter during capture. '*' is absent, so
// capture refuses "%*d", although MsgFmtFormat can take a '*' width from an INT32 record.
const char kSpecChars[] = " #'+-.0123456789ILZhjlqtz";
// 'n' is listed so that the scan finds the end of the specification; MsgFmtGetArg1 then refuses it
// with its own error text.
const char kConvChars[] = "ACEFGSXacdefginopsux";

bool
IsDigit(char c)
{
   return c >= '0' && c <= '9';
}

/* Sets the state's error text (first one wins), formatted into the allocator. */
void PRINTF_DECL(2, 3)
MsgFmtSetError(MsgFmtParseState *state, const char *fmt, ...)
{
   if (state->error != nullptr) {
      return;
   }
   va_list ap;
   if (state->alloc->InBuf()) {
      // The text goes at next, behind whatever was already placed, and next then moves past it so
      // that the reported buffer use includes it. With no room left the error stays NULL.
      size_t room = state->alloc->end - state->alloc->next;
      if (room == 0) {
         return;
      }
      char *dst = state->alloc->next;
      va_start(ap, fmt);
      int n = Str_Vsnprintf(dst, room, fmt, ap);
      va_end(ap);
      /* A text that does not fit is cut where the buffer ends. */
      size_t used = n < 0 ? strlen(dst) + 1 : (size_t)n + 1;
      state->alloc->next += used;
      state->error = dst;
   } else {
      va_start(ap, fmt);
      char *s = Str_Vasprintf(nullptr, fmt, ap);
      va_end(ap);
      if (s == nullptr) {
         Panic("MEM_ALLOC %s:%d\n", MSGFMT_SOURCE, __LINE__);
      }
      state->error = s;
   }
}

/* Frees what the parse collected (strings and array), keeping the error text. */
void
MsgFmtDiscard(MsgFmtParseState *state)
{
   // MsgFmt_FreeArgs frees the string pointers of the first numArgs records, so by now these must
   // be NULL or own a heap copy.
   if (state->args != nullptr && !state->alloc->InBuf()) {
      MsgFmt_FreeArgs(state->args, state->numArgs);
   }
   state->args = nullptr;
   state->numArgs = 0;
   state->maxArgs = 0;
}

// -1 means that the field was not written, which differs from 0: "%.s" has precision 0, "%s" has
// -1.
struct ParsedSpec {
   int width = -1;
   int precision = -1;
   char lengthMod = '\0';   /* normalised: H h l L j t z, or '\0' */
   char conv = '\0';
};

/* Parses "flags width .precision length conversion"; 0 on success, a stage number else. */
int
MsgFmtParseSpec(const char *s, size_t len, ParsedSpec *spec)
{
   // "-08.3lld" skips the flags '-' and '0', sets width 8, precision 3, lengthMod 'L' and conv
   // 'd', and returns 0. s needs no terminator, since len bounds the reads.
   size_t i = 0;
   while (i < len && strchr(" #'+-0", s[i]) != nullptr) {
      i++;
   }
   if (i < len && IsDigit(s[i])) {
      long w = 0;
      while (i < len && IsDigit(s[i])) {
         w = w * 10 + (s[i] - '0');
         if (w > INT_MAX) {
            return 1;
         }
         i++;
      }
      spec->width = (int)w;
   }
   if (i < len && s[i] == '.') {
      // A '.' without digits leaves p at 0, as in printf.
      long p = 0;
      i++;
      while (i < len && IsDigit(s[i])) {
         p = p * 10 + (s[i] - '0');
         if (p > INT_MAX) {
            return 2;
         }
         i++;
      }
      spec->precision = (int)p;
   }
   if (i < len) {
      switch (s[i]) {
      case 'h':
         if (i + 1 < len && s[i + 1] == 'h') {
            spec->lengthMod = 'H';
            i += 2;
         } else {
            spec->lengthMod = 'h';
            i++;
         }
         break;
      case 'l':
         if (i + 1 < len && s[i + 1] == 'l') {
            spec->lengthMod = 'L';
            i += 2;
         } else {
            spec->lengthMod = 'l';
            i++;
         }
         break;
      case 'q':
      case 'L':
         spec->lengthMod = 'L';
         i++;
         break;
      case 'I':
         if (i + 2 < len && s[i + 1] == '6' && s[i + 2] == '4') {
            spec->lengthMod = 'L';
            i += 3;
         } else if (i + 2 < len && s[i + 1] == '3' && s[i + 2] == '2') {
            // I32 is the plain int size, so no length is recorded.
            i += 3;
         } else {
            spec->lengthMod = 'z';
            i++;
         }
         break;
      case 'Z':
      case 'z':
         spec->lengthMod = 'z';
         i++;
         break;
      case 'j':
      case 't':
         spec->lengthMod = s[i];
         i++;
         break;
      default:
         break;
      }
   }
   if (i >= len) {
      return 3;
   }
   if (strchr(kConvChars, s[i]) == nullptr) {
      return 4;
   }
   spec->conv = s[i++];
   // Text left after the conversion letter is an error: "dx" stops behind the 'd' and yields 5.
   return i == len ? 0 : 5;
}

/*
 * Integer conversions with a length that is 64 bits wide here. The design's long and
 * size_t are 32 bits; this build reads the native types from the argument list.
 */
bool
IsWideIntLength(char lengthMod)
{
   // The answer decides how va_arg fetches the value later, so it must follow the native sizes.
   // Where long has 8 bytes "%ld" becomes INT64; where it has 4 it stays INT32.
   switch (lengthMod) {
   case 'L':
   case 'j':
      return true;
   case 'l':
      return sizeof(long) == 8;
   case 'z':
      return sizeof(size_t) == 8;
   case 't':
      return sizeof(ptrdiff_t) == 8;
   default:
      return false;
   }
}

/* Records one specification: 0 success, -1 out of memory, -2 invalid format. */
int
MsgFmtGetArg1(MsgFmtParseState *state, int position, const char *pos, size_t posLen,
              const char *type, size_t typeLen)
{
   ParsedSpec spec;
   int status = 0;

   // A written position replaces the one passed in. It must consist of digits and lie between 1
   // and INT_MAX; an empty text, "0" or a larger number is refused.
   if (pos != nullptr) {
      long long p = 0;
      if (posLen == 0) {
         status = -1;
      }
      for (size_t i = 0; status == 0 && i < posLen; i++) {
         if (!IsDigit(pos[i])) {
            status = -1;
            break;
         }
         p = p * 10 + (pos[i] - '0');
         if (p > INT_MAX) {
            status = -1;
         }
      }
      if (status == 0 && p <= 0) {
         status = -1;
      }
      position = (int)p;
   }
   if (status == 0) {
      status = MsgFmtParseSpec(type, typeLen, &spec);
   }
   if (status != 0) {
      // pos and type point into the format and have no terminator of their own, hence the "%.*s"
      // with explicit lengths.
      MsgFmtSetError(state, "MsgFmtGetArg1: bad specifier, status %d, pos \"%.*s\", "
                     "type \"%.*s\"", status, (int)posLen, pos ? pos : "",
                     (int)typeLen, type);
      return -2;
   }

   if (position > state->maxArgs) {
      int newMax;
      MsgFmt_Arg *grown;
      if (state->alloc->InBuf()) {
         /* Nothing else is placed while scanning: the array can grow in place. */
         newMax = position;
         char *arrayEnd = state->args == nullptr
                             ? nullptr : (char *)(state->args + state->maxArgs);
         // Growth in place needs the array to be the last thing in the buffer, with enough room
         // behind it. If position 2 comes first and then 3, the array starts with 2 records and
         // next moves on by one more.
         if (state->args != nullptr && arrayEnd == state->alloc->next &&
             (size_t)(state->alloc->end - arrayEnd) >=
                (size_t)(newMax - state->maxArgs) * sizeof(MsgFmt_Arg)) {
            state->alloc->next += (newMax - state->maxArgs) * sizeof(MsgFmt_Arg);
            grown = state->args;
         } else if (state->args == nullptr) {
            grown = (MsgFmt_Arg *)state->alloc->Get(newMax * sizeof(MsgFmt_Arg),
                                                    alignof(MsgFmt_Arg));
         } else {
            grown = nullptr;
         }
         if (grown == nullptr) {
            MsgFmtSetError(state, "MsgFmtGetArg1: out of memory at arg %d", position);
            return -1;
         }
      } else {
         // Adding the old size keeps reallocations few: position 1 allocates 4 records, and
         // position 5 then asks for 5 + 4 = 9.
         newMax = MAX(4, position + state->maxArgs);
         // The result goes to a separate variable because a failed realloc leaves the old array
         // valid, and MsgFmtDiscard must still free it.
         grown = (MsgFmt_Arg *)realloc(state->args, newMax * sizeof(MsgFmt_Arg));
         if (grown == nullptr) {
            MsgFmtSetError(state, "MsgFmtGetArg1: out of memory at arg %d", position);
            return -1;
         }
      }
      // realloc leaves the new tail undefined. Zeroing makes untouched records read as
      // MSGFMT_ARG_INVALID, which reveals gaps, and keeps string pointers NULL until their copy
      // exists.
      memset(grown + state->maxArgs, 0, (newMax - state->maxArgs) * sizeof(MsgFmt_Arg));
      state->args = grown;
      state->maxArgs = newMax;
   }

   int argType;
   switch (spec.conv) {
   case 'a': case 'A': case 'e': case 'E': case 'f': case 'F': case 'g': case 'G':
      // A record holds a double, so a long double argument cannot be captured.
      if (spec.lengthMod == 'L' || spec.lengthMod == 'j') {
         MsgFmtSetError(state, "MsgFmtGetArg1: %%%c%c not supported, pos \"%.*s\", "
                        "type \"%.*s\"", spec.lengthMod, spec.conv, (int)posLen,
                        pos ? pos : "", (int)typeLen, type);
         return -2;
      }
      argType = MSGFMT_ARG_FLOAT64;
      break;
   case 'd': case 'i': case 'o': case 'u': case 'x': case 'X':
      // char and short arguments arrive promoted to int, so h and hh share INT32 with the plain
      // form.
      argType = IsWideIntLength(spec.lengthMod) ? MSGFMT_ARG_INT64 : MSGFMT_ARG_INT32;
      break;
   case 'c': case 'C':
      argType = MSGFMT_ARG_INT32;
      break;
   case 'p':
      // The tag does not limit the width: the value is stored through v.ptr as a full void *.
      argType = MSGFMT_ARG_PTR32;
      break;
   case 's':
      argType = (spec.lengthMod == 'L' || spec.lengthMod == 'j' || spec.lengthMod == 'l')
                   ? MSGFMT_ARG_STRING32 : MSGFMT_ARG_STRING8;
      break;
   case 'S':
      argType = MSGFMT_ARG_STRING32;
      break;
   case 'n':
   default:
      MsgFmtSetError(state, "MsgFmtGetArg1: %%n not supported, pos \"%.*s\", "
                     "type \"%.*s\"", (int)posLen, pos ? pos : "", (int)typeLen, type);
      return -2;
   }

   MsgFmt_Arg *a = &state->args[position - 1];
   // An argument may be named more than once but is fetched just once, so its uses must agree on
   // the type: "%1$d %1$x" passes, "%1$d %1$s" does not.
   if (a->type != MSGFMT_ARG_INVALID && a->type != argType) {
      MsgFmtSetError(state, "MsgFmtGetArg1: incompatible specifiers for argument %d, "
                     "old type %d, new type %d, pos \"%.*s\", type \"%.*s\"",
                     position, a->type, argType, (int)posLen, pos ? pos : "",
                     (int)typeLen, type);
      return -2;
   }
   // The precision later limits the string copy. "%1$.3s %1$.5s" keeps 5; a use without precision
   // needs the whole string and sets -1, which later uses cannot lower again.
   if (a->type == MSGFMT_ARG_INVALID) {
      a->p.precision = spec.precision;
   } else if (a->p.precision >= 0) {
      /* Two specifications of one string: the copy must serve both. */
      a->p.precision = spec.precision < 0 ? -1 : MAX(a->p.precision, spec.precision);
   }
   a->type = argType;
   if (position > state->numArgs) {
      state->numArgs = position;
   }
   return 0;
}

/* Walks the format, recording every specification; 0 or the first failure. */
int
MsgFmtScanFormat(MsgFmtParseState *state, const char *fmt)
{
   int positional = -1;   /* -1 not decided yet */
   int nextPosition = 1;
   const char *p = fmt;

   while (*p != '\0') {
      if (*p != '%') {
         p++;
         continue;
      }
      p++;
      if (*p == '%') {
         p++;
         continue;
      }
      const char *pos = nullptr;
      size_t posLen = 0;
      const char *q = p;
      while (IsDigit(*q)) {
         q++;
      }
      // Digits are a position only if '$' follows. In "%5d" p stays at the 5, which is then parsed
      // as a width.
      if (q > p && *q == '$') {
         pos = p;
         posLen = q - p;
         p = q + 1;
      }
      const char *type = p;
      while (*p != '\0' && strchr(kConvChars, *p) == nullptr) {
         if (strchr(kSpecChars, *p) == nullptr) {
            return -2;
         }
         p++;
      }
      if (*p == '\0') {
         return -2;
      }
      p++;
      int isPositional = pos != nullptr;
      // The first specification settles the style and a mix is refused: "%1$s %d" fails at the
      // second one.
      if (positional == -1) {
         positional = isPositional;
      } else if (positional != isPositional) {
         return -2;
      }
      int status = MsgFmtGetArg1(state, isPositional ? 0 : nextPosition++, pos, posLen,
                                 type, p - type);
      if (status != 0) {
         return status;
      }
   }
   return 0;
}

bool
MsgFmtCopyString(MsgFmtAlloc *alloc, MsgFmt_Arg *a, const char *s)
{
   if (s == nullptr) {
      // A NULL argument is recorded as NULL and counts as success.
      a->v.string8 = nullptr;
      return true;
   }
   // With a precision, reading stops after that many bytes, because printf allows such a string to
   // lack a terminator.
   size_t n = a->p.precision >= 0 ? strnlen(s, (size_t)a->p.precision) : strlen(s);
   char *copy = (char *)alloc->Get(n + 1, 1);
   if (copy == nullptr) {
      return false;
   }
   memcpy(copy, s, n);
   copy[n] = '\0';
   a->v.string8 = copy;
   return true;
}

bool
MsgFmtCopyWide(MsgFmtAlloc *alloc, MsgFmt_Arg *a, const wchar_t *s)
{
   if (s == nullptr) {
      a->v.string32 = nullptr;
      return true;
   }
   // Here the precision limits a count of wide characters, not bytes.
   size_t n = a->p.precision >= 0 ? wcsnlen(s, (size_t)a->p.precision) : wcslen(s);
   wchar_t *copy = (wchar_t *)alloc->Get((n + 1) * sizeof(wchar_t), alignof(wchar_t));
   if (copy == nullptr) {
      return false;
   }
   wmemcpy(copy, s, n);
   copy[n] = L'\0';
   a->v.string32 = copy;
   return true;
}

Bool
MsgFmtGetArgsInt(const char *fmt, va_list va, MsgFmt_Arg **argsOut, int *numArgsOut,
                 char **errorOut, MsgFmtAlloc *alloc)
{
   MsgFmtParseState state;
   state.alloc = alloc;
   // The format is scanned to its end before an argument is read, since va_arg must go in position
   // order with known types. For "%2$s %1$d" the scan yields INT32, STRING8, and the loop then
   // fetches the int first.
   int status = MsgFmtScanFormat(&state, fmt);

   for (int i = 0; status == 0 && i < state.numArgs; i++) {
      MsgFmt_Arg *a = &state.args[i];
      switch (a->type) {
      case MSGFMT_ARG_INVALID:
         // The type of a skipped position is unknown, so neither it nor the arguments behind it
         // can be fetched: "%1$d %3$d" fails at position 2.
         MsgFmtSetError(&state, "MsgFmt_GetArgs: gap in arguments at position %d", i + 1);
         status = -2;
         break;
      case MSGFMT_ARG_INT32:
         a->v.unsigned64 = 0;
         a->v.signed32 = va_arg(va, int);
         break;
      case MSGFMT_ARG_PTR32:
      case MSGFMT_ARG_PTR64:
         a->v.ptr = va_arg(va, void *);
         break;
      case MSGFMT_ARG_INT64:
         a->v.signed64 = va_arg(va, long long);
         break;
      case MSGFMT_ARG_FLOAT64:
         a->v.float64 = va_arg(va, double);
         break;
      case MSGFMT_ARG_STRING8: {
         const char *s = va_arg(va, const char *);
         if (!MsgFmtCopyString(alloc, a, s)) {
            status = -1;
            break;
         }
         // A string for which the lookup gives a number other than -1 becomes an ERRNO record. It
         // keeps its string copy, so it prints like STRING8 and the copy must still be freed.
         int err = s != nullptr ? MsgFmtErrTextNumber(s) : -1;
         if (err != -1) {
            a->type = MSGFMT_ARG_ERRNO;
            a->e.platform = MSGFMT_PLATFORM_ERRNO;
            a->e.number = err;
         }
         break;
      }
      case MSGFMT_ARG_STRING16:
      case MSGFMT_ARG_STRING32:
         if (!MsgFmtCopyWide(alloc, a, va_arg(va, const wchar_t *))) {
            status = -1;
         }
         break;
      default:
         NOT_REACHED();
      }
      if (status == 0) {
         // Set after the copy, which still needs p.precision. A NULL localString makes the
         // formatter use the captured string.
         a->p.localString = nullptr;
         a->reserved2 = nullptr;
      } else {
         /* Records from here on hold no copy that could be freed. */
         for (int j = i; j < state.numArgs; j++) {
            state.args[j].v.unsigned64 = 0;
         }
      }
   }

   if (status != 0) {
      MsgFmtDiscard(&state);
      // Some scan failures return a code without setting a text; they get a general one here.
      if (state.error == nullptr) {
         if (status == -2) {
            MsgFmtSetError(&state, "MsgFmt_GetArgs: error in format string");
         } else if (status == -1) {
            MsgFmtSetError(&state, "MsgFmt_GetArgs: out of memory");
         } else {
            MsgFmtSetError(&state, "MsgFmt_GetArgs: error %d", status);
         }
      }
      // The text passes to the caller; a heap text that nobody takes is freed here.
      if (errorOut != nullptr) {
         *errorOut = state.error;
      } else {
         alloc->Free(state.error);
      }
      return FALSE;
   }

   // A format without conversions succeeds with a NULL array and a count of 0. A heap array that
   // nobody asked for is freed with its strings.
   if (argsOut != nullptr) {
      *argsOut = state.args;
   } else if (!alloc->InBuf()) {
      MsgFmt_FreeArgs(state.args, state.numArgs);
   }
   if (numArgsOut != nullptr) {
      *numArgsOut = state.numArgs;
   }
   if (errorOut != nullptr) {
      *errorOut = nullptr;
   }
   return TRUE;
}

/* ---- Formatting against an array ---- */

struct FmtSpec {
   std::string flags;
   int width = -1;
   int precision = -1;
   std::string length;   /* as written: "", "h", "hh", "l", "ll", "L", "q", ... */
   char conv = '\0';
};

/* Reads a '*' operand ("*" or "*m$") at p; returns the record index or -1. */
int
StarIndex(const char **pp, int *running)
{
   // Positions count from 1. For "%*d" with running at 1, the width takes record 1 and the value
   // record 2; "*3$" names record 3 and leaves running alone.
   const char *p = *pp + 1;
   const char *q = p;
   long n = 0;
   while (IsDigit(*q)) {
      n = n * 10 + (*q - '0');
      if (n > INT_MAX) {
         // GetInt32 refuses -1, so an overflowing number ends as a format error.
         return -1;
      }
      q++;
   }
   if (q > p && *q == '$') {
      *pp = q + 1;
      return (int)n;
   }
   *pp = p;
   return (*running)++;
}

bool
GetInt32(const MsgFmt_Arg *args, int numArgs, int pos, int *out)
{
   if (pos < 1 || pos > numArgs || args[pos - 1].type != MSGFMT_ARG_INT32) {
      return false;
   }
   *out = args[pos - 1].v.signed32;
   return true;
}

/* Formats one conversion with the printf engine and appends it. */
template <typename T>
bool
EmitOne(std::string &out, const std::string &spec, T value)
{
   // Up to 255 characters fit here; a negative n leads to the allocating call below.
   char buf[256];
   int n = Str_Snprintf(buf, sizeof buf, spec.c_str(), value);
   if (n >= 0) {
      out.append(buf, n);
      return true;
   }
   size_t len = 0;
   char *s = Str_Asprintf(&len, spec.c_str(), value);
   if (s == nullptr) {
      return false;
   }
   out.append(s, len);
   free(s);
   return true;
}

// A string that starts with the magic prefix and has a ')' at offset 8 or later is reduced to the
// text behind that ')'. Other strings, and NULL, come back unchanged. The result may point into
// the middle of s, so it must not be freed.
const char *
EnglishOfLiteral(const char *s)
{
   if (s != nullptr && strncmp(s, MSG_LITERAL_MAGIC, MSG_LITERAL_MAGIC_LEN) == 0 &&
       strlen(s) >= 8) {
      const char *close = strchr(s + 8, ')');
      if (close != nullptr) {
         return close + 1;
      }
   }
   return s;
}

// Appends the rendered text to out and returns 0, or -1 for a malformed specification, a missing
// record or a type mismatch. On -1 out may hold part of the text, so callers must drop it.
int
MsgFmtFormat(std::string &out, const char *fmt, const MsgFmt_Arg *args, int numArgs)
{
   int running = 1;
   const char *p = fmt;

   while (*p != '\0') {
      const char *lit = strchr(p, '%');
      if (lit == nullptr) {
         out.append(p);
         break;
      }
      out.append(p, lit - p);
      p = lit + 1;
      if (*p == '%') {
         out.push_back('%');
         p++;
         continue;
      }

      FmtSpec spec;
      // -1 means that no position was written, so that a written 0 can be told apart and refused
      // below.
      int argPos = -1;
      {
         const char *q = p;
         long n = 0;
         while (IsDigit(*q)) {
            n = n * 10 + (*q - '0');
            if (n > INT_MAX) {
               return -1;
            }
            q++;
         }
         if (q > p && *q == '$') {
            argPos = (int)n;
            p = q + 1;
         }
      }
      while (*p != '\0' && strchr(" #'+-0", *p) != nullptr) {
         spec.flags.push_back(*p++);
      }
      if (*p == '*') {
         int w;
         if (!GetInt32(args, numArgs, StarIndex(&p, &running), &w)) {
            return -1;
         }
         if (w < 0) {
            // As in printf, a negative '*' width means left alignment: -5 becomes the flag '-' and
            // width 5. INT_MIN has no positive counterpart in int, so INT_MAX takes its place.
            spec.flags.push_back('-');
            w = w == INT_MIN ? INT_MAX : -w;
         }
         spec.width = w;
      } else {
         long w = 0;
         bool any = false;
         while (IsDigit(*p)) {
            w = w * 10 + (*p++ - '0');
            any = true;
            if (w > INT_MAX) {
               return -1;
            }
         }
         if (any) {
            spec.width = (int)w;
         }
      }
      if (*p == '.') {
         p++;
         if (*p == '*') {
            int pr;
            if (!GetInt32(args, numArgs, StarIndex(&p, &running), &pr)) {
               return -1;
            }
            // A negative '*' precision counts as not given.
            spec.precision = pr < 0 ? -1 : pr;
         } else {
            long pr = 0;
            while (IsDigit(*p)) {
               pr = pr * 10 + (*p++ - '0');
               if (pr > INT_MAX) {
                  return -1;
               }
            }
            spec.precision = (int)pr;
         }
      }
      /* Length modifiers, normalised: H (hh) h l L (ll q I64 L) j t z (Z I) */
      char len = '\0';
      // Longer spellings are tested first; otherwise "hh" would be read as the length 'h' with a
      // second 'h' as the conversion.
      if (p[0] == 'h' && p[1] == 'h') {
         len = 'H';
         p += 2;
      } else if (p[0] == 'l' && p[1] == 'l') {
         len = 'L';
         p += 2;
      } else if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
         len = 'L';
         p += 3;
      } else if (p[0] == 'I' && p[1] == '3' && p[2] == '2') {
         p += 3;
      } else if (*p == 'I' || *p == 'Z' || *p == 'z') {
         len = 'z';
         p++;
      } else if (*p == 'q' || *p == 'L') {
         len = 'L';
         p++;
      } else if (*p == 'h' || *p == 'l' || *p == 'j' || *p == 't') {
         len = *p++;
      }
      char conv = *p;
      if (conv == '\0') {
         return -1;
      }
      p++;

      int idx;
      if (argPos > 0) {
         idx = argPos;
         // An unnumbered specification continues after the last numbered one: in "%2$s %s" the
         // second takes record 3.
         running = argPos + 1;
      } else if (argPos == 0) {
         return -1;
      } else {
         idx = running++;
      }
      if (idx < 1 || idx > numArgs) {
         return -1;
      }
      const MsgFmt_Arg *a = &args[idx - 1];

      // Rebuilds the specification without position or '*'. Flag '-', width 8 and precision 3 give
      // "%-8.3"; the branches below add length and letter.
      std::string s = "%" + spec.flags;
      if (spec.width >= 0) {
         s += std::to_string(spec.width);
      }
      if (spec.precision >= 0) {
         s += '.';
         s += std::to_string(spec.precision);
      }

      bool ok;
      switch (conv) {
      case 'c':
         if (a->type != MSGFMT_ARG_INT32) {
            return -1;
         }
         if (len == 'l') {
            ok = EmitOne(out, s + "lc", (wint_t)a->v.unsigned32);
         } else {
            ok = EmitOne(out, s + "c", a->v.signed32);
         }
         break;
      case 'C':
         if (a->type != MSGFMT_ARG_INT32) {
            return -1;
         }
         ok = EmitOne(out, s + "lc", (wint_t)a->v.unsigned32);
         break;
      case 'D': case 'O': case 'U':
         // The capital forms are d, o and u with an l length, unless another length was written.
         if (len == '\0') {
            len = 'l';
         }
         conv = conv == 'D' ? 'd' : conv == 'O' ? 'o' : 'u';
         /* fall through */
      case 'd': case 'i': case 'o': case 'u': case 'x': case 'X': {
         bool isSigned = conv == 'd' || conv == 'i';
         std::string cs(1, conv);
         switch (len) {
         case '\0':
         case 'h':
         case 'H':
            if (a->type != MSGFMT_ARG_INT32) {
               return -1;
            }
            // Other flags, a precision or a large width go to the engine. The longest result,
            // -2147483648, has 11 characters, so digits cannot overflow. For "%-5d" and 42, n is 2
            // and pad 3, and the spaces go behind the digits.
            if (len == '\0' && (conv == 'd' || conv == 'i' || conv == 'u') &&
                spec.precision < 0 && spec.width <= 64 &&
                (spec.flags.empty() || spec.flags == "-")) {
               /* A plain or padded decimal, the commonest conversion: written here. */
               char digits[16];
               auto r = conv == 'u' ? std::to_chars(digits, digits + sizeof digits,
                                                    a->v.unsigned32)
                                    : std::to_chars(digits, digits + sizeof digits,
                                                    a->v.signed32);
               size_t n = size_t(r.ptr - digits);
               size_t pad = spec.width > (int)n ? size_t(spec.width) - n : 0;
               if (spec.flags.empty()) {
                  out.append(pad, ' ');
               }
               out.append(digits, n);
               if (!spec.flags.empty()) {
                  out.append(pad, ' ');
               }
               ok = true;
               break;
            }
            // The engine narrows the value itself: with hh, 300 prints as 44.
            s += len == 'h' ? "h" : len == 'H' ? "hh" : "";
            ok = EmitOne(out, s + cs, a->v.signed32);
            break;
         case 'l':
         case 'z':
         case 't': {
            // The size of these types depends on the platform, so both integer records are
            // accepted and widened to 64 bits. A 32-bit -1 is sign-extended for %ld and prints -1,
            // but zero-extended for %lu and prints 4294967295.
            long long v;
            if (a->type == MSGFMT_ARG_INT32) {
               v = isSigned ? (long long)a->v.signed32 : (long long)a->v.unsigned32;
            } else if (a->type == MSGFMT_ARG_INT64) {
               v = a->v.signed64;
            } else {
               return -1;
            }
            ok = EmitOne(out, s + "ll" + cs, v);
            break;
         }
         default:   /* L j */
            if (a->type != MSGFMT_ARG_INT64) {
               return -1;
            }
            ok = EmitOne(out, s + "ll" + cs, (long long)a->v.signed64);
            break;
         }
         break;
      }
      case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A':
         if (a->type != MSGFMT_ARG_FLOAT64) {
            return -1;
         }
         // The length letter is left out: the value is a double, and an L would make the engine
         // read a long double.
         ok = EmitOne(out, s + std::string(1, conv), a->v.float64);
         break;
      case 'p':
         if (a->type != MSGFMT_ARG_PTR32 && a->type != MSGFMT_ARG_PTR64) {
            return -1;
         }
         ok = EmitOne(out, s + "p", a->v.ptr);
         break;
      case 's':
         if (len == 'l') {
            if (a->type != MSGFMT_ARG_STRING32) {
               return -1;
            }
            ok = EmitOne(out, s + "ls", (const wchar_t *)a->v.string32);
            break;
         }
         if (a->type != MSGFMT_ARG_STRING8 && a->type != MSGFMT_ARG_ERRNO) {
            return -1;
         }
         {
            // A replacement text set on the record wins over the captured string. Without one, the
            // captured string is used with its literal prefix cut off.
            const char *str = a->p.localString != nullptr
                                 ? (const char *)a->p.localString
                                 : EnglishOfLiteral(a->v.string8);
            if (str != nullptr && spec.flags.empty() && spec.width < 0 &&
                spec.precision < 0) {
               /* A plain "%s" is the string itself: no need for the printf engine. */
               out.append(str);
               ok = true;
            } else {
               ok = EmitOne(out, s + "s", str);
            }
         }
         break;
      case 'S':
         if (a->type != MSGFMT_ARG_STRING32) {
            return -1;
         }
         ok = EmitOne(out, s + "ls", (const wchar_t *)a->v.string32);
         break;
      default:   /* 'n' and anything unknown */
         return -1;
      }
      if (!ok) {
         return -1;
      }
   }
   return 0;
}

// Depends on the order of the type codes: those from STRING8 through ERRNO must be the ones whose
// v holds a string pointer, because callers free or relocate it.
bool
HasString(int type)
{
   return type >= MSGFMT_ARG_STRING8 && type <= MSGFMT_ARG_ERRNO;
}

} // namespace

extern "C" {

// Compares what two formats would take from an argument list, without reading one. "%s %d" and
// "%2$d %1$s" match, as both give STRING8, INT32. A malformed format or a gap in the positions
// yields false.
Bool
MsgFmtArgsMatch(const char *fmtA, const char *fmtB)
{
   MsgFmtAlloc alloc;
   MsgFmtParseState a, b;
   a.alloc = b.alloc = &alloc;
   bool match = MsgFmtScanFormat(&a, fmtA) == 0 && MsgFmtScanFormat(&b, fmtB) == 0 &&
                a.numArgs == b.numArgs;
   for (int i = 0; match && i < a.numArgs; i++) {
      match = a.args[i].type == b.args[i].type && a.args[i].type != MSGFMT_ARG_INVALID;
   }
   /* Scanning captures no strings: only the arrays and error texts are to free. */
   free(a.args);
   free(b.args);
   free(a.error);
   free(b.error);
   return match;
}

// On success the array and its strings are on the heap and the caller releases them with
// MsgFmt_FreeArgs. On failure args and numArgs are not written.
Bool
MsgFmt_GetArgs(const char *fmt, va_list va, MsgFmt_Arg **args, int *numArgs, char **error)
{
   MsgFmtAlloc alloc;
   return MsgFmtGetArgsInt(fmt, va, args, numArgs, error, &alloc);
}

// bufSize is read as the capacity and, on success and failure alike, overwritten with the bytes
// used. The results, error text included, then lie in buf and must not go to MsgFmt_FreeArgs. If
// buf or bufSize is NULL the heap is used and the caller has to free.
Bool
MsgFmt_GetArgsWithBuf(const char *fmt, va_list va, MsgFmt_Arg **args, int *numArgs,
                      char **error, void *buf, size_t *bufSize)
{
   MsgFmtAlloc alloc;
   if (buf != nullptr && bufSize != nullptr) {
      alloc.bufStart = alloc.next = (char *)buf;
      alloc.end = (char *)buf + *bufSize;
   }
   Bool ok = MsgFmtGetArgsInt(fmt, va, args, numArgs, error, &alloc);
   if (alloc.InBuf()) {
      *bufSize = alloc.next - alloc.bufStart;
   }
   return ok;
}

// Returns a NUL-terminated heap string that the caller frees, or NULL on a bad format or lack of
// memory. length is written on success alone.
char *
MsgFmt_Asprintf(size_t *length, const char *fmt, const MsgFmt_Arg *args, int numArgs)
{
   // std::string can throw when memory runs out, and the exception must not reach C callers.
   try {
      std::string out;
      if (MsgFmtFormat(out, fmt, args, numArgs) != 0) {
         return NULL;
      }
      char *s = (char *)malloc(out.size() + 1);
      if (s == NULL) {
         return NULL;
      }
      memcpy(s, out.c_str(), out.size() + 1);
      if (length != NULL) {
         *length = out.size();
      }
      return s;
   } catch (const std::bad_alloc &) {
      return NULL;
   }
}

// Returns the full length even if the text was cut: "hello world" with size 6 stores "hello" and
// returns 11. Size 0 writes nothing, and a format error leaves buf untouched.
int
MsgFmt_Snprintf(char *buf, size_t size, const char *fmt, const MsgFmt_Arg *args,
                int numArgs)
{
   try {
      std::string out;
      if (MsgFmtFormat(out, fmt, args, numArgs) != 0) {
         return -1;
      }
      if (size > 0) {
         size_t n = MIN(out.size(), size - 1);
         memcpy(buf, out.data(), n);
         buf[n] = '\0';
      }
      return out.size() > INT_MAX ? -1 : (int)out.size();
   } catch (const std::bad_alloc &) {
      return -1;
   }
}

// Meant for heap arrays, since both the strings and the array go to free(). A localString is left
// alone.
void
MsgFmt_FreeArgs(MsgFmt_Arg *args, int numArgs)
{
   if (args == NULL) {
      return;
   }
   for (int i = 0; i < numArgs; i++) {
      if (HasString(args[i].type)) {
         free(args[i].v.ptr);
      }
   }
   free(args);
}

MsgFmt_Arg *
MsgFmt_CopyArgs(const MsgFmt_Arg *args, int numArgs)
{
   // Asks for at least one record, so that NULL means out of memory even for an empty array.
   MsgFmt_Arg *copy = (MsgFmt_Arg *)malloc(MAX(numArgs, 1) * sizeof *copy);
   if (copy == NULL) {
      return NULL;
   }
   // After this the copy still shares its string pointers with args; the loop replaces them one by
   // one.
   memcpy(copy, args, numArgs * sizeof *copy);
   for (int i = 0; i < numArgs; i++) {
      switch (copy[i].type) {
      case MSGFMT_ARG_STRING8:
      case MSGFMT_ARG_ERRNO:
         if (args[i].v.string8 != NULL) {
            copy[i].v.string8 = strdup(args[i].v.string8);
            if (copy[i].v.string8 == NULL) {
               for (int j = i + 1; j < numArgs; j++) {
                  copy[j].type = MSGFMT_ARG_INVALID;
               }
               // Passing i limits the clean-up to records that already own their strings; those
               // behind i still point to the strings of args.
               MsgFmt_FreeArgs(copy, i);
               return NULL;
            }
         }
         break;
      case MSGFMT_ARG_STRING16:
      case MSGFMT_ARG_STRING32:
         NOT_IMPLEMENTED();
      default:
         break;
      }
      /* A replacement text belongs to whoever set it, not to the copy. */
      copy[i].p.localString = NULL;
   }
   return copy;
}

/*
 * Swizzling turns string pointers into offsets from the array's start, so that an array
 * placed with its strings in one buffer can be moved as a block. Error-number records
 * carry a string copy too and are moved along with the others.
 */
void
MsgFmt_SwizzleArgs(MsgFmt_Arg *args, int numArgs)
{
   // Offset 0 stands for NULL; a string cannot have it, because the array itself starts there.
   // Until MsgFmt_UnswizzleArgs has run, the records must not be formatted or freed.
   for (int i = 0; i < numArgs; i++) {
      if (HasString(args[i].type)) {
         args[i].v.offset = args[i].v.ptr == NULL
                               ? 0 : (uint64)((char *)args[i].v.ptr - (char *)args);
      }
   }
}

// Run once, with the array's new address: a string that lay 100 bytes behind the old start is
// found 100 bytes behind the new one.
void
MsgFmt_UnswizzleArgs(MsgFmt_Arg *args, int numArgs)
{
   for (int i = 0; i < numArgs; i++) {
      if (HasString(args[i].type)) {
         args[i].v.ptr = args[i].v.offset == 0 ? NULL : (char *)args + args[i].v.offset;
      }
   }
}

// Splits a format into callbacks in text order: "a %1!d! b" calls litFunc with "a ", specFunc with
// "1" and "d", then litFunc with " b". Pieces cut from the input have lengths, not terminators. A
// nonzero callback result stops the walk and is returned unchanged.
int
MsgFmtParseBang(MsgFmt_LitFunc *litFunc, MsgFmt_SpecFunc *specFunc, void *clientData,
                const char *in)
{
   const char *p = in;
   const char *lit = in;
   int status;

   while (*p != '\0') {
      if (*p != '%') {
         p++;
         continue;
      }
      // lit marks the start of literal text not yet reported; an empty run makes no call.
      if (p > lit && (status = litFunc(clientData, lit, (int)(p - lit))) != 0) {
         return status;
      }
      p++;
      if (*p == '%') {
         if ((status = litFunc(clientData, "%", 1)) != 0) {
            return status;
         }
         lit = ++p;
         continue;
      }
      if (*p == '0' || *p == 'n') {
         NOT_IMPLEMENTED();
      }
      // Without digits posLen is 0, and specFunc has to judge that.
      const char *pos = p;
      while (IsDigit(*p)) {
         p++;
      }
      unsigned int posLen = (unsigned int)(p - pos);
      if (*p == '!') {
         const char *type = ++p;
         while (*p != '\0' && *p != '!') {
            p++;
         }
         if (*p == '\0') {
            // A missing closing '!' gives the same code as a bad format in MsgFmtScanFormat.
            return -2;
         }
         status = specFunc(clientData, pos, posLen, type, (unsigned int)(p - type));
         p++;
      } else {
         // A bare "%1" counts as "%1!s!".
         status = specFunc(clientData, pos, posLen, "s", 1);
      }
      if (status != 0) {
         return status;
      }
      lit = p;
   }
   if (p > lit) {
      return litFunc(clientData, lit, (int)(p - lit));
   }
   return 0;
}

} // extern "C"
