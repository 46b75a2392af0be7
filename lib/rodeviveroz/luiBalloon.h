/*
 * lui::Balloon: a short-lived pop-up window of plain text above a status-bar widget, its
 * right edge on the widget's, gone by itself after a set time. The VM's notices and the
 * removable-device messages both show in one. Everything runs on the GTK main loop.
 */
#ifndef RODEVIVEROZ_LUI_BALLOON_H
#define RODEVIVEROZ_LUI_BALLOON_H

#include <gtkmm/label.h>
#include <gtkmm/widget.h>
#include <gtkmm/window.h>
#include <sigc++/sigc++.h>

#include <memory>

namespace lui {

class Balloon : public sigc::trackable {
public:
   struct Look {
      const char *name = nullptr;   // the window's widget name, or none
      unsigned border = 4;
      bool wrap = false;             // long texts wrap at about 50 characters
      bool clickCloses = false;
   };

   Balloon(const Look &look, unsigned shownMs);
   ~Balloon();
   Balloon(const Balloon &) = delete;
   Balloon &operator=(const Balloon &) = delete;

   // Shows text (never markup) above anchor; where anchor is not on the screen, at the
   // screen's lower right corner. accessibleName names the text for assistive tools (the
   // text itself when empty). Another Show replaces the text and starts the time again.
   void Show(Gtk::Widget &anchor, const Glib::ustring &text,
             const Glib::ustring &accessibleName = Glib::ustring());
   void Hide();

   // The window while it is shown, else null.
   Gtk::Window *GetShown() { return window_ && window_->get_visible() ? window_.get() : nullptr; }
   // The window, made at the first Show, else null (its title may be set).
   Gtk::Window *GetWindow() { return window_.get(); }
   Glib::ustring GetShownText() const;

private:
   void Make();

   Look look_;
   unsigned shownMs_;
   std::unique_ptr<Gtk::Window> window_;
   Gtk::Label *label_ = nullptr;
   sigc::connection timer_;
};

} // namespace lui

#endif
