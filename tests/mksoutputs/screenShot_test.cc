// The screenshot manager on the real front end: overdue polls, one encoding per job,
// file writes, cancellation at power-off; PNGs judged by pngcheck and Pillow.
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <mutex>
#include <string>

#include "imageUtil.h"
#include "mksScreenShotMgr.h"
#include "outputs.h"

namespace {

using MKSScreenShot = Powered;

// What the two callbacks of one request leave behind. The lock lets Released poll while a callback
// writes. The -1 values mean not called yet, and imageData is kept only to compare addresses.
struct Seen {
   std::mutex mu;
   int status = -1;
   std::string image;
   const void *imageData = nullptr;
   int imageCalls = 0;
   int releaseCalls = 0;
   int releaseStatus = -1;
};

void
OnImage(const MKSScreenShotResult *r, void *data)
{
   Seen *s = static_cast<Seen *>(data);
   std::lock_guard<std::mutex> g(s->mu);
   s->imageCalls++;
   s->status = r->status;
   s->imageData = r->image.data;
   // Copies the bytes, so the tests can compare the picture later without reading through the
   // result's own pointer.
   s->image.assign(static_cast<const char *>(r->image.data), r->image.size);
}

// The tests wait for this callback and then read every field, so they rely on it coming after
// OnImage.
void
OnRelease(const MKSScreenShotResult *r, void *data)
{
   Seen *s = static_cast<Seen *>(data);
   std::lock_guard<std::mutex> g(s->mu);
   s->releaseCalls++;
   s->releaseStatus = r->status;
}

// Both callbacks get the same Seen, which must outlive the request, as must the string behind
// path. A null path asks for no file.
MKSScreenShotRequest
Request(Seen *s, bool encode, int level, const char *path)
{
   return MKSScreenShotRequest{OnImage, s, OnRelease, s, encode, level, path};
}

// True once all n entries have been released. Each lock is held only while its own entry is read.
bool
Released(Seen *seen, int n)
{
   for (int i = 0; i < n; i++) {
      std::lock_guard<std::mutex> g(seen[i].mu);
      if (seen[i].releaseCalls == 0) {
         return false;
      }
   }
   return true;
}

// The store's visible pixels as the RGB bytes a reader of the PNG must see.
std::string
ExpectedRGB(const MKSModeInfo &m)
{
   MKSHostOpsBackingStore s;
   MKSHostOps_GetServerInfo(&s);
   std::string rgb;
   for (uint32 y = 0; y < m.height; y++) {
      const uint8 *row = s.base + m.fbOffset + y * m.bytesPerLine;
      for (uint32 x = 0; x < m.width; x++) {
         rgb += (char)row[4 * x + 2];
         rgb += (char)row[4 * x + 1];
         rgb += (char)row[4 * x];
      }
   }
   return rgb;
}

// The mode is printed before the conversion, so a PNG with an alpha channel or a palette fails on
// the first line even if its colours match.
const char kPillowHex[] = R"(
import sys
from PIL import Image
im = Image.open(sys.argv[1])
print(im.size[0], im.size[1], im.mode)
print(im.convert('RGB').tobytes().hex())
)";

std::string
Hex(const std::string &bytes)
{
   std::string out;
   char b[3];
   // The unsigned type matters: a plain char 0x89 could widen to ffffff89, which the three-byte
   // buffer would cut to "ff".
   for (unsigned char c : bytes) {
      snprintf(b, sizeof b, "%02x", c);
      out += b;
   }
   return out;
}

TEST_F(MKSScreenShot, OverdueJobSharesOneEncodingAndWritesFiles)
{
   outputs::Scratch dir;
   ASSERT_FALSE(dir.dir.empty());
   MKSModeInfo m = harness::Mode(64, 48, 32);
   MKSHostOps_SetMode(&m);
   outputs::PaintStore(m, 5);

   std::string good = dir.Path("shot.png");
   std::string missing = dir.Path("no/such/dir/shot.png");
   Seen seen[3];
   MKSScreenShotRequest a = Request(&seen[0], true, 1, good.c_str());
   MKSScreenShotRequest b = Request(&seen[1], true, 6, nullptr);
   // Asks for no encoding and names a file in a directory that does not exist. Its failed write
   // must not spoil the other two requests served with it.
   MKSScreenShotRequest c = Request(&seen[2], false, 0, missing.c_str());
   MKSScreenShotMgr_RequestScreenShot(&a);
   MKSScreenShotMgr_RequestScreenShot(&b);
   MKSScreenShotMgr_RequestScreenShot(&c);
   EXPECT_TRUE(MKSScreenShotMgr_HasPendingRequests());

   // The first poll only marks the requests; the second finds them overdue.
   MKSScreenShotMgr_PollOverdueScreenShots();
   EXPECT_TRUE(MKSScreenShotMgr_HasPendingRequests());
   MKSScreenShotMgr_PollOverdueScreenShots();
   // Nothing is pending any more, but the callbacks may still be to come, hence the wait that
   // follows.
   EXPECT_FALSE(MKSScreenShotMgr_HasPendingRequests());
   ASSERT_TRUE(harness::RunUntil([&] { return Released(seen, 3); }, 10000));

   for (auto &s : seen) {
      EXPECT_EQ(1, s.imageCalls);
      EXPECT_EQ(1, s.releaseCalls);
   }
   EXPECT_EQ(MKS_SCREENSHOT_DONE, seen[0].status);
   EXPECT_EQ(MKS_SCREENSHOT_DONE, seen[1].status);
   EXPECT_EQ(MKS_SCREENSHOT_FILE_FAILED, seen[2].status);
   EXPECT_TRUE(harness::Logged("MKSScreenShotMgrWriteToDisk: Failed open file '" +
                               missing + "'"));

   // Levels 1 and 6 in one job: one buffer, encoded at 6.
   EXPECT_EQ(seen[0].imageData, seen[1].imageData);
   EXPECT_EQ(seen[0].image, seen[1].image);
   // Describes the store in place, without a copy, so the direct encodings below see the pixels
   // the shot was taken from. Nothing may repaint the screen in between.
   ImageInfo img{};
   img.width = m.width;
   img.height = m.height;
   img.depth = 24;
   img.bpp = 32;
   img.bytesPerLine = m.bytesPerLine;
   MKSHostOpsBackingStore st;
   MKSHostOps_GetServerInfo(&st);
   img.data = st.base + m.fbOffset;
   // Level 6 must match the shot. Level 1 then has to differ, or the match would not show which
   // level was used; if the two agree, the test skips and leaves out the file checks below.
   for (int level : {6, 1}) {
      ImageUtilPngOptions opts{level, TRUE};
      GrowBuf direct;
      GrowBuf_Init(&direct);
      ASSERT_TRUE(ImageUtil_ConstructPNGBuffer(&img, &opts, &direct));
      std::string bytes(static_cast<char *>(direct.data), direct.size);
      GrowBuf_Destroy(&direct);
      if (level == 6) {
         EXPECT_EQ(bytes, seen[1].image);
      } else if (bytes == seen[1].image) {
         GTEST_SKIP() << "levels 1 and 6 encode this picture alike";
      }
   }

   std::ifstream f(good, std::ios::binary);
   std::string file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
   EXPECT_EQ(seen[0].image, file);
   std::string out;
   EXPECT_TRUE(oracle::Run({"pngcheck", good}, &out)) << out;
   ASSERT_TRUE(outputs::Python(kPillowHex, {good}, &out)) << out;
   // Besides the size line, Pillow must print 64 * 48 * 3 = 9216 bytes, which makes 18432 hex
   // digits.
   EXPECT_EQ("64 48 RGB\n" + Hex(ExpectedRGB(m)) + "\n", out);
}

TEST_F(MKSScreenShot, TickServesARequestAndFramesWithoutPixelsSayNoFrame)
{
   MKSModeInfo m = harness::Mode(32, 16, 32);
   MKSHostOps_SetMode(&m);
   Seen byTick;
   MKSScreenShotRequest r = Request(&byTick, true, 9, nullptr);
   MKSScreenShotMgr_RequestScreenShot(&r);
   // No poll is called by hand here: the passes made while waiting must serve the request.
   ASSERT_TRUE(harness::RunUntil([&] { return Released(&byTick, 1); }, 10000));
   EXPECT_EQ(MKS_SCREENSHOT_DONE, byTick.status);
   // Compares the eight bytes of the PNG signature and nothing after them.
   EXPECT_EQ(0, byTick.image.compare(0, 8, "\x89PNG\r\n\x1a\n", 8));

   Seen none;
   r = Request(&none, true, 6, nullptr);
   MKSScreenShotMgr_RequestScreenShot(&r);
   // All fields are zero, so there is no pixel data and no size. The waiting request is still
   // answered, with an empty image.
   ImageInfo empty{};
   MKSScreenShotMgr_TakeScreenShot(&empty);
   ASSERT_TRUE(harness::RunUntil([&] { return Released(&none, 1); }, 10000));
   EXPECT_EQ(MKS_SCREENSHOT_NO_FRAME, none.status);
   EXPECT_TRUE(none.image.empty());
}

// Shots in turn while the mode shrinks and grows: each file holds its own frame, never
// pixels left from the shot before.
TEST_F(MKSScreenShot, ShotsInTurnEachHoldTheirOwnFrame)
{
   outputs::Scratch dir;
   ASSERT_FALSE(dir.dir.empty());
   // Going from 64x48 to 32x16 would show leftovers of a larger frame. The last two steps keep
   // 96x64 and change only the seed, so a stale picture of the right size is caught as well.
   struct Step {
      uint32 w, h, seed;
   } steps[] = {{64, 48, 5}, {32, 16, 9}, {96, 64, 2}, {96, 64, 40}};
   int n = 0;
   for (const Step &st : steps) {
      SCOPED_TRACE(n);
      MKSModeInfo m = harness::Mode(st.w, st.h, 32);
      MKSHostOps_SetMode(&m);
      outputs::PaintStore(m, st.seed);
      std::string path = dir.Path("turn" + std::to_string(n++) + ".png");
      Seen seen;
      MKSScreenShotRequest r = Request(&seen, true, 1, path.c_str());
      MKSScreenShotMgr_RequestScreenShot(&r);
      MKSScreenShotMgr_PollOverdueScreenShots();
      MKSScreenShotMgr_PollOverdueScreenShots();
      // seen and path last only for this turn of the loop, so the request has to be finished
      // before the next one starts.
      ASSERT_TRUE(harness::RunUntil([&] { return Released(&seen, 1); }, 10000));
      ASSERT_EQ(MKS_SCREENSHOT_DONE, seen.status);
      std::string out;
      ASSERT_TRUE(outputs::Python(kPillowHex, {path}, &out)) << out;
      EXPECT_EQ(std::to_string(st.w) + " " + std::to_string(st.h) + " RGB\n" +
                   Hex(ExpectedRGB(m)) + "\n",
                out);
   }
}

TEST_F(MKSScreenShot, PowerOffCancelsWaitingRequestsThroughBothCallbacks)
{
   Seen seen;
   // The directory does not exist, so a request that was served instead of cancelled would end as
   // FILE_FAILED.
   MKSScreenShotRequest r = Request(&seen, true, 6, "/nonexistent/never.png");
   MKSScreenShotMgr_RequestScreenShot(&r);
   MKS_PowerOff();
   // There is no wait before these checks: both callbacks must have run by the time MKS_PowerOff
   // returns.
   EXPECT_EQ(1, seen.imageCalls);
   EXPECT_EQ(1, seen.releaseCalls);
   EXPECT_EQ(MKS_SCREENSHOT_CANCELLED, seen.status);
   EXPECT_EQ(MKS_SCREENSHOT_CANCELLED, seen.releaseStatus);
   EXPECT_FALSE(MKSScreenShotMgr_HasPendingRequests());
   // Turns the power back on, so the fixture is left in the state the test found it in.
   ASSERT_TRUE(MKS_PowerOn());
}

}  // namespace
