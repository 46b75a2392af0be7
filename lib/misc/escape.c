/*
 * Escaping and unescaping of byte buffers.
 */
#include <stdlib.h>
#include <string.h>

#include "escape.h"

/* Turns byte buffers into escaped, quoted or stripped copies, and reverses escapes. The escaping
   and shell-quoting functions make two passes: the first counts what will grow, so that one exact
   allocation serves the second. Undoing escapes and stripping carriage returns can only shrink the
   data, so they allocate for the input size and fill in one pass. The copying functions end in a
   shared step that adds the NUL and reports the length. */
static const char escapeHex[] = "0123456789ABCDEF";

/* Needs room for len + 1 bytes in out. The reported length matters because the data itself may
   contain NUL bytes. */
static void *
EscapeFinish(char *out, size_t len, size_t *sizeOut)
{
   out[len] = '\0';
   if (sizeOut != NULL) {
      *sizeOut = len;
   }
   return out;
}

/* Takes the escape's length so that any byte, NUL included, can be the escape. */
static void *
EscapeDo(const char *escStr, size_t escLen, const int *bytesToEsc, const void *bufIn,
         size_t sizeIn, size_t *sizeOut)
{
   const unsigned char *in = bufIn;
   size_t count = 0;
   size_t outLen;
   size_t i;
   char *out;
   char *p;

   for (i = 0; i < sizeIn; i++) {
      count += bytesToEsc[in[i]] != 0;
   }
   /* Each escaped byte grows by escLen + 1; refuse sizes that would wrap. */
   if (count > 0 && escLen + 1 > (SIZE_MAX - 1 - sizeIn) / count) {
      return NULL;
   }
   /* Escaping the space in "a b" with "%" gives 3 + 1 * (1 + 1) = 5 bytes, "a%20b". */
   outLen = sizeIn + count * (escLen + 1);
   out = malloc(outLen + 1);
   if (out == NULL) {
      return NULL;
   }
   p = out;
   for (i = 0; i < sizeIn; i++) {
      unsigned char c = in[i];

      if (bytesToEsc[c]) {
         memcpy(p, escStr, escLen);
         p += escLen;
         *p++ = escapeHex[c >> 4];
         *p++ = escapeHex[c & 0xF];
      } else {
         *p++ = (char)c;
      }
   }
   return EscapeFinish(out, outLen, sizeOut);
}

void *
Escape_DoString(const char *escStr, const int *bytesToEsc, const void *bufIn,
                size_t sizeIn, size_t *sizeOut)
{
   return EscapeDo(escStr, strlen(escStr), bytesToEsc, bufIn, sizeIn, sizeOut);
}

void *
Escape_Do(char escByte, const int *bytesToEsc, const void *bufIn, size_t sizeIn,
          size_t *sizeOut)
{
   return EscapeDo(&escByte, 1, bytesToEsc, bufIn, sizeIn, sizeOut);
}

/* Copies each byte first and rewinds only when an escape turns out complete, so incomplete ones
   need no repair. With "%" as the escape, "%41" becomes "A", while "%%41" stays whole: the second
   "%" ends the first escape and does not start another. */
void *
Escape_Undo(char escByte, const void *bufIn, size_t sizeIn, size_t *sizeOut)
{
   const unsigned char *in = bufIn;
   enum { NORMAL, ESC_SEEN, ONE_DIGIT } state = NORMAL;
   char *out = malloc(sizeIn + 1);
   size_t len = 0;
   int high = 0;
   size_t i;

   if (out == NULL) {
      return NULL;
   }
   for (i = 0; i < sizeIn; i++) {
      unsigned char c = in[i];

      out[len++] = (char)c;
      switch (state) {
      case NORMAL:
         if (c == (unsigned char)escByte) {
            state = ESC_SEEN;
         }
         break;
      case ESC_SEEN:
         /* Whatever ends an incomplete escape is copied, never read as a new one. */
         high = Escape_HexDigitValue((unsigned char)c);
         state = high >= 0 ? ONE_DIGIT : NORMAL;
         break;
      case ONE_DIGIT: {
         int low = Escape_HexDigitValue((unsigned char)c);

         if (low >= 0) {
            /* Drops the escape byte and both digits just copied, then stores the one byte they
               stand for: digits 4 and 1 give 0x41. */
            len -= 3;
            out[len++] = (char)(high << 4 | low);
         }
         state = NORMAL;
         break;
      }
      }
   }
   return EscapeFinish(out, len, sizeOut);
}

void *
Escape_Sh(const void *bufIn, size_t sizeIn, size_t *sizeOut)
{
   static const char quoted[] = "'\"'\"'";  /* close, "'", reopen */
   const char *in = bufIn;
   size_t quotes = 0;
   size_t outLen;
   size_t i;
   char *out;
   char *p;

   for (i = 0; i < sizeIn; i++) {
      quotes += in[i] == '\'';
   }
   /* The 3 reserves the two outer quotes and the NUL, so neither the sum below nor the extra byte
      for malloc can wrap. */
   if (quotes > (SIZE_MAX - 3 - sizeIn) / 4) {
      return NULL;
   }
   /* A quote grows from one byte to five, hence 4 more for each: "it's" needs 4 + 4 + 2 = 10
      bytes. Empty input still yields a pair of quotes, an empty shell word. */
   outLen = sizeIn + 4 * quotes + 2;
   out = malloc(outLen + 1);
   if (out == NULL) {
      return NULL;
   }
   p = out;
   *p++ = '\'';
   for (i = 0; i < sizeIn; i++) {
      if (in[i] == '\'') {
         memcpy(p, quoted, 5);
         p += 5;
      } else {
         *p++ = in[i];
      }
   }
   *p++ = '\'';
   return EscapeFinish(out, outLen, sizeOut);
}

void *
Escape_StripCR(const void *bufIn, size_t sizeIn, size_t *sizeOut)
{
   const char *in = bufIn;
   char *out = malloc(sizeIn + 1);
   size_t len = 0;
   size_t i;

   if (out == NULL) {
      return NULL;
   }
   for (i = 0; i < sizeIn; i++) {
      /* Only the carriage return directly before a line feed goes: CR CR LF becomes CR LF, and one
         at the very end stays. The bound check comes before the look ahead. */
      if (in[i] == '\r' && i + 1 < sizeIn && in[i + 1] == '\n') {
         continue;
      }
      out[len++] = in[i];
   }
   return EscapeFinish(out, len, sizeOut);
}

static Bool
EscapeIsOctal(char c)
{
   return c >= '0' && c <= '7';
}

/* The writer never gets ahead of the reader, since an escape shrinks to one byte, so the work can
   be done in place. */
void
Escape_UnescapeCString(char *buf)
{
   char *r = buf;
   char *w = buf;

   while (*r != '\0') {
      if (r[0] == '\\') {
         if (r[1] == 'n') {
            *w++ = '\n';
            r += 2;
            continue;
         }
         if (r[1] == '\\') {
            *w++ = '\\';
            r += 2;
            continue;
         }
         /* The tests stop at the first non-octal byte, the final NUL included, so nothing past the
            end is read. "\101" gives 1 << 6 | 0 << 3 | 1 = 65, "A"; values above 255 keep their
            low eight bits. */
         if (EscapeIsOctal(r[1]) && EscapeIsOctal(r[2]) && EscapeIsOctal(r[3])) {
            *w++ = (char)(((r[1] - '0') << 6 | (r[2] - '0') << 3 | (r[3] - '0')) & 0xFF);
            r += 4;
            continue;
         }
      }
      *w++ = *r++;
   }
   *w = '\0';
}
