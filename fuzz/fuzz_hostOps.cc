// Bytes turned into front-end calls as the VM's decoder makes them (modes, palettes,
// fills, copies, images, mono bitmaps, cursors, updates), with a leaf that mirrors the
// store below the primary so every rectangle handed down is read back.
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "fuzzFrontEnd.h"
#include "log.h"
#include "mks.h"
#include "mksHostOps.h"
#include "pollDefault.h"
#include "preference.h"
#include "raster.h"
#include "vthread.h"

namespace {

using namespace fuzzfe;

// Called only through the static in LLVMFuzzerTestOneInput, so the core and its one mirror output
// are set up a single time and shared by all inputs.
void
Start()
{
   StartCore();
   MKSHostOps_AddOutput(&NewMirror(MKSHOSTOPS_ANY_FORMAT | MKSHOSTOPS_COLORMAP_OK)->base,
                        MKSHOSTOPS_KIND_VNC);
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static bool started = (Start(), true);
   (void)started;
   Reader in{data, size};
   // These outlive the call because cursor holds raw pointers into cursorImg; locals would dangle
   // once the case ended.
   static std::vector<uint8> cursorImg[2];
   static SVGACursorData cursor;
   std::vector<uint8> scratch;
   // Sixteen operations at most bound the time of one input, however long it is.
   for (int ops = 0; in.n > 0 && ops < 16; ops++) {
      // Read afresh for each operation, since case 0 may have changed the mode and case 6 sizes
      // its cursor images from it.
      MKSModeInfo mode;
      MKSHostOps_GetMode(&mode);
      switch (in.U8() % 10) {
      case 0: {
         MKSModeInfo m{};
         m.width = in.U16() % 1024;
         m.height = in.U16() % 1024;
         m.depth = in.U8();
         m.bpp = in.U8();
         m.bytesPerLine = in.U16() * 4;
         m.fbOffset = in.U32() % (1 << 24);
         // Only a mode that MKS_FillInMode accepts is set. The cursor goes first because its masks
         // were laid out with the old mode's bpp.
         if (MKS_FillInMode(&m, in.U8() & 0x3C)) {
            MKSHostOps_DefineCursor(nullptr);
            MKSHostOps_SetMode(&m);
         }
         break;
      }
      case 1: {
         MKSHostOpsColor pal[300];
         // At most 299, so the fill stays inside pal, yet counts above 256 still reach the callee.
         uint32 n = in.U16() % 300;
         for (uint32 i = 0; i < n; i++) {
            pal[i] = {(uint16)in.U16(), (uint16)in.U16(), (uint16)in.U16()};
         }
         MKSHostOps_SetColormapEntries(pal, n);
         break;
      }
      case 2:
         // Positions and sizes go down as read, so clipping to the screen is left to the callee.
         MKSHostOps_FillRect(in.U8() & 1, in.U32(), in.U16(), in.U32(), in.U8() % 16,
                             in.U16(), in.U16(), in.U16(), in.U16());
         break;
      case 3:
         MKSHostOps_CopyRect(in.U8() & 1, in.U32(), in.U16(), in.U16(), in.U16(),
                             in.U8() % 16, in.U32(), in.U16(), in.U16(), in.U16(),
                             in.U16(), in.U16());
         break;
      case 4: {
         static const uint32 kinds[][2] = {{1, 1}, {8, 8}, {16, 16}, {24, 32}, {15, 16}};
         const uint32 *k = kinds[in.U8() % 5];
         uint32 w = in.U8() + 1, h = in.U8() + 1;
         // Whole bytes per row plus 0 to 7 spare ones, so rows need not be aligned. A 10-pixel row
         // takes 2 bytes at 1 bit and 40 at 32 bits, before the spare bytes.
         uint32 pitch = (w * k[1] + 7) / 8 + in.U8() % 8;
         scratch.assign((size_t)pitch * h, (uint8)in.U8());
         uint32 pal[256];
         // Capped in the call below at 2 entries for depth 1 and at 256 otherwise, the size of
         // pal.
         uint32 npal = in.U16() % 300;
         for (uint32 i = 0; i < 256; i++) {
            pal[i] = in.U32();
         }
         MKSHostOps_PutImage(scratch.data(), pitch, k[0], k[1], in.U16(), in.U16(), w, h,
                             in.U16(), in.U16(), in.U16(), in.U16(), pal,
                             std::min<uint32>(npal, k[0] == 1 ? 2 : 256));
         break;
      }
      case 5: {
         uint32 bw = in.U8(), bh = in.U8();
         // Rows are padded to whole bytes and one byte is added, so a zero width or height still
         // gives a non-empty buffer: 9 by 3 takes 2 * 3 + 1 = 7 bytes.
         scratch.assign((size_t)(bw + 7) / 8 * bh + 1, (uint8)in.U8());
         MKSHostOps_DefineMonoBitmap(scratch.data(), bw, bh);
         MKSHostOps_DrawMonoBitmap(in.U16(), in.U16(), in.U16(), in.U16(), in.U16(),
                                   in.U16(), in.U32(), in.U32());
         break;
      }
      case 6: {
         uint32 w = in.U8() % 64 + 1, h = in.U8() % 64 + 1;
         // Rows round up to 32-bit units: 10 pixels at 24 bpp are 240 bits, giving 8 units or 32
         // bytes.
         uint32 pitch = (w * mode.bpp + 31) / 32 * 4;
         for (auto &img : cursorImg) {
            // Room for a mask of pitch * h and for an alpha image of 4 bytes a pixel, as the type
            // is picked only afterwards.
            img.assign((size_t)pitch * h + 4 * w * h, (uint8)in.U8());
         }
         cursor = SVGACursorData{};
         cursor.type = in.U8() & 1;
         // Up to 255 while the image is at most 64 wide, so the hotspot may lie outside it.
         cursor.hotspotX = in.U8();
         cursor.hotspotY = in.U8();
         cursor.width = w;
         cursor.height = h;
         if (cursor.type == SVGA_CURSOR_TYPE_COLOR) {
            cursor.u.color.depth = mode.depth;
            cursor.u.color.bpp = mode.bpp;
            cursor.u.color.andMask = cursorImg[0].data();
            cursor.u.color.xorMask = cursorImg[1].data();
         } else {
            cursor.u.alpha.image = reinterpret_cast<const uint32 *>(cursorImg[0].data());
         }
         MKSHostOps_DefineCursor(&cursor);
         break;
      }
      case 7:
         // The casts make the upper half of the range negative: 0xFFFF becomes -1, a position off
         // the screen.
         MKSHostOps_ShowCursor((int16)in.U16(), (int16)in.U16());
         break;
      case 8:
         MKSHostOps_HideCursor();
         break;
      case 9:
         MKSHostOps_UpdateRect((int32)in.U32(), (int32)in.U32(), (int32)in.U32(),
                               (int32)in.U32());
         MKSHostOps_FlushUpdates();
         MKSHostOps_UpdateComplete();
         break;
      }
   }
   // Back to a known state, so one input never leans on the last.
   MKSHostOps_DefineCursor(nullptr);
   MKSModeInfo start{};
   start.width = 640;
   start.height = 480;
   MKS_FillInMode(&start, 0);
   MKSHostOps_SetMode(&start);
   return 0;
}
