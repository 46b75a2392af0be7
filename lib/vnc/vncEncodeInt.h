/*
 * The encoder record, shared by the encoder and its rectangle encoders.
 */
#ifndef VNC_ENCODE_INT_H
#define VNC_ENCODE_INT_H

#include <zlib.h>

#include "vncEncode.h"

struct VNCVideoStream {
   VNCVideoStream *next;
   uint32 id;
   bool pending, reset, removed;
   uint32 format;
   uint16 width, height;
   uint32 colorKey;
   uint32 bufferSize, dataLength;
   uint8 *data;
   int32 x1, y1, x2, y2;
   uint32 words[4];
};

struct VNCEncoder {
   int32 id;
   VNCEncodeWriteFn write;
   void *writeData;
   char *name;
   uint64 caps;          /* one bit per capability index */
   uint32 preferred;     /* capability index, 39 for none */
   MKSModeInfo mode;
   VNCSharedFBInfo fb;
   bool modeChangePending, lineLengthChanged, pixelFormatUnchanged, sharedFBInfoPending;
   miRegion update;      /* U */
   miRegion copy;        /* C */
   int32 copyDx, copyDy;
   bool bellPending;
   const SVGACursorData *cursor;
   int32 cursorX, cursorY;
   bool cursorAbsolute, cursorWarped, cursorSoftware, cursorPositionPending,
      cursorDefinitionPending, cursorStatePending, cursorVisible;
   miRegion cursorArea;  /* A */
   bool typematicPending, typematicEnabled;
   uint32 typematicDelay, typematicRate;
   bool cutTextPending;
   uint8 *cutText;
   uint32 cutTextSize;
   bool ledPending;
   uint32 ledState;
   uint16 palette[256][3];
   uint32 paletteCount;
   bool palettePending;
   uint32 paletteFirst, paletteLast;
   uint32 hextileBg;
   bool hextileBgValid;
   z_stream zrle;
   bool zrleInit, zrleReset;
   uint8 *zrleWork;
   size_t zrleWorkSize;
   uint16 vmState;
   bool vmStatePending;
   void *tracker;
   uint32 trackerCount;   /* pseudo-rectangles added by the tracker in this pump */
   GrowBuf *trackerOut;
   VNCVideoStream *streams;
   z_stream video;
   bool videoInit;
   int videoLevel;
};

static inline bool VNCEncodeHas(const VNCEncoder *e, uint32 index)
{
   return index < 64 && ((e->caps >> index) & 1);
}

/* Appends that fail mark the update being built as failed. */
extern thread_local bool vncEncodeAppendFailed;
static inline bool VNCEncodeAppend(GrowBuf *out, const void *p, size_t n)
{
   if (!GrowBuf_Append(out, p, n)) {
      vncEncodeAppendFailed = true;
      return false;
   }
   return true;
}

/* Appends a 12-byte rectangle header. */
bool VNCEncodeHeader(GrowBuf *out, uint32 x, uint32 y, uint32 w, uint32 h, int32 enc);
VNCError VNCEncodeRect(VNCEncoder *e, const miRegionBox *box, GrowBuf *out);
VNCError VNCEncodeROPFillRect(VNCEncoder *e, const miRegionBox *box, GrowBuf *out);

#endif /* VNC_ENCODE_INT_H */
