/*
 * Timed descriptor I/O: wait for a descriptor to become readable or writable within a
 * time-out in milliseconds, then read or write once or until a count is complete.
 * Deadlines come from the monotonic clock, so a change of the wall clock neither
 * shortens nor stretches a wait. Nothing is logged; failures show in the results and
 * the byte counts. No state is kept: every call may run on any thread.
 */
#ifndef TIMED_IO_H
#define TIMED_IO_H

#include <sys/select.h>
#include <sys/types.h>

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * One select(); an interrupted select with a zero time-out reports 0. A count above
 * FD_SETSIZE is refused (-1, errno EINVAL): the sets cannot hold such descriptors.
 */
int TimedIO_Select(int count, fd_set *readSet, fd_set *writeSet, fd_set *errorSet,
                   struct timeval *timeout);
/* TRUE when O_NONBLOCK was added to the status flags. */
Bool TimedIO_SetNonBlocking(int fd);
/* The monotonic clock in milliseconds, the one every timed call below measures by. */
int64 TimedIO_NowMs(void);
/* Milliseconds from now to a deadline of TimedIO_NowMs, clamped to what poll() takes. */
int TimedIO_LeftMs(int64 deadline);
/* TRUE when the descriptor became ready in time (hang-up counts as ready). */
Bool TimedIO_Wait(int fd, int milliseconds, Bool forWrite);
Bool TimedIO_WaitReadable(int fd, int milliseconds);
Bool TimedIO_WaitWritable(int fd, int milliseconds);
/* One read after the wait; got holds the read's result (also 0 or -1). */
Bool TimedIO_ReadSome(int fd, void *buffer, int length, int *got, int milliseconds);
/* One write after the wait; written (optional) holds the count. */
Bool TimedIO_WriteSome(int fd, const void *buffer, int length, int *written,
                       int milliseconds);
/* TRUE when exactly length bytes moved before the deadline; total holds the count. */
Bool TimedIO_ReadAll(int fd, void *buffer, int length, int *total, int milliseconds);
Bool TimedIO_WriteAll(int fd, const void *buffer, int length, int *total,
                      int milliseconds);

#ifdef __cplusplus
}
#endif

#endif /* TIMED_IO_H */
