/*
 * The render-state record: defaults, the setters of the guest's state commands, and the
 * stored shader copies.
 */
#include "context3d.h"

#include <stdlib.h>
#include <string.h>

#include "log.h"
#include "safeAlloc.h"
#include "vm_assert.h"

namespace {

// Copies the bits of a float unchanged into a word, as state words are all uint32: 1.0f becomes
// 0x3F800000, where a cast would give 1.
uint32
FloatBits(float f)
{
   uint32 u;
   memcpy(&u, &f, sizeof u);
   return u;
}

// The stage comes in as a reference to the array, so sizeof covers all 29 words; as a plain
// pointer it would clear only a pointer's worth.
void
StageDefaults(Context3DStage &st, uint32 stage)
{
   memset(st, 0, sizeof st);
   st[1] = 0xFFFFFFFF;  // no texture bound
   st[2] = 1;
   st[3] = 4;
   st[4] = 4;
   st[5] = 1;
   st[6] = 4;
   st[7] = 4;
   st[8] = 3;
   st[9] = 3;
   st[10] = 0;
   st[11] = 2;
   st[12] = 2;
   st[13] = 0;
   // The only default that differs between stages: stage 3 starts with 3 here.
   st[14] = stage;
   st[23] = 1;
   st[24] = 3;
   st[25] = FloatBits(1.0f);
   st[26] = FloatBits(1.0f);
   st[27] = 0;
}

// Here the array arrives as a pointer, so the byte count is spelled out. The array has 97 words so
// that state 96 indexes it directly, without subtracting one.
void
RenderStateDefaults(uint32 *rs)
{
   memset(rs, 0, CONTEXT3D_NUM_RENDER_STATES * sizeof *rs);
   rs[1] = rs[2] = 1;
   for (int i = 19; i <= 24; i++) {
      rs[i] = FloatBits(1.0f);
   }
   rs[28] = 0x01010003;
   rs[29] = 0x00020003;
   rs[30] = 1;
   rs[32] = 2;
   rs[33] = rs[34] = 1;
   rs[35] = 3;
   rs[36] = rs[37] = rs[38] = 4;
   rs[39] = rs[40] = rs[41] = 1;
   rs[42] = FloatBits(1.0f);
   rs[43] = 1;
   rs[44] = 2;
   rs[45] = FloatBits(45.0f);
   rs[47] = 0xF;
   rs[58] = 4;
   rs[59] = rs[60] = rs[61] = 1;
   rs[65] = FloatBits(1.0f);
}

// Each element is only a cell holding a pointer to a separately allocated shader copy.
// SparseArray_Destroy frees the cells alone, so the copies have to go first.
void
FreeShaderTable(SparseArray *a)
{
   uint32 n = SparseArray_Count(a);
   for (uint32 id = 0; id < n; id++) {
      Context3DShader **p = static_cast<Context3DShader **>(SparseArray_Get(a, id));
      if (p != NULL) {
         free(*p);
      }
   }
   SparseArray_Destroy(a);
}

}  // namespace

// The caller owns the block and releases it with free. A count of 0 gives NULL, which the setters
// never index because no stage number is below 0.
Context3DStage *
Context3D_AllocTextureStages(uint32 count)
{
   if (count == 0) {
      return NULL;
   }
   Context3DStage *stages =
      static_cast<Context3DStage *>(Util_SafeCalloc(count, sizeof(Context3DStage)));
   for (uint32 s = 0; s < count; s++) {
      StageDefaults(stages[s], s);
   }
   return stages;
}

// Overwrites the pointers without freeing what they held, so it belongs on a fresh record or one
// that has been through Context3D_Destroy.
void
Context3D_Init(Context3D *ctx, uint32 cid, uint32 numStages, uint32 numLights)
{
   ctx->cid = cid;
   memset(&ctx->viewport, 0, sizeof ctx->viewport);
   memset(&ctx->scissor, 0, sizeof ctx->scissor);
   ctx->zMin = ctx->zMax = 0.0f;
   for (auto &rt : ctx->renderTargets) {
      rt.sid = 0xFFFFFFFF;
      rt.face = 0;
      rt.mipmap = 0;
   }
   RenderStateDefaults(ctx->renderStates);
   ctx->numStages = numStages;
   ctx->stages = Context3D_AllocTextureStages(numStages);

   ctx->material.face = 2;
   Context3DMaterialValues &m = ctx->material.values;
   for (int i = 0; i < 4; i++) {
      m.diffuse[i] = m.ambient[i] = m.specular[i] = m.emissive[i] = 1.0f;
   }
   m.shininess = 1.0f;

   memset(ctx->clipPlanes, 0, sizeof ctx->clipPlanes);
   for (auto &t : ctx->transforms) {
      for (int i = 0; i < 16; i++) {
         // Indices 0, 5, 10 and 15 are the diagonal of a 4x4 matrix, so every transform starts as
         // the identity.
         t[i] = (i % 5 == 0) ? 1.0f : 0.0f;
      }
   }
   ctx->numLights = numLights;
   ctx->lights = NULL;
   if (numLights != 0) {
      ctx->lights =
         static_cast<Context3DLight *>(Util_SafeCalloc(numLights, sizeof(Context3DLight)));
      for (uint32 i = 0; i < numLights; i++) {
         ctx->lights[i].data[0] = 1;  // light type 1, disabled
      }
   }
   // Each table starts with 8 absent ids and grows when a higher id is defined.
   for (SparseArray &a : ctx->shaders) {
      ASSERT_MEM_ALLOC(SparseArray_Init(&a, 8, sizeof(Context3DShader *)) ? &a : NULL);
   }
   ctx->curVS = ctx->curPS = -1;
   memset(&ctx->vsConsts, 0, sizeof ctx->vsConsts);
   memset(&ctx->psConsts, 0, sizeof ctx->psConsts);
}

// The final clearing zeroes the stage and light counts along with the pointers, so later indexed
// sets are dropped. It also leaves the current shader ids at 0 rather than -1, so the record needs
// Context3D_Init before it is used again.
void
Context3D_Destroy(Context3D *ctx)
{
   free(ctx->stages);
   free(ctx->lights);
   for (SparseArray &a : ctx->shaders) {
      FreeShaderTable(&a);
   }
   memset(ctx, 0, sizeof *ctx);
}

void
Context3D_SetRenderStates(Context3D *ctx, const Context3DRenderState *pairs, uint32 count)
{
   for (uint32 i = 0; i < count; i++) {
      if (pairs[i].state <= CONTEXT3D_MAX_RENDER_STATE) {
         ctx->renderStates[pairs[i].state] = pairs[i].value;
      }
   }
}

void
Context3D_SetTextureStates(Context3D *ctx, const Context3DTextureState *triples,
                           uint32 count)
{
   for (uint32 i = 0; i < count; i++) {
      const Context3DTextureState &t = triples[i];
      // Both indices come from the guest. A bad triple is skipped and the ones after it still
      // apply.
      if (t.stage < ctx->numStages && t.name <= CONTEXT3D_MAX_TEXTURE_STATE) {
         ctx->stages[t.stage][t.name] = t.value;
      }
   }
}

void
Context3D_SetZRange(Context3D *ctx, const Context3DCmdSetZRange *cmd)
{
   ctx->zMin = cmd->zMin;
   ctx->zMax = cmd->zMax;
}

void
Context3D_SetMaterial(Context3D *ctx, const Context3DCmdSetMaterial *cmd)
{
   /* One material, whatever the face. */
   ctx->material.face = cmd->face;
   ctx->material.values = cmd->values;
}

// Replaces the light's 29 data words only; the enabled word is separate and keeps its value.
void
Context3D_SetLightData(Context3D *ctx, const Context3DCmdSetLightData *cmd)
{
   if (cmd->index < ctx->numLights) {
      memcpy(ctx->lights[cmd->index].data, cmd->data, sizeof cmd->data);
   }
}

void
Context3D_SetLightEnabled(Context3D *ctx, const Context3DCmdSetLightEnabled *cmd)
{
   if (cmd->index < ctx->numLights) {
      ctx->lights[cmd->index].enabled = cmd->enabled;
   }
}

void
Context3D_SetViewport(Context3D *ctx, const Context3DCmdSetRect *cmd)
{
   ctx->viewport = cmd->rect;
}

void
Context3D_SetScissorRect(Context3D *ctx, const Context3DCmdSetRect *cmd)
{
   ctx->scissor = cmd->rect;
}

void
Context3D_SetClipPlane(Context3D *ctx, const Context3DCmdSetClipPlane *cmd)
{
   if (cmd->index < CONTEXT3D_NUM_CLIP_PLANES) {
      memcpy(ctx->clipPlanes[cmd->index], cmd->plane, sizeof cmd->plane);
   }
}

void
Context3D_SetTransform(Context3D *ctx, const Context3DCmdSetTransform *cmd)
{
   if (cmd->type < CONTEXT3D_NUM_TRANSFORMS) {
      memcpy(ctx->transforms[cmd->type], cmd->matrix, sizeof cmd->matrix);
   }
}

// Records the id without looking it up, so it may name a shader that is not defined. An id of
// 0xFFFFFFFF turns into -1, which means none.
void
Context3D_SetShader(Context3D *ctx, const Context3DCmdSetShader *cmd)
{
   if (cmd->type == CONTEXT3D_SHADER_VS) {
      ctx->curVS = (int32)cmd->shid;
   } else if (cmd->type == CONTEXT3D_SHADER_PS) {
      ctx->curPS = (int32)cmd->shid;
   }
}

Context3DConstSlot *
Context3D_ConstSlot(Context3D *ctx, uint32 shaderType, uint32 ctype, uint32 reg)
{
   static const uint32 base[] = {0, CONTEXT3D_NUM_FLOAT_CONSTS,
                                 CONTEXT3D_NUM_FLOAT_CONSTS + CONTEXT3D_NUM_INT_CONSTS};
   static const uint32 limit[] = {CONTEXT3D_NUM_FLOAT_CONSTS, CONTEXT3D_NUM_INT_CONSTS,
                                  CONTEXT3D_NUM_BOOL_CONSTS};
   // The type is tested first because it indexes the limit table.
   if (ctype > CONTEXT3D_CONST_BOOL || reg >= limit[ctype]) {
      return NULL;
   }
   Context3DShaderConsts *bank;
   if (shaderType == CONTEXT3D_SHADER_VS) {
      bank = &ctx->vsConsts;
   } else if (shaderType == CONTEXT3D_SHADER_PS) {
      bank = &ctx->psConsts;
   } else {
      return NULL;
   }
   // The three constant types share one array: integer register 3 is slot 256 + 3 = 259, and
   // boolean register 15 is slot 272 + 15 = 287, the last one.
   return &bank->slot[base[ctype] + reg];
}

void
Context3D_SetShaderConst(Context3D *ctx, const Context3DCmdSetShaderConst *cmd)
{
   Context3DConstSlot *slot = Context3D_ConstSlot(ctx, cmd->type, cmd->ctype, cmd->reg);
   if (slot != NULL) {
      memcpy(slot->value, cmd->values, sizeof cmd->values);
      slot->set = 1;
   }
}

void
Context3D_DefineShader(Context3D *ctx, const Context3DCmdDefineShader *cmd,
                       uint32 numWords)
{
   if (cmd->type > 2) {
      return;
   }
   /*
    * The table grows to id + 1 slots: an id near 2^32 would wrap the count or ask for
    * gigabytes, so ids past a fixed cap are refused.
    */
   if (cmd->shid >= CONTEXT3D_MAX_SHADER_ID) {
      Warning("Context3D: shader id %u is out of range (limit %u); not defined\n",
              cmd->shid, CONTEXT3D_MAX_SHADER_ID);
      return;
   }
   SparseArray *table = &ctx->shaders[cmd->type];
   // Id 10 in a table of 8 grows it to 11. Growing comes before the copy is allocated, so a
   // failure here leaves nothing to free.
   if (cmd->shid >= SparseArray_Count(table) &&
       !SparseArray_SetCount(table, cmd->shid + 1)) {
      return;
   }
   // One block holds the 16-byte header and the words: 10 words take 16 + 40 = 56 bytes.
   Context3DShader *copy = static_cast<Context3DShader *>(
      Util_SafeMalloc(sizeof(Context3DShader) + (size_t)numWords * sizeof(uint32)));
   copy->cid = ctx->cid;
   copy->shid = cmd->shid;
   copy->type = cmd->type;
   copy->numWords = numWords;
   if (numWords != 0) {
      // The bytecode starts right after the fixed record, so the caller must have made sure that
      // numWords words are readable there.
      memcpy(copy->words, reinterpret_cast<const uint32 *>(cmd + 1),
             (size_t)numWords * sizeof(uint32));
   }
   // A present id is being redefined: its old copy is freed and the cell reused, which ends any
   // pointer handed out earlier by Context3D_GetShader. An absent id has no cell until it is
   // marked present, hence the second lookup. If that fails, no table owns the new copy and it is
   // freed here.
   Context3DShader **slot = static_cast<Context3DShader **>(SparseArray_Get(table, cmd->shid));
   if (slot != NULL) {
      free(*slot);
   } else if (SparseArray_SetPresent(table, cmd->shid, TRUE)) {
      slot = static_cast<Context3DShader **>(SparseArray_Get(table, cmd->shid));
   } else {
      free(copy);
      return;
   }
   *slot = copy;
}

void
Context3D_DestroyShader(Context3D *ctx, const Context3DCmdDestroyShader *cmd)
{
   if (cmd->type >= 3) {
      return;
   }
   SparseArray *table = &ctx->shaders[cmd->type];
   Context3DShader **slot = static_cast<Context3DShader **>(SparseArray_Get(table, cmd->shid));
   if (slot != NULL) {
      // Marking the id absent frees only the cell, so the shader copy is freed before it.
      free(*slot);
      *slot = NULL;
      SparseArray_SetPresent(table, cmd->shid, FALSE);
   }
   /* The current ids are cleared whatever the type: a guest reuses ids across types. */
   if (ctx->curPS == (int32)cmd->shid) {
      ctx->curPS = -1;
   }
   if (ctx->curVS == (int32)cmd->shid) {
      ctx->curVS = -1;
   }
}

// An id past the table's count and an absent id both give NULL. The table keeps ownership, so the
// result lasts until the shader is redefined or destroyed, or the context is destroyed.
const Context3DShader *
Context3D_GetShader(const Context3D *ctx, uint32 type, uint32 shid)
{
   if (type > 2) {
      return NULL;
   }
   Context3DShader *const *slot =
      static_cast<Context3DShader *const *>(SparseArray_Get(&ctx->shaders[type], shid));
   return slot != NULL ? *slot : NULL;
}

// The copy must not be NULL. The result points inside it and lasts no longer than it does.
const uint32 *
Context3D_GetShaderBytecode(const Context3DShader *copy, uint32 *numWords)
{
   *numWords = copy->numWords;
   return copy->words;
}
