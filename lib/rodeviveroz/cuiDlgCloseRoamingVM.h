/*
 * cui::DlgCloseRoamingVM: the question a roaming VM's close puts to the user: what becomes
 * of the session (commit its changes to the master copy, discard them, or keep the
 * session on this computer) and, while the VM still runs, of its power (power off or
 * suspend). Its manager makes it shown (cui::DlgMgr::NewCloseRoamingVM) and owns it;
 * exactly one of confirmed (the choices are readable in its slots) and cancelled is
 * emitted when the user answers or closes the window, and the dialog ends after them.
 */
#ifndef RODEVIVEROZ_CUI_DLG_CLOSE_ROAMING_VM_H
#define RODEVIVEROZ_CUI_DLG_CLOSE_ROAMING_VM_H

#include <sigc++/sigc++.h>

#include "cuiDlg.h"

namespace cui {

class DlgCloseRoamingVM : public virtual Dlg {
public:
   enum SessionOp { SESSION_KEEP = 0, SESSION_COMMIT = 1, SESSION_DISCARD = 2 };
   enum PowerOp { POWER_OFF = 0, POWER_SUSPEND = 1 };

   virtual SessionOp GetSessionOp() const = 0;
   virtual PowerOp GetPowerOp() const = 0;

   sigc::signal<void> confirmed;
   sigc::signal<void> cancelled;
};

} // namespace cui

#endif
