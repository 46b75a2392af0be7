// Test helpers for the shader translator: assemble token streams with the tests' own
// assembler, translate them, and complete them into whole vertex and fragment texts
// as the program layer does (header, main, sampler functions, helper text).
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "oracle.h"
#include <vector>

#include "GLShaderTrans.h"

namespace shadertest {

using oracle::ReadFile;
using oracle::WriteFile;

inline std::string
TempDir()
{
   char tmpl[] = "/tmp/zvshaderXXXXXX";
   return mkdtemp(tmpl);
}

inline std::string
AsmPath()
{
   return std::string(ZV_SOURCE_DIR) + "/tests/shaders/asm.py";
}

inline std::string
CorpusDir()
{
   return std::string(ZV_SOURCE_DIR) + "/tests/shaders/corpus";
}

// Runs a command, returning its exit status and (merged) output.
inline int
Run(const std::string &cmd, std::string *output)
{
   std::string full = cmd + " 2>&1";
   FILE *p = popen(full.c_str(), "r");
   if (p == nullptr) {
      return -1;
   }
   char buf[4096];
   size_t n;
   output->clear();
   while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
      output->append(buf, n);
   }
   int st = pclose(p);
   return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Assembles shader text into tokens; an empty vector (and a test failure) on error.
inline std::vector<uint32>
Assemble(const std::string &text)
{
   std::string dir = TempDir();
   std::string in = dir + "/s.asm", out = dir + "/s.bin";
   std::ofstream(in) << text;
   std::string log;
   int rc = Run("python3 " + AsmPath() + " " + in + " " + out, &log);
   std::vector<uint32> words;
   if (rc == 0) {
      std::string bin = ReadFile(out);
      words.resize(bin.size() / 4);
      memcpy(words.data(), bin.data(), words.size() * 4);
   } else {
      ADD_FAILURE() << "assembler: " << log;
   }
   unlink(in.c_str());
   unlink(out.c_str());
   rmdir(dir.c_str());
   return words;
}

inline std::vector<uint32>
AssembleFile(const std::string &path)
{
   return Assemble(ReadFile(path));
}

inline GLShaderTransCaps
DefaultCaps()
{
   GLShaderTransCaps caps = {};
   caps.maxVaryingFloats = 64;
   return caps;
}

struct Translated {
   GLShaderTransResult r;
   bool ok = false;
   Translated(const std::vector<uint32> &words, const GLShaderTransCaps &caps = DefaultCaps())
   {
      if (words.empty()) {
         memset(&r, 0, sizeof r);
         return;
      }
      ok = GLShaderTrans_Translate(&caps, &r, 1, 0, words.data(),
                                   (uint32)words.size() - 1);
   }
   ~Translated() { GLShaderTrans_FreeResult(&r); }
   Translated(const Translated &) = delete;
   bool IsVS() const { return (r.version >> 16) == 0xFFFE; }
};

// A program key part that feeds every input of a vertex shader from a float4 element.
inline GLShaderLinkPart
VertexPartFor(const GLShaderTransResult &vs)
{
   GLShaderLinkPart part = {};
   for (const GLShaderRegDecl &reg : vs.decls.inputs) {
      for (uint32 e = 0; e < reg.numElements; e++) {
         if (part.numElements < GLSHADER_MAX_DECL_ELEMENTS) {
            part.elements[part.numElements++] = {3, 0, reg.elements[e].usage,
                                                 reg.elements[e].usageIndex};
         }
      }
   }
   part.numFloatRegs[1] = 96;
   return part;
}

inline std::string
Take(char *s)
{
   std::string t = s;
   free(s);
   return t;
}

// The four texts of one stage, joined as the program layer hands them to the compiler.
inline std::string
StageText(const GLShaderTransResult &r, const GLShaderLinkPart &part, uint32 type,
          bool fixedFragment, float gamma = 1.0f, const GLShaderTransCaps &caps = DefaultCaps())
{
   GLShaderSampler samplers[GLSHADER_NUM_SAMPLERS];
   for (uint32 i = 0; i < GLSHADER_NUM_SAMPLERS; i++) {
      uint32 declIndex = type == 1 ? (i >= 16 ? i - 16 : 99) : i;
      uint32 t = declIndex < GLSHADER_NUM_SAMPLERS && r.decls.samplers[declIndex].declared
                    ? r.decls.samplers[declIndex].textureType
                    : 2;
      samplers[i] = {t >= 2 && t <= 4 ? t : 2, 0, 1.0f};
   }
   std::string text = r.header;
   text += Take(GLShaderTrans_BuildMain(&caps, r.version, &r.decls, &r.consts, &part, gamma,
                                        fixedFragment));
   text += Take(GLShaderTrans_BuildSamplerFunctions(samplers, type));
   text += r.helper;
   return text;
}

// Stand-in stages for a program that has only the other shader.
inline const char *
FixedVertexStage()
{
   return "void main(void){gl_Position=gl_Vertex;gl_FrontColor=gl_Color;"
          "gl_FrontSecondaryColor=gl_SecondaryColor;gl_TexCoord[0]=gl_MultiTexCoord0;"
          "gl_TexCoord[1]=gl_MultiTexCoord1;gl_TexCoord[2]=gl_MultiTexCoord2;"
          "gl_TexCoord[3]=gl_MultiTexCoord3;gl_TexCoord[4]=gl_MultiTexCoord4;"
          "gl_TexCoord[5]=gl_MultiTexCoord5;gl_TexCoord[6]=gl_MultiTexCoord6;"
          "gl_TexCoord[7]=gl_MultiTexCoord7;gl_FogFragCoord=0.0;}";
}

inline const char *
FixedFragmentStage()
{
   return "void main(void){gl_FragColor=gl_Color+gl_SecondaryColor+gl_TexCoord[0];}";
}

// Both stages of a program, the way the program layer completes them.
struct ProgramTexts {
   std::string vertex, fragment;
};

inline ProgramTexts
BuildProgram(const GLShaderTransResult *vs, const GLShaderTransResult *ps,
             const GLShaderTransCaps &caps = DefaultCaps())
{
   ProgramTexts t;
   GLShaderLinkPart vpart = {}, ppart = {};
   if (vs != nullptr) {
      vpart = VertexPartFor(*vs);
      t.vertex = StageText(*vs, vpart, 1, ps == nullptr, 1.0f, caps);
   } else {
      t.vertex = FixedVertexStage();
   }
   if (ps != nullptr) {
      ppart.fixedInput = vs == nullptr || ((vs->version >> 8) & 0xFF) < 3;
      if (vs != nullptr) {
         memcpy(ppart.vsOutputs, vs->decls.outputs, sizeof ppart.vsOutputs);
      }
      ppart.numFloatRegs[2] = 32;
      t.fragment = StageText(*ps, ppart, 2, FALSE, 1.0f, caps);
   } else {
      t.fragment = FixedFragmentStage();
   }
   return t;
}

// Compiles and links both stages in glslangValidator; the texts carry no version line,
// and the host compiler's default of GLSL 1.10 is named for it.
inline bool
GlslangLinks(const ProgramTexts &t, std::string *log)
{
   std::string dir = TempDir();
   std::string v = dir + "/s.vert", f = dir + "/s.frag";
   auto versioned = [](const std::string &s) {
      // #extension lines must follow the version line.
      return "#version 110\n" + s;
   };
   std::ofstream(v) << versioned(t.vertex);
   std::ofstream(f) << versioned(t.fragment);
   int rc = Run("glslangValidator -l " + v + " " + f, log);
   unlink(v.c_str());
   unlink(f.c_str());
   rmdir(dir.c_str());
   return rc == 0;
}

}  // namespace shadertest
