/*
 * GLShaderTrans: translation of the guest's shader bytecode (token streams of vertex and
 * pixel shader models 1.0 to 3.0) into GLSL, and the per-program texts that complete it.
 *
 * GLShaderTrans_Translate fills a GLShaderTransResult: a header (declarations) and a
 * helper text (helper functions, then the body function shader_fn and one function per
 * label), the input/output declaration tables and the constant information. A program
 * compiles, in this order, the header, GLShaderTrans_BuildMain, the sampler functions
 * of GLShaderTrans_BuildSamplerFunctions and the helper text.
 *
 * The token stream comes from the guest: every read is checked against its length, a
 * short stream ends with a warning, and no stream can end the process. The texts belong
 * to the result (GLShaderTrans_FreeResult); BuildMain and BuildSamplerFunctions return
 * heap strings the caller frees.
 */
#ifndef GLSHADERTRANS_H
#define GLSHADERTRANS_H

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define GLSHADER_NUM_INPUTS 16
#define GLSHADER_NUM_OUTPUTS 12
#define GLSHADER_NUM_SAMPLERS 20
#define GLSHADER_MAX_ELEMENTS 4
#define GLSHADER_MAX_DECL_ELEMENTS 32
#define GLSHADER_NUM_OPCODES 98

/* Placeholder text for a register, modifier or linkage that has no GLSL name. */
#define GLSHADER_PLACEHOLDER "vec4(0.0)"

typedef struct GLShaderElement {
   uint32 usage;
   uint32 usageIndex;
   uint32 mask;  /* x 1, y 2, z 4, w 8 */
   uint32 size;  /* component count minus one */
} GLShaderElement;

typedef struct GLShaderRegDecl {
   uint32 numElements;
   GLShaderElement elements[GLSHADER_MAX_ELEMENTS];
} GLShaderRegDecl;

typedef struct GLShaderSamplerDecl {
   Bool declared;
   uint32 textureType;  /* 2 2D, 3 Cube, 4 3D */
} GLShaderSamplerDecl;

typedef struct GLShaderDecls {
   GLShaderRegDecl inputs[GLSHADER_NUM_INPUTS];
   GLShaderRegDecl outputs[GLSHADER_NUM_OUTPUTS];
   GLShaderSamplerDecl samplers[GLSHADER_NUM_SAMPLERS];
} GLShaderDecls;

typedef struct GLShaderConstInfo {
   uint32 floatValues[256][4];  /* f32 bits, from definitions */
   int32 intValues[16][4];
   uint32 boolDefValues;        /* bit n: boolean n defined true */
   uint32 numFloatUsed;         /* highest float register used plus one */
   Bool floatRelative;
   uint32 floatUsed[8];         /* bit sets of 256 registers */
   uint32 intUsed, boolUsed;
   uint32 floatDefined[8];
   uint32 intDefined, boolDefined;
   uint32 helpers[4];           /* opcodes whose helper function is needed */
} GLShaderConstInfo;

/* What the translator needs to know of the host's GLSL compiler. */
typedef struct GLShaderTransCaps {
   /* "GL_ARB_draw_buffers", "GL_ATI_draw_buffers", "GL_ARB_shader_texture_lod",
    * "GL_ATI_shader_texture_lod", "GL_EXT_gpu_shader4": enabled in every shader. */
   Bool extensions[5];
   /* Level-of-detail probes: plain level lookup, core gradient, ARB gradient, "_ATI",
    * "dP". */
   Bool lodProbes[5];
   uint32 maxVaryingFloats;
} GLShaderTransCaps;

typedef struct GLShaderTransResult {
   uint32 shid;
   uint32 version;
   Bool supported;  /* FALSE: a version with no translation; the texts are empty */
   char *header;
   char *helper;
   GLShaderDecls decls;
   GLShaderConstInfo consts;
} GLShaderTransResult;

/* One element of the guest's vertex declaration. */
typedef struct GLShaderDeclElement {
   uint32 type;  /* vertex element type */
   uint32 method;
   uint32 usage;
   uint32 usageIndex;
} GLShaderDeclElement;

/* The part of a program key that BuildMain needs for one shader. */
typedef struct GLShaderLinkPart {
   uint32 numElements;
   GLShaderDeclElement elements[GLSHADER_MAX_DECL_ELEMENTS];
   uint32 numFloatRegs[3];  /* by shader type */
   uint32 boolMask[3];
   Bool fixedInput;         /* pixel: the vertex stage writes the fixed outputs */
   GLShaderRegDecl vsOutputs[GLSHADER_NUM_OUTPUTS];
} GLShaderLinkPart;

typedef struct GLShaderSampler {
   uint32 textureType;
   uint32 conversion;
   float gamma;
} GLShaderSampler;

/*
 * Translates a stream: tokens[0] is the version token, numWords the words after it.
 * FALSE (with a warning) for a version that is not a vertex or pixel shader of major
 * version 1 to 3; the result then holds empty texts and must not be linked.
 */
Bool GLShaderTrans_Translate(const GLShaderTransCaps *caps, GLShaderTransResult *result,
                             uint32 shid, uint32 shaderType, const uint32 *tokens,
                             uint32 numWords);
void GLShaderTrans_FreeResult(GLShaderTransResult *result);

char *GLShaderTrans_BuildMain(const GLShaderTransCaps *caps, uint32 version,
                              const GLShaderDecls *decls, const GLShaderConstInfo *consts,
                              const GLShaderLinkPart *part, float gamma,
                              Bool fixedFragment);
char *GLShaderTrans_BuildSamplerFunctions(const GLShaderSampler *samplers,
                                          uint32 shaderType);
void GLShaderTrans_SamplerName(char *buf, size_t size, uint32 sampler);
void GLShaderTrans_AttributeName(char *buf, size_t size, uint32 usage, uint32 usageIndex);

/* Once per process, when the first context is set up: the host renderer's quirks. */
void GLShaderTrans_ApplyRendererQuirks(void);

#ifdef __cplusplus
}
#endif

#endif /* GLSHADERTRANS_H */
