#include "relaunch.h"

#include <stdlib.h>

#include <glibmm/miscutils.h>
#include <glibmm/shell.h>

#include "installerdb.h"
#include "log.h"
#include "posix.h"
#include "util.h"

namespace modconfig {

Glib::ustring
RootCommand(const Glib::ustring &relaunch, const std::string &gccPath,
            const std::string &headersPath, bool ignoreMinor, bool prebuilt)
{
   std::string gccOption;
   std::string headersOption;
   if (!prebuilt) {
      gccOption = Format("--gcc=%s", Glib::shell_quote(gccPath).c_str());
      headersOption = Format("--headers=%s", Glib::shell_quote(headersPath).c_str());
   }
   const char *minorOption = ignoreMinor ? "--gcc-ignore-minor " : " ";
   return Format("%s %s %s %s", relaunch.c_str(), gccOption.c_str(), headersOption.c_str(),
                 minorOption);
}

int
RelaunchAsRoot(Gtk::Window *parent, const Glib::ustring &relaunch,
               const std::string &gccPath, const std::string &headersPath,
               bool ignoreMinor, const ModuleList &modules)
{
   char *dir = InstallerDB_GetBinDir();
   std::string bindir = dir != NULL ? dir : "";
   free(dir);
   bool prebuilt = AllModulesPrebuilt(modules);

   if (bindir.empty()) {
      Warning("Unable to relaunch, BINDIR is not set.\n");
      return -1;
   }

   std::string gksu = Glib::build_filename(bindir, "zorvik-gksu");
   Glib::ustring command = RootCommand(relaunch, gccPath, headersPath, ignoreMinor, prebuilt);
   Log("Relaunching with %s %s\n", gksu.c_str(), command.c_str());
   Posix_Execl(gksu.c_str(), "zorvik-gksu", command.c_str(), (char *)NULL);

   const char *text = "Unable to relaunch program with root access.";
   if (parent != NULL) {
      ShowError(*parent, text);
   } else {
      ShowError(text);
   }
   return 2;
}

} // namespace modconfig
