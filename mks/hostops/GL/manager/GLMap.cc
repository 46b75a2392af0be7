/*
 * The guest-to-GL enumeration tables. Each lookup checks its range, then indexes.
 */
#include "GLMap.h"

#include <GL/gl.h>
#include <GL/glext.h>

#include "glHost.h"
#include "log.h"


// Turns guest enumeration values into the GL constants the host is given. The state lookups answer
// an unknown value with a usable GL constant, while the texture-generation, vertex-type,
// type-size, primitive and index-type lookups answer 0, NULL or FALSE, which a caller has to test.
// GlMapTable serves the plain tables: it takes the table's length from its type, so a longer table
// widens the accepted range by itself. Only the texture address and texture-generation lookups ask
// the host for an extension, once each, and keep that first answer for the life of the process.
template <size_t N>
static uint32
GlMapTable(const uint32 (&table)[N], uint32 value, uint32 def)
{
   /* Entry 0 of every table is the default; the guest numbers from 1. */
   return value >= 1 && value < N ? table[value] : def;
}

uint32
GlMapCompareFunc(uint32 func)
{
   static const uint32 t[] = {GL_NEVER, GL_NEVER, GL_LESS, GL_EQUAL, GL_LEQUAL,
                              GL_GREATER, GL_NOTEQUAL, GL_GEQUAL, GL_ALWAYS};
   // Entry 0 is never read: GlMapTable answers 0 with the default passed here, so that argument
   // and entry 0 have to stay equal.
   return GlMapTable(t, func, GL_NEVER);
}

uint32
GlMapFillMode(uint32 mode)
{
   static const uint32 t[] = {GL_POINT, GL_POINT, GL_LINE, GL_FILL};
   return GlMapTable(t, mode, GL_POINT);
}

uint32
GlMapShadeMode(uint32 mode)
{
   static const uint32 t[] = {GL_FLAT, GL_FLAT, GL_SMOOTH, GL_SMOOTH};
   return GlMapTable(t, mode, GL_FLAT);
}

uint32
GlMapFace(uint32 face)
{
   // Value 1 gives GLMAP_NO_FACE, which is not a GL face, so a caller has to test for it before
   // passing the result to GL.
   static const uint32 t[] = {GL_FRONT, GLMAP_NO_FACE, GL_FRONT, GL_BACK, GL_FRONT_AND_BACK};
   return GlMapTable(t, face, GL_FRONT);
}

uint32
GlMapLight(uint32 index, uint32 hostLightCount)
{
   if (index < hostLightCount) {
      return GL_LIGHT0 + index;
   }
   // An index past the host's lights lands on the last one: with 8 lights, index 9 gives GL_LIGHT0
   // + 7. The test for zero keeps the unsigned subtraction from wrapping.
   return GL_LIGHT0 + (hostLightCount > 0 ? hostLightCount - 1 : 0);
}

uint32
GlMapClipPlane(uint32 index)
{
   // Indices above 5 all share plane 5, so two different guest planes can reach the same GL plane.
   return GL_CLIP_PLANE0 + (index < 5 ? index : 5);
}

uint32
GlMapFrontFace(uint32 winding, uint32 coordinateType)
{
   /* Coordinate type 2 keeps the guest's handedness; any other mirrors it. */
   if (winding == 1) {
      return coordinateType == 2 ? GL_CW : GL_CCW;
   }
   if (winding == 2) {
      return coordinateType == 2 ? GL_CCW : GL_CW;
   }
   return GL_CW;
}

uint32
GlMapBlendFactor(uint32 factor)
{
   static const uint32 t[] = {
      GL_ZERO, GL_ZERO, GL_ONE, GL_SRC_COLOR, GL_ONE_MINUS_SRC_COLOR, GL_SRC_ALPHA,
      GL_ONE_MINUS_SRC_ALPHA, GL_DST_ALPHA, GL_ONE_MINUS_DST_ALPHA, GL_DST_COLOR,
      GL_ONE_MINUS_DST_COLOR, GL_SRC_ALPHA_SATURATE, GL_CONSTANT_COLOR,
      GL_ONE_MINUS_CONSTANT_COLOR};
   return GlMapTable(t, factor, GL_ZERO);
}

uint32
GlMapBlendEquation(uint32 equation)
{
   static const uint32 t[] = {GL_FUNC_ADD, GL_FUNC_ADD, GL_FUNC_SUBTRACT,
                              GL_FUNC_REVERSE_SUBTRACT, GL_MIN, GL_MAX};
   return GlMapTable(t, equation, GL_FUNC_ADD);
}

uint32
GlMapStencilOp(uint32 op)
{
   // Values 4 and 5 clamp at the ends of the stencil range, 7 and 8 wrap around.
   static const uint32 t[] = {GL_KEEP, GL_KEEP, GL_ZERO, GL_REPLACE, GL_INCR,
                              GL_DECR, GL_INVERT, GL_INCR_WRAP, GL_DECR_WRAP};
   return GlMapTable(t, op, GL_KEEP);
}

uint32
GlMapFogMode(uint32 fogModeState)
{
   static const uint32 t[] = {GL_LINEAR, GL_EXP, GL_EXP2, GL_LINEAR, GL_LINEAR};
   // Only the low 16 bits select the mode, so 0x00010002 gives GL_EXP2.
   return GlMapTable(t, fogModeState & 0xFFFF, GL_LINEAR);
}

uint32
GlMapTexFilter(uint32 filter)
{
   static const uint32 t[] = {GL_NEAREST, GL_NEAREST, GL_LINEAR, GL_LINEAR,
                              GL_LINEAR,  GL_LINEAR,  GL_LINEAR, GL_LINEAR};
   return GlMapTable(t, filter, GL_NEAREST);
}

uint32
GlMapCombinerSource(uint32 arg)
{
   static const uint32 t[] = {GL_PREVIOUS, GL_CONSTANT, GL_PREVIOUS, GL_PRIMARY_COLOR,
                              GL_TEXTURE};
   // The low four bits pick the source and GlMapCombinerOperand reads the bits above them: 0x23 is
   // GL_PRIMARY_COLOR with operand 2, GL_ONE_MINUS_SRC_COLOR for colour.
   uint32 sel = arg & 0xF;
   return sel < ARRAYSIZE(t) ? t[sel] : GL_PREVIOUS;
}

uint32
GlMapCombinerOperand(uint32 arg, Bool color)
{
   static const uint32 colorOps[] = {GL_SRC_COLOR, GL_SRC_ALPHA, GL_ONE_MINUS_SRC_COLOR,
                                     GL_ONE_MINUS_SRC_ALPHA};
   // Alpha combiners accept only alpha operands in GL, so the colour choices fall to their alpha
   // counterparts here.
   static const uint32 alphaOps[] = {GL_SRC_ALPHA, GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA,
                                     GL_ONE_MINUS_SRC_ALPHA};
   uint32 mod = arg >> 4;
   if (mod >= 4) {
      mod = 0;
   }
   return color ? colorOps[mod] : alphaOps[mod];
}

/* Mode 5 (mirror once) loses its entry when the host lacks the extension. */
static uint32 glMapTexAddressTable[] = {
   GL_CLAMP_TO_EDGE, GL_REPEAT, GL_MIRRORED_REPEAT, GL_CLAMP_TO_EDGE,
   GL_CLAMP_TO_BORDER, GL_MIRROR_CLAMP_TO_EDGE_EXT, GL_CLAMP_TO_EDGE};
static Bool glMapMirrorClampChecked;

uint32
GlMapTexAddress(uint32 mode, Bool forceClamp)
{
   // This range test guards the direct index below, which does not go through GlMapTable.
   if (forceClamp || mode < 1 || mode > 6) {
      return GL_CLAMP_TO_EDGE;
   }
   if (!glMapMirrorClampChecked) {
      glMapMirrorClampChecked = TRUE;
      if (!GLHost_HasExtension("GL_EXT_texture_mirror_clamp")) {
         Log("GlMapTexAddress: GL_EXT_texture_mirror_clamp is not supported. \n");
         // The table itself is patched, so later calls need no further test.
         glMapTexAddressTable[5] = GL_MIRRORED_REPEAT;
      }
   }
   return glMapTexAddressTable[mode];
}

uint32
GlMapTexGen(uint32 mode)
{
   static Bool checked;
   static Bool reflection;
   if (!checked) {
      checked = TRUE;
      reflection = GLHost_HasExtension("GL_NV_texgen_reflection");
   }
   switch (mode) {
   case 1: return GL_EYE_LINEAR;
   case 2: return reflection ? GL_NORMAL_MAP : GL_EYE_LINEAR;
   case 3: return reflection ? GL_REFLECTION_MAP : GL_EYE_LINEAR;
   case 4: return GL_SPHERE_MAP;
   // 0 is no texture-generation mode; it tells the caller that there is nothing to set.
   default: return 0;
   }
}

uint32
GlMapMaterialSource(uint32 renderState)
{
   switch (renderState) {
   case 49: return GL_DIFFUSE;
   case 50: return GL_SPECULAR;
   case 51: return GL_AMBIENT;
   case 52: return GL_EMISSION;
   default: return GL_DIFFUSE;
   }
}

const GlMapVertexTypeInfo *
GlMapVertexType(uint32 type)
{
   static const GlMapVertexTypeInfo t[] = {
      {GL_FLOAT, 1, FALSE},          {GL_FLOAT, 2, FALSE},
      {GL_FLOAT, 3, FALSE},          {GL_FLOAT, 4, FALSE},
      {GL_UNSIGNED_BYTE, 4, TRUE},   {GL_UNSIGNED_BYTE, 4, FALSE},
      {GL_SHORT, 2, FALSE},          {GL_SHORT, 4, FALSE},
      {GL_UNSIGNED_BYTE, 4, TRUE},   {GL_SHORT, 2, TRUE},
      {GL_SHORT, 4, TRUE},           {GL_UNSIGNED_SHORT, 2, TRUE},
      {GL_UNSIGNED_SHORT, 4, TRUE},  {0, 3, FALSE},
      {0, 3, TRUE},                  {GL_HALF_FLOAT, 2, FALSE},
      {GL_HALF_FLOAT, 4, FALSE},
   };
   // Types 13 and 14 hold a GL type of 0 and are refused like those past the end. Otherwise the
   // pointer leads into the static table and stays valid.
   if (type >= ARRAYSIZE(t) || t[type].glType == 0) {
      return NULL;
   }
   return &t[type];
}

uint32
GlMapTypeSize(uint32 glType)
{
   switch (glType) {
   case GL_BYTE:
   case GL_UNSIGNED_BYTE: return 1;
   case GL_SHORT:
   case GL_UNSIGNED_SHORT:
   case GL_HALF_FLOAT: return 2;
   case GL_INT:
   case GL_UNSIGNED_INT:
   case GL_FLOAT: return 4;
   case GL_DOUBLE: return 8;
   default: return 0;
   }
}

Bool
GlMapPrimitive(uint32 type, uint32 count, uint32 *glMode, uint32 *vertexCount)
{
   /* Counts are the guest's: the products wrap as 32-bit numbers do on the wire. */
   switch (type) {
   // For example, a count of 0x55555556 gives 2 vertices, so the result can be smaller than the
   // count and cannot serve as a bound on it.
   case 1: *glMode = GL_TRIANGLES; *vertexCount = 3 * count; return TRUE;
   case 2: *glMode = GL_POINTS; *vertexCount = count; return TRUE;
   case 3: *glMode = GL_LINES; *vertexCount = 2 * count; return TRUE;
   case 4: *glMode = GL_LINE_STRIP; *vertexCount = count + 1; return TRUE;
   case 5: *glMode = GL_TRIANGLE_STRIP; *vertexCount = count + 2; return TRUE;
   case 6: *glMode = GL_TRIANGLE_FAN; *vertexCount = count + 2; return TRUE;
   // Both outputs are left unwritten here, so they may be read only after TRUE.
   default: return FALSE;
   }
}

uint32
GlMapIndexType(uint32 width)
{
   switch (width) {
   case 1: return GL_UNSIGNED_BYTE;
   case 2: return GL_UNSIGNED_SHORT;
   case 4: return GL_UNSIGNED_INT;
   default:
      Warning("Index buffer has unsupported stride of %d\n", (int)width);
      return 0;
   }
}
