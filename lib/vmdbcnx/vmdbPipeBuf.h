/*
 * The string buffer of the VM-database pipe over streams, and the framing of its
 * strings: each string is its length in lowercase hexadecimal, one space and the bytes;
 * a message is the strings added between two flushes followed by one NUL byte.
 *
 * A buffer owns its heap block. Its capacity follows one rule whenever it is reset or
 * must hold more: up to 1024 bytes it is 1024, up to 65535 a power-of-two multiple of
 * 1024, beyond that a multiple of 65536; a reset reallocates to exactly that size, so
 * a buffer shrinks back after a large message. Results are VmdbError codes (vmdb.h);
 * ReadStr and AllocReadStr answer 1 when the string ended the last complete message
 * buffered, 0 when more follow.
 *
 * Input is the peer's: a length that does not parse, does not fit 32 bits or exceeds
 * VMDB_PIPE_BUF_MAX_MSG, and a message that grows past VMDB_PIPE_BUF_MAX_MSG without its
 * NUL, give VMDB_E_PIPE_READ_FAILED.
 */
#ifndef VMDB_PIPE_BUF_H
#define VMDB_PIPE_BUF_H

#include <stddef.h>

#include "mempool.h"
#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VMDB_PIPE_BUF_MAX_MSG (64u * 1024 * 1024)

typedef struct VmdbPipeBuf {
   char *data;
   size_t capacity;
   size_t end;        /* end of the filled part */
   size_t start;      /* start of the unconsumed part */
   size_t appended;   /* bytes appended since the buffer last became empty */
} VmdbPipeBuf;

VmdbPipeBuf *VmdbPipeBuf_New(void);
void VmdbPipeBuf_Free(VmdbPipeBuf *buf);
const char *VmdbPipeBuf_Data(const VmdbPipeBuf *buf);
size_t VmdbPipeBuf_Size(const VmdbPipeBuf *buf);
void VmdbPipeBuf_Consume(VmdbPipeBuf *buf, size_t n);
Bool VmdbPipeBuf_IsEmpty(const VmdbPipeBuf *buf);
/* Sets the filled part to [start, end) and sizes the block for end + 1 bytes. */
int VmdbPipeBuf_Reset(VmdbPipeBuf *buf, size_t start, size_t end);
int VmdbPipeBuf_Append(VmdbPipeBuf *buf, const void *bytes, size_t n);
/* Appends one string's record (NULL: length 0). */
int VmdbPipeBuf_WriteStr(VmdbPipeBuf *buf, const char *s);
/* Appends the message's NUL. */
int VmdbPipeBuf_Terminate(VmdbPipeBuf *buf);
/* Appends bytes read from the peer: 0 when a complete message is buffered, 1 not yet. */
int VmdbPipeBuf_AppendRead(VmdbPipeBuf *buf, const void *bytes, size_t n);
/* The next string, NUL-terminated, into dest; -23 (nothing consumed) when it does not
 * fit; an empty record reads as "". */
int VmdbPipeBuf_ReadStr(VmdbPipeBuf *buf, char *dest, size_t size);
/* The next string in memory of the pool (length plus one bytes); an empty record gives
 * NULL; -7 when the pool fails. */
int VmdbPipeBuf_AllocReadStr(VmdbPipeBuf *buf, MemPool *pool, char **out);

#ifdef __cplusplus
}
#endif

#endif /* VMDB_PIPE_BUF_H */
