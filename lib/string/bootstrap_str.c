/*
 * TEMPORARY stand-in for the string module over the C library's printf, so that other
 * modules build before the library's own printf engine lands. The string module's owner
 * deletes this file.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "str.h"
#include "vm_assert.h"

/* Formats text through the C library's printf and does size-checked copies, joins and searches on
   byte strings. The bounded and allocating formatters funnel into Str_Vsnprintf and Str_Vasprintf,
   which report failure as -1 or NULL; Str_Sprintf and the Safe forms turn that failure into a
   Panic. The copying and joining calls take the size of the whole destination, not the room left
   in it. Allocated results come from vasprintf, so the caller releases them with free(). */
int Str_Vsnprintf(char *buf, size_t size, const char *fmt, va_list ap)
{
   int r;
   if (size == 0) {
      return -1;
   }
   r = vsnprintf(buf, size, fmt, ap);
   /* vsnprintf returns the length the full text needs, so a result equal to size is already
      truncated: "abcd" with size 4 gives 4, and the caller gets -1 with "abc" left in buf. */
   return (r >= 0 && (size_t)r < size) ? r : -1;
}

int Str_Snprintf(char *buf, size_t size, const char *fmt, ...)
{
   va_list ap; int r;
   va_start(ap, fmt); r = Str_Vsnprintf(buf, size, fmt, ap); va_end(ap);
   return r;
}

size_t Str_Sprintf(char *buf, size_t size, const char *fmt, ...)
{
   va_list ap; int r;
   va_start(ap, fmt); r = Str_Vsnprintf(buf, size, fmt, ap); va_end(ap);
   if (r < 0) {
      Panic("%s:%d Buffer too small 0x%x\n", __FILE__, __LINE__, 0);
   }
   return (size_t)r;
}

char *Str_Vasprintf(size_t *length, const char *fmt, va_list ap)
{
   char *s = NULL;
   int r = vasprintf(&s, fmt, ap);
   if (r < 0) {
      return NULL;
   }
   if (length) {
      *length = (size_t)r;
   }
   return s;
}

char *Str_Asprintf(size_t *length, const char *fmt, ...)
{
   va_list ap; char *s;
   va_start(ap, fmt); s = Str_Vasprintf(length, fmt, ap); va_end(ap);
   return s;
}

char *Str_SafeVasprintf(size_t *length, const char *fmt, va_list ap)
{
   char *s = Str_Vasprintf(length, fmt, ap);
   if (s == NULL) {
      Panic("NOT_IMPLEMENTED %s:%d\n", __FILE__, __LINE__);
   }
   return s;
}

char *Str_SafeAsprintf(size_t *length, const char *fmt, ...)
{
   va_list ap; char *s;
   va_start(ap, fmt); s = Str_SafeVasprintf(length, fmt, ap); va_end(ap);
   return s;
}

char *Str_Strcpy(char *dst, const char *src, size_t size)
{
   size_t n = strlen(src);
   if (n >= size) {
      Panic("%s:%d Buffer too small 0x%x\n", __FILE__, __LINE__, 0);
   }
   memcpy(dst, src, n + 1);
   return dst;
}

char *Str_Strcat(char *dst, const char *src, size_t size)
{
   size_t a = strlen(dst), b = strlen(src);
   /* The first test catches a sum that wraps; the second keeps a byte for the NUL. With size 6,
      "abc" plus "de" fits and "abc" plus "def" does not. */
   if (a + b < a || a + b >= size) {
      Panic("%s:%d Buffer too small 0x%x\n", __FILE__, __LINE__, 0);
   }
   memcpy(dst + a, src, b + 1);
   return dst;
}

char *Str_Strncat(char *dst, size_t size, const char *src, size_t n)
{
   size_t a = strlen(dst);
   if (!(a + n < size || a + strlen(src) < size)) {
      Panic("%s:%d Buffer too small 0x%x\n", __FILE__, __LINE__, 0);
   }
   return strncat(dst, src, n);
}

size_t Str_Strlen(const char *s, size_t maxLen)
{
   const char *e = memchr(s, '\0', maxLen);
   return e ? (size_t)(e - s) : maxLen;
}

char *Str_Strnstr(const char *buf, const char *sub, size_t maxLen)
{
   size_t blen = Str_Strlen(buf, maxLen), slen = strlen(sub), i;
   if (slen == 0) {
      return (char *)buf;
   }
   /* Adding slen to i, rather than subtracting it from blen, avoids an unsigned wrap when sub is
      longer than buf. */
   for (i = 0; i + slen <= blen; i++) {
      if (memcmp(buf + i, sub, slen) == 0) {
         return (char *)buf + i;
      }
   }
   return NULL;
}

char *Str_ToLower(char *s)
{
   char *p;
   for (p = s; *p; p++) { if (*p >= 'A' && *p <= 'Z') { *p += 'a' - 'A'; } }
   return s;
}

char *Str_ToUpper(char *s)
{
   char *p;
   for (p = s; *p; p++) { if (*p >= 'a' && *p <= 'z') { *p -= 'a' - 'A'; } }
   return s;
}
