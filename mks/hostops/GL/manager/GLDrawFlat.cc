/*
 * Flat shading: the guest colours a flat primitive from its first vertex, GL from its
 * last, so a flat range is drawn from a rewritten index list in which each primitive's
 * first vertex comes last (keeping its winding). The caller has checked the range's
 * indices and bounds already.
 */
#include "GLDraw.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "GLManagerInt.h"
#include "log.h"

namespace {

uint32
SourceIndex(const uint8 *p, uint32 width, uint64 i)
{
   // Non-indexed: the vertex numbers.
   return p == nullptr ? (uint32)i : GLDraw_ReadIndex(p, width, i);
}

} // namespace

// Every FALSE return comes before any GL call, so the caller can still draw the range in the
// ordinary way. The vertex arrays must be set up beforehand, since only the index list is made
// here.
Bool
GLDrawFlat_Draw(GLManager *m, ManagerContext *c, const GLShaderProgram *,
                const GLDrawDecl *decls, uint32 count, const uint32 *divisors,
                const GLDrawRange *range, Bool, GLenum mode, uint32 vertexCount)
{
   (void)decls;
   if (c->renderState.renderStates[30] != 1 || mode == GL_POINTS ||
       GLDraw_HasInstancing(divisors, count)) {
      return FALSE;
   }
   // Signed 64-bit arithmetic lets short ranges go negative instead of wrapping: a fan of 1 vertex
   // gives 3 * 1 - 6 = -3 and is turned away below. The length is a capacity, not the final count:
   // 7 vertices of GL_TRIANGLES reserve 7 entries and fill 6.
   int64 n = vertexCount;
   int64 length;
   GLenum drawMode;
   switch (mode) {
   case GL_LINES: length = n; drawMode = GL_LINES; break;
   case GL_LINE_STRIP: length = 2 * n - 2; drawMode = GL_LINES; break;
   case GL_TRIANGLES: length = n; drawMode = GL_TRIANGLES; break;
   case GL_TRIANGLE_STRIP:
   case GL_TRIANGLE_FAN: length = 3 * n - 6; drawMode = GL_TRIANGLES; break;
   default: return FALSE;
   }
   if (length <= 0 || length > 0x7FFFFFFF) {
      return FALSE;
   }
   Bool indexed = range->indexSid != 0xFFFFFFFFu;
   uint32 width = range->indexWidth;
   GLSurfaceImage img;
   const uint8 *p = nullptr;
   if (indexed) {
      if (GLSurface_Lookup(m, range->indexSid) == nullptr) {
         return FALSE;
      }
      GLSurface_MakeImage(m, range->indexSid, 0, 0, &img);
      p = GLSurface_MapImage(m, &img, 1, range->indexOffset, (uint64)vertexCount * width);
      if (p == nullptr) {
         return FALSE;
      }
   }
   // Only a negative bias is added to the indices, because the arrays were then set up with bias
   // 0. Index 10 with bias -4 becomes 6.
   int64 b = range->indexBias < 0 ? range->indexBias : 0;
   uint32 *list = static_cast<uint32 *>(calloc((size_t)length, sizeof *list));
   GLM_ALLOC_CHECK(list);
   auto at = [&](int64 i) { return (uint32)((int64)SourceIndex(p, width, (uint64)i) + b); };
   int64 o = 0;
   switch (mode) {
   case GL_LINES:
      for (int64 k = 0; 2 * k + 1 < n; k++) {
         list[o++] = at(2 * k + 1);
         list[o++] = at(2 * k);
      }
      break;
   case GL_LINE_STRIP:
      for (int64 k = 1; k < n; k++) {
         list[o++] = at(k);
         list[o++] = at(k - 1);
      }
      break;
   case GL_TRIANGLES:
      // A rotation keeps the winding: 0, 1, 2 becomes 1, 2, 0.
      for (int64 k = 0; 3 * k + 2 < n; k++) {
         list[o++] = at(3 * k + 1);
         list[o++] = at(3 * k + 2);
         list[o++] = at(3 * k);
      }
      break;
   case GL_TRIANGLE_STRIP:
      for (int64 k = 0; k + 2 < n; k++) {
         if (k % 2 == 0) {
            list[o++] = at(k + 1);
            list[o++] = at(k + 2);
         } else {
            // GL winds odd strip triangles the other way, so the pair is swapped. For k = 1 the
            // output 3, 2, 1 is a rotation of GL's own 2, 1, 3.
            list[o++] = at(k + 2);
            list[o++] = at(k + 1);
         }
         list[o++] = at(k);
      }
      break;
   default: // fan
      for (int64 k = 0; k + 2 < n; k++) {
         // The vertex put last is k + 1, not the shared vertex 0; the first triangle comes out as
         // 2, 0, 1.
         list[o++] = at(k + 2);
         list[o++] = at(0);
         list[o++] = at(k + 1);
      }
      break;
   }
   if (indexed) {
      GLSurface_UnmapImage(m, &img, const_cast<uint8 *>(p));
   }
   uint32 largest = 0;
   for (int64 i = 0; i < o; i++) {
      largest = std::max(largest, list[i]);
   }
   // With no element buffer bound, GL takes the last argument of glDrawElements as a host address.
   VMGL_glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
   if (largest <= 0xFFFF) {
      // 16-bit indices where they suffice, packed over the front of the same list.
      uint8 *bytes = reinterpret_cast<uint8 *>(list);
      // Packing forward in place works because entry i is read before bytes 2i and 2i + 1 are
      // written, and these never reach an unread entry.
      for (int64 i = 0; i < o; i++) {
         uint32 v;
         memcpy(&v, bytes + 4 * i, 4);
         uint16 s = (uint16)v;
         memcpy(bytes + 2 * i, &s, 2);
      }
      VMGL_glDrawElements(drawMode, (GLsizei)o, GL_UNSIGNED_SHORT, bytes);
   } else {
      VMGL_glDrawElements(drawMode, (GLsizei)o, GL_UNSIGNED_INT, list);
   }
   free(list);
   return TRUE;
}
