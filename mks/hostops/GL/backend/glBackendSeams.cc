/*
 * Defaults of the neighbours the OpenGL backends reach: the X connection, the X error
 * byte, the mouse layer's cursor question, the role's compose hook, the screenshot
 * manager and the GL manager. Each default is a weak definition, so the module that
 * owns the real one replaces it by defining the same function.
 */
#include "glBackend.h"
#include "xinfo.h"

#include <stdlib.h>
#include <string.h>

#define GLBACKEND_WEAK __attribute__((weak))

static Display *gDisplay;
static int gScreen;
static uint32 gGeneration;
static uint8 gLastXError;
static Display *gConsoleDisplay;

/*
 * Without a connection handed over, the backends draw on the console's own X connection
 * (the one its windows and events live on); a new or lost one counts as a new generation,
 * and the GL identity's window-system strings follow it.
 */
static Display *
ConsoleDisplay(void)
{
   Display *d = XInfo_Usable() ? gXInfo.display : nullptr;
   if (d != gConsoleDisplay) {
      gConsoleDisplay = d;
      gGeneration++;
      VMGL_SetXDisplay(d, d != nullptr ? gXInfo.defaultScreen : 0);
   }
   return d;
}

void
GLBackend_SetXConnection(Display *display, int screen)
{
   gDisplay = display;
   gScreen = screen;
   gGeneration++;
   VMGL_SetXDisplay(display, screen);
}

int
GLBackend_XErrorHandler(Display *, XErrorEvent *event)
{
   *MKSX_LastErrorCode() = event->error_code;
   return 0;
}

extern "C" {

GLBACKEND_WEAK Display *
MKSX_GetDisplay(void)
{
   return gDisplay != nullptr ? gDisplay : ConsoleDisplay();
}

GLBACKEND_WEAK int
MKSX_GetDefaultScreen(void)
{
   return gDisplay == nullptr && ConsoleDisplay() != nullptr ? gXInfo.defaultScreen : gScreen;
}

GLBACKEND_WEAK uint32
MKSX_GetGeneration(void)
{
   if (gDisplay == nullptr) {
      ConsoleDisplay();
   }
   return gGeneration;
}

GLBACKEND_WEAK Bool
MKSX_IsLocalDisplay(void)
{
   Display *d = MKSX_GetDisplay();
   const char *name = d != nullptr ? DisplayString(d) : nullptr;
   return name != nullptr && name[0] == ':';
}

GLBACKEND_WEAK uint8 *
MKSX_LastErrorCode(void)
{
   return &gLastXError;
}

GLBACKEND_WEAK Bool
MKSMouse_ShouldShowCursor(void)
{
   return TRUE;
}

GLBACKEND_WEAK void
MKSRole_GLChainWillDraw(void *, GLChainBox *, uint32 *, GLChainBox *, uint32 *, uint32)
{
}

} // extern "C"

static const GLBackendShotSink *gShotSink;

const GLBackendShotSink *
GLBackend_SetShotSink(const GLBackendShotSink *sink)
{
   const GLBackendShotSink *old = gShotSink;
   gShotSink = sink;
   return old;
}

/* Used by the chain: nothing waits unless a sink says so. */
Bool
GLBackendShotPending(void)
{
   return gShotSink != nullptr && gShotSink->pending != nullptr && gShotSink->pending();
}

void
GLBackendShotTake(MKSHostOpsFrame *image)
{
   if (gShotSink != nullptr && gShotSink->take != nullptr) {
      gShotSink->take(image);
   } else {
      free(image->pixels);
   }
}

static const GLManagerSeam *gManager;

const GLManagerSeam *
GLBackend_SetManagerSeam(const GLManagerSeam *seam)
{
   const GLManagerSeam *old = gManager;
   gManager = seam;
   return old;
}

GLManager *
GLManager_Create(const MKSHostOpsBackingStore *fb, GLHostContext *host)
{
   return gManager != nullptr && gManager->create != nullptr ? gManager->create(fb, host)
                                                             : nullptr;
}

void
GLManager_Destroy(GLManager *m)
{
   if (gManager != nullptr && gManager->destroy != nullptr && m != nullptr) {
      gManager->destroy(m);
   }
}

const GLManagerOps *
GLBackendManagerOps(GLManager *m)
{
   return gManager != nullptr && gManager->ops != nullptr ? gManager->ops(m) : nullptr;
}

Bool
GLBackendPresentToWindow(GLManager *m, MKSHostOpsBackend *b, void *present, uint32 count,
                         const void *rects)
{
   return gManager != nullptr && gManager->presentToWindow != nullptr
             ? gManager->presentToWindow(m, b, present, count, rects)
             : FALSE;
}

void
GLBackendPresentDone(GLManager *m, void *present, uint32 count, const void *rects,
                     Bool failed)
{
   if (gManager != nullptr && gManager->presentDone != nullptr) {
      gManager->presentDone(m, present, count, rects, failed);
   }
}
