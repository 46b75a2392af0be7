// The roaming half of the VM manager: powering a VM on with its roaming cache brought in
// line with its policy first, the questions after an open that failed for a roaming
// reason (a corrupt cache, a session of another host, a cache conflict) with the repair
// each answer asks for, and the question that closes a roaming VM. Every step returns at
// once; what follows travels in the bound slots. A slot bound to a VM dies with the VM,
// so a step that finishes after its VM was closed does nothing.
#include <stdlib.h>
#include <unistd.h>

#include <sigc++/adaptors/track_obj.h>

#include <typeinfo>

#include "cuiDlg.h"
#include "cuiDlgCloseRoamingVM.h"
#include "cuiError.h"
#include "cuiPolicyState.h"
#include "cuiProgress.h"
#include "cuiText.h"
#include "cuiVM.h"
#include "cuiVMEditable.h"
#include "log.h"
#include "msg.h"
#include "snapshotRoaming.h"
#include "vmMgr.h"

namespace lumet {
namespace common {

namespace {

// An error message in a dialog manager (its title empty).
void
ShowError(cui::DlgMgr *dlgMgr, const utf::string &text)
{
   // Without a dialog manager the text goes to the log, so callers may pass whatever a question's
   // GetDlgMgr() gives them.
   if (dlgMgr == nullptr) {
      Log("lumet::common::VMMgr: %s\n", text.c_str());
      return;
   }
   cui::DlgChoice *dlg = dlgMgr->NewQuestion(
      utf::string(), text, {cui::GetLocalString(MSGID(button.ok) "_OK")}, 0, 2);
   if (dlg != nullptr) {
      dlgMgr->AddManagedDlg(dlg);
   }
}

// The message text of a snapshot error, as the user reads it.
utf::string
SnapshotMessage(SnapshotError e)
{
   // The message is heap text that this function owns: it is copied into the result before it is
   // freed, and a null message becomes an empty string.
   char *text = Msg_GetStringSafe(Snapshot_Err2MsgString(e));
   utf::string s = text != nullptr ? text : "";
   free(text);
   return s;
}

// The date of the master's last full synchronisation, empty without one (logged with
// who asked when it cannot be read).
utf::string
LastFullSynchText(const utf::string &path, const char *who)
{
   // A failed read is logged but is no error for the caller: the date stays empty, and the two
   // questions that use it then choose their wording without a date.
   char *date = nullptr;
   SnapshotError e = Snapshot_GetLastFullSynchTime(path.c_str(), nullptr, &date);
   if (!Snapshot_IsSuccess(e)) {
      Log("lumet::VMMgr::common::%s: problem getting last full synch time: %s.\n", who,
          Snapshot_Err2String(e));
   }
   utf::string text = date != nullptr ? date : "";
   free(date);
   return text;
}

// The configuration the VM runs: its shadow's while it runs from the roaming cache (its
// parent is the master), else its own.
utf::string
RunningConfigOf(cui::VM *vm)
{
   utf::string path = vm->GetConfigPath();
   RoamingVMCache *cache = nullptr;
   // The master's path is replaced only when the cache can be initialised, names a shadow
   // configuration and that file exists on disk. In every other case the VM's own configuration
   // path is returned.
   if (Snapshot_IsSuccess(Snapshot_InitRoamingVMCache(path.c_str(), FALSE, &cache)) &&
       cache != nullptr) {
      char *shadow = Snapshot_GetShadowConfigFile(cache);
      if (shadow != nullptr && access(shadow, F_OK) == 0) {
         path = shadow;
      }
      // The shadow's name has been copied into path by now, so both the string and the cache can
      // be released.
      free(shadow);
   }
   Snapshot_FreeRoamingVMCache(cache);
   return path;
}

// The slot, made empty when the VM goes.
cui::EmptySlot
WithVM(cui::VM *vm, const cui::EmptySlot &slot)
{
   // A VM pointer that is merely bound as an argument is not tracked by sigc++, so the slot would
   // still run with a dangling pointer once the VM had gone. track_obj ties the slot to the VM's
   // life; wrap each continuation that binds a VM pointer this way.
   return cui::EmptySlot(sigc::track_obj(slot, *vm));
}

} // namespace

// ---- Powering on --------------------------------------------------------------------

void
VMMgr::StartVM(cui::VM *vm, const cui::AbortSlot &aborted)
{
   if (vm == nullptr) {
      // The first argument of an abort slot tells a cancellation (true) from a failure (false).
      // This is a failure, so it carries a message.
      cui::RunSlot(aborted, false,
                 cui::Error(cui::GetLocalString(MSGID(lumet.common.vmMgr.noVM)
                                                "There is no virtual machine to power on.")));
      return;
   }
   // The power-on is built once, before the cases are told apart. Each branch below either runs it
   // at once or hands it on as the continuation of a longer chain.
   cui::EmptySlot powerOn =
      sigc::bind(sigc::mem_fun(*vm, &cui::VM::SetPowerState), cui::power::STATE_ON,
                 cui::power::OPTION_ORDINARY, aborted, cui::EmptySlot());

   if (vm->GetConnection() != nullptr) {
      // A server's VM: its cache and policy files are the server's, not reachable here.
      powerOn();
      return;
   }
   cui::policy::PolicyState *policy = vm->GetPolicyState();
   if (policy == nullptr) {
      Log("lumet::common::VMMgr::StartVM: %s has no policy state; powering it on as an "
          "ordinary virtual machine.\n",
          vm->GetConfigPath().c_str());
      powerOn();
      return;
   }
   // From here two facts decide: whether the policy wants a cache, and whether the VM roams
   // already. Where they agree the VM is powered on, after a recovery if one is needed. Where they
   // differ the setting is changed first, and that start ends as cancelled with a request to
   // restart.
   bool cache = policy->GetRoamingVMCache();

   if (!vm->IsRoaming()) {
      if (policy->IsManagedVM() && policy->IsPocketQuv() && cache) {
         // The chain is built from its last step back: background sync is switched on, then the
         // cache, then OnStartVMEnableRoamingVMDone tells the user. Each step is the next slot of
         // the one before, so a failed save goes to aborted and the later steps do not run.
         cui::EmptySlot enabled = WithVM(
            vm, sigc::bind(sigc::mem_fun(*this, &VMMgr::OnStartVMEnableRoamingVMDone), vm, aborted));
         cui::EmptySlot setCache = WithVM(
            vm, sigc::bind(sigc::mem_fun(*this, &VMMgr::SetRoamingVMCache), vm, true, aborted,
                           enabled));
         SetRoamingVMBackgroundSync(vm, true, aborted, setCache);
      } else {
         powerOn();
      }
      return;
   }

   if (cache) {
      // The cache is wanted and present. Only a VM that needs recovery goes through the commit,
      // which gets powerOn as its continuation; otherwise nothing has to be brought in line.
      if (vm->IsRoamingRecoveryNeeded()) {
         policy->CommitRoamingVMCache(vm, aborted, powerOn, false, true, true);
      } else {
         powerOn();
      }
      return;
   }

   // From here the VM still roams although its policy no longer wants a cache. With a session of
   // this host, background sync is turned off first and the cache is then committed by
   // OnStartVMSetBackgroundSyncDone.
   if (vm->HasRoamingVMSessionOfThisHost()) {
      SetRoamingVMBackgroundSync(
         vm, false, aborted,
         WithVM(vm, sigc::bind(sigc::mem_fun(*this, &VMMgr::OnStartVMSetBackgroundSyncDone), vm,
                               aborted, powerOn)));
      return;
   }

   // No session: the pending disks are merged into the master first.
   vmdbLayout::rpc::Cmd cmd =
      vm->GetRpcMgr().NewCmd(vm->GetVMPath() + "cmd/##/", "combineRoamingVMPendingDisks");
   // The merge runs as a command of its own, so it is given to the progress manager before it is
   // invoked.
   GetProgressMgr().Watch(cmd, utf::string(), vm->GetDlgMgr());
   // Again built backwards. The order at run time is: merge the pending disks, turn background
   // sync off, then OnStartVMCommitCacheDone. No CommitRoamingVMCache call is made on this route,
   // unlike the one for a session of this host.
   cui::EmptySlot committed = WithVM(
      vm, sigc::bind(sigc::mem_fun(*this, &VMMgr::OnStartVMCommitCacheDone), vm, aborted,
                     powerOn));
   cui::EmptySlot syncOff = WithVM(
      vm, sigc::bind(sigc::mem_fun(*this, &VMMgr::SetRoamingVMBackgroundSync), vm, false,
                     aborted, committed));
   // Only a merge that succeeded goes on to syncOff. A failed one reports its database error as a
   // failure, and the roaming settings stay as they were.
   InvokeCmdWrapper(
      cmd, [syncOff](const vmdbLayout::rpc::Cmd &) { cui::RunSlot(syncOff); },
      [aborted](const vmdb::Error &e) { cui::RunSlot(aborted, false, e); });
   // The running command is the RPC layer's to keep until it has ended.
   cmd.reset();
}

namespace {

// One roaming setting of vm (cache: "roamingVM.enabled", else background sync) set to
// on and saved, then next; a setting that holds already is not saved again.
void
SetRoamingVMSetting(cui::VM *vm, bool cache, bool on, const cui::AbortSlot &aborted,
                    const cui::EmptySlot &next)
{
   // Held by a shared pointer because Save answers through callbacks, which may come after this
   // function has returned. Both callbacks reach the object through release.
   auto editable = std::make_shared<cui::VMEditableVM>(vm);
   editable->Load();
   // The value is compared after Load, so it is the loaded setting that decides. With background
   // sync already off, a request to turn it off goes straight to next without a save.
   bool now = cache ? editable->GetRoamingVMEnabled() : editable->GetRoamingVMBackgroundSync();
   if (now == on) {
      // Already so: nothing is written again.
      cui::RunSlot(next);
      return;
   }
   if (cache) {
      editable->SetRoamingVMEnabled(on);
   } else {
      editable->SetRoamingVMBackgroundSync(on);
   }
   // The editable lives until its save has ended, then goes from the main loop.
   auto release = [editable]() mutable {
      // The posted function holds a reference of its own, so the editable is not destroyed
      // underneath the save callback that is still running.
      cui::PostToMainLoop([editable]() mutable { editable.reset(); });
   };
   // Exactly one way on is meant for each outcome: a failed or cancelled save passes its flag and
   // error to aborted unchanged, a finished one runs next. Each releases the editable only after
   // its slot has run.
   editable->Save(
      [aborted, release](bool cancelled, const cui::Error &e) mutable {
         cui::RunSlot(aborted, cancelled, e);
         release();
      },
      [next, release]() mutable {
         cui::RunSlot(next);
         release();
      });
}

} // namespace

// The two setters differ only in the flag they pass to SetRoamingVMSetting: false selects
// background sync here, true selects the cache below. Their parameter order lets StartVM bind them
// as steps of a chain.
void
VMMgr::SetRoamingVMBackgroundSync(cui::VM *vm, bool on, const AbortSlot &aborted,
                                  const EmptySlot &next)
{
   SetRoamingVMSetting(vm, false, on, aborted, next);
}

void
VMMgr::SetRoamingVMCache(cui::VM *vm, bool on, const AbortSlot &aborted, const EmptySlot &next)
{
   SetRoamingVMSetting(vm, true, on, aborted, next);
}

// Last step of switching the cache on. The new setting calls for a restart, so this start does not
// go on to power the VM on.
void
VMMgr::OnStartVMEnableRoamingVMDone(cui::VM *vm, const AbortSlot &aborted)
{
   if (cui::DlgMgr *d = vm->GetDlgMgr()) {
      d->NewInfo(cui::GetLocalString(MSGID(lumet.common.vmMgr.enableRoamingVMCache)
                                     "Caching has been enabled for this Diroru Quv. You "
                                     "must restart."),
                 utf::string());
   }
   // The flag is true and the error text empty: the start ends as a cancellation, not as a failure
   // with a message. This happens even when there was no dialog manager to show the notice in.
   cui::RunSlot(aborted, true, cui::Error(utf::string()));
}

// Runs once background sync is off and commits the cache of this host's session. The VM pointer is
// bound into the next step too, so that step is wrapped by WithVM again; the wrapping of this one
// does not cover it.
void
VMMgr::OnStartVMSetBackgroundSyncDone(cui::VM *vm, const AbortSlot &aborted,
                                      const EmptySlot &powerOn)
{
   cui::policy::PolicyState *policy = vm->GetPolicyState();
   cui::EmptySlot done = WithVM(
      vm, sigc::bind(sigc::mem_fun(*this, &VMMgr::OnStartVMCommitCacheDone), vm, aborted,
                     powerOn));
   policy->CommitRoamingVMCache(vm, aborted, done, false, false, true);
}

// Both routes that switch caching off meet here, one after a commit and one after the merge of
// pending disks. Like its counterpart for switching on, it informs the user and ends the start as
// cancelled.
void
VMMgr::OnStartVMCommitCacheDone(cui::VM *vm, const AbortSlot &aborted, const EmptySlot &)
{
   // The call works on the parent of the configuration it is given. While the VM runs from its
   // cache, that has to be the shadow's configuration, whose parent is the master, and
   // RunningConfigOf picks it.
   Snapshot_SetRoamingVMInParent(RunningConfigOf(vm).c_str(), FALSE);
   if (cui::DlgMgr *d = vm->GetDlgMgr()) {
      d->NewInfo(cui::GetLocalString(MSGID(lumet.common.vmMgr.disableRoamingVMCache)
                                     "Caching has been disabled for this Diroru Quv. You "
                                     "must restart."),
                 utf::string());
   }
   cui::RunSlot(aborted, true, cui::Error(utf::string()));
}

// ---- Roaming errors of an open --------------------------------------------------------

bool
VMMgr::HandleIfRoamingVMError(const cui::Error &error, const utf::string &path,
                              cui::DlgMgr *dlgMgr, const cui::EmptySlot &retry)
{
   // Most open errors are no VM-database errors: those simply are not ours.
   const auto *db = dynamic_cast<const vmdb::Error *>(&error);
   // A false result leaves the error with the caller, who must still report it. True means that it
   // was taken over here, by a question or by a retry.
   if (db == nullptr) {
      return false;
   }
   // Whatever is thrown while the error is handled, including from a retry that runs inside this
   // call, is logged and turned into a false result.
   try {
      const vmdb::Error &e = *db;
      switch (e.RetCode()) {
      case VMDB_E_ROAMING_CACHE_CORRUPT:
      case VMDB_E_ROAMING_SESSION:
         if (dlgMgr == nullptr) {
            // Nowhere to ask: the caller reports the error itself.
            return false;
         }
         // Both cases only put a question and return. The sessions are discarded and the open
         // retried later, from the handler of the reply.
         if (e.RetCode() == VMDB_E_ROAMING_CACHE_CORRUPT) {
            AskAboutRoamingVMRepair(path, dlgMgr, retry);
         } else {
            AskAboutRoamingVMSessionConflict(path, dlgMgr, retry);
         }
         return true;
      case VMDB_E_ROAMING_CACHE_CONFLICT: {
         // A cache conflict is settled without asking: the VM gets another shadow directory and
         // the open is retried at once. If the change fails, retrying would meet the same
         // directory, so the error goes back to the caller.
         SnapshotError s = Snapshot_ChangeShadowDirectory(path.c_str());
         if (!Snapshot_IsSuccess(s)) {
            Log("LumetApp::OpenVMAborted: failed to change cache directory after roaming VM "
                "corrupt error: %s.\n",
                Snapshot_Err2String(s));
            return false;
         }
         cui::RunSlot(retry);
         return true;
      }
      default:
         return false;
      }
   } catch (const std::exception &x) {
      Log("lumet::common::VMMgr::HandleIfRoamingVMError: %s\n", x.what());
   } catch (...) {
      Log("lumet::common::VMMgr::HandleIfRoamingVMError: unknown exception\n");
   }
   return false;
}

// Warns of the work that a repair loses and offers it. Nothing is changed on disk here;
// OnRepairDialogReplied does that when the user agrees.
void
VMMgr::AskAboutRoamingVMRepair(const utf::string &path, cui::DlgMgr *dlgMgr,
                               const cui::EmptySlot &retry)
{
   utf::string date = LastFullSynchText(path, "AskAboutRoamingVMRepair");
   utf::string text =
      date.empty()
         ? cui::GetLocalString(
              MSGID(lumet.common.vmMgr.roamingVM.repairWithoutDate)
              "This virtual machine cannot be opened and may be corrupted.\n\nAn attempt can "
              "be made to repair the virtual machine, but that will result in the permanent "
              "loss of all work you've done in this virtual machine since your last "
              "synchronization.\n\nDo you wish to attempt to repair this virtual machine?")
         : cui::Format(
              MSGID(lumet.common.vmMgr.roamingVM.repairWithDate)
              "This virtual machine cannot be opened and may be corrupted.\n\nAn attempt can "
              "be made to repair the virtual machine, but that will result in the permanent "
              "loss of all work you've done in this virtual machine since %s.\n\nDo you wish "
              "to attempt to repair this virtual machine?",
              date);
   // The order of the buttons matters: the reply handler takes choice 0, the first label, as the
   // consent to repair. Any other choice leaves the VM alone.
   cui::DlgChoice *q = dlgMgr->NewQuestion(utf::string(), text,
                                           {utf::string(kRepairButton), utf::string(kOkButton)}, 1, 2);
   if (q == nullptr) {
      return;
   }
   // The path and the retry travel in the bound slot, since this function has returned by the time
   // the user answers. The handler is connected before the dialog is handed to its manager.
   q->replied.connect(
      sigc::bind(sigc::mem_fun(*this, &VMMgr::OnRepairDialogReplied), q, path, retry));
   dlgMgr->AddManagedDlg(q);
}

// Explains that another host holds the session and offers to go on from the last synchronisation.
// The text is put together from two parts, each with its own fallback: the host may be unknown
// while the date is known, and the other way round.
void
VMMgr::AskAboutRoamingVMSessionConflict(const utf::string &path, cui::DlgMgr *dlgMgr,
                                        const cui::EmptySlot &retry)
{
   utf::string host;
   RoamingVMConflict *list = nullptr;
   SnapshotError e = Snapshot_GetConflicts(path.c_str(), &list);
   if (Snapshot_IsSuccess(e) && list != nullptr) {
      // Only the first conflict in the list is named. Its host name is copied before the list is
      // freed below; a missing name leaves host empty, like a failed query.
      host = list->hostName != nullptr ? list->hostName : "";
   } else {
      Log("lumet::VMMgr::common::AskAboutRoamingVMSessionConfict: problem getting "
          "conflicts: %s.\n",
          Snapshot_Err2String(e));
   }
   Snapshot_FreeConflicts(list);

   // The host is passed twice because the text names it twice. A translation that follows this
   // message has to keep both places.
   utf::string part1 =
      host.empty()
         ? cui::GetLocalString(MSGID(lumet.common.vmMgr.roamingVM.sessionMissing.part1WithoutHost)
                               "This virtual machine is currently in use on another host and "
                               "cannot be used from this machine. Return to the other host and "
                               "synchronize this virtual machine.\n\n")
         : cui::Format(MSGID(lumet.common.vmMgr.roamingVM.sessionMissing.part1WithHost)
                       "This virtual machine is currently in use on %s and cannot be used "
                       "from this machine. Return to %s and synchronize this virtual "
                       "machine.\n\n",
                       host, host);
   utf::string date = LastFullSynchText(path, "AskAboutRoamingVMSessionConfict");
   utf::string part2 =
      date.empty()
         ? cui::GetLocalString(
              MSGID(lumet.common.vmMgr.roamingVM.sessionMissingPart2WithoutDate)
              "If you must use this virtual machine immediately, it is possible to run from "
              "your last synchronization, but that will result in the permanent loss of all "
              "work you've done in this virtual machine since your last synchronization.\n\n"
              "To avoid this situation in the future, always synchronize your virtual machine "
              "before moving to a new computer.")
         : cui::Format(
              MSGID(lumet.common.vmMgr.roamingVM.sessionMissingPart2WithDate)
              "If you must use this virtual machine immediately, it is possible to run from "
              "your last synchronization, but that will result in the permanent loss of all "
              "work you've done in this virtual machine since %s.\n\nTo avoid this situation "
              "in the future, always synchronize your virtual machine before moving to a new "
              "computer.",
              date);
   // As in the repair question, the label that discards data comes first and is choice 0 for
   // OnDiscardDialogReplied.
   cui::DlgChoice *q = dlgMgr->NewQuestion(utf::string(), part1 + part2,
                                           {utf::string(kDiscardButton), utf::string(kOkButton)}, 1, 2);
   if (q == nullptr) {
      return;
   }
   q->replied.connect(
      sigc::bind(sigc::mem_fun(*this, &VMMgr::OnDiscardDialogReplied), q, path, retry));
   dlgMgr->AddManagedDlg(q);
}

namespace {

// The retry once the question has gone: its going is its closed notice, and the open
// follows from the main loop after it.
void
RetryWhenClosed(cui::DlgChoice *question, const cui::EmptySlot &retry)
{
   // The slot is copied into both functions by value. The question is being destroyed when the
   // first one runs, and the reference passed in may be long gone by then.
   cui::EmptySlot r = retry;
   question->destroyed.connect([r] { cui::PostToMainLoop([r] { cui::RunSlot(r); }); });
}

} // namespace

// Repairs in two steps, discarding all sessions and then changing the shadow directory, and
// schedules the retry only if both succeed. Every outcome ends the dialog, so a failure is shown
// in a new message, not in the question itself.
cui::Dlg::RepliedAction
VMMgr::OnRepairDialogReplied(cui::DlgChoice *question, const utf::string &path,
                             const EmptySlot &retry)
{
   if (question->GetChoice() != 0) {
      return cui::Dlg::REPLIED_END;
   }
   SnapshotError e = Snapshot_DiscardAllSessions(path.c_str());
   if (!Snapshot_IsSuccess(e)) {
      Log("lumet::common::VMMgr::OnRepairDialogReplied: error discarding roaming VM "
          "sessions: %s.\n",
          Snapshot_Err2String(e));
      ShowError(question->GetDlgMgr(),
                cui::Format(MSGID(lumet.common.vmMgr.repairRoamingVMSessionsFailed1)
                            "Failed to repair virtual machine: %s",
                            SnapshotMessage(e)));
      return cui::Dlg::REPLIED_END;
   }
   // Reached only after the sessions are gone, so a failure here does not bring them back. The
   // user gets the error and the open is not retried.
   e = Snapshot_ChangeShadowDirectory(path.c_str());
   if (!Snapshot_IsSuccess(e)) {
      Log("lumet::common::VMMgr::OnRepairDialogReplied: error changing shador directory: "
          "%s.\n",
          Snapshot_Err2String(e));
      ShowError(question->GetDlgMgr(),
                cui::Format(MSGID(lumet.common.vmMgr.repairRoamingVMSessionsFailed2)
                            "Failed to repair virtual machine: %s",
                            SnapshotMessage(e)));
      return cui::Dlg::REPLIED_END;
   }
   // The retry is only registered here and runs after the question has closed. The speed test is
   // therefore set to be skipped before the open starts again, although that line comes second.
   RetryWhenClosed(question, retry);
   SetSkipSpeedTest();
   return cui::Dlg::REPLIED_END;
}

// The shorter sibling of the repair: the sessions are discarded, but the shadow directory stays as
// it is, because the cache was not reported as corrupt.
cui::Dlg::RepliedAction
VMMgr::OnDiscardDialogReplied(cui::DlgChoice *question, const utf::string &path,
                              const EmptySlot &retry)
{
   if (question->GetChoice() != 0) {
      return cui::Dlg::REPLIED_END;
   }
   SnapshotError e = Snapshot_DiscardAllSessions(path.c_str());
   if (!Snapshot_IsSuccess(e)) {
      Log("lumet::common::VMMgr::OnDiscardDialogReplied: error discarding roaming VM "
          "sessions: %s.\n",
          Snapshot_Err2String(e));
      ShowError(question->GetDlgMgr(),
                cui::Format(MSGID(lumet.common.vmMgr.discardRoamingVMSessionsFailed)
                            "Failed to discard existing session: %s",
                            SnapshotMessage(e)));
      return cui::Dlg::REPLIED_END;
   }
   // As after a repair, the open waits until the question has gone. On failure the function has
   // returned above, so no retry is left pending.
   RetryWhenClosed(question, retry);
   SetSkipSpeedTest();
   return cui::Dlg::REPLIED_END;
}

// ---- Closing -------------------------------------------------------------------------

void
VMMgr::ConfirmCloseRoamingVM(cui::DlgMgr *dlgMgr, bool closing, const AbortSlot &aborted,
                             const CloseChoiceSlot &choice)
{
   // A missing dialog manager and a dialog that could not be made both give null and are treated
   // alike below.
   cui::DlgCloseRoamingVM *dlg = dlgMgr != nullptr ? dlgMgr->NewCloseRoamingVM(closing) : nullptr;
   if (dlg == nullptr) {
      // Nobody can be asked: the close is cancelled, from the main loop.
      AbortSlot a = aborted;
      // Posting the cancellation keeps it from running inside the caller's own call, so the caller
      // sees an answer that arrives later, as it would from a dialog. The slot is copied because
      // the reference does not last until then.
      cui::PostToMainLoop([a] { cui::Cancel(a); });
      return;
   }
   // One of two slots answers: confirming goes through OnCloseRoamingVMConfirmed, which reads the
   // choices from the dialog, and cancelling goes directly to aborted.
   dlg->confirmed.connect(
      sigc::bind(sigc::mem_fun(*this, &VMMgr::OnCloseRoamingVMConfirmed), dlg, choice));
   dlg->cancelled.connect(sigc::bind(sigc::ptr_fun(&cui::Cancel), aborted));
}

void
VMMgr::OnCloseRoamingVMConfirmed(cui::DlgCloseRoamingVM *dlg, const CloseChoiceSlot &choice)
{
   // Both values are read from the dialog before the slot is run, so the slot does not depend on
   // the dialog still being there. Note the order of its arguments: the session operation first,
   // then the power operation.
   int power = dlg->GetPowerOp();
   int session = dlg->GetSessionOp();
   if (choice && !choice.blocked()) {
      choice(session, power);
   }
}

} // namespace common
} // namespace lumet
