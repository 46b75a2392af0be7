#include "luiBrowser.h"

#include <glibmm/miscutils.h>
#include <glibmm/spawn.h>

#include <string>
#include <vector>

#include "log.h"

namespace lui {
namespace Browser {

bool
OpenURL(Gtk::Window *, const utf::string &url, bool)
{
   // $BROWSER names one program: its value is never split or read by a shell.
   std::string program = Glib::getenv("BROWSER");
   if (program.empty()) {
      program = "xdg-open";
   }
   if (url.empty()) {
      Log("Browser: no URL to open\n");
      return false;
   }
   std::vector<std::string> argv{program, url};
   try {
      Glib::spawn_async("", argv, Glib::SPAWN_SEARCH_PATH | Glib::SPAWN_STDOUT_TO_DEV_NULL);
   } catch (const Glib::SpawnError &e) {
      Log("Browser: unable to start %s: %s\n", program.c_str(), e.what().c_str());
      return false;
   }
   return true;
}

} // namespace Browser
} // namespace lui
