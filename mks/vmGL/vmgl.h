/*
 * The remote console's access to the host's OpenGL, GLX and GLU.
 *
 * Nothing in the remote console links against OpenGL: VMGL_Load opens the two libraries
 * by file name (`vmgl.libGL`, `vmgl.libGLU`) and looks every entry point up into one
 * process-wide table. The program calls OpenGL only through the guarded wrappers
 * VMGL_<entry point>: each arms the main thread's crash catcher around the driver call,
 * so a fault inside the driver becomes the VMGL panic instead of the end of the process.
 * After a panic every wrapper returns at once (0 for a wrapper with a result).
 *
 * VMGLInfo keeps the driver's identity strings, read once a context is current, and
 * answers the capability questions of the 3D code (VMGL_VersionAtLeast,
 * VMGL_HasExtension). Everything here belongs to the main thread (thread id 1, "mks");
 * nothing is locked. Strings handed out stay owned by this module.
 */
#ifndef VMGL_H
#define VMGL_H

#include <stdint.h>

#include <GL/gl.h>
#include <GL/glext.h>
/*
 * Xlib's Bool is a macro for int while the core library's Bool is a char: the GLX
 * declarations see Xlib's, everything after this header the core's. GLX's own Bool
 * results and arguments are spelt int in the entry-point list.
 */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <GL/glx.h>
#undef Bool
#include "vm_basic_types.h"
#include "vmglFunctions.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One entry-point pointer per function of the list; NULL while not loaded. */
typedef struct VMGLFunctionTable {
#define VMGL_TABLE_ENTRY(ret, name, params, args) ret (*name) params;
   VMGL_REQUIRED_GL(VMGL_TABLE_ENTRY)
   VMGL_REQUIRED_GLU(VMGL_TABLE_ENTRY)
   VMGL_EXTENSION_GL(VMGL_TABLE_ENTRY)
#undef VMGL_TABLE_ENTRY
} VMGLFunctionTable;

extern VMGLFunctionTable VMGL_FunctionTable;

/* Opens both libraries and looks the required entries up; on FALSE *errorOut (when
 * given) receives a heap text the caller frees. A second call after success is free. */
Bool VMGL_Load(char **errorOut);
/* Empties the table, closes both libraries and forgets VMGLInfo; does nothing after a
 * caught driver fault. */
void VMGL_Unload(void);

/* The guarded wrappers: same parameters and result as the entry points. */
#define VMGL_WRAPPER_DECL(ret, name, params, args) ret VMGL_##name params;
VMGL_REQUIRED_GL(VMGL_WRAPPER_DECL)
VMGL_REQUIRED_GLU(VMGL_WRAPPER_DECL)
VMGL_EXTENSION_GL(VMGL_WRAPPER_DECL)
#undef VMGL_WRAPPER_DECL

#define VMGL_PANIC_ARG_WORDS 16

/* The one driver fault of the process. */
typedef struct VMGLPanicRecord {
   uint8 caught;          /* 1 once a fault was caught; never cleared */
   uint8 reported;        /* the front end's: set when it has handled the panic */
   int32 signal;          /* the signal that interrupted the call */
   const char *function;  /* plain GL name of the wrapped entry point */
   uint32 args[VMGL_PANIC_ARG_WORDS]; /* the call's argument words, 64-bit ones low first */
} VMGLPanicRecord;

/* The panic record once a fault was caught, else NULL. */
VMGLPanicRecord *VMGL_GetPanicMessage(void);

/* The driver's identity, read with a context current. */
#define VMGL_NUM_CACHED_EXTENSIONS 23
typedef struct VMGLInfo {
   char *extensionString;  /* GL extensions, a blank, GLX extensions; NULL: not read */
   char *renderer;
   int32 versionMajor;
   int32 versionMinor;
   int32 versionRelease;
   uint8 extensionState[VMGL_NUM_CACHED_EXTENSIONS]; /* 0 not evaluated, 1 yes, 2 no */
} VMGLInfo;

extern VMGLInfo VMGL_Info;

/* The X display whose GLX extension string joins the GL one (NULL: none). Set by the
 * remote console's X connection whenever it (re)connects. */
void VMGL_SetXDisplay(Display *display, int screen);

/* Re-reads the identity strings for a new connection (a context is current). */
void VMGL_UpdateConnection(void);
Bool VMGL_VersionAtLeast(int major, int minor);
Bool VMGL_RendererContains(const char *text);
Bool VMGL_HasExtension(const char *name);

#ifdef __cplusplus
}
#endif

#endif
