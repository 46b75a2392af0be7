// The VNC server end to end: the real MKS core, front end and primary with a guest
// screen of the test's own, the remote display manager listening on loopback, and real
// clients in child processes (the handshake script, a libvncclient viewer) while the
// test runs the poll loop. The manager's daemon listener needs /var/run/zorvik: the
// suite runs in a private mount namespace with a tmpfs there.
#include "harness.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <poll.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "base64.h"
#include "cnxInt.h"
#include "growBuf.h"
#include "hostinfo.h"
#include "mksMouse.h"
#include "mksRemoteMgr.h"
#include "mksRole.h"
#include "mksVmdb.h"
#include "preference.h"
#include "raster.h"
#include "ssl.h"
#include "sslWrapper.h"
#include "kyrnStandin.h"
#include "vncDes.h"
#include "vmSchema.h"
#include "vmdb.h"
#include "vmdbArray.h"
#include "vmdbSchemaFrame.h"
#include "vncEncode.h"
#include "xvfb.h"

namespace {

std::string gSkip;

std::string
AllLines()
{
   std::string all;
   for (const auto &l : harness::Lines()) {
      all += l;
   }
   return all;
}

bool
PrivateVarRun()
{
   if (unshare(CLONE_NEWNS) != 0) {
      gSkip = std::string("unshare(CLONE_NEWNS) refused: ") + strerror(errno);
      return false;
   }
   if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      gSkip = std::string("making / private refused: ") + strerror(errno);
      return false;
   }
   char real[PATH_MAX];
   if (realpath("/var/run", real) == nullptr ||
       mount("vncsrvtest", real, "tmpfs", 0, "mode=0755") != 0) {
      gSkip = std::string("tmpfs on /var/run refused: ") + strerror(errno);
      return false;
   }
   return true;
}

// What the VM would get from the console's input hooks.
struct Input {
   std::vector<std::pair<int, bool>> keys;
   std::vector<MKSMouseEvent> pointers;
   std::vector<uint32> clipboard;
};
Input gInput;

const MKSRoleClient kClient = {
   "test VM",
   [](uint16 code, Bool down) { gInput.keys.push_back({code, down != 0}); },
   [](const MKSMouseEvent *e) { gInput.pointers.push_back(*e); },
   nullptr,
   nullptr,
   [](const char *, uint32 length) { gInput.clipboard.push_back(length); },
   nullptr,
   nullptr,
};


struct Peer {
   pid_t pid = -1;
   int out = -1;
   std::string output;
   int status = -1;
};

Peer
StartPeer(const std::vector<std::string> &args, bool quiet = false)
{
   int fds[2];
   Peer p;
   if (pipe(fds) != 0) {
      return p;
   }
   fflush(nullptr);
   p.pid = fork();
   if (p.pid == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      if (quiet) {
         int null = open("/dev/null", O_WRONLY);
         dup2(null, 2);
      }
      std::vector<const char *> argv;
      for (const auto &a : args) {
         argv.push_back(a.c_str());
      }
      argv.push_back(nullptr);
      alarm(30);
      execvp(argv[0], const_cast<char *const *>(argv.data()));
      _exit(127);
   }
   close(fds[1]);
   fcntl(fds[0], F_SETFL, O_NONBLOCK);
   p.out = fds[0];
   return p;
}

// Asks a started peer to end; one that never started has pid -1, which kill would take
// as every process.
void
TermPeer(const Peer &p)
{
   if (p.pid > 0) {
      kill(p.pid, SIGTERM);
   }
}

// Runs the poll loop until the peer exits (at most 25 s); its output and exit status.
bool
FinishPeer(Peer &p)
{
   for (int i = 0; i < 5000 && p.pid > 0; i++) {
      harness::Pass(5000);
      char buf[4096];
      ssize_t n;
      while ((n = read(p.out, buf, sizeof buf)) > 0) {
         p.output.append(buf, n);
      }
      int st;
      if (waitpid(p.pid, &st, WNOHANG) == p.pid) {
         while ((n = read(p.out, buf, sizeof buf)) > 0) {
            p.output.append(buf, n);
         }
         p.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
         p.pid = -1;
      }
   }
   if (p.pid > 0) {
      kill(p.pid, SIGKILL);
      waitpid(p.pid, nullptr, 0);
      p.pid = -1;
   }
   close(p.out);
   while (!p.output.empty() && p.output.back() == '\n') {
      p.output.pop_back();
   }
   return p.status >= 0;
}

// Runs the poll loop until the peer wrote the text (at most 10 s).
bool
WaitOutput(Peer &p, const std::string &needle)
{
   for (int i = 0; i < 2000 && p.output.find(needle) == std::string::npos; i++) {
      harness::Pass(5000);
      char buf[4096];
      ssize_t n;
      while ((n = read(p.out, buf, sizeof buf)) > 0) {
         p.output.append(buf, n);
      }
   }
   return p.output.find(needle) != std::string::npos;
}

Peer
RunPeer(const std::vector<std::string> &args, bool quiet = false)
{
   Peer p = StartPeer(args, quiet);
   FinishPeer(p);
   return p;
}

std::string
Dir()
{
   return ZV_VNCSERVER_TEST_DIR;
}

// A port no one listens on now, for a configuration that moves the server: the next port
// up may well be another test's on a busy machine.
int
FreePort()
{
   int s = socket(AF_INET, SOCK_STREAM, 0);
   struct sockaddr_in a = {};
   a.sin_family = AF_INET;
   socklen_t len = sizeof a;
   int port = 0;
   if (s >= 0 && bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
       getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
   }
   if (s >= 0) {
      close(s);
   }
   return port;
}

std::string
KeyText(const char *password)
{
   uint8 key[8], schedule[VNC_DES_SCHEDULE_SIZE];
   VNCDes_PasswordKey(password, key);
   VNCDes_MakeKeySchedule(key, VNC_DES_ENCRYPT);
   VNCDes_CopyKeySchedule(schedule);
   char text[200];
   size_t n = 0;
   Base64_Encode(schedule, sizeof schedule, text, sizeof text, &n);
   return std::string(text, n);
}

void
Set(const std::string &line)
{
   ASSERT_TRUE(Preference_SetFromString(line.c_str(), TRUE)) << line;
}

constexpr uint32 kW = 64, kH = 48;

uint32
Pixel(uint32 x, uint32 y)
{
   return (x * 4) << 16 | (y * 5) << 8 | ((x + y) * 2 & 0xff);
}

class VncServer : public Powered {
public:
   static void SetUpTestSuite()
   {
      Powered::SetUpTestSuite();
      static bool once, ok;
      if (!once) {
         once = true;
         ok = PrivateVarRun();
      }
      if (!ok && gSkip.empty()) {
         gSkip = "no private /var/run";
      }
   }

   void SetUp() override
   {
      if (!gSkip.empty()) {
         GTEST_SKIP() << gSkip;
      }
      Set("RemoteDisplay.vnc.enabled=TRUE");
      Set("RemoteDisplay.vnc.port=0");
      Set("RemoteDisplay.vnc.key=");
      Set("RemoteDisplay.vnc.ip=");
      Set("RemoteDisplay.maxConnections=40");
      Set("RemoteDisplay.noRawRect=FALSE");
      Powered::SetUp();
      gInput = Input();
      MKSRole_SetClient(&kClient);
      MKSModeInfo m = harness::Mode(kW, kH, 32);
      MKSHostOps_SetMode(&m);
      MKSHostOpsBackingStore s;
      MKSHostOps_GetServerInfo(&s);
      ASSERT_NE(nullptr, s.base);
      for (uint32 y = 0; y < kH; y++) {
         uint32 *row = reinterpret_cast<uint32 *>(s.base + m.fbOffset + y * m.bytesPerLine);
         for (uint32 x = 0; x < kW; x++) {
            row[x] = Pixel(x, y);
         }
      }
      MKSHostOps_UpdateRect(0, 0, kW, kH);
      MKSHostOps_FlushUpdates();
      ASSERT_TRUE(MKSRemoteMgr_Init());
      ASSERT_TRUE(MKSRemoteMgr_PowerOn());
      ASSERT_NE(0, MKSRemoteMgr_GetListenPort()) << [] {
         std::string all;
         for (const auto &l : harness::Lines()) {
            all += l;
         }
         return all;
      }();
   }

   void TearDown() override
   {
      if (!gSkip.empty()) {
         return;
      }
      MKSRemoteMgr_PowerOff();
      MKSRemoteMgr_Exit();
      MKSRole_SetClient(nullptr);
      Powered::TearDown();
   }

   static std::string Port() { return std::to_string(MKSRemoteMgr_GetListenPort()); }

   static void Reload(bool ok = true)
   {
      int err = 0;
      EXPECT_EQ(ok, MKSRemoteMgr_LoadConfig(&err) != 0);
   }

   static std::string Handshake(const std::string &which, const std::string &password = "")
   {
      Peer p = RunPeer({"python3", Dir() + "/handshake.py", Port(), which, password});
      return p.output;
   }

   // The probe's frame: header and pixels.
   static bool ReadFrame(const std::string &path, uint32 *w, uint32 *h,
                         std::vector<uint32> *pixels)
   {
      std::ifstream f(path, std::ios::binary);
      uint32 bpp;
      if (!(f >> *w >> *h >> bpp) || bpp != 4) {
         return false;
      }
      f.get();
      pixels->resize(size_t(*w) * *h);
      f.read(reinterpret_cast<char *>(pixels->data()), pixels->size() * 4);
      return bool(f);
   }

   static std::string TempPath(const char *name)
   {
      return std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/vncsrv-" +
             std::to_string(getpid()) + "-" + name;
   }
};

TEST_F(VncServer, HandshakeTable)
{
   const std::string key = KeyText("s3cret");
   struct Case {
      bool useKey;
      const char *which;
      const char *want;
      const char *logged;
   } cases[] = {
      {false, "v33", "00000001 serverinit 64x48", nullptr},
      {true, "v33", "00000002 challenge 00000000 serverinit 64x48", nullptr},
      {false, "v37-none", "0101 serverinit 64x48", nullptr},
      {false, "v38-none", "0101 00000000 serverinit 64x48", nullptr},
      {false, "v40-none", "0101 serverinit 64x48", nullptr},
      {false, "v38-vnc", "0101 closed",
       "client requested invalid security type (2 != VNCAuthNone)\n"},
      {true, "v38-none", "0102 closed",
       "client requested invalid security type (1 != VNCAuthVNC)\n"},
      {true, "v38-vnc", "0102 challenge 00000000 serverinit 64x48", nullptr},
      {true, "v37-vnc-wrong", "0102 challenge 00000001 closed", "sent VNC failure, closing\n"},
      {false, "garbage", "closed", "unable to parse client version\n"},
   };
   for (const Case &c : cases) {
      Set(std::string("RemoteDisplay.vnc.key=") + (c.useKey ? key : ""));
      Reload();
      harness::ClearLines();
      EXPECT_EQ(c.want, Handshake(c.which, "s3cret")) << c.which << " key " << c.useKey;
      if (c.logged != nullptr) {
         EXPECT_TRUE(harness::RunUntil([&] { return harness::Logged(c.logged); }))
            << c.which;
      }
   }
   // Whoever got through is a console until it leaves.
   EXPECT_TRUE(harness::RunUntil([] { return MKSRemoteMgr_GetNumConsoles() == 0; }));
}

TEST_F(VncServer, LimitZeroClosesAtAccept)
{
   MKSRemoteMgr_PowerOff();
   Set("RemoteDisplay.maxConnections=0");
   ASSERT_TRUE(MKSRemoteMgr_PowerOn());
   EXPECT_EQ(0u, MKSRemoteMgr_GetConnectionLimit());
   EXPECT_EQ("closed", Handshake("accept"));
   EXPECT_TRUE(harness::Logged("MKS REMOTE reached maximum remote connections (0), "
                               "rejecting new VNC connection\n"));
}

/*
 * Clients that misbehave in the hand-shake, each while a good client logs in beside it:
 * the server must neither fault (the suite runs under AddressSanitizer) nor stop
 * serving, must not read on after a wrong password, and must let go of a client that
 * stalls within its time-out (10 s).
 */
TEST_F(VncServer, HandshakeAbusesLeaveTheServerServing)
{
   Set("RemoteDisplay.vnc.key=" + KeyText("s3cret"));
   Reload();
   struct Case {
      std::vector<std::string> abuse;
      const char *want;
      const char *logged;
   } cases[] = {
      {{"wrong-reset"}, "reset", nullptr},
      {{"wrong-flood"}, "00000001 closed", "sent VNC failure, closing\n"},
      {{"stall-banner"}, "closed", "VNC negotiation timed out, closing\n"},
      {{"stall-auth"}, "closed", "VNC negotiation timed out, closing\n"},
      {{"half-close"}, "closed", nullptr},
      {{"slow", "s3cret"}, "00000000 serverinit 64x48", nullptr},
      {{"many", "30"}, "closed 30", "VNC negotiation timed out, closing\n"},
   };
   for (const Case &c : cases) {
      harness::ClearLines();
      std::vector<std::string> args = {"python3", Dir() + "/abuse.py", Port()};
      args.insert(args.end(), c.abuse.begin(), c.abuse.end());
      Peer bad = StartPeer(args);
      ASSERT_TRUE(WaitOutput(bad, "ready")) << c.abuse[0] << ": " << bad.output;
      EXPECT_EQ("0102 challenge 00000000 serverinit 64x48", Handshake("v38-vnc", "s3cret"))
         << c.abuse[0];
      FinishPeer(bad);
      EXPECT_EQ(std::string("ready\n") + c.want, bad.output) << c.abuse[0];
      if (c.logged != nullptr) {
         EXPECT_TRUE(harness::RunUntil([&] { return harness::Logged(c.logged); }))
            << c.abuse[0];
      }
      EXPECT_FALSE(harness::Logged("receive spinning")) << c.abuse[0];
   }
   // The server still takes a good client once the abusers are gone.
   EXPECT_EQ("0102 challenge 00000000 serverinit 64x48", Handshake("v38-vnc", "s3cret"));
   EXPECT_TRUE(harness::RunUntil([] { return MKSRemoteMgr_GetNumConsoles() == 0; }));
}

/*
 * Connections in the hand-shake take places under the connection limit until they are
 * done or time out: with a limit of 2 and two stalled clients a third is refused at once,
 * and served once the two are gone.
 */
TEST_F(VncServer, StalledHandshakesCountAgainstTheLimitUntilTheyTimeOut)
{
   MKSRemoteMgr_PowerOff();
   Set("RemoteDisplay.maxConnections=2");
   ASSERT_TRUE(MKSRemoteMgr_PowerOn());
   harness::ClearLines();
   Peer bad = StartPeer({"python3", Dir() + "/abuse.py", Port(), "many", "2"});
   ASSERT_TRUE(WaitOutput(bad, "ready")) << bad.output;
   EXPECT_EQ("closed", Handshake("v38-none"));
   EXPECT_TRUE(harness::Logged("MKS REMOTE reached maximum remote connections (2), "
                               "rejecting new VNC connection\n"));
   FinishPeer(bad);
   EXPECT_EQ("ready\nclosed 2", bad.output);
   EXPECT_EQ("0101 00000000 serverinit 64x48", Handshake("v38-none"));
}

/*
 * Viewers that connect at the same moment (a class opening the console together) are all
 * queued by the kernel while the loop is busy elsewhere: none has its connection request
 * dropped, which would cost it a resend a second or more later, or its connection.
 */
TEST_F(VncServer, ViewersConnectingAtOnceAreQueuedNotDropped)
{
   constexpr int kViewers = 32;   // under the limit of 40
   struct sockaddr_in a = {};
   a.sin_family = AF_INET;
   a.sin_port = htons((uint16)MKSRemoteMgr_GetListenPort());
   a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   std::vector<int> socks;
   // Every connection is asked for before the loop runs again to accept any of them.
   for (int i = 0; i < kViewers; i++) {
      int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      ASSERT_GE(s, 0);
      socks.push_back(s);
      int r = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
      ASSERT_TRUE(r == 0 || errno == EINPROGRESS) << strerror(errno);
   }
   std::vector<std::string> got(kViewers);
   auto allGreeted = [&] {
      bool all = true;
      for (int i = 0; i < kViewers; i++) {
         char b[12];
         ssize_t n;
         while (got[i].size() < 12 && (n = read(socks[i], b, 12 - got[i].size())) > 0) {
            got[i].append(b, n);
         }
         all = all && got[i].size() == 12;
      }
      return all;
   };
   EXPECT_TRUE(harness::RunUntil(allGreeted, 30000));
   for (int i = 0; i < kViewers; i++) {
      EXPECT_EQ("RFB 003.008\n", got[i]) << "viewer " << i;
      struct tcp_info info = {};
      socklen_t len = sizeof info;
      ASSERT_EQ(0, getsockopt(socks[i], IPPROTO_TCP, TCP_INFO, &info, &len));
      EXPECT_EQ(0u, info.tcpi_total_retrans) << "viewer " << i << " had to ask again";
      close(socks[i]);
   }
   EXPECT_TRUE(harness::RunUntil([] { return MKSRemoteMgr_GetNumConsoles() == 0; }));
   EXPECT_EQ("0101 00000000 serverinit 64x48", Handshake("v38-none"));
}

TEST_F(VncServer, DesBlocksMatchAnOutsideDes)
{
   std::mt19937 rng(58);
   uint8 key[8], data[64];
   for (auto &b : key) {
      b = (uint8)rng();
   }
   for (auto &b : data) {
      b = (uint8)rng();
   }
   std::string hexKey, hexData;
   char h[3];
   for (uint8 b : key) {
      snprintf(h, sizeof h, "%02x", b);
      hexKey += h;
   }
   for (uint8 b : data) {
      snprintf(h, sizeof h, "%02x", b);
      hexData += h;
   }
   // The outside DES takes the key as FIPS 46 does: each byte's bits reversed first.
   Peer p = RunPeer({"python3", "-c",
                     "import sys, warnings\n"
                     "warnings.simplefilter('ignore')\n"
                     "from cryptography.hazmat.primitives.ciphers import Cipher, "
                     "algorithms, modes\n"
                     "k = bytes(int('{:08b}'.format(b)[::-1], 2) for b in "
                     "bytes.fromhex(sys.argv[1]))\n"
                     "e = Cipher(algorithms.TripleDES(k), modes.ECB()).encryptor()\n"
                     "print((e.update(bytes.fromhex(sys.argv[2])) + e.finalize()).hex())\n",
                     hexKey, hexData});
   ASSERT_EQ(0, p.status);
   VNCDes_MakeKeySchedule(key, VNC_DES_ENCRYPT);
   std::string ours;
   uint8 out[64];
   for (int i = 0; i < 64; i += 8) {
      VNCDes_CryptBlock(data + i, out + i);
      for (int k = 0; k < 8; k++) {
         snprintf(h, sizeof h, "%02x", out[i + k]);
         ours += h;
      }
   }
   EXPECT_EQ(p.output, ours);
   // The schedule in decryption order undoes it.
   VNCDes_MakeKeySchedule(key, VNC_DES_DECRYPT);
   for (int i = 0; i < 64; i += 8) {
      VNCDes_CryptBlock(out + i, out + i);
   }
   EXPECT_EQ(0, memcmp(out, data, sizeof data));
}

TEST_F(VncServer, LibvncclientLogsInWithThePasswordAndSeesTheGuest)
{
   Set("RemoteDisplay.vnc.key=" + KeyText("s3cret"));
   Reload();
   const std::string out = TempPath("frame");
   for (const char *enc : {"raw", "hextile", "zrle"}) {
      Peer p = RunPeer({ZV_VNC_PROBE, Port(), enc, "4", "s3cret", out});
      ASSERT_EQ(0, p.status) << enc;
      uint32 w = 0, h = 0;
      std::vector<uint32> px;
      ASSERT_TRUE(ReadFrame(out, &w, &h, &px)) << enc;
      ASSERT_EQ(kW, w);
      ASSERT_EQ(kH, h);
      int bad = 0;
      for (uint32 y = 0; y < kH; y++) {
         for (uint32 x = 0; x < kW; x++) {
            bad += (px[y * kW + x] & 0xffffff) != Pixel(x, y);
         }
      }
      EXPECT_EQ(0, bad) << enc;
   }
   unlink(out.c_str());
   EXPECT_EQ(2, RunPeer({ZV_VNC_PROBE, Port(), "raw", "4", "wrong", out}).status);
   unlink(out.c_str());
}

/*
 * A desktop-like picture in hextile tiles of two and more colours, decoded by
 * libvncclient: a foreground named once and inherited by the next tiles, named again
 * after a raw tile, after a tile of coloured subrectangles (whose colours a decoder may
 * keep as its foreground) and when it changes; tiles of three colours whose background
 * is not pixel 0.
 */
uint32
DesktopPixel(uint32 x, uint32 y)
{
   uint32 tx = x / 16, ty = y / 16;
   if (ty == 1 && tx == 0) {
      return (x * 2654435761u ^ y * 40503u) & 0xffffff;   // noise: a raw tile
   }
   if (ty == 0 && tx == 2 && y % 16 < 4 && x % 16 < 4) {
      return 0xc00000;   // a third colour: coloured subrectangles
   }
   bool speck = x % 5 < 2 && (x * 7 + y) % 13 < 6;
   uint32 panel = (ty == 2 && y % 16 >= 8) ? 0x204080 : 0xd0d0d0;
   uint32 ink = (ty == 1 && tx == 2) ? 0x00ff00 : 0x101010;
   return speck ? ink : panel;
}

TEST_F(VncServer, LibvncclientDecodesHextileTilesOfFewColours)
{
   MKSModeInfo m = harness::Mode(kW, kH, 32);
   MKSHostOpsBackingStore s;
   MKSHostOps_GetServerInfo(&s);
   for (uint32 y = 0; y < kH; y++) {
      uint32 *row = reinterpret_cast<uint32 *>(s.base + m.fbOffset + y * m.bytesPerLine);
      for (uint32 x = 0; x < kW; x++) {
         row[x] = DesktopPixel(x, y);
      }
   }
   MKSHostOps_UpdateRect(0, 0, kW, kH);
   MKSHostOps_FlushUpdates();
   const std::string out = TempPath("desktop");
   Peer p = RunPeer({ZV_VNC_PROBE, Port(), "hextile", "4", "-", out});
   ASSERT_EQ(0, p.status);
   uint32 w = 0, h = 0;
   std::vector<uint32> px;
   ASSERT_TRUE(ReadFrame(out, &w, &h, &px));
   unlink(out.c_str());
   ASSERT_EQ(kW, w);
   ASSERT_EQ(kH, h);
   int bad = 0;
   for (uint32 y = 0; y < kH; y++) {
      for (uint32 x = 0; x < kW; x++) {
         bad += (px[y * kW + x] & 0xffffff) != DesktopPixel(x, y);
      }
   }
   EXPECT_EQ(0, bad);
}

TEST_F(VncServer, InputReachesTheVMAndHeldKeysAreReleased)
{
   const std::string out = TempPath("input");
   Peer p = RunPeer({ZV_VNC_PROBE, Port(), "raw", "4", "-", out, "key:0x61", "key:0x12345",
                     "ptr:32,24,1", "ptr:64,48,8", "ptr:200,5,16", "down:0x62", "cut:5"});
   ASSERT_EQ(0, p.status);
   unlink(out.c_str());
   ASSERT_TRUE(harness::RunUntil([] { return MKSRemoteMgr_GetNumConsoles() == 0; }));
   // 'a' down and up; the unknown keysym sends nothing; 'b' held, released at the end.
   std::vector<std::pair<int, bool>> keys = {{0x1e, true}, {0x1e, false}, {0x30, true},
                                             {0x30, false}};
   EXPECT_EQ(keys, gInput.keys);
   EXPECT_TRUE(harness::Logged("no Vscancode for 0x12345\n"));
   ASSERT_EQ(3u, gInput.pointers.size());
   const MKSMouseEvent &a = gInput.pointers[0], &b = gInput.pointers[1],
                       &c = gInput.pointers[2];
   EXPECT_EQ(32 * 65535 / 64, a.x);
   EXPECT_EQ(24 * 65535 / 48, a.y);
   EXPECT_EQ(1, a.button1);
   EXPECT_EQ(0, a.wheel);
   EXPECT_EQ(65535, b.x);
   EXPECT_EQ(65535, b.y);
   EXPECT_EQ(-1, b.wheel);
   EXPECT_EQ(65535, c.x);   // beyond the screen: its edge
   EXPECT_EQ(5 * 65535 / 48, c.y);
   EXPECT_EQ(1, c.wheel);
   EXPECT_EQ(std::vector<uint32>{5}, gInput.clipboard);
}

TEST_F(VncServer, CutTextOfOneMebibyteIsTakenOneByteMoreEndsTheClient)
{
   const std::string out = TempPath("cut");
   Peer p = RunPeer({ZV_VNC_PROBE, Port(), "raw", "4", "-", out, "cut:1048576", "wait"});
   EXPECT_EQ(0, p.status);
   ASSERT_EQ(1u, gInput.clipboard.size());
   EXPECT_EQ(MKS_ROLE_CLIPBOARD_MAX, gInput.clipboard[0]);   // the role caps it
   harness::ClearLines();
   p = RunPeer({ZV_VNC_PROBE, Port(), "raw", "4", "-", out, "cut:1048577", "wait"});
   EXPECT_NE(0, p.status);
   EXPECT_TRUE(harness::Logged("cut text is too big, disconnecting client\n"));
   EXPECT_EQ(1u, gInput.clipboard.size());
   unlink(out.c_str());
}

TEST_F(VncServer, KeyLengthsAndReloads)
{
   int port = MKSRemoteMgr_GetListenPort();
   // A key that is not exactly 128 bytes is refused and the server stays as it was.
   for (size_t n : {127u, 129u}) {
      std::vector<uint8> raw(n, 7);
      char text[300];
      size_t len = 0;
      ASSERT_TRUE(Base64_Encode(raw.data(), n, text, sizeof text, &len));
      Set("RemoteDisplay.vnc.key=" + std::string(text, len));
      int err = 0;
      EXPECT_FALSE(MKSRemoteMgr_LoadConfig(&err)) << n;
      EXPECT_EQ(-1, err);
      EXPECT_TRUE(MKSRemoteMgr_GetConfig(nullptr, nullptr));
      EXPECT_EQ(port, MKSRemoteMgr_GetListenPort());
   }
   // Addresses of 16 characters or more do not fit: refused as well.
   Set("RemoteDisplay.vnc.key=");
   Set("RemoteDisplay.vnc.ip=127.000.000.0001");
   Reload(false);
   Set("RemoteDisplay.vnc.ip=");
   harness::ClearLines();
   Reload();
   EXPECT_TRUE(harness::Logged("MKS REMOTE VNC Configuration was unchanged\n"));
   EXPECT_EQ(port, MKSRemoteMgr_GetListenPort());

   // A client that stays; a changed configuration restarts the server and drops it.
   Peer held = StartPeer({"python3", Dir() + "/handshake.py", Port(), "v38-none-hold"});
   ASSERT_TRUE(WaitOutput(held, "serverinit"));
   ASSERT_EQ(1, MKSRemoteMgr_GetNumConsoles());
   // It never asked for pixels: still counted as waiting for its first request.
   EXPECT_EQ(1, MKSRemoteMgr_GetClientCount());
   Set("RemoteDisplay.vnc.port=" + std::to_string(FreePort()));
   harness::ClearLines();
   Reload();
   EXPECT_TRUE(harness::Logged("MKS REMOTE VNC Configuration has changed, updating\n"));
   FinishPeer(held);
   EXPECT_EQ("0101 00000000 serverinit 64x48 closed", held.output);
   EXPECT_EQ(0, MKSRemoteMgr_GetNumConsoles());
   EXPECT_NE(port, MKSRemoteMgr_GetListenPort());
}

TEST_F(VncServer, ListenAddressWithAndWithoutAKey)
{
   auto listening = [] {
      Peer p = RunPeer({"ss", "-ltnH", "sport", "=", ":" + Port()});
      return p.output;
   };
   // Without a key, only this host.
   EXPECT_NE(std::string::npos, listening().find("127.0.0.1:" + Port())) << listening();
   Set("RemoteDisplay.vnc.key=" + KeyText("s3cret"));
   Reload();
   EXPECT_NE(std::string::npos, listening().find("0.0.0.0:" + Port())) << listening();
}

TEST_F(VncServer, PixelFormatsGiveTheConvertedGuestOrEndWith188)
{
   struct Case {
      const char *format;
      bool accepted;
   } cases[] = {
      {"8,3,0,0,0,0,0,0,0,0", true},        {"8,6,0,0,0,0,0,0,0,0", true},
      {"8,8,0,0,0,0,0,0,0,0", true},        {"8,6,0,1,3,3,3,4,2,0", true},
      {"8,8,0,1,7,7,3,0,3,6", true},        {"16,15,0,1,31,31,31,10,5,0", true},
      {"16,16,0,1,31,63,31,11,5,0", true},  {"24,24,0,1,255,255,255,16,8,0", true},
      {"32,24,0,1,255,255,255,16,8,0", true}, {"32,32,0,1,255,255,255,16,8,0", true},
      {"8,7,0,1,7,7,3,0,3,6", false},       {"8,8,0,1,3,3,3,4,2,0", false},
      {"8,6,0,1,7,7,3,0,3,6", false},       {"8,4,0,0,0,0,0,0,0,0", false},
      {"16,24,0,1,255,255,255,16,8,0", false}, {"32,24,0,0,0,0,0,0,0,0", false},
      {"32,16,0,1,31,63,31,11,5,0", false},
   };
   const std::string out = TempPath("pf");
   for (const Case &c : cases) {
      unlink(out.c_str());
      harness::ClearLines();
      Peer p = RunPeer({"python3", Dir() + "/session.py", Port(), out, c.format, "0"});
      if (!c.accepted) {
         EXPECT_EQ("closed", p.output) << c.format;
         EXPECT_TRUE(harness::RunUntil(
            [] { return harness::Logged("client wants invalid pixel format!\n"); }))
            << c.format;
         continue;
      }
      ASSERT_EQ(0u, p.output.rfind("update 0", 0)) << c.format << ": " << p.output
                                                     << AllLines();
      std::ifstream f(out, std::ios::binary);
      uint32 w = 0, h = 0, bytes = 0;
      ASSERT_TRUE(f >> w >> h >> bytes) << c.format;
      f.get();
      std::vector<uint8> px(size_t(w) * h * bytes);
      f.read(reinterpret_cast<char *>(px.data()), px.size());
      ASSERT_TRUE(bool(f));
      uint32 bpp = 0, depth = 0, trueColor = 0;
      sscanf(c.format, "%u,%u,%*u,%u", &bpp, &depth, &trueColor);
      ASSERT_EQ(bpp / 8, bytes);
      if (!trueColor) {
         continue;   // palette indices of the converter's own palette
      }
      int32 dst = Raster_ConversionDepth(depth, bpp);
      int bad = 0;
      for (uint32 y = 0; y < kH; y++) {
         for (uint32 x = 0; x < kW; x++) {
            uint32 v = 0;
            for (uint32 k = 0; k < bytes; k++) {
               v |= uint32(px[(y * kW + x) * bytes + k]) << (8 * k);
            }
            uint32 want = Raster_ConvertOnePixel(Pixel(x, y), 32, dst, FALSE, nullptr);
            if (bytes < 4) {
               want &= (1u << (8 * bytes)) - 1;
            }
            bad += v != want;
         }
      }
      EXPECT_EQ(0, bad) << c.format;
   }
   unlink(out.c_str());
}

TEST_F(VncServer, ClientMessageTable)
{
   std::string many = "02000401";   // SetEncodings of 1025
   struct Case {
      const char *what;
      std::string encodings;
      std::vector<std::string> messages;
      const char *want;     // the session's answer (prefix)
      const char *logged;
   } cases[] = {
      {"no encodings", "none", {}, "update", "numEncodings is 0!\n"},
      {"too many encodings", "0", {many}, "closed", "numEncodings is 1025, too many!\n"},
      {"FixColourMapEntries", "0", {"01000000"}, "closed",
       "deprecated FixColorMapEntries message received\n"},
      {"an unknown type", "0", {"09"}, "closed", "unsupported message from the client"},
      {"an unknown extension subtype", "0", {"7f050000"}, "closed",
       "unsupported message from the client"},
      {"an empty request", "0", {"03000000000000000000"}, "closed", "Rectangle has invalid bounds."},
      {"empty cut text", "0", {"0600000000000000"}, "update 0",
       "received cut text header with length 0!\n"},
   };
   for (const Case &c : cases) {
      harness::ClearLines();
      std::vector<std::string> args = {"python3", Dir() + "/session.py", Port(),
                                       TempPath("msg"), "-", c.encodings};
      args.insert(args.end(), c.messages.begin(), c.messages.end());
      Peer p = RunPeer(args);
      EXPECT_EQ(0u, p.output.rfind(c.want, 0)) << c.what << ": " << p.output;
      EXPECT_TRUE(harness::RunUntil([&] { return harness::Logged(c.logged); })) << c.what;
   }
   unlink(TempPath("msg").c_str());

   // A switched-off encoding drops just that entry: the next one in the list serves.
   // (Hextile would fall back to Raw on this picture; ZRLE packs it.)
   Set("RemoteDisplay.noRawRect=TRUE");
   harness::ClearLines();
   Peer p = RunPeer({"python3", Dir() + "/session.py", Port(), TempPath("msg"), "-",
                     "0,16"});
   EXPECT_EQ("update 16", p.output) << AllLines();
   EXPECT_TRUE(harness::Logged("disabling RawRect encoding\n"));
}

TEST_F(VncServer, ProductExtensionKeysAndPointer)
{
   MKSMouse_SetPosition(1, 2, FALSE);
   Peer p = RunPeer({"python3", Dir() + "/session.py", Port(), TempPath("ext"), "-", "0",
                     // scan codes: one held, one beyond the tracked range
                     "7f000000001e0100", "7f000000044c0100",
                     // relative pointer: motion with button 1, then the two control bits
                     "7f0100000000000a0000001400000003fffffffcffff0001",
                     "7f010000000000050000000600000000000000000000" "0010",
                     "7f010000000000000000000000000000000000000000" "0020"});
   EXPECT_EQ("update 0", p.output);
   unlink(TempPath("ext").c_str());
   ASSERT_TRUE(harness::RunUntil([] { return MKSRemoteMgr_GetNumConsoles() == 0; }));
   // 0x44c is sent but not tracked, so only 0x1e is released at the end.
   std::vector<std::pair<int, bool>> keys = {{0x1e, true}, {0x44c, true}, {0x1e, false}};
   EXPECT_EQ(keys, gInput.keys);
   ASSERT_EQ(1u, gInput.pointers.size());
   const MKSMouseEvent &e = gInput.pointers[0];
   EXPECT_EQ(10, e.x);
   EXPECT_EQ(20, e.y);
   EXPECT_EQ(3, e.dx);
   EXPECT_EQ(4, e.dy);   // negated
   EXPECT_EQ(-1, e.wheel);
   EXPECT_EQ(1, e.button1);
   // The viewer's pointer was set, then cleared: the grab module parks it off screen.
   int32 x = 0, y = 0;
   MKSMouse_GetPosition(&x, &y);
   EXPECT_EQ(-100, x);
   EXPECT_EQ(-100, y);
}

TEST_F(VncServer, DaemonConsolesStartWithServerInitAndOutliveAServerRestart)
{
   char *dir = nullptr;
   CnxGetSocketDir(FALSE, getuid(), nullptr, &dir);
   ASSERT_NE(nullptr, dir);
   const std::string sock = std::string(dir) + "/mks-fd";
   free(dir);
   Peer daemon = StartPeer({"python3", Dir() + "/daemon_handoff.py", sock, "alice",
                            "192.0.2.7", "hold"});
   ASSERT_TRUE(WaitOutput(daemon, "update")) << daemon.output;
   EXPECT_EQ(0u, daemon.output.rfind("serverinit 64x48 update ", 0)) << daemon.output;
   ASSERT_EQ(1, MKSRemoteMgr_GetNumConsoles());

   // A direct viewer beside it; a new port drops the viewer, not the daemon's console.
   Peer direct = StartPeer({"python3", Dir() + "/handshake.py", Port(), "v38-none-hold"});
   ASSERT_TRUE(WaitOutput(direct, "serverinit"));
   ASSERT_EQ(2, MKSRemoteMgr_GetNumConsoles());
   Set("RemoteDisplay.vnc.port=" + std::to_string(FreePort()));
   Reload();
   FinishPeer(direct);
   EXPECT_EQ("0101 00000000 serverinit 64x48 closed", direct.output);
   EXPECT_EQ(1, MKSRemoteMgr_GetNumConsoles());

   // The manager's power-off keeps it; the end of the chain closes it.
   MKSRemoteMgr_PowerOff();
   EXPECT_EQ(1, MKSRemoteMgr_GetNumConsoles());
   MKS_PowerOff();
   FinishPeer(daemon);
   EXPECT_NE(std::string::npos, daemon.output.find("closed")) << daemon.output;
   ASSERT_TRUE(MKS_PowerOn());
}

TEST_F(VncServer, ADaemonConsoleUnderTlsSeesServerInitFirst)
{
   char tmpl[] = "/tmp/vncsrvcertXXXXXX";
   ASSERT_NE(nullptr, mkdtemp(tmpl));
   const std::string dirName = tmpl, cert = dirName + "/cert.pem", key = dirName + "/key.pem";
   Peer openssl = RunPeer({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj",
                           "/CN=localhost", "-days", "2", "-keyout", key, "-out", cert},
                         true);
   ASSERT_EQ(0, openssl.status);
   SSL_SetServerCertPaths(cert.c_str(), key.c_str());
   SSLSetServerCertLoaded(FALSE);
   char *dir = nullptr;
   CnxGetSocketDir(FALSE, getuid(), nullptr, &dir);
   ASSERT_NE(nullptr, dir);
   const std::string sock = std::string(dir) + "/mks-fd";
   free(dir);
   Peer daemon = RunPeer({"python3", Dir() + "/daemon_handoff.py", sock, "bob", "198.51.100.2",
                          "ssl"});
   EXPECT_EQ(0u, daemon.output.rfind("serverinit 64x48 update ", 0)) << daemon.output
                                                                     << AllLines();
   unlink(cert.c_str());
   unlink(key.c_str());
   rmdir(tmpl);
}

// The viewer's window of the desktop's size, as the X server has it.
bool
ViewerPicture(Display *dpy, std::vector<uint32> *out)
{
   std::vector<Window> todo = {DefaultRootWindow(dpy)};
   for (size_t k = 0; k < todo.size() && k < 300; k++) {
      Window root, parent, *kids = nullptr;
      unsigned n = 0;
      if (!XQueryTree(dpy, todo[k], &root, &parent, &kids, &n)) {
         continue;
      }
      for (unsigned i = 0; i < n; i++) {
         XWindowAttributes a;
         if (XGetWindowAttributes(dpy, kids[i], &a) && a.map_state == IsViewable &&
             a.width == int(kW) && a.height == int(kH)) {
            XImage *img = XGetImage(dpy, kids[i], 0, 0, kW, kH, AllPlanes, ZPixmap);
            if (img != nullptr) {
               out->resize(kW * kH);
               for (uint32 y = 0; y < kH; y++) {
                  for (uint32 x = 0; x < kW; x++) {
                     (*out)[y * kW + x] = uint32(XGetPixel(img, int(x), int(y))) & 0xffffff;
                  }
               }
               XDestroyImage(img);
               XFree(kids);
               return true;
            }
         }
         todo.push_back(kids[i]);
      }
      if (kids != nullptr) {
         XFree(kids);
      }
   }
   return false;
}

TEST_F(VncServer, TigervncViewerLogsInWithThePasswordAndShowsTheGuest)
{
   if (access("/usr/bin/xtigervncviewer", X_OK) != 0 || access("/usr/bin/vncpasswd", X_OK) != 0) {
      GTEST_SKIP() << "tigervnc-viewer or tigervnc-tools is not installed";
   }
   XvfbServer x;
   Display *dpy = x.Start("320x240x24") ? XOpenDisplay(x.Display().c_str()) : nullptr;
   if (dpy == nullptr) {
      GTEST_SKIP() << "Xvfb did not start";
   }
   Set("RemoteDisplay.vnc.key=" + KeyText("s3cret"));
   Reload();
   const std::string passwd = TempPath("passwd"), wrong = TempPath("wrong");
   ASSERT_EQ(0, RunPeer({"sh", "-c", "echo s3cret | vncpasswd -f > " + passwd}).status);
   ASSERT_EQ(0, RunPeer({"sh", "-c", "echo other | vncpasswd -f > " + wrong}).status);
   std::vector<uint32> want(kW * kH);
   for (uint32 y = 0; y < kH; y++) {
      for (uint32 xx = 0; xx < kW; xx++) {
         want[y * kW + xx] = Pixel(xx, y);
      }
   }
   auto viewer = [&](const std::string &file, const char *encoding) {
      return StartPeer({"xtigervncviewer", "-display", x.Display(), "-passwd", file,
                        "-SecurityTypes=VncAuth", std::string("-PreferredEncoding=") + encoding,
                        "-AutoSelect=0", "-FullColor=1", "-Shared=1", "-geometry", "+0+0",
                        "127.0.0.1::" + Port()},
                       true);
   };
   auto stop = [](Peer &p) {
      TermPeer(p);
      FinishPeer(p);
   };
   for (const char *enc : {"ZRLE", "Hextile", "Raw"}) {
      Peer v = viewer(passwd, enc);
      std::vector<uint32> got;
      bool shown = false;
      for (int i = 0; i < 300 && !shown; i++) {   // 15 s at most
         harness::RunUntil([] { return false; }, 50);
         shown = ViewerPicture(dpy, &got) && got == want;
      }
      EXPECT_TRUE(shown) << enc;
      stop(v);
      EXPECT_TRUE(harness::RunUntil([] { return MKSRemoteMgr_GetNumConsoles() == 0; }));
   }
   harness::ClearLines();
   Peer v = viewer(wrong, "Raw");
   EXPECT_TRUE(harness::RunUntil([] { return harness::Logged("sent VNC failure, closing\n"); },
                                 15000));
   EXPECT_EQ(0, MKSRemoteMgr_GetNumConsoles());
   stop(v);
   XCloseDisplay(dpy);
   unlink(passwd.c_str());
   unlink(wrong.c_str());
}

// The main road as a user takes it: a VM process's screen (the stand-in's VNC console)
// served by vncserve-demo over the real core, seen by a viewer whose key reaches the VM.
TEST(VncServeDemo, AViewerSeesTheVMScreenAndItsKeyReachesTheVM)
{
   VncServer::SetUpTestSuite();
   if (!gSkip.empty()) {
      GTEST_SKIP() << gSkip;
   }
   char tmpl[] = "/tmp/vncserveXXXXXX";
   ASSERT_NE(nullptr, mkdtemp(tmpl));
   const std::string dir = tmpl;
   std::ofstream(dir + "/vm.kyrn") << "config.version = \"8\"\ndisplayName = \"vnc\"\n";
   std::ofstream(dir + "/vm.vmsd");
   {
      KyrnStandin vm(dir + "/vm.kyrn");
      ASSERT_EQ("ready", vm.Line());
      std::string l = vm.Ask("vnc-listen 0");
      ASSERT_EQ(0u, l.rfind("ok vnc ", 0)) << l;
      int in[2];
      ASSERT_EQ(0, pipe(in));
      fflush(nullptr);
      Peer demo;
      int out[2];
      ASSERT_EQ(0, pipe(out));
      demo.pid = fork();
      if (demo.pid == 0) {
         dup2(in[0], 0);
         dup2(out[1], 1);
         close(in[1]);
         close(out[0]);
         alarm(60);
         execl(ZV_VNCSERVE_DEMO, ZV_VNCSERVE_DEMO, l.c_str() + 7, "-s",
               "RemoteDisplay.vnc.port=0", (char *)nullptr);
         _exit(127);
      }
      close(in[0]);
      close(out[1]);
      demo.out = out[0];
      // Its port, once it listens (bounded).
      std::string line;
      for (int i = 0; i < 300 && line.find('\n') == std::string::npos; i++) {
         struct pollfd p = {demo.out, POLLIN, 0};
         char b[256];
         ssize_t n;
         if (poll(&p, 1, 100) > 0 && (n = read(demo.out, b, sizeof b)) > 0) {
            line.append(b, n);
         }
      }
      int port = 0;
      ASSERT_EQ(1, sscanf(line.c_str(), "listening %d", &port)) << line;

      // The viewer runs in a process of its own; this test only waits for it.
      const std::string frame = dir + "/frame";
      pid_t viewer = fork();
      if (viewer == 0) {
         int null = open("/dev/null", O_WRONLY);
         dup2(null, 1);
         alarm(30);
         execl(ZV_VNC_PROBE, ZV_VNC_PROBE, std::to_string(port).c_str(), "zrle", "4", "-",
               frame.c_str(), "key:0x61", (char *)nullptr);
         _exit(127);
      }
      int st = 0;
      ASSERT_EQ(viewer, waitpid(viewer, &st, 0));
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
      uint32 w = 0, h = 0;
      std::vector<uint32> px;
      ASSERT_TRUE(VncServer::ReadFrame(frame, &w, &h, &px));
      ASSERT_EQ(320u, w);
      ASSERT_EQ(200u, h);
      int bad = 0;
      for (uint32 y = 0; y < h; y++) {
         for (uint32 x = 0; x < w; x++) {
            uint32 want = ((x * 255 / (w - 1)) << 16) | ((y * 255 / (h - 1)) << 8) |
                          ((x * 7 + y * 13) & 0xff);
            bad += (px[y * w + x] & 0xffffff) != want;
         }
      }
      EXPECT_EQ(0, bad);
      // The key as the VM takes it (bounded: the console sends it on its next pass).
      std::string input;
      for (int i = 0; i < 100 && input.find("key 0x1e up") == std::string::npos; i++) {
         std::string got = vm.Ask("vnc-input");
         if (got != "ok none") {
            input += got;
         }
         poll(nullptr, 0, 50);
      }
      EXPECT_NE(std::string::npos, input.find("key 0x1e down")) << input;
      EXPECT_NE(std::string::npos, input.find("key 0x1e up")) << input;
      close(in[1]);
      ASSERT_EQ(demo.pid, waitpid(demo.pid, &st, 0));
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
      close(demo.out);
      EXPECT_EQ("ok", vm.Ask("quit"));
   }
   std::error_code ec;
   std::filesystem::remove_all(dir, ec);
}

TEST_F(VncServer, AWindowExtensionClientIsCountedOnceAndItsTrackerTakesWindows)
{
   // Raw and the window-tracker encodings, then the same list again.
   const std::string encodings = "0,0x4b525a6c,0x4b525a6d";
   const std::string again = "02000003000000004b525a6c4b525a6d";
   Peer p = StartPeer({"python3", Dir() + "/session.py", Port(), TempPath("tuvex"), "-",
                       encodings, again, "hold"});
   ASSERT_TRUE(WaitOutput(p, "update"));
   EXPECT_EQ(1, MKSRemoteMgr_GetTuvexClientCount());
   // A window through the manager's channel: the console's tracker takes it.
   TuvexWindowChange add = {};
   add.type = 0;
   add.id = 5;
   MKSRemoteMgrTuvexUpdate(&add);
   TuvexWindowChange move = {};
   move.type = 1;
   move.id = 5;
   move.u.rect.x1 = 1;
   move.u.rect.y1 = 2;
   move.u.rect.x2 = 30;
   move.u.rect.y2 = 40;
   MKSRemoteMgrTuvexUpdate(&move);
   MKSRemoteMgr_TuvexFlush();
   EXPECT_EQ(1, MKSRemoteMgr_GetNumConsoles());
   TermPeer(p);
   FinishPeer(p);
   EXPECT_TRUE(harness::RunUntil([] { return MKSRemoteMgr_GetNumConsoles() == 0; }));
   EXPECT_EQ(0, MKSRemoteMgr_GetTuvexClientCount());
   unlink(TempPath("tuvex").c_str());
}

// Window changes sent through the manager's channel reach the viewer as the tracker's
// records, in its order, at the core's next flush; what did not change is not sent again.
TEST_F(VncServer, WindowChangesReachTheViewerOnTheWire)
{
   Peer p = StartPeer({"python3", Dir() + "/session.py", Port(), TempPath("windows"), "-",
                       "0,0x4b525a6c,0x4b525a6d", "windows"});
   ASSERT_TRUE(WaitOutput(p, "update"));
   ASSERT_EQ(1, MKSRemoteMgr_GetTuvexClientCount());

   GrowBuf title;
   GrowBuf_Init(&title);
   ASSERT_TRUE(GrowBuf_Append(&title, "notes", 6));   // the text and its NUL
   const uint32 zorder[] = {5, 9};
   TuvexWindowChange changes[6] = {};
   changes[0].type = 0;   // window 5
   changes[0].id = 5;
   changes[1].type = 1;
   changes[1].id = 5;
   changes[1].u.rect = {1, 2, 30, 40};
   changes[2].type = 4;
   changes[2].id = 5;
   changes[2].u.title = &title;
   changes[3].type = 0;   // window 9
   changes[3].id = 9;
   changes[4].type = 6;
   changes[4].id = 9;
   changes[4].u.value = 2;
   changes[5].type = 5;
   changes[5].id = 2;
   changes[5].u.ids = zorder;
   for (const TuvexWindowChange &c : changes) {
      MKSRemoteMgrTuvexUpdate(&c);
   }
   GrowBuf_Destroy(&title);
   // Each window's records in the tracker's order (an added window also tells its
   // desktop), windows in table order, the z-order last.
   const std::vector<std::string> first = {"window 5 1,2 29x38", "title 5 notes",
                                           "desktop 5 0", "state 9 2", "desktop 9 0",
                                           "zorder 5,9"};
   // What came after the first update (the full state of an empty tracker before it).
   auto records = [&p] {
      std::vector<std::string> lines;
      std::istringstream in(p.output.substr(p.output.find("update\n") + 7));
      for (std::string l; std::getline(in, l);) {
         lines.push_back(l);
      }
      return lines;
   };
   ASSERT_TRUE(WaitOutput(p, "zorder 5,9")) << p.output;
   EXPECT_EQ(first, records()) << p.output;

   // Only the move of window 9 now; then its removal.
   TuvexWindowChange move = {};
   move.type = 1;
   move.id = 9;
   move.u.rect = {10, 10, 20, 25};
   MKSRemoteMgrTuvexUpdate(&move);
   ASSERT_TRUE(WaitOutput(p, "window 9 10,10 10x15")) << p.output;
   TuvexWindowChange gone = {};
   gone.type = 2;
   gone.id = 9;
   MKSRemoteMgrTuvexUpdate(&gone);
   ASSERT_TRUE(WaitOutput(p, "window 9 0,0 0x0")) << p.output;
   std::vector<std::string> want = first;
   want.push_back("window 9 10,10 10x15");
   want.push_back("window 9 0,0 0x0");
   EXPECT_EQ(want, records()) << p.output;

   TermPeer(p);
   FinishPeer(p);
   EXPECT_TRUE(harness::RunUntil([] { return MKSRemoteMgr_GetNumConsoles() == 0; }));
}

// Whether some top-level window shows the picture at some offset (below a viewer's menus).
bool
SomeWindowHolds(Display *dpy, const std::vector<uint32> &want, uint32 w, uint32 h)
{
   Window root, parent, *kids = nullptr;
   unsigned n = 0;
   bool found = false;
   if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &kids, &n)) {
      return false;
   }
   for (unsigned i = 0; i < n && !found; i++) {
      XWindowAttributes a;
      if (!XGetWindowAttributes(dpy, kids[i], &a) || a.map_state != IsViewable ||
          a.width < int(w) || a.height < int(h)) {
         continue;
      }
      XImage *img = XGetImage(dpy, kids[i], 0, 0, unsigned(a.width), unsigned(a.height),
                              AllPlanes, ZPixmap);
      if (img == nullptr) {
         continue;
      }
      for (int oy = 0; oy + int(h) <= a.height && !found; oy++) {
         for (int ox = 0; ox + int(w) <= a.width && !found; ox++) {
            bool same = true;
            for (uint32 y = 0; y < h && same; y++) {
               for (uint32 xx = 0; xx < w && same; xx++) {
                  same = (uint32(XGetPixel(img, ox + int(xx), oy + int(y))) & 0xffffff) ==
                         want[y * w + xx];
               }
            }
            found = same;
         }
      }
      XDestroyImage(img);
   }
   if (kids != nullptr) {
      XFree(kids);
   }
   return found;
}

TEST_F(VncServer, GvncviewerShowsTheGuestAndItsChanges)
{
   if (access("/usr/bin/gvncviewer", X_OK) != 0) {
      GTEST_SKIP() << "gvncviewer is not installed";
   }
   XvfbServer x;
   Display *dpy = x.Start("640x480x24") ? XOpenDisplay(x.Display().c_str()) : nullptr;
   if (dpy == nullptr) {
      GTEST_SKIP() << "Xvfb did not start";
   }
   ASSERT_GT(MKSRemoteMgr_GetListenPort(), 5900);
   // A guest wider than the viewer's menus, so its window shows it unscaled.
   const uint32 w = 320, h = 200;
   MKSModeInfo m = harness::Mode(w, h, 32);
   MKSHostOps_SetMode(&m);
   MKSHostOpsBackingStore s;
   MKSHostOps_GetServerInfo(&s);
   std::vector<uint32> want(w * h);
   auto paint = [&](uint32 x0, uint32 y0, uint32 x1, uint32 y1, bool band) {
      for (uint32 y = y0; y < y1; y++) {
         uint32 *row = reinterpret_cast<uint32 *>(s.base + m.fbOffset + y * m.bytesPerLine);
         for (uint32 xx = x0; xx < x1; xx++) {
            row[xx] = band ? 0xffff00 : Pixel(xx % 64, y % 48) ^ (xx << 10);
            want[y * w + xx] = row[xx] & 0xffffff;
         }
      }
      MKSHostOps_UpdateRect(int32(x0), int32(y0), int32(x1), int32(y1));
      MKSHostOps_FlushUpdates();
   };
   paint(0, 0, w, h, false);
   auto shows = [&] {
      for (int i = 0; i < 100; i++) {   // about 20 s at most
         if (SomeWindowHolds(dpy, want, w, h)) {
            return true;
         }
         harness::RunUntil([] { return false; }, 200);
      }
      return false;
   };
   setenv("GDK_BACKEND", "x11", 1);
   setenv("NO_AT_BRIDGE", "1", 1);
   setenv("DISPLAY", x.Display().c_str(), 1);
   Peer v = StartPeer({"gvncviewer",
                       "127.0.0.1:" + std::to_string(MKSRemoteMgr_GetListenPort() - 5900)},
                      true);
   EXPECT_TRUE(shows()) << "the first picture";
   // A band of the guest changes: the viewer's next picture has it.
   paint(50, 100, 200, 130, true);
   EXPECT_TRUE(shows()) << "the change";
   TermPeer(v);
   FinishPeer(v);
   XCloseDisplay(dpy);
}

// The server as the UI sees it: a real VM database with the VM schema behind the
// console's mirror, the manager publishing its listener under mks/vnc/ and each viewer
// under kyrn/connections/, the core's 5-second step bringing their last input times.
class VncServerMirror : public VncServer {
public:
   void SetUp() override
   {
      if (!gSkip.empty()) {
         GTEST_SKIP() << gSkip;
      }
      ASSERT_EQ(0, Vmdb_AllocDb(&db_));
      VmdbSchemaDeclState state{};
      VmdbSchema_BeginRun(&state, db_, "/", 1);
      VmSchema_Declare(&state);
      ASSERT_GE(VmdbSchema_EndRun(&state, "vncServerMirror", __LINE__), 0);
      ASSERT_EQ(0, Vmdb_AllocCtx(db_, &ui_));
      ASSERT_EQ(0, Vmdb_AllocCtx(db_, &src_));
      ASSERT_EQ(0, Vmdb_AllocCtx(db_, &cb_));
      ASSERT_GE(Vmdb_SetCurrentPath(cb_, "/vm/#1/mks/"), 0);
      MKSVmdb_Init(cb_, "/vm/#1/mks/", src_);
      VncServer::SetUp();
   }
   void TearDown() override
   {
      VncServer::TearDown();
      if (db_ == nullptr) {
         return;
      }
      MKSVmdb_Exit();
      for (VmdbCtx *c : {cb_, src_, ui_}) {
         if (c) {
            Vmdb_FreeCtx(c);
         }
      }
      Vmdb_ReleaseDb(db_);
   }
   std::string Get(const std::string &path)
   {
      char buf[256] = "";
      if (Vmdb_Get(ui_, path.c_str(), buf, sizeof buf) < 0) {
         return "<unset>";
      }
      return buf;
   }
   std::vector<std::string> Connections()
   {
      std::vector<std::string> out;
      char child[255];
      VmdbError e = Vmdb_GetFirstChild(ui_, "/vm/#1/kyrn/connections/", child);
      while (e == 0 && out.size() < 100) {
         std::string c = child;
         if (c.size() < 3 || c.compare(c.size() - 3, 3, "/#/") != 0) {   // not the placeholder
            out.push_back("/" + c);
         }
         e = Vmdb_GetNextSibling(ui_, child, child);
      }
      return out;
   }
   std::vector<uint8> Key()
   {
      uint8 back[200];
      uint32 len = sizeof back;
      if (Vmdb_GetBinary(ui_, "/vm/#1/mks/vnc/key", back, &len) < 0) {
         return {};
      }
      return std::vector<uint8>(back, back + len);
   }

   VmdbDb *db_ = nullptr;
   VmdbCtx *ui_ = nullptr, *src_ = nullptr, *cb_ = nullptr;
};

TEST_F(VncServerMirror, ListenerStateFollowsTheConfiguration)
{
   // Started at power-on on a port of its own choosing; then on that port by name.
   EXPECT_EQ("1", Get("/vm/#1/mks/vnc/enabled"));
   EXPECT_EQ("0", Get("/vm/#1/mks/vnc/lastError"));
   EXPECT_TRUE(Key().empty());
   int port = MKSRemoteMgr_GetListenPort();
   Set("RemoteDisplay.vnc.port=" + std::to_string(port));
   Reload();
   ASSERT_EQ(port, MKSRemoteMgr_GetListenPort());
   EXPECT_EQ(std::to_string(port), Get("/vm/#1/mks/vnc/port"));
   EXPECT_EQ("", Get("/vm/#1/mks/vnc/ip"));

   // A key and an address: the schedule as loaded.
   const std::string text = KeyText("s3cret");
   Set("RemoteDisplay.vnc.key=" + text);
   Set("RemoteDisplay.vnc.ip=127.0.0.1");
   Reload();
   EXPECT_EQ("1", Get("/vm/#1/mks/vnc/enabled"));
   EXPECT_EQ("127.0.0.1", Get("/vm/#1/mks/vnc/ip"));
   std::vector<uint8> schedule(VNC_DES_SCHEDULE_SIZE + 8);
   size_t n = 0;
   ASSERT_TRUE(Base64_Decode(text.c_str(), schedule.data(), schedule.size(), &n));
   schedule.resize(n);
   EXPECT_EQ(schedule, Key());

   // An address no interface has: not listening, the error kept for the UI (unless the
   // machine lets sockets bind to any address).
   std::ifstream nonlocal("/proc/sys/net/ipv4/ip_nonlocal_bind");
   int anyAddress = 0;
   nonlocal >> anyAddress;
   if (anyAddress == 0) {
      Set("RemoteDisplay.vnc.ip=192.0.2.1");
      Reload(false);
      EXPECT_EQ("0", Get("/vm/#1/mks/vnc/enabled"));
      EXPECT_NE("0", Get("/vm/#1/mks/vnc/lastError"));
      EXPECT_EQ("192.0.2.1", Get("/vm/#1/mks/vnc/ip"));
   }

   // Back without a key, then switched off: stopped, no key in the tree.
   Set("RemoteDisplay.vnc.ip=");
   Set("RemoteDisplay.vnc.key=");
   Reload();
   EXPECT_EQ("1", Get("/vm/#1/mks/vnc/enabled"));
   EXPECT_TRUE(Key().empty());
   Set("RemoteDisplay.vnc.enabled=FALSE");
   Reload();
   EXPECT_EQ("0", Get("/vm/#1/mks/vnc/enabled"));
   EXPECT_EQ("0", Get("/vm/#1/mks/vnc/lastError"));
   EXPECT_TRUE(Key().empty());
}

TEST_F(VncServerMirror, ViewersAreConnectionRecordsWithTheirLastInput)
{
   char *dir = nullptr;
   CnxGetSocketDir(FALSE, getuid(), nullptr, &dir);
   ASSERT_NE(nullptr, dir);
   const std::string sock = std::string(dir) + "/mks-fd";
   free(dir);
   Peer daemon = StartPeer({"python3", Dir() + "/daemon_handoff.py", sock, "alice",
                            "192.0.2.7", "hold"});
   ASSERT_TRUE(WaitOutput(daemon, "update")) << daemon.output;
   uint64 before = Hostinfo_GetUptime();
   Peer direct = StartPeer({"python3", Dir() + "/handshake.py", Port(), "v38-none-input-hold"});
   ASSERT_TRUE(WaitOutput(direct, "serverinit"));
   ASSERT_TRUE(harness::RunUntil([] { return MKSRemoteMgr_GetNumConsoles() == 2; }));

   struct Want {
      const char *source, *user, *address;
   };
   const Want wants[] = {{"rivur", "alice", "192.0.2.7"}, {"vncport", "VNC User", "127.0.0.1"}};
   std::vector<std::string> records = Connections();
   ASSERT_EQ(2u, records.size());
   std::string viewer;
   for (const Want &w : wants) {
      bool found = false;
      for (const std::string &r : records) {
         if (Get(r + "source") == w.source) {
            found = true;
            EXPECT_EQ(w.user, Get(r + "username")) << w.source;
            EXPECT_EQ(w.address, Get(r + "ipAddress")) << w.source;
            EXPECT_NE("0", Get(r + "connectedTime")) << w.source;
            if (std::string(w.source) == "vncport") {
               viewer = r;
            }
         }
      }
      EXPECT_TRUE(found) << w.source;
   }
   ASSERT_FALSE(viewer.empty());

   // The viewer's pointer event reaches the tree at the core's next 5-second step.
   ASSERT_TRUE(harness::RunUntil(
      [&] { return Get(viewer + "lastInputTime") != "0"; }, 7000));
   uint64 stamped = std::stoull(Get(viewer + "lastInputTime"));
   EXPECT_GE(stamped, before);
   EXPECT_LE(stamped, Hostinfo_GetUptime());
   EXPECT_FALSE(gInput.pointers.empty());

   // A viewer that leaves takes its record along; the daemon's stays.
   TermPeer(direct);
   FinishPeer(direct);
   ASSERT_TRUE(harness::RunUntil([] { return MKSRemoteMgr_GetNumConsoles() == 1; }));
   records = Connections();
   ASSERT_EQ(1u, records.size());
   EXPECT_EQ("rivur", Get(records[0] + "source"));

   MKS_PowerOff();
   FinishPeer(daemon);
   EXPECT_TRUE(Connections().empty());
   ASSERT_TRUE(MKS_PowerOn());
}

}  // namespace
