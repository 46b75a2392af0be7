/*
 * The state side of the guest's shader commands: the context's shader tables (each
 * definition translated once), the current shader per type, and the constant banks
 * the shader layer uploads at draw time. Without GLSL on the host they do nothing.
 */
#include "GLManagerInt.h"

#include <string.h>

#include <algorithm>

#include "GLState.h"
#include "log.h"

namespace {

/* The context of a shader command, or NULL: shaders off, a short command, no such
 * context, or a shader type outside 0 to 2 (warned). */
ManagerContext *
ShaderContext(GLManager *m, const char *op, uintptr_t a0, uintptr_t a1, uint32 minWords,
              uint32 typeWord)
{
   if (!m->shadersEnabled) {
      return nullptr;
   }
   ManagerContext *c = GLState_Context(m, op, a0, a1, minWords);
   if (c == nullptr || !c->shader.initialised) {
      return nullptr;
   }
   uint32 type = reinterpret_cast<const uint32 *>(a0)[typeWord];
   if (type >= GLSHADER_NUM_TYPES) {
      Warning("%s: bad shader type %u\n", op, type);
      return nullptr;
   }
   return c;
}

GLShaderRecord *
PresentShader(ManagerContext *c, uint32 type, uint32 id)
{
   return static_cast<GLShaderRecord *>(SparseArray_Get(&c->shader.shaders[type], id));
}

} // namespace

uintptr_t
GLManagerShaderDefine3d(GLManager *m, uintptr_t a0, uintptr_t a1, uintptr_t)
{
   static const char *op = "GLManagerShaderDefine3d";
   ManagerContext *c = ShaderContext(m, op, a0, a1, 4, 2);
   if (c == nullptr) {
      return 0;
   }
   const uint32 *w = reinterpret_cast<const uint32 *>(a0);
   uint32 id = w[1], type = w[2], bytes = w[3];
   // The table grows to id + 1 slots: a guest id is capped like context and surface ids.
   if (id >= CONTEXT3D_MAX_SHADER_ID) {
      Warning("%s: shader id %u is too large\n", op, id);
      return 0;
   }
   if (bytes < 4 || bytes / 4 > static_cast<uint32>(a1) - 4) {
      Warning("%s: %u bytes of tokens do not fit the command\n", op, bytes);
      return 0;
   }
   GLManager_MakeCurrent(m, c->id, TRUE);
   SparseArray *table = &c->shader.shaders[type];
   if (id >= SparseArray_Count(table)) {
      GLM_ALLOC_CHECK(SparseArray_SetCount(table, id + 1) ? table : nullptr);
   }
   GLShaderRecord *old = PresentShader(c, type, id);
   if (old != nullptr) {
      GLShader_DestroyShader(m, c, old);
      SparseArray_SetPresent(table, id, FALSE);
   }
   // The record and its texts count against what the guest may make the manager hold.
   if (!GLManager_Charge(m, sizeof(GLShaderRecord), op, "shader", id)) {
      return 0;
   }
   GLM_ALLOC_CHECK(SparseArray_SetPresent(table, id, TRUE) ? table : nullptr);
   GLShaderRecord *rec = PresentShader(c, type, id);
   rec->heldBytes = sizeof(GLShaderRecord);
   GLShaderTrans_Translate(&m->shader.caps, &rec->trans, id, type, w + 4, bytes / 4 - 1);
   uint64 texts = (rec->trans.header != nullptr ? strlen(rec->trans.header) + 1 : 0) +
                  (rec->trans.helper != nullptr ? strlen(rec->trans.helper) + 1 : 0);
   if (!GLManager_Charge(m, texts, op, "shader", id)) {
      GLShader_DestroyShader(m, c, rec);
      SparseArray_SetPresent(table, id, FALSE);
      return 0;
   }
   rec->heldBytes += texts;
   return 1;
}

uintptr_t
GLManagerShaderDestroy3d(GLManager *m, uintptr_t a0, uintptr_t a1, uintptr_t)
{
   ManagerContext *c = ShaderContext(m, "GLManagerShaderDestroy3d", a0, a1, 3, 2);
   if (c == nullptr) {
      return 0;
   }
   const uint32 *w = reinterpret_cast<const uint32 *>(a0);
   uint32 id = w[1], type = w[2];
   GLShaderRecord *rec = PresentShader(c, type, id);
   if (rec == nullptr) {
      return 0;
   }
   GLManager_MakeCurrent(m, c->id, TRUE);
   if (c->shader.currentShader[type] == (int32)id) {
      c->shader.currentShader[type] = -1;
   }
   GLShader_DestroyShader(m, c, rec);
   SparseArray_SetPresent(&c->shader.shaders[type], id, FALSE);
   return 1;
}

uintptr_t
GLManagerSetShader3d(GLManager *m, uintptr_t a0, uintptr_t a1, uintptr_t)
{
   ManagerContext *c = ShaderContext(m, "GLManagerSetShader3d", a0, a1, 3, 1);
   if (c == nullptr) {
      return 0;
   }
   const uint32 *w = reinterpret_cast<const uint32 *>(a0);
   uint32 type = w[1], id = w[2];
   GLManager_MakeCurrent(m, c->id, TRUE);
   // A shader that is not defined leaves the type without one.
   c->shader.currentShader[type] = -1;
   if (id != 0xFFFFFFFFu && PresentShader(c, type, id) != nullptr) {
      c->shader.currentShader[type] = (int32)id;
   }
   return 1;
}

uintptr_t
GLManagerSetShaderConst3d(GLManager *m, uintptr_t a0, uintptr_t a1, uintptr_t)
{
   static const char *op = "GLManagerSetShaderConst3d";
   ManagerContext *c = ShaderContext(m, op, a0, a1, 8, 2);
   if (c == nullptr) {
      return 0;
   }
   const uint32 *w = reinterpret_cast<const uint32 *>(a0);
   uint32 reg = w[1], type = w[2], ctype = w[3];
   const uint32 *values = w + 4;
   GLShaderConstBank &bank = c->shader.constants[type];
   switch (ctype) {
   case 0:
      if (reg >= GLSHADER_NUM_FLOAT_REGS) {
         break;
      }
      // Only a register that changes counts towards the registers a program uploads.
      if (memcmp(bank.floats[reg], values, sizeof bank.floats[reg]) != 0) {
         bank.numFloatRegs = std::max(bank.numFloatRegs, reg + 1);
      }
      memcpy(bank.floats[reg], values, sizeof bank.floats[reg]);
      return 1;
   case 1:
      if (reg >= GLSHADER_NUM_INT_REGS) {
         break;
      }
      memcpy(bank.ints[reg], values, sizeof bank.ints[reg]);
      return 1;
   case 2:
      if (reg >= 16) {
         break;
      }
      if (values[0] != 0) {
         bank.boolMask |= 1u << reg;
      } else {
         bank.boolMask &= ~(1u << reg);
      }
      return 1;
   default:
      Warning("%s: bad constant type %u\n", op, ctype);
      return 0;
   }
   Warning("%s: register %u of constant type %u is out of range\n", op, reg, ctype);
   return 0;
}
