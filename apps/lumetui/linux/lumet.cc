// The application object's life: the core libraries come up in the constructor in a
// fixed order (each step relies on the ones before it) and go down in the destructor;
// everything visible happens later, inside the main loop.
#include "lumet.h"

#include <errno.h>
#include <gdkmm/display.h>
#include <glibmm/fileutils.h>
#include <glibmm/miscutils.h>
#include <glibmm/spawn.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/filechooserdialog.h>
#include <gtkmm/iconfactory.h>
#include <gtkmm/icontheme.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/settings.h>
#include <gtkmm/stock.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "cuiText.h"
#include "diskLib.h"
#include "gfyromi.h"
#include "log.h"
#include "luiUtils.h"
#include "msg.h"
#include "pollGtk.h"
#include "preference.h"
#include "productState.h"
#include "sig.h"
#include "vmdb.h"
#include "vmdbRpc.h"
#include "vthread.h"
#include "vm_assert.h"
#include "brel.h"
#include "config.h"
#include "cuiCnx.h"
#include "cuiPrefs.h"
#include "cuiRegistry.h"
#include "cuiUSBLibGlue.h"
#include "daemonClient.h"
#include "ipcEmbedded.h"
#include "luiIpcMgr.h"
#include "shell.h"
#include "eula.h"
#include "hostDeviceInfo.h"
#include "luiWebUpdate.h"
#include "menus.h"
#include "onPoll.h"
#include "quv.h"
#include "utilSafeTmp.h"
#include "vmClient.h"
#include "vmCreateDlg.h"
#include "vmdbCallback.h"
#include "vmdbCtx.h"
#include "vmMgr.h"

namespace lumet {

Lumet *Lumet::sLumet = nullptr;

namespace {

constexpr const char *kRemoteConsoleProgram = "zorvik-dalcon";
// The one-path open among the OpenVM overloads.
constexpr void (Lumet::*kOpenByPath)(const utf::string &) = &Lumet::OpenVM;
// The poll classes of the main loop the VM database's callbacks run in.
constexpr uint32 kVmdbPollClasses = 0x80000001u;

} // namespace

Lumet::Lumet(int argc, char **argv, char **savedArgv)
   : Gtk::Main(argc, argv, true),
     uiManager(Gtk::UIManager::create()),
     upgradeAction(Gtk::Action::create()),
     changePasswordAction(Gtk::Action::create()),
     shellFactory(GetShellFactory())
{
   lui::Utils::InitUtils();
   // GLib's thread support is always on since GLib 2.32: no g_thread_init is due.

   remoteConsole = Glib::get_prgname() == kRemoteConsoleProgram;
   appName = remoteConsole ? "dalcon" : "lumetui";

   // The version and build number are the core library's own.
   std::string version = ProductState_GetVersion();
   unsigned int build = ProductState_GetBuildNumber();
   ProductState_Set(PRODUCT_LUMET,
                    remoteConsole ? "Zorvik Remote Console Plug-in" : "Zorvik Lumet",
                    version.c_str(), build, 0);

   VThread_Init(2, appName.c_str());

   Poll_InitGtk();
   gfyromi::InitGFyromi();
   Preference_Init();

   if (remoteConsole) {
      // The plug-in is unpacked with its own library directory beside its program.
      char exe[PATH_MAX];
      ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
      if (n > 0) {
         exe[n] = '\0';
         std::string dir(exe);
         dir = dir.substr(0, dir.rfind('/'));
         std::string pref = "libdir=" + dir + "/..";
         Preference_SetFromString(pref.c_str(), TRUE);
      }
   }

   Sig_Init();
   Sig_Callback(SIGINT, SIG_SERIAL, OnSigInt, this);

   lui::Utils::CleanTmpLogs(appName + "-");
   Log_Init(nullptr, (appName + ".log.filename").c_str(), appName.c_str());
   // The next start's clean-up leaves the log of a program that still runs.
   lui::Utils::HoldLogLock();

   lui::Utils::IntegrateGLibLogging();
   lui::Utils::InitLocalization();
   DiskLib_Init();

   sLumet = this;

   lui::Utils::SetIconFactory(Gtk::IconFactory::create());
   lui::Utils::SetIconTheme(Gtk::IconTheme::get_default());
   lui::Utils::RegisterStockIcons();
   lui::Utils::InitAccessibility();

   signal_run().connect(sigc::bind(sigc::mem_fun(*this, &Lumet::PostGtkInit), argc, argv,
                                   savedArgv));
}

Lumet::~Lumet()
{
   // A VM still open goes with its manager, quietly: the main loop has ended.
   goingAwayCnx.disconnect();
   connectionLostCnx.disconnect();
   poweredOffCnx.disconnect();
   vm = nullptr;
   if (cui::GetVMMgr() == vmMgr) {
      cui::SetVMMgr(nullptr);
   }
   delete vmMgr;
   vmMgr = nullptr;
   if (cui::GetCnxMgr() == cnxMgr) {
      cui::SetCnxMgr(nullptr);
   }
   delete cnxMgr;
   cnxMgr = nullptr;
   // The preference objects arrive with the start-up in the main loop; until then they
   // are still null.
   cui::SetLumetPrefs(nullptr);
   cui::SetPrefs(nullptr);
   delete lumetPrefs;
   lumetPrefs = nullptr;
   delete prefs;
   prefs = nullptr;
   if (automationHost != 0) {
      BrelHost_Disconnect(automationHost);
      automationHost = 0;
   }
   VMClient_FreeVMClient(vmClient);
   vmClient = nullptr;
   cui::SetRpcMgr(nullptr);
   delete rpcMgr;
   rpcMgr = nullptr;
   cui::SetVmdbCtx(nullptr);
   vmdbCtx.reset();
   if (vmdbDb != nullptr) {
      Vmdb_ReleaseDb(vmdbDb);
      vmdbDb = nullptr;
   }
   if (vmdbPoll != nullptr) {
      OnPoll_Release(vmdbPoll);
      vmdbPoll = nullptr;
   }

   DiskLib_Exit();
   lui::Utils::ReleaseLogLock();
   Log_Exit();
   Sig_Exit();
   gfyromi_shutdown();
}

void
Lumet::PostGtkInit(int argc, char **argv, char **savedArgv)
{
   (void)savedArgv;   // already scrubbed by main before GTK saw it
   ProcessCommandLine(argc, argv);
   // What the start-up will act on, for the log reader; the password never appears.
   Log("%s: command line: %zu path(s), start mode %d, host %s%s%s, embedded %s, "
       "stock IDs %s\n",
       appName.c_str(), files.size(), static_cast<int>(startMode),
       hostGiven ? "given" : "not given", host.empty() ? "" : " ", host.c_str(),
       embedded ? "yes" : "no", listStockIds ? "yes" : "no");

   const char *logName = Log_GetFileName();
   Warning("Using log file %s\n", logName != nullptr ? logName : "");

   // Exactly these two values: anything else (another case too) leaves the theme alone.
   const char *shipped = getenv("ZORVIK_USE_SHIPPED_GTK");
   if (shipped != nullptr && (strcmp(shipped, "yes") == 0 || strcmp(shipped, "force") == 0)) {
      Gtk::Settings::get_default()->property_gtk_theme_name() = "Default";
   }
   Log("%s: GTK theme %s\n", appName.c_str(),
       Glib::ustring(Gtk::Settings::get_default()->property_gtk_theme_name()).c_str());

   // The VM database of the process, served by the GTK main loop's poll.
   vmdbPoll = OnPoll_New(kVmdbPollClasses);
   if (Vmdb_AllocDb(&vmdbDb) < 0) {
      Panic("Unable to initialise VMClient: %s\n", "no VM database");
   }
   VmdbCtx *rawCtx = nullptr;
   if (Vmdb_AllocCtx_Secure(vmdbDb, appName.c_str(), &rawCtx) < 0 ||
       Vmdb_PollRegister(rawCtx, vmdbPoll) < 0) {
      Panic("Unable to initialise VMClient: %s\n", "no VM database context");
   }
   Vmdb_SetCtxParam(rawCtx, VMDB_CTX_PARAM_WAIT_FN,
                    reinterpret_cast<uintptr_t>(&Lumet::VMClientWait));

   if (Preference_GetBool(TRUE, "useHAL")) {
      HostDeviceInfo_Init(HOST_DEVICE_INFO_BLOCK);
   }

   char *errorText = nullptr;
   if (VMClient_AllocVMClient(rawCtx, vmdbPoll, 0, &errorText, &vmClient) < 0) {
      Panic("Unable to initialise VMClient: %s\n", errorText != nullptr ? errorText : "");
   }
   free(errorText);

   BrelHandle job = BrelHost_ConnectEx(-1, 3, nullptr, 0, nullptr, nullptr, 0x203, 0,
                                       vmdbPoll, vmdbDb, 0, VMClient_GetVMHS(vmClient),
                                       nullptr, nullptr);
   int hostHandle = 0;
   if (job != 0 && Brel_GetProperties(job, BREL_PROPERTY_JOB_RESULT_HANDLE, &hostHandle,
                                      BREL_PROPERTY_NONE) == 0) {
      automationHost = hostHandle;
      carvo::SetCarvoSDK(automationHost);
   }
   if (job != 0) {
      Brel_ReleaseHandleImpl(job, ZV_SOURCE_FILE, __LINE__);
   }

   // The UI classes keep a context of their own; the raw one has served its purpose.
   vmdbCtx = std::make_shared<vmdb::Ctx>(vmdbDb, vmdbPoll);
   cui::SetVmdbCtx(vmdbCtx.get());
   Vmdb_FreeCtx(rawCtx);

   rpcMgr = new vmdbLayout::rpc::Mgr(*vmdbCtx);
   cui::SetRpcMgr(rpcMgr);

   // The VM manager over that database, and the connection manager whose client
   // connection reaches local VMs through the authentication daemon.
   cnxMgr = new cui::CnxMgr();
   cui::SetCnxMgr(cnxMgr);
   vmMgr = new VMMgr(*vmdbCtx);
   cui::SetVMMgr(vmMgr);

   prefs = new cui::Prefs();
   cui::SetPrefs(prefs);
   lumetPrefs = new cui::LumetPrefs();
   cui::SetLumetPrefs(lumetPrefs);

   gtk_window_set_default_icon_name(GetIconName());

   utf::string vmPath = files.empty() ? utf::string() : utf::string(files.front());
   sigc::slot<void> next =
      sigc::bind(sigc::mem_fun(*this, &Lumet::OnEULAAccepted), vmPath);
   std::string product = ProductState_GetName();
   if (remoteConsole || prefs->GetEULAAccepted(product)) {
      next();
      return;
   }
   auto *eula = new EULADlg(product, utf::string());
   eula->declined.connect([]() { Gtk::Main::quit(); });
   eula->accepted.connect(
      sigc::bind(sigc::mem_fun(*this, &Lumet::SaveEULAAccepted), next));
   eula->Manage();
}

void
Lumet::SaveEULAAccepted(const sigc::slot<void> &next)
{
   // A failed write is logged by the preferences; the user is asked again next time.
   prefs->SetEULAAccepted(ProductState_GetName());
   next();
}

void
Lumet::VMClientWait(void **)
{
   NOT_REACHED();
}

void
Lumet::OnEULAAccepted(utf::string vmPath)
{
   if (!embedded) {
      extensions.LoadAll();
   }

   cui::USBLibGlue_Init();

   ConnectActions();

   shellView = shellFactory.makeView();
   if (remoteConsole) {
      shellView->SetSplashMode();
   }
   shellView->GetWidget().show();

   uiManager->insert_action_group(shellView->GetActionGroup(), 0);
   uiManager->signal_add_widget().connect(
      [this](Gtk::Widget *w) { shellView->AddWidget(w); }, true);

   if (embedded) {
      shellView->SetChromeVisible(false);
      dialogs = shellFactory.makeDialogHost();
   } else {
      shellWindow = shellFactory.makeWindow(shellView, static_cast<int>(startMode));
      shellWindow->GetWindow().add_accel_group(uiManager->get_accel_group());
      uiManager->insert_action_group(shellWindow->GetActionGroup(), 0);
      dialogs = shellWindow;
      shellView->openClicked.connect(sigc::mem_fun(*this, &Lumet::OnWelcomeOpenClicked));
      shellView->openPath.connect(sigc::mem_fun(*this, kOpenByPath));
   }

   ipcDispatch = new IPCLumetDispatch();
   ipcDispatch->closeRequested.connect([this]() { SetVMPowerStateAndClose(); });
   ConnectToDaemon();

   uiManager->add_ui_from_string(menus::StickyUI());
   uiManager->add_ui_from_string(menus::MenuBarUI(remoteConsole));
   uiManager->add_ui_from_string(menus::ToolbarsUI());
   uiManager->ensure_update();

   if (embedded) {
      // The embedding control lives as long as the process.
      embedding = new IPCEmbedded();
      ipcMgr = new lui::IPCMgr(embedding);
      if (!ipcMgr->ConnectFD(ipcFd)) {
         Warning("%s: descriptor %d is no embedding channel; exiting\n", appName.c_str(),
                 ipcFd);
         exit(1);
      }
      Log("%s: embedded on descriptor %d; the embedding session drives the rest\n",
          appName.c_str(), ipcFd);
      return;
   }

   if (listStockIds) {
      ShowStockIDs();
   } else if (hostGiven || remoteConsole) {
      OpenRemoteVM(vmPath);
   } else if (!vmPath.empty()) {
      SwitchSplashScreenIfNecessary(vmPath);
      Log("Opening local VM: [path %s]\n", vmPath.c_str());
      OpenVM(vmPath);
   } else if (showCreateVM) {
      ShowVMCreateDlg(dlgMgr, sigc::mem_fun(*this, kOpenByPath));
   } else {
      shellWindow->GetWindow().show();
   }

   if ((!vmPath.empty() && Quv_IsManagedVM(vmPath.c_str())) || remoteConsole) {
      return;
   }
   bool onStartup = lumetPrefs->GetWebUpdateOnStartup();
   // Its questions belong to the window (none when embedded).
   lui::WebUpdate::Check(window != nullptr ? dlgMgr : nullptr, 5, onStartup, false);
}

void
Lumet::ShowStockIDs()
{
   auto *dlg = new Gtk::Dialog("Stock IDs");
   dlg->set_default_size(360, 480);
   auto *scroll = Gtk::manage(new Gtk::ScrolledWindow());
   auto *box = Gtk::manage(new Gtk::VBox());
   for (const Gtk::StockID &id : Gtk::Stock::get_ids()) {
      box->pack_start(*Gtk::manage(new Gtk::Label(id.get_string(), Gtk::ALIGN_LEFT)),
                      Gtk::PACK_SHRINK);
   }
   scroll->add(*box);
   dlg->get_vbox()->pack_start(*scroll, Gtk::PACK_EXPAND_WIDGET);
   dlg->add_button(Gtk::Stock::CLOSE, Gtk::RESPONSE_CLOSE);
   dlg->signal_response().connect([dlg](int) {
      Gtk::Main::quit();
      dlg->hide();
   });
   dlg->show_all_children();
   dialogs->AddManagedDlg(dlg);
}

void
Lumet::OnWelcomeOpenClicked()
{
   if (fileBrowser) {
      dialogs->Present(fileBrowser.Get());
      return;
   }
   auto *chooser = new Gtk::FileChooserDialog(
      cui::GetLocalString("@&!*@*@(msg.lumet.linux.openVirtualMachine)Open Virtual Machine"),
      Gtk::FILE_CHOOSER_ACTION_OPEN);
   chooser->add_button(Gtk::Stock::CANCEL, Gtk::RESPONSE_CANCEL);
   // Open with a path typed into the location entry: the toolkit's chooser would first
   // look the file up in the background and then press its Open button again as from
   // the keyboard, which it holds down for a quarter of a second before it acts. A path
   // that names an existing file needs neither: it is taken at the click. Anything else
   // (a folder to go into, a name that is not there) goes the toolkit's way. The handler
   // is connected before the button becomes the dialog's, so it runs first.
   auto *open = Gtk::manage(new Gtk::Button(Gtk::Stock::OPEN));
   open->set_can_default(true);
   open->signal_clicked().connect(
      [this, chooser, open] {
         std::string path = chooser->get_filename();
         if (path.empty() || !Glib::file_test(path, Glib::FILE_TEST_IS_REGULAR)) {
            return;
         }
         g_signal_stop_emission_by_name(open->gobj(), "clicked");
         OnOpenFileReplied(chooser, Gtk::RESPONSE_ACCEPT);
      },
      false);
   chooser->add_action_widget(*open, Gtk::RESPONSE_ACCEPT);
   open->show();
   Gtk::FileFilter all;
   all.set_name(cui::GetLocalString("@&!*@*@(msg.cui.dlgFileBrowser.allFiles)All files"));
   all.add_pattern("*");
   Gtk::FileFilter vms;
   vms.set_name(cui::GetLocalString(
      "@&!*@*@(msg.cui.dlgFileBrowser.vms)Virtual machine configurations"));
   vms.add_pattern("*.kyrn");
   chooser->add_filter(all);
   chooser->add_filter(vms);
   chooser->set_filter(vms);
   // In a folder, not among the recently used files: a path typed there is not taken.
   chooser->set_current_folder(Glib::get_current_dir());
   chooser->signal_response().connect(
      sigc::bind<0>(sigc::mem_fun(*this, &Lumet::OnOpenFileReplied), chooser));
   fileBrowser = chooser;
   dialogs->AddManagedDlg(chooser);
}

bool
Lumet::QuvStyle() const
{
   return Quv_IsManagedVM(nullptr);
}

const char *
Lumet::GetIconName() const
{
   if (QuvStyle()) {
      return "zorvik-quvvm";
   }
   return remoteConsole ? "zorvik-dalcon" : "zorvik-lumet";
}

void
Lumet::SwitchSplashScreenIfNecessary(const utf::string &)
{
   // The primed managed VM decides, not the path.
   int style = QuvStyle() ? 2 : remoteConsole ? 1 : 0;
   shellView->SwitchStyle(style);
}

utf::string
Lumet::GetDaemonSocketPath()
{
   char *dir = Util_GetSafeTmpDir(TRUE);
   std::string base = dir != nullptr ? dir : "";
   free(dir);
   return Glib::build_filename(base, "lumetui-daemon-" + Gdk::Display::get_default()->get_name());
}

namespace {

// Whether a daemon answers at path. A file nobody listens at (left by a daemon that
// ended) is stale: the daemon started next replaces it. The probe never waits: a
// listener whose queue is full (EAGAIN) is a daemon that is there, busy or stuck, and
// the client's retries deal with it.
bool
DaemonAnswers(const std::string &path)
{
   sockaddr_un sun{};
   sun.sun_family = AF_UNIX;
   if (path.size() >= sizeof sun.sun_path) {
      return false;
   }
   memcpy(sun.sun_path, path.c_str(), path.size() + 1);
   int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
   if (fd < 0) {
      return true;   // nothing to learn: leave it to the client's own attempts
   }
   bool answers = connect(fd, reinterpret_cast<sockaddr *>(&sun), sizeof sun) == 0 ||
                  (errno != ECONNREFUSED && errno != ENOTSOCK && errno != ENOENT);
   close(fd);
   return answers;
}

} // namespace

void
Lumet::ConnectToDaemon()
{
   utf::string path = GetDaemonSocketPath();
   if (!Glib::file_test(path, Glib::FILE_TEST_EXISTS) || !DaemonAnswers(path)) {
      char *libdir = Config_GetPathName("/usr/lib/zorvik", "libdir");
      std::string program = Glib::build_filename(
         libdir != nullptr ? libdir : "/usr/lib/zorvik",
         remoteConsole ? "bin/zorvik-dalcon-daemon" : "bin/lumetui-daemon");
      free(libdir);
      if (!Glib::file_test(program, Glib::FILE_TEST_IS_EXECUTABLE | Glib::FILE_TEST_EXISTS) ||
          Glib::file_test(program, Glib::FILE_TEST_IS_DIR)) {
         Log("Unable to launch lumetui-daemon: File does not exist.\n");
         return;
      }
      try {
         Glib::spawn_async(Glib::get_current_dir(), std::vector<std::string>{program},
                           Glib::SPAWN_DO_NOT_REAP_CHILD);
      } catch (const Glib::SpawnError &e) {
         Log("Unable to launch lumetui-daemon: %s\n", e.what().c_str());
         return;
      }
      Log("%s: started %s\n", appName.c_str(), program.c_str());
   }
   ipcDispatch->Init(path, 10, 0);
   Log("%s: connecting to the daemon at %s\n", appName.c_str(), path.c_str());
}

Glib::ustring
Lumet::TakePassword()
{
   Glib::ustring taken = password;
   std::string &raw = const_cast<std::string &>(password.raw());
   memset(raw.data(), 0, raw.size());
   password.clear();
   return taken;
}

void
Lumet::OnSigInt(int s, siginfo_t *, void *clientData)
{
   Lumet *self = static_cast<Lumet *>(clientData);
   if (!self->embedded) {
      self->SetVMPowerStateAndClose();
   } else {
      // The embedding program owns the session's life.
      Log("%s: SIGINT ignored while embedded\n", self->appName.c_str());
   }
   Sig_Continue(s);
}

gboolean
Lumet::HostArgCb(const gchar *, const gchar *value, gpointer, GError **error)
{
   sLumet->hostGiven = true;
   if (value != nullptr) {
      sLumet->host = value;
   }
   if (error != nullptr) {
      g_clear_error(error);
   }
   return TRUE;
}

void
Lumet::SuggestHelpAndExit()
{
   g_print("%s", cui::Format(MSGID(lumet.linux.tryhelpForMoreInformation.STR)
                             "Try '%s --help' for more information.\n",
                             g_get_prgname()).c_str());
   exit(1);
}

} // namespace lumet
