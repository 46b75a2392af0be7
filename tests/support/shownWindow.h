// The checks of GTK windows ask which window of a kind the program has on the screen.
#ifndef ZV_SHOWN_WINDOW_H
#define ZV_SHOWN_WINDOW_H

#include <gtkmm/window.h>

namespace shown {

// The first visible top-level window of type W, or nullptr.
template <class W>
W *
Window()
{
   for (Gtk::Window *w : Gtk::Window::list_toplevels()) {
      auto *d = dynamic_cast<W *>(w);
      if (d != nullptr && d->get_visible()) {
         return d;
      }
   }
   return nullptr;
}

} // namespace shown

#endif
