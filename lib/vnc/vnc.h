/*
 * The VNC wire format shared by the encoder, the rectangle encoders and the decoder:
 * RFB 3.8 messages extended by this system's own encodings, pseudo-encodings and one
 * message type in each direction; encoding numbers with their capability indexes and
 * names; pixel-format conversion and the acceptance rule; the result codes every VNC
 * operation returns.
 *
 * Nothing here allocates except VNC_ErrorString's text for unknown codes, which lives
 * in one shared static buffer.
 */
#ifndef VNC_H
#define VNC_H

#include "vm_basic_types.h"
#include "mksModeInfo.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum VNCError {
   VNC_SUCCESS = 186,
   VNC_INVALID_PIXEL_FORMAT = 188,
   VNC_INVALID_MODE = 189,
   VNC_DEPRECATED_MESSAGE = 190,
   VNC_UNSUPPORTED_MESSAGE = 191,
   VNC_TOO_MANY_ENCODINGS = 192,
   VNC_TOO_MUCH_CUT_TEXT = 193,
   VNC_UNSUPPORTED_MODE_CHANGE = 194,
   VNC_OUT_OF_MEMORY = 195,
   VNC_INVALID_COLORMAP = 196,
   VNC_INVALID_BOUNDS = 197,
   VNC_BUFFER_TOO_SMALL = 198,
   VNC_IN_PROGRESS = 199,
   VNC_NOT_CONFIGURED = 200,
   VNC_COPY_UNSUPPORTED = 201,
   VNC_FILL_UNSUPPORTED = 202,
   VNC_RECONNECT_FAILED = 203,
   VNC_NO_TUVEX = 204,
   VNC_NO_VIDEO_STREAM = 205,
   VNC_VIDEO_FORMAT_UNSUPPORTED = 206,
} VNCError;

const char *VNC_ErrorString(VNCError code);

#define VNC_ZRK(n) ((int32)(0x4B525A00u + (n)))

enum {
   VNC_ENC_RAW = 0,
   VNC_ENC_COPYRECT = 1,
   VNC_ENC_RRE = 2,
   VNC_ENC_CORRE = 4,
   VNC_ENC_HEXTILE = 5,
   VNC_ENC_ZLIB = 6,
   VNC_ENC_TIGHT = 7,
   VNC_ENC_ZLIBHEX = 8,
   VNC_ENC_TRLE = 15,
   VNC_ENC_ZRLE = 16,
   VNC_ENC_ZYWRLE = 17,
   VNC_ENC_CURSOR = -239,
   VNC_ENC_DESKTOP_SIZE = -223,
   VNC_ENC_POINTER_TYPE_CHANGE = -257,
   VNC_ENC_ROP_FILL = VNC_ZRK(0x00),
   VNC_ENC_SHARED_FB = VNC_ZRK(0x01),
   VNC_ENC_SEEKABLE_ZRLE = VNC_ZRK(0x10),
   VNC_ENC_ZYUV_OVERLAY = VNC_ZRK(0x11),
   VNC_ENC_YUV_OVERLAY = VNC_ZRK(0x12),
   VNC_ENC_DEFINE_CURSOR = VNC_ZRK(0x64),
   VNC_ENC_CURSOR_STATE = VNC_ZRK(0x65),
   VNC_ENC_CURSOR_POSITION = VNC_ZRK(0x66),
   VNC_ENC_TYPEMATIC = VNC_ZRK(0x67),
   VNC_ENC_LED_STATE = VNC_ZRK(0x68),
   VNC_ENC_MODE_CHANGE = VNC_ZRK(0x69),
   VNC_ENC_VM_STATE = VNC_ZRK(0x6A),
   VNC_ENC_SHARED_FB_INFO = VNC_ZRK(0x6B),
   VNC_ENC_TUVEX_WINDOW_RECT = VNC_ZRK(0x6C),
   VNC_ENC_TUVEX_WINDOW_REGION = VNC_ZRK(0x6D),
   VNC_ENC_TUVEX_WINDOW_TITLE = VNC_ZRK(0x6E),
   VNC_ENC_TUVEX_ZORDER = VNC_ZRK(0x6F),
   VNC_ENC_MODE_CHANGE2 = VNC_ZRK(0x70),
   VNC_ENC_TUVEX_WINDOW_STATE = VNC_ZRK(0x71),
   VNC_ENC_SERVER_PUSH = VNC_ZRK(0x72),
   VNC_ENC_TUVEX_WINDOW_ATTR = VNC_ZRK(0x73),
   VNC_ENC_TUVEX_WINDOW_TYPE = VNC_ZRK(0x74),
   VNC_ENC_TUVEX_WINDOW_ICON = VNC_ZRK(0x75),
   VNC_ENC_TUVEX_WINDOW_DESKTOP = VNC_ZRK(0x76),
   VNC_ENC_TUVEX_ACTIVE_DESKTOP = VNC_ZRK(0x77),
};

/* Capability indexes: bit positions of the encoder's capability set. */
enum {
   VNC_IDX_RAW = 0, VNC_IDX_COPYRECT, VNC_IDX_RRE, VNC_IDX_CORRE, VNC_IDX_HEXTILE,
   VNC_IDX_ZLIB, VNC_IDX_TIGHT, VNC_IDX_ZLIBHEX, VNC_IDX_TRLE, VNC_IDX_ZRLE,
   VNC_IDX_ZYWRLE, VNC_IDX_CURSOR, VNC_IDX_DESKTOP_SIZE, VNC_IDX_POINTER_TYPE_CHANGE,
   VNC_IDX_ROP_FILL, VNC_IDX_SHARED_FB, VNC_IDX_SEEKABLE_ZRLE, VNC_IDX_ZYUV_OVERLAY,
   VNC_IDX_YUV_OVERLAY, VNC_IDX_DEFINE_CURSOR, VNC_IDX_CURSOR_STATE,
   VNC_IDX_CURSOR_POSITION, VNC_IDX_TYPEMATIC, VNC_IDX_LED_STATE, VNC_IDX_MODE_CHANGE,
   VNC_IDX_VM_STATE, VNC_IDX_SHARED_FB_INFO, VNC_IDX_TUVEX_WINDOW_RECT,
   VNC_IDX_TUVEX_WINDOW_REGION, VNC_IDX_TUVEX_WINDOW_TITLE, VNC_IDX_TUVEX_ZORDER,
   VNC_IDX_MODE_CHANGE2, VNC_IDX_TUVEX_WINDOW_STATE, VNC_IDX_SERVER_PUSH,
   VNC_IDX_TUVEX_WINDOW_ATTR, VNC_IDX_TUVEX_WINDOW_TYPE, VNC_IDX_TUVEX_WINDOW_ICON,
   VNC_IDX_TUVEX_WINDOW_DESKTOP, VNC_IDX_TUVEX_ACTIVE_DESKTOP,
   VNC_IDX_UNKNOWN = 39,
};

uint32 VNC_EncodingIndex(int32 encoding);
const char *VNC_EncodingName(int32 encoding);
Bool VNC_IsPreferableEncoding(int32 encoding);
Bool VNC_IsZRKEncoding(int32 encoding);
Bool VNC_IsZRKCursorEncoding(int32 encoding);
const char *VNC_ClientMessageName(uint8 type);
const char *VNC_ServerMessageName(uint8 type);

/* Client to server message types. */
enum {
   VNC_CLI_SET_PIXEL_FORMAT = 0, VNC_CLI_FIX_COLORMAP = 1, VNC_CLI_SET_ENCODINGS = 2,
   VNC_CLI_UPDATE_REQUEST = 3, VNC_CLI_KEY_EVENT = 4, VNC_CLI_POINTER_EVENT = 5,
   VNC_CLI_CUT_TEXT = 6, VNC_CLI_ZRK = 127,
};
/* Server to client message types. */
enum {
   VNC_SRV_FB_UPDATE = 0, VNC_SRV_SET_COLORMAP = 1, VNC_SRV_BELL = 2,
   VNC_SRV_CUT_TEXT = 3, VNC_SRV_ZRK = 127,
};

#define VNC_MAX_ENCODINGS 1024
#define VNC_MAX_CUT_TEXT 0x100000u
#define VNC_NUM_ANNOUNCED_ENCODINGS 30

/* Pixel format as it lies on the wire (16 bytes, multi-byte fields big-endian). */
typedef struct VNCPixelFormat {
   uint8 bitsPerPixel;
   uint8 depth;
   uint8 bigEndian;
   uint8 trueColor;
   uint16 redMax, greenMax, blueMax;   /* host order in this record */
   uint8 redShift, greenShift, blueShift;
   uint8 pad[3];
} VNCPixelFormat;

Bool VNC_ModeToPixelFormat(const MKSModeInfo *mode, VNCPixelFormat *pf);
Bool VNC_PixelFormatToMode(const VNCPixelFormat *pf, MKSModeInfo *mode);
/* The acceptance rule: VNC_SUCCESS or VNC_INVALID_PIXEL_FORMAT. */
VNCError VNC_CheckPixelFormat(const VNCPixelFormat *pf);
void VNC_PixelFormatToWire(const VNCPixelFormat *pf, uint8 wire[16]);
void VNC_PixelFormatFromWire(const uint8 wire[16], VNCPixelFormat *pf);

/* The 30 encodings this system's decoder announces, in order. */
extern const int32 VNC_AnnouncedEncodings[VNC_NUM_ANNOUNCED_ENCODINGS];

Bool VNC_CursorIsMaskable(const SVGACursorData *cursor);

/* Byte order helpers for the wire. */
static inline void VNC_Put16(uint8 *p, uint32 v) { p[0] = (uint8)(v >> 8); p[1] = (uint8)v; }
static inline void VNC_Put32(uint8 *p, uint32 v)
{
   p[0] = (uint8)(v >> 24); p[1] = (uint8)(v >> 16); p[2] = (uint8)(v >> 8); p[3] = (uint8)v;
}
static inline uint32 VNC_Get16(const uint8 *p) { return ((uint32)p[0] << 8) | p[1]; }
static inline uint32 VNC_Get32(const uint8 *p)
{
   return ((uint32)p[0] << 24) | ((uint32)p[1] << 16) | ((uint32)p[2] << 8) | p[3];
}

#ifdef __cplusplus
}
#endif

#endif /* VNC_H */
