/*
 * The VM-database byte pipe over an overlapped stream.
 *
 * Writing: strings go into the write buffer while the pipe is write idle; a flush adds
 * the message's NUL and writes until done or until the stream would block, in which case
 * ProcessIO finishes the write later. Reading: ProcessIO reads until a complete message
 * is buffered; the reader takes its strings, and the message's NUL clears "readable"
 * unless another complete message is already buffered.
 */
#include <poll.h>
#include <stdlib.h>

#include "log.h"
#include "ovl.h"
#include "vm_assert.h"
#include "vmdb.h"
#include "vmdbPipeBuf.h"
#include "vmdbPipe_Streams.h"

namespace {

struct PipeStreams {
   VmdbPipe slots;
   int refCount;
   OvlStream *stream;
   int state;
   Bool readPending;
   char raw[VMDB_PIPE_STREAMS_RAW_READ];
   VmdbPipeBuf *readBuf;
   VmdbPipeBuf *writeBuf;
};

PipeStreams *
Self(VmdbPipe *p)
{
   return reinterpret_cast<PipeStreams *>(p);
}

int
ErrorStep(PipeStreams *s, OvlStatus st, const char *what, int err)
{
   if (st == OVL_STATUS_EOF) {
      Log("vmdbPipe_Streams %s: OVL_STATUS_EOF\n", what);
   } else if (st == OVL_STATUS_IOERR) {
      Warning("vmdbPipe_Streams: %s\n", what);
   } else {
      Panic("NOT_IMPLEMENTED %s:%d\n", ZV_SOURCE_FILE, __LINE__);
   }
   s->state |= VMDB_PIPE_BROKEN;
   return err;
}

/* Writes the rest of the write buffer: 0 all written, 1 pending, or an error. */
int
WriteOut(PipeStreams *s, const char *failText)
{
   while (VmdbPipeBuf_Size(s->writeBuf) > 0) {
      size_t done = 0;
      OvlStatus st = OvlStream_Start(s->stream, OVL_WRITE,
                                     const_cast<char *>(VmdbPipeBuf_Data(s->writeBuf)),
                                     VmdbPipeBuf_Size(s->writeBuf), &done);
      if (st == OVL_STATUS_PENDING) {
         s->state &= ~VMDB_PIPE_OUT_DRAINED;
         return 1;
      }
      if (st != OVL_STATUS_SUCCESS) {
         s->state &= ~VMDB_PIPE_OUT_DRAINED;
         return ErrorStep(s, st, failText, VMDB_E_PIPE_WRITE_FAILED);
      }
      VmdbPipeBuf_Consume(s->writeBuf, done);
   }
   s->state |= VMDB_PIPE_OUT_DRAINED;
   VmdbPipeBuf_Reset(s->writeBuf, 0, 0);
   return 0;
}

} // namespace

extern "C" VmdbPipe *
VmdbPipeStreams_New(intptr_t handle, Bool ssl)
{
   PipeStreams *s = static_cast<PipeStreams *>(calloc(1, sizeof *s));
   if (s == nullptr) {
      return nullptr;
   }
   s->readBuf = VmdbPipeBuf_New();
   s->writeBuf = VmdbPipeBuf_New();
   if (s->readBuf == nullptr || s->writeBuf == nullptr || !Ovl_Init()) {
      VmdbPipeBuf_Free(s->readBuf);
      VmdbPipeBuf_Free(s->writeBuf);
      free(s);
      return nullptr;
   }
   if (OvlStream_Create(handle, ssl ? OVL_HANDLE_SSL : OVL_HANDLE_FD, &s->stream) !=
       OVL_STATUS_SUCCESS) {
      Ovl_Exit();
      VmdbPipeBuf_Free(s->readBuf);
      VmdbPipeBuf_Free(s->writeBuf);
      free(s);
      return nullptr;
   }
   s->state = VMDB_PIPE_OUT_DRAINED;
   s->slots = VmdbPipe{
      VmdbPipeStreams_AddRef,       VmdbPipeStreams_Release,     VmdbPipeStreams_WriteStr,
      VmdbPipeStreams_Flush,        VmdbPipeStreams_Block,       VmdbPipeStreams_BlockTimeout,
      VmdbPipeStreams_GetIoState,   VmdbPipeStreams_ReadStr,     VmdbPipeStreams_AllocReadStr,
      VmdbPipeStreams_GetEvent,     VmdbPipeStreams_ProcessIO,
   };
   return &s->slots;
}

extern "C" void
VmdbPipeStreams_AddRef(VmdbPipe *p)
{
   Self(p)->refCount++;
}

extern "C" void
VmdbPipeStreams_Release(VmdbPipe *p)
{
   PipeStreams *s = Self(p);
   if (--s->refCount > 0) {
      return;
   }
   OvlStream_Close(s->stream);
   Ovl_Exit();
   VmdbPipeBuf_Free(s->readBuf);
   VmdbPipeBuf_Free(s->writeBuf);
   free(s);
}

extern "C" int
VmdbPipeStreams_WriteStr(VmdbPipe *p, const char *str)
{
   PipeStreams *s = Self(p);
   if ((s->state & VMDB_PIPE_OUT_DRAINED) == 0) {
      return VMDB_E_PIPE_WOULD_BLOCK;
   }
   int err = VmdbPipeBuf_WriteStr(s->writeBuf, str);
   if (err < 0) {
      s->state |= VMDB_PIPE_BROKEN;
   }
   return err;
}

extern "C" int
VmdbPipeStreams_Flush(VmdbPipe *p, int wait)
{
   PipeStreams *s = Self(p);
   if (VmdbPipeBuf_IsEmpty(s->writeBuf)) {
      return 0;
   }
   if ((s->state & VMDB_PIPE_OUT_DRAINED) == 0) {
      return VMDB_E_PIPE_WOULD_BLOCK;
   }
   int err = VmdbPipeBuf_Terminate(s->writeBuf);
   if (err < 0) {
      s->state |= VMDB_PIPE_BROKEN;
      return err;
   }
   err = WriteOut(s, "Couldn't initiate write");
   if (err < 0) {
      return err;
   }
   switch (wait) {
   case 0:
      return 0;
   case 1:
      return VmdbPipeStreams_BlockTimeout(p, 1, VMDB_PIPE_STREAMS_FLUSH_WAIT_MS);
   case 2:
      err = VmdbPipeStreams_BlockTimeout(p, 1, VMDB_PIPE_STREAMS_FLUSH_WAIT_MS);
      return err < 0 ? err : VmdbPipeStreams_BlockTimeout(p, 2, VMDB_PIPE_STREAMS_FLUSH_WAIT_MS);
   default:
      Panic("NOT_IMPLEMENTED %s:%d\n", ZV_SOURCE_FILE, __LINE__);
   }
}

extern "C" int
VmdbPipeStreams_ProcessIO(VmdbPipe *p)
{
   PipeStreams *s = Self(p);
   if ((s->state & VMDB_PIPE_BROKEN) != 0) {
      return VMDB_E_PIPE_BROKEN;
   }
   bool didRead = false;
   while ((s->state & VMDB_PIPE_MSG_READY) == 0) {
      size_t n = 0;
      OvlStatus st = s->readPending ? OvlStream_Complete(s->stream, OVL_READ, &n)
                                    : OvlStream_Start(s->stream, OVL_READ, s->raw,
                                                      sizeof s->raw, &n);
      if (st == OVL_STATUS_PENDING) {
         s->readPending = TRUE;
         break;
      }
      if (st != OVL_STATUS_SUCCESS) {
         return ErrorStep(s, st, "Couldn't read", VMDB_E_PIPE_READ_FAILED);
      }
      s->readPending = FALSE;
      didRead = true;
      int r = VmdbPipeBuf_AppendRead(s->readBuf, s->raw, n);
      if (r < 0) {
         s->state |= VMDB_PIPE_BROKEN;
         return r;
      }
      if (r == 0) {
         s->state |= VMDB_PIPE_MSG_READY;
      }
   }
   if ((s->state & VMDB_PIPE_OUT_DRAINED) != 0) {
      return didRead ? 0 : 1;
   }
   size_t done = 0;
   OvlStatus st = OvlStream_Complete(s->stream, OVL_WRITE, &done);
   if (st == OVL_STATUS_PENDING) {
      return didRead ? 0 : 1;
   }
   if (st != OVL_STATUS_SUCCESS && st != OVL_STATUS_NOTPENDING) {
      return ErrorStep(s, st, "Couldn't complete write", VMDB_E_PIPE_WRITE_FAILED);
   }
   VmdbPipeBuf_Consume(s->writeBuf, done);
   int err = WriteOut(s, "Couldn't complete write");
   return err < 0 ? err : 0;
}

extern "C" int
VmdbPipeStreams_BlockTimeout(VmdbPipe *p, int what, uint32 timeoutMS)
{
   PipeStreams *s = Self(p);
   if (what == 0) {
      return 0;
   }
   bool write = what == 1;
   int bit = write ? VMDB_PIPE_OUT_DRAINED : VMDB_PIPE_MSG_READY;
   uint32 idle = 0;
   while ((s->state & bit) == 0) {
      int fd = -1;
      OvlStream_GetEvent(s->stream, write ? OVL_WRITE : OVL_READ, &fd);
      struct pollfd pfd = { fd, (short)(write ? POLLOUT : POLLIN), 0 };
      poll(&pfd, 1, 100);
      int r = p->ProcessIO(p);
      if (r < 0) {
         return r;
      }
      if (r == 0) {
         idle = 0;
      } else if (timeoutMS != VMDB_PIPE_NO_TIMEOUT && ++idle > timeoutMS / 100) {
         return VMDB_E_TIMEOUT;
      }
   }
   return 0;
}

extern "C" int
VmdbPipeStreams_Block(VmdbPipe *p, int what)
{
   return VmdbPipeStreams_BlockTimeout(p, what, VMDB_PIPE_NO_TIMEOUT);
}

extern "C" int
VmdbPipeStreams_GetIoState(VmdbPipe *p)
{
   return Self(p)->state;
}

namespace {

int
AfterRead(PipeStreams *s, int r)
{
   if (r < 0 && r != VMDB_E_BUFFER_TOO_SMALL) {
      s->state |= VMDB_PIPE_BROKEN;
   } else if (r == 1) {
      s->state &= ~VMDB_PIPE_MSG_READY;
   }
   return r;
}

} // namespace

extern "C" int
VmdbPipeStreams_ReadStr(VmdbPipe *p, char *buf, size_t size)
{
   PipeStreams *s = Self(p);
   if ((s->state & VMDB_PIPE_MSG_READY) == 0) {
      return VMDB_E_PIPE_WOULD_BLOCK;
   }
   return AfterRead(s, VmdbPipeBuf_ReadStr(s->readBuf, buf, size));
}

extern "C" int
VmdbPipeStreams_AllocReadStr(VmdbPipe *p, MemPool *pool, char **out)
{
   PipeStreams *s = Self(p);
   if ((s->state & VMDB_PIPE_MSG_READY) == 0) {
      return VMDB_E_PIPE_WOULD_BLOCK;
   }
   return AfterRead(s, VmdbPipeBuf_AllocReadStr(s->readBuf, pool, out));
}

extern "C" int
VmdbPipeStreams_GetEvent(VmdbPipe *p, int write)
{
   int fd = -1;
   if (OvlStream_GetEvent(Self(p)->stream, write ? OVL_WRITE : OVL_READ, &fd) !=
       OVL_STATUS_SUCCESS) {
      return -1;
   }
   return fd;
}

extern "C" size_t
VmdbPipeStreams_ReadCapacity(VmdbPipe *p)
{
   return Self(p)->readBuf->capacity;
}
