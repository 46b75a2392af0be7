/*
 * Bounded and allocating string functions over the library's printf engine.
 *
 * An output that does not fit is cut at a UTF-8 character boundary: a reader of the
 * buffer never meets half a character that the formatting itself produced.
 */
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "bsd_vsnprintf.h"
#include "str.h"
#include "vm_assert.h"

/* Caller's code address for the "Buffer too small" panics (low 32 bits, as "0x%x"). */
#define STR_CALLER() ((unsigned)(uintptr_t)__builtin_return_address(0))

#define STR_TOO_SMALL() \
   Panic("%s:%d Buffer too small 0x%x\n", __FILE__, __LINE__, STR_CALLER())

int
Str_Vsnprintf(char *str, size_t size, const char *format, va_list ap)
{
   char *buf = str;
   int retval;
   size_t end;
   size_t n;

   if (size == 0 || str == NULL) {
      return -1;
   }
   retval = bsd_vsnprintf(&buf, size, format, ap);
   if (retval >= 0 && (size_t)retval < size) {
      return retval;
   }

   /*
    * The output was cut (or the engine failed part way, in which case only what it
    * stored counts). Drop a final character that the cut left incomplete.
    */
   end = retval < 0 ? strnlen(str, size - 1) : size - 1;
   if (end > 0) {
      size_t k;
      signed char lead;

      n = end - 1;
      while (n > 0 && ((unsigned char)str[n] & 0xC0) == 0x80) {
         n--;
      }
      k = end - n;
      lead = (signed char)str[n];
      if (lead < 0 && (k > 7 || (lead >> (7 - k)) != -2)) {
         end = n;
      }
   }
   str[end] = '\0';
   return -1;
}

int
Str_Snprintf(char *str, size_t size, const char *format, ...)
{
   va_list ap;
   int retval;

   va_start(ap, format);
   retval = Str_Vsnprintf(str, size, format, ap);
   va_end(ap);
   return retval;
}

size_t
Str_Sprintf(char *str, size_t size, const char *format, ...)
{
   va_list ap;
   int retval;

   va_start(ap, format);
   retval = Str_Vsnprintf(str, size, format, ap);
   va_end(ap);
   if (retval == -1) {
      STR_TOO_SMALL();
   }
   return (size_t)retval;
}

static char *
StrVasprintfInternal(size_t *length, const char *format, va_list ap, Bool assertOnFailure)
{
   char *buf = NULL;
   int len = bsd_vsnprintf(&buf, 0, format, ap);

   if (len < 0) {
      if (assertOnFailure) {
         Panic("NOT_IMPLEMENTED %s:%d\n", __FILE__, __LINE__);
      }
      return NULL;
   }
   if (length != NULL) {
      *length = (size_t)len;
   }
   return buf;
}

char *
Str_Vasprintf(size_t *length, const char *format, va_list ap)
{
   return StrVasprintfInternal(length, format, ap, FALSE);
}

char *
Str_Asprintf(size_t *length, const char *format, ...)
{
   va_list ap;
   char *s;

   va_start(ap, format);
   s = StrVasprintfInternal(length, format, ap, FALSE);
   va_end(ap);
   return s;
}

char *
Str_SafeVasprintf(size_t *length, const char *format, va_list ap)
{
   return StrVasprintfInternal(length, format, ap, TRUE);
}

char *
Str_SafeAsprintf(size_t *length, const char *format, ...)
{
   va_list ap;
   char *s;

   va_start(ap, format);
   s = StrVasprintfInternal(length, format, ap, TRUE);
   va_end(ap);
   return s;
}

char *
Str_Strcpy(char *dst, const char *src, size_t size)
{
   size_t len = strlen(src);

   if (len >= size) {
      STR_TOO_SMALL();
   }
   return memcpy(dst, src, len + 1);
}

char *
Str_Strcat(char *dst, const char *src, size_t size)
{
   size_t a = strlen(dst);
   size_t b = strlen(src);

   if (a + b < a || a + b >= size) {
      STR_TOO_SMALL();
   }
   memcpy(dst + a, src, b + 1);
   return dst;
}

char *
Str_Strncat(char *dst, size_t size, const char *src, size_t n)
{
   size_t a = strlen(dst);

   /*
    * Either the bound or the source's own length must fit. The tests are written so
    * that they neither wrap around nor read the source past the room there is.
    */
   if (a >= size || (n >= size - a && strnlen(src, size - a) >= size - a)) {
      STR_TOO_SMALL();
   }
   return strncat(dst, src, n);
}

size_t
Str_Strlen(const char *src, size_t maxLen)
{
   const char *nul = memchr(src, '\0', maxLen);

   return nul != NULL ? (size_t)(nul - src) : maxLen;
}

char *
Str_Strnstr(const char *src, const char *sub, size_t maxLen)
{
   size_t end = Str_Strlen(src, maxLen);
   size_t subLen = strlen(sub);
   const char *p = src;
   const char *last;

   if (subLen == 0) {
      return (char *)src;
   }
   if (subLen > end) {
      return NULL;
   }
   last = src + (end - subLen);
   while (p <= last) {
      p = memchr(p, sub[0], (size_t)(last - p) + 1);
      if (p == NULL) {
         return NULL;
      }
      if (memcmp(p + 1, sub + 1, subLen - 1) == 0) {
         return (char *)p;
      }
      p++;
   }
   return NULL;
}

char *
Str_ToLower(char *string)
{
   char *p;

   for (p = string; *p != '\0'; p++) {
      if (*p >= 'A' && *p <= 'Z') {
         *p = (char)(*p - 'A' + 'a');
      }
   }
   return string;
}

char *
Str_ToUpper(char *string)
{
   char *p;

   for (p = string; *p != '\0'; p++) {
      if (*p >= 'a' && *p <= 'z') {
         *p = (char)(*p - 'a' + 'A');
      }
   }
   return string;
}

wchar_t *
Str_WideCopy(wchar_t *dst, const wchar_t *src, size_t size)
{
   size_t len = wcslen(src);

   if (len >= size) {
      STR_TOO_SMALL();
   }
   return wmemcpy(dst, src, len + 1);
}

wchar_t *
Str_WideCat(wchar_t *dst, const wchar_t *src, size_t size)
{
   size_t a = wcslen(dst);
   size_t b = wcslen(src);

   if (a + b < a || a + b >= size) {
      STR_TOO_SMALL();
   }
   wmemcpy(dst + a, src, b + 1);
   return dst;
}

wchar_t *
Str_WideNCat(wchar_t *dst, size_t size, const wchar_t *src, size_t n)
{
   size_t a = wcslen(dst);

   if (a >= size || (n >= size - a && wcsnlen(src, size - a) >= size - a)) {
      STR_TOO_SMALL();
   }
   return wcsncat(dst, src, n);
}

int
Str_WideVsnprintf(wchar_t *str, size_t size, const wchar_t *format, va_list ap)
{
   int retval;

   if (size == 0) {
      return -1;
   }
   retval = vswprintf(str, size, format, ap);
   if (retval >= 0 && (size_t)retval < size) {
      return retval;
   }
   str[size - 1] = L'\0';
   return -1;
}

int
Str_WideSnprintf(wchar_t *str, size_t size, const wchar_t *format, ...)
{
   va_list ap;
   int retval;

   va_start(ap, format);
   retval = Str_WideVsnprintf(str, size, format, ap);
   va_end(ap);
   return retval;
}

int
Str_WideSprintf(wchar_t *str, size_t size, const wchar_t *format, ...)
{
   va_list ap;
   int retval;

   va_start(ap, format);
   retval = Str_WideVsnprintf(str, size, format, ap);
   va_end(ap);
   if (retval == -1) {
      STR_TOO_SMALL();
   }
   return retval;
}

static wchar_t *
StrWideVasprintfInternal(size_t *length, const wchar_t *format, va_list ap,
                         Bool assertOnFailure)
{
   size_t cap = 2 * wcslen(format);
   wchar_t *buf = NULL;
   int retval;

   if (cap == 0) {
      cap = 2;
   }
   for (;;) {
      va_list aq;
      wchar_t *nb;

      /*
       * vswprintf answers -1 both for "too small" and for a conversion it cannot make;
       * only the first is cured by a larger buffer, so stop on the second.
       */
      if (cap > (size_t)INT_MAX / sizeof *buf) {
         goto fail;
      }
      nb = realloc(buf, cap * sizeof *buf);
      if (nb == NULL) {
         goto fail;
      }
      buf = nb;
      errno = 0;
      va_copy(aq, ap);
      retval = Str_WideVsnprintf(buf, cap, format, aq);
      va_end(aq);
      if (retval >= 0) {
         break;
      }
      if (errno == EILSEQ || errno == EINVAL) {
         goto fail;
      }
      cap *= 2;
   }
   if (length != NULL) {
      *length = (size_t)retval;
   }
   return buf;

fail:
   free(buf);
   if (assertOnFailure) {
      Panic("NOT_IMPLEMENTED %s:%d\n", __FILE__, __LINE__);
   }
   return NULL;
}

wchar_t *
Str_WideVasprintf(size_t *length, const wchar_t *format, va_list ap)
{
   return StrWideVasprintfInternal(length, format, ap, FALSE);
}

wchar_t *
Str_WideAsprintf(size_t *length, const wchar_t *format, ...)
{
   va_list ap;
   wchar_t *s;

   va_start(ap, format);
   s = StrWideVasprintfInternal(length, format, ap, FALSE);
   va_end(ap);
   return s;
}

wchar_t *
Str_WideSafeVasprintf(size_t *length, const wchar_t *format, va_list ap)
{
   return StrWideVasprintfInternal(length, format, ap, TRUE);
}

wchar_t *
Str_WideSafeAsprintf(size_t *length, const wchar_t *format, ...)
{
   va_list ap;
   wchar_t *s;

   va_start(ap, format);
   s = StrWideVasprintfInternal(length, format, ap, TRUE);
   va_end(ap);
   return s;
}
