/*
 * view::SpinnerAction: an action whose tool item is an activity spinner, an icon of the
 * given theme that runs through its frame icons while the action is spinning and shows
 * its resting icon otherwise. Without frame icons it always rests.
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

   void SetSpinning(bool spinning);
   bool GetSpinning() const { return spinning_; }

protected:
   SpinnerAction(const Glib::ustring &name, Gtk::IconSize size,
                 const std::vector<Glib::ustring> &frames, const Glib::ustring &restIcon,
                 const Glib::RefPtr<Gtk::IconTheme> &theme);
   Gtk::Widget *create_tool_item_vfunc() override;

private:
   bool OnFrame();
   void ShowIcon(const Glib::ustring &name);

   Gtk::IconSize size_;
   std::vector<Glib::ustring> frames_;
   Glib::ustring rest_;
   Glib::RefPtr<Gtk::IconTheme> theme_;
   bool spinning_ = false;
   size_t frame_ = 0;
   sigc::connection timer_;
};

} // namespace view

#endif
