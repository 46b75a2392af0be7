// Policy-file text from outside: loaded into a VM's policy subtree (as a policy file is
// read), then through the load-time version check, and as an update dictionary through
// the update validation with every combination of its flags. Each step either answers
// or fails cleanly; the state stays usable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dictionary.h"
#include "fuzzPolicyState.h"
#include "fuzzScratch.h"
#include "msg.h"
#include "policyInt.h"
#include "projSchema.h"
#include "vmSchema.h"
#include "vmdbvmcfg.h"

using fuzzpolicy::kRoot;
using Fixture = fuzzpolicy::State;

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static Fixture f;
   std::string text((const char *)data, size);
   text = text.substr(0, strlen(text.c_str()));

   const char *path = fuzzscratch::Path("fuzz-policy-");
   FILE *fp = fopen(path, "wb");
   if (fp == nullptr) {
      return 0;
   }
   fwrite(text.data(), 1, text.size(), fp);
   fclose(fp);
   (void)VmdbVmCfgUtil_ReadFile(f.ctx, kRoot, path, nullptr, nullptr, TRUE);
   char *msg = nullptr;
   PolicyError err = PolicyCheckVersion(f.state, &msg);
   if (err != 0 && err != POLICY_ERROR_BAD_STATE) {
      abort();
   }
   if ((err == 0) != (msg == nullptr)) {
      abort();
   }
   free(msg);

   Dictionary *update = Dictionary_Create();
   if (Dictionary_LoadFromBuffer(update, text.c_str(), DICT_LEVEL_FILE, FALSE)) {
      for (int flags = 0; flags < 8; flags++) {
         Bool changed = FALSE;
         msg = nullptr;
         int32 before = 0;
         Policy_GetProperties(f.state, POLICY_PROP_HDR_VERSION, &before, POLICY_PROP_END);
         err = PolicyValidateUpdate(f.state, update, flags, &changed, &msg);
         if (err != 0 && err != POLICY_ERROR_BAD_STATE && err != POLICY_ERROR_VMDB) {
            abort();
         }
         int32 after = 0;
         Policy_GetProperties(f.state, POLICY_PROP_HDR_VERSION, &after, POLICY_PROP_END);
         /*
          * An update only ever raises the header, and never past 4; a header the load check
          * refused (below 2) may be raised to a version that is still below 2, which the next
          * load refuses in turn. Anything refused leaves the header as it was.
          */
         if (changed ? (err != 0 || after <= before || after > 4) : after != before) {
            abort();
         }
         if (before >= 2 && before <= 4 && (after < 2 || after > 4)) {
            abort();
         }
         free(msg);
      }
   }
   Dictionary_Free(update);
   Msg_Reset(FALSE);
   return 0;
}
