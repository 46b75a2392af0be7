/*
 * The weak defaults of GLSeams.h: what drawing does while the GLSL programs are not
 * linked in.
 */
#include "GLSeams.h"

// Without a strong definition at link time, drawing runs with no program at all: creation yields
// null, uniforms are left alone, and the queries answer no shader, no unit and no attribute.
#define GLSEAM_WEAK __attribute__((weak))

GLSEAM_WEAK GLShaderProgram *
GLShaderCreateProgram(GLManager *, ManagerContext *, Context3D *, const GLDrawDecl *, uint32)
{
   return nullptr;
}

GLSEAM_WEAK Bool
GLShader_UseProgram(ManagerContext *, GLShaderProgram *program)
{
   // Having no program to bind counts as success; a real program reports FALSE because nothing
   // here can bind it.
   return program == nullptr;
}

GLSEAM_WEAK Bool GLShader_CheckProgram(GLManager *, ManagerContext *, GLShaderProgram *)
{
   return TRUE;
}

GLSEAM_WEAK void GLShader_UpdateUniforms(GLManager *, ManagerContext *, GLShaderProgram *) {}
GLSEAM_WEAK Bool GLDraw_ProgramHasShader(const GLShaderProgram *, uint32) { return FALSE; }
GLSEAM_WEAK int GLDraw_ProgramSamplerUnit(const GLShaderProgram *, uint32) { return -1; }
GLSEAM_WEAK int GLDraw_ProgramMaxAttribute(const GLShaderProgram *) { return -1; }
GLSEAM_WEAK int GLDraw_ProgramAttributeDecl(const GLShaderProgram *, uint32) { return -1; }
