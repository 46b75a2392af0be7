// The console object before (or without) a console: reads answer "not there", a grab
// request ends in its abort slot once, after the call returned, from the main loop; the
// hooked keys are kept without the empty entries; the VM's device LEDs are read from the
// VM's entry as they change.
#include <gtest/gtest.h>

#include <glib.h>

#include <string>

#include "cuiMKS.h"
#include "cuiVM.h"
#include "onPoll.h"
#include "pollGtk.h"
#include "preference.h"
#include "vmdb.h"

namespace {

struct Loop {
   IVmdbPoll *poll = nullptr;
   VmdbDb *db = nullptr;
   vmdb::Ctx *ctx = nullptr;
   cui::VMMgr *vmMgr = nullptr;   // as the GUI has it: it gives the database the VM schema

   Loop()
   {
      Preference_Init();
      Poll_InitGtk();
      poll = VmdbPoll_AllocOnGtk();
      Vmdb_AllocDb(&db);
      ctx = new vmdb::Ctx(db, poll);
      vmMgr = new cui::VMMgr(*ctx);
      // A VM's open declares it; these checks write below "/vm/#1/" with none open.
      vmMgr->EnsureSchema();
   }
   ~Loop()
   {
      delete vmMgr;
      delete ctx;
      Vmdb_ReleaseDb(db);
      OnPoll_Release(poll);
      Poll_Exit();
      Preference_Exit();
   }
   // Runs what the main loop has queued (bounded).
   void Drain()
   {
      for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); i++) {
      }
   }
};

TEST(MKSRequests, WithoutAConsoleReadsAnswerNotThereAndAGrabEndsInItsAbortSlotLater)
{
   Loop loop;
   cui::MKS mks(*loop.ctx, "/vm/#1/");
   EXPECT_EQ(cui::MKS::GRAB_UNKNOWN, mks.GetGrabState());
   EXPECT_FALSE(mks.IsPresent());
   EXPECT_EQ(std::make_pair(0, 0), mks.GetGuestResolution());
   EXPECT_EQ("", mks.GetHotKeyPrefix());
   EXPECT_FALSE(mks.SendCtrlAltDel());

   int done = 0, aborted = 0;
   bool cancelled = true;
   std::string why;
   mks.SetGrabState(cui::MKS::GRAB_GRABBED, [&] { done++; },
                    [&](bool c, const cui::Error &e) {
                       aborted++;
                       cancelled = c;
                       why = e.what();
                    });
   EXPECT_EQ(0, done + aborted) << "ended inside the call";
   loop.Drain();
   EXPECT_EQ(0, done);
   EXPECT_EQ(1, aborted);
   EXPECT_FALSE(cancelled);
   EXPECT_EQ("The virtual machine has no console.", why);
}

TEST(MKSRequests, HookedKeysAreKeptWithoutTheirEmptyEntries)
{
   Loop loop;
   cui::MKS mks(*loop.ctx, "/vm/#1/");
   const struct {
      const char *in, *kept;
   } rows[] = {
      {"0x1c,0xffff; ; 0x2,0x3; ", "0x1c,0xffff;0x2,0x3"},   // unset hot keys between
      {"; ; ; ", ""},
      {"0x1c,0xffff", "0x1c,0xffff"},
      {"", ""},
   };
   for (const auto &r : rows) {
      mks.SetHookedKeys(r.in);
      EXPECT_EQ(r.kept, mks.GetHookedKeys()) << r.in;
   }
}

TEST(MKSRequests, TheVMsDeviceLedsAreReadAsTheyChange)
{
   Loop loop;
   cui::MKS mks(*loop.ctx, "/vm/#1/");
   int changes = 0;
   mks.ledsChanged.connect([&] { changes++; });
   EXPECT_TRUE(mks.GetLeds().empty());
   loop.ctx->BeginTransaction();
   loop.ctx->Set("/vm/#1/led/dev/#1/key", "disk0");
   loop.ctx->Set("/vm/#1/led/dev/#1/type", "disk");
   loop.ctx->Set("/vm/#1/led/dev/#1/state", "on");
   loop.ctx->Set("/vm/#1/led/dev/#2/key", "nic0");
   loop.ctx->Set("/vm/#1/led/dev/#2/type", "nic");
   loop.ctx->Set("/vm/#1/led/dev/#2/state", "disconnected");
   loop.ctx->EndTransaction(true);
   loop.Drain();
   EXPECT_GT(changes, 0);
   std::vector<cui::MKS::Led> leds = mks.GetLeds();
   ASSERT_EQ(2u, leds.size());
   EXPECT_EQ("disk0", leds[0].key);
   EXPECT_EQ("on", leds[0].state);
   EXPECT_EQ("nic", leds[1].type);
   EXPECT_EQ("disconnected", leds[1].state);
}

} // namespace
