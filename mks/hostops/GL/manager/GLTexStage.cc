/*
 * The fixed-function texture stages: recording a stage's state with its dirty bits,
 * the stage to texture-unit map, sending dirty stages to GL and the GL_COMBINE
 * environments of the stages' operations.
 */
#include "GLTexStage.h"

#include <string.h>

#include <algorithm>

#include "GLManagerInt.h"
#include "GLMap.h"
#include "GLSeams.h"
#include "glUtil.h"
#include "log.h"

namespace {

// Marks a stage without a surface and a surface without a framebuffer context.
const uint32 kNone = 0xFFFFFFFFu;

/* Stage state names. */
enum {
   // These values index a stage's array of state words and are also the names carried by the
   // command's triples, so they cannot be renumbered.
   ST_TEXTURE = 1,
   ST_COLOROP = 2, ST_COLORARG1 = 3, ST_COLORARG2 = 4,
   ST_ALPHAOP = 5, ST_ALPHAARG1 = 6, ST_ALPHAARG2 = 7,
   ST_ADDRESSU = 8, ST_ADDRESSV = 9,
   ST_MIPFILTER = 10, ST_MAGFILTER = 11, ST_MINFILTER = 12,
   ST_BORDER = 13,
   ST_TRANSFORMFLAGS = 15, ST_TEXGEN = 16,
   ST_BUMP00 = 17, ST_BUMP01 = 18, ST_BUMP10 = 19, ST_BUMP11 = 20,
   ST_MAXMIPLEVEL = 21, ST_LODBIAS = 22, ST_MAXANISOTROPY = 23,
   ST_ADDRESSW = 24,
   ST_BOUND_TARGET = 28, // the GL target last bound on the stage
};

const uint32 kOpDisable = 1, kOpBumpEnv = 14, kOpDotProduct = 15;
// Compared with the low four bits of an argument; the bits above do not take part in the
// comparison.
const uint32 kSourceTexture = 4;

// Float states are stored as raw bits in integer words: 0x3F800000 comes back as 1.0. Copying the
// bytes avoids both a numeric conversion and an aliasing violation.
float
AsFloat(uint32 bits)
{
   float f;
   memcpy(&f, &bits, sizeof f);
   return f;
}

// The guest's stage count, limited to what unitMap can index. Loops over stages use this rather
// than numStages.
uint32
HandledStages(const Context3D *ctx)
{
   return std::min<uint32>(ctx->numStages, GLTEXSTAGE_MAX_STAGES);
}

// Starts with stage i on unit i, once per context. Stages past the host's image units get -1,
// which ApplyStage skips: with 16 units stage 15 maps to 15 and stage 16 to -1.
// GLManager_MapTextureUnits changes the map later.
void
EnsureUnits(GLManager *m, ManagerContext *c)
{
   GLTexStageContext &t = c->stages;
   if (t.unitsKnown) {
      return;
   }
   for (int i = 0; i < GLTEXSTAGE_MAX_STAGES; i++) {
      t.unitMap[i] = i < m->maxTextureImageUnits ? i : -1;
   }
   t.unitsKnown = TRUE;
}

/* Whether an operation's used arguments take the texture: operation 1 uses none, 2 the
 * first, 3 the second, every other both. */
Bool
TakesTexture(uint32 op, uint32 arg1, uint32 arg2)
{
   if (op == kOpDisable) {
      return FALSE;
   }
   Bool a1 = (arg1 & 0xF) == kSourceTexture, a2 = (arg2 & 0xF) == kSourceTexture;
   return op == 2 ? a1 : op == 3 ? a2 : (a1 || a2);
}

/* Formats a host without signed bump-map support cannot filter. */
Bool
MayFilter(uint32 format)
{
   bool nv2 = false, ati = false;
   switch (format) {
   case 31:
      return FALSE;
   // Formats 27 and 29 can be filtered with either kind of support, 28 and 30 only with the first,
   // and 31 not at all.
   case 27:
   case 29:
      GLUtil_GetBumpmapSupport(&nv2, &ati);
      return nv2 || ati;
   case 28:
   case 30:
      GLUtil_GetBumpmapSupport(&nv2, &ati);
      return nv2;
   default:
      return TRUE;
   }
}

// Folds the two separate filter states into GL's single minification filter.
GLenum
MinFilter(const uint32 *st, const GLSurface *s, GLenum target)
{
   GLenum min = GlMapTexFilter(st[ST_MINFILTER]);
   // Rectangle textures have no mipmaps and GL rejects mipmap filters for them; power-of-two rules
   // keep other odd sizes to the plain filter as well.
   if (st[ST_MIPFILTER] == 0 || target == GL_TEXTURE_RECTANGLE_ARB ||
       (s != nullptr && GLSurface_IsNonPowerOfTwo(s))) {
      return min;
   }
   if (s != nullptr && !MayFilter(s->format)) {
      return GL_NEAREST_MIPMAP_NEAREST;
   }
   GLenum mip = GlMapTexFilter(st[ST_MIPFILTER]);
   // The first half of a GL name is the filter within a level, the second the one between levels:
   // linear with a nearest mip filter gives GL_LINEAR_MIPMAP_NEAREST.
   if (min == GL_NEAREST) {
      return mip == GL_NEAREST ? GL_NEAREST_MIPMAP_NEAREST : GL_NEAREST_MIPMAP_LINEAR;
   }
   return mip == GL_NEAREST ? GL_LINEAR_MIPMAP_NEAREST : GL_LINEAR_MIPMAP_LINEAR;
}

// Sets coordinate generation on the active unit, so ApplyStage must have selected the unit first.
// State 0 turns all four coordinates off.
void
TexGen(const uint32 *st)
{
   static const GLenum coords[] = {GL_S, GL_T, GL_R, GL_Q};
   static const GLenum enables[] = {GL_TEXTURE_GEN_S, GL_TEXTURE_GEN_T, GL_TEXTURE_GEN_R,
                                    GL_TEXTURE_GEN_Q};
   if (st[ST_TEXGEN] == 0) {
      for (GLenum e : enables) {
         VMGL_glDisable(e);
      }
      return;
   }
   GLenum mode = GlMapTexGen(st[ST_TEXGEN]);
   // Eye planes are taken through the model-view matrix: with an identity one they
   // stay the unit vectors.
   GLint matrixMode = GL_MODELVIEW;
   // The matrix mode is saved because the switch to model-view would otherwise redirect the
   // caller's later matrix calls.
   VMGL_glGetIntegerv(GL_MATRIX_MODE, &matrixMode);
   VMGL_glMatrixMode(GL_MODELVIEW);
   VMGL_glPushMatrix();
   VMGL_glLoadIdentity();
   // Coordinate i gets the unit vector of axis i, so S becomes eye x, T eye y, and so on.
   if (st[ST_TEXGEN] >= 1 && st[ST_TEXGEN] <= 3) {
      for (int i = 0; i < 4; i++) {
         GLfloat plane[4] = {0, 0, 0, 0};
         plane[i] = 1.0f;
         VMGL_glTexGenfv(coords[i], GL_EYE_PLANE, plane);
      }
   }
   VMGL_glPopMatrix();
   VMGL_glMatrixMode((GLenum)matrixMode);
   // A state without a GL mode is handled like 0, but only after the matrix stack and mode have
   // been restored.
   if (mode == 0) {
      for (GLenum e : enables) {
         VMGL_glDisable(e);
      }
      return;
   }
   for (int i = 0; i < 3; i++) {
      VMGL_glTexGeni(coords[i], GL_TEXTURE_GEN_MODE, (GLint)mode);
      VMGL_glEnable(enables[i]);
   }
   // Q is generated only when flag 8 asks for it. GL defines the normal-map and reflection-map
   // modes for S, T and R alone, so Q stays off with them.
   if ((st[ST_TRANSFORMFLAGS] & 8) != 0 && mode != GL_NORMAL_MAP && mode != GL_REFLECTION_MAP) {
      VMGL_glTexGeni(GL_Q, GL_TEXTURE_GEN_MODE, (GLint)mode);
      VMGL_glEnable(GL_TEXTURE_GEN_Q);
   } else {
      VMGL_glDisable(GL_TEXTURE_GEN_Q);
   }
}

// Works on the active unit and the texture bound to it. The base level belongs to the texture
// object, while the bias is part of the unit's environment.
void
LevelOfDetail(const uint32 *st, GLenum target)
{
   GLint maxLevel = 0;
   VMGL_glGetTexParameteriv(target, GL_TEXTURE_MAX_LEVEL, &maxLevel);
   // The base may not pass the texture's last level: with a maximum of 5, a state of 8 gives 5. A
   // negative maximum counts as 0.
   uint32 base = std::min<uint32>((uint32)std::max(maxLevel, 0), st[ST_MAXMIPLEVEL]);
   // Rectangle textures have only a base level 0.
   if (target != GL_TEXTURE_RECTANGLE_ARB) {
      VMGL_glTexParameteri(target, GL_TEXTURE_BASE_LEVEL, (GLint)base);
   }
   VMGL_glTexEnvf(GL_TEXTURE_FILTER_CONTROL, GL_TEXTURE_LOD_BIAS, AsFloat(st[ST_LODBIAS]));
}

/* One stage: what its dirty word asks for. */
void
ApplyStage(GLManager *m, ManagerContext *c, Context3D *ctx, uint32 stage, uint32 bits,
           Bool nvShader)
{
   uint32 *st = ctx->stages[stage];
   int unit = c->stages.unitMap[stage];
   // The current program does not sample this stage, or the host has no unit for it.
   if (unit < 0) {
      return;
   }
   VMGL_glActiveTexture(GL_TEXTURE0 + (GLenum)unit);
   // Enables, environments and coordinate generation exist only on the fixed-function units; units
   // past them can still have textures bound for shaders.
   Bool fixedUnit = (int)stage < m->maxTextureUnits;
   if (unit < 32) {
      c->draw.unitsOff &= ~(1u << unit); // its targets may change here
   }
   // An id that no longer resolves is treated like no texture at all.
   GLSurface *s = st[ST_TEXTURE] != kNone ? GLSurface_Lookup(m, st[ST_TEXTURE]) : nullptr;
   if (s == nullptr) {
      // Without a surface there are two outcomes. If the operations are active but take no
      // texture, the null texture is bound whatever the dirty bits say. If both are disabled, or
      // one wants the missing texture, control goes on to the unbinding below.
      Bool disabled = st[ST_COLOROP] == kOpDisable && st[ST_ALPHAOP] == kOpDisable;
      if (!disabled && !TakesTexture(st[ST_COLOROP], st[ST_COLORARG1], st[ST_COLORARG2]) &&
          !TakesTexture(st[ST_ALPHAOP], st[ST_ALPHAARG1], st[ST_ALPHAARG2])) {
         // The operations read only colours: a black texture keeps the unit's result
         // defined on hosts that treat an unbound unit otherwise.
         if (fixedUnit) {
            GLUtil_EnableTextureTarget(GL_TEXTURE_2D);
         }
         VMGL_glBindTexture(GL_TEXTURE_2D, m->nullTexture);
         st[ST_BOUND_TARGET] = GL_TEXTURE_2D;
         return;
      }
   }
   if ((bits & GLTEXSTAGE_BINDING) != 0) {
      if (s == nullptr) {
         VMGL_glBindTexture(GL_TEXTURE_2D, 0);
         VMGL_glBindTexture(GL_TEXTURE_RECTANGLE_ARB, 0);
         if (fixedUnit) {
            VMGL_glDisable(GL_TEXTURE_CUBE_MAP);
            VMGL_glDisable(GL_TEXTURE_RECTANGLE_ARB);
            VMGL_glDisable(GL_TEXTURE_2D);
         }
         return;
      }
      GLenum target = s->target != 0 ? s->target : GL_TEXTURE_2D;
      if (fixedUnit) {
         GLUtil_EnableTextureTarget(target);
      }
      VMGL_glBindTexture(target, s->texture);
      // Rectangle textures are addressed in texels rather than from 0 to 1, so their matrix is
      // sent again on each bind, since the size may have changed. Other targets need it only when
      // the target itself changes.
      if (target == GL_TEXTURE_RECTANGLE_ARB || target != st[ST_BOUND_TARGET]) {
         bits |= GLTEXSTAGE_MATRIX;
      }
      // Remembered so that a later pass without the binding bit still sets parameters on the right
      // target.
      st[ST_BOUND_TARGET] = target;
      // bits is this call's own copy: the added bits widen the tests below and leave the caller's
      // dirty word as it was.
      bits |= 0x8E0;
   }
   if (s == nullptr) {
      return; // nothing is bound to take parameters
   }
   GLenum target = st[ST_BOUND_TARGET] != 0 ? st[ST_BOUND_TARGET] : GL_TEXTURE_2D;
   if ((bits & GLTEXSTAGE_ADDRESS) != 0) {
      // Neither kind can be relied on to repeat, and GL refuses GL_REPEAT for rectangle textures,
      // so the mapping is told to clamp.
      Bool clamp = target == GL_TEXTURE_RECTANGLE_ARB || GLSurface_IsNonPowerOfTwo(s);
      static const struct {
         uint32 state;
         GLenum pname;
      } wraps[] = {{ST_ADDRESSU, GL_TEXTURE_WRAP_S}, {ST_ADDRESSV, GL_TEXTURE_WRAP_T},
                   {ST_ADDRESSW, GL_TEXTURE_WRAP_R}};
      for (const auto &w : wraps) {
         // Zero means the state has not been set, and the texture keeps the wrap mode it has. The
         // filter states below follow the same rule.
         if (st[w.state] != 0) {
            VMGL_glTexParameteri(target, w.pname, (GLint)GlMapTexAddress(st[w.state], clamp));
         }
      }
   }
   if ((bits & GLTEXSTAGE_FILTERS) != 0) {
      if (st[ST_MINFILTER] != 0) {
         VMGL_glTexParameteri(target, GL_TEXTURE_MIN_FILTER, (GLint)MinFilter(st, s, target));
      }
      if (st[ST_MAGFILTER] != 0) {
         GLenum mag = MayFilter(s->format) ? GlMapTexFilter(st[ST_MAGFILTER]) : GL_NEAREST;
         VMGL_glTexParameteri(target, GL_TEXTURE_MAG_FILTER, (GLint)mag);
      }
      // Unlike the level-of-detail bias this state is an integer, so it is converted by value. GL
      // rejects an anisotropy below 1, which also covers an unset state of 0.
      float aniso = (float)st[ST_MAXANISOTROPY];
      if (aniso >= 1.0f && c->draw.hasAnisotropy) {
         VMGL_glTexParameterfv(target, GL_TEXTURE_MAX_ANISOTROPY_EXT, &aniso);
      }
   }
   if ((bits & GLTEXSTAGE_BORDER) != 0) {
      // The word is packed as ARGB and GL wants RGBA floats: 0x80FF0000 becomes 1, 0, 0 and about
      // 0.5.
      uint32 argb = st[ST_BORDER];
      GLfloat border[4] = {((argb >> 16) & 0xFF) / 255.0f, ((argb >> 8) & 0xFF) / 255.0f,
                           (argb & 0xFF) / 255.0f, (argb >> 24) / 255.0f};
      VMGL_glTexParameterfv(target, GL_TEXTURE_BORDER_COLOR, border);
   }
   // Everything after this is state of the fixed-function units.
   if (!fixedUnit) {
      return;
   }
   if ((bits & GLTEXSTAGE_BUMP) != 0 && nvShader) {
      // A bump pair spans two stages: the bump stage does a plain 2D fetch, and the stage after it
      // offsets its own coordinates by that result.
      if (st[ST_COLOROP] == kOpBumpEnv) {
         VMGL_glTexEnvi(GL_TEXTURE_SHADER_NV, GL_SHADER_OPERATION_NV, GL_TEXTURE_2D);
      } else if (stage > 0 && ctx->stages[stage - 1][ST_COLOROP] == kOpBumpEnv) {
         // The matrix is stored with the bump stage but has to be set on the unit that does the
         // offset fetch, hence the look back.
         const uint32 *prev = ctx->stages[stage - 1];
         VMGL_glTexEnvi(GL_TEXTURE_SHADER_NV, GL_PREVIOUS_TEXTURE_INPUT_NV,
                        (GLint)(GL_TEXTURE0 + stage - 1));
         VMGL_glTexEnvi(GL_TEXTURE_SHADER_NV, GL_SHADER_OPERATION_NV, GL_OFFSET_TEXTURE_2D_NV);
         GLfloat mat[4] = {AsFloat(prev[ST_BUMP00]), AsFloat(prev[ST_BUMP10]),
                           AsFloat(prev[ST_BUMP01]), AsFloat(prev[ST_BUMP11])};
         VMGL_glTexEnvfv(GL_TEXTURE_SHADER_NV, GL_OFFSET_TEXTURE_MATRIX_NV, mat);
      }
   }
   if ((bits & GLTEXSTAGE_MATRIX) != 0) {
      GLManager_ApplyTextureMatrix(m, ctx, stage);
   }
   if ((bits & GLTEXSTAGE_TEXGEN) != 0) {
      TexGen(st);
   }
   if ((bits & GLTEXSTAGE_LOD) != 0) {
      LevelOfDetail(st, target);
   }
}

/* One half of a unit's combiner: colour (states 2, 3, 4) or alpha (5, 6, 7). */
void
CombinerHalf(const uint32 *st, Bool colour)
{
   uint32 op = st[colour ? ST_COLOROP : ST_ALPHAOP];
   // An operation that was never set leaves this half of the unit alone, its scale included.
   if (op == 0) {
      return;
   }
   uint32 arg1 = st[colour ? ST_COLORARG1 : ST_ALPHAARG1];
   uint32 arg2 = st[colour ? ST_COLORARG2 : ST_ALPHAARG2];
   uint32 src[2] = {arg1, arg2};
   // Operation 3 selects the second argument, but GL_REPLACE reads source 0 only, so the two
   // change places.
   if (op == 3) {
      std::swap(src[0], src[1]);
   }
   const GLenum source[3] = {colour ? (GLenum)GL_SOURCE0_RGB : (GLenum)GL_SOURCE0_ALPHA,
                             colour ? (GLenum)GL_SOURCE1_RGB : (GLenum)GL_SOURCE1_ALPHA,
                             colour ? (GLenum)GL_SOURCE2_RGB : (GLenum)GL_SOURCE2_ALPHA};
   const GLenum operand[3] = {colour ? (GLenum)GL_OPERAND0_RGB : (GLenum)GL_OPERAND0_ALPHA,
                              colour ? (GLenum)GL_OPERAND1_RGB : (GLenum)GL_OPERAND1_ALPHA,
                              colour ? (GLenum)GL_OPERAND2_RGB : (GLenum)GL_OPERAND2_ALPHA};
   for (int i = 0; i < 2; i++) {
      if (src[i] != 0) {
         VMGL_glTexEnvi(GL_TEXTURE_ENV, source[i], (GLint)GlMapCombinerSource(src[i]));
         VMGL_glTexEnvi(GL_TEXTURE_ENV, operand[i], (GLint)GlMapCombinerOperand(src[i], colour));
      }
   }
   GLenum combine = 0, third = 0;
   switch (op) {
   // A disabled half hands on the previous unit's result: source 0 is overwritten here, after the
   // loop above may have set it from the argument.
   case 1:
      combine = GL_REPLACE;
      VMGL_glTexEnvi(GL_TEXTURE_ENV, source[0], GL_PREVIOUS);
      break;
   case 2:
   case 3: combine = GL_REPLACE; break;
   // These three differ only in the scale sent at the end, 1, 2 or 4: 0.5 times 0.5 gives 0.25,
   // 0.5 or 1.
   case 4:
   case 12:
   case 13: combine = GL_MODULATE; break;
   case 5:
   case 20:
   case 22: combine = GL_ADD; break;
   case 6: combine = GL_ADD_SIGNED; break;
   case 7: combine = GL_SUBTRACT; break;
   // GL_INTERPOLATE gives source0 * f + source1 * (1 - f), where f is the alpha of the third
   // source. With f = 0.25, arguments of 1 and 0 give 0.25. Operations 8 to 11 differ only in
   // where f comes from.
   case 8: combine = GL_INTERPOLATE; third = GL_TEXTURE; break;
   case 9: combine = GL_INTERPOLATE; third = GL_PRIMARY_COLOR; break;
   case 10: combine = GL_INTERPOLATE; third = GL_PREVIOUS; break;
   case 11: combine = GL_INTERPOLATE; third = GL_CONSTANT; break;
   case 15:
      // GL has the dot product for the colour half only: the alpha half stays.
      combine = colour ? (GLenum)GL_DOT3_RGBA : 0;
      break;
   // Any other operation keeps the unit's combine function, though its arguments and scale are
   // still sent.
   default: break;
   }
   if (combine != 0) {
      VMGL_glTexEnvi(GL_TEXTURE_ENV, colour ? GL_COMBINE_RGB : GL_COMBINE_ALPHA, (GLint)combine);
   }
   if (third != 0) {
      VMGL_glTexEnvi(GL_TEXTURE_ENV, source[2], (GLint)third);
      VMGL_glTexEnvi(GL_TEXTURE_ENV, operand[2], GL_SRC_ALPHA);
   }
   // Sent for every operation, so that a factor of 2 or 4 does not linger when the operation
   // changes.
   VMGL_glTexEnvf(GL_TEXTURE_ENV, colour ? GL_RGB_SCALE : GL_ALPHA_SCALE,
                  op == 12 ? 2.0f : op == 13 ? 4.0f : 1.0f);
}

/*
 * The alpha half of a dot product: GL's combiners take the dot product for the colour
 * half only. With four-term combiners the unit computes both halves as a0 a1 + a2 a3:
 * the alpha, 4 (b1 - 1/2)(b2 - 1/2), is 2 (b1 b2 + (1 - b1)(1 - b2) - 1/2); the colour
 * half is rewritten in the same form. FALSE, with nothing set, for a colour operation
 * that has no such form (subtract, the dot product itself, the ones left unchanged).
 */
Bool
DotProductAlpha(const uint32 *st)
{
   uint32 op = st[ST_COLOROP];
   uint32 a1 = st[ST_COLORARG1], a2 = st[ST_COLORARG2];
   struct Term {
      GLenum source, operand;
   };
   // Constants made from GL_ZERO: its complement is 1, and the plain value is 0. They fill the
   // terms an operation does not need.
   const Term one = {GL_ZERO, GL_ONE_MINUS_SRC_COLOR}, zero = {GL_ZERO, GL_SRC_COLOR};
   auto arg = [](uint32 a, Bool colour) {
      return Term{(GLenum)GlMapCombinerSource(a), (GLenum)GlMapCombinerOperand(a, colour)};
   };
   Term t[4];
   GLenum combine = GL_ADD;
   switch (op) {
   // Selecting an argument becomes a * 1 + 0 * 0.
   case 2: t[0] = arg(a1, TRUE); t[1] = one; t[2] = zero; t[3] = zero; break;
   case 3: t[0] = arg(a2, TRUE); t[1] = one; t[2] = zero; t[3] = zero; break;
   case 4:
   case 12:
   case 13: t[0] = arg(a1, TRUE); t[1] = arg(a2, TRUE); t[2] = zero; t[3] = zero; break;
   case 5:
   case 20:
   case 22:
   case 6:
      // The sum becomes a1 * 1 + a2 * 1. Operation 6 uses the signed add, which takes 1/2 off the
      // result.
      t[0] = arg(a1, TRUE); t[1] = one; t[2] = arg(a2, TRUE); t[3] = one;
      combine = op == 6 ? (GLenum)GL_ADD_SIGNED : (GLenum)GL_ADD;
      break;
   case 8:
   case 9:
   case 10:
   case 11: {
      // Same order as cases 8 to 11 in CombinerHalf. The second and fourth terms are f and 1 - f,
      // which gives a1 * f + a2 * (1 - f).
      static const GLenum by[4] = {GL_TEXTURE, GL_PRIMARY_COLOR, GL_PREVIOUS, GL_CONSTANT};
      t[0] = arg(a1, TRUE);
      t[1] = {by[op - 8], GL_SRC_ALPHA};
      t[2] = arg(a2, TRUE);
      t[3] = {by[op - 8], GL_ONE_MINUS_SRC_ALPHA};
      break;
   }
   // Returns before the first GL call, so the caller can fall back on CombinerHalf with the unit
   // unchanged.
   default: return FALSE;
   }
   static const GLenum rgbSource[4] = {GL_SOURCE0_RGB, GL_SOURCE1_RGB, GL_SOURCE2_RGB,
                                       GL_SOURCE3_RGB_NV};
   static const GLenum rgbOperand[4] = {GL_OPERAND0_RGB, GL_OPERAND1_RGB, GL_OPERAND2_RGB,
                                        GL_OPERAND3_RGB_NV};
   static const GLenum alphaSource[4] = {GL_SOURCE0_ALPHA, GL_SOURCE1_ALPHA, GL_SOURCE2_ALPHA,
                                         GL_SOURCE3_ALPHA_NV};
   static const GLenum alphaOperand[4] = {GL_OPERAND0_ALPHA, GL_OPERAND1_ALPHA,
                                          GL_OPERAND2_ALPHA, GL_OPERAND3_ALPHA_NV};
   // This mode stays on the unit until GLManager_ApplyCombiners sets GL_COMBINE again for another
   // operation.
   VMGL_glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_COMBINE4_NV);
   for (int i = 0; i < 4; i++) {
      VMGL_glTexEnvi(GL_TEXTURE_ENV, rgbSource[i], (GLint)t[i].source);
      VMGL_glTexEnvi(GL_TEXTURE_ENV, rgbOperand[i], (GLint)t[i].operand);
   }
   VMGL_glTexEnvi(GL_TEXTURE_ENV, GL_COMBINE_RGB, (GLint)combine);
   VMGL_glTexEnvf(GL_TEXTURE_ENV, GL_RGB_SCALE, op == 12 ? 2.0f : op == 13 ? 4.0f : 1.0f);
   Term b1 = arg(st[ST_ALPHAARG1], FALSE), b2 = arg(st[ST_ALPHAARG2], FALSE);
   // Turns an alpha operand x into 1 - x, and an already complemented one back into x.
   auto flip = [](Term x) {
      x.operand = x.operand == GL_SRC_ALPHA ? (GLenum)GL_ONE_MINUS_SRC_ALPHA : (GLenum)GL_SRC_ALPHA;
      return x;
   };
   const Term b[4] = {b1, b2, flip(b1), flip(b2)};
   for (int i = 0; i < 4; i++) {
      VMGL_glTexEnvi(GL_TEXTURE_ENV, alphaSource[i], (GLint)b[i].source);
      VMGL_glTexEnvi(GL_TEXTURE_ENV, alphaOperand[i], (GLint)b[i].operand);
   }
   // The signed add supplies the -1/2 and the scale the factor 2. With b1 = 1 and b2 = 0.75 this
   // is 2 * (0.75 + 0 - 0.5) = 0.5, the same as 4 * 0.5 * 0.25.
   VMGL_glTexEnvi(GL_TEXTURE_ENV, GL_COMBINE_ALPHA, GL_ADD_SIGNED);
   VMGL_glTexEnvf(GL_TEXTURE_ENV, GL_ALPHA_SCALE, 2.0f);
   return TRUE;
}

} // namespace

// Handles a command made of a context id and triples of stage, name and value. It records the
// states, works out from the names what each stage has to send again, and applies that at once
// unless a full pass is pending. Returns 0 for a short command or unknown context, otherwise 1.
uintptr_t
GLManagerSetTextureState3d(GLManager *m, const uint32 *words, uint32 nwords)
{
   static const char *op = "GLManagerSetTextureState3d";
   if (nwords < 1) {
      Warning("%s: short command (%u of 1 words)\n", op, nwords);
      return 0;
   }
   ManagerContext *c = GLManagerLookupContext(m, words[0]);
   if (c == nullptr) {
      Warning("%s: bad context id %u\n", op, words[0]);
      return 0;
   }
   Context3D *ctx = &c->renderState;
   // Words that do not fill a whole triple are dropped: 8 words hold the id and two triples, and
   // the last word is ignored.
   uint32 count = (nwords - 1) / 3;
   const Context3DTextureState *triples =
      reinterpret_cast<const Context3DTextureState *>(words + 1);
   // All triples are stored before any dirty bit is worked out. The loop below reads the stages'
   // textures and operations, and so sees the final values whatever the order of the triples.
   Context3D_SetTextureStates(ctx, triples, count);

   EnsureUnits(m, c);
   uint32 n = HandledStages(ctx);
   uint32 *dirty = c->stages.stageDirty;
   memset(dirty, 0, n * sizeof *dirty);
   for (uint32 i = 0; i < count; i++) {
      uint32 stage = triples[i].stage;
      // The stage number comes from the command, so it is checked before it indexes the dirty
      // words.
      if (stage >= n) {
         continue;
      }
      uint32 &w = dirty[stage];
      w |= GLTEXSTAGE_DIRTY;
      if (ctx->stages[stage][ST_TEXTURE] != kNone) {
         w |= GLTEXSTAGE_HAS_SURFACE;
      }
      switch (triples[i].name) {
      case ST_TEXTURE: w |= GLTEXSTAGE_BINDING; break;
      case ST_COLOROP: w |= 0x014; break;
      case ST_ALPHAOP: w |= 0x00C; break;
      case ST_COLORARG1:
      case ST_COLORARG2: w |= GLTEXSTAGE_COLOUR_OPS; break;
      case ST_ALPHAARG1:
      case ST_ALPHAARG2: w |= GLTEXSTAGE_ALPHA_ARGS; break;
      case ST_ADDRESSU:
      case ST_ADDRESSV:
      case ST_ADDRESSW: w |= GLTEXSTAGE_ADDRESS; break; // w too: volumes and cubes wrap by it
      case ST_MIPFILTER:
      case ST_MAGFILTER:
      case ST_MINFILTER:
      case ST_MAXANISOTROPY: w |= GLTEXSTAGE_FILTERS; break;
      case ST_BORDER: w |= GLTEXSTAGE_BORDER; break;
      case ST_TRANSFORMFLAGS: w |= GLTEXSTAGE_MATRIX; break;
      case ST_TEXGEN: w |= GLTEXSTAGE_TEXGEN; break;
      case ST_MAXMIPLEVEL:
      case ST_LODBIAS: w |= GLTEXSTAGE_LOD; break;
      default: break;
      }
      // A stage after a bump-environment stage reads the previous one's texture: both
      // are sent again.
      if (stage > 0 && ctx->stages[stage - 1][ST_COLOROP] == kOpBumpEnv) {
         w |= 0x404;
         dirty[stage - 1] |= w;
      }
   }
   // With restageAll set, the next GLManager_ApplyTextureStages sends every stage in full from the
   // recorded state, so nothing needs to go to GL now.
   if (!c->restageAll) {
      GLManager_MakeCurrent(m, c->id, TRUE);
      GLManager_ApplyTextureStages(m, c, ctx, n, dirty);
   }
   return 1;
}

// Rebuilds the stage to unit map for a program, or for the fixed pipeline when program is null.
// Stages whose unit changed get all dirty bits and the others none, so stageDirty afterwards
// describes exactly what the new map requires.
void
GLManager_MapTextureUnits(GLManager *m, ManagerContext *c, Context3D *ctx,
                          const GLShaderProgram *program)
{
   EnsureUnits(m, c);
   uint32 n = HandledStages(ctx);
   for (uint32 stage = 0; stage < n; stage++) {
      c->stages.stageDirty[stage] = 0;
      // A program's samplers bind where its sampler binding put them; a program
      // without a pixel shader leaves the stages to the fixed fragment pipeline.
      int unit = (int)stage < m->maxTextureImageUnits ? (int)stage : -1;
      if (program != nullptr && stage < GLSHADER_NUM_SAMPLERS) {
         int sampler = GLDraw_ProgramSamplerUnit(program, stage);
         // A negative sampler unit is kept only when the program has a pixel shader: the stage is
         // then not sampled, and ApplyStage skips it.
         if (sampler >= 0 || GLDraw_ProgramHasShader(program, 2)) {
            unit = sampler;
         }
      }
      if (unit != c->stages.unitMap[stage]) {
         c->stages.unitMap[stage] = unit;
         // The new unit may still hold another stage's texture and parameters, so everything is
         // sent again.
         c->stages.stageDirty[stage] = 0xFFFFFFFFu;
      }
   }
}

// Works in two passes. The first readies the surfaces of all handled stages and may switch
// contexts to do so; the second runs in this context and sends the stages. A count of 0, a null
// dirty array or restageAll means every stage in full.
void
GLManager_ApplyTextureStages(GLManager *m, ManagerContext *c, Context3D *ctx, uint32 count,
                             const uint32 *dirty)
{
   EnsureUnits(m, c);
   uint32 n = HandledStages(ctx);
   for (uint32 stage = 0; stage < n; stage++) {
      // A reference, so clearing the id below changes the recorded state and later lookups are
      // spared.
      uint32 &sid = ctx->stages[stage][ST_TEXTURE];
      if (sid == kNone) {
         continue;
      }
      GLSurface *s = GLSurface_Lookup(m, sid);
      if (s == nullptr) {
         sid = kNone; // destroyed since it was bound
         continue;
      }
      // Comes before the second pass because ApplyStage binds the texture name and target found in
      // the surface.
      GLSurface_EnsureBacking(m, s, GLSURFACE_TEXTURE, 0);
      // The texture is about to be sampled: no framebuffer may render into it.
      if (s->fboContext != kNone && GLManagerLookupContext(m, s->fboContext) != nullptr) {
         // Framebuffer bindings belong to a context, so the one that last rendered into the
         // surface has to be current to release it.
         GLManager_MakeCurrent(m, s->fboContext, TRUE);
         VMGL_glBindFramebuffer(GL_FRAMEBUFFER, 0);
      }
   }
   // The loop above may have left another context current, and every call from here on is meant
   // for this one.
   GLManager_MakeCurrent(m, c->id, TRUE);
   GLDraw_EnsureCaps(c);
   Bool all = c->restageAll || count == 0 || dirty == nullptr;
   uint32 processed = all ? n : std::min(count, n);

   Bool nvShader = c->draw.hasTextureShader;
   if (nvShader) {
      Bool bump = FALSE;
      // The texture-shader enable is a single switch for all units, so it is decided before the
      // stages are sent: one bump stage among those processed turns it on.
      for (uint32 stage = 0; stage < processed; stage++) {
         bump = bump || ctx->stages[stage][ST_COLOROP] == kOpBumpEnv;
      }
      if (bump) {
         VMGL_glEnable(GL_TEXTURE_SHADER_NV);
      } else {
         VMGL_glDisable(GL_TEXTURE_SHADER_NV);
      }
   }
   for (uint32 stage = 0; stage < processed; stage++) {
      uint32 bits = all ? 0xFFFFFFFFu : dirty[stage];
      // A stage whose word lacks the dirty flag is skipped, whatever other bits it has.
      if ((bits & GLTEXSTAGE_DIRTY) != 0) {
         ApplyStage(m, c, ctx, stage, bits, nvShader);
      }
   }
   if (all) {
      c->restageAll = FALSE;
   }
}

// Sets up the fixed-function environments, with stage and unit numbers taken as equal. The
// unitsOff bits avoid repeated GL calls: this pass sets a bit when it turns a unit off, and
// ApplyStage clears it when it touches that unit.
void
GLManager_ApplyCombiners(GLManager *m, ManagerContext *c, Context3D *ctx)
{
   uint32 units = std::min<uint32>((uint32)std::max(m->maxTextureUnits, 0), ctx->numStages);
   Bool disabled = FALSE;
   for (uint32 u = 0; u < units; u++) {
      const uint32 *st = ctx->stages[u];
      Bool hasSurface = st[ST_TEXTURE] != kNone && GLSurface_Lookup(m, st[ST_TEXTURE]) != nullptr;
      // The colour operation alone decides: a unit whose colour half needs a missing texture
      // counts as disabled, even if its alpha half could run.
      Bool usable = st[ST_COLOROP] != kOpDisable &&
                    (hasSurface || !TakesTexture(st[ST_COLOROP], st[ST_COLORARG1],
                                                 st[ST_COLORARG2]));
      // Units past 31 have no bit, so they are turned off again on each pass.
      uint32 bit = u < 32 ? 1u << u : 0;
      if (!usable || disabled) {
         // The cascade ends at the first disabled unit. A unit this pass turned off
         // before, which no stage has touched since, is off still.
         disabled = TRUE;
         if ((c->draw.unitsOff & bit) != 0) {
            continue;
         }
         VMGL_glActiveTexture(GL_TEXTURE0 + u);
         VMGL_glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_COMBINE);
         GLUtil_EnableTextureTarget(GL_TEXTURE_2D);
         VMGL_glDisable(GL_TEXTURE_2D);
         c->draw.unitsOff |= bit;
         continue;
      }
      VMGL_glActiveTexture(GL_TEXTURE0 + u);
      VMGL_glClientActiveTexture(GL_TEXTURE0 + u);
      // DotProductAlpha comes last in the test because it sets the whole environment when it
      // succeeds. Any other outcome takes the ordinary two halves.
      if (st[ST_ALPHAOP] != kOpDotProduct || !m->hasCombine4 || !DotProductAlpha(st)) {
         VMGL_glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_COMBINE);
         CombinerHalf(st, TRUE);
         CombinerHalf(st, FALSE);
      }
      c->draw.unitsOff &= ~bit;
   }
}

// Answers for the context in m->lastContext. Without a context, a stage in range or a live surface
// the result is GL_TEXTURE_2D.
GLenum
GLManager_StageTarget(GLManager *m, uint32 stage)
{
   ManagerContext *c = m->lastContext;
   if (c == nullptr || stage >= c->renderState.numStages) {
      return GL_TEXTURE_2D;
   }
   uint32 sid = c->renderState.stages[stage][ST_TEXTURE];
   GLSurface *s = sid != kNone ? GLSurface_Lookup(m, sid) : nullptr;
   if (s == nullptr) {
      return GL_TEXTURE_2D;
   }
   // A target the surface already has wins. Otherwise it is derived from the shape: six faces make
   // a cube map, and a depth above 1, such as 16x16x4, makes a 3D texture.
   if (s->target != 0) {
      return s->target;
   }
   if (s->faces == 6) {
      return GL_TEXTURE_CUBE_MAP;
   }
   return s->sizes[0].depth > 1 ? GL_TEXTURE_3D : GL_TEXTURE_2D;
}
