/*
 * The OpenGL side of the host-operations front end: host windows with their GLX
 * contexts, the GL chain (a local console window drawn through an OpenGL texture) and
 * the GL primary (the software primary plus the 3D block that reaches the GL manager).
 *
 * Every GL and GLX call goes through the guarded VMGL_ wrappers, so after a driver
 * fault all of this quietly does nothing; X calls go to Xlib directly. Everything runs
 * on the remote console's main thread, without locks. Host context records belong to
 * whoever embeds them (the primary, a chain); a chain record belongs to the backend
 * chain once the front end has added it.
 *
 * The X connection, the X error byte, the GL manager, the screenshot manager and the
 * mouse layer's cursor question are reached through the small seams at the end: each
 * has a working default here that the owning module replaces with its own definition.
 */
#ifndef GL_BACKEND_H
#define GL_BACKEND_H

#include "vmgl.h"
#include "mksHostOpsBackend.h"

#ifdef __cplusplus
extern "C" {
#endif

/* An X window with its own colour map and GLX context; all zero when empty. */
typedef struct GLHostContext {
   Colormap colormap;
   Window window;
   GLXContext context;
   Display *display;
} GLHostContext;

/* What the host windows keep of one GL manager context. */
typedef struct GLManagerContext {
   GLXContext context;
} GLManagerContext;

/* Host windows and contexts. */
Window GLHostCreateWindow(GLHostContext *rec, Display *display, Window parent, int screen,
                          Bool map, const GLHostContext *share, Bool doubleBuffered);
void GLHost_DestroyWindow(GLHostContext *rec);
Bool GLHost_MakeCurrent(Window window, GLXContext context, Display *display);
Bool GLHost_MakeHostCurrent(const GLHostContext *rec);
Bool GLHost_MakeContextCurrent(const GLHostContext *host, const GLManagerContext *ctx);
Bool GLHostCreateContext(const GLHostContext *host, GLManagerContext *ctx);
Bool GLHost_DestroyContext(const GLHostContext *host, GLManagerContext *ctx);
void GLHost_SwapBuffers(const GLHostContext *rec);
void GLHost_ResizeWindow(const GLHostContext *rec, uint32 width, uint32 height);
Bool GLHost_CanServeManager(void);

/*
 * The process-wide current GL context: every switch between the primary's, a chain's
 * and the manager's contexts goes through here, which flushes the one that was current.
 */
GLHostContext *GLBackend_GetCurrentContext(void);
void GLBackend_SetCurrentContext(GLHostContext *rec);
/* Flushes the current context when it is another one, then makes rec current. */
void GLBackend_SwitchTo(GLHostContext *rec);

/* The GL chain: a local console window. NULL (and *window 0) when OpenGL cannot serve it. */
MKSHostOpsBackend *GLChain_Create(uint32 parent, uint32 *window, void *share);
/* The chain's host record (its window and context). */
GLHostContext *GLChain_GetHostContext(MKSHostOpsBackend *chain);
/* Set when a video frame could not be played through OpenGL. */
Bool GLChain_NeedsSoftwareVideo(MKSHostOpsBackend *chain);
/* The texture target and size chosen at the last mode. */
void GLChain_GetTexture(MKSHostOpsBackend *chain, GLenum *target, uint32 *width,
                        uint32 *height, double *zoomX, double *zoomY);

/* The GL primary: the software primary on a record of its own plus the 3D block. */
MKSHostOpsBackend *GLPrimary_Alloc(uint32 fbSize);
/* The 3D state: 0 off, 1 stopped and to be restarted, 2 paused, 3 active. */
int GLPrimary_GetState(MKSHostOpsBackend *primary);

/* ---- seams ---- */

/*
 * The remote console's X connection: its display (NULL before the X interface is up),
 * default screen and a generation that changes on every reconnection. The defaults
 * keep what GLBackend_SetXConnection was told last.
 */
Display *MKSX_GetDisplay(void);
int MKSX_GetDefaultScreen(void);
uint32 MKSX_GetGeneration(void);
/* Whether the display's name starts with ':'. */
Bool MKSX_IsLocalDisplay(void);
/* The code of the last X error, written by the remote console's X error handler. */
uint8 *MKSX_LastErrorCode(void);
void GLBackend_SetXConnection(Display *display, int screen);
/* An X error handler that stores the code into MKSX_LastErrorCode. */
int GLBackend_XErrorHandler(Display *display, XErrorEvent *event);

/* The mouse layer's answer whether the guest cursor shows now; default TRUE. */
Bool MKSMouse_ShouldShowCursor(void);

/* The role's hook before a chain composes: it may change both regions' boxes. */
typedef struct GLChainBox {
   int32 x1, y1, x2, y2;
   uint32 data[4]; /* [1] a 3D surface id, [2] and [3] its source point */
} GLChainBox;
void MKSRole_GLChainWillDraw(void *role, GLChainBox *screen, uint32 *screenCount,
                             GLChainBox *surfaces, uint32 *surfaceCount, uint32 room);

/*
 * The screenshot manager: whether requests wait for a frame, and taking them with a
 * 24-bit picture whose pixels pass to the taker (free()d by it).
 */
typedef struct GLBackendShotSink {
   Bool (*pending)(void);
   void (*take)(const MKSHostOpsFrame *image);
} GLBackendShotSink;
/* NULL restores the default (nothing pending); answers the previous one. */
const GLBackendShotSink *GLBackend_SetShotSink(const GLBackendShotSink *sink);

/* The GL manager as the primary reaches it. */
typedef struct GLManager GLManager;
#define GLMANAGER_NUM_OPS 33
typedef uintptr_t (*GLManagerOp)(GLManager *m, uintptr_t a0, uintptr_t a1, uintptr_t a2);
typedef struct GLManagerOps {
   GLManagerOp op[GLMANAGER_NUM_OPS];
} GLManagerOps;
/* A device capability as slot 24 reads it. */
typedef struct GLDevCap {
   uint32 index;
   uint32 value;
   uint32 valid;
} GLDevCap;
#define GLBACKEND_NUM_DEVCAPS 64

typedef struct GLManagerSeam {
   GLManager *(*create)(const MKSHostOpsBackingStore *fb, GLHostContext *host);
   void (*destroy)(GLManager *m);
   const GLManagerOps *(*ops)(GLManager *m);
   Bool (*presentToWindow)(GLManager *m, MKSHostOpsBackend *b, void *present,
                           uint32 count, const void *rects);
   void (*presentDone)(GLManager *m, void *present, uint32 count, const void *rects,
                       Bool failed);
} GLManagerSeam;
/* Until the GL manager is built, creating one yields none; NULL restores that. */
const GLManagerSeam *GLBackend_SetManagerSeam(const GLManagerSeam *seam);
GLManager *GLManager_Create(const MKSHostOpsBackingStore *fb, GLHostContext *host);
void GLManager_Destroy(GLManager *m);

#ifdef __cplusplus
}
#endif

#endif /* GL_BACKEND_H */
