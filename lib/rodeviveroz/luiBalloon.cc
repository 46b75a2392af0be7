/*
 * Builds one pop-up window at the first Show and reuses it for later texts. The timer, a click and
 * outside callers all close it through Hide, which stops the timer but keeps the window. The label
 * lives in that window's widget tree, so label_ is usable only after Make.
 */
#include "luiBalloon.h"

#include <algorithm>

#include <atkmm/object.h>
#include <glibmm/main.h>
#include <gtkmm/eventbox.h>

namespace lui {

Balloon::Balloon(const Look &look, unsigned shownMs)
   : look_(look), shownMs_(shownMs)
{
}

Balloon::~Balloon()
{
   // The timeout's lambda holds a bare this, which sigc::trackable cannot follow; left pending, it
   // would run on a destroyed balloon.
   timer_.disconnect();
}

void
Balloon::Make()
{
   window_ = std::make_unique<Gtk::Window>(Gtk::WINDOW_POPUP);
   if (look_.name != nullptr) {
      window_->set_name(look_.name);
   }
   window_->set_border_width(look_.border);
   label_ = Gtk::manage(new Gtk::Label());
   if (look_.wrap) {
      label_->set_line_wrap(true);
      label_->set_max_width_chars(50);
   }
   if (look_.clickCloses) {
      auto *ev = Gtk::manage(new Gtk::EventBox());
      ev->add(*label_);
      ev->add_events(Gdk::BUTTON_PRESS_MASK);
      ev->signal_button_press_event().connect([this](GdkEventButton *) {
         Hide();
         return true;
      });
      window_->add(*ev);
   } else {
      window_->add(*label_);
   }
}

void
Balloon::Show(Gtk::Widget &anchor, const Glib::ustring &text, const Glib::ustring &accessibleName)
{
   if (!window_) {
      Make();
   }
   label_->set_text(text);
   if (!accessibleName.empty()) {
      label_->get_accessible()->set_name(accessibleName);
   }
   if (auto *top = dynamic_cast<Gtk::Window *>(anchor.get_toplevel())) {
      window_->set_transient_for(*top);
   }
   window_->show_all();
   int x = 0, y = 0;
   Gtk::Requisition r = window_->size_request();
   if (anchor.get_mapped() && anchor.get_window()) {
      anchor.get_window()->get_origin(x, y);
      Gtk::Allocation a = anchor.get_allocation();
      // A small gap: the balloon must not hide the widget's top edge.
      x += a.get_x() + a.get_width() - r.width;
      y += a.get_y() - r.height - 2;
   } else {
      Glib::RefPtr<Gdk::Screen> s = window_->get_screen();
      x = s->get_width() - r.width;
      y = s->get_height() - r.height;
   }
   // A balloon 200 wide whose anchor ends at x 80 gets -120, raised to 0 so its left edge stays on
   // screen.
   window_->move(std::max(0, x), std::max(0, y));
   // An earlier text's timer would otherwise hide this one too soon.
   timer_.disconnect();
   timer_ = Glib::signal_timeout().connect([this] {
      Hide();
      return false;
   }, shownMs_);
}

void
Balloon::Hide()
{
   timer_.disconnect();
   if (window_) {
      window_->hide();
   }
}

Glib::ustring
Balloon::GetShownText() const
{
   // The label keeps its last text while hidden, so visibility decides the answer.
   return window_ && window_->get_visible() ? label_->get_text() : Glib::ustring();
}

} // namespace lui
