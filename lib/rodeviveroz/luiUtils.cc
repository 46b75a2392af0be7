/*
 * Looks after what a GTK process holds once: its log files, its translations and its icons.
 * HoldLogLock and CleanTmpLogs work as a pair across processes: the first keeps a lock on the open
 * log, and the second deletes a log only once it has taken that same lock. HoldLogLock has to run
 * after the log is open, or there is no name to lock. SetIconTheme comes before
 * RegisterStockIcons, which asks that theme which names it has. RegisterStockIcons and Greyed fill
 * factories of their own, so replacing the one given to SetIconFactory leaves their icons in
 * place.
 */
#include "luiUtils.h"

#include "cuiVMDevice.h"

#include <glib.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>

#include <glibmm/fileutils.h>
#include <glibmm/miscutils.h>
#include <gtkmm/iconfactory.h>
#include <gtkmm/icontheme.h>

#include "file.h"
#include "fileLock.h"
#include "log.h"
#include "luiTuvexSupport.h"
#include "msg.h"
#include "posix.h"
#include "str.h"
#include "utilSafeTmp.h"

namespace lui {
namespace Utils {

namespace {

Glib::RefPtr<Gtk::IconFactory> iconFactory;
Glib::RefPtr<Gtk::IconTheme> iconTheme;

// The level is a bit set that can carry flags such as G_LOG_FLAG_FATAL beside the level itself, so
// it is tested with a mask and not compared for equality.
void
GLibToLog(const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer)
{
   const char *d = domain != nullptr ? domain : "GLib";
   // Criticals and warnings are faults a user may need to see; the rest is diagnostics.
   if ((level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) != 0) {
      Warning("%s: %s\n", d, message);
   } else {
      Log("%s: %s\n", d, message);
   }
}

} // namespace

void
InitUtils()
{
   // Nothing below may run before GLib's type system: the icon and option classes need it.
   Glib::init();
}

void
CleanTmpLogs(const std::string &prefix)
{
   char *dir = Util_GetSafeTmpDir(FALSE);
   if (dir == nullptr) {
      return;
   }
   char **names = nullptr;
   int n = File_ListDirectory(dir, &names);
   if (n < 0) {
      free(dir);
      return;
   }
   const char *current = Log_GetFileName();
   for (int i = 0; i < n; i++) {
      const char *name = names[i];
      size_t len = strlen(name);
      // The length test keeps memcmp inside the name and stops prefix and suffix from sharing
      // characters: with the prefix "ui.l", the name "ui.log" has 6 characters where 8 are needed
      // and is passed over.
      if (len >= prefix.size() + 4 && memcmp(name, prefix.data(), prefix.size()) == 0 &&
          strcmp(name + len - 4, ".log") == 0) {
         char *path = Str_SafeAsprintf(nullptr, "%s%s%s", dir, "/", name);
         if (current == nullptr || strcmp(path, current) != 0) {
            int err = 0;
            // A log whose lock is held belongs to a program that runs: never waited for.
            FileLockToken *token = FileLock_Lock(path, FALSE, FILELOCK_TRY_ONCE, &err);
            if (token != nullptr) {
               // Removed while the lock is held, so that no program can take the lock between the
               // test and the removal.
               Posix_Unlink(path);
               FileLock_Unlock(path, token);
            } else if (err != 0) {
               // No token with err still 0 means that somebody else holds the lock, the expected
               // case, which gets no warning.
               Warning("%s lock failure on %s: %s\n", "CleanTmpLogs", path, strerror(err));
            }
         }
         free(path);
      }
      free(names[i]);
   }
   free(names);
   free(dir);
}

namespace {

std::string heldLog;
FileLockToken *heldLogToken = nullptr;

} // namespace

void
HoldLogLock()
{
   const char *current = Log_GetFileName();
   // Before the log is opened there is nothing to lock, and a second call would overwrite the
   // first token.
   if (current == nullptr || heldLogToken != nullptr) {
      return;
   }
   int err = 0;
   heldLogToken = FileLock_Lock(current, FALSE, FILELOCK_TRY_ONCE, &err);
   if (heldLogToken == nullptr) {
      Log("%s: the log %s cannot be locked (%s); a later start may remove it\n", "HoldLogLock",
          current, err != 0 ? strerror(err) : "held elsewhere");
      return;
   }
   // Kept as a copy, so that ReleaseLogLock unlocks the path that was locked even if the log has
   // another name by then.
   heldLog = current;
}

void
ReleaseLogLock()
{
   if (heldLogToken != nullptr) {
      FileLock_Unlock(heldLog.c_str(), heldLogToken);
      heldLogToken = nullptr;
      heldLog.clear();
   }
}

void
IntegrateGLibLogging()
{
   // The handlers per domain below leave out G_LOG_LEVEL_ERROR; errors reach GLibToLog through
   // this default handler, as do messages of domains that have no handler of their own.
   g_log_set_default_handler(GLibToLog, nullptr);
   for (const char *domain : {"GLib", "GLib-GObject", "Gtk", "Gdk", "glibmm", "gtkmm"}) {
      g_log_set_handler(domain,
                        static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK & ~G_LOG_LEVEL_ERROR),
                        GLibToLog, nullptr);
   }
}

void
InitLocalization()
{
   // LANGUAGE goes before the locale. setlocale with a null locale only asks: it answers "C" until
   // the process has set a locale, and then no catalog is loaded.
   const char *lang = g_getenv("LANGUAGE");
   if (lang == nullptr || *lang == '\0') {
      lang = setlocale(LC_MESSAGES, nullptr);
   }
   if (lang == nullptr) {
      return;
   }
   // "de_DE.UTF-8" and "de:en" name the catalog "de"; C and POSIX use the built-in texts.
   std::string l(lang);
   // Without a separator find_first_of gives npos and the whole text stays. "pt_BR:pt" leaves
   // "pt"; ":de" leaves an empty text, for which no catalog is set.
   l = l.substr(0, l.find_first_of("_.:@"));
   if (!l.empty() && l != "C" && l != "POSIX" && l != "en") {
      Msg_SetLocale(l.c_str(), "zorvik");
   }
}

void
SetIconFactory(const Glib::RefPtr<Gtk::IconFactory> &factory)
{
   // The old factory leaves GTK's default list before the new one joins it, so that its icons are
   // no longer found. A null factory just takes the old one out.
   if (iconFactory) {
      iconFactory->remove_default();
   }
   iconFactory = factory;
   if (iconFactory) {
      iconFactory->add_default();
   }
}

Glib::RefPtr<Gtk::IconFactory>
GetIconFactory()
{
   return iconFactory;
}

void
SetIconTheme(const Glib::RefPtr<Gtk::IconTheme> &theme)
{
   iconTheme = theme;
}

Glib::RefPtr<Gtk::IconTheme>
GetIconTheme()
{
   return iconTheme;
}

void
RegisterStockIcons()
{
   /*
    * The installation's own pictures (<libdir>/icons/NAME.png) give every stock item and
    * icon name the GUI uses a picture: a name the icon theme has keeps the theme's, as
    * the stock item too; a name it lacks gets ours, for stock and for the theme (as a
    * built-in icon, which a theme that has the name overrides).
    */
   Glib::RefPtr<Gtk::IconTheme> theme = iconTheme ? iconTheme : Gtk::IconTheme::get_default();
   // One factory for the whole process: a second call replaces the sets by name in it instead of
   // putting another factory on GTK's default list.
   static Glib::RefPtr<Gtk::IconFactory> factory;
   if (!factory) {
      factory = Gtk::IconFactory::create();
      factory->add_default();
   }
   std::string dir = Glib::build_filename(std::string(GetLibDir()), "icons");
   Glib::Dir *list = nullptr;
   try {
      list = new Glib::Dir(dir);
   } catch (const Glib::Error &e) {
      Log("lui::Utils: no pictures in %s: %s\n", dir.c_str(), e.what().c_str());
      return;
   }
   int count = 0;
   for (const std::string &file : *list) {
      if (file.size() <= 4 || file.compare(file.size() - 4, 4, ".png") != 0) {
         continue;
      }
      std::string name = file.substr(0, file.size() - 4);
      Glib::RefPtr<Gdk::Pixbuf> pix;
      try {
         pix = Gdk::Pixbuf::create_from_file(Glib::build_filename(dir, file));
      } catch (const Glib::Error &e) {
         Log("lui::Utils: picture %s unreadable: %s\n", file.c_str(), e.what().c_str());
         continue;
      }
      GtkIconSource *src = gtk_icon_source_new();
      // A source with an icon name is looked up in the theme when it is drawn and so follows a
      // change of theme; a pixbuf source stays as loaded.
      if (theme && theme->has_icon(name)) {
         gtk_icon_source_set_icon_name(src, name.c_str());
      } else {
         gtk_icon_source_set_pixbuf(src, pix->gobj());
         for (int size : {16, 22, 24, 32}) {
            Glib::RefPtr<Gdk::Pixbuf> at =
               size == pix->get_width() ? pix : pix->scale_simple(size, size, Gdk::INTERP_BILINEAR);
            Gtk::IconTheme::add_builtin_icon(name, size, at);
         }
      }
      GtkIconSet *set = gtk_icon_set_new();
      gtk_icon_set_add_source(set, src);
      gtk_icon_source_free(src);
      gtk_icon_factory_add(factory->gobj(), name.c_str(), set);
      gtk_icon_set_unref(set);
      count++;
   }
   delete list;
   Log("lui::Utils: %d pictures of %s registered\n", count, dir.c_str());
}

void
InitAccessibility()
{
   // GTK loads the accessibility bridge itself from GTK_MODULES; no more is needed.
}

namespace {

// The greyed form of a stock icon, registered once as "<stock>-disconnected".
Gtk::StockID
Greyed(const char *stock)
{
   static Glib::RefPtr<Gtk::IconFactory> factory;
   std::string id = std::string(stock) + "-disconnected";
   if (!factory) {
      factory = Gtk::IconFactory::create();
      factory->add_default();
   }
   // An id found here was built by an earlier call, so each stock icon is rendered once and keeps
   // the look of that moment.
   if (gtk_icon_factory_lookup(factory->gobj(), id.c_str()) == nullptr) {
      GtkIconSet *base = gtk_icon_factory_lookup_default(stock);
      GtkIconSet *set = gtk_icon_set_new();
      const GtkIconSize sizes[] = {GTK_ICON_SIZE_MENU, GTK_ICON_SIZE_SMALL_TOOLBAR,
                                   GTK_ICON_SIZE_LARGE_TOOLBAR, GTK_ICON_SIZE_BUTTON};
      for (GtkIconSize size : sizes) {
         GdkPixbuf *pix = base != nullptr
                             ? gtk_icon_set_render_icon(base, gtk_widget_get_default_style(),
                                                        GTK_TEXT_DIR_LTR,
                                                        GTK_STATE_INSENSITIVE, size, nullptr,
                                                        nullptr)
                             : nullptr;
         if (pix == nullptr) {
            continue;
         }
         GtkIconSource *src = gtk_icon_source_new();
         gtk_icon_source_set_pixbuf(src, pix);
         gtk_icon_source_set_size(src, size);
         // The menu size is the wildcard: its picture is scaled for sizes not in the list, while
         // the other three serve just their own size.
         gtk_icon_source_set_size_wildcarded(src, size == GTK_ICON_SIZE_MENU);
         gtk_icon_set_add_source(set, src);
         gtk_icon_source_free(src);
         g_object_unref(pix);
      }
      gtk_icon_factory_add(factory->gobj(), id.c_str(), set);
      gtk_icon_set_unref(set);
   }
   return Gtk::StockID(id);
}

} // namespace

// A disconnected cui::DEVICE_CDROM gives "gtk-cdrom-disconnected", which Greyed registers before
// the name is returned. A type not named here falls through to "gtk-connect".
Gtk::StockID
GetDeviceIcon(int type, bool notConnected)
{
   const char *stock = type == cui::DEVICE_FLOPPY ? "gtk-floppy"
                       : type == cui::DEVICE_CDROM ? "gtk-cdrom"
                       : type == cui::DEVICE_NIC   ? "gtk-network"
                                                   : "gtk-connect";
   return notConnected ? Greyed(stock) : Gtk::StockID(stock);
}

Glib::ustring
GetUSBDeviceIconName(const utf::string &, bool notConnected)
{
   return notConnected ? "drive-removable-media" : "drive-removable-media-usb";
}

utf::string
EscapeUnderscoresForLabel(const utf::string &text)
{
   std::string out;
   for (char c : text) {
      out += c;
      if (c == '_') {
         out += '_';
      }
   }
   return out;
}

void
ClearActionGroup(const Glib::RefPtr<Gtk::ActionGroup> &group)
{
   // get_actions returns a list of its own, so removing from the group does not disturb the loop.
   for (const Glib::RefPtr<Gtk::Action> &a : group->get_actions()) {
      group->remove(a);
   }
}

} // namespace Utils
} // namespace lui
