// Drawing and the fixed-function texture stages of the GL manager on Mesa's software
// driver under an Xvfb of this program's own. Rendered images are compared with the
// numpy rasteriser's (tests/gl3d/raster3d.py) per pixel within 1/255, primitive edges
// left out; hostile draw bodies must warn or draw nothing, and the good ranges beside
// them still draw.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "GLManagerInt.h"
#include "gl3dReplay.h"
#include "harness.h"
#include "preference.h"
#include "shaderHarness.h"
#include "xvfb.h"
#include "../support/glManagerTest.h"
#include "../support/guestRegions.h"

// The AddressSanitizer runtime calls this hook by its unmangled C name while it starts, before
// main, so it needs C linkage and must not rely on this program's own initialised state. A string
// literal outlives the call.
extern "C" const char *
__asan_default_options()
{
   return "suppressions=" ZV_ASAN_SUPP;
}

using guestregions::gGuest;

namespace {

// Filled by gltest::StartDisplay when a suite starts and shared by all tests of both fixtures.
// Each test makes its own window under gParent.
XvfbServer *gServer;
Display *gDpy;
Window gParent;

using gltest::Words;

// Surface ids and the size of the colour target. The two ids below name guest memory regions, a
// separate numbering: the scratch region feeds uploads and the readback region receives the
// target.
const uint32 kRT = 10, kVB = 20, kIB = 21, kW = 64, kH = 64;
const uint32 kScratch = 3, kReadback = 4;

using gltest::Rec;

// The four words after the format begin the level counts, six in all, with one level in the first
// and none in the others. The size of that level follows as width, height and depth 1. Texture
// below builds the longer form with several levels.
Words
DefineSurface(uint32 id, uint32 flags, uint32 format, uint32 w, uint32 h)
{
   return Rec(2, {id, flags, format, 1, 0, 0, 0, 0, 0, w, h, 1});
}

// A vertex: clip-space position, colour, one texture coordinate pair.
struct Vertex {
   // The bytes go to the guest as they lie here, so the order and the float type are part of the
   // test data: position at byte 0, colour at 16, texture coordinates at 32, 40 bytes in all. The
   // offsets in VertexDecls must follow any change.
   float x, y, z, w;
   float r, g, b, a;
   float u, v;
};
const uint32 kStride = sizeof(Vertex);

// One vertex array. The types used here are 1 for two floats, 3 for four floats, 4 for a packed
// colour and 16 for four half floats; the usages are 0 for position, 5 for texture coordinates, 9
// for a pre-transformed position and 10 for colour.
struct Decl {
   uint32 type, usage, usageIndex, sid, offset, stride;
};
// One run of primitives. The count is of primitives, not vertices: a list (1) of n reads 3n
// vertices, a strip (5) or fan (6) of n reads n + 2. The index surface 0xFFFFFFFF means no
// indices, and the index offset is in bytes.
struct Range {
   uint32 prim, count, indexSid, indexOffset, indexStride, indexWidth;
   int32 bias;
};

// The declarations of Vertex in surface kVB.
std::vector<Decl>
VertexDecls(uint32 sid = kVB, bool tex = false)
{
   // Type 3 with usage 0 reads the position and with usage 10 the colour. Texture coordinates are
   // left out unless asked for, so untextured tests send two arrays.
   std::vector<Decl> d = {{3, 0, 0, sid, 0, kStride}, {3, 10, 0, sid, 16, kStride}};
   if (tex) {
      d.push_back({1, 5, 0, sid, 32, kStride});
   }
   return d;
}

// Both counts come from the vectors, so a body built here always agrees with its header; hostile
// tests that need lying counts call Rec directly. Nine words go out for a declaration and seven
// for a range, then the divisors, which have no count of their own.
Words
Draw(uint32 cid, const std::vector<Decl> &decls, const std::vector<Range> &ranges,
     const Words &divisors = {})
{
   Words w = {cid, (uint32)decls.size(), (uint32)ranges.size()};
   for (const auto &d : decls) {
      w.insert(w.end(), {d.type, 0, d.usage, d.usageIndex, d.sid, d.offset, d.stride, 0, 0});
   }
   for (const auto &r : ranges) {
      // The cast keeps the bit pattern of a negative bias: -1 travels as 0xFFFFFFFF.
      w.insert(w.end(), {r.prim, r.count, r.indexSid, r.indexOffset, r.indexStride,
                         r.indexWidth, (uint32)r.bias});
   }
   w.insert(w.end(), divisors.begin(), divisors.end());
   return Rec(25, w);
}

// Runs a command with the input on its stdin and returns its stdout. The input goes through a
// temporary file because popen gives a pipe in one direction. Any failure gives an empty or short
// string, which the caller recognises by its size.
std::string
Shell(const std::string &cmd, const std::string &input)
{
   // mkstemp writes the chosen name over the X characters, so this must be a writable array and
   // not a pointer to a literal.
   char path[] = "/tmp/gldrawXXXXXX";
   int fd = mkstemp(path);
   if (fd < 0) {
      return "";
   }
   // A partial write counts as failure, since half a scene would be invalid JSON. The file is
   // removed on this path as well as at the end.
   if (write(fd, input.data(), input.size()) != (ssize_t)input.size()) {
      close(fd);
      unlink(path);
      return "";
   }
   close(fd);
   std::string out;
   FILE *p = popen((cmd + " < " + path).c_str(), "r");
   if (p != nullptr) {
      char buf[65536];
      size_t n;
      // The output is binary, so it is appended by length; zero bytes inside it are kept.
      while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
         out.append(buf, n);
      }
      pclose(p);
   }
   unlink(path);
   return out;
}

// JSON of a list of numbers.
template <typename T>
std::string
List(const std::vector<T> &v)
{
   // std::to_string prints floats with six decimals, so 0.0353f becomes 0.035300. Integers print
   // exactly.
   std::string s = "[";
   for (size_t i = 0; i < v.size(); i++) {
      s += (i ? "," : "") + std::to_string(v[i]);
   }
   return s + "]";
}

// A scene draw for the rasteriser from the same vertices the guest uploads.
std::string
SceneDraw(const std::vector<Vertex> &vs, const std::string &prim, const std::vector<uint32> &idx,
          const std::string &state = "{}")
{
   // The three lists are built side by side with one entry per vertex, so an index means the same
   // vertex in each of them.
   std::string pos = "[", col = "[", tex = "[";
   for (size_t i = 0; i < vs.size(); i++) {
      const Vertex &v = vs[i];
      const char *sep = i ? "," : "";
      pos += sep + List(std::vector<float>{v.x, v.y, v.z, v.w});
      col += sep + List(std::vector<float>{v.r, v.g, v.b, v.a});
      tex += sep + List(std::vector<float>{v.u, v.v});
   }
   // The coordinates sit one list deeper than positions and colours: the outer list holds
   // coordinate sets, of which there is one. The state must already be valid JSON, as it is pasted
   // in unquoted.
   std::string s = "{\"positions\":" + pos + "],\"color0\":" + col + "],\"tex\":[" + tex +
                   "]],\"prim\":\"" + prim + "\",\"state\":" + state;
   // Without indices the key is left out altogether, so the rasteriser takes the vertices in
   // order.
   if (!idx.empty()) {
      s += ",\"indices\":" + List(idx);
   }
   return s + "}";
}

std::string
TextureJson(uint32 w, uint32 h, const std::vector<uint8> &bgra)
{
   // Integers rather than bytes, and red and blue swapped, because the surface holds B, G, R, A
   // and the rasteriser takes R, G, B, A. The byte count must be a multiple of 4, as the loop
   // reads whole texels.
   std::vector<int> rgba;
   for (size_t i = 0; i < bgra.size(); i += 4) {
      rgba.insert(rgba.end(), {bgra[i + 2], bgra[i + 1], bgra[i], bgra[i + 3]});
   }
   return "{\"size\":[" + std::to_string(w) + "," + std::to_string(h) + "],\"rgba\":" +
          List(rgba) + "}";
}

// Each test gets its own window and manager on the shared display. A test feeds device commands
// through replay_, draws into surface kRT and checks the result with Compare, which also needs the
// background last set by Clear.
class GLDrawFixture : public Powered {
public:
   static void SetUpTestSuite()
   {
      Powered::SetUpTestSuite();
      gltest::StartDisplay(gServer, gDpy, gParent);
   }

   // Nothing is closed between suites, so the display started above stays up for the next fixture.
   static void TearDownTestSuite() {}

   void SetUp() override
   {
      // Warned searches all the lines gathered so far, so those of an earlier test have to go
      // first.
      harness::ClearLines();
      ASSERT_NE(GLHostCreateWindow(&host_, gDpy, gParent, DefaultScreen(gDpy), TRUE, nullptr,
                                   TRUE),
                (Window)0);
      // The blob callback and both regions must be in place before Start, whose Clear already
      // uploads through the scratch region.
      replay_.blob = guestregions::Blob;
      // 8 MiB leaves room for the largest upload here, 65540 vertices of 40 bytes, which is
      // 2621600 bytes.
      gGuest[kScratch].assign(8u << 20, 0);
      gGuest[kReadback].assign(kW * kH * 4, 0);
      Start();
   }

   // A manager with context 1 drawing into a 64 x 64 colour target.
   void Start()
   {
      // Also called in the middle of a test after its manager was destroyed, so it refreshes both
      // m_ and c_. The order matters: the context is created before it is looked up, and the
      // target is defined before it is attached.
      m_ = GLManager_Create(nullptr, &host_);
      ASSERT_NE(m_, nullptr);
      Feed(Rec(0, {1}));
      Feed(DefineSurface(kRT, 0, 2, kW, kH));
      c_ = GLManagerLookupContext(m_, 1);
      ASSERT_NE(c_, nullptr);
      // Attaches the surface to context 1 as the colour target; the second word picks the
      // attachment, and the depth test uses 0 there for depth. The next record sets a viewport
      // over the whole target, so clip space maps onto all 64 x 64 pixels.
      Feed(Rec(8, {1, 2, kRT, 0, 0}));
      Feed(Rec(18, {1, 0, 0, kW, kH}));
      Clear(0xFF202020);
   }

   void TearDown() override
   {
      // The manager was created over host_, so it goes before the window that host_ describes.
      GLManager_Destroy(m_);
      GLHost_DestroyWindow(&host_);
   }

   size_t Feed(const Words &stream) { return replay_.Run(m_, stream); }

   // Bytes into a surface's image 0 through the scratch region, as a guest DMA.
   void Upload(uint32 sid, const void *bytes, uint32 length, uint32 w, uint32 h)
   {
      // Guards the memcpy below against running past the region. A failed assertion returns from
      // Upload alone; the caller carries on with a surface that was not filled.
      ASSERT_LE(length, gGuest[kScratch].size());
      memcpy(gGuest[kScratch].data(), bytes, length);
      // The rows are packed without padding. The seventh word gives the direction: 1 writes guest
      // memory to the surface, 2, as in Readback, the reverse. The box starts at the origin on
      // both sides.
      Feed(Rec(11, {kScratch, 0, 0, sid, 0, 0, 1, 1, 0, 0, 0, w, h, 1, 0, 0, 0}));
   }

   // A buffer surface holding the bytes; flags 4 keeps it in system memory.
   void Buffer(uint32 sid, const void *bytes, uint32 length, uint32 flags = 0)
   {
      // Format 37 is used as a row of bytes, so the width is the length in bytes and the height is
      // 1. Calling this again with the same id defines the surface anew, which the loops over
      // cases rely on to change their data.
      Feed(DefineSurface(sid, flags, 37, length, 1));
      Upload(sid, bytes, length, length, 1);
   }

   void Vertices(const std::vector<Vertex> &vs, uint32 flags = 0, uint32 sid = kVB)
   {
      Buffer(sid, vs.data(), (uint32)(vs.size() * sizeof(Vertex)), flags);
   }

   // Fills the target by an upload, not by a clear command, so it does not depend on any clear
   // path. The word 0xAARRGGBB lies in little-endian memory as B, G, R, A, the order of the
   // target.
   void Clear(uint32 argb)
   {
      std::vector<uint32> px(kW * kH, argb);
      Upload(kRT, px.data(), kW * kH * 4, kW, kH);
      // Compare gives this colour to the rasteriser as its background; filling the target any
      // other way would make the two images disagree.
      clear_ = argb;
   }

   // The render target as BGRA bytes, window row 0 first.
   std::vector<uint8> Readback()
   {
      // The upload record with direction 2. The region is exactly 64 * 64 * 4 = 16384 bytes, and a
      // copy is returned, so a later readback does not change an image already taken.
      Feed(Rec(11, {kReadback, 0, 0, kRT, 0, 0, 2, 1, 0, 0, 0, kW, kH, 1, 0, 0, 0}));
      return gGuest[kReadback];
   }

   // Pixels off by more than 1/255 in a channel against the rasteriser's image of the
   // draws, edges left out; *covered counts the compared pixels that the draws changed.
   size_t Compare(const std::vector<std::string> &draws, size_t *covered = nullptr)
   {
      // The stored 0xAARRGGBB becomes red, green, blue, alpha in 0..1: 0xFF202020 gives 32 / 255,
      // about 0.12549, three times and then 1.
      char clear[128];
      snprintf(clear, sizeof clear, "[%g,%g,%g,%g]", ((clear_ >> 16) & 0xFF) / 255.0,
               ((clear_ >> 8) & 0xFF) / 255.0, (clear_ & 0xFF) / 255.0, (clear_ >> 24) / 255.0);
      std::string scene = "{\"size\":[64,64],\"clear\":" + std::string(clear) + ",\"draws\":[";
      for (size_t i = 0; i < draws.size(); i++) {
         scene += (i ? "," : "") + draws[i];
      }
      scene += "]}";
      // The reply is 4096 RGBA pixels followed by 4096 edge flags of one byte, 20480 bytes in all.
      // Any other size means that the script failed.
      std::string out = Shell("/usr/bin/python3 " ZV_RASTER3D, scene);
      EXPECT_EQ(out.size(), kW * kH * 5u) << "the rasteriser gave no image";
      // With no image to compare, all 4096 pixels count as bad and *covered keeps the caller's
      // value. The return also keeps the loop from reading past a short reply.
      if (out.size() != kW * kH * 5u) {
         return kW * kH;
      }
      std::vector<uint8> got = Readback();
      size_t bad = 0, changed = 0;
      for (uint32 i = 0; i < kW * kH; i++) {
         // A flag other than 0 marks a pixel on a primitive edge, where the two rasterisers may
         // differ on coverage. It counts neither as bad nor as changed.
         if (out[kW * kH * 4 + i] != 0) {
            continue;
         }
         const uint8 *want = reinterpret_cast<const uint8 *>(out.data()) + i * 4;
         const uint8 *have = got.data() + i * 4;
         // The target holds B, G, R, A; this puts it in the order of the rasteriser's bytes.
         uint8 rgba[4] = {have[2], have[1], have[0], have[3]};
         bool off = false;
         // Alpha is left out unless a test asks for it.
         for (int ch = 0; ch < (compareAlpha_ ? 4 : 3); ch++) {
            off = off || abs((int)rgba[ch] - (int)want[ch]) > 1;
         }
         // The first five wrong pixels are reported with their colours; the rest only add to the
         // count, so a wholly wrong image does not flood the log.
         if (off && bad < 5) {
            ADD_FAILURE() << "pixel " << i % kW << "," << i / kW << " is " << (int)rgba[0] << ","
                          << (int)rgba[1] << "," << (int)rgba[2] << "," << (int)rgba[3]
                          << " not " << (int)want[0] << "," << (int)want[1] << ","
                          << (int)want[2] << "," << (int)want[3];
         }
         bad += off;
         uint32 bg = clear_;
         // Counted on the expected image, not the rendered one. Callers require a minimum so that
         // a result of 0 bad pixels cannot come from a scene that was empty or all edges. Alpha
         // does not count as a change.
         changed += want[0] != ((bg >> 16) & 0xFF) || want[1] != ((bg >> 8) & 0xFF) ||
                    want[2] != (bg & 0xFF);
      }
      if (covered != nullptr) {
         *covered = changed;
      }
      return bad;
   }

   // Looks for a substring in the lines since the last harness::ClearLines, so a loop that checks
   // each case must clear them in between.
   bool Warned(const std::string &what)
   {
      for (const auto &l : harness::Lines()) {
         if (l.find(what) != std::string::npos) {
            return true;
         }
      }
      return false;
   }

   GLHostContext host_ = {};
   GLManager *m_ = nullptr;
   // Borrowed from m_ and valid only as long as that manager; Start looks it up again for a new
   // one.
   ManagerContext *c_ = nullptr;
   GL3DReplay replay_;
   uint32 clear_ = 0;
   bool compareAlpha_ = false; // Compare checks the alpha channel too
};

// The constructor of this global runs before main, so the manager is installed before gtest runs
// the first test.
struct Installed {
   Installed() { GLManager_Install(); }
} gInstalled;

// Five vertices of distinct colours around a centre, for lists, strips and fans.
std::vector<Vertex>
Fan()
{
   // Vertex 0 is the centre of the fan. The colours differ at all five vertices, so under flat
   // shading the colour of a triangle shows which vertex supplied it. Vertices 0, 1 and 2 double
   // as the good triangle of the hostile tests.
   return {{-0.1f, -0.1f, 0, 1, 1, 0, 0, 1, 0, 0},  {0.8f, -0.7f, 0, 1, 0, 1, 0, 1, 1, 0},
           {0.9f, 0.6f, 0, 1, 0, 0, 1, 1, 1, 1},    {-0.5f, 0.85f, 0, 1, 1, 1, 0, 1, 0, 1},
           {-0.85f, -0.6f, 0, 1, 0, 1, 1, 1, 0, 0.5f}};
}

std::vector<uint8>
IndexBytes(const std::vector<uint32> &idx, uint32 width)
{
   // Keeps the low bytes of each index, so a value too big for the width is cut: 0x10001 at width
   // 2 would become 1. The width may be at most 4, the size of the source value.
   std::vector<uint8> b(idx.size() * width);
   for (size_t i = 0; i < idx.size(); i++) {
      memcpy(b.data() + i * width, &idx[i], width); // little-endian
   }
   return b;
}

// GL by default takes a triangle's flat colour from its last vertex, while the device takes it
// from an earlier one, so flat ranges are drawn with their vertices rotated. The case names show
// the order: (0,1,2) sent as (1,2,0) puts vertex 0 last and gives its colour.
TEST_F(GLDrawFixture, ListsStripsAndFansSmoothAndFlatMatchTheRasteriser)
{
   const std::vector<Vertex> vs = Fan();
   // The counts use up the vertices given: a fan or strip of 3 reads 5 vertices, and a list of 2
   // reads 6 indices. Both shading modes and the index widths 1, 2 and 4 each occur.
   struct Case {
      const char *what;
      uint32 prim, count;
      std::vector<uint32> idx; // empty: non-indexed
      uint32 width;
      bool flat;
      const char *rprim;
   } cases[] = {
      {"triangles", 1, 1, {}, 0, false, "triangles"},
      {"flat triangles (0,1,2) as (1,2,0)", 1, 1, {}, 0, true, "triangles"},
      {"byte indices", 1, 2, {0, 1, 2, 0, 3, 4}, 1, false, "triangles"},
      {"short indices, flat", 1, 2, {2, 3, 0, 4, 0, 1}, 2, true, "triangles"},
      {"int indices", 1, 1, {4, 2, 1}, 4, false, "triangles"},
      {"fan", 6, 3, {}, 0, false, "fan"},
      {"flat fan (2,0,1) (3,0,2) (4,0,3)", 6, 3, {}, 0, true, "fan"},
      {"flat strip", 5, 3, {}, 0, true, "strip"},
      {"flat indexed strip", 5, 3, {0, 4, 1, 3, 2}, 2, true, "strip"},
   };
   Vertices(vs);
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      Clear(0xFF202020);
      // Writing the array directly bypasses the command that would pass the state on, so GL's own
      // shade model is set to match. The manager's context must be current before that GL call.
      c_->renderState.renderStates[30] = c.flat ? 1 : 2;
      GLManager_MakeCurrent(m_, 1, TRUE);
      VMGL_glShadeModel(c.flat ? GL_FLAT : GL_SMOOTH);
      // This value says that the range has no indices; it stays for the cases whose index list is
      // empty.
      uint32 isid = 0xFFFFFFFF;
      if (!c.idx.empty()) {
         std::vector<uint8> b = IndexBytes(c.idx, c.width);
         Buffer(kIB, b.data(), (uint32)b.size());
         isid = kIB;
      }
      Feed(Draw(1, VertexDecls(), {{c.prim, c.count, isid, 0, c.width, c.width, 0}}));
      std::vector<uint32> ridx = c.idx;
      size_t covered = 0;
      EXPECT_EQ(Compare({SceneDraw(vs, c.rprim, ridx, c.flat ? "{\"flat\":true}" : "{}")},
                        &covered),
                0u);
      // Guards against a comparison that passes because there was nothing to see.
      EXPECT_GT(covered, 100u);
   }
   // The lines have gathered since SetUp, so this one check covers every case of the loop.
   EXPECT_TRUE(harness::Lines().empty() || !Warned("GLManagerDrawPrimitives3d"));
}

// Flat shading matters here, because it makes the manager build indices of its own, and those must
// be wide enough for a large vertex number.
TEST_F(GLDrawFixture, FlatRangesPastSixteenBitIndicesDrawTheirOwnVertices)
{
   // 65540 vertices: the triangle at 65537..65539 differs from the one at 1..3 that
   // 16-bit truncation would draw.
   std::vector<Vertex> vs(65540, Vertex{0, 0, 0, 1, 0, 0, 0, 1, 0, 0});
   const std::vector<Vertex> fan = Fan();
   // Truncated to 16 bits, 65537, 65538 and 65539 become 1, 2 and 3. Placing visible fan vertices
   // there makes such a mistake paint a different triangle instead of a degenerate one that shows
   // nothing.
   for (int i = 0; i < 4; i++) {
      vs[i] = fan[i];
   }
   vs[65537] = {-0.9f, -0.9f, 0, 1, 1, 0, 1, 1, 0, 0};
   vs[65538] = {0.9f, -0.9f, 0, 1, 0, 1, 0, 1, 0, 0};
   vs[65539] = {0.0f, 0.9f, 0, 1, 0, 0, 1, 1, 0, 0};
   Vertices(vs);
   c_->renderState.renderStates[30] = 1;
   GLManager_MakeCurrent(m_, 1, TRUE);
   VMGL_glShadeModel(GL_FLAT);
   std::vector<uint8> b = IndexBytes({65537, 65538, 65539}, 4);
   Buffer(kIB, b.data(), (uint32)b.size());
   Feed(Draw(1, VertexDecls(), {{1, 1, kIB, 0, 4, 4, 0}}));
   // The rasteriser gets the three vertices alone in the same order, so its flat colour still
   // comes from vertex 65537.
   std::vector<Vertex> three = {vs[65537], vs[65538], vs[65539]};
   size_t covered = 0;
   EXPECT_EQ(Compare({SceneDraw(three, "triangles", {}, "{\"flat\":true}")}, &covered), 0u);
   EXPECT_GT(covered, 1000u);
}

TEST_F(GLDrawFixture, BiasesMoveTheArraysAndIndicesBelowZeroAreSkipped)
{
   // Two triangles, the second three vertices on.
   std::vector<Vertex> vs = Fan();
   vs.resize(6);
   vs[3] = {-0.9f, 0.1f, 0, 1, 1, 1, 1, 1, 0, 0};
   vs[4] = {-0.1f, 0.1f, 0, 1, 1, 0, 1, 1, 0, 0};
   vs[5] = {-0.5f, 0.9f, 0, 1, 0, 1, 1, 1, 0, 0};
   Vertices(vs);
   std::vector<uint8> b = IndexBytes({0, 1, 2, 3, 4, 5}, 2);
   Buffer(kIB, b.data(), (uint32)b.size());
   // Same positive bias for both ranges; then a range whose index 0 minus 1 is below 0.
   Feed(Draw(1, VertexDecls(),
             {{1, 1, kIB, 0, 2, 2, 3}, {1, 1, 0xFFFFFFFF, 0, 0, 0, 3}, {1, 1, kIB, 0, 2, 2, -1}}));
   // The first range adds 3 to the indices 0, 1, 2, and the second, without indices, starts at
   // vertex 3; both give vertices 3, 4, 5. The third draws nothing, so a single triangle is
   // expected, and any trace of vertices 0 to 2 is a mismatch.
   std::vector<Vertex> second = {vs[3], vs[4], vs[5]};
   size_t covered = 0;
   EXPECT_EQ(Compare({SceneDraw(second, "triangles", {})}, &covered), 0u);
   EXPECT_GT(covered, 100u);
}

// Little-endian vertex bytes of any layout.
struct Bytes {
   std::vector<uint8> b;
   Bytes &F(float f) { return Put(&f, 4); }
   Bytes &U32(uint32 v) { return Put(&v, 4); }
   Bytes &U16(uint16 v) { return Put(&v, 2); }
   // Appends the bytes as they lie in host memory and returns the object, so that one vertex can
   // be written as a chain of calls. No padding is added: the stride in the declarations must
   // equal the sum of the pieces.
   Bytes &Put(const void *p, size_t n)
   {
      const uint8 *q = static_cast<const uint8 *>(p);
      b.insert(b.end(), q, q + n);
      return *this;
   }
};

// binary16 of a value it holds exactly (normal numbers and zero).
uint16
Half(float f)
{
   // The two formats bias their exponents by 127 and 15, so the exponent drops by 112, and the top
   // 10 of the 23 mantissa bits are kept. For -0.75f the sign is 0x8000, the exponent 126 becomes
   // 14 (0x3800) and the mantissa gives 0x200, together 0xBA00.
   uint32 u;
   memcpy(&u, &f, 4);
   uint32 sign = (u >> 16) & 0x8000, exp = (u >> 23) & 0xFF;
   // A zero has no exponent to move, and subtracting 112 would wrap around; just the sign is kept.
   if (exp == 0) {
      return (uint16)sign;
   }
   return (uint16)(sign | ((exp - 112) << 10) | ((u >> 13) & 0x3FF));
}

// Element types GL lacks go through converting views: pre-transformed positions,
// packed colours, half floats, and indices rebased by a negative bias.
TEST_F(GLDrawFixture, ConvertedElementsDrawLikeTheirFloatForms)
{
   // Each case stores one triangle in a layout GL cannot read as it is, and gives the rasteriser
   // the same values as plain floats. The triangle comes from the fan, moved to positions that
   // lose nothing as half floats.
   const std::vector<Vertex> fan = Fan();
   std::vector<Vertex> tri = {fan[0], fan[1], fan[2]};
   // Positions exact in half precision.
   tri[0].x = -0.75f, tri[0].y = -0.5f, tri[1].x = 0.875f, tri[1].y = -0.625f;
   tri[2].x = 0.25f, tri[2].y = 0.75f;
   std::vector<uint32> noIdx;
   struct Case {
      const char *what;
      Bytes bytes;
      std::vector<Decl> decls;
      std::string scene;
   };
   std::vector<Case> cases;
   {
      // Window positions with reciprocal w; colours interpolated with the perspective
      // the w's give (gently: pre-transformed pixel centres sit an eighth off).
      Case c{"pre-transformed positions", {}, {{3, 9, 0, kVB, 0, 32}, {3, 10, 0, kVB, 16, 32}}, ""};
      // Window coordinates have y growing downwards, so 57.25 lies near the bottom of the 64 rows.
      // The fourth value differs from vertex to vertex, so ignoring it would change how the
      // colours spread.
      const float px[3][4] = {{6.5f, 57.25f, 0.25f, 1.0f}, {59.75f, 50.5f, 0.5f, 0.8f},
                              {30.25f, 5.5f, 0.75f, 1.25f}};
      std::string pos = "[", col = "[";
      const float rgb[3][3] = {{0.5f, 0.4f, 0.6f}, {0.6f, 0.5f, 0.4f}, {0.4f, 0.6f, 0.5f}};
      for (int i = 0; i < 3; i++) {
         c.bytes.F(px[i][0]).F(px[i][1]).F(px[i][2]).F(px[i][3]);
         c.bytes.F(rgb[i][0]).F(rgb[i][1]).F(rgb[i][2]).F(1.0f);
         pos += std::string(i ? "," : "") + List(std::vector<float>(px[i], px[i] + 4));
         col += std::string(i ? "," : "") +
                List(std::vector<float>{rgb[i][0], rgb[i][1], rgb[i][2], 1.0f});
      }
      // The rasteriser is told that these are window positions; without that key they would be
      // taken as clip space.
      c.scene = "{\"space\":\"window\",\"positions\":" + pos + "],\"color0\":" + col + "]}";
      cases.push_back(c);
   }
   {
      Case c{"packed colours", {}, {{3, 0, 0, kVB, 0, 20}, {4, 10, 0, kVB, 16, 20}}, ""};
      std::vector<Vertex> want = tri;
      for (Vertex &v : want) {
         // The scene gets the colour after its rounding to bytes, so the loss is the same on both
         // sides. Vertex 1 has green 200 and not 255, vertex 2 has blue 127: the packed words are
         // 0xFF00C800 and 0xFF00007F. Unequal maxima make a swap of channels visible.
         uint8 r = (uint8)(v.r * 255), g = (uint8)(v.g * 200), b = (uint8)(v.b * 255 * 0.5);
         c.bytes.F(v.x).F(v.y).F(v.z).F(v.w).U32(0xFF000000u | r << 16 | g << 8 | b);
         v.r = r / 255.0f, v.g = g / 255.0f, v.b = b / 255.0f;
      }
      c.scene = SceneDraw(want, "triangles", noIdx);
      cases.push_back(c);
   }
   {
      Case c{"half-float positions", {}, {{16, 0, 0, kVB, 0, 24}, {3, 10, 0, kVB, 8, 24}}, ""};
      for (const Vertex &v : tri) {
         // Eight bytes of position, then sixteen of float colour, which makes the stride of 24 and
         // the colour offset of 8.
         c.bytes.U16(Half(v.x)).U16(Half(v.y)).U16(Half(v.z)).U16(Half(v.w));
         c.bytes.F(v.r).F(v.g).F(v.b).F(v.a);
      }
      c.scene = SceneDraw(tri, "triangles", noIdx);
      cases.push_back(c);
   }
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      Clear(0xFF202020);
      Buffer(kVB, c.bytes.b.data(), (uint32)c.bytes.b.size());
      Feed(Draw(1, c.decls, {{1, 1, 0xFFFFFFFF, 0, 0, 0, 0}}));
      size_t covered = 0;
      EXPECT_EQ(Compare({c.scene}, &covered), 0u);
      EXPECT_GT(covered, 300u);
   }

   // A negative bias: indices 3, 4, 5 less 3 draw vertices 0, 1, 2 through a rebased
   // copy of the index buffer; a second bias rebases that copy again.
   Clear(0xFF202020);
   // The buffer still holds the half-float layout of the last case, so the usual vertices are
   // uploaded again.
   Vertices(fan);
   std::vector<uint8> b = IndexBytes({3, 4, 5, 4, 5, 6}, 2);
   Buffer(kIB, b.data(), (uint32)b.size());
   Feed(Draw(1, VertexDecls(), {{1, 1, kIB, 0, 2, 2, -3}}));
   size_t covered = 0;
   EXPECT_EQ(Compare({SceneDraw(fan, "triangles", {0, 1, 2})}, &covered), 0u);
   EXPECT_GT(covered, 300u);
   Clear(0xFF202020);
   // An offset of 6 bytes skips three 2-byte indices, so 4, 5, 6 less 2 draw vertices 2, 3, 4. A
   // copy left at the earlier bias of -3 would give 1, 2, 3 instead.
   Feed(Draw(1, VertexDecls(), {{1, 1, kIB, 6, 2, 2, -2}}));
   EXPECT_EQ(Compare({SceneDraw(fan, "triangles", {2, 3, 4})}, &covered), 0u);
   EXPECT_GT(covered, 300u);
}

// Per-instance data: a vertex shader adds an offset that advances every second
// instance, so instances 0 and 2 take new values and 1 and 3 keep theirs.
TEST_F(GLDrawFixture, InstancesTakeTheirDataEveryStepInstances)
{
   // The offset is added by a vertex shader, so without shader support the rest of the test has no
   // meaning.
   ASSERT_TRUE(m_->shadersEnabled);
   // The position has w = 1 and the offsets have w = 0, so the sum keeps w at 1 and the offsets
   // move the triangle without scaling it.
   std::vector<uint32> vs = shadertest::Assemble(
      "vs_1_1\ndcl_position v0\ndcl_texcoord0 v1\ndcl_color v2\nadd oPos, v0, v1\n"
      "mov oD0, v2\n");
   ASSERT_FALSE(vs.empty());
   // The words are the context, the shader id 7, the shader type and the length of the code in
   // bytes, hence the times 4. The second record below then selects shader 7 for the context.
   Words define = {1, 7, 1, (uint32)(vs.size() * 4)};
   define.insert(define.end(), vs.begin(), vs.end());
   Feed(Rec(20, define));
   Feed(Rec(22, {1, 1, 7}));
   // Gentle colour slopes: the shader path's half-pixel offset moves samples a little.
   std::vector<Vertex> tri = {{-0.9f, -0.9f, 0, 1, 0.5f, 0.4f, 0.6f, 1, 0, 0},
                              {-0.3f, -0.9f, 0, 1, 0.6f, 0.5f, 0.4f, 1, 0, 0},
                              {-0.6f, -0.3f, 0, 1, 0.4f, 0.6f, 0.5f, 1, 0, 0}};
   Vertices(tri);
   // Offsets, one per two instances: the second moves the triangle right and up. Two
   // more follow that the four instances must not reach (right; up).
   Bytes offsets;
   // Four offsets of 16 bytes. Instances 0 and 1 take (0, 0), 2 and 3 take (1.1, 1.0). If the data
   // advanced with each instance, instances 2 and 3 would take (1.1, 0) and (0, 1.0) and paint
   // triangles that the scene does not have.
   offsets.F(0).F(0).F(0).F(0).F(1.1f).F(1.0f).F(0).F(0);
   offsets.F(1.1f).F(0).F(0).F(0).F(0).F(1.0f).F(0).F(0);
   Buffer(kVB + 2, offsets.b.data(), (uint32)offsets.b.size());
   std::vector<uint8> idx = IndexBytes({0, 1, 2}, 2);
   Buffer(kIB, idx.data(), (uint32)idx.size());
   std::vector<Decl> decls = {{3, 0, 0, kVB, 0, kStride}, {3, 5, 0, kVB + 2, 0, 16},
                              {3, 10, 0, kVB, 16, kStride}};
   // One divisor per declaration, in the same order. 0x40000000 with 4 marks ordinary vertex data
   // drawn four times; 0x80000000 with 2 marks per-instance data that moves on after two
   // instances. The middle one belongs to the offsets.
   Feed(Draw(1, decls, {{1, 1, kIB, 0, 2, 2, 0}},
             {0x40000000u | 4, 0x80000000u | 2, 0x40000000u | 4}));
   std::vector<Vertex> moved = tri;
   for (Vertex &v : moved) {
      v.x += 1.1f, v.y += 1.0f;
   }
   // Pairs of instances coincide, so the four of them show as two triangles, one in place and one
   // moved.
   size_t covered = 0;
   EXPECT_EQ(Compare({SceneDraw(tri, "triangles", {}), SceneDraw(moved, "triangles", {})},
                     &covered),
             0u);
   EXPECT_GT(covered, 200u);
   EXPECT_FALSE(Warned("GLShader: Failed"));
}

// The depth bias scales by the depth buffer's precision; without a depth buffer, or
// with both biases 0, no offset is set.
TEST_F(GLDrawFixture, DepthBiasScalesByTheDepthFormat)
{
   Vertices(Fan());
   auto units = [&] {
      GLManager_MakeCurrent(m_, 1, TRUE);
      // A start value that no expected result equals, so a query that writes nothing is noticed.
      GLfloat u = -1;
      VMGL_glGetFloatv(GL_POLYGON_OFFSET_UNITS, &u);
      return u;
   };
   // Render states travel as 32-bit words, so the floats are sent by their bit patterns: 1.0f is
   // 0x3F800000 and 0.5f is 0x3F000000.
   const float one = 1.0f, half = 0.5f;
   uint32 oneBits, halfBits;
   memcpy(&oneBits, &one, 4);
   memcpy(&halfBits, &half, 4);
   // No depth buffer: the draw sets nothing (the render state keeps what it sent).
   Feed(Rec(7, {1, 64, oneBits}));
   // Read after the render state record and before the draw, so the comparison shows the effect of
   // the draw alone.
   GLfloat before = units();
   Feed(Draw(1, VertexDecls(), {{1, 1, 0xFFFFFFFF, 0, 0, 0, 0}}));
   EXPECT_EQ(units(), before);
   struct Case {
      uint32 format;
      const char *name;
   } cases[] = {{8, "Z_D16"}, {9, "Z_D24S8"}, {7, "Z_D32"}};
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      Feed(DefineSurface(12, 0, c.format, kW, kH));
      // Attachment 0 is the depth buffer. The render states that follow are 63 for the slope
      // factor and 64 for the constant bias, which the draw turns into GL's factor and units.
      Feed(Rec(8, {1, 0, 12, 0, 0}));
      Feed(Rec(7, {1, 63, halfBits, 64, oneBits}));
      Feed(Draw(1, VertexDecls(), {{1, 1, 0xFFFFFFFF, 0, 0, 0, 0}}));
      // The scale of the format the framebuffer took, as GL reports it.
      GLManager_MakeCurrent(m_, 1, TRUE);
      // The driver may allocate another depth format than the one named, so the expected scale
      // comes from the buffer really attached, not from the surface format.
      GLint type = 0, name = 0;
      VMGL_glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT,
                                                 GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE, &type);
      VMGL_glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT,
                                                 GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME, &name);
      ASSERT_NE(type, GL_NONE);
      GLint format = 0;
      // The depth surface may be a renderbuffer or a texture, and each is queried for its internal
      // format in its own way.
      if (type == GL_RENDERBUFFER) {
         VMGL_glBindRenderbuffer(GL_RENDERBUFFER, (GLuint)name);
         VMGL_glGetRenderbufferParameteriv(GL_RENDERBUFFER, GL_RENDERBUFFER_INTERNAL_FORMAT,
                                           &format);
      } else {
         VMGL_glBindTexture(GL_TEXTURE_2D, (GLuint)name);
         VMGL_glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &format);
      }
      // With a bias of 1.0 the units equal the scale itself: 2 to the 15th for 16 bits, to the
      // 23rd for 24 and to the 31st for 32, half the number of depth steps in each case. Another
      // format leaves the bias unscaled.
      double scale = format == GL_DEPTH_COMPONENT16 || format == GL_DEPTH_COMPONENT ? 32768.0
                     : format == GL_DEPTH_COMPONENT24 || format == GL_DEPTH24_STENCIL8 ||
                             format == GL_DEPTH_STENCIL
                        ? 8388608.0
                     : format == GL_DEPTH_COMPONENT32 ? 2147483648.0
                                                      : 1.0;
      EXPECT_EQ(units(), (float)scale) << std::hex << format;
      GLfloat factor = 0;
      VMGL_glGetFloatv(GL_POLYGON_OFFSET_FACTOR, &factor);
      EXPECT_EQ(factor, 0.5f);
      // The surface id 0xFFFFFFFF detaches the depth buffer, so surface 12 can be defined anew in
      // the next format.
      Feed(Rec(8, {1, 0, 0xFFFFFFFF, 0, 0}));
   }
}

// Hostile bodies, each after a good range it must not stop (or before it): the body
// warns as listed or says nothing, the good triangle is drawn, and no sanitizer
// speaks.
TEST_F(GLDrawFixture, HostileBodiesWarnOrDrawNothingAndTheOtherRangesDraw)
{
   const std::vector<Vertex> vs = Fan();
   const std::vector<Vertex> good = {vs[0], vs[1], vs[2]};
   Vertices(vs, 4); // in system memory: GL reads host memory directly
   // The first three indices are the good triangle. The second three contain 65535, far beyond the
   // five vertices, so a range of two triangles has one bad half.
   std::vector<uint8> b = IndexBytes({0, 1, 2, 0xFFFF, 2, 1}, 2);
   Buffer(kIB, b.data(), (uint32)b.size(), 4);
   std::vector<uint8> big = IndexBytes({0, 1, 0xFFFFFFF0u}, 4);
   Buffer(kIB + 1, big.data(), (uint32)big.size(), 4);
   const Range ok = {1, 1, 0xFFFFFFFF, 0, 0, 0, 0};
   const std::vector<Decl> decls = VertexDecls();
   // The bad range goes first, so the good triangle appears only if the manager goes on after it.
   auto with = [&](Range bad) { return Draw(1, decls, {bad, ok}); };
   // The extra array is a second texture coordinate set that nothing reads, yet it must still be
   // checked.
   auto declsWith = [&](Decl extra) {
      std::vector<Decl> d = decls;
      d.push_back(extra);
      return d;
   };
   // Several numbers sit on an edge. 0x15555555 triangles need 0x3FFFFFFF vertices, which a signed
   // GL count holds; 0x55555555 need 0xFFFFFFFF, which it does not. The offset 0xFFFFFFFE plus 6
   // bytes of indices wraps to 4 in 32 bits and would seem to fit. 0x80000000 declarations of 36
   // bytes wrap to 0. A bad range costs itself; a bad declaration stops the whole draw.
   struct Case {
      const char *what;
      Words draw;
      const char *warning; // nullptr: none expected
      bool drawsGood;
      bool instanced = false;
   } cases[] = {
      {"declarations past the body", Rec(25, {1, 1000, 1, 3, 0, 0, 1}), "do not fit", false},
      {"counts whose byte size overflows 32 bits",
       Rec(25, {1, 0x80000000u, 0x80000000u, 0, 0, 0}), "do not fit", false},
      {"a short command", Rec(25, {1, 2}), "short command", false},
      {"an undefined context", Rec(25, {7, 0, 0}), "bad context id", false},
      {"vertices past a system-memory buffer", with({1, 2, 0xFFFFFFFF, 0, 0, 0, 0}), nullptr, true},
      {"a huge primitive count", with({1, 0x15555555, 0xFFFFFFFF, 0, 0, 0, 0}), nullptr, true},
      {"a primitive count past 32 bits of vertices", with({1, 0x55555555, 0xFFFFFFFF, 0, 0, 0, 0}),
       "more than GL", true},
      {"vertex counts past GL's", with({5, 0xFFFFFFF0u, 0xFFFFFFFF, 0, 0, 0, 0}), "more than GL",
       true},
      {"an index past the vertices", with({1, 2, kIB, 0, 2, 2, 0}), nullptr, true},
      {"a huge 32-bit index", with({1, 1, kIB + 1, 0, 4, 4, 0}), nullptr, true},
      {"a huge positive bias", with({1, 1, kIB, 0, 2, 2, 0x7FFFFFFF}), nullptr, true},
      {"the most negative bias", with({1, 1, kIB, 0, 2, 2, INT32_MIN}), nullptr, true},
      {"indices past the index surface", with({1, 4, kIB, 0, 2, 2, 0}), nullptr, true},
      {"an index offset past the surface", with({1, 1, kIB, 0xFFFFFFFE, 2, 2, 0}), nullptr, true},
      {"an undefined index surface", with({1, 1, 99, 0, 2, 2, 0}), nullptr, true},
      {"primitive type 0", with({0, 1, 0xFFFFFFFF, 0, 0, 0, 0}), "primitive type 0", true},
      {"primitive type 7", with({7, 1, 0xFFFFFFFF, 0, 0, 0, 0}), "primitive type 7", true},
      {"index width 3", with({1, 1, kIB, 0, 3, 3, 0}), "unsupported stride of 3", true},
      {"index width 0", with({1, 1, kIB, 0, 0, 0, 0}), "unsupported stride of 0", true},
      {"an index stride unlike the width", with({1, 1, kIB, 0, 4, 2, 0}), nullptr, true},
      {"an undefined vertex surface",
       Draw(1, declsWith({3, 5, 1, 77, 0, kStride}), {{1, 1, 0xFFFFFFFF, 0, 0, 0, 0}}), nullptr,
       false},
      {"a declaration offset past its surface",
       Draw(1, declsWith({3, 5, 1, kVB, 0xFFFFFFF0u, kStride}), {{1, 1, 0xFFFFFFFF, 0, 0, 0, 0}}),
       nullptr, false},
      {"a declaration stride of 4 GiB - 1",
       Draw(1, declsWith({3, 5, 1, kVB, 0, 0xFFFFFFFFu}), {{1, 1, 0xFFFFFFFF, 0, 0, 0, 0}}), nullptr,
       false},
      {"an element type past the table",
       Draw(1, declsWith({99, 5, 1, kVB, 0, kStride}), {{1, 1, 0xFFFFFFFF, 0, 0, 0, 0}}), nullptr,
       false},
      {"a huge instance count without per-instance data",
       Draw(1, decls, {{1, 1, kIB, 0, 2, 2, 0}}, {0x7FFFFFFFu, 0x40000000u | 3}), nullptr, true,
       true},
   };
   // Both shading modes run because flat ranges have their indices read and rewritten on the CPU,
   // where a bad index is followed by other code than in a smooth draw.
   for (bool flat : {false, true}) {
      c_->renderState.renderStates[30] = flat ? 1 : 2;
      GLManager_MakeCurrent(m_, 1, TRUE);
      VMGL_glShadeModel(flat ? GL_FLAT : GL_SMOOTH);
      for (const auto &c : cases) {
         if (flat && c.instanced) {
            continue; // instanced ranges are never rewritten: GL's own flat colour
         }
         SCOPED_TRACE(std::string(c.what) + (flat ? " (flat)" : ""));
         Clear(0xFF202020);
         // Without this a warning from an earlier body would satisfy, or break, the check for this
         // one.
         harness::ClearLines();
         Feed(c.draw);
         if (c.warning != nullptr) {
            EXPECT_TRUE(Warned(c.warning));
         } else {
            // The message is evaluated only on failure, when a line was found, so front() never
            // meets an empty list.
            EXPECT_FALSE(Warned("GLManagerDrawPrimitives3d")) << harness::Lines().front();
         }
         size_t covered = 0;
         if (c.drawsGood) {
            EXPECT_EQ(Compare({SceneDraw(good, "triangles", {}, flat ? "{\"flat\":true}" : "{}")},
                              &covered),
                      0u);
            EXPECT_GT(covered, 100u);
         } else {
            // With no draws the expected image is the plain background.
            EXPECT_EQ(Compare({}), 0u); // nothing drawn
         }
      }
   }
}


// The texture stages share the drawing fixture.
class GLTexStageFixture : public GLDrawFixture {
public:
   // A texture surface with random BGRA texels; returns them.
   std::vector<uint8> Texture(uint32 sid, uint32 w, uint32 h, uint32 seed, uint32 mipmaps = 1)
   {
      // The standard fixes this generator's output for a given seed, so the texels are the same on
      // each run, and different seeds give different textures.
      std::mt19937 rng(seed);
      std::vector<uint8> px(w * h * 4);
      for (auto &b : px) {
         b = (uint8)rng();
      }
      Words def = {sid, 0, 2, mipmaps, 0, 0, 0, 0, 0};
      for (uint32 l = 0; l < mipmaps; l++) {
         // Each level halves both sides but stops at 1: 8 x 8 with three levels gives 8, 4 and 2.
         // Only level 0 is uploaded below.
         def.insert(def.end(), {std::max(w >> l, 1u), std::max(h >> l, 1u), 1});
      }
      Feed(Rec(2, def));
      Upload(sid, px.data(), (uint32)px.size(), w, h);
      return px;
   }

   // Sends triples of stage, state and value for context 1. States 1 to 7 are the texture, the
   // colour operation with its two arguments, and the alpha operation with its two; 8 and 9 are
   // the address modes, 10 to 12 the filters, 13 the border colour and 14 the coordinate set.
   void Stage(uint32 stage, const std::vector<std::pair<uint32, uint32>> &states)
   {
      Words w = {1};
      for (const auto &st : states) {
         w.insert(w.end(), {stage, st.first, st.second});
      }
      Feed(Rec(12, w));
   }

   // A quad over the whole viewport, texture coordinates from 0.0353 (texel edges off
   // the pixel centres, where half-pixel conventions would decide) to `reach` further,
   // one colour.
   std::vector<Vertex> Quad(float reach, float r = 0.6f, float g = 0.3f, float b = 0.9f,
                            float a = 0.5f)
   {
      // Two triangles as a list, so a draw has a count of 2. A reach of 1 runs from 0.0353 to
      // 1.0353, just past the edge; 2.5 runs through two and a half repeats, which the address
      // mode tests need. The one colour keeps interpolation out of the result.
      const float o = 0.0353f, e = o + reach;
      return {{-1, -1, 0, 1, r, g, b, a, o, o}, {1, -1, 0, 1, r, g, b, a, e, o},
              {1, 1, 0, 1, r, g, b, a, e, e},   {-1, -1, 0, 1, r, g, b, a, o, o},
              {1, 1, 0, 1, r, g, b, a, e, e},   {-1, 1, 0, 1, r, g, b, a, o, e}};
   }

   // Reads the state that the last draw left on a unit. The unit stays active afterwards, and the
   // context is made current first because GL queries answer for the current one.
   GLint EnvOn(uint32 unit, GLenum pname)
   {
      GLManager_MakeCurrent(m_, 1, TRUE);
      VMGL_glActiveTexture(GL_TEXTURE0 + unit);
      // Not among the console's entry points: straight from the same library.
      using GetTexEnviv = void (*)(GLenum, GLenum, GLint *);
      // Looked up once and kept. RTLD_NOLOAD returns a handle to the library already in the
      // process instead of loading a second copy.
      static GetTexEnviv get = reinterpret_cast<GetTexEnviv>(
         dlsym(dlopen("libGL.so.1", RTLD_NOW | RTLD_NOLOAD), "glGetTexEnviv"));
      // Stays 0 if the function was not found, which matches none of the values the tests expect.
      GLint v = 0;
      if (get != nullptr) {
         get(GL_TEXTURE_ENV, pname, &v);
      }
      return v;
   }

   // Asks GL for a parameter of a surface's texture. The surface must exist, and the target must
   // be the one its texture was created with. The texture stays bound on the active unit.
   GLint ParamOf(uint32 sid, GLenum target, GLenum pname)
   {
      GLManager_MakeCurrent(m_, 1, TRUE);
      GLSurface *s = GLSurface_Lookup(m_, sid);
      VMGL_glBindTexture(target, s->texture);
      GLint v = 0;
      VMGL_glGetTexParameteriv(target, pname, &v);
      return v;
   }
};

const std::vector<std::pair<uint32, uint32>> kPointFilters = {{10, 0}, {11, 1}, {12, 1}};

TEST_F(GLTexStageFixture, EachCombinerOperationOverTwoTexturesMatchesTheRasteriser)
{
   // Different seeds, so a mix-up of the two textures changes the image.
   std::vector<uint8> a = Texture(30, 4, 4, 1), b = Texture(31, 4, 4, 2);
   const std::vector<Vertex> quad = Quad(1.0f);
   Vertices(quad);
   // Stage 0: texture times diffuse (alpha: texture); stage 1: the operation over
   // texture B and the current colour; stage 2 ends the cascade. Addressing stays at
   // its default, clamp.
   Stage(0, {{1, 30}, {2, 4}, {3, 4}, {4, 3}, {5, 2}, {6, 4}, {7, 3}, {10, 0}, {11, 1},
             {12, 1}});
   // Operation 1 disables a stage for colour and alpha.
   Stage(2, {{2, 1}, {5, 1}});
   // The bump-environment operation, 14, is not among these.
   const uint32 ops[] = {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15};
   for (uint32 op : ops) {
      SCOPED_TRACE("colour operation " + std::to_string(op));
      Clear(0xFF202020);
      // Argument 2 takes the current colour with its complement for op 7 (the
      // modifiers go through too).
      uint32 arg2 = op == 7 ? 0x22 : 2;
      // The arguments are 4 for the texture and 2 for the current colour, and 0x20 adds the
      // complement. The vertices carry a single coordinate set, so state 14 points this stage at
      // set 0.
      Stage(1, {{1, 31}, {2, op}, {3, 4}, {4, arg2}, {5, 4}, {6, 4}, {7, 2}, {10, 0},
                {11, 1}, {12, 1}, {14, 0}});
      Feed(Draw(1, VertexDecls(kVB, true), {{1, 2, 0xFFFFFFFF, 0, 0, 0, 0}}));
      std::string st = "{\"stages\":[{\"colorop\":4,\"colorarg1\":4,\"colorarg2\":3,"
                       "\"alphaop\":2,\"alphaarg1\":4,\"alphaarg2\":3,\"address\":[\"clamp\",\"clamp\"],"
                       "\"texture\":" +
                       TextureJson(4, 4, a) + "},{\"colorop\":" + std::to_string(op) +
                       ",\"colorarg1\":4,\"colorarg2\":" + std::to_string(arg2) +
                       ",\"alphaop\":4,\"alphaarg1\":4,\"alphaarg2\":2,\"texcoord\":0,"
                       "\"address\":[\"clamp\",\"clamp\"],"
                       "\"texture\":" + TextureJson(4, 4, b) + "},{\"colorop\":1}]}";
      size_t covered = 0;
      EXPECT_EQ(Compare({SceneDraw(quad, "triangles", {}, st)}, &covered), 0u);
      // The quad fills the target, so about half of its 4096 pixels is an easy minimum even with
      // the edges along the diagonal left out.
      EXPECT_GT(covered, 2000u);
      if (op == 3) {
         EXPECT_EQ(EnvOn(1, GL_SOURCE0_RGB), GL_PREVIOUS); // argument 2 comes first
         EXPECT_EQ(EnvOn(1, GL_SOURCE1_RGB), GL_TEXTURE);
      }
      // The factor of four is checked as GL state, because colours saturated at 1 could hide a
      // wrong scale in the image.
      if (op == 13) {
         EXPECT_EQ(EnvOn(1, GL_RGB_SCALE), 4);
      }
   }
}

// The dot product's alpha half: alpha operation 15 over texture B's and the current
// alpha beside each colour operation that has a four-term form, and the colour's dot
// product filling the alpha as well; alpha compared too.
TEST_F(GLTexStageFixture, TheDotProductsAlphaHalfBesideEachColourOperation)
{
   if (!m_->hasCombine4) {
      GTEST_SKIP() << "no GL_NV_texture_env_combine4 on this host";
   }
   std::vector<uint8> a = Texture(30, 4, 4, 5), b = Texture(31, 4, 4, 6);
   const std::vector<Vertex> quad = Quad(1.0f);
   Vertices(quad);
   Stage(0, {{1, 30}, {2, 4}, {3, 4}, {4, 3}, {5, 2}, {6, 4}, {7, 3}, {10, 0}, {11, 1},
             {12, 1}});
   Stage(2, {{2, 1}, {5, 1}});
   // Colour alone would not show a wrong alpha half, so Compare now checks the fourth channel as
   // well.
   compareAlpha_ = true;
   // The last two rows share the colour operation 15 and differ in the alpha operation, 15 against
   // 4, to see what the colour's dot product does to alpha in both.
   struct Case {
      uint32 colourOp, alphaOp;
   } cases[] = {{2, 15}, {3, 15}, {4, 15}, {5, 15}, {6, 15}, {8, 15}, {12, 15}, {15, 15},
                {15, 4}};
   for (const Case &k : cases) {
      SCOPED_TRACE("colour operation " + std::to_string(k.colourOp) + ", alpha operation " +
                   std::to_string(k.alphaOp));
      Clear(0xFF202020);
      Stage(1, {{1, 31}, {2, k.colourOp}, {3, 4}, {4, 2}, {5, k.alphaOp}, {6, 4}, {7, 2},
                {10, 0}, {11, 1}, {12, 1}, {14, 0}});
      Feed(Draw(1, VertexDecls(kVB, true), {{1, 2, 0xFFFFFFFF, 0, 0, 0, 0}}));
      std::string st = "{\"stages\":[{\"colorop\":4,\"colorarg1\":4,\"colorarg2\":3,"
                       "\"alphaop\":2,\"alphaarg1\":4,\"alphaarg2\":3,\"address\":[\"clamp\",\"clamp\"],"
                       "\"texture\":" +
                       TextureJson(4, 4, a) + "},{\"colorop\":" + std::to_string(k.colourOp) +
                       ",\"colorarg1\":4,\"colorarg2\":2,\"alphaop\":" +
                       std::to_string(k.alphaOp) + ",\"alphaarg1\":4,\"alphaarg2\":2,"
                       "\"texcoord\":0,\"address\":[\"clamp\",\"clamp\"],"
                       "\"texture\":" + TextureJson(4, 4, b) + "},{\"colorop\":1}]}";
      size_t covered = 0;
      EXPECT_EQ(Compare({SceneDraw(quad, "triangles", {}, st)}, &covered), 0u);
      EXPECT_GT(covered, 2000u);
   }
   compareAlpha_ = false;
}

TEST_F(GLTexStageFixture, StagesWithoutTexturesAndTheEndOfTheCascade)
{
   std::vector<uint8> a = Texture(30, 4, 4, 3);
   const std::vector<Vertex> quad = Quad(1.0f);
   Vertices(quad);
   // Stage 0 has no surface and reads the diffuse colour only: the black null texture
   // is bound rather than an unbound unit. Stage 1 is disabled, so stage 2 is off
   // whatever it asks.
   Stage(0, {{2, 2}, {3, 3}, {5, 2}, {6, 3}});
   // Stage 2 asks for a texture with a valid operation, so it would show if the disabled stage 1
   // did not end the cascade.
   Stage(1, {{2, 1}, {5, 1}});
   Stage(2, {{1, 30}, {2, 4}, {3, 4}, {4, 2}, {14, 0}});
   Feed(Draw(1, VertexDecls(kVB, true), {{1, 2, 0xFFFFFFFF, 0, 0, 0, 0}}));
   GLManager_MakeCurrent(m_, 1, TRUE);
   VMGL_glActiveTexture(GL_TEXTURE0);
   GLint bound = 0;
   VMGL_glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
   // The texture bound must be the manager's own null texture; GL's texture 0 would leave the unit
   // without an image and so switch texturing off there.
   EXPECT_EQ((GLuint)bound, GLManager_NullTexture(m_));
   EXPECT_TRUE(VMGL_glIsEnabled(GL_TEXTURE_2D));
   VMGL_glActiveTexture(GL_TEXTURE2);
   EXPECT_FALSE(VMGL_glIsEnabled(GL_TEXTURE_2D));
   size_t covered = 0;
   EXPECT_EQ(Compare({SceneDraw(quad, "triangles", {},
                                "{\"stages\":[{\"colorop\":2,\"colorarg1\":3,\"alphaop\":2,"
                                "\"alphaarg1\":3},{\"colorop\":1}]}")},
                     &covered),
             0u);
   EXPECT_GT(covered, 2000u);

   // The surface bound on stage 2 is destroyed: the next apply forgets it.
   Feed(Rec(3, {30}));
   // Destroying the surface just raises this flag. The stored texture id is reset to 0xFFFFFFFF
   // when the next draw applies all stages, and that draw clears the flag.
   EXPECT_TRUE(c_->restageAll);
   Feed(Draw(1, VertexDecls(kVB, true), {{1, 2, 0xFFFFFFFF, 0, 0, 0, 0}}));
   EXPECT_EQ(c_->renderState.stages[2][1], 0xFFFFFFFFu);
   EXPECT_FALSE(c_->restageAll);
}

TEST_F(GLTexStageFixture, AddressModesWithTheForcedClampForOddSizes)
{
   std::vector<uint8> pot = Texture(30, 4, 4, 4), npot = Texture(31, 3, 5, 5);
   // Coordinates up to about 2.5 leave the 0..1 range on two sides, so each address mode gives a
   // visibly different image.
   const std::vector<Vertex> quad = Quad(2.5f);
   Vertices(quad);
   struct Case {
      const char *what;
      uint32 sid, mode;
      const char *raster;
      GLint wrap;
   } cases[] = {
      {"wrap", 30, 1, "wrap", GL_REPEAT},
      {"mirror", 30, 2, "mirror", GL_MIRRORED_REPEAT},
      {"clamp", 30, 3, "clamp", GL_CLAMP_TO_EDGE},
      {"border", 30, 4, "border", GL_CLAMP_TO_BORDER},
      {"wrap on a 3x5 texture clamps", 31, 1, "clamp", GL_CLAMP_TO_EDGE},
      {"mirror on a 3x5 texture clamps", 31, 2, "clamp", GL_CLAMP_TO_EDGE},
   };
   // One stage is enough here; disabling the next one keeps the cascade to it.
   Stage(1, {{2, 1}, {5, 1}});
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      Clear(0xFF202020);
      // A mipmap filter is asked for too: odd sizes never take one.
      Stage(0, {{1, c.sid}, {2, 2}, {3, 4}, {5, 2}, {6, 4}, {8, c.mode}, {9, c.mode},
                {10, 1}, {11, 1}, {12, 1}, {13, 0xFF40C080}});
      Feed(Draw(1, VertexDecls(kVB, true), {{1, 2, 0xFFFFFFFF, 0, 0, 0, 0}}));
      EXPECT_EQ(ParamOf(c.sid, GL_TEXTURE_2D, GL_TEXTURE_WRAP_S), c.wrap);
      EXPECT_EQ(ParamOf(c.sid, GL_TEXTURE_2D, GL_TEXTURE_WRAP_T), c.wrap);
      // GL keeps these parameters in the texture object, so reading them by surface id shows what
      // the draw sent.
      EXPECT_EQ(ParamOf(c.sid, GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER),
                c.sid == 31 ? GL_NEAREST : GL_NEAREST_MIPMAP_NEAREST);
      bool odd = c.sid == 31;
      // The border colour 0xFF40C080 has the channels 64, 192 and 128, which over 255 are the
      // three fractions given to the rasteriser.
      std::string st = std::string("{\"stages\":[{\"colorop\":2,\"colorarg1\":4,\"alphaop\":2,"
                                   "\"alphaarg1\":4,\"address\":[\"") + c.raster + "\",\"" +
                       c.raster + "\"],\"border\":[0.25098,0.75294,0.50196,1],\"texture\":" +
                       TextureJson(odd ? 3 : 4, odd ? 5 : 4, odd ? npot : pot) +
                       "},{\"colorop\":1}]}";
      size_t covered = 0;
      EXPECT_EQ(Compare({SceneDraw(quad, "triangles", {}, st)}, &covered), 0u);
      EXPECT_GT(covered, 2000u);
   }

   // A host without textures of any size: the 3x5 texture is a rectangle, clamped and
   // without mipmaps all the same (its coordinates scaled to texels).
   GLManager_Destroy(m_);
   // The preference is process-wide, so it is switched back right after Start, before any
   // assertion can leave the test. The manager made in between keeps what it read.
   Preference_SetFromString("mks.gl.nonpow2=FALSE", TRUE);
   Start();
   Preference_SetFromString("mks.gl.nonpow2=TRUE", TRUE);
   // The surfaces went with the old manager, so the texture, the vertices and the stages are set
   // up again. The same seed gives the same texels.
   npot = Texture(31, 3, 5, 5);
   Vertices(quad);
   Stage(1, {{2, 1}, {5, 1}});
   Stage(0, {{1, 31}, {2, 2}, {3, 4}, {5, 2}, {6, 4}, {8, 1}, {9, 1}, {10, 1}, {11, 1},
             {12, 1}});
   Feed(Draw(1, VertexDecls(kVB, true), {{1, 2, 0xFFFFFFFF, 0, 0, 0, 0}}));
   // Fatal, because the queries below bind the texture to the rectangle target, which is an error
   // for a texture of another kind.
   ASSERT_EQ(GLSurface_Lookup(m_, 31)->target, (GLenum)GL_TEXTURE_RECTANGLE_ARB);
   EXPECT_EQ(ParamOf(31, GL_TEXTURE_RECTANGLE_ARB, GL_TEXTURE_WRAP_S), GL_CLAMP_TO_EDGE);
   EXPECT_EQ(ParamOf(31, GL_TEXTURE_RECTANGLE_ARB, GL_TEXTURE_MIN_FILTER), GL_NEAREST);
   std::string st = "{\"stages\":[{\"colorop\":2,\"colorarg1\":4,\"alphaop\":2,"
                    "\"alphaarg1\":4,\"address\":[\"clamp\",\"clamp\"],\"texture\":" +
                    TextureJson(3, 5, npot) + "},{\"colorop\":1}]}";
   size_t covered = 0;
   EXPECT_EQ(Compare({SceneDraw(quad, "triangles", {}, st)}, &covered), 0u);
   EXPECT_GT(covered, 2000u);
}

TEST_F(GLTexStageFixture, StateChangesMarkTheirBitsAndSendOnlyWhatChanged)
{
   // Three mipmap levels give the base level tests below a range to move in.
   Texture(30, 8, 8, 6, 3);
   struct Case {
      uint32 state, value, dirty;
   } cases[] = {
      {1, 30, 0x007},         {2, 4, 0x017},  {5, 4, 0x00F},  {3, 4, 0x013},
      {4, 4, 0x013},          {6, 4, 0x00B},  {7, 4, 0x00B},  {8, 1, 0x023},
      {9, 1, 0x023},          {24, 1, 0x023}, {10, 1, 0x043}, {11, 1, 0x043},
      {12, 1, 0x043},         {23, 0, 0x043}, {13, 7, 0x083}, {15, 0, 0x103},
      {16, 0, 0x203},         {21, 9, 0x803}, {22, 0, 0x803}, {14, 0, 0x003},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.state);
      Stage(0, {{c.state, c.value}});
      // The comparison is exact, so a bit left over from the row before would fail: the word
      // starts at 0 with each record. All rows carry 0x003, and each group of states adds its own,
      // such as 0x020 for addressing or 0x040 for filters.
      EXPECT_EQ(c_->stages.stageDirty[0], c.dirty);
   }
   // Past the stored stages and past the stage names nothing is marked or kept.
   uint32 stages = c_->renderState.numStages;
   // numStages is one past the last valid stage, so this is the first index that must be refused.
   Stage(stages, {{2, 4}});
   EXPECT_EQ(c_->stages.stageDirty[0], 0u);
   Stage(0, {{28, 5}});
   EXPECT_EQ(c_->stages.stageDirty[0], 0x003u);
   // Word 28 of a stage holds its GL target here, not a guest state, so the 5 sent above must not
   // replace it.
   EXPECT_EQ(c_->renderState.stages[0][28], (uint32)GL_TEXTURE_2D);
   // A stage after a bump-environment stage takes 0x404; the previous one its word.
   Stage(0, {{2, 14}});
   Stage(1, {{3, 4}});
   EXPECT_EQ(c_->stages.stageDirty[1], 0x415u);
   EXPECT_EQ(c_->stages.stageDirty[0], 0x415u);
   // Leaves the bump-environment operation again, so the checks below see an ordinary stage.
   Stage(0, {{2, 4}});

   // Maximum anisotropy 0 sends none; 4 does. The base level stops at the top level.
   Stage(0, {{23, 0}});
   // 1.0 is GL's default for this parameter, so reading it shows that the 0 was not passed on.
   float aniso = 0;
   GLManager_MakeCurrent(m_, 1, TRUE);
   VMGL_glBindTexture(GL_TEXTURE_2D, GLSurface_Lookup(m_, 30)->texture);
   VMGL_glGetTexParameterfv(GL_TEXTURE_2D, GL_TEXTURE_MAX_ANISOTROPY_EXT, &aniso);
   EXPECT_EQ(aniso, 1.0f);
   Stage(0, {{23, 4}});
   // Bound again before the query, as feeding a record may leave another texture bound.
   VMGL_glBindTexture(GL_TEXTURE_2D, GLSurface_Lookup(m_, 30)->texture);
   VMGL_glGetTexParameterfv(GL_TEXTURE_2D, GL_TEXTURE_MAX_ANISOTROPY_EXT, &aniso);
   EXPECT_EQ(aniso, 4.0f);
   GLint maxLevel = ParamOf(30, GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL);
   Stage(0, {{21, 1000000}});
   // A base level of a million is far past the top, and GL would treat such a texture as
   // incomplete; the top level itself is the limit.
   EXPECT_EQ(ParamOf(30, GL_TEXTURE_2D, GL_TEXTURE_BASE_LEVEL), maxLevel);
   Stage(0, {{21, 1}});
   EXPECT_EQ(ParamOf(30, GL_TEXTURE_2D, GL_TEXTURE_BASE_LEVEL), std::min(maxLevel, 1));

   // With every stage to be restaged, a change waits for the next draw.
   Stage(0, {{13, 0xFF000000}});
   c_->restageAll = TRUE;
   Stage(0, {{13, 0x80FF4000}});
   GLfloat border[4] = {};
   GLManager_MakeCurrent(m_, 1, TRUE);
   VMGL_glBindTexture(GL_TEXTURE_2D, GLSurface_Lookup(m_, 30)->texture);
   VMGL_glGetTexParameterfv(GL_TEXTURE_2D, GL_TEXTURE_BORDER_COLOR, border);
   // Red is still 0: the new colour has been stored but has not reached GL.
   EXPECT_EQ(border[0], 0.0f);
   Vertices(Quad(1.0f));
   Feed(Draw(1, VertexDecls(kVB, true), {{1, 2, 0xFFFFFFFF, 0, 0, 0, 0}}));
   EXPECT_FALSE(c_->restageAll);
   VMGL_glBindTexture(GL_TEXTURE_2D, GLSurface_Lookup(m_, 30)->texture);
   VMGL_glGetTexParameterfv(GL_TEXTURE_2D, GL_TEXTURE_BORDER_COLOR, border);
   // 0x80FF4000 unpacks to alpha 128, red 255, green 64 and blue 0, and GL takes the alpha last.
   EXPECT_FLOAT_EQ(border[0], 1.0f);
   EXPECT_FLOAT_EQ(border[1], 64 / 255.0f);
   EXPECT_FLOAT_EQ(border[2], 0.0f);
   EXPECT_FLOAT_EQ(border[3], 128 / 255.0f);
   EXPECT_EQ(GLManager_StageTarget(m_, 0), (GLenum)GL_TEXTURE_2D);
   EXPECT_EQ(GLManager_StageTarget(m_, 1), (GLenum)GL_TEXTURE_2D); // no surface
}

// Needs no manager or display, since the function works on plain memory.
TEST(GLDrawRebase, IndicesWrapAtTheirWidth)
{
   // The sums wrap at the index width: at width 1, 255 + 3 = 258 becomes 2, and at width 2, 0 - 1
   // becomes 0xFFFF. Adding INT32_MIN at width 4 flips the top bit, so 0x80000000 becomes 0.
   struct Case {
      uint32 width;
      int32 bias;
      std::vector<uint32> in, out;
   } cases[] = {
      {1, 3, {0, 250, 255}, {3, 253, 2}},
      {2, -1, {0, 1, 0xFFFF}, {0xFFFF, 0, 0xFFFE}},
      {4, INT32_MIN, {0, 0x80000000u, 0xFFFFFFFFu}, {0x80000000u, 0, 0x7FFFFFFFu}},
   };
   for (const auto &c : cases) {
      std::vector<uint8> src = IndexBytes(c.in, c.width);
      // The filler differs from zero, so bytes that were never written show up in the comparison.
      std::vector<uint8> dst(src.size(), 0xAA);
      GLDraw_RebaseIndices(src.data(), dst.data(), c.width, c.bias, (uint32)c.in.size());
      EXPECT_EQ(dst, IndexBytes(c.out, c.width)) << c.width;
      // In place, as the rebasing view does it.
      GLDraw_RebaseIndices(src.data(), src.data(), c.width, c.bias, (uint32)c.in.size());
      EXPECT_EQ(src, dst);
   }
   // Four indices of width 3 are 12 bytes. That width is not supported, and the destination must
   // keep its filler throughout.
   std::vector<uint8> untouched(12, 0x55), src(12, 1);
   GLDraw_RebaseIndices(src.data(), untouched.data(), 3, 1, 4);
   EXPECT_EQ(untouched, std::vector<uint8>(12, 0x55));
}

} // namespace
