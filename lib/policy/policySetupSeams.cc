/*
 * What the set-up calls of image customisation, for a build without it: weak defaults
 * that do what the set-up does when no customisation is due (nothing to fetch, no
 * snapshot to take or revert to). The customisation module's definitions replace them.
 */
#include "log.h"
#include "policySetup.h"

extern "C" __attribute__((weak)) PolicyError
PolicyImcManageSnapshot(PolicyState *, const char *, KeyLocatorState *, char **)
{
   Log("PolicyImcManageSnapshot: image customisation not available; no snapshot.\n");
   return 0;
}

extern "C" __attribute__((weak)) PolicyError
PolicyImcFetchServerData(PolicyState *state, char **)
{
   return state == NULL ? POLICY_ERROR_INVALID_ARGS : 0;
}
