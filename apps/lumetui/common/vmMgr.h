/*
 * lumet::common::VMMgr: the GUI's VM manager over the UI classes' cui::VMMgr. It adds
 * the product's own work around the base's open, start and close of VMs: the steps of
 * a local open (the discarded sessions of a roaming VM, the roaming-VM speed test, the
 * managed-VM disk-space question, the version and team checks), the power-on of
 * roaming VMs with their cache settings, the VM-database commands in a VM's "cmd/##"
 * array, the questions that repair a roaming VM after a failed open, the question put
 * when a roaming VM is closed, and the managed-VM steps.
 *
 * Every operation returns at once and ends later, from the GTK main loop, in exactly one
 * of the caller's slots: an aborted slot (cancelled, error), where cancelled is true when
 * the user declined or a step ended the operation after telling the user why; an opened
 * slot for opens; a continuation without arguments for success. An empty or blocked
 * slot is skipped. Each step binds the next into the continuation it hands on, so a
 * chain runs across dialogs with nothing kept here; the one state that outlives an
 * operation is the speed-test waiver, set by a repair or a run from the last
 * synchronisation and kept for the rest of the process.
 *
 * A platform derives its manager from this one and makes its VM objects (NewVM).
 */
#ifndef LUMET_COMMON_VM_MGR_H
#define LUMET_COMMON_VM_MGR_H

#include <sigc++/sigc++.h>

#include <memory>

#include "cuiDlg.h"
#include "cuiDlgAuth.h"
#include "cuiError.h"
#include "cuiSlots.h"
#include "cuiText.h"
#include "cuiVM.h"
#include "utfString.h"
#include "vmdbRpc.h"

struct DictionaryFileBytes;

namespace cui {
class Cnx;
class DlgMgr;
class DlgCloseRoamingVM;
} // namespace cui

namespace lumet {
namespace common {

class VMMgr : public cui::VMMgr {
public:
   using OpenedSlot = cui::VMMgr::OpenedSlot;
   using AbortSlot = cui::AbortSlot;
   using EmptySlot = cui::EmptySlot;
   // A command's endings: the finished command, or the VM database's error.
   using CmdDoneSlot = sigc::slot<void, const vmdbLayout::rpc::Cmd &>;
   using CmdAbortSlot = sigc::slot<void, const vmdb::Error &>;
   // The close question's answer: session operation (1 commit, 2 discard, else keep),
   // then power operation (0 power off, else suspend).
   using CloseChoiceSlot = sigc::slot<void, int /*sessionOp*/, int /*powerOp*/>;

   explicit VMMgr(vmdb::Ctx &ctx);
   ~VMMgr() override;

   /* ---- opening VMs (vmMgrOpen.cc) -------------------------------------------------- */

   using cui::VMMgr::OpenVM;
   // The local open: discarded sessions of a roaming VM, the speed test, the disk-space
   // question, the base's open, the version and team checks.
   void OpenVM(const utf::string &path, cui::DlgMgr *dlgMgr, const OpenedSlot &opened,
               const AbortSlot &aborted);
   void OpenVM(const utf::string &path, const utf::string &secondPath, cui::DlgMgr *dlgMgr,
               const OpenedSlot &opened, const AbortSlot &aborted);
   // The remote open over an established connection: the base's open, then the version
   // and team checks; none of the local steps.
   void OpenVM(cui::Cnx *cnx, const utf::string &path, const utf::string &secondPath,
               cui::DlgMgr *dlgMgr, const OpenedSlot &opened, const AbortSlot &aborted) override;
   void OpenVM(cui::Cnx *cnx, const utf::string &path, cui::DlgMgr *dlgMgr,
               const OpenedSlot &opened, const AbortSlot &aborted) override;

   void RoamingVMSpeedTest(const utf::string &path, cui::DlgMgr *dlgMgr,
                           const EmptySlot &continuation, const AbortSlot &aborted);
   void CheckForDiskSpace(const utf::string &path, cui::DlgMgr *dlgMgr,
                          const EmptySlot &continuation, const AbortSlot &aborted);
   // The last step of every open; refuses a VM by throwing a cui::Error.
   void FinishOpenVM(cui::VM *vm, bool flag, const OpenedSlot &opened, const AbortSlot &aborted);

   // The speed-test waiver: once set, no VM of this process is speed-tested again.
   bool GetSkipSpeedTest() const { return skipSpeedTest_; }
   void SetSkipSpeedTest() { skipSpeedTest_ = true; }

   /* ---- powering a VM on (vmMgrRoaming.cc) ------------------------------------------- */

   void StartVM(cui::VM *vm, const AbortSlot &aborted);
   void SetRoamingVMBackgroundSync(cui::VM *vm, bool on, const AbortSlot &aborted,
                                   const EmptySlot &continuation);
   void SetRoamingVMCache(cui::VM *vm, bool on, const AbortSlot &aborted,
                          const EmptySlot &continuation);
   void OnStartVMEnableRoamingVMDone(cui::VM *vm, const AbortSlot &aborted);
   void OnStartVMSetBackgroundSyncDone(cui::VM *vm, const AbortSlot &aborted,
                                       const EmptySlot &powerOn);
   void OnStartVMCommitCacheDone(cui::VM *vm, const AbortSlot &aborted,
                                 const EmptySlot &powerOn);

   /* ---- commands (vmMgrCmd.cc) ------------------------------------------------------ */

   // Runs cmd; exactly one of done and aborted runs later. The caller may drop its
   // reference to cmd at once.
   void InvokeCmdWrapper(const vmdbLayout::rpc::Cmd &cmd, const CmdDoneSlot &done,
                         const CmdAbortSlot &aborted);
   void CmdDoneWrapper(const vmdbLayout::rpc::Cmd &cmd, const utf::string &path,
                       const CmdDoneSlot &done);
   void CmdAbortWrapper(vmdb::Error error, const utf::string &path, const CmdAbortSlot &aborted);
   // The replied handler of a step dialog's cancel: a disabled dialog ignores it (1);
   // otherwise the continuation runs and the dialog ends (2).
   cui::Dlg::RepliedAction HandleCancel(cui::Dlg *dlg, const EmptySlot &continuation);

   /* ---- roaming-VM errors after an open (vmMgrRoaming.cc) --------------------------- */

   // true when the manager took the error over (a question shows, or retry ran).
   bool HandleIfRoamingVMError(const cui::Error &error, const utf::string &path,
                               cui::DlgMgr *dlgMgr, const EmptySlot &retry);
   void AskAboutRoamingVMRepair(const utf::string &path, cui::DlgMgr *dlgMgr,
                                const EmptySlot &retry);
   void AskAboutRoamingVMSessionConflict(const utf::string &path, cui::DlgMgr *dlgMgr,
                                         const EmptySlot &retry);
   cui::Dlg::RepliedAction OnRepairDialogReplied(cui::DlgChoice *question,
                                                 const utf::string &path,
                                                 const EmptySlot &retry);
   cui::Dlg::RepliedAction OnDiscardDialogReplied(cui::DlgChoice *question,
                                                  const utf::string &path,
                                                  const EmptySlot &retry);

   /* ---- closing a roaming VM (vmMgrRoaming.cc) -------------------------------------- */

   void ConfirmCloseRoamingVM(cui::DlgMgr *dlgMgr, bool closing, const AbortSlot &aborted,
                              const CloseChoiceSlot &choice);
   void OnCloseRoamingVMConfirmed(cui::DlgCloseRoamingVM *dlg, const CloseChoiceSlot &choice);

   /* ---- managed VMs ----------------------------------------------------------------- */

   // A managed VM's own end-user agreement; here accepted at once, a platform shows it.
   virtual void ShowCustomEULA(const utf::string &text, const utf::string &cfgPath,
                               EmptySlot accepted, AbortSlot aborted);

   /* ---- managed-VM steps (vmMgrManaged.cc, vmMgrManagedPassword.cc) ------------------ */

   // The step the VM process named: set-up, unlock, update or hot fix; any other step
   // goes to the base with the continuations as they came.
   void OnManageVMDone(const vmdbLayout::rpc::Cmd &cmd, cui::DlgMgr *dlgMgr,
                       const ManageDoneSlot &done, const ManageAbortSlot &aborted) override;
   // No request protocol exists: the request is logged and next runs.
   void RequestHotfix(const utf::string &type, const utf::string &vmPath,
                      const EmptySlot &next);
   void OnManageVMFollowOnCmdSuccess(cui::Dlg *dlg, const EmptySlot &done);
   void OnManageVMFollowOnCmdFailure(const vmdb::Error &err, const utf::string &vmPath,
                                     cui::Dlg *dlg, cui::DlgMgr *dlgMgr, const EmptySlot &done,
                                     const AbortSlot &aborted);
   void ClearPassword(cui::Dlg *dlg);

   void HandleMVMSetup(vmdbLayout::rpc::Cmd cmd, cui::DlgMgr *dlgMgr, const EmptySlot &done,
                       const AbortSlot &aborted);
   cui::Dlg::RepliedAction SetupMVMOnAuthenticateReplied(cui::DlgAuthenticate *dlg,
                                                         const utf::string &vmPath,
                                                         cui::DlgMgr *dlgMgr,
                                                         const EmptySlot &done,
                                                         const AbortSlot &aborted);
   cui::DlgAuthenticate *NewAuthenticate(cui::DlgMgr *dlgMgr, const utf::string &vmPath,
                                         cui::DlgAuthenticate::Type type,
                                         const utf::string &prompt, const utf::string &title);
   void PopulateADDefaults(const utf::string &vmPath, cui::Dlg *dlg);

   void HandleMVMUnlock(vmdbLayout::rpc::Cmd cmd, cui::DlgMgr *dlgMgr, const EmptySlot &done,
                        const AbortSlot &aborted);
   cui::Dlg::RepliedAction UnlockMVMOnAuthenticateReplied(cui::DlgAuthenticate *dlg,
                                                          const utf::string &vmPath,
                                                          cui::DlgMgr *dlgMgr,
                                                          const EmptySlot &done,
                                                          const AbortSlot &aborted);

   void HandleMVMUpdate(vmdbLayout::rpc::Cmd cmd, cui::DlgMgr *dlgMgr, const EmptySlot &done,
                        const AbortSlot &aborted);
   cui::Dlg::RepliedAction UpdateMVMOnAuthenticateReplied(cui::DlgAuthenticate *dlg,
                                                          const utf::string &vmPath,
                                                          cui::DlgMgr *dlgMgr,
                                                          const EmptySlot &done,
                                                          const AbortSlot &aborted);
   cui::Dlg::RepliedAction OnUpdateMVMAddPassword(cui::DlgActivate *dlg,
                                                  const utf::string &vmPath,
                                                  cui::DlgMgr *dlgMgr, const EmptySlot &done,
                                                  const AbortSlot &aborted);
   cui::DlgActivate *NewActivate(cui::DlgMgr *dlgMgr, const utf::string &vmPath,
                                 cui::DlgActivate::Type type, const utf::string &text,
                                 const utf::string &title);
   cui::Dlg::RepliedAction UpgradeMVMOnAuthenticateReplied(cui::DlgAuthenticate *dlg,
                                                           const utf::string &vmPath,
                                                           cui::DlgMgr *dlgMgr,
                                                           const EmptySlot &done,
                                                           const AbortSlot &aborted);
   void UpgradeMVMOnAuthenticateDone(const vmdbLayout::rpc::Cmd &finished, utf::string vmPath,
                                     cui::DlgAuthenticate *dlg, const EmptySlot &done,
                                     const AbortSlot &aborted);

   void AskFirstTimePW(const utf::string &vmPath, cui::DlgMgr *dlgMgr, const EmptySlot &done,
                       const AbortSlot &aborted);
   cui::Dlg::RepliedAction OnFirstTimePWReplied(cui::DlgAuthenticate *dlg,
                                                const utf::string &vmPath,
                                                const EmptySlot &done, const AbortSlot &aborted);
   void OnFirstTimePWDone(const vmdbLayout::rpc::Cmd &finished, const utf::string &vmPath,
                          cui::Dlg *dlg, const EmptySlot &done, const AbortSlot &aborted);
   void OnFirstTimePWAborted(const cui::Error &err, cui::Dlg *dlg);

   void ChangePassword(const utf::string &vmPath, cui::Dlg *stepDlg, const AbortSlot &aborted);
   // The user's own change of an open managed VM's password (the application menu's
   // Change Password): the dialog on dlgMgr, then the one "changePwd" command with the
   // account the policy last authenticated (ad: it holds a user and a domain).
   void ChangePassword(const utf::string &vmPath, cui::DlgMgr *dlgMgr, bool ad,
                       const utf::string &user, const utf::string &domain,
                       const EmptySlot &done, const AbortSlot &aborted);
   bool TakeMatchingPasswords(cui::DlgChangePassword *cp, utf::string *oldPwd,
                              utf::string *newPwd);
   cui::Dlg::RepliedAction OnChangePasswordReplied(cui::DlgChangePassword *cp,
                                                   const utf::string &vmPath,
                                                   cui::Dlg *stepDlg,
                                                   const AbortSlot &aborted);
   void OnChangePasswordDone(cui::Dlg *cp, cui::Dlg *stepDlg, const utf::string &newPassword);
   void OnChangePasswordAborted(const cui::Error &err, cui::Dlg *cp);

   // The caller's opened slot behind the managed-VM stage (cui::VMMgr::ManageVM): a
   // managed VM reaches opened once its steps are done; a step that fails or is
   // cancelled closes the VM again and ends the open through aborted.
   OpenedSlot ManagedOpened(cui::DlgMgr *dlgMgr, const OpenedSlot &opened,
                            const AbortSlot &aborted);
   // What every open hands the base as its opened slot: the managed-VM stage, then
   // FinishOpenVM, then the caller's opened.
   OpenedSlot FinishedOpen(cui::DlgMgr *dlgMgr, const OpenedSlot &opened,
                           const AbortSlot &aborted);

   // The custom agreement of the VM at vmPath, when its policy has one, then accepted.
   void HandleCustomEula(const utf::string &vmPath, const EmptySlot &accepted,
                         const AbortSlot &aborted);

protected:
   cui::VM *NewVM(vmdb::Ctx &ctx, const utf::string &vmPath, const utf::string &cfgPath,
                  const utf::string &cnxPath) override = 0;

private:
   bool skipSpeedTest_ = false;

   // The local open once the configuration's bytes (its to free) are back from their read.
   void OpenReadVM(DictionaryFileBytes *bytes, const utf::string &path,
                   const utf::string &secondPath, cui::DlgMgr *dlgMgr, const OpenedSlot &opened,
                   const AbortSlot &aborted);

   // The managed-VM steps' own helpers.
   struct AuthStep {
      const char *name;        // the command
      const char *firstKey;    // its first argument, or null
      const char *firstValue;
      const char *prefix;      // where the credentials go
   };
   static const AuthStep kSetupStep, kUnlockStep, kUpdateStep;
   void OpenAuthStep(const AuthStep &step, cui::DlgMgr *dlgMgr, const utf::string &vmPath,
                     cui::DlgAuthenticate::Type type, const EmptySlot &done,
                     const AbortSlot &aborted);
   cui::Dlg::RepliedAction OnAuthenticateReplied(const AuthStep &step,
                                                 cui::DlgAuthenticate *dlg,
                                                 const utf::string &vmPath,
                                                 cui::DlgMgr *dlgMgr, const EmptySlot &done,
                                                 const AbortSlot &aborted);
   // A step command under the VM's "cmd/##", run with the two follow-on continuations.
   vmdbLayout::rpc::Cmd NewStepCmd(const utf::string &vmPath, const utf::string &name);
   // The password-change step command; the old password is wiped once it is in it.
   vmdbLayout::rpc::Cmd NewChangePwdCmd(const utf::string &vmPath, utf::string *oldPwd,
                                        const utf::string &newPwd, bool ad,
                                        const utf::string &user, const utf::string &domain);
   void RunStepCmd(const vmdbLayout::rpc::Cmd &cmd, const utf::string &vmPath, cui::Dlg *dlg,
                   cui::DlgMgr *dlgMgr, const EmptySlot &done, const AbortSlot &aborted);
   void WatchCmd(const vmdbLayout::rpc::Cmd &cmd, cui::DlgMgr *dlgMgr);
   // An error dialog in dlgMgr; closed runs, from the main loop, once it has gone.
   void ShowMVMError(cui::DlgMgr *dlgMgr, const utf::string &text, const EmptySlot &closed);
   std::unique_ptr<vmdbLayout::rpc::Mgr> stepRpc_;
};

// The button labels of the manager's questions (their text is the localised literal),
// made when the program starts.
extern const cui::LocalizedString kRequestHFButton;
extern const cui::LocalizedString kReenterPasswordButton;
extern const cui::LocalizedString kOkButton;
extern const cui::LocalizedString kCancelButton;
extern const cui::LocalizedString kDiscardButton;
extern const cui::LocalizedString kRepairButton;

} // namespace common
} // namespace lumet

#endif
