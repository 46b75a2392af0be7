/*
 * The console's VNC session against kyrn-standin, in this process on the real MKS core
 * and host-operations front end: the primary's frame buffer must hold kyrn-standin's
 * screen pixel for pixel, a later paint must arrive, and keys, pointer events and the
 * clipboard must reach kyrn-standin in the product's message 127 and cut-text layouts.
 * Over loopback; the stand-in and its VM folder are the test's own.
 */
#include <gtest/gtest.h>

#include "../support/readExact.h"
#include "mksXlib.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "../support/childFds.h"
#include "harness.h"
#include "memoryLeaf.h"
#include "mksMouse.h"
#include "mksRole.h"
#include "vncClient.h"
#include "xvfb.h"

namespace {

const char *kStandin = ZV_BINARY_DIR "/tests/support/kyrn-standin/kyrn-standin";
const uint32 kW = 320, kH = 200;

uint32
Pattern(uint32 x, uint32 y)
{
   return ((x * 255 / (kW - 1)) << 16) | ((y * 255 / (kH - 1)) << 8) | ((x * 7 + y * 13) & 0xff);
}

using testio::ReadExact;

class MKSRemoteVNC : public testing::Test {
public:
   // The stand-in screen's depth, as its vnc-listen takes it (" 16"), or "".
   virtual std::string ListenDepth() { return ""; }
   static void SetUpTestSuite() { Powered::SetUpTestSuite(); }
   void SetUp() override
   {
      harness::ClearLines();
      ASSERT_TRUE(MKS_Init());
      char tmpl[] = "/tmp/mksRemoteVncXXXXXX";
      ASSERT_NE(nullptr, mkdtemp(tmpl));
      dir_ = tmpl;
      std::ofstream(dir_ + "/vm.kyrn") << "config.version = \"8\"\n";
      std::ofstream(dir_ + "/vm.vmsd");
      int in[2], out[2];
      ASSERT_EQ(0, pipe(in));
      ASSERT_EQ(0, pipe(out));
      std::string cfg = dir_ + "/vm.kyrn";
      pid_ = fork();
      if (pid_ == 0) {
         ChildFds_Place({{in[0], 0}, {out[1], 1}});
         close(in[1]);
         close(out[0]);
         execl(kStandin, kStandin, cfg.c_str(), (char *)nullptr);
         _exit(127);
      }
      close(in[0]);
      close(out[1]);
      to_ = in[1];
      from_ = out[0];
      ASSERT_EQ("ready", Line());
      std::string port = Command("vnc-listen 0" + ListenDepth());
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
   void TearDown() override
   {
      if (started_) {
         VNCClient_Shutdown();
      }
      if (fd_ >= 0) {
         close(fd_);
      }
      MKS_Exit();
      if (to_ >= 0) {
         close(to_);
      }
      if (pid_ > 0) {
         bool gone = false;
         for (int i = 0; i < 100 && !gone; i++) {
            gone = waitpid(pid_, nullptr, WNOHANG) == pid_;
            if (!gone) {
               struct pollfd p = {from_, POLLIN, 0};
               char b[256];
               if (poll(&p, 1, 50) > 0 && read(from_, b, sizeof b) <= 0) {
                  // Its output ended; the next wait collects it.
               }
            }
         }
         if (!gone) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
         }
      }
      if (from_ >= 0) {
         close(from_);
      }
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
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
   void StartSession()
   {
      MKSRemoteReconnectParams params = {};
      ASSERT_TRUE(VNCClient_Connect(fd_, FALSE, &params, FALSE));
      ASSERT_TRUE(VNCClient_Init());
      started_ = true;
   }
   // The first pixel that differs from want(x, y) in the primary's buffer, or "".
   template <class F>
   std::string Differs(F want)
   {
      MKSHostOpsBackingStore fb;
      MKSHostOps_GetServerInfo(&fb);
      MKSModeInfo m;
      MKSHostOps_GetMode(&m);
      if (fb.base == nullptr || m.width != kW || m.height != kH || m.bpp != 32) {
         return "mode " + std::to_string(m.width) + "x" + std::to_string(m.height);
      }
      for (uint32 y = 0; y < kH; y++) {
         for (uint32 x = 0; x < kW; x++) {
            uint32 v;
            memcpy(&v, fb.base + y * m.bytesPerLine + x * 4, 4);
            if ((v & 0xffffff) != want(x, y)) {
               return std::to_string(x) + "," + std::to_string(y);
            }
         }
      }
      return "";
   }
   // What kyrn-standin saw from the client, collected until it holds `count` entries.
   std::vector<std::string> Input(size_t count)
   {
      std::vector<std::string> seen;
      for (int i = 0; i < 200 && seen.size() < count; i++) {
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
            seen.push_back(rest.substr(at, bar - at));
            at = bar + 1;
         }
      }
      return seen;
   }

   std::string dir_, buf_;
   pid_t pid_ = -1;
   int to_ = -1, from_ = -1, fd_ = -1;
   bool started_ = false;
};

TEST_F(MKSRemoteVNC, ThePrimaryHoldsTheVMScreenAndItsLaterPaints)
{
   StartSession();
   std::string diff = "none yet";
   harness::RunUntil([&] { return (diff = Differs(Pattern)).empty(); }, 10000);
   ASSERT_EQ("", diff);
   ASSERT_EQ("ok", Command("vnc-paint 40 30 100 60 00ff00"));
   auto painted = [](uint32 x, uint32 y) {
      return x >= 40 && x < 140 && y >= 30 && y < 90 ? 0x00ff00u : Pattern(x, y);
   };
   harness::RunUntil([&] { return (diff = Differs(painted)).empty(); }, 10000);
   EXPECT_EQ("", diff);
}

TEST_F(MKSRemoteVNC, KeysPointerAndClipboardReachTheVM)
{
   StartSession();
   harness::RunUntil([&] { return Differs(Pattern).empty(); }, 10000);
   MKSRole_SendKeyEvent(0x1e, TRUE);
   MKSRole_SendKeyEvent(0x11d, FALSE);
   MKSMouseEvent ev = {};
   ev.x = 1000;
   ev.y = 65535;
   ev.dx = 3;
   ev.dy = -4;
   ev.wheel = -1;
   ev.button1 = ev.button3 = 1;
   ev.converted = 1;
   MKSRole_SendPointerEvent(&ev);
   MKSRole_SendGrab(5, 6);
   MKSRole_SendUngrab();
   MKSRole_SendClipboard("hello", 5);
   std::vector<std::string> want = {
      "key 0x1e down", "key 0x11d up", "pointer 1000 65535 3 -4 -1 0x5",
      "pointer 5 6 0 0 0 0x10", "pointer -100 -100 0 0 0 0x20", "cut hello",
   };
   EXPECT_EQ(want, Input(want.size()));
}

/*
 * While there is no connection messages wait: the encodings of the start and 499 keys
 * fill the 500 places, and a reconnect sends every one of them in order before the
 * screen comes again.
 */
TEST_F(MKSRemoteVNC, FiveHundredQueuedMessagesGoInOrderAfterTheReconnect)
{
   ASSERT_TRUE(VNCClient_Init());
   started_ = true;
   for (uint16 code = 1; code < 500; code++) {
      MKSRole_SendKeyEvent(code, TRUE);
   }
   ASSERT_EQ(500u, VNCClient_QueuedMessages());
   MKSRemoteReconnectParams params = {};
   ASSERT_TRUE(VNCClient_Connect(fd_, FALSE, &params, TRUE));
   EXPECT_EQ(0u, VNCClient_QueuedMessages());
   std::vector<std::string> want;
   for (int code = 1; code < 500; code++) {
      char l[32];
      snprintf(l, sizeof l, "key 0x%x down", code);
      want.push_back(l);
   }
   EXPECT_EQ(want, Input(want.size()));
   std::string diff = "none yet";
   harness::RunUntil([&] { return (diff = Differs(Pattern)).empty(); }, 10000);
   EXPECT_EQ("", diff);
}

/*
 * One message more than the queue holds ends the session with error 203 and the process
 * with it; the child that does so is a fork of this test with the session's state.
 */
TEST_F(MKSRemoteVNC, TheFiveHundredAndFirstQueuedMessageEndsTheSession)
{
   int out[2];
   ASSERT_EQ(0, pipe(out));
   pid_t pid = fork();
   if (pid == 0) {
      int null = open("/dev/null", O_RDONLY);
      dup2(null, 0);
      dup2(out[1], 1);
      dup2(out[1], 2);
      close(out[0]);
      if (VNCClient_Init()) {
         for (uint16 code = 1; code < 500; code++) {
            MKSRole_SendKeyEvent(code, TRUE);
         }
         if (VNCClient_QueuedMessages() == 500) {
            MKSRole_SendKeyEvent(500, TRUE);
         }
      }
      fprintf(stderr, "still running\n");
      _exit(99);
   }
   ASSERT_GT(pid, 0) << "fork failed";   // a kill of -1 would reach every process
   close(out[1]);
   std::string text;
   for (int i = 0; i < 1000; i++) {
      struct pollfd p = {out[0], POLLIN, 0};
      char b[4096];
      ssize_t n;
      if (poll(&p, 1, 30000) <= 0 || (n = read(out[0], b, sizeof b)) <= 0) {
         break;
      }
      text.append(b, (size_t)n);
   }
   close(out[0]);
   int ws = 0;
   if (waitpid(pid, &ws, WNOHANG) != pid) {
      kill(pid, SIGKILL);
      waitpid(pid, &ws, 0);
   }
   // The session's exit ends the thread; under the test frame that unwinding ends the
   // child, which must not have gone on past the send.
   EXPECT_FALSE(WIFEXITED(ws) && WEXITSTATUS(ws) == 99) << text;
   EXPECT_NE(std::string::npos,
             text.find("The server connection failed and the client was not able to "
                       "automatically reconnect."))
      << text;
   EXPECT_EQ(std::string::npos, text.find("still running")) << text;
}

// A System V segment kyrn-standin offers becomes the primary's store when it holds the
// whole announced screen; a segment shorter than announced is refused and the screen
// comes over the connection instead.
TEST_F(MKSRemoteVNC, ASharedFrameBufferIsTakenOnlyWhenItHoldsTheScreen)
{
   struct Case {
      const char *offer;
      bool taken;
   } cases[] = {{"vnc-shm", true}, {"vnc-shm short", false}};
   for (const Case &c : cases) {
      if (started_) {   // a fresh stand-in and session for the next offer
         TearDown();
         started_ = false;
         buf_.clear();
         SetUp();
      }
      std::string r = Command(c.offer);
      ASSERT_EQ(0u, r.rfind("ok shm ", 0)) << r;
      int id = atoi(r.c_str() + 7);
      harness::ClearLines();
      StartSession();
      std::string diff = "none yet";
      harness::RunUntil([&] {
         MKSHostOps_FlushUpdates();
         return (diff = Differs(Pattern)).empty();
      }, 10000);
      EXPECT_EQ("", diff) << c.offer;
      MKSHostOpsBackingStore fb;
      MKSHostOps_GetServerInfo(&fb);
      EXPECT_EQ(c.taken, fb.shmId == id) << c.offer;
      EXPECT_EQ(!c.taken, harness::Logged("VNC CLIENT shared frame buffer refused")) << c.offer;
   }
}

// kyrn-standin's screen at each of its depths, a paint on it, and what the primary holds
// compared with the picture kyrn-standin says it served: true-colour channels to their
// width, a palette screen (its colour map from the VM) through a true-colour display
// below the primary.
class MKSRemoteVNCDepth : public MKSRemoteVNC, public testing::WithParamInterface<int> {
public:
   std::string ListenDepth() override { return " " + std::to_string(GetParam()); }
};

// How many of the low bits of an 8-bit channel a mask drops; its shift.
void
Channel(uint32 mask, int *shift, int *drop)
{
   *shift = mask == 0 ? 0 : __builtin_ctz(mask);
   *drop = 8 - __builtin_popcount(mask);
}

TEST_P(MKSRemoteVNCDepth, ThePrimaryHoldsWhatTheVMServed)
{
   StartSession();
   MemLeaf *leaf = nullptr;
   MKSHostOpsBackend *backend = nullptr;
   if (GetParam() == 8) {
      MemLeafCaps caps;
      caps.flags = MKSHOSTOPS_COLORMAP_OK;
      caps.depth = 24;
      caps.bpp = 32;
      MKSHostOpsBackend *b = MemLeaf_New(caps, &leaf);
      ASSERT_NE(nullptr, MKSHostOps_AddOutput(b, MKSHOSTOPS_KIND_VNC));
      backend = b;
   }
   std::string ppm = dir_ + "/served.ppm";
   auto differs = [&]() -> std::string {
      MKSHostOps_FlushUpdates();
      if (Command("vnc-ppm " + ppm) != "ok") {
         return "nothing served";
      }
      std::ifstream f(ppm, std::ios::binary);
      std::string magic;
      uint32 w = 0, h = 0, max = 0;
      f >> magic >> w >> h >> max;
      f.get();
      std::vector<uint8> rgb(kW * kH * 3);
      if (magic != "P6" || w != kW || h != kH || !f.read((char *)rgb.data(), rgb.size())) {
         return "no picture";
      }
      MKSHostOpsBackingStore fb;
      MKSHostOps_GetServerInfo(&fb);
      MKSModeInfo m;
      MKSHostOps_GetMode(&m);
      if (fb.base == nullptr || m.width != kW || m.height != kH) {
         return "mode " + std::to_string(m.width) + "x" + std::to_string(m.height);
      }
      uint32 masks[3] = {m.redMask, m.greenMask, m.blueMask};
      if (leaf != nullptr) {
         if (leaf->clean.size() < kW * kH * 4) {
            return "no converted picture";
         }
         masks[0] = 0xff0000, masks[1] = 0xff00, masks[2] = 0xff;
      }
      for (uint32 y = 0; y < kH; y++) {
         for (uint32 x = 0; x < kW; x++) {
            uint32 v = 0;
            if (leaf != nullptr) {
               memcpy(&v, &leaf->clean[(y * kW + x) * 4], 4);
            } else {
               memcpy(&v, fb.base + m.fbOffset + y * m.bytesPerLine + x * (m.bpp / 8), m.bpp / 8);
            }
            for (int c = 0; c < 3; c++) {
               int shift, drop;
               Channel(masks[c], &shift, &drop);
               uint32 got = (v & masks[c]) >> shift;
               uint32 served = rgb[(y * kW + x) * 3 + c];
               // kyrn-standin's palette: index r3 g3 b2, each spread over 0..255.
               uint32 want = leaf == nullptr ? served >> drop
                             : c < 2           ? (served >> 5) * 255 / 7
                                               : (served >> 6) * 255 / 3;
               if (got != want) {
                  return std::to_string(x) + "," + std::to_string(y) + " channel " +
                         std::to_string(c) + ": " + std::to_string(got) + " not " +
                         std::to_string(want);
               }
            }
         }
      }
      return "";
   };
   std::string diff = "none yet";
   harness::RunUntil([&] { return (diff = differs()).empty(); }, 10000);
   ASSERT_EQ("", diff) << "depth " << GetParam();
   ASSERT_EQ("ok", Command("vnc-paint 40 30 100 60 00ff00"));
   harness::RunUntil([&] { return (diff = differs()).empty(); }, 10000);
   EXPECT_EQ("", diff) << "depth " << GetParam() << " after the paint";
   if (backend != nullptr) {
      MKSHostOps_RemoveBackend(backend);
   }
}

INSTANTIATE_TEST_SUITE_P(Depths, MKSRemoteVNCDepth, testing::Values(8, 15, 16, 24, 32));

// Display peers of other makes behind the RFB handshake the VM's authentication step
// makes (security None): the console's session must show their X screen as XGetImage
// reads it. It sends no input, which such a peer would drop the connection for.
class MKSRemoteVNCPeer : public testing::Test {
public:
   static void SetUpTestSuite() { Powered::SetUpTestSuite(); }
   // A free loopback port, as text.
   static std::string FreePort()
   {
      int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      struct sockaddr_in pa = {};
      pa.sin_family = AF_INET;
      pa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t plen = sizeof pa;
      bind(probe, (sockaddr *)&pa, sizeof pa);
      getsockname(probe, (sockaddr *)&pa, &plen);
      close(probe);
      return std::to_string(ntohs(pa.sin_port));
   }
   // Connects to the peer's port and makes the RFB 3.8 handshake (security None).
   static int Handshake(int port)
   {
      int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      struct sockaddr_in a = {};
      a.sin_family = AF_INET;
      a.sin_port = htons((uint16_t)port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      char version[12];
      uint8 count = 0, types[16], result[4], none = 1, shared = 1;
      if (connect(s, (sockaddr *)&a, sizeof a) != 0 || !ReadExact(s, version, 12) ||
          write(s, "RFB 003.008\n", 12) != 12 || !ReadExact(s, &count, 1) || count == 0 ||
          count > sizeof types || !ReadExact(s, types, count) || write(s, &none, 1) != 1 ||
          !ReadExact(s, result, 4) || write(s, &shared, 1) != 1) {
         close(s);
         return -1;
      }
      return s;
   }
   // The console's session on the connection until its primary shows img; "" or where not.
   static std::string Show(int s, XImage *img, int w, int h)
   {
      harness::ClearLines();
      if (!MKS_Init()) {
         return "no core";
      }
      MKSRemoteReconnectParams params = {};
      if (!VNCClient_Connect(s, FALSE, &params, FALSE) || !VNCClient_Init()) {
         MKS_Exit();
         return "no session";
      }
      std::string diff = "none yet";
      harness::RunUntil([&] {
         MKSHostOpsBackingStore fb;
         MKSHostOps_GetServerInfo(&fb);
         MKSModeInfo m;
         MKSHostOps_GetMode(&m);
         if (fb.base == nullptr || (int)m.width != w || (int)m.height != h || m.bpp != 32) {
            diff = "mode " + std::to_string(m.width) + "x" + std::to_string(m.bpp);
            return false;
         }
         for (int y = 0; y < h; y++) {
            for (int x = 0; x < w; x++) {
               uint32 v;
               memcpy(&v, fb.base + m.fbOffset + y * m.bytesPerLine + x * 4, 4);
               if ((v & 0xffffff) != ((uint32)XGetPixel(img, x, y) & 0xffffff)) {
                  diff = std::to_string(x) + "," + std::to_string(y);
                  return false;
               }
            }
         }
         diff = "";
         return true;
      }, 15000);
      if (harness::Logged("VNC CLIENT error")) {
         diff += " (session error)";
      }
      VNCClient_Shutdown();
      MKS_Exit();
      return diff;
   }
   // Bands and a box, drawn on the root window.
   static void Scene(Display *dpy)
   {
      Window root = DefaultRootWindow(dpy);
      GC gc = XCreateGC(dpy, root, 0, nullptr);
      for (int i = 0; i < 160; i++) {
         XSetForeground(dpy, gc, (unsigned long)((i * 1601) & 0xffffff));
         XFillRectangle(dpy, root, gc, i, 0, 1, 60);
      }
      XSetForeground(dpy, gc, 0x123456);
      XFillRectangle(dpy, root, gc, 20, 65, 50, 30);
      XFreeGC(dpy, gc);
      XSync(dpy, False);
   }
};

TEST_F(MKSRemoteVNCPeer, X11vncOnXvfbShowsItsPicture)
{
   if (access("/usr/bin/x11vnc", X_OK) != 0) {
      GTEST_SKIP() << "x11vnc is not installed";
   }
   XvfbServer xvfb;
   if (!xvfb.Start("160x100x24")) {
      GTEST_SKIP() << "Xvfb did not start";
   }
   Display *dpy = XOpenDisplay(xvfb.Display().c_str());
   ASSERT_NE(nullptr, dpy);
   Scene(dpy);
   XImage *img = XGetImage(dpy, DefaultRootWindow(dpy), 0, 0, 160, 100, AllPlanes, ZPixmap);
   ASSERT_NE(nullptr, img);

   // x11vnc names its port on its output once it listens there.
   std::string free = FreePort();
   int out[2];
   ASSERT_EQ(0, pipe2(out, O_CLOEXEC));
   pid_t vnc = fork();
   if (vnc == 0) {
      int null = open("/dev/null", O_RDWR);
      ChildFds_Place({{null, 0}, {out[1], 1}, {null, 2}});
      execlp("x11vnc", "x11vnc", "-display", xvfb.Display().c_str(), "-rfbport", free.c_str(),
             "-localhost", "-nopw", "-shared", "-forever", "-norc", "-noxdamage", "-nocursor",
             (char *)nullptr);
      _exit(127);
   }
   ASSERT_GT(vnc, 0) << "fork failed";   // a kill of -1 would reach every process
   close(out[1]);
   std::string text;
   int port = 0;
   auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
   while (port == 0 && std::chrono::steady_clock::now() < end) {
      struct pollfd p = {out[0], POLLIN, 0};
      char b[512];
      ssize_t r;
      if (poll(&p, 1, 1000) <= 0) {
         continue;
      }
      if ((r = read(out[0], b, sizeof b)) <= 0) {
         break;   // x11vnc ended
      }
      text.append(b, (size_t)r);
      size_t at = text.find("PORT=");
      if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
         port = atoi(text.c_str() + at + 5);
      }
   }
   ASSERT_GT(port, 0) << text;

   int s = Handshake(port);
   ASSERT_GE(s, 0);
   EXPECT_EQ("", Show(s, img, 160, 100));
   close(s);
   kill(vnc, SIGTERM);
   waitpid(vnc, nullptr, 0);
   close(out[0]);
   XDestroyImage(img);
   XCloseDisplay(dpy);
}

// Xtigervnc, a VNC server that is itself the X server; its root cursor made blank so
// that none is painted into the picture.
TEST_F(MKSRemoteVNCPeer, XtigervncShowsItsPicture)
{
   if (access("/usr/bin/Xtigervnc", X_OK) != 0) {
      GTEST_SKIP() << "Xtigervnc is not installed";
   }
   std::string port = FreePort();
   int fds[2];
   ASSERT_EQ(0, pipe2(fds, O_CLOEXEC));
   pid_t server = fork();
   if (server == 0) {
      int null = open("/dev/null", O_RDWR);
      ChildFds_Place({{null, 0}, {null, 1}, {null, 2}, {fds[1], 3}});
      execlp("Xtigervnc", "Xtigervnc", "-displayfd", "3", "-geometry", "160x100", "-depth", "24",
             "-rfbport", port.c_str(), "-localhost", "-SecurityTypes", "None", "-nolisten",
             "tcp", "-AlwaysShared", "-noreset", (char *)nullptr);
      _exit(127);
   }
   ASSERT_GT(server, 0) << "fork failed";   // a kill of -1 would reach every process
   close(fds[1]);
   std::string num;
   struct pollfd p = {fds[0], POLLIN, 0};
   char b[16];
   ssize_t r;
   while (num.find('\n') == std::string::npos && poll(&p, 1, 20000) > 0 &&
          (r = read(fds[0], b, sizeof b)) > 0) {
      num.append(b, (size_t)r);
   }
   close(fds[0]);
   Display *dpy = num.empty() ? nullptr : XOpenDisplay((":" + std::to_string(atoi(num.c_str()))).c_str());
   if (dpy == nullptr) {
      kill(server, SIGTERM);
      waitpid(server, nullptr, 0);
      GTEST_SKIP() << "Xtigervnc did not start";
   }
   Window root = DefaultRootWindow(dpy);
   Pixmap empty = XCreatePixmap(dpy, root, 1, 1, 1);
   XColor black = {};
   Cursor blank = XCreatePixmapCursor(dpy, empty, empty, &black, &black, 0, 0);
   XDefineCursor(dpy, root, blank);
   Scene(dpy);
   XImage *img = XGetImage(dpy, root, 0, 0, 160, 100, AllPlanes, ZPixmap);
   ASSERT_NE(nullptr, img);
   int s = Handshake(atoi(port.c_str()));
   ASSERT_GE(s, 0);
   EXPECT_EQ("", Show(s, img, 160, 100));
   close(s);
   XDestroyImage(img);
   XFreeCursor(dpy, blank);
   XFreePixmap(dpy, empty);
   XCloseDisplay(dpy);
   kill(server, SIGTERM);
   waitpid(server, nullptr, 0);
}

}  // namespace
