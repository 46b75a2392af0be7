// Guest surface formats and box arithmetic: the format table against a table of the
// test's own in python, pixel conversion between every pair of integer formats against
// numpy, the box cases, guest mappings and transfers through shadows.
#include <gtest/gtest.h>

#include "svga3d_surface.h"
#include "svga3d_util.h"

#include <string.h>
#include <unistd.h>

#include <random>
#include <sstream>
#include <vector>

#include "oracle.h"

namespace {

// Debian's own interpreter carries python3-numpy.
const char *
Python()
{
   return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

// Columns are number, name, flags in hex, block width, height and depth, bytes and bits per block,
// then four channel widths and four channel shifts. The script prints the flags in decimal,
// because Describe streams them that way: 0x0F comes out as 15.
const char kPythonTable[] = R"(
rows = '''
0 INVALID 0x00 1 1 1 0 0 0/0/0/0 0/0/0/0
1 X8R8G8B8 0x07 1 1 1 4 24 8/8/8/0 0/8/16/24
2 A8R8G8B8 0x0F 1 1 1 4 32 8/8/8/8 0/8/16/24
3 R5G6B5 0x07 1 1 1 2 16 5/6/5/0 0/5/11/0
4 X1R5G5B5 0x07 1 1 1 2 15 5/5/5/0 0/5/10/0
5 A1R5G5B5 0x0F 1 1 1 2 16 5/5/5/1 0/5/10/15
6 A4R4G4B4 0x0F 1 1 1 2 16 4/4/4/4 0/4/8/12
7 Z_D32 0x04 1 1 1 4 32 0/0/32/0 0/0/0/0
8 Z_D16 0x04 1 1 1 2 16 0/0/16/0 0/0/0/0
9 Z_D24S8 0x06 1 1 1 4 32 0/8/24/0 0/24/0/0
10 Z_D15S1 0x06 1 1 1 2 16 0/1/15/0 0/15/0/0
11 LUMINANCE8 0x04 1 1 1 1 8 0/0/8/0 0/0/0/0
12 LUMINANCE4_ALPHA4 0x0C 1 1 1 1 8 0/0/4/4 0/0/0/4
13 LUMINANCE16 0x04 1 1 1 2 16 0/0/16/0 0/0/0/0
14 LUMINANCE8_ALPHA8 0x0C 1 1 1 2 16 0/0/8/8 0/0/0/8
15 DXT1 0x20 4 4 1 8 64 0/0/64/0 0/0/0/0
16 DXT2 0x20 4 4 1 16 128 0/0/128/0 0/0/0/0
17 DXT3 0x20 4 4 1 16 128 0/0/128/0 0/0/0/0
18 DXT4 0x20 4 4 1 16 128 0/0/128/0 0/0/0/0
19 DXT5 0x20 4 4 1 16 128 0/0/128/0 0/0/0/0
20 BUMPU8V8 0x03 1 1 1 2 16 0/0/8/8 0/0/0/8
21 BUMPL6V5U5 0x07 1 1 1 2 16 5/5/6/0 11/6/0/0
22 BUMPX8L8V8U8 0x07 1 1 1 4 32 8/8/8/0 16/8/0/0
23 BUMPL8V8U8 0x07 1 1 1 3 24 8/8/8/0 16/8/0/0
24 ARGB_S10E5 0x4F 1 1 1 8 64 16/16/16/16 32/16/0/48
25 ARGB_S23E8 0x4F 1 1 1 16 128 32/32/32/32 64/32/0/96
26 A2R10G10B10 0x0F 1 1 1 4 32 10/10/10/2 0/10/20/30
27 V8U8 0x03 1 1 1 2 16 8/8/0/0 8/0/0/0
28 Q8W8V8L8 0x0F 1 1 1 4 32 8/8/8/8 24/16/8/0
29 CxV8U8 0x03 1 1 1 2 16 8/8/0/0 8/0/0/0
30 X8L8V8U8 0x07 1 1 1 4 24 8/8/8/0 16/8/0/0
31 A2W10V10U10 0x0F 1 1 1 4 32 10/10/10/2 0/10/20/30
32 ALPHA8 0x08 1 1 1 1 8 0/0/0/8 0/0/0/0
33 R_S10E5 0x44 1 1 1 2 16 0/0/16/0 0/0/0/0
34 R_S23E8 0x44 1 1 1 4 32 0/0/32/0 0/0/0/0
35 RG_S10E5 0x46 1 1 1 4 32 0/16/16/0 0/16/0/0
36 RG_S23E8 0x46 1 1 1 8 64 0/32/32/0 0/32/0/0
37 BUFFER 0x10 1 1 1 1 8 0/0/8/0 0/0/0/0
38 Z_D24X8 0x06 1 1 1 4 32 0/0/24/0 0/24/0/0
'''
for line in rows.strip().splitlines():
    n, name, flags, bw, bh, bd, by, bi, bits, shifts = line.split()
    print(n, name, int(flags, 16), bw, bh, bd, by, bi, bits, shifts)
)";

// Builds one line in exactly the form the python script prints, so the whole table can be compared
// as text. The int casts matter: the channel entries are single bytes and would otherwise be
// streamed as characters.
std::string
Describe(uint32 n)
{
   const Svga3dFormatDesc *d = Svga3dSurface_GetFormatDesc(n);
   std::ostringstream o;
   o << n << " " << Svga3dSurface_GetFormatName(n) << " " << d->flags << " " << d->blockWidth
     << " " << d->blockHeight << " " << d->blockDepth << " " << d->bytesPerBlock << " "
     << d->bitsPerBlock << " ";
   for (int i = 0; i < 4; i++) {
      o << int(d->channelBits[i]) << (i < 3 ? "/" : " ");
   }
   for (int i = 0; i < 4; i++) {
      o << int(d->channelShift[i]) << (i < 3 ? "/" : "\n");
   }
   return o.str();
}

TEST(Svga3dFormats, TableAndDepthLayouts)
{
   std::string expected;
   // A failed run stops the test here, so an interpreter that did not start is not reported as a
   // table mismatch.
   ASSERT_TRUE(oracle::Run({Python(), "-c", kPythonTable}, &expected));
   std::string ours;
   for (uint32 n = 0; n < SVGA3D_NUM_FORMATS; n++) {
      ours += Describe(n);
   }
   EXPECT_EQ(ours, expected);
   // Numbers past the table take row 0.
   EXPECT_EQ(memcmp(Svga3dSurface_GetFormatDesc(39), Svga3dSurface_GetFormatDesc(0),
                    sizeof(Svga3dFormatDesc)), 0);
   EXPECT_EQ(memcmp(Svga3dSurface_GetFormatDesc(0xFFFFFFFF), Svga3dSurface_GetFormatDesc(0),
                    sizeof(Svga3dFormatDesc)), 0);

   // Depth is not the same as significant bits: depth 32 has 4 bytes per pixel but only 24 bits of
   // colour. The layouts in this list all carry flags 0x07, which means three colour channels and
   // no alpha.
   struct {
      uint32 depth, bytes, bits;
   } depths[] = {{32, 4, 24}, {24, 3, 24}, {16, 2, 16}, {15, 2, 15}, {8, 1, 8}, {6, 1, 6}, {3, 1, 3}};
   for (auto &d : depths) {
      const Svga3dFormatDesc *desc = Svga3dSurface_DescForDepth(d.depth);
      ASSERT_NE(desc, nullptr) << d.depth;
      EXPECT_EQ(desc->bytesPerBlock, d.bytes);
      EXPECT_EQ(desc->bitsPerBlock, d.bits);
      EXPECT_EQ(desc->flags, 0x07u);
   }
   for (uint32 other : {0u, 1u, 4u, 12u, 30u, 33u, 64u}) {
      EXPECT_EQ(Svga3dSurface_DescForDepth(other), nullptr) << other;
   }
}

// numpy's model of the row routine: verbatim when every destination channel sits where
// the source has it, else each channel through the real-number formula.
const char kPythonConvert[] = R"(
import sys, numpy as np
data = sys.stdin.buffer.read()
out = bytearray()
pos = 0
def desc(b):
    v = np.frombuffer(b, dtype=np.uint8)
    return int.from_bytes(b[0:4], 'little'), int.from_bytes(b[16:20], 'little'), list(v[24:28]), list(v[28:32])
while pos < len(data):
    s = data[pos:pos+32]; d = data[pos+32:pos+64]; n = int.from_bytes(data[pos+64:pos+68], 'little')
    pos += 68
    sf, sb, sbits, sshift = desc(s); df, db, dbits, dshift = desc(d)
    raw = data[pos:pos + n * sb]; pos += n * sb
    verbatim = s == d or (sb == db and all(not (df >> i) & 1 or (sbits[i] == dbits[i] and sshift[i] == dshift[i]) for i in range(4)))
    if verbatim:
        out += raw; continue
    px = np.zeros(n, dtype=np.uint64)
    b = np.frombuffer(raw, dtype=np.uint8).reshape(n, sb).astype(np.uint64)
    for i in range(sb):
        px |= b[:, i] << np.uint64(8 * i)
    res = np.zeros(n, dtype=np.uint64)
    for c in range(4):
        if dbits[c] == 0:
            continue
        if sbits[c] == 0:
            val = np.full(n, 1.0 if c == 3 else 0.0)
        else:
            m = (1 << int(sbits[c])) - 1
            val = ((px >> np.uint64(sshift[c])) & np.uint64(m)).astype(np.float64) / m
        md = (1 << int(dbits[c])) - 1
        part = np.where(val >= 1.0, md, np.where(val <= 0.0, 0, np.trunc(val * md))).astype(np.uint64)
        res |= part << np.uint64(dshift[c])
    for i in range(db):
        out += bytes(((res >> np.uint64(8 * i)) & np.uint64(0xFF)).astype(np.uint8)) if False else b''
    o = np.zeros((n, db), dtype=np.uint8)
    for i in range(db):
        o[:, i] = ((res >> np.uint64(8 * i)) & np.uint64(0xFF)).astype(np.uint8)
    out += o.tobytes()
sys.stdout.buffer.write(bytes(out).hex().encode())
)";

// Converts random pixels for each ordered pair of formats, a format with itself included, and
// gathers all the inputs in one stream. Python therefore starts once, and its output must list the
// pairs in the same order as outputs does.
TEST(Svga3dCopy, ConversionBetweenIntegerFormatsAgreesWithNumpy)
{
   std::vector<uint32> formats;
   for (uint32 n = 1; n < SVGA3D_NUM_FORMATS; n++) {
      const Svga3dFormatDesc *d = Svga3dSurface_GetFormatDesc(n);
      // The python model assembles a pixel from whole bytes and scales integer channels, so
      // block-compressed and floating-point formats are left out, as are pixels wider than 4
      // bytes.
      if (!(d->flags & (SVGA3D_FMT_COMPRESSED | SVGA3D_FMT_FLOAT)) && d->bytesPerBlock <= 4) {
         formats.push_back(n);
      }
   }
   // Adding 1000 lets one list hold both table formats and depth layouts. Table numbers stay far
   // below that, and descOf tells the two apart by the same limit.
   for (uint32 depth : {32u, 24u, 16u, 15u, 8u}) {
      formats.push_back(1000 + depth);
   }
   auto descOf = [](uint32 n) {
      return n >= 1000 ? Svga3dSurface_DescForDepth(n - 1000) : Svga3dSurface_GetFormatDesc(n);
   };
   // The fixed seed gives the same pixels on each run, so a mismatch can be reproduced.
   std::mt19937 rng(61);
   // Wide enough rows to take the table-driven path too.
   const uint32 kWidth = 70, kHeight = 64;
   std::string input;
   std::vector<std::vector<uint8>> outputs;
   for (uint32 s : formats) {
      for (uint32 d : formats) {
         const Svga3dFormatDesc *sd = descOf(s), *dd = descOf(d);
         Svga3dExtent e = {kWidth, kHeight, 1};
         std::vector<uint8> src(kWidth * kHeight * sd->bytesPerBlock), dst(kWidth * kHeight * dd->bytesPerBlock);
         for (auto &b : src) {
            b = rng();
         }
         Svga3dHostImage si = {sd, &e, kWidth * sd->bytesPerBlock, src.data()};
         Svga3dHostImage di = {dd, &e, kWidth * dd->bytesPerBlock, dst.data()};
         Svga3dCopyRegion r = {0, 0, 0, kWidth, kHeight, 1, 0, 0, 0};
         Svga3dUtil_CopyImage(&si, &di, 1, &r);
         outputs.push_back(dst);
         uint32 n = kWidth * kHeight;
         // One record is the 32-byte source descriptor, the 32-byte destination descriptor, a
         // 4-byte pixel count and the source pixels. The script steps 68 bytes and then count
         // times the source pixel size, so a change to this order must be made there too.
         input.append(reinterpret_cast<const char *>(sd), 32);
         input.append(reinterpret_cast<const char *>(dd), 32);
         input.append(reinterpret_cast<const char *>(&n), 4);
         input.append(reinterpret_cast<const char *>(src.data()), src.size());
      }
   }
   static_assert(sizeof(Svga3dFormatDesc) == 32, "the python side reads 32-byte rows");
   std::string hex;
   ASSERT_TRUE(oracle::Run({Python(), "-c", kPythonConvert}, &hex, {}, input));
   std::string ours;
   static const char kHex[] = "0123456789abcdef";
   for (auto &o : outputs) {
      for (uint8 b : o) {
         ours += kHex[b >> 4];
         ours += kHex[b & 15];
      }
   }
   ASSERT_EQ(ours.size(), hex.size());
   // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of hex. The size check
   // just above separates a missing record from a wrong pixel.
   EXPECT_TRUE(ours == hex);

   // The worked case: 0x00FF8000 as R5G6B5.
   uint32 px = 0x00FF8000;
   uint16 out = 0;
   Svga3dExtent one = {1, 1, 1};
   Svga3dHostImage si = {Svga3dSurface_GetFormatDesc(1), &one, 4, reinterpret_cast<uint8 *>(&px)};
   Svga3dHostImage di = {Svga3dSurface_GetFormatDesc(3), &one, 2, reinterpret_cast<uint8 *>(&out)};
   Svga3dCopyRegion r = {0, 0, 0, 1, 1, 1, 0, 0, 0};
   Svga3dUtil_CopyImage(&si, &di, 1, &r);
   // Red 255 becomes 31. Green 128 becomes 128 / 255 * 63 = 31.6, truncated to 31, and blue stays
   // 0. So 31 << 11 gives 0xF800, 31 << 5 gives 0x3E0, and together they make 0xFBE0; rounding to
   // nearest would give green 32 and fail.
   EXPECT_EQ(out, 0xFBE0);
}

TEST(Svga3dBoxes, BlockBoxesClipsAndSizes)
{
   const uint32 dxt[3] = {4, 4, 1};
   Svga3dCopyRegion r = {5, 0, 0, 6, 4, 1, 0, 0, 0}, b;
   Svga3dUtil_BlockBox(dxt, &r, &b);
   // Destination pixels 5 to 10 touch the 4-pixel blocks 1 and 2, hence a start of 1 and a width
   // of 2.
   EXPECT_EQ(b.x, 1u);
   EXPECT_EQ(b.w, 2u);
   EXPECT_EQ(b.h, 1u);
   // The less aligned side widens the box.
   r = {4, 0, 0, 4, 4, 1, 2, 0, 0};
   Svga3dUtil_BlockBox(dxt, &r, &b);
   // The destination covers block 1 alone, but source pixels 2 to 5 touch blocks 0 and 1. Both
   // sides share one width, so it becomes 2.
   EXPECT_EQ(b.w, 2u);
   // Sums near the top of 32 bits neither wrap nor fail.
   r = {0, 0, 0, 0xFFFFFFFF, 1, 1, 3, 0, 0};
   Svga3dUtil_BlockBox(dxt, &r, &b);
   // The source end is 3 + 0xFFFFFFFF = 0x100000002, which needs 33 bits. Divided by 4 and rounded
   // up it gives 0x40000001 blocks.
   EXPECT_EQ(b.w, 0x40000001u);

   Svga3dExtent src = {10, 10, 1}, dst = {20, 20, 2}, ext;
   struct {
      Svga3dCopyRegion in;
      bool ok;
      uint32 w, h, d;
   } clips[] = {
      {{0, 0, 0, 30, 30, 5, 5, 5, 0}, true, 5, 5, 1},        // source side shortens
      {{18, 0, 0, 30, 4, 1, 0, 0, 0}, true, 2, 4, 1},        // destination side shortens
      {{0, 0, 0, 4, 4, 1, 10, 0, 0}, false, 0, 0, 0},        // source start outside
      {{20, 0, 0, 4, 4, 1, 0, 0, 0}, false, 0, 0, 0},        // destination start outside
      {{0, 0, 0, 4, 0, 1, 0, 0, 0}, false, 0, 0, 0},         // empty
      {{0xFFFFFFF0, 0, 0, 0x20, 1, 1, 0, 0, 0}, false, 0, 0, 0},
   };
   // In the first row the source starts at 5 of 10, so 5 pixels remain although the destination
   // has room for 20. The last row ends at 0xFFFFFFF0 + 0x20, which in 32 bits would wrap to 16
   // and seem to fit the 20-wide destination.
   for (auto &c : clips) {
      Svga3dCopyRegion out = {};
      EXPECT_EQ(Svga3dUtil_ClipRegion(&src, &dst, &c.in, &out), c.ok);
      if (c.ok) {
         EXPECT_EQ(out.w, c.w);
         EXPECT_EQ(out.h, c.h);
         EXPECT_EQ(out.d, c.d);
         // Clipping only shortens a box. A box that starts outside is rejected, so the start can
         // be kept as it came in.
         EXPECT_EQ(out.x, c.in.x);
         EXPECT_EQ(out.srcx, c.in.srcx);
      }
   }
   Svga3dCopyRegion far[] = {{0, 0, 0, 0xFFFFFFFF, 1, 1, 0xFFFFFFFF, 0, 0}};
   // The caller may want one side only and passes a null pointer for the other. The source end
   // here is twice 0xFFFFFFFF, so the result has to saturate.
   Svga3dUtil_RegionExtents(1, far, &ext, nullptr);
   EXPECT_EQ(ext.width, 0xFFFFFFFFu);

   const Svga3dFormatDesc *x8 = Svga3dSurface_GetFormatDesc(1);
   Svga3dExtent big = {16384, 16384, 1}, ok = {8192, 8192, 1}, zero = {0, 8, 1};
   // At 4 bytes a pixel this image takes 1 GiB and is refused, while the 8192 by 8192 one takes
   // 256 MiB and passes.
   EXPECT_FALSE(Svga3dSurface_ImageSizeValid(x8, &big, 0));
   EXPECT_TRUE(Svga3dSurface_ImageSizeValid(x8, &ok, 0));
   // An explicit pitch counts toward the size: 0x8001 * 4 bytes over 8192 rows is 32768 bytes more
   // than 1 GiB, though the same extent passes with pitch 0.
   EXPECT_FALSE(Svga3dSurface_ImageSizeValid(x8, &ok, 0x8001 * 4));
   EXPECT_FALSE(Svga3dSurface_ImageSizeValid(x8, &zero, 0));
   EXPECT_FALSE(Svga3dSurface_ImageSizeValid(Svga3dSurface_GetFormatDesc(0), &ok, 0));
   Svga3dExtent wide = {0xFFFFFFFF, 1, 1};
   EXPECT_FALSE(Svga3dSurface_ImageSizeValid(x8, &wide, 0));
}

TEST(Svga3dBoxes, StretchClipKeepsTheRatio)
{
   Svga3dExtent src = {100, 100, 1}, dst = {50, 50, 1};
   struct {
      Svga3dImageBox s, d;
      uint32 sx, sw, dx, dw;
   } cases[] = {
      // 2:1 shrink, destination clipped on the right: the source loses twice as much.
      {{0, 0, 0, 100, 10, 1}, {10, 0, 0, 50, 5, 1}, 0, 80, 10, 40},
      // Source clipped on the left: the destination moves in by half of it.
      {{0, 0, 0, 100, 10, 1}, {0, 0, 0, 50, 5, 1}, 0, 100, 0, 50},
      {{60, 0, 0, 80, 10, 1}, {0, 0, 0, 40, 5, 1}, 60, 40, 0, 20},
   };
   // The second row fits both extents and comes back unchanged. In the third, the source runs from
   // 60 to 140 and is cut at 100, leaving 40 of 80 pixels, so the destination is halved too, from
   // 40 to 20.
   for (auto &c : cases) {
      Svga3dImageBox so, dout;
      ASSERT_TRUE(Svga3dUtil_ClipStretch(&src, &dst, &c.s, &c.d, &so, &dout));
      EXPECT_EQ(so.x, c.sx);
      EXPECT_EQ(so.w, c.sw);
      EXPECT_EQ(dout.x, c.dx);
      EXPECT_EQ(dout.w, c.dw);
      EXPECT_LE(so.x + so.w, src.width);
      EXPECT_LE(dout.x + dout.w, dst.width);
   }
   Svga3dImageBox s = {0, 0, 0, 10, 10, 1}, d = {60, 0, 0, 10, 10, 1}, a, b;
   // The destination starts at 60 in an extent 50 wide, so nothing is left to draw and the clip
   // reports FALSE.
   EXPECT_FALSE(Svga3dUtil_ClipStretch(&src, &dst, &s, &d, &a, &b));
}

// Guest memory of the test's own, mapped by length for the role's service.
std::vector<uint8> *gGuest;
uint64 gMappedLength;

} // namespace

// Stands in for the service that maps guest memory. It needs C linkage and a place outside the
// unnamed namespace so that the library's call links to it.
extern "C" void *
MKSRole_MapGuestMemory(const Svga3dGuestImageRef *guest, uint64 length, int)
{
   gMappedLength = length;
   // A range that ends past the vector gives null, which is how the mapping tests below see a
   // length that came out too large.
   if (gGuest == nullptr || guest->offset + length > gGuest->size()) {
      return nullptr;
   }
   return gGuest->data() + guest->offset;
}

namespace {

TEST(Svga3dGuest, MappingCoversWhatTheRowWalkTouches)
{
   const Svga3dFormatDesc *x8 = Svga3dSurface_GetFormatDesc(1);
   Svga3dExtent image = {16, 16, 4};
   Svga3dGuestImageRef ref = {0, 0, 64};
   std::vector<uint8> guest(1 << 20);
   gGuest = &guest;
   // A volume box at z > 0 in the lower-left corner of the image: its slices sit 16 rows
   // apart in guest memory, though the box itself spans only 4 rows.
   Svga3dCopyRegion regions[] = {{0, 0, 2, 4, 4, 2, 0, 0, 2}};
   uint64 length = 0;
   ASSERT_NE(Svga3dSurface_MapGuestRange(x8, &image, 1, regions, &ref, 1, &length), nullptr);
   // The zeroed iterator matters: started must be FALSE before the first call. After that only the
   // input fields are filled in, and each successful call leaves one row in the outputs.
   Svga3dRowIterator it = {};
   it.guest = &ref;
   it.desc = x8;
   it.extent = &image;
   it.numRegions = 1;
   it.regions = regions;
   uint64 end = 0;
   int rows = 0;
   while (Svga3dUtil_NextRow(&it)) {
      end = std::max(end, it.guestOffset + it.rowBytes);
      rows++;
   }
   EXPECT_EQ(rows, 8);
   EXPECT_EQ(length, end);
   // The last row touched is row 3 of slice 3, which is row 3 * 16 + 3 = 51 of the image. It
   // starts at 51 * 64 bytes and holds 4 pixels of 4 bytes, so the mapping ends at 3280.
   EXPECT_EQ(length, (3 * 16 + 3) * 64u + 16);

   // A compressed box whose guest side is less aligned widens by a block, but never past
   // the right edge of the surface image.
   const Svga3dFormatDesc *dxt1 = Svga3dSurface_GetFormatDesc(15);
   Svga3dExtent small = {8, 4, 1};
   Svga3dGuestImageRef dref = {0, 0, 32};
   Svga3dCopyRegion edge[] = {{4, 0, 0, 4, 4, 1, 3, 0, 0}};
   Svga3dRowIterator e = {};
   e.guest = &dref;
   e.desc = dxt1;
   e.extent = &small;
   e.numRegions = 1;
   e.regions = edge;
   ASSERT_TRUE(Svga3dUtil_NextRow(&e));
   // The image is two blocks of 8 bytes wide and the box starts at its second block. Guest pixels
   // 3 to 6 touch two blocks, but a row of two would run past byte 16 of the image.
   EXPECT_LE(e.imageOffset + e.rowBytes, 2u * 8);
   EXPECT_FALSE(Svga3dUtil_NextRow(&e));
   uint64 dlen = 0;
   ASSERT_NE(Svga3dSurface_MapGuestRange(dxt1, &small, 1, edge, &dref, 2, &dlen), nullptr);
   // After that limit a single 8-byte block is read, from the start of guest memory.
   EXPECT_EQ(dlen, 8u);

   EXPECT_EQ(Svga3dSurface_MapGuestRange(x8, &image, 1, regions, &ref, 3, nullptr), nullptr);
   EXPECT_EQ(Svga3dSurface_MapGuestRange(x8, &image, 0, regions, &ref, 1, nullptr), nullptr);
   // Row 0xFFFFFF00 at 64 bytes a row lies close to 2^38 bytes, far past the 1 MiB of guest
   // memory.
   Svga3dCopyRegion huge[] = {{0, 0, 0, 16, 16, 4, 0, 0xFFFFFF00, 0}};
   EXPECT_EQ(Svga3dSurface_MapGuestRange(x8, &image, 1, huge, &ref, 2, nullptr), nullptr);
   // The vector is local to this test, so the global pointer must not outlive it.
   gGuest = nullptr;
}

TEST(Svga3dGuest, ShadowedDownloadWritesOnlyTheAlignedBox)
{
   const Svga3dFormatDesc *desc = Svga3dSurface_GetFormatDesc(22);
   Svga3dExtent image = {16, 8, 1};
   const uint32 pitch = 16 * 4 + 12;
   // Each row carries 12 bytes of padding after its 16 pixels. The 0xA5 fill makes a stray write
   // visible there as well as in the pixels around the box.
   std::vector<uint8> guest(pitch * 8, 0xA5);
   Svga3dTransfer t = {};
   t.flags = SVGA3D_TRANSFER_SHADOW;
   t.direction = SVGA3D_TRANSFER_DOWNLOAD;
   t.region = {3, 2, 0, 5, 3, 1, 6, 4, 0};
   t.guest = {desc, &image, pitch, guest.data()};
   Svga3dUtil_BeginTransfer(&t);
   ASSERT_TRUE(t.needsShadow);
   EXPECT_EQ(t.host.pitch, 5u * 4);
   // Plays the part of the GL read by filling the three rows of the shadow. Guest memory is
   // expected to change only when the transfer ends.
   memset(t.host.data, 0x3C, t.host.pitch * 3);
   Svga3dUtil_EndTransfer(&t);
   for (uint32 y = 0; y < 8; y++) {
      for (uint32 x = 0; x < pitch; x++) {
         // The guest side of a region is its source corner, here (6, 4), and not (3, 2). So the
         // download must land in rows 4 to 6, bytes 24 to 43.
         bool inside = y >= 4 && y < 7 && x >= 6 * 4 && x < 11 * 4;
         EXPECT_EQ(guest[y * pitch + x], inside ? 0x3C : 0xA5) << x << "," << y;
      }
   }

   // Without a shadow the host image points into guest memory at the box.
   Svga3dTransfer d = {};
   d.direction = SVGA3D_TRANSFER_UPLOAD;
   d.region = {0, 0, 0, 4, 2, 1, 2, 3, 0};
   d.guest = {Svga3dSurface_GetFormatDesc(1), &image, pitch, guest.data()};
   Svga3dUtil_BeginTransfer(&d);
   EXPECT_FALSE(d.needsShadow);
   // Row 3 at 76 bytes plus 2 pixels of 4 bytes gives offset 236. The host image keeps the guest
   // pitch, so its rows step through guest memory directly.
   EXPECT_EQ(d.host.data, guest.data() + 3 * pitch + 2 * 4);
   EXPECT_EQ(d.host.pitch, pitch);
   Svga3dUtil_EndTransfer(&d);
}

} // namespace
