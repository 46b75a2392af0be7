// The start page in the managed-VM style, on a private Xvfb: with a managed VM primed in
// the process and no host policy, the page offers no appliance download, has no featured
// section and asks the information host for nothing; the same page in the normal style,
// beside it, offers both and fetches the featured appliance from the host (a loopback
// listener of the check's own).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <glibmm/fileutils.h>
#include <glibmm/miscutils.h>
#include <gtkmm/button.h>
#include <gtkmm/main.h>
#include <gtkmm/treeview.h>
#include <gtkmm/window.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>

#include "../../../../lib/policy/test/policyTestUtil.h"
#include "cuiPrefs.h"
#include "gtkSanitizerDefaults.h"
#include "luiRecentMgr.h"
#include "policy.h"
#include "pollGtk.h"
#include "preference.h"
#include "viewTestUtil.h"
#include "viewWelcome.h"

LUMET_GTK_SANITIZER_DEFAULTS("")

namespace {

class NoDlgs : public lumet::ViewDlgMgr {
public:
   void NewWarning(const utf::string &, const utf::string &) override {}
};

// Whether a header titled text lies anywhere below w.
bool
HasHeader(Gtk::Widget *w, const Glib::ustring &text)
{
   if (auto *h = dynamic_cast<view::Header *>(w)) {
      if (h->GetLabel().get_text() == text) {
         return true;
      }
   }
   if (auto *c = dynamic_cast<Gtk::Container *>(w)) {
      for (Gtk::Widget *child : c->get_children()) {
         if (HasHeader(child, text)) {
            return true;
         }
      }
   }
   return false;
}

struct Listener {
   int fd = -1;
   int port = 0;
   Listener()
   {
      fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      sockaddr_in a = {};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
          listen(fd, 8) == 0 && getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0) {
         port = ntohs(a.sin_port);
      }
   }
   ~Listener()
   {
      if (fd >= 0) {
         close(fd);
      }
   }
   // Connections taken while the main loop runs for at most ms milliseconds (stops at
   // the first).
   int Accepted(int ms)
   {
      auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
      while (std::chrono::steady_clock::now() < end) {
         while (Gtk::Main::events_pending()) {
            Gtk::Main::iteration(false);
         }
         int c = accept(fd, nullptr, nullptr);
         if (c >= 0) {
            close(c);
            return 1;
         }
         usleep(10000);
      }
      return 0;
   }
};

TEST(WelcomeStyle, ManagedStyleWithoutHostPolicyOffersAndFetchesNoAppliance)
{
   char *hostPolicy = Policy_GetHostPolicyFilePath();
   bool hasHostPolicy = hostPolicy != nullptr && access(hostPolicy, F_OK) == 0;
   free(hostPolicy);
   if (hasHostPolicy) {
      GTEST_SKIP() << "this host has a host policy";
   }
   char home[] = "/tmp/welcomeStyleXXXXXX";
   ASSERT_NE(nullptr, mkdtemp(home));
   setenv("HOME", home, 1);
   std::string why;
   if (!viewtest::StartXvfb(&why)) {
      GTEST_SKIP() << why;
   }
   if (Gtk::Main::instance() == nullptr) {
      new Gtk::Main(nullptr, nullptr, false);
   }

   Listener web;
   ASSERT_NE(0, web.port);
   // The information host is the listener, as the user's configuration names it.
   mkdir((std::string(home) + "/.zorvik").c_str(), 0700);
   std::ofstream(std::string(home) + "/.zorvik/config")
      << "url.infoHost = \"127.0.0.1:" << web.port << "\"\n";
   Poll_InitGtk();
   ASSERT_TRUE(Preference_Init());
   std::string prefsPath = std::string(home) + "/preferences";
   std::ofstream(prefsPath) << "pref.lumetui.webUpdateOnStartup = \"TRUE\"\n";
   cui::LumetPrefs prefs(prefsPath);
   cui::SetLumetPrefs(&prefs);

   // (managed; the download action, the featured section and a request wanted)
   struct Row {
      bool managed;
      bool offered;
   } rows[] = {{true, false}, {false, true}};
   NoDlgs dlgs;
   for (const Row &row : rows) {
      SCOPED_TRACE(row.managed ? "managed style" : "normal style");
      std::string root = std::string(home) + (row.managed ? "/m" : "/n");
      mkdir(root.c_str(), 0700);
      std::unique_ptr<policytest::ManagedVM> managed;
      if (row.managed) {
         managed = std::make_unique<policytest::ManagedVM>(root, "vm", "header.support.version = \"4\"\n");
      } else {
         std::string cfg = root + "/plain.kyrn";
         std::ofstream(cfg) << "displayName = \"plain\"\n";
         ASSERT_TRUE(Quv_UseVM(cfg.c_str()));
      }
      ASSERT_EQ(row.managed, static_cast<bool>(Quv_IsManagedVM(nullptr)));
      Glib::RefPtr<Gtk::ActionGroup> group = Gtk::ActionGroup::create("WindowActions");
      Gtk::Window window;
      auto welcome = std::make_unique<lumet::Welcome>(&dlgs, group);
      window.add(*welcome);
      welcome->show();
      window.show();
      EXPECT_EQ(row.offered, static_cast<bool>(group->get_action("VMDownloadAction")));
      EXPECT_EQ(row.offered, HasHeader(welcome.get(), "Featured Virtual Appliance"));
      // The normal page's fetch comes at once; the managed one's never (given as long).
      EXPECT_EQ(row.offered ? 1 : 0, web.Accepted(row.offered ? 20000 : 2000));
      window.remove();
      welcome.reset();
   }
   cui::SetLumetPrefs(nullptr);
   EXPECT_EQ(0, std::system(("rm -rf " + policytest::Q(home)).c_str()));
}

// The first widget below w of type T that passes pred, or null.
template <typename T, typename Pred>
T *
Find(Gtk::Widget *w, Pred pred)
{
   if (auto *t = dynamic_cast<T *>(w); t != nullptr && pred(t)) {
      return t;
   }
   if (auto *c = dynamic_cast<Gtk::Container *>(w)) {
      for (Gtk::Widget *child : c->get_children()) {
         if (T *found = Find<T>(child, pred)) {
            return found;
         }
      }
   }
   return nullptr;
}

Gtk::Button *
ButtonLabelled(Gtk::Widget *w, const Glib::ustring &text)
{
   return Find<Gtk::Button>(w, [&](Gtk::Button *b) {
      auto *l = Find<Gtk::Label>(b, [&](Gtk::Label *x) { return x->get_text() == text; });
      return l != nullptr;
   });
}

void
RunLoopFor(int ms)
{
   auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
   while (std::chrono::steady_clock::now() < end) {
      while (Gtk::Main::events_pending()) {
         Gtk::Main::iteration(false);
      }
      usleep(10000);
   }
}

// What the shell's open does to the page: Open, the recent list and Play go off while a
// VM opens, and come back when it fails, Play only while a row is chosen; the picture
// strip follows the style, and a style the page does not know ends the program.
TEST(WelcomeControls, OpenControlsFollowTheShellAndTheSelection)
{
   // The recent-files store is the user's: this check's own home holds it, set before
   // anything asks GLib where the user's data lives.
   char dir[] = "/tmp/welcomeControlsXXXXXX";
   ASSERT_NE(nullptr, mkdtemp(dir));
   setenv("HOME", dir, 1);
   setenv("XDG_DATA_HOME", (std::string(dir) + "/share").c_str(), 1);
   if (Glib::get_user_data_dir() != std::string(dir) + "/share") {
      GTEST_SKIP() << "the user's data folder was fixed earlier in this process";
   }
   std::string why;
   if (!viewtest::StartXvfb(&why)) {
      GTEST_SKIP() << why;
   }
   if (Gtk::Main::instance() == nullptr) {
      new Gtk::Main(nullptr, nullptr, false);
   }
   for (const char *name : {"one", "two"}) {
      std::string cfg = std::string(dir) + "/" + name + ".kyrn";
      std::ofstream(cfg) << "displayName = \"" << name << "\"\n";
      ASSERT_TRUE(lui::RecentMgr().AddVM(name, cfg));
   }
   std::string store = Glib::build_filename(Glib::get_user_data_dir(), "recently-used.xbel");
   for (int i = 0; i < 500 && !Glib::file_test(store, Glib::FILE_TEST_EXISTS); i++) {
      RunLoopFor(10);
   }
   ASSERT_TRUE(Glib::file_test(store, Glib::FILE_TEST_EXISTS));

   NoDlgs dlgs;
   Glib::RefPtr<Gtk::ActionGroup> group = Gtk::ActionGroup::create("WindowActions");
   Gtk::Window window;
   auto welcome = std::make_unique<lumet::Welcome>(&dlgs, group);
   window.add(*welcome);
   welcome->show();
   window.show();
   auto *list = Find<Gtk::TreeView>(welcome.get(), [](Gtk::TreeView *) { return true; });
   ASSERT_NE(list, nullptr);
   for (int i = 0; i < 500 && list->get_model()->children().size() < 2; i++) {
      RunLoopFor(10);
   }
   ASSERT_EQ(list->get_model()->children().size(), 2u);
   Gtk::Button *open = ButtonLabelled(welcome.get(), "Open an existing Virtual Machine");
   Gtk::Button *play = ButtonLabelled(welcome.get(), "Play Virtual Machine");
   ASSERT_NE(open, nullptr);
   ASSERT_NE(play, nullptr);
   auto state = [&]() {
      return std::string(open->is_sensitive() ? "O" : "o") + (list->is_sensitive() ? "L" : "l") +
             (play->is_sensitive() ? "P" : "p");
   };
   // (what happens; Open, list and Play afterwards: capitals for sensitive)
   struct Step {
      const char *what;
      std::function<void()> act;
      const char *want;
   } steps[] = {
      {"after construction", [] {}, "OLp"},
      {"a row chosen", [&] { list->get_selection()->select(list->get_model()->children().begin()); },
       "OLP"},
      {"an open starts", [&] { welcome->SetOpenControlsSensitive(false); }, "olp"},
      {"the open fails, the row still chosen", [&] { welcome->SetOpenControlsSensitive(true); },
       "OLP"},
      {"the choice undone", [&] { list->get_selection()->unselect_all(); }, "OLp"},
      {"another open starts", [&] { welcome->SetOpenControlsSensitive(false); }, "olp"},
      {"it fails with no row chosen", [&] { welcome->SetOpenControlsSensitive(true); }, "OLp"},
   };
   for (const Step &st : steps) {
      st.act();
      EXPECT_EQ(state(), st.want) << st.what;
   }

   // The strips: the row box's first child is the normal one, its second the managed one.
   auto *row = dynamic_cast<Gtk::Box *>(welcome->get_child());
   ASSERT_NE(row, nullptr);
   std::vector<Gtk::Widget *> strips = row->get_children();
   ASSERT_GE(strips.size(), 2u);
   auto shown = [&]() {
      return std::string(strips[0]->get_visible() ? "N" : "n") +
             (strips[1]->get_visible() ? "M" : "m");
   };
   EXPECT_EQ(shown(), "Nm");
   welcome->SwitchStyle(lumet::Welcome::STYLE_STANDARD);
   EXPECT_EQ(shown(), "Nm");
   welcome->SwitchStyle(lumet::Welcome::STYLE_QUV);
   EXPECT_EQ(shown(), "nM");
   welcome->SwitchStyle(lumet::Welcome::STYLE_STANDARD);
   EXPECT_EQ(shown(), "Nm");
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   EXPECT_DEATH(welcome->SwitchStyle(3), "NOT_IMPLEMENTED apps/lumetui/linux/welcome:598");

   window.remove();
   welcome.reset();
   EXPECT_EQ(0, std::system(("rm -rf " + policytest::Q(dir)).c_str()));
}

} // namespace
