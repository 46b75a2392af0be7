/*
 * The fixed-function texture stages: the guest's cascade of texture stages (bound
 * surface, colour and alpha operations, address modes, filters, border colour, texture
 * transform, coordinate generation, level of detail) mapped onto the host's texture
 * units. Setting texture state records it in the context's Context3D and sends what
 * changed; the draw path maps stages to units and applies what is pending before every
 * draw, and builds the GL_COMBINE environments of the stages' operations.
 *
 * Stage state comes from the guest: stage numbers, state names and values are checked
 * against the stored stages before use. Private to the manager's directory.
 */
#ifndef GLTEXSTAGE_H
#define GLTEXSTAGE_H

#include "vm_basic_types.h"
#include "glUtil.h"

struct GLManager;
struct ManagerContext;
struct Context3D;
struct GLShaderProgram;

/* Stages beyond this are stored but never sent to GL. */
#define GLTEXSTAGE_MAX_STAGES 20

/* Stage dirty bits. */
enum {
   GLTEXSTAGE_DIRTY = 0x001,      // the stage needs attention
   GLTEXSTAGE_HAS_SURFACE = 0x002,
   GLTEXSTAGE_BINDING = 0x004,
   GLTEXSTAGE_ALPHA_ARGS = 0x008, // combiners: rebuilt at every fixed-function draw
   GLTEXSTAGE_COLOUR_OPS = 0x010,
   GLTEXSTAGE_ADDRESS = 0x020,
   GLTEXSTAGE_FILTERS = 0x040,
   GLTEXSTAGE_BORDER = 0x080,
   GLTEXSTAGE_MATRIX = 0x100,
   GLTEXSTAGE_TEXGEN = 0x200,
   GLTEXSTAGE_BUMP = 0x400,
   GLTEXSTAGE_LOD = 0x800,
};

/* One context's stage bookkeeping (a member of ManagerContext, zeroed at definition:
 * the unit map is filled on first use). */
struct GLTexStageContext {
   Bool unitsKnown;
   uint32 stageDirty[GLTEXSTAGE_MAX_STAGES];
   int unitMap[GLTEXSTAGE_MAX_STAGES]; // stage to texture image unit, -1 none
};

/* Operation slot 12: words {context id}, then {stage, state, value} triples. */
uintptr_t GLManagerSetTextureState3d(GLManager *m, const uint32 *words, uint32 nwords);

/* Before a draw: every stage's unit (the program's sampler unit when a program is
 * given, else the stage number while the host has the unit); a stage whose unit
 * changes is marked wholly dirty. Clears the dirty words otherwise. */
void GLManager_MapTextureUnits(GLManager *m, ManagerContext *c, Context3D *ctx,
                               const GLShaderProgram *program);
/* Sends the stages marked in dirty (count words) to GL; count 0, dirty NULL or the
 * context's restageAll processes every stage with every bit and clears restageAll. */
void GLManager_ApplyTextureStages(GLManager *m, ManagerContext *c, Context3D *ctx,
                                  uint32 count, const uint32 *dirty);
/* The GL_COMBINE environments of the stages' colour and alpha operations (draws
 * without a pixel shader). */
void GLManager_ApplyCombiners(GLManager *m, ManagerContext *c, Context3D *ctx);
/* The GL target of the stage's surface in the current context, GL_TEXTURE_2D when the
 * stage has no defined surface. */
GLenum GLManager_StageTarget(GLManager *m, uint32 stage);

#endif /* GLTEXSTAGE_H */
