// The VM's screen served to VNC clients, as a running VM's console does: one client at a
// time on a thread of its own, so the command loop on standard input never waits for a
// client. The screen is a small frame buffer painted with a pattern the tests recompute
// (VncPattern); vnc-paint changes a rectangle and sends it to the client, vnc-fill does
// the same as one ROPFillRect for a client that takes it, vnc-scroll rotates a band of
// rows upwards and sends the move as CopyRect, vnc-cursor defines a colour or an alpha
// cursor (a 16 x 16 triangle below the diagonal) and shows it; vnc-pause holds every
// update until vnc-resume, and vnc-ppm writes the picture last served as a PPM; vnc-cut
// and vnc-leds send the VM's cut text and lock-indicator state, vnc-video a frame of a
// video stream (or its end) from a raw YUV file. With standin.echoKeys set in the VM's
// configuration the guest echoes each key it receives (a key down, as a key symbol or a
// scan code; modifiers and lock keys excepted): the n-th key (from 0) paints a 16 x 16 square at x = 16 * (n mod 20) in
// the top row, its colour 0xKKff00 + round (KK the key's low byte, round 0x55 * (n / 20
// mod 4)); no pattern pixel of those rows has that much green. A snapshot stores the
// screen (CurrentScreen) and a revert puts it back (ShowScreen), the whole of it sent to
// the client. The screen is
// kept as 24-bit colours and drawn into the frame buffer in the mode's pixel format: the
// depth vnc-listen names (8 with a palette, 15, 16, 24 packed or 32), or the format a
// client asks for with SetPixelFormat, as a guest switching its mode to suit would. The
// screen is 320 x 200 until the user interface asks the guest for another size (a
// resolution-set job of the VM's tree, VncResize): the pattern is drawn again at that
// size and the change announced to the client as a mode change.
#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dictionary.h"
#include "raster.h"
#include "ssl.h"
#include "sslSocket.h"
#include "standin.h"
#include "vncEncode.h"

namespace standin {

namespace {

// The guest's screen: 320 x 200 until the user interface asks the guest for another size
// (VncResize); changed under gVnc.lock.
uint32 gWidth = 320, gHeight = 200;

struct VncServer {
   int listenFd = -1;
   int wake[2] = {-1, -1}; // a byte on wake[1] ends the server thread
   std::thread thread;
   // The frame buffer and the encoder are touched by both threads: vnc-paint writes the
   // pixels and pumps the update itself when the client is already waiting for one.
   std::mutex lock;
   std::vector<uint32> rgb;   // the screen, 0xRRGGBB a pixel
   std::vector<uint32> served; // the screen as the last update sent it
   uint32 servedWidth = 0, servedHeight = 0;
   std::string eventsPath;     // vnc-events.log beside the VM's configuration
   bool paused = false;
   uint32 offset = 0;          // how far the gradient has moved
   int shmId = -1;             // the shared frame buffer's segment, -1 when none
   uint8 *shm = nullptr;
   size_t shmSize = 0;         // its real size (the announced one is the screen's)
   std::vector<uint8> fb;     // the screen in the mode's pixel format
   MKSModeInfo mode = {};
   MKSModeInfo listenMode = {}; // the mode each new client starts with
   int clientFd = -1;
   SSLSock ssl = nullptr;   // the client's TLS, when it speaks TLS
   VNCEncoder *enc = nullptr;
   std::thread attached;   // serves an inherited descriptor
   int handoffFd = -1;     // the "<name>-fd" listener
   std::string handoffPath;
   std::thread handoff;
   bool requested = false; // an update request not yet answered
   // The cursor the encoder points at while one is defined.
   SVGACursorData cursor = {};
   bool cursorDefined = false;
   std::vector<uint8> cursorAnd, cursorXor;
   std::vector<uint32> cursorImage;
   // What the client sent besides update requests, one line each, until vnc-input.
   std::vector<std::string> input;
   uint16 reqX = 0, reqY = 0, reqW = 0, reqH = 0;
   bool echoKeys = false;  // standin.echoKeys: the guest echoes each key on its screen
   uint32 keys = 0;        // the keys echoed so far
};

VncServer gVnc;

uint32 VncPattern(uint32 x, uint32 y)
{
   // Every pixel differs from its neighbours in some channel, so an off-by-one in any
   // rectangle shows.
   return ((x * 255 / (gWidth - 1)) << 16) | ((y * 255 / (gHeight - 1)) << 8) |
          ((x * 7 + y * 13) & 0xff);
}

// A colour in the mode's pixel format: a palette index (3-3-2 bits) when colour-mapped,
// else each channel's top bits placed under its mask.
uint32 ModePixel(uint32 rgb)
{
   uint32 r = (rgb >> 16) & 0xff, g = (rgb >> 8) & 0xff, b = rgb & 0xff;
   if (gVnc.mode.kind == MKS_MODE_KIND_COLORMAPPED) {
      return (r >> 5) << 5 | (g >> 5) << 2 | b >> 6;
   }
   auto place = [](uint32 c, uint32 mask) {
      if (mask == 0) {
         return 0u;
      }
      int shift = __builtin_ctz(mask), bits = __builtin_popcount(mask);
      return bits >= 8 ? (c << (shift + bits - 8)) & mask : (c >> (8 - bits)) << shift;
   };
   return place(r, gVnc.mode.redMask) | place(g, gVnc.mode.greenMask) | place(b, gVnc.mode.blueMask);
}

void PutPixel(uint32 x, uint32 y, uint32 rgb)
{
   gVnc.rgb[y * gWidth + x] = rgb;
   uint32 v = ModePixel(rgb), bytes = gVnc.mode.bpp / 8;
   uint8 *p = &gVnc.fb[y * gVnc.mode.bytesPerLine + x * bytes];
   for (uint32 i = 0; i < bytes; i++) {
      p[i] = uint8(v >> (8 * i));   // little-endian, as the formats served
   }
}

// The palette of the colour-mapped mode: index r3 g3 b2.
void SendPalette()
{
   uint16 entries[256 * 3];
   for (uint32 i = 0; i < 256; i++) {
      entries[i * 3] = uint16(((i >> 5) & 7) * 255 / 7);
      entries[i * 3 + 1] = uint16(((i >> 2) & 7) * 255 / 7);
      entries[i * 3 + 2] = uint16((i & 3) * 255 / 3);
   }
   VNCEncode_SetColormap(gVnc.enc, entries, 256);
}

// Takes a mode (width and height stay the stand-in's) and draws the screen in it.
void UseMode(const MKSModeInfo &m)
{
   gVnc.mode = m;
   gVnc.mode.width = gWidth;
   gVnc.mode.height = gHeight;
   gVnc.mode.bytesPerLine = gWidth * (m.bpp / 8);
   gVnc.fb.assign(size_t(gVnc.mode.bytesPerLine) * gHeight, 0);
   std::vector<uint32> screen = gVnc.rgb;
   for (uint32 y = 0; y < gHeight; y++) {
      for (uint32 x = 0; x < gWidth; x++) {
         PutPixel(x, y, screen[y * gWidth + x]);
      }
   }
}

// The mode of a listen depth: 8 colour-mapped, 15 and 16 in 16 bits, 24 packed, 32.
bool ListenMode(long depth, MKSModeInfo *m)
{
   *m = MKSModeInfo{};
   switch (depth) {
   case 8: m->depth = 8; m->bpp = 8; m->kind = MKS_MODE_KIND_COLORMAPPED; return true;
   case 15: m->depth = 15; m->bpp = 16; break;
   case 16: m->depth = 16; m->bpp = 16; break;
   case 24: m->depth = 24; m->bpp = 24; break;
   case 32: m->depth = 24; m->bpp = 32; break;
   default: return false;
   }
   m->kind = MKS_MODE_KIND_TRUECOLOR;
   return Raster_GetChannelMasks(m->depth, &m->redMask, &m->greenMask, &m->blueMask);
}

// A client's SetPixelFormat (already held to the acceptance rule by the parser): the
// screen is drawn again in that format and the encoder told, without announcing the
// change back to the client that asked for it.
void AdoptFormatLocked(const VNCPixelFormat &pf)
{
   MKSModeInfo m = gVnc.mode;
   if (!VNC_PixelFormatToMode(&pf, &m) || (m.bpp != 8 && m.bpp != 16 && m.bpp != 24 && m.bpp != 32)) {
      return;
   }
   UseMode(m);
   VNCEncode_SetMode(gVnc.enc, &gVnc.mode, FALSE);
   VNCSharedFBInfo info = {gVnc.fb.data(), uint32(gVnc.fb.size()), 0, gVnc.shmId, 0};
   VNCEncode_SetSharedFBInfo(gVnc.enc, &info);
   if (gVnc.mode.kind == MKS_MODE_KIND_COLORMAPPED) {
      SendPalette();
   }
   VNCEncode_UpdateRect(gVnc.enc, VNC_XY(0, 0), VNC_XY(gWidth, gHeight));
}

bool SendAll(int fd, const void *buf, size_t n)
{
   const uint8 *p = static_cast<const uint8 *>(buf);
   while (n > 0) {
      ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) {
         continue;
      }
      if (w <= 0) {
         return false;
      }
      p += w;
      n -= size_t(w);
   }
   return true;
}

// Writes all of buf to the client, through its TLS when it has one.
bool ClientWrite(const void *buf, size_t n)
{
   if (gVnc.ssl == nullptr) {
      return SendAll(gVnc.clientFd, buf, n);
   }
   const uint8 *p = static_cast<const uint8 *>(buf);
   for (int i = 0; n > 0 && i < 100000; i++) {
      ssize_t w = SSL_SocketWrite(gVnc.ssl, p, n);
      if (w <= 0) {
         return false;
      }
      p += w;
      n -= size_t(w);
   }
   return n == 0;
}

void WriteToClient(void *, void *buf, size_t n)
{
   // A client that went away is noticed by the reader; the bytes are dropped here.
   ClientWrite(buf, n);
   free(buf);
}

// Waits for fd to be readable, or false when told to stop or after the timeout.
bool WaitReadable(int fd, int timeoutMs)
{
   struct pollfd p[2] = {{fd, POLLIN, 0}, {gVnc.wake[0], POLLIN, 0}};
   return poll(p, 2, timeoutMs) > 0 && p[1].revents == 0 && p[0].revents != 0;
}

// A client that stalls mid-handshake must not keep the next one out for ever.
bool ReadAll(int fd, void *buf, size_t n)
{
   uint8 *p = static_cast<uint8 *>(buf);
   while (n > 0) {
      if (!WaitReadable(fd, 10000)) {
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

// RFB 3.8 with security None only.
bool Handshake(int fd)
{
   char version[12];
   uint8 one[2] = {1, 1}, choice = 0, shared = 0, ok[4] = {0, 0, 0, 0};
   return SendAll(fd, "RFB 003.008\n", 12) && ReadAll(fd, version, 12) &&
          memcmp(version, "RFB 003.00", 10) == 0 && SendAll(fd, one, 2) &&
          ReadAll(fd, &choice, 1) && choice == 1 && SendAll(fd, ok, 4) &&
          ReadAll(fd, &shared, 1);
}

// Answers the outstanding request when there is something to send; an incremental
// request with nothing changed stays outstanding until vnc-paint changes something.
void PumpLocked(bool full)
{
   if (gVnc.paused) {
      return;   // the request stays outstanding until vnc-resume
   }
   if (gVnc.shm != nullptr) {
      // The shared frame buffer shows what this update is about to announce.
      memcpy(gVnc.shm, gVnc.fb.data(), std::min(gVnc.shmSize, gVnc.fb.size()));
   }
   uint32 rects = 0;
   VNCEncode_PumpUpdates(gVnc.enc, VNC_XY(gVnc.reqX, gVnc.reqY), VNC_XY(gVnc.reqW, gVnc.reqH),
                         full ? VNC_PUMP_FULL : VNC_PUMP_INCREMENTAL, &rects, nullptr);
   if (rects > 0 || full) {
      gVnc.requested = false;
      gVnc.served = gVnc.rgb;
      gVnc.servedWidth = gWidth;
      gVnc.servedHeight = gHeight;
   }
}

// A changed rectangle goes to the client: at once when it waits for an update or takes
// updates pushed, else with its next request.
void SendChangedLocked(uint32 x, uint32 y, uint32 w, uint32 h)
{
   if (gVnc.enc == nullptr) {
      return;
   }
   VNCEncode_UpdateRect(gVnc.enc, VNC_XY(x, y), VNC_XY(w, h));
   if (gVnc.requested) {
      PumpLocked(false);
   } else if (VNCEncode_ClientSupportsServerPush(gVnc.enc) && !gVnc.paused) {
      // Pushed: the whole screen, no request needed.
      gVnc.reqX = gVnc.reqY = 0;
      gVnc.reqW = uint16(gWidth);
      gVnc.reqH = uint16(gHeight);
      PumpLocked(false);
   }
}

// The screen the guest starts with, until something painted it.
void PatternScreenLocked()
{
   if (!gVnc.rgb.empty()) {
      return;
   }
   gVnc.rgb.assign(size_t(gWidth) * gHeight, 0);
   for (uint32 y = 0; y < gHeight; y++) {
      for (uint32 x = 0; x < gWidth; x++) {
         gVnc.rgb[y * gWidth + x] = VncPattern(x, y);
      }
   }
}

// Modifiers and lock keys are no typed keys: the guest echoes none of them, so the
// console's own hot keys (Ctrl+Alt releases input, and reaches the guest) leave the
// screen as it was.
bool IsModifier(bool scanCode, uint32 key)
{
   if (scanCode) {
      static const uint32 kCodes[] = {0x1d, 0x11d, 0x38, 0x138, 0x2a, 0x36, 0x15b, 0x15c,
                                      0x3a, 0x45, 0x46};
      return std::find(std::begin(kCodes), std::end(kCodes), key) != std::end(kCodes);
   }
   return (key >= 0xffe1 && key <= 0xffee) || key == 0xff7f || key == 0xff14 ||
          key == 0xfe03;
}

// The guest's echo of a key it received: the next square of the top row.
void EchoKeyLocked(uint32 key)
{
   const uint32 side = 16, perRow = gWidth / side;
   uint32 n = gVnc.keys++;
   uint32 x0 = (n % perRow) * side;
   uint32 rgb = (key & 0xff) << 16 | 0xff00 | ((n / perRow) % 4) * 0x55;
   for (uint32 y = 0; y < side; y++) {
      for (uint32 x = 0; x < side; x++) {
         PutPixel(x0 + x, y, rgb);
      }
   }
   SendChangedLocked(x0, 0, side, side);
}

// One line for an input event, written through at once so a test can wait for it.
void LogEvent(const VNCClientMessage &m)
{
   char line[512];
   int n = 0;
   switch (m.type) {
   case VNC_CLI_KEY_EVENT:
      n = snprintf(line, sizeof line, "key %s keysym 0x%x\n", m.down ? "down" : "up", m.key);
      break;
   case VNC_CLI_POINTER_EVENT:
      n = snprintf(line, sizeof line, "pointer buttons 0x%x x %d y %d\n", m.buttons, m.px, m.py);
      break;
   case VNC_CLI_CUT_TEXT: {
      // The text quoted byte by byte: a client's text never breaks the line.
      std::string t;
      for (uint32 i = 0; i < m.textLength && t.size() < 400; i++) {
         uint8 c = uint8(m.text[i]);
         char esc[8];
         if (c >= 0x20 && c < 0x7f && c != '\\') {
            t.push_back(char(c));
         } else {
            snprintf(esc, sizeof esc, "\\x%02x", c);
            t += esc;
         }
      }
      n = snprintf(line, sizeof line, "cut length %u text %s\n", m.textLength, t.c_str());
      break;
   }
   case VNC_CLI_ZRK:
      if (m.subtype == 0) {
         n = snprintf(line, sizeof line, "scancode %s code 0x%x\n", m.down ? "down" : "up", m.key);
      } else if (m.subtype == 1) {
         n = snprintf(line, sizeof line, "absolute pointer x %d y %d z %d wheel %d buttons 0x%x flags 0x%x\n",
                      m.px, m.py, m.pz, m.wheel, m.buttonMask, m.flags);
      } else {
         n = snprintf(line, sizeof line, "message 127 subtype %u\n", m.subtype);
      }
      break;
   default:
      return;
   }
   int fd = open(gVnc.eventsPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
   if (fd >= 0) {
      ssize_t w = write(fd, line, size_t(std::min<int>(n, int(sizeof line) - 1)));
      (void)w;
      close(fd);
   }
}

void Serve(int fd, bool handshake, SSLSock ssl = nullptr)
{
   if (handshake && !Handshake(fd)) {
      return;
   }
   {
      std::lock_guard<std::mutex> g(gVnc.lock);
      if (gVnc.clientFd >= 0) {
         return;   // one client at a time
      }
      gVnc.clientFd = fd;
      gVnc.ssl = ssl;
      if (VNCEncode_Create(&gVnc.enc, "kyrn-standin", WriteToClient, nullptr) != VNC_SUCCESS) {
         gVnc.clientFd = -1;
         return;
      }
      // A former client's format does not carry over to the next one.
      UseMode(gVnc.listenMode);
      VNCEncode_SetMode(gVnc.enc, &gVnc.mode, FALSE);
      VNCSharedFBInfo info = {gVnc.fb.data(), uint32(gVnc.fb.size()), 0, gVnc.shmId, 0};
      VNCEncode_SetSharedFBInfo(gVnc.enc, &info);
      VNCEncode_SendServerInit(gVnc.enc);
      if (gVnc.mode.kind == MKS_MODE_KIND_COLORMAPPED) {
         SendPalette();
      }
      if (gVnc.cursorDefined) {
         // An absolute pointer: the client draws the cursor itself.
         VNCEncode_SetCursorFlag(gVnc.enc, TRUE);
         VNCEncode_DefineCursor(gVnc.enc, &gVnc.cursor);
         VNCEncode_ShowCursor(gVnc.enc, 10, 10);
      }
   }
   std::vector<uint8> in;
   bool alive = true;
   while (alive) {
      // No timeout: an idle client may wait for a paint as long as it likes.
      // Bytes TLS already holds are read before waiting on the descriptor.
      if (!(ssl != nullptr && SSL_SocketPending(ssl) > 0) && !WaitReadable(fd, -1)) {
         break;
      }
      uint8 buf[4096];
      ssize_t r = ssl != nullptr ? SSL_SocketRead(ssl, buf, sizeof buf) : read(fd, buf, sizeof buf);
      if (r <= 0) {
         break;
      }
      in.insert(in.end(), buf, buf + r);
      std::lock_guard<std::mutex> g(gVnc.lock);
      while (alive) {
         size_t used = 0;
         VNCClientMessage m;
         VNCError e = VNCEncode_ParseClientMessage(gVnc.enc, in.data(), in.size(), &used, &m);
         if (e == VNC_IN_PROGRESS) {
            break;
         }
         if (e != VNC_SUCCESS) {
            alive = false;
            break;
         }
         // Logged and recorded before the bytes go: cut text points into them.
         LogEvent(m);
         bool keyDown = m.down && (m.type == VNC_CLI_KEY_EVENT ||
                                   (m.type == VNC_CLI_ZRK && m.subtype == 0));
         if (gVnc.echoKeys && keyDown && !IsModifier(m.type != VNC_CLI_KEY_EVENT, m.key)) {
            EchoKeyLocked(m.key);
         }
         if (m.type == 127 && m.subtype == 0) {
            char line[64];
            snprintf(line, sizeof line, "key 0x%x %s", m.key, m.down ? "down" : "up");
            gVnc.input.push_back(line);
         } else if (m.type == 127 && m.subtype == 1) {
            char line[128];
            // x, y, relative x, relative y (negated back), wheel steps, button flags.
            snprintf(line, sizeof line, "pointer %d %d %d %d %d 0x%x", m.px, m.py, m.pz,
                     m.wheel, int16(m.buttonMask), m.flags);
            gVnc.input.push_back(line);
         } else if (m.type == VNC_CLI_CUT_TEXT) {
            gVnc.input.push_back("cut " + std::string(m.text, m.textLength));
         } else if (m.type == VNC_CLI_KEY_EVENT) {
            gVnc.input.push_back("keysym " + std::to_string(m.key));
         }
         in.erase(in.begin(), in.begin() + long(used));
         if (m.type == VNC_CLI_SET_PIXEL_FORMAT) {
            AdoptFormatLocked(m.pixelFormat);
         } else if (m.type == VNC_CLI_UPDATE_REQUEST) {
            gVnc.requested = true;
            gVnc.reqX = m.x;
            gVnc.reqY = m.y;
            gVnc.reqW = m.width;
            gVnc.reqH = m.height;
            PumpLocked(!m.incremental);
         }
      }
   }
   std::lock_guard<std::mutex> g(gVnc.lock);
   VNCEncode_Destroy(gVnc.enc);
   gVnc.enc = nullptr;
   gVnc.clientFd = -1;
   gVnc.ssl = nullptr;
   gVnc.requested = false;
}

void ServerThread()
{
   for (;;) {
      if (!WaitReadable(gVnc.listenFd, -1)) {
         return;
      }
      int fd = accept(gVnc.listenFd, nullptr, nullptr);
      if (fd < 0) {
         continue;
      }
      Serve(fd, true);
      close(fd);
   }
}

bool Number(const std::string &s, long max, long *out)
{
   char *end = nullptr;
   errno = 0;
   long v = strtol(s.c_str(), &end, 10);
   if (s.empty() || *end != '\0' || errno != 0 || v < 0 || v > max) {
      return false;
   }
   *out = v;
   return true;
}

// vnc-listen <port|0> [depth]: listens on 127.0.0.1 and answers "ok vnc <port>"; the
// screen's depth is 8, 15, 16, 24 or 32 (the default).
std::string Listen(Process &p, const std::vector<std::string> &args)
{
   long port = 0, depth = 32;
   MKSModeInfo m;
   if (args.empty() || args.size() > 2 || !Number(args[0], 65535, &port) ||
       (args.size() == 2 && !Number(args[1], 32, &depth)) || !ListenMode(depth, &m)) {
      return "error usage vnc-listen <port|0> [8|15|16|24|32]";
   }
   if (gVnc.listenFd >= 0) {
      return "error vnc already listening";
   }
   int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   struct sockaddr_in a = {};
   a.sin_family = AF_INET;
   a.sin_port = htons(uint16_t(port));
   a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   socklen_t len = sizeof a;
   if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(s, 4) != 0 ||
       getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) != 0 ||
       pipe2(gVnc.wake, O_CLOEXEC) != 0) {
      std::string why = strerror(errno);
      if (s >= 0) {
         close(s);
      }
      return "error vnc " + why;
   }
   std::lock_guard<std::mutex> g(gVnc.lock);
   gVnc.listenFd = s;
   // A screen restored before the console came (a revert) is the one served.
   PatternScreenLocked();
   gVnc.listenMode = m;
   UseMode(m);
   gVnc.echoKeys = p.config != nullptr && Dict_GetBool(p.config, FALSE, "standin.echoKeys");
   size_t slash = p.cfgPath.rfind('/');
   gVnc.eventsPath = (slash == std::string::npos ? std::string(".") : p.cfgPath.substr(0, slash)) +
                     "/vnc-events.log";
   gVnc.thread = std::thread(ServerThread);
   return "ok vnc " + std::to_string(ntohs(a.sin_port));
}

std::string PaintOrFill(const std::vector<std::string> &args, bool fill);

// vnc-paint <x> <y> <w> <h> <rgb>: rgb in hexadecimal, 0xRRGGBB or RRGGBB.
std::string Paint(Process &, const std::vector<std::string> &args)
{
   return PaintOrFill(args, false);
}

// vnc-fill <x> <y> <w> <h> <rgb>: as vnc-paint, sent as a ROPFillRect (a plain copy of
// the colour) to a client that takes one for a box that size.
std::string Fill(Process &, const std::vector<std::string> &args)
{
   return PaintOrFill(args, true);
}

std::string PaintOrFill(const std::vector<std::string> &args, bool fill)
{
   long x, y, w, h;
   if (args.size() != 5 || !Number(args[0], gWidth - 1, &x) ||
       !Number(args[1], gHeight - 1, &y) || !Number(args[2], gWidth, &w) ||
       !Number(args[3], gHeight, &h) || w == 0 || h == 0 || x + w > long(gWidth) ||
       y + h > long(gHeight)) {
      return std::string("error usage ") + (fill ? "vnc-fill" : "vnc-paint") + " <x> <y> <w> <h> <rgb> inside 320x200";
   }
   char *end = nullptr;
   unsigned long rgb = strtoul(args[4].c_str(), &end, 16);
   if (args[4].empty() || *end != '\0' || rgb > 0xffffff) {
      return "error bad colour";
   }
   if (gVnc.listenFd < 0) {
      return "error vnc not listening";
   }
   std::lock_guard<std::mutex> g(gVnc.lock);
   for (long j = 0; j < h; j++) {
      for (long i = 0; i < w; i++) {
         PutPixel(uint32(x + i), uint32(y + j), uint32(rgb));
      }
   }
   if (gVnc.enc) {
      if (!fill || VNCEncode_ROPFillRect(gVnc.enc, ModePixel(uint32(rgb)), RASTER_ROP_COPY, VNC_XY(x, y),
                                         VNC_XY(w, h)) != VNC_SUCCESS) {
         VNCEncode_UpdateRect(gVnc.enc, VNC_XY(x, y), VNC_XY(w, h));
      }
      if (gVnc.requested) {
         PumpLocked(false);
      }
   }
   return "ok";
}

// vnc-scroll <y> <h> <dy>: rows y .. y+h-1 rotate up by dy (0 < dy < h); the rows that
// stay go as one CopyRect to a client that takes it, the dy rows that came round as an
// update.
std::string Scroll(Process &, const std::vector<std::string> &args)
{
   long y, h, dy;
   if (args.size() != 3 || !Number(args[0], gHeight - 1, &y) || !Number(args[1], gHeight, &h) ||
       !Number(args[2], gHeight, &dy) || dy == 0 || dy >= h || y + h > long(gHeight)) {
      return "error usage vnc-scroll <y> <h> <dy> inside 320x200, 0 < dy < h";
   }
   if (gVnc.listenFd < 0) {
      return "error vnc not listening";
   }
   std::lock_guard<std::mutex> g(gVnc.lock);
   std::vector<uint32> band(gVnc.rgb.begin() + y * gWidth, gVnc.rgb.begin() + (y + h) * gWidth);
   for (long r = 0; r < h; r++) {
      for (uint32 x = 0; x < gWidth; x++) {
         PutPixel(x, uint32(y + r), band[size_t((r + dy) % h) * gWidth + x]);
      }
   }
   if (gVnc.enc) {
      if (VNCEncode_CopyRect(gVnc.enc, 0, uint32(y + dy), RASTER_ROP_COPY, VNC_XY(0, y),
                             VNC_XY(gWidth, h - dy)) == VNC_SUCCESS) {
         VNCEncode_UpdateRect(gVnc.enc, VNC_XY(0, y + h - dy), VNC_XY(gWidth, dy));
      } else {
         VNCEncode_UpdateRect(gVnc.enc, VNC_XY(0, y), VNC_XY(gWidth, h));
      }
      if (gVnc.requested) {
         PumpLocked(false);
      }
   }
   return "ok";
}

// vnc-cursor <color|alpha|translucent>: a 16 x 16 cursor, hot spot (1, 2), opaque on and
// below the diagonal and transparent above it; colour cursors in the screen's own pixel
// format (the depth vnc-listen gave), alpha ones as 32-bit pixels with alpha. A
// translucent one is the alpha cursor with alpha 0x40 + y * 8 on row y (colour
// premultiplied by it, rounded down), so its blending shows.
std::string DefineCursor(Process &, const std::vector<std::string> &args)
{
   if (args.size() != 1 ||
       (args[0] != "color" && args[0] != "alpha" && args[0] != "translucent")) {
      return "error usage vnc-cursor <color|alpha|translucent>";
   }
   if (gVnc.listenFd < 0) {
      return "error vnc not listening";
   }
   std::lock_guard<std::mutex> g(gVnc.lock);
   const uint32 n = 16;
   SVGACursorData &c = gVnc.cursor;
   c = SVGACursorData{};
   c.hotspotX = 1;
   c.hotspotY = 2;
   c.width = c.height = n;
   if (args[0] != "color") {
      c.type = SVGA_CURSOR_TYPE_ALPHA;
      gVnc.cursorImage.assign(n * n, 0);
      for (uint32 y = 0; y < n; y++) {
         uint32 a = args[0] == "alpha" ? 0xff : 0x40 + y * 8;
         for (uint32 x = 0; x <= y; x++) {
            gVnc.cursorImage[y * n + x] = a << 24 | (x * 16 * a / 255) << 16 |
                                          (y * 16 * a / 255) << 8 | 0x80 * a / 255;
         }
      }
      c.u.alpha.image = gVnc.cursorImage.data();
   } else {
      uint32 bytes = gVnc.listenMode.bpp / 8, pitch = (n * gVnc.listenMode.bpp + 31) / 32 * 4;
      c.type = SVGA_CURSOR_TYPE_COLOR;
      c.u.color.depth = gVnc.listenMode.depth;
      c.u.color.bpp = gVnc.listenMode.bpp;
      gVnc.cursorAnd.assign(size_t(pitch) * n, 0xff);
      gVnc.cursorXor.assign(size_t(pitch) * n, 0);
      for (uint32 y = 0; y < n; y++) {
         for (uint32 x = 0; x <= y; x++) {
            memset(&gVnc.cursorAnd[y * pitch + x * bytes], 0, bytes);
            uint32 v = ModePixel(0xff0000u | (x * 16) << 8 | y * 16);
            for (uint32 i = 0; i < bytes; i++) {
               gVnc.cursorXor[y * pitch + x * bytes + i] = uint8(v >> (8 * i));
            }
         }
      }
      c.u.color.andMask = gVnc.cursorAnd.data();
      c.u.color.xorMask = gVnc.cursorXor.data();
   }
   gVnc.cursorDefined = true;
   if (gVnc.enc) {
      VNCEncode_SetCursorFlag(gVnc.enc, TRUE);
      VNCEncode_DefineCursor(gVnc.enc, &gVnc.cursor);
      VNCEncode_ShowCursor(gVnc.enc, 10, 10);
      if (gVnc.requested) {
         PumpLocked(false);
      }
   }
   return "ok";
}

// vnc-pause and vnc-resume: updates wait while paused; resuming answers a waiting request.
std::string Pause(Process &, const std::vector<std::string> &args)
{
   if (!args.empty()) {
      return "error usage vnc-pause";
   }
   std::lock_guard<std::mutex> g(gVnc.lock);
   gVnc.paused = true;
   return "ok";
}

std::string Resume(Process &, const std::vector<std::string> &args)
{
   if (!args.empty()) {
      return "error usage vnc-resume";
   }
   std::lock_guard<std::mutex> g(gVnc.lock);
   gVnc.paused = false;
   if (gVnc.enc && gVnc.requested) {
      PumpLocked(false);
   }
   return "ok";
}

// vnc-ppm <path>: the picture the last update left the client with, as a binary PPM.
std::string WritePpm(Process &, const std::vector<std::string> &args)
{
   if (args.size() != 1 || args[0].empty()) {
      return "error usage vnc-ppm <path>";
   }
   std::lock_guard<std::mutex> g(gVnc.lock);
   if (gVnc.served.empty()) {
      return "error vnc nothing served yet";
   }
   std::string out = "P6\n" + std::to_string(gVnc.servedWidth) + " " +
                     std::to_string(gVnc.servedHeight) + "\n255\n";
   for (uint32 v : gVnc.served) {
      out.push_back(char(v >> 16));
      out.push_back(char(v >> 8));
      out.push_back(char(v));
   }
   int fd = open(args[0].c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
   if (fd < 0) {
      return "error vnc " + std::string(strerror(errno));
   }
   bool ok = write(fd, out.data(), out.size()) == ssize_t(out.size());
   close(fd);
   return ok ? "ok" : "error vnc short write";
}

// vnc-replay <path>: the file's bytes go to the connected client unchanged, after what
// was sent before; "ok replayed <bytes>".
std::string Replay(Process &, const std::vector<std::string> &args)
{
   if (args.size() != 1) {
      return "error usage vnc-replay <path>";
   }
   int fd = open(args[0].c_str(), O_RDONLY | O_CLOEXEC);
   if (fd < 0) {
      return "error vnc " + std::string(strerror(errno));
   }
   std::string data;
   char buf[65536];
   ssize_t n;
   while (data.size() < (64u << 20) && (n = read(fd, buf, sizeof buf)) > 0) {
      data.append(buf, size_t(n));
   }
   close(fd);
   std::lock_guard<std::mutex> g(gVnc.lock);
   if (gVnc.clientFd < 0) {
      return "error vnc no client";
   }
   if (!ClientWrite(data.data(), data.size())) {
      return "error vnc client gone";
   }
   return "ok replayed " + std::to_string(data.size());
}

// vnc-attach <fd> [ssl <cert> <key>]: serves the inherited descriptor fd from ServerInit
// on (no RFB handshake: the connection's owner made it), once, while listening; with ssl
// the connection speaks TLS as the server side, with that certificate and key.
std::string Attach(Process &, const std::vector<std::string> &args)
{
   long fd;
   bool tls = args.size() == 4 && args[1] == "ssl";
   if ((args.size() != 1 && !tls) || !Number(args[0], 65535, &fd) || fd < 3) {
      return "error usage vnc-attach <fd> [ssl <cert> <key>]";
   }
   if (gVnc.listenFd < 0) {
      return "error vnc not listening";
   }
   if (fcntl(int(fd), F_GETFD) < 0) {
      return "error vnc " + std::string(strerror(errno));
   }
   {
      std::lock_guard<std::mutex> g(gVnc.lock);
      if (gVnc.clientFd >= 0 || gVnc.attached.joinable()) {
         return "error vnc busy";
      }
   }
   fcntl(int(fd), F_SETFD, FD_CLOEXEC);
   if (tls) {
      static bool inited = false;
      if (!inited) {
         SSL_Init(nullptr, "/usr/lib/zorvik", "libdir");
         inited = true;
      }
      SSL_SetServerCertPaths(args[2].c_str(), args[3].c_str());
   }
   gVnc.attached = std::thread([fd, tls] {
      SSLSock ssl = nullptr;
      if (tls) {
         ssl = SSL_NewSocket(int(fd), FALSE);
         if (ssl == nullptr || !SSL_SocketAccept(ssl) || !SSL_CompleteAccept(ssl)) {
            if (ssl != nullptr) SSL_CloseSocket(ssl);
            close(int(fd));
            return;
         }
      }
      Serve(int(fd), false, ssl);
      if (ssl != nullptr) SSL_CloseSocket(ssl);
      close(int(fd));
   });
   return "ok";
}

// vnc-serve <fd>: serves the inherited descriptor fd as a new client from the RFB
// hand-shake on (the console connection the authentication daemon handed over), once,
// while listening; the descriptor is the server's from here on, whatever the answer.
std::string ServeHanded(Process &, const std::vector<std::string> &args)
{
   long fd;
   if (args.size() != 1 || !Number(args[0], 65535, &fd) || fd < 3) {
      return "error usage vnc-serve <fd>";
   }
   if (fcntl(int(fd), F_GETFD) < 0) {
      return "error vnc " + std::string(strerror(errno));
   }
   if (gVnc.listenFd < 0) {
      close(int(fd));
      return "error vnc not listening";
   }
   // A client that hung up is gone, also while its thread has yet to see it: the
   // console that replaces a killed one may come before that (bounded, 5 s).
   for (int i = 0; i < 500; i++) {
      std::unique_lock<std::mutex> g(gVnc.lock);
      if (gVnc.clientFd < 0) {
         break;
      }
      struct pollfd p = {gVnc.clientFd, POLLRDHUP, 0};
      if (poll(&p, 1, 0) != 1 || (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0 ||
          i == 499) {
         close(int(fd));
         return "error vnc busy";
      }
      g.unlock();
      struct timespec ts = {0, 10 * 1000 * 1000};
      nanosleep(&ts, nullptr);
   }
   // A former hand-off's thread has ended with its client.
   if (gVnc.attached.joinable()) {
      gVnc.attached.join();
   }
   fcntl(int(fd), F_SETFD, FD_CLOEXEC);
   // The daemon's hand-off leaves it non-blocking; the server writes whole updates.
   int fl = fcntl(int(fd), F_GETFL);
   if (fl >= 0) {
      fcntl(int(fd), F_SETFL, fl & ~O_NONBLOCK);
   }
   gVnc.attached = std::thread([fd] {
      Serve(int(fd), true);
      close(int(fd));
   });
   return "ok";
}

// vnc-step [n]: the gradient moves n pixels (1 when not given) to the left, paints go.
std::string Step(Process &, const std::vector<std::string> &args)
{
   long n = 1;
   if (args.size() > 1 || (args.size() == 1 && !Number(args[0], gWidth, &n))) {
      return "error usage vnc-step [n]";
   }
   if (gVnc.listenFd < 0) {
      return "error vnc not listening";
   }
   std::lock_guard<std::mutex> g(gVnc.lock);
   gVnc.offset = (gVnc.offset + uint32(n)) % gWidth;
   for (uint32 y = 0; y < gHeight; y++) {
      for (uint32 x = 0; x < gWidth; x++) {
         PutPixel(x, y, VncPattern((x + gVnc.offset) % gWidth, y));
      }
   }
   SendChangedLocked(0, 0, gWidth, gHeight);
   return "ok";
}

// vnc-shm [short]: the screen also lives in a System V segment (removed at once, so it
// goes with its last user) that clients taking SharedFBInfo are told of; "short" makes
// the segment half the size announced. Answers "ok shm <id>".
std::string OfferShm(Process &, const std::vector<std::string> &args)
{
   if (args.size() > 1 || (args.size() == 1 && args[0] != "short")) {
      return "error usage vnc-shm [short]";
   }
   if (gVnc.listenFd < 0) {
      return "error vnc not listening";
   }
   std::lock_guard<std::mutex> g(gVnc.lock);
   if (gVnc.shm != nullptr) {
      return "error vnc shared frame buffer already offered";
   }
   size_t size = args.empty() ? gVnc.fb.size() : gVnc.fb.size() / 2;
   int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
   if (id < 0) {
      return "error vnc " + std::string(strerror(errno));
   }
   void *p = shmat(id, nullptr, 0);
   shmctl(id, IPC_RMID, nullptr);
   if (p == reinterpret_cast<void *>(-1)) {
      return "error vnc " + std::string(strerror(errno));
   }
   gVnc.shmId = id;
   gVnc.shm = static_cast<uint8 *>(p);
   gVnc.shmSize = size;
   memcpy(gVnc.shm, gVnc.fb.data(), std::min(size, gVnc.fb.size()));
   if (gVnc.enc) {
      VNCSharedFBInfo info = {gVnc.fb.data(), uint32(gVnc.fb.size()), 0, gVnc.shmId, 0};
      VNCEncode_SetSharedFBInfo(gVnc.enc, &info);
   }
   return "ok shm " + std::to_string(id);
}

// One hand-off on an accepted connection: our pid, then the descriptor, then the
// connection data up to end of stream; the descriptor, or -1.
int TakeHandoff(int conn, std::vector<std::string> *strings)
{
   int32 pid = int32(getpid());
   if (!SendAll(conn, &pid, sizeof pid) || !WaitReadable(conn, 10000)) {
      return -1;
   }
   char byte;
   struct iovec iov = {&byte, 1};
   union {
      char buf[CMSG_SPACE(sizeof(int))];
      struct cmsghdr align;
   } control;
   struct msghdr msg = {};
   msg.msg_iov = &iov;
   msg.msg_iovlen = 1;
   msg.msg_control = control.buf;
   msg.msg_controllen = sizeof control.buf;
   if (recvmsg(conn, &msg, MSG_CMSG_CLOEXEC) != 1) {
      return -1;
   }
   struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
   if (c == nullptr || c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS ||
       c->cmsg_len != CMSG_LEN(sizeof(int))) {
      return -1;
   }
   int fd;
   memcpy(&fd, CMSG_DATA(c), sizeof fd);
   std::string data;
   char buf[1024];
   ssize_t n;
   while (data.size() < 1024 && WaitReadable(conn, 10000) && (n = read(conn, buf, sizeof buf)) > 0) {
      data.append(buf, size_t(n));
   }
   for (size_t at = 0; at < data.size() && strings->size() < 5;) {
      size_t end = data.find('\0', at);
      if (end == std::string::npos) {
         break;
      }
      strings->push_back(data.substr(at, end - at));
      at = end + 1;
   }
   if (strings->size() != 5) {
      close(fd);
      return -1;
   }
   return fd;
}

void HandoffThread()
{
   for (;;) {
      if (!WaitReadable(gVnc.handoffFd, -1)) {
         return;
      }
      int conn = accept4(gVnc.handoffFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) {
         continue;
      }
      std::vector<std::string> s;
      int fd = TakeHandoff(conn, &s);
      close(conn);
      if (fd < 0) {
         continue;
      }
      int logFd = open(gVnc.eventsPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (logFd >= 0) {
         std::string line = "handoff user " + s[0] + " address " + s[1] + " ssl " + (s[2] == "SSL" ? "yes" : "no") +
                            " proxy " + (s[3] == "PROXY" ? "yes" : "no") + "\n";
         ssize_t w = write(logFd, line.data(), line.size());
         (void)w;
         close(logFd);
      }
      // The stand-in serves plain connections only: one that expects SSL is closed.
      if (s[2] != "SSL") {
         Serve(fd, false);
      }
      close(fd);
   }
}

// vnc-handoff <name>: listens on "<name>-fd" in the VM's folder, while listening.
std::string Handoff(Process &p, const std::vector<std::string> &args)
{
   if (args.size() != 1 || args[0].empty() || args[0].find('/') != std::string::npos) {
      return "error usage vnc-handoff <name>";
   }
   if (gVnc.listenFd < 0) {
      return "error vnc not listening";
   }
   if (gVnc.handoffFd >= 0) {
      return "error vnc hand-off already listening";
   }
   size_t slash = p.cfgPath.rfind('/');
   std::string path = (slash == std::string::npos ? std::string(".") : p.cfgPath.substr(0, slash)) + "/" +
                      args[0] + "-fd";
   struct sockaddr_un a = {};
   a.sun_family = AF_UNIX;
   if (path.size() >= sizeof a.sun_path) {
      return "error vnc socket path too long";
   }
   memcpy(a.sun_path, path.c_str(), path.size() + 1);
   int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
   unlink(path.c_str());
   if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(s, 4) != 0) {
      std::string why = strerror(errno);
      if (s >= 0) close(s);
      return "error vnc " + why;
   }
   gVnc.handoffFd = s;
   gVnc.handoffPath = path;
   gVnc.handoff = std::thread(HandoffThread);
   return "ok " + path;
}

// vnc-input: what the client sent since the last vnc-input, "|"-separated ("none").
std::string Input(Process &, const std::vector<std::string> &args)
{
   if (!args.empty()) {
      return "error usage vnc-input";
   }
   std::lock_guard<std::mutex> g(gVnc.lock);
   std::string out;
   for (const std::string &l : gVnc.input) {
      out += (out.empty() ? "" : "|") + l;
   }
   gVnc.input.clear();
   return "ok " + (out.empty() ? std::string("none") : out);
}

// vnc-drop: closes the current client's connection, as a VM whose console goes away.
std::string Drop(Process &, const std::vector<std::string> &args)
{
   if (!args.empty()) {
      return "error usage vnc-drop";
   }
   std::lock_guard<std::mutex> g(gVnc.lock);
   if (gVnc.clientFd < 0) {
      return "error no client";
   }
   shutdown(gVnc.clientFd, SHUT_RDWR);
   return "ok";
}

// vnc-cut <hex>: the bytes (two hexadecimal digits each) go to the client as the VM's
// cut text; vnc-leds <state>: the lock-indicator state (bit 0 Scroll, 1 Num, 2 Caps).
// Both leave with the next update, at once when the client is waiting for one.
std::string CutOrLeds(const std::vector<std::string> &args, bool cut)
{
   if (args.size() != 1 || (cut && args[0].size() % 2 != 0)) {
      return cut ? "error usage vnc-cut <hex>" : "error usage vnc-leds <state>";
   }
   std::string bytes;
   long state = 0;
   if (cut) {
      for (size_t i = 0; i < args[0].size(); i += 2) {
         char *end = nullptr;
         std::string two = args[0].substr(i, 2);
         long v = strtol(two.c_str(), &end, 16);
         if (*end != '\0' || !isxdigit((unsigned char)two[0])) {
            return "error bad hex";
         }
         bytes.push_back(char(v));
      }
   } else if (!Number(args[0], 7, &state)) {
      return "error usage vnc-leds <state>";
   }
   std::lock_guard<std::mutex> g(gVnc.lock);
   if (gVnc.enc == nullptr) {
      return "error no client";
   }
   VNCError e = cut ? VNCEncode_SetCutText(gVnc.enc, bytes.data(), uint32(bytes.size()))
                    : VNCEncode_SetLEDState(gVnc.enc, uint32(state));
   if (e != VNC_SUCCESS) {
      return "error encoder";
   }
   if (gVnc.requested) {
      PumpLocked(false);
   }
   return "ok";
}

std::string Cut(Process &, const std::vector<std::string> &args) { return CutOrLeds(args, true); }
std::string Leds(Process &, const std::vector<std::string> &args) { return CutOrLeds(args, false); }

// vnc-video <id> <YV12|YUY2|UYVY> <width> <height> <x> <y> <w> <h> <file>: the raw
// frame in the file (at most 8 MiB) goes to the client as a frame of video stream id,
// shown at (x, y) as w x h, in the overlay encoding the client offered (the compressed
// one first); vnc-video <id> end ends the stream. Both leave with the next update.
std::string Video(Process &, const std::vector<std::string> &args)
{
   const char *usage = "error usage vnc-video <id> <YV12|YUY2|UYVY> <width> <height> <x> <y> "
                       "<w> <h> <file> | <id> end";
   long id = 0;
   if (args.empty() || !Number(args[0], 31, &id) ||
       !(args.size() == 2 ? args[1] == "end" : args.size() == 9)) {
      return usage;
   }
   VNCVideoFrame f = {};
   f.streamId = uint32(id);
   std::string data;
   if (args.size() == 9) {
      long v[6];
      for (int i = 0; i < 6; i++) {
         if (!Number(args[2 + i], 4096, &v[i])) {
            return usage;
         }
      }
      const std::string &fmt = args[1];
      if (fmt != "YV12" && fmt != "YUY2" && fmt != "UYVY") {
         return usage;
      }
      std::ifstream in(args[8], std::ios::binary);
      data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      if (!in.good() && !in.eof()) {
         return "error cannot read " + args[8];
      }
      if (data.empty() || data.size() > (8u << 20)) {
         return "error the frame is empty or over 8 MiB";
      }
      f.enabled = TRUE;
      f.format = VNC_FOURCC(fmt[0], fmt[1], fmt[2], fmt[3]);
      f.colorKey = 0xFFFFFFFFu;
      f.data = reinterpret_cast<const uint8 *>(data.data());
      f.dataSize = uint32(data.size());
      f.width = uint32(v[0]);
      f.height = uint32(v[1]);
      f.srcWidth = int32(v[0]);
      f.srcHeight = int32(v[1]);
      f.dstX = int32(v[2]);
      f.dstY = int32(v[3]);
      f.dstWidth = int32(v[4]);
      f.dstHeight = int32(v[5]);
   }
   std::lock_guard<std::mutex> g(gVnc.lock);
   if (gVnc.enc == nullptr) {
      return "error no client";
   }
   if (!VNCEncode_ClientSupportsVideoOverlay(gVnc.enc)) {
      return "error the client takes no video";
   }
   VNCError e = VNCEncode_VideoFlush(gVnc.enc, &f);
   if (e != VNC_SUCCESS) {
      return std::string("error ") + VNC_ErrorString(e);
   }
   if (gVnc.requested) {
      PumpLocked(false);
   }
   return VNCEncode_ClientSupportsZYUVOverlay(gVnc.enc) ? "ok ZYUVOverlayRect"
                                                        : "ok YUVOverlayRect";
}

// vnc-vmstate <bits>: the VM's state bits as the client sees them from the next update
// on (bits 0 and 1 together: the VM's own console is in full screen with direct VGA).
std::string VmState(Process &, const std::vector<std::string> &args)
{
   long bits = 0;
   if (args.size() != 1 || !Number(args[0], 0xffff, &bits)) {
      return "error usage vnc-vmstate <bits>";
   }
   std::lock_guard<std::mutex> g(gVnc.lock);
   if (gVnc.enc == nullptr) {
      return "error no client";
   }
   if (VNCEncode_SetVMStateBits(gVnc.enc, 0xffff, FALSE) != VNC_SUCCESS ||
       VNCEncode_SetVMStateBits(gVnc.enc, uint32(bits), TRUE) != VNC_SUCCESS) {
      return "error encoder";
   }
   if (gVnc.requested) {
      PumpLocked(false);
   }
   return "ok";
}

} // namespace

bool VncResize(uint32 width, uint32 height)
{
   if (width == 0 || height == 0 || width > 8192 || height > 8192) {
      return false;
   }
   std::lock_guard<std::mutex> g(gVnc.lock);
   if (gVnc.shm != nullptr) {
      return false;   // the shared segment holds the screen of the size it was made for
   }
   if (width == gWidth && height == gHeight) {
      return true;
   }
   gWidth = width;
   gHeight = height;
   gVnc.rgb.clear();
   gVnc.offset = 0;
   gVnc.keys = 0;
   PatternScreenLocked();
   if (gVnc.listenFd < 0) {
      return true;   // drawn in its mode once the console listens
   }
   UseMode(gVnc.mode);
   if (gVnc.enc == nullptr) {
      return true;   // the next client starts with the new size
   }
   // Announced to the client as a mode change, then the whole new screen.
   VNCEncode_SetMode(gVnc.enc, &gVnc.mode, TRUE);
   VNCSharedFBInfo info = {gVnc.fb.data(), uint32(gVnc.fb.size()), 0, gVnc.shmId, 0};
   VNCEncode_SetSharedFBInfo(gVnc.enc, &info);
   if (gVnc.mode.kind == MKS_MODE_KIND_COLORMAPPED) {
      SendPalette();
   }
   SendChangedLocked(0, 0, gWidth, gHeight);
   return true;
}

ScreenImage CurrentScreen()
{
   std::lock_guard<std::mutex> g(gVnc.lock);
   PatternScreenLocked();
   ScreenImage s;
   s.width = gWidth;
   s.height = gHeight;
   s.rgb = gVnc.rgb;
   return s;
}

bool ShowScreen(const ScreenImage &image)
{
   if (image.width != gWidth || image.height != gHeight ||
       image.rgb.size() != size_t(gWidth) * gHeight) {
      return false;
   }
   std::lock_guard<std::mutex> g(gVnc.lock);
   if (gVnc.fb.empty()) {
      gVnc.rgb = image.rgb;   // served from the console's first connection on
      return true;
   }
   for (uint32 y = 0; y < gHeight; y++) {
      for (uint32 x = 0; x < gWidth; x++) {
         PutPixel(x, y, image.rgb[y * gWidth + x] & 0xffffff);
      }
   }
   SendChangedLocked(0, 0, gWidth, gHeight);
   return true;
}

void StopVnc()
{
   if (gVnc.listenFd < 0) {
      return;
   }
   char b = 0;
   if (write(gVnc.wake[1], &b, 1) == 1) {
      gVnc.thread.join();
      for (std::thread *t : {&gVnc.attached, &gVnc.handoff}) {
         if (t->joinable()) t->join();
      }
   } else {
      gVnc.thread.detach();
      for (std::thread *t : {&gVnc.attached, &gVnc.handoff}) {
         if (t->joinable()) t->detach();
      }
   }
   if (gVnc.handoffFd >= 0) {
      close(gVnc.handoffFd);
      unlink(gVnc.handoffPath.c_str());
      gVnc.handoffFd = -1;
   }
   close(gVnc.listenFd);
   close(gVnc.wake[0]);
   close(gVnc.wake[1]);
   gVnc.listenFd = -1;
   if (gVnc.shm != nullptr) {
      shmdt(gVnc.shm);
      gVnc.shm = nullptr;
   }
}

void RegisterVncCommands()
{
   static const Command rows[] = {
      {"vnc-listen", "vnc-listen <port|0> [8|15|16|24|32]", Listen},
      {"vnc-paint", "vnc-paint <x> <y> <w> <h> <rgb>", Paint},
      {"vnc-fill", "vnc-fill <x> <y> <w> <h> <rgb>", Fill},
      {"vnc-scroll", "vnc-scroll <y> <h> <dy>", Scroll},
      {"vnc-cursor", "vnc-cursor <color|alpha|translucent>", DefineCursor},
      {"vnc-pause", "vnc-pause", Pause},
      {"vnc-resume", "vnc-resume", Resume},
      {"vnc-ppm", "vnc-ppm <path>", WritePpm},
      {"vnc-replay", "vnc-replay <path>", Replay},
      {"vnc-attach", "vnc-attach <fd> [ssl <cert> <key>]", Attach},
      {"vnc-serve", "vnc-serve <fd>", ServeHanded},
      {"vnc-step", "vnc-step [n]", Step},
      {"vnc-shm", "vnc-shm [short]", OfferShm},
      {"vnc-handoff", "vnc-handoff <name>", Handoff},
      {"vnc-input", "vnc-input", Input},
      {"vnc-drop", "vnc-drop", Drop},
      {"vnc-cut", "vnc-cut <hex>", Cut},
      {"vnc-leds", "vnc-leds <state>", Leds},
      {"vnc-vmstate", "vnc-vmstate <bits>", VmState},
      {"vnc-video", "vnc-video <id> <format> <width> <height> <x> <y> <w> <h> <file>|end",
       Video},
   };
   AddCommands(rows, sizeof rows / sizeof rows[0]);
}

} // namespace standin
