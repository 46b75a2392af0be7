/*
 * lumet::ServerCnxDlg: the "Connect to a server" dialog. It asks for a server's host
 * name, user name and password and hands them to its owner as a cui::ServerKey whose
 * password is encrypted (GetServerKey); it does not connect by itself. While the owner
 * connects it shows a pulsing "Connecting..." bar; a failed connection comes back
 * through SetConnectFailed, which shows the server's text and makes the dialog usable
 * again. Choices: 0 Cancel, 1 Connect (the owner keeps the dialog disabled after a
 * Connect until it either fails or ends the dialog). While disabled only Cancel stays
 * usable: it ends the dialog, and the owner the login with it. The status text wraps at
 * the dialog's width (inside a word where it must), so no server text widens it.
 *
 * The password lives only in the masked entry while the dialog is open; every
 * decrypted copy made here is wiped at once.
 */
#ifndef LUMET_SERVER_CNX_DLG_H
#define LUMET_SERVER_CNX_DLG_H

#include <gtkmm/alignment.h>
#include <gtkmm/button.h>
#include <gtkmm/entry.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/progressbar.h>

#include "cuiError.h"
#include "widgoWrapLabel.h"
#include "cuiServerKey.h"
#include "luiDlg.h"

namespace lumet {

class ServerCnxDlg : public lui::Dlg, public virtual cui::DlgChoice {
public:
   // The key must carry a stored password (an empty one is a single NUL byte); one that
   // cannot be read leaves the password entry empty.
   explicit ServerCnxDlg(const cui::ServerKey &key);
   ~ServerCnxDlg() override;

   int GetChoice() const override { return choice_; }
   // The entries' texts, the password encrypted afresh over its bytes and its NUL.
   cui::ServerKey GetServerKey() const;
   // Presses Connect as the user would.
   void ClickConnect();
   // The owner's connection failed: the error shown, the dialog usable again.
   void SetConnectFailed(bool cancelled, const cui::Error &error);

protected:
   void OnEnabledChanged() override;

private:
   void OnResponse(int response) override;
   void OnEntryChanged();
   void OnConnectClicked();

   Gtk::Entry host_;
   Gtk::Entry user_;
   Gtk::Entry password_;
   Gtk::Alignment progressAlign_;
   Gtk::ProgressBar progress_;
   Gtk::Image statusIcon_;
   view::WrapLabel statusText_;
   Gtk::Button *cancel_ = nullptr;
   Gtk::Button *connect_ = nullptr;
   sigc::connection pulse_;
   int choice_ = 0;
};

} // namespace lumet

#endif
