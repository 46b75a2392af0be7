/*
 * The message transport of connections over a byte pipe and a poll interface.
 *
 * A pending send or receive is nothing more than a completion function registered on the
 * poll interface; any call that observes the operation complete forgets it at once
 * (settling), so a completion function that runs later finds nothing pending and asks
 * CheckIOCompletion or GetIoState for the outcome.
 */
#include <stdlib.h>

#include "vmdb.h"
#include "vmdbPipe.h"

struct VmdbPipe2OnPipe {
   VmdbPipe2 slots;
   VmdbPipe *pipe;
   IVmdbPoll *poll;
   uint8 unsent;
   VmdbPipe2CompletionFn sendFn;
   void *sendData;
   VmdbPipe2CompletionFn recvFn;
   void *recvData;
   int32 refCount;
};

static VmdbPipe2OnPipe *
Self(VmdbPipe2 *p)
{
   return reinterpret_cast<VmdbPipe2OnPipe *>(p);
}

/* Forgets the operations that the byte pipe's state shows complete. */
static int
Settle(VmdbPipe2OnPipe *t, int state)
{
   if (t->sendFn != NULL && (state & VMDB_PIPE_OUT_DRAINED) != 0) {
      t->poll->Unregister(t->poll, VMDB_POLL_CLASS_OUTPUT, t->sendFn, t->sendData);
      t->sendFn = NULL;
      t->sendData = NULL;
   }
   if (t->recvFn != NULL && (state & VMDB_PIPE_MSG_READY) != 0) {
      t->poll->Unregister(t->poll, VMDB_POLL_CLASS_INPUT, t->recvFn, t->recvData);
      t->recvFn = NULL;
      t->recvData = NULL;
   }
   return (state & VMDB_PIPE_BROKEN) != 0 ? VMDB_E_PIPE_BROKEN : 0;
}

static int
SettleNow(VmdbPipe2OnPipe *t)
{
   return Settle(t, t->pipe->GetIoState(t->pipe));
}

extern "C" VmdbPipe2 *
VmdbPipe2OnPipe_Create(VmdbPipe *pipe, IVmdbPoll *poll)
{
   VmdbPipe2OnPipe *t = (VmdbPipe2OnPipe *)calloc(1, sizeof *t);
   if (t == NULL) {
      return NULL;
   }
   t->pipe = pipe;
   pipe->AddRef(pipe);
   t->poll = poll;
   poll->AddRef(poll);
   t->slots = VmdbPipe2{
      VmdbPipe2OnPipe_AddRef,       VmdbPipe2OnPipe_Release,
      VmdbPipe2OnPipe_WriteStr,     VmdbPipe2OnPipe_ReadStr,
      VmdbPipe2OnPipe_AllocReadStr, VmdbPipe2OnPipe_Send,
      VmdbPipe2OnPipe_Recv,         VmdbPipe2OnPipe_SendInitiate,
      VmdbPipe2OnPipe_RecvInitiate, VmdbPipe2OnPipe_CheckIOCompletion,
      VmdbPipe2OnPipe_WaitSend,     VmdbPipe2OnPipe_GetIoState,
   };
   return &t->slots;
}

extern "C" void
VmdbPipe2OnPipe_AddRef(VmdbPipe2 *p)
{
   Self(p)->refCount++;
}

extern "C" void
VmdbPipe2OnPipe_Release(VmdbPipe2 *p)
{
   VmdbPipe2OnPipe *t = Self(p);
   if (--t->refCount > 0) {
      return;
   }
   if (t->sendFn != NULL) {
      t->poll->Unregister(t->poll, VMDB_POLL_CLASS_OUTPUT, t->sendFn, t->sendData);
   }
   if (t->recvFn != NULL) {
      t->poll->Unregister(t->poll, VMDB_POLL_CLASS_INPUT, t->recvFn, t->recvData);
   }
   t->pipe->Release(t->pipe);
   t->poll->Release(t->poll);
   free(t);
}

extern "C" int
VmdbPipe2OnPipe_WriteStr(VmdbPipe2 *p, const char *s)
{
   VmdbPipe2OnPipe *t = Self(p);
   int res = t->pipe->WriteStr(t->pipe, s);
   if (res >= 0) {
      t->unsent = 1;
   }
   return res;
}

extern "C" int
VmdbPipe2OnPipe_ReadStr(VmdbPipe2 *p, char *buf, size_t size)
{
   VmdbPipe2OnPipe *t = Self(p);
   return t->pipe->ReadStr(t->pipe, buf, size);
}

extern "C" int
VmdbPipe2OnPipe_AllocReadStr(VmdbPipe2 *p, MemPool *pool, char **out)
{
   VmdbPipe2OnPipe *t = Self(p);
   return t->pipe->AllocReadStr(t->pipe, pool, out);
}

extern "C" int
VmdbPipe2OnPipe_Send(VmdbPipe2 *p, uint32 ms)
{
   VmdbPipe2OnPipe *t = Self(p);
   int res = t->pipe->Flush(t->pipe, 0);
   if (res < 0) {
      return res;
   }
   res = t->pipe->BlockTimeout(t->pipe, 1, ms);
   if (res < 0) {
      SettleNow(t);   // what the wait read is complete whether or not the send is
      return res;
   }
   t->unsent = 0;
   return SettleNow(t);
}

extern "C" int
VmdbPipe2OnPipe_Recv(VmdbPipe2 *p, uint32 ms)
{
   VmdbPipe2OnPipe *t = Self(p);
   int res = t->pipe->BlockTimeout(t->pipe, 2, ms);
   if (res < 0) {
      return res;
   }
   return SettleNow(t);
}

extern "C" int
VmdbPipe2OnPipe_SendInitiate(VmdbPipe2 *p, VmdbPipe2CompletionFn fn, void *data)
{
   VmdbPipe2OnPipe *t = Self(p);
   if (fn == NULL) {
      return VMDB_E_INVALID_ARG;
   }
   if (t->sendFn != NULL) {
      return VMDB_E_IN_PROGRESS;
   }
   int res = t->pipe->Flush(t->pipe, 0);
   if (res < 0) {
      return res;
   }
   t->unsent = 0;
   /*
    * Flushing also reads what has arrived. A receive registered earlier that this read
    * completed would wait for its descriptor in vain: the bytes are already in. Forget
    * it here, so the caller sees a message ready rather than a receive still pending.
    */
   int state = t->pipe->GetIoState(t->pipe);
   res = Settle(t, state);
   if (res < 0) {
      return res;
   }
   if ((state & VMDB_PIPE_OUT_DRAINED) != 0) {
      return 0;
   }
   int fd = t->pipe->GetEvent(t->pipe, 1);
   res = t->poll->Register(t->poll, VMDB_POLL_CLASS_OUTPUT, fn, data, fd);
   if (res < 0) {
      return res;
   }
   t->sendFn = fn;
   t->sendData = data;
   return 1;
}

extern "C" int
VmdbPipe2OnPipe_RecvInitiate(VmdbPipe2 *p, VmdbPipe2CompletionFn fn, void *data)
{
   VmdbPipe2OnPipe *t = Self(p);
   if (fn == NULL) {
      return VMDB_E_INVALID_ARG;
   }
   if (t->recvFn != NULL) {
      return VMDB_E_IN_PROGRESS;
   }
   int res = t->pipe->ProcessIO(t->pipe);
   if (res < 0) {
      return res;
   }
   int state = t->pipe->GetIoState(t->pipe);
   res = Settle(t, state);
   if (res < 0) {
      return res;
   }
   if ((state & VMDB_PIPE_MSG_READY) != 0) {
      return 0;
   }
   int fd = t->pipe->GetEvent(t->pipe, 0);
   res = t->poll->Register(t->poll, VMDB_POLL_CLASS_INPUT, fn, data, fd);
   if (res < 0) {
      return res;
   }
   t->recvFn = fn;
   t->recvData = data;
   return 1;
}

extern "C" int
VmdbPipe2OnPipe_CheckIOCompletion(VmdbPipe2 *p, int direction)
{
   VmdbPipe2OnPipe *t = Self(p);
   if ((direction == 0 && t->sendFn == NULL) || (direction == 1 && t->recvFn == NULL)) {
      return VMDB_E_BAD_STATE;
   }
   int res = t->pipe->ProcessIO(t->pipe);
   if (res < 0) {
      return res;
   }
   int state = t->pipe->GetIoState(t->pipe);
   res = Settle(t, state);
   if (res < 0) {
      return res;
   }
   bool pending = (direction == 1 && (state & VMDB_PIPE_MSG_READY) == 0) ||
                  (direction == 0 && (state & VMDB_PIPE_OUT_DRAINED) == 0);
   if (pending) {
      /*
       * A poll interface calls a registration once: when this check runs from that
       * call and the message is still moving (a partial write or read), nothing would
       * ever call again. Arm it anew; with the old registration still in place (a
       * check from elsewhere, or a poll that keeps calling) this leaves one as before.
       */
      int cls = direction == 0 ? VMDB_POLL_CLASS_OUTPUT : VMDB_POLL_CLASS_INPUT;
      VmdbPipe2CompletionFn fn = direction == 0 ? t->sendFn : t->recvFn;
      void *data = direction == 0 ? t->sendData : t->recvData;
      t->poll->Unregister(t->poll, cls, fn, data);
      res = t->poll->Register(t->poll, cls, fn, data, t->pipe->GetEvent(t->pipe, direction == 0));
      if (res < 0) {
         if (direction == 0) {
            t->sendFn = NULL;
            t->sendData = NULL;
         } else {
            t->recvFn = NULL;
            t->recvData = NULL;
         }
         return res;
      }
   }
   return direction == 0 || direction == 1 ? (pending ? 1 : 0) : 1;
}

extern "C" int
VmdbPipe2OnPipe_WaitSend(VmdbPipe2 *p, uint32 ms)
{
   VmdbPipe2OnPipe *t = Self(p);
   if (t->sendFn == NULL) {
      return 0;
   }
   int res = t->pipe->BlockTimeout(t->pipe, 1, ms);
   if (res < 0) {
      return res;
   }
   return SettleNow(t);
}

extern "C" int
VmdbPipe2OnPipe_GetIoState(VmdbPipe2 *p)
{
   VmdbPipe2OnPipe *t = Self(p);
   int state = t->pipe->GetIoState(t->pipe);
   if (t->recvFn != NULL) {
      state |= VMDB_PIPE_RECV_PENDING;
   }
   if (t->sendFn != NULL) {
      state |= VMDB_PIPE_SEND_PENDING;
   }
   if (t->unsent) {
      state |= VMDB_PIPE_UNSENT;
   }
   return state;
}
