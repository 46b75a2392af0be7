/*
 * The pointer layer in the minimal form the MKS core needs: start and stop, the
 * absolute-pointer mode, the visible part of the guest screen, and the delivery of
 * queued pointer events (none are queued until the X side feeds it). Main thread only.
 */
#ifndef MKS_MOUSE_H
#define MKS_MOUSE_H

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

Bool MKSMouse_Init(void);
void MKSMouse_Exit(void);
void MKSMouse_SetAbsolute(Bool absolute);
Bool MKSMouse_IsAbsolute(void);
/* Each value limited to 0 and the guest screen; the part ends at the screen's edge. */
void MKSMouse_SetViewport(int32 x, int32 y, int32 width, int32 height);
void MKSMouse_GetViewport(int32 *x, int32 *y, int32 *width, int32 *height);
void MKSMouse_ProcessQueued(void);

#ifdef __cplusplus
}
#endif

#endif /* MKS_MOUSE_H */
