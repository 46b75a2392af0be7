/*
 * The instance key of a server-managed VM: fetched from the management server while it
 * can be reached, kept sealed under a key of the user's credentials in the VM's policy for
 * as long as the offline cache is valid, re-sealed when the password changes. A clear VM
 * has no key: its policy keeps the clear-crypto challenge of the credentials instead.
 */
#include <stdlib.h>
#include <string.h>

#include "cryptoKey.h"
#include "keySafe.h"
#include "log.h"
#include "msg.h"
#include "policyGuards.h"
#include "policyKeys.h"
#include "policyServerAuth.h"
#include "policyServerInt.h"
#include "quvsclib.h"
#include "safeAlloc.h"
#include "str.h"
#include "util.h"

namespace {

// Owns a C string that may hold a secret such as the instance key text. Do not copy a Str: both
// destructors would free the same pointer, and the same goes for the two guards below.
struct Str {
   char *p = NULL;
   // Wipes before freeing, so the key text does not linger in released heap memory. The length
   // comes from strlen, so the content must stay NUL-terminated.
   ~Str()
   {
      if (p != NULL) {
         Util_Zero(p, strlen(p));
         free(p);
      }
   }
   // Gives the address of the inner pointer, so &text can go straight into a char ** out
   // parameter, including a variadic one as in Policy_GetProperties. Nothing held before is freed,
   // so each Str is to be filled once.
   char **operator&() { return &p; }
   bool empty() const { return p == NULL || p[0] == '\0'; }
};

// Frees the key on every return path. k stays NULL where no key was made, for example the cache
// key for credentials of type none.
struct KeyGuard {
   CryptoKey *k = NULL;
   ~KeyGuard() { CryptoKey_Free(k); }
};

using RingGuard = policyguard::Ring;

struct CredsGuard {
   QuvSCCreds *c = NULL;
   ~CredsGuard() { QuvSC_FreeCreds(c); }
};

// Tells whether credentials can go through the cache functions. Script credentials cannot: their
// ring comes from running the script, so they take branches of their own. creds is dereferenced
// unchecked, so callers test it for NULL first.
bool
CachableType(const PolicyAuthData *creds)
{
   return creds->type == POLICY_AUTH_NONE || creds->type == POLICY_AUTH_PASSWORD ||
          creds->type == POLICY_AUTH_AD;
}

/* The key the cached instance key is sealed under: none for credentials of type none. */
PolicyError
CredentialKey(const char *fn, const PolicyAuthData *creds, CryptoKey **key)
{
   *key = NULL;
   // Stays 0 with a NULL key for types other than password and AD. That is meant for type none, so
   // callers filter with CachableType before they come here.
   PolicyError err = 0;
   if (creds->type == POLICY_AUTH_PASSWORD) {
      err = PolicyPassphraseKey(creds->password, key);
      if (err != 0) {
         Log("%s: Could not derive key from password.\n", fn);
      }
   } else if (creds->type == POLICY_AUTH_AD) {
      err = PolicyGetADCredsKey(creds, key);
      if (err != 0) {
         Log("%s: Could not derive key from AD creds.\n", fn);
      }
   }
   return err;
}

/* A new ring holding key under the server role. */
PolicyError
ServerRing(CryptoKey *key, KeyLocatorState *locator, KeySafeUserRing **ring)
{
   // Built in a local, so *ring is written on full success only and a half-made ring is destroyed
   // here. The key remains the caller's: callers go on using and freeing it after this returns.
   KeySafeUserRing *made = NULL;
   if (KeySafeUserRing_Create(&made) != 0) {
      return POLICY_ERROR_CRYPTO;
   }
   if (KeySafeUserRing_AddServerRoleKey(made, key, locator) != 0) {
      KeySafeUserRing_Destroy(made);
      return POLICY_ERROR_CRYPTO;
   }
   *ring = made;
   return 0;
}

// The text is freed as soon as the callback returns, so a callback that wants to keep it has to
// copy it. A NULL callback means nobody is listening, and the message is not even looked up.
void
Progress(void (*progress)(void *, char *, int), void *data, const char *literal)
{
   if (progress == NULL) {
      return;
   }
   char *text = Msg_GetString(literal);
   progress(data, text, -1);
   free(text);
}

const char kContacting[] =
   "@&!*@*@(msg.policy.contactingPolicyServer)Contacting Quv Management Server...";

} // namespace

/* Without the crypto layer's key utilities: the key text as the server makes it. */
extern "C" __attribute__((weak)) PolicyError
PolicyImportKey(const char *text, size_t length, CryptoKey **key)
{
   // Being weak, this body gives way at link time to an ordinary definition of the same name. The
   // length leaves out the terminator, as the callers here pass strlen of the text.
   if (text == NULL || length == 0 || key == NULL) {
      return POLICY_ERROR_INVALID_ARGS;
   }
   *key = NULL;
   return CryptoKey_Import(text, length, NULL, key) == 0 ? 0 : POLICY_ERROR_CRYPTO;
}

// Turns policy credentials into the form the server library takes; the caller owns the result and
// frees it, here through CredsGuard. asToken matters for password credentials only.
extern "C" PolicyError
PolicyServerTranslateToQuvScCreds(const PolicyAuthData *creds, Bool asToken, QuvSCCreds **out)
{
   if (creds == NULL || out == NULL) {
      return POLICY_ERROR_INVALID_ARGS;
   }
   *out = NULL;
   switch (creds->type) {
   case POLICY_AUTH_NONE:
   // Success with *out still NULL: there is nothing to present to the server. Callers must
   // therefore judge by the returned error and not by the pointer.
   case POLICY_AUTH_SCRIPT:
      return 0;
   case POLICY_AUTH_PASSWORD:
      *out = asToken ? QuvSC_NewTokenCreds(creds->password)
                     : QuvSC_NewPasswordCreds(creds->password);
      break;
   case POLICY_AUTH_AD:
      *out = QuvSC_NewDirectoryCreds(creds->userName, creds->password, creds->domain);
      break;
   default:
      Log("PolicyServerTranslateToQuvScCreds: credentials of type %d.\n", creds->type);
      return POLICY_ERROR_INVALID_ARGS;
   }
   // For password and AD credentials a NULL object means that it could not be built, which is
   // reported as bad arguments.
   return *out != NULL ? 0 : POLICY_ERROR_INVALID_ARGS;
}

// Prepares what a later offline start will check. For a clear VM that is the challenge of the
// credentials and key is ignored; otherwise key is sealed under a key derived from the
// credentials. Callers that have no key may pass NULL, which is accepted for a clear VM only.
extern "C" PolicyError
PolicyServerSetKeyInCache(PolicyState *state, const PolicyAuthData *creds, CryptoKey *key)
{
   static const char fn[] = "PolicyServerSetKeyInCache";
   if (state == NULL || creds == NULL || !CachableType(creds)) {
      Log("%s: invalid arguments to function.\n", fn);
      return POLICY_ERROR_INVALID_ARGS;
   }
   int level = POLICY_CRYPTO_CLEAR;
   PolicyError err = PolicyGetCurrentCryptoLevels(state, &level, NULL);
   if (err != 0) {
      return err;
   }
   // The current crypto level decides, not whether a key was passed. With type none there is no
   // secret to build a challenge from, so nothing is stored.
   if (level == POLICY_CRYPTO_CLEAR) {
      if (creds->type == POLICY_AUTH_NONE) {
         return 0;
      }
      // The ring is needed only to make the challenge and is destroyed on leaving this block.
      RingGuard ring;
      err = PolicySetupPassphraseRing(NULL, creds, &ring.r);
      if (err == 0) {
         err = PolicySetupClearCryptoAuth(state, ring.r, FALSE, TRUE);
         if (err != 0) {
            Log("%s: Could not setup clear-auth.\n", fn);
         }
      }
      return err;
   }
   if (key == NULL) {
      Log("%s: no instance key for a VM that is not clear.\n", fn);
      return POLICY_ERROR_INVALID_ARGS;
   }
   // Holds the key derived from the credentials, which protects the instance key in the cache. It
   // stays NULL for type none, and is freed here while key itself remains the caller's.
   KeyGuard cacheKey;
   err = CredentialKey(fn, creds, &cacheKey.k);
   if (err == 0) {
      err = PolicySetKeyInCache(state, cacheKey.k, key);
   }
   return err;
}

// The offline counterpart of asking the server. A return of 0 does not promise a ring: for a clear
// VM *ring stays NULL, because the credentials were merely checked. On success for other VMs the
// caller owns the ring.
extern "C" PolicyError
PolicyServerGetKeyFromCache(PolicyState *state, const PolicyAuthData *creds,
                            KeyLocatorState *locator, KeySafeUserRing **ring)
{
   static const char fn[] = "PolicyServerGetKeyFromCache";
   if (ring != NULL) {
      *ring = NULL;
   }
   if (state == NULL || !state->useServer || creds == NULL || ring == NULL ||
       !CachableType(creds)) {
      Log("%s: invalid arguments to function.\n", fn);
      return POLICY_ERROR_INVALID_ARGS;
   }
   // Comes before any key is derived or read, so an expired cache gives out no key even for the
   // right password.
   if (!Policy_CheckCacheExpiration(state, NULL, NULL, NULL, NULL, NULL)) {
      Log("%s: the offline cache has expired.\n", fn);
      return POLICY_ERROR_KEY_CACHE_EXPIRED;
   }
   int level = POLICY_CRYPTO_CLEAR;
   PolicyError err = PolicyGetCurrentCryptoLevels(state, &level, NULL);
   if (err != 0) {
      return err;
   }
   if (level == POLICY_CRYPTO_CLEAR) {
      if (creds->type == POLICY_AUTH_NONE) {
         return 0;
      }
      // Rebuilds a ring from the credentials and tests it against the stored challenge, the one
      // PolicyServerSetKeyInCache set up. The ring serves this check alone and is not handed out.
      RingGuard check;
      err = PolicySetupPassphraseRing(NULL, creds, &check.r);
      if (err == 0) {
         err = PolicyCheckClearCryptoAuth(state, check.r);
      }
      if (err != 0) {
         Log("%s: Could not validate clear auth.\n", fn);
      }
      return err;
   }
   KeyGuard cacheKey;
   err = CredentialKey(fn, creds, &cacheKey.k);
   if (err != 0) {
      return err;
   }
   KeyGuard key;
   err = PolicyGetKeyFromCache(state, cacheKey.k, &key.k);
   if (err != 0) {
      return err;
   }
   // Covers a lookup that reports success without delivering a key, which must not reach
   // ServerRing.
   if (key.k == NULL) {
      Log("%s: Could not get instance key from cache.\n", fn);
      return POLICY_ERROR_BAD_STATE;
   }
   return ServerRing(key.k, locator, ring);
}

// Checks the instance with the server, or falls back on the offline cache, and yields the ring
// that opens the VM. A NULL ring asks for verification only, and then creds may be NULL too. With
// a ring wanted, creds are required, since they both fetch the key and seal its cached copy.
extern "C" PolicyError
PolicyServerVerifyInstance(PolicyState *state, KeySafeUserRing **ring, KeyLocatorState *locator,
                           const PolicyAuthData *creds, Bool offlineCacheAllowed,
                           char **message)
{
   static const char fn[] = "PolicyServerVerifyInstance";
   if (ring != NULL) {
      *ring = NULL;
   }
   if (state == NULL || (ring != NULL && creds == NULL) ||
       (creds != NULL && !CachableType(creds))) {
      Log("%s: invalid arguments to function.\n", fn);
      return POLICY_ERROR_INVALID_ARGS;
   }
   Str instanceId;
   Bool connected = FALSE;
   PolicyError err = Policy_GetProperties(state, POLICY_PROP_MD_INSTANCEID, &instanceId,
                                          POLICY_PROP_MD_SERVER_CONNECTED, &connected,
                                          POLICY_PROP_END);
   if (err != 0) {
      Log("Policy PSVI: Could not get instance id or connection status.\n");
      return err;
   }
   // Every server call below names the instance by this id, so an empty one is refused before any
   // of them.
   if (instanceId.empty()) {
      Log("Policy PSVI: no instance id.\n");
      return POLICY_ERROR_VMDB;
   }
   int word = 0;
   // Starts as a connection error so that a VM that is not connected skips the block below and
   // still goes through the same error handling and cache fallback as a failed call.
   int verifyStatus = QUVSC_ERR_CONNECT;
   Str keyText;
   if (connected) {
      // A missing session is turned into a status instead of a return, so PolicyHandleQuvScError
      // maps it and fills the message like any other failure.
      QuvSCSession *session = state->session;
      int status = session == NULL ? QUVSC_ERR_INVALID_SESSION
                                   : QuvSC_InstanceGetState(session, instanceId.p, &word);
      // After a failed call the state word is not to be relied on, so the handler gets 0. The
      // state is asked for first because its word goes into the later handler calls.
      if (status != 0) {
         word = 0;
      }
      err = PolicyHandleQuvScError(state, status, TRUE, word, message);
      CredsGuard qc;
      if (err == 0 && creds != NULL) {
         err = PolicyServerTranslateToQuvScCreds(creds, FALSE, &qc.c);
      }
      if (err == 0) {
         status = session == NULL ? QUVSC_ERR_INVALID_SESSION
                                  : QuvSC_InstanceGetKey(session, qc.c, instanceId.p,
                                                         &keyText);
         err = PolicyHandleQuvScError(state, status, TRUE, word, message);
      }
      // Verification comes last, after the key fetch, and its status is kept outside the block
      // because it decides between the server's key and the cache.
      if (err == 0) {
         verifyStatus = session == NULL ? QUVSC_ERR_INVALID_SESSION
                                        : QuvSC_InstanceVerify(session, instanceId.p);
         err = PolicyHandleQuvScError(state, verifyStatus, TRUE, word, message);
      }
      if (err != 0) {
         return err;
      }
   }
   // The calls in the block above pass TRUE for the offline argument; here the caller's own choice
   // takes effect. Example: not connected, verifyStatus is still QUVSC_ERR_CONNECT, and the
   // handler decides with offlineCacheAllowed whether that is an error or the cache may be used.
   err = PolicyHandleQuvScError(state, verifyStatus, offlineCacheAllowed, word, message);
   if (err != 0) {
      return err;
   }
   // Status 30 is treated like 0 here: both continue with the key the server sent. Another status
   // that passed the handler leads to the cache.
   if (verifyStatus != 0 && verifyStatus != 30) {
      /* Unreachable, but the offline cache still vouches for the instance. */
      return ring != NULL ? PolicyServerGetKeyFromCache(state, creds, locator, ring) : 0;
   }
   if (ring == NULL) {
      return 0;
   }
   // No key text is acceptable for a clear VM only. Its challenge is then refreshed from the
   // credentials and *ring stays NULL; any other level cannot be opened without a key.
   if (keyText.empty()) {
      int level = POLICY_CRYPTO_CLEAR;
      err = PolicyGetCurrentCryptoLevels(state, &level, NULL);
      if (err != 0) {
         return err;
      }
      if (level == POLICY_CRYPTO_CLEAR) {
         return PolicyServerSetKeyInCache(state, creds, NULL);
      }
      Log("%s: Null key for non-clear MVMs.\n", fn);
      return POLICY_ERROR_BAD_STATE;
   }
   KeyGuard key;
   err = PolicyImportKey(keyText.p, strlen(keyText.p), &key.k);
   if (err != 0) {
      Log("%s: Could not import the instance key: %d.\n", fn, err);
      return err;
   }
   // The guard keeps the ring until the cache has been written. If caching fails, the ring is
   // destroyed and the caller sees an error with *ring NULL.
   RingGuard made;
   err = ServerRing(key.k, locator, &made.r);
   if (err == 0) {
      err = PolicyServerSetKeyInCache(state, creds, key.k);
   }
   int level = POLICY_CRYPTO_CLEAR;
   if (err == 0) {
      err = PolicyGetCurrentCryptoLevels(state, &level, NULL);
   }
   /*
    * A clear VM's files open without a key: the credentials' challenge, set up above, is
    * what its next start checks. Handing the server's key out as its ring would have the
    * clear configuration refused for the keys passed with it, as offline and key-less
    * verifications of a clear VM hand none out either.
    */
   if (err == 0 && level != POLICY_CRYPTO_CLEAR) {
      *ring = made.r;
      // Ownership has passed to the caller; without this reset the guard would destroy the ring
      // just handed out.
      made.r = NULL;
   }
   return err;
}

// Sets up the credentials a VM will be started with from now on, given a key the caller already
// has. key is needed only for cachable credentials on a VM that is not clear. A clear VM gets a
// challenge and returns 0 with *ring NULL.
extern "C" PolicyError
PolicyServerSetupRuntimeAuthInfo(PolicyState *state, KeyLocatorState *locator,
                                 const PolicyAuthData *creds, CryptoKey *key,
                                 KeySafeUserRing **ring, char **message)
{
   if (ring != NULL) {
      *ring = NULL;
   }
   if (state == NULL || creds == NULL || ring == NULL) {
      Log("PolicyServerSetupRuntimeAuthInfo: invalid arguments to function.\n");
      return POLICY_ERROR_INVALID_ARGS;
   }
   int level = POLICY_CRYPTO_CLEAR;
   PolicyError err = PolicyGetCurrentCryptoLevels(state, &level, NULL);
   if (err != 0) {
      Log("Policy PSSRA: Could not determine runtime crypto type.\n");
      return err;
   }
   // Gives the script call a place for its message when the caller wants none. With a caller's
   // message pointer this stays NULL, and the free at the end does nothing.
   char *ignored = NULL;
   char **msg = message != NULL ? message : &ignored;
   RingGuard made;
   if (CachableType(creds)) {
      if (level != POLICY_CRYPTO_CLEAR) {
         // The ring is made before the cache is touched, so a key that cannot be put in a ring
         // leaves the cached one as it was.
         err = key == NULL ? POLICY_ERROR_INVALID_ARGS : ServerRing(key, locator, &made.r);
         if (err == 0) {
            err = PolicyServerSetKeyInCache(state, creds, key);
            if (err != 0) {
               Log("PolicyServerSetupRuntimeAuthInfo: Set key in cache failed.\n");
            }
         }
      } else {
         // made.r is left NULL on purpose: success here means a challenge was stored, not that
         // there is a ring.
         err = PolicyServerSetKeyInCache(state, creds, NULL);
         if (err != 0) {
            Log("PolicyServerSetupRuntimeAuthInfo: Setup implicit key in cache failed.\n");
         }
      }
   } else if (creds->type == POLICY_AUTH_SCRIPT) {
      if (level != POLICY_CRYPTO_CLEAR) {
         err = PolicySetupScriptRing(state, locator, 1, &made.r, msg);
         if (err != 0) {
            Log("PolicyServerSetupRuntimeAuthInfo: Setup script key failed.\n");
         }
      } else {
         // A guard separate from made, so the script's ring is used for the challenge and then
         // destroyed instead of being returned for a clear VM.
         RingGuard script;
         err = PolicySetupScriptRing(state, locator, 1, &script.r, msg);
         if (err != 0) {
            Log("PolicySetupServerRuntimeAuthInfo: could not set up script ring for clear "
                "crypto authentication: %d.\n", err);
         } else if ((err = PolicySetupClearCryptoAuth(state, script.r, FALSE, TRUE)) != 0) {
            Log("PolicySetupServerRuntimeAuthInfo: could not set up clear crypto script based "
                "authentication challenge: %d.\n", err);
         }
      }
   } else {
      Log("PolicyServerSetupRuntimeAuthInfo: credentials of type %d.\n", creds->type);
      err = POLICY_ERROR_INVALID_ARGS;
   }
   free(ignored);
   // On an error the ring, if one was made, stays with the guard and is destroyed on return.
   if (err == 0) {
      *ring = made.r;
      made.r = NULL;
   }
   return err;
}

// Changes the password at the server and then re-seals the cached key under the new credentials.
// The order matters: the instance key is fetched with the old credentials while the server still
// accepts them, and only after the server has agreed is the cache rewritten.
extern "C" PolicyError
PolicyServerChangePassword(PolicyState *state, const PolicyAuthData *oldCreds,
                           const PolicyAuthData *newCreds, char **message)
{
   static const char fn[] = "PolicyServerChangePassword";
   if (state == NULL || !state->useServer || oldCreds == NULL || newCreds == NULL ||
       !Policy_CanChangePassword(state)) {
      Log("%s: invalid arguments to function.\n", fn);
      return POLICY_ERROR_INVALID_ARGS;
   }
   int type = POLICY_AUTH_NONE;
   PolicyError err = PolicyGetCurrentAuthType(state, &type);
   if (err != 0) {
      return err;
   }
   // Only password and AD authentication have a password to change, and the old credentials must
   // be of the type the VM uses now.
   if ((type != POLICY_AUTH_PASSWORD && type != POLICY_AUTH_AD) || oldCreds->type != type) {
      Log("%s: credentials of type %d for authentication of type %d.\n", fn, oldCreds->type,
          type);
      return POLICY_ERROR_INVALID_ARGS;
   }
   PolicyMVMAction *action = Policy_GetMVMAction(state);
   if (action == NULL) {
      return POLICY_ERROR_CREATE;
   }
   // Remembered for the end: with a policy update pending, the server's password changes but the
   // cached key is not re-sealed here.
   Bool updatePending = action->policyUpdate;
   free(action);

   Str instanceId;
   err = Policy_GetProperties(state, POLICY_PROP_MD_INSTANCEID, &instanceId, POLICY_PROP_END);
   if (err != 0) {
      Log("%s: Could not get instance id.\n", fn);
      return err;
   }
   if (instanceId.empty()) {
      return POLICY_ERROR_VMDB;
   }
   QuvSCSession *session = state->session;
   int word = 0;
   int status = session == NULL ? QUVSC_ERR_INVALID_SESSION
                                : QuvSC_InstanceGetState(session, instanceId.p, &word);
   if (status != 0) {
      word = 0;
   }
   err = PolicyHandleQuvScError(state, status, TRUE, word, message);
   if (err != 0) {
      return err;
   }
   CredsGuard qOld;
   err = PolicyServerTranslateToQuvScCreds(oldCreds, FALSE, &qOld.c);
   if (err != 0) {
      Log("%s: Error translating into quvsc creds.\n", fn);
      return err;
   }
   Str keyText;
   status = session == NULL ? QUVSC_ERR_INVALID_SESSION
                            : QuvSC_InstanceGetKey(session, qOld.c, instanceId.p, &keyText);
   // FALSE for the offline argument, unlike the state query above: the change has to take place at
   // the server, so the cache is no substitute.
   err = PolicyHandleQuvScError(state, status, FALSE, word, message);
   if (err != 0) {
      Log("%s: Could not get instance key.\n", fn);
      return err;
   }
   KeyGuard key;
   // An empty text leaves key.k NULL. PolicyServerSetKeyInCache accepts that later for a clear VM
   // and refuses it for others.
   if (!keyText.empty()) {
      err = PolicyImportKey(keyText.p, strlen(keyText.p), &key.k);
      if (err != 0) {
         Log("%s: Could not import key.\n", fn);
         return err;
      }
   }
   /* New directory credentials may carry the password only: the account stays the same. */
   PolicyAuthData *rekeyCreds = PolicyAuthData_Copy(newCreds);
   if (rekeyCreds == NULL) {
      return POLICY_ERROR_CREATE;
   }
   if (type == POLICY_AUTH_PASSWORD) {
      if (newCreds->password == NULL) {
         Log("%s: new password not set.\n", fn);
         // rekeyCreds has no guard, so each return from here on has to free it.
         PolicyAuthData_Free(rekeyCreds);
         return POLICY_ERROR_INVALID_ARGS;
      }
      status = session == NULL ? QUVSC_ERR_INVALID_SESSION
                               : QuvSC_InstanceChangePassword(session, instanceId.p,
                                                              oldCreds->password,
                                                              newCreds->password);
   } else {
      if (oldCreds->password == NULL || newCreds->password == NULL) {
         Log("%s: old and new password not set.\n", fn);
         PolicyAuthData_Free(rekeyCreds);
         return POLICY_ERROR_INVALID_ARGS;
      }
      // CredentialKey picks the derivation by type, so the copy must say AD even if the new
      // credentials came with another type.
      rekeyCreds->type = POLICY_AUTH_AD;
      // Example: old credentials user u1, domain d1, and new ones with just a password give a copy
      // with u1, d1 and the new password. A user or domain that the new credentials do carry is
      // kept.
      if ((rekeyCreds->userName == NULL || rekeyCreds->userName[0] == '\0') &&
          oldCreds->userName != NULL) {
         // The field may hold an allocated empty string, which would leak if it were simply
         // overwritten.
         free(rekeyCreds->userName);
         rekeyCreds->userName = Util_SafeStrdup(oldCreds->userName);
      }
      if ((rekeyCreds->domain == NULL || rekeyCreds->domain[0] == '\0') &&
          oldCreds->domain != NULL) {
         free(rekeyCreds->domain);
         rekeyCreds->domain = Util_SafeStrdup(oldCreds->domain);
      }
      // The directory change identifies the account by the old credentials in qOld, so only the
      // new password is passed besides.
      status = session == NULL ? QUVSC_ERR_INVALID_SESSION
                               : QuvSC_LdapUserChangePassword(session, instanceId.p, qOld.c,
                                                              newCreds->password);
   }
   err = PolicyHandleQuvScError(state, status, FALSE, 0, message);
   if (err == 0) {
      /*
       * The server's demand is met: left standing, it would send the next refused
       * password, the old one among them, to another change instead of a retry.
       */
      Policy_SetProperties(state, POLICY_PROP_EFFECT_NEEDS_PW_CHANGE, FALSE, POLICY_PROP_END);
   }
   // An error from this step is returned although the server has already taken the new password,
   // so a failure of this function does not prove that the old one still holds.
   if (err == 0 && !updatePending) {
      err = PolicyServerSetKeyInCache(state, rekeyCreds, key.k);
      if (err != 0) {
         Log("%s: Rekeying of cached key failed.\n", fn);
      }
   }
   PolicyAuthData_Free(rekeyCreds);
   return err;
}

// Entry point for opening a server-managed VM. Bit 0 of flags asks for the instance to be
// verified; level is taken from the caller and not read from the state. On 0 a non-NULL *ring
// belongs to the caller, and a clear VM gets none.
extern "C" PolicyError
PolicyAuthenticateServerMVM(PolicyState *state, KeyLocatorState *locator,
                            const PolicyAuthData *creds, int flags, int level,
                            void (*progress)(void *data, char *message, int percent),
                            void *progressData, KeySafeUserRing **ring, char **message)
{
   static const char fn[] = "PolicyAuthenticateMVM";
   if (state == NULL || creds == NULL || ring == NULL || message == NULL) {
      Log("%s: invalid arguments to function.\n", fn);
      return POLICY_ERROR_INVALID_ARGS;
   }
   *ring = NULL;
   PolicyError err = 0;
   // Handled ahead of the CachableType test, which would refuse script credentials.
   if (creds->type == POLICY_AUTH_SCRIPT) {
      Progress(progress, progressData,
               "@&!*@*@(msg.policy.runningAuthScript)Running authentication script...");
      RingGuard script;
      err = PolicySetupScriptRing(state, locator, 0, &script.r, message);
      if (err != 0) {
         Log(level == POLICY_CRYPTO_CLEAR
                ? "%s: could not set up script ring for clear crypto auth: %d.\n"
                : "%s: could not set up script ring for server based MVM script auth: %d.\n",
             fn, err);
      } else if (level == POLICY_CRYPTO_CLEAR) {
         // A clear VM has no encrypted files for the ring to prove itself on, so it is compared
         // with the stored challenge instead.
         err = PolicyCheckClearCryptoAuth(state, script.r);
         if (err != 0) {
            Log("%s: failed script check for clear crypto authentication: %d.\n", fn, err);
         }
      }
      // The script has already supplied the ring, so the server is asked about the instance only:
      // no ring and no credentials are passed. It runs after the script check, so a failed script
      // never gets as far as the server.
      if (err == 0 && (flags & 1) != 0) {
         Progress(progress, progressData, kContacting);
         err = PolicyServerVerifyInstance(state, NULL, locator, NULL, TRUE, message);
         if (err != 0) {
            Log("%s: could not verify instance: %d.\n", fn, err);
         }
      }
      // For a clear VM the ring stays with the guard and is destroyed; it was needed for the
      // challenge alone.
      if (err == 0 && level != POLICY_CRYPTO_CLEAR) {
         *ring = script.r;
         script.r = NULL;
      }
      return err;
   }
   if (!CachableType(creds)) {
      Log("%s: credentials of type %d.\n", fn, creds->type);
      return POLICY_ERROR_INVALID_ARGS;
   }
   Progress(progress, progressData, kContacting);
   if ((flags & 1) != 0) {
      err = PolicyServerVerifyInstance(state, ring, locator, creds, TRUE, message);
      if (err != 0) {
         Log("%s: could not verify instance: %d.\n", fn, err);
         return err;
      }
   }
   // Remembers the last directory account in the policy. A missing name or domain is stored as an
   // empty string, replacing whatever was there from an earlier account.
   if (creds->type == POLICY_AUTH_AD) {
      err = Policy_SetProperties(state, POLICY_PROP_MD_LAST_AD_USER,
                                 creds->userName != NULL ? creds->userName : "",
                                 POLICY_PROP_MD_LAST_AD_DOMAIN,
                                 creds->domain != NULL ? creds->domain : "", POLICY_PROP_END);
      if (err != 0) {
         Log("%s: error caching AD username and domain: %d.\n", fn, err);
      } else if ((err = Policy_SavePolicyFile(state)) != 0) {
         Log("%s: error saving AD properties: %d.\n", fn, err);
      }
      // Authentication fails as a whole if the account cannot be stored or saved, so the ring
      // obtained above is taken back and the caller never gets a ring together with an error.
      if (err != 0) {
         KeySafeUserRing_Destroy(*ring);
         *ring = NULL;
      }
   }
   return err;
}
