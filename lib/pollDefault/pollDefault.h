/*
 * The default poll loop: the callback loop of programs that have no toolkit main loop
 * of their own (the remote console, the kernel-module configuration tool). It is one
 * table for the poll front end (pollInterface.h); install it with PollDefault_Install
 * and then use only the front end's calls.
 *
 * The loop runs three kinds of callbacks on the thread that runs the loop: once-per-pass
 * callbacks (type POLL_MAIN_LOOP), timers in microseconds of the monotonic clock
 * (POLL_REALTIME, main class only) and descriptor callbacks (POLL_DEVICE). It takes no
 * lock: registration, removal and the loop belong to one thread. Callbacks may register
 * and remove entries, their own included, and may set the loop's exit flag.
 *
 * Registration entries belong to the loop and are recycled, never freed, until the loop
 * exits. Each class keeps at most POLL_DEFAULT_MAX_FDS descriptors; a registration past
 * that answers POLL_DEFAULT_FULL.
 */
#ifndef POLL_DEFAULT_H
#define POLL_DEFAULT_H

#include "pollInterface.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifndef POLL_MAIN_LOOP
#define POLL_MAIN_LOOP 3        /* once per pass of the loop; info ignored */
#endif

#define POLL_DEFAULT_MAX_FDS 512   /* descriptors per class */
#define POLL_DEFAULT_FULL    3     /* Poll_Callback: the class's descriptor table is full */

/*
 * Periodic timers run up to this much before their expiry, so that timers due within one
 * poll(2) granule share a pass.
 */
#define POLL_DEFAULT_EARLY_US 2000

/* Installs the default loop as the process's poll implementation. */
void PollDefault_Install(void);
/* The same: the entry point the kernel-module tool calls. */
void Poll_InitDefault(void);

/* The table's slots (normally reached through the front end). */
int PollDefault_Init(void);
int PollDefault_Exit(void);
void PollDefault_Loop(Bool loop, Bool *exitFlag, int classNum, int timeoutUS);
int PollDefault_Callback(uint32 classSet, int flags, PollerFunction f, void *clientData,
                         int type, intptr_t info, void *lock);
Bool PollDefault_CallbackRemove(uint32 classSet, int flags, PollerFunction f,
                                void *clientData, int type);

#ifdef __cplusplus
}
#endif

#endif /* POLL_DEFAULT_H */
