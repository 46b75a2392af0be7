/*
 * The VM database's poll interface over Poll_Callback.
 */
#include <stdlib.h>

#include "onPoll.h"
#include "pollInterface.h"
#include "vm_assert.h"
#include "vmdb.h"

namespace {

struct OnPoll {
   IVmdbPoll slots;
   int refCount;
   uint32 classSet;
   Bool lastRemoved;
};

OnPoll *
Self(IVmdbPoll *p)
{
   return reinterpret_cast<OnPoll *>(p);
}

int
Flags(int mask)
{
   int flags = POLL_FLAG_PERIODIC;
   if ((mask & 1) != 0) {
      flags |= POLL_FLAG_READ;
   }
   if ((mask & 2) != 0) {
      flags |= POLL_FLAG_WRITE;
   }
   return flags;
}

} // namespace

extern "C" IVmdbPoll *
OnPoll_New(uint32 classSet)
{
   OnPoll *p = static_cast<OnPoll *>(calloc(1, sizeof *p));
   ASSERT_MEM_ALLOC(p);
   p->refCount = 1;
   p->classSet = classSet;
   // No periodic calls: the connection then keeps no keep-alive timer of its own.
   p->slots = IVmdbPoll{ OnPoll_AddRef, OnPoll_Release, OnPoll_Register, OnPoll_Unregister,
                         nullptr, nullptr };
   return &p->slots;
}

extern "C" void
OnPoll_AddRef(IVmdbPoll *poll)
{
   Self(poll)->refCount++;
}

extern "C" void
OnPoll_Release(IVmdbPoll *poll)
{
   if (--Self(poll)->refCount == 0) {
      free(Self(poll));
   }
}

extern "C" int
OnPoll_Register(IVmdbPoll *poll, int mask, VmdbPollFn fn, void *data, int fd)
{
   int res = Poll_Callback(Self(poll)->classSet, Flags(mask), fn, data, POLL_DEVICE, fd,
                           nullptr);
   switch (res) {
   case 0:
      return 0;
   case 1:
   case 3:
      return VMDB_E_FAIL;
   case 2:
      return VMDB_E_NO_MEMORY;
   case 4:
      return VMDB_E_INVALID_ARG;
   default:
      NOT_REACHED();
   }
}

extern "C" void
OnPoll_Unregister(IVmdbPoll *poll, int mask, VmdbPollFn fn, void *data)
{
   Self(poll)->lastRemoved =
      Poll_CallbackRemove(Self(poll)->classSet, Flags(mask), fn, data, POLL_DEVICE);
}

extern "C" Bool
OnPoll_LastUnregisterResult(IVmdbPoll *poll)
{
   return Self(poll)->lastRemoved;
}
