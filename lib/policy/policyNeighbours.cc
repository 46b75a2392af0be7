/*
 * The two places where the policy engine asks its neighbours: the roaming-VM code, to
 * copy a roaming VM's policy files back to its master after they were written, and the
 * remote-console interface, whether a keyboard filter can be had. Each answer comes
 * through one function so that the caller's rules stay in one place.
 */
#include "mksInterface.h"
#include "policyInt.h"
#include "snapshotRoaming.h"

extern "C" {

/* A VM that does not roam has nothing to copy, and succeeds. The files written are the
 * primed VM's: after shadowing that is the shadow, whose files go back to the master; a
 * user interface primes the master, whose files go to the shadow. */
SnapshotError
PolicyCommitRoamingPolicyFiles(const char *configPath)
{
   return Snapshot_SessionSyncPolicyFiles(configPath);
}

Bool
PolicyKeyboardFilterAvailable(void)
{
   return MKSInterface_IsKeyboardFilterAvailable();
}

} // extern "C"
