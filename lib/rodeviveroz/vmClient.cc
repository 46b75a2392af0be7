// The VM client: it keeps the context and poll object it was made over (a reference on
// the poll), so that requests of the VM manager go through the process's one database.
#include "vmClient.h"

#include <glib.h>
#include <stdlib.h>

#include <new>

struct VMClientHS {
   VMC *owner;
};

struct VMC {
   VmdbCtx *ctx;
   IVmdbPoll *poll;
   int flags;
   VMClientHS hs;
};

extern "C" int
VMClient_AllocVMClient(VmdbCtx *ctx, IVmdbPoll *poll, int flags, char **errorText,
                       VMC **client)
{
   if (errorText != nullptr) {
      *errorText = nullptr;
   }
   if (ctx == nullptr || poll == nullptr || client == nullptr) {
      if (errorText != nullptr) {
         *errorText = g_strdup(ctx == nullptr ? "no VM database context"
                                              : "no poll object");
      }
      return -1;
   }
   VMC *c = new (std::nothrow) VMC{ctx, poll, flags, {nullptr}};
   if (c == nullptr) {
      if (errorText != nullptr) {
         *errorText = g_strdup("out of memory");
      }
      return -1;
   }
   c->hs.owner = c;
   if (poll->AddRef != nullptr) {
      poll->AddRef(poll);
   }
   *client = c;
   return 0;
}

extern "C" VMClientHS *
VMClient_GetVMHS(VMC *client)
{
   return client == nullptr ? nullptr : &client->hs;
}

extern "C" void
VMClient_FreeVMClient(VMC *client)
{
   if (client == nullptr) {
      return;
   }
   if (client->poll->Release != nullptr) {
      client->poll->Release(client->poll);
   }
   delete client;
}
