/*
 * Video overlays of the X11 window backend: each overlay stream of the VNC decoder is
 * shown through an XVideo port of its own, grabbed for the frame's image format, with a
 * colour key the port paints where the guest asked for the video (the server's own
 * painting of the key turned off). Frames go into an XVideo image, through a private
 * shared segment where MIT-SHM is usable.
 *
 * The XVideo requests sit behind X11VideoPortOps, so that a port of another kind (the
 * tests' in-memory one) plugs in where the server's ports do. Main thread; the display
 * of xinfo; an overlay list belongs to its backend and goes with X11Video_Free.
 */
#ifndef X11_VIDEO_H
#define X11_VIDEO_H

#include "mksXlib.h"

#include "mksHostOpsBackend.h"
#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define X11VIDEO_FOURCC(a, b, c, d) \
   ((uint32)(a) | ((uint32)(b) << 8) | ((uint32)(c) << 16) | ((uint32)(d) << 24))
#define X11VIDEO_YV12 X11VIDEO_FOURCC('Y', 'V', '1', '2')
#define X11VIDEO_YUY2 X11VIDEO_FOURCC('Y', 'U', 'Y', '2')
#define X11VIDEO_UYVY X11VIDEO_FOURCC('U', 'Y', 'V', 'Y')

/* An image of a port: its data and planes as the port lays them out. */
typedef struct X11VideoImage {
   void *handle;            /* the port kind's own (an XvImage for the server's) */
   uint32 width, height;
   uint32 dataSize;
   uint32 numPlanes;
   uint32 offsets[3];
   uint32 pitches[3];
   uint8 *data;             /* where frames are copied; NULL until set */
} X11VideoImage;

/* The XVideo requests. Every slot must be set. */
typedef struct X11VideoPortOps {
   const char *name;
   /* A free port of an image adaptor offering the format, grabbed; -1 when none. */
   long (*grabPort)(Window window, uint32 format);
   void (*ungrabPort)(long port);
   /* XV_COLORKEY set (XV_AUTOPAINT_COLORKEY set to 0 first where the port has it);
    * FALSE without XV_COLORKEY or when the port refuses. */
   Bool (*setColorKey)(long port, int32 key);
   /* An image of the format and size: with shm (non-NULL) its data lives there (the
    * segment is attached to the server by the caller); FALSE on failure. */
   Bool (*createImage)(long port, uint32 format, uint32 width, uint32 height,
                       XShmSegmentInfo *shm, X11VideoImage *image);
   void (*destroyImage)(X11VideoImage *image);
   /* Shows the image's data (src rectangle) at the window's dst rectangle. */
   Bool (*putImage)(long port, Window window, GC gc, X11VideoImage *image, Bool shm,
                    int32 sx, int32 sy, uint32 sw, uint32 sh, int32 dx, int32 dy,
                    uint32 dw, uint32 dh);
} X11VideoPortOps;

/* The server's XVideo ports. */
const X11VideoPortOps *X11Video_ServerPorts(void);
/* NULL: the server's ports again. For tests. */
void X11Video_SetPortOps(const X11VideoPortOps *ops);

typedef struct X11VideoOverlays X11VideoOverlays;

/* Shows the frame (or switches its overlay off when its present word is 0); FALSE when
 * it cannot be shown here. */
Bool X11Video_Flush(X11VideoOverlays **list, Window window, GC gc, const MKSVideoFrame *frame);
/* Releases every overlay (ports, images, segments). */
void X11Video_Free(X11VideoOverlays **list);

#ifdef __cplusplus
}
#endif

#endif /* X11_VIDEO_H */
