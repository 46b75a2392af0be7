/*
 * Message transports of VM-database connections.
 *
 * A byte pipe (VmdbPipe) carries strings (runs of bytes without a NUL) grouped into
 * messages: the writer appends strings and then flushes, the reader learns that a whole
 * message is buffered and reads its strings in order. The program that connects supplies
 * the byte pipe; VmdbPipe_CreateOnFds builds one over descriptors (a socket pair or two
 * pipes) with a framing of its own.
 *
 * The transport (VmdbPipe2) that connections use sits on a byte pipe and a poll interface
 * (vmdbPoll.h): VmdbPipe2OnPipe_Create wraps them, adding blocking send and receive with a
 * time-out and non-blocking ones whose completion functions run from the poll loop.
 *
 * Every object here is reference counted: a creator holds no reference on a new
 * VmdbPipe2 (AddRef takes the first), and one on a new fd byte pipe. The transport holds
 * one reference on its byte pipe and one on its poll interface until it goes. Results are
 * VmdbError codes (vmdb.h).
 */
#ifndef VMDB_PIPE_H
#define VMDB_PIPE_H

#include "vm_basic_types.h"
#include "mempool.h"
#include "vmdbPoll.h"

#ifdef __cplusplus
extern "C" {
#endif

/* I/O state bits. The byte pipe reports the first three, the transport adds the rest. */
#define VMDB_PIPE_MSG_READY   0x01   /* a whole incoming message is buffered */
#define VMDB_PIPE_OUT_DRAINED 0x02   /* all outgoing data has reached the channel */
#define VMDB_PIPE_BROKEN      0x04   /* write or read error, or end of file */
#define VMDB_PIPE_UNSENT      0x08   /* strings appended since the last send began */
#define VMDB_PIPE_RECV_PENDING 0x10  /* a receive completion function is registered */
#define VMDB_PIPE_SEND_PENDING 0x20  /* a send completion function is registered */

#define VMDB_PIPE_NO_TIMEOUT 0xFFFFFFFFu

typedef struct VmdbPipe VmdbPipe;

/* A byte pipe: these slots are the object's first member. */
struct VmdbPipe {
   /* Adds a reference. */
   void (*AddRef)(VmdbPipe *p);
   /* Drops a reference; the pipe goes with the last one. */
   void (*Release)(VmdbPipe *p);
   /* Appends one string (NULL: empty) to the outgoing message; -26 while the previous
    * message is still being written, another negative code breaks the pipe. */
   int (*WriteStr)(VmdbPipe *p, const char *s);
   /* Ends the outgoing message and starts writing it (mode 0); mode 1 also waits until
    * it is written, mode 2 then also for a whole incoming message. Nothing appended:
    * nothing happens, 0. */
   int (*Flush)(VmdbPipe *p, int mode);
   /* BlockTimeout without a limit. */
   int (*Block)(VmdbPipe *p, int direction);
   /* Direction 0: at once; 1: until the output is written; 2: until a whole message is
    * buffered; -41 when ms pass first (all ones: no limit). */
   int (*BlockTimeout)(VmdbPipe *p, int direction, uint32 ms);
   /* Bits 0x01, 0x02 and 0x04. */
   int (*GetIoState)(VmdbPipe *p);
   /* Next string NUL-terminated into buf: 1 when it ended the message, 0 when more
    * follow; -26 no whole message; -23 does not fit (stays unread); -32 malformed. */
   int (*ReadStr)(VmdbPipe *p, char *buf, size_t size);
   /* As ReadStr into memory of the pool (length plus one); an empty string gives NULL;
    * -7 when the pool fails. */
   int (*AllocReadStr)(VmdbPipe *p, MemPool *pool, char **out);
   /* Descriptor to poll: 0 for input (readable), 1 for output (writable); -1 none. */
   int (*GetEvent)(VmdbPipe *p, int which);
   /* Moves data without blocking; -14 once broken. */
   int (*ProcessIO)(VmdbPipe *p);
};

typedef void (*VmdbPipe2CompletionFn)(void *data);
typedef struct VmdbPipe2 VmdbPipe2;

/* A message transport: these slots are the object's first member. */
struct VmdbPipe2 {
   void (*AddRef)(VmdbPipe2 *p);
   void (*Release)(VmdbPipe2 *p);
   /* Appends a string; 0 or more on success. */
   int (*WriteStr)(VmdbPipe2 *p, const char *s);
   int (*ReadStr)(VmdbPipe2 *p, char *buf, size_t size);
   int (*AllocReadStr)(VmdbPipe2 *p, MemPool *pool, char **out);
   /* Sends what was appended and waits until it is written: 0 or negative. */
   int (*Send)(VmdbPipe2 *p, uint32 ms);
   /* Waits for a whole message: 0 or negative. */
   int (*Recv)(VmdbPipe2 *p, uint32 ms);
   /* 0 done at once, 1 pending (fn(data) runs from the poll loop), negative error.
    * The flush also reads: a pending receive that it completes is forgotten, as by
    * every call that sees one complete, so check for a buffered message afterwards. */
   int (*SendInitiate)(VmdbPipe2 *p, VmdbPipe2CompletionFn fn, void *data);
   /* 0 a message is already buffered, 1 pending, negative error. */
   int (*RecvInitiate)(VmdbPipe2 *p, VmdbPipe2CompletionFn fn, void *data);
   /* Direction 0 send, 1 receive: 0 complete, 1 still pending, negative error. */
   int (*CheckIOCompletion)(VmdbPipe2 *p, int direction);
   /* Waits for a pending send: 0 or negative. */
   int (*WaitSend)(VmdbPipe2 *p, uint32 ms);
   /* All six state bits. */
   int (*GetIoState)(VmdbPipe2 *p);
};

VmdbPipe2 *VmdbPipe2OnPipe_Create(VmdbPipe *pipe, IVmdbPoll *poll);
void VmdbPipe2OnPipe_AddRef(VmdbPipe2 *p);
void VmdbPipe2OnPipe_Release(VmdbPipe2 *p);
int VmdbPipe2OnPipe_WriteStr(VmdbPipe2 *p, const char *s);
int VmdbPipe2OnPipe_ReadStr(VmdbPipe2 *p, char *buf, size_t size);
int VmdbPipe2OnPipe_AllocReadStr(VmdbPipe2 *p, MemPool *pool, char **out);
int VmdbPipe2OnPipe_Send(VmdbPipe2 *p, uint32 ms);
int VmdbPipe2OnPipe_Recv(VmdbPipe2 *p, uint32 ms);
int VmdbPipe2OnPipe_SendInitiate(VmdbPipe2 *p, VmdbPipe2CompletionFn fn, void *data);
int VmdbPipe2OnPipe_RecvInitiate(VmdbPipe2 *p, VmdbPipe2CompletionFn fn, void *data);
int VmdbPipe2OnPipe_CheckIOCompletion(VmdbPipe2 *p, int direction);
int VmdbPipe2OnPipe_WaitSend(VmdbPipe2 *p, uint32 ms);
int VmdbPipe2OnPipe_GetIoState(VmdbPipe2 *p);

/*
 * A byte pipe over descriptors (readFd may equal writeFd, as for a socket). The pipe
 * sets both non-blocking and closes them with its last reference. Framing: each string
 * is a 32-bit little-endian word and the bytes; the word holds the length in its low 31
 * bits, and its top bit marks the message's last string. Strings longer than
 * VMDB_PIPE_FD_MAX_STR bytes, or holding a NUL, are refused as malformed.
 */
#define VMDB_PIPE_FD_MAX_STR (16u * 1024 * 1024)
VmdbPipe *VmdbPipe_CreateOnFds(int readFd, int writeFd);

#ifdef __cplusplus
}
#endif

#endif /* VMDB_PIPE_H */
