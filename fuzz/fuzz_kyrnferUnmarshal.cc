/*
 * The typed message unmarshaller on hostile payloads: the first two bytes pick a
 * signature of the catalogue (argument or return part, plus nested records and arrays of
 * blocks and of records), the rest is the payload. Output values land in slots whose
 * heap results are freed afterwards.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "ipc.h"

namespace {

std::vector<const char *> *gSigs;

void
Init()
{
   IPC_Init(nullptr);
   KyrnFer_DeclareMessages();
   // The harness's own signatures first, so a seed's index stays put when the catalogue
   // grows: nested records, string and byte arrays, block and record arrays.
   gSigs = new std::vector<const char *>{">.", ">d>.>s", "*s>d*a>d", "&s<d&a<d<b",
                                         "*b>d*.>d>s", "&b<d&.<d<d"};
   for (int n = 1; n < KYRNFER_MAX_MSG; n++) {
      const KyrnFerMsgType *r = KyrnFer_GetMsgType(n);
      if (r->name == nullptr) continue;
      gSigs->push_back(r->argPart);
      if (r->retPart != nullptr) gSigs->push_back(r->retPart);
   }
}

bool
IsOutput(char d)
{
   return d == '<' || d == '&' || d == '$' || d == '|';
}

void
FreeOutputs(const char *sig, uint64_t *slots)
{
   int k = 0;
   for (size_t i = 0; sig[i] && sig[i + 1] && k < 16; i += 2) {
      char d = sig[i], l = sig[i + 1];
      if (d == '*' || d == '&' || d == '$') {
         if (sig[i + 2] && IsOutput(sig[i + 2]) && k + 1 < 16) {
            void *arr = reinterpret_cast<void *>(slots[k]);
            int32_t n;
            memcpy(&n, &slots[k + 1], 4);
            if (l == 'b') {
               KyrnFer_FreeBlocks(static_cast<KyrnFerBlock *>(arr), (uint32)n);
            } else if (l == '.') {
               KyrnFer_FreeRecords(static_cast<KyrnFerRecord *>(arr), (uint32)n);
            } else {
               if (l == 's' && arr != nullptr) {
                  for (int32_t e = 0; e < n; e++) free(static_cast<char **>(arr)[e]);
               }
               free(arr);
            }
         }
         k += 2;
         i += 2;
         continue;
      }
      if (!IsOutput(d)) {
         k += (l == 'f' || l == 'l' || l == 'b' || l == '.') ? 2 : (l == 'v' ? 0 : 1);
         continue;
      }
      if (l == 's' || l == 'b') free(reinterpret_cast<void *>(slots[k]));
      k += l == 'b' ? 2 : (l == 'v' ? 0 : 1);
   }
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (gSigs == nullptr) Init();
   // Two bytes pick the signature: the catalogue has more than 256.
   if (size < 2) return 0;
   const char *sig = (*gSigs)[(data[0] | data[1] << 8) % gSigs->size()];
   uint64_t slots[16] = {};
   uintptr_t words[16];
   bool out = sig[0] != '\0' && IsOutput(sig[0]);
   for (int i = 0; i < 16; i++) {
      words[i] = out ? reinterpret_cast<uintptr_t>(&slots[i]) : 0;
   }
   int produced = 0;
   KyrnFerScratch scratch = {};
   KyrnFerUnmarshal(sig, data + 2, (int32_t)(size - 2), words, 16, &produced, &scratch);
   KyrnFer_ScratchFree(&scratch);
   if (out) FreeOutputs(sig, slots);
   return 0;
}
