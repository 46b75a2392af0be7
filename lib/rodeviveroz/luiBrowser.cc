#include "luiBrowser.h"

#include <glibmm/miscutils.h>
#include <glibmm/main.h>
#include <glibmm/spawn.h>
#include <gtkmm/messagedialog.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "cuiText.h"
#include "log.h"
#include "msg.h"

namespace lui {
namespace Browser {

namespace {

// The user hears why nothing opens: no program, or the launcher found no browser.
void
ShowCannotStart(Gtk::Window *parent, const utf::string &url, const utf::string &why)
{
   auto *dlg = new Gtk::MessageDialog(
      cui::Format(MSGID(lui.browser.cannotStart) "Unable to open a web browser for %s.",
                  url),
      false, Gtk::MESSAGE_ERROR, Gtk::BUTTONS_OK);
   dlg->set_secondary_text(why);
   if (parent != nullptr) {
      dlg->set_transient_for(*parent);
   }
   dlg->signal_response().connect([dlg](int) { delete dlg; });
   dlg->show();
}

} // namespace

bool
OpenURL(Gtk::Window *parent, const utf::string &url, bool)
{
   // $BROWSER names one program: its value is never split or read by a shell.
   std::string program = Glib::getenv("BROWSER");
   bool launcher = program.empty();
   if (launcher) {
      program = "xdg-open";
   }
   if (url.empty()) {
      Log("Browser: no URL to open\n");
      return false;
   }
   std::vector<std::string> argv{program, url};
   Glib::Pid pid = 0;
   try {
      Glib::spawn_async("", argv,
                        Glib::SPAWN_SEARCH_PATH | Glib::SPAWN_STDOUT_TO_DEV_NULL |
                           (launcher ? Glib::SPAWN_DO_NOT_REAP_CHILD : Glib::SpawnFlags(0)),
                        sigc::slot<void>(), &pid);
   } catch (const Glib::SpawnError &e) {
      Log("Browser: unable to start %s: %s\n", program.c_str(), e.what().c_str());
      ShowCannotStart(parent, url, e.what());
      return false;
   }
   if (launcher) {
      // The launcher hands the address to a browser and ends; its status says whether
      // it found one. (A browser named by $BROWSER is the user's own and runs on.)
      // The parent may be gone by the time the launcher ends: held weakly.
      auto **owner = new GtkWindow *(parent != nullptr ? parent->gobj() : nullptr);
      if (*owner != nullptr) {
         g_object_add_weak_pointer(G_OBJECT(*owner), reinterpret_cast<gpointer *>(owner));
      }
      Glib::signal_child_watch().connect(
         [owner, url, program](Glib::Pid child, int status) {
            Glib::spawn_close_pid(child);
            Gtk::Window *window = *owner != nullptr ? Glib::wrap(*owner) : nullptr;
            if (*owner != nullptr) {
               g_object_remove_weak_pointer(G_OBJECT(*owner), reinterpret_cast<gpointer *>(owner));
            }
            delete owner;
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
               return;
            }
            Log("Browser: %s could not open %s (status %d)\n", program.c_str(), url.c_str(),
                status);
            ShowCannotStart(window, url,
                            cui::GetLocalString(MSGID(lui.browser.noBrowser)
                                                "No web browser could be started."));
         },
         pid);
   }
   return true;
}

} // namespace Browser
} // namespace lui
