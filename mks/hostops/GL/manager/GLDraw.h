/*
 * Drawing: the guest's draw command (a list of primitive ranges over vertex data held
 * in buffer surfaces) on the host's GL, by the fixed-function path or through a GLSL
 * program; element types GL lacks are converted through surface views; per-instance
 * data is emulated by setting attributes between draws; flat shading rewrites indices
 * so that GL takes a primitive's colour from the vertex the guest does.
 *
 * Everything in the body comes from the guest: the declaration and range counts are
 * checked against the body, and each range's indices and the bytes each declaration
 * reaches are checked (in 64 bits) against the surfaces before GL or host memory is
 * touched; a range that fails draws nothing and the others still draw. Private to the
 * manager's directory.
 */
#ifndef GLDRAW_H
#define GLDRAW_H

#include <string.h>

#include "vm_basic_types.h"
#include "glUtil.h"

struct GLManager;
struct ManagerContext;
struct Context3D;
struct GLShaderProgram;

/* A vertex declaration as the guest lays it out (36 bytes). */
struct GLDrawDecl {
   uint32 type;       // element type
   uint32 method;     // not read
   uint32 usage;      // 0 position, 1 blend weight, 3 normal, 5 texcoord, 9 pre-transformed, 10 colour
   uint32 usageIndex; // texture-coordinate set or colour number
   uint32 sid;        // buffer surface holding the data
   uint32 offset;
   uint32 stride;     // 0 makes the declaration unusable
   uint32 rangeFirst, rangeLast; // not read
};

/* A primitive range (28 bytes). */
struct GLDrawRange {
   uint32 primType;
   uint32 primCount;
   uint32 indexSid; // 0xFFFFFFFF non-indexed
   uint32 indexOffset;
   uint32 indexStride;
   uint32 indexWidth; // 1, 2 or 4
   int32 indexBias;
};

#define GLDRAW_NO_INDEX 0xFFFFFFFFu
/* Divisor words. */
#define GLDRAW_DIV_INSTANCE_DATA 0x80000000u // per-instance data, step in bits 0..29
#define GLDRAW_DIV_INSTANCE_COUNT 0x40000000u // instance count in bits 0..29
#define GLDRAW_DIV_VALUE 0x3FFFFFFFu

/* Conversion kinds of an array set-up: direct, pre-transformed positions, colour byte
 * order, fog from the colour's top byte, half floats. */
enum { GLDRAW_KIND_DIRECT = 0, GLDRAW_KIND_RHW = 1, GLDRAW_KIND_BGRA = 2,
       GLDRAW_KIND_FOG = 3, GLDRAW_KIND_HALF = 5 };

struct GLDrawArraySetup {
   const void *pointer; // buffer offset or host address, as GL takes it
   GLsizei stride;
   GLint count;
   GLenum type;
   GLboolean normalized;
};

/* Client-array wish list. */
enum { GLDRAW_WISH_VERTEX, GLDRAW_WISH_WEIGHT, GLDRAW_WISH_NORMAL, GLDRAW_WISH_COLOR,
       GLDRAW_WISH_SECONDARY, GLDRAW_WISH_FOG, GLDRAW_WISH_TEX0, GLDRAW_WISH_COUNT = 14 };

/* One context's drawing state (a member of ManagerContext, zeroed at definition). */
struct GLDrawContext {
   Bool fogCoordMode; // fog is taken from a per-vertex fog coordinate
   // Host extensions the draw and the texture stages ask for on every draw, asked once.
   Bool capsKnown;
   Bool hasHalfFloat, hasTextureShader, hasAnisotropy;
   // What this context's GL state holds already, so that unchanged state costs no
   // calls: the client arrays enabled (bit per wish, valid once clientKnown), whether
   // the current colours are white, and the units the combiners turned off that no
   // stage has touched since (bit per unit).
   Bool clientKnown;
   uint32 clientArrays;
   Bool coloursWhite;
   uint32 unitsOff;
};

/* Fills the context's extension answers on first use. */
void GLDraw_EnsureCaps(ManagerContext *c);

/* Operation slot 25: words {context id, declaration count, range count}, then the body
 * (declarations, ranges, optional divisor words). */
uintptr_t GLManagerDrawPrimitives3d(GLManager *m, const uint32 *words, uint32 nwords);

Bool GLDraw_SetupArray(GLManager *m, ManagerContext *c, const GLDrawDecl *decl, uint32 bias,
                       uint32 kind, GLDrawArraySetup *out);
void GLDraw_SetupFixedArrays(GLManager *m, ManagerContext *c, Context3D *ctx,
                             const GLShaderProgram *program, const GLDrawDecl *decls,
                             uint32 count, uint32 bias);
void GLDraw_SetupShaderArrays(GLManager *m, ManagerContext *c, Context3D *ctx,
                              const GLShaderProgram *program, const GLDrawDecl *decls,
                              uint32 count, uint32 bias, const uint32 *divisors);
void GLDraw_ApplyClientArrays(GLManager *m, ManagerContext *c, Context3D *ctx,
                              const Bool wish[GLDRAW_WISH_COUNT]);
/* negativeBias: the range's bias is below 0 (the arrays were set up with bias 0). */
void GLDraw_DrawRange(GLManager *m, ManagerContext *c, const GLShaderProgram *program,
                      const GLDrawDecl *decls, uint32 count, const uint32 *divisors,
                      const GLDrawRange *range, Bool negativeBias);
void GLDraw_DrawInstanced(GLManager *m, ManagerContext *c, const GLShaderProgram *program,
                          const GLDrawDecl *decls, uint32 count, const uint32 *divisors,
                          GLenum mode, GLsizei indexCount, GLenum indexType,
                          const void *indices);
/* TRUE when it drew the range with the indices rewritten for flat shading. */
Bool GLDrawFlat_Draw(GLManager *m, ManagerContext *c, const GLShaderProgram *program,
                     const GLDrawDecl *decls, uint32 count, const uint32 *divisors,
                     const GLDrawRange *range, Bool negativeBias, GLenum mode,
                     uint32 vertexCount);
Bool GLDraw_HasInstancing(const uint32 *divisors, uint32 count);

/* dst[i] = src[i] + bias, wrapping at the index width (1, 2 or 4); other widths write
 * nothing. src and dst may be the same. */
void GLDraw_RebaseIndices(const void *src, void *dst, uint32 width, int32 bias, uint32 count);

/* Index i of a guest index list of 1-, 2- or 4-byte entries (any other width reads 4). */
static inline uint32
GLDraw_ReadIndex(const uint8 *p, uint32 width, uint64 i)
{
   switch (width) {
   case 1: return p[i];
   case 2: {
      uint16 v;
      memcpy(&v, p + i * 2, 2);
      return v;
   }
   default: {
      uint32 v;
      memcpy(&v, p + i * 4, 4);
      return v;
   }
   }
}

#endif /* GLDRAW_H */
