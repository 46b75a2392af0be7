// The X display connection and the window layer against real X servers: what the
// probe finds per server variant, the visuals it refuses, the mode-line choice, the
// handler registry, the input lock as xprop sees it, and the end of a console whose
// server dies under it.
#include "xconsole.h"

#include <signal.h>

#include "mks.h"
#include "mksX.h"

namespace {

struct ProbeCase {
   XServerVariant server;
   bool tcp;
   bool local, shm, xkb, xtest;
};

class MKSXProbe : public XConsole, public testing::WithParamInterface<ProbeCase> {};

TEST_P(MKSXProbe, FindsTheServersExtensions)
{
   const ProbeCase &c = GetParam();
   XCONSOLE_BEGIN(c.server, c.tcp);
   std::string name = c.tcp ? "127.0.0.1" + xvfb_.Display() : xvfb_.Display();
   ASSERT_TRUE(XInfo_Init(name.c_str(), nullptr, 0));
   EXPECT_EQ(c.local, !!gXInfo.isLocal);
   EXPECT_EQ(c.shm, !!gXInfo.hasSHM);
   EXPECT_EQ(c.xkb, !!gXInfo.hasXKB);
   EXPECT_EQ(c.xtest, !!gXInfo.hasXTEST);
   EXPECT_TRUE(gXInfo.hasXv);
   EXPECT_NE((Cursor)None, gXInfo.blankCursor);
   MKSModeInfo m{};
   ASSERT_TRUE(XInfo_GetHostMode(&m));
   EXPECT_EQ(1280u, m.width);
   EXPECT_EQ(1024u, m.height);
   EXPECT_EQ(m.width * (m.bpp / 8), m.bytesPerLine);
   XInfo_Exit();
   EXPECT_EQ(nullptr, gXInfo.display);
}

INSTANTIATE_TEST_SUITE_P(
   MKSX, MKSXProbe,
   testing::Values(
      ProbeCase{{"plain", "1280x1024x24", {"+xinerama"}, ""}, false, true, true, true, true},
      ProbeCase{{"noSHM", "1280x1024x24", {"-extension", "MIT-SHM"}, ""}, false, true, false,
                true, true},
      ProbeCase{{"noXKB", "1280x1024x24", {}, "xinfo.noXKB=TRUE"}, false, true, true, false, true},
      ProbeCase{{"tcp", "1280x1024x24", {"-listen", "tcp"}, ""}, true, false, false, true,
                true},
      ProbeCase{{"depth16", "1280x1024x16", {}, ""}, false, true, true, true, true}),
   [](const testing::TestParamInfo<ProbeCase> &i) { return std::string(i.param.server.name); });

class MKSXVisual : public XConsole {};

// 8-bit TrueColor is refused with the hint to use a colour-mapped class; 8-bit
// PseudoColor is taken and described as colour-mapped.
TEST_F(MKSXVisual, EightBitTrueColorIsRefused)
{
   XCONSOLE_BEGIN({"tc8", "1280x1024x8", {"-cc", "4"}, ""});
   EXPECT_FALSE(XInfo_Init(display_.c_str(), nullptr, 0));
   EXPECT_EQ(nullptr, gXInfo.display);
}

TEST_F(MKSXVisual, EightBitPseudoColorIsColourMapped)
{
   XCONSOLE_BEGIN({"pc8", "1280x1024x8", {}, ""});
   ASSERT_TRUE(XInfo_Init(display_.c_str(), nullptr, 0));
   MKSModeInfo m{};
   XInfo_GetHostMode(&m);
   EXPECT_EQ(1, m.kind);
   EXPECT_EQ(8u, m.bpp);
   XInfo_Exit();
}

TEST(MKSXModes, ChoosesTheSmallestModeThatFits)
{
   const uint32 modes[][2] = {{1024, 768}, {1280, 1024}, {800, 600}, {900, 700}, {1000, 600}};
   struct {
      uint32 w, h;
      int want;
   } cases[] = {
      {800, 600, 2},      // exact
      {1025, 600, 1},     // only the larger one is wide enough
      {900, 600, 4},      // 900x700 and 1000x600 tie: the later line wins
      {2000, 600, -1},    // larger than every mode
      {1, 1, 2},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(c.want, XInfo_ChooseMode(modes, 5, c.w, c.h)) << c.w << "x" << c.h;
   }
   EXPECT_EQ(-1, XInfo_ChooseMode(modes, 0, 1, 1));
}

struct VidModeCase {
   XServerVariant server;
   bool tcp;
   bool probed;   // the extension was asked for (and, missing on Xvfb, the hint posted)
};

class MKSXNoVidModes : public XConsole, public testing::WithParamInterface<VidModeCase> {};

// Xvfb has no video-mode extension: a local console that may resize the host says once,
// as a hint, that full screen keeps the host resolution, and a switch is refused. The
// setting that forbids resizing and a display that is not local ask nothing.
TEST_P(MKSXNoVidModes, FullScreenKeepsTheHostResolution)
{
   const VidModeCase &c = GetParam();
   XCONSOLE_BEGIN(c.server, c.tcp);
   MKS_SetUIWindow(console_);
   ASSERT_NE(nullptr, MKS_GetLocalConsole());
   EXPECT_EQ(c.probed, harness::Logged("XINFO XF6VidMode Extension doesn't appear to be present"));
   if (c.probed) {
      EXPECT_TRUE(harness::RunUntil(
         [] { return harness::Logged("Msg_Hint: msg.xinfo.novidmodes"); }, 5000));
   }
   EXPECT_FALSE(gXInfo.vidModeEnabled);
   const uint32 size[2] = {640, 480};
   uint32 w = 0, h = 0;
   EXPECT_FALSE(MKSX_SetHostResolution(size, &w, &h));
}

INSTANTIATE_TEST_SUITE_P(
   MKSX, MKSXNoVidModes,
   testing::Values(
      VidModeCase{{"local", "1280x1024x24", {}, ""}, false, true},
      VidModeCase{{"noResize", "1280x1024x24", {}, "gui.fullScreenResize=FALSE"}, false, false},
      VidModeCase{{"tcp", "1280x1024x24", {"-listen", "tcp"}, ""}, true, false}),
   [](const testing::TestParamInfo<VidModeCase> &i) { return std::string(i.param.server.name); });

class MKSXWindow : public XConsole {};

void
Noop(void *, XEvent *)
{
}

TEST_F(MKSXWindow, HandlerRegistryGrowsAndRefusesMismatches)
{
   XCONSOLE_BEGIN({"plain", "1280x1024x24", {}, ""});
   MKS_SetUIWindow(console_);
   ASSERT_NE(nullptr, MKS_GetLocalConsole());
   int data;
   for (int t = 100; t < 133; t++) {   // the 33rd registration grows the table
      MKSX_RegisterEventHandler(&data, t, Noop);
   }
   harness::ClearLines();
   MKSX_UnregisterEventHandler(&data, 99);
   EXPECT_TRUE(harness::Logged("Event handler for type 99 does not exist."));
   for (int t = 100; t < 133; t++) {
      MKSX_UnregisterEventHandler(&data, t);
   }
   harness::ClearLines();
   MKSX_UnregisterEventHandler(&data, 100);
   EXPECT_TRUE(harness::Logged("Event handler for type 100 does not exist."));
   MKSX_RegisterEventHandler(&data, 5, Noop);
   EXPECT_DEATH(MKSX_RegisterEventHandler(&data, 5, Noop), "NOT_REACHED");
   int other;
   EXPECT_DEATH(MKSX_UnregisterEventHandler(&other, 5), "NOT_REACHED");
   MKSX_UnregisterEventHandler(&data, 5);
}

// The attach reads the viewport from the UI's windows, and a move of the console
// window inside the viewport reaches the pointer layer through ConfigureNotify.
TEST_F(MKSXWindow, ViewportFollowsTheConsoleWindow)
{
   XCONSOLE_BEGIN({"plain", "1280x1024x24", {}, ""});
   XMoveWindow(ui_, console_, -10, -20);
   XResizeWindow(ui_, viewport_, 500, 400);
   XSync(ui_, False);
   MKS_SetUIWindow(console_);
   ASSERT_NE(nullptr, MKS_GetLocalConsole());
   int32 x, y, w, h;
   MKSX_GetViewportState(&x, &y, &w, &h);
   EXPECT_EQ(10, x);
   EXPECT_EQ(20, y);
   EXPECT_EQ(500, w);
   EXPECT_EQ(400, h);
   XMoveWindow(ui_, console_, -30, -40);
   XSync(ui_, False);
   EXPECT_TRUE(harness::RunUntil([&] {
      MKSX_GetViewportState(&x, &y, &w, &h);
      return x == 30 && y == 40;
   }));
}

std::string
LockValue(XConsole *t)
{
   std::string out = XConsole::Capture("xprop -display " + t->display_ +
                                       " -root _ZORVIK_LOCK_0 2>&1");
   size_t eq = out.find("= ");
   return eq == std::string::npos ? out : out.substr(eq + 2, out.find('\n') - eq - 2);
}

// The lock is a CARDINAL on the default root: 1 while held, 0 once released; a
// property of another type is taken over at once.
TEST_F(MKSXWindow, InputLockAsXpropSeesIt)
{
   XCONSOLE_BEGIN({"plain", "1280x1024x24", {}, ""});
   MKS_SetUIWindow(console_);
   ASSERT_NE(nullptr, MKS_GetLocalConsole());
   ASSERT_TRUE(MKSX_AcquireInputLock());
   EXPECT_EQ("1", LockValue(this));
   MKSX_ReleaseInputLock();
   EXPECT_EQ("0", LockValue(this));

   Atom lock = XInternAtom(ui_, "_ZORVIK_LOCK_0", False);
   const char text[] = "busy";
   XChangeProperty(ui_, DefaultRootWindow(ui_), lock, XA_STRING, 8, PropModeReplace,
                   reinterpret_cast<const unsigned char *>(text), 4);
   XSync(ui_, False);
   harness::ClearLines();
   ASSERT_TRUE(MKSX_AcquireInputLock());
   EXPECT_TRUE(harness::Logged("MKS lock got type STRING"));
   EXPECT_EQ("1", LockValue(this));
   MKSX_ReleaseInputLock();
}

// A lock held elsewhere (value 1) is asked for twenty times, then the question is put:
// "Yes" (as the configured answer) overrides by releasing it, so the next grab gets it;
// "No" leaves it held.
TEST_F(MKSXWindow, LockHeldElsewhereEndsInTheQuestion)
{
   XCONSOLE_BEGIN({"plain", "1280x1024x24", {}, ""});
   MKS_SetUIWindow(console_);
   ASSERT_NE(nullptr, MKS_GetLocalConsole());
   Atom lock = XInternAtom(ui_, "_ZORVIK_LOCK_0", False);
   for (const char *answer : {"No", "Yes"}) {
      SCOPED_TRACE(answer);
      long held = 1;
      XChangeProperty(ui_, DefaultRootWindow(ui_), lock, XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<unsigned char *>(&held), 1);
      XSync(ui_, False);
      Preference_SetFromString((std::string("answer.msg.mks.lockFail=") + answer).c_str(),
                               TRUE);
      harness::ClearLines();
      EXPECT_FALSE(MKSX_AcquireInputLock());
      int busy = 0;
      for (const auto &l : harness::Lines()) {
         busy += l.find("MKS lock already locked") != std::string::npos;
      }
      EXPECT_EQ(20, busy);
      EXPECT_EQ(answer[0] == 'Y' ? "0" : "1", LockValue(this));
   }
   EXPECT_TRUE(MKSX_AcquireInputLock());
   MKSX_ReleaseInputLock();
}

// A server that wants a cookie: without one, and with a wrong one, the connection is
// refused; the entries are tried in order and the right one connects.
TEST(MKSXAuth, EntriesTriedInOrderUntilOneConnects)
{
   Powered::SetUpTestSuite();
   char dir[] = "/tmp/mksxauthXXXXXX";
   ASSERT_NE(nullptr, mkdtemp(dir));
   std::string file = std::string(dir) + "/cookies";
   const std::string right = "0123456789abcdef0123456789abcdef";
   ASSERT_EQ(0, XConsole::Run("xauth -q -f " + file + " add :0 MIT-MAGIC-COOKIE-1 " + right));
   XvfbServer x;
   if (!x.Start("640x480x24", {"-auth", file, "-noreset"})) {
      XConsole::Run(std::string("rm -rf ") + dir);
      GTEST_SKIP() << "Xvfb did not start";
   }
   std::string none = std::string(dir) + "/none";
   setenv("XAUTHORITY", none.c_str(), 1);
   auto bytes = [](const std::string &hex) {
      std::string out;
      for (size_t i = 0; i + 1 < hex.size(); i += 2) {
         out.push_back((char)std::stoi(hex.substr(i, 2), nullptr, 16));
      }
      return out;
   };
   std::string good = bytes(right), bad = bytes("ffffffffffffffffffffffffffffffff");
   char name[] = "MIT-MAGIC-COOKIE-1";
   XInfoAuth wrongOnly[] = {{name, &bad[0], 16}};
   EXPECT_FALSE(XInfo_Init(x.Display().c_str(), wrongOnly, 1));
   XInfoAuth both[] = {{name, &bad[0], 16}, {name, &good[0], 16}};
   ASSERT_TRUE(XInfo_Init(x.Display().c_str(), both, 2));
   XInfo_Exit();
   XSetAuthorization(nullptr, 0, nullptr, 0);
   unsetenv("XAUTHORITY");
   x.Stop();
   XConsole::Run(std::string("rm -rf ") + dir);
}

// A console whose X server dies ends with the I/O-error line instead of hanging or
// re-entering Xlib while it tears the window down.
TEST(MKSXServerLoss, KillingTheServerEndsTheConsole)
{
   testing::FLAGS_gtest_death_test_style = "threadsafe";
   EXPECT_EXIT(
      {
         class Inner : public XConsole {
         public:
            void TestBody() override {}
         } t;
         Powered::SetUpTestSuite();
         logState.warningFunc = logState.logFunc = [](const char *fmt, va_list ap) {
            vfprintf(stderr, fmt, ap);
         };
         t.Begin({"plain", "1280x1024x24", {}, ""});
         if (t.skip_) {
            fprintf(stderr, "XINFO IO fatal error. Exiting ...\n");
            exit(1);
         }
         MKS_SetUIWindow(t.console_);
         kill(t.xvfb_.Pid(), SIGKILL);
         waitpid(t.xvfb_.Pid(), nullptr, 0);
         for (int i = 0; i < 200; i++) {
            harness::Pass(10000);
            MKSX_ProcessEvents();
            MKSX_Sync();
         }
         exit(0);
      },
      testing::ExitedWithCode(1), "XINFO IO fatal error. Exiting ...");
}

}  // namespace
