/*
 * Host policies and network quarantine: the host-policy state on a private VM database,
 * loaded from the host policy file (a pending host update applied first), the zone
 * detection that installs the current zone's traffic filter on the host, the quarantine
 * log levels, and the periodic refresh of the host policies from the management server.
 *
 * The network-detection daemon is the caller, from its poll loop: one thread. A state
 * made here owns its database and its quarantine state; Policy_DestroyState frees both.
 */
#ifndef POLICY_HOST_H
#define POLICY_HOST_H

#include "policy.h"

#ifdef __cplusplus
extern "C" {
#endif

struct NetFilterHandle;
struct NetFilterRuleSet;

typedef enum PolicyNetFilterLogLevel {
   POLICY_NETFILTER_LOG_MUTE = 0,
   POLICY_NETFILTER_LOG_TERSE = 1,
   POLICY_NETFILTER_LOG_NORMAL = 2,
   POLICY_NETFILTER_LOG_VERBOSE = 3,
   POLICY_NETFILTER_LOG_VERBOSE_TOO = 4,   /* accepted as a number, named "verbose" */
} PolicyNetFilterLogLevel;

typedef struct PolicyZoneResult {
   Bool detectionError;       /* detection could not name a zone */
   Bool changed;
   Bool forceNAT;
   const struct NetFilterRuleSet *filter;   /* the rule set now in force, on a change */
   char *message;             /* a new localised message, or NULL */
} PolicyZoneResult;

/* The guest-quarantine summary for the user interface (Policy_FreeGQInfo). */
typedef struct PolicyGQInfo {
   Bool enabled;
   Bool outOfCompliance;
   char *zoneName;            /* "Default Zone" when unset */
   Bool blocking;
   int logLevel;
   int reserved[4];
   void *reservedData;        /* freed with the record */
} PolicyGQInfo;

PolicyError Policy_GetGQInfo(PolicyState *state, PolicyGQInfo **info);
void Policy_FreeGQInfo(PolicyGQInfo *info);
/* Applies the level to the netdetect classes, stores it and saves the VM's policy file. */
PolicyError Policy_SetLogLevelForGQ(PolicyState *state, int level);
/* Rebuilds the guest quarantine state when its policies changed. */
PolicyError Policy_UpdateGuestQuarantine(PolicyState *state, void *ignored,
                                         PolicyZoneResult *result);
PolicyError Policy_UpdateFilterChangeForGQ(PolicyState *state, void *ignored,
                                           PolicyZoneResult *result);

/* Success with *state NULL: the host has no host policy that needs the daemon. */
PolicyError Policy_CreateStateAndLoadHostPolicies(const char *libDir, PolicyState **state);
PolicyError Policy_GetHostPolicyUpdateInterval(PolicyState *state, int32 *minutes);
PolicyError Policy_CheckForAndHandleZoneChangeForHQ(PolicyState *state,
                                                    struct NetFilterHandle *filter,
                                                    PolicyZoneResult *result, Bool *changed);
PolicyError Policy_UpdateHostPolicies(PolicyState *state, struct NetFilterHandle *filter,
                                      PolicyZoneResult *result, Bool *notify);
PolicyError Policy_GetCurrentZoneInfo(PolicyState *state, char **zoneName, Bool *isDefault,
                                      Bool *blocking);
PolicyError Policy_GetNQEnabled(PolicyState *state, Bool *enabled, Bool *zoned);
int Policy_GetLogLevelForHQ(PolicyState *state);
PolicyError Policy_SetLogLevelForHQ(PolicyState *state, int level);
void Policy_UpdateLogLevelForHQ(PolicyState *state, struct NetFilterHandle *filter);
int Policy_NetFilterLogLevelFromString(const char *name);
/* NULL for a level outside 0 to 4. */
const char *Policy_NetFilterLogLevelToString(int level);

#ifdef __cplusplus
}
#endif

#endif /* POLICY_HOST_H */
