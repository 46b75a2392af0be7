/*
 * Guest surfaces and their host representations: a GL texture, depth and stencil
 * renderbuffers, a GL buffer object and page-aligned system memory. A surface may live
 * in several at once; its valid
 * mask names those holding the current contents, and every write through one makes the
 * others stale. Moves between representations go through packed host copies.
 *
 * Everything here is reached with boxes, offsets and ids the manager has checked
 * against the command; the walks below still clip every row against both sides.
 */
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "GLManagerInt.h"
#include "GLView.h"
#include "log.h"
#include "preference.h"
#include "raster.h"

namespace {

struct DMAArgs {
   const Svga3dGuestImageRef *ref; // pitch already made explicit
   uint8 *guest;                   // the mapped guest range
   uint64 guestLength;
   uint32 type;
   uint32 count;
   const Svga3dCopyRegion *regions;
};

/* One representation's operations; an empty slot means the representation cannot do it
 * itself and the generic path runs. */
struct BackingOps {
   uint32 mask;
   void (*allocate)(GLManager *m, GLSurface *s, uint32 kind, GLenum format);
   void (*free)(GLManager *m, GLSurface *s);
   void (*dma)(GLManager *m, const GLSurfaceImage *img, const DMAArgs &args);
   // FALSE when nothing was moved (no storage, or a layout the host cannot take).
   Bool (*transferImage)(GLManager *m, const GLSurfaceImage *img, uint8 *buffer, int type);
   GLenum (*storageFormat)(GLManager *m, GLSurface *s, uint32 kind);
   Bool (*copyRegions)(GLManager *m, const GLSurfaceImage *src, const GLSurfaceImage *dst,
                       uint32 srcKind, uint32 count, const Svga3dCopyRegion *regions);
   Bool (*stretch)(GLManager *m, const GLSurfaceImage *src, const GLSurfaceImage *dst,
                   uint32 srcKind, const Svga3dImageBox *srcBox, const Svga3dImageBox *dstBox,
                   uint32 mode);
   uint8 *(*map)(GLManager *m, const GLSurfaceImage *img, uint32 access, uint64 offset,
                 uint64 length);
   void (*unmap)(GLManager *m, const GLSurfaceImage *img, uint8 *ptr);
   const void *(*vertexData)(GLManager *m, ManagerContext *c, GLSurface *s, GLenum target,
                             uint64 offset);
};

const Svga3dFormatDesc *
Desc(const GLSurface *s)
{
   return Svga3dSurface_GetFormatDesc(s->format);
}

uint32
PackedPitch(const Svga3dFormatDesc *d, const Svga3dExtent *e)
{
   return (e->width + d->blockWidth - 1) / d->blockWidth * d->bytesPerBlock;
}

uint32
BlockRows(const Svga3dFormatDesc *d, const Svga3dExtent *e)
{
   return (e->height + d->blockHeight - 1) / d->blockHeight;
}

/*
 * The type an upload of guest pixels names: BGRA bytes go as packed 8-8-8-8 words, the
 * same bytes on a little-endian host, which Mesa copies straight into its BGRA storage
 * where it unpacks the byte type channel by channel (about 12% slower per upload).
 */
GLenum
UploadType(GLenum format, GLenum type)
{
   return format == GL_BGRA && type == GL_UNSIGNED_BYTE ? GL_UNSIGNED_INT_8_8_8_8_REV : type;
}

/* The bytes a GL transfer of one pixel in this format and type moves; 0 when unknown. */
uint32
GLPixelBytes(GLenum format, GLenum type)
{
   switch (type) {
   case GL_UNSIGNED_SHORT_5_6_5: case GL_UNSIGNED_SHORT_1_5_5_5_REV:
   case GL_UNSIGNED_SHORT_4_4_4_4_REV:
      return 2;
   case GL_UNSIGNED_INT_2_10_10_10_REV: case GL_UNSIGNED_INT_24_8_EXT:
   case GL_UNSIGNED_INT_8_8_S8_S8_REV_NV: case GL_UNSIGNED_INT_8_8_8_8_REV:
      return 4;
   default:
      break;
   }
   uint32 size = type == GL_UNSIGNED_BYTE || type == GL_BYTE ? 1
               : type == GL_UNSIGNED_SHORT || type == GL_SHORT || type == GL_HALF_FLOAT_ARB ? 2
               : type == GL_UNSIGNED_INT || type == GL_INT || type == GL_FLOAT ? 4 : 0;
   uint32 n = 0;
   switch (format) {
   case GL_BGRA: case GL_RGBA: n = 4; break;
   case GL_RGB: case GL_BGR: n = 3; break;
   case GL_LUMINANCE_ALPHA: case GL_DSDT_NV: case GL_DU8DV8_ATI: n = 2; break;
   case GL_LUMINANCE: case GL_ALPHA: case GL_DEPTH_COMPONENT: n = 1; break;
   default: break;
   }
   return n * size;
}

/* A field of n bits widened to a byte with its top bits repeated below it, so that the
 * byte's top n bits give the field back; a signed field keeps its sign and repeats its
 * magnitude bits. */
uint8
WidenField(uint32 v, uint32 n, bool isSigned)
{
   if (n == 0 || n >= 8) {
      return (uint8)(n > 8 ? v >> (n - 8) : v);
   }
   uint32 wide = (v << (8 - n)) & 0xFF;
   if (!isSigned) {
      for (uint32 have = n; have < 8; have += n) {
         wide |= (v << (8 - n)) >> have;
      }
   } else if (n >= 2) {
      uint32 magnitude = v & ((1u << (n - 1)) - 1);
      uint32 fill = 8 - n;
      wide |= (n - 1 >= fill ? magnitude >> (n - 1 - fill) : magnitude << (fill - n + 1)) &
              ((1u << fill) - 1);
   }
   return (uint8)wide;
}

/*
 * Bump layouts whose fields no host packing matches travel as one byte a field: the
 * guest's red, green and blue fields (U, V and the luminance) become the host's R, G and
 * B bytes, alpha the fourth when the host layout has one. U and V are two's complement
 * in the guest and stay so in the byte, as the unsigned fallbacks of the other bump
 * formats keep them.
 */
const int kHostChannel[4] = {2, 1, 0, 3}; // R, G, B, A of the host from blue-first fields

void
RepackToHost(const Svga3dFormatDesc *d, const uint8 *guest, uint8 *host, uint64 pixels,
             uint32 hostBytes)
{
   for (uint64 p = 0; p < pixels; p++, guest += d->bytesPerBlock, host += hostBytes) {
      uint32 value = 0;
      for (uint32 b = 0; b < d->bytesPerBlock && b < 4; b++) {
         value |= (uint32)guest[b] << (8 * b);
      }
      for (uint32 h = 0; h < hostBytes && h < 4; h++) {
         int c = kHostChannel[h];
         uint32 n = d->channelBits[c];
         uint32 field = n == 0 ? 0 : (value >> d->channelShift[c]) & ((1u << n) - 1);
         host[h] = WidenField(field, n, c != 0 && c != 3);
      }
   }
}

void
RepackToGuest(const Svga3dFormatDesc *d, const uint8 *host, uint8 *guest, uint64 pixels,
              uint32 hostBytes)
{
   for (uint64 p = 0; p < pixels; p++, guest += d->bytesPerBlock, host += hostBytes) {
      uint32 value = 0;
      for (uint32 h = 0; h < hostBytes && h < 4; h++) {
         int c = kHostChannel[h];
         uint32 n = d->channelBits[c];
         if (n != 0 && n <= 8) {
            value |= ((uint32)host[h] >> (8 - n)) << d->channelShift[c];
         }
      }
      for (uint32 b = 0; b < d->bytesPerBlock && b < 4; b++) {
         guest[b] = (uint8)(value >> (8 * b));
      }
   }
}

} // namespace

/*
 * The manager's mapping of a guest format on this host. Without the signed two-channel
 * host format BUMPU8V8 keeps its two bytes in luminance-alpha, as V8U8 does. The other
 * bump layouts hold a luminance field as well, which the signed two-channel format has
 * no room for: the byte-aligned ones keep their bytes in RGB or RGBA (the padding byte
 * in alpha, so that it survives a round trip), and BUMPL6V5U5, whose five- and six-bit
 * fields match no host packing, is repacked into RGB bytes on the way in and out.
 */
void
GLSurface_FormatInfo(uint32 format, GLUtilFormatInfo *info)
{
   GLUtil_GetSurfaceFormatInfo(format, info);
   bool nvTextureShader2 = false, atiEnvmapBumpmap = false;
   GLUtil_GetBumpmapSupport(&nvTextureShader2, &atiEnvmapBumpmap);
   switch (format) {
   case 20:
      if (!nvTextureShader2) {
         *info = {info->desc, false, GL_LUMINANCE_ALPHA, GL_UNSIGNED_BYTE,
                  GL_LUMINANCE8_ALPHA8};
      }
      break;
   case 21:
      *info = {info->desc, true, GL_RGB, GL_UNSIGNED_BYTE, GL_RGB8};
      break;
   case 22:
      *info = {info->desc, false, GL_RGBA, GL_UNSIGNED_BYTE, GL_RGBA8};
      break;
   case 23:
      *info = {info->desc, false, GL_RGB, GL_UNSIGNED_BYTE, GL_RGB8};
      break;
   default:
      break;
   }
}

/*
 * Whether the host moves a pixel of this format in as many bytes as the guest stores:
 * a transfer of any other would read or write past the guest's rows (luminance 4 alpha 4
 * and Z_D15S1 among them), so it moves nothing. Compressed formats move whole blocks.
 */
Bool
GLSurface_HostLayoutMatches(uint32 format)
{
   GLUtilFormatInfo info;
   GLSurface_FormatInfo(format, &info);
   if ((info.desc->flags & SVGA3D_FMT_COMPRESSED) != 0) {
      return info.internalFormat != 0;
   }
   if (info.repack) {
      return info.internalFormat != 0; // the repack bridges the two layouts
   }
   return info.internalFormat != 0 && info.desc->bytesPerBlock != 0 &&
          GLPixelBytes(info.format, info.type) == info.desc->bytesPerBlock;
}

namespace {

/* ---- texture ---------------------------------------------------------------- */

bool
PowerOfTwo(uint32 v)
{
   return v != 0 && (v & (v - 1)) == 0;
}

/* Before a surface's texture is read or written: no framebuffer of its may be bound. */
void
UnbindFBO(GLManager *m, GLSurface *s)
{
   if (s->fboContext != 0xFFFFFFFFu && GLManagerLookupContext(m, s->fboContext) != nullptr) {
      GLManager_MakeCurrent(m, s->fboContext, TRUE);
      VMGL_glBindFramebuffer(GL_FRAMEBUFFER, 0);
   }
}

/*
 * One GL texture holding every face and mipmap: 3D for volumes, a cube map for six
 * faces, a rectangle for sizes the host cannot take otherwise. A texture that exists is
 * kept and re-specified in another format when one is asked for. An image the host
 * refuses is reported and the others still made.
 */
void
TextureAllocate(GLManager *m, GLSurface *s, uint32, GLenum format)
{
   if (s->texture != 0 && (format == 0 || format == s->internalFormat)) {
      return;
   }
   GLUtilFormatInfo info;
   GLSurface_FormatInfo(s->format, &info);
   if (format == 0) {
      format = info.internalFormat;
   }
   if (format == 0) {
      return;
   }
   const Svga3dExtent &top = s->sizes[0];
   if (s->texture == 0) {
      GLuint t = 0;
      VMGL_glGenTextures(1, &t);
      s->texture = t == 0 ? 1 : t;
      if (top.depth >= 2) {
         s->target = GL_TEXTURE_3D;
      } else if (s->faces == 6) {
         s->target = GL_TEXTURE_CUBE_MAP;
      } else if (GLSurface_IsNonPowerOfTwo(s) && !m->hasNonPowerOfTwo) {
         s->target = GL_TEXTURE_RECTANGLE_ARB;
      } else {
         s->target = GL_TEXTURE_2D;
      }
   }
   UnbindFBO(m, s);
   VMGL_glActiveTexture(GL_TEXTURE0);
   VMGL_glBindTexture(s->target, s->texture);
   s->internalFormat = format;
   bool compressed = (info.desc->flags & SVGA3D_FMT_COMPRESSED) != 0;
   for (uint32 f = 0; f < s->faces; f++) {
      GLenum faceTarget = GLSurface_ImageTarget(s, f);
      for (uint32 l = 0; l < s->mipmaps; l++) {
         const Svga3dExtent &e = s->sizes[f * s->mipmaps + l];
         GLUtil_CheckError("GLSurfaceTexture_Allocate");
         if (s->target == GL_TEXTURE_3D) {
            VMGL_glTexImage3D(GL_TEXTURE_3D, l, format, e.width, e.height, e.depth, 0,
                              info.format, info.type, nullptr);
         } else if (compressed) {
            VMGL_glCompressedTexImage2D(faceTarget, l, format, e.width, e.height, 0,
                                        (GLsizei)GLSurface_ImageSize(s, &e), nullptr);
         } else {
            VMGL_glTexImage2D(faceTarget, l, format, e.width, e.height, 0, info.format,
                              info.type, nullptr);
         }
         GLenum error = VMGL_glGetError();
         if (error != GL_NO_ERROR) {
            Warning("GLSurfaceTexture: glTexImage failed on image (%p, %d, %d). format=%d "
                    "glInternalFormat=%d glFormat=%d glType=%d size=%dx%dx%d error=%d\n",
                    (void *)s, (int)f, (int)l, (int)s->format, (int)format, (int)info.format,
                    (int)info.type, (int)e.width, (int)e.height, (int)e.depth, (int)error);
         }
      }
   }
   if (s->target != GL_TEXTURE_RECTANGLE_ARB) {
      VMGL_glTexParameteri(s->target, GL_TEXTURE_BASE_LEVEL, 0);
      VMGL_glTexParameteri(s->target, GL_TEXTURE_MAX_LEVEL, (GLint)s->mipmaps - 1);
   }
   VMGL_glTexParameteri(s->target, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
   VMGL_glTexParameteri(s->target, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
   VMGL_glTexParameteri(s->target, GL_TEXTURE_WRAP_R, GL_CLAMP_TO_EDGE);
   VMGL_glTexParameteri(s->target, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
   VMGL_glTexParameteri(s->target, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
   VMGL_glBindTexture(s->target, 0);
   (void)top;
}

void
TextureFree(GLManager *m, GLSurface *s)
{
   if (s->texture != 0 && !m->drawing) {
      // A stage may still name the texture: every context applies its stages again.
      uint32 count = SparseArray_Count(&m->contexts);
      for (uint32 id = 0; id < count; id++) {
         if (ManagerContext *c = GLManagerLookupContext(m, id)) {
            c->restageAll = TRUE;
         }
      }
      VMGL_glDeleteTextures(1, &s->texture);
      if (s->resolvedTexture != 0) {
         VMGL_glDeleteTextures(1, &s->resolvedTexture);
      }
   }
   s->texture = 0;
   s->resolvedTexture = 0;
   s->presentableTexture = 0;
}

/* One whole image between the texture and a packed host buffer. */
Bool
TextureTransferImage(GLManager *m, const GLSurfaceImage *img, uint8 *buffer, int type)
{
   GLSurface *s = img->surface;
   UnbindFBO(m, s);
   GLUtilFormatInfo info;
   GLSurface_FormatInfo(s->format, &info);
   bool compressed = (info.desc->flags & SVGA3D_FMT_COMPRESSED) != 0;
   if (s->texture == 0 || !GLSurface_HostLayoutMatches(s->format)) {
      return FALSE;
   }
   // A host without compressed volumes refuses them: said, and nothing moves.
   bool volume = compressed && s->target == GL_TEXTURE_3D;
   GLenum refused = GL_NO_ERROR;
   if (volume) {
      GLUtil_CheckError("GLSurfaceTexture_TransferImage");
   }
   const Svga3dExtent *e = img->extent;
   Svga3dHostImage host = {info.desc, e, PackedPitch(info.desc, e), buffer};
   GLenum target = GLSurface_ImageTarget(s, img->face);
   uint8 *guestLayout = buffer;
   uint64 pixels = (uint64)e->width * e->height * e->depth;
   uint32 hostBytes = GLPixelBytes(info.format, info.type);
   if (info.repack) {
      // The GL call moves the host layout; the packed image in the guest's is converted.
      buffer = static_cast<uint8 *>(malloc(pixels * hostBytes));
      GLM_ALLOC_CHECK(buffer);
      if (type == 1) {
         RepackToHost(info.desc, guestLayout, buffer, pixels, hostBytes);
      }
   }
   VMGL_glBindTexture(s->target, s->texture);
   GLUtil_SetupImagePixelPacking(&host, type == 1 ? SVGA3D_TRANSFER_UPLOAD
                                                  : SVGA3D_TRANSFER_DOWNLOAD, 0);
   if (type == 1) {
      if (volume) {
         VMGL_glCompressedTexImage3D(target, img->level, s->internalFormat, e->width,
                                     e->height, e->depth, 0,
                                     (GLsizei)GLSurface_ImageSize(s, e), buffer);
      } else if (compressed) {
         VMGL_glCompressedTexSubImage2D(target, img->level, 0, 0, e->width, e->height,
                                        s->internalFormat,
                                        (GLsizei)GLSurface_ImageSize(s, e), buffer);
      } else if (s->target == GL_TEXTURE_3D) {
         VMGL_glTexSubImage3D(target, img->level, 0, 0, 0, e->width, e->height, e->depth,
                              info.format, info.type, buffer);
      } else {
         VMGL_glTexSubImage2D(target, img->level, 0, 0, e->width, e->height, info.format,
                              info.type, buffer);
      }
   } else if (volume) {
      // A volume the host never took holds no compressed image to read.
      GLint held = GL_FALSE;
      VMGL_glGetTexLevelParameteriv(target, img->level, GL_TEXTURE_COMPRESSED, &held);
      if (held) {
         VMGL_glGetCompressedTexImage(target, img->level, buffer);
      } else if (VMGL_glGetError() == GL_NO_ERROR) {
         refused = GL_INVALID_OPERATION;
      }
   } else if (compressed) {
      VMGL_glGetCompressedTexImage(target, img->level, buffer);
   } else {
      VMGL_glGetTexImage(target, img->level, info.format, info.type, buffer);
   }
   GLenum error = volume ? VMGL_glGetError() : (GLenum)GL_NO_ERROR;
   error = error != GL_NO_ERROR ? error : refused;
   VMGL_glBindTexture(s->target, 0);
   if (error != GL_NO_ERROR) {
      Warning("GLSurfaceTexture: the host refused the %s of compressed volume image "
              "(%p, %d, %d). format=%d size=%dx%dx%d error=%d\n",
              type == 1 ? "upload" : "download", (void *)s, (int)img->face, (int)img->level,
              (int)s->format, (int)e->width, (int)e->height, (int)e->depth, (int)error);
      return FALSE;
   }
   if (info.repack) {
      if (type != 1) {
         RepackToGuest(info.desc, buffer, guestLayout, pixels, hostBytes);
      }
      free(buffer);
   }
   return TRUE;
}

} // namespace

/*
 * The colour image as presented is kept in a second texture, so that what presentation
 * reads stays the presented frame while the guest renders the next one.
 */
Bool
GLSurfaceTexture_Resolve(GLManager *m, const GLSurfaceImage *img)
{
   GLSurface *s = img->surface;
   if (s->texture == 0 || img->level != 0 || img->face != 0 || s->target == GL_TEXTURE_3D ||
       s->target == GL_TEXTURE_CUBE_MAP ||
       GLFBO_BindImage(m, img, 1u << GLFBO_COLOUR, GL_FRAMEBUFFER) == nullptr) {
      return FALSE;
   }
   GLUtilFormatInfo info;
   GLSurface_FormatInfo(s->format, &info);
   const Svga3dExtent *e = img->extent;
   VMGL_glActiveTexture(GL_TEXTURE0);
   if (s->resolvedTexture == 0) {
      GLuint t = 0;
      VMGL_glGenTextures(1, &t);
      s->resolvedTexture = t == 0 ? 1 : t;
      VMGL_glBindTexture(s->target, s->resolvedTexture);
      VMGL_glTexImage2D(s->target, 0, s->internalFormat, e->width, e->height, 0, info.format,
                        info.type, nullptr);
      VMGL_glTexParameteri(s->target, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
      VMGL_glTexParameteri(s->target, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
      VMGL_glTexParameteri(s->target, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
      VMGL_glTexParameteri(s->target, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
   } else {
      VMGL_glBindTexture(s->target, s->resolvedTexture);
   }
   VMGL_glCopyTexSubImage2D(s->target, 0, 0, 0, 0, 0, e->width, e->height);
   VMGL_glBindTexture(s->target, 0);
   if (ManagerContext *c = GLManagerLookupContext(m, s->fboContext)) {
      c->restageAll = TRUE;
   }
   return TRUE;
}

/*
 * A surface never presented has no presentable texture yet: its own texture, brought up
 * to date, stands for it. Block-compressed formats and layouts the host changes give
 * nothing.
 */
uint8 *
GLSurfaceTexture_ReadPresentable(GLManager *m, const GLSurfaceImage *img)
{
   GLSurface *s = img->surface;
   GLUtilFormatInfo info;
   GLSurface_FormatInfo(s->format, &info);
   if ((info.desc->flags & SVGA3D_FMT_COMPRESSED) != 0) {
      return nullptr;
   }
   GLManager_EnsureCurrent(m);
   if (s->presentableTexture == 0 || s->presentableTexture == s->texture ||
       img->level != 0 || img->face != 0) {
      GLSurface_EnsureBacking(m, s, GLSURFACE_TEXTURE, 0);
      return GLSurface_ReadImage(m, img);
   }
   if (info.repack || !GLSurface_HostLayoutMatches(s->format)) {
      return nullptr;
   }
   const Svga3dExtent *e = img->extent;
   Svga3dHostImage host;
   if (Svga3dSurface_AllocImage(info.desc, e, &host) == nullptr) {
      return nullptr;
   }
   VMGL_glActiveTexture(GL_TEXTURE0);
   VMGL_glBindTexture(s->target, s->presentableTexture);
   int64 current = GLManager_EnsureCurrent(m);
   if (ManagerContext *c = current >= 0 ? GLManagerLookupContext(m, (uint32)current)
                                         : nullptr) {
      c->restageAll = TRUE;
   }
   GLUtil_SetupImagePixelPacking(&host, SVGA3D_TRANSFER_DOWNLOAD, 0);
   VMGL_glGetTexImage(s->target, 0, info.format, info.type, host.data);
   VMGL_glBindTexture(s->target, 0);
   return host.data;
}

namespace {

GLenum
TextureStorageFormat(GLManager *, GLSurface *s, uint32)
{
   return s->texture != 0 ? s->internalFormat : 0;
}

/* Walks the rows of a DMA between the guest range and a packed image buffer. */
void
CopyRows(const GLSurfaceImage *img, const DMAArgs &a, uint8 *image, uint64 imageBytes)
{
   Svga3dRowIterator it = {};
   it.guest = a.ref;
   it.desc = Desc(img->surface);
   it.extent = img->extent;
   it.numRegions = a.count;
   it.regions = a.regions;
   while (Svga3dUtil_NextRow(&it)) {
      if (it.guestOffset > a.guestLength || it.rowBytes > a.guestLength - it.guestOffset ||
          it.imageOffset > imageBytes || it.rowBytes > imageBytes - it.imageOffset) {
         continue; // cannot happen with a range mapped for these regions
      }
      if (a.type == SVGA3D_TRANSFER_UPLOAD) {
         memcpy(image + it.imageOffset, a.guest + it.guestOffset, it.rowBytes);
      } else {
         memcpy(a.guest + it.guestOffset, image + it.imageOffset, it.rowBytes);
      }
   }
}

/* Whether one region covers the whole image, so an upload need not read it first. */
bool
CoversImage(const GLSurfaceImage *img, const DMAArgs &a)
{
   const Svga3dExtent *e = img->extent;
   for (uint32 i = 0; i < a.count; i++) {
      const Svga3dCopyRegion &r = a.regions[i];
      if (r.x == 0 && r.y == 0 && r.z == 0 && r.w >= e->width && r.h >= e->height &&
          r.d >= e->depth) {
         return true;
      }
   }
   return false;
}

/*
 * Uploads of formats the host takes as the guest lays them out go straight from guest
 * memory, box by box, with the guest pitch as the unpack row length. FALSE when the
 * format or pitch needs the packed copy.
 */
bool
TextureUploadDirect(GLManager *m, const GLSurfaceImage *img, const DMAArgs &a)
{
   GLSurface *s = img->surface;
   GLUtilFormatInfo info;
   GLSurface_FormatInfo(s->format, &info);
   uint32 bpb = info.desc->bytesPerBlock;
   if (a.type != SVGA3D_TRANSFER_UPLOAD || s->texture == 0 || info.repack ||
       (info.desc->flags & SVGA3D_FMT_COMPRESSED) != 0 || bpb == 0 || a.ref->pitch % bpb != 0 ||
       !GLSurface_HostLayoutMatches(s->format)) {
      return false;
   }
   const Svga3dExtent *e = img->extent;
   GLenum target = GLSurface_ImageTarget(s, img->face);
   UnbindFBO(m, s);
   VMGL_glBindTexture(s->target, s->texture);
   VMGL_glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
   VMGL_glPixelStorei(GL_UNPACK_ROW_LENGTH, (GLint)(a.ref->pitch / bpb));
   VMGL_glPixelStorei(GL_UNPACK_IMAGE_HEIGHT, (GLint)e->height);
   VMGL_glPixelStorei(GL_UNPACK_SKIP_PIXELS, 0);
   VMGL_glPixelStorei(GL_UNPACK_SKIP_ROWS, 0);
   VMGL_glPixelStorei(GL_UNPACK_SKIP_IMAGES, 0);
   for (uint32 i = 0; i < a.count; i++) {
      Svga3dCopyRegion c;
      if (!Svga3dUtil_ClipRegion(nullptr, e, &a.regions[i], &c) || c.w == 0 || c.h == 0 ||
          c.d == 0) {
         continue;
      }
      uint64 pitch = a.ref->pitch;
      uint64 start = ((uint64)c.srcz * e->height + c.srcy) * pitch + (uint64)c.srcx * bpb;
      uint64 end = start + (((uint64)c.d - 1) * e->height + c.h - 1) * pitch + (uint64)c.w * bpb;
      if (end > a.guestLength) {
         continue; // cannot happen with a range mapped for these regions
      }
      if (s->target == GL_TEXTURE_3D) {
         VMGL_glTexSubImage3D(target, img->level, c.x, c.y, c.z, c.w, c.h, c.d, info.format,
                              info.type, a.guest + start);
      } else if (c.z == 0) {
         VMGL_glTexSubImage2D(target, img->level, c.x, c.y, c.w, c.h, info.format,
                              UploadType(info.format, info.type), a.guest + start);
      }
   }
   VMGL_glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
   VMGL_glPixelStorei(GL_UNPACK_IMAGE_HEIGHT, 0);
   VMGL_glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
   VMGL_glBindTexture(s->target, 0);
   return true;
}

/* DMA through a packed host copy of the image (a partial upload reads it first). */
void
TextureDMA(GLManager *m, const GLSurfaceImage *img, const DMAArgs &a)
{
   if (TextureUploadDirect(m, img, a)) {
      return;
   }
   uint64 bytes = GLSurface_ImageSize(img->surface, img->extent);
   uint8 *shadow = static_cast<uint8 *>(calloc(1, bytes));
   GLM_ALLOC_CHECK(shadow);
   bool readFirst = a.type != SVGA3D_TRANSFER_UPLOAD || !CoversImage(img, a);
   if (!readFirst || TextureTransferImage(m, img, shadow, 2)) {
      CopyRows(img, a, shadow, bytes);
      if (a.type == SVGA3D_TRANSFER_UPLOAD) {
         TextureTransferImage(m, img, shadow, 1);
      }
   }
   free(shadow);
}

/* Without the blit extension: the source texture drawn into the destination's
 * framebuffer through the context's copy program. FALSE when the source is no 2D or
 * rectangle image of level 0, or the framebuffer or the copy program is missing. */
Bool
TextureBlitByDrawing(GLManager *m, const GLSurfaceImage *src, const GLSurfaceImage *dst,
                     const std::vector<std::pair<Svga3dImageBox, Svga3dImageBox>> &pairs,
                     GLenum filter)
{
   GLSurface *from = src->surface;
   if (src->level != 0 || from->texture == 0 ||
       (from->target != GL_TEXTURE_2D && from->target != GL_TEXTURE_RECTANGLE)) {
      return FALSE;
   }
   UnbindFBO(m, from);
   GLFBORecord *fbo = GLFBO_BindImage(m, dst, 0x4, GL_FRAMEBUFFER);
   ManagerContext *c = fbo != nullptr ? GLManagerLookupContext(m, dst->surface->fboContext)
                                      : nullptr;
   if (c == nullptr || c->shader.copyProgram == nullptr ||
       !GLShader_UseProgram(c, c->shader.copyProgram)) {
      VMGL_glBindFramebuffer(GL_FRAMEBUFFER, 0);
      return FALSE;
   }
   GLManager_MakeCurrent(m, c->id, TRUE);
   VMGL_glActiveTexture(GL_TEXTURE0);
   VMGL_glBindTexture(from->target, from->texture);
   VMGL_glTexParameteri(from->target, GL_TEXTURE_MIN_FILTER, filter);
   VMGL_glTexParameteri(from->target, GL_TEXTURE_MAG_FILTER, filter);
   c->restageAll = TRUE;
   VMGL_glPushAttrib(GL_ENABLE_BIT | GL_COLOR_BUFFER_BIT | GL_VIEWPORT_BIT);
   VMGL_glDrawBuffer(GL_COLOR_ATTACHMENT0);
   VMGL_glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
   for (GLenum cap : {GL_ALPHA_TEST, GL_DEPTH_TEST, GL_SCISSOR_TEST, GL_STENCIL_TEST, GL_BLEND,
                      GL_DITHER, GL_CULL_FACE}) {
      VMGL_glDisable(cap);
   }
   for (GLenum i = 0; i < 6; i++) {
      VMGL_glDisable(GL_CLIP_PLANE0 + i);
   }
   float W = (float)fbo->size.width, H = (float)fbo->size.height;
   VMGL_glViewport(0, 0, (GLsizei)fbo->size.width, (GLsizei)fbo->size.height);
   float sx = 1.0f, sy = 1.0f;
   if (from->target != GL_TEXTURE_RECTANGLE) {
      sx = 1.0f / (float)std::max(src->extent->width, 1u);
      sy = 1.0f / (float)std::max(src->extent->height, 1u);
   }
   VMGL_glBegin(GL_QUADS);
   for (const auto &p : pairs) {
      const Svga3dImageBox &a = p.first, &b = p.second;
      float x0 = 2.0f * (float)b.x / W - 1.0f, x1 = x0 + 2.0f * (float)b.w / W;
      float y0 = 2.0f * (float)b.y / H - 1.0f, y1 = y0 + 2.0f * (float)b.h / H;
      float s0 = (float)a.x * sx, s1 = (float)(a.x + a.w) * sx;
      float t0 = (float)a.y * sy, t1 = (float)(a.y + a.h) * sy;
      VMGL_glTexCoord2f(s0, t0);
      VMGL_glVertex2f(x0, y0);
      VMGL_glTexCoord2f(s0, t1);
      VMGL_glVertex2f(x0, y1);
      VMGL_glTexCoord2f(s1, t1);
      VMGL_glVertex2f(x1, y1);
      VMGL_glTexCoord2f(s1, t0);
      VMGL_glVertex2f(x1, y0);
   }
   VMGL_glEnd();
   VMGL_glPopAttrib();
   VMGL_glBindFramebuffer(GL_FRAMEBUFFER, 0);
   return TRUE;
}

/* Framebuffer blits between two texture images; without the blit extension by drawing.
 * FALSE (the caller falls back) for volume boxes, or when the two framebuffers live in
 * different contexts. */
Bool
TextureBlit(GLManager *m, const GLSurfaceImage *src, const GLSurfaceImage *dst,
            const std::vector<std::pair<Svga3dImageBox, Svga3dImageBox>> &pairs, GLenum filter)
{
   for (const auto &p : pairs) {
      if (p.first.z != 0 || p.first.d != 1 || p.second.z != 0 || p.second.d != 1) {
         return FALSE;
      }
   }
   if (!m->hasFramebufferBlit) {
      return TextureBlitByDrawing(m, src, dst, pairs, filter);
   }
   GLFBORecord *from = GLFBO_BindImage(m, src, 0x4, GL_READ_FRAMEBUFFER);
   GLFBORecord *to = from != nullptr ? GLFBO_BindImage(m, dst, 0x4, GL_DRAW_FRAMEBUFFER)
                                     : nullptr;
   Bool ok = to != nullptr && src->surface->fboContext == dst->surface->fboContext;
   if (ok) {
      VMGL_glPushAttrib(GL_COLOR_BUFFER_BIT | GL_SCISSOR_BIT);
      VMGL_glDisable(GL_SCISSOR_TEST);
      VMGL_glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
      for (const auto &p : pairs) {
         const Svga3dImageBox &a = p.first, &b = p.second;
         VMGL_glBlitFramebuffer(a.x, a.y, a.x + a.w, a.y + a.h, b.x, b.y, b.x + b.w, b.y + b.h,
                                GL_COLOR_BUFFER_BIT, filter);
      }
      VMGL_glPopAttrib();
   }
   VMGL_glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
   VMGL_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
   return ok;
}

Bool
TextureCopyRegions(GLManager *m, const GLSurfaceImage *src, const GLSurfaceImage *dst,
                   uint32 srcKind, uint32 count, const Svga3dCopyRegion *regions)
{
   if (srcKind != GLSURFACE_TEXTURE || src->surface->texture == 0 ||
       dst->surface->texture == 0) {
      return FALSE;
   }
   std::vector<std::pair<Svga3dImageBox, Svga3dImageBox>> pairs;
   for (uint32 i = 0; i < count; i++) {
      Svga3dCopyRegion r;
      if (!Svga3dUtil_ClipRegion(src->extent, dst->extent, &regions[i], &r)) {
         continue;
      }
      pairs.push_back({{r.srcx, r.srcy, r.srcz, r.w, r.h, r.d}, {r.x, r.y, r.z, r.w, r.h, r.d}});
   }
   return TextureBlit(m, src, dst, pairs, GL_NEAREST);
}

Bool
TextureStretch(GLManager *m, const GLSurfaceImage *src, const GLSurfaceImage *dst,
               uint32 srcKind, const Svga3dImageBox *srcBox, const Svga3dImageBox *dstBox,
               uint32 mode)
{
   if (srcKind != GLSURFACE_TEXTURE || src->surface->texture == 0 ||
       dst->surface->texture == 0) {
      return FALSE;
   }
   return TextureBlit(m, src, dst, {{*srcBox, *dstBox}}, mode != 0 ? GL_LINEAR : GL_NEAREST);
}

/* ---- buffer object ---------------------------------------------------------- */

void
BufferAllocate(GLManager *, GLSurface *s, uint32, GLenum)
{
   if (s->bufferName != 0) {
      return;
   }
   uint64 size = GLSurface_TotalSize(s);
   GLUtil_CheckError("GLSurfaceBuffer_Allocate");
   GLuint b = 0;
   VMGL_glGenBuffers(1, &b);
   b = b == 0 ? 1 : b;
   VMGL_glBindBuffer(GL_ARRAY_BUFFER, b);
   VMGL_glBufferData(GL_ARRAY_BUFFER, (GLsizeiptr)size, nullptr,
                     (s->flags & 2) != 0 ? GL_STATIC_DRAW : GL_DYNAMIC_DRAW);
   VMGL_glBindBuffer(GL_ARRAY_BUFFER, 0);
   if (GLUtil_CheckError("GLSurfaceBuffer_Allocate")) {
      Warning("GLSurfaceBuffer_Allocate: the host refused a %llu-byte buffer\n",
              (unsigned long long)size);
      VMGL_glDeleteBuffers(1, &b);
      return;
   }
   s->bufferName = b;
   s->bufferSize = size;
}

void
BufferFree(GLManager *m, GLSurface *s)
{
   if (s->bufferName != 0 && !m->drawing) {
      VMGL_glDeleteBuffers(1, &s->bufferName);
   }
   s->bufferName = 0;
   s->bufferSize = 0;
}

/* The image's bytes inside the buffer: a surface moved here from a texture keeps every
 * image of every face, packed back to back. */
Bool
BufferTransferImage(GLManager *, const GLSurfaceImage *img, uint8 *buffer, int type)
{
   GLSurface *s = img->surface;
   uint64 at = GLSurface_ImageOffset(s, img->face, img->level);
   uint64 bytes = GLSurface_ImageSize(s, img->extent);
   if (s->bufferName == 0 || at > s->bufferSize || bytes > s->bufferSize - at) {
      return FALSE;
   }
   VMGL_glBindBuffer(GL_ARRAY_BUFFER, s->bufferName);
   uint8 *p = static_cast<uint8 *>(
      VMGL_glMapBuffer(GL_ARRAY_BUFFER, type == 1 ? GL_WRITE_ONLY : GL_READ_ONLY));
   if (p != nullptr) {
      if (type == 1) {
         memcpy(p + at, buffer, bytes);
      } else {
         memcpy(buffer, p + at, bytes);
      }
      VMGL_glUnmapBuffer(GL_ARRAY_BUFFER);
   }
   VMGL_glBindBuffer(GL_ARRAY_BUFFER, 0);
   return p != nullptr;
}

/* Rows go straight into the buffer: a row as long as the buffer through a write-only
 * mapping, shorter ones by glBufferSubData; downloads read one mapping. */
void
BufferDMA(GLManager *m, const GLSurfaceImage *img, const DMAArgs &a)
{
   GLSurface *s = img->surface;
   uint64 base = GLSurface_ImageOffset(s, img->face, img->level);
   uint64 bytes = GLSurface_ImageSize(s, img->extent);
   if (s->bufferName == 0 || base > s->bufferSize || bytes > s->bufferSize - base) {
      return;
   }
   if (a.type != SVGA3D_TRANSFER_UPLOAD && a.type != SVGA3D_TRANSFER_DOWNLOAD) {
      return;
   }
   GLManager_EnsureCurrent(m);
   VMGL_glBindBuffer(GL_ARRAY_BUFFER, s->bufferName);
   uint8 *readMap = nullptr;
   if (a.type == SVGA3D_TRANSFER_DOWNLOAD) {
      readMap = static_cast<uint8 *>(VMGL_glMapBuffer(GL_ARRAY_BUFFER, GL_READ_ONLY));
      if (readMap == nullptr) {
         VMGL_glBindBuffer(GL_ARRAY_BUFFER, 0);
         return;
      }
   }
   Svga3dRowIterator it = {};
   it.guest = a.ref;
   it.desc = Desc(s);
   it.extent = img->extent;
   it.numRegions = a.count;
   it.regions = a.regions;
   while (Svga3dUtil_NextRow(&it)) {
      if (it.guestOffset > a.guestLength || it.rowBytes > a.guestLength - it.guestOffset ||
          it.imageOffset > bytes || it.rowBytes > bytes - it.imageOffset) {
         continue;
      }
      uint8 *guest = a.guest + it.guestOffset;
      uint64 at = base + it.imageOffset;
      if (readMap != nullptr) {
         memcpy(guest, readMap + at, it.rowBytes);
      } else if (it.rowBytes >= s->bufferSize) {
         uint8 *p = static_cast<uint8 *>(VMGL_glMapBuffer(GL_ARRAY_BUFFER, GL_WRITE_ONLY));
         if (p != nullptr) {
            memcpy(p + at, guest, it.rowBytes);
            VMGL_glUnmapBuffer(GL_ARRAY_BUFFER);
         }
      } else {
         VMGL_glBufferSubData(GL_ARRAY_BUFFER, (GLintptr)at, it.rowBytes, guest);
      }
   }
   if (readMap != nullptr) {
      VMGL_glUnmapBuffer(GL_ARRAY_BUFFER);
   }
   VMGL_glBindBuffer(GL_ARRAY_BUFFER, 0);
}

const void *
BufferVertexData(GLManager *m, ManagerContext *c, GLSurface *s, GLenum target, uint64 offset)
{
   GLManager_MakeCurrent(m, c->id, TRUE);
   VMGL_glBindBuffer(target, s->bufferName);
   return reinterpret_cast<const void *>(static_cast<uintptr_t>(offset));
}

/* ---- system memory ---------------------------------------------------------- */

const uint64 kPage = 4096;

void
SysmemAllocate(GLManager *, GLSurface *s, uint32, GLenum)
{
   if (s->sysmemAlloc != nullptr) {
      return;
   }
   s->sysmemSize = GLSurface_TotalSize(s);
   s->sysmemAllocSize = (s->sysmemSize + kPage - 1) / kPage * kPage + kPage;
   s->sysmemAlloc = static_cast<uint8 *>(malloc(s->sysmemAllocSize));
   if (s->sysmemAlloc == nullptr) {
      s->sysmemData = nullptr; // the representation has no data; mappings answer NULL
      return;
   }
   uintptr_t at = reinterpret_cast<uintptr_t>(s->sysmemAlloc);
   s->sysmemData = reinterpret_cast<uint8 *>((at + kPage - 1) / kPage * kPage);
}

void
SysmemFree(GLManager *, GLSurface *s)
{
   free(s->sysmemAlloc);
   s->sysmemAlloc = nullptr;
   s->sysmemData = nullptr;
}

/* The offset counts from the image's own start, as for every other representation. */
uint8 *
SysmemMap(GLManager *, const GLSurfaceImage *img, uint32, uint64 offset, uint64)
{
   GLSurface *s = img->surface;
   if (s->sysmemData == nullptr) {
      return nullptr;
   }
   return s->sysmemData + GLSurface_ImageOffset(s, img->face, img->level) + offset;
}

const void *
SysmemVertexData(GLManager *m, ManagerContext *c, GLSurface *s, GLenum target, uint64 offset)
{
   GLManager_MakeCurrent(m, c->id, TRUE);
   VMGL_glBindBuffer(target, 0);
   return s->sysmemData != nullptr && offset <= s->sysmemSize ? s->sysmemData + offset
                                                              : nullptr;
}

void
RenderbufferDMA(GLManager *m, const GLSurfaceImage *img, const DMAArgs &a)
{
   GLSurfaceRenderBuffer_DMA(m, img, a.ref, a.guest, a.type, a.count, a.regions);
}

/* In priority order: the first whose mask meets a valid mask is the current one. */
const BackingOps kRenderbuffer = {GLSURFACE_STENCIL | GLSURFACE_DEPTH,
                                  GLSurfaceRenderBuffer_Allocate, GLSurfaceRenderBuffer_Free,
                                  RenderbufferDMA, GLSurfaceRenderBuffer_TransferImage,
                                  GLSurfaceRenderBuffer_StorageFormat, nullptr, nullptr,
                                  nullptr, nullptr, nullptr};
const BackingOps kTexture = {GLSURFACE_TEXTURE, TextureAllocate, TextureFree, TextureDMA,
                             TextureTransferImage, TextureStorageFormat, TextureCopyRegions,
                             TextureStretch, nullptr, nullptr, nullptr};
const BackingOps kSysmem = {GLSURFACE_SYSMEM, SysmemAllocate, SysmemFree, nullptr, nullptr,
                            nullptr, nullptr, nullptr, SysmemMap, nullptr, SysmemVertexData};
const BackingOps kBuffer = {GLSURFACE_BUFFER, BufferAllocate, BufferFree, BufferDMA,
                            BufferTransferImage, nullptr, nullptr, nullptr, nullptr, nullptr,
                            BufferVertexData};
const BackingOps *const kTables[] = {&kTexture, &kRenderbuffer, &kSysmem, &kBuffer};

const BackingOps *
BackingOpsFor(uint32 mask)
{
   for (const BackingOps *t : kTables) {
      if ((t->mask & mask) != 0) {
         return t;
      }
   }
   return nullptr;
}

/* Through one table: its own transfer, else a mapping of the whole image. */
Bool
TransferImageWith(GLManager *m, const BackingOps *t, const GLSurfaceImage *img,
                  uint8 *buffer, int type)
{
   if (t == nullptr) {
      return FALSE;
   }
   if (t->transferImage != nullptr) {
      return t->transferImage(m, img, buffer, type);
   }
   if (t->map == nullptr) {
      return FALSE;
   }
   uint64 bytes = GLSurface_ImageSize(img->surface, img->extent);
   uint8 *p = t->map(m, img, type == 1 ? 2 : 1, 0, bytes);
   if (p == nullptr) {
      return FALSE;
   }
   if (type == 1) {
      memcpy(p, buffer, bytes);
   } else {
      memcpy(buffer, p, bytes);
   }
   if (t->unmap != nullptr) {
      t->unmap(m, img, p);
   }
   return TRUE;
}

} // namespace

ManagerContext *GLManagerLookupContext(GLManager *m, uint32 id);

GLSurface *
GLSurface_Lookup(GLManager *m, uint32 sid)
{
   return static_cast<GLSurface *>(SparseArray_Get(&m->surfaces, sid));
}

void
GLSurface_MakeImage(GLManager *m, uint32 sid, uint32 face, uint32 level, GLSurfaceImage *out)
{
   GLSurface *s = GLSurface_Lookup(m, sid);
   out->sid = sid;
   out->face = face;
   out->level = level;
   out->surface = s;
   out->extent = nullptr;
   if (s != nullptr) {
      bool inRange = face < s->faces && level < s->mipmaps;
      out->extent = inRange ? &s->sizes[face * s->mipmaps + level] : &s->sizes[0];
   }
}

Bool
GLSurface_LookupImage(GLManager *m, const Svga3dImageId *id, GLSurfaceImage *out)
{
   GLSurface *s = GLSurface_Lookup(m, id->sid);
   if (s == nullptr || id->face >= s->faces || id->mipmap >= s->mipmaps) {
      return FALSE;
   }
   GLSurface_MakeImage(m, id->sid, id->face, id->mipmap, out);
   return TRUE;
}

Bool
GLSurface_IsNonPowerOfTwo(const GLSurface *s)
{
   const Svga3dExtent &e = s->sizes[0];
   return !PowerOfTwo(e.width) || !PowerOfTwo(e.height) || !PowerOfTwo(e.depth);
}

GLenum
GLSurface_ImageTarget(const GLSurface *s, uint32 face)
{
   if (s->faces == 6) {
      return GL_TEXTURE_CUBE_MAP_POSITIVE_X + (face < 6 ? face : 0);
   }
   return s->target;
}

uint64
GLSurface_ImageSize(const GLSurface *s, const Svga3dExtent *e)
{
   const Svga3dFormatDesc *d = Desc(s);
   if (d->bytesPerBlock == 0) {
      return 0;
   }
   return (uint64)PackedPitch(d, e) * BlockRows(d, e) *
          ((e->depth + d->blockDepth - 1) / d->blockDepth);
}

uint64
GLSurface_TotalSize(const GLSurface *s)
{
   uint64 total = 0;
   for (uint32 i = 0; i < s->faces * s->mipmaps; i++) {
      total += GLSurface_ImageSize(s, &s->sizes[i]);
   }
   return total;
}

uint64
GLSurface_ImageOffset(const GLSurface *s, uint32 face, uint32 level)
{
   uint64 at = 0;
   uint32 end = std::min(face * s->mipmaps + level, s->faces * s->mipmaps);
   for (uint32 i = 0; i < end; i++) {
      at += GLSurface_ImageSize(s, &s->sizes[i]);
   }
   return at;
}

void
GLSurface_AllocateBackings(GLManager *m, GLSurface *s, uint32 kinds, GLenum format)
{
   for (uint32 bit = 1; bit <= GLSURFACE_SYSMEM; bit <<= 1) {
      const BackingOps *t = (kinds & bit) != 0 ? BackingOpsFor(bit) : nullptr;
      if (t != nullptr && t->allocate != nullptr) {
         t->allocate(m, s, bit, format);
      }
   }
}

static GLenum
BackingFormat(GLManager *m, GLSurface *s, uint32 kind)
{
   const BackingOps *t = BackingOpsFor(kind);
   return t != nullptr && t->storageFormat != nullptr ? t->storageFormat(m, s, kind) : 0;
}

void
GLSurface_FreeStorage(GLManager *m, GLSurface *s)
{
   GLSurfaceView_DropAll(m, s);
   GLFBO_DestroyForSurface(m, s);
   for (const BackingOps *t : kTables) {
      t->free(m, s);
   }
   s->validMask = 0;
}

uint64
GLSurface_RecordBytes(uint32 faces, uint32 mipmaps)
{
   return sizeof(GLSurface) + (uint64)faces * mipmaps * sizeof(Svga3dExtent);
}

void
GLSurface_Destroy(GLManager *m, uint32 sid)
{
   GLSurface *s = GLSurface_Lookup(m, sid);
   if (s == nullptr) {
      return;
   }
   GLSurface_FreeStorage(m, s);
   free(s->sizes);
   s->sizes = nullptr;
   GLManager_Uncharge(m, GLSurface_RecordBytes(s->faces, s->mipmaps));
   SparseArray_SetPresent(&m->surfaces, sid, FALSE);
}

void
GLSurface_TransferImage(GLManager *m, const GLSurfaceImage *img, uint8 *buffer, int type)
{
   GLSurface *s = img->surface;
   const BackingOps *t = BackingOpsFor(s->validMask);
   if (TransferImageWith(m, t, img, buffer, type) && type == 1) {
      s->validMask &= t->mask; // the representation just written is the only current one
   }
}

uint8 *
GLSurface_ReadImage(GLManager *m, const GLSurfaceImage *img)
{
   uint64 bytes = GLSurface_ImageSize(img->surface, img->extent);
   uint8 *buffer = static_cast<uint8 *>(calloc(1, std::max<uint64>(bytes, 1)));
   if (buffer == nullptr) {
      return nullptr;
   }
   if (!TransferImageWith(m, BackingOpsFor(img->surface->validMask), img, buffer, 2)) {
      free(buffer);
      return nullptr;
   }
   return buffer;
}

void
GLSurface_TransferAll(GLManager *m, GLSurface *s, uint8 *buffer, int type)
{
   uint64 at = 0;
   for (uint32 f = 0; f < s->faces; f++) {
      for (uint32 l = 0; l < s->mipmaps; l++) {
         GLSurfaceImage img = {s->id, f, l, s, &s->sizes[f * s->mipmaps + l]};
         GLSurface_TransferImage(m, &img, buffer + at, type);
         at += GLSurface_ImageSize(s, img.extent);
      }
   }
}

uint8 *
GLSurface_ReadAll(GLManager *m, GLSurface *s)
{
   uint8 *buffer = static_cast<uint8 *>(calloc(1, std::max<uint64>(GLSurface_TotalSize(s), 1)));
   if (buffer != nullptr) {
      GLSurface_TransferAll(m, s, buffer, 2);
   }
   return buffer;
}

uint8 *
GLSurface_MapImage(GLManager *m, const GLSurfaceImage *img, uint32 access, uint64 offset,
                   uint64 length)
{
   uint64 bytes = GLSurface_ImageSize(img->surface, img->extent);
   if (offset > bytes || length > bytes - offset || m->mapBuffer != nullptr) {
      return nullptr;
   }
   const BackingOps *t = BackingOpsFor(img->surface->validMask);
   if (t == nullptr) {
      return nullptr;
   }
   m->mapAccess = access;
   if (t->map != nullptr) {
      uint8 *p = t->map(m, img, access, offset, length);
      if (p == nullptr) {
         m->mapAccess = 0;
      }
      return p;
   }
   m->mapBuffer = static_cast<uint8 *>(calloc(1, std::max<uint64>(bytes, 1)));
   GLM_ALLOC_CHECK(m->mapBuffer);
   if ((access & 1) != 0) {
      GLSurface_TransferImage(m, img, m->mapBuffer, 2);
   }
   return m->mapBuffer + offset;
}

void
GLSurface_UnmapImage(GLManager *m, const GLSurfaceImage *img, uint8 *ptr)
{
   if (m->mapBuffer != nullptr) {
      if ((m->mapAccess & 2) != 0) {
         GLSurface_TransferImage(m, img, m->mapBuffer, 1);
      }
      free(m->mapBuffer);
      m->mapBuffer = nullptr;
   } else {
      const BackingOps *t = BackingOpsFor(img->surface->validMask);
      if (t != nullptr && t->unmap != nullptr) {
         t->unmap(m, img, ptr);
      }
   }
   m->mapAccess = 0;
}

uint32
GLSurface_ChangeBacking(GLManager *m, GLSurface *s, uint32 kind, GLenum format)
{
   if (format == 0) {
      format = BackingFormat(m, s, kind);
   }
   const GLRenderbufferSet *set = s->renderbufferSet;
   uint32 setWidth = set != nullptr ? set->width : 0, setHeight = set != nullptr ? set->height : 0;
   uint8 *all = s->validMask != 0 ? GLSurface_ReadAll(m, s) : nullptr;
   GLSurface_FreeStorage(m, s);
   if (set != nullptr) {
      GLSurfaceRenderBuffer_Resize(m, s, setWidth, setHeight, TRUE);
   }
   GLSurface_AllocateBackings(m, s, kind, format);
   s->validMask = kind;
   if (all != nullptr) {
      GLSurface_TransferAll(m, s, all, 1);
      free(all);
   }
   return kind;
}

void
GLSurface_EnsureBacking(GLManager *m, GLSurface *s, uint32 kind, GLenum format)
{
   if ((s->validMask & kind) != 0) {
      if (format != 0 && format != BackingFormat(m, s, kind)) {
         GLSurface_ChangeBacking(m, s, kind, format);
      }
      return;
   }
   const BackingOps *to = BackingOpsFor(kind);
   if (to == nullptr) {
      return;
   }
   to->allocate(m, s, kind, format);
   if (s->validMask != 0) {
      for (uint32 f = 0; f < s->faces; f++) {
         for (uint32 l = 0; l < s->mipmaps; l++) {
            GLSurfaceImage img = {s->id, f, l, s, &s->sizes[f * s->mipmaps + l]};
            uint8 *buffer = GLSurface_ReadImage(m, &img);
            if (buffer != nullptr) {
               TransferImageWith(m, to, &img, buffer, 1);
               free(buffer);
            }
         }
      }
   }
   s->validMask |= kind;
}

/* For representations without their own: the rows through a mapping of the range. */
static void
DMAViaMap(GLManager *m, const GLSurfaceImage *img, const DMAArgs &a)
{
   Svga3dRowIterator it = {};
   it.guest = a.ref;
   it.desc = Desc(img->surface);
   it.extent = img->extent;
   it.numRegions = a.count;
   it.regions = a.regions;
   uint64 lo = UINT64_MAX, hi = 0;
   while (Svga3dUtil_NextRow(&it)) {
      lo = std::min(lo, it.imageOffset);
      hi = std::max(hi, it.imageOffset + it.rowBytes);
   }
   if (lo >= hi) {
      return;
   }
   uint8 *p = GLSurface_MapImage(m, img, a.type == SVGA3D_TRANSFER_UPLOAD ? 2 : 1, lo, hi - lo);
   if (p == nullptr) {
      return;
   }
   // The rows' image offsets count from the image start: shift the mapping back.
   uint8 *image = p - lo;
   CopyRows(img, a, image, hi);
   GLSurface_UnmapImage(m, img, p);
}

void
GLSurface_DMA(GLManager *m, const GLSurfaceImage *img, const Svga3dGuestImageRef *guest,
              uint32 type, uint32 count, const Svga3dCopyRegion *regions)
{
   static const char *op = "GLManagerSurfaceDMA3d";
   GLSurface *s = img->surface;
   if (type == SVGA3D_TRANSFER_UPLOAD) {
      s->uploadCount++;
   } else {
      s->downloadCount++;
   }
   // Buffers the guest rewrites often live in host memory.
   if ((s->flags & 6) == 0 && (s->validMask & GLSURFACE_BUFFER) != 0 &&
       (s->validMask & GLSURFACE_SYSMEM) == 0 && s->uploadCount > 32) {
      GLSurface_ChangeBacking(m, s, GLSURFACE_SYSMEM, 0);
   }
   const Svga3dFormatDesc *desc = Desc(s);
   Svga3dGuestImageRef ref = *guest;
   if (ref.pitch == 0) {
      ref.pitch = PackedPitch(desc, img->extent);
   }
   uint64 length = 0;
   uint8 *mapped = static_cast<uint8 *>(Svga3dSurface_MapGuestRange(
      desc, img->extent, count, regions, &ref, type, &length));
   if (mapped == nullptr) {
      Warning("%s: the boxes leave the guest memory or the image\n", op);
      return;
   }
   const BackingOps *t = BackingOpsFor(s->validMask);
   if (t == nullptr) {
      Warning("%s: surface %u of format %u has no representation for DMA\n", op, img->sid,
              s->format);
      return;
   }
   if ((t->mask & (GLSURFACE_TEXTURE | GLSURFACE_STENCIL | GLSURFACE_DEPTH)) != 0 &&
       !GLSurface_HostLayoutMatches(s->format)) {
      Warning("%s: the host lays format %u out otherwise: nothing moved\n", op, s->format);
      return;
   }
   DMAArgs args = {&ref, mapped, length, type, count, regions};
   if (t->dma != nullptr) {
      t->dma(m, img, args);
   } else {
      DMAViaMap(m, img, args);
   }
   if (type == SVGA3D_TRANSFER_UPLOAD) {
      s->validMask &= t->mask;
   }
   GLSurfaceView_AfterDMA(m, img, &ref, type, count, regions);
}

/* Representation-specific copies and stretches: each table meeting the destination
 * mask, in priority order, tries each current source representation, lowest first. */
template <typename F>
static Bool
ViaBacking(const GLSurfaceImage *src, const GLSurfaceImage *dst, uint32 mask, F call)
{
   while (mask != 0) {
      const BackingOps *t = BackingOpsFor(mask);
      if (t == nullptr) {
         break;
      }
      for (uint32 bit = 1; bit <= GLSURFACE_SYSMEM; bit <<= 1) {
         if ((src->surface->validMask & bit) != 0 && call(t, bit)) {
            dst->surface->validMask &= t->mask;
            return TRUE;
         }
      }
      mask &= ~t->mask;
   }
   return FALSE;
}

void
GLSurface_Copy(GLManager *m, const GLSurfaceImage *src, const GLSurfaceImage *dst,
               uint32 count, const Svga3dCopyRegion *regions)
{
   // Converted copies of the destination would go stale: they are made again from the
   // new bytes when next asked for.
   GLSurfaceView_DropAll(m, dst->surface);
   // A copy moves bytes, never converts (not even by a blit): the block layouts of the
   // two formats must agree, not only their sizes.
   const Svga3dFormatDesc *sd = Desc(src->surface), *dd = Desc(dst->surface);
   if (src->surface->format != dst->surface->format &&
       (sd->bytesPerBlock != dd->bytesPerBlock || sd->blockWidth != dd->blockWidth ||
        sd->blockHeight != dd->blockHeight || sd->blockDepth != dd->blockDepth)) {
      return;
   }
   if (ViaBacking(src, dst, dst->surface->validMask, [&](const BackingOps *t, uint32 bit) {
          return t->copyRegions != nullptr && t->copyRegions(m, src, dst, bit, count, regions);
       })) {
      return;
   }
   uint8 *from = GLSurface_ReadImage(m, src);
   uint8 *to = from != nullptr ? GLSurface_ReadImage(m, dst) : nullptr;
   if (to == nullptr) {
      free(from);
      return;
   }
   const uint32 dims[3] = {sd->blockWidth, sd->blockHeight, sd->blockDepth};
   uint64 srcPitch = PackedPitch(sd, src->extent), dstPitch = PackedPitch(dd, dst->extent);
   uint64 srcRows = BlockRows(sd, src->extent), dstRows = BlockRows(dd, dst->extent);
   uint64 srcBytes = GLSurface_ImageSize(src->surface, src->extent);
   uint64 dstBytes = GLSurface_ImageSize(dst->surface, dst->extent);
   for (uint32 i = 0; i < count; i++) {
      Svga3dCopyRegion clipped, b;
      if (!Svga3dUtil_ClipRegion(src->extent, dst->extent, &regions[i], &clipped)) {
         continue;
      }
      Svga3dUtil_BlockBox(dims, &clipped, &b);
      uint64 row = (uint64)b.w * sd->bytesPerBlock;
      for (uint64 z = 0; z < b.d; z++) {
         for (uint64 y = 0; y < b.h; y++) {
            uint64 s = ((b.srcz + z) * srcRows + b.srcy + y) * srcPitch +
                       (uint64)b.srcx * sd->bytesPerBlock;
            uint64 d = ((b.z + z) * dstRows + b.y + y) * dstPitch +
                       (uint64)b.x * dd->bytesPerBlock;
            if (s + row <= srcBytes && d + row <= dstBytes) {
               memcpy(to + d, from + s, row);
            }
         }
      }
   }
   GLSurface_TransferImage(m, dst, to, 1);
   free(from);
   free(to);
}

void
GLSurface_StretchBlt(GLManager *m, const GLSurfaceImage *src, const GLSurfaceImage *dst,
                     const Svga3dImageBox *srcBox, const Svga3dImageBox *dstBox, uint32 mode)
{
   GLSurfaceView_DropAll(m, dst->surface); // as for copies
   Svga3dImageBox sb, db;
   if (!Svga3dUtil_ClipStretch(src->extent, dst->extent, srcBox, dstBox, &sb, &db) ||
       sb.w == 0 || sb.h == 0 || db.w == 0 || db.h == 0) {
      return;
   }
   if (ViaBacking(src, dst, dst->surface->validMask, [&](const BackingOps *t, uint32 bit) {
          return t->stretch != nullptr && t->stretch(m, src, dst, bit, &sb, &db, mode);
       })) {
      return;
   }
   const Svga3dFormatDesc *sd = Desc(src->surface), *dd = Desc(dst->surface);
   if (sb.d != 1 || db.d != 1 || (sd->flags & SVGA3D_FMT_COMPRESSED) != 0 ||
       (src->surface->format != dst->surface->format &&
        sd->bytesPerBlock != dd->bytesPerBlock) ||
       sd->blockWidth != 1 || dd->blockWidth != 1) {
      return;
   }
   if (!m->scalerLoaded) {
      char *libdir = Preference_GetString("/usr/lib/zorvik", "libdir");
      m->scalerLoaded = Raster_ScaleInit(libdir);
      free(libdir);
      if (!m->scalerLoaded) {
         return; // tried again by the next stretch
      }
   }
   uint8 *from = GLSurface_ReadImage(m, src);
   uint8 *to = from != nullptr ? GLSurface_ReadImage(m, dst) : nullptr;
   if (to != nullptr) {
      uint32 bpp = sd->bytesPerBlock;
      uint64 srcPitch = PackedPitch(sd, src->extent), dstPitch = PackedPitch(dd, dst->extent);
      uint64 srcSlice = srcPitch * src->extent->height, dstSlice = dstPitch * dst->extent->height;
      uint8 *d = to + db.z * dstSlice + db.y * dstPitch + (uint64)db.x * bpp;
      const uint8 *s = from + sb.z * srcSlice + sb.y * srcPitch + (uint64)sb.x * bpp;
      if (Raster_Scale(d, (int32)dstPitch, bpp * 8, (int32)dd->bitsPerBlock, db.w, db.h, FALSE,
                       0, 0, (int32)db.w, (int32)db.h, s, (int32)srcPitch, bpp * 8,
                       (int32)sd->bitsPerBlock, nullptr, (int32)sb.w, (int32)sb.h, FALSE,
                       (double)db.w / sb.w, (double)db.h / sb.h, mode == 1 ? 2 : 0)) {
         GLSurface_TransferImage(m, dst, to, 1);
      }
   }
   free(from);
   free(to);
}

const void *
GLSurface_VertexData(GLManager *m, ManagerContext *c, GLSurface *s, GLenum target,
                     uint64 offset)
{
   const BackingOps *t = BackingOpsFor(s->validMask);
   if (t == nullptr || t->vertexData == nullptr) {
      GLSurface_EnsureBacking(m, s, GLSURFACE_SYSMEM, 0);
      t = &kSysmem;
   }
   return t->vertexData(m, c, s, target, offset);
}
