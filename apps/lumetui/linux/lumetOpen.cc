// The open half of a VM's life in the application: from a path (the command line, the
// welcome page, the "Open Virtual Machine" chooser) to a VM object that the start gate
// takes over, and what an open that fails or is cancelled leaves behind.
#include <glibmm/miscutils.h>
#include <gtkmm/filechooserdialog.h>
#include <gtkmm/window.h>

#include "cuiCnx.h"
#include "cuiHost.h"
#include "cuiPolicyState.h"
#include "cuiStreamMgr.h"
#include "cuiText.h"
#include "daemonClient.h"
#include "log.h"
#include "luiDlg.h"
#include "luiRecentMgr.h"
#include "lumet.h"
#include "prefsDlg.h"
#include "msg.h"
#include "policy.h"
#include "productState.h"
#include "quv.h"
#include "view.h"
#include "vm.h"
#include "vmMgr.h"

namespace lumet {

void
Lumet::OpenVM(const utf::string &path)
{
   if (cui::StreamMgr::IsStreamUrl(path)) {
      CreateStreamVM(path);
      return;
   }
   // A path as the user typed it is relative to where lumetui was started; the daemon that
   // opens the VM for us runs elsewhere and takes absolute paths only.
   utf::string full = path;
   if (!path.empty() && !Glib::path_is_absolute(path)) {
      full = Glib::build_filename(Glib::get_current_dir(), std::string(path));
   }
   OpenLocalVM(full, cui::WeakPtr<Gtk::Dialog>());
}

void
Lumet::CreateStreamVM(const utf::string &url)
{
   if (view != nullptr) {
      view->SetOpenControlsSensitive(false);
   }
   cui::StreamMgr::CreateVMFromUrl(
      url, cui::GetClientHost(),
      [this, url](bool cancelled, const cui::Error &e) {
         OnVMOpenAborted(cancelled, e, url, cui::WeakPtr<Gtk::Dialog>());
      },
      [this](const utf::string &local) {
         OpenLocalVM(local, cui::WeakPtr<Gtk::Dialog>());
      });
}

void
Lumet::OpenLocalVM(const utf::string &path, cui::WeakPtr<Gtk::Dialog> requester)
{
   if (view != nullptr) {
      view->SetOpenControlsSensitive(false);
   }
   QuvPreOpen(path);
   if (shellView != nullptr) {
      SwitchSplashScreenIfNecessary(path);
   }
   gtk_window_set_default_icon_name(GetIconName());

   // An older chooser does not survive a new open, unless it is the one asking.
   if (fileBrowser && fileBrowser.Get() != requester.Get()) {
      fileBrowser->hide();
      fileBrowser = nullptr;
   }

   if (!Quv_IsManagedVM(path.c_str()) && !Policy_AllowVMsToRun()) {
      Log("Host policy blocked from running non-approved Quvs.\n");
      if (embedded) {
         Gtk::Main::quit();
         return;
      }
      PostError(cui::GetLocalString(MSGID(lumet.Lumet.policyFailed.nonQuvsBlocked)
                                    "This virtual machine cannot be run. This host has been "
                                    "configured to run only approved Quvs. Contact your Quv "
                                    "administrator."),
                [this]() { SetVMPowerStateAndClose(); });
      return;
   }
   if (ipcDispatch == nullptr) {
      OpenLocalVMInternal(path, requester);
      return;
   }
   // Another GUI of this display may hold the VM: the daemon says so before this one
   // reaches the VM's process, which serves the GUI that holds it.
   openAllowedCnx.disconnect();
   openRefusedCnx.disconnect();
   openAllowedCnx = ipcDispatch->openAllowed.connect([this, path, requester]() {
      utf::string p = path;
      cui::WeakPtr<Gtk::Dialog> r = requester;
      openAllowedCnx.disconnect();
      openRefusedCnx.disconnect();
      OpenLocalVMInternal(p, r);
   });
   openRefusedCnx = ipcDispatch->openRefused.connect([this, path]() {
      utf::string p = path;
      openAllowedCnx.disconnect();
      openRefusedCnx.disconnect();
      OnVMOpenRefused(p);
   });
   ipcDispatch->OpenVM(path);
}

void
Lumet::OnVMOpenRefused(const utf::string &path)
{
   // The daemon has brought the holder's window to the front; this GUI says why it does
   // not open the VM too. Nothing was shown yet (an open from the command line): once the
   // message is read there is nothing left here to do. Otherwise the user may open
   // another VM.
   utf::string msg = cui::Format(MSGID(lumet.vmAlreadyOpen)
                                 "The virtual machine %s is already open in another window.",
                                 path);
   Log("%s: %s\n", appName.c_str(), msg.c_str());
   bool shown = embedded || (shellWindow != nullptr && shellWindow->GetWindow().get_visible());
   PostError(msg, [this, shown]() {
      if (!shown) {
         SetVMPowerStateAndClose();
         return;
      }
      OnVMOpenErrorReplied();
   });
}

void
Lumet::QuvPreOpen(const utf::string &path)
{
   if (!Quv_IsManagedVM(path.c_str())) {
      return;
   }
   Log("Opening Quv instance.\n");
   if (!Quv_UseVM(path.c_str())) {
      Warning("Failure priming managed virtual machine.\n");
      exit(1);
   }
   upgradeAction->set_visible(false);
}

void
Lumet::OpenLocalVMInternal(const utf::string &path, cui::WeakPtr<Gtk::Dialog> requester)
{
   opening = true;
   vmMgr->OpenVM(
      path, dlgMgr,
      [this, path, requester](cui::VM *opened, bool) {
         OnVMOpened(dynamic_cast<VM *>(opened), path, requester);
      },
      [this, path, requester](bool cancelled, const cui::Error &e) {
         OnVMOpenAborted(cancelled, e, path, requester);
      });
}

void
Lumet::OnVMOpened(VM *newVM, const utf::string &path, cui::WeakPtr<Gtk::Dialog> requester)
{
   opening = false;
   if (newVM == nullptr) {
      // The manager made a VM of another kind: nothing this program can show.
      OnVMOpenAborted(false, cui::Error("The virtual machine object is of an unknown kind."),
                      path, requester);
      return;
   }
   vm = newVM;
   Log("%s: opened %s as %s\n", appName.c_str(), path.c_str(), vm->GetVMPath().c_str());
   // A VM of this host is one the start page offers again (a server's path names no
   // file here).
   const cui::Cnx *cnx = vm->GetConnection();
   if (cnx == nullptr || cnx->IsLocal()) {
      lui::RecentMgr().AddVM(vm->GetName(), vm->cui::VM::GetConfigPath());
   }

   vm->setPowerStateAndClose = [this](int state, int option) {
      SetVMPowerStateAndClose(static_cast<cui::power::State>(state),
                              static_cast<cui::power::Option>(option));
   };
   vm->showError = [this](const utf::string &text) { PostError(text); };
   vm->CheckFolderWritable();
   // A Preferences dialog already shown takes the new VM's policy (its own VM stays).
   if (PrefsDlg *prefs = PrefsDlg::Shown()) {
      prefs->EnforcePolicies(vm->GetPolicyState());
   }

   if (requester) {
      requester->hide();
   }
   if (!embedded) {
      // The VM object going away (closed, or its process gone) ends the application.
      goingAwayCnx = vm->cui::VM::goingAway.connect([this]() { SetVMPowerStateAndClose(); });
   }
   // The VM process gone: its object is closed, which the notice above turns into the
   // application's close. From the main loop: the notice comes from inside the VM.
   connectionLostCnx = vm->connectionLost.connect([this]() {
      Log("%s: the connection to the virtual machine was lost\n", appName.c_str());
      const bool wasOn = vm != nullptr && vm->cui::VM::GetPowerState() == cui::power::STATE_ON;
      if (!wasOn || embedded) {
         Glib::signal_idle().connect_once([this]() { CloseVM(cui::EmptySlot(), cui::AbortSlot()); });
         return;
      }
      // A running VM whose process went away: the user is told before the window goes.
      PostError(cui::GetLocalString(MSGID(lumet.linux.vmProcessEnded)
                                    "The virtual machine process ended unexpectedly. The "
                                    "virtual machine is no longer running and will be closed."),
                [this]() { CloseVM(cui::EmptySlot(), cui::AbortSlot()); });
   });
   SetQuitActionLabel();
   StartGate();
}

void
Lumet::OnVMOpenAborted(bool cancelled, const cui::Error &error, const utf::string &path,
                       cui::WeakPtr<Gtk::Dialog> requester)
{
   utf::string what = error.what();
   opening = false;
   CloseVM(cui::EmptySlot(), cui::AbortSlot());
   if (cancelled) {
      if (requester) {
         requester->hide();
      }
      if (!embedded && (shellWindow == nullptr || !shellWindow->GetWindow().get_visible())) {
         SetVMPowerStateAndClose();
      } else if (view != nullptr) {
         view->SetOpenControlsSensitive(true);
      }
      return;
   }

   // A roaming VM's own failures are the VM manager's: a question, or a retry at once.
   if (vmMgr != nullptr &&
       vmMgr->HandleIfRoamingVMError(error, path, window != nullptr ? dlgMgr : nullptr,
                                     [this, path, requester]() {
                                        OpenLocalVMInternal(path, requester);
                                     })) {
      return;
   }

   utf::string text = cui::SanitizeMessage(what, true);
   utf::string msg =
      Quv_IsManagedVM(path.c_str())
         ? cui::Format(MSGID(lumet.openQuvError) "Error opening Quv %s: %s", path, text)
         : cui::Format(MSGID(lumet.openVMError) "Error opening virtual machine %s: %s", path,
                       text);
   Log("%s: %s\n", appName.c_str(), msg.c_str());
   PostError(msg, [this]() { OnVMOpenErrorReplied(); });
}

void
Lumet::OnVMOpenErrorReplied()
{
   // The chooser that asked stayed, inactive, while its open ran: it is usable again.
   if (fileBrowser) {
      fileBrowser->set_sensitive(true);
      dialogs->Present(fileBrowser.Get());
   }
   if (view != nullptr) {
      view->SetOpenControlsSensitive(true);
   }
   // Started for the seamless-window helper (-U): nobody waits for a window, and the
   // helper learns from the end that the VM will not come.
   if (startMode == START_TUVEX && vm == nullptr && !embedded) {
      Gtk::Main::quit();
      return;
   }
   // A command-line open that failed before anything was shown: the window with its
   // welcome page lets the user try another VM, where nothing at all would be left.
   if (!embedded && shellWindow != nullptr && !shellWindow->GetWindow().get_visible()) {
      shellWindow->GetWindow().show();
   }
}

void
Lumet::OnCnxInterrupted()
{
   PostError(cui::Format(MSGID(lumet.remote.interrupted)
                         "The connection to the server has been lost. Restart %s to attempt "
                         "to reconnect to the server.",
                         ProductState_GetName()),
             [this]() { CloseVM(cui::EmptySlot(), cui::AbortSlot()); });
}

void
Lumet::OnOpenFileReplied(Gtk::Dialog *dlg, int response)
{
   auto *chooser = dynamic_cast<Gtk::FileChooserDialog *>(dlg);
   if (chooser == nullptr || response != Gtk::RESPONSE_ACCEPT) {
      dlg->hide();
      return;
   }
   std::string path = chooser->get_filename();
   if (path.empty()) {
      return;
   }
   // The chooser stays while its open runs, without input: an error brings it back to
   // life for another try, an open VM ends it.
   chooser->set_sensitive(false);
   OpenLocalVM(path, cui::WeakPtr<Gtk::Dialog>(dlg));
}

void
Lumet::PostError(const utf::string &text, const sigc::slot<void> &replied)
{
   if (dlgMgr == nullptr) {
      // Embedded: the plain dialog host, which reports no answer.
      Log("%s: error: %s\n", appName.c_str(), text.c_str());
      if (dialogs != nullptr) {
         dialogs->NewError(text, utf::string());
      }
      return;
   }
   auto *dlg = new lui::DlgError(utf::string(), text);
   sigc::slot<void> after = replied;
   dlg->replied.connect([after]() {
      if (after) {
         after();
      }
      return cui::Dlg::REPLIED_END;
   });
   dlgMgr->AddManagedDlg(dlg);
}

} // namespace lumet
