/*
 * Encoding tables, pixel formats and result texts of the VNC wire format.
 */
#include "vnc.h"

#include <cstdio>

namespace {

struct EncodingRow {
   int32 number;
   const char *name;
};

/* Row i holds the encoding of capability index i. */
const EncodingRow kEncodings[] = {
   {0, "RawRect"}, {1, "CopyRect"}, {2, "RRERect"}, {4, "CoRRERect"},
   {5, "HextileRect"}, {6, "ZlibRect"}, {7, "TightRect"}, {8, "ZlibHexRect"},
   {15, "TRLERect"}, {16, "ZRLERect"}, {17, "ZYWRLERect"}, {-239, "Cursor"},
   {-223, "DesktopSize"}, {-257, "PointerTypeChange"},
   {VNC_ENC_ROP_FILL, "ROPFillRect"}, {VNC_ENC_SHARED_FB, "SharedFBRect"},
   {VNC_ENC_SEEKABLE_ZRLE, "SeekableZRLERect"}, {VNC_ENC_ZYUV_OVERLAY, "ZYUVOverlayRect"},
   {VNC_ENC_YUV_OVERLAY, "YUVOverlayRect"}, {VNC_ENC_DEFINE_CURSOR, "DefineCursor"},
   {VNC_ENC_CURSOR_STATE, "CursorState"}, {VNC_ENC_CURSOR_POSITION, "CursorPosition"},
   {VNC_ENC_TYPEMATIC, "TypematicInfo"}, {VNC_ENC_LED_STATE, "LEDState"},
   {VNC_ENC_MODE_CHANGE, "ModeChange"}, {VNC_ENC_VM_STATE, "VMState"},
   {VNC_ENC_SHARED_FB_INFO, "SharedFBInfo"},
   {VNC_ENC_TUVEX_WINDOW_RECT, "TuvexWindowRect"},
   {VNC_ENC_TUVEX_WINDOW_REGION, "TuvexWindowRegion"},
   {VNC_ENC_TUVEX_WINDOW_TITLE, "TuvexWindowTitle"},
   {VNC_ENC_TUVEX_ZORDER, "TuvexZOrder"}, {VNC_ENC_MODE_CHANGE2, "ModeChange2"},
   {VNC_ENC_TUVEX_WINDOW_STATE, "TuvexWindowState"},
   {VNC_ENC_SERVER_PUSH, "ServerPush"}, {VNC_ENC_TUVEX_WINDOW_ATTR, "TuvexWindowAttr"},
   {VNC_ENC_TUVEX_WINDOW_TYPE, "TuvexWindowType"},
   {VNC_ENC_TUVEX_WINDOW_ICON, "TuvexWindowIcon"},
   {VNC_ENC_TUVEX_WINDOW_DESKTOP, "TuvexWindowDesktop"},
   {VNC_ENC_TUVEX_ACTIVE_DESKTOP, "TuvexActiveDesktop"},
};
static_assert(sizeof kEncodings / sizeof kEncodings[0] == VNC_IDX_UNKNOWN,
              "one row per capability index");

const char *const kErrors[] = {
   "Success", nullptr,
   "The specified VNC pixel format is invalid.",
   "The specified display mode is invalid.",
   "The server received a deprecated message from the client.",
   "The server received an unsupported message from the client.",
   "Received too many VNC encodings.",
   "Received too much VNC cut text.",
   "Unsupported mode change.",
   "Out of memory.",
   "Invalid VNC colormap.",
   "Rectangle has invalid bounds.",
   "The supplied buffer is not large enough for this operation.",
   "The requested operation is already in progress.",
   "The vnc object is not properly configured.",
   "The requested copy rectangle operation is not supported.",
   "The requested fill rectangle operation is not supported.",
   "The server connection failed and the client was not able to automatically "
   "reconnect.",
   "The client does not support Zorvik Tuvex extensions.",
   "The requested video stream is not available.",
   "The requested video format is not supported.",
};

struct DepthRow {
   uint32 depth;
   uint16 rmax, gmax, bmax;
   uint8 rs, gs, bs;
};
const DepthRow kDepths[] = {
   {3, 1, 1, 1, 2, 5, 7},     {6, 3, 3, 3, 1, 4, 6},      {8, 7, 7, 3, 0, 3, 6},
   {15, 31, 31, 31, 10, 5, 0}, {16, 31, 63, 31, 11, 5, 0}, {24, 255, 255, 255, 16, 8, 0},
};

} // namespace

extern "C" {

const int32 VNC_AnnouncedEncodings[VNC_NUM_ANNOUNCED_ENCODINGS] = {
   VNC_ZRK(0x00), VNC_ZRK(0x01), VNC_ZRK(0x10), VNC_ZRK(0x11), VNC_ZRK(0x12),
   VNC_ZRK(0x64), VNC_ZRK(0x65), VNC_ZRK(0x66), VNC_ZRK(0x67), VNC_ZRK(0x68),
   VNC_ZRK(0x69), VNC_ZRK(0x6A), VNC_ZRK(0x6B), VNC_ZRK(0x6C), VNC_ZRK(0x6D),
   VNC_ZRK(0x6E), VNC_ZRK(0x6F), VNC_ZRK(0x70), VNC_ZRK(0x71), VNC_ZRK(0x72),
   VNC_ZRK(0x73), VNC_ZRK(0x74), VNC_ZRK(0x75), VNC_ZRK(0x76), VNC_ZRK(0x77),
   -223, 16, 5, 1, 0,
};

const char *VNC_ErrorString(VNCError code)
{
   static char unknown[128];
   int c = (int)code;
   if (c >= 186 && c <= 206 && kErrors[c - 186]) {
      return kErrors[c - 186];
   }
   snprintf(unknown, sizeof unknown, "Unknown Error: %d", c);
   return unknown;
}

uint32 VNC_EncodingIndex(int32 encoding)
{
   for (uint32 i = 0; i < VNC_IDX_UNKNOWN; i++) {
      if (kEncodings[i].number == encoding) {
         return i;
      }
   }
   return VNC_IDX_UNKNOWN;
}

const char *VNC_EncodingName(int32 encoding)
{
   uint32 i = VNC_EncodingIndex(encoding);
   return i == VNC_IDX_UNKNOWN ? "[UNKNOWN]" : kEncodings[i].name;
}

Bool VNC_IsPreferableEncoding(int32 e)
{
   switch (e) {
   case 0: case 2: case 4: case 5: case 6: case 7: case 8: case 15: case 16: case 17:
   case VNC_ENC_SEEKABLE_ZRLE: case VNC_ENC_SHARED_FB:
      return TRUE;
   default:
      return FALSE;
   }
}

Bool VNC_IsZRKEncoding(int32 e)
{
   return e == VNC_ENC_ROP_FILL || e == VNC_ENC_SHARED_FB ||
          (e >= VNC_ZRK(0x10) && e <= VNC_ZRK(0x12)) ||
          (e >= VNC_ZRK(0x64) && e <= VNC_ZRK(0x77));
}

Bool VNC_IsZRKCursorEncoding(int32 e)
{
   return e >= VNC_ZRK(0x64) && e <= VNC_ZRK(0x66);
}

const char *VNC_ClientMessageName(uint8 type)
{
   static const char *const names[] = {"SetPixelFormat", "FixColorMapEntries",
                                       "SetEncodings",   "UpdateRequest",
                                       "KeyEvent",       "PointerEvent",
                                       "ClientCutText"};
   if (type < 7) {
      return names[type];
   }
   return type == 127 ? "ZRKCliMessage" : "[UNKNOWN]";
}

const char *VNC_ServerMessageName(uint8 type)
{
   static const char *const names[] = {"FramebufferUpdate", "SetColorMapEntries",
                                       "RingBell", "ServerCutText"};
   if (type < 4) {
      return names[type];
   }
   return type == 127 ? "ZRKSrvMessage" : "[UNKNOWN]";
}

Bool VNC_ModeToPixelFormat(const MKSModeInfo *mode, VNCPixelFormat *pf)
{
   *pf = VNCPixelFormat{};
   pf->bitsPerPixel = (uint8)mode->bpp;
   pf->depth = (uint8)(mode->depth < 8 ? 8 : mode->depth);
   pf->bigEndian = 0;
   pf->trueColor = mode->kind == MKS_MODE_KIND_TRUECOLOR;
   if (!pf->trueColor) {
      return TRUE;
   }
   for (const DepthRow &r : kDepths) {
      if (r.depth == mode->depth) {
         pf->redMax = r.rmax;
         pf->greenMax = r.gmax;
         pf->blueMax = r.bmax;
         pf->redShift = r.rs;
         pf->greenShift = r.gs;
         pf->blueShift = r.bs;
         return TRUE;
      }
   }
   return FALSE;
}

Bool VNC_PixelFormatToMode(const VNCPixelFormat *pf, MKSModeInfo *mode)
{
   if (pf->bigEndian) {
      return FALSE;
   }
   mode->bpp = pf->bitsPerPixel;
   mode->depth = pf->depth;
   if (pf->trueColor) {
      mode->kind = MKS_MODE_KIND_TRUECOLOR;
      /* Shifts come from the peer: past the pixel they give no bits. */
      auto mask = [](uint32 max, uint32 shift) { return shift < 32 ? max << shift : 0u; };
      mode->redMask = mask(pf->redMax, pf->redShift);
      mode->greenMask = mask(pf->greenMax, pf->greenShift);
      mode->blueMask = mask(pf->blueMax, pf->blueShift);
      return TRUE;
   }
   if (pf->depth != 8) {
      return FALSE;
   }
   mode->kind = MKS_MODE_KIND_COLORMAPPED;
   mode->redMask = mode->greenMask = mode->blueMask = 255;
   return TRUE;
}

VNCError VNC_CheckPixelFormat(const VNCPixelFormat *pf)
{
   if (pf->depth <= 8 && pf->bitsPerPixel == 8) {
      if (!pf->trueColor) {
         return VNC_SUCCESS;
      }
      if ((pf->redShift == 0 && pf->greenShift == 3 && pf->blueShift == 6) ||
          (pf->redShift == 4 && pf->greenShift == 2 && pf->blueShift == 0)) {
         return VNC_SUCCESS;
      }
      return VNC_INVALID_PIXEL_FORMAT;
   }
   if (!pf->trueColor) {
      return VNC_INVALID_PIXEL_FORMAT;
   }
   bool ok = ((pf->depth == 15 || pf->depth == 16) && pf->bitsPerPixel == 16) ||
             (pf->depth == 24 && (pf->bitsPerPixel == 24 || pf->bitsPerPixel == 32)) ||
             (pf->depth == 32 && pf->bitsPerPixel == 32);
   return ok ? VNC_SUCCESS : VNC_INVALID_PIXEL_FORMAT;
}

void VNC_PixelFormatToWire(const VNCPixelFormat *pf, uint8 w[16])
{
   w[0] = pf->bitsPerPixel;
   w[1] = pf->depth;
   w[2] = pf->bigEndian;
   w[3] = pf->trueColor;
   VNC_Put16(w + 4, pf->redMax);
   VNC_Put16(w + 6, pf->greenMax);
   VNC_Put16(w + 8, pf->blueMax);
   w[10] = pf->redShift;
   w[11] = pf->greenShift;
   w[12] = pf->blueShift;
   w[13] = w[14] = w[15] = 0;
}

void VNC_PixelFormatFromWire(const uint8 w[16], VNCPixelFormat *pf)
{
   pf->bitsPerPixel = w[0];
   pf->depth = w[1];
   pf->bigEndian = w[2];
   pf->trueColor = w[3];
   pf->redMax = (uint16)VNC_Get16(w + 4);
   pf->greenMax = (uint16)VNC_Get16(w + 6);
   pf->blueMax = (uint16)VNC_Get16(w + 8);
   pf->redShift = w[10];
   pf->greenShift = w[11];
   pf->blueShift = w[12];
   pf->pad[0] = pf->pad[1] = pf->pad[2] = 0;
}

Bool VNC_CursorIsMaskable(const SVGACursorData *c)
{
   if (c->type == SVGA_CURSOR_TYPE_ALPHA) {
      return TRUE;
   }
   if (c->type != SVGA_CURSOR_TYPE_COLOR) {
      return FALSE;
   }
   uint64 bytes = uint64((uint64(c->width) * c->u.color.bpp + 31) / 32) * 4 * c->height;
   for (uint64 i = 0; i < bytes; i++) {
      if (c->u.color.andMask[i] & c->u.color.xorMask[i]) {
         return FALSE;
      }
   }
   return TRUE;
}

} // extern "C"
