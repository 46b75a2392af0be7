/*
 * The per-program texts of a translated shader: main with the constant declarations and
 * the input and output linkage, and the sampler conversion functions.
 */
#include "GLShaderTrans.h"

#include <stdlib.h>
#include <string.h>

#include <string>

#include "GLShaderTransText.h"
#include "config.h"
#include "glHost.h"
#include "log.h"

using namespace glshadertrans;

namespace {

// The result may point into the caller's storage, so it is valid only until that string changes or
// goes away. NULL means the usage has no GLSL name; callers then skip the element or use the
// placeholder.
const char *
LinkedName(uint32 usage, uint32 index, std::string *storage)
{
   static const char *const names[13] = {
      "gl_Position", "VaryingBlendWeight", "VaryingBlendIndices", "VaryingNormal",
      "gl_PointSize", NULL, "VaryingTangent", "VaryingBinormal", "VaryingTessFactor",
      "gl_Position", NULL, "gl_FogFragCoord", "gl_FragDepth"};
   // This usage is tested before the table because the index is part of its name: index 3 gives
   // gl_TexCoord[3]. Its table entry stays NULL.
   if (usage == 5) {
      *storage = Fmt("gl_TexCoord[%u]", index);
      return storage->c_str();
   }
   if (usage == 10) {
      return index == 0 ? "gl_FrontColor" : index == 1 ? "gl_FrontSecondaryColor" : NULL;
   }
   return usage < 13 ? names[usage] : NULL;
}

// Tells how many components a vertex element type supplies. Types past the table count as 4, so no
// mask bits are dropped for them.
uint32
DeclComponents(uint32 type)
{
   static const uint32 counts[17] = {1, 2, 3, 4, 4, 4, 2, 4, 4, 2, 4, 2, 4, 3, 3, 2, 4};
   return type < 17 ? counts[type] : 4;
}

// The setting is read on the first call and kept in a static, so a later change has no effect. The
// result is 1 to 3: 0 selects 1, and an out of range value warns and also becomes 1.
int
MainBodyTemplate(void)
{
   static int chosen = -1;
   if (chosen < 0) {
      int32 t = Config_GetLong(0, "mks.gl.shaderMainBodyTemplate");
      if (t < 0 || t > 3) {
         Warning("GLShaderTrans: Template index (%d) out of range.\n", t);
         t = 1;
      }
      chosen = t == 0 ? 1 : t;
   }
   return chosen;
}

}  // namespace

// Collects three pieces: decl goes before main, in runs before shader_fn and out runs after it.
// The upper half of the version selects the stage and the next byte the major version: 0xFFFE0200
// is a vertex shader of major version 2.
char *
GLShaderTrans_BuildMain(const GLShaderTransCaps *caps, uint32 version,
                        const GLShaderDecls *decls, const GLShaderConstInfo *consts,
                        const GLShaderLinkPart *part, float gamma, Bool fixedFragment)
{
   bool vs = (version >> 16) == 0xFFFE;
   uint32 major = (version >> 8) & 0xFF;
   uint32 typeIdx = vs ? 1 : 2;
   std::string decl, in, out;

   uint32 nf = consts->numFloatUsed;
   // With relative addressing the highest register named in the stream is no bound, so the array
   // gets at least 16 entries and grows to the key's count. With 5 used, a key count of 40 gives
   // 40 and a key count of 8 gives 16.
   if (consts->floatRelative) {
      nf = nf < 16 ? 16 : nf;
      if (part->numFloatRegs[typeIdx] > nf) {
         nf = part->numFloatRegs[typeIdx];
      }
   }
   if (nf != 0) {
      decl += Fmt(vs ? "uniform vec4 C[%u];" : "uniform vec4 FC[%u];", nf);
   }
   const char *bprefix = vs ? "B" : "FB";
   for (uint32 b = 0; b < 16; b++) {
      if (!(consts->boolUsed & (1u << b))) {
         continue;
      }
      // A value defined in the shader wins over the key's mask. The result is compiled in as a
      // constant, so another mask needs another program text.
      bool v = (consts->boolDefined & (1u << b)) ? (consts->boolDefValues >> b) & 1
                                                 : (part->boolMask[typeIdx] >> b) & 1;
      decl += Fmt("const bool %s%u=%s;", bprefix, b, v ? "true" : "false");
      // Only true booleans get the macro, so it can be tested by its existence. The newlines are
      // needed because a preprocessor directive must stand on its own line.
      if (v) {
         decl += Fmt("\n#define P%s%u\n", bprefix, b);
      }
   }

   if (vs) {
      for (uint32 i = 0; i < GLSHADER_NUM_INPUTS; i++) {
         const GLShaderRegDecl &r = decls->inputs[i];
         std::string comp[4];
         bool any = false, swap = false;
         for (uint32 e = 0; e < r.numElements && e < GLSHADER_MAX_ELEMENTS; e++) {
            const GLShaderElement &el = r.elements[e];
            char name[64];
            GLShaderTrans_AttributeName(name, sizeof name, el.usage, el.usageIndex);
            if (name[0] == '\0') {
               continue;
            }
            static const char *const types[4] = {"float", "vec2", "vec3", "vec4"};
            decl += Fmt("attribute %s %s;", types[el.size & 3], name);
            const GLShaderDeclElement *match = NULL;
            for (uint32 k = 0; k < part->numElements && k < GLSHADER_MAX_DECL_ELEMENTS; k++) {
               if (part->elements[k].usage == el.usage &&
                   part->elements[k].usageIndex == el.usageIndex) {
                  match = &part->elements[k];
                  break;
               }
            }
            // The attribute is declared even without a matching guest element, but nothing is
            // assigned from it; those components keep their defaults.
            if (match == NULL) {
               continue;
            }
            uint32 mask = el.mask & 0xF;
            uint32 have = DeclComponents(match->type);
            // Drops the highest components until the guest element can supply the rest. Mask 15
            // with a two-component type goes to 7, then 3, so z and w take the defaults 0.0 and
            // 1.0. The mask is nonzero inside the loop, as the bit scan requires.
            while ((uint32)__builtin_popcount(mask) > have) {
               mask &= ~(1u << (31 - __builtin_clz(mask)));
            }
            static const char *const sfx[4] = {".x", ".y", ".z", ".w"};
            for (int c = 0; c < 4; c++) {
               if (mask & (1u << c)) {
                  // A one-component attribute is a plain float, which this GLSL cannot swizzle, so
                  // its bare name is used.
                  comp[c] = std::string(name) + (c == 0 && el.size == 0 ? "" : sfx[c]);
                  any = true;
               }
            }
            // Type 4 has its first and third components exchanged. The swizzle covers the whole
            // assembled register, not just this element's components.
            swap = swap || match->type == 4;
         }
         if (any) {
            in += Fmt("V[%u]=vec4(%s,%s,%s,%s)%s;", i,
                      comp[0].empty() ? "0.0" : comp[0].c_str(),
                      comp[1].empty() ? "0.0" : comp[1].c_str(),
                      comp[2].empty() ? "0.0" : comp[2].c_str(),
                      comp[3].empty() ? "1.0" : comp[3].c_str(), swap ? ".zyxw" : "");
         }
      }
      // Below major version 3 outputs go to names fixed by usage; from 3 on they travel in generic
      // varyings numbered by output register.
      if (major < 3) {
         std::string first, second, storage;
         for (uint32 j = 0; j < GLSHADER_NUM_OUTPUTS; j++) {
            const GLShaderRegDecl &r = decls->outputs[j];
            for (uint32 e = 0; e < r.numElements && e < GLSHADER_MAX_ELEMENTS; e++) {
               const GLShaderElement &el = r.elements[e];
               const char *name = el.usage < 14 ? LinkedName(el.usage, el.usageIndex,
                                                             &storage) : NULL;
               if (name == NULL) {
                  continue;
               }
               // Defaults collect in a separate string that is emitted before all the writes.
               // Otherwise, when two elements fill different components of one output, the second
               // default would wipe out the first write.
               if (!IsScalarUsage(el.usage)) {
                  first += Fmt("%s=vec4(0.0,0.0,0.0,1.0);", name);
               }
               // Here the fog factor is clamped and inverted: a w of 0.25 is written as 0.75.
               if (el.usage == 11 && fixedFragment) {
                  second += Fmt("%s=1.0-clamp(O[%u].w, 0.0, 1.0);", name, j);
               } else if (IsScalarUsage(el.usage)) {
                  second += Fmt("%s=O[%u]%s;", name, j, el.usage == 11 ? ".w" : ".x");
               } else {
                  const char *s = maskSuffix[el.mask & 0xF];
                  second += Fmt("%s%s=O[%u]%s;", name, s, j, s);
                  if (el.usage == 0 || el.usage == 9) {
                     second += "gl_Position=PositionXForm*gl_Position;";
                  }
               }
            }
         }
         out = first + second;
      } else {
         for (uint32 i = 0; i < GLSHADER_NUM_OUTPUTS; i++) {
            const GLShaderRegDecl &r = decls->outputs[i];
            if (r.numElements == 0) {
               continue;
            }
            // The first element alone decides the linkage, since a varying carries the whole
            // register whatever else is packed into it.
            uint32 usage = r.elements[0].usage;
            if (usage == 0) {
               out += Fmt("gl_Position=O[%u];gl_Position=PositionXForm*gl_Position;", i);
            } else if (usage == 4) {
               out += Fmt("gl_PointSize=O[%u].x;", i);
            } else {
               // The number is the register index, which the pixel side reuses when it finds its
               // match in vsOutputs.
               decl += Fmt("varying vec4 VO%u;", i);
               out += Fmt("VO%u=O[%u];", i, i);
            }
         }
      }
   } else {
      if (part->fixedInput) {
         for (uint32 i = 0; i < GLSHADER_NUM_INPUTS; i++) {
            const GLShaderRegDecl &r = decls->inputs[i];
            for (uint32 e = 0; e < r.numElements && e < GLSHADER_MAX_ELEMENTS; e++) {
               const GLShaderElement &el = r.elements[e];
               std::string src, storage;
               // Fog is a single float, so it is widened to a vector to let the mask suffix below
               // apply.
               if (el.usage == 11) {
                  src = "vec4(gl_FogFragCoord)";
               } else if (el.usage == 5) {
                  src = Fmt("gl_TexCoord[%u]", el.usageIndex);
               } else if (el.usage == 10) {
                  src = el.usageIndex == 0   ? "gl_Color"
                        : el.usageIndex == 1 ? "gl_SecondaryColor"
                                             : GLSHADER_PLACEHOLDER;
               } else {
                  const char *n = LinkedName(el.usage, el.usageIndex, &storage);
                  src = n != NULL ? n : GLSHADER_PLACEHOLDER;
               }
               const char *s = maskSuffix[el.mask & 0xF];
               in += Fmt("V[%u]%s=%s%s;", i, s, src.c_str(), s);
            }
         }
      } else {
         // A varying takes four floats, so a host limit of 32 links at most 8 input registers.
         // Registers after that keep the initial value set in main.
         uint32 linked = 0, limit = caps->maxVaryingFloats / 4;
         bool declared[GLSHADER_NUM_OUTPUTS] = {};
         for (uint32 i = 0; i < GLSHADER_NUM_INPUTS && linked < limit; i++) {
            const GLShaderRegDecl &r = decls->inputs[i];
            bool done = false;
            for (uint32 e = 0; e < r.numElements && e < GLSHADER_MAX_ELEMENTS && !done; e++) {
               const GLShaderElement &el = r.elements[e];
               for (uint32 l = 0; l < GLSHADER_NUM_OUTPUTS && !done; l++) {
                  const GLShaderRegDecl &o = part->vsOutputs[l];
                  for (uint32 k = 0; k < o.numElements && k < GLSHADER_MAX_ELEMENTS; k++) {
                     if (o.elements[k].usage == el.usage &&
                         o.elements[k].usageIndex == el.usageIndex) {
                        in += Fmt("V[%u]=VO%u;", i, l);
                        // Two inputs may match the same output, but the varying may be declared
                        // only once.
                        if (!declared[l]) {
                           decl += Fmt("varying vec4 VO%u;", l);
                           declared[l] = true;
                        }
                        linked++;
                        // The first matching element settles the register, because the assignment
                        // copies the whole varying; done ends the outer loops too.
                        done = true;
                        break;
                     }
                  }
               }
            }
         }
      }
      // A gamma of 1.0 changes nothing, and one near zero would make the exponent 1.0/gamma blow
      // up, so both skip the step.
      bool gammaOn = gamma != 1.0f && !(gamma < 0.000001f);
      for (uint32 i = 0; i < GLSHADER_NUM_OUTPUTS; i++) {
         const GLShaderRegDecl &r = decls->outputs[i];
         for (uint32 e = 0; e < r.numElements && e < GLSHADER_MAX_ELEMENTS; e++) {
            const GLShaderElement &el = r.elements[e];
            // Depth is a scalar and leaves before the gamma and colour code.
            if (el.usage == 12) {
               out += Fmt("gl_FragDepth=O[%u].x;", i);
               continue;
            }
            if (gammaOn) {
               // The clamp comes first because pow is undefined for a negative base. Alpha is left
               // alone.
               out += Fmt("O[%u].rgb=pow(clamp(O[%u].rgb,vec3(0.0),vec3(1.0)),vec3(1.0/%f));",
                          i, i, gamma);
            }
            const char *s = maskSuffix[el.mask & 0xF];
            out += Fmt("gl_FragData[%u]%s=O[%u]%s;", el.usageIndex, s, i, s);
         }
      }
   }

   // Each form runs shader_fn exactly once: the loop makes one pass, and fract(0.0) is 0.0, so the
   // negated test is true.
   static const char *const calls[4] = {"shader_fn(0);", "shader_fn(0);",
                                         "for(int i=0;i<1;i++){shader_fn(0);}",
                                         "if(!bool(fract(0.0))){shader_fn(0);}"};
   std::string text = decl;
   // Every register starts at (0,0,0,1), so unlinked inputs and outputs the shader never writes
   // have a defined value. The first two bounds equal the input and output register counts.
   text += Fmt("void main(void){for (int i=0;i<%d;++i){V[i]=vec4(0.0,0.0,0.0,1.0);}for (int "
               "i=0;i<%d;++i){O[i]=vec4(0.0,0.0,0.0,1.0);}for (int i=0;i<%d;++i){R[i]="
               "vec4(0.0,0.0,0.0,1.0);}", 16, 12, 32);
   text += in;
   text += calls[MainBodyTemplate()];
   text += out;
   text += "}";
   return HeapString(text);
}

// Pixel shaders use slots 0 to 15, vertex shaders 16 to 19 renumbered from zero: slot 17 becomes
// uniform SV1 and sampler1_fn. Other stages get an empty heap string, so the caller can free the
// result either way.
char *
GLShaderTrans_BuildSamplerFunctions(const GLShaderSampler *samplers, uint32 shaderType)
{
   uint32 first, count;
   const char *prefix;
   if (shaderType == 2) {
      first = 0;
      count = 16;
      prefix = "";
   } else if (shaderType == 1) {
      first = 16;
      count = 4;
      prefix = "V";
   } else {
      return HeapString("");
   }
   Bool nvShader2, atiBump;
   GLHost_GetBumpmapSupport(&nvShader2, &atiBump);
   std::string text;
   for (uint32 k = 0; k < count; k++) {
      uint32 t = samplers[first + k].textureType;
      static const char *const names[5] = {NULL, NULL, "2D", "Cube", "3D"};
      // A slot without a known texture type gets no uniform, but its function is still emitted
      // below.
      if (t >= 2 && t <= 4) {
         text += Fmt("uniform sampler%s S%s%u;", names[t], prefix, k);
      }
   }
   for (uint32 k = 0; k < count; k++) {
      const GLShaderSampler &s = samplers[first + k];
      text += Fmt("vec4 sampler%u_fn(vec4 v){", k);
      switch (s.conversion) {
      // Turns unsigned bytes into signed values, with the two components taken from red and alpha.
      // A byte of 200 becomes -56, then about -0.44; 128 gives -128/127, which the clamp brings to
      // -1. Either host flag makes the step unnecessary.
      case 1:
         if (!nvShader2 && !atiBump) {
            text += "v.rg=v.ra*255.0;v=clamp(vec4((v.r<=127.0)?v.r:(v.r-256.0),(v.g<=127.0)?"
                    "v.g:(v.g-256.0),127.0,127.0)/127.0,vec4(-1.0),vec4(1.0));";
         }
         break;
      case 2:
         if (!nvShader2) {
            text += "v=v*255.0;v=clamp(vec4((v.b<=127.0)?v.b:(v.b-256.0),(v.g<=127.0)?v.g:"
                    "(v.g-256.0),(v.r<=127.0)?v.r:(v.r-256.0),(v.a<=127.0)?v.a:(v.a-256.0))/"
                    "127.0,vec4(-1.0),vec4(1.0));";
         }
         break;
      // The third component is rebuilt from the unit length whether or not the host converted the
      // first two: 0.6 and 0.0 give 0.8. The test keeps rounding from passing a negative value to
      // sqrt.
      case 3:
         if (!nvShader2 && !atiBump) {
            text += "v.rg=v.ra*255.0;v=clamp(vec4((v.r<=127.0)?v.r:(v.r-256.0),(v.g<=127.0)?"
                    "v.g:(v.g-256.0),0.0,127.0)/127.0,vec4(-1.0),vec4(1.0));";
         }
         text += "v.b=1.0-v.r*v.r-v.g*v.g;v.b=(v.b>0.0)?sqrt(v.b):0.0;";
         break;
      // Red is multiplied by 127 and divided again, so only the first two components get the
      // signed conversion.
      case 4:
         if (!nvShader2) {
            text += "v.bg=v.bg*255.0;v=clamp(vec4((v.b<=127.0)?v.b:(v.b-256.0),(v.g<=127.0)?"
                    "v.g:(v.g-256.0),v.r*127.0,127.0)/127.0,vec4(-1.0),vec4(1.0));";
         }
         break;
      // Ten-bit channels are converted on every host: 1023 becomes -1/511, and 512 clamps to -1.
      // Alpha keeps its value.
      case 5:
         text += "v.rgb=v.rgb*1023.0;v=clamp(vec4((v.b<=511.0)?v.b:(v.b-1024.0),(v.g<=511.0)?"
                 "v.g:(v.g-1024.0),(v.r<=511.0)?v.r:(v.r-1024.0),v.a*511.0)/511.0,vec4(-1.0),"
                 "vec4(1.0));";
         break;
      case 9:
         text += "v=vec4(v.r,1.0,1.0,1.0);";
         break;
      case 10:
         text += "v=vec4(v.r,v.a,1.0,1.0);";
         break;
      default:
         break;
      }
      // Runs after the conversion and raises to gamma itself, the inverse of the 1.0/gamma that
      // BuildMain applies to colour outputs.
      if (s.gamma != 1.0f && !(s.gamma < 0.000001f)) {
         text += Fmt("v.rgb=pow(clamp(v.rgb,vec3(0.0),vec3(1.0)),vec3(%f));", s.gamma);
      }
      text += "return v;}";
   }
   return HeapString(text);
}
