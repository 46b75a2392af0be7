// The view with the core library's preferences, in a private mount namespace with a
// private /etc and HOME: the splash picture on the screen equals the style's file of the
// library directory pixel for pixel (ImageMagick's import and compare), a missing file
// leaves an empty picture and a log line, and "pref.lumetui.fullscreen.nobar" gives a drawer with no
// overlap and no pin whatever the sticky-controls preference says; kiosk mode paints the
// view black where its status bar was.
#include <gtest/gtest.h>

#include <gdkmm/pixbuf.h>
#include <gtkmm/main.h>
#include <gtkmm/window.h>
#include <sched.h>
#include <sys/mount.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "gtkSanitizerDefaults.h"
#include "log.h"
#include "preference.h"
#include "view.h"
#include "viewTestUtil.h"

// Xlib comes after every gtkmm header.
#include <gdk/gdkx.h>

LUMET_GTK_SANITIZER_DEFAULTS("")

namespace {

constexpr int kSkip = 77;

int
Shell(const std::string &cmd)
{
   return system(cmd.c_str());
}

std::string
Capture(const std::string &cmd)
{
   std::string out;
   FILE *p = popen(cmd.c_str(), "r");
   if (p == nullptr) {
      return out;
   }
   char buf[256];
   while (fgets(buf, sizeof buf, p) != nullptr) {
      out += buf;
   }
   pclose(p);
   return out;
}

void
Flush()
{
   for (int i = 0; i < 1000 && Gtk::Main::events_pending(); i++) {
      Gtk::Main::iteration(false);
   }
}

#define CHILD_CHECK(cond)                                                   \
   do {                                                                     \
      if (!(cond)) {                                                        \
         fprintf(stderr, "check failed at line %d: %s\n", __LINE__, #cond); \
         return 1;                                                          \
      }                                                                     \
   } while (0)

// Inside the namespace: everything the check sees is its own.
int
ChildMain(const std::string &root)
{
   std::string etc = root + "/etc", home = root + "/home", lib = root + "/lib";
   if (Shell("cp -a /etc " + etc + " && mkdir -p " + etc + "/zorvik " + home + " " + lib) != 0 ||
       mount(etc.c_str(), "/etc", nullptr, MS_BIND, nullptr) != 0) {
      return kSkip;
   }
   std::ofstream(etc + "/zorvik/config")
      << "libdir = \"" << lib << "\"\n"
      << "pref.lumetui.fullscreen.nobar = \"TRUE\"\n"
      << "pref.lumetui.fullscreen.stickyControls = \"TRUE\"\n";
   setenv("HOME", home.c_str(), 1);

   std::string why;
   if (!viewtest::StartXvfb(&why)) {
      return kSkip;
   }
   Gtk::Main kit(nullptr, nullptr, false);
   g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING |
                                                      G_LOG_LEVEL_CRITICAL));
   // A picture of distinct pixels for the standard style; none for the plug-in style.
   auto pic = Gdk::Pixbuf::create(Gdk::COLORSPACE_RGB, false, 8, 64, 40);
   for (int y = 0; y < 40; y++) {
      guint8 *row = pic->get_pixels() + y * pic->get_rowstride();
      for (int x = 0; x < 64; x++) {
         row[3 * x] = static_cast<guint8>(x * 4);
         row[3 * x + 1] = static_cast<guint8>(y * 6);
         row[3 * x + 2] = static_cast<guint8>((x + y) % 2 ? 255 : 0);
      }
   }
   pic->save(lib + "/lumet-splash.png", "png");

   Preference_Init();
   std::string logFile = root + "/view.log";
   Log_Init(logFile.c_str(), nullptr, "viewcheck");
   Gtk::Window window;
   window.set_default_size(300, 240);
   lumet::View view;   // the core library's preferences
   window.add(view);
   view.show();
   window.show();
   view.SetViewMode(lumet::View::VIEW_MODE_SPLASH);
   Flush();

   Gtk::Image *splash = nullptr;
   for (Gtk::Widget *w : view.GetContentBox()->get_children()) {
      splash = splash != nullptr ? splash : dynamic_cast<Gtk::Image *>(w);
   }
   CHILD_CHECK(splash != nullptr && splash->is_visible());
   CHILD_CHECK(splash->get_storage_type() == Gtk::IMAGE_PIXBUF);

   // Drawn: the server has every request of the window before the picture is read.
   gdk_window_process_all_updates();
   Flush();
   gdk_display_sync(gdk_display_get_default());
   Gtk::Allocation a = splash->get_allocation();
   int x = a.get_x() + (a.get_width() - 64) / 2, y = a.get_y() + (a.get_height() - 40) / 2;
   unsigned long xid = GDK_WINDOW_XID(window.get_window()->gobj());
   std::string shot = root + "/shot.png";
   CHILD_CHECK(Shell("import -window " + std::to_string(xid) + " -crop 64x40+" +
                   std::to_string(x) + "+" + std::to_string(y) + " +repage " + shot) == 0);
   std::string ae = Capture("compare -metric AE " + shot + " " + lib +
                            "/lumet-splash.png null: 2>&1");
   fprintf(stderr, "compare -metric AE: %s\n", ae.c_str());
   CHILD_CHECK(ae.rfind("0", 0) == 0 && ae.find_first_not_of("0 \n\t(.)") == std::string::npos);

   view.SwitchStyle(lumet::View::STYLE_PLUGIN);
   CHILD_CHECK(splash->get_storage_type() == Gtk::IMAGE_EMPTY);

   ViewAutoDrawer *d = view.GetDrawer()->gobj_drawer();
   CHILD_CHECK(ViewAutoDrawer_GetOverlapPixels(d) == 0);
   CHILD_CHECK(!ViewAutoDrawer_GetPinned(d));

   // Kiosk mode on the screen: around the console the view is black, the status bar gone
   // (in the console view the same strip holds the status bar).
   viewtest::VM vm;
   view.SetVM(&vm);
   int w = window.get_allocation().get_width(), h = window.get_allocation().get_height();
   std::string strip = std::to_string(w) + "x16+0+" + std::to_string(h - 16);
   auto black = Gdk::Pixbuf::create(Gdk::COLORSPACE_RGB, false, 8, w, 16);
   black->fill(0x000000ff);
   black->save(root + "/black.png", "png");
   auto stripAE = [&]() {
      Flush();
      gdk_window_process_all_updates();
      gdk_display_sync(gdk_display_get_default());
      Flush();
      std::string file = root + "/strip.png";
      if (Shell("import -window " + std::to_string(xid) + " -crop " + strip + " +repage " +
                file) != 0) {
         return std::string("import failed");
      }
      return Capture("compare -metric AE " + file + " " + root + "/black.png null: 2>&1");
   };
   std::string console = stripAE();
   view.SetViewMode(lumet::View::VIEW_MODE_KIOSK);
   // The console placed off that strip, as the window places it across monitors.
   view.SetMKSPadding(0, 16, 0, 0);
   std::string kiosk = stripAE();
   fprintf(stderr, "status strip AE: console %s, kiosk %s\n", console.c_str(), kiosk.c_str());
   CHILD_CHECK(console.rfind("0", 0) != 0);
   CHILD_CHECK(kiosk.rfind("0", 0) == 0 && kiosk.find_first_not_of("0 \n\t(.)") == std::string::npos);
   view.SetVM(nullptr);
   window.remove();

   // The missing picture was told in the log.
   Log_Exit();
   std::string log = Capture("cat " + logFile);
   CHILD_CHECK(log.find("no splash picture " + lib + "/plugin-splash.png") != std::string::npos);
   return 0;
}

TEST(LumetViewSplash, PictureOnScreenAndHiddenBarPreference)
{
   if (geteuid() != 0) {
      GTEST_SKIP() << "needs root for a private mount namespace";
   }
   if (system("command -v import >/dev/null && command -v compare >/dev/null") != 0) {
      GTEST_SKIP() << "ImageMagick's import and compare are not installed";
   }
   char tmpl[] = "/tmp/view-splash-XXXXXX";
   ASSERT_NE(mkdtemp(tmpl), nullptr);
   std::string root = tmpl;
   pid_t pid = fork();
   if (pid == 0) {
      alarm(60);
      if (unshare(CLONE_NEWNS) != 0 ||
          mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
         _exit(kSkip);
      }
      _exit(ChildMain(root));
   }
   int status = 0;
   ASSERT_EQ(waitpid(pid, &status, 0), pid);
   Shell("rm -rf " + root);
   ASSERT_TRUE(WIFEXITED(status)) << "the check ended by signal " << WTERMSIG(status);
   if (WEXITSTATUS(status) == kSkip) {
      GTEST_SKIP() << "the private namespace or Xvfb could not be set up";
   }
   EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
