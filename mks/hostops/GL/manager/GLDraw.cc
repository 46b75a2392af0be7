/*
 * The draw command: its body, the program and the texture stages, the framebuffer and
 * the depth bias, the vertex arrays of the fixed-function and the shader path, the
 * per-range index scan and bounds checks, and emulated per-instance data.
 */
#include "GLDraw.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "GLManagerInt.h"
#include "GLMap.h"
#include "GLSeams.h"
#include "GLView.h"
#include "log.h"

static_assert(sizeof(GLDrawDecl) == 36, "the guest's declaration record");
static_assert(sizeof(GLDrawRange) == 28, "the guest's range record");

namespace {

const char *const kOp = "GLManagerDrawPrimitives3d";
const uint32 kNone = 0xFFFFFFFFu;
/* Instances drawn one by one: more than a guest's instancing asks for stalls the
 * console's only thread. */
const uint32 kMaxInstances = 1u << 16;

/* Render states read here. */
enum {
   RS_FOGENABLE = 6,
   RS_LIGHTING = 9,
   RS_FOGSTART = 16,
   RS_FOGEND = 17,
   RS_VERTEXFOG = 28,
   RS_SHADEMODE = 30,
   RS_COLORVERTEX = 48,
   RS_SLOPEBIAS = 63,
   RS_DEPTHBIAS = 64,
};

enum { USAGE_POSITION = 0, USAGE_WEIGHT = 1, USAGE_NORMAL = 3, USAGE_TEXCOORD = 5,
       USAGE_POSITIONT = 9, USAGE_COLOR = 10 };

float
AsFloat(uint32 bits)
{
   float f;
   memcpy(&f, &bits, sizeof f);
   return f;
}


Bool
IsHalf(const GlMapVertexTypeInfo *info)
{
   return info->glType == GL_HALF_FLOAT;
}

/* The bytes one element of a view takes in the view. */
/* The bytes of the parent one vertex's element is read from: its components, or more
 * when a view reads more of it. */
uint64
ElementReadSize(const ManagerContext *c, const GLDrawDecl *d, const GlMapVertexTypeInfo *info)
{
   uint64 size = (uint64)info->count * GlMapTypeSize(info->glType);
   if (d->usage == USAGE_POSITIONT) {
      size = std::max<uint64>(size, 16);
   }
   if (IsHalf(info) && !c->draw.hasHalfFloat) {
      size = std::max<uint64>(size, GLSurfaceView_SourceSize(GLDRAW_KIND_HALF, d->stride));
   }
   return size;
}

Bool
HasShader(const GLShaderProgram *p, uint32 type)
{
   return p != nullptr && GLDraw_ProgramHasShader(p, type);
}

uint32
InstanceCount(const uint32 *divisors, uint32 count)
{
   uint32 n = 0;
   for (uint32 i = 0; divisors != nullptr && i < count; i++) {
      if ((divisors[i] & GLDRAW_DIV_INSTANCE_COUNT) != 0) {
         n = std::max(n, divisors[i] & GLDRAW_DIV_VALUE);
      }
   }
   return n;
}

Bool
PerInstance(const uint32 *divisors, uint32 i)
{
   return divisors != nullptr && (divisors[i] & GLDRAW_DIV_INSTANCE_DATA) != 0 &&
          (divisors[i] & GLDRAW_DIV_INSTANCE_COUNT) == 0;
}

float
HalfToFloat(uint16 h)
{
   uint32 sign = (uint32)(h >> 15) << 31, exp = (h >> 10) & 0x1F, mant = h & 0x3FF, bits;
   if (exp == 0x1F) {
      bits = sign | 0x7F800000u | (mant << 13);
   } else if (exp != 0) {
      bits = sign | ((exp + 112) << 23) | (mant << 13);
   } else if (mant == 0) {
      bits = sign;
   } else {
      // Subnormal: normalise.
      int e = -1;
      do {
         e++;
         mant <<= 1;
      } while ((mant & 0x400) == 0);
      bits = sign | ((uint32)(112 - e) << 23) | ((mant & 0x3FF) << 13);
   }
   return AsFloat(bits);
}

/* One per-instance element set as a generic attribute, by its element type. */
void
SetInstanceAttribute(GLuint attr, uint32 type, const uint8 *p)
{
   float f[4];
   int16 s[4];
   uint16 u[4];
   switch (type) {
   case 0: memcpy(f, p, 4); VMGL_glVertexAttrib1fv(attr, f); break;
   case 1: memcpy(f, p, 8); VMGL_glVertexAttrib2fv(attr, f); break;
   case 2: memcpy(f, p, 12); VMGL_glVertexAttrib3fv(attr, f); break;
   case 3: memcpy(f, p, 16); VMGL_glVertexAttrib4fv(attr, f); break;
   case 4:
   case 8: VMGL_glVertexAttrib4Nubv(attr, p); break;
   case 5: VMGL_glVertexAttrib4ubv(attr, p); break;
   case 6: memcpy(s, p, 4); VMGL_glVertexAttrib2sv(attr, s); break;
   case 7: memcpy(s, p, 8); VMGL_glVertexAttrib4sv(attr, s); break;
   case 9:
      memcpy(s, p, 4);
      s[2] = 0;
      s[3] = 32767;
      VMGL_glVertexAttrib4Nsv(attr, s);
      break;
   case 10: memcpy(s, p, 8); VMGL_glVertexAttrib4Nsv(attr, s); break;
   case 11:
      memcpy(u, p, 4);
      u[2] = 0;
      u[3] = 65535;
      VMGL_glVertexAttrib4Nusv(attr, u);
      break;
   case 12: memcpy(u, p, 8); VMGL_glVertexAttrib4Nusv(attr, u); break;
   case 15:
      memcpy(u, p, 4);
      VMGL_glVertexAttrib2f(attr, HalfToFloat(u[0]), HalfToFloat(u[1]));
      break;
   case 16:
      memcpy(u, p, 8);
      VMGL_glVertexAttrib4f(attr, HalfToFloat(u[0]), HalfToFloat(u[1]), HalfToFloat(u[2]),
                            HalfToFloat(u[3]));
      break;
   default: break; // no attribute call for the packed types
   }
}

/* A colour: at most `limit` components, packed colours through the byte-order view. */
Bool
SetupColor(GLManager *m, ManagerContext *c, const GLDrawDecl *d, uint32 bias, GLint limit,
           GLDrawArraySetup *out)
{
   uint32 kind = d->type == 4 ? GLDRAW_KIND_BGRA : GLDRAW_KIND_DIRECT;
   if (!GLDraw_SetupArray(m, c, d, bias, kind, out)) {
      return FALSE;
   }
   out->count = std::min(out->count, limit);
   return TRUE;
}

} // namespace

Bool
GLDraw_SetupArray(GLManager *m, ManagerContext *c, const GLDrawDecl *decl, uint32 bias,
                  uint32 kind, GLDrawArraySetup *out)
{
   const GlMapVertexTypeInfo *info = GlMapVertexType(decl->type);
   GLSurface *s = GLSurface_Lookup(m, decl->sid);
   if (info == nullptr || s == nullptr || decl->stride == 0) {
      return FALSE;
   }
   out->count = (GLint)info->count;
   out->type = info->glType;
   out->normalized = info->normalized ? GL_TRUE : GL_FALSE;
   uint64 total = GLSurface_TotalSize(s);
   if (IsHalf(info) && kind == GLDRAW_KIND_DIRECT && !c->draw.hasHalfFloat) {
      kind = GLDRAW_KIND_HALF;
      out->type = GL_FLOAT;
   }
   if (kind == GLDRAW_KIND_DIRECT) {
      uint64 at = (uint64)bias * decl->stride + decl->offset;
      if (at > total) {
         return FALSE; // the range's bounds check refuses it too
      }
      out->pointer = GLSurface_VertexData(m, c, s, GL_ARRAY_BUFFER, at);
      out->stride = (GLsizei)decl->stride;
      return TRUE;
   }
   GLSurfaceViewKey key = {kind, decl->offset % decl->stride, decl->stride, 0};
   uint32 size = GLSurfaceView_ElementSize(kind, decl->stride);
   uint64 element = (uint64)bias + decl->offset / decl->stride;
   if (element > total / decl->stride) {
      return FALSE;
   }
   switch (kind) {
   case GLDRAW_KIND_RHW:
      out->count = 4;
      out->type = GL_FLOAT;
      out->normalized = GL_FALSE;
      break;
   case GLDRAW_KIND_FOG:
      out->count = 1;
      out->type = GL_FLOAT;
      out->normalized = GL_FALSE;
      break;
   case GLDRAW_KIND_HALF:
      out->type = GL_FLOAT;
      break;
   default: break;
   }
   out->pointer = GLSurfaceView_VertexData(m, c, s, &key, GL_ARRAY_BUFFER, element * size);
   out->stride = (GLsizei)size;
   return TRUE;
}

void
GLDraw_ApplyClientArrays(GLManager *m, ManagerContext *c, Context3D *ctx,
                         const Bool wish[GLDRAW_WISH_COUNT])
{
   static const GLenum arrays[GLDRAW_WISH_TEX0] = {GL_VERTEX_ARRAY, GL_WEIGHT_ARRAY_ARB,
                                                   GL_NORMAL_ARRAY, GL_COLOR_ARRAY,
                                                   GL_SECONDARY_COLOR_ARRAY,
                                                   GL_FOG_COORDINATE_ARRAY};
   uint32 units = std::min<uint32>(std::min<uint32>(8, ctx->numStages),
                                   (uint32)std::max(m->maxTextureUnits, 0));
   uint32 want = 0;
   for (int i = 0; i < GLDRAW_WISH_COUNT; i++) {
      want |= wish[i] ? 1u << i : 0;
   }
   GLDrawContext &d = c->draw;
   uint32 change = d.clientKnown ? d.clientArrays ^ want : 0xFFFFFFFFu;
   for (int i = 0; i < GLDRAW_WISH_TEX0; i++) {
      if ((change & (1u << i)) == 0 || (i == GLDRAW_WISH_WEIGHT && !m->hasVertexBlend)) {
         continue;
      }
      if ((want & (1u << i)) != 0) {
         VMGL_glEnableClientState(arrays[i]);
      } else {
         VMGL_glDisableClientState(arrays[i]);
      }
   }
   for (uint32 u = 0; u < units; u++) {
      uint32 bit = 1u << (GLDRAW_WISH_TEX0 + u);
      if ((change & bit) == 0) {
         continue;
      }
      VMGL_glClientActiveTexture(GL_TEXTURE0 + u);
      if ((want & bit) != 0) {
         VMGL_glEnableClientState(GL_TEXTURE_COORD_ARRAY);
      } else {
         VMGL_glDisableClientState(GL_TEXTURE_COORD_ARRAY);
      }
   }
   d.clientArrays = want;
   d.clientKnown = TRUE;
   // A colour array leaves the current colour undefined after a draw.
   Bool anyColour = wish[GLDRAW_WISH_COLOR] || wish[GLDRAW_WISH_SECONDARY];
   if (!wish[GLDRAW_WISH_COLOR] && !d.coloursWhite) {
      VMGL_glColor3f(1.0f, 1.0f, 1.0f);
   }
   if (!wish[GLDRAW_WISH_SECONDARY] && !d.coloursWhite) {
      VMGL_glSecondaryColor3f(1.0f, 1.0f, 1.0f);
   }
   d.coloursWhite = !anyColour;
}

void
GLDraw_SetupFixedArrays(GLManager *m, ManagerContext *c, Context3D *ctx,
                        const GLShaderProgram *program, const GLDrawDecl *decls,
                        uint32 count, uint32 bias)
{
   uint32 units = std::min<uint32>(std::min<uint32>(8, ctx->numStages),
                                   (uint32)std::max(m->maxTextureUnits, 0));
   Bool wish[GLDRAW_WISH_COUNT] = {};
   if (!c->fixedFunctionArrays) {
      for (int a = 0; a <= c->maxAttribute; a++) {
         VMGL_glDisableVertexAttribArray((GLuint)a);
      }
      c->maxAttribute = -1;
      c->fixedFunctionArrays = TRUE;
   }
   const GLDrawDecl *texSets[8] = {};
   const GLDrawDecl *colors[2] = {};
   GLDrawArraySetup a;
   for (uint32 i = 0; i < count; i++) {
      const GLDrawDecl *d = &decls[i];
      switch (d->usage) {
      case USAGE_POSITION:
         // GL refuses other sizes and would keep the pointer it had.
         if (GLDraw_SetupArray(m, c, d, bias, GLDRAW_KIND_DIRECT, &a) && a.count >= 2 &&
             a.count <= 4) {
            VMGL_glVertexPointer(a.count, a.type, a.stride, a.pointer);
            wish[GLDRAW_WISH_VERTEX] = TRUE;
         }
         if (c->transformMode != 2) {
            c->transformMode = 2;
            c->dirty |= 0x7F;
         }
         if (ctx->renderStates[RS_LIGHTING] != 0) {
            VMGL_glEnable(GL_LIGHTING);
         } else {
            VMGL_glDisable(GL_LIGHTING);
         }
         break;
      case USAGE_WEIGHT:
         if (m->hasVertexBlend && GLDraw_SetupArray(m, c, d, bias, GLDRAW_KIND_DIRECT, &a)) {
            VMGL_glWeightPointer(a.count, a.type, a.stride, a.pointer);
            wish[GLDRAW_WISH_WEIGHT] = TRUE;
         }
         break;
      case USAGE_NORMAL:
         if (GLDraw_SetupArray(m, c, d, bias, GLDRAW_KIND_DIRECT, &a) && a.count >= 3) {
            GLenum type = a.type == GL_UNSIGNED_BYTE ? GL_BYTE : a.type;
            if (type == GL_BYTE || type == GL_SHORT || type == GL_INT || type == GL_FLOAT ||
                type == GL_DOUBLE) {
               VMGL_glNormalPointer(type, a.stride, a.pointer);
               wish[GLDRAW_WISH_NORMAL] = TRUE;
            }
         }
         break;
      case USAGE_TEXCOORD:
         if (d->usageIndex < 8) {
            texSets[d->usageIndex] = d;
         }
         break;
      case USAGE_POSITIONT:
         if (GLDraw_SetupArray(m, c, d, bias, GLDRAW_KIND_RHW, &a)) {
            VMGL_glVertexPointer(4, GL_FLOAT, a.stride, a.pointer);
            wish[GLDRAW_WISH_VERTEX] = TRUE;
         }
         if (c->transformMode != 1) {
            c->transformMode = 1;
            c->dirty |= 0x7F;
         }
         VMGL_glDisable(GL_LIGHTING);
         break;
      case USAGE_COLOR:
         if (d->usageIndex < 2) {
            colors[d->usageIndex] = d;
         }
         break;
      default: break;
      }
   }
   Bool pixelShader = HasShader(program, 2);
   for (uint32 u = 0; u < units; u++) {
      uint32 set = ctx->stages[u][14];
      if (set >= 8 || texSets[set] == nullptr || ctx->stages[u][16] != 0 ||
          !GLDraw_SetupArray(m, c, texSets[set], bias, GLDRAW_KIND_DIRECT, &a)) {
         continue;
      }
      VMGL_glActiveTexture(GL_TEXTURE0 + u);
      VMGL_glClientActiveTexture(GL_TEXTURE0 + u);
      VMGL_glDisable(GL_TEXTURE_GEN_S);
      VMGL_glDisable(GL_TEXTURE_GEN_T);
      VMGL_glDisable(GL_TEXTURE_GEN_R);
      VMGL_glDisable(GL_TEXTURE_GEN_Q);
      if (a.count == 4 && !pixelShader) {
         a.count = 3;
      }
      VMGL_glTexCoordPointer(a.count, a.type, a.stride, a.pointer);
      wish[GLDRAW_WISH_TEX0 + u] = TRUE;
   }
   uint32 cmState = c->state.colorMaterialState, cmSource = c->state.colorMaterialSource;
   Bool material = FALSE;
   if (c->transformMode == 2 && cmState != 0 && (cmSource == 1 || cmSource == 2) && ctx->renderStates[RS_LIGHTING] != 0 &&
       ctx->renderStates[RS_COLORVERTEX] != 0) {
      const GLDrawDecl *d = colors[cmSource - 1];
      if (d != nullptr && SetupColor(m, c, d, bias, 4, &a) && a.count >= 3) {
         VMGL_glColorPointer(a.count, a.type, a.stride, a.pointer);
         wish[GLDRAW_WISH_COLOR] = TRUE;
         VMGL_glColorMaterial(GlMapFace(ctx->material.face), GlMapMaterialSource(cmState));
         VMGL_glEnable(GL_COLOR_MATERIAL);
         material = TRUE;
      }
   }
   if (!material) {
      if (colors[0] != nullptr && SetupColor(m, c, colors[0], bias, 4, &a) && a.count >= 3) {
         VMGL_glColorPointer(a.count, a.type, a.stride, a.pointer);
         wish[GLDRAW_WISH_COLOR] = TRUE;
      }
      if (colors[1] != nullptr && SetupColor(m, c, colors[1], bias, 3, &a) && a.count == 3) {
         VMGL_glSecondaryColorPointer(a.count, a.type, a.stride, a.pointer);
         wish[GLDRAW_WISH_SECONDARY] = TRUE;
      }
      VMGL_glDisable(GL_COLOR_MATERIAL);
   }
   if (ctx->renderStates[RS_FOGENABLE] != 0) {
      if ((ctx->renderStates[RS_VERTEXFOG] & 0xFFFF) == 4 && colors[1] != nullptr) {
         if (GLDraw_SetupArray(m, c, colors[1], bias, GLDRAW_KIND_FOG, &a)) {
            VMGL_glFogCoordPointer(GL_FLOAT, a.stride, a.pointer);
            wish[GLDRAW_WISH_FOG] = TRUE;
         }
         if (!c->draw.fogCoordMode) {
            VMGL_glFogi(GL_FOG_COORDINATE_SOURCE, GL_FOG_COORDINATE);
            VMGL_glFogi(GL_FOG_MODE, GL_LINEAR);
            VMGL_glFogf(GL_FOG_START, 255.0f);
            VMGL_glFogf(GL_FOG_END, 0.0f);
            c->draw.fogCoordMode = TRUE;
         }
      } else if (c->draw.fogCoordMode) {
         const uint32 *rs = ctx->renderStates;
         VMGL_glFogi(GL_FOG_MODE, (GLint)GlMapFogMode(rs[RS_VERTEXFOG]));
         VMGL_glFogi(GL_FOG_COORDINATE_SOURCE, GL_FRAGMENT_DEPTH);
         VMGL_glFogf(GL_FOG_START, AsFloat(rs[RS_FOGSTART]));
         Bool tiny = AsFloat(rs[RS_FOGSTART]) == 0.0f && AsFloat(rs[RS_FOGEND]) == 0.0f &&
                     ((rs[RS_VERTEXFOG] >> 16) & 0xFF) == 2;
         VMGL_glFogf(GL_FOG_END, tiny ? 1.0e-7f : AsFloat(rs[RS_FOGEND]));
         VMGL_glDisableClientState(GL_FOG_COORDINATE_ARRAY);
         c->draw.clientArrays &= ~(1u << GLDRAW_WISH_FOG);
         c->draw.fogCoordMode = FALSE;
      }
   }
   GLDraw_ApplyClientArrays(m, c, ctx, wish);
   VMGL_glBindBuffer(GL_ARRAY_BUFFER, 0);
}

void
GLDraw_SetupShaderArrays(GLManager *m, ManagerContext *c, Context3D *ctx,
                         const GLShaderProgram *program, const GLDrawDecl *decls,
                         uint32 count, uint32 bias, const uint32 *divisors)
{
   if (c->fixedFunctionArrays) {
      Bool none[GLDRAW_WISH_COUNT] = {};
      GLDraw_ApplyClientArrays(m, c, ctx, none);
      c->fixedFunctionArrays = FALSE;
   }
   int highest = std::min(GLDraw_ProgramMaxAttribute(program), 31);
   int top = std::max(highest, c->maxAttribute);
   c->maxAttribute = highest;
   for (int attr = 0; attr <= top; attr++) {
      int j = GLDraw_ProgramAttributeDecl(program, (uint32)attr);
      GLDrawArraySetup a;
      if (j < 0 || (uint32)j >= count || PerInstance(divisors, (uint32)j) ||
          !GLDraw_SetupArray(m, c, &decls[j], bias, GLDRAW_KIND_DIRECT, &a)) {
         VMGL_glDisableVertexAttribArray((GLuint)attr);
         continue;
      }
      VMGL_glVertexAttribPointer((GLuint)attr, a.count, a.type, a.normalized, a.stride,
                                 a.pointer);
      VMGL_glEnableVertexAttribArray((GLuint)attr);
   }
   VMGL_glBindBuffer(GL_ARRAY_BUFFER, 0);
}

void
GLDraw_EnsureCaps(ManagerContext *c)
{
   if (!c->draw.capsKnown) {
      c->draw.hasHalfFloat = VMGL_HasExtension("GL_NV_half_float");
      c->draw.hasTextureShader = VMGL_HasExtension("GL_NV_texture_shader");
      c->draw.hasAnisotropy = VMGL_HasExtension("GL_EXT_texture_filter_anisotropic");
      c->draw.capsKnown = TRUE;
   }
}

Bool
GLDraw_HasInstancing(const uint32 *divisors, uint32 count)
{
   for (uint32 i = 0; divisors != nullptr && i < count; i++) {
      if ((divisors[i] & (GLDRAW_DIV_INSTANCE_DATA | GLDRAW_DIV_INSTANCE_COUNT)) != 0) {
         return TRUE;
      }
   }
   return FALSE;
}

void
GLDraw_RebaseIndices(const void *src, void *dst, uint32 width, int32 bias, uint32 count)
{
   const uint8 *s = static_cast<const uint8 *>(src);
   uint8 *d = static_cast<uint8 *>(dst);
   switch (width) {
   case 1:
      for (uint32 i = 0; i < count; i++) {
         d[i] = (uint8)(s[i] + (uint32)bias);
      }
      break;
   case 2:
      for (uint32 i = 0; i < count; i++) {
         uint16 v;
         memcpy(&v, s + 2 * (size_t)i, 2);
         v = (uint16)(v + (uint32)bias);
         memcpy(d + 2 * (size_t)i, &v, 2);
      }
      break;
   case 4:
      for (uint32 i = 0; i < count; i++) {
         uint32 v;
         memcpy(&v, s + 4 * (size_t)i, 4);
         v += (uint32)bias;
         memcpy(d + 4 * (size_t)i, &v, 4);
      }
      break;
   default: break;
   }
}

void
GLDraw_DrawInstanced(GLManager *m, ManagerContext *c, const GLShaderProgram *program,
                     const GLDrawDecl *decls, uint32 count, const uint32 *divisors,
                     GLenum mode, GLsizei indexCount, GLenum indexType, const void *indices)
{
   if (count == 0 || divisors == nullptr) {
      VMGL_glDrawElements(mode, indexCount, indexType, indices);
      return;
   }
   uint32 instances = std::max<uint32>(1, std::min(InstanceCount(divisors, count), kMaxInstances));
   uint8 **copies = static_cast<uint8 **>(calloc(count, sizeof *copies));
   uint64 *cursors = static_cast<uint64 *>(calloc(count, sizeof *cursors));
   uint64 *sizes = static_cast<uint64 *>(calloc(count, sizeof *sizes));
   GLM_ALLOC_CHECK(copies);
   GLM_ALLOC_CHECK(cursors);
   GLM_ALLOC_CHECK(sizes);
   for (uint32 j = 0; j < count; j++) {
      GLSurface *s = PerInstance(divisors, j) ? GLSurface_Lookup(m, decls[j].sid) : nullptr;
      if (s != nullptr) {
         copies[j] = GLSurface_ReadAll(m, s);
         GLM_ALLOC_CHECK(copies[j]);
         sizes[j] = GLSurface_TotalSize(s);
         cursors[j] = decls[j].offset;
      }
   }
   GLManager_MakeCurrent(m, c->id, TRUE);
   int highest = program != nullptr ? std::min(GLDraw_ProgramMaxAttribute(program), 31) : -1;
   for (uint32 k = 0; k < instances; k++) {
      for (int attr = 0; attr <= highest; attr++) {
         int j = GLDraw_ProgramAttributeDecl(program, (uint32)attr);
         if (j < 0 || (uint32)j >= count || copies[j] == nullptr) {
            continue;
         }
         uint32 step = divisors[j] & GLDRAW_DIV_VALUE;
         if (step == 0 || k % step != 0) {
            continue;
         }
         const GlMapVertexTypeInfo *info = GlMapVertexType(decls[j].type);
         uint64 size = info != nullptr ? (uint64)info->count * GlMapTypeSize(info->glType) : 0;
         // Each element is read inside the copy, however often it is named.
         if (info != nullptr && cursors[j] <= sizes[j] && size <= sizes[j] - cursors[j]) {
            SetInstanceAttribute((GLuint)attr, decls[j].type, copies[j] + cursors[j]);
         }
         cursors[j] += decls[j].stride;
      }
      VMGL_glDrawElements(mode, indexCount, indexType, indices);
   }
   for (uint32 j = 0; j < count; j++) {
      free(copies[j]);
   }
   free(copies);
   free(cursors);
   free(sizes);
}

void
GLDraw_DrawRange(GLManager *m, ManagerContext *c, const GLShaderProgram *program,
                 const GLDrawDecl *decls, uint32 count, const uint32 *divisors,
                 const GLDrawRange *range, Bool negativeBias)
{
   uint32 glMode = 0, vertexCount = 0;
   if (!GlMapPrimitive(range->primType, range->primCount, &glMode, &vertexCount)) {
      Warning("%s: primitive type %u has no GL translation\n", kOp, range->primType);
      return;
   }
   if (vertexCount == 0) {
      return;
   }
   if (vertexCount > 0x7FFFFFFFu) {
      Warning("%s: %u vertices are more than GL draws at once\n", kOp, vertexCount);
      return;
   }
   GLenum mode = glMode;
   Bool indexed = range->indexSid != kNone;
   int64 bias = range->indexBias; // what every index of the range is moved by
   uint64 smallest = 0, largest = vertexCount - 1;
   GLSurface *indexSurface = nullptr;
   if (indexed) {
      if (GlMapIndexType(range->indexWidth) == 0) {
         return; // warned
      }
      indexSurface = GLSurface_Lookup(m, range->indexSid);
      if (indexSurface == nullptr) {
         return;
      }
      GLSurfaceImage img;
      GLSurface_MakeImage(m, range->indexSid, 0, 0, &img);
      const uint8 *p = GLSurface_MapImage(m, &img, 1, range->indexOffset,
                                          (uint64)vertexCount * range->indexWidth);
      if (p == nullptr) {
         return;
      }
      smallest = 0xFFFFFFFFu;
      largest = 0;
      for (uint64 i = 0; i < vertexCount; i++) {
         uint32 v = GLDraw_ReadIndex(p, range->indexWidth, i);
         smallest = std::min<uint64>(smallest, v);
         largest = std::max<uint64>(largest, v);
      }
      GLSurface_UnmapImage(m, &img, const_cast<uint8 *>(p));
   } else if (negativeBias) {
      return; // vertex numbers below 0
   }
   if ((int64)smallest + bias < 0) {
      return;
   }
   // Every byte GL will read of every declaration lies in its surface.
   uint32 instances = InstanceCount(divisors, count);
   Bool vertexShader = HasShader(program, 1);
   for (uint32 j = 0; j < count; j++) {
      const GLDrawDecl *d = &decls[j];
      GLSurface *s = GLSurface_Lookup(m, d->sid);
      if (s == nullptr) {
         return;
      }
      if (d->stride == 0) {
         continue; // never set up
      }
      const GlMapVertexTypeInfo *info = GlMapVertexType(d->type);
      if (info == nullptr) {
         return;
      }
      unsigned __int128 need;
      uint64 element = ElementReadSize(c, d, info);
      if (PerInstance(divisors, j) && vertexShader) {
         uint32 step = divisors[j] & GLDRAW_DIV_VALUE;
         if (instances == 0 || step == 0) {
            continue;
         }
         uint64 n = (std::min(instances, kMaxInstances) + (uint64)step - 1) / step;
         need = (unsigned __int128)(n - 1) * d->stride + d->offset + element;
      } else {
         need = (unsigned __int128)(uint64)((int64)largest + bias) * d->stride + d->offset +
                element;
      }
      if (need > GLSurface_TotalSize(s)) {
         return;
      }
   }
   if (GLDrawFlat_Draw(m, c, program, decls, count, divisors, range, negativeBias, mode,
                       vertexCount)) {
      return;
   }
   if (!indexed) {
      VMGL_glDrawArrays(mode, 0, (GLsizei)vertexCount);
      return;
   }
   GLenum type = GlMapIndexType(range->indexStride);
   if (type == 0 || range->indexStride != range->indexWidth) {
      return;
   }
   const void *indices;
   if (!negativeBias) {
      indices = GLSurface_VertexData(m, c, indexSurface, GL_ELEMENT_ARRAY_BUFFER,
                                     range->indexOffset);
   } else {
      uint32 within = range->indexOffset % range->indexStride;
      GLSurfaceViewKey key = {4, within, range->indexStride, (uint32)range->indexBias};
      indices = GLSurfaceView_VertexData(m, c, indexSurface, &key, GL_ELEMENT_ARRAY_BUFFER,
                                         range->indexOffset - within);
   }
   GLDraw_DrawInstanced(m, c, program, decls, count, divisors, mode, (GLsizei)vertexCount,
                        type, indices);
   VMGL_glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
}

uintptr_t
GLManagerDrawPrimitives3d(GLManager *m, const uint32 *words, uint32 nwords)
{
   if (nwords < 3) {
      Warning("%s: short command (%u of 3 words)\n", kOp, nwords);
      return 0;
   }
   ManagerContext *c = GLManagerLookupContext(m, words[0]);
   if (c == nullptr) {
      Warning("%s: bad context id %u\n", kOp, words[0]);
      return 0;
   }
   uint32 d = words[1], r = words[2];
   uint64 body = (uint64)(nwords - 3) * 4;
   if ((uint64)d * sizeof(GLDrawDecl) + (uint64)r * sizeof(GLDrawRange) > body) {
      Warning("%s: %u declarations and %u ranges do not fit a body of %llu bytes\n", kOp, d,
              r, (unsigned long long)body);
      return 0;
   }
   const GLDrawDecl *decls = reinterpret_cast<const GLDrawDecl *>(words + 3);
   const GLDrawRange *ranges = reinterpret_cast<const GLDrawRange *>(decls + d);
   const uint32 *divisors = body >= (uint64)r * 28 + (uint64)d * 40
                               ? reinterpret_cast<const uint32 *>(ranges + r)
                               : nullptr;
   Context3D *ctx = &c->renderState;
   GLManager_MakeCurrent(m, c->id, TRUE);
   GLDraw_EnsureCaps(c);

   GLShaderProgram *program = nullptr;
   if (m->shadersEnabled) {
      program = GLShaderCreateProgram(m, c, ctx, decls, d);
      if (!GLShader_UseProgram(c, program)) {
         return 0;
      }
      if (program != nullptr) {
         GLShader_UpdateUniforms(m, c, program);
      }
   }
   GLManager_MapTextureUnits(m, c, ctx, program);
   GLManager_ApplyTextureStages(m, c, ctx, std::min<uint32>(ctx->numStages, GLTEXSTAGE_MAX_STAGES),
                                c->stages.stageDirty);

   Svga3dImageId att[3];
   for (int i = 0; i < 3; i++) {
      att[i] = {ctx->renderTargets[i].sid, ctx->renderTargets[i].face,
                ctx->renderTargets[i].mipmap};
   }
   GLFBORecord *fbo = GLFBO_Bind(m, c, att, 0, 0, GL_FRAMEBUFFER);
   if (fbo == nullptr) {
      return 0;
   }
   float slope = AsFloat(ctx->renderStates[RS_SLOPEBIAS]);
   float depthBias = AsFloat(ctx->renderStates[RS_DEPTHBIAS]);
   // The record's depth format says what a depth image would take: only a depth render
   // target makes an attachment.
   Bool hasDepth = fbo->attached[GLFBO_DEPTH].kind != 0 &&
                   GLSurface_Lookup(m, att[GLFBO_DEPTH].sid) != nullptr;
   if ((slope != 0.0f || depthBias != 0.0f) && hasDepth) {
      float scale;
      switch (fbo->attached[GLFBO_DEPTH].format) {
      case GL_DEPTH_COMPONENT:
      case GL_DEPTH_COMPONENT16: scale = 32768.0f; break;
      case GL_DEPTH_COMPONENT24:
      case GL_DEPTH_STENCIL_EXT:
      case GL_DEPTH24_STENCIL8_EXT: scale = 8388608.0f; break;
      case GL_DEPTH_COMPONENT32: scale = 2147483648.0f; break;
      default: scale = 1.0f; break;
      }
      VMGL_glPolygonOffset(slope, depthBias * scale);
   }
   if (!HasShader(program, 2)) {
      GLManager_ApplyCombiners(m, c, ctx);
   }

   m->drawing = TRUE;
   uint32 arrayBias = 0;
   for (uint32 i = 0; i < r; i++) {
      const GLDrawRange *range = &ranges[i];
      uint32 want = range->indexBias > 0 ? (uint32)range->indexBias : 0;
      if (i == 0 || want != arrayBias) {
         arrayBias = want;
         if (!HasShader(program, 1)) {
            GLDraw_SetupFixedArrays(m, c, ctx, program, decls, d, arrayBias);
            GLManager_ApplyTransforms(m, c);
         } else {
            GLDraw_SetupShaderArrays(m, c, ctx, program, decls, d, arrayBias, divisors);
            GLManager_ApplyViewport(m, c);
         }
      }
      if (program != nullptr && !GLShader_CheckProgram(m, c, program)) {
         break;
      }
      GLDraw_DrawRange(m, c, program, decls, d, divisors, range, range->indexBias < 0);
   }
   m->drawing = FALSE;
   return 1;
}
