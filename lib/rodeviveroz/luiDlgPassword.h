/*
 * lui::DlgPassword: asks for one password under a prompt, answered with OK or Cancel
 * (closing the window cancels). The owner's reply slot reads Cancelled and GetPassword;
 * a slot that keeps the dialog disabled (REPLIED_DISABLE) lets the user try again once
 * it calls Reenable, which also empties the entry. The typed text is wiped from the
 * entry when the dialog goes.
 */
#ifndef RODEVIVEROZ_LUI_DLG_PASSWORD_H
#define RODEVIVEROZ_LUI_DLG_PASSWORD_H

#include <gtkmm/entry.h>
#include <gtkmm/label.h>
#include <gtkmm/box.h>

#include "luiDlg.h"

namespace lui {

class DlgPassword : public DlgChoice {
public:
   // type 0: the password alone (the only type there is).
   DlgPassword(int type, const utf::string &title, const utf::string &prompt);
   ~DlgPassword() override;

   virtual utf::string GetPassword() const;
   bool Cancelled() const { return GetChoice() != 1; }
   void Reenable() override;

private:
   Gtk::VBox box_;
   Gtk::Label prompt_;
   Gtk::Entry entry_;
};

} // namespace lui

#endif
