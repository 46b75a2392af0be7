// Texts of the UI classes over the core library's message catalogs.
#include "cuiText.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <glib.h>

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
   static const std::string kOpen = std::string(MSG_MAGIC) + "(";
   std::string out;
   out.reserve(text.size());
   for (unsigned char c : text) {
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
      /*
       * "@&!*@*@(msg.id)": the marker and its id go, the English text stays. Checked on
       * what is kept so far, so that no marker is left that the removal of other bytes
       * (or of another marker) put together.
       */
      if (c == ')' && !out.empty() && out.back() == ')') {
         size_t limit = kOpen.size() + MSG_MAX_ID + 1;
         size_t from = out.size() > limit ? out.size() - limit : 0;
         size_t at = out.rfind(kOpen, out.size() - 1);
         if (at != std::string::npos && at >= from &&
             out.find(')', at + kOpen.size()) == out.size() - 1) {
            out.erase(at);
         }
      }
   }
   while (!out.empty() && (out.back() == ' ' || out.back() == '\n')) {
      out.pop_back();
   }
   // A peer's bytes need not be UTF-8; the widgets that show the text take nothing else.
   if (!g_utf8_validate(out.data(), (gssize)out.size(), nullptr)) {
      gchar *valid = g_utf8_make_valid(out.data(), (gssize)out.size());
      out = valid;
      g_free(valid);
   }
   return out;
}

utf::string
GetSizeText(unsigned long long bytes)
{
   if (bytes < 1024) {
      return Format(MSGID(cui.size.bytes) "%llu bytes", bytes);
   }
   static const char *const kUnits[] = {MSGID(cui.size.kb) "%.1f KB", MSGID(cui.size.mb) "%.1f MB",
                                        MSGID(cui.size.gb) "%.1f GB", MSGID(cui.size.tb) "%.1f TB"};
   double v = bytes / 1024.0;
   size_t unit = 0;
   while (v >= 1024.0 && unit + 1 < sizeof kUnits / sizeof kUnits[0]) {
      v /= 1024.0;
      unit++;
   }
   return Format(kUnits[unit], v);
}

} // namespace cui
