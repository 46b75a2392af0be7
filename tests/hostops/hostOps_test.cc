// The front end over memory leaves: ordering, cursor, scale, watermark, the store.
#include "harness.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <functional>
#include <thread>

#include "cursorUtil.h"
#include "mksHostOpsChain.h"
#include "mksInt.h"
#include "msg.h"
#include "pollInterface.h"
#include "primaryHostOpsImpl.h"
#include "preference.h"
#include "raster.h"

namespace {

using MKSHostOps = Powered;

// Keeps the lines that start with the prefix, in order. Searching backwards from position 0 can
// match only at the very start.
std::vector<std::string>
Only(const std::vector<std::string> &log, const std::string &prefix)
{
   std::vector<std::string> out;
   for (const auto &l : log) {
      if (l.rfind(prefix, 0) == 0) {
         out.push_back(l);
      }
   }
   return out;
}

// A filter maker whose nodes count their pixel-preparing hook.
int gPrepareCalls;
// Stands in for the filter's own hook, so it counts calls and prepares no pixels.
void
CountPrepare(MKSHostOpsBackend *, int32, int32, int32, int32)
{
   gPrepareCalls++;
}
// Builds an ordinary pass-through filter and swaps just its prepareRect slot, so placement and
// forwarding are those of the real one.
MKSHostOpsBackend *
CountingCreate(uint32 d, uint32 b, Bool c, const MKSScaleParams *s)
{
   MKSHostOpsBackend *f = kPassFilterFactory.create(d, b, c, s);
   f->u.fwd.prepareRect = CountPrepare;
   return f;
}
const MKSHostOpsFilterFactory kCountingFactory = {CountingCreate,
                                                  kPassFilterFactory.setSourceStore};

// Each case gets the fixture to add leaves with and checks the exact calls they log. A failed
// ASSERT leaves only its own case, so the remaining ones still run.
TEST_F(MKSHostOps, OrderingTable)
{
   struct Case {
      const char *what;
      std::function<void(MKSHostOps *)> run;
   } cases[] = {
      {"a leaf joining at 0 x 0 gets only the store",
       [](MKSHostOps *t) {
          MKSModeInfo m = harness::Mode(0, 0, 16);
          MKSHostOps_SetMode(&m);
          MemLeaf *l = t->AddLeaf({});
          ASSERT_NE(nullptr, l);
          EXPECT_EQ(std::vector<std::string>{"backingStore"}, l->log);
       }},
      {"a cleared flags word stops the palette walk",
       [](MKSHostOps *t) {
          MKSModeInfo m = harness::Mode(320, 200, 8);
          MKSHostOps_SetMode(&m);
          MemLeafCaps later;
          MemLeaf *second = t->AddLeaf(later);
          MemLeafCaps clears;
          clears.clearsCmapFlags = true;
          MemLeaf *first = t->AddLeaf(clears);   // newest child: walked first
          // The joins have logged calls of their own; clearing leaves just what the palette change
          // sends.
          first->log.clear();
          second->log.clear();
          MKSHostOpsColor pal[2] = {{1, 2, 3}, {4, 5, 6}};
          MKSHostOps_SetColormapEntries(pal, 2);
          EXPECT_EQ(std::vector<std::string>{"setColormap 2 6"}, first->log);
          EXPECT_TRUE(second->log.empty());
       }},
      {"two children without fillRect: the hook once, an update each",
       [](MKSHostOps *t) {
          // Both leaves have the same fixed format, so they share one filter. That is why the hook
          // runs once while each leaf gets its own update.
          MKSHostOpsChain_SetFilterFactory(&kCountingFactory);
          MemLeafCaps fixed;
          fixed.fill = false;
          fixed.flags = MKSHOSTOPS_COLORMAP_OK;
          fixed.depth = 24;
          fixed.bpp = 32;
          MemLeaf *a = t->AddLeaf(fixed);
          MemLeaf *b = t->AddLeaf(fixed);
          ASSERT_NE(nullptr, a);
          ASSERT_NE(nullptr, b);
          a->log.clear();
          b->log.clear();
          gPrepareCalls = 0;
          MKSModeInfo m;
          MKSHostOps_GetMode(&m);
          MKSHostOps_FillRect(FALSE, 0, m.bytesPerLine, 0x1234, 3, 5, 6, 7, 8);
          EXPECT_EQ(1, gPrepareCalls);
          // The fill is 7 x 8 at (5, 6) and updates carry corners, so the far one is (5 + 7, 6 +
          // 8) = (12, 14).
          EXPECT_EQ(std::vector<std::string>{"updateRect 5 6 12 14"}, a->log);
          EXPECT_EQ(std::vector<std::string>{"updateRect 5 6 12 14"}, b->log);
          MKSHostOpsChain_SetFilterFactory(nullptr);
       }},
      {"an overlay fill without an overlay table becomes an update",
       [](MKSHostOps *t) {
          MemLeaf *l = t->AddLeaf({});
          l->log.clear();
          MKSHostOpsBackend *p = MKSHostOps_GetPrimary();
          auto saved = p->u.fwd.getOverlayOps;
          p->u.fwd.getOverlayOps = nullptr;
          std::vector<uint8> before = StoreVisible();
          EXPECT_TRUE(MKSHostOps_FillRect(TRUE, 0, 1280, 0xFFFF, 3, 1, 2, 3, 4));
          // The slot is put back before the checks, so the primary is complete again for whatever
          // follows.
          p->u.fwd.getOverlayOps = saved;
          EXPECT_EQ(std::vector<std::string>{"updateRect 1 2 4 6"}, l->log);
          EXPECT_EQ(before, StoreVisible());
       }},
      {"an overlay fill reaches the children and leaves the store alone",
       [](MKSHostOps *t) {
          MemLeaf *l = t->AddLeaf({});
          l->log.clear();
          std::vector<uint8> before = StoreVisible();
          EXPECT_TRUE(MKSHostOps_FillRect(TRUE, 0, 1280, 0xFFFF, 3, 1, 2, 3, 4));
          EXPECT_EQ(std::vector<std::string>{"fillRect 1 2 3 4"}, l->log);
          EXPECT_EQ(before, StoreVisible());
       }},
      {"a fill aimed off screen reaches drawing children and nothing else happens",
       [](MKSHostOps *t) {
          MemLeafCaps noFill;
          noFill.fill = false;
          MemLeaf *a = t->AddLeaf({});
          MemLeaf *b = t->AddLeaf(noFill);
          a->log.clear();
          b->log.clear();
          // Visible rows end at 1280 * 480 = 614400 bytes and this fill starts at 768000. The leaf
          // with a fill slot is passed the call, but the one without gets no update, as nothing on
          // the screen changed.
          EXPECT_TRUE(MKSHostOps_FillRect(FALSE, 1280 * 600, 1280, 7, 3, 0, 0, 4, 4));
          EXPECT_EQ(std::vector<std::string>{"fillRect 0 0 4 4"}, a->log);
          EXPECT_TRUE(b->log.empty());
       }},
      {"hide then show within 100 ms: one hideCursor, at the show",
       [](MKSHostOps *t) {
          MKSModeInfo m;
          MKSHostOps_GetMode(&m);
          TestCursor c(m, 16, 16, 1);
          MemLeaf *l = t->AddLeaf({});
          MKSHostOps_DefineCursor(&c.data);
          MKSHostOps_ShowCursor(100, 100);
          l->log.clear();
          MKSHostOps_HideCursor();
          EXPECT_TRUE(Only(l->log, "hideCursor").empty());
          MKSHostOps_ShowCursor(200, 150);
          // The hotspot of a 16 x 16 cursor is (8, 8), so a show at (100, 100) draws at (92, 92).
          // The hide names that old place, while the show below names 200 - 8 and 150 - 8.
          EXPECT_EQ(std::vector<std::string>{"hideCursor 92 92 16 16"},
                    Only(l->log, "hideCursor"));
          EXPECT_EQ(std::vector<std::string>{"showCursor 192 142 16 16"},
                    Only(l->log, "showCursor"));
          l->log.clear();
          // The deferred hide was cancelled: nothing arrives later.
          // Past the deferred hide's 100 ms: a timer of our own marks the moment.
          static bool past;
          // The timer takes a plain function, so its lambda cannot capture and the flag has to be
          // static. It is reset here because a static keeps its value from an earlier run.
          past = false;
          Poll_CallbackTimer([](void *) { past = true; }, nullptr, 150000, FALSE, nullptr);
          ASSERT_TRUE(harness::RunUntil([] { return past; }));
          EXPECT_TRUE(Only(l->log, "hideCursor").empty());
          int32 x, y;
          EXPECT_TRUE(MKSHostOps_GetCursorPosition(&x, &y));
          EXPECT_EQ(200, x);
       }},
      {"a hide alone completes after 100 ms",
       [](MKSHostOps *t) {
          MKSModeInfo m;
          MKSHostOps_GetMode(&m);
          TestCursor c(m, 8, 8, 2);
          MemLeaf *l = t->AddLeaf({});
          MKSHostOps_DefineCursor(&c.data);
          MKSHostOps_ShowCursor(10, 10);
          MKSHostOps_HideCursor();
          // The hide is only scheduled so far; it takes the poll loop below to carry it out.
          EXPECT_TRUE(l->shown);
          EXPECT_TRUE(harness::RunUntil([&] { return !l->shown; }));
       }},
      {"a show entirely off the screen calls no slot",
       [](MKSHostOps *t) {
          MKSModeInfo m;
          MKSHostOps_GetMode(&m);
          TestCursor c(m, 8, 8, 3);
          MemLeaf *l = t->AddLeaf({});
          MKSHostOps_DefineCursor(&c.data);
          l->log.clear();
          MKSHostOps_ShowCursor(5000, 5000);
          EXPECT_TRUE(l->log.empty());
          int32 x, y;
          EXPECT_FALSE(MKSHostOps_GetCursorPosition(&x, &y));
       }},
      {"a depth change drops the cursor, an offset change keeps it",
       [](MKSHostOps *t) {
          MKSModeInfo m;
          MKSHostOps_GetMode(&m);
          TestCursor c(m, 8, 8, 4);
          MemLeaf *l = t->AddLeaf({});
          MKSHostOps_DefineCursor(&c.data);
          MKSModeInfo moved = m;
          // Moves the frame two rows down without touching depth or bpp, so the cursor's images
          // still suit the mode. The 32-bit mode further on makes them unusable, and the leaf is
          // told to drop them.
          moved.fbOffset = m.bytesPerLine * 2;
          moved.yOrigin = 2;
          l->log.clear();
          MKSHostOps_SetMode(&moved);
          EXPECT_TRUE(Only(l->log, "defineCursor").empty());
          MKSModeInfo deeper = harness::Mode(640, 480, 32);
          MKSHostOps_SetMode(&deeper);
          EXPECT_EQ(std::vector<std::string>{"defineCursor NULL"}, Only(l->log, "defineCursor"));
       }},
      {"a child adapter refuses a copy from off screen; its parent sends an update",
       [](MKSHostOps *t) {
          MKSHostOpsChain_SetFilterFactory(&kPassFilterFactory);
          MemLeafCaps fixed;
          fixed.flags = MKSHOSTOPS_COLORMAP_OK;
          fixed.depth = 24;
          fixed.bpp = 32;
          MemLeaf *l = t->AddLeaf(fixed);
          ASSERT_NE(nullptr, l);
          l->log.clear();
          // The source starts at row 700 of a 480-row screen, so the leaf has no such pixels to
          // copy from. It is told to refresh the target instead: (10, 20) to (10 + 30, 20 + 40).
          EXPECT_TRUE(MKSHostOps_CopyRect(FALSE, 1280 * 700, 1280, 0, 0, 3, 0, 1280, 10, 20,
                                          30, 40));
          EXPECT_EQ(std::vector<std::string>{"updateRect 10 20 40 60"}, l->log);
          MKSHostOpsChain_SetFilterFactory(nullptr);
       }},
      {"a copy carrying the drawn cursor repairs the moved part",
       [](MKSHostOps *t) {
          MKSModeInfo m;
          MKSHostOps_GetMode(&m);
          TestCursor c(m, 8, 8, 7);
          MemLeafCaps plain, keeps;
          keeps.flags |= MKSHOSTOPS_COPY_KEEPS_CURSOR;
          MemLeaf *a = t->AddLeaf(plain);
          MemLeaf *b = t->AddLeaf(keeps);
          MKSHostOps_DefineCursor(&c.data);
          MKSHostOps_ShowCursor(24, 24);   // drawn at 20..28
          a->log.clear();
          b->log.clear();
          // The source covers 16 to 26 on both axes and the drawn cursor 20 to 28, so the copy
          // picks up cursor pixels from 20 to 26. Moved by 100 and 200 they land at 120 to 126 and
          // 220 to 226, which is the area repaired. The leaf whose copies keep the cursor out
          // needs no repair.
          EXPECT_TRUE(MKSHostOps_CopyRect(FALSE, 0, 1280, 16, 16, 3, 0, 1280, 116, 216, 10,
                                          10));
          std::vector<std::string> want = {"copyRect 16 16 116 216 10 10",
                                           "updateRect 120 220 126 226"};
          EXPECT_EQ(want, a->log);
          EXPECT_EQ(std::vector<std::string>{"copyRect 16 16 116 216 10 10"}, b->log);
       }},
      {"a colour-mapped mode after one of the same bpp sends no zero palette",
       [](MKSHostOps *t) {
          MemLeaf *l = t->AddLeaf({});
          MKSModeInfo a = harness::Mode(320, 200, 8);
          MKSHostOps_SetMode(&a);
          // The first colour-mapped mode after the 16-bit one does send a full palette; the
          // second, also at 8 bits, must not send it again.
          EXPECT_EQ(std::vector<std::string>{"setColormap 256 4"}, Only(l->log, "setColormap"));
          l->log.clear();
          MKSModeInfo b = harness::Mode(640, 400, 8);
          MKSHostOps_SetMode(&b);
          EXPECT_TRUE(Only(l->log, "setColormap").empty());
       }},
      {"a joining leaf is replayed store, mode, palette, cursor, bitmap, watermark",
       [](MKSHostOps *t) {
          MKSModeInfo m = harness::Mode(320, 200, 8);
          MKSHostOps_SetMode(&m);
          MKSHostOpsColor pal[3] = {};
          MKSHostOps_SetColormapEntries(pal, 3);
          TestCursor c(m, 8, 8, 5);
          MKSHostOps_DefineCursor(&c.data);
          uint8 bits[4] = {0xF0, 0x0F, 0xAA, 0x55};
          MKSHostOps_DefineMonoBitmap(bits, 16, 2);
          uint32 wm[4] = {1, 2, 3, 4};
          MKSHostOps_InstallWatermark(wm, 2, 2);
          // The leaf joins after everything else is set, so its log is the replay alone. Comparing
          // the whole list fixes the order and also shows that nothing extra is sent.
          MemLeaf *l = t->AddLeaf({});
          std::vector<std::string> want = {"backingStore", "setMode 320x200x8",
                                           "setColormap 3 6", "defineCursor",
                                           "defineMonoBitmap 16 2", "setWatermark 2 2",
                                           "updateRect 0 0 320 200"};
          EXPECT_EQ(want, l->log);
       }},
   };
   for (auto &c : cases) {
      SCOPED_TRACE(c.what);
      c.run(this);
      // Each case on a fresh power cycle.
      TearDown();
      // After the last case too the core is left powered on, because the framework calls TearDown
      // once more at the end.
      SetUp();
   }
}

TEST_F(MKSHostOps, AHiddenCursorListenerIsSkippedAndRedrawnOnRemoval)
{
   MKSModeInfo m;
   MKSHostOps_GetMode(&m);
   TestCursor c(m, 8, 8, 6);
   MKSHostOpsBackend *lb = nullptr;
   MemLeaf *other = AddLeaf({});
   MemLeaf *lis = AddLeaf({}, &lb);
   MKSHostOps_DefineCursor(&c.data);
   MKSHostOps_ShowCursor(50, 50);
   other->log.clear();
   lis->log.clear();
   // A new listener loses its drawn cursor at once, without the 100 ms delay of an ordinary hide.
   // The 8 x 8 cursor shown at (50, 50) sits at 50 - 4 = 46.
   MKSHostOps_AddCursorListener(lb);
   EXPECT_EQ(std::vector<std::string>{"hideCursor 46 46 8 8"}, lis->log);
   EXPECT_TRUE(other->log.empty());
   // The position moves on while the listener is left out; the show on its removal must use this
   // newer place, 60 - 4 = 56.
   MKSHostOps_ShowCursor(60, 60);
   EXPECT_TRUE(Only(lis->log, "showCursor").empty());
   EXPECT_EQ(1u, Only(other->log, "showCursor").size());
   lis->log.clear();
   MKSHostOps_RemoveCursorListener(lb);
   // It lacks DRAWS_CURSOR: the old drawn rectangle is refreshed before the show.
   std::vector<std::string> want = {"updateRect 56 56 64 64", "showCursor 56 56 8 8"};
   EXPECT_EQ(want, lis->log);
}

TEST_F(MKSHostOps, ScaleFactorsAndRechainWithoutAFilter)
{
   MKSModeInfo m = harness::Mode(1024, 768, 32);
   MKSHostOps_SetMode(&m);
   MKSHostOpsBackend *b = nullptr;
   ASSERT_NE(nullptr, AddLeaf({}, &b));
   // A target width alone sets both factors: 512 / 1024 = 0.5, which is then used for the height
   // as well.
   MKSHostOps_SetScaleTargetWidth(b, 512);
   double h = 0, v = 0;
   MKSHostOps_GetScaleFactors(b, &h, &v);
   EXPECT_EQ(0.5, h);
   EXPECT_EQ(0.5, v);
   EXPECT_TRUE(MKSHostOps_IsScaled(b));
   // No convert filter can be made: the leaf stays where it was.
   MKSHostOpsChainNode *node = MKSHostOpsChain_FindNode(MKSHostOps_GetChain(), b);
   ASSERT_NE(nullptr, node);
   EXPECT_EQ(MKSHostOps_GetChain()->root, node->parent);

   // 384 / 768 also gives 0.5, now reached from the height.
   MKSHostOps_SetScaleTargetHeight(b, 384);
   MKSHostOps_GetScaleFactors(b, &h, &v);
   EXPECT_EQ(0.5, v);
   MKSHostOps_SetScaleFactor(b, NAN);
   EXPECT_TRUE(MKSHostOps_IsScaled(b));
   MKSHostOps_SetScaleFactor(b, 1.0);
   EXPECT_FALSE(MKSHostOps_IsScaled(b));
   MKSScaleParams p;
   EXPECT_TRUE(MKSHostOps_GetScaleParams(b, &p));
   EXPECT_EQ((uint32)MKSSCALE_FACTOR, p.mode);
   // A null backend is accepted by these calls: the parameters answer false, the factors come back
   // as 1.0 and the setter logs a line.
   EXPECT_FALSE(MKSHostOps_GetScaleParams(nullptr, &p));
   MKSHostOps_GetScaleFactors(nullptr, &h, &v);
   EXPECT_EQ(1.0, h);
   MKSHostOps_SetScaleFactor(nullptr, 2.0);
   EXPECT_TRUE(harness::Logged("MKSHostOps_SetScaleFactor called with console NULL\n"));
}

TEST_F(MKSHostOps, WatermarkFadeFollowsTheTable)
{
   // The size is chosen to fit the 640 x 480 screen, so the picture is centred at (170, 199); the
   // half pixel of (480 - 81) / 2 is dropped.
   std::vector<uint32> pic(300 * 81, 0x80FFFFFF);
   MKSHostOps_InstallWatermark(pic.data(), 300, 81);
   MKSHostOps_StartWatermark(0);
   uint32 counter;
   float alpha;
   int32 x, y;
   MKSHostOps_GetWatermarkState(&counter, &alpha, &x, &y);
   EXPECT_EQ(61u, counter);
   EXPECT_EQ((640 - 300) / 2, x);
   EXPECT_EQ((480 - 81) / 2, y);
   std::vector<float> want;
   // The expected opacity by steps left. It rises by 0.05 a step, so k = 50 gives 0.5; it stays at
   // 1 from 40 down to 26, then falls by 0.04, so k = 10 gives 0.4. The values are compared for
   // exact equality, so the float expressions must keep their form.
   for (int k = 60; k >= 0; k--) {
      float a = k > 60 ? 0.0f : k >= 41 ? (float)(60 - k) * 0.05f : k >= 26 ? 1.0f
                                                                              : (float)k * 0.04f;
      want.push_back(a);
   }
   std::vector<float> got;
   for (int i = 0; i < 61; i++) {
      // Called directly to run one step without waiting for a timer. Each call takes one from the
      // counter, so 61 calls bring it from 61 to 0.
      MKSHostOps_HandleVMGLPanic();
      MKSHostOps_GetWatermarkState(&counter, &alpha, &x, &y);
      got.push_back(alpha);
   }
   EXPECT_EQ(want, got);
   EXPECT_EQ(0u, counter);
   EXPECT_FALSE(MKSHostOps_IsWatermarkVisible());
   // (t + 50) / 100 invisible steps first.
   MKSHostOps_StartWatermark(250);
   // A delay of 250 gives (250 + 50) / 100 = 3 steps in whole numbers, on top of the usual 61.
   MKSHostOps_GetWatermarkState(&counter, &alpha, &x, &y);
   EXPECT_EQ(64u, counter);
}

TEST_F(MKSHostOps, AWatermarkPastTheCornerUpdatesAtMostToTheLastPixel)
{
   MemLeaf *l = AddLeaf({});
   // Larger than the screen on both axes, so centring would put the corner at a negative position,
   // (640 - 700) / 2 = -30. The updates still have to stay within the screen.
   std::vector<uint32> pic(700 * 500, 0xFF000000);
   MKSHostOps_InstallWatermark(pic.data(), 700, 500);
   MKSHostOps_StartWatermark(0);
   l->log.clear();
   for (int i = 0; i < 3; i++) {
      MKSHostOps_HandleVMGLPanic();
   }
   std::vector<std::string> ups = Only(l->log, "updateRect");
   // Without this the loop below would pass on an empty list and prove nothing.
   ASSERT_FALSE(ups.empty());
   for (const auto &u : ups) {
      int x1, y1, x2, y2;
      ASSERT_EQ(4, sscanf(u.c_str(), "updateRect %d %d %d %d", &x1, &y1, &x2, &y2));
      EXPECT_LE(x2, 639);
      EXPECT_LE(y2, 479);
      EXPECT_GE(x1, 0);
   }
}

TEST_F(MKSHostOps, ScreenshotFramesDescribeBothModeKinds)
{
   MKSModeInfo tc = harness::Mode(320, 200, 32);
   MKSHostOps_SetMode(&tc);
   MKSHostOpsFrame f = MKSHostOps_GetScreenshotFrame();
   EXPECT_EQ(320u, f.width);
   EXPECT_EQ(1280u, f.bytesPerLine);
   // In a true-colour frame these fields carry the channel masks: the top one in numColors and the
   // other two in the first palette entries.
   EXPECT_EQ(0xFF0000u, f.numColors);
   EXPECT_EQ(0xFFu, f.palette[0]);
   EXPECT_EQ(0xFF00u, f.palette[1]);
   MKSHostOpsBackingStore s;
   MKSHostOps_GetServerInfo(&s);
   EXPECT_EQ(s.base, f.pixels);
   // The store lives in System V shared memory, so the X server can read it directly.
   EXPECT_GE(s.shmId, 0);

   MKSModeInfo cm = harness::Mode(320, 200, 8);
   // Four rows of 320 bytes, matching yOrigin, so the frame's pixels must start 1280 bytes into
   // the store.
   cm.fbOffset = 320 * 4;
   cm.yOrigin = 4;
   MKSHostOps_SetMode(&cm);
   MKSHostOpsColor pal[2] = {{0x1234, 0x5678, 0x9ABC}, {0xFF01, 0x0002, 0x0103}};
   MKSHostOps_SetColormapEntries(pal, 2);
   f = MKSHostOps_GetScreenshotFrame();
   EXPECT_EQ(8u, f.depth);
   EXPECT_EQ(2u, f.numColors);
   // Each 16-bit channel contributes its low byte: 0x1234 gives 0x34 and 0xFF01 gives 0x01. The
   // sample values have different high and low bytes, so using the wrong half would show.
   EXPECT_EQ(0x0034u << 16 | 0x78u << 8 | 0xBCu, f.palette[0]);
   EXPECT_EQ(0x01u << 16 | 0x02u << 8 | 0x03u, f.palette[1]);
   EXPECT_EQ(s.base + 320 * 4, f.pixels);
}

TEST_F(MKSHostOps, RefusedDrawingsWriteNothing)
{
   MemLeaf *l = AddLeaf({});
   MKSHostOpsBackingStore s;
   MKSHostOps_GetServerInfo(&s);
   MKSModeInfo before;
   MKSHostOps_GetMode(&before);

   // A mode whose frame does not fit the store is refused; the old one stays.
   MKSModeInfo huge = harness::Mode(8192, 8192, 32);
   l->log.clear();
   MKSHostOps_SetMode(&huge);
   MKSModeInfo now;
   MKSHostOps_GetMode(&now);
   EXPECT_EQ(before.width, now.width);
   EXPECT_TRUE(l->log.empty());
   MKSModeInfo thin = before;
   // 640 bytes a row cannot hold 640 pixels of 2 bytes, so the mode must be turned down and the
   // pitch stay as it was.
   thin.bytesPerLine = before.width;   // less than width x bytes per pixel
   MKSHostOps_SetMode(&thin);
   MKSHostOps_GetMode(&now);
   EXPECT_EQ(before.bytesPerLine, now.bytesPerLine);

   // Fills and copies reaching past the end of the store.
   s.base[s.size - 1] = 0x5A;
   struct {
      const char *what;
      std::function<Bool()> run;
   } cases[] = {
      {"fill past the end", [&] {
          // 4 pixels of 2 bytes need 8 bytes, but only 4 are left before the end.
          return MKSHostOps_FillRect(FALSE, s.size - 4, 1280, 0, 3, 0, 0, 4, 1);
       }},
      {"fill rows past the end", [&] {
          // The offset itself is fine; row 100000 at a pitch of 1280 lies 128,000,000 bytes in.
          return MKSHostOps_FillRect(FALSE, 0, 1280, 0, 3, 0, 100000, 1, 1);
       }},
      {"copy from past the end", [&] {
          return MKSHostOps_CopyRect(FALSE, s.size, 1280, 0, 0, 3, 0, 1280, 0, 0, 4, 4);
       }},
      {"copy onto past the end", [&] {
          // The first row of 8 bytes fits exactly and the next three do not, so checking the first
          // row alone would let this through.
          return MKSHostOps_CopyRect(FALSE, 0, 1280, 0, 0, 3, s.size - 8, 1280, 0, 0, 4, 4);
       }},
      {"huge width", [&] {
          // The row length in bytes, twice this width, does not fit in 32 bits.
          return MKSHostOps_FillRect(FALSE, 0, 1280, 0, 3, 0, 0, 0xFFFFFFFF, 1);
       }},
      {"a pitch of 0 over many rows", [&] {
          // With no pitch the 60000 rows fall on the same 32 bytes, so the end of the store is
          // never passed; this one has to be refused on other grounds.
          return MKSHostOps_FillRect(FALSE, 0, 0, 0, 3, 0, 0, 16, 60000);
       }},
   };
   std::vector<uint8> vis = StoreVisible();
   for (auto &c : cases) {
      SCOPED_TRACE(c.what);
      l->log.clear();
      EXPECT_FALSE(c.run());
      // The leaves must not hear of a refused drawing either, or they would show something the
      // store does not hold.
      EXPECT_TRUE(l->log.empty());
      EXPECT_EQ(0x5A, s.base[s.size - 1]);
      EXPECT_EQ(vis, StoreVisible());
   }
   EXPECT_TRUE(harness::Logged("fill refused"));
}

TEST_F(MKSHostOps, AReadOnlyStoreIsNeverWritten)
{
   MemLeaf *l = AddLeaf({});
   size_t size = 4 << 20;
   void *ro = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
   ASSERT_NE(MAP_FAILED, ro);
   // A size of 1000 is below the 640 * 480 * 2 = 614400 bytes the current frame needs, while the 4
   // MiB used next is enough. The -1 says there is no shared memory segment behind it.
   MKSHostOpsBackingStore small{static_cast<uint8 *>(ro), 1000, nullptr, -1,
                                MKSHOSTOPS_STORE_READONLY};
   EXPECT_FALSE(MKSHostOps_SetSharedFB(&small));   // smaller than the 640 x 480 frame
   MKSHostOpsBackingStore s{static_cast<uint8 *>(ro), (uint32)size, nullptr, -1,
                            MKSHOSTOPS_STORE_READONLY};
   l->log.clear();
   ASSERT_TRUE(MKSHostOps_SetSharedFB(&s));
   // A new store is announced once and followed by a single mode call, so the leaf can start
   // reading from the new memory.
   EXPECT_EQ(std::vector<std::string>{"backingStore"}, Only(l->log, "backingStore"));
   EXPECT_EQ(1u, Only(l->log, "setMode").size());
   // A write would fault; each is refused instead.
   EXPECT_FALSE(MKSHostOps_FillRect(FALSE, 0, 1280, 1, 3, 0, 0, 10, 10));
   EXPECT_FALSE(MKSHostOps_CopyRect(FALSE, 0, 1280, 0, 0, 3, 0, 1280, 5, 5, 10, 10));
   uint8 img[8] = {0xFF};
   uint32 pal[2] = {0, 1};
   EXPECT_FALSE(MKSHostOps_PutImage(img, 1, 1, 1, 0, 0, 8, 1, 0, 0, 8, 1, pal, 2));
   // Overlay drawing still reaches the leaves.
   l->log.clear();
   // Overlay drawing does not touch the store, so a read-only one is no reason to refuse it.
   EXPECT_TRUE(MKSHostOps_FillRect(TRUE, 0, 1280, 1, 3, 0, 0, 10, 10));
   EXPECT_EQ(std::vector<std::string>{"fillRect 0 0 10 10"}, l->log);
   // Hand a store of our own back before the mapping goes.
   ASSERT_TRUE(MKSHostOps_ResizeSharedFB());
   munmap(ro, size);
}

TEST_F(MKSHostOps, MonoImagesClipAndKeepTheirBackground)
{
   MKSModeInfo m = harness::Mode(64, 16, 8);
   MKSHostOps_SetMode(&m);
   MKSHostOps_FillRect(FALSE, 0, m.bytesPerLine, 0x11, 3, 0, 0, 64, 16);
   uint8 bits[2 * 2] = {0xFF, 0xFF, 0xFF, 0xFF};   // 16 x 2, all set
   // The first entry is the background, and 0xFFFFFFFF here means that clear bits are not painted.
   uint32 pal[2] = {0xFFFFFFFFu, 0x77};
   // Clip cuts 4 columns on the left and 2 on the right.
   EXPECT_TRUE(MKSHostOps_PutImage(bits, 2, 1, 1, 8, 3, 16, 2, 12, 0, 10, 16, pal, 2));
   // The clip is applied to the caller's own bits: the image covers x 8 to 24 and the clip 12 to
   // 22, so 4 bits go on the left and 2 on the right. Callers therefore need a writable buffer and
   // cannot count on its contents afterwards.
   EXPECT_EQ(0x0F, bits[0]);
   EXPECT_EQ(0xFC, bits[1]);
   EXPECT_EQ(0x0F, bits[2]);
   std::vector<uint8> pic = StoreVisible();
   for (uint32 x = 0; x < 64; x++) {
      // The clip starts at 12 and is 10 wide, so columns 12 to 21 are painted. Row 5 is the first
      // one below the two-row image and must keep the fill.
      uint8 want = (x >= 12 && x < 22) ? 0x77 : 0x11;
      EXPECT_EQ(want, pic[3 * 64 + x]) << x;
      EXPECT_EQ(0x11, pic[5 * 64 + x]) << x;
   }
   // An opaque background fills the clipped part only.
   uint8 clear[2] = {0, 0};
   uint32 opaque[2] = {0x22, 0x33};
   // The image spans columns 0 to 15 of row 8 and the clip columns 4 to 7, so the checks look at
   // 3, 4 and 8, on both sides of the edges.
   EXPECT_TRUE(MKSHostOps_PutImage(clear, 2, 1, 1, 0, 8, 16, 1, 4, 0, 4, 16, opaque, 2));
   pic = StoreVisible();
   EXPECT_EQ(0x11, pic[8 * 64 + 3]);
   EXPECT_EQ(0x22, pic[8 * 64 + 4]);
   EXPECT_EQ(0x11, pic[8 * 64 + 8]);
   // Entirely outside its clip: nothing drawn, answered as handled.
   MemLeaf *l = AddLeaf({});
   l->log.clear();
   EXPECT_TRUE(MKSHostOps_PutImage(clear, 2, 1, 1, 0, 0, 16, 1, 40, 40, 4, 4, opaque, 2));
   EXPECT_TRUE(l->log.empty());
   EXPECT_EQ(pic, StoreVisible());
}

// Without a convert filter to take it, a leaf that cannot show video stays where it is.
TEST_F(MKSHostOps, VideoFramesMarkLeavesThatCannotShowThem)
{
   // The previous factory is remembered and put back at the end, because it is shared with the
   // tests that run later.
   const MKSHostOpsFilterFactory *filters = MKSHostOpsChain_SetFilterFactory(nullptr);
   MemLeafCaps plays;
   plays.video = true;
   MKSHostOpsBackend *pb = nullptr, *nb = nullptr;
   AddLeaf(plays, &pb);
   AddLeaf({}, &nb);
   MKSVideoOverlay off{}, on{};
   on.enabled = 1;
   MKSVideoFrame frame{0, nullptr, &off};
   // A frame whose overlay is off asks nothing of the leaves, so a leaf without video must not be
   // marked for it.
   EXPECT_TRUE(MKSHostOps_VideoFlush(&frame));
   EXPECT_FALSE(nb->u.leaf.needsConversion);
   frame.overlay = &on;
   EXPECT_TRUE(MKSHostOps_VideoFlush(&frame));
   // Just the leaf without video support is marked. With no factory to make a filter the mark has
   // no further effect on its place, and the log records the mismatch.
   EXPECT_TRUE(nb->u.leaf.needsConversion);
   EXPECT_FALSE(pb->u.leaf.needsConversion);
   EXPECT_TRUE(harness::Logged("VideoFlush failed, but the leaf seems happy"));
   MKSHostOpsChain_SetFilterFactory(filters);
}

using MKSHostOpsDeathTest = Powered;

// Each statement runs in a child process, so a scale mode spoiled there does not affect this
// process, and the same leaf serves all three checks.
TEST_F(MKSHostOpsDeathTest, InternalErrorsStop)
{
   // In this style the child starts the program afresh instead of carrying on from a fork, which
   // suits a process that may already have other threads.
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   MKSHostOpsBackend *b = nullptr;
   AddLeaf({}, &b);
   EXPECT_DEATH(
      {
         b->u.leaf.scale.mode = 7;
         double h;
         double v;
         MKSHostOps_GetScaleFactors(b, &h, &v);
      },
      "NOT_REACHED");
   EXPECT_DEATH(
      {
         MKS_SetRemote(FALSE);
         MKSHostOps_ResizeSharedFB();
      },
      "NOT_IMPLEMENTED");
   EXPECT_DEATH(
      {
         b->u.leaf.scale.mode = 9;
         MKSHostOpsChain_Rechain(MKSHostOps_GetChain(),
                                 MKSHostOpsChain_FindNode(MKSHostOps_GetChain(), b));
      },
      "NOT_REACHED");
}

}  // namespace

namespace {

// Not built on the fixture, because the preference has to be set before MKS_Init. It therefore
// does the one-time set-up and both power cycles itself.
TEST(MKSHostOpsThreads, OffTheMainThreadOnlyTheOpenGLConsoleWarns)
{
   Powered::SetUpTestSuite();
   for (bool gl : {false, true}) {
      SCOPED_TRACE(gl ? "mks.glConsole" : "plain");
      ASSERT_TRUE(Preference_SetFromString(gl ? "mks.glConsole=TRUE" : "mks.glConsole=FALSE",
                                           TRUE));
      // Lines from the round before would otherwise satisfy the searches below.
      harness::ClearLines();
      ASSERT_TRUE(MKS_Init());
      ASSERT_TRUE(MKS_PowerOn());
      // The main thread waits in join: the call below is the only one running.
      std::thread t([] { MKSHostOps_UpdateRect(0, 0, 1, 1); });
      t.join();
      bool warned = harness::Logged("Warning: Render at line ");
      if (!gl) {
         EXPECT_FALSE(warned);
      } else if (harness::Logged("VMGL_Init failed! ")) {
         // No OpenGL here: the console falls back and the rule is off again.
         EXPECT_FALSE(warned);
      } else {
         EXPECT_TRUE(warned);
      }
      MKS_PowerOff();
      MKS_Exit();
   }
   // Preferences last for the whole process, so the value is put back for tests that run later.
   ASSERT_TRUE(Preference_SetFromString("mks.glConsole=FALSE", TRUE));
}

}  // namespace

namespace {

TEST_F(MKSHostOps, CopiesBetweenOverlappingViewsOfTheStoreReadTheSourceFirst)
{
   MKSHostOpsBackingStore s;
   MKSHostOps_GetServerInfo(&s);
   // The i / 251 term makes the pattern differ between rows. With i * 31 alone the bytes would
   // repeat every 256, and at a pitch of 256 a row copied from the wrong place would look right.
   for (uint32 i = 0; i < 64 * 1024; i++) {
      s.base[i] = (uint8)(i * 31 + i / 251);
   }
   // In the first case source row y starts at 266 + 256y and target row y at 486 + 240y. The
   // target is ahead up to row 13 and behind from row 14, so copying rows strictly downwards or
   // strictly upwards would overwrite some source rows before they are read.
   struct {
      uint32 srcOffset, srcPitch, dstOffset, dstPitch;
   } cases[] = {
      {0, 256, 0, 240},      // same start, another pitch
      {1000, 256, 0, 256},   // the source a few rows on in another view
      {0, 256, 1000, 256},   // the destination a few rows on
      {40, 300, 0, 200},
   };
   for (auto &c : cases) {
      SCOPED_TRACE(testing::Message() << c.srcOffset << " " << c.srcPitch << " "
                                      << c.dstOffset << " " << c.dstPitch);
      // Taken anew for each case, as the store still holds the result of the one before. The
      // second copy stays untouched and serves as the source, which is what reading the source
      // first means.
      std::vector<uint8> want(s.base, s.base + 64 * 1024);
      std::vector<uint8> src(want);
      for (uint32 y = 0; y < 40; y++) {
         // The same move worked out by hand: 40 rows of 50 pixels, 2 bytes each, from (5, 1) in
         // the source view to (3, 2) in the target view.
         memcpy(want.data() + c.dstOffset + (2 + y) * c.dstPitch + 3 * 2,
                src.data() + c.srcOffset + (1 + y) * c.srcPitch + 5 * 2, 50 * 2);
      }
      EXPECT_TRUE(MKSHostOps_CopyRect(FALSE, c.srcOffset, c.srcPitch, 5, 1, 3, c.dstOffset,
                                      c.dstPitch, 3, 2, 50, 40));
      EXPECT_EQ(want, std::vector<uint8>(s.base, s.base + 64 * 1024));
   }
}

}  // namespace

namespace {

int gGLFailures;
// Counts just the one message it looks for. Both the list and its id are checked for null before
// the comparison.
void
CountGLFailure(int, MsgList *m)
{
   if (m != nullptr && m->id != nullptr && strcmp(m->id, "msg.glBackend.initFailed") == 0) {
      gGLFailures++;
   }
}

TEST_F(MKSHostOps, TheClosed3DGateAnswersNoAndSaysSoOnce)
{
   EXPECT_FALSE(MKSHostOps_Is3DEnabled());
   EXPECT_FALSE(MKSHostOps_Is3DActive());
   EXPECT_EQ(0u, MKSHostOps_3DGetDevCap(3));
   EXPECT_EQ(0u, MKSHostOps_3DGetSurfaceTexture(1));
   int32 units[2] = {};
   // The answer is no, yet both numbers are still filled in.
   EXPECT_FALSE(MKSHostOps_GetMaxTextureUnits(units));
   EXPECT_EQ(32, units[0]);
   EXPECT_EQ(8, units[1]);

   MsgCallback saved, cb;
   Msg_GetCallback(&saved);
   // Starts from the current callbacks and replaces one, so the others keep working during the
   // test.
   cb = saved;
   cb.postList = CountGLFailure;
   Msg_SetCallback(&cb);
   gGLFailures = 0;
   // Both calls come before the loop runs, so a message posted by each would give a count of 2.
   MKSHostOps_Enter3D(0);
   MKSHostOps_Enter3D(0);
   EXPECT_TRUE(harness::RunUntil([] { return gGLFailures >= 1; }));
   // Both posts would be queued by now; the second entry posted nothing.
   static bool past;
   // Waiting for a later timer gives a second message time to arrive; checking straight after the
   // first would miss it.
   past = false;
   Poll_CallbackTimer([](void *) { past = true; }, nullptr, 20000, FALSE, nullptr);
   ASSERT_TRUE(harness::RunUntil([] { return past; }));
   EXPECT_EQ(1, gGLFailures);
   Msg_SetCallback(&saved);
   MKSHostOps_Exit3D(FALSE, TRUE);
   EXPECT_TRUE(harness::Logged("MKSHostOps_Exit3D: 0, 1\n"));
}

// Uses no fixture, so the core is not powered on here. Calls that draw or move the cursor must
// return quietly, a fill must answer false, and the store must be described with a null base
// rather than left unset.
TEST(MKSHostOpsOff, EntriesBeforePowerOnDoNothing)
{
   MKSHostOps_UpdateRect(0, 0, 10, 10);
   MKSHostOps_FlushUpdates();
   EXPECT_FALSE(MKSHostOps_FillRect(FALSE, 0, 100, 0, 3, 0, 0, 1, 1));
   MKSHostOps_ShowCursor(1, 1);
   MKSHostOpsBackingStore s;
   MKSHostOps_GetServerInfo(&s);
   EXPECT_EQ(nullptr, s.base);
   EXPECT_EQ(nullptr, MKSHostOps_GetPrimary());
}

}  // namespace

namespace {

TEST_F(MKSHostOps, ALocalConsoleWithoutTheXSideIsNotAddedAndAResetRunsOnce)
{
   uint32 child = 77;
   // The harness runs in remote mode without an X display, so there is nothing to attach the
   // window to, and the chain must be left without a child.
   EXPECT_EQ(nullptr, MKSHostOps_AddLocalConsole(0x4200001, &child));
   EXPECT_EQ(0u, MKSHostOpsChain_NumChildren(MKSHostOps_GetChain()->root));
   MKSHostOps_ScheduleConsoleReset();
   // The two requests are made before the loop runs, so they have to be merged into one reset.
   MKSHostOps_ScheduleConsoleReset();   // already registered
   EXPECT_TRUE(harness::RunUntil(
      [] { return harness::Logged("MKSHostOpsResetConsole: Resetting console.\n"); }));
   static bool past;
   past = false;
   // Gives a second reset 20 ms to show itself before the lines are counted.
   Poll_CallbackTimer([](void *) { past = true; }, nullptr, 20000, FALSE, nullptr);
   ASSERT_TRUE(harness::RunUntil([] { return past; }));
   int resets = 0;
   for (const auto &l : harness::Lines()) {
      // Compares whole lines, adding 1 for each match, whereas harness::Logged could tell only
      // that there was at least one.
      resets += l == "MKSHostOpsResetConsole: Resetting console.\n";
   }
   EXPECT_EQ(1, resets);
}

}  // namespace
