/*
 * What the draw path takes from its neighbours in the manager: the GLSL programs and
 * the converting surface views. Each is declared here with a weak default in
 * GLSeams.cc that stands until the neighbour's own definition is linked: there is
 * never a program, and no view exists (a declaration needing one cannot be set up).
 * Private to the manager.
 */
#ifndef GLSEAMS_H
#define GLSEAMS_H

#include "vm_basic_types.h"
#include "glUtil.h"

struct GLManager;
struct ManagerContext;
struct Context3D;
struct GLShaderProgram;
struct GLSurface;
struct GLDrawDecl;

/* Programs: NULL when the draw uses no shader. */
GLShaderProgram *GLShaderCreateProgram(GLManager *m, ManagerContext *c, Context3D *ctx,
                                       const GLDrawDecl *decls, uint32 count);
Bool GLShader_UseProgram(ManagerContext *c, GLShaderProgram *program);
Bool GLShader_CheckProgram(GLManager *m, ManagerContext *c, GLShaderProgram *program);
void GLShader_UpdateUniforms(GLManager *m, ManagerContext *c, GLShaderProgram *program);
/* What the draw reads of a program. type 1 vertex, 2 pixel shader. */
Bool GLDraw_ProgramHasShader(const GLShaderProgram *program, uint32 type);
int GLDraw_ProgramSamplerUnit(const GLShaderProgram *program, uint32 stage);
int GLDraw_ProgramMaxAttribute(const GLShaderProgram *program);
/* The declaration feeding a generic attribute, -1 none. */
int GLDraw_ProgramAttributeDecl(const GLShaderProgram *program, uint32 attribute);

/* Converting views of a buffer surface: {type, offset, stride, parameter}. */
struct GLSurfaceViewKey {
   uint32 type, offset, stride, param;
};
const void *GLSurfaceView_VertexData(GLManager *m, ManagerContext *c, GLSurface *parent,
                                     const GLSurfaceViewKey *key, GLenum target,
                                     uint64 offset) __attribute__((weak));

#endif /* GLSEAMS_H */
