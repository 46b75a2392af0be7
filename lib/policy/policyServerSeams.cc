/*
 * What the server side of the engine calls in code that is not part of this build yet:
 * weak defaults giving the engine's behaviour without that feature. A definition of the
 * same name elsewhere in the library replaces each.
 */
#include "log.h"
#include "policyServerInt.h"

/* Without image customisation there is nowhere to keep its data: it is accepted unused. */
extern "C" __attribute__((weak)) Bool
PolicyImcSetValue(PolicyState *, const char *name, const char *, int)
{
   Log("Policy: image-customisation value \"%s\" not kept.\n", name != NULL ? name : "");
   return TRUE;
}

extern "C" __attribute__((weak)) PolicyError
PolicyImcPostGuestInfoToServer(PolicyState *state, PolicyGuestInfo *info)
{
   if (state == NULL || info == NULL || !state->useServer) {
      return 0;
   }
   return PolicyServerPublishGuestInfo(state, info);
}
