// The GL manager's state operations on Mesa's software driver under an Xvfb of this
// program's own, fed guest command streams through the replay decoder. GL's own state
// queries and cleared pixels are compared with python's references (state3d.py).
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "GLManagerInt.h"
#include "gl3dReplay.h"
#include "harness.h"
#include "preference.h"
#include "xvfb.h"
#include "../support/glManagerTest.h"
#include "../support/guestRegions.h"

// Encodes guest commands as vectors of 32-bit words, feeds them to a manager and checks the
// outcome in the stored context record, in GL's getters, in the log and in pixels copied back to
// guest memory. The helpers at the top build single records; GLStateFixture gives a test its own
// window, manager and context 1, and GLStateClear and GLStateLit add render targets to that. The X
// display and the getter table are shared globals, set before a suite's first test. GL's getters
// answer for the current context, so a test calls Current() between feeding commands and querying.
extern "C" const char *
__asan_default_options()
{
   // The two literals are joined at compile time, so the build has to define ZV_ASAN_SUPP as a
   // quoted string. The sanitizer runtime calls this function itself at start-up, so no caller
   // appears here.
   return "suppressions=" ZV_ASAN_SUPP;
}

using guestregions::gGuest;

namespace {

// These three stay null until SetUpTestSuite passes them to StartDisplay; each test's SetUp then
// opens its window on gDpy under gParent.
XvfbServer *gServer;
Display *gDpy;
Window gParent;

using gltest::Words;

using gltest::Cat;
using gltest::Rec;

// Gives the float's bit pattern, which is how floats travel in a command. F(1.0f) is 0x3F800000,
// whereas a plain conversion would give 1 and turn 0.5f into 0.
uint32
F(float f)
{
   uint32 u;
   memcpy(&u, &f, 4);
   return u;
}

// Bare words without a record header, to be joined by Cat to the ids that precede them in material
// and clip-plane commands.
Words
Floats(std::initializer_list<float> fs)
{
   Words w;
   for (float f : fs) {
      w.push_back(F(f));
   }
   return w;
}

// Command 7: the context id, then number and value of each state. The pairs keep the order given,
// which the grouping tests rely on; States(1, {{9, 1}}) has the payload 1, 9, 1.
Words
States(uint32 cid, std::initializer_list<std::pair<uint32, uint32>> pairs)
{
   Words w = {cid};
   for (const auto &p : pairs) {
      w.push_back(p.first);
      w.push_back(p.second);
   }
   return Rec(7, w);
}

// Command 13. Types 1, 2 and 3 are world, view and projection, and 4 + n is the texture matrix of
// stage n, so 5 is stage 1. The matrix length is not checked here; callers pass 16 floats, which
// makes 18 words of payload.
Words
Transform(uint32 cid, uint32 type, const std::vector<float> &m)
{
   Words w = {cid, type};
   for (float f : m) {
      w.push_back(F(f));
   }
   return Rec(13, w);
}

// A light as the guest describes it, with defaults that tests override field by field. The three
// colours differ from one another so that a mix-up between them shows in the read-back.
struct LightRecord {
   // Type 1 is a point light, 2 and 3 are the two kinds of spot and 4 is directional. With world
   // at 0 the position reaches GL as given; with 1 it is first carried through the view matrix.
   uint32 type = 1, world = 0;
   std::vector<float> diffuse{1, 1, 1, 1}, specular{0.5f, 0.5f, 0.5f, 1},
      ambient{0.25f, 0.25f, 0.25f, 1}, position{0, 0, 0, 1}, direction{0, 0, -1, 0};
   // The spot kinds read these differently. Type 2 uses falloff and phi directly as GL's exponent
   // and cutoff, so 10 and 30 come back as 10 and 30; for type 3 both are computed from theta, phi
   // and falloff.
   float range = 100, falloff = 1, att0 = 1, att1 = 0, att2 = 0, theta = 0.5f, phi = 1;
};

// Command 16, 31 words of payload: four leading words, five vectors of four floats and seven
// scalars. The order is the record's layout, and each vector needs exactly four floats or
// everything after it shifts.
Words
Light(uint32 cid, uint32 index, const LightRecord &l)
{
   Words w = {cid, index, l.type, l.world};
   for (const auto *v : {&l.diffuse, &l.specular, &l.ambient, &l.position, &l.direction}) {
      for (float f : *v) {
         w.push_back(F(f));
      }
   }
   for (float f : {l.range, l.falloff, l.att0, l.att1, l.att2, l.theta, l.phi}) {
      w.push_back(F(f));
   }
   return Rec(16, w);
}

// A matrix in GL's column order.
const std::vector<float> kIdentity = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// In column order the fourth column holds the translation, so x, y and z go to elements 12 to 14.
std::vector<float>
Translate(float x, float y, float z)
{
   std::vector<float> m = kIdentity;
   m[12] = x, m[13] = y, m[14] = z;
   return m;
}

// One line of floats from the python reference.
std::vector<double>
Reference(const std::string &args)
{
   // popen hands the string to a shell, so arguments are separated by spaces and must hold nothing
   // the shell would interpret.
   std::string cmd = "/usr/bin/python3 " ZV_STATE3D " " + args;
   std::vector<double> out;
   FILE *p = popen(cmd.c_str(), "r");
   // A failed start gives an empty vector, which ExpectNear reports as a size mismatch.
   if (p == nullptr) {
      return out;
   }
   char buf[4096];
   std::string text;
   size_t n;
   // Reads to the end of the output before pclose, so the script can finish writing whatever the
   // size of its answer.
   while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
      text.append(buf, n);
   }
   pclose(p);
   std::istringstream in(text);
   double d;
   // Extraction stops at the first text that is not a number, so a script that prints something
   // else yields too few values.
   while (in >> d) {
      out.push_back(d);
   }
   return out;
}

// Nine significant digits bring a float back unchanged, so python works on the same values the
// guest command carried. Each number has a space before it, which lets results be appended
// directly: "modelview" + Args(view) + Args(world).
std::string
Args(const std::vector<float> &v)
{
   std::string s;
   for (float f : v) {
      char b[64];
      snprintf(b, sizeof b, " %.9g", f);
      s += b;
   }
   return s;
}

// The GL queries the manager's function table does not carry, from the same library.
struct Getters {
   void (*getLightfv)(GLenum, GLenum, GLfloat *) = nullptr;
   void (*getMaterialfv)(GLenum, GLenum, GLfloat *) = nullptr;
   void (*getClipPlane)(GLenum, GLdouble *) = nullptr;
   void (*getTexEnvfv)(GLenum, GLenum, GLfloat *) = nullptr;
   void (*getDoublev)(GLenum, GLdouble *) = nullptr;

   bool Load()
   {
      // RTLD_NOLOAD returns a handle only when the library is already in the process, so this has
      // to run after something else has loaded GL. It keeps the getters on the same library
      // instance as the manager's calls. The handle is not closed, so the pointers stay valid.
      void *gl = dlopen("libGL.so.1", RTLD_NOW | RTLD_NOLOAD);
      if (gl == nullptr) {
         return false;
      }
      getLightfv = reinterpret_cast<decltype(getLightfv)>(dlsym(gl, "glGetLightfv"));
      getMaterialfv = reinterpret_cast<decltype(getMaterialfv)>(dlsym(gl, "glGetMaterialfv"));
      getClipPlane = reinterpret_cast<decltype(getClipPlane)>(dlsym(gl, "glGetClipPlane"));
      getTexEnvfv = reinterpret_cast<decltype(getTexEnvfv)>(dlsym(gl, "glGetTexEnvfv"));
      getDoublev = reinterpret_cast<decltype(getDoublev)>(dlsym(gl, "glGetDoublev"));
      // One missing symbol fails the whole load, so tests can call the pointers without checking
      // them.
      return getLightfv && getMaterialfv && getClipPlane && getTexEnvfv && getDoublev;
   }
} gGet;

// The buffer has 16 elements whatever n is, because GL writes as many values as the name has, up
// to a whole matrix. n, at most 16, only trims the result. An element GL did not write shows as
// -999.
std::vector<double>
GetFloats(GLenum name, int n)
{
   std::vector<GLfloat> v(16, -999.0f);
   VMGL_glGetFloatv(name, v.data());
   return std::vector<double>(v.begin(), v.begin() + n);
}

// Same scheme as GetFloats for integer state. Boolean state arrives as 0 or 1, and a double holds
// every GLint exactly, so one comparison helper serves both.
std::vector<double>
GetInts(GLenum name, int n)
{
   std::vector<GLint> v(16, -999);
   VMGL_glGetIntegerv(name, v.data());
   return std::vector<double>(v.begin(), v.begin() + n);
}

// Four floats hold the widest light parameter. GL returns position and spot direction in eye
// space, that is, after the model-view matrix in force when they were set.
std::vector<double>
LightValue(GLenum light, GLenum name, int n)
{
   std::vector<GLfloat> v(4, -999.0f);
   gGet.getLightfv(light, name, v.data());
   return std::vector<double>(v.begin(), v.begin() + n);
}

// The tolerance is absolute for expected values up to 1 in size and relative above: with 1e-6, an
// expected 0.5 allows 1e-6 and an expected 300 allows 3e-4. A tolerance of 0 demands equality.
void
ExpectNear(const std::vector<double> &got, const std::vector<double> &want, double tol,
           const std::string &what)
{
   // Must come before the loop, which indexes want by got's size. The assertion leaves only this
   // helper; the calling test continues.
   ASSERT_EQ(got.size(), want.size()) << what;
   for (size_t i = 0; i < got.size(); i++) {
      EXPECT_NEAR(got[i], want[i], tol * std::max(1.0, fabs(want[i]))) << what << " [" << i << "]";
   }
}

// One window, one manager and one guest context, id 1, for each test, so state set by one test
// does not reach the next.
class GLStateFixture : public Powered {
public:
   // Runs once for each suite built on this class. The getters are looked up last because Load
   // needs libGL to be in the process by then.
   static void SetUpTestSuite()
   {
      Powered::SetUpTestSuite();
      gltest::StartDisplay(gServer, gDpy, gParent);
      ASSERT_TRUE(gGet.Load());
   }

   // gtest calls the version it finds in the test's own class, so this empty one takes the place
   // of the inherited one and nothing is shut down between the suites here.
   static void TearDownTestSuite() {}

   void SetUp() override
   {
      // Drops log lines from earlier tests, so a later Logged() cannot match an old warning.
      harness::ClearLines();
      ASSERT_NE(GLHostCreateWindow(&host_, gDpy, gParent, DefaultScreen(gDpy), TRUE, nullptr,
                                   TRUE),
                (Window)0);
      m_ = GLManagerCreate(nullptr, &host_);
      ASSERT_NE(m_, nullptr);
      // Lets the replay find guest memory regions; it has to be in place before a transfer command
      // is fed.
      replay_.blob = guestregions::Blob;
      // Command 0 defines a context. The check after it stops a test here instead of letting it
      // run on a missing context.
      Feed(Rec(0, {1}));
      ASSERT_NE(Context(), nullptr);
   }

   // The manager goes first, because it was created on host_ and the window belongs to that.
   void TearDown() override
   {
      GLManagerDestroy(m_);
      GLHost_DestroyWindow(&host_);
   }

   // The tests don't use the returned count; they judge a stream by the log, the records, GL and
   // pixels.
   size_t Feed(const Words &stream) { return replay_.Run(m_, stream); }

   ManagerContext *Context(uint32 id = 1) { return GLManagerLookupContext(m_, id); }

   // Direct VMGL_ and gGet calls act on whichever context is current on the thread, so this goes
   // before them.
   void Current(uint32 id = 1) { GLManager_MakeCurrent(m_, id, TRUE); }

   GLHostContext host_ = {};
   GLManager *m_ = nullptr;
   GL3DReplay replay_;
};

// Render states reach GL by the guest's numbering; grouped states see every value of
// the command whatever their order in it.
TEST_F(GLStateFixture, RenderStatesReachGLAndGroupsTakeEveryValueOfTheCommand)
{
   // Destination blend (33) is the first pair and source blend (32) nearly the last, so GL ends up
   // right only if the pair is taken from the whole command. Packed values: 0x5 in state 47 opens
   // red and blue, 0x80FF0000 is ARGB and gives ambient (1, 0, 0, 128/255), and state 31 has the
   // stipple pattern in its upper half and the repeat in its lower. The 2.0 of state 45 comes back
   // as offset units of -2. The last pair names no state and must cause no GL error.
   Feed(States(1, {{33, 6}, {1, 1}, {2, 0}, {5, 1}, {35, 3}, {36, 5}, {47, 0x5},
                   {29, (4u << 16) | 2}, {30, 1}, {42, F(0.5f)}, {37, 4}, {14, 0xF0},
                   {38, 3}, {13, 7}, {44, 0}, {43, 1}, {16, F(2.0f)}, {17, F(9.0f)},
                   {55, 1}, {26, 0x80FF0000u}, {53, 0xFF00FF00u}, {31, (0xAAAAu << 16) | 3},
                   {45, F(2.0f)}, {7, 1}, {10, 1}, {32, 5}, {0xFFFF, 1}}));
   Current();
   if (m_->hasStencilTwoSide) {
      VMGL_glActiveStencilFace(GL_FRONT); // the queries read the selected face
   }
   // Each query is a function so that it runs in the loop below, after the command has been
   // applied and the context made current.
   struct Case {
      const char *what;
      std::function<std::vector<double>()> get;
      std::vector<double> want;
   } cases[] = {
      {"blend source (after the destination in the command)", [] { return GetInts(GL_BLEND_SRC, 1); }, {GL_SRC_ALPHA}},
      {"blend destination", [] { return GetInts(GL_BLEND_DST, 1); }, {GL_ONE_MINUS_SRC_ALPHA}},
      {"depth test", [] { return std::vector<double>{(double)VMGL_glIsEnabled(GL_DEPTH_TEST)}; }, {1}},
      {"depth mask", [] { return GetInts(GL_DEPTH_WRITEMASK, 1); }, {0}},
      {"blend", [] { return std::vector<double>{(double)VMGL_glIsEnabled(GL_BLEND)}; }, {1}},
      {"cull face", [] { return GetInts(GL_CULL_FACE_MODE, 1); }, {GL_BACK}},
      {"depth function", [] { return GetInts(GL_DEPTH_FUNC, 1); }, {GL_GREATER}},
      {"colour mask", [] { return GetInts(GL_COLOR_WRITEMASK, 4); }, {1, 0, 1, 0}},
      {"polygon mode", [] { return GetInts(GL_POLYGON_MODE, 2); }, {GL_LINE, GL_LINE}},
      {"shade model", [] { return GetInts(GL_SHADE_MODEL, 1); }, {GL_FLAT}},
      {"alpha function", [] { return GetInts(GL_ALPHA_TEST_FUNC, 1); }, {GL_LEQUAL}},
      {"alpha reference", [] { return GetFloats(GL_ALPHA_TEST_REF, 1); }, {0.5}},
      {"stencil function", [] { return GetInts(GL_STENCIL_FUNC, 1); }, {GL_EQUAL}},
      {"stencil value mask", [] { return GetInts(GL_STENCIL_VALUE_MASK, 1); }, {0xF0}},
      {"front face", [] { return GetInts(GL_FRONT_FACE, 1); }, {GL_CCW}},
      {"fog start", [] { return GetFloats(GL_FOG_START, 1); }, {2.0}},
      {"fog end", [] { return GetFloats(GL_FOG_END, 1); }, {9.0}},
      {"scissor test", [] { return std::vector<double>{(double)VMGL_glIsEnabled(GL_SCISSOR_TEST)}; }, {1}},
      {"ambient light", [] { return GetFloats(GL_LIGHT_MODEL_AMBIENT, 4); }, {1, 0, 0, 128 / 255.0}},
      {"line stipple", [] { return GetInts(GL_LINE_STIPPLE_PATTERN, 1); }, {0xAAAA}},
      {"line stipple repeat", [] { return GetInts(GL_LINE_STIPPLE_REPEAT, 1); }, {3}},
      {"polygon offset", [] { return GetFloats(GL_POLYGON_OFFSET_UNITS, 1); }, {-2.0}},
      {"polygon offset fill", [] { return std::vector<double>{(double)VMGL_glIsEnabled(GL_POLYGON_OFFSET_FILL)}; }, {1}},
      {"separate specular", [] { return GetInts(GL_LIGHT_MODEL_COLOR_CONTROL, 1); }, {GL_SEPARATE_SPECULAR_COLOR}},
      {"normalize", [] { return std::vector<double>{(double)VMGL_glIsEnabled(GL_NORMALIZE)}; }, {1}},
   };
   for (const auto &c : cases) {
      ExpectNear(c.get(), c.want, 1e-6, c.what);
   }
   // GL reads the reference back clamped to the stencil bits of what is bound.
   if (GetInts(GL_STENCIL_BITS, 1)[0] >= 3) {
      // 7 needs three bits. With a two-bit stencil buffer GL would answer 3, and with none 0,
      // which says nothing about the manager.
      EXPECT_EQ(GetInts(GL_STENCIL_REF, 1)[0], 7);
   }
   // The texture environment colour reaches every unit the host and the context share.
   uint32 units = std::min((uint32)m_->maxTextureUnits, Context()->renderState.numStages);
   // The first and the last shared unit stand for the range; with a single unit both entries are
   // 0. The guest's 0xFF00FF00 is ARGB, hence opaque green.
   for (uint32 u : {0u, units - 1}) {
      // The environment colour belongs to the active unit, so the unit is selected before the
      // query.
      VMGL_glActiveTexture(GL_TEXTURE0 + u);
      std::vector<GLfloat> env(4, -1.0f);
      gGet.getTexEnvfv(GL_TEXTURE_ENV, GL_TEXTURE_ENV_COLOR, env.data());
      ExpectNear(std::vector<double>(env.begin(), env.end()), {0, 1, 0, 1}, 1e-6,
                 "environment colour of unit " + std::to_string(u));
   }
   // Catches a bad enum or value anywhere above, including one from the pair with the unknown
   // state number.
   EXPECT_EQ(VMGL_glGetError(), (GLenum)GL_NO_ERROR);

   // Two-sided stencil: the back face takes its own function and operations.
   if (m_->hasStencilTwoSide) {
      // State 57 turns two-sided stencil on and 58 to 61 hold the back face's function and its
      // three operations. The front face gets GL_ZERO three times (39, 40, 41) and the back face
      // three different operations, so faces or operations that were swapped would show. The write
      // mask of state 15 goes to both faces.
      Feed(States(1, {{57, 1}, {58, 6}, {59, 3}, {39, 2}, {60, 4}, {40, 2}, {61, 5}, {41, 2},
                      {38, 3}, {15, 0x0F}}));
      Current();
      EXPECT_TRUE(VMGL_glIsEnabled(GL_STENCIL_TEST_TWO_SIDE_EXT));
      struct Face {
         GLenum face;
         std::vector<double> want;
      } faces[] = {{GL_FRONT, {GL_EQUAL, GL_ZERO, GL_ZERO, GL_ZERO, 0x0F}},
                   {GL_BACK, {GL_NOTEQUAL, GL_REPLACE, GL_INCR, GL_DECR, 0x0F}}};
      for (const auto &f : faces) {
         // Stencil queries answer for the selected face; without this both rows would read the
         // same one.
         VMGL_glActiveStencilFace(f.face);
         std::vector<double> got = {GetInts(GL_STENCIL_FUNC, 1)[0], GetInts(GL_STENCIL_FAIL, 1)[0],
                                    GetInts(GL_STENCIL_PASS_DEPTH_FAIL, 1)[0],
                                    GetInts(GL_STENCIL_PASS_DEPTH_PASS, 1)[0],
                                    GetInts(GL_STENCIL_WRITEMASK, 1)[0]};
         ExpectNear(got, f.want, 0, f.face == GL_FRONT ? "front stencil" : "back stencil");
      }
   }

   // Fog start and end both 0 under fog-mode byte 2 would divide by zero: the end moves
   // off 0. Under any other byte it stays.
   Feed(States(1, {{16, F(0)}, {17, F(0)}, {28, (2u << 16) | 3}}));
   Current();
   // The replacement is 1.0e-7, small enough to act as 0 yet different from the start value.
   EXPECT_FLOAT_EQ(GetFloats(GL_FOG_END, 1)[0], 1.0e-7f);
   EXPECT_EQ(GetInts(GL_FOG_HINT, 1)[0], GL_NICEST);
   // Bits 16 to 23 choose the hint, 1 for fastest and 2 for nicest, and the low byte the mode,
   // where 1 is GL_EXP. GL still holds 1.0e-7 from the previous command, so reading exactly 0
   // proves that this one wrote the end.
   Feed(States(1, {{28, (1u << 16) | 1}, {17, F(0)}}));
   Current();
   EXPECT_EQ(GetFloats(GL_FOG_END, 1)[0], 0.0);
   EXPECT_EQ(GetInts(GL_FOG_HINT, 1)[0], GL_FASTEST);
   EXPECT_EQ(GetInts(GL_FOG_MODE, 1)[0], GL_EXP);
}

TEST_F(GLStateFixture, ColourMaterialPrefersTheFirstColourIn51_52_49_50Order)
{
   // A value of 1 picks the first vertex colour, 2 the second, and others none. A 1 in any of the
   // four states beats a 2, and only then does the order 51, 52, 49, 50 decide. With s49 = 1 and
   // s51 = 2 the answer is state 49, source 1, although 51 comes earlier; with s49 = 2 and s52 = 2
   // it is state 52.
   struct Case {
      uint32 s49, s50, s51, s52;
      uint32 state, source;
   } cases[] = {
      {0, 0, 0, 0, 0, 0},  {1, 0, 0, 0, 49, 1}, {2, 0, 0, 0, 49, 2},
      {1, 0, 1, 0, 51, 1}, {1, 0, 2, 0, 49, 1}, {2, 2, 0, 0, 49, 2},
      {0, 1, 0, 2, 50, 1}, {0, 0, 2, 1, 52, 1}, {2, 0, 0, 2, 52, 2},
      {3, 0, 0, 0, 0, 0},
   };
   for (const auto &c : cases) {
      // The four in one command, the order shuffled: the choice is made once from all.
      Feed(States(1, {{50, c.s50}, {52, c.s52}, {49, c.s49}, {51, c.s51}}));
      // The choice is read from the context's record. The rows share one context, so each also has
      // to replace the choice of the row before, and the last has to clear it to 0.
      const GLStateContext &st = Context()->state;
      EXPECT_EQ(st.colorMaterialState, c.state) << c.s49 << c.s50 << c.s51 << c.s52;
      EXPECT_EQ(st.colorMaterialSource, c.source) << c.s49 << c.s50 << c.s51 << c.s52;
   }
}

TEST_F(GLStateFixture, PointAttenuationScalesByTheViewportHeight)
{
   if (!m_->hasPointSprites) {
      GTEST_SKIP() << "the host has no point sprites";
   }
   // A viewport 100 high, the height also given to python below. It is fed before the states, so
   // the scale has the height to work with.
   Feed(Rec(18, {1, 0, 0, 640, 100}));
   // States 22, 23 and 24 are the three attenuation factors and 12 switches the scaling on.
   Feed(States(1, {{22, F(1.0f)}, {12, 1}, {23, F(2.0f)}, {24, F(4.0f)}}));
   Current();
   ExpectNear(GetFloats(GL_POINT_DISTANCE_ATTENUATION, 3),
              Reference("attenuation 100 1 1.0 2.0 4.0"), 1e-6, "scaled");
   Feed(States(1, {{12, 0}}));
   Current();
   // With the switch off the factors are (1, 0, 0), which makes the point size independent of
   // distance, though the guest's own factors are still set.
   ExpectNear(GetFloats(GL_POINT_DISTANCE_ATTENUATION, 3), {1, 0, 0}, 0, "unscaled");
   // GL rejects a point size of 0 with an error, so a guest that asks for 0 has to end up with
   // some positive size.
   Feed(States(1, {{19, F(0.0f)}}));
   Current();
   EXPECT_GT(GetFloats(GL_POINT_SIZE, 1)[0], 0.0);
}

// Adds surface 5 as colour target (type 2) and surface 6 as depth target (type 0), so a clear has
// something to write and its pixels can be read back.
class GLStateClear : public GLStateFixture {
public:
   // Width and height differ, so swapping them would show in the pixels.
   static constexpr uint32 W = 64, H = 32;

   void SetUp() override
   {
      // The base goes first: Feed needs the manager, and the render-target commands need context
      // 1.
      GLStateFixture::SetUp();
      // Colour A8R8G8B8 and a 16-bit depth surface of the same size as the targets.
      Feed(Cat({Rec(2, {5, 0, 2, 1, 0, 0, 0, 0, 0, W, H, 1}),
                Rec(2, {6, 0, 8, 1, 0, 0, 0, 0, 0, W, H, 1}), Rec(8, {1, 2, 5, 0, 0}),
                Rec(8, {1, 0, 6, 0, 0})}));
   }

   // The colour target's pixels, B, G, R, A each.
   std::vector<uint8> Pixels()
   {
      // Gives region 2 its size, 64 * 32 * 4 = 8192 bytes, and a filler of 0xEE, so pixels the
      // copy did not write stand out.
      gGuest[2].assign(W * H * 4, 0xEE);
      Feed(Rec(11, {2, 0, W * 4, 5, 0, 0, 2, 1, 0, 0, 0, W, H, 1, 0, 0, 0}));
      // Returned by value, so a later call leaves pixels already fetched as they were.
      return gGuest[2];
   }

   // Command 4. Flag 1 clears colour, 2 depth and 3 both; depth is set to 1.0 and stencil to 0.
   // The sixth word counts the rectangles that follow, each x, y, width, height. An empty list
   // clears the whole target.
   Words Clear(uint32 flags, uint32 argb, std::vector<std::vector<uint32>> rects = {})
   {
      Words w = {1, flags, argb, F(1.0f), 0, (uint32)rects.size()};
      for (const auto &r : rects) {
         w.insert(w.end(), r.begin(), r.end());
      }
      return Rec(4, w);
   }
};

TEST_F(GLStateClear, GammaCorrectsTheClearColourButNotItsAlpha)
{
   // Four different channel values, so an exchange of channels shows: red 0x40, green 0x20, blue
   // 0x10, alpha 0x80.
   const uint32 argb = 0x80402010;
   // 1.0 and the values on either side of it, plus 0, where a formula dividing by gamma would
   // break down.
   for (float gamma : {1.0f, 2.0f, 0.0f, 0.5f}) {
      Feed(States(1, {{65, F(gamma)}}));
      Feed(Clear(1, argb));
      std::vector<uint8> px = Pixels();
      std::vector<double> want = Reference("clear " + std::to_string(argb) + " " +
                                           std::to_string(gamma));
      ASSERT_EQ(want.size(), 4u);
      // First and last pixel, indices 0 and 2047, to show the clear covered the whole target.
      for (uint32 at : {0u, (H - 1) * W + W - 1}) {
         const uint8 *p = &px[at * 4];
         // Guest memory holds B, G, R, A and python answers R, G, B, A, so the bytes are
         // reordered. One step of difference is allowed below for rounding.
         std::vector<double> got = {(double)p[2], (double)p[1], (double)p[0], (double)p[3]};
         for (int i = 0; i < 4; i++) {
            EXPECT_LE(fabs(got[i] - want[i]), 1.0) << "gamma " << gamma << " channel " << i;
         }
      }
   }
}

TEST_F(GLStateClear, RectanglesClearOneByOneUnderTheScissorAndRestoreIt)
{
   // Sets the scissor box to 1, 2, 3, 4 with the scissor test off. The clears must neither be cut
   // by this box nor lose it.
   Feed(Rec(26, {1, 1, 2, 3, 4}));
   Feed(Clear(1, 0xFFFF0000));
   // One rectangle covering the target (or more) is a full clear.
   Feed(Clear(1, 0xFF0000FF, {{0, 0, W + 10, H}}));
   std::vector<uint8> px = Pixels();
   // Byte 0 is blue, so 0xFF in both corners shows that the second clear replaced the red one.
   EXPECT_EQ(px[0], 0xFF);
   EXPECT_EQ(px[(W * H - 1) * 4], 0xFF);
   // The first rectangle covers x 8 to 23 and y 4 to 11, the second x 40 to 43 and y 20 to 23. The
   // area between them has to stay blue, so one clear over their common bounds would fail.
   Feed(Clear(1, 0xFF00FF00, {{8, 4, 16, 8}, {40, 20, 4, 4}}));
   px = Pixels();
   auto green = [&](uint32 x, uint32 y) { return px[(y * W + x) * 4 + 1] == 0xFF; };
   for (uint32 y = 0; y < H; y++) {
      for (uint32 x = 0; x < W; x++) {
         bool in = (x >= 8 && x < 24 && y >= 4 && y < 12) || (x >= 40 && x < 44 && y >= 20 && y < 24);
         EXPECT_EQ(green(x, y), in) << x << "," << y;
         EXPECT_EQ(px[(y * W + x) * 4], in ? 0 : 0xFF) << x << "," << y;
      }
   }
   Current();
   // A clear by rectangles needs GL's scissor for itself, so both the switch and the box have to
   // be put back afterwards.
   EXPECT_FALSE(VMGL_glIsEnabled(GL_SCISSOR_TEST));
   ExpectNear(GetInts(GL_SCISSOR_BOX, 4), {1, 2, 3, 4}, 0, "scissor box");
}

TEST_F(GLStateClear, ADepthClearLeavesTheColourMaskAndColourAlone)
{
   Feed(Clear(1, 0xFF102030));
   // Mask 0x1 leaves only red writable.
   Feed(States(1, {{47, 0x1}}));
   // The colour word is white but flag 2 asks for depth only; any white in the pixels means colour
   // was touched.
   Feed(Clear(2, 0xFFFFFFFF));
   Current();
   ExpectNear(GetInts(GL_COLOR_WRITEMASK, 4), {1, 0, 0, 0}, 0, "colour mask");
   std::vector<uint8> px = Pixels();
   EXPECT_EQ(px[0], 0x30);
   EXPECT_EQ(px[1], 0x20);
   EXPECT_EQ(px[2], 0x10);
   // A colour clear writes every channel whatever the mask, and restores the mask.
   Feed(Clear(3, 0xFFA0B0C0));
   px = Pixels();
   // Blue and green are closed by the mask, so their new values show that the mask was opened for
   // the clear.
   EXPECT_EQ(px[0], 0xC0);
   EXPECT_EQ(px[1], 0xB0);
   Current();
   ExpectNear(GetInts(GL_COLOR_WRITEMASK, 4), {1, 0, 0, 0}, 0, "colour mask after");
}

TEST_F(GLStateFixture, TransformsViewportAndDepthRangeWaitForTheDraw)
{
   ManagerContext *c = Context();
   // A fresh context has everything pending.
   EXPECT_EQ(c->dirty, 0x7Fu);
   // Empties the pending set by hand, standing in for a draw, so that the bits seen later come
   // from the commands below.
   GLManager_ApplyTransforms(m_, c);
   EXPECT_EQ(c->dirty, 0u);
   const std::vector<float> world = Translate(1, 2, 3);
   const std::vector<float> view = {2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 0, 0, -5, 1};
   const std::vector<float> proj = {1.5f, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1.01f, 1, 0, 0, -0.1f, 0};
   Current();
   // The matrices GL holds now; they must still be there after the commands have been fed.
   std::vector<double> mvBefore = GetFloats(GL_MODELVIEW_MATRIX, 16);
   std::vector<double> projBefore = GetFloats(GL_PROJECTION_MATRIX, 16);
   // The world matrix is sent twice before anything is applied. The later one has to win, and (9,
   // 9, 9) would be easy to recognise if it did not.
   Feed(Cat({Transform(1, 1, Translate(9, 9, 9)), Transform(1, 1, world),
             Transform(1, 2, view), Transform(1, 3, proj), Rec(18, {1, 10, 20, 300, 200}),
             Rec(14, {1, F(0.25f), F(0.75f)})}));
   // The commands touch five things yet set four bits; further down a world change alone sets 8.
   // The bits of 0x70, pending in a fresh context, are not concerned.
   EXPECT_EQ(c->dirty, 0x0Fu);
   Current();
   ExpectNear(GetFloats(GL_MODELVIEW_MATRIX, 16), mvBefore, 0, "model-view before the draw");
   ExpectNear(GetFloats(GL_PROJECTION_MATRIX, 16), projBefore, 0, "projection before");
   ExpectNear(GetInts(GL_VIEWPORT, 4), {0, 0, 0, 0}, 0, "viewport before");

   // The mode is set by hand, as no draw runs here. Mode 2 goes through the guest's matrices and
   // mode 1 takes vertices already in window coordinates.
   c->transformMode = 2;
   Feed(States(1, {{9, 1}}));
   GLManager_ApplyTransforms(m_, c);
   EXPECT_EQ(c->dirty, 0u);
   ExpectNear(GetFloats(GL_MODELVIEW_MATRIX, 16),
              Reference("modelview" + Args(view) + Args(world)), 1e-6, "model-view");
   // The reference takes the viewport size as well as the matrix, so the loaded projection is not
   // simply the guest's matrix.
   ExpectNear(GetFloats(GL_PROJECTION_MATRIX, 16),
              Reference("projection 300 200" + Args(proj)), 1e-5, "projection");
   ExpectNear(GetInts(GL_VIEWPORT, 4), {10, 20, 300, 200}, 0, "viewport");
   ExpectNear(GetFloats(GL_DEPTH_RANGE, 2), {0.25, 0.75}, 1e-6, "depth range");
   EXPECT_TRUE(VMGL_glIsEnabled(GL_LIGHTING));

   // A world change alone leaves the projection as it is.
   VMGL_glMatrixMode(GL_PROJECTION);
   // Puts an identity into GL without the manager's knowledge, as a marker: if the next apply
   // reloaded the projection, the marker would be gone.
   VMGL_glLoadIdentity();
   Feed(Transform(1, 1, kIdentity));
   EXPECT_EQ(c->dirty, 8u);
   GLManager_ApplyTransforms(m_, c);
   ExpectNear(GetFloats(GL_PROJECTION_MATRIX, 16),
              std::vector<double>(kIdentity.begin(), kIdentity.end()), 0, "projection kept");
   // The world matrix is now the identity, so the model-view has to equal the view matrix.
   ExpectNear(GetFloats(GL_MODELVIEW_MATRIX, 16),
              std::vector<double>(view.begin(), view.end()), 1e-6, "view alone");

   // Pre-transformed vertices: window coordinates, depth 0..1, lighting off.
   c->transformMode = 1;
   // View and viewport are sent again to make them pending, since the mode was changed behind the
   // manager's back.
   Feed(Cat({States(1, {{9, 0}}), Rec(18, {1, 10, 20, 300, 200}), Transform(1, 2, view)}));
   GLManager_ApplyTransforms(m_, c);
   ExpectNear(GetFloats(GL_DEPTH_RANGE, 2), {0, 1}, 0, "pre-transformed depth range");
   // Maps the viewport onto GL's -1 to 1. For x = 10, 2 * 10 / 300 - 320 / 300 = -1, and for x =
   // 310 it is 1. In y, 20 and 220 map to -1 and 1 in the same way, and depth z becomes 2z - 1.
   ExpectNear(GetFloats(GL_PROJECTION_MATRIX, 16),
              {2.0 / 300, 0, 0, 0, 0, 2.0 / 200, 0, 0, 0, 0, 2, 0, -320.0 / 300, -240.0 / 200, -1, 1},
              1e-6, "window projection");
   std::vector<double> mv = GetFloats(GL_MODELVIEW_MATRIX, 16);
   // The projection works in window units here, so this is a shift of three eighths of a pixel in
   // x and y.
   EXPECT_FLOAT_EQ(mv[12], 0.375f);
   EXPECT_FLOAT_EQ(mv[13], 0.375f);
   EXPECT_FALSE(VMGL_glIsEnabled(GL_LIGHTING));
}

TEST_F(GLStateFixture, TextureMatricesLoadWhenTheStageTransformsCoordinates)
{
   const std::vector<float> tm = {2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 1, 0, 0.5f, 0.25f, 0, 1};
   Feed(Transform(1, 5, tm)); // stage 1, transform flag off
   Current();
   // Each unit has its own texture matrix and the query reads the active one, hence the selection
   // before each check.
   VMGL_glActiveTexture(GL_TEXTURE1);
   ExpectNear(GetFloats(GL_TEXTURE_MATRIX, 16),
              std::vector<double>(kIdentity.begin(), kIdentity.end()), 0, "flag off");
   // The stage state belongs to the texture-stage operation; set it in the record.
   Context3DTextureState flag = {1, 15, 2};
   // Stage 1, state 15, value 2 turns the transform on. This writes only the record and loads
   // nothing into GL, which is why the matrix is sent again afterwards.
   Context3D_SetTextureStates(&Context()->renderState, &flag, 1);
   Feed(Transform(1, 5, tm));
   Current();
   VMGL_glActiveTexture(GL_TEXTURE1);
   ExpectNear(GetFloats(GL_TEXTURE_MATRIX, 16), std::vector<double>(tm.begin(), tm.end()), 0,
              "flag on");
   VMGL_glActiveTexture(GL_TEXTURE0);
   ExpectNear(GetFloats(GL_TEXTURE_MATRIX, 16),
              std::vector<double>(kIdentity.begin(), kIdentity.end()), 0, "stage 0 untouched");

   // A rectangle texture takes texel coordinates: the matrix scales by its size.
   m_->hasNonPowerOfTwo = FALSE;
   // 30 x 20 is not a power of two, and with that support switched off above the surface becomes a
   // rectangle texture.
   Feed(Rec(2, {7, 0, 2, 1, 0, 0, 0, 0, 0, 30, 20, 1}));
   ASSERT_EQ(GLSurface_Lookup(m_, 7)->target, (GLenum)GL_TEXTURE_RECTANGLE_ARB);
   // On stage 0, state 1 binds surface 7 and state 15 leaves the transform off.
   Context3DTextureState bind[2] = {{0, 1, 7}, {0, 15, 0}};
   Context3D_SetTextureStates(&Context()->renderState, bind, 2);
   Feed(Transform(1, 4, tm));
   Current();
   VMGL_glActiveTexture(GL_TEXTURE0);
   // The guest's matrix is ignored with the flag off, but the scale by 30 and 20 is still needed
   // to turn 0..1 coordinates into texels.
   ExpectNear(GetFloats(GL_TEXTURE_MATRIX, 16),
              {30, 0, 0, 0, 0, 20, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, 0, "rectangle, flag off");
   bind[1].value = 2;
   Context3D_SetTextureStates(&Context()->renderState, bind, 2);
   Feed(Transform(1, 4, tm));
   Current();
   VMGL_glActiveTexture(GL_TEXTURE0);
   // The size scale is applied to the coordinates first and the guest's matrix after it: 2 * 30 =
   // 60 and 3 * 20 = 60, with the translation still 0.5 and 0.25. The opposite order would have
   // made the translation 15 and 5.
   ExpectNear(GetFloats(GL_TEXTURE_MATRIX, 16),
              {60, 0, 0, 0, 0, 60, 0, 0, 0, 0, 1, 0, 0.5, 0.25, 0, 1}, 0, "rectangle, flag on");
}

TEST_F(GLStateFixture, LightsTakeTheGuestsKindsSpotFormulasAndDirections)
{
   struct Case {
      const char *what;
      LightRecord l;
      uint32 coordinateType;
      std::vector<double> position, direction;
      std::string spotArgs; // python's exponent and cutoff, or empty for the given ones
      double exponent, cutoff;
   };
   // Sets just the fields the rows vary; colours, range and attenuation keep their defaults and
   // are checked against them.
   auto rec = [](uint32 type, std::vector<float> pos, std::vector<float> dir, float falloff,
                 float theta, float phi) {
      LightRecord l;
      l.type = type, l.position = pos, l.direction = dir, l.falloff = falloff;
      l.theta = theta, l.phi = phi;
      return l;
   };
   // The rows run in order on one GL light, so what a spot leaves behind has to be undone by the
   // next kind: the others expect exponent 0, cutoff 180 and direction (0, 0, -1) again. A
   // directional light becomes a position with w = 0, negated for coordinate type 0 and kept for
   // type 2. The unknown kind gets GL's default position (0, 0, 1, 0).
   Case cases[] = {
      {"point", rec(1, {1, 2, 3, 1}, {0, 1, 0, 0}, 1, 0.5f, 1), 0, {1, 2, 3, 1}, {0, 0, -1}, "", 0, 180},
      {"spot, first kind", rec(2, {1, 2, 3, 1}, {0, 1, 0, 0}, 10, 0.5f, 30), 0, {1, 2, 3, 1}, {0, 1, 0}, "", 10, 30},
      {"spot, second kind", rec(3, {1, 2, 3, 1}, {0, 1, 0, 0}, 1, 0.5f, 1), 0, {1, 2, 3, 1}, {0, 1, 0}, "spot 0.5 1 1", 0, 0},
      {"spot, second kind, steep falloff", rec(3, {0, 0, 0, 1}, {1, 0, 0, 0}, 4, 0.2f, 1.2f), 0, {0, 0, 0, 1}, {1, 0, 0}, "spot 0.2 1.2 4", 0, 0},
      {"spot, second kind, theta = phi", rec(3, {0, 0, 0, 1}, {1, 0, 0, 0}, 1, 1, 1), 0, {0, 0, 0, 1}, {1, 0, 0}, "spot 1 1 1", 0, 0},
      {"spot, second kind, falloff below 0.1", rec(3, {0, 0, 0, 1}, {1, 0, 0, 0}, 0.05f, 0.5f, 1), 0, {0, 0, 0, 1}, {1, 0, 0}, "spot 0.5 1 0.05", 0, 0},
      {"directional", rec(4, {7, 7, 7, 1}, {0, 0.6f, 0.8f, 0}, 1, 0.5f, 1), 0, {0, -0.6, -0.8, 0}, {0, 0, -1}, "", 0, 180},
      {"directional, coordinate type 2", rec(4, {7, 7, 7, 1}, {0, 0.6f, 0.8f, 0}, 1, 0.5f, 1), 2, {0, 0.6, 0.8, 0}, {0, 0, -1}, "", 0, 180},
      {"unknown kind", rec(9, {7, 7, 7, 1}, {0, 1, 0, 0}, 1, 0.5f, 1), 0, {0, 0, 1, 0}, {0, 0, -1}, "", 0, 180},
   };
   for (const auto &c : cases) {
      // The coordinate type goes first because the sign of a directional light is settled when the
      // light's data arrives.
      Feed(Cat({States(1, {{44, c.coordinateType}}), Light(1, 0, c.l)}));
      Current();
      ExpectNear(LightValue(GL_LIGHT0, GL_POSITION, 4), c.position, 1e-6, c.what);
      ExpectNear(LightValue(GL_LIGHT0, GL_SPOT_DIRECTION, 3), c.direction, 1e-6, c.what);
      std::vector<double> spot = {c.exponent, c.cutoff};
      if (!c.spotArgs.empty()) {
         // For the second kind of spot the row's zeros are placeholders and python's exponent and
         // cutoff replace them.
         spot = Reference(c.spotArgs);
      }
      ExpectNear(LightValue(GL_LIGHT0, GL_SPOT_EXPONENT, 1), {spot[0]}, 1e-5, c.what);
      ExpectNear(LightValue(GL_LIGHT0, GL_SPOT_CUTOFF, 1), {spot[1]}, 1e-5, c.what);
      ExpectNear(LightValue(GL_LIGHT0, GL_AMBIENT, 4), {0.25, 0.25, 0.25, 1}, 0, c.what);
      ExpectNear(LightValue(GL_LIGHT0, GL_SPECULAR, 4), {0.5, 0.5, 0.5, 1}, 0, c.what);
      ExpectNear(LightValue(GL_LIGHT0, GL_DIFFUSE, 4), {1, 1, 1, 1}, 0, c.what);
   }
   // A spot with a real penumbra has an exponent of its own.
   EXPECT_GT(Reference("spot 0.5 1 1")[0], 0.0);

   // Attenuation for every kind but the directional one.
   LightRecord a;
   a.att0 = 0.5f, a.att1 = 0.25f, a.att2 = 0.125f;
   Feed(Light(1, 1, a));
   Current();
   EXPECT_FLOAT_EQ(LightValue(GL_LIGHT1, GL_LINEAR_ATTENUATION, 1)[0], 0.25f);
   EXPECT_FLOAT_EQ(LightValue(GL_LIGHT1, GL_QUADRATIC_ATTENUATION, 1)[0], 0.125f);
   // Sends 0.75 with a directional light. GL still answering 0.25 below shows that attenuation was
   // not written for this type.
   a.type = 4, a.att1 = 0.75f;
   Feed(Light(1, 1, a));
   Current();
   EXPECT_FLOAT_EQ(LightValue(GL_LIGHT1, GL_LINEAR_ATTENUATION, 1)[0], 0.25f);

   // In world space: the view matrix carries the position into eye space.
   const std::vector<float> view = {0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, 0, 0, -5, 1};
   LightRecord w;
   w.world = 1, w.position = {1, 2, 3, 1};
   // The view goes first, since the light is placed with the matrix known at that moment. It turns
   // 90 degrees about z and moves z by -5, so (1, 2, 3) becomes (-2, 1, -2) in eye space.
   Feed(Cat({Transform(1, 2, view), Light(1, 2, w)}));
   Current();
   ExpectNear(LightValue(GL_LIGHT2, GL_POSITION, 4), Reference("eye 0 1 2 3 1" + Args(view)),
              1e-6, "world-space position");
   // The model-view matrix is left as it was.
   ExpectNear(GetFloats(GL_MODELVIEW_MATRIX, 16),
              std::vector<double>(kIdentity.begin(), kIdentity.end()), 0, "model-view kept");
}

TEST_F(GLStateFixture, LightIndicesPastTheHostShareItsLastLightAndPastTheContextWarn)
{
   // The checks below name GL_LIGHT7 as the host's last light, which holds only for a host with
   // exactly 8.
   ASSERT_EQ(m_->maxLights, 8) << "llvmpipe has 8 lights";
   // Default limit: the context keeps 8 lights, and index 20 names none of them.
   LightRecord l;
   l.diffuse = {0.5f, 0.25f, 0.125f, 1};
   EXPECT_EQ(Context()->renderState.numLights, 8u);
   harness::ClearLines();
   // Command 17 switches a light on or off. Data and switch both have to refuse index 20, each
   // with its own warning.
   Feed(Cat({Light(1, 20, l), Rec(17, {1, 20, 1})}));
   EXPECT_TRUE(harness::Logged("GLManagerSetLightData3d: light 20 is beyond the context's 8 lights"));
   EXPECT_TRUE(harness::Logged("GLManagerSetLightEnabled3d: light 20 is beyond the context's 8 lights"));
   Current();
   EXPECT_FALSE(VMGL_glIsEnabled(GL_LIGHT7));
   ExpectNear(LightValue(GL_LIGHT7, GL_DIFFUSE, 4), {0, 0, 0, 1}, 0, "light 7 untouched");

   // A configured limit of 24: light 20 lives in the context and drives the host's last.
   Preference_SetFromString("svga.3d.maxLights=24", TRUE);
   // The limit is read when a context is defined. The preference is raised just for context 2 and
   // set back to 8 at once, and context 1 keeps its 8 lights.
   Feed(Rec(0, {2}));
   Preference_SetFromString("svga.3d.maxLights=8", TRUE);
   ASSERT_NE(Context(2), nullptr);
   EXPECT_EQ(Context(2)->renderState.numLights, 24u);
   harness::ClearLines();
   // Index 20 fits in the 24 lights, and 24 is the first that does not.
   Feed(Cat({Light(2, 20, l), Rec(17, {2, 20, 1}), Light(2, 24, LightRecord()),
             Rec(17, {2, 24, 0})}));
   EXPECT_TRUE(harness::Logged("light 24 is beyond the context's 24 lights"));
   EXPECT_EQ(Context(2)->renderState.lights[20].enabled, 1u);
   Current(2);
   // Light 20 is past the host's last, index 7, so it drives GL_LIGHT7, while its own data stays
   // in entry 20 of the context.
   EXPECT_TRUE(VMGL_glIsEnabled(GL_LIGHT7));
   ExpectNear(LightValue(GL_LIGHT7, GL_DIFFUSE, 4), {0.5, 0.25, 0.125, 1}, 0, "light 20");
   // The switch follows the stored flag.
   Feed(Rec(17, {2, 20, 0}));
   Current(2);
   EXPECT_FALSE(VMGL_glIsEnabled(GL_LIGHT7));
}

TEST_F(GLStateFixture, MaterialClampsShininessAndClipPlanesAreInWorldSpace)
{
   // Command 15: context, face, then diffuse, ambient, specular and emission of four floats each,
   // and the shininess. GL accepts 0 to 128 and refuses 200 outright, so without the clamp the
   // earlier shininess would remain.
   Feed(Rec(15, Cat({{1, 2}, Floats({0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f, 0.9f,
                                      1.0f, 0.0f, 1.0f, 0.25f, 0.5f, 0.75f, 1.0f, 200.0f})})));
   Current();
   std::vector<GLfloat> v(4);
   gGet.getMaterialfv(GL_FRONT, GL_SHININESS, v.data());
   EXPECT_EQ(v[0], 128.0f);
   gGet.getMaterialfv(GL_FRONT, GL_DIFFUSE, v.data());
   ExpectNear({v[0], v[1], v[2], v[3]}, {0.1, 0.2, 0.3, 0.4}, 1e-6, "diffuse");
   gGet.getMaterialfv(GL_FRONT, GL_AMBIENT, v.data());
   ExpectNear({v[0], v[1], v[2], v[3]}, {0.5, 0.6, 0.7, 0.8}, 1e-6, "ambient");
   gGet.getMaterialfv(GL_FRONT, GL_EMISSION, v.data());
   ExpectNear({v[0], v[1], v[2], v[3]}, {0.25, 0.5, 0.75, 1.0}, 1e-6, "emission");
   // A value inside the range must pass unchanged, which also rules out a shininess fixed at 128.
   Feed(Rec(15, Cat({{1, 2}, Floats({0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 64.0f})})));
   Current();
   gGet.getMaterialfv(GL_FRONT, GL_SHININESS, v.data());
   EXPECT_EQ(v[0], 64.0f);

   const std::vector<float> view = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, -5, 1};
   // The view moves z by -5, so the world plane z + 2 = 0 lies at z + 7 = 0 in eye space. The view
   // has to be set before the plane for this to hold.
   Feed(Cat({Transform(1, 2, view), Rec(19, Cat({{1, 0}, Floats({0, 0, 1, 2})}))}));
   Current();
   std::vector<GLdouble> p(4);
   gGet.getClipPlane(GL_CLIP_PLANE0, p.data());
   ExpectNear({p[0], p[1], p[2], p[3]}, Reference("eye 1 0 0 1 2" + Args(view)), 1e-6,
              "plane 0 in eye space");
   // A plane index past 5 is not stored, but its values still drive plane 5.
   Feed(Rec(19, Cat({{1, 9}, Floats({1, 0, 0, 3})})));
   Current();
   gGet.getClipPlane(GL_CLIP_PLANE5, p.data());
   // The view only moves z, so a plane on x keeps its values in eye space.
   ExpectNear({p[0], p[1], p[2], p[3]}, {1, 0, 0, 3}, 1e-6, "plane 5");
   // Starts at 1 because plane 0 was really set above. The distance of 3 sent with index 9 must
   // not turn up in any other entry.
   for (uint32 i = 1; i < CONTEXT3D_NUM_CLIP_PLANES; i++) {
      EXPECT_EQ(Context()->renderState.clipPlanes[i][3], 0.0f) << i;
   }
   // One bit for each plane: 0x21 is bits 0 and 5.
   Feed(States(1, {{27, 0x21}}));
   Current();
   EXPECT_TRUE(VMGL_glIsEnabled(GL_CLIP_PLANE0));
   EXPECT_FALSE(VMGL_glIsEnabled(GL_CLIP_PLANE1));
   EXPECT_TRUE(VMGL_glIsEnabled(GL_CLIP_PLANE5));
}

// Guest input that names nothing or does not fit: each gives its warning, nothing else
// changes, and the operations after it still run.
TEST_F(GLStateFixture, HostileStateCommandsWarnAndTouchNothing)
{
   // Each row pairs a malformed record with a warning. They cover commands cut short, ids and
   // types out of range, and counts larger than the data: two rectangles announced with one
   // present, and a count of 0xFFFFFFFF, where a size computed in 32 bits would wrap.
   struct Case {
      Words record;
      const char *warning;
   } cases[] = {
      {Rec(7, {}), "GLManagerSetRenderState3d: short command"},
      {Rec(7, {9, 1, 1}), "GLManagerSetRenderState3d: bad context id 9"},
      {Rec(4, {1, 1, 0, 0, 0}), "GLManagerClear3d: short command"},
      {Rec(4, {1, 1, 0, 0, 0, 0xFFFFFFFF, 0, 0, 0, 0}), "GLManagerClear3d: 4294967295 rectangles do not fit"},
      {Rec(4, {1, 1, 0, 0, 0, 2, 0, 0, 1, 1}), "GLManagerClear3d: 2 rectangles do not fit"},
      {Rec(8, {1, 3, 5, 0, 0}), "GLManagerSetRenderTarget3d: bad render-target type 3"},
      {Rec(8, {1, 2, 5}), "GLManagerSetRenderTarget3d: short command"},
      {Rec(13, {1, 15}), "GLManagerSetTransform3d: short command"},
      {Transform(1, 15, kIdentity), "GLManagerSetTransform3d: bad transform type 15"},
      {Rec(14, {1, 0}), "GLManagerSetZRange3d: short command"},
      {Rec(18, {1, 0, 0, 5}), "GLManagerSetViewport3d: short command"},
      {Rec(26, {1, 0, 0, 5}), "GLManagerSetScissorRect3d: short command"},
      {Rec(15, {1, 2, 0, 0}), "GLManagerSetMaterial3d: short command"},
      {Light(1, 20, LightRecord()), "GLManagerSetLightData3d: light 20 is beyond the context's 8 lights"},
      {Light(1, 0xFFFFFFFF, LightRecord()), "light 4294967295 is beyond"},
      {Rec(16, {1, 0, 1, 0}), "GLManagerSetLightData3d: short command"},
      {Rec(17, {1, 8, 1}), "GLManagerSetLightEnabled3d: light 8 is beyond"},
      {Rec(17, {1, 0}), "GLManagerSetLightEnabled3d: short command"},
      {Rec(19, {1, 0, 0}), "GLManagerSetClipPlane3d: short command"},
   };
   ManagerContext *c = Context();
   // Copying the record copies only the pointer to its lights, so the lights themselves are saved
   // separately; otherwise the later comparison would be of the array with itself.
   Context3D before = c->renderState;
   std::vector<Context3DLight> lights(before.lights, before.lights + before.numLights);
   for (const auto &k : cases) {
      harness::ClearLines();
      // A valid viewport command follows each bad one. Its width of 3 appears only if the decoder
      // found the right start of the next record.
      Feed(Cat({k.record, Rec(18, {1, 1, 2, 3, 4})}));
      EXPECT_TRUE(harness::Logged(k.warning)) << k.warning;
      // The record after it ran.
      EXPECT_EQ(c->renderState.viewport.w, 3u) << k.warning;
      // Put back so that the next row can't pass on a width of 3 left by this one.
      c->renderState.viewport = before.viewport;
   }
   EXPECT_EQ(memcmp(c->renderState.renderStates, before.renderStates, sizeof before.renderStates), 0);
   EXPECT_EQ(memcmp(c->renderState.transforms, before.transforms, sizeof before.transforms), 0);
   EXPECT_EQ(memcmp(c->renderState.renderTargets, before.renderTargets,
                    sizeof before.renderTargets), 0);
   EXPECT_EQ(memcmp(c->renderState.lights, lights.data(), lights.size() * sizeof lights[0]), 0);
   // State numbers past the table and an odd trailing word are ignored.
   harness::ClearLines();
   // The payload is context 1, the pairs (0xFFFFFFFF, 1) and (97, 1), and a last word with no
   // partner. A state number used as an index without a check would write far outside the table.
   Feed(Rec(7, {1, 0xFFFFFFFF, 1, 97, 1, 1}));
   EXPECT_EQ(memcmp(c->renderState.renderStates, before.renderStates, sizeof before.renderStates), 0);
   Current();
   EXPECT_EQ(VMGL_glGetError(), (GLenum)GL_NO_ERROR);
}

} // namespace

namespace {

// The smallest vertex shader: version 1.1, end.
Words
DefineShader(uint32 cid, uint32 id, uint32 type, uint32 bytes = 8)
{
   // The tokens take 8 bytes; passing another length makes the record claim more or less than it
   // holds. Type 2 gets the pixel version token and any other value the vertex one, so an invalid
   // type can be sent as well.
   return Rec(20, {cid, id, type, bytes, type == 2 ? 0xFFFF0101u : 0xFFFE0101u, 0x0000FFFF});
}

TEST_F(GLStateFixture, ShaderCommandsKeepTablesCurrentShadersAndConstants)
{
   if (!m_->shadersEnabled) {
      GTEST_SKIP() << "the host has no GLSL";
   }
   GLShaderContext &sc = Context()->shader;
   // Type 1 is vertex and 2 is pixel, and the tables are indexed by these numbers directly.
   // Command 22 takes the type before the id, whereas 20 and 21 take the id first.
   Feed(Cat({DefineShader(1, 3, 1), DefineShader(1, 4, 2), Rec(22, {1, 1, 3}),
             Rec(22, {1, 2, 4})}));
   EXPECT_EQ(sc.currentShader[1], 3);
   EXPECT_EQ(sc.currentShader[2], 4);
   EXPECT_NE(SparseArray_Get(&sc.shaders[1], 3), nullptr);
   // Setting a shader that is not defined, or none, leaves the type without one.
   Feed(Rec(22, {1, 2, 77}));
   EXPECT_EQ(sc.currentShader[2], -1);
   Feed(Cat({Rec(22, {1, 2, 4}), Rec(22, {1, 2, 0xFFFFFFFF})}));
   EXPECT_EQ(sc.currentShader[2], -1);
   // Redefining replaces the record; destroying the current shader unsets it.
   Feed(DefineShader(1, 3, 1));
   // The current shader is kept as an id, so a redefinition under the same id leaves it selected.
   EXPECT_EQ(sc.currentShader[1], 3);
   Feed(Rec(21, {1, 3, 1}));
   EXPECT_EQ(sc.currentShader[1], -1);
   EXPECT_EQ(SparseArray_Get(&sc.shaders[1], 3), nullptr);
   // The id no longer names a shader, so setting it must not bring the old one back.
   Feed(Rec(22, {1, 1, 3}));
   EXPECT_EQ(sc.currentShader[1], -1);

   // Float registers count only when they change; integers and booleans are stored.
   GLShaderConstBank &vs = sc.constants[1];
   // Command 23: context, register, shader type, constant type, four values. The bank starts at
   // zero, so writing zeros changes nothing and the count stays 0.
   Feed(Rec(23, {1, 10, 1, 0, 0, 0, 0, 0}));
   EXPECT_EQ(vs.numFloatRegs, 0u);
   Feed(Rec(23, {1, 10, 1, 0, F(1), F(2), F(3), F(4)}));
   // The count is the highest changed register plus one: register 10 gives 11. Register 4, changed
   // next, lies below that and leaves it alone.
   EXPECT_EQ(vs.numFloatRegs, 11u);
   EXPECT_EQ(vs.floats[10][3], 4.0f);
   Feed(Rec(23, {1, 4, 1, 0, F(1), 0, 0, 0}));
   EXPECT_EQ(vs.numFloatRegs, 11u);
   Feed(Cat({Rec(23, {1, 15, 1, 1, 7, 8, 9, 0xFFFFFFFF}), Rec(23, {1, 5, 1, 2, 1, 0, 0, 0}),
             Rec(23, {1, 6, 1, 2, 9, 0, 0, 0}), Rec(23, {1, 6, 1, 2, 0, 0, 0, 0})}));
   EXPECT_EQ(vs.ints[15][3], -1);
   // Any value other than 0 counts as true. Register 6 is set by 9 and cleared again by 0, so only
   // bit 5 remains.
   EXPECT_EQ(vs.boolMask, 1u << 5);
   EXPECT_EQ(sc.constants[2].numFloatRegs, 0u);

   // Out of range: each warns and changes nothing.
   GLShaderConstBank before = vs;
   // Rows at the edges: 256 is the first float register refused, and 16 the first for integers and
   // booleans. Token lengths are wrong in three ways: 12 with 8 present, 0xFFFFFFFC, a multiple of
   // 4 but huge, and 2, less than one token.
   struct Case {
      Words record;
      const char *warning;
   } cases[] = {
      {Rec(23, {1, 256, 1, 0, 1, 2, 3, 4}), "register 256 of constant type 0 is out of range"},
      {Rec(23, {1, 16, 1, 1, 1, 2, 3, 4}), "register 16 of constant type 1 is out of range"},
      {Rec(23, {1, 16, 1, 2, 1, 0, 0, 0}), "register 16 of constant type 2 is out of range"},
      {Rec(23, {1, 0, 1, 3, 1, 2, 3, 4}), "bad constant type 3"},
      {Rec(23, {1, 0, 3, 0, 1, 2, 3, 4}), "GLManagerSetShaderConst3d: bad shader type 3"},
      {Rec(23, {1, 0, 1, 0, 1}), "GLManagerSetShaderConst3d: short command"},
      {Rec(22, {1, 5, 3}), "GLManagerSetShader3d: bad shader type 5"},
      {DefineShader(1, 1u << 16, 1), "shader id 65536 is too large"},
      {DefineShader(1, 9, 1, 12), "12 bytes of tokens do not fit"},
      {DefineShader(1, 9, 1, 0xFFFFFFFC), "4294967292 bytes of tokens do not fit"},
      {DefineShader(1, 9, 1, 2), "2 bytes of tokens do not fit"},
      {DefineShader(1, 9, 7), "GLManagerShaderDefine3d: bad shader type 7"},
      {Rec(21, {1, 9}), "GLManagerShaderDestroy3d: short command"},
   };
   for (const auto &k : cases) {
      harness::ClearLines();
      Feed(k.record);
      EXPECT_TRUE(harness::Logged(k.warning)) << k.warning;
   }
   EXPECT_EQ(memcmp(&before, &vs, sizeof vs), 0);
   EXPECT_EQ(SparseArray_Get(&sc.shaders[1], 9), nullptr);
   // An id too large must be refused before the table grows to reach it.
   EXPECT_LT(SparseArray_Count(&sc.shaders[1]), 1u << 16);
}


// Records exist only for the ids the guest defined: the largest context id costs one
// context record, and its largest shader id one shader record. Past the guest's budget a
// definition is refused with its warning and the manager goes on; destroying records
// gives their share back.
TEST_F(GLStateFixture, GuestRecordsOnlyForDefinedIdsAndWithinTheirBudget)
{
   if (!m_->shadersEnabled) {
      GTEST_SKIP() << "the host has no GLSL";
   }
   const uint64 base = GLManager_GuestBytes(m_);   // context 1 of the fixture
   EXPECT_EQ(base, sizeof(ManagerContext));
   // The largest id for both the context and the shader. A table that stored a record for every id
   // below it would show in the counts that follow.
   Feed(Cat({Rec(0, {65535}), DefineShader(65535, 65535, 1)}));
   ASSERT_TRUE(GLManager_ContextDefined(m_, 65535));
   ASSERT_NE(SparseArray_Get(&Context(65535)->shader.shaders[1], 65535), nullptr);
   EXPECT_EQ(2u, SparseArray_PresentCount(&m_->contexts));
   EXPECT_EQ(1u, SparseArray_PresentCount(&Context(65535)->shader.shaders[1]));
   // The bytes charged for one shader with id 65535, with both contexts taken off. It is used
   // below as the price of one more definition.
   const uint64 oneShader = GLManager_GuestBytes(m_) - base - sizeof(ManagerContext);
   EXPECT_GE(oneShader, sizeof(GLShaderRecord));

   // Shaders of context 65535 until one is refused (bounded by the ids of two types).
   uint32 refused = 0xFFFFFFFFu, refusedType = 0;
   for (uint32 type = 1; type <= 2 && refused == 0xFFFFFFFFu; type++) {
      // Stops before 65535, because that id of type 1 already exists and is kept to be destroyed
      // later.
      for (uint32 id = 0; id < 65535; id++) {
         // Cleared for each attempt, so the log checked afterwards holds only the refused
         // definition's lines.
         harness::ClearLines();
         Feed(DefineShader(65535, id, type));
         // A missing record is the sign of refusal.
         if (SparseArray_Get(&Context(65535)->shader.shaders[type], id) == nullptr) {
            refused = id;
            refusedType = type;
            break;
         }
      }
   }
   ASSERT_NE(refused, 0xFFFFFFFFu) << "no definition reached the budget";
   EXPECT_TRUE(harness::Logged("GLManagerShaderDefine3d: shader " + std::to_string(refused) +
                               " not defined: the guest's 3D records would take more than "
                               "256 MiB"));
   EXPECT_LE(GLManager_GuestBytes(m_), GLMANAGER_MAX_GUEST_BYTES);
   // Together with the check above this pins the point of refusal: the total is within the budget,
   // and one more shader would exceed it.
   EXPECT_GT(GLManager_GuestBytes(m_) + oneShader, GLMANAGER_MAX_GUEST_BYTES);
   // Surfaces (one 8 x 8 image each) fill what is left until one is refused with its
   // warning; a context past the budget fails as one the host could not create.
   uint32 surfaces = 0;
   // Surfaces take smaller steps than shaders, so they use up the room in which no shader fitted.
   // Afterwards surfaces holds the id that was refused.
   for (; surfaces < 65535; surfaces++) {
      harness::ClearLines();
      Feed(Rec(2, {surfaces, 0, 2, 1, 0, 0, 0, 0, 0, 8, 8, 1}));
      if (GLManager_SurfaceKind(m_, surfaces, nullptr) == 0) {
         break;
      }
   }
   EXPECT_TRUE(harness::Logged("GLManagerDefineSurface3d: surface " +
                               std::to_string(surfaces) + " not defined"));
   EXPECT_LE(GLManager_GuestBytes(m_), GLMANAGER_MAX_GUEST_BYTES);
   harness::ClearLines();
   // Hardly any room is left now, so a context must be refused too.
   Feed(Rec(0, {7}));
   EXPECT_FALSE(GLManager_ContextDefined(m_, 7));
   EXPECT_TRUE(harness::Logged("GLContext: Failed to create render context."));
   // The bound is exclusive because the surface with the last id was not created.
   for (uint32 sid = 0; sid < surfaces; sid++) {
      Feed(Rec(3, {sid}));
   }
   // One destroyed shader (of the longest id) makes room for the refused one.
   Feed(Cat({Rec(21, {65535, 65535, 1}), DefineShader(65535, refused, refusedType)}));
   // The destroyed and the new shader have the same token length, so the room given back is
   // enough.
   EXPECT_NE(SparseArray_Get(&Context(65535)->shader.shaders[refusedType], refused), nullptr);
   // Destroying the context gives back everything it held (the surfaces went above); a
   // surface's record counts until it is destroyed.
   Feed(Rec(1, {65535}));
   // Equality, not a bound: a single byte still charged for the context, its shaders or the
   // surfaces would show here.
   EXPECT_EQ(base, GLManager_GuestBytes(m_));
   Feed(Rec(2, {9, 0, 2, 1, 0, 0, 0, 0, 0, 8, 8, 1}));
   EXPECT_NE(0u, GLManager_SurfaceKind(m_, 9, nullptr));
   // A surface with one image costs its record and one extent.
   EXPECT_EQ(base + sizeof(GLSurface) + sizeof(Svga3dExtent), GLManager_GuestBytes(m_));
   Feed(Rec(3, {9}));
   EXPECT_EQ(base, GLManager_GuestBytes(m_));
   Feed(DefineShader(1, 3, 1));
   EXPECT_NE(SparseArray_Get(&Context()->shader.shaders[1], 3), nullptr);
   EXPECT_GT(GLManager_GuestBytes(m_), base);
   // oneShader was measured with the largest id, so a shader with id 3 may not cost more than
   // that.
   EXPECT_LE(GLManager_GuestBytes(m_), base + oneShader);
}

} // namespace

namespace {

// A lit triangle drawn through the guest's matrices, flat shaded, against python's
// fixed-function lighting and projection (state3d.py lit).
class GLStateLit : public GLStateFixture {
public:
   // Surface ids for the target and the vertex buffer, and the guest region through which both
   // uploads and read-backs pass.
   static constexpr uint32 W = 64, H = 64, kRT = 10, kVB = 20, kScratch = 3;

   void SetUp() override
   {
      GLStateFixture::SetUp();
      // Sized for a whole target, 64 * 64 * 4 = 16384 bytes. Upload copies into it without
      // resizing, so this has to happen first.
      gGuest[kScratch].assign(W * H * 4, 0);
      Feed(Cat({Rec(2, {kRT, 0, 2, 1, 0, 0, 0, 0, 0, W, H, 1}), Rec(8, {1, 2, kRT, 0, 0}),
                Rec(18, {1, 0, 0, W, H}), Rec(14, {1, F(0), F(1)})}));
      // Lighting on, flat, no culling, no depth test, no colour material, no global
      // ambient, normals renormalised.
      Feed(States(1, {{9, 1}, {30, 1}, {35, 1}, {1, 0}, {49, 0}, {50, 0}, {51, 0}, {52, 0},
                      {26, 0}, {10, 1}, {7, 0}}));
   }

   // Copies bytes into the scratch region and from there to the surface; the 1 after the face and
   // level words is the direction towards the surface, where Readback has 2. length must not
   // exceed the 16384 bytes of the region. For a buffer the width is its size in bytes and the
   // height 1.
   void Upload(uint32 sid, const void *bytes, uint32 length, uint32 w, uint32 h)
   {
      memcpy(gGuest[kScratch].data(), bytes, length);
      Feed(Rec(11, {kScratch, 0, 0, sid, 0, 0, 1, 1, 0, 0, 0, w, h, 1, 0, 0, 0}));
   }

   // Overwrites the scratch region, so uploaded data is gone afterwards; the pixels are returned
   // as a copy, B, G, R, A each.
   std::vector<uint8> Readback()
   {
      Feed(Rec(11, {kScratch, 0, 0, kRT, 0, 0, 2, 1, 0, 0, 0, W, H, 1, 0, 0, 0}));
      return std::vector<uint8>(gGuest[kScratch].begin(), gGuest[kScratch].begin() + W * H * 4);
   }

   // Position (float4) and normal (float3) per vertex, one triangle list range.
   void DrawTriangle(const std::vector<std::vector<float>> &pos, const std::vector<float> &n)
   {
      std::vector<float> vb;
      for (const auto &p : pos) {
         // Seven floats, 28 bytes, for each vertex: the position filled up with w = 1, then the
         // same normal, which gives the flat triangle one colour.
         vb.insert(vb.end(), {p[0], p[1], p[2], 1.0f, n[0], n[1], n[2]});
      }
      uint32 bytes = (uint32)(vb.size() * 4);
      // Defined again on every call under the same id, so each draw starts with a new buffer of
      // the right size, 84 bytes for three vertices.
      Feed(Rec(2, {kVB, 0, 37, 1, 0, 0, 0, 0, 0, bytes, 1, 1}));
      Upload(kVB, vb.data(), bytes, bytes, 1);
      // Command 25 announces two vertex arrays and one range. Both arrays read the same buffer
      // with stride 28, the normal starting after the 16 bytes of the position.
      Feed(Rec(25, {1, 2, 1,
                    3, 0, 0, 0, kVB, 0, 28, 0, 0,    // position, float4
                    2, 0, 3, 0, kVB, 16, 28, 0, 0,   // normal, float3
                    1, 1, 0xFFFFFFFF, 0, 0, 0, 0})); // one triangle, not indexed
   }
};

// A JSON array with nine significant digits for each value, so python gets exactly the floats sent
// to the guest side. The comma precedes each element but the first.
std::string
Json(const std::vector<float> &v)
{
   std::string s = "[";
   for (size_t i = 0; i < v.size(); i++) {
      char b[48];
      snprintf(b, sizeof b, "%s%.9g", i ? "," : "", v[i]);
      s += b;
   }
   return s + "]";
}

TEST_F(GLStateLit, LitTrianglesThroughTheGuestsMatricesMatchPython)
{
   // 30 degrees in radians; the world matrix turns the triangle about z and moves it by 0.1 in x.
   const float c30 = cosf(0.5235988f), s30 = sinf(0.5235988f);
   const std::vector<float> world = {c30, s30, 0, 0, -s30, c30, 0, 0, 0, 0, 1, 0, 0.1f, 0, 0, 1};
   const std::vector<float> view = Translate(0, 0, 4);
   // Depth 0..1 with w = z, the guest's kind of projection.
   const float q = 10.0f / 9.0f;
   // q is far / (far - near) for near 1 and far 10. The depth is (q * z - q) / z, which is 0 at z
   // = 1 and 1 at z = 10; the triangle at z = 4 gets 0.83.
   const std::vector<float> proj = {4, 0, 0, 0, 0, 4, 0, 0, 0, 0, q, 1, 0, 0, -q, 0};
   const std::vector<std::vector<float>> tri = {{-0.8f, -0.6f, 0}, {0.8f, -0.6f, 0}, {0, 0.8f, 0}};
   const std::vector<float> normal = {0, 0, -1};
   Feed(Cat({Transform(1, 1, world), Transform(1, 2, view), Transform(1, 3, proj)}));
   // The same material is written as literal text in the scene below, so the two have to be
   // changed together.
   Feed(Rec(15, Cat({{1, 4}, Floats({0.8f, 0.6f, 0.4f, 1, 0.2f, 0.2f, 0.2f, 1, 0.5f, 0.5f, 0.5f, 1,
                                      0.05f, 0, 0, 1, 20})})));
   struct Case {
      const char *what;
      LightRecord l;
      std::string spot; // python's exponent and cutoff for the second kind of spot
   };
   // All these lights are in world space, so the view matrix takes part in placing them.
   auto make = [](uint32 type, std::vector<float> pos, std::vector<float> dir, float falloff,
                  float theta, float phi, std::vector<float> att) {
      LightRecord l;
      l.type = type, l.world = 1, l.position = pos, l.direction = dir;
      l.falloff = falloff, l.theta = theta, l.phi = phi;
      l.att0 = att[0], l.att1 = att[1], l.att2 = att[2];
      return l;
   };
   Case cases[] = {
      {"directional", make(4, {0, 0, 0, 1}, {0.3f, -0.2f, -1, 0}, 1, 0, 0, {1, 0, 0}), ""},
      {"point", make(1, {0.5f, 0.5f, -2, 1}, {0, 0, 1, 0}, 1, 0, 0, {1, 0.1f, 0.05f}), ""},
      {"spot, first kind", make(2, {0, 0, -3, 1}, {0, 0, 1, 0}, 2, 0, 40, {1, 0, 0}), ""},
      {"spot, second kind", make(3, {-0.4f, -0.2f, -3, 1}, {0, 0, 1, 0}, 1, 0.6f, 1.2f, {1, 0, 0}),
       "spot 0.6 1.2 1"},
   };
   bool someLit = false;
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      Feed(Cat({Light(1, 0, c.l), Rec(17, {1, 0, 1})}));
      // Clears to black first, since pixels outside the triangle are expected to be 0 and the
      // previous case has drawn on the same target.
      Feed(Rec(4, {1, 1, 0xFF000000, F(1), 0, 0}));
      DrawTriangle(tri, normal);
      std::vector<uint8> px = Readback();

      // GL's values for a light that is no spot. The first kind of spot replaces them with its own
      // falloff and phi, the second with python's results.
      double exponent = 0, cutoff = 180;
      if (c.l.type == 2) {
         exponent = c.l.falloff, cutoff = c.l.phi;
      } else if (c.l.type == 3) {
         std::vector<double> sp = Reference(c.spot);
         exponent = sp[0], cutoff = sp[1];
      }
      std::vector<float> position = c.l.position;
      if (c.l.type == 4) {
         // Coordinate type 2 (the context's default) keeps the direction as it is.
         position = {c.l.direction[0], c.l.direction[1], c.l.direction[2], 0};
      }
      std::string scene = "{\"size\":[64,64],\"world\":" + Json(world) + ",\"view\":" +
                          Json(view) + ",\"projection\":" + Json(proj) + ",\"vertices\":[" +
                          Json(tri[0]) + "," + Json(tri[1]) + "," + Json(tri[2]) +
                          "],\"normal\":" + Json(normal) +
                          ",\"material\":{\"diffuse\":[0.8,0.6,0.4,1],\"ambient\":[0.2,0.2,0.2,1],"
                          "\"specular\":[0.5,0.5,0.5,1],\"emission\":[0.05,0,0,1],\"shininess\":20},"
                          "\"light\":{\"position\":" + Json(position) + ",\"direction\":" +
                          Json(c.l.direction) + ",\"attenuation\":" +
                          Json({c.l.att0, c.l.att1, c.l.att2}) + ",\"exponent\":" +
                          std::to_string(exponent) + ",\"cutoff\":" + std::to_string(cutoff) +
                          ",\"ambient\":" + Json(c.l.ambient) + ",\"diffuse\":" +
                          Json(c.l.diffuse) + ",\"specular\":" + Json(c.l.specular) +
                          ",\"model_ambient\":[0,0,0,0]}}";
      // The scene goes to python as a file on its standard input, which keeps the JSON's quotes
      // out of the shell's command line. mkstemp replaces the X characters in place, so path must
      // be a writable array.
      char path[] = "/tmp/glstateXXXXXX";
      int fd = mkstemp(path);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(write(fd, scene.data(), scene.size()), (ssize_t)scene.size());
      close(fd);
      std::string cmd = std::string("/usr/bin/python3 " ZV_STATE3D " lit < ") + path;
      FILE *p = popen(cmd.c_str(), "r");
      ASSERT_NE(p, nullptr);
      int want[3] = {-1, -1, -1};
      // 4096 mask characters and two to spare. The scan below reads at most 4097 and adds a
      // terminating zero, which just fits in 4098.
      std::vector<char> mask(W * H + 2, 0);
      // The script prints three colour values and then the mask as one word without spaces. The
      // starting values of -1 can match no pixel.
      ASSERT_EQ(fscanf(p, "%d %d %d ", &want[0], &want[1], &want[2]), 3);
      ASSERT_EQ(fscanf(p, "%4097s", mask.data()), 1);
      pclose(p);
      unlink(path);
      size_t inside = 0, bad = 0;
      for (uint32 i = 0; i < W * H; i++) {
         const uint8 *b = &px[i * 4];
         int got[3] = {b[2], b[1], b[0]};
         // Pixels marked '-' are left out of the comparison; '1' must have the computed colour and
         // the others black.
         if (mask[i] == '-') {
            continue;
         }
         for (int ch = 0; ch < 3; ch++) {
            int expect = mask[i] == '1' ? want[ch] : 0;
            // One step of difference is allowed for rounding. bad counts only wrong channels, and
            // just the first five are printed, so a broken case does not flood the log.
            if (abs(got[ch] - expect) > 1 && bad++ < 5) {
               ADD_FAILURE() << "pixel " << i % W << "," << i / W << " channel " << ch << " is "
                             << got[ch] << " not " << expect;
            }
         }
         inside += mask[i] == '1';
      }
      // Guards against a mask with next to nothing inside, with which the loop would prove little.
      EXPECT_GT(inside, 200u);
      // The emission alone gives red 0.05 * 255, about 13, so a value above 20 means that light
      // was added in at least one case.
      someLit = someLit || want[0] > 20;
   }
   EXPECT_TRUE(someLit);
}

} // namespace

namespace {

TEST_F(GLStateLit, PreTransformedVerticesLandOnTheirWindowPixelsUnlit)
{
   // Window coordinates and 1/w, then a green colour; viewport offset inside the target.
   Feed(Rec(18, {1, 4, 2, 56, 60}));
   // Corners at fractional positions, kept clear of the target's edges.
   const float pts[3][2] = {{6.2f, 5.0f}, {50.7f, 12.3f}, {14.1f, 47.6f}};
   std::vector<float> vb;
   for (const auto &p : pts) {
      // Eight floats, 32 bytes: x, y, depth 0.5, 1/w of 1, then opaque green. The colour therefore
      // starts at byte 16.
      vb.insert(vb.end(), {p[0], p[1], 0.5f, 1.0f, 0.0f, 1.0f, 0.0f, 1.0f});
   }
   uint32 bytes = (uint32)(vb.size() * 4);
   Feed(Rec(4, {1, 1, 0xFF000000, F(1), 0, 0}));
   Feed(Rec(2, {kVB, 0, 37, 1, 0, 0, 0, 0, 0, bytes, 1, 1}));
   Upload(kVB, vb.data(), bytes, bytes, 1);
   // Usage 9 marks the position as already transformed and 10 the colour. The draw has to
   // recognise this from the declaration itself; no state or matrix is changed for it.
   Feed(Rec(25, {1, 2, 1,
                 3, 0, 9, 0, kVB, 0, 32, 0, 0,    // pre-transformed position, float4
                 3, 0, 10, 0, kVB, 16, 32, 0, 0,  // colour, float4
                 1, 1, 0xFFFFFFFF, 0, 0, 0, 0}));
   Current();
   // The fixture switched lighting on through state 9, so the draw must have turned it off for
   // these vertices.
   EXPECT_FALSE(VMGL_glIsEnabled(GL_LIGHTING));
   ExpectNear(GetInts(GL_VIEWPORT, 4), {4, 2, 56, 60}, 0, "viewport");
   std::vector<uint8> px = Readback();
   char args[256];
   // Window coordinates are the target's, whatever the viewport's origin.
   snprintf(args, sizeof args, "window %u %u %g %g %g %g %g %g", W, H, pts[0][0], pts[0][1],
            pts[1][0], pts[1][1], pts[2][0], pts[2][1]);
   std::string cmd = std::string("/usr/bin/python3 " ZV_STATE3D " ") + args;
   FILE *p = popen(cmd.c_str(), "r");
   ASSERT_NE(p, nullptr);
   std::vector<char> mask(W * H + 2, 0);
   ASSERT_EQ(fscanf(p, "%4097s", mask.data()), 1);
   pclose(p);
   size_t inside = 0, bad = 0;
   for (uint32 i = 0; i < W * H; i++) {
      if (mask[i] == '-') {
         continue;
      }
      bool in = mask[i] == '1';
      inside += in;
      const uint8 *b = &px[i * 4];
      // No tolerance here: without lighting the green must arrive as exactly 0xFF, and every other
      // pixel compared must still be black.
      if ((b[1] != (in ? 0xFF : 0) || b[2] != 0 || b[0] != 0) && bad++ < 5) {
         ADD_FAILURE() << "pixel " << i % W << "," << i / W << " is " << (int)b[2] << ","
                       << (int)b[1] << "," << (int)b[0] << (in ? " inside" : " outside");
      }
   }
   // Makes sure the mask really contains a triangle of some size, so that the comparison has
   // covered drawn pixels.
   EXPECT_GT(inside, 300u);
}

} // namespace
