/*
 * Escaping: chosen bytes of a buffer become an escape byte (or string) and two
 * upper-case hexadecimal digits, and back; quoting for a POSIX shell; removing the
 * carriage returns of CR LF pairs; undoing C-style escapes in place.
 *
 * Every function that produces a buffer answers a new NUL-terminated allocation that
 * the caller frees, stores its length without the NUL through an optional out-argument,
 * and answers NULL when memory runs out.
 */
#ifndef ESCAPE_H
#define ESCAPE_H

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* bytesToEsc: 256 flags, nonzero for every byte to escape. */
void *Escape_Do(char escByte, const int *bytesToEsc, const void *bufIn, size_t sizeIn,
                size_t *sizeOut);
void *Escape_DoString(const char *escStr, const int *bytesToEsc, const void *bufIn,
                      size_t sizeIn, size_t *sizeOut);
/* An escape byte not followed by two hexadecimal digits stays as it is. */
void *Escape_Undo(char escByte, const void *bufIn, size_t sizeIn, size_t *sizeOut);
/* The buffer in single quotes, each quote inside written as '"'"'. */
void *Escape_Sh(const void *bufIn, size_t sizeIn, size_t *sizeOut);
void *Escape_StripCR(const void *bufIn, size_t sizeIn, size_t *sizeOut);
/* "\n", "\\" and "\ooo" (three octal digits) in place; other backslashes stay. */
void Escape_UnescapeCString(char *buf);

/* The value of one hexadecimal digit of either case, or -1 for any other byte. */
static inline int
Escape_HexDigitValue(unsigned char c)
{
   if (c >= '0' && c <= '9') {
      return c - '0';
   }
   if (c >= 'a' && c <= 'f') {
      return c - 'a' + 10;
   }
   if (c >= 'A' && c <= 'F') {
      return c - 'A' + 10;
   }
   return -1;
}

#ifdef __cplusplus
}
#endif

#endif /* ESCAPE_H */
