/*
 * Overlapped streams: start a read or write now and complete it later, over a
 * non-blocking descriptor or an SSL socket (sslSocket.h). An operation that would block
 * is remembered (buffer and length) as the direction's pending operation; the caller
 * polls the direction's event descriptor and retries it with OvlStream_Complete.
 *
 * The stream owns its handle: OvlStream_Close closes the SSL socket or the descriptor.
 * The buffer of a pending operation stays the caller's and must stay valid until the
 * operation completed. Operations fail with OVL_STATUS_NOTINIT while no Ovl_Init is in
 * force.
 */
#ifndef OVL_H
#define OVL_H

#include <stddef.h>
#include <stdint.h>

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum OvlStatus {
   OVL_STATUS_SUCCESS = 0,
   OVL_STATUS_PENDING = 1,      /* would block; remembered */
   OVL_STATUS_BUSY = 2,         /* the direction already has a pending operation */
   OVL_STATUS_NOTPENDING = 3,   /* nothing to complete */
   OVL_STATUS_EOF = 4,          /* a read returned 0 */
   OVL_STATUS_NOMEM = 5,
   OVL_STATUS_INVALID = 6,
   OVL_STATUS_NOTINIT = 7,
   OVL_STATUS_IOERR = 9,
} OvlStatus;

#define OVL_HANDLE_FD  0   /* the handle is a file descriptor: read(2) and write(2) */
#define OVL_HANDLE_SSL 1   /* the handle is an SSLSock */

#define OVL_READ  0
#define OVL_WRITE 1

typedef struct OvlStream OvlStream;

/* Counted: the first call sets up, the last Ovl_Exit cleans up. */
Bool Ovl_Init(void);
void Ovl_Exit(void);

/* handle: a descriptor (kind 0) or an SSLSock cast to intptr_t (kind 1). */
OvlStatus OvlStream_Create(intptr_t handle, int kind, OvlStream **out);
OvlStatus OvlStream_Start(OvlStream *s, int direction, void *buf, size_t len, size_t *done);
OvlStatus OvlStream_Complete(OvlStream *s, int direction, size_t *done);
/* The descriptor to poll for the direction; OVL_STATUS_INVALID and -1 for a bad one. */
OvlStatus OvlStream_GetEvent(OvlStream *s, int direction, int *fd);
void OvlStream_Close(OvlStream *s);

#ifdef __cplusplus
}
#endif

#endif /* OVL_H */
