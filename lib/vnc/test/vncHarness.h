/*
 * Test harness: an encoder serving a frame buffer of ours and a decoder drawing into
 * another, joined by a byte queue (or fed from a byte string), so that every update can
 * be compared pixel for pixel.
 */
#ifndef VNC_HARNESS_H
#define VNC_HARNESS_H

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "raster.h"
#include "vncDecode.h"
#include "vncEncode.h"

/* Connects an encoder and a decoder through plain byte strings, so a test decides when data moves
   and how much arrives at once. Server collects what its encoder emits until Take hands it over,
   and Client's Feed queues those bytes and copies them to wherever the decoder last asked for
   them. Client callbacks record what happened, and those that announce a size or pixel format also
   give the decoder its new mode. A round trip goes through Pump, Take and Feed, after which
   SamePicture compares the two frame buffers. */
struct Client {
   VNCDecoder *dec = nullptr;
   std::vector<uint8> fb;
   MKSModeInfo mode = {};
   std::string in;          /* bytes not yet delivered */
   size_t inPos = 0;
   /* Where the decoder wants its next bytes, or null while no read is pending. It can point into
      the decoder's message buffer or, for raw pixels, straight into fb. */
   uint8 *want = nullptr;
   uint32 wantCount = 0;
   VNCError error = VNC_SUCCESS;
   int updates = 0, bells = 0, modeChanges = 0;
   std::string cutText;
   std::vector<uint16> palette = std::vector<uint16>(256 * 3);
   /* Borrowed: the decoder frees it when the next cursor arrives or when it is destroyed. */
   const SVGACursorData *cursor = nullptr;
   int cursorDefs = 0;
   std::vector<uint32> videoBytes;
   std::string video;
   std::pair<uint32, uint32> videoSize;
   struct Window {
      uint32 id;
      int32 x, y;
      uint32 w, h;
   };
   std::vector<Window> windows;

   static Client *Of(void *u) { return static_cast<Client *>(u); }

   /* The decoder keeps this as its user pointer and also the address of fb, so a Client must stay
      where it was built and fb must not be resized. Start already issues the first read, so
      callbacks and frame buffer are set before it. */
   explicit Client(uint32 flags = VNC_DECODE_START_SERVER_INIT, size_t fbSize = 4 << 20)
   {
      fb.assign(fbSize, 0);
      VNCDecode_Create(&dec);
      VNCDecodeCallbacks cb = {};
      /* Only notes the request; Feed fulfils it later, outside the callback. */
      cb.read = [](void *u, uint8 *b, uint32 n) {
         Client::Of(u)->want = b;
         Client::Of(u)->wantCount = n;
      };
      cb.error = [](void *u, VNCError c) { Client::Of(u)->error = c; };
      cb.serverInit = [](void *u, uint32 w, uint32 h, const VNCPixelFormat *pf, const char *,
                         uint32) { Client::Of(u)->Adopt(w, h, pf, w * pf->bitsPerPixel / 8); };
      cb.modeChange = [](void *u, uint32 w, uint32 h, const VNCPixelFormat *pf, uint32 bpl) {
         Client::Of(u)->modeChanges++;
         Client::Of(u)->Adopt(w, h, pf, bpl);
      };
      cb.desktopSize = [](void *u, uint32 w, uint32 h) {
         Client *c = Client::Of(u);
         c->mode.width = w;
         c->mode.height = h;
         c->mode.bytesPerLine = w * c->mode.bpp / 8;
         VNCDecode_SetMode(c->dec, &c->mode);
      };
      /* end is exclusive and e begins at entry first: for first 16 and end 18, e[0..5] goes to
         palette[48..53]. */
      cb.colormap = [](void *u, const uint16 *e, uint32 first, uint32 end) {
         for (uint32 i = first; i < end; i++) {
            for (int k = 0; k < 3; k++) {
               Client::Of(u)->palette[i * 3 + k] = e[(i - first) * 3 + k];
            }
         }
      };
      cb.cutText = [](void *u, const char *t, uint32 n) { Client::Of(u)->cutText.assign(t, n); };
      cb.defineCursor = [](void *u, const SVGACursorData *c) {
         Client::Of(u)->cursor = c;
         Client::Of(u)->cursorDefs++;
      };
      cb.updateComplete = [](VNCDecoder *, void *u) { Client::Of(u)->updates++; };
      cb.videoFrame = [](void *u, uint32, uint32, const uint8 *data, uint32 length, uint32,
                         uint32 fw, uint32 fh, uint32, uint32, uint32, uint32) {
         Client::Of(u)->videoBytes.push_back(length);
         /* A frame of length 0 comes with null data, which assign must not be given. */
         Client::Of(u)->video.assign(data ? (const char *)data : "", length);
         Client::Of(u)->videoSize = {fw, fh};
      };
      cb.tuvexWindowRect = [](void *u, uint32 id, int32 x, int32 y, uint32 w, uint32 h) {
         Client::Of(u)->windows.push_back({id, x, y, w, h});
      };
      VNCDecode_SetCallbacks(dec, &cb);
      VNCDecode_SetFrameBuffer(dec, fb.data(), fb.size());
      VNCDecode_Start(dec, this, flags);
   }
   ~Client() { VNCDecode_Destroy(dec); }

   /* A refused mode is recorded in error, which also stops Feed. */
   void Adopt(uint32 w, uint32 h, const VNCPixelFormat *pf, uint32 bpl)
   {
      MKSModeInfo m = {};
      m.width = w;
      m.height = h;
      m.bytesPerLine = bpl;
      VNC_PixelFormatToMode(pf, &m);
      mode = m;
      VNCError r = VNCDecode_SetMode(dec, &m);
      if (r != VNC_SUCCESS) {
         error = r;
      }
   }

   /* Delivers what has arrived, as long as the decoder asks for it. */
   void Feed(const std::string &bytes)
   {
      in.append(bytes);
      for (int guard = 0; guard < 10000000 && want && error == VNC_SUCCESS; guard++) {
         /* A read is answered whole or not at all; a partial message waits here for the next Feed. */
         if (in.size() - inPos < wantCount) {
            break;
         }
         uint8 *dst = want;
         uint32 n = wantCount;
         /* Cleared before DataReady, because the decoder issues its next read from inside that
            call and clearing afterwards would erase it. */
         want = nullptr;
         memcpy(dst, in.data() + inPos, n);
         inPos += n;
         VNCDecode_DataReady(dec);
      }
      if (inPos > (1 << 20)) {
         in.erase(0, inPos);
         inPos = 0;
      }
   }
};

struct Server {
   VNCEncoder *enc = nullptr;
   std::vector<uint8> fb;
   MKSModeInfo mode = {};
   std::string out;

   Server(uint32 w, uint32 h, uint32 depth, uint32 bpp, const char *name = "test")
   {
      VNCEncode_Create(&enc, name,
                       [](void *d, void *b, size_t n) {
                          /* The buffer belongs to this callback, so it is freed once its bytes are
                             copied. */
                          static_cast<Server *>(d)->out.append(static_cast<char *>(b), n);
                          free(b);
                       },
                       this);
      SetMode(w, h, depth, bpp, w * bpp / 8, FALSE);
   }
   ~Server() { VNCEncode_Destroy(enc); }

   void SetMode(uint32 w, uint32 h, uint32 depth, uint32 bpp, uint32 bpl, Bool announce)
   {
      mode = {};
      mode.width = w;
      mode.height = h;
      mode.depth = depth;
      mode.bpp = bpp;
      mode.bytesPerLine = bpl;
      mode.kind = depth == 8 ? MKS_MODE_KIND_COLORMAPPED : MKS_MODE_KIND_TRUECOLOR;
      Raster_GetChannelMasks(depth, &mode.redMask, &mode.greenMask, &mode.blueMask);
      /* assign may move the storage, so the encoder is told the address again below. */
      fb.assign(size_t(bpl) * h, 0);
      VNCEncode_SetMode(enc, &mode, announce);
      VNCSharedFBInfo info = {fb.data(), uint32(fb.size()), 0, -1, 0};
      VNCEncode_SetSharedFBInfo(enc, &info);
   }
   uint32 Bpp() const { return mode.bpp / 8; }
   /* Shifting a 32-bit one by 32 is undefined, hence the separate case; depth 24 gives 0xffffff. */
   uint32 Mask() const { return mode.depth >= 32 ? 0xffffffffu : (1u << mode.depth) - 1; }
   std::string Take()
   {
      std::string s;
      s.swap(out);
      return s;
   }
   VNCError Pump(uint32 kind, uint32 *rects = nullptr)
   {
      uint32 n = 0, bytes = 0;
      VNCError r = VNCEncode_PumpUpdates(enc, 0, VNC_XY(mode.width, mode.height), kind, &n,
                                         &bytes);
      if (rects) {
         *rects = n;
      }
      return r;
   }
};

/* The visible pixels of two frames with their own line lengths. */
inline ::testing::AssertionResult SamePicture(const Server &s, const Client &c)
{
   /* Whole pixels are compared, including bits beyond the depth, so at 32 bits per pixel the
      fourth byte must match too. */
   uint32 bpp = s.Bpp();
   for (uint32 y = 0; y < s.mode.height; y++) {
      for (uint32 x = 0; x < s.mode.width; x++) {
         const uint8 *a = s.fb.data() + size_t(y) * s.mode.bytesPerLine + size_t(x) * bpp;
         const uint8 *b = c.fb.data() + c.mode.fbOffset + size_t(y) * c.mode.bytesPerLine +
                          size_t(x) * bpp;
         if (memcmp(a, b, bpp) != 0) {
            return ::testing::AssertionFailure() << "first difference at (" << x << ", " << y
                                                 << ") of " << s.mode.width << " x "
                                                 << s.mode.height << " server " << std::hex << int(a[0]) << " " << int(a[bpp - 1])
                                                 << " client " << int(b[0]) << " " << int(b[bpp - 1]);
         }
      }
   }
   return ::testing::AssertionSuccess();
}

#endif /* VNC_HARNESS_H */
