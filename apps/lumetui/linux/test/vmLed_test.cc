// The VM's device spinner fed through its VM tree: "led/dev/#/state" values as the VM
// process writes them, on a real GLib main loop, and what the spinner makes of each
// sequence (spinning or resting, the LEDs it keeps, Reset reading the tree again).
#include <gtest/gtest.h>

#include <glib.h>
#include <gtkmm/main.h>

#include <memory>
#include <string>
#include <vector>

#include "cuiVMLedMgr.h"
#include "ledSpinnerAction.h"
#include "onPoll.h"
#include "pollGtk.h"
#include "vmdb.h"
#include "vmdbCtx.h"
#include "vmSchema.h"
#include "vmdbSchemaFrame.h"

namespace {

// Runs what the main loop has queued (bounded in count).
void Drain()
{
   for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); i++) {
   }
}

// The spinner on a tree of the test's own, laid out as the VM process publishes it: the
// spinner of a real VM is built on that VM's context and entry in just this way.
class TreeSpinner : public lumet::LEDSpinnerAction {
public:
   static Glib::RefPtr<TreeSpinner> create(vmdb::Ctx *ctx)
   {
      return Glib::RefPtr<TreeSpinner>(new TreeSpinner(ctx));
   }

private:
   explicit TreeSpinner(vmdb::Ctx *ctx)
      : Glib::ObjectBase("LumetLEDSpinnerAction"),
        lumet::LEDSpinnerAction("Spinner", ctx, "/vm/#1/")
   {
   }
};

class VMLeds : public testing::Test {
protected:
   static void SetUpTestSuite() { Gtk::Main::init_gtkmm_internals(); }

   void SetUp() override
   {
      Poll_InitGtk();
      poll_ = VmdbPoll_AllocOnGtk();
      ASSERT_EQ(Vmdb_AllocDb(&db_), 0);
      // The VM's tree as the GUI mirrors it, under the VM schema.
      VmdbSchemaDeclState state;
      VmdbSchema_BeginRun(&state, db_, "/", 1);
      VmSchema_Declare(&state);
      ASSERT_EQ(VmdbSchema_EndRun(&state, "vmLed_test", 0), 0);
      ctx_ = std::make_unique<vmdb::Ctx>(db_, poll_);
   }

   void TearDown() override
   {
      ctx_.reset();
      if (db_ != nullptr) {
         Vmdb_ReleaseDb(db_);
      }
      if (poll_ != nullptr) {
         OnPoll_Release(poll_);
      }
      Poll_Exit();
   }

   // Writes a device's state as the VM process does (null: the entry goes away).
   void Report(int dev, const char *value)
   {
      std::string path = "/vm/#1/led/dev/#" + std::to_string(dev) + "/";
      if (value == nullptr) {
         ctx_->Unset(path);
      } else {
         ctx_->Set(path + "state", value);
      }
      Drain();
   }

   VmdbDb *db_ = nullptr;
   IVmdbPoll *poll_ = nullptr;
   std::unique_ptr<vmdb::Ctx> ctx_;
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
      auto spinner = TreeSpinner::create(ctx_.get());
      EXPECT_FALSE(spinner->GetSpinning());
      for (size_t i = 0; i < r.steps.size(); i++) {
         const Step &s = r.steps[i];
         Report(s.dev, s.value);
         EXPECT_EQ(spinner->GetSpinning(), s.spinning) << "step " << i;
      }
      EXPECT_EQ(spinner->GetLeds().size(), r.leds);
   }
}

TEST_F(VMLeds, ResetFollowsTheTree)
{
   auto spinner = TreeSpinner::create(ctx_.get());
   Report(0, "on");
   Report(1, "off");
   spinner->Reset();
   EXPECT_TRUE(spinner->GetSpinning());
   Report(0, "off");
   spinner->Reset();
   EXPECT_FALSE(spinner->GetSpinning());
   EXPECT_EQ(spinner->GetLeds().size(), 2u);
}

} // namespace
