// The scaler's loader: reference-counted loading from the library directory (watched in
// /proc/self/maps), the messages of a missing library, a missing entry point and a
// failing scaler, the area check, and the dirty-box rule.
#include "raster.h"
#include "rasterTestUtil.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

// Drives the scaler through real shared libraries built in separate directories, one per
// behaviour. Tests take a reference with Raster_ScaleInit, scale a tiny image through ScaleSmall,
// then give the reference back with Raster_ScaleExit. Loading is judged from the process's own
// memory map, messages from one log string shared by the tests. The loaded library is process-wide
// state, so a test that leaves a reference behind disturbs those after it.
const std::string kLibDir = std::string(ZV_BINARY_DIR) + "/pixops";
const std::string kFailsDir = std::string(ZV_BINARY_DIR) + "/pixopsFails";
const std::string kNoEntryDir = std::string(ZV_BINARY_DIR) + "/pixopsNoEntry";
// Appended to the directory given to Raster_ScaleInit; the library sits in a directory of its own
// name.
const std::string kTail = "/lib/libpixops.so.2.0.4/libpixops.so.2.0.4";

std::string caughtLog;
// Appends, so several messages in one Catcher's life run together and a repeated one shows up in
// the comparison.
void
CatchLog(const char *fmt, va_list ap)
{
   char buf[1024];
   vsnprintf(buf, sizeof buf, fmt, ap);
   caughtLog += buf;
}

// Catches both the log and the warnings.
struct Catcher {
   Catcher()
   {
      caughtLog.clear();
      Log_RegisterCallbacks(CatchLog, CatchLog);
   }
   // Resets to null instead of restoring the previous callbacks, so Catchers must not be nested.
   ~Catcher() { Log_RegisterCallbacks(nullptr, nullptr); }
};

bool
Mapped(const std::string &path)
{
   std::ifstream maps("/proc/self/maps");
   std::string line;
   while (std::getline(maps, line)) {
      // Compares the end of the line, where the mapped path stands; the size test keeps the
      // subtraction from wrapping on shorter lines.
      if (line.size() >= path.size() &&
          line.compare(line.size() - path.size(), path.size(), path) == 0) {
         return true;
      }
   }
   return false;
}

// A 2 x 2 scale to 4 x 4 of one area through Raster_Scale.
bool
ScaleSmall(std::vector<uint32_t> *dst, int x1, int y1, int x2, int y2, int dstW = 4,
           int dstH = 4)
{
   // Four distinct pixels, so each output pixel reveals its source. The pitches below are in
   // bytes: 8 for two 32-bit pixels, 16 for four.
   const uint32_t src[4] = {0x111111, 0x222222, 0x333333, 0x444444};
   return Raster_Scale((uint8_t *)dst->data(), 16, 32, 32, dstW, dstH, FALSE, x1, y1, x2,
                       y2, (const uint8_t *)src, 8, 32, 32, nullptr, 2, 2, FALSE, 2.0, 2.0,
                       0);
}

TEST(RasterScale, LoadsOnceAndUnloadsWithTheLastReference)
{
   const std::string lib = kLibDir + kTail;
   ASSERT_FALSE(Mapped(lib));
   ASSERT_TRUE(Raster_ScaleInit(kLibDir.c_str()));
   EXPECT_TRUE(Mapped(lib));
   ASSERT_TRUE(Raster_ScaleInit(kLibDir.c_str()));
   Raster_ScaleExit();
   // Two loads and one exit leave one reference, so the library must stay mapped.
   EXPECT_TRUE(Mapped(lib));

   // The offset of the area's first pixel and both pitches reach the library.
   std::vector<uint32_t> dst(16, 0xEEEEEE);
   ASSERT_TRUE(ScaleSmall(&dst, 1, 1, 3, 4));
   // The right and bottom edges are exclusive: columns 1-2 and rows 1-3 change. At scale 2, pixel
   // (1,1) comes from source (0,0) and (2,2) from source (1,1).
   const std::vector<uint32_t> want = {
      0xEEEEEE, 0xEEEEEE, 0xEEEEEE, 0xEEEEEE,
      0xEEEEEE, 0x111111, 0x222222, 0xEEEEEE,
      0xEEEEEE, 0x333333, 0x444444, 0xEEEEEE,
      0xEEEEEE, 0x333333, 0x444444, 0xEEEEEE,
   };
   EXPECT_EQ(dst, want);

   Raster_ScaleExit();
   EXPECT_FALSE(Mapped(lib));
}

TEST(RasterScale, LoadFailuresLeaveNothingLoaded)
{
   struct Case {
      std::string dir;
      std::string message;
   } cases[] = {
      {"/nonexistent", "rasterScale: failed to load pixops library from /nonexistent" + kTail +
                          ": "},
      {"", "rasterScale: failed to load pixops library from " + kTail + ": "},
      {kNoEntryDir, "rasterScale: failed to load pixops_scale function: "},
   };
   for (const Case &c : cases) {
      Catcher log;
      // The empty directory stands for a null argument, whose expected message has the path
      // starting at kTail.
      EXPECT_FALSE(Raster_ScaleInit(c.dir.empty() ? nullptr : c.dir.c_str()));
      // Checks only the beginning, since the system loader's own error text follows.
      EXPECT_EQ(caughtLog.rfind(c.message, 0), 0u) << caughtLog;
      // In the missing entry point case the library itself can be opened, so this shows it is
      // closed again.
      EXPECT_FALSE(Mapped(c.dir + kTail)) << c.dir;
   }
   // A failed load leaves the count at zero: the next load starts afresh.
   ASSERT_TRUE(Raster_ScaleInit(kLibDir.c_str()));
   EXPECT_TRUE(Mapped(kLibDir + kTail));
   Raster_ScaleExit();
   EXPECT_FALSE(Mapped(kLibDir + kTail));
}

TEST(RasterScale, ScalerFailureAndMissingScalerAreFalse)
{
   ASSERT_TRUE(Raster_ScaleInit(kFailsDir.c_str()));
   std::vector<uint32_t> dst(16, 0);
   {
      Catcher log;
      EXPECT_FALSE(ScaleSmall(&dst, 0, 0, 4, 4));
      EXPECT_EQ(caughtLog, "Pixops failed to scale pixel data!\n");
   }
   // Drops the only reference, so the calls below find no scaler.
   Raster_ScaleExit();
   Catcher log;
   for (int i = 0; i < 5; i++) {
      EXPECT_FALSE(ScaleSmall(&dst, 0, 0, 4, 4));
   }
   // Five failing calls, one line: the message is not repeated per call.
   EXPECT_EQ(caughtLog, "rasterScale: failed scale, no scaleFn\n");
}

TEST(RasterScale, BogusAreasAreRefused)
{
   ASSERT_TRUE(Raster_ScaleInit(kLibDir.c_str()));
   struct Case {
      int x1, y1, x2, y2;
      bool ok;
      const char *message;
   } cases[] = {
      {0, 0, 4, 4, true, ""},
      {3, 3, 4, 4, true, ""},
      {4, 0, 5, 4, false, "rasterScale: request with bogus dst_rect (4, 0) [1 x 4]\n"},
      {2, 0, 2, 4, false, "rasterScale: request with bogus dst_rect (2, 0) [0 x 4]\n"},
      {0, 1, 4, 0, false, "rasterScale: request with bogus dst_rect (0, 1) [4 x -1]\n"},
      {-1, 0, 2, 2, false, "rasterScale: request with bogus dst_rect (-1, 0) [3 x 2]\n"},
      {0, 0, 5, 4, false, "rasterScale: request with bogus dst_rect (0, 0) [5 x 4]\n"},
      {0, 0, 4, 5, false, "rasterScale: request with bogus dst_rect (0, 0) [4 x 5]\n"},
   };
   // The scaler stays loaded throughout, so a false result comes from the area check and not from
   // a missing library.
   for (const Case &c : cases) {
      Catcher log;
      std::vector<uint32_t> dst(16, 0);
      EXPECT_EQ(ScaleSmall(&dst, c.x1, c.y1, c.x2, c.y2), c.ok) << c.x1 << "," << c.y1;
      EXPECT_EQ(caughtLog, c.message);
   }
   Raster_ScaleExit();
}

TEST(RasterScale, DirtyRect)
{
   struct Case {
      miBox in;
      double sx, sy;
      miBox out;
   } cases[] = {
      {{10, 10, 20, 20}, 2.0, 2.0, {18, 18, 42, 42}},
      {{10, 10, 20, 20}, 0.5, 0.5, {4, 4, 11, 11}},
      {{0, 0, 5, 5}, 2.0, 0.5, {0, 0, 12, 4}},
      // The far edge stops at the scaled size.
      {{90, 95, 100, 100}, 0.78125, 1.5, {69, 141, 78, 150}},
      // Boxes from the VM far outside 32-bit products saturate and come out empty.
      {{0x50000000, 0, 0x7FFFFFFF, 5}, 2.0, 2.0, {INT32_MAX, 0, 200, 12}},
   };
   for (const Case &c : cases) {
      miBox b = c.in;
      Raster_ScaleDirtyRect(&b, 100, 100, c.sx, c.sy);
      EXPECT_EQ(b.x1, c.out.x1);
      EXPECT_EQ(b.y1, c.out.y1);
      EXPECT_EQ(b.x2, c.out.x2);
      EXPECT_EQ(b.y2, c.out.y2);
   }
}

} // namespace
