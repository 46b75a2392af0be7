/*
 * Keys and rings of managed VMs: the keys of pass phrases and directory credentials, the
 * rings built from what the user supplies, the implicit key of a VM that asks for no
 * authentication, and the instance-key cache of a server-managed VM.
 *
 * Ownership: keys and rings handed out are the caller's (CryptoKey_Free,
 * KeySafeUserRing_Destroy); every copy of a pass phrase or key text made here is wiped
 * before it is freed. The cache's wrapping password is the setting
 * "policy.instanceCache.wrapPassword" (writer and reader must agree on it).
 */
#ifndef POLICY_KEYS_H
#define POLICY_KEYS_H

#include "policy.h"
#include "policyAuth.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CryptoKey CryptoKey;

PolicyError PolicyPassphraseKey(const char *passPhrase, CryptoKey **key);
PolicyError PolicyGetADCredsKey(const PolicyAuthData *creds, CryptoKey **key);
PolicyError PolicySetupPassphraseRing(KeyLocatorState *locator, const PolicyAuthData *creds,
                                      KeySafeUserRing **ring);
PolicyError PolicyAddKeyToRing(KeySafeUserRing *ring, CryptoKey *key);
PolicyError PolicyRetrieveImplicitAuthKey(PolicyState *state, KeyLocatorState *locator,
                                          KeySafeUserRing **ring);
PolicyError PolicySetupImplicitAuthKey(PolicyState *state, KeyLocatorState *locator,
                                       KeySafeUserRing **ring);
PolicyError PolicySetKeyInCache(PolicyState *state, CryptoKey *cacheKey, CryptoKey *key);
/* Success with *key NULL when nothing is cached. */
PolicyError PolicyGetKeyFromCache(PolicyState *state, CryptoKey *cacheKey, CryptoKey **key);

/*
 * A ring holding the key the VM's authentication script hands out (mode as the script
 * runner takes it: 0 current script, 1 the policy set's, 2 the update's).
 */
PolicyError PolicySetupScriptRing(PolicyState *state, KeyLocatorState *locator, int mode,
                                  KeySafeUserRing **ring, char **message);
/*
 * The runtime ring of a VM without a server (or with script credentials on one) for its
 * authentication type and runtime level. A clear VM gets no ring: its policy gets the
 * clear-crypto challenge instead (script and password), or nothing (none).
 */
PolicyError PolicySetupLocalRuntimeAuthInfo(PolicyState *state, const PolicyAuthData *creds,
                                            int mode, KeyLocatorState *locator,
                                            KeySafeUserRing **ring, char **message);
/* The authentication script's key (the script runner; the engine without one gives 6). */
PolicyError PolicyRunAuthenticationScript(PolicyState *state, KeyLocatorState *locator,
                                          int mode, CryptoKey **key, char **message);

/*
 * The pass phrase in the current locale's encoding: TRUE when it differs, and then the old
 * text is wiped and freed and *passPhrase is the converted one.
 */
Bool PolicyReencodePassphrase(char **passPhrase);

/*
 * The password check of a VM with no encrypted file: a key safe sealed under the user's
 * ring holding a fixed payload, kept in the policy (portable deployments in their own
 * property). The checks give 0 for a ring that opens it, POLICY_ERROR_AUTH_FAILED for one
 * that does not.
 */
char *Policy_GetExportedChallengeKeySafeForRing(KeySafeUserRing *ring);
PolicyError PolicySetupClearCryptoAuth(PolicyState *state, KeySafeUserRing *ring,
                                       Bool portable, Bool save);
PolicyError PolicyCheckClearCryptoAuth(PolicyState *state, KeySafeUserRing *ring);
PolicyError PolicyCheckClearCryptoAuthNoState(const char *challenge, KeySafeUserRing *ring);

#ifdef __cplusplus
}
#endif

#endif /* POLICY_KEYS_H */
