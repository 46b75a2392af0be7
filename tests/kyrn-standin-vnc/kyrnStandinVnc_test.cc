/*
 * The stand-in VM process serves its screen over VNC: our decoder, after an RFB 3.8
 * handshake with security None, must see the stand-in's pattern pixel for pixel in each
 * encoding, and every vnc-paint arrive, whether the client asked before or after the
 * paint. The stand-in, its VM folder and its port are the test's own and gone after it.
 */
#include <gtest/gtest.h>

#include "kyrnStandin.h"
#include "cnx.h"
#include "oracle.h"
#include "raster.h"
#include "ssl.h"
#include "sslSocket.h"
#include "vncDecode.h"
#include "vncEncode.h"

/* After ours: the X headers define Bool as a macro. */
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "xvfb.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

const uint32 kW = 320, kH = 200;

/* The stand-in's screen as it starts, recomputed here. */
uint32 Pattern(uint32 x, uint32 y)
{
   return ((x * 255 / (kW - 1)) << 16) | ((y * 255 / (kH - 1)) << 8) | ((x * 7 + y * 13) & 0xff);
}

bool ReadAll(int fd, void *buf, size_t n, int timeoutMs = 20000)
{
   uint8 *p = static_cast<uint8 *>(buf);
   auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
   while (n > 0) {
      int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                        end - std::chrono::steady_clock::now()).count());
      struct pollfd pfd = {fd, POLLIN, 0};
      if (left <= 0 || poll(&pfd, 1, left) <= 0) {
         return false;
      }
      ssize_t r = read(fd, p, n);
      if (r <= 0) {
         return false;
      }
      p += r;
      n -= size_t(r);
   }
   return true;
}

bool WriteAll(int fd, const void *buf, size_t n)
{
   return send(fd, buf, n, MSG_NOSIGNAL) == ssize_t(n);
}

/*
 * A VM folder of its own for the stand-in, removed when the test is done with it; extra
 * lines go into the VM's configuration, and with a disk the VM has one, disk.vmdk (made
 * by qemu-img, a monolithic sparse 4 MiB disk).
 */
struct VmFolder {
   std::string dir;
   explicit VmFolder(const std::string &extra = "", bool disk = false)
   {
      char tmpl[] = "/tmp/kyrnStandinVncXXXXXX";
      if (mkdtemp(tmpl) != nullptr) {
         dir = tmpl;
         std::string cfg = "config.version = \"8\"\ndisplayName = \"vnc\"\n" + extra;
         if (disk && system(("qemu-img create -q -f vmdk '" + dir + "/disk.vmdk' 4M").c_str()) == 0) {
            cfg += "scsi0.present = \"TRUE\"\nscsi0:0.present = \"TRUE\"\n"
                   "scsi0:0.fileName = \"disk.vmdk\"\n";
         }
         std::ofstream(dir + "/vm.kyrn") << cfg;
         std::ofstream(dir + "/vm.vmsd");
      }
   }
   ~VmFolder()
   {
      if (!dir.empty()) {
         std::error_code ec;
         std::filesystem::remove_all(dir, ec);
      }
   }
};

/* The stand-in in its folder; it ends before the folder goes. */
class Standin : private VmFolder, public KyrnStandin {
public:
   explicit Standin(const std::string &extra = "", bool disk = false)
      : VmFolder(extra, disk), KyrnStandin(dir + "/vm.kyrn")
   {
   }
   const std::string &Dir() const { return dir; }
};

int Connect(int port)
{
   int s = socket(AF_INET, SOCK_STREAM, 0);
   struct sockaddr_in a = {};
   a.sin_family = AF_INET;
   a.sin_port = htons(uint16_t(port));
   a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
      close(s);
      return -1;
   }
   return s;
}

/* The client's half of the RFB 3.8 handshake with security None, up to ServerInit. */
bool Handshake(int fd)
{
   char version[12];
   uint8 n = 0;
   if (!ReadAll(fd, version, 12) || memcmp(version, "RFB 003.008\n", 12) != 0 ||
       !WriteAll(fd, "RFB 003.008\n", 12) || !ReadAll(fd, &n, 1) || n == 0) {
      return false;
   }
   std::vector<uint8> types(n);
   uint8 none = 1, shared = 1, result[4];
   return ReadAll(fd, types.data(), n) && std::find(types.begin(), types.end(), 1) != types.end() &&
          WriteAll(fd, &none, 1) && ReadAll(fd, result, 4) && VNC_Get32(result) == 0 &&
          WriteAll(fd, &shared, 1);
}

/* Exactly n bytes through TLS, bounded. */
bool TlsReadAll(SSLSock s, void *buf, size_t n)
{
   uint8 *p = static_cast<uint8 *>(buf);
   for (int i = 0; n > 0 && i < 100000; i++) {
      if (SSL_SocketPending(s) == 0) {
         struct pollfd pfd = {SSL_GetFd(s), POLLIN, 0};
         if (poll(&pfd, 1, 20000) <= 0) {
            return false;
         }
      }
      ssize_t r = SSL_SocketRead(s, p, n);
      if (r <= 0) {
         return false;
      }
      p += r;
      n -= size_t(r);
   }
   return n == 0;
}

/* Our decoder fed from the socket. */
struct Client {
   int fd;
   VNCDecoder *dec = nullptr;
   std::vector<uint8> fb = std::vector<uint8>(1 << 20);
   MKSModeInfo mode = {};
   uint8 *want = nullptr;
   uint32 count = 0;
   VNCError error = VNC_SUCCESS;
   int updates = 0;
   int fills = 0;   // ROPFillRect rectangles, drawn here
   SSLSock tls = nullptr;          // the connection's TLS, when it speaks TLS
   int sharedRects = 0;            // SharedFBRect rectangles
   uint32 shmSize = 0, shmKind = 0;
   int32 shmId = -1;               // from SharedFBInfo
   bool inited = false;

   explicit Client(int f) : fd(f)
   {
      VNCDecode_Create(&dec);
      VNCDecodeCallbacks cb = {};
      cb.read = [](void *u, uint8 *b, uint32 n) {
         static_cast<Client *>(u)->want = b;
         static_cast<Client *>(u)->count = n;
      };
      cb.error = [](void *u, VNCError c) { static_cast<Client *>(u)->error = c; };
      cb.serverInit = [](void *u, uint32 w, uint32 h, const VNCPixelFormat *pf, const char *,
                         uint32) {
         auto *s = static_cast<Client *>(u);
         s->mode.width = w;
         s->mode.height = h;
         s->mode.bytesPerLine = w * pf->bitsPerPixel / 8;
         VNC_PixelFormatToMode(pf, &s->mode);
         EXPECT_EQ(VNCDecode_SetMode(s->dec, &s->mode), VNC_SUCCESS);
         s->inited = true;
      };
      cb.updateComplete = [](VNCDecoder *, void *u) { static_cast<Client *>(u)->updates++; };
      cb.ropFillRect = [](void *u, uint32 color, uint32 rop, uint32 x, uint32 y, uint32 w, uint32 h) {
         auto *c = static_cast<Client *>(u);
         c->fills++;
         Raster_ROPFillRect(c->fb.data(), c->mode.bytesPerLine, c->mode.bpp / 8, color, rop, x, y, w, h);
      };
      cb.sharedFBRect = [](void *u, uint32, uint32, uint32, uint32) { static_cast<Client *>(u)->sharedRects++; };
      cb.sharedFBInfo = [](void *u, uint32 size, uint32 kind, uint32 len, const uint8 *handle) {
         auto *c = static_cast<Client *>(u);
         c->shmSize = size;
         c->shmKind = kind;
         if (len == 4) memcpy(&c->shmId, handle, 4);
      };
      VNCDecode_SetCallbacks(dec, &cb);
      VNCDecode_SetFrameBuffer(dec, fb.data(), fb.size());
      VNCDecode_Start(dec, this, VNC_DECODE_START_SERVER_INIT);
   }
   ~Client()
   {
      VNCDecode_Destroy(dec);
      close(fd);
   }
   /* Feeds the decoder until done() holds, bounded in reads and time. */
   template <typename F> bool Feed(F done)
   {
      for (int i = 0; i < 100000 && !done() && want && error == VNC_SUCCESS; i++) {
         uint8 *dst = want;
         want = nullptr;
         if (!(tls ? TlsReadAll(tls, dst, count) : ReadAll(fd, dst, count))) {
            return false;
         }
         VNCDecode_DataReady(dec);
      }
      return done();
   }
   bool WaitInit()
   {
      return Feed([this] { return inited; });
   }
   bool Send(const void *b, size_t n)
   {
      return tls ? SSL_SocketWrite(tls, b, n) == ssize_t(n) : WriteAll(fd, b, n);
   }
   bool WaitUpdate()
   {
      int target = updates + 1;
      return Feed([this, target] { return updates >= target; });
   }
   void SetEncodings(const std::vector<int32> &list)
   {
      std::vector<uint8> m(4 + 4 * list.size());
      m[0] = 2;
      VNC_Put16(&m[2], uint32(list.size()));
      for (size_t i = 0; i < list.size(); i++) {
         VNC_Put32(&m[4 + 4 * i], uint32(list[i]));
      }
      Send(m.data(), m.size());
   }
   void Request(bool incremental)
   {
      uint8 m[10] = {3, uint8(incremental)};
      VNC_Put16(m + 6, mode.width);
      VNC_Put16(m + 8, mode.height);
      Send(m, 10);
   }
   /* The first pixel that differs from the expected screen, or "" when all match. */
   std::string Diff(const std::vector<uint32> &screen)
   {
      for (uint32 y = 0; y < kH; y++) {
         for (uint32 x = 0; x < kW; x++) {
            uint32 got;
            memcpy(&got, fb.data() + y * mode.bytesPerLine + x * 4, 4);
            if ((got & 0xffffff) != screen[y * kW + x]) {
               char b[96];
               snprintf(b, sizeof b, "at %u,%u got %06x want %06x", x, y, got & 0xffffff,
                        screen[y * kW + x]);
               return b;
            }
         }
      }
      return "";
   }
};

struct Rect {
   uint32 x, y, w, h, rgb;
};

void PaintInto(std::vector<uint32> &screen, const Rect &r)
{
   for (uint32 j = 0; j < r.h; j++) {
      for (uint32 i = 0; i < r.w; i++) {
         screen[(r.y + j) * kW + r.x + i] = r.rgb;
      }
   }
}

std::string PaintCommand(const Rect &r)
{
   char b[96];
   snprintf(b, sizeof b, "vnc-paint %u %u %u %u %06x", r.x, r.y, r.w, r.h, r.rgb);
   return b;
}

int ListenPort(Standin &vm)
{
   std::string l = vm.Ask("vnc-listen 0");
   int port = 0;
   if (sscanf(l.c_str(), "ok vnc %d", &port) != 1 || port <= 0 || port > 65535) {
      ADD_FAILURE() << "vnc-listen answered '" << l << "'";
      return -1;
   }
   return port;
}

/*
 * One client after another (the server goes back to listening when a client leaves), each
 * with its own encodings: the first full update is the whole screen, paints of earlier
 * clients included; a paint answers a request already waiting, and a request made after a
 * paint gets it. Rectangles touch the corners and edges, and one is a single pixel.
 */
TEST(KyrnStandinVnc, ClientsSeeThePatternAndEveryPaint)
{
   Standin vm;
   ASSERT_EQ(vm.Line(), "ready");
   int port = ListenPort(vm);
   ASSERT_GT(port, 0);
   std::vector<uint32> screen(kW * kH);
   for (uint32 y = 0; y < kH; y++) {
      for (uint32 x = 0; x < kW; x++) {
         screen[y * kW + x] = Pattern(x, y);
      }
   }
   struct Case {
      const char *name;
      std::vector<int32> encodings;
      Rect waited, later;
   } cases[] = {
      {"raw", {0}, {0, 0, 17, 9, 0xff0000}, {319, 199, 1, 1, 0x00ff00}},
      {"hextile", {5, 0}, {300, 0, 20, 200, 0x0000ff}, {1, 150, 100, 50, 0xffffff}},
      {"zrle", {16, 0}, {0, 0, 320, 1, 0x123456}, {160, 100, 33, 17, 0x000000}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      int fd = Connect(port);
      ASSERT_GE(fd, 0);
      Client cl(fd);
      ASSERT_TRUE(Handshake(fd));
      ASSERT_TRUE(cl.WaitInit());
      ASSERT_EQ(cl.mode.width, kW);
      ASSERT_EQ(cl.mode.height, kH);
      ASSERT_EQ(cl.mode.bpp, 32u);
      cl.SetEncodings(c.encodings);
      cl.Request(false);
      ASSERT_TRUE(cl.WaitUpdate());
      ASSERT_EQ(cl.error, VNC_SUCCESS);
      EXPECT_EQ(cl.Diff(screen), "");

      /* The request is outstanding before the paint; the answer is ok, not a reply yet. */
      cl.Request(true);
      ASSERT_EQ(vm.Ask(PaintCommand(c.waited)), "ok");
      PaintInto(screen, c.waited);
      ASSERT_TRUE(cl.WaitUpdate());
      EXPECT_EQ(cl.Diff(screen), "");

      ASSERT_EQ(vm.Ask(PaintCommand(c.later)), "ok");
      PaintInto(screen, c.later);
      cl.Request(true);
      ASSERT_TRUE(cl.WaitUpdate());
      ASSERT_EQ(cl.error, VNC_SUCCESS);
      EXPECT_EQ(cl.Diff(screen), "");
   }
   EXPECT_EQ(vm.Ask("quit"), "ok");
   EXPECT_EQ(vm.Wait(), 0);
}

/*
 * Commands that must be refused change nothing, and quit ends the server with the
 * process: its port no longer accepts, even with a client connected at the time.
 */
TEST(KyrnStandinVnc, RefusesBadCommandsAndQuitEndsTheServer)
{
   Standin vm;
   ASSERT_EQ(vm.Line(), "ready");
   EXPECT_EQ(vm.Ask("vnc-paint 0 0 1 1 ff0000"), "error vnc not listening");
   int port = ListenPort(vm);
   ASSERT_GT(port, 0);
   const char *refused[] = {
      "vnc-listen 0",           "vnc-paint 0 0 0 1 ff",    "vnc-paint 0 0 1 0 ff",
      "vnc-paint 310 0 11 1 ff", "vnc-paint 0 190 1 11 ff", "vnc-paint 320 0 1 1 ff",
      "vnc-paint 0 0 1 1 1000000", "vnc-paint 0 0 1 1 zz",  "vnc-paint -1 0 1 1 ff",
      "vnc-paint 0 0 1 1",         "vnc-scroll 0 10 0",       "vnc-scroll 0 10 10",
      "vnc-scroll 190 20 1",       "vnc-scroll 0 10",         "vnc-listen 0 12",
      "vnc-fill 0 0 0 1 ff",       "vnc-fill 310 0 11 1 ff",  "vnc-cursor",
      "vnc-cursor mono",          "vnc-pause now",           "vnc-ppm",
      "vnc-replay",                "vnc-shm long",
   };
   for (const char *cmd : refused) {
      EXPECT_EQ(vm.Ask(cmd).rfind("error", 0), 0u) << cmd;
   }
   int fd = Connect(port);
   ASSERT_GE(fd, 0);
   {
      Client cl(fd);
      ASSERT_TRUE(Handshake(fd));
      ASSERT_TRUE(cl.WaitInit());
      cl.Request(false);
      ASSERT_TRUE(cl.WaitUpdate());
      std::vector<uint32> screen(kW * kH);
      for (uint32 y = 0; y < kH; y++) {
         for (uint32 x = 0; x < kW; x++) {
            screen[y * kW + x] = Pattern(x, y);
         }
      }
      EXPECT_EQ(cl.Diff(screen), "");   /* the refused paints left the screen alone */
      EXPECT_EQ(vm.Ask("quit"), "ok");
      EXPECT_EQ(vm.Wait(), 0);
      uint8 b;
      EXPECT_FALSE(ReadAll(fd, &b, 1, 5000));   /* the connection was closed */
   }
   EXPECT_EQ(Connect(port), -1);
}

} // namespace

/*
 * The screen at each depth vnc-listen offers, and in the pixel format a client asks for
 * with SetPixelFormat: every pixel as that format holds the pattern's colour (written
 * out per format here: 5-6-5, 5-5-5, 8-8-8 packed, the 3-3-2 palette index, and the
 * 8-bit true colour with blue on top), through each encoding.
 */
TEST(KyrnStandinVnc, ServesEachDepthAndTheFormatAClientAsks)
{
   auto rgb565 = [](uint32 c) { return ((c >> 19) & 31) << 11 | ((c >> 10) & 63) << 5 | ((c >> 3) & 31); };
   auto rgb555 = [](uint32 c) { return ((c >> 19) & 31) << 10 | ((c >> 11) & 31) << 5 | ((c >> 3) & 31); };
   auto rgb888 = [](uint32 c) { return c & 0xffffff; };
   auto index332 = [](uint32 c) { return ((c >> 21) & 7) << 5 | ((c >> 13) & 7) << 2 | ((c >> 6) & 3); };
   auto bgr233 = [](uint32 c) { return ((c >> 6) & 3) << 6 | ((c >> 13) & 7) << 3 | ((c >> 21) & 7); };
   // The formats a client asks for: bits, depth, true colour, maxima and shifts.
   VNCPixelFormat f565 = {16, 16, 0, 1, 31, 63, 31, 11, 5, 0, {}};
   VNCPixelFormat f555 = {16, 15, 0, 1, 31, 31, 31, 10, 5, 0, {}};
   VNCPixelFormat f233 = {8, 8, 0, 1, 7, 7, 3, 0, 3, 6, {}};
   struct Case {
      const char *name;
      int depth;
      const VNCPixelFormat *ask;
      std::vector<int32> encodings;
      uint32 bpp;
      uint32 (*want)(uint32);
   } cases[] = {
      {"listen 16, hextile", 16, nullptr, {5, 0}, 16, rgb565},
      {"listen 15, zrle", 15, nullptr, {16, 0}, 16, rgb555},
      {"listen 24 packed, raw", 24, nullptr, {0}, 24, rgb888},
      {"listen 8 palette, zrle", 8, nullptr, {16, 0}, 8, index332},
      {"listen 8 palette, hextile", 8, nullptr, {5, 0}, 8, index332},
      {"asks 565, zrle", 32, &f565, {16, 0}, 16, rgb565},
      {"asks 555, hextile", 32, &f555, {5, 0}, 16, rgb555},
      {"asks 8-bit true colour, raw", 16, &f233, {0}, 8, bgr233},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      Standin vm;
      ASSERT_EQ(vm.Line(), "ready");
      int port = 0;
      std::string l = vm.Ask("vnc-listen 0 " + std::to_string(c.depth));
      ASSERT_EQ(sscanf(l.c_str(), "ok vnc %d", &port), 1) << l;
      int fd = Connect(port);
      ASSERT_GE(fd, 0);
      Client cl(fd);
      ASSERT_TRUE(Handshake(fd));
      ASSERT_TRUE(cl.WaitInit());
      if (c.ask != nullptr) {
         uint8 m[20] = {0};
         VNC_PixelFormatToWire(c.ask, m + 4);
         ASSERT_TRUE(WriteAll(fd, m, sizeof m));
         cl.mode.bytesPerLine = kW * c.ask->bitsPerPixel / 8;
         ASSERT_TRUE(VNC_PixelFormatToMode(c.ask, &cl.mode));
         ASSERT_EQ(VNCDecode_SetMode(cl.dec, &cl.mode), VNC_SUCCESS);
      }
      ASSERT_EQ(cl.mode.bpp, c.bpp);
      cl.SetEncodings(c.encodings);
      cl.Request(false);
      ASSERT_TRUE(cl.WaitUpdate());
      ASSERT_EQ(cl.error, VNC_SUCCESS);
      Rect paint = {100, 50, 40, 30, 0xff8040};
      ASSERT_EQ(vm.Ask(PaintCommand(paint)), "ok");
      cl.Request(true);
      ASSERT_TRUE(cl.WaitUpdate());
      uint32 bytes = c.bpp / 8, bad = 0;
      for (uint32 y = 0; y < kH && bad == 0; y++) {
         for (uint32 x = 0; x < kW; x++) {
            bool inPaint = x >= paint.x && x < paint.x + paint.w && y >= paint.y && y < paint.y + paint.h;
            uint32 want = c.want(inPaint ? paint.rgb : Pattern(x, y)), got = 0;
            memcpy(&got, cl.fb.data() + y * cl.mode.bytesPerLine + x * bytes, bytes);
            if (got != want) {
               ADD_FAILURE() << "at " << x << "," << y << " got " << std::hex << got << " want " << want;
               bad++;
               break;
            }
         }
      }
      EXPECT_EQ(vm.Ask("quit"), "ok");
   }
}

/*
 * vnc-fill reaches a client that takes ROPFillRect as one fill rectangle (boxes over 16
 * pixels each way), and everyone else, and smaller boxes, as pixels: the picture is the
 * same either way.
 */
TEST(KyrnStandinVnc, FillsGoAsROPFillRectToClientsThatTakeThem)
{
   Standin vm;
   ASSERT_EQ(vm.Line(), "ready");
   int port = ListenPort(vm);
   ASSERT_GT(port, 0);
   std::vector<uint32> screen(kW * kH);
   for (uint32 y = 0; y < kH; y++) {
      for (uint32 x = 0; x < kW; x++) {
         screen[y * kW + x] = Pattern(x, y);
      }
   }
   struct Case {
      const char *name;
      std::vector<int32> encodings;
      Rect fill;
      int fills;
   } cases[] = {
      {"fill taken", {VNC_ENC_ROP_FILL, 16, 0}, {20, 20, 100, 50, 0x336699}, 1},
      {"16 wide goes as pixels", {VNC_ENC_ROP_FILL, 16, 0}, {200, 100, 16, 40, 0xff00ff}, 0},
      {"client without fills", {16, 0}, {10, 150, 300, 40, 0x00ffff}, 0},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      int fd = Connect(port);
      ASSERT_GE(fd, 0);
      Client cl(fd);
      ASSERT_TRUE(Handshake(fd));
      ASSERT_TRUE(cl.WaitInit());
      cl.SetEncodings(c.encodings);
      cl.Request(false);
      ASSERT_TRUE(cl.WaitUpdate());
      cl.Request(true);
      char cmd[96];
      snprintf(cmd, sizeof cmd, "vnc-fill %u %u %u %u %06x", c.fill.x, c.fill.y, c.fill.w, c.fill.h, c.fill.rgb);
      ASSERT_EQ(vm.Ask(cmd), "ok");
      PaintInto(screen, c.fill);
      ASSERT_TRUE(cl.WaitUpdate());
      ASSERT_EQ(cl.error, VNC_SUCCESS);
      EXPECT_EQ(cl.fills, c.fills);
      EXPECT_EQ(cl.Diff(screen), "");
   }
   EXPECT_EQ(vm.Ask("quit"), "ok");
}

/* The stand-in's own picture, as vnc-ppm writes it. */
std::vector<uint32> StandinPicture(Standin &vm, const std::string &dir)
{
   std::string path = dir + "/served.ppm";
   std::vector<uint32> out;
   if (vm.Ask("vnc-ppm " + path) != "ok") {
      return out;
   }
   std::ifstream f(path, std::ios::binary);
   std::string magic;
   uint32 w = 0, h = 0, maxv = 0;
   f >> magic >> w >> h >> maxv;
   f.get();
   if (magic != "P6" || w != kW || h != kH || maxv != 255) {
      return out;
   }
   std::vector<uint8> rgb(size_t(w) * h * 3);
   f.read(reinterpret_cast<char *>(rgb.data()), std::streamsize(rgb.size()));
   if (!f.good()) {
      return out;
   }
   for (size_t i = 0; i < rgb.size(); i += 3) {
      out.push_back(uint32(rgb[i]) << 16 | uint32(rgb[i + 1]) << 8 | rgb[i + 2]);
   }
   unlink(path.c_str());
   return out;
}

/*
 * While paused the stand-in holds every update: a paint waits, and the picture it last
 * served (vnc-ppm) is still the one before the paint; resuming answers the waiting
 * request, and the client's picture and the stand-in's are the same.
 */
TEST(KyrnStandinVnc, PauseHoldsUpdatesAndThePpmIsThePictureLastServed)
{
   Standin vm;
   ASSERT_EQ(vm.Line(), "ready");
   int port = ListenPort(vm);
   ASSERT_GT(port, 0);
   char tmpl[] = "/tmp/kyrnPpmXXXXXX";
   ASSERT_NE(mkdtemp(tmpl), nullptr);
   std::string dir = tmpl;
   EXPECT_EQ(vm.Ask("vnc-ppm " + dir + "/early.ppm").rfind("error", 0), 0u);   // nothing served yet
   int fd = Connect(port);
   ASSERT_GE(fd, 0);
   Client cl(fd);
   ASSERT_TRUE(Handshake(fd));
   ASSERT_TRUE(cl.WaitInit());
   cl.SetEncodings({16, 0});
   cl.Request(false);
   ASSERT_TRUE(cl.WaitUpdate());
   std::vector<uint32> before = StandinPicture(vm, dir);
   ASSERT_EQ(before.size(), size_t(kW) * kH);
   EXPECT_EQ(cl.Diff(before), "");
   ASSERT_EQ(vm.Ask("vnc-pause"), "ok");
   cl.Request(true);
   Rect r = {30, 30, 50, 40, 0x8000ff};
   ASSERT_EQ(vm.Ask(PaintCommand(r)), "ok");
   EXPECT_EQ(StandinPicture(vm, dir), before);
   ASSERT_EQ(vm.Ask("vnc-resume"), "ok");
   ASSERT_TRUE(cl.WaitUpdate());
   std::vector<uint32> after = StandinPicture(vm, dir);
   PaintInto(before, r);
   EXPECT_EQ(after, before);
   EXPECT_EQ(cl.Diff(after), "");
   EXPECT_EQ(vm.Ask("quit"), "ok");
   rmdir(dir.c_str());
}

/*
 * Every input event a client sends is one line of the stand-in's event log, in order:
 * RFB keys, pointer and cut text (a newline inside it quoted), and the scan-code and
 * absolute-pointer forms of message 127.
 */
TEST(KyrnStandinVnc, InputEventsAreLoggedOneLineEach)
{
   Standin vm;
   ASSERT_EQ(vm.Line(), "ready");
   int port = ListenPort(vm);
   ASSERT_GT(port, 0);
   int fd = Connect(port);
   ASSERT_GE(fd, 0);
   Client cl(fd);
   ASSERT_TRUE(Handshake(fd));
   ASSERT_TRUE(cl.WaitInit());
   std::vector<uint8> m;
   auto add = [&](std::initializer_list<uint8> b) { m.insert(m.end(), b); };
   add({4, 1, 0, 0, 0, 0, 0, 0x61});                  // key down 'a'
   add({4, 0, 0, 0, 0, 0, 0, 0x61});                  // key up 'a'
   add({5, 1, 0, 10, 0, 20});                         // pointer, button 1, (10, 20)
   add({6, 0, 0, 0, 0, 0, 0, 3, 'a', '\n', 'b'});      // cut text "a\nb"
   add({127, 0, 0, 8, 0, 0x1e, 1, 0});                // scan code 0x1e down
   add({127, 1, 0, 24, 0, 0, 0, 100, 0, 0, 0, 200, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0, 4, 0, 1});
   ASSERT_TRUE(WriteAll(fd, m.data(), m.size()));
   // Messages are handled in order: once the update answers, the events are logged.
   cl.Request(false);
   ASSERT_TRUE(cl.WaitUpdate());
   std::ifstream f(vm.Dir() + "/vnc-events.log");
   std::string got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
   EXPECT_EQ(got, "key down keysym 0x61\n"
                  "key up keysym 0x61\n"
                  "pointer buttons 0x1 x 10 y 20\n"
                  "cut length 3 text a\\x0ab\n"
                  "scancode down code 0x1e\n"
                  "absolute pointer x 100 y 200 z 0 wheel 1 buttons 0x4 flags 0x1\n");
   EXPECT_EQ(vm.Ask("quit"), "ok");
}

/*
 * vnc-replay plays a hostile stream at a connected decoder: a rectangle reaching past the
 * screen ends the session with the bounds error, and nothing is written outside the
 * decoder's frame (the bytes past the picture stay as they were).
 */
TEST(KyrnStandinVnc, ReplayedHostileStreamEndsTheDecoderWithItsError)
{
   Standin vm;
   ASSERT_EQ(vm.Line(), "ready");
   int port = ListenPort(vm);
   ASSERT_GT(port, 0);
   EXPECT_EQ(vm.Ask("vnc-replay /nonexistent").rfind("error", 0), 0u);
   int fd = Connect(port);
   ASSERT_GE(fd, 0);
   Client cl(fd);
   ASSERT_TRUE(Handshake(fd));
   ASSERT_TRUE(cl.WaitInit());
   // One Raw rectangle at (300, 190), 40 x 20: past the 320 x 200 screen.
   uint8 update[4 + 12] = {0, 0, 0, 1};
   VNC_Put16(update + 4, 300);
   VNC_Put16(update + 6, 190);
   VNC_Put16(update + 8, 40);
   VNC_Put16(update + 10, 20);
   VNC_Put32(update + 12, 0);
   std::string path = vm.Dir() + "/hostile.bin";
   std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(update), sizeof update);
   std::fill(cl.fb.begin() + kW * kH * 4, cl.fb.end(), 0xa5);
   ASSERT_EQ(vm.Ask("vnc-replay " + path), "ok replayed 16");
   cl.Feed([&] { return cl.error != VNC_SUCCESS; });
   EXPECT_EQ(cl.error, 197);
   EXPECT_TRUE(std::all_of(cl.fb.begin() + kW * kH * 4, cl.fb.end(), [](uint8 b) { return b == 0xa5; }));
   EXPECT_EQ(vm.Ask("quit"), "ok");
}

/*
 * A descriptor the stand-in inherited is served from ServerInit on, as the console's own
 * connection is: our decoder on the other end of a socket pair sees the screen at once,
 * with no RFB handshake, and the paints that follow.
 */
TEST(KyrnStandinVnc, ServesAnInheritedDescriptorFromServerInit)
{
   int sv[2];
   ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);   // inherited by the stand-in
   Standin vm;
   ASSERT_EQ(vm.Line(), "ready");
   EXPECT_EQ(vm.Ask("vnc-attach " + std::to_string(sv[1])), "error vnc not listening");
   ASSERT_GT(ListenPort(vm), 0);
   EXPECT_EQ(vm.Ask("vnc-attach 999").rfind("error", 0), 0u);   // not open there
   ASSERT_EQ(vm.Ask("vnc-attach " + std::to_string(sv[1])), "ok");
   close(sv[1]);
   std::vector<uint32> screen(kW * kH);
   for (uint32 y = 0; y < kH; y++) {
      for (uint32 x = 0; x < kW; x++) {
         screen[y * kW + x] = Pattern(x, y);
      }
   }
   Client cl(sv[0]);
   ASSERT_TRUE(cl.WaitInit());
   cl.SetEncodings({5, 0});
   cl.Request(false);
   ASSERT_TRUE(cl.WaitUpdate());
   EXPECT_EQ(cl.Diff(screen), "");
   Rect r = {100, 100, 60, 60, 0x10e020};
   cl.Request(true);
   ASSERT_EQ(vm.Ask(PaintCommand(r)), "ok");
   PaintInto(screen, r);
   ASSERT_TRUE(cl.WaitUpdate());
   EXPECT_EQ(cl.Diff(screen), "");
   EXPECT_EQ(vm.Ask("quit"), "ok");
}

/*
 * vnc-step moves the gradient: a client with a request waiting gets the moved screen, and
 * a client that takes server push gets it with no request at all.
 */
TEST(KyrnStandinVnc, TheGradientMovesOnRequestOrPushed)
{
   Standin vm;
   ASSERT_EQ(vm.Line(), "ready");
   int port = ListenPort(vm);
   ASSERT_GT(port, 0);
   auto moved = [](uint32 by) {
      std::vector<uint32> screen(kW * kH);
      for (uint32 y = 0; y < kH; y++) {
         for (uint32 x = 0; x < kW; x++) {
            screen[y * kW + x] = Pattern((x + by) % kW, y);
         }
      }
      return screen;
   };
   struct Case {
      const char *name;
      std::vector<int32> encodings;
      bool request;
      uint32 by;
   } cases[] = {
      {"on request", {16, 0}, true, 5},
      {"pushed", {VNC_ENC_SERVER_PUSH, 16, 0}, false, 12},
   };
   uint32 total = 0;
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      int fd = Connect(port);
      ASSERT_GE(fd, 0);
      Client cl(fd);
      ASSERT_TRUE(Handshake(fd));
      ASSERT_TRUE(cl.WaitInit());
      cl.SetEncodings(c.encodings);
      cl.Request(false);
      ASSERT_TRUE(cl.WaitUpdate());
      EXPECT_EQ(cl.Diff(moved(total)), "");
      if (c.request) {
         cl.Request(true);
      }
      ASSERT_EQ(vm.Ask("vnc-step " + std::to_string(c.by)), "ok");
      total += c.by;
      ASSERT_TRUE(cl.WaitUpdate());
      EXPECT_EQ(cl.Diff(moved(total)), "");
   }
   EXPECT_EQ(vm.Ask("vnc-step 321").rfind("error", 0), 0u);
   EXPECT_EQ(vm.Ask("quit"), "ok");
}

/*
 * vnc-shm offers the screen as a System V shared frame buffer: a client that takes
 * SharedFBInfo and SharedFBRect is told the segment and gets rectangles that name no
 * pixels, and the segment holds the screen and each paint. A short segment is announced
 * with the screen's size all the same, so a client can see it does not hold the screen.
 */
TEST(KyrnStandinVnc, SharedFrameBufferInASystemVSegment)
{
   for (bool shortSeg : {false, true}) {
      SCOPED_TRACE(shortSeg ? "short segment" : "whole segment");
      Standin vm;
      ASSERT_EQ(vm.Line(), "ready");
      int port = ListenPort(vm);
      ASSERT_GT(port, 0);
      int id = -1;
      std::string l = vm.Ask(shortSeg ? "vnc-shm short" : "vnc-shm");
      if (l.rfind("error", 0) == 0) {
         GTEST_SKIP() << "no System V shared memory here: " << l;
      }
      ASSERT_EQ(sscanf(l.c_str(), "ok shm %d", &id), 1) << l;
      int fd = Connect(port);
      ASSERT_GE(fd, 0);
      Client cl(fd);
      ASSERT_TRUE(Handshake(fd));
      ASSERT_TRUE(cl.WaitInit());
      cl.SetEncodings({VNC_ENC_SHARED_FB, VNC_ENC_SHARED_FB_INFO, 0});
      cl.Request(false);
      ASSERT_TRUE(cl.WaitUpdate());
      ASSERT_EQ(cl.error, VNC_SUCCESS);
      EXPECT_EQ(cl.shmId, id);
      EXPECT_EQ(cl.shmSize, kW * kH * 4);
      EXPECT_EQ(cl.shmKind, 2u);
      EXPECT_GE(cl.sharedRects, 1);
      struct shmid_ds ds = {};
      ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
      if (shortSeg) {
         EXPECT_LT(ds.shm_segsz, size_t(cl.shmSize));
         continue;
      }
      ASSERT_EQ(ds.shm_segsz, size_t(cl.shmSize));
      const uint8 *seg = static_cast<const uint8 *>(shmat(id, nullptr, SHM_RDONLY));
      ASSERT_NE(seg, reinterpret_cast<const uint8 *>(-1));
      std::vector<uint32> screen(kW * kH);
      for (uint32 y = 0; y < kH; y++) {
         for (uint32 x = 0; x < kW; x++) {
            screen[y * kW + x] = Pattern(x, y);
         }
      }
      auto segMatches = [&] {
         for (uint32 i = 0; i < kW * kH; i++) {
            uint32 v;
            memcpy(&v, seg + i * 4, 4);
            if ((v & 0xffffff) != screen[i]) return false;
         }
         return true;
      };
      EXPECT_TRUE(segMatches());
      Rect r = {5, 5, 40, 40, 0xabcdef};
      cl.Request(true);
      int before = cl.sharedRects;
      ASSERT_EQ(vm.Ask(PaintCommand(r)), "ok");
      PaintInto(screen, r);
      ASSERT_TRUE(cl.WaitUpdate());
      EXPECT_GT(cl.sharedRects, before);
      EXPECT_TRUE(segMatches());
      shmdt(seg);
      EXPECT_EQ(vm.Ask("quit"), "ok");
   }
}

/*
 * A connection handed over on "<name>-fd" by the system's own hand-off sender (the
 * listener's pid, the descriptor, the five strings) is served from ServerInit on; the
 * hand-off is logged with its user and address. One that expects SSL is closed, as the
 * stand-in serves plain connections only.
 */
TEST(KyrnStandinVnc, ServesConnectionsHandedOverOnItsSocket)
{
   Standin vm;
   ASSERT_EQ(vm.Line(), "ready");
   ASSERT_GT(ListenPort(vm), 0);
   std::string l = vm.Ask("vnc-handoff vm");
   ASSERT_EQ(l.rfind("ok ", 0), 0u) << l;
   std::string path = l.substr(3);
   EXPECT_EQ(path, vm.Dir() + "/vm-fd");
   auto handOver = [&](int fd, Bool ssl) {
      int s = socket(AF_UNIX, SOCK_STREAM, 0);
      struct sockaddr_un a = {};
      a.sun_family = AF_UNIX;
      snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
      int32 pid = 0;
      bool ok = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && ReadAll(s, &pid, 4) && pid > 0 &&
                CnxUnix_PassFd(s, fd, "127.0.0.1", ssl, FALSE, "session-7") == 0;
      close(s);
      return ok;
   };
   int plain[2], tls[2];
   ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, plain), 0);
   ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, tls), 0);
   ASSERT_TRUE(handOver(plain[1], FALSE));
   close(plain[1]);
   std::vector<uint32> screen(kW * kH);
   for (uint32 y = 0; y < kH; y++) {
      for (uint32 x = 0; x < kW; x++) {
         screen[y * kW + x] = Pattern(x, y);
      }
   }
   {
      Client cl(plain[0]);
      ASSERT_TRUE(cl.WaitInit());
      cl.SetEncodings({16, 0});
      cl.Request(false);
      ASSERT_TRUE(cl.WaitUpdate());
      EXPECT_EQ(cl.Diff(screen), "");
   }
   ASSERT_TRUE(handOver(tls[1], TRUE));
   close(tls[1]);
   char b;
   EXPECT_FALSE(ReadAll(tls[0], &b, 1));   // closed: end of stream, bounded
   close(tls[0]);
   std::ifstream f(vm.Dir() + "/vnc-events.log");
   std::string log((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
   EXPECT_NE(log.find(" address 127.0.0.1 ssl no proxy no\n"), std::string::npos) << log;
   EXPECT_NE(log.find(" address 127.0.0.1 ssl yes proxy no\n"), std::string::npos) << log;
   EXPECT_EQ(vm.Ask("quit"), "ok");
}

/*
 * An inherited descriptor can speak TLS: the stand-in takes the server side through the
 * system's SSL wrapper with a certificate made here by the openssl command, and our
 * decoder behind the client side sees the screen and a paint.
 */
TEST(KyrnStandinVnc, ServesAnInheritedDescriptorOverTls)
{
   if (system("command -v openssl >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "no openssl command";
   }
   int sv[2];
   ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
   Standin vm;
   ASSERT_EQ(vm.Line(), "ready");
   ASSERT_GT(ListenPort(vm), 0);
   std::string cert = vm.Dir() + "/cert.pem", key = vm.Dir() + "/key.pem";
   ASSERT_EQ(system(("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=kyrn-standin -keyout '" + key +
                     "' -out '" + cert + "' >/dev/null 2>&1").c_str()), 0);
   ASSERT_EQ(vm.Ask("vnc-attach " + std::to_string(sv[1]) + " ssl " + cert + " " + key), "ok");
   close(sv[1]);
   SSL_Init(nullptr, "/usr/lib/zorvik", "libdir");
   SSL_SetCertificateCheck(SSL_CERTCHECK_OFF);
   SSLSock tls = SSL_NewSocket(sv[0], FALSE);
   ASSERT_NE(tls, nullptr);
   ASSERT_TRUE(SSL_Connect(tls));
   std::vector<uint32> screen(kW * kH);
   for (uint32 y = 0; y < kH; y++) {
      for (uint32 x = 0; x < kW; x++) {
         screen[y * kW + x] = Pattern(x, y);
      }
   }
   {
      Client cl(sv[0]);
      cl.tls = tls;
      ASSERT_TRUE(cl.WaitInit());
      cl.SetEncodings({16, 0});
      cl.Request(false);
      ASSERT_TRUE(cl.WaitUpdate());
      EXPECT_EQ(cl.Diff(screen), "");
      Rect r = {0, 0, 320, 20, 0x404040};
      cl.Request(true);
      ASSERT_EQ(vm.Ask(PaintCommand(r)), "ok");
      PaintInto(screen, r);
      ASSERT_TRUE(cl.WaitUpdate());
      EXPECT_EQ(cl.Diff(screen), "");
      SSL_CloseSocket(tls);
   }
   EXPECT_EQ(vm.Ask("quit"), "ok");
}

/*
 * libvncclient, a standard client, against the stand-in: it asks for each encoding in
 * its own pixel formats (red in the lowest bits: 8 bits a channel in 32, and 5 in 16),
 * and the channels of its frame buffer after the first full update must hold the
 * stand-in's screen.
 */
TEST(KyrnStandinVnc, LibvncclientSeesTheScreenInItsOwnFormats)
{
   const std::string peer = ZV_BINARY_DIR "/tests/kyrn-standin-vnc/vncclient-peer";
   if (access(peer.c_str(), X_OK) != 0) {
      GTEST_SKIP() << "libvncclient is not installed (libvncserver-dev)";
   }
   // With scroll set the client takes a second, incremental update after vnc-scroll.
   // With cursor set the stand-in defines that cursor instead of scrolling.
   struct Case {
      const char *encodings;
      int bytes;
      bool scroll;
      const char *cursor;
   } cases[] = {{"raw", 4, false, nullptr},     {"hextile", 4, false, nullptr}, {"zrle", 4, false, nullptr},
                {"raw", 2, false, nullptr},     {"hextile", 2, false, nullptr}, {"zrle", 2, false, nullptr},
                {"copyrect zrle", 4, true, nullptr}, {"copyrect hextile", 2, true, nullptr},
                {"zrle", 4, true, "alpha"},     {"hextile", 4, true, "color"}};
   Standin vm;
   ASSERT_EQ(vm.Line(), "ready");
   int port = ListenPort(vm);
   ASSERT_GT(port, 0);
   std::vector<uint32> screen(kW * kH);
   for (uint32 y = 0; y < kH; y++) {
      for (uint32 x = 0; x < kW; x++) {
         screen[y * kW + x] = Pattern(x, y);
      }
   }
   for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.encodings) + " " + std::to_string(c.bytes));
      int out[2];
      ASSERT_EQ(pipe(out), 0);
      pid_t pid = fork();
      if (pid == 0) {
         dup2(out[1], 1);
         close(out[0]);
         int devnull = open("/dev/null", O_WRONLY);
         dup2(devnull, 2);
         std::string p = std::to_string(port), b = std::to_string(c.bytes);
         // libvncclient keeps a few blocks to the end; its leaks are not ours to report.
         setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
         execl(peer.c_str(), peer.c_str(), p.c_str(), c.encodings, b.c_str(), c.scroll ? "next" : (char *)NULL,
               (char *)NULL);
         _exit(127);
      }
      close(out[1]);
      std::string header;
      char ch;
      if (c.scroll) {
         // The band rotates up; the client's request is already waiting for it.
         while (header.size() < 100 && ReadAll(out[0], &ch, 1) && ch != '\n') {
            header.push_back(ch);
         }
         ASSERT_EQ(header, "first");
         header.clear();
         if (c.cursor != nullptr) {
            ASSERT_EQ(vm.Ask(std::string("vnc-cursor ") + c.cursor), "ok");
         } else {
            ASSERT_EQ(vm.Ask("vnc-scroll 40 100 13"), "ok");
            std::vector<uint32> band(screen.begin() + 40 * kW, screen.begin() + 140 * kW);
            for (uint32 r = 0; r < 100; r++) {
               std::copy_n(band.begin() + ((r + 13) % 100) * kW, kW, screen.begin() + (40 + r) * kW);
            }
         }
         // The cursor line: the shape's mask is the triangle on and below the diagonal.
         while (header.size() < 400 && ReadAll(out[0], &ch, 1) && ch != '\n') {
            header.push_back(ch);
         }
         if (c.cursor != nullptr) {
            std::string mask;
            for (int y = 0; y < 16; y++) {
               for (int x = 0; x < 16; x++) mask.push_back(x <= y ? '1' : '0');
            }
            EXPECT_EQ(header, "cursor 16 16 1 2 " + mask);
         }
         header.clear();
      }
      while (header.size() < 100 && ReadAll(out[0], &ch, 1) && ch != '\n') {
         header.push_back(ch);
      }
      unsigned w = 0, h = 0, bpp = 0, rs = 0, gs = 0, bs = 0, copies = 0;
      ASSERT_EQ(sscanf(header.c_str(), "%u %u %u %u %u %u %u", &w, &h, &bpp, &rs, &gs, &bs, &copies), 7)
         << header;
      if (c.scroll && c.cursor == nullptr) {
         EXPECT_GE(copies, 1u) << "the scroll came as CopyRect";
      }
      ASSERT_EQ(w, kW);
      ASSERT_EQ(h, kH);
      ASSERT_EQ(bpp, unsigned(c.bytes * 8));
      std::vector<uint8> fb(size_t(w) * h * c.bytes);
      ASSERT_TRUE(ReadAll(out[0], fb.data(), fb.size()));
      close(out[0]);
      int st = -1;
      waitpid(pid, &st, 0);
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
      if (c.bytes == 4) {
         ASSERT_EQ(std::vector<unsigned>({rs, gs, bs}), std::vector<unsigned>({0, 8, 16}));
      } else {
         ASSERT_EQ(std::vector<unsigned>({rs, gs, bs}), std::vector<unsigned>({0, 5, 10}));
      }
      for (uint32 y = 0; y < kH; y++) {
         for (uint32 x = 0; x < kW; x++) {
            uint32 p = screen[y * kW + x], r = p >> 16, g = (p >> 8) & 0xff, b = p & 0xff;
            uint32 want = c.bytes == 4 ? r | g << 8 | b << 16 : r >> 3 | (g >> 3) << 5 | (b >> 3) << 10;
            uint32 got = 0;
            memcpy(&got, &fb[(size_t(y) * kW + x) * c.bytes], size_t(c.bytes));
            // Bits outside the channels are padding the protocol leaves undefined.
            ASSERT_EQ(got & (c.bytes == 4 ? 0xffffffu : 0x7fffu), want) << "at " << x << "," << y;
         }
      }
   }
   EXPECT_EQ(vm.Ask("quit"), "ok");
}

/*
 * The TigerVNC viewer, a standard viewer, shows the stand-in's screen on an Xvfb display
 * of the test's own: the viewer window's picture (read back from the X server) must be
 * the pattern, then the paint, for each encoding it is told to prefer. The viewer draws
 * asynchronously, so the picture is read again, a bounded number of times, until it
 * matches.
 */
TEST(KyrnStandinVnc, TigervncViewerShowsTheScreen)
{
   if (access("/usr/bin/xtigervncviewer", X_OK) != 0 || access("/usr/bin/Xvfb", X_OK) != 0) {
      GTEST_SKIP() << "tigervnc-viewer or Xvfb is not installed";
   }
   XvfbServer x;
   Display *dpy = x.Start("400x300x24") ? XOpenDisplay(x.Display().c_str()) : nullptr;
   if (dpy == nullptr) {
      GTEST_SKIP() << "Xvfb did not start";
   }
   const std::string display = x.Display();
   Standin vm;
   ASSERT_EQ(vm.Line(), "ready");
   int port = ListenPort(vm);
   ASSERT_GT(port, 0);
   // The viewer's window is the one of the desktop's size; its picture as the X server has it.
   auto picture = [&](std::vector<uint32> *out) {
      Window rootRet, parent, *kids = nullptr;
      unsigned n = 0;
      bool found = false;
      std::vector<Window> todo = {DefaultRootWindow(dpy)};
      for (size_t k = 0; k < todo.size() && k < 200 && !found; k++) {
         if (!XQueryTree(dpy, todo[k], &rootRet, &parent, &kids, &n)) continue;
         for (unsigned i = 0; i < n; i++) {
            XWindowAttributes a;
            if (XGetWindowAttributes(dpy, kids[i], &a) && a.map_state == IsViewable && a.width == int(kW) &&
                a.height == int(kH) && !found) {
               XImage *img = XGetImage(dpy, kids[i], 0, 0, kW, kH, AllPlanes, ZPixmap);
               if (img) {
                  out->resize(kW * kH);
                  for (uint32 y = 0; y < kH; y++)
                     for (uint32 x = 0; x < kW; x++) (*out)[y * kW + x] = uint32(XGetPixel(img, int(x), int(y))) & 0xffffff;
                  XDestroyImage(img);
                  found = true;
               }
            }
            todo.push_back(kids[i]);
         }
         if (kids) XFree(kids);
         kids = nullptr;
      }
      return found;
   };
   auto shows = [&](const std::vector<uint32> &want) {
      std::vector<uint32> got;
      for (int i = 0; i < 150; i++) {   // 15 s at most
         if (picture(&got) && got == want) return true;
         poll(nullptr, 0, 100);
      }
      return false;
   };
   std::vector<uint32> screen(kW * kH);
   for (uint32 y = 0; y < kH; y++)
      for (uint32 x = 0; x < kW; x++) screen[y * kW + x] = Pattern(x, y);
   struct Case { const char *encoding; Rect paint; } cases[] = {
      {"Raw", {10, 10, 30, 20, 0xff0000}}, {"Hextile", {200, 100, 64, 40, 0x00ff80}},
      {"ZRLE", {0, 150, 320, 50, 0x2040ff}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.encoding);
      pid_t viewer = fork();
      if (viewer == 0) {
         int devnull = open("/dev/null", O_WRONLY);
         dup2(devnull, 1);
         dup2(devnull, 2);
         std::string server = "127.0.0.1::" + std::to_string(port), enc = std::string("-PreferredEncoding=") + c.encoding;
         execl("/usr/bin/xtigervncviewer", "xtigervncviewer", "-display", display.c_str(), "-SecurityTypes=None",
               enc.c_str(), "-AutoSelect=0", "-FullColor=1", "-Shared=1", "-geometry", "+0+0", server.c_str(),
               (char *)NULL);
         _exit(127);
      }
      ASSERT_GT(viewer, 0) << "fork failed";   // a kill of -1 would reach every process
      EXPECT_TRUE(shows(screen)) << "the first picture";
      ASSERT_EQ(vm.Ask(PaintCommand(c.paint)), "ok");
      PaintInto(screen, c.paint);
      EXPECT_TRUE(shows(screen)) << "the paint";
      kill(viewer, SIGTERM);
      waitpid(viewer, nullptr, 0);
   }
   EXPECT_EQ(vm.Ask("quit"), "ok");
   XCloseDisplay(dpy);
}

/*
 * gvncviewer, the GTK VNC widget's viewer, shows the stand-in's screen on an Xvfb display
 * of the test's own: somewhere in its window (below its menus) the picture read back
 * from the X server must be the pattern, then the paint. Read again, a bounded number of
 * times, until it matches.
 */
TEST(KyrnStandinVnc, GvncviewerShowsTheScreen)
{
   if (access("/usr/bin/gvncviewer", X_OK) != 0) {
      GTEST_SKIP() << "gvncviewer is not installed";
   }
   XvfbServer x;
   Display *dpy = x.Start("640x480x24") ? XOpenDisplay(x.Display().c_str()) : nullptr;
   if (dpy == nullptr) {
      GTEST_SKIP() << "Xvfb did not start";
   }
   Standin vm;
   ASSERT_EQ(vm.Line(), "ready");
   int port = ListenPort(vm);
   ASSERT_GT(port, 5900);
   std::vector<uint32> screen(kW * kH);
   for (uint32 y = 0; y < kH; y++)
      for (uint32 xx = 0; xx < kW; xx++) screen[y * kW + xx] = Pattern(xx, y);
   // Whether some top-level window holds the screen at some offset.
   auto holds = [&](const std::vector<uint32> &want) {
      Window rootRet, parent, *kids = nullptr;
      unsigned n = 0;
      bool found = false;
      if (!XQueryTree(dpy, DefaultRootWindow(dpy), &rootRet, &parent, &kids, &n)) return false;
      for (unsigned i = 0; i < n && !found; i++) {
         XWindowAttributes a;
         if (!XGetWindowAttributes(dpy, kids[i], &a) || a.map_state != IsViewable || a.width < int(kW) ||
             a.height < int(kH)) {
            continue;
         }
         XImage *img = XGetImage(dpy, kids[i], 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap);
         if (!img) continue;
         for (int oy = 0; oy + int(kH) <= a.height && !found; oy++) {
            for (int ox = 0; ox + int(kW) <= a.width && !found; ox++) {
               bool same = true;
               for (uint32 y = 0; y < kH && same; y++) {
                  for (uint32 xx = 0; xx < kW; xx++) {
                     if ((uint32(XGetPixel(img, ox + int(xx), oy + int(y))) & 0xffffff) != want[y * kW + xx]) {
                        same = false;
                        break;
                     }
                  }
               }
               found = same;
            }
         }
         XDestroyImage(img);
      }
      if (kids) XFree(kids);
      return found;
   };
   auto shows = [&](const std::vector<uint32> &want) {
      for (int i = 0; i < 100; i++) {   // 20 s at most
         if (holds(want)) return true;
         poll(nullptr, 0, 200);
      }
      return false;
   };
   pid_t viewer = fork();
   if (viewer == 0) {
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      dup2(devnull, 2);
      setenv("GDK_BACKEND", "x11", 1);
      setenv("NO_AT_BRIDGE", "1", 1);
      setenv("DISPLAY", x.Display().c_str(), 1);
      std::string server = "127.0.0.1:" + std::to_string(port - 5900);
      execl("/usr/bin/gvncviewer", "gvncviewer", server.c_str(), (char *)NULL);
      _exit(127);
   }
   ASSERT_GT(viewer, 0) << "fork failed";   // a kill of -1 would reach every process
   EXPECT_TRUE(shows(screen)) << "the first picture";
   Rect paint = {60, 40, 100, 70, 0xffff00};
   ASSERT_EQ(vm.Ask(PaintCommand(paint)), "ok");
   PaintInto(screen, paint);
   EXPECT_TRUE(shows(screen)) << "the paint";
   kill(viewer, SIGTERM);
   waitpid(viewer, nullptr, 0);
   EXPECT_EQ(vm.Ask("quit"), "ok");
   XCloseDisplay(dpy);
}

namespace {

std::vector<uint32> PatternScreen()
{
   std::vector<uint32> screen(kW * kH);
   for (uint32 y = 0; y < kH; y++) {
      for (uint32 x = 0; x < kW; x++) {
         screen[y * kW + x] = Pattern(x, y);
      }
   }
   return screen;
}

/* The guest's echo of its n-th key (from 0), code k, as standin.echoKeys paints it. */
void EchoInto(std::vector<uint32> &screen, uint32 n, uint32 k)
{
   PaintInto(screen, {(n % 20) * 16, 0, 16, 16, (k & 0xff) << 16 | 0xff00 | ((n / 20) % 4) * 0x55});
}

std::vector<uint8> KeyEvent(uint32 keysym, bool down)
{
   return {4, uint8(down), 0, 0, uint8(keysym >> 24), uint8(keysym >> 16), uint8(keysym >> 8), uint8(keysym)};
}

/* Message 127, subtype 0: a scan code going down or up. */
std::vector<uint8> ScanEvent(uint32 code, bool down)
{
   return {127, 0, 0, 8, uint8(code >> 8), uint8(code), uint8(down), 0};
}

/* The value of a key of a configuration file, "" when it has none. */
std::string ConfigValue(const std::string &path, const std::string &key)
{
   std::string text = "\n" + oracle::ReadFile(path);
   std::string head = "\n" + key + " = \"";
   size_t at = text.find(head);
   if (at == std::string::npos) {
      return "";
   }
   at += head.size();
   return text.substr(at, text.find('"', at) - at);
}

/* The files of a disk's chain, the disk first, as qemu-img names them. */
std::vector<std::string> Chain(const std::string &disk)
{
   std::istringstream out(oracle::Shell("qemu-img info --backing-chain '" + disk + "' 2>/dev/null"));
   std::vector<std::string> files;
   for (std::string line; std::getline(out, line) && files.size() < 64;) {
      if (line.rfind("image: ", 0) == 0) {
         files.push_back(line.substr(7));
      }
   }
   return files;
}

const std::string kCkptTool = ZV_SOURCE_DIR "/tests/support/ckptfile.py";

/* The checkpoint's screen as the independent reader writes it (PPM bytes), or "". */
std::string CheckpointPicture(const std::string &ckpt, const std::string &out, std::string *err = nullptr)
{
   int st = -1;
   std::string e = oracle::Shell("python3 " + kCkptTool + " dump --image '" + out + "' '" + ckpt +
                                 "' 2>&1 >/dev/null", &st);
   if (err != nullptr) {
      *err = e;
   }
   return st == 0 ? oracle::ReadFile(out) : "";
}

} // namespace

/*
 * With standin.echoKeys the guest echoes every key down it receives, as a key symbol or
 * as a scan code: the n-th paints a 16 x 16 square at x = 16 n of the top row. Key ups,
 * and a VM without the echo, paint nothing; past the twentieth square the row starts
 * again in the next round's colour. A request waiting before the key is answered by the
 * echo alone, and the picture vnc-ppm writes is the client's.
 */
TEST(KyrnStandinVnc, EchoedKeysPaintSquaresInTheTopRow)
{
   struct Key {
      bool scan;
      uint32 code;
      bool down;
   };
   struct Case {
      const char *name;
      const char *config;
      bool waiting;                 // an incremental request waits before the keys
      std::vector<Key> keys;
      std::vector<uint32> echoed;   // the codes echoed, in order
   };
   std::vector<Key> many;
   std::vector<uint32> manyEchoed;
   for (uint32 i = 0; i < 22; i++) {
      many.push_back({false, 0x41 + i, true});
      many.push_back({false, 0x41 + i, false});
      manyEchoed.push_back(0x41 + i);
   }
   const char *echo = "standin.echoKeys = \"TRUE\"\n";
   const Case cases[] = {
      {"a key symbol, waited for", echo, true, {{false, 0x61, true}, {false, 0x61, false}}, {0x61}},
      {"scan codes", echo, false, {{true, 0x1e, true}, {true, 0x1e, false}, {true, 0x30, true}}, {0x1e, 0x30}},
      {"a row and two more", echo, false, many, manyEchoed},
      {"modifiers and locks are not echoed", echo, false,
       {{true, 0x1d, true}, {true, 0x38, true}, {true, 0x38, false}, {true, 0x1d, false},
        {false, 0xffe1, true}, {false, 0xffe9, true}, {true, 0x3a, true}, {true, 0x11d, true},
        {true, 0x1e, true}}, {0x1e}},
      {"no echo configured", "", false, {{false, 0x61, true}, {true, 0x1e, true}}, {}},
      {"echo turned off", "standin.echoKeys = \"FALSE\"\n", false, {{false, 0x61, true}}, {}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      Standin vm(c.config);
      ASSERT_EQ(vm.Line(), "ready");
      int port = ListenPort(vm);
      ASSERT_GT(port, 0);
      int fd = Connect(port);
      ASSERT_GE(fd, 0);
      Client cl(fd);
      ASSERT_TRUE(Handshake(fd));
      ASSERT_TRUE(cl.WaitInit());
      cl.SetEncodings({16, 0});
      cl.Request(false);
      ASSERT_TRUE(cl.WaitUpdate());
      std::vector<uint32> screen = PatternScreen();
      if (c.waiting) {
         cl.Request(true);
      }
      std::vector<uint8> m;
      for (const Key &k : c.keys) {
         std::vector<uint8> e = k.scan ? ScanEvent(k.code, k.down) : KeyEvent(k.code, k.down);
         m.insert(m.end(), e.begin(), e.end());
      }
      ASSERT_TRUE(WriteAll(fd, m.data(), m.size()));
      for (size_t n = 0; n < c.echoed.size(); n++) {
         EchoInto(screen, uint32(n), c.echoed[n]);
      }
      if (!c.waiting) {
         cl.Request(false);   // handled after the keys: the screen once they are echoed
      }
      ASSERT_TRUE(cl.WaitUpdate());
      ASSERT_EQ(cl.error, VNC_SUCCESS);
      EXPECT_EQ(cl.Diff(screen), "");
      EXPECT_EQ(StandinPicture(vm, vm.Dir()), screen);
      EXPECT_EQ(vm.Ask("quit"), "ok");
   }
}

/*
 * The TigerVNC viewer on an Xvfb display of the test's own, keys typed into it by
 * xdotool: the stand-in's guest echoes them and the viewer's window shows the squares.
 */
TEST(KyrnStandinVnc, KeysTypedIntoTigervncViewerAreEchoed)
{
   if (access("/usr/bin/xtigervncviewer", X_OK) != 0 || access("/usr/bin/Xvfb", X_OK) != 0 ||
       system("command -v xdotool >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "tigervnc-viewer, Xvfb or xdotool is not installed";
   }
   XvfbServer x;
   Display *dpy = x.Start("400x300x24") ? XOpenDisplay(x.Display().c_str()) : nullptr;
   if (dpy == nullptr) {
      GTEST_SKIP() << "Xvfb did not start";
   }
   const std::string display = x.Display();
   Standin vm("standin.echoKeys = \"TRUE\"\n");
   ASSERT_EQ(vm.Line(), "ready");
   int port = ListenPort(vm);
   ASSERT_GT(port, 0);
   // The viewer's picture: the window of the screen's size, and the top-level it is in.
   auto picture = [&](std::vector<uint32> *out, Window *top) {
      Window rootRet, parent, *kids = nullptr;
      unsigned n = 0;
      std::vector<std::pair<Window, Window>> todo = {{DefaultRootWindow(dpy), None}};
      for (size_t k = 0; k < todo.size() && k < 200; k++) {
         if (!XQueryTree(dpy, todo[k].first, &rootRet, &parent, &kids, &n)) continue;
         for (unsigned i = 0; i < n; i++) {
            Window t = todo[k].second == None ? kids[i] : todo[k].second;
            XWindowAttributes a;
            if (XGetWindowAttributes(dpy, kids[i], &a) && a.map_state == IsViewable && a.width == int(kW) &&
                a.height == int(kH)) {
               XImage *img = XGetImage(dpy, kids[i], 0, 0, kW, kH, AllPlanes, ZPixmap);
               if (img) {
                  out->resize(kW * kH);
                  for (uint32 y = 0; y < kH; y++)
                     for (uint32 xx = 0; xx < kW; xx++) (*out)[y * kW + xx] = uint32(XGetPixel(img, int(xx), int(y))) & 0xffffff;
                  XDestroyImage(img);
                  *top = t;
                  XFree(kids);
                  return true;
               }
            }
            todo.push_back({kids[i], t});
         }
         if (kids) XFree(kids);
         kids = nullptr;
      }
      return false;
   };
   Window top = None;
   auto shows = [&](const std::vector<uint32> &want) {
      std::vector<uint32> got;
      for (int i = 0; i < 150; i++) {   // 15 s at most
         if (picture(&got, &top) && got == want) return true;
         poll(nullptr, 0, 100);
      }
      return false;
   };
   pid_t viewer = fork();
   if (viewer == 0) {
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      dup2(devnull, 2);
      std::string server = "127.0.0.1::" + std::to_string(port);
      execl("/usr/bin/xtigervncviewer", "xtigervncviewer", "-display", display.c_str(), "-SecurityTypes=None",
            "-PreferredEncoding=ZRLE", "-AutoSelect=0", "-FullColor=1", "-Shared=1", "-geometry", "+0+0",
            server.c_str(), (char *)NULL);
      _exit(127);
   }
   ASSERT_GT(viewer, 0) << "fork failed";   // a kill of -1 would reach every process
   std::vector<uint32> screen = PatternScreen();
   ASSERT_TRUE(shows(screen)) << "the first picture";
   // No window manager: the test gives the viewer the focus itself, then types.
   XSetInputFocus(dpy, top, RevertToParent, CurrentTime);
   XSync(dpy, False);
   int st = -1;
   oracle::Shell("DISPLAY=" + display + " timeout 20 xdotool key a b 2>&1", &st);
   EXPECT_EQ(st, 0);
   EchoInto(screen, 0, 'a');
   EchoInto(screen, 1, 'b');
   EXPECT_TRUE(shows(screen)) << "the echoed keys";
   std::string log = oracle::ReadFile(vm.Dir() + "/vnc-events.log");
   EXPECT_NE(log.find("key down keysym 0x61\n"), std::string::npos) << log;
   EXPECT_NE(log.find("key down keysym 0x62\n"), std::string::npos) << log;
   kill(viewer, SIGTERM);
   waitpid(viewer, nullptr, 0);
   EXPECT_EQ(vm.Ask("quit"), "ok");
   XCloseDisplay(dpy);
}

/*
 * A snapshot of the running VM holds its screen: the checkpoint's "MKSKYRN" group, read
 * by the independent checkpoint reader, is the picture the client had at the take, and
 * qemu-img shows the disk's new child over the base. After the screen changed, a revert
 * shows the stored screen again, the whole of it sent to the waiting client, on a fresh
 * child of the base; a revert that fails leaves the screen as it is, and the process
 * holds its record again (its next take is the child of the one reverted to).
 */
TEST(KyrnStandinVnc, ASnapshotHoldsTheScreenAndARevertShowsItAgain)
{
   if (system("command -v qemu-img >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "qemu-img is not installed";
   }
   Standin vm("standin.echoKeys = \"TRUE\"\n", true);
   ASSERT_EQ(vm.Line(), "ready");
   const std::string dir = vm.Dir(), cfg = dir + "/vm.kyrn";
   ASSERT_EQ(ConfigValue(cfg, "scsi0:0.fileName"), "disk.vmdk");
   int port = ListenPort(vm);
   ASSERT_GT(port, 0);
   int fd = Connect(port);
   ASSERT_GE(fd, 0);
   Client cl(fd);
   ASSERT_TRUE(Handshake(fd));
   ASSERT_TRUE(cl.WaitInit());
   cl.SetEncodings({16, 0});
   cl.Request(false);
   ASSERT_TRUE(cl.WaitUpdate());
   std::vector<uint32> screen = PatternScreen();
   auto key = [&](uint32 keysym, uint32 n) {
      cl.Request(true);
      std::vector<uint8> m = KeyEvent(keysym, true);
      ASSERT_TRUE(WriteAll(fd, m.data(), m.size()));
      EchoInto(screen, n, keysym);
      ASSERT_TRUE(cl.WaitUpdate());
      EXPECT_EQ(cl.Diff(screen), "");
   };
   key(0x61, 0);
   Rect r = {100, 80, 60, 40, 0x8040c0};
   cl.Request(true);
   ASSERT_EQ(vm.Ask(PaintCommand(r)), "ok");
   PaintInto(screen, r);
   ASSERT_TRUE(cl.WaitUpdate());
   ASSERT_EQ(cl.Diff(screen), "");
   const std::vector<uint32> taken = screen;
   ASSERT_EQ(vm.Ask("vnc-ppm " + dir + "/shot1.ppm"), "ok");
   const std::string shot1 = oracle::ReadFile(dir + "/shot1.ppm");

   ASSERT_EQ(vm.Ask("take 1 first"), "ok 1");
   EXPECT_EQ(CheckpointPicture(dir + "/vm-Snapshot1.vmsn", dir + "/ckpt1.ppm"), shot1);
   EXPECT_NE(oracle::ReadFile(dir + "/vm.vmsd").find("displayName = \"first\""), std::string::npos);
   const std::string child = ConfigValue(cfg, "scsi0:0.fileName");
   EXPECT_NE(child, "disk.vmdk");
   EXPECT_EQ(Chain(dir + "/" + child), (std::vector<std::string>{dir + "/" + child, dir + "/disk.vmdk"}));

   key(0x62, 1);
   EXPECT_NE(screen, taken);
   ASSERT_EQ(vm.Ask("take 1 middle"), "ok 2");
   const std::string middle = ConfigValue(cfg, "scsi0:0.fileName");
   cl.Request(true);
   ASSERT_EQ(vm.Ask("revert 1"), "ok 1");
   ASSERT_TRUE(cl.WaitUpdate());
   EXPECT_EQ(cl.Diff(taken), "");
   ASSERT_EQ(vm.Ask("vnc-ppm " + dir + "/shot2.ppm"), "ok");
   EXPECT_EQ(oracle::ReadFile(dir + "/shot2.ppm"), shot1);
   const std::string fresh = ConfigValue(cfg, "scsi0:0.fileName");
   EXPECT_NE(fresh, middle);
   EXPECT_EQ(Chain(dir + "/" + fresh), (std::vector<std::string>{dir + "/" + fresh, dir + "/disk.vmdk"}));

   for (const char *refused : {"revert 7", "revert x", "revert 0", "revert"}) {
      EXPECT_EQ(vm.Ask(refused).rfind("error", 0), 0u) << refused;
   }
   ASSERT_EQ(vm.Ask("vnc-ppm " + dir + "/shot3.ppm"), "ok");
   EXPECT_EQ(oracle::ReadFile(dir + "/shot3.ppm"), shot1);
   EXPECT_EQ(ConfigValue(cfg, "scsi0:0.fileName"), fresh);

   // The record taken again from the reverted files: the next take is the first's child.
   ASSERT_EQ(vm.Ask("take 1 second"), "ok 3");
   EXPECT_EQ(ConfigValue(dir + "/vm.vmsd", "snapshot2.uid"), "3");
   EXPECT_EQ(ConfigValue(dir + "/vm.vmsd", "snapshot2.parent"), "1");
   EXPECT_EQ(vm.Ask("quit"), "ok");
   EXPECT_EQ(vm.Wait(), 0);
}

/*
 * The checkpoint reader's picture of a console group it can lay out (here 16 bits a
 * pixel, 5-6-5, lines padded), and a clear refusal, with no picture written, of one it
 * cannot: no console group, the old text-only image, an unknown pixel size, too few
 * pixels.
 */
TEST(KyrnStandinVnc, TheCheckpointReaderShowsOnlyScreensItCanLayOut)
{
   char tmpl[] = "/tmp/kyrnCkptXXXXXX";
   ASSERT_NE(mkdtemp(tmpl), nullptr);
   const std::string dir = tmpl;
   auto layout = [](uint32 w, uint32 h, uint32 pitch, uint32 bpp, const char *hex) {
      char b[512];
      snprintf(b, sizeof b,
               "{\"name\": \"width\", \"inline\": %u}, {\"name\": \"height\", \"inline\": %u}, "
               "{\"name\": \"bytesPerLine\", \"inline\": %u}, {\"name\": \"bitsPerPixel\", \"inline\": %u}, "
               "{\"name\": \"redMask\", \"inline\": 63488}, {\"name\": \"greenMask\", \"inline\": 2016}, "
               "{\"name\": \"blueMask\", \"inline\": 31}, {\"name\": \"imageData\", \"hex\": \"%s\"}",
               w, h, pitch, bpp, hex);
      return std::string(b);
   };
   struct Case {
      const char *name;
      std::string group;   // the MKSKYRN group's items, "" for no such group
      std::string picture; // the PPM bytes, "" when refused
      const char *why;     // part of the refusal
   } cases[] = {
      // Two pixels a line and two bytes of padding: pure red, white; black, pure blue.
      {"565 with padding", layout(2, 2, 6, 16, "00f8ffff0000" "00001f000000"),
       std::string("P6\n2 2\n255\n") + std::string("\xff\x00\x00\xff\xff\xff\x00\x00\x00\x00\x00\xff", 12), ""},
      {"no console group", "", "", "no MKSKYRN group"},
      {"text only", "{\"name\": \"imageData\", \"hex\": \"7374616e642d696e\"}", "", "no width item"},
      {"12 bits a pixel", layout(2, 1, 4, 12, "00000000"), "", "not a screen"},
      {"too few pixels", layout(2, 2, 4, 16, "0000000000"), "", "the screen needs 8"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      std::string spec = "{\"wide\": false, \"groups\": [{\"name\": \"Snapshot\", \"items\": []}" +
                         (c.group.empty() ? std::string() : ", {\"name\": \"MKSKYRN\", \"items\": [" + c.group + "]}") +
                         "]}";
      std::ofstream(dir + "/spec.json") << spec;
      int st = -1;
      oracle::Shell("python3 " + kCkptTool + " make '" + dir + "/spec.json' '" + dir + "/c.ckpt'", &st);
      ASSERT_EQ(st, 0);
      unlink((dir + "/out.ppm").c_str());
      std::string err;
      EXPECT_EQ(CheckpointPicture(dir + "/c.ckpt", dir + "/out.ppm", &err), c.picture);
      if (c.picture.empty()) {
         EXPECT_NE(err.find(c.why), std::string::npos) << err;
         EXPECT_NE(access((dir + "/out.ppm").c_str(), F_OK), 0);
      }
   }
   std::filesystem::remove_all(dir);
}
