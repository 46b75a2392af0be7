/*
 * lumet::Lumet: the GUI's one application object. It owns the process-wide state (the
 * parsed command line, the core-library handles, the UI manager, the view, window and
 * dialog manager, the daemon client and the current VM); every other GUI class reaches
 * it through sLumet, which stays valid until the destructor ends. The same program is
 * the remote-console plug-in when started as "zorvik-dalcon".
 */
#ifndef LUMET_LUMET_H
#define LUMET_LUMET_H

#include <glib.h>
#include <glibmm/ustring.h>
#include <gtkmm/action.h>
#include <gtkmm/dialog.h>
#include <gtkmm/main.h>
#include <gtkmm/uimanager.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "cuiDlg.h"
#include "cuiDlgCloseRoamingVM.h"
#include "cuiVM.h"
#include "cuiWeakPtr.h"
#include "extensionManager.h"
#include "shellSeam.h"
#include "utfString.h"

struct IVmdbPoll;
struct VmdbDb;
struct VMC;

namespace Gtk {
class Plug;
}
namespace vmdb {
class Ctx;
}
namespace vmdbLayout {
namespace rpc {
class Mgr;
}
}
namespace cui {
class Cnx;
class CnxMgr;
class DlgMgr;
class LumetPrefs;
class Prefs;
}
namespace lumet {
class RemoteVMDlg;
class ServerCnxDlg;
}
namespace lui {
class DlgPassword;
class IPCMgr;
}
namespace cui {
class DlgProgress;
namespace policy {
enum PolicySnapshotType : int;
}
}

namespace lumet {

class IPCEmbedded;
class IPCLumetDispatch;
class View;
class VM;
class VMMgr;
class Window;

enum StartMode {
   START_NORMAL = 0,
   START_FULLSCREEN = 1,
   START_TUVEX = 2,
   START_KIOSK = 3,   // set by the VM-start code only, never from the command line
};

class Lumet : public Gtk::Main {
public:
   Lumet(int argc, char **argv, char **savedArgv);
   ~Lumet() override;

   static Lumet *sLumet;

   static gboolean HostArgCb(const gchar *name, const gchar *value, gpointer data,
                             GError **error);
   static void OnSigInt(int s, siginfo_t *info, void *clientData);
   [[noreturn]] static void SuggestHelpAndExit();

   // The password given on the command line, handed over once: the stored copy is
   // zeroed, so that it lives only as long as the one who opens the server needs it.
   Glib::ustring TakePassword();

   StartMode startMode = START_NORMAL;
   bool showVersion = false;
   bool listStockIds = false;
   bool noKioskWarning = false;
   bool noKioskMode = false;
   bool showCreateVM = false;
   bool localHost = false;
   bool pathIsMoid = false;
   int ipcFd = -1;
   bool hostGiven = false;
   Glib::ustring host;
   Glib::ustring user;
   Glib::ustring password;
   Glib::ustring datacenter;
   std::vector<std::string> files;
   extension::Manager extensions;
   Glib::RefPtr<Gtk::UIManager> uiManager;
   View *view = nullptr;
   Window *window = nullptr;
   Gtk::Plug *plug = nullptr;
   cui::DlgMgr *dlgMgr = nullptr;
   lui::IPCMgr *ipcMgr = nullptr;
   IPCLumetDispatch *ipcDispatch = nullptr;
   IPCEmbedded *embedding = nullptr;   // embedded mode's control (of ipcMgr)
   // The About, Preferences and "Open Virtual Machine" dialogs, by their GTK base.
   cui::WeakPtr<Gtk::Dialog> aboutDlg;
   cui::WeakPtr<Gtk::Dialog> prefsDlg;
   cui::WeakPtr<Gtk::Dialog> fileBrowser;
   IVmdbPoll *vmdbPoll = nullptr;
   VmdbDb *vmdbDb = nullptr;
   int automationHost = 0;
   std::shared_ptr<vmdb::Ctx> vmdbCtx;
   vmdbLayout::rpc::Mgr *rpcMgr = nullptr;
   VMC *vmClient = nullptr;
   VMMgr *vmMgr = nullptr;
   cui::CnxMgr *cnxMgr = nullptr;
   cui::Prefs *prefs = nullptr;
   cui::LumetPrefs *lumetPrefs = nullptr;
   cui::Cnx *hostCnx = nullptr;
   VM *vm = nullptr;
   bool embedded = false;
   bool remoteConsole = false;
   utf::string appName;
   sigc::connection poweredOffCnx;
   bool opening = false;
   bool closing = false;
   bool wasFullscreen = false;
   bool takingSnapshot = false;
   bool roamingSessionClosing = false;
   int roamingPowerOp = 0;   // the roaming-VM close dialog's power operation
   sigc::connection closeSignalCnx;
   sigc::connection closeTimeoutCnx;
   sigc::connection startTimerCnx;
   Glib::RefPtr<Gtk::Action> quitAction;
   Glib::RefPtr<Gtk::Action> upgradeAction;
   Glib::RefPtr<Gtk::Action> changePasswordAction;
   bool leaveKioskPrompted = false;
   // The current VM's going-away and lost-connection notices.
   sigc::connection goingAwayCnx;
   sigc::connection connectionLostCnx;
   // The start slot's hold on the daemon's acceptance.
   sigc::connection openAcceptedCnx;
   // The daemon's answer to whether this GUI may open a VM (OpenLocalVM).
   sigc::connection openAllowedCnx;
   sigc::connection openRefusedCnx;
   sigc::connection registerCnx;

   // How the main view, window and dialog manager are made (set before the main loop
   // runs); the start-up reaches them through these.
   ShellFactory shellFactory;
   ShellView *shellView = nullptr;
   ShellWindow *shellWindow = nullptr;
   DialogHost *dialogs = nullptr;   // the window's, or a plain one when embedded

   void SaveEULAAccepted(const sigc::slot<void> &next);
   void OnEULAAccepted(utf::string vmPath);
   void OnWelcomeOpenClicked();
   bool QuvStyle() const;
   const char *GetIconName() const;
   void SwitchSplashScreenIfNecessary(const utf::string &vmPath);
   [[noreturn]] static void VMClientWait(void **waitArg);

   void ConnectToDaemon();
   // The daemon's socket for the default display.
   static utf::string GetDaemonSocketPath();

   void ConnectActions();
   void SetQuitActionLabel();
   void OnHelp();
   void OnUpgrade();
   void OnAbout();
   void OnPreferences();
   void OnChangePassword();
   void Embed(unsigned int socketId);
   void Unembed(bool destroyPlug);

   // Opening (lumetOpen.cc).
   void OpenVM(const utf::string &path);
   // A VM on a server by its managed-object id, with a clone ticket of that server for
   // the login (lumetRemote.cc).
   void OpenVM(const utf::string &host, const utf::string &ticket, const utf::string &id);
   // A VM on a server by datacentre and path with a user's login, or with an empty user
   // by managed-object id and a clone ticket (lumetRemote.cc).
   void OpenVM(const utf::string &host, const utf::string &user, const utf::string &password,
               const utf::string &datacenter, const utf::string &path);
   void OpenLocalVM(const utf::string &path, cui::WeakPtr<Gtk::Dialog> requester);
   void QuvPreOpen(const utf::string &path);
   void OpenLocalVMInternal(const utf::string &path, cui::WeakPtr<Gtk::Dialog> requester);
   void OnVMOpened(VM *newVM, const utf::string &path, cui::WeakPtr<Gtk::Dialog> requester);
   void OnVMOpenAborted(bool cancelled, const cui::Error &error, const utf::string &path,
                        cui::WeakPtr<Gtk::Dialog> requester);
   void OnVMOpenErrorReplied();
   void OnVMOpenRefused(const utf::string &path);
   void OnCnxInterrupted();

   // Starting (lumetStart.cc).
   void StartGate();
   void OnVMStartConfirmed();
   void StartVM(const cui::AbortSlot &aborted);
   bool IsVMBusy() const;

   // Closing (lumetClose.cc).
   void SetVMPowerStateAndClose();
   void SetVMPowerStateAndClose(cui::power::State state, cui::power::Option option);
   void OnCloseConfirmed(cui::power::State state, cui::power::Option option);
   void SuspendVM(cui::power::Option option);
   void OnSetPowerStateAborted(bool cancelled, const cui::Error &error,
                               const utf::string &whatFailed);
   void CloseVM(const cui::EmptySlot &closed, const cui::AbortSlot &aborted);
   void OnVMPoweredOff();
   void FinishVMPoweredOff();
   // The power state the current VM (or none) is left in when the application closes.
   cui::power::State GetClosingState() const;
   // The saved-position text of a window: "%ux%u%+d%+d".
   static utf::string FormatGeometry(unsigned int width, unsigned int height, int x, int y);

   // An error for the user; replied (when set) runs once it is answered.
   void PostError(const utf::string &text, const sigc::slot<void> &replied = sigc::slot<void>());

   // The kiosk gate and the instance customisation (lumetStart.cc).
   cui::Dlg::RepliedAction OnKioskPasswordEntry(lui::DlgPassword *dlg);
   void OnInstCustDone(cui::DlgProgress *progress);
   // The confirmation's name of a kiosk hot key ("0x%x,0x%x": virtual key, modifier
   // mask; empty: the console's key sequence alone).
   static utf::string KioskHotkeyText(const utf::string &hotkey, const utf::string &keySequence);
   sigc::connection instCustTimerCnx;

   // A VM at a web address: its configuration downloaded, then opened (lumetOpen.cc).
   void CreateStreamVM(const utf::string &url);

   // Power-off snapshots of managed VMs (lumetPoweredOff.cc).
   void TakePoweredOffSnapshot(cui::policy::PolicySnapshotType type,
                               const sigc::slot<void> &finished);
   void OnVMPoweredOffTakeSnapshot(cui::policy::PolicySnapshotType type);
   void OnTakePoweredOffSnapshotAbort(bool cancelled, const cui::Error &error);
   void OnTakePoweredOffSnapshotDone();
   void FinishPoweredOffSnapshot();
   sigc::slot<void> snapshotFinished;
   // A power-off snapshot is being taken: a later power-off notice (the hard request's,
   // after the ordinary one) finds it running.
   bool snapshotRunning = false;

   // Ending a roaming VM's session on the way out (lumetClose.cc): closingApp while the
   // VM still runs (the session ends once it has stopped), else with the VM off.
   void CloseRoamingVMSession(cui::DlgCloseRoamingVM::SessionOp session,
                              cui::DlgCloseRoamingVM::PowerOp power, bool closingApp);
   // The slot that shows a failed session end with the error's own text.
   cui::AbortSlot RoamingErrorSlot();
   // Whether the VM's customisation has yet to run: its session is then kept for it.
   bool VMAwaitsCustomisation() const;
   // The powered-off handler of a portable managed VM that needed its customisation: the
   // customised cache is committed to the master copy, then the VM starts again
   // (lumetStart.cc).
   void CommitAndPowerOn();

private:
   void PostGtkInit(int argc, char **argv, char **savedArgv);
   void ProcessCommandLine(int argc, char **argv);
   void ShowStockIDs();
   void OpenRemoteVM(const utf::string &path);

   // Opening a VM on a server (lumetRemote.cc). The password is only read (and each
   // copy made of it wiped); the caller wipes its own.
   void OpenRemoteVM(const utf::string &host, const utf::string &user,
                     const utf::string &password, const utf::string &datacenter,
                     const utf::string &vmId, bool isMoid);
   // windowShown: whether the main window was up before the dialog brought it along.
   // listDlg: the VM-list dialog waiting for the connection (null once it is gone, or
   // when a VM was named).
   cui::Dlg::RepliedAction OnServerCnxDlgReplied(ServerCnxDlg *dlg,
                                                 std::shared_ptr<RemoteVMDlg *> listDlg,
                                                 utf::string datacenter, utf::string vmId,
                                                 bool isMoid, bool windowShown);
   cui::Dlg::RepliedAction OnRemoteVMDlgReplied(RemoteVMDlg *dlg, bool windowShown);
   // A remote open the user cancelled in one of its dialogs.
   void OnRemoteOpenCancelled(bool windowShown);
   void OnHostOpened(cui::Cnx *cnx, const sigc::slot<void, cui::Cnx *> &openOnCnx,
                     ServerCnxDlg *dlg);
   void OnOpenFileReplied(Gtk::Dialog *dlg, int response);

   Glib::RefPtr<Gtk::ActionGroup> baseActions_;

   // The embedding program's ConnectVM opens on a server as the command line does.
   friend class IPCEmbedded;
};

// Overwrites, in a null-terminated argument vector, every password GLib would take for
// "-p"/"--password" (alone, joined by "=", or ending a group of short options) with
// zero bytes; the strings stay where they are.
void ScrubPasswords(char **argv);

} // namespace lumet

#endif
