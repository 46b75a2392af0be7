// testplug: the display plug-in of the tests. It keeps its own copy of the screen
// (32-bit guest modes), writes it as a PPM to the file its "out=" argument names at each
// flush, sends "keys=" key presses (and with "pointer=x:y" one click) from its timer,
// and tries one key from a thread of its own. Variants (built from this file) have a short table, no properties, a newer
// table version, or no construct entry. ZV_TESTPLUG_LOG names a file for init and exit.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "mksPlugin.h"

namespace {

// Turns the host's callbacks into an RGB picture on disk that a test can compare. Construct parses
// the argument string into a heap-allocated Plug and hands it out with a table shared by all
// instances; each callback gets that Plug back as its data pointer. SetMode sizes the picture and
// BackingStore supplies the guest memory, and both must have run before UpdateRect can copy
// pixels. FillRect paints the picture directly, Flush saves it, and Timer sends input back through
// the host interface. Destroy ends the Plug's life.
struct Plug {
   const MKSPluginHostInterface *host;
   std::string out;
   std::string pointer;   // "x:y": one press and release of button 1 there, at the first run
   int keysLeft = 0;
   int requestVersion = 1;
   MKSPluginModeInfo mode{};
   // Borrowed guest memory, never freed here; null until BackingStore runs, which makes Copy do
   // nothing.
   uint8_t *base = nullptr;
   // Three bytes per pixel in R, G, B order with no row padding, so its size is width * height * 3
   // for the current mode.
   std::vector<uint8_t> rgb;
   std::thread stray;
};

std::string
Arg(const char *args, const char *key)
{
   // The key is matched with its leading comma, so text before the first comma is never taken for
   // an argument and "out" cannot match inside a longer name. With "testplug,out=a.ppm,keys=3" and
   // key "out", the match is at 8, the next comma at 18, and the value is the 18 - 8 - 5 = 5
   // characters from 13: "a.ppm". A missing key and an empty value both give "".
   std::string s(args), k = std::string(",") + key + "=";
   size_t at = s.find(k);
   if (at == std::string::npos) {
      return "";
   }
   size_t end = s.find(',', at + 1);
   return s.substr(at + k.size(), end == std::string::npos ? std::string::npos
                                                            : end - at - k.size());
}

void
Note(const char *what)
{
   if (const char *f = getenv("ZV_TESTPLUG_LOG")) {
      if (FILE *fp = fopen(f, "a")) {
         fprintf(fp, "%s\n", what);
         fclose(fp);
      }
   }
}

void
Copy(Plug *p, int32_t x1, int32_t y1, int32_t x2, int32_t y2)
{
   // A fresh Plug has bpp 0, so this also stops a copy before the first SetMode, when rgb is still
   // empty.
   if (p->base == nullptr || p->mode.bpp != 32) {
      return;
   }
   for (int32_t y = y1; y < y2 && y < (int32_t)p->mode.height; y++) {
      for (int32_t x = x1; x < x2 && x < (int32_t)p->mode.width; x++) {
         const uint8_t *px = p->base + p->mode.fbOffset + y * p->mode.bytesPerLine + 4 * x;
         uint8_t *o = &p->rgb[3 * ((size_t)y * p->mode.width + x)];
         // Guest pixels lie in memory as blue, green, red and a fourth byte; PPM wants red first,
         // so the order is reversed and the fourth byte dropped.
         o[0] = px[2];
         o[1] = px[1];
         o[2] = px[0];
      }
   }
}

void
GetProperties(void *, MKSPluginProperties *out)
{
   memset(out, 0, sizeof *out);
   out->flags = 1 | 2 | 8;
}

void
Destroy(void *data)
{
   Plug *p = static_cast<Plug *>(data);
   // Destroying a std::thread that is still joinable terminates the process, so the join has to
   // come before the delete.
   if (p->stray.joinable()) {
      p->stray.join();
   }
   delete p;
}

void
UpdateRect(void *data, int32_t x1, int32_t y1, int32_t x2, int32_t y2)
{
   Copy(static_cast<Plug *>(data), x1, y1, x2, y2);
}

void
Flush(void *data)
{
   Plug *p = static_cast<Plug *>(data);
   if (p->out.empty()) {
      return;
   }
   // The picture is written under a temporary name and then renamed over the real one, so a test
   // polling the file doesn't read a half-written image.
   std::string tmp = p->out + ".tmp";
   FILE *f = fopen(tmp.c_str(), "wb");
   if (f == nullptr) {
      return;
   }
   fprintf(f, "P6\n%u %u\n255\n", p->mode.width, p->mode.height);
   fwrite(p->rgb.data(), 1, p->rgb.size(), f);
   fclose(f);
   rename(tmp.c_str(), p->out.c_str());
}

void
BackingStore(void *data, uint8_t *base, uint32_t, void *, int32_t, uint32_t)
{
   static_cast<Plug *>(data)->base = base;
}

void
SetMode(void *data, const MKSPluginModeInfo *mode)
{
   Plug *p = static_cast<Plug *>(data);
   p->mode = *mode;
   // Resizes and blackens in one step; nothing of the old mode's picture survives, and Copy and
   // FillRect index by the new width.
   p->rgb.assign((size_t)mode->width * mode->height * 3, 0);
}

void
DefineCursor(void *, const void *)
{
}

void
ShowCursor(void *, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t)
{
}

// Fills on its own copy, as a plug-in that understands the operation would.
uint8_t
FillRect(void *data, uint32_t, uint32_t, uint32_t pixel, uint32_t, uint32_t x, uint32_t y,
         uint32_t w, uint32_t h)
{
   Plug *p = static_cast<Plug *>(data);
   for (uint32_t j = y; j < y + h && j < p->mode.height; j++) {
      for (uint32_t i = x; i < x + w && i < p->mode.width; i++) {
         uint8_t *o = &p->rgb[3 * ((size_t)j * p->mode.width + i)];
         // The pixel value carries red in bits 16 to 23: 0x112233 is stored as 11 22 33, the same
         // order Copy produces.
         o[0] = (uint8_t)(pixel >> 16);
         o[1] = (uint8_t)(pixel >> 8);
         o[2] = (uint8_t)pixel;
      }
   }
   return 1;
}

uint8_t
CopyRect(void *, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
         uint32_t, uint32_t, uint32_t, uint32_t)
{
   // Returns 0 where FillRect returns 1, since nothing was copied.
   return 0;
}

int64_t
Timer(void *data)
{
   Plug *p = static_cast<Plug *>(data);
   if (!p->pointer.empty()) {
      // For "10:20" atoi stops at the colon and gives 10, then reads 20 from the character after
      // it. Construct has dropped any value without a colon, so find succeeds here.
      int x = atoi(p->pointer.c_str());
      int y = atoi(p->pointer.c_str() + p->pointer.find(':') + 1);
      // Cleared before the events go out, so later runs skip the click.
      p->pointer.clear();
      p->host->pointerEvent(x, y, 0, 0, 0, 1, 0, 0, 0, 0, 0);
      p->host->pointerEvent(x, y, 0, 0, 0, 0, 0, 0, 0, 0, 0);
   }
   // With "keys=2" the first two runs each send a press and a release and return 0; the third
   // returns -1.
   if (p->keysLeft <= 0) {
      return -1;
   }
   p->keysLeft--;
   p->host->keyEvent(0x1E, 1);
   p->host->keyEvent(0x1E, 0);
   return 0;
}

MKSPluginOps
Table()
{
   MKSPluginOps ops{};
   ops.version = 1;
   ops.size = sizeof ops;
   ops.getProperties = GetProperties;
   ops.destroy = Destroy;
   ops.updateRect = UpdateRect;
   ops.flush = Flush;
   ops.backingStore = BackingStore;
   ops.setMode = SetMode;
   ops.defineCursor = DefineCursor;
   ops.showCursor = ShowCursor;
   // Both entries can share one function because it ignores its arguments.
   ops.hideCursor = ShowCursor;
   ops.fillRect = FillRect;
   ops.copyRect = CopyRect;
   ops.timer = Timer;
#if defined(TESTPLUG_SHORT)
   // Only the size shrinks; the fillRect pointer stays set, so a host that ignores the size would
   // still find it.
   ops.size = offsetof(MKSPluginOps, fillRect);   // the table reaches hideCursor
#elif defined(TESTPLUG_NOPROPS)
   ops.getProperties = nullptr;
#elif defined(TESTPLUG_V2)
   ops.version = 2;
#endif
   return ops;
}

// Static storage keeps the table valid after Construct returns its address. It holds no
// per-instance state.
const MKSPluginOps kOps = Table();

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void
ZorvikMKSPlugin_Init(void)
{
   Note("init");
}

__attribute__((visibility("default"))) void
ZorvikMKSPlugin_Exit(void)
{
   Note("exit");
}

__attribute__((visibility("default"))) int
ZorvikMKSPlugin_GetVersion(const char *args)
{
   std::string v = Arg(args, "ver");
   // An absent "ver" gives 1, while one that isn't a number gives 0 from atoi.
   return v.empty() ? 1 : atoi(v.c_str());
}

#ifndef TESTPLUG_NOCONSTRUCT
__attribute__((visibility("default"))) uint8_t
ZorvikMKSPlugin_Construct(const char *args, const MKSPluginHostInterface *host,
                          const MKSPluginOps **ops, void **data)
{
   // Refuses before anything is allocated, leaving *ops and *data untouched.
   if (Arg(args, "fail") == "1") {
      return 0;
   }
   // Handed over through *data below; Destroy is what deletes it.
   Plug *p = new Plug;
   p->host = host;
   p->out = Arg(args, "out");
   // Without "keys" this is atoi of an empty string, 0, so Timer sends no keys.
   p->keysLeft = atoi(Arg(args, "keys").c_str());
   p->pointer = Arg(args, "pointer");
   if (p->pointer.find(':') == std::string::npos) {
      p->pointer.clear();
   }
   if (FILE *f = getenv("ZV_TESTPLUG_LOG") ? fopen(getenv("ZV_TESTPLUG_LOG"), "a") : nullptr) {
      fprintf(f, "host version %u size %u\n", host->version, host->size);
      fclose(f);
   }
   if (Arg(args, "thread") == "1") {
      // The lambda captures the host pointer and not the Plug, so it shares no Plug state with the
      // callbacks. The host interface must stay valid until Destroy has joined the thread.
      p->stray = std::thread([host] { host->keyEvent(0x30, 1); });
   }
   *ops = &kOps;
   *data = p;
   return 1;
}
#endif
}
