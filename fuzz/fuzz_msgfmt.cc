// Translated formats come from catalog files: the parser that checks them against the
// English text, and the formatter that fills them from captured arguments, must stand
// any input. The input is "english\0translation".
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "msgfmt.h"
#include "msgfmtInt.h"

static bool
HasHugeNumber(const std::string &s)
{
   // Widths of millions make the engine allocate that much; that is not a parser fault.
   size_t run = 0;
   for (char c : s) {
      run = (c >= '0' && c <= '9') ? run + 1 : 0;
      if (run > 4) {
         return true;
      }
   }
   return false;
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   std::string in((const char *)data, size);
   size_t nul = in.find('\0');
   std::string english = in.substr(0, nul);
   std::string translation = nul == std::string::npos ? english : in.substr(nul + 1);
   translation = translation.substr(0, translation.find('\0'));
   if (HasHugeNumber(english) || HasHugeNumber(translation)) {
      return 0;
   }

   (void)MsgFmtArgsMatch(english.c_str(), translation.c_str());

   static char str[] = "text";
   static wchar_t wide[] = L"wide";
   MsgFmt_Arg args[6];
   memset(args, 0, sizeof args);
   args[0].type = MSGFMT_ARG_INT32;
   args[0].v.signed32 = -7;
   args[1].type = MSGFMT_ARG_INT64;
   args[1].v.signed64 = 1LL << 40;
   args[2].type = MSGFMT_ARG_FLOAT64;
   args[2].v.float64 = 3.25;
   args[3].type = MSGFMT_ARG_STRING8;
   args[3].v.string8 = str;
   args[4].type = MSGFMT_ARG_STRING32;
   args[4].v.string32 = wide;
   args[5].type = MSGFMT_ARG_PTR32;
   args[5].v.ptr = str;
   char *s = MsgFmt_Asprintf(NULL, translation.c_str(), args, 6);
   free(s);
   char buf[64];
   (void)MsgFmt_Snprintf(buf, sizeof buf, english.c_str(), args, 6);
   return 0;
}
