// zorvik-tuvex-helper: with --run, hands "run this program in this VM" to the user's
// helper daemon (starting it when none answers) and exits; with --daemon, is that
// daemon: the launcher of applications buttons and the start of GUIs for launches.
#include <glib.h>
#include <glibmm/fileutils.h>
#include <glibmm/main.h>
#include <glibmm/miscutils.h>
#include <glibmm/optioncontext.h>
#include <gtkmm/iconfactory.h>
#include <gtkmm/icontheme.h>
#include <gtkmm/main.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/ipcProxyAppClient.h"
#include "cuiText.h"
#include "ipcTuvexDaemon.h"
#include "launcherWindow.h"
#include "log.h"
#include "luiDaemonSocket.h"
#include "luiOptionGroup.h"
#include "luiTuvexSupport.h"
#include "luiUtils.h"
#include "msg.h"
#include "pollGtk.h"
#include "preference.h"
#include "unicodeTypes.h"
#include "vm_atomic.h"

namespace {

// A user text with the program's name in it, from the message catalog.
utf::string
Text(const char *literal)
{
   return cui::Format(literal, g_get_prgname());
}

struct Options {
   bool run = false;
   bool daemon = false;
   std::vector<utf::string> args;
};

[[noreturn]] void
UsageExit()
{
   g_print("%s", Text(MSGID(tuvexHelper.linux.tryHelpForMoreInfo)
                      "Try '%s --help' for more information.\n").c_str());
   exit(1);
}

void
ParseHelperOptions(int &argc, char **&argv, Options &opts)
{
   Glib::OptionContext context;
   lui::OptionGroup group("tuvex-helper", "Tuvex helper options");
   group.AddOption("run", 'r',
                   cui::GetLocalString(MSGID(tuvexHelper.linux.optRun)
                                       "Run the specified program with arguments"),
                   opts.run);
   group.AddOption("daemon", 'd',
                   cui::GetLocalString(MSGID(tuvexHelper.linux.optDaemon) "Runs as a daemon"),
                   opts.daemon);
   group.AddFilenames(opts.args);
   context.set_main_group(group);
   // The program's own options (xterm -e top) follow the VM path: they are arguments,
   // not the helper's options.
   context.set_strict_posix(true);
   try {
      context.parse(argc, argv);
   } catch (const Glib::Error &e) {
      g_print("%s: %s\n", g_get_prgname(), e.what().c_str());
      UsageExit();
   }
   if (opts.run && opts.daemon) {
      g_print("%s", Text(MSGID(tuvexHelper.linux.runAndDaemon)
                         "%s: Cannot pass both --run and --daemon\n").c_str());
      UsageExit();
   }
   if (opts.run && opts.args.size() < 2) {
      g_print("%s", Text(MSGID(tuvexHelper.linux.runNeedsArgs)
                         "%s: Must pass a KYRN file path and an application to --run\n")
                       .c_str());
      UsageExit();
   }
   if (!opts.run && !opts.daemon) {
      UsageExit();
   }
}

/* --run */

// How long --run waits for the daemon to say what became of its launch.
constexpr unsigned kAnswerSeconds = 3;

std::unique_ptr<lui::ipc::ClientConnection> gClient;
std::unique_ptr<tuvexHelper::common::IPCProxyAppClient> gProxy;

void
RunApplication(const Options &opts)
{
   static utf::string vmPath;
   static utf::string cmdLine;
   vmPath = opts.args[0];
   for (size_t i = 1; i < opts.args.size(); i++) {
      cmdLine += opts.args[i] + " ";
   }
   gClient = std::make_unique<lui::ipc::ClientConnection>();
   gProxy = std::make_unique<tuvexHelper::common::IPCProxyAppClient>(*gClient);

   std::string daemon = Glib::build_filename(lui::Utils::GetLibDir(),
                                             "bin/zorvik-tuvex-helper");
   std::vector<std::string> daemonArgv = {daemon, "--daemon"};
   lui::ipc::ConnectToDaemon(
      *gClient, lui::ipc::TuvexHelper::GetDaemonSocketPath(), daemon, daemonArgv,
      [](const cui::Error &e) {
         g_printerr("%s", cui::Format(MSGID(tuvexHelper.linux.cannotReachDaemon)
                                      "%s: cannot reach the helper daemon: %s\n",
                                      g_get_prgname(), e.what())
                             .c_str());
         gProxy.reset();
         exit(1);
      },
      []() {
         // A line the wire cannot carry is not handed over: say so.
         if (!gProxy->GetControl()->Send(
                -1, {cui::ipc::TuvexHelper::COMMAND_ID_GHI_LAUNCH, vmPath, cmdLine})) {
            g_printerr("%s", Text(MSGID(tuvexHelper.linux.launchNotSent)
                                  "%s: the launch could not be sent to the helper daemon\n")
                                .c_str());
            exit(1);
         }
         /*
          * The daemon says what became of the launch. One that closes without a word, or
          * does not answer within the bound, has it all the same: handed over.
          */
         gProxy->answered.connect([](bool taken, const utf::string &why) {
            if (!taken) {
               g_printerr("%s", cui::Format(MSGID(tuvexHelper.linux.launchDropped)
                                            "%s: the helper daemon dropped the launch: %s\n",
                                            g_get_prgname(), why)
                                   .c_str());
               exit(1);
            }
            exit(0);
         });
         gClient->disconnected.connect([](int, int, utf::string) { exit(0); });
         Glib::signal_timeout().connect_seconds_once([] { exit(0); }, kAnswerSeconds);
      });
}

/* --daemon */

std::unique_ptr<lui::ipc::DaemonSocket> gSocket;
std::unique_ptr<tuvexHelper::IPCTuvexDaemon> gDispatcher;
std::unique_ptr<tuvexHelper::LauncherWindow> gLauncher;

void
QuitHelper()
{
   if (gSocket) {
      gSocket->Quit();
   }
}

bool
RunDaemon()
{
   utf::string path = lui::ipc::TuvexHelper::GetDaemonSocketPath();
   gSocket = std::make_unique<lui::ipc::DaemonSocket>(path);
   gSocket->QuitOnSignals(sigc::ptr_fun(&QuitHelper));
   gDispatcher = std::make_unique<tuvexHelper::IPCTuvexDaemon>();
   if (path.empty()) {
      g_log(nullptr, G_LOG_LEVEL_WARNING, "Unable to listen on socket.\n");
      return false;
   }
   if (gSocket->OtherDaemonAnswers()) {
      QuitHelper();
      return false;
   }
   if (!gDispatcher->Listen(path)) {
      g_log(nullptr, G_LOG_LEVEL_WARNING, "Unable to listen on socket.\n");
      QuitHelper();
      return false;
   }

   lui::Utils::CleanTmpLogs("tuvex-helper");
   Log_Init(nullptr, "tuvex-helper.log.filename", "tuvex-helper");
   Log("Listening on socket %s\n", path.c_str());
   lui::Utils::IntegrateGLibLogging();
   lui::Utils::InitUtils();
   lui::Utils::InitAccessibility();
   lui::Utils::SetIconFactory(Gtk::IconFactory::create());
   lui::Utils::SetIconTheme(Gtk::IconTheme::get_default());

   gLauncher = std::make_unique<tuvexHelper::LauncherWindow>(*gDispatcher);
   return true;
}

} // namespace

int
main(int argc, char **argv)
{
   Unicode_Init(argc, &argv, nullptr);
   if (!atomicFenceInitialized) {
      AtomicInitFence();
   }
   // GLib initialises its threads itself.
   Gtk::Main kit(argc, argv);
   Poll_InitGtk();
   // Nothing here re-reads the preferences: no timer, so an idle daemon sleeps.
   Preference_IDontWantPoll();
   Preference_Init();
   // Before the options: their help and the usage errors are localised too.
   lui::Utils::InitLocalization();

   Options opts;
   ParseHelperOptions(argc, argv, opts);
   if (opts.run) {
      RunApplication(opts);
   } else if (!RunDaemon()) {
      return 1;
   }
   Gtk::Main::run();
   if (opts.daemon) {
      QuitHelper();
      // The launcher follows the dispatcher's handles: it goes first.
      gLauncher.reset();
      gDispatcher.reset();
   } else {
      gProxy.reset();
   }
   return 0;
}
