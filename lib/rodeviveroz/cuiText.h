/*
 * User-visible texts of the UI classes over the core library's message catalogs
 * (msg.h): GetLocalString localises a message literal ("@&!*@*@(msg.id)English"),
 * Format localises and fills a printf-style format (utf::string and std::string
 * arguments pass as their C strings; a translation is used only when it takes the same
 * arguments), SanitizeMessage makes a text fit one dialog line.
 */
#ifndef RODEVIVEROZ_CUI_TEXT_H
#define RODEVIVEROZ_CUI_TEXT_H

#include <string>
#include <type_traits>

#include "utfString.h"

namespace cui {

utf::string GetLocalString(const utf::string &literal);

// A message literal kept for later: its text is localised each time it is taken.
class LocalizedString {
public:
   explicit LocalizedString(const char *literal) : literal_(literal) {}
   operator utf::string() const { return GetLocalString(literal_); }
   const utf::string &GetLiteral() const { return literal_; }

private:
   utf::string literal_;
};

namespace detail {
utf::string FormatC(const char *format, ...);
template <typename T>
auto CArg(const T &v)
{
   // Only real string objects: a C string must not become a temporary std::string.
   if constexpr (std::is_base_of_v<std::string, T> || std::is_same_v<std::string, T>) {
      return static_cast<const std::string &>(v).c_str();
   } else {
      return v;
   }
}
} // namespace detail

template <typename... Args>
utf::string Format(const utf::string &format, const Args &...args)
{
   return detail::FormatC(format.c_str(), detail::CArg(args)...);
}

// A byte count as the user reads it ("512 bytes", "1.5 KB", "3.2 MB", "4.0 GB").
utf::string GetSizeText(unsigned long long bytes);

/*
 * Removes message-literal markers left inside a text (a message list flattened by a
 * lower layer), control characters other than line breaks, and trailing white space;
 * with oneLine, line breaks become single spaces too.
 */
utf::string SanitizeMessage(const utf::string &text, bool oneLine);

} // namespace cui

#endif
