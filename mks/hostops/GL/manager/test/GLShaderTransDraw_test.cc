// The translated texts mean what the guest's shader means: each vertex and pixel shader
// pair is translated, linked by this runner on Mesa's software rasterizer (EGL with no
// window system), drawn over the whole target, and the pixel read back equals what the
// tests' own interpreter of the token streams computes, within 1/255.
#include <gtest/gtest.h>

// Must come before the GL headers: they declare prototypes such as glCreateShader only when this
// is defined, and otherwise offer just the function pointer types.
#define GL_GLEXT_PROTOTYPES 1
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/gl.h>
#include <GL/glext.h>

#include <dirent.h>
#include <math.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "shaderHarness.h"

using namespace shadertest;

namespace {

// Holds one OpenGL context for the whole suite. Setup never fails a test itself: whatever is
// missing on the machine is put in why, ready stays false, and SetUp then skips each test with
// that reason.
class GLShaderTransMesa : public testing::Test {
protected:
   static void SetUpTestSuite()
   {
      // The software rasterizer, whatever GPU the machine has.
      setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
      // Both variables must be set before eglInitialize, because Mesa reads them while it loads
      // its driver; set later they would have no effect on this context.
      setenv("GALLIUM_DRIVER", "llvmpipe", 1);
      // An extension entry point has to be looked up at run time; a null result means this EGL
      // library does not have it.
      auto getDisplay = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
         eglGetProcAddress("eglGetPlatformDisplayEXT"));
      if (getDisplay == nullptr) {
         why = "no eglGetPlatformDisplayEXT";
         return;
      }
      dpy = getDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
      if (dpy == EGL_NO_DISPLAY || !eglInitialize(dpy, nullptr, nullptr)) {
         why = "the surfaceless EGL platform is not available";
         return;
      }
      // EGL creates contexts for OpenGL ES unless told otherwise, so desktop OpenGL has to be
      // bound before eglCreateContext.
      eglBindAPI(EGL_OPENGL_API);
      // The pbuffer bit is asked for by name because the default for EGL_SURFACE_TYPE is a window,
      // which a platform without windows cannot offer.
      const EGLint attrs[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE,
                              EGL_OPENGL_BIT, EGL_NONE};
      EGLConfig cfg;
      EGLint n = 0;
      if (!eglChooseConfig(dpy, attrs, &cfg, 1, &n) || n == 0) {
         why = "no OpenGL config";
         return;
      }
      // No version or profile is requested, since the translated texts use old built-ins such as
      // gl_TexCoord, gl_FogFragCoord and attribute variables, which a core profile drops.
      ctx = eglCreateContext(dpy, cfg, EGL_NO_CONTEXT, nullptr);
      if (ctx == EGL_NO_CONTEXT || !eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, ctx)) {
         why = "no surfaceless OpenGL context";
         return;
      }
      // With no surface there is no default framebuffer to draw into, so the context gets a
      // renderbuffer of its own. It stays bound for the whole suite, and the tests draw and read
      // without binding anything. Its names are not kept, as both objects go away with the
      // context.
      GLuint fbo, rb;
      glGenFramebuffers(1, &fbo);
      glBindFramebuffer(GL_FRAMEBUFFER, fbo);
      glGenRenderbuffers(1, &rb);
      glBindRenderbuffer(GL_RENDERBUFFER, rb);
      // Eight bits per channel set the precision of the comparison: a value read back is a
      // multiple of 1/255.
      glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, 8, 8);
      glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, rb);
      if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
         why = "incomplete framebuffer";
         return;
      }
      // A context first made current without a surface starts with an empty viewport, so without
      // this call nothing would be rasterized.
      glViewport(0, 0, 8, 8);
      ready = true;
   }
   static void TearDownTestSuite()
   {
      // The display stays initialised: terminating it unloads the driver, and the
      // driver's own allocations would then be reported against no module at all.
      if (dpy != EGL_NO_DISPLAY) {
         // The context is released first, because EGL puts off destroying a context for as long as
         // it is current.
         eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
         if (ctx != EGL_NO_CONTEXT) eglDestroyContext(dpy, ctx);
      }
   }
   void SetUp() override
   {
      if (!ready) GTEST_SKIP() << why;
   }
   static EGLDisplay dpy;
   static EGLContext ctx;
   static bool ready;
   static std::string why;
};
EGLDisplay GLShaderTransMesa::dpy = EGL_NO_DISPLAY;
EGLContext GLShaderTransMesa::ctx = EGL_NO_CONTEXT;
bool GLShaderTransMesa::ready;
std::string GLShaderTransMesa::why;

// Register number to its components. UploadConstants and glVertexAttrib4fv read four floats from
// an entry, so each vector must hold at least four.
typedef std::map<int, std::vector<float>> Regs;

// One shader pair in assembly with the register values it runs on. The attribs map is keyed by
// vertex input register; an input without an entry is given (0, 0, 0, 1), and v0 takes its values
// from the quad instead.
struct Case {
   const char *name;
   const char *vs, *ps;
   Regs vsConsts, psConsts, attribs;
};

std::string
Json(const Regs &r)
{
   std::ostringstream o;
   o << "{";
   bool first = true;
   for (auto &kv : r) {
      o << (first ? "" : ",") << "\"" << kv.first << "\":[";
      for (size_t i = 0; i < kv.second.size(); i++) {
         o << (i ? "," : "") << kv.second[i];
      }
      o << "]";
      first = false;
   }
   return o.str() + "}";
}

// Runs the reference interpreter on the same token words that were translated, so a mistake in the
// assembler reaches both sides alike. Returns false on a non-zero exit or when the output does not
// start with four numbers; out may then be unset, and log holds the output for the failure
// message.
bool
Interpret(const Case &c, const std::vector<uint32> &vs, const std::vector<uint32> &ps,
          float out[4], std::string *log)
{
   std::string dir = TempDir();
   // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
   // file before the interpreter is started. A named stream would still hold unwritten data at
   // that point.
   std::ofstream(dir + "/vs.bin", std::ios::binary)
      .write(reinterpret_cast<const char *>(vs.data()), vs.size() * 4);
   std::ofstream(dir + "/ps.bin", std::ios::binary)
      .write(reinterpret_cast<const char *>(ps.data()), ps.size() * 4);
   std::ofstream(dir + "/in.json") << "{\"vs_consts\":" << Json(c.vsConsts)
                                    << ",\"ps_consts\":" << Json(c.psConsts)
                                    << ",\"attribs\":" << Json(c.attribs) << "}";
   int rc = Run("python3 " + std::string(ZV_SOURCE_DIR) + "/tests/shaders/interp.py " + dir +
                   "/vs.bin " + dir + "/ps.bin " + dir + "/in.json", log);
   // The files go first because rmdir removes only an empty directory.
   for (const char *f : {"/vs.bin", "/ps.bin", "/in.json"}) unlink((dir + f).c_str());
   rmdir(dir.c_str());
   return rc == 0 && sscanf(log->c_str(), "%f %f %f %f", &out[0], &out[1], &out[2], &out[3]) == 4;
}

// Returns 0 when compilation fails, which callers test before linking. The driver's messages are
// appended to log on success too, so one string can gather both stages; at most 4095 characters of
// them are kept per shader.
GLuint
Compile(GLenum type, const std::string &text, std::string *log)
{
   GLuint sh = glCreateShader(type);
   const char *src = text.c_str();
   glShaderSource(sh, 1, &src, nullptr);
   glCompileShader(sh);
   GLint ok = 0;
   glGetShaderiv(sh, GL_COMPILE_STATUS, &ok);
   char buf[4096] = "";
   glGetShaderInfoLog(sh, sizeof buf, nullptr, buf);
   *log += buf;
   return ok ? sh : 0;
}

// Uploads a shader's float constants as the program layer does: the context's values,
// with each register the shader defines replaced by its definition.
void
UploadConstants(GLuint prog, const char *name, const GLShaderTransResult &r, const Regs &regs,
                uint32 count)
{
   // The location is -1 when the linked program has no active uniform of that name, for instance
   // when the shader reads no constants; there is then nothing to upload.
   GLint loc = glGetUniformLocation(prog, name);
   if (loc < 0 || count == 0) return;
   std::vector<float> v(count * 4, 0.0f);
   for (auto &kv : regs) {
      // v has room for count registers, so a value the case gives for a higher one is dropped here
      // rather than written past the end.
      if ((uint32)kv.first < count) {
         for (int i = 0; i < 4; i++) v[kv.first * 4 + i] = kv.second[i];
      }
   }
   // Runs after the case's values are copied, so a definition wins over them: c3 in lrp_cmp_dp2add
   // comes from its def line. The mask has one bit per register, 32 to a word: register 37 is bit
   // 5 of word 1.
   for (uint32 n = 0; n < count && n < 256; n++) {
      if ((r.consts.floatDefined[n / 32] >> (n % 32)) & 1) {
         memcpy(&v[n * 4], r.consts.floatValues[n], 16);
      }
   }
   // Writes to the program currently in use, so the caller must have called glUseProgram(prog)
   // first.
   glUniform4fv(loc, count, v.data());
}

// Colours are constant over the quad, so interpolation cannot blur a result. In arithmetic, v1+c0
// is (0.3, 0.5, 0.4, 0.9), times c1 (0.27, 0.4, 0.28, 0.9), and after the mad (0.193, 0.32, 0.096,
// 0.7). Some values are there to expose one mistake: c3 is 0.9 in the relative cases, so a lost
// address offset shows, and 0.6 must round to 1 to reach c4. In rcp_of_zero, r0-r0 gives 0 only if
// 1/0 was finite; an infinity would give NaN.
const Case cases[] = {
   {"arithmetic", "vs_1_1\ndcl_position v0\ndcl_color v1\nmov oPos, v0\n"
                  "add r0, v1, c0\nmul r0, r0, c1\nmad r0, r0, c1, -c2\nmov oD0, r0\n",
    "ps_1_1\nmov r0, v0\n",
    {{0, {0.1f, 0.2f, 0.3f, 0.4f}}, {1, {0.9f, 0.8f, 0.7f, 1.0f}}, {2, {0.05f, 0.0f, 0.1f, 0.2f}}},
    {}, {{1, {0.2f, 0.3f, 0.1f, 0.5f}}}},
   {"lrp_cmp_dp2add", "vs_1_1\ndcl_position v0\nmov oPos, v0\nmov oD0, c0\nmov oT0, c1\n",
    "ps_2_0\ndcl v0\ndcl t0\ndef c3, 0.25, -0.5, 0.75, 1.0\nlrp r0, c0, v0, t0\n"
    "cmp r1, c3, r0, c2\ndp2add r2, r1, c3, c0.x\nmov r1.w, r2.x\nmov oC0, r1\n",
    {{0, {0.8f, 0.6f, 0.4f, 1.0f}}, {1, {0.1f, 0.2f, 0.3f, 0.4f}}},
    {{0, {0.25f, 0.5f, 0.75f, 0.5f}}, {2, {0.9f, 0.1f, 0.2f, 0.3f}}}, {}},
   {"dp_m4x4", "vs_1_1\ndcl_position v0\nmov oPos, v0\ndp3 r0.x, c0, c1\ndp4 r0.y, c0, c1\n"
               "m4x4 r1, c0, c4\nmov r0.zw, r1.xxxy\nmov oD0, r0\n",
    "ps_1_4\nmov r0, v0\n",
    {{0, {0.1f, 0.2f, 0.3f, 0.4f}}, {1, {0.5f, 0.5f, 0.5f, 0.5f}}, {4, {1, 0, 0, 0.5f}},
     {5, {0, 0.5f, 0.5f, 0}}, {6, {0, 0, 1, 0}}, {7, {0, 0, 0, 1}}},
    {}, {}},
   {"lit_dst_frc", "vs_1_1\ndcl_position v0\nmov oPos, v0\nlit r0, c0\ndst r1, c1, c2\n"
                   "frc r2, c3\nmul r0.x, r0.x, c4.x\nmov r0.w, r1.y\nmov r0.z, r2.z\n"
                   "mov oD0, r0\n",
    "ps_2_0\ndcl v0\nmov oC0, v0\n",
    {{0, {0.5f, 0.6f, 0.0f, 2.0f}}, {1, {0, 0.5f, 0.25f, 0}}, {2, {0, 0.8f, 0, 0.3f}},
     {3, {1.25f, -0.5f, 2.75f, 0}}, {4, {0.5f, 0, 0, 0}}},
    {}, {}},
   {"expp_logp_vs11", "vs_1_1\ndcl_position v0\nmov oPos, v0\nexpp r0, c0.x\nlogp r1, c1.w\n"
                      "mul r0, r0, c2\nmov r0.w, r1.y\nmov oD0, r0\n",
    "ps_1_1\nmov r0, v0\n",
    {{0, {-1.5f, 0, 0, 0}}, {1, {0, 0, 0, 3.0f}}, {2, {0.5f, 0.8f, 0.5f, 1.0f}}},
    {}, {}},
   {"expp_logp_ps20", "vs_1_1\ndcl_position v0\nmov oPos, v0\nmov oT0, c0\n",
    "ps_2_0\ndcl t0\nexpp r0, t0\nlogp r1, t0.w\nmul r0, r0, c0\nmov r0.w, r1.x\nmov oC0, r0\n",
    {{0, {-1.0f, -2.0f, -0.5f, 1.5f}}}, {{0, {0.5f, 0.5f, 0.5f, 1.0f}}}, {}},
   {"rcp_of_zero", "vs_1_1\ndcl_position v0\nmov oPos, v0\nrcp r0, c0.x\nadd r1, r0, -r0\n"
                   "rcp r2, c0.y\nadd r1, r1, c1\nmov r1.y, r2.x\nmov oD0, r1\n",
    "ps_1_1\nmov r0, v0\n",
    {{0, {0.0f, 4.0f, 0, 0}}, {1, {0.5f, 0.5f, 0.5f, 0.5f}}}, {}, {}},
   {"relative_constants", "vs_1_1\ndcl_position v0\nmov oPos, v0\nmov a0.x, c0.x\n"
                          "mov oD0, c[3+a0.x]\n",
    "ps_1_1\nmov r0, v0\n",
    {{0, {2.0f, 0, 0, 0}}, {3, {0.9f, 0.9f, 0.9f, 0.9f}}, {5, {0.2f, 0.4f, 0.6f, 0.8f}}},
    {}, {}},
   {"relative_vs20", "vs_2_0\ndcl_position v0\nmov oPos, v0\nmova a0.y, c0.y\n"
                     "mov oD0, c[3+a0.y]\n",
    "ps_2_0\ndcl v0\nmov oC0, v0\n",
    {{0, {0.0f, 0.6f, 0, 0}}, {3, {0.9f, 0.9f, 0.9f, 0.9f}}, {4, {0.3f, 0.1f, 0.7f, 0.2f}}},
    {}, {}},
   {"swizzles_modifiers", "vs_1_1\ndcl_position v0\nmov oPos, v0\nadd r0, c0.wzyx, -c1\n"
                          "mul r0.xy, r0, c2.x\nmax r0, r0, c1_abs\nmov oD0, r0\nmov oD1, c3\n",
    "ps_1_1\nmad r0, v0_bx2, c0, 1-v1\nadd_d2 r0, r0, v1_bias\n",
    {{0, {0.1f, 0.2f, 0.7f, 0.9f}}, {1, {-0.1f, 0.2f, 0.1f, 0.3f}}, {2, {0.5f, 0, 0, 0}},
     {3, {0.6f, 0.4f, 0.8f, 0.2f}}},
    {{0, {0.25f, 0.5f, 0.5f, 0.25f}}}, {}},
   {"saturate_shift", "vs_1_1\ndcl_position v0\nmov oPos, v0\nmov oD0, c0\n",
    "ps_1_1\nadd_sat r1, v0, v0\nmul_x2 r0, r1, c0\n",
    {{0, {0.6f, 0.2f, 0.1f, 0.3f}}}, {{0, {0.4f, 0.5f, 1.0f, 0.25f}}}, {}},
};

// No case samples a texture, so none is bound. Failed ASSERTs end the whole test, while a wrong
// pixel is reported and the next case still runs.
TEST_F(GLShaderTransMesa, TranslatedShadersDrawWhatTheInterpreterComputes)
{
   printf("renderer: %s\n", reinterpret_cast<const char *>(glGetString(GL_RENDERER)));
   GLShaderTransCaps caps = DefaultCaps();
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      std::vector<uint32> vw = Assemble(c.vs), pw = Assemble(c.ps);
      Translated vs(vw, caps), ps(pw, caps);
      ASSERT_TRUE(vs.ok && ps.ok);
      ProgramTexts t = BuildProgram(&vs.r, &ps.r, caps);
      std::string log;
      GLuint v = Compile(GL_VERTEX_SHADER, t.vertex, &log);
      GLuint f = Compile(GL_FRAGMENT_SHADER, t.fragment, &log);
      ASSERT_TRUE(v && f) << log << "\n" << t.vertex << "\n" << t.fragment;
      GLuint prog = glCreateProgram();
      glAttachShader(prog, v);
      glAttachShader(prog, f);
      // Attribute locations by vertex input register.
      std::map<int, std::string> attrName;
      for (int i = 0; i < GLSHADER_NUM_INPUTS; i++) {
         if (vs.r.decls.inputs[i].numElements) {
            char name[64];
            GLShaderTrans_AttributeName(name, sizeof name, vs.r.decls.inputs[i].elements[0].usage,
                                        vs.r.decls.inputs[i].elements[0].usageIndex);
            attrName[i] = name;
            // The location is the register number, which lets attribs be used directly as
            // locations below. A binding takes effect at the next link, so this must stay ahead of
            // glLinkProgram.
            glBindAttribLocation(prog, i, name);
         }
      }
      glLinkProgram(prog);
      GLint linked = 0;
      glGetProgramiv(prog, GL_LINK_STATUS, &linked);
      char buf[4096] = "";
      glGetProgramInfoLog(prog, sizeof buf, nullptr, buf);
      ASSERT_TRUE(linked) << buf;
      glUseProgram(prog);
      const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
      // The vertex main multiplies the position by this matrix. Uniforms start as zero after
      // linking, so leaving it unset would collapse the quad and draw nothing.
      glUniformMatrix4fv(glGetUniformLocation(prog, "PositionXForm"), 1, GL_FALSE, identity);
      GLShaderLinkPart vpart = VertexPartFor(vs.r);
      uint32 vcount = vs.r.consts.numFloatUsed;
      // A relative index can reach a register the shader does not name: relative_constants names
      // c0 and c3 but reads c[3+2], which is c5. The upload is therefore widened to at least 16
      // registers, or to the link part's count if that is larger.
      if (vs.r.consts.floatRelative) vcount = std::max<uint32>({vcount, 16, vpart.numFloatRegs[1]});
      UploadConstants(prog, "C[0]", vs.r, c.vsConsts, vcount);
      UploadConstants(prog, "FC[0]", ps.r, c.psConsts, ps.r.consts.numFloatUsed);

      // Clip-space corners with w = 1, ordered so that the strip's two triangles cover the whole
      // target.
      static const float quad[] = {-1, -1, 0, 1, 1, -1, 0, 1, -1, 1, 0, 1, 1, 1, 0, 1};
      for (auto &kv : attrName) {
         // Register 0 is the position in every case above, so it is the one input fed from an
         // array.
         if (kv.first == 0) {
            glEnableVertexAttribArray(0);
            glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 0, quad);
         } else {
            auto a = c.attribs.find(kv.first);
            std::vector<float> val = a != c.attribs.end() ? a->second
                                                          : std::vector<float>{0, 0, 0, 1};
            // With its array disabled, an attribute takes the current value set on the next line
            // for all four vertices.
            glDisableVertexAttribArray(kv.first);
            glVertexAttrib4fv(kv.first, val.data());
         }
      }
      // Clearing to zero keeps the previous case's colour from passing for this one's if the draw
      // produces nothing.
      glClearColor(0, 0, 0, 0);
      glClear(GL_COLOR_BUFFER_BIT);
      glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
      uint8 px[4] = {};
      glReadPixels(4, 4, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, px);
      EXPECT_EQ((GLenum)GL_NO_ERROR, glGetError());
      glDisableVertexAttribArray(0);
      glUseProgram(0);
      glDeleteProgram(prog);
      glDeleteShader(v);
      glDeleteShader(f);

      float want[4];
      std::string ilog;
      ASSERT_TRUE(Interpret(c, vw, pw, want, &ilog)) << ilog;
      for (int i = 0; i < 4; i++) {
         // One 8-bit step plus a little for float error. An expected 0.193 is 49.2 steps, stored
         // as 49 and read as 0.1922, which is off by 0.0008 against about 0.0040 allowed.
         EXPECT_NEAR(want[i], px[i] / 255.0f, 1.0f / 255.0f + 1e-4f)
            << "component " << i << "\n" << t.vertex << "\n" << t.fragment;
      }
   }
}

// Every corpus shader, completed for two keys, compiles and links on Mesa as it is.
TEST_F(GLShaderTransMesa, CorpusCompilesAndLinks)
{
   std::vector<std::string> files;
   if (DIR *d = opendir(CorpusDir().c_str())) {
      while (dirent *e = readdir(d)) {
         std::string n = e->d_name;
         if (n.size() > 4 && n.substr(n.size() - 4) == ".asm") files.push_back(n);
      }
      closedir(d);
   }
   // An unreadable or empty corpus directory must fail here; the loops below would otherwise pass
   // without compiling anything.
   ASSERT_FALSE(files.empty());
   std::string ext = reinterpret_cast<const char *>(glGetString(GL_EXTENSIONS));
   GLShaderTransCaps plain = DefaultCaps(), lod = DefaultCaps();
   // The second key claims texture level lookups only if the driver reports them, since a text
   // that relies on a missing extension would not compile.
   lod.extensions[2] = ext.find("GL_ARB_shader_texture_lod") != std::string::npos;
   lod.lodProbes[0] = lod.extensions[2];
   lod.lodProbes[2] = lod.extensions[2];
   for (const GLShaderTransCaps *caps : {&plain, &lod}) {
      for (const std::string &f : files) {
         // This pixel shader is translated together with sm3_pair_vs.asm below, because 3.0 inputs
         // are linked through the outputs of the vertex shader they are paired with.
         if (f == "sm3_pair_ps.asm") continue;
         SCOPED_TRACE(f);
         Translated t(AssembleFile(CorpusDir() + "/" + f), *caps);
         ASSERT_TRUE(t.ok);
         ProgramTexts p;
         if (f == "sm3_pair_vs.asm") {
            Translated ps(AssembleFile(CorpusDir() + "/sm3_pair_ps.asm"), *caps);
            p = BuildProgram(&t.r, &ps.r, *caps);
         } else {
            // A shader on its own is passed with null for the other stage; BuildProgram still
            // returns both texts, and both are compiled.
            p = t.IsVS() ? BuildProgram(&t.r, nullptr, *caps) : BuildProgram(nullptr, &t.r, *caps);
         }
         std::string log;
         GLuint v = Compile(GL_VERTEX_SHADER, p.vertex, &log);
         GLuint fr = Compile(GL_FRAGMENT_SHADER, p.fragment, &log);
         EXPECT_TRUE(v && fr) << log << "\n" << p.vertex << "\n" << p.fragment;
         // Linking is tried only when both stages compiled, so a compile error is not reported a
         // second time as a link error.
         if (v && fr) {
            GLuint prog = glCreateProgram();
            glAttachShader(prog, v);
            glAttachShader(prog, fr);
            glLinkProgram(prog);
            GLint linked = 0;
            glGetProgramiv(prog, GL_LINK_STATUS, &linked);
            char buf[4096] = "";
            glGetProgramInfoLog(prog, sizeof buf, nullptr, buf);
            EXPECT_TRUE(linked) << buf;
            glDeleteProgram(prog);
         }
         if (v) glDeleteShader(v);
         if (fr) glDeleteShader(fr);
      }
   }
}

}  // namespace
