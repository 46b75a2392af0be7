/*
 * The host-GL questions the GL manager's lookups and the shader translator ask: whether
 * an extension is offered, the two bump-map capabilities, and a renderer-string test.
 * They are answered by the GL loader, which fills this record when it has loaded OpenGL;
 * until then (and for every empty slot) the answers are "no extension", "no bump-map
 * support" and "no match", so the lookups work without a GL context.
 *
 * The record is held by pointer and must outlive its installation.
 */
#ifndef GLHOST_H
#define GLHOST_H

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct GLHostQueries {
   const char *name;  /* for log lines */
   /* TRUE when the host OpenGL offers the named extension. Empty: none is offered. */
   Bool (*hasExtension)(const char *extension);
   /* Whether the host offers GL_NV_texture_shader2 and GL_ATI_envmap_bumpmap for
    * signed bump-map formats. Empty: neither. */
   void (*getBumpmapSupport)(Bool *nvTextureShader2, Bool *atiEnvmapBumpmap);
   /* TRUE when the host renderer string contains the text. Empty: never. */
   Bool (*rendererContains)(const char *text);
} GLHostQueries;

/* Installs the record (NULL restores the defaults); returns the previous one. */
const GLHostQueries *GLHost_SetQueries(const GLHostQueries *queries);

Bool GLHost_HasExtension(const char *extension);
void GLHost_GetBumpmapSupport(Bool *nvTextureShader2, Bool *atiEnvmapBumpmap);
Bool GLHost_RendererContains(const char *text);

#ifdef __cplusplus
}
#endif

#endif /* GLHOST_H */
