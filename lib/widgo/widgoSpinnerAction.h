/*
 * view::SpinnerAction: an action whose tool item is an activity spinner, an icon of the
 * given theme: Advance shows the next of its frame icons (the first one after a rest),
 * Rest shows its resting icon. The owner decides when and how often it advances; the
 * action keeps no timer of its own. Without frame icons it always rests.
 */
#ifndef WIDGO_SPINNER_ACTION_H
#define WIDGO_SPINNER_ACTION_H

#include <gtkmm/action.h>
#include <gtkmm/enums.h>
#include <gtkmm/icontheme.h>

#include <vector>

namespace view {

class SpinnerAction : public Gtk::Action {
public:
   static Glib::RefPtr<SpinnerAction> create(const Glib::ustring &name, Gtk::IconSize size,
                                             const std::vector<Glib::ustring> &frames,
                                             const Glib::ustring &restIcon,
                                             const Glib::RefPtr<Gtk::IconTheme> &theme);
   ~SpinnerAction() override;

   void Advance();
   void Rest();
   // Whether it shows a frame (it advanced since it last rested).
   bool GetSpinning() const { return spinning_; }
   // The frames shown since the last rest.
   unsigned long GetFramesShown() const { return framesShown_; }

protected:
   SpinnerAction(const Glib::ustring &name, Gtk::IconSize size,
                 const std::vector<Glib::ustring> &frames, const Glib::ustring &restIcon,
                 const Glib::RefPtr<Gtk::IconTheme> &theme);
   Gtk::Widget *create_tool_item_vfunc() override;

private:
   void ShowIcon(const Glib::ustring &name);

   Gtk::IconSize size_;
   std::vector<Glib::ustring> frames_;
   Glib::ustring rest_;
   Glib::RefPtr<Gtk::IconTheme> theme_;
   bool spinning_ = false;
   size_t frame_ = 0;
   unsigned long framesShown_ = 0;
};

} // namespace view

#endif
