/* Private base-64 codec of the VM database, used until the base runtime's lands. */
#include <ctype.h>
#include <string.h>

#include "vmdbBase64.h"

#ifndef VMDB_HAVE_BASE64

// Converts between bytes and base-64 text, compiled only when the header found no runtime module
// to map the names to. Callers size a buffer with a length function, then run the matching
// conversion, which returns FALSE rather than write past size.
static const char kAlphabet[] =
   "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

static int
Value(unsigned char c)
{
   // strchr also matches the terminating NUL, so without this test a zero byte would yield 64.
   const char *p = c != 0 ? strchr(kAlphabet, c) : NULL;
   return p != NULL ? (int)(p - kAlphabet) : -1;
}

extern "C" Bool
VmdbBase64IsValid(const char *text, size_t length)
{
   // Checks characters only, not the length or where "=" stands.
   for (size_t i = 0; i < length; i++) {
      unsigned char c = (unsigned char)text[i];
      if (!(isalnum(c) && c < 0x80) && c != '+' && c != '/' && c != '=') {
         return FALSE;
      }
   }
   return TRUE;
}

extern "C" size_t
VmdbBase64EncodedLength(const void *data, size_t n)
{
   return (n + 2) / 3 * 4 + 1;
}

extern "C" Bool
VmdbBase64Encode(const void *data, size_t n, char *text, size_t size, size_t *written)
{
   const unsigned char *in = (const unsigned char *)data;
   size_t need = (n + 2) / 3 * 4;
   // need excludes the NUL, so equality is already too small: one byte takes 4 characters and a
   // size of 5.
   if (need >= size) {
      if (written != NULL) {
         *written = 0;
      }
      return FALSE;
   }
   size_t o = 0;
   for (size_t i = 0; i < n; i += 3) {
      uint32 v = (uint32)in[i] << 16;
      if (i + 1 < n) {
         v |= (uint32)in[i + 1] << 8;
      }
      if (i + 2 < n) {
         v |= in[i + 2];
      }
      text[o++] = kAlphabet[(v >> 18) & 63];
      text[o++] = kAlphabet[(v >> 12) & 63];
      // The single byte 0x41 gives v = 0x410000 and sextets 16 and 16, hence "QQ==".
      text[o++] = i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
      text[o++] = i + 2 < n ? kAlphabet[v & 63] : '=';
   }
   text[o] = '\0';
   if (written != NULL) {
      *written = o;
   }
   return TRUE;
}

extern "C" size_t
VmdbBase64DecodedLength(const char *text, size_t length)
{
   // "QQ==" starts at 3 and loses one per "=", giving 1.
   size_t n = length / 4 * 3;
   for (size_t i = length >= 2 ? length - 2 : 0; i < length; i++) {
      if (text[i] == '=' && n > 0) {
         n--;
      }
   }
   return n;
}

extern "C" Bool
VmdbBase64Decode(const char *text, void *buf, size_t size, size_t *written)
{
   unsigned char *out = (unsigned char *)buf;
   size_t o = 0;
   uint32 acc = 0;
   int bits = 0;
   for (const unsigned char *p = (const unsigned char *)text;; p++) {
      if (*p == '\0' || *p == '=') {
         break;
      }
      if (isspace(*p)) {
         continue;
      }
      int v = Value(*p);
      if (v < 0 || o == size) {
         if (written != NULL) {
            *written = o;
         }
         return FALSE;
      }
      acc = (acc << 6) | (uint32)v;
      bits += 6;
      if (bits >= 8) {
         bits -= 8;
         // The cast drops bits written earlier; fewer than 8 bits left at the end are discarded.
         out[o++] = (unsigned char)(acc >> bits);
      }
   }
   if (written != NULL) {
      *written = o;
   }
   return TRUE;
}

#endif
