// Texts of the UI classes over the core library's message catalogs.
#include "cuiText.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include "msg.h"

namespace cui {

utf::string
GetLocalString(const utf::string &literal)
{
   char *s = Msg_GetString(literal.c_str());
   if (s == nullptr) {
      return literal;
   }
   utf::string out(s);
   free(s);
   return out;
}

namespace detail {

utf::string
FormatC(const char *format, ...)
{
   va_list ap;
   va_start(ap, format);
   char *s = Msg_VFormat(format, ap);
   va_end(ap);
   if (s == nullptr) {
      return utf::string();
   }
   utf::string out(s);
   free(s);
   return out;
}

} // namespace detail

utf::string
SanitizeMessage(const utf::string &text, bool oneLine)
{
   std::string out;
   out.reserve(text.size());
   for (size_t i = 0; i < text.size();) {
      // "@&!*@*@(msg.id)": the marker and its id go, the English text stays.
      if (text.compare(i, MSG_MAGIC_LEN, MSG_MAGIC) == 0 && i + MSG_MAGIC_LEN < text.size() &&
          text[i + MSG_MAGIC_LEN] == '(') {
         size_t close = text.find(')', i + MSG_MAGIC_LEN);
         if (close != std::string::npos && close - i <= MSG_MAGIC_LEN + MSG_MAX_ID) {
            i = close + 1;
            continue;
         }
      }
      unsigned char c = (unsigned char)text[i++];
      if (c == '\n' || c == '\r') {
         if (oneLine) {
            if (!out.empty() && out.back() != ' ') {
               out += ' ';
            }
         } else if (c == '\n') {
            out += '\n';
         }
      } else if (c == '\t') {
         out += ' ';
      } else if (c >= 0x20 && c != 0x7f) {
         out += (char)c;
      }
   }
   while (!out.empty() && (out.back() == ' ' || out.back() == '\n')) {
      out.pop_back();
   }
   return out;
}

} // namespace cui
