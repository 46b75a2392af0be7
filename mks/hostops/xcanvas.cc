/*
 * Frame-buffer memory and the X image canvas.
 */
#include "xcanvas.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <unistd.h>

#include "log.h"
#include "preference.h"
#include "sig.h"
#include "vm_assert.h"
#include "xinfo.h"

// Any one of the three preferences turns shared memory off. The canvas constructors also require
// that the server offers it.
Bool
XCanvas_UseSharedMemory(void)
{
   return !(Preference_GetBool(FALSE, "vga.noSHM") || Preference_GetBool(FALSE, "svga.noSHM") ||
            Preference_GetBool(FALSE, "mks.noSHM"));
}

// Returns zeroed, page-aligned memory with its record, or nullptr with errno set.
// XCanvas_FreeMemory releases both. Kinds other than anonymous and System V are a programming
// error, not a failure return.
XCanvasMemory *
XCanvas_AllocMemory(int kind, const char *name, uint32 size)
{
   if (kind != XCANVAS_MEM_ANON && kind != XCANVAS_MEM_SYSV) {
      NOT_IMPLEMENTED();
   }
   if (size == 0) {
      errno = EINVAL;
      return nullptr;
   }
   auto *mem = static_cast<XCanvasMemory *>(calloc(1, sizeof(XCanvasMemory)));
   if (mem == nullptr) {
      errno = ENOMEM;
      return nullptr;
   }
   mem->kind = kind;
   snprintf(mem->name, sizeof mem->name, "%s", name ? name : "");
   mem->size = size;
   mem->shmId = -1;
   if (kind == XCANVAS_MEM_SYSV) {
      int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0700);
      if (id < 0) {
         free(mem);
         return nullptr;
      }
      void *addr = shmat(id, nullptr, 0);
      if (addr == (void *)-1) {
         // The cleanup calls may change errno, so the reason shmat failed is saved across them.
         int e = errno;
         shmctl(id, IPC_RMID, nullptr);
         free(mem);
         errno = e;
         return nullptr;
      }
      /* Gone with its last user, even when this process dies. */
      shmctl(id, IPC_RMID, nullptr);
      if (((uintptr_t)addr & (sysconf(_SC_PAGESIZE) - 1)) != 0) {
         shmdt(addr);
         free(mem);
         errno = EINVAL;
         return nullptr;
      }
      mem->addr = static_cast<uint8 *>(addr);
      // The id stays useful although the segment is already marked for removal: Linux still lets
      // the X server attach it while this process is attached, and Create relies on that order.
      mem->shmId = id;
   } else {
      void *addr = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                        -1, 0);
      if (addr == MAP_FAILED) {
         free(mem);
         return nullptr;
      }
      mem->addr = static_cast<uint8 *>(addr);
      // New anonymous pages already read as zero; writing them makes the kernel supply the pages
      // now rather than at the first frame.
      memset(mem->addr, 0, size);
   }
   Sig_TrackMappedRegion(TRUE, TRUE, mem->addr, size);
   return mem;
}

void
XCanvas_FreeMemory(XCanvasMemory *mem)
{
   if (mem == nullptr) {
      return;
   }
   // Tracking ends while the mapping still exists, with the same address and size it was started
   // with.
   Sig_TrackMappedRegion(FALSE, FALSE, mem->addr, mem->size);
   if (mem->kind == XCANVAS_MEM_ANON) {
      munmap(mem->addr, mem->size);
   } else if (mem->kind == XCANVAS_MEM_SYSV) {
      // Detaching is enough: the segment was marked for removal at allocation, so the kernel
      // destroys it when the last user detaches.
      shmdt(mem->addr);
   } else {
      NOT_IMPLEMENTED();
   }
   free(mem);
}

// Tells whether an image Xlib made has the pixel layout the drawing code writes. Byte order is
// irrelevant at 8 bits per pixel, and a bytesPerLine of 0 leaves the pitch unchecked.
Bool
XCanvas_CheckImage(const XImage *image, uint32 bytesPerLine)
{
   return image != nullptr &&
          (image->byte_order == LSBFirst || image->bits_per_pixel == 8) &&
          image->bits_per_pixel == gXInfo.bitsPerPixel &&
          image->depth == gXInfo.visualInfo.depth &&
          (bytesPerLine == 0 || (uint32)image->bytes_per_line == bytesPerLine);
}

/*
 * Seam for the image check, so a server whose images come out in another byte order
 * can be shown without one: tests flip it through XCanvasTest_ForceByteOrder.
 */
static int gForcedByteOrder = -1;
extern "C" void
XCanvasTest_ForceByteOrder(int order)
{
   gForcedByteOrder = order;
}

// Makes the canvas, trying shared memory first, then an Xlib image, then a header filled in by
// hand. A null memory means the canvas allocates its own; otherwise it draws from the caller's,
// which it leaves alone on failure.
static XCanvas *
Create(uint32 width, uint32 height, uint32 bytesPerLine, uint32 byteOffset,
       XCanvasMemory *memory, Bool useShm, Drawable owner)
{
   Display *d = gXInfo.display;
   VERIFY(d != nullptr);
   uint32 bytesPP = gXInfo.bitsPerPixel / 8;
   uint32 xOff = 0, yOff = 0, imgW = width, imgH = height;
   if (bytesPerLine != 0) {
      // Turns the byte offset into a pixel position that XCanvas_Put adds to each source. At 4
      // bytes a pixel and a pitch of 4096, offset 8200 is row 2 with 8 bytes left, so column 2; an
      // 800x600 frame then gets an 804x604 image.
      yOff = byteOffset / bytesPerLine;
      xOff = (byteOffset % bytesPerLine) / (bytesPP ? bytesPP : 1);
      imgW = width + 2 * xOff;
      imgH = height + 2 * yOff;
   }
   uint32 givenBpl = bytesPerLine;
   uint32 bpl = bytesPerLine != 0 ? bytesPerLine : width * bytesPP;

   // The server attaches by segment id, so memory given by the caller must be System V for a
   // shared image.
   bool shm = useShm && (memory == nullptr || memory->kind == XCANVAS_MEM_SYSV);
   // Runs at most twice: a failed shared attempt frees what it built, clears shm and starts again,
   // and the plain path below returns in every case.
   for (;;) {
      auto *c = static_cast<XCanvas *>(calloc(1, sizeof(XCanvas)));
      if (c == nullptr) {
         return nullptr;
      }
      c->owner = owner;
      c->memory = memory;
      c->width = imgW;
      c->height = imgH;
      c->bytesPerLine = bpl;
      c->xOffset = xOff;
      c->yOffset = yOff;
      if (!shm) {
         XImage *img = XCreateImage(d, gXInfo.visual, gXInfo.visualInfo.depth, ZPixmap, 0,
                                    nullptr, imgW, imgH, gXInfo.scanlinePad, bpl);
         // A forced MSBFirst makes the check below refuse images of more than 8 bits per pixel and
         // leads to the handmade header. Shared images don't pass through here.
         if (img != nullptr && gForcedByteOrder >= 0) {
            img->byte_order = gForcedByteOrder;
         }
         if (img != nullptr && XCanvas_CheckImage(img, givenBpl ? givenBpl : bpl)) {
            c->kind = XCANVAS_PLAIN_IMAGE;
         } else {
            Log("MKSHostOps XCreateImage failed\n");
            if (img != nullptr) {
               img->data = nullptr;
               XDestroyImage(img);
            }
            img = static_cast<XImage *>(calloc(1, sizeof(XImage)));
            if (img == nullptr) {
               free(c);
               return nullptr;
            }
            img->width = imgW;
            img->height = imgH;
            img->format = ZPixmap;
            img->byte_order = LSBFirst;
            img->bitmap_unit = gXInfo.scanlinePad;
            img->bitmap_bit_order = LSBFirst;
            img->bitmap_pad = gXInfo.scanlinePad;
            img->depth = gXInfo.visualInfo.depth;
            img->bytes_per_line = bpl;
            img->bits_per_pixel = gXInfo.bitsPerPixel;
            img->red_mask = gXInfo.visualInfo.red_mask;
            img->green_mask = gXInfo.visualInfo.green_mask;
            img->blue_mask = gXInfo.visualInfo.blue_mask;
            if (!XInitImage(img) || !XCanvas_CheckImage(img, bpl)) {
               free(img);
               free(c);
               return nullptr;
            }
            c->kind = XCANVAS_HANDMADE_IMAGE;
         }
         if (memory == nullptr) {
            c->memory = XCanvas_AllocMemory(XCANVAS_MEM_ANON, "XCanvas", bpl * imgH);
            if (c->memory == nullptr) {
               // The two kinds are released differently: Xlib allocated the plain image, while the
               // handmade one came from calloc. XCanvas_Free makes the same distinction by kind.
               if (c->kind == XCANVAS_PLAIN_IMAGE) {
                  XDestroyImage(img);
               } else {
                  free(img);
               }
               free(c);
               return nullptr;
            }
         }
         img->data = reinterpret_cast<char *>(c->memory->addr);
         c->image = img;
         return c;
      }

      /* Shared memory. */
      c->shmInfo = static_cast<XShmSegmentInfo *>(calloc(1, sizeof(XShmSegmentInfo)));
      // The width is derived from the pitch, not from the visible width, so that the image rows
      // match the store: a pitch of 4096 at 4 bytes asks for 1024 pixels.
      XImage *img = c->shmInfo == nullptr
                       ? nullptr
                       : XShmCreateImage(d, gXInfo.visual, gXInfo.visualInfo.depth, ZPixmap,
                                         memory ? reinterpret_cast<char *>(memory->addr)
                                                : nullptr,
                                         c->shmInfo, bpl / bytesPP, imgH);
      if (img == nullptr || !XCanvas_CheckImage(img, givenBpl)) {
         Log("MKSHostOps SHM create image failed\n");
         if (img) {
            // The image points at memory it doesn't own, so the pointer is cleared before the
            // image is destroyed.
            img->data = nullptr;
            XDestroyImage(img);
         }
         free(c->shmInfo);
         free(c);
         shm = false;
         continue;
      }
      if (memory == nullptr) {
         c->memory = XCanvas_AllocMemory(XCANVAS_MEM_SYSV, "XCanvas",
                                         img->bytes_per_line * imgH);
         if (c->memory == nullptr) {
            img->data = nullptr;
            XDestroyImage(img);
            free(c->shmInfo);
            free(c);
            shm = false;
            continue;
         }
      }
      img->data = c->shmInfo->shmaddr = reinterpret_cast<char *>(c->memory->addr);
      c->shmInfo->shmid = c->memory->shmId;
      c->shmInfo->readOnly = True;
      // Waits for earlier requests so that their errors arrive before the record is cleared. After
      // the second XSync, an error can then be put down to the attach, as happens with a server on
      // another machine.
      XSync(d, False);
      XInfo_ClearLastError();
      XShmAttach(d, c->shmInfo);
      XSync(d, False);
      if (XInfo_LastError() != 0) {
         Log("MKSHostOps SHM X server unable to attach, falling back: %d\n",
             XInfo_LastError());
         // Remembered for the whole display, so later canvases go straight to plain images instead
         // of failing again.
         gXInfo.hasSHM = FALSE;
         img->data = nullptr;
         XDestroyImage(img);
         free(c->shmInfo);
         // Frees just the segment allocated above. A store passed in remains the caller's and is
         // used by the plain image on the next turn.
         if (memory == nullptr) {
            XCanvas_FreeMemory(c->memory);
         }
         free(c);
         shm = false;
         continue;
      }
      c->image = img;
      c->kind = XCANVAS_SHM_IMAGE;
      return c;
   }
}

XCanvas *
XCanvas_CreateForStore(uint32 width, uint32 height, uint32 bytesPerLine, uint32 byteOffset,
                       XCanvasMemory *memory, Drawable owner)
{
   return Create(width, height, bytesPerLine, byteOffset, memory,
                 gXInfo.hasSHM && XCanvas_UseSharedMemory(), owner);
}

XCanvas *
XCanvas_CreateForImage(uint32 width, uint32 height, uint32 bytesPerLine, uint32 byteOffset,
                       Bool useShm, Drawable owner)
{
   return Create(width, height, bytesPerLine, byteOffset, nullptr,
                 useShm && gXInfo.hasSHM && XCanvas_UseSharedMemory(), owner);
}

// Draws from the canvas and says whether the memory is still in use: TRUE after a shared put,
// which the server reads later, so the caller must XSync before overwriting the pixels. FALSE
// means XPutImage has already taken its copy, or nothing was drawn because the display is lost.
Bool
XCanvas_Put(XCanvas *c, Drawable drawable, GC gc, int srcX, int srcY, int dstX, int dstY,
            uint32 width, uint32 height)
{
   VERIFY(c != nullptr && c->image != nullptr);
   if (!XInfo_Usable()) {
      return FALSE;
   }
   int sx = srcX + (int)c->xOffset, sy = srcY + (int)c->yOffset;
   switch (c->kind) {
   case XCANVAS_SHM_IMAGE:
      // The last argument asks for no completion event, which leaves a round trip as the way to
      // learn that the server is done.
      XShmPutImage(gXInfo.display, drawable, gc, c->image, sx, sy, dstX, dstY, width, height,
                   False);
      return TRUE;
   case XCANVAS_PLAIN_IMAGE:
   case XCANVAS_HANDMADE_IMAGE:
      XPutImage(gXInfo.display, drawable, gc, c->image, sx, sy, dstX, dstY, width, height);
      return FALSE;
   default:
      NOT_REACHED();
   }
}

// Frees the canvas and, if freeMemory is set, its pixels too. Pass FALSE for a canvas made over a
// store, whose memory has another owner. A null canvas is ignored; a lost display is accepted, but
// a null one is not.
void
XCanvas_Free(XCanvas *c, Bool freeMemory)
{
   if (c == nullptr) {
      return;
   }
   VERIFY(gXInfo.display != nullptr);
   if (c->kind == XCANVAS_SHM_IMAGE || c->kind == XCANVAS_PLAIN_IMAGE) {
      if (c->kind == XCANVAS_SHM_IMAGE && XInfo_Usable()) {
         XShmDetach(gXInfo.display, c->shmInfo);
      }
      // XDestroyImage would otherwise free the data of a plain image as heap memory, though it
      // comes from mmap or shmat or belongs to the store.
      c->image->data = nullptr;
      XDestroyImage(c->image);
   } else {
      free(c->image);
   }
   free(c->shmInfo);
   if (freeMemory) {
      XCanvas_FreeMemory(c->memory);
   }
   free(c);
}
