/*
 * The two places where the policy engine asks its neighbours: the roaming-VM code, to
 * copy a roaming VM's policy files back to its master after they were written, and the
 * remote-console interface, whether a keyboard filter can be had. Each answer comes
 * through one function so that the caller's rules stay in one place.
 */
#include "policyInt.h"

extern "C" {

/*
 * The roaming-VM sessions are not part of this library yet: every VM counts as one that
 * does not roam, for which the commit has nothing to copy and succeeds.
 */
SnapshotError
PolicyCommitRoamingPolicyFiles(const char *configPath)
{
   (void)configPath;
   SnapshotError ok = {SNAPSHOT_ERROR_SUCCESS, 0};
   return ok;
}

/* This host's remote console always has its keyboard filter. */
Bool
PolicyKeyboardFilterAvailable(void)
{
   return TRUE;
}

} // extern "C"
