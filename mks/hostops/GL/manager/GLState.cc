/*
 * The GL manager's render states, render targets, clears, transforms, depth range,
 * viewport and scissor, and the deferred transform and viewport push of the draw path.
 */
#include "GLManagerInt.h"

#include <math.h>
#include <string.h>

#include <algorithm>

#include "GLMap.h"
#include "GLState.h"
#include "log.h"

namespace {

// Reinterprets the bits without converting the number: 0x3F800000 becomes 1.0. memcpy avoids the
// aliasing trouble of a pointer cast.
float
AsFloat(uint32 bits)
{
   float f;
   memcpy(&f, &bits, sizeof f);
   return f;
}

/* A packed ARGB colour as red, green, blue, alpha. */
void
Unpack(uint32 argb, float out[4])
{
   // Each byte is scaled to 0..1: 0x80FF0000 gives red 1, green 0, blue 0 and alpha 128/255, about
   // 0.502.
   out[0] = ((argb >> 16) & 0xFF) / 255.0f;
   out[1] = ((argb >> 8) & 0xFF) / 255.0f;
   out[2] = (argb & 0xFF) / 255.0f;
   out[3] = ((argb >> 24) & 0xFF) / 255.0f;
}

void
Switch(GLenum cap, bool on)
{
   if (on) {
      VMGL_glEnable(cap);
   } else {
      VMGL_glDisable(cap);
   }
}

// Selects the face that the next stencil calls act on. Callers that set both faces leave GL_BACK
// selected, so front-face work has to select GL_FRONT again each time.
void
StencilFace(GLManager *m, GLenum face)
{
   if (m->hasStencilTwoSide) {
      VMGL_glActiveStencilFace(face);
   }
}

void
PolygonOffsets(bool on)
{
   Switch(GL_POLYGON_OFFSET_FILL, on);
   Switch(GL_POLYGON_OFFSET_LINE, on);
   Switch(GL_POLYGON_OFFSET_POINT, on);
}

/* The render states that are issued as one GL call, once per command. */
enum Group {
   // Each group is one bit, so the groups already issued for a command fit in one word.
   GROUP_NONE = 0,
   GROUP_STENCIL_FUNC = 1 << 0,
   GROUP_BLEND_FUNC = 1 << 1,
   GROUP_ALPHA_FUNC = 1 << 2,
   GROUP_STENCIL_OP_FRONT = 1 << 3,
   GROUP_FRONT_FACE = 1 << 4,
   GROUP_COLOR_MATERIAL = 1 << 5,
   GROUP_STENCIL_OP_BACK = 1 << 6,
   GROUP_POLYGON_OFFSET = 1 << 7,
};

// States that are arguments of the same GL call share a group; GROUP_NONE sends a state to the
// caller's other handling.
uint32
GroupOf(uint32 state)
{
   switch (state) {
   case 13: case 14: case 38: case 58: return GROUP_STENCIL_FUNC;
   case 32: case 33: return GROUP_BLEND_FUNC;
   case 37: case 42: return GROUP_ALPHA_FUNC;
   case 39: case 40: case 41: return GROUP_STENCIL_OP_FRONT;
   case 43: case 44: return GROUP_FRONT_FACE;
   case 49: case 50: case 51: case 52: return GROUP_COLOR_MATERIAL;
   case 59: case 60: case 61: return GROUP_STENCIL_OP_BACK;
   case 63: case 64: return GROUP_POLYGON_OFFSET;
   default: return GROUP_NONE;
   }
}

/* Which material-source state follows a vertex colour: a state asking for the first
 * colour wins over one asking for the second, the first met in 51, 52, 49, 50 order. */
void
ChooseColorMaterial(ManagerContext *c)
{
   const uint32 *rs = c->renderState.renderStates;
   GLStateContext *st = &c->state;
   st->colorMaterialState = 0;
   st->colorMaterialSource = 0;
   for (uint32 state : {51u, 52u, 49u, 50u}) {
      uint32 v = rs[state];
      // A second-colour choice can still be replaced by a first-colour one: with state 51 = 2 and
      // state 49 = 1, 51 is taken first and 49 then replaces it. Once the source is 1, no later
      // state changes it.
      if (v == 1 && (st->colorMaterialState == 0 || st->colorMaterialSource == 2)) {
         st->colorMaterialState = state;
         st->colorMaterialSource = 1;
      } else if (v == 2 && st->colorMaterialState == 0) {
         st->colorMaterialState = state;
         st->colorMaterialSource = 2;
      }
   }
}

// Takes its values from the recorded render states, not from the command, so the command must be
// recorded first. Members of the group that the command did not name keep their earlier values in
// the call.
void
IssueGroup(GLManager *m, ManagerContext *c, uint32 group)
{
   const uint32 *rs = c->renderState.renderStates;
   switch (group) {
   case GROUP_STENCIL_FUNC:
      StencilFace(m, GL_FRONT);
      VMGL_glStencilFunc(GlMapCompareFunc(rs[38]), (GLint)rs[13], rs[14]);
      if (m->hasStencilTwoSide) {
         VMGL_glActiveStencilFace(GL_BACK);
         // Reference value and mask are shared by both faces; only the compare function differs.
         VMGL_glStencilFunc(GlMapCompareFunc(rs[58]), (GLint)rs[13], rs[14]);
      }
      break;
   case GROUP_BLEND_FUNC:
      VMGL_glBlendFunc(GlMapBlendFactor(rs[32]), GlMapBlendFactor(rs[33]));
      break;
   case GROUP_ALPHA_FUNC:
      VMGL_glAlphaFunc(GlMapCompareFunc(rs[37]), AsFloat(rs[42]));
      break;
   case GROUP_STENCIL_OP_FRONT:
      StencilFace(m, GL_FRONT);
      VMGL_glStencilOp(GlMapStencilOp(rs[39]), GlMapStencilOp(rs[40]), GlMapStencilOp(rs[41]));
      break;
   case GROUP_FRONT_FACE:
      VMGL_glFrontFace(GlMapFrontFace(rs[43], rs[44]));
      break;
   case GROUP_COLOR_MATERIAL:
      // Makes no GL call: the choice is just stored in the context's state part.
      ChooseColorMaterial(c);
      break;
   case GROUP_STENCIL_OP_BACK:
      if (m->hasStencilTwoSide) {
         VMGL_glActiveStencilFace(GL_BACK);
         VMGL_glStencilOp(GlMapStencilOp(rs[59]), GlMapStencilOp(rs[60]),
                          GlMapStencilOp(rs[61]));
      }
      break;
   case GROUP_POLYGON_OFFSET:
      PolygonOffsets(AsFloat(rs[63]) != 0.0f || AsFloat(rs[64]) != 0.0f);
      break;
   }
}

/* One state that is not part of a group; v is its value in the command. */
void
IssueState(GLManager *m, ManagerContext *c, uint32 state, uint32 v)
{
   const Context3D *ctx = &c->renderState;
   const uint32 *rs = ctx->renderStates;
   float colour[4];
   switch (state) {
   case 1: Switch(GL_DEPTH_TEST, v != 0); break;
   case 2: VMGL_glDepthMask(v != 0); break;
   case 3: Switch(GL_ALPHA_TEST, v != 0); break;
   case 4: Switch(GL_DITHER, v != 0); break;
   case 5: Switch(GL_BLEND, v != 0); break;
   case 6: Switch(GL_FOG, v != 0); break;
   case 7:
      VMGL_glLightModeli(GL_LIGHT_MODEL_COLOR_CONTROL,
                         v != 0 ? GL_SEPARATE_SPECULAR_COLOR : GL_SINGLE_COLOR);
      break;
   case 8: Switch(GL_STENCIL_TEST, v != 0); break;
   case 10: Switch(GL_NORMALIZE, v != 0); break;
   case 11:
      if (m->hasPointSprites) {
         // Only the low byte of the value counts. Coordinate replacement is set on unit 0, which
         // stays the active unit afterwards.
         Switch(GL_POINT_SPRITE, (v & 0xFF) != 0);
         VMGL_glActiveTexture(GL_TEXTURE0);
         VMGL_glTexEnvi(GL_POINT_SPRITE, GL_COORD_REPLACE, (GLint)(v & 0xFF));
      }
      break;
   case 15:
      StencilFace(m, GL_FRONT);
      VMGL_glStencilMask(v);
      if (m->hasStencilTwoSide) {
         VMGL_glActiveStencilFace(GL_BACK);
         VMGL_glStencilMask(v);
      }
      break;
   case 16: {
      float f = AsFloat(v);
      VMGL_glFogfv(GL_FOG_START, &f);
      break;
   }
   case 17: {
      // Start and end both 0 under fog-mode byte 2 would divide by zero in linear fog.
      float f = AsFloat(v);
      // The start is read from the recorded states, so a start set later in the same command
      // already counts here. The tiny end value keeps end minus start above zero.
      if (AsFloat(rs[16]) == 0.0f && f == 0.0f && ((rs[28] >> 16) & 0xFF) == 2) {
         VMGL_glFogf(GL_FOG_END, 1.0e-7f);
      } else {
         VMGL_glFogfv(GL_FOG_END, &f);
      }
      break;
   }
   case 18: {
      float f = AsFloat(v);
      VMGL_glFogfv(GL_FOG_DENSITY, &f);
      break;
   }
   case 19: {
      const float smallest = 1.1754944e-38f;
      float f = AsFloat(v);
      // glPointSize rejects zero and negative sizes, so those are raised to the smallest normal
      // float. A NaN fails the comparison and is replaced as well.
      VMGL_glPointSize(f >= smallest ? f : smallest);
      break;
   }
   case 20:
      if (m->hasPointSprites) {
         VMGL_glPointParameterf(GL_POINT_SIZE_MIN, AsFloat(v));
      }
      break;
   case 21:
      if (m->hasPointSprites) {
         VMGL_glPointParameterf(GL_POINT_SIZE_MAX, AsFloat(v));
      }
      break;
   case 25:
      Unpack(v, colour);
      VMGL_glFogfv(GL_FOG_COLOR, colour);
      break;
   case 26:
      Unpack(v, colour);
      VMGL_glLightModelfv(GL_LIGHT_MODEL_AMBIENT, colour);
      break;
   case 27:
      for (uint32 i = 0; i < CONTEXT3D_NUM_CLIP_PLANES; i++) {
         // Bit i switches plane i: value 5 enables planes 0 and 2 and disables the others.
         Switch(GL_CLIP_PLANE0 + i, (v & (1u << i)) != 0);
      }
      break;
   case 28:
      VMGL_glFogi(GL_FOG_MODE, (GLint)GlMapFogMode(v));
      // Bits 16 to 23 carry the quality hint: 1 asks for the fastest fog, any other value for the
      // nicest.
      VMGL_glHint(GL_FOG_HINT, ((v >> 16) & 0xFF) == 1 ? GL_FASTEST : GL_NICEST);
      break;
   case 29: {
      // The high half names the face and the low half the fill mode. A face with no GL counterpart
      // applies the mode to both.
      uint32 face = GlMapFace(v >> 16);
      VMGL_glPolygonMode(face == GLMAP_NO_FACE ? GL_FRONT_AND_BACK : face,
                         GlMapFillMode(v & 0xFFFF));
      break;
   }
   case 30: VMGL_glShadeModel(GlMapShadeMode(v)); break;
   case 31:
      Switch(GL_LINE_STIPPLE, (v & 0xFFFF) != 0);
      // The low half is the repeat factor and the high half the bit pattern: 0xAAAA0002 repeats
      // each bit of 0xAAAA twice. A factor of 0 switches stippling off above.
      VMGL_glLineStipple((GLint)(v & 0xFFFF), (GLushort)(v >> 16));
      break;
   case 34:
      // The entry point may be absent from the host's OpenGL, so it is tested before the call.
      if (VMGL_FunctionTable.glBlendEquation != nullptr) {
         VMGL_glBlendEquation(GlMapBlendEquation(v));
      }
      break;
   case 35:
      // Value 1 means no culling; other values name the face to cull.
      if (v == 1) {
         VMGL_glDisable(GL_CULL_FACE);
      } else {
         VMGL_glEnable(GL_CULL_FACE);
         VMGL_glCullFace(GlMapFace(v));
      }
      break;
   case 36: VMGL_glDepthFunc(GlMapCompareFunc(v)); break;
   case 45:
      VMGL_glPolygonOffset(0.0f, -AsFloat(v));
      PolygonOffsets(v != 0);
      break;
   case 47:
      // One bit per channel, red lowest: value 7 writes the colours but leaves alpha alone.
      VMGL_glColorMask((v & 1) != 0, (v & 2) != 0, (v & 4) != 0, (v & 8) != 0);
      break;
   case 53: {
      Unpack(v, colour);
      // maxTextureUnits is signed. Raising it to at least 0 before the cast stops a negative value
      // from becoming a huge unsigned limit.
      uint32 units = std::min((uint32)std::max(m->maxTextureUnits, 0), ctx->numStages);
      for (uint32 u = 0; u < units; u++) {
         // The environment colour belongs to a texture unit, so it is repeated for each one; the
         // last unit visited stays active.
         VMGL_glActiveTexture(GL_TEXTURE0 + u);
         VMGL_glTexEnvfv(GL_TEXTURE_ENV, GL_TEXTURE_ENV_COLOR, colour);
      }
      break;
   }
   case 54: VMGL_glLightModeli(GL_LIGHT_MODEL_LOCAL_VIEWER, (GLint)v); break;
   case 55: Switch(GL_SCISSOR_TEST, v != 0); break;
   case 56:
      Unpack(v, colour);
      VMGL_glBlendColor(colour[0], colour[1], colour[2], colour[3]);
      break;
   case 57:
      if (m->hasStencilTwoSide) {
         Switch(GL_STENCIL_TEST_TWO_SIDE_EXT, v != 0);
      }
      break;
   case 62:
      if (m->hasVertexBlend) {
         if (v == 0) {
            VMGL_glDisable(GL_VERTEX_BLEND_ARB);
         } else {
            VMGL_glEnable(GL_VERTEX_BLEND_ARB);
            // The guest gives one weight fewer than it blends matrices: the last is
            // what the others leave of 1.
            VMGL_glEnable(GL_WEIGHT_SUM_UNITY_ARB);
            // glVertexBlend counts matrices, not weights: a value of 2 gives two weights and
            // blends three matrices.
            VMGL_glVertexBlend((GLint)(v + 1));
         }
      }
      break;
   default:
      break; // 9, 46, 48 are read at draw time; the rest drive nothing
   }
}

/* Point size falls with distance as the guest's scale states ask, in viewport units. */
void
PointAttenuation(ManagerContext *c)
{
   const Context3D *ctx = &c->renderState;
   const uint32 *rs = ctx->renderStates;
   // Constant 1 with no distance terms is GL's default, which leaves point size independent of
   // distance.
   float coeff[3] = {1.0f, 0.0f, 0.0f};
   if (rs[12] != 0) {
      uint32 h = ctx->viewport.h;
      // GL multiplies the point size by 1/sqrt(a + b*d + c*d*d), so dividing the coefficients by
      // the height squared makes the size grow with the height: at h = 100 the division alone
      // enlarges points 100 times.
      float f = 0.447214f / (float)(uint32)(h * h);
      coeff[0] = AsFloat(rs[22]) * f;
      coeff[1] = AsFloat(rs[23]) * f;
      coeff[2] = AsFloat(rs[24]) * f;
   }
   VMGL_glPointParameterfv(GL_POINT_DISTANCE_ATTENUATION, coeff);
}

} // namespace

// Common entry check of the operations. It tests the pointer and length before it reads any word,
// so after a non-null result a caller may read the first minWords words. minWords must be at least
// 1, as the id is word 0.
ManagerContext *
GLState_Context(GLManager *m, const char *op, uintptr_t a0, uintptr_t a1, uint32 minWords)
{
   uint32 have = static_cast<uint32>(a1);
   if (a0 == 0 || have < minWords) {
      Warning("%s: short command (%u of %u words)\n", op, a0 == 0 ? 0 : have, minWords);
      return nullptr;
   }
   uint32 id = reinterpret_cast<const uint32 *>(a0)[0];
   ManagerContext *c = GLManagerLookupContext(m, id);
   if (c == nullptr) {
      Warning("%s: bad context id %u\n", op, id);
   }
   return c;
}

// Gives the other state files the bit conversion that is private to this one.
float
GLState_Float(uint32 bits)
{
   return AsFloat(bits);
}

// Records all pairs in the context, then walks them in command order to issue GL calls. Grouped
// states go out together and point attenuation waits until the end; the remaining states are
// issued one by one with the value from their pair.
uintptr_t
GLManagerSetRenderState3d(GLManager *m, uintptr_t a0, uintptr_t a1, uintptr_t)
{
   ManagerContext *c = GLState_Context(m, "GLManagerSetRenderState3d", a0, a1, 1);
   if (c == nullptr) {
      return 0;
   }
   const uint32 *w = reinterpret_cast<const uint32 *>(a0);
   // The length check guarantees a1 >= 1, so the subtraction cannot wrap. A leftover odd word is
   // ignored: 6 words give (6 - 1) / 2 = 2 pairs.
   uint32 count = (static_cast<uint32>(a1) - 1) / 2;
   const Context3DRenderState *pairs = reinterpret_cast<const Context3DRenderState *>(w + 1);
   // Must come before the loop: the grouped calls, the fog-end case and the attenuation read the
   // recorded states.
   Context3D_SetRenderStates(&c->renderState, pairs, count);
   GLManager_MakeCurrent(m, c->id, TRUE);
   uint32 issued = 0;
   bool attenuation = false;
   for (uint32 i = 0; i < count; i++) {
      uint32 state = pairs[i].state;
      uint32 group = GroupOf(state);
      if (group != GROUP_NONE) {
         // The first member met issues the call with the values of the whole command, so later
         // members have nothing to add: states 32 and 33 together cause one glBlendFunc.
         if ((issued & group) == 0) {
            issued |= group;
            IssueGroup(m, c, group);
         }
      } else if (state == 12 || state == 22 || state == 23 || state == 24) {
         // These four feed a single GL parameter, so they only raise a flag and are sent once
         // after the loop.
         attenuation = true;
      } else {
         IssueState(m, c, state, pairs[i].value);
      }
   }
   if (attenuation && m->hasPointSprites) {
      PointAttenuation(c);
   }
   return 1;
}

uintptr_t
GLManagerSetRenderTarget3d(GLManager *m, uintptr_t a0, uintptr_t a1, uintptr_t)
{
   static const char *op = "GLManagerSetRenderTarget3d";
   ManagerContext *c = GLState_Context(m, op, a0, a1, 5);
   if (c == nullptr) {
      return 0;
   }
   const uint32 *w = reinterpret_cast<const uint32 *>(a0);
   // The type comes from the guest and indexes an array, so it is checked before the write.
   if (w[1] >= CONTEXT3D_NUM_RENDER_TARGETS) {
      Warning("%s: bad render-target type %u\n", op, w[1]);
      return 0;
   }
   // Recording is all that happens here; the clear operation reads the targets when it binds its
   // framebuffer.
   c->renderState.renderTargets[w[1]] = Context3DRenderTarget{w[2], w[3], w[4]};
   return 1;
}

uintptr_t
GLManagerClear3d(GLManager *m, uintptr_t a0, uintptr_t a1, uintptr_t)
{
   static const char *op = "GLManagerClear3d";
   ManagerContext *c = GLState_Context(m, op, a0, a1, 6);
   if (c == nullptr) {
      return 0;
   }
   const uint32 *w = reinterpret_cast<const uint32 *>(a0);
   uint32 flags = w[1], count = w[5];
   // Dividing the words left avoids overflow: count * 4 would wrap to 4 for a count of 0x40000001.
   // A 14-word command has room for (14 - 6) / 4 = 2 rectangles.
   if (count > (static_cast<uint32>(a1) - 6) / 4) {
      Warning("%s: %u rectangles do not fit the command\n", op, count);
      return 0;
   }
   const Context3D *ctx = &c->renderState;
   GLManager_MakeCurrent(m, c->id, TRUE);
   Svga3dImageId att[3];
   for (uint32 slot = 0; slot < 3; slot++) {
      const Context3DRenderTarget &t = ctx->renderTargets[slot];
      att[slot] = Svga3dImageId{t.sid, t.face, t.mipmap};
   }
   // A failed bind returns before the attribute push, so there is nothing to undo. Any return
   // added between the push and the pop would leave GL's attribute stack unbalanced.
   if (GLFBO_Bind(m, c, att, flags, 0, GL_FRAMEBUFFER) == nullptr) {
      return 0;
   }
   GLbitfield mask = ((flags & 1) != 0 ? GL_COLOR_BUFFER_BIT : 0) |
                     ((flags & 2) != 0 ? GL_DEPTH_BUFFER_BIT : 0) |
                     ((flags & 4) != 0 ? GL_STENCIL_BUFFER_BIT : 0);
   // The scissor bit is saved too, because the rectangles below overwrite the guest's scissor box
   // and may enable the test.
   VMGL_glPushAttrib(mask | GL_SCISSOR_BIT);
   // Only the state of the buffers cleared is touched: the attribute push restores
   // exactly those, so a depth clear leaves the guest's colour mask alone.
   if ((flags & 1) != 0) {
      float colour[4];
      Unpack(w[2], colour);
      float gamma = AsFloat(ctx->renderStates[65]);
      // Applies 1/gamma to red, green and blue but not to alpha: gamma 2 turns 0.25 into 0.5.
      // Zero, negative and NaN values skip the correction, and 1 would change nothing.
      if (gamma != 1.0f && gamma > 0.0f) {
         for (int i = 0; i < 3; i++) {
            colour[i] = powf(colour[i], 1.0f / gamma);
         }
      }
      VMGL_glClearColor(colour[0], colour[1], colour[2], colour[3]);
      // glClear obeys the write masks, so the guest's masks are opened for each buffer being
      // cleared.
      VMGL_glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
   }
   if ((flags & 2) != 0) {
      VMGL_glClearDepth(AsFloat(w[3]));
      VMGL_glDepthMask(GL_TRUE);
   }
   if ((flags & 4) != 0) {
      VMGL_glClearStencil((GLint)w[4]);
      StencilFace(m, GL_FRONT);
      VMGL_glStencilMask(0xFFFFFFFFu);
   }
   uint32 width = 0, height = 0;
   GLSurfaceImage colourImage;
   Svga3dImageId colourId = att[GLFBO_COLOUR];
   // The size is taken from the first face and mip level, whichever image is bound; it serves only
   // to tell whether a lone rectangle covers the target.
   colourId.face = colourId.mipmap = 0;
   if (GLSurface_LookupImage(m, &colourId, &colourImage)) {
      width = colourImage.extent->width;
      height = colourImage.extent->height;
   }
   const uint32 *r = w + 6;
   // No rectangle, or one from the origin that reaches the full size, needs no scissor box of its
   // own: on a 640 by 480 target, {0, 0, 640, 480} clears in one call. The guest's scissor setting
   // still applies on this path.
   if (count == 0 || (count == 1 && r[0] == 0 && r[1] == 0 && r[2] >= width && r[3] >= height)) {
      VMGL_glClear(mask);
   } else {
      // State 55 is the guest's scissor test; if it is on, GL has it enabled already.
      if (ctx->renderStates[55] == 0) {
         VMGL_glEnable(GL_SCISSOR_TEST);
      }
      for (uint32 i = 0; i < count; i++, r += 4) {
         VMGL_glScissor((GLint)r[0], (GLint)r[1], (GLsizei)r[2], (GLsizei)r[3]);
         VMGL_glClear(mask);
      }
   }
   VMGL_glPopAttrib();
   return 1;
}

uintptr_t
GLManagerSetTransform3d(GLManager *m, uintptr_t a0, uintptr_t a1, uintptr_t)
{
   static const char *op = "GLManagerSetTransform3d";
   // 18 words are the context id, the type and 16 matrix floats.
   ManagerContext *c = GLState_Context(m, op, a0, a1, 18);
   if (c == nullptr) {
      return 0;
   }
   const Context3DCmdSetTransform *cmd = reinterpret_cast<const Context3DCmdSetTransform *>(a0);
   uint32 type = cmd->type;
   if (type >= CONTEXT3D_NUM_TRANSFORMS) {
      Warning("%s: bad transform type %u\n", op, type);
      return 0;
   }
   Context3D_SetTransform(&c->renderState, cmd);
   GLManager_MakeCurrent(m, c->id, TRUE);
   // Each type marks what must be rebuilt: 2 is the projection, 4 the view matrix, 8 the first
   // world matrix, and 16, 32 and 64 the further world matrices used for vertex blending. Bit 1,
   // set elsewhere, stands for viewport and depth range.
   switch (type) {
   case 1: c->dirty |= 8; break;
   case 2: c->dirty |= 4; break;
   case 3: c->dirty |= 2; break;
   case 12: c->dirty |= 16; break;
   case 13: c->dirty |= 32; break;
   case 14: c->dirty |= 64; break;
   default:
      if (type >= 4 && type <= 11) {
         uint32 stage = type - 4;
         // Texture matrices have no dirty bit and are loaded at once: type 6 is stage 2. Stages
         // beyond the host's units are recorded but not sent.
         if (stage < std::min((uint32)std::max(m->maxTextureUnits, 0),
                              c->renderState.numStages)) {
            VMGL_glActiveTexture(GL_TEXTURE0 + stage);
            GLManager_ApplyTextureMatrix(m, &c->renderState, stage);
         }
      }
      break; // type 0 is stored and drives nothing
   }
   return 1;
}

uintptr_t
GLManagerSetZRange3d(GLManager *m, uintptr_t a0, uintptr_t a1, uintptr_t)
{
   ManagerContext *c = GLState_Context(m, "GLManagerSetZRange3d", a0, a1, 3);
   if (c == nullptr) {
      return 0;
   }
   Context3D_SetZRange(&c->renderState, reinterpret_cast<const Context3DCmdSetZRange *>(a0));
   // Depth range and viewport share bit 1, so a change of either sends both before a
   // fixed-function draw.
   c->dirty |= 1;
   return 1;
}

uintptr_t
GLManagerSetViewport3d(GLManager *m, uintptr_t a0, uintptr_t a1, uintptr_t)
{
   ManagerContext *c = GLState_Context(m, "GLManagerSetViewport3d", a0, a1, 5);
   if (c == nullptr) {
      return 0;
   }
   Context3D_SetViewport(&c->renderState, reinterpret_cast<const Context3DCmdSetRect *>(a0));
   // The projection of both transform modes depends on the viewport's size.
   c->dirty |= 1 | 2;
   return 1;
}

uintptr_t
GLManagerSetScissorRect3d(GLManager *m, uintptr_t a0, uintptr_t a1, uintptr_t)
{
   ManagerContext *c = GLState_Context(m, "GLManagerSetScissorRect3d", a0, a1, 5);
   if (c == nullptr) {
      return 0;
   }
   const Context3DCmdSetRect *cmd = reinterpret_cast<const Context3DCmdSetRect *>(a0);
   Context3D_SetScissorRect(&c->renderState, cmd);
   GLManager_MakeCurrent(m, c->id, TRUE);
   // Unlike the viewport, the scissor box goes to GL at once, which is why the context is made
   // current here.
   VMGL_glScissor((GLint)cmd->rect.x, (GLint)cmd->rect.y, (GLsizei)cmd->rect.w,
                  (GLsizei)cmd->rect.h);
   return 1;
}

void
GLManager_ApplyTextureMatrix(GLManager *m, const Context3D *ctx, uint32 stage)
{
   if (stage >= ctx->numStages) {
      return;
   }
   const uint32 *st = ctx->stages[stage];
   GLSurface *s = GLSurface_Lookup(m, st[1]);
   // With no surface, or one whose target is still 0, the stage is treated as an ordinary 2D
   // texture and gets no texel scaling.
   GLenum target = s != nullptr && s->target != 0 ? s->target : GL_TEXTURE_2D;
   // Leaves GL_TEXTURE as the matrix mode, so code that loads another matrix must select its own
   // mode first.
   VMGL_glMatrixMode(GL_TEXTURE);
   // The guest has texture matrices for stages 0 to 7 only (transform types 4 to 11).
   if (st[15] == 0 || stage > 7) {
      VMGL_glLoadIdentity();
   } else {
      VMGL_glLoadMatrixf(ctx->transforms[4 + stage]);
   }
   if (target == GL_TEXTURE_RECTANGLE_ARB && s != nullptr) {
      // Rectangle textures take texel coordinates.
      const Svga3dExtent &e = s->sizes[0];
      const GLfloat scale[16] = {(float)e.width, 0, 0, 0, 0, (float)e.height, 0, 0,
                                 0, 0, (float)e.depth, 0, 0, 0, 0, 1.0f};
      // Multiplying after the load makes the scale act on the coordinates first, before the
      // guest's matrix: 0.5 on a 256-wide texture becomes 128.
      VMGL_glMultMatrixf(scale);
   }
}

// Neither makes the context current nor reads or clears dirty, so the caller must have the right
// context current. Bits left set are still there for a later fixed-function draw.
void
GLManager_ApplyViewport(GLManager *m, ManagerContext *c)
{
   (void)m;
   const Context3D *ctx = &c->renderState;
   VMGL_glViewport((GLint)ctx->viewport.x, (GLint)ctx->viewport.y, (GLsizei)ctx->viewport.w,
                   (GLsizei)ctx->viewport.h);
   VMGL_glDepthRange(ctx->zMin, ctx->zMax);
}

// Mode 1 draws vertices given in window coordinates, mode 2 applies the guest's matrices. Both use
// the same dirty bits, so a change of transformMode reloads nothing unless the bits are set again.
void
GLManager_ApplyTransforms(GLManager *m, ManagerContext *c)
{
   GLManager_MakeCurrent(m, c->id, TRUE);
   const Context3D *ctx = &c->renderState;
   const Context3DRect &vp = ctx->viewport;
   uint32 d = c->dirty;
   if (c->transformMode == 1) {
      // Pre-transformed vertices are in window coordinates already.
      if ((d & 1) != 0) {
         VMGL_glViewport((GLint)vp.x, (GLint)vp.y, (GLsizei)vp.w, (GLsizei)vp.h);
         VMGL_glDepthRange(0.0, 1.0);
      }
      if ((d & 2) != 0) {
         VMGL_glMatrixMode(GL_PROJECTION);
         VMGL_glLoadIdentity();
         // Near 0 and far -1 map z to 2z - 1, so depth 0..1 passes through the full depth range
         // unchanged. The casts to double keep x + w and y + h from wrapping in 32 bits.
         VMGL_glOrtho(vp.x, (double)vp.x + vp.w, vp.y, (double)vp.y + vp.h, 0.0, -1.0);
      }
      if ((d & (4 | 8)) != 0) {
         VMGL_glMatrixMode(GL_MODELVIEW);
         VMGL_glLoadIdentity();
         // One unit is one pixel here, so this moves whole-number coordinates off the pixel
         // borders, where rasterisation is sensitive to rounding.
         VMGL_glTranslatef(0.375f, 0.375f, 0.0f);
      }
      if (ctx->renderStates[9] == 0) {
         VMGL_glDisable(GL_LIGHTING);
      }
   } else if (c->transformMode == 2) {
      if ((d & 1) != 0) {
         GLManager_ApplyViewport(m, c);
      }
      if ((d & 2) != 0) {
         // Flips y and maps the guest's depth 0..1 to GL's -1..1.
         static const GLfloat fix[16] = {1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 2, 0, 0, 0, -1, 1};
         VMGL_glMatrixMode(GL_PROJECTION);
         VMGL_glLoadMatrixf(fix);
         // A pixel is 2/w wide in clip space after the divide, so 0.9/w shifts by 0.45 pixel:
         // 0.001125 of 0.0025 at width 800. The shift acts before the y flip, so its negative y
         // moves the picture up.
         VMGL_glTranslatef(0.9f / (float)vp.w, -0.9f / (float)vp.h, 0.0f);
         VMGL_glMultMatrixf(ctx->transforms[3]);
      }
      if ((d & (4 | 8)) != 0) {
         VMGL_glMatrixMode(GL_MODELVIEW);
         // View is loaded and world multiplied onto it, so vertices go through world first. Either
         // bit forces the reload because the product holds both.
         VMGL_glLoadMatrixf(ctx->transforms[2]);
         VMGL_glMultMatrixf(ctx->transforms[1]);
      }
      if (m->hasVertexBlend) {
         static const GLenum modes[3] = {GL_MODELVIEW1_ARB, GL_MODELVIEW2_ARB,
                                         GL_MODELVIEW3_ARB};
         for (uint32 k = 0; k < 3; k++) {
            // Every blend matrix contains the view matrix, so bit 4 reloads all three; otherwise
            // each has its own bit: k = 1 tests 32, which transform type 13 sets.
            if ((d & (4 | (16u << k))) != 0) {
               VMGL_glMatrixMode(modes[k]);
               VMGL_glLoadMatrixf(ctx->transforms[2]);
               VMGL_glMultMatrixf(ctx->transforms[12 + k]);
            }
         }
      }
      if (ctx->renderStates[9] != 0) {
         VMGL_glEnable(GL_LIGHTING);
      }
   }
   c->dirty = 0;
}
