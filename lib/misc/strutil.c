/*
 * String utilities.
 */
#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "bsd_vsnprintf.h"
#include "str.h"
#include "strutil.h"
#include "vm_assert.h"

#define STRUTIL_MEM_ALLOC() Panic("MEM_ALLOC %s:%d\n", __FILE__, __LINE__)

char *
StrUtil_GetNextToken(size_t *index, const char *str, const char *delimiters)
{
   size_t start;
   size_t length;
   char *token;

   str += *index;
   start = strspn(str, delimiters);
   if (str[start] == '\0') {
      *index += start;
      return NULL;
   }
   length = strcspn(str + start, delimiters);
   token = malloc(length + 1);
   if (token == NULL) {
      STRUTIL_MEM_ALLOC();
   }
   memcpy(token, str + start, length);
   token[length] = '\0';
   *index += start + length;
   return token;
}

Bool
StrUtil_GetNextIntToken(int32 *out, size_t *index, const char *str, const char *delimiters)
{
   char *token = StrUtil_GetNextToken(index, str, delimiters);
   Bool ok;

   if (token == NULL) {
      return FALSE;
   }
   ok = StrUtil_StrToInt(out, token);
   free(token);
   return ok;
}

Bool
StrUtil_GetNextUintToken(uint32 *out, size_t *index, const char *str,
                         const char *delimiters)
{
   char *token = StrUtil_GetNextToken(index, str, delimiters);
   Bool ok;

   if (token == NULL) {
      return FALSE;
   }
   ok = StrUtil_StrToUint(out, token);
   free(token);
   return ok;
}

Bool
StrUtil_GetNextInt64Token(int64 *out, size_t *index, const char *str,
                          const char *delimiters)
{
   char *token = StrUtil_GetNextToken(index, str, delimiters);
   Bool ok;

   if (token == NULL) {
      return FALSE;
   }
   ok = StrUtil_StrToInt64(out, token);
   free(token);
   return ok;
}

Bool
StrUtil_StrToInt(int32 *out, const char *str)
{
   char *end;
   long v;

   errno = 0;
   v = strtol(str, &end, 0);
   if (*end != '\0' || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) {
      return FALSE;
   }
   *out = (int32)v;
   return TRUE;
}

/*
 * strtoul over 32 bits: a leading '-' negates the magnitude modulo 2^32, as the C
 * library does for its own unsigned long; a magnitude beyond 32 bits is out of range.
 */
static Bool
StrUtilStrToUint32(uint32 *out, const char *str, int base, char **endOut)
{
   char *end;
   unsigned long v;
   const char *p = str;
   Bool negative;

   while (isspace((unsigned char)*p)) {
      p++;
   }
   negative = *p == '-';
   errno = 0;
   v = strtoul(str, &end, base);
   *endOut = end;
   if (errno == ERANGE) {
      return FALSE;
   }
   if (negative && end != str) {
      unsigned long magnitude = 0 - v;

      if (magnitude > UINT32_MAX) {
         return FALSE;
      }
      *out = (uint32)(0 - (uint32)magnitude);
      return TRUE;
   }
   if (v > UINT32_MAX) {
      return FALSE;
   }
   *out = (uint32)v;
   return TRUE;
}

Bool
StrUtil_StrToUint(uint32 *out, const char *str)
{
   char *end;
   uint32 v;

   if (!StrUtilStrToUint32(&v, str, 0, &end) || *end != '\0') {
      return FALSE;
   }
   *out = v;
   return TRUE;
}

Bool
StrUtil_StrToSize(size_t *out, const char *str)
{
   char *end;
   unsigned long v;

   errno = 0;
   v = strtoul(str, &end, 0);
   if (*end != '\0' || errno == ERANGE) {
      return FALSE;
   }
   *out = (size_t)v;
   return TRUE;
}

Bool
StrUtil_StrToInt64(int64 *out, const char *str)
{
   char *end;
   long long v;

   errno = 0;
   v = strtoll(str, &end, 0);
   if (*end != '\0' || errno == ERANGE) {
      return FALSE;
   }
   *out = (int64)v;
   return TRUE;
}

Bool
StrUtil_DecimalStrToUint(uint32 *out, const char **cursor)
{
   char *end;
   uint32 v;
   Bool ok = StrUtilStrToUint32(&v, *cursor, 10, &end);

   if (!ok || end == *cursor) {
      return FALSE;
   }
   *out = v;
   *cursor = end;
   return TRUE;
}

Bool
StrUtil_StartsWith(const char *s, const char *prefix)
{
   return strncmp(s, prefix, strlen(prefix)) == 0;
}

Bool
StrUtil_CaselessStartsWith(const char *s, const char *prefix)
{
   return strncasecmp(s, prefix, strlen(prefix)) == 0;
}

Bool
StrUtil_EndsWith(const char *s, const char *suffix)
{
   size_t sl = strlen(s);
   size_t xl = strlen(suffix);

   return xl <= sl && memcmp(s + sl - xl, suffix, xl) == 0;
}

size_t
StrUtil_LongestLineLength(const char *buf, size_t length)
{
   size_t longest = 0;
   const char *p = buf;
   const char *end = buf + length;

   while (p < end) {
      const char *nl = memchr(p, '\n', (size_t)(end - p));
      size_t line = nl != NULL ? (size_t)(nl - p) + 1 : (size_t)(end - p);

      if (line > longest) {
         longest = line;
      }
      p += line;
   }
   return longest;
}

char *
StrUtil_FormatSizeInBytes(uint64 size)
{
   const char *unitFmt;
   double value;
   unsigned precision = 1;
   double nearest;
   char *numFmt;
   char *num;
   char *result;

   if (size >= CONST64U(1) << 40) {
      unitFmt = "%s TB";
      value = (double)size / (double)(CONST64U(1) << 40);
   } else if (size >= CONST64U(1) << 30) {
      unitFmt = "%s GB";
      value = (double)size / (double)(CONST64U(1) << 30);
   } else if (size >= CONST64U(1) << 20) {
      unitFmt = "%s MB";
      value = (double)size / (double)(CONST64U(1) << 20);
   } else if (size >= 1024) {
      unitFmt = "%s KB";
      value = (double)size / 1024.0;
   } else {
      unitFmt = size == 1 ? "%s byte" : "%s bytes";
      value = (double)size;
      precision = 0;
   }
   nearest = floor(value + 0.5);
   if (fabs(value - nearest) < 0.01) {
      value = nearest;
      precision = 0;
   }

   numFmt = Str_Asprintf(NULL, "%%.%uf", precision);
   if (numFmt == NULL) {
      return NULL;
   }
   num = Str_Asprintf(NULL, numFmt, value);
   free(numFmt);
   if (num == NULL) {
      return NULL;
   }
   result = Str_Asprintf(NULL, unitFmt, num);
   free(num);
   return result;
}

Bool
StrUtil_GrowBufVPrintf(GrowBuf *buf, const char *fmt, va_list ap)
{
   if (buf->allocated < 128 && !GrowBuf_Enlarge(buf, 128)) {
      return FALSE;
   }
   for (;;) {
      size_t avail = buf->allocated - buf->size;
      char *out = (char *)buf->data + buf->size;
      va_list aq;
      int n;

      va_copy(aq, ap);
      n = avail > 0 ? bsd_vsnprintf(&out, avail, fmt, aq) : 0;
      va_end(aq);
      if (n < 0) {
         /* The engine itself failed; more room would not help. */
         return FALSE;
      }
      if (avail > 0 && (size_t)n < avail) {
         buf->size += (size_t)n;  /* the NUL stays outside the used size */
         return TRUE;
      }
      /* Knowing the full length, one enlargement is enough. */
      if (!GrowBuf_Enlarge(buf, MAX(buf->size + 128, buf->size + (size_t)n + 1))) {
         return FALSE;
      }
   }
}

Bool
StrUtil_GrowBufPrintf(GrowBuf *buf, const char *fmt, ...)
{
   va_list ap;
   Bool ok;

   va_start(ap, fmt);
   ok = StrUtil_GrowBufVPrintf(buf, fmt, ap);
   va_end(ap);
   return ok;
}

void
StrUtil_SafeGrowBufPrintf(GrowBuf *buf, const char *fmt, ...)
{
   va_list ap;
   Bool ok;

   va_start(ap, fmt);
   ok = StrUtil_GrowBufVPrintf(buf, fmt, ap);
   va_end(ap);
   if (!ok) {
      STRUTIL_MEM_ALLOC();
   }
}
