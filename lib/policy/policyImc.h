/*
 * Image customisation of a managed VM on its first start: the host side of the guest
 * customisation agent. The agent's requests (state reports, its file list, answer-file
 * templates with placeholders, resolved names, status queries, done, domain-join data and
 * the finalisation program) arrive as byte buffers through the VM process, which hands
 * each to PolicyImcTranslateError and sends the reply back. Everything the agent needs is
 * kept in the policy's customisation subtree ("metadata/imgCustData/"); the set-up takes
 * a snapshot before customisation so that an unfinished run can be repeated.
 *
 * The status machine that tells the agent which stage to run next is one process-wide
 * variable: one process serves the customisation of one VM, one request at a time.
 *
 * Ownership: replies, messages and records handed out are the caller's (free();
 * PolicyGuestInfo through Policy_FreeGuestInfo). Results are PolicyError codes (28 when
 * customisation has finished, 25 when a request failed); user-visible texts go to message
 * out-arguments that are filled only while still empty.
 */
#ifndef POLICY_IMC_H
#define POLICY_IMC_H

#include "policy.h"
#include "policyServer.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Request types of the agent (the u32 at offset 0 of a request). */
typedef enum PolicyImcRequestType {
   POLICY_IMC_REQ_STATE_REPORT = 0,
   POLICY_IMC_REQ_FILE_LIST = 1,
   POLICY_IMC_REQ_RESOLVE = 2,
   POLICY_IMC_REQ_RESOLVED_NAMES = 3,
   POLICY_IMC_REQ_STATUS_QUERY = 4,
   POLICY_IMC_REQ_DONE = 5,
   POLICY_IMC_REQ_DOMAIN_JOIN = 6,
   POLICY_IMC_REQ_FINALIZATION = 7,
} PolicyImcRequestType;

/* Failure reasons recorded as the status of the failing stage. */
enum {
   POLICY_IMC_REASON_MISSING_DATA = 1,
   POLICY_IMC_REASON_MISSING_PARAM = 3,
   POLICY_IMC_REASON_SEQUENCE = 5,
   POLICY_IMC_REASON_VMDB = 7,
   POLICY_IMC_REASON_INVALID = 9,
};

/* The value a failed stage handler gives (turned into 25 for the caller). */
#define POLICY_IMC_HANDLER_FAILED 8

#define POLICY_IMC_PROTOCOL_MAJOR 4
#define POLICY_IMC_DOMAIN_JOIN_FIXED 1361   /* the record without its OU path */
#define POLICY_IMC_FINALIZATION_LEN 1025

#define POLICY_IMC_SNAPSHOT_NAME "Quv Instance Customization Snapshot"
#define POLICY_IMC_SNAPSHOT_DESC "Taken automatically during Quv instance customization"

/*
 * Serves one agent request of requestLength bytes. 0 handled (*outReply may be set,
 * *outReplyLength its length), 28 customisation finished, 25 the request failed (with the
 * user message). configPath and keyLocatorState name the VM (the done request deletes its
 * customisation snapshot).
 */
PolicyError PolicyImcTranslateError(PolicyState *state, const void *request,
                                    uint32 requestLength, const char *configPath,
                                    KeyLocatorState *keyLocatorState, void **outReply,
                                    uint32 *outReplyLength, char **outMessage);

/*
 * At set-up: takes the customisation snapshot when customisation is required and there is
 * none, or reverts to it (requiring customisation again) when there is one. 0 or 1.
 */
PolicyError PolicyImcManageSnapshot(PolicyState *state, const char *configPath,
                                    KeyLocatorState *keyLocatorState, char **outMessage);

/* A server-managed state's customisation values from the server; 0 for other states. */
PolicyError PolicyImcFetchServerData(PolicyState *state, char **outMessage);

/* Stores one value by key; type 0 "none", 1 "obfuscated", others refused. */
Bool PolicyImcSetValue(PolicyState *state, const char *key, const char *value, int type);

/* Reports guest information to the server on a policy worker thread (kind 2). */
PolicyError Policy_ImcPostGuestInfo(PolicyState *state, PolicyAsyncCompletion callback,
                                    void *callbackData, const PolicyGuestInfo *info);
/* The report itself: to the server when the state uses one, else 0 at once. */
PolicyError PolicyImcPostGuestInfoToServer(PolicyState *state, PolicyGuestInfo *info);

/* Guest-information records as customisation fills them (strings copied). */
PolicyGuestInfo *PolicyImcNewGuestInfo(const char *mac, const char *dnsName,
                                       const char *text, int state, const char *ip);
void PolicyImcFreeGuestInfo(PolicyGuestInfo *info);

/* Accessors of the customisation data; each works relative to the policy root. */
Bool PolicyImcGetRequiredFlag(PolicyState *state);
PolicyError PolicyImcSetRequiredFlag(PolicyState *state, Bool required);
PolicyError PolicyImcGetVistaGuest(PolicyState *state, Bool *vista);
PolicyError PolicyImcGetSnapshotUID(PolicyState *state, int32 *uid);
PolicyError PolicyImcSetSnapshotUID(PolicyState *state, int32 uid);
PolicyError PolicyImcSetProgress(PolicyState *state, const char *message, int32 percent);
PolicyError PolicyImcSetState(PolicyState *state, const char *name, int32 status,
                              const char *description);
PolicyError PolicyImcGetResolvedInfo(PolicyState *state, PolicyGuestInfo **info);

/* Records a failed stage, reports it and sets the unsuccessful progress; gives 8. */
PolicyError PolicyImcHandleFailure(PolicyState *state, int32 reason, const char *stage,
                                   const char *description);

/* The process-wide status-machine state (0 at start); the reset is for tests only. */
int PolicyImcGetGuestState(void);
void PolicyImcResetGuestState(void);

#ifdef __cplusplus
}
#endif

#endif /* POLICY_IMC_H */
