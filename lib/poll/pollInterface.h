/*
 * The poll interface: how library code registers work on the process's event loop
 * (descriptors becoming readable or writable, one-shot and periodic timers) without
 * running a loop of its own. A program installs the implementation that fits it
 * (Poll_InstallImpl); every call here forwards to that table. Poll_InitSimple installs a
 * small single-threaded poll(2) loop for tools and tests.
 *
 * Registrations hold no copies of anything: the function and client data stay the
 * caller's.
 */
#ifndef POLL_INTERFACE_H
#define POLL_INTERFACE_H

#include <stdint.h>

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*PollerFunction)(void *clientData);

/* Class sets: the top bit and one bit per class (five classes). */
#define POLL_CS_BIT       0x80000000u
#define POLL_CLASS_MAIN   0
#define POLL_CLASS_COUNT  5
#define POLL_CS_MAIN      0x80000001u   /* the main loop's class; all timers */
#define POLL_CS_MAIN_AND_1 0x80000003u
#define POLL_CS_SIGNAL    0x80000007u   /* classes 0 to 2: handled whichever loop runs */

/* Registration flags. */
#define POLL_FLAG_PERIODIC 0x1   /* stays registered after running; timers re-arm */
#define POLL_FLAG_WRAPPED  0x2   /* set by the convenience wrappers; matched like others */
#define POLL_FLAG_READ     0x4   /* descriptor readable (the default for descriptors) */
#define POLL_FLAG_WRITE    0x8   /* descriptor writable */

/* Registration types and the meaning of their info. */
#define POLL_REALTIME 1   /* timer: info is the delay in microseconds */
#define POLL_DEVICE   2   /* descriptor: info is the file descriptor */

/* Status of Poll_Callback: 0 registered. */
#define POLL_OK       0
#define POLL_REFUSED  1

typedef struct PollImpl {
   /* Called once when the table is installed; NULL: nothing to set up. */
   void (*init)(void);
   /* Called once when the interface shuts down; NULL: nothing to release. */
   void (*exit)(void);
   /* Runs the callbacks of one class; with loop set, until *exitFlag becomes 1. */
   void (*loopTimeout)(Bool loop, Bool *exitFlag, int classNum, int timeoutUS);
   /* Registers a callback and returns 0, or refuses with a non-zero status. */
   int (*callback)(uint32 classSet, int flags, PollerFunction f, void *clientData, int type,
                   intptr_t info, void *lock);
   /* Removes one registration matching all five keys; TRUE when one was removed. */
   Bool (*callbackRemove)(uint32 classSet, int flags, PollerFunction f, void *clientData,
                          int type);
   /* The implementation's name, for logs. */
   const char *name;
} PollImpl;

/* Installs a table (calling its init) / shuts it down (calling its exit). */
void Poll_InstallImpl(const PollImpl *impl);
void Poll_Exit(void);

/*
 * The forwarders. Without an installed table nothing is registered: Poll_Callback
 * answers POLL_REFUSED, the removals FALSE, and the loops return at once.
 */
void Poll_LoopTimeout(Bool loop, Bool *exitFlag, int classNum, int timeoutUS);
void Poll_Loop(Bool loop, Bool *exitFlag, int classNum);
int Poll_Callback(uint32 classSet, int flags, PollerFunction f, void *clientData, int type,
                  intptr_t info, void *lock);
Bool Poll_CallbackRemove(uint32 classSet, int flags, PollerFunction f, void *clientData,
                         int type);

/* Convenience wrappers on the main class. */
int Poll_CallbackDevice(PollerFunction f, void *clientData, int fd, Bool periodic);
Bool Poll_CallbackRemoveDevice(PollerFunction f, void *clientData, Bool periodic);
int Poll_CallbackTimer(PollerFunction f, void *clientData, int64 delayUS, Bool periodic,
                       void *lock);
Bool Poll_CallbackRemoveTimer(PollerFunction f, void *clientData, Bool periodic);

/*
 * Installs the simple loop: poll(2) over the registered descriptors, timers on the
 * monotonic clock, at most 512 descriptors per class, one thread (registrations with a
 * lock are refused). Poll_Exit removes every registration it holds.
 */
void Poll_InitSimple(void);

#ifdef __cplusplus
}
#endif

#endif /* POLL_INTERFACE_H */
