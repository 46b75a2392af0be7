// Opening VMs: the steps before the base's open of a local VM and the checks after every
// open. The chain is bound innermost first and started at its outer end; a step that asks
// the user ends, and the answer resumes the chain.
#include "vmMgr.h"

#include <pthread.h>
#include <signal.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "cuiConfirm.h"
#include "cuiText.h"
#include "dictionary.h"
#include "log.h"
#include "msg.h"
#include "policy.h"
#include "preference.h"
#include "quv.h"
#include "snapshotError.h"
#include "snapshotRoaming.h"

namespace lumet {
namespace common {

namespace {

// The oldest configuration version the GUI opens.
const char kMinConfigVersion[] = "7";

void
Ask(cui::DlgMgr *dlgMgr, const utf::string &text, const cui::EmptySlot &continuation,
    const cui::AbortSlot &aborted)
{
   // The confirmation owns itself; its answer resumes or cancels the chain.
   auto *q = new cui::Confirm(utf::string(), dlgMgr, text, cui::Confirm::YES_NO(), 0, 0);
   cui::EmptySlot yes = continuation;
   q->confirmed.connect([yes] {
      if (yes && !yes.blocked()) {
         yes();
      }
   });
   q->cancelled.connect(cui::MakeCancelSlot(aborted));
   q->Invoke();
}

/*
 * The configuration's read before the open, off the main loop: a file on a source that
 * stalls (a hung network share, a file system that never answers) holds the worker, not
 * the window. The worker only reads, as the dictionary's loaders read (bounded, without
 * waiting on a FIFO or a device), and touches no shared state of the core: the checks'
 * messages and the parse run when the bytes are back on the main loop.
 */
struct ConfigRead {
   std::string path;
   DictionaryFileBytes *bytes = nullptr;
   // Made, run and dropped on the main loop only; empty once its manager has gone.
   sigc::slot<void, DictionaryFileBytes *> resume;
};

void
ConfigReadDone(ConfigRead *job)
{
   std::unique_ptr<ConfigRead> held(job);
   if (held->resume && !held->resume.blocked()) {
      held->resume(held->bytes);
   } else {
      Dictionary_FreeFileBytes(held->bytes);
   }
}

void
ReadConfigOffMainLoop(const utf::string &path,
                      const sigc::slot<void, DictionaryFileBytes *> &resume)
{
   auto *job = new ConfigRead;
   job->path = path;
   job->resume = resume;
   /*
    * The worker takes no signal, so that the main loop sees every one (an interrupt
    * that asks the program to quit); it inherits the mask it is started with.
    */
   auto read = [job] {
      job->bytes = Dictionary_ReadFileBytes(job->path.c_str());
      // The job is the main loop's from here on.
      cui::PostToMainLoop([job] { ConfigReadDone(job); });
   };
   sigset_t all, old;
   sigfillset(&all);
   pthread_sigmask(SIG_SETMASK, &all, &old);
   bool started = true;
   try {
      // Never joined: a read that never ends must not hold the program's end.
      std::thread(read).detach();
   } catch (const std::system_error &) {
      started = false;
   }
   pthread_sigmask(SIG_SETMASK, &old, nullptr);
   if (!started) {
      // No thread to be had: the read the open always made, here.
      read();
   }
}

} // namespace

void
VMMgr::OpenVM(const utf::string &path, cui::DlgMgr *dlgMgr, const OpenedSlot &opened,
              const AbortSlot &aborted)
{
   OpenVM(path, utf::string(), dlgMgr, opened, aborted);
}

void
VMMgr::OpenVM(const utf::string &path, const utf::string &secondPath, cui::DlgMgr *dlgMgr,
              const OpenedSlot &opened, const AbortSlot &aborted)
{
   ReadConfigOffMainLoop(path, sigc::bind(sigc::mem_fun(*this, &VMMgr::OpenReadVM), path,
                                          secondPath, dlgMgr, opened, aborted));
}

void
VMMgr::OpenReadVM(DictionaryFileBytes *bytes, const utf::string &path,
                  const utf::string &secondPath, cui::DlgMgr *dlgMgr, const OpenedSlot &opened,
                  const AbortSlot &aborted)
{
   std::unique_ptr<DictionaryFileBytes, void (*)(DictionaryFileBytes *)>
      held(bytes, &Dictionary_FreeFileBytes);
   /*
    * A file that cannot be a configuration (a FIFO, a device, a huge file, a link to one)
    * is refused with the reason before anything else reads it. A name that is not there
    * is the open's to report, as it always was.
    */
   if (Dictionary_FileBytesStatError(bytes) == 0 && !Dictionary_CheckFileBytes(bytes)) {
      const char *why = Msg_GetMessagesAndReset();
      cui::Error e(cui::SanitizeMessage(why != nullptr ? why : "", true));
      if (aborted && !aborted.blocked()) {
         aborted(false, e);
      }
      return;
   }
   bool roaming = Snapshot_IsRoamingVMBytes(bytes);
   held.reset();
   if (roaming) {
      SnapshotError err = Snapshot_DeleteDiscardedSessions(path.c_str());
      if (!Snapshot_IsSuccess(err)) {
         Log("lumet::VMMgr::common::OpenVM: failed call to delete discarded sessions: %s.\n",
             Snapshot_Err2String(err));
         char *why = Msg_GetStringSafe(Snapshot_Err2MsgString(err));
         cui::Error e(cui::Format(MSGID(lumet.common.discardFailed)
                                  "An error was encountered while attempting to check for "
                                  "and delete previously discarded sessions: %s",
                                  why != nullptr ? why : ""));
         free(why);
         if (aborted && !aborted.blocked()) {
            aborted(false, e);
         }
         return;
      }
   }

   OpenedSlot finish = FinishedOpen(dlgMgr, opened, aborted);
   // The base's own two-path open, reached past this class's overloads.
   void (cui::VMMgr::*baseOpen)(const utf::string &, const utf::string &, bool, cui::DlgMgr *,
                                const OpenedSlot &, const AbortSlot &) = &cui::VMMgr::OpenVM;
   EmptySlot open = sigc::bind(sigc::mem_fun(*static_cast<cui::VMMgr *>(this), baseOpen), path,
                               secondPath, true, dlgMgr, finish, aborted);
   EmptySlot disk =
      sigc::bind(sigc::mem_fun(*this, &VMMgr::CheckForDiskSpace), path, dlgMgr, open, aborted);
   if (!roaming) {
      // A VM that is not roaming is always fast enough; its test would read the file again.
      disk();
      return;
   }
   EmptySlot speed =
      sigc::bind(sigc::mem_fun(*this, &VMMgr::RoamingVMSpeedTest), path, dlgMgr, disk, aborted);
   speed();
}

void
VMMgr::OpenVM(cui::Cnx *cnx, const utf::string &path, const utf::string &secondPath,
              cui::DlgMgr *dlgMgr, const OpenedSlot &opened, const AbortSlot &aborted)
{
   cui::VMMgr::OpenVM(cnx, path, secondPath, dlgMgr,
                      FinishedOpen(dlgMgr, opened, aborted), aborted);
}

void
VMMgr::OpenVM(cui::Cnx *cnx, const utf::string &path, cui::DlgMgr *dlgMgr,
              const OpenedSlot &opened, const AbortSlot &aborted)
{
   cui::VMMgr::OpenVM(cnx, path, dlgMgr,
                      FinishedOpen(dlgMgr, opened, aborted), aborted);
}

VMMgr::OpenedSlot
VMMgr::FinishedOpen(cui::DlgMgr *dlgMgr, const OpenedSlot &opened, const AbortSlot &aborted)
{
   // The managed-VM steps come first: an encrypted configuration shows its version only
   // once they have unlocked it, and the checks of FinishOpenVM end every open.
   return ManagedOpened(
      dlgMgr, sigc::bind(sigc::mem_fun(*this, &VMMgr::FinishOpenVM), opened, aborted),
      aborted);
}

void
VMMgr::RoamingVMSpeedTest(const utf::string &path, cui::DlgMgr *dlgMgr,
                          const EmptySlot &continuation, const AbortSlot &aborted)
{
   // A VM that is not roaming is always fast enough.
   if (skipSpeedTest_ || Preference_GetBool(FALSE, "roamingVM.skipSpeedTest") ||
       Snapshot_IsFastEnoughForRoamingVM(path.c_str(), TRUE)) {
      if (continuation && !continuation.blocked()) {
         continuation();
      }
      return;
   }
   Ask(dlgMgr,
       cui::GetLocalString(
          MSGID(lumet.common.roamingVM.openSlow)
          "The Diroru Quv performance test currently rates this system configuration as "
          "unsatisfactory. Performance can vary based upon several factors including the "
          "availability of host PC resources, the speed/quality of the USB device, or host "
          "platform support for USB 2. If the host machine is busy, please free up "
          "additional resources by closing unused applications. Do you want to proceed?"),
       continuation, aborted);
}

void
VMMgr::CheckForDiskSpace(const utf::string &path, cui::DlgMgr *dlgMgr,
                         const EmptySlot &continuation, const AbortSlot &aborted)
{
   uint64 needed = 0;
   if (Quv_IsManagedVM(path.c_str()) && Policy_NeedToWarnAboutDiskSpace(path.c_str(), &needed)) {
      Ask(dlgMgr,
          cui::Format(MSGID(lumet.common.quv.setupSpaceWarn)
                      "You do not appear to have enough space to to setup your Quv. An "
                      "estimated %s of free space is necessary to guarantee successful setup "
                      "of your Quv (a failed setup attempt may be retried by running your Quv "
                      "again). Do you wish to proceed?",
                      cui::GetSizeText(needed)),
          continuation, aborted);
      return;
   }
   if (continuation && !continuation.blocked()) {
      continuation();
   }
}

void
VMMgr::FinishOpenVM(cui::VM *vm, bool flag, const OpenedSlot &opened, const AbortSlot &)
{
   // The version first: a VM both too old and in a team is told it is too old.
   if (vm->GetConfigVersion() < atoi(kMinConfigVersion) &&
       !Preference_GetBool(FALSE, "virtualHW.allowVeryOldVersion")) {
      throw cui::Error(cui::GetLocalString(
         MSGID(lumet.common.vmMgr.vmTooOld) "The virtual machine is too old. Only virtual "
                                            "machines created by Dovrane 4.x and 5.x, Tessaly "
                                            "Server 3.x, and Quv 1.x are supported"));
   }
   if (vm->GetInTeam()) {
      throw cui::Error(cui::GetLocalString(MSGID(lumet.common.vmMgr.teamMember)
                                           "The virtual machine is a member of a team"));
   }
   if (opened && !opened.blocked()) {
      opened(vm, flag);
   }
}

} // namespace common
} // namespace lumet
