/*
 * The disk database: a singly linked list, newest entry first.
 */
#define ZV_SOURCE_FILE "lib/disklib/ddb"

#include <stdlib.h>
#include <string.h>

#include "ddb.h"
#include "log.h"
#include "safeAlloc.h"
#include "str.h"
#include "vm_assert.h"

// Keeps name/value strings in a list that owns every string it holds. A set formats and checks the
// value first, then replaces the value under that name or puts a new entry at the head. Lookups
// and listings hand out copies, so nothing a caller holds is tied to the list's life.
DDB *
DDB_Alloc(void)
{
   return (DDB *)Util_SafeCalloc(1, sizeof(DDB));
}

void
DDB_Free(DDB *ddb)
{
   if (ddb == NULL) {
      return;
   }
   DDBEntry *e = ddb->head;
   while (e != NULL) {
      DDBEntry *next = e->next;
      free(e->name);
      free(e->value);
      free(e);
      e = next;
   }
   free(ddb);
}

Bool
DDB_ValueIsStorable(const char *value)
{
   // NULL counts as storable, since it holds no character that could break a line.
   return value == NULL || strpbrk(value, "\r\n\"") == NULL;
}

Bool
DDB_Set(DDB *ddb, const char *name, const char *fmt, ...)
{
   va_list ap;
   va_start(ap, fmt);
   char *value = Str_Vasprintf(NULL, fmt, ap);
   va_end(ap);
   ASSERT_MEM_ALLOC(value);

   // Checked before the list is touched, so a refused value leaves the old entry as it was.
   if (!DDB_ValueIsStorable(value)) {
      Log("DISKLIB-DDB   : Refusing value of \"%s\": it holds a line break or a quote.\n",
          name);
      free(value);
      return FALSE;
   }
   for (DDBEntry *e = ddb->head; e != NULL; e = e->next) {
      if (strcmp(e->name, name) == 0) {
         if (e->value == NULL || strcmp(e->value, value) != 0) {
            Log("DISKLIB-DDB   : \"%s\" = \"%s\" (was \"%s\")\n", name, value,
                e->value != NULL ? e->value : "");
         }
         // The new text is already formatted here, so an argument of the call may point into the
         // value being freed.
         free(e->value);
         e->value = value;
         return TRUE;
      }
   }
   DDBEntry *e = (DDBEntry *)Util_SafeMalloc(sizeof *e);
   e->name = Util_SafeStrdup(name);
   e->value = value;
   e->next = ddb->head;
   ddb->head = e;
   return TRUE;
}

char *
DDB_Get(const DDB *ddb, const char *name)
{
   for (const DDBEntry *e = ddb->head; e != NULL; e = e->next) {
      if (strcmp(e->name, name) == 0) {
         // A NULL value and a missing name look the same to the caller.
         return e->value != NULL ? Util_SafeStrdup(e->value) : NULL;
      }
   }
   return NULL;
}

Bool
DDB_GetInt(const DDB *ddb, const char *name, int32 *out)
{
   char *value = DDB_Get(ddb, name);
   if (value == NULL) {
      return FALSE;
   }
   char *end;
   long long v = strtoll(value, &end, 10);
   // Text after the digits is ignored: "12ab" gives 12, while "ab" fails. Numbers beyond long long
   // saturate and fail the range test too. On failure the caller's variable stays unchanged.
   Bool ok = end != value && v >= INT32_MIN && v <= INT32_MAX;
   if (ok) {
      *out = (int32)v;
   }
   free(value);
   return ok;
}

char **
DDB_GetAllKeys(const DDB *ddb)
{
   size_t n = 0;
   for (const DDBEntry *e = ddb->head; e != NULL; e = e->next) {
      n++;
   }
   // The extra zeroed slot is the NULL that ends the array, so an empty list gives an array of
   // just that NULL.
   char **keys = (char **)Util_SafeCalloc(n + 1, sizeof *keys);
   n = 0;
   for (const DDBEntry *e = ddb->head; e != NULL; e = e->next) {
      keys[n++] = Util_SafeStrdup(e->name);
   }
   return keys;
}

void
DDB_FreeKeys(char **keys)
{
   if (keys == NULL) {
      return;
   }
   for (char **k = keys; *k != NULL; k++) {
      free(*k);
   }
   free(keys);
}

void
DDB_Dump(const DDB *ddb)
{
   for (const DDBEntry *e = ddb->head; e != NULL; e = e->next) {
      Log("DISKLIB-DDB   : %20s = '%s'\n", e->name, e->value != NULL ? e->value : "");
   }
}
