/*
 * The remote console's connection to the X server of the local console, and what is
 * learned about the server once: screens, the default visual, the usable extensions,
 * an invisible cursor, the lock-indicator atoms and the full-screen video modes. The X
 * side (mksX), the X11 window backend and the image canvas read and draw with it.
 *
 * One process-wide record (gXInfo), zero while no display is open; main thread only.
 * X protocol errors never end the process: the handler keeps the last error code, and
 * a caller that must know clears it, issues the request, syncs and reads it. An I/O
 * error marks the display lost before anything else, so that the detach it runs sends
 * no more requests on a dead connection.
 */
#ifndef MKS_XINFO_H
#define MKS_XINFO_H


#include "mksXlib.h"
#include "vm_basic_types.h"
#include "mksModeInfo.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct XInfoAuth {
   char *name;
   char *data;
   int length;
} XInfoAuth;

/* Processor feature bits for the raster code. */
#define XINFO_CPU_MMX    0x1
#define XINFO_CPU_3DNOW  0x2
#define XINFO_CPU_MMXEXT 0x4

typedef struct XInfoState {
   Display *display;
   const char *displayString;
   Bool isLocal;
   Bool lost;              /* the I/O error handler ran: no more requests */
   int defaultScreen;
   Window defaultRoot;
   int rootWidth, rootHeight;
   Colormap defaultColormap;
   Visual *visual;
   XVisualInfo visualInfo;
   int bitsPerPixel, scanlinePad;
   Window consoleWindow, viewportWindow;
   int consoleScreen;
   Window consoleRoot;
   Cursor blankCursor;
   Cursor currentCursor;
   XModifierKeymap *emptyModifierMap;
   Bool isXFree86;
   Bool hasXKB;
   int xkbOpcode, xkbEventBase, xkbErrorBase;
   Atom indicatorAtoms[3];
   Bool hasXTEST;
   Bool hasSHM;
   Bool hasXv;
   Bool hasXInput;
   Bool vidModeEnabled;
   void **modeLines;       /* XF86VidModeModeInfo pointers, the current mode first */
   int modeCount;
   int currentMode;
   uint8 lastError;
   int spareFds[2];
} XInfoState;

extern XInfoState gXInfo;

Bool XInfo_Init(const char *name, const XInfoAuth *auth, int count);
void XInfo_Exit(void);
Bool XInfo_QueryWindow(Window window);
Bool XInfo_GetHostMode(MKSModeInfo *mode);
Bool XInfo_InitVidMode(void);
/* size NULL: back to the mode in effect at open. */
Bool XInfo_SwitchVidMode(const uint32 size[2], uint32 *width, uint32 *height);
/*
 * The mode-line choice: among the (w, h) pairs at least the request, the smallest
 * excess, the later on equal excess; -1 when none fits.
 */
int XInfo_ChooseMode(const uint32 (*modes)[2], int count, uint32 w, uint32 h);
uint32 XInfo_GetCPUFeatures(void);
Bool XInfo_ReserveFds(void);
void XInfo_ReleaseFds(void);
int XInfo_ErrorHandler(Display *display, XErrorEvent *error);
int XInfo_IOErrorHandler(Display *display);
uint8 XInfo_LastError(void);
void XInfo_ClearLastError(void);
/* Whether requests may be sent: a display is open and not lost. */
Bool XInfo_Usable(void);

#ifdef __cplusplus
}
#endif

#endif /* MKS_XINFO_H */
