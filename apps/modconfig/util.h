/*
 * Small helpers the module tool's parts share: printf-style formatting into a
 * std::string and the modal error box.
 */
#ifndef MODCONFIG_UTIL_H
#define MODCONFIG_UTIL_H

#include <stdarg.h>

#include <string>

#include <glibmm/ustring.h>

namespace Gtk {
class Window;
}

namespace modconfig {

std::string Format(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string FormatV(const char *format, va_list ap);

/*
 * A modal error box titled "Error" with one OK button; the text is Pango markup, so
 * callers escape whatever they put into it. Runs until answered; returns the response.
 */
int ShowError(const Glib::ustring &text);
int ShowError(Gtk::Window &parent, const Glib::ustring &text);

} // namespace modconfig

#endif /* MODCONFIG_UTIL_H */
