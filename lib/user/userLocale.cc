/*
 * The user's language from the locale variables, in the order the C library itself
 * consults them for messages.
 */
#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include "posix.h"
#include "userLocale.h"

extern "C" char *
Locale_GetUserLanguage(void)
{
   static const char *const vars[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
   const char *value = NULL;
   for (const char *var : vars) {
      value = Posix_Getenv(var);
      if (value != NULL && value[0] != '\0') {
         break;
      }
      value = NULL;
   }
   if (value == NULL) {
      return NULL;
   }
   size_t n = strcspn(value, "_.@");
   if (n == 0 || strncmp(value, "C", n) == 0 || strncmp(value, "POSIX", n) == 0) {
      return NULL;
   }
   // The language becomes part of a catalog path: letters only.
   for (size_t i = 0; i < n; i++) {
      if (!isalpha((unsigned char)value[i])) {
         return NULL;
      }
   }
   return strndup(value, n);
}
