// A GUI's side of the seamless-window helper's protocol against a real listener at the
// helper's socket path: the VM is described in order once connected, the daemon's
// launches and menu requests reach the signals, malformed ones are dropped, the menu's
// end and the VM's going are told. Without a daemon and without the helper program the
// client reports the loss instead of waiting.
#include <gtest/gtest.h>

#include <glib.h>
#include <stdlib.h>

#include <gtkmm/main.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "cuiIpc.h"
#include "luiTuvexHelperClient.h"
#include "luiTuvexSupport.h"
#include "xvfb.h"

extern "C" const char *
__lsan_default_suppressions()
{
   return "leak:libfontconfig.so\n";
}

namespace {

namespace words = cui::ipc::TuvexHelper;

bool
LoopUntil(const std::function<bool()> &pred, int seconds = 20)
{
   gint64 end = g_get_monotonic_time() + seconds * G_USEC_PER_SEC;
   guint tick = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
   while (!pred() && g_get_monotonic_time() < end) {
      g_main_context_iteration(nullptr, TRUE);
   }
   g_source_remove(tick);
   return pred();
}

// The helper daemon's side: every message it got, as word and arguments.
struct Daemon {
   lui::ipc::ServerConnection server;
   cui::ipc::Control control{server};
   std::vector<cui::ipc::Message> got;
   int peer = -1;
   bool gone = false;

   bool Listen()
   {
      control.message.connect([this](int id, cui::ipc::Message m, cui::ipc::ReplySlot) {
         peer = id;
         got.push_back(m);
      });
      server.disconnected.connect([this](int, int, utf::string) { gone = true; });
      return server.ConnectSocketServer(lui::ipc::TuvexHelper::GetDaemonSocketPath());
   }
};

class TuvexHelperClientTest : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      xvfb_ = new XvfbServer();
      char dir[] = "/tmp/tuvexClientXXXXXX";
      if (!xvfb_->Start("640x480x24") || mkdtemp(dir) == nullptr) {
         return;
      }
      setenv("DISPLAY", xvfb_->Display().c_str(), 1);
      // The helper's socket lies in this run's own private directory.
      setenv("TMPDIR", dir, 1);
      tmp_ = dir;
      static int argc = 1;
      static char name[] = "tuvexClient", *args[] = {name, nullptr};
      static char **argv = args;
      new Gtk::Main(argc, argv);
      started_ = true;
   }
   static void TearDownTestSuite()
   {
      delete xvfb_;
      xvfb_ = nullptr;
      if (!tmp_.empty()) {
         std::string cmd = "rm -rf '" + tmp_ + "'";
         (void)system(cmd.c_str());
      }
   }
   void SetUp() override
   {
      if (!started_) {
         GTEST_SKIP() << "Xvfb did not start";
      }
   }

   static inline XvfbServer *xvfb_ = nullptr;
   static inline bool started_ = false;
   static inline std::string tmp_;
};

TEST_F(TuvexHelperClientTest, DescribesTheVMAndHandsOnTheDaemonsRequests)
{
   Daemon daemon;
   ASSERT_TRUE(daemon.Listen());
   std::vector<utf::string> launches;
   std::vector<std::tuple<int, int, int, int>> menus;
   {
      lui::TuvexHelperClient client("vm1", "/vms/vm1.kyrn", cui::Color{0xcc, 0, 0});
      client.ghiLaunch.connect([&](utf::string l) { launches.push_back(l); });
      client.showAppsMenu.connect(
         [&](int x, int y, int w, int h) { menus.emplace_back(x, y, w, h); });
      ASSERT_TRUE(LoopUntil([&] { return daemon.got.size() >= 3; }));
      EXPECT_TRUE(client.IsConnected());
      EXPECT_EQ(daemon.got[0], (cui::ipc::Message{words::COMMAND_ID_ADD_VM, "vm1",
                                                  "/vms/vm1.kyrn", "", "", "#cc0000"}));
      EXPECT_EQ(daemon.got[1], (cui::ipc::Message{words::COMMAND_ID_SET_TUVEX_ACTIVE, "1"}));
      EXPECT_EQ(daemon.got[2], (cui::ipc::Message{words::COMMAND_ID_SHOW_APPS_BUTTON}));

      // What the daemon sends, good and bad: only the well-formed ones arrive.
      const std::vector<cui::ipc::Message> sent = {
         {words::COMMAND_ID_GHI_LAUNCH, "/usr/bin/xterm -e top "},
         {words::COMMAND_ID_GHI_LAUNCH, "a", "b"},
         {words::COMMAND_ID_SHOW_APPS_MENU, "1", "2", "3", "x"},
         {words::COMMAND_ID_SHOW_APPS_MENU, "1", "2", "-3", "4"},
         {words::COMMAND_ID_SHOW_APPS_MENU, "1", "2", "3"},
         {words::COMMAND_ID_SHOW_APPS_MENU, "99999999999", "2", "3", "4"},
         {"COMMAND_ID_SOMETHING_ELSE"},
         {words::COMMAND_ID_SHOW_APPS_MENU, "-5", "7", "30", "20"},
         {words::COMMAND_ID_GHI_LAUNCH, "/usr/bin/gedit"},
      };
      for (const cui::ipc::Message &m : sent) {
         ASSERT_TRUE(daemon.control.Send(daemon.peer, m));
      }
      ASSERT_TRUE(LoopUntil([&] { return launches.size() >= 2; }));
      EXPECT_EQ(launches, (std::vector<utf::string>{"/usr/bin/xterm -e top ", "/usr/bin/gedit"}));
      ASSERT_EQ(menus.size(), 1u);
      EXPECT_EQ(menus[0], std::make_tuple(-5, 7, 30, 20));

      client.MenuClosed();
      ASSERT_TRUE(LoopUntil([&] { return daemon.got.size() >= 4; }));
      EXPECT_EQ(daemon.got[3], (cui::ipc::Message{words::COMMAND_ID_MENU_CLOSED}));
   }
   // The VM goes: removed, then the connection ends.
   ASSERT_TRUE(LoopUntil([&] { return daemon.gone; }));
   ASSERT_EQ(daemon.got.size(), 5u);
   EXPECT_EQ(daemon.got[4], (cui::ipc::Message{words::COMMAND_ID_REMOVE_VM}));
}

TEST_F(TuvexHelperClientTest, NoDaemonAndNoHelperProgramIsALoss)
{
   // Nothing listens, and the library directory has no helper program to start.
   lui::TuvexHelperClient client("vm2", "/vms/vm2.kyrn", cui::Color{});
   utf::string why;
   bool lost = false;
   client.lost.connect([&](utf::string w) {
      lost = true;
      why = w;
   });
   ASSERT_TRUE(LoopUntil([&] { return lost; }));
   EXPECT_FALSE(client.IsConnected());
   EXPECT_NE(why.find("zorvik-tuvex-helper"), std::string::npos) << why;
}

} // namespace
