// The VM's screen served to VNC clients, as a running VM's console does: one client at a
// time on a thread of its own, so the command loop on standard input never waits for a
// client. The screen is a small frame buffer painted with a pattern the tests recompute
// (VncPattern); vnc-paint changes a rectangle and sends it to the client.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "raster.h"
#include "standin.h"
#include "vncEncode.h"

namespace standin {

namespace {

const uint32 kWidth = 320, kHeight = 200;

struct VncServer {
   int listenFd = -1;
   int wake[2] = {-1, -1}; // a byte on wake[1] ends the server thread
   std::thread thread;
   // The frame buffer and the encoder are touched by both threads: vnc-paint writes the
   // pixels and pumps the update itself when the client is already waiting for one.
   std::mutex lock;
   std::vector<uint8> fb;
   MKSModeInfo mode = {};
   int clientFd = -1;
   VNCEncoder *enc = nullptr;
   bool requested = false; // an update request not yet answered
   // What the client sent besides update requests, one line each, until vnc-input.
   std::vector<std::string> input;
   uint16 reqX = 0, reqY = 0, reqW = 0, reqH = 0;
};

VncServer gVnc;

uint32 VncPattern(uint32 x, uint32 y)
{
   // Every pixel differs from its neighbours in some channel, so an off-by-one in any
   // rectangle shows.
   return ((x * 255 / (kWidth - 1)) << 16) | ((y * 255 / (kHeight - 1)) << 8) |
          ((x * 7 + y * 13) & 0xff);
}

void PutPixel(uint32 x, uint32 y, uint32 v)
{
   memcpy(&gVnc.fb[y * gVnc.mode.bytesPerLine + x * 4], &v, 4);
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

void WriteToClient(void *, void *buf, size_t n)
{
   // A client that went away is noticed by the reader; the bytes are dropped here.
   SendAll(gVnc.clientFd, buf, n);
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
   uint32 rects = 0;
   VNCEncode_PumpUpdates(gVnc.enc, VNC_XY(gVnc.reqX, gVnc.reqY), VNC_XY(gVnc.reqW, gVnc.reqH),
                         full ? VNC_PUMP_FULL : VNC_PUMP_INCREMENTAL, &rects, nullptr);
   if (rects > 0 || full) {
      gVnc.requested = false;
   }
}

void Serve(int fd)
{
   if (!Handshake(fd)) {
      return;
   }
   {
      std::lock_guard<std::mutex> g(gVnc.lock);
      gVnc.clientFd = fd;
      if (VNCEncode_Create(&gVnc.enc, "kyrn-standin", WriteToClient, nullptr) != VNC_SUCCESS) {
         gVnc.clientFd = -1;
         return;
      }
      VNCEncode_SetMode(gVnc.enc, &gVnc.mode, FALSE);
      VNCSharedFBInfo info = {gVnc.fb.data(), uint32(gVnc.fb.size()), 0, -1, 0};
      VNCEncode_SetSharedFBInfo(gVnc.enc, &info);
      VNCEncode_SendServerInit(gVnc.enc);
   }
   std::vector<uint8> in;
   bool alive = true;
   while (alive) {
      // No timeout: an idle client may wait for a paint as long as it likes.
      if (!WaitReadable(fd, -1)) {
         break;
      }
      uint8 buf[4096];
      ssize_t r = read(fd, buf, sizeof buf);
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
         in.erase(in.begin(), in.begin() + long(used));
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
         if (m.type == VNC_CLI_UPDATE_REQUEST) {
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
      Serve(fd);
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

// vnc-listen <port|0>: listens on 127.0.0.1 and answers "ok vnc <port>".
std::string Listen(Process &, const std::vector<std::string> &args)
{
   long port = 0;
   if (args.size() != 1 || !Number(args[0], 65535, &port)) {
      return "error usage vnc-listen <port|0>";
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
   gVnc.listenFd = s;
   gVnc.mode.width = kWidth;
   gVnc.mode.height = kHeight;
   gVnc.mode.depth = 24;
   gVnc.mode.bpp = 32;
   gVnc.mode.bytesPerLine = kWidth * 4;
   gVnc.mode.kind = MKS_MODE_KIND_TRUECOLOR;
   Raster_GetChannelMasks(24, &gVnc.mode.redMask, &gVnc.mode.greenMask, &gVnc.mode.blueMask);
   gVnc.fb.assign(size_t(kWidth) * kHeight * 4, 0);
   for (uint32 y = 0; y < kHeight; y++) {
      for (uint32 x = 0; x < kWidth; x++) {
         PutPixel(x, y, VncPattern(x, y));
      }
   }
   gVnc.thread = std::thread(ServerThread);
   return "ok vnc " + std::to_string(ntohs(a.sin_port));
}

// vnc-paint <x> <y> <w> <h> <rgb>: rgb in hexadecimal, 0xRRGGBB or RRGGBB.
std::string Paint(Process &, const std::vector<std::string> &args)
{
   long x, y, w, h;
   if (args.size() != 5 || !Number(args[0], kWidth - 1, &x) ||
       !Number(args[1], kHeight - 1, &y) || !Number(args[2], kWidth, &w) ||
       !Number(args[3], kHeight, &h) || w == 0 || h == 0 || x + w > long(kWidth) ||
       y + h > long(kHeight)) {
      return "error usage vnc-paint <x> <y> <w> <h> <rgb> inside 320x200";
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
      VNCEncode_UpdateRect(gVnc.enc, VNC_XY(x, y), VNC_XY(w, h));
      if (gVnc.requested) {
         PumpLocked(false);
      }
   }
   return "ok";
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

} // namespace

void StopVnc()
{
   if (gVnc.listenFd < 0) {
      return;
   }
   char b = 0;
   if (write(gVnc.wake[1], &b, 1) == 1) {
      gVnc.thread.join();
   } else {
      gVnc.thread.detach();
   }
   close(gVnc.listenFd);
   close(gVnc.wake[0]);
   close(gVnc.wake[1]);
   gVnc.listenFd = -1;
}

void RegisterVncCommands()
{
   static const Command rows[] = {
      {"vnc-listen", "vnc-listen <port|0>", Listen},
      {"vnc-paint", "vnc-paint <x> <y> <w> <h> <rgb>", Paint},
      {"vnc-input", "vnc-input", Input},
      {"vnc-drop", "vnc-drop", Drop},
   };
   AddCommands(rows, sizeof rows / sizeof rows[0]);
}

} // namespace standin
