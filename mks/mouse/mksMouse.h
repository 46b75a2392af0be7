/*
 * The pointer side of the console: grab and release of the host pointer, a 32-event
 * ring per driver, the poll that decides on every pass whether an event stays inside
 * the grab or releases it, the conversion of positions to 0..65535, and the hand-off of
 * each kept event to the remote role, which sends it to the VM process.
 *
 * A driver is the window system's half (grab, events, area); the X11 driver plugs in
 * through MKSMouse_SetDriver. Without one a grab fails and nothing is polled. Main
 * thread only; records passed in stay the caller's.
 */
#ifndef MKS_MOUSE_H
#define MKS_MOUSE_H

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The pointer event of the ring and of the send paths; 48 bytes. */
typedef struct MKSMouseEvent {
   int32 x, y;      /* window position, or 0..65535 once converted */
   int32 dx, dy;    /* motion since the previous event */
   int32 wheel;     /* -1 up, +1 down; after conversion the 120-unit value rounded out */
   int32 button1, button2, button3, button4, button6, button7;
   uint8 converted;
   uint8 pad[3];
} MKSMouseEvent;

#define MKS_MOUSE_RING_SIZE 32

typedef struct MKSMouseRing {
   MKSMouseEvent events[MKS_MOUSE_RING_SIZE];
   uint32 head, tail, count, size;
} MKSMouseRing;

void MKSMouseRing_Init(MKSMouseRing *ring);
/* FALSE when full: the event is lost. */
Bool MKSMouseRing_Push(MKSMouseRing *ring, const MKSMouseEvent *event);
/* FALSE when empty. */
Bool MKSMouseRing_Pop(MKSMouseRing *ring, MKSMouseEvent *event);

/* A window system's pointer half. Empty slots do nothing (grab: fails). */
typedef struct MKSMouseDriver {
   const char *name;
   void (*free)(struct MKSMouseDriver *drv);                    /* release the record */
   void (*init)(struct MKSMouseDriver *drv);                    /* reset its state */
   void (*exit)(struct MKSMouseDriver *drv);                    /* undo init */
   Bool (*grab)(struct MKSMouseDriver *drv);                    /* TRUE: grabbed or pending */
   void (*ungrab)(struct MKSMouseDriver *drv);                  /* give the pointer back */
   Bool (*getEvent)(struct MKSMouseDriver *drv, MKSMouseEvent *event); /* next event */
   void (*setArea)(struct MKSMouseDriver *drv, int32 x, int32 y, int32 width,
                   int32 height, Bool confine);                 /* where the grab holds */
   void *data;
} MKSMouseDriver;

/* The driver used as windowed and full-screen driver from the next MKSMouse_Init;
 * NULL (the default) is the X11 driver. */
void MKSMouse_SetDriver(MKSMouseDriver *driver);
/* The X11 driver: grabs on the X layer's console window, events through its handlers. */
MKSMouseDriver *MKSMouseX11_Driver(void);

Bool MKSMouse_Init(void);
void MKSMouse_Exit(void);
Bool MKSMouse_Grab(int32 x, int32 y);
void MKSMouse_Ungrab(void);
void MKSMouse_Poll(void);
void MKSMouse_SetFullScreen(Bool fullScreen);
void MKSMouse_SwitchDriver(Bool fullScreen);
/* Each value limited to 0 and the guest screen; the area ends at the screen's edge. */
void MKSMouse_SetArea(int32 x, int32 y, int32 width, int32 height);
void MKSMouse_GetArea(int32 *x, int32 *y, int32 *width, int32 *height);
void MKSMouse_SetPosition(int32 x, int32 y, Bool fromServer);
/* The last position; TRUE when the server placed it in relative mode. */
Bool MKSMouse_GetPosition(int32 *x, int32 *y);
Bool MKSMouse_IsGrabbed(void);
Bool MKSMouse_ButtonsPressed(void);
Bool MKSMouse_IsIdleHidden(void);
Bool MKSMouse_ShouldShowCursor(void);
void MKSMouse_ToAbsolute(MKSMouseEvent *event);
void MKSMouse_FromAbsolute(int32 *x, int32 *y);

/* What the MKS core calls: absolute mode, the visible area, the pass of its tick. */
void MKSMouse_SetAbsolute(Bool absolute);
Bool MKSMouse_IsAbsolute(void);
void MKSMouse_SetViewport(int32 x, int32 y, int32 width, int32 height);
void MKSMouse_GetViewport(int32 *x, int32 *y, int32 *width, int32 *height);
/* Whether a motion with a button down at (x, y) would release the grab (a drag out). */
Bool MKSMouse_WouldDnDUngrab(int32 x, int32 y);
void MKSMouse_ProcessQueued(void);

#ifdef __cplusplus
}
#endif

#endif /* MKS_MOUSE_H */
