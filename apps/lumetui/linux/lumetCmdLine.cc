// The command line: the options GLib parses for the application object, the rules that
// refuse impossible combinations, and the scrubbing of passwords from the argument
// strings the process shows to everyone (/proc/<pid>/cmdline).
#include <glib.h>
#include <glibmm/optioncontext.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "cuiText.h"
#include "lumet.h"
#include "luiOptionGroup.h"
#include "msg.h"
#include "productState.h"

namespace lumet {

namespace {

constexpr int kDevel = lui::OptionGroup::DEVELOPER;
constexpr int kOptionalArg = G_OPTION_FLAG_OPTIONAL_ARG;

void
Zero(char *s)
{
   if (s != nullptr) {
      memset(s, 0, strlen(s));
   }
}

void
Zero(std::string &s)
{
   memset(s.data(), 0, s.size());
   s.clear();
}

// One line of the command line's messages, for the program name.
void
Say(const char *literal)
{
   g_print("%s", cui::Format(literal, g_get_prgname()).c_str());
}

// The long options whose value may be the next argument: this program's own and those
// GTK takes before GLib parses the rest ("host" takes its value only after "=").
bool
LongTakesValue(const char *name, size_t len)
{
   static const char *const kWithValue[] = {
      "ipc", "user", "password", "datacenter",
      "display", "screen", "name", "class", "gtk-module", "gtk-debug", "gtk-no-debug",
      "gdk-debug", "gdk-no-debug", "gxid-host", "gxid-port",
   };
   for (const char *o : kWithValue) {
      if (strlen(o) == len && strncmp(o, name, len) == 0) {
         return true;
      }
   }
   return false;
}

} // namespace

void
ScrubPasswords(char **argv)
{
   if (argv == nullptr || argv[0] == nullptr) {
      return;
   }
   /*
    * Walked as GLib reads it: an option that takes a value takes the next argument
    * whatever it looks like ("-u -peter" is the user "-peter", not a password).
    */
   char **next = argv + 1;   // the first argument no option has taken yet
   while (*next != nullptr) {
      char *arg = *next++;
      if (strcmp(arg, "--") == 0) {
         break;   // GLib reads no option after it
      }
      if (arg[0] != '-' || arg[1] == '\0') {
         continue;   // a file name (or "-")
      }
      if (arg[1] == '-') {
         const char *name = arg + 2;
         const char *eq = strchr(name, '=');
         size_t len = eq != nullptr ? static_cast<size_t>(eq - name) : strlen(name);
         bool isPassword = len == 8 && strncmp(name, "password", 8) == 0;
         if (eq != nullptr) {
            if (isPassword) {
               Zero(const_cast<char *>(eq + 1));
            }
         } else if (LongTakesValue(name, len) && *next != nullptr) {
            char *value = *next++;
            if (isPassword) {
               Zero(value);
            }
         }
         continue;
      }
      // GLib gives a group one value at most, the next argument, to its first letter
      // that takes one; a second such letter ends the parse with an error (after which
      // the value goes as well when that letter is "p").
      char *value = nullptr;
      bool taken = false, toPassword = false;
      char *attached = nullptr;   // what follows the first "p" of the group
      for (char *c = arg + 1; *c != '\0'; c++) {
         if (*c != 'u' && *c != 'p' && *c != 'd') {
            continue;
         }
         if (!taken) {
            taken = true;
            value = *next;
            if (value != nullptr) {
               next++;
            }
         }
         if (*c == 'p') {
            toPassword = true;
            if (attached == nullptr) {
               attached = c + 1;
            }
         }
      }
      if (toPassword) {
         Zero(value);
      }
      // A password its user meant to attach ("-psecret", which GLib refuses) goes too;
      // the letters after it were read above.
      Zero(attached);
   }
}

void
Lumet::ProcessCommandLine(int argc, char **argv)
{
   // GLib reorders the vector; these are the strings it will leave behind.
   std::vector<char *> given(argv, argv + argc);
   given.push_back(nullptr);

   utf::string hostValue, userValue, passwordValue, datacenterValue;
   std::vector<utf::string> paths;
   lui::OptionGroup group("XXX", "XXX");
   group.AddOption("version", 'v',
                   cui::GetLocalString(MSGID(lumet.linux.optVersion)
                                       "Display the program version"),
                   showVersion);
   group.AddOption("list-stock-ids", 'L',
                   cui::GetLocalString(MSGID(lumet.linux.optStockIDs)
                                       "Display the list of registered stock IDs"),
                   listStockIds);
   bool fullscreen = false, tuvex = false;
   group.AddOption("fullscreen", 'X',
                   cui::GetLocalString(MSGID(lumet.linux.optFullscreen)
                                       "Start in fullscreen mode"),
                   fullscreen);
   group.AddOption("tuvex", 'U',
                   cui::GetLocalString(MSGID(lumet.linux.optTuvex) "Start in Tuvex mode"),
                   tuvex);
   group.AddOption("no-kiosk-warning", 'k',
                   cui::GetLocalString(MSGID(lumet.linux.optNoKioskWarning)
                                       "Suppress the warning that appears when a Kiosk "
                                       "Mode Quv is started"),
                   noKioskWarning);
   group.AddOption("no-kiosk-mode", 'K',
                   cui::GetLocalString(MSGID(lumet.linux.optForceNoKiosk)
                                       "Force a Kiosk Mode Quv to start outside of Kiosk "
                                       "Mode"),
                   noKioskMode);
   group.AddOption("moid", 'M', "DEVEL: Interpret the VM path as a managed object id",
                   pathIsMoid, kDevel);
   group.AddOption("ipc", '\0', "DEVEL: Embed and control the Lumet through an IPC session",
                   ipcFd, "fd", kDevel);
   group.AddOption("new", 'n', "DEVEL: TEMPORARY: Show Create VM instead of Open Dialog",
                   showCreateVM, kDevel);
   group.AddOption("localhost", 'l', "DEVEL: Local Host", localHost, kDevel);
   group.AddOption("user", 'u', "DEVEL: Username", userValue, "username", kDevel);
   group.AddOption("password", 'p', "DEVEL: Password", passwordValue, "password", kDevel);
   group.AddOption("datacenter", 'd', "DEVEL: Datacenter", datacenterValue, "datacenter",
                   kDevel);
   group.AddCallback("host", 'h', "DEVEL: Remote Host", HostArgCb, this, "host:port",
                     kDevel | kOptionalArg);
   group.AddFilenames(paths, "");

   Glib::OptionContext context(cui::GetLocalString(MSGID(lumet.linux.optionVirtualMachine)
                                                   "<Virtual machine config file>"));
   context.set_main_group(group);
   bool parsed = true;
   try {
      context.parse(argc, argv);
   } catch (const Glib::Error &e) {
      g_print("%s: %s\n", g_get_prgname(), e.what().c_str());
      parsed = false;
   }
   // The copies GLib and the code-set layer made hold the password too.
   ScrubPasswords(given.data());
   password = passwordValue;
   Zero(passwordValue);
   if (!parsed) {
      SuggestHelpAndExit();
   }
   user = userValue;
   datacenter = datacenterValue;
   for (const utf::string &p : paths) {
      files.push_back(p);
   }

   if (showVersion) {
      g_print("%s %s %s\n", ProductState_GetName(), ProductState_GetVersion(),
              ProductState_GetBuildNumberString());
      exit(0);
   }

   std::string vmPath;
   if (files.size() == 1) {
      vmPath = files[0];
   } else if (files.size() > 1) {
      Say(MSGID(lumet.linux.TooManyArgumentsOnly.STR)
                                  "%s: Too many arguments; only one virtual machine can be "
                                  "specified at a time.\n");
      SuggestHelpAndExit();
   }

   if (tuvex) {
      if (fullscreen) {
         Say(MSGID(lumet.linux.cantStartInTuvexAndFullscreen)
                                     "%s: Can't start in both Tuvex mode and full screen "
                                     "mode.\n");
         SuggestHelpAndExit();
      }
      startMode = START_TUVEX;
      if (vmPath.empty()) {
         Say(MSGID(lumet.linux.tuvexRequiresVM)
                                     "%s: Tuvex mode requires a virtual machine to be "
                                     "specified.\n");
         SuggestHelpAndExit();
      }
   } else if (fullscreen) {
      startMode = START_FULLSCREEN;
   }

   if (ipcFd != -1) {
      listStockIds = false;
      embedded = true;
   }
}

} // namespace lumet
