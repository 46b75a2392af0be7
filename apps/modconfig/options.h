/*
 * The module tool's command line: the caller names its launcher, icon and application
 * name, and a relaunch as root adds the compiler and header paths the user settled.
 */
#ifndef MODCONFIG_OPTIONS_H
#define MODCONFIG_OPTIONS_H

#include <glibmm/ustring.h>

namespace modconfig {

/*
 * Parses the options left after GTK took its own (GTK's group is parsed too). Every
 * problem is a Warning; false when the command line is not accepted. --help prints the
 * help text and ends the process with status 0.
 */
bool ParseOptions(int argc, char **argv, Glib::ustring &launcher, Glib::ustring &gcc,
                  Glib::ustring &headers, Glib::ustring &icon, Glib::ustring &appName,
                  bool &gccIgnoreMinor);

/* The launcher with its --icon= and --appname= options, each value quoted for sh. */
Glib::ustring RelaunchCommand(const Glib::ustring &launcher, const Glib::ustring &icon,
                              const Glib::ustring &appName);

} // namespace modconfig

#endif /* MODCONFIG_OPTIONS_H */
