/*
 * Internal interface of the printf engine, for the library's other formatters (the
 * message formatter formats against captured argument arrays with the same dialect).
 * Not part of the public API: C++ only, used inside the core library.
 */
#ifndef BSD_OUTPUT_INT_H
#define BSD_OUTPUT_INT_H

#ifndef __cplusplus
#error "bsd_output_int.h is for the library's C++ sources"
#endif

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#include "bsd_vsnprintf.h"

/* Argument types, as the positional scan assigns them (order matters: it is kept). */
enum BsdFmtArgType {
   BSDFMT_T_UNUSED,
   BSDFMT_TP_SHORT,
   BSDFMT_T_INT,
   BSDFMT_T_U_INT,
   BSDFMT_TP_INT,
   BSDFMT_T_LONG,
   BSDFMT_T_U_LONG,
   BSDFMT_TP_LONG,
   BSDFMT_T_LLONG,
   BSDFMT_T_U_LLONG,
   BSDFMT_TP_LLONG,
   BSDFMT_T_PTRDIFFT,
   BSDFMT_TP_PTRDIFFT,
   BSDFMT_T_SIZET,
   BSDFMT_TP_SIZET,
   BSDFMT_T_INTMAXT,
   BSDFMT_T_UINTMAXT,
   BSDFMT_TP_INTMAXT,
   BSDFMT_TP_VOID,
   BSDFMT_TP_CHAR,
   BSDFMT_TP_SCHAR,
   BSDFMT_T_DOUBLE,
   BSDFMT_T_LONG_DOUBLE,
   BSDFMT_T_WINT,
   BSDFMT_TP_WCHAR,
};

/* One argument value, wide enough for every type above. */
union BsdFmtArgValue {
   int intarg;
   unsigned int uintarg;
   long longarg;
   unsigned long ulongarg;
   long long llongarg;
   unsigned long long ullongarg;
   ptrdiff_t ptrdiffarg;
   size_t sizearg;
   intmax_t intmaxarg;
   uintmax_t uintmaxarg;
   void *pvoidarg;
   char *pchararg;
   signed char *pschararg;
   short *pshortarg;
   int *pintarg;
   long *plongarg;
   long long *pllongarg;
   ptrdiff_t *pptrdiffarg;
   size_t *psizearg;
   intmax_t *pintmaxarg;
   double doublearg;
   long double longdoublearg;
   wint_t wintarg;
   wchar_t *pwchararg;
};

/*
 * Where a formatter's arguments come from. Fetch gives argument number n (1-based) read
 * as type t; answering false fails the whole call with -1 (a type that does not fit, a
 * position beyond the arguments). Positional is called once, when the format first
 * names an argument by number ("n$"), with the whole format.
 */
class BsdFmtArgSource {
public:
   virtual ~BsdFmtArgSource() = default;
   virtual bool Fetch(int n, BsdFmtArgType t, BsdFmtArgValue *v) = 0;
   virtual void Positional(const char *fmt) {}
};

/* The engine with arguments from a source; results and modes as bsd_vsnprintf. */
int BsdFmt_Format(char **outbuf, size_t bufSize, const char *fmt, BsdFmtArgSource *src);

/*
 * Length of the longest prefix of the first len bytes of s that does not end inside a
 * UTF-8 character: only the last character is examined.
 */
size_t BsdFmtUTF8Cut(const char *s, size_t len);

/*
 * Writes the exponent part ("e+005") into out (room for 8 bytes) and returns its length:
 * the letter, the sign, then at least three digits.
 */
int BsdFmtExponent(char *out, int exponent, int letter);

/*
 * Converts a wide string (32-bit code points) to UTF-8 leniently (surrogates encoded as
 * they are, values beyond U+10FFFF as U+FFFD), at most maxBytes bytes when maxBytes >= 0,
 * always ending on a whole character. Returns a new NUL-terminated string (free()) and
 * its length, or NULL when memory runs out.
 */
char *BsdFmtWideToUTF8(const wchar_t *ws, int maxBytes, size_t *lenOut);

/*
 * One byte as a wide character in the current locale; -1 for -1 (end of file) and for a
 * byte that is not a whole character by itself.
 */
int BsdFmtByteToWide(int byte);

/*
 * The floating digit producer: the decimal digits of the finite, non-negative value,
 * correctly rounded to ndigits significant digits (mode 2) or ndigits fraction digits
 * (mode 3), trailing zeros dropped. digits needs BSDFMT_CVT_BUFSIZE bytes. Returns the
 * number of digits and stores the position of the decimal point (digits before it).
 */
enum { BSDFMT_CVT_BUFSIZE = 1600 };
int BsdFmtCvt(double value, int mode, int ndigits, int *decpt, char *digits);

#endif /* BSD_OUTPUT_INT_H */
