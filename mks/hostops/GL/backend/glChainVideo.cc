/*
 * Video overlays of the GL chain: YUV frames shown where the frame buffer holds the
 * colour key. Each stream keeps two texture sets and loads every frame into the one not
 * drawn last; a GLSL program keeps only the key-coloured pixels and converts YUV to RGB
 * (BT.601, studio range) per fragment.
 */
#include "glBackendInt.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "config.h"
#include "glUtil.h"
#include "log.h"
#include "raster.h"

// Four-character codes with the first character in the lowest byte: 0x32315659 holds 0x59 'Y',
// 0x56 'V', 0x31 '1', 0x32 '2' from the bottom up.
#define FOURCC_YUY2 0x32595559u
#define FOURCC_UYVY 0x59565955u
#define FOURCC_YV12 0x32315659u

// Indices into GLChain's programs array. Configure builds and GLChainVideo_FreeAll deletes them
// with loops that run to 4, so a new entry must raise both bounds.
enum { PROG_PASS = 0, PROG_PLANAR = 1, PROG_BGRA = 2, PROG_GBAR = 3 };

// Shared by all chains: the switch to software emulation is logged once per process, not once per
// chain or frame.
static Bool gLoggedSoftware;

// The position is passed through untransformed, so the vertices must already be in the -1 to 1
// range that GLChainVideo_DrawStream computes. Coordinate set 0 addresses the frame buffer, set 1
// the video.
static const char kVertex[] =
   "void main() {\n"
   "   gl_Position = gl_Vertex;\n"
   "   gl_TexCoord[0] = gl_MultiTexCoord0;\n"
   "   gl_TexCoord[1] = gl_MultiTexCoord1;\n"
   "}\n";

// Samples arrive as 0 to 1 and are scaled back to byte values first. Luma 235 with both chroma at
// 128 gives 219 * 0.00456621, about 1.0 in each channel (white); luma 16 gives 0 (black).
static const char kConvert[] =
   "vec4 yuvToRgb(vec3 yuv) {\n"
   "   float y = 255.0 * yuv.x - 16.0;\n"
   "   float cb = 255.0 * yuv.y - 128.0;\n"
   "   float cr = 255.0 * yuv.z - 128.0;\n"
   "   return vec4(0.00456621 * y + 0.00625893 * cr,\n"
   "               0.00456621 * y - 0.00153632 * cb - 0.00318811 * cr,\n"
   "               0.00456621 * y + 0.00791071 * cb, 1.0);\n"
   "}\n";

// For textures that GL itself converts from YCbCr: the sample is RGB already, so yuvToRgb is
// compiled in but not called.
static const char kPass[] =
   "uniform sampler2D packedTex;\n"
   "vec4 decode(vec2 tc) { return texture2D(packedTex, tc); }\n";

// All three planes are sampled at the same normalised coordinate. The chroma planes have half the
// width and height, and their linear filter stretches them to the luma size.
static const char kPlanar[] =
   "uniform sampler2D YTex;\n"
   "uniform sampler2D CbTex;\n"
   "uniform sampler2D CrTex;\n"
   "vec4 decode(vec2 tc) {\n"
   "   return yuvToRgb(vec3(texture2D(YTex, tc).r, texture2D(CbTex, tc).r,\n"
   "                        texture2D(CrTex, tc).r));\n"
   "}\n";

/* One RGBA texel holds a pixel pair; after the swizzle it reads (Cb, Y0, Cr, Y1). */
static const char kPackedFmt[] =
   "uniform sampler2D packedTex;\n"
   "uniform vec4 pixelSize;\n"
   "vec3 pixelAt(vec2 p) {\n"
   "   vec2 size = 1.0 / pixelSize.xy;\n"
   "   p = clamp(p, vec2(0.0), size - 1.0);\n"
   "   float pair = floor(p.x / 2.0);\n"
   "   vec4 t = texture2D(packedTex, vec2((pair + 0.5) / (size.x / 2.0),\n"
   "                                      (p.y + 0.5) * pixelSize.y)).%s;\n"
   "   float luma = p.x - 2.0 * pair < 0.5 ? t.y : t.w;\n"
   "   return vec3(luma, t.x, t.z);\n"
   "}\n"
   "vec4 decode(vec2 tc) {\n"
   "   vec2 p = tc / pixelSize.xy - 0.5;\n"
   "   vec2 base = floor(p);\n"
   "   vec2 f = p - base;\n"
   "   vec3 a = mix(pixelAt(base), pixelAt(base + vec2(1.0, 0.0)), f.x);\n"
   "   vec3 b = mix(pixelAt(base + vec2(0.0, 1.0)), pixelAt(base + vec2(1.0, 1.0)), f.x);\n"
   "   return yuvToRgb(mix(a, b, f.y));\n"
   "}\n";

// Rectangle textures are addressed in pixels, not 0 to 1. The key test allows 0.001 per channel,
// well under one 8-bit step (1/255, about 0.0039), so a colour one step off the key is discarded.
// decode() is only declared here; the linker finds it in the second fragment shader.
static const char kMainRect[] =
   "#extension GL_ARB_texture_rectangle : enable\n"
   "uniform sampler2DRect fbTex;\n"
   "uniform vec4 colorKey;\n"
   "vec4 decode(vec2 tc);\n"
   "void main() {\n"
   "   vec3 fb = texture2DRect(fbTex, gl_TexCoord[0].xy).rgb;\n"
   "   if (any(greaterThan(abs(fb - colorKey.rgb), vec3(0.001)))) discard;\n"
   "   gl_FragColor = decode(gl_TexCoord[1].xy);\n"
   "}\n";

// Same test for an ordinary 2D frame buffer texture, which takes normalised coordinates;
// GLChainVideo_DrawStream divides by the texture size for this case.
static const char kMain2D[] =
   "uniform sampler2D fbTex;\n"
   "uniform vec4 colorKey;\n"
   "vec4 decode(vec2 tc);\n"
   "void main() {\n"
   "   vec3 fb = texture2D(fbTex, gl_TexCoord[0].xy).rgb;\n"
   "   if (any(greaterThan(abs(fb - colorKey.rgb), vec3(0.001)))) discard;\n"
   "   gl_FragColor = decode(gl_TexCoord[1].xy);\n"
   "}\n";

// The count strings are compiled as one shader text, which lets BuildProgram put kConvert in front
// of a decoder. Returns 0 on failure with nothing left to delete.
static GLhandleARB
Compile(GLenum type, int count, const char **texts)
{
   GLhandleARB s = VMGL_glCreateShaderObject(type);
   if (s == 0) {
      return 0;
   }
   VMGL_glShaderSource(s, count, texts, nullptr);
   VMGL_glCompileShader(s);
   GLint ok = 0;
   VMGL_glGetObjectParameteriv(s, GL_OBJECT_COMPILE_STATUS_ARB, &ok);
   if (!ok) {
      GLUtil_LogInfoLog(s, "GLChainVideoPrepareShader", "Shader compile error");
      VMGL_glDeleteObject(s);
      return 0;
   }
   return s;
}

// Links one vertex shader with two fragment shaders: the key test with main(), chosen by the
// chain's texture target, and the decoder chosen by index. On any failure the entry's program
// stays 0, and Play then refuses the formats that need it.
static void
BuildProgram(GLChain *c, int index)
{
   char packed[2048];
   const char *decoder = kPass;
   if (index == PROG_PLANAR) {
      decoder = kPlanar;
   } else if (index == PROG_BGRA || index == PROG_GBAR) {
      // The swizzle undoes the byte order of a GL_BGRA upload, where bytes 0 to 3 land in b, g, r,
      // a. UYVY stores Cb Y0 Cr Y1, so "bgra" reads them in order; YUY2 stores Y0 Cb Y1 Cr, so
      // "gbar" is needed. snprintf cuts a text that is too long, so packed must stay larger than
      // the expanded template.
      snprintf(packed, sizeof packed, kPackedFmt, index == PROG_BGRA ? "bgra" : "gbar");
      decoder = packed;
   }
   const char *mainText = c->target == GL_TEXTURE_RECTANGLE_ARB ? kMainRect : kMain2D;
   const char *vs[] = {kVertex};
   const char *fsMain[] = {mainText};
   const char *fsDecode[] = {kConvert, decoder};
   GLhandleARB v = Compile(GL_VERTEX_SHADER_ARB, 1, vs);
   GLhandleARB m = Compile(GL_FRAGMENT_SHADER_ARB, 1, fsMain);
   GLhandleARB d = Compile(GL_FRAGMENT_SHADER_ARB, 2, fsDecode);
   GLChainVideoProgram *p = &c->programs[index];
   // Cleared before the outcome is known, so that a failed build reads as program 0.
   memset(p, 0, sizeof *p);
   if (v != 0 && m != 0 && d != 0) {
      GLhandleARB prog = VMGL_glCreateProgramObject();
      VMGL_glAttachObject(prog, v);
      VMGL_glAttachObject(prog, m);
      VMGL_glAttachObject(prog, d);
      VMGL_glLinkProgram(prog);
      GLint ok = 0;
      VMGL_glGetObjectParameteriv(prog, GL_OBJECT_LINK_STATUS_ARB, &ok);
      if (!ok) {
         GLUtil_LogInfoLog(prog, "GLChainVideoPrepareShader", "Shader link error");
         VMGL_glDeleteObject(prog);
      } else {
         p->program = prog;
         // glUniform acts on the program in use, hence the bind around these calls. The sampler
         // units are set once here and must match the units GLChainVideo_DrawStream binds: 0 for
         // the frame buffer, 1 to 3 for video.
         VMGL_glUseProgramObject(prog);
         VMGL_glUniform1i(VMGL_glGetUniformLocation(prog, "fbTex"), 0);
         p->colorKey = VMGL_glGetUniformLocation(prog, "colorKey");
         // Only the packed decoders declare pixelSize; for the others the location is -1, which
         // GLChainVideo_DrawStream tests.
         p->pixelSize = VMGL_glGetUniformLocation(prog, "pixelSize");
         if (index == PROG_PLANAR) {
            VMGL_glUniform1i(VMGL_glGetUniformLocation(prog, "YTex"), 1);
            VMGL_glUniform1i(VMGL_glGetUniformLocation(prog, "CbTex"), 2);
            VMGL_glUniform1i(VMGL_glGetUniformLocation(prog, "CrTex"), 3);
         } else {
            VMGL_glUniform1i(VMGL_glGetUniformLocation(prog, "packedTex"), 1);
         }
         VMGL_glUseProgramObject(0);
      }
   }
   /* The program keeps its attached shaders; these handles are only marked. */
   GLhandleARB all[] = {v, m, d};
   // Reached after a failed compile or link too, so the shaders that did compile are released in
   // that case as well.
   for (GLhandleARB s : all) {
      if (s != 0) {
         VMGL_glDeleteObject(s);
      }
   }
}

// Runs on the first frame of a chain, with its context current, and again after
// GLChainVideo_FreeAll clears videoConfigured. It decides between GL's own YCbCr textures and
// shader decoding for packed formats, then builds the programs.
static void
Configure(GLChain *c)
{
   c->videoConfigured = TRUE;
   c->shadersAvailable = VMGL_HasExtension("GL_ARB_texture_non_power_of_two") &&
                         VMGL_HasExtension("GL_ARB_shader_objects") &&
                         VMGL_HasExtension("GL_ARB_vertex_shader") &&
                         VMGL_HasExtension("GL_ARB_fragment_shader") &&
                         VMGL_HasExtension("GL_ARB_multitexture");
   if (!c->shadersAvailable) {
      Log("%s: Host does not support vertex/fragment shaders.  Disabling OpenGL video.\n",
          "GLChainVideoConfigure");
   }
   if (Config_GetBool(FALSE, "mks.gl.noVideoShaders")) {
      c->shadersAvailable = FALSE;
   }
   c->packedShaders = VMGL_RendererContains("GeForce 8") ||
                      !VMGL_HasExtension("GL_APPLE_ycbcr_422");
   // The two settings are applied in this order, so "never" wins if both are set.
   if (Config_GetBool(FALSE, "mks.gl.alwaysUseShaderForPackedVideo")) {
      c->packedShaders = TRUE;
   }
   if (Config_GetBool(FALSE, "mks.gl.neverUseShaderForPackedVideo")) {
      c->packedShaders = FALSE;
   }
   for (int i = 0; i < 2; i++) {
      GLChainPackedFormat *f = &c->packedFormats[i];
      // Entry 0 serves UYVY and entry 1 YUY2. With shaders a BGRA texel holds two pixels (divisor
      // 2) and must be read with GL_NEAREST, as filtering would mix the luma of different pairs;
      // the shader interpolates after unpacking. With the Apple format a texel is one pixel and GL
      // may filter it.
      if (c->packedShaders) {
         *f = {GL_BGRA, GL_UNSIGNED_BYTE, GL_NEAREST, 2};
      } else {
         *f = {GL_YCBCR_422_APPLE,
               (GLenum)(i == 0 ? GL_UNSIGNED_SHORT_8_8_APPLE : GL_UNSIGNED_SHORT_8_8_REV_APPLE),
               GL_LINEAR, 1};
      }
   }
   if (c->shadersAvailable) {
      for (int i = 0; i < 4; i++) {
         BuildProgram(c, i);
      }
   }
}

// Does nothing for an empty slot. The id indexes streams directly, so it must be below
// GLCHAIN_NUM_STREAMS, and the chain's context must be current for the deletion.
static void
FreeStream(GLChain *c, uint32 id)
{
   GLChainVideoStream *s = c->streams[id];
   if (s == nullptr) {
      return;
   }
   // Must match what Play created: three planes per set for YV12, one packed texture otherwise.
   uint32 n = s->format == FOURCC_YV12 ? 3 : 1;
   for (uint32 set = 0; set < 2; set++) {
      VMGL_glDeleteTextures((GLsizei)n, s->textures[set]);
   }
   free(s);
   c->streams[id] = nullptr;
   // Recounted from the slots, since another stream may still be playing.
   c->videoActive = FALSE;
   for (uint32 i = 0; i < GLCHAIN_NUM_STREAMS; i++) {
      if (c->streams[i] != nullptr) {
         c->videoActive = TRUE;
      }
   }
}

// Allocates storage without contents; Play fills it later with glTexSubImage2D. The new texture is
// left bound to GL_TEXTURE_2D.
static GLuint
NewTexture(GLint internal, uint32 w, uint32 h, GLenum format, GLenum type, GLint filter)
{
   GLuint t = 0;
   VMGL_glGenTextures(1, &t);
   if (t == 0) {
      t = 1;
   }
   VMGL_glBindTexture(GL_TEXTURE_2D, t);
   // Clamping keeps linear filtering at the frame's edge from blending in the opposite side.
   VMGL_glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
   VMGL_glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
   VMGL_glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
   // The default minifying filter expects mipmaps; with level 0 alone the texture would be
   // incomplete and could not be sampled.
   VMGL_glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
   VMGL_glTexImage2D(GL_TEXTURE_2D, 0, internal, (GLsizei)w, (GLsizei)h, 0, format, type,
                     nullptr);
   return t;
}

// Bytes the planes span, computed in 64 bits so that a large pitch times height does not wrap.
// YV12 at 640x480 with pitches 640, 320, 320 gives 307200 + 76800 + 76800 = 460800.
static uint64
FrameBytes(const MKSVideoOverlay *o)
{
   if (o->format == FOURCC_YV12) {
      return (uint64)o->pitch[0] * o->height + (uint64)o->pitch[1] * (o->height / 2) +
             (uint64)o->pitch[2] * (o->height / 2);
   }
   return (uint64)o->pitch[0] * o->height;
}

// Creates the stream on its first frame, refreshes its key and boxes, and uploads the picture;
// drawing is left to GLChainVideo_DrawStream. FALSE means nothing was uploaded. The caller must
// have checked the stream id and made the context current.
static Bool
Play(GLChain *c, const MKSVideoFrame *frame)
{
   const MKSVideoOverlay *o = frame->overlay;
   if (!c->videoConfigured) {
      Configure(c);
   }
   uint32 id = frame->streamId;
   GLChainVideoStream *s = c->streams[id];
   // The format fixes the number of textures, their type and the program, so a change of format
   // starts the stream afresh.
   if (s != nullptr && s->format != o->format) {
      FreeStream(c, id);
      s = nullptr;
   }
   if (o->width == 0 || o->height == 0 || frame->data == nullptr) {
      return FALSE;
   }
   if (s == nullptr) {
      // Stays null for YV12; from here on a null packed is what marks a stream as planar.
      const GLChainPackedFormat *packed = nullptr;
      const GLChainVideoProgram *prog;
      switch (o->format) {
      case FOURCC_YUY2:
         packed = &c->packedFormats[1];
         prog = &c->programs[c->packedShaders ? PROG_GBAR : PROG_PASS];
         break;
      case FOURCC_UYVY:
         packed = &c->packedFormats[0];
         prog = &c->programs[c->packedShaders ? PROG_BGRA : PROG_PASS];
         break;
      case FOURCC_YV12:
         prog = &c->programs[PROG_PLANAR];
         break;
      default:
         return FALSE;
      }
      // Zero when shaders are unavailable or this program failed to build.
      if (prog->program == 0) {
         return FALSE;
      }
      // Zeroed memory makes current 0, so the flip below sends the first frame to set 1.
      s = static_cast<GLChainVideoStream *>(calloc(1, sizeof *s));
      if (s == nullptr) {
         return FALSE;
      }
      s->format = o->format;
      s->packed = packed;
      s->program = prog;
      for (uint32 set = 0; set < 2; set++) {
         // A 640-pixel packed row takes 320 texels when the shader unpacks it (divisor 2) and 640
         // when GL does (divisor 1).
         if (packed != nullptr) {
            s->textures[set][0] = NewTexture(GL_RGBA, o->width / packed->divisor, o->height,
                                             packed->format, packed->type, packed->filter);
         } else {
            s->textures[set][0] = NewTexture(GL_LUMINANCE, o->width, o->height, GL_LUMINANCE,
                                             GL_UNSIGNED_BYTE, GL_LINEAR);
            s->textures[set][1] = NewTexture(GL_LUMINANCE, o->width / 2, o->height / 2,
                                             GL_LUMINANCE, GL_UNSIGNED_BYTE, GL_LINEAR);
            s->textures[set][2] = NewTexture(GL_LUMINANCE, o->width / 2, o->height / 2,
                                             GL_LUMINANCE, GL_UNSIGNED_BYTE, GL_LINEAR);
         }
      }
      c->streams[id] = s;
      c->videoActive = TRUE;
   }

   // The key comes in the frame buffer's own depth and is widened to 8 bits per channel, so that
   // it can be compared with sampled colours. A 24-bit key 0xFF00FF becomes red 1, green 0, blue
   // 1.
   uint32 key = (uint32)o->colorKey;
   if (c->mode.depth != 24) {
      key = Raster_ConvertOnePixel(key, Raster_ConversionDepth(c->mode.depth, c->mode.bpp),
                                   24, FALSE, nullptr);
   }
   s->keyRed = ((key >> 16) & 0xFF) / 255.0f;
   s->keyGreen = ((key >> 8) & 0xFF) / 255.0f;
   s->keyBlue = (key & 0xFF) / 255.0f;
   s->width = o->width;
   s->height = o->height;
   // Position and size become two corners; x2 and y2 lie just past the last pixel.
   s->src = {(int32)o->srcX, (int32)o->srcY, (int32)(o->srcX + o->srcWidth),
             (int32)(o->srcY + o->srcHeight)};
   s->dst = {o->dstX, o->dstY, o->dstX + (int32)o->dstWidth, o->dstY + (int32)o->dstHeight};

   // Flip to the set that was not drawn last, so the upload does not touch textures the previous
   // draw may still be reading.
   s->current ^= 1;
   GLuint *set = s->textures[s->current];
   // With an unpack buffer bound, GL would take the data pointer as an offset into that buffer
   // instead of as client memory.
   if (c->usePBO) {
      VMGL_glBindBuffer(GL_PIXEL_UNPACK_BUFFER_ARB, 0);
   }
   VMGL_glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
   if (s->packed != nullptr) {
      // With a pitch of 1280 bytes and a width of 640, divisor 2 loads 320 texels at row length
      // 1280 / 4 = 320, and divisor 1 loads 640 at row length 1280 / 2 = 640.
      uint32 w = o->width / s->packed->divisor;
      /* The row length follows the plane's pitch: a texel holds divisor pixels of two
       * bytes each. */
      VMGL_glPixelStorei(GL_UNPACK_ROW_LENGTH, (GLint)(o->pitch[0] / (2 * s->packed->divisor)));
      VMGL_glBindTexture(GL_TEXTURE_2D, set[0]);
      VMGL_glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, (GLsizei)w, (GLsizei)o->height,
                           s->packed->format, s->packed->type, frame->data);
   } else {
      // YV12 stores Cr before Cb, while the texture set is ordered Y, Cb, Cr; hence Cr goes to
      // set[2] and Cb to set[1]. At 640x480 with pitches 640 and 320, Cr starts at byte 307200 and
      // Cb at 307200 + 76800 = 384000.
      const uint8 *y = frame->data;
      const uint8 *cr = y + (size_t)o->pitch[0] * o->height;
      const uint8 *cb = cr + (size_t)o->pitch[1] * (o->height / 2);
      VMGL_glPixelStorei(GL_UNPACK_ROW_LENGTH, (GLint)o->pitch[0]);
      VMGL_glBindTexture(GL_TEXTURE_2D, set[0]);
      VMGL_glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, (GLsizei)o->width, (GLsizei)o->height,
                           GL_LUMINANCE, GL_UNSIGNED_BYTE, y);
      VMGL_glPixelStorei(GL_UNPACK_ROW_LENGTH, (GLint)o->pitch[1]);
      VMGL_glBindTexture(GL_TEXTURE_2D, set[2]);
      VMGL_glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, (GLsizei)(o->width / 2),
                           (GLsizei)(o->height / 2), GL_LUMINANCE, GL_UNSIGNED_BYTE, cr);
      VMGL_glPixelStorei(GL_UNPACK_ROW_LENGTH, (GLint)o->pitch[2]);
      VMGL_glBindTexture(GL_TEXTURE_2D, set[1]);
      VMGL_glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, (GLsizei)(o->width / 2),
                           (GLsizei)(o->height / 2), GL_LUMINANCE, GL_UNSIGNED_BYTE, cb);
   }
   VMGL_glBindTexture(GL_TEXTURE_2D, 0);
   // The two flags name what was disturbed above: the texture binding, and the unpack alignment,
   // row length and buffer.
   GLChainRestoreState(c, GLCHAIN_STATE_TEXTURE | GLCHAIN_STATE_UNPACK);
   return TRUE;
}

// Entry point for each video frame. The chain's context is made current before anything else,
// because even disabling an overlay deletes textures. TRUE means the frame was uploaded or the
// overlay was switched off.
Bool
GLChainVideo_Flush(MKSHostOpsBackend *b, const MKSVideoFrame *frame)
{
   GLChain *c = reinterpret_cast<GLChain *>(b);
   if (frame == nullptr || frame->overlay == nullptr ||
       frame->streamId >= GLCHAIN_NUM_STREAMS) {
      return FALSE;
   }
   GLChainMakeCurrent(c);
   if (frame->overlay->enabled == 0) {
      FreeStream(c, frame->streamId);
      return TRUE;
   }
   // A frame refused here leaves softwareVideo alone, unlike a failure in Play.
   if (FrameBytes(frame->overlay) > frame->overlay->dataSize && frame->overlay->dataSize != 0) {
      Log("GLChainVideoFlush: frame of %u bytes is shorter than its planes\n",
          frame->overlay->dataSize);
      return FALSE;
   }
   if (!Play(c, frame)) {
      c->softwareVideo = TRUE;
      if (!gLoggedSoftware) {
         gLoggedSoftware = TRUE;
         Log("%s: Cannot play video frame using hardware overlay. Turning ON software "
             "emulation.\n", "GLChainVideoFlush");
      }
      return FALSE;
   }
   return TRUE;
}

// Draws the stream's current texture set as one quad over its destination box; the fragment shader
// drops every pixel where the frame buffer texture lacks the key. Expects the chain's context to
// be current.
void
GLChainVideo_DrawStream(GLChain *c, GLChainVideoStream *s)
{
   static const GLChainVideoBox zero = {0, 0, 0, 0};
   // A box counts as unset only when all four coordinates are 0.
   if (memcmp(&s->src, &zero, sizeof zero) == 0 || memcmp(&s->dst, &zero, sizeof zero) == 0 ||
       s->program == nullptr || s->program->program == 0) {
      return;
   }
   // Maps 0..areaWidth to -1..1 and 0..areaHeight to 1..-1, since GL's y axis points up. In an
   // 800x600 area at zoom 1, x 200 becomes 200 * 2 / 800 - 1 = -0.5 and y 150 becomes 0.5.
   float sx = 2.0f / (float)(c->areaWidth * c->zoomX);
   float sy = -2.0f / (float)(c->areaHeight * c->zoomY);
   /* Vertex positions are in device coordinates of the zoomed window. */
   float x[2] = {s->dst.x1 * (float)c->zoomX * sx - 1, s->dst.x2 * (float)c->zoomX * sx - 1};
   float y[2] = {s->dst.y1 * (float)c->zoomY * sy + 1, s->dst.y2 * (float)c->zoomY * sy + 1};
   // The quad covers the same pixels in the frame buffer texture as on screen, so the destination
   // box doubles as the lookup for the key test.
   float s0[2] = {(float)s->dst.x1, (float)s->dst.x2};
   float t0[2] = {(float)s->dst.y1, (float)s->dst.y2};
   if (c->target != GL_TEXTURE_RECTANGLE_ARB && c->texWidth != 0) {
      for (int i = 0; i < 2; i++) {
         s0[i] /= c->texWidth;
         t0[i] /= c->texHeight;
      }
   }
   // The source box as a fraction of the whole frame: 160 to 480 of a 640-pixel width gives 0.25
   // to 0.75.
   float s1[2] = {(float)s->src.x1 / s->width, (float)s->src.x2 / s->width};
   float t1[2] = {(float)s->src.y1 / s->height, (float)s->src.y2 / s->height};
   // Corners in order around the rectangle, as GL_QUADS needs; a row-by-row order would give a
   // crossed shape.
   const int corner[4][2] = {{0, 0}, {0, 1}, {1, 1}, {1, 0}};
   // Interleaved per vertex: position, frame buffer coordinate, video coordinate. GL reads this
   // stack array at glDrawArrays, so the arrays must be disabled again before returning.
   GLfloat v[4][6];
   for (int i = 0; i < 4; i++) {
      int cx = corner[i][0], cy = corner[i][1];
      v[i][0] = x[cx];
      v[i][1] = y[cy];
      v[i][2] = s0[cx];
      v[i][3] = t0[cy];
      v[i][4] = s1[cx];
      v[i][5] = t1[cy];
   }
   /* The device coordinates bypass the chain's matrices. */
   VMGL_glMatrixMode(GL_PROJECTION);
   VMGL_glPushMatrix();
   VMGL_glLoadIdentity();
   VMGL_glMatrixMode(GL_MODELVIEW);
   VMGL_glPushMatrix();
   VMGL_glLoadIdentity();

   VMGL_glVertexPointer(2, GL_FLOAT, sizeof v[0], &v[0][0]);
   VMGL_glEnableClientState(GL_VERTEX_ARRAY);
   VMGL_glClientActiveTexture(GL_TEXTURE0);
   VMGL_glTexCoordPointer(2, GL_FLOAT, sizeof v[0], &v[0][2]);
   VMGL_glEnableClientState(GL_TEXTURE_COORD_ARRAY);
   VMGL_glClientActiveTexture(GL_TEXTURE1);
   VMGL_glTexCoordPointer(2, GL_FLOAT, sizeof v[0], &v[0][4]);
   VMGL_glEnableClientState(GL_TEXTURE_COORD_ARRAY);

   const GLChainVideoProgram *p = s->program;
   // Must come before the uniforms, which are written to the program in use. Key and size are set
   // per draw because streams of one format share a program.
   VMGL_glUseProgramObject(p->program);
   VMGL_glUniform4f(p->colorKey, s->keyRed, s->keyGreen, s->keyBlue, 0.0f);
   if (p->pixelSize != -1) {
      VMGL_glUniform4f(p->pixelSize, 1.0f / s->width, 1.0f / s->height, 0.0f, 1.0f);
   }
   GLuint *set = s->textures[s->current];
   uint32 units = s->format == FOURCC_YV12 ? 3 : 1;
   /* Units 1, 2, 3: Y, Cb, Cr for planar video; the packed texture on unit 1. */
   GLuint order[3] = {set[0], set[1], set[2]};
   for (uint32 u = 0; u < units; u++) {
      VMGL_glActiveTexture(GL_TEXTURE1 + u);
      GLUtil_EnableTextureTarget(GL_TEXTURE_2D);
      VMGL_glBindTexture(GL_TEXTURE_2D, order[u]);
   }
   // Unit 0 comes last so that it is the active one for the frame buffer texture and for the draw.
   VMGL_glActiveTexture(GL_TEXTURE0);
   if (c->texture != 0) {
      GLUtil_EnableTextureTarget(c->target);
      VMGL_glBindTexture(c->target, c->texture);
   }
   VMGL_glDrawArrays(GL_QUADS, 0, 4);

   // The client unit is still 1 here, so this switches off the video coordinates and the next call
   // those of unit 0.
   VMGL_glDisableClientState(GL_TEXTURE_COORD_ARRAY);
   VMGL_glClientActiveTexture(GL_TEXTURE0);
   VMGL_glDisableClientState(GL_TEXTURE_COORD_ARRAY);
   VMGL_glDisableClientState(GL_VERTEX_ARRAY);
   // Units 1 to 3 are all disabled whatever the format; on a unit that packed video did not use
   // this changes nothing.
   for (int u = 3; u >= 1; u--) {
      VMGL_glActiveTexture(GL_TEXTURE0 + u);
      VMGL_glDisable(GL_TEXTURE_2D);
   }
   VMGL_glActiveTexture(GL_TEXTURE0);
   VMGL_glDisable(GL_TEXTURE_2D);
   VMGL_glDisable(GL_TEXTURE_RECTANGLE_ARB);
   VMGL_glUseProgramObject(0);
   VMGL_glMatrixMode(GL_PROJECTION);
   VMGL_glPopMatrix();
   VMGL_glMatrixMode(GL_MODELVIEW);
   VMGL_glPopMatrix();
   GLChainRestoreState(c, GLCHAIN_STATE_TEXTURE);
}

// Drops the streams but keeps the programs, so a later frame can create its stream without
// compiling again.
void
GLChainVideo_FreeStreams(GLChain *c)
{
   for (uint32 i = 0; i < GLCHAIN_NUM_STREAMS; i++) {
      FreeStream(c, i);
   }
}

void
GLChainVideo_FreeAll(GLChain *c)
{
   // Streams go first because each points into the programs array that is cleared below.
   GLChainVideo_FreeStreams(c);
   for (int i = 0; i < 4; i++) {
      if (c->programs[i].program != 0) {
         VMGL_glDeleteObject(c->programs[i].program);
      }
      memset(&c->programs[i], 0, sizeof c->programs[i]);
   }
   // Makes the next frame run Configure again and rebuild the programs.
   c->videoConfigured = FALSE;
}
