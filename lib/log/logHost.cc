/*
 * What the log header says about the host's character set, and error texts.
 */
#include <string.h>

#include "codeset.h"
#include "err.h"
#include "logInt.h"
#include "unicodeTypes.h"


extern "C" const char *
LogCurrentEncodingName(void)
{
   static const char *name;
   if (name == nullptr) {
      const char *n = Unicode_EncodingEnumToName(Unicode_GetCurrentEncoding());
      name = n != nullptr ? n : "UTF-8";
   }
   return name;
}

extern "C" const char *
LogCurrentCodeSet(void)
{
   const char *cs = CodeSet_GetCurrentCodeSet();
   return cs != nullptr ? cs : "";
}

extern "C" const char *
LogErrString(int err)
{
   const char *s = Err_Errno2String(err);
   return s != nullptr ? s : "";
}
