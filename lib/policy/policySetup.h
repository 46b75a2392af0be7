/*
 * Set-up, update and upgrade of a managed VM around its start: the first-run set-up of
 * an instance's keys (the package's protection traded for the user's), the crypto and MAC
 * set-up a start still owes, the snapshots taken before the first start changes the
 * disks, the runtime ring after a policy update (with the resource-set rotation and its
 * roll-back), the upgrade of a first-format VM, and the record of the authentication in
 * the policy's metadata. The VM launcher and the GUI call the Policy_ entry points.
 *
 * Ownership: rings handed out are the caller's (KeySafeUserRing_Destroy); every other
 * ring made here is destroyed on every path. Messages and MAC addresses handed out are
 * the caller's (free()). Results are PolicyError codes; user messages go to message
 * out-arguments that are filled only while still empty, with a generic text last.
 */
#ifndef POLICY_SETUP_H
#define POLICY_SETUP_H

#include "policy.h"
#include "policyAuth.h"
#include "policyImc.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*PolicySetupProgressFunc)(void *data, char *message, int percent);

/* Every start of a managed VM: whatever set-up its flags say is still due. */
PolicyError Policy_SetupMVM(PolicyState *state, const char *configPath,
                            KeyLocatorState *locator, const PolicyAuthData *packageCreds,
                            const PolicyAuthData *creds, PolicySetupProgressFunc progressFn,
                            void *progressData, char **message);
/* A pending policy update (newCreds NULL: the authentication stays). */
PolicyError Policy_UpdateMVM(PolicyState *state, const char *configPath,
                             KeyLocatorState *locator, const PolicyAuthData *creds,
                             const PolicyAuthData *newCreds, PolicySetupProgressFunc progressFn,
                             void *progressData, char **message);
/* A VM of the first managed-VM format. */
PolicyError Policy_UpgradeMVM(PolicyState *state, const char *configPath,
                              KeyLocatorState *locator, const PolicyAuthData *packageCreds,
                              const PolicyAuthData *creds, PolicySetupProgressFunc progressFn,
                              void *progressData, char **message);

/*
 * The first-run set-up: the package ring from the package credentials, the runtime ring
 * from the user's (a server-managed instance gets its ring from the server), the
 * configuration resealed from one to the other, the authentication recorded. *ring is
 * the runtime ring (NULL for a clear VM).
 */
PolicyError PolicySetupInstanceKeys(PolicyState *state, const char *configPath,
                                    KeyLocatorState *locator,
                                    const PolicyAuthData *packageCreds,
                                    const PolicyAuthData *creds,
                                    PolicySetupProgressFunc progressFn, void *progressData,
                                    KeySafeUserRing **ring, char **message);
/* Records the policy's authentication as the current one; clears the first-run marker. */
PolicyError PolicyRecordMVMMetadata(PolicyState *state);
/*
 * The MAC address of a server-managed VM's first present adapter: kept when it has one,
 * else one from the server's pool, written as a static address. config: the loaded
 * configuration, or NULL to load configPath with ring and locator. *mac: the address in
 * force (NULL when none). Clears the MAC set-up flag in every case that succeeds.
 */
PolicyError PolicySetMACAddress(PolicyState *state, const char *configPath,
                                Dictionary *config, KeySafeUserRing *ring,
                                KeyLocatorState *locator, char **mac, char **message);

/*
 * The runtime ring after a policy update, one variant per kind of VM; *authChanged when
 * the configuration must be resealed for the new ring.
 */
PolicyError PolicySetupLocalUpdate(PolicyState *state, const char *configPath,
                                   KeyLocatorState *locator, const PolicyAuthData *creds,
                                   Bool resourcesUpdated, const PolicyAuthData *newCreds,
                                   PolicySetupProgressFunc progressFn, void *progressData,
                                   Bool *authChanged, KeySafeUserRing **ring, char **message);
PolicyError PolicySetupServerScriptUpdate(PolicyState *state, const char *configPath,
                                          KeyLocatorState *locator,
                                          const PolicyAuthData *creds, Bool resourcesUpdated,
                                          const PolicyAuthData *newCreds,
                                          PolicySetupProgressFunc progressFn,
                                          void *progressData, Bool *authChanged,
                                          KeySafeUserRing **ring, char **message);
PolicyError PolicySetupServerNonScriptUpdate(PolicyState *state, const char *configPath,
                                             KeyLocatorState *locator,
                                             const PolicyAuthData *creds,
                                             Bool resourcesUpdated,
                                             const PolicyAuthData *newCreds,
                                             PolicySetupProgressFunc progressFn,
                                             void *progressData, Bool *authChanged,
                                             KeySafeUserRing **ring, char **message);

#ifdef __cplusplus
}
#endif

#endif /* POLICY_SETUP_H */
