/*
 * The shader bytecode translator: token reading, the register model, operand texts,
 * declarations and definitions, the instruction loop and the texts of each opcode.
 */
#include "GLShaderTrans.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "GLShaderTransTables.h"
#include "GLShaderTransText.h"
#include "config.h"
#include "glHost.h"
#include "log.h"
#include "safeAlloc.h"

using namespace glshadertrans;

namespace {

/* --- small text helpers ------------------------------------------------------------- */

/* Replaces the first "%s" of a name format (formats hold at most one). */
std::string
Subst(const char *format, const std::string &arg)
{
   // Text put in is not scanned again, and a format without "%s" comes back unchanged; RegName
   // relies on that for "aL", whose register has no number.
   std::string f = format;
   size_t p = f.find("%s");
   if (p != std::string::npos) {
      f.replace(p, 2, arg);
   }
   return f;
}

// Indexed by usage number. Usages 0 and 9 share the name "Position", so both give the same
// attribute name for the same usage index.
const char *const usageNames[14] = {
   "Position", "BlendWeight", "BlendIndices", "Normal", "PSize", "TexCoord", "Tangent",
   "Binormal", "TessFactor", "Position", "Color", "Fog", "Depth", "Sample",
};

// Indexed by the three-bit comparison code of an instruction token. Codes 0 and 7 have no
// function, so users of the table must test for NULL before formatting the name.
const char *const compareFuncs[8] = {
   NULL, "greaterThan", "equal", "greaterThanEqual", "lessThan", "notEqual",
   "lessThanEqual", NULL,
};

// Gives the number of components in the mask less one: 0xB (x, y, w) gives 2. An empty mask falls
// into the default and gives 3, the same as a full one.
uint32
MaskSize(uint32 mask)
{
   switch (mask & 0xF) {
   case 1: case 2: case 4: case 8: return 0;
   case 3: case 5: case 6: case 9: case 10: case 12: return 1;
   case 7: case 11: case 13: case 14: return 2;
   default: return 3;
   }
}

// The types that RegName names as O[] in a vertex shader (4, 5, 6) or in a pixel shader (6, 8, 9).
bool
IsOutputType(uint32 type)
{
   return type == 4 || type == 5 || type == 6 || type == 8 || type == 9;
}

// Keeps one element per usage and index pair, widening its mask on repeats: mask 1 followed by
// mask 4 leaves mask 5 and size 1. A new pair is dropped without notice once the register's
// element table is full.
void
AddElement(GLShaderRegDecl *reg, uint32 usage, uint32 index, uint32 mask)
{
   for (uint32 i = 0; i < reg->numElements; i++) {
      GLShaderElement &e = reg->elements[i];
      if (e.usage == usage && e.usageIndex == index) {
         e.mask |= mask & 0xF;
         e.size = MaskSize(e.mask);
         return;
      }
   }
   if (reg->numElements < GLSHADER_MAX_ELEMENTS) {
      GLShaderElement &e = reg->elements[reg->numElements++];
      e.usage = usage;
      e.usageIndex = index;
      e.mask = mask & 0xF;
      e.size = MaskSize(e.mask);
   }
}

void
SetBit(uint32 *set, uint32 bit)
{
   set[bit / 32] |= 1u << (bit % 32);
}

bool
TestBit(const uint32 *set, uint32 bit)
{
   return (set[bit / 32] >> (bit % 32)) & 1;
}

// Shared by all translations and read in Finish, so a shader translated before
// GLShaderTrans_ApplyRendererQuirks has run keeps the helper text of the opcode table.
const char *movaHelper = NULL;  // the renderer quirk's replacement, once set

/* --- the register model ------------------------------------------------------------- */

struct Reg {
   // Stays the guest's word while MapRegister rewrites type and num. Code that needs the guest's
   // own register number, as the bump matrix index does, must take it from here.
   uint32 token;
   uint32 type;
   uint32 num;
   uint32 mask;  /* destinations: the write mask as the mapping left it */
   bool hasUsage;
   uint32 usage;
   uint32 usageIndex;
};

std::string SwizzleText(uint32 swz);

enum Kind { KIND_VS, KIND_PS };

enum TexSet { TEX_LD, TEX_LDP, TEX_LDB, TEX_LDL, TEX_LDD, TEX_NUM };

// An open block of the generated text. Handler emits closeText when closeOp arrives, and elseText
// when elseOp does, so a block opened with a preprocessor line is also continued and closed with
// one.
struct Block {
   uint32 closeOp;
   const char *closeText;
   uint32 elseOp;  /* 0: takes no else */
   const char *elseText;
};

class Translator {
public:
   // numWords does not count the version token, so the stream holds numWords + 1 words and reading
   // starts at word 1. The sum is made in 64 bits so that the largest word count cannot wrap.
   // tokens[0] is read here, so the caller must have ruled out NULL.
   Translator(const GLShaderTransCaps *caps, GLShaderTransResult *res, const uint32 *tokens,
              uint32 numWords)
      : caps_(caps), res_(res), tok_(tokens), end_((uint64)numWords + 1)
   {
      version_ = tokens[0];
      kind_ = (version_ >> 16) == 0xFFFE ? KIND_VS : KIND_PS;
      major_ = (version_ >> 8) & 0xFF;
      minor_ = version_ & 0xFF;
   }

   void Run();

private:
   /* Token reads: false at the end of the stream, never a read past it. */
   bool Read(uint32 *out)
   {
      // Running out is remembered in truncated_, so callers just return false up to Run, which
      // logs it once.
      if (pos_ >= end_) {
         truncated_ = true;
         return false;
      }
      *out = tok_[pos_++];
      return true;
   }

   bool IsPS1x() const { return kind_ == KIND_PS && major_ == 1; }
   bool IsPS1to13() const { return IsPS1x() && minor_ <= 3; }
   bool IsPS14() const { return IsPS1x() && minor_ == 4; }
   bool IsVS11OrBelow() const { return kind_ == KIND_VS && major_ == 1 && minor_ <= 1; }

   // The type is split in the token: bits 28 to 30 are its low three bits and bits 11 and 12 its
   // high two. For 0xA0E40800 the low part is 2 and the high part 1, giving 2 + 8 = 10, a sampler.
   static uint32 RegType(uint32 t) { return ((t >> 28) & 7) | (((t >> 11) & 3) << 3); }
   void MapRegister(Reg *r) const;
   std::string RegName(uint32 type, uint32 num, const std::string &index) const;
   bool IndexText(const Reg &r, std::string *out);
   void RecordUse(const Reg &r, bool relative);
   bool Operand(uint32 token, std::string *text, Reg *reg);
   bool Source(std::string *text, Reg *reg = NULL);
   bool Whole(std::string *text, Reg *reg);
   void RecordSourceUsage(const Reg &r);
   void RecordDestUsage(const Reg &r);
   // Marks the opcode's helper function as called by the body; Finish emits the marked helpers, so
   // a call written without this mark would have no definition.
   void NeedHelper(uint32 op) { SetBit(res_->consts.helpers, op); }

   bool Instruction(uint32 token, uint32 offset);
   bool Assignment(uint32 op, uint32 token);
   bool Expression(uint32 op, uint32 token, const Reg &dst, const std::string &dstName,
                   std::string *expr);
   bool DefaultForm(uint32 op, std::string *expr);
   bool Handler(uint32 op, uint32 token, bool *handled);
   bool Texture1x(uint32 op);
   bool Declaration();
   bool Definition(uint32 op);
   bool Condition(std::string *text, Reg *reg);
   void Push(const Block &b)
   {
      if (numBlocks_ < 32) {
         blocks_[numBlocks_++] = b;
      }
   }
   void Finish();

   const GLShaderTransCaps *caps_;
   GLShaderTransResult *res_;
   const uint32 *tok_;
   uint64 end_;   /* one past the last word */
   uint64 pos_ = 1;
   bool truncated_ = false;
   uint32 version_, major_, minor_;
   Kind kind_;
   std::string body_;
   std::string protos_;
   // Set once a subroutine has been opened. From then on the end token adds no closing brace,
   // because each function is closed by its own opcode 28.
   bool labelMet_ = false;
   // The lookup families the body calls. Finish emits the overloads of a family when its flag is
   // set, so each place that writes a TEXLD-style call must set it.
   bool texSets_[TEX_NUM] = {};
   // The same for the Pred, DIVZ, DIVW and ID helpers, which belong to no opcode.
   bool pred_ = false, divz_ = false, divw_ = false, id_ = false;
   Block blocks_[32];
   uint32 numBlocks_ = 0;
};

// Moves the older versions' special registers into the V[], O[] and R[] arrays and attaches the
// usage that those versions imply. Vertex 3.0 registers pass unchanged, their usages coming from
// declarations. It must run before IndexText, which prints and records the mapped number.
void
Translator::MapRegister(Reg *r) const
{
   uint32 t = r->type, n = r->num;
   r->hasUsage = false;
   r->usage = r->usageIndex = 0;
   auto use = [r](uint32 usage, uint32 index) {
      r->hasUsage = true;
      r->usage = usage;
      r->usageIndex = index;
   };
   if (kind_ == KIND_VS) {
      if (major_ >= 3) {
         return;
      }
      if (t == 4 && n == 0) {
         use(0, 0);
      } else if (t == 4 && n == 1) {
         // Fog shares a vector: it goes to the w component of O[3], whatever mask the guest gave,
         // and the forced mask also becomes the suffix and the recorded element mask.
         r->num = 3;
         r->mask = 8;
         use(11, 0);
      } else if (t == 4 && n == 2) {
         r->num = 1;
         use(4, 0);
      } else if (t == 5) {
         r->num = n + 2;
         use(10, n);
      } else if (t == 6) {
         r->num = n + 4;
         use(5, n);
      }
      return;
   }
   if (major_ == 1) {
      if (t == 0 && n == 0) {
         // In pixel 1.x register 0 is the colour result, so it becomes O[1] and the other
         // temporaries move down by one: guest register 1 is R[0].
         r->type = 6;
         r->num = 1;
         use(10, 0);
      } else if (t == 0) {
         r->num = n - 1;
      } else if (t == 1) {
         use(10, n);
      } else if (t == 3) {
         // Texture registers follow the two colours in V[], so texture register 0 is V[2].
         // Texture1x computes its register numbers by the same offset of 2 and must change with
         // it.
         r->type = 1;
         r->num = n + 2;
         use(5, n);
      }
      return;
   }
   if (major_ == 2 && t == 1 && n < 2) {
      use(10, n);
   } else if (major_ == 2 && t == 3 && n <= 7) {
      r->type = 1;
      r->num = n + 2;
      use(5, n);
   } else if (t == 8 && n <= 3) {
      // Colour outputs start at O[1] because O[0] is kept for depth, mapped just below. This
      // branch and the next serve pixel 2.x and 3.0 alike.
      r->type = 6;
      r->num = n + 1;
      use(10, n);
   } else if (t == 9 && n == 0) {
      r->type = 6;
      r->num = 0;
      use(12, 0);
   }
}

// Builds the GLSL name from an already mapped register; a type with no name in the table for its
// shader kind and version yields the placeholder. The index is text, since it may hold a relative
// address such as "4+A[0].x".
std::string
Translator::RegName(uint32 type, uint32 num, const std::string &index) const
{
   if (type == 17) {
      if (num == 0) {
         // GL gives pixel centres at half coordinates, so the subtraction makes the first pixel
         // 0,0.
         return "vec4(gl_FragCoord.xy-.5,0,1)";
      }
      if (num == 1) {
         return "vec4(gl_FrontFacing?1.0:-1.0)";
      }
      return GLSHADER_PLACEHOLDER;
   }
   static const char *const vs[20] = {
      "R[%s]", "V[%s]", "C[%s]", "A[%s]", "O[%s]", "O[%s]", "O[%s]", "I%s", NULL, NULL,
      "SV%s", NULL, NULL, NULL, "B%s", "aL", NULL, NULL, "shader_fn%s", "P[%s]"};
   static const char *const ps1[7] = {"R[%s]", "V[%s]", "FC[%s]", "V[%s]", NULL, NULL,
                                      "O[%s]"};
   static const char *const ps[20] = {
      "R[%s]", "V[%s]", "FC[%s]", "V[%s]", NULL, NULL, "O[%s]", "FI%s", "O[%s]", "O[%s]",
      "S%s", NULL, NULL, NULL, "FB%s", "aL", NULL, NULL, "shader_fn%s", "P[%s]"};
   const char *f = NULL;
   if (kind_ == KIND_VS) {
      f = type < 20 ? vs[type] : NULL;
   } else if (major_ == 1) {
      f = type < 7 ? ps1[type] : NULL;
   } else {
      f = type < 20 ? ps[type] : NULL;
   }
   return f != NULL ? Subst(f, index) : std::string(GLSHADER_PLACEHOLDER);
}

// Collects the constants a shader touches, for sources and destinations alike. Reading C[5] sets
// bit 5 and raises numFloatUsed to at least 6. A number of 256 or more raises the count but sets
// no bit, as the bit set covers 256 registers.
void
Translator::RecordUse(const Reg &r, bool relative)
{
   GLShaderConstInfo &c = res_->consts;
   if (r.type == 2) {
      if (r.num < 256) {
         SetBit(c.floatUsed, r.num);
      }
      if (r.num + 1 > c.numFloatUsed) {
         c.numFloatUsed = r.num + 1;
      }
      // With a relative address the number in the token is just a base, so numFloatUsed no longer
      // bounds what the shader may read.
      if (relative) {
         c.floatRelative = TRUE;
      }
   } else if (r.type == 7 && r.num < 16) {
      c.intUsed |= 1u << r.num;
   } else if (r.type == 14 && r.num < 16) {
      c.boolUsed |= 1u << r.num;
   }
}

// Writes the index and, where the version has one, consumes the word holding the relative address.
// That word follows its operand directly, so this must run before anything else is read from the
// stream.
bool
Translator::IndexText(const Reg &r, std::string *out)
{
   bool relative = (r.token >> 13) & 1;
   if (!relative) {
      *out = Fmt("%u", r.num);
   } else if (IsVS11OrBelow()) {
      *out = Fmt("%u+A[0].x", r.num);
   } else {
      uint32 rel;
      if (!Read(&rel)) {
         return false;
      }
      static const char *const comp[4] = {".x", ".y", ".z", ".w"};
      // The low two bits of the address word's swizzle pick the component: base 4 with swizzle
      // 0x55 gives "4+A[0].y". A word of another register type stands for the loop counter.
      if (RegType(rel) == 3) {
         *out = Fmt("%u+A[0]%s", r.num, comp[(rel >> 16) & 3]);
      } else {
         *out = Fmt("%u+aL", r.num);
      }
   }
   RecordUse(r, relative);
   return true;
}

void
Translator::RecordSourceUsage(const Reg &r)
{
   if (!r.hasUsage || r.num >= 16 || IsOutputType(r.type)) {
      return;
   }
   uint32 swz = (r.token >> 16) & 0xFF, mask = 0;
   for (int i = 0; i < 4; i++) {
      mask |= 1u << ((swz >> (2 * i)) & 3);
   }
   AddElement(&res_->decls.inputs[r.num], r.usage, r.usageIndex, mask);
}

void
Translator::RecordDestUsage(const Reg &r)
{
   if (!r.hasUsage) {
      return;
   }
   // A write to V[] is recorded as an input: pixel 1.x writes to texture registers that also carry
   // interpolated values, and the register needs its declaration either way.
   if (r.type == 1) {
      if (r.num < 16) {
         AddElement(&res_->decls.inputs[r.num], r.usage, r.usageIndex, r.mask);
      }
   } else if (r.num < 12) {
      AddElement(&res_->decls.outputs[r.num], r.usage, r.usageIndex, r.mask);
   }
}

// Two bits per component, x in the lowest pair: 0xE4 gives ".xyzw" and 0x1B gives ".wzyx".
std::string
SwizzleText(uint32 swz)
{
   static const char comps[4] = {'x', 'y', 'z', 'w'};
   std::string sw = ".";
   for (int i = 0; i < 4; i++) {
      sw += comps[(swz >> (2 * i)) & 3];
   }
   return sw;
}

/* A source operand of the given token (its relative-address token, if any, at the
 * current position): the text with swizzle and modifier. */
bool
Translator::Operand(uint32 token, std::string *text, Reg *out)
{
   Reg r = {};
   r.token = token;
   r.type = RegType(r.token);
   r.num = r.token & 0x7FF;
   r.mask = 0xF;
   MapRegister(&r);
   std::string index;
   if (!IndexText(r, &index)) {
      return false;
   }
   std::string s = RegName(r.type, r.num, index);
   uint32 swz = (r.token >> 16) & 0xFF;
   if (swz != 0xE4) {
      // Boolean and sampler registers take their swizzle directly; other types go through ID,
      // which Finish defines for vec4, ivec4 and bvec4.
      if (r.type != 14 && r.type != 10) {
         s = "ID(" + s + SwizzleText(swz) + ")";
         id_ = true;
      } else {
         s += SwizzleText(swz);
      }
   }
   static const char *const mods[14] = {
      "%s", "-%s", "(%s-vec4(0.5))", "(vec4(0.5)-%s)", "2.0*(%s-vec4(0.5))",
      "-2.0*(%s-vec4(0.5))", "(vec4(1.0)-%s)", "2.0*%s", "-2.0*%s", "DIVZ(%s)", "DIVW(%s)",
      "abs(%s)", "-abs(%s)", "!%s"};
   uint32 mod = (r.token >> 24) & 0xF;
   if (mod >= 14) {
      s = GLSHADER_PLACEHOLDER;
   } else if (mod == 13 && r.type == 19) {
      s = "not(" + s + ")";
   } else {
      s = Subst(mods[mod], s);
      divz_ = divz_ || mod == 9;
      divw_ = divw_ || mod == 10;
   }
   RecordSourceUsage(r);
   *text = s;
   if (out != NULL) {
      *out = r;
   }
   return true;
}

bool
Translator::Source(std::string *text, Reg *out)
{
   uint32 token;
   // The operand word must be taken before Operand runs, because Operand reads the
   // relative-address word from the position that follows.
   return Read(&token) && Operand(token, text, out);
}

/* Reads an operand and names its register whole: no swizzle, wrapper or modifier. */
bool
Translator::Whole(std::string *text, Reg *out)
{
   Reg r = {};
   if (!Read(&r.token)) {
      return false;
   }
   r.type = RegType(r.token);
   r.num = r.token & 0x7FF;
   // The operand is read as a destination, so these bits are a write mask and not part of a
   // swizzle; RecordDestUsage uses them.
   r.mask = (r.token >> 16) & 0xF;
   MapRegister(&r);
   std::string index;
   if (!IndexText(r, &index)) {
      return false;
   }
   *text = RegName(r.type, r.num, index);
   *out = r;
   return true;
}

bool
Translator::Condition(std::string *text, Reg *reg)
{
   if (!Source(text, reg)) {
      return false;
   }
   // An if needs one bool. A boolean register already is one; any other type is reduced from its
   // four components.
   if (reg->type != 14) {
      *text = "all(bvec4(" + *text + "))";
   }
   return true;
}

// Writes the opcode as a call to its helper, with as many operands as the table row states, in
// stream order. A row without sources gives the bare name without parentheses. On a short stream
// *expr is left as it was.
bool
Translator::DefaultForm(uint32 op, std::string *expr)
{
   const GLShaderOpcodeRow &row = GLShaderTransOpcodes()[op];
   NeedHelper(op);
   std::string e = row.name != NULL ? row.name : "";
   if (row.numSources != 0) {
      e += "(";
      for (uint32 i = 0; i < row.numSources; i++) {
         std::string s;
         if (!Source(&s)) {
            return false;
         }
         e += (i ? "," : "") + s;
      }
      e += ")";
   }
   *expr = e;
   return true;
}

// Writes the right-hand side and consumes the sources; the destination and any predicate must have
// been read already. Versions that differ in operands or meaning are taken out case by case, and
// the rest go to DefaultForm. On success the position stands at the next instruction.
bool
Translator::Expression(uint32 op, uint32 token, const Reg &dst, const std::string &dstName,
                       std::string *expr)
{
   const GLShaderOpcodeRow &row = GLShaderTransOpcodes()[op];
   if (op >= 20 && op <= 24) {
      /* The matrix rows are the second source's register and the next three. */
      std::string v, m0;
      if (!Source(&v)) {
         return false;
      }
      uint64 rowPos = pos_;
      if (!Source(&m0)) {
         return false;
      }
      uint64 after = pos_;
      std::string e = std::string(row.name) + "(" + v + "," + m0;
      for (uint32 k = 1; k <= 3; k++) {
         /* The row token again with its number raised, and its relative token. */
         uint32 t = tok_[rowPos];
         // The sum is masked to the eleven number bits so that a carry cannot spill into the type
         // bits above. Going through Operand for each row also records it as used: rows starting
         // at C[4] name C[4] to C[7] and raise numFloatUsed to at least 8.
         uint32 raised = (t & ~0x7FFu) | (((t & 0x7FF) + k) & 0x7FF);
         // Back to just after the row token, so that each row reads the same relative-address word
         // again; pos_ is set past the whole operand once all rows are done.
         pos_ = rowPos + 1;
         std::string row;
         if (!Operand(raised, &row, NULL)) {
            return false;
         }
         e += "," + row;
      }
      pos_ = after;
      NeedHelper(op);
      *expr = e + ")";
      return true;
   }
   if (op == 37) {
      if (!DefaultForm(op, expr)) {
         return false;
      }
      // Before version 3 this opcode carries two more operand words. They have no place in the
      // helper call but must be consumed, or they would be taken for instructions. Reading them
      // raw keeps their registers out of the used constants.
      if (major_ < 3) {
         uint32 skip;
         if (!Read(&skip) || !Read(&skip)) {
            return false;
         }
      }
      return true;
   }
   // These versions give no source operand: the destination register supplies the coordinates and
   // receives the result, as in "V[2]=TEXCRD(V[2])".
   if (op == 64 && IsPS1to13()) {
      NeedHelper(op);
      *expr = "TEXCRD(" + dstName + ")";
      return true;
   }
   if (op == 66 && kind_ == KIND_PS && major_ >= 2) {
      uint32 ctl = (token >> 16) & 7;
      std::string coord, samp;
      Reg sr;
      if (!Source(&coord) || !Source(&samp, &sr)) {
         return false;
      }
      if (ctl > 2) {
         expr->clear();
         return true;
      }
      static const char *const fn[3] = {"TEXLD", "TEXLDP", "TEXLDB"};
      texSets_[ctl] = true;
      /* The sampler operand's swizzle selects the result's components. */
      uint32 sw = (sr.token >> 16) & 0xFF;
      std::string swz = sw != 0xE4 ? SwizzleText(sw) : std::string();
      // The name is rebuilt from the register because samp may carry a swizzle or modifier, which
      // cannot apply to a sampler. With control 1, coordinates V[2] and sampler 3 the result is
      // "sampler3_fn(TEXLDP(S3,V[2]))".
      std::string sname = RegName(sr.type, sr.num, Fmt("%u", sr.num));
      *expr = Fmt("sampler%u_fn(%s(%s,%s))%s", sr.num, fn[ctl], sname.c_str(), coord.c_str(),
                  swz.c_str());
      return true;
   }
   if (op == 89 && IsPS1x() && minor_ <= 4) {
      std::string a, b;
      if (!Source(&a) || !Source(&b)) {
         return false;
      }
      NeedHelper(89);
      *expr = Fmt("BEM(%s,%s,BumpEnvMat[%u])", a.c_str(), b.c_str(), dst.token & 0x7FF);
      return true;
   }
   if (op == 93 || op == 95) {
      std::string coord, samp, dx, dy;
      Reg sr;
      if (!Source(&coord) || !Source(&samp, &sr)) {
         return false;
      }
      // The gradients follow the sampler in the stream, and just opcode 93 has them.
      if (op == 93 && (!Source(&dx) || !Source(&dy))) {
         return false;
      }
      uint32 sw = (sr.token >> 16) & 0xFF;
      std::string swz = sw != 0xE4 ? SwizzleText(sw) : std::string();
      std::string sname = RegName(sr.type, sr.num, Fmt("%u", sr.num));
      if (op == 93) {
         texSets_[TEX_LDD] = true;
         *expr = Fmt("sampler%u_fn(TEXLDD(%s,%s,%s,%s))%s", sr.num, sname.c_str(),
                     coord.c_str(), dx.c_str(), dy.c_str(), swz.c_str());
      } else {
         texSets_[TEX_LDL] = true;
         *expr = Fmt("sampler%u_fn(TEXLDL(%s,%s))%s", sr.num, sname.c_str(), coord.c_str(),
                     swz.c_str());
      }
      return true;
   }
   if (op == 94) {
      uint32 code = (token >> 16) & 7;
      std::string a, b;
      if (!Source(&a) || !Source(&b)) {
         return false;
      }
      if (compareFuncs[code] == NULL) {
         expr->clear();
         return true;
      }
      *expr = Fmt("%s(%s,%s)", compareFuncs[code], a.c_str(), b.c_str());
      return true;
   }
   return DefaultForm(op, expr);
}

// Writes "name suffix = value suffix". The stream order is destination, its relative address,
// predicate, sources, and the reads below must keep it. With suffix s, a shift of 1 and value E,
// R[0] gets "R[0]s=(E*2.0)s"; with a predicate P[0] and no shift, "R[0]s=Pred(R[0],P[0],E)s".
bool
Translator::Assignment(uint32 op, uint32 token)
{
   Reg d = {};
   if (!Read(&d.token)) {
      return false;
   }
   d.type = RegType(d.token);
   d.num = d.token & 0x7FF;
   d.mask = (d.token >> 16) & 0xF;
   MapRegister(&d);
   std::string index;
   if (!IndexText(d, &index)) {
      return false;
   }
   std::string name = RegName(d.type, d.num, index);
   const char *suffix = maskSuffix[d.mask & 0xF];
   std::string out = name + suffix + "=";
   bool predicated = (token >> 28) & 1;
   if (predicated) {
      std::string p;
      if (!Source(&p)) {
         return false;
      }
      // Pred takes the register's old value as its first argument, so components whose predicate
      // is false keep what they held.
      out += "Pred(" + name + "," + p + ",";
      pred_ = true;
   }
   std::string expr;
   if (!Expression(op, token, d, name, &expr)) {
      return false;
   }
   uint32 shift = (d.token >> 24) & 0xF;
   if (shift != 0) {
      out += "(";
   }
   if ((d.token >> 20) & 0xF) {
      out += ((d.token >> 20) & 1) ? "clamp(" + expr + ",0.0,1.0)" : expr;
   } else {
      out += expr;
   }
   if (shift != 0) {
      // The shift is a four-bit signed number: 1 to 3 multiply by 2, 4 and 8, and 15 down to 13
      // stand for -1 to -3 and divide by the same. Other values add nothing but the parentheses.
      static const char *const shifts[16] = {"", "*2.0", "*4.0", "*8.0", "", "", "", "",
                                             "", "", "", "", "", "/8.0", "/4.0", "/2.0"};
      out += std::string(shifts[shift]) + ")";
   }
   if (predicated) {
      out += ")";
   }
   out += suffix;
   RecordDestUsage(d);
   // Appended after all operands have been read, so an instruction cut off by the end of the
   // stream leaves no half statement.
   body_ += out;
   return true;
}

// Adds an element per declaration without merging, unlike AddElement, so one register can carry
// several usages. A usage word of 0x80010005 means usage 5 with index 1. Registers of other types
// are consumed and ignored.
bool
Translator::Declaration()
{
   uint32 usageTok, regTok;
   if (!Read(&usageTok) || !Read(&regTok)) {
      return false;
   }
   uint32 type = RegType(regTok), num = regTok & 0x7FF, mask = (regTok >> 16) & 0xF;
   uint32 usage = usageTok & 0x1F, index = (usageTok >> 16) & 0xF;
   // For pixel 2.x the usage bits are not consulted: input n is colour n, matching what
   // MapRegister gives when the register is read. Texture registers have type 3, match no case
   // below, and get their usage when they are read.
   if (kind_ == KIND_PS && major_ == 2) {
      usage = 10;
      index = num;
   }
   GLShaderRegDecl *reg = NULL;
   if (type == 1 && num <= 15) {
      reg = &res_->decls.inputs[num];
   } else if (type == 6 && num <= 11) {
      reg = &res_->decls.outputs[num];
   } else if (type == 10 && num <= 19) {
      res_->decls.samplers[num].declared = TRUE;
      res_->decls.samplers[num].textureType = (usageTok >> 27) & 0xF;
   }
   if (reg != NULL && reg->numElements < GLSHADER_MAX_ELEMENTS) {
      GLShaderElement &e = reg->elements[reg->numElements++];
      e.usage = usage;
      e.usageIndex = index;
      e.mask = mask;
      e.size = MaskSize(mask);
   }
   return true;
}

// Stores the values for the caller; nothing goes into the body. All value words are consumed
// before the range checks, so a definition of a register out of range is dropped and the stream
// stays aligned.
bool
Translator::Definition(uint32 op)
{
   uint32 d;
   if (!Read(&d)) {
      return false;
   }
   uint32 num = d & 0x7FF;
   GLShaderConstInfo &c = res_->consts;
   uint32 v[4];
   // A boolean definition carries one value word, the float and integer ones four.
   uint32 n = op == 47 ? 1 : 4;
   for (uint32 i = 0; i < n; i++) {
      if (!Read(&v[i])) {
         return false;
      }
   }
   if (op == 81 && num <= 255) {
      // Copied as bits, so the guest's float patterns arrive unchanged.
      memcpy(c.floatValues[num], v, sizeof v);
      SetBit(c.floatDefined, num);
   } else if (op == 48 && num <= 15) {
      for (int i = 0; i < 4; i++) {
         c.intValues[num][i] = (int32)v[i];
      }
      c.intDefined |= 1u << num;
   } else if (op == 47 && num <= 15) {
      c.boolDefined |= 1u << num;
      if (v[0] & 0xFF) {
         c.boolDefValues |= 1u << num;
      } else {
         // Cleared explicitly so that a later definition of the same register replaces an earlier
         // true one.
         c.boolDefValues &= ~(1u << num);
      }
   }
   return true;
}

/* Pixel 1.x texture addressing: the destination names texture register d. */
bool
Translator::Texture1x(uint32 op)
{
   uint32 dt;
   if (!Read(&dt)) {
      return false;
   }
   // Texture register d lives in V[d + 2], here l. By the same offset V[m] is texture register d -
   // 1 and V[d] is register d - 2. For d = 3 the current register is V[5], and the results of the
   // two instructions before it are in V[4] and V[3].
   uint32 d = dt & 0x7FF, l = d + 2, m = d + 1;
   if (l < 16) {
      AddElement(&res_->decls.inputs[l], 5, d, 0xF);
   }
   std::string s, e;
   // Opcode 66 before 1.4 has no source: it looks up with the destination register's own
   // coordinates.
   bool needS = !(op == 66 && IsPS1to13());
   if (needS && !Source(&s)) {
      return false;
   }
   if (op == 76 && !Source(&e)) {
      return false;
   }
   // These point into s and e, which must not be changed while the texts below are being
   // formatted.
   const char *ss = s.c_str(), *es = e.c_str();
   uint32 samplerType = 0;
   std::string out;
   switch (op) {
   case 66:
      samplerType = 2;
      // In 1.4 the destination is an ordinary register and is mapped, while the sampler keeps the
      // guest number. Loading register 1 from texture register 0 gives
      // "R[0]=sampler1_fn(TEXLD(S1,V[2]))".
      if (IsPS14()) {
         Reg r = {};
         r.token = dt;
         r.type = RegType(dt);
         r.num = d;
         r.mask = (dt >> 16) & 0xF;
         MapRegister(&r);
         std::string name = RegName(r.type, r.num, Fmt("%u", r.num));
         static const char *const shifts[16] = {"", "*2.0", "*4.0", "*8.0", "", "", "", "",
                                                "", "", "", "", "", "/8.0", "/4.0", "/2.0"};
         out = Fmt("%s=sampler%u_fn(TEXLD(S%u,%s))%s", name.c_str(), d, d, ss,
                   shifts[(dt >> 24) & 0xF]);
         RecordDestUsage(r);
      } else {
         out = Fmt("V[%u]=sampler%u_fn(TEXLD(S%u,V[%u]))", l, d, d, l);
      }
      break;
   case 67:
      samplerType = 2;
      // The BEM function belongs to opcode 89, so that opcode's helper is requested here. The
      // braces in the text give t its own scope, letting several such instructions stand in one
      // body.
      NeedHelper(89);
      out = Fmt("{vec4 t=vec4(BEM(V[%u],%s,BumpEnvMat[%u]),0.0,1.0);V[%u]=sampler%u_fn("
                "TEXLD(S%u,t));}", l, ss, d, l, d, d);
      break;
   case 68:
      samplerType = 2;
      NeedHelper(89);
      out = Fmt("{vec4 t=vec4(BEM(V[%u],%s,BumpEnvMat[%u]),0.0,1.0);V[%u]=sampler%u_fn("
                "TEXLD(S%u,t));V[%u]*=((%s).z*BumpEnvLScale[%u]+BumpEnvLOffset[%u]);}",
                l, ss, d, l, d, d, l, ss, d, d);
      break;
   case 69:
   case 70:
      // For a 2D lookup TEXLD takes x and y, so the coordinates are alpha and red for opcode 69,
      // and green and blue for 70.
      samplerType = 2;
      out = Fmt("V[%u]=sampler%u_fn(TEXLD(S%u,(%s).%s))", l, d, d, ss,
                op == 69 ? "arrr" : "gbbb");
      break;
   case 71:
   case 73:
      // One row of a matrix product; a later opcode reads the result from x. Component w is left
      // alone because opcode 77 takes the eye vector from the w of the three registers.
      out = Fmt("V[%u].xyz=vec3(dot(V[%u].xyz,(%s).xyz))", l, l, ss);
      break;
   case 72:
      samplerType = 2;
      out = Fmt("{float w=dot(V[%u].xyz,(%s).xyz);vec4 t=vec4(V[%u].x,w,0.0,1.0);V[%u]="
                "sampler%u_fn(TEXLD(S%u,t));}", l, ss, m, l, d, d);
      break;
   case 74:
      // The last of three rows: the first two products come from the x of V[d] and V[m], so their
      // instructions must have run before this one.
      samplerType = 3;
      out = Fmt("{float w=dot(V[%u].xyz,(%s).xyz);vec4 t=vec4(V[%u].x,V[%u].x,w,1.0);"
                "V[%u]=sampler%u_fn(TEXLD(S%u,t));}", l, ss, d, m, l, d, d);
      break;
   case 76:
      samplerType = 3;
      // Reflects the eye vector E, given by the second source, about the normal N built from the
      // three rows. Dividing by dot(N,N) spares normalising N.
      out = Fmt("{float u=V[%u].x,v=V[%u].x;float w=dot(V[%u].xyz,(%s).xyz);vec3 "
                "N=vec3(u,v,w);vec3 E=(%s).xyz;vec3 R=2.0*(dot(N,E)/dot(N,N))*N-E;V[%u]="
                "sampler%u_fn(TEXLD(S%u,vec4(R,1.0)));}", d, m, l, ss, es, l, d, d);
      break;
   case 77:
      samplerType = 3;
      out = Fmt("{vec2 uw=V[%u].xw,vw=V[%u].xw;vec2 ww=vec2(dot(V[%u].xyz,(%s).xyz),"
                "V[%u].w);vec3 N=vec3(uw.x,vw.x,ww.x);vec3 E=vec3(uw.y,vw.y,ww.y);vec3 "
                "R=2.0*(dot(N,E)/dot(N,N))*N-E;V[%u]=sampler%u_fn(TEXLD(S%u,vec4(R,1.0)));}",
                d, m, l, ss, l, l, d, d);
      break;
   case 82:
      samplerType = 3;
      out = Fmt("V[%u]=sampler%u_fn(TEXLD(S%u,(%s).rgbb))", l, d, d, ss);
      break;
   case 83:
      samplerType = 2;
      out = Fmt("{vec4 t=vec4(dot(V[%u].xyz,(%s).xyz),0.0,0.0,1.0);V[%u]=sampler%u_fn("
                "TEXLD(S%u,t));}", l, ss, l, d, d);
      break;
   case 84:
      out = Fmt("{float z=dot(V[%u].xyz,(%s).xyz);float w=dot(V[%u].xyz,(%s).xyz);"
                "gl_FragDepth=(w==0.0)?1.0:clamp(z/w,0.0,1.0);V[%u]=vec4(gl_FragDepth);}",
                m, ss, l, ss, l);
      break;
   case 85:
      out = Fmt("V[%u]=vec4(dot(V[%u].xyz,(%s).xyz))", l, l, ss);
      break;
   case 86:
      out = Fmt("{float w=dot(V[%u].xyz,(%s).xyz);V[%u]=vec4(V[%u].x,V[%u].x,w,1.0);}",
                l, ss, l, d, m);
      break;
   }
   // Nonzero for opcodes that sample. These versions have the sampler's type implied by the
   // opcode, so it is declared here for the caller as an explicit declaration would be.
   if (samplerType != 0) {
      if (d < GLSHADER_NUM_SAMPLERS) {
         res_->decls.samplers[d].declared = TRUE;
         res_->decls.samplers[d].textureType = samplerType;
      }
      texSets_[TEX_LD] = true;
   }
   body_ += out;
   return true;
}

/* The handlers that append their own text; *handled is false when the opcode has none
 * for this version. */
bool
Translator::Handler(uint32 op, uint32 token, bool *handled)
{
   *handled = true;
   std::string a, b;
   Reg ra, rb;
   switch (op) {
   case 25:
      if (!Source(&a)) return false;
      // aL is handed on so that a subroutine called inside a loop can still address registers by
      // the caller's loop counter.
      body_ += a + "(aL)";
      return true;
   case 26:
      if (!Source(&a) || !Condition(&b, &rb)) return false;
      body_ += "if(" + b + ")" + a + "(aL)";
      return true;
   case 27:
      if (!Source(&a) || !Source(&b)) return false;
      // The integer register holds the count in x, the start in y and the step in z: (3,10,2,0)
      // runs aL through 10, 12 and 14. The inner declaration hides the function's parameter or an
      // outer loop's aL until the block closes.
      body_ += Fmt("for(int i=0;i<%s.x;++i){int %s=i*%s.z+%s.y;", b.c_str(), a.c_str(),
                   b.c_str(), b.c_str());
      Push({29, "}", 0, NULL});
      return true;
   case 38:
      if (!Source(&a)) return false;
      body_ += Fmt("for(int i=0;i<%s.x;++i){", a.c_str());
      Push({39, "}", 0, NULL});
      return true;
   case 29:
   case 39:
   case 43:
      // Closes the innermost block if it is of the matching kind; a closing opcode that does not
      // match adds no text.
      if (numBlocks_ > 0 && blocks_[numBlocks_ - 1].closeOp == op) {
         body_ += blocks_[--numBlocks_].closeText;
      }
      return true;
   case 40:
      if (!Source(&a, &ra)) return false;
      // A plain boolean register is decided when the GLSL is compiled: "B0" tests the macro PB0,
      // so changing that register needs another program. The newlines are required, as a directive
      // must stand on its own line. A negated register or another type becomes a run-time if.
      if (ra.type == 14 && ((ra.token >> 24) & 0xF) == 0) {
         body_ += "\n#ifdef P" + a + "\n";
         Push({43, "\n#endif\n", 42, "\n#else\n"});
      } else {
         if (ra.type != 14) {
            a = "all(bvec4(" + a + "))";
         }
         body_ += "if(" + a + "){";
         Push({43, "}", 42, "}else{"});
      }
      return true;
   case 41:
   case 45: {
      uint32 code = (token >> 16) & 7;
      // The operands are consumed before the comparison code is checked, which keeps the stream
      // aligned even when no text is written.
      if (!Source(&a) || !Source(&b)) return false;
      if (compareFuncs[code] == NULL) {
         return true;
      }
      if (op == 41) {
         body_ += Fmt("if(all(%s(%s,%s))){", compareFuncs[code], a.c_str(), b.c_str());
         Push({43, "}", 42, "}else{"});
      } else {
         body_ += Fmt("if(all(%s(%s,%s))){break;}", compareFuncs[code], a.c_str(), b.c_str());
      }
      return true;
   }
   case 42:
      if (numBlocks_ > 0 && blocks_[numBlocks_ - 1].elseOp == 42) {
         body_ += blocks_[numBlocks_ - 1].elseText;
      }
      return true;
   case 31:
      return Declaration();
   case 47:
   case 48:
   case 81:
      return Definition(op);
   case 96:
      if (!Source(&a)) return false;
      body_ += "if(all(" + a + ")){break;}";
      return true;
   default:
      break;
   }
   if (IsPS1x() && minor_ <= 4) {
      // These opcodes act on a register named by a destination-style operand in these versions; in
      // later ones they reach DefaultForm with a normal source.
      bool whole = (IsPS1to13() && op == 65) || (IsPS14() && (op == 65 || op == 87));
      if (whole) {
         if (!Whole(&a, &ra)) return false;
         RecordDestUsage(ra);
         NeedHelper(op);
         body_ += std::string(op == 65 ? "TEXKILL(" : "TEXDEPTH(") + a + ")";
         return true;
      }
      bool tex = (IsPS1to13() && ((op >= 66 && op <= 74) || op == 76 || op == 77 ||
                                  (op >= 82 && op <= 86))) ||
                 (IsPS14() && op == 66);
      if (tex) {
         return Texture1x(op);
      }
   }
   *handled = false;
   return true;
}

/* One instruction; false when the stream ended inside it. */
bool
Translator::Instruction(uint32 token, uint32 offset)
{
   uint32 op = token & 0xFFFF;
   // A plain move into the vertex address register needs conversion to integers, so it is treated
   // as opcode 46. The next word is just looked at here; Assignment reads it.
   if (op == 1 && kind_ == KIND_VS && pos_ < end_ && RegType(tok_[pos_]) == 3) {
      op = 46;
   }
   // Opcodes whose first operand is a destination. Opcode 66 belongs here from version 2 on; in
   // 1.x Handler passes it to Texture1x.
   bool assign = (op >= 1 && op <= 24) || (op >= 32 && op <= 37) || op == 46 || op == 64 ||
                 (op >= 78 && op <= 80) || (op >= 88 && op <= 95) ||
                 (op == 66 && major_ > 1);
   if (assign) {
      if (!Assignment(op, token)) {
         return false;
      }
      body_ += ";";
      return true;
   }
   // Opcodes whose text ends in a brace or a directive, or that write none, take no semicolon.
   bool noEnd = op == 27 || op == 29 || op == 31 || (op >= 38 && op <= 43) || op == 47 ||
                op == 48 || op == 81;
   // The bound keeps the opcode inside the table, which Finish also walks up to 96.
   if (op < 97) {
      bool handled;
      if (!Handler(op, token, &handled)) {
         return false;
      }
      if (handled) {
         if (!noEnd) {
            body_ += ";";
         }
         return true;
      }
      const GLShaderOpcodeRow &row = GLShaderTransOpcodes()[op];
      if (row.name != NULL) {
         std::string expr;
         if (!DefaultForm(op, &expr)) {
            return false;
         }
         body_ += expr + ";";
         return true;
      }
   }
   Warning("GLShaderTrans: Ignoring untranslatable op 0x%04x at offset %d\n", op,
           (int)offset);
   return true;
}

// Translates the whole stream into body_, then lets Finish put the declarations and helpers
// together. The main code is shader_fn, and each label opens a further function. The prototypes go
// into the header, so a call may come before the definition of its target.
void
Translator::Run()
{
   body_ = "void shader_fn(int aL){";
   protos_ = "void shader_fn(int aL);";
   bool ended = false;
   while (!ended) {
      if (pos_ >= end_) {
         truncated_ = true;
         break;
      }
      uint32 offset = (uint32)pos_;
      uint32 token = tok_[pos_++];
      uint32 op = token & 0xFFFF;
      switch (op) {
      case 0:
      case 0xFFFD:
         break;
      case 0xFFFF:
         // Without subroutines the main function is still open here. With them, opcode 28 has
         // already closed it and each function after it.
         if (!labelMet_) {
            body_ += "}";
         }
         ended = true;
         break;
      case 0xFFFE: {
         // The upper half of a comment token counts the words to skip. The sum is made in 64 bits
         // and compared before moving, so pos_ cannot pass the end.
         uint64 len = token >> 16;
         if (pos_ + len > end_) {
            truncated_ = true;
            ended = true;
         } else {
            pos_ += len;
         }
         break;
      }
      case 28:
         body_ += "}";
         break;
      case 30: {
         std::string label;
         if (!Source(&label)) {
            ended = true;
            break;
         }
         protos_ += "void " + label + "(int aL);";
         body_ += "void " + label + "(int aL){";
         labelMet_ = true;
         break;
      }
      default:
         if (!Instruction(token, offset)) {
            ended = true;
         }
         break;
      }
   }
   // Finish still runs after a cut-off stream, so the header and helper texts are set in this case
   // too.
   if (truncated_) {
      Warning("GLShaderTrans: Premature end of bytecode stream\n");
   }
   Finish();
}

void
Translator::Finish()
{
   GLShaderConstInfo &c = res_->consts;
   std::string h;
   static const char *const exts[5] = {"GL_ARB_draw_buffers", "GL_ATI_draw_buffers",
                                       "GL_ARB_shader_texture_lod",
                                       "GL_ATI_shader_texture_lod", "GL_EXT_gpu_shader4"};
   // The extension directives come first because GLSL wants them ahead of any other code.
   for (int i = 0; i < 5; i++) {
      if (caps_->extensions[i]) {
         h += Fmt("#extension %s : enable\n", exts[i]);
      }
   }
   if (kind_ == KIND_VS) {
      h += "ivec4 A[1];";
      if (major_ > 1) {
         h += "bvec4 P[1];";
      }
      h += "uniform mat4 PositionXForm;";
   } else if (major_ == 1 && minor_ <= 4) {
      h += "uniform mat2 BumpEnvMat[16];";
      if (minor_ < 4) {
         h += "uniform float BumpEnvLOffset[16];uniform float BumpEnvLScale[16];";
      }
   } else if (major_ >= 2) {
      h += "bvec4 P[1];";
   }
   h += "vec4 V[16],O[12],R[32];";
   const char *iprefix = kind_ == KIND_VS ? "I" : "FI";
   // Integer registers are declared here if the body uses them: as constants when the shader
   // defines them, otherwise as uniforms. A register that is defined but not used gets no
   // declaration.
   for (uint32 i = 0; i < 16; i++) {
      if (!(c.intUsed & (1u << i))) {
         continue;
      }
      if (c.intDefined & (1u << i)) {
         h += Fmt("const ivec4 %s%u=ivec4(%d,%d,%d,%d);", iprefix, i, c.intValues[i][0],
                  c.intValues[i][1], c.intValues[i][2], c.intValues[i][3]);
      } else {
         h += Fmt("uniform ivec4 %s%u;", iprefix, i);
      }
   }
   h += protos_;

   std::string helper;
   bool vsBelow3 = kind_ == KIND_VS && major_ < 3;
   for (uint32 op = 0; op < 97; op++) {
      if (!TestBit(c.helpers, op)) {
         continue;
      }
      const char *text = GLShaderTransOpcodes()[op].helper;
      switch (op) {
      case 46:
         if (movaHelper != NULL) {
            text = movaHelper;
         }
         break;
      case 78:
         // Below version 3 the helper returns separate parts, each from its own component: with
         // 2.5 in x, y and z it gives 4, 0.5, about 5.66 and 1.
         text = vsBelow3 ? "vec4 EXPP(vec4 v){return vec4(pow(2.0,floor(v.x)),fract(v.y),"
                           "pow(2.0,v.z),1);}"
                         : "vec4 EXPP(vec4 v){return exp2(v);}";
         break;
      case 79:
         // Below version 3 it splits the magnitude of w: for 10 it returns the exponent 3, the
         // mantissa 1.25 and the full logarithm, about 3.32.
         text = vsBelow3 ? "vec4 LOGP(vec4 v){float f=abs(v.w);float lg2=log2(f);float "
                           "flr=floor(lg2);return vec4(flr,f*pow(2.0,-flr),lg2,1.0);}"
                         : "vec4 LOGP(vec4 v){return vec4(log2(abs(v.w)));}";
         break;
      case 64:
         text = IsPS1to13() ? "vec4 TEXCRD(vec4 v){return clamp(vec4(v.x,v.y,v.z,1.0),0.0,"
                              "1.0);}"
                : IsPS14()  ? "vec4 TEXCRD(vec4 v){return v;}"
                            : NULL;
         break;
      case 80:
         // Up to 1.3 the w component alone picks one whole vector; in 1.4 each component decides
         // for itself.
         text = IsPS1to13() ? "vec4 CND(vec4 v0,vec4 v1,vec4 v2) {return "
                              "(v0.w>0.5)?v1:v2;}"
                : IsPS14()  ? "vec4 CND(vec4 v0,vec4 v1,vec4 v2) {return "
                              "vec4((v0.x>0.5)?v1.x:v2.x,(v0.y>0.5)?v1.y:v2.y,(v0.z>0.5)?"
                              "v1.z:v2.z,(v0.w>0.5)?v1.w:v2.w);}"
                            : NULL;
         break;
      }
      if (text != NULL) {
         helper += text;
      }
   }
   if (texSets_[TEX_LD]) {
      // Each family has an overload per sampler type, so the declared type of the sampler picks
      // the lookup and the body need not know it.
      helper += "vec4 TEXLD(sampler2D s,vec4 t){return texture2D(s,t.xy);}"
                "vec4 TEXLD(samplerCube s,vec4 t){return textureCube(s,t.xyz);}"
                "vec4 TEXLD(sampler3D s,vec4 t){return texture3D(s,t.xyz);}";
   }
   if (texSets_[TEX_LDP]) {
      // GLSL has no projected cube lookup, so that overload divides by w itself.
      helper += "vec4 TEXLDP(sampler2D s,vec4 t){return texture2DProj(s,t);}"
                "vec4 TEXLDP(samplerCube s,vec4 t){return textureCube(s,t.xyz/t.w);}"
                "vec4 TEXLDP(sampler3D s,vec4 t){return texture3DProj(s,t);}";
   }
   if (texSets_[TEX_LDB]) {
      helper += "vec4 TEXLDB(sampler2D s,vec4 t){return texture2D(s,t.xy,t.w);}"
                "vec4 TEXLDB(samplerCube s,vec4 t){return textureCube(s,t.xyz,t.w);}"
                "vec4 TEXLDB(sampler3D s,vec4 t){return texture3D(s,t.xyz,t.w);}";
   }
   if (texSets_[TEX_LDL]) {
      // Explicit level lookups are built into the vertex stage; a pixel shader needs the first
      // probe to have succeeded. Otherwise the level in w is ignored and the lookup chooses its
      // own.
      if (kind_ == KIND_VS || caps_->lodProbes[0]) {
         helper += "vec4 TEXLDL(sampler2D s,vec4 t){return texture2DLod(s,t.xy,t.w);}"
                   "vec4 TEXLDL(samplerCube s,vec4 t){return textureCubeLod(s,t.xyz,t.w);}"
                   "vec4 TEXLDL(sampler3D s,vec4 t){return texture3DLod(s,t.xyz,t.w);}";
      } else {
         helper += "vec4 TEXLDL(sampler2D s,vec4 t){return texture2D(s,t.xy);}"
                   "vec4 TEXLDL(samplerCube s,vec4 t){return textureCube(s,t.xyz);}"
                   "vec4 TEXLDL(sampler3D s,vec4 t){return texture3D(s,t.xyz);}";
      }
   }
   if (texSets_[TEX_LDD]) {
      const char *suffix = "Grad";
      // The first successful probe decides the spelling of the built-in names. When none
      // succeeded, suffix stays "Grad" and the functions of that name are defined in the text
      // below, so TEXLDD is written the same way in each case.
      if (caps_->lodProbes[1]) {
         suffix = "Grad";
      } else if (caps_->lodProbes[2]) {
         suffix = "GradARB";
      } else if (caps_->lodProbes[3]) {
         suffix = "_ATI";
      } else if (caps_->lodProbes[4]) {
         suffix = "dP";
      } else {
         /* Without gradient lookups the gradients are dropped; each overload takes the
          * sampler type of the lookup it falls back to. */
         helper += "vec4 texture2DGrad(sampler2D s,vec2 t,vec2 dx,vec2 dy){return "
                   "texture2D(s,t);}vec4 textureCubeGrad(samplerCube s,vec3 t,vec3 dx,vec3 "
                   "dy){return textureCube(s,t);}vec4 texture3DGrad(sampler3D s,vec3 t,vec3 "
                   "dx,vec3 dy){return texture3D(s,t);}";
      }
      helper += Fmt("vec4 TEXLDD(sampler2D s,vec4 t,vec4 dx,vec4 dy){return "
                    "texture2D%s(s,t.xy,dx.xy,dy.xy);}vec4 TEXLDD(samplerCube s,vec4 t,vec4 "
                    "dx,vec4 dy){return textureCube%s(s,t.xyz,dx.xyz,dy.xyz);}vec4 "
                    "TEXLDD(sampler3D s,vec4 t,vec4 dx,vec4 dy){return "
                    "texture3D%s(s,t.xyz,dx.xyz,dy.xyz);}", suffix, suffix, suffix);
   }
   if (pred_) {
      helper += "vec4 Pred(vec4 d,bvec4 p,vec4 s){return "
                "vec4(p.x?s.x:d.x,p.y?s.y:d.y,p.z?s.z:d.z,p.w?s.w:d.w);}";
   }
   if (divz_) {
      // For (4,6,2,w) this gives (2,3,1,1); DIVW does the same with the fourth component.
      helper += "vec4 DIVZ(vec4 v){return v.xyzz/v.z;}";
   }
   if (divw_) {
      helper += "vec4 DIVW(vec4 v){return v.xyww/v.w;}";
   }
   if (id_) {
      for (const char *t : {"vec4", "ivec4", "bvec4"}) {
         helper += Fmt("%s ID(%s x){return x;}", t, t);
      }
   }
   // The body goes last because GLSL needs each helper to be defined before it is called.
   helper += body_;
   res_->header = HeapString(h);
   res_->helper = HeapString(helper);
}

}  // namespace

// Returns FALSE for a missing stream or a version outside 1 to 3, and TRUE otherwise, even when
// the stream ended early. header and helper are set on each path, to empty texts on failure, and
// GLShaderTrans_FreeResult releases them.
Bool
GLShaderTrans_Translate(const GLShaderTransCaps *caps, GLShaderTransResult *result,
                        uint32 shid, uint32 shaderType, const uint32 *tokens, uint32 numWords)
{
   // Texts still held by the result are forgotten here, so a result being used again must go
   // through GLShaderTrans_FreeResult first.
   memset(result, 0, sizeof *result);
   result->shid = shid;
   if (tokens == NULL) {
      Warning("GLShaderTrans: Premature end of bytecode stream\n");
      result->header = HeapString("");
      result->helper = HeapString("");
      return FALSE;
   }
   uint32 version = tokens[0];
   result->version = version;
   uint32 kind = version >> 16, major = (version >> 8) & 0xFF;
   if ((kind != 0xFFFE && kind != 0xFFFF) || major < 1 || major > 3) {
      Warning("GLShaderTrans: Unsupported shader version 0x%08x\n", version);
      result->header = HeapString("");
      result->helper = HeapString("");
      return FALSE;
   }
   result->supported = TRUE;
   Translator t(caps, result, tokens, numWords);
   t.Run();
   return TRUE;
}

void
GLShaderTrans_FreeResult(GLShaderTransResult *result)
{
   free(result->header);
   free(result->helper);
   // Clearing the pointers makes a second call harmless.
   result->header = result->helper = NULL;
}

// Takes effect on the first call, which must come before the first translation that needs the
// helper; later calls return at once.
void
GLShaderTrans_ApplyRendererQuirks(void)
{
   static bool applied;
   if (applied) {
      return;
   }
   applied = true;
   if (GLHost_RendererContains("GeForce 78") || GLHost_RendererContains("GeForce 8")) {
      // Rounds to the nearest integer by adding half away from zero before the conversion
      // truncates: 2.5 becomes 3 and -1.2 becomes -1.7, then -1.
      movaHelper = "ivec4 MOVA(vec4 v){return ivec4(v.x + (v.x < 0.0 ? -0.5 : 0.5),v.y + "
                   "(v.y < 0.0 ? -0.5 : 0.5),v.z + (v.z < 0.0 ? -0.5 : 0.5),v.w + (v.w < 0.0 "
                   "? -0.5 : 0.5));}";
   }
}

// Must agree with the names RegName writes into the body: samplers 0 to 15 are S0 to S15, and from
// 16 on they are the vertex samplers, so 16 is SV0.
void
GLShaderTrans_SamplerName(char *buf, size_t size, uint32 sampler)
{
   if (sampler < 16) {
      snprintf(buf, size, "S%u", sampler);
   } else {
      snprintf(buf, size, "SV%u", sampler - 16);
   }
}

// Usage 5 with index 2 gives "TexCoord2". A usage past the name table gives an empty string, and a
// buffer of size 0 is left untouched.
void
GLShaderTrans_AttributeName(char *buf, size_t size, uint32 usage, uint32 usageIndex)
{
   if (usage < 14) {
      snprintf(buf, size, "%s%u", usageNames[usage], usageIndex);
   } else if (size > 0) {
      buf[0] = '\0';
   }
}

