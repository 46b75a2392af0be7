/*
 * State3D: a dirty-state tracker over Context3D records. It marks what changed (by the
 * marking calls or by comparing two contexts) and re-emits it, in a fixed order, as the
 * guest's command records through a table of apply callbacks.
 *
 * The tracker owns its bit sets; the callback table is copied in at creation. Callbacks
 * receive the user data first; an empty slot drops that group's records. A tracker is
 * flushed against contexts with the same light count and at least as many texture
 * stages as it covers.
 */
#ifndef STATE3D_H
#define STATE3D_H

#include "vm_basic_types.h"
#include "bitVector.h"
#include "context3d.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
   STATE3D_RENDER_STATES = 0x1,
   STATE3D_RENDER_TARGETS = 0x2,
   STATE3D_TEXTURE_STATES = 0x4,
   STATE3D_LIGHT_DATA = 0x8,
   STATE3D_LIGHT_ENABLED = 0x10,
   STATE3D_MATERIAL = 0x20,
   STATE3D_ZRANGE = 0x40,
   STATE3D_VIEWPORT = 0x80,
   STATE3D_SCISSOR = 0x100,
   STATE3D_TRANSFORMS = 0x200,
   STATE3D_CLIP_PLANES = 0x400,
   STATE3D_VERTEX_SHADER = 0x800,
   STATE3D_PIXEL_SHADER = 0x1000,
   STATE3D_PS_FLOAT_CONSTS = 0x2000,
   STATE3D_PS_INT_CONSTS = 0x4000,
   STATE3D_PS_BOOL_CONSTS = 0x8000,
   STATE3D_VS_FLOAT_CONSTS = 0x10000,
   STATE3D_VS_INT_CONSTS = 0x20000,
   STATE3D_VS_BOOL_CONSTS = 0x40000,
};

typedef struct State3DCallbacks {
   void *userData;
   /* One call with the marked render states, rising. */
   void (*renderStates)(void *userData, const Context3DCmdHeader *header, uint32 count,
                        const Context3DRenderState *entries);
   /* One call per stage with its marked texture states, rising. */
   void (*textureStates)(void *userData, const Context3DCmdHeader *header, uint32 count,
                         const Context3DTextureState *entries);
   void (*renderTarget)(void *userData, const Context3DCmdSetRenderTarget *cmd);
   void (*lightData)(void *userData, const Context3DCmdSetLightData *cmd);
   void (*lightEnabled)(void *userData, const Context3DCmdSetLightEnabled *cmd);
   void (*material)(void *userData, const Context3DCmdSetMaterial *cmd);
   void (*transform)(void *userData, const Context3DCmdSetTransform *cmd);
   void (*clipPlane)(void *userData, const Context3DCmdSetClipPlane *cmd);
   void (*zRange)(void *userData, const Context3DCmdSetZRange *cmd);
   void (*viewport)(void *userData, const Context3DCmdSetRect *cmd);
   void (*scissorRect)(void *userData, const Context3DCmdSetRect *cmd);
   void (*shader)(void *userData, const Context3DCmdSetShader *cmd);
   void (*shaderConst)(void *userData, const Context3DCmdSetShaderConst *cmd);
} State3DCallbacks;

typedef struct State3D {
   uint32 flags;
   BitVector *renderStates;
   uint32 *stageBits;  /* bit n: texture-state name n */
   uint32 numStages;
   BitVector *lightData;
   BitVector *lightEnabled;
   uint32 numLights;
   uint32 transforms;  /* bit t: type t */
   uint32 clipPlanes;  /* bit i: plane i */
   /* vertex float, int, bool, then pixel float, int, bool */
   BitVector *consts[6];
   State3DCallbacks cb;
} State3D;

State3D *State3D_Create(const State3DCallbacks *cb, uint32 numStages, uint32 numLights);
void State3D_Destroy(State3D *s);

void State3D_MarkRenderStates(State3D *s, const Context3DRenderState *pairs, uint32 count);
void State3D_MarkTextureStates(State3D *s, const Context3DTextureState *triples,
                               uint32 count);
void State3D_MarkRenderTargets(State3D *s);
void State3D_MarkZRange(State3D *s);
void State3D_MarkMaterial(State3D *s);
void State3D_MarkViewport(State3D *s);
void State3D_MarkScissorRect(State3D *s);
void State3D_MarkTransform(State3D *s, uint32 type);
void State3D_MarkClipPlane(State3D *s, uint32 index);
void State3D_MarkLightData(State3D *s, uint32 index);
void State3D_MarkLightEnabled(State3D *s, uint32 index);
void State3D_MarkShader(State3D *s, uint32 type);
/* A shader type other than 1 or 2 is a caller error and ends the process. */
void State3D_MarkShaderConst(State3D *s, uint32 reg, uint32 shaderType, uint32 ctype);

void State3D_DiffContexts(State3D *s, const Context3D *ctx, const Context3D *old);
void State3D_Flush(State3D *s, const Context3D *ctx);
void State3D_Reset(State3D *s);

#ifdef __cplusplus
}
#endif

#endif /* STATE3D_H */
