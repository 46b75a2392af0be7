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
