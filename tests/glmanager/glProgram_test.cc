// Surface views and GLSL programs of the GL manager, on Mesa's software driver under an
// Xvfb of this program's own. Views are checked against python's struct, programs
// through GL's own queries and against the shader interpreter of the tests.
#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "GLManagerInt.h"
#include "GLShader.h"
#include "GLView.h"
#include "gl3dReplay.h"
#include "harness.h"
#include "preference.h"
#include "shaderHarness.h"
#include "xvfb.h"
#include "../support/glManagerTest.h"
#include "../support/guestRegions.h"

// The AddressSanitizer runtime finds this hook by its unmangled name and calls it during start-up,
// before main, so it needs C linkage and may rely on nothing that is set up later. The two
// literals join at compile time, so the returned pointer stays valid for the whole run.
extern "C" const char *
__asan_default_options()
{
   return "suppressions=" ZV_ASAN_SUPP;
}

using guestregions::gGuest;

namespace {

using gltest::Words;
using Bytes = std::vector<uint8>;

// The display state is shared by every test in the process. Each suite's set-up passes these to
// gltest::StartDisplay, and no tear-down in this file releases them, so both fixtures draw under
// the same parent window.
XvfbServer *gServer;
Display *gDpy;
Window gParent;

using gltest::Cat;
using gltest::Rec;

// Record 2 carries one mip level for the first face and none for the other five, then the size of
// that level. Buffers are defined here with format 37 and their byte count as the width, while
// images use format 2 and take four bytes a pixel.
Words
DefineSurface(uint32 id, uint32 flags, uint32 format, const Svga3dExtent &e)
{
   return Rec(2, {id, flags, format, 1, 0, 0, 0, 0, 0, e.width, e.height, e.depth});
}

// A DMA of guest region `region` (from guest byte srcx) into bytes [x, x + w) of a
// buffer surface, or of a whole 2D image.
Words
Upload(uint32 region, uint32 sid, uint32 x, uint32 w, uint32 srcx, uint32 h = 1)
{
   return Rec(11, {region, 0, 0, sid, 0, 0, 1, 1, x, 0, 0, w, h, 1, srcx, 0, 0});
}

// This has the same layout as Upload with direction word 2 instead of 1, and it copies the whole
// surface from its origin. The guest region must already be large enough, which is why callers
// size it first.
Words
Download(uint32 region, uint32 sid, uint32 w, uint32 h)
{
   return Rec(11, {region, 0, 0, sid, 0, 0, 2, 1, 0, 0, 0, w, h, 1, 0, 0, 0});
}

// Copies the bit patterns unchanged, so values such as -0.0f keep their sign when they serve as
// vertex bytes.
Bytes
Floats(std::initializer_list<float> v)
{
   Bytes b(v.size() * 4);
   memcpy(b.data(), v.begin(), b.size());
   return b;
}

// The standard fixes the output of mt19937 for a given seed, so a seed names the same bytes in
// every run and a failure can be repeated. Only the low eight bits of each draw are kept.
Bytes
RandomBytes(size_t n, uint32 seed)
{
   std::mt19937 rng(seed);
   Bytes v(n);
   for (auto &b : v) {
      b = (uint8)rng();
   }
   return v;
}

uint32
FloatBits(float f)
{
   uint32 u;
   memcpy(&u, &f, 4);
   return u;
}

// python's struct on the parent bytes and the view bytes: "" when they agree.
std::string
ViewOracle(const GLSurfaceViewKey &k, uint64 count, const Bytes &parent, const Bytes &view)
{
   std::string dir = shadertest::TempDir();
   // Both streams are temporaries that die at the end of their statement, so the files are flushed
   // and closed before python opens them.
   std::ofstream(dir + "/in", std::ios::binary)
      .write(reinterpret_cast<const char *>(parent.data()), parent.size());
   std::ofstream(dir + "/out", std::ios::binary)
      .write(reinterpret_cast<const char *>(view.data()), view.size());
   std::string log;
   char args[128];
   // The leading and trailing spaces matter, because the text is spliced straight between the
   // script's path and the first file name.
   snprintf(args, sizeof args, " %u %u %u %u %llu ", k.type, k.stride, k.offset, k.parameter,
            (unsigned long long)count);
   int rc = shadertest::Run("python3 " ZV_TEST_DIR "/viewOracle.py" + std::string(args) + dir +
                               "/in " + dir + "/out",
                            &log);
   // The directory has to be empty before rmdir can remove it, so both files go first.
   unlink((dir + "/in").c_str());
   unlink((dir + "/out").c_str());
   rmdir(dir.c_str());
   return rc == 0 ? "" : log;
}

// ---- conversions alone ------------------------------------------------------------

TEST(GLViewConversion, ElementsMatchPythonStruct)
{
   // The IEEE half patterns cover both zeros, the smallest and largest subnormals (0x0001,
   // 0x03FF), the smallest normal (0x0400), 1 and -2, the largest finite values (0x7BFF, 0xFBFF),
   // the infinities, several NaNs and a rounded third (0x3555). The 18 halves fill 36 bytes, which
   // divides evenly by strides 4, 6 and 12.
   const uint16 halves[] = {0x0000, 0x8000, 0x0001, 0x8001, 0x03FF, 0x0400, 0x3C00, 0xC000,
                            0x7BFF, 0xFBFF, 0x7C00, 0xFC00, 0x7E00, 0xFE01, 0x3555, 0x0200,
                            0x7C01, 0x8200};
   Bytes halfBytes(sizeof halves);
   memcpy(halfBytes.data(), halves, sizeof halves);
   // A key lists type, offset, stride and parameter, and the parameter is the bias of an index
   // view. With bias 200 on byte indices, 55 becomes 255 and 56 wraps to 0. Bias 0xFFFFFFFE acts
   // as -2, so 16-bit index 2 becomes 0. The position rows include a fourth component of 0, -0.0,
   // 1e-30 and 1e30, the edge values of the division.
   struct Case {
      const char *what;
      GLSurfaceViewKey key;
      Bytes parent;
   } cases[] = {
      {"pre-divided positions", {1, 0, 16, 0},
       Floats({2, 4, 0.5f, 2, 1, 2, 3, 1, 1, 2, 3, 0, 1, 2, 3, -0.0f, -3, 6, 9, -3, 5, 7, 1, 3,
               1e-30f, 1, 2, 1e30f})},
      {"positions inside a larger vertex", {1, 4, 24, 0},
       Floats({9, 2, 4, 0.5f, 2, 9, 9, 1, 2, 3, 0.25f, 9, 9, 7, 7, 7, 7, 9})},
      {"colour byte order", {2, 0, 4, 0},
       Bytes({0x44, 0x33, 0x22, 0x11, 0x01, 0x02, 0x03, 0x04, 0xFF, 0x00, 0x7F, 0x80})},
      {"colour inside a vertex", {2, 12, 16, 0}, RandomBytes(64, 1)},
      {"byte as float", {3, 0, 4, 0}, RandomBytes(40, 2)},
      {"byte indices wrap", {4, 0, 1, 200}, Bytes({0, 1, 55, 56, 255})},
      {"16-bit indices, negative bias", {4, 0, 2, 0xFFFFFFFE}, Bytes({0, 0, 1, 0, 2, 0, 0xFF, 0xFF})},
      {"32-bit indices", {4, 0, 4, 0x10000}, RandomBytes(32, 3)},
      {"three halves in 6 bytes", {5, 0, 6, 0}, halfBytes},
      {"four halves in 12 bytes", {5, 0, 12, 0}, halfBytes},
      {"two halves in 4 bytes", {5, 0, 4, 0}, halfBytes},
      {"halves after an offset", {5, 2, 8, 0}, halfBytes},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      uint64 n = GLSurfaceView_ElementCount(c.key.type, c.key.offset, c.key.stride,
                                            c.parent.size());
      // A count of 0 would make the comparison below pass on no data at all, so each row must
      // yield at least one element.
      ASSERT_GT(n, 0u);
      // An exact-size copy, so a read past the parent is the sanitizer's to see.
      uint8 *src = static_cast<uint8 *>(malloc(c.parent.size()));
      memcpy(src, c.parent.data(), c.parent.size());
      // The fill of 0xEE makes any byte the conversion leaves unwritten show up as a difference.
      Bytes view(n * GLSurfaceView_ElementSize(c.key.type, c.key.stride), 0xEE);
      // The caller applies the offset: the source pointer is already at the first element, and the
      // conversion then advances by the stride alone.
      GLSurfaceView_ConvertElements(&c.key, src + c.key.offset, view.data(), n);
      free(src);
      EXPECT_EQ(ViewOracle(c.key, n, c.parent, view), "");
   }
   // The named cases, spelt out.
   GLSurfaceViewKey k1 = {1, 0, 16, 0};
   Bytes p1 = Floats({2, 4, 0.5f, 2}), v1(16);
   GLSurfaceView_ConvertElements(&k1, p1.data(), v1.data(), 1);
   // The first three components are divided by the fourth and the fourth becomes its reciprocal:
   // 2/2 = 1, 4/2 = 2, 0.5/2 = 0.25 and 1/2 = 0.5.
   EXPECT_EQ(v1, Floats({1, 2, 0.25f, 0.5f}));
   GLSurfaceViewKey k2 = {2, 0, 4, 0};
   uint32 word = 0x11223344, out = 0;
   GLSurfaceView_ConvertElements(&k2, reinterpret_cast<uint8 *>(&word),
                                 reinterpret_cast<uint8 *>(&out), 1);
   // In little-endian memory the word is 44 33 22 11. Swapping the first and third bytes gives 22
   // 33 44 11, which reads back as 0x11443322.
   EXPECT_EQ(out, 0x11443322u);
}

// Pins the element count that sizes both the read of the parent and the allocation of the view.
// The count may fall short of what would fit but must not exceed it. For three halves at offset 2
// and stride 6 in 100 bytes, a sixteenth element would end at 98, yet the expected answer is 15.
TEST(GLViewConversion, CountsNeverReachPastTheParent)
{
   struct Case {
      uint32 type, offset, stride;
      uint64 total, want;
   } cases[] = {
      {1, 8, 20, 100, 4},  // 100 / 20, less one as 20 < 16 + 8
      {1, 0, 4, 100, 22},  // a stride under the element: only whole elements
      {1, 0, 16, 15, 0},
      {1, 0, 16, 16, 1},
      {2, 0, 4, 100, 25},
      {3, 2, 4, 10, 1},
      {4, 0, 2, 7, 3},
      {5, 0, 6, 100, 16},
      {5, 2, 6, 100, 15},
      {5, 0, 12, 100, 8},
      {5, 0, 5, 9, 1},     // halves of 5 bytes read 4
      {2, 0, 1, 8, 5},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(GLSurfaceView_ElementCount(c.type, c.offset, c.stride, c.total), c.want)
         << c.type << " " << c.offset << " " << c.stride << " " << c.total;
      // The guard keeps want - 1 from wrapping round in unsigned arithmetic. In the first row the
      // last element ends at 3 * 20 + 8 + 16 = 84, inside the 100 bytes.
      if (c.want != 0) {
         uint64 end = (c.want - 1) * c.stride + c.offset +
                      GLSurfaceView_SourceSize(c.type, c.stride);
         EXPECT_LE(end, c.total);
      }
   }
   // Each half widens to a float, so three halves in 6 bytes become 12 bytes. A stride of 12 still
   // yields no more than four components, hence 16 bytes, and index views keep the width of their
   // parent.
   EXPECT_EQ(GLSurfaceView_ElementSize(5, 6), 12u);
   EXPECT_EQ(GLSurfaceView_ElementSize(5, 12), 16u);
   EXPECT_EQ(GLSurfaceView_ElementSize(4, 2), 2u);
}

// ---- the manager on llvmpipe --------------------------------------------------------

class GLProgramFixture : public Powered {
public:
   // A static function here hides the inherited one of the same name, so the base set-up has to be
   // called explicitly. The display comes after it and must exist before any SetUp creates a host
   // window on it.
   static void SetUpTestSuite()
   {
      Powered::SetUpTestSuite();
      gltest::StartDisplay(gServer, gDpy, gParent);
   }

   // Hides the inherited version and does nothing, so the display stays up for the suite that runs
   // next.
   static void TearDownTestSuite() {}

   // The steps depend on each other: the manager is created on the host window, the replay needs
   // its source of guest bytes before any upload, and record 0 must define context 1 before it can
   // be looked up. Later records and MakeCurrent calls use that same id.
   void SetUp() override
   {
      harness::ClearLines();
      ASSERT_NE(GLHostCreateWindow(&host_, gDpy, gParent, DefaultScreen(gDpy), TRUE, nullptr,
                                   TRUE),
                (Window)0);
      m_ = GLManager_Create(nullptr, &host_);
      ASSERT_NE(m_, nullptr);
      // With shaders disabled the program tests would have nothing to examine, so this is a
      // precondition and stops the test at once.
      ASSERT_TRUE(m_->shadersEnabled);
      replay_.blob = guestregions::Blob;
      Feed(Rec(0, {1}));
      c_ = GLManagerLookupContext(m_, 1);
      ASSERT_NE(c_, nullptr);
   }

   // Takes things down in reverse: the manager goes before the window it was created on. Clearing
   // the guest regions keeps one test's bytes from being read by the next.
   void TearDown() override
   {
      GLManager_Destroy(m_);
      GLHost_DestroyWindow(&host_);
      gGuest.clear();
   }

   size_t Feed(const Words &stream) { return replay_.Run(m_, stream); }

   GLSurface *Surf(uint32 sid) { return GLSurface_Lookup(m_, sid); }

   // Reads the whole view back through the manager. A view embeds a GLSurface of its own, so the
   // image points straight at that surface and its first level, whose width is the view's size in
   // bytes. ReadImage returns a malloc'ed block that the caller owns, so it is copied and freed
   // here. The context must be current for the read.
   Bytes ViewBytes(GLSurfaceView *v)
   {
      GLManager_MakeCurrent(m_, 1, TRUE);
      GLSurfaceImage img = {0xFFFFFFFFu, 0, 0, &v->surface, &v->surface.sizes[0]};
      uint8 *p = GLSurface_ReadImage(m_, &img);
      Bytes out(p, p + v->surface.sizes[0].width);
      free(p);
      return out;
   }

   size_t ViewCount(GLSurface *s)
   {
      size_t n = 0;
      // The bound of 100 makes a list that loops back on itself end in a wrong count instead of a
      // hang.
      for (GLSurfaceView *v = s->views; v != nullptr && n < 100; v = v->next) {
         n++;
      }
      return n;
   }

   // What the shader-definition operation does: the record translated in place.
   GLShaderRecord *DefineShader(uint32 type, uint32 id, const std::string &text)
   {
      std::vector<uint32> words = shadertest::Assemble(text);
      EXPECT_FALSE(words.empty());
      SparseArray *a = &c_->shader.shaders[type];
      // The array is indexed by shader id, so it has to hold id + 1 entries before the id can be
      // used.
      if (SparseArray_Count(a) <= id) {
         EXPECT_TRUE(SparseArray_SetCount(a, id + 1));
      }
      GLShaderRecord *old = static_cast<GLShaderRecord *>(SparseArray_Get(a, id));
      if (old != nullptr) {
         // The old record goes before its slot is zeroed below, since the memset would otherwise
         // lose the programs and translation it still owns.
         GLShader_DestroyShader(m_, c_, old);
      }
      SparseArray_SetPresent(a, id, TRUE);
      auto *r = static_cast<GLShaderRecord *>(SparseArray_Get(a, id));
      // A zeroed record starts with an empty program list and no translation, the state the
      // translator and the program cache start from here.
      memset(r, 0, sizeof *r);
      if (!words.empty()) {
         GLShaderTrans_Translate(&m_->shader.caps, &r->trans, id, type, words.data(),
                                 (uint32)words.size() - 1);
      }
      // Program takes no shader arguments. It pairs whatever is current for each type, so defining
      // a shader here also selects it for the next call.
      c_->shader.currentShader[type] = (int32)id;
      return r;
   }

   GLShaderProgram *Program(const std::vector<Words> &decls)
   {
      // Each declaration is padded with zeros to GLSHADER_DECL_WORDS, so tests can write just the
      // leading words. The count passed on is in declarations, not words, and an empty list is a
      // legal input that the failure test uses.
      Words flat;
      for (const Words &d : decls) {
         Words nine = d;
         nine.resize(GLSHADER_DECL_WORDS, 0);
         flat.insert(flat.end(), nine.begin(), nine.end());
      }
      GLManager_MakeCurrent(m_, 1, TRUE);
      return GLShaderCreateProgram(m_, c_, &c_->renderState, flat.data(),
                                   (uint32)decls.size());
   }

   GLHostContext host_ = {};
   GLManager *m_ = nullptr;
   // Looked up from the manager, so it is not freed here and is of no use once TearDown has
   // destroyed m_.
   ManagerContext *c_ = nullptr;
   GL3DReplay replay_;
};

// The constructor of this namespace-scope object runs during static initialization, so the manager
// is installed before the first SetUp asks for one.
struct Installed {
   Installed() { GLManager_Install(); }
} gInstalled;

TEST_F(GLProgramFixture, ViewsAreMadeOnceRefreshedByUploadsAndDroppedWithTheirParent)
{
   // A buffer object parent and a system-memory one (dynamic hint).
   for (uint32 flags : {0u, 4u}) {
      SCOPED_TRACE(flags);
      const uint32 size = 100;
      // The surface is defined with flags 0 in both rounds. This switch on the manager, not the
      // record, is what puts the second parent in system memory.
      m_->forceDynamicHint = flags != 0;
      Feed(DefineSurface(5, 0, 37, {size, 1, 1}));
      GLSurface *s = Surf(5);
      ASSERT_NE(s, nullptr);
      Bytes parent = RandomBytes(size, 11 + flags);
      gGuest[1] = parent;
      Feed(Upload(1, 5, 0, size, 0));
      // Positions 8 bytes into 20-byte vertices: four of them.
      GLSurfaceViewKey pos = {1, 8, 20, 0};
      Bytes floats = Floats({2, 4, 0.5f, 2, 1, 1, 1, 1, 3, 6, 9, 3, -1, 2, 4, -2, 8, 8, 8, 0.5f,
                             7, 7, 7, 7, 7});
      memcpy(parent.data(), floats.data(), floats.size());
      gGuest[1] = parent;
      Feed(Upload(1, 5, 0, size, 0));
      GLSurfaceView_VertexData(m_, c_, s, &pos, GL_ARRAY_BUFFER, 0);
      ASSERT_EQ(ViewCount(s), 1u);
      GLSurfaceView *v = s->views;
      // Four whole elements fit: 100 / 20 is 5, less one because the offset of 8 plus 16 bytes
      // passes the stride. Each becomes four floats of 16 bytes.
      EXPECT_EQ(v->surface.sizes[0].width, 4u * 16);
      // The view is kept in the same kind of storage as its parent, 0x02 for a buffer object and
      // 0x10 for system memory.
      EXPECT_EQ(v->surface.validMask, flags == 0 ? 0x02u : 0x10u);
      EXPECT_EQ(ViewOracle(v->key, 4, parent, ViewBytes(v)), "");
      // The same key finds the same view; a colour view is a second one.
      GLSurfaceViewKey colour = {2, 0, 4, 0};
      GLSurfaceView_VertexData(m_, c_, s, &pos, GL_ARRAY_BUFFER, 0);
      GLSurfaceView_VertexData(m_, c_, s, &colour, GL_ARRAY_BUFFER, 0);
      EXPECT_EQ(ViewCount(s), 2u);

      // Part uploads refresh every view: guest bytes laid out as the parent's, then
      // bytes arriving from elsewhere in the guest (read back from the parent).
      Bytes patch = RandomBytes(30, 3);
      memcpy(parent.data() + 10, patch.data(), patch.size());
      gGuest[1] = parent;
      Feed(Upload(1, 5, 10, 30, 10));
      gGuest[2] = RandomBytes(16, 4);
      memcpy(parent.data() + 60, gGuest[2].data(), 16);
      Feed(Upload(2, 5, 60, 16, 0));
      // Both views are checked against the full parent, so a refresh that touched the wrong
      // elements would show up as well as one that did not happen.
      for (GLSurfaceView *w = s->views; w != nullptr; w = w->next) {
         uint64 n = GLSurfaceView_ElementCount(w->key.type, w->key.offset, w->key.stride, size);
         EXPECT_EQ(ViewOracle(w->key, n, parent, ViewBytes(w)), "") << w->key.type;
      }
      // A new representation of the parent drops its views.
      GLManager_EnsureCurrent(m_);
      // Switches the parent to the other storage, so each round covers one direction of the
      // change. The line before makes the context current first, because the move can involve a GL
      // buffer.
      GLSurface_ChangeBacking(m_, s, flags == 0 ? 0x10 : 0x02, 0);
      EXPECT_EQ(s->views, nullptr);
      // A stride under the element reads nothing past the parent.
      GLSurfaceViewKey tight = {1, 0, 4, 0};
      GLSurfaceView_VertexData(m_, c_, s, &tight, GL_ARRAY_BUFFER, 0);
      ASSERT_EQ(ViewCount(s), 1u);
      // The last start that leaves 16 bytes is 84, and 84 / 4 + 1 = 22 overlapping elements.
      EXPECT_EQ(s->views->surface.sizes[0].width, 22u * 16);
      EXPECT_EQ(ViewOracle(tight, 22, parent, ViewBytes(s->views)), "");
      // An offset past the parent counts from 0, a stride of 0 as 1.
      GLSurfaceViewKey odd = {2, 500, 0, 0};
      GLSurfaceView_VertexData(m_, c_, s, &odd, GL_ARRAY_BUFFER, 0);
      // The normalized key is read from the head of the list, where the newest view is linked.
      EXPECT_EQ(s->views->key.offset, 0u);
      EXPECT_EQ(s->views->key.stride, 1u);
      // A surface copy into the parent: its views are made again from the new bytes.
      Feed(DefineSurface(8, 0, 37, {size, 1, 1}));
      gGuest[3] = RandomBytes(size, 5);
      Feed(Upload(3, 8, 0, size, 0));
      // Record 9 names source surface 8 and destination 5, then one box: 40 bytes from source byte
      // 0 to destination byte 20. The mirror of the parent is patched the same way on the next
      // line.
      Feed(Rec(9, {8, 0, 0, 5, 0, 0, 1, 20, 0, 0, 40, 1, 1, 0, 0, 0}));
      memcpy(parent.data() + 20, gGuest[3].data(), 40);
      EXPECT_EQ(s->views, nullptr);
      GLSurfaceView_VertexData(m_, c_, s, &pos, GL_ARRAY_BUFFER, 0);
      ASSERT_EQ(ViewCount(s), 1u);
      EXPECT_EQ(ViewOracle(pos, 4, parent, ViewBytes(s->views)), "");
      Feed(Rec(3, {8}));
      Feed(Rec(3, {5})); // destroying the parent frees its views (the leak check sees)
   }
}

// A change of bias alone must not add a view, since the bias can differ from draw to draw over the
// same indices. Each step is compared with the original indices, not with the previous result, so
// an error in moving from one bias to the next would show. The byte row goes from 3 to 250 to 0
// and relies on arithmetic modulo 256.
TEST_F(GLProgramFixture, IndexViewsRebaseInPlaceWhenOnlyTheBiasChanges)
{
   struct Case {
      uint32 width;
      std::vector<uint32> biases;
   } cases[] = {{1, {3, 250, 0}}, {2, {5, 0xFFFFFFFD, 7}}, {4, {0x10000, 1}}};
   for (const Case &c : cases) {
      SCOPED_TRACE(c.width);
      Feed(DefineSurface(6, 0, 37, {48, 1, 1}));
      GLSurface *s = Surf(6);
      Bytes indices = RandomBytes(48, c.width);
      gGuest[1] = indices;
      Feed(Upload(1, 6, 0, 48, 0));
      for (uint32 bias : c.biases) {
         GLSurfaceViewKey k = {4, 0, c.width, bias};
         GLSurfaceView_VertexData(m_, c_, s, &k, GL_ELEMENT_ARRAY_BUFFER, 0);
         ASSERT_EQ(ViewCount(s), 1u) << bias;
         EXPECT_EQ(s->views->key.parameter, bias);
         EXPECT_EQ(ViewOracle(k, 48 / c.width, indices, ViewBytes(s->views)), "") << bias;
      }
      // The view was requested for the element array target. Unbinding leaves no index buffer
      // selected when the parent and its view are destroyed.
      VMGL_glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
      Feed(Rec(3, {6}));
   }
}

// ---- programs -----------------------------------------------------------------------

const char kVS[] = "vs_1_1\ndcl_position v0\ndcl_color v1\nmov oPos, v0\nmov oD0, v1\n";
// The words are the data type, a zero, the usage and the usage index; Program fills in the rest.
// Type 3 is a float4. The usages in these tests are 0 for position, 5 for texture coordinates, 9
// for pre-transformed positions and 10 for colour.
const Words kPosition = {3, 0, 0, 0}; // float4 position
const Words kColour = {3, 0, 10, 0};

// Exercises the cache of linked programs. A lookup may reuse a program only while everything baked
// into its source is unchanged, and must not rebuild for state the shaders never read. Each
// program hangs in the lists of both its shaders, so the counts and the destruction at the end
// check that the lists stay consistent.
TEST_F(GLProgramFixture, ProgramsAreSharedUntilWhatTheyUseChanges)
{
   DefineShader(1, 3, kVS);
   // The pixel shader samples sampler 0, uses boolean 1 and defines boolean 0.
   DefineShader(2, 4,
                "ps_3_0\ndcl_color v0\ndcl_2d s0\ndcl_texcoord0 v1\ndefb b0, true\n"
                "texld r0, v1, s0\nif b0\nadd r0, r0, v0\nendif\nif b1\nmul r0, r0, v0\n"
                "endif\nmov oC0, r0\n");
   Feed(DefineSurface(9, 0, 2, {4, 4, 1}));
   Context3D &ctx = c_->renderState;
   ctx.renderStates[65] = FloatBits(1.0f);
   // Stage state 1 names the bound texture, surface 9, and state 25 holds its gamma as float bits.
   auto stage = [&](uint32 i, float gamma) {
      ctx.stages[i][1] = 9;
      ctx.stages[i][25] = FloatBits(gamma);
   };
   stage(0, 1.0f);
   stage(1, 1.0f);
   GLShaderProgram *p1 = Program({kPosition, kColour});
   ASSERT_NE(p1, nullptr);
   ASSERT_NE(p1->object, 0u);
   // Makes p1 current, so the first step below repeats the lookup while the wanted program is
   // already in use.
   EXPECT_TRUE(GLShader_UseProgram(c_, p1));
   struct Step {
      const char *what;
      std::function<void()> change;
      bool newProgram;
   } steps[] = {
      {"the same draw again", [] {}, false},
      {"a sampler the program does not use", [&] { stage(1, 2.2f); }, false},
      {"the gamma of its sampler", [&] { stage(0, 2.2f); }, true},
      {"a boolean the shader defines", [&] { c_->shader.constants[2].boolMask ^= 1; }, false},
      {"a boolean it only uses", [&] { c_->shader.constants[2].boolMask ^= 2; }, true},
      {"the output gamma", [&] { ctx.renderStates[65] = FloatBits(2.0f); }, true},
      {"an element no attribute reads", [&] {}, false},
   };
   std::vector<GLShaderProgram *> seen = {p1};
   for (const Step &st : steps) {
      SCOPED_TRACE(st.what);
      st.change();
      std::vector<Words> decls = {kPosition, kColour};
      if (std::string(st.what) == "an element no attribute reads") {
         decls.push_back({3, 0, 5, 7}); // texture coordinate 7
      }
      GLShaderProgram *p = Program(decls);
      ASSERT_NE(p, nullptr);
      EXPECT_NE(p->object, 0u);
      bool isNew = std::find(seen.begin(), seen.end(), p) == seen.end();
      EXPECT_EQ(isNew, st.newProgram);
      if (isNew) {
         seen.push_back(p);
      }
      // Making each result current lets the next step compare its state with the program just
      // used.
      GLShader_UseProgram(c_, p);
   }
   // Back to the first state: found again in a list, not the current program.
   stage(0, 1.0f);
   c_->shader.constants[2].boolMask = 0;
   ctx.renderStates[65] = FloatBits(1.0f);
   // Sampler 1 still has gamma 2.2 here, yet p1 is found, since the pixel shader never samples it.
   EXPECT_EQ(Program({kPosition, kColour}), p1);
   auto vs = static_cast<GLShaderRecord *>(SparseArray_Get(&c_->shader.shaders[1], 3));
   auto ps = static_cast<GLShaderRecord *>(SparseArray_Get(&c_->shader.shaders[2], 4));
   // Every program so far was built from this same pair, so both lists hold all four.
   EXPECT_EQ(vs->numPrograms, seen.size());
   EXPECT_EQ(ps->numPrograms, seen.size());

   // Pre-transformed vertices skip the vertex shader: a pixel-shader program, or none.
   GLShaderProgram *pt = Program({{3, 0, 9, 0}, kColour});
   ASSERT_NE(pt, nullptr);
   EXPECT_EQ(pt->key.shaderIds[1], -1);
   EXPECT_EQ(ps->numPrograms, seen.size() + 1);
   c_->shader.currentShader[2] = -1;
   // With the vertex shader skipped and no pixel shader selected there is nothing to build, and
   // the answer is a null pointer. That differs from a failed build, which returns a program whose
   // object is 0.
   EXPECT_EQ(Program({{3, 0, 9, 0}, kColour}), nullptr);
   // Without a pixel shader the vertex shader's program takes the fixed fragment stage.
   GLShaderProgram *fixed = Program({kPosition, kColour});
   ASSERT_NE(fixed, nullptr);
   EXPECT_TRUE(fixed->key.fixedFragment);
   EXPECT_NE(fixed->object, 0u);

   // Destroying the vertex shader takes its programs out of the pixel shader's list.
   c_->shader.currentShader[1] = -1;
   GLShader_DestroyShader(m_, c_, vs);
   // Marks the slot empty, so the destroyed record is not found again when the manager is torn
   // down.
   SparseArray_SetPresent(&c_->shader.shaders[1], 3, FALSE);
   // Only the program without a vertex shader survives. The others, including the one last made
   // current, went with the vertex shader, so the context has no current program. The next
   // pointers are indexed by shader type, and entry 2 is the link in the pixel shader's list.
   EXPECT_EQ(ps->numPrograms, 1u);
   EXPECT_EQ(ps->programs, pt);
   EXPECT_EQ(pt->next[2], nullptr);
   EXPECT_EQ(c_->shader.currentProgram, nullptr);
}

TEST_F(GLProgramFixture, UniformsCarryTheViewportOffsetAndTheConstants)
{
   // c2 is defined by the shader, c0 and c5 come from the context; i0 from the context.
   DefineShader(1, 1,
                "vs_2_0\ndcl_position v0\ndef c2, 0.25, 0.5, 0.75, 1.0\ndefi i1, 1, 0, 0, 0\n"
                "mov r0, c0\nloop aL, i0\nadd r0, r0, c2\nendloop\nadd r0, r0, c5\n"
                "mov oPos, v0\nmov oD0, r0\n");
   c_->renderState.viewport = {0, 0, 640, 480};
   // The context's c2 is filled with nines on purpose: the shader's own def must win, and a 9 read
   // back would reveal that it did not.
   float c0[4] = {1, 2, 3, 4}, c2[4] = {9, 9, 9, 9}, c5[4] = {-1, -2, -3, -4};
   memcpy(c_->shader.constants[1].floats[0], c0, 16);
   memcpy(c_->shader.constants[1].floats[2], c2, 16);
   memcpy(c_->shader.constants[1].floats[5], c5, 16);
   int32 i0[4] = {3, 0, 1, 0};
   memcpy(c_->shader.constants[1].ints[0], i0, 16);
   // The highest register written is c5, so the count is 6.
   c_->shader.constants[1].numFloatRegs = 6;
   GLShaderProgram *p = Program({kPosition});
   ASSERT_NE(p, nullptr);
   ASSERT_TRUE(GLShader_UseProgram(c_, p));
   GLShader_UpdateUniforms(m_, c_, p);
   ASSERT_GE(p->locPositionXForm, 0);
   // GL returns the matrix column by column. Entries 12 and 13 shift x and y in proportion to w,
   // so the shift survives the perspective divide. Entry 5 flips y, and entries 10 and 14 give z'
   // = 2z - w, which moves depth from 0..1 to -1..1.
   float x[16];
   VMGL_glGetUniformfv(p->object, p->locPositionXForm, x);
   EXPECT_EQ(x[12], 0.5f / 640);
   EXPECT_EQ(x[13], 0.5f / 480);
   EXPECT_EQ(x[14], -1.0f);
   EXPECT_EQ(x[5], -1.0f);
   EXPECT_EQ(x[10], 2.0f);
   struct Want {
      const char *name;
      float v[4];
   } wants[] = {{"C[0]", {1, 2, 3, 4}}, {"C[2]", {0.25f, 0.5f, 0.75f, 1.0f}},
                {"C[5]", {-1, -2, -3, -4}}};
   for (const Want &w : wants) {
      GLint loc = VMGL_glGetUniformLocation(p->object, w.name);
      ASSERT_GE(loc, 0) << w.name;
      float got[4] = {};
      VMGL_glGetUniformfv(p->object, loc, got);
      EXPECT_EQ(std::vector<float>(got, got + 4), std::vector<float>(w.v, w.v + 4)) << w.name;
   }
   // A GLSL linker may drop a uniform it finds unnecessary, and then the location is -1 and there
   // is no value to read back.
   if (p->locI[0] >= 0) {
      GLint got[4] = {};
      VMGL_glGetUniformiv(p->object, p->locI[0], got);
      EXPECT_EQ(std::vector<GLint>(got, got + 4), std::vector<GLint>(i0, i0 + 4));
   }
   EXPECT_TRUE(GLShader_CheckProgram(m_, c_, p));
   EXPECT_TRUE(p->checked);

   // A pixel shader alone: the bump environment of its stage from texture states 17 to
   // 20, 26 and 27.
   c_->shader.currentShader[1] = -1;
   DefineShader(2, 3, "ps_1_1\ntex t0\ntexbeml t1, t0\nmov r0, t1\n");
   const float bump[6] = {0.5f, -0.25f, 0.125f, 2.0f, 0.75f, -0.5f};
   // The six state numbers are not contiguous, so this table pairs each with its value: four
   // matrix entries, then the luminance scale and offset. They go on stage 1 because texbeml
   // writes t1.
   const uint32 names[6] = {17, 18, 19, 20, 26, 27};
   for (int i = 0; i < 6; i++) {
      c_->renderState.stages[1][names[i]] = FloatBits(bump[i]);
   }
   GLShaderProgram *ps = Program({kPosition});
   ASSERT_NE(ps, nullptr);
   ASSERT_TRUE(GLShader_UseProgram(c_, ps));
   EXPECT_EQ(ps->key.shaderIds[1], -1);
   GLShader_UpdateUniforms(m_, c_, ps);
   ASSERT_GE(ps->locBumpEnvMat[1], 0);
   float mat[4] = {}, scale = 0, offset = 0;
   VMGL_glGetUniformfv(ps->object, ps->locBumpEnvMat[1], mat);
   EXPECT_EQ(std::vector<float>(mat, mat + 4), std::vector<float>(bump, bump + 4));
   ASSERT_GE(ps->locBumpEnvLScale[1], 0);
   ASSERT_GE(ps->locBumpEnvLOffset[1], 0);
   VMGL_glGetUniformfv(ps->object, ps->locBumpEnvLScale[1], &scale);
   VMGL_glGetUniformfv(ps->object, ps->locBumpEnvLOffset[1], &offset);
   EXPECT_EQ(scale, 0.75f);
   EXPECT_EQ(offset, -0.5f);
}

TEST_F(GLProgramFixture, SamplersPastTheImageUnitsTakeAFreeUnitBelow)
{
   // Fixes the number of units whatever the driver offers, so units 0 to 15 are available. A
   // sampler beyond them is moved to the highest unit that is still free: with 0, 3, 16 and 17 in
   // use, 16 gets 15 and 17 gets 14. When all sixteen are taken, sampler 16 keeps its own number.
   m_->maxTextureImageUnits = 16;
   struct Case {
      std::vector<uint32> samplers;
      std::map<uint32, int32> want; // sampler -> unit, beyond its own
   } cases[] = {
      {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 16}, {{16, 15}}},
      {{0, 3, 16, 17}, {{16, 15}, {17, 14}}},
      {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, {{16, 16}}},
   };
   for (const Case &c : cases) {
      // Every sampler is added into the output colour. One that did not affect the result could be
      // removed by the linker, and its location would then be -1.
      std::string fs, sum = "vec4(0.0)";
      for (uint32 s : c.samplers) {
         char name[16];
         GLShaderTrans_SamplerName(name, sizeof name, s);
         fs += std::string("uniform sampler2D ") + name + ";";
         sum += std::string("+texture2D(") + name + ", gl_TexCoord[0].xy)";
      }
      fs += "void main(void) {gl_FragColor = " + sum + ";}";
      GLManager_MakeCurrent(m_, 1, TRUE);
      GLShaderProgram *p =
         GLShaderCreateInternalProgram(m_, c_, GLSHADER_FIXED_VERTEX_SOURCE, fs.c_str());
      ASSERT_NE(p->object, 0u);
      // The sample lists are in ascending order, so the last entry is the highest. It is the
      // sampler's number, not the unit it was moved to.
      EXPECT_EQ(p->highestSampler, (int32)c.samplers.back());
      for (uint32 s : c.samplers) {
         char name[16];
         GLShaderTrans_SamplerName(name, sizeof name, s);
         GLint unit = -1;
         VMGL_glGetUniformiv(p->object, VMGL_glGetUniformLocation(p->object, name), &unit);
         auto it = c.want.find(s);
         int32 want = it != c.want.end() ? it->second : (int32)s;
         // The unit is checked both in GL and in the program's own table, because a mismatch
         // between the two would bind textures to the wrong unit.
         EXPECT_EQ(unit, want) << name;
         EXPECT_EQ(p->samplerUnit[s], want) << name;
         EXPECT_TRUE(p->samplerUsed[s]);
      }
      GLShader_DestroyProgram(p, c_);
      EXPECT_EQ(c_->shader.currentProgram, nullptr);
   }
}

TEST_F(GLProgramFixture, BuildFailuresAreLoggedCachedAndNeverCurrent)
{
   struct Case {
      const char *what, *vs;
      std::vector<Words> decls;
      const char *logged;
   } cases[] = {
      {"inputs that match no declaration",
       "vs_1_1\ndcl_texcoord3 v0\nmov oPos, v0\n", {kPosition, kColour},
       "GLShader: Failed to create shader program."},
      {"no declaration at all", kVS, {}, "GLShader: Failed to create shader program."},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      harness::ClearLines();
      // Both rounds use id 2, so the second definition destroys the first shader along with its
      // cached failure.
      DefineShader(1, 2, c.vs);
      c_->shader.currentShader[2] = -1;
      GLShaderProgram *p = Program(c.decls);
      ASSERT_NE(p, nullptr);
      // A failed build still returns a program, with object 0 as the mark of failure. UseProgram
      // must refuse it, so callers have to check its result as well as the pointer.
      EXPECT_EQ(p->object, 0u);
      EXPECT_TRUE(harness::Logged(c.logged));
      EXPECT_FALSE(GLShader_UseProgram(c_, p));
      // The failed build stays cached: the next draw finds it without building again.
      harness::ClearLines();
      EXPECT_EQ(Program(c.decls), p);
      EXPECT_FALSE(harness::Logged("Failed to create"));
      GLShader_UseProgram(c_, nullptr);
   }
   // A pixel shader of a version the translator refuses compiles nothing and links the
   // vertex shader alone.
   DefineShader(1, 2, kVS);
   DefineShader(2, 8, "ps_1_1\nmov r0, v0\n");
   auto ps = static_cast<GLShaderRecord *>(SparseArray_Get(&c_->shader.shaders[2], 8));
   // The result is freed before it is zeroed, since the memset would lose its allocations. The
   // zeroed state then stands for a translation that produced no source.
   GLShaderTrans_FreeResult(&ps->trans);
   memset(&ps->trans, 0, sizeof ps->trans);
   GLShaderProgram *p = Program({kPosition, kColour});
   ASSERT_NE(p, nullptr);
   EXPECT_NE(p->object, 0u);
}

TEST_F(GLProgramFixture, LevelOfDetailCapabilitiesFollowTheProbes)
{
   std::string ext = reinterpret_cast<const char *>(VMGL_glGetString(GL_EXTENSIONS));
   // llvmpipe takes the ARB gradient function; the "_ATI" and "dP" spellings exist
   // nowhere in its compiler.
   EXPECT_EQ(m_->shader.caps.lodProbes[2],
             ext.find("GL_ARB_shader_texture_lod") != std::string::npos);
   EXPECT_FALSE(m_->shader.caps.lodProbes[3]);
   EXPECT_FALSE(m_->shader.caps.lodProbes[4]);
   const Bool *lod = m_->shader.caps.lodProbes;
   // Any one of the four gradient spellings is enough. Capability 16 reports just that, while
   // capability 6 also needs probe 0 and otherwise falls from 13 to 11.
   Bool gradient = lod[1] || lod[2] || lod[3] || lod[4];
   struct Case {
      uint32 index, value;
   } cases[] = {{4, 7}, {5, 1}, {7, 1}, {6, lod[0] && gradient ? 13u : 11u}, {16, gradient ? 1u : 0u}};
   for (const Case &c : cases) {
      // The query writes through the address passed as an integer. The valid field starts at 0, so
      // a query that left the structure alone would fail the first check.
      GLDevCap cap = {c.index, 0, 0};
      GLManager_Ops(m_)->op[24](m_, (uintptr_t)&cap, 0, 0);
      EXPECT_EQ(cap.valid, 1u) << c.index;
      EXPECT_EQ(cap.value, c.value) << c.index;
   }
   EXPECT_EQ(m_->shader.caps.extensions[2],
             ext.find("GL_ARB_shader_texture_lod") != std::string::npos);
   EXPECT_GT(m_->shader.caps.maxVaryingFloats, 0u);
   // Every context has its copy program, and none current.
   ASSERT_NE(c_->shader.copyProgram, nullptr);
   EXPECT_NE(c_->shader.copyProgram->object, 0u);
   EXPECT_EQ(c_->shader.currentProgram, nullptr);
   for (int t = 0; t < 3; t++) {
      EXPECT_EQ(c_->shader.currentShader[t], -1);
   }
}

// Checks both the pixels of a stretch and the path it took. The final comparison of the current
// program with the copy program shows that the stretch was drawn.
TEST_F(GLProgramFixture, WithoutFramebufferBlitStretchesDrawThroughTheCopyProgram)
{
   // No host scaler is loaded: only drawing can do the stretch.
   m_->hasFramebufferBlit = FALSE;
   const uint32 sw = 8, sh = 6, dw = 24, dh = 20;
   Feed(Cat({DefineSurface(1, 0, 2, {sw, sh, 1}), DefineSurface(2, 0, 2, {dw, dh, 1})}));
   gGuest[1] = RandomBytes(sw * sh * 4, 21);
   gGuest[2] = RandomBytes(dw * dh * 4, 22);
   const Bytes src = gGuest[1], before = gGuest[2];
   Feed(Cat({Upload(1, 1, 0, sw, 0, sh), Upload(2, 2, 0, dw, 0, dh)}));
   // Source box (1, 1) 5x4 into (3, 2) at twice the size, nearest: each texel twice
   // in each direction.
   Feed(Rec(10, {1, 0, 0, 2, 0, 0, 1, 1, 0, 5, 4, 1, 3, 2, 0, 10, 8, 1, 0}));
   Bytes want = before;
   // Each destination pixel takes the source texel at half its distance from the corner. The last
   // one, x = 9 and y = 7, lands at (12, 9) and comes from (5, 4), the far corner of the 5x4 box.
   // Everything outside the box must keep its earlier bytes.
   for (uint32 y = 0; y < 8; y++) {
      for (uint32 x = 0; x < 10; x++) {
         memcpy(&want[((2 + y) * dw + 3 + x) * 4], &src[((1 + y / 2) * sw + 1 + x / 2) * 4], 4);
      }
   }
   gGuest[3].assign(dw * dh * 4, 0);
   Feed(Download(3, 2, dw, dh));
   EXPECT_EQ(gGuest[3], want);
   EXPECT_EQ(c_->shader.currentProgram, c_->shader.copyProgram);
}

}  // namespace

// ---- programs drawn through the command stream ---------------------------------------

namespace drawn {

// kRT and kVB are surface ids. kScratch is a guest region that serves both to fill the target and
// to read it back, so each use overwrites what the other left there.
const uint32 kRT = 10, kVB = 20, kW = 64, kH = 64, kScratch = 3;

using Regs = std::map<int, std::vector<float>>;

struct Case {
   const char *name;
   const char *vs, *ps;
   Regs vsConsts, psConsts;
   std::vector<float> colour; // the vertices' colour (input v1 where declared)
};

// Writes the registers as an object keyed by number. Nine significant digits are enough to recover
// a float exactly, so the interpreter starts from the same values as the GL side.
std::string
Json(const Regs &r)
{
   std::string o = "{";
   for (auto &kv : r) {
      o += (o.size() > 1 ? ",\"" : "\"") + std::to_string(kv.first) + "\":[";
      for (size_t i = 0; i < kv.second.size(); i++) {
         char num[32];
         snprintf(num, sizeof num, "%s%.9g", i ? "," : "", kv.second[i]);
         o += num;
      }
      o += "]";
   }
   return o + "}";
}

// The interpreter's colour for the pair, constants and attributes.
bool
Interpret(const Case &c, const std::vector<uint32> &vs, const std::vector<uint32> &ps,
          float out[4], std::string *log)
{
   std::string dir = shadertest::TempDir();
   std::ofstream(dir + "/vs.bin", std::ios::binary)
      .write(reinterpret_cast<const char *>(vs.data()), vs.size() * 4);
   std::ofstream(dir + "/ps.bin", std::ios::binary)
      .write(reinterpret_cast<const char *>(ps.data()), ps.size() * 4);
   // Only input 1, the colour, is passed on. The quad gives the same colour to all its vertices,
   // so the result does not depend on the position.
   std::ofstream(dir + "/in.json") << "{\"vs_consts\":" << Json(c.vsConsts)
                                    << ",\"ps_consts\":" << Json(c.psConsts)
                                    << ",\"attribs\":" << Json({{1, c.colour}}) << "}";
   int rc = shadertest::Run("python3 " ZV_SOURCE_DIR "/tests/shaders/interp.py " + dir +
                               "/vs.bin " + dir + "/ps.bin " + dir + "/in.json",
                            log);
   for (const char *f : {"/vs.bin", "/ps.bin", "/in.json"}) {
      unlink((dir + f).c_str());
   }
   rmdir(dir.c_str());
   // The interpreter prints its colour as four floats, which are parsed out of the captured
   // output. Anything else counts as a failure and leaves the text in the log for the test's
   // message.
   return rc == 0 &&
          sscanf(log->c_str(), "%f %f %f %f", &out[0], &out[1], &out[2], &out[3]) == 4;
}

// The word ahead of the tokens is their length in bytes, not in words.
Words
DefineShaderRec(uint32 id, uint32 type, const std::vector<uint32> &tokens)
{
   Words w = {1, id, type, (uint32)tokens.size() * 4};
   w.insert(w.end(), tokens.begin(), tokens.end());
   return Rec(20, w);
}

// Writes one record per register, so gaps in the numbering need no filler. An empty map gives an
// empty stream, which can be joined to others.
Words
Consts(uint32 type, const Regs &regs)
{
   Words out;
   for (auto &kv : regs) {
      Words w = {1, (uint32)kv.first, type, 0};
      for (float f : kv.second) {
         w.push_back(FloatBits(f));
      }
      out = Cat({out, Rec(23, w)});
   }
   return out;
}

// Two triangles over the whole target, position then colour in each 32-byte vertex.
Words
QuadDraw(bool withColour)
{
   // The header gives the context, the number of declarations and one range. Each declaration has
   // nine words, including the surface, the offset and the stride. The range asks for two
   // triangles with no index surface (all ones) and a bias of 0. The stride stays 32 without the
   // colour, because the buffer still contains it.
   Words w = {1, withColour ? 2u : 1u, 1};
   w.insert(w.end(), {3, 0, 0, 0, kVB, 0, 32, 0, 0});
   if (withColour) {
      w.insert(w.end(), {3, 0, 10, 0, kVB, 16, 32, 0, 0});
   }
   w.insert(w.end(), {1, 2, 0xFFFFFFFFu, 0, 0, 0, 0});
   return Rec(25, w);
}

// Constants are chosen so that a skipped step changes the colour. In the relative case a0.x is 2,
// so c[3+a0.x] reads c5 and not the 0.9 in c3. In the last, red 0.6 doubles to 1.2 and saturates
// to 1, then 1 * 0.4 * 2 gives 0.8; without saturation it would be 0.96. The nines in pixel
// register c3 must lose to the shader's def.
const Case kCases[] = {
   {"arithmetic", "vs_1_1\ndcl_position v0\ndcl_color v1\nmov oPos, v0\n"
                  "add r0, v1, c0\nmul r0, r0, c1\nmad r0, r0, c1, -c2\nmov oD0, r0\n",
    "ps_1_1\nmov r0, v0\n",
    {{0, {0.1f, 0.2f, 0.3f, 0.4f}}, {1, {0.9f, 0.8f, 0.7f, 1.0f}}, {2, {0.05f, 0.0f, 0.1f, 0.2f}}},
    {}, {0.2f, 0.3f, 0.1f, 0.5f}},
   {"defined pixel constants", "vs_1_1\ndcl_position v0\nmov oPos, v0\nmov oD0, c0\nmov oT0, c1\n",
    "ps_2_0\ndcl v0\ndcl t0\ndef c3, 0.25, -0.5, 0.75, 1.0\nlrp r0, c0, v0, t0\n"
    "cmp r1, c3, r0, c2\ndp2add r2, r1, c3, c0.x\nmov r1.w, r2.x\nmov oC0, r1\n",
    {{0, {0.8f, 0.6f, 0.4f, 1.0f}}, {1, {0.1f, 0.2f, 0.3f, 0.4f}}},
    {{0, {0.25f, 0.5f, 0.75f, 0.5f}}, {2, {0.9f, 0.1f, 0.2f, 0.3f}}, {3, {9, 9, 9, 9}}},
    {0, 0, 0, 1}},
   {"relative constants", "vs_1_1\ndcl_position v0\nmov oPos, v0\nmov a0.x, c0.x\n"
                          "mov oD0, c[3+a0.x]\n",
    "ps_1_1\nmov r0, v0\n",
    {{0, {2.0f, 0, 0, 0}}, {3, {0.9f, 0.9f, 0.9f, 0.9f}}, {5, {0.2f, 0.4f, 0.6f, 0.8f}}},
    {}, {0, 0, 0, 1}},
   {"modifiers and saturation", "vs_1_1\ndcl_position v0\nmov oPos, v0\nmov oD0, c0\n",
    "ps_1_1\nadd_sat r1, v0, v0\nmul_x2 r0, r1, c0\n",
    {{0, {0.6f, 0.2f, 0.1f, 0.3f}}}, {{0, {0.4f, 0.5f, 1.0f, 0.25f}}}, {0, 0, 0, 1}},
};

} // namespace drawn

// Adds a 64x64 render target to the base fixture, with helpers that fill it, load a full-target
// quad and read back a pixel. SetUp must run first, because Clear writes into the scratch region
// it sizes. A test clears, loads the quad, feeds its shaders and draw, then reads the result.
class GLProgramDrawFixture : public GLProgramFixture {
public:
   void SetUp() override
   {
      GLProgramFixture::SetUp();
      using namespace drawn;
      gGuest[kScratch].assign(kW * kH * 4, 0);
      Feed(Cat({DefineSurface(kRT, 0, 2, {kW, kH, 1}), Rec(18, {1, 0, 0, kW, kH})}));
      // Selects the target directly in the context's state, as surface, face and mip level,
      // without going through the command stream.
      c_->renderState.renderTargets[2] = {kRT, 0, 0};
      // Also in GL: whether a fixed-function draw applies the recorded one is not ours.
      GLManager_MakeCurrent(m_, 1, TRUE);
      VMGL_glViewport(0, 0, kW, kH);
   }

   void Clear(uint32 argb)
   {
      using namespace drawn;
      std::vector<uint32> px(kW * kH, argb);
      // Fills the target by an upload, so the background does not depend on any drawing path. A
      // word 0xAARRGGBB lies in memory as B, G, R, A, the order Pixel undoes.
      memcpy(gGuest[kScratch].data(), px.data(), kW * kH * 4);
      Feed(Rec(11, {kScratch, 0, 0, kRT, 0, 0, 1, 1, 0, 0, 0, kW, kH, 1, 0, 0, 0}));
   }

   void Quad(const std::vector<float> &colour)
   {
      using namespace drawn;
      // The corners are in clip space and make two triangles. With four floats of position and
      // four of colour a vertex takes 32 bytes, the stride QuadDraw names, so the colour must have
      // exactly four components.
      const float corners[6][2] = {{-1, -1}, {1, -1}, {-1, 1}, {-1, 1}, {1, -1}, {1, 1}};
      std::vector<float> v;
      for (const auto &p : corners) {
         v.insert(v.end(), {p[0], p[1], 0.5f, 1.0f});
         v.insert(v.end(), colour.begin(), colour.end());
      }
      Feed(DefineSurface(kVB, 0, 37, {(uint32)(v.size() * 4), 1, 1}));
      gGuest[5].assign(v.size() * 4, 0);
      memcpy(gGuest[5].data(), v.data(), v.size() * 4);
      Feed(Upload(5, kVB, 0, (uint32)(v.size() * 4), 0));
   }

   // The target's pixel at (x, y) as RGBA.
   std::vector<int> Pixel(uint32 x, uint32 y)
   {
      using namespace drawn;
      // Downloads the whole target on each call and overwrites the scratch region, so its earlier
      // contents are lost.
      Feed(Download(kScratch, kRT, kW, kH));
      const uint8 *p = &gGuest[kScratch][(y * kW + x) * 4];
      return {p[2], p[1], p[0], p[3]};
   }
};

TEST_F(GLProgramDrawFixture, ShaderPairsDrawWhatTheInterpreterComputes)
{
   using namespace drawn;
   uint32 id = 1;
   for (const Case &c : kCases) {
      SCOPED_TRACE(c.name);
      std::vector<uint32> vs = shadertest::Assemble(c.vs), ps = shadertest::Assemble(c.ps);
      ASSERT_FALSE(vs.empty() || ps.empty());
      Clear(0xFF000000);
      Quad(c.colour);
      harness::ClearLines();
      // The order matters: both shaders are defined before they are selected, and the constants
      // are in place before the draw, which is where the program is built and its uniforms are
      // set.
      Feed(Cat({DefineShaderRec(id, 1, vs), DefineShaderRec(id + 1, 2, ps),
                Rec(22, {1, 1, id}), Rec(22, {1, 2, id + 1}), Consts(1, c.vsConsts),
                Consts(2, c.psConsts), QuadDraw(true)}));
      ASSERT_NE(c_->shader.currentProgram, nullptr);
      EXPECT_NE(c_->shader.currentProgram->object, 0u);
      float want[4];
      std::string log;
      ASSERT_TRUE(Interpret(c, vs, ps, want, &log)) << log;
      std::vector<int> got = Pixel(kW / 2, kH / 2);
      for (int ch = 0; ch < 4; ch++) {
         // Allows one step of an 8-bit channel plus a little rounding, since the target stores
         // bytes and the interpreter returns floats.
         EXPECT_NEAR(got[ch] / 255.0f, want[ch], 1.0f / 255 + 1e-4f) << "channel " << ch;
      }
      EXPECT_FALSE(harness::Logged("Failed to create")) << c.name;
      // Each pair takes two fresh ids, so no case redefines a shader that an earlier one left
      // behind.
      id += 2;
   }
}

TEST_F(GLProgramDrawFixture, AVertexShaderWhoseInputsMatchNoDeclarationSkipsTheDraw)
{
   using namespace drawn;
   std::vector<uint32> vs = shadertest::Assemble(
      "vs_1_1\ndcl_texcoord3 v0\nmov oPos, v0\nmov oD0, v0\n");
   std::vector<uint32> ps = shadertest::Assemble("ps_1_1\nmov r0, v0\n");
   Clear(0xFF204060);
   Quad({1, 1, 1, 1});
   harness::ClearLines();
   Feed(Cat({DefineShaderRec(7, 1, vs), DefineShaderRec(8, 2, ps), Rec(22, {1, 1, 7}),
             Rec(22, {1, 2, 8}), QuadDraw(true)}));
   EXPECT_TRUE(harness::Logged("GLShader: Failed to create shader program."));
   // The cleared colour must still be there, which shows that the draw was skipped and not run
   // with some other program.
   EXPECT_EQ(Pixel(kW / 2, kH / 2), (std::vector<int>{0x20, 0x40, 0x60, 0xFF}));
   // Redefining the shader destroys the failed program with it; a matching one draws.
   Feed(Cat({DefineShaderRec(7, 1, shadertest::Assemble("vs_1_1\ndcl_position v0\n"
                                                        "mov oPos, v0\nmov oD0, c0\n")),
             Rec(22, {1, 1, 7}), Consts(1, {{0, {1, 0, 0, 1}}}), QuadDraw(false)}));
   EXPECT_EQ(Pixel(kW / 2, kH / 2), (std::vector<int>{0xFF, 0, 0, 0xFF}));
}

// Half-float positions reach GL through a converting view, and a negative index bias
// through an index-rebasing one: each draws the image of its plain form.
TEST_F(GLProgramDrawFixture, HalfFloatsAndNegativeBiasesDrawLikeTheirPlainForms)
{
   using namespace drawn;
   // Values a half holds exactly; three coloured vertices over the centre.
   const float pos[3][4] = {{-0.875f, -0.75f, 0.5f, 1}, {0.875f, -0.5f, 0.5f, 1},
                            {0.125f, 0.875f, 0.5f, 1}};
   const float col[3][4] = {{1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}};
   // These are the positions above in half form. For example, 0xBB00 is negative with exponent -1
   // and fraction 0.75, so it is -(1.75 / 2) = -0.875. Exact values let the images be compared
   // byte for byte.
   const uint16 half[3][4] = {{0xBB00, 0xBA00, 0x3800, 0x3C00}, {0x3B00, 0xB800, 0x3800, 0x3C00},
                              {0x3000, 0x3B00, 0x3800, 0x3C00}};
   auto buffer = [&](uint32 sid, const Bytes &bytes) {
      Feed(DefineSurface(sid, 0, 37, {(uint32)bytes.size(), 1, 1}));
      gGuest[6] = bytes;
      Feed(Upload(6, sid, 0, (uint32)bytes.size(), 0));
   };
   c_->renderState.renderStates[30] = 2; // smooth: flat shading rewrites indices itself
   // Returns a copy of the target, so a reference image survives the next call's use of the same
   // region.
   auto image = [&](const Words &draw) {
      Clear(0xFF000000);
      Feed(draw);
      Feed(Download(kScratch, kRT, kW, kH));
      return gGuest[kScratch];
   };
   auto drawRec = [](uint32 sid, uint32 posType, uint32 stride, uint32 colourAt,
                     uint32 indexSid, int32 bias) {
      // The position type, the stride and the colour offset vary while the rest stays fixed. The
      // range draws one triangle, with 2-byte indices when an index surface is given, and the
      // signed bias travels as its two's complement word.
      Words w = {1, 2, 1, posType, 0, 0, 0, sid, 0, stride, 0, 0,
                 3, 0, 10, 0, sid, colourAt, stride, 0, 0,
                 1, 1, indexSid, 0, 2, 2, (uint32)bias};
      return Rec(25, w);
   };
   // The plain form: six vertices of float4 position and colour, the first three drawn.
   Bytes plain;
   // The triangle is stored twice, so indices 3 to 5 lie inside the buffer even before the bias is
   // applied.
   for (int rep = 0; rep < 2; rep++) {
      for (int i = 0; i < 3; i++) {
         Bytes v = Floats({pos[i][0], pos[i][1], pos[i][2], pos[i][3], col[i][0], col[i][1],
                           col[i][2], col[i][3]});
         plain.insert(plain.end(), v.begin(), v.end());
      }
   }
   buffer(kVB, plain);
   const Bytes want = image(drawRec(kVB, 3, 32, 16, 0xFFFFFFFFu, 0));
   uint32 centre = ((kH / 2) * kW + kW / 2) * 4;
   size_t lit = 0;
   for (size_t i = 0; i < want.size(); i += 4) {
      lit += want[i] != 0 || want[i + 1] != 0 || want[i + 2] != 0;
   }
   // Two blank images would also be equal, so the reference must be shown to contain the triangle
   // before anything is compared with it.
   ASSERT_NE(Bytes(want.begin() + centre, want.begin() + centre + 3), Bytes(3, 0))
      << "the plain triangle covers the centre; lit pixels " << lit;
   // Half positions (stride 24: four halves, then the float colour).
   Bytes halves;
   for (int i = 0; i < 3; i++) {
      Bytes h(8);
      memcpy(h.data(), half[i], 8);
      Bytes c = Floats({col[i][0], col[i][1], col[i][2], col[i][3]});
      halves.insert(halves.end(), h.begin(), h.end());
      halves.insert(halves.end(), c.begin(), c.end());
   }
   buffer(kVB + 1, halves);
   EXPECT_EQ(image(drawRec(kVB + 1, 16, 24, 8, 0xFFFFFFFFu, 0)), want);
   // Indices 3, 4, 5 with bias -3 name vertices 0, 1, 2.
   Bytes idx = {3, 0, 4, 0, 5, 0};
   buffer(kVB + 2, idx);
   EXPECT_EQ(image(drawRec(kVB, 3, 32, 16, kVB + 2, -3)), want);
   // Vertices 3 to 5 repeat 0 to 2, so the image alone cannot tell whether the bias was applied.
   // The presence of a view shows that the indices went through the rebasing path.
   EXPECT_NE(Surf(kVB + 2)->views, nullptr);
   // Hosts with half-float arrays take the halves as they are.
   EXPECT_EQ(Surf(kVB + 1)->views != nullptr, !VMGL_HasExtension("GL_NV_half_float"));
}
