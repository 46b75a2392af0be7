/*
 * GLState: the GL manager's state operations. Each records a guest context's state
 * command in the context's Context3D and pushes it to the host's OpenGL: render states,
 * render targets, clears, transforms and depth range, viewport, scissor, material,
 * lights, user clip planes, and the state side of the shader commands (definitions,
 * the current shader per type, shader constants).
 *
 * Transforms, viewport and depth range are not sent at once: they set bits of the
 * context's `dirty` word, and the draw path pushes them with GLManager_ApplyTransforms
 * (fixed-function draws) or GLManager_ApplyViewport (draws with a vertex shader) before
 * it draws.
 *
 * The operations have the manager's operation-table signature: a0 points to the
 * command's 32-bit words, a1 is the number of words the caller holds, a2 is not read.
 * Command words come from the guest; a short command, an unknown context and a light
 * index at or above the context's light count leave the operation with a Warning.
 * Word layouts, after the context id:
 *   render states:   {state, value} pairs to the end of the command (as the state
 *                    tracker re-emits them)
 *   render target:   target type (0 depth, 1 stencil, 2 colour), {sid, face, mipmap}
 *   clear:           flags (1 colour, 2 depth, 4 stencil), packed ARGB colour, depth
 *                    (float), stencil, rectangle count, rectangles {x, y, w, h}
 *   transform:       type, 16 floats;  depth range: min, max;  viewport/scissor: x, y, w, h
 *   material:        face, diffuse[4], ambient[4], specular[4], emissive[4], shininess
 *   light data:      index, the 29-word light record;  light enabled: index, enabled
 *   clip plane:      index, four floats
 *   shader define:   shader id, shader type, byte length, token words
 *   shader destroy:  shader id, shader type;  set shader: shader type, shader id
 *   shader constant: register, shader type, constant type, four values
 *
 * Main thread only, like every manager operation.
 */
#ifndef GLSTATE_H
#define GLSTATE_H

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

struct GLManager;
struct ManagerContext;
struct Context3D;

/* The state layer's own part of a manager context (zeroed at context definition). */
typedef struct GLStateContext {
   /* The material-source render state (49 to 52) that follows a vertex colour, 0 for
    * none; the draw path turns it into glColorMaterial. */
   uint32 colorMaterialState;
   /* 1 when that state follows the first vertex colour, 2 the second. */
   uint32 colorMaterialSource;
} GLStateContext;

/* The operations of slots 4, 7, 8, 13 to 23 and 26. */
uintptr_t GLManagerClear3d(struct GLManager *m, uintptr_t a0, uintptr_t a1, uintptr_t a2);
uintptr_t GLManagerSetRenderState3d(struct GLManager *m, uintptr_t a0, uintptr_t a1,
                                    uintptr_t a2);
uintptr_t GLManagerSetRenderTarget3d(struct GLManager *m, uintptr_t a0, uintptr_t a1,
                                     uintptr_t a2);
uintptr_t GLManagerSetTransform3d(struct GLManager *m, uintptr_t a0, uintptr_t a1,
                                  uintptr_t a2);
uintptr_t GLManagerSetZRange3d(struct GLManager *m, uintptr_t a0, uintptr_t a1,
                               uintptr_t a2);
uintptr_t GLManagerSetMaterial3d(struct GLManager *m, uintptr_t a0, uintptr_t a1,
                                 uintptr_t a2);
uintptr_t GLManagerSetLightData3d(struct GLManager *m, uintptr_t a0, uintptr_t a1,
                                  uintptr_t a2);
uintptr_t GLManagerSetLightEnabled3d(struct GLManager *m, uintptr_t a0, uintptr_t a1,
                                     uintptr_t a2);
uintptr_t GLManagerSetViewport3d(struct GLManager *m, uintptr_t a0, uintptr_t a1,
                                 uintptr_t a2);
uintptr_t GLManagerSetClipPlane3d(struct GLManager *m, uintptr_t a0, uintptr_t a1,
                                  uintptr_t a2);
uintptr_t GLManagerShaderDefine3d(struct GLManager *m, uintptr_t a0, uintptr_t a1,
                                  uintptr_t a2);
uintptr_t GLManagerShaderDestroy3d(struct GLManager *m, uintptr_t a0, uintptr_t a1,
                                   uintptr_t a2);
uintptr_t GLManagerSetShader3d(struct GLManager *m, uintptr_t a0, uintptr_t a1,
                               uintptr_t a2);
uintptr_t GLManagerSetShaderConst3d(struct GLManager *m, uintptr_t a0, uintptr_t a1,
                                    uintptr_t a2);
uintptr_t GLManagerSetScissorRect3d(struct GLManager *m, uintptr_t a0, uintptr_t a1,
                                    uintptr_t a2);

/* Before a fixed-function draw: makes the context current, pushes the transforms and
 * viewport its `dirty` word marks (by its transformMode), switches lighting by render
 * state 9, and clears `dirty`. */
void GLManager_ApplyTransforms(struct GLManager *m, struct ManagerContext *c);
/* Before a draw with a vertex shader: glViewport and glDepthRange from the context. */
void GLManager_ApplyViewport(struct GLManager *m, struct ManagerContext *c);
/* Loads the texture matrix of one stage into the texture unit now selected: identity
 * unless the stage's texture-transform state is set; rectangle textures are scaled to
 * texel coordinates. */
void GLManager_ApplyTextureMatrix(struct GLManager *m, const struct Context3D *ctx,
                                  uint32 stage);

/* Internal to the state files: the context a command names (warning when the command
 * holds fewer than minWords words or names no context), and a word as a float. */
struct ManagerContext *GLState_Context(struct GLManager *m, const char *op, uintptr_t a0,
                                       uintptr_t a1, uint32 minWords);
float GLState_Float(uint32 bits);

#ifdef __cplusplus
}
#endif

#endif /* GLSTATE_H */
