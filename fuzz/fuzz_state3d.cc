// State commands come from the guest: random command bodies go into the render-state
// setters, then the state is compared with a fresh context and flushed; every record
// the tracker sends must name an element inside its range.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzzQuiet.h"
#include "log.h"
#include "state3d.h"

namespace {

const uint32 kStages = 8, kLights = 8;

void
Check(bool ok)
{
   if (!ok) {
      abort();
   }
}

State3DCallbacks
Checks()
{
   State3DCallbacks cb = {};
   cb.renderStates = [](void *, const Context3DCmdHeader *, uint32 n,
                        const Context3DRenderState *e) {
      for (uint32 i = 0; i < n; i++) Check(e[i].state >= 1 && e[i].state <= 96);
   };
   cb.textureStates = [](void *, const Context3DCmdHeader *, uint32 n,
                         const Context3DTextureState *e) {
      for (uint32 i = 0; i < n; i++) Check(e[i].stage < kStages && e[i].name <= 27);
   };
   cb.renderTarget = [](void *, const Context3DCmdSetRenderTarget *c) { Check(c->slot < 3); };
   cb.lightData = [](void *, const Context3DCmdSetLightData *c) { Check(c->index < kLights); };
   cb.lightEnabled = [](void *, const Context3DCmdSetLightEnabled *c) {
      Check(c->index < kLights);
   };
   cb.transform = [](void *, const Context3DCmdSetTransform *c) {
      Check(c->type >= 1 && c->type <= 14);
   };
   cb.clipPlane = [](void *, const Context3DCmdSetClipPlane *c) { Check(c->index < 6); };
   cb.shader = [](void *, const Context3DCmdSetShader *c) { Check(c->type == 1 || c->type == 2); };
   cb.shaderConst = [](void *, const Context3DCmdSetShaderConst *c) {
      const uint32 limit[3] = {256, 16, 16};
      Check(c->ctype <= 2 && c->reg < limit[c->ctype] && (c->type == 1 || c->type == 2));
   };
   return cb;
}

template <typename T>
bool
Take(const uint8_t *&p, size_t &left, T *out)
{
   memset(out, 0, sizeof *out);
   size_t n = left < sizeof *out ? left : sizeof *out;
   memcpy(out, p, n);
   p += n;
   left -= n;
   return n != 0;
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   FuzzQuietLog();
   Context3D ctx, old;
   memset(&ctx, 0, sizeof ctx);
   memset(&old, 0, sizeof old);
   Context3D_Init(&ctx, 1, kStages, kLights);
   Context3D_Init(&old, 1, kStages, kLights);
   State3DCallbacks cb = Checks();
   State3D *s = State3D_Create(&cb, kStages, kLights);

   const uint8_t *p = data;
   size_t left = size;
   uint8_t cmd;
   while (Take(p, left, &cmd)) {
      switch (cmd % 16) {
      case 0: {
         Context3DRenderState rs[4];
         Take(p, left, &rs);
         Context3D_SetRenderStates(&ctx, rs, 4);
         State3D_MarkRenderStates(s, rs, 4);
         break;
      }
      case 1: {
         Context3DTextureState ts[4];
         Take(p, left, &ts);
         Context3D_SetTextureStates(&ctx, ts, 4);
         State3D_MarkTextureStates(s, ts, 4);
         break;
      }
      case 2: { Context3DCmdSetLightData c; Take(p, left, &c); Context3D_SetLightData(&ctx, &c);
                State3D_MarkLightData(s, c.index); break; }
      case 3: { Context3DCmdSetLightEnabled c; Take(p, left, &c);
                Context3D_SetLightEnabled(&ctx, &c); State3D_MarkLightEnabled(s, c.index); break; }
      case 4: { Context3DCmdSetMaterial c; Take(p, left, &c); Context3D_SetMaterial(&ctx, &c);
                State3D_MarkMaterial(s); break; }
      case 5: { Context3DCmdSetTransform c; Take(p, left, &c); Context3D_SetTransform(&ctx, &c);
                State3D_MarkTransform(s, c.type); break; }
      case 6: { Context3DCmdSetClipPlane c; Take(p, left, &c); Context3D_SetClipPlane(&ctx, &c);
                State3D_MarkClipPlane(s, c.index); break; }
      case 7: { Context3DCmdSetZRange c; Take(p, left, &c); Context3D_SetZRange(&ctx, &c);
                State3D_MarkZRange(s); break; }
      case 8: { Context3DCmdSetRect c; Take(p, left, &c); Context3D_SetViewport(&ctx, &c);
                Context3D_SetScissorRect(&ctx, &c); State3D_MarkViewport(s); break; }
      case 9: { Context3DCmdSetShader c; Take(p, left, &c); Context3D_SetShader(&ctx, &c);
                State3D_MarkShader(s, c.type); break; }
      case 10: {
         Context3DCmdSetShaderConst c;
         Take(p, left, &c);
         Context3D_SetShaderConst(&ctx, &c);
         if (c.type == 1 || c.type == 2) State3D_MarkShaderConst(s, c.reg, c.type, c.ctype);
         break;
      }
      case 11: {
         // A definition with up to 64 words; small ids, so the table stays small.
         struct { Context3DCmdDefineShader h; uint32 w[64]; } c;
         uint8_t n = 0;
         Take(p, left, &n);
         Take(p, left, &c);
         c.h.shid = (c.h.shid & 0x80000000u) ? c.h.shid : c.h.shid % 4096;
         Context3D_DefineShader(&ctx, &c.h, n % 65);
         break;
      }
      case 12: { Context3DCmdDestroyShader c; Take(p, left, &c);
                 c.shid %= 4096; Context3D_DestroyShader(&ctx, &c); break; }
      case 13: State3D_DiffContexts(s, &ctx, &old); break;
      case 14: State3D_DiffContexts(s, &ctx, nullptr); break;
      default: State3D_Flush(s, &ctx); break;
      }
   }
   State3D_DiffContexts(s, &ctx, &old);
   State3D_Flush(s, &ctx);
   State3D_Destroy(s);
   Context3D_Destroy(&ctx);
   Context3D_Destroy(&old);
   return 0;
}
