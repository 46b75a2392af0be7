// The roaming half of a VM's policy: what the policy says of the roaming cache and of the
// session on exit, and the session's commit and discard. Those work on the master's and
// the shadow's files and may copy whole disks, so they run on a thread of their own; the
// thread touches nothing but the configuration path and the result, and the caller's
// slots run from the main loop.
#include <glib.h>
#include <strings.h>

#include <thread>

#include "cuiPolicyState.h"
#include "cuiText.h"
#include "cuiVM.h"
#include "log.h"
#include "quv.h"
#include "snapshotRoaming.h"

namespace cui {
namespace policy {

namespace {

struct SessionJob {
   std::string cfgPath;
   bool commit = true;
   bool endSession = false, full = false, policyFiles = false;
   SnapshotError result = {};
   // Touched on the main loop only.
   AbortSlot aborted;
   EmptySlot done;
};

SnapshotError
RunSessionJob(const SessionJob &job)
{
   RoamingVMCache *cache = nullptr;
   SnapshotError e = Snapshot_InitRoamingVMCache(job.cfgPath.c_str(), FALSE, &cache);
   if (!Snapshot_IsSuccess(e)) {
      return e;
   }
   if (cache == nullptr) {
      SnapshotError none = {};
      none.type = SNAPSHOT_ERROR_INVAL;
      return none;
   }
   // The shadow's place is checked against the master's (a plain VM needs no keys).
   e = UnlockRoamingVM(cache, NULL, NULL);
   if (!Snapshot_IsSuccess(e)) {
      Snapshot_FreeRoamingVMCache(cache);
      return e;
   }
   if (job.commit) {
      e = job.endSession ? RoamingVMCommitAndEndSession(cache, NULL, NULL)
                         : Snapshot_SessionCommitPartial(cache, job.full, NULL, NULL);
   } else {
      e = job.endSession ? RoamingVMDiscardSession(cache) : Snapshot_ResetRoamingVMCaches(cache);
   }
   Snapshot_FreeRoamingVMCache(cache);
   if (Snapshot_IsSuccess(e) && job.commit && job.policyFiles) {
      e = Snapshot_SessionCommitPolicyFiles(job.cfgPath.c_str());
   }
   return e;
}

gboolean
FinishSessionJob(gpointer data)
{
   auto *job = static_cast<SessionJob *>(data);
   if (Snapshot_IsSuccess(job->result)) {
      if (job->done && !job->done.blocked()) {
         job->done();
      }
   } else {
      Log("PolicyState: the roaming session's %s failed: %s.\n",
          job->commit ? "commit" : "discard", Snapshot_Err2String(job->result));
      if (job->aborted && !job->aborted.blocked()) {
         job->aborted(false, Error(GetLocalString(Snapshot_Err2MsgString(job->result))));
      }
   }
   delete job;
   return G_SOURCE_REMOVE;
}

void
StartSessionJob(SessionJob *job)
{
   if (job->cfgPath.empty()) {
      job->result.type = SNAPSHOT_ERROR_INVAL;
      g_idle_add(FinishSessionJob, job);
      return;
   }
   std::thread([job] {
      job->result = RunSessionJob(*job);
      // GLib's idle sources may be added from any thread.
      g_idle_add(FinishSessionJob, job);
   }).detach();
}

} // namespace

bool
PolicyState::GetRoamingVMCache() const
{
   if (!IsManagedVM()) {
      return true;
   }
   Bool use = TRUE;
   if (!QuvGetPolicyValue(cfgPath_.c_str(), "policySet.runtimePreferences.usePocketQuvCache",
                          &use, QUV_POLICY_BOOL)) {
      return true;
   }
   return use != FALSE;
}

int
PolicyState::GetPocketQuvSessionOp() const
{
   utf::string op = GetString("policySet/runtimePreferences/pocketQuvSessionOp");
   static const char *const kOps[] = {"user", "commit", "keep", "discard"};
   for (int i = 0; i < 4; i++) {
      if (strcasecmp(op.c_str(), kOps[i]) == 0) {
         return i;
      }
   }
   return 0;
}

void
PolicyState::CommitRoamingVMCache(VM *vm, const AbortSlot &aborted, const EmptySlot &done,
                                  bool endSession, bool full, bool policyFiles)
{
   auto *job = new SessionJob;
   job->cfgPath = vm != nullptr ? vm->GetConfigPath() : cfgPath_;
   job->commit = true;
   job->endSession = endSession;
   job->full = full;
   job->policyFiles = policyFiles;
   job->aborted = aborted;
   job->done = done;
   StartSessionJob(job);
}

void
PolicyState::DiscardRoamingVMCache(VM *vm, const AbortSlot &aborted, const EmptySlot &done,
                                   bool endSession, bool)
{
   auto *job = new SessionJob;
   job->cfgPath = vm != nullptr ? vm->GetConfigPath() : cfgPath_;
   job->commit = false;
   job->endSession = endSession;
   job->aborted = aborted;
   job->done = done;
   StartSessionJob(job);
}

} // namespace policy
} // namespace cui
