/*
 * Until the policy-script runner is in the library, a script locator of the first format
 * yields no key: its configuration then stays locked, as with any unresolved locator.
 */
#include "policyLegacy.h"

extern "C" __attribute__((weak)) PolicyError
PolicyLegacyGetScriptKey(PolicyState *, const char *, const char *, char **out)
{
   if (out != NULL) {
      *out = NULL;
   }
   return POLICY_ERROR_SCRIPT;
}
