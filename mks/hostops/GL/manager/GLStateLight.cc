/*
 * The GL manager's fixed-function lighting state: material, lights and their switches,
 * and the user clip planes.
 */
#include "GLManagerInt.h"

#include <math.h>
#include <string.h>

#include "GLMap.h"
#include "GLState.h"
#include "log.h"

namespace {

/* Light record words. */
enum {
   LIGHT_TYPE = 0,
   LIGHT_WORLD = 1,
   LIGHT_DIFFUSE = 2,
   LIGHT_SPECULAR = 6,
   LIGHT_AMBIENT = 10,
   LIGHT_POSITION = 14,
   LIGHT_DIRECTION = 18,
   LIGHT_FALLOFF = 23,
   LIGHT_ATTENUATION0 = 24,
   LIGHT_THETA = 27,
   LIGHT_PHI = 28,
};

void
Floats(const uint32 *words, float *out, int n)
{
   memcpy(out, words, n * sizeof(float));
}

/* The stored light of a command's index, or NULL with the warning: the context keeps
 * exactly its configured number of lights. */
const Context3DLight *
StoredLight(const char *op, const Context3D *ctx, uint32 index)
{
   if (index >= ctx->numLights) {
      Warning("%s: light %u is beyond the context's %u lights\n", op, index, ctx->numLights);
      return nullptr;
   }
   return &ctx->lights[index];
}

GLenum
HostLight(const GLManager *m, uint32 index)
{
   // More guest lights than the host has share the host's last one.
   return GlMapLight(index, m->maxLights > 0 ? (uint32)m->maxLights : 1);
}

GLenum
MaterialFace(uint32 face)
{
   uint32 f = GlMapFace(face);
   return f == GLMAP_NO_FACE ? GL_FRONT_AND_BACK : f;
}

/* Makes the view matrix the model-view one, so that what follows is in world space. */
void
PushViewMatrix(const Context3D *ctx)
{
   VMGL_glMatrixMode(GL_MODELVIEW);
   VMGL_glPushMatrix();
   VMGL_glLoadMatrixf(ctx->transforms[2]);
}

} // namespace

uintptr_t
GLManagerSetMaterial3d(GLManager *m, uintptr_t a0, uintptr_t a1, uintptr_t)
{
   ManagerContext *c = GLState_Context(m, "GLManagerSetMaterial3d", a0, a1, 19);
   if (c == nullptr) {
      return 0;
   }
   Context3D_SetMaterial(&c->renderState, reinterpret_cast<const Context3DCmdSetMaterial *>(a0));
   GLManager_MakeCurrent(m, c->id, TRUE);
   const Context3DMaterial &mat = c->renderState.material;
   GLenum face = MaterialFace(mat.face);
   VMGL_glMaterialfv(face, GL_AMBIENT, mat.values.ambient);
   VMGL_glMaterialfv(face, GL_DIFFUSE, mat.values.diffuse);
   VMGL_glMaterialfv(face, GL_SPECULAR, mat.values.specular);
   VMGL_glMaterialfv(face, GL_EMISSION, mat.values.emissive);
   float shininess = mat.values.shininess;
   VMGL_glMaterialf(face, GL_SHININESS, shininess > 128.0f ? 128.0f : shininess);
   return 1;
}

uintptr_t
GLManagerSetLightData3d(GLManager *m, uintptr_t a0, uintptr_t a1, uintptr_t)
{
   static const char *op = "GLManagerSetLightData3d";
   ManagerContext *c = GLState_Context(m, op, a0, a1, 2 + CONTEXT3D_LIGHT_WORDS);
   if (c == nullptr) {
      return 0;
   }
   const Context3DCmdSetLightData *cmd = reinterpret_cast<const Context3DCmdSetLightData *>(a0);
   Context3D *ctx = &c->renderState;
   if (StoredLight(op, ctx, cmd->index) == nullptr) {
      return 0;
   }
   Context3D_SetLightData(ctx, cmd);
   GLManager_MakeCurrent(m, c->id, TRUE);
   GLenum light = HostLight(m, cmd->index);
   const uint32 *d = ctx->lights[cmd->index].data;
   float v[4];
   Floats(d + LIGHT_AMBIENT, v, 4);
   VMGL_glLightfv(light, GL_AMBIENT, v);
   Floats(d + LIGHT_SPECULAR, v, 4);
   VMGL_glLightfv(light, GL_SPECULAR, v);
   Floats(d + LIGHT_DIFFUSE, v, 4);
   VMGL_glLightfv(light, GL_DIFFUSE, v);
   uint32 type = d[LIGHT_TYPE];
   if (type != 4) {
      static const GLenum att[3] = {GL_CONSTANT_ATTENUATION, GL_LINEAR_ATTENUATION,
                                    GL_QUADRATIC_ATTENUATION};
      for (int i = 0; i < 3; i++) {
         VMGL_glLightf(light, att[i], GLState_Float(d[LIGHT_ATTENUATION0 + i]));
      }
   }
   bool world = d[LIGHT_WORLD] != 0;
   if (world) {
      PushViewMatrix(ctx);
   }
   float position[4] = {0.0f, 0.0f, 1.0f, 0.0f};
   float direction[4] = {0.0f, 0.0f, -1.0f, 0.0f};
   float exponent = 0.0f, cutoff = 180.0f;
   float falloff = GLState_Float(d[LIGHT_FALLOFF]);
   float theta = GLState_Float(d[LIGHT_THETA]);
   float phi = GLState_Float(d[LIGHT_PHI]);
   switch (type) {
   case 1:
      Floats(d + LIGHT_POSITION, position, 4);
      break;
   case 2:
      Floats(d + LIGHT_POSITION, position, 4);
      Floats(d + LIGHT_DIRECTION, direction, 4);
      exponent = falloff;
      cutoff = phi;
      break;
   case 3: {
      Floats(d + LIGHT_POSITION, position, 4);
      Floats(d + LIGHT_DIRECTION, direction, 4);
      // phi and theta are full cone angles in radians; GL wants the half angle in degrees.
      cutoff = (float)(phi * 28.64788975654116);
      if (theta != phi && falloff >= 0.1f) {
         // The exponent at which the intensity halfway through the penumbra, as the
         // falloff weights it, is one half.
         double outer = cos(phi / 2.0), inner = cos(theta / 2.0);
         float a = (float)acos(outer + (inner - outer) * pow(0.5, 1.0 / falloff));
         exponent = (float)(log(0.5) / log(cos((double)a)));
      }
      break;
   }
   case 4: {
      Floats(d + LIGHT_DIRECTION, position, 3);
      position[3] = 0.0f;
      // The guest's direction is where the light goes; GL's w = 0 position is where it
      // comes from. Coordinate type 2 already has the other handedness.
      if (ctx->renderStates[44] != 2) {
         for (int i = 0; i < 3; i++) {
            position[i] = -position[i];
         }
      }
      break;
   }
   default:
      break;
   }
   VMGL_glLightf(light, GL_SPOT_EXPONENT, exponent);
   VMGL_glLightf(light, GL_SPOT_CUTOFF, cutoff);
   VMGL_glLightfv(light, GL_POSITION, position);
   VMGL_glLightfv(light, GL_SPOT_DIRECTION, direction);
   if (world) {
      VMGL_glPopMatrix();
   }
   return 1;
}

uintptr_t
GLManagerSetLightEnabled3d(GLManager *m, uintptr_t a0, uintptr_t a1, uintptr_t)
{
   static const char *op = "GLManagerSetLightEnabled3d";
   ManagerContext *c = GLState_Context(m, op, a0, a1, 3);
   if (c == nullptr) {
      return 0;
   }
   const Context3DCmdSetLightEnabled *cmd =
      reinterpret_cast<const Context3DCmdSetLightEnabled *>(a0);
   Context3D *ctx = &c->renderState;
   if (StoredLight(op, ctx, cmd->index) == nullptr) {
      return 0;
   }
   Context3D_SetLightEnabled(ctx, cmd);
   GLManager_MakeCurrent(m, c->id, TRUE);
   GLenum light = HostLight(m, cmd->index);
   if (ctx->lights[cmd->index].enabled != 0) {
      VMGL_glEnable(light);
   } else {
      VMGL_glDisable(light);
   }
   return 1;
}

uintptr_t
GLManagerSetClipPlane3d(GLManager *m, uintptr_t a0, uintptr_t a1, uintptr_t)
{
   ManagerContext *c = GLState_Context(m, "GLManagerSetClipPlane3d", a0, a1, 6);
   if (c == nullptr) {
      return 0;
   }
   const Context3DCmdSetClipPlane *cmd = reinterpret_cast<const Context3DCmdSetClipPlane *>(a0);
   Context3D *ctx = &c->renderState;
   Context3D_SetClipPlane(ctx, cmd);
   GLManager_MakeCurrent(m, c->id, TRUE);
   // The guest gives planes in world space: GL takes them through the model-view matrix.
   PushViewMatrix(ctx);
   const GLdouble plane[4] = {cmd->plane[0], cmd->plane[1], cmd->plane[2], cmd->plane[3]};
   VMGL_glClipPlane(GlMapClipPlane(cmd->index), plane);
   VMGL_glPopMatrix();
   return 1;
}
