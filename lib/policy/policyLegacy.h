/*
 * Managed VMs of the first format: carrying their legacy policy fields into the current
 * policy, unlocking configurations sealed under the legacy key locators, and turning
 * their undo point into a first snapshot.
 *
 * Everything answers a PolicyError. Rings handed out are the caller's
 * (KeySafeUserRing_Destroy); key-locator texts are the caller's to wipe and free.
 */
#ifndef POLICY_LEGACY_H
#define POLICY_LEGACY_H

#include "policy.h"

#ifdef __cplusplus
extern "C" {
#endif

struct Dictionary;
struct KeyLocatorIndirect;
struct KeyLocatorState;
struct KeySafeUserRing;
struct PolicyAuthData;

/* Multiple-snapshot upgrade; *uid gets the first snapshot's UID, or -1 without one. */
PolicyError PolicyLegacyUpgradeToMSNAP(const char *configPath,
                                       struct KeyLocatorState *keyLocator, int32 *uid);

/* A disk of a configuration: (device, configuration path, the dictionary iterated, the
 * data-file key ring, a second dictionary). FALSE stops nothing; it is logged. */
typedef Bool (*PolicyLegacyDiskFunc)(const char *device, const char *configPath,
                                     struct Dictionary *dict, struct KeySafeUserRing *ring,
                                     struct Dictionary *other);
void PolicyLegacyIterateDisks(struct Dictionary *dict, PolicyLegacyDiskFunc func,
                              const char *configPath, struct KeySafeUserRing *ring,
                              struct Dictionary *other);
Bool PolicyLegacyUpgradeFixupDisks(const char *device, const char *configPath,
                                   struct Dictionary *dict, struct KeySafeUserRing *ring,
                                   struct Dictionary *other);
Bool PolicyLegacyRenameRedoDisks(const char *device, const char *configPath,
                                 struct Dictionary *dict, struct KeySafeUserRing *ring,
                                 struct Dictionary *config);
Bool PolicyLegacyUpgradeDiskForMultipleSnapshots(const char *device, const char *configPath,
                                                 struct Dictionary *snapshotDict,
                                                 struct KeySafeUserRing *ring,
                                                 struct Dictionary *config);

PolicyError PolicyLegacyMigrateFields(PolicyState *state, const char *legacyPolicyPath,
                                      struct KeyLocatorState *keyLocator,
                                      struct KeySafeUserRing *ring);
PolicyError PolicyLegacyAuthenticateMVM(PolicyState *state, const char *configPath,
                                        const struct PolicyAuthData *credentials,
                                        struct KeyLocatorState *keyLocator);
PolicyError PolicyLegacyHandleBackupConfig(PolicyState *state, const char *configPath,
                                           const char *backupPath,
                                           struct KeyLocatorState *keyLocator,
                                           const struct PolicyAuthData *credentials,
                                           const struct PolicyAuthData *firstTimeCredentials,
                                           struct KeySafeUserRing **ring);
/*
 * Opens a first-format VM with the user's credentials (and, for a backup configuration
 * under the first-time password, those): its keys reach locator. A backup under another
 * password sets the "needs first-time password" and "legacy password" effects.
 */
PolicyError Policy_UnlockLegacyMVM(PolicyState *state, const char *configPath,
                                   struct KeyLocatorState *locator,
                                   const struct PolicyAuthData *credentials,
                                   const struct PolicyAuthData *firstTimeCredentials,
                                   char **message);
Bool PolicyLegacyUpdateMasterID(PolicyState *state, struct Dictionary *dict,
                                const char *path);
PolicyError PolicyLegacyGetPassphraseRing(const char *passPhrase,
                                          struct KeyLocatorState *keyLocator,
                                          struct KeySafeUserRing **ring);

/* The legacy key-locator callback (client data: the PolicyState). */
Bool PolicyLegacyGetObfuscationKey(struct KeyLocatorState *state, void *clientData,
                                   const struct KeyLocatorIndirect *indirect, char **text,
                                   size_t *length);
PolicyError PolicyLegacyGetLdapKey(PolicyState *state, const char *server, int32 port,
                                   const char *first, Bool secure, const char *keyPath,
                                   char **locatorText);
/*
 * The script locator's text is the combined strings (Util_CombineStrings) of the script
 * path, the command and optionally the time-out in seconds; the expected hash is the
 * base-64 SHA-1 of the script. The command runs only when it names the checked script
 * as a whole word, so what runs is what was hashed.
 */
PolicyError PolicyLegacyGetScriptKey(PolicyState *state, const char *locatorText,
                                     const char *expectedHash, char **locatorOut);

#ifdef __cplusplus
}
#endif

#endif
