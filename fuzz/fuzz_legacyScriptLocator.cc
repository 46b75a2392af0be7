// The script locator of a first-format key: any text splits into its strings and
// time-out without reading past them, and no command runs unless the checked script's
// hash matches (the hash given here never does, so nothing may run at all).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "policyLegacy.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   std::string text(reinterpret_cast<const char *>(data), size);
   text = text.c_str();   // the locator's text is a C string
   static int notAState;
   char *out = nullptr;
   PolicyError e = PolicyLegacyGetScriptKey(reinterpret_cast<PolicyState *>(&notAState),
                                            text.c_str(), "AAAA", &out);
   if (e == 0 || out != nullptr) {
      abort();
   }
   return 0;
}
