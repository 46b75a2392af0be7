// The application object's life: the core libraries come up in the constructor in a
// fixed order (each step relies on the ones before it) and go down in the destructor;
// everything visible happens later, inside the main loop.
#include "lumet.h"

#include <gtkmm/iconfactory.h>
#include <gtkmm/icontheme.h>
#include <limits.h>
#include <string.h>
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

namespace lumet {

Lumet *Lumet::sLumet = nullptr;

namespace {

constexpr const char *kRemoteConsoleProgram = "zorvik-dalcon";

} // namespace

Lumet::Lumet(int argc, char **argv, char **savedArgv)
   : Gtk::Main(argc, argv, true),
     uiManager(Gtk::UIManager::create()),
     upgradeAction(Gtk::Action::create()),
     changePasswordAction(Gtk::Action::create())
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
   // The VM manager and the preference objects arrive with the start-up in the main
   // loop; until then (and when the EULA is declined) they are still null.
   delete rpcMgr;
   rpcMgr = nullptr;
   if (vmdbDb != nullptr) {
      Vmdb_ReleaseDb(vmdbDb);
      vmdbDb = nullptr;
   }

   DiskLib_Exit();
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
Lumet::SetVMPowerStateAndClose()
{
   // With no VM there is no power state to reach: the close is the quit.
   if (vm == nullptr) {
      Log("%s: close requested with no VM open\n", appName.c_str());
      Gtk::Main::quit();
   }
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
