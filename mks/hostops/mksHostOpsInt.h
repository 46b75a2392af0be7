/*
 * What the front end, the chain and the forwarding nodes share inside mks/hostops, and
 * the outside pieces they call: the MKS core and role (mks/main), and the backends and
 * helpers that later work builds (X side, VNC, movie, thumbnail, plug-ins, host cursor,
 * 3D). Until those exist their constructors answer NULL (see mksHostOpsSeams.cc).
 */
#ifndef MKS_HOSTOPS_INT_H
#define MKS_HOSTOPS_INT_H

#include "mksHostOps.h"
/* The MKS core the front end calls, and the VM-database mirror it publishes to. */
#include "mks.h"
#include "mksInt.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The thread rule: warns off the main thread while the OpenGL console is on. */
void MKSHostOpsThreadCheck(int line);
#define MKSHOSTOPS_THREAD_CHECK() MKSHostOpsThreadCheck(__LINE__)
/* The cursor state the forwarding nodes read. */
MKSHostOpsBackend *MKSHostOpsHostCursorWindow(void);
Bool MKSHostOpsHostCursorInstalled(void);
/* Once per process: the failed video flush that left the leaf in place. */
Bool MKSHostOpsClaimVideoFlushLog(void);

/* Backends of later work; each answers NULL until it is built. */
MKSHostOpsBackend *X11Backend_New(uint32 window, uint32 *childWindow);
MKSHostOpsBackend *VNCBackendConstruct(void *asyncSocket);
MKSHostOpsBackend *MovieBackendConstruct(const void *params);
typedef struct MKSThumbnailParams {
   char *fileName;
   int32 updatePeriodSecs;
   MKSScaleParams scale;
   int32 scaleMode;
} MKSThumbnailParams;
MKSHostOpsBackend *ThumbnailBackendConstruct(const MKSThumbnailParams *params);
MKSHostOpsBackend *PluginBackendConstruct(const char *name);
/* The same for a name from host-wide settings, which may be an absolute path. */
MKSHostOpsBackend *PluginBackendConstructFromHost(const char *name);
MKSHostOpsBackend *GLChain_Create(uint32 window, uint32 *childWindow, void *glContext);
MKSHostOpsBackend *GLPrimary_Alloc(uint32 videoMemSize);
/* Whether the host pointer now shows the guest cursor; FALSE until host cursors exist. */
Bool MKSHostInstallHostCursor(Bool install, const SVGACursorData *cursor,
                              const MKSHostOpsColor *palette);
/* Whether the X side can answer an extension query of the default display. */
Bool MKSHostOpsDisplayHasExtension(const char *name);

/* The store's allocator: kind 1 anonymous memory, kind 3 System V shared memory. */
typedef struct XCanvasMemory {
   int kind;
   char name[16];
   uint8 *addr;
   uint32 size;
   int32 shmId;
} XCanvasMemory;
Bool XCanvas_UseSharedMemory(void);
XCanvasMemory *XCanvas_AllocMemory(int kind, const char *name, uint32 size);
void XCanvas_FreeMemory(XCanvasMemory *mem);

#ifdef __cplusplus
}
#endif

#endif /* MKS_HOSTOPS_INT_H */
