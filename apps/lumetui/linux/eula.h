/*
 * The end-user licence agreement dialog: the agreement for a product, answered once.
 * After Manage the dialog is its own: it shows itself, emits accepted or declined once
 * (closing the window declines) and deletes itself from the main loop afterwards. Return
 * accepts.
 */
#ifndef LUMET_EULA_H
#define LUMET_EULA_H

#include <gtkmm/dialog.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/textview.h>

#include "utfString.h"

namespace lumet {

class EULADlg : public Gtk::Dialog {
public:
   // text: the agreement; empty gives the product's standard wording.
   EULADlg(const utf::string &productName, const utf::string &text);

   void Manage();
   // The product's own licence, shown when no text of its own is given.
   static utf::string StandardText(const utf::string &productName);

   sigc::signal<void> accepted;
   sigc::signal<void> declined;

private:
   void OnResponse(int response);

   Gtk::ScrolledWindow scroll_;
   Gtk::TextView view_;
   bool answered_ = false;
};

} // namespace lumet

#endif
