/*
 * Wiping frees, passwords held encrypted in memory, and pass-phrase entry on the
 * console. A console whose attributes were changed is always put back as it was.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include "cryptoInt.h"
#include "cryptoSecret.h"
#include "log.h"
#include "posix.h"

extern "C" {

// length has to cover everything secret in the buffer: bytes past it return to the heap unwiped.
// The wipe comes first because the memory may not be touched after free.
void
Crypto_Free(void *buffer, size_t length)
{
   if (buffer != NULL) {
      Util_Zero(buffer, length);
      free(buffer);
   }
}

void
Crypto_FreeString(char *string)
{
   if (string != NULL) {
      Crypto_Free(string, strlen(string));
   }
}

// Each byte pair is read whatever came before, so the time taken does not show where the first
// difference lies. A difference sets bits in diff that later equal bytes cannot clear: 0x10
// against 0x11 leaves 1. volatile keeps the compiler from ending the loop early. Length 0 compares
// equal.
Bool
CryptoConstantTimeEqual(const void *a, const void *b, size_t length)
{
   const volatile uint8 *x = static_cast<const volatile uint8 *>(a);
   const volatile uint8 *y = static_cast<const volatile uint8 *>(b);
   uint8 diff = 0;

   for (size_t i = 0; i < length; i++) {
      diff |= x[i] ^ y[i];
   }
   return diff == 0;
}

void
Crypto_InitializeEncryptedPassword(CryptoEncryptedPassword *record)
{
   record->buffer = NULL;
   record->length = 0;
   record->key = NULL;
}

// The record is reset without freeing what it held, so a record in use must be cleared first.
Bool
Crypto_EncryptPassword(const void *text, size_t length, CryptoEncryptedPassword *record)
{
   uint8 *sealed = NULL;
   size_t sealedLength = 0;

   Crypto_InitializeEncryptedPassword(record);
   if (CryptoKey_Generate(CryptoCipherAES_128, &record->key) != CRYPTO_ERROR_SUCCESS) {
      record->key = NULL;
      return FALSE;
   }
   // record->length has 32 bits, so a longer result is refused instead of being cut short. At this
   // point the record owns only the key; sealed is still a local and has to be freed on its own.
   if (CryptoKey_EncryptWithMAC(record->key, CryptoKeyedHash_HMAC_SHA_1,
                                static_cast<const uint8 *>(text), length, &sealed,
                                &sealedLength) != CRYPTO_ERROR_SUCCESS ||
       sealedLength > 0xFFFFFFFFu) {
      Crypto_Free(sealed, sealedLength);
      Crypto_ClearEncryptedPassword(record);
      return FALSE;
   }
   record->buffer = sealed;
   record->length = (uint32)sealedLength;
   return TRUE;
}

void *
Crypto_DecryptPassword(const CryptoEncryptedPassword *record, size_t *length)
{
   uint8 *plain = NULL;
   size_t plainLength = 0;

   *length = 0;
   if (record->buffer == NULL || record->key == NULL) {
      return NULL;
   }
   // The MAC is checked with the same key, so altered data yields NULL and not garbage.
   if (CryptoKey_DecryptWithMAC(record->key, CryptoKeyedHash_HMAC_SHA_1, record->buffer,
                                record->length, &plain, &plainLength) !=
       CRYPTO_ERROR_SUCCESS) {
      return NULL;
   }
   *length = plainLength;
   return plain;
}

void
Crypto_ClearEncryptedPassword(CryptoEncryptedPassword *record)
{
   Crypto_Free(record->buffer, record->length);
   CryptoKey_Free(record->key);
   // Resetting drops the freed pointers; a later decrypt then finds NULL and returns NULL.
   Crypto_InitializeEncryptedPassword(record);
}

} // extern "C"

/*
 * One line from stdin without its line end, in a buffer that is wiped whenever it
 * grows, so that no copy of the pass phrase is left behind in freed memory. NULL unless
 * a complete line arrived.
 */
static char *
ReadSecretLine(void)
{
   size_t size = 64, n = 0;
   char *buf = static_cast<char *>(malloc(size));

   if (buf == NULL) {
      return NULL;
   }
   for (;;) {
      int c = getc(stdin);
      if (c == EOF) {
         Crypto_Free(buf, size);
         return NULL;
      }
      if (c == '\n') {
         break;
      }
      // One byte stays reserved for the NUL: 63 characters fit in the first 64 bytes, and the 64th
      // makes the buffer grow to 128.
      if (n + 1 >= size) {
         // realloc could move the data and free the old block unwiped, hence the new block, the
         // copy and the wiping free.
         char *bigger = static_cast<char *>(malloc(size * 2));
         if (bigger == NULL) {
            Crypto_Free(buf, size);
            return NULL;
         }
         memcpy(bigger, buf, n);
         Crypto_Free(buf, size);
         buf = bigger;
         size *= 2;
      }
      buf[n++] = (char)c;
   }
   if (n > 0 && buf[n - 1] == '\r') {
      n--;
   }
   buf[n] = '\0';
   return buf;
}

extern "C" char *
CryptoReadPassword(const char *prompt)
{
   struct termios saved, quiet;

   if (tcgetattr(STDIN_FILENO, &saved) != 0) {
      Warning("Crypto_GetPassword: couldn't get console attributes");
      return NULL;
   }
   quiet = saved;
   // Only ECHO is cleared, so the terminal's own line editing keeps working.
   quiet.c_lflag &= ~(tcflag_t)ECHO;
   // TCSAFLUSH also discards input typed before the prompt appeared.
   if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0) {
      Warning("Crypto_GetPassword: couldn't set console attributes");
      return NULL;
   }
   if (prompt != NULL) {
      Posix_Fprintf(stderr, "%s", prompt);
      fflush(stderr);
   }
   char *line = ReadSecretLine();
   // The user's Enter was not echoed, so the line break is written here.
   Posix_Fprintf(stderr, "\n");
   if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved) != 0) {
      Warning("Crypto_GetPassword: couldn't reset console attributes");
   }
   return line;
}

extern "C" char *
Crypto_GetPassword(const char *prompt, Bool confirm)
{
   if (!confirm) {
      return CryptoReadPassword(prompt);
   }
   for (;;) {
      char *first = CryptoReadPassword(prompt);
      if (first == NULL || *first == '\0') {
         // NULL and the empty entry go back without a second prompt.
         return first;
      }
      char *second = CryptoReadPassword("again: ");
      if (second == NULL) {
         Crypto_FreeString(first);
         return NULL;
      }
      if (strcmp(first, second) == 0) {
         Crypto_FreeString(second);
         return first;
      }
      Posix_Fprintf(stderr, "no match\n");
      Crypto_FreeString(first);
      Crypto_FreeString(second);
   }
}
