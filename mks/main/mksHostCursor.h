/*
 * Host cursor installation: while the console holds the pointer grab, the host pointer
 * can take the guest cursor's shape itself. The guest definition (alpha, or AND/XOR
 * planes at 1, 8, 16, 24 or 32 bits per pixel) becomes an X cursor, or the invisible
 * cursor (or none, with "mks.showCursor") stands in when it cannot be shown: inverting
 * pixels, no ARGB cursor support, or a failed creation.
 *
 * The display and window come from the X window layer (MKSHostCursor_Attach). The blank
 * cursor is made at attach and freed at detach; a cursor made here is freed when the
 * next replaces it. Main thread only.
 */
#ifndef MKS_HOST_CURSOR_H
#define MKS_HOST_CURSOR_H

#include <stddef.h>

#include "vm_basic_types.h"
#include "mksModeInfo.h"
#include "mksHostOpsBackend.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _XDisplay Display;

/* 0 detaches. */
void MKSHostCursor_Attach(Display *display, unsigned long window);
/* The cursor now in use (blank, None, or one made here): the pointer grab uses it. */
unsigned long MKSHostCursor_Current(void);
unsigned long MKSHostCursor_Blank(void);
/* The event mask of the pointer grab (the X window layer's grab mask). */
void MKSHostCursor_SetGrabEventMask(long mask);
/* "mks.showCursor" as the core read it at start-up (taken again at every attach). */
void MKSHostCursor_SetShowCursor(Bool show);
/* Whether the console holds the input grab; NULL asks the MKS core. */
void MKSHostCursor_SetGrabbedQuery(Bool (*grabbed)(void));

Bool XInfo_SupportsARGBCursor(void);
/*
 * 32 bits per pixel: pixels are width x height ARGB words (mask unused). 1 bit per pixel:
 * pixels and mask are X bitmaps (rows padded to 8 bits, first pixel in the low bit).
 * Returns the cursor or 0.
 */
unsigned long XInfo_CreateCursor(uint32 hotX, uint32 hotY, uint32 width, uint32 height,
                                 Bool alpha, uint32 bpp, const uint8 *pixels,
                                 size_t pixelBytes, const uint8 *mask);

Bool MKSHostInstallHostCursor(Bool show, const SVGACursorData *cursor,
                              const MKSHostOpsColor *palette);

/* The image built from a definition, apart from X. */
typedef enum {
   MKS_HOSTCURSOR_REFUSED = 0,
   MKS_HOSTCURSOR_ARGB = 1,   /* argb: width x height words */
   MKS_HOSTCURSOR_MONO = 2,   /* source and mask: X bitmaps of ((width + 7) / 8) x height */
} MKSHostCursorImageKind;

typedef struct MKSHostCursorImage {
   uint32 *argb;
   uint8 *source;
   uint8 *mask;
   size_t bytes;   /* of argb, or of each bitmap */
} MKSHostCursorImage;

MKSHostCursorImageKind MKSHostCursor_BuildImage(const SVGACursorData *cursor,
                                                const MKSHostOpsColor *palette,
                                                MKSHostCursorImage *image);
void MKSHostCursor_FreeImage(MKSHostCursorImage *image);

#ifdef __cplusplus
}
#endif

#endif /* MKS_HOST_CURSOR_H */
