// The thumbnail backend on the real front end: construction limits, write scheduling,
// and the PNG judged by pngcheck and Pillow against the scaler's own output.
#include <string.h>
#include <sys/stat.h>

#include "mksHostOpsInt.h"
#include "outputs.h"
#include "preference.h"
#include "raster.h"
#include "thumbnailHostOps.h"

namespace {

// Checks which parameters the thumbnail backend accepts, when it writes its file, and which pixels
// end up in it. The fixture prepares one valid parameter set that halves the guest screen, and
// Make builds a backend from it or from a changed copy. The limits test varies one setting at a
// time; the scheduling test drives a single backend through painting, ticks and a mode change.
// Both must look at noScaler after Make, before they judge its result.
class Thumbnail : public Powered {
public:
   void SetUp() override
   {
      Powered::SetUp();
      ASSERT_FALSE(dir.dir.empty());
      ASSERT_TRUE(Preference_SetFromString(
         (std::string("libdir=") + ZV_BINARY_DIR + "/pixops").c_str(), TRUE));
      file = dir.Path("thumb.png");
      // Points into the file member, so file must not be reassigned while base or a copy of it is
      // in use.
      base.fileName = const_cast<char *>(file.c_str());
      base.updatePeriodSecs = 3;
      base.scale.mode = MKSSCALE_FACTOR;
      // Half size turns the 64x48 guest of the scheduling test into a 32x24 image.
      base.scale.value.factor = 0.5;
      base.scaleMode = 0;
   }
   // The backend, or a skip when this build has no scaler.
   MKSHostOpsBackend *Make(const MKSThumbnailParams &p)
   {
      // Old log lines go first, so the search below and the caller's search for a refusal see just
      // this construction.
      harness::ClearLines();
      MKSHostOpsBackend *b = ThumbnailBackendConstruct(&p);
      if (b == nullptr && harness::Logged("THUMB Failed to initialize Raster scaling")) {
         // GTEST_SKIP returns from the function it stands in and needs a void one, so Make records
         // the reason and the test body does the skipping.
         noScaler = true;
      }
      return b;
   }
   outputs::Scratch dir;
   std::string file;
   MKSThumbnailParams base{};
   bool noScaler = false;
};

// Limits are probed in pairs, the last accepted value beside the first refused one: 2360 passes as
// a target width and 2361 does not, 604800 passes as a period and 604801 does not.
TEST_F(Thumbnail, ConstructionLimits)
{
   struct Case {
      const char *what;
      // A plain function pointer is enough because none of the lambdas captures anything.
      void (*change)(MKSThumbnailParams *);
      const char *refusal;   // nullptr: accepted
   } cases[] = {
      {"factor 2.0", [](MKSThumbnailParams *p) { p->scale.value.factor = 2.0; }, nullptr},
      {"factor 2.01", [](MKSThumbnailParams *p) { p->scale.value.factor = 2.01; },
       "invalid scale parameters"},
      {"factor 0", [](MKSThumbnailParams *p) { p->scale.value.factor = 0.0; },
       "invalid scale parameters"},
      {"width 2360",
       [](MKSThumbnailParams *p) { p->scale.mode = 2; p->scale.value.t.target = 2360; }, nullptr},
      {"width 2361",
       [](MKSThumbnailParams *p) { p->scale.mode = 2; p->scale.value.t.target = 2361; },
       "invalid scale parameters"},
      {"height 1770",
       [](MKSThumbnailParams *p) { p->scale.mode = 3; p->scale.value.t.target = 1770; }, nullptr},
      {"height 1771",
       [](MKSThumbnailParams *p) { p->scale.mode = 3; p->scale.value.t.target = 1771; },
       "invalid scale parameters"},
      {"height 0",
       [](MKSThumbnailParams *p) { p->scale.mode = 3; p->scale.value.t.target = 0; },
       "invalid scale parameters"},
      {"scale mode 4", [](MKSThumbnailParams *p) { p->scale.mode = 4; },
       "invalid scale parameters"},
      {"no scaling", [](MKSThumbnailParams *p) { p->scale.mode = 0; }, nullptr},
      {"period 604800", [](MKSThumbnailParams *p) { p->updatePeriodSecs = 604800; }, nullptr},
      {"period 604801", [](MKSThumbnailParams *p) { p->updatePeriodSecs = 604801; },
       "invalid update period 604801"},
      {"period 0", [](MKSThumbnailParams *p) { p->updatePeriodSecs = 0; },
       "invalid update period 0"},
      {"no file", [](MKSThumbnailParams *p) { p->fileName = nullptr; }, "invalid filename"},
      {"filter 3", [](MKSThumbnailParams *p) { p->scaleMode = 3; }, nullptr},
      {"filter 4", [](MKSThumbnailParams *p) { p->scaleMode = 4; }, "invalid scaling type"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      // Each case starts from a fresh copy, so one case's change can't carry over into the next.
      MKSThumbnailParams p = base;
      c.change(&p);
      MKSHostOpsBackend *b = Make(p);
      if (noScaler) {
         GTEST_SKIP() << "this build's raster library has no scaler";
      }
      if (c.refusal == nullptr) {
         ASSERT_NE(nullptr, b);
         EXPECT_EQ(15u, b->u.leaf.flags);
         // Teardown takes two steps: the backend's own destroy, then free for the structure
         // itself.
         b->destroy(b);
         free(b);
      } else {
         EXPECT_EQ(nullptr, b);
         // A null result alone could come from another check, so the logged reason must match as
         // well.
         EXPECT_TRUE(harness::Logged(c.refusal));
      }
   }
}

struct stat
Stat(const std::string &f)
{
   struct stat st;
   // If stat fails, the caller gets zeros instead of stack garbage, and a missing file reads as
   // inode 0.
   memset(&st, 0, sizeof st);
   stat(f.c_str(), &st);
   return st;
}

// Prints size and mode, then for a palette image the first two entries (6 bytes) as hex, then each
// pixel as RGB hex. Printing the mode lets the test tell a true-colour PNG from a palette one.
const char kPillow[] = R"(
import sys
from PIL import Image
im = Image.open(sys.argv[1])
print(im.size[0], im.size[1], im.mode)
if im.mode == 'P':
    print(bytes(im.getpalette()[:6]).hex())
print(im.convert('RGB').tobytes().hex())
)";

// The order of steps matters, as each relies on the state the last one left: a change held back, a
// tick that writes it, a tick with nothing to write, a change written at once, and then a
// colour-mapped mode.
TEST_F(Thumbnail, WritesOncePerPeriodOfChangeAndAtOnceAfterQuiet)
{
   MKSModeInfo m = harness::Mode(64, 48, 32);
   MKSHostOps_SetMode(&m);
   MKSHostOpsBackend *b = Make(base);
   if (noScaler) {
      GTEST_SKIP() << "this build's raster library has no scaler";
   }
   ASSERT_NE(nullptr, b);
   ASSERT_NE(nullptr, MKSHostOps_AddOutput(b, MKSHOSTOPS_KIND_THUMBNAIL));
   outputs::PaintStore(m, 4);
   EXPECT_NE(0, access(file.c_str(), F_OK)) << "a change waits for the period";
   // Calling the tick directly stands in for the timer, so the test needn't wait out the 3
   // seconds.
   ThumbnailBackend_Tick(b);
   ASSERT_EQ(0, access(file.c_str(), F_OK));
   struct stat first = Stat(file);
   std::string out;
   EXPECT_TRUE(oracle::Run({"pngcheck", file}, &out)) << out;

   // The scaler's own output for the same screen and factor.
   MKSHostOpsBackingStore s;
   MKSHostOps_GetServerInfo(&s);
   // 32 pixels of 4 bytes by 24 rows, 3072 bytes with no padding between rows.
   std::vector<uint8> scaled(32 * 4 * 24);
   ASSERT_TRUE(Raster_Scale(scaled.data(), 32 * 4, 32, 24, 32, 24, FALSE, 0, 0, 32, 24,
                            s.base + m.fbOffset, (int32)m.bytesPerLine, 32, 24, nullptr, 64,
                            48, FALSE, 0.5, 0.5, 0));
   std::string rgb;
   char hex[3];
   for (size_t i = 0; i < scaled.size(); i += 4) {
      // Scaled pixels are stored blue first; reading bytes 2, 1, 0 gives the script's RGB order
      // and leaves out byte 3.
      for (int k : {2, 1, 0}) {
         snprintf(hex, sizeof hex, "%02x", scaled[i + k]);
         rgb += hex;
      }
   }
   ASSERT_TRUE(outputs::Python(kPillow, {file}, &out)) << out;
   // The whole output is compared, so an alpha channel, a palette or one differing pixel fails the
   // test.
   EXPECT_EQ("32 24 RGB\n" + rgb + "\n", out);

   // No change: the period passes without a write, and arms the next flush.
   ThumbnailBackend_Tick(b);
   struct stat quiet = Stat(file);
   // The inode would change if the file were replaced, the modification time if it were rewritten
   // in place.
   EXPECT_EQ(first.st_ino, quiet.st_ino);
   EXPECT_EQ(first.st_mtim.tv_nsec, quiet.st_mtim.tv_nsec);
   outputs::PaintStore(m, 5);
   // No tick comes between the paint and this check. It relies on the writer putting a new file in
   // place of the old one, which shows as a new inode.
   EXPECT_NE(first.st_ino, Stat(file).st_ino) << "the first change after quiet is written";

   // A colour-mapped guest gives a palette image.
   MKSModeInfo cm = harness::Mode(64, 48, 8);
   MKSHostOps_SetMode(&cm);
   MKSHostOpsColor pal[2] = {{0x0011, 0x0022, 0x0033}, {0x00AA, 0x00BB, 0x00CC}};
   MKSHostOps_SetColormapEntries(pal, 2);
   MKSHostOps_GetServerInfo(&s);
   // Each byte is a palette index, so filling with 1 paints the screen in the second colour,
   // AABBCC.
   memset(s.base + cm.fbOffset, 1, (size_t)cm.bytesPerLine * cm.height);
   // The memset bypasses the drawing calls, so the change has to be reported and flushed by hand
   // before the tick can write it.
   MKSHostOps_UpdateRect(0, 0, 64, 48);
   MKSHostOps_FlushUpdates();
   ThumbnailBackend_Tick(b);
   ASSERT_TRUE(outputs::Python(kPillow, {file}, &out)) << out;
   // Position 0 makes this a prefix check on the size, the mode and the two colours set above;
   // later palette entries are not compared.
   EXPECT_EQ(0u, out.find("32 24 P\n112233aabbcc\n")) << out.substr(0, 80);
   // Two adjacent pixels of the second colour. The palette line holds aabbcc just once, so the
   // match has to come from the pixel data.
   EXPECT_NE(std::string::npos, out.find("aabbccaabbcc"));
}

}  // namespace
