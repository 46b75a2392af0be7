/*
 * utf::string: the UI class library's text type, UTF-8 bytes. It converts freely from and
 * to the C strings of the core library, std::string and glibmm's Glib::ustring, so the
 * GUI hands texts between GTK widgets, the VM database and message catalogs without
 * copies of its own. A value type; nothing it returns outlives it.
 */
#ifndef RODEVIVEROZ_UTF_STRING_H
#define RODEVIVEROZ_UTF_STRING_H

#include <glibmm/ustring.h>

#include <string>
#include <string_view>

namespace utf {

class string : public std::string {
public:
   string() = default;
   string(const char *s) : std::string(s != nullptr ? s : "") {}
   string(const char *s, size_t n) : std::string(s, n) {}
   string(const std::string &s) : std::string(s) {}
   string(std::string &&s) : std::string(std::move(s)) {}
   string(std::string_view s) : std::string(s) {}
   string(const Glib::ustring &s) : std::string(s.raw()) {}

   operator Glib::ustring() const { return Glib::ustring(static_cast<const std::string &>(*this)); }
   // The byte count (not the character count).
   size_t bytes() const { return size(); }
   // Whether the bytes are well-formed UTF-8.
   bool validate() const { return Glib::ustring(static_cast<const std::string &>(*this)).validate(); }
};

inline string operator+(const string &a, const string &b)
{
   return string(static_cast<const std::string &>(a) + static_cast<const std::string &>(b));
}
inline string operator+(const string &a, const char *b) { return a + string(b); }
inline string operator+(const char *a, const string &b) { return string(a) + b; }

} // namespace utf

#endif
