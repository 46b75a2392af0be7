/*
 * Policy checks: the offline policy cache and the time to the next check, the
 * authentication lockout, what the host policy file requires of a VM (host policies,
 * creator), the client version, USB and other device rules, the portable-session
 * operation, the match of a policy file with its configuration, and small readings.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "base64.h"
#include "cryptoHash.h"
#include "cryptoKey.h"
#include "crypto.h"
#include "dictionary.h"
#include "keySafe.h"
#include "log.h"
#include "msg.h"
#include "obfuskey.h"
#include "policyInt.h"
#include "productState.h"
#include "quv.h"
#include "safeAlloc.h"
#include "str.h"
#include "util.h"
#include "vm_assert.h"
#include "vmdbArray.h"

#ifndef ZV_POLICY_RELEASE_VERSION
// The build can supply its own value. It matters beyond display: Policy_CheckClientVersion falls
// back on it when the product state offers no usable version.
#define ZV_POLICY_RELEASE_VERSION "1.0-build"
#endif

namespace {

char *
EmptyString(void)
{
   return Util_SafeStrdup("");
}

// A snapshot of cache properties; each user fills only the fields it reads. Times are in seconds,
// while lifetime and warningPeriod are in minutes. A lifetime of -1 means that the cache does not
// expire.
struct CacheView {
   Bool serverConnected = FALSE;
   Bool mvdi = FALSE;
   int32 lifetime = 0;
   int64 expireTime = 0;
   int32 warningPeriod = 0;
   int32 updateFrequency = 0;
};

/* Whether the offline cache governs this VM: a desktop-manager client, or a server VM now
 * cut off from its server. */
bool
CacheApplies(PolicyState *state, const CacheView &v)
{
   // Both users of the view must load serverConnected and mvdi before asking, because the defaults
   // of FALSE would make a connected server VM look cut off.
   return v.mvdi || (state->useServer && !v.serverConnected);
}

/* The obfuscation ring's first key, the package key of the policy file. */
CryptoKey *
PackageKey(const char *policyPath, const char *caller, PolicyError *err)
{
   KeySafeUserRing *ring = NULL;
   if (!Obfuskey_CreateObfusRing(policyPath, &ring)) {
      Log("%s: Could not retrieve obfuscation key ring.\n", caller);
      *err = POLICY_ERROR_CRYPTO;
      return NULL;
   }
   CryptoKey *key = NULL;
   if (KeySafeUserRing_GetKey(ring, 0, &key) != KEYSAFE_SUCCESS) {
      Log("%s: Could not retrieve obfuscation key.\n", caller);
      *err = POLICY_ERROR_CRYPTO;
      key = NULL;
   }
   // Reached whether or not the key was found, so the ring is released on both paths.
   KeySafeUserRing_Destroy(ring);
   return key;
}

/* Base64 text sealed under key, opened; NULL when it does not open. */
uint8 *
OpenSealed(const CryptoKey *key, const CryptoKeyedHash *mac, const char *text, size_t *len,
           bool *decodeFailed)
{
   uint8 *raw = NULL;
   size_t rawLen = 0;
   if (!Base64_EasyDecode(text, &raw, &rawLen)) {
      *decodeFailed = true;
      return NULL;
   }
   uint8 *plain = NULL;
   CryptoError cerr = CryptoKey_DecryptWithMAC(key, mac, raw, rawLen, &plain, len);
   free(raw);
   return cerr == 0 ? plain : NULL;
}

} // namespace

extern "C" {

const char *
PolicyReleaseVersion(void)
{
   return ZV_POLICY_RELEASE_VERSION;
}

// A property that cannot be read counts as FALSE, so callers then treat the VM as an ordinary one.
Bool
PolicyIsMvdi(PolicyState *state)
{
   Bool mvdi = FALSE;
   return state != NULL &&
          Policy_GetProperties(state, POLICY_PROP_HDR_MVDI, &mvdi, POLICY_PROP_END) == 0 && mvdi;
}

Bool
PolicyIsNotRevoked(PolicyState *state)
{
   // Starts as TRUE and the read must succeed, so a policy whose state is NULL or whose property
   // cannot be read is treated as revoked.
   Bool revoked = TRUE;
   return state != NULL &&
          Policy_GetProperties(state, POLICY_PROP_MD_REVOKED, &revoked, POLICY_PROP_END) == 0 &&
          !revoked;
}

/* ---- The offline cache ----------------------------------------------------------------- */

Bool
Policy_CheckCacheExpiration(PolicyState *state, char **expireText, char **warningText,
                            int32 *lifetime, int32 *minutesLeft, int64 *expireTime)
{
   // TRUE means that the VM may go on using its cached policy. An unreadable state falls on the
   // FALSE side, as an expired cache does.
   if (state == NULL) {
      Log("Policy_CheckCacheExpiration: invalid arguments to function.\n");
      return FALSE;
   }
   CacheView v;
   PolicyError err = Policy_GetProperties(state, POLICY_PROP_MD_SERVER_CONNECTED,
                                          &v.serverConnected, POLICY_PROP_PS_CACHE_LIFETIME,
                                          &v.lifetime, POLICY_PROP_MD_CACHE_EXPIRE_TIME,
                                          &v.expireTime, POLICY_PROP_PS_CACHE_WARNING_PERIOD,
                                          &v.warningPeriod, POLICY_PROP_HDR_MVDI, &v.mvdi,
                                          POLICY_PROP_END);
   if (err == 0) {
      // The two outputs below are filled before the early return, so a caller learns them even
      // when the cache does not govern the VM: the lifetime is then reported as -1, and a negative
      // expiry time as 0.
      bool applies = CacheApplies(state, v);
      if (lifetime != NULL) {
         *lifetime = applies ? v.lifetime : -1;
      }
      if (expireTime != NULL) {
         *expireTime = v.expireTime < 0 ? 0 : v.expireTime;
      }
      // minutesLeft and the texts are left unwritten on this return, so callers need their own
      // starting values.
      if (!applies || v.lifetime == -1) {
         return TRUE;
      }
      int64 now = Policy_ComputeCurrentTime();
      // The comparison is strict: a cache whose expiry time equals the current second has already
      // expired.
      if (v.expireTime > now) {
         if (minutesLeft != NULL) {
            // The minutes are worked out in 64 bits and capped, so a very distant expiry gives the
            // largest int32 instead of wrapping to a negative number.
            int64 left = PolicyCeilMinutes(v.expireTime - now);
            *minutesLeft = left > MAX_INT32 ? MAX_INT32 : (int32)left;
         }
         // The warning starts strictly inside the period. With expiry at 10000 and a period of 10
         // minutes the border is 10000 - 600 = 9400: at 9400 there is no warning yet, at 9401
         // there is. The cast keeps a long period from overflowing in the multiplication.
         if (v.warningPeriod > 0 && v.expireTime - (int64)v.warningPeriod * 60 < now &&
             warningText != NULL) {
            Policy_GetProperties(state, POLICY_PROP_PS_CACHE_WARNING_TEXT, warningText,
                                 POLICY_PROP_END);
            if (*warningText == NULL) {
               Log("Policy_CheckCacheExpiration: Error or no custom message for cache "
                   "warning.\n");
               *warningText = EmptyString();
            }
         }
         return TRUE;
      }
      // Only a cache that was read and found expired reports 0 minutes; after a failed read the
      // value is left alone.
      if (minutesLeft != NULL) {
         *minutesLeft = 0;
      }
   } else {
      Log("Policy_CheckCacheExpiration: Couldn't get cache properties.\n");
   }
   // Shared by the expired cache and the failed read, so the user sees the same policy text in
   // both cases.
   if (expireText != NULL) {
      Policy_GetProperties(state, POLICY_PROP_PS_CACHE_EXPIRE_TEXT, expireText,
                           POLICY_PROP_END);
      if (*expireText == NULL) {
         Log("Policy_CheckCacheExpiration: Error or no custom message for cache "
             "expiration.\n");
         *expireText = EmptyString();
      }
   }
   return FALSE;
}

PolicyError
PolicyUpdateCacheExpiration(PolicyState *state)
{
   if (state == NULL) {
      return POLICY_ERROR_INVALID_ARGS;
   }
   int32 lifetime = 0;
   PolicyError err = Policy_GetProperties(state, POLICY_PROP_PS_CACHE_LIFETIME, &lifetime,
                                          POLICY_PROP_END);
   // A lifetime of -1 returns 0 and leaves the stored expiry time as it was, which does no harm
   // because Policy_CheckCacheExpiration accepts that lifetime without looking at the time.
   if (err != 0 || lifetime == -1) {
      return err;
   }
   // Minutes become seconds in 64 bits: at time 1000 a lifetime of 5 gives 1300. A lifetime of 0
   // gives the current time, which the strict comparison in Policy_CheckCacheExpiration already
   // counts as expired.
   int64 expire = Policy_ComputeCurrentTime() + (int64)lifetime * 60;
   return Policy_SetProperties(state, POLICY_PROP_MD_CACHE_EXPIRE_TIME, expire,
                               POLICY_PROP_END);
}

// Picks the nearer of two events: the next regular policy update and the next change of the cache,
// which is the start of the warning or, once that has passed, the expiry. *minutes is 0 when
// neither applies.
PolicyError
Policy_GetMinutesToNextCheck(PolicyState *state, int32 *minutes)
{
   if (state == NULL || minutes == NULL) {
      Log("Policy_GetMinutesToNextCheck: invalid arguments to function.\n");
      return POLICY_ERROR_INVALID_ARGS;
   }
   CacheView v;
   PolicyError err = Policy_GetProperties(state, POLICY_PROP_MD_SERVER_CONNECTED,
                                          &v.serverConnected, POLICY_PROP_PS_UPDATE_FREQUENCY,
                                          &v.updateFrequency, POLICY_PROP_MD_CACHE_EXPIRE_TIME,
                                          &v.expireTime, POLICY_PROP_PS_CACHE_WARNING_PERIOD,
                                          &v.warningPeriod, POLICY_PROP_HDR_MVDI, &v.mvdi,
                                          POLICY_PROP_END);
   if (err != 0) {
      return err;
   }
   /* "None" is all bits set, so the smaller of two unsigned values picks any real one. */
   uint32 refresh = v.updateFrequency > 0 ? (uint32)v.updateFrequency : (uint32)-1;
   uint32 cache = (uint32)-1;
   if (CacheApplies(state, v) && v.expireTime != -1) {
      int64 now = Policy_ComputeCurrentTime();
      int64 deadline = v.expireTime;
      int64 warnStart = v.expireTime - (int64)v.warningPeriod * 60;
      // While the warning is still ahead, its start is the deadline. With expiry at 10000 and a
      // period of 10 minutes, time 9000 aims at 9400, but time 9500 aims at 10000.
      if (v.warningPeriod > 0 && warnStart > now) {
         deadline = warnStart;
      }
      cache = (uint32)(int32)PolicyCeilMinutes(deadline - now);
   }
   // With an update due in 30 minutes and a cache deadline in 12, the result is 12; without a
   // cache deadline it is 30.
   uint32 next = refresh < cache ? refresh : cache;
   *minutes = next == (uint32)-1 ? 0 : (int32)next;
   return 0;
}

/* ---- Authentication lockout ------------------------------------------------------------ */

PolicyError
Policy_CheckAuthenticationLockout(PolicyState *state, int32 *threshold, char **remaining,
                                  Bool *locked)
{
   if (state == NULL || locked == NULL) {
      Log("Policy_CheckAuthenticationLockout: Invalid parameters.\n");
      return POLICY_ERROR_INVALID_ARGS;
   }
   Bool enabled = FALSE, blocked = FALSE;
   int64 lockoutTime = 0;
   int32 limit = 0, duration = 0;
   PolicyError err = Policy_GetProperties(state, POLICY_PROP_PS_LOCKOUT_ENABLED, &enabled,
                                          POLICY_PROP_MD_LOCKOUT_BLOCKED, &blocked,
                                          POLICY_PROP_MD_LOCKOUT_TIME, &lockoutTime,
                                          POLICY_PROP_PS_LOCKOUT_THRESHOLD, &limit,
                                          POLICY_PROP_PS_LOCKOUT_DURATION, &duration,
                                          POLICY_PROP_END);
   if (err != 0) {
      Log("Policy_CheckAuthenticationLockout: Could not get lockedout property.\n");
      return err;
   }
   if (!(enabled && blocked)) {
      *locked = FALSE;
      return 0;
   }
   // The duration is in seconds, unlike the cache periods. A lockout set at 1000 for 300 seconds
   // ends at 1300: at 1100 there are 200 seconds left, and at 1300 none, so the user is free again
   // although the blocked property is still set.
   int64 end = lockoutTime + duration;
   int64 now = Policy_ComputeCurrentTime();
   int64 left = now >= end ? 0 : end - now;
   *locked = left > 0;
   if (threshold != NULL) {
      *threshold = enabled ? limit : 0;
   }
   // The remaining time is heap text that the caller frees; it is NULL once the lockout has run
   // out.
   if (remaining != NULL) {
      *remaining = *locked ? PolicyFormatSeconds(left) : NULL;
   }
   return 0;
}

/* ---- What the host requires -------------------------------------------------------------- */

PolicyError
Policy_CheckHostPolicyRequirement(PolicyState *state, Bool *satisfied)
{
   if (state == NULL || satisfied == NULL) {
      Log("Policy_CheckHostPolicyRequirement: invalid arguments to function.\n");
      return POLICY_ERROR_INVALID_ARGS;
   }
   *satisfied = FALSE;
   Bool preview = FALSE;
   char *required = NULL;
   PolicyError err = Policy_GetProperties(state, POLICY_PROP_MD_PREVIEW_DEPLOYMENT, &preview,
                                          POLICY_PROP_PS_REQUIRED_HOST_POLICIES_ID, &required,
                                          POLICY_PROP_END);
   if (err != 0) {
      Log("Policy_CheckHostPolicyRequirement: error getting properties: %d.\n", err);
      free(required);
      return err;
   }
   // A preview deployment, or a policy that names no host policies, is satisfied without the host
   // file being opened.
   if (preview || required == NULL || required[0] == '\0') {
      *satisfied = TRUE;
      free(required);
      return 0;
   }
   PolicyHostFileProblem problem;
   Dictionary *dict = PolicyLoadHostPolicyDict(&problem);
   // The policy does name host policies here, so a missing or unusable host file leaves *satisfied
   // FALSE. The cause affects only the log, and a file that is simply absent is not logged.
   if (dict == NULL) {
      if (problem == POLICY_HOST_FILE_NO_RING) {
         Log("Policy_CheckHostPolicyRequirement: error loading obfuscation key.\n");
      } else if (problem != POLICY_HOST_FILE_MISSING) {
         Log("Policy_CheckHostPolicyRequirement: error loading host policy file.\n");
      }
      free(required);
      return 0;
   }
   // The ids are compared without regard to case. A host file that lacks the entry gives NULL and
   // does not satisfy the requirement.
   char *id = Dict_GetString(dict, NULL, "policySet.hostPoliciesID");
   *satisfied = id != NULL && strcasecmp(id, required) == 0;
   free(id);
   free(required);
   Dictionary_Free(dict);
   return 0;
}

/*
 * A host policy file that is there but cannot be used denies, as it does for running VMs
 * at all: a swapped or damaged file must not lift the creator requirement.
 */
PolicyError
Policy_CheckCreatorID(PolicyState *state, Bool *allowed)
{
   if (state == NULL || allowed == NULL) {
      Log("Policy_CheckCreatorID: invalid arguments to function.\n");
      return POLICY_ERROR_INVALID_ARGS;
   }
   *allowed = TRUE;
   PolicyHostFileProblem problem;
   Dictionary *dict = PolicyLoadHostPolicyDict(&problem);
   if (dict == NULL) {
      // Only a host that has no policy file at all stays unrestricted; that case keeps the TRUE
      // set above.
      if (problem != POLICY_HOST_FILE_MISSING) {
         Log("Policy_CheckCreatorID: the host policy file cannot be used (%d); denied.\n",
             problem);
         *allowed = FALSE;
      }
      return 0;
   }
   char *required = Dict_GetString(dict, NULL, "policySet.requiredCreatorID");
   Dictionary_Free(dict);
   // A host file that names no creator asks nothing of the VM, so *allowed is still TRUE here.
   // Beyond this point it becomes FALSE and only a matching id turns it back, so later errors
   // deny.
   if (required == NULL || required[0] == '\0') {
      free(required);
      return 0;
   }
   *allowed = FALSE;
   char *vmID = NULL;
   PolicyError err = Policy_GetProperties(state, POLICY_PROP_PS_CREATOR_ID, &vmID,
                                          POLICY_PROP_END);
   if (err != 0) {
      Log("Policy_CheckCreatorID: Could not get Quv creator ID string: %d.\n", err);
      free(required);
      return err;
   }
   if (vmID == NULL) {
      vmID = EmptyString();
   }
   char *policyPath = NULL;
   if (!Quv_GetPrimedPath(QUV_PATH_POLICY, &policyPath)) {
      NOT_IMPLEMENTED();
   }
   char *computed = NULL;
   // The host file holds the creator in plain form while the VM stores it sealed. The required
   // creator is therefore sealed with this policy's key and master id first, and the two sealed
   // texts are then compared.
   err = Policy_ComputeCreatorID(policyPath, required, &computed);
   if (err != 0) {
      Log("Policy_CheckCreatorID: Could not compute required creator ID: %d.\n", err);
   } else {
      *allowed = Policy_CompareObfuscatedStrings(computed, vmID, policyPath);
   }
   free(computed);
   free(policyPath);
   free(vmID);
   free(required);
   return err;
}

// Seals the policy's master id together with the creator under the package key, and returns the
// result as Base64 text that the caller frees. Because the master id goes in, an id made for one
// policy does not match in a policy with another master id.
PolicyError
Policy_ComputeCreatorID(const char *policyPath, const char *creator, char **creatorID)
{
   if (policyPath == NULL || creator == NULL || creatorID == NULL) {
      Log("Policy_ComputeCreatorID: invalid arguments to function.\n");
      return POLICY_ERROR_INVALID_ARGS;
   }
   *creatorID = NULL;
   if (creator[0] == '\0') {
      *creatorID = EmptyString();
      return 0;
   }
   PolicyError err = 0;
   CryptoKey *key = PackageKey(policyPath, "Policy_ComputeCreatorID", &err);
   if (key == NULL) {
      return err;
   }
   KeySafeUserRing *ring = NULL;
   Dictionary *dict = Dictionary_Create();
   char *master = NULL;
   // A second ring is needed because PackageKey destroyed its own. If it cannot be created, the
   // short circuit skips the load and the failure is reported as a file error.
   if (!Obfuskey_CreateObfusRing(policyPath, &ring) ||
       !Dictionary_LoadAndUnlock(dict, policyPath, NULL, ring, DICT_LEVEL_FILE)) {
      Log("Policy_ComputeCreatorID: Could not load policy file: %s.\n",
          Msg_GetMessagesAndReset());
      err = POLICY_ERROR_FILE;
   } else if ((master = Dict_GetString(dict, NULL, "header.support.mvmtid")) == NULL) {
      Log("Policy_ComputeCreatorID: Could not get master id.\n");
      err = POLICY_ERROR_BAD_STATE;
   }
   KeySafeUserRing_Destroy(ring);
   Dictionary_Free(dict);
   char *joined = NULL;
   // From here on each step runs only while err is 0, so an early failure falls through to the
   // common release of all buffers at the end.
   if (err == 0) {
      char *parts[2] = {master, (char *)creator};
      joined = Util_CombineStrings(parts, 2);
      if (joined == NULL) {
         Log("Policy_ComputeCreatorID: Could not combine strings.\n");
         err = POLICY_ERROR_CREATE;
      }
   }
   const CryptoKeyedHash *mac = NULL;
   if (err == 0 && CryptoKeyedHash_FromString("HMAC-SHA-1", &mac) != 0) {
      Log("Policy_ComputeCreatorID: Could not get keyed hash.\n");
      err = POLICY_ERROR_CRYPTO;
   }
   uint8 *sealed = NULL;
   size_t sealedLen = 0;
   if (err == 0 && CryptoKey_EncryptWithMAC(key, mac, (const uint8 *)joined, strlen(joined),
                                            &sealed, &sealedLen) != 0) {
      Log("Policy_ComputeCreatorID: Could not encrypt.\n");
      err = POLICY_ERROR_CRYPTO;
   }
   if (err == 0 && !Base64_EasyEncode(sealed, sealedLen, creatorID)) {
      Log("Policy_ComputeCreatorID: Could not base64 encode.\n");
      *creatorID = NULL;
      err = POLICY_ERROR_CREATE;
   }
   free(sealed);
   free(joined);
   free(master);
   CryptoKey_Free(key);
   return err;
}

/*
 * Every id is sealed with a fresh initialisation vector, so two ids of the same creator
 * differ as texts: they are compared by what they open to.
 */
Bool
Policy_CompareObfuscatedStrings(const char *a, const char *b, const char *policyPath)
{
   if (a == NULL || b == NULL || policyPath == NULL) {
      Log("Policy_CompareObfuscatedStrings: Invalid args.\n");
      return FALSE;
   }
   // Two empty ids are equal without a key; Policy_ComputeCreatorID likewise leaves an empty
   // creator unsealed. If just one is empty, the normal path goes on.
   if (a[0] == '\0' && b[0] == '\0') {
      return TRUE;
   }
   PolicyError err = 0;
   CryptoKey *key = PackageKey(policyPath, "Policy_CompareObfuscatedStrings", &err);
   if (key == NULL) {
      return FALSE;
   }
   const CryptoKeyedHash *mac = NULL;
   if (CryptoKeyedHash_FromString("HMAC-SHA-1", &mac) != 0) {
      Log("Policy_CompareObfuscatedStrings: Could not get keyed hash.\n");
      CryptoKey_Free(key);
      return FALSE;
   }
   bool decodeFailed = false;
   size_t la = 0, lb = 0;
   uint8 *pa = OpenSealed(key, mac, a, &la, &decodeFailed);
   // Once the first text has failed to decode, the second is not tried, since the answer is
   // already FALSE.
   uint8 *pb = decodeFailed ? NULL : OpenSealed(key, mac, b, &lb, &decodeFailed);
   CryptoKey_Free(key);
   Bool equal = FALSE;
   if (decodeFailed) {
      Log("Policy_CompareObfuscatedStrings: Could not base 64 decode.\n");
   } else if (pa == NULL || pb == NULL) {
      Log("Policy_CompareObfuscatedStrings: Could not decrypt data.\n");
   } else {
      // The lengths must agree before the bytes are compared; otherwise a text that is merely the
      // beginning of the other, such as abc and abcd, would pass. The length also bounds the
      // comparison, as the data need not end in a zero.
      equal = la == lb && strncasecmp((const char *)pa, (const char *)pb, la) == 0;
   }
   Crypto_Free(pa, la);
   Crypto_Free(pb, lb);
   return equal;
}

/* ---- Client version ------------------------------------------------------------------- */

Bool
Policy_CheckClientVersion(PolicyState *state, char **requiredVersion)
{
   if (state == NULL || requiredVersion == NULL) {
      Log("Policy_CheckClientVersion: invalid arguments to function.\n");
      return FALSE;
   }
   *requiredVersion = NULL;
   char *required = NULL;
   PolicyError err = Policy_GetProperties(state, POLICY_PROP_PS_CLIENT_VERSION, &required,
                                          POLICY_PROP_END);
   if (err != 0) {
      Log("Policy_CheckClientVersion: failed to get required version property: %d.\n", err);
      return FALSE;
   }
   // A policy that names no version accepts any client.
   if (required == NULL || required[0] == '\0') {
      free(required);
      return TRUE;
   }
   const char *version = ProductState_GetVersion();
   // A missing version, or this placeholder text, cannot be compared in a useful way, so the
   // version built into the library takes its place.
   if (version == NULL || strcmp(version, "e.x.p") == 0) {
      version = PolicyReleaseVersion();
   }
   // Only an older client is refused; an equal or newer one passes. On refusal the string goes to
   // the caller, who frees it, which is why this path does not free it.
   if (Util_CompareDotted(version, required) < 0) {
      *requiredVersion = required;
      return FALSE;
   }
   free(required);
   return TRUE;
}

/* ---- Devices ------------------------------------------------------------------------- */

PolicyError
Policy_CheckUsbDevice(PolicyState *state, uint32 deviceID, Bool ignored, uint32 family,
                      Bool *allowed)
{
   (void)ignored;
   if (state == NULL || allowed == NULL) {
      Log("Policy_CheckUsbDevice: invalid arguments to function.\n");
      return POLICY_ERROR_INVALID_ARGS;
   }
   *allowed = FALSE;
   VmdbCtx *ctx = NULL;
   // The walk uses a clone of the context because it changes the current path, which would
   // otherwise shift relative lookups made through the state's own context. From here on the clone
   // has to be freed on every exit.
   if (Vmdb_CloneCtx(state->ctx, 0, &ctx) < 0) {
      return POLICY_ERROR_VMDB;
   }
   if (Vmdb_SetCurrentPath(ctx, state->rootPath) < 0) {
      Vmdb_FreeCtx(ctx);
      return POLICY_ERROR_VMDB;
   }
   // The vendor is in the upper 16 bits and the product in the lower: 0x12345678 splits into
   // 0x1234 and 0x5678.
   int32 vendor = (int32)(deviceID >> 16), product = (int32)(deviceID & 0xffff);
   // If no rule of family -1 is found, byDefault stays TRUE and a device that no rule mentions is
   // allowed. A matching denial always sets stopped, so allow FALSE without stopped means that
   // nothing matched.
   Bool allow = FALSE, byDefault = TRUE;
   bool stopped = false;
   PolicyError result = 0;
   char elem[VMDB_PATH_SIZE];
   VmdbError verr = Vmdb_GetFirstChild(ctx, "policySet/usbDevices/", elem);
   while (verr == 0 && !stopped) {
      // The slash is added to a copy because elem itself has to stay as the database returned it:
      // it is the starting point for the next sibling.
      std::string e = elem;
      if (e.back() != '/') {
         e += '/';
      }
      int32 v = 0, p = 0, f = 0;
      Bool a = FALSE;
      if (Vmdb_GetInt(ctx, (e + "vendorID").c_str(), &v) < 0 ||
          Vmdb_GetInt(ctx, (e + "productID").c_str(), &p) < 0 ||
          Vmdb_GetInt(ctx, (e + "family").c_str(), &f) < 0 ||
          Vmdb_GetBool(ctx, (e + "allow").c_str(), &a) < 0) {
         result = POLICY_ERROR_VMDB;
         break;
      }
      // The exact match is tested first, so a rule that names this device is never mistaken for a
      // default or family rule, whatever its family field holds.
      if (v == vendor && p == product) {
         allow = a;
         stopped = true;
      } else if (f == -1) {
         // A default does not end the walk, so rules after it still count, and the last default
         // wins if there are several.
         byDefault = a;
      } else if (((uint32)f & family) != 0) {
         // The families are bit masks, and one shared bit is enough: rule 0x6 applies to a device
         // of family 0x2. If one such rule allows and a later one denies, the device is denied.
         allow = a;
         stopped = !a;
      }
      verr = Vmdb_GetNextSibling(ctx, elem, elem);
   }
   // A positive verr is the normal end of the list, including an empty one; a negative one means
   // the walk broke off, and an incomplete set of rules must not produce an answer.
   if (result == 0 && verr < 0) {
      result = POLICY_ERROR_VMDB;
   }
   Vmdb_FreeCtx(ctx);
   if (result != 0) {
      return result;
   }
   /* The default speaks only for a device that no rule decided. */
   *allowed = !stopped && !allow ? byDefault : allow;
   return 0;
}

// Builds the path of one device entry; base has to end in a slash. Base metadata/devices/, key
// usb1 and leaf lastAccess give metadata/devices/#_usb1/lastAccess.
static std::string
DevicePath(const char *base, const char *key, const char *leaf)
{
   return std::string(base) + "#_" + key + "/" + leaf;
}

PolicyError
Policy_SetDeviceUse(PolicyState *state, const char *deviceKey, Bool connected, Bool accessed)
{
   if (state == NULL || deviceKey == NULL) {
      return POLICY_ERROR_INVALID_ARGS;
   }
   // The string returned by DevicePath is a temporary that lives until this call ends, so its
   // c_str must not be stored for later use.
   PolicySetBool(state, connected,
                 DevicePath("metadata/devices/", deviceKey, "lastConnected").c_str());
   PolicySetBool(state, accessed,
                 DevicePath("metadata/devices/", deviceKey, "lastAccess").c_str());
   return 0;
}

// Reads the two entries that Policy_SetDeviceUse writes, so the paths in both methods have to
// change together.
PolicyError
Policy_GetDeviceUse(PolicyState *state, const char *deviceKey, Bool *connected,
                    Bool *accessed)
{
   if (state == NULL || deviceKey == NULL || connected == NULL || accessed == NULL) {
      return POLICY_ERROR_INVALID_ARGS;
   }
   *connected = PolicyGetBool(state, FALSE,
                              DevicePath("metadata/devices/", deviceKey, "lastConnected").c_str());
   *accessed = PolicyGetBool(state, TRUE,
                             DevicePath("metadata/devices/", deviceKey, "lastAccess").c_str());
   return 0;
}

// The permission lies under policySet, apart from the usage records under metadata, so recording a
// use does not touch what the policy allows.
PolicyError
Policy_GetDeviceAllowed(PolicyState *state, const char *deviceKey, Bool *allowed)
{
   if (state == NULL || deviceKey == NULL || allowed == NULL) {
      return POLICY_ERROR_INVALID_ARGS;
   }
   *allowed = PolicyGetBool(state, TRUE,
                            DevicePath("policySet/devices/", deviceKey, "allow").c_str());
   return 0;
}

/* ---- Portable sessions, splices, small readings ----------------------------------------- */

PolicyError
Policy_GetPocketQuvSessionOp(PolicyState *state, PolicyPocketQuvSessionOp *op)
{
   if (state == NULL || op == NULL) {
      Log("Policy_GetPocketQuvSessionOp: Invalid parameters.\n");
      return POLICY_ERROR_INVALID_ARGS;
   }
   *op = POLICY_POCKET_SESSION_USER;
   char *name = NULL;
   PolicyError err = Policy_GetProperties(state, POLICY_PROP_PS_POCKET_SESSION_OP, &name,
                                          POLICY_PROP_END);
   if (err != 0) {
      Log("Policy_GetPocketQuvSessionOp: Could not get session info.\n");
      return err;
   }
   if (name == NULL || name[0] == '\0') {
      Log("Policy_GetPocketQuvSessionOp: Session Op not set.  Using default setting.\n");
   } else if (strcasecmp(name, "commit") == 0) {
      *op = POLICY_POCKET_SESSION_COMMIT;
   } else if (strcasecmp(name, "keep") == 0) {
      *op = POLICY_POCKET_SESSION_KEEP;
   } else if (strcasecmp(name, "discard") == 0) {
      *op = POLICY_POCKET_SESSION_DISCARD;
   }
   /* "user", and any name this build does not know: the user decides. */
   free(name);
   return 0;
}

// Compares the id in the policy file with the one the caller took from the configuration. *matches
// starts as FALSE and stays so on each error, so a mix-up and a failure both look like no match.
PolicyError
Policy_CheckForPolicyFileSpliceAttack(PolicyState *state, const char *configUID,
                                      Bool *matches)
{
   if (state == NULL || matches == NULL) {
      Log("Policy_CheckForPolicyFileSpliceAttack: invalid arguments to function.\n");
      return POLICY_ERROR_INVALID_ARGS;
   }
   *matches = FALSE;
   char *uid = NULL;
   // The id depends on the kind of VM: the instance id where PolicyIsMvdi holds, otherwise the id
   // in the policy header. The caller has to pass the matching one from the configuration.
   PolicyError err = Policy_GetProperties(state, PolicyIsMvdi(state) ? POLICY_PROP_MD_INSTANCEID
                                                                     : POLICY_PROP_HDR_MVMTID,
                                          &uid, POLICY_PROP_END);
   if (err != 0) {
      Log("Policy_CheckForPolicyFileSpliceAttack: call to get policy file UID failed: %d.\n",
          err);
      return err;
   }
   // A missing id on either side is a bad state and not a mere mismatch, so two absent ids can
   // never count as equal.
   if (configUID == NULL) {
      Log("Policy_CheckForPolicyFileSpliceAttack: passed NULL config file UID.\n");
      free(uid);
      return POLICY_ERROR_BAD_STATE;
   }
   if (uid == NULL) {
      Log("Policy_CheckForPolicyFileSpliceAttack: found NULL policy file UID.\n");
      return POLICY_ERROR_BAD_STATE;
   }
   *matches = strcasecmp(uid, configUID) == 0;
   free(uid);
   return 0;
}

// The path goes straight into the caller's pointer, and the caller frees it, as other methods here
// do with strings from Policy_GetProperties. A policy without a custom text is not treated as an
// error here.
PolicyError
Policy_CheckCustomEULA(PolicyState *state, char **eulaPath)
{
   if (state == NULL || eulaPath == NULL) {
      Log("Policy_CheckCustomEULA: invalid arguments to function.\n");
      return POLICY_ERROR_INVALID_ARGS;
   }
   PolicyError err = Policy_GetProperties(state, POLICY_PROP_PKG_CUSTOM_EULA_PATH, eulaPath,
                                          POLICY_PROP_END);
   if (err != 0) {
      Log("Policy_CheckCustomEULA: error getting custom eula property: %d.\n", err);
   }
   return err;
}

// A return of 0 says only that the property was read; the answer itself is in *finalized, which is
// set to FALSE before the read.
PolicyError
Policy_CheckFinalization(PolicyState *state, Bool *finalized)
{
   if (state == NULL || finalized == NULL) {
      Log("Policy_CheckFinalization: invalid arguments to function.\n");
      return POLICY_ERROR_INVALID_ARGS;
   }
   *finalized = FALSE;
   PolicyError err = Policy_GetProperties(state, POLICY_PROP_MD_POLICIES_FINALIZED, finalized,
                                          POLICY_PROP_END);
   if (err != 0) {
      Log("Policy_CheckFinalization: failed to get finalization property: %d.\n", err);
   }
   return err;
}

// Directory credentials need a state with a server, in line with their refusal in
// PolicyAuthenticateMVM when there is none. Types not listed, POLICY_AUTH_SCRIPT among them, give
// FALSE.
Bool
Policy_IsAuthTypeUsable(PolicyState *state, int authType)
{
   switch (authType) {
   case POLICY_AUTH_NONE:
   case POLICY_AUTH_PASSWORD:
      return TRUE;
   case POLICY_AUTH_AD:
      return state != NULL && state->useServer;
   default:
      return FALSE;
   }
}

} // extern "C"
