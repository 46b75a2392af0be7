/*
 * Video overlays of the X11 window backend: one XVideo port per overlay stream.
 */
#include "x11Video.h"

#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include "hostinfo.h"
#include "log.h"
#include "preference.h"
#include "vm_assert.h"
#include "xinfo.h"

struct X11VideoOverlays {
   X11VideoOverlays *next;
   uint32 id;
   long port;               /* -1: none */
   uint32 format;
   int32 colorKey;
   Bool hasImage;
   X11VideoImage image;
   XShmSegmentInfo shm;     /* shmid -1: none */
   Bool shmAttached;
   uint8 *ownData;          /* the image's data when it is not in a segment */
   Bool frameData;          /* the frame's data is put as it is */
   int32 dstX, dstY;
   uint32 dstWidth, dstHeight;
   /* The last refusal: no port for this format in this window, asked again after a while. */
   Bool refused;
   uint32 refusedFormat;
   Window refusedWindow;
   VmTimeType refusedAt;
};

namespace {

/*
 * A server with the extension may still offer no port for a format (a virtual server has
 * no adaptors at all), and asking costs a round trip per frame while the convert filter
 * shows the frames instead: a refused stream asks again only after this long.
 */
constexpr VmTimeType kPortRetryUS = 1000000;

/* ---- the server's ports ---- */

Display *
Dpy()
{
   return XInfo_Usable() ? gXInfo.display : nullptr;
}

long
ServerGrabPort(Window window, uint32 format)
{
   Display *d = Dpy();
   unsigned int n = 0;
   XvAdaptorInfo *ai = nullptr;
   if (d == nullptr || XvQueryAdaptors(d, window, &n, &ai) != Success) {
      return -1;
   }
   long port = -1;
   for (unsigned int i = 0; i < n && port < 0; i++) {
      if ((ai[i].type & XvImageMask) == 0) {
         continue;
      }
      int nf = 0;
      XvImageFormatValues *f = XvListImageFormats(d, ai[i].base_id, &nf);
      bool offered = false;
      for (int k = 0; k < nf && !offered; k++) {
         offered = (uint32)f[k].id == format;
      }
      if (f != nullptr) {
         XFree(f);
      }
      for (unsigned long p = 0; offered && p < ai[i].num_ports && port < 0; p++) {
         if (XvGrabPort(d, ai[i].base_id + p, CurrentTime) == Success) {
            port = (long)(ai[i].base_id + p);
         }
      }
   }
   XvFreeAdaptorInfo(ai);
   return port;
}

void
ServerUngrabPort(long port)
{
   if (Display *d = Dpy()) {
      XvUngrabPort(d, (XvPortID)port, CurrentTime);
   }
}

Bool
ServerSetColorKey(long port, int32 key)
{
   Display *d = Dpy();
   int n = 0;
   XvAttribute *attrs = d != nullptr ? XvQueryPortAttributes(d, (XvPortID)port, &n) : nullptr;
   bool hasKey = false, hasAutopaint = false;
   for (int i = 0; i < n; i++) {
      hasKey |= strcmp(attrs[i].name, "XV_COLORKEY") == 0;
      hasAutopaint |= strcmp(attrs[i].name, "XV_AUTOPAINT_COLORKEY") == 0;
   }
   if (attrs != nullptr) {
      XFree(attrs);
   }
   if (!hasKey) {
      return FALSE;
   }
   if (hasAutopaint &&
       XvSetPortAttribute(d, (XvPortID)port, XInternAtom(d, "XV_AUTOPAINT_COLORKEY", False),
                          0) != Success) {
      return FALSE;
   }
   return XvSetPortAttribute(d, (XvPortID)port, XInternAtom(d, "XV_COLORKEY", False), key) ==
          Success;
}

Bool
ServerCreateImage(long port, uint32 format, uint32 width, uint32 height,
                  XShmSegmentInfo *shm, X11VideoImage *image)
{
   Display *d = Dpy();
   if (d == nullptr) {
      return FALSE;
   }
   XvImage *xv = shm != nullptr
                    ? XvShmCreateImage(d, (XvPortID)port, (int)format, nullptr, (int)width,
                                       (int)height, shm)
                    : XvCreateImage(d, (XvPortID)port, (int)format, nullptr, (int)width,
                                    (int)height);
   if (xv == nullptr || xv->data_size <= 0 || xv->num_planes < 1 || xv->num_planes > 3) {
      if (xv != nullptr) {
         XFree(xv);
      }
      return FALSE;
   }
   memset(image, 0, sizeof *image);
   image->handle = xv;
   image->width = (uint32)xv->width;
   image->height = (uint32)xv->height;
   image->dataSize = (uint32)xv->data_size;
   image->numPlanes = (uint32)xv->num_planes;
   for (int i = 0; i < xv->num_planes; i++) {
      image->offsets[i] = (uint32)xv->offsets[i];
      image->pitches[i] = (uint32)xv->pitches[i];
   }
   return TRUE;
}

void
ServerDestroyImage(X11VideoImage *image)
{
   XvImage *xv = static_cast<XvImage *>(image->handle);
   if (xv != nullptr) {
      xv->data = nullptr;   /* the data is the caller's */
      XFree(xv);
   }
   image->handle = nullptr;
}

Bool
ServerPutImage(long port, Window window, GC gc, X11VideoImage *image, Bool shm, int32 sx,
               int32 sy, uint32 sw, uint32 sh, int32 dx, int32 dy, uint32 dw, uint32 dh)
{
   Display *d = Dpy();
   XvImage *xv = static_cast<XvImage *>(image->handle);
   if (d == nullptr || xv == nullptr) {
      return FALSE;
   }
   xv->data = reinterpret_cast<char *>(image->data);
   int r = shm ? XvShmPutImage(d, (XvPortID)port, window, gc, xv, sx, sy, sw, sh, dx, dy, dw,
                               dh, True)
               : XvPutImage(d, (XvPortID)port, window, gc, xv, sx, sy, sw, sh, dx, dy, dw, dh);
   return r == Success;
}

const X11VideoPortOps kServerPorts = {
   "XVideo",          ServerGrabPort,     ServerUngrabPort, ServerSetColorKey,
   ServerCreateImage, ServerDestroyImage, ServerPutImage,
};
const X11VideoPortOps *gPorts = &kServerPorts;

/* ---- frames ---- */

/* Rows of each plane and the bytes of one row, by format; 0 planes: not a format here. */
uint32
Planes(uint32 format, uint32 width, uint32 height, uint32 rows[3], uint32 bytes[3])
{
   switch (format) {
   case X11VIDEO_YV12:
      rows[0] = height;
      bytes[0] = width;
      rows[1] = rows[2] = height > 1 ? height / 2 : 0;
      bytes[1] = bytes[2] = width / 2;
      return 3;
   case X11VIDEO_YUY2:
   case X11VIDEO_UYVY:
      rows[0] = height;
      bytes[0] = width * 2;
      return 1;
   default:
      return 0;
   }
}

/*
 * Whether planes laid out one after the other (offsets given, or following each other)
 * with these pitches hold the frame's rows inside size bytes, each row within its pitch.
 */
bool
PlanesFit(uint32 n, const uint32 rows[3], const uint32 bytes[3], const uint32 pitches[3],
          const uint32 *offsets, uint64 size)
{
   uint64 at = 0;
   for (uint32 i = 0; i < n; i++) {
      uint64 start = offsets != nullptr ? offsets[i] : at;
      uint64 need = (uint64)pitches[i] * rows[i];
      if ((rows[i] > 0 && bytes[i] > pitches[i]) || start + need > size) {
         return false;
      }
      at = start + need;
   }
   return true;
}

/* The frame's data into the image's, plane by plane at their pitches. */
void
CopyFrame(const MKSVideoOverlay *o, const uint8 *src, X11VideoImage *img)
{
   if (o->dataSize == img->dataSize) {
      memcpy(img->data, src, img->dataSize);
      return;
   }
   uint32 rows[3] = {}, bytes[3] = {};
   uint32 n = Planes(o->format, o->width, o->height, rows, bytes);
   const uint8 *s = src;
   for (uint32 i = 0; i < n; i++) {
      uint8 *dst = img->data + img->offsets[i];
      for (uint32 r = 0; r < rows[i]; r++) {
         memcpy(dst + (size_t)r * img->pitches[i], s + (size_t)r * o->pitch[i], bytes[i]);
      }
      s += (size_t)o->pitch[i] * rows[i];
   }
}

void
Release(X11VideoOverlays *v)
{
   if (v->port >= 0) {
      gPorts->ungrabPort(v->port);
   }
   if (v->hasImage) {
      if (v->shmAttached && Dpy() != nullptr) {
         XShmDetach(gXInfo.display, &v->shm);
      }
      if (v->shm.shmaddr != nullptr && v->shm.shmaddr != (char *)-1) {
         shmdt(v->shm.shmaddr);
      }
      gPorts->destroyImage(&v->image);
   }
   free(v->ownData);
   v->ownData = nullptr;
   v->hasImage = FALSE;
   v->shmAttached = FALSE;
   v->frameData = FALSE;
   memset(&v->shm, 0, sizeof v->shm);
   v->shm.shmid = -1;
   v->port = -1;
}

bool
UseSharedMemory()
{
   return gXInfo.hasSHM && !Preference_GetBool(FALSE, "mks.noSHM");
}

/* A port, its colour key and an image of the frame's size for a node without one. */
bool
Acquire(X11VideoOverlays *v, Window window, const MKSVideoOverlay *o, const uint8 *data)
{
   v->port = gPorts->grabPort(window, o->format);
   if (v->port < 0) {
      return false;
   }
   v->format = o->format;
   v->colorKey = o->colorKey;
   if (!gPorts->setColorKey(v->port, o->colorKey)) {
      Release(v);
      return false;
   }
   bool shm = UseSharedMemory();
   if (!gPorts->createImage(v->port, o->format, o->width, o->height, shm ? &v->shm : nullptr,
                            &v->image)) {
      Release(v);
      return false;
   }
   v->hasImage = TRUE;
   if (shm) {
      /* Readable and writable by this user only: the server runs as the same user or
       * as one that may read it anyway. */
      v->shm.shmid = shmget(IPC_PRIVATE, v->image.dataSize, IPC_CREAT | 0600);
      v->shm.shmaddr = v->shm.shmid >= 0 ? static_cast<char *>(shmat(v->shm.shmid, nullptr, 0))
                                         : nullptr;
      if (v->shm.shmid >= 0) {
         shmctl(v->shm.shmid, IPC_RMID, nullptr);
      }
      if (v->shm.shmaddr == nullptr || v->shm.shmaddr == (char *)-1) {
         v->shm.shmaddr = nullptr;
         Release(v);
         return false;
      }
      v->shm.readOnly = False;
      v->image.data = reinterpret_cast<uint8 *>(v->shm.shmaddr);
      if (Dpy() == nullptr || !XShmAttach(gXInfo.display, &v->shm)) {
         Release(v);
         return false;
      }
      v->shmAttached = TRUE;
   } else if (v->image.dataSize == o->dataSize &&
              memcmp(v->image.pitches, o->pitch, sizeof o->pitch) == 0) {
      v->frameData = TRUE;   /* laid out as the port wants: put as it is */
   } else {
      v->ownData = static_cast<uint8 *>(malloc(v->image.dataSize));
      if (v->ownData == nullptr) {
         Release(v);
         return false;
      }
      v->image.data = v->ownData;
   }
   (void)data;
   return true;
}

bool
Show(X11VideoOverlays *v, Window window, GC gc, const MKSVideoFrame *f)
{
   const MKSVideoOverlay *o = f->overlay;
   for (int again = 0; again < 2; again++) {
      if (v->port >= 0) {
         if (v->image.width < o->width || v->image.height < o->height || v->format != o->format) {
            Release(v);
            continue;
         }
         if (v->colorKey != o->colorKey) {
            v->colorKey = o->colorKey;
            if (!gPorts->setColorKey(v->port, o->colorKey)) {
               return false;
            }
         }
         break;
      }
      VmTimeType now = Hostinfo_SystemTimerUS();
      if (v->refused && v->refusedFormat == o->format && v->refusedWindow == window &&
          now - v->refusedAt < kPortRetryUS) {
         return false;
      }
      if (!Acquire(v, window, o, f->data)) {
         v->refused = TRUE;
         v->refusedFormat = o->format;
         v->refusedWindow = window;
         v->refusedAt = now;
         return false;
      }
      v->refused = FALSE;
      break;
   }
   if (v->port < 0) {
      return false;
   }
   if (v->frameData && (o->dataSize != v->image.dataSize ||
                        memcmp(v->image.pitches, o->pitch, sizeof o->pitch) != 0)) {
      /* This frame is laid out otherwise: it goes through data of the image's own. */
      v->ownData = static_cast<uint8 *>(malloc(v->image.dataSize));
      if (v->ownData == nullptr) {
         return false;
      }
      v->image.data = v->ownData;
      v->frameData = FALSE;
   }
   /* The image must hold the frame's planes too, or the copy would run past it. */
   uint32 rows[3] = {}, bytes[3] = {};
   uint32 n = Planes(o->format, o->width, o->height, rows, bytes);
   if (!v->frameData && o->dataSize != v->image.dataSize &&
       !PlanesFit(n, rows, bytes, v->image.pitches, v->image.offsets, v->image.dataSize)) {
      Log("MKS video: frame %ux%u does not fit the port's image\n", o->width, o->height);
      return false;
   }
   v->dstX = o->dstX;
   v->dstY = o->dstY;
   v->dstWidth = o->dstWidth;
   v->dstHeight = o->dstHeight;
   bool shm = v->shmAttached;
   if (v->frameData) {
      v->image.data = const_cast<uint8 *>(f->data);
   } else {
      CopyFrame(o, f->data, &v->image);
   }
   return gPorts->putImage(v->port, window, gc, &v->image, shm, (int32)o->srcX, (int32)o->srcY,
                           o->srcWidth, o->srcHeight, v->dstX, v->dstY, v->dstWidth,
                           v->dstHeight);
}

X11VideoOverlays *
Find(X11VideoOverlays *list, uint32 id)
{
   for (; list != nullptr; list = list->next) {
      if (list->id == id) {
         return list;
      }
   }
   return nullptr;
}

/* A frame whose planes do not lie inside its own data is refused before anything. */
bool
FrameIsSound(const MKSVideoFrame *f)
{
   const MKSVideoOverlay *o = f->overlay;
   uint32 rows[3] = {}, bytes[3] = {};
   uint32 n = Planes(o->format, o->width, o->height, rows, bytes);
   if (n == 0) {
      Log("MKS video: image format 0x%08x is not shown here\n", o->format);
      return false;
   }
   if (f->data == nullptr || o->width == 0 || o->height == 0 || o->width > 8192 ||
       o->height > 8192 || !PlanesFit(n, rows, bytes, o->pitch, nullptr, o->dataSize)) {
      Log("MKS video: frame %ux%u with pitches %u/%u/%u does not fit its %u bytes\n",
          o->width, o->height, o->pitch[0], o->pitch[1], o->pitch[2], o->dataSize);
      return false;
   }
   return true;
}

}  // namespace

const X11VideoPortOps *
X11Video_ServerPorts(void)
{
   return &kServerPorts;
}

void
X11Video_SetPortOps(const X11VideoPortOps *ops)
{
   gPorts = ops != nullptr ? ops : &kServerPorts;
}

Bool
X11Video_Flush(X11VideoOverlays **list, Window window, GC gc, const MKSVideoFrame *frame)
{
   if (frame == nullptr || frame->overlay == nullptr) {
      return FALSE;
   }
   X11VideoOverlays *v = Find(*list, frame->streamId);
   if (!frame->overlay->enabled) {
      if (v != nullptr) {
         Release(v);
      }
      if (Display *d = Dpy()) {
         XFlush(d);
      }
      return TRUE;
   }
   if (!FrameIsSound(frame)) {
      return FALSE;
   }
   if (v == nullptr) {
      v = static_cast<X11VideoOverlays *>(calloc(1, sizeof *v));
      VERIFY(v != nullptr);
      v->port = -1;
      v->shm.shmid = -1;
      v->id = frame->streamId;
      v->next = *list;
      *list = v;
   }
   if (!Show(v, window, gc, frame)) {
      return FALSE;
   }
   if (Display *d = Dpy()) {
      XFlush(d);
   }
   return TRUE;
}

void
X11Video_Free(X11VideoOverlays **list)
{
   while (*list != nullptr) {
      X11VideoOverlays *v = *list;
      *list = v->next;
      Release(v);
      free(v);
   }
}
