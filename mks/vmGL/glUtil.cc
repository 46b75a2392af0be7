/*
 * GL helpers shared by the GL display and 3D code.
 */
#include "glUtil.h"

#include <stdlib.h>
#include <string.h>

#include "log.h"
#include "preference.h"
#include "svga3d_surface.h"
#include "svga3d_util.h"

namespace {

bool gDontLogErrorsRead;
bool gDontLogErrors;
bool gBumpmapRead;
bool gNvTextureShader2;
bool gAtiEnvmapBumpmap;

} // namespace


extern "C" {

Bool
GLUtil_CheckError(const char *where)
{
   (void)where;
   if (!gDontLogErrorsRead) {
      gDontLogErrors = Preference_GetBool(FALSE, "mks.gl.dontLogErrors");
      gDontLogErrorsRead = true;
   }
   Bool any = FALSE;
   while (VMGL_glGetError() != GL_NO_ERROR) {
      any = TRUE;
   }
   return any;
}


void
GLUtil_SetupImagePixelPacking(const Svga3dHostImage *image, int direction, uint32 pitch)
{
   uint32 bytes = image->desc->bytesPerBlock;
   uint32 rowLength = bytes != 0 ? (pitch != 0 ? pitch : image->pitch) / bytes : 0;
   VMGL_glPixelZoom(1.0f, 1.0f);
   if (direction == SVGA3D_TRANSFER_UPLOAD) {
      VMGL_glPixelStorei(GL_UNPACK_ROW_LENGTH, rowLength);
      VMGL_glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
   } else if (direction == SVGA3D_TRANSFER_DOWNLOAD) {
      VMGL_glPixelStorei(GL_PACK_ROW_LENGTH, rowLength);
      VMGL_glPixelStorei(GL_PACK_ALIGNMENT, 1);
   }
   GLUtil_CheckError("GLUtil_SetupImagePixelPacking");
}


void
GLUtil_EnableTextureTarget(GLenum target)
{
   /* The fixed-function pipeline samples the highest enabled target: turn those off. */
   static const GLenum kOrder[] = {GL_TEXTURE_1D, GL_TEXTURE_2D, GL_TEXTURE_RECTANGLE_ARB,
                                   GL_TEXTURE_3D, GL_TEXTURE_CUBE_MAP};
   int at = -1;
   for (int i = 0; i < 4; i++) {
      if (kOrder[i] == target) {
         at = i;
      }
   }
   if (at >= 0) {
      for (int i = at + 1; i < 5; i++) {
         VMGL_glDisable(kOrder[i]);
      }
   }
   VMGL_glEnable(target);
}


void
GLUtil_LogInfoLog(GLhandleARB object, const char *where, const char *what)
{
   Warning("%s: %s\n", where, what);
   GLint length = 0;
   VMGL_glGetObjectParameteriv(object, GL_OBJECT_INFO_LOG_LENGTH_ARB, &length);
   if (length <= 0) {
      return;
   }
   char *buf = static_cast<char *>(malloc(length));
   if (buf == nullptr) {
      return;
   }
   GLsizei written = 0;
   VMGL_glGetInfoLog(object, length - 1, &written, buf);
   if (written < 0 || written > length - 1) {
      written = 0;
   }
   buf[written] = '\0';
   char *p = buf;
   while (*p != '\0') {
      char *nl = strchr(p, '\n');
      if (nl != nullptr) {
         *nl = '\0';
      }
      Warning("%s: %s\n", what, p);
      if (nl == nullptr) {
         break;
      }
      p = nl + 1;
   }
   free(buf);
}


Bool
GLUtil_TextureFits(GLenum target, GLint level, GLint internalFormat, GLsizei width,
                   GLsizei height, GLint border, GLenum format, GLenum type)
{
   GLenum proxy;
   if (target == GL_TEXTURE_2D) {
      proxy = GL_PROXY_TEXTURE_2D;
   } else if (target == GL_TEXTURE_RECTANGLE_ARB) {
      proxy = GL_PROXY_TEXTURE_RECTANGLE_ARB;
   } else {
      return FALSE;
   }
   VMGL_glTexImage2D(proxy, level, internalFormat, width, height, border, format, type,
                     nullptr);
   GLint w = 0;
   VMGL_glGetTexLevelParameteriv(proxy, 0, GL_TEXTURE_WIDTH, &w);
   return w != 0;
}


void
GLUtil_GetBumpmapSupport(bool *nvTextureShader2, bool *atiEnvmapBumpmap)
{
   if (!gBumpmapRead) {
      gNvTextureShader2 = VMGL_HasExtension("GL_NV_texture_shader2");
      gAtiEnvmapBumpmap = VMGL_HasExtension("GL_ATI_envmap_bumpmap");
      gBumpmapRead = true;
   }
   *nvTextureShader2 = gNvTextureShader2;
   *atiEnvmapBumpmap = gAtiEnvmapBumpmap;
}


void
GLUtil_GetSurfaceFormatInfo(uint32 format, GLUtilFormatInfo *info)
{
   if (info == nullptr) {
      return;
   }
   info->desc = Svga3dSurface_GetFormatDesc(format);
   info->repack = false;
   bool nv, ati;
   GLUtil_GetBumpmapSupport(&nv, &ati);
   GLenum f = 0, t = 0, i = 0;
   switch (format) {
   case 1: case 2: f = GL_BGRA; t = GL_UNSIGNED_BYTE; i = GL_RGBA8; break;
   case 3:
      /*
       * GL_RGB5 may be stored as 5-5-5, which drops green's low bit: the host's own 5-6-5
       * format where it has one, else 8 bits a channel, keep every bit of the guest's.
       */
      f = GL_RGB;
      t = GL_UNSIGNED_SHORT_5_6_5;
      i = VMGL_HasExtension("GL_ARB_ES2_compatibility") ? GL_RGB565 : GL_RGB8;
      break;
   case 4: case 5: f = GL_BGRA; t = GL_UNSIGNED_SHORT_1_5_5_5_REV; i = GL_RGB5_A1; break;
   case 6: f = GL_BGRA; t = GL_UNSIGNED_SHORT_4_4_4_4_REV; i = GL_RGBA4; break;
   case 7: f = GL_DEPTH_COMPONENT; t = GL_UNSIGNED_INT; i = GL_DEPTH_COMPONENT32; break;
   case 8: f = GL_DEPTH_COMPONENT; t = GL_UNSIGNED_SHORT; i = GL_DEPTH_COMPONENT16; break;
   /* Z_D24X8 is laid out as Z_D24S8 with its stencil byte unused: the same mapping. */
   case 9: case 10: case 38:
      f = GL_DEPTH_STENCIL_EXT; t = GL_UNSIGNED_INT_24_8_EXT; i = GL_DEPTH24_STENCIL8_EXT;
      break;
   case 11: case 37: f = GL_LUMINANCE; t = GL_UNSIGNED_BYTE; i = GL_LUMINANCE8; break;
   case 12: f = GL_LUMINANCE_ALPHA; t = GL_UNSIGNED_BYTE; i = GL_LUMINANCE4_ALPHA4; break;
   case 13: f = GL_LUMINANCE; t = GL_UNSIGNED_SHORT; i = GL_LUMINANCE16; break;
   case 14: f = GL_LUMINANCE_ALPHA; t = GL_UNSIGNED_BYTE; i = GL_LUMINANCE8_ALPHA8; break;
   case 15: f = GL_RGBA; t = GL_UNSIGNED_BYTE; i = GL_COMPRESSED_RGBA_S3TC_DXT1_EXT; break;
   case 16: case 17:
      f = GL_RGBA; t = GL_UNSIGNED_BYTE; i = GL_COMPRESSED_RGBA_S3TC_DXT3_EXT; break;
   case 18: case 19:
      f = GL_RGBA; t = GL_UNSIGNED_BYTE; i = GL_COMPRESSED_RGBA_S3TC_DXT5_EXT; break;
   case 21: case 22: case 23:
      info->repack = true;
      /* fall through */
   case 20: f = GL_DSDT_NV; t = GL_BYTE; i = GL_DSDT8_NV; break;
   case 24: f = GL_RGBA; t = GL_HALF_FLOAT_ARB; i = GL_RGBA16F_ARB; break;
   case 25: f = GL_RGBA; t = GL_FLOAT; i = GL_RGBA32F_ARB; break;
   case 26: case 31:
      f = GL_BGRA; t = GL_UNSIGNED_INT_2_10_10_10_REV; i = GL_RGB10_A2; break;
   case 27: case 29:
      if (nv) {
         f = GL_DSDT_NV; t = GL_BYTE; i = GL_DSDT8_NV;
      } else if (ati) {
         f = GL_DU8DV8_ATI; t = GL_BYTE; i = GL_DU8DV8_ATI;
      } else {
         f = GL_LUMINANCE_ALPHA; t = GL_UNSIGNED_BYTE; i = GL_LUMINANCE8_ALPHA8;
      }
      break;
   case 28:
      if (nv) {
         f = GL_RGBA; t = GL_BYTE; i = GL_SIGNED_RGBA8_NV;
      } else {
         f = GL_BGRA; t = GL_UNSIGNED_BYTE; i = GL_RGBA8;
      }
      break;
   case 30:
      if (nv) {
         f = GL_DSDT_MAG_VIB_NV; t = GL_UNSIGNED_INT_8_8_S8_S8_REV_NV;
         i = GL_DSDT8_MAG8_INTENSITY8_NV;
      } else {
         f = GL_BGRA; t = GL_UNSIGNED_BYTE; i = GL_RGB8;
      }
      break;
   case 32: f = GL_ALPHA; t = GL_UNSIGNED_BYTE; i = GL_ALPHA8; break;
   case 33: f = GL_LUMINANCE; t = GL_HALF_FLOAT_ARB; i = GL_LUMINANCE16F_ARB; break;
   case 34: f = GL_LUMINANCE; t = GL_FLOAT; i = GL_LUMINANCE32F_ARB; break;
   case 35: f = GL_LUMINANCE_ALPHA; t = GL_HALF_FLOAT_ARB; i = GL_LUMINANCE_ALPHA16F_ARB; break;
   case 36: f = GL_LUMINANCE_ALPHA; t = GL_FLOAT; i = GL_LUMINANCE_ALPHA32F_ARB; break;
   default: break;
   }
   info->format = f;
   info->type = t;
   info->internalFormat = i;
}


void
GLUtil_TransferBoxes(uint32 format, const Svga3dExtent *guestExtent, uint32 rtWidth,
                     uint32 rtHeight, const Svga3dExtent *clipExtent, uint32 count,
                     const Svga3dCopyRegion *regions, uint8 *guestMemory, uint32 guestPitch,
                     int direction)
{
   GLUtilFormatInfo info;
   GLUtil_GetSurfaceFormatInfo(format, &info);
   if (info.desc->flags & SVGA3D_FMT_COMPRESSED) {
      return;
   }
   const bool upload = direction == SVGA3D_TRANSFER_UPLOAD;
   if (upload) {
      VMGL_glPushAttrib(GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT | GL_VIEWPORT_BIT |
                        GL_ENABLE_BIT | GL_COLOR_BUFFER_BIT | GL_TEXTURE_BIT |
                        GL_SCISSOR_BIT);
      VMGL_glDrawBuffer(GL_COLOR_ATTACHMENT0_EXT);
      static const GLenum kOff[] = {GL_FOG, GL_ALPHA_TEST, GL_SCISSOR_TEST, GL_TEXTURE_2D,
                                    GL_TEXTURE_RECTANGLE_ARB, GL_TEXTURE_CUBE_MAP, GL_BLEND,
                                    GL_LIGHTING, GL_DITHER, GL_STENCIL_TEST,
                                    GL_CLIP_PLANE0, GL_CLIP_PLANE1, GL_CLIP_PLANE2,
                                    GL_CLIP_PLANE3, GL_CLIP_PLANE4, GL_CLIP_PLANE5};
      for (GLenum cap : kOff) {
         VMGL_glDisable(cap);
      }
      VMGL_glViewport(0, 0, rtWidth, rtHeight);
      VMGL_glDepthRange(0.0, 1.0);
      VMGL_glMatrixMode(GL_PROJECTION);
      VMGL_glPushMatrix();
      VMGL_glLoadIdentity();
      VMGL_glOrtho(0, rtWidth, 0, rtHeight, 1.0, -1.0);
      VMGL_glMatrixMode(GL_MODELVIEW);
      VMGL_glPushMatrix();
      VMGL_glLoadIdentity();
      if (info.desc->flags & SVGA3D_FMT_CHANNEL2 &&
          (info.format == GL_DEPTH_COMPONENT || info.format == GL_DEPTH_STENCIL_EXT)) {
         VMGL_glStencilMask(info.desc->flags & SVGA3D_FMT_CHANNEL1 ? ~0u : 0u);
         VMGL_glEnable(GL_DEPTH_TEST);
         VMGL_glDepthMask(GL_TRUE);
         VMGL_glDepthFunc(GL_ALWAYS);
         VMGL_glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
      } else {
         VMGL_glDisable(GL_DEPTH_TEST);
         VMGL_glDepthMask(GL_FALSE);
         VMGL_glStencilMask(0);
         VMGL_glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
      }
   }
   for (uint32 i = 0; i < count; i++) {
      Svga3dTransfer t;
      memset(&t, 0, sizeof t);
      if (!Svga3dUtil_ClipRegion(nullptr, clipExtent, &regions[i], &t.region)) {
         continue;
      }
      t.direction = direction;
      t.flags = info.repack ? SVGA3D_TRANSFER_SHADOW : 0;
      t.guest.desc = info.desc;
      t.guest.extent = guestExtent;
      t.guest.pitch = guestPitch;
      t.guest.data = guestMemory;
      Svga3dUtil_BeginTransfer(&t);
      GLUtil_SetupImagePixelPacking(&t.host, direction, 0);
      if (upload) {
         /* Each region's image lands at its aligned position in the render target. */
         VMGL_glRasterPos2i(t.aligned.x, t.aligned.y);
         VMGL_glDrawPixels(t.aligned.w, t.aligned.h, info.format, info.type, t.host.data);
      } else if (direction == SVGA3D_TRANSFER_DOWNLOAD) {
         VMGL_glReadPixels(t.aligned.x, t.aligned.y, t.aligned.w, t.aligned.h, info.format,
                           info.type, t.host.data);
      }
      Svga3dUtil_EndTransfer(&t);
   }
   if (upload) {
      VMGL_glMatrixMode(GL_PROJECTION);
      VMGL_glPopMatrix();
      VMGL_glMatrixMode(GL_MODELVIEW);
      VMGL_glPopMatrix();
      VMGL_glPopAttrib();
   }
}


Bool
GLUtil_InstallExtensionLists(const GLUtilExtension *list, uint32 count)
{
   Bool ok = TRUE;
   for (uint32 i = 0; i < count; i++) {
      if (!VMGL_HasExtension(list[i].name)) {
         Log("GLUtil_InstallExtensionLists: Missing %sextension %s\n",
             list[i].required ? "required " : "", list[i].name);
         if (list[i].required) {
            ok = FALSE;
         }
      }
   }
   return ok;
}

} // extern "C"
