/*
 * zorvik-modconfig: brings the product's kernel modules up to date for the running
 * kernel. Start-up order, options and exit statuses; the work itself is the window's,
 * and each build step's, which the tool runs as a child of its own (buildTask.h).
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include <glibmm/main.h>
#include <glibmm/miscutils.h>
#include <gtkmm/main.h>

#include "buildTask.h"
#include "installerdb.h"
#include "log.h"
#include "luiUtils.h"
#include "modConfig.h"
#include "modconf.h"
#include "module.h"
#include "options.h"
#include "pollDefault.h"
#include "pollInterface.h"
#include "preference.h"
#include "startup.h"
#include "unicodeTypes.h"
#include "util.h"
#ifdef MODCONF_TEST_ROOT
#include "modconfInt.h"
#endif

using namespace modconfig;

int
main(int argc, char **argv)
{
   // A build step's child process: one task, none of the window's start-up.
   if (argc >= 2 && strcmp(argv[1], kTaskModeOption) == 0) {
      return RunTaskMode(argc, argv);
   }
   lui::Utils::CleanTmpLogs("setup");
   // The converted arguments live as long as the process; GTK and the option parser
   // drop entries from the vector, so the strings are kept apart from it.
   static char **converted = argv;
   Unicode_Init(argc, &converted, NULL);
   static char **convertedArgs = new char *[argc];
   std::copy(converted, converted + argc, convertedArgs);
   argv = converted;
   Preference_IDontWantPoll();
   // GLib's thread system is always up in the GLib this builds on: nothing to start.
   Gtk::Main kit(argc, argv, true);
#ifdef MODCONF_TEST_ROOT
   // The test build reaches /proc and /lib/modules below the tests' own root.
   ModConfSetTestRoot(getenv("ZV_STANDIN_ROOT"));
#endif

   Glib::ustring launcher, gcc, headers, icon, appName;
   bool gccIgnoreMinor = false;

   try {
      Initializer polling([] { Poll_InitDefault(); return true; }, [] { Poll_Exit(); },
                          "Unable to initialize polling library");
      Initializer preferences([] { return Preference_Init() != FALSE; },
                              [] { Preference_Exit(); },
                              "Unable to initialize preferences library");
      Initializer logging([] { return Log_Init(NULL, "setup.log.filename", "setup") != FALSE; },
                          [] { Log_Exit(); }, "Unable to initialize logging library");
      Log_SetQuietWarnings(FALSE);
      Warning("Logging to %s\n", Log_GetFileName());

      if (!ParseOptions(argc, argv, launcher, gcc, headers, icon, appName, gccIgnoreMinor)) {
         return 2;
      }
      InitIcons(icon);

      Initializer installerDB([] { return InstallerDB_Init() != FALSE; },
                              [] { InstallerDB_Exit(); },
                              "Unable to initialize installer database");
      Initializer modConf([] { return ModConf_Init() != FALSE; }, [] { ModConf_Exit(); },
                          "Unable to initialize module building library");

      Glib::ustring relaunch = RelaunchCommand(launcher, icon, appName);
      char *dir = InstallerDB_GetLibDir();
      std::string libdir = dir != NULL ? dir : "";
      free(dir);
      std::string listPath = Glib::build_filename(libdir, "modules/modules.xml");

      ModuleList modules;
      if (!LoadModuleList(modules, listPath)) {
         Log("Unable to load kernel module list from %s\n", listPath.c_str());
         return 2;
      }
      if (!HasMissingModules(modules)) {
         return 0;
      }
      ModConfig window(gcc, headers, appName, relaunch, gccIgnoreMinor, &modules);
      if (geteuid() == 0) {
         // Root has nothing to confirm: Install runs as soon as the loop does, and the
         // window shows itself only when a requirement needs the user.
         Glib::signal_idle().connect(
            [&window] { window.OnInstallClicked(false); return false; },
            Glib::PRIORITY_DEFAULT_IDLE);
      } else {
         window.show();
      }
      Gtk::Main::run();
      return window.GetResult();
   } catch (const InitializeError &e) {
      fprintf(stderr, "%s\n", e.what());
      ShowError(e.what());
      return 1;
   }
}
