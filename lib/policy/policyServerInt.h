/*
 * Inside the server side of the policy engine: the asynchronous-operation records, the
 * worker threads and the wake pipe, the translation of management-server statuses and the
 * session operations.
 */
#ifndef POLICY_SERVER_INT_H
#define POLICY_SERVER_INT_H

#include <pthread.h>

#include "policyInt.h"
#include "policyServer.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum PolicyAsyncOpKind {
   POLICY_ASYNC_START_SESSION = 0,
   POLICY_ASYNC_REFRESH = 1,
   POLICY_ASYNC_GUEST_INFO = 2,
} PolicyAsyncOpKind;

typedef struct PolicyThread PolicyThread;

typedef struct PolicyAsyncOp {
   PolicyAsyncCompletion completion;
   void *userData;
   PolicyError result;
   PolicyState *state;              /* the operation's own clone */
   PolicyThread *thread;
   struct PolicyAsyncOp *next;      /* running or completed list */
   PolicyAsyncOpKind kind;
   PolicyGuestInfo *guestInfo;      /* kind 2 only, owned */
} PolicyAsyncOp;

struct PolicyThread {
   pthread_t handle;
   PolicyError (*start)(PolicyThread *thread);
   volatile uint8 cancel;
   PolicyAsyncOp *op;
};

typedef struct PolicyWakePipe {
   Bool valid;
   int signalled;                   /* changed atomically */
   int readFd;
   int writeFd;
} PolicyWakePipe;

PolicyError PolicyAsyncOpCreate(PolicyAsyncCompletion completion, PolicyAsyncOpKind kind,
                                void *userData, PolicyState *source, PolicyAsyncOp **op);
PolicyError PolicyAsyncOpStart(PolicyAsyncOp *op);
void PolicyAsyncOpFree(PolicyAsyncOp *op);

PolicyThread *PolicyThread_Create(PolicyError (*start)(PolicyThread *thread),
                                  PolicyAsyncOp *op);
void PolicyThread_Join(PolicyThread *thread);
void PolicyThread_Kill(PolicyThread *thread);
Bool PolicyThread_IsCurrent(const PolicyThread *thread);

Bool PolicyWakePipe_Init(PolicyWakePipe *pipe);
void PolicyWakePipe_Close(PolicyWakePipe *pipe);
void PolicyWakePipe_Signal(PolicyWakePipe *pipe);
Bool PolicyWakePipe_Clear(PolicyWakePipe *pipe);
void PolicyWakePipe_Wait(PolicyWakePipe *pipe);
int PolicyWakePipe_GetReadFd(const PolicyWakePipe *pipe);

/* The module's wake pipe, for tests and benchmarks that watch its bytes. */
PolicyWakePipe *PolicyAsyncOpsWakePipe(void);
/* Completions counted and not yet delivered (tests wait on it). */
int PolicyAsyncOpsPendingCount(void);
/* The delivery the poll callback runs. */
void PolicyAsyncOpsDeliver(void *unused);

PolicyError PolicyServerStartSessionAsync(PolicyState *state,
                                          PolicyAsyncCompletion completion, void *userData);

/* ---- Statuses and sessions ------------------------------------------------------------- */

/* The statuses that mean the server could not be used at all. */
Bool PolicyQuvScErrorIsOffline(int status);
PolicyError PolicyHandleQuvScError(PolicyState *state, int status, Bool offlineCacheAllowed,
                                   int instanceState, char **message);
PolicyError PolicyServerCreateSession(PolicyState *state, const char *resourcesDir);
PolicyError PolicyServerStartSession(PolicyState *state, char **message);
PolicyError PolicyServerCloseSession(PolicyState *state);
PolicyError PolicyServerRefreshPolicies(PolicyState *state);

PolicyError PolicyServerGetPolicySet(PolicyState *state, char **message);
PolicyError PolicyServerGetInstanceInfo(PolicyState *state, char **message);
PolicyError PolicyServerGetAllPolicies(PolicyState *state, char **message);
PolicyError PolicyServerHandleCommit(PolicyState *state, PolicyError errSoFar,
                                     Bool savePolicyFile);
PolicyError Policy_ServerRefreshHostInfo(PolicyState *state);
PolicyError PolicyServerSetHostInfo(PolicyState *state, const char *instanceId);
PolicyError Policy_ServerRefreshGuestInfo(PolicyState *state);
PolicyError PolicyServerPublishGuestInfo(PolicyState *state, const PolicyGuestInfo *info);
/* 0 with *mac NULL when the server has no pool for this instance. */
PolicyError PolicyGetMACAddressFromPool(PolicyState *state, char **mac, char **message);
PolicyError PolicyServerGetImgCustUserData(PolicyState *state, char **message);
Bool PolicyServerIsPwdChangeCapable(PolicyState *state);

/*
 * Seams to the parts of the engine that come later (the password-switch reading,
 * image customisation); instance verification is in policyServerAuth. Each has a weak default here that gives
 * what the engine gives without that feature; the real definition replaces it.
 */
struct KeySafeUserRing;
struct PolicyAuthData;
PolicyError PolicyServerVerifyInstance(PolicyState *state, struct KeySafeUserRing **ring,
                                       KeyLocatorState *locator,
                                       const struct PolicyAuthData *creds,
                                       Bool offlineCacheAllowed, char **message);
Bool PolicyAuthenticationSwitchedToPassword(PolicyState *state);
/* Whether image customisation still has to run (FALSE when unknown). */
Bool PolicyImcGetRequiredFlag(PolicyState *state);
PolicyError PolicyImcSetRequiredFlag(PolicyState *state, Bool required);
Bool PolicyImcSetValue(PolicyState *state, const char *name, const char *value, int type);
/* Reports guest information to the server when the state uses one (0 at once otherwise). */
PolicyError PolicyImcPostGuestInfoToServer(PolicyState *state, PolicyGuestInfo *info);

#ifdef __cplusplus
}
#endif

#endif /* POLICY_SERVER_INT_H */
