/*
 * Operations on Unicode strings: parts, search, comparison (with or without case),
 * concatenation. Indices and lengths count bytes; a range (start, length) with length -1
 * meaning "the rest" is pinned to its string before use. Every string returned is new and
 * belongs to the caller (Unicode_Free).
 */
#ifndef UNICODE_OPERATIONS_H
#define UNICODE_OPERATIONS_H

#include <string.h>

#include "unicodeTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

void UnicodePinIndices(ConstUnicode str, ssize_t *strStart, ssize_t *strLength);

Unicode Unicode_Substr(ConstUnicode str, ssize_t start, ssize_t length);
Unicode Unicode_ReplaceRange(ConstUnicode destination, ssize_t destinationStart,
                             ssize_t destinationLength, ConstUnicode source,
                             ssize_t sourceStart, ssize_t sourceLength);
/* The arguments after the first end with NULL. */
Unicode Unicode_Join(ConstUnicode first, ...);
ssize_t Unicode_Find(ConstUnicode str, ssize_t strStart, ssize_t strLength,
                     ConstUnicode strToFind, ssize_t strToFindStart, ssize_t strToFindLength);
ssize_t Unicode_FindLast(ConstUnicode str, ssize_t strStart, ssize_t strLength,
                         ConstUnicode strToFind, ssize_t strToFindStart,
                         ssize_t strToFindLength);
int Unicode_CompareRange(ConstUnicode str1, ssize_t str1Start, ssize_t str1Length,
                         ConstUnicode str2, ssize_t str2Start, ssize_t str2Length,
                         Bool ignoreCase);
/* The simple case folding behind Unicode_CompareRange (BMP, one unit to one unit). */
utf16_t UnicodeSimpleCaseFold(utf16_t unit);

/* Short forms. */
static inline int
Unicode_Compare(ConstUnicode a, ConstUnicode b)
{
   return Unicode_CompareRange(a, 0, -1, b, 0, -1, FALSE);
}

static inline int
Unicode_CompareIgnoreCase(ConstUnicode a, ConstUnicode b)
{
   return Unicode_CompareRange(a, 0, -1, b, 0, -1, TRUE);
}

static inline Bool
Unicode_IsEqual(ConstUnicode a, ConstUnicode b)
{
   return Unicode_CompareRange(a, 0, -1, b, 0, -1, FALSE) == 0;
}

static inline Unicode
Unicode_Append(ConstUnicode a, ConstUnicode b)
{
   return Unicode_ReplaceRange(a, -1, 0, b, 0, -1);
}

static inline ssize_t
Unicode_FindSubstr(ConstUnicode str, ConstUnicode strToFind)
{
   return Unicode_Find(str, 0, -1, strToFind, 0, -1);
}

static inline ssize_t
Unicode_FindLastSubstr(ConstUnicode str, ConstUnicode strToFind)
{
   return Unicode_FindLast(str, 0, -1, strToFind, 0, -1);
}

static inline Bool
Unicode_StartsWith(ConstUnicode str, ConstUnicode prefix)
{
   size_t n = strlen(prefix);
   return strlen(str) >= n && memcmp(str, prefix, n) == 0;
}

static inline Bool
Unicode_EndsWith(ConstUnicode str, ConstUnicode suffix)
{
   size_t a = strlen(str), b = strlen(suffix);
   return a >= b && memcmp(str + a - b, suffix, b) == 0;
}

static inline Bool
Unicode_IsEmpty(ConstUnicode str)
{
   return str[0] == '\0';
}

#ifdef __cplusplus
}
#endif

#endif /* UNICODE_OPERATIONS_H */
