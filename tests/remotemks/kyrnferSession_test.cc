/*
 * The console's typed-message session, in this process on the real MKS core and
 * front end: against kyrn-standin serving its console over a socketpair the primary must
 * hold the stand-in's own model of its picture and input must reach it; the
 * handlers, fed word lists directly, must refuse what the VM process has no business
 * sending (bad layouts, short arrays, oversized products) and adapt the request
 * interval to the latency.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../support/childFds.h"
#include "harness.h"
#include "ipc.h"
#include "kyrnfer.h"
#include "mksMouse.h"
#include "mksRemoteKyrnfer.h"
#include "mksRole.h"
#include "msg.h"
#include "ssl.h"

namespace {

const uint32 kW = 64, kH = 48;

void Quiet(IPCThread *, void *, Bool) {}

// What the session posts to the user, in place of the console dialog.
std::vector<std::string> gPosts;
void Posted(int, const char *, const char *text) { gPosts.push_back(text); }

uint64 gNow;
uint64 FakeClock() { return gNow; }

int
Count(const std::string &needle)
{
   int n = 0;
   for (const auto &l : harness::Lines()) {
      n += l.find(needle) != std::string::npos;
   }
   return n;
}

class MKSRemoteKyrnfer : public Powered {
public:
   static void SetUpTestSuite()
   {
      Powered::SetUpTestSuite();
      IPC_Init(nullptr);
      IPCThreadDesc self = {"MKS", 136, 0x100000, FALSE};
      IPC_DeclareModule(&self);
      IPC_RegisterHandlers();
      MKSClient_RegisterHandlers();
      KyrnFer_Init();
      static MsgCallback hooks = {};
      hooks.post = Posted;
      Msg_SetCallback(&hooks);
   }
   void SetUp() override
   {
      Powered::SetUp();
      MKSClient_SetClock(nullptr);
      MKSClient_Reset();
   }
   void TearDown() override
   {
      StopPeer();
      MKSClient_SetClock(nullptr);
      Powered::TearDown();
   }
   void StopPeer()
   {
      IPCThread *peer = MKSClient_Peer();
      if (peer != nullptr) {
         IPC_SetDisconnectHandler(peer, Quiet, nullptr);
      }
      MKSRole_SetClient(nullptr);
      MKSClient_PowerOff();
      if (peer != nullptr) {
         IPC_DisconnectThread(peer);
      }
      // The stand-in ends when its input does.
      if (to_ >= 0) {
         close(to_);
      }
      if (pid_ > 0) {
         bool gone = false;
         for (int i = 0; i < 200 && !gone; i++) {
            gone = waitpid(pid_, nullptr, WNOHANG) == pid_;
            if (!gone) {
               harness::Pass(10000);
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
      if (!dir_.empty()) {
         std::error_code ec;
         std::filesystem::remove_all(dir_, ec);
      }
      pid_ = -1;
      to_ = from_ = -1;
      dir_.clear();
      ppm_.clear();
      buf_.clear();
      events_.clear();
   }

   // Starts kyrn-standin with one end of a socketpair and has it serve the typed session
   // there (with extra typed-serve words), then connects the session on the other end,
   // over TLS when secure; connected: whether that worked.
   void StartPeer(const std::vector<std::string> &extra = {}, bool secure = false,
                  bool *connected = nullptr)
   {
      char tmpl[] = "/tmp/mksKyrnferXXXXXX";
      ASSERT_NE(nullptr, mkdtemp(tmpl));
      dir_ = tmpl;
      ppm_ = dir_ + "/screen.ppm";
      std::string cfg = dir_ + "/vm.kyrn";
      std::ofstream(cfg) << "config.version = \"8\"\ndisplayName = \"typed\"\n";
      std::ofstream(dir_ + "/vm.vmsd");
      int sv[2], in[2], out[2];
      ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
      ASSERT_EQ(0, pipe2(in, O_CLOEXEC));
      ASSERT_EQ(0, pipe2(out, O_CLOEXEC));
      pid_ = fork();
      if (pid_ == 0) {
         ChildFds_Place({{in[0], 0}, {out[1], 1}, {sv[1], 3}});
         execl(KYRN_STANDIN, KYRN_STANDIN, cfg.c_str(), (char *)nullptr);
         _exit(127);
      }
      close(in[0]);
      close(out[1]);
      close(sv[1]);
      to_ = in[1];
      from_ = out[0];
      ASSERT_EQ("ready", Ask(""));
      std::string serve = "typed-serve 3";
      for (const std::string &a : extra) {
         serve += " " + a;
      }
      // The answer comes once the session reads, after a TLS handshake the connection
      // below makes: it is read after it.
      Tell(serve);
      Bool ok = MKSClient_Connect(sv[0], secure);
      std::string served = Ask("");
      if (connected != nullptr) {
         *connected = ok;
         if (!ok) {
            return;
         }
      }
      ASSERT_TRUE(ok);
      ASSERT_EQ("ok typed", served.substr(0, 8)) << served;
      ASSERT_TRUE(MKSClient_PowerOn());
      MKSRole_SetClient(MKSClient_RoleClient());
   }
   // Sends a command line (none when empty) and returns the stand-in's answer line,
   // running the loop meanwhile (bounded).
   std::string Ask(const std::string &c)
   {
      if (!c.empty()) {
         Tell(c);
      }
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(40);
      size_t nl;
      while ((nl = buf_.find('\n')) == std::string::npos &&
             std::chrono::steady_clock::now() < end) {
         harness::Pass(5000);
         struct pollfd p = {from_, POLLIN, 0};
         char b[4096];
         ssize_t r;
         if (poll(&p, 1, 0) > 0 && (r = read(from_, b, sizeof b)) > 0) {
            buf_.append(b, (size_t)r);
         }
      }
      if (nl == std::string::npos) {
         return "";
      }
      std::string l = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return l;
   }
   // The next thing the stand-in noted from the session that contains `needle`, running
   // the loop meanwhile (bounded); what came before it is passed over.
   bool Await(const std::string &needle)
   {
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (std::chrono::steady_clock::now() < end) {
         while (!events_.empty()) {
            std::string e = events_.front();
            events_.erase(events_.begin());
            if (e.find(needle) != std::string::npos) {
               return true;
            }
         }
         std::string in = Ask("typed-input");
         if (in.rfind("ok ", 0) != 0) {
            return false;
         }
         in.erase(0, 3);
         for (size_t at = 0; in != "none" && at <= in.size();) {
            size_t bar = in.find('|', at);
            events_.push_back(in.substr(at, bar == std::string::npos ? bar : bar - at));
            at = bar == std::string::npos ? in.size() + 1 : bar + 1;
         }
         harness::Pass(5000);
      }
      return false;
   }
   // The paint came, and the stand-in's picture of it is in ppm_.
   bool Painted() { return Await("painted") && Ask("typed ppm " + ppm_) == "ok"; }
   void Tell(const std::string &c)
   {
      std::string l = c + "\n";
      ASSERT_EQ((ssize_t)l.size(), write(to_, l.data(), l.size()));
   }
   // The first pixel of the primary that differs from the peer's PPM, or "".
   std::string DiffersFromPpm()
   {
      std::ifstream f(ppm_, std::ios::binary);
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
      if (fb.base == nullptr || m.width != kW || m.height != kH ||
          (m.bpp != 32 && m.bpp != 16 && !(m.bpp == 8 && leaf_ != nullptr))) {
         return "mode " + std::to_string(m.width) + "x" + std::to_string(m.height);
      }
      for (uint32 y = 0; y < kH; y++) {
         for (uint32 x = 0; x < kW; x++) {
            uint32 v = 0;
            if (m.bpp == 8) {
               // A palette screen is judged by what a true-colour display shows of it.
               if (leaf_->clean.size() < kW * kH * 4) {
                  return "no converted picture";
               }
               memcpy(&v, &leaf_->clean[(y * kW + x) * 4], 4);
            } else {
               memcpy(&v, fb.base + m.fbOffset + y * m.bytesPerLine + x * (m.bpp / 8),
                      m.bpp / 8);
            }
            if (m.bpp == 16) {
               v = ((v >> 11) & 0x1f) << 19 | ((v >> 5) & 0x3f) << 10 | (v & 0x1f) << 3;
            }
            const uint8 *e = &rgb[(y * kW + x) * 3];
            if ((v & 0xffffff) != ((uint32)e[0] << 16 | (uint32)e[1] << 8 | e[2])) {
               char got[64];
               snprintf(got, sizeof got, ": %06x, not %02x%02x%02x", v & 0xffffff, e[0], e[1],
                        e[2]);
               return std::to_string(x) + "," + std::to_string(y) + got;
            }
         }
      }
      return "";
   }
   // A layout message's words.
   static void Layout(int32 w, int32 h, int32 depth, int32 type, int32 pitch, int32 bpp)
   {
      uintptr_t words[13] = {(uintptr_t)w, (uintptr_t)h, 0, 0, (uintptr_t)depth,
                             (uintptr_t)type, (uintptr_t)(intptr_t)pitch, (uintptr_t)bpp,
                             (uintptr_t)w, (uintptr_t)h, 0, 0, 0};
      MKSClient_ReceiveFBLayout(words);
   }

   pid_t pid_ = -1;
   int to_ = -1, from_ = -1;
   std::string dir_, ppm_, buf_;
   std::vector<std::string> events_;
   MemLeaf *leaf_ = nullptr;   // a true-colour display below the primary, when added
};

TEST_F(MKSRemoteKyrnfer, ThePrimaryHoldsThePeersPictureAndCursor)
{
   StartPeer();
   ASSERT_TRUE(Painted());
   EXPECT_TRUE(harness::RunUntil([&] { return DiffersFromPpm().empty(); })) << DiffersFromPpm();
   MKSClientStats s;
   MKSClient_GetStats(&s);
   EXPECT_TRUE(s.haveCursor);
   EXPECT_TRUE(s.cursorShown);
   EXPECT_TRUE(harness::Logged("MKS client receive FB layout image: 64x48x window: 64x48x"));
}

// A 5-6-5 screen and a palette screen (its colour map sent first) give the peer's
// picture: raw, run-length and hextile rectangles, a fill and a copy in either format.
TEST_F(MKSRemoteKyrnfer, SixteenBitAndPaletteScreensGiveThePeersPicture)
{
   for (const char *depth : {"16", "8"}) {
      MemLeafCaps caps;
      caps.flags = MKSHOSTOPS_COLORMAP_OK;
      caps.depth = 24;
      caps.bpp = 32;
      leaf_ = std::string(depth) == "8" ? AddLeaf(caps) : nullptr;
      StartPeer({"depth", depth});
      ASSERT_TRUE(Painted()) << depth;
      EXPECT_TRUE(harness::RunUntil([&] {
         MKSHostOps_FlushUpdates();
         return DiffersFromPpm().empty();
      })) << depth << ": " << DiffersFromPpm();
      StopPeer();
      MKSClient_Reset();
   }
}

/*
 * TLS to the peer with a certificate openssl made: the session verifies it against the
 * thumbprint it was given; another thumbprint, or none (no trusted root vouches for a
 * self-signed certificate), fails the connection.
 */
TEST_F(MKSRemoteKyrnfer, ASecureSessionVerifiesThePeersCertificate)
{
   if (system("command -v openssl >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "no openssl command";
   }
   char tmpl[] = "/tmp/mksKyrnferTlsXXXXXX";
   ASSERT_NE(nullptr, mkdtemp(tmpl));
   std::string dir = tmpl, cert = dir + "/cert.pem", key = dir + "/key.pem";
   ASSERT_EQ(0, system(("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=vm"
                        " -keyout " + key + " -out " + cert + " >/dev/null 2>&1").c_str()));
   std::string fp;
   FILE *f = popen(("openssl x509 -noout -fingerprint -sha1 -in " + cert).c_str(), "r");
   ASSERT_NE(nullptr, f);
   char line[256] = "";
   if (fgets(line, sizeof line, f) != nullptr && strchr(line, '=') != nullptr) {
      fp = std::string(strchr(line, '=') + 1).substr(0, 59);
   }
   pclose(f);
   ASSERT_EQ(59u, fp.size()) << line;
   std::string wrong = fp;
   wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
   SSL_Init(nullptr, "/usr/lib/zorvik", "libdir");
   struct Case {
      const char *host;
      std::string thumbprint;
      bool connects;
   } cases[] = {{"", fp, true}, {"", wrong, false}, {"vm", "", false}};
   for (const Case &c : cases) {
      harness::ClearLines();
      MKSClient_SetVerifyParams(c.host, c.thumbprint.c_str());
      bool connected = false;
      StartPeer({"ssl", cert, key}, TRUE, &connected);
      EXPECT_EQ(c.connects, connected) << c.thumbprint << " " << c.host;
      if (connected) {
         EXPECT_TRUE(Painted());
         EXPECT_TRUE(harness::RunUntil([&] { return DiffersFromPpm().empty(); }));
      } else {
         EXPECT_TRUE(harness::Logged("MKS client secure connection to the VM failed"));
      }
      StopPeer();
      MKSClient_Reset();
   }
   MKSClient_SetVerifyParams(nullptr, nullptr);
   std::error_code ec;
   std::filesystem::remove_all(dir, ec);
}

TEST_F(MKSRemoteKyrnfer, InputAndClipboardReachThePeer)
{
   StartPeer();
   ASSERT_TRUE(Painted());
   MKSRole_SendKeyEvent(0x1e, TRUE);
   EXPECT_TRUE(Await("key 30 1"));
   MKSMouseEvent e = {};
   e.x = 100;
   e.y = 200;
   e.dx = 3;
   e.dy = 4;
   e.wheel = 1;
   e.button1 = 1;
   e.converted = 1;
   MKSClient_SendPointer(&e);
   // Interface 13.1 takes the absolute form; the vertical motion goes negated.
   EXPECT_TRUE(Await("mouse2 100 200 3 -4 1 1 0 0 0"));
   MKSClient_SendGrab(7, 9);
   EXPECT_TRUE(Await("grab 7 9 7 9"));
   MKSClient_SetFocus(TRUE);
   EXPECT_TRUE(Await("focus 1"));
   MKSClient_SendSelection("hello", 5);
   EXPECT_TRUE(Await("selection 5 hello"));
   MKSClient_SendSelection("", 0);
   EXPECT_TRUE(Await("selection cleared"));
}

TEST_F(MKSRemoteKyrnfer, RequestsStopAtTheLimitWithOneWarning)
{
   StartPeer();
   ASSERT_TRUE(Painted());
   ASSERT_EQ("ok delay 600000", Ask("typed delay 600000"));
   ASSERT_TRUE(harness::RunUntil([] {
      MKSClientStats s;
      MKSClient_GetStats(&s);
      return s.overLimit;
   }, 5000));
   MKSClientStats s;
   MKSClient_GetStats(&s);
   uint32 sent = s.sent;
   // Further ticks send nothing and say nothing more.
   for (int i = 0; i < 20; i++) {
      harness::Pass(15000);
   }
   MKSClient_GetStats(&s);
   EXPECT_EQ(sent, s.sent);
   EXPECT_EQ(15u, s.sent - s.acked);
   EXPECT_EQ(1, Count("MKS client more than 15 requests outstanding."));
}

TEST_F(MKSRemoteKyrnfer, TheIntervalFollowsTheLatencyBetween40And1280)
{
   MKSClient_SetClock(FakeClock);
   gNow = 1000000000;
   ASSERT_TRUE(MKSClient_PowerOn());
   auto update = [](uint64 latencyMs) {
      uint32 stamp = (uint32)gNow;
      uintptr_t start[2] = {stamp, 0};
      MKSClient_ReceiveUpdateStart(start);
      gNow += latencyMs * 1000;
      uintptr_t end[2] = {0, stamp};
      MKSClient_ReceiveUpdateEnd(end);
      MKSClientStats s;
      MKSClient_GetStats(&s);
      return s.interval;
   };
   std::vector<uint32> up, down;
   for (int i = 0; i < 12; i++) {
      uint32 v = update(4000);
      if (up.empty() || up.back() != v) {
         up.push_back(v);
      }
   }
   EXPECT_EQ((std::vector<uint32>{80, 160, 320, 640, 1280}), up);
   for (int i = 0; i < 60; i++) {
      uint32 v = update(0);
      if (down.empty() || down.back() != v) {
         down.push_back(v);
      }
   }
   EXPECT_EQ((std::vector<uint32>{1280, 640, 320, 160, 80, 40}), down);
}

TEST_F(MKSRemoteKyrnfer, LayoutsAreCheckedAgainstTheDisplayAndTheMemory)
{
   ASSERT_TRUE(MKSClient_PowerOn());
   struct Case {
      int32 w, h, depth, type, pitch, bpp;
      bool accepted;
   } cases[] = {
      {64, 48, 16, 3, 128, 16, false},        // pseudo colour at 16 bits
      {64, 48, 8, 4, 64, 8, true},            // depth 8, type 4
      {64, 48, 24, 4, 256, 32, true},
      {64, 48, 15, 4, 128, 16, true},
      {64, 48, 24, 4, 100, 32, false},        // rows shorter than the width
      {4096, 4097, 24, 4, 16384, 32, false},  // beyond the video memory
      {64, 48, 24, 4, -256, 32, false},
   };
   for (const Case &c : cases) {
      harness::ClearLines();
      MKSClient_Reset();
      ASSERT_TRUE(MKSClient_PowerOn());
      Layout(c.w, c.h, c.depth, c.type, c.pitch, c.bpp);
      MKSClientStats s;
      MKSClient_GetStats(&s);
      EXPECT_EQ(c.accepted, (bool)s.haveLayout) << c.depth << "/" << c.bpp << "/" << c.pitch;
   }
   // Only the first refused layout is posted.
   harness::ClearLines();
   MKSClient_Reset();
   ASSERT_TRUE(MKSClient_PowerOn());
   gPosts.clear();
   Layout(64, 48, 16, 3, 128, 16);
   Layout(64, 48, 16, 3, 128, 16);
   ASSERT_EQ(1u, gPosts.size());
   EXPECT_NE(std::string::npos, gPosts[0].find("invalid FBLayout: depth, bpp, true color (16, 16, 0)"));
   EXPECT_NE(std::string::npos, gPosts[0].find("unable to display the frame buffer"));
}

TEST_F(MKSRemoteKyrnfer, ShortArraysAndBadRangesAreIgnored)
{
   ASSERT_TRUE(MKSClient_PowerOn());
   Layout(64, 48, 24, 4, 256, 32);
   MKSHostOpsBackingStore fb;
   MKSHostOps_GetServerInfo(&fb);
   ASSERT_NE(nullptr, fb.base);
   std::vector<uint32> px(16, 0x00abcdef);
   memset(fb.base, 0, 256);
   // A 4x4 raw update one word short.
   uintptr_t raw[6] = {0, 0, 4, 4, (uintptr_t)px.data(), 15};
   MKSClient_ReceiveFBUpdate(raw);
   EXPECT_TRUE(harness::Logged("MKS client update array size (15) is wrong."));
   uint32 v;
   memcpy(&v, fb.base, 4);
   EXPECT_EQ(0u, v);
   raw[5] = 16;
   MKSClient_ReceiveFBUpdate(raw);
   memcpy(&v, fb.base, 4);
   EXPECT_EQ(0x00abcdefu, v & 0xffffff);
   // A product beyond 32 bits does not wrap into a small one.
   uintptr_t huge[6] = {0, 0, 65536, 65536, (uintptr_t)px.data(), 16};
   harness::ClearLines();
   MKSClient_ReceiveFBUpdate(huge);
   EXPECT_TRUE(harness::Logged("update array size"));

   // Cursor masks longer than the array, and an overflowing size.
   std::vector<uint32> mask(4, 0);
   struct Cursor {
      int32 w, h;
      uint32 count;
   } cursors[] = {{2, 2, 3}, {65535, 65535, 4}, {64, 1, 2}};
   for (const Cursor &c : cursors) {
      uintptr_t def[9] = {1, 0, 0, (uintptr_t)c.w, (uintptr_t)c.h, 1, 32,
                          (uintptr_t)mask.data(), c.count};
      MKSClient_ReceiveDefineCursor(def);
      MKSClientStats s;
      MKSClient_GetStats(&s);
      EXPECT_FALSE(s.haveCursor) << c.w << "x" << c.h;
   }
   uintptr_t alpha[7] = {2, 0, 0, 3, 3, (uintptr_t)mask.data(), 4};
   MKSClient_ReceiveDefineAlphaCursor(alpha);
   MKSClientStats s;
   MKSClient_GetStats(&s);
   EXPECT_FALSE(s.haveCursor);

   // A selection longer than its words.
   harness::ClearLines();
   uintptr_t sel[3] = {9, (uintptr_t)mask.data(), 2};
   MKSClient_SetSelection(sel);
   EXPECT_TRUE(harness::Logged("selection of 9 bytes in 2 words ignored"));
}

TEST_F(MKSRemoteKyrnfer, ColourMapRangesOnAPaletteLayout)
{
   ASSERT_TRUE(MKSClient_PowerOn());
   Layout(64, 48, 8, 3, 64, 8);
   std::vector<uint32> entries(257, 0x00010203);
   struct Case {
      int32 first, end;
      uint32 count;
      bool accepted;
   } cases[] = {
      {0, 256, 256, true}, {0, 257, 257, false}, {-1, 10, 11, false},
      {5, 5, 0, false},    {0, 10, 9, false},    {250, 256, 6, true},
   };
   for (const Case &c : cases) {
      harness::ClearLines();
      uintptr_t w[4] = {(uintptr_t)(intptr_t)c.first, (uintptr_t)(intptr_t)c.end,
                        (uintptr_t)entries.data(), c.count};
      MKSClient_ReceiveFBCMapUpdate(w);
      EXPECT_EQ(!c.accepted, harness::Logged("colormap update out of range"))
         << c.first << "-" << c.end;
   }
   harness::ClearLines();
   Layout(64, 48, 24, 4, 256, 32);
   uintptr_t w[4] = {0, 1, (uintptr_t)entries.data(), 1};
   MKSClient_ReceiveFBCMapUpdate(w);
   EXPECT_TRUE(harness::Logged("colormap update to non-pseudocolor display"));
}

TEST_F(MKSRemoteKyrnfer, HandlersWaitForPowerOn)
{
   uintptr_t w[13] = {};
   MKSClient_ReceiveFBUpdate(w);
   MKSClient_ReceiveUpdateEnd(w);
   EXPECT_TRUE(harness::Logged("MKSClient_ReceiveFBUpdate is received while powered off"));
   EXPECT_TRUE(harness::Logged("MKSClient_ReceiveUpdateEnd is received while powered off"));
}

}  // namespace
