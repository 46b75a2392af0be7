// What the checks that read a dialog's widgets share: the widgets of a type below one,
// in the order the containers hold them, and a button found by its label as it reads.
#ifndef LUMET_WIDGET_TEST_UTIL_H
#define LUMET_WIDGET_TEST_UTIL_H

#include <string>
#include <vector>

#include <gtkmm/button.h>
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

// The first button (radio, check) below w whose label, without its mnemonic mark, is
// text; null when there is none.
inline Gtk::Button *
FindButton(Gtk::Widget &w, const std::string &text)
{
   if (auto *b = dynamic_cast<Gtk::Button *>(&w)) {
      std::string plain;
      for (char c : std::string(b->get_label())) {
         if (c != '_') {
            plain += c;
         }
      }
      if (plain == text) {
         return b;
      }
   }
   if (auto *c = dynamic_cast<Gtk::Container *>(&w)) {
      for (Gtk::Widget *child : c->get_children()) {
         if (Gtk::Button *hit = FindButton(*child, text)) {
            return hit;
         }
      }
   }
   return nullptr;
}

} // namespace widgettest

#endif
