// The convert filter as a person sees it: the local console on a private Xvfb, above it
// a filter whenever the guest's format or the console's scale differ from the display's,
// and ImageMagick's import as the screenshot. A 16-bit guest on a 24-bit display must
// show each channel widened; a scaled console must show exactly what the scaler gives
// for the guest frame, and within 2 of Pillow's box filter.
#include "../mksx/xconsole.h"

#include <string.h>

#include <fstream>
#include <string>
#include <vector>

#include "mksHostOpsChain.h"
#include "mksInt.h"
#include "raster.h"

namespace {

const char *kOracle = "/usr/bin/python3 " ZV_SOURCE_DIR "/tests/convertFilter/xOracle.py";

struct TempDir {
   std::string path;
   TempDir()
   {
      char tmpl[] = "/tmp/convertXXXXXX";
      path = mkdtemp(tmpl) ? tmpl : "/tmp";
   }
   ~TempDir() { XConsole::Run("rm -rf '" + path + "'"); }
};

class ConvertFilterX : public XConsole {
protected:
   void Start()
   {
      std::string libdir = std::string("libdir=") + ZV_BINARY_DIR + "/pixops";
      Preference_SetFromString(libdir.c_str(), TRUE);
      Begin({"depth24", "1280x1024x24", {}, ""});
   }
   // The guest frame: every channel value appears, neighbours differ.
   static void Draw(const MKSModeInfo &m)
   {
      MKSHostOpsBackingStore s;
      MKSHostOps_GetServerInfo(&s);
      ASSERT_NE(nullptr, s.base);
      for (uint32 y = 0; y < m.height; y++) {
         for (uint32 x = 0; x < m.width; x++) {
            uint8 *at = s.base + m.fbOffset + y * m.bytesPerLine + x * (m.bpp / 8);
            uint32 r = (x * 3 + y) & 0xff, g = (x + y * 5) & 0xff, b = (x * y + 7) & 0xff;
            if (m.bpp == 16) {
               uint16 p = (uint16)((r >> 3) << 11 | (g >> 2) << 5 | b >> 3);
               memcpy(at, &p, 2);
            } else {
               uint32 p = r << 16 | g << 8 | b;
               memcpy(at, &p, 4);
            }
         }
      }
   }
   static void WriteRaw(const std::string &path, const MKSModeInfo &m)
   {
      MKSHostOpsBackingStore s;
      MKSHostOps_GetServerInfo(&s);
      std::ofstream f(path, std::ios::binary);
      for (uint32 y = 0; y < m.height; y++) {
         f.write(reinterpret_cast<const char *>(s.base + m.fbOffset + y * m.bytesPerLine),
                 m.width * (m.bpp / 8));
      }
   }
   // The console's window as import sees it, written to path; FALSE when it fails.
   bool Shoot(const std::string &path, uint32 *w, uint32 *h)
   {
      MKSX_Sync();
      Window child = ChildWindow();
      XWindowAttributes a;
      if (child == 0 || !XGetWindowAttributes(ui_, child, &a)) {
         return false;
      }
      *w = (uint32)a.width;
      *h = (uint32)a.height;
      char id[32];
      snprintf(id, sizeof id, "0x%lx", (unsigned long)child);
      return Run("import -display " + display_ + " -window " + id + " " + path) == 0;
   }
   // The RGB bytes of a binary PPM import wrote (max value 255).
   static std::vector<uint8> ReadPPM(const std::string &path, uint32 *w, uint32 *h)
   {
      std::string conv = path + ".ppm";
      Run("convert " + path + " -depth 8 ppm:" + conv);
      std::ifstream f(conv, std::ios::binary);
      std::string magic;
      int max = 0;
      f >> magic >> *w >> *h >> max;
      f.get();
      std::vector<uint8> rgb((size_t)*w * *h * 3);
      f.read(reinterpret_cast<char *>(rgb.data()), (std::streamsize)rgb.size());
      return magic == "P6" && max == 255 && f ? rgb : std::vector<uint8>();
   }
};

TEST_F(ConvertFilterX, SixteenBitGuestIsWidenedOnATwentyFourBitDisplay)
{
   Start();
   if (skip_) {
      GTEST_SKIP() << "Xvfb did not start";
   }
   MKS_SetUIWindow(console_);
   ASSERT_NE(nullptr, MKS_GetLocalConsole());
   MKSModeInfo m = harness::Mode(320, 200, 16);
   MKSHostOps_SetMode(&m);
   int filters = 0;   // the console draws at the display's depth, through a filter
   for (MKSHostOpsChainEntry *e = MKSHostOps_GetChain()->nodes; e != nullptr; e = e->next) {
      filters += e->node->kind == MKSHOSTOPS_KIND_FILTER;
   }
   EXPECT_EQ(1, filters);
   Draw(m);
   MKSHostOps_UpdateRect(0, 0, m.width, m.height);
   MKSHostOps_FlushUpdates();

   TempDir dir;
   std::string raw = dir.path + "/frame.raw", want = dir.path + "/want.ppm",
               shot = dir.path + "/shot.ppm";
   WriteRaw(raw, m);
   ASSERT_EQ(0, Run(std::string(kOracle) + " widen16 " + raw + " 320 200 " + want));
   uint32 w = 0, h = 0;
   ASSERT_TRUE(Shoot(shot, &w, &h));
   EXPECT_EQ(320u, w);
   EXPECT_EQ(200u, h);
   EXPECT_EQ("0", Capture("compare -metric AE " + want + " " + shot + " null: 2>&1"));
}

/*
 * A true-colour guest on an 8-bit PseudoColor display: the chain puts a colour-mapped
 * 8-bit filter above the console, and the window's pixels are the guest's colours as
 * 3-3-2 palette indices, each channel's top bits, as numpy reduces the frame.
 */
TEST_F(ConvertFilterX, TrueColourGuestOnPseudoColourShowsPaletteIndices)
{
   Begin({"pc8", "1280x1024x8", {}, ""});
   if (skip_) {
      GTEST_SKIP() << "Xvfb did not start";
   }
   MKS_SetUIWindow(console_);
   ASSERT_NE(nullptr, MKS_GetLocalConsole());
   Window child = ChildWindow();
   XWindowAttributes a;
   ASSERT_TRUE(XGetWindowAttributes(ui_, child, &a));
   if (a.depth != 8 || a.visual->c_class != PseudoColor) {
      GTEST_SKIP() << "this Xvfb gives no 8-bit PseudoColor visual";
   }
   // 300 wide: the filter's rows (320 bytes) are longer than the guest's width.
   const uint32 kWidth = 300, kHeight = 200;
   MKSModeInfo m = harness::Mode(kWidth, kHeight, 32);
   MKSHostOps_SetMode(&m);
   std::vector<MKSHostOpsChainNode *> filters;
   for (MKSHostOpsChainEntry *e = MKSHostOps_GetChain()->nodes; e != nullptr; e = e->next) {
      if (e->node->kind == MKSHOSTOPS_KIND_FILTER) {
         filters.push_back(e->node);
      }
   }
   ASSERT_EQ(1u, filters.size());
   EXPECT_EQ(8u, filters[0]->targetDepth);
   EXPECT_EQ(8u, filters[0]->targetBpp);
   EXPECT_EQ(1, filters[0]->targetColorMapped);
   Draw(m);
   MKSHostOps_UpdateRect(0, 0, m.width, m.height);
   MKSHostOps_FlushUpdates();

   TempDir dir;
   // The window's cells, read straight from the server (indices, not colours), against
   // numpy's reduction of the guest frame as it is now.
   auto mismatch = [&]() -> std::string {
      MKSX_Sync();
      std::string raw = dir.path + "/frame.raw", want = dir.path + "/want.pgm";
      WriteRaw(raw, m);
      if (Run(std::string(kOracle) + " reduce8 " + raw + " " + std::to_string(kWidth) + " " +
              std::to_string(kHeight) + " " + want) != 0) {
         return "oracle failed";
      }
      std::ifstream f(want, std::ios::binary);
      std::string magic;
      uint32 w = 0, h = 0;
      int max = 0;
      f >> magic >> w >> h >> max;
      f.get();
      std::vector<uint8> idx((size_t)kWidth * kHeight);
      f.read(reinterpret_cast<char *>(idx.data()), (std::streamsize)idx.size());
      if (magic != "P5" || w != kWidth || h != kHeight || !f) {
         return "bad oracle output";
      }
      XImage *img = XGetImage(ui_, child, 0, 0, kWidth, kHeight, AllPlanes, ZPixmap);
      if (img == nullptr) {
         return "no image";
      }
      size_t differ = 0;
      std::string first;
      for (uint32 y = 0; y < h; y++) {
         for (uint32 x = 0; x < w; x++) {
            unsigned long got = XGetPixel(img, (int)x, (int)y);
            if (got != idx[y * w + x] && differ++ == 0) {
               first = std::to_string(x) + "," + std::to_string(y) + ": " +
                       std::to_string(got) + " for " + std::to_string(idx[y * w + x]);
            }
         }
      }
      XDestroyImage(img);
      return differ == 0 ? "" : std::to_string(differ) + " differ, first at " + first;
   };
   EXPECT_EQ("", mismatch());

   // A changed rectangle, and only it announced: the rest keeps the cells it had.
   MKSHostOpsBackingStore s;
   MKSHostOps_GetServerInfo(&s);
   for (uint32 y = 40; y < 90; y++) {
      for (uint32 x = 50; x < 131; x++) {
         uint32 p = (x * 11 & 0xff) << 16 | (0xff - y) << 8 | ((x ^ y) & 0xff);
         memcpy(s.base + m.fbOffset + y * m.bytesPerLine + x * 4, &p, 4);
      }
   }
   MKSHostOps_UpdateRect(50, 40, 131, 90);
   MKSHostOps_FlushUpdates();
   EXPECT_EQ("", mismatch());
}

/*
 * Scaled onto the 8-bit PseudoColor display: the colour-mapped filter's cells are the
 * scaler's own answer for the true-colour frame into one-byte 3-3-2 indices.
 */
TEST_F(ConvertFilterX, ScaledTrueColourGuestOnPseudoColourIsTheScalersIndices)
{
   std::string libdir = std::string("libdir=") + ZV_BINARY_DIR + "/pixops";
   Preference_SetFromString(libdir.c_str(), TRUE);
   Begin({"pc8", "1280x1024x8", {}, ""});
   if (skip_) {
      GTEST_SKIP() << "Xvfb did not start";
   }
   MKS_SetUIWindow(console_);
   ASSERT_NE(nullptr, MKS_GetLocalConsole());
   XWindowAttributes a;
   ASSERT_TRUE(XGetWindowAttributes(ui_, ChildWindow(), &a));
   if (a.depth != 8 || a.visual->c_class != PseudoColor) {
      GTEST_SKIP() << "this Xvfb gives no 8-bit PseudoColor visual";
   }
   MKSModeInfo m = harness::Mode(640, 400, 32);
   MKSHostOps_SetMode(&m);
   MKSHostOps_SetScaleTargetWidth(MKS_GetLocalConsole(), 320);
   ASSERT_TRUE(MKSHostOps_IsScaled(MKS_GetLocalConsole()));
   Draw(m);
   MKSHostOps_UpdateRect(0, 0, m.width, m.height);
   MKSHostOps_FlushUpdates();
   MKSX_Sync();
   Window child = ChildWindow();
   ASSERT_TRUE(XGetWindowAttributes(ui_, child, &a));
   ASSERT_EQ(320, a.width);
   ASSERT_EQ(200, a.height);

   const uint32 tw = 320, th = 200, pitch = 320;
   ASSERT_TRUE(Raster_ScaleInit(ZV_BINARY_DIR "/pixops"));
   MKSHostOpsBackingStore s;
   MKSHostOps_GetServerInfo(&s);
   std::vector<uint8> want((size_t)pitch * th);
   ASSERT_TRUE(Raster_Scale(want.data(), (int32)pitch, 8, 8, tw, th, FALSE, 0, 0, (int32)tw,
                            (int32)th, s.base + m.fbOffset, (int32)m.bytesPerLine, 32, 24,
                            nullptr, (int32)m.width, (int32)m.height, FALSE, 0.5, 0.5, 1));
   Raster_ScaleExit();
   XImage *img = XGetImage(ui_, child, 0, 0, tw, th, AllPlanes, ZPixmap);
   ASSERT_NE(nullptr, img);
   size_t differ = 0, black = 0;
   std::string first;
   for (uint32 y = 0; y < th; y++) {
      for (uint32 x = 0; x < tw; x++) {
         unsigned long got = XGetPixel(img, (int)x, (int)y);
         black += got == 0;
         if (got != want[y * pitch + x] && differ++ == 0) {
            first = std::to_string(x) + "," + std::to_string(y) + ": " + std::to_string(got) +
                    " for " + std::to_string(want[y * pitch + x]);
         }
      }
   }
   XDestroyImage(img);
   EXPECT_EQ(0u, differ) << "first at " << first;
   EXPECT_LT(black, (size_t)tw * th / 4);   // a picture, not an empty window
}

/*
 * setScale with a target width: the console shows the scaled size, byte for byte what
 * the scaler gives for the guest frame in the configured mode (tiles), and Pillow's box
 * filter agrees within 2.
 */
TEST_F(ConvertFilterX, ScaledConsoleShowsTheScalersOutput)
{
   Start();
   if (skip_) {
      GTEST_SKIP() << "Xvfb did not start";
   }
   MKS_SetUIWindow(console_);
   ASSERT_NE(nullptr, MKS_GetLocalConsole());
   struct {
      uint32 w, h, target, tw, th;
      double factor;
   } cases[] = {
      {1280, 800, 640, 640, 400, 0.5},
      {1024, 768, 800, 800, 600, 0.78125},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(std::to_string(c.w) + " to " + std::to_string(c.target));
      MKSModeInfo m = harness::Mode(c.w, c.h, 32);
      MKSHostOps_SetMode(&m);
      MKSHostOps_SetScaleTargetWidth(MKS_GetLocalConsole(), c.target);
      ASSERT_TRUE(MKSHostOps_IsScaled(MKS_GetLocalConsole()));
      double sx = 0, sy = 0;
      MKSHostOps_GetScaleFactors(MKS_GetLocalConsole(), &sx, &sy);
      EXPECT_EQ(c.factor, sx);
      EXPECT_EQ(c.factor, sy);
      Draw(m);
      MKSHostOps_UpdateRect(0, 0, m.width, m.height);
      MKSHostOps_FlushUpdates();

      TempDir dir;
      std::string raw = dir.path + "/frame.raw", shot = dir.path + "/shot.ppm";
      WriteRaw(raw, m);
      uint32 w = 0, h = 0;
      ASSERT_TRUE(Shoot(shot, &w, &h));
      ASSERT_EQ(c.tw, w);
      ASSERT_EQ(c.th, h);

      // The scaler's own answer for the whole frame.
      std::string libdir = std::string(ZV_BINARY_DIR) + "/pixops";
      ASSERT_TRUE(Raster_ScaleInit(libdir.c_str()));
      MKSHostOpsBackingStore s;
      MKSHostOps_GetServerInfo(&s);
      std::vector<uint8> scaled((size_t)c.tw * c.th * 4);
      ASSERT_TRUE(Raster_Scale(scaled.data(), (int32)c.tw * 4, 32, 24, c.tw, c.th, FALSE, 0,
                               0, (int32)c.tw, (int32)c.th, s.base + m.fbOffset,
                               (int32)m.bytesPerLine, 32, 24, nullptr, (int32)c.w,
                               (int32)c.h, FALSE, c.factor, c.factor, 1));
      Raster_ScaleExit();
      uint32 pw = 0, ph = 0;
      std::vector<uint8> got = ReadPPM(shot, &pw, &ph);
      ASSERT_EQ((size_t)c.tw * c.th * 3, got.size());
      size_t differ = 0;
      std::string first;
      for (uint32 y = 0; y < c.th; y++) {
         for (uint32 x = 0; x < c.tw; x++) {
            const uint8 *g = &got[(y * c.tw + x) * 3];
            const uint8 *e = &scaled[(y * c.tw + x) * 4];
            if ((g[0] != e[2] || g[1] != e[1] || g[2] != e[0]) && differ++ == 0) {
               first = std::to_string(x) + "," + std::to_string(y);
            }
         }
      }
      EXPECT_EQ(0u, differ) << "first at " << first;
      EXPECT_EQ(0, Run(std::string(kOracle) + " box " + raw + " " + std::to_string(c.w) +
                       " " + std::to_string(c.h) + " " + shot + " 2"));
   }
}

/*
 * Video overlays on a display without XVideo adaptors take the software path of a filter
 * above the console: a keyed YV12 video shows on the key pixels only, an unkeyed YUY2 one
 * over its whole box, and moved by 10 pixels it leaves the guest's picture behind.
 */
TEST_F(ConvertFilterX, OverlaysShowAsTheBT601ModelOnTheirPixels)
{
   Start();
   if (skip_) {
      GTEST_SKIP() << "Xvfb did not start";
   }
   MKS_SetUIWindow(console_);
   ASSERT_NE(nullptr, MKS_GetLocalConsole());
   MKSModeInfo m = harness::Mode(320, 200, 32);
   MKSHostOps_SetMode(&m);
   Draw(m);
   const uint32 kKey = 0xFF00FF;
   MKSHostOpsBackingStore s;
   MKSHostOps_GetServerInfo(&s);
   for (uint32 y = 30; y < 78; y++) {
      for (uint32 x = 40; x < 72; x++) {   // the key in the box's left half
         memcpy(s.base + m.fbOffset + y * m.bytesPerLine + x * 4, &kKey, 4);
      }
   }
   MKSHostOps_UpdateRect(0, 0, m.width, m.height);
   MKSHostOps_FlushUpdates();

   struct {
      const char *what;
      uint32 format;
      const char *formatName;
      bool keyed;
      int32 x, y, moveBy;
   } cases[] = {
      {"keyed YV12", RASTER_VIDEO_YV12, "0x32315659", true, 40, 30, 0},
      {"YUY2 moved", RASTER_VIDEO_YUY2, "0x32595559", false, 180, 100, 10},
   };
   uint32 stream = 1;
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      const uint32 vw = 64, vh = 48;
      uint32 size = 0;
      ASSERT_TRUE(RasterComputeVideoAttributes(c.format, vw, vh, &size, nullptr, nullptr));
      std::vector<uint8> video(size);
      uint32 seed = 12345 + stream;
      for (auto &b : video) {
         seed = seed * 1103515245 + 12345;
         b = (uint8)(16 + (seed >> 16) % 220);
      }
      MKSVideoOverlay o{};
      o.enabled = 1;
      o.format = c.format;
      o.flags = c.keyed ? 1 : 0;
      o.colorKey = (int32)kKey;
      o.dataSize = size;
      o.width = o.srcWidth = o.dstWidth = vw;
      o.height = o.srcHeight = o.dstHeight = vh;
      o.dstX = c.x;
      o.dstY = c.y;
      MKSVideoFrame f = {stream, video.data(), &o};
      // The first frame finds the console without video and puts a filter above it.
      MKSHostOps_VideoFlush(&f);
      MKSHostOps_VideoFlush(&f);
      if (c.moveBy != 0) {
         o.dstX += c.moveBy;
         MKSHostOps_VideoFlush(&f);
      }
      MKSHostOps_FlushUpdates();

      TempDir dir;
      std::string raw = dir.path + "/frame.raw", vid = dir.path + "/video.yuv",
                  want = dir.path + "/want.ppm", shot = dir.path + "/shot.ppm";
      WriteRaw(raw, m);
      std::ofstream(vid, std::ios::binary)
         .write(reinterpret_cast<const char *>(video.data()), (std::streamsize)video.size());
      char key[16];
      snprintf(key, sizeof key, "%06x", kKey);
      ASSERT_EQ(0, Run(std::string(kOracle) + " overlay " + raw + " 320 200 " + vid + " " +
                       c.formatName + " 64 48 " + std::to_string(o.dstX) + " " +
                       std::to_string(o.dstY) + " " + (c.keyed ? key : "-") + " " + want));
      uint32 w = 0, h = 0;
      ASSERT_TRUE(Shoot(shot, &w, &h));
      EXPECT_EQ("0", Capture("compare -metric AE " + want + " " + shot + " null: 2>&1"));
      if (getenv("CONVERTFILTER_KEEP_SHOT")) {
         Run("cp " + shot + " " + getenv("CONVERTFILTER_KEEP_SHOT") + std::to_string(stream) +
             ".ppm");
      }
      o.enabled = 0;
      MKSHostOps_VideoFlush(&f);
      MKSHostOps_UpdateRect(0, 0, m.width, m.height);
      MKSHostOps_FlushUpdates();
      stream++;
   }
}

}  // namespace
