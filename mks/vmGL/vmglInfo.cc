/*
 * The host OpenGL's identity: version, renderer and extensions, and the capability
 * questions the 3D code asks of them.
 */
#include "vmglInt.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "log.h"
#include "vm_assert.h"

extern "C" {
VMGLInfo VMGL_Info;
}

namespace {

Display *gDisplay;
int gScreen;

#define MULTITEXCOORD(n)                                                         \
   "glMultiTexCoord" #n "d", "glMultiTexCoord" #n "dv", "glMultiTexCoord" #n "f", \
      "glMultiTexCoord" #n "fv", "glMultiTexCoord" #n "i", "glMultiTexCoord" #n "iv", \
      "glMultiTexCoord" #n "s", "glMultiTexCoord" #n "sv"

const char *const kWindowPos[] = {"glWindowPos2i", nullptr};
const char *const kMultitexture[] = {"glActiveTexture", "glClientActiveTexture",
                                     MULTITEXCOORD(1), MULTITEXCOORD(2), MULTITEXCOORD(3),
                                     MULTITEXCOORD(4), nullptr};
const char *const kTextureCompression[] = {
   "glCompressedTexImage1D", "glCompressedTexImage2D", "glCompressedTexImage3D",
   "glCompressedTexSubImage1D", "glCompressedTexSubImage2D", "glCompressedTexSubImage3D",
   "glGetCompressedTexImage", nullptr};
const char *const kImaging[] = {"glBlendEquation", "glBlendColor", nullptr};
const char *const kSecondaryColor[] = {"glSecondaryColorPointer", "glSecondaryColor3f",
                                       nullptr};
const char *const kFogCoord[] = {"glFogCoordPointer", nullptr};
const char *const kStencilTwoSide[] = {"glActiveStencilFace", nullptr};
const char *const kFragmentProgram[] = {
   "glGenPrograms", "glDeletePrograms", "glBindProgram", "glProgramString",
   "glProgramEnvParameter4f", "glProgramEnvParameter4fv", "glProgramLocalParameter4f",
   "glProgramLocalParameter4fv", "glGetProgramiv", nullptr};
const char *const kVertexProgram[] = {
   "glEnableVertexAttribArray", "glDisableVertexAttribArray", "glVertexAttribPointer",
   "glUniform4f", "glUniform3f", "glUniform2f", "glUniform1f", "glUniform4i",
   "glUniform3i", "glUniform2i", "glUniform1i", "glUniform4iv", "glUniform3iv",
   "glUniform2iv", "glUniform1iv", "glUniform4fv", "glUniform3fv", "glUniform2fv",
   "glUniform1fv", "glGetProgramivARB", nullptr};
const char *const kShaderObjects[] = {
   "glDeleteObject", "glGetHandle", "glDetachObject", "glCreateShaderObject",
   "glShaderSource", "glCompileShader", "glCreateProgramObject", "glAttachObject",
   "glLinkProgram", "glUseProgramObject", "glValidateProgram", "glUniform1f",
   "glUniform2f", "glUniform3f", "glUniform4f", "glUniform1i", "glUniform2i",
   "glUniform3i", "glUniform4i", "glUniform1fv", "glUniform2fv", "glUniform3fv",
   "glUniform4fv", "glUniform1iv", "glUniform2iv", "glUniform3iv", "glUniform4iv",
   "glUniformMatrix2fv", "glUniformMatrix3fv", "glUniformMatrix4fv",
   "glGetObjectParameterfv", "glGetObjectParameteriv", "glGetInfoLog",
   "glGetAttachedObjects", "glGetUniformLocation", "glGetActiveUniform", "glGetUniformfv",
   "glGetUniformiv", "glGetShaderSource", nullptr};
const char *const kVertexShader[] = {
   "glVertexAttrib1f", "glVertexAttrib1s", "glVertexAttrib1d", "glVertexAttrib2f",
   "glVertexAttrib2s", "glVertexAttrib2d", "glVertexAttrib3f", "glVertexAttrib3s",
   "glVertexAttrib3d", "glVertexAttrib4f", "glVertexAttrib4s", "glVertexAttrib4d",
   "glVertexAttrib4Nub", "glVertexAttrib1fv", "glVertexAttrib1sv", "glVertexAttrib1dv",
   "glVertexAttrib2fv", "glVertexAttrib2sv", "glVertexAttrib2dv", "glVertexAttrib3fv",
   "glVertexAttrib3sv", "glVertexAttrib3dv", "glVertexAttrib4fv", "glVertexAttrib4sv",
   "glVertexAttrib4dv", "glVertexAttrib4iv", "glVertexAttrib4bv", "glVertexAttrib4ubv",
   "glVertexAttrib4usv", "glVertexAttrib4uiv", "glVertexAttrib4Nbv", "glVertexAttrib4Nsv",
   "glVertexAttrib4Niv", "glVertexAttrib4Nubv", "glVertexAttrib4Nusv",
   "glVertexAttrib4Nuiv", "glVertexAttribPointer", "glEnableVertexAttribArray",
   "glDisableVertexAttribArray", "glBindAttribLocation", "glGetActiveAttrib",
   "glGetAttribLocation", "glGetVertexAttribdv", "glGetVertexAttribfv",
   "glGetVertexAttribiv", "glGetVertexAttribPointerv", nullptr};
const char *const kNone[] = {nullptr};
const char *const kFramebufferObject[] = {
   "glBindRenderbuffer", "glDeleteRenderbuffers", "glGenRenderbuffers",
   "glRenderbufferStorage", "glGetRenderbufferParameteriv", "glBindFramebuffer",
   "glDeleteFramebuffers", "glGenFramebuffers", "glCheckFramebufferStatus",
   "glFramebufferTexture1D", "glFramebufferTexture2D", "glFramebufferTexture3D",
   "glFramebufferRenderbuffer", "glGetFramebufferAttachmentParameteriv",
   "glGenerateMipmap", nullptr};
const char *const kBufferObject[] = {
   "glBindBuffer", "glDeleteBuffers", "glGenBuffers", "glIsBuffer", "glBufferData",
   "glBufferSubData", "glGetBufferSubData", "glMapBuffer", "glUnmapBuffer",
   "glGetBufferParameteriv", "glGetBufferPointerv", nullptr};
const char *const kVertexBlend[] = {"glWeightPointer", "glVertexBlend", nullptr};
const char *const kTexture3D[] = {"glTexImage3D", "glTexSubImage3D", nullptr};
const char *const kPointParameters[] = {"glPointParameteri", "glPointParameterf",
                                        "glPointParameterfv", nullptr};
const char *const kOcclusionQuery[] = {
   "glGenQueries", "glDeleteQueries", "glIsQuery", "glBeginQuery", "glEndQuery",
   "glGetQueryiv", "glGetQueryObjectiv", "glGetQueryObjectuiv", nullptr};
const char *const kFramebufferBlit[] = {"glBlitFramebuffer", nullptr};
const char *const kAppleFence[] = {
   "glGenFencesAPPLE", "glDeleteFencesAPPLE", "glSetFenceAPPLE", "glTestFenceAPPLE",
   "glFinishFenceAPPLE", "glTestObjectAPPLE", "glFinishObjectAPPLE", nullptr};
const char *const kNVFence[] = {"glGenFencesNV", "glDeleteFencesNV", "glSetFenceNV",
                                "glTestFenceNV", "glFinishFenceNV", "glGetFenceivNV",
                                nullptr};
const char *const kAppleFlushBufferRange[] = {"glBufferParameteriAPPLE",
                                              "glFlushMappedBufferRangeAPPLE", nullptr};

/* A loader looks its list up and fails at the first missing entry. */
bool
LoadList(const char *const *names)
{
   for (; *names != nullptr; names++) {
      if (!VMGLLoadEntry(*names)) {
         return false;
      }
   }
   return true;
}

bool
LoadVertexProgram()
{
   /* The fragment-program entries come along; their own answer does not count here. */
   LoadList(kFragmentProgram);
   return LoadList(kVertexProgram);
}

struct CachedExtension {
   const char *name;
   const char *const *entries;
   bool (*loader)();
};

const CachedExtension kCached[VMGL_NUM_CACHED_EXTENSIONS] = {
   {"GL_ARB_window_pos", kWindowPos, nullptr},
   {"GL_ARB_multitexture", kMultitexture, nullptr},
   {"GL_ARB_texture_compression", kTextureCompression, nullptr},
   {"GL_ARB_imaging", kImaging, nullptr},
   {"GL_EXT_secondary_color", kSecondaryColor, nullptr},
   {"GL_EXT_fog_coord", kFogCoord, nullptr},
   {"GL_EXT_stencil_two_side", kStencilTwoSide, nullptr},
   {"GL_ARB_vertex_program", nullptr, LoadVertexProgram},
   {"GL_ARB_fragment_program", kFragmentProgram, nullptr},
   {"GL_ARB_shader_objects", kShaderObjects, nullptr},
   {"GL_ARB_vertex_shader", kVertexShader, nullptr},
   {"GL_ARB_fragment_shader", kNone, nullptr},
   {"GL_EXT_framebuffer_object", kFramebufferObject, nullptr},
   {"GL_ARB_vertex_buffer_object", kBufferObject, nullptr},
   {"GL_ARB_pixel_buffer_object", kBufferObject, nullptr},
   {"GL_ARB_vertex_blend", kVertexBlend, nullptr},
   {"GL_EXT_texture3D", kTexture3D, nullptr},
   {"GL_ARB_point_parameters", kPointParameters, nullptr},
   {"GL_ARB_occlusion_query", kOcclusionQuery, nullptr},
   {"GL_EXT_framebuffer_blit", kFramebufferBlit, nullptr},
   {"GL_APPLE_fence", kAppleFence, nullptr},
   {"GL_NV_fence", kNVFence, nullptr},
   {"GL_APPLE_flush_buffer_range", kAppleFlushBufferRange, nullptr},
};

const char *const kStringTested[] = {
   "GL_EXT_texture_compression_s3tc", "GL_ARB_texture_env_combine", "GL_NV_texture_shader",
   "GL_NV_texture_rectangle", "GL_NV_packed_depth_stencil", "GL_EXT_packed_depth_stencil",
   "GL_ARB_texture_float", "GL_ARB_half_float_pixel", "GL_EXT_texture_mirror_clamp",
   "GL_ARB_texture_non_power_of_two", "GL_NV_texgen_reflection",
   "GL_ARB_texture_rectangle", "GL_ARB_shader_texture_lod", "GL_ATI_shader_texture_lod",
   "GL_ATI_draw_buffers", "GL_ARB_draw_buffers", "GL_ARB_point_sprite",
   "GL_EXT_gpu_shader4", "GL_ATI_envmap_bumpmap",
};


char *
DupOrDie(const char *s)
{
   char *copy = strdup(s);
   if (copy == nullptr) {
      Panic("Unrecoverable memory allocation failure at %s:%d\n", __FILE__, __LINE__);
   }
   return copy;
}


const char *
QueryGLXExtensions()
{
   if (gDisplay == nullptr) {
      return nullptr;
   }
   return VMGL_glXQueryExtensionsString(gDisplay, gScreen);
}


bool
IsSpace(char c)
{
   return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}


/* Log lines have a bounded length: the list goes out in pieces of at most 100 characters,
 * broken at white space where there is some. */
void
LogExtensions(const char *text)
{
   const size_t kPiece = 100;
   const char *p = text;
   while (*p != '\0') {
      while (IsSpace(*p)) {
         p++;
      }
      if (*p == '\0') {
         break;
      }
      size_t avail = strnlen(p, kPiece);
      size_t cut = avail;
      size_t next = avail;
      for (size_t i = avail; i > 0; i--) {
         if (IsSpace(p[i - 1])) {
            cut = i - 1;
            next = i;
            break;
         }
      }
      std::string piece(p, cut);
      if (!piece.empty()) {
         Log("OpenGL Extensions: %s\n", piece.c_str());
      }
      p += next;
   }
}


bool
FindExtension(const char *name)
{
   return VMGL_Info.extensionString != nullptr &&
          strstr(VMGL_Info.extensionString, name) != nullptr;
}


bool
CheckExtensionString(const char *name)
{
   const VMGLInfo &i = VMGL_Info;
   if (FindExtension(name)) {
      return true;
   }
   if (strcmp(name, "GL_ARB_texture_non_power_of_two") == 0) {
      return i.versionMajor > 1;
   }
   if (strcmp(name, "GL_NV_texgen_reflection") == 0) {
      return FindExtension("GL_ARB_texture_cube_map") ||
             FindExtension("GL_EXT_texture_cube_map") || i.versionMajor > 1 ||
             i.versionMinor > 2;
   }
   if (strcmp(name, "GL_ARB_texture_rectangle") == 0) {
      return FindExtension("GL_NV_texture_rectangle") ||
             FindExtension("GL_EXT_texture_rectangle");
   }
   if (strcmp(name, "GL_EXT_texture3D") == 0) {
      return i.versionMajor > 1 || i.versionMinor > 1;
   }
   return false;
}


void
UpdateExtensionStrings()
{
   VMGLClearInfo();
   const char *gl = reinterpret_cast<const char *>(VMGL_glGetString(GL_EXTENSIONS));
   const char *glx = QueryGLXExtensions();
   std::string all = std::string(gl != nullptr ? gl : "") + " " + (glx != nullptr ? glx : "");
   VMGL_Info.extensionString = DupOrDie(all.c_str());

   const char *version = reinterpret_cast<const char *>(VMGL_glGetString(GL_VERSION));
   if (version != nullptr) {
      sscanf(version, "%d.%d.%d", &VMGL_Info.versionMajor, &VMGL_Info.versionMinor,
             &VMGL_Info.versionRelease);
   }
   const char *renderer = reinterpret_cast<const char *>(VMGL_glGetString(GL_RENDERER));
   VMGL_Info.renderer = renderer != nullptr ? DupOrDie(renderer) : nullptr;

   const char *vendor = reinterpret_cast<const char *>(VMGL_glGetString(GL_VENDOR));
   Log("OpenGL Vendor: \"%s\"\n", vendor != nullptr ? vendor : "(null)");
   Log("OpenGL Renderer: \"%s\"\n", VMGL_Info.renderer != nullptr ? VMGL_Info.renderer
                                                                  : "(null)");
   Log("OpenGL Version: \"%s\" (%d.%d.%d)\n", version != nullptr ? version : "(null)",
       VMGL_Info.versionMajor, VMGL_Info.versionMinor, VMGL_Info.versionRelease);
   LogExtensions(VMGL_Info.extensionString);
}

} // namespace


extern "C" {

void
VMGLClearInfo(void)
{
   free(VMGL_Info.extensionString);
   free(VMGL_Info.renderer);
   memset(&VMGL_Info, 0, sizeof VMGL_Info);
}


Display *
VMGLCurrentDisplay(void)
{
   return gDisplay;
}

void
VMGLDisplayClosed(Display *dpy)
{
   if (gDisplay == dpy) {
      gDisplay = nullptr;
      gScreen = 0;
   }
}

void
VMGL_SetXDisplay(Display *display, int screen)
{
   gDisplay = display;
   gScreen = screen;
   if (display != nullptr) {
      VMGLWatchDisplay(display);
   }
}


void
VMGL_UpdateConnection(void)
{
   Log("%s: Updating extension strings for new connection.\n", "VMGL_UpdateConnection");
   UpdateExtensionStrings();
}


Bool
VMGL_VersionAtLeast(int major, int minor)
{
   if (VMGL_Info.extensionString == nullptr) {
      UpdateExtensionStrings();
   }
   return major < VMGL_Info.versionMajor ||
          (major == VMGL_Info.versionMajor && minor <= VMGL_Info.versionMinor);
}


Bool
VMGL_RendererContains(const char *text)
{
   if (VMGL_Info.renderer == nullptr) {
      return FALSE;
   }
   size_t n = strlen(text);
   for (const char *p = VMGL_Info.renderer; *p != '\0'; p++) {
      if (strncasecmp(p, text, n) == 0) {
         return TRUE;
      }
   }
   return n == 0;
}


Bool
VMGL_HasExtension(const char *name)
{
   if (VMGL_Info.extensionString == nullptr) {
      UpdateExtensionStrings();
   }
   for (int i = 0; i < VMGL_NUM_CACHED_EXTENSIONS; i++) {
      if (strcmp(name, kCached[i].name) != 0) {
         continue;
      }
      uint8 &state = VMGL_Info.extensionState[i];
      if (state == 0) {
         bool found = kCached[i].loader != nullptr ? kCached[i].loader()
                                                   : LoadList(kCached[i].entries);
         state = found && CheckExtensionString(name) ? 1 : 2;
      }
      return state == 1;
   }
   for (const char *s : kStringTested) {
      if (strcmp(name, s) == 0) {
         return CheckExtensionString(name);
      }
   }
   return VMGL_gluCheckExtension(reinterpret_cast<const GLubyte *>(name),
                                 reinterpret_cast<const GLubyte *>(VMGL_Info.extensionString));
}

} // extern "C"
