/*
 * The host-operations front end: start-up, modes, the drawing entries, outputs,
 * screenshots and the 3D gate.
 */
#include "convertFilter.h"
#include "mksHostOps.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "GLManager.h"
#include "config.h"
#include "log.h"
#include "mksHostOpsFrontInt.h"
#include "mksHostOpsInt.h"
#include "mksRole.h"
#include "msg.h"
#include "posix.h"
#include "preference.h"
#include "primaryHostOpsImpl.h"
#include "productState.h"
#include "raster.h"
#include "vm_assert.h"
#include "vmgl.h"
#include "vthread.h"

HostOpsState gHostOps;
namespace {
Bool gVideoFlushLogged;   // survives MKSHostOps_Exit
Bool g3DAllowed = TRUE;   // cleared for the rest of the process by a GL failure
Bool gFirst3DEntry = TRUE;

MKSHostOpsBackend *
Primary()
{
   return gHostOps.primary;
}

void
Notify3DActiveCB(void *)
{
   MKSRole_Notify3DActive(0, 0);
}

void
IdleCB(void *)
{
   gHostOps.idleTimer = FALSE;
   if (!gHostOps.active3D) {
      MKSRole_Notify3DIdle(0, 0, TRUE);
   }
}

void
CancelIdleTimer()
{
   if (gHostOps.idleTimer) {
      MKSRole_PollCallbackRemove(2, IdleCB, nullptr, 1);
      gHostOps.idleTimer = FALSE;
   }
}

void
ResetConsoleCB(void *)
{
   Log("%s: Resetting console.\n", "MKSHostOpsResetConsole");
   gHostOps.resetPending = FALSE;
   if (MKS_GetLocalConsole() != nullptr) {
      MKS_RecreateLocalConsole();
   }
}

void
CancelConsoleReset()
{
   if (gHostOps.resetPending) {
      MKSRole_PollCallbackRemove(2, ResetConsoleCB, nullptr, 1);
      gHostOps.resetPending = FALSE;
   }
}

void
Set3DActive(Bool active, Bool force)
{
   if (!force && gHostOps.active3D == active) {
      return;
   }
   gHostOps.active3D = active;
   if (!MKSHostOps_Is3DEnabled()) {
      return;
   }
   if (active) {
      MKSRole_Notify3DActive(MKS_GetUIWindow(), 0);
   } else if (!gHostOps.idleTimer) {
      gHostOps.idleTimer = TRUE;
      if (MKSRole_PollCallbackAdd(2, IdleCB, nullptr, 1, 10000000,
                                  MKSRole_GetPollLock()) != 0) {
         IdleCB(nullptr);
      }
   }
}

void
RebuildConsole()
{
   MKS_RecreateLocalConsole();
   CancelConsoleReset();
}

/*
 * The pages of the mode's frame in the store, made present now: a store is fresh memory,
 * and the first drawing into each of its pages would otherwise stop for a page fault.
 * Without the kernel's support the pages come on first use as before.
 */
void
PopulateFrame(const MKSModeInfo &mode)
{
#ifdef MADV_POPULATE_WRITE
   const MKSHostOpsBackingStore &s = Primary()->u.fwd.store;
   if (s.base == nullptr || (s.flags & MKSHOSTOPS_STORE_READONLY) != 0) {
      return;
   }
   uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
   uintptr_t from = (uintptr_t)(s.base + mode.fbOffset) & ~(page - 1);
   uintptr_t to = (uintptr_t)(s.base + mode.fbOffset + (size_t)mode.bytesPerLine * mode.height);
   if (to > from) {
      madvise((void *)from, to - from, MADV_POPULATE_WRITE);
   }
#else
   (void)mode;
#endif
}

/* The mode fits the store: no output reads past it. */
Bool
ModeFitsStore(const MKSModeInfo *mode)
{
   if (mode->bpp != 8 && mode->bpp != 16 && mode->bpp != 24 && mode->bpp != 32) {
      return FALSE;
   }
   uint64 minLine = (uint64)mode->width * (mode->bpp / 8);
   uint64 need = (uint64)mode->fbOffset + (uint64)mode->bytesPerLine * mode->height;
   return mode->bytesPerLine >= minLine && need <= Primary()->u.fwd.store.size;
}

Bool
ApplyMode(const MKSModeInfo *newMode)
{
   MKSHOSTOPS_THREAD_CHECK();
   if (!ModeFitsStore(newMode)) {
      Log("MKSHostOps_SetMode: %ux%u, %u bits per pixel, %u bytes per line at offset %u "
          "does not fit the %u-byte frame-buffer store; the mode stays %ux%u\n",
          newMode->width, newMode->height, newMode->bpp, newMode->bytesPerLine,
          newMode->fbOffset, Primary()->u.fwd.store.size, gHostOps.mode.width,
          gHostOps.mode.height);
      return FALSE;
   }
   MKSModeInfo mode = *newMode;
   MKSModeInfo cur = gHostOps.mode;
   if (mode.depth != cur.depth || mode.bpp != cur.bpp) {
      MKSHostOps_DefineCursor(nullptr);
   }
   MKSHostOpsChain_SetMode(&gHostOps.chain, &mode);
   Primary()->setMode(Primary(), &mode);
   PopulateFrame(mode);
   if (mode.kind == MKS_MODE_KIND_COLORMAPPED &&
       (cur.kind != MKS_MODE_KIND_COLORMAPPED || cur.bpp != mode.bpp)) {
      static MKSHostOpsColor zeros[256];
      uint32 count = mode.bpp >= 8 ? 256 : 1u << mode.bpp;
      uint32 flags = MKSHOSTOPS_CMAP_STORE;
      Primary()->setColormap(Primary(), zeros, count, &flags);
   }
   gHostOps.mode = mode;
   MKSHostOpsReclipCursor();
   if (MKSHostOps_IsFullScreen()) {
      MKS_ChangeFullScreenResolution();
   }
   if (MKSHostOps_IsWatermarkVisible()) {
      MKSHostOpsDrawWatermark((int32)((mode.width - gHostOps.wmWidth) >> 1),
                              (int32)((mode.height - gHostOps.wmHeight) >> 1),
                              gHostOps.wmAlpha);
   }
   return TRUE;
}

void
StartThumbnail()
{
   char *name = Config_GetString(nullptr, "mks.thumb.fileName");
   if (name == nullptr) {
      return;
   }
   MKSThumbnailParams params;
   memset(&params, 0, sizeof params);
   params.fileName = name;
   params.updatePeriodSecs = Config_GetLong(3, "mks.thumb.updatePeriodSecs");
   double factor = Config_GetDouble(-1.0, "mks.thumb.scaleFactor");
   int32 th = Config_GetLong(0, "mks.thumb.targetHeight");
   int32 tw = Config_GetLong(0, "mks.thumb.targetWidth");
   if (factor > 0) {
      params.scale.mode = MKSSCALE_FACTOR;
      params.scale.value.factor = factor;
   } else if (th != 0) {
      params.scale.mode = MKSSCALE_TARGET_HEIGHT;
      params.scale.value.t.target = (uint32)th;
   } else if (tw != 0) {
      params.scale.mode = MKSSCALE_TARGET_WIDTH;
      params.scale.value.t.target = (uint32)tw;
   }
   params.scaleMode = Config_GetLong(0, "mks.thumb.scaleMode");
   MKSHostOpsBackend *b = ThumbnailBackendConstruct(&params);
   if (b == nullptr) {
      Warning("HOSTOPS failed to allocate thumbnail backend\n");
   } else if (MKSHostOps_AddOutput(b, MKSHOSTOPS_KIND_THUMBNAIL) == nullptr) {
      if (b->destroy != nullptr) {
         b->destroy(b);
      }
      free(b);
      Warning("HOSTOPS failed to allocate thumbnail backend\n");
   }
   free(name);
}

void
StartPlugins()
{
   if (!Config_GetBool(FALSE, "mks.plugin.enable")) {
      return;
   }
   static const char *const spaces[] = {"", "user", "host"};
   for (const char *ns : spaces) {
      for (int i = 0; i < 16; i++) {
         char *name = *ns == '\0' ? Config_GetString(nullptr, "mks.plugin.%d", i)
                                  : Config_GetString(nullptr, "mks.plugin.%s.%d", ns, i);
         if (name == nullptr) {
            continue;
         }
         /*
          * An absolute path names code to load: it counts only when the host-wide
          * settings give this very value (the "user" keys never do), so a VM's
          * configuration or a user's preferences can only name plug-ins in libdir.
          */
         bool fromHost = false;
         if (strcmp(ns, "user") != 0 && name[0] == '/') {
            char key[64];
            if (*ns == '\0') {
               snprintf(key, sizeof key, "mks.plugin.%d", i);
            } else {
               snprintf(key, sizeof key, "mks.plugin.%s.%d", ns, i);
            }
            char *host = Preference_GetHostWideString(key);
            fromHost = host != nullptr && strcmp(host, name) == 0;
            free(host);
         }
         Log("MKSPLUGINBE starting MKS plugin: %s\n", name);
         MKSHostOpsBackend *b = fromHost ? PluginBackendConstructFromHost(name)
                                         : PluginBackendConstruct(name);
         if (b != nullptr && MKSHostOps_AddOutput(b, MKSHOSTOPS_KIND_PLUGIN) != nullptr) {
            Warning("MKSPLUGINBE %s: running.\n", name);
         } else {
            if (b != nullptr) {
               if (b->destroy != nullptr) {
                  b->destroy(b);
               }
               free(b);
            }
            Warning("MKSPLUGINBE %s: failed to load.\n", name);
         }
         free(name);
      }
   }
}

void
RedrawForScreenshot()
{
   Bool locked = MKSRole_IsLocked();
   if (!locked) {
      MKSRole_SetLocked(TRUE);
   }
   gHostOps.screenshot = TRUE;
   MKSHostOpsChain_PushBranchFilter(&gHostOps.chain, Primary());
   MKS_RefreshScreenRect(0, 0, (int32)gHostOps.mode.width, (int32)gHostOps.mode.height,
                         TRUE);
   MKSHostOpsChain_PopFilter(&gHostOps.chain, Primary());
   gHostOps.screenshot = FALSE;
   if (!locked) {
      MKSRole_SetLocked(FALSE);
   }
}

void
RefreshScreenCB(void *)
{
   MKS_RefreshScreenRect(0, 0, 0, 0, TRUE);
}

void
ScreenshotRedrawCB(void *)
{
   RedrawForScreenshot();
}

}  // namespace

void
MKSHostOpsThreadCheck(int line)
{
   if (gHostOps.glConsole && VThread_CurID() != 1) {
      Log("Warning: Render at line %d from thread %s\n", line, VThread_CurName());
   }
}

Bool
MKSHostOpsClaimVideoFlushLog(void)
{
   if (gVideoFlushLogged) {
      return FALSE;
   }
   gVideoFlushLogged = TRUE;
   return TRUE;
}

/* ---- start and end ---- */

Bool
MKSHostOps_Init(uint32 videoMemSize)
{
   /* Outputs in another pixel format or scale get a convert filter above them. */
   ConvertFilter_Register();
   gHostOps.enabled3D = MKSRole_Is3DAllowed() && g3DAllowed;
   gHostOps.glConsole = Config_GetBool(FALSE, "mks.glConsole");
   Bool madeGLPrimary = FALSE;
   if (gHostOps.glConsole || gHostOps.enabled3D) {
      Bool usable = TRUE;
      MKSModeInfo guest;
      MKS_GetGuestMode(&guest);
      if (guest.kind == MKS_MODE_KIND_COLORMAPPED) {
         Msg_Append(MSGID(vmGL.no8bitGL)
                    "OpenGL rendering backend requires a TrueColor display.\n"
                    "Try setting your host's display to 16, 24 or 32 bits per pixel.\n");
         usable = FALSE;
      }
      if (usable) {
         char *error = nullptr;
         char *timing = Config_GetString("", "mks.gl.noTimeInfo");
         if (!VMGL_Load(&error)) {
            const char *text = error != nullptr ? error : "";
            Warning("VMGL_Init failed! %s\n", text);
            Msg_Append(MSGID(vmGL.initFailed) "Failed to initialize OpenGL.\n%s.\n", text);
            usable = FALSE;
         }
         free(error);
         free(timing);
      }
      if (usable) {
         gHostOps.videoMemSize = videoMemSize;
         if (gHostOps.enabled3D) {
            GLManager_Install();
            gHostOps.primary = GLPrimary_Alloc(videoMemSize);
            madeGLPrimary = gHostOps.primary != nullptr;
         }
      } else {
         if (gHostOps.enabled3D) {
            Msg_PostFormat(MSG_WARNING, MSGID(vmGL.no3D)
                           "The 3-D features of the display card will be disabled.");
         } else if (gHostOps.glConsole) {
            Msg_PostFormat(MSG_WARNING, MSGID(vmGL.noGLConsole)
                           "OpenGL rendering backend will be disabled.\n");
         }
         gHostOps.enabled3D = FALSE;
         g3DAllowed = FALSE;
         gHostOps.glConsole = FALSE;
      }
   }
   if (!madeGLPrimary) {
      gHostOps.videoMemSize = videoMemSize;
      gHostOps.primary = MKSHostOps_AllocPrimary(videoMemSize);
      gHostOps.enabled3D = FALSE;
      if (gHostOps.primary == nullptr) {
         Warning("Failed to allocate primary backend.  Aborting.\n");
         return FALSE;
      }
   }
   MKSHostOpsChain_Init(&gHostOps.chain, gHostOps.primary);
   gHostOps.listeners = nullptr;

   if (VThread_CurID() != 1) {
      Bool broken = FALSE;
      if (!Config_GetBool(FALSE, "mks.forceHeadless3D")) {
         broken = MKSHostOpsDisplayHasExtension("ATIFGLRXDRI");
      }
      if (broken) {
         Log("Using broken OpenGL driver power on workaround.\n");
      } else {
         MKSRole_PollCallbackAdd(2, Notify3DActiveCB, nullptr, 1, 0, MKSRole_GetPollLock());
      }
   }

   MKSModeInfo mode;
   memset(&mode, 0, sizeof mode);
   mode.width = 640;
   mode.height = 480;
   if (!MKS_FillInMode(&mode, 0)) {
      NOT_IMPLEMENTED();
   }
   ApplyMode(&mode);
   MKSHostOps_FillRect(FALSE, 0, gHostOps.mode.bytesPerLine, 0, 0, 0, 0,
                       gHostOps.mode.width, gHostOps.mode.height);

   if (MKSRole_IsWatermarkEnabled()) {
      uint8 *pixels = nullptr;
      uint32 pitch = 0, bpp = 0, w = 0, h = 0;
      Raster_UncompressImage(Raster_WatermarkImage, &pixels, &pitch, &bpp, &w, &h);
      if (pixels != nullptr && bpp == 32) {
         auto *copy = static_cast<uint32 *>(malloc((size_t)w * h * 4));
         ASSERT_MEM_ALLOC(copy);
         for (uint32 row = 0; row < h; row++) {
            memcpy(copy + (size_t)row * w, pixels + (size_t)row * pitch, (size_t)w * 4);
         }
         MKSHostOpsInstallWatermarkOwned(copy, w, h);
      }
      free(pixels);
   }
   StartThumbnail();
   StartPlugins();
   return TRUE;
}

void
MKSHostOps_Exit(void)
{
   if (gHostOps.primary == nullptr) {
      return;
   }
   CancelIdleTimer();
   CancelConsoleReset();
   MKSHostOpsCursorExit();
   if (gHostOps.wmPixels != nullptr) {
      Primary()->setWatermark(Primary(), 0, 0, 0, nullptr);
      free(gHostOps.wmPixels);
   }
   MKSHostOpsChain_Destroy(&gHostOps.chain);
   memset(&gHostOps, 0, sizeof gHostOps);
   VMGL_Unload();
}

/* ---- mode and palette ---- */

void
MKSHostOps_SetMode(const MKSModeInfo *mode)
{
   if (Primary() == nullptr || !ApplyMode(mode)) {
      return;
   }
   MKSVmdb_OnGuestResize(gHostOps.mode.width, gHostOps.mode.height);
   MKSRole_ModeChanged(gHostOps.mode.width, gHostOps.mode.height);
}

void
MKSHostOps_GetMode(MKSModeInfo *mode)
{
   *mode = gHostOps.mode;
}

void
MKSHostOps_SetColormap(const MKSHostOpsColor *entries, uint32 count, uint32 flags)
{
   if (Primary() == nullptr) {
      return;
   }
   MKSHOSTOPS_THREAD_CHECK();
   Primary()->setColormap(Primary(), entries, count, &flags);
}

void
MKSHostOps_SetColormapEntries(const MKSHostOpsColor *entries, uint32 count)
{
   if (Primary() == nullptr) {
      return;
   }
   MKSHOSTOPS_THREAD_CHECK();
   uint32 flags = MKSHOSTOPS_CMAP_STORE | MKSHOSTOPS_CMAP_NOT_NEW |
                  (MKSHostOps_IsFullScreen() ? MKSHOSTOPS_CMAP_FULLSCREEN : 0);
   Primary()->setColormap(Primary(), entries, count, &flags);
}

void
MKSHostOps_ReinstallColormap(void)
{
   if (gHostOps.mode.kind != MKS_MODE_KIND_COLORMAPPED) {
      return;
   }
   uint32 flags = MKSHOSTOPS_CMAP_NOT_NEW |
                  (MKSHostOps_IsFullScreen() ? MKSHOSTOPS_CMAP_FULLSCREEN : 0);
   Primary()->setColormap(Primary(), nullptr, 0, &flags);
}

Bool
MKSHostOps_IsFullScreen(void)
{
   return MKS_GetState() == 1;
}

/* ---- drawing ---- */

void
MKSHostOps_UpdateRect(int32 x1, int32 y1, int32 x2, int32 y2)
{
   if (Primary() == nullptr) {
      return;
   }
   MKSHOSTOPS_THREAD_CHECK();
   Primary()->updateRect(Primary(), x1, y1, x2, y2);
}

void
MKSHostOps_FlushUpdates(void)
{
   if (Primary() == nullptr) {
      return;
   }
   MKSHOSTOPS_THREAD_CHECK();
   Primary()->flush(Primary());
}

void
MKSHostOps_UpdateComplete(void)
{
   if (Primary() == nullptr) {
      return;
   }
   MKSHOSTOPS_THREAD_CHECK();
   if (Primary()->sync != nullptr) {
      Primary()->sync(Primary());
   }
}

Bool
MKSHostOps_FillRect(Bool overlay, uint32 dstOffset, uint32 dstPitch, uint32 pixel,
                    uint32 rop, uint32 x, uint32 y, uint32 width, uint32 height)
{
   if (Primary() == nullptr) {
      return FALSE;
   }
   MKSHostOpsBackend *p = Primary();
   if (overlay) {
      const MKSHostOpsOps *ops =
         p->u.fwd.getOverlayOps != nullptr ? p->u.fwd.getOverlayOps(p) : nullptr;
      if (ops == nullptr || ops->fillRect == nullptr) {
         p->updateRect(p, (int32)x, (int32)y, (int32)(x + width), (int32)(y + height));
         return TRUE;
      }
      return ops->fillRect(p, dstOffset, dstPitch, pixel, rop, x, y, width, height);
   }
   MKSHOSTOPS_THREAD_CHECK();
   return p->fillRect(p, dstOffset, dstPitch, pixel, rop, x, y, width, height);
}

Bool
MKSHostOps_CopyRect(Bool overlay, uint32 srcOffset, uint32 srcPitch, uint32 srcX,
                    uint32 srcY, uint32 rop, uint32 dstOffset, uint32 dstPitch, uint32 dstX,
                    uint32 dstY, uint32 width, uint32 height)
{
   if (Primary() == nullptr) {
      return FALSE;
   }
   MKSHostOpsBackend *p = Primary();
   if (overlay) {
      const MKSHostOpsOps *ops =
         p->u.fwd.getOverlayOps != nullptr ? p->u.fwd.getOverlayOps(p) : nullptr;
      if (ops == nullptr || ops->copyRect == nullptr) {
         p->updateRect(p, (int32)dstX, (int32)dstY, (int32)(dstX + width),
                       (int32)(dstY + height));
         return TRUE;
      }
      return ops->copyRect(p, srcOffset, srcPitch, srcX, srcY, rop, dstOffset, dstPitch,
                           dstX, dstY, width, height);
   }
   MKSHOSTOPS_THREAD_CHECK();
   return p->copyRect(p, srcOffset, srcPitch, srcX, srcY, rop, dstOffset, dstPitch, dstX,
                      dstY, width, height);
}

Bool
MKSHostOps_PutImage(uint8 *pixels, uint32 pitch, uint32 depth, uint32 bpp, uint32 x,
                    uint32 y, uint32 width, uint32 height, uint32 clipX, uint32 clipY,
                    uint32 clipWidth, uint32 clipHeight, const uint32 *palette,
                    uint32 paletteSize)
{
   if (Primary() == nullptr) {
      return FALSE;
   }
   MKSHOSTOPS_THREAD_CHECK();
   return Primary()->drawImage(Primary(), pixels, pitch, depth, bpp, x, y, width, height,
                               clipX, clipY, clipWidth, clipHeight, palette, paletteSize);
}

Bool
MKSHostOps_AlphaBlend(uint32 srcOffset, uint32 srcPitch, uint32 srcX, uint32 srcY,
                      uint32 op, uint32 flags, uint32 srcAlpha, uint32 dstAlpha,
                      uint32 dstOffset, uint32 dstPitch, uint32 dstX, uint32 dstY,
                      uint32 width, uint32 height)
{
   if (Primary() == nullptr) {
      return FALSE;
   }
   MKSHOSTOPS_THREAD_CHECK();
   return Primary()->alphaBlend(Primary(), srcOffset, srcPitch, srcX, srcY, op, flags,
                                srcAlpha, dstAlpha, dstOffset, dstPitch, dstX, dstY, width,
                                height);
}

void
MKSHostOps_DefineMonoBitmap(const uint8 *bits, uint32 width, uint32 height)
{
   if (Primary() == nullptr) {
      return;
   }
   MKSHOSTOPS_THREAD_CHECK();
   Primary()->defineMonoBitmap(Primary(), bits, width, height);
}

Bool
MKSHostOps_DrawMonoBitmap(uint32 srcX, uint32 srcY, uint32 dstX, uint32 dstY,
                          uint32 width, uint32 height, uint32 fg, uint32 bg)
{
   if (Primary() == nullptr) {
      return FALSE;
   }
   MKSHOSTOPS_THREAD_CHECK();
   return Primary()->drawMonoBitmap(Primary(), srcX, srcY, dstX, dstY, width, height, fg,
                                    bg);
}

Bool
MKSHostOps_VideoFlush(const MKSVideoFrame *frame)
{
   if (Primary() == nullptr) {
      return FALSE;
   }
   MKSHOSTOPS_THREAD_CHECK();
   return Primary()->videoFlush(Primary(), frame);
}

void
MKSHostOps_SetViewClip(int32 x, int32 y, int32 width, int32 height)
{
   if (Primary() != nullptr) {
      Primary()->setViewClip(Primary(), x, y, width, height);
   }
}

void
MKSHostOps_ExtendedOp(uint32 a, uint32 b, uint32 c)
{
   if (Primary() == nullptr) {
      return;
   }
   Primary()->extendedOp(Primary(), a, b, c);
}

void
MKSHostOps_GetServerInfo(MKSHostOpsBackingStore *store)
{
   if (Primary() == nullptr) {
      memset(store, 0, sizeof *store);
      store->shmId = -1;
      return;
   }
   Primary()->backingStore(Primary(), store);
}

/* ---- outputs ---- */

MKSHostOpsBackend *
MKSHostOps_AddOutput(MKSHostOpsBackend *backend, uint32 kind)
{
   if (backend == nullptr || Primary() == nullptr ||
       MKSHostOpsChain_AddBackend(&gHostOps.chain, kind, backend) == nullptr) {
      return nullptr;
   }
   MKSVmdb_OnGuestResize(gHostOps.mode.width, gHostOps.mode.height);
   MKSHostOps_RedrawBackend(backend, 0, 0, (int32)gHostOps.mode.width,
                            (int32)gHostOps.mode.height, TRUE);
   return backend;
}

MKSHostOpsBackend *
MKSHostOps_AddLocalConsole(uint32 window, uint32 *childWindow)
{
   MKSHOSTOPS_THREAD_CHECK();
   void *glContext = nullptr;
   MKSHostOps3DOps *ops3D = &reinterpret_cast<MKSHostOpsPrimary *>(Primary())->ops3D;
   if (gHostOps.enabled3D) {
      if (ops3D->windowNeeds3D != nullptr && ops3D->windowNeeds3D(Primary(), window) &&
          !MKS_IsRecreatingLocalConsole()) {
         MKSRole_NotifyWindow3DChange(window, TRUE);
      }
      if (MKSHostOps_Is3DEnabled() && ops3D->getLocalConsoleContext != nullptr) {
         glContext = ops3D->getLocalConsoleContext(Primary());
      }
   }
   MKSHostOpsBackend *b = nullptr;
   Bool tryGL = (gHostOps.glConsole ||
                 (gHostOps.active3D && MKSHostOps_Is3DActive() && gHostOps.enabled3D)) &&
                !MKS_WindowSystemDetachedOnce();
   if (tryGL) {
      b = GLChain_Create(window, childWindow, glContext);
      if (b != nullptr) {
         gHostOps.glLocalConsole = TRUE;
      } else {
         gHostOps.glConsole = FALSE;
      }
   }
   if (b == nullptr) {
      b = X11Backend_New(window, childWindow);
      gHostOps.glLocalConsole = FALSE;
      if (b == nullptr) {
         return nullptr;
      }
   }
   if (MKSHostOps_AddOutput(b, MKSHOSTOPS_KIND_LOCAL_CONSOLE) == nullptr) {
      if (b->destroy != nullptr) {
         b->destroy(b);
      }
      free(b);
      return nullptr;
   }
   return b;
}

MKSHostOpsBackend *
MKSHostOps_AddVNCConsole(void *asyncSocket)
{
   MKSHOSTOPS_THREAD_CHECK();
   return MKSHostOps_AddOutput(VNCBackendConstruct(asyncSocket), MKSHOSTOPS_KIND_VNC);
}

MKSHostOpsBackend *
MKSHostOps_AddMovieBackend(const void *params)
{
   MKSHOSTOPS_THREAD_CHECK();
   MKSHostOpsBackend *b = MovieBackendConstruct(params);
   if (b == nullptr) {
      return nullptr;
   }
   gHostOps.movie = TRUE;
   if (MKSHostOps_AddOutput(b, MKSHOSTOPS_KIND_MOVIE) == nullptr) {
      gHostOps.movie = FALSE;
      return nullptr;
   }
   return b;
}

Bool
MKSHostOps_RemoveBackend(MKSHostOpsBackend *backend)
{
   if (backend == nullptr) {
      return TRUE;
   }
   MKSHostOpsChainNode *node = MKSHostOpsChain_FindNode(&gHostOps.chain, backend);
   if (node == nullptr) {
      return FALSE;
   }
   MKSHostOpsChain_Remove(&gHostOps.chain, node);
   MKSHostOpsForgetBackend(backend);
   return TRUE;
}

void
MKSHostOps_RedrawBackend(MKSHostOpsBackend *backend, int32 x1, int32 y1, int32 x2,
                         int32 y2, Bool full)
{
   if (backend == nullptr) {
      return;
   }
   MKSHostOpsChain_PushBranchFilter(&gHostOps.chain, backend);
   MKS_RefreshScreenRect(x1, y1, x2, y2, full);
   MKSHostOpsChain_PopFilter(&gHostOps.chain, backend);
   MKSHostOps_RedrawCursor(backend);
}

void
MKSHostOps_RefreshScreen(void)
{
   if (VThread_CurID() != 1) {
      MKSRole_CallOnMKSThread(RefreshScreenCB, nullptr, 0);
      return;
   }
   MKS_RefreshScreenRect(0, 0, 0, 0, TRUE);
}

Bool
MKSHostOps_IsMovieActive(void)
{
   return gHostOps.movie || gHostOps.screenshot;
}

Bool
MKSHostOps_IsMovieRecording(void)
{
   return gHostOps.movie;
}

void
MKSHostOps_ClearMovieActive(void)
{
   gHostOps.movie = FALSE;
}

MKSHostOpsChain *
MKSHostOps_GetChain(void)
{
   return gHostOps.primary != nullptr ? &gHostOps.chain : nullptr;
}

MKSHostOpsBackend *
MKSHostOps_GetPrimary(void)
{
   return gHostOps.primary;
}

/* ---- screenshots ---- */

MKSHostOpsFrame
MKSHostOps_GetScreenshotFrame(void)
{
   if ((gHostOps.glLocalConsole || (MKSHostOps_Is3DEnabled() && MKSHostOps_Is3DActive())) &&
       VThread_CurID() != 1) {
      MKSRole_CallOnMKSThread(ScreenshotRedrawCB, nullptr, 0);
   } else {
      RedrawForScreenshot();
   }
   MKSHostOpsFrame frame;
   memset(&frame, 0, sizeof frame);
   if (Primary()->u.fwd.getFrame != nullptr) {
      frame = Primary()->u.fwd.getFrame(Primary());
   }
   return frame;
}

/* ---- the 3D gate ---- */

namespace {
MKSHostOps3DOps *
Ops3D()
{
   return &reinterpret_cast<MKSHostOpsPrimary *>(Primary())->ops3D;
}
}  // namespace

Bool
MKSHostOps_Is3DEnabled(void)
{
   if (VMGL_GetPanicMessage() != nullptr) {
      return FALSE;
   }
   return Primary() != nullptr && gHostOps.enabled3D && Ops3D()->is3DEnabled != nullptr &&
          Ops3D()->is3DEnabled(Primary());
}

Bool
MKSHostOps_Is3DActive(void)
{
   return Primary() != nullptr && gHostOps.enabled3D && Ops3D()->is3DActive != nullptr &&
          Ops3D()->is3DActive(Primary());
}

void
MKSHostOps_3DDisplayChanged(void)
{
   if (Primary() != nullptr && gHostOps.enabled3D && Ops3D()->displayChanged != nullptr) {
      Ops3D()->displayChanged(Primary());
   }
}

Bool
MKSHostOps_GetMaxTextureUnits(int32 *out)
{
   if (out != nullptr) {
      out[0] = Config_GetLong(32, "svga.3d.maxTextureUnits");
      out[1] = Config_GetLong(8, "svga.3d.maxLights");
   }
   return gHostOps.enabled3D;
}

uintptr_t
MKSHostOps_3DCall(uint32 slot, uintptr_t a0, uintptr_t a1, uintptr_t a2)
{
   if (slot >= MKSHOSTOPS_3D_GL_SLOTS || !MKSHostOps_Is3DEnabled()) {
      return 0;
   }
   MKSHOSTOPS_THREAD_CHECK();
   MKSHostOps3DSlot fn = Ops3D()->gl[slot];
   return fn != nullptr ? fn(Primary(), a0, a1, a2) : 0;
}

uintptr_t
MKSHostOps_3DGetDevCap(uintptr_t index)
{
   return MKSHostOps_3DCall(MKSHOSTOPS_3D_DEVCAP_SLOT, index, 0, 0);
}

uintptr_t
MKSHostOps_3DGetSurfaceTexture(uintptr_t surface)
{
   return MKSHostOps_3DCall(MKSHOSTOPS_3D_SURFACE_TEXTURE_SLOT, surface, 0, 0);
}

void
MKSHostOps_Enter3D(uint32 window)
{
   if (VMGL_GetPanicMessage() != nullptr) {
      return;
   }
   CancelIdleTimer();
   if (window == 0) {
      window = MKS_GetUIWindow();
   }
   Bool haveConsole = MKS_GetLocalConsole() != nullptr;
   if (MKSHostOps_Is3DActive()) {
      if (gHostOps.active3D && haveConsole && !gHostOps.glLocalConsole &&
          !MKS_WindowSystemDetachedOnce()) {
         RebuildConsole();
      }
      return;
   }
   if (gHostOps.enabled3D && Ops3D()->enter3D != nullptr) {
      Ops3D()->enter3D(Primary(), window);
   }
   if (gFirst3DEntry && !MKSHostOps_Is3DEnabled()) {
      MKS_PostMsg(0, MSGID(glBackend.initFailed)
                  "3D graphics acceleration will be disabled. This computer does not have "
                  "a 3D graphics system supported by %s. ", ProductState_GetName());
      gFirst3DEntry = FALSE;
      gHostOps.enabled3D = FALSE;
      g3DAllowed = FALSE;
   }
   if ((gHostOps.glLocalConsole || gHostOps.active3D) && haveConsole &&
       MKSHostOps_Is3DEnabled()) {
      RebuildConsole();
   } else if (!gHostOps.active3D && MKSHostOps_Is3DEnabled()) {
      Set3DActive(FALSE, TRUE);
   }
}

void
MKSHostOps_Exit3D(Bool a, Bool b)
{
   Log("MKSHostOps_Exit3D: %d, %d\n", a, b);
   CancelIdleTimer();
   if (Primary() != nullptr && gHostOps.enabled3D) {
      if (Ops3D()->exit3D != nullptr) {
         Ops3D()->exit3D(Primary(), a, b);
      }
      if (MKS_GetLocalConsole() != nullptr && gHostOps.glLocalConsole) {
         RebuildConsole();
      }
   }
}

void
MKSHostOps_ScheduleConsoleReset(void)
{
   if (gHostOps.resetPending) {
      return;
   }
   if (MKSRole_PollCallbackAdd(2, ResetConsoleCB, nullptr, 1, 0, MKSRole_GetPollLock()) ==
       0) {
      gHostOps.resetPending = TRUE;
   }
}

Bool
MKSHostOps_IsGLLocalConsole(void)
{
   return gHostOps.glLocalConsole;
}

void
MKSHostOps_HandleVMGLPanic(void)
{
   MKSHOSTOPS_THREAD_CHECK();
   if (Primary() == nullptr) {
      return;
   }
   MKSHostOpsChain_Sweep(&gHostOps.chain);
   VMGLPanicRecord *rec = VMGL_GetPanicMessage();
   if (rec != nullptr && !rec->reported) {
      rec->reported = 1;
      gHostOps.glConsole = FALSE;
      Posix_Setenv("__GL_NO_DSO_FINALIZER", "1", 1);
      gHostOps.active3D = FALSE;
      IdleCB(nullptr);
      gHostOps.enabled3D = FALSE;
      MKS_PostMsg(3, MSGID(mks.vmglPanic)
                  "A serious error has occurred inside your computer's OpenGL graphics "
                  "drivers.\n\nSupport for accelerated 3D graphics will be disabled until "
                  "the next time your virtual machine is powered on. If you are running a "
                  "3D application in full-screen mode, you may need to switch out of it "
                  "using Alt+Tab or Ctrl+Alt+Delete.\n\nMake sure you are using the latest "
                  "drivers from your graphics card vendor's web site. If this problem "
                  "persists, contact Zorvik for support. Details of this error have been "
                  "recorded to the virtual machine's log file.");
      /*
       * An OpenGL local console draws nothing from now on: it is made again, and with
       * the OpenGL console off it comes back as a software window.
       */
      if (gHostOps.glLocalConsole) {
         MKSHostOps_ScheduleConsoleReset();
      }
   }
   MKSHostOpsWatermarkStep();
}
