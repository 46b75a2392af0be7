/*
 * Small GL helpers that the GL display chain, the GL manager, its surfaces and shaders
 * share: draining errors, pixel packing for an image in memory, texture targets, info
 * logs, proxy-texture probes, the GL mapping of guest surface formats, box transfers
 * between guest memory and the current frame buffer, and extension lists. Every GL
 * call goes through the guarded wrappers; main thread only.
 */
#ifndef GL_UTIL_H
#define GL_UTIL_H

#include "svga3d_types.h"
#include "vmgl.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct GLUtilFormatInfo {
   const Svga3dFormatDesc *desc;
   bool repack;            /* the guest data goes through a shadow buffer */
   GLenum format, type, internalFormat;
} GLUtilFormatInfo;

typedef struct GLUtilExtension {
   const char *name;
   int32 required;
} GLUtilExtension;

/* TRUE when at least one GL error was pending; all are drained. */
Bool GLUtil_CheckError(const char *where);
/* direction 1 upload, 2 download; pitch 0: the image's own. */
void GLUtil_SetupImagePixelPacking(const Svga3dHostImage *image, int direction, uint32 pitch);
void GLUtil_EnableTextureTarget(GLenum target);
void GLUtil_LogInfoLog(GLhandleARB object, const char *where, const char *what);
Bool GLUtil_TextureFits(GLenum target, GLint level, GLint internalFormat, GLsizei width,
                        GLsizei height, GLint border, GLenum format, GLenum type);
void GLUtil_GetBumpmapSupport(bool *nvTextureShader2, bool *atiEnvmapBumpmap);
void GLUtil_GetSurfaceFormatInfo(uint32 format, GLUtilFormatInfo *info);
/*
 * Moves the regions between guest memory (at guestMemory, rows guestPitch apart, the
 * image being guestExtent) and the bound frame buffer of rtWidth x rtHeight: direction 1
 * draws them, 2 reads them back. Regions are clipped against clipExtent.
 */
void GLUtil_TransferBoxes(uint32 format, const Svga3dExtent *guestExtent, uint32 rtWidth,
                          uint32 rtHeight, const Svga3dExtent *clipExtent, uint32 count,
                          const Svga3dCopyRegion *regions, uint8 *guestMemory,
                          uint32 guestPitch, int direction);
Bool GLUtil_InstallExtensionLists(const GLUtilExtension *list, uint32 count);

#ifdef __cplusplus
}
#endif

#endif
