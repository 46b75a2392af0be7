/*
 * The front end's state record, shared by its two units (mksHostOps.cc: start-up,
 * modes, drawing, outputs, 3D; mksHostOpsCursor.cc: cursor, scaling, watermark).
 */
#ifndef MKS_HOSTOPS_FRONT_INT_H
#define MKS_HOSTOPS_FRONT_INT_H

#include "mksHostOps.h"

typedef struct HostOpsListener {
   struct HostOpsListener *next;
   MKSHostOpsBackend *backend;
} HostOpsListener;

typedef struct HostOpsState {
   MKSHostOpsChain chain;
   MKSHostOpsBackend *primary;
   MKSModeInfo mode;
   uint32 videoMemSize;
   /* cursor */
   const SVGACursorData *cursor;
   const SVGACursorData *scaledCursor;
   RasterCursorClip clip;
   int32 posX, posY;
   MKSHostOpsBackend *hostCursorWindow;
   Bool hostCursorInstalled;
   Bool visible;
   Bool hidePending;
   HostOpsListener *listeners;
   /* flags */
   Bool movie;
   Bool screenshot;
   Bool glConsole;
   Bool glLocalConsole;
   Bool enabled3D;
   Bool active3D;
   Bool idleTimer;
   Bool resetPending;
   /* watermark */
   uint32 wmReserved;
   int32 wmX, wmY;
   float wmAlpha;
   uint32 wmWidth, wmHeight;
   uint32 *wmPixels;   /* owned */
   uint32 wmCounter;
} HostOpsState;

extern HostOpsState gHostOps;

/* Clips the kept cursor again at its position for the current mode. */
void MKSHostOpsReclipCursor(void);
void MKSHostOpsDrawWatermark(int32 x, int32 y, float alpha);
/* Takes over a malloc'd picture as the watermark. */
void MKSHostOpsInstallWatermarkOwned(uint32 *pixels, uint32 width, uint32 height);
void MKSHostOpsWatermarkStep(void);
/* Frees the listener entries and cancels the deferred hide. */
void MKSHostOpsCursorExit(void);
/* A backend leaves: its listener entry goes, and it stops being the host-cursor window. */
void MKSHostOpsForgetBackend(MKSHostOpsBackend *backend);

#endif /* MKS_HOSTOPS_FRONT_INT_H */
