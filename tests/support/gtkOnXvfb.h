// GTK as the GUI has it, on a private Xvfb of the program's own: for the checks and the
// benchmarks of GTK widgets.
#ifndef ZV_GTK_ON_XVFB_H
#define ZV_GTK_ON_XVFB_H

#include <stdlib.h>

#include <gtkmm/main.h>

#include "xvfb.h"

namespace gtkxvfb {

// Starts the display once per program, names it in DISPLAY and sets gtkmm up; false when
// Xvfb did not start.
inline bool
StartGtkOnXvfb(const char *screen)
{
   static XvfbServer server;
   static bool ready = false;
   if (ready) {
      return true;
   }
   if (!server.Start(screen)) {
      return false;
   }
   setenv("DISPLAY", server.Display().c_str(), 1);
   static Gtk::Main kit(nullptr, nullptr, false);
   ready = true;
   return true;
}

} // namespace gtkxvfb

#endif
