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

#include <gtkmm/main.h>
#include <gtkmm/window.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "../../../../lib/policy/test/policyTestUtil.h"
#include "cuiPrefs.h"
#include "gtkSanitizerDefaults.h"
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
   static Gtk::Main kit(nullptr, nullptr, false);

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

} // namespace
