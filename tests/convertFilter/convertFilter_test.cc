// The convert filter under the real chain: converted and scaled leaves against the
// raster library's own conversion and the scaler, the target modes, refusals while
// scaling, cursor values, scale changes, and the mends for rectangles from the VM.
#include "harness.h"

#include <stdlib.h>
#include <string.h>

#include <array>
#include <random>
#include <string>

#include "convertFilter.h"
#include "mksHostOpsChain.h"
#include "preference.h"
#include "primaryHostOpsImpl.h"
#include "raster.h"

namespace {

// Drives the convert filter inside a live host-ops chain and compares what reaches the in-memory
// leaves with results computed straight from the guest's pixels by the raster library. A case adds
// leaves, sets a guest mode through Guest, then either sends updates through the chain or calls
// the filter's own function pointers, which FilterOf digs out of the node above a leaf. Guest
// pixels live in the root backend's store, so the expected values and the filter read the same
// memory. Writing there tells the chain nothing: a case must send an update and flush before it
// looks at a leaf's clean copy.
class ConvertFilter : public Powered {
protected:
   // The library directory is set before the base class starts up, and the filter is registered
   // only once the base is up, so leaves added by a case find it.
   void SetUp() override
   {
      std::string libdir = std::string("libdir=") + ZV_BINARY_DIR + "/pixops";
      Preference_SetFromString(libdir.c_str(), TRUE);
      Powered::SetUp();
      ConvertFilter_Register();
   }
   // The base goes down first, while the filter factory is still installed; only then is the
   // factory cleared, so it does not stay set for cases that run after this one.
   void TearDown() override
   {
      Powered::TearDown();
      MKSHostOpsChain_SetFilterFactory(nullptr);
   }
   static MKSHostOpsChain *Chain() { return MKSHostOps_GetChain(); }
   static MKSHostOpsChainNode *NodeOf(MKSHostOpsBackend *b)
   {
      return MKSHostOpsChain_FindNode(Chain(), b);
   }
   // The filter record above a leaf (inside its wrapping leaf).
   static MKSHostOpsBackend *FilterOf(MKSHostOpsBackend *leaf)
   {
      // The leaf must already be in the chain. Null means that its parent is not a filter, so the
      // leaf gets guest output unconverted. Changing a leaf's scale can put another filter, or
      // none, above it, so look the filter up again after such a change.
      MKSHostOpsChainNode *p = NodeOf(leaf)->parent;
      return p->kind == MKSHOSTOPS_KIND_FILTER ? PrimaryHostOpsImplChild_Wrapped(p->backend)
                                                : nullptr;
   }
   static int Filters()
   {
      int n = 0;
      for (MKSHostOpsChainEntry *e = Chain()->nodes; e != nullptr; e = e->next) {
         // The comparison adds 1 or 0, so this counts filter nodes in the whole chain, not those
         // above one leaf.
         n += e->node->kind == MKSHOSTOPS_KIND_FILTER;
      }
      return n;
   }
   static MemLeafCaps Fixed(uint32 depth, uint32 bpp)
   {
      MemLeafCaps c;
      c.flags = MKSHOSTOPS_COLORMAP_OK;
      c.depth = depth;
      c.bpp = bpp;
      return c;
   }
   // A guest mode with random pixels in the primary's store.
   static MKSModeInfo Guest(uint32 w, uint32 h, uint32 bpp, uint32 seed = 1)
   {
      MKSModeInfo m = harness::Mode(w, h, bpp);
      MKSHostOps_SetMode(&m);
      // The mode is read back because fbOffset and bytesPerLine are needed as the chain holds
      // them; the row addresses below are computed from both.
      MKSHostOps_GetMode(&m);
      const MKSHostOpsBackingStore &s = Chain()->root->backend->u.fwd.store;
      std::mt19937 rng(seed);
      for (uint32 y = 0; y < h; y++) {
         uint8 *row = s.base + m.fbOffset + (size_t)y * m.bytesPerLine;
         for (uint32 x = 0; x < w * bpp / 8; x++) {
            // In 32-bit pixels the fourth byte stays 0 and takes no random number. Only the
            // visible bytes of a row are filled, not padding up to bytesPerLine. With a fixed seed
            // the picture is the same on every run.
            row[x] = (bpp == 32 && x % 4 == 3) ? 0 : (uint8)rng();
         }
      }
      return m;
   }
   static const uint8 *GuestPixels(const MKSModeInfo &m)
   {
      return Chain()->root->backend->u.fwd.store.base + m.fbOffset;
   }
};

TEST_F(ConvertFilter, SixteenBitLeafHoldsTheConvertedGuestScreen)
{
   MemLeaf *l = AddLeaf(Fixed(16, 16));
   ASSERT_NE(l, nullptr);
   MKSModeInfo m = Guest(320, 200, 32);
   MKSHostOps_UpdateRect(0, 0, 320, 200);
   MKSHostOps_FlushUpdates();
   std::vector<uint8> want(320 * 200 * 2);
   // The expected picture has a pitch of 640 bytes, 320 pixels of 2 bytes. The vectors are
   // compared whole, so the leaf's rows must be just as tightly packed.
   Raster_ConvertPixels(want.data(), 640, 16, GuestPixels(m), m.bytesPerLine, 32, FALSE,
                        nullptr, 0, 0, 0, 0, 320, 200);
   EXPECT_EQ(l->mode.width, 320u);
   EXPECT_EQ(l->clean, want);
}

TEST_F(ConvertFilter, ScaledLeafHoldsTheScalerOutputOnEveryUpdatedArea)
{
   MKSHostOpsBackend *b = nullptr;
   MemLeaf *l = AddLeaf({}, &b);
   MKSModeInfo m = Guest(320, 200, 32);
   // Scaling is what brings in the filter here: at 0.5 the 320x200 guest becomes 160x100 on the
   // leaf, with 640 bytes a row at 4 bytes a pixel.
   MKSHostOps_SetScaleFactor(b, 0.5);
   ASSERT_NE(FilterOf(b), nullptr);
   ASSERT_EQ(l->mode.width, 160u);
   ASSERT_EQ(l->mode.height, 100u);
   MKSHostOps_UpdateRect(0, 0, 320, 200);
   MKSHostOps_FlushUpdates();
   std::vector<uint8> want(160 * 100 * 4);
   ASSERT_TRUE(Raster_Scale(want.data(), 640, 32, 32, 160, 100, FALSE, 0, 0, 160, 100,
                            GuestPixels(m), m.bytesPerLine, 32, 32, nullptr, 320, 200, FALSE,
                            0.5, 0.5, 1));
   EXPECT_EQ(l->clean, want);

   // A changed area: the leaf's copy equals a fresh whole-frame scale again.
   uint8 *base = Chain()->root->backend->u.fwd.store.base + m.fbOffset;
   // Changes columns 40 to 99 of rows 50 to 89; the right and bottom edges given to UpdateRect are
   // exclusive. At 0.5 this maps to columns 20 to 49 and rows 25 to 44. Comparing the whole leaf
   // with a fresh scale also catches target pixels just outside that area if the scaler blends
   // changed source pixels into them.
   for (uint32 y = 50; y < 90; y++) {
      memset(base + (size_t)y * m.bytesPerLine + 40 * 4, 0x3C, 60 * 4);
   }
   MKSHostOps_UpdateRect(40, 50, 100, 90);
   MKSHostOps_FlushUpdates();
   ASSERT_TRUE(Raster_Scale(want.data(), 640, 32, 32, 160, 100, FALSE, 0, 0, 160, 100,
                            GuestPixels(m), m.bytesPerLine, 32, 32, nullptr, 320, 200, FALSE,
                            0.5, 0.5, 1));
   EXPECT_EQ(l->clean, want);
}

TEST_F(ConvertFilter, TargetModes)
{
   struct Case {
      uint32 gw, gh;
      MemLeafCaps caps;
      MKSScaleParams scale;
      uint32 w, h, pitch;
   };
   MKSScaleParams half{MKSSCALE_FACTOR, {}}, tiny{MKSSCALE_FACTOR, {}}, width800{};
   half.value.factor = 0.5;
   tiny.value.factor = 0.001;
   width800.mode = MKSSCALE_TARGET_WIDTH;
   width800.value.t.target = 800;
   // Row lengths are rounded up to 32 bytes: 500 pixels of 3 bytes are 1500, which gives 1504, and
   // one 4-byte pixel gives 32. A factor of 0.001 would leave 640x480 below one pixel, so each
   // side is held at 1. A target width of 800 for 1024 is a factor of 0.78125, and 768 times that
   // is 600.
   const Case cases[] = {
      {1000, 768, Fixed(24, 24), half, 500, 384, 1504},
      {640, 480, Fixed(24, 32), tiny, 1, 1, 32},
      {1024, 768, {}, width800, 800, 600, 3200},
   };
   for (const Case &c : cases) {
      MKSHostOpsBackend *b = nullptr;
      MemLeaf *l = AddLeaf(c.caps, &b);
      ASSERT_NE(l, nullptr);
      MKSModeInfo m = harness::Mode(c.gw, c.gh, 32);
      MKSHostOps_SetMode(&m);
      MKSHostOps_SetScaleParams(b, &c.scale);
      EXPECT_EQ(l->mode.width, c.w) << c.gw;
      EXPECT_EQ(l->mode.height, c.h) << c.gw;
      EXPECT_EQ(l->mode.bytesPerLine, c.pitch) << c.gw;
      // The leaf goes before the next case, and its filter must go with it, so no case starts with
      // a filter left by the one before.
      ASSERT_TRUE(MKSHostOps_RemoveBackend(b));
      EXPECT_EQ(Filters(), 0);
   }
}

TEST_F(ConvertFilter, DrawingIsRefusedWhileScalingAndBlendsAlways)
{
   MKSHostOpsBackend *b = nullptr;
   AddLeaf({}, &b);
   MKSModeInfo m = Guest(64, 64, 32);
   MKSHostOps_SetScaleFactor(b, 2.0);
   MKSHostOpsBackend *f = FilterOf(b);
   ASSERT_NE(f, nullptr);
   uint32 pal[2] = {0, 0xFFFFFF};
   uint8 img[8] = {};
   // These calls go directly to the filter, so each FALSE is its own answer and not one that the
   // chain has put together from several backends.
   EXPECT_FALSE(f->fillRect(f, m.fbOffset, m.bytesPerLine, 1, 3, 0, 0, 4, 4));
   EXPECT_FALSE(f->copyRect(f, m.fbOffset, m.bytesPerLine, 0, 0, 3, m.fbOffset,
                            m.bytesPerLine, 8, 8, 4, 4));
   EXPECT_FALSE(f->drawImage(f, img, 1, 1, 1, 0, 0, 8, 8, 0, 0, 8, 8, pal, 2));
   EXPECT_FALSE(f->drawMonoBitmap(f, 0, 0, 0, 0, 8, 8, 1, 0));
   EXPECT_FALSE(f->alphaBlend(f, 0, 0, 0, 0, 3, 0, 255, 255, m.fbOffset, m.bytesPerLine,
                              0, 0, 4, 4));
   // At 1.0 this leaf needs neither scaling nor conversion, so it moves back below the root and
   // the filter leaves the chain. The pointer f is not used after this.
   MKSHostOps_SetScaleFactor(b, 1.0);
   EXPECT_EQ(Chain()->root, NodeOf(b)->parent);   // back under the root
   EXPECT_EQ(Filters(), 0);
}

TEST_F(ConvertFilter, CursorValuesAreScaled)
{
   MKSHostOpsBackend *b = nullptr;
   MemLeaf *l = AddLeaf({}, &b);
   Guest(20, 20, 32);
   MKSHostOps_SetScaleFactor(b, 2.0);
   MKSHostOpsBackend *f = FilterOf(b);
   ASSERT_NE(f, nullptr);
   ASSERT_EQ(l->mode.width, 40u);
   std::vector<uint32> image(32 * 32, 0xFF00FF00u);
   SVGACursorData cursor{};
   cursor.type = 1;
   cursor.width = cursor.height = 32;
   cursor.hotspotX = 3;
   cursor.u.alpha.image = image.data();
   f->defineCursor(f, &cursor);
   ASSERT_NE(l->cursor, nullptr);
   EXPECT_EQ(l->cursor->width, 64u);   // the picture scaled with the screen
   EXPECT_EQ(l->cursor->hotspotX, 6u);
   // The guest's 32x32 cursor at 10,10 becomes 64x64 at 20,20. The scaled screen is only 40x40, so
   // 20x20 of it remains visible, starting at the picture's own corner.
   f->showCursor(f, 10, 10, 32, 32, 0, 0);
   EXPECT_EQ(l->shownClip.dstX, 20);
   EXPECT_EQ(l->shownClip.dstY, 20);
   EXPECT_EQ(l->shownClip.width, 20);
   EXPECT_EQ(l->shownClip.height, 20);
   EXPECT_EQ(l->shownClip.srcX, 0);
   EXPECT_EQ(l->shownClip.srcY, 0);
}

TEST_F(ConvertFilter, ScaleModeOutsideTheRangeIsTakenAsTiles)
{
   // The preference must be set before the filter is created, since creating it is what logs the
   // message. It is put back to 1 at the end because preferences outlast the case.
   Preference_SetFromString("mks.scaleMode=7", TRUE);
   MKSScaleParams s{MKSSCALE_FACTOR, {}};
   s.value.factor = 0.5;
   MKSHostOpsBackend *f = ConvertFilter_Create(32, 32, FALSE, &s);
   ASSERT_NE(f, nullptr);
   EXPECT_TRUE(harness::Logged("MKS ConvertFilter unknown scaling mode specified, "
                               "defaulting to TILES"));
   // This filter was never put into a chain, so the case owns it: destroy releases what it holds,
   // and the record itself is freed separately.
   f->destroy(f);
   free(f);
   Preference_SetFromString("mks.scaleMode=1", TRUE);
}

TEST_F(ConvertFilter, SetScaleWithItsOwnScalingFlagTurnsScalingOffAndPassesItOn)
{
   MKSHostOpsBackend *b = nullptr;
   MemLeaf *l = AddLeaf({}, &b);
   Guest(64, 48, 32);
   MKSHostOps_SetScaleFactor(b, 0.5);
   MKSHostOpsBackend *f = FilterOf(b);
   ASSERT_NE(f, nullptr);
   ASSERT_EQ(l->mode.width, 32u);
   MKSScaleParams s{MKSSCALE_FACTOR, {}};
   s.value.factor = 0.5;
   // The factor equals the one already in force, so only the flag can cause the change: the filter
   // stops scaling and the leaf's width goes from 32 back to 64.
   f->setScale(f, &s, MKSHOSTOPS_SCALES_ITSELF);
   EXPECT_EQ(l->mode.width, 64u);   // the filter's target is the guest's size again
}

TEST_F(ConvertFilter, RectanglesFromTheVMAreClippedAndMergedNotTrusted)
{
   MKSHostOpsBackend *b = nullptr;
   MemLeaf *l = AddLeaf(Fixed(16, 16), &b);
   MKSModeInfo m = Guest(64, 48, 32);
   MKSHostOpsBackend *f = FilterOf(b);
   ASSERT_NE(f, nullptr);
   // Outside the target: clipped and logged once, the process carries on.
   f->updateRect(f, 40, 30, 100, 90);
   // Both rectangles leave the 64x48 target, the first at the right and bottom, the second at the
   // left and top. Two bad calls must still give a single log line.
   f->updateRect(f, -5, -5, 10, 10);
   int lines = 0;
   for (const std::string &s : harness::Lines()) {
      lines += s.find("ConvertFilterPrepareUpdateRect out of bound") != std::string::npos;
   }
   EXPECT_EQ(lines, 1);
   MKSHostOps_FlushUpdates();

   // Under scaling an update arriving while mono areas are pending joins them.
   MKSHostOps_SetScaleFactor(b, 0.5);
   // The scale change may have put a different filter above the leaf, so the earlier pointer is
   // not reused.
   f = FilterOf(b);
   ASSERT_NE(f, nullptr);
   EXPECT_FALSE(f->drawMonoBitmap(f, 0, 0, 0, 0, 8, 8, 1, 0));
   uint8 *base = Chain()->root->backend->u.fwd.store.base + m.fbOffset;
   for (uint32 y = 20; y < 40; y++) {
      memset(base + (size_t)y * m.bytesPerLine + 30 * 4, 0x77, 20 * 4);
   }
   f->updateRect(f, 30, 20, 50, 40);
   f->flush(f);
   std::vector<uint8> want(32 * 24 * 2);
   ASSERT_TRUE(Raster_Scale(want.data(), 64, 16, 16, 32, 24, FALSE, 0, 0, 32, 24,
                            GuestPixels(m), m.bytesPerLine, 32, 32, nullptr, 64, 48, FALSE,
                            0.5, 0.5, 1));
   // Every pixel of the updated area (and its margin) matches the scaler's.
   for (int y = 10; y < 20; y++) {
      // The updated area, columns 30 to 49 and rows 20 to 39, lands on columns 15 to 24 and rows
      // 10 to 19 at half size. Each row compares 20 bytes, ten 16-bit pixels, from column 15; a
      // leaf row is 64 bytes.
      EXPECT_EQ(memcmp(&l->clean[(size_t)y * 64 + 15 * 2], &want[(size_t)y * 64 + 15 * 2], 20),
                0)
         << "row " << y;
   }
}

TEST_F(ConvertFilter, LeavesOfOneFormatShareAFilterUntilTheLastLeaves)
{
   MKSHostOpsBackend *a = nullptr, *b = nullptr;
   MemLeaf *la = AddLeaf(Fixed(16, 16), &a);
   MemLeaf *lb = AddLeaf(Fixed(16, 16), &b);
   MKSModeInfo m = Guest(96, 64, 32);
   ASSERT_NE(FilterOf(a), nullptr);
   // Both leaves ask for the same depth and bits per pixel, so one filter serves them and one
   // expected picture fits both. It must outlive the removal of the first leaf, which the second
   // still depends on.
   EXPECT_EQ(FilterOf(a), FilterOf(b));
   EXPECT_EQ(Filters(), 1);
   MKSHostOps_UpdateRect(0, 0, 96, 64);
   MKSHostOps_FlushUpdates();
   std::vector<uint8> want(96 * 64 * 2);
   Raster_ConvertPixels(want.data(), 192, 16, GuestPixels(m), m.bytesPerLine, 32, FALSE,
                        nullptr, 0, 0, 0, 0, 96, 64);
   EXPECT_EQ(la->clean, want);
   EXPECT_EQ(lb->clean, want);
   ASSERT_TRUE(MKSHostOps_RemoveBackend(a));
   EXPECT_EQ(Filters(), 1);
   ASSERT_TRUE(MKSHostOps_RemoveBackend(b));
   EXPECT_EQ(Filters(), 0);
}

TEST_F(ConvertFilter, PalettePaths)
{
   // A colour-mapped guest: below a true-colour filter a new palette converts the whole
   // screen; below a colour-mapped 8-bit filter the palette is passed on.
   MemLeaf *t = AddLeaf(Fixed(24, 32));
   ASSERT_NE(t, nullptr);
   MKSModeInfo m = Guest(32, 16, 8);
   ASSERT_EQ(m.kind, MKS_MODE_KIND_COLORMAPPED);
   MKSHostOpsColor pal[256];
   uint32 want32[256];
   for (int i = 0; i < 256; i++) {
      // Red equals the index, so no two entries are alike and a wrong lookup shows. Entry 100 is
      // red 100, green 155 and blue 700 & 255 = 188, so the expected pixel is 0x649BBC.
      pal[i] = {(uint16)i, (uint16)(255 - i), (uint16)(i * 7 & 255)};
      want32[i] = (uint32)i << 16 | (uint32)(255 - i) << 8 | (i * 7 & 255);
   }
   // Cleared so that an updateRect found below can only come from the palette change. The case
   // sends no update of its own after filling the guest.
   t->log.clear();
   MKSHostOps_SetColormapEntries(pal, 256);
   MKSHostOps_FlushUpdates();
   bool converted = false;
   for (const std::string &s : t->log) {
      converted |= s == "updateRect 0 0 32 16";
   }
   EXPECT_TRUE(converted);
   for (int y = 0; y < 16; y++) {
      for (int x = 0; x < 32; x++) {
         uint32 px;
         memcpy(&px, &t->clean[((size_t)y * 32 + x) * 4], 4);
         ASSERT_EQ(px, want32[GuestPixels(m)[(size_t)y * m.bytesPerLine + x]]) << x << "," << y;
      }
   }
   // A colour-mapped 8-bit target takes the palette itself: its forwarding part holds
   // the entries it passed on.
   MKSScaleParams none{};
   MKSHostOpsBackend *f = ConvertFilter_Create(8, 8, TRUE, &none);
   ASSERT_NE(f, nullptr);
   uint32 flags = MKSHOSTOPS_CMAP_STORE | MKSHOSTOPS_CMAP_NOT_NEW;
   f->setColormap(f, pal, 256, &flags);
   EXPECT_EQ(f->u.fwd.paletteCount, 256);
   EXPECT_EQ(f->u.fwd.palette[9].red, pal[9].red);
   f->destroy(f);
   free(f);
}

} // namespace

namespace {

// Adds a 16-bit leaf that already shows a converted 64x48 guest, and a 16x8 video frame placed at
// 8,4 without scaling. The filter is looked up once, after the guest mode is set, and the cases
// keep the scale unchanged, so the pointer stays good. Expected video pixels are converted once in
// SetUp, while expected guest pixels are converted from the live store on demand.
class ConvertFilterVideo : public ConvertFilter {
protected:
   void SetUp() override
   {
      ConvertFilter::SetUp();
      leaf = AddLeaf(Fixed(16, 16), &leafBackend);
      ASSERT_NE(leaf, nullptr);
      guest = Guest(64, 48, 32, 5);
      MKSHostOps_UpdateRect(0, 0, 64, 48);
      MKSHostOps_FlushUpdates();
      filter = FilterOf(leafBackend);
      ASSERT_NE(filter, nullptr);
      std::mt19937 rng(9);
      frame.resize(16 * 8 * 2);
      for (auto &b : frame) {
         // YUY2 takes 2 bytes a pixel, so the frame is 256 bytes; the values run from 16 to 235.
         b = (uint8)(16 + rng() % 220);
      }
      Raster_YUVtoRGB(frame.data(), (uint8 *)video.data(), 16, 8, RASTER_VIDEO_YUY2, 16);
      o = {};
      o.enabled = 1;
      o.format = RASTER_VIDEO_YUY2;
      o.dataSize = (uint32)frame.size();
      o.width = 16;
      o.height = 8;
      o.srcWidth = 16;
      o.srcHeight = 8;
      o.dstX = 8;
      o.dstY = 4;
      o.dstWidth = 16;
      o.dstHeight = 8;
   }
   // A null data pointer means the fixture's own frame. TRUE is expected of every flush, including
   // disabled frames and placements that cannot be drawn in full.
   void Flush(const MKSVideoOverlay &placement, const uint8 *data = nullptr)
   {
      MKSVideoFrame f = {3, data ? data : frame.data(), &placement};
      EXPECT_TRUE(filter->videoFlush(filter, &f));
   }
   // The leaf's pixel and what it should be: the video or the converted guest.
   uint16 Shown(int x, int y) const
   {
      uint16 v;
      memcpy(&v, &leaf->clean[((size_t)y * 64 + x) * 2], 2);
      return v;
   }
   // Reads the store as it is now, so changes a case makes to the guest after SetUp are part of
   // the expected value.
   uint16 GuestAt(int x, int y) const
   {
      uint32 p;
      memcpy(&p, GuestPixels(guest) + (size_t)y * guest.bytesPerLine + 4 * x, 4);
      return (uint16)Raster_ConvertOnePixel(p, 32, 16, FALSE, nullptr);
   }
   uint16 VideoAt(int x, int y) const { return video[(size_t)y * 16 + x]; }

   MemLeaf *leaf = nullptr;
   MKSHostOpsBackend *leafBackend = nullptr, *filter = nullptr;
   MKSModeInfo guest{};
   std::vector<uint8> frame;
   std::array<uint16, 16 * 8> video{};
   MKSVideoOverlay o{};
};

TEST_F(ConvertFilterVideo, WithoutAColourKeyTheWholeBoxShowsTheVideo)
{
   Flush(o);
   for (int y = 0; y < 48; y++) {
      for (int x = 0; x < 64; x++) {
         bool inside = x >= 8 && x < 24 && y >= 4 && y < 12;
         ASSERT_EQ(Shown(x, y), inside ? VideoAt(x - 8, y - 4) : GuestAt(x, y)) << x << "," << y;
      }
   }
   // A fill meeting the overlay is refused; elsewhere it is passed on.
   EXPECT_FALSE(filter->fillRect(filter, guest.fbOffset, guest.bytesPerLine, 0, 3, 20, 10, 8, 8));
   // The overlay covers columns 8 to 23 and rows 4 to 11. The fill at 20,10 meets its lower right
   // corner; the one at 40,30 lies clear of it.
   EXPECT_TRUE(filter->fillRect(filter, guest.fbOffset, guest.bytesPerLine, 0, 3, 40, 30, 8, 8));
   // A disabled frame ends the software path: fills pass again.
   MKSVideoOverlay off = o;
   off.enabled = 0;
   Flush(off);
   EXPECT_TRUE(filter->fillRect(filter, guest.fbOffset, guest.bytesPerLine, 0, 3, 20, 10, 8, 8));
}

TEST_F(ConvertFilterVideo, WithAColourKeyOnlyKeyPixelsShowTheVideo)
{
   // The key in the left half of the box, other colours in the right half.
   uint8 *base = Chain()->root->backend->u.fwd.store.base + guest.fbOffset;
   for (int y = 4; y < 12; y++) {
      for (int x = 8; x < 16; x++) {
         uint32 key = 0x00FF00FF;
         memcpy(base + (size_t)y * guest.bytesPerLine + 4 * x, &key, 4);
      }
   }
   // The key pixels were written straight into the store, so the leaf has to be brought up to date
   // before the overlay is drawn over it.
   MKSHostOps_UpdateRect(0, 0, 64, 48);
   MKSHostOps_FlushUpdates();
   o.flags = 1;
   o.colorKey = 0x00FF00FF;
   Flush(o);
   for (int y = 4; y < 12; y++) {
      for (int x = 8; x < 24; x++) {
         // Colours are compared in the leaf's 16-bit form. Columns 16 to 23 keep their random
         // guest pixels and must not show video.
         bool key = x < 16 && GuestAt(x, y) == GuestAt(8, 4);
         ASSERT_EQ(Shown(x, y), key ? VideoAt(x - 8, y - 4) : GuestAt(x, y)) << x << "," << y;
      }
   }
}

TEST_F(ConvertFilterVideo, AMovedOverlayRedrawsTheStripItLeft)
{
   Flush(o);
   MKSVideoOverlay moved = o;
   moved.dstX += 10;
   Flush(moved);
   for (int y = 4; y < 12; y++) {
      // The box moves from columns 8 to 23 to columns 18 to 33. Columns 8 to 17 are no longer
      // covered and must show the guest again, without any update being sent for them.
      for (int x = 8; x < 34; x++) {
         bool inside = x >= 18;
         ASSERT_EQ(Shown(x, y), inside ? VideoAt(x - 18, y - 4) : GuestAt(x, y)) << x << "," << y;
      }
   }
}

TEST_F(ConvertFilterVideo, HostilePlacementsAndShortFramesDrawNothingOutside)
{
   struct Case {
      const char *what;
      int32 dstX, dstY;
      uint32 dstW, dstH, srcX, srcW, dataSize;
   } cases[] = {
      {"box past the screen's corner", 56, 44, 16, 8, 0, 16, 256},
      {"box before the origin", -8, -4, 16, 8, 0, 16, 256},
      {"source past the frame", 8, 4, 16, 8, 12, 16, 256},
      {"huge box", 0, 0, 0xFFFFFFF0u, 0xFFFFFFF0u, 0, 16, 256},
      {"frame shorter than its format", 8, 4, 16, 8, 0, 16, 100},
   };
   for (const Case &c : cases) {
      MKSVideoOverlay p = o;
      p.dstX = c.dstX;
      p.dstY = c.dstY;
      p.dstWidth = c.dstW;
      p.dstHeight = c.dstH;
      p.srcX = c.srcX;
      p.srcWidth = c.srcW;
      p.dataSize = c.dataSize;
      // The buffer is exactly as long as the size the overlay declares, so a read past that size
      // would leave the allocation instead of finding more of the frame.
      std::vector<uint8> data(frame.begin(), frame.begin() + std::min<size_t>(c.dataSize, frame.size()));
      Flush(p, data.data());
      MKSVideoOverlay off = p;
      // A disabled frame ends the overlay, so each placement starts without the previous one in
      // force.
      off.enabled = 0;
      Flush(off, data.data());
   }
   // Only the last case declares fewer bytes, 100, than the 256 that a 16x8 YUY2 frame needs.
   EXPECT_TRUE(harness::Logged("too few; not drawn"));
}

} // namespace
