/*
 * Checks the GLSL that the translator makes from Direct3D shader token streams, mostly by
 * searching for expected pieces of text. Short assembly sources are turned into tokens and
 * translated; the result carries a header, a helper text and tables of declarations and constants,
 * from which a main function is then built for a given link part. Other tests feed in broken or
 * shortened streams and count the warnings, or hand complete programs to an external compiler. Two
 * pieces of state last for the whole process: the renderer quirk, which changes later
 * translations, and the body template of main, whose tests therefore run in processes of their
 * own.
 */
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <string>
#include <vector>

#include "GLShaderTrans.h"
#include "glHost.h"
#include "freshProcess.h"
#include "logLines.h"
#include "preference.h"
#include "shaderHarness.h"

using namespace shadertest;

namespace {

// A plain function, so that EXPECT_PRED2 can call it and print both strings when the piece is not
// found.
bool
Has(const std::string &text, const std::string &part)
{
   return text.find(part) != std::string::npos;
}

// Builds main for a translation made with the default capabilities, from its version, declarations
// and constants. The link part carries what the shader itself cannot know, such as the vertex
// declaration, boolean values and the other stage's outputs, so one translation can be tried with
// several parts.
std::string
Main(const Translated &t, const GLShaderLinkPart &part, float gamma = 1.0f,
     bool fixedFragment = false)
{
   GLShaderTransCaps caps = DefaultCaps();
   return Take(GLShaderTrans_BuildMain(&caps, t.r.version, &t.r.decls, &t.r.consts, &part,
                                       gamma, fixedFragment));
}

// The expected texts fix the register numbering. Vertex output oT0 is O[4], so oT2 is O[6]; oPts
// is O[1], and oFog is the w of O[3], which oD1 also uses. Pixel input t0 is V[2], so t3 is V[5].
// A swizzled operand is wrapped in ID(), a plain one is not.
TEST(GLShaderTrans, GoldenTexts)
{
   struct Case {
      const char *src;
      const char *want;  // a part of the helper text
   } cases[] = {
      {"vs_1_1\nadd r0.xy, v0, c1\n", "R[0].xy=ADD(V[0],C[1]).xy;"},
      {"vs_2_0\nmova a0.y, c0.x\nmov r0, c[5+a0.y]\n", "R[0]=(C[5+A[0].y]);"},
      {"vs_1_1\nmov a0.x, c0.x\nmov r0, c[5+a0.x]\n", "R[0]=(C[5+A[0].x]);"},
      {"vs_1_1\nmov a0.x, c0.x\n", "A[0].x=MOVA(ID(C[0].xxxx)).x;"},
      {"vs_1_1\nmov oFog, r0.x\n", "O[3].w=(ID(R[0].xxxx)).w;"},
      {"vs_1_1\nmov r0, c3.yzwx\n", "R[0]=(ID(C[3].yzwx));"},
      {"vs_1_1\nm4x4 r0, v0, c10\n", "R[0]=M4x4(V[0],C[10],C[11],C[12],C[13]);"},
      {"vs_1_1\nmov oD1, v0\nmov oT2.xy, v0\nmov oPts, v0.x\n",
       "O[3]=(V[0]);O[6].xy=(V[0]).xy;O[1]=(ID(V[0].xxxx));"},
      // Pixel 1.x: temporary 0 is colour output 0, temporary 1 is R[0].
      {"ps_1_1\nmov r0, r1\n", "O[1]=(R[0]);"},
      {"ps_1_1\ntex t0\nmov r0, t0\n", "V[2]=sampler0_fn(TEXLD(S0,V[2]));O[1]=(V[2]);"},
      {"ps_1_1\ntex t0\ntexbem t1, t0\nmov r0, t1\n",
       "{vec4 t=vec4(BEM(V[3],V[2],BumpEnvMat[1]),0.0,1.0);V[3]=sampler1_fn(TEXLD(S1,t));}"},
      {"ps_1_4\ntexld r2, t0\n", "R[1]=sampler2_fn(TEXLD(S2,V[2]));"},
      {"ps_2_0\ndcl t3\nmov r0, t3\n", "R[0]=(V[5]);"},
      {"ps_2_0\ndcl_2d s1\ntexld r0, t0, s1\n", "R[0]=sampler1_fn(TEXLD(S1,V[2]));"},
      {"ps_2_0\ndcl_2d s1\ntexldp r0, t0, s1.xxyz\n",
       "R[0]=sampler1_fn(TEXLDP(S1,V[2])).xxyz;"},
      // Saturate, shift and predicate, in that order.
      {"vs_3_0\n(p0) add_sat_x2 r0.xy, r1, r2\n",
       "R[0].xy=Pred(R[0],P[0],(clamp(ADD(R[1],R[2]),0.0,1.0)*2.0)).xy;"},
      {"vs_3_0\n(!p0) mov_d8 r0, r1\n", "R[0]=Pred(R[0],not(P[0]),((R[1])/8.0));"},
      {"ps_2_0\nmov r0, -r1_abs\nmov r0, r1_dz\nmov r0, 1-r1\n",
       "R[0]=(-abs(R[1]));R[0]=(DIVZ(R[1]));R[0]=((vec4(1.0)-R[1]));"},
      {"ps_2_0\nif b2\nmov r0, c0\nelse\nmov r0, c1\nendif\n",
       "\n#ifdef PFB2\nR[0]=(FC[0]);\n#else\nR[0]=(FC[1]);\n#endif\n"},
      {"vs_2_0\nif b1.x\nmov r0, c0\nendif\n", "\n#ifdef PB1.x"},
      {"vs_3_0\nifc_lt r0.x, c0.y\nbreakc_ge r0, r1\nendif\n",
       "if(all(lessThan(ID(R[0].xxxx),ID(C[0].yyyy)))){if(all(greaterThanEqual(R[0],R[1])))"
       "{break;};}"},
      // An else with no if and an end-loop inside an if emit nothing.
      {"vs_2_0\nelse\nif b0\nendloop\nendif\n", "{\n#ifdef PB0\n\n#endif\n}"},
      {"vs_2_0\ncall l1\nret\nlabel l1\nret\n",
       "void shader_fn(int aL){shader_fn1(aL);}void shader_fn1(int aL){}"},
      {"vs_2_0\nsetp_ne p0, r0, c0\nsetp p0, r0, c0\n", "P[0]=notEqual(R[0],C[0]);P[0]=;"},
   };
   for (const Case &c : cases) {
      Translated t(Assemble(c.src));
      ASSERT_TRUE(t.ok) << c.src;
      // Searches for a part of the helper, since functions needed by the operations come before
      // the body in the same text.
      EXPECT_PRED2(Has, std::string(t.r.helper), c.want) << c.src;
   }
}

TEST(GLShaderTrans, MoveToPositionNeedsNoHelper)
{
   Translated t(Assemble("vs_1_1\ndcl_position v0\nmov oPos, v0\n"));
   ASSERT_TRUE(t.ok);
   // Compared whole rather than searched, so that a helper function or declaration the shader does
   // not need would fail the test.
   EXPECT_STREQ("void shader_fn(int aL){O[0]=(V[0]);}", t.r.helper);
   EXPECT_STREQ("ivec4 A[1];uniform mat4 PositionXForm;vec4 V[16],O[12],R[32];"
                "void shader_fn(int aL);", t.r.header);
   // The position output is recorded, and main links it to the fixed output.
   ASSERT_EQ(1u, t.r.decls.outputs[0].numElements);
   GLShaderLinkPart part = VertexPartFor(t.r);
   std::string m = Main(t, part);
   EXPECT_PRED2(Has, m, "attribute vec4 Position0;");
   // The order matters: gl_Position gets a default, then the shader's output, and the transform
   // comes last so that it acts on the final value.
   EXPECT_PRED2(Has, m, "V[0]=vec4(Position0.x,Position0.y,Position0.z,Position0.w);"
                        "shader_fn(0);gl_Position=vec4(0.0,0.0,0.0,1.0);gl_Position=O[0];"
                        "gl_Position=PositionXForm*gl_Position;}");
}

TEST(GLShaderTrans, HelpersIdentityAndHeaderDeclarations)
{
   // Integer i1 has a definition and becomes a constant, while i2 has none and becomes a uniform.
   // The operands of LRP are turned round for mix: weights 0.25 with 0.8 and 0.4 give mix(0.4,
   // 0.8, 0.25) = 0.5.
   Translated t(Assemble("vs_2_0\ndefi i1, 1, 2, 3, 4\nrep i1\nrep i2\nendrep\nendrep\n"
                         "mov r0, c3.yzwx\nif b0.x\nendif\nlrp r1, r0, r0, r0\n"));
   ASSERT_TRUE(t.ok);
   std::string h = t.r.header, hp = t.r.helper;
   EXPECT_PRED2(Has, h, "ivec4 A[1];bvec4 P[1];uniform mat4 PositionXForm;");
   EXPECT_PRED2(Has, h, "const ivec4 I1=ivec4(1,2,3,4);uniform ivec4 I2;");
   EXPECT_PRED2(Has, hp, "vec4 LRP(vec4 v0,vec4 v1,vec4 v2){return mix(v2, v1, v0);}");
   EXPECT_PRED2(Has, hp, "vec4 ID(vec4 x){return x;}ivec4 ID(ivec4 x){return x;}"
                         "bvec4 ID(bvec4 x){return x;}void shader_fn(");
   EXPECT_PRED2(Has, hp, "#ifdef PB0.x");  // a swizzled boolean is not wrapped

   // A 2.0 pixel shader gets neither the address register nor PositionXForm. The _dw modifier
   // divides by w and leaves 1 in the last two components: (2, 4, 6, 2) becomes (1, 2, 1, 1).
   Translated p(Assemble("ps_2_0\nmov r0, r0_dw\n"));
   EXPECT_STREQ("bvec4 P[1];vec4 V[16],O[12],R[32];void shader_fn(int aL);", p.r.header);
   EXPECT_PRED2(Has, std::string(p.r.helper), "vec4 DIVW(vec4 v){return v.xyww/v.w;}");
   // The bump uniforms are declared for this version even though the shader does no bump mapping.
   Translated q(Assemble("ps_1_3\nmov r0, v0\n"));
   EXPECT_PRED2(Has, std::string(q.r.header),
                "uniform mat2 BumpEnvMat[16];uniform float BumpEnvLOffset[16];"
                "uniform float BumpEnvLScale[16];vec4 V[16]");
   // Bump mapping without a plain texture load still brings the lookup overloads.
   Translated bem(Assemble("ps_1_1\ntexbem t1, t0\nmov r0, t1\n"));
   EXPECT_PRED2(Has, std::string(bem.r.helper), "vec4 TEXLD(sampler2D s,vec4 t)");
   Translated fi(Assemble("ps_2_0\nrep i2\nendrep\n"));
   EXPECT_PRED2(Has, std::string(fi.r.header), "uniform ivec4 FI2;");
   // LOGP and EXPP take their text by version.
   Translated v1(Assemble("vs_1_1\nlogp r0, r1\n")), v3(Assemble("vs_3_0\nlogp r0, r1\n"));
   // In 1.1 logp yields several different components, so its function keeps the logarithm in a
   // local; from the 3.0 text all four components get the same value, 3 for w = 8.
   EXPECT_PRED2(Has, std::string(v1.r.helper), "float lg2=log2(f)");
   EXPECT_PRED2(Has, std::string(v3.r.helper), "vec4 LOGP(vec4 v){return vec4(log2(abs(v.w)));}");
}

TEST(GLShaderTrans, ConstantsAndBooleansInMain)
{
   Translated t(Assemble("vs_1_1\nmov a0.x, c0.x\nmov r0, c[5+a0.x]\nmov r1, c40\n"));
   ASSERT_TRUE(t.ok);
   EXPECT_TRUE(t.r.consts.floatRelative);
   GLShaderLinkPart part = {};
   // The array must hold the highest register named, so c40 gives 41 entries. With relative
   // addressing it also grows to the link part's count, here 96.
   EXPECT_PRED2(Has, Main(t, part), "uniform vec4 C[41];");
   part.numFloatRegs[1] = 96;
   EXPECT_PRED2(Has, Main(t, part), "uniform vec4 C[96];");
   Translated small(Assemble("vs_2_0\nmova a0.y, c0.x\nmov r0, c[5+a0.y]\n"));
   // Back to zero to show the lower limit: this shader names nothing above c5, yet relative
   // addressing still gives it 16 entries.
   part.numFloatRegs[1] = 0;
   EXPECT_PRED2(Has, Main(small, part), "uniform vec4 C[16];");

   // Here b3 is defined in the shader, while b2 and b4 take their values from the link part. The
   // macro is emitted only for a true value, because an if on a boolean is translated to #ifdef
   // PFB2 and not to a test of the constant.
   Translated p(Assemble("ps_2_0\ndefb b3, true\nif b2\nendif\nif b3\nendif\nif b4\nendif\n"));
   GLShaderLinkPart pp = {};
   pp.fixedInput = TRUE;
   std::string off = Main(p, pp);
   EXPECT_PRED2(Has, off, "const bool FB2=false;const bool FB3=true;\n#define PFB3\n"
                          "const bool FB4=false;");
   // Bit n of the mask is boolean n, so this sets b2 and b3. The latter was already true from its
   // definition.
   pp.boolMask[2] = 1u << 2 | 1u << 3;
   std::string on = Main(p, pp);
   EXPECT_PRED2(Has, on, "const bool FB2=true;\n#define PFB2\nconst bool FB3=true;");
}

TEST(GLShaderTrans, LinkageTexts)
{
   // Fog shares O[3].w; with no pixel shader it is inverted for the fixed fragment stage.
   Translated fog(Assemble("vs_1_1\nmov oFog, r0.x\nmov oT1.xy, r0\n"));
   GLShaderLinkPart part = {};
   // The shader writes only x and y of oT1, so the whole coordinate gets a default first and z and
   // w are not left undefined.
   EXPECT_PRED2(Has, Main(fog, part), "gl_TexCoord[1]=vec4(0.0,0.0,0.0,1.0);"
                                      "gl_FogFragCoord=O[3].w;gl_TexCoord[1].xy=O[5].xy;");
   // An output of 0.25 reaches the fixed stage as 0.75.
   EXPECT_PRED2(Has, Main(fog, part, 1.0f, true),
                "gl_FogFragCoord=1.0-clamp(O[3].w, 0.0, 1.0);");

   // An input whose usage the declaration lacks stays at (0, 0, 0, 1); a colour element
   // is swapped, and a short element drops its highest components.
   Translated in(Assemble("vs_1_1\ndcl_position v0\ndcl_normal v1\ndcl_color v2\n"
                          "dcl_texcoord0 v3\nmov oPos, v0\nmov oD0, v2\nmov oT0, v3\n"
                          "mov r0, v1\n"));
   GLShaderLinkPart decl = {};
   // In these elements the first number is the component type and the third the usage. Inputs are
   // matched by usage, not by position: the third element feeds v3 because both are texture
   // coordinate 0. Type 1 has two components, so z and w become 0 and 1, and type 4 is the packed
   // colour that needs .zyxw.
   decl.numElements = 3;
   decl.elements[0] = {3, 0, 0, 0};
   decl.elements[1] = {4, 0, 10, 0};
   decl.elements[2] = {1, 0, 5, 0};
   std::string m = Main(in, decl);
   // The shader declares a normal but the vertex declaration has none, so no assignment to V[1]
   // may appear.
   EXPECT_FALSE(Has(m, "V[1]="));
   EXPECT_PRED2(Has, m, "V[2]=vec4(Color0.x,Color0.y,Color0.z,Color0.w).zyxw;");
   EXPECT_PRED2(Has, m, "V[3]=vec4(TexCoord0.x,TexCoord0.y,0.0,1.0);");

   // Pixel inputs from the fixed outputs, outputs with gamma.
   Translated ps(Assemble("ps_2_0\ndcl t3\ndcl v1\nmov r0, t3\nadd oC0, r0, v1\n"
                          "mov oDepth, r0.x\n"));
   // Declaring t3 fills input 5, because texture coordinates start at V[2]; the recorded usage is
   // 5 with index 3.
   ASSERT_EQ(1u, ps.r.decls.inputs[5].numElements);
   EXPECT_EQ(5u, ps.r.decls.inputs[5].elements[0].usage);
   EXPECT_EQ(3u, ps.r.decls.inputs[5].elements[0].usageIndex);
   GLShaderLinkPart pp = {};
   pp.fixedInput = TRUE;
   std::string pm = Main(ps, pp, 2.2f);
   EXPECT_PRED2(Has, pm, "V[1]=gl_SecondaryColor;V[5]=gl_TexCoord[3];");
   // The colour is clamped before pow, whose result is undefined for a negative base. Output uses
   // the exponent 1/2.2, the inverse of the 2.2 that the sampler functions apply on reading.
   EXPECT_PRED2(Has, pm, "gl_FragDepth=O[0].x;O[1].rgb=pow(clamp(O[1].rgb,vec3(0.0),"
                         "vec3(1.0)),vec3(1.0/2.200000));gl_FragData[0]=O[1];");

   // A vertex shader 3.0 output with usage 5 index 3 in register 6 links through VO6.
   Translated vs3(AssembleFile(CorpusDir() + "/sm3_pair_vs.asm"));
   Translated ps3(AssembleFile(CorpusDir() + "/sm3_pair_ps.asm"));
   GLShaderLinkPart vp = VertexPartFor(vs3.r);
   std::string vm = Main(vs3, vp);
   EXPECT_PRED2(Has, vm, "varying vec4 VO6;");
   EXPECT_PRED2(Has, vm, "VO6=O[6];");
   GLShaderLinkPart lp = {};
   // The pixel side finds its varyings by looking up usages in the vertex shader's outputs, so it
   // needs a copy of that table.
   memcpy(lp.vsOutputs, vs3.r.decls.outputs, sizeof lp.vsOutputs);
   std::string lm = Main(ps3, lp);
   EXPECT_PRED2(Has, lm, "varying vec4 VO6;");
   // V[0] reads VO6 although the numbers differ, which shows that the link goes by usage and not
   // by register number.
   EXPECT_PRED2(Has, lm, "V[0]=VO6;V[1]=VO1;");
}

TEST(GLShaderTrans, SamplerFunctionsAndNames)
{
   GLShaderSampler s[GLSHADER_NUM_SAMPLERS] = {};
   // The first field picks the sampler type: 2 is 2D, 3 a cube and 4 a 3D texture. The last is the
   // gamma, where 1.0 adds no code. Entries from 16 up are the vertex samplers, so s[17] is SV1.
   for (auto &x : s) x = {2, 0, 1.0f};
   s[1] = {3, 9, 2.2f};
   s[17] = {4, 0, 1.0f};
   std::string ps = Take(GLShaderTrans_BuildSamplerFunctions(s, 2));
   EXPECT_PRED2(Has, ps, "uniform sampler2D S0;uniform samplerCube S1;uniform sampler2D S2;");
   // The components are rearranged before the gamma is applied, and the gamma touches rgb only, so
   // alpha keeps its value.
   EXPECT_PRED2(Has, ps, "vec4 sampler1_fn(vec4 v){v=vec4(v.r,1.0,1.0,1.0);v.rgb=pow(clamp("
                         "v.rgb,vec3(0.0),vec3(1.0)),vec3(2.200000));return v;}");
   EXPECT_PRED2(Has, ps, "vec4 sampler15_fn(vec4 v){return v;}");
   std::string vs = Take(GLShaderTrans_BuildSamplerFunctions(s, 1));
   EXPECT_PRED2(Has, vs, "uniform sampler2D SV0;uniform sampler3D SV1;");
   // Vertex functions stop before sampler 4, while the pixel text above goes up to 15.
   EXPECT_FALSE(Has(vs, "sampler4_fn"));
   EXPECT_EQ("", Take(GLShaderTrans_BuildSamplerFunctions(s, 0)));
   char buf[32];
   GLShaderTrans_SamplerName(buf, sizeof buf, 15);
   EXPECT_STREQ("S15", buf);
   GLShaderTrans_SamplerName(buf, sizeof buf, 17);
   EXPECT_STREQ("SV1", buf);
   GLShaderTrans_AttributeName(buf, sizeof buf, 5, 3);
   EXPECT_STREQ("TexCoord3", buf);
   // A usage with no attribute name yields an empty string, which also overwrites the name left in
   // buf by the call before.
   GLShaderTrans_AttributeName(buf, sizeof buf, 14, 0);
   EXPECT_STREQ("", buf);
}

TEST(GLShaderTrans, WarningsForUnknownOpsShortStreamsAndVersions)
{
   LogLines log;
   {
      // An unknown operation is skipped with a warning and translation goes on, so the mov after
      // it must still appear. The version token is offset 0, which makes the raw word offset 1.
      Translated t(Assemble("vs_1_1\nraw 0x61\nmov oPos, v0\n"));
      ASSERT_TRUE(t.ok);
      EXPECT_PRED2(Has, std::string(t.r.helper), "O[0]=(V[0]);}");
      ASSERT_EQ(1u, LogLines::Warnings().size());
      EXPECT_EQ("GLShaderTrans: Ignoring untranslatable op 0x0061 at offset 1\n",
                LogLines::Warnings()[0]);
   }
   // Each of these streams ends before its last instruction or its end token is complete. The
   // comment token, for instance, announces 0xFF = 255 words and two follow. Such a stream still
   // counts as translated, with exactly one warning.
   struct { const char *src; } shortOnes[] = {
      {"vs_1_1\nmov oPos, v0\nnoend\n"},
      {"vs_2_0\nraw 0x00000001 0x800F0000 0x90E42000\nnoend\n"},  // no relative token
      {"vs_1_1\nraw 0x00FFFFFE 0 0\n"},                             // comment past the end
      {"ps_2_0\nraw 0x51 0x800F0000 1 2\nnoend\n"},                 // definition cut short
      {"vs_2_0\nraw 0x1E\nnoend\n"},                                // label with no operand
   };
   for (auto &c : shortOnes) {
      // Cleared for each case, so that the count below belongs to this stream alone.
      LogLines::Warnings().clear();
      Translated t(Assemble(c.src));
      EXPECT_TRUE(t.ok) << c.src;
      EXPECT_EQ(1, LogLines::Count(LogLines::Warnings(),
                                     "GLShaderTrans: Premature end of bytecode stream\n"))
         << c.src;
   }
   // The upper half of the version word tells the shader kind, 0xFFFE for vertex and 0xFFFF for
   // pixel. These are a vertex 4.0, a pixel 0.0 and two words of neither kind.
   for (uint32 version : {0xFFFE0400u, 0xFFFF0000u, 0x12340101u, 0u}) {
      LogLines::Warnings().clear();
      std::vector<uint32> words = {version, 0x0000FFFF};
      Translated t(words);
      EXPECT_FALSE(t.ok);
      EXPECT_FALSE(t.r.supported);
      // An unsupported version must leave an empty string rather than null, as EXPECT_STREQ does
      // not treat the two as equal.
      EXPECT_STREQ("", t.r.helper);
      EXPECT_EQ(1u, LogLines::Warnings().size());
   }
}

// Every truncation of every corpus stream: the warning, and no read past the end (the
// copy is exactly as long as the truncation, so the sanitizer sees any overrun).
TEST(GLShaderTrans, EveryTruncationOfTheCorpus)
{
   LogLines log;
   DIR *d = opendir(CorpusDir().c_str());
   ASSERT_NE(nullptr, d);
   std::vector<std::string> files;
   while (dirent *e = readdir(d)) {
      std::string n = e->d_name;
      if (n.size() > 4 && n.substr(n.size() - 4) == ".asm") files.push_back(n);
   }
   closedir(d);
   ASSERT_FALSE(files.empty());
   GLShaderTransCaps caps = DefaultCaps();
   for (const std::string &f : files) {
      std::vector<uint32> words = AssembleFile(CorpusDir() + "/" + f);
      // Starts at 1 so that the version token is present, and stops short of the full length,
      // because a complete stream gives no warning.
      for (size_t n = 1; n < words.size(); n++) {
         uint32 *copy = new uint32[n];
         memcpy(copy, words.data(), n * 4);
         LogLines::Warnings().clear();
         GLShaderTransResult r;
         // The count passed is one less than the words copied, so a stream that holds nothing but
         // its version token is passed with 0.
         EXPECT_TRUE(GLShaderTrans_Translate(&caps, &r, 1, 0, copy, (uint32)n - 1));
         EXPECT_EQ(1, LogLines::Count(LogLines::Warnings(), "Premature end")) << f << n;
         GLShaderLinkPart part = {};
         // Main is built from the partial result as well, so the tables must be usable wherever
         // the stream was cut. The returned text belongs to the caller and is released with free,
         // while the translation result has its own release function below.
         free(GLShaderTrans_BuildMain(&caps, r.version, &r.decls, &r.consts, &part, 1.0f,
                                      FALSE));
         GLShaderTrans_FreeResult(&r);
         delete[] copy;
      }
   }
}

// Plays the part of the host's renderer query and answers yes to one exact name.
Bool
IsGeForce8(const char *text)
{
   return strcmp(text, "GeForce 8") == 0;
}

// The first translation must come before the quirk is applied, because nothing here takes it back:
// the second one still shows it after the query table has been removed.
TEST(GLShaderTrans, RendererQuirkReplacesTheAddressRounding)
{
   Translated before(Assemble("vs_1_1\nmov a0.x, c0.x\n"));
   EXPECT_PRED2(Has, std::string(before.r.helper), "step(vec4(0), v)");
   static const GLHostQueries host = {"quirk", nullptr, nullptr, IsGeForce8};
   GLHost_SetQueries(&host);
   GLShaderTrans_ApplyRendererQuirks();
   GLHost_SetQueries(nullptr);
   Translated after(Assemble("vs_1_1\nmov a0.x, c0.x\n"));
   // The replacement adds half a unit away from zero and lets ivec4 cut off the fraction: 0.6
   // becomes 1.1 and then 1, and -1.5 becomes -2.
   EXPECT_PRED2(Has, std::string(after.r.helper),
                "ivec4 MOVA(vec4 v){return ivec4(v.x + (v.x < 0.0 ? -0.5 : 0.5),");
}

// The body call of main is chosen once per process from the preference.
class GLShaderTransTemplate : public testing::Test {
protected:
   // Starts the preferences in an empty temporary home, so the user's own settings cannot change
   // the template. HOME has to be set before Preference_Init, and the line under test is set after
   // it.
   void Prefs(const char *line)
   {
      // A writable array, because mkdtemp replaces the X characters in place.
      char tmpl[] = "/tmp/zvtmplXXXXXX";
      home_ = mkdtemp(tmpl);
      setenv("HOME", home_.c_str(), 1);
      Preference_DisableUserPreferences();
      Preference_IDontWantPoll();
      Preference_Init();
      ASSERT_TRUE(Preference_SetFromString(line, TRUE));
   }
   void TearDown() override { Finish(); }
   // Empty as long as Prefs has not run in this process; Finish uses that to tell whether there is
   // anything to end.
   std::string home_;

   // Ends the preferences and removes the home, in whichever process made them.
   void Finish()
   {
      // Makes Finish harmless where Prefs did not run, and on a second call, since home_ is
      // cleared at the end.
      if (!home_.empty()) {
         Preference_Exit();
         rmdir(home_.c_str());
         home_.clear();
      }
   }
};

// Each case in a new process of its own, so the choice is made from its preference.
TEST_F(GLShaderTransTemplate, LoopTemplate)
{
   // The second function cleans up in the new process, where Prefs ran and home_ is set; the
   // TearDown of the process that started it has nothing to remove.
   freshprocess::Run([&] {
      Prefs("mks.gl.shaderMainBodyTemplate=2");
      Translated t(Assemble("ps_2_0\nmov oC0, c0\n"));
      GLShaderLinkPart part = {};
      // Template 2 wraps the call in a loop that runs once, so the shader's result is the same as
      // with a direct call.
      EXPECT_PRED2(Has, Main(t, part), "for(int i=0;i<1;i++){shader_fn(0);}");
   }, [&] { TearDown(); });
}

TEST_F(GLShaderTransTemplate, OutOfRangeWarnsAndCallsDirectly)
{
   freshprocess::Run([&] {
      Prefs("mks.gl.shaderMainBodyTemplate=7");
      LogLines log;
      Translated t(Assemble("ps_2_0\nmov oC0, c0\n"));
      GLShaderLinkPart part = {};
      std::string m = Main(t, part);
      // A template number out of range falls back to the direct call, with a single warning.
      EXPECT_PRED2(Has, m, "R[i]=vec4(0.0,0.0,0.0,1.0);}shader_fn(0);");
      EXPECT_EQ(1, LogLines::Count(LogLines::Warnings(),
                                   "GLShaderTrans: Template index (7) out of range.\n"));
   }, [&] { TearDown(); });
}

std::vector<std::string>
CorpusFiles()
{
   std::vector<std::string> files;
   DIR *d = opendir(CorpusDir().c_str());
   if (d == nullptr) return files;
   while (dirent *e = readdir(d)) {
      std::string n = e->d_name;
      if (n.size() > 4 && n.substr(n.size() - 4) == ".asm") files.push_back(n);
   }
   closedir(d);
   // The order of readdir is unspecified, so the names are sorted to make runs and their failures
   // comparable.
   std::sort(files.begin(), files.end());
   return files;
}

// The corpus, completed for several keys, compiles and links in glslangValidator.
TEST(GLShaderTrans, CorpusLinksInGlslang)
{
   std::string out;
   // The namespace is spelled out because testing::Test has a private member named Run, which
   // would hide this function inside a test body.
   if (shadertest::Run("glslangValidator -v", &out) != 0) {
      GTEST_SKIP() << "glslangValidator is not installed (scripts/deps.d/gl3d.list)";
   }
   // Hosts offer GL_ARB_shader_texture_lod (glslang wants it even for vertex-stage level
   // lookups); one key has no gradient lookup at all, so the fallback is compiled.
   GLShaderTransCaps plain = DefaultCaps(), lod = DefaultCaps();
   plain.extensions[2] = TRUE;
   lod.extensions[0] = TRUE;  // GL_ARB_draw_buffers
   lod.extensions[2] = TRUE;
   lod.lodProbes[0] = TRUE;
   lod.lodProbes[2] = TRUE;   // ARB gradients
   for (const GLShaderTransCaps *caps : {&plain, &lod}) {
      for (const std::string &f : CorpusFiles()) {
         if (f == "sm3_pair_ps.asm") continue;
         Translated t(AssembleFile(CorpusDir() + "/" + f), *caps);
         ASSERT_TRUE(t.ok) << f;
         ProgramTexts p;
         if (f == "sm3_pair_vs.asm") {
            // The pixel translation lives only in this block, so the program texts must be built
            // before it ends.
            Translated ps(AssembleFile(CorpusDir() + "/sm3_pair_ps.asm"), *caps);
            p = BuildProgram(&t.r, &ps.r, *caps);
         } else if (t.IsVS()) {
            p = BuildProgram(&t.r, nullptr, *caps);
         } else {
            p = BuildProgram(nullptr, &t.r, *caps);
         }
         std::string log;
         EXPECT_TRUE(GlslangLinks(p, &log))
            << f << "\n" << log << "\nVERTEX:\n" << p.vertex << "\nFRAGMENT:\n" << p.fragment;
      }
   }
}

}  // namespace
