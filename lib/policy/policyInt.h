/*
 * Inside the policy engine: the state record, the typed accessors under the property
 * lists, the readings and texts the policy operations share, and the seams to the
 * roaming-VM and remote-console code.
 */
#ifndef POLICY_INT_H
#define POLICY_INT_H

#include "policy.h"
#include "snapshotError.h"
#include "vmdb.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QuvSCSession QuvSCSession;
typedef struct VmdbDb VmdbDb;

struct PolicyState {
   VmdbDb *ownedDb;         /* the host-policy state's private database, else NULL */
   VmdbCtx *ctx;            /* its own context, current at the root */
   char *rootPath;
   Bool useServer;          /* property 16 at creation */
   QuvSCSession *session;
   void *quarantine;        /* network-quarantine state, or NULL */
};

/* The property table: type 0 marks an index that is not assigned. */
typedef struct PolicyProperty {
   int index;
   int type;                /* PolicyPropertyType */
   const char *path;        /* relative to the state's root */
} PolicyProperty;

const PolicyProperty *PolicyGetPropertyRow(int index);

/* A user message goes out only while the caller's slot is empty; otherwise it is freed. */
void PolicySetMessage(char **message, char *text);

PolicyError PolicyCloneState(PolicyState *state, PolicyState **clone);

/* Paths relative to the state's root. */
char *PolicyGetString(PolicyState *state, const char *defaultValue, const char *path);
int32 PolicyGetInt(PolicyState *state, int32 defaultValue, const char *path);
int64 PolicyGetInt64(PolicyState *state, int64 defaultValue, const char *path);
Bool PolicyGetBool(PolicyState *state, Bool defaultValue, const char *path);
uint8 *PolicyGetBinary(PolicyState *state, uint32 *length, const char *path);
PolicyError PolicySetString(PolicyState *state, const char *value, const char *path);
PolicyError PolicySetInt(PolicyState *state, int32 value, const char *path);
PolicyError PolicySetInt64(PolicyState *state, int64 value, const char *path);
PolicyError PolicySetBool(PolicyState *state, Bool value, const char *path);
PolicyError PolicySetBinary(PolicyState *state, const void *bytes, uint32 length,
                            const char *path);

/* New localised strings. */
char *PolicyGetAdminName(void);
char *PolicyGetMVMName(void);
char *PolicyFormatMinutes(int32 minutes);
char *PolicyFormatSeconds(int64 seconds);
int64 PolicyCeilMinutes(int64 seconds);

PolicyError PolicyGetCurrentCryptoLevels(PolicyState *state, int *runtimeLevel,
                                         int *storedLevel);
PolicyError PolicyGetGuestInfo(PolicyState *state, PolicyGuestInfo **info);

PolicyError PolicyLoadSignatureFile(PolicyState *state, KeyLocatorState *locator,
                                    KeySafeUserRing *ring);
PolicyError PolicyCheckVersion(PolicyState *state, char **message);
PolicyError PolicyValidateUpdate(PolicyState *state, Dictionary *update, int flags,
                                 Bool *versionChanged, char **message);
PolicyError PolicyWriteHostPolicyFile(PolicyState *state);

/* Why PolicyLoadHostPolicyDict gave nothing. */
typedef enum PolicyHostFileProblem {
   POLICY_HOST_FILE_OK = 0,
   POLICY_HOST_FILE_MISSING = 1,
   POLICY_HOST_FILE_NO_RING = 2,     /* no package key beside it */
   POLICY_HOST_FILE_NO_LOAD = 3,     /* it does not load or unlock */
   POLICY_HOST_FILE_PLAIN = 4,       /* it is not in the encrypted form */
} PolicyHostFileProblem;

/* The host policy file loaded and unlocked with its package ring, or NULL and why. */
Dictionary *PolicyLoadHostPolicyDict(PolicyHostFileProblem *problem);

PolicyError PolicyUpdateCacheExpiration(PolicyState *state);
Bool PolicyIsMvdi(PolicyState *state);
Bool PolicyIsNotRevoked(PolicyState *state);

/* The version an experimental build ("e.x.p") counts as. */
const char *PolicyReleaseVersion(void);

/*
 * Seams to the neighbours: the commit of a roaming VM's policy files to its master, and
 * whether the remote console has a keyboard filter.
 */
SnapshotError PolicyCommitRoamingPolicyFiles(const char *configPath);
Bool PolicyKeyboardFilterAvailable(void);

/* The network-quarantine state of a state (host or guest flavour); NULL allowed. */
void PolicyFreeNQState(void *quarantine);
PolicyError PolicyCreateNQState(PolicyState *state, Bool host, void **quarantine);

#ifdef __cplusplus
}
#endif

#endif /* POLICY_INT_H */
