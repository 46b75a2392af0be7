/*
 * The encoder against our own decoder (every depth, random scenes, every rectangle
 * encoding), and the encoder's rules: copy composition, fills, the rectangle choice,
 * hextile classes, ZRLE palettes and the seekable reset bit.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

#include "config.h"
#include "dictionary.h"
#include "vncHarness.h"

namespace {

struct Depth {
   uint32 depth, bpp;
};
const Depth kDepths[] = {{8, 8}, {15, 16}, {16, 16}, {24, 24}, {24, 32}};

std::vector<int32> List(std::initializer_list<int32> l) { return l; }

void Paint(Server &s, std::mt19937 &rng)
{
   uint32 W = s.mode.width, H = s.mode.height, bpp = s.Bpp();
   uint32 x = rng() % W, y = rng() % H;
   uint32 w = 1 + rng() % (W - x), h = 1 + rng() % (H - y);
   uint32 kind = rng() % 4;
   uint32 colour = rng() & s.Mask();
   for (uint32 j = 0; j < h; j++) {
      for (uint32 i = 0; i < w; i++) {
         uint32 v = kind == 0 ? colour
                  : kind == 1 ? (rng() & s.Mask())
                  : kind == 2 ? (((i / 3) % 2) ? colour : 0)
                              : ((i + j * 7) * 0x010203u) & s.Mask();
         uint8 *p = s.fb.data() + size_t(y + j) * s.mode.bytesPerLine + size_t(x + i) * bpp;
         for (uint32 b = 0; b < bpp; b++) {
            p[b] = uint8(v >> (8 * b));
         }
      }
   }
   VNCEncode_UpdateRect(s.enc, VNC_XY(x, y), VNC_XY(w, h));
}

TEST(VNCRoundTrip, EveryDepthAndEncodingKeepsBuffersEqual)
{
   std::vector<std::vector<int32>> lists = {
      List({0}),
      List({5, 1}),
      List({16, 1}),
      List({VNC_ENC_SEEKABLE_ZRLE, 1}),
      List({VNC_ENC_ROP_FILL, 5, 16, 1, 0}),
   };
   int32 announced[30];
   uint32 count = 30;
   Client probe;
   ASSERT_EQ(VNCDecode_GetEncodings(probe.dec, announced, &count), VNC_SUCCESS);
   lists.emplace_back(announced, announced + count);

   std::mt19937 rng(12345);
   for (const Depth &d : kDepths) {
      for (const auto &list : lists) {
         SCOPED_TRACE(testing::Message() << "depth " << d.depth << "/" << d.bpp
                                         << " first encoding " << list[0]);
         Server s(97 + rng() % 60, 61 + rng() % 40, d.depth, d.bpp);
         Client c;
         ASSERT_EQ(VNCEncode_SendServerInit(s.enc), VNC_SUCCESS);
         VNCEncode_SetEncodings(s.enc, list.data(), uint32(list.size()));
         c.Feed(s.Take());
         ASSERT_EQ(s.Pump(VNC_PUMP_FULL), VNC_SUCCESS);
         c.Feed(s.Take());
         ASSERT_EQ(c.error, VNC_SUCCESS);
         ASSERT_TRUE(SamePicture(s, c));
         for (int step = 0; step < 25; step++) {
            int ops = 1 + rng() % 4;
            for (int k = 0; k < ops; k++) {
               uint32 what = rng() % 6;
               uint32 W = s.mode.width, H = s.mode.height;
               if (what <= 2) {
                  Paint(s, rng);
               } else if (what == 3) {   /* a copy inside the screen */
                  uint32 w = 1 + rng() % (W / 2), h = 1 + rng() % (H / 2);
                  uint32 sx = rng() % (W - w), sy = rng() % (H - h);
                  uint32 dx = rng() % (W - w), dy = rng() % (H - h);
                  Raster_CopyRect(s.fb.data(), s.mode.bytesPerLine, s.fb.data(),
                                  s.mode.bytesPerLine, s.Bpp(), sx, sy, dx, dy, w, h);
                  if (VNCEncode_CopyRect(s.enc, sx, sy, 3, VNC_XY(dx, dy), VNC_XY(w, h)) !=
                      VNC_SUCCESS) {
                     VNCEncode_UpdateRect(s.enc, VNC_XY(dx, dy), VNC_XY(w, h));
                  }
               } else {   /* a fill */
                  uint32 w = 1 + rng() % (W - 1), h = 1 + rng() % (H - 1);
                  uint32 x = rng() % (W - w), y = rng() % (H - h);
                  uint32 colour = rng() & s.Mask();
                  static const uint32 rops[] = {0, 3, 12, 15};
                  uint32 rop = rops[rng() % 4];
                  Raster_ROPFillRect(s.fb.data(), s.mode.bytesPerLine, s.Bpp(), colour, rop,
                                     x, y, w, h);
                  if (s.mode.depth < s.mode.bpp) {
                     /* Keep unused bits clear so pixel values compare whole. */
                     for (uint32 j = 0; j < h; j++) {
                        for (uint32 i = 0; i < w; i++) {
                           uint8 *p = s.fb.data() + size_t(y + j) * s.mode.bytesPerLine +
                                      size_t(x + i) * s.Bpp();
                           uint32 v = 0;
                           memcpy(&v, p, s.Bpp());
                           v &= s.Mask();
                           memcpy(p, &v, s.Bpp());
                        }
                     }
                     VNCEncode_UpdateRect(s.enc, VNC_XY(x, y), VNC_XY(w, h));
                  } else if (VNCEncode_ROPFillRect(s.enc, colour, rop, VNC_XY(x, y),
                                                   VNC_XY(w, h)) != VNC_SUCCESS) {
                     VNCEncode_UpdateRect(s.enc, VNC_XY(x, y), VNC_XY(w, h));
                  }
               }
            }
            ASSERT_EQ(s.Pump(VNC_PUMP_INCREMENTAL), VNC_SUCCESS);
            c.Feed(s.Take());
            ASSERT_EQ(c.error, VNC_SUCCESS) << "step " << step;
            ASSERT_TRUE(SamePicture(s, c)) << "step " << step;
         }
      }
   }
}

/* Rectangle headers of one FramebufferUpdate. */
struct Rect {
   uint32 x, y, w, h;
   int32 enc;
};

std::vector<Rect> Headers(const std::string &bytes, uint32 bpp)
{
   std::vector<Rect> out;
   const uint8 *p = reinterpret_cast<const uint8 *>(bytes.data());
   if (bytes.size() < 4 || p[0] != 0) {
      return out;
   }
   uint32 n = VNC_Get16(p + 2);
   size_t at = 4;
   for (uint32 i = 0; i < n && at + 12 <= bytes.size(); i++) {
      Rect r = {VNC_Get16(p + at), VNC_Get16(p + at + 2), VNC_Get16(p + at + 4),
                VNC_Get16(p + at + 6), int32(VNC_Get32(p + at + 8))};
      out.push_back(r);
      at += 12;
      switch (r.enc) {
      case 0: at += size_t(r.w) * r.h * bpp; break;
      case 1: at += 4; break;
      case VNC_ENC_ROP_FILL: at += 8; break;
      case 16: case VNC_ENC_SEEKABLE_ZRLE: at += 4 + (VNC_Get32(p + at) & 0x7fffffff); break;
      default: return out;   /* the callers only parse what they need */
      }
   }
   return out;
}

TEST(VNCEncodeRules, CopyCompositionAndFillLimits)
{
   {  /* Two scrolls of the same area compose into one copy and a strip of pixels. */
      Server s(100, 100, 24, 32);
      int32 l[] = {1, 0};
      VNCEncode_SetEncodings(s.enc, l, 2);
      ASSERT_EQ(VNCEncode_CopyRect(s.enc, 0, 10, 3, VNC_XY(0, 0), VNC_XY(100, 90)),
                VNC_SUCCESS);
      ASSERT_EQ(VNCEncode_CopyRect(s.enc, 0, 10, 3, VNC_XY(0, 0), VNC_XY(100, 90)),
                VNC_SUCCESS);
      s.Take();
      ASSERT_EQ(s.Pump(VNC_PUMP_INCREMENTAL), VNC_SUCCESS);
      auto rects = Headers(s.out, 4);
      int copies = 0;
      for (auto &r : rects) {
         if (r.enc == 1) {
            copies++;
            EXPECT_EQ(r.y, 0u);
            EXPECT_EQ(r.h, 80u);
         }
      }
      EXPECT_EQ(copies, 1);
      uint64 area = 0;
      VNCEncode_GetPendingArea(s.enc, &area);
      EXPECT_EQ(area, 0u);
   }
   {  /* Apart copies: the larger stays; a tie keeps the older. */
      Server s(200, 100, 16, 16);
      int32 l[] = {1, 0};
      VNCEncode_SetEncodings(s.enc, l, 2);
      ASSERT_EQ(VNCEncode_CopyRect(s.enc, 0, 0, 3, VNC_XY(10, 0), VNC_XY(20, 20)), VNC_SUCCESS);
      ASSERT_EQ(VNCEncode_CopyRect(s.enc, 100, 50, 3, VNC_XY(110, 50), VNC_XY(20, 20)),
                VNC_SUCCESS);
      s.Pump(VNC_PUMP_INCREMENTAL);
      auto rects = Headers(s.out, 2);
      ASSERT_FALSE(rects.empty());
      bool oldCopy = false;
      for (auto &r : rects) {
         oldCopy |= r.enc == 1 && r.x == 10;
         EXPECT_FALSE(r.enc == 1 && r.x >= 110);
      }
      EXPECT_TRUE(oldCopy);
   }
   {  /* Fills: 16 x 100 refused, 17 x 17 taken; a wrong operation or no capability 202. */
      Server s(100, 100, 24, 32);
      EXPECT_EQ(VNCEncode_ROPFillRect(s.enc, 1, 3, 0, VNC_XY(17, 17)), VNC_FILL_UNSUPPORTED);
      int32 l[] = {VNC_ENC_ROP_FILL, 0};
      VNCEncode_SetEncodings(s.enc, l, 2);
      EXPECT_EQ(VNCEncode_ROPFillRect(s.enc, 1, 3, 0, VNC_XY(16, 100)), VNC_FILL_UNSUPPORTED);
      EXPECT_EQ(VNCEncode_ROPFillRect(s.enc, 1, 6, 0, VNC_XY(17, 17)), VNC_FILL_UNSUPPORTED);
      EXPECT_EQ(VNCEncode_ROPFillRect(s.enc, 1, 3, VNC_XY(90, 0), VNC_XY(17, 17)),
                VNC_INVALID_BOUNDS);
      EXPECT_EQ(VNCEncode_ROPFillRect(s.enc, 0x123456, 3, 0, VNC_XY(17, 17)), VNC_SUCCESS);
      s.Take();
      s.Pump(VNC_PUMP_INCREMENTAL);
      auto rects = Headers(s.out, 4);
      ASSERT_EQ(rects.size(), 1u);
      EXPECT_EQ(rects[0].enc, VNC_ENC_ROP_FILL);
      EXPECT_EQ(VNCEncode_UpdateRect(s.enc, VNC_XY(99, 0), VNC_XY(2, 1)), VNC_INVALID_BOUNDS);
      EXPECT_EQ(VNCEncode_CopyRect(s.enc, 0, 0, 3, 0, VNC_XY(5, 5)), VNC_COPY_UNSUPPORTED);
   }
}

TEST(VNCEncodeRules, PumpSendsOnlyWhatIsPending)
{
   Server s(64, 64, 24, 32);
   int32 l[] = {0};
   VNCEncode_SetEncodings(s.enc, l, 1);
   uint32 n = 99;
   ASSERT_EQ(s.Pump(VNC_PUMP_INCREMENTAL, &n), VNC_SUCCESS);   /* cursor state: nothing */
   s.Take();
   ASSERT_EQ(s.Pump(VNC_PUMP_INCREMENTAL, &n), VNC_SUCCESS);
   EXPECT_EQ(n, 0u);
   EXPECT_TRUE(s.out.empty());
   /* Bell and cut text travel without a FramebufferUpdate. */
   VNCEncode_Bell(s.enc);
   VNCEncode_SetCutText(s.enc, "hi", 2);
   ASSERT_EQ(s.Pump(VNC_PUMP_KEYBOARD_ONLY, &n), VNC_SUCCESS);
   EXPECT_EQ(s.Take(), std::string("\3\0\0\0\0\0\0\2hi\2", 11));
   /* A mode change without ModeChange or DesktopSize fails the pump and keeps state. */
   s.SetMode(80, 64, 24, 32, 320, TRUE);
   EXPECT_EQ(s.Pump(VNC_PUMP_INCREMENTAL), VNC_UNSUPPORTED_MODE_CHANGE);
   int32 l2[] = {0, -223};
   VNCEncode_SetEncodings(s.enc, l2, 2);
   ASSERT_EQ(s.Pump(VNC_PUMP_INCREMENTAL, &n), VNC_SUCCESS);
   auto rects = Headers(s.out, 4);
   ASSERT_FALSE(rects.empty());
   EXPECT_EQ(rects[0].enc, -223);
   EXPECT_EQ(rects[0].w, 80u);
   /* SharedFBRect stays off without a shared segment. */
   int32 l3[] = {VNC_ENC_SHARED_FB, 0};
   VNCEncode_SetEncodings(s.enc, l3, 2);
   EXPECT_FALSE(VNCEncode_ClientSupports(s.enc, VNC_IDX_SHARED_FB));
   /* Unknown numbers set nothing; the rest counts. */
   int32 l4[] = {12345, 5};
   VNCEncode_SetEncodings(s.enc, l4, 2);
   EXPECT_TRUE(VNCEncode_ClientSupports(s.enc, VNC_IDX_HEXTILE));
}

TEST(VNCEncodeRules, TooManyDirtyBoxesGoAsOneRectangle)
{
   Server s(600, 600, 8, 8);
   int32 l[] = {0};
   VNCEncode_SetEncodings(s.enc, l, 1);
   s.Pump(VNC_PUMP_INCREMENTAL);
   s.Take();
   /* A checkerboard of single pixels: 90000 boxes. */
   for (uint32 y = 0; y < 600; y++) {
      for (uint32 x = y % 2; x < 600; x += 2) {
         VNCEncode_UpdateRect(s.enc, VNC_XY(x, y), VNC_XY(1, 1));
      }
   }
   uint32 n = 0;
   ASSERT_EQ(s.Pump(VNC_PUMP_INCREMENTAL, &n), VNC_SUCCESS);
   EXPECT_EQ(n, 1u);
   auto rects = Headers(s.out, 1);
   ASSERT_EQ(rects.size(), 1u);
   EXPECT_EQ(rects[0].w, 600u);
}

TEST(VNCEncodeRules, EncodingChoiceHonoursThePreferredOne)
{
   struct Case {
      std::vector<int32> list;
      int32 expect;
   } cases[] = {
      {{5, 16}, 5},
      {{16, 5}, 16},
      {{0, 1}, 0},
      {{1, 0, 5}, 0},
      {{1, 5, VNC_ENC_SEEKABLE_ZRLE, 16}, 5},
      {{1, 2, 5, 16}, 16},   /* RRE is preferred but never produced: the last one wins */
   };
   for (const Case &c : cases) {
      Server s(32, 32, 16, 16);
      VNCEncode_SetEncodings(s.enc, c.list.data(), uint32(c.list.size()));
      s.Pump(VNC_PUMP_INCREMENTAL);
      s.Take();
      VNCEncode_UpdateRect(s.enc, 0, VNC_XY(32, 32));
      ASSERT_EQ(s.Pump(VNC_PUMP_INCREMENTAL), VNC_SUCCESS);
      const uint8 *p = reinterpret_cast<const uint8 *>(s.out.data());
      ASSERT_GE(s.out.size(), 16u);
      EXPECT_EQ(int32(VNC_Get32(p + 12)), c.expect) << "first " << c.list[0];
   }
}

/* Hextile tile bytes for a picture, through the exported encoder. */
std::string Hextile(Server &s, int32 x1, int32 y1, int32 x2, int32 y2)
{
   GrowBuf out;
   GrowBuf_Init(&out);
   miRegionBox b = {x1, y1, x2, y2, 0, 0, 0, 0};
   EXPECT_EQ(VNCEncodeHextileRect(s.enc, &b, &out), VNC_SUCCESS);
   std::string r(static_cast<char *>(out.data), out.size);
   GrowBuf_Destroy(&out);
   return r;
}

TEST(VNCEncodeRules, HextileClassesAndFallbacks)
{
   Server s(32, 16, 8, 8);
   /* Tile 1: solid 7; tile 2: solid 7 again (background cached). */
   memset(s.fb.data(), 7, s.fb.size());
   std::string a = Hextile(s, 0, 0, 32, 16);
   ASSERT_EQ(a.size(), 12u + 2 + 1);
   EXPECT_EQ(a[12], 2);
   EXPECT_EQ(a[13], 7);
   EXPECT_EQ(a[14], 0);
   /* A second rectangle sends its background again. */
   std::string b = Hextile(s, 0, 0, 16, 16);
   EXPECT_EQ(b[12], 2);
   /* Two colours: more pixels win the background, the other is the foreground. */
   s.fb[16 * 32 - 32 + 3] = 9;   /* row 15, x 3 */
   std::string c = Hextile(s, 0, 0, 16, 16);
   ASSERT_GE(c.size(), 12u + 6);
   EXPECT_EQ(uint8(c[12]), 2 | 4 | 8);
   EXPECT_EQ(c[13], 7);
   EXPECT_EQ(c[14], 9);
   EXPECT_EQ(c[15], 1);
   EXPECT_EQ(uint8(c[16]), (3 << 4) | 15);
   EXPECT_EQ(c[17], 0);
   /* The next two-colour tile with the same colours names its foreground again. */
   s.fb[16 * 32 - 32 + 16 + 3] = 9;
   std::string c2 = Hextile(s, 0, 0, 32, 16);
   ASSERT_GE(c2.size(), 12u + 6 + 3);
   EXPECT_EQ(uint8(c2[18]), 4 | 8);   /* background cached, foreground specified */
   EXPECT_EQ(c2[19], 9);
   /* Three colours: the background is pixel value 0, however few pixels have it. */
   s.fb[5 * 32 + 7] = 11;
   std::string m = Hextile(s, 0, 0, 16, 16);
   ASSERT_GE(m.size(), 12u + 3);
   EXPECT_EQ(uint8(m[12]), 2 | 8 | 16);
   EXPECT_EQ(m[13], 0);
   /* Noise: every tile raw, and the whole rectangle falls back to Raw. */
   std::mt19937 rng(3);
   for (auto &v : s.fb) {
      v = uint8(rng());
   }
   std::string d = Hextile(s, 0, 0, 32, 16);
   EXPECT_EQ(int32(VNC_Get32(reinterpret_cast<const uint8 *>(d.data()) + 8)), 0);
   EXPECT_EQ(d.size(), 12u + 32 * 16);
}

TEST(VNCEncodeRules, ZrlePaletteAndSeekableReset)
{
   Server s(64, 64, 24, 32);
   int32 l[] = {VNC_ENC_SEEKABLE_ZRLE};
   VNCEncode_SetEncodings(s.enc, l, 1);
   for (uint32 i = 0; i < 64 * 64; i++) {
      uint32 v = (i % 2) ? 0x00ff0000 : 0x000000ff;
      memcpy(s.fb.data() + 4 * i, &v, 4);
   }
   s.Pump(VNC_PUMP_FULL);
   std::string first = s.Take();
   const uint8 *p = reinterpret_cast<const uint8 *>(first.data());
   ASSERT_GT(first.size(), 20u);
   ASSERT_EQ(int32(VNC_Get32(p + 12)), VNC_ENC_SEEKABLE_ZRLE);
   uint32 word = VNC_Get32(p + 16);
   EXPECT_TRUE(word & 0x80000000u);
   /* Decoded alone, the tile is a two-colour packed palette at one bit per pixel. */
   z_stream z = {};
   inflateInit(&z);
   std::vector<uint8> tile(70000);
   z.next_in = const_cast<uint8 *>(p + 20);
   z.avail_in = word & 0x7fffffff;
   z.next_out = tile.data();
   z.avail_out = uInt(tile.size());
   ASSERT_EQ(inflate(&z, Z_SYNC_FLUSH), Z_OK);
   size_t got = tile.size() - z.avail_out;
   inflateEnd(&z);
   ASSERT_EQ(got, 1u + 2 * 3 + 64 * 8);
   EXPECT_EQ(tile[0], 2);
   EXPECT_EQ(tile[1], 0xff);   /* first colour met, least significant byte first */
   EXPECT_EQ(tile[7], 0x55);   /* 0 1 0 1 ... */
   /* An incremental update does not reset; the next full one does. */
   VNCEncode_UpdateRect(s.enc, 0, VNC_XY(8, 8));
   s.Pump(VNC_PUMP_INCREMENTAL);
   std::string second = s.Take();
   EXPECT_FALSE(VNC_Get32(reinterpret_cast<const uint8 *>(second.data()) + 16) & 0x80000000u);
}

/* A window tracker of the test's own behind the encoder's interface record. */
struct TestTracker {
   TuvexWindowUpdateFn update;
   std::vector<TuvexWindowChange> pending;
};

const VNCWindowTrackerOps kTestTracker = {
   "test",
   [](TuvexWindowUpdateFn update) -> void * { return new TestTracker{update, {}}; },
   [](void *t) { delete static_cast<TestTracker *>(t); },
   [](void *t, const TuvexWindowChange *c) { static_cast<TestTracker *>(t)->pending.push_back(*c); },
   [](void *t, uint32, void *clientData) {
      auto *tr = static_cast<TestTracker *>(t);
      for (auto &c : tr->pending) {
         tr->update(clientData, &c);
      }
      tr->pending.clear();
   },
};

TEST(VNCEncodeStreams, VideoFramesAndWindowChangesReachTheDecoder)
{
   VNCEncode_SetWindowTracker(&kTestTracker);
   Server s(64, 48, 24, 32);
   Client c;
   VNCEncode_SendServerInit(s.enc);
   int32 l[] = {VNC_ENC_ZYUV_OVERLAY, VNC_ENC_TUVEX_WINDOW_RECT, VNC_ENC_TUVEX_WINDOW_REGION, 0};
   VNCEncode_SetEncodings(s.enc, l, 4);
   ASSERT_TRUE(VNCEncode_ClientSupportsTuvex(s.enc));
   /* An 8 x 4 YUY2 frame: 16 bytes a row. */
   std::string frame;
   for (int i = 0; i < 64; i++) {
      frame.push_back(char(i));
   }
   VNCVideoFrame f = {};
   f.streamId = 9;
   f.data = reinterpret_cast<const uint8 *>(frame.data());
   f.enabled = TRUE;
   f.format = VNC_FOURCC('Y', 'U', 'Y', '2');
   f.dataSize = 64;
   f.width = 8;
   f.height = 4;
   f.srcWidth = 8;
   f.srcHeight = 4;
   f.dstX = 10;
   f.dstY = 10;
   f.dstWidth = 16;
   f.dstHeight = 8;
   ASSERT_EQ(VNCEncode_VideoFlush(s.enc, &f), VNC_SUCCESS);
   TuvexWindowChange w = {};
   w.type = 1;
   w.id = 77;
   w.u.rect = {3, 4, 23, 14};
   ASSERT_EQ(VNCEncode_TuvexUpdate(s.enc, &w), VNC_SUCCESS);
   c.Feed(s.Take());
   ASSERT_EQ(s.Pump(VNC_PUMP_INCREMENTAL), VNC_SUCCESS);
   c.Feed(s.Take());
   ASSERT_EQ(c.error, VNC_SUCCESS);
   EXPECT_EQ(c.video, frame);
   ASSERT_EQ(c.windows.size(), 1u);
   EXPECT_EQ(c.windows[0].id, 77u);
   EXPECT_EQ(c.windows[0].w, 20u);
   /* A source rectangle is cut from its own corner for its own size. */
   f.srcX = 2;
   f.srcY = 1;
   f.srcWidth = 4;
   f.srcHeight = 2;
   ASSERT_EQ(VNCEncode_VideoFlush(s.enc, &f), VNC_SUCCESS);
   s.Pump(VNC_PUMP_INCREMENTAL);
   c.Feed(s.Take());
   EXPECT_EQ(c.videoSize, std::make_pair(4u, 2u));
   EXPECT_EQ(c.video, frame.substr(20, 8) + frame.substr(36, 8));
   /* Disabling ends the stream; an unknown stream or format is refused. */
   f.enabled = FALSE;
   ASSERT_EQ(VNCEncode_VideoFlush(s.enc, &f), VNC_SUCCESS);
   s.Pump(VNC_PUMP_INCREMENTAL);
   c.Feed(s.Take());
   EXPECT_EQ(c.videoBytes.back(), 0u);
   f.streamId = 10;
   EXPECT_EQ(VNCEncode_VideoFlush(s.enc, &f), VNC_NO_VIDEO_STREAM);
   f.enabled = TRUE;
   f.format = VNC_FOURCC('I', '4', '2', '0');
   EXPECT_EQ(VNCEncode_VideoFlush(s.enc, &f), VNC_VIDEO_FORMAT_UNSUPPORTED);
   int32 plain[] = {0};
   VNCEncode_SetEncodings(s.enc, plain, 1);
   EXPECT_EQ(VNCEncode_TuvexUpdate(s.enc, &w), VNC_NO_TUVEX);
   VNCEncode_SetWindowTracker(nullptr);
}

/*
 * With a video level set and a client that takes ZYUVOverlayRect, frames travel deflated
 * on one stream: the first after a reset (compression 130), the next continuing it (2),
 * the first after a full update reset again; the decoder inflates each back.
 */
TEST(VNCEncodeStreams, DeflatedVideoContinuesItsStreamAndResetsOnAFullUpdate)
{
   /* The VM process's configuration, as the encoder's host process installs it. */
   Dictionary *dict = Dictionary_Create();
   ConfigProcessSource src = {"test", [](void *d) { return static_cast<Dictionary *>(d); },
                              [](void *) -> Bool { return TRUE; }, dict};
   const ConfigProcessSource *prev = Config_SetProcessSource(&src);
   Config_SetLong(6, "RemoteDisplay.vnc.zlibLevel");
   Server s(64, 48, 24, 32);
   Client c;
   VNCEncode_SendServerInit(s.enc);
   int32 l[] = {VNC_ENC_ZYUV_OVERLAY, 0};
   VNCEncode_SetEncodings(s.enc, l, 2);
   c.Feed(s.Take());
   /* A 32 x 16 YUY2 frame: 64 bytes a row, mostly alike so that deflate shows. */
   std::string frame(32 * 2 * 16, 'Y');
   for (size_t i = 0; i < frame.size(); i += 97) frame[i] = char(i);
   VNCVideoFrame f = {};
   f.streamId = 3;
   f.data = reinterpret_cast<const uint8 *>(frame.data());
   f.enabled = TRUE;
   f.format = VNC_FOURCC('Y', 'U', 'Y', '2');
   f.dataSize = uint32(frame.size());
   f.width = f.srcWidth = 32;
   f.height = f.srcHeight = 16;
   f.dstWidth = 32;
   f.dstHeight = 16;
   struct { uint32 kind; uint8 compression; char change; } steps[] = {
      {VNC_PUMP_INCREMENTAL, 130, 'a'}, {VNC_PUMP_INCREMENTAL, 2, 'b'},
      {VNC_PUMP_FULL, 130, 'c'}, {VNC_PUMP_INCREMENTAL, 2, 'd'},
   };
   for (auto &st : steps) {
      frame[5] = st.change;
      ASSERT_EQ(VNCEncode_VideoFlush(s.enc, &f), VNC_SUCCESS);
      ASSERT_EQ(s.Pump(st.kind), VNC_SUCCESS);
      std::string wire = s.Take();
      /* The video rectangle: its header, then stream id, colour key, length, compression. */
      size_t at = wire.find(std::string("\x4b\x52\x5a\x11", 4));
      ASSERT_NE(at, std::string::npos);
      ASSERT_GT(wire.size(), at + 4 + 13);
      EXPECT_EQ(uint8(wire[at + 4 + 12]), st.compression) << st.change;
      uint32 len = uint32(uint8(wire[at + 12])) << 24 | uint32(uint8(wire[at + 13])) << 16 |
                   uint32(uint8(wire[at + 14])) << 8 | uint8(wire[at + 15]);
      EXPECT_LT(len, frame.size() / 4) << st.change;
      c.Feed(wire);
      ASSERT_EQ(c.error, VNC_SUCCESS) << st.change;
      EXPECT_EQ(c.video, frame) << st.change;
   }
   Config_SetProcessSource(prev);
   Dictionary_Free(dict);
}

TEST(VNCEncodeStreams, ColourMapRangesAndCursorState)
{
   Server s(32, 32, 8, 8);
   Client c;
   VNCEncode_SendServerInit(s.enc);
   int32 l[] = {0, VNC_ENC_DEFINE_CURSOR, VNC_ENC_CURSOR_STATE};
   VNCEncode_SetEncodings(s.enc, l, 3);
   std::vector<uint16> pal(256 * 3);
   for (int i = 0; i < 256 * 3; i++) {
      pal[i] = uint16(i & 0xff);
   }
   VNCEncode_SetColormap(s.enc, pal.data(), 256);
   s.Pump(VNC_PUMP_INCREMENTAL);
   c.Feed(s.Take());
   EXPECT_EQ(c.palette[255 * 3 + 2], (255 * 3 + 2) & 0xff);
   /* One changed entry sends only that entry. */
   pal[40 * 3 + 1] = 1;
   VNCEncode_SetColormap(s.enc, pal.data(), 256);
   s.Pump(VNC_PUMP_INCREMENTAL);
   std::string out = s.Take();
   ASSERT_EQ(out.size(), 6u + 6);
   EXPECT_EQ(VNC_Get16(reinterpret_cast<const uint8 *>(out.data()) + 2), 40u);
   EXPECT_EQ(uint8(out[8]), 1);
   EXPECT_EQ(uint8(out[9]), 1);   /* v x 257 */
   c.Feed(out);
   EXPECT_EQ(c.palette[40 * 3 + 1], 1);
   /* Showing a cursor before any definition changes nothing. */
   VNCEncode_ShowCursor(s.enc, 5, 5);
   uint32 n = 9;
   s.Pump(VNC_PUMP_INCREMENTAL, &n);
   EXPECT_EQ(n, 0u);
   EXPECT_EQ(c.error, VNC_SUCCESS);
}

} // namespace
