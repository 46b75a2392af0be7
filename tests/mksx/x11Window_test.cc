// The X11 window backend and the image canvas against a real X server: the guest frame
// as a person sees it (ImageMagick's import of the console's window against the frame
// written as a PPM), the canvas geometry, the store's segment as ipcs shows it, and
// server-side fills and copies against the raster library's result.
#include "xconsole.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "mks.h"
#include "mksHostOps.h"
#include "mksX.h"
#include "raster.h"
#include "xcanvas.h"

namespace {

// Channels of 0 or 255 only, so every depth shows them exactly; the pattern changes
// from one pixel to the next, so an offset of one pixel or row shows.
void
PatternRGB(uint32 x, uint32 y, uint32 frame, uint8 rgb[3])
{
   uint32 c = (x * 3 + y * 5 + (x / 9) * (y / 7) + frame) % 7 + 1;
   rgb[0] = (c & 4) ? 255 : 0;
   rgb[1] = (c & 2) ? 255 : 0;
   rgb[2] = (c & 1) ? 255 : 0;
}

uint32
Pack(const MKSModeInfo &m, const uint8 rgb[3])
{
   return (rgb[0] ? m.redMask : 0) | (rgb[1] ? m.greenMask : 0) | (rgb[2] ? m.blueMask : 0);
}

void
DrawFrame(const MKSModeInfo &m, uint32 frame)
{
   MKSHostOpsBackingStore s;
   MKSHostOps_GetServerInfo(&s);
   ASSERT_NE(nullptr, s.base);
   uint8 *fb = s.base + m.fbOffset;
   for (uint32 y = 0; y < m.height; y++) {
      for (uint32 x = 0; x < m.width; x++) {
         uint8 rgb[3];
         PatternRGB(x, y, frame, rgb);
         uint32 p = Pack(m, rgb);
         uint8 *at = fb + y * m.bytesPerLine + x * (m.bpp / 8);
         if (m.bpp == 32) {
            memcpy(at, &p, 4);
         } else {
            uint16 q = (uint16)p;
            memcpy(at, &q, 2);
         }
      }
   }
}

void
WritePPM(const std::string &path, uint32 w, uint32 h, uint32 frame)
{
   std::ofstream f(path, std::ios::binary);
   f << "P6\n" << w << " " << h << "\n255\n";
   for (uint32 y = 0; y < h; y++) {
      for (uint32 x = 0; x < w; x++) {
         uint8 rgb[3];
         PatternRGB(x, y, frame, rgb);
         f.write(reinterpret_cast<char *>(rgb), 3);
      }
   }
}

struct TempDir {
   std::string path;
   TempDir()
   {
      char tmpl[] = "/tmp/mksxXXXXXX";
      path = mkdtemp(tmpl) ? tmpl : "/tmp";
   }
   ~TempDir() { XConsole::Run("rm -rf '" + path + "'"); }
};

struct FrameCase {
   XServerVariant server;
   bool tcp;
   uint32 bpp;
   uint32 pitch;    // 0: the core's own
   uint32 offset;
};

class X11WindowFrame : public XConsole, public testing::WithParamInterface<FrameCase> {};

// The console's window shows the guest frame pixel for pixel, the way a person (and
// ImageMagick's import) sees it: through shared memory, plain puts, over TCP, at depth
// 16 and with the frame starting inside the store.
TEST_P(X11WindowFrame, ShowsTheGuestFrame)
{
   const FrameCase &c = GetParam();
   XCONSOLE_BEGIN(c.server, c.tcp);
   MKS_SetUIWindow(console_);
   ASSERT_NE(nullptr, MKS_GetLocalConsole());
   Window child = ChildWindow();
   ASSERT_NE(0u, child);

   MKSModeInfo m{};
   m.width = 320;
   m.height = 200;
   m.bpp = c.bpp;
   uint32 flags = MKS_MODE_BPP_GIVEN;
   if (c.pitch) {
      m.bytesPerLine = c.pitch;
      m.fbOffset = c.offset;
      flags |= MKS_MODE_PITCH_GIVEN | MKS_MODE_OFFSET_GIVEN;
   }
   ASSERT_TRUE(MKS_FillInMode(&m, flags));
   MKSHostOps_SetMode(&m);
   DrawFrame(m, 0);
   MKSHostOps_UpdateRect(0, 0, m.width, m.height);
   MKSHostOps_FlushUpdates();
   // A second frame over the first, in two parts, as updates arrive from the VM.
   DrawFrame(m, 3);
   MKSHostOps_UpdateRect(0, 0, m.width, 120);
   MKSHostOps_UpdateRect(0, 120, m.width, m.height);
   MKSHostOps_FlushUpdates();
   MKSX_Sync();

   XWindowAttributes a;
   ASSERT_TRUE(XGetWindowAttributes(ui_, child, &a));
   EXPECT_EQ(320, a.width);
   EXPECT_EQ(200, a.height);

   TempDir dir;
   std::string want = dir.path + "/want.ppm", shot = dir.path + "/shot.ppm";
   WritePPM(want, m.width, m.height, 3);
   char id[32];
   snprintf(id, sizeof id, "0x%lx", (unsigned long)child);
   ASSERT_EQ(0, Run("import -display " + display_ + " -window " + id + " " + shot));
   std::string ae = Capture("compare -metric AE " + want + " " + shot + " null: 2>&1");
   EXPECT_EQ("0", ae) << c.server.name;
   if (getenv("MKSX_KEEP_SHOT")) {
      Run("cp " + shot + " " + getenv("MKSX_KEEP_SHOT"));
   }
}

const XServerVariant kDepth24 = {"depth24", "1280x1024x24", {"+xinerama"}, ""};
const XServerVariant kDepth16 = {"depth16", "1280x1024x16", {}, ""};
const XServerVariant kNoShmPref = {"noSHM", "1280x1024x24", {}, "mks.noSHM=TRUE"};
const XServerVariant kNoShmServer = {"serverNoSHM", "1280x1024x24",
                                     {"-extension", "MIT-SHM"}, ""};
const XServerVariant kTcp = {"tcp", "1280x1024x24", {"-listen", "tcp"}, ""};

INSTANTIATE_TEST_SUITE_P(
   X11Window, X11WindowFrame,
   testing::Values(FrameCase{kDepth24, false, 32, 0, 0}, FrameCase{kDepth16, false, 16, 0, 0},
                   FrameCase{kNoShmPref, false, 32, 0, 0},
                   FrameCase{kNoShmServer, false, 32, 0, 0},
                   FrameCase{kTcp, true, 32, 0, 0},
                   FrameCase{kDepth24, false, 32, 4096, 8200},
                   FrameCase{kDepth16, false, 16, 4096, 8200}),
   [](const testing::TestParamInfo<FrameCase> &i) {
      return std::string(i.param.server.name) + (i.param.tcp ? "Tcp" : "") +
             (i.param.offset ? "Offset" : "");
   });

class X11WindowStore : public XConsole {};

// The guest store is a System V segment marked for removal, readable by its owner
// only; with shared memory turned off there is none at all.
TEST_F(X11WindowStore, SegmentIsPrivateAndMarkedForRemoval)
{
   XCONSOLE_BEGIN(kDepth24);
   MKSHostOpsBackingStore s;
   MKSHostOps_GetServerInfo(&s);
   ASSERT_GE(s.shmId, 0);
   std::string table = Capture("ipcs -m");
   std::string line;
   std::string id = std::to_string(s.shmId);
   size_t at = 0;
   while ((at = table.find('\n', at)) != std::string::npos) {
      size_t end = table.find('\n', at + 1);
      std::string l = table.substr(at + 1, end == std::string::npos ? end : end - at - 1);
      char key[32], shmid[32], owner[64], perms[16];
      if (sscanf(l.c_str(), "%31s %31s %63s %15s", key, shmid, owner, perms) == 4 &&
          id == shmid) {
         line = l;
         EXPECT_STREQ("700", perms);
      }
      at = end;
   }
   ASSERT_FALSE(line.empty()) << table;
   EXPECT_NE(std::string::npos, line.find("dest")) << line;
}

TEST_F(X11WindowStore, NoSegmentWithSharedMemoryOff)
{
   XCONSOLE_BEGIN(kNoShmPref);
   MKSHostOpsBackingStore s;
   MKSHostOps_GetServerInfo(&s);
   EXPECT_EQ(-1, s.shmId);
   EXPECT_NE(nullptr, s.base);
   MKS_SetUIWindow(console_);
   ASSERT_NE(nullptr, MKS_GetLocalConsole());
}

class X11WindowCanvas : public XConsole {};

// A frame starting inside its store sits inside a larger image: bytes per line 4096
// at offset 8200 and 32 bits per pixel is two rows and two pixels in, so a put at
// (0, 0) reads image position (2, 2); the canvas never owns the store's memory.
TEST_F(X11WindowCanvas, OffsetFrameLiesInsideTheImage)
{
   XCONSOLE_BEGIN(kDepth24);
   ASSERT_TRUE(XInfo_Init(display_.c_str(), nullptr, 0));
   XCanvasMemory *mem = XCanvas_AllocMemory(XCANVAS_MEM_SYSV, "SVGAFB", 4096 * 64);
   ASSERT_NE(nullptr, mem);
   for (int shm = 0; shm < 2; shm++) {
      gXInfo.hasSHM = shm;
      XCanvas *c = XCanvas_CreateForStore(16, 8, 4096, 8200, mem, DefaultRootWindow(ui_));
      ASSERT_NE(nullptr, c);
      EXPECT_EQ(shm ? XCANVAS_SHM_IMAGE : XCANVAS_PLAIN_IMAGE, c->kind);
      EXPECT_EQ(2u, c->xOffset);
      EXPECT_EQ(2u, c->yOffset);
      EXPECT_EQ(20u, c->width);
      EXPECT_EQ(12u, c->height);
      // One marked pixel at the frame's origin comes out at (0, 0) of a pixmap.
      memset(mem->addr, 0, mem->size);
      uint32 mark = 0x00FF8000;
      memcpy(mem->addr + 8200, &mark, 4);
      Pixmap pm = XCreatePixmap(gXInfo.display, DefaultRootWindow(gXInfo.display), 4, 4,
                                gXInfo.visualInfo.depth);
      GC gc = XCreateGC(gXInfo.display, pm, 0, nullptr);
      XCanvas_Put(c, pm, gc, 0, 0, 0, 0, 4, 4);
      XImage *img = XGetImage(gXInfo.display, pm, 0, 0, 4, 4, AllPlanes, ZPixmap);
      ASSERT_NE(nullptr, img);
      EXPECT_EQ(mark, XGetPixel(img, 0, 0) & 0xFFFFFF);
      EXPECT_EQ(0u, XGetPixel(img, 1, 0) & 0xFFFFFF);
      XDestroyImage(img);
      XFreeGC(gXInfo.display, gc);
      XFreePixmap(gXInfo.display, pm);
      XCanvas_Free(c, FALSE);
      mem->addr[0] = 1;  // still the caller's
   }
   XCanvas_FreeMemory(mem);
   XInfo_Exit();
}

// A server that cannot attach the segment costs one logged failure; the canvas falls
// back to plain puts over the same memory and later canvases don't try again.
TEST_F(X11WindowCanvas, FailedAttachFallsBackOnce)
{
   XCONSOLE_BEGIN(kDepth24);
   ASSERT_TRUE(XInfo_Init(display_.c_str(), nullptr, 0));
   ASSERT_TRUE(gXInfo.hasSHM);
   XCanvasMemory *mem = XCanvas_AllocMemory(XCANVAS_MEM_SYSV, "SVGAFB", 64 * 64 * 4);
   ASSERT_NE(nullptr, mem);
   // A segment id the server cannot attach: the removed segment of another allocation.
   XCanvasMemory *gone = XCanvas_AllocMemory(XCANVAS_MEM_SYSV, "gone", 64 * 64 * 4);
   ASSERT_NE(nullptr, gone);
   int realId = mem->shmId;
   mem->shmId = gone->shmId;
   XCanvas_FreeMemory(gone);
   harness::ClearLines();
   XCanvas *c = XCanvas_CreateForStore(64, 64, 256, 0, mem, DefaultRootWindow(ui_));
   ASSERT_NE(nullptr, c);
   EXPECT_EQ(XCANVAS_PLAIN_IMAGE, c->kind);
   EXPECT_FALSE(gXInfo.hasSHM);
   EXPECT_TRUE(harness::Logged("MKSHostOps SHM X server unable to attach, falling back"));
   XCanvas_Free(c, FALSE);
   mem->shmId = realId;
   harness::ClearLines();
   c = XCanvas_CreateForImage(8, 8, 0, 0, TRUE, DefaultRootWindow(ui_));
   ASSERT_NE(nullptr, c);
   EXPECT_EQ(XCANVAS_PLAIN_IMAGE, c->kind);
   EXPECT_FALSE(harness::Logged("unable to attach"));
   XCanvas_Free(c, TRUE);
   XCanvas_FreeMemory(mem);
   XInfo_Exit();
}

extern "C" void XCanvasTest_ForceByteOrder(int order);

// An image that comes out in the other byte order is replaced by the hand-made
// LSBFirst header, which the server still draws right.
TEST_F(X11WindowCanvas, HandMadeHeaderWhenTheImageDoesNotFit)
{
   XCONSOLE_BEGIN(kDepth16);
   ASSERT_TRUE(XInfo_Init(display_.c_str(), nullptr, 0));
   harness::ClearLines();
   XCanvasTest_ForceByteOrder(MSBFirst);
   XCanvas *c = XCanvas_CreateForImage(8, 8, 0, 0, FALSE, DefaultRootWindow(ui_));
   XCanvasTest_ForceByteOrder(-1);
   ASSERT_NE(nullptr, c);
   EXPECT_EQ(XCANVAS_HANDMADE_IMAGE, c->kind);
   EXPECT_EQ(LSBFirst, c->image->byte_order);
   EXPECT_TRUE(harness::Logged("MKSHostOps XCreateImage failed"));
   uint16 red = 0xF800;
   memcpy(c->memory->addr, &red, 2);
   Pixmap pm = XCreatePixmap(gXInfo.display, DefaultRootWindow(gXInfo.display), 2, 1, 16);
   GC gc = XCreateGC(gXInfo.display, pm, 0, nullptr);
   XCanvas_Put(c, pm, gc, 0, 0, 0, 0, 2, 1);
   XImage *img = XGetImage(gXInfo.display, pm, 0, 0, 2, 1, AllPlanes, ZPixmap);
   ASSERT_NE(nullptr, img);
   EXPECT_EQ(0xF800u, XGetPixel(img, 0, 0));
   XDestroyImage(img);
   XFreeGC(gXInfo.display, gc);
   XFreePixmap(gXInfo.display, pm);
   XCanvas_Free(c, TRUE);
   XInfo_Exit();
}

class X11WindowServerOps : public XConsole {};

// Fills and copies the server does for all sixteen raster operations leave the window
// as the raster library leaves its frame buffer.
TEST_F(X11WindowServerOps, FillsAndCopiesMatchTheRasterLibrary)
{
   XCONSOLE_BEGIN(kDepth24);
   MKS_SetUIWindow(console_);
   MKSHostOpsBackend *lc = MKS_GetLocalConsole();
   ASSERT_NE(nullptr, lc);
   MKSModeInfo m{};
   m.width = 64;
   m.height = 32;
   m.bpp = 32;
   ASSERT_TRUE(MKS_FillInMode(&m, MKS_MODE_BPP_GIVEN));
   MKSHostOps_SetMode(&m);
   Window child = ChildWindow();
   // The exposures of the new window are redrawn from the store before the server
   // draws on its own, or they would paint over its fills.
   MKSX_Sync();
   MKSX_ProcessEvents();
   std::vector<uint8> model(m.bytesPerLine * m.height);
   for (uint32 rop = 0; rop < 16; rop++) {
      SCOPED_TRACE(rop);
      DrawFrame(m, rop);
      MKSHostOpsBackingStore s;
      MKSHostOps_GetServerInfo(&s);
      memcpy(model.data(), s.base + m.fbOffset, model.size());
      MKSHostOps_UpdateRect(0, 0, m.width, m.height);
      MKSHostOps_FlushUpdates();
      uint32 pixel = 0x5A3C96 ^ (rop * 0x111111);
      ASSERT_TRUE(lc->fillRect(lc, m.fbOffset, m.bytesPerLine, pixel, rop, 3, 2, 20, 9));
      Raster_ROPFillRect(model.data(), m.bytesPerLine, 4, pixel, rop, 3, 2, 20, 9);
      ASSERT_TRUE(lc->copyRect(lc, m.fbOffset, m.bytesPerLine, 5, 4, rop, m.fbOffset,
                               m.bytesPerLine, 30, 10, 25, 17));
      Raster_ROPCopyRect(model.data(), m.bytesPerLine, model.data(), m.bytesPerLine, 4, 5, 4,
                         rop, 30, 10, 25, 17);
      XSync(gXInfo.display, False);
      XImage *img = XGetImage(ui_, child, 0, 0, m.width, m.height, AllPlanes, ZPixmap);
      ASSERT_NE(nullptr, img);
      int bad = 0;
      for (uint32 y = 0; y < m.height && bad < 3; y++) {
         for (uint32 x = 0; x < m.width && bad < 3; x++) {
            uint32 want;
            memcpy(&want, &model[y * m.bytesPerLine + x * 4], 4);
            uint32 got = XGetPixel(img, x, y);
            if ((want & 0xFFFFFF) != (got & 0xFFFFFF)) {
               ADD_FAILURE() << "(" << x << ", " << y << ") want " << std::hex << want
                             << " got " << got;
               bad++;
            }
         }
      }
      XDestroyImage(img);
   }
   // Off the visible frame, or below it, the server is not asked.
   EXPECT_FALSE(lc->fillRect(lc, m.fbOffset + 4, m.bytesPerLine, 0, 3, 0, 0, 1, 1));
   EXPECT_FALSE(lc->fillRect(lc, m.fbOffset, m.bytesPerLine, 0, 3, 0, m.height, 1, 1));
   EXPECT_FALSE(lc->copyRect(lc, m.fbOffset + 4, m.bytesPerLine, 0, 0, 3, m.fbOffset,
                             m.bytesPerLine, 0, 0, 1, 1));
}


class X11WindowColormap : public XConsole {};

// A colour-mapped guest on an 8-bit PseudoColor server shows its palette through the
// console's private colormap at the server's bits per colour, and a palette longer
// than the colormap stores only the cells the colormap has.
TEST_F(X11WindowColormap, EightBitGuestShowsItsPalette)
{
   XCONSOLE_BEGIN({"pc8", "1280x1024x8", {}, ""});
   MKS_SetUIWindow(console_);
   ASSERT_NE(nullptr, MKS_GetLocalConsole());
   Window child = ChildWindow();
   MKSModeInfo m{};
   m.width = 64;
   m.height = 48;
   m.bpp = 8;
   ASSERT_TRUE(MKS_FillInMode(&m, MKS_MODE_BPP_GIVEN));
   ASSERT_EQ(MKS_MODE_KIND_COLORMAPPED, m.kind);
   MKSHostOps_SetMode(&m);
   std::vector<MKSHostOpsColor> pal(300);
   for (uint32 i = 0; i < pal.size(); i++) {
      // Guest components carry the server's bits per colour (8 on Xvfb).
      pal[i] = {(uint16)((i * 37) & 0xFF), (uint16)((255 - i) & 0xFF), (uint16)((i * 91) & 0xFF)};
   }
   MKSHostOps_SetColormapEntries(pal.data(), pal.size());
   MKSHostOpsBackingStore s;
   MKSHostOps_GetServerInfo(&s);
   for (uint32 y = 0; y < m.height; y++) {
      for (uint32 x = 0; x < m.width; x++) {
         s.base[m.fbOffset + y * m.bytesPerLine + x] = (uint8)((x * 5 + y * 3) & 0xFF);
      }
   }
   MKSHostOps_UpdateRect(0, 0, m.width, m.height);
   MKSHostOps_FlushUpdates();
   MKSX_Sync();

   XWindowAttributes a;
   ASSERT_TRUE(XGetWindowAttributes(ui_, child, &a));
   Visual *v = a.visual;
   int bits = v->bits_per_rgb;
   ASSERT_NE((Colormap)None, a.colormap);
   // The cells as the server keeps them: each 16-bit component cut to its bits.
   std::vector<XColor> cells(256);
   for (uint32 i = 0; i < 256; i++) {
      cells[i].pixel = i;
   }
   XQueryColors(ui_, a.colormap, cells.data(), 256);
   ASSERT_EQ(8, bits);
   for (uint32 i = 0; i < 256; i++) {
      EXPECT_EQ(pal[i].red * 0x101, cells[i].red) << i;
      EXPECT_EQ(pal[i].green * 0x101, cells[i].green) << i;
      EXPECT_EQ(pal[i].blue * 0x101, cells[i].blue) << i;
   }
   // What a person sees: import of the window, through its colormap.
   TempDir dir;
   std::string want = dir.path + "/want.ppm", shot = dir.path + "/shot.ppm";
   {
      std::ofstream f(want, std::ios::binary);
      f << "P6\n" << m.width << " " << m.height << "\n255\n";
      for (uint32 y = 0; y < m.height; y++) {
         for (uint32 x = 0; x < m.width; x++) {
            const XColor &c = cells[(x * 5 + y * 3) & 0xFF];
            uint8 rgb[3] = {(uint8)(c.red >> 8), (uint8)(c.green >> 8), (uint8)(c.blue >> 8)};
            f.write(reinterpret_cast<char *>(rgb), 3);
         }
      }
   }
   char id[32];
   snprintf(id, sizeof id, "0x%lx", (unsigned long)child);
   ASSERT_EQ(0, Run("import -display " + display_ + " -window " + id + " " + shot));
   EXPECT_EQ("0", Capture("compare -metric AE " + want + " " + shot + " null: 2>&1"));
}


class X11WindowCursor : public XConsole, public ::testing::WithParamInterface<bool> {};

const XServerVariant kDepth24NoHostCursor = {"depth24", "1280x1024x24", {"+xinerama"},
                                             "mks.noHostCursor=TRUE"};

// Guest cursors drawn in the window equal the raster library's drawing into the frame:
// the colour cursor through its AND and XOR pixmaps, the alpha cursor composited in
// its own canvas; a second colour cursor of the same size reuses the pixmaps. Ungrabbed,
// the guest cursor is drawn only where the host pointer may not show it
// ("mks.noHostCursor"); otherwise the window keeps the frame.
TEST_P(X11WindowCursor, DrawnAsTheRasterLibraryDrawsThem)
{
   const bool drawn = GetParam();
   if (drawn) {
      XCONSOLE_BEGIN(kDepth24NoHostCursor);
   } else {
      XCONSOLE_BEGIN(kDepth24);
   }
   MKS_SetUIWindow(console_);
   MKSHostOpsBackend *lc = MKS_GetLocalConsole();
   ASSERT_NE(nullptr, lc);
   MKSModeInfo m = harness::Mode(64, 48, 32);
   MKSHostOps_SetMode(&m);
   Window child = ChildWindow();
   MKSX_Sync();
   MKSX_ProcessEvents();
   const uint32 cw = 12, ch = 10;
   std::vector<uint32> andMask(cw * ch), xorMask(cw * ch), argb(cw * ch);
   for (uint32 i = 0; i < cw * ch; i++) {
      andMask[i] = (i % 3 == 0) ? 0xFFFFFF : 0;
      xorMask[i] = (i * 0x10305) & 0xFFFFFF;
      uint32 a = (i * 23) & 0xFF;
      // Premultiplied: no channel above the alpha.
      argb[i] = a << 24 | ((a * 3 / 4) << 16) | ((a / 2) << 8) | (a / 5);
   }
   for (int type = 0; type < 2; type++) {
      SCOPED_TRACE(type);
      DrawFrame(m, type + 1);
      MKSHostOps_UpdateRect(0, 0, m.width, m.height);
      MKSHostOps_FlushUpdates();
      SVGACursorData c{};
      c.type = type;
      c.width = cw;
      c.height = ch;
      if (type == SVGA_CURSOR_TYPE_COLOR) {
         c.u.color.depth = 24;
         c.u.color.bpp = 32;
         c.u.color.andMask = reinterpret_cast<const uint8 *>(andMask.data());
         c.u.color.xorMask = reinterpret_cast<const uint8 *>(xorMask.data());
      } else {
         c.u.alpha.image = argb.data();
      }
      lc->defineCursor(lc, &c);
      if (type == SVGA_CURSOR_TYPE_COLOR) {
         lc->defineCursor(lc, &c);   // same size again: the pixmaps stay
      }
      RasterCursorClip clip = {20, 15, (int32)cw, (int32)ch, 0, 0};
      lc->showCursor(lc, clip.dstX, clip.dstY, clip.width, clip.height, 0, 0);
      MKSHostOpsBackingStore s;
      MKSHostOps_GetServerInfo(&s);
      std::vector<uint8> model(s.base + m.fbOffset, s.base + m.fbOffset + m.bytesPerLine * m.height);
      if (drawn) {
         Raster_DrawCursor(model.data(), &m, nullptr, 0, &c, &clip);
      }
      MKSX_Sync();
      XImage *img = XGetImage(ui_, child, 0, 0, m.width, m.height, AllPlanes, ZPixmap);
      ASSERT_NE(nullptr, img);
      int bad = 0;
      for (uint32 y = 0; y < m.height && bad < 3; y++) {
         for (uint32 x = 0; x < m.width && bad < 3; x++) {
            uint32 want;
            memcpy(&want, &model[y * m.bytesPerLine + x * 4], 4);
            uint32 got = XGetPixel(img, x, y);
            if ((want & 0xFFFFFF) != (got & 0xFFFFFF)) {
               ADD_FAILURE() << "(" << x << ", " << y << ") want " << std::hex << want
                             << " got " << got;
               bad++;
            }
         }
      }
      XDestroyImage(img);
   }
   lc->defineCursor(lc, nullptr);
}
INSTANTIATE_TEST_SUITE_P(HostCursor, X11WindowCursor, ::testing::Values(false, true),
                         [](const auto &i) { return i.param ? "noHostCursor" : "shown"; });


class X11WindowWatermark : public XConsole {};

// With a visible watermark an update shows the frame around it and the picture
// composited over the frame inside it; fills and copies are left to the forwarding
// node while it shows.
TEST_F(X11WindowWatermark, ComposedOverTheFrame)
{
   XCONSOLE_BEGIN(kDepth24);
   MKS_SetUIWindow(console_);
   MKSHostOpsBackend *lc = MKS_GetLocalConsole();
   ASSERT_NE(nullptr, lc);
   MKSModeInfo m = harness::Mode(64, 48, 32);
   MKSHostOps_SetMode(&m);
   Window child = ChildWindow();
   MKSX_Sync();
   MKSX_ProcessEvents();
   const uint32 ww = 16, wh = 8;
   std::vector<uint32> pic(ww * wh);
   for (uint32 i = 0; i < ww * wh; i++) {
      uint32 a = 0x80 + (i & 0x7F);
      pic[i] = a << 24 | (a << 16) | ((a / 2) << 8) | (i & 0x3F);
   }
   lc->setWatermark(lc, 0, ww, wh, pic.data());
   lc->drawWatermark(lc, 0, 10, 12, 0.5f);
   EXPECT_FALSE(lc->fillRect(lc, m.fbOffset, m.bytesPerLine, 0, 3, 0, 0, 4, 4));
   DrawFrame(m, 5);
   MKSHostOpsBackingStore s;
   MKSHostOps_GetServerInfo(&s);
   std::vector<uint8> model(s.base + m.fbOffset, s.base + m.fbOffset + m.bytesPerLine * m.height);
   // An update that covers part of the watermark and the frame beside it.
   lc->updateRect(lc, 4, 14, 20, 30);
   lc->flush(lc);
   lc->sync(lc);
   MKSX_Sync();
   // The clipped part of the picture: (10, 14)-(20, 20) of the window, picture (0, 2).
   Raster_AlphaBlend(model.data(), 10, 14, m.bytesPerLine,
                     reinterpret_cast<const uint8 *>(pic.data()), 0, 2, ww * 4, 10, 6, 24, 32,
                     3, 1, (uint32)(0.5f * 255 + 0.5f), 0, FALSE);
   XImage *img = XGetImage(ui_, child, 0, 0, m.width, m.height, AllPlanes, ZPixmap);
   ASSERT_NE(nullptr, img);
   int bad = 0;
   for (uint32 y = 14; y < 30 && bad < 3; y++) {
      for (uint32 x = 4; x < 20 && bad < 3; x++) {
         uint32 want;
         memcpy(&want, &model[y * m.bytesPerLine + x * 4], 4);
         uint32 got = XGetPixel(img, x, y);
         if ((want & 0xFFFFFF) != (got & 0xFFFFFF)) {
            ADD_FAILURE() << "(" << x << ", " << y << ") want " << std::hex << want << " got "
                          << got;
            bad++;
         }
      }
   }
   XDestroyImage(img);
   // Hidden again (alpha 0): the server fills once more.
   lc->drawWatermark(lc, 0, 10, 12, 0.0f);
   EXPECT_TRUE(lc->fillRect(lc, m.fbOffset, m.bytesPerLine, 0, 3, 0, 0, 4, 4));
   lc->setWatermark(lc, 0, 0, 0, nullptr);
}

}  // namespace
