// A colour cursor in a mode's own format: the AND image clears a box, the XOR image
// paints a pattern, so a cursor drawn in the wrong place or twice shows in the pixels.
#ifndef HOSTOPS_CURSOR_UTIL_H
#define HOSTOPS_CURSOR_UTIL_H

#include <vector>

#include "mksModeInfo.h"

struct TestCursor {
   SVGACursorData data{};
   std::vector<uint8> andImg, xorImg;

   TestCursor(const MKSModeInfo &m, uint32 w, uint32 h, uint8 seed)
   {
      uint32 pitch = (w * m.bpp + 31) / 32 * 4;
      andImg.assign((size_t)pitch * h, 0);
      xorImg.assign((size_t)pitch * h, 0);
      for (size_t i = 0; i < xorImg.size(); i++) {
         andImg[i] = (i / 3) % 2 ? 0xFF : 0x00;
         xorImg[i] = (uint8)(seed + i * 7);
      }
      data.type = SVGA_CURSOR_TYPE_COLOR;
      data.hotspotX = w / 2;
      data.hotspotY = h / 2;
      data.width = w;
      data.height = h;
      data.u.color.depth = m.depth;
      data.u.color.bpp = m.bpp;
      data.u.color.andMask = andImg.data();
      data.u.color.xorMask = xorImg.data();
   }
   TestCursor(const TestCursor &) = delete;
};

#endif
