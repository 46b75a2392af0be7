// Raster operations against the X server (Xvfb), copies against numpy slice assignment,
// bitmap expansion against Pillow, and the edge cases callers rely on.
#include "raster.h"
#include "rasterInt.h"
#include "rasterTestUtil.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "xvfb.h"

using rastertest::RandomBytes;
using rastertest::ScratchDir;

namespace {

// An Xvfb of its own on a free display, stopped with the fixture.
class Xvfb {
public:
   // Runs the server with one 64x64 screen of the given depth, so the default visual that Upload
   // takes from screen 0 has the depth being tested. False means that the server or the connection
   // failed; dpy() is then still null, so a test must assert the result before it draws.
   bool Start(int depth)
   {
      if (!server_.Start("64x64x" + std::to_string(depth))) {
         return false;
      }
      dpy_ = XOpenDisplay(server_.Display().c_str());
      return dpy_ != nullptr;
   }
   ~Xvfb()
   {
      // The destructor body runs before the members are destroyed, so the connection closes while
      // server_ still has its process. After a failed Start the pointer is null and there is
      // nothing to close.
      if (dpy_ != nullptr) {
         XCloseDisplay(dpy_);
      }
   }
   Display *dpy() const { return dpy_; }

private:
   XvfbServer server_;
   Display *dpy_ = nullptr;
};

// The shell builtin reports through its exit status whether the program is on the PATH, so a
// machine without it skips the comparison instead of failing it.
bool
HaveXvfb()
{
   int st;
   oracle::Shell("command -v Xvfb >/dev/null", &st);
   return st == 0;
}

// Uploads bytes (w x h pixels of the server's pixmap format) into a new pixmap.
Pixmap
Upload(Display *dpy, int depth, int w, int h, std::vector<uint8_t> &bytes, int pitch)
{
   // The caller owns the returned pixmap and releases it with XFreePixmap.
   Window root = DefaultRootWindow(dpy);
   Pixmap pm = XCreatePixmap(dpy, root, w, h, depth);
   // The image wraps the caller's bytes without copying them. The 32 is the row padding in bits,
   // so the pitch has to be a multiple of 4 bytes: the 40-pixel rows used here take 40, 80 or 160.
   XImage *img = XCreateImage(dpy, DefaultVisual(dpy, 0), depth, ZPixmap, 0,
                              (char *)bytes.data(), w, h, 32, pitch);
   // XCreateImage fills in the server's byte order. The buffers hold pixels low byte first, so the
   // field is set to that and Xlib swaps if the server differs.
   img->byte_order = LSBFirst;
   GC gc = XCreateGC(dpy, pm, 0, nullptr);
   XPutImage(dpy, pm, gc, img, 0, 0, 0, 0, w, h);
   // XDestroyImage frees the data pointer along with the structure, which would free storage that
   // belongs to the vector.
   img->data = nullptr;   // ours
   XDestroyImage(img);
   XFreeGC(dpy, gc);
   return pm;
}

// Returns pixels row by row, pixel (x, y) at index y * w + x, the same order as Pixels, so the two
// vectors compare directly. XGetImage waits for its reply, so the drawing requests sent before it
// have been carried out and no XSync is needed.
std::vector<uint32_t>
ReadBack(Display *dpy, Pixmap pm, int w, int h, int bpp)
{
   XImage *img = XGetImage(dpy, pm, 0, 0, w, h, AllPlanes, ZPixmap);
   std::vector<uint32_t> v;
   for (int y = 0; y < h; y++) {
      for (int x = 0; x < w; x++) {
         v.push_back((uint32_t)XGetPixel(img, x, y));
      }
   }
   XDestroyImage(img);
   return v;
}

// Copies the bpp bytes of each pixel into the low end of a zeroed word, which suits a
// little-endian host: the bytes 34 12 at 2 bytes per pixel give 0x1234. memcpy also copes with
// 3-byte pixels, which have no aligned address. The mask removes bits that carry no colour.
std::vector<uint32_t>
Pixels(const std::vector<uint8_t> &buf, int w, int h, int pitch, int bpp, uint32_t mask)
{
   std::vector<uint32_t> v;
   for (int y = 0; y < h; y++) {
      for (int x = 0; x < w; x++) {
         uint32_t p = 0;
         memcpy(&p, &buf[y * pitch + x * bpp], bpp);
         v.push_back(p & mask);
      }
   }
   return v;
}

} // namespace

// Every code at 1, 2 and 4 bytes per pixel: the X server's fill and copy with that GC
// function, from the same start bytes, read back with XGetImage.
TEST(RasterOpsX, FillAndCopyMatchTheXServerForEveryCode)
{
   if (!HaveXvfb()) {
      GTEST_SKIP() << "Xvfb is not installed";
   }
   for (int depth : {8, 16, 24}) {
      SCOPED_TRACE("depth " + std::to_string(depth));
      // The screen depth is fixed when a server starts, so each depth gets a server of its own,
      // stopped at the end of the loop body.
      Xvfb x;
      ASSERT_TRUE(x.Start(depth));
      Display *dpy = x.dpy();
      const int w = 40, h = 24, bpp = depth == 8 ? 1 : depth == 16 ? 2 : 4;
      const int pitch = w * bpp;
      // Depth 24 sits in 4 bytes, so its mask is written out: the general formula would shift a
      // 32-bit value by 32, which is undefined. Depths 8 and 16 give 0xFF and 0xFFFF.
      const uint32_t mask = depth == 24 ? 0xFFFFFF : (1u << (8 * bpp)) - 1;
      for (uint32_t rop = 0; rop < 16; rop++) {
         SCOPED_TRACE("rop " + std::to_string(rop));
         std::vector<uint8_t> start = RandomBytes(pitch * h, 100 + rop);
         std::vector<uint8_t> srcBytes = RandomBytes(pitch * h, 200 + rop);
         if (depth == 24) {
            // Byte 3 of each 4-byte pixel is outside the 24 colour bits, so it starts as 0 on both
            // sides.
            for (int i = 3; i < pitch * h; i += 4) {
               start[i] = srcBytes[i] = 0;
            }
         }
         // Cut to the depth: 0x96 at 8 bits, 0x3C96 at 16 and the whole value at 24.
         const uint32_t pixel = 0x5A3C96 & mask;

         std::vector<uint8_t> up = start;
         Pixmap pm = Upload(dpy, depth, w, h, up, pitch);
         XGCValues gv;
         // The code goes to the server unchanged, so the test also requires the library's
         // numbering 0 to 15 to be that of the X GC functions, where 3 is GXcopy and 5 is GXnoop.
         gv.function = (int)rop;
         gv.foreground = pixel;
         // Without this, each XCopyArea would queue a GraphicsExpose or NoExpose event that nobody
         // reads.
         gv.graphics_exposures = False;
         GC gc = XCreateGC(dpy, pm, GCFunction | GCForeground | GCGraphicsExposures, &gv);
         XFillRectangle(dpy, pm, gc, 3, 2, 29, 17);
         std::vector<uint32_t> theirs = ReadBack(dpy, pm, w, h, bpp);
         std::vector<uint8_t> ours = start;
         Raster_ROPFillRect(ours.data(), pitch, bpp, pixel, rop, 3, 2, 29, 17);
         std::vector<uint32_t> oursPx = Pixels(ours, w, h, pitch, bpp, mask);
         for (auto &p : theirs) {
            p &= mask;
         }
         EXPECT_EQ(oursPx, theirs) << "fill";

         std::vector<uint8_t> up2 = start, upSrc = srcBytes;
         Pixmap dstPm = Upload(dpy, depth, w, h, up2, pitch);
         Pixmap srcPm = Upload(dpy, depth, w, h, upSrc, pitch);
         // Xlib takes source corner, size, then destination corner, while Raster_ROPCopyRect takes
         // source corner, code, destination corner, then size. Both calls move 31x19 pixels from
         // (5, 1) to (2, 4), inside the 40x24 pixmaps.
         XCopyArea(dpy, srcPm, dstPm, gc, 5, 1, 31, 19, 2, 4);
         theirs = ReadBack(dpy, dstPm, w, h, bpp);
         for (auto &p : theirs) {
            p &= mask;
         }
         ours = start;
         Raster_ROPCopyRect(ours.data(), pitch, srcBytes.data(), pitch, bpp, 5, 1, rop, 2,
                            4, 31, 19);
         EXPECT_EQ(Pixels(ours, w, h, pitch, bpp, mask), theirs) << "copy";
         XFreeGC(dpy, gc);
         XFreePixmap(dpy, pm);
         XFreePixmap(dpy, dstPm);
         XFreePixmap(dpy, srcPm);
      }
   }
}

// 3-byte pixels: every code against the python model, for fills and copies.
TEST(RasterOps, ThreeBytePixelsEqualThePythonModel)
{
   // A case is 5 rows of 27 bytes, so n is 135.
   const int w = 9, h = 5, pitch = 3 * w, n = pitch * h;
   ScratchDir dir;
   std::string json = "[";
   std::vector<uint8_t> dst, src;
   for (uint32_t rop = 0; rop < 16; rop++) {
      // All cases go into one JSON list and one pair of binary files, so the model runs once for
      // the 16 codes. A case's bytes are found by position: code rop starts at rop * n in dst and
      // src.
      json += (rop ? "," : "") + std::string("{\"w\":9,\"h\":5,\"pixel\":1122867,\"rop\":") +
              std::to_string(rop) + "}";
      auto d = RandomBytes(n, rop), s = RandomBytes(n, 50 + rop);
      dst.insert(dst.end(), d.begin(), d.end());
      src.insert(src.end(), s.begin(), s.end());
   }
   dir.WriteText("cases.json", json + "]");
   dir.Write("dst.bin", dst);
   dir.Write("src.bin", src);
   ASSERT_TRUE(dir.Model("rop"));
   auto expect = dir.Read("out.bin");
   // The model writes two images for a case, the fill and then the copy. For code 3 the fill is at
   // 6 * 135 = 810 and the copy at 7 * 135 = 945.
   ASSERT_EQ(expect.size(), 2 * dst.size());
   for (uint32_t rop = 0; rop < 16; rop++) {
      // Fill and copy each start from an untouched copy of the same destination bytes.
      std::vector<uint8_t> a(dst.begin() + rop * n, dst.begin() + (rop + 1) * n), b = a;
      Raster_ROPFillRect(a.data(), pitch, 3, 1122867, rop, 0, 0, w, h);   // 0x112233
      EXPECT_TRUE(std::equal(a.begin(), a.end(), expect.begin() + 2 * rop * n))
         << "fill rop " << rop;
      Raster_ROPCopyRect(b.data(), pitch, &src[rop * n], pitch, 3, 0, 0, rop, 0, 0, w, h);
      EXPECT_TRUE(std::equal(b.begin(), b.end(), expect.begin() + (2 * rop + 1) * n))
         << "copy rop " << rop;
   }
}

// Moves inside one buffer in all eight directions and by one pixel, with both copy
// operations and the wide path on and off, equal numpy's slice assignment.
TEST(RasterOps, OverlappingMovesEqualNumpySliceAssignment)
{
   struct Case {
      int pitch, rows, bpp, sx, sy, dx, dy, w, h;
      bool xorRop;
   };
   std::vector<Case> cases;
   // The sign of the move decides which end a copy has to start from so that it does not overwrite
   // source pixels before reading them, so both signs occur on both axes.
   const int moves[][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}, {3, 2}, {-3, 2}, {3, -2}, {-3, -2}};
   for (int bpp : {1, 2, 3, 4}) {
      for (auto &m : moves) {
         for (bool x : {false, true}) {
            // 20 rows of 12 pixels, sizes over the wide-path thresholds.
            cases.push_back({24 * bpp + 8, 26, bpp, 4, 3, 4 + m[0], 3 + m[1], 12, 20, x});
         }
      }
   }
   // Destination alignments 0-7 and the thresholds, non-overlapping but in one buffer.
   for (int a = 0; a < 8; a++) {
      // 32 bytes by 16 rows is the smallest size here for the wide path, and dx runs from 80 to 87
      // to give the destination each offset within 8 bytes.
      cases.push_back({160, 40, 1, 0, 0, 80 + a, 20, 32, 16, false});
   }
   // One byte too narrow for the wide path, then 8 pixels of 4 bytes, which is wide enough, but
   // one row too low.
   cases.push_back({160, 40, 1, 0, 0, 83, 20, 31, 16, false});
   cases.push_back({160, 40, 4, 0, 0, 21, 21, 8, 15, false});

   ScratchDir dir;
   std::string json = "[";
   std::vector<uint8_t> in;
   for (size_t i = 0; i < cases.size(); i++) {
      const Case &c = cases[i];
      char buf[200];
      snprintf(buf, sizeof buf,
               "%s{\"pitch\":%d,\"rows\":%d,\"bpp\":%d,\"sx\":%d,\"sy\":%d,\"dx\":%d,"
               "\"dy\":%d,\"w\":%d,\"h\":%d,\"rop\":\"%s\"}",
               i ? "," : "", c.pitch, c.rows, c.bpp, c.sx, c.sy, c.dx, c.dy, c.w, c.h,
               c.xorRop ? "xor" : "copy");
      json += buf;
      auto bytes = RandomBytes(c.pitch * c.rows, (uint32_t)i);
      in.insert(in.end(), bytes.begin(), bytes.end());
   }
   dir.WriteText("cases.json", json + "]");
   dir.Write("in.bin", in);
   ASSERT_TRUE(dir.Model("copy"));
   std::vector<uint8_t> expect = dir.Read("out.bin");
   ASSERT_EQ(expect.size(), in.size());

   for (int wide : {0, 1}) {
      // The switch is a global of the library. The expected bytes are the same for both settings,
      // since the wide path may change how a copy is done but not its result.
      rasterops_mmx = wide;
      size_t off = 0;
      for (size_t i = 0; i < cases.size(); i++) {
         const Case &c = cases[i];
         size_t n = (size_t)c.pitch * c.rows;
         // A fresh copy of the input for each run, because the move changes the buffer it reads
         // from.
         std::vector<uint8_t> buf(in.begin() + off, in.begin() + off + n);
         if (c.xorRop) {
            Raster_ROPCopyRect(buf.data(), c.pitch, buf.data(), c.pitch, c.bpp, c.sx, c.sy,
                               RASTER_ROP_XOR, c.dx, c.dy, c.w, c.h);
         } else {
            Raster_CopyRect(buf.data(), c.pitch, buf.data(), c.pitch, c.bpp, c.sx, c.sy,
                            c.dx, c.dy, c.w, c.h);
            // Code 3 of the raster-operation copy is the plain copy.
            std::vector<uint8_t> viaRop(in.begin() + off, in.begin() + off + n);
            Raster_ROPCopyRect(viaRop.data(), c.pitch, viaRop.data(), c.pitch, c.bpp, c.sx,
                               c.sy, RASTER_ROP_COPY, c.dx, c.dy, c.w, c.h);
            EXPECT_EQ(viaRop, buf) << "case " << i;
         }
         EXPECT_TRUE(std::equal(buf.begin(), buf.end(), expect.begin() + off))
            << "case " << i << " wide " << wide;
         off += n;
      }
   }
   // Put back so that later tests start with the wide path off.
   rasterops_mmx = 0;
}

// The decision and the row plan are checked apart from any copying, since a correct copy would not
// show which path made it.
TEST(RasterOps, WidePathConditionsAndRowPlan)
{
   std::vector<uint8_t> src(64 * 4 * 40), dst(64 * 4 * 40 + 16);
   rasterops_mmx = 1;
   // Rounds up to a multiple of 8 and adds 3. For an address that is 5 mod 8 the first part adds
   // 3, giving 0 mod 8. At most 10 bytes are skipped, within the 16 spare bytes of dst.
   uint8_t *d3 = dst.data() + (8 - (uintptr_t)dst.data() % 8) % 8 + 3;   // 3 mod 8
   EXPECT_TRUE(RasterCopyTakesWidePath(d3, 256, src.data(), 256, 4, 0, 0, 0, 0, 64, 16));
   // Width counts in bytes: 31 one-byte pixels are too few, while the 64 four-byte pixels above
   // make 256. The next call has the width but 15 rows instead of 16.
   EXPECT_FALSE(RasterCopyTakesWidePath(d3, 256, src.data(), 256, 1, 0, 0, 0, 0, 31, 16));
   EXPECT_FALSE(RasterCopyTakesWidePath(d3, 256, src.data(), 256, 4, 0, 0, 0, 0, 64, 15));
   rasterops_mmx = 0;
   EXPECT_FALSE(RasterCopyTakesWidePath(d3, 256, src.data(), 256, 4, 0, 0, 0, 0, 64, 16));

   // 256 bytes to an address 3 mod 8: a 5-byte head, then (251 / 8) mod 4 = 3 units,
   // 251 / 32 = 7 blocks and a 3-byte tail.
   RasterWidePlan p = RasterWideRowPlan(3, 256);
   EXPECT_EQ(p.head, 5u);
   EXPECT_EQ(p.units, 3u);
   EXPECT_EQ(p.blocks, 7u);
   EXPECT_EQ(p.tail, 3u);
   EXPECT_EQ(p.head + 8 * p.units + 32 * p.blocks + p.tail, 256u);
   // The head is the distance to the next multiple of 8, (8 - a) mod 8, so an aligned address
   // needs none and address 1 needs 7 bytes.
   const uint32_t heads[8] = {0, 7, 6, 5, 4, 3, 2, 1};
   for (uintptr_t a = 0; a < 8; a++) {
      EXPECT_EQ(RasterWideRowPlan(a, 64).head, heads[a]);
   }
}

// Checks codes that must draw nothing, the equality of the copy code with the plain fill, empty
// sizes, byte order and row stepping.
TEST(RasterOps, CodesThatLeaveTheDestinationAndTheCopyCode)
{
   const int w = 7, h = 4;
   for (int bpp = 1; bpp <= 4; bpp++) {
      int pitch = w * bpp;
      auto start = RandomBytes(pitch * h, bpp), src = RandomBytes(pitch * h, 9);
      // 5 is the code that keeps the destination; 16 and 99 lie past the last code. The buffer
      // goes from the fill to the copy without a reset, since both must leave it as it was.
      for (uint32_t rop : {5u, 16u, 99u}) {
         auto b = start;
         Raster_ROPFillRect(b.data(), pitch, bpp, 0x12345678, rop, 0, 0, w, h);
         EXPECT_EQ(b, start) << rop;
         Raster_ROPCopyRect(b.data(), pitch, src.data(), pitch, bpp, 0, 0, rop, 0, 0, w, h);
         EXPECT_EQ(b, start) << rop;
      }
      auto a = start, b = start;
      Raster_ROPFillRect(a.data(), pitch, bpp, 0xA1B2C3D4, RASTER_ROP_COPY, 1, 1, 5, 2);
      Raster_FillRect(b.data(), pitch, bpp, 0xA1B2C3D4, 1, 1, 5, 2);
      EXPECT_EQ(a, b);
      // A width or height of 0 draws nothing.
      b = start;
      // The fill has width 0 with a full height, and the copy has height 0 with a full width, so
      // each dimension is tried alone.
      Raster_FillRect(b.data(), pitch, bpp, 0, 0, 0, 0, h);
      Raster_CopyRect(b.data(), pitch, src.data(), pitch, bpp, 0, 0, 0, 0, w, 0);
      EXPECT_EQ(b, start);
   }
   uint8_t px[6] = {0};
   // A 3-byte pixel is stored low byte first, so 0xAABBCC lies in memory as CC BB AA.
   Raster_FillRect(px, 6, 3, 0xAABBCC, 0, 0, 2, 1);
   EXPECT_EQ(std::vector<uint8_t>(px, px + 6),
             (std::vector<uint8_t>{0xCC, 0xBB, 0xAA, 0xCC, 0xBB, 0xAA}));
   // Rows of 2- and 4-byte pixels step by the pitch rounded down to the pixel size.
   std::vector<uint8_t> rows(3 * 9, 0);
   // With a pitch of 9 and 4-byte pixels, rows start 8 bytes apart. Rows 1 and 2 therefore fill
   // bytes 8-11 and 16-19; steps of 9 would have set bytes 12 and 20, which are checked to be 0.
   Raster_FillRect(rows.data(), 9, 4, 0xFFFFFFFF, 0, 1, 1, 2);
   EXPECT_EQ(rows[8], 0xFF);
   EXPECT_EQ(rows[19], 0xFF);
   EXPECT_EQ(rows[12], 0x00);
   EXPECT_EQ(rows[20], 0x00);
}

// Bits are read from the high end of each byte, and a row starts on a new byte at the stride. The
// model gives one byte per pixel, which is compared with both the two-colour and the transparent
// form.
TEST(RasterOps, MonoExpansionEqualsPillowAndTheExamples)
{
   // 0xC0 0x40 over 10 pixels: fg fg bg bg bg bg bg bg bg fg.
   const uint8_t row[2] = {0xC0, 0x40};
   uint8_t out[10];
   Raster_ExpandMonoBitmap(row, 2, out, 10, 1, 10, 1, 1, 0);
   EXPECT_EQ(std::vector<uint8_t>(out, out + 10),
             (std::vector<uint8_t>{1, 1, 0, 0, 0, 0, 0, 0, 0, 1}));

   struct Case {
      int w, h, stride;
   };
   // Widths around byte limits: 7 leaves a bit unused, 33 needs one bit of a fifth byte, 64 ends
   // exactly on a byte. Width 10 needs 2 bytes but has a stride of 3, so the padding must be
   // skipped.
   const Case cases[] = {{1, 1, 1}, {7, 3, 1}, {10, 4, 3}, {33, 9, 5}, {64, 5, 8}};
   ScratchDir dir;
   std::string json = "[";
   std::vector<uint8_t> in;
   for (size_t i = 0; i < std::size(cases); i++) {
      json += (i ? "," : "") + std::string("{\"w\":") + std::to_string(cases[i].w) +
              ",\"h\":" + std::to_string(cases[i].h) +
              ",\"stride\":" + std::to_string(cases[i].stride) + "}";
      auto b = RandomBytes(cases[i].stride * cases[i].h, 77 + i);
      in.insert(in.end(), b.begin(), b.end());
   }
   dir.WriteText("cases.json", json + "]");
   dir.Write("in.bin", in);
   ASSERT_TRUE(dir.Model("mono"));
   auto bits = dir.Read("out.bin");
   size_t inOff = 0, outOff = 0;
   for (const Case &c : cases) {
      for (int bpp = 1; bpp <= 4; bpp++) {
         // Three bytes more than the pixels need, filled with 0xEE, so that a write beyond the
         // row's width shows.
         int pitch = c.w * bpp + 3;
         std::vector<uint8_t> px(pitch * c.h, 0xEE), tr(pitch * c.h, 0xEE);
         Raster_ExpandMonoBitmap(&in[inOff], c.stride, px.data(), pitch, bpp, c.w, c.h,
                                 0x01020304, 0x0A0B0C0D);
         Raster_ExpandMonoBitmapTransparent(&in[inOff], c.stride, tr.data(), pitch, bpp,
                                            c.w, c.h, 0x01020304);
         for (int y = 0; y < c.h; y++) {
            for (int x = 0; x < c.w; x++) {
               bool set = bits[outOff + y * c.w + x] != 0;
               uint32_t want = set ? 0x01020304 : 0x0A0B0C0D, got = 0, gotT = 0;
               memcpy(&got, &px[y * pitch + x * bpp], bpp);
               memcpy(&gotT, &tr[y * pitch + x * bpp], bpp);
               // A shift by 32 is undefined, so 4-byte pixels get the full mask directly.
               uint32_t m = bpp == 4 ? ~0u : (1u << (8 * bpp)) - 1;
               ASSERT_EQ(got, want & m) << c.w << "x" << c.h << " at " << x << "," << y;
               ASSERT_EQ(gotT, set ? 0x01020304 & m : 0xEEEEEEEE & m);
            }
            EXPECT_EQ(px[y * pitch + c.w * bpp], 0xEE);   // nothing past the width
         }
      }
      // The two files advance differently: the input by stride * h packed bytes, the model's
      // output by w * h bytes. The 10x4 case moves them by 12 and 40.
      inOff += c.stride * c.h;
      outOff += c.w * c.h;
   }
   // An all-zero bitmap leaves the destination unchanged in the transparent form.
   uint8_t zero[4] = {0}, dst[16];
   memset(dst, 0x5C, sizeof dst);
   Raster_ExpandMonoBitmapTransparent(zero, 1, dst, 4, 4, 4, 4, 0xFFFFFFFF);
   for (uint8_t b : dst) {
      EXPECT_EQ(b, 0x5C);
   }
   // Bytes per pixel outside 1-4 draw nothing.
   Raster_ExpandMonoBitmap(row, 2, dst, 16, 5, 2, 1, 0, 0);
   EXPECT_EQ(dst[0], 0x5C);
}

// Each row gives depth, bits per pixel, whether a colour map is used, and the expected answer. The
// same 8 bits per pixel are refused without a colour map and accepted with one.
TEST(RasterOps, ModeQueries)
{
   struct {
      uint32_t depth, bpp;
      Bool cmap, supported;
   } const modes[] = {
      {8, 8, FALSE, FALSE}, {24, 16, FALSE, FALSE}, {4, 8, TRUE, TRUE}, {8, 16, TRUE, FALSE},
      {15, 16, FALSE, TRUE}, {16, 16, FALSE, TRUE}, {24, 24, FALSE, TRUE},
      {24, 32, FALSE, TRUE}, {32, 32, FALSE, FALSE}, {16, 32, FALSE, FALSE},
   };
   for (auto &m : modes) {
      EXPECT_EQ(Raster_IsModeSupported(m.depth, m.bpp, m.cmap), m.supported)
         << m.depth << "/" << m.bpp << "/" << (int)m.cmap;
   }
   // Depth 24 is told apart by its storage: 32 bits per pixel give 32, and packed 24 bits give 24.
   EXPECT_EQ(Raster_ConversionDepth(24, 32), 32);
   EXPECT_EQ(Raster_ConversionDepth(24, 24), 24);
   EXPECT_EQ(Raster_ConversionDepth(16, 16), 16);
   uint32_t r = 1, g = 1, b = 1;
   EXPECT_TRUE(Raster_GetChannelMasks(15, &r, &g, &b));
   EXPECT_EQ(r, 0x7C00u);
   EXPECT_EQ(g, 0x3E0u);
   EXPECT_EQ(b, 0x1Fu);
   EXPECT_TRUE(Raster_GetChannelMasks(32, &r, &g, &b));
   EXPECT_EQ(r, 0xFF0000u);
   // A depth without channel masks must leave the outputs alone: three sevens still add up to 21.
   r = g = b = 7;
   EXPECT_FALSE(Raster_GetChannelMasks(8, &r, &g, &b));
   EXPECT_EQ(r + g + b, 21u);
}

TEST(RasterOpsDeathTest, UnsupportedFrameBufferDepthStops)
{
   uint8_t buf[64];
   // The pattern lets other lines stand between the two messages and accepts any line number, so
   // edits to the library do not break the match.
   const char *msg = "Raster: Unsupported frame buffer depth\n(.|\n)*"
                     "NOT_IMPLEMENTED lib/raster/rasterops:[0-9]+\n";
   RASTER_EXPECT_STOP(Raster_FillRect(buf, 8, 5, 0, 0, 0, 1, 1), msg);
   RASTER_EXPECT_STOP(Raster_ROPFillRect(buf, 8, 0, 0, RASTER_ROP_XOR, 0, 0, 1, 1), msg);
   RASTER_EXPECT_STOP(Raster_ROPCopyRect(buf, 8, buf, 8, 6, 0, 0, RASTER_ROP_AND, 0, 0, 1, 1),
                      msg);
   // Code 3 becomes the plain copy before any check, which copies any pixel size.
   uint8_t src[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, dst[10] = {0};
   // Two pixels of 5 bytes are the whole 10-byte buffer, so the comparison covers each byte
   // copied.
   Raster_ROPCopyRect(dst, 10, src, 10, 5, 0, 0, RASTER_ROP_COPY, 0, 0, 2, 1);
   EXPECT_EQ(memcmp(src, dst, 10), 0);
}

// The fast fill and copy paths (wide stores, the C library's wide fill, tails) against
// the per-pixel raster-operation loops: NOT of the inverted pixel is the pixel, and
// S OR D onto zeros is S, at every start alignment and many lengths.
TEST(RasterOps, FastPathsEqualThePerPixelLoops)
{
   for (int bpp = 1; bpp <= 4; bpp++) {
      for (int off = 0; off < 8; off++) {
         // Widths lie on and around 16, 32 and 64, where head, block and tail sizes change, and
         // 130 needs several blocks.
         for (int w : {1, 2, 3, 7, 15, 16, 17, 31, 33, 64, 65, 130}) {
            // The offset is part of the pitch as well as of the start address. Five spare pixels
            // leave room for the left edges used below, 1 and 2.
            const int pitch = (w + 5) * bpp + off;
            const uint32_t pixel = bpp == 1 ? 0x3C : 0x5AC3E1F7;
            std::vector<uint8_t> a(pitch * 3 + off, 0x11), b = a;
            Raster_FillRect(a.data() + off, pitch, bpp, pixel, 1, 1, w, 2);
            Raster_ROPFillRect(b.data() + off, pitch, bpp, ~pixel, RASTER_ROP_COPY_INVERTED, 1,
                               1, w, 2);
            // Whole buffers are compared, so a stray write outside the rectangle fails as well.
            ASSERT_EQ(a, b) << "fill bpp " << bpp << " offset " << off << " width " << w;

            auto src = RandomBytes(pitch * 20, w);
            for (int wide : {0, 1}) {
               rasterops_mmx = wide;
               std::vector<uint8_t> c(pitch * 20 + off, 0), d = c;
               // 17 rows are enough for the wide path, so for the wider rows the switch does
               // change how the copy is made.
               Raster_CopyRect(c.data() + off, pitch, src.data(), pitch, bpp, 2, 1, 1, 2, w, 17);
               Raster_ROPCopyRect(d.data() + off, pitch, src.data(), pitch, bpp, 2, 1,
                                  RASTER_ROP_OR, 1, 2, w, 17);
               ASSERT_EQ(c, d) << "copy bpp " << bpp << " offset " << off << " width " << w;
            }
            rasterops_mmx = 0;
         }
      }
   }
}
