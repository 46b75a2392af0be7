// The host resolution change for full screen on a real X.Org server (dummy video
// driver): the mode lines the server offers are read at power-on, a request switches the
// server to the smallest one that fits, and the restore puts back the mode it had. The
// server's own current mode line, as xvidtune reads it, is the oracle.
#include "xconsole.h"

#include "logCapture.h"
#include "xorgDummy.h"

namespace {

// The mode line the server is in now, by its name ("800x600"), as another client sees it.
std::string
CurrentMode(const std::string &display)
{
   std::string out = XConsole::Capture("DISPLAY=" + display + " xvidtune -show 2>&1");
   size_t a = out.find('"');
   size_t b = a == std::string::npos ? a : out.find('"', a + 1);
   return b == std::string::npos ? "?" + out : out.substr(a + 1, b - a - 1);
}

TEST(MKSXVidMode, SwitchesToTheSmallestFittingModeAndRestores)
{
   Powered::SetUpTestSuite();
   LogCapture logs;
   XorgDummyServer x;
   if (!x.Start({{"1024x768", "65.00 1024 1048 1184 1344 768 771 777 806 -hsync -vsync"},
                 {"800x600", "40.00 800 840 968 1056 600 601 605 628 +hsync +vsync"},
                 {"640x480", "25.175 640 656 752 800 480 490 492 525 -hsync -vsync"}})) {
      GTEST_SKIP() << "X.Org with the dummy video driver cannot run here: " << x.Why();
   }
   ASSERT_EQ("1024x768", CurrentMode(x.Display()));
   ASSERT_TRUE(XInfo_Init(x.Display().c_str(), nullptr, 0));
   // Closed before the server goes, however the test ends.
   struct Closer {
      ~Closer() { XInfo_Exit(); }
   } closer;
   ASSERT_TRUE(gXInfo.isXFree86);
   ASSERT_TRUE(XInfo_InitVidMode());
   ASSERT_TRUE(gXInfo.vidModeEnabled) << logs.text();
   // The driver adds lines of its own (960x540, 832x624, ...) after the current one.
   EXPECT_GE(gXInfo.modeCount, 3);
   EXPECT_TRUE(logs.Has("XINFO XFree86 VidMode 0: 1024x768")) << logs.text();
   EXPECT_TRUE(logs.Has(": 640x480 flags")) << logs.text();

   // Another client's view of the pointer: a switch to any line but the first puts it at
   // the root's origin, so the smaller mode shows the screen's top-left part.
   Display *other = XOpenDisplay(x.Display().c_str());
   ASSERT_NE(nullptr, other);
   Window root = DefaultRootWindow(other);
   // The UI's console window, which the console adopts before it goes full screen.
   Window ui = XCreateSimpleWindow(other, root, 0, 0, 320, 200, 0, 0, 0);
   XSync(other, False);
   ASSERT_TRUE(XInfo_QueryWindow(ui));
   auto pointerAt = [&](int *px, int *py) {
      Window r, c;
      int wx, wy;
      unsigned mask;
      return XQueryPointer(other, root, &r, &c, px, py, &wx, &wy, &mask);
   };
   struct {
      uint32 w, h;
      bool ok;
      const char *mode;   // the server's mode afterwards; nullptr: the restore
      bool warped;        // the pointer went to (0, 0)
   } cases[] = {
      {700, 500, true, "800x600", true},     // rounds up to the next line that fits
      {640, 480, true, "640x480", true},     // exact, from another switched mode
      {1024, 700, true, "1024x768", false},  // back to the start mode by a request
      {900, 500, true, "960x540", true},     // one of the driver's own lines
      {800, 600, true, "800x600", true},
      {1100, 600, false, "800x600", false},  // wider than every line: no change
      {0, 0, true, nullptr, false},          // the restore
   };
   for (const auto &c : cases) {
      std::string what = c.mode ? std::to_string(c.w) + "x" + std::to_string(c.h) : "restore";
      XWarpPointer(other, None, root, 0, 0, 0, 0, 300, 200);
      XSync(other, False);
      uint32 w = 0, h = 0;
      if (c.mode == nullptr) {
         EXPECT_TRUE(XInfo_SwitchVidMode(nullptr, &w, &h));
      } else {
         const uint32 size[2] = {c.w, c.h};
         EXPECT_EQ(c.ok, !!XInfo_SwitchVidMode(size, &w, &h)) << what;
      }
      XSync(gXInfo.display, False);
      const char *want = c.mode ? c.mode : "1024x768";
      EXPECT_EQ(want, CurrentMode(x.Display())) << what;
      if (c.ok) {
         EXPECT_EQ(want, std::to_string(w) + "x" + std::to_string(h)) << what;
      }
      int px = -1, py = -1;
      ASSERT_TRUE(pointerAt(&px, &py));
      EXPECT_EQ(c.warped ? 0 : 300, px) << what;
      EXPECT_EQ(c.warped ? 0 : 200, py) << what;
   }
   XCloseDisplay(other);
   EXPECT_FALSE(logs.Has("failed to set")) << logs.text();
}

}  // namespace
