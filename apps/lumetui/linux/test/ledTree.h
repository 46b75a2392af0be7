// A VM's LED entries on a tree of the check's own, laid out as the VM process publishes
// them and mirrored on the GLib main loop: what the spinner's check and its benchmark
// build the spinner on.
#ifndef LUMET_TEST_LED_TREE_H
#define LUMET_TEST_LED_TREE_H

#include <glib.h>
#include <gtkmm/main.h>

#include <memory>
#include <string>

#include "ledSpinnerAction.h"
#include "onPoll.h"
#include "pollGtk.h"
#include "vmSchema.h"
#include "vmdb.h"
#include "vmdbCtx.h"
#include "vmdbSchemaFrame.h"

namespace ledfix {

// Runs what the main loop has queued (bounded in count).
inline void
Drain()
{
   for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); i++) {
   }
}

// The VM's tree as the GUI mirrors it, under the VM schema, with gtkmm's wrappers set up
// for the spinner; ctx stays null when the tree could not be made.
struct VMTree {
   VmdbDb *db = nullptr;
   IVmdbPoll *poll = nullptr;
   std::unique_ptr<vmdb::Ctx> ctx;

   VMTree()
   {
      Gtk::Main::init_gtkmm_internals();
      Poll_InitGtk();
      poll = VmdbPoll_AllocOnGtk();
      if (Vmdb_AllocDb(&db) != 0) {
         db = nullptr;
         return;
      }
      VmdbSchemaDeclState state;
      VmdbSchema_BeginRun(&state, db, "/", 1);
      VmSchema_Declare(&state);
      if (VmdbSchema_EndRun(&state, "vmLeds", 0) == 0) {
         ctx = std::make_unique<vmdb::Ctx>(db, poll);
      }
   }
   ~VMTree()
   {
      ctx.reset();
      if (db != nullptr) {
         Vmdb_ReleaseDb(db);
      }
      if (poll != nullptr) {
         OnPoll_Release(poll);
      }
      Poll_Exit();
   }
   VMTree(const VMTree &) = delete;
   VMTree &operator=(const VMTree &) = delete;

   // Writes a device's state as the VM process does (null: the entry goes away), then
   // runs what that queued.
   void Report(int dev, const char *value)
   {
      std::string path = "/vm/#1/led/dev/#" + std::to_string(dev) + "/";
      if (value == nullptr) {
         ctx->Unset(path);
      } else {
         ctx->Set(path + "state", value);
      }
      Drain();
   }
};

// The spinner on that tree: the spinner of a real VM is built on that VM's context and
// entry in just this way.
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

} // namespace ledfix

#endif
