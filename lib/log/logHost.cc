/*
 * What the log header says about the host's character set. The names come from the
 * code-set and Unicode modules; a library built without them reports the locale's code
 * set and UTF-8 (the encoding the system uses whatever the locale).
 */
#include <langinfo.h>

#include "logInt.h"

extern "C" {
const char *CodeSet_GetCurrentCodeSet(void) __attribute__((weak));
int Unicode_GetCurrentEncoding(void) __attribute__((weak));
const char *Unicode_EncodingEnumToName(int encoding) __attribute__((weak));
}

extern "C" const char *
LogCurrentEncodingName(void)
{
   static const char *name;
   if (name == nullptr) {
      const char *n = nullptr;
      if (Unicode_GetCurrentEncoding != nullptr && Unicode_EncodingEnumToName != nullptr) {
         n = Unicode_EncodingEnumToName(Unicode_GetCurrentEncoding());
      }
      name = n != nullptr ? n : "UTF-8";
   }
   return name;
}

extern "C" const char *
LogCurrentCodeSet(void)
{
   const char *cs = CodeSet_GetCurrentCodeSet != nullptr ? CodeSet_GetCurrentCodeSet()
                                                         : nl_langinfo(CODESET);
   return cs != nullptr ? cs : "";
}
