/*
 * The X display connection of the local console: opening and probing the server once,
 * the error handlers, the spare descriptors, the host mode and the full-screen video
 * modes, and the processor features for the raster code.
 */
#include "mksXlib.h"
#include "xinfo.h"

#include <cpuid.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>


#include "log.h"
#include "mks.h"
#include "msg.h"
#include "preference.h"
#include "vm_assert.h"

// Opens the X connection, records what the server offers in gXInfo, and later hands that record to
// callers or tears it down. XInfo_Init fills the record step by step, and a failing step goes
// through InitFailed, whose XInfo_Exit undoes the steps before it. XInfo_QueryWindow then supplies
// the console screen and root that XInfo_InitVidMode and XInfo_SwitchVidMode work on, so it has to
// come before them. Errors arrive through the two Xlib handlers, which leave their results in
// lastError and lost. Between connections a pipe holds two descriptors, which are given up just
// before the display is opened.
XInfoState gXInfo = {};
static bool gFdsInitialised;

static void
EnsureFdsInit(void)
{
   // A zeroed gXInfo would name descriptor 0 twice, and XInfo_ReleaseFds would then close standard
   // input. The first call marks both slots empty with -1. Later calls leave them alone, so a
   // reserved pair is not forgotten.
   if (!gFdsInitialised) {
      gXInfo.spareFds[0] = gXInfo.spareFds[1] = -1;
      gFdsInitialised = true;
   }
}

// Holds two descriptors by means of a pipe that carries no data. A new descriptor takes the lowest
// free number, so releasing the pair just before XOpenDisplay lets the connection have a number at
// least as low. Calling it again while the pair is held changes nothing; FALSE means pipe failed
// and the slots are still -1.
Bool
XInfo_ReserveFds(void)
{
   EnsureFdsInit();
   if (gXInfo.spareFds[0] >= 0) {
      return TRUE;
   }
   int fds[2];
   if (pipe(fds) != 0) {
      return FALSE;
   }
   gXInfo.spareFds[0] = fds[0];
   gXInfo.spareFds[1] = fds[1];
   if (fds[0] >= 256 || fds[1] >= 256) {
      Log("XINFO: Reserved fds %d and %d for X connection\n", fds[0], fds[1]);
   }
   return TRUE;
}

void
XInfo_ReleaseFds(void)
{
   EnsureFdsInit();
   for (int &fd : gXInfo.spareFds) {
      if (fd >= 0) {
         close(fd);
         fd = -1;
      }
   }
}

uint8
XInfo_LastError(void)
{
   return gXInfo.lastError;
}

void
XInfo_ClearLastError(void)
{
   gXInfo.lastError = 0;
}

// Both conditions matter: after an I/O error the display pointer stays set until XInfo_Exit,
// although the connection behind it is dead.
Bool
XInfo_Usable(void)
{
   return gXInfo.display != nullptr && !gXInfo.lost;
}

/* The OpenGL backends read the same byte: one error handler serves the whole display. */
extern "C" uint8 *
MKSX_LastErrorCode(void)
{
   // The address stays valid across XInfo_Exit and a new XInfo_Init, because gXInfo is static and
   // is reset in place.
   return &gXInfo.lastError;
}

int
XInfo_ErrorHandler(Display *, XErrorEvent *error)
{
   // A later error overwrites an earlier one, so after a batch of requests this is the code of the
   // last that failed. Xlib ignores the return value.
   gXInfo.lastError = error->error_code;
   return 0;
}

int
XInfo_IOErrorHandler(Display *)
{
   /*
    * Lost first: the detach below tears the console down, and a request on the dead
    * connection would re-enter Xlib from inside its own fatal handler.
    */
   gXInfo.lost = TRUE;
   Log("XINFO IO fatal error. Exiting ...\n");
   MKS_SetLocalConsole(0, FALSE, TRUE);
   return 0;
}

// Needs no list of what was set up: XInfo_Exit tests each resource before freeing it, so this
// works after any step of XInfo_Init.
static void
InitFailed(void)
{
   Msg_Append(MSGID(xinfo.initFailed)
              "Failed to initialize basic X interface for the virtual machine.\n");
   XInfo_Exit();
}

static Bool
MakeBlankCursor(void)
{
   Display *d = gXInfo.display;
   static char bits[32];
   XInfo_ClearLastError();
   // A cursor pixel is drawn where the mask bit is 1, so the all-zero mask is what makes the
   // cursor invisible; the source bits do not matter. 16 x 16 bits take the 32 bytes of the
   // buffer. It can be refilled at once because XCreateBitmapFromData has already put the bits
   // into the request.
   memset(bits, 0xFF, sizeof bits);
   Pixmap source = XCreateBitmapFromData(d, gXInfo.defaultRoot, bits, 16, 16);
   memset(bits, 0, sizeof bits);
   Pixmap mask = XCreateBitmapFromData(d, gXInfo.defaultRoot, bits, 16, 16);
   XColor fg = {}, bg = {};
   fg.pixel = BlackPixel(d, gXInfo.defaultScreen);
   bg.pixel = WhitePixel(d, gXInfo.defaultScreen);
   XQueryColor(d, gXInfo.defaultColormap, &fg);
   XQueryColor(d, gXInfo.defaultColormap, &bg);
   gXInfo.blankCursor = XCreatePixmapCursor(d, source, mask, &fg, &bg, 0, 0);
   XFreePixmap(d, source);
   XFreePixmap(d, mask);
   // Requests are buffered and errors come back later. Without this sync lastError could still be
   // 0 when it is read below, although the server refused the cursor.
   XSync(d, False);
   gXInfo.currentCursor = gXInfo.blankCursor;
   if (gXInfo.lastError != 0) {
      char text[512];
      XGetErrorText(d, gXInfo.lastError, text, sizeof text);
      Msg_Append(MSGID(xinfo.noBlankCursorReason) "Cannot create invisible cursor: %s\n",
                 text);
      return FALSE;
   }
   // Xlib can also return None without a protocol error, which leaves no code to turn into text,
   // hence the separate message.
   if (gXInfo.blankCursor == None) {
      Msg_Append(MSGID(xinfo.noBlankCursor) "Cannot create invisible cursor.\n");
      return FALSE;
   }
   return TRUE;
}

Bool
XInfo_Init(const char *name, const XInfoAuth *auth, int count)
{
   EnsureFdsInit();
   gXInfo.currentCursor = gXInfo.blankCursor = None;
   // The spare numbers must be free before XOpenDisplay runs, or the socket could not take one of
   // them.
   XInfo_ReleaseFds();

   Display *d = XOpenDisplay(name);
   // The first attempt above uses Xlib's own authorization. The supplied entries are tried in
   // order until one opens the display, and with a count of 0 there is no second attempt. The data
   // goes with an explicit length because it may contain zero bytes.
   for (int i = 0; d == nullptr && i < count; i++) {
      XSetAuthorization(auth[i].name, (int)strlen(auth[i].name), auth[i].data,
                        auth[i].length);
      d = XOpenDisplay(name);
   }
   if (d == nullptr) {
      if (!XInfo_ReserveFds()) {
         NOT_IMPLEMENTED();
      }
      Msg_Append(MSGID(xinfo.noDisplay) "Cannot open display.\n");
      InitFailed();
      return FALSE;
   }
   gXInfo.display = d;
   gXInfo.lost = FALSE;
   Log("XINFO X fd is %d\n", ConnectionNumber(d));
   gXInfo.displayString = XDisplayString(d);
   VERIFY(gXInfo.displayString != nullptr);
   // Judged by the text alone: ":0" is local, while "host:0" and "localhost:10.0" are not. The
   // result decides on shared memory below and on mode switching in XInfo_InitVidMode.
   gXInfo.isLocal = gXInfo.displayString[0] == ':';

   gXInfo.defaultScreen = DefaultScreen(d);
   gXInfo.defaultRoot = RootWindow(d, gXInfo.defaultScreen);
   XWindowAttributes ra;
   if (!XGetWindowAttributes(d, gXInfo.defaultRoot, &ra)) {
      InitFailed();
      return FALSE;
   }
   gXInfo.rootWidth = ra.width;
   gXInfo.rootHeight = ra.height;
   gXInfo.defaultColormap = DefaultColormap(d, gXInfo.defaultScreen);
   gXInfo.visual = DefaultVisual(d, gXInfo.defaultScreen);

   XVisualInfo tmpl = {};
   tmpl.visualid = XVisualIDFromVisual(gXInfo.visual);
   int n = 0;
   XVisualInfo *vi = XGetVisualInfo(d, VisualIDMask, &tmpl, &n);
   if (vi == nullptr || n == 0) {
      Msg_Append(MSGID(xinfo.noVisual)
                 "Failed to get X server visual information (visual ID %ld).\n",
                 (long)tmpl.visualid);
      if (vi) {
         XFree(vi);
      }
      InitFailed();
      return FALSE;
   }
   if (n > 1) {
      Msg_Append(MSGID(xinfo.tooManyVisuals)
                 "Got too many (%d) X server visuals (visual ID %ld).\n", n,
                 (long)tmpl.visualid);
      XFree(vi);
      InitFailed();
      return FALSE;
   }
   // The structure is copied, so the list can be freed right away; the Visual it points to belongs
   // to the display and lives until that is closed.
   gXInfo.visualInfo = *vi;
   XFree(vi);

   if (gXInfo.visualInfo.depth == 8 && gXInfo.visualInfo.c_class == TrueColor) {
      Msg_Append(MSGID(xinfo.trueColor8bppUnsupported)
                 "TrueColor at 8 bits per pixel is not supported.\n"
                 "Try adding '-cc 3' to your X server's command line.\n");
      InitFailed();
      return FALSE;
   }
   if (gXInfo.visualInfo.depth == 32) {
      Msg_Append(MSGID(xinfo.trueColorDepth32Unsupported)
                 "32 bit depth is not supported.\n"
                 "Please configure your X server for a depth of 8, 15, 16 or 24 bits.\n");
      InitFailed();
      return FALSE;
   }

   int nf = 0;
   XPixmapFormatValues *pf = XListPixmapFormats(d, &nf);
   for (int i = 0; pf && i < nf; i++) {
      // Storage size differs from depth: a 24-bit visual is commonly stored in 32 bits per pixel.
      // XInfo_GetHostMode needs the stored size to work out the line length.
      if (pf[i].depth == gXInfo.visualInfo.depth) {
         gXInfo.bitsPerPixel = pf[i].bits_per_pixel;
         gXInfo.scanlinePad = pf[i].scanline_pad;
      }
   }
   if (pf) {
      XFree(pf);
   }
   Log("XINFO depth %d bpp %d class %d\n", gXInfo.visualInfo.depth, gXInfo.bitsPerPixel,
       gXInfo.visualInfo.c_class);

   const char *vendor = ServerVendor(d);
   // The force preference stands outside the parentheses, so it wins even when xinfo.notXFree86 is
   // set too.
   gXInfo.isXFree86 =
      (!Preference_GetBool(FALSE, "xinfo.notXFree86") && vendor != nullptr &&
       (strstr(vendor, "XFree86") != nullptr || strstr(vendor, "X.Org") != nullptr)) ||
      Preference_GetBool(FALSE, "xinfo.forceXFree86");

   gXInfo.emptyModifierMap = XNewModifiermap(3);
   if (gXInfo.emptyModifierMap == nullptr) {
      Msg_Append(MSGID(xinfo.noModifierKeymap) "Cannot create X server modifier keymap.\n");
      InitFailed();
      return FALSE;
   }
   // An X modifier map has 8 modifiers, here with 3 key slots each, so 24 bytes. Keycode 0 means
   // an unused slot, and the map thus assigns no key to any modifier.
   memset(gXInfo.emptyModifierMap->modifiermap, 0, 8 * 3);

   // Must precede MakeBlankCursor, which learns of a failure from lastError. Xlib's default
   // handler would end the process instead.
   XSetErrorHandler(XInfo_ErrorHandler);
   XSetIOErrorHandler(XInfo_IOErrorHandler);

   if (!MakeBlankCursor()) {
      InitFailed();
      return FALSE;
   }

   int major = 1, minor = 0;
   gXInfo.hasXKB = !Preference_GetBool(FALSE, "xinfo.noXKB") &&
                   XkbQueryExtension(d, &gXInfo.xkbOpcode, &gXInfo.xkbEventBase,
                                     &gXInfo.xkbErrorBase, &major, &minor);
   static const char *const indicators[3] = {"Scroll Lock", "Num Lock", "Caps Lock"};
   for (int i = 0; i < 3; i++) {
      gXInfo.indicatorAtoms[i] = XInternAtom(d, indicators[i], False);
   }
   int ev, er, mj, mn;
   gXInfo.hasXTEST = !Preference_GetBool(FALSE, "xinfo.noXTEST") &&
                     XTestQueryExtension(d, &ev, &er, &mj, &mn);
   // Shared memory needs the client and the server on one machine. For a remote display the probe
   // is skipped and hasSHM keeps the zero of the cleared record.
   if (gXInfo.isLocal) {
      int pixmaps;
      gXInfo.hasSHM = !Preference_GetBool(FALSE, "xinfo.noSHM") &&
                      XShmQueryVersion(d, &mj, &mn, &pixmaps);
   }
   unsigned int v, r, rb, eb, erb;
   gXInfo.hasXv = !Preference_GetBool(FALSE, "xinfo.noXv") &&
                  XvQueryExtension(d, &v, &r, &rb, &eb, &erb) == Success;
   int op;
   gXInfo.hasXInput = XQueryExtension(d, "XInputExtension", &op, &ev, &er);
   return TRUE;
}

void
XInfo_Exit(void)
{
   EnsureFdsInit();
   Display *d = gXInfo.display;
   // On a lost connection the server-side resources are left alone, since freeing a cursor sends a
   // request. Client memory, such as the modifier map and the mode lines, is freed either way.
   bool live = d != nullptr && !gXInfo.lost;
   if (gXInfo.emptyModifierMap) {
      XFreeModifiermap(gXInfo.emptyModifierMap);
   }
   if (live) {
      // After MakeBlankCursor both fields name the same cursor, and without this comparison it
      // would be freed twice.
      if (gXInfo.currentCursor != None && gXInfo.currentCursor != gXInfo.blankCursor) {
         XFreeCursor(d, gXInfo.currentCursor);
      }
      if (gXInfo.blankCursor != None) {
         XFreeCursor(d, gXInfo.blankCursor);
      }
   }
   if (gXInfo.modeLines) {
      XFree(gXInfo.modeLines);
   }
   XInfo_ReleaseFds();
   // Saved before the record is wiped, as XCloseDisplay below still depends on it. The descriptors
   // are released before the wipe for the same reason: their numbers would be gone.
   bool lost = gXInfo.lost;
   gXInfo = XInfoState{};
   // The cleared record holds 0 in both slots, and EnsureFdsInit does not run its body a second
   // time, so the empty marks have to be restored here.
   gXInfo.spareFds[0] = gXInfo.spareFds[1] = -1;
   if (d != nullptr) {
      if (!lost) {
         XCloseDisplay(d);
      }
      if (!XInfo_ReserveFds()) {
         NOT_IMPLEMENTED();
      }
   }
}

// Checks a window ID that comes from the UI. The console fields are written after both queries
// have succeeded, so a bad ID leaves the previous window in place. The window's parent becomes the
// viewport window.
Bool
XInfo_QueryWindow(Window window)
{
   Window root, parent, *children = nullptr;
   unsigned int n = 0;
   XInfo_ClearLastError();
   if (!XQueryTree(gXInfo.display, window, &root, &parent, &children, &n)) {
      Log("XINFO: Non-existent window received from UI.\n");
      return FALSE;
   }
   if (children) {
      XFree(children);
   }
   XWindowAttributes wa;
   if (!XGetWindowAttributes(gXInfo.display, window, &wa)) {
      Log("XINFO: Non-existent window received from UI.\n");
      return FALSE;
   }
   gXInfo.consoleWindow = window;
   gXInfo.viewportWindow = parent;
   gXInfo.consoleScreen = XScreenNumberOfScreen(wa.screen);
   gXInfo.consoleRoot = RootWindow(gXInfo.display, gXInfo.consoleScreen);
   return TRUE;
}

Bool
XInfo_GetHostMode(MKSModeInfo *mode)
{
   const XVisualInfo &vi = gXInfo.visualInfo;
   mode->width = gXInfo.rootWidth;
   mode->height = gXInfo.rootHeight;
   mode->depth = vi.depth;
   mode->bpp = gXInfo.bitsPerPixel;
   // For example, 1024 pixels at 32 bits per pixel give 4096 bytes.
   mode->bytesPerLine = mode->width * (gXInfo.bitsPerPixel / 8);
   if (vi.c_class == PseudoColor) {
      // With 8 significant bits the mask is 255, with 6 it is 63. A palette visual has no
      // per-channel pixel masks, so all three channels share this one.
      uint32 m = (1u << vi.bits_per_rgb) - 1;
      mode->kind = 1;
      mode->redMask = mode->greenMask = mode->blueMask = m;
   } else if (vi.c_class == TrueColor) {
      mode->kind = 2;
      mode->redMask = vi.red_mask;
      mode->greenMask = vi.green_mask;
      mode->blueMask = vi.blue_mask;
   } else {
      mode->kind = -1;
   }
   mode->fbOffset = 0;
   mode->xOrigin = 0;
   mode->yOrigin = 0;
   return TRUE;
}

// Returns TRUE on every path; whether modes can be switched is told by vidModeEnabled. A list
// fetched earlier is kept, so a repeated call just reads the preference again. An unexpected major
// version is logged and the query still goes ahead.
Bool
XInfo_InitVidMode(void)
{
   if (!gXInfo.isLocal && !Preference_GetBool(FALSE, "xinfo.allowNonLocalVidMode")) {
      return TRUE;
   }
   if (!gXInfo.isXFree86) {
      return TRUE;
   }
   gXInfo.vidModeEnabled = Preference_GetBool(TRUE, "gui.fullScreenResize");
   if (!gXInfo.vidModeEnabled || gXInfo.modeLines != nullptr) {
      return TRUE;
   }
   int major = 0, minor = 0;
   if (!XF86VidModeQueryVersion(gXInfo.display, &major, &minor)) {
      Log("XINFO XF6VidMode Extension doesn't appear to be present\n");
   } else {
      if (major != 0) {
         Log("XINFO unsupported XF86VidMode version: %d.%d\n", major, minor);
      } else {
         Log("XINFO XFree86 VidMode version %d.%d present\n", major, minor);
      }
      int count = 0;
      XF86VidModeModeInfo **lines = nullptr;
      if (XF86VidModeGetAllModeLines(gXInfo.display, gXInfo.consoleScreen, &count, &lines)) {
         gXInfo.modeLines = reinterpret_cast<void **>(lines);
         gXInfo.modeCount = count;
         for (int i = 0; i < count; i++) {
            Log("XINFO XFree86 VidMode %d: %dx%d flags: 0x%x\n", i, lines[i]->hdisplay,
                lines[i]->vdisplay, lines[i]->flags);
         }
         return TRUE;
      }
   }
   gXInfo.vidModeEnabled = FALSE;
   static const MKSHint hint = {
      0, TRUE,
      MSGID(xinfo.novidmodes) "Unable to query the valid mode lines from your X server; "
                              "will not try to change host resolution when entering "
                              "fullscreen mode.\n"};
   MKS_PostHint(&hint);
   return TRUE;
}

int
XInfo_ChooseMode(const uint32 (*modes)[2], int count, uint32 w, uint32 h)
{
   int best = -1;
   uint64 bestExcess = 0;
   for (int i = 0; i < count; i++) {
      if (modes[i][0] >= w && modes[i][1] >= h) {
         // Summed in 64 bits so that two large sizes cannot wrap; the test above keeps the result
         // from going below zero. For a request of 800 x 600 among 1024 x 768, 800 x 600 and 800 x
         // 600, the excesses are 392, 0 and 0, and index 2 is returned.
         uint64 excess = (uint64)modes[i][0] + modes[i][1] - w - h;
         if (best < 0 || excess <= bestExcess) {
            best = i;
            bestExcess = excess;
         }
      }
   }
   return best;
}

// Index 0 stands for the mode at open, and size NULL selects it. The output sizes are stored
// before the server is asked, so they count only when the result is TRUE. FALSE is returned when
// switching is disabled, no mode fits, or the server refuses the mode or the viewport.
Bool
XInfo_SwitchVidMode(const uint32 size[2], uint32 *width, uint32 *height)
{
   if (!gXInfo.vidModeEnabled) {
      return FALSE;
   }
   auto **lines = reinterpret_cast<XF86VidModeModeInfo **>(gXInfo.modeLines);
   int chosen = 0;
   if (size != nullptr) {
      uint32(*pairs)[2] = new uint32[gXInfo.modeCount > 0 ? gXInfo.modeCount : 1][2];
      for (int i = 0; i < gXInfo.modeCount; i++) {
         pairs[i][0] = lines[i]->hdisplay;
         pairs[i][1] = lines[i]->vdisplay;
      }
      chosen = XInfo_ChooseMode(pairs, gXInfo.modeCount, size[0], size[1]);
      delete[] pairs;
      if (chosen < 0) {
         return FALSE;
      }
      *width = lines[chosen]->hdisplay;
      *height = lines[chosen]->vdisplay;
      if (chosen != 0) {
         // Moves the pointer to the root's origin, the same corner the viewport is set to below.
         XWarpPointer(gXInfo.display, None, gXInfo.consoleRoot, 0, 0, 0, 0, 0, 0);
      }
   } else {
      *width = gXInfo.rootWidth;
      *height = gXInfo.rootHeight;
   }
   // Skipping the request when the mode is already in effect also keeps lines from being read when
   // the list is empty, since both indexes are then 0.
   if (chosen != gXInfo.currentMode) {
      if (!XF86VidModeSwitchToMode(gXInfo.display, gXInfo.consoleScreen, lines[chosen])) {
         Warning("XINFO XF86VidMode failed to set mode.\n");
         return FALSE;
      }
   }
   gXInfo.currentMode = chosen;
   if (XF86VidModeSetViewPort(gXInfo.display, gXInfo.consoleScreen, 0, 0)) {
      return TRUE;
   }
   Warning("XINFO XF86VidMode failed to set viewport.\n");
   // The new mode is in effect but its viewport is not, so the mode at open is restored and
   // currentMode follows. If that fails too, currentMode keeps the chosen index, which is what the
   // server still shows.
   if (gXInfo.modeCount > 0 &&
       XF86VidModeSwitchToMode(gXInfo.display, gXInfo.consoleScreen, lines[0])) {
      gXInfo.currentMode = 0;
   } else {
      Warning("XINFO XF86VidMOde failed to reset mode!\n");
   }
   return FALSE;
}

uint32
XInfo_GetCPUFeatures(void)
{
   unsigned a, b, c, d;
   /* x86-64 always has CPUID, so the EFLAGS ID probe is implied. */
   if (!__get_cpuid(0, &a, &b, &c, &d) || a == 0) {
      return 0;
   }
   char vendor[13];
   // CPUID returns the vendor text in the order EBX, EDX, ECX: "Auth", "enti", "cAMD" for AMD.
   memcpy(vendor, &b, 4);
   memcpy(vendor + 4, &d, 4);
   memcpy(vendor + 8, &c, 4);
   vendor[12] = 0;
   __get_cpuid(1, &a, &b, &c, &d);
   if (!(d & (1u << 23))) {
      return 0;
   }
   uint32 features = XINFO_CPU_MMX;
   // Bit 25 reports SSE, which brings the extended MMX integer instructions with it. AMD
   // processors without SSE report them through an extended leaf, tested below.
   if (d & (1u << 25)) {
      features |= XINFO_CPU_MMXEXT;
   }
   // The highest extended leaf is checked first, as a processor without leaf 0x80000001 would give
   // meaningless bits.
   unsigned maxExt = __get_cpuid_max(0x80000000u, nullptr);
   if (maxExt > 0x80000000u && __get_cpuid(0x80000001u, &a, &b, &c, &d)) {
      if (d & (1u << 31)) {
         features |= XINFO_CPU_3DNOW;
      }
      if (strcmp(vendor, "AuthenticAMD") == 0 && (d & (1u << 22))) {
         features |= XINFO_CPU_MMXEXT;
      }
   }
   return features;
}
