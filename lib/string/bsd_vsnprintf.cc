/*
 * The printf engine (see bsd_vsnprintf.h for the dialect).
 *
 * Output is gathered as up to eight (pointer, length) pieces that are copied into the
 * buffer together; the pieces may point at the format, at argument strings, at the
 * padding tables and at per-conversion scratch areas, so they are flushed at the end of
 * every conversion. Floating digits come from the standard library's correctly rounding
 * to_chars, which keeps no static state (the C library's ecvt/fcvt do).
 */
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <langinfo.h>
#include <wchar.h>

#include "bsd_output_int.h"

extern "C" {
// Turns a format string and its arguments into text, in a caller's buffer or in one it allocates.
// FormatCore walks the format, fetches each argument from a source object, and sends the pieces to
// a Sink that counts, truncates or grows. Integers, strings and characters meet at the layout
// step, while finite floating values are laid out in their own block. Arguments are read in order
// until the format first names one by number; the source is then given the whole format once,
// before any numbered fetch. Scratch areas last for one conversion, so each conversion that prints
// must flush before it ends.
const char blanks[16] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                         ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
// Sink::Pad takes up to 16 bytes at a time from a padding table, so both tables must hold at least
// 16. They need no NUL because every piece carries its length.
const char zeroes[16] = {'0', '0', '0', '0', '0', '0', '0', '0',
                         '0', '0', '0', '0', '0', '0', '0', '0'};
const char xdigs_lower[17] = "0123456789abcdef";
const char xdigs_upper[17] = "0123456789ABCDEF";
}

namespace {

/* Highest argument number a format may name; glibc's NL_ARGMAX. */
constexpr int kMaxArg = 4096;
// Enough for a 64-bit value in any base used here: octal needs 22 digits and a leading 0, and
// decimal needs 20 digits and at most 19 separators. Zeros asked for by a precision are never
// stored here; the sink pads them.
constexpr int kIntDigitsSize = 100;

// Flags and length modifiers of one conversion, reset for each '%'. A second h replaces SHORTINT
// with CHARINT, and a second l replaces LONGINT with LLONGINT. Where several length bits are set,
// the order of the tests in the integer cases decides which one wins.
enum : unsigned {
   ALT = 0x1,
   LADJUST = 0x2,
   ZEROPAD = 0x4,
   GROUPED = 0x8,
   FPT = 0x10,
   CHARINT = 0x20,
   SHORTINT = 0x40,
   LONGINT = 0x80,
   LLONGINT = 0x100,
   SIZET = 0x200,
   PTRDIFFT = 0x400,
   INTMAXT = 0x800,
};

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

/* Output sink: fixed (caller's buffer) or allocation mode. */
struct Sink {
   char *buf = nullptr;
   // Capacity of buf, including the byte for the final NUL. It grows in allocation mode and stays
   // at the caller's value in fixed mode.
   size_t size = 0;
   // Bytes already copied into buf. In fixed mode it never passes size - 1, so the terminator
   // always has a place.
   size_t stored = 0;
   bool alloc = false;
   bool error = false;
   // Length of the full output, including what did not fit. It is kept at or below INT_MAX so that
   // it can be returned as an int.
   long long total = 0;
   struct Piece {
      const char *p;
      size_t n;
   } iov[8];
   int iovcnt = 0;
   // Sum of the lengths queued in iov. Full() adds it to stored, so queued text counts as space
   // already used.
   size_t pending = 0;

   // Copies the queued pieces in order and empties the queue, even after an error. Whatever a
   // piece points at must stay alive and unchanged until this runs.
   void Flush()
   {
      if (iovcnt == 0) {
         return;
      }
      if (alloc) {
         if (!error && stored + pending + 1 > size) {
            // Rounds up to the next multiple of the current size that also leaves room for the
            // NUL: with size 64, 60 bytes stored and 10 pending, (60 + 10 + 64) / 64 is 2, so the
            // buffer becomes 128.
            size_t newSize = size * ((stored + pending + size) / size);
            char *nb = static_cast<char *>(realloc(buf, newSize));
            if (nb == nullptr) {
               // realloc leaves the old block valid when it fails, so buf is kept and the failure
               // path of FormatCore frees it.
               error = true;
            } else {
               buf = nb;
               size = newSize;
            }
         }
         if (!error) {
            for (int i = 0; i < iovcnt; i++) {
               memcpy(buf + stored, iov[i].p, iov[i].n);
               stored += iov[i].n;
            }
         }
      } else if (size > 0) {
         // One byte is held back for the NUL. The piece that crosses the limit is copied in part
         // and the pieces after it are dropped; their lengths are already in total.
         size_t room = size - 1 - stored;
         for (int i = 0; i < iovcnt && room > 0; i++) {
            size_t n = iov[i].n < room ? iov[i].n : room;
            memcpy(buf + stored, iov[i].p, n);
            stored += n;
            room -= n;
         }
      }
      iovcnt = 0;
      pending = 0;
   }

   /* In fixed mode, once the buffer is full only the count matters. */
   bool Full() const { return !alloc && stored + pending + 1 >= size; }

   // Queues a piece without copying it. The length is added to total before the check for a full
   // buffer, which is how a truncated call still returns the length of the whole text.
   void Print(const char *p, size_t n)
   {
      if (n == 0) {
         return;
      }
      // The first test also keeps the cast to a signed type in range. Passing INT_MAX sets error,
      // which makes the whole call return -1.
      if (n > static_cast<size_t>(INT_MAX) || total + static_cast<long long>(n) > INT_MAX) {
         error = true;
         return;
      }
      total += n;
      if (Full()) {
         return;
      }
      iov[iovcnt].p = p;
      iov[iovcnt].n = n;
      iovcnt++;
      pending += n;
      if (iovcnt == 8) {
         Flush();
      }
   }

   // Pads with n bytes taken from a 16-byte table. A zero or negative n does nothing, so callers
   // can pass width minus length without testing it.
   void Pad(long long n, const char *with)
   {
      if (n <= 0) {
         return;
      }
      if (total + n > INT_MAX) {
         error = true;
         return;
      }
      // Once the buffer is full the rest is only added to total, so a huge width costs no loop.
      // The same shortcut is taken inside the loop as soon as the buffer fills.
      if (Full()) {
         total += n;
         return;
      }
      while (n > 16) {
         Print(with, 16);
         n -= 16;
         if (Full()) {
            total += n;
            return;
         }
      }
      Print(with, static_cast<size_t>(n));
   }
};

/* Locale data, read once per call when first needed. */
struct LocaleInfo {
   bool haveDecimal = false;
   char decimalPoint = '.';
   bool haveGrouping = false;
   char thousandsSep = '\0';
   // Points at the C library's own locale data or at a literal, so it is never freed. Each byte is
   // a group size, starting from the rightmost group.
   const char *grouping = "";

   char Decimal()
   {
      if (!haveDecimal) {
         const char *d = nl_langinfo(RADIXCHAR);
         decimalPoint = (d != nullptr && *d != '\0') ? *d : '.';
         haveDecimal = true;
      }
      return decimalPoint;
   }

   void Grouping()
   {
      if (!haveGrouping) {
         const char *t = nl_langinfo(THOUSEP);
         thousandsSep = t != nullptr ? *t : '\0';
         const char *g = nl_langinfo(GROUPING);
         grouping = g != nullptr ? g : "";
         haveGrouping = true;
      }
   }
};

/* A group size that ends grouping: 127 (CHAR_MAX), or any non-positive byte. */
inline bool GroupEnds(char g) { return g <= 0 || g == 127; }

// Writes the digits backwards, ending just before cp, and returns the first one; no NUL is added.
// A value of 0 gives one digit.
char *UjtoaDecimal(uintmax_t val, char *cp, bool needgrp, char thousep, const char *grp)
{
   static const char pairs[201] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
   if (!needgrp) {
      // Two digits come from each division: 1234 first writes "34" and leaves 12, which the step
      // after the loop writes as one pair.
      while (val >= 100) {
         unsigned r = static_cast<unsigned>(val % 100);
         val /= 100;
         cp -= 2;
         cp[0] = pairs[2 * r];
         cp[1] = pairs[2 * r + 1];
      }
      if (val >= 10) {
         cp -= 2;
         cp[0] = pairs[2 * val];
         cp[1] = pairs[2 * val + 1];
      } else {
         *--cp = static_cast<char>('0' + val);
      }
      return cp;
   }
   int ndig = 0;
   do {
      *--cp = static_cast<char>('0' + val % 10);
      ndig++;
      // val still holds the digit just written, so val > 9 means more digits follow and no
      // separator is put in front of the number. With a group size of 3, 123456 becomes "123,456"
      // where the separator is a comma.
      if (ndig == *grp && !GroupEnds(*grp) && val > 9) {
         *--cp = thousep;
         ndig = 0;
         // The last size in the list repeats for all further groups, so the pointer stops before
         // the terminating NUL.
         if (grp[1] != '\0') {
            grp++;
         }
      }
      val /= 10;
   } while (val != 0);
   return cp;
}

} // namespace

/*
 * Integer digits right to left, ending at endp; 32-bit and 64-bit values take separate
 * routines so that the common case stays in 32-bit arithmetic.
 */
static char *
BsdFmtUjtoa(uintmax_t val, char *endp, int base, bool octzero, const char *xdigs,
            bool needgrp, char thousep, const char *grp)
{
   char *cp = endp;
   switch (base) {
   case 10:
      return UjtoaDecimal(val, cp, needgrp, thousep, grp);
   case 8:
      do {
         *--cp = static_cast<char>('0' + (val & 7));
         val >>= 3;
      } while (val);
      // The leading 0 is added only if the digits do not start with one: 8 gives "010", while 0
      // stays "0".
      if (octzero && *cp != '0') {
         *--cp = '0';
      }
      return cp;
   // Every base other than 10 and 8 lands here and is written as hexadecimal, four bits to a
   // digit.
   default:
      do {
         *--cp = xdigs[val & 15];
         val >>= 4;
      } while (val);
      return cp;
   }
}

// Handles plain decimal in 32-bit arithmetic and passes other bases and grouped numbers on to
// BsdFmtUjtoa. The caller must have checked that the value fits 32 bits.
static char *
BsdFmtUltoa(uint32_t val, char *endp, int base, bool octzero, const char *xdigs,
            bool needgrp, char thousep, const char *grp)
{
   char *cp = endp;
   if (base == 10 && !needgrp) {
      do {
         *--cp = static_cast<char>('0' + val % 10);
         val /= 10;
      } while (val != 0);
      return cp;
   }
   return BsdFmtUjtoa(val, endp, base, octzero, xdigs, needgrp, thousep, grp);
}

size_t
BsdFmtUTF8Cut(const char *s, size_t len)
{
   if (len == 0) {
      return 0;
   }
   size_t i = len - 1;
   // Steps back over continuation bytes (binary 10xxxxxx) to the byte that starts the last
   // character.
   while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) {
      i--;
   }
   signed char lead = static_cast<signed char>(s[i]);
   if (lead >= 0) {
      return len;  // ASCII is always complete
   }
   size_t k = len - i;
   // A lead byte of a k-byte character has k one bits and then a zero, so the arithmetic shift by
   // 7 - k leaves exactly -2. For C3 A9, k is 2 and C3 (-61) shifted by 5 gives -2, so it is
   // complete; C3 alone is shifted by 6, gives -1 and is cut off. The test on k keeps the shift
   // count from going negative.
   if (k > 7 || (lead >> (7 - k)) != -2) {
      return i;
   }
   return len;
}

int
BsdFmtExponent(char *out, int exponent, int letter)
{
   char *p = out;
   *p++ = static_cast<char>(letter);
   unsigned e;
   if (exponent < 0) {
      *p++ = '-';
      // Widening before the negation keeps INT_MIN from overflowing.
      e = static_cast<unsigned>(-(long long)exponent);
   } else {
      *p++ = '+';
      e = static_cast<unsigned>(exponent);
   }
   char tmp[12];
   char *t = tmp + sizeof tmp;
   do {
      *--t = static_cast<char>('0' + e % 10);
      e /= 10;
   } while (e != 0);
   size_t n = tmp + sizeof tmp - t;
   // Fills up to three digits: 5 has one digit, gets two zeros and comes out as "e+005". Longer
   // exponents are written in full.
   for (size_t z = n; z < 3; z++) {
      *p++ = '0';
   }
   memcpy(p, t, n);
   p += n;
   return static_cast<int>(p - out);
}

char *
BsdFmtWideToUTF8(const wchar_t *ws, int maxBytes, size_t *lenOut)
{
   size_t n = wcslen(ws);
   // Four bytes is the most one code point takes. The string is measured with wcslen first, so it
   // must be NUL-terminated even when maxBytes is small.
   size_t room = n * 4;
   if (maxBytes >= 0 && static_cast<size_t>(maxBytes) < room) {
      room = static_cast<size_t>(maxBytes);
   }
   char *out = static_cast<char *>(malloc(room + 4));
   if (out == nullptr) {
      return nullptr;
   }
   size_t len = 0;
   for (size_t i = 0; i < n; i++) {
      uint32_t c = static_cast<uint32_t>(ws[i]);
      unsigned char tmp[4];
      size_t k;
      if (c > 0x10FFFF) {
         c = 0xFFFD;
      }
      if (c < 0x80) {
         tmp[0] = static_cast<unsigned char>(c);
         k = 1;
      } else if (c < 0x800) {
         tmp[0] = static_cast<unsigned char>(0xC0 | (c >> 6));
         tmp[1] = static_cast<unsigned char>(0x80 | (c & 0x3F));
         k = 2;
      } else if (c < 0x10000) {
         // A value in this range gives three bytes: U+20AC becomes E2 82 AC. Surrogates fall in
         // the range too and are encoded without a check.
         tmp[0] = static_cast<unsigned char>(0xE0 | (c >> 12));
         tmp[1] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
         tmp[2] = static_cast<unsigned char>(0x80 | (c & 0x3F));
         k = 3;
      } else {
         tmp[0] = static_cast<unsigned char>(0xF0 | (c >> 18));
         tmp[1] = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
         tmp[2] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
         tmp[3] = static_cast<unsigned char>(0x80 | (c & 0x3F));
         k = 4;
      }
      // Stops before a character that would not fit whole. With maxBytes 4 and two three-byte
      // characters, only the first is written and the length is 3.
      if (len + k > room) {
         break;
      }
      memcpy(out + len, tmp, k);
      len += k;
   }
   out[len] = '\0';
   *lenOut = len;
   return out;
}

int
BsdFmtByteToWide(int byte)
{
   if (byte == -1) {
      return -1;
   }
   /* mbrtowc with a state of our own: mbtowc's hidden state is shared by all threads. */
   char b = static_cast<char>(byte);
   wchar_t wc;
   mbstate_t st;
   memset(&st, 0, sizeof st);
   size_t r = mbrtowc(&wc, &b, 1, &st);
   // The two values mean an invalid byte and the start of a longer character; neither is a whole
   // character.
   if (r == static_cast<size_t>(-1) || r == static_cast<size_t>(-2)) {
      return -1;
   }
   return r == 0 ? 0 : static_cast<int>(wc);
}

int
BsdFmtCvt(double value, int mode, int ndigits, int *decpt, char *digits)
{
   /*
    * A double's exact decimal expansion has at most 767 significant digits and 1074
    * fraction digits; asking for more only appends zeros, which are dropped anyway.
    */
   char tmp[BSDFMT_CVT_BUFSIZE];
   int nd = 0;
   if (mode == 2) {
      int prec = ndigits - 1;
      // Scientific form has one digit before the point, so ndigits significant digits need ndigits
      // - 1 after it. For 1234.5 and 3 digits the text is "1.23e+03", which gives the digits "123"
      // and a decimal point position of 4.
      if (prec < 0) {
         prec = 0;
      }
      if (prec > 780) {
         prec = 780;
      }
      auto r = std::to_chars(tmp, tmp + sizeof tmp, value, std::chars_format::scientific, prec);
      const char *p = tmp;
      while (p < r.ptr && *p != 'e') {
         if (*p != '.') {
            digits[nd++] = *p;
         }
         p++;
      }
      int exp = 0;
      if (p < r.ptr) {
         // from_chars accepts a minus sign but not a plus, so the plus is skipped by hand.
         std::from_chars(p[1] == '+' ? p + 2 : p + 1, r.ptr, exp);
      }
      *decpt = exp + 1;
      // Zero is reported as no digits at all, with the point after one place. Callers test for a
      // count of 0 and print the "0" themselves.
      if (value == 0) {
         nd = 0;
         *decpt = 1;
      }
   } else {
      // With the cap, the longest text is 309 integer digits, a point and 1080 fraction digits,
      // which fits in BSDFMT_CVT_BUFSIZE.
      int prec = ndigits < 0 ? 0 : (ndigits > 1080 ? 1080 : ndigits);
      auto r = std::to_chars(tmp, tmp + sizeof tmp, value, std::chars_format::fixed, prec);
      const char *p = tmp;
      int intDigits = 0;
      while (p < r.ptr && *p != '.') {
         intDigits++;
         p++;
      }
      if (intDigits == 1 && tmp[0] == '0') {
         /* Below 1: the leading fraction zeros only move the decimal point. */
         int dp = 0;
         p = (p < r.ptr) ? p + 1 : p;
         // Each skipped zero moves the point one place left: 0.05 with 3 fraction digits is
         // "0.050", which gives the digits "5" after trimming and a position of -1.
         while (p < r.ptr && *p == '0') {
            dp--;
            p++;
         }
         while (p < r.ptr) {
            digits[nd++] = *p++;
         }
         *decpt = nd == 0 ? 0 : dp;
      } else {
         // The point is left out of the digit string and only its position is kept: 12.5 with 2
         // fraction digits becomes "125" with position 2.
         memcpy(digits, tmp, intDigits);
         nd = intDigits;
         if (p < r.ptr) {
            p++;
            while (p < r.ptr) {
               digits[nd++] = *p++;
            }
         }
         *decpt = intDigits;
      }
   }
   // Dropped zeros may belong to the integer part: 100 becomes "1" with position 3, and the caller
   // must put the two zeros back.
   while (nd > 0 && digits[nd - 1] == '0') {
      nd--;
   }
   digits[nd] = '\0';
   return nd;
}

namespace {

/* Arguments from a C argument list, read in order or, once positions appear, by table. */
class VaSource {
public:
   explicit VaSource(va_list ap)
   {
      // Two copies are kept because a list can only be read forwards: ap_ serves reads in order,
      // and orig_ stays at the first argument in case a table has to be built later.
      va_copy(ap_, ap);
      va_copy(orig_, ap);
   }
   ~VaSource()
   {
      va_end(ap_);
      va_end(orig_);
      // table_ is null, the in-place array or a heap block; only the last needs freeing, and
      // free() accepts null.
      if (table_ != local_) {
         free(table_);
      }
   }
   // Copying is ruled out because table_ may point into the object itself or own a heap block.
   VaSource(const VaSource &) = delete;
   VaSource &operator=(const VaSource &) = delete;

   // Without a table, n is ignored and the next argument is read, so the caller must ask for 1, 2,
   // 3 and so on. With a table, t is ignored, because the type was settled when the table was
   // filled.
   inline bool Fetch(int n, BsdFmtArgType t, BsdFmtArgValue *v)
   {
      if (table_ != nullptr) {
         if (n < 1 || n > tableMax_) {
            return false;
         }
         *v = table_[n];
         return true;
      }
      if (failed_) {
         return false;
      }
      Read(ap_, t, v);
      return true;
   }

   void Positional(const char *fmt);

private:
   static void Read(va_list &ap, BsdFmtArgType t, BsdFmtArgValue *v);

   va_list ap_;
   va_list orig_;
   BsdFmtArgValue local_[8];
   // Null until Positional succeeds. Entry 0 is left unfilled, so that argument numbers index the
   // table directly.
   BsdFmtArgValue *table_ = nullptr;
   int tableMax_ = 0;
   bool failed_ = false;
};

/* By reference: va_list is an array on some ABIs and a structure on others. */
void
VaSource::Read(va_list &ap, BsdFmtArgType t, BsdFmtArgValue *v)
{
   switch (t) {
   case BSDFMT_T_INT: v->intarg = va_arg(ap, int); break;
   case BSDFMT_T_U_INT: v->uintarg = va_arg(ap, unsigned int); break;
   case BSDFMT_T_LONG: v->longarg = va_arg(ap, long); break;
   case BSDFMT_T_U_LONG: v->ulongarg = va_arg(ap, unsigned long); break;
   case BSDFMT_T_LLONG: v->llongarg = va_arg(ap, long long); break;
   case BSDFMT_T_U_LLONG: v->ullongarg = va_arg(ap, unsigned long long); break;
   case BSDFMT_T_PTRDIFFT: v->ptrdiffarg = va_arg(ap, ptrdiff_t); break;
   case BSDFMT_T_SIZET: v->sizearg = va_arg(ap, size_t); break;
   case BSDFMT_T_INTMAXT: v->intmaxarg = va_arg(ap, intmax_t); break;
   case BSDFMT_T_UINTMAXT: v->uintmaxarg = va_arg(ap, uintmax_t); break;
   case BSDFMT_T_DOUBLE: v->doublearg = va_arg(ap, double); break;
   case BSDFMT_T_LONG_DOUBLE: v->longdoublearg = va_arg(ap, long double); break;
   case BSDFMT_T_WINT: v->wintarg = va_arg(ap, wint_t); break;
   case BSDFMT_TP_SHORT: v->pshortarg = va_arg(ap, short *); break;
   case BSDFMT_TP_INT: v->pintarg = va_arg(ap, int *); break;
   case BSDFMT_TP_LONG: v->plongarg = va_arg(ap, long *); break;
   case BSDFMT_TP_LLONG: v->pllongarg = va_arg(ap, long long *); break;
   case BSDFMT_TP_PTRDIFFT: v->pptrdiffarg = va_arg(ap, ptrdiff_t *); break;
   case BSDFMT_TP_SIZET: v->psizearg = va_arg(ap, size_t *); break;
   case BSDFMT_TP_INTMAXT: v->pintmaxarg = va_arg(ap, intmax_t *); break;
   case BSDFMT_TP_VOID: v->pvoidarg = va_arg(ap, void *); break;
   case BSDFMT_TP_CHAR: v->pchararg = va_arg(ap, char *); break;
   case BSDFMT_TP_SCHAR: v->pschararg = va_arg(ap, signed char *); break;
   case BSDFMT_TP_WCHAR: v->pwchararg = va_arg(ap, wchar_t *); break;
   case BSDFMT_T_UNUSED:
   default:
      /* A number no conversion uses is taken as one 32-bit word. */
      v->intarg = va_arg(ap, int);
      break;
   }
}

/* Type table of the positional scan: 8 entries in place, then on the heap. */
class TypeTable {
public:
   ~TypeTable()
   {
      if (types_ != local_) {
         free(types_);
      }
   }
   void Set(int n, BsdFmtArgType t)
   {
      // Grows to at least double the size, or to n + 1 if that is more. Numbers 1 to 7 fit in
      // place; from 8 entries, number 20 goes straight to 21.
      if (n >= size_) {
         int newSize = 2 * size_ > n + 1 ? 2 * size_ : n + 1;
         BsdFmtArgType *nt;
         if (types_ == local_) {
            nt = static_cast<BsdFmtArgType *>(malloc(newSize * sizeof *nt));
            if (nt != nullptr) {
               memcpy(nt, local_, size_ * sizeof *nt);
            }
         } else {
            nt = static_cast<BsdFmtArgType *>(realloc(types_, newSize * sizeof *nt));
         }
         if (nt == nullptr) {
            abort();  // no memory for the argument tables: nothing sensible is left to do
         }
         // Numbers that no conversion has named must read as unused, since the caller walks every
         // number up to the highest.
         for (int i = size_; i < newSize; i++) {
            nt[i] = BSDFMT_T_UNUSED;
         }
         types_ = nt;
         size_ = newSize;
      }
      // If several conversions name the same number, the last one in the format decides its type.
      types_[n] = t;
      if (n > max_) {
         max_ = n;
      }
   }
   BsdFmtArgType Get(int n) const { return types_[n]; }
   int Max() const { return max_; }

private:
   BsdFmtArgType local_[8] = {};
   BsdFmtArgType *types_ = local_;
   int size_ = 8;
   int max_ = 0;
};

/* Reads a decimal number; false when it would pass INT_MAX. */
inline bool
ReadNumber(const char *&fmt, int &out)
{
   long long n = 0;
   while (IsDigit(*fmt)) {
      n = 10 * n + (*fmt - '0');
      // Checking after every digit keeps n small enough that the next multiplication cannot
      // overflow a long long.
      if (n > INT_MAX) {
         return false;
      }
      fmt++;
   }
   out = static_cast<int>(n);
   return true;
}

/*
 * Assigns every argument number of the format the type its conversion reads; mirrors
 * the engine's own parse, argument numbering included. False for a malformed position.
 */
bool
FindArguments(const char *fmt, TypeTable &tt)
{
   int nextarg = 1;
   auto add = [&](BsdFmtArgType t) -> bool {
      if (nextarg > kMaxArg) {
         return false;
      }
      tt.Set(nextarg++, t);
      return true;
   };
   // Handles the text after a '*'. Digits belong to the star only when '$' follows; otherwise fmt
   // is left alone and the digits are scanned again as a width.
   auto star = [&]() -> bool {
      const char *cp = fmt;
      int n;
      if (!ReadNumber(cp, n)) {
         return false;
      }
      if (*cp == '$') {
         if (n < 1 || n > kMaxArg) {
            return false;
         }
         tt.Set(n, BSDFMT_T_INT);
         fmt = cp + 1;
         return true;
      }
      return add(BSDFMT_T_INT);
   };

   for (;;) {
      fmt = strchrnul(fmt, '%');
      if (*fmt == '\0') {
         return true;
      }
      fmt++;
      unsigned flags = 0;
      char ch;
   rflag:
      ch = *fmt++;
   reswitch:
      switch (ch) {
      case ' ': case '#': case '-': case '+': case '\'': case '0':
         goto rflag;
      case '*':
         if (!star()) {
            return false;
         }
         goto rflag;
      case '.':
         if ((ch = *fmt++) == '*') {
            if (!star()) {
               return false;
            }
            goto rflag;
         }
         // The digits of a precision take no argument, so they are skipped and the character after
         // them is looked at next.
         while (IsDigit(ch)) {
            ch = *fmt++;
         }
         goto reswitch;
      case '1': case '2': case '3': case '4': case '5':
      case '6': case '7': case '8': case '9': {
         int n;
         fmt--;
         if (!ReadNumber(fmt, n)) {
            return false;
         }
         ch = *fmt++;
         if (ch == '$') {
            if (n > kMaxArg) {
               return false;
            }
            // The position sets the counter, so later conversions without a number carry on from
            // it: in "%2$d %d" the second one reads argument 3.
            nextarg = n;
            goto rflag;
         }
         goto reswitch;
      }
      case 'h':
         if (flags & SHORTINT) {
            flags = (flags & ~SHORTINT) | CHARINT;
         } else {
            flags |= SHORTINT;
         }
         goto rflag;
      case 'I':
         if (fmt[0] == '6' && fmt[1] == '4') {
            fmt += 2;
            flags |= LLONGINT;
         } else if (fmt[0] == '3' && fmt[1] == '2') {
            fmt += 2;
         } else {
            flags |= SIZET;
         }
         goto rflag;
      case 'j': flags |= INTMAXT; goto rflag;
      case 'l':
         if (flags & LONGINT) {
            flags = (flags & ~LONGINT) | LLONGINT;
         } else {
            flags |= LONGINT;
         }
         goto rflag;
      case 'L': case 'q': flags |= LLONGINT; goto rflag;
      case 't': flags |= PTRDIFFT; goto rflag;
      case 'z': case 'Z': flags |= SIZET; goto rflag;
      case 'C': flags |= LONGINT; [[fallthrough]];
      case 'c':
         if (!add(flags & LONGINT ? BSDFMT_T_WINT : BSDFMT_T_INT)) return false;
         break;
      case 'D': flags |= LONGINT; [[fallthrough]];
      case 'd': case 'i': {
         BsdFmtArgType t = flags & INTMAXT ? BSDFMT_T_INTMAXT
                         : flags & SIZET ? BSDFMT_T_SIZET
                         : flags & PTRDIFFT ? BSDFMT_T_PTRDIFFT
                         : flags & LLONGINT ? BSDFMT_T_LLONG
                         : flags & LONGINT ? BSDFMT_T_LONG : BSDFMT_T_INT;
         if (!add(t)) return false;
         break;
      }
      case 'e': case 'E': case 'f': case 'F': case 'g': case 'G':
         if (!add(flags & LLONGINT ? BSDFMT_T_LONG_DOUBLE : BSDFMT_T_DOUBLE)) return false;
         break;
      case 'n': {
         BsdFmtArgType t = flags & INTMAXT ? BSDFMT_TP_INTMAXT
                         : flags & SIZET ? BSDFMT_TP_SIZET
                         : flags & PTRDIFFT ? BSDFMT_TP_PTRDIFFT
                         : flags & LLONGINT ? BSDFMT_TP_LLONG
                         : flags & LONGINT ? BSDFMT_TP_LONG
                         : flags & SHORTINT ? BSDFMT_TP_SHORT
                         : flags & CHARINT ? BSDFMT_TP_SCHAR : BSDFMT_TP_INT;
         if (!add(t)) return false;
         break;
      }
      case 'O': case 'U': flags |= LONGINT; [[fallthrough]];
      case 'o': case 'u': case 'x': case 'X': {
         BsdFmtArgType t = flags & INTMAXT ? BSDFMT_T_UINTMAXT
                         : flags & SIZET ? BSDFMT_T_SIZET
                         : flags & PTRDIFFT ? BSDFMT_T_PTRDIFFT
                         : flags & LLONGINT ? BSDFMT_T_U_LLONG
                         : flags & LONGINT ? BSDFMT_T_U_LONG : BSDFMT_T_U_INT;
         if (!add(t)) return false;
         break;
      }
      case 'p':
         if (!add(BSDFMT_TP_VOID)) return false;
         break;
      case 'S': flags |= LONGINT; [[fallthrough]];
      case 's':
         if (!add(flags & LONGINT ? BSDFMT_TP_WCHAR : BSDFMT_TP_CHAR)) return false;
         break;
      // The format ends inside a conversion. FormatCore prints nothing for it and fetches no
      // value, so no type is recorded.
      case '\0':
         return true;
      default:
         break;
      }
   }
}

void
VaSource::Positional(const char *fmt)
{
   // Runs its work at most once. A failure is only noted here; the caller learns of it when the
   // next Fetch returns false.
   if (table_ != nullptr || failed_) {
      return;
   }
   TypeTable tt;
   if (!FindArguments(fmt, tt)) {
      failed_ = true;
      return;
   }
   int max = tt.Max();
   if (max + 1 <= 8) {
      table_ = local_;
   } else {
      table_ = static_cast<BsdFmtArgValue *>(malloc((max + 1) * sizeof *table_));
      if (table_ == nullptr) {
         abort();  // as for the type table
      }
   }
   // A va_list cannot skip ahead, so every number up to the highest is read in order with its
   // recorded type. For "%2$s %1$d" the int is read first and the pointer second. Arguments
   // already taken through ap_ are read again from the start.
   for (int n = 1; n <= max; n++) {
      Read(orig_, tt.Get(n), &table_[n]);
   }
   tableMax_ = max;
}

/* Forwards to a caller's source (the message formatter's argument arrays). */
class VirtualSource {
public:
   explicit VirtualSource(BsdFmtArgSource *s) : s_(s) {}
   bool Fetch(int n, BsdFmtArgType t, BsdFmtArgValue *v) { return s_->Fetch(n, t, v); }
   void Positional(const char *fmt) { s_->Positional(fmt); }

private:
   // Borrowed from the caller, never deleted here.
   BsdFmtArgSource *s_;
};

/* Frees the per-call heap blocks (converted wide strings) however the call ends. */
struct Scratch {
   char *wide = nullptr;
   ~Scratch() { free(wide); }
};

// The core of both entry points, built once for each source type, so fetches from a va_list need
// no virtual call. It returns the full length even when a fixed buffer truncated the text, and -1
// on failure. In allocation mode *outbuf is set only on success.
template <class Src>
int
FormatCore(char **outbuf, size_t bufSize, const char *fmt0, Src &src)
{
   Sink sink;
   LocaleInfo loc;
   Scratch scratch;
   const char *fmt = fmt0;
   int nextarg = 1;
   bool positional = false;

   // A null *outbuf selects allocation mode, and bufSize is then ignored.
   if (*outbuf == nullptr) {
      size_t len = strlen(fmt0);
      sink.alloc = true;
      // Starts at a multiple of 64 above the format's length: 10 gives 64, and 64 gives 128. An
      // empty format needs only the NUL. The size must not be 0, because Flush divides by it.
      sink.size = len == 0 ? 1 : ((len + 64) & ~static_cast<size_t>(63));
      sink.buf = static_cast<char *>(malloc(sink.size));
      if (sink.buf == nullptr) {
         return -1;
      }
   } else {
      sink.buf = *outbuf;
      sink.size = bufSize;
   }

   // One value shared by all fetches of the call, so it must be used before the next fetch
   // overwrites it.
   BsdFmtArgValue v;
   auto fetch = [&](int n, BsdFmtArgType t) -> bool { return src.Fetch(n, t, &v); };
   auto goPositional = [&]() {
      if (!positional) {
         positional = true;
         src.Positional(fmt0);
      }
   };

   for (;;) {
      const char *lit = fmt;
      fmt = strchrnul(fmt, '%');
      if (fmt != lit) {
         // Literal text may stay queued after this step, because it points into the format, which
         // outlives the call.
         sink.Print(lit, fmt - lit);
      }
      if (*fmt == '\0') {
         break;
      }
      fmt++;

      unsigned flags = 0;
      int width = 0;
      int prec = -1;
      char sign = '\0';
      char ox[2] = {0, 0};
      char ch;
      const char *cp = nullptr;
      size_t size = 0;
      int dprec = 0;
      // This buffer and oneChar belong to one pass of the loop, and queued pieces may point into
      // them, which is why the layout step flushes.
      char intBuf[kIntDigitsSize];
      char oneChar[MB_LEN_MAX > 8 ? MB_LEN_MAX : 8];
      int base = 10;
      uintmax_t uj = 0;
      const char *xdigs = xdigs_lower;
      bool grouped = false;

      auto star = [&](int &out) -> bool {
         const char *p = fmt;
         int n;
         if (!ReadNumber(p, n)) {
            return false;
         }
         if (*p == '$') {
            // The lower bound matters here: "*0$" and "*$" both reach this test with 0. A position
            // right after '%' cannot be 0, since a leading '0' is taken as a flag.
            if (n < 1 || n > kMaxArg) {
               return false;
            }
            // The table must exist before a numbered fetch, because a source reading in order
            // would return the wrong argument.
            goPositional();
            fmt = p + 1;
            if (!fetch(n, BSDFMT_T_INT)) {
               return false;
            }
         } else if (!fetch(nextarg++, BSDFMT_T_INT)) {
            return false;
         }
         out = v.intarg;
         return true;
      };

   rflag:
      ch = *fmt++;
      switch (ch) {
      case ' ':
         // A '+' seen earlier wins over a space; a '+' seen later overwrites it.
         if (sign == '\0') {
            sign = ' ';
         }
         goto rflag;
      case '#':
         flags |= ALT;
         goto rflag;
      case '*':
         // The failure exits in this switch flush first, so that literal text queued before the
         // bad conversion still reaches a fixed buffer.
         if (!star(width)) {
            { sink.Flush(); goto fail; }
         }
         if (width < 0) {
            // A negative width means left alignment with the positive width, but INT_MIN has no
            // positive counterpart in an int.
            if (width == INT_MIN) {
               { sink.Flush(); goto fail; }
            }
            flags |= LADJUST;
            width = -width;
         }
         goto rflag;
      case '-':
         flags |= LADJUST;
         goto rflag;
      case '+':
         sign = '+';
         goto rflag;
      case '\'':
         flags |= GROUPED;
         goto rflag;
      case '.':
         if (*fmt == '*') {
            fmt++;
            int p;
            if (!star(p)) {
               { sink.Flush(); goto fail; }
            }
            // A negative precision passed as an argument counts as none given.
            prec = p < 0 ? -1 : p;
            goto rflag;
         }
         if (!ReadNumber(fmt, prec)) {
            { sink.Flush(); goto fail; }
         }
         goto rflag;
      case '0':
         flags |= ZEROPAD;
         goto rflag;
      case '1': case '2': case '3': case '4': case '5':
      case '6': case '7': case '8': case '9': {
         int n;
         // Steps back so that ReadNumber sees the first digit too. The number is a position if '$'
         // follows and a width if not.
         fmt--;
         if (!ReadNumber(fmt, n)) {
            { sink.Flush(); goto fail; }
         }
         if (*fmt == '$') {
            fmt++;
            if (n > kMaxArg) {
               { sink.Flush(); goto fail; }
            }
            goPositional();
            nextarg = n;
            goto rflag;
         }
         width = n;
         goto rflag;
      }
      case 'h':
         if (flags & SHORTINT) {
            flags = (flags & ~SHORTINT) | CHARINT;
         } else {
            flags |= SHORTINT;
         }
         goto rflag;
      case 'I':
         if (fmt[0] == '6' && fmt[1] == '4') {
            fmt += 2;
            flags |= LLONGINT;
         } else if (fmt[0] == '3' && fmt[1] == '2') {
            fmt += 2;
         } else {
            flags |= SIZET;
         }
         goto rflag;
      case 'j':
         flags |= INTMAXT;
         goto rflag;
      case 'l':
         if (flags & LONGINT) {
            flags = (flags & ~LONGINT) | LLONGINT;
         } else {
            flags |= LONGINT;
         }
         goto rflag;
      case 'L':
      case 'q':
         flags |= LLONGINT;
         goto rflag;
      case 't':
         flags |= PTRDIFFT;
         goto rflag;
      case 'z':
      case 'Z':
         flags |= SIZET;
         goto rflag;

      case 'C':
         flags |= LONGINT;
         [[fallthrough]];
      case 'c':
         if (flags & LONGINT) {
            if (!fetch(nextarg++, BSDFMT_T_WINT)) {
               { sink.Flush(); goto fail; }
            }
            mbstate_t mbs;
            memset(&mbs, 0, sizeof mbs);
            // Uses the locale's encoding with a fresh conversion state. A wide character the
            // locale cannot express fails the whole call.
            size = wcrtomb(oneChar, static_cast<wchar_t>(v.wintarg), &mbs);
            if (size == static_cast<size_t>(-1)) {
               { sink.Flush(); goto fail; }
            }
         } else {
            if (!fetch(nextarg++, BSDFMT_T_INT)) {
               { sink.Flush(); goto fail; }
            }
            // A NUL character is printed and counted like any other, because the size is set to 1
            // rather than measured.
            oneChar[0] = static_cast<char>(v.intarg);
            size = 1;
         }
         cp = oneChar;
         sign = '\0';
         break;

      case 'D':
         flags |= LONGINT;
         [[fallthrough]];
      case 'd':
      case 'i': {
         intmax_t sj;
         bool unsignedSize = false;
         if (flags & INTMAXT) {
            if (!fetch(nextarg++, BSDFMT_T_INTMAXT)) { sink.Flush(); goto fail; }
            sj = v.intmaxarg;
         } else if (flags & SIZET) {
            if (!fetch(nextarg++, BSDFMT_T_SIZET)) { sink.Flush(); goto fail; }
            uj = v.sizearg;
            unsignedSize = true;
            sj = 0;
         } else if (flags & PTRDIFFT) {
            if (!fetch(nextarg++, BSDFMT_T_PTRDIFFT)) { sink.Flush(); goto fail; }
            sj = v.ptrdiffarg;
         } else if (flags & LLONGINT) {
            if (!fetch(nextarg++, BSDFMT_T_LLONG)) { sink.Flush(); goto fail; }
            sj = v.llongarg;
         } else if (flags & LONGINT) {
            if (!fetch(nextarg++, BSDFMT_T_LONG)) { sink.Flush(); goto fail; }
            sj = v.longarg;
         } else {
            if (!fetch(nextarg++, BSDFMT_T_INT)) { sink.Flush(); goto fail; }
            // The argument arrives as an int and is cut back to the named width: 300 under "%hhd"
            // prints 44.
            sj = (flags & CHARINT) ? static_cast<signed char>(v.intarg)
               : (flags & SHORTINT) ? static_cast<short>(v.intarg) : v.intarg;
         }
         if (unsignedSize) {
            /* Sizes are unsigned even under d and i. */
            sign = '\0';
         } else if (sj < 0) {
            // Negating in the unsigned type gives the right magnitude for the most negative value
            // too, which has no positive form in the signed type.
            uj = 0 - static_cast<uintmax_t>(sj);
            sign = '-';
         } else {
            uj = static_cast<uintmax_t>(sj);
         }
         base = 10;
         grouped = (flags & GROUPED) != 0;
         goto number;
      }

      case 'e': case 'E': case 'f': case 'F': case 'g': case 'G':
         goto floating;

      case 'n': {
         // total also covers text still queued and text that did not fit, so the count is the
         // length the output would have in a large enough buffer.
         long long count = sink.total;
         if (flags & INTMAXT) {
            if (!fetch(nextarg++, BSDFMT_TP_INTMAXT)) { sink.Flush(); goto fail; }
            *v.pintmaxarg = count;
         } else if (flags & SIZET) {
            if (!fetch(nextarg++, BSDFMT_TP_SIZET)) { sink.Flush(); goto fail; }
            *v.psizearg = static_cast<size_t>(count);
         } else if (flags & PTRDIFFT) {
            if (!fetch(nextarg++, BSDFMT_TP_PTRDIFFT)) { sink.Flush(); goto fail; }
            *v.pptrdiffarg = static_cast<ptrdiff_t>(count);
         } else if (flags & LLONGINT) {
            if (!fetch(nextarg++, BSDFMT_TP_LLONG)) { sink.Flush(); goto fail; }
            *v.pllongarg = count;
         } else if (flags & LONGINT) {
            if (!fetch(nextarg++, BSDFMT_TP_LONG)) { sink.Flush(); goto fail; }
            *v.plongarg = static_cast<long>(count);
         } else if (flags & SHORTINT) {
            if (!fetch(nextarg++, BSDFMT_TP_SHORT)) { sink.Flush(); goto fail; }
            *v.pshortarg = static_cast<short>(count);
         } else if (flags & CHARINT) {
            if (!fetch(nextarg++, BSDFMT_TP_SCHAR)) { sink.Flush(); goto fail; }
            *v.pschararg = static_cast<signed char>(count);
         } else {
            if (!fetch(nextarg++, BSDFMT_TP_INT)) { sink.Flush(); goto fail; }
            *v.pintarg = static_cast<int>(count);
         }
         continue;  // prints nothing
      }

      case 'O':
      case 'U':
         flags |= LONGINT;
         [[fallthrough]];
      case 'o':
      case 'u':
      case 'x':
      case 'X':
         if (flags & INTMAXT) {
            if (!fetch(nextarg++, BSDFMT_T_UINTMAXT)) { sink.Flush(); goto fail; }
            uj = v.uintmaxarg;
         } else if (flags & SIZET) {
            if (!fetch(nextarg++, BSDFMT_T_SIZET)) { sink.Flush(); goto fail; }
            uj = v.sizearg;
         } else if (flags & PTRDIFFT) {
            if (!fetch(nextarg++, BSDFMT_T_PTRDIFFT)) { sink.Flush(); goto fail; }
            // Widening as a signed value first fills the upper bits, so -1 prints as all ones
            // whatever the size of ptrdiff_t.
            uj = static_cast<uintmax_t>(static_cast<intmax_t>(v.ptrdiffarg));
         } else if (flags & LLONGINT) {
            if (!fetch(nextarg++, BSDFMT_T_U_LLONG)) { sink.Flush(); goto fail; }
            uj = v.ullongarg;
         } else if (flags & LONGINT) {
            if (!fetch(nextarg++, BSDFMT_T_U_LONG)) { sink.Flush(); goto fail; }
            uj = v.ulongarg;
         } else {
            if (!fetch(nextarg++, BSDFMT_T_U_INT)) { sink.Flush(); goto fail; }
            uj = (flags & CHARINT) ? static_cast<unsigned char>(v.uintarg)
               : (flags & SHORTINT) ? static_cast<unsigned short>(v.uintarg) : v.uintarg;
         }
         if (ch == 'u' || ch == 'U') {
            base = 10;
            grouped = (flags & GROUPED) != 0;
         } else if (ch == 'o' || ch == 'O') {
            base = 8;
         } else {
            base = 16;
            xdigs = ch == 'X' ? xdigs_upper : xdigs_lower;
            // Zero gets no 0x prefix. A zero in ox[1] means no prefix, and the layout step tests
            // just that byte.
            if ((flags & ALT) && uj != 0) {
               ox[1] = ch;
            }
         }
         sign = '\0';
         goto number;

      case 'p':
         if (!fetch(nextarg++, BSDFMT_TP_VOID)) { sink.Flush(); goto fail; }
         uj = reinterpret_cast<uintptr_t>(v.pvoidarg);
         base = 16;
         xdigs = xdigs_upper;
         sign = '\0';
         // Pointers print as bare uppercase hexadecimal digits; '#' adds nothing to them.
         flags &= ~ALT;
         goto number;

      case 'S':
         flags |= LONGINT;
         [[fallthrough]];
      case 's':
         if (flags & LONGINT) {
            if (!fetch(nextarg++, BSDFMT_TP_WCHAR)) { sink.Flush(); goto fail; }
            // The text of an earlier wide conversion can go now, since that conversion flushed its
            // pieces before it ended.
            free(scratch.wide);
            scratch.wide = nullptr;
            if (v.pwchararg == nullptr) {
               cp = "(null)";
            } else {
               size_t wl;
               scratch.wide = BsdFmtWideToUTF8(v.pwchararg, prec, &wl);
               if (scratch.wide == nullptr) {
                  { sink.Flush(); goto fail; }
               }
               cp = scratch.wide;
            }
         } else {
            if (!fetch(nextarg++, BSDFMT_TP_CHAR)) { sink.Flush(); goto fail; }
            cp = v.pchararg != nullptr ? v.pchararg : "(null)";
         }
         if (prec >= 0) {
            // The search stops at prec bytes, so an argument with a precision needs no NUL within
            // that range.
            const char *nul = static_cast<const char *>(memchr(cp, '\0', prec));
            size = nul != nullptr ? nul - cp : static_cast<size_t>(prec);
            // The precision counts bytes, but a character is never split: "%.2s" of the bytes 61
            // C3 A9 finds 2 bytes and prints only the first.
            size = BsdFmtUTF8Cut(cp, size);
         } else {
            size = strlen(cp);
         }
         sign = '\0';
         break;

      case '\0':
         goto done;  // a '%' at the very end prints nothing

      default:
         /* "%%", "%a" and unknown letters print themselves and take no argument. */
         oneChar[0] = ch;
         cp = oneChar;
         size = 1;
         sign = '\0';
         break;
      }
      goto layout;

   number:
      /* A precision cancels zero padding; 0 with precision 0 has no digits. */
      if ((dprec = prec) >= 0) {
         flags &= ~ZEROPAD;
      }
      {
         char *endp = intBuf + sizeof intBuf;
         cp = endp;
         // With '#', octal prints a single 0 even for value 0 with precision 0; in the other cases
         // that pair leaves size at 0.
         if (uj != 0 || prec != 0 || ((flags & ALT) && base == 8)) {
            bool needgrp = false;
            if (grouped) {
               loc.Grouping();
               needgrp = loc.thousandsSep != '\0';
            }
            if (uj <= UINT32_MAX) {
               cp = BsdFmtUltoa(static_cast<uint32_t>(uj), endp, base, (flags & ALT) != 0,
                                xdigs, needgrp, loc.thousandsSep, loc.grouping);
            } else {
               cp = BsdFmtUjtoa(uj, endp, base, (flags & ALT) != 0, xdigs, needgrp,
                                loc.thousandsSep, loc.grouping);
            }
         }
         size = endp - cp;
      }
      goto layout;

   floating: {
      double d;
      if (flags & LLONGINT) {
         if (!fetch(nextarg++, BSDFMT_T_LONG_DOUBLE)) { sink.Flush(); goto fail; }
         // The argument must be read at its own type to keep the list in step. The digits are then
         // produced from a double, so any extra precision is lost.
         d = static_cast<double>(v.longdoublearg);
      } else {
         if (!fetch(nextarg++, BSDFMT_T_DOUBLE)) { sink.Flush(); goto fail; }
         d = v.doublearg;
      }
      bool upper = ch == 'E' || ch == 'F' || ch == 'G';
      if (std::isinf(d) || std::isnan(d)) {
         if (std::isinf(d) && d < 0) {
            sign = '-';
         }
         cp = std::isnan(d) ? (upper ? "NAN" : "nan") : (upper ? "INF" : "inf");
         size = 3;
         // Infinities and NaNs are padded with blanks. dprec is still 0 on this path, so the
         // layout step adds no zeros for a precision.
         flags &= ~ZEROPAD;
         goto layout;
      }
      // Testing the sign bit rather than d < 0 keeps the minus of -0.0. BsdFmtCvt needs a value
      // that is not negative.
      if (std::signbit(d)) {
         sign = '-';
         d = -d;
      }

      char digits[BSDFMT_CVT_BUFSIZE];
      int decpt;
      int ndig;
      bool eStyle;
      long long fracDigits;
      char expLetter = (ch == 'E' || ch == 'G') ? 'E' : 'e';
      if (ch == 'e' || ch == 'E') {
         int p = prec < 0 ? 6 : prec;
         // One digit stands before the point, hence p + 1. The largest precision is passed
         // unchanged because adding 1 would overflow.
         ndig = BsdFmtCvt(d, 2, p == INT_MAX ? INT_MAX : p + 1, &decpt, digits);
         eStyle = true;
         fracDigits = p;
      } else if (ch == 'f' || ch == 'F') {
         int p = prec < 0 ? 6 : prec;
         ndig = BsdFmtCvt(d, 3, p, &decpt, digits);
         eStyle = false;
         fracDigits = p;
      } else {
         int P = prec < 0 ? 6 : (prec == 0 ? 1 : prec);
         ndig = BsdFmtCvt(d, 2, P, &decpt, digits);
         int X = decpt - 1;
         // The g forms use fixed notation for exponents from -4 up to P - 1. With P at 6, 0.0001
         // has X = -4 and prints as "0.0001", while 1234567 has X = 6 and prints as
         // "1.23457e+006".
         if (-4 <= X && X < P) {
            eStyle = false;
            // Without '#' only the digits that remain after trimming are shown: 100 has one digit
            // and position 3, so no fraction is printed. With '#' the zeros up to P significant
            // digits stay.
            fracDigits = (flags & ALT) ? P - (X + 1) : (ndig - decpt > 0 ? ndig - decpt : 0);
         } else {
            eStyle = true;
            fracDigits = (flags & ALT) ? P - 1 : (ndig - 1 > 0 ? ndig - 1 : 0);
         }
      }
      char point = loc.Decimal();
      bool showPoint = fracDigits > 0 || (flags & ALT);

      /* The number's length decides the padding, so lay it out in two passes. */
      char expBuf[16];
      int expLen = 0;
      char groupBuf[2 * 320 + 8];
      const char *intPart = nullptr;
      long long intLen = 0;      // digits taken from the digit string
      long long intZeros = 0;    // zeros after them, before the point
      long long lead = 0, mid = 0, trail = 0;
      long long numSize;
      if (eStyle) {
         // Zero has no digits, so its exponent is set to 0 instead of being derived from the
         // point's position.
         expLen = BsdFmtExponent(expBuf, ndig == 0 ? 0 : decpt - 1, expLetter);
         mid = ndig > 1 ? ndig - 1 : 0;
         trail = fracDigits - mid;
         numSize = 1 + (showPoint ? 1 : 0) + fracDigits + expLen;
      } else {
         if (decpt <= 0 || ndig == 0) {
            intPart = "0";
            intLen = 1;
         } else {
            intPart = digits;
            intLen = decpt < ndig ? decpt : ndig;
            // Restores zeros that BsdFmtCvt trimmed from the integer part: the digit "1" with
            // position 3 gives two zeros, printed as "100".
            intZeros = decpt - intLen;
         }
         if ((flags & GROUPED) && intPart == digits) {
            loc.Grouping();
            // A double has at most 309 integer digits, and a separator after every digit would at
            // most double that, so the scratch area holds the result.
            if (loc.thousandsSep != '\0' && decpt < 320) {
               /* Group the whole integer part into a scratch area, right to left. */
               char *end = groupBuf + sizeof groupBuf;
               char *g = end;
               const char *grp = loc.grouping;
               int nd = 0;
               for (int i = decpt - 1; i >= 0; i--) {
                  *--g = i < ndig ? digits[i] : '0';
                  nd++;
                  if (nd == *grp && !GroupEnds(*grp) && i > 0) {
                     *--g = loc.thousandsSep;
                     nd = 0;
                     if (grp[1] != '\0') {
                        grp++;
                     }
                  }
               }
               // Zeros trimmed from the integer part are already in the grouped text, so intZeros
               // must be cleared or they would be printed twice.
               intPart = g;
               intLen = end - g;
               intZeros = 0;
            }
         }
         if (decpt < 0 && ndig > 0) {
            // Zeros between the point and the first digit. For 0.05 under "%.3f" the position is
            // -1, so lead, mid and trail are 1 each and the output is "0.050".
            lead = -static_cast<long long>(decpt) < fracDigits ? -decpt : fracDigits;
         }
         mid = ndig > 0 ? ndig - (decpt > 0 ? decpt : 0) : 0;
         if (mid < 0) {
            mid = 0;
         }
         trail = fracDigits - lead - mid;
         numSize = intLen + intZeros + (showPoint ? 1 : 0) + fracDigits;
      }
      if (trail < 0) {
         trail = 0;
      }
      long long realsz = numSize + (sign ? 1 : 0);
      // A very large precision ends here with -1 before any part of the number is printed.
      if (realsz > INT_MAX) {
         { sink.Flush(); goto fail; }
      }
      if ((flags & (LADJUST | ZEROPAD)) == 0) {
         sink.Pad(width - realsz, blanks);
      }
      if (sign) {
         sink.Print(&sign, 1);
      }
      // Zero padding goes after the sign and blank padding before it, so "%06.1f" of -2.5 gives
      // "-002.5".
      if ((flags & (LADJUST | ZEROPAD)) == ZEROPAD) {
         sink.Pad(width - realsz, zeroes);
      }
      if (eStyle) {
         sink.Print(ndig > 0 ? digits : "0", 1);
         if (showPoint) {
            sink.Print(&point, 1);
         }
         sink.Print(digits + 1, mid);
         sink.Pad(trail, zeroes);
         sink.Print(expBuf, expLen);
      } else {
         sink.Print(intPart, intLen);
         sink.Pad(intZeros, zeroes);
         if (showPoint) {
            sink.Print(&point, 1);
         }
         sink.Pad(lead, zeroes);
         sink.Print(digits + (decpt > 0 ? decpt : 0), mid);
         sink.Pad(trail, zeroes);
      }
      if (flags & LADJUST) {
         sink.Pad(width - realsz, blanks);
      }
      // digits, expBuf and groupBuf go out of scope with this block, so their pieces must be
      // copied now.
      sink.Flush();
      if (sink.error) {
         { sink.Flush(); goto fail; }
      }
      continue;
   }

   layout: {
      // A precision sets the least number of digits. For 5 under "%+8.3d" the length is 3 plus 1
      // for the sign, so the output is four blanks, "+", two zeros and "5".
      long long realsz = dprec > static_cast<long long>(size) ? dprec : size;
      if (sign) {
         realsz++;
      }
      if (ox[1]) {
         realsz += 2;
      }
      if ((flags & (LADJUST | ZEROPAD)) == 0) {
         sink.Pad(width - realsz, blanks);
      }
      if (sign) {
         sink.Print(&sign, 1);
      }
      if (ox[1]) {
         ox[0] = '0';
         sink.Print(ox, 2);
      }
      // The zeros go between the 0x prefix and the digits: 255 under "%#08x" has length 4 and
      // prints as "0x0000ff".
      if ((flags & (LADJUST | ZEROPAD)) == ZEROPAD) {
         sink.Pad(width - realsz, zeroes);
      }
      sink.Pad(dprec - static_cast<long long>(size), zeroes);
      sink.Print(cp, size);
      if (flags & LADJUST) {
         sink.Pad(width - realsz, blanks);
      }
      // Must come before the next pass of the loop, which reuses oneChar, intBuf, sign and ox.
      sink.Flush();
      if (sink.error) {
         { sink.Flush(); goto fail; }
      }
   }
   }

done:
   sink.Flush();
   if (sink.error) {
      goto fail;
   }
   // Flush keeps stored below size, so the NUL fits without growing the buffer. In allocation mode
   // the block now belongs to the caller.
   if (sink.alloc) {
      sink.buf[sink.stored] = '\0';
      *outbuf = sink.buf;
   } else if (sink.size > 0) {
      sink.buf[sink.stored] = '\0';
   }
   return static_cast<int>(sink.total);

// Allocated output is dropped as a whole, while a fixed buffer keeps the text stored before the
// failure. A fixed buffer of size 0 is never touched.
fail:
   if (sink.alloc) {
      free(sink.buf);
   } else if (sink.size > 0) {
      /* Leave what was stored terminated, so a caller never reads stale bytes. */
      sink.iovcnt = 0;
      sink.buf[sink.stored] = '\0';
   }
   return -1;
}

} // namespace

// Runs the engine on a caller's own argument source. The source is used only during the call and
// stays the caller's property.
int
BsdFmt_Format(char **outbuf, size_t bufSize, const char *fmt, BsdFmtArgSource *src)
{
   VirtualSource vs(src);
   return FormatCore(outbuf, bufSize, fmt, vs);
}

extern "C" int
bsd_vsnprintf(char **outbuf, size_t bufSize, const char *fmt, va_list ap)
{
   // The source works on copies of ap, so the caller's list is not advanced and the caller still
   // ends it with va_end.
   VaSource src(ap);
   return FormatCore(outbuf, bufSize, fmt, src);
}
