/*
 * The string type of every library interface and the encodings it converts to and from.
 *
 * A Unicode is a NUL-terminated UTF-8 string on the heap, owned by whoever receives it and
 * freed with Unicode_Free; strings are never changed in place. Indices and lengths count
 * bytes (UTF-8 code units). A UnicodeEncoding is a row value of the encoding table: -1 is
 * the current encoding (the one host names use), -2 the answer of a look-up that found
 * nothing usable. Names returned here are constants of the library.
 */
#ifndef UNICODE_TYPES_H
#define UNICODE_TYPES_H

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef char *Unicode;
typedef const char *ConstUnicode;
typedef uint16 utf16_t;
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
#define STRING_ENCODING_MAX_SPECIFIED 315

/* Encoding numbers and names. */
UnicodeEncoding UnicodeIANALookup(const char *name);
char *UnicodeNormalizeEncodingName(const char *name);   /* caller frees */
const char *Unicode_EncodingEnumToName(UnicodeEncoding encoding);
UnicodeEncoding Unicode_GetCurrentEncoding(void);
Bool Unicode_IsEncodingValid(UnicodeEncoding encoding);
/* -1 becomes the current encoding; other values stay as they are. */
UnicodeEncoding Unicode_ResolveEncoding(UnicodeEncoding encoding);

/*
 * Once at program start, before any other library call: sets up code-set conversion and
 * replaces *argv and *envp (either may be NULL) by Unicode copies that the program owns.
 */
void Unicode_Init(int argc, char ***argv, char ***envp);

void Unicode_Free(Unicode str);
Unicode Unicode_Duplicate(ConstUnicode str);

#ifdef __cplusplus
}
#endif

#endif /* UNICODE_TYPES_H */
