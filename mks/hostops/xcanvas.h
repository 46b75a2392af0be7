/*
 * The X image canvas: an XImage laid over frame-buffer memory, so that any rectangle
 * of it can be put into a window, through the server's shared-memory extension when
 * the server can read the segment, else over the connection. The memory (private
 * anonymous, or System V shared memory marked for removal at once) is the guest store's
 * allocation handle and outlives the canvases laid over it. Creation falls back from
 * shared to plain images; once the server fails to attach a segment, shared memory is
 * off for the whole display. Main thread, display of xinfo.
 */
#ifndef MKS_XCANVAS_H
#define MKS_XCANVAS_H


#include "mksXlib.h"
#include "mksHostOpsInt.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
   XCANVAS_MEM_ANON = 1,
   XCANVAS_MEM_NAMED = 2,   /* refused */
   XCANVAS_MEM_SYSV = 3,
};

enum {
   XCANVAS_SHM_IMAGE = 1,
   XCANVAS_PLAIN_IMAGE = 2,
   XCANVAS_HANDMADE_IMAGE = 3,
};

typedef struct XCanvas {
   XImage *image;
   int kind;
   Drawable owner;
   XCanvasMemory *memory;
   XShmSegmentInfo *shmInfo;
   uint32 width, height;
   uint32 bytesPerLine;
   uint32 xOffset, yOffset;
} XCanvas;

XCanvas *XCanvas_CreateForStore(uint32 width, uint32 height, uint32 bytesPerLine,
                                uint32 byteOffset, XCanvasMemory *memory, Drawable owner);
XCanvas *XCanvas_CreateForImage(uint32 width, uint32 height, uint32 bytesPerLine,
                                uint32 byteOffset, Bool useShm, Drawable owner);
/* TRUE when the put went through shared memory: sync before the memory changes. */
Bool XCanvas_Put(XCanvas *canvas, Drawable drawable, GC gc, int srcX, int srcY, int dstX,
                 int dstY, uint32 width, uint32 height);
void XCanvas_Free(XCanvas *canvas, Bool freeMemory);
/* The image accepted as it is: LSBFirst or 8 bpp, the display's depth and bpp. */
Bool XCanvas_CheckImage(const XImage *image, uint32 bytesPerLine);

#ifdef __cplusplus
}
#endif

#endif /* MKS_XCANVAS_H */
