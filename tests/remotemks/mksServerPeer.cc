/*
 * The VM-process side of the typed-message session, for the console's tests: it speaks
 * as "ServerMKS" on an inherited socket and, on the console's initial request, paints a
 * W x H x 32 picture with a layout, a raw update, a run-length and a hextile rectangle,
 * a fill and a copy, and a cursor; it writes its own model of the picture as a PPM and
 * prints "painted". Update requests get an update start at once and the end after the
 * current delay. Keys, pointer events, grabs, focus and clipboard texts are printed.
 * Commands on standard input: "delay MS", "power-on", "post N [values]" (message N with
 * integer words). It exits when the connection ends.
 *
 *   mks-server-peer --fd N --ppm PATH [--version MAJOR.MINOR] [--depth 32|16|8]
 *                   [--ssl CERT KEY]
 *
 * --depth paints in 5-6-5 true colour or through a palette (sent as a colour map);
 * the cursor goes with depth 32 only. --ssl speaks TLS as the server side first.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstdarg>
#include <initializer_list>
#include <iterator>
#include <vector>

#include "ipc.h"
#include "log.h"
#include "pollDefault.h"
#include "pollInterface.h"
#include "raster.h"
#include "ssl.h"

namespace {

const uint32 kW = 64, kH = 48;
Bool gExit = FALSE;
IPCThread *gMks = nullptr;
const char *gPpm = nullptr;
int64 gDelayUS = 0;
std::vector<uint32> gModel(kW * kH);

void
Print(const char *fmt, va_list ap)
{
   fputs("peer: ", stdout);
   vfprintf(stdout, fmt, ap);
   fflush(stdout);
}

void
Post(int number, std::initializer_list<uintptr_t> words)
{
   KyrnFer(number, gMks, std::data(words));
}

uintptr_t P(const void *p) { return reinterpret_cast<uintptr_t>(p); }

uint32
Pattern(uint32 x, uint32 y)
{
   return ((x * 4) << 16) | ((y * 5) << 8) | ((x * 7 + y * 13) & 0xff);
}

// The guest's depth: 32 (true colour, 32 bits a pixel), 16 (5-6-5) or 8 (palette).
uint32 gDepth = 32;
uint32 gPalette[256];

uint32 PixelBytes() { return gDepth == 32 ? 4 : gDepth == 16 ? 2 : 1; }

// The model's pixel in the guest's format.
uint32
GuestPixel(uint32 x, uint32 y)
{
   uint32 v = Pattern(x, y);
   if (gDepth == 16) {
      return ((v >> 19) & 0x1f) << 11 | ((v >> 10) & 0x3f) << 5 | ((v >> 3) & 0x1f);
   }
   return gDepth == 8 ? (x + 3 * y) & 0xff : v;
}

// A guest pixel as the screen shows it (the low bits of a 5-6-5 channel are zero).
uint32
Shown(uint32 p)
{
   if (gDepth == 16) {
      return ((p >> 11) & 0x1f) << 19 | ((p >> 5) & 0x3f) << 10 | (p & 0x1f) << 3;
   }
   return gDepth == 8 ? gPalette[p & 0xff] : p;
}

// The model packed as guest memory, kW pixels a row.
std::vector<uint8>
GuestBytes()
{
   uint32 b = PixelBytes();
   std::vector<uint8> out(kW * kH * b + 4);
   for (size_t i = 0; i < gModel.size(); i++) {
      memcpy(&out[i * b], &gModel[i], b);
   }
   return out;
}

void
SendCompressed(int number, int type, uint32 x, uint32 y, uint32 w, uint32 h)
{
   std::vector<uint8> out(w * h * 8 + 4096);
   std::vector<uint8> guest = GuestBytes();
   int32 n = Raster_CmpRect(guest.data(), kW * PixelBytes(), PixelBytes(), type,
                            x, y, w, h, out.data(), (uint32)out.size());
   if (n < 0) {
      Log("compress failed\n");
      return;
   }
   uint32 words = ((uint32)n + 3) / 4;
   Post(number, {x, y, w, h, P(out.data()), words});
}

void
Paint()
{
   for (uint32 y = 0; y < kH; y++) {
      for (uint32 x = 0; x < kW; x++) {
         gModel[y * kW + x] = GuestPixel(x, y);
      }
   }
   uint32 b = PixelBytes();
   if (gDepth == 16) {
      Post(200, {kW, kH, 0, 0, 16, 4, kW * 2, 16, kW, kH, 0xf800, 0x7e0, 0x1f});
   } else if (gDepth == 8) {
      Post(200, {kW, kH, 0, 0, 8, 3, kW, 8, kW, kH, 0, 0, 0});
      for (uint32 i = 0; i < 256; i++) {
         gPalette[i] = ((i * 5) & 0xff) << 16 | (255 - i) << 8 | ((i * 3) & 0xff);
      }
      Post(204, {0, 256, P(gPalette), 256});
   } else {
      Post(200, {kW, kH, 0, 0, 24, 4, kW * 4, 32, kW, kH, 0xff0000, 0xff00, 0xff});
   }
   // Raw: the top half, sent as its own rows.
   std::vector<uint8> guest = GuestBytes();
   Post(201, {0, 0, kW, kH / 2, P(guest.data()), (kW * kH / 2 * b + 3) / 4});
   SendCompressed(202, RASTER_CMP_RLE, 0, kH / 2, kW / 2, kH / 2);
   SendCompressed(203, RASTER_CMP_HEXTILE, kW / 2, kH / 2, kW / 2, kH / 2);
   // A fill that reaches past the right edge is clipped there.
   uint32 fill = gDepth == 16 ? 0x1234 : gDepth == 8 ? 0x56 : 0x00123456;
   Post(205, {kW - 6, 4, 20, 8, fill, 3});
   for (uint32 y = 4; y < 12; y++) {
      for (uint32 x = kW - 6; x < kW; x++) {
         gModel[y * kW + x] = fill;
      }
   }
   Post(206, {20, 20, 10, 10, 3, 0, 0});
   std::vector<uint32> copy(gModel);
   for (uint32 y = 0; y < 10; y++) {
      for (uint32 x = 0; x < 10; x++) {
         gModel[(20 + y) * kW + 20 + x] = copy[y * kW + x];
      }
   }
   // A 2x2 cursor: a one-bit AND mask (one word a row), then a full-depth XOR image.
   if (gDepth == 32) {
      static const uint32 cursor[6] = {0xc0000000u, 0xc0000000u, 0xffffff, 0, 0, 0xffffff};
      Post(207, {5, 1, 1, 2, 2, 1, 32, P(cursor), 6});
      Post(208, {5, 1, 10, 10});
   }
   FILE *f = fopen(gPpm, "wb");
   if (f != nullptr) {
      fprintf(f, "P6\n%u %u\n255\n", kW, kH);
      for (uint32 p : gModel) {
         uint32 v = Shown(p);
         uint8 rgb[3] = {(uint8)(v >> 16), (uint8)(v >> 8), (uint8)v};
         fwrite(rgb, 1, 3, f);
      }
      fclose(f);
   }
   Log("painted\n");
}

void RequestInitial(uintptr_t *) { Paint(); }

// Delayed answers wait in a ring; the console never has more than its limit out.
struct Pending {
   uintptr_t counter, stamp;
};
Pending gPending[64];
uint32 gNext;

void
SendEnd(void *data)
{
   Pending *p = static_cast<Pending *>(data);
   if (gMks != nullptr) {
      Post(211, {p->counter, p->stamp});
   }
}

void
RequestUpdate(uintptr_t *w)
{
   Post(210, {w[1], 0});
   Pending *p = &gPending[gNext++ % 64];
   *p = Pending{w[0], w[1]};
   if (gDelayUS <= 0) {
      SendEnd(p);
   } else {
      Poll_CallbackTimer(SendEnd, p, gDelayUS, FALSE, nullptr);
   }
}

void RequestKeyboard(uintptr_t *w) { Log("key %d %d\n", (int32)w[0], (int32)w[1]); }

void
RequestMouse2(uintptr_t *w)
{
   Log("mouse2 %d %d %d %d %d %d %d %d %d\n", (int32)w[0], (int32)w[1], (int32)w[2],
       (int32)w[3], (int32)w[4], (int32)w[5], (int32)w[6], (int32)w[7], (int32)w[8]);
}

void
RequestMouse(uintptr_t *w)
{
   Log("mouse %d %d %d %d %d %d %d\n", (int32)w[0], (int32)w[1], (int32)w[2], (int32)w[3],
       (int32)w[4], (int32)w[5], (int32)w[6]);
}

void
UpdateSelection(uintptr_t *w)
{
   int32 len = (int32)w[0];
   uint32 count = (uint32)w[2];
   if (len < 0 || (uint64)len > (uint64)count * 4) {
      Log("selection bad\n");
      return;
   }
   Log("selection %d %.*s\n", len, len, reinterpret_cast<const char *>(w[1]));
}

void ClearSelection(uintptr_t *) { Log("selection cleared\n"); }
void GrabXY(uintptr_t *w) { Log("grab %d %d %d %d\n", (int32)w[0], (int32)w[1], (int32)w[2], (int32)w[3]); }
void Focus(uintptr_t *w) { Log("focus %d\n", (int32)w[0]); }

void
Command(void *)
{
   static char buf[256];
   static size_t have;
   ssize_t r = read(0, buf + have, sizeof buf - 1 - have);
   if (r <= 0) {
      gExit = TRUE;
      return;
   }
   have += (size_t)r;
   char *nl;
   while ((nl = static_cast<char *>(memchr(buf, '\n', have))) != nullptr) {
      *nl = '\0';
      long ms;
      if (sscanf(buf, "delay %ld", &ms) == 1) {
         gDelayUS = ms * 1000;
         Log("ok delay %ld\n", ms);
      } else if (strncmp(buf, "post ", 5) == 0 && gMks != nullptr) {
         // "post N [values]": message N with up to 16 integer words.
         uintptr_t w[16] = {};
         char *at = buf + 5, *next;
         long n = strtol(at, &next, 0);
         for (int i = 0; i < 16 && next != at; i++) {
            at = next;
            w[i] = (uintptr_t)(intptr_t)strtol(at, &next, 0);
         }
         KyrnFer((int)n, gMks, w);
         Log("ok post %ld\n", n);
      } else if (strcmp(buf, "power-on") == 0 && gMks != nullptr) {
         // The VM's MKSMain_PowerOn: the console's session starts drawing.
         KyrnFer(160, gMks, nullptr);
         Log("ok power-on\n");
      }
      size_t used = (size_t)(nl - buf) + 1;
      memmove(buf, nl + 1, have - used);
      have -= used;
   }
   if (have == sizeof buf - 1) {
      have = 0;
   }
}

void
Disconnected(IPCThread *, void *, Bool)
{
   gMks = nullptr;
   gExit = TRUE;
}

} // namespace

int
main(int argc, char **argv)
{
   int fd = -1, major = 13, minor = 1;
   const char *cert = nullptr, *key = nullptr;
   for (int i = 1; i + 1 < argc; i += 2) {
      if (strcmp(argv[i], "--fd") == 0) {
         fd = atoi(argv[i + 1]);
      } else if (strcmp(argv[i], "--depth") == 0) {
         gDepth = (uint32)atoi(argv[i + 1]);
      } else if (strcmp(argv[i], "--ssl") == 0 && i + 2 < argc) {
         cert = argv[i + 1];
         key = argv[i + 2];
         i++;
      } else if (strcmp(argv[i], "--ppm") == 0) {
         gPpm = argv[i + 1];
      } else if (strcmp(argv[i], "--version") == 0) {
         sscanf(argv[i + 1], "%d.%d", &major, &minor);
      }
   }
   if (fd < 0 || gPpm == nullptr || (gDepth != 32 && gDepth != 16 && gDepth != 8)) {
      fprintf(stderr, "usage: mks-server-peer --fd N --ppm PATH [--version MAJOR.MINOR]"
                      " [--depth 32|16|8] [--ssl CERT KEY]\n");
      return 2;
   }
   Log_RegisterCallbacks(Print, Print);
   PollDefault_Install();
   IPC_Init(nullptr);
   IPCThreadDesc me = {"ServerMKS", 136, 0x80000, FALSE};
   IPC_DeclareModule(&me);
   IPC_RegisterHandlers();
   IPC_SetAcceptedVersion(major, minor);
   static const struct {
      int number;
      KyrnFerHandler fn;
   } kHandlers[] = {
      {190, RequestInitial}, {191, RequestUpdate},   {192, RequestKeyboard},
      {193, RequestMouse},   {194, RequestMouse2},   {195, UpdateSelection},
      {196, ClearSelection}, {197, GrabXY},          {198, Focus},
   };
   for (const auto &h : kHandlers) {
      KyrnFer_RegisterHandler(h.number, 136, h.fn);
   }
   KyrnFer_Init();
   if (cert != nullptr) {
      SSL_Init(nullptr, "/usr/lib/zorvik", "libdir");
      SSL_SetServerCertPaths(cert, key);
      SSL_SetRequireServerCert(TRUE);
   }
   IPCTransport *tr = IPC_CreateSocketTransport(
      cert != nullptr ? IPC_TRANSPORT_SSL_SERVER : IPC_TRANSPORT_SOCKET, fd, FALSE, nullptr);
   if (tr == nullptr) {
      Log("no connection\n");
      return 1;
   }
   IPCThreadDesc mks = {"MKS", 136, 0x100000, TRUE};
   gMks = IPC_DeclareThread(&mks, tr);
   if (gMks == nullptr || IPC_StartReading(gMks) != 0) {
      return 1;
   }
   IPC_SetDisconnectHandler(gMks, Disconnected, nullptr);
   Poll_CallbackDevice(Command, nullptr, 0, TRUE);
   Log("ready as %d.%d\n", major, minor);
   Poll_Loop(TRUE, &gExit, 0);
   KyrnFer_Exit();
   IPC_Shutdown();
   Poll_Exit();
   return 0;
}
