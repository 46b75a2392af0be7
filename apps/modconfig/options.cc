#include "options.h"

#include <glibmm/optioncontext.h>
#include <glibmm/optionentry.h>
#include <glibmm/optiongroup.h>
#include <glibmm/shell.h>
#include <gtkmm/main.h>

#include "log.h"
#include "util.h"

namespace modconfig {

static Glib::OptionEntry
Entry(const char *name, const char *placeholder, const char *help)
{
   Glib::OptionEntry entry;
   entry.set_long_name(name);
   if (placeholder != NULL) {
      entry.set_arg_description(placeholder);
   }
   entry.set_description(help);
   entry.set_flags(Glib::OptionEntry::FLAG_IN_MAIN);
   return entry;
}

bool
ParseOptions(int argc, char **argv, Glib::ustring &launcher, Glib::ustring &gcc,
             Glib::ustring &headers, Glib::ustring &icon, Glib::ustring &appName,
             bool &gccIgnoreMinor)
{
   Glib::OptionContext context("");
   Glib::OptionGroup group("modconfig", "Module configurator options", "");

   Glib::OptionEntry launcherEntry = Entry("launcher", "LAUNCHER", "Path to launcher script");
   Glib::OptionEntry iconEntry = Entry("icon", "PATH", "Icon name");
   Glib::OptionEntry appNameEntry = Entry("appname", "NAME", "Application name to use");
   Glib::OptionEntry gccEntry = Entry("gcc", "GCC", "Path to GCC");
   Glib::OptionEntry headersEntry = Entry("headers", "HEADERS", "Path to kernel headers");
   Glib::OptionEntry minorEntry =
      Entry("gcc-ignore-minor", NULL, "Accept minor incompatibilities with gcc");
   group.add_entry(launcherEntry, launcher);
   group.add_entry(iconEntry, icon);
   group.add_entry(appNameEntry, appName);
   group.add_entry(gccEntry, gcc);
   group.add_entry(headersEntry, headers);
   group.add_entry(minorEntry, gccIgnoreMinor);

   context.set_main_group(group);
   Gtk::Main::add_gtk_option_group(context, true);

   try {
      if (!context.parse(argc, argv)) {
         Warning("Unable to parse program arguments.\n");
         return false;
      }
   } catch (const Glib::OptionError &e) {
      Warning("Failed to parse options.\n%s\n", e.what().c_str());
      return false;
   }

   if (launcher.empty()) {
      Warning("Path to launcher is required.\n");
      return false;
   }
   if (icon.empty()) {
      Warning("Icon name must be set.\n");
      return false;
   }
   if (appName.empty()) {
      Warning("Application name must be set.\n");
      return false;
   }
   return true;
}

Glib::ustring
RelaunchCommand(const Glib::ustring &launcher, const Glib::ustring &icon,
                const Glib::ustring &appName)
{
   std::string iconOption = Format("--icon=%s", Glib::shell_quote(icon).c_str());
   std::string appNameOption = Format("--appname=%s", Glib::shell_quote(appName).c_str());
   return Format("%s %s %s", Glib::shell_quote(launcher).c_str(), iconOption.c_str(),
                 appNameOption.c_str());
}

} // namespace modconfig
