/*
 * Depth and stencil surfaces in GL renderbuffers. A surface may own one set of
 * renderbuffers per size, since a framebuffer needs attachments of one size and a depth
 * buffer is often used with larger colour targets. Pixels move in and out through a
 * framebuffer of the image (GLFBO_BindImage) and GLUtil_TransferBoxes.
 */
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "GLManagerInt.h"
#include "log.h"

// Looks a size up in the surface's list and adds an empty set when there is none, so the result is
// never null. calloc leaves names and formats 0, which the other functions read as "no
// renderbuffer yet". The surface owns the set until GLSurfaceRenderBuffer_Free. The current set,
// s->renderbufferSet, is not changed here: callers assign it.
GLRenderbufferSet *
GLSurfaceRenderBuffer_FindSet(GLSurface *s, uint32 width, uint32 height)
{
   for (GLRenderbufferSet *r = s->renderbufferSets; r != nullptr; r = r->next) {
      if (r->width == width && r->height == height) {
         return r;
      }
   }
   GLRenderbufferSet *r = static_cast<GLRenderbufferSet *>(calloc(1, sizeof *r));
   GLM_ALLOC_CHECK(r);
   r->width = width;
   r->height = height;
   r->next = s->renderbufferSets;
   s->renderbufferSets = r;
   return r;
}

// For these formats one renderbuffer holds depth and stencil together, so a set carries the same
// name in both slots.
static bool
PackedDepthStencil(const GLSurface *s)
{
   return s->format == 9 || s->format == 10;
}

// Gives the current set a depth or stencil renderbuffer of the set's size. A format of 0 accepts
// whatever storage exists, or else takes the internal format of the surface's own format. Asking
// for another format respecifies the storage under the same name, and the old contents are lost.
void
GLSurfaceRenderBuffer_Allocate(GLManager *, GLSurface *s, uint32 kind, GLenum format)
{
   if (s->renderbufferSet == nullptr) {
      s->renderbufferSet = GLSurfaceRenderBuffer_FindSet(s, s->sizes[0].width,
                                                         s->sizes[0].height);
   }
   GLRenderbufferSet *set = s->renderbufferSet;
   bool stencil = kind == GLSURFACE_STENCIL;
   // References into the set: the generated name and the chosen format are stored there directly.
   GLuint &name = stencil ? set->stencilName : set->depthName;
   GLenum &fmt = stencil ? set->stencilFormat : set->depthFormat;
   if (name != 0 && (format == 0 || format == fmt)) {
      return;
   }
   if (format == 0) {
      GLUtilFormatInfo info;
      GLSurface_FormatInfo(s->format, &info);
      format = info.internalFormat;
   }
   fmt = format;
   GLUtil_CheckError("GLSurfaceRenderBuffer_Allocate");
   if (name == 0) {
      VMGL_glGenRenderbuffers(1, &name);
      name = name == 0 ? 1 : name;
   }
   VMGL_glBindRenderbuffer(GL_RENDERBUFFER, name);
   VMGL_glRenderbufferStorage(GL_RENDERBUFFER, format, set->width, set->height);
   GLenum error = VMGL_glGetError();
   VMGL_glBindRenderbuffer(GL_RENDERBUFFER, 0);
   // A failure is only logged. The name and format stay recorded in the set.
   if (error != GL_NO_ERROR) {
      Warning("GLSurfaceRenderBuffer: glRenderbufferStorage failed on image (%p). format=%d "
              "glInternalFormat=%d size=%dx%d error=%d\n",
              (void *)s, (int)s->format, (int)format, (int)set->width, (int)set->height,
              (int)error);
   }
   if (PackedDepthStencil(s)) {
      GLuint &other = stencil ? set->depthName : set->stencilName;
      GLenum &otherFmt = stencil ? set->depthFormat : set->stencilFormat;
      // A packed format fills both slots from one request: after a depth allocation stencilName
      // equals depthName, and a separate buffer the other slot held is deleted first.
      if (other != name) {
         if (other != 0) {
            VMGL_glDeleteRenderbuffers(1, &other);
         }
         other = name;
         otherFmt = fmt;
      }
   }
}

// Frees every size the surface has collected, not just the current one. While m->drawing is set
// only the records go and no GL names are deleted.
void
GLSurfaceRenderBuffer_Free(GLManager *m, GLSurface *s)
{
   s->renderbufferSet = nullptr;
   while (s->renderbufferSets != nullptr) {
      GLRenderbufferSet *r = s->renderbufferSets;
      s->renderbufferSets = r->next;
      if (!m->drawing) {
         if (r->depthName != 0) {
            VMGL_glDeleteRenderbuffers(1, &r->depthName);
         }
         // A packed set has one name in both slots, which must be deleted once only.
         if (r->stencilName != 0 && r->stencilName != r->depthName) {
            VMGL_glDeleteRenderbuffers(1, &r->stencilName);
         }
      }
      free(r);
   }
}

// Makes the set of the given size current and, unless discard is set, carries the pixels over. The
// old set stays in the list with its renderbuffers, so returning to its size finds them again
// instead of allocating.
void
GLSurfaceRenderBuffer_Resize(GLManager *m, GLSurface *s, uint32 width, uint32 height,
                             Bool discard)
{
   GLRenderbufferSet *old = s->renderbufferSet;
   if (old == nullptr) {
      s->renderbufferSet = GLSurfaceRenderBuffer_FindSet(s, width, height);
      return;
   }
   if (old->width == width && old->height == height) {
      return;
   }
   GLRenderbufferSet *set = GLSurfaceRenderBuffer_FindSet(s, width, height);
   // Nothing was allocated, so there are no pixels to carry and the new set can stay empty.
   if (old->depthName == 0 && old->stencilName == 0) {
      s->renderbufferSet = set;
      return;
   }
   // The read has to come before the switch below: transfers attach the renderbuffers of the
   // current set.
   uint8 *all = discard ? nullptr : GLSurface_ReadAll(m, s);
   s->renderbufferSet = set;
   // The new set gets the same slots and formats as the old one. With a packed format the first
   // call fills both slots, and the second then finds its name and format in place and returns.
   if (old->depthName != 0) {
      GLSurfaceRenderBuffer_Allocate(m, s, GLSURFACE_DEPTH, old->depthFormat);
   }
   if (old->stencilName != 0) {
      GLSurfaceRenderBuffer_Allocate(m, s, GLSURFACE_STENCIL, old->stencilFormat);
   }
   if (all != nullptr) {
      GLSurface_TransferAll(m, s, all, 1);
      free(all);
   }
}

// Bit 1 stands for depth and bit 2 for stencil, so a packed surface gives 3 and a surface without
// a current set gives 0.
uint32
GLSurfaceRenderBuffer_Slots(const GLSurface *s)
{
   const GLRenderbufferSet *r = s->renderbufferSet;
   if (r == nullptr) {
      return 0;
   }
   return (r->depthName != 0 ? 1u : 0u) | (r->stencilName != 0 ? 2u : 0u);
}

// Limits the image's extent to the current set and tells whether anything was cut off. A 1024x1024
// image over an 800x600 set gives 800x600 and TRUE; with no set the result is 0x0.
Bool
GLSurfaceRenderBuffer_ClipToSet(const GLSurfaceImage *img, Svga3dExtent *out)
{
   const GLRenderbufferSet *r = img->surface->renderbufferSet;
   uint32 w = r != nullptr ? r->width : 0, h = r != nullptr ? r->height : 0;
   out->width = std::min(img->extent->width, w);
   out->height = std::min(img->extent->height, h);
   out->depth = 1;
   return out->width < img->extent->width || out->height < img->extent->height;
}

// Gives 0 both without a current set and for a slot that was never allocated.
GLenum
GLSurfaceRenderBuffer_StorageFormat(GLManager *, GLSurface *s, uint32 kind)
{
   const GLRenderbufferSet *r = s->renderbufferSet;
   if (r == nullptr) {
      return 0;
   }
   return kind == GLSURFACE_STENCIL ? r->stencilFormat : r->depthFormat;
}

namespace {

/* Reading needs only the read binding, which leaves the surface's other copies current. */
GLenum
TransferTarget(GLManager *m, int type)
{
   return type == SVGA3D_TRANSFER_DOWNLOAD && m->hasFramebufferBlit ? GL_READ_FRAMEBUFFER
                                                                     : GL_FRAMEBUFFER;
}

// Must get the same target that was bound for the transfer, or the image's framebuffer stays
// bound.
void
Unbind(GLenum target)
{
   VMGL_glBindFramebuffer(target, 0);
}

// Bytes in one tightly packed row, with the width rounded up to whole blocks: 5 texels in blocks
// of 4 texels and 16 bytes take 2 blocks, 32 bytes.
uint32
PackedPitch(const GLSurface *s, const Svga3dExtent *e)
{
   const Svga3dFormatDesc *d = Svga3dSurface_GetFormatDesc(s->format);
   return (e->width + d->blockWidth - 1) / d->blockWidth * d->bytesPerBlock;
}

} // namespace

// Moves the whole image to or from a tightly packed buffer. FALSE means that nothing was moved:
// the format's host layout differs or no framebuffer could be had.
Bool
GLSurfaceRenderBuffer_TransferImage(GLManager *m, const GLSurfaceImage *img, uint8 *buffer,
                                    int type)
{
   GLSurface *s = img->surface;
   if (!GLSurface_HostLayoutMatches(s->format)) {
      return FALSE;
   }
   GLenum target = TransferTarget(m, type);
   GLFBORecord *fbo = GLFBO_BindImage(m, img, GLSurfaceRenderBuffer_Slots(s), target);
   if (fbo == nullptr) {
      return FALSE;
   }
   Svga3dExtent clip;
   // The clip call stands first in the condition because it must fill clip for either direction.
   // On a read, texels outside the set have no source, so the buffer is zeroed beforehand.
   if (GLSurfaceRenderBuffer_ClipToSet(img, &clip) && type == 2) {
      memset(buffer, 0, GLSurface_ImageSize(s, img->extent));
   }
   Svga3dCopyRegion whole = {0, 0, 0, img->extent->width, img->extent->height, 1, 0, 0, 0};
   GLUtil_TransferBoxes(s->format, img->extent, fbo->size.width, fbo->size.height, &clip, 1,
                        &whole, buffer, PackedPitch(s, img->extent), type);
   Unbind(target);
   return TRUE;
}

// Follows the path of GLSurfaceRenderBuffer_TransferImage, but with the caller's regions and the
// guest image's pitch, and without zeroing the destination. The early returns leave guest memory
// untouched and report nothing.
void
GLSurfaceRenderBuffer_DMA(GLManager *m, const GLSurfaceImage *img,
                          const Svga3dGuestImageRef *ref, uint8 *guest, uint32 type,
                          uint32 count, const Svga3dCopyRegion *regions)
{
   GLSurface *s = img->surface;
   if (!GLSurface_HostLayoutMatches(s->format)) {
      return;
   }
   GLenum target = TransferTarget(m, (int)type);
   GLFBORecord *fbo = GLFBO_BindImage(m, img, GLSurfaceRenderBuffer_Slots(s), target);
   if (fbo == nullptr) {
      return;
   }
   Svga3dExtent clip;
   GLSurfaceRenderBuffer_ClipToSet(img, &clip);
   GLUtil_TransferBoxes(s->format, img->extent, fbo->size.width, fbo->size.height, &clip,
                        count, regions, guest, ref->pitch, (int)type);
   Unbind(target);
}
