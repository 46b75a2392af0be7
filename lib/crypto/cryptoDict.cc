/*
 * The crypto library's name/value text container. Entries stay in insertion order in a
 * singly linked list; the few entries a key text holds make a linear search the cheapest
 * lookup. Every allocation failure is reported (code 5 and the failure flag) rather than
 * fatal, since callers build key texts and must be able to back out cleanly.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base64.h"
#include "escape.h"
#include "cryptoDict.h"
#include "cryptoSecret.h"
#include "log.h"

struct CryptoDictEntry {
   CryptoDictEntry *next;
   char *name;
   char *value;
};

struct CryptoDict {
   Bool failed;
   CryptoDictEntry *head;
   CryptoDictEntry *tail;
};

extern "C" const char CryptoDict_NotFound[] = "";

namespace {

CryptoDictEntry *
FindEntry(const CryptoDict *dict, const char *name, size_t nameLength)
{
   for (CryptoDictEntry *e = dict->head; e != NULL; e = e->next) {
      if (strncmp(e->name, name, nameLength) == 0 && e->name[nameLength] == '\0') {
         return e;
      }
   }
   return NULL;
}

char *
CopyBytes(const char *s, size_t n)
{
   char *c = static_cast<char *>(malloc(n + 1));
   if (c != NULL) {
      memcpy(c, s, n);
      c[n] = '\0';
   }
   return c;
}

/* Set with explicit lengths; the copies are made before anything changes. */
CryptoError
SetBytes(CryptoDict *dict, const char *name, size_t nameLength, const char *value,
         size_t valueLength)
{
   char *v = CopyBytes(value, valueLength);
   if (v == NULL) {
      dict->failed = TRUE;
      return CRYPTO_ERROR_NOMEM;
   }
   CryptoDictEntry *e = FindEntry(dict, name, nameLength);
   if (e != NULL) {
      Crypto_FreeString(e->value);
      e->value = v;
      return CRYPTO_ERROR_SUCCESS;
   }
   e = static_cast<CryptoDictEntry *>(malloc(sizeof *e));
   char *n = CopyBytes(name, nameLength);
   if (e == NULL || n == NULL) {
      free(e);
      free(n);
      Crypto_FreeString(v);
      dict->failed = TRUE;
      return CRYPTO_ERROR_NOMEM;
   }
   e->next = NULL;
   e->name = n;
   e->value = v;
   if (dict->tail == NULL) {
      dict->head = e;
   } else {
      dict->tail->next = e;
   }
   dict->tail = e;
   return CRYPTO_ERROR_SUCCESS;
}

bool
NeedsEscape(unsigned char c)
{
   return c < 0x20 || c == '%' || c == ':' || c == '=' || c >= 0x7F;
}

size_t
EscapedLength(const char *s)
{
   size_t n = 0;
   for (; *s != '\0'; s++) {
      n += NeedsEscape((unsigned char)*s) ? 3 : 1;
   }
   return n;
}

char *
AppendEscaped(char *out, const char *s)
{
   static const char hex[] = "0123456789ABCDEF";
   for (; *s != '\0'; s++) {
      unsigned char c = (unsigned char)*s;
      if (NeedsEscape(c)) {
         *out++ = '%';
         *out++ = hex[c >> 4];
         *out++ = hex[c & 15];
      } else {
         *out++ = (char)c;
      }
   }
   return out;
}

/* Unescapes n bytes into out (room for n bytes); returns the length written. */
size_t
Unescape(const char *p, size_t n, char *out)
{
   size_t o = 0;
   for (size_t i = 0; i < n; i++) {
      int hi, lo;
      if (p[i] == '%' && i + 2 < n &&
          (hi = Escape_HexDigitValue((unsigned char)p[i + 1])) >= 0 && (lo = Escape_HexDigitValue((unsigned char)p[i + 2])) >= 0) {
         out[o++] = (char)(hi << 4 | lo);
         i += 2;
      } else {
         out[o++] = p[i];
      }
   }
   return o;
}

} // namespace

extern "C" {

CryptoError
CryptoDict_Create(CryptoDict **dict)
{
   *dict = static_cast<CryptoDict *>(calloc(1, sizeof **dict));
   return *dict == NULL ? CRYPTO_ERROR_NOMEM : CRYPTO_ERROR_SUCCESS;
}

void
CryptoDict_Free(CryptoDict *dict)
{
   if (dict == NULL) {
      return;
   }
   CryptoDictEntry *e = dict->head;
   while (e != NULL) {
      CryptoDictEntry *next = e->next;
      Crypto_FreeString(e->name);
      Crypto_FreeString(e->value);
      free(e);
      e = next;
   }
   free(dict);
}

CryptoError
CryptoDict_Set(CryptoDict *dict, const char *name, const char *value)
{
   return SetBytes(dict, name, strlen(name), value, strlen(value));
}

const char *
CryptoDict_Get(CryptoDict *dict, const char *name)
{
   CryptoDictEntry *e = FindEntry(dict, name, strlen(name));
   return e != NULL ? e->value : CryptoDict_NotFound;
}

CryptoError
CryptoDict_SetUint(CryptoDict *dict, const char *name, unsigned long number)
{
   char text[32];
   snprintf(text, sizeof text, "%lu", number);
   return CryptoDict_Set(dict, name, text);
}

CryptoError
CryptoDict_GetUint(CryptoDict *dict, const char *name, unsigned long *number)
{
   const char *v = CryptoDict_Get(dict, name);
   char *end;

   *number = 0;
   if (v == CryptoDict_NotFound) {
      return CRYPTO_ERROR_NAME_NOT_FOUND;
   }
   errno = 0;
   unsigned long n = strtoul(v, &end, 0);
   if (*v == '\0' || *end != '\0' || errno != 0) {
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   *number = n;
   return CRYPTO_ERROR_SUCCESS;
}

CryptoError
CryptoDict_SetBase64(CryptoDict *dict, const char *name, const uint8 *bytes, size_t length)
{
   char *text = NULL;
   size_t size = Base64_EncodedLength(bytes, length);
   text = static_cast<char *>(malloc(size));
   if (text == NULL) {
      dict->failed = TRUE;
      return CRYPTO_ERROR_NOMEM;
   }
   if (!Base64_Encode(bytes, length, text, size, NULL)) {
      Log("base-64 encoding failed\n");
      Crypto_Free(text, size);
      dict->failed = TRUE;
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   CryptoError err = CryptoDict_Set(dict, name, text);
   Crypto_Free(text, size);
   return err;
}

CryptoError
CryptoDict_GetBase64(CryptoDict *dict, const char *name, uint8 **bytes, size_t *length)
{
   const char *v = CryptoDict_Get(dict, name);

   *bytes = NULL;
   *length = 0;
   if (v == CryptoDict_NotFound) {
      return CRYPTO_ERROR_NAME_NOT_FOUND;
   }
   if (!Base64_EasyDecode(v, bytes, length)) {
      Log("base-64 decoding failed\n");
      *bytes = NULL;
      *length = 0;
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   return CRYPTO_ERROR_SUCCESS;
}

Bool
CryptoDict_HadFailure(const CryptoDict *dict)
{
   return dict->failed;
}

CryptoError
CryptoDict_Export(const CryptoDict *dict, Bool newlines, char **text, size_t *length)
{
   size_t n = 0;
   for (const CryptoDictEntry *e = dict->head; e != NULL; e = e->next) {
      n += EscapedLength(e->name) + 1 + EscapedLength(e->value) + 1;
   }
   char *out = static_cast<char *>(malloc(n + 1));
   *text = NULL;
   *length = 0;
   if (out == NULL) {
      return CRYPTO_ERROR_NOMEM;
   }
   char *p = out;
   for (const CryptoDictEntry *e = dict->head; e != NULL; e = e->next) {
      p = AppendEscaped(p, e->name);
      *p++ = '=';
      p = AppendEscaped(p, e->value);
      if (newlines) {
         *p++ = '\n';
      } else if (e->next != NULL) {
         *p++ = ':';
      }
   }
   *p = '\0';
   *text = out;
   *length = (size_t)(p - out);
   return CRYPTO_ERROR_SUCCESS;
}

CryptoError
CryptoDict_Import(const char *text, size_t length, CryptoDict **out)
{
   CryptoDict *dict;
   CryptoError err = CryptoDict_Create(&dict);

   *out = NULL;
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   /* One scratch buffer holds the unescaped name and value of the longest piece. */
   char *scratch = static_cast<char *>(malloc(length + 2));
   if (scratch == NULL) {
      CryptoDict_Free(dict);
      return CRYPTO_ERROR_NOMEM;
   }
   size_t i = 0;
   while (i < length && err == CRYPTO_ERROR_SUCCESS) {
      size_t j = i;
      while (j < length && text[j] != '\n' && text[j] != '\r' && text[j] != ':') {
         j++;
      }
      if (j > i) {
         const char *piece = text + i;
         size_t n = j - i;
         const char *eq = static_cast<const char *>(memchr(piece, '=', n));
         size_t nameRaw = eq != NULL ? (size_t)(eq - piece) : n;
         size_t nameLength = Unescape(piece, nameRaw, scratch);
         scratch[nameLength] = '\0';
         /* Names and values are C strings: an escaped NUL ends them. */
         nameLength = strlen(scratch);
         char *value = scratch + nameLength + 1;
         size_t valueLength = 0;
         if (eq != NULL) {
            valueLength = Unescape(eq + 1, n - nameRaw - 1, value);
            value[valueLength] = '\0';
            valueLength = strlen(value);
         }
         err = SetBytes(dict, scratch, nameLength, value, valueLength);
      }
      i = j + 1;
   }
   Crypto_Free(scratch, length + 2);
   if (err != CRYPTO_ERROR_SUCCESS) {
      CryptoDict_Free(dict);
      return err;
   }
   *out = dict;
   return CRYPTO_ERROR_SUCCESS;
}

} // extern "C"
