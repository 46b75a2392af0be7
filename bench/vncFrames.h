// The three 1920 x 1080 test frames of the VNC benchmarks, 32-bit pixels: a desktop of
// flat panels with text-like specks (kind 0), a noisy photo-like picture (1), one colour (2).
#ifndef BENCH_VNC_FRAMES_H
#define BENCH_VNC_FRAMES_H

#include <string.h>

#include <cmath>
#include <random>
#include <vector>

#include "vm_basic_types.h"

constexpr uint32 W = 1920, H = 1080;

inline std::vector<uint8> Frame(int kind)
{
   std::vector<uint8> fb(size_t(W) * H * 4);
   std::mt19937 rng(1);
   for (uint32 y = 0; y < H; y++) {
      for (uint32 x = 0; x < W; x++) {
         uint32 v;
         if (kind == 0) {   /* desktop */
            v = ((x / 240 + y / 135) % 3) ? 0x00d0d0d0 : 0x00204080;
            if ((y % 18) < 10 && (x % 9) < 5 && ((x * 7 + y) % 13) < 6) {
               v = 0x00101010;
            }
         } else if (kind == 1) {   /* photo */
            double f = std::sin(x * 0.01) * std::cos(y * 0.013);
            uint32 r = uint32(128 + 100 * f + (rng() % 9));
            uint32 g = uint32(128 + 80 * std::sin((x + y) * 0.007) + (rng() % 7));
            uint32 b = uint32(128 + 90 * std::cos(x * 0.004 - y * 0.009) + (rng() % 5));
            v = (r << 16) | (g << 8) | b;
         } else {
            v = 0x00336699;
         }
         memcpy(&fb[(size_t(y) * W + x) * 4], &v, 4);
      }
   }
   return fb;
}

#endif
