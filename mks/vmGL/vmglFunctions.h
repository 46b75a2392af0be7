/*
 * The entry points of the host OpenGL, GLX and GLU that the remote console uses, as one
 * list: each line gives the entry's result type, its name, its parameter list and the
 * names of its parameters for forwarding. The function table, the lookups and the
 * guarded wrappers are all generated from it, so adding an entry point touches one line.
 *
 * Groups: the GL and GLX entries VMGL_Load requires (in lookup order), the GLU entries it
 * requires, and the extension entries looked up on demand by the extension query.
 */
#ifndef VMGL_FUNCTIONS_H
#define VMGL_FUNCTIONS_H

/* Each list takes a macro F and expands it once per row with no separator between rows, so F must
   supply its own semicolon, as VMGL_TABLE_ENTRY and VMGL_WRAPPER_DECL do. The glViewport row thus
   yields the table member void (*glViewport) (GLint x, ...); and the prototype void
   VMGL_glViewport (GLint x, ...);. Parameters and forwarded names keep their parentheses so that
   their commas stay inside one macro argument; an entry without parameters gives (void) and ().
   The three lists share one struct, so a name may appear only once across them. The closing
   comment line lets the last row end in a backslash too. */
#define VMGL_REQUIRED_GL(F) \
   F(void, glViewport, (GLint x, GLint y, GLsizei width, GLsizei height), (x, y, width, height)) \
   F(void, glMatrixMode, (GLenum mode), (mode)) \
   F(void, glLoadMatrixf, (const GLfloat *m), (m)) \
   F(void, glMultMatrixf, (const GLfloat *m), (m)) \
   F(void, glLoadIdentity, (void), ()) \
   F(void, glOrtho, (GLdouble left, GLdouble right, GLdouble bottom, GLdouble top, GLdouble zNear, GLdouble zFar), (left, right, bottom, top, zNear, zFar)) \
   F(void, glPixelZoom, (GLfloat xfactor, GLfloat yfactor), (xfactor, yfactor)) \
   F(void, glPixelStorei, (GLenum pname, GLint param), (pname, param)) \
   F(void, glFlush, (void), ()) \
   F(void, glRasterPos2i, (GLint x, GLint y), (x, y)) \
   F(void, glRasterPos4f, (GLfloat x, GLfloat y, GLfloat z, GLfloat w), (x, y, z, w)) \
   F(void, glDrawPixels, (GLsizei width, GLsizei height, GLenum format, GLenum type, const GLvoid *pixels), (width, height, format, type, pixels)) \
   F(GLenum, glGetError, (void), ()) \
   F(const GLubyte *, glGetString, (GLenum name), (name)) \
   F(void, glClear, (GLbitfield mask), (mask)) \
   F(void, glFinish, (void), ()) \
   F(void, glClearColor, (GLclampf red, GLclampf green, GLclampf blue, GLclampf alpha), (red, green, blue, alpha)) \
   F(void, glCopyPixels, (GLint x, GLint y, GLsizei width, GLsizei height, GLenum type), (x, y, width, height, type)) \
   F(void, glEnable, (GLenum cap), (cap)) \
   F(void, glDisable, (GLenum cap), (cap)) \
   F(void, glDepthMask, (GLboolean flag), (flag)) \
   F(void, glDepthFunc, (GLenum func), (func)) \
   F(void, glDepthRange, (GLclampd zNear, GLclampd zFar), (zNear, zFar)) \
   F(void, glReadPixels, (GLint x, GLint y, GLsizei width, GLsizei height, GLenum format, GLenum type, GLvoid *pixels), (x, y, width, height, format, type, pixels)) \
   F(void, glReadBuffer, (GLenum mode), (mode)) \
   F(void, glDrawBuffer, (GLenum mode), (mode)) \
   F(void, glClearDepth, (GLclampd depth), (depth)) \
   F(void, glClearStencil, (GLint s), (s)) \
   F(void, glGetIntegerv, (GLenum pname, GLint *params), (pname, params)) \
   F(void, glGetPointerv, (GLenum pname, GLvoid **params), (pname, params)) \
   F(GLboolean, glIsEnabled, (GLenum cap), (cap)) \
   F(void, glScissor, (GLint x, GLint y, GLsizei width, GLsizei height), (x, y, width, height)) \
   F(void, glArrayElement, (GLint i), (i)) \
   F(void, glDrawArrays, (GLenum mode, GLint first, GLsizei count), (mode, first, count)) \
   F(void, glDrawElements, (GLenum mode, GLsizei count, GLenum type, const GLvoid *indices), (mode, count, type, indices)) \
   F(void, glEnableClientState, (GLenum cap), (cap)) \
   F(void, glDisableClientState, (GLenum cap), (cap)) \
   F(void, glVertexPointer, (GLint size, GLenum type, GLsizei stride, const GLvoid *ptr), (size, type, stride, ptr)) \
   F(void, glColorPointer, (GLint size, GLenum type, GLsizei stride, const GLvoid *ptr), (size, type, stride, ptr)) \
   F(void, glGenTextures, (GLsizei n, GLuint *textures), (n, textures)) \
   F(void, glDeleteTextures, (GLsizei n, const GLuint *textures), (n, textures)) \
   F(void, glBindTexture, (GLenum target, GLuint texture), (target, texture)) \
   F(void, glTexImage2D, (GLenum target, GLint level, GLint internalFormat, GLsizei width, GLsizei height, GLint border, GLenum format, GLenum type, const GLvoid *pixels), (target, level, internalFormat, width, height, border, format, type, pixels)) \
   F(void, glTexSubImage2D, (GLenum target, GLint level, GLint xoffset, GLint yoffset, GLsizei width, GLsizei height, GLenum format, GLenum type, const GLvoid *pixels), (target, level, xoffset, yoffset, width, height, format, type, pixels)) \
   F(void, glCopyTexSubImage2D, (GLenum target, GLint level, GLint xoffset, GLint yoffset, GLint x, GLint y, GLsizei width, GLsizei height), (target, level, xoffset, yoffset, x, y, width, height)) \
   F(void, glCopyTexImage2D, (GLenum target, GLint level, GLenum internalformat, GLint x, GLint y, GLsizei width, GLsizei height, GLint border), (target, level, internalformat, x, y, width, height, border)) \
   F(void, glBegin, (GLenum mode), (mode)) \
   F(void, glEnd, (void), ()) \
   F(void, glTexCoord2f, (GLfloat s, GLfloat t), (s, t)) \
   F(void, glTexCoord3f, (GLfloat s, GLfloat t, GLfloat r), (s, t, r)) \
   F(void, glVertex2f, (GLfloat x, GLfloat y), (x, y)) \
   F(void, glTexParameteri, (GLenum target, GLenum pname, GLint param), (target, pname, param)) \
   F(void, glTexEnvf, (GLenum target, GLenum pname, GLfloat param), (target, pname, param)) \
   F(void, glTexEnvfv, (GLenum target, GLenum pname, const GLfloat *params), (target, pname, params)) \
   F(void, glTexEnvi, (GLenum target, GLenum pname, GLint param), (target, pname, param)) \
   F(void, glTexEnviv, (GLenum target, GLenum pname, const GLint *params), (target, pname, params)) \
   F(void, glTexParameterf, (GLenum target, GLenum pname, GLfloat param), (target, pname, param)) \
   F(void, glTexParameterfv, (GLenum target, GLenum pname, const GLfloat *params), (target, pname, params)) \
   F(void, glGetTexParameterfv, (GLenum target, GLenum pname, GLfloat *params), (target, pname, params)) \
   F(void, glGetTexParameteriv, (GLenum target, GLenum pname, GLint *params), (target, pname, params)) \
   F(void, glShadeModel, (GLenum mode), (mode)) \
   F(void, glGetTexLevelParameteriv, (GLenum target, GLint level, GLenum pname, GLint *params), (target, level, pname, params)) \
   F(void, glTexCoordPointer, (GLint size, GLenum type, GLsizei stride, const GLvoid *ptr), (size, type, stride, ptr)) \
   F(void, glGetTexImage, (GLenum target, GLint level, GLenum format, GLenum type, GLvoid *pixels), (target, level, format, type, pixels)) \
   F(void, glBlendFunc, (GLenum sfactor, GLenum dfactor), (sfactor, dfactor)) \
   F(void, glMaterialfv, (GLenum face, GLenum pname, const GLfloat *params), (face, pname, params)) \
   F(void, glMaterialf, (GLenum face, GLenum pname, GLfloat param), (face, pname, param)) \
   F(void, glPolygonMode, (GLenum face, GLenum mode), (face, mode)) \
   F(void, glCullFace, (GLenum mode), (mode)) \
   F(void, glFrontFace, (GLenum mode), (mode)) \
   F(void, glLightModelfv, (GLenum pname, const GLfloat *params), (pname, params)) \
   F(void, glLightModeli, (GLenum pname, GLint param), (pname, param)) \
   F(void, glLightfv, (GLenum light, GLenum pname, const GLfloat *params), (light, pname, params)) \
   F(void, glLightf, (GLenum light, GLenum pname, GLfloat param), (light, pname, param)) \
   F(void, glLighti, (GLenum light, GLenum pname, GLint param), (light, pname, param)) \
   F(void, glNormalPointer, (GLenum type, GLsizei stride, const GLvoid *ptr), (type, stride, ptr)) \
   F(void, glGetFloatv, (GLenum pname, GLfloat *params), (pname, params)) \
   F(void, glGetBooleanv, (GLenum pname, GLboolean *params), (pname, params)) \
   F(void, glAlphaFunc, (GLenum func, GLclampf ref), (func, ref)) \
   F(void, glPointSize, (GLfloat size), (size)) \
   F(void, glColor3f, (GLfloat red, GLfloat green, GLfloat blue), (red, green, blue)) \
   F(void, glPopAttrib, (void), ()) \
   F(void, glPushAttrib, (GLbitfield mask), (mask)) \
   F(void, glPopMatrix, (void), ()) \
   F(void, glPushMatrix, (void), ()) \
   F(void, glPolygonOffset, (GLfloat factor, GLfloat units), (factor, units)) \
   F(void, glColorMask, (GLboolean red, GLboolean green, GLboolean blue, GLboolean alpha), (red, green, blue, alpha)) \
   F(void, glStencilMask, (GLuint mask), (mask)) \
   F(void, glTranslatef, (GLfloat x, GLfloat y, GLfloat z), (x, y, z)) \
   F(void, glRotatef, (GLfloat angle, GLfloat x, GLfloat y, GLfloat z), (angle, x, y, z)) \
   F(void, glFogi, (GLenum pname, GLint param), (pname, param)) \
   F(void, glFogf, (GLenum pname, GLfloat param), (pname, param)) \
   F(void, glFogfv, (GLenum pname, const GLfloat *params), (pname, params)) \
   F(void, glStencilFunc, (GLenum func, GLint ref, GLuint mask), (func, ref, mask)) \
   F(void, glStencilOp, (GLenum fail, GLenum zfail, GLenum zpass), (fail, zfail, zpass)) \
   F(void, glLineStipple, (GLint factor, GLushort pattern), (factor, pattern)) \
   F(void, glHint, (GLenum target, GLenum mode), (target, mode)) \
   F(void, glClipPlane, (GLenum plane, const GLdouble *equation), (plane, equation)) \
   F(void, glColorMaterial, (GLenum face, GLenum mode), (face, mode)) \
   F(void, glTexGeni, (GLenum coord, GLenum pname, GLint param), (coord, pname, param)) \
   F(void, glTexGenfv, (GLenum coord, GLenum pname, const GLfloat *params), (coord, pname, params)) \
   F(void, glLogicOp, (GLenum opcode), (opcode)) \
   F(void, glBitmap, (GLsizei width, GLsizei height, GLfloat xorig, GLfloat yorig, GLfloat xmove, GLfloat ymove, const GLubyte *bitmap), (width, height, xorig, yorig, xmove, ymove, bitmap)) \
   F(int, glXMakeContextCurrent, (Display *dpy, GLXDrawable draw, GLXDrawable read, GLXContext ctx), (dpy, draw, read, ctx)) \
   F(int, glXMakeCurrent, (Display *dpy, GLXDrawable drawable, GLXContext ctx), (dpy, drawable, ctx)) \
   F(GLXContext, glXGetCurrentContext, (void), ()) \
   F(void, glXDestroyContext, (Display *dpy, GLXContext ctx), (dpy, ctx)) \
   F(void, glXDestroyWindow, (Display *dpy, GLXWindow window), (dpy, window)) \
   F(GLXFBConfig *, glXChooseFBConfig, (Display *dpy, int screen, const int *attribList, int *nitems), (dpy, screen, attribList, nitems)) \
   F(int, glXGetFBConfigAttrib, (Display *dpy, GLXFBConfig config, int attribute, int *value), (dpy, config, attribute, value)) \
   F(XVisualInfo *, glXGetVisualFromFBConfig, (Display *dpy, GLXFBConfig config), (dpy, config)) \
   F(GLXWindow, glXCreateWindow, (Display *dpy, GLXFBConfig config, Window win, const int *attribList), (dpy, config, win, attribList)) \
   F(GLXContext, glXCreateContext, (Display *dpy, XVisualInfo *vis, GLXContext shareList, int direct), (dpy, vis, shareList, direct)) \
   F(GLXContext, glXCreateNewContext, (Display *dpy, GLXFBConfig config, int renderType, GLXContext shareList, int direct), (dpy, config, renderType, shareList, direct)) \
   F(int, glXIsDirect, (Display *dpy, GLXContext ctx), (dpy, ctx)) \
   F(void, glXCopyContext, (Display *dpy, GLXContext src, GLXContext dst, unsigned long mask), (dpy, src, dst, mask)) \
   F(const char *, glXQueryExtensionsString, (Display *dpy, int screen), (dpy, screen)) \
   F(void, glXSwapBuffers, (Display *dpy, GLXDrawable drawable), (dpy, drawable)) \
   F(XVisualInfo *, glXChooseVisual, (Display *dpy, int screen, int *attribList), (dpy, screen, attribList)) \
   /* end */

#define VMGL_REQUIRED_GLU(F) \
   F(const GLubyte *, gluErrorString, (GLenum errCode), (errCode)) \
   F(void, gluPerspective, (GLdouble fovy, GLdouble aspect, GLdouble zNear, GLdouble zFar), (fovy, aspect, zNear, zFar)) \
   F(GLboolean, gluCheckExtension, (const GLubyte *extName, const GLubyte *extString), (extName, extString)) \
   /* end */

#define VMGL_EXTENSION_GL(F) \
   F(void, glWindowPos2i, (GLint x, GLint y), (x, y)) \
   F(void, glActiveTexture, (GLenum texture), (texture)) \
   F(void, glClientActiveTexture, (GLenum texture), (texture)) \
   F(void, glMultiTexCoord1d, (GLenum target, GLdouble s), (target, s)) \
   F(void, glMultiTexCoord1dv, (GLenum target, const GLdouble *v), (target, v)) \
   F(void, glMultiTexCoord1f, (GLenum target, GLfloat s), (target, s)) \
   F(void, glMultiTexCoord1fv, (GLenum target, const GLfloat *v), (target, v)) \
   F(void, glMultiTexCoord1i, (GLenum target, GLint s), (target, s)) \
   F(void, glMultiTexCoord1iv, (GLenum target, const GLint *v), (target, v)) \
   F(void, glMultiTexCoord1s, (GLenum target, GLshort s), (target, s)) \
   F(void, glMultiTexCoord1sv, (GLenum target, const GLshort *v), (target, v)) \
   F(void, glMultiTexCoord2d, (GLenum target, GLdouble s, GLdouble t), (target, s, t)) \
   F(void, glMultiTexCoord2dv, (GLenum target, const GLdouble *v), (target, v)) \
   F(void, glMultiTexCoord2f, (GLenum target, GLfloat s, GLfloat t), (target, s, t)) \
   F(void, glMultiTexCoord2fv, (GLenum target, const GLfloat *v), (target, v)) \
   F(void, glMultiTexCoord2i, (GLenum target, GLint s, GLint t), (target, s, t)) \
   F(void, glMultiTexCoord2iv, (GLenum target, const GLint *v), (target, v)) \
   F(void, glMultiTexCoord2s, (GLenum target, GLshort s, GLshort t), (target, s, t)) \
   F(void, glMultiTexCoord2sv, (GLenum target, const GLshort *v), (target, v)) \
   F(void, glMultiTexCoord3d, (GLenum target, GLdouble s, GLdouble t, GLdouble r), (target, s, t, r)) \
   F(void, glMultiTexCoord3dv, (GLenum target, const GLdouble *v), (target, v)) \
   F(void, glMultiTexCoord3f, (GLenum target, GLfloat s, GLfloat t, GLfloat r), (target, s, t, r)) \
   F(void, glMultiTexCoord3fv, (GLenum target, const GLfloat *v), (target, v)) \
   F(void, glMultiTexCoord3i, (GLenum target, GLint s, GLint t, GLint r), (target, s, t, r)) \
   F(void, glMultiTexCoord3iv, (GLenum target, const GLint *v), (target, v)) \
   F(void, glMultiTexCoord3s, (GLenum target, GLshort s, GLshort t, GLshort r), (target, s, t, r)) \
   F(void, glMultiTexCoord3sv, (GLenum target, const GLshort *v), (target, v)) \
   F(void, glMultiTexCoord4d, (GLenum target, GLdouble s, GLdouble t, GLdouble r, GLdouble q), (target, s, t, r, q)) \
   F(void, glMultiTexCoord4dv, (GLenum target, const GLdouble *v), (target, v)) \
   F(void, glMultiTexCoord4f, (GLenum target, GLfloat s, GLfloat t, GLfloat r, GLfloat q), (target, s, t, r, q)) \
   F(void, glMultiTexCoord4fv, (GLenum target, const GLfloat *v), (target, v)) \
   F(void, glMultiTexCoord4i, (GLenum target, GLint s, GLint t, GLint r, GLint q), (target, s, t, r, q)) \
   F(void, glMultiTexCoord4iv, (GLenum target, const GLint *v), (target, v)) \
   F(void, glMultiTexCoord4s, (GLenum target, GLshort s, GLshort t, GLshort r, GLshort q), (target, s, t, r, q)) \
   F(void, glMultiTexCoord4sv, (GLenum target, const GLshort *v), (target, v)) \
   F(void, glCompressedTexImage1D, (GLenum target, GLint level, GLenum internalformat, GLsizei width, GLint border, GLsizei imageSize, const GLvoid *data), (target, level, internalformat, width, border, imageSize, data)) \
   F(void, glCompressedTexImage2D, (GLenum target, GLint level, GLenum internalformat, GLsizei width, GLsizei height, GLint border, GLsizei imageSize, const GLvoid *data), (target, level, internalformat, width, height, border, imageSize, data)) \
   F(void, glCompressedTexImage3D, (GLenum target, GLint level, GLenum internalformat, GLsizei width, GLsizei height, GLsizei depth, GLint border, GLsizei imageSize, const GLvoid *data), (target, level, internalformat, width, height, depth, border, imageSize, data)) \
   F(void, glCompressedTexSubImage1D, (GLenum target, GLint level, GLint xoffset, GLsizei width, GLenum format, GLsizei imageSize, const GLvoid *data), (target, level, xoffset, width, format, imageSize, data)) \
   F(void, glCompressedTexSubImage2D, (GLenum target, GLint level, GLint xoffset, GLint yoffset, GLsizei width, GLsizei height, GLenum format, GLsizei imageSize, const GLvoid *data), (target, level, xoffset, yoffset, width, height, format, imageSize, data)) \
   F(void, glCompressedTexSubImage3D, (GLenum target, GLint level, GLint xoffset, GLint yoffset, GLint zoffset, GLsizei width, GLsizei height, GLsizei depth, GLenum format, GLsizei imageSize, const GLvoid *data), (target, level, xoffset, yoffset, zoffset, width, height, depth, format, imageSize, data)) \
   F(void, glGetCompressedTexImage, (GLenum target, GLint level, GLvoid *img), (target, level, img)) \
   F(void, glBlendEquation, (GLenum mode), (mode)) \
   F(void, glBlendColor, (GLclampf red, GLclampf green, GLclampf blue, GLclampf alpha), (red, green, blue, alpha)) \
   F(void, glSecondaryColorPointer, (GLint size, GLenum type, GLsizei stride, const GLvoid *pointer), (size, type, stride, pointer)) \
   F(void, glSecondaryColor3f, (GLfloat red, GLfloat green, GLfloat blue), (red, green, blue)) \
   F(void, glFogCoordPointer, (GLenum type, GLsizei stride, const GLvoid *pointer), (type, stride, pointer)) \
   F(void, glActiveStencilFace, (GLenum face), (face)) \
   F(void, glGenPrograms, (GLsizei n, GLuint *programs), (n, programs)) \
   F(void, glDeletePrograms, (GLsizei n, const GLuint *programs), (n, programs)) \
   F(void, glBindProgram, (GLenum target, GLuint program), (target, program)) \
   F(void, glProgramString, (GLenum target, GLenum format, GLsizei len, const GLvoid *string), (target, format, len, string)) \
   F(void, glProgramEnvParameter4f, (GLenum target, GLuint index, GLfloat x, GLfloat y, GLfloat z, GLfloat w), (target, index, x, y, z, w)) \
   F(void, glProgramEnvParameter4fv, (GLenum target, GLuint index, const GLfloat *params), (target, index, params)) \
   F(void, glProgramLocalParameter4f, (GLenum target, GLuint index, GLfloat x, GLfloat y, GLfloat z, GLfloat w), (target, index, x, y, z, w)) \
   F(void, glProgramLocalParameter4fv, (GLenum target, GLuint index, const GLfloat *params), (target, index, params)) \
   F(void, glGetProgramiv, (GLenum target, GLenum pname, GLint *params), (target, pname, params)) \
   F(void, glGetProgramivARB, (GLenum target, GLenum pname, GLint *params), (target, pname, params)) \
   F(void, glDeleteObject, (GLhandleARB obj), (obj)) \
   F(GLhandleARB, glGetHandle, (GLenum pname), (pname)) \
   F(void, glDetachObject, (GLhandleARB containerObj, GLhandleARB attachedObj), (containerObj, attachedObj)) \
   F(GLhandleARB, glCreateShaderObject, (GLenum shaderType), (shaderType)) \
   F(void, glShaderSource, (GLhandleARB shaderObj, GLsizei count, const GLcharARB **string, const GLint *length), (shaderObj, count, string, length)) \
   F(void, glCompileShader, (GLhandleARB shaderObj), (shaderObj)) \
   F(GLhandleARB, glCreateProgramObject, (void), ()) \
   F(void, glAttachObject, (GLhandleARB containerObj, GLhandleARB obj), (containerObj, obj)) \
   F(void, glLinkProgram, (GLhandleARB programObj), (programObj)) \
   F(void, glUseProgramObject, (GLhandleARB programObj), (programObj)) \
   F(void, glValidateProgram, (GLhandleARB programObj), (programObj)) \
   F(void, glUniform1f, (GLint location, GLfloat v0), (location, v0)) \
   F(void, glUniform2f, (GLint location, GLfloat v0, GLfloat v1), (location, v0, v1)) \
   F(void, glUniform3f, (GLint location, GLfloat v0, GLfloat v1, GLfloat v2), (location, v0, v1, v2)) \
   F(void, glUniform4f, (GLint location, GLfloat v0, GLfloat v1, GLfloat v2, GLfloat v3), (location, v0, v1, v2, v3)) \
   F(void, glUniform1i, (GLint location, GLint v0), (location, v0)) \
   F(void, glUniform2i, (GLint location, GLint v0, GLint v1), (location, v0, v1)) \
   F(void, glUniform3i, (GLint location, GLint v0, GLint v1, GLint v2), (location, v0, v1, v2)) \
   F(void, glUniform4i, (GLint location, GLint v0, GLint v1, GLint v2, GLint v3), (location, v0, v1, v2, v3)) \
   F(void, glUniform1fv, (GLint location, GLsizei count, const GLfloat *value), (location, count, value)) \
   F(void, glUniform2fv, (GLint location, GLsizei count, const GLfloat *value), (location, count, value)) \
   F(void, glUniform3fv, (GLint location, GLsizei count, const GLfloat *value), (location, count, value)) \
   F(void, glUniform4fv, (GLint location, GLsizei count, const GLfloat *value), (location, count, value)) \
   F(void, glUniform1iv, (GLint location, GLsizei count, const GLint *value), (location, count, value)) \
   F(void, glUniform2iv, (GLint location, GLsizei count, const GLint *value), (location, count, value)) \
   F(void, glUniform3iv, (GLint location, GLsizei count, const GLint *value), (location, count, value)) \
   F(void, glUniform4iv, (GLint location, GLsizei count, const GLint *value), (location, count, value)) \
   F(void, glUniformMatrix2fv, (GLint location, GLsizei count, GLboolean transpose, const GLfloat *value), (location, count, transpose, value)) \
   F(void, glUniformMatrix3fv, (GLint location, GLsizei count, GLboolean transpose, const GLfloat *value), (location, count, transpose, value)) \
   F(void, glUniformMatrix4fv, (GLint location, GLsizei count, GLboolean transpose, const GLfloat *value), (location, count, transpose, value)) \
   F(void, glGetObjectParameterfv, (GLhandleARB obj, GLenum pname, GLfloat *params), (obj, pname, params)) \
   F(void, glGetObjectParameteriv, (GLhandleARB obj, GLenum pname, GLint *params), (obj, pname, params)) \
   F(void, glGetInfoLog, (GLhandleARB obj, GLsizei maxLength, GLsizei *length, GLcharARB *infoLog), (obj, maxLength, length, infoLog)) \
   F(void, glGetAttachedObjects, (GLhandleARB containerObj, GLsizei maxCount, GLsizei *count, GLhandleARB *obj), (containerObj, maxCount, count, obj)) \
   F(GLint, glGetUniformLocation, (GLhandleARB programObj, const GLcharARB *name), (programObj, name)) \
   F(void, glGetActiveUniform, (GLhandleARB programObj, GLuint index, GLsizei maxLength, GLsizei *length, GLint *size, GLenum *type, GLcharARB *name), (programObj, index, maxLength, length, size, type, name)) \
   F(void, glGetUniformfv, (GLhandleARB programObj, GLint location, GLfloat *params), (programObj, location, params)) \
   F(void, glGetUniformiv, (GLhandleARB programObj, GLint location, GLint *params), (programObj, location, params)) \
   F(void, glGetShaderSource, (GLhandleARB obj, GLsizei maxLength, GLsizei *length, GLcharARB *source), (obj, maxLength, length, source)) \
   F(void, glVertexAttrib1f, (GLuint index, GLfloat x), (index, x)) \
   F(void, glVertexAttrib1s, (GLuint index, GLshort x), (index, x)) \
   F(void, glVertexAttrib1d, (GLuint index, GLdouble x), (index, x)) \
   F(void, glVertexAttrib2f, (GLuint index, GLfloat x, GLfloat y), (index, x, y)) \
   F(void, glVertexAttrib2s, (GLuint index, GLshort x, GLshort y), (index, x, y)) \
   F(void, glVertexAttrib2d, (GLuint index, GLdouble x, GLdouble y), (index, x, y)) \
   F(void, glVertexAttrib3f, (GLuint index, GLfloat x, GLfloat y, GLfloat z), (index, x, y, z)) \
   F(void, glVertexAttrib3s, (GLuint index, GLshort x, GLshort y, GLshort z), (index, x, y, z)) \
   F(void, glVertexAttrib3d, (GLuint index, GLdouble x, GLdouble y, GLdouble z), (index, x, y, z)) \
   F(void, glVertexAttrib4f, (GLuint index, GLfloat x, GLfloat y, GLfloat z, GLfloat w), (index, x, y, z, w)) \
   F(void, glVertexAttrib4s, (GLuint index, GLshort x, GLshort y, GLshort z, GLshort w), (index, x, y, z, w)) \
   F(void, glVertexAttrib4d, (GLuint index, GLdouble x, GLdouble y, GLdouble z, GLdouble w), (index, x, y, z, w)) \
   F(void, glVertexAttrib4Nub, (GLuint index, GLubyte x, GLubyte y, GLubyte z, GLubyte w), (index, x, y, z, w)) \
   F(void, glVertexAttrib1fv, (GLuint index, const GLfloat *v), (index, v)) \
   F(void, glVertexAttrib1sv, (GLuint index, const GLshort *v), (index, v)) \
   F(void, glVertexAttrib1dv, (GLuint index, const GLdouble *v), (index, v)) \
   F(void, glVertexAttrib2fv, (GLuint index, const GLfloat *v), (index, v)) \
   F(void, glVertexAttrib2sv, (GLuint index, const GLshort *v), (index, v)) \
   F(void, glVertexAttrib2dv, (GLuint index, const GLdouble *v), (index, v)) \
   F(void, glVertexAttrib3fv, (GLuint index, const GLfloat *v), (index, v)) \
   F(void, glVertexAttrib3sv, (GLuint index, const GLshort *v), (index, v)) \
   F(void, glVertexAttrib3dv, (GLuint index, const GLdouble *v), (index, v)) \
   F(void, glVertexAttrib4fv, (GLuint index, const GLfloat *v), (index, v)) \
   F(void, glVertexAttrib4sv, (GLuint index, const GLshort *v), (index, v)) \
   F(void, glVertexAttrib4dv, (GLuint index, const GLdouble *v), (index, v)) \
   F(void, glVertexAttrib4iv, (GLuint index, const GLint *v), (index, v)) \
   F(void, glVertexAttrib4bv, (GLuint index, const GLbyte *v), (index, v)) \
   F(void, glVertexAttrib4ubv, (GLuint index, const GLubyte *v), (index, v)) \
   F(void, glVertexAttrib4usv, (GLuint index, const GLushort *v), (index, v)) \
   F(void, glVertexAttrib4uiv, (GLuint index, const GLuint *v), (index, v)) \
   F(void, glVertexAttrib4Nbv, (GLuint index, const GLbyte *v), (index, v)) \
   F(void, glVertexAttrib4Nsv, (GLuint index, const GLshort *v), (index, v)) \
   F(void, glVertexAttrib4Niv, (GLuint index, const GLint *v), (index, v)) \
   F(void, glVertexAttrib4Nubv, (GLuint index, const GLubyte *v), (index, v)) \
   F(void, glVertexAttrib4Nusv, (GLuint index, const GLushort *v), (index, v)) \
   F(void, glVertexAttrib4Nuiv, (GLuint index, const GLuint *v), (index, v)) \
   F(void, glVertexAttribPointer, (GLuint index, GLint size, GLenum type, GLboolean normalized, GLsizei stride, const GLvoid *pointer), (index, size, type, normalized, stride, pointer)) \
   F(void, glEnableVertexAttribArray, (GLuint index), (index)) \
   F(void, glDisableVertexAttribArray, (GLuint index), (index)) \
   F(void, glBindAttribLocation, (GLhandleARB programObj, GLuint index, const GLcharARB *name), (programObj, index, name)) \
   F(void, glGetActiveAttrib, (GLhandleARB programObj, GLuint index, GLsizei maxLength, GLsizei *length, GLint *size, GLenum *type, GLcharARB *name), (programObj, index, maxLength, length, size, type, name)) \
   F(GLint, glGetAttribLocation, (GLhandleARB programObj, const GLcharARB *name), (programObj, name)) \
   F(void, glGetVertexAttribdv, (GLuint index, GLenum pname, GLdouble *params), (index, pname, params)) \
   F(void, glGetVertexAttribfv, (GLuint index, GLenum pname, GLfloat *params), (index, pname, params)) \
   F(void, glGetVertexAttribiv, (GLuint index, GLenum pname, GLint *params), (index, pname, params)) \
   F(void, glGetVertexAttribPointerv, (GLuint index, GLenum pname, GLvoid **pointer), (index, pname, pointer)) \
   F(void, glBindRenderbuffer, (GLenum target, GLuint renderbuffer), (target, renderbuffer)) \
   F(void, glDeleteRenderbuffers, (GLsizei n, const GLuint *renderbuffers), (n, renderbuffers)) \
   F(void, glGenRenderbuffers, (GLsizei n, GLuint *renderbuffers), (n, renderbuffers)) \
   F(void, glRenderbufferStorage, (GLenum target, GLenum internalformat, GLsizei width, GLsizei height), (target, internalformat, width, height)) \
   F(void, glGetRenderbufferParameteriv, (GLenum target, GLenum pname, GLint *params), (target, pname, params)) \
   F(void, glBindFramebuffer, (GLenum target, GLuint framebuffer), (target, framebuffer)) \
   F(void, glDeleteFramebuffers, (GLsizei n, const GLuint *framebuffers), (n, framebuffers)) \
   F(void, glGenFramebuffers, (GLsizei n, GLuint *framebuffers), (n, framebuffers)) \
   F(GLenum, glCheckFramebufferStatus, (GLenum target), (target)) \
   F(void, glFramebufferTexture1D, (GLenum target, GLenum attachment, GLenum textarget, GLuint texture, GLint level), (target, attachment, textarget, texture, level)) \
   F(void, glFramebufferTexture2D, (GLenum target, GLenum attachment, GLenum textarget, GLuint texture, GLint level), (target, attachment, textarget, texture, level)) \
   F(void, glFramebufferTexture3D, (GLenum target, GLenum attachment, GLenum textarget, GLuint texture, GLint level, GLint zoffset), (target, attachment, textarget, texture, level, zoffset)) \
   F(void, glFramebufferRenderbuffer, (GLenum target, GLenum attachment, GLenum renderbuffertarget, GLuint renderbuffer), (target, attachment, renderbuffertarget, renderbuffer)) \
   F(void, glGetFramebufferAttachmentParameteriv, (GLenum target, GLenum attachment, GLenum pname, GLint *params), (target, attachment, pname, params)) \
   F(void, glGenerateMipmap, (GLenum target), (target)) \
   F(void, glBindBuffer, (GLenum target, GLuint buffer), (target, buffer)) \
   F(void, glDeleteBuffers, (GLsizei n, const GLuint *buffers), (n, buffers)) \
   F(void, glGenBuffers, (GLsizei n, GLuint *buffers), (n, buffers)) \
   F(GLboolean, glIsBuffer, (GLuint buffer), (buffer)) \
   F(void, glBufferData, (GLenum target, GLsizeiptrARB size, const GLvoid *data, GLenum usage), (target, size, data, usage)) \
   F(void, glBufferSubData, (GLenum target, GLintptrARB offset, GLsizeiptrARB size, const GLvoid *data), (target, offset, size, data)) \
   F(void, glGetBufferSubData, (GLenum target, GLintptrARB offset, GLsizeiptrARB size, GLvoid *data), (target, offset, size, data)) \
   F(GLvoid *, glMapBuffer, (GLenum target, GLenum access), (target, access)) \
   F(GLboolean, glUnmapBuffer, (GLenum target), (target)) \
   F(void, glGetBufferParameteriv, (GLenum target, GLenum pname, GLint *params), (target, pname, params)) \
   F(void, glGetBufferPointerv, (GLenum target, GLenum pname, GLvoid **params), (target, pname, params)) \
   F(void, glWeightPointer, (GLint size, GLenum type, GLsizei stride, const GLvoid *pointer), (size, type, stride, pointer)) \
   F(void, glVertexBlend, (GLint count), (count)) \
   F(void, glTexImage3D, (GLenum target, GLint level, GLint internalFormat, GLsizei width, GLsizei height, GLsizei depth, GLint border, GLenum format, GLenum type, const GLvoid *pixels), (target, level, internalFormat, width, height, depth, border, format, type, pixels)) \
   F(void, glTexSubImage3D, (GLenum target, GLint level, GLint xoffset, GLint yoffset, GLint zoffset, GLsizei width, GLsizei height, GLsizei depth, GLenum format, GLenum type, const GLvoid *pixels), (target, level, xoffset, yoffset, zoffset, width, height, depth, format, type, pixels)) \
   F(void, glPointParameteri, (GLenum pname, GLint param), (pname, param)) \
   F(void, glPointParameterf, (GLenum pname, GLfloat param), (pname, param)) \
   F(void, glPointParameterfv, (GLenum pname, const GLfloat *params), (pname, params)) \
   F(void, glGenQueries, (GLsizei n, GLuint *ids), (n, ids)) \
   F(void, glDeleteQueries, (GLsizei n, const GLuint *ids), (n, ids)) \
   F(GLboolean, glIsQuery, (GLuint id), (id)) \
   F(void, glBeginQuery, (GLenum target, GLuint id), (target, id)) \
   F(void, glEndQuery, (GLenum target), (target)) \
   F(void, glGetQueryiv, (GLenum target, GLenum pname, GLint *params), (target, pname, params)) \
   F(void, glGetQueryObjectiv, (GLuint id, GLenum pname, GLint *params), (id, pname, params)) \
   F(void, glGetQueryObjectuiv, (GLuint id, GLenum pname, GLuint *params), (id, pname, params)) \
   F(void, glBlitFramebuffer, (GLint srcX0, GLint srcY0, GLint srcX1, GLint srcY1, GLint dstX0, GLint dstY0, GLint dstX1, GLint dstY1, GLbitfield mask, GLenum filter), (srcX0, srcY0, srcX1, srcY1, dstX0, dstY0, dstX1, dstY1, mask, filter)) \
   F(void, glGenFencesAPPLE, (GLsizei n, GLuint *fences), (n, fences)) \
   F(void, glDeleteFencesAPPLE, (GLsizei n, const GLuint *fences), (n, fences)) \
   F(void, glSetFenceAPPLE, (GLuint fence), (fence)) \
   F(GLboolean, glTestFenceAPPLE, (GLuint fence), (fence)) \
   F(void, glFinishFenceAPPLE, (GLuint fence), (fence)) \
   F(GLboolean, glTestObjectAPPLE, (GLenum object, GLuint name), (object, name)) \
   F(void, glFinishObjectAPPLE, (GLenum object, GLint name), (object, name)) \
   F(void, glGenFencesNV, (GLsizei n, GLuint *fences), (n, fences)) \
   F(void, glDeleteFencesNV, (GLsizei n, const GLuint *fences), (n, fences)) \
   F(void, glSetFenceNV, (GLuint fence, GLenum condition), (fence, condition)) \
   F(GLboolean, glTestFenceNV, (GLuint fence), (fence)) \
   F(void, glFinishFenceNV, (GLuint fence), (fence)) \
   F(void, glGetFenceivNV, (GLuint fence, GLenum pname, GLint *params), (fence, pname, params)) \
   F(void, glBufferParameteriAPPLE, (GLenum target, GLenum pname, GLint param), (target, pname, param)) \
   F(void, glFlushMappedBufferRangeAPPLE, (GLenum target, GLintptr offset, GLsizeiptr size), (target, offset, size)) \
   /* end */

#endif
