/*
 * Administrator mode of a managed VM: entering it asks for the administrator password
 * and lets the VM's policy state check it; leaving it needs no password. The policy
 * state, the password dialog and the error dialogs are reached through AdminModePeers.
 *
 * A wrong password leaves the dialog open for another try, but disabled for a while: 1 s
 * after the first miss, doubling with each further miss in a row, at most 30 s, so that
 * guessing costs time. The typed password lives in one local text, is checked, wiped and
 * dropped; it is never stored, shown or logged.
 */
#ifndef LUMET_VM_ADMIN_MODE_H
#define LUMET_VM_ADMIN_MODE_H

#include <sigc++/sigc++.h>

#include "cuiDlg.h"
#include "cuiDlgAuth.h"
#include "cuiError.h"
#include "utfString.h"

namespace lumet {

// The password dialog: whether the user cancelled it, and the entered password, which
// is cleared from the dialog once read.
using AdminPasswordDlg = cui::DlgAuthenticate;

class AdminModePeers {
public:
   virtual ~AdminModePeers() = default;
   virtual bool IsAdminToolsEnabled() const = 0;
   virtual bool GetAdminMode() const = 0;
   virtual void SetAdminMode(bool on) = 0;
   virtual bool ValidateAdminToolsPassword(const utf::string &password) = 0;
   // A password dialog of the given type and texts, shown by the dialog manager once the
   // caller has connected its reply.
   virtual AdminPasswordDlg *NewAuthenticate(int type, const utf::string &text,
                                             const utf::string &title) = 0;
   virtual void NewError(const utf::string &text, const utf::string &detail) = 0;
};

class VMAdminMode : public sigc::trackable {
public:
   using AbortSlot = sigc::slot<void, bool, const cui::Error &>;

   explicit VMAdminMode(AdminModePeers &peers) : peers_(peers) {}
   ~VMAdminMode();

   // The activation of "AdminMode".
   void OnAdminMode();
   // Asks for the password: done runs after the right one, abort after a cancel.
   void AdminToolsAuthenticate(const AbortSlot &abort, const sigc::slot<void> &done);

private:
   struct Attempt;
   cui::Dlg::RepliedAction OnAdminPasswordReplied(AdminPasswordDlg *dlg, Attempt *attempt,
                                                   const AbortSlot &abort,
                                                   const sigc::slot<void> &done);

   AdminModePeers &peers_;
};

} // namespace lumet

#endif
