/*
 * The VM-database binding of the remote console.
 */
#include "mksRemoteVmdb.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <string>

#include "kyrnfer.h"
#include "log.h"
#include "vm_assert.h"
#include "mksRemote.h"
#include "mksRole.h"
#include "mksVmdb.h"
#include "onPoll.h"
#include "pollInterface.h"
#include "vmSchema.h"
#include "vmdbArray.h"
#include "vmdbCallback.h"
#include "vmdbCnx.h"
#include "vmdbPipe_Streams.h"
#include "vmdbSchemaFrame.h"
#include "vmdbUtil.h"

namespace {

// The state shared by the functions here, built by MrVmdbParseVmdbArgs and taken down by
// MrVmdb_Exit, which zeroes it again. Contexts are created from db and user, so these two must be
// set before CtxAlloc is called.
struct Binding {
   VmdbDb *db;
   // cbPoll delivers for the MKS core's context and for those handed out by MrVmdbGetCtx;
   // watchPoll serves the UI connection and the three callbacks this binding registers for itself.
   IVmdbPoll *cbPoll, *watchPoll;
   VmdbCtx *cbCtx, *watchCtx;
   char *user;
   char vmPath[VMDB_PATH_SIZE];
   char mksPath[VMDB_PATH_SIZE];
   char cnxPath[VMDB_PATH_SIZE];
   Bool connected;
   // Numbers of the raised events. lastEvent is the newest one; oldestEvent is where the next
   // cleaning pass starts. Both begin at 0, and the first event raised gets number 1.
   uint64 oldestEvent, lastEvent;
};

Binding gB;

// The delivery function of both long-lived contexts: it receives the function given to
// Vmdb_RegisterCallback and calls it between the role's lock marks. The cast means that a callback
// registered on these contexts must take a single void pointer, as the Cb functions below do.
void
LockedCallback(void *cbData, VmdbGenericFn registered, VmdbOp *)
{
   MKSRole_SetLocked(TRUE);
   reinterpret_cast<void (*)(void *)>(registered)(cbData);
   MKSRole_SetLocked(FALSE);
}

// Makes a context that waits through MrVmdbWait and starts on the VM path; the caller frees it.
// Without a callback it is never registered with a poller, so poll may then be null. A callback is
// installed as the delivery function itself, so it needs the signature of LockedCallback, not that
// of a registered callback.
VmdbCtx *
CtxAlloc(void *callback, void *data, IVmdbPoll *poll)
{
   VmdbCtx *ctx = nullptr;
   if (Vmdb_AllocCtx_Secure(gB.db, gB.user, &ctx) < 0) {
      return nullptr;
   }
   Vmdb_SetCtxParam(ctx, VMDB_CTX_PARAM_WAIT_FN, (uintptr_t)MrVmdbWait);
   Vmdb_SetCurrentPath(ctx, gB.vmPath);
   if (callback != nullptr) {
      Vmdb_SetCtxParam(ctx, VMDB_CTX_PARAM_CALLBACK_FN, (uintptr_t)callback);
      Vmdb_SetCtxParam(ctx, VMDB_CTX_PARAM_CALLBACK_CTX, (uintptr_t)data);
      Vmdb_PollRegister(ctx, poll);
   }
   return ctx;
}

/*
 * Ends the process from a poll callback of its own, outside the database's delivery,
 * which still holds the contexts it is delivering to.
 */
void
ExitOutsideDelivery()
{
   // If the poll callback cannot be added, nothing would end the process later, so it exits at
   // once.
   if (MKSRole_PollCallbackAdd(2, [](void *) { MKSRemote_Exit(); }, nullptr, 1, 0, nullptr) !=
       0) {
      MKSRemote_Exit();
   }
}

// Watches the node of the UI's connection: 1 means it is gone and the console ends, 0 means it is
// still there, and a negative result is an error that panics. It is called by the database and
// also once directly at the end of the build.
void
CbDbConnection(void *)
{
   VmdbError r = Vmdb_IsUnset(gB.watchCtx, gB.cnxPath);
   if (r == 1) {
      Log("MrVmdb: the UI's database connection is gone\n");
      ExitOutsideDelivery();
      return;
   }
   if (r < 0) {
      Panic("MrVmdbCbDbConnection failed: %s\n", Vmdb_GetErrorText(r));
   }
}

// Runs when the UI changes remote/attemptReconnect. Only a VNC console that is neither connected
// nor allowed to retry shuts down; in the IPC case the same state is just logged.
void
CbAttemptReconnect(void *)
{
   Bool connected = MrVmdb_IsConnected();
   Bool attempt = MrVmdb_AttemptReconnect();
   Log("Reconnect notification (connected:%d attempt:%d).\n", connected, attempt);
   if (connected || attempt) {
      return;
   }
   if (!MKSRemote_IsVNC()) {
      Log("MrVmdb: not connected yet and attempReconnect changed in IPC case\n");
      return;
   }
   Log("MrVmdb: not connected and attemptReconnect is disabled, shutting down\n");
   ExitOutsideDelivery();
}

// Works through the commands the UI queued under remote/cmd/. Any command is marked done and
// removed, including one with an unknown op or with unreadable reconnect parameters; otherwise the
// restarted walk would meet it again.
void
CbCmd(void *)
{
   // A context of its own, so moving its current path to the MKS node leaves the path of the
   // watching context alone.
   VmdbCtx *ctx = CtxAlloc(nullptr, nullptr, nullptr);
   if (ctx == nullptr) {
      Log("MKSVmdbCbCmd failed: %s\n", Vmdb_GetErrorText(-7));
      return;
   }
   Vmdb_SetCurrentPath(ctx, gB.mksPath);
   char entry[VMDB_PATH_SIZE];
   snprintf(entry, sizeof entry, "remote/cmd/##/");
   // Each handled command leaves the array, so the walk restarts from the first element
   // until none is left; a bounded count guards against one that cannot be removed.
   for (int guard = 0; guard < 1024; guard++) {
      char elem[VMDB_PATH_SIZE];
      VmdbError r = Vmdb_GetNextSibling(ctx, entry, elem);
      if (r != 0) {
         break;
      }
      std::string e = elem;
      // The names below are joined straight onto the element, so it has to end in a slash.
      if (e.empty() || e.back() != '/') {
         e += '/';
      }
      char op[129] = "";
      Vmdb_Get(ctx, (e + "op/").c_str(), op, sizeof op);
      if (strcmp(op, "reconnect") == 0) {
         MKSRemoteReconnectParams p = {};
         Bool ssl = FALSE;
         // The three reads are chained through g: the reconnect runs only if all of them succeed,
         // never with half-read parameters.
         VmdbError g = Vmdb_GetBool(ctx, (e + "op/reconnect/in/sslRequired").c_str(), &ssl);
         if (g >= 0) {
            g = Vmdb_Get(ctx, (e + "op/reconnect/in/sslHostname").c_str(), p.hostName,
                         sizeof p.hostName);
         }
         if (g >= 0) {
            g = Vmdb_Get(ctx, (e + "op/reconnect/in/sslThumbprint").c_str(), p.thumbprint,
                         sizeof p.thumbprint);
         }
         if (g < 0) {
            Log("MrVmdbCmdReconnect failed: %s\n", Vmdb_GetErrorText(g));
         } else {
            p.sslRequired = ssl;
            MKSRemote_Reconnect(ssl, &p);
         }
      }
      r = Vmdb_Set(ctx, (e + "status/").c_str(), "done");
      if (r >= 0) {
         r = Vmdb_LocalArrayUnset(ctx, e.c_str(), TRUE);
      }
      if (r < 0) {
         Log("MKSVmdbCbCmd failed: %s\n", Vmdb_GetErrorText(r));
         break;
      }
   }
   Vmdb_FreeCtx(ctx);
}

// Ends a failed build at any stage. MrVmdb_Exit tests each piece before releasing it, so a partly
// filled binding can be torn down too.
Bool
Fail(VmdbError r)
{
   Log("MrVmdb_Init Failed: ret = %s\n", Vmdb_GetErrorText(r));
   MrVmdb_Exit();
   return FALSE;
}

}  // namespace

Bool
MrVmdbParseVmdbArgs(const char *args)
{
   MrVmdbArgs a;
   if (!MrVmdb_ParseArgString(args, &a)) {
      return FALSE;
   }
   // For vm=abc this gives "/vm/#abc/". The MKS path is resolved from it and gets a closing slash
   // if it lacks one, because later code appends names to it.
   snprintf(gB.vmPath, sizeof gB.vmPath, "/vm/#%s/", a.vm);
   VmdbUtil_ResolvePath(gB.vmPath, "mks", gB.mksPath);
   if (gB.mksPath[0] != '\0' && gB.mksPath[strlen(gB.mksPath) - 1] != '/') {
      strncat(gB.mksPath, "/", sizeof gB.mksPath - strlen(gB.mksPath) - 1);
   }
   gB.cbPoll = OnPoll_New(0x80000003u);
   gB.watchPoll = OnPoll_New(0x80000007u);
   if (gB.cbPoll == nullptr || gB.watchPoll == nullptr) {
      return Fail(-7);
   }
   VmdbError r = Vmdb_AllocDb(&gB.db);
   if (r < 0) {
      return Fail(r);
   }
   VmdbSchemaDeclState state;
   VmdbSchema_BeginRun(&state, gB.db, "/", 1);
   VmSchema_Declare(&state);
   r = VmdbSchema_EndRun(&state, "mks/remote/mksRemoteVmdb", __LINE__);
   if (r < 0) {
      return Fail(r);
   }
   gB.user = strdup("U:mks");
   // These need the declared schema's database, the user name and the VM path, all set above.
   gB.cbCtx = CtxAlloc((void *)LockedCallback, nullptr, gB.cbPoll);
   gB.watchCtx = CtxAlloc((void *)LockedCallback, nullptr, gB.watchPoll);
   if (gB.cbCtx == nullptr || gB.watchCtx == nullptr) {
      return Fail(-7);
   }
   MKSRole_SetVmdbCtxProvider([](void *cb, void *data) { return MrVmdbGetCtx(cb, data); });

   int fd = (int)a.pipeHandle;
   // The range is tested before the descriptor is probed, since the cast to int can cut a large
   // value: 4294967299 would become 3 and might hit an unrelated open descriptor. The default of
   // -1, for an absent field, is refused here as well, so the pipe is required in practice.
   if (a.pipeHandle < 0 || a.pipeHandle > INT32_MAX || fcntl(fd, F_GETFL) < 0) {
      Warning("MrVmdbAllocDbFromPipe failed. The handle or FD %d is not valid\n", fd);
      return Fail(-1);
   }
   // The streams never wait inside a read or write: the poll loop says when to go on.
   fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
   VmdbPipe *pipe = VmdbPipeStreams_New(fd, FALSE);
   if (pipe == nullptr) {
      return Fail(-7);
   }
   pipe->AddRef(pipe);
   r = Vmdb_ConnectOnPipe(gB.db, VMDB_CNX_PUBLISHER, pipe, gB.watchPoll, gB.cnxPath);
   pipe->Release(pipe);
   if (r < 0) {
      Warning("MrVmdbAllocDbFromPipe failed: ret = %s\n", Vmdb_GetErrorText(r));
      close(fd);
      pipe->Release(pipe);
      return Fail(r);
   }
   // Set only once the connect has succeeded, so that MrVmdb_Exit flushes and disconnects only a
   // connection that was really made.
   gB.connected = TRUE;

   Vmdb_SetCurrentPath(gB.watchCtx, gB.cnxPath);
   r = Vmdb_RegisterCallback(gB.watchCtx, gB.cnxPath, 0, (VmdbGenericFn)CbDbConnection);
   if (r >= 0) {
      // The two names registered below are relative and resolve against the current path, so the
      // move to the MKS node must come first.
      r = Vmdb_SetCurrentPath(gB.watchCtx, gB.mksPath);
   }
   if (r >= 0) {
      r = Vmdb_RegisterCallback(gB.watchCtx, "remote/attemptReconnect", 0,
                                (VmdbGenericFn)CbAttemptReconnect);
   }
   if (r >= 0) {
      r = Vmdb_RegisterCallback(gB.watchCtx, "remote/cmd/##/op/", 0, (VmdbGenericFn)CbCmd);
   }
   if (r < 0) {
      return Fail(r);
   }
   // The connection may have gone before its callback was registered, in which case no
   // notification would follow; this direct check covers that gap.
   CbDbConnection(nullptr);
   Vmdb_SetCurrentPath(gB.watchCtx, gB.vmPath);
   // The MKS core's own mirror registers on the callback context at its power-on.
   Vmdb_SetCurrentPath(gB.cbCtx, gB.mksPath);
   MKSVmdb_Init(gB.cbCtx, gB.mksPath, gB.cbCtx);
   return TRUE;
}

// Takes the binding down in dependency order: first the provider, so the role can get no new
// contexts, then the core's mirror, which was given cbCtx, then the contexts, the database and the
// pollers.
void
MrVmdb_Exit(void)
{
   MKSRole_SetVmdbCtxProvider(nullptr);
   MKSVmdb_Exit();
   if (gB.watchCtx != nullptr) {
      Vmdb_FreeCtx(gB.watchCtx);
   }
   if (gB.cbCtx != nullptr) {
      Vmdb_FreeCtx(gB.cbCtx);
   }
   if (gB.db != nullptr) {
      if (gB.connected) {
         // The last words (remote/connected, present) reach the UI before the close.
         Vmdb_FlushConnection(gB.db, nullptr);
         Vmdb_Disconnect(gB.db, nullptr);
      }
      Vmdb_ReleaseDb(gB.db);
   }
   if (gB.cbPoll != nullptr) {
      OnPoll_Release(gB.cbPoll);
   }
   if (gB.watchPoll != nullptr) {
      OnPoll_Release(gB.watchPoll);
   }
   free(gB.user);
   // Resets the event numbers and empties both paths; with db null, MrVmdbGetCtx returns null and
   // the message hooks give up early.
   memset(&gB, 0, sizeof gB);
}

namespace {
// Writes one flag under the MKS node through a short-lived context. A failure ends in Panic; -7 is
// the error reported when no context could be had.
void
SetFlag(const char *name, Bool value, const char *what)
{
   VmdbCtx *ctx = CtxAlloc(nullptr, nullptr, nullptr);
   VmdbError r = ctx == nullptr ? -7 : Vmdb_SetCurrentPath(ctx, gB.mksPath);
   if (r >= 0) {
      r = Vmdb_SetBool(ctx, name, value);
   }
   if (ctx != nullptr) {
      Vmdb_FreeCtx(ctx);
   }
   if (r < 0) {
      Panic("%s failed: %s\n", what, Vmdb_GetErrorText(r));
   }
}
}  // namespace

void MrVmdb_Connected(Bool c) { SetFlag("remote/connected", c, "MrVmdb_Connected"); }
void MrVmdb_SetCanReconnect(Bool c) { SetFlag("remote/canReconnect", c, "MrVmdb_SetCanReconnect"); }

// Reads a flag by its name relative to the MKS node. It never returns a default for a failed read:
// that panics, so FALSE means the stored value is FALSE.
Bool
MrVmdb_GetBool(const char *name)
{
   VmdbCtx *ctx = CtxAlloc(nullptr, nullptr, nullptr);
   Bool v = FALSE;
   VmdbError r = ctx == nullptr ? -7 : Vmdb_SetCurrentPath(ctx, gB.mksPath);
   if (r >= 0) {
      r = Vmdb_GetBool(ctx, name, &v);
   }
   if (ctx != nullptr) {
      Vmdb_FreeCtx(ctx);
   }
   if (r < 0) {
      Panic("MrVmdb_GetBool failed: %s\n", Vmdb_GetErrorText(r));
   }
   return v;
}

Bool MrVmdb_IsConnected(void) { return MrVmdb_GetBool("remote/connected"); }
Bool MrVmdb_CanReconnect(void) { return MrVmdb_GetBool("remote/canReconnect"); }
Bool MrVmdb_AttemptReconnect(void) { return MrVmdb_GetBool("remote/attemptReconnect"); }

VmdbCtx *
MrVmdbGetCtx(void *callback, void *data)
{
   return gB.db == nullptr ? nullptr : CtxAlloc(callback, data, gB.cbPoll);
}

// Waiting here runs message handlers and poll callbacks, so code that waits on a context must
// expect other work of the process to happen before it resumes.
void
MrVmdbWait(void **)
{
   // One blocking step: queued typed messages first, else one pass of the main poll
   // class, which carries the database connection's own timers as well as its pipe.
   if (KyrnFer_QueueLength() > 0) {
      KyrnFer_PollOnce(FALSE);
   } else {
      Poll_LoopTimeout(FALSE, nullptr, POLL_CLASS_MAIN, 10000);
   }
}

/* ---- messages, hints and questions as events ---- */

namespace {

/* Makes a new event current on ctx (whose current path is the prefix). */
VmdbError
NewEvent(VmdbCtx *ctx, const char *text, const char *id)
{
   char prefix[VMDB_PATH_SIZE];
   VmdbError r = Vmdb_GetCurrentPath(ctx, prefix);
   if (r < 0) {
      return r;
   }
   // Room for the prefix and the event name; a path past the database's limit fails there.
   char path[VMDB_PATH_SIZE + 64];
   // Records whether the current path has left the prefix, so that a later failure puts it back.
   bool moved = false;
   // Answered events beyond the last 20 are cleaned; an unanswered one stops it.
   while (r >= 0 && gB.lastEvent - gB.oldestEvent >= 20) {
      snprintf(path, sizeof path, "%smks/msg/event/#_mks%llx/", prefix,
               (unsigned long long)gB.oldestEvent);
      // A number whose node does not exist, such as 0, is simply stepped over.
      if (Vmdb_IsUnset(ctx, path) != 1) {
         if (Vmdb_IsUnset(ctx, (std::string(path) + "input/choice").c_str()) == 1) {
            break;
         }
         r = Vmdb_Unset(ctx, path);
      }
      gB.oldestEvent++;
   }
   if (r >= 0) {
      // The number is used up even if a later step fails. It is written in hexadecimal, so event
      // 26 becomes "#_mks1a".
      gB.lastEvent++;
      snprintf(path, sizeof path, "%smks/msg/event/#_mks%llx/", prefix,
               (unsigned long long)gB.lastEvent);
      r = Vmdb_SetCurrentPath(ctx, path);
      moved = r >= 0;
   }
   if (r >= 0) {
      r = Vmdb_Set(ctx, "id", id != nullptr ? id : "");
   }
   if (r >= 0) {
      r = Vmdb_Set(ctx, "text", text != nullptr ? text : "");
   }
   if (r >= 0) {
      r = Vmdb_SetInt(ctx, "seq", 0);
   }
   if (r < 0) {
      Log("MrVmdbNewEvent failed: ret = %s\n", Vmdb_GetErrorText(r));
      if (moved) {
         Vmdb_SetCurrentPath(ctx, prefix);
      }
   }
   return r;
}

/* Commits the prepared event and waits for the UI's choice; -1 when none came. */
int
Ask(VmdbCtx *ctx, VmdbError r, const char *what, Bool *suppress)
{
   // Takes over the context and frees it on each path. r is the result of building the event: if
   // it is negative, the transaction is ended without a commit, nothing is waited for and -1 is
   // returned.
   if (r >= 0) {
      r = Vmdb_SetBool(ctx, "prompt", TRUE);
   }
   VmdbError end = Vmdb_EndTransaction(ctx, r >= 0);
   if (r >= 0) {
      r = end;
   }
   int choice = -1;
   if (r >= 0) {
      // The wait starts only after the transaction has ended, because the UI cannot answer an
      // event it has not yet been shown. The relative name works because NewEvent left the event
      // as the current path.
      r = Vmdb_WaitForValue(ctx, "input/choice", "", FALSE, (void *)-1);
   }
   if (r >= 0) {
      int32 v = -1;
      if (Vmdb_GetInt(ctx, "input/choice", &v) >= 0) {
         choice = v;
      }
      if (suppress != nullptr) {
         Vmdb_GetBool(ctx, "input/suppress", suppress);
      }
   } else {
      Log("%s failed: ret = %s\n", what, Vmdb_GetErrorText(r));
   }
   Vmdb_FreeCtx(ctx);
   return choice;
}

// Opens the transaction in which the whole event is built, so the UI gets it complete. Ask ends
// the transaction and frees the context.
VmdbCtx *
EventCtx()
{
   VmdbCtx *ctx = CtxAlloc(nullptr, nullptr, nullptr);
   if (ctx != nullptr) {
      Vmdb_BeginTransaction(ctx);
   }
   return ctx;
}

}  // namespace

// Shows a message with a single OK choice and blocks until it is answered; the answer itself is
// dropped. Severity 3 gives "error", 2 and 4 give "warning", and 0, 1 or a value outside the table
// give "info".
void
MrVmdb_Post(int severity, const char *id, const char *text)
{
   VmdbCtx *ctx = gB.db != nullptr ? EventCtx() : nullptr;
   if (ctx == nullptr) {
      Log("MrVmdb_Post failed: ret = %s\n", Vmdb_GetErrorText(-7));
      return;
   }
   static const char *const kTypes[] = {"info", "info", "warning", "error", "warning"};
   const char *type = severity >= 0 && severity <= 4 ? kTypes[severity] : "info";
   VmdbError r = NewEvent(ctx, text, id);
   if (r >= 0) {
      r = Vmdb_Set(ctx, "type", type);
   }
   if (r >= 0) {
      r = Vmdb_Set(ctx, "choiceType", "ok");
   }
   if (r >= 0) {
      r = Vmdb_SetInt(ctx, "defaultChoice", 0);
   }
   if (r >= 0) {
      r = Vmdb_SetInt(ctx, "cancelChoice", 0);
   }
   if (r < 0) {
      Log("MrVmdbQueuePost failed: ret = %s\n", Vmdb_GetErrorText(r));
   }
   Ask(ctx, r, "MrVmdb_Post", nullptr);
}

// A plain hint offers only OK; a question offers OK and Cancel, with choice 1 as the cancel
// answer. Without a binding it returns -1 immediately.
int
MrVmdb_Hint(Bool question, const char *id, const char *text)
{
   VmdbCtx *ctx = gB.db != nullptr ? EventCtx() : nullptr;
   if (ctx == nullptr) {
      return -1;
   }
   VmdbError r = NewEvent(ctx, text, id);
   if (r >= 0) {
      r = Vmdb_Set(ctx, "type", question ? "hintQuestion" : "hint");
   }
   if (r >= 0) {
      r = Vmdb_Set(ctx, "choiceType", question ? "okCancel" : "ok");
   }
   if (r >= 0) {
      r = Vmdb_SetInt(ctx, "defaultChoice", 0);
   }
   if (r >= 0) {
      r = Vmdb_SetInt(ctx, "cancelChoice", question ? 1 : 0);
   }
   if (r < 0) {
      Log("MrVmdbQueueHint failed: ret = %s\n", Vmdb_GetErrorText(r));
   }
   Bool suppress = FALSE;
   return Ask(ctx, r, "MrVmdb_Hint", &suppress);
}

// Maps a null-terminated list of button names to one of the fixed choice types, or describes the
// buttons one by one as "custom". The result is the UI's choice number, which for custom buttons
// is the index in the list. A null list counts as empty.
int
MrVmdb_Question(const char *const *choices, const char *id, const char *text)
{
   VmdbCtx *ctx = gB.db != nullptr ? EventCtx() : nullptr;
   if (ctx == nullptr) {
      return -1;
   }
   int n = 0;
   while (choices != nullptr && choices[n] != nullptr) {
      n++;
   }
   // Button names carry their mnemonic marks ("_Yes"); the kind of choice goes by the
   // name alone, as the message layer's own answers from the configuration do.
   auto is = [&](int i, const char *name) {
      std::string plain;
      for (const char *c = choices[i]; *c != '\0'; c++) {
         if (*c != '_') {
            plain += *c;
         }
      }
      return strcasecmp(plain.c_str(), name) == 0;
   };
   const char *type = "custom";
   // -2 means that no such choice is known, and the field is then not written. Retry/abort, for
   // instance, has a default but no cancel choice.
   int def = -2, cancel = -2;
   if (n == 2 && is(0, "yes") && is(1, "no")) {
      type = "yesNo", def = 0, cancel = 1;
   } else if (n == 1 && is(0, "ok")) {
      type = "ok", def = 0, cancel = 0;
   } else if (n == 2 && is(0, "ok") && is(1, "cancel")) {
      type = "okCancel", def = 0, cancel = 1;
   } else if (n == 2 && is(0, "retry") && is(1, "cancel")) {
      type = "retryCancel", def = 0, cancel = 1;
   } else if (n == 2 && is(0, "retry") && is(1, "abort")) {
      type = "retryAbort", def = 0;
   } else {
      for (int i = 0; i < n; i++) {
         if (is(i, "cancel")) {
            cancel = i;
         }
      }
   }
   VmdbError r = NewEvent(ctx, text, id);
   if (r >= 0) {
      r = Vmdb_Set(ctx, "type", "question");
   }
   if (r >= 0) {
      r = Vmdb_Set(ctx, "choiceType", type);
   }
   if (r >= 0 && strcmp(type, "custom") == 0) {
      for (int i = 0; i < n && r >= 0; i++) {
         // Cancel gets no button node and is given only as cancelChoice. For "_Save", "_Discard",
         // "_Cancel" the nodes are #0 and #1, and cancelChoice is 2.
         if (is(i, "cancel")) {
            continue;
         }
         char node[64];
         snprintf(node, sizeof node, "choiceType/custom/choice/#%x/", i);
         r = Vmdb_Set(ctx, (std::string(node) + "text").c_str(), choices[i]);
         if (r >= 0) {
            r = Vmdb_SetInt(ctx, (std::string(node) + "id").c_str(), i);
         }
      }
   }
   if (r >= 0 && def != -2) {
      r = Vmdb_SetInt(ctx, "defaultChoice", def);
   }
   if (r >= 0 && cancel != -2) {
      r = Vmdb_SetInt(ctx, "cancelChoice", cancel);
   }
   if (r < 0) {
      Log("MrVmdbQueueQuestion failed: ret = %s\n", Vmdb_GetErrorText(r));
   }
   return Ask(ctx, r, "MrVmdb_Question", nullptr);
}

const char *MrVmdb_VmPath(void) { return gB.vmPath; }
const char *MrVmdb_MksPath(void) { return gB.mksPath; }
