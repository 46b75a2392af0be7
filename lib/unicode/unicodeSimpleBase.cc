/*
 * Unicode strings in and out of byte strings: allocation, encoding for other code sets,
 * copies into caller buffers and size estimates.
 */
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include "codeset.h"
#include "escape.h"
#include "log.h"
#include "safeAlloc.h"
#include "str.h"
#include "unicodeBase.h"
#include "unicodeTypes.h"
#include "vm_assert.h"

// Moves text between caller byte strings in a chosen encoding and heap strings held as UTF-8, and
// estimates the room an encoded copy needs. Inward conversions meet in UnicodeAllocInternal and
// outward allocating ones in UnicodeGetAllocBytesInternal; both turn the default encoding into a
// concrete one before choosing a path. Outward, US-ASCII, UTF-8 and little-endian UTF-16 have
// paths of their own, and other encodings go through the generic converter under the name from
// Unicode_EncodingEnumToName. An inward conversion that fails ends in Panic, while text the target
// encoding can't hold comes back as NULL or FALSE. No state is kept between calls.
#define ZV_UNICODE_SOURCE "lib/unicode/unicodeSimpleBase"

/*
 * Conversion into a Unicode: strict (mode 0, the first invalid sequence fails) or
 * substituting (every invalid sequence replaced). NULL when the conversion failed.
 */
static Unicode
UnicodeAllocInternal(const void *buffer, ssize_t lengthInBytes, UnicodeEncoding encoding,
                     bool strict)
{
   char *out = NULL;
   size_t outLen = 0;

   ASSERT(buffer != NULL);
   encoding = Unicode_ResolveEncoding(encoding);
   if (lengthInBytes < 0) {
      lengthInBytes = Unicode_LengthInBytes(buffer, encoding);
   }
   if (strict) {
      switch (encoding) {
      case STRING_ENCODING_US_ASCII:
      case STRING_ENCODING_UTF8:
         if (!Unicode_IsBufferValid(buffer, lengthInBytes, encoding)) {
            return NULL;
         }
         return Util_SafeStrndup((const char *)buffer, (size_t)lengthInBytes);
      case STRING_ENCODING_UTF16_LE:
         if (!CodeSet_Utf16leToUtf8((const char *)buffer, (size_t)lengthInBytes, &out,
                                    &outLen)) {
            return NULL;
         }
         return out;
      default:
         break;
      }
   }
   if (!CodeSet_GenericToGeneric(Unicode_EncodingEnumToName(encoding), (const char *)buffer,
                                 (size_t)lengthInBytes, "UTF-8",
                                 strict ? CSGTG_NORMAL : CSGTG_TRANSLIT, &out, &outLen)) {
      return NULL;
   }
   return out;
}

// A NULL buffer gives NULL, which lets Unicode_AllocList pass NULL entries straight through. Any
// other failure ends in Panic, so callers with a non-NULL buffer need not test the result. The
// length is measured here because the failure message needs it too.
extern "C" Unicode
Unicode_AllocWithLength(const void *buffer, ssize_t lengthInBytes, UnicodeEncoding encoding)
{
   Unicode result;

   if (buffer == NULL) {
      return NULL;
   }
   encoding = Unicode_ResolveEncoding(encoding);
   if (lengthInBytes < 0) {
      lengthInBytes = Unicode_LengthInBytes(buffer, encoding);
   }
   result = UnicodeAllocInternal(buffer, lengthInBytes, encoding, false);
   if (result == NULL) {
      char *escaped = Unicode_EscapeBuffer(buffer, lengthInBytes, STRING_ENCODING_UTF8);

      Log("%s: Error: Couldn't convert invalid buffer [%s] from %s to Unicode.\n",
          "Unicode_AllocWithLength", escaped ? escaped : "(couldn't escape bytes)",
          Unicode_EncodingEnumToName(encoding));
      free(escaped);
      Panic("PANIC %s:%d\n", ZV_UNICODE_SOURCE, __LINE__);
   }
   return result;
}

extern "C" Unicode
Unicode_Duplicate(ConstUnicode str)
{
   return Util_SafeStrdup(str);
}

extern "C" void
Unicode_Free(Unicode str)
{
   free(str);
}

// A negative length counts the entries and the closing NULL, so {"a", "b", NULL} gives three slots
// and the copy can be freed with -1 as well. A list with an explicit length may hold NULL in the
// middle; free it with that same length, since Unicode_FreeList with -1 stops at the first NULL.
extern "C" Unicode *
Unicode_AllocList(char **srcList, ssize_t length, UnicodeEncoding encoding)
{
   Unicode *dst;

   if (srcList == NULL) {
      return NULL;
   }
   if (length < 0) {
      length = 0;
      while (srcList[length] != NULL) {
         length++;
      }
      length++;   /* the terminating NULL entry */
   }
   // At least one slot is requested so that the allocation is never zero bytes. With length 0 that
   // slot is not filled in, so such a list must be freed with length 0, not -1.
   dst = (Unicode *)Util_SafeMalloc(sizeof *dst * (length ? length : 1));
   for (ssize_t i = 0; i < length; i++) {
      dst[i] = Unicode_AllocWithLength(srcList[i], -1, encoding);
   }
   return dst;
}

extern "C" void
Unicode_FreeList(Unicode *list, ssize_t length)
{
   if (list == NULL) {
      return;
   }
   if (length < 0) {
      for (ssize_t i = 0; list[i] != NULL; i++) {
         free(list[i]);
      }
   } else {
      for (ssize_t i = 0; i < length; i++) {
         free(list[i]);
      }
   }
   free(list);
}

extern "C" utf16_t *
Unicode_UTF16Duplicate(const utf16_t *str)
{
   size_t bytes;
   utf16_t *copy;

   if (str == NULL) {
      return NULL;
   }
   // The length is in 16-bit units, and the extra one carries the terminator: three units need (3
   // + 1) * 2 = 8 bytes.
   bytes = (Unicode_UTF16Strlen(str) + 1) * sizeof *str;
   copy = (utf16_t *)Util_SafeMalloc(bytes);
   memcpy(copy, str, bytes);
   return copy;
}

extern "C" Unicode
Unicode_Format(const char *fmt, ...)
{
   va_list ap;
   char *s;

   va_start(ap, fmt);
   s = Str_Vasprintf(NULL, fmt, ap);
   va_end(ap);
   return s;
}

extern "C" Unicode
Unicode_AllocLiteral(const char *asciiBytes, Bool unescape)
{
   size_t len;
   utf16_t *units;
   size_t n = 0;
   Unicode result;

   if (!unescape) {
      return Util_SafeStrdup(asciiBytes);
   }
   len = strlen(asciiBytes);
   // This can't overflow: a plain byte gives one unit and the longest escape, \U with eight
   // digits, turns ten bytes into two units.
   units = (utf16_t *)Util_SafeMalloc((len + 1) * 2 * sizeof *units);
   for (size_t i = 0; i < len; i++) {
      unsigned char c = (unsigned char)asciiBytes[i];
      uint32 cp;

      if (c > 0x7F) {
         NOT_IMPLEMENTED();
      }
      if (c != '\\') {
         units[n++] = c;
         continue;
      }
      if (i + 1 >= len) {
         break;   /* a backslash at the very end is dropped */
      }
      c = (unsigned char)asciiBytes[++i];
      if (c == 'u' || c == 'U') {
         int digits = c == 'u' ? 4 : 8;

         cp = 0;
         for (int k = 0; k < digits; k++) {
            // The index moves only while input remains, so a literal that ends inside an escape
            // yields -1 and stops like a bad digit.
            int v = i + 1 < len ? Escape_HexDigitValue((unsigned char)asciiBytes[++i]) : -1;
            if (v < 0) {
               NOT_IMPLEMENTED();
            }
            cp = (cp << 4) | (uint32)v;
         }
         if (cp > 0x10FFFF) {
            NOT_IMPLEMENTED();
         }
         // Code points beyond 16 bits become a surrogate pair. For 0x1F600 the remainder is
         // 0xF600, whose top part 0x3D gives 0xD83D and whose low ten bits 0x200 give 0xDE00.
         if (cp > 0xFFFF) {
            cp -= 0x10000;
            units[n++] = (utf16_t)(0xD800 + (cp >> 10));
            units[n++] = (utf16_t)(0xDC00 + (cp & 0x3FF));
         } else {
            units[n++] = (utf16_t)cp;
         }
      } else {
         if (c > 0x7F) {
            NOT_IMPLEMENTED();
         }
         units[n++] = c;
      }
   }
   units[n] = 0;
   // The byte count leaves out the terminator. The units are in host byte order, so naming them
   // little-endian relies on a little-endian machine.
   result = Unicode_AllocWithLength(units, n * sizeof *units, STRING_ENCODING_UTF16_LE);
   free(units);
   return result;
}


/*
 * Out of a Unicode.
 */

/* NULL when a character is not representable; the length excludes the terminator. */
static char *
UnicodeGetAllocBytesInternal(ConstUnicode str, UnicodeEncoding encoding,
                             ssize_t lengthInBytes, size_t *retLength)
{
   char *out = NULL;
   size_t outLen = 0;

   ASSERT(str != NULL);
   encoding = Unicode_ResolveEncoding(encoding);
   if (lengthInBytes < 0) {
      lengthInBytes = (ssize_t)strlen(str);
   }
   switch (encoding) {
   // Bytes below 0x80 mean the same in US-ASCII and UTF-8, so after this check the UTF-8 case can
   // copy them unchanged.
   case STRING_ENCODING_US_ASCII:
      for (ssize_t i = 0; i < lengthInBytes; i++) {
         if ((unsigned char)str[i] >= 0x80) {
            return NULL;
         }
      }
      /* fall through */
   case STRING_ENCODING_UTF8:
      out = (char *)Util_SafeMalloc((size_t)lengthInBytes + 1);
      memcpy(out, str, (size_t)lengthInBytes);
      out[lengthInBytes] = '\0';
      outLen = (size_t)lengthInBytes;
      break;
   case STRING_ENCODING_UTF16_LE:
      // The input is already Unicode text, so a failure here is treated as lack of memory and not
      // reported as an unrepresentable character.
      if (!CodeSet_Utf8ToUtf16le(str, (size_t)lengthInBytes, &out, &outLen)) {
         Panic("MEM_ALLOC %s:%d\n", ZV_UNICODE_SOURCE, __LINE__);
      }
      break;
   default:
      if (!CodeSet_GenericToGeneric("UTF-8", str, (size_t)lengthInBytes,
                                    Unicode_EncodingEnumToName(encoding), CSGTG_NORMAL,
                                    &out, &outLen)) {
         return NULL;
      }
      break;
   }
   if (retLength != NULL) {
      *retLength = outLen;
   }
   return out;
}

extern "C" char *
Unicode_Encode(ConstUnicode str, UnicodeEncoding encoding)
{
   if (str == NULL) {
      return NULL;
   }
   return UnicodeGetAllocBytesInternal(str, encoding, -1, NULL);
}

extern "C" char *
Unicode_GetAllocBytesWithLength(ConstUnicode str, UnicodeEncoding encoding,
                                ssize_t lengthInBytes)
{
   if (str == NULL) {
      return NULL;
   }
   return UnicodeGetAllocBytesInternal(str, encoding, lengthInBytes, NULL);
}

// All or nothing: one entry that can't be encoded discards the whole list. NULL entries are kept
// as NULL and don't count as failures, so a NULL result means a NULL list or an unencodable entry.
extern "C" char **
Unicode_GetAllocList(Unicode const *srcList, ssize_t length, UnicodeEncoding encoding)
{
   char **dst;

   if (srcList == NULL) {
      return NULL;
   }
   if (length < 0) {
      length = 0;
      while (srcList[length] != NULL) {
         length++;
      }
      length++;
   }
   dst = (char **)Util_SafeMalloc(sizeof *dst * (length ? length : 1));
   for (ssize_t i = 0; i < length; i++) {
      if (srcList[i] == NULL) {
         dst[i] = NULL;
         continue;
      }
      dst[i] = Unicode_Encode(srcList[i], encoding);
      if (dst[i] == NULL) {
         for (ssize_t k = 0; k < i; k++) {
            free(dst[k]);
         }
         free(dst);
         return NULL;
      }
   }
   return dst;
}

// Runs the full conversion and throws the bytes away, so it costs as much as Unicode_Encode. A
// NULL string counts as encodable.
extern "C" Bool
Unicode_CanGetBytesWithEncoding(ConstUnicode str, UnicodeEncoding encoding)
{
   char *bytes;

   if (str == NULL) {
      return TRUE;
   }
   bytes = UnicodeGetAllocBytesInternal(str, encoding, -1, NULL);
   if (bytes == NULL) {
      return FALSE;
   }
   free(bytes);
   return TRUE;
}

/* Where a UTF-8 string cut after len bytes ends on a character boundary. */
static size_t
UnicodeUtf8CutBack(const char *s, size_t len)
{
   size_t i = len;

   // Steps back over continuation bytes to the last lead byte, then drops that character if its
   // bytes don't all fit. For 61 C3 A9 cut at 2, the lead C3 needs two bytes but has one, so the
   // result is 1; cut at 3 it is complete and 3 is kept.
   while (i > 0 && ((unsigned char)s[i - 1] & 0xC0) == 0x80) {
      i--;
   }
   if (i > 0) {
      unsigned char lead = (unsigned char)s[i - 1];
      size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;

      if (need > len - (i - 1)) {
         return i - 1;
      }
   }
   return len;
}

// Returns TRUE only when the whole string fitted; the reported length excludes the terminator.
// srcBuffer may be NULL only when maxLengthInBytes is 0.
extern "C" Bool
Unicode_CopyBytes(void *destBuffer, ConstUnicode srcBuffer, size_t maxLengthInBytes,
                  size_t *retLength, UnicodeEncoding encoding)
{
   char *dest = (char *)destBuffer;
   size_t copied = 0;
   Bool fitted = TRUE;

   if (maxLengthInBytes == 0) {
      if (retLength != NULL) {
         *retLength = 0;
      }
      return srcBuffer == NULL || srcBuffer[0] == '\0';
   }
   encoding = Unicode_ResolveEncoding(encoding);
   switch (encoding) {
   case STRING_ENCODING_US_ASCII:
      for (const char *p = srcBuffer; *p != '\0'; p++) {
         if ((unsigned char)*p >= 0x80) {
            fitted = FALSE;
            goto done;
         }
      }
      /* fall through */
   case STRING_ENCODING_UTF8: {
      size_t len = strlen(srcBuffer);

      // One byte is kept for the terminator. With room for 4, the bytes 61 62 C3 A9 are first cut
      // to 3, and the cut back then lowers that to 2.
      copied = MIN(len, maxLengthInBytes - 1);
      if (copied < len) {
         fitted = FALSE;
         if (encoding == STRING_ENCODING_UTF8) {
            copied = UnicodeUtf8CutBack(srcBuffer, copied);
         }
      }
      memcpy(dest, srcBuffer, copied);
      dest[copied] = '\0';
      break;
   }
   case STRING_ENCODING_UTF16_LE: {
      char *utf16;
      size_t len;

      if (maxLengthInBytes < 2) {
         dest[0] = '\0';
         fitted = FALSE;
         break;
      }
      if (!CodeSet_Utf8ToUtf16le(srcBuffer, strlen(srcBuffer), &utf16, &len)) {
         Panic("MEM_ALLOC %s:%d\n", ZV_UNICODE_SOURCE, __LINE__);
      }
      // Two bytes are kept for the UTF-16 terminator and the rest is rounded down to whole units:
      // a size of 7 leaves 5, so 4 bytes are copied.
      copied = MIN(len, (maxLengthInBytes - 2) & ~(size_t)1);
      if (copied >= 2) {
         uint16 last = (uint16)((unsigned char)utf16[copied - 2] |
                                ((unsigned char)utf16[copied - 1] << 8));
         // A cut right after a high surrogate would leave half a pair, so that unit is dropped
         // too.
         if (copied < len && last >= 0xD800 && last <= 0xDBFF) {
            copied -= 2;
         }
      }
      memcpy(dest, utf16, copied);
      dest[copied] = '\0';
      dest[copied + 1] = '\0';
      fitted = copied == len;
      free(utf16);
      break;
   }
   default: {
      char *bytes;
      size_t len;

      if (!CodeSet_GenericToGeneric("UTF-8", srcBuffer, strlen(srcBuffer),
                                    Unicode_EncodingEnumToName(encoding), CSGTG_NORMAL,
                                    &bytes, &len)) {
         copied = 0;
         fitted = FALSE;
         break;
      }
      copied = MIN(len, maxLengthInBytes - 1);
      fitted = copied == len;
      memcpy(dest, bytes, copied);
      dest[copied] = '\0';
      free(bytes);
      break;
   }
   }

done:
   if (retLength != NULL) {
      *retLength = copied;
   }
   return fitted;
}

// Exact for UTF-8, terminator included; for other encodings it is an estimate from the number of
// characters, without converting anything.
extern "C" size_t
Unicode_BytesRequired(ConstUnicode str, UnicodeEncoding encoding)
{
   const unsigned char *p = (const unsigned char *)str;
   size_t basic;
   size_t supplementary;
   size_t total = 0;

   encoding = Unicode_ResolveEncoding(encoding);
   switch (encoding) {
   case STRING_ENCODING_UTF8:
      return strlen(str) + 1;
   case STRING_ENCODING_UTF16_LE:
   case STRING_ENCODING_UTF16_BE:
   case STRING_ENCODING_UTF16:
      basic = 2;
      supplementary = 4;
      break;
   case STRING_ENCODING_UTF32_LE:
   case STRING_ENCODING_UTF32_BE:
   case STRING_ENCODING_UTF32:
      basic = 4;
      supplementary = 4;
      break;
   case STRING_ENCODING_US_ASCII:
   case STRING_ENCODING_ISO_8859_1:
   case STRING_ENCODING_WINDOWS_1252:
      basic = 1;
      supplementary = 1;
      break;
   default:
      basic = 7;
      supplementary = 7;
      break;
   }
   while (*p != '\0') {
      size_t len;

      if (*p < 0x80) {
         len = 1;
      } else if (*p >= 0xC0 && *p <= 0xDF) {
         len = 2;
      } else if (*p >= 0xE0 && *p <= 0xEF) {
         len = 3;
      } else if (*p >= 0xF0 && *p <= 0xF7) {
         len = 4;
      } else {
         len = 1;
      }
      total += len == 4 ? supplementary : basic;
      p++;
      // The terminator is not a continuation byte, so a sequence cut short at the end of the
      // string can't carry the scan past it.
      for (size_t k = 1; k < len && (*p & 0xC0) == 0x80; k++) {
         p++;
      }
   }
   // Ten spare units leave room for a terminator. One ASCII letter and one four-byte character in
   // UTF-16 give 2 + 4 + 20 = 26.
   return total + 10 * basic;
}
