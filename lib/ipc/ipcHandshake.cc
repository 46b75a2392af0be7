/*
 * The two-step version handshake with a new peer and the handlers of the IPC layer's
 * own messages.
 */
#include <stdlib.h>
#include <string.h>

#include "ipc.h"
#include "kyrnferInt.h"
#include "log.h"
#include "vm_assert.h"

namespace {

/* The interface version this process accepts in a peer's query (13.1 unless told). */
int gAcceptMajor = 13;
int gAcceptMinor = 1;

// The layer reads a null version as not yet negotiated, so a pair missing from the table gives
// nullptr. With the rows listed in ipc.h, 9.11 finds its row and 9.10 finds none. The zero major
// ends the walk, so no length is needed.
const KyrnFerVersion *
FindVersion(int major, int minor)
{
   for (const KyrnFerVersion *v = kyrnferMsgTypeTable; v->major != 0; v++) {
      if (v->major == major && v->minor == minor) {
         return v;
      }
   }
   return nullptr;
}

// The minor number goes out through the first slot and the major is the return value, which the
// dispatcher copies into the last return slot. IPC_CheckInitial therefore passes its minor pointer
// first and its major pointer second.
int32
InitialMessageHandler(uintptr_t *words)
{
   *reinterpret_cast<int32 *>(words[0]) = 1;
   Log("IPC version negotiation version: %s returning %d.%d to %s\n", IPC_GetMyName(), 2, 1,
       IPC_GetThreadName(IPC_GetCurrentThread()));
   return 2;
}

void
QueryInterfaceHandler(uintptr_t *words)
{
   const char *name = reinterpret_cast<const char *>(words[0]);
   int major = (int32)words[1];
   int minor = (int32)words[2];
   IPCThread *caller = IPC_GetCurrentThread();
   bool known = name != nullptr &&
                (strcmp(name, "remoteUI-temp") == 0 || strcmp(name, "remoteMKS-temp") == 0 ||
                 strcmp(name, "zorcontrol-temp") == 0);
   // Only an exact pair is accepted. If this side accepts 9.11, a peer that walks the table is
   // refused at 13.1 and 10.34 and accepted on its third query. The accepted pair is sent back in
   // either case.
   bool accepted = known && major == gAcceptMajor && minor == gAcceptMinor;
   *reinterpret_cast<int32 *>(words[3]) = gAcceptMajor;
   *reinterpret_cast<int32 *>(words[4]) = gAcceptMinor;
   *reinterpret_cast<int32 *>(words[5]) = 0;
   *reinterpret_cast<uint8 *>(words[6]) = accepted;
   // Setting the version is what lets numbers above 127 from this caller be translated; until then
   // they stay in the queue. The old name is freed first because a peer may query more than once.
   if (accepted && caller != nullptr) {
      free(caller->interfaceName);
      caller->interfaceName = strdup(name);
      ASSERT_MEM_ALLOC(caller->interfaceName);
      caller->version = FindVersion(gAcceptMajor, gAcceptMinor);
   }
   Log("IPC %s version: %s returning %d.%d to %s that tried %d.%d\n",
       name != nullptr ? name : "(null)", IPC_GetMyName(), gAcceptMajor, gAcceptMinor,
       IPC_GetThreadName(caller), major, minor);
}

void
FarewellHandler(uintptr_t *)
{
   IPCThread *t = IPC_GetCurrentThread();
   if (t == nullptr) {
      return;
   }
   if (t->saidGoodbye) {
      Warning("Thread %s (%p) has already said goodbye.\n", IPC_GetThreadName(t),
              static_cast<void *>(t));
   }
   t->saidGoodbye = TRUE;
}

// The caller learns the id this process gave it, and IPC_SetMyIdFromPeer adopts that id on the
// other side. 0 stands for no id.
int32
CallerIdHandler(uintptr_t *)
{
   IPCThread *t = IPC_GetCurrentThread();
   return t != nullptr ? t->id : 0;
}

int32
CurrentThreadIdHandler(uintptr_t *)
{
   IPCThread *me = ipcState->myThread;
   return me != nullptr ? me->id : 0;
}

void
ThreadIdUsernameHandler(uintptr_t *words)
{
   IPCThread *t = IPC_FindThreadById((int32)words[0]);
   const char *user = t != nullptr && t->transport != nullptr ? t->transport->peerUserName
                                                              : nullptr;
   *reinterpret_cast<const char **>(words[1]) = user;
}

void
NothingHandler(uintptr_t *)
{
}

} // namespace

extern "C" void
IPC_SetAcceptedVersion(int major, int minor)
{
   gAcceptMajor = major;
   gAcceptMinor = minor;
}

extern "C" void
IPC_RegisterHandlers(void)
{
   // Numbers 1 to 3 are below 128, so they travel without renumbering and work before any version
   // is agreed. The handshake depends on that.
   KyrnFer_RegisterIntHandler(1, 0, InitialMessageHandler);
   KyrnFer_RegisterHandler(2, 0, QueryInterfaceHandler);
   KyrnFer_RegisterHandler(3, 0, FarewellHandler);
   KyrnFer_RegisterHandler(140, 0, NothingHandler);
   KyrnFer_RegisterHandler(150, 0, NothingHandler);
   KyrnFer_RegisterIntHandler(151, 0, CallerIdHandler);
   KyrnFer_RegisterIntHandler(152, 0, CurrentThreadIdHandler);
   KyrnFer_RegisterHandler(153, 0, ThreadIdUsernameHandler);
}

extern "C" Bool
IPC_CheckInitial(IPCThread *thread)
{
   IPCThread *t = thread;
   // The -1 values survive if the call ends without a reply, so they fail the version test below.
   int32 minor = -1, major = -1;
   uintptr_t words[2] = { reinterpret_cast<uintptr_t>(&minor),
                          reinterpret_cast<uintptr_t>(&major) };
   // The call polls while it waits, and the peer can be freed meanwhile. The reference clears t in
   // that case, so the code below tests t and leaves the parameter alone.
   IPC_PushThreadRef(&t);
   KyrnFer(1, t, words);
   IPC_PopThreadRef();
   if (t == nullptr || t->vanished) {
      Warning("IPC_CheckInitial: IPC protocol version negotiation failed because thread "
              "disconnected.\n");
      return FALSE;
   }
   if (major == 2 && (minor == 1 || minor == 0)) {
      return TRUE;
   }
   Warning("IPC version negotiation version mismatch: %s: %d.%d, %s: %d.%d\n", IPC_GetMyName(),
           2, 1, IPC_GetThreadName(t), major, minor);
   return FALSE;
}

extern "C" Bool
IPC_VersionNegotiateThread(IPCThread *thread, const char *interfaceName, int *major,
                           int *minor)
{
   IPCThread *t = thread;
   int32 pMajor = 0, pMinor = 0, third = 0;
   IPC_PushThreadRef(&t);
   // The table runs from newest to oldest, so the first accepted row is the newest version both
   // sides share. Each refusal costs one full round trip.
   for (const KyrnFerVersion *v = kyrnferMsgTypeTable; v->major != 0; v++) {
      // Cleared for each row, so a query that brings back no reply counts as a refusal.
      uint8 accepted = 0;
      uintptr_t words[7] = {
         reinterpret_cast<uintptr_t>(interfaceName), (uintptr_t)v->major, (uintptr_t)v->minor,
         reinterpret_cast<uintptr_t>(&pMajor), reinterpret_cast<uintptr_t>(&pMinor),
         reinterpret_cast<uintptr_t>(&third), reinterpret_cast<uintptr_t>(&accepted),
      };
      KyrnFer(2, t, words);
      if (t == nullptr || t->vanished) {
         IPC_PopThreadRef();
         Warning("IPC_VersionNegotiateThread: IPC version negotiation failed because thread "
                 "disconnected.\n");
         return FALSE;
      }
      if (accepted) {
         free(t->interfaceName);
         t->interfaceName = strdup(interfaceName);
         ASSERT_MEM_ALLOC(t->interfaceName);
         t->version = v;
         *major = pMajor;
         *minor = pMinor;
         IPC_PopThreadRef();
         return TRUE;
      }
   }
   IPC_PopThreadRef();
   *major = pMajor;
   *minor = pMinor;
   // After a full round of refusals a version from an earlier negotiation must not stay in force,
   // so both the name and the row are cleared.
   free(t->interfaceName);
   t->interfaceName = nullptr;
   t->version = nullptr;
   Log("IPC %s version: %s tried %d.%d which %s rejected with %d.%d\n",
       interfaceName != nullptr ? interfaceName : "(null)", IPC_GetMyName(), 13, 1,
       IPC_GetThreadName(t), pMajor, pMinor);
   return FALSE;
}

extern "C" void
IPC_SetMyIdFromPeer(IPCThread *t)
{
   int32 id = 0;
   uintptr_t words[1] = { reinterpret_cast<uintptr_t>(&id) };
   KyrnFer(151, t, words);
   IPCThread *me = ipcState->myThread;
   // 0 means that the call brought no answer or that the peer has no id for this side; the current
   // id is then kept.
   if (me == nullptr || id == 0) {
      return;
   }
   // Both ids change together, because servingId equal to the own id means that no unsafe call is
   // being served.
   me->id = me->servingId = id;
   for (auto *o : ipcState->threads) {
      if (o != nullptr && o->id == id) {
         Warning("Duplicate ID %d for myThread and thread %s\n", id, IPC_GetThreadName(o));
      }
   }
}
