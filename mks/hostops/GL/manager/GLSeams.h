/*
 * What the draw path and the texture stages read of the GLSL programs (GLShader.cc
 * answers): the program for a draw's declarations, and the program's shaders, sampler
 * units and attribute map. Private to the manager.
 */
#ifndef GLSEAMS_H
#define GLSEAMS_H

#include "vm_basic_types.h"
#include "glUtil.h"

struct GLManager;
struct ManagerContext;
struct Context3D;
struct GLShaderProgram;
struct GLDrawDecl;

/* The program for the current shaders and these declarations; NULL when the draw uses
 * no shader. */
GLShaderProgram *GLShaderCreateProgram(GLManager *m, ManagerContext *c, Context3D *ctx,
                                       const GLDrawDecl *decls, uint32 count);
/* type 1 vertex, 2 pixel shader. */
Bool GLDraw_ProgramHasShader(const GLShaderProgram *program, uint32 type);
/* The unit of the stage's sampler, -1 when the program leaves it unused. */
int GLDraw_ProgramSamplerUnit(const GLShaderProgram *program, uint32 stage);
int GLDraw_ProgramMaxAttribute(const GLShaderProgram *program);
/* The declaration feeding a generic attribute, -1 none. */
int GLDraw_ProgramAttributeDecl(const GLShaderProgram *program, uint32 attribute);

#endif /* GLSEAMS_H */
