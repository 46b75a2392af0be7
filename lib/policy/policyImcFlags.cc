/*
 * The image-customisation flag that says customisation still has to run, kept in the
 * policy's customisation data.
 */
#include "policyInt.h"

extern "C" PolicyError
PolicyImcGetRequiredFlag(PolicyState *state, Bool *required)
{
   if (state == NULL || required == NULL) {
      return POLICY_ERROR_INVALID_ARGS;
   }
   *required = PolicyGetBool(state, FALSE, "metadata/imgCustData/requiredFlag");
   return 0;
}

extern "C" PolicyError
PolicyImcSetRequiredFlag(PolicyState *state, Bool required)
{
   if (state == NULL) {
      return POLICY_ERROR_INVALID_ARGS;
   }
   return PolicySetBool(state, required, "metadata/imgCustData/requiredFlag");
}
