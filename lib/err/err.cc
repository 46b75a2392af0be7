/*
 * Cached texts of host error numbers: one entry per number for the life of the process,
 * found by number and, afterwards, by the address of its text.
 */
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "err.h"
#include "hashTable.h"
#include "vm_assert.h"

// Turns error numbers into lasting texts and such texts back into numbers. Two tables, created on
// first use, share the same entries: a miss by number builds an entry and publishes it, then the
// text's address is registered for the reverse lookup. Published entries are not freed, which
// keeps returned pointers valid.
#define ZV_ERR_SOURCE "lib/err/err"

namespace {

struct ErrInfo {
   Err_Number number;
   char *string;
};

HashTable *volatile errNumTable;
HashTable *volatile errPtrTable;

// Integer keys make the second table compare text addresses, not contents.
const int ERR_TABLE_FLAGS = HASH_INT_KEY | HASH_FLAG_ATOMIC;

void *
ErrAlloc(size_t size)
{
   void *p = malloc(size);

   if (p == NULL) {
      Panic("Unrecoverable memory allocation failure at %s:%d\n", ZV_ERR_SOURCE, __LINE__);
   }
   return p;
}

/* Cuts a text that ends inside a UTF-8 sequence before that sequence's lead byte. */
void
ErrTrimBrokenUtf8(char *s)
{
   size_t len = strlen(s);
   size_t i = len;
   unsigned char lead;
   size_t need;

   // Steps back over continuation bytes (10xxxxxx) to the byte that should lead them.
   while (i > 0 && ((unsigned char)s[i - 1] & 0xC0) == 0x80) {
      i--;
   }
   if (i == 0) {
      return;
   }
   lead = (unsigned char)s[i - 1];
   if (lead < 0xC0) {
      return;
   }
   need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
   // For 'a' E2 82 the lead E2 needs 3 bytes but 2 remain, so the text becomes \"a\".
   if (need > len - (i - 1)) {
      s[i - 1] = '\0';
   }
}

} // namespace

extern "C" const char *
Err_Errno2String(Err_Number errorNumber)
{
   // The calls below may change errno, so it is put back before returning.
   int savedErrno = errno;
   HashTable *numTable = HashTable_AllocOnce(&errNumTable, 2048, ERR_TABLE_FLAGS, NULL);
   HashTable *ptrTable = HashTable_AllocOnce(&errPtrTable, 2048, ERR_TABLE_FLAGS, NULL);
   const void *key = (const void *)(intptr_t)errorNumber;
   ErrInfo *info;

   if (!HashTable_Lookup(numTable, key, (void **)&info)) {
      char buf[2048];
      const char *text = strerror_r(errorNumber, buf, sizeof buf);
      ErrInfo *mine = (ErrInfo *)ErrAlloc(sizeof *mine);

      mine->number = errorNumber;
      mine->string = NULL;
      if (text != NULL) {
         size_t n = strlen(text);

         mine->string = (char *)ErrAlloc(n + 1);
         memcpy(mine->string, text, n + 1);
         ErrTrimBrokenUtf8(mine->string);
      }
      // If another thread inserted first, its entry is returned and ours is freed.
      info = (ErrInfo *)HashTable_LookupOrInsert(numTable, key, mine);
      if (info != mine) {
         free(mine->string);
         free(mine);
      }
   }
   // Done on hits too, so the address is registered before any caller gets the text.
   if (info->string != NULL) {
      HashTable_LookupOrInsert(ptrTable, info->string, info);
   }
   errno = savedErrno;
   return info->string;
}

extern "C" const char *
Err_ErrString(void)
{
   return Err_Errno2String(errno);
}

extern "C" Err_Number
Err_String2Errno(const char *string)
{
   HashTable *ptrTable = HashTable_AllocOnce(&errPtrTable, 2048, ERR_TABLE_FLAGS, NULL);
   ErrInfo *info;

   if (string == NULL || !HashTable_Lookup(ptrTable, string, (void **)&info)) {
      return -1;
   }
   return info->number;
}

extern "C" const char *
Err_LocalString(Err_Number errorNumber)
{
   return NULL;
}
