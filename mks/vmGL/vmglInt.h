/*
 * Internals shared by the loader, the guarded calls and the identity code.
 */
#ifndef VMGL_INT_H
#define VMGL_INT_H

#include "vmgl.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Looks one extension entry up in libGL into its table slot: the name, then with "ARB",
 * then with "EXT" appended. */
Bool VMGLLoadEntry(const char *name);
/* Records the words of a failed call and logs the panic. */
void VMGLRecordPanic(const uint32 *args);
/* Clears VMGLInfo and frees its strings. */
void VMGLClearInfo(void);
/* The display VMGL_SetXDisplay named last, or NULL (also once that display closed). */
Display *VMGLCurrentDisplay(void);
/* Called by the display's close (see VMGLWatchDisplay). */
void VMGLDisplayClosed(Display *dpy);
/* Hooks the display's close, once per display, so that a display closed behind the
 * loader's back is never touched again. */
void VMGLWatchDisplay(Display *dpy);
/* Notes the code loaded before the GL libraries are opened (vmglDisplayHooks.cc). */
void VMGLNoteLoadedCode(void);
/* Runs the close hooks that code loaded since then registered on the display and takes
 * every hook of that code off it, so that nothing of the GL libraries is left to run on
 * the display once they are closed. */
void VMGLDropDisplayHooks(Display *dpy);

#ifdef __cplusplus
}
#endif

#endif
