#include "luiTuvexSupport.h"

#include <gdk/gdk.h>
#include <gdkmm/display.h>
#include <glibmm/main.h>
#include <glibmm/miscutils.h>
#include <glibmm/spawn.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <memory>

#include "preference.h"
#include "utilSafeTmp.h"

namespace lui {

namespace Utils {

utf::string
GetLibDir()
{
   char *dir = Preference_GetString("/usr/lib/zorvik", "libdir");
   utf::string s(dir != nullptr ? dir : "/usr/lib/zorvik");
   free(dir);
   return s;
}

} // namespace Utils

namespace ipc {

namespace TuvexHelper {

utf::string
GetDaemonSocketPath()
{
   char *dir = Util_GetSafeTmpDir(TRUE);
   if (dir == nullptr) {
      return utf::string();
   }
   Glib::RefPtr<Gdk::Display> display = Gdk::Display::get_default();
   utf::string path = Glib::build_filename(
      dir, "tuvex-helper-" + (display ? display->get_name() : Glib::ustring()));
   free(dir);
   return path;
}

} // namespace TuvexHelper

namespace {

// A daemon that is started gets this long to listen: 200 tries, 25 ms apart.
constexpr unsigned kRetryMs = 25;
constexpr int kTries = 200;

} // namespace

sigc::connection
ConnectToDaemon(ClientConnection &cnx, const utf::string &socketPath,
                const utf::string &program, const std::vector<std::string> &argv,
                const sigc::slot<void, const cui::Error &> &onError,
                const sigc::slot<void> &onConnected)
{
   if (socketPath.empty()) {
      return Glib::signal_idle().connect([onError]() {
         onError(cui::Error("no private temporary directory for the daemon's socket"));
         return false;
      });
   }
   if (cnx.ConnectSocketClient(socketPath)) {
      return Glib::signal_idle().connect([onConnected]() {
         onConnected();
         return false;
      });
   }
   try {
      // Without a reap flag GLib detaches the daemon, so it outlives this client.
      Glib::spawn_async(Glib::get_current_dir(), argv, Glib::SPAWN_DEFAULT);
   } catch (const Glib::SpawnError &e) {
      utf::string why = "Unable to start " + program + ": " + utf::string(e.what());
      return Glib::signal_idle().connect([onError, why]() {
         onError(cui::Error(why));
         return false;
      });
   }
   auto tries = std::make_shared<int>(0);
   return Glib::signal_timeout().connect([&cnx, socketPath, onError, onConnected, tries]() {
      if (cnx.ConnectSocketClient(socketPath)) {
         onConnected();
         return false;
      }
      if (++*tries >= kTries) {
         onError(cui::Error("the daemon at " + socketPath + " does not answer"));
         return false;
      }
      return true;
   }, kRetryMs);
}

} // namespace ipc

namespace XUtils {

Gdk::Rectangle
GetMonitorWorkArea(const Glib::RefPtr<Gdk::Screen> &screen, int monitor)
{
   Gdk::Rectangle geom;
   screen->get_monitor_geometry(monitor, geom);

   GdkWindow *root = gdk_screen_get_root_window(screen->gobj());
   long desktop = 0;
   {
      GdkAtom type;
      gint format, len;
      guchar *data = nullptr;
      if (gdk_property_get(root, gdk_atom_intern("_NET_CURRENT_DESKTOP", FALSE),
                           gdk_atom_intern("CARDINAL", FALSE), 0, 1, FALSE, &type, &format,
                           &len, &data) &&
          data != nullptr && format == 32 && len >= static_cast<gint>(sizeof(long))) {
         desktop = reinterpret_cast<long *>(data)[0];
      }
      g_free(data);
   }
   GdkAtom type;
   gint format, len;
   guchar *data = nullptr;
   Gdk::Rectangle result = geom;
   // Each desktop has four CARDINALs; GDK hands 32-bit items as longs.
   if (desktop >= 0 && desktop < 64 &&
       gdk_property_get(root, gdk_atom_intern("_NET_WORKAREA", FALSE),
                        gdk_atom_intern("CARDINAL", FALSE), desktop * 4, 4, FALSE, &type,
                        &format, &len, &data) &&
       data != nullptr && format == 32 && len >= static_cast<gint>(4 * sizeof(long))) {
      const long *v = reinterpret_cast<const long *>(data);
      Gdk::Rectangle area(static_cast<int>(v[0]), static_cast<int>(v[1]),
                          static_cast<int>(v[2]), static_cast<int>(v[3]));
      bool empty = false;
      Gdk::Rectangle clipped = geom.intersect(area, empty);
      if (!empty && clipped.get_width() > 0 && clipped.get_height() > 0) {
         result = clipped;
      }
   }
   g_free(data);
   return result;
}

} // namespace XUtils

namespace pixbuf {

namespace {

void
Put(const Glib::RefPtr<Gdk::Pixbuf> &pb, int x, int y, uint32_t rgba)
{
   if (x < 0 || y < 0 || x >= pb->get_width() || y >= pb->get_height()) {
      return;
   }
   guint8 *p = pb->get_pixels() + y * pb->get_rowstride() + x * 4;
   p[0] = rgba >> 24;
   p[1] = rgba >> 16;
   p[2] = rgba >> 8;
   p[3] = rgba;
}

} // namespace

Glib::RefPtr<Gdk::Pixbuf>
Get(Image image, Gtk::IconSize size)
{
   int w = 16, h = 16;
   gtk_icon_size_lookup(static_cast<GtkIconSize>(int(size)), &w, &h);
   Glib::RefPtr<Gdk::Pixbuf> pb = Gdk::Pixbuf::create(Gdk::COLORSPACE_RGB, true, 8, w, h);
   pb->fill(0x00000000);
   if (image == sVm) {
      // A screen on a stand: dark frame, light face.
      int bottom = h * 3 / 4;
      for (int y = 1; y < bottom; y++) {
         for (int x = 1; x < w - 1; x++) {
            bool frame = y == 1 || y == bottom - 1 || x == 1 || x == w - 2;
            Put(pb, x, y, frame ? 0x303030ff : 0xa8c8e8ff);
         }
      }
      for (int y = bottom; y < h - 1; y++) {
         for (int x = w / 2 - 1; x <= w / 2; x++) {
            Put(pb, x, y, 0x303030ff);
         }
      }
      for (int x = w / 4; x < w - w / 4; x++) {
         Put(pb, x, h - 1, 0x303030ff);
      }
   } else {
      // A pin: round head, needle down the middle.
      int cx = w / 2, r = w / 4;
      for (int y = 0; y < h; y++) {
         for (int x = 0; x < w; x++) {
            int dx = x - cx, dy = y - (r + 1);
            if (dx * dx + dy * dy <= r * r) {
               Put(pb, x, y, 0xc03030ff);
            } else if (x == cx && y > 2 * r && y < h - 1) {
               Put(pb, x, y, 0x404040ff);
            }
         }
      }
   }
   return pb;
}

} // namespace pixbuf

} // namespace lui
