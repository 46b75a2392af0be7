// Opening a VM on a server: over the existing server connection, without a dialog when
// the request is complete, or through the "Connect to a server" dialog when something is
// missing. Passwords are kept encrypted in a cui::ServerKey while a dialog holds them;
// every plaintext copy made here is wiped as soon as it has been handed on.
#include <string.h>

#include <memory>

#include "cuiCnx.h"
#include "cuiServerKey.h"
#include "cuiText.h"
#include "log.h"
#include "lumet.h"
#include "msg.h"
#include "serverCnxDlg.h"
#include "vm.h"
#include "vm_assert.h"
#include "vmMgr.h"

namespace lumet {

namespace {

void
Wipe(Glib::ustring *s)
{
   std::string &raw = const_cast<std::string &>(s->raw());
   cui::WipeString(&raw);
}

// A request is complete when it can log in: host and password, and a user name unless
// the id form's ticket stands for both.
bool
Complete(const utf::string &host, const utf::string &user, const utf::string &password,
         bool isMoid)
{
   return !host.empty() && !password.empty() && (!user.empty() || isMoid);
}

} // namespace

void
Lumet::OpenRemoteVM(const utf::string &path)
{
   // Taken at once so that the parsed copy does not outlive the request.
   Glib::ustring taken = TakePassword();
   utf::string pass(taken);
   Wipe(&taken);
   Log("%s: remote open of %s%s on %s requested\n", appName.c_str(),
       path.empty() ? "(no path)" : path.c_str(), pathIsMoid ? " (id)" : "",
       host.empty() ? "(no host)" : host.c_str());
   OpenRemoteVM(host, user, pass, datacenter, path, pathIsMoid);
   cui::WipeString(&pass);
}

void
Lumet::OpenRemoteVM(const utf::string &host, const utf::string &user,
                    const utf::string &password, const utf::string &datacenter,
                    const utf::string &vmId, bool isMoid)
{
   if (vmMgr == nullptr || cnxMgr == nullptr) {
      Warning("%s: no VM manager for a remote open\n", appName.c_str());
      return;
   }
   cui::AbortSlot aborted = [this, vmId](bool cancelled, const cui::Error &e) {
      OnVMOpenAborted(cancelled, e, vmId, {});
   };
   cui::VMMgr::OpenedSlot opened = [this, vmId](cui::VM *v, bool) {
      OnVMOpened(dynamic_cast<VM *>(v), vmId, {});
   };
   sigc::slot<void, cui::Cnx *> openOnCnx =
      isMoid ? vmMgr->MakeOpenSlot(vmId, opened, aborted)
             : vmMgr->MakeOpenSlot(datacenter, vmId, opened, aborted);

   if (hostCnx != nullptr) {
      // One server at a time: a request for another one is refused, not opened on the
      // wrong server. An empty host (the dialogs' own re-entry) means the open one.
      if (!host.empty() && host != hostCnx->GetHost()) {
         cui::Error e(cui::Format(MSGID(lumet.remote.otherHost)
                                  "The connection to %s is open; a virtual machine on %s "
                                  "cannot be opened at the same time.",
                                  hostCnx->GetHost(), host));
         cui::PostToMainLoop([aborted, e] { aborted(false, e); });
         return;
      }
      openOnCnx(hostCnx);
      return;
   }

   if (!Complete(host, user, password, isMoid) || vmId.empty()) {
      if (vmId.empty()) {
         // Choosing among a server's VMs needs its inventory, which a host does not list.
         cui::Error e(cui::Format(MSGID(lumet.remote.noVM)
                                  "No virtual machine was named to open on %s.",
                                  host.empty() ? utf::string("the server") : host));
         cui::PostToMainLoop([aborted, e] { aborted(false, e); });
         return;
      }
      if (dlgMgr == nullptr) {
         cui::Error e(cui::GetLocalString(MSGID(lumet.remote.noDialogs)
                                     "The server's login cannot be asked for here."));
         cui::PostToMainLoop([aborted, e] { aborted(false, e); });
         return;
      }
      cui::ServerKey key(host, user);
      key.SetPassword(password);
      auto *dlg = new ServerCnxDlg(key);
      bool shown = shellWindow != nullptr && shellWindow->GetWindow().get_visible();
      dlg->replied.connect(sigc::bind(sigc::mem_fun(*this, &Lumet::OnServerCnxDlgReplied), dlg,
                                      datacenter, vmId, isMoid, shown));
      // The dialog waits for the user: with the login complete and the VM named, no
      // dialog is needed at all.
      dlgMgr->AddManagedDlg(dlg);
      key.ClearPassword();
      return;
   }

   bool hijack = false;
   if (isMoid) {
      Log("Opening remote VM: [host=%s, moid=%s, cloneticket]\n", host.c_str(), vmId.c_str());
      if (!datacenter.empty()) {
         if (datacenter == "hijack") {
            hijack = true;
            Log("Hijacking existing SOAP session\n");
         } else {
            Log("Ignoring datacenter argument: %s\n", datacenter.c_str());
         }
      }
   } else {
      Log("Opening remote VM: [host=%s, path=%s, user=%s, password]\n", host.c_str(),
          vmId.c_str(), user.c_str());
   }
   cnxMgr->OpenCnx(host, user, password, hijack,
                   [this, openOnCnx](cui::Cnx *cnx) { OnHostOpened(cnx, openOnCnx, nullptr); },
                   aborted);
}

cui::Dlg::RepliedAction
Lumet::OnServerCnxDlgReplied(ServerCnxDlg *dlg, utf::string datacenter, utf::string vmId,
                             bool isMoid, bool windowShown)
{
   switch (dlg->GetChoice()) {
   case 0: {
      cui::PostToMainLoop([this, windowShown] {
         OnVMOpenAborted(true, cui::Error(cui::GetLocalString(MSGID(cui.cancelled) "Cancelled.")),
                         "", {});
         // The window came up only to carry the dialog: nothing was shown before it (a
         // command-line open), so cancelling it closes the application.
         if (!windowShown && !embedded && vm == nullptr && shellWindow != nullptr &&
             shellWindow->GetWindow().get_visible()) {
            SetVMPowerStateAndClose();
         }
      });
      return cui::Dlg::REPLIED_END;
   }
   case 1:
      break;
   default:
      Panic("NOT_IMPLEMENTED %s:%d\n", __FILE__, __LINE__);
   }

   // The VM is opened on the connection once it is there, by the open-connection road.
   sigc::slot<void, cui::Cnx *> openOnCnx = [this, datacenter, vmId, isMoid](cui::Cnx *) {
      OpenRemoteVM("", "", "", datacenter, vmId, isMoid);
   };
   // The dialog may end before the connection does (the application closing).
   auto alive = std::make_shared<ServerCnxDlg *>(dlg);
   dlg->destroyed.connect([alive] { *alive = nullptr; });
   cui::AbortSlot failed = [alive](bool cancelled, const cui::Error &e) {
      if (*alive != nullptr) {
         (*alive)->SetConnectFailed(cancelled, e);
      }
   };

   cui::ServerKey key = dlg->GetServerKey();
   utf::string password;
   if (!key.GetPassword(&password)) {
      // Reported in the dialog, after its connecting state has begun.
      cui::Error e(cui::GetLocalString(MSGID(lumet.remote.badPassword)
                                  "The password could not be read. Type it again."));
      cui::PostToMainLoop([failed, e] { failed(false, e); });
      return cui::Dlg::REPLIED_DISABLE;
   }
   cnxMgr->OpenCnx(
      key.host, key.user, password, false,
      [this, openOnCnx, alive](cui::Cnx *cnx) { OnHostOpened(cnx, openOnCnx, *alive); },
      failed);
   cui::WipeString(&password);
   return cui::Dlg::REPLIED_DISABLE;
}

void
Lumet::OnHostOpened(cui::Cnx *cnx, const sigc::slot<void, cui::Cnx *> &openOnCnx,
                    ServerCnxDlg *dlg)
{
   if (dlg != nullptr) {
      dlg->DeleteDlg();
   }
   hostCnx = cnx;
   cnx->interrupted.connect(sigc::mem_fun(*this, &Lumet::OnCnxInterrupted));
   openOnCnx(cnx);
}

} // namespace lumet
