// Shader token streams come from the guest: any words must translate without a read
// outside the stream, and the translation must complete into main and sampler texts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "GLShaderTrans.h"
#include "fuzzQuiet.h"
#include "log.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   FuzzQuietLog();
   if (size < 5) {
      return 0;
   }
   // The first byte chooses the host's answers; the rest are the tokens, in an exactly
   // sized block so that any overrun is caught.
   uint8_t flags = data[0];
   size_t words = (size - 1) / 4;
   uint32 *tokens = new uint32[words];
   memcpy(tokens, data + 1, words * 4);

   GLShaderTransCaps caps = {};
   for (int i = 0; i < 5; i++) {
      caps.extensions[i] = (flags >> i) & 1;
      caps.lodProbes[i] = (flags >> ((i + 3) % 8)) & 1;
   }
   caps.maxVaryingFloats = 4u * (flags & 0x1F);
   GLShaderTransResult r;
   if (GLShaderTrans_Translate(&caps, &r, 1, 0, tokens, (uint32)words - 1)) {
      if (r.header == nullptr || r.helper == nullptr) {
         abort();
      }
      GLShaderLinkPart part = {};
      part.numElements = flags & 3;
      part.elements[0] = {3, 0, 0, 0};
      part.elements[1] = {(uint32)(flags % 20), 0, 10, 0};
      part.fixedInput = (flags & 0x40) != 0;
      memcpy(part.vsOutputs, r.decls.outputs, sizeof part.vsOutputs);
      part.numFloatRegs[1] = part.numFloatRegs[2] = flags;
      part.boolMask[1] = part.boolMask[2] = flags * 0x101u;
      free(GLShaderTrans_BuildMain(&caps, r.version, &r.decls, &r.consts, &part,
                                   (flags & 0x80) ? 2.2f : 1.0f, (flags & 0x20) != 0));
      GLShaderSampler samplers[GLSHADER_NUM_SAMPLERS];
      for (uint32 i = 0; i < GLSHADER_NUM_SAMPLERS; i++) {
         samplers[i] = {r.decls.samplers[i].textureType, (uint32)(i + flags) % 12, 1.0f};
      }
      free(GLShaderTrans_BuildSamplerFunctions(samplers, 1 + (flags & 1)));
   }
   GLShaderTrans_FreeResult(&r);
   delete[] tokens;
   return 0;
}
