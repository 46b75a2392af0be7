/*
 * Builds a table indexed by shader opcode that gives a source count, a GLSL function name and the
 * GLSL text of that function. One constant object fills the rows in its constructor at program
 * start, and nothing here writes to them afterwards. Callers get a pointer to the first row and
 * index it themselves, so keeping the opcode within 0 to 96 is up to them. A row may have a name
 * but no helper text, so the two pointers need separate null checks.
 */
#include "GLShaderTransTables.h"

// Assigns a whole row at the opcode's own index, so gaps in the numbering need no filler entries.
#define ROW(op, n, name, helper) rows[op] = {n, name, helper}

namespace {

struct Table {
   // The empty initialiser zeroes every row first, so an opcode with no ROW line, such as 25,
   // reads as no sources, null name and null helper.
   GLShaderOpcodeRow rows[97] = {};
   Table()
   {
      ROW(1, 1, "", nullptr);
      ROW(2, 2, "ADD", "vec4 ADD(vec4 v0,vec4 v1){return v0+v1;}");
      ROW(3, 2, "SUB", "vec4 SUB(vec4 v0,vec4 v1){return v0-v1;}");
      ROW(4, 3, "MAD", "vec4 MAD(vec4 v0,vec4 v1,vec4 v2){return v0*v1+v2;}");
      // Reads x alone and copies the result to all four components: x = 4 gives 0.25 in each. A
      // zero x gives the largest float instead of a division by zero.
      ROW(5, 2, "MUL", "vec4 MUL(vec4 v0,vec4 v1){return v0*v1;}");
      ROW(6, 1, "RCP", "vec4 RCP(vec4 v){float FLT_MAX=3.40282346638528860e+38;return "
                       "vec4(v.x!=0.0?1.0/v.x:FLT_MAX);}");
      ROW(7, 1, "RSQ", "vec4 RSQ(vec4 v){return vec4(inversesqrt(v.x));}");
      ROW(8, 2, "DP3", "vec4 DP3(vec4 v0,vec4 v1){return vec4(dot(v0.xyz,v1.xyz))+vec4(0.0);}");
      ROW(9, 2, "DP4", "vec4 DP4(vec4 v0,vec4 v1){return vec4(dot(v0,v1))+vec4(0.0);}");
      ROW(10, 2, "MIN", "vec4 MIN(vec4 v0,vec4 v1){return min(v0,v1);}");
      ROW(11, 2, "MAX", "vec4 MAX(vec4 v0,vec4 v1){return max(v0,v1);}");
      // step(v1,v0) is 1 where v0 >= v1, so subtracting it from 1 leaves the strict less-than: 2
      // against 3 gives 1, 3 against 3 gives 0.
      ROW(12, 2, "SLT", "vec4 SLT(vec4 v0,vec4 v1){return vec4(1.0) - step(v1,v0);}");
      ROW(13, 2, "SGE", "vec4 SGE(vec4 v0,vec4 v1){return step(v1,v0);}");
      ROW(14, 1, "EXP", "vec4 EXP(vec4 v){return exp2(v);}");
      ROW(15, 1, "LOG", "vec4 LOG(vec4 v){return vec4(log2(abs(v.x)));}");
      // d.y and d.z stay 0 unless x is positive, and pow runs only when y is positive too, which
      // keeps its base in the range GLSL defines.
      ROW(16, 1, "LIT", "vec4 LIT(vec4 v){vec4 d=vec4(1.0,0.0,0.0,1.0);float "
                        "p=clamp(v.w,-127.9961,127.9961);if(v.x>0.0){d.y=v.x;if(v.y>0.0)"
                        "d.z=pow(v.y,p);}return d;}");
      ROW(17, 2, "DST", "vec4 DST(vec4 v0,vec4 v1){return vec4(1.0,v0.y*v1.y,v0.z,v1.w);}");
      // mix takes its weight last, so the operands are reversed: v0 = 0.25, v1 = 8, v2 = 4 gives
      // 4*0.75 + 8*0.25 = 5.
      ROW(18, 3, "LRP", "vec4 LRP(vec4 v0,vec4 v1,vec4 v2){return mix(v2, v1, v0);}");
      ROW(19, 1, "FRC", "vec4 FRC(vec4 v){return fract(v);}");
      // The matrix helpers share one signature, a vector and four rows, so the source count is 5
      // even for those that never read m3.
      ROW(20, 5, "M4x4", "vec4 M4x4(vec4 v,vec4 m0,vec4 m1,vec4 m2,vec4 m3){return "
                         "vec4(dot(v,m0),dot(v,m1),dot(v,m2),dot(v,m3))+vec4(0.0);}");
      ROW(21, 5, "M4x3", "vec4 M4x3(vec4 v,vec4 m0,vec4 m1,vec4 m2,vec4 m3){return "
                         "vec4(dot(v,m0),dot(v,m1),dot(v,m2),0.0)+vec4(0.0);}");
      ROW(22, 5, "M3x4", "vec4 M3x4(vec4 v,vec4 m0,vec4 m1,vec4 m2,vec4 m3){return "
                         "vec4(dot(v.xyz,m0.xyz),dot(v.xyz,m1.xyz),dot(v.xyz,m2.xyz),"
                         "dot(v.xyz,m3.xyz))+vec4(0.0);}");
      ROW(23, 5, "M3x3", "vec4 M3x3(vec4 v,vec4 m0,vec4 m1,vec4 m2,vec4 m3){return "
                         "vec4(dot(v.xyz,m0.xyz),dot(v.xyz,m1.xyz),dot(v.xyz,m2.xyz),0.0)"
                         "+vec4(0.0);}");
      ROW(24, 5, "M3x2", "vec4 M3x2(vec4 v,vec4 m0,vec4 m1,vec4 m2,vec4 m3){return "
                         "vec4(dot(v.xyz,m0.xyz),dot(v.xyz,m1.xyz),0.0,0.0)+vec4(0.0);}");
      // GLSL leaves pow undefined for a negative base, hence the abs.
      ROW(32, 2, "POW", "vec4 POW(vec4 v0,vec4 v1){return pow(abs(v0),v1);}");
      ROW(33, 2, "CRS", "vec4 CRS(vec4 v0,vec4 v1){return vec4(cross(v0.xyz,v1.xyz),0.0);}");
      ROW(34, 3, "SGN", "vec4 SGN(vec4 v0,vec4 v1,vec4 v2){return sign(v0);}");
      ROW(35, 1, "ABS", "vec4 ABS(vec4 v){return abs(v);}");
      ROW(36, 1, "NRM", "vec4 NRM(vec4 v){v.rgb=normalize(v.rgb);return v;}");
      ROW(37, 1, "SINCOS", "vec4 SINCOS(vec4 v){return vec4(cos(v.x),sin(v.x),0.0,0.0);}");
      ROW(44, 0, "break", nullptr);
      // Rounds to the nearest integer by moving half a unit away from zero before ivec4 truncates:
      // 2.7 becomes 3.2 and then 3, -2.7 becomes -3.2 and then -3.
      ROW(46, 1, "MOVA", "ivec4 MOVA(vec4 v){return ivec4(v+((step(vec4(0), v) - "
                         "vec4(.5))));}");
      ROW(64, 1, "TEXCRD", nullptr);
      ROW(65, 1, "TEXKILL", "void TEXKILL(vec4 v){if(any(lessThan(v.xyz,vec3(0.0))))"
                            "{discard;}}");
      ROW(78, 1, "EXPP", nullptr);
      ROW(79, 1, "LOGP", nullptr);
      ROW(80, 3, "CND", nullptr);
      ROW(85, 2, "TEXDP3", "vec4 TEXDP3(vec4 v0,vec4 v1){return "
                           "vec4(dot(v0.xyz,v1.xyz))+vec4(0.0);}");
      ROW(86, 2, "TEXM3x3", "vec4 TEXM3x3(vec4 v0,vec4 v1){return "
                            "vec4(dot(v0.xyz,v1.xyz))+vec4(0.0);}");
      ROW(87, 1, "TEXDEPTH", "void TEXDEPTH(vec4 v){gl_FragDepth=(v.y==0.0)?1.0:(v.x/v.y);}");
      // Chooses per component: v1 where v0 >= 0, otherwise v2.
      ROW(88, 3, "CMP", "vec4 CMP(vec4 v0,vec4 v1,vec4 v2){return "
                        "mix(v2,v1,step(vec4(0.0),v0));}");
      // The GLSL function takes a mat2 beyond the two counted sources and returns a vec2, so a
      // call cannot be built from the source count alone.
      ROW(89, 2, "BEM", "vec2 BEM(vec4 v0,vec4 v1,mat2 m){return v0.rg+m*v1.rg;}");
      ROW(90, 3, "DP2ADD", "vec4 DP2ADD(vec4 v0,vec4 v1,vec4 v2){return "
                           "vec4(v0.r*v1.r+v0.g*v1.g)+v2;}");
      ROW(91, 1, "DSX", "vec4 DSX(vec4 v){return dFdx(v);}");
      ROW(92, 1, "DSY", "vec4 DSY(vec4 v){return dFdy(v);}");
   }
};

const Table table;

}  // namespace

const GLShaderOpcodeRow *
GLShaderTransOpcodes(void)
{
   return table.rows;
}
