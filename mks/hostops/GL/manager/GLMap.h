/*
 * GLMap: the guest's 3D enumerations, as its commands carry them, translated into OpenGL
 * values. Pure lookups over constant tables; a guest value outside a table takes the
 * table's default. The texture-address and texture-generation lookups ask the host GL
 * (glHost.h) for one extension on first use and keep the answer for the process.
 *
 * Primitive types and index widths outside their tables have no translation:
 * GlMapPrimitive answers FALSE and GlMapIndexType 0, and the draw path skips the range.
 */
#ifndef GLMAP_H
#define GLMAP_H

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define GLMAP_NO_FACE 0xFFFFFFFFu

typedef struct GlMapVertexTypeInfo {
   uint32 glType;
   uint32 count;  /* components */
   Bool normalized;
} GlMapVertexTypeInfo;

uint32 GlMapCompareFunc(uint32 func);
uint32 GlMapFillMode(uint32 mode);
uint32 GlMapShadeMode(uint32 mode);
uint32 GlMapFace(uint32 face);
uint32 GlMapLight(uint32 index, uint32 hostLightCount);
uint32 GlMapClipPlane(uint32 index);
uint32 GlMapFrontFace(uint32 winding, uint32 coordinateType);
uint32 GlMapBlendFactor(uint32 factor);
uint32 GlMapBlendEquation(uint32 equation);
uint32 GlMapStencilOp(uint32 op);
uint32 GlMapFogMode(uint32 fogModeState);
uint32 GlMapTexFilter(uint32 filter);
uint32 GlMapCombinerSource(uint32 arg);
uint32 GlMapCombinerOperand(uint32 arg, Bool color);
uint32 GlMapTexAddress(uint32 mode, Bool forceClamp);
uint32 GlMapTexGen(uint32 mode);
uint32 GlMapMaterialSource(uint32 renderState);
const GlMapVertexTypeInfo *GlMapVertexType(uint32 type);
uint32 GlMapTypeSize(uint32 glType);
Bool GlMapPrimitive(uint32 type, uint32 count, uint32 *glMode, uint32 *vertexCount);
uint32 GlMapIndexType(uint32 width);

#ifdef __cplusplus
}
#endif

#endif /* GLMAP_H */
