// The VM's device spinner fed through its VM tree: "led/dev/#/state" values as the VM
// process writes them, on a real GLib main loop, and what the spinner makes of each
// sequence (spinning or resting, the LEDs it keeps, Reset reading the tree again).
#include <gtest/gtest.h>

#include <glib.h>
#include <glib/gstdio.h>
#include <gtkmm/image.h>
#include <gtkmm/main.h>
#include <gtkmm/toolitem.h>

#include <memory>
#include <string>
#include <vector>

#include "cuiVMLedMgr.h"
#include "featuredWeb.h"
#include "ledTree.h"
#include "luiUtils.h"
#include "preference.h"
#include "viewTestUtil.h"

namespace {

using ledfix::Drain;
using ledfix::TreeSpinner;

class VMLeds : public testing::Test {
protected:
   void SetUp() override
   {
      tree_ = std::make_unique<ledfix::VMTree>();
      ctx_ = tree_->ctx.get();
      ASSERT_NE(ctx_, nullptr);
   }

   void TearDown() override { tree_.reset(); }

   void Report(int dev, const char *value) { tree_->Report(dev, value); }

   std::unique_ptr<ledfix::VMTree> tree_;
   vmdb::Ctx *ctx_ = nullptr;
};

TEST_F(VMLeds, WordsOfTheTree)
{
   EXPECT_EQ(cui::VMLedMgr::StateOf("on"), cui::VMLed::LED_ON);
   EXPECT_EQ(cui::VMLedMgr::StateOf("off"), cui::VMLed::LED_OFF);
   EXPECT_EQ(cui::VMLedMgr::StateOf("disconnected"), cui::VMLed::LED_DISCONNECTED);
   // Anything else the VM process writes is idle, never a state the LEDs panic on.
   for (const char *v : {"", "ON", "busy", "3", "on ", "\x01\xff"}) {
      EXPECT_EQ(cui::VMLedMgr::StateOf(v), cui::VMLed::LED_OFF) << v;
   }
}

TEST_F(VMLeds, NoVMNoLedsAndRest)
{
   auto spinner = lumet::LEDSpinnerAction::create("Spinner", nullptr);
   EXPECT_TRUE(spinner->GetLeds().empty());
   spinner->Reset();
   EXPECT_FALSE(spinner->GetSpinning());
   EXPECT_EQ(spinner->get_name(), "Spinner");
}

TEST_F(VMLeds, Sequences)
{
   struct Step {
      int dev;
      const char *value;   // null: the device's entry is removed
      bool spinning;
   };
   struct Row {
      const char *what;
      std::vector<Step> steps;
      size_t leds;
   } rows[] = {
      {"one busy, then idle", {{0, "on", true}, {0, "off", false}}, 1},
      {"two busy, one idles, then the other",
       {{0, "on", true}, {1, "on", true}, {0, "off", true}, {1, "disconnected", false}}, 2},
      {"the same busy report twice", {{0, "on", true}, {0, "on", true}, {0, "off", false}}, 1},
      {"idle reports never start it", {{0, "off", false}, {1, "disconnected", false}}, 2},
      {"a busy device whose entry goes", {{2, "on", true}, {2, nullptr, false}}, 1},
   };
   for (const Row &r : rows) {
      SCOPED_TRACE(r.what);
      if (ctx_->IsSet("/vm/#1/led/dev")) {
         ctx_->Unset("/vm/#1/led/dev");
      }
      Drain();
      auto spinner = TreeSpinner::create(ctx_);
      EXPECT_FALSE(spinner->GetSpinning());
      for (size_t i = 0; i < r.steps.size(); i++) {
         const Step &s = r.steps[i];
         unsigned long shown = spinner->GetFramesShown();
         bool wasSpinning = spinner->GetSpinning();
         Report(s.dev, s.value);
         EXPECT_EQ(spinner->GetSpinning(), s.spinning) << "step " << i;
         // One timer while spinning, none at rest; the first busy report shows a frame
         // at once, a further one while spinning shows nothing more.
         EXPECT_EQ(spinner->IsTimerRunning(), s.spinning) << "step " << i;
         if (s.spinning) {
            EXPECT_EQ(spinner->GetFramesShown(), wasSpinning ? shown : 1u) << "step " << i;
         }
      }
      EXPECT_EQ(spinner->GetLeds().size(), r.leds);
   }
}

TEST_F(VMLeds, FramesMoveOnlyWhileADeviceIsBusy)
{
   auto spinner = TreeSpinner::create(ctx_);
   Report(0, "on");
   ASSERT_TRUE(spinner->IsTimerRunning());
   // The timer advances the frames on the main loop (bounded wait for three ticks).
   gint64 until = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
   while (spinner->GetFramesShown() < 4 && g_get_monotonic_time() < until) {
      g_main_context_iteration(nullptr, TRUE);
   }
   EXPECT_GE(spinner->GetFramesShown(), 4u);
   Report(0, "off");
   EXPECT_FALSE(spinner->IsTimerRunning());
   EXPECT_FALSE(spinner->GetSpinning());
   EXPECT_EQ(spinner->GetFramesShown(), 0u);
   // At rest nothing moves the frames any more.
   Drain();
   EXPECT_EQ(spinner->GetFramesShown(), 0u);
}

TEST_F(VMLeds, ResetFollowsTheTree)
{
   auto spinner = TreeSpinner::create(ctx_);
   Report(0, "on");
   Report(1, "off");
   spinner->Reset();
   EXPECT_TRUE(spinner->GetSpinning());
   Report(0, "off");
   spinner->Reset();
   EXPECT_FALSE(spinner->GetSpinning());
   EXPECT_FALSE(spinner->IsTimerRunning());
   EXPECT_EQ(spinner->GetLeds().size(), 2u);
}

// The pictures of both states as the program ships them (our drawings in the library
// directory's "icons", registered as the program does at start): the tool item shows the
// rest picture while every device is quiet and the frame while one is busy.
TEST_F(VMLeds, ToolItemShowsThePictureOfEachState)
{
   std::string why;
   if (!viewtest::StartXvfb(&why)) {
      GTEST_SKIP() << why;
   }
   char home[] = "/tmp/vmLedsXXXXXX";
   ASSERT_NE(nullptr, g_mkdtemp(home));
   setenv("HOME", home, 1);
   g_mkdir_with_parents((std::string(home) + "/.zorvik").c_str(), 0700);
   featuredtest::WriteFile(std::string(home) + "/.zorvik/config",
                           "libdir = \"" ZV_PICTURES_DIR "\"\n");
   Preference_Init();
   if (Gtk::Main::instance() == nullptr) {
      new Gtk::Main(nullptr, nullptr, false);
   }
   lui::Utils::SetIconTheme(Gtk::IconTheme::get_default());
   lui::Utils::RegisterStockIcons();

   auto spinner = TreeSpinner::create(ctx_);
   Gtk::Widget *item = spinner->create_tool_item();
   auto *tool = dynamic_cast<Gtk::ToolItem *>(item);
   ASSERT_NE(tool, nullptr);
   auto *image = dynamic_cast<Gtk::Image *>(tool->get_child());
   ASSERT_NE(image, nullptr);
   auto shown = [image]() -> std::string {
      if (image->get_storage_type() != Gtk::IMAGE_ICON_NAME) {
         return "(no picture)";
      }
      const gchar *name = nullptr;
      gtk_image_get_icon_name(image->gobj(), &name, nullptr);
      return name != nullptr ? name : "(no picture)";
   };
   // (what the VM reports; the picture shown afterwards)
   struct Step {
      const char *value;
      const char *picture;
   } steps[] = {{nullptr, "lumetui-spinner-rest"}, {"on", "lumetui-spinner"},
                {"off", "lumetui-spinner-rest"}};
   for (const Step &st : steps) {
      if (st.value != nullptr) {
         Report(0, st.value);
      }
      EXPECT_EQ(shown(), st.picture) << (st.value != nullptr ? st.value : "at start");
   }
   delete item;
   EXPECT_EQ(0, std::system((std::string("rm -rf ") + home).c_str()));
}

} // namespace
