/*
 * lui::SummaryAction: actions whose buttons show their summary text (translated, with a
 * mnemonic) beside their stock icon; the plain label is the action's own name for it,
 * kept on the action (GetPlainLabel) and not shown. The actions are plain Gtk::Actions,
 * reference counted as usual, so their proxies may be destroyed in any order.
 */
#ifndef RODEVIVEROZ_LUI_SUMMARY_ACTION_H
#define RODEVIVEROZ_LUI_SUMMARY_ACTION_H

#include <gtkmm/action.h>
#include <gtkmm/button.h>
#include <gtkmm/stockid.h>

namespace lui {

class SummaryAction {
public:
   // bigIcon: the button's icon at toolbar size rather than button size.
   static Glib::RefPtr<Gtk::Action> create(const Glib::ustring &name,
                                           const Gtk::StockID &stockId,
                                           const Glib::ustring &label,
                                           const Glib::ustring &summary, bool bigIcon);
   // connect_proxy, then the button shows the icon and the summary with its mnemonic.
   static void AttachButton(const Glib::RefPtr<Gtk::Action> &action, Gtk::Button &button);
   static Glib::ustring GetPlainLabel(const Glib::RefPtr<Gtk::Action> &action);
};

} // namespace lui

#endif
