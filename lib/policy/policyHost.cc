/*
 * Host policies and network quarantine. The host-policy state lives on a private VM
 * database with the two host-policy trees; the quarantine state built from its host
 * quarantine policies holds the zone descriptions, the rule sets per zone, the mapping
 * to fall back on when detection cannot name a zone, the mapping in force and the digest
 * of the policies it was built from, so a refresh that brings the same policies changes
 * nothing.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "dictionary.h"
#include "file.h"
#include "log.h"
#include "msg.h"
#include "netdetect.h"
#include "obfuskey.h"
#include "keySafe.h"
#include "policyHost.h"
#include "policyServerInt.h"
#include "projSchema.h"
#include "quvsclib.h"
#include "safeAlloc.h"
#include "vm_assert.h"
#include "vmdb.h"
#include "vmdbArray.h"
#include "vmdbvmcfg.h"

namespace {

// The loaded policies sit under this root. A pending update is first read under the next one, so
// it can be validated before anything in the tree in use is replaced.
const char kRoot[] = "/hostPolicies/";
const char kUpdateRoot[] = "/hostPoliciesUpdate/";
// Relative to a state's root: HashSubtree and NetDetect_LoadUsingVmdb take these as they are,
// while ForceNATZone puts state->rootPath in front because it builds a full path.
const char kHQPath[] = "policySet/hostQuarantine/";
const char kGQPath[] = "policySet/guestQuarantine/";
const char kDefaultZone[] = "Default Zone";
// HashSubtree copies exactly this many bytes, and the stored and fresh digests are compared over
// the same length, so each buffer that takes part is declared with it.
const size_t kDigestLen = 20;

// errorMapping is found inside set.zoneMap and is not freed on its own; it lives only as long as
// that zone map.
struct NQFilterSet {
   PolicyFilterSet set;
   NetDetectZoneMapping *errorMapping;   /* NULL: keep the current mapping */
};

// Only holder, zones, the zone maps and the restricted block are owned. current, active and the
// errorMapping fields are borrowed pointers into them, and active points at the normal member of
// this very object, so the struct must stay at its heap address and not be copied by value.
// current is NULL until a first detection has succeeded, and several functions use that to tell
// "never applied" from "unchanged".
struct PolicyNQState {
   NetDetectConfig *holder;
   NetDetectZoneDescription *zones;
   NetDetectZoneMapping *current;
   NQFilterSet normal;
   NQFilterSet *restricted;   /* guest flavour only */
   NQFilterSet *active;
   uint8 hash[kDigestLen];
};

// Takes half-built states too: PolicyCreateNQState calls it from each failure after the
// allocation, when later fields are still zero from calloc. The guest-only restricted block
// therefore has its own check, as does holder. current, active and the error mappings are left
// alone because they point into what is freed here.
void
FreeNQState(PolicyNQState *nq)
{
   if (nq == NULL) {
      return;
   }
   NetDetect_FreeZoneMappings(nq->normal.set.zoneMap);
   if (nq->restricted != NULL) {
      NetDetect_FreeZoneMappings(nq->restricted->set.zoneMap);
      free(nq->restricted);
   }
   NetDetect_FreeZoneDescriptions(nq->zones);
   if (nq->holder != NULL) {
      NetDetect_FreeVmdbContext(nq->holder);
   }
   free(nq);
}

// The quarantine field is an untyped pointer so that other code can carry it without this struct's
// definition. NULL means quarantine is disabled for this state.
PolicyNQState *
NQ(PolicyState *state)
{
   return (PolicyNQState *)state->quarantine;
}

/* The error mapping of one filter set, from "zonePolicyOnError". */
bool
SetupErrorMapping(PolicyNQState *nq, NQFilterSet *set, bool restricted)
{
   // "current" or an unset policy leaves errorMapping NULL, and CheckForZoneChange then stays with
   // the mapping in force. "default" and "custom" look up a mapping in this set's own zone map, so
   // that map must already be loaded. An unknown word is an error, which makes the whole
   // quarantine state fail to build.
   char *policy = NetDetect_GetConfigString(nq->holder, "current", "zonePolicyOnError");
   bool ok = true;
   set->errorMapping = NULL;
   if (policy == NULL || strcasecmp(policy, "current") == 0) {
      /* keep the current mapping */
   } else if (strcasecmp(policy, "default") == 0 || strcasecmp(policy, "custom") == 0) {
      // -1 is the index of the default zone, the same value Policy_GetCurrentZoneInfo tests for.
      // "default" looks up -1; "custom" with customErrorZone 2 looks up 2; "custom" with -1 or
      // with no value at all is refused below, so it cannot slip through as the default zone.
      int index = -1;
      if (strcasecmp(policy, "custom") == 0) {
         /*
          * The schema gives an unset customErrorZone as -1; a custom zone names a zone
          * rule set, so any negative index counts as missing.
          */
         index = NetDetect_GetConfigInt(nq->holder, -2, "customErrorZone");
         if (index < 0) {
            NetDetect_LogErrors("PolicySetupTimeoutZoneAndFilter: error getting valid custom "
                                "timeout zone value.\n");
            ok = false;
         }
      }
      // A failed lookup resets the pointer, so a set never keeps a half-found mapping, and fails
      // the build instead of quietly falling back to the current zone.
      if (ok && !NetDetect_FindZoneMapping(set->set.zoneMap, index, &set->errorMapping)) {
         NetDetect_LogErrors(restricted ? "PolicySetupTimeoutZoneAndFilter: error getting "
                                          "restricted timeout zone and filter for zone "
                                          "'%d'.\n"
                                        : "PolicySetupTimeoutZoneAndFilter: error getting "
                                          "normal timeout zone and filter for zone '%d'.\n",
                             index);
         set->errorMapping = NULL;
         ok = false;
      }
   } else {
      NetDetect_LogErrors("PolicySetupTimeoutZoneAndFilter: unknown timeout policy string: "
                          "%s.\n", policy);
      ok = false;
   }
   free(policy);
   return ok;
}

} // namespace

/* Frees a state's quarantine state (Policy_DestroyState calls it). */
extern "C" void
PolicyFreeNQState(void *nq)
{
   FreeNQState((PolicyNQState *)nq);
}

// Builds a whole quarantine state from the policies now in the database. There are three outcomes:
// an error with *out NULL, 0 with *out NULL when quarantine is disabled, and 0 with a new state
// the caller owns. Callers must look at both values. The digest is left zero and nothing is
// detected yet; the caller fills hash and runs the zone check.
extern "C" PolicyError
PolicyCreateNQState(PolicyState *state, Bool host, void **out)
{
   *out = NULL;
   Bool enabled = FALSE;
   PolicyError err = Policy_GetProperties(state, host ? POLICY_PROP_PS_HQ_ENABLED
                                                      : POLICY_PROP_PS_GQ_ENABLED,
                                          &enabled, POLICY_PROP_END);
   if (err != 0) {
      NetDetect_LogErrors("PolicyCreateNQState: VMDB error getting enabled flag: %d.\n", err);
      return POLICY_ERROR_BAD_STATE;
   }
   if (!enabled) {
      return 0;
   }
   PolicyNQState *nq = (PolicyNQState *)Util_SafeCalloc(1, sizeof *nq);
   // A non-NULL restricted block is what marks the guest flavour from here on; its second rule
   // tree and second error mapping are loaded only when it exists.
   if (!host) {
      nq->restricted = (NQFilterSet *)Util_SafeCalloc(1, sizeof *nq->restricted);
   }
   nq->holder = NetDetect_LoadUsingVmdb(state->ctx, host ? kHQPath : kGQPath);
   if (nq->holder == NULL) {
      NetDetect_LogErrors("PolicyCreateNQState: unable to create netdetect state.\n");
      FreeNQState(nq);
      return POLICY_ERROR_BAD_STATE;
   }
   // The zone descriptions come before the rule sets because LoadHostFilterRules is given them for
   // each set it loads.
   nq->zones = LoadZoneDescription(nq->holder);
   // The host flavour keeps one rule tree directly under its path, hence the empty prefix. The
   // guest flavour keeps two, under "normal/" and "restricted/", and both must load or the state
   // is thrown away.
   if (host) {
      if (LoadHostFilterRules(nq->holder, "", nq->zones, &nq->normal.set) == -1) {
         NetDetect_LogErrors("PolicyCreateNQState: unable to load filter rules.\n");
         FreeNQState(nq);
         return POLICY_ERROR_BAD_STATE;
      }
   } else {
      if (LoadHostFilterRules(nq->holder, "normal/", nq->zones, &nq->normal.set) == -1) {
         Log("PolicyCreateNQState: unable to load non-restricted filter rules.\n");
         FreeNQState(nq);
         return POLICY_ERROR_BAD_STATE;
      }
      if (LoadHostFilterRules(nq->holder, "restricted/", nq->zones, &nq->restricted->set) ==
          -1) {
         Log("PolicyCreateNQState: unable to load restricted filter rules.\n");
         FreeNQState(nq);
         return POLICY_ERROR_BAD_STATE;
      }
   }
   if (!SetupErrorMapping(nq, &nq->normal, false) ||
       (nq->restricted != NULL && !SetupErrorMapping(nq, nq->restricted, true))) {
      NetDetect_LogErrors("PolicyCreateNQState: unable to setup timeout zone and filter.\n");
      FreeNQState(nq);
      return POLICY_ERROR_BAD_STATE;
   }
   // The normal set is put in force first. With current still NULL, the first zone check reports
   // whatever mapping it finds as a change, so a newly built state always gets its filter applied.
   nq->active = &nq->normal;
   nq->current = NULL;
   *out = nq;
   return 0;
}

namespace {

/* The digest of a quarantine subtree below the state's root. */
bool
HashSubtree(PolicyState *state, const char *path, uint8 digest[kDigestLen], VmdbError *verr)
{
   // d is a heap buffer handed over by the hash call and is freed on both paths. A missing buffer
   // counts as failure even when the error code is not negative, so false is the result to test;
   // *verr only serves the caller's log line.
   uint8 *d = NULL;
   *verr = VmdbVmCfgUtil_ComputeHash(state->ctx, path, NULL, &d);
   if (*verr < 0 || d == NULL) {
      free(d);
      return false;
   }
   memcpy(digest, d, kDigestLen);
   free(d);
   return true;
}

// NULL comes back for a NULL mapping and also for a mapping without a rule set. CheckForZoneChange
// depends on the first case, since nq->current may still be NULL. The rule set stays with the
// mapping, so callers don't free it.
const NetFilterRuleSet *
MappingFilter(NetDetectZoneMapping *m)
{
   NetFilterRuleSet *set = NULL;
   if (m != NULL) {
      NetDetect_GetMappingFilter(m, &set);
   }
   return set;
}

// Returns a heap string in both cases, the mapping's own name or a copy of the default name, so
// callers can free it without asking which one they got.
char *
MappingName(NetDetectZoneMapping *m)
{
   char *name = NULL;
   NetDetect_GetMappingZoneName(m, &name);
   return name != NULL ? name : Util_SafeStrdup(kDefaultZone);
}

/*
 * Which mapping the current zone calls for; NULL when nothing changed. *sameFilter is TRUE
 * when only the addresses of the rule set in force changed.
 */
NetDetectZoneMapping *
CheckForZoneChange(PolicyNQState *nq, PolicyZoneResult *result, Bool *sameFilter)
{
   // Only works out the mapping; it does not store it. The caller must set nq->current after
   // acting on the result, or the next check would report the same change again. detectionError is
   // set on its own account and can be TRUE while NULL is returned, for instance when detection
   // fails and the current mapping is kept with unchanged addresses.
   result->detectionError = FALSE;
   *sameFilter = FALSE;
   NetDetectZoneMapping *m = NULL;
   int rc = NetDetect_GetMappingForCurrentZone(FALSE, nq->active->set.zoneMap, &m);
   switch (rc) {
   case 0:
      break;
   case 1:
      NetDetect_LogErrors("HostFilterCheckForChange: Failed to detect current zone.\n");
      break;
   case 2:
      /* Not given by this host's detection; handled for a detection that can give it. */
      result->detectionError = TRUE;
      // When detection cannot name a zone, the configured error mapping wins, then the mapping in
      // force. With neither, nothing is chosen here.
      if (nq->active->errorMapping != NULL) {
         m = nq->active->errorMapping;
      } else if (nq->current != NULL) {
         m = nq->current;
      }
      break;
   default:
      NetDetect_LogErrors("HostFilterCheckForChange: Unexpected result from "
                          "GetMappingForCurrentZone: %d.\n", rc);
      Panic("HostFilterCheckForChange: Unexpected result from GetMappingForCurrentZone: "
            "%d.\n", rc);
   }
   if (m == NULL) {
      return NULL;
   }
   const NetFilterRuleSet *now = MappingFilter(nq->current);
   const NetFilterRuleSet *next = MappingFilter(m);
   // Rule sets are compared, not mappings: moving between two zones that share one rule set is no
   // change, and current keeps naming the earlier zone. The test for a non-NULL current matters
   // because two missing rule sets also compare equal, and a first detection of a zone without
   // rules would then never be reported.
   if (nq->current != NULL && now == next) {
      // The filter is the same, but host names in its rules may now stand for other addresses. If
      // resolving them again finds a difference, the mapping is returned with *sameFilter set, so
      // the caller installs the filter again without announcing a new zone.
      if (next == NULL || !NetFilter_ResolveRuleAddresses(const_cast<NetFilterRuleSet *>(next))) {
         return NULL;
      }
      *sameFilter = TRUE;
   }
   return m;
}

} // namespace

// Detects the zone and installs its rule set in the host filter. *changed tells whether the
// user-visible zone or filter changed: it stays FALSE when only addresses were refreshed, though
// the filter is still installed again. Calling it with quarantine disabled is a programming error
// and panics, so callers check state->quarantine first.
extern "C" PolicyError
Policy_CheckForAndHandleZoneChangeForHQ(PolicyState *state, NetFilterHandle *filter,
                                        PolicyZoneResult *result, Bool *changed)
{
   if (state == NULL || filter == NULL || result == NULL) {
      NetDetect_LogErrors("Policy_CheckForAndHandleZoneChangeForHQ: invalid arguments to "
                          "function.\n");
      return POLICY_ERROR_INVALID_ARGS;
   }
   if (changed != NULL) {
      *changed = FALSE;
   }
   PolicyNQState *nq = NQ(state);
   if (nq == NULL) {
      Panic("Policy_CheckForAndHandleZoneChangeForHQ: called when HQ is disabled.\n");
   }
   Bool sameFilter = FALSE;
   NetDetectZoneMapping *m = CheckForZoneChange(nq, result, &sameFilter);
   if (m == NULL) {
      NetDetect_LogDetails("Policy_CheckForAndHandleZoneChangeForHQ: not making any filter "
                           "change.\n");
      return 0;
   }
   char *name = MappingName(m);
   if (!sameFilter) {
      if (changed != NULL) {
         *changed = TRUE;
      }
      NetDetect_LogChanges("Changed to zone: \"%s\"\n", name);
   }
   free(name);
   NetFilter_SetHostTrafficFilter(filter, MappingFilter(m));
   // Recorded only after the filter call, and on the address-only path too. The next
   // CheckForZoneChange compares against this mapping.
   nq->current = m;
   return 0;
}

// Reports the mapping in force without running detection. Each output is optional. zoneName is a
// heap string the caller frees. Before the first successful zone check there is no current
// mapping, and the call fails with a bad-state error just as it does with quarantine disabled.
extern "C" PolicyError
Policy_GetCurrentZoneInfo(PolicyState *state, char **zoneName, Bool *isDefault,
                          Bool *blocking)
{
   if (state == NULL) {
      NetDetect_LogErrors("Policy_GetCurrentZoneInfo: invalid arguments to function.\n");
      return POLICY_ERROR_INVALID_ARGS;
   }
   PolicyNQState *nq = NQ(state);
   if (nq == NULL || nq->current == NULL) {
      NetDetect_LogErrors("Policy_GetCurrentZoneInfo: no current zone information.\n");
      return POLICY_ERROR_BAD_STATE;
   }
   if (zoneName != NULL) {
      *zoneName = MappingName(nq->current);
   }
   if (isDefault != NULL) {
      int index = 0;
      NetDetect_GetMappingZoneIndex(nq->current, &index);
      *isDefault = index == -1;
   }
   if (blocking != NULL) {
      const NetFilterRuleSet *set = MappingFilter(nq->current);
      *blocking = set != NULL && NetFilter_BlocksTraffic(set);
   }
   return 0;
}

// *zoned asks whether the active set has a rule set for zone index 0, the first real zone, since
// the default zone is -1. With only a default rule set, enabled is TRUE and zoned FALSE.
extern "C" PolicyError
Policy_GetNQEnabled(PolicyState *state, Bool *enabled, Bool *zoned)
{
   if (state == NULL || enabled == NULL || zoned == NULL) {
      return POLICY_ERROR_INVALID_ARGS;
   }
   PolicyNQState *nq = NQ(state);
   *enabled = nq != NULL;
   NetDetectZoneMapping *m = NULL;
   *zoned = nq != NULL && NetDetect_FindZoneMapping(nq->active->set.zoneMap, 0, &m);
   return 0;
}

/* ---- Log levels ------------------------------------------------------------------------ */

extern "C" const char *
Policy_NetFilterLogLevelToString(int level)
{
   switch (level) {
   case POLICY_NETFILTER_LOG_MUTE:
      return "mute";
   case POLICY_NETFILTER_LOG_TERSE:
      return "terse";
   case POLICY_NETFILTER_LOG_NORMAL:
      return "normal";
   // Both verbose levels share one name, so the finer one does not survive being stored:
   // VERBOSE_TOO is written as "verbose" and read back as VERBOSE.
   case POLICY_NETFILTER_LOG_VERBOSE:
   case POLICY_NETFILTER_LOG_VERBOSE_TOO:
      return "verbose";
   }
   return NULL;
}

// Never fails: a missing, empty or unknown name gives the normal level, and only the unknown one
// is logged. A damaged or absent setting therefore leaves normal logging on, not silence.
extern "C" int
Policy_NetFilterLogLevelFromString(const char *name)
{
   if (name == NULL || name[0] == '\0' || strcasecmp(name, "normal") == 0) {
      return POLICY_NETFILTER_LOG_NORMAL;
   }
   if (strcasecmp(name, "terse") == 0) {
      return POLICY_NETFILTER_LOG_TERSE;
   }
   if (strcasecmp(name, "verbose") == 0) {
      return POLICY_NETFILTER_LOG_VERBOSE;
   }
   if (strcasecmp(name, "mute") == 0) {
      return POLICY_NETFILTER_LOG_MUTE;
   }
   NetDetect_LogErrors("Policy_NetFilterLogLevelFromString: unknown log level: '%s'.\n", name);
   return POLICY_NETFILTER_LOG_NORMAL;
}

// Falls back to the normal level on each error, so callers always get a usable level and no error
// code.
extern "C" int
Policy_GetLogLevelForHQ(PolicyState *state)
{
   if (state == NULL) {
      NetDetect_LogErrors("Policy_GetLogLevelForHQ: invalid arguments to function.\n");
      return POLICY_NETFILTER_LOG_NORMAL;
   }
   char *name = NULL;
   PolicyError err =
      Policy_GetProperties(state, POLICY_PROP_MD_HQ_LOG_LEVEL, &name, POLICY_PROP_END);
   if (err != 0) {
      NetDetect_LogErrors("Policy_GetLogLevelForHQ: error getting log level property: %d.\n",
                          err);
      return POLICY_NETFILTER_LOG_NORMAL;
   }
   int level = Policy_NetFilterLogLevelFromString(name);
   free(name);
   return level;
}

// Stores the level and writes the host policy file, but does not switch the running logs;
// Policy_UpdateLogLevelForHQ does that. A level without a name is refused before anything is
// stored. If the write fails, the new level is already in the database and the error is returned.
extern "C" PolicyError
Policy_SetLogLevelForHQ(PolicyState *state, int level)
{
   if (state == NULL) {
      NetDetect_LogErrors("Policy_SetLogLevelForHQ: invalid arguments to function.\n");
      return POLICY_ERROR_INVALID_ARGS;
   }
   const char *name = Policy_NetFilterLogLevelToString(level);
   if (name == NULL) {
      NetDetect_LogErrors("Policy_SetLogLevelForHQ: unrecognized log level: %d.\n", level);
      return POLICY_ERROR_INVALID_ARGS;
   }
   PolicyError err =
      Policy_SetProperties(state, POLICY_PROP_MD_HQ_LOG_LEVEL, name, POLICY_PROP_END);
   if (err != 0) {
      NetDetect_LogErrors("Policy_SetLogLevelForHQ: error setting log level property: %d.\n",
                          err);
      return err;
   }
   err = PolicyWriteHostPolicyFile(state);
   if (err != 0) {
      NetDetect_LogErrors("Policy_SetLogLevelForHQ: error writing out host policy file: "
                          "%d.\n", err);
   }
   return err;
}

// Puts the stored level into effect. The comparisons rely on the level constants rising from mute
// through terse and normal to verbose. Terse turns on errors and changes; normal adds the initial
// messages; verbose adds details and the traffic filter's own log. filter may be NULL, and then
// only the detection logs are set.
extern "C" void
Policy_UpdateLogLevelForHQ(PolicyState *state, NetFilterHandle *filter)
{
   int level = Policy_GetLogLevelForHQ(state);
   NetDetect_SetLogInitial(level >= POLICY_NETFILTER_LOG_NORMAL);
   NetDetect_SetLogErrors(level >= POLICY_NETFILTER_LOG_TERSE);
   NetDetect_SetLogChanges(level >= POLICY_NETFILTER_LOG_TERSE);
   NetDetect_SetLogDetails(level >= POLICY_NETFILTER_LOG_VERBOSE);
   if (filter != NULL &&
       !NetFilter_SetHostTrafficFilterLog(filter, level >= POLICY_NETFILTER_LOG_VERBOSE)) {
      NetDetect_LogErrors("Policy_UpdateLogLevelForHQ %d failed\n", level);
   }
}

extern "C" PolicyError
Policy_GetHostPolicyUpdateInterval(PolicyState *state, int32 *minutes)
{
   if (state == NULL || minutes == NULL) {
      NetDetect_LogErrors("Policy_GetHostPolicyUpdateInterval: invalid arguments to "
                          "function.\n");
      return POLICY_ERROR_INVALID_ARGS;
   }
   // Without a server there is nothing to poll, which is reported as an interval of 0 and not as
   // an error. The loader below reads 0 the same way: no refresh is coming.
   if (!state->useServer) {
      *minutes = 0;
      return 0;
   }
   return Policy_GetUpdateInterval(state, minutes);
}

/* ---- Loading the host policies --------------------------------------------------------- */

namespace {

// Frees the dictionary on each return from the long functions below. It owns its pointer alone, so
// pass it by reference or use the raw d; a copied holder would free the same dictionary twice.
struct DictHolder {
   Dictionary *d = NULL;
   ~DictHolder()
   {
      if (d != NULL) {
         Dictionary_Free(d);
      }
   }
};

// The same ownership for the key ring. It is filled through &ring.r, so r must start as NULL for
// the case where the ring is never made.
struct RingHolder {
   KeySafeUserRing *r = NULL;
   ~RingHolder()
   {
      if (r != NULL) {
         KeySafeUserRing_Destroy(r);
      }
   }
};

// Compares without regard to case. With emptyIsNone, NULL and "" are both "no value" and match
// each other; without it, "" is a value and differs from NULL. A missing text never matches a
// present one.
bool
SameText(const char *a, const char *b, bool emptyIsNone)
{
   bool aNone = a == NULL || (emptyIsNone && a[0] == '\0');
   bool bNone = b == NULL || (emptyIsNone && b[0] == '\0');
   if (aNone || bNone) {
      return aNone && bNone;
   }
   return strcasecmp(a, b) == 0;
}

// Compares the server in the header, which the saved session belongs to, with the one the policy
// set asks for, and moves the header over when they differ. It must run after the new policy set
// is in the database and before the update file is removed. If either side does not use a server,
// or the new host or port is missing, nothing is touched and 0 is returned.
PolicyError
HandleServerSwitch(PolicyState *state)
{
   char *host = NULL, *hash = NULL, *newHost = NULL, *newHash = NULL;
   int32 port = 0, newPort = 0;
   Bool secure = FALSE, use = FALSE, newSecure = FALSE, newUse = FALSE;
   PolicyError err = Policy_GetProperties(
      state, POLICY_PROP_HDR_SERVER_HOSTNAME, &host, POLICY_PROP_HDR_SERVER_PORT, &port,
      POLICY_PROP_HDR_SERVER_SECURE, &secure, POLICY_PROP_HDR_USE_SERVER, &use,
      POLICY_PROP_HDR_SERVER_CERT_HASH, &hash, POLICY_PROP_PS_SERVER_HOSTNAME, &newHost,
      POLICY_PROP_PS_SERVER_PORT, &newPort, POLICY_PROP_PS_SERVER_SECURE, &newSecure,
      POLICY_PROP_PS_USE_SERVER, &newUse, POLICY_PROP_PS_SERVER_CERT_HASH, &newHash,
      POLICY_PROP_END);
   if (err != 0) {
      NetDetect_LogErrors("PolicyHostHandleServerSwitch: Could not get server properties.\n");
   } else if (use && newUse && newHost != NULL && newHost[0] != '\0' && newPort != 0) {
      // A secure server needs a certificate hash to be checked against. This is tested before the
      // header is changed, so a refusal leaves the old server data in place.
      if (newSecure && (newHash == NULL || newHash[0] == '\0')) {
         NetDetect_LogErrors("PolicyHostHandleServerSwitch: Missing hash for the new "
                             "certificate.\n");
         err = POLICY_ERROR_BAD_STATE;
      } else if (SameText(host, newHost, false) && port == newPort &&
                 SameText(hash, newHash, true)) {
         /* the same server: the session stays */
      } else if ((err = Policy_SetProperties(
                     state, POLICY_PROP_HDR_SERVER_HOSTNAME, newHost,
                     POLICY_PROP_HDR_SERVER_PORT, newPort, POLICY_PROP_HDR_SERVER_CERT_HASH,
                     newSecure && newHash != NULL ? newHash : "",
                     POLICY_PROP_HDR_SERVER_SECURE, newSecure, POLICY_PROP_END)) != 0) {
         NetDetect_LogErrors("PolicyHostHandleServerSwitch: Could not update server info.\n");
      } else {
         // A session belongs to the server it was opened with, so both copies go: the live one
         // here and the exported text in the metadata. The file is then written, or the next start
         // would import the old session against the new server.
         if (state->session != NULL) {
            QuvSC_SessionFree(state->session);
            state->session = NULL;
         }
         if ((err = Policy_SetProperties(state, POLICY_PROP_MD_SESSION, "",
                                         POLICY_PROP_END)) != 0) {
            NetDetect_LogErrors("PolicyHostHandleServerSwitch: error clearing session "
                                "property: %d.\n", err);
         } else if ((err = PolicyWriteHostPolicyFile(state)) != 0) {
            NetDetect_LogErrors("PolicyHostHandleServerSwitch: error writing out cleared "
                                "policy file: %d.\n", err);
         }
      }
   }
   free(host);
   free(hash);
   free(newHost);
   free(newHash);
   if (err != 0) {
      Log("PolicyHandleHostPolicyUpdate: error handling server switch.\n");
   }
   return err;
}

/* A pending host update, sealed like the host file, applied to the state's policy set. */
PolicyError
HandleHostPolicyUpdate(PolicyState *state, const char *updatePath)
{
   // The update is read into its own tree, copied to a plain dictionary, validated, and only then
   // put in place of the policy set. Up to the unset of the old set, each failure leaves the tree
   // in use as it was. The update file is removed last, so an earlier failure leaves it to be
   // tried again at the next load.
   DictHolder dict;
   RingHolder ring;
   dict.d = Dictionary_Create();
   if (dict.d == NULL || !Dictionary_Load(dict.d, updatePath, DICT_LEVEL_FILE)) {
      Msg_Reset(FALSE);
      Log("PolicyHandleHostPolicyUpdate: could not load dictionary.\n");
      return POLICY_ERROR_FILE;
   }
   // The load into the dictionary serves only this check: an update that is not encrypted is
   // refused before its contents reach the database. The same dictionary is cleared and reused
   // further down.
   if (!Dictionary_IsEncrypted(dict.d)) {
      Log("PolicyHandleHostPolicyUpdate: host policy update file isn't encrypted.\n");
      return POLICY_ERROR_CRYPTO;
   }
   if (!Obfuskey_CreateObfusRing(updatePath, &ring.r)) {
      Log("PolicyHandleHostPolicyUpdate: could not create obf key ring.\n");
      return POLICY_ERROR_CRYPTO;
   }
   VmdbError verr =
      VmdbVmCfgUtil_ReadFile(state->ctx, kUpdateRoot, updatePath, NULL, ring.r, FALSE);
   if (verr < 0) {
      Msg_Reset(FALSE);
      Log("PolicyHandleHostPolicyUpdate: unable to load host policy update file: %d.\n",
          verr);
      return POLICY_ERROR_VMDB;
   }
   // Emptied so that it holds only what comes back from the decrypted tree and nothing of the
   // sealed file. Leaving out header and metadata keeps this host's own server, session and log
   // settings from being overwritten by the update.
   Dictionary_Clear(dict.d);
   static const char *const skip[] = {"header/", "metadata/", NULL};
   verr = VmdbVmCfgUtil_WriteDict(state->ctx, dict.d, kUpdateRoot, skip);
   if (verr < 0) {
      Log("PolicyHandleHostPolicyUpdate: unable to write to intermediate dictionary: %d.\n",
          verr);
      return POLICY_ERROR_VMDB;
   }
   Bool versionChanged = FALSE;
   PolicyError err = PolicyValidateUpdate(state, dict.d,
                                          POLICY_UPDATE_HOST_VERSION |
                                             POLICY_UPDATE_VERSION_AS_TEXT,
                                          &versionChanged, NULL);
   if (err != 0) {
      NetDetect_LogErrors("Policy_UpdateHostPolicies: couldn't validate policy update: %d.\n",
                          err);
      return err;
   }
   // Reading a dictionary adds and overwrites keys but does not remove old ones, so the old set is
   // dropped first. A policy missing from the update would otherwise stay in force.
   if ((verr = Vmdb_Unset(state->ctx, "/hostPolicies/policySet/")) < 0) {
      Log("PolicyHandleHostPolicyUpdate: error unsetting host policies: %d.\n", verr);
      return POLICY_ERROR_VMDB;
   }
   if ((verr = VmdbVmCfgUtil_ReadDict(state->ctx, dict.d, kRoot, FALSE)) < 0) {
      Log("PolicyHandleHostPolicyUpdate: error reading back from intermediate dictionary: "
          "%d.\n", verr);
      return POLICY_ERROR_VMDB;
   }
   // The header still names the old server here, because the header was left out of the
   // dictionary; that is what makes the comparison possible.
   if ((err = HandleServerSwitch(state)) != 0) {
      return err;
   }
   // Written even if the server switch already wrote the file, because that happens only when the
   // server changed.
   if ((err = PolicyWriteHostPolicyFile(state)) != 0) {
      Log("PolicyHandleHostPolicyUpdate: error writing out updated host policy file: %d.\n",
          err);
      return err;
   }
   if (File_Unlink(updatePath) != 0) {
      Log("PolicyHandleHostPolicyUpdate: could not unlink host policy update file.\n");
      return POLICY_ERROR_FILE;
   }
   return 0;
}

/* The pending update beside the host policy file. */
char *
HostUpdatePath(void)
{
   // Returns a heap string for the caller to free, or NULL when no name was produced; the loader
   // tests for NULL before looking for the file.
   char *path = Policy_GetHostPolicyFilePath();
   char *update = NULL;
   Policy_GetUpdateFileNames(path, &update, NULL);
   free(path);
   return update;
}

} // namespace

// Loads the host policy file into a private database and hands out a state only when someone needs
// it. A return of 0 with *out NULL is a normal result: no policy file, or policies that call for
// neither quarantine nor polling. Callers must test *out as well as the error. A failed step sets
// err, the later steps are skipped, and the cleanup at the end is shared.
extern "C" PolicyError
Policy_CreateStateAndLoadHostPolicies(const char *libDir, PolicyState **out)
{
   if (out == NULL) {
      Log("Policy_CreateStateAndLoadHostPolicies: invalid arguments to function.\n");
      return POLICY_ERROR_INVALID_ARGS;
   }
   *out = NULL;
   char *path = Policy_GetHostPolicyFilePath();
   if (!File_Exists(path)) {
      free(path);
      return 0;
   }
   PolicyError err = 0;
   VmdbDb *db = NULL;
   VmdbCtx *ctx = NULL;
   PolicyState *state = NULL;
   DictHolder dict;
   RingHolder ring;
   VmdbError verr = Vmdb_AllocDb(&db);
   if (verr < 0) {
      Log("Policy_CreateStateAndLoadHostPolicies: unable to allocate VMDB DB: %d.\n", verr);
      // Reset so that the shared cleanup does not release a database that was never allocated. ctx
      // and state get the same treatment where they fail.
      db = NULL;
      err = POLICY_ERROR_VMDB;
   } else if (ProjSchema_DeclareHostPolicies(db, &verr) != 0) {
      Log("Policy_CreateStateAndLoadHostPolicies: unable to declare NQ schema: %d.\n", verr);
      err = POLICY_ERROR_VMDB;
   } else if ((verr = Vmdb_AllocCtx(db, &ctx)) < 0) {
      Log("Policy_CreateStateAndLoadHostPolicies: unable to allocate context: %d.\n", verr);
      ctx = NULL;
      err = POLICY_ERROR_VMDB;
   } else if ((dict.d = Dictionary_Create()) == NULL) {
      Log("Policy_CreateStateAndLoadHostPolicies: could not create dictionary.\n");
      err = POLICY_ERROR_CREATE;
   } else if (!Dictionary_Load(dict.d, path, DICT_LEVEL_FILE)) {
      Msg_Reset(FALSE);
      Log("Policy_CreateStateAndLoadHostPolicies: could not load dictionary.\n");
      err = POLICY_ERROR_FILE;
   } else if (!Dictionary_IsEncrypted(dict.d)) {
      Log("Policy_CreateStateAndLoadHostPolicies: host policy file isn't encrypted.\n");
      err = POLICY_ERROR_CRYPTO;
   } else if (!Obfuskey_CreateObfusRing(path, &ring.r)) {
      Log("Policy_CreateStateAndLoadHostPolicies: could not create obf key ring.\n");
      err = POLICY_ERROR_CRYPTO;
   } else if ((verr = VmdbVmCfgUtil_ReadFile(ctx, kRoot, path, NULL, ring.r, FALSE)) < 0) {
      Msg_Reset(FALSE);
      Log("Policy_CreateStateAndLoadHostPolicies: unable to load host policy file: %d.\n",
          verr);
      err = POLICY_ERROR_VMDB;
   } else if ((err = Policy_CreateState(ctx, kRoot, libDir, &state)) != 0) {
      Log("Policy_CreateStateAndLoadHostPolicies: unable to create policy state: %d.\n", err);
      state = NULL;
   } else {
      // The database now belongs to the state. Clearing the local pointer keeps the cleanup below
      // from releasing it a second time.
      state->ownedDb = db;
      db = NULL;
      if ((err = PolicyCheckVersion(state, NULL)) != 0) {
         Log("Policy_CreateStateAndLoadHostPolicies: failed version check: %d.\n", err);
      }
   }
   if (err == 0) {
      // A pending update is applied before the quarantine state is built, so the rules and the
      // digest come from the updated policies. An update that fails makes the whole load fail.
      char *update = HostUpdatePath();
      if (update != NULL && File_Exists(update) &&
          (err = HandleHostPolicyUpdate(state, update)) != 0) {
         Log("Policy_CreateStateAndLoadHostPolicies: error processing host policy update: "
             "%d.\n", err);
      }
      free(update);
   }
   if (err == 0) {
      err = PolicyCreateNQState(state, TRUE, &state->quarantine);
      if (err != 0) {
         Log("Policy_CreateStateAndLoadHostPolicies: unable to create NQ state: %d.\n", err);
      } else if (state->quarantine != NULL &&
                 !HashSubtree(state, kHQPath, NQ(state)->hash, &verr)) {
         Log("Policy_CreateStateAndLoadHostPolicies: failed to hash HQ policies: %d.\n", verr);
         err = POLICY_ERROR_VMDB;
      }
   }
   bool handOut = false;
   if (err == 0) {
      // A state is worth keeping when quarantine is enabled now, or when a server may enable it
      // later. With quarantine disabled, a server and an interval of 30, the state is handed out;
      // with an interval of 0 nothing would ever change, so it is destroyed and *out stays NULL.
      if (state->quarantine != NULL) {
         handOut = true;
      } else if (state->useServer) {
         int32 interval = 0;
         err = Policy_GetHostPolicyUpdateInterval(state, &interval);
         if (err != 0) {
            Log("Policy_CreateStateAndLoadHostPolicies: error getting update interval: %d.\n",
                err);
         }
         handOut = err == 0 && interval != 0;
      }
   }
   // The server library is started only for a state that will be handed out and that uses a
   // server.
   if (err == 0 && handOut && state->useServer && !QuvSC_Init(libDir)) {
      Log("Policy_CreateStateAndLoadHostPolicies: unable to initialize quvsclib.\n");
      err = POLICY_ERROR_SERVER;
   }
   if (ctx != NULL) {
      Vmdb_FreeCtx(ctx);
   }
   if (db != NULL) {
      Vmdb_ReleaseDb(db);
   }
   free(path);
   if (err != 0 || !handOut) {
      Policy_DestroyState(state);
      return err;
   }
   *out = state;
   return 0;
}

/* ---- Refreshing the host policies ------------------------------------------------------ */

namespace {

/* An unreachable server keeps the host on its cached policies; anything else is fatal. */
PolicyError
HandleServerErrorDuringUpdate(PolicyState *state, NetFilterHandle *filter,
                              PolicyZoneResult *result, int status)
{
   if (PolicyQuvScErrorIsOffline(status)) {
      /* Cut off from the server: from now on the offline cache's lease governs. */
      Policy_SetProperties(state, POLICY_PROP_MD_SERVER_CONNECTED, FALSE, POLICY_PROP_END);
      PolicyNQState *nq = NQ(state);
      // With quarantine disabled there is nothing to apply, and the zone check would panic. With a
      // mapping already in force the host simply keeps it. Only a state that never had a mapping
      // needs a detection now, so that the cached policies take hold while the server is away.
      if (nq == NULL || nq->current != NULL) {
         return 0;
      }
      return Policy_CheckForAndHandleZoneChangeForHQ(state, filter, result, NULL);
   }
   NetDetect_LogErrors("PolicyHandleServerErrorDuringHostPoliciesUpdate: (fatal) error "
                       "communicating with the policy server: %d.\n", status);
   return POLICY_ERROR_SERVER;
}

// Clears only the stored session text, in the database and the file. The live session object is
// dropped separately with DropSession.
PolicyError
ClearSessionAndSave(PolicyState *state)
{
   PolicyError err = Policy_SetProperties(state, POLICY_PROP_MD_SESSION, "", POLICY_PROP_END);
   if (err != 0) {
      Log("Policy_UpdateHostPolicies: error clearing session property: %d.\n", err);
      return err;
   }
   err = PolicyWriteHostPolicyFile(state);
   if (err != 0) {
      Log("Policy_UpdateHostPolicies: error writing out cleared policy file: %d.\n", err);
   }
   return err;
}

// Frees the live session without closing it at the server; a caller that wants it closed does that
// first. The pointer is cleared because the code that follows tests it to decide whether a session
// exists.
void
DropSession(PolicyState *state)
{
   if (state->session != NULL) {
      QuvSC_SessionFree(state->session);
      state->session = NULL;
   }
}

} // namespace

// Fetches the host policies, stores them and, if the quarantine part differs, rebuilds the
// quarantine state and applies it. The existing session is tried first, then a new one, then the
// cached one. filter and result are not checked here but are needed whenever a zone check follows.
// *notify becomes TRUE when the filter or zone changed or quarantine was switched off.
extern "C" PolicyError
Policy_UpdateHostPolicies(PolicyState *state, NetFilterHandle *filter,
                          PolicyZoneResult *result, Bool *notify)
{
   if (state == NULL) {
      NetDetect_LogErrors("Policy_UpdateHostPolicies: invalid arguments to function.\n");
      return POLICY_ERROR_INVALID_ARGS;
   }
   if (notify != NULL) {
      *notify = FALSE;
   }
   char *master = NULL;
   PolicyError err =
      Policy_GetProperties(state, POLICY_PROP_HDR_MVMTID, &master, POLICY_PROP_END);
   if (err != 0) {
      NetDetect_LogErrors("Policy_UpdateHostPolicies: error getting master ID: %d.\n", err);
      return err;
   }
   if (!state->useServer) {
      free(master);
      NetDetect_LogErrors("Policy_UpdateHostPolicies: this function should not be called "
                          "unless a server is in use.\n");
      return POLICY_ERROR_BAD_STATE;
   }
   if (master == NULL || master[0] == '\0') {
      free(master);
      NetDetect_LogErrors("Policy_UpdateHostPolicies: missing the master ID.\n");
      return POLICY_ERROR_BAD_STATE;
   }

   char *policies = NULL;
   bool have = false;
   if (state->session != NULL) {
      QuvSCError status = QuvSC_PolicyRetrieveHostOnly(state->session, master, &policies);
      // Status 6 means the session is no longer valid, which a new session can cure: this one is
      // closed, dropped and removed from the file, and the code goes on to create another. Any
      // other failure goes to the offline-or-fatal decision without a retry.
      if (status == 6) {
         NetDetect_LogDetails("Policy_UpdateHostPolicies: attempted to get policies with "
                              "invalid session.\n");
         QuvSC_SessionClose(state->session);
         DropSession(state);
         free(policies);
         policies = NULL;
         ClearSessionAndSave(state);
      } else if (status != 0) {
         NetDetect_LogDetails("Policy_UpdateHostPolicies: could not get new policies with "
                              "current session (may or may not be fatal): %d.\n", status);
         free(master);
         free(policies);
         return HandleServerErrorDuringUpdate(state, filter, result, status);
      } else {
         have = true;
      }
   }
   if (!have) {
      char *path = Policy_GetHostPolicyFilePath();
      char *slash = path != NULL ? strrchr(path, '/') : NULL;
      // The session is created from the directory of the policy file: "/a/b/c" is cut to "/a/b". A
      // path without a slash has no directory to give.
      if (slash == NULL) {
         free(path);
         free(master);
         NetDetect_LogErrors("Policy_UpdateHostPolicies: could not determine host policy "
                             "file.\n");
         return POLICY_ERROR_FILE;
      }
      *slash = '\0';
      PolicyError cerr = PolicyServerCreateSession(state, path);
      free(path);
      // Not returned at once: if no session object exists, the open below is skipped and treated
      // as status 6, so both failures end in the same handling.
      if (cerr != 0) {
         NetDetect_LogErrors("Policy_UpdateHostPolicies: could not create server session: "
                             "%d.\n", cerr);
      }
      int version = QUVSC_PROTOCOL_VERSION;
      QuvSCError status =
         state->session == NULL ? 6 : QuvSC_SessionOpen(state->session, &version);
      bool usable = status == 0;
      // If the server cannot be reached while the cache's lease still holds, the session saved
      // earlier is imported in place of the unopened one. After an invalid session was cleared
      // above, the stored text is empty and this route fails, leaving the offline handling to
      // decide.
      if (!usable && PolicyQuvScErrorIsOffline(status) &&
          Policy_CheckCacheExpiration(state, NULL, NULL, NULL, NULL, NULL)) {
         char *stored = NULL;
         DropSession(state);
         if (Policy_GetProperties(state, POLICY_PROP_MD_SESSION, &stored, POLICY_PROP_END) !=
                0 ||
             stored == NULL || stored[0] == '\0') {
            NetDetect_LogErrors("Policy_UpdateHostPolicies: failed to retrieve cached "
                                "session string.\n");
         } else if ((state->session = QuvSC_SessionImport(stored)) == NULL) {
            NetDetect_LogErrors("Policy_UpdateHostPolicies: failed to import session.\n");
         } else {
            usable = true;
         }
         if (stored != NULL) {
            Util_Zero(stored, strlen(stored));   /* it holds the client key password */
         }
         free(stored);
      }
      if (!usable) {
         NetDetect_LogDetails("Policy_UpdateHostPolicies: could not open server session "
                              "(may or may not be fatal): %d.\n", status);
         DropSession(state);
         free(master);
         return HandleServerErrorDuringUpdate(state, filter, result, status == 0 ? 6 : status);
      }
      // The session is saved before it is used, so a later run has a text to import when the
      // server is away. If it cannot be saved the refresh stops here.
      char *exported = QuvSC_SessionExport(state->session);
      if (exported == NULL) {
         free(master);
         NetDetect_LogErrors("Policy_UpdateHostPolicies: could not export server session.\n");
         return POLICY_ERROR_SERVER;
      }
      err = Policy_SetProperties(state, POLICY_PROP_MD_SESSION, exported, POLICY_PROP_END);
      Util_Zero(exported, strlen(exported));
      free(exported);
      if (err != 0) {
         free(master);
         NetDetect_LogErrors("Policy_UpdateHostPolicies: could not set exported session: "
                             "%d.\n", err);
         return err;
      }
      if ((err = PolicyWriteHostPolicyFile(state)) != 0) {
         free(master);
         Log("Policy_UpdateHostPolicies: error writing out policy file with new session: "
             "%d.\n", err);
         return err;
      }
      status = QuvSC_PolicyRetrieveHostOnly(state->session, master, &policies);
      if (status != 0) {
         free(master);
         free(policies);
         NetDetect_LogDetails("Policy_UpdateHostPolicies: could not retrieve policies from "
                              "server (may or may not be fatal): %d.\n", status);
         return HandleServerErrorDuringUpdate(state, filter, result, status);
      }
   }
   free(master);

   // An empty answer is an error, not an empty policy set. It is caught before the old set is
   // removed, so the policies in the database survive it.
   if (policies == NULL || policies[0] == '\0') {
      free(policies);
      NetDetect_LogErrors("Policy_UpdateHostPolicies: got empty host policy set back from "
                          "server.\n");
      return POLICY_ERROR_BAD_STATE;
   }
   NetDetect_LogDetails("Policy_UpdateHostPolicies: got some policies from the server.\n");
   DictHolder dict;
   dict.d = Dictionary_Create();
   if (dict.d == NULL) {
      free(policies);
      NetDetect_LogErrors("Policy_UpdateHostPolicies: failed to create dictionary.\n");
      return POLICY_ERROR_CREATE;
   }
   Dictionary_SetEncodingField(dict.d, (UnicodeEncoding)0);
   bool parsed = Dictionary_LoadFromBuffer(dict.d, policies, DICT_LEVEL_FILE, FALSE);
   free(policies);
   if (!parsed) {
      Msg_Reset(FALSE);
      NetDetect_LogErrors("Policy_UpdateHostPolicies: error loading policies into "
                          "dictionary.\n");
      return POLICY_ERROR_BAD_STATE;
   }
   // As with a pending update, the old set is removed so that settings the server no longer sends
   // disappear. The text is parsed before this point, so an unreadable answer does not cost the
   // old policies.
   VmdbError verr = Vmdb_Unset(state->ctx, "/hostPolicies/policySet/");
   if (verr < 0) {
      NetDetect_LogErrors("Policy_UpdateHostPolicies: error unsetting host policies in VMDB: "
                          "%d.\n", verr);
      return POLICY_ERROR_VMDB;
   }
   // The server sends just the policy set, so it is read below policySet; a pending update's
   // dictionary has paths from the top and is read at the root.
   if ((verr = VmdbVmCfgUtil_ReadDict(state->ctx, dict.d, "/hostPolicies/policySet/",
                                      FALSE)) < 0) {
      NetDetect_LogErrors("Policy_UpdateHostPolicies: error loading policies into VMDB: "
                          "%d.\n", verr);
      return POLICY_ERROR_VMDB;
   }
   /* Fresh policies from the server renew the offline cache's lease, kept in the file. */
   if ((err = Policy_SetProperties(state, POLICY_PROP_MD_SERVER_CONNECTED, TRUE,
                                   POLICY_PROP_END)) != 0 ||
       (err = PolicyUpdateCacheExpiration(state)) != 0) {
      NetDetect_LogErrors("Policy_UpdateHostPolicies: failed to update cache expiration "
                          "time: %d.\n", err);
      return err;
   }
   // Saved before the quarantine state is rebuilt, so the new policies and the renewed lease are
   // kept on disk even if a later step fails.
   if ((err = PolicyWriteHostPolicyFile(state)) != 0) {
      NetDetect_LogErrors("Policy_UpdateHostPolicies: error writing out host policy file: "
                          "%d.\n", err);
      return err;
   }

   uint8 digest[kDigestLen];
   if (!HashSubtree(state, kHQPath, digest, &verr)) {
      Log("Policy_UpdateHostPolicies: failed to hash HQ policies: %d.\n", verr);
      return POLICY_ERROR_VMDB;
   }
   PolicyNQState *old = NQ(state);
   if (old != NULL) {
      // Equal digests end the refresh only if a mapping is in force. If the policies match but no
      // zone was ever applied, the state is rebuilt and detection runs again.
      if (memcmp(old->hash, digest, kDigestLen) != 0) {
         NetDetect_LogChanges("Policy_UpdateHostPolicies: got new HQ policies.\n");
      } else if (old->current != NULL) {
         NetDetect_LogDetails("Policy_UpdateHostPolicies: HQ policy does not differ from "
                              "current HQ policy set.\n");
         return 0;
      }
   }
   void *fresh = NULL;
   // The new state is built completely before the old one is freed. If building fails, the old
   // rules and the old digest stay, so the next refresh again sees a difference and makes another
   // attempt.
   err = PolicyCreateNQState(state, TRUE, &fresh);
   if (err != 0) {
      Log("Policy_UpdateHostPolicies: unable to create NQ state: %d.\n", err);
      return err;
   }
   // Quarantine was disabled and still is, so the filter is not touched.
   if (old == NULL && fresh == NULL) {
      return 0;
   }
   FreeNQState(old);
   state->quarantine = fresh;
   if (fresh != NULL) {
      // PolicyCreateNQState leaves the digest zero. Without this copy the next refresh would take
      // unchanged policies for new ones.
      memcpy(((PolicyNQState *)fresh)->hash, digest, kDigestLen);
      // The log switches come before the zone check so that its messages already follow the
      // configured level.
      Policy_UpdateLogLevelForHQ(state, filter);
      err = Policy_CheckForAndHandleZoneChangeForHQ(state, filter, result, notify);
      if (err != 0) {
         NetDetect_LogErrors("Policy_UpdateHostPolicies: error doing new state zone "
                             "detection: %d.\n", err);
         return err;
      }
      if (notify != NULL) {
         NetDetect_LogDetails("Policy_UpdateHostPolicies: HQ notification needed.\n");
      }
      return 0;
   }
   // Reached only when quarantine was enabled and now is not. No rule set is left to install, so
   // the host is unblocked.
   NetDetect_LogChanges("Policy_UpdateHostPolicies: HQ disabled.\n");
   if (notify != NULL) {
      *notify = TRUE;
   }
   if (filter != NULL) {
      NetFilter_UnblockHost(filter);
   }
   return 0;
}

/* ---- Guest quarantine ------------------------------------------------------------------ */

namespace {

const char kGQDisabledMsg[] =
   "@&!*@*@(msg.policy.GQ.disabled)Network access policy removed. This Quv's network access "
   "policy has been removed.";

// The message is owned by the result and freed; filter is borrowed and only zeroed. The result
// must be zeroed or filled by an earlier call before it first comes here, since its message
// pointer is passed to free.
void
ClearResult(PolicyZoneResult *r)
{
   free(r->message);
   memset(r, 0, sizeof *r);
}

/* Whether the zone is one whose VMs are switched from NAT to bridged. */
bool
ForceNATZone(PolicyState *state, const char *zone)
{
   // Walks the array under forceNATToBridgedInTheseZones and compares each entry's name exactly,
   // case included. A NULL zone matches no entry.
   char base[512];
   snprintf(base, sizeof base, "%s%sforceNATToBridgedInTheseZones/#", state->rootPath, kGQPath);
   char cur[512];
   snprintf(cur, sizeof cur, "%s", base);
   /* Bounded: each step moves to a later sibling of a finite array. */
   for (int guard = 0; guard < 10000; guard++) {
      // cur is both the position to step from and the place for the next one. Any nonzero result
      // ends the walk, so a database error reads as "not listed".
      if (Vmdb_GetNextSibling(state->ctx, cur, cur) != 0) {
         return false;
      }
      // cur holds at most 511 characters, and "descriptionName" adds 15, so 527 bytes with the
      // terminator fit here.
      char path[600];
      snprintf(path, sizeof path, "%sdescriptionName", cur);
      char *name = NULL;
      bool match = Vmdb_GetAlloc(state->ctx, NULL, path, &name) >= 0 && name != NULL &&
                   zone != NULL && strcmp(name, zone) == 0;
      free(name);
      if (match) {
         return true;
      }
   }
   return false;
}

// Runs the zone check for a VM and describes the outcome in result; installing result->filter is
// left to the caller. The result is cleared first, so when nothing changed, changed is FALSE and
// message is NULL. Both callers make sure that quarantine is enabled, or this panics.
PolicyError
CheckForFilterChangeForGQ(PolicyState *state, PolicyZoneResult *result)
{
   ClearResult(result);
   PolicyNQState *nq = NQ(state);
   if (nq == NULL) {
      Panic("Policy_CheckForFilterChangeForGQ: called when GQ is disabled.\n");
   }
   Bool sameFilter = FALSE;
   NetDetectZoneMapping *m = CheckForZoneChange(nq, result, &sameFilter);
   if (m == NULL) {
      return 0;
   }
   result->changed = TRUE;
   result->filter = MappingFilter(m);
   Bool blocks = result->filter != NULL && NetFilter_BlocksTraffic(result->filter);
   nq->current = m;
   char *name = MappingName(m);
   result->forceNAT = ForceNATZone(state, name);
   // With only addresses refreshed, the message speaks of an updated filter and names no zone.
   // Otherwise the zone name is shown, translated when it is the default zone; the unlocalised
   // name goes to the log and the properties.
   if (sameFilter) {
      result->message = Msg_GetString("@&!*@*@(msg.policy.GQ.filterUpdateDNS)Network access "
                                      "filter updated. The network access filter for this "
                                      "Quv has been updated.");
   } else {
      int index = 0;
      NetDetect_GetMappingZoneIndex(m, &index);
      char *shown = index == -1 ? Msg_GetString("@&!*@*@(msg.policy.GQ.defaultZone)Default Zone")
                                : Util_SafeStrdup(name);
      result->message =
         blocks ? Msg_Format("@&!*@*@(msg.policy.GQ.filterUpdateBlockingZone)Changed to zone "
                             "\"%s\". The Quv's new network access filter is blocking "
                             "traffic.",
                             shown)
                : Msg_Format("@&!*@*@(msg.policy.GQ.filterUpdateNonBlockingZone)Changed to "
                             "zone \"%s\". The Quv's new network access filter is not "
                             "blocking traffic.",
                             shown);
      free(shown);
      NetDetect_LogChanges("Changed to zone: \"%s\"\n", name);
   }
   // The effects are stored in the VM's policies so that Policy_GetGQInfo can report them without
   // detecting again. If storing fails, result and current are already set and the error is
   // returned beside them.
   PolicyError err = Policy_SetProperties(state, POLICY_PROP_EFFECT_GQ_BLOCKING, blocks,
                                          POLICY_PROP_EFFECT_GQ_ZONE, name, POLICY_PROP_END);
   free(name);
   if (err != 0) {
      NetDetect_LogErrors("Policy_CheckForFilterChangeForGQ: error setting 'policyEffects': "
                          "%d.\n", err);
   }
   return err;
}

} // namespace

// Reads the guest quarantine's settings and last recorded effects from the properties, not from
// the live state, so it needs no quarantine state. The caller releases the block with
// Policy_FreeGQInfo.
extern "C" PolicyError
Policy_GetGQInfo(PolicyState *state, PolicyGQInfo **out)
{
   if (state == NULL || out == NULL) {
      return POLICY_ERROR_INVALID_ARGS;
   }
   *out = NULL;
   char *level = NULL;
   char *zone = NULL;
   Bool enabled = FALSE, blocking = FALSE, outOfCompliance = FALSE;
   PolicyError err = Policy_GetProperties(
      state, POLICY_PROP_MD_GQ_LOG_LEVEL, &level, POLICY_PROP_PS_GQ_ENABLED, &enabled,
      POLICY_PROP_EFFECT_GQ_BLOCKING, &blocking, POLICY_PROP_EFFECT_GQ_ZONE, &zone,
      POLICY_PROP_EFFECT_GQ_OUT_OF_COMPLIANCE, &outOfCompliance, POLICY_PROP_END);
   if (err != 0) {
      Log("Policy_GetGQInfo: error getting GQ properties: %d.\n", err);
      free(level);
      free(zone);
      return err;
   }
   PolicyGQInfo *info = (PolicyGQInfo *)Util_SafeCalloc(1, sizeof *info);
   info->enabled = enabled;
   info->outOfCompliance = outOfCompliance;
   // A recorded zone name is taken over without copying; an absent or empty one is replaced by a
   // copy of the default name. The pointer comparison below tells the two apart, so the unused
   // string is freed and the adopted one is not.
   info->zoneName = zone != NULL && zone[0] != '\0' ? zone : Util_SafeStrdup(kDefaultZone);
   if (info->zoneName != zone) {
      free(zone);
   }
   info->blocking = blocking;
   info->logLevel = Policy_NetFilterLogLevelFromString(level);
   free(level);
   *out = info;
   return 0;
}

// Frees the strings together with the block; NULL is accepted.
extern "C" void
Policy_FreeGQInfo(PolicyGQInfo *info)
{
   if (info != NULL) {
      free(info->zoneName);
      free(info->reservedData);
      free(info);
   }
}

// Unlike the host setter, this one switches the running logs at once and then stores the level and
// saves the policy file. If storing or saving fails, the switches already follow the new level.
extern "C" PolicyError
Policy_SetLogLevelForGQ(PolicyState *state, int level)
{
   if (state == NULL) {
      NetDetect_LogErrors("Policy_SetLogLevelForGQ: invalid arguments to function.\n");
      return POLICY_ERROR_INVALID_ARGS;
   }
   const char *name = Policy_NetFilterLogLevelToString(level);
   if (name == NULL) {
      NetDetect_LogErrors("Policy_SetLogLevelForGQ: unrecognized log level: %d.\n", level);
      return POLICY_ERROR_INVALID_ARGS;
   }
   Bool initial = level >= POLICY_NETFILTER_LOG_NORMAL;
   Bool errors = level >= POLICY_NETFILTER_LOG_TERSE;
   Bool details = level >= POLICY_NETFILTER_LOG_VERBOSE;
   Log("Policy_SetLogLevelForGQ: LogInitial (%s)\n", initial ? "TRUE" : "FALSE");
   Log("Policy_SetLogLevelForGQ: LogErrors  (%s)\n", errors ? "TRUE" : "FALSE");
   Log("Policy_SetLogLevelForGQ: LogChanges (%s)\n", errors ? "TRUE" : "FALSE");
   Log("Policy_SetLogLevelForGQ: LogDetails (%s)\n", details ? "TRUE" : "FALSE");
   NetDetect_SetLogInitial(initial);
   NetDetect_SetLogErrors(errors);
   NetDetect_SetLogChanges(errors);
   NetDetect_SetLogDetails(details);
   PolicyError err =
      Policy_SetProperties(state, POLICY_PROP_MD_GQ_LOG_LEVEL, name, POLICY_PROP_END);
   if (err != 0) {
      NetDetect_LogErrors("Policy_SetLogLevelForGQ: error setting log level property: %d.\n",
                          err);
      return err;
   }
   err = Policy_SavePolicyFile(state);
   if (err != 0) {
      NetDetect_LogErrors("Policy_SetLogLevelForGQ: error savigin policies: %d.\n", err);
   }
   return err;
}

// Called when the VM's policies may have changed. Equal digests mean no work and a cleared result.
// Otherwise the state is rebuilt and a zone check fills result. The unnamed parameter is not used.
extern "C" PolicyError
Policy_UpdateGuestQuarantine(PolicyState *state, void *, PolicyZoneResult *result)
{
   if (state == NULL || result == NULL) {
      return POLICY_ERROR_INVALID_ARGS;
   }
   ClearResult(result);
   uint8 digest[kDigestLen];
   VmdbError verr;
   if (!HashSubtree(state, kGQPath, digest, &verr)) {
      Log("Policy_UpdateGuestQuarantine: failed to hash GQ policies: %d.\n", verr);
      return POLICY_ERROR_VMDB;
   }
   PolicyNQState *old = NQ(state);
   if (old != NULL && memcmp(old->hash, digest, kDigestLen) == 0) {
      return 0;
   }
   void *fresh = NULL;
   PolicyError err = PolicyCreateNQState(state, FALSE, &fresh);
   // On failure the old state stays in force with its old digest, so the next call compares
   // unequal and tries again.
   if (err != 0) {
      Log("Policy_UpdateGuestQuarantine: unable to create NQ state: %d.\n", err);
      return err;
   }
   // Without an old state there is no digest to compare, so a VM with quarantine disabled comes
   // this far on each call and leaves here with changed still FALSE.
   if (old == NULL && fresh == NULL) {
      return 0;
   }
   FreeNQState(old);
   state->quarantine = fresh;
   if (fresh != NULL) {
      memcpy(((PolicyNQState *)fresh)->hash, digest, kDigestLen);
      return CheckForFilterChangeForGQ(state, result);
   }
   /* Switched off: the effects go back to an unfiltered VM in the default zone. */
   result->changed = TRUE;
   // result->filter is still NULL from ClearResult, which together with changed tells the caller
   // that no filter applies any more. The recorded effects are reset to match.
   err = Policy_SetProperties(state, POLICY_PROP_EFFECT_GQ_BLOCKING, FALSE,
                              POLICY_PROP_EFFECT_GQ_ZONE, kDefaultZone,
                              POLICY_PROP_EFFECT_GQ_OUT_OF_COMPLIANCE, FALSE, POLICY_PROP_END);
   if (err != 0) {
      Log("Policy_UpdateGuestQuarantine: error resetting  'policyEffects': %d.\n", err);
      return POLICY_ERROR_VMDB;
   }
   result->message = Msg_GetString(kGQDisabledMsg);
   return 0;
}

// Checks the zone again with the policies unchanged, for when the network may have changed. With
// quarantine disabled it returns 0 and a cleared result, which also keeps the check below from
// panicking.
extern "C" PolicyError
Policy_UpdateFilterChangeForGQ(PolicyState *state, void *, PolicyZoneResult *result)
{
   if (state == NULL || result == NULL) {
      return POLICY_ERROR_INVALID_ARGS;
   }
   ClearResult(result);
   if (NQ(state) == NULL) {
      return 0;
   }
   return CheckForFilterChangeForGQ(state, result);
}
