/*
 * VmdbPipeStreams: the VM database's byte pipe (vmdbPipe.h) over one overlapped stream
 * (ovl.h) and two string buffers (vmdbPipeBuf.h), with the "%x " record framing and
 * one NUL per message. The remote console carries its mirror of the UI's database over
 * it; any two peers that speak the framing can use it.
 *
 * A new pipe holds no reference: every holder takes one with AddRef, and the last
 * Release closes the stream (and with it the descriptor or SSL socket) and frees the
 * buffers. The pipe runs on the poll loop's thread; its blocking operations poll the
 * descriptor themselves, 100 ms at a time. State bits: VMDB_PIPE_MSG_READY (a complete
 * message is buffered), VMDB_PIPE_OUT_DRAINED (no flush in flight: strings may be
 * added) and VMDB_PIPE_BROKEN (end of file or an error; final).
 */
#ifndef VMDB_PIPE_STREAMS_H
#define VMDB_PIPE_STREAMS_H

#include <stdint.h>

#include "vmdbPipe.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VMDB_PIPE_STREAMS_FLUSH_WAIT_MS 180000
#define VMDB_PIPE_STREAMS_RAW_READ 4096

/* handle: a descriptor, or an SSLSock cast to intptr_t when ssl is set. NULL on failure. */
VmdbPipe *VmdbPipeStreams_New(intptr_t handle, Bool ssl);

void VmdbPipeStreams_AddRef(VmdbPipe *p);
void VmdbPipeStreams_Release(VmdbPipe *p);
int VmdbPipeStreams_WriteStr(VmdbPipe *p, const char *s);
int VmdbPipeStreams_Flush(VmdbPipe *p, int wait);
int VmdbPipeStreams_Block(VmdbPipe *p, int what);
int VmdbPipeStreams_BlockTimeout(VmdbPipe *p, int what, uint32 timeoutMS);
int VmdbPipeStreams_GetIoState(VmdbPipe *p);
int VmdbPipeStreams_ReadStr(VmdbPipe *p, char *buf, size_t size);
int VmdbPipeStreams_AllocReadStr(VmdbPipe *p, MemPool *pool, char **out);
int VmdbPipeStreams_GetEvent(VmdbPipe *p, int write);
int VmdbPipeStreams_ProcessIO(VmdbPipe *p);

/* The allocated sizes of the read and write buffers (for logs and tests). */
size_t VmdbPipeStreams_ReadCapacity(VmdbPipe *p);

#ifdef __cplusplus
}
#endif

#endif /* VMDB_PIPE_STREAMS_H */
