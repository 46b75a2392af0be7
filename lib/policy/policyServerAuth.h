/*
 * Authentication of a server-managed VM: the user's credentials in the client's form, the
 * instance key the management server holds for the VM and its offline copy in the VM's
 * policy (sealed under a key of the user's credentials, usable while the offline policy
 * cache is valid), the verification of the instance with the server, the runtime
 * authentication set-up for new credentials and the password change through the server;
 * then the start of a managed VM's policies (Policy_InitPolicies) with the server change
 * an update file carries, the legacy file and the local update.
 *
 * Ownership: rings handed out are the caller's (KeySafeUserRing_Destroy), translated
 * credentials too (QuvSC_FreeCreds). Key texts and keys are wiped before they are freed.
 * Every operation that caches takes credentials of type none, password or directory only;
 * another type fails with POLICY_ERROR_INVALID_ARGS and leaves the cache as it was.
 */
#ifndef POLICY_SERVER_AUTH_H
#define POLICY_SERVER_AUTH_H

#include <stddef.h>

#include "policy.h"
#include "policyAuth.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CryptoKey CryptoKey;
struct QuvSCCreds;

/* None and script give *out NULL (the server then sees credentials of type 0). */
PolicyError PolicyServerTranslateToQuvScCreds(const PolicyAuthData *creds, Bool asToken,
                                              struct QuvSCCreds **out);
/* A clear VM keeps the challenge of the credentials instead of a key (key may be NULL). */
PolicyError PolicyServerSetKeyInCache(PolicyState *state, const PolicyAuthData *creds,
                                      CryptoKey *key);
/* POLICY_ERROR_KEY_CACHE_EXPIRED once the offline cache expired; 18 for wrong credentials. */
PolicyError PolicyServerGetKeyFromCache(PolicyState *state, const PolicyAuthData *creds,
                                        KeyLocatorState *locator, KeySafeUserRing **ring);
/*
 * Asks the server for the instance's state, key and verification (when connected); the
 * key unlocks the VM through *ring and is cached. Unreachable with a valid offline cache:
 * the ring comes from the cache. ring may be NULL (then creds may be too).
 */
PolicyError PolicyServerVerifyInstance(PolicyState *state, KeySafeUserRing **ring,
                                       KeyLocatorState *locator, const PolicyAuthData *creds,
                                       Bool offlineCacheAllowed, char **message);
PolicyError PolicyServerSetupRuntimeAuthInfo(PolicyState *state, KeyLocatorState *locator,
                                             const PolicyAuthData *creds, CryptoKey *key,
                                             KeySafeUserRing **ring, char **message);
/* The current authentication (password or directory) changes on the server. */
PolicyError PolicyServerChangePassword(PolicyState *state, const PolicyAuthData *oldCreds,
                                       const PolicyAuthData *newCreds, char **message);

/*
 * The server branch of PolicyAuthenticateMVM for a runtime level already read; the ring
 * for the VM's files through *ring (none for a clear VM). Directory credentials that
 * pass are remembered (user name and domain) in the policy file.
 */
PolicyError PolicyAuthenticateServerMVM(PolicyState *state, KeyLocatorState *locator,
                                        const PolicyAuthData *creds, int flags, int level,
                                        void (*progress)(void *data, char *message,
                                                         int percent),
                                        void *progressData, KeySafeUserRing **ring,
                                        char **message);

/*
 * Loads the VM's policy file, applies a server change an update file carries, starts the
 * session and fetches the policies (server VMs), migrates a legacy file and puts a local
 * update and a new resource set in place.
 */
PolicyError Policy_InitPolicies(PolicyState *state, const char *libDir, const char *policyPath,
                                KeyLocatorState *locator, KeySafeUserRing *ring,
                                char **message);
/* A new server address, port, certificate or update frequency from the update file. */
PolicyError PolicyHandleServerUpdate(PolicyState *state, KeyLocatorState *locator,
                                     KeySafeUserRing *ring, char **message);

/* The legacy policy file's fields carried into the state (the upgrade layer). */
PolicyError PolicyLegacyMigrateFields(PolicyState *state, const char *legacyPath,
                                      KeyLocatorState *locator, KeySafeUserRing *ring);
/* Key utilities and the component encryption of the crypto layer. */
PolicyError PolicyImportKey(const char *text, size_t length, CryptoKey **key);
PolicyError PolicySetComponentEncryptionForRuntime(PolicyState *state, int kind);

#ifdef __cplusplus
}
#endif

#endif /* POLICY_SERVER_AUTH_H */
