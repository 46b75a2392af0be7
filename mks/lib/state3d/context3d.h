/*
 * Context3D: the guest-visible 3D state of one context in one plain record, updated from
 * the guest's state-setting commands, and the guest's command records that carry it.
 *
 * The owner embeds the record (the GL manager keeps one at the head of each context),
 * zero-fills it, calls Context3D_Init and ends with Context3D_Destroy. Command bodies come
 * from the guest: every setter ignores what is out of range without a message. Stored
 * shader copies belong to the record.
 *
 * Numbering is the guest's: render states 1 to 96, texture-state names 1 to 27, transform
 * types 1 to 14, render-target slots 0 to 2, shader types 1 (vertex) and 2 (pixel),
 * constant types 0 (float), 1 (integer) and 2 (boolean).
 */
#ifndef CONTEXT3D_H
#define CONTEXT3D_H

#include "vm_basic_types.h"
#include "sparseArray.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CONTEXT3D_MAX_RENDER_STATE 96
#define CONTEXT3D_NUM_RENDER_STATES 97
#define CONTEXT3D_MAX_TEXTURE_STATE 27
#define CONTEXT3D_STAGE_WORDS 29
#define CONTEXT3D_NUM_RENDER_TARGETS 3
#define CONTEXT3D_NUM_CLIP_PLANES 6
#define CONTEXT3D_NUM_TRANSFORMS 15
#define CONTEXT3D_LIGHT_WORDS 29
#define CONTEXT3D_NUM_FLOAT_CONSTS 256
#define CONTEXT3D_NUM_INT_CONSTS 16
#define CONTEXT3D_NUM_BOOL_CONSTS 16
#define CONTEXT3D_NUM_CONST_SLOTS 288
/* Guest shader ids at or above this are refused: the table grows to id + 1 slots. */
#define CONTEXT3D_MAX_SHADER_ID (1u << 16)

enum {
   CONTEXT3D_SHADER_VS = 1,
   CONTEXT3D_SHADER_PS = 2,
};

enum {
   CONTEXT3D_CONST_FLOAT = 0,
   CONTEXT3D_CONST_INT = 1,
   CONTEXT3D_CONST_BOOL = 2,
};

typedef struct Context3DRect {
   uint32 x, y, w, h;
} Context3DRect;

typedef struct Context3DRenderTarget {
   uint32 sid;  /* 0xFFFFFFFF: none */
   uint32 face;
   uint32 mipmap;
} Context3DRenderTarget;

typedef struct Context3DMaterialValues {
   float diffuse[4];
   float ambient[4];
   float specular[4];
   float emissive[4];
   float shininess;
} Context3DMaterialValues;

typedef struct Context3DMaterial {
   uint32 face;
   Context3DMaterialValues values;
} Context3DMaterial;

typedef struct Context3DLight {
   uint32 enabled;
   uint32 data[CONTEXT3D_LIGHT_WORDS];  /* the guest's light record; word 0 its type */
} Context3DLight;

typedef struct Context3DConstSlot {
   uint32 set;  /* 1 once written */
   uint32 value[4];
} Context3DConstSlot;

/* 256 float slots, then 16 integer, then 16 boolean. */
typedef struct Context3DShaderConsts {
   Context3DConstSlot slot[CONTEXT3D_NUM_CONST_SLOTS];
} Context3DShaderConsts;

typedef uint32 Context3DStage[CONTEXT3D_STAGE_WORDS];

typedef struct Context3D {
   uint32 cid;
   Context3DRect viewport;
   Context3DRect scissor;
   float zMin, zMax;
   Context3DRenderTarget renderTargets[CONTEXT3D_NUM_RENDER_TARGETS];
   uint32 renderStates[CONTEXT3D_NUM_RENDER_STATES];
   uint32 numStages;
   Context3DStage *stages;
   Context3DMaterial material;
   float clipPlanes[CONTEXT3D_NUM_CLIP_PLANES][4];
   float transforms[CONTEXT3D_NUM_TRANSFORMS][16];
   Context3DLight *lights;
   uint32 numLights;
   SparseArray shaders[3];  /* by shader type 0, 1, 2: pointers to Context3DShader */
   int32 curVS, curPS;      /* -1: none */
   Context3DShaderConsts vsConsts;
   Context3DShaderConsts psConsts;
} Context3D;

/* A stored shader copy: a heap block owned by its table. */
typedef struct Context3DShader {
   uint32 cid;
   uint32 shid;
   uint32 type;
   uint32 numWords;
   uint32 words[];
} Context3DShader;

/* The guest's command records (the body after the command header). */
typedef struct Context3DCmdHeader {
   uint32 cid;
} Context3DCmdHeader;

typedef struct Context3DRenderState {
   uint32 state;
   uint32 value;
} Context3DRenderState;

typedef struct Context3DTextureState {
   uint32 stage;
   uint32 name;
   uint32 value;
} Context3DTextureState;

typedef struct Context3DCmdSetRenderTarget {
   uint32 cid;
   uint32 slot;
   Context3DRenderTarget target;
} Context3DCmdSetRenderTarget;

typedef struct Context3DCmdSetLightData {
   uint32 cid;
   uint32 index;
   uint32 data[CONTEXT3D_LIGHT_WORDS];
} Context3DCmdSetLightData;

typedef struct Context3DCmdSetLightEnabled {
   uint32 cid;
   uint32 index;
   uint32 enabled;
} Context3DCmdSetLightEnabled;

typedef struct Context3DCmdSetMaterial {
   uint32 cid;
   uint32 face;
   Context3DMaterialValues values;
} Context3DCmdSetMaterial;

typedef struct Context3DCmdSetTransform {
   uint32 cid;
   uint32 type;
   float matrix[16];
} Context3DCmdSetTransform;

typedef struct Context3DCmdSetClipPlane {
   uint32 cid;
   uint32 index;
   float plane[4];
} Context3DCmdSetClipPlane;

typedef struct Context3DCmdSetZRange {
   uint32 cid;
   float zMin, zMax;
} Context3DCmdSetZRange;

typedef struct Context3DCmdSetRect {
   uint32 cid;
   Context3DRect rect;
} Context3DCmdSetRect;

typedef struct Context3DCmdSetShader {
   uint32 cid;
   uint32 type;
   uint32 shid;
} Context3DCmdSetShader;

typedef struct Context3DCmdSetShaderConst {
   uint32 cid;
   uint32 reg;
   uint32 type;   /* shader type */
   uint32 ctype;  /* constant type */
   uint32 values[4];
} Context3DCmdSetShaderConst;

typedef struct Context3DCmdDefineShader {
   uint32 cid;
   uint32 shid;
   uint32 type;
   /* followed by the bytecode words */
} Context3DCmdDefineShader;

typedef struct Context3DCmdDestroyShader {
   uint32 cid;
   uint32 shid;
   uint32 type;
} Context3DCmdDestroyShader;

void Context3D_Init(Context3D *ctx, uint32 cid, uint32 numStages, uint32 numLights);
Context3DStage *Context3D_AllocTextureStages(uint32 count);
void Context3D_Destroy(Context3D *ctx);

void Context3D_SetRenderStates(Context3D *ctx, const Context3DRenderState *pairs,
                               uint32 count);
void Context3D_SetTextureStates(Context3D *ctx, const Context3DTextureState *triples,
                                uint32 count);
void Context3D_SetZRange(Context3D *ctx, const Context3DCmdSetZRange *cmd);
void Context3D_SetMaterial(Context3D *ctx, const Context3DCmdSetMaterial *cmd);
void Context3D_SetLightData(Context3D *ctx, const Context3DCmdSetLightData *cmd);
void Context3D_SetLightEnabled(Context3D *ctx, const Context3DCmdSetLightEnabled *cmd);
void Context3D_SetViewport(Context3D *ctx, const Context3DCmdSetRect *cmd);
void Context3D_SetScissorRect(Context3D *ctx, const Context3DCmdSetRect *cmd);
void Context3D_SetClipPlane(Context3D *ctx, const Context3DCmdSetClipPlane *cmd);
void Context3D_SetTransform(Context3D *ctx, const Context3DCmdSetTransform *cmd);
void Context3D_SetShader(Context3D *ctx, const Context3DCmdSetShader *cmd);
void Context3D_SetShaderConst(Context3D *ctx, const Context3DCmdSetShaderConst *cmd);
/* numWords bytecode words follow the record in memory. */
void Context3D_DefineShader(Context3D *ctx, const Context3DCmdDefineShader *cmd,
                            uint32 numWords);
void Context3D_DestroyShader(Context3D *ctx, const Context3DCmdDestroyShader *cmd);

/* The stored copy of a shader, or NULL. */
const Context3DShader *Context3D_GetShader(const Context3D *ctx, uint32 type, uint32 shid);
/* The copy's first bytecode word and its word count; the header is the copy itself. */
const uint32 *Context3D_GetShaderBytecode(const Context3DShader *copy, uint32 *numWords);
/* The slot of a constant register, or NULL when out of range. */
Context3DConstSlot *Context3D_ConstSlot(Context3D *ctx, uint32 shaderType, uint32 ctype,
                                        uint32 reg);

#ifdef __cplusplus
}
#endif

#endif /* CONTEXT3D_H */
