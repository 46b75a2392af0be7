/*
 * GLShader: the guest's shaders as GLSL programs, kept per GL manager context.
 *
 * A defined shader is a GLShaderRecord in its context's table of its type, translated
 * once (GLShaderTrans_Translate fills its header and helper texts). A draw with shaders
 * asks GLShaderCreateProgram for the program that fits the current shaders and the draw
 * (vertex declaration, bound textures, constants, output gamma): programs are cached on
 * the shaders that use them and built (main and sampler functions, compile, link) only
 * on a miss. A shader owns the programs in its list: destroying or redefining it
 * destroys them. A program whose build failed stays cached with object 0 and is never
 * drawn with.
 *
 * Shader type numbering is the guest's: 0 (unused), 1 vertex, 2 pixel. Every GL call
 * goes through the guarded wrappers; main thread only, no locking.
 */
#ifndef GLSHADER_H
#define GLSHADER_H

#include "GLShaderTrans.h"
#include "sparseArray.h"

struct GLManager;
struct ManagerContext;
struct Context3D;
struct GLShaderProgram;

#define GLSHADER_NUM_TYPES 3
#define GLSHADER_NUM_FLOAT_REGS 256
#define GLSHADER_NUM_INT_REGS 16
/* A guest vertex declaration element: type, method, usage, usage index, surface id,
 * offset, stride, range first, range last. */
#define GLSHADER_DECL_WORDS 9
#define GLSHADER_USAGE_POSITIONT 9

/* One defined shader, its context's table holding its own block. */
struct GLShaderRecord {
   GLShaderTransResult trans; /* id, version token, texts, tables, constant information */
   GLShaderProgram *programs; /* the programs that use this shader, newest first */
   uint32 numPrograms;
   /* The same programs oldest first with their key digests side by side, so that a
    * lookup compares digests in one run of memory instead of chasing the list. */
   GLShaderProgram **byAge;
   uint32 *digests;
   uint32 capacity;
   uint64 heldBytes; /* what the record counts against the manager's guest budget */
};

/* A context's constants of one shader type, as the guest set them. */
struct GLShaderConstBank {
   float floats[GLSHADER_NUM_FLOAT_REGS][4];
   int32 ints[GLSHADER_NUM_INT_REGS][4];
   uint32 boolMask;      /* bit n: boolean register n */
   uint32 numFloatRegs;  /* highest float register written with a change, plus one */
};

/* The shader layer's part of a manager context (ManagerContext.shader). */
struct GLShaderContext {
   int32 currentShader[GLSHADER_NUM_TYPES]; /* -1 none */
   SparseArray shaders[GLSHADER_NUM_TYPES]; /* GLShaderRecord by shader id */
   GLShaderConstBank constants[GLSHADER_NUM_TYPES];
   GLShaderProgram *currentProgram;
   GLShaderProgram *copyProgram; /* samples unit 0 at gl_TexCoord[0] */
   Bool initialised;             /* the tables exist */
};

/* The shader layer's part of the manager (GLManager.shader). */
struct GLShaderManager {
   /* extensions[], lodProbes[] and maxVaryingFloats as the translator takes them. */
   GLShaderTransCaps caps;
};

struct GLShaderProgramKey {
   int32 shaderIds[GLSHADER_NUM_TYPES];
   GLShaderSampler samplers[GLSHADER_NUM_SAMPLERS];
   uint32 numElements;
   GLShaderDeclElement elements[GLSHADER_MAX_DECL_ELEMENTS];
   uint32 numFloatRegs[GLSHADER_NUM_TYPES];
   uint32 boolMask[GLSHADER_NUM_TYPES];
   float outputGamma;
   Bool fixedFragment; /* a vertex shader and no pixel shader */
};

struct GLShaderProgram {
   /* What a lookup reads of every program it passes, on one cache line: the list links
    * and a digest of the key's parts that always take part in a match (shader ids,
    * output gamma, fixed-fragment flag). */
   GLShaderProgram *next[GLSHADER_NUM_TYPES]; /* in each shader's list */
   uint32 digest;
   GLShaderProgramKey key;
   uint32 object; /* the GL program object; 0 when the build failed */
   Bool checked;
   int32 locC, locFC, locI[16], locFI[16];
   int32 locPositionXForm;
   int32 locBumpEnvMat[16], locBumpEnvLScale[16], locBumpEnvLOffset[16];
   Bool samplerUsed[GLSHADER_NUM_SAMPLERS];
   int32 samplerUnit[GLSHADER_NUM_SAMPLERS];
   int32 highestSampler;              /* -1 none */
   int32 attributes[32];              /* declaration element per location, -1 none */
   int32 highestAttribute;            /* -1 none */
   /* What the match rule needs of the program's shaders: per type the boolean registers
    * the shader uses without defining them, and whether it addresses constants
    * relatively. */
   uint32 boolUse[GLSHADER_NUM_TYPES];
   Bool floatRelative[GLSHADER_NUM_TYPES];
};

/* Manager creation with shaders enabled: the five level-of-detail probes. */
void GLShader_ProbeLodFunctions(GLManager *m);
/* Context definition with shaders enabled: tables, copy program, one-time set-up. */
void GLShader_InitContext(GLManager *m, ManagerContext *c);
/* Context destruction: the copy program, every shader, the tables. */
void GLShader_DestroyContext(GLManager *m, ManagerContext *c);
/* Shader destruction and redefinition: the shader's programs and texts (the record's
 * slot stays; the caller marks it absent or translates into it again). */
void GLShader_DestroyShader(GLManager *m, ManagerContext *c, GLShaderRecord *shader);
/* The program for the current shaders and this draw; NULL when the draw uses no shader.
 * `decls` holds `count` elements of GLSHADER_DECL_WORDS words each. */
GLShaderProgram *GLShaderCreateProgram(GLManager *m, ManagerContext *c, const Context3D *ctx,
                                       const uint32 *decls, uint32 count);
/* Makes `p` current (NULL: none). TRUE for NULL, else whether it has a GL object. */
Bool GLShader_UseProgram(ManagerContext *c, GLShaderProgram *p);
Bool GLShader_CheckProgram(GLManager *m, ManagerContext *c, GLShaderProgram *p);
/* Loads the program's uniforms from the context's constants and state. */
void GLShader_UpdateUniforms(GLManager *m, ManagerContext *c, GLShaderProgram *p);
/* A program from fixed GLSL sources; with no context, nothing is logged and no sampler
 * or attribute is bound. */
GLShaderProgram *GLShaderCreateInternalProgram(GLManager *m, ManagerContext *c,
                                               const char *vertexSource,
                                               const char *fragmentSource);
void GLShader_DestroyProgram(GLShaderProgram *p, ManagerContext *c);
/* Whether the program fits the key (exposed for the tests). */
Bool GLShader_ProgramMatchesKey(const GLShaderProgram *p, const GLShaderProgramKey *key);
/* Samplers' uniforms to texture units, with the fallback past the image units. */
void GLShader_BindSamplers(GLManager *m, GLShaderProgram *p);

/* The fixed vertex stage of the internal programs. */
extern const char GLSHADER_FIXED_VERTEX_SOURCE[];

#endif /* GLSHADER_H */
