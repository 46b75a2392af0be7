/*
 * Surface views: converted copies of one element stream of a buffer surface, made on
 * demand by the draw code and kept fresh by DMA uploads into their parent.
 */
#include "GLView.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "log.h"

namespace {

const uint32 kNone = 0xFFFFFFFFu;
const uint32 kBufferFormat = 37;

float
HalfToFloat(uint16 h)
{
   uint32 sign = (uint32)(h & 0x8000) << 16;
   uint32 exponent = (h >> 10) & 0x1F;
   uint32 mantissa = h & 0x3FF;
   uint32 bits;
   if (exponent == 0x1F) {
      // Infinities and NaNs, the payload kept.
      bits = sign | 0x7F800000u | (mantissa << 13);
   } else if (exponent != 0) {
      bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
   } else if (mantissa == 0) {
      bits = sign;
   } else {
      // A subnormal half is a normal single: shift the leading one into place.
      int e = -1;
      do {
         mantissa <<= 1;
         e++;
      } while ((mantissa & 0x400) == 0);
      bits = sign | ((uint32)(112 - e) << 23) | ((mantissa & 0x3FF) << 13);
   }
   float f;
   memcpy(&f, &bits, 4);
   return f;
}

void
RebaseIndex(const uint8 *src, uint8 *dst, uint32 width, uint32 bias)
{
   if (width == 1) {
      dst[0] = (uint8)(src[0] + bias);
   } else if (width == 2) {
      uint16 v;
      memcpy(&v, src, 2);
      v = (uint16)(v + bias);
      memcpy(dst, &v, 2);
   } else if (width == 4) {
      uint32 v;
      memcpy(&v, src, 4);
      v += bias;
      memcpy(dst, &v, 4);
   }
}

/* The requested key as the view stores it. */
GLSurfaceViewKey
Normalised(const GLSurfaceViewKey *key, uint64 total)
{
   GLSurfaceViewKey k = *key;
   if (k.offset >= total) {
      k.offset = 0;
   }
   if (k.stride == 0) {
      k.stride = 1;
   }
   return k;
}

GLSurfaceImage
ViewImage(GLSurfaceView *v)
{
   GLSurfaceImage img = {kNone, 0, 0, &v->surface, &v->surface.sizes[0]};
   return img;
}

GLSurfaceImage
ParentImage(GLSurface *parent)
{
   GLSurfaceImage img = {parent->id, 0, 0, parent, &parent->sizes[0]};
   return img;
}

uint64
ParentBytes(GLSurface *parent)
{
   return GLSurface_ImageSize(parent, &parent->sizes[0]);
}

uint64
ViewCount(const GLSurfaceView *v)
{
   uint32 size = GLSurfaceView_ElementSize(v->key.type, v->key.stride);
   return size == 0 ? 0 : v->surface.sizes[0].width / size;
}

/* Fills the view from the parent's current contents. */
void
ConvertFromParent(GLManager *m, GLSurface *parent, GLSurfaceView *v)
{
   GLSurfaceImage img = ParentImage(parent);
   uint8 *data = GLSurface_ReadImage(m, &img);
   if (data != nullptr) {
      uint64 total = ParentBytes(parent);
      GLSurfaceView_Convert(m, parent, v, data, 0, total, total);
      free(data);
   }
}

GLSurfaceView *
CreateView(GLManager *m, GLSurface *parent, const GLSurfaceViewKey &key)
{
   GLSurfaceView *v = static_cast<GLSurfaceView *>(calloc(1, sizeof(GLSurfaceView)));
   GLM_ALLOC_CHECK(v);
   v->key = key;
   GLSurface *s = &v->surface;
   s->id = kNone;
   s->format = kBufferFormat;
   s->flags = parent->flags;
   s->fboContext = kNone;
   s->fboLists[0] = s->fboLists[1] = s->fboLists[2] = kNone;
   s->faces = 1;
   s->mipmaps = 1;
   s->validMask = parent->validMask & (GLSURFACE_BUFFER | GLSURFACE_SYSMEM);
   if (s->validMask == 0) {
      s->validMask = GLSURFACE_SYSMEM;
   }
   s->sizes = static_cast<Svga3dExtent *>(calloc(1, sizeof(Svga3dExtent)));
   GLM_ALLOC_CHECK(s->sizes);
   uint64 count = GLSurfaceView_ElementCount(key.type, key.offset, key.stride,
                                             ParentBytes(parent));
   uint64 bytes = count * GLSurfaceView_ElementSize(key.type, key.stride);
   // The parent's byte size is a 32-bit width, and a view element is at most four
   // times its source element: the clamp only matters for a parent near 4 GiB.
   s->sizes[0] = {(uint32)std::min<uint64>(bytes, 0xFFFFFFF0u), 1, 1};
   GLSurface_AllocateBackings(m, s, s->validMask, 0);
   ConvertFromParent(m, parent, v);
   v->next = parent->views;
   parent->views = v;
   return v;
}

/* Only the bias of an index view changed: add the difference in place. */
void
Rebase(GLManager *m, GLSurface *parent, GLSurfaceView *v, uint32 parameter)
{
   GLSurfaceImage img = ViewImage(v);
   uint64 bytes = img.extent->width;
   uint32 delta = parameter - v->key.parameter;
   v->key.parameter = parameter;
   uint8 *p = bytes != 0 ? GLSurface_MapImage(m, &img, 3, 0, bytes) : nullptr;
   if (p == nullptr) {
      if (bytes != 0) {
         ConvertFromParent(m, parent, v); // no mapping to be had: convert afresh
      }
      return;
   }
   uint32 width = v->key.stride;
   for (uint64 i = 0, n = ViewCount(v); i < n; i++) {
      RebaseIndex(p + i * width, p + i * width, width, delta);
   }
   GLSurface_UnmapImage(m, &img, p);
}

} // namespace

uint32
GLSurfaceView_ElementSize(uint32 type, uint32 stride)
{
   switch (type) {
   case GLVIEW_POSITION_RHW: return 16;
   case GLVIEW_COLOUR_SWAP: case GLVIEW_BYTE_FLOAT: return 4;
   case GLVIEW_REBASE: return stride;
   case GLVIEW_HALF_FLOAT: return stride <= 7 ? stride / 2 * 4 : 16;
   default: NOT_IMPLEMENTED();
   }
}

uint32
GLSurfaceView_SourceSize(uint32 type, uint32 stride)
{
   switch (type) {
   case GLVIEW_POSITION_RHW: return 16;
   case GLVIEW_COLOUR_SWAP: case GLVIEW_BYTE_FLOAT: return 4;
   case GLVIEW_REBASE: return stride;
   case GLVIEW_HALF_FLOAT: return stride < 8 ? stride & ~1u : 8;
   default: NOT_IMPLEMENTED();
   }
}

uint64
GLSurfaceView_ElementCount(uint32 type, uint32 offset, uint32 stride, uint64 total)
{
   uint64 source = GLSurfaceView_SourceSize(type, stride);
   if (stride == 0) {
      return 0;
   }
   uint64 count = total / stride;
   if (count != 0 && stride < source + offset) {
      count--;
   }
   // Never an element that ends past the parent.
   uint64 fit = total >= offset + source ? (total - offset - source) / stride + 1 : 0;
   return std::min(count, fit);
}

void
GLSurfaceView_ConvertElements(const GLSurfaceViewKey *key, const uint8 *src, uint8 *dst,
                              uint64 count)
{
   uint32 stride = key->stride;
   uint32 out = GLSurfaceView_ElementSize(key->type, stride);
   for (uint64 i = 0; i < count; i++, src += stride, dst += out) {
      switch (key->type) {
      case GLVIEW_POSITION_RHW: {
         float v[4];
         memcpy(v, src, 16);
         if (v[3] == 1.0f) {
            // as it is
         } else if (v[3] == 0.0f) {
            v[0] = v[1] = v[2] = 0.0f;
            v[3] = 1.0f;
         } else {
            float r = 1.0f / v[3];
            v[0] *= r;
            v[1] *= r;
            v[2] *= r;
            v[3] = r;
         }
         memcpy(dst, v, 16);
         break;
      }
      case GLVIEW_COLOUR_SWAP:
         dst[0] = src[2];
         dst[1] = src[1];
         dst[2] = src[0];
         dst[3] = src[3];
         break;
      case GLVIEW_BYTE_FLOAT: {
         float f = (float)src[3];
         memcpy(dst, &f, 4);
         break;
      }
      case GLVIEW_REBASE:
         RebaseIndex(src, dst, stride, key->parameter);
         break;
      case GLVIEW_HALF_FLOAT: {
         uint32 halves = stride < 8 ? stride / 2 : 4;
         for (uint32 h = 0; h < halves; h++) {
            uint16 v;
            memcpy(&v, src + 2 * h, 2);
            float f = HalfToFloat(v);
            memcpy(dst + 4 * h, &f, 4);
         }
         break;
      }
      default:
         NOT_IMPLEMENTED();
      }
   }
}

void
GLSurfaceView_Convert(GLManager *m, GLSurface *, GLSurfaceView *v, const uint8 *data,
                      uint64 start, uint64 length, uint64 total)
{
   const GLSurfaceViewKey &k = v->key;
   uint64 count = std::min(ViewCount(v),
                           GLSurfaceView_ElementCount(k.type, k.offset, k.stride, total));
   if (start > total || length > total - start) {
      return;
   }
   // Every element whose source bytes meet the range: an element starts `offset` bytes
   // into its vertex, so one that starts in an earlier vertex may still reach in.
   uint64 source = GLSurfaceView_SourceSize(k.type, k.stride), end = start + length;
   uint64 first = start < k.offset + source ? 0 : (start - k.offset - source) / k.stride + 1;
   uint64 last = end <= k.offset ? 0 : (end - k.offset + k.stride - 1) / k.stride;
   last = std::min(last, count);
   if (last <= first) {
      return;
   }
   uint32 size = GLSurfaceView_ElementSize(k.type, k.stride);
   GLSurfaceImage img = ViewImage(v);
   // A mapping of part of the image is read first, so the rest survives its write-back.
   uint64 bytes = size * (last - first);
   uint32 access = bytes == img.extent->width ? 2 : 3;
   uint8 *p = GLSurface_MapImage(m, &img, access, size * first, bytes);
   if (p == nullptr) {
      return;
   }
   // Indices of a width the host does not know leave the copy as it was.
   GLSurfaceView_ConvertElements(&k, data + first * k.stride + k.offset, p, last - first);
   GLSurface_UnmapImage(m, &img, p);
}

const void *
GLSurfaceView_VertexData(GLManager *m, ManagerContext *c, GLSurface *parent,
                         const GLSurfaceViewKey *key, GLenum target, uint64 offset)
{
   GLSurfaceViewKey k = Normalised(key, ParentBytes(parent));
   GLSurfaceView *found = nullptr;
   for (GLSurfaceView *v = parent->views; v != nullptr; v = v->next) {
      if (v->key.type != k.type || v->key.stride != k.stride || v->key.offset != k.offset) {
         continue;
      }
      if (v->key.parameter == k.parameter) {
         found = v;
         break;
      }
      if (k.type == GLVIEW_REBASE && found == nullptr) {
         found = v; // rebased below, unless an exact match follows
      }
   }
   if (found != nullptr && found->key.parameter != k.parameter) {
      Rebase(m, parent, found, k.parameter);
   }
   if (found == nullptr) {
      found = CreateView(m, parent, k);
   }
   return GLSurface_VertexData(m, c, &found->surface, target, offset);
}

void
GLSurfaceView_DropAll(GLManager *m, GLSurface *parent)
{
   GLSurfaceView *v = parent->views;
   parent->views = nullptr;
   while (v != nullptr) {
      GLSurfaceView *next = v->next;
      GLSurface_FreeStorage(m, &v->surface);
      free(v->surface.sizes);
      free(v);
      v = next;
   }
}

void
GLSurfaceView_AfterDMA(GLManager *m, const GLSurfaceImage *img,
                       const Svga3dGuestImageRef *guest, uint32 type, uint32 count,
                       const Svga3dCopyRegion *regions)
{
   GLSurface *parent = img->surface;
   if (type != SVGA3D_TRANSFER_UPLOAD || img->face != 0 || img->level != 0 ||
       parent->views == nullptr) {
      return;
   }
   uint64 total = ParentBytes(parent);
   Svga3dRowIterator it = {};
   it.guest = guest;
   it.desc = Svga3dSurface_GetFormatDesc(parent->format);
   it.extent = img->extent;
   it.numRegions = count;
   it.regions = regions;
   uint8 *hostCopy = nullptr; // the parent read back, for rows the guest lays out otherwise
   while (Svga3dUtil_NextRow(&it)) {
      if (it.imageOffset > total || it.rowBytes > total - it.imageOffset) {
         continue;
      }
      // Guest bytes stand for the parent's only where the guest keeps the parent's layout
      // and holds all of it: a view element may reach outside the row.
      const uint8 *data = nullptr;
      if (it.guestOffset == it.imageOffset) {
         data = static_cast<const uint8 *>(MKSRole_MapGuestMemory(guest, total, 1));
      }
      if (data == nullptr) {
         if (hostCopy == nullptr) {
            GLSurfaceImage p = ParentImage(parent);
            hostCopy = GLSurface_ReadImage(m, &p);
         }
         data = hostCopy;
      }
      if (data == nullptr) {
         continue;
      }
      for (GLSurfaceView *v = parent->views; v != nullptr; v = v->next) {
         GLSurfaceView_Convert(m, parent, v, data, it.imageOffset, it.rowBytes, total);
      }
   }
   free(hostCopy);
}
