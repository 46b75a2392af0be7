/*
 * The host-operations front end: the one door through which the remote console draws.
 * The VNC decoder and the MKS client report guest screen changes here, the MKS core
 * creates and removes outputs, and the 3D code asks for its primary. The front end holds
 * the guest mode, the primary backend and the backend chain, and turns each call into
 * one slot call on the primary, which fans it out to every output. It also keeps the
 * guest cursor (with its 100 ms deferred hide), the per-leaf scale parameters and the
 * watermark fade.
 *
 * State is process-wide and belongs to the main thread (thread id 1). A drawing entry
 * called elsewhere logs "Warning: Render at line %d from thread %s" while the OpenGL
 * console is enabled and carries on. Before MKSHostOps_Init and after MKSHostOps_Exit
 * the drawing and cursor entries do nothing (those with an answer say FALSE). Backends
 * handed to an add entry belong to the chain once the entry answers them; on NULL the
 * caller still owns (and frees) the backend.
 * Cursor definitions and watermark pictures given here are not owned.
 */
#ifndef MKS_HOSTOPS_H
#define MKS_HOSTOPS_H

#include "mksHostOpsBackend.h"
#include "mksHostOpsChain.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Start and end. */
Bool MKSHostOps_Init(uint32 videoMemSize);
void MKSHostOps_Exit(void);

/* Mode and palette. */
void MKSHostOps_SetMode(const MKSModeInfo *mode);
void MKSHostOps_GetMode(MKSModeInfo *mode);
void MKSHostOps_SetColormap(const MKSHostOpsColor *entries, uint32 count, uint32 flags);
void MKSHostOps_SetColormapEntries(const MKSHostOpsColor *entries, uint32 count);
void MKSHostOps_ReinstallColormap(void);
Bool MKSHostOps_IsFullScreen(void);

/* Drawing: each forwards to the primary's slot of the same name. */
void MKSHostOps_UpdateRect(int32 x1, int32 y1, int32 x2, int32 y2);
void MKSHostOps_FlushUpdates(void);
void MKSHostOps_UpdateComplete(void);
Bool MKSHostOps_FillRect(Bool overlay, uint32 dstOffset, uint32 dstPitch, uint32 pixel,
                         uint32 rop, uint32 x, uint32 y, uint32 width, uint32 height);
Bool MKSHostOps_CopyRect(Bool overlay, uint32 srcOffset, uint32 srcPitch, uint32 srcX,
                         uint32 srcY, uint32 rop, uint32 dstOffset, uint32 dstPitch,
                         uint32 dstX, uint32 dstY, uint32 width, uint32 height);
Bool MKSHostOps_PutImage(uint8 *pixels, uint32 pitch, uint32 depth, uint32 bpp, uint32 x,
                         uint32 y, uint32 width, uint32 height, uint32 clipX,
                         uint32 clipY, uint32 clipWidth, uint32 clipHeight,
                         const uint32 *palette, uint32 paletteSize);
Bool MKSHostOps_AlphaBlend(uint32 srcOffset, uint32 srcPitch, uint32 srcX, uint32 srcY,
                           uint32 op, uint32 flags, uint32 srcAlpha, uint32 dstAlpha,
                           uint32 dstOffset, uint32 dstPitch, uint32 dstX, uint32 dstY,
                           uint32 width, uint32 height);
void MKSHostOps_DefineMonoBitmap(const uint8 *bits, uint32 width, uint32 height);
Bool MKSHostOps_DrawMonoBitmap(uint32 srcX, uint32 srcY, uint32 dstX, uint32 dstY,
                               uint32 width, uint32 height, uint32 fg, uint32 bg);
Bool MKSHostOps_VideoFlush(const MKSVideoFrame *frame);
void MKSHostOps_SetViewClip(int32 x, int32 y, int32 width, int32 height);
void MKSHostOps_ExtendedOp(uint32 a, uint32 b, uint32 c);
void MKSHostOps_GetServerInfo(MKSHostOpsBackingStore *store);

/* Outputs. */
MKSHostOpsBackend *MKSHostOps_AddLocalConsole(uint32 window, uint32 *childWindow);
MKSHostOpsBackend *MKSHostOps_AddVNCConsole(void *asyncSocket);
MKSHostOpsBackend *MKSHostOps_AddMovieBackend(const void *params);
/*
 * The common step of the add entries: puts a constructed backend into the chain as
 * that kind, publishes the guest size and pushes the whole screen to it alone. NULL
 * when it cannot be placed (the caller keeps the backend).
 */
MKSHostOpsBackend *MKSHostOps_AddOutput(MKSHostOpsBackend *backend, uint32 kind);
Bool MKSHostOps_RemoveBackend(MKSHostOpsBackend *backend);
void MKSHostOps_RedrawBackend(MKSHostOpsBackend *backend, int32 x1, int32 y1, int32 x2,
                              int32 y2, Bool full);
void MKSHostOps_RefreshScreen(void);
Bool MKSHostOps_IsMovieActive(void);
Bool MKSHostOps_IsMovieRecording(void);
void MKSHostOps_ClearMovieActive(void);
MKSHostOpsChain *MKSHostOps_GetChain(void);
MKSHostOpsBackend *MKSHostOps_GetPrimary(void);

/* Screenshots. */
MKSHostOpsFrame MKSHostOps_GetScreenshotFrame(void);

/* The 3D gate (never open in the remote role). */
Bool MKSHostOps_Is3DEnabled(void);
Bool MKSHostOps_Is3DActive(void);
void MKSHostOps_3DDisplayChanged(void);
Bool MKSHostOps_GetMaxTextureUnits(int32 *out);
/* Slot k (0 to 32) of the primary's 3D block with its arguments; 0 when closed. */
uintptr_t MKSHostOps_3DCall(uint32 slot, uintptr_t a0, uintptr_t a1, uintptr_t a2);
uintptr_t MKSHostOps_3DGetDevCap(uintptr_t index);
uintptr_t MKSHostOps_3DGetSurfaceTexture(uintptr_t surface);
void MKSHostOps_Enter3D(uint32 window);
void MKSHostOps_Exit3D(Bool a, Bool b);
void MKSHostOps_HandleVMGLPanic(void);
void MKSHostOps_ScheduleConsoleReset(void);
Bool MKSHostOps_IsGLLocalConsole(void);

/* Cursor. */
void MKSHostOps_DefineCursor(const SVGACursorData *cursor);
void MKSHostOps_SetScaledCursor(const SVGACursorData *cursor);
void MKSHostOps_ShowCursor(int32 x, int32 y);
void MKSHostOps_HideCursor(void);
Bool MKSHostOps_GetCursorPosition(int32 *x, int32 *y);
void MKSHostOps_GetLastCursorPosition(int32 *x, int32 *y);
void MKSHostOps_SetCursorWindow(MKSHostOpsBackend *backend);
void MKSHostOps_AddCursorListener(MKSHostOpsBackend *backend);
void MKSHostOps_RemoveCursorListener(MKSHostOpsBackend *backend);
int MKSHostOps_RedrawCursor(MKSHostOpsBackend *backend);
Bool MKSHostOps_CursorOverlaps(int32 x, int32 y, int32 width, int32 height);
Bool MKSHostOps_LocalConsoleShowsHostCursor(void);
Bool MKSHostOps_HostCursorShownBy(MKSHostOpsBackend *backend);

/* Scaling of a leaf (in practice the local console). */
void MKSHostOps_SetScaleParams(MKSHostOpsBackend *console, const MKSScaleParams *params);
void MKSHostOps_SetScaleFactor(MKSHostOpsBackend *console, double factor);
void MKSHostOps_SetScaleTargetWidth(MKSHostOpsBackend *console, uint32 width);
void MKSHostOps_SetScaleTargetHeight(MKSHostOpsBackend *console, uint32 height);
Bool MKSHostOps_GetScaleParams(MKSHostOpsBackend *console, MKSScaleParams *out);
void MKSHostOps_GetScaleFactors(MKSHostOpsBackend *console, double *h, double *v);
Bool MKSHostOps_IsScaled(MKSHostOpsBackend *console);

/* Watermark. */
void MKSHostOps_StartWatermark(uint32 milliseconds);
Bool MKSHostOps_IsWatermarkVisible(void);
void MKSHostOps_FullScreenOnHook(void);
/* Replaces the picture (copied); NULL removes it. */
void MKSHostOps_InstallWatermark(const uint32 *pixels, uint32 width, uint32 height);
/* Fade state for inspection: counter and alpha. */
void MKSHostOps_GetWatermarkState(uint32 *counter, float *alpha, int32 *x, int32 *y);

/* The software primary and its store. */
MKSHostOpsBackend *MKSHostOps_AllocPrimary(uint32 size);
Bool MKSHostOps_ConstructPrimary(MKSHostOpsPrimary *primary, uint32 size);
Bool MKSHostOpsAllocStore(uint32 size, MKSHostOpsBackingStore *store);
void MKSHostOpsFreeStore(MKSHostOpsBackingStore *store);
/* FALSE (nothing changed) for a store smaller than the current frame. */
Bool MKSHostOps_SetSharedFB(const MKSHostOpsBackingStore *store);
Bool MKSHostOps_ResizeSharedFB(void);

#ifdef __cplusplus
}
#endif

#endif /* MKS_HOSTOPS_H */
