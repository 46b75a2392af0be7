// The backend chain: placement with and without convert filters, removal during walks,
// collection, moves on a new mode; and the differential test of the whole display path.
#include "harness.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <random>

#include "cursorUtil.h"
#include "mksHostOpsChain.h"
#include "primaryHostOpsImpl.h"

namespace {

// Runs with the pass-through filter factory installed, so a leaf whose fixed format differs from
// the guest's can be placed below a filter. A test that wants to see a refusal clears the factory
// itself.
class MKSChain : public Powered {
protected:
   void SetUp() override
   {
      Powered::SetUp();
      MKSHostOpsChain_SetFilterFactory(&kPassFilterFactory);
   }
   void TearDown() override
   {
      // Power-off comes first, while the factory that made the filters is still installed. The
      // factory is cleared afterwards for the tests that count on no filter being available.
      Powered::TearDown();
      MKSHostOpsChain_SetFilterFactory(nullptr);
   }
   static MKSHostOpsChain *Chain() { return MKSHostOps_GetChain(); }
   static MKSHostOpsChainNode *NodeOf(MKSHostOpsBackend *b)
   {
      return MKSHostOpsChain_FindNode(Chain(), b);
   }
   // Walks the chain's flat list of entries, not the tree, so a filter counts at whatever depth it
   // sits. The comparison adds 1 or 0.
   static int Filters()
   {
      int n = 0;
      for (MKSHostOpsChainEntry *e = Chain()->nodes; e != nullptr; e = e->next) {
         n += e->node->kind == MKSHOSTOPS_KIND_FILTER;
      }
      return n;
   }
   // Leaves out MKSHOSTOPS_ANY_FORMAT, so the leaf takes just this one format. In the 16-bit
   // power-on mode Fixed(16, 16) goes straight under the root, while Fixed(24, 32) needs a filter.
   static MemLeafCaps Fixed(uint32 depth, uint32 bpp)
   {
      MemLeafCaps c;
      c.flags = MKSHOSTOPS_COLORMAP_OK;
      c.depth = depth;
      c.bpp = bpp;
      return c;
   }
};

TEST_F(MKSChain, WithoutAFilterMakerALeafThatNeedsOneIsRefused)
{
   MKSHostOpsChain_SetFilterFactory(nullptr);
   MemLeaf *l = nullptr;
   MKSHostOpsBackend *b = MemLeaf_New(Fixed(24, 32), &l);
   EXPECT_EQ(nullptr, MKSHostOps_AddOutput(b, MKSHOSTOPS_KIND_VNC));
   EXPECT_EQ(nullptr, NodeOf(b));
   EXPECT_TRUE(l->log.empty());
   EXPECT_TRUE(harness::Logged("no convert filter"));
   b->destroy(b);   // still the caller's
   free(b);
   // A leaf in the guest's own format needs none.
   EXPECT_NE(nullptr, AddLeaf(Fixed(16, 16)));
}

TEST_F(MKSChain, LeavesOfOneFormatShareAFilterUntilTheLastLeaves)
{
   MKSHostOpsBackend *a = nullptr, *b = nullptr;
   MemLeaf *la = AddLeaf(Fixed(24, 32), &a);
   AddLeaf(Fixed(24, 32), &b);
   ASSERT_NE(nullptr, NodeOf(a));
   EXPECT_EQ(NodeOf(a)->parent, NodeOf(b)->parent);
   EXPECT_EQ((uint32)MKSHOSTOPS_KIND_FILTER, NodeOf(a)->parent->kind);
   EXPECT_EQ(1, Filters());
   // The leaf under the filter still sees the guest's pixels.
   MKSHostOps_FillRect(FALSE, 0, 1280, 0xABCD, 3, 3, 4, 50, 60);
   MKSHostOps_FlushUpdates();
   EXPECT_EQ(StoreVisible(), la->Display());

   ASSERT_TRUE(MKSHostOps_RemoveBackend(a));
   // The second leaf still hangs below the shared filter, so removing the first must not take the
   // filter away.
   EXPECT_EQ(1, Filters());
   ASSERT_TRUE(MKSHostOps_RemoveBackend(b));
   EXPECT_EQ(0, Filters());   // in the same call
}

TEST_F(MKSChain, ScaleMovesALeafUnderAFilterAndBack)
{
   MKSHostOpsBackend *b = nullptr;
   AddLeaf({}, &b);
   MKSHostOps_SetScaleFactor(b, 0.5);
   // The leaf sat directly under the root until now; it is the factor, not the format, that brings
   // in the filter. The pointer is kept to prove below that the same node is reused.
   MKSHostOpsChainNode *filter = NodeOf(b)->parent;
   ASSERT_EQ((uint32)MKSHOSTOPS_KIND_FILTER, filter->kind);
   EXPECT_EQ(0.5, filter->scale.value.factor);
   // Its own filter is re-targeted rather than replaced.
   MKSHostOps_SetScaleFactor(b, 0.25);
   EXPECT_EQ(filter, NodeOf(b)->parent);
   EXPECT_EQ(0.25, filter->scale.value.factor);
   EXPECT_EQ(1, Filters());
   MKSHostOps_SetScaleFactor(b, 1.0);
   EXPECT_EQ(Chain()->root, NodeOf(b)->parent);
   EXPECT_EQ(0, Filters());
   // A leaf that scales itself needs no filter.
   b->u.leaf.flags |= MKSHOSTOPS_SCALES_ITSELF;
   MKSHostOps_SetScaleFactor(b, 0.5);
   EXPECT_EQ(Chain()->root, NodeOf(b)->parent);
}

TEST_F(MKSChain, ABranchFilterVisitsAncestorsAndTheBranchOnly)
{
   MKSHostOpsBackend *under = nullptr, *sibling = nullptr, *top = nullptr;
   MemLeaf *lu = AddLeaf(Fixed(24, 32), &under);
   MemLeaf *ls = AddLeaf(Fixed(24, 32), &sibling);
   MemLeaf *lt = AddLeaf({}, &top);
   // Joining already sent calls to the leaves, so the logs are emptied to count just the two
   // updates that follow.
   lu->log.clear();
   ls->log.clear();
   lt->log.clear();
   MKSHostOpsChain_PushBranchFilter(Chain(), under);
   MKSHostOps_UpdateRect(0, 0, 1, 1);
   MKSHostOpsChain_PopFilter(Chain(), under);
   EXPECT_EQ(1u, lu->log.size());
   EXPECT_TRUE(ls->log.empty());
   EXPECT_TRUE(lt->log.empty());
   // The second update skips the excluded leaf and reaches both leaves below the shared filter:
   // the first goes from 1 logged call to 2, its sibling from 0 to 1. Each push is matched by a
   // pop with the same backend, or later walks would stay narrowed.
   MKSHostOpsChain_PushExcludeFilter(Chain(), top);
   MKSHostOps_UpdateRect(0, 0, 1, 1);
   MKSHostOpsChain_PopFilter(Chain(), top);
   EXPECT_TRUE(lt->log.empty());
   EXPECT_EQ(2u, lu->log.size());
   EXPECT_EQ(1u, ls->log.size());
}

// A leaf whose update removes another backend (or itself) in the middle of the walk.
struct Remover {
   MKSHostOpsBackend *victim;
   bool done;
};
// The hook is a plain function pointer with no room for context, so the victim and the original
// update slot travel in these globals.
Remover gRemover;
void (*gInnerUpdate)(MKSHostOpsBackend *, int32, int32, int32, int32);
// Lets the leaf do its normal update first, then removes the victim once. The done flag is set
// before the removal, so an update arriving while the removal runs cannot start a second one.
void
RemovingUpdate(MKSHostOpsBackend *b, int32 x1, int32 y1, int32 x2, int32 y2)
{
   gInnerUpdate(b, x1, y1, x2, y2);
   if (!gRemover.done) {
      gRemover.done = true;
      MKSHostOps_RemoveBackend(gRemover.victim);
   }
}

// Covers a victim still ahead in the walk and a victim that is the node being visited. In the
// first round the later leaf logs 0 updates because it is already removed; in the second it logs
// 1, since the walk must carry on past the leaf that removed itself.
TEST_F(MKSChain, ABackendRemovedInsideAWalkIsSkippedAndSweptLater)
{
   for (bool self : {false, true}) {
      SCOPED_TRACE(self ? "removes itself" : "removes its next sibling");
      MKSHostOpsBackend *later = nullptr, *first = nullptr;
      MemLeaf *ll = AddLeaf({}, &later);   // walked second
      MemLeaf *lf = AddLeaf({}, &first);   // newest: walked first
      bool destroyed = false;
      (self ? lf : ll)->destroyedFlag = &destroyed;
      // The original slot is saved before it is replaced; the other way round RemovingUpdate would
      // call itself.
      gInnerUpdate = first->updateRect;
      first->updateRect = RemovingUpdate;
      gRemover = {self ? first : later, false};
      ll->log.clear();
      MKSHostOps_UpdateRect(0, 0, 2, 2);
      EXPECT_TRUE(gRemover.done);
      EXPECT_EQ(self ? 1u : 0u, ll->log.size());
      // Removal inside the walk may only mark the backend. Its memory has to last until the walk
      // is over, so destruction waits for the sweep.
      EXPECT_FALSE(destroyed);
      MKSHostOps_HandleVMGLPanic();   // the 100 ms step's sweep
      EXPECT_TRUE(destroyed);
      // The survivor goes too, so the second round starts without leaves from the first.
      MKSHostOps_RemoveBackend(self ? later : first);
      MKSHostOps_HandleVMGLPanic();
   }
}

TEST_F(MKSChain, ANewModeMovesLeavesAndHandsThemTheStoreFirst)
{
   MKSHostOpsBackend *b = nullptr;
   MemLeaf *l = AddLeaf(Fixed(16, 16), &b);
   EXPECT_EQ(Chain()->root, NodeOf(b)->parent);
   l->log.clear();
   MKSModeInfo m = harness::Mode(800, 600, 32);
   MKSHostOps_SetMode(&m);
   ASSERT_EQ((uint32)MKSHOSTOPS_KIND_FILTER, NodeOf(b)->parent->kind);
   // Gives the position of a log line, or the log's size when the line is missing. That is why
   // both positions are checked against the size before they are compared: a missing line would
   // otherwise pass as a late one.
   auto at = [&](const std::string &what) {
      return std::find(l->log.begin(), l->log.end(), what) - l->log.begin();
   };
   ASSERT_LT(at("backingStore"), (long)l->log.size());
   ASSERT_LT(at("setMode 800x600x32"), (long)l->log.size());
   EXPECT_LT(at("backingStore"), at("setMode 800x600x32"));
   // Back at 16 bits the leaf's own format matches the guest's again, so it returns to the root
   // and its filter, now without children, goes.
   MKSModeInfo back = harness::Mode(640, 480, 16);
   MKSHostOps_SetMode(&back);
   EXPECT_EQ(Chain()->root, NodeOf(b)->parent);
   EXPECT_EQ(0, Filters());
}

TEST_F(MKSChain, AMonoBitmapReachesTheStoreWhenEveryChildDrawsItItself)
{
   MemLeaf *l = AddLeaf(Fixed(24, 32));   // below a filter, which answers "handled"
   ASSERT_NE(nullptr, l);
   uint8 bits[2] = {0xFF, 0x00};   // 8 x 2: a set row, a clear row
   MKSHostOps_DefineMonoBitmap(bits, 8, 2);
   // The 8 x 2 bitmap lands at (4, 4). Its set row colours y = 4 with 0xF00F and its clear row y =
   // 5 with 0x0FF0; x = 11 is the last column, 4 + 8 - 1.
   EXPECT_TRUE(MKSHostOps_DrawMonoBitmap(0, 0, 4, 4, 8, 2, 0xF00F, 0x0FF0));
   MKSHostOps_FlushUpdates();
   std::vector<uint8> pic = StoreVisible();
   // Reads a 16-bit pixel, low byte first, from a picture 640 pixels wide. Pixel (4, 4) starts at
   // byte (4 * 640 + 4) * 2 = 5128.
   auto px = [&](uint32 x, uint32 y) { return pic[(y * 640 + x) * 2] | pic[(y * 640 + x) * 2 + 1] << 8; };
   EXPECT_EQ(0xF00F, px(4, 4));
   EXPECT_EQ(0x0FF0, px(11, 5));
   EXPECT_EQ(pic, l->Display());
}

/* ---- the differential test ---- */

struct Model {
   struct Leaf {
      MKSHostOpsBackend *b;
      MemLeaf *l;
      // Whether this leaf's picture should contain the cursor now. It can stay true after a hide,
      // because hides are deferred.
      bool drawn;
   };
   std::vector<Leaf> leaves;
   // A hide turns visible into pendingHide, and the next show settles it. They are separate
   // because a leaf that joins during a pending hide must not get the cursor, while older leaves
   // still have it.
   bool visible = false, pendingHide = false;
   // Where the cursor was last drawn. It is kept through a hide, since the pixels stay there until
   // the hide is carried out.
   RasterCursorClip clip{};
   // Owns the images that the shape given to the front end points into, so it must live until
   // another shape, or none, is defined.
   std::unique_ptr<TestCursor> cursor;
};

// Sends random operations to the real front end and mirrors their effect on the cursor and the set
// of leaves in a small model. Check then compares each leaf with the backing store plus the cursor
// the model expects. The choices come from rng, so adding or removing a draw shifts the operations
// that follow it for a given seed.
class MKSChainDifferential : public MKSChain {
protected:
   std::mt19937 rng;
   Model model;
   MKSModeInfo mode{};
   // Byte offset of a scratch area 4096 bytes past the end of the visible frame, recomputed with
   // each mode.
   uint32 offscreen = 0;
   // One letter per operation carried out, printed on failure to show what led there.
   std::string trace;

   // Gives 0 to n - 1. For n = 0 it answers 0 without a draw, which avoids a division by zero.
   uint32 R(uint32 n) { return n == 0 ? 0 : rng() % n; }

   MemLeafCaps RandomCaps()
   {
      MemLeafCaps c;
      c.fill = R(2);
      c.copy = R(2);
      c.flags = MKSHOSTOPS_ANY_FORMAT | MKSHOSTOPS_COLORMAP_OK;
      if (R(3) == 0) {
         // A fixed format: below a (pass-through) filter whenever the guest differs.
         c.flags = MKSHOSTOPS_COLORMAP_OK;
         c.depth = 24;
         c.bpp = 32;
      }
      if (R(2)) {
         c.flags |= MKSHOSTOPS_DRAWS_CURSOR;
      }
      if (R(2)) {
         c.flags |= MKSHOSTOPS_COPY_KEEPS_CURSOR;
      }
      // A leaf that does not draw the cursor must hear of hides to take it away.
      c.hide = !(c.flags & MKSHOSTOPS_DRAWS_CURSOR) || R(2);
      return c;
   }

   void Join()
   {
      MKSHostOpsBackend *b = nullptr;
      MemLeaf *l = AddLeaf(RandomCaps(), &b);
      ASSERT_NE(nullptr, l);
      l->logging = false;
      // A newcomer is shown the cursor if it is visible at this moment. During a pending hide
      // visible is already false, so it starts without one.
      model.leaves.push_back({b, l, model.visible && model.cursor != nullptr});
   }

   void Leave(size_t i)
   {
      ASSERT_TRUE(MKSHostOps_RemoveBackend(model.leaves[i].b));
      model.leaves.erase(model.leaves.begin() + (long)i);
   }

   // Picks a mode 64 to 263 wide and 48 to 197 high, sometimes with its own pitch and frame
   // offset, and refills the screen, the cursor and the model's expectations.
   void NewMode()
   {
      static const uint32 bpps[] = {8, 16, 32};
      uint32 bpp = bpps[R(3)];
      MKSModeInfo m{};
      m.width = 64 + R(200);
      m.height = 48 + R(150);
      m.bpp = bpp;
      uint32 flags = MKS_MODE_BPP_GIVEN;
      if (R(2)) {
         // Pads the row by 0 to 28 bytes in steps of 4. A width of 100 at 16 bits gives a pitch of
         // 200 to 228.
         m.bytesPerLine = m.width * bpp / 8 + R(8) * 4;
         flags |= MKS_MODE_PITCH_GIVEN;
      }
      if (R(2)) {
         m.fbOffset = (R(4)) * (m.width * bpp / 8 + 64);
         flags |= MKS_MODE_OFFSET_GIVEN;
      }
      ASSERT_TRUE(MKS_FillInMode(&m, flags));
      MKSHostOps_SetMode(&m);
      // Reads back the mode the front end holds, as the model and the pixel writes must use its
      // pitch and offset.
      MKSHostOps_GetMode(&mode);
      offscreen = mode.fbOffset + mode.bytesPerLine * mode.height + 4096;
      for (auto &lf : model.leaves) {
         lf.drawn = false;
      }
      // As the VM does after a mode change: the whole screen, a cursor in the new format.
      RandomBytes(0, 0, mode.width, mode.height);
      // RandomBytes wrote to the store behind the front end's back, so the leaves learn of the new
      // pixels only through this update.
      MKSHostOps_UpdateRect(0, 0, (int32)mode.width, (int32)mode.height);
      model.cursor.reset();
      model.cursor = std::make_unique<TestCursor>(mode, 4 + R(20), 4 + R(20), (uint8)R(256));
      MKSHostOps_DefineCursor(&model.cursor->data);
      Show((int32)R(mode.width), (int32)R(mode.height));
   }

   // Writes straight into the store, clipped to the screen, and tells nobody: the caller must
   // follow with MKSHostOps_UpdateRect for the same area.
   void RandomBytes(uint32 x, uint32 y, uint32 w, uint32 h)
   {
      MKSHostOpsBackingStore s;
      MKSHostOps_GetServerInfo(&s);
      uint32 Bpp = mode.bpp / 8;
      for (uint32 row = y; row < y + h && row < mode.height; row++) {
         uint8 *p = s.base + mode.fbOffset + (size_t)row * mode.bytesPerLine + (size_t)x * Bpp;
         // i counts bytes, so x + i / Bpp is the pixel column being written; the loop ends at the
         // right edge rather than running into the row's padding.
         for (uint32 i = 0; i < w * Bpp && x + i / Bpp < mode.width; i++) {
            p[i] = (uint8)rng();
         }
      }
   }

   void Show(int32 x, int32 y)
   {
      // A show carries out a pending hide first, so the old cursor is gone even if the new
      // position turns out to be off the screen.
      if (model.pendingHide) {
         model.pendingHide = false;
         for (auto &lf : model.leaves) {
            lf.drawn = false;
         }
      }
      MKSHostOps_ShowCursor(x, y);
      RasterCursorClip c;
      // When nothing of the cursor falls on the screen the model stays as it is, because such a
      // show draws nothing.
      if (model.cursor && RasterCursor_ClipToScreen(&mode, &model.cursor->data, x, y, &c)) {
         model.clip = c;
         model.visible = true;
         for (auto &lf : model.leaves) {
            lf.drawn = true;
         }
      }
   }

   // Leaves drawn untouched. The real hide waits for a timer, and this test never runs the poll
   // loop, so the cursor stays in the pictures until the next show or mode change.
   void Hide()
   {
      MKSHostOps_HideCursor();
      if (model.visible) {
         model.pendingHide = true;
         model.visible = false;
      }
   }

   // Gives a rectangle that is never empty and never leaves the screen. With a width of 100 and x
   // = 97, the rectangle is 1 to 3 wide.
   void Rect(uint32 *x, uint32 *y, uint32 *w, uint32 *h)
   {
      *x = R(mode.width);
      *y = R(mode.height);
      *w = 1 + R(mode.width - *x);
      *h = 1 + R(mode.height - *y);
   }

   void Op()
   {
      uint32 x, y, w, h;
      uint32 pitch = mode.bytesPerLine;
      switch (R(12)) {
      case 0:
         Rect(&x, &y, &w, &h);
         RandomBytes(x, y, w, h);
         MKSHostOps_UpdateRect((int32)x, (int32)y, (int32)(x + w), (int32)(y + h));
         trace += "U";
         break;
      case 1:
      case 2:
         Rect(&x, &y, &w, &h);
         MKSHostOps_FillRect(FALSE, mode.fbOffset, pitch, rng(), R(16), x, y, w, h);
         trace += "F";
         break;
      case 3:
         // Off screen, then copied onto the screen.
         Rect(&x, &y, &w, &h);
         // Uses the screen's pitch in the scratch area, so the copy below reads the same w x h
         // block back.
         MKSHostOps_FillRect(FALSE, offscreen, pitch, rng(), 3, 0, 0, w, h);
         MKSHostOps_CopyRect(FALSE, offscreen, pitch, 0, 0, 3, mode.fbOffset, pitch, x, y, w,
                             h);
         trace += "O";
         break;
      case 4:
      case 5: {
         // Overlapping copies within the screen, and some from below its bottom edge.
         Rect(&x, &y, &w, &h);
         uint32 sx = R(mode.width - w + 1), sy = R(mode.height - h + 1);
         if (R(4) == 0) {
            // Starts the source so low that it passes the bottom by at least one row. With a
            // height of 100 and h = 10, sy is 91 to 100 and the last source row is 100 to 109.
            sy = mode.height - R(h);
         }
         MKSHostOps_CopyRect(FALSE, mode.fbOffset, pitch, sx, sy, R(2) ? 3 : R(16),
                             mode.fbOffset, pitch, x, y, w, h);
         trace += "C";
         break;
      }
      case 6: {
         uint32 bw = 8 + R(40), bh = 1 + R(20);
         std::vector<uint8> bits((size_t)(bw + 7) / 8 * bh);
         for (auto &b : bits) {
            b = (uint8)rng();
         }
         MKSHostOps_DefineMonoBitmap(bits.data(), bw, bh);
         uint32 dx = R(mode.width), dy = R(mode.height);
         // Trims the drawn part to the screen, while the bitmap itself keeps its full size of (bw
         // + 7) / 8 bytes a row.
         uint32 ww = std::min(bw, mode.width - dx), hh = std::min(bh, mode.height - dy);
         MKSHostOps_DrawMonoBitmap(0, 0, dx, dy, ww, hh, rng(), rng());
         trace += "M";
         break;
      }
      case 7: {
         uint32 iw = 1 + R(60), ih = 1 + R(30);
         std::vector<uint8> img((size_t)(iw + 7) / 8 * ih);
         for (auto &b : img) {
            b = (uint8)rng();
         }
         // Half the time the first entry is 0xFFFFFFFF, which leaves the background pixels as they
         // were instead of painting them.
         uint32 pal[2] = {R(2) ? 0xFFFFFFFFu : (uint32)rng(), (uint32)rng()};
         uint32 ix = R(mode.width), iy = R(mode.height);
         uint32 cw = std::min(iw, mode.width - ix), ch = std::min(ih, mode.height - iy);
         // The clip starts somewhere inside the image, so up to cw - 1 of its left columns are cut
         // off.
         MKSHostOps_PutImage(img.data(), (iw + 7) / 8, 1, 1, ix, iy, cw, ch, ix + R(cw),
                             iy, cw, ch, pal, 2);
         trace += "I";
         break;
      }
      case 8:
         if (mode.kind == MKS_MODE_KIND_COLORMAPPED) {
            MKSHostOpsColor pal[16];
            for (auto &p : pal) {
               p = {(uint16)rng(), (uint16)rng(), (uint16)rng()};
            }
            MKSHostOps_SetColormapEntries(pal, 1 + R(16));
            trace += "P";
         }
         break;
      case 9:
         if (R(2)) {
            // The cast comes before the subtraction, so the position can be negative. It ranges
            // from -20 to 19 past the size, which includes shows partly or wholly off the screen.
            Show((int32)R(mode.width + 40) - 20, (int32)R(mode.height + 40) - 20);
            trace += "S";
         } else {
            Hide();
            trace += "H";
         }
         break;
      case 10:
         if (model.leaves.size() < 6 && R(2)) {
            Join();
            trace += "J";
         } else if (model.leaves.size() >= 2 && R(3) == 0) {
            // The victim leaves during the next walk that reaches the other leaf.
            size_t a = R((uint32)model.leaves.size());
            // Chooses a leaf other than a. With 3 leaves and a = 2 the result is 0 or 1, never 2.
            size_t v = (a + 1 + R((uint32)model.leaves.size() - 1)) % model.leaves.size();
            MKSHostOpsBackend *victim = model.leaves[v].b;
            // The pointer is captured by value because the model's entry is erased on the next
            // line. From then on the model no longer checks the victim, though it stays in the
            // chain until the other leaf is updated.
            model.leaves[a].l->onUpdate = [victim] { MKSHostOps_RemoveBackend(victim); };
            model.leaves.erase(model.leaves.begin() + (long)v);
            trace += "W";
         } else if (!model.leaves.empty()) {
            Leave(R((uint32)model.leaves.size()));
            trace += "L";
         }
         break;
      case 11:
         // With one operation in 12 and one chance in 8, a new mode comes about every 96 steps, or
         // roughly four times in 400.
         if (R(8) == 0) {
            NewMode();
            trace += "N";
         }
         break;
      }
   }

   void Check()
   {
      // Leaves may lag behind the store until a flush, so comparing before it would report
      // differences that are allowed.
      MKSHostOps_FlushUpdates();
      std::vector<uint8> plain = StoreVisible();
      for (size_t i = 0; i < model.leaves.size(); i++) {
         const auto &lf = model.leaves[i];
         SCOPED_TRACE(testing::Message() << "leaf " << i << " flags " << lf.l->caps.flags
                                         << " after " << trace);
         // A leaf that draws the cursor itself keeps it out of its clean picture, which must equal
         // the bare store. Whether it shows the cursor is checked only if it has a hide slot, as
         // it would not hear of hides otherwise.
         if (lf.l->caps.flags & MKSHOSTOPS_DRAWS_CURSOR) {
            ASSERT_EQ(plain, lf.l->clean);
            if (lf.l->caps.hide) {
               ASSERT_EQ(lf.drawn, lf.l->shown);
            }
         } else {
            std::vector<uint8> want =
               Expected(lf.drawn ? &model.cursor->data : nullptr, &model.clip);
            std::vector<uint8> got = lf.l->Display();
            // Equal sizes are required first, since std::mismatch reads as many bytes of got as
            // want holds.
            ASSERT_EQ(want.size(), got.size());
            auto at = std::mismatch(want.begin(), want.end(), got.begin());
            ASSERT_TRUE(at.first == want.end())
               << "first difference at pixel " << (at.first - want.begin()) / (mode.bpp / 8)
               << " of a " << mode.width << "-wide screen; drawn " << lf.drawn
               << " shown " << lf.l->shown << " clip " << model.clip.dstX << ","
               << model.clip.dstY << " " << model.clip.width << "x" << model.clip.height;
         }
      }
   }
};

TEST_F(MKSChainDifferential, EveryLeafShowsTheStoreAfterEveryFlush)
{
   for (uint32 seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
      SCOPED_TRACE(seed);
      rng.seed(seed);
      trace.clear();
      MKSHostOps_GetMode(&mode);
      // A fatal failure inside a helper returns only from that helper; the macro makes the test
      // stop as well.
      ASSERT_NO_FATAL_FAILURE(NewMode());
      for (int i = 0; i < 3; i++) {
         ASSERT_NO_FATAL_FAILURE(Join());
      }
      for (int step = 0; step < 400; step++) {
         ASSERT_NO_FATAL_FAILURE(Op());
         if (getenv("HOSTOPS_CHECK_ALL") || R(3) == 0) {
            ASSERT_NO_FATAL_FAILURE(Check());
         }
      }
      ASSERT_NO_FATAL_FAILURE(Check());
      while (!model.leaves.empty()) {
         Leave(0);
      }
      // The shape is withdrawn before the model is reset, because the reset frees the images it
      // points into.
      MKSHostOps_DefineCursor(nullptr);   // the front end must not keep our shape
      model = Model();
      // Sweeps backends whose removal was put off, before the next seed starts.
      MKSHostOps_HandleVMGLPanic();
   }
}

}  // namespace
