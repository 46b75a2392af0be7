/*
 * Public bridge operations: the host's adapters with the networks they are bridged to,
 * the default bridge, and moving one adapter to another network. A change takes the
 * database lock, restarts the bridge services it concerns and, when a later step fails,
 * undoes its mappings in reverse and starts again the bridges that were running.
 */
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "vnlInt.h"
#include "vnlOps.h"

namespace {

// Lists the host's adapters with their networks, reads or sets the default bridge and moves an
// adapter. The operations that return a truth value share one shape: gate, argument checks, work,
// and labels at the end that release what was taken. A network number is 0 to 255, or -1 for none,
// and a bridge service is restarted just for real networks. An adapter either has a mapping of its
// own or follows the default, and an undo has to restore which of the two it was, not merely the
// number. Changes write mappings first and restart services after them.
bool
IsNetwork(int32 v)
{
   return v >= 0 && v <= 255;
}

/* Starts a bridge again that a failed change had found running, with the mappings the
 * undo restored. */
void
RestartAfterUndo(const char *f, int32 vnet, bool wasRunning, const char *fmt)
{
   // The flag is filled in by the restart in the forward path. If the change failed before that
   // step it is still FALSE, and nothing is started here.
   if (!wasRunning || !IsNetwork(vnet)) return;
   Bool running, started;
   // The two results are dropped, and a failure is logged without stopping the undo. The format
   // passed in must take exactly one integer, the network number.
   if (!VNLRestartService(vnet, VNL_SVC_BRIDGE, &running, &started, TRUE)) {
      VNLLog(VNL_LOG_ERR, f, fmt, vnet);
   }
}

} // namespace

extern "C" {

// Fetches the host's linked list, copies the entries worth showing into one block and fills in
// each one's network. The caller's pointer is written on success alone, so after a failure it
// still holds what it held before.
Bool
VNL_GetHostAdapterList(uint32 version, VNL_HostAdapterList **out)
{
   static const char *F = "VNL_GetHostAdapterList";
   VNL_API_ENTER(F);
   Bool ret = FALSE;
   // Declared ahead of the first goto, because C++ does not let a jump enter the scope of a
   // variable past its initialisation.
   uint32 n = 0, count = 0;
   VNL_HostAdapter *host = NULL, *prev = NULL, *entries;
   VNL_HostAdapterList *list = NULL;
   if (!VNLOpsGate(F)) goto out;
   VNLLog(VNL_LOG_ARGS, F, "Arguments - v: %u, h: %p", version, (void *)out);
   if (out == NULL) {
      VNLLog(VNL_LOG_ERR, F, "Invalid argument - header: %p", (void *)out);
      goto out;
   }
   if (version != 1) {
      VNLLog(VNL_LOG_ERR, F, "Unsupported version number: %u", version);
      goto out;
   }
   if (!VNLCreateHostAdapList(&n, &host)) {
      VNLLog(VNL_LOG_ERR, F, "Error creating list of adapters on host");
      goto out;
   }
   VNLLog(VNL_LOG_INFO2, F, "Obtained non-contig list of %u adapters", n);
   // The header and every entry in one block, so the caller frees it with one call.
   list = (VNL_HostAdapterList *)calloc(1, sizeof *list + (size_t)n * sizeof(VNL_HostAdapter));
   // The block has room for all n adapters, though skipped ones leave part of it unused: with 5
   // adapters of which 2 are virtual, 3 entries are filled. It starts zeroed, so an empty list
   // already has a count of 0 and a null first entry.
   if (list == NULL) {
      VNLLog(VNL_LOG_ERR, F, "Error in allocating memory for VNL_HostAdapterList");
      goto freeHost;
   }
   list->version = 1;
   // The entries start right behind the header. Both structures hold pointers, so the end of the
   // header is suitably aligned for an entry.
   entries = (VNL_HostAdapter *)(list + 1);
   // The bound on count keeps the copy inside the block even if the chain were longer than n.
   for (VNL_HostAdapter *a = host; a != NULL && count < n; a = a->next) {
      VNLLog(VNL_LOG_INFO2, F, "Iterating adapter: %s", a->adapterName);
      // Compares four letters without regard to case, so both lanx0 and LANX8 are left out:
      // virtual adapters are not offered for bridging.
      if (strncasecmp(a->adapterName, "lanx", 4) == 0) {
         VNLLog(VNL_LOG_INFO2, F, "Skipping lanx virtual adapter: %s", a->adapterName);
         continue;
      }
      int32 v;
      // One adapter whose network cannot be read fails the whole call; a partial list would look
      // complete to the caller. The block is freed here because the label below frees the host's
      // list only.
      if (!VNLGetBridgeVnetForAdapter(a->adapterName, &v)) {
         VNLLog(VNL_LOG_ERR, F, "Failed to get the bridge mapping for host adapter: %s, aborting",
                a->adapterName);
         free(list);
         list = NULL;
         goto freeHost;
      }
      VNL_HostAdapter *e = &entries[count];
      *e = *a;
      // The structure copy brought along a link into the host's list, which is freed before
      // returning. It is cleared here and set again when the next entry is appended.
      e->next = NULL;
      e->netId.version = VNL_NETID_VERSION;
      e->netId.kind = VNL_NETID_KIND_VNET;
      e->netId.vnet = v;
      VNLLog(VNL_LOG_INFO2, F, "vnet: %d is bridged to host adapter: %s", v, e->adapterName);
      // Appending at the tail keeps the host's order; the first entry hangs on the header instead.
      if (prev != NULL) {
         prev->next = e;
      } else {
         list->first = e;
      }
      prev = e;
      count++;
   }
   list->count = count;
   {
      uint32 walked = 0;
      // The walk gives up one step past the expected count, so a looped chain ends too: with a
      // count of 3 it stops at 4 and the mismatch is reported.
      for (VNL_HostAdapter *e = list->first; e != NULL && walked <= count; e = e->next) walked++;
      if (walked != count) {
         VNLLog(VNL_LOG_ERR, F, "Something wrong with the list operations or count");
         free(list);
         list = NULL;
         goto freeHost;
      }
   }
   *out = list;
   ret = TRUE;
   VNLLog(VNL_LOG_OK, F, "Returning list of %u host adapters", count);
// Success falls through to here as well, since the returned block holds copies of the entries.
freeHost:
   VNLLog(VNL_LOG_INFO2, F, "Freeing non-contig list of adapters");
   VNLFreeHostAdapList(host);
out:
   VNL_API_EXIT(F);
   return ret;
}

void
VNL_FreeHostAdapterList(VNL_HostAdapterList *list)
{
   static const char *F = "VNL_FreeHostAdapterList";
   VNL_API_ENTER(F);
   // One call releases header and entries together, so pointers to single entries are invalid
   // afterwards. A null list is harmless to free.
   free(list);
   VNL_API_EXIT(F);
}

// The structure is both input and output: the caller sets the version beforehand, and kind and
// number are filled in on success.
Bool
VNL_GetBridgeDefaultNetwork(VNL_NetId *id)
{
   static const char *F = "VNL_GetBridgeDefaultNetwork";
   VNL_API_ENTER(F);
   Bool ret = FALSE;
   int32 v;
   if (!VNLOpsGate(F)) goto out;
   VNLLog(VNL_LOG_ARGS, F, "Arguments - n: %p", (void *)id);
   if (id == NULL) {
      VNLLog(VNL_LOG_ERR, F, "Invalid argument - netId: %p", (void *)id);
      goto out;
   }
   // Only the version is checked. The full validation would also test kind and number, which the
   // caller need not have set yet.
   if (id->version != VNL_NETID_VERSION) {
      VNLLog(VNL_LOG_ERR, F, "Unsupported version number: %u", id->version);
      goto out;
   }
   if (!VNLGetDefaultBridgeVnet(&v)) {
      VNLLog(VNL_LOG_ERR, F, "Failed to get value of default bridge");
      goto out;
   }
   id->kind = VNL_NETID_KIND_VNET;
   id->vnet = v;
   ret = TRUE;
out:
   VNL_API_EXIT(F);
   return ret;
}

// Switches the default between network 0 and none while the adapters that should not follow it
// stay where they are. It pins those first, then changes the default, then restarts the bridge of
// the old and of the new default where these are real networks.
Bool
VNL_SetBridgeDefaultNetwork(const VNL_NetId *id)
{
   static const char *F = "VNL_SetBridgeDefaultNetwork";
   VNL_API_ENTER(F);
   Bool ret = FALSE, oldRunning = FALSE, newRunning = FALSE, started;
   int32 cur = -1, keep = -1;
   uint32 n = 0;
   VNL_HostAdapter *list = NULL;
   std::vector<std::string> pinned;   // adapters that had no mapping of their own
   if (!VNLOpsGate(F)) goto out;
   VNLLog(VNL_LOG_ARGS, F, "Arguments - n: %p", (const void *)id);
   if (id == NULL || !VNLValidateNetIDStruct(id)) {
      VNLLog(VNL_LOG_ERR, F, "Invalid arguments - netId: %p", (const void *)id);
      goto out;
   }
   // The validation above lets through -1 to 255, but a default bridge can be network 0 or none.
   if (id->vnet != 0 && id->vnet != -1) {
      VNLLog(VNL_LOG_ERR, F, "Invalid vnet number for default bridge: %d", id->vnet);
      goto out;
   }
   if (!VNLGetDefaultBridgeVnet(&cur)) {
      VNLLog(VNL_LOG_ERR, F, "Failed to get value of default bridge");
      goto out;
   }
   // Returning before the lock also spares a running bridge a needless restart.
   if (cur == id->vnet) {
      VNLLog(VNL_LOG_INFO, F, "Current and requested values of DefaultBridgeVnet are same. Nothing to do");
      ret = TRUE;
      goto out;
   }
   if (!VNLNetCfgLockConfig()) goto out;
   // The adapters that keep their network: those of "no network" when lanx0 becomes the
   // default (pinned to -1, so they stay unbridged), those of lanx0 when it is cleared.
   keep = id->vnet == 0 ? -1 : 0;
   if (!VNLGetVnetBridge(keep, &n, &list)) {
      VNLLog(VNL_LOG_ERR, F, "Error creating list of adapters on host");
      goto unlock;
   }
   VNLLog(VNL_LOG_INFO2, F, "Obtained list of %u adapters", n);
   for (VNL_HostAdapter *a = list; a != NULL; a = a->next) {
      int32 was;
      // This has to be noted before the pinning below. Afterwards each of these adapters has a
      // mapping of its own, and the undo could not tell which ones had been following the default.
      if (!VNLNetCfgLookupVnetForHostAdapter(NULL, a->adapterName, &was)) pinned.push_back(a->adapterName);
   }
   // Pinning comes before the new default is stored: an adapter without a mapping would otherwise
   // follow the default to its new network at once.
   if (n > 0 && !VNLSetBridgeMappingForMultipleAdapters(keep, list)) {
      VNLLog(VNL_LOG_ERR, F, "Failed to set the bridge mappings, vnet: %d", id->vnet);
      goto cleanup;
   }
   if (!VNLSetDefaultBridgeVnet(id->vnet)) {
      VNLLog(VNL_LOG_INFO, F, "Failed to set value of default bridge: %d", id->vnet);
      goto cleanup;
   }
   // Going from 0 to -1 restarts the old network alone; going from -1 to 0 skips this step and
   // restarts the new one.
   if (IsNetwork(cur) && !VNLRestartService(cur, VNL_SVC_BRIDGE, &oldRunning, &started, FALSE)) {
      VNLLog(VNL_LOG_ERR, F, "Failed to restart bridge service on old default bridge: %d", cur);
      goto cleanup;
   }
   if (IsNetwork(id->vnet) && !VNLRestartService(id->vnet, VNL_SVC_BRIDGE, &newRunning, &started, FALSE)) {
      VNLLog(VNL_LOG_ERR, F, "Failed to restart bridge service on new default bridge: %d", id->vnet);
      goto cleanup;
   }
   ret = TRUE;
   goto unlock;
cleanup:
   // The old default comes back before the pins are removed, so an unpinned adapter follows the
   // right network straight away.
   if (!VNLSetDefaultBridgeVnet(cur)) {
      VNLLog(VNL_LOG_INFO, F, "Failed to restore value of default bridge: %d", cur);
   }
   // Back on the network they were taken from: the ones pinned here follow the default again.
   for (const std::string &a : pinned) {
      int32 was;
      // The failure may have come before an adapter was pinned, so a missing mapping is skipped
      // and not counted as an error.
      if (VNLNetCfgLookupVnetForHostAdapter(NULL, a.c_str(), &was) &&
          !VNLNetCfgRemoveHostAdapterMapping(NULL, a.c_str())) {
         VNLLog(VNL_LOG_ERR, F, "Failed to restore the bridge mappings for vnet: %d", keep);
      }
   }
   // Services come last in the undo, so that they start with the restored mappings.
   RestartAfterUndo(F, cur, oldRunning, "Failed to restart bridge service on old default bridge: %d during cleanup");
   RestartAfterUndo(F, id->vnet, newRunning, "Failed to restart bridge service on new default bridge: %d during cleanup");
unlock:
   VNLNetCfgUnlockConfig();
   VNLFreeHostAdapList(list);
out:
   VNL_API_EXIT(F);
   return ret;
}

// Moves one adapter to the destination, or to the default network when the destination is null.
// The source is optional too: when given, it must match the network the adapter is on now. An
// adapter already on the destination network is sent to the default, and the bridges concerned are
// restarted.
Bool
VNL_BridgeMoveAdapter(const VNL_HostAdapter *adapter, const VNL_NetId *src, const VNL_NetId *dest)
{
   static const char *F = "VNL_BridgeMoveAdapter";
   VNL_API_ENTER(F);
   Bool ret = FALSE, started, mapped = FALSE;
   Bool srcRunning = FALSE, destRunning = FALSE, defRunning = FALSE;
   int32 def = -1, to, from = -1, own;
   uint32 n = 0;
   VNL_HostAdapter *displaced = NULL;
   const char *name;
   if (!VNLOpsGate(F)) goto out;
   VNLLog(VNL_LOG_ARGS, F, "Arguments - a: %p, s: %p, d: %p", (const void *)adapter, (const void *)src,
          (const void *)dest);
   if (adapter == NULL) {
      VNLLog(VNL_LOG_ERR, F, "Invalid arguments - adapter: %p", (const void *)adapter);
      goto out;
   }
   if (adapter->version != 1) {
      VNLLog(VNL_LOG_ERR, F, "Unsupported adapter version: %u", adapter->version);
      goto out;
   }
   name = adapter->adapterName;
   // The name is a fixed array filled by the caller, so a terminator must be found within its 128
   // bytes before it is used as a string.
   if (memchr(name, '\0', sizeof adapter->adapterName) == NULL || name[0] == '\0') {
      VNLLog(VNL_LOG_ERR, F, "Invalid arguments - adapter: %p", (const void *)adapter);
      goto out;
   }
   if (!VNLGetDefaultBridgeVnet(&def)) {
      VNLLog(VNL_LOG_ERR, F, "Failed to get value of default bridge");
      goto out;
   }
   if (dest != NULL) {
      if (!VNLValidateNetIDStruct(dest)) {
         VNLLog(VNL_LOG_ERR, F, "Invalid destination network");
         goto out;
      }
      to = dest->vnet;
   } else {
      // The default may be -1, in which case the move leaves the adapter unbridged.
      to = def;
   }
   if (!VNLGetBridgeVnetForAdapter(name, &from)) {
      VNLLog(VNL_LOG_ERR, F, "Failed to get the bridge mapping for host adapter: %s, aborting", name);
      goto out;
   }
   // The current network alone does not show whether the adapter is mapped to it or just follows
   // the default, so this is remembered for the undo.
   mapped = VNLNetCfgLookupVnetForHostAdapter(NULL, name, &own);
   if (src != NULL) {
      if (!VNLValidateNetIDStruct(src)) {
         VNLLog(VNL_LOG_ERR, F, "Invalid source network");
         goto out;
      }
      VNLLog(VNL_LOG_INFO2, F, "Checking source vnet: %d to see if it is bridged to adapter: %s",
             src->vnet, name);
      // Catches a caller working from an outdated list, before the lock is taken or a mapping
      // changed.
      if (src->vnet != from) {
         VNLLog(VNL_LOG_ERR, F, "Souce vnet: %d is not bridged to specified host adapter: %s", src->vnet,
                name);
         goto out;
      }
   }
   VNLLog(VNL_LOG_INFO2, F, "SourceVnet: %d, DestinationVnet: %d", from, to);
   if (to == from) {
      VNLLog(VNL_LOG_INFO, F, "Host adapter: %s is already configured as bridge for vnet: %d", name, to);
      ret = TRUE;
      goto out;
   }
   // A network other than the default bridges one adapter: whoever it bridges now moves
   // to the default bridge.
   if (IsNetwork(to) && to != def) {
      // Collected before the new mapping is written. Later the list would include the moved
      // adapter itself, which would then be sent on to the default.
      if (!VNLGetVnetBridge(to, &n, &displaced)) {
         VNLLog(VNL_LOG_ERR, F, "Failed to get adapter bridged to vnet: %d", to);
         goto out;
      }
   }
   // No lock is held when this fails, so the jump goes past the unlock and just releases the list.
   if (!VNLNetCfgLockConfig()) goto freeList;
   if (!VNLSetBridgeMapping(name, to)) {
      VNLLog(VNL_LOG_ERR, F, "Unable to bridge host adapter: %s to vnet: %d", name, to);
      goto cleanup;
   }
   if (IsNetwork(to)) {
      if (n > 0 && !VNLSetBridgeMappingForMultipleAdapters(def, displaced)) {
         VNLLog(VNL_LOG_ERR, F, "Failed to move adapters from destination vnet to default bridge");
         goto cleanup;
      }
      if (!VNLRestartService(to, VNL_SVC_BRIDGE, &destRunning, &started, FALSE)) {
         VNLLog(VNL_LOG_ERR, F, "Failed to restart bridge service on destination vnet: %d", to);
         goto cleanup;
      }
      // Restarted here only if it is neither end of the move, so no bridge restarts twice. With
      // default 0, a move from 5 to 3 restarts 3, 0 and 5; a move from 0 to 3 restarts 3 here and
      // 0 below, as the source.
      if (IsNetwork(def) && def != to && def != from &&
          !VNLRestartService(def, VNL_SVC_BRIDGE, &defRunning, &started, FALSE)) {
         VNLLog(VNL_LOG_ERR, F, "Failed to restart bridge service on default bridge vnet: %d", def);
         goto cleanup;
      }
   }
   if (IsNetwork(from) && !VNLRestartService(from, VNL_SVC_BRIDGE, &srcRunning, &started, FALSE)) {
      VNLLog(VNL_LOG_ERR, F, "Failed to restart bridge service on source vnet: %d", from);
      goto cleanup;
   }
   ret = TRUE;
   goto unlock;
cleanup:
   // An adapter that followed the default goes back to following it, not pinned to it.
   if (!(mapped ? VNLSetBridgeMapping(name, from)
              : !VNLNetCfgLookupVnetForHostAdapter(NULL, name, &own) ||
                   VNLNetCfgRemoveHostAdapterMapping(NULL, name))) {
      VNLLog(VNL_LOG_ERR, F, "Unable to restore host adapter: %s to its previous vnet: %d", name, from);
   }
   // A plain mapping is enough for these: they were on a network other than the default, so they
   // had mappings of their own. If the failure came before they were moved, this writes the
   // network they are already on.
   if (n > 0 && !VNLSetBridgeMappingForMultipleAdapters(to, displaced)) {
      VNLLog(VNL_LOG_ERR, F, "Failed to move back adapters from default bridge to destination vnet");
   }
   // Flags of services that were not reached are still FALSE. When the default is also the source,
   // its state is in the source flag, so it is started once.
   RestartAfterUndo(F, from, srcRunning, "Failed to restart bridge service on source vnet: %d, during cleanup");
   RestartAfterUndo(F, to, destRunning, "Failed to restart bridge service on destination vnet: %d, during cleanup");
   RestartAfterUndo(F, def, defRunning,
                    "Failed to restart bridge service on default bridge vnet: %d, during cleanup");
// The labels release things in reverse: the lock first, then the list, then the log frame. A jump
// enters at the first one that applies to it.
unlock:
   VNLNetCfgUnlockConfig();
freeList:
   VNLFreeHostAdapList(displaced);
out:
   VNL_API_EXIT(F);
   return ret;
}

} // extern "C"
