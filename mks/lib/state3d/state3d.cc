/*
 * The dirty-state tracker: one bit per element, so a flush sends only what changed.
 */
#include "state3d.h"

#include <stdlib.h>
#include <string.h>

#include <vector>

#include "mksCaps.h"
#include "safeAlloc.h"
#include "vm_assert.h"

namespace {

// Indexed by ctype, or by bank % 3: bank 4, the pixel ints, gives 4 % 3 = 1 and so the int limit.
const uint32 constLimit[3] = {CONTEXT3D_NUM_FLOAT_CONSTS, CONTEXT3D_NUM_INT_CONSTS,
                              CONTEXT3D_NUM_BOOL_CONSTS};
/* Flag of each constant bank, in the bank order vertex f/i/b, pixel f/i/b. */
const uint32 constFlag[6] = {STATE3D_VS_FLOAT_CONSTS, STATE3D_VS_INT_CONSTS,
                             STATE3D_VS_BOOL_CONSTS, STATE3D_PS_FLOAT_CONSTS,
                             STATE3D_PS_INT_CONSTS, STATE3D_PS_BOOL_CONSTS};
// First slot of each type within the single slot array that holds a shader's constants. With
// limits of 256, 16 and 16 the floats start at 0, the ints at 256 and the bools at 272, so bool
// register 15 is slot 287.
const uint32 constBase[3] = {0, CONTEXT3D_NUM_FLOAT_CONSTS,
                             CONTEXT3D_NUM_FLOAT_CONSTS + CONTEXT3D_NUM_INT_CONSTS};

BitVector *
AllocBits(uint32 bits)
{
   BitVector *bv = BitVector_Alloc(bits);
   ASSERT_MEM_ALLOC(bv);
   return bv;
}

void
ClearBits(BitVector *bv)
{
   memset(bv->words, 0, bv->numWords * sizeof bv->words[0]);
}

// An index at or past numBits reads as clear; the range test comes first so that BitVector_Test is
// not reached for it.
bool
TestBit(const BitVector *bv, uint32 i)
{
   return i < bv->numBits && BitVector_Test(bv, i);
}

// The cap can lower the count but not raise it: 4 with a cap of 2 gives 2, 4 with a cap of 8 stays
// 4. If MKSCaps_GetDevCap reports no value, v is not read.
uint32
CapLowered(uint32 count, uint32 cap)
{
   uint32 v;
   if (MKSCaps_GetDevCap(cap, &v) && v < count) {
      return v;
   }
   return count;
}

}  // namespace

// The zero-filled record means a new tracker starts with no flags, transforms or clip planes
// marked. The two counts are fixed from here on and bound the marking calls and the flush.
State3D *
State3D_Create(const State3DCallbacks *cb, uint32 numStages, uint32 numLights)
{
   State3D *s = static_cast<State3D *>(Util_SafeCalloc(1, sizeof *s));
   s->renderStates = AllocBits(CONTEXT3D_NUM_RENDER_STATES);
   s->numStages = numStages;
   // At least one word, so that a tracker with zero stages still has a real array; State3D_Reset
   // clears the same length.
   s->stageBits = static_cast<uint32 *>(Util_SafeCalloc(numStages ? numStages : 1,
                                                        sizeof(uint32)));
   s->numLights = numLights;
   s->lightData = AllocBits(numLights);
   s->lightEnabled = AllocBits(numLights);
   for (int b = 0; b < 6; b++) {
      s->consts[b] = AllocBits(constLimit[b % 3]);
   }
   s->cb = *cb;
   return s;
}

void
State3D_Destroy(State3D *s)
{
   if (s == NULL) {
      return;
   }
   BitVector_Free(s->renderStates);
   BitVector_Free(s->lightData);
   BitVector_Free(s->lightEnabled);
   for (BitVector *bv : s->consts) {
      BitVector_Free(bv);
   }
   free(s->stageBits);
   free(s);
}

// Records which states to send, not their values: State3D_Flush reads those from the context. The
// group flag goes up even if each pair is out of range; the flush then finds no bit and makes no
// call.
void
State3D_MarkRenderStates(State3D *s, const Context3DRenderState *pairs, uint32 count)
{
   for (uint32 i = 0; i < count; i++) {
      if (pairs[i].state <= CONTEXT3D_MAX_RENDER_STATE) {
         BitVector_Set(s->renderStates, pairs[i].state);
      }
   }
   s->flags |= STATE3D_RENDER_STATES;
}

void
State3D_MarkTextureStates(State3D *s, const Context3DTextureState *triples, uint32 count)
{
   for (uint32 i = 0; i < count; i++) {
      if (triples[i].stage < s->numStages) {
         // The modulo keeps the shift below the word width for a large name. Name 28 sets bit 28,
         // which the flush does not read because it stops at CONTEXT3D_MAX_TEXTURE_STATE.
         s->stageBits[triples[i].stage] |= 1u << (triples[i].name % 32);
      }
   }
   s->flags |= STATE3D_TEXTURE_STATES;
}

// These five groups have no bits per item: the flag alone makes the flush send the group's whole
// current content.
void State3D_MarkRenderTargets(State3D *s) { s->flags |= STATE3D_RENDER_TARGETS; }
void State3D_MarkZRange(State3D *s) { s->flags |= STATE3D_ZRANGE; }
void State3D_MarkMaterial(State3D *s) { s->flags |= STATE3D_MATERIAL; }
void State3D_MarkViewport(State3D *s) { s->flags |= STATE3D_VIEWPORT; }
void State3D_MarkScissorRect(State3D *s) { s->flags |= STATE3D_SCISSOR; }

void
State3D_MarkTransform(State3D *s, uint32 type)
{
   if (type <= 15) {
      s->transforms |= 1u << type;
   }
   s->flags |= STATE3D_TRANSFORMS;
}

void
State3D_MarkClipPlane(State3D *s, uint32 index)
{
   // Keeps the shift defined. The bound is the width of the mask and not the number of planes, so
   // an index from CONTEXT3D_NUM_CLIP_PLANES to 31 is recorded but not sent.
   if (index < 32) {
      s->clipPlanes |= 1u << index;
   }
   s->flags |= STATE3D_CLIP_PLANES;
}

void
State3D_MarkLightData(State3D *s, uint32 index)
{
   if (index < s->numLights) {
      BitVector_Set(s->lightData, index);
   }
   s->flags |= STATE3D_LIGHT_DATA;
}

void
State3D_MarkLightEnabled(State3D *s, uint32 index)
{
   if (index < s->numLights) {
      BitVector_Set(s->lightEnabled, index);
   }
   s->flags |= STATE3D_LIGHT_ENABLED;
}

void
State3D_MarkShader(State3D *s, uint32 type)
{
   if (type == CONTEXT3D_SHADER_VS) {
      s->flags |= STATE3D_VERTEX_SHADER;
   } else if (type == CONTEXT3D_SHADER_PS) {
      s->flags |= STATE3D_PIXEL_SHADER;
   }
}

void
State3D_MarkShaderConst(State3D *s, uint32 reg, uint32 shaderType, uint32 ctype)
{
   if (shaderType != CONTEXT3D_SHADER_VS && shaderType != CONTEXT3D_SHADER_PS) {
      NOT_REACHED();
   }
   // ctype must be tested before it indexes constLimit. A refused register returns without raising
   // the flag, unlike a light or plane index out of range, which still raises its group's flag.
   if (ctype > CONTEXT3D_CONST_BOOL || reg >= constLimit[ctype]) {
      return;
   }
   // A pixel bool constant gets bank 3 + 2 = 5, which selects both its bit set and its flag.
   uint32 bank = (shaderType == CONTEXT3D_SHADER_VS ? 0 : 3) + ctype;
   BitVector_Set(s->consts[bank], reg);
   s->flags |= constFlag[bank];
}

// Adds marks for what differs between ctx and old to any marks already there; with old NULL, each
// item within the count limits is marked. No values are kept, so State3D_Flush has to be given the
// same ctx. Most comparisons are bytewise: 0.0 and -0.0 count as different, which costs just a
// redundant record.
void
State3D_DiffContexts(State3D *s, const Context3D *ctx, const Context3D *old)
{
   /* Whole-group comparisons first: equal contexts are the common case. */
   bool rsDiffer = old == NULL || memcmp(&ctx->renderStates[1], &old->renderStates[1],
                                         CONTEXT3D_MAX_RENDER_STATE * sizeof(uint32)) != 0;
   for (uint32 rs = 1; rsDiffer && rs <= CONTEXT3D_MAX_RENDER_STATE; rs++) {
      if (old == NULL || ctx->renderStates[rs] != old->renderStates[rs]) {
         BitVector_Set(s->renderStates, rs);
         s->flags |= STATE3D_RENDER_STATES;
      }
   }

   // Three counts bound the loop: the context's lights, the device cap, and the tracker's own
   // count, which is the size of the light bit sets.
   uint32 lights = CapLowered(ctx->numLights, 1);
   for (uint32 i = 0; i < lights && i < s->numLights; i++) {
      const Context3DLight &l = ctx->lights[i];
      const Context3DLight *o = old != NULL && i < old->numLights ? &old->lights[i] : NULL;
      if (o != NULL && memcmp(&l, o, sizeof l) == 0) {
         continue;
      }
      if (o == NULL || l.enabled != o->enabled) {
         State3D_MarkLightEnabled(s, i);
      }
      if (o == NULL || memcmp(l.data, o->data, sizeof l.data) != 0) {
         State3D_MarkLightData(s, i);
      }
   }

   if (old == NULL || memcmp(&ctx->material, &old->material, sizeof ctx->material) != 0) {
      s->flags |= STATE3D_MATERIAL;
   }

   // Ends as the smallest of the tracker's stages, the device cap and the context's stages, which
   // keeps st inside both stageBits and ctx->stages.
   uint32 stages = CapLowered(s->numStages, 18);
   if (stages > ctx->numStages) {
      stages = ctx->numStages;
   }
   for (uint32 st = 0; st < stages; st++) {
      const uint32 *cur = ctx->stages[st];
      const uint32 *prev = old != NULL && st < old->numStages ? old->stages[st] : NULL;
      if (prev != NULL && memcmp(&cur[1], &prev[1], CONTEXT3D_MAX_TEXTURE_STATE * 4) == 0) {
         continue;
      }
      for (uint32 n = 1; n <= CONTEXT3D_MAX_TEXTURE_STATE; n++) {
         if (prev == NULL || cur[n] != prev[n]) {
            s->stageBits[st] |= 1u << n;
            s->flags |= STATE3D_TEXTURE_STATES;
         }
      }
   }

   if (old == NULL) {
      s->flags |= STATE3D_RENDER_TARGETS | STATE3D_ZRANGE | STATE3D_VIEWPORT |
                  STATE3D_SCISSOR;
   } else {
      if (memcmp(&ctx->viewport, &old->viewport, sizeof ctx->viewport) != 0) {
         s->flags |= STATE3D_VIEWPORT;
      }
      if (memcmp(&ctx->scissor, &old->scissor, sizeof ctx->scissor) != 0) {
         s->flags |= STATE3D_SCISSOR;
      }
      // One comparison covers zMin and zMax, which relies on zMax lying directly after zMin in
      // Context3D.
      if (memcmp(&ctx->zMin, &old->zMin, 2 * sizeof(float)) != 0) {
         s->flags |= STATE3D_ZRANGE;
      }
      if (memcmp(ctx->renderTargets, old->renderTargets, sizeof ctx->renderTargets) != 0) {
         s->flags |= STATE3D_RENDER_TARGETS;
      }
   }

   // The 14 has to stay equal to CONTEXT3D_NUM_TRANSFORMS - 1: a change to a type beyond this
   // block would not start the loop below.
   bool trDiffer = old == NULL || memcmp(ctx->transforms[1], old->transforms[1],
                                         14 * sizeof ctx->transforms[1]) != 0;
   for (uint32 t = 1; trDiffer && t < CONTEXT3D_NUM_TRANSFORMS; t++) {
      if (old == NULL ||
          memcmp(ctx->transforms[t], old->transforms[t], sizeof ctx->transforms[t]) != 0) {
         s->transforms |= 1u << t;
         s->flags |= STATE3D_TRANSFORMS;
      }
   }
   for (uint32 p = 0; p < CONTEXT3D_NUM_CLIP_PLANES; p++) {
      if (old == NULL ||
          memcmp(ctx->clipPlanes[p], old->clipPlanes[p], sizeof ctx->clipPlanes[p]) != 0) {
         s->clipPlanes |= 1u << p;
         s->flags |= STATE3D_CLIP_PLANES;
      }
   }

   if (old == NULL || ctx->curVS != old->curVS) {
      s->flags |= STATE3D_VERTEX_SHADER;
   }
   if (old == NULL || ctx->curPS != old->curPS) {
      s->flags |= STATE3D_PIXEL_SHADER;
   }

   /* Constants are not compared: every written slot is sent again. */
   for (uint32 bank = 0; bank < 6; bank++) {
      const Context3DShaderConsts &c = bank < 3 ? ctx->vsConsts : ctx->psConsts;
      uint32 ctype = bank % 3;
      const Context3DConstSlot *slot = &c.slot[constBase[ctype]];
      uint32 limit = constLimit[ctype];
      // The words are written directly, 32 registers to a word: register 255 is bit 31 of word 7.
      uint32 *words = s->consts[bank]->words;
      uint32 any = 0;
      if (old == NULL) {
         for (uint32 reg = 0; reg < limit; reg++) {
            words[reg / 32] |= 1u << (reg % 32);
         }
         any = 1;
      } else {
         /* Most banks hold no written slot: one pass of ORs finds that. */
         /* Limits are multiples of 8; independent accumulators keep the loads apart. */
         uint32 a[8] = {};
         const Context3DConstSlot *end = slot + limit;
         // Each step reads eight slots, so a limit that is not a multiple of 8 would read past the
         // bank's last slot.
         for (const Context3DConstSlot *q = slot; q < end; q += 8) {
            for (int k = 0; k < 8; k++) {
               a[k] |= q[k].set;
            }
         }
         any = a[0] | a[1] | a[2] | a[3] | a[4] | a[5] | a[6] | a[7];
         for (uint32 reg = 0; any != 0 && reg < limit; reg++) {
            if (slot[reg].set != 0) {
               words[reg / 32] |= 1u << (reg % 32);
            }
         }
      }
      if (any != 0) {
         s->flags |= constFlag[bank];
      }
   }
}

// Sends the marked items with the values ctx holds now, then clears the marks. Transforms have to
// come before light data because they can add light marks. The records are built on the stack, so
// a callback must copy what it wants to keep after it returns.
void
State3D_Flush(State3D *s, const Context3D *ctx)
{
   if (s->flags == 0) {
      return;
   }
   const State3DCallbacks &cb = s->cb;
   void *ud = cb.userData;
   const Context3DCmdHeader header = {ctx->cid};

   if (s->flags & STATE3D_TEXTURE_STATES) {
      uint32 stages = s->numStages < ctx->numStages ? s->numStages : ctx->numStages;
      for (uint32 st = 0; st < stages; st++) {
         if (s->stageBits[st] == 0) {
            continue;
         }
         // Has room for each name from 1 to the maximum once, so n cannot run past the end.
         Context3DTextureState entries[CONTEXT3D_MAX_TEXTURE_STATE];
         uint32 n = 0;
         for (uint32 name = 1; name <= CONTEXT3D_MAX_TEXTURE_STATE; name++) {
            if (s->stageBits[st] & (1u << name)) {
               entries[n++] = {st, name, ctx->stages[st][name]};
            }
         }
         if (n != 0 && cb.textureStates != NULL) {
            cb.textureStates(ud, &header, n, entries);
         }
      }
   }

   if (s->flags & STATE3D_RENDER_STATES) {
      Context3DRenderState entries[CONTEXT3D_MAX_RENDER_STATE];
      uint32 n = 0;
      for (uint32 rs = 1; rs <= CONTEXT3D_MAX_RENDER_STATE; rs++) {
         if (BitVector_Test(s->renderStates, rs)) {
            entries[n++] = {rs, ctx->renderStates[rs]};
         }
      }
      if (n != 0 && cb.renderStates != NULL) {
         cb.renderStates(ud, &header, n, entries);
      }
   }

   if (s->flags & STATE3D_TRANSFORMS) {
      for (uint32 t = 1; t < CONTEXT3D_NUM_TRANSFORMS; t++) {
         if ((s->transforms & (1u << t)) && cb.transform != NULL) {
            Context3DCmdSetTransform cmd;
            cmd.cid = ctx->cid;
            cmd.type = t;
            memcpy(cmd.matrix, ctx->transforms[t], sizeof cmd.matrix);
            cb.transform(ud, &cmd);
         }
      }
      /* Light positions are given in the space of these two matrices. */
      if (s->transforms & ((1u << 1) | (1u << 2))) {
         // Each light is marked here, and the light-data step below picks out the enabled ones.
         // The flag must be raised too, since it may have been clear when the flush began.
         for (uint32 i = 0; i < s->numLights; i++) {
            BitVector_Set(s->lightData, i);
         }
         s->flags |= STATE3D_LIGHT_DATA;
      }
   }

   if (s->flags & STATE3D_LIGHT_DATA) {
      for (uint32 i = 0; i < s->numLights && i < ctx->numLights; i++) {
         if (BitVector_Test(s->lightData, i) && ctx->lights[i].enabled &&
             cb.lightData != NULL) {
            Context3DCmdSetLightData cmd;
            cmd.cid = ctx->cid;
            cmd.index = i;
            memcpy(cmd.data, ctx->lights[i].data, sizeof cmd.data);
            cb.lightData(ud, &cmd);
         }
      }
   }

   if (s->flags & STATE3D_LIGHT_ENABLED) {
      for (uint32 i = 0; i < s->numLights && i < ctx->numLights; i++) {
         if (BitVector_Test(s->lightEnabled, i) && cb.lightEnabled != NULL) {
            Context3DCmdSetLightEnabled cmd = {ctx->cid, i, ctx->lights[i].enabled};
            cb.lightEnabled(ud, &cmd);
         }
      }
   }

   if ((s->flags & STATE3D_MATERIAL) && cb.material != NULL) {
      Context3DCmdSetMaterial cmd;
      cmd.cid = ctx->cid;
      cmd.face = ctx->material.face;
      cmd.values = ctx->material.values;
      cb.material(ud, &cmd);
   }

   if ((s->flags & STATE3D_RENDER_TARGETS) && cb.renderTarget != NULL) {
      // No slot has a bit of its own, so a change to one target sends all of them.
      for (uint32 slot = 0; slot < CONTEXT3D_NUM_RENDER_TARGETS; slot++) {
         Context3DCmdSetRenderTarget cmd = {ctx->cid, slot, ctx->renderTargets[slot]};
         cb.renderTarget(ud, &cmd);
      }
   }

   if ((s->flags & STATE3D_CLIP_PLANES) && cb.clipPlane != NULL) {
      for (uint32 p = 0; p < CONTEXT3D_NUM_CLIP_PLANES; p++) {
         if (s->clipPlanes & (1u << p)) {
            Context3DCmdSetClipPlane cmd;
            cmd.cid = ctx->cid;
            cmd.index = p;
            memcpy(cmd.plane, ctx->clipPlanes[p], sizeof cmd.plane);
            cb.clipPlane(ud, &cmd);
         }
      }
   }

   if ((s->flags & STATE3D_ZRANGE) && cb.zRange != NULL) {
      Context3DCmdSetZRange cmd = {ctx->cid, ctx->zMin, ctx->zMax};
      cb.zRange(ud, &cmd);
   }
   if ((s->flags & STATE3D_VIEWPORT) && cb.viewport != NULL) {
      Context3DCmdSetRect cmd = {ctx->cid, ctx->viewport};
      cb.viewport(ud, &cmd);
   }
   if ((s->flags & STATE3D_SCISSOR) && cb.scissorRect != NULL) {
      Context3DCmdSetRect cmd = {ctx->cid, ctx->scissor};
      cb.scissorRect(ud, &cmd);
   }

   if ((s->flags & STATE3D_VERTEX_SHADER) && cb.shader != NULL) {
      // The id is signed and starts at -1; the cast sends that value as 0xFFFFFFFF.
      Context3DCmdSetShader cmd = {ctx->cid, CONTEXT3D_SHADER_VS, (uint32)ctx->curVS};
      cb.shader(ud, &cmd);
   }
   if ((s->flags & STATE3D_PIXEL_SHADER) && cb.shader != NULL) {
      Context3DCmdSetShader cmd = {ctx->cid, CONTEXT3D_SHADER_PS, (uint32)ctx->curPS};
      cb.shader(ud, &cmd);
   }

   for (uint32 bank = 0; bank < 6; bank++) {
      // The flag comes from a table because the flag bits do not follow bank order: the pixel
      // flags, 0x2000 to 0x8000, lie below the vertex ones.
      if (!(s->flags & constFlag[bank]) || cb.shaderConst == NULL) {
         continue;
      }
      uint32 shaderType = bank < 3 ? CONTEXT3D_SHADER_VS : CONTEXT3D_SHADER_PS;
      uint32 ctype = bank % 3;
      const Context3DShaderConsts &c = bank < 3 ? ctx->vsConsts : ctx->psConsts;
      for (uint32 reg = 0; reg < constLimit[ctype]; reg++) {
         if (TestBit(s->consts[bank], reg)) {
            Context3DCmdSetShaderConst cmd;
            cmd.cid = ctx->cid;
            cmd.reg = reg;
            cmd.type = shaderType;
            cmd.ctype = ctype;
            // The record carries the register within its type, while the slot array needs the base
            // added: pixel int register 3 is read from slot 256 + 3 = 259 and sent as reg 3.
            memcpy(cmd.values, c.slot[constBase[ctype] + reg].value, sizeof cmd.values);
            cb.shaderConst(ud, &cmd);
         }
      }
   }

   // Also drops the marks of groups whose callback slot is empty, so they do not pile up for a
   // later flush.
   State3D_Reset(s);
}

// The bits have to go along with the flags. If render state 12 kept its bit, marking state 40
// later would make the next flush send 12 again.
void
State3D_Reset(State3D *s)
{
   s->flags = 0;
   memset(s->stageBits, 0, (s->numStages ? s->numStages : 1) * sizeof(uint32));
   s->transforms = 0;
   s->clipPlanes = 0;
   ClearBits(s->renderStates);
   ClearBits(s->lightData);
   ClearBits(s->lightEnabled);
   for (BitVector *bv : s->consts) {
      ClearBits(bv);
   }
}
