// YUV frames: the layout table, the worked values, the once-only refusals, and every
// format and depth against a numpy model of the BT.601 integer formulas (exactly) and
// against ffmpeg's converter (within 2).
#include "raster.h"
#include "rasterTestUtil.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using rastertest::ScratchDir;

namespace {

std::string caughtLog;
void
CatchLog(const char *fmt, va_list ap)
{
   char buf[512];
   vsnprintf(buf, sizeof buf, fmt, ap);
   caughtLog += buf;
}

struct LogCatcher {
   LogCatcher()
   {
      caughtLog.clear();
      Log_RegisterCallbacks(CatchLog, nullptr);
   }
   ~LogCatcher() { Log_RegisterCallbacks(nullptr, nullptr); }
};

bool
RunModel(const ScratchDir &dir, const std::string &cmd)
{
   std::string out;
   return oracle::Run({"/usr/bin/python3", std::string(ZV_TEST_DIR) + "/yuvModel.py", cmd,
                       dir.Path()},
                      &out);
}

int
BytesOf(int depth)
{
   return depth == 24 ? 3 : depth == 32 ? 4 : 2;
}

std::vector<uint8_t>
Frame(uint32_t format, uint32_t w, uint32_t h, uint32_t seed)
{
   uint32_t size = 0;
   EXPECT_TRUE(RasterComputeVideoAttributes(format, w, h, &size, nullptr, nullptr));
   return rastertest::RandomBytes(size, seed);
}

// One pixel pair of a packed frame converted to one depth.
uint32_t
PairPixel(uint8_t y, uint8_t u, uint8_t v, int depth)
{
   const uint8_t frame[4] = {y, u, y, v};
   uint8_t out[8] = {};
   Raster_YUVtoRGB(frame, out, 2, 1, RASTER_VIDEO_YUY2, depth);
   uint32_t p = 0;
   memcpy(&p, out, BytesOf(depth));
   return p;
}

TEST(RasterYUV, WorkedValuesPerDepth)
{
   struct Case {
      uint8_t y, u, v;
      int depth;
      uint32_t pixel;
   } cases[] = {
      {16, 128, 128, 32, 0x000000},   {235, 128, 128, 32, 0xFFFFFF},
      {235, 128, 128, 16, 0xFFFF},    {235, 128, 128, 15, 0x7FFF},
      {235, 128, 128, 24, 0xFFFFFF},  {81, 90, 240, 32, 0xFF0000},
      {81, 90, 240, 16, 0xF800},      {16, 128, 128, 15, 0},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(PairPixel(c.y, c.u, c.v, c.depth), c.pixel)
         << "Y " << +c.y << " U " << +c.u << " V " << +c.v << " depth " << c.depth;
   }
}

TEST(RasterYUV, VideoAttributes)
{
   uint32_t size = 1, pitch[3] = {}, offset[3] = {};
   ASSERT_TRUE(RasterComputeVideoAttributes(RASTER_VIDEO_YV12, 5, 3, &size, pitch, offset));
   EXPECT_EQ(size, 48u);
   EXPECT_EQ(pitch[0], 8u);
   EXPECT_EQ(pitch[1], 4u);
   EXPECT_EQ(pitch[2], 4u);
   EXPECT_EQ(offset[1], 32u);
   EXPECT_EQ(offset[2], 40u);

   struct Case {
      uint32_t format, w, h, size;
   } cases[] = {
      {RASTER_VIDEO_YUY2, 5, 3, 36},   {RASTER_VIDEO_UYVY, 640, 480, 614400},
      {RASTER_VIDEO_YV12, 640, 480, 460800}, {RASTER_VIDEO_YV12, 1, 1, 16},
      // A guest's size whose frame can't be described in 32 bits is refused.
      {RASTER_VIDEO_YUY2, 0x10000, 0x10000, 0}, {RASTER_VIDEO_YV12, 0xFFFFFFFF, 2, 0},
   };
   for (const Case &c : cases) {
      uint32_t s = 7;
      EXPECT_EQ(RasterComputeVideoAttributes(c.format, c.w, c.h, &s, nullptr, nullptr),
                c.size != 0);
      EXPECT_EQ(s, c.size) << std::hex << c.format << std::dec << " " << c.w << "x" << c.h;
   }
}

TEST(RasterYUV, UnknownDepthAndFormatAreRefusedAndLoggedOnce)
{
   LogCatcher log;
   std::vector<uint8_t> frame = Frame(RASTER_VIDEO_YUY2, 4, 2, 1);
   std::vector<uint8_t> out(64, 0xAB);
   for (int i = 0; i < 3; i++) {
      Raster_YUVtoRGB(frame.data(), out.data(), 4, 2, RASTER_VIDEO_YUY2, 8);
      Raster_YUVtoRGB(frame.data(), out.data(), 4, 2, 0x34325652, 32);
      uint32_t size = 9;
      EXPECT_FALSE(RasterComputeVideoAttributes(0x34325652, 4, 2, &size, nullptr, nullptr));
      EXPECT_EQ(size, 0u);
   }
   EXPECT_EQ(out, std::vector<uint8_t>(64, 0xAB));
   EXPECT_EQ(caughtLog, "Raster_YUVtoRGB: bppdepth:8 not supported.\n"
                        "Raster_YUVtoRGB: format:875714130 not supported.\n"
                        "RasterComputeVideoAttributes: format :875714130 not supported.\n");
}

TEST(RasterYUV, OddSizes)
{
   // YV12 converts whole 2 x 2 blocks: of 5 x 3 only the first four columns of the
   // first two rows; the rest of the destination keeps its bytes.
   std::vector<uint8_t> frame(48, 235);
   memset(frame.data() + 32, 128, 16);
   std::vector<uint32_t> out(15, 0x12345678);
   Raster_YUVtoRGB(frame.data(), (uint8_t *)out.data(), 5, 3, RASTER_VIDEO_YV12, 32);
   for (int i = 0; i < 15; i++) {
      bool converted = i % 5 < 4 && i / 5 < 2;
      EXPECT_EQ(out[i], converted ? 0xFFFFFFu : 0x12345678u) << "pixel " << i;
   }
   // A packed frame of odd width is walked in rows of its even width: a 1 x 1 frame
   // holds one pair and gives its first pixel, and nothing after it is touched.
   const uint8_t one[4] = {235, 128, 16, 128};
   uint32_t px[2] = {0x12345678, 0x12345678};
   Raster_YUVtoRGB(one, (uint8_t *)px, 1, 1, RASTER_VIDEO_YUY2, 32);
   EXPECT_EQ(px[0], 0xFFFFFFu);
   EXPECT_EQ(px[1], 0x12345678u);
}

struct Conversion {
   uint32_t format;
   uint32_t w, h;
   int depth;
};

std::string
FormatName(uint32_t f)
{
   return std::string((const char *)&f, 4);
}

// Runs every case through ours on random frames (in studio range when legal) and writes
// the model's cases.
void
ConvertAll(const ScratchDir &dir, const std::vector<Conversion> &cases, bool legal,
           std::vector<std::vector<uint8_t>> *ours, std::vector<std::vector<uint8_t>> *before)
{
   std::string json = "[";
   for (size_t i = 0; i < cases.size(); i++) {
      const Conversion &c = cases[i];
      std::vector<uint8_t> frame = Frame(c.format, c.w, c.h, 100 + (uint32_t)i);
      if (legal) {
         for (auto &b : frame) {
            b = (uint8_t)(16 + b % 220);
         }
      }
      std::vector<uint8_t> dst = rastertest::RandomBytes(
         (size_t)c.w * c.h * BytesOf(c.depth), 900 + (uint32_t)i);
      before->push_back(dst);
      Raster_YUVtoRGB(frame.data(), dst.data(), c.w, c.h, c.format, c.depth);
      ours->push_back(dst);
      std::string n = std::to_string(i);
      dir.Write("in" + n, frame);
      dir.Write("dst" + n, before->back());
      json += (i ? "," : "") + std::string("{\"in\":\"in") + n + "\",\"dst\":\"dst" + n +
              "\",\"out\":\"out" + n + "\",\"format\":" + std::to_string(c.format) +
              ",\"w\":" + std::to_string(c.w) + ",\"h\":" + std::to_string(c.h) +
              ",\"depth\":" + std::to_string(c.depth) + "}";
   }
   dir.WriteText("cases.json", json + "]");
}

TEST(RasterYUV, EveryFormatAndDepthEqualsTheNumpyModel)
{
   // Widths below, at and past the eight- and sixteen-pixel SIMD steps (27: one of each
   // and a scalar pair), odd ones included.
   std::vector<Conversion> cases;
   for (uint32_t f : {RASTER_VIDEO_YUY2, RASTER_VIDEO_UYVY, RASTER_VIDEO_YV12}) {
      for (int depth : {15, 16, 24, 32}) {
         cases.push_back({f, 2, 2, depth});
         cases.push_back({f, 37, 6, depth});
         cases.push_back({f, 64, 5, depth});
         cases.push_back({f, 7, 3, depth});
         cases.push_back({f, 27, 4, depth});
      }
   }
   ScratchDir dir;
   std::vector<std::vector<uint8_t>> ours, before;
   ConvertAll(dir, cases, false, &ours, &before);
   ASSERT_TRUE(RunModel(dir, "convert"));
   for (size_t i = 0; i < cases.size(); i++) {
      EXPECT_EQ(ours[i], dir.Read("out" + std::to_string(i)))
         << FormatName(cases[i].format) << " " << cases[i].w << "x" << cases[i].h
         << " depth " << cases[i].depth;
   }
}

TEST(RasterYUV, EveryFormatWithinTwoOfFfmpeg)
{
   std::vector<Conversion> cases = {{RASTER_VIDEO_YV12, 64, 32, 32},
                                    {RASTER_VIDEO_YUY2, 64, 32, 32},
                                    {RASTER_VIDEO_UYVY, 64, 32, 32}};
   ScratchDir dir;
   std::vector<std::vector<uint8_t>> ours, before;
   ConvertAll(dir, cases, true, &ours, &before);
   ASSERT_TRUE(RunModel(dir, "ffmpeg"));
   for (size_t i = 0; i < cases.size(); i++) {
      std::vector<uint8_t> ref = dir.Read("out" + std::to_string(i));
      ASSERT_EQ(ref.size(), ours[i].size());
      int worst = 0;
      for (size_t k = 0; k < ref.size(); k++) {
         if (k % 4 != 3) {
            worst = std::max(worst, std::abs((int)ref[k] - (int)ours[i][k]));
         }
      }
      EXPECT_LE(worst, 2) << FormatName(cases[i].format);
   }
}

} // namespace
