#include "browser.h"

#include <stdlib.h>

#include <vector>

#include <glib.h>
#include <glibmm/markup.h>
#include <glibmm/miscutils.h>
#include <glibmm/shell.h>
#include <glibmm/spawn.h>

#include "installerdb.h"
#include "preference.h"
#include "productState.h"
#include "util.h"

namespace modconfig {

static std::vector<std::string> savedEnvNames;
static std::string defaultBrowser;
static bool browserUsesRemote = false;

static const struct {
   const char *name;
   bool remote;
} browserCandidates[] = {
   {"mozilla-firefox", true},
   {"firefox", true},
   {"mozilla", true},
   {"netscape", true},
   {"galeon", false},
};

void
RestoreEnvironment()
{
   if (savedEnvNames.empty()) {
      savedEnvNames = {"LD_LIBRARY_PATH", "LD_PRELOAD", "PANGO_RC_FILE",
                       "GDK_PIXBUF_MODULE_FILE", "GTK_IM_MODULE_FILE", "FONTCONFIG_PATH",
                       "GTK2_RC_FILES", "GTK_PATH"};
   }
   for (const std::string &name : savedEnvNames) {
      std::string saved = Glib::getenv("ZORVIK_" + name);
      if (saved.empty()) {
         continue;
      }
      if (saved[0] == '1') {
         g_setenv(name.c_str(), saved.c_str() + 1, TRUE);
      } else if (saved == "0") {
         g_unsetenv(name.c_str());
      }
   }
}

/* The wait status of /bin/sh -c command, its output thrown away. */
static int
RunShellSync(const std::string &command, bool restore)
{
   std::vector<std::string> argv = {"/bin/sh", "-c", command};
   int status = 0;
   Glib::SpawnFlags flags = Glib::SPAWN_STDOUT_TO_DEV_NULL | Glib::SPAWN_STDERR_TO_DEV_NULL;
   if (restore) {
      Glib::spawn_sync("", argv, flags, sigc::ptr_fun(&RestoreEnvironment), NULL, NULL,
                       &status);
   } else {
      Glib::spawn_sync("", argv, flags, sigc::slot<void>(), NULL, NULL, &status);
   }
   return status;
}

void
DetectBrowser()
{
   if (Glib::getenv("GNOME_DESKTOP_SESSION_ID").empty() &&
       !Glib::getenv("KDE_FULL_SESSION").empty() &&
       !Glib::find_program_in_path("konqueror").empty()) {
      defaultBrowser = "konqueror";
      return;
   }

   char *pref = Preference_GetString("", "pref.webBrowser");
   std::string preferred = pref != NULL ? pref : "";
   free(pref);
   if (!preferred.empty()) {
      defaultBrowser = preferred;
   } else {
      for (const auto &c : browserCandidates) {
         if (!Glib::find_program_in_path(c.name).empty()) {
            defaultBrowser = c.name;
            browserUsesRemote = c.remote;
            break;
         }
      }
   }

   if (defaultBrowser == "netscape") {
      // Only a netscape that answers -remote (a running one) is asked that way.
      browserUsesRemote =
         RunShellSync("netscape -remote 'openURL(file:///dev/null/foo, new-window)'",
                      false) != 0;
   }
}

void
OpenURL(const Glib::ustring &url)
{
   if (defaultBrowser.empty()) {
      DetectBrowser();
   }
   if (defaultBrowser.empty()) {
      // The box reads markup: the product name goes in as typed.
      ShowError(Format("%s could not find a suitable default browser and is therefore "
                       "unable to provide the information you requested. Please install "
                       "FireFox, Mozilla or Netscape. If you wish to use a different web "
                       "browser, please place the following in your %s/preferences file:"
                       "\n\npref.webBrowser = \"/path/to/browser\"",
                       Glib::Markup::escape_text(ProductState_GetName()).c_str(),
                       "~/.zorvik"));
      return;
   }

   std::string quotedUrl = Glib::shell_quote(url);
   if (browserUsesRemote) {
      std::string remote = Format("%s -remote 'openURL('%s', new-window)'",
                                  Glib::shell_quote(defaultBrowser).c_str(),
                                  quotedUrl.c_str());
      if (RunShellSync(remote, true) == 0) {
         return;
      }
   }

   std::string launch;
   std::string::size_type placeholder = defaultBrowser.find("%s");
   if (placeholder != std::string::npos) {
      launch = defaultBrowser;
      launch.replace(placeholder, 2, quotedUrl);
   } else {
      launch = Format("%s %s", Glib::shell_quote(defaultBrowser).c_str(), quotedUrl.c_str());
   }
   std::vector<std::string> argv = {"/bin/sh", "-c", launch};
   Glib::spawn_async("", argv, Glib::SPAWN_STDOUT_TO_DEV_NULL | Glib::SPAWN_STDERR_TO_DEV_NULL,
                     sigc::ptr_fun(&RestoreEnvironment));
}

void
OpenHelp(const std::string &path)
{
   char *dir = InstallerDB_GetLibDir();
   std::string libdir = dir != NULL ? dir : "";
   free(dir);
   OpenURL("file:" + Glib::build_filename(libdir, path));
}

} // namespace modconfig
