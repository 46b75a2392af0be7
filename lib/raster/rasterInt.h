/*
 * Private helpers shared by the raster library's units and its tests.
 */
#ifndef RASTER_INT_H
#define RASTER_INT_H

#include "vm_basic_types.h"

#include <string.h>

/* Frame buffers carry no alignment promise: these types let loads and stores say so. */
typedef uint16 RasterU16 __attribute__((aligned(1), may_alias));
typedef uint32 RasterU32 __attribute__((aligned(1), may_alias));
typedef uint64 RasterU64 __attribute__((aligned(1), may_alias));

/* Row step in bytes: 2- and 4-byte pixels step by the pitch rounded down. */
static inline size_t
RasterRowStep(uint32 pitch, uint32 bytesPerPixel)
{
   if (bytesPerPixel == 2 || bytesPerPixel == 4) {
      return pitch & ~(size_t)(bytesPerPixel - 1);
   }
   return pitch;
}

static inline uint32
RasterLoad3(const uint8 *p)
{
   return p[0] | (uint32)p[1] << 8 | (uint32)p[2] << 16;
}

static inline void
RasterStore3(uint8 *p, uint32 v)
{
   p[0] = (uint8)v;
   p[1] = (uint8)(v >> 8);
   p[2] = (uint8)(v >> 16);
}

/* How the wide copy path cuts one row of n bytes whose destination starts at d. */
typedef struct RasterWidePlan {
   uint32 head;     /* bytes copied one by one until the destination is 8-byte aligned */
   uint32 units;    /* single 8-byte units */
   uint32 blocks;   /* blocks of four 8-byte units */
   uint32 tail;     /* bytes left after the last unit */
} RasterWidePlan;

static inline RasterWidePlan
RasterWideRowPlan(uintptr_t d, uint32 n)
{
   RasterWidePlan p;
   p.head = (uint32)((8 - (d % 8)) % 8);
   uint32 rest = n - p.head;
   p.units = (rest / 8) % 4;
   p.blocks = rest / 32;
   p.tail = rest % 8;
   return p;
}

/* TRUE when a copy with these arguments would take the wide path. */
#ifdef __cplusplus
extern "C" {
#endif
Bool RasterCopyTakesWidePath(const uint8 *dst, uint32 dstPitch, const uint8 *src,
                             uint32 srcPitch, uint32 bytesPerPixel, uint32 srcX,
                             uint32 srcY, uint32 dstX, uint32 dstY, uint32 width,
                             uint32 height);
#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
/* Loads and stores of one pixel of B bytes at an unaligned address. */
template <int B>
static inline uint32
Load(const uint8 *p)
{
   if constexpr (B == 1) {
      return *p;
   } else if constexpr (B == 2) {
      return *(const RasterU16 *)p;
   } else if constexpr (B == 3) {
      return RasterLoad3(p);
   } else {
      return *(const RasterU32 *)p;
   }
}

template <int B>
static inline void
Store(uint8 *p, uint32 v)
{
   if constexpr (B == 1) {
      *p = (uint8)v;
   } else if constexpr (B == 2) {
      *(RasterU16 *)p = (uint16)v;
   } else if constexpr (B == 3) {
      RasterStore3(p, v);
   } else {
      *(RasterU32 *)p = v;
   }
}

#endif

#endif /* RASTER_INT_H */
