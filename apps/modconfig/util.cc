#include "util.h"

#include <stdlib.h>

#include <gtkmm/messagedialog.h>
#include <gtkmm/window.h>

#include "str.h"

namespace modconfig {

std::string
FormatV(const char *format, va_list ap)
{
   size_t length = 0;
   char *text = Str_Vasprintf(&length, format, ap);
   if (text == NULL) {
      // Callers only ever show or log the result: an empty text is the gentlest answer.
      return std::string();
   }
   std::string result(text, length);
   free(text);
   return result;
}

std::string
Format(const char *format, ...)
{
   va_list ap;
   va_start(ap, format);
   std::string result = FormatV(format, ap);
   va_end(ap);
   return result;
}

static int
RunErrorBox(Gtk::MessageDialog &dialog)
{
   dialog.set_title("Error");
   return dialog.run();
}

int
ShowError(const Glib::ustring &text)
{
   Gtk::MessageDialog dialog(text, true, Gtk::MESSAGE_ERROR, Gtk::BUTTONS_OK, true);
   return RunErrorBox(dialog);
}

int
ShowError(Gtk::Window &parent, const Glib::ustring &text)
{
   Gtk::MessageDialog dialog(parent, text, true, Gtk::MESSAGE_ERROR, Gtk::BUTTONS_OK, true);
   return RunErrorBox(dialog);
}

} // namespace modconfig
