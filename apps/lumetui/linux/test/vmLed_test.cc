// The VM's device spinner fed through its VM tree: "led/dev/#/state" values as the VM
// process writes them, on a real GLib main loop, and what the spinner makes of each
// sequence (spinning or resting, the LEDs it keeps, Reset reading the tree again).
#include <gtest/gtest.h>

#include <glib.h>

#include <memory>
#include <string>
#include <vector>

#include "cuiVMLedMgr.h"
#include "ledTree.h"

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

} // namespace
