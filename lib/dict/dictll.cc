/*
 * Dictionary file lines: splitting one line into name and value, and writing a pair back
 * in its normal form. Everything above this file (entries, encodings, whole files) lives
 * in the dictionary module.
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "dictll.h"
#include "escape.h"
#include "dictllInt.h"
#include "safeAlloc.h"
#include "util.h"
#include "vm_assert.h"

namespace {

enum : unsigned char {
   C_BLANK = 1,      // tab, space
   C_NAME = 2,       // may appear in a name
   C_UNQUOTED = 4,   // may appear in an unquoted value
   C_ESCAPE = 8,     // written as |XX
   C_QSTOP = 16,     // stops the scan of a quoted value: the quote, NUL, '|'
};

struct ClassTable {
   unsigned char c[256];
   constexpr ClassTable() : c()
   {
      for (int i = 0; i < 256; i++) {
         unsigned char v = 0;
         if (i == '\t' || i == ' ') {
            v |= C_BLANK;
         }
         if (i != 0 && i != '\t' && i != ' ' && i != '#' && i != '=') {
            v |= C_NAME;
         }
         if (i != 0 && i != '\t' && i != ' ' && i != '#') {
            v |= C_UNQUOTED;
         }
         if ((i <= 0x1F && i != '\t') || i == '"' || i == '#' || i == '|' || i == 0x7F) {
            v |= C_ESCAPE;
         }
         if (i == '"' || i == 0 || i == '|') {
            v |= C_QSTOP;
         }
         c[i] = v;
      }
   }
};

constexpr ClassTable kClass;

inline bool Is(unsigned char b, unsigned char cls)
{
   return (kClass.c[b] & cls) != 0;
}

/* The high bit of every zero byte of x (exact: no false hits). */
inline uint64 ZeroBytes(uint64 x)
{
   const uint64 low7 = 0x7F7F7F7F7F7F7F7FULL;
   return ~(((x & low7) + low7) | x | low7);
}

/* Where the name starting at i ends: eight bytes at a time, names being long. */
inline __attribute__((always_inline)) size_t NameEnd(const unsigned char *p, size_t i, size_t n)
{
   const uint64 ones = 0x0101010101010101ULL;
   while (i + 8 <= n) {
      uint64 w;
      memcpy(&w, p + i, 8);
      uint64 stop = ZeroBytes(w) | ZeroBytes(w ^ (ones * '\t')) | ZeroBytes(w ^ (ones * ' ')) |
                    ZeroBytes(w ^ (ones * '#')) | ZeroBytes(w ^ (ones * '='));
      if (stop != 0) {
         return i + (size_t)__builtin_ctzll(stop) / 8;
      }
      i += 8;
   }
   while (i < n && Is(p[i], C_NAME)) {
      i++;
   }
   return i;
}

/*
 * Where the quoted run starting at i stops (at a C_QSTOP byte, or n), sixteen or eight
 * bytes at a time: for long lines (a sealed part of a file is one line of hundreds of
 * kilobytes). Short lines, nearly all, are walked byte by byte.
 */
const size_t kLongLine = 128;

size_t QuotedEndLong(const unsigned char *p, size_t i, size_t n)
{
#ifdef __SSE2__
   const __m128i quote = _mm_set1_epi8('"'), bar = _mm_set1_epi8('|');
   const __m128i zero = _mm_setzero_si128();
   while (i + 16 <= n) {
      __m128i v = _mm_loadu_si128((const __m128i *)(p + i));
      __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote),
                                               _mm_cmpeq_epi8(v, bar)),
                                  _mm_cmpeq_epi8(v, zero));
      int mask = _mm_movemask_epi8(stop);
      if (mask != 0) {
         return i + (size_t)__builtin_ctz((unsigned)mask);
      }
      i += 16;
   }
#else
   const uint64 ones = 0x0101010101010101ULL;
   while (i + 8 <= n) {
      uint64 w;
      memcpy(&w, p + i, 8);
      uint64 stop = ZeroBytes(w) | ZeroBytes(w ^ (ones * '"')) | ZeroBytes(w ^ (ones * '|'));
      if (stop != 0) {
         return i + (size_t)__builtin_ctzll(stop) / 8;
      }
      i += 8;
   }
#endif
   while (i < n && !Is(p[i], C_QSTOP)) {
      i++;
   }
   return i;
}

const char kHex[] = "0123456789ABCDEF";

char *Copy(std::string_view s)
{
   return Util_SafeStrndup(s.data(), s.size());
}

void SplitToOutputs(std::string_view text, char **line, char **name, char **value)
{
   DictLLPair pair;
   *line = Copy(text);
   if (DictLLSplitLine(text, &pair)) {
      std::string v;
      DictLLUnescapeAppend(pair.value, &v);
      *name = Copy(pair.name);
      *value = Copy(v);
   } else {
      *name = NULL;
      *value = NULL;
   }
}

} // namespace

namespace {

/* The splitter, for long lines (quoted runs searched in blocks) or the others. */
template <bool longLine>
bool Split(std::string_view l, DictLLPair *pair)
{
   const unsigned char *p = (const unsigned char *)l.data();
   size_t n = l.size();
   size_t i = 0;

   while (i < n && Is(p[i], C_BLANK)) {
      i++;
   }
   size_t ns = i;
   i = NameEnd(p, i, n);
   size_t ne = i;
   while (i < n && Is(p[i], C_BLANK)) {
      i++;
   }
   if (ne == ns || i >= n || p[i] != '=') {
      return false;
   }
   i++;
   while (i < n && Is(p[i], C_BLANK)) {
      i++;
   }
   size_t vs, ve;
   bool escaped = false;
   if (i < n && p[i] == '"') {
      // One pass to the closing quote, noting escapes on the way.
      vs = ++i;
      for (;;) {
         if (longLine) {
            i = QuotedEndLong(p, i, n);
         } else {
            while (i < n && !Is(p[i], C_QSTOP)) {
               i++;
            }
         }
         if (i >= n || p[i] == '\0') {
            return false;  // no closing quote, or a NUL ends the quoted run before it
         }
         if (p[i] == '"') {
            break;
         }
         escaped = true;
         i++;
      }
      ve = i;
      i = ve + 1;
   } else {
      vs = i;
      while (i < n && Is(p[i], C_UNQUOTED)) {
         escaped = escaped || p[i] == '|';
         i++;
      }
      ve = i;
   }
   while (i < n && Is(p[i], C_BLANK)) {
      i++;
   }
   if (i < n && p[i] != '#') {
      return false;
   }
   pair->name = l.substr(ns, ne - ns);
   pair->value = l.substr(vs, ve - vs);
   pair->escaped = escaped;
   return true;
}

} // namespace

bool DictLLSplitLine(std::string_view l, DictLLPair *pair)
{
   return l.size() >= kLongLine ? Split<true>(l, pair) : Split<false>(l, pair);
}

void DictLLUnescapeAppend(std::string_view in, std::string *out)
{
   const unsigned char *p = (const unsigned char *)in.data();
   size_t n = in.size();
   size_t i = 0;

   out->reserve(out->size() + n);
   while (i < n) {
      const void *q = memchr(p + i, '|', n - i);
      size_t stop = q ? (size_t)((const unsigned char *)q - p) : n;
      out->append((const char *)p + i, stop - i);
      i = stop;
      if (i >= n) {
         break;
      }
      /*
       * An escape byte starts an escape only with two hexadecimal digits after it; the
       * bytes that break an escape off are copied and not looked at again.
       */
      int hi = i + 1 < n ? Escape_HexDigitValue(p[i + 1]) : -1;
      if (hi < 0) {
         size_t take = MIN(n - i, (size_t)2);
         out->append((const char *)p + i, take);
         i += take;
         continue;
      }
      int lo = i + 2 < n ? Escape_HexDigitValue(p[i + 2]) : -1;
      if (lo < 0) {
         size_t take = MIN(n - i, (size_t)3);
         out->append((const char *)p + i, take);
         i += take;
         continue;
      }
      out->push_back((char)(hi << 4 | lo));
      i += 3;
   }
}

void DictLLEscapeAppend(std::string_view in, std::string *out)
{
   const unsigned char *p = (const unsigned char *)in.data();
   size_t n = in.size();
   size_t i = 0;

   while (i < n) {
      size_t s = i;
      while (i < n && !Is(p[i], C_ESCAPE)) {
         i++;
      }
      out->append((const char *)p + s, i - s);
      if (i < n) {
         char e[3] = { '|', kHex[p[i] >> 4], kHex[p[i] & 0xF] };
         out->append(e, 3);
         i++;
      }
   }
}

void DictLLAppendLine(const char *name, std::string_view value, std::string *out)
{
   if (name != NULL) {
      DictLLAppendNamedLine(name, value, out);
      return;
   }
   out->append(value);
   out->push_back('\n');
}

void DictLLAppendNamedLine(std::string_view name, std::string_view value, std::string *out)
{
   out->append(name);
   out->append(" = \"", 4);
   DictLLEscapeAppend(value, out);
   out->append("\"\n", 2);
}

size_t DictLLLineLength(const char *buf, size_t size)
{
   const void *q = memchr(buf, '\n', size);
   return q ? (size_t)((const char *)q - buf) : size;
}

const char *DictLL_UnmarshalLine(const char *buf, size_t bufSize,
                                 char **line, char **name, char **value)
{
   if (bufSize == 0) {
      *line = *name = *value = NULL;
      return NULL;
   }
   size_t len = DictLLLineLength(buf, bufSize);
   const char *next = buf + len + (len < bufSize ? 1 : 0);
   // The CR of a CR LF is no part of the line, even when the data ends after it.
   if (len > 0 && buf[len - 1] == '\r') {
      len--;
   }
   SplitToOutputs(std::string_view(buf, len), line, name, value);
   return next;
}

int DictLL_ReadLine(FILE *stream, char **line, char **name, char **value)
{
   char *text = NULL;
   size_t length = 0;

   *line = *name = *value = NULL;
   switch (Util_ReadLine(stream, &text, 0, &length)) {
   case UTIL_READLINE_ERROR:
      return 0;
   case UTIL_READLINE_EOF:
      return 1;
   case UTIL_READLINE_LINE:
      SplitToOutputs(std::string_view(text, length), line, name, value);
      free(text);
      return 2;
   default:
      NOT_IMPLEMENTED();
   }
}

Bool DictLL_ReadUTF8BOM(FILE *stream)
{
   unsigned char b[3];

   if (stream == stdin) {
      return FALSE;
   }
   long start = ftell(stream);
   size_t got = fread(b, 1, 3, stream);
   if (got == 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) {
      return TRUE;
   }
   clearerr(stream);
   fseek(stream, start < 0 ? 0 : start, SEEK_SET);
   return FALSE;
}

Bool DictLL_MarshalLine(GrowBuf *output, const char *name, const char *value)
{
   std::string out;

   DictLLAppendLine(name, value ? value : "", &out);
   return GrowBuf_Append(output, out.data(), out.size());
}

Bool DictLL_WriteLine(FILE *stream, const char *name, const char *value)
{
   std::string out;

   try {
      DictLLAppendLine(name, value ? value : "", &out);
   } catch (const std::bad_alloc &) {
      errno = ENOMEM;
      return FALSE;
   }
   if (fwrite(out.data(), 1, out.size(), stream) != out.size()) {
      return FALSE;
   }
   return TRUE;
}
