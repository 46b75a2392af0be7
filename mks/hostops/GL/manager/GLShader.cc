/*
 * GLSL programs: the guest's translated shaders completed for one draw's combination of
 * declaration, textures, constants and output gamma, compiled, linked and cached on the
 * shaders that use them.
 */
#include "GLShader.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "GLManagerInt.h"
#include "GLSeams.h"
#include "log.h"

// Builds a key from the current shaders, vertex declarations, textures, constants and gamma, then
// reuses a cached program that matches it or compiles and links a new one. A program sits on a
// list of each shader it was built from, so destroying a shader destroys its programs too. The
// context remembers which program is bound, and the uniform calls write to that one, so binding
// must come before sampler setup and before GLShader_UpdateUniforms. A program that fails to build
// is still returned, with object 0, and GLShader_UseProgram then answers FALSE.
const char GLSHADER_FIXED_VERTEX_SOURCE[] =
   "void main(void) {gl_Position = gl_Vertex;gl_TexCoord[0] = gl_MultiTexCoord0;}";

namespace {

// Five spellings of explicit texture sampling, tried in turn against the host compiler. The
// position in this table is the index into caps.lodProbes, so reordering entries changes the
// meaning of those results.
const char *const kLodProbes[5] = {
   "#extension GL_ATI_shader_texture_lod : enable\nuniform sampler2D S0;void main(void) "
   "{gl_FragColor = texture2DLod(S0, gl_TexCoord[0].xy, 0.0);}",
   "uniform sampler2D S0;void main(void) {gl_FragColor = texture2DGrad(S0, "
   "gl_TexCoord[0].xy,dFdx(gl_TexCoord[0].xy),dFdy(gl_TexCoord[0].xy));}",
   "#extension GL_ARB_shader_texture_lod : enable\nuniform sampler2D S0;void main(void) "
   "{gl_FragColor = texture2DGradARB(S0, gl_TexCoord[0].xy,dFdx(gl_TexCoord[0].xy),"
   "dFdy(gl_TexCoord[0].xy));}",
   "#extension GL_ATI_shader_texture_lod : enable\nuniform sampler2D S0;void main(void) "
   "{gl_FragColor = texture2D_ATI(S0, gl_TexCoord[0].xy,dFdx(gl_TexCoord[0].xy),"
   "dFdy(gl_TexCoord[0].xy));}",
   "#extension GL_ATI_shader_texture_lod : enable\nuniform sampler2D S0;void main(void) "
   "{gl_FragColor = texture2DdP(S0, gl_TexCoord[0].xy,dFdx(gl_TexCoord[0].xy),"
   "dFdy(gl_TexCoord[0].xy));}",
};

const char kCopyFragment[] =
   "uniform sampler2D S0;void main(void) {gl_FragColor = texture2D(S0, gl_TexCoord[0].xy);}";



// Word indices into a stage's state array or into the context's render states. Float values are
// stored there as raw bits and go through AsFloat.
const uint32 kTextureStateSurface = 1;
const uint32 kTextureStateBumpMat = 17; // 17 to 20
const uint32 kTextureStateGamma = 25;
const uint32 kTextureStateLumScale = 26;
const uint32 kTextureStateLumOffset = 27;
const uint32 kRenderStateOutputGamma = 65;

float
AsFloat(uint32 bits)
{
   // Copies the bits instead of converting the number, so 0x3F800000 becomes 1.0. memcpy avoids
   // the aliasing trouble of a pointer cast.
   float f;
   memcpy(&f, &bits, 4);
   return f;
}

GLShaderProgram *
NewProgram()
{
   // calloc zeroes the record, but 0 is a valid shader id, uniform location, texture unit and
   // declaration index, so those fields are then set to -1 to mean none.
   GLShaderProgram *p = static_cast<GLShaderProgram *>(calloc(1, sizeof(GLShaderProgram)));
   GLM_ALLOC_CHECK(p);
   for (int32 &id : p->key.shaderIds) {
      id = -1;
   }
   p->locC = p->locFC = p->locPositionXForm = -1;
   for (int i = 0; i < 16; i++) {
      p->locI[i] = p->locFI[i] = -1;
      p->locBumpEnvMat[i] = p->locBumpEnvLScale[i] = p->locBumpEnvLOffset[i] = -1;
   }
   for (int32 &u : p->samplerUnit) {
      u = -1;
   }
   p->highestSampler = -1;
   for (int32 &a : p->attributes) {
      a = -1;
   }
   p->highestAttribute = -1;
   return p;
}

// Looks up a shader record by type and id. A null context, an uninitialised one or the id -1 gives
// null, so callers can pass a key's ids without testing them first.
GLShaderRecord *
Shader(ManagerContext *c, uint32 type, int32 id)
{
   if (c == nullptr || !c->shader.initialised || type >= GLSHADER_NUM_TYPES || id < 0) {
      return nullptr;
   }
   return static_cast<GLShaderRecord *>(SparseArray_Get(&c->shader.shaders[type], (uint32)id));
}

GLhandleARB
NewObject(GLhandleARB h)
{
   return h == 0 ? 1 : h;
}

/* Compiles one stage from its texts; attaches it to the program when it compiles. */
Bool
BuildStage(GLhandleARB program, GLenum kind, const char *const *texts, int count,
           const char *where, Bool log)
{
   GLhandleARB sh = NewObject(VMGL_glCreateShaderObject(kind));
   VMGL_glShaderSource(sh, count, const_cast<const GLcharARB **>(texts), nullptr);
   VMGL_glCompileShader(sh);
   GLint ok = 0;
   VMGL_glGetObjectParameteriv(sh, GL_OBJECT_COMPILE_STATUS_ARB, &ok);
   if (!ok) {
      if (log) {
         GLUtil_LogInfoLog(sh, where, "Shader compile error");
      }
      VMGL_glDeleteObject(sh);
      return FALSE;
   }
   // Once attached, the shader object is kept alive by the program. Deleting it here merely flags
   // it, and GL frees it along with the program.
   VMGL_glAttachObject(program, sh);
   VMGL_glDeleteObject(sh);
   return TRUE;
}

Bool
Link(GLShaderProgram *p, const char *where, Bool log)
{
   VMGL_glLinkProgram(p->object);
   GLint ok = 0;
   VMGL_glGetObjectParameteriv(p->object, GL_OBJECT_LINK_STATUS_ARB, &ok);
   if (!ok) {
      if (log) {
         GLUtil_LogInfoLog(p->object, where, "Shader link error");
      }
      return FALSE;
   }
   return TRUE;
}

// Object 0 marks a failed program: GLShader_UseProgram reports FALSE for it and
// GLShader_DestroyProgram has no GL object left to delete.
void
DropObject(GLShaderProgram *p)
{
   VMGL_glDeleteObject(p->object);
   p->object = 0;
}

// Formats an indexed uniform name and looks it up; i = 3 with "I%d" asks for "I3". GL answers -1
// for a uniform the linked program does not use, and the upload code skips those.
GLint
Location(const GLShaderProgram *p, const char *fmt, int i)
{
   char name[48];
   snprintf(name, sizeof name, fmt, i);
   return VMGL_glGetUniformLocation(p->object, name);
}

/* The sampler record of stage i as the bound texture gives it. */
GLShaderSampler
SamplerFor(GLManager *m, const Context3D *ctx, uint32 i)
{
   // A stage without state or without a known surface keeps this default: a 2D texture, no
   // conversion and gamma 1.0. Empty stages therefore compare equal in the key.
   GLShaderSampler out = {2, 0, 1.0f};
   if (ctx == nullptr || i >= ctx->numStages || ctx->stages == nullptr) {
      return out;
   }
   const uint32 *stage = ctx->stages[i];
   GLSurface *s = GLSurface_Lookup(m, stage[kTextureStateSurface]);
   if (s == nullptr) {
      return out;
   }
   out.gamma = AsFloat(stage[kTextureStateGamma]);
   out.textureType = s->target == GL_TEXTURE_3D ? 4 : s->target == GL_TEXTURE_CUBE_MAP ? 3 : 2;
   switch (s->format) {
   case 27: out.conversion = 1; break;
   case 28: out.conversion = 2; break;
   case 29: out.conversion = 3; break;
   case 30: out.conversion = 4; break;
   case 31: out.conversion = 5; break;
   case 33: case 34: out.conversion = 9; break;
   case 35: case 36: out.conversion = 10; break;
   default: out.conversion = 0; break;
   }
   return out;
}

bool
SameSampler(const GLShaderSampler &a, const GLShaderSampler &b)
{
   // Gamma is compared by its bits. With a float comparison a NaN would never equal itself, and
   // the same state would build a new program at each draw.
   return a.textureType == b.textureType && a.conversion == b.conversion &&
          memcmp(&a.gamma, &b.gamma, sizeof a.gamma) == 0;
}

bool
SameElement(const GLShaderDeclElement &a, const GLShaderDeclElement &b)
{
   return a.type == b.type && a.method == b.method && a.usage == b.usage &&
          a.usageIndex == b.usageIndex;
}

// Uploads the float registers as one array. The count is what the shader names directly, raised to
// the key's register count when it indexes registers at run time. With 4 named registers, relative
// addressing and 20 registers in the key, 20 vectors are sent.
void
UploadFloatConstants(ManagerContext *c, GLShaderProgram *p, uint32 type, GLint location)
{
   const GLShaderRecord *r = Shader(c, type, p->key.shaderIds[type]);
   if (r == nullptr || location < 0) {
      return;
   }
   const GLShaderConstInfo &ci = r->trans.consts;
   uint32 count = ci.numFloatUsed;
   if (ci.floatRelative) {
      count = std::max(count, p->key.numFloatRegs[type]);
   }
   count = std::min<uint32>(count, GLSHADER_NUM_FLOAT_REGS);
   if (count == 0) {
      return;
   }
   float values[GLSHADER_NUM_FLOAT_REGS][4];
   // The context's values are copied first and the shader's own definitions laid over them, so a
   // register defined in the shader wins. Register 37 is tested at bit 5 of floatDefined[1].
   memcpy(values, c->shader.constants[type].floats, count * sizeof values[0]);
   for (uint32 n = 0; n < count; n++) {
      if ((ci.floatDefined[n / 32] >> (n % 32)) & 1) {
         memcpy(values[n], ci.floatValues[n], sizeof values[n]);
      }
   }
   VMGL_glUniform4fv(location, (GLsizei)count, &values[0][0]);
}

void
UploadIntConstants(ManagerContext *c, GLShaderProgram *p, uint32 type, const GLint *locations)
{
   const GLShaderRecord *r = Shader(c, type, p->key.shaderIds[type]);
   if (r == nullptr) {
      return;
   }
   // Registers the shader defines itself are left out. With intUsed 0b0111 and intDefined 0b0010
   // the result is 0b0101, so registers 0 and 2 are uploaded.
   uint32 wanted = r->trans.consts.intUsed & ~r->trans.consts.intDefined;
   for (uint32 n = 0; n < GLSHADER_NUM_INT_REGS; n++) {
      if (((wanted >> n) & 1) != 0 && locations[n] >= 0) {
         VMGL_glUniform4iv(locations[n], 1, c->shader.constants[type].ints[n]);
      }
   }
}

// Appends the program to the two parallel arrays that the cache lookup scans. The caller raises
// numPrograms afterwards, because the old count is the slot written here.
void
IndexAdd(GLShaderRecord *r, GLShaderProgram *p)
{
   if (r->numPrograms >= r->capacity) {
      uint32 cap = std::max<uint32>(8, r->capacity * 2);
      GLShaderProgram **byAge = static_cast<GLShaderProgram **>(
         realloc(r->byAge, cap * sizeof *byAge));
      GLM_ALLOC_CHECK(byAge);
      // Stored before the second realloc, since the old pointer is no longer valid once the first
      // has succeeded. The capacity changes when both arrays have grown: 8, 16, 32 and so on.
      r->byAge = byAge;
      uint32 *digests = static_cast<uint32 *>(realloc(r->digests, cap * sizeof *digests));
      GLM_ALLOC_CHECK(digests);
      r->digests = digests;
      r->capacity = cap;
   }
   r->byAge[r->numPrograms] = p;
   r->digests[r->numPrograms] = p->digest;
}

void
IndexRemove(GLShaderRecord *r, GLShaderProgram *p)
{
   for (uint32 i = 0; i < r->numPrograms && r->byAge != nullptr; i++) {
      if (r->byAge[i] == p) {
         // Closes the gap without disturbing the age order. Removing entry 1 of 5 moves 3 entries
         // down. numPrograms must still hold the old count here, so the caller lowers it
         // afterwards.
         memmove(&r->byAge[i], &r->byAge[i + 1], (r->numPrograms - i - 1) * sizeof *r->byAge);
         memmove(&r->digests[i], &r->digests[i + 1],
                 (r->numPrograms - i - 1) * sizeof *r->digests);
         return;
      }
   }
}

/* FNV-1a over the parts of a key that every match compares whole. */
uint32
Digest(const GLShaderProgramKey &k)
{
   // Samplers, declaration elements and constant state stay out of the digest, because a match
   // ignores the parts a program does not use. Mixing them in would give different digests to keys
   // that one program can serve, and the lookup would miss it.
   uint32 h = 2166136261u;
   auto mix = [&h](const void *p, size_t n) {
      const uint8 *b = static_cast<const uint8 *>(p);
      for (size_t i = 0; i < n; i++) {
         h = (h ^ b[i]) * 16777619u;
      }
   };
   mix(k.shaderIds, sizeof k.shaderIds);
   mix(&k.outputGamma, sizeof k.outputGamma);
   uint8 fixed = k.fixedFragment ? 1 : 0;
   mix(&fixed, 1);
   return h;
}

} // namespace

// Gives each sampler the program uses a texture unit and records it for the draw path. The program
// must be linked and current, since glUniform1i writes to the bound program.
void
GLShader_BindSamplers(GLManager *m, GLShaderProgram *p)
{
   int32 units = m->maxTextureImageUnits;
   int32 unitMap[GLSHADER_NUM_SAMPLERS];
   for (int32 i = 0; i < GLSHADER_NUM_SAMPLERS; i++) {
      unitMap[i] = i < units ? i : -1;
      p->samplerUsed[i] = FALSE;
      p->samplerUnit[i] = -1;
   }
   p->highestSampler = -1;
   for (int32 i = 0; i < GLSHADER_NUM_SAMPLERS; i++) {
      char name[16];
      GLShaderTrans_SamplerName(name, sizeof name, (uint32)i);
      GLint location = VMGL_glGetUniformLocation(p->object, name);
      if (location < 0) {
         continue;
      }
      int32 unit = i;
      if (i >= units) {
         // Past the image units (the vertex samplers): a free unit below, one whose own
         // sampler the program leaves unused first.
         unit = -1;
         // Searches downward from the highest unit. With 4 units and samplers 0, 1, 5 and 6 in
         // use, sampler 5 takes unit 3 and sampler 6 takes unit 2. Samplers below the unit count
         // were settled earlier in the ascending loop, so samplerUsed is already final for them.
         for (int32 j = std::min(i, units) - 1; j >= 0 && unit < 0; j--) {
            if (!p->samplerUsed[j] && unitMap[j] == j) {
               unit = j;
            }
         }
         for (int32 j = std::min(i, units) - 1; j >= 0 && unit < 0; j--) {
            if (unitMap[j] == j) {
               unit = j;
            }
         }
         if (unit < 0) {
            unit = i;
         }
      }
      VMGL_glUniform1i(location, unit);
      if (unit < GLSHADER_NUM_SAMPLERS) {
         // Marks the unit as taken so that a later sampler's search passes over it.
         unitMap[unit] = -1;
      }
      p->samplerUsed[i] = TRUE;
      p->samplerUnit[i] = unit;
      p->highestSampler = i;
   }
}

// Builds a program from two complete source texts, outside the shader lists and the cache. A null
// context means a trial build: errors are not logged and the program is neither bound nor given
// sampler units. The result is not null on failure; test its object for 0.
GLShaderProgram *
GLShaderCreateInternalProgram(GLManager *m, ManagerContext *c, const char *vertexSource,
                              const char *fragmentSource)
{
   static const char where[] = "GLShaderCreateInternalProgram";
   GLShaderProgram *p = NewProgram();
   p->object = NewObject(VMGL_glCreateProgramObject());
   Bool log = c != nullptr;
   if (!BuildStage(p->object, GL_VERTEX_SHADER_ARB, &vertexSource, 1, where, log) ||
       !BuildStage(p->object, GL_FRAGMENT_SHADER_ARB, &fragmentSource, 1, where, log) ||
       !Link(p, where, log)) {
      DropObject(p);
      return p;
   }
   if (c == nullptr) {
      return p;
   }
   GLShader_UseProgram(c, p);
   GLShader_BindSamplers(m, p);
   for (int i = 0; i < 32; i++) {
      char name[16];
      snprintf(name, sizeof name, "Attr%d", i);
      GLint at = VMGL_glGetAttribLocation(p->object, name);
      p->attributes[i] = at;
      if (at >= 0) {
         p->highestAttribute = i;
      }
   }
   return p;
}

void
GLShader_ProbeLodFunctions(GLManager *m)
{
   for (int i = 0; i < 5; i++) {
      GLShaderProgram *p =
         GLShaderCreateInternalProgram(m, nullptr, GLSHADER_FIXED_VERTEX_SOURCE, kLodProbes[i]);
      // A probe passes when its text both compiles and links. The null context keeps expected
      // failures out of the log and leaves the bound program alone.
      m->shader.caps.lodProbes[i] = p->object != 0;
      GLShader_DestroyProgram(p, nullptr);
   }
}

void
GLShader_InitContext(GLManager *m, ManagerContext *c)
{
   static Bool fboBound = FALSE;
   static Bool quirksApplied = FALSE;
   GLShaderContext &sc = c->shader;
   // Zeroing would leave shader id 0 selected, which is a valid id, so the loop below sets the
   // current shaders to -1.
   memset(&sc, 0, sizeof sc);
   for (uint32 t = 0; t < GLSHADER_NUM_TYPES; t++) {
      GLM_ALLOC_CHECK(SparseArray_Init(&sc.shaders[t], 8, sizeof(GLShaderRecord)) ? c
                                                                                   : nullptr);
      sc.currentShader[t] = -1;
   }
   sc.initialised = TRUE;
   sc.copyProgram =
      GLShaderCreateInternalProgram(m, c, GLSHADER_FIXED_VERTEX_SOURCE, kCopyFragment);
   GLShader_UseProgram(c, nullptr);
   // The flag is static and therefore shared by all contexts. It is set on success alone, so a
   // failed bind is tried again when the next context is initialised.
   if (!fboBound) {
      // The framebuffer layer's first bind is slow on some drivers: take it here.
      const Svga3dImageId none[3] = {{0xFFFFFFFFu, 0, 0}, {0xFFFFFFFFu, 0, 0},
                                     {0xFFFFFFFFu, 0, 0}};
      if (GLFBO_Bind(m, c, none, 0, 0, GL_FRAMEBUFFER_EXT) != nullptr) {
         fboBound = TRUE;
      } else {
         Warning("%s: Can't bind FBO\n", "GLShader_InitContext");
      }
      // Returns to the window's own framebuffer, whether or not the trial bind worked.
      VMGL_glBindFramebuffer(GL_FRAMEBUFFER_EXT, 0);
   }
   if (!quirksApplied) {
      quirksApplied = TRUE;
      GLShaderTrans_ApplyRendererQuirks();
   }
}

// Order matters here: programs and shaders go while the sparse arrays and the initialised flag
// still stand, because Shader() needs both to unlink a program. The arrays follow, and the flag is
// cleared last. A second call returns at once.
void
GLShader_DestroyContext(GLManager *m, ManagerContext *c)
{
   GLShaderContext &sc = c->shader;
   if (!sc.initialised) {
      return;
   }
   if (sc.copyProgram != nullptr) {
      GLShader_DestroyProgram(sc.copyProgram, c);
      sc.copyProgram = nullptr;
   }
   for (uint32 t = 0; t < GLSHADER_NUM_TYPES; t++) {
      uint32 count = SparseArray_Count(&sc.shaders[t]);
      for (uint32 id = 0; id < count; id++) {
         GLShaderRecord *r = Shader(c, t, (int32)id);
         if (r != nullptr) {
            GLShader_DestroyShader(m, c, r);
         }
      }
   }
   GLShader_UseProgram(c, nullptr);
   for (uint32 t = 0; t < GLSHADER_NUM_TYPES; t++) {
      SparseArray_Destroy(&sc.shaders[t]);
      sc.currentShader[t] = -1;
   }
   sc.initialised = FALSE;
}

// Releases what a record holds, including the programs built from it, but not the record's slot in
// the sparse array. The programs go first, since unlinking them uses byAge and digests.
void
GLShader_DestroyShader(GLManager *m, ManagerContext *c, GLShaderRecord *shader)
{
   GLManager_Uncharge(m, shader->heldBytes);
   shader->heldBytes = 0;
   // Each destruction unlinks the head; the count bounds a damaged list.
   for (uint32 guard = shader->numPrograms + 1; shader->programs != nullptr && guard > 0;
        guard--) {
      GLShader_DestroyProgram(shader->programs, c);
   }
   shader->programs = nullptr;
   shader->numPrograms = 0;
   free(shader->byAge);
   free(shader->digests);
   shader->byAge = nullptr;
   shader->digests = nullptr;
   shader->capacity = 0;
   GLShaderTrans_FreeResult(&shader->trans);
}

void
GLShader_DestroyProgram(GLShaderProgram *p, ManagerContext *c)
{
   if (p == nullptr) {
      return;
   }
   // Unbinds the program before freeing it. Otherwise currentProgram would dangle, and a new
   // program allocated at the same address would look already bound, so its bind would be skipped.
   if (c != nullptr && c->shader.currentProgram == p) {
      GLShader_UseProgram(c, nullptr);
   }
   for (uint32 t = 0; t < GLSHADER_NUM_TYPES; t++) {
      GLShaderRecord *r = Shader(c, t, p->key.shaderIds[t]);
      if (r == nullptr) {
         continue;
      }
      // Walks the links rather than the nodes, so removing the head needs no special case. A
      // program has a separate next pointer for each shader type because it can be on several
      // lists at once.
      for (GLShaderProgram **link = &r->programs; *link != nullptr; link = &(*link)->next[t]) {
         if (*link == p) {
            *link = p->next[t];
            IndexRemove(r, p);
            r->numPrograms--;
            break;
         }
      }
   }
   if (p->object != 0) {
      VMGL_glDeleteObject(p->object);
   }
   free(p);
}

// Skips the GL call when the program is already bound, so binds made directly through GL would
// leave this record stale. A failed program binds object 0 and returns FALSE; null selects fixed
// function and returns TRUE.
Bool
GLShader_UseProgram(ManagerContext *c, GLShaderProgram *p)
{
   if (p != c->shader.currentProgram) {
      VMGL_glUseProgramObject(p != nullptr ? p->object : 0);
      c->shader.currentProgram = p;
   }
   return p == nullptr || p->object != 0;
}

Bool
GLShader_CheckProgram(GLManager *, ManagerContext *, GLShaderProgram *p)
{
   p->checked = TRUE;
   return TRUE;
}

// Decides whether a built program can serve a new key. Shader ids, gamma and the fixed-fragment
// flag must be equal, while the rest is compared only where the program depends on it. A change to
// a texture or vertex element it never reads does not force a rebuild.
Bool
GLShader_ProgramMatchesKey(const GLShaderProgram *p, const GLShaderProgramKey *key)
{
   const GLShaderProgramKey &k = p->key;
   for (uint32 t = 0; t < GLSHADER_NUM_TYPES; t++) {
      if (k.shaderIds[t] != key->shaderIds[t]) {
         return FALSE;
      }
   }
   for (int32 i = 0; i <= p->highestSampler && i < GLSHADER_NUM_SAMPLERS; i++) {
      if (p->samplerUsed[i] && !SameSampler(k.samplers[i], key->samplers[i])) {
         return FALSE;
      }
   }
   for (int32 loc = 0; loc <= p->highestAttribute && loc < 32; loc++) {
      int32 e = p->attributes[loc];
      if (e < 0) {
         continue;
      }
      // The program stores element positions, so the same element must stand at the same index in
      // the new declaration. A declaration too short to contain it does not match.
      if ((uint32)e >= key->numElements || !SameElement(k.elements[e], key->elements[e])) {
         return FALSE;
      }
   }
   if (memcmp(&k.outputGamma, &key->outputGamma, sizeof k.outputGamma) != 0 ||
       k.fixedFragment != key->fixedFragment) {
      return FALSE;
   }
   for (uint32 t = 0; t < GLSHADER_NUM_TYPES; t++) {
      if (k.shaderIds[t] < 0) {
         continue;
      }
      // Only booleans the shader reads and does not define count. Masks 0b0101 and 0b0111 differ
      // in bit 1, so with boolUse 0b0001 the program still matches.
      if (((k.boolMask[t] ^ key->boolMask[t]) & p->boolUse[t]) != 0) {
         return FALSE;
      }
      // A program built for 20 registers can serve a key with 12 but not one with 30, and this
      // matters only if the shader indexes its float registers at run time.
      if (p->floatRelative[t] && k.numFloatRegs[t] < key->numFloatRegs[t]) {
         return FALSE;
      }
   }
   return TRUE;
}

// Returns the program for this draw, cached or new, or null when neither a vertex nor a pixel
// shader applies. A new program is left bound; a cached one is not, so the caller still has to
// bind it.
GLShaderProgram *
GLShaderCreateProgram(GLManager *m, ManagerContext *c, const Context3D *ctx,
                      const uint32 *decls, uint32 count)
{
   static const char where[] = "GLShaderCreateProgram";
   if (!c->shader.initialised) {
      return nullptr;
   }
   GLShaderProgramKey key;
   memset(&key, 0, sizeof key);
   GLShaderRecord *shaders[GLSHADER_NUM_TYPES];
   for (uint32 t = 0; t < GLSHADER_NUM_TYPES; t++) {
      key.shaderIds[t] = c->shader.currentShader[t];
   }
   for (uint32 i = 0; i < count && decls != nullptr; i++) {
      if (decls[i * GLSHADER_DECL_WORDS + 2] == GLSHADER_USAGE_POSITIONT) {
         key.shaderIds[1] = -1; // pre-transformed vertices skip the vertex shader
         break;
      }
   }
   for (uint32 t = 0; t < GLSHADER_NUM_TYPES; t++) {
      shaders[t] = Shader(c, t, key.shaderIds[t]);
      if (shaders[t] == nullptr) {
         // An id whose record does not exist counts as no shader, which keeps the key in step with
         // the shaders array. The test below then guarantees at least one record for the search.
         key.shaderIds[t] = -1;
      }
   }
   if (key.shaderIds[1] < 0 && key.shaderIds[2] < 0) {
      return nullptr;
   }
   // Elements beyond GLSHADER_MAX_DECL_ELEMENTS are dropped. Of each record's words the first four
   // enter the key, so a change in the others does not lead to a new program.
   key.numElements = decls != nullptr ? std::min<uint32>(count, GLSHADER_MAX_DECL_ELEMENTS) : 0;
   for (uint32 i = 0; i < key.numElements; i++) {
      const uint32 *d = decls + i * GLSHADER_DECL_WORDS;
      key.elements[i] = {d[0], d[1], d[2], d[3]};
   }
   for (uint32 t = 0; t < GLSHADER_NUM_TYPES; t++) {
      key.numFloatRegs[t] = c->shader.constants[t].numFloatRegs;
      key.boolMask[t] = c->shader.constants[t].boolMask;
   }
   key.outputGamma = ctx != nullptr ? AsFloat(ctx->renderStates[kRenderStateOutputGamma]) : 0.0f;
   key.fixedFragment = key.shaderIds[1] >= 0 && key.shaderIds[2] < 0;
   for (uint32 i = 0; i < GLSHADER_NUM_SAMPLERS; i++) {
      key.samplers[i] = SamplerFor(m, ctx, i);
   }

   uint32 digest = Digest(key);
   GLShaderProgram *cur = c->shader.currentProgram;
   // Consecutive draws often share their state, so the bound program is tried before the search.
   // The cheap digest test comes first, and the full comparison guards against two keys with equal
   // digests.
   if (cur != nullptr && cur->digest == digest && GLShader_ProgramMatchesKey(cur, &key)) {
      return cur;
   }
   // A matching program is on the list of every shader in the key, so searching one list is
   // enough. If the vertex shader has 40 programs and the pixel shader 3, only those 3 are looked
   // at.
   int32 shortest = -1;
   for (uint32 t = 0; t < GLSHADER_NUM_TYPES; t++) {
      if (shaders[t] != nullptr &&
          (shortest < 0 || shaders[t]->numPrograms < shaders[shortest]->numPrograms)) {
         shortest = (int32)t;
      }
   }
   // Newest first, as the list runs.
   const GLShaderRecord *in = shaders[shortest];
   for (uint32 i = in->numPrograms; i-- > 0;) {
      if (in->digests[i] == digest && GLShader_ProgramMatchesKey(in->byAge[i], &key)) {
         return in->byAge[i];
      }
   }

   GLShaderProgram *p = NewProgram();
   p->key = key;
   p->digest = digest;
   p->object = NewObject(VMGL_glCreateProgramObject());
   // Gathers what the fragment stage needs to know. The loop reaches type 1 before type 2, so the
   // vertex shader's outputs are already in it when the pixel shader is built.
   GLShaderLinkPart pixel;
   memset(&pixel, 0, sizeof pixel);
   pixel.fixedInput = TRUE;
   memcpy(pixel.numFloatRegs, key.numFloatRegs, sizeof pixel.numFloatRegs);
   memcpy(pixel.boolMask, key.boolMask, sizeof pixel.boolMask);
   const GLShaderTransCaps *caps = &m->shader.caps;
   for (uint32 t = 0; t < GLSHADER_NUM_TYPES; t++) {
      GLShaderRecord *r = shaders[t];
      if (r == nullptr) {
         continue;
      }
      p->next[t] = r->programs;
      // The program joins the lists before it is compiled. If the build fails, later draws find
      // the failed entry instead of compiling the same combination again. It becomes the head of
      // the list but the tail of the index.
      r->programs = p;
      IndexAdd(r, p);
      r->numPrograms++;
      const GLShaderTransResult &tr = r->trans;
      // Kept on the program so that a match can tell which boolean registers affect it without
      // looking up the shader records.
      p->boolUse[t] = tr.consts.boolUsed & ~tr.consts.boolDefined;
      p->floatRelative[t] = tr.consts.floatRelative;
      GLShaderLinkPart part;
      GLenum kind;
      if (t == 1) {
         memset(&part, 0, sizeof part);
         part.numElements = key.numElements;
         memcpy(part.elements, key.elements, sizeof part.elements);
         memcpy(part.numFloatRegs, key.numFloatRegs, sizeof part.numFloatRegs);
         memcpy(part.boolMask, key.boolMask, sizeof part.boolMask);
         memcpy(pixel.vsOutputs, tr.decls.outputs, sizeof pixel.vsOutputs);
         // Takes the major version from the second byte: 0x0300 gives 3 and clears fixedInput,
         // while 0x0200 gives 2 and keeps it.
         if (((tr.version >> 8) & 0xFF) > 2) {
            pixel.fixedInput = FALSE;
         }
         kind = GL_VERTEX_SHADER_ARB;
      } else {
         part = pixel;
         kind = GL_FRAGMENT_SHADER_ARB;
      }
      if (!tr.supported || tr.header == nullptr || tr.helper == nullptr) {
         continue; // nothing to compile: the program goes on without this stage
      }
      char *mainText = GLShaderTrans_BuildMain(caps, tr.version, &tr.decls, &tr.consts, &part,
                                               key.outputGamma, key.fixedFragment);
      char *samplerText = GLShaderTrans_BuildSamplerFunctions(key.samplers, t);
      // GL joins the four texts in this order. They are passed without lengths and so must be
      // terminated strings, which is why a null text is replaced by an empty one.
      const char *texts[4] = {tr.header, mainText != nullptr ? mainText : "",
                              samplerText != nullptr ? samplerText : "", tr.helper};
      BuildStage(p->object, kind, texts, 4, where, TRUE);
      // glShaderSource has copied the texts by now, so both buffers can go.
      free(mainText);
      free(samplerText);
   }
   if (!Link(p, where, TRUE)) {
      Warning("GLShader: Failed to create shader program.\n");
      DropObject(p);
      return p;
   }
   // Bound before the sampler units are set, as those are uniforms of the current program.
   GLShader_UseProgram(c, p);
   GLShader_BindSamplers(m, p);
   p->locPositionXForm = VMGL_glGetUniformLocation(p->object, "PositionXForm");
   for (int i = 0; i < 16; i++) {
      p->locBumpEnvMat[i] = Location(p, "BumpEnvMat[%d]", i);
      p->locBumpEnvLScale[i] = Location(p, "BumpEnvLScale[%d]", i);
      p->locBumpEnvLOffset[i] = Location(p, "BumpEnvLOffset[%d]", i);
   }
   // The location of element 0 stands for the whole array, which UploadFloatConstants sends in one
   // call. The integer registers are separate uniforms and need a location each.
   p->locC = VMGL_glGetUniformLocation(p->object, "C[0]");
   p->locFC = VMGL_glGetUniformLocation(p->object, "FC[0]");
   for (int i = 0; i < 16; i++) {
      p->locI[i] = Location(p, "I%d", i);
      p->locFI[i] = Location(p, "FI%d", i);
   }
   const GLShaderRecord *vs = shaders[1];
   // Without a vertex shader there are no generic attributes to map, so highestAttribute stays -1
   // and the program is complete.
   if (vs == nullptr) {
      return p;
   }
   // Maps each attribute location to the declaration element that feeds it, by usage and usage
   // index. If an input sits at location 5 and element 2 is the first to match it, attributes[5]
   // becomes 2. Inputs that the linker removed or that no element feeds stay at -1.
   for (const GLShaderRegDecl &reg : vs->trans.decls.inputs) {
      for (uint32 e = 0; e < reg.numElements && e < GLSHADER_MAX_ELEMENTS; e++) {
         char name[64];
         GLShaderTrans_AttributeName(name, sizeof name, reg.elements[e].usage,
                                     reg.elements[e].usageIndex);
         if (name[0] == '\0') {
            continue;
         }
         GLint loc = VMGL_glGetAttribLocation(p->object, name);
         if (loc < 0 || loc >= 32 || key.numElements == 0) {
            continue;
         }
         for (uint32 k = 0; k < key.numElements; k++) {
            if (key.elements[k].usage == reg.elements[e].usage &&
                key.elements[k].usageIndex == reg.elements[e].usageIndex) {
               p->attributes[loc] = (int32)k;
               p->highestAttribute = std::max(p->highestAttribute, (int32)loc);
               break;
            }
         }
      }
   }
   // A vertex shader that no declaration element feeds cannot draw, so the program is turned into
   // a failed one. It stays on its shaders' lists.
   if (p->highestAttribute < 0) {
      Warning("GLShader: Failed to create shader program.\n");
      GLShader_UseProgram(c, nullptr); // the object goes: leave nothing current on it
      DropObject(p);
   }
   return p;
}

// Sends the per-draw state to the program, which must already be bound because the glUniform calls
// act on the current one. Stages without a shader are skipped.
void
GLShader_UpdateUniforms(GLManager *, ManagerContext *c, GLShaderProgram *p)
{
   const Context3D *ctx = &c->renderState;
   if (p->key.shaderIds[1] >= 0) {
      // The matrix is stored by columns. Applied to (x, y, z, w) it negates y and turns z into 2z
      // - w, so depths 0 to w become -w to w, the range GL clips against.
      float xform[16] = {1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 2, 0, 0, 0, -1, 1};
      // Half a pixel: the guest samples pixel centres where GL has pixel corners.
      if (ctx->viewport.w != 0) {
         xform[12] += 0.5f / (float)ctx->viewport.w;
      }
      if (ctx->viewport.h != 0) {
         xform[13] += 0.5f / (float)ctx->viewport.h;
      }
      if (p->locPositionXForm >= 0) {
         VMGL_glUniformMatrix4fv(p->locPositionXForm, 1, GL_FALSE, xform);
      }
      UploadFloatConstants(c, p, 1, p->locC);
      UploadIntConstants(c, p, 1, p->locI);
   }
   if (p->key.shaderIds[2] >= 0) {
      // The limit of 16 is the size of the location arrays. A context may have fewer stages, or
      // none allocated.
      for (uint32 i = 0; i < 16 && i < ctx->numStages && ctx->stages != nullptr; i++) {
         const uint32 *stage = ctx->stages[i];
         if (p->locBumpEnvMat[i] >= 0) {
            float mat[4];
            for (int k = 0; k < 4; k++) {
               // Four consecutive state words, 17 to 20, form the 2x2 matrix; with GL_FALSE the
               // first two make its first column.
               mat[k] = AsFloat(stage[kTextureStateBumpMat + k]);
            }
            VMGL_glUniformMatrix2fv(p->locBumpEnvMat[i], 1, GL_FALSE, mat);
         }
         if (p->locBumpEnvLScale[i] >= 0) {
            VMGL_glUniform1f(p->locBumpEnvLScale[i], AsFloat(stage[kTextureStateLumScale]));
         }
         if (p->locBumpEnvLOffset[i] >= 0) {
            VMGL_glUniform1f(p->locBumpEnvLOffset[i], AsFloat(stage[kTextureStateLumOffset]));
         }
      }
      UploadFloatConstants(c, p, 2, p->locFC);
      UploadIntConstants(c, p, 2, p->locFI);
   }
}

/*
 * The draw path's view of programs (its seams): the same lookup over its declaration
 * records, and what it reads of a program. They live here so that linking the program
 * layer brings them along.
 */
static_assert(sizeof(GLDrawDecl) == GLSHADER_DECL_WORDS * sizeof(uint32),
              "a declaration record is nine words");

// Overload for the draw path. The casts select the version that takes plain words, and they depend
// on the size check above: a record of another size would shift each declaration after the first.
GLShaderProgram *
GLShaderCreateProgram(GLManager *m, ManagerContext *c, Context3D *ctx, const GLDrawDecl *decls,
                      uint32 count)
{
   return GLShaderCreateProgram(m, c, static_cast<const Context3D *>(ctx),
                                reinterpret_cast<const uint32 *>(decls), count);
}

// Answers from the program's key, not from the context's current shaders. A draw with
// pre-transformed vertices thus reports no vertex shader even while one is selected.
Bool
GLDraw_ProgramHasShader(const GLShaderProgram *p, uint32 type)
{
   return p != nullptr && type < GLSHADER_NUM_TYPES && p->key.shaderIds[type] >= 0;
}

/* The unit a stage's texture goes to; -1 for a stage whose sampler the program leaves
 * unused, so that no two stages share a unit. */
int
GLDraw_ProgramSamplerUnit(const GLShaderProgram *p, uint32 stage)
{
   if (p == nullptr || stage >= GLSHADER_NUM_SAMPLERS || !p->samplerUsed[stage]) {
      return -1;
   }
   return p->samplerUnit[stage];
}

// The highest location that a declaration feeds, so a caller's loop must include it; -1 means no
// program or nothing fed.
int
GLDraw_ProgramMaxAttribute(const GLShaderProgram *p)
{
   return p != nullptr ? p->highestAttribute : -1;
}

int
GLDraw_ProgramAttributeDecl(const GLShaderProgram *p, uint32 attribute)
{
   // Locations from 32 up lie outside the map and are answered as unfed, like a null program.
   return p != nullptr && attribute < 32 ? p->attributes[attribute] : -1;
}
