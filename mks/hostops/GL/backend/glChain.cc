/*
 * The GL chain: a local console window that shows the guest frame buffer through one
 * OpenGL texture. Updates only grow a dirty box; a flush uploads that box with one
 * glTexSubImage2D and redraws the window: screen quads, video overlays, 3D surfaces,
 * the screenshot (taken before the cursor), the cursor, then the swap.
 */
#include "glBackendInt.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "config.h"
#include "glUtil.h"
#include "log.h"
#include "mks.h"
#include "mksHostOps.h"

// The cast back from the base is valid only because base is the first member of GLChain.
static inline GLChain *
Chain(MKSHostOpsBackend *b)
{
   return reinterpret_cast<GLChain *>(b);
}

// Smallest power of two that is not below v: 800 gives 1024, 1024 stays 1024 and 0 gives 1. The
// second test stops at 0x80000000, since one more shift would turn p into 0 and the loop would not
// end.
static uint32
NextPow2(uint32 v)
{
   uint32 p = 1;
   while (p < v && p < 0x80000000u) {
      p <<= 1;
   }
   return p;
}

// Name 0 stands for "no texture" in the chain's fields, so a 0 from the driver is not passed on.
static GLuint
GenTexture(void)
{
   GLuint name = 0;
   VMGL_glGenTextures(1, &name);
   return name != 0 ? name : 1;
}

void
GLChainMakeCurrent(GLChain *c)
{
   GLBackend_SwitchTo(&c->host);
}

void
GLChainSetState(GLChain *c, uint32 groups)
{
   if (groups & GLCHAIN_STATE_TEXTURE) {
      // With both targets enabled, fixed-function OpenGL prefers the rectangle texture over the 2D
      // one, so the target the chain does not use has to be off for its own texture to show.
      GLenum other = c->target == GL_TEXTURE_2D ? GL_TEXTURE_RECTANGLE_ARB : GL_TEXTURE_2D;
      if (VMGL_glIsEnabled(other)) {
         VMGL_glDisable(other);
      }
      if (c->texture != 0) {
         VMGL_glEnable(c->target);
         VMGL_glBindTexture(c->target, c->texture);
      }
   }
   if (groups & GLCHAIN_STATE_ZOOM) {
      if (c->texture != 0) {
         VMGL_glPixelZoom(1.0f, 1.0f);
      } else {
         // Applies to glDrawPixels, whose pixel size ignores the projection matrix. The negative
         // vertical factor makes rows run downwards from the raster position, matching frame
         // buffers that store the top row first.
         VMGL_glPixelZoom((GLfloat)c->zoomX, (GLfloat)-c->zoomY);
      }
   }
   if (groups & GLCHAIN_STATE_UNPACK) {
      // Row length is counted in pixels, not bytes: a pitch of 2560 bytes at 4 bytes per pixel
      // gives 640. An unsupported mode has bytesPerPixel 0 and gets row length 0, which avoids the
      // division and tells OpenGL to use the image's own width.
      VMGL_glPixelStorei(GL_UNPACK_ROW_LENGTH,
                         c->bytesPerPixel != 0 ? c->mode.bytesPerLine / c->bytesPerPixel : 0);
      VMGL_glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
   }
   if ((groups & GLCHAIN_STATE_PBO) && c->usePBO) {
      VMGL_glBindBuffer(GL_PIXEL_UNPACK_BUFFER_ARB, c->pbo);
   }
}

// Not a plain inverse of GLChainSetState: texture, zoom and unpack return to the chain's values,
// but the pixel buffer is unbound, because its resting state is "not bound".
void
GLChainRestoreState(GLChain *c, uint32 groups)
{
   /* The chain's own state is the resting state: drawing steps that change it put it
    * back here. */
   if (groups & GLCHAIN_STATE_TEXTURE) {
      if (c->texture != 0) {
         VMGL_glEnable(c->target);
         VMGL_glBindTexture(c->target, c->texture);
      } else {
         VMGL_glBindTexture(c->target, 0);
      }
   }
   if (groups & GLCHAIN_STATE_ZOOM) {
      GLChainSetState(c, GLCHAIN_STATE_ZOOM);
   }
   if (groups & GLCHAIN_STATE_UNPACK) {
      GLChainSetState(c, GLCHAIN_STATE_UNPACK);
   }
   if ((groups & GLCHAIN_STATE_PBO) && c->usePBO) {
      VMGL_glBindBuffer(GL_PIXEL_UNPACK_BUFFER_ARB, 0);
   }
}

// First byte of the visible frame inside the backing store, or null before a store has been set;
// Upload and ChainSetMode test for that.
static const uint8 *
FrameStart(const GLChain *c)
{
   return c->fb.base != nullptr ? c->fb.base + c->mode.fbOffset : nullptr;
}

/* ---- slots ---- */

static void ChainFlush(MKSHostOpsBackend *b);
static void DrawPass(GLChain *c);

// Frees the GL objects while the context can still be made current, then the window and context.
// The structure itself is not freed: everything after base is zeroed and base stays readable for
// the caller.
static void
ChainDestroy(MKSHostOpsBackend *b)
{
   GLChain *c = Chain(b);
   if (c->host.context != nullptr) {
      GLChainMakeCurrent(c);
      if (c->texture != 0) {
         VMGL_glDeleteTextures(1, &c->texture);
      }
      if (c->usePBO && c->pbo != 0) {
         VMGL_glDeleteBuffers(1, &c->pbo);
      }
      if (c->alphaTexture != 0) {
         VMGL_glDeleteTextures(1, &c->alphaTexture);
      }
      GLChainVideo_FreeAll(c);
   }
   // The record of the current context points into this chain, so it is cleared before the window
   // goes and the host fields are zeroed.
   if (GLBackend_GetCurrentContext() == &c->host) {
      GLBackend_SetCurrentContext(nullptr);
   }
   GLHost_DestroyWindow(&c->host);
   MKSHostOpsBackend saved = c->base;
   memset(reinterpret_cast<uint8 *>(c) + sizeof c->base, 0, sizeof *c - sizeof c->base);
   c->base = saved;
}

// Picks the upload format that matches the guest's pixel layout, so the driver converts and no
// pixels are rearranged here. Returns FALSE for other depths, such as 8, and leaves the format
// fields as they were; the caller must then reset bytesPerPixel.
static Bool
TransferFormat(GLChain *c)
{
   const MKSModeInfo *m = &c->mode;
   if (m->depth == 24 && m->bpp == 32) {
      c->pixelFormat = GL_BGRA;
      c->pixelType = GL_UNSIGNED_INT_8_8_8_8_REV;
      c->internalFormat = GL_RGBA;
      c->bytesPerPixel = 4;
   } else if (m->depth == 24 && m->bpp == 24) {
      c->pixelFormat = GL_BGR;
      c->pixelType = GL_UNSIGNED_BYTE;
      c->internalFormat = GL_RGB;
      c->bytesPerPixel = 3;
   } else if (m->depth == 16) {
      c->pixelFormat = GL_RGB;
      c->pixelType = GL_UNSIGNED_SHORT_5_6_5;
      c->internalFormat = GL_RGB;
      c->bytesPerPixel = 2;
   } else if (m->depth == 15) {
      c->pixelFormat = GL_BGRA;
      c->pixelType = GL_UNSIGNED_SHORT_1_5_5_5_REV;
      c->internalFormat = GL_RGBA;
      c->bytesPerPixel = 2;
   } else {
      return FALSE;
   }
   return TRUE;
}

// Rebuilds all that depends on mode or scale: zoom, window size, projection, video streams, pixel
// buffer and texture. The new texture holds no picture yet, so the frame has to be marked dirty
// and flushed afterwards, as ChainSetScale does.
static void
ChainSetMode(MKSHostOpsBackend *b, const MKSModeInfo *mode)
{
   GLChain *c = Chain(b);
   c->mode = *mode;
   double zoom = 1.0;
   switch (c->scale.mode) {
   case MKSSCALE_FACTOR:
      zoom = c->scale.value.factor;
      break;
   case MKSSCALE_TARGET_WIDTH:
      // A target of 1280 for a 640 pixel wide mode gives a zoom of 2.0. The same factor is used
      // for both axes, which keeps the aspect ratio.
      zoom = mode->width != 0 ? (double)c->scale.value.t.target / mode->width : 1.0;
      break;
   case MKSSCALE_TARGET_HEIGHT:
      zoom = mode->height != 0 ? (double)c->scale.value.t.target / mode->height : 1.0;
      break;
   default:
      break;
   }
   // Written as a negated comparison so that NaN is caught as well as zero and negative factors;
   // isfinite rules out infinity.
   if (!(zoom > 0.0) || !isfinite(zoom)) {
      zoom = 1.0;
   }
   c->zoomX = c->zoomY = zoom;
   if (!TransferFormat(c)) {
      Log("GLChain: mode of depth %u and %u bits per pixel is not supported\n",
          mode->depth, mode->bpp);
      // The zero is tested further down and in DrawMonoCursor; the window is still sized, but no
      // texture is made.
      c->bytesPerPixel = 0;
   }

   c->areaWidth = (int32)mode->width;
   c->areaHeight = (int32)mode->height;
   // Rounded to the nearest pixel, halves upwards: a width of 1366 at zoom 0.75 is 1024.5 and
   // becomes 1025.
   uint32 winW = (uint32)lround(mode->width * c->zoomX);
   uint32 winH = (uint32)lround(mode->height * c->zoomY);
   GLHost_ResizeWindow(&c->host, winW, winH);
   /* A driver reads the drawable's size when a context is bound to it: rebinding makes
    * the next frame use the new size instead of the old one. */
   if (c->host.context != nullptr && VMGL_glXGetCurrentContext() == c->host.context) {
      VMGL_glXMakeContextCurrent(c->host.display, None, None, nullptr);
      // Keeps the backend's own record in step with the release just made, so that
      // GLChainMakeCurrent does not go by a stale entry.
      if (GLBackend_GetCurrentContext() == &c->host) {
         GLBackend_SetCurrentContext(nullptr);
      }
   }
   GLChainMakeCurrent(c);

   VMGL_glViewport(0, 0, (GLsizei)winW, (GLsizei)winH);
   VMGL_glMatrixMode(GL_PROJECTION);
   VMGL_glLoadIdentity();
   // Drawing coordinates are guest pixels with y growing downwards. The viewport covers the zoomed
   // window, so quads are scaled by this mapping and need no zoom of their own.
   VMGL_glOrtho(0, mode->width, mode->height, 0, -1, 1);
   VMGL_glMatrixMode(GL_MODELVIEW);
   VMGL_glLoadIdentity();
   // Streams are dropped only after the context is current, since their textures live in it.
   GLChainVideo_FreeStreams(c);

   if (c->usePBO) {
      if (c->pbo != 0) {
         VMGL_glDeleteBuffers(1, &c->pbo);
      }
      c->pbo = 0;
      VMGL_glGenBuffers(1, &c->pbo);
      if (c->pbo == 0) {
         c->pbo = 1;
      }
      /* Not left bound: the size probe and the definition of the texture below pass no
       * pixels, which an empty bound buffer would turn into an error. */
      VMGL_glBindBuffer(GL_PIXEL_UNPACK_BUFFER_ARB, c->pbo);
      VMGL_glBindBuffer(GL_PIXEL_UNPACK_BUFFER_ARB, 0);
   }

   if (c->texture != 0) {
      VMGL_glDeleteTextures(1, &c->texture);
      c->texture = 0;
   }
   // Also taken for an empty mode. The texture group is left out of the state because there is
   // nothing to bind; c->texture stays 0, so DrawPass clears the window instead of drawing.
   if (c->bytesPerPixel == 0 || mode->width == 0 || mode->height == 0) {
      c->texWidth = c->texHeight = 0;
      GLChainSetState(c, GLCHAIN_STATE_ZOOM | GLCHAIN_STATE_UNPACK);
      return;
   }
   if (c->target == GL_TEXTURE_RECTANGLE_ARB ||
       VMGL_HasExtension("GL_ARB_texture_non_power_of_two")) {
      // Rounds the width up to a multiple of as many pixels as fit in 32 bytes: at 4 bytes per
      // pixel the unit is 8, so 1366 becomes 1368; at 3 bytes it is 10 and at 2 bytes it is 16.
      uint32 unit = 32 / c->bytesPerPixel;
      uint32 w = (mode->width + unit - 1) / unit * unit;
      if ((uint64)w * mode->height >= c->fb.size) {
         w = mode->width;
      }
      c->texWidth = w;
      c->texHeight = mode->height;
   } else {
      // Without support for other sizes both sides grow to a power of two: 800x600 gets a
      // 1024x1024 texture, of which DrawPass shows only the used corner.
      c->texWidth = NextPow2(mode->width);
      c->texHeight = NextPow2(mode->height);
   }

   GLuint tex = GenTexture();
   VMGL_glBindTexture(c->target, tex);
   // Asked before the texture is defined, so that a size the driver cannot hold is logged and
   // leaves c->texture at 0 instead of raising a GL error in glTexImage2D.
   if (!GLUtil_TextureFits(c->target, 0, c->internalFormat, (GLsizei)c->texWidth,
                           (GLsizei)c->texHeight, 0, c->pixelFormat, c->pixelType)) {
      Log("%s: texture size too large, width %d height %d. \n", "GLChainCreate2dTexture",
          (int)c->texWidth, (int)c->texHeight);
      VMGL_glBindTexture(c->target, 0);
      VMGL_glDeleteTextures(1, &tex);
   } else {
      // Rectangle textures do not allow GL_REPEAT, so they need the clamping mode.
      GLint wrap = c->target == GL_TEXTURE_RECTANGLE_ARB ? GL_CLAMP_TO_EDGE : GL_REPEAT;
      VMGL_glTexParameteri(c->target, GL_TEXTURE_WRAP_S, wrap);
      VMGL_glTexParameteri(c->target, GL_TEXTURE_WRAP_T, wrap);
      // At zoom 1 one texel meets one window pixel and nearest keeps the picture exact. Filtering
      // can be configured only for a scaled window, and defaults to linear.
      GLint mag = GL_NEAREST, min = GL_NEAREST;
      if (c->zoomX != 1.0 || c->zoomY != 1.0) {
         mag = Config_GetLong(GL_LINEAR, "mks.gl.magFilter");
         min = Config_GetLong(GL_LINEAR, "mks.gl.minFilter");
      }
      VMGL_glTexParameteri(c->target, GL_TEXTURE_MAG_FILTER, mag);
      VMGL_glTexParameteri(c->target, GL_TEXTURE_MIN_FILTER, min);
      VMGL_glTexImage2D(c->target, 0, c->internalFormat, (GLsizei)c->texWidth,
                        (GLsizei)c->texHeight, 0, c->pixelFormat, c->pixelType, nullptr);
      // The environment mode belongs to the texture unit, not to this texture. Replace shows the
      // texels unchanged, whatever the current colour is.
      VMGL_glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
      VMGL_glBindTexture(c->target, 0);
      c->texture = tex;
   }
   // Gives the buffer object its size and a full copy of the frame. Upload later rewrites only
   // dirty rows in it, so the buffer has to exist at this size before the first flush.
   if (c->usePBO && FrameStart(c) != nullptr) {
      VMGL_glBindBuffer(GL_PIXEL_UNPACK_BUFFER_ARB, c->pbo);
      // Both values are unsigned, so the comparison keeps an offset beyond the store from wrapping
      // into a huge length.
      uint32 length = c->fb.size > c->mode.fbOffset ? c->fb.size - c->mode.fbOffset : 0;
      VMGL_glBufferData(GL_PIXEL_UNPACK_BUFFER_ARB, length, FrameStart(c),
                        GL_DYNAMIC_DRAW);
      VMGL_glBindBuffer(GL_PIXEL_UNPACK_BUFFER_ARB, 0);
   }
   GLChainSetState(c, GLCHAIN_STATE_TEXTURE | GLCHAIN_STATE_ZOOM | GLCHAIN_STATE_UNPACK);
   VMGL_glClear(GL_COLOR_BUFFER_BIT);
   VMGL_glFlush();
   /* A software driver takes the window's new size only after a swap: one cleared frame
    * keeps the next picture from being drawn at the old size. */
   GLHost_SwapBuffers(&c->host);
}

// Only records the damage; no GL call is made until ChainFlush. Right and bottom edges are
// exclusive, and a box that is empty after clipping leaves the dirty state alone.
static void
ChainUpdateRect(MKSHostOpsBackend *b, int32 x1, int32 y1, int32 x2, int32 y2)
{
   GLChain *c = Chain(b);
   /* Clipped to the mode: the upload never reads outside the visible frame. */
   x1 = MAX(x1, 0);
   y1 = MAX(y1, 0);
   x2 = MIN(x2, (int32)c->mode.width);
   y2 = MIN(y2, (int32)c->mode.height);
   if (x1 >= x2 || y1 >= y2) {
      return;
   }
   if (!c->dirty) {
      c->dirtyX1 = x1;
      c->dirtyY1 = y1;
      c->dirtyX2 = x2;
      c->dirtyY2 = y2;
      c->dirty = TRUE;
   } else {
      // One box covers all updates, including the area between them: (0,0)-(10,10) and
      // (100,50)-(110,60) become (0,0)-(110,60).
      c->dirtyX1 = MIN(c->dirtyX1, x1);
      c->dirtyY1 = MIN(c->dirtyY1, y1);
      c->dirtyX2 = MAX(c->dirtyX2, x2);
      c->dirtyY2 = MAX(c->dirtyY2, y2);
   }
}

// Copies the dirty box from the frame buffer to the texture. The context must already be current.
// Every way out clears dirty, so a box that cannot be uploaded is dropped and not tried again at
// the next flush.
static void
Upload(GLChain *c)
{
   if (!c->dirty || c->texture == 0 || FrameStart(c) == nullptr) {
      c->dirty = FALSE;
      return;
   }
   int32 x = c->dirtyX1, y = c->dirtyY1;
   int32 w = c->dirtyX2 - x, h = c->dirtyY2 - y;
   // For a 32-bit mode with a 2560 byte pitch, the box (10,2)-(20,5) starts at 2 * 2560 + 10 * 4 =
   // 5160. Its end is 5160 + 2 * 2560 + 40 = 10320: the last row counts only up to the box's right
   // edge. 64-bit sums keep large values from wrapping past the check.
   uint64 offset = (uint64)y * c->mode.bytesPerLine + (uint64)x * c->bytesPerPixel;
   uint64 end = offset + (uint64)(h - 1) * c->mode.bytesPerLine +
                (uint64)w * c->bytesPerPixel;
   if (c->mode.fbOffset + end > c->fb.size) {
      Log("GLChain: dirty box reaches past the frame buffer\n");
      c->dirty = FALSE;
      return;
   }
   VMGL_glBindTexture(c->target, c->texture);
   GLChainSetState(c, GLCHAIN_STATE_UNPACK);
   if (c->usePBO) {
      /* The buffer object follows the frame buffer: the dirty rows are copied into it
       * first, then the texture reads from it at the box's offset. */
      VMGL_glBindBuffer(GL_PIXEL_UNPACK_BUFFER_ARB, c->pbo);
      // Whole rows are copied, though the texture reads just the box's columns; this keeps the
      // copy to one contiguous call.
      uint64 rowsStart = (uint64)y * c->mode.bytesPerLine;
      uint64 rowsLength = (uint64)h * c->mode.bytesPerLine;
      uint32 length = c->fb.size - c->mode.fbOffset;
      // The last row of the store may end before a full pitch, so the copy is cut at the end of
      // the buffer. The check on end above has shown that the box's own pixels still fit.
      if (rowsStart + rowsLength > length) {
         rowsLength = length - rowsStart;
      }
      VMGL_glBufferSubData(GL_PIXEL_UNPACK_BUFFER_ARB, (GLintptr)rowsStart,
                           (GLsizeiptr)rowsLength, FrameStart(c) + rowsStart);
      // With a buffer bound, the pointer argument is read as a byte offset into that buffer.
      VMGL_glTexSubImage2D(c->target, 0, x, y, w, h, c->pixelFormat, c->pixelType,
                           reinterpret_cast<const GLvoid *>((uintptr_t)offset));
      VMGL_glBindBuffer(GL_PIXEL_UNPACK_BUFFER_ARB, 0);
   } else {
      VMGL_glTexSubImage2D(c->target, 0, x, y, w, h, c->pixelFormat, c->pixelType,
                           FrameStart(c) + offset);
   }
   c->dirty = FALSE;
}

// Upload comes first so that the pass shows the new pixels. The pass runs even when nothing was
// dirty, since video, surfaces or the screenshot may still need a new frame.
static void
ChainFlush(MKSHostOpsBackend *b)
{
   GLChain *c = Chain(b);
   GLChainMakeCurrent(c);
   Upload(c);
   DrawPass(c);
}

// Emits the corners as top left, bottom left, bottom right, top right, pairing t1 with y1. Must be
// called between glBegin and glEnd.
static void
Quad(int32 x1, int32 y1, int32 x2, int32 y2, float s1, float t1, float s2, float t2)
{
   VMGL_glTexCoord2f(s1, t1);
   VMGL_glVertex2f((GLfloat)x1, (GLfloat)y1);
   VMGL_glTexCoord2f(s1, t2);
   VMGL_glVertex2f((GLfloat)x1, (GLfloat)y2);
   VMGL_glTexCoord2f(s2, t2);
   VMGL_glVertex2f((GLfloat)x2, (GLfloat)y2);
   VMGL_glTexCoord2f(s2, t1);
   VMGL_glVertex2f((GLfloat)x2, (GLfloat)y1);
}

/* The surface-texture answer of the front end's 3D block. */
typedef struct GLChainSurfaceTexture {
   uint32 surfaceId;
   uint32 valid;
   uint32 texture;
   uint32 target;
   uint32 width, height, depth;
} GLChainSurfaceTexture;

// Draws 3D surfaces over the screen at their original size. In each box data[1] is the surface id
// and data[2], data[3] the source's left and top.
static void
DrawSurfaces(GLChain *c, const GLChainBox *boxes, uint32 count)
{
   for (uint32 i = 0; i < count; i++) {
      const GLChainBox *box = &boxes[i];
      GLChainSurfaceTexture t = {};
      t.surfaceId = box->data[1];
      // The default box from DrawPass is zeroed and so has id 0: unless the role's hook fills it
      // in, no surface is drawn.
      if (t.surfaceId == 0) {
         continue;
      }
      if (MKSHostOps_Is3DEnabled()) {
         MKSHostOps_3DGetSurfaceTexture((uintptr_t)&t);
      }
      // t starts zeroed, so with 3D disabled valid stays 0 and the box is skipped. The size test
      // also protects the divisions below.
      if (!t.valid || t.width == 0 || t.height == 0) {
         continue;
      }
      GLUtil_EnableTextureTarget(t.target);
      VMGL_glBindTexture(t.target, t.texture);
      float s1 = (float)box->data[2], t1 = (float)box->data[3];
      float s2 = s1 + (float)(box->x2 - box->x1), t2 = t1 + (float)(box->y2 - box->y1);
      // Rectangle textures take texel coordinates, other targets a 0 to 1 range: texels 64 to 192
      // of a 256 wide texture become 0.25 to 0.75.
      if (t.target != GL_TEXTURE_RECTANGLE_ARB) {
         s1 /= t.width;
         s2 /= t.width;
         t1 /= t.height;
         t2 /= t.height;
      }
      VMGL_glBegin(GL_QUADS);
      Quad(box->x1, box->y1, box->x2, box->y2, s1, t1, s2, t2);
      VMGL_glEnd();
      VMGL_glDisable(t.target);
      // Done for each box, because a surface may use the chain's own target and has then just
      // replaced its binding and disabled it.
      GLChainRestoreState(c, GLCHAIN_STATE_TEXTURE);
   }
}

// Reads the picture back from the back buffer, so it has to run before the swap. It does so only
// at zoom 1, where a window pixel equals a guest pixel.
static void
TakeScreenShot(GLChain *c)
{
   if (!GLBackendShotPending() || c->areaWidth != (int32)c->mode.width ||
       c->areaHeight != (int32)c->mode.height || c->zoomX != 1.0 || c->zoomY != 1.0 ||
       c->areaWidth <= 0 || c->areaHeight <= 0) {
      return;
   }
   uint32 w = (uint32)c->areaWidth, h = (uint32)c->areaHeight;
   uint32 pitch = w * 3;
   uint8 *pixels = static_cast<uint8 *>(malloc((size_t)pitch * h));
   if (pixels == nullptr) {
      return;
   }
   VMGL_glReadBuffer(GL_BACK);
   VMGL_glPixelStorei(GL_PACK_ROW_LENGTH, 0);
   // Rows are packed without padding to match pitch. With OpenGL's default alignment of 4, a width
   // of 641 would take 1924 bytes a row instead of 1923 and run past the allocation.
   VMGL_glPixelStorei(GL_PACK_ALIGNMENT, 1);
   VMGL_glReadPixels(0, 0, (GLsizei)w, (GLsizei)h, GL_BGR, GL_UNSIGNED_BYTE, pixels);
   /* OpenGL reads the bottom row first; the picture's first row is the top one. */
   uint8 *row = static_cast<uint8 *>(malloc(pitch));
   if (row != nullptr) {
      // Swaps rows from both ends towards the middle: with h = 5, rows 0 and 4, then 1 and 3,
      // while row 2 stays.
      for (uint32 y = 0; y < h / 2; y++) {
         memcpy(row, pixels + (size_t)y * pitch, pitch);
         memcpy(pixels + (size_t)y * pitch, pixels + (size_t)(h - 1 - y) * pitch, pitch);
         memcpy(pixels + (size_t)(h - 1 - y) * pitch, row, pitch);
      }
      free(row);
   }
   MKSHostOpsFrame image = {};
   image.width = w;
   image.height = h;
   image.depth = 24;
   image.bpp = 24;
   image.bytesPerLine = pitch;
   image.numColors = 0xFF0000;
   image.palette[0] = 0xFF;
   image.palette[1] = 0xFF00;
   image.pixels = pixels;
   // Ownership of pixels passes on here, so they are not freed in this function.
   GLBackendShotTake(&image);
}

// Pixels per mask row, for masks whose rows are padded to 32 bits: 17 pixels at 16 bpp are 272
// bits, rounded up to 36 bytes or 18 pixels. Depths below 8 bpp give 0.
static uint32
CursorRowPixels(const SVGACursorData *cur)
{
   uint32 bpp = cur->u.color.bpp;
   uint32 bytes = (cur->width * bpp + 31) / 32 * 4;
   return bpp >= 8 ? bytes / (bpp / 8) : 0;
}

// Draws the masks straight to the window with glDrawPixels and logic operations. They are sent in
// the screen's transfer format, so a cursor of another bpp is not drawn.
static void
DrawMonoCursor(GLChain *c)
{
   const SVGACursorData *cur = c->cursor;
   if (cur->u.color.bpp != c->mode.bpp || c->bytesPerPixel == 0 ||
       cur->u.color.andMask == nullptr || cur->u.color.xorMask == nullptr) {
      return;
   }
   // Position of the whole image, not of its visible part: the masks are sent from their first
   // pixel, so the source offset is taken off the target position.
   int32 dx = c->cursorX - c->cursorSrcX;
   int32 dy = c->cursorY - c->cursorSrcY;
   uint32 w = (uint32)(c->cursorSrcX + c->cursorWidth);
   uint32 h = (uint32)(c->cursorSrcY + c->cursorHeight);
   if (w > cur->width || h > cur->height) {
      return;
   }
   // Fragments from glDrawPixels are textured too while a texture target is enabled, which would
   // replace the mask's colours.
   VMGL_glDisable(c->target);
   VMGL_glRasterPos2i(MAX(0, dx), MAX(0, dy));
   if (dx < 0 || dy < 0) {
      // A raster position outside the view is invalid and would suppress the whole draw. It is
      // therefore set at the nearest visible point and moved by an empty bitmap, which is not
      // checked. Window y grows upwards, so dx = -5, dy = -3 moves it by (-5, +3).
      VMGL_glBitmap(0, 0, 0, 0, (GLfloat)MIN(0, dx), (GLfloat)-MIN(0, dy), nullptr);
   }
   VMGL_glPixelZoom((GLfloat)c->zoomX, (GLfloat)-c->zoomY);
   VMGL_glPixelStorei(GL_UNPACK_ROW_LENGTH, (GLint)CursorRowPixels(cur));
   VMGL_glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
   if (c->usePBO) {
      // The masks are in client memory; a bound buffer would turn their addresses into offsets.
      VMGL_glBindBuffer(GL_PIXEL_UNPACK_BUFFER_ARB, 0);
   }
   VMGL_glEnable(GL_COLOR_LOGIC_OP);
   // AND comes before XOR: a mask pair of all ones and zero keeps the screen pixel, zero and a
   // colour sets that colour, and all ones with all ones inverts it.
   VMGL_glLogicOp(GL_AND);
   VMGL_glDrawPixels((GLsizei)w, (GLsizei)h, c->pixelFormat, c->pixelType,
                     cur->u.color.andMask);
   VMGL_glLogicOp(GL_XOR);
   VMGL_glDrawPixels((GLsizei)w, (GLsizei)h, c->pixelFormat, c->pixelType,
                     cur->u.color.xorMask);
   VMGL_glDisable(GL_COLOR_LOGIC_OP);
   GLChainRestoreState(c, GLCHAIN_STATE_TEXTURE | GLCHAIN_STATE_ZOOM |
                             GLCHAIN_STATE_UNPACK | GLCHAIN_STATE_PBO);
}

// Draws the cursor as a blended quad from its own texture. The image is uploaded only after
// ChainDefineCursor has set cursorChanged, so moving the cursor costs no upload.
static void
DrawAlphaCursor(GLChain *c)
{
   const SVGACursorData *cur = c->cursor;
   if (cur->u.alpha.image == nullptr || cur->width == 0 || cur->height == 0) {
      return;
   }
   if (c->cursorChanged) {
      c->cursorChanged = FALSE;
      GLChainMakeCurrent(c);
      uint32 tw = NextPow2(cur->width), th = NextPow2(cur->height);
      if (c->usePBO) {
         VMGL_glBindBuffer(GL_PIXEL_UNPACK_BUFFER_ARB, 0);
      }
      // The texture is reused while the rounded size stays the same: images of 33 to 64 pixels a
      // side all fit a 64x64 one.
      if (c->alphaTexture == 0 || tw != c->alphaWidth || th != c->alphaHeight) {
         if (c->alphaTexture != 0) {
            VMGL_glDeleteTextures(1, &c->alphaTexture);
         }
         c->alphaTexture = GenTexture();
         c->alphaWidth = tw;
         c->alphaHeight = th;
         VMGL_glBindTexture(GL_TEXTURE_2D, c->alphaTexture);
         VMGL_glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, (GLsizei)tw, (GLsizei)th, 0, GL_BGRA,
                           GL_UNSIGNED_BYTE, nullptr);
         VMGL_glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP);
         VMGL_glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP);
         VMGL_glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
         VMGL_glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
      }
      VMGL_glBindTexture(GL_TEXTURE_2D, c->alphaTexture);
      VMGL_glPixelStorei(GL_UNPACK_ROW_LENGTH, (GLint)cur->width);
      VMGL_glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
      VMGL_glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, (GLsizei)cur->width,
                           (GLsizei)cur->height, GL_BGRA, GL_UNSIGNED_BYTE,
                           cur->u.alpha.image);
      GLChainRestoreState(c, GLCHAIN_STATE_UNPACK);
   }
   // Goes through the helper because the chain's rectangle target may be enabled and would win
   // over the 2D one.
   GLUtil_EnableTextureTarget(GL_TEXTURE_2D);
   VMGL_glBindTexture(GL_TEXTURE_2D, c->alphaTexture);
   VMGL_glEnable(GL_BLEND);
   /* Alpha cursors carry premultiplied colour: blended as such, the GL console shows
    * the same cursor as the software one. */
   VMGL_glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
   VMGL_glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
   // Divides by the texture's size, not the image's: the right edge of a 48 pixel wide cursor in a
   // 64 pixel texture is 0.75.
   float s1 = (float)c->cursorSrcX / c->alphaWidth;
   float t1 = (float)c->cursorSrcY / c->alphaHeight;
   float s2 = (float)(c->cursorSrcX + c->cursorWidth) / c->alphaWidth;
   float t2 = (float)(c->cursorSrcY + c->cursorHeight) / c->alphaHeight;
   VMGL_glBegin(GL_QUADS);
   Quad(c->cursorX, c->cursorY, c->cursorX + c->cursorWidth, c->cursorY + c->cursorHeight,
        s1, t1, s2, t2);
   VMGL_glEnd();
   VMGL_glDisable(GL_BLEND);
   // The restore that follows enables the chain's target again, also when that is GL_TEXTURE_2D.
   VMGL_glDisable(GL_TEXTURE_2D);
   GLChainRestoreState(c, GLCHAIN_STATE_TEXTURE);
}

// Redraws the complete window and swaps. Nothing is kept from the previous frame, since the back
// buffer's contents are undefined after a swap. The context must be current, and the frame buffer
// is not read: pending updates wait for ChainFlush.
static void
DrawPass(GLChain *c)
{
   GLChainBox screen[4] = {};
   GLChainBox surfaces[16] = {};
   uint32 screenCount = 1, surfaceCount = 1;
   // By default one box covers the whole guest area; the role's hook may replace both lists and
   // their counts.
   screen[0].x2 = surfaces[0].x2 = c->areaWidth;
   screen[0].y2 = surfaces[0].y2 = c->areaHeight;
   MKSRole_GLChainWillDraw(nullptr, screen, &screenCount, surfaces, &surfaceCount, 16);
   // The counts come back from the hook, so they are limited to the array sizes before use.
   screenCount = MIN(screenCount, 4u);
   surfaceCount = MIN(surfaceCount, 16u);

   if (c->texture != 0 && screenCount > 0) {
      GLChainSetState(c, GLCHAIN_STATE_TEXTURE);
      float sx = 1.0f, sy = 1.0f;
      if (c->target != GL_TEXTURE_RECTANGLE_ARB) {
         // Scales guest pixels to the 0 to 1 range of the whole texture: 800 visible pixels in a
         // 1024 wide texture end at 0.78125. Rectangle textures use pixels directly and keep the
         // factor 1.
         sx = 1.0f / c->texWidth;
         sy = 1.0f / c->texHeight;
      }
      VMGL_glBegin(GL_QUADS);
      for (uint32 i = 0; i < screenCount; i++) {
         const GLChainBox *r = &screen[i];
         Quad(r->x1, r->y1, r->x2, r->y2, r->x1 * sx, r->y1 * sy, r->x2 * sx, r->y2 * sy);
      }
      VMGL_glEnd();
   } else {
      VMGL_glClear(GL_COLOR_BUFFER_BIT);
   }
   if (c->videoActive) {
      for (uint32 i = 0; i < GLCHAIN_NUM_STREAMS; i++) {
         if (c->streams[i] != nullptr) {
            GLChainVideo_DrawStream(c, c->streams[i]);
         }
      }
   }
   if (c->compose && surfaceCount > 0) {
      DrawSurfaces(c, surfaces, surfaceCount);
   }
   TakeScreenShot(c);
   if (c->cursorShown && c->cursor != nullptr) {
      if (c->cursor->type == SVGA_CURSOR_TYPE_COLOR) {
         DrawMonoCursor(c);
      } else if (c->cursor->type == SVGA_CURSOR_TYPE_ALPHA) {
         DrawAlphaCursor(c);
      }
   }
   GLHost_SwapBuffers(&c->host);
}

// Nothing to set: TransferFormat accepts only direct-colour depths, so no palette takes part in
// drawing.
static void
ChainSetColormap(MKSHostOpsBackend *, const MKSHostOpsColor *, uint32, uint32 *)
{
}

static Bool
ChainFillRect(MKSHostOpsBackend *, uint32, uint32, uint32, uint32, uint32, uint32, uint32,
              uint32)
{
   return FALSE;
}

static Bool
ChainCopyRect(MKSHostOpsBackend *, uint32, uint32, uint32, uint32, uint32, uint32, uint32,
              uint32, uint32, uint32, uint32)
{
   return FALSE;
}

// Keeps the pointer, not a copy, so the cursor data must stay valid until another cursor is
// defined. Nothing is drawn here.
static void
ChainDefineCursor(MKSHostOpsBackend *b, const SVGACursorData *cursor)
{
   GLChain *c = Chain(b);
   c->cursor = cursor;
   c->cursorChanged = TRUE;
}

static void
ChainShowCursor(MKSHostOpsBackend *b, int32 x, int32 y, int32 width, int32 height,
                int32 srcX, int32 srcY)
{
   GLChain *c = Chain(b);
   if (!MKSMouse_ShouldShowCursor()) {
      // No redraw here: the cursor disappears with the next pass.
      c->cursorShown = FALSE;
      return;
   }
   c->cursorX = x;
   c->cursorY = y;
   c->cursorWidth = width;
   c->cursorHeight = height;
   c->cursorSrcX = srcX;
   c->cursorSrcY = srcY;
   // An empty size counts as hidden, but the pass still runs and so removes the cursor from its
   // old place.
   c->cursorShown = width > 0 && height > 0;
   GLChainMakeCurrent(c);
   DrawPass(c);
}

// The cursor is only part of the last drawn frame, so a pass without it is enough; no pixels under
// it have to be saved or put back.
static void
ChainHideCursor(MKSHostOpsBackend *b, int32, int32, int32, int32, int32, int32)
{
   GLChain *c = Chain(b);
   c->cursorShown = FALSE;
   GLChainMakeCurrent(c);
   DrawPass(c);
}

static void
ChainSetWatermark(MKSHostOpsBackend *b, uint32, uint32 width, uint32 height,
                  const uint32 *pixels)
{
   GLChain *c = Chain(b);
   c->wmWidth = width;
   c->wmHeight = height;
   c->wmPixels = pixels;
}

static void
ChainDrawWatermark(MKSHostOpsBackend *b, uint32, int32 x, int32 y, float)
{
   GLChain *c = Chain(b);
   c->wmX = x;
   c->wmY = y;
}

// A new scale changes window size, zoom and texture filter, so the mode is set again. That
// replaces the texture, hence the whole frame is marked dirty and flushed at once.
static void
ChainSetScale(MKSHostOpsBackend *b, const MKSScaleParams *scale, uint32)
{
   GLChain *c = Chain(b);
   c->scale = *scale;
   c->base.u.leaf.scale = *scale;
   MKSModeInfo mode = c->mode;
   ChainSetMode(b, &mode);
   ChainUpdateRect(b, 0, 0, (int32)c->mode.width, (int32)c->mode.height);
   ChainFlush(b);
}

// Copies the description, not the pixels. With a pixel buffer in use, its size is taken from this
// store in ChainSetMode, so a store of another size needs a mode set after it.
static void
ChainBackingStore(MKSHostOpsBackend *b, MKSHostOpsBackingStore *store)
{
   Chain(b)->fb = *store;
}

// Builds the chain with its window and context, and returns null with *window at 0 if any step
// fails. No texture exists until setMode is called.
MKSHostOpsBackend *
GLChain_Create(uint32 parent, uint32 *window, void *share)
{
   if (window != nullptr) {
      *window = 0;
   }
   Display *d = MKSX_GetDisplay();
   // Zeroed memory matters: 0 or null in the texture, buffer, cursor and stream fields means
   // "none".
   GLChain *c = static_cast<GLChain *>(calloc(1, sizeof(GLChain)));
   if (c == nullptr || d == nullptr) {
      free(c);
      return nullptr;
   }
   MKSHostOpsBackend *b = &c->base;
   b->destroy = ChainDestroy;
   b->setMode = ChainSetMode;
   b->setColormap = ChainSetColormap;
   b->updateRect = ChainUpdateRect;
   b->flush = ChainFlush;
   b->fillRect = ChainFillRect;
   b->copyRect = ChainCopyRect;
   b->defineCursor = ChainDefineCursor;
   b->showCursor = ChainShowCursor;
   b->hideCursor = ChainHideCursor;
   b->setWatermark = ChainSetWatermark;
   b->drawWatermark = ChainDrawWatermark;
   b->setScale = ChainSetScale;
   b->backingStore = ChainBackingStore;
   MKSHostOps_GetMode(&c->mode);
   b->u.leaf.flags |= MKSHOSTOPS_ANY_FORMAT | MKSHOSTOPS_DRAWS_CURSOR |
                      MKSHOSTOPS_SCALES_ITSELF;
   c->zoomX = c->zoomY = 1.0;
   MKSModeInfo guest;
   MKS_GetGuestMode(&guest);
   c->reqDepth = guest.depth;
   c->reqBpp = guest.bpp;
   c->reqPseudoColor = guest.kind == MKS_MODE_KIND_COLORMAPPED;
   b->u.leaf.depth = guest.depth;
   b->u.leaf.bpp = guest.bpp;

   if (GLHostCreateWindow(&c->host, d, (Window)parent, MKSX_GetDefaultScreen(), TRUE,
                          static_cast<const GLHostContext *>(share), TRUE) == 0) {
      free(c);
      return nullptr;
   }
   GLChainMakeCurrent(c);
   if (!VMGL_VersionAtLeast(1, 3)) {
      Log("Your host does not have OpenGL %d.%d support.\n", 1, 3);
      // The record must let go of &c->host before the chain is freed, or it would point to
      // released memory.
      GLBackend_SetCurrentContext(nullptr);
      GLHost_DestroyWindow(&c->host);
      free(c);
      return nullptr;
   }
   // Rectangle textures are preferred; both other cases use GL_TEXTURE_2D, and ChainSetMode asks
   // for the extension again to decide whether to round up to powers of two.
   if (VMGL_HasExtension("GL_ARB_texture_rectangle")) {
      c->target = GL_TEXTURE_RECTANGLE_ARB;
      Log("GLChain: Using GL_ARB_texture_rectangle textures\n");
   } else if (VMGL_HasExtension("GL_ARB_texture_non_power_of_two")) {
      c->target = GL_TEXTURE_2D;
      Log("GLChain: Using GL_ARB_texture_non_power_of_two textures\n");
   } else {
      c->target = GL_TEXTURE_2D;
      Log("GLChain: Using power of two textures\n");
   }
   // Needs both the setting, which is off by default, and the extension.
   c->usePBO = Config_GetBool(FALSE, "mks.gl.usePixelbufferObject") &&
               VMGL_HasExtension("GL_ARB_pixel_buffer_object");
   c->compose = TRUE;
   // Overlays are on unless configured off; without them videoFlush stays null and the leaf is
   // marked as needing conversion.
   if (!Config_GetBool(FALSE, "mks.noHardwareOverlay")) {
      b->videoFlush = GLChainVideo_Flush;
   } else {
      b->u.leaf.needsConversion = TRUE;
   }
   VMGL_glDrawBuffer(GL_BACK);
   if (window != nullptr) {
      *window = (uint32)c->host.window;
   }
   return b;
}

// Points into the chain, so it must not be used after the chain is destroyed.
GLHostContext *
GLChain_GetHostContext(MKSHostOpsBackend *chain)
{
   return &Chain(chain)->host;
}

Bool
GLChain_NeedsSoftwareVideo(MKSHostOpsBackend *chain)
{
   return Chain(chain)->softwareVideo;
}

// A size of 0x0 tells the caller that no texture exists; target and zoom are filled in either way.
// The size is the texture's, which may exceed the mode's.
void
GLChain_GetTexture(MKSHostOpsBackend *chain, GLenum *target, uint32 *width, uint32 *height,
                   double *zoomX, double *zoomY)
{
   GLChain *c = Chain(chain);
   *target = c->target;
   *width = c->texture != 0 ? c->texWidth : 0;
   *height = c->texture != 0 ? c->texHeight : 0;
   *zoomX = c->zoomX;
   *zoomY = c->zoomY;
}
