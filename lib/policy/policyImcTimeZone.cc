/*
 * Whether a packaged VM takes its clock from the host: a setting of the image
 * customisation that packaging writes into the package's configuration.
 */
#include "log.h"
#include "policyInt.h"
#include "policyPackage.h"
#include "vmdb.h"

extern "C" PolicyError
PolicyImcGetUseHostTimeZone(PolicyState *state, Bool *useHostTimeZone)
{
   if (state == NULL || useHostTimeZone == NULL) {
      Log("PolicyImcGetUseHostTimeZone: invalid arguments to function.\n");
      return POLICY_ERROR_INVALID_ARGS;
   }
   char saved[256] = "";
   if (Vmdb_GetCurrentPath(state->ctx, saved) < 0 ||
       Vmdb_SetCurrentPath(state->ctx, state->rootPath) < 0) {
      Log("PolicyImcGetUseHostTimeZone: could not move to the policy root.\n");
      return POLICY_ERROR_VMDB;
   }
   Bool value = FALSE;
   VmdbError verr = Vmdb_GetBool(state->ctx, "pkgSettings/imgCustSettings/options/useHostTimeZone",
                                 &value);
   Vmdb_SetCurrentPath(state->ctx, saved);
   if (verr < 0) {
      Log("PolicyImcGetUseHostTimeZone: could not read the setting: %s.\n",
          Vmdb_GetErrorText(verr));
      return POLICY_ERROR_VMDB;
   }
   *useHostTimeZone = value;
   return 0;
}
