// A VM's notices on a real display (its own Xvfb): the status-bar item counts them and
// names the count for assistive tools, a pop-up shows the newest as plain text only while
// pop-ups are visible and goes when they are hidden, the message log is one dialog at a
// time with the newest first, and the log keeps only the newest notices.
#include <gtest/gtest.h>

#include <glib.h>
#include <stdlib.h>

#include <atkmm/object.h>
#include <gtkmm/label.h>
#include <gtkmm/main.h>
#include <gtkmm/window.h>

#include <functional>
#include <string>
#include <vector>

#include "luiNotificationMgr.h"
#include "xvfb.h"

// The font system keeps its caches for the life of the process; its libraries have no
// frame pointers, so the full unwinder is needed to see that an allocation is theirs.
// gtkmm keeps a small record of each destroyed wrapper.
extern "C" const char *
__asan_default_options()
{
   return "fast_unwind_on_malloc=0";
}

extern "C" const char *
__lsan_default_suppressions()
{
   return "leak:libfontconfig.so\nleak:libpango-1.0.so\nleak:libpangoft2-1.0.so\n"
          "leak:Gtk::Object::disconnect_cpp_wrapper\n";
}

namespace {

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

// The texts of the labels below w, in tree order.
void
Labels(Gtk::Widget *w, std::vector<std::string> *out)
{
   if (auto *l = dynamic_cast<Gtk::Label *>(w)) {
      out->push_back(l->get_text());
   }
   if (auto *c = dynamic_cast<Gtk::Container *>(w)) {
      for (Gtk::Widget *child : c->get_children()) {
         Labels(child, out);
      }
   }
}

// One display for the whole run: GTK stays on the display it opened first.
class NotificationMgrTest : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      xvfb_ = new XvfbServer();
      if (!xvfb_->Start("800x600x24")) {
         return;
      }
      setenv("DISPLAY", xvfb_->Display().c_str(), 1);
      static int argc = 1;
      static char name[] = "notices", *args[] = {name, nullptr};
      static char **argv = args;
      new Gtk::Main(argc, argv);
      started_ = true;
   }
   static void TearDownTestSuite()
   {
      // Nothing of GTK runs after the last case.
      delete xvfb_;
      xvfb_ = nullptr;
   }
   void SetUp() override
   {
      if (!started_) {
         GTEST_SKIP() << "Xvfb did not start";
      }
   }

   static inline XvfbServer *xvfb_ = nullptr;
   static inline bool started_ = false;
};

TEST_F(NotificationMgrTest, ItemPopupAndLog)
{
   lui::NotificationMgr mgr("vm1 - Message Log");
   Gtk::Window win;
   win.add(*mgr.GetStatusBarItem());
   win.show_all();
   ASSERT_TRUE(LoopUntil([&] { return mgr.GetStatusBarItem()->get_mapped(); }));
   EXPECT_EQ(mgr.GetStatusBarItem()->get_accessible()->get_name(), "Notifications");

   // Hidden pop-ups: the notice is only counted.
   mgr.Add(0, "Quv Policy Update", "first", 0, true);
   EXPECT_EQ(mgr.GetPopup(), nullptr);
   EXPECT_EQ(mgr.GetStatusBarItem()->get_accessible()->get_name(), "Notifications: 1");

   mgr.SetPopupsVisible(true);
   mgr.Add(0, "<b>Second</b> & more", "the <i>text</i>", 0, true);
   ASSERT_NE(mgr.GetPopup(), nullptr);
   ASSERT_TRUE(LoopUntil([&] { return mgr.GetPopup() != nullptr && mgr.GetPopup()->get_mapped(); }));
   std::vector<std::string> shown;
   Labels(mgr.GetPopup(), &shown);
   ASSERT_EQ(shown.size(), 1u);
   // Literally, not as markup.
   EXPECT_EQ(shown[0], "<b>Second</b> & more\nthe <i>text</i>");
   EXPECT_EQ(mgr.GetStatusBarItem()->get_accessible()->get_name(), "Notifications: 2");
   mgr.SetPopupsVisible(false);
   EXPECT_EQ(mgr.GetPopup(), nullptr);

   // One log dialog, the newest first; a new one after it was closed.
   mgr.ShowMessageLog();
   Gtk::Dialog *log = mgr.GetMessageLog();
   ASSERT_NE(log, nullptr);
   mgr.ShowMessageLog();
   EXPECT_EQ(mgr.GetMessageLog(), log);
   EXPECT_EQ(log->get_title(), "vm1 - Message Log");
   std::vector<std::string> lines;
   Labels(log->get_vbox(), &lines);
   ASSERT_GE(lines.size(), 2u);
   EXPECT_EQ(lines[0], "<b>Second</b> & more: the <i>text</i>");
   EXPECT_EQ(lines[1], "Quv Policy Update: first");
   // A notice while it is open shows in it.
   mgr.Add(1, "Third", "now", 0, false);
   lines.clear();
   Labels(mgr.GetMessageLog()->get_vbox(), &lines);
   EXPECT_EQ(lines[0], "Third: now");
   log->response(Gtk::RESPONSE_CLOSE);
   ASSERT_TRUE(LoopUntil([&] { return mgr.GetMessageLog() == nullptr; }));
   mgr.ShowMessageLog();
   EXPECT_NE(mgr.GetMessageLog(), nullptr);
   win.remove();
}

TEST_F(NotificationMgrTest, LogKeepsTheNewest)
{
   lui::NotificationMgr mgr("log");
   for (size_t i = 0; i < lui::NotificationMgr::kMaxNotices + 5; i++) {
      mgr.Add(0, "n" + std::to_string(i), "", 0, true);
   }
   ASSERT_EQ(mgr.GetNotices().size(), lui::NotificationMgr::kMaxNotices);
   EXPECT_EQ(mgr.GetNotices().front().heading, "n5");
   EXPECT_EQ(mgr.GetNotices().back().heading,
             "n" + std::to_string(lui::NotificationMgr::kMaxNotices + 4));
}

TEST_F(NotificationMgrTest, PopupGoesByItself)
{
   lui::NotificationMgr mgr("log");
   mgr.SetPopupsVisible(true);
   mgr.Add(0, "gone soon", "", 0, true);
   ASSERT_NE(mgr.GetPopup(), nullptr);
   EXPECT_TRUE(LoopUntil([&] { return mgr.GetPopup() == nullptr; },
                         lui::NotificationMgr::kPopupMs / 1000 + 10));
}

} // namespace
