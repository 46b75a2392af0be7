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
#include "remoteVMDlg.h"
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
Lumet::OpenVM(const utf::string &host, const utf::string &ticket, const utf::string &id)
{
   OpenRemoteVM(host, utf::string(), ticket, utf::string(), id, true);
}

void
Lumet::OpenVM(const utf::string &host, const utf::string &user, const utf::string &password,
              const utf::string &datacenter, const utf::string &path)
{
   OpenRemoteVM(host, user, password, datacenter, path, false);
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

   bool shown = shellWindow != nullptr && shellWindow->GetWindow().get_visible();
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
      if (vmId.empty() && dlgMgr != nullptr) {
         // Nothing named: the open connection's VMs to choose from.
         auto *list = new RemoteVMDlg(hostCnx);
         list->replied.connect(sigc::bind(sigc::mem_fun(*this, &Lumet::OnRemoteVMDlgReplied),
                                          list, shown));
         dlgMgr->AddManagedDlg(list);
         return;
      }
      openOnCnx(hostCnx);
      return;
   }

   if (!Complete(host, user, password, isMoid) || vmId.empty()) {
      if (dlgMgr == nullptr) {
         cui::Error e(cui::GetLocalString(MSGID(lumet.remote.noDialogs)
                                     "The server's login cannot be asked for here."));
         cui::PostToMainLoop([aborted, e] { aborted(false, e); });
         return;
      }
      cui::ServerKey key(host, user);
      key.SetPassword(password);
      // With no VM named, the list of the server's VMs waits behind the login.
      auto listDlg = std::make_shared<RemoteVMDlg *>(nullptr);
      if (vmId.empty()) {
         auto *list = new RemoteVMDlg();
         *listDlg = list;
         list->destroyed.connect([listDlg] { *listDlg = nullptr; });
         list->replied.connect(sigc::bind(sigc::mem_fun(*this, &Lumet::OnRemoteVMDlgReplied),
                                          list, shown));
         dlgMgr->AddManagedDlg(list);
      }
      auto *dlg = new ServerCnxDlg(key);
      dlg->replied.connect(sigc::bind(sigc::mem_fun(*this, &Lumet::OnServerCnxDlgReplied), dlg,
                                      listDlg, datacenter, vmId, isMoid, shown));
      dlgMgr->AddManagedDlg(dlg);
      // Only the VM was missing: the login starts at once, as if Connect were pressed.
      if (Complete(host, user, password, isMoid)) {
         dlg->ClickConnect();
      }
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

void
Lumet::OnRemoteOpenCancelled(bool windowShown)
{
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
}

cui::Dlg::RepliedAction
Lumet::OnServerCnxDlgReplied(ServerCnxDlg *dlg, std::shared_ptr<RemoteVMDlg *> listDlg,
                             utf::string datacenter, utf::string vmId, bool isMoid,
                             bool windowShown)
{
   switch (dlg->GetChoice()) {
   case 0:
      if (*listDlg != nullptr) {
         (*listDlg)->DeleteDlg();
      }
      OnRemoteOpenCancelled(windowShown);
      return cui::Dlg::REPLIED_END;
   case 1:
      break;
   default:
      Panic("NOT_IMPLEMENTED %s:%d\n", __FILE__, __LINE__);
   }

   // Once the connection is there: the named VM is opened on it by the open-connection
   // road, or the waiting list is filled from it.
   sigc::slot<void, cui::Cnx *> openOnCnx;
   if (vmId.empty()) {
      openOnCnx = [listDlg](cui::Cnx *cnx) {
         if (*listDlg != nullptr) {
            (*listDlg)->SetConnection(cnx);
         }
      };
   } else {
      openOnCnx = [this, datacenter, vmId, isMoid](cui::Cnx *) {
         OpenRemoteVM("", "", "", datacenter, vmId, isMoid);
      };
   }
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
   cui::CnxLogin login = cnxMgr->OpenCnx(
      key.host, key.user, password, false,
      [this, openOnCnx, alive](cui::Cnx *cnx) { OnHostOpened(cnx, openOnCnx, *alive); },
      failed);
   cui::WipeString(&password);
   // Cancel (or the application's end) ends the dialog, and the login with it, however
   // the server stalls.
   dlg->destroyed.connect([login] { login.Cancel(); });
   return cui::Dlg::REPLIED_DISABLE;
}

cui::Dlg::RepliedAction
Lumet::OnRemoteVMDlgReplied(RemoteVMDlg *dlg, bool windowShown)
{
   switch (dlg->GetChoice()) {
   case 0:
      OnRemoteOpenCancelled(windowShown);
      return cui::Dlg::REPLIED_END;
   case 1: {
      // By the VM's identifier on the server, on the connection the list came from.
      utf::string id(dlg->GetSelected());
      cui::PostToMainLoop([this, id] { OpenRemoteVM("", "", "", "", id, true); });
      return cui::Dlg::REPLIED_END;
   }
   default:
      Panic("NOT_IMPLEMENTED %s:%d\n", __FILE__, __LINE__);
   }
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
