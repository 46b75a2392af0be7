// What the checks that read a dialog's widgets share: the widgets of a type below one,
// in the order the containers hold them.
#ifndef LUMET_WIDGET_TEST_UTIL_H
#define LUMET_WIDGET_TEST_UTIL_H

#include <vector>

#include <gtkmm/container.h>
#include <gtkmm/widget.h>

namespace widgettest {

template <typename T>
void
Collect(Gtk::Widget *w, std::vector<T *> &out)
{
   if (auto *t = dynamic_cast<T *>(w)) {
      out.push_back(t);
   }
   if (auto *c = dynamic_cast<Gtk::Container *>(w)) {
      for (Gtk::Widget *child : c->get_children()) {
         Collect(child, out);
      }
   }
}

template <typename T>
std::vector<T *>
All(Gtk::Widget *w)
{
   std::vector<T *> v;
   Collect(w, v);
   return v;
}

} // namespace widgettest

#endif
