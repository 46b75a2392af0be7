// The user interface's side of the MKS of a running VM (see mksInterface.h).
//
// Everything here is a thin layer over the handle's VM-database context, whose current
// path is the VM's "mks/" subtree. Requests follow the MKS's own protocols: a request
// slot ("<name>/new") that names the pending request element, command arrays whose
// elements the MKS answers through their "status", and message events answered through
// "input/". Database changes reach the user interface through the registered forwarders.
#include "mksInterface.h"
#include "mksInterfaceInt.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <set>
#include <string>

#include "log.h"
#include "safeAlloc.h"
#include "vm_assert.h"
#include "vmdb.h"
#include "vmdbArray.h"
#include "vmdbCallback.h"
#include "vmdbPoll.h"

struct MKSInterface {
   void *clientData;
   MKSInterfaceCallbacks cb;
   VmdbCtx *ctx;
   Bool queued; // the database queues commits: view commits report their completion
   // Values attached to view commits still on their way; a handle destroyed before their
   // completion frees them (no completion reaches a freed context).
   std::set<int32 *> *pendingViews;
   // The absolute element path of each request posted, by request name: a database that
   // mirrors the MKS's tree reports the slot's removal without the value it had.
   std::map<std::string, std::string> *requests;
};

namespace {

VmdbDb *gDb;
IVmdbPoll *gPoll;

// What the trampolines call: every forwarder takes the handle and the change list.
using Forwarder = void (*)(MKSInterface *mks, VmdbOp *ops);
using Completion = void (*)(MKSInterface *mks, void *commitData, VmdbError err);

void MKSIFCallbackTrampoline(void *cbData, VmdbGenericFn registered, VmdbOp *ops)
{
   reinterpret_cast<Forwarder>(registered)(static_cast<MKSInterface *>(cbData), ops);
}

void MKSIFCompletionTrampoline(void *cbData, VmdbGenericFn registered, void *commitData,
                               VmdbError err)
{
   reinterpret_cast<Completion>(registered)(static_cast<MKSInterface *>(cbData), commitData,
                                            err);
}

template <typename F> VmdbGenericFn Fn(F f)
{
   return reinterpret_cast<VmdbGenericFn>(f);
}

Bool MKSIFIsQueuedDb(VmdbCtx *ctx)
{
   return Vmdb_GetDbMode(Vmdb_GetDb(ctx)) == 0;
}

// A boolean setting; FALSE with the warning naming it when it cannot be read.
Bool GetSetting(MKSInterface *mks, const char *path)
{
   Bool value = FALSE;
   if (mks == NULL || Vmdb_GetBool(mks->ctx, path, &value) < 0) {
      Warning("MKSIF failed to query %s state\n", path);
      return FALSE;
   }
   return value;
}

Bool SetBool(MKSInterface *mks, const char *path, Bool value)
{
   return mks != NULL && Vmdb_SetBool(mks->ctx, path, value) >= 0;
}

Bool SetInt(MKSInterface *mks, const char *path, int32 value)
{
   return mks != NULL && Vmdb_SetInt(mks->ctx, path, value) >= 0;
}

// Only the first entry decides for the forwarders that act on a value being set.
Bool FirstIsSet(VmdbOp *ops)
{
   return ops != NULL && ops->kind == VMDB_OP_SET;
}

void MKSIFForwardPresentChange(MKSInterface *mks, VmdbOp *)
{
   int32 present = -1;
   if (Vmdb_GetInt(mks->ctx, "present", &present) < 0) {
      present = -1;
   }
   if (mks->cb.presentChanged != NULL) {
      mks->cb.presentChanged(mks, mks->clientData, (int8)present);
   }
}

void MKSIFForwardGrabStateChange(MKSInterface *mks, VmdbOp *)
{
   if (mks->cb.grabStateChanged != NULL) {
      mks->cb.grabStateChanged(mks, mks->clientData, MKSInterface_GetGrabState(mks));
   }
}

void MKSIFForwardWindowStateChange(MKSInterface *mks, VmdbOp *)
{
   if (mks->cb.windowStateChanged != NULL) {
      mks->cb.windowStateChanged(mks, mks->clientData, MKSInterface_GetWindowState(mks));
   }
}

void MKSIFForwardVirtualScreenChange(MKSInterface *mks, VmdbOp *)
{
   if (mks->cb.virtualScreenChanged != NULL) {
      mks->cb.virtualScreenChanged(mks, mks->clientData);
   }
}

void MKSIFForwardConsolesChange(MKSInterface *mks, VmdbOp *)
{
   if (mks->cb.localConsolesChanged != NULL) {
      mks->cb.localConsolesChanged(mks, mks->clientData);
   }
}

void MKSIFForwardReleaseEventChange(MKSInterface *mks, VmdbOp *ops)
{
   if (!FirstIsSet(ops)) {
      return;
   }
   Bool release = FALSE;
   if (Vmdb_GetBool(mks->ctx, "releaseEvent", &release) < 0) {
      Log("MKSIFForwardReleaseEventChange unable to retrieve value\n");
      return;
   }
   if (mks->cb.releaseEventChanged != NULL) {
      mks->cb.releaseEventChanged(mks, mks->clientData, release);
   }
}

void MKSIFForwardResolutionCapsChange(MKSInterface *mks, VmdbOp *ops)
{
   if (!FirstIsSet(ops)) {
      return;
   }
   Bool can = FALSE;
   if (Vmdb_GetBool(mks->ctx, ops->path, &can) < 0) {
      can = FALSE;
   }
   if (mks->cb.resolutionCapsChanged != NULL) {
      mks->cb.resolutionCapsChanged(mks, mks->clientData, can);
   }
}

void MKSIFForwardHookedKeys(MKSInterface *mks, VmdbOp *ops)
{
   for (VmdbOp *op = ops; op != NULL; op = op->next) {
      if (op->kind == VMDB_OP_SET && mks->cb.hookedKeyPressed != NULL) {
         mks->cb.hookedKeyPressed(mks, mks->clientData, op->value);
      }
   }
}

Bool DecimalNonzero(const char *value)
{
   return value != NULL && strtol(value, NULL, 10) != 0;
}

void MKSIFForwardRemoteConnectedChange(MKSInterface *mks, VmdbOp *ops)
{
   if (FirstIsSet(ops) && mks->cb.remoteConnectedChanged != NULL) {
      mks->cb.remoteConnectedChanged(mks, mks->clientData, DecimalNonzero(ops->value));
   }
}

void MKSIFForwardCanReconnectChange(MKSInterface *mks, VmdbOp *ops)
{
   if (FirstIsSet(ops) && mks->cb.remoteCanReconnectChanged != NULL) {
      mks->cb.remoteCanReconnectChanged(mks, mks->clientData, DecimalNonzero(ops->value));
   }
}

// A message event: the element is built on a clone so the handle's current path stays.
void MKSIFForwardMsgEvent(MKSInterface *mks, VmdbOp *ops)
{
   if (mks->cb.messageEvent == NULL || !FirstIsSet(ops)) {
      return;
   }
   MKSInterfaceMsg msg = {};
   VmdbCtx *clone = NULL;
   char element[VMDB_PATH_SIZE];
   VmdbError err = Vmdb_GetParentPath(mks->ctx, ops->path, element);
   if (err >= 0) {
      err = Vmdb_CloneCtx(mks->ctx, VMDB_CLONE_CUR_PATH, &clone);
   }
   if (err >= 0) {
      err = Vmdb_SetCurrentPath(clone, element);
   }
   if (err >= 0) {
      err = Vmdb_GetAlloc(clone, NULL, "type", &msg.type);
   }
   if (err >= 0) {
      err = Vmdb_GetAlloc(clone, NULL, "text", &msg.text);
   }
   if (err >= 0) {
      err = Vmdb_GetAlloc(clone, NULL, "choiceType", &msg.choiceType);
   }
   if (err >= 0) {
      err = Vmdb_GetInt(clone, "defaultChoice", &msg.defaultChoice);
   }
   if (err >= 0) {
      err = Vmdb_GetInt(clone, "cancelChoice", &msg.cancelChoice);
   }
   Bool haveList = TRUE;
   if (err >= 0 && msg.choiceType != NULL && strcmp(msg.choiceType, "custom") == 0) {
      int32 count = 0;
      err = Vmdb_GetArrayCount(clone, "choiceType/custom/choice/#", &count);
      if (err >= 0 && count > 0) {
         msg.choices = static_cast<MKSInterfaceMsgChoice *>(
            calloc((size_t)count, sizeof *msg.choices));
         haveList = msg.choices != NULL;
      }
      char cur[VMDB_PATH_SIZE];
      snprintf(cur, sizeof cur, "%s", "choiceType/custom/choice/#");
      // The walk ends after the last element, on an enumeration error, or when full;
      // the message goes out with what was read in each case.
      while (err >= 0 && haveList && msg.choiceCount < count) {
         char next[VMDB_PATH_SIZE];
         VmdbError walk = Vmdb_GetNextSibling(clone, cur, next);
         if (walk != 0) {
            break;
         }
         char item[VMDB_PATH_SIZE + 8];
         MKSInterfaceMsgChoice *c = &msg.choices[msg.choiceCount];
         snprintf(item, sizeof item, "%sid", next);
         err = Vmdb_GetInt(clone, item, &c->id);
         if (err >= 0) {
            snprintf(item, sizeof item, "%stext", next);
            err = Vmdb_GetAlloc(clone, NULL, item, &c->text);
         }
         if (err >= 0) {
            msg.choiceCount++;
            snprintf(cur, sizeof cur, "%s", next);
         }
      }
   }
   if (err < 0) {
      Warning("MKSIFForwardMsgEvent: Unable to build msg: %d\n", err);
   } else if (haveList) {
      msg.choice = 0;
      msg.suppress = 0;
      mks->cb.messageEvent(mks, mks->clientData, &msg);
      err = Vmdb_BeginTransaction(clone);
      if (err >= 0) {
         Bool ok = Vmdb_SetInt(clone, "input/choice", msg.choice) >= 0 &&
                   Vmdb_SetInt(clone, "input/suppress", msg.suppress) >= 0;
         err = Vmdb_EndTransaction(clone, ok);
      }
      if (err < 0) {
         Warning("MKSIFForwardMsgEvent: Unable to build msg: %d\n", err);
      }
   }
   if (clone != NULL) {
      Vmdb_FreeCtx(clone);
   }
   free(msg.type);
   free(msg.text);
   free(msg.choiceType);
   for (int32 i = 0; msg.choices != NULL && i < msg.choiceCount; i++) {
      free(msg.choices[i].text);
   }
   free(msg.choices);
}

// The MKS removed the request slot's value: the request it named is done with.
void MKSIFHandleStateChangeComplete(MKSInterface *mks, VmdbOp *ops)
{
   for (VmdbOp *op = ops; op != NULL; op = op->next) {
      if (op->kind != VMDB_OP_UNSET) {
         continue;
      }
      VmdbError err =
         Vmdb_UnregisterCallback(mks->ctx, op->path, Fn(MKSIFHandleStateChangeComplete));
      if (err < 0) {
         Warning("MKSIFHandleStateChangeComplete: can't unregister cb (%d)\n", err);
      }
      char element[VMDB_PATH_SIZE];
      std::string name;
      for (const char *n : {"grabState", "windowState"}) {
         if (strstr(op->path, (std::string("/") + n + "/").c_str()) != NULL) {
            name = n;
         }
      }
      auto posted = mks->requests->find(name);
      const char *value = op->value;
      if (value == NULL && posted != mks->requests->end()) {
         value = posted->second.c_str();
      }
      err = value != NULL ? VmdbUtil_ResolvePath(op->path, value, element) : VMDB_E_BAD_PATH;
      if (posted != mks->requests->end()) {
         mks->requests->erase(posted);
      }
      if (err < 0) {
         Warning("MKSIFHandleStateChangeComplete: can't compute path (%d)\n", err);
         return;
      }
      err = Vmdb_Unset(mks->ctx, element);
      if (err < 0) {
         Warning("MKSIFHandleStateChangeComplete: can't destroy job (%d)\n", err);
      }
      return;
   }
}

Bool MKSIFRequestStateChange(MKSInterface *mks, const char *name, const char *value)
{
   char slot[VMDB_PATH_SIZE], array[VMDB_PATH_SIZE], element[VMDB_PATH_SIZE];
   char path[VMDB_PATH_SIZE + 8], absPath[VMDB_PATH_SIZE];
   snprintf(slot, sizeof slot, "%s/new", name);
   snprintf(array, sizeof array, "%s/req/#", name);
   if (Vmdb_BeginTransaction(mks->ctx) < 0) {
      return FALSE;
   }
   if (Vmdb_TestEqual(mks->ctx, slot, "") != 0) {
      // A request is pending (or the slot could not be tested).
      Vmdb_EndTransaction(mks->ctx, FALSE);
      return FALSE;
   }
   VmdbError err = Vmdb_NewArrayIndex(mks->ctx, array, element);
   if (err < 0) {
      Warning("Vmdb_NewArrayIndex(%s): fail, code %d\n", array, err);
      Vmdb_EndTransaction(mks->ctx, FALSE);
      return FALSE;
   }
   snprintf(path, sizeof path, "%sval", element);
   err = Vmdb_Set(mks->ctx, path, value);
   if (err < 0) {
      Warning("Vmdb_Set(%s): fail, code %d\n", path, err);
      Vmdb_EndTransaction(mks->ctx, FALSE);
      return FALSE;
   }
   err = Vmdb_GetAbsPath(mks->ctx, element, absPath);
   if (err < 0) {
      Warning("Vmdb_GetAbsPath: fail, code %d\n", err);
      Vmdb_EndTransaction(mks->ctx, FALSE);
      return FALSE;
   }
   err = Vmdb_Set(mks->ctx, slot, absPath);
   if (err < 0) {
      Warning("Vmdb_Set(%s/new): fail, code %d\n", name, err);
      Vmdb_EndTransaction(mks->ctx, FALSE);
      return FALSE;
   }
   err = Vmdb_EndTransaction(mks->ctx, TRUE);
   if (err < 0) {
      return FALSE;
   }
   (*mks->requests)[name] = absPath;
   err = Vmdb_RegisterCallback(mks->ctx, slot, VMDB_CB_COLLECT,
                               Fn(MKSIFHandleStateChangeComplete));
   if (err < 0) {
      Warning("Vmdb_RegisterCallback(%s): fail, code %d\n", slot, err);
   }
   return TRUE;
}

void MKSIFReconnectCmdComplete(MKSInterface *mks, VmdbOp *ops)
{
   if (ops == NULL) {
      return;
   }
   char saved[VMDB_PATH_SIZE], element[VMDB_PATH_SIZE];
   char changed[VMDB_PATH_SIZE];
   snprintf(changed, sizeof changed, "%s", ops->path);
   VmdbError err = Vmdb_GetCurrentPath(mks->ctx, saved);
   if (err < 0) {
      Warning("MKSIFReconnectCmdComplete failed to clean up command state\n");
      return;
   }
   // The registration is on the command's "status"; the change may be below it.
   err = Vmdb_SetCurrentPath(mks->ctx, changed);
   if (err >= 0) {
      err = Vmdb_SetCurrentPath(mks->ctx, "..");
   }
   if (err >= 0) {
      err = Vmdb_GetCurrentPath(mks->ctx, element);
   }
   if (err >= 0) {
      err = Vmdb_BeginTransaction(mks->ctx);
   }
   if (err >= 0) {
      err = Vmdb_LocalArrayUnset(mks->ctx, element, TRUE);
   }
   if (err >= 0) {
      Vmdb_UnregisterCallback(mks->ctx, changed, Fn(MKSIFReconnectCmdComplete));
   }
   Vmdb_SetCurrentPath(mks->ctx, saved);
   if (err >= 0) {
      err = Vmdb_EndTransaction(mks->ctx, TRUE);
   } else {
      Vmdb_EndTransaction(mks->ctx, FALSE);
   }
   if (err < 0) {
      Warning("MKSIFReconnectCmdComplete failed to clean up command state\n");
   }
}

void MKSIFResolutionSetJobDone(MKSInterface *mks, VmdbOp *ops)
{
   if (!FirstIsSet(ops)) {
      return;
   }
   Bool success = ops->value != NULL && strcmp(ops->value, "done") == 0;
   if (ops->value != NULL && strcmp(ops->value, "error") == 0) {
      Warning("Resolution set job failed '%s'\n", ops->value);
   }
   char changed[VMDB_PATH_SIZE], job[VMDB_PATH_SIZE];
   snprintf(changed, sizeof changed, "%s", ops->path);
   if (Vmdb_GetParentPath(mks->ctx, changed, job) < 0) {
      return;
   }
   if (mks->cb.resolutionSetDone != NULL) {
      mks->cb.resolutionSetDone(mks, mks->clientData, MKSIFGetJobIndex(job), success);
   }
   Vmdb_UnregisterCallback(mks->ctx, changed, Fn(MKSIFResolutionSetJobDone));
   Vmdb_Unset(mks->ctx, job);
}

void MKSIFViewSetComplete(MKSInterface *mks, void *commitData, VmdbError err)
{
   int32 *value = static_cast<int32 *>(commitData);
   if (value != NULL) {
      mks->pendingViews->erase(value);
   }
   if (err == VMDB_E_STALE_DATA && value != NULL) {
      MKSInterface_SetView(mks, *value);
   }
   free(value);
}

// The VM's own path: the parent of the handle's "mks/".
VmdbError VmPath(MKSInterface *mks, char *out)
{
   char cur[VMDB_PATH_SIZE];
   VmdbError err = Vmdb_GetCurrentPath(mks->ctx, cur);
   return err < 0 ? err : VmdbUtil_GetParentPath(cur, out);
}

struct Registration {
   const char *path;
   uint32 flags;
   VmdbGenericFn fn;
};

// The forwarders below "mks/", in the order they are registered.
const Registration *MksRegistrations(size_t *count)
{
   static const Registration rows[] = {
      {"present", 0, Fn(MKSIFForwardPresentChange)},
      {"virtualScreen", VMDB_CB_SUBTREE, Fn(MKSIFForwardVirtualScreenChange)},
      {"grabState/val", 0, Fn(MKSIFForwardGrabStateChange)},
      {"releaseEvent", VMDB_CB_COLLECT, Fn(MKSIFForwardReleaseEventChange)},
      {"windowState/val", 0, Fn(MKSIFForwardWindowStateChange)},
      {"uiHookedKeys/pressed", VMDB_CB_COLLECT, Fn(MKSIFForwardHookedKeys)},
      {"msg/event/#/id", VMDB_CB_COLLECT | VMDB_CB_HOLDABLE, Fn(MKSIFForwardMsgEvent)},
      {"remote/connected", VMDB_CB_COLLECT, Fn(MKSIFForwardRemoteConnectedChange)},
      {"remote/canReconnect", VMDB_CB_COLLECT, Fn(MKSIFForwardCanReconnectChange)},
      {"consoles/local/#", VMDB_CB_SUBTREE, Fn(MKSIFForwardConsolesChange)},
   };
   *count = sizeof rows / sizeof rows[0];
   return rows;
}

} // namespace

extern "C" {

int32 MKSIFGetJobIndex(const char *path)
{
   const char *hash = strrchr(path, '#');
   if (hash == NULL) {
      return -1;
   }
   char *end = NULL;
   long index = strtol(hash + 1, &end, 16);
   if (end == hash + 1) {
      return -1;
   }
   return (int32)index;
}

Bool MKSInterface_Init(VmdbDb *db, IVmdbPoll *poll)
{
   Vmdb_AddRefDb(db);
   gDb = db;
   gPoll = poll;
   if (poll != NULL) {
      poll->AddRef(poll);
   }
   return TRUE;
}

Bool MKSInterface_Exit(void)
{
   if (gPoll != NULL) {
      gPoll->Release(gPoll);
      gPoll = NULL;
   }
   if (gDb != NULL) {
      Vmdb_ReleaseDb(gDb);
      gDb = NULL;
   }
   return TRUE;
}

Bool MKSInterface_IsKeyboardFilterAvailable(void)
{
   // This host always has the filter the MKS installs for itself.
   return TRUE;
}

MKSInterface *MKSInterface_CreateFromCtx(VmdbCtx *ctx, const char *vmPath,
                                         const MKSInterfaceCallbacks *callbacks,
                                         void *clientData)
{
   if (ctx == NULL || vmPath == NULL || callbacks == NULL) {
      Warning("MKSInterface_CreateFromCtx: Invalid argument(s).\n");
      return NULL;
   }
   MKSInterface *mks = static_cast<MKSInterface *>(calloc(1, sizeof *mks));
   VERIFY(mks != NULL);
   mks->cb = *callbacks;
   mks->clientData = clientData;
   mks->queued = MKSIFIsQueuedDb(ctx);
   mks->pendingViews = new std::set<int32 *>;
   mks->requests = new std::map<std::string, std::string>;
   VmdbError err = Vmdb_CloneCtx(ctx, VMDB_CLONE_USER | VMDB_CLONE_CALLBACKS |
                                         VMDB_CLONE_CUR_PATH | VMDB_CLONE_POLL,
                                 &mks->ctx);
   if (err >= 0) {
      err = Vmdb_SetCtxParam(mks->ctx, VMDB_CTX_PARAM_CALLBACK_FN,
                             (uintptr_t)MKSIFCallbackTrampoline);
      if (err < 0) {
         Warning("Vmdb_SetCtxParam(CALLBACK_FN): fail, code %d\n", err);
      }
   }
   if (err >= 0 && mks->queued) {
      err = Vmdb_SetCtxParam(mks->ctx, VMDB_CTX_PARAM_COMPLETION_FN,
                             (uintptr_t)MKSIFCompletionTrampoline);
      if (err < 0) {
         Warning("Vmdb_SetCtxParam(COMPLETION_FN): fail, code %d\n", err);
      }
   }
   if (err >= 0) {
      err = Vmdb_SetCtxParam(mks->ctx, VMDB_CTX_PARAM_CALLBACK_CTX, (uintptr_t)mks);
      if (err < 0) {
         Warning("Vmdb_SetCtxParam(CALLBACK_CTX): fail, code %d\n", err);
      }
   }
   if (err >= 0) {
      err = Vmdb_SetCurrentPath(mks->ctx, vmPath);
      if (err < 0) {
         Warning("Vmdb_SetCurrentPath: fail, path %s, code %d\n", vmPath, err);
      }
   }
   if (err >= 0) {
      Vmdb_RegisterCallback(mks->ctx, "guest/caps/resolutionSet", VMDB_CB_COLLECT,
                            Fn(MKSIFForwardResolutionCapsChange));
      err = Vmdb_SetCurrentPath(mks->ctx, "mks/");
      if (err < 0) {
         Warning("Vmdb_SetCurrentPath: fail, path mks/, code %d\n", err);
      }
   }
   if (err < 0) {
      Warning("MKSInterface_CreateFromCtx: fail\n");
      MKSInterface_Destroy(mks);
      return NULL;
   }
   size_t count;
   const Registration *rows = MksRegistrations(&count);
   for (size_t i = 0; i < count; i++) {
      Vmdb_RegisterCallback(mks->ctx, rows[i].path, rows[i].flags, rows[i].fn);
   }
   if (mks->queued) {
      Vmdb_RegisterListCallback(mks->ctx, "view/val", VMDB_CB_SUBTREE,
                                Fn(MKSIFViewSetComplete));
   }
   return mks;
}

MKSInterface *MKSInterface_Create(const char *vmPath, const MKSInterfaceCallbacks *callbacks,
                                  void *clientData)
{
   VmdbCtx *ctx = NULL;
   VmdbError err = Vmdb_AllocCtx(gDb, &ctx);
   if (err < 0) {
      Warning("Unable to create ctx: %d.\n", err);
      Warning("MKSInterface_Create: fail\n");
      return NULL;
   }
   if (gPoll == NULL) {
      NOT_IMPLEMENTED();
   }
   err = Vmdb_PollRegister(ctx, gPoll);
   if (err < 0) {
      Warning("Vmdb_PollRegister: fail, code %d\n", err);
      Warning("MKSInterface_Create: fail\n");
      Vmdb_FreeCtx(ctx);
      return NULL;
   }
   MKSInterface *mks = MKSInterface_CreateFromCtx(ctx, vmPath, callbacks, clientData);
   Vmdb_FreeCtx(ctx);
   return mks;
}

void MKSInterface_Destroy(MKSInterface *mks)
{
   if (mks == NULL) {
      return;
   }
   if (mks->ctx != NULL) {
      size_t count;
      const Registration *rows = MksRegistrations(&count);
      for (size_t i = 0; i < count; i++) {
         Vmdb_UnregisterCallback(mks->ctx, rows[i].path, rows[i].fn);
      }
      if (mks->queued) {
         Vmdb_UnregisterListCallback(mks->ctx, "view/val", Fn(MKSIFViewSetComplete));
      }
      Vmdb_FreeCtx(mks->ctx);
   }
   if (mks->pendingViews != NULL) {
      for (int32 *v : *mks->pendingViews) {
         free(v);
      }
      delete mks->pendingViews;
   }
   delete mks->requests;
   free(mks);
}

Bool MKSInterface_GetHideCursorOnUngrab(MKSInterface *mks)
{
   return GetSetting(mks, "hideCursorOnUngrab");
}

Bool MKSInterface_GetUngrabOnMouseLeave(MKSInterface *mks)
{
   return GetSetting(mks, "ungrabOnMouseLeave");
}

Bool MKSInterface_GetGrabOnMouseEnter(MKSInterface *mks)
{
   return GetSetting(mks, "grabOnMouseEnter");
}

Bool MKSInterface_GetGrabOnMouseClick(MKSInterface *mks)
{
   return GetSetting(mks, "grabOnMouseClick");
}

Bool MKSInterface_GetGrabOnKeyPress(MKSInterface *mks)
{
   return GetSetting(mks, "grabOnKeyPress");
}

Bool MKSInterface_SetHideCursorOnUngrab(MKSInterface *mks, Bool value)
{
   return SetBool(mks, "hideCursorOnUngrab", value);
}

Bool MKSInterface_SetUngrabOnMouseLeave(MKSInterface *mks, Bool value)
{
   return SetBool(mks, "ungrabOnMouseLeave", value);
}

Bool MKSInterface_SetGrabOnMouseEnter(MKSInterface *mks, Bool value)
{
   return SetBool(mks, "grabOnMouseEnter", value);
}

Bool MKSInterface_SetGrabOnMouseClick(MKSInterface *mks, Bool value)
{
   return SetBool(mks, "grabOnMouseClick", value);
}

Bool MKSInterface_SetGrabOnKeyPress(MKSInterface *mks, Bool value)
{
   return SetBool(mks, "grabOnKeyPress", value);
}

Bool MKSInterface_SetAttemptReconnect(MKSInterface *mks, Bool value)
{
   return SetBool(mks, "remote/attemptReconnect", value);
}

Bool MKSInterface_SetAllowKeyboardUngrab(MKSInterface *mks, Bool value)
{
   return SetBool(mks, "allowKeyboardUngrab", value);
}

Bool MKSInterface_SetAllowButtonDownMotionUngrab(MKSInterface *mks, Bool value)
{
   return SetBool(mks, "allowButtonDownMotionUngrab", value);
}

Bool MKSInterface_SetReleaseEvent(MKSInterface *mks, Bool value)
{
   return SetBool(mks, "releaseEvent", value);
}

Bool MKSInterface_SetHookedKeys(MKSInterface *mks, const char *keyList)
{
   return mks != NULL && Vmdb_Set(mks->ctx, "uiHookedKeys/keylist", keyList) >= 0;
}

Bool MKSInterface_SetFullscreenDesktop(MKSInterface *mks, int32 value)
{
   return SetInt(mks, "fullscreenDesktop", value);
}

Bool MKSInterface_SendFocusEvent(MKSInterface *mks)
{
   return SetInt(mks, "focusEvent", 1);
}

Bool MKSInterface_IsPresent(MKSInterface *mks)
{
   int32 present = 0;
   return Vmdb_GetInt(mks->ctx, "present", &present) >= 0 && present != 0;
}

int32 MKSInterface_GetVirtualScreenWidth(MKSInterface *mks)
{
   int32 v = -1;
   return Vmdb_GetInt(mks->ctx, "virtualScreen/width", &v) >= 0 ? v : -1;
}

int32 MKSInterface_GetVirtualScreenHeight(MKSInterface *mks)
{
   int32 v = -1;
   return Vmdb_GetInt(mks->ctx, "virtualScreen/height", &v) >= 0 ? v : -1;
}

MKSGrabState MKSInterface_GetGrabState(MKSInterface *mks)
{
   char *value = NULL;
   VmdbError err = Vmdb_GetAlloc(mks->ctx, NULL, "grabState/val", &value);
   if (err < 0) {
      return MKS_GRAB_UNGRABBED_HARD;
   }
   MKSGrabState state;
   // A positive result is an unset value (read through its default, if any).
   if (err > 0 || value == NULL) {
      state = MKS_GRAB_UNKNOWN;
   } else if (strcmp(value, "grabbed") == 0) {
      state = MKS_GRAB_GRABBED;
   } else if (strcmp(value, "ungrabbedSoft") == 0) {
      state = MKS_GRAB_UNGRABBED_SOFT;
   } else if (strcmp(value, "ungrabbedHard") == 0) {
      state = MKS_GRAB_UNGRABBED_HARD;
   } else {
      Warning("Bad value for grabState: %s\n", value);
      state = MKS_GRAB_UNKNOWN;
   }
   free(value);
   return state;
}

Bool MKSInterface_IsGrabbed(MKSInterface *mks)
{
   return MKSInterface_GetGrabState(mks) == MKS_GRAB_GRABBED;
}

MKSWindowState MKSInterface_GetWindowState(MKSInterface *mks)
{
   char *value = NULL;
   if (Vmdb_GetAlloc(mks->ctx, NULL, "windowState/val", &value) != 0 || value == NULL) {
      free(value);
      return MKS_WINDOW_UNKNOWN;
   }
   MKSWindowState state;
   if (strcmp(value, "fullScreen") == 0) {
      state = MKS_WINDOW_FULLSCREEN;
   } else if (strcmp(value, "windowed") == 0) {
      state = MKS_WINDOW_WINDOWED;
   } else {
      Warning("Bad value for windowState: %s\n", value);
      state = MKS_WINDOW_UNKNOWN;
   }
   free(value);
   return state;
}

Bool MKSInterface_IsFullScreen(MKSInterface *mks)
{
   return MKSInterface_GetWindowState(mks) == MKS_WINDOW_FULLSCREEN;
}

Bool MKSInterface_CanSetResolution(MKSInterface *mks)
{
   char vmPath[VMDB_PATH_SIZE], path[VMDB_PATH_SIZE + 32];
   Bool can = FALSE;
   if (VmPath(mks, vmPath) < 0) {
      return FALSE;
   }
   snprintf(path, sizeof path, "%sguest/caps/resolutionSet/", vmPath);
   return Vmdb_GetBool(mks->ctx, path, &can) >= 0 && can;
}

int32 MKSInterface_GetMKSWindow(MKSInterface *mks, int32 uiWindow)
{
   char cur[VMDB_PATH_SIZE];
   snprintf(cur, sizeof cur, "%s", "consoles/local/#");
   // The walk is bounded by the array: each step moves to a later element.
   for (;;) {
      char next[VMDB_PATH_SIZE], item[VMDB_PATH_SIZE + 16];
      if (Vmdb_GetNextSibling(mks->ctx, cur, next) != 0) {
         return 0;
      }
      int32 ui = 0;
      snprintf(item, sizeof item, "%suiWindow", next);
      if (Vmdb_GetInt(mks->ctx, item, &ui) < 0) {
         return 0;
      }
      if (uiWindow == 0 || ui == uiWindow) {
         int32 window = 0;
         snprintf(item, sizeof item, "%smksWindow", next);
         return Vmdb_GetInt(mks->ctx, item, &window) >= 0 ? window : 0;
      }
      snprintf(cur, sizeof cur, "%s", next);
   }
}

Bool MKSInterface_Grab(MKSInterface *mks, uint32 kind)
{
   MKSGrabState state = MKSInterface_GetGrabState(mks);
   if (state == MKS_GRAB_GRABBED) {
      return TRUE;
   }
   if (kind == 0 && state != MKS_GRAB_UNGRABBED_SOFT) {
      return FALSE;
   }
   if (kind > 3) {
      return FALSE;
   }
   return MKSIFRequestStateChange(mks, "grabState", "grabbed");
}

Bool MKSInterface_SetFullScreen(MKSInterface *mks, Bool fullScreen)
{
   return MKSIFRequestStateChange(mks, "windowState", fullScreen ? "fullScreen" : "windowed");
}

Bool MKSInterface_Reconnect(MKSInterface *mks, Bool sslRequired, const char *sslHostname,
                            const char *sslThumbprint)
{
   char element[VMDB_PATH_SIZE], absPath[VMDB_PATH_SIZE], saved[VMDB_PATH_SIZE];
   VmdbError err = Vmdb_NewArrayIndex(mks->ctx, "remote/cmd/##/", element);
   if (err >= 0) {
      err = Vmdb_GetAbsPath(mks->ctx, element, absPath);
   }
   if (err >= 0) {
      err = Vmdb_GetCurrentPath(mks->ctx, saved);
   }
   if (err < 0) {
      return FALSE;
   }
   err = Vmdb_SetCurrentPath(mks->ctx, absPath);
   Bool inTxn = FALSE;
   if (err >= 0) {
      err = Vmdb_BeginTransaction(mks->ctx);
      inTxn = err >= 0;
   }
   if (err >= 0) {
      err = Vmdb_Set(mks->ctx, "op", "reconnect");
   }
   if (err >= 0) {
      err = Vmdb_SetBool(mks->ctx, "op/reconnect/in/sslRequired", sslRequired);
   }
   if (err >= 0) {
      err = Vmdb_Set(mks->ctx, "op/reconnect/in/sslHostname", sslHostname);
   }
   if (err >= 0) {
      err = Vmdb_Set(mks->ctx, "op/reconnect/in/sslThumbprint", sslThumbprint);
   }
   if (err >= 0) {
      err = Vmdb_RegisterCallback(mks->ctx, "status", VMDB_CB_SUBTREE | VMDB_CB_COLLECT,
                                  Fn(MKSIFReconnectCmdComplete));
   }
   VmdbError restore = Vmdb_SetCurrentPath(mks->ctx, saved);
   if (err >= 0 && restore < 0) {
      err = restore;
   }
   if (err >= 0) {
      err = Vmdb_EndTransaction(mks->ctx, TRUE);
      inTxn = FALSE;
   }
   if (inTxn) {
      Vmdb_EndTransaction(mks->ctx, FALSE);
   }
   return err >= 0;
}

int32 MKSInterface_SetResolution(MKSInterface *mks, int32 width, int32 height)
{
   if (!MKSInterface_CanSetResolution(mks)) {
      return 0;
   }
   char vmPath[VMDB_PATH_SIZE], path[VMDB_PATH_SIZE + 32], job[VMDB_PATH_SIZE];
   char *state = NULL;
   VmdbError err = VmPath(mks, vmPath);
   if (err >= 0) {
      snprintf(path, sizeof path, "%skyrn/execState/val", vmPath);
      err = Vmdb_GetAlloc(mks->ctx, NULL, path, &state);
      if (err >= 0 && (state == NULL || strcmp(state, "poweredOn") != 0)) {
         free(state);
         return -1;
      }
      free(state);
   }
   if (err >= 0) {
      snprintf(path, sizeof path, "%sguest/resolutionSetJob/#/", vmPath);
      err = Vmdb_NewArrayIndex(mks->ctx, path, job);
   }
   if (err >= 0) {
      snprintf(path, sizeof path, "%sin/width/", job);
      err = Vmdb_SetInt(mks->ctx, path, width);
   }
   if (err >= 0) {
      snprintf(path, sizeof path, "%sin/height/", job);
      err = Vmdb_SetInt(mks->ctx, path, height);
   }
   if (err >= 0) {
      snprintf(path, sizeof path, "%sstatus/", job);
      Vmdb_RegisterCallback(mks->ctx, path, VMDB_CB_COLLECT, Fn(MKSIFResolutionSetJobDone));
      snprintf(path, sizeof path, "%srun/", job);
      err = Vmdb_SetBool(mks->ctx, path, TRUE);
   }
   if (err < 0) {
      if (err == VMDB_E_ACCESS_DENIED) {
         Log("Resolution change permission denied");
      } else {
         Log("Resolution change failed: %d", err);
      }
      return -1;
   }
   return MKSIFGetJobIndex(job);
}

Bool MKSInterface_SetViewClip(MKSInterface *mks, int32 x, int32 y, int32 width,
                              int32 height)
{
   if (Vmdb_BeginTransaction(mks->ctx) < 0) {
      return FALSE;
   }
   Bool ok = Vmdb_SetInt(mks->ctx, "view/clip/x", x) >= 0 &&
             Vmdb_SetInt(mks->ctx, "view/clip/y", y) >= 0 &&
             Vmdb_SetInt(mks->ctx, "view/clip/width", width) >= 0 &&
             Vmdb_SetInt(mks->ctx, "view/clip/height", height) >= 0;
   if (!ok) {
      Vmdb_EndTransaction(mks->ctx, FALSE);
      return FALSE;
   }
   return Vmdb_EndTransaction(mks->ctx, TRUE) >= 0;
}

Bool MKSInterface_SetView(MKSInterface *mks, int32 view)
{
   VmdbError err = Vmdb_BeginTransaction(mks->ctx);
   if (err >= 0) {
      err = Vmdb_SetInt(mks->ctx, "view/val", view);
   }
   int32 *copy = NULL;
   if (err >= 0) {
      if (mks->queued) {
         copy = static_cast<int32 *>(malloc(sizeof *copy));
         VERIFY(copy != NULL);
         *copy = view;
         mks->pendingViews->insert(copy);
         err = Vmdb_EndTransactionWithData(mks->ctx, TRUE, copy);
      } else {
         err = Vmdb_EndTransaction(mks->ctx, TRUE);
      }
   }
   if (!Vmdb_NotInTransaction(mks->ctx)) {
      Vmdb_EndTransaction(mks->ctx, FALSE);
   }
   if (err < 0) {
      if (copy != NULL) {
         mks->pendingViews->erase(copy);
      }
      free(copy);
      return FALSE;
   }
   return TRUE;
}

Bool MKSInterface_SendCtrlAltDel(MKSInterface *mks)
{
   if (Vmdb_BeginTransaction(mks->ctx) < 0) {
      return FALSE;
   }
   if (Vmdb_SetInt(mks->ctx, "keyEvent/modifiers/", 3) < 0 ||
       Vmdb_SetInt(mks->ctx, "keyEvent/scancode/", 0x153) < 0) {
      Vmdb_EndTransaction(mks->ctx, FALSE);
      return FALSE;
   }
   // The commit's own result is not consulted: the keys were handed over.
   Vmdb_EndTransaction(mks->ctx, TRUE);
   return TRUE;
}

} // extern "C"
