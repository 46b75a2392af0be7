/*
 * The image-customisation flag that says customisation still has to run, kept in the
 * policy's customisation data.
 */
#include "policyServerInt.h"

extern "C" Bool
PolicyImcGetRequiredFlag(PolicyState *state)
{
   return state != NULL && PolicyGetBool(state, FALSE, "metadata/imgCustData/requiredFlag");
}

extern "C" PolicyError
PolicyImcSetRequiredFlag(PolicyState *state, Bool required)
{
   if (state == NULL) {
      return POLICY_ERROR_INVALID_ARGS;
   }
   return PolicySetBool(state, required, "metadata/imgCustData/requiredFlag");
}
