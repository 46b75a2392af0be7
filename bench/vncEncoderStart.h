// The true-colour mode of a frame buffer of the benchmarks' 32-bit 0x00RRGGBB pixels, and
// the start of a VNC encoder over one: that mode, the buffer as its shared frame buffer
// (copied by the encoder), and the ServerInit, which goes to the encoder's sink.
#ifndef BENCH_VNC_ENCODER_START_H
#define BENCH_VNC_ENCODER_START_H

#include <vector>

#include "mks.h"
#include "vncEncode.h"

// The mode of such a buffer, for an encoder or a decoder.
inline MKSModeInfo
TrueColor32Mode(uint32 width, uint32 height)
{
   MKSModeInfo m = {};
   m.width = width;
   m.height = height;
   m.depth = 24;
   m.bpp = 32;
   m.bytesPerLine = width * 4;
   m.kind = MKS_MODE_KIND_TRUECOLOR;
   m.redMask = 0xff0000;
   m.greenMask = 0xff00;
   m.blueMask = 0xff;
   return m;
}

inline void
StartTrueColor32Encoder(VNCEncoder *e, uint32 width, uint32 height, std::vector<uint8> &fb)
{
   MKSModeInfo m = TrueColor32Mode(width, height);
   VNCEncode_SetMode(e, &m, FALSE);
   VNCSharedFBInfo info = {fb.data(), uint32(fb.size()), 0, -1, 0};
   VNCEncode_SetSharedFBInfo(e, &info);
   VNCEncode_SendServerInit(e);
}

#endif
