/*
 * The console's input end to end: a UI window of our own on a private Xvfb, the real MKS
 * core with its X side, and the VNC session to kyrn-standin as the VM process. Keys typed
 * with xdotool while the console holds the grab must reach the VM as scan codes; the hot
 * keys ungrab and switch full screen; the guest's lock LEDs drive the host's; the
 * clipboard goes both ways through xclip.
 *
 * Most tests give the pointer layer a driver that grabs nothing, so only the keyboard and
 * the lock are real X grabs there; the pointer tests run the X11 pointer driver, the
 * default, and move and click with xdotool.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../support/readExact.h"
#include "mksXlib.h"

#include "harness.h"
#include "preference.h"
#include "mksClipboard.h"
#include "mksGrab.h"
#include "mksKeyboard.h"
#include "mksMouse.h"
#include "mksRole.h"
#include "mksHostKeyboard.h"
#include "mksXKeyboard.h"
#include "sig.h"

extern "C" void Panic(const char *fmt, ...);
#include "vncClient.h"
#include "xvfb.h"

namespace {

const char *kStandin = ZV_BINARY_DIR "/tests/support/kyrn-standin/kyrn-standin";
const uint32 kW = 320, kH = 200;

using testio::ReadExact;

/* A pointer driver that takes the grab without touching the X pointer. */
MKSMouseDriver gPointer = {
   "e2e", nullptr, nullptr, nullptr,
   [](MKSMouseDriver *) { return (Bool)TRUE; },
   nullptr, nullptr, nullptr, nullptr,
};

class MKSInputEndToEnd : public testing::Test {
public:
   static void SetUpTestSuite() { Powered::SetUpTestSuite(); }
   void SetUp() override
   {
      harness::ClearLines();
      // No video-mode switching on Xvfb: the hint that says so would wait for an answer.
      Preference_SetFromString("gui.fullScreenResize=FALSE", TRUE);
      if (!xvfb_.Start("1280x1024x24", {"-noreset"})) {
         GTEST_SKIP() << "Xvfb did not start";
      }
      setenv("DISPLAY", xvfb_.Display().c_str(), 1);
      ASSERT_TRUE(MKS_Init());
      StartStandin();
      MKSMouse_SetDriver(realPointer_ ? nullptr : &gPointer);
      MKSRemoteReconnectParams params = {};
      ASSERT_TRUE(VNCClient_Connect(fd_, FALSE, &params, FALSE));
      ASSERT_TRUE(VNCClient_Init());
      started_ = true;
      ASSERT_TRUE(harness::RunUntil([] {
         MKSModeInfo m;
         MKSHostOps_GetMode(&m);
         return m.width == kW && m.height == kH;
      }, 10000));
      // The first picture too: its update may set the mode again, which in full screen
      // fits the host again (an ungrab and a grab in the middle of a test's keys).
      ASSERT_TRUE(harness::RunUntil([] {
         MKSHostOpsBackingStore s;
         MKSHostOps_GetServerInfo(&s);
         MKSModeInfo m;
         MKSHostOps_GetMode(&m);
         uint32 bytes = m.bpp / 8;
         return s.base != nullptr &&
                memcmp(s.base + m.fbOffset,
                       s.base + m.fbOffset + (m.height - 1) * m.bytesPerLine +
                          (m.width - 1) * bytes,
                       bytes) != 0;
      }, 10000));
      ui_ = XOpenDisplay(xvfb_.Display().c_str());
      ASSERT_NE(nullptr, ui_);
      Window root = DefaultRootWindow(ui_);
      viewport_ = XCreateSimpleWindow(ui_, root, 0, 0, 640, 480, 0, 0, 0);
      console_ = XCreateSimpleWindow(ui_, viewport_, 0, 0, 640, 480, 0, 0, 0);
      XMapWindow(ui_, console_);
      XMapWindow(ui_, viewport_);
      XSync(ui_, False);
      MKS_SetUIWindow((uint32)console_);
      ASSERT_NE(nullptr, MKS_GetLocalConsole());
      MKS_Finalize();
      Input(0);   // what the session's start sent
   }
   void TearDown() override
   {
      for (pid_t p : children_) {
         kill(p, SIGTERM);
         waitpid(p, nullptr, 0);
      }
      if (started_) {
         MKS_Ungrab(TRUE);
         MKS_DropLocalConsole();
         VNCClient_Shutdown();
      }
      MKSGrab_SetFullScreenPreferences(FALSE, MKS_FIT_NONE, FALSE);
      MKSMouse_SetDriver(nullptr);
      if (fd_ >= 0) {
         close(fd_);
      }
      MKS_Exit();
      if (to_ >= 0) {
         close(to_);
      }
      if (pid_ > 0) {
         kill(pid_, SIGKILL);
         waitpid(pid_, nullptr, 0);
      }
      if (from_ >= 0) {
         close(from_);
      }
      if (ui_ != nullptr) {
         XCloseDisplay(ui_);
      }
      xvfb_.Stop();
      unsetenv("DISPLAY");
      std::error_code ec;
      if (!dir_.empty()) {
         std::filesystem::remove_all(dir_, ec);
      }
   }

   void StartStandin()
   {
      char tmpl[] = "/tmp/mksInputE2EXXXXXX";
      ASSERT_NE(nullptr, mkdtemp(tmpl));
      dir_ = tmpl;
      std::ofstream(dir_ + "/vm.kyrn") << "config.version = \"8\"\n";
      std::ofstream(dir_ + "/vm.vmsd");
      int in[2], out[2];
      ASSERT_EQ(0, pipe2(in, O_CLOEXEC));
      ASSERT_EQ(0, pipe2(out, O_CLOEXEC));
      std::string cfg = dir_ + "/vm.kyrn";
      pid_ = fork();
      if (pid_ == 0) {
         dup2(in[0], 0);
         dup2(out[1], 1);
         execl(kStandin, kStandin, cfg.c_str(), (char *)nullptr);
         _exit(127);
      }
      close(in[0]);
      close(out[1]);
      to_ = in[1];
      from_ = out[0];
      ASSERT_EQ("ready", Line());
      std::string port = Command("vnc-listen 0 " + std::to_string(depth_));
      ASSERT_EQ(0u, port.rfind("ok vnc ", 0)) << port;
      int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      struct sockaddr_in a = {};
      a.sin_family = AF_INET;
      a.sin_port = htons((uint16_t)atoi(port.c_str() + 7));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(0, connect(s, (sockaddr *)&a, sizeof a));
      // The VM's authentication step: RFB 3.8, security None, shared; ServerInit is next.
      char version[12];
      uint8 count = 0, types[16], result[4], none = 1, shared = 1;
      ASSERT_TRUE(ReadExact(s, version, 12));
      ASSERT_EQ(12, write(s, version, 12));
      ASSERT_TRUE(ReadExact(s, &count, 1));
      ASSERT_TRUE(count > 0 && count <= sizeof types && ReadExact(s, types, count));
      ASSERT_EQ(1, write(s, &none, 1));
      ASSERT_TRUE(ReadExact(s, result, 4));
      ASSERT_EQ(1, write(s, &shared, 1));
      fd_ = s;
   }
   std::string Line()
   {
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (buf_.find('\n') == std::string::npos) {
         int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                       end - std::chrono::steady_clock::now()).count();
         struct pollfd p = {from_, POLLIN, 0};
         char b[4096];
         ssize_t r;
         if (left <= 0 || poll(&p, 1, left) <= 0 || (r = read(from_, b, sizeof b)) <= 0) {
            return "";
         }
         buf_.append(b, (size_t)r);
      }
      size_t nl = buf_.find('\n');
      std::string l = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return l;
   }
   std::string Command(const std::string &c)
   {
      std::string l = c + "\n";
      return write(to_, l.data(), l.size()) == (ssize_t)l.size() ? Line() : "";
   }
   // What kyrn-standin saw from the client until `count` entries (those with the prefix).
   std::vector<std::string> Input(size_t count, const char *prefix = "")
   {
      std::vector<std::string> seen;
      for (int i = 0; i < 300 && (i == 0 || seen.size() < count); i++) {
         harness::Pass(10000);
         std::string r = Command("vnc-input");
         if (r.rfind("ok ", 0) != 0 || r == "ok none") {
            continue;
         }
         std::string rest = r.substr(3);
         for (size_t at = 0; at <= rest.size();) {
            size_t bar = rest.find('|', at);
            if (bar == std::string::npos) {
               bar = rest.size();
            }
            std::string e = rest.substr(at, bar - at);
            if (e.rfind(prefix, 0) == 0) {
               seen.push_back(e);
            }
            at = bar + 1;
         }
      }
      return seen;
   }
   /*
    * Runs a command line while this process keeps serving the X connection (xclip waits
    * for our answers to its selection requests); its standard output.
    */
   std::string Run(const std::string &cmd, int *status = nullptr, const std::string &input = "")
   {
      int out[2], in[2];
      if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) {
         return "";
      }
      pid_t pid = fork();
      if (pid == 0) {
         dup2(in[0], 0);
         dup2(out[1], 1);
         execl("/bin/sh", "sh", "-c", cmd.c_str(), (char *)nullptr);
         _exit(127);
      }
      if (pid < 0) {
         // waitpid below would take -1 as any child, and reap one whose pid is still held.
         for (int fd : {out[0], out[1], in[0], in[1]}) {
            close(fd);
         }
         ADD_FAILURE() << "fork failed for " << cmd;
         return "";
      }
      close(out[1]);
      close(in[0]);
      if (!input.empty() && write(in[1], input.data(), input.size()) < 0) {
         ADD_FAILURE() << "input to " << cmd;
      }
      close(in[1]);
      std::string text;
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
      bool open = true;
      int ws = 0;
      while (std::chrono::steady_clock::now() < end) {
         struct pollfd p = {out[0], POLLIN, 0};
         if (open && poll(&p, 1, 0) > 0) {
            char b[4096];
            ssize_t n = read(out[0], b, sizeof b);
            if (n <= 0) {
               open = false;
            } else {
               text.append(b, (size_t)n);
            }
         }
         if (!open && waitpid(pid, &ws, WNOHANG) == pid) {
            pid = -1;
            break;
         }
         harness::Pass(5000);
      }
      if (pid > 0) {
         kill(pid, SIGKILL);
         waitpid(pid, &ws, 0);
         ADD_FAILURE() << cmd << " did not end";
      }
      close(out[0]);
      if (status != nullptr) {
         *status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
      }
      return text;
   }
   // A program that keeps running (an xclip owning a selection) until the test ends.
   void Spawn(const std::string &cmd, const std::string &input)
   {
      int in[2];
      ASSERT_EQ(0, pipe2(in, O_CLOEXEC));
      pid_t pid = fork();
      if (pid == 0) {
         dup2(in[0], 0);
         int null = open("/dev/null", O_WRONLY);
         dup2(null, 1);
         dup2(null, 2);
         execl("/bin/sh", "sh", "-c", ("exec " + cmd).c_str(), (char *)nullptr);
         _exit(127);
      }
      ASSERT_GT(pid, 0) << "fork failed";   // TearDown's kill of -1 would reach every process
      close(in[0]);
      ASSERT_EQ((ssize_t)input.size(), write(in[1], input.data(), input.size()));
      close(in[1]);
      children_.push_back(pid);
   }
   int ModifierKeys()
   {
      XModifierKeymap *m = XGetModifierMapping(ui_);
      int n = 0;
      for (int i = 0; i < 8 * m->max_keypermod; i++) {
         n += m->modifiermap[i] != 0;
      }
      XFreeModifiermap(m);
      return n;
   }
   // Whether the console's keyboard grab is in force at the server: another client's
   // grab is refused then. The console grabs asynchronously (retried on its tick).
   bool KeyboardGrabbed()
   {
      Display *d = XOpenDisplay(xvfb_.Display().c_str());
      if (d == nullptr) {
         return false;
      }
      int r = XGrabKeyboard(d, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync,
                            CurrentTime);
      XCloseDisplay(d);
      return r == AlreadyGrabbed;
   }
   // The override-redirect, viewable children of the root.
   std::vector<Window> OverrideRedirectWindows()
   {
      std::vector<Window> found;
      Window r, p, *kids = nullptr;
      unsigned n = 0;
      if (XQueryTree(ui_, DefaultRootWindow(ui_), &r, &p, &kids, &n)) {
         for (unsigned i = 0; i < n; i++) {
            XWindowAttributes a;
            if (XGetWindowAttributes(ui_, kids[i], &a) && a.override_redirect &&
                a.map_state == IsViewable) {
               found.push_back(kids[i]);
            }
         }
      }
      if (kids) {
         XFree(kids);
      }
      return found;
   }

   XvfbServer xvfb_;
   Display *ui_ = nullptr;
   Window viewport_ = 0, console_ = 0;
   std::string dir_, buf_;
   pid_t pid_ = -1;
   int to_ = -1, from_ = -1, fd_ = -1;
   bool started_ = false;
   std::vector<pid_t> children_;
   int depth_ = 32;   // the VM's screen
   bool realPointer_ = false;   // the X11 pointer driver instead of the inert one
};

std::string
Keys(std::initializer_list<std::pair<int, bool>> keys)
{
   std::string s;
   for (auto [code, down] : keys) {
      char b[32];
      snprintf(b, sizeof b, "%skey 0x%x %s", s.empty() ? "" : "|", code, down ? "down" : "up");
      s += b;
   }
   return s;
}

std::string
Join(const std::vector<std::string> &v)
{
   std::string s;
   for (const auto &e : v) {
      s += (s.empty() ? "" : "|") + e;
   }
   return s;
}

/*
 * Typed keys reach the VM in order while grabbed; the modifier mapping is empty then;
 * the guest's Caps Lock LED shows on the host; Ctrl+Alt alone ungrabs hard, the guest
 * having seen both, and the host's mapping comes back.
 */
TEST_F(MKSInputEndToEnd, TypedKeysReachTheVMAndCtrlAltReleases)
{
   int before = ModifierKeys();
   ASSERT_GT(before, 0);
   MKS_Grab(FALSE, 10, 10);
   ASSERT_TRUE(MKS_IsGrabbed());
   ASSERT_TRUE(harness::RunUntil([&] { return KeyboardGrabbed(); }, 10000));
   EXPECT_EQ(0, ModifierKeys());

   int status = -1;
   Run("xdotool type --delay 5 hello", &status);
   EXPECT_EQ(0, status);
   EXPECT_EQ(Keys({{0x23, true}, {0x23, false}, {0x12, true}, {0x12, false}, {0x26, true},
                   {0x26, false}, {0x26, true}, {0x26, false}, {0x18, true}, {0x18, false}}),
             Join(Input(10, "key ")));

   ASSERT_EQ("ok", Command("vnc-leds 4"));
   std::string q;
   harness::RunUntil([&] {
      q = Run("xset q");
      return q.find("Caps Lock:   on") != std::string::npos;
   }, 5000);
   EXPECT_NE(std::string::npos, q.find("Caps Lock:   on")) << q;

   Run("xdotool keydown ctrl keydown alt keyup alt keyup ctrl", &status);
   EXPECT_EQ(0, status);
   harness::RunUntil([] { return !MKS_IsGrabbed(); }, 10000);
   EXPECT_FALSE(MKS_IsGrabbed());
   EXPECT_TRUE(MKS_IsHardUngrabbed());
   EXPECT_EQ(Keys({{0x1d, true}, {0x38, true}, {0x38, false}, {0x1d, false}}),
             Join(Input(4, "key ")));
   EXPECT_EQ(before, ModifierKeys());
}

/*
 * With "handleFullScreen", Ctrl+Alt+Enter moves the console into an override-redirect
 * window over the whole screen, the guest's picture centred in it; again, it comes
 * back into the UI's window and the full-screen window is gone.
 */
TEST_F(MKSInputEndToEnd, CtrlAltEnterSwitchesFullScreen)
{
   MKSGrab_SetFullScreenPreferences(TRUE, MKS_FIT_NONE, FALSE);
   ASSERT_TRUE(OverrideRedirectWindows().empty());
   MKS_Grab(FALSE, 10, 10);
   ASSERT_TRUE(MKS_IsGrabbed());
   ASSERT_TRUE(harness::RunUntil([&] { return KeyboardGrabbed(); }, 10000));
   // The user holds the keys until the switch is done (the console takes the keyboard
   // again meanwhile), then lets go.
   int status = -1;
   Run("xdotool keydown ctrl keydown alt keydown Return", &status);
   EXPECT_EQ(0, status);
   harness::RunUntil([] { return MKS_GetState() == MKS_STATE_FULLSCREEN; }, 10000);
   ASSERT_EQ(MKS_STATE_FULLSCREEN, MKS_GetState());
   ASSERT_TRUE(harness::RunUntil([&] { return KeyboardGrabbed(); }, 10000));
   Run("xdotool keyup Return keyup alt keyup ctrl", &status);
   EXPECT_TRUE(MKS_IsGrabbed());
   EXPECT_TRUE(harness::Logged("Skipping display mode change (32>=32)."));
   std::vector<Window> fs = OverrideRedirectWindows();
   ASSERT_EQ(1u, fs.size());
   char id[32];
   snprintf(id, sizeof id, "0x%lx", fs[0]);
   std::string info = Run(std::string("xwininfo -id ") + id);
   EXPECT_NE(std::string::npos, info.find("Override Redirect State: yes")) << info;
   EXPECT_NE(std::string::npos, info.find("Width: 1280")) << info;
   EXPECT_NE(std::string::npos, info.find("Height: 1024")) << info;

   // The guest's first pixels, where the centred console shows them.
   const int x0 = (1280 - kW) / 2, y0 = (1024 - kH) / 2;
   bool shown = harness::RunUntil([&] {
      XImage *img = XGetImage(ui_, DefaultRootWindow(ui_), x0, y0, kW, kH, AllPlanes, ZPixmap);
      if (img == nullptr) {
         return false;
      }
      MKSHostOpsBackingStore fb;
      MKSHostOps_GetServerInfo(&fb);
      MKSModeInfo m;
      MKSHostOps_GetMode(&m);
      bool same = fb.base != nullptr;
      for (uint32 y = 0; same && y < kH; y += 7) {
         for (uint32 x = 0; same && x < kW; x += 5) {
            uint32 v;
            memcpy(&v, fb.base + y * m.bytesPerLine + x * 4, 4);
            same = (XGetPixel(img, (int)x, (int)y) & 0xffffff) == (v & 0xffffff);
         }
      }
      XDestroyImage(img);
      return same;
   }, 5000);
   EXPECT_TRUE(shown);

   Run("xdotool key --delay 5 ctrl+alt+Return", &status);
   harness::RunUntil([] { return MKS_GetState() == MKS_STATE_WINDOWED; }, 10000);
   EXPECT_EQ(MKS_STATE_WINDOWED, MKS_GetState());
   EXPECT_TRUE(OverrideRedirectWindows().empty());
   EXPECT_NE(nullptr, MKS_GetLocalConsole());
}

/*
 * The host's clipboard text reaches the VM at the grab; the VM's text is the host's
 * CLIPBOARD, as Latin-1 for STRING and converted for UTF8_STRING.
 */
TEST_F(MKSInputEndToEnd, ClipboardGoesBothWays)
{
   Spawn("xclip -quiet -i -selection clipboard", "from the host");
   // xclip owns the selection once it answers a request of its own kind.
   ASSERT_TRUE(harness::RunUntil([&] {
      return Run("xclip -o -selection clipboard") == "from the host";
   }, 5000));
   MKS_Grab(FALSE, 10, 10);
   ASSERT_TRUE(MKS_IsGrabbed());
   EXPECT_EQ("cut from the host", Join(Input(1, "cut ")));
   MKS_Ungrab(FALSE);

   ASSERT_EQ("ok", Command("vnc-cut 6361" "66e9" "2061752067756573"));   // "caf\xe9 au gues"
   std::string got;
   harness::RunUntil([&] {
      got = Run("xclip -o -selection clipboard -target UTF8_STRING");
      return got == "caf\xc3\xa9 au gues";
   }, 5000);
   EXPECT_EQ("caf\xc3\xa9 au gues", got);
   EXPECT_EQ("caf\xe9 au gues", Run("xclip -o -selection clipboard -target STRING"));
   EXPECT_EQ("caf\xe9 au gues", Run("xclip -o -selection primary -target STRING"));
}

/*
 * Where a grab request puts the pointer: inside the view it stays; outside, a plain
 * request takes the view's centre and warps the host pointer there, while a motion
 * grab takes the position as it is.
 */
TEST_F(MKSInputEndToEnd, GrabRequestPointerComesIntoTheView)
{
   struct {
      int x, y, wantX, wantY;
   } cases[] = {
      {100, 50, 100, 50},
      {900, 700, 160, 100},   // the view ends with the 320 x 200 guest
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
      int status = -1;
      Run("xdotool mousemove " + std::to_string(c.x) + " " + std::to_string(c.y), &status);
      ASSERT_EQ(0, status);
      int32 gx = -1, gy = -1;
      ASSERT_TRUE(MKS_GetPointerInGuest(&gx, &gy));
      EXPECT_EQ(c.x, gx);
      EXPECT_EQ(c.y, gy);
      ASSERT_TRUE(MKS_GetPointerPosition(&gx, &gy));
      EXPECT_EQ(c.wantX, gx);
      EXPECT_EQ(c.wantY, gy);
      std::string where;
      harness::RunUntil([&] {
         where = Run("xdotool getmouselocation");
         return where.rfind("x:" + std::to_string(c.wantX) + " y:" + std::to_string(c.wantY) +
                            " ", 0) == 0;
      }, 3000);
      EXPECT_EQ(0u, where.rfind("x:" + std::to_string(c.wantX) + " y:" +
                                std::to_string(c.wantY) + " ", 0)) << where;
   }
}

/* The same set-up with the X11 pointer driver grabbing the host's pointer. */
class MKSInputEndToEndPointer : public MKSInputEndToEnd {
public:
   void SetUp() override
   {
      realPointer_ = true;
      MKSInputEndToEnd::SetUp();
   }
   // Another client's pointer grab is refused while the console holds the pointer.
   bool PointerGrabbed()
   {
      Display *d = XOpenDisplay(xvfb_.Display().c_str());
      if (d == nullptr) {
         return false;
      }
      int r = XGrabPointer(d, DefaultRootWindow(d), False, ButtonPressMask, GrabModeAsync,
                           GrabModeAsync, None, None, CurrentTime);
      XCloseDisplay(d);
      return r == AlreadyGrabbed;
   }
   // Grabs with the host pointer at (x, y) of the window; the grab's own entry is read.
   void GrabAt(int x, int y)
   {
      int status = -1;
      Run("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y), &status);
      ASSERT_EQ(0, status);
      MKS_Grab(FALSE, x, y);
      ASSERT_TRUE(MKS_IsGrabbed());
      ASSERT_TRUE(harness::RunUntil([&] { return PointerGrabbed(); }, 10000));
      std::vector<std::string> grab = Input(1, "pointer ");
      ASSERT_EQ(1u, grab.size());
      EXPECT_EQ(0x10, Pointer(grab[0]).flags) << grab[0];
   }
   struct Entry {
      int x = -1, y = -1, dx = 0, dy = 0, wheel = 0, flags = -1;
   };
   // "pointer x y dx dy wheel 0xflags" as kyrn-standin records the VM's pointer message.
   static Entry Pointer(const std::string &line)
   {
      Entry e;
      sscanf(line.c_str(), "pointer %d %d %d %d %d 0x%x", &e.x, &e.y, &e.dx, &e.dy, &e.wheel,
             (unsigned *)&e.flags);
      return e;
   }
   // The pointer entries the VM received until one satisfies `done` (bounded), every one
   // of them, so that an entry that should not be there is seen; the matching one is
   // repeated at the end.
   template <typename F> std::vector<std::string> PointerUntil(F done)
   {
      std::vector<std::string> all;
      std::string match;
      for (int i = 0; i < 5 && match.empty(); i++) {
         for (std::string &e : Input(1, "pointer ")) {
            all.push_back(e);
            if (match.empty() && done(Pointer(e))) {
               match = e;
            }
         }
      }
      if (!match.empty()) {
         all.push_back(match);
      }
      return all;
   }
   // A window position as the VM sees it: 0..65535 across the 320 x 200 guest.
   static int Abs(int v, uint32 size) { return (int)((uint32)v * 65535u / (size - 1)); }
   std::string Xdo(const std::string &args)
   {
      int status = -1;
      Run("xdotool " + args, &status);
      EXPECT_EQ(0, status) << args;
      return args;
   }
};

/*
 * Relative pointer: each host motion reaches the VM as that motion (the first one after
 * the grab only sets where motion is counted from), the recentring warp never, each
 * button as its bit while held and the wheel as single steps.
 */
TEST_F(MKSInputEndToEndPointer, RelativeMotionButtonsAndWheelReachTheVM)
{
   ASSERT_FALSE(MKSMouse_IsAbsolute());
   GrabAt(160, 100);
   Xdo("mousemove_relative 1 1");
   struct {
      int dx, dy;
   } moves[] = {{10, 5}, {-4, 7}, {0, -12}};
   int x = 161, y = 101;
   for (const auto &m : moves) {
      SCOPED_TRACE(Xdo("mousemove_relative -- " + std::to_string(m.dx) + " " +
                       std::to_string(m.dy)));
      x += m.dx;
      y += m.dy;
      std::vector<std::string> got = PointerUntil([&](const Entry &e) {
         return e.dx == m.dx && e.dy == m.dy;
      });
      ASSERT_FALSE(got.empty());
      // Only the primer's motion may come first, if the grab had a reference already.
      EXPECT_LE(got.size(), m.dx == 10 ? 3u : 2u) << Join(got);
      Entry e = Pointer(got.back());
      EXPECT_EQ(Abs(x, kW), e.x) << got.back();
      EXPECT_EQ(Abs(y, kH), e.y) << got.back();
      EXPECT_EQ(m.dx, e.dx) << got.back();
      EXPECT_EQ(m.dy, e.dy) << got.back();
      EXPECT_EQ(0, e.flags) << got.back();
   }
   // Past the inner tenth of the view the host pointer goes back to the view's middle;
   // the VM sees the user's motion only, never the warp's.
   SCOPED_TRACE(Xdo("mousemove_relative 130 0"));
   std::vector<std::string> far = PointerUntil([](const Entry &e) { return e.dx == 130; });
   ASSERT_FALSE(far.empty());
   EXPECT_EQ(2u, far.size()) << Join(far);
   EXPECT_EQ(Abs(x + 130, kW), Pointer(far.back()).x) << far.back();
   std::string where;
   harness::RunUntil([&] {
      where = Run("xdotool getmouselocation");
      return where.rfind("x:160 y:100 ", 0) == 0;
   }, 3000);
   EXPECT_EQ(0u, where.rfind("x:160 y:100 ", 0)) << where;
   x = 160;
   y = 100;
   Xdo("mousemove_relative -- -20 3");
   std::vector<std::string> back = Input(1, "pointer ");
   ASSERT_EQ(1u, back.size()) << Join(back);
   EXPECT_EQ(-20, Pointer(back[0]).dx) << back[0];
   EXPECT_EQ(3, Pointer(back[0]).dy) << back[0];
   EXPECT_EQ(Abs(140, kW), Pointer(back[0]).x) << back[0];
   x = 140;

   struct {
      int button, flags, wheel;
   } clicks[] = {{1, 0x1, 0}, {2, 0x2, 0}, {3, 0x4, 0}};
   for (const auto &c : clicks) {
      SCOPED_TRACE(Xdo("click " + std::to_string(c.button)));
      std::vector<std::string> got = Input(2, "pointer ");
      ASSERT_EQ(2u, got.size()) << Join(got);
      Entry down = Pointer(got[0]), up = Pointer(got[1]);
      EXPECT_EQ(c.flags, down.flags) << got[0];
      EXPECT_EQ(0, up.flags) << got[1];
      EXPECT_EQ(Abs(x, kW), down.x);
      EXPECT_EQ(0, down.dx);
      EXPECT_EQ(0, down.dy);
   }
   struct {
      int button, wheel;
   } wheels[] = {{4, -1}, {5, 1}};
   for (const auto &w : wheels) {
      SCOPED_TRACE(Xdo("click " + std::to_string(w.button)));
      std::vector<std::string> got = Input(1, "pointer ");
      ASSERT_EQ(1u, got.size()) << Join(got);
      Entry e = Pointer(got[0]);
      EXPECT_EQ(w.wheel, e.wheel) << got[0];
      EXPECT_EQ(0, e.flags) << got[0];
   }
   EXPECT_TRUE(MKS_IsGrabbed());
}

/*
 * Once the VM takes an absolute pointer (its cursor state says so), the VM gets the
 * pointer's place in the guest, buttons with it; leaving the guest's picture releases
 * the grab.
 */
TEST_F(MKSInputEndToEndPointer, AbsolutePositionsReachTheVMAndLeavingReleases)
{
   ASSERT_EQ("ok", Command("vnc-cursor color"));
   ASSERT_TRUE(harness::RunUntil([] { return MKSMouse_IsAbsolute(); }, 10000));
   GrabAt(100, 50);
   struct {
      int x, y;
   } moves[] = {{200, 150}, {5, 190}, {319, 199}, {0, 0}};
   for (const auto &m : moves) {
      SCOPED_TRACE(Xdo("mousemove " + std::to_string(m.x) + " " + std::to_string(m.y)));
      std::vector<std::string> got = Input(1, "pointer ");
      ASSERT_FALSE(got.empty());
      Entry e = Pointer(got.back());
      EXPECT_EQ(Abs(m.x, kW), e.x) << got.back();
      EXPECT_EQ(Abs(m.y, kH), e.y) << got.back();
      EXPECT_EQ(0, e.flags) << got.back();
   }
   Xdo("mousemove 120 80");
   Input(1, "pointer ");
   SCOPED_TRACE(Xdo("click 1"));
   std::vector<std::string> got = Input(2, "pointer ");
   ASSERT_EQ(2u, got.size()) << Join(got);
   EXPECT_EQ(Abs(120, kW), Pointer(got[0]).x);
   EXPECT_EQ(Abs(80, kH), Pointer(got[0]).y);
   EXPECT_EQ(0x1, Pointer(got[0]).flags) << got[0];
   EXPECT_EQ(0, Pointer(got[1]).flags) << got[1];

   // Inside the UI's window, outside the guest's 320 x 200.
   Xdo("mousemove 500 300");
   harness::RunUntil([] { return !MKS_IsGrabbed(); }, 10000);
   EXPECT_FALSE(MKS_IsGrabbed());
   EXPECT_TRUE(harness::RunUntil([&] { return !PointerGrabbed(); }, 10000));
}

/*
 * A relative pointer entering full screen is put in the middle of the host's screen, so
 * that motion has room every way, and motion is counted from there; leaving gives the
 * pointer back.
 */
TEST_F(MKSInputEndToEndPointer, FullScreenEntryCentresThePointer)
{
   MKSGrab_SetFullScreenPreferences(TRUE, MKS_FIT_NONE, FALSE);
   ASSERT_FALSE(MKSMouse_IsAbsolute());
   GrabAt(100, 50);
   ASSERT_TRUE(harness::RunUntil([&] { return KeyboardGrabbed(); }, 10000));
   Xdo("keydown ctrl keydown alt keydown Return");
   harness::RunUntil([] { return MKS_GetState() == MKS_STATE_FULLSCREEN; }, 10000);
   ASSERT_EQ(MKS_STATE_FULLSCREEN, MKS_GetState());
   ASSERT_TRUE(harness::RunUntil([&] { return PointerGrabbed() && KeyboardGrabbed(); },
                                 10000));
   Xdo("keyup Return keyup alt keyup ctrl");
   // The switch gave the pointer up and took it again: the VM saw both.
   std::vector<std::string> regrab =
      PointerUntil([](const Entry &e) { return e.flags == 0x10; });
   ASSERT_EQ(3u, regrab.size()) << Join(regrab);
   EXPECT_EQ(0x20, Pointer(regrab[0]).flags) << Join(regrab);
   std::string where;
   harness::RunUntil([&] {
      where = Run("xdotool getmouselocation");
      return where.rfind("x:640 y:512 ", 0) == 0;
   }, 3000);
   EXPECT_EQ(0u, where.rfind("x:640 y:512 ", 0)) << where;
   EXPECT_TRUE(MKS_IsGrabbed());

   // The full-screen grab counts motion from there.
   Xdo("mousemove_relative 1 1");
   SCOPED_TRACE(Xdo("mousemove_relative -- 10 -5"));
   std::vector<std::string> got =
      PointerUntil([](const Entry &e) { return e.dx == 10 && e.dy == -5; });
   ASSERT_FALSE(got.empty());
   EXPECT_LE(got.size(), 3u) << Join(got);
   // The guest's (160, 100) is the screen's middle: 171, 96 after the two moves.
   EXPECT_EQ(Abs(171, kW), Pointer(got.back()).x) << Join(got);
   EXPECT_EQ(Abs(96, kH), Pointer(got.back()).y) << Join(got);

   // Leaving ungrabs hard: the X server's pointer grab is gone too.
   Xdo("key --delay 5 ctrl+alt+Return");
   harness::RunUntil([] { return MKS_GetState() == MKS_STATE_WINDOWED; }, 10000);
   EXPECT_EQ(MKS_STATE_WINDOWED, MKS_GetState());
   EXPECT_FALSE(MKS_IsGrabbed());
   EXPECT_TRUE(MKS_IsHardUngrabbed());
   EXPECT_TRUE(harness::RunUntil([&] { return !PointerGrabbed(); }, 10000));
}

/* The VM's screen at 16 bits, the host's at 24. */
class MKSInputEndToEnd16 : public MKSInputEndToEnd {
public:
   void SetUp() override
   {
      depth_ = 16;
      MKSInputEndToEnd::SetUp();
   }
};

/*
 * The whole road of a 16-bit guest onto a 24-bit display: what the VM sends, through the
 * session, the primary and a convert filter, shows in the console's window with each
 * channel widened as numpy widens the frame the VM sent.
 */
TEST_F(MKSInputEndToEnd16, SixteenBitScreenIsWidenedInTheWindow)
{
   MKSModeInfo m;
   MKSHostOps_GetMode(&m);
   ASSERT_EQ(16u, m.bpp);
   char tmpl[] = "/tmp/mksInputShotXXXXXX";
   ASSERT_NE(nullptr, mkdtemp(tmpl));
   std::string dir = tmpl, raw = dir + "/frame.raw", want = dir + "/want.ppm",
               shot = dir + "/shot.ppm";
   Window r, p, *kids = nullptr;
   unsigned n = 0;
   ASSERT_TRUE(XQueryTree(ui_, console_, &r, &p, &kids, &n) && n > 0);
   Window child = kids[n - 1];
   XFree(kids);
   char id[32];
   snprintf(id, sizeof id, "0x%lx", (unsigned long)child);
   std::string ae;
   // The picture arrives over the session: shoot until it shows (bounded).
   harness::RunUntil([&] {
      MKSHostOpsBackingStore s;
      MKSHostOps_GetServerInfo(&s);
      uint16 first, last;   // the VM's gradient, not an empty screen
      memcpy(&first, s.base + m.fbOffset, 2);
      memcpy(&last, s.base + m.fbOffset + (m.height - 1) * m.bytesPerLine + (m.width - 1) * 2, 2);
      if (first == last) {
         return false;
      }
      std::ofstream f(raw, std::ios::binary);
      for (uint32 y = 0; y < m.height; y++) {
         f.write(reinterpret_cast<const char *>(s.base + m.fbOffset + y * m.bytesPerLine),
                 m.width * 2);
      }
      f.close();
      int st = -1;
      Run(std::string("/usr/bin/python3 ") + ZV_SOURCE_DIR +
          "/tests/convertFilter/xOracle.py widen16 " + raw + " 320 200 " + want, &st);
      Run("import -display " + xvfb_.Display() + " -window " + id + " " + shot, &st);
      ae = Run("compare -metric AE " + want + " " + shot + " null: 2>&1");
      return ae == "0";
   }, 5000);
   EXPECT_EQ("0", ae);
   std::error_code ec;
   std::filesystem::remove_all(dir, ec);
}

/*
 * A console ended by SIGTERM, or by a Panic, while it holds the keyboard leaves the
 * server as it found it: the modifier mapping back, autorepeat on and the input lock at
 * 0. The console is a child with the signal layer, the role's signal set-up and the
 * Panic of zorvik-remotemks.
 */
class MKSInputTerminated : public testing::TestWithParam<bool> {};

TEST_P(MKSInputTerminated, WhileGrabbedGivesTheServerBack)
{
   const bool panic = GetParam();
   Powered::SetUpTestSuite();
   // Owned by this process only: a panicking child unwinds its stack, and must not end
   // the server with it.
   XvfbServer *server = new XvfbServer;
   XvfbServer &x = *server;
   if (!x.Start("320x240x24")) {
      delete server;
      GTEST_SKIP() << "Xvfb did not start";
   }
   Display *ui = XOpenDisplay(x.Display().c_str());
   ASSERT_NE(nullptr, ui);
   auto modifiers = [&] {
      XModifierKeymap *m = XGetModifierMapping(ui);
      int n = 0;
      for (int i = 0; i < 8 * m->max_keypermod; i++) {
         n += m->modifiermap[i] != 0;
      }
      XFreeModifiermap(m);
      return n;
   };
   int before = modifiers();
   ASSERT_GT(before, 0);
   int ready[2], go[2];
   ASSERT_EQ(0, pipe(ready));
   ASSERT_EQ(0, pipe(go));
   pid_t pid = fork();
   if (pid == 0) {
      close(ready[0]);
      close(go[1]);
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);   // a panic's message must not wait for an answer
      dup2(null, 1);
      dup2(null, 2);
      Display *d = XOpenDisplay(x.Display().c_str());
      Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 10, 10, 0, 0, 0);
      XMapWindow(d, w);
      XSync(d, False);
      MKSXKeyboardDisplay xd = {d, w, w, TRUE, TRUE};
      MKSXKeyboard_Attach(&xd);
      MKSHostKeyboard_SetFactory(XKeyboard_New);
      if (!MKSHostKeyboard_Init() || !Sig_Init() || !MKSRoleSig_Init() ||
          !MKSHostKeyboard_Acquire()) {
         _exit(2);
      }
      Atom lock = XInternAtom(d, "_ZORVIK_LOCK_0", False);
      long one = 1;
      XChangeProperty(d, DefaultRootWindow(d), lock, XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<unsigned char *>(&one), 1);
      XSync(d, False);
      if (write(ready[1], "r", 1) != 1) {
         _exit(2);
      }
      for (int i = 0; i < 2000; i++) {
         harness::Pass(10000);
         struct pollfd g = {go[0], POLLIN, 0};
         char b;
         if (poll(&g, 1, 0) > 0 && read(go[0], &b, 1) == 1) {
            Panic("a test's panic\n");
         }
      }
      _exit(3);
   }
   ASSERT_GT(pid, 0) << "fork failed";   // a kill of -1 would reach every process
   close(ready[1]);
   close(go[0]);
   char c = 0;
   struct pollfd p = {ready[0], POLLIN, 0};
   ASSERT_EQ(1, poll(&p, 1, 20000));
   ASSERT_EQ(1, read(ready[0], &c, 1));
   close(ready[0]);
   EXPECT_EQ(0, modifiers());
   if (panic) {
      EXPECT_EQ(1, write(go[1], "p", 1));
   } else {
      kill(pid, SIGTERM);
   }
   int ws = 0;
   bool reaped = false;
   for (int i = 0; i < 2000 && !(reaped = waitpid(pid, &ws, WNOHANG) == pid); i++) {
      poll(nullptr, 0, 10);
   }
   // Only while unreaped: after that its pid may already be someone else's.
   if (!reaped) {
      kill(pid, SIGKILL);
      waitpid(pid, &ws, 0);
   }
   if (panic) {
      EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) != 3) << ws;
   } else {
      EXPECT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == SIGTERM) << ws;
   }
   EXPECT_EQ(before, modifiers());
   Atom lock = XInternAtom(ui, "_ZORVIK_LOCK_0", False);
   Atom type;
   int format;
   unsigned long items = 0, after;
   unsigned char *data = nullptr;
   ASSERT_EQ(Success, XGetWindowProperty(ui, DefaultRootWindow(ui), lock, 0, 1, False,
                                         AnyPropertyType, &type, &format, &items, &after,
                                         &data));
   ASSERT_EQ(1u, items);
   EXPECT_EQ(0, *reinterpret_cast<long *>(data));
   XFree(data);
   XKeyboardState ks;
   XGetKeyboardControl(ui, &ks);
   EXPECT_EQ(AutoRepeatModeOn, ks.global_auto_repeat);
   XCloseDisplay(ui);
   close(go[1]);
   delete server;
}

INSTANTIATE_TEST_SUITE_P(EndedBy, MKSInputTerminated, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &i) {
                            return i.param ? "Panic" : "Sigterm";
                         });

}  // namespace
