/*
 * The VNC decoder: the client side of a VNC stream from the VM process or any RFB 3.8
 * server. It parses ServerInit and every server message, draws rectangle pixels
 * straight into a frame buffer its owner supplies, and reports everything else through
 * a table of callbacks. It never reads a socket: it asks its owner for an exact number
 * of bytes through slot read and continues when the owner calls VNCDecode_DataReady.
 *
 * The owner keeps the frame buffer; the decoder only writes inside it (every rectangle
 * is checked against the mode before its payload is read, and a mode that does not fit
 * the buffer is refused). Raw pixels are asked for straight into the frame buffer's
 * rows, so a buffer replaced while a read is outstanding stays valid until that read is
 * delivered. Records handed to callbacks stay the decoder's unless a slot
 * says otherwise. After an error has gone through slot error the decoder asks for no
 * more input. Single-threaded.
 */
#ifndef VNC_DECODE_H
#define VNC_DECODE_H

#include "vnc.h"
#include "growBuf.h"
#include "region.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VNCDecoder VNCDecoder;

/* Each slot gets the user data first; an empty slot is skipped unless noted. */
typedef struct VNCDecodeCallbacks {
   /* Deliver exactly count bytes into buffer, then call VNCDecode_DataReady. Required. */
   void (*read)(void *user, uint8 *buffer, uint32 count);
   /* The stream is broken; no more input is asked for. Required for Start. */
   void (*error)(void *user, VNCError code);
   /* A new mode; the owner calls VNCDecode_SetMode when it accepts it. Required when a
    * mode change arrives. */
   void (*modeChange)(void *user, uint32 width, uint32 height, const VNCPixelFormat *pf,
                      uint32 bytesPerLine);
   void (*desktopSize)(void *user, uint32 width, uint32 height);
   void (*serverInit)(void *user, uint32 width, uint32 height, const VNCPixelFormat *pf,
                      const char *name, uint32 nameLength);
   /* entries: three 16-bit fields (red, green, blue) holding 8-bit values each. */
   void (*colormap)(void *user, const uint16 *entries, uint32 first, uint32 end);
   void (*cursorPosition)(void *user, uint32 x, uint32 y);
   /* The record (or none) stays the decoder's until the next definition. */
   void (*defineCursor)(void *user, const SVGACursorData *cursor);
   void (*cursorState)(void *user, uint32 flags);
   void (*typematicInfo)(void *user, uint32 enabled, uint32 delay, uint32 rate);
   void (*cutText)(void *user, const char *text, uint32 length);
   void (*ledState)(void *user, uint32 state);
   void (*vmState)(void *user, uint32 state);
   /* Pixels of the rectangle changed in the frame buffer. */
   void (*rectUpdated)(void *user, uint32 x, uint32 y, uint32 width, uint32 height);
   void (*sharedFBRect)(void *user, uint32 x, uint32 y, uint32 width, uint32 height);
   void (*sharedFBInfo)(void *user, uint32 size, uint32 kind, uint32 handleLength,
                        const uint8 *handle);
   /* Empty: the decoder copies inside the frame buffer itself. */
   void (*copyRect)(void *user, uint32 srcX, uint32 srcY, uint32 x, uint32 y,
                    uint32 width, uint32 height);
   /* Empty: the decoder fills in the frame buffer itself. */
   void (*ropFillRect)(void *user, uint32 color, uint32 rop, uint32 x, uint32 y,
                       uint32 width, uint32 height);
   void (*tuvexWindowRect)(void *user, uint32 id, int32 x, int32 y, uint32 width,
                           uint32 height);
   /* The region (or none) passes to the slot, which frees it with miRegionFree. */
   void (*tuvexWindowRegion)(void *user, uint32 id, miRegion *region);
   void (*tuvexWindowState)(void *user, uint32 id, uint32 state);
   /* The title bytes and their NUL, borrowed for the call. */
   void (*tuvexWindowTitle)(void *user, uint32 id, const GrowBuf *title);
   void (*tuvexZOrder)(void *user, const uint32 *ids, uint32 count);
   void (*updateComplete)(VNCDecoder *decoder, void *user);
   void (*tuvexWindowAttr)(void *user, uint32 id, uint32 attribute, uint32 value);
   void (*tuvexWindowType)(void *user, uint32 id, uint32 type);
   void (*tuvexWindowIcon)(void *user, uint32 id, uint32 icon);
   void (*tuvexWindowDesktop)(void *user, uint32 id, uint32 desktop);
   void (*tuvexActiveDesktop)(void *user, uint32 desktop);
   /* data none and length 0 when the stream ended. */
   void (*videoFrame)(void *user, uint32 streamId, uint32 colorKey, const uint8 *data,
                      uint32 length, uint32 format, uint32 frameWidth, uint32 frameHeight,
                      uint32 x, uint32 y, uint32 width, uint32 height);
} VNCDecodeCallbacks;

#define VNC_DECODE_START_SERVER_INIT 0
#define VNC_DECODE_START_MESSAGE 1

VNCError VNCDecode_Create(VNCDecoder **decoder);
void VNCDecode_Destroy(VNCDecoder *decoder);
VNCError VNCDecode_SetCallbacks(VNCDecoder *decoder, const VNCDecodeCallbacks *table);
VNCError VNCDecode_SetFrameBuffer(VNCDecoder *decoder, uint8 *address, uint64 length);
VNCError VNCDecode_Start(VNCDecoder *decoder, void *user, uint32 flags);
VNCError VNCDecode_DataReady(VNCDecoder *decoder);
VNCError VNCDecode_GetEncodings(VNCDecoder *decoder, int32 *list, uint32 *count);
/* 198 when the mode does not fit the frame buffer; 189 for an unusable pixel size. */
VNCError VNCDecode_SetMode(VNCDecoder *decoder, const MKSModeInfo *mode);
void VNCDecode_SetID(VNCDecoder *decoder, int32 id);
int32 VNCDecode_GetID(const VNCDecoder *decoder);
void VNCDecode_FreeCursor(SVGACursorData *cursor);

#ifdef __cplusplus
}
#endif

#endif /* VNC_DECODE_H */
