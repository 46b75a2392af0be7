/*
 * Managed-VM policy engine, the server side: asynchronous policy operations (session
 * start, policy refresh, guest-information report) run on worker threads of their own,
 * and their completions come back on the poll loop's thread.
 *
 * Policy_AsyncOpsInit registers a persistent read callback on a wake pipe on the poll
 * loop (classes 0 and 1); every completion function runs there (or on the thread that
 * calls Policy_AsyncOpsExit), never on a worker. Each operation owns a clone of the state
 * it was started from, so the caller's state stays its own.
 */
#ifndef POLICY_SERVER_H
#define POLICY_SERVER_H

#include "policy.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*PolicyAsyncCompletion)(void *userData, PolicyError result);

/* 0 (also when already initialised), 10 (locks or pipe) or 13 (no poll callback). */
PolicyError Policy_AsyncOpsInit(void);
/* Delivers what is still pending, reaps every operation, unregisters. */
void Policy_AsyncOpsExit(void);

/* A policy refresh of a clone of state on a worker; the completion gets user data 0. */
PolicyError Policy_ServerStartRefreshPolicies(PolicyState *state,
                                              PolicyAsyncCompletion completion);

#ifdef __cplusplus
}
#endif

#endif /* POLICY_SERVER_H */
