/*
 * Creating Unicode strings from byte strings in any encoding of the table, and encoding
 * them back. Every Unicode and byte string returned is a new heap allocation that the
 * caller frees (Unicode_Free, Unicode_FreeList, free for byte strings and lists of them).
 */
#ifndef UNICODE_BASE_H
#define UNICODE_BASE_H

#include "unicodeTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Invalid input is substituted; input that even substitution cannot convert panics. */
Unicode Unicode_AllocWithLength(const void *buffer, ssize_t lengthInBytes,
                                UnicodeEncoding encoding);
Unicode *Unicode_AllocList(char **srcList, ssize_t length, UnicodeEncoding encoding);
Unicode Unicode_AllocLiteral(const char *asciiBytes, Bool unescape);
Unicode Unicode_Format(const char *fmt, ...) PRINTF_DECL(1, 2);
void Unicode_FreeList(Unicode *list, ssize_t length);
utf16_t *Unicode_UTF16Duplicate(const utf16_t *str);

/* NULL when a character is not representable in the encoding. */
char *Unicode_Encode(ConstUnicode str, UnicodeEncoding encoding);
char *Unicode_GetAllocBytesWithLength(ConstUnicode str, UnicodeEncoding encoding,
                                      ssize_t lengthInBytes);
char **Unicode_GetAllocList(Unicode const *srcList, ssize_t length, UnicodeEncoding encoding);
Bool Unicode_CopyBytes(void *destBuffer, ConstUnicode srcBuffer, size_t maxLengthInBytes,
                       size_t *retLength, UnicodeEncoding encoding);
Bool Unicode_CanGetBytesWithEncoding(ConstUnicode str, UnicodeEncoding encoding);
size_t Unicode_BytesRequired(ConstUnicode str, UnicodeEncoding encoding);

Bool Unicode_IsBufferValid(const void *buffer, ssize_t lengthInBytes, UnicodeEncoding encoding);
Bool Unicode_IsValidASCII(const char *buffer, ssize_t lengthInBytes);
ssize_t Unicode_LengthInBytes(const void *buffer, UnicodeEncoding encoding);
ssize_t Unicode_UTF16Strlen(const utf16_t *utf16);
char *Unicode_EscapeBuffer(const void *buffer, ssize_t lengthInBytes, UnicodeEncoding encoding);

const char *Unicode_AsUTF8(ConstUnicode str);
ssize_t Unicode_LengthInCodeUnits(ConstUnicode str);

/* Short forms. */
static inline Unicode
Unicode_Alloc(const void *buffer, UnicodeEncoding encoding)
{
   return Unicode_AllocWithLength(buffer, -1, encoding);
}

static inline char *
Unicode_GetAllocBytes(ConstUnicode str, UnicodeEncoding encoding)
{
   return Unicode_GetAllocBytesWithLength(str, encoding, -1);
}

static inline Unicode
Unicode_AllocWithUTF8(const char *utf8)
{
   return Unicode_AllocWithLength(utf8, -1, STRING_ENCODING_UTF8);
}

static inline Unicode
Unicode_AllocWithUTF16(const utf16_t *utf16)
{
   return Unicode_AllocWithLength(utf16, -1, STRING_ENCODING_UTF16_LE);
}

static inline utf16_t *
Unicode_GetAllocUTF16(ConstUnicode str)
{
   return (utf16_t *)Unicode_Encode(str, STRING_ENCODING_UTF16_LE);
}

#ifdef __cplusplus
}
#endif

#endif /* UNICODE_BASE_H */
