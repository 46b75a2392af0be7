/*
 * The VNC encoder: the server side of one VNC client connection. Its owner (a display
 * backend: the server backend for a live client, the movie backend for a recording)
 * tells it what happened to the screen, the cursor and the keyboard, and hands it the
 * client's SetEncodings list. It remembers what is still to be sent as regions and
 * flags, and VNCEncode_PumpUpdates builds one FramebufferUpdate (plus any pending
 * server messages) and gives the bytes to the owner's write callback, which takes the
 * heap block and frees it with free(). It never touches a socket and keeps no thread.
 *
 * VNCEncode_ParseClientMessage is the server's reader of client messages: it parses one
 * message from a byte range and applies what belongs to the encoder (SetEncodings),
 * reporting the rest to the caller.
 *
 * Pixels are read from the address given with VNCEncode_SetSharedFBInfo (the first
 * pixel of the screen, laid out as the current mode says). A cursor definition is
 * borrowed: the caller keeps it valid while it is set.
 */
#ifndef VNC_ENCODE_H
#define VNC_ENCODE_H

#include "vnc.h"
#include "growBuf.h"
#include "region.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VNCEncoder VNCEncoder;

typedef void (*VNCEncodeWriteFn)(void *data, void *buffer, size_t length);

/* The frame-buffer description (a 64-bit layout in memory only). */
typedef struct VNCSharedFBInfo {
   uint8 *address;      /* first pixel, read by the rectangle encoders */
   uint32 size;         /* bytes of the shared memory, sent by SharedFBInfo */
   uint32 reserved1;    /* stored only */
   int32 shmId;         /* System V segment id; -1: no shared frame buffer */
   uint32 reserved2;    /* stored only */
} VNCSharedFBInfo;

/* One window-tracker change. */
typedef struct TuvexWindowChange {
   uint32 type;   /* 0 none ... 11 active desktop */
   uint32 id;     /* window id; the count for type 5; the desktop for type 11 */
   union {
      struct { int32 x1, y1, x2, y2; } rect;   /* type 1 */
      const miRegion *region;                  /* type 3, may be none */
      const GrowBuf *title;                    /* type 4: text and its NUL */
      const uint32 *ids;                       /* type 5 */
      uint32 value;                            /* types 6, 8, 9, 10 */
      struct { uint32 attribute, value; } attr; /* type 7 */
   } u;
} TuvexWindowChange;

typedef void (*TuvexWindowUpdateFn)(void *clientData, const TuvexWindowChange *change);

/*
 * The window tracker the encoder drives for clients that accept the window
 * extensions. The tracker comes from elsewhere; until one is installed with
 * VNCEncode_SetWindowTracker, window updates answer 204.
 */
typedef struct VNCWindowTrackerOps {
   const char *name;
   /* Make an empty tracker reporting through update; none when memory runs out. */
   void *(*create)(TuvexWindowUpdateFn update);
   /* Free the tracker and its window table. */
   void (*destroy)(void *tracker);
   /* Apply one change record. */
   void (*applyUpdate)(void *tracker, const TuvexWindowChange *change);
   /* Report pending changes (flags bit 0) or the whole state through update. */
   void (*requestUpdates)(void *tracker, uint32 flags, void *clientData);
} VNCWindowTrackerOps;

void VNCEncode_SetWindowTracker(const VNCWindowTrackerOps *ops);

/* A video overlay frame. */
typedef struct VNCVideoFrame {
   uint32 streamId;
   const uint8 *data;
   Bool enabled;
   uint32 flags;            /* bit 0: colour key valid */
   uint32 format;           /* FourCC, first character in the low byte */
   uint32 colorKey;
   uint32 dataSize;
   uint32 width, height;    /* of the frame */
   int32 srcX, srcY, srcWidth, srcHeight;
   int32 dstX, dstY, dstWidth, dstHeight;
   uint32 pitchY, pitchUV;
} VNCVideoFrame;

#define VNC_FOURCC(a, b, c, d) \
   ((uint32)(a) | ((uint32)(b) << 8) | ((uint32)(c) << 16) | ((uint32)(d) << 24))

enum {
   VNC_PUMP_INCREMENTAL = 0, VNC_PUMP_FULL = 1, VNC_PUMP_FULL_STATE = 2,
   VNC_PUMP_KEYBOARD_ONLY = 3,
};

#define VNC_XY(x, y) ((uint32)(x) | ((uint32)(y) << 16))

VNCError VNCEncode_Create(VNCEncoder **encoder, const char *name, VNCEncodeWriteFn write,
                          void *data);
void VNCEncode_Destroy(VNCEncoder *encoder);
void VNCEncode_SetID(VNCEncoder *encoder, int32 id);
int32 VNCEncode_GetID(const VNCEncoder *encoder);

VNCError VNCEncode_SetEncodings(VNCEncoder *encoder, const int32 *list, uint32 count);
Bool VNCEncode_ClientSupportsVideoOverlay(const VNCEncoder *encoder);
Bool VNCEncode_ClientSupportsZYUVOverlay(const VNCEncoder *encoder);
Bool VNCEncode_ClientSupportsServerPush(const VNCEncoder *encoder);
Bool VNCEncode_ClientSupportsModeChange(const VNCEncoder *encoder);
Bool VNCEncode_ClientSupportsModeChange2(const VNCEncoder *encoder);
Bool VNCEncode_ClientSupportsPointerTypeChange(const VNCEncoder *encoder);
Bool VNCEncode_ClientSupportsTuvex(const VNCEncoder *encoder);
Bool VNCEncode_ClientSupports(const VNCEncoder *encoder, uint32 index);

VNCError VNCEncode_SetMode(VNCEncoder *encoder, const MKSModeInfo *mode, Bool announce);
VNCError VNCEncode_SetSharedFBInfo(VNCEncoder *encoder, const VNCSharedFBInfo *info);
VNCError VNCEncode_SendServerInit(VNCEncoder *encoder);
VNCError VNCEncode_UpdateRect(VNCEncoder *encoder, uint32 xy, uint32 wh);
VNCError VNCEncode_ROPFillRect(VNCEncoder *encoder, uint32 color, uint32 rop, uint32 xy,
                               uint32 wh);
VNCError VNCEncode_CopyRect(VNCEncoder *encoder, uint32 srcX, uint32 srcY, uint32 rop,
                            uint32 xy, uint32 wh);
VNCError VNCEncode_SetColormap(VNCEncoder *encoder, const uint16 *entries, uint32 count);
VNCError VNCEncode_GetPendingArea(VNCEncoder *encoder, uint64 *area);

VNCError VNCEncode_DefineCursor(VNCEncoder *encoder, const SVGACursorData *cursor);
VNCError VNCEncode_ShowCursor(VNCEncoder *encoder, int32 x, int32 y);
VNCError VNCEncode_HideCursor(VNCEncoder *encoder);
VNCError VNCEncode_SetCursorPosition(VNCEncoder *encoder, int32 x, int32 y);
VNCError VNCEncode_WarpCursor(VNCEncoder *encoder, int32 x, int32 y);
VNCError VNCEncode_SetCursorFlag(VNCEncoder *encoder, Bool absolute);
VNCError VNCEncode_SetTypematicInfo(VNCEncoder *encoder, Bool enabled, uint32 delay,
                                    uint32 rate);
VNCError VNCEncode_SetLEDState(VNCEncoder *encoder, uint32 state);
VNCError VNCEncode_SetVMStateBits(VNCEncoder *encoder, uint32 bits, Bool on);
VNCError VNCEncode_Bell(VNCEncoder *encoder);
VNCError VNCEncode_SetCutText(VNCEncoder *encoder, const char *text, uint32 length);

VNCError VNCEncode_VideoFlush(VNCEncoder *encoder, const VNCVideoFrame *frame);
VNCError VNCEncode_TuvexUpdate(VNCEncoder *encoder, const TuvexWindowChange *change);

VNCError VNCEncode_PumpUpdates(VNCEncoder *encoder, uint32 xy, uint32 wh, uint32 kind,
                               uint32 *rectCount, uint32 *byteCount);

/* Rectangle encoders: append one rectangle for the box to out. */
VNCError VNCEncodeRawRect(VNCEncoder *encoder, const miRegionBox *box, GrowBuf *out);
VNCError VNCEncodeSharedFBRect(VNCEncoder *encoder, const miRegionBox *box, GrowBuf *out);
VNCError VNCEncodeHextileRect(VNCEncoder *encoder, const miRegionBox *box, GrowBuf *out);
VNCError VNCEncodeZRLERect(VNCEncoder *encoder, const miRegionBox *box, GrowBuf *out);
VNCError VNCEncodeSeekableZRLERect(VNCEncoder *encoder, const miRegionBox *box,
                                   GrowBuf *out);

/* What one client message asked for, besides what the encoder applied itself. */
typedef struct VNCClientMessage {
   uint8 type;
   VNCPixelFormat pixelFormat;               /* SetPixelFormat */
   uint8 incremental;                        /* UpdateRequest */
   uint16 x, y, width, height;               /* UpdateRequest */
   uint8 down;                               /* KeyEvent, scan-code event */
   uint32 key;                               /* keysym, or scan code (subtype 0) */
   uint8 buttons;                            /* PointerEvent */
   uint8 subtype;                            /* ZRKCliMessage */
   int32 px, py, pz, wheel;                  /* pointer (wheel negated back) */
   uint16 buttonMask, flags;
   const char *text;                         /* ClientCutText, inside the input */
   uint32 textLength;
} VNCClientMessage;

/*
 * Parses one client message at the start of [data, data + length). 186 with the bytes
 * used in *used; 199 when more bytes are needed (*used the total wanted when known, else
 * 0); any other code breaks the connection. SetEncodings goes to the encoder.
 */
VNCError VNCEncode_ParseClientMessage(VNCEncoder *encoder, const uint8 *data,
                                      size_t length, size_t *used, VNCClientMessage *msg);

#ifdef __cplusplus
}
#endif

#endif /* VNC_ENCODE_H */
