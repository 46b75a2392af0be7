// PNG and BMP images against outside readers: pngcheck, an independent python PNG
// reader, PIL-made PNG files, and PIL and ffprobe reading our BMP files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include <zlib.h>

#include "imageUtil.h"
#include "oracle.h"

namespace {

using oracle::ReadFile;
using oracle::WriteFile;

// PIL is Debian's; the python on PATH may be another one.
const char *kSystemPython = "/usr/bin/python3";

// Gives each test its own temporary directory, so file names such as out.png can be reused between
// tests without clashes.
class ImageUtilTest : public ::testing::Test {
protected:
   void SetUp() override {
      // A writable array, because mkdtemp replaces the X characters in place.
      char d[] = "/tmp/imageUtilXXXXXX";
      ASSERT_NE(mkdtemp(d), nullptr);
      dir_ = d;
   }
   void TearDown() override { oracle::Shell("rm -rf '" + dir_ + "'"); }

   std::string Path(const std::string &name) { return dir_ + "/" + name; }
   // Decodes our PNG with the python reader: its header line and its raw rows.
   std::string Decode(const GrowBuf &png, std::string *raw) {
      // EXPECT is used throughout this helper because gtest's ASSERT macros only work in functions
      // that return void.
      EXPECT_TRUE(WriteFile(Path("out.png"),
                            std::string(static_cast<const char *>(GrowBuf_Get(&png)),
                                        GrowBuf_GetSize(&png))));
      std::string out;
      // The script leaves the raw rows in out.raw and prints one line, which the tests parse as
      // width, height, colour type, bit depth, palette size and a flag for stored data.
      EXPECT_TRUE(oracle::Run({"python3", ZV_TEST_DIR "/test/pngdecode.py", Path("out.png"),
                               Path("out.raw")}, &out));
      std::string check;
      // A second, separate check of the file. Its output is attached to the failure message.
      EXPECT_TRUE(oracle::Run({"pngcheck", "-v", Path("out.png")}, &check)) << check;
      *raw = ReadFile(Path("out.raw"));
      return out;
   }

   std::string dir_;
};

// A test picture of w x h at the given layout, its rows padded to 4 bytes, and what its
// pixels are as 8-bit red, green, blue (with the fourth byte where one is kept).
struct Picture {
   ImageInfo info;
   std::vector<uint8> pixels;
   std::vector<uint8> rgb;  // top row first
};

// Fills a picture with a pattern that depends on x and y, so that swapped rows, columns or
// channels change the result. The same size and layout give the same rgb whether bottomUp is set
// or not; only the order of the stored rows differs.
Picture
MakePicture(uint32 w, uint32 h, uint32 depth, uint32 bpp, bool bottomUp = false)
{
   Picture p;
   memset(&p.info, 0, sizeof p.info);
   p.info.width = w;
   p.info.height = h;
   p.info.depth = depth;
   p.info.bpp = bpp;
   // Rounds the row up to 4 bytes: 21 pixels at 24 bits give 63, padded to 64.
   p.info.bytesPerLine = (w * bpp / 8 + 3) & ~3u;
   p.info.flags = bottomUp ? IMAGE_FLAG_BOTTOM_UP : 0;
   p.pixels.assign(p.info.bytesPerLine * h, 0xEE);  // padding bytes must not leak out
   if (bpp == 8) {
      p.info.numColors = 16;
      for (int i = 0; i < 16; i++) {
         // The fields are in blue, green, red order. Entry 1 is blue 16, green 7, red 246, so a
         // swap of channels shows.
         p.info.palette[i] = {uint8(i * 16), uint8(i * 7), uint8(255 - i * 9), 0};
      }
   }
   for (uint32 y = 0; y < h; y++) {
      // y counts picture rows from the top and row is where that line is stored. With h = 17 and
      // bottomUp, y = 0 goes to stored row 16.
      uint32 row = bottomUp ? h - 1 - y : y;
      uint8 *px = p.pixels.data() + row * p.info.bytesPerLine;
      for (uint32 x = 0; x < w; x++) {
         // The casts wrap the values to 8 bits. At x = 2, y = 1 this gives red 59, green 47, blue
         // 14.
         uint8 r = uint8(x * 29 + y), g = uint8(y * 41 + x * 3), b = uint8(x * y * 7);
         uint8 a = uint8(x + 100);
         switch (bpp) {
         case 8: {
            uint8 i = (x + y) % 16;
            px[x] = i;
            // Overrides the pattern with the palette colour, since that is what a reader will see
            // for this index.
            r = p.info.palette[i].red; g = p.info.palette[i].green; b = p.info.palette[i].blue;
            break;
         }
         case 16: {
            // Packs the colour as 5-6-5, low byte first. Red 59, green 47, blue 14 become 7, 11
            // and 1, which makes 0x3961, stored as 0x61, 0x39.
            uint16 v = uint16((r >> 3) << 11 | (g >> 2) << 5 | (b >> 3));
            px[2 * x] = v & 0xFF;
            px[2 * x + 1] = v >> 8;
            // The low bits lost in packing are filled from the top bits of the kept value. Red 59
            // is kept as 7 and comes back as 57, so the expected colour must be 57 too.
            r = uint8((r >> 3) << 3 | (r >> 3) >> 2);  // widened as the converter does
            g = uint8((g >> 2) << 2 | (g >> 2) >> 4);
            b = uint8((b >> 3) << 3 | (b >> 3) >> 2);
            break;
         }
         case 24:
            px[3 * x] = b; px[3 * x + 1] = g; px[3 * x + 2] = r;
            break;
         case 32:
            px[4 * x] = b; px[4 * x + 1] = g; px[4 * x + 2] = r; px[4 * x + 3] = a;
            break;
         }
         p.rgb.push_back(r); p.rgb.push_back(g); p.rgb.push_back(b);
         // 32-bit pictures keep four bytes per pixel in rgb. Tests that expect the fourth byte to
         // be dropped pass it through Strip4.
         if (bpp == 32) p.rgb.push_back(a);
      }
   }
   // Points into the vector's heap block, which stays put when the Picture is moved. A copied
   // Picture would still point at the pixels of the one it came from.
   p.info.data = p.pixels.data();
   return p;
}

// Our rows, as the python reader returns them, are in file order: red, green, blue.
std::vector<uint8>
Strip4(const std::vector<uint8> &rgba)
{
   std::vector<uint8> v;
   // Takes the first three bytes of each group of four, so the input length must be a multiple of
   // 4.
   for (size_t i = 0; i < rgba.size(); i += 4) v.insert(v.end(), &rgba[i], &rgba[i] + 3);
   return v;
}

TEST_F(ImageUtilTest, PngOutReadByIndependentReader)
{
   // ctype is the colour type expected in the file: 3 for palette, 2 for RGB, 6 for RGB with
   // alpha. The two 32-bit rows differ only in strip.
   struct { uint32 depth, bpp; bool strip; int ctype; } rows[] = {
      {8, 8, true, 3}, {16, 16, true, 2}, {15, 16, true, 2}, {24, 24, true, 2},
      {24, 32, true, 2}, {24, 32, false, 6},
   };
   for (auto &r : rows) {
      SCOPED_TRACE(testing::Message() << "depth " << r.depth << " bpp " << r.bpp
                                      << " strip " << r.strip);
      Picture p = MakePicture(21, 9, r.depth, r.bpp);
      // MakePicture packs 16-bit pixels as 5-6-5, so both the stored values and the expected
      // colours are replaced for this depth.
      if (r.depth == 15) {
         // 5-5-5 pixels: rebuild the expected colours from the stored values.
         p.rgb.clear();
         for (uint32 y = 0; y < 9; y++) {
            for (uint32 x = 0; x < 21; x++) {
               // The largest value, at x = 20, y = 8, is 30616, so bit 15 stays clear. Its
               // channels are 29, 28 and 24.
               uint16 v = uint16(x * 1500 + y * 77) & 0x7FFF;
               uint8 *px = p.pixels.data() + y * p.info.bytesPerLine + 2 * x;
               px[0] = v & 0xFF; px[1] = v >> 8;
               uint8 c[3] = {uint8(v >> 10 & 31), uint8(v >> 5 & 31), uint8(v & 31)};
               // Widens 5 bits to 8 by repeating the top bits: 29 becomes 239, 28 becomes 231 and
               // 24 becomes 198.
               for (uint8 k : c) p.rgb.push_back(uint8(k << 3 | k >> 2));
            }
         }
      }
      GrowBuf out;
      GrowBuf_Init(&out);
      ImageUtilPngOptions opt = {6, r.strip};
      ASSERT_TRUE(ImageUtil_ConstructPNGBuffer(&p.info, &opt, &out));
      std::string raw;
      std::istringstream head(Decode(out, &raw));
      int w, h, ctype, bits, pal, stored;
      head >> w >> h >> ctype >> bits >> pal >> stored;
      EXPECT_EQ(w, 21); EXPECT_EQ(h, 9); EXPECT_EQ(ctype, r.ctype); EXPECT_EQ(bits, 8);
      std::vector<uint8> got(raw.begin(), raw.end());
      if (r.bpp == 8) {
         EXPECT_EQ(pal, 16);
         std::vector<uint8> rgb;
         // For a palette image the raw rows hold indices, so they are looked up before being
         // compared with the expected colours.
         for (uint8 i : got) {
            rgb.push_back(p.info.palette[i].red); rgb.push_back(p.info.palette[i].green);
            rgb.push_back(p.info.palette[i].blue);
         }
         EXPECT_EQ(rgb, p.rgb);
      } else if (r.bpp == 32 && r.strip) {
         EXPECT_EQ(got, Strip4(p.rgb));
      } else {
         EXPECT_EQ(got, p.rgb);
      }
      GrowBuf_Destroy(&out);
   }
}

// The same picture stored in both row orders must give byte-identical files, because the encoder
// hands libpng the same rows in the same order.
TEST_F(ImageUtilTest, PngBottomUpAndCompressionLevels)
{
   Picture top = MakePicture(33, 17, 24, 32, false);
   Picture bottom = MakePicture(33, 17, 24, 32, true);
   GrowBuf a, b;
   GrowBuf_Init(&a);
   GrowBuf_Init(&b);
   ASSERT_TRUE(ImageUtil_ConstructPNGBufferDefault(&top.info, &a));
   ASSERT_TRUE(ImageUtil_ConstructPNGBufferDefault(&bottom.info, &b));
   ASSERT_EQ(GrowBuf_GetSize(&a), GrowBuf_GetSize(&b));
   EXPECT_EQ(memcmp(GrowBuf_Get(&a), GrowBuf_Get(&b), GrowBuf_GetSize(&a)), 0);

   // Level 0 stores; 10 and -1 keep the library default, which compresses.
   for (int level : {0, 10, -1}) {
      ImageUtilPngOptions opt = {level, TRUE};
      // Reusing a is fine, because the encoder resets the buffer's size to 0 before it writes.
      ASSERT_TRUE(ImageUtil_ConstructPNGBuffer(&top.info, &opt, &a));
      std::string raw;
      std::istringstream head(Decode(a, &raw));
      int w, h, ctype, bits, pal, stored;
      head >> w >> h >> ctype >> bits >> pal >> stored;
      EXPECT_EQ(stored, level == 0 ? 1 : 0) << "level " << level;
      // The pixels must be the same at every level, as compression in PNG is lossless.
      EXPECT_EQ(std::vector<uint8>(raw.begin(), raw.end()), Strip4(top.rgb));
   }
   GrowBuf_Destroy(&a);
   GrowBuf_Destroy(&b);
}

// Reads files made by another encoder. RGBA must come out as 24 bits, without its alpha, and both
// palette kinds as one byte per index.
TEST_F(ImageUtilTest, PngInFromPil)
{
   for (std::string kind : {"RGB", "RGBA", "P8", "P4"}) {
      SCOPED_TRACE(kind);
      std::string out;
      ASSERT_TRUE(oracle::Run({kSystemPython, ZV_TEST_DIR "/test/makepng.py", kind,
                               Path("in.png"), Path("in.raw")}, &out));
      ImageInfo img;
      ASSERT_TRUE(ImageUtil_ReadImageFile(&img, Path("in.png").c_str()));
      std::string raw = ReadFile(Path("in.raw"));
      EXPECT_EQ(img.width, 13u);
      EXPECT_EQ(img.height, 7u);
      EXPECT_EQ(img.flags, 0u);
      bool pal = kind[0] == 'P';
      EXPECT_EQ(img.bpp, pal ? 8u : 24u);
      uint32 px = pal ? 1 : 3;
      // Rows of 13 pixels take 39 bytes padded to 40 at 24 bits, and 13 padded to 16 with a
      // palette.
      EXPECT_EQ(img.bytesPerLine, (13 * px + 3) & ~3u);
      for (uint32 y = 0; y < 7; y++) {
         // The raw file has no row padding, so its rows are 13 * px bytes apart while the image's
         // are bytesPerLine apart. Padding is left out of the comparison.
         ASSERT_EQ(memcmp(img.data + y * img.bytesPerLine, raw.data() + y * 13 * px, 13 * px),
                   0) << "row " << y;
      }
      if (pal) {
         uint32 colors = kind == "P8" ? 256 : 16;
         EXPECT_EQ(img.numColors, colors);
         // The raw file has the palette after the 91 index bytes, in the same four-byte entries as
         // ImageInfo, so the fourth byte of each entry is compared too.
         EXPECT_EQ(memcmp(img.palette, raw.data() + 13 * 7, 4 * colors), 0);
      }
      ImageUtil_FreeImageData(&img);
      EXPECT_EQ(img.data, nullptr);
   }
}

// Covers the separate ways a read can be refused: pixel format, length, signature, truncation, a
// missing file and excessive size.
TEST_F(ImageUtilTest, PngInRefusesWhatItCannotRead)
{
   std::string out;
   for (std::string kind : {"L", "RGB48"}) {
      ASSERT_TRUE(oracle::Run({kSystemPython, ZV_TEST_DIR "/test/makepng.py", kind,
                               Path("bad.png"), Path("bad.raw")}, &out));
      ImageInfo img;
      // Zeroed first so that the null check on data means something, since a refusal may come
      // before the reader writes to the record.
      memset(&img, 0, sizeof img);
      EXPECT_FALSE(ImageUtil_ReadImageFile(&img, Path("bad.png").c_str())) << kind;
      EXPECT_EQ(img.data, nullptr);
   }
   ASSERT_TRUE(oracle::Run({kSystemPython, ZV_TEST_DIR "/test/makepng.py", "RGB",
                            Path("good.png"), Path("good.raw")}, &out));
   std::string good = ReadFile(Path("good.png"));
   ImageInfo img;
   const uint8 *d = reinterpret_cast<const uint8 *>(good.data());
   // Lengths of 8 or less are turned away before the signature is looked at.
   EXPECT_FALSE(ImageUtil_ReadPNGBuffer(&img, d, 7));
   EXPECT_FALSE(ImageUtil_ReadPNGBuffer(&img, d, 0));
   std::string wrong = good;
   wrong[1] = 'Q';
   EXPECT_FALSE(ImageUtil_ReadPNGBuffer(&img, reinterpret_cast<const uint8 *>(wrong.data()),
                                        wrong.size()));
   // The cuts end in different places. 9 leaves one byte after the signature, 20 is inside the
   // IHDR chunk and 33 is just after it. The last removes the 12-byte IEND chunk and one byte of
   // the CRC before it. Some fail in the chunk check, while 9 and 33 pass it and fail in the read
   // callback.
   for (size_t cut : {9ul, 20ul, 33ul, good.size() / 2, good.size() - 13}) {
      EXPECT_FALSE(ImageUtil_ReadPNGBuffer(&img, d, cut)) << "cut at " << cut;
   }
   EXPECT_FALSE(ImageUtil_ReadImageFile(&img, Path("missing.png").c_str()));
   // A header claiming a 20000 x 20000 picture (which libpng itself accepts) is refused
   // before any allocation.
   std::string huge = good;
   for (int i = 0; i < 8; i++) {
      // Width and height are big-endian at offsets 16 and 20, after the 8-byte signature and the
      // chunk's length and type. 0x4E20 is 20000.
      huge[16 + i] = "\x00\x00\x4e\x20\x00\x00\x4e\x20"[i];
   }
   // The CRC covers the 4 type bytes and 13 data bytes from offset 12. It has to be right, or
   // libpng would reject the header for its CRC and the size limit would not be reached.
   uint32 crc = crc32(0, reinterpret_cast<const Bytef *>(huge.data() + 12), 17);
   for (int i = 0; i < 4; i++) {
      huge[29 + i] = char(crc >> (24 - 8 * i));
   }
   ImageInfo h;
   memset(&h, 0, sizeof h);
   EXPECT_FALSE(ImageUtil_ReadPNGBuffer(&h, reinterpret_cast<const uint8 *>(huge.data()),
                                        huge.size()));
}

// PIL returns pixels from the top row down, so the comparison also shows that the bottom-up order
// of the file is right.
TEST_F(ImageUtilTest, BmpReadByPilAndFfprobe)
{
   struct { uint32 depth, bpp, outBpp; } rows[] = {{8, 8, 8}, {16, 16, 24}, {24, 24, 24},
                                                   {24, 32, 24}};
   for (auto &r : rows) {
      SCOPED_TRACE(testing::Message() << "bpp " << r.bpp);
      Picture p = MakePicture(19, 11, r.depth, r.bpp);
      std::string path = Path("out.bmp");
      ASSERT_TRUE(ImageUtil_WriteImage(&p.info, path.c_str(), IMAGE_FORMAT_BMP));
      struct stat st;
      ASSERT_EQ(stat(path.c_str(), &st), 0);
      // The file must be readable and writable by its owner alone, the mode ImageUtil_WriteImage
      // asks for.
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      std::string out;
      // The script flushes its text line before writing to the underlying byte stream. Otherwise
      // the pixels could come out ahead of the line.
      ASSERT_TRUE(oracle::Run({kSystemPython, "-c",
         "import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1])\n"
         "print(im.format, im.size[0], im.size[1])\n"
         "sys.stdout.flush()\n"
         "sys.stdout.buffer.write(im.convert('RGB').tobytes())", path}, &out));
      size_t nl = out.find('\n');
      EXPECT_EQ(out.substr(0, nl), "BMP 19 11");
      // Everything after the first newline is pixel data, which may itself contain newline bytes,
      // so only the first one is searched for.
      std::vector<uint8> rgb(out.begin() + nl + 1, out.end());
      EXPECT_EQ(rgb, r.bpp == 32 ? Strip4(p.rgb) : p.rgb);
      std::string probe;
      ASSERT_TRUE(oracle::Run({"ffprobe", "-v", "error", "-show_entries",
                               "stream=codec_name,width,height", "-of", "csv=p=0", path},
                              &probe));
      EXPECT_EQ(probe, "bmp,19,11\n");
   }
}

// The 16-bit pixels are widened to 24 bits, so a row is 640 * 3 = 1920 bytes and needs no padding.
// 1920 * 480 = 921600 plus the 54 header bytes gives 921654.
TEST_F(ImageUtilTest, BmpOf640By480At16Bits)
{
   Picture p = MakePicture(640, 480, 16, 16);
   GrowBuf out;
   GrowBuf_Init(&out);
   ASSERT_TRUE(ImageUtil_ConstructBuffer(&p.info, IMAGE_FORMAT_BMP, &out));
   ASSERT_EQ(GrowBuf_GetSize(&out), 921654u);
   const uint8 *b = static_cast<const uint8 *>(GrowBuf_Get(&out));
   EXPECT_EQ(b[28], 24);                                              // bits per pixel
   // Three of the field's four bytes are enough here, as 921600 is below 2^24.
   EXPECT_EQ(b[34] | b[35] << 8 | b[36] << 16, 1920 * 480);           // stride 1920
   EXPECT_EQ(b[2] | b[3] << 8 | b[4] << 16, 921654);
   GrowBuf_Destroy(&out);
}

} // namespace
