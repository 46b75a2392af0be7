/*
 * Seams of the default poll loop for its own tests: a replaceable clock and the length
 * of the free list of recycled entries.
 */
#ifndef POLL_DEFAULT_INT_H
#define POLL_DEFAULT_INT_H

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* NULL restores the monotonic clock. */
void PollDefaultSetClock(int64 (*clock)(void));
int PollDefaultFreeCount(void);

#ifdef __cplusplus
}
#endif

#endif /* POLL_DEFAULT_INT_H */
