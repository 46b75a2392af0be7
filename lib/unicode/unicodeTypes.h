/*
 * The string type of every library interface: a NUL-terminated UTF-8 string on the heap,
 * owned by whoever receives it and freed with Unicode_Free.
 */
#ifndef UNICODE_TYPES_H
#define UNICODE_TYPES_H

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef char *Unicode;
typedef int UnicodeEncoding;

#define STRING_ENCODING_DEFAULT  (-1)
#define STRING_ENCODING_UNKNOWN  (-2)
#define STRING_ENCODING_UTF8      0
#define STRING_ENCODING_UTF16_LE  1
#define STRING_ENCODING_UTF16_BE  2
#define STRING_ENCODING_UTF16     3
#define STRING_ENCODING_UTF32_LE  4
#define STRING_ENCODING_UTF32_BE  5
#define STRING_ENCODING_UTF32     6
#define STRING_ENCODING_US_ASCII  7
#define STRING_ENCODING_ISO_8859_1 8
#define STRING_ENCODING_WINDOWS_1252 36

void Unicode_Free(Unicode str);
Unicode Unicode_Duplicate(const char *str);

#ifdef __cplusplus
}
#endif

#endif /* UNICODE_TYPES_H */
