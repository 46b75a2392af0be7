/*
 * Installing needs root: the tool replaces itself through the graphical su helper
 * (bindir's zorvik-gksu), handing it one shell command line that starts the tool again
 * with the compiler and header paths the user settled.
 */
#ifndef MODCONFIG_RELAUNCH_H
#define MODCONFIG_RELAUNCH_H

#include <glibmm/ustring.h>

#include "module.h"

namespace Gtk {
class Window;
}

namespace modconfig {

/*
 * The su helper's command line: the relaunch command, the quoted --gcc= and --headers=
 * options (empty when every module is pre-built) and "--gcc-ignore-minor " or " ".
 */
Glib::ustring RootCommand(const Glib::ustring &relaunch, const std::string &gccPath,
                          const std::string &headersPath, bool ignoreMinor, bool prebuilt);

/*
 * Executes the su helper; returns only when it could not. -1: no bin directory is
 * known (warned; the window stays as it is); 2: the helper could not be executed (the
 * error box was shown, over parent when there is one), the status the tool ends with.
 */
int RelaunchAsRoot(Gtk::Window *parent, const Glib::ustring &relaunch,
                   const std::string &gccPath, const std::string &headersPath,
                   bool ignoreMinor, const ModuleList &modules);

} // namespace modconfig

#endif /* MODCONFIG_RELAUNCH_H */
