/*
 * Tests of the guest-to-GL lookups, checked value by value against expected GL constants, with
 * inputs outside the known ranges among them. Lookups that depend on a host extension get their
 * answer through a fake query record installed with GLHost_SetQueries. Those cases run in a
 * process of their own, because an extension's answer is kept once asked and would leak from one
 * case into the next.
 */
#include <gtest/gtest.h>

#include <GL/gl.h>
#include <GL/glext.h>

#include <set>
#include <string>

#include "GLMap.h"
#include "glHost.h"
#include "freshProcess.h"
#include "logLines.h"

namespace {

struct Row { uint32 guest, gl; };

void
ExpectTable(uint32 (*fn)(uint32), std::initializer_list<Row> rows, const char *name)
{
   // EXPECT rather than ASSERT lets the remaining rows run after a mismatch; the table name and
   // guest value in the message identify the failing row.
   for (const Row &r : rows) {
      EXPECT_EQ(r.gl, fn(r.guest)) << name << " " << r.guest;
   }
}

TEST(GLMap, LookupTablesAndDefaults)
{
   // Known values are 1 to 8; 0, 9 and the largest uint32 must all land on GL_NEVER instead of
   // indexing outside a table.
   ExpectTable(GlMapCompareFunc, {{0, GL_NEVER}, {1, GL_NEVER}, {2, GL_LESS}, {3, GL_EQUAL},
               {4, GL_LEQUAL}, {5, GL_GREATER}, {6, GL_NOTEQUAL}, {7, GL_GEQUAL},
               {8, GL_ALWAYS}, {9, GL_NEVER}, {0xFFFFFFFF, GL_NEVER}}, "compare");
   ExpectTable(GlMapFillMode, {{0, GL_POINT}, {1, GL_POINT}, {2, GL_LINE}, {3, GL_FILL},
               {4, GL_POINT}}, "fill");
   ExpectTable(GlMapShadeMode, {{0, GL_FLAT}, {1, GL_FLAT}, {2, GL_SMOOTH}, {3, GL_SMOOTH},
               {4, GL_FLAT}}, "shade");
   // Guest value 1 gives 0xFFFFFFFF, which is no GL face, whereas the out-of-range 0 and 5 give
   // GL_FRONT.
   ExpectTable(GlMapFace, {{0, GL_FRONT}, {1, 0xFFFFFFFF}, {2, GL_FRONT}, {3, GL_BACK},
               {4, GL_FRONT_AND_BACK}, {5, GL_FRONT}}, "face");
   ExpectTable(GlMapBlendFactor, {{0, GL_ZERO}, {2, GL_ONE}, {5, GL_SRC_ALPHA},
               {11, GL_SRC_ALPHA_SATURATE}, {13, GL_ONE_MINUS_CONSTANT_COLOR},
               {14, GL_ZERO}}, "blend");
   ExpectTable(GlMapBlendEquation, {{0, GL_FUNC_ADD}, {3, GL_FUNC_REVERSE_SUBTRACT},
               {5, GL_MAX}, {6, GL_FUNC_ADD}}, "equation");
   ExpectTable(GlMapStencilOp, {{0, GL_KEEP}, {3, GL_REPLACE}, {8, GL_DECR_WRAP},
               {9, GL_KEEP}}, "stencil");
   // Only the low half selects: 0x0101 has a second byte and falls outside.
   ExpectTable(GlMapFogMode, {{0, GL_LINEAR}, {1, GL_EXP}, {2, GL_EXP2}, {3, GL_LINEAR},
               {4, GL_LINEAR}, {0x0101, GL_LINEAR}, {0x10001, GL_EXP}}, "fog");
   ExpectTable(GlMapTexFilter, {{0, GL_NEAREST}, {1, GL_NEAREST}, {2, GL_LINEAR},
               {7, GL_LINEAR}, {8, GL_NEAREST}}, "filter");
   // 0x24 selects the same source as 4: bit 0x20 plays no part here and only shows in the operand
   // lookup, tested below.
   ExpectTable(GlMapCombinerSource, {{0, GL_PREVIOUS}, {1, GL_CONSTANT}, {3, GL_PRIMARY_COLOR},
               {4, GL_TEXTURE}, {5, GL_PREVIOUS}, {0x24, GL_TEXTURE}}, "source");
   ExpectTable(GlMapMaterialSource, {{49, GL_DIFFUSE}, {50, GL_SPECULAR}, {51, GL_AMBIENT},
               {52, GL_EMISSION}}, "material");
   // Planes past the last clamp to GL_CLIP_PLANE5 rather than falling back to the first entry, as
   // the tables above do.
   ExpectTable(GlMapClipPlane, {{0, GL_CLIP_PLANE0}, {5, GL_CLIP_PLANE5},
               {6, GL_CLIP_PLANE5}, {0xFFFFFFFF, GL_CLIP_PLANE5}}, "clip");
}

TEST(GLMap, OperandsLightsAndWinding)
{
   // Bit 0x10 picks alpha and bit 0x20 the complement, so 0x30 with colour gives
   // GL_ONE_MINUS_SRC_ALPHA; the low digit, as in 0x13, is ignored. For alpha operands bit 0x10
   // changes nothing, since 0x00 and 0x10 both give GL_SRC_ALPHA.
   struct { uint32 arg; bool color; uint32 gl; } ops[] = {
      {0x00, true, GL_SRC_COLOR}, {0x13, true, GL_SRC_ALPHA},
      {0x20, true, GL_ONE_MINUS_SRC_COLOR}, {0x30, true, GL_ONE_MINUS_SRC_ALPHA},
      {0x40, true, GL_SRC_COLOR}, {0x00, false, GL_SRC_ALPHA}, {0x10, false, GL_SRC_ALPHA},
      {0x20, false, GL_ONE_MINUS_SRC_ALPHA}, {0x30, false, GL_ONE_MINUS_SRC_ALPHA},
      {0x50, false, GL_SRC_ALPHA},
   };
   for (auto &o : ops) {
      EXPECT_EQ(o.gl, GlMapCombinerOperand(o.arg, o.color)) << o.arg << " " << o.color;
   }
   // The second argument is the number of lights: with 8, indices 8 and 100 both clamp to light 7.
   EXPECT_EQ((uint32)GL_LIGHT0 + 3, GlMapLight(3, 8));
   EXPECT_EQ((uint32)GL_LIGHT0 + 7, GlMapLight(8, 8));
   EXPECT_EQ((uint32)GL_LIGHT0 + 7, GlMapLight(100, 8));
   // Winding 1 is clockwise only under coordinate type 2.
   struct { uint32 winding, coord, gl; } faces[] = {
      {1, 2, GL_CW}, {1, 1, GL_CCW}, {1, 0, GL_CCW}, {2, 2, GL_CCW}, {2, 1, GL_CW},
      {0, 2, GL_CW}, {3, 1, GL_CW},
   };
   for (auto &f : faces) {
      EXPECT_EQ(f.gl, GlMapFrontFace(f.winding, f.coord)) << f.winding << "/" << f.coord;
   }
}

TEST(GLMap, VertexTypesPrimitivesAndIndexWidths)
{
   // Types 4 and 5 are both four unsigned bytes and differ only in normalisation: a byte of 255
   // becomes 1.0 for type 4 and 255.0 for type 5.
   struct { uint32 type, gl, count; bool norm; } vt[] = {
      {0, GL_FLOAT, 1, false}, {3, GL_FLOAT, 4, false}, {4, GL_UNSIGNED_BYTE, 4, true},
      {5, GL_UNSIGNED_BYTE, 4, false}, {7, GL_SHORT, 4, false}, {9, GL_SHORT, 2, true},
      {12, GL_UNSIGNED_SHORT, 4, true}, {15, GL_HALF_FLOAT, 2, false},
      {16, GL_HALF_FLOAT, 4, false},
   };
   for (auto &v : vt) {
      const GlMapVertexTypeInfo *i = GlMapVertexType(v.type);
      // ASSERT is needed here because the following lines dereference the pointer.
      ASSERT_NE(nullptr, i) << v.type;
      EXPECT_EQ(v.gl, i->glType);
      EXPECT_EQ(v.count, i->count);
      EXPECT_EQ(v.norm, (bool)i->normalized);
   }
   // 13 and 14 lie inside the range of types but have no GL equivalent; 17 is the first past its
   // end.
   for (uint32 t : {13u, 14u, 17u, 0xFFFFFFFFu}) {
      EXPECT_EQ(nullptr, GlMapVertexType(t)) << t;
   }
   for (uint32 t = 0; t <= 16; t++) {
      if (const GlMapVertexTypeInfo *i = GlMapVertexType(t)) {
         EXPECT_GT(GlMapTypeSize(i->glType), 0u) << t;
      }
   }
   EXPECT_EQ(8u, GlMapTypeSize(GL_DOUBLE));
   EXPECT_EQ(2u, GlMapTypeSize(GL_HALF_FLOAT));

   // n counts primitives and verts the vertices they need: four separate triangles take 4 * 3 =
   // 12, a strip or fan 4 + 2 = 6, a line strip 4 + 1 = 5.
   struct { uint32 type, n, mode, verts; } prims[] = {
      {1, 4, GL_TRIANGLES, 12}, {2, 4, GL_POINTS, 4}, {3, 4, GL_LINES, 8},
      {4, 4, GL_LINE_STRIP, 5}, {5, 4, GL_TRIANGLE_STRIP, 6}, {6, 4, GL_TRIANGLE_FAN, 6},
   };
   for (auto &p : prims) {
      uint32 mode = 0, verts = 0;
      ASSERT_TRUE(GlMapPrimitive(p.type, p.n, &mode, &verts)) << p.type;
      EXPECT_EQ(p.mode, mode);
      EXPECT_EQ(p.verts, verts);
   }
   for (uint32 t : {0u, 7u, 0xFFFFFFFFu}) {
      uint32 mode = 77, verts = 77;
      EXPECT_FALSE(GlMapPrimitive(t, 4, &mode, &verts)) << t;
   }

   LogLines log;
   EXPECT_EQ((uint32)GL_UNSIGNED_BYTE, GlMapIndexType(1));
   EXPECT_EQ((uint32)GL_UNSIGNED_SHORT, GlMapIndexType(2));
   EXPECT_EQ((uint32)GL_UNSIGNED_INT, GlMapIndexType(4));
   // Checked before the bad widths, so the two warnings counted below can only come from 3 and 8.
   EXPECT_TRUE(LogLines::Warnings().empty());
   EXPECT_EQ(0u, GlMapIndexType(3));
   EXPECT_EQ(0u, GlMapIndexType(8));
   ASSERT_EQ(2u, LogLines::Warnings().size());
   EXPECT_EQ("Index buffer has unsupported stride of 3\n", LogLines::Warnings()[0]);
}

// The host GL as the loader's record shows it: a set of extension names and a count
// of how often it was asked.
struct HostShim {
   // Static members, because the query record holds plain function pointers that carry no object.
   static std::set<std::string> &Exts() { static std::set<std::string> s; return s; }
   static int &Asked() { static int n; return n; }
   // Counts the call even when the extension is absent, which lets a test tell a remembered answer
   // from a repeated question.
   static Bool Has(const char *e) { Asked()++; return Exts().count(e) != 0; }
};
// Lives at namespace scope because GLHost keeps only the pointer. The two null slots fall back to
// GLHost's defaults.
const GLHostQueries shimQueries = {"shim", HostShim::Has, nullptr, nullptr};

// The probes are asked once per process: each case runs in a new process of its own.
TEST(GLMap, MirrorClampMissingIsLoggedOnceAndFallsBack)
{
   freshprocess::Run([] {
      HostShim::Exts().clear();
      GLHost_SetQueries(&shimQueries);
      LogLines log;
      EXPECT_EQ((uint32)GL_CLAMP_TO_EDGE, GlMapTexAddress(0, FALSE));  // no probe yet
      EXPECT_EQ(0, HostShim::Asked());
      // The first lookup of mode 5 asks the host and logs the missing extension; the second must
      // do neither again, which the two counts at the end confirm.
      EXPECT_EQ((uint32)GL_MIRRORED_REPEAT, GlMapTexAddress(5, FALSE));
      EXPECT_EQ((uint32)GL_MIRRORED_REPEAT, GlMapTexAddress(5, FALSE));
      // The last row sets the flag, which turns mode 1 from GL_REPEAT into GL_CLAMP_TO_EDGE.
      struct { uint32 mode; Bool force; uint32 gl; } cases[] = {
         {1, FALSE, GL_REPEAT}, {2, FALSE, GL_MIRRORED_REPEAT}, {3, FALSE, GL_CLAMP_TO_EDGE},
         {4, FALSE, GL_CLAMP_TO_BORDER}, {6, FALSE, GL_CLAMP_TO_EDGE},
         {7, FALSE, GL_CLAMP_TO_EDGE}, {1, TRUE, GL_CLAMP_TO_EDGE},
      };
      for (auto &c : cases) {
         EXPECT_EQ(c.gl, GlMapTexAddress(c.mode, c.force)) << c.mode;
      }
      EXPECT_EQ(1, HostShim::Asked());
      EXPECT_EQ(1, LogLines::Count(LogLines::Logs(),
                                     "GlMapTexAddress: GL_EXT_texture_mirror_clamp is not "
                                     "supported. \n"));
      GLHost_SetQueries(nullptr);
   });
}

TEST(GLMap, MirrorClampAndTexgenReflectionPresent)
{
   freshprocess::Run([] {
      HostShim::Exts() = {"GL_EXT_texture_mirror_clamp", "GL_NV_texgen_reflection"};
      GLHost_SetQueries(&shimQueries);
      LogLines log;
      EXPECT_EQ((uint32)GL_MIRROR_CLAMP_TO_EDGE_EXT, GlMapTexAddress(5, FALSE));
      EXPECT_TRUE(LogLines::Logs().empty());
      ExpectTable(GlMapTexGen, {{0, 0}, {1, GL_EYE_LINEAR}, {2, GL_NORMAL_MAP},
                  {3, GL_REFLECTION_MAP}, {4, GL_SPHERE_MAP}, {5, 0}}, "texgen");
      // One question for each extension: texgen modes 2 and 3 both depend on
      // GL_NV_texgen_reflection but share a single answer.
      EXPECT_EQ(2, HostShim::Asked());
      GLHost_SetQueries(nullptr);
   });
}

TEST(GLMap, TexgenWithoutReflectionFallsBackToEyeLinear)
{
   freshprocess::Run([] {
      // No loader record at all: the default answer is "no extension".
      ExpectTable(GlMapTexGen, {{1, GL_EYE_LINEAR}, {2, GL_EYE_LINEAR}, {3, GL_EYE_LINEAR},
                  {4, GL_SPHERE_MAP}}, "texgen");
   });
}

}  // namespace
