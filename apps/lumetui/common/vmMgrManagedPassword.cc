/*
 * The managed-VM steps that set or change a password: the policy update (authenticate
 * under the old rules, or set up the password a new policy asks for), the legacy
 * upgrade, the first-time password of a VM of the older format, the password change a
 * policy asks for, and the custom agreement that follows a set-up. As in the other
 * steps, passwords go from the dialog's entries into the one command and are wiped.
 */
#include "vmMgr.h"

#include "cuiDlgAuth.h"
#include "cuiPolicyState.h"
#include "cuiText.h"
#include "cuiWeakPtr.h"
#include "log.h"
#include "msg.h"
#include "vmMgrManagedCmd.h"
#include "vmMgrManagedStep.h"

namespace lumet {
namespace common {

namespace {

using mvm::AbortNoDialog;
using mvm::DlgRef;
using mvm::Local;

} // namespace

// ---- policy update ----

void
VMMgr::HandleMVMUpdate(vmdbLayout::rpc::Cmd cmd, cui::DlgMgr *dlgMgr,
                       const cui::EmptySlot &done, const cui::AbortSlot &aborted)
{
   // The step name is set here rather than read, so mvm::Decide judges the two authentication
   // kinds as an update. The set-up, unlock and hot-fix fields are left at their defaults, as this
   // handler has no use for them.
   mvm::StepFields f;
   f.nextStep = "updateMVM";
   f.vmPath = mvm::StepVMPath(cmd);
   f.oldAuth = mvm::StepField(cmd, "nextStep/updateMVM/oldRuntimeAuth/");
   f.newAuth = mvm::StepField(cmd, "nextStep/updateMVM/newRuntimeAuth/");
   const utf::string vmPath = f.vmPath;
   mvm::Decision d = mvm::Decide(f);
   switch (d.handler) {
   case mvm::Handler::UPDATE_AUTH_AD:
      // Both authentication cases send the credentials the VM has now, below "oldRuntimeAuth/". A
      // directory account "x" goes out as "oldRuntimeAuth/" = "ad" with
      // "oldRuntimeAuth/ad/username/" = "x".
      OpenAuthStep(kUpdateStep, dlgMgr, vmPath, cui::DlgAuthenticate::TYPE_AD, done, aborted);
      return;
   case mvm::Handler::UPDATE_AUTH_PASSWORD:
      OpenAuthStep(kUpdateStep, dlgMgr, vmPath, cui::DlgAuthenticate::TYPE_PASSWORD, done,
                   aborted);
      return;
   case mvm::Handler::UPDATE_NONE: {
      // Nothing protects the VM before or after: the update needs no credentials.
      vmdbLayout::rpc::Cmd update = NewStepCmd(vmPath, "updateMVM");
      // Watching starts before the command is invoked, so its progress can be followed from the
      // start.
      WatchCmd(update, dlgMgr);
      InvokeCmdWrapper(
         update, [done](const vmdbLayout::rpc::Cmd &) { cui::RunSlot(done); },
         [aborted](const vmdb::Error &err) { cui::RunSlot(aborted, false, err); });
      return;
   }
   case mvm::Handler::UPDATE_NEW_PASSWORD: {
      cui::DlgActivate *dlg =
         NewActivate(dlgMgr, vmPath, cui::DlgActivate::TYPE_NEW_PASSWORD,
                     Local(MSGID(lumet.common.vmMgr.updateAddPass)
                           "Your Quv's authentication policy has changed. You must set up "
                           "your Quv with a password."),
                     Local(MSGID(lumet.common.vmMgr.updateDlgTitle) "Policy Update"));
      if (dlg == nullptr) {
         AbortNoDialog(aborted);
         return;
      }
      dlg->replied.connect([this, dlg, vmPath, dlgMgr, done, aborted] {
         return OnUpdateMVMAddPassword(dlg, vmPath, dlgMgr, done, aborted);
      });
      return;
   }
   case mvm::Handler::UPDATE_REFUSED:
      // A change of authentication type that Decide refuses ends the step with an error, not as
      // cancelled, because the user was asked nothing.
      cui::RunSlot(aborted, false,
                 cui::Error(Local(MSGID(lumet.common.vmMgr.handleMVMUpdate.oldActivationType)
                                  "This Quv instance is no longer valid because the type of "
                                  "authentication has changed.")));
      return;
   default:
      // Reached when Decide finds no update it can carry out. The log gets the reason Decide gave,
      // or a fixed text when there is none.
      Log("lumet::common::VMMgr::HandleMVMUpdate: %s.\n",
          d.why.empty() ? "no update step" : d.why.c_str());
      cui::RunSlot(aborted, false,
                 cui::Error(Local(MSGID(lumet.common.vmMgr.badStep)
                                  "The managed virtual machine asked for a step that cannot "
                                  "be taken.")));
      return;
   }
}

// The path parameter is unnamed because nothing is filled in for the VM, in contrast to
// NewAuthenticate. Null means no manager or no dialog, and the caller must end the step.
cui::DlgActivate *
VMMgr::NewActivate(cui::DlgMgr *dlgMgr, const utf::string &, cui::DlgActivate::Type type,
                   const utf::string &text, const utf::string &title)
{
   return dlgMgr != nullptr ? dlgMgr->NewActivate(type, text, title) : nullptr;
}

// Handles the answer to the new-password dialog. The entries must match and then pass the VM's
// strength rules before a command is made, so a password refused here does not enter the command
// tree. The early exits below wipe what they have read.
cui::Dlg::RepliedAction
VMMgr::OnUpdateMVMAddPassword(cui::DlgActivate *dlg, const utf::string &vmPath,
                              cui::DlgMgr *dlgMgr, const cui::EmptySlot &done,
                              const cui::AbortSlot &aborted)
{
   if (dlg->IsCancelled()) {
      return HandleCancel(dlg, [aborted] {
         cui::RunSlot(aborted, true,
                    cui::Error(Local(MSGID(lumet.common.vmMgr.needPass)
                                     "This Quv must be updated with a password before it may "
                                     "be used.")));
      });
   }
   utf::string password, confirmation;
   dlg->GetPasswords(password, confirmation);
   if (password != confirmation) {
      cui::WipeString(password);
      cui::WipeString(confirmation);
      // The message may be closed after the dialog has gone, so its closing slot holds the dialog
      // weakly. The dialog learns of the mismatch once the message is closed, and stays open
      // meanwhile.
      cui::WeakPtr<cui::DlgActivate> ref(dlg);
      ShowMVMError(dlg->GetDlgMgr(),
                   Local(MSGID(lumet.common.vmMgr.pwMismatch)
                         "New password and confirmation entries do not match."),
                   [ref] {
                      if (ref) {
                         ref.Get()->OnMismatch();
                      }
                   });
      return cui::Dlg::REPLIED_KEEP;
   }
   cui::WipeString(confirmation);
   try {
      // The check reports a refusal by throwing. VMDB_E_NEED_KEY means that the password breaks
      // the rules: the dialog stays and another can be typed. Another code says that the check
      // itself failed, and the step ends.
      cui::policy::PolicyState(GetCtx(), vmPath).CheckPasswordStrength(password);
   } catch (const vmdb::Error &e) {
      cui::WipeString(password);
      if (e.RetCode() == VMDB_E_NEED_KEY) {
         ShowMVMError(dlg->GetDlgMgr(), e.what(), cui::EmptySlot());
         return cui::Dlg::REPLIED_KEEP;
      }
      cui::RunSlot(aborted, false, vmdb::Error(e.RetCode(), e.what()));
      return cui::Dlg::REPLIED_END;
   }
   // The new password goes below "newRuntimeAuth/", the counterpart of the "oldRuntimeAuth/" used
   // when the VM is authenticated under its old rules.
   vmdbLayout::rpc::Cmd cmd = NewStepCmd(vmPath, "updateMVM");
   (*cmd)["newRuntimeAuth/"] = utf::string("password");
   (*cmd)["newRuntimeAuth/password/"] = password;
   cui::WipeString(password);
   RunStepCmd(cmd, vmPath, dlg, dlgMgr, done, aborted);
   return cui::Dlg::REPLIED_DISABLE;
}

// ---- legacy upgrade ----

cui::Dlg::RepliedAction
VMMgr::UpgradeMVMOnAuthenticateReplied(cui::DlgAuthenticate *dlg, const utf::string &vmPath,
                                       cui::DlgMgr *dlgMgr, const cui::EmptySlot &done,
                                       const cui::AbortSlot &aborted)
{
   if (dlg->IsCancelled()) {
      cui::RunSlot(aborted, true,
                 vmdb::Error(VMDB_E_CANCELLED,
                             Local(MSGID(lumet.common.vmMgr.needsQuvAuth)
                                   "This Quv requires authentication before it may be used.")));
      return cui::Dlg::REPLIED_END;
   }
   // The upgrade is sent as a set-up command with "upgrade" set to "1" and the action
   // "legacyAuthenticate". The typed password is sent as the current one, because it is what the
   // legacy VM is protected with today.
   vmdbLayout::rpc::Cmd cmd = NewStepCmd(vmPath, "setupMVM");
   utf::string password = dlg->GetPassword();
   (*cmd)["upgrade"] = utf::string("1");
   (*cmd)["action/"] = utf::string("legacyAuthenticate");
   (*cmd)["action/legacyAuthenticate/authType/"] = utf::string("password");
   (*cmd)["action/legacyAuthenticate/authType/password/currentPassword"] = password;
   cui::WipeString(password);
   WatchCmd(cmd, dlgMgr);
   DlgRef ref(dlg);
   // The failure side is the one the other steps share. That is how the first-time password is
   // reached: a VMDB_E_NEED_KEY failure whose policy state needs such a password replaces this
   // dialog with the one from AskFirstTimePW and passes done along.
   InvokeCmdWrapper(
      cmd,
      [this, vmPath, ref, done, aborted](const vmdbLayout::rpc::Cmd &finished) {
         UpgradeMVMOnAuthenticateDone(finished, vmPath,
                                      dynamic_cast<cui::DlgAuthenticate *>(ref.Get()), done,
                                      aborted);
      },
      [this, vmPath, ref, dlgMgr, done, aborted](const vmdb::Error &err) {
         OnManageVMFollowOnCmdFailure(err, vmPath, ref.Get(), dlgMgr, done, aborted);
      });
   return cui::Dlg::REPLIED_DISABLE;
}

// Deletes the dialog, if it still exists, and then runs done. When HandleMVMSetup started the
// upgrade, done is the continuation that shows the custom agreement, so the password dialog is
// gone by then.
void
VMMgr::UpgradeMVMOnAuthenticateDone(const vmdbLayout::rpc::Cmd &, utf::string,
                                    cui::DlgAuthenticate *dlg, const cui::EmptySlot &done,
                                    const cui::AbortSlot &)
{
   if (dlg != nullptr) {
      static_cast<cui::Dlg *>(dlg)->DeleteDlg();
   }
   cui::RunSlot(done);
}

// ---- first-time password ----

void
VMMgr::AskFirstTimePW(const utf::string &vmPath, cui::DlgMgr *dlgMgr,
                      const cui::EmptySlot &done, const cui::AbortSlot &aborted)
{
   // The dialog that led here has already been deleted by the failure handler, so a new one is
   // made in the manager it belonged to.
   cui::DlgAuthenticate *dlg =
      NewAuthenticate(dlgMgr, vmPath, cui::DlgAuthenticate::TYPE_PASSWORD,
                      Local(MSGID(lumet.common.vmMgr.enterQuvFirstPW)
                            "Please enter your Quv first time password."),
                      "");
   if (dlg == nullptr) {
      AbortNoDialog(aborted);
      return;
   }
   // The first-time password belongs to the set-up (the legacy upgrade) whose done
   // already shows the custom agreement first.
   dlg->replied.connect([this, dlg, vmPath, done, aborted] {
      return OnFirstTimePWReplied(dlg, vmPath, done, aborted);
   });
   // The explanation goes up after the dialog has its reply handler. Nothing hangs on its closing,
   // hence the empty slot: the step goes on from the dialog's answer.
   ShowMVMError(dlgMgr,
                Local(MSGID(lumet.common.needsFirstTimePW)
                      "You need to enter the first time password for this Quv instance."),
                cui::EmptySlot());
}

// Sends the upgrade again, now with two passwords: the current one, read from the VM's entry, and
// the first-time one the user typed. The action and keys match those of the plain legacy upgrade,
// with "firstTimePassword/" added.
cui::Dlg::RepliedAction
VMMgr::OnFirstTimePWReplied(cui::DlgAuthenticate *dlg, const utf::string &vmPath,
                            const cui::EmptySlot &done, const cui::AbortSlot &aborted)
{
   // The VM's current password waits in the VM's entry only for this answer: it goes,
   // here and (through the mirror) in the VM process, once read or declined; a refused
   // try has the VM put it back.
   utf::string legacyKey = vmPath + "mvm/policyEffect/legacyPassword";
   if (dlg->IsCancelled()) {
      GetCtx().Unset(legacyKey);
      cui::Cancel(aborted);
      return cui::Dlg::REPLIED_END;
   }
   // The value must be copied out before the Unset on the next line, which removes the key it is
   // read from.
   utf::string current = cui::policy::PolicyState(GetCtx(), vmPath).GetLegacyPassword();
   GetCtx().Unset(legacyKey);
   utf::string first = dlg->GetPassword();
   vmdbLayout::rpc::Cmd cmd = NewStepCmd(vmPath, "setupMVM");
   (*cmd)["upgrade/"] = utf::string("1");
   (*cmd)["action/"] = utf::string("legacyAuthenticate");
   (*cmd)["action/legacyAuthenticate/authType/"] = utf::string("password");
   (*cmd)["action/legacyAuthenticate/authType/password/currentPassword/"] = current;
   (*cmd)["action/legacyAuthenticate/authType/password/firstTimePassword/"] = first;
   cui::WipeString(current);
   cui::WipeString(first);
   DlgRef ref(dlg);
   cmd->completed.connect([this, vmPath, ref, done, aborted](const vmdbLayout::rpc::Cmd &c) {
      OnFirstTimePWDone(c, vmPath, ref.Get(), done, aborted);
   });
   // The failure slot is not given aborted: a refused password leaves the step open, and the
   // dialog takes another answer.
   cmd->aborted.connect([this, ref](const vmdb::Error &err) {
      OnFirstTimePWAborted(err, ref.Get());
   });
   // Both slots are connected before the command is invoked, so an ending that comes quickly still
   // finds its handler.
   cmd->Invoke();
   return cui::Dlg::REPLIED_DISABLE;
}

// The dialog goes first and done follows, the same order as in the shared success handler. The
// command and the path are not needed for this ending.
void
VMMgr::OnFirstTimePWDone(const vmdbLayout::rpc::Cmd &, const utf::string &, cui::Dlg *dlg,
                         const cui::EmptySlot &done, const cui::AbortSlot &)
{
   if (dlg != nullptr) {
      dlg->DeleteDlg();
   }
   cui::RunSlot(done);
}

void
VMMgr::OnFirstTimePWAborted(const cui::Error &err, cui::Dlg *dlg)
{
   if (dlg == nullptr) {
      return;
   }
   // The dialog stays disabled while the message is up and is enabled when the message closes. The
   // weak pointer covers a dialog that ends in between.
   DlgRef ref(dlg);
   ShowMVMError(dlg->GetDlgMgr(), err.what(), [ref] {
      if (ref) {
         ref.Get()->Reenable();
      }
   });
}

// ---- password change ----

void
VMMgr::ChangePassword(const utf::string &vmPath, cui::Dlg *stepDlg,
                      const cui::AbortSlot &aborted)
{
   // This form of the change belongs to a step that is already open, and its owner is found
   // through the step's dialog. If that dialog has gone there is no manager either, and the step
   // ends through AbortNoDialog.
   cui::DlgMgr *dlgMgr = stepDlg != nullptr ? stepDlg->GetDlgMgr() : nullptr;
   cui::DlgChangePassword *cp = dlgMgr != nullptr ? dlgMgr->NewChangePassword("") : nullptr;
   if (cp == nullptr) {
      // Without a change dialog the step cannot go on, so its own dialog is removed before aborted
      // runs.
      if (stepDlg != nullptr) {
         stepDlg->DeleteDlg();
      }
      AbortNoDialog(aborted);
      return;
   }
   // The step dialog can be ended while the user fills in the change dialog, so it is held weakly;
   // the reply handler and those after it accept null for it. The change dialog itself is captured
   // directly because the slot sits on its own signal.
   DlgRef step(stepDlg);
   cp->replied.connect([this, cp, vmPath, step, aborted] {
      return OnChangePasswordReplied(cp, vmPath, step.Get(), aborted);
   });
}

/*
 * The old and new passwords of a change dialog whose confirmation matches; otherwise the
 * mismatch is shown in the dialog, which stays for another try, and nothing is kept.
 */
bool
VMMgr::TakeMatchingPasswords(cui::DlgChangePassword *cp, utf::string *oldPwd,
                             utf::string *newPwd)
{
   *oldPwd = cp->GetOldPassword();
   *newPwd = cp->GetNewPassword();
   utf::string confirmation = cp->GetConfirmation();
   bool match = *newPwd == confirmation;
   cui::WipeString(confirmation);
   // On a match the two passwords stay in the caller's strings, and wiping them becomes the
   // caller's duty. Both pointers must be valid, as they are written without a test.
   if (match) {
      return true;
   }
   // After a mismatch the caller gets false and two wiped strings, so it has nothing left to clean
   // up and just keeps the dialog.
   cui::WipeString(*oldPwd);
   cui::WipeString(*newPwd);
   cui::WeakPtr<cui::DlgChangePassword> ref(cp);
   ShowMVMError(cp->GetDlgMgr(),
                Local(MSGID(lumet.common.vmMgr.changePassword.mismatch)
                      "New password and confirmation do not match."),
                [ref] {
                   if (ref) {
                      ref.Get()->OnMismatch();
                   }
                });
   return false;
}

// The change without a step dialog: the caller names the account, and done runs when the VM has
// taken the new password. With a false ad, the user and domain are not sent.
void
VMMgr::ChangePassword(const utf::string &vmPath, cui::DlgMgr *dlgMgr, bool ad,
                      const utf::string &user, const utf::string &domain,
                      const cui::EmptySlot &done, const cui::AbortSlot &aborted)
{
   cui::DlgChangePassword *cp = dlgMgr != nullptr ? dlgMgr->NewChangePassword("") : nullptr;
   if (cp == nullptr) {
      AbortNoDialog(aborted);
      return;
   }
   cp->replied.connect([this, cp, vmPath, ad, user, domain, done, aborted] {
      if (cp->IsCancelled()) {
         cui::Cancel(aborted);
         return cui::Dlg::REPLIED_END;
      }
      utf::string oldPwd, newPwd;
      if (!TakeMatchingPasswords(cp, &oldPwd, &newPwd)) {
         return cui::Dlg::REPLIED_KEEP;
      }
      try {
         cui::policy::PolicyState policy(GetCtx(), vmPath);
         // The VM's strength rules are applied here to a local password; for a directory account
         // this check is skipped.
         if (!ad) {
            policy.CheckPasswordStrength(newPwd);
         }
         // NewChangePwdCmd wipes the old password through the pointer but takes the new one as
         // const, so the new one is wiped on the next line.
         vmdbLayout::rpc::Cmd cmd = NewChangePwdCmd(vmPath, &oldPwd, newPwd, ad, user, domain);
         cui::WipeString(newPwd);
         cui::WeakPtr<cui::DlgChangePassword> ref(cp);
         cmd->completed.connect([ref, done](const vmdbLayout::rpc::Cmd &) {
            if (ref) {
               ref.Get()->DeleteDlg();
            }
            cui::RunSlot(done);
         });
         // A failed change does not run aborted. The message is shown and the change dialog
         // enabled, so the user can correct the entries or cancel.
         cmd->aborted.connect([this, ref](const vmdb::Error &err) {
            OnChangePasswordAborted(err, ref.Get());
         });
         cmd->Invoke();
         return cui::Dlg::REPLIED_DISABLE;
      } catch (const vmdb::Error &e) {
         // An exception can arrive before or after the old password was wiped in NewChangePwdCmd,
         // so both strings are wiped here whichever call threw.
         cui::WipeString(oldPwd);
         cui::WipeString(newPwd);
         // A password the rules refuse, or a VM that cannot take it now: said in the
         // dialog, which stays for another try.
         ShowMVMError(cp->GetDlgMgr(), e.what(), cui::EmptySlot());
         return cui::Dlg::REPLIED_KEEP;
      }
   });
}

// Builds the change command and hands it back without invoking it, so that the caller can connect
// its slots first. The old password comes by pointer to be wiped in place once the command holds
// it. A local change goes out with "ad" = "0" and empty "username" and "domain".
vmdbLayout::rpc::Cmd
VMMgr::NewChangePwdCmd(const utf::string &vmPath, utf::string *oldPwd,
                       const utf::string &newPwd, bool ad, const utf::string &user,
                       const utf::string &domain)
{
   vmdbLayout::rpc::Cmd cmd = NewStepCmd(vmPath, "changePwd");
   (*cmd)["oldPwd"] = *oldPwd;
   (*cmd)["newPwd"] = newPwd;
   cui::WipeString(*oldPwd);
   (*cmd)["ad"] = utf::string(ad ? "1" : "0");
   // A directory account names itself; a local one sends no names.
   (*cmd)["username"] = ad ? user : utf::string();
   (*cmd)["domain"] = ad ? domain : utf::string();
   return cmd;
}

cui::Dlg::RepliedAction
VMMgr::OnChangePasswordReplied(cui::DlgChangePassword *cp, const utf::string &vmPath,
                               cui::Dlg *stepDlg, const cui::AbortSlot &aborted)
{
   if (cp->IsCancelled()) {
      // Giving up the change gives up the step as well: without a new password its dialog would
      // only be refused again.
      if (stepDlg != nullptr) {
         stepDlg->DeleteDlg();
      }
      cui::Cancel(aborted);
      return cui::Dlg::REPLIED_END;
   }
   utf::string oldPwd, newPwd;
   if (!TakeMatchingPasswords(cp, &oldPwd, &newPwd)) {
      return cui::Dlg::REPLIED_KEEP;
   }
   try {
      cui::policy::PolicyState policy(GetCtx(), vmPath);
      // The step dialog tells which kind of account is meant. An authentication dialog of the
      // directory type gives a directory change with its user and domain; a password dialog, an
      // activation dialog or a dialog that has gone gives a local one.
      auto *auth = dynamic_cast<cui::DlgAuthenticate *>(stepDlg);
      bool ad = auth != nullptr && auth->GetType() == cui::DlgAuthenticate::TYPE_AD;
      utf::string user, password, domain;
      if (ad) {
         auth->GetADCredentials(user, password, domain);
         // The account's password in the step dialog is not sent.
         cui::WipeString(password);
      }
      vmdbLayout::rpc::Cmd cmd = NewChangePwdCmd(vmPath, &oldPwd, newPwd, ad, user, domain);
      if (!ad) {
         policy.CheckPasswordStrength(newPwd);
      }
      cui::WeakPtr<cui::DlgChangePassword> ref(cp);
      DlgRef step(stepDlg);
      // The new password waits for the step dialog in the one continuation that hands it
      // over; it is wiped there.
      auto fresh = std::make_shared<utf::string>(newPwd);
      cui::WipeString(newPwd);
      cmd->completed.connect([this, ref, step, fresh](const vmdbLayout::rpc::Cmd &) {
         OnChangePasswordDone(ref.Get(), step.Get(), *fresh);
         cui::WipeString(*fresh);
      });
      // A failed change has no use for the waiting password, so it is wiped before the message is
      // shown. The next try reads the entries again.
      cmd->aborted.connect([this, ref, fresh](const vmdb::Error &err) {
         cui::WipeString(*fresh);
         OnChangePasswordAborted(err, ref.Get());
      });
      cmd->Invoke();
      return cui::Dlg::REPLIED_DISABLE;
   } catch (const vmdb::Error &e) {
      cui::WipeString(oldPwd);
      cui::WipeString(newPwd);
      // VMDB_E_NEED_KEY asks for a different entry, and the change dialog stays for it. Another
      // error ends the whole step: the step dialog is deleted, aborted gets the code and text, and
      // the change dialog ends through the return value.
      if (e.RetCode() == VMDB_E_NEED_KEY) {
         ShowMVMError(cp->GetDlgMgr(), e.what(), cui::EmptySlot());
         return cui::Dlg::REPLIED_KEEP;
      }
      if (stepDlg != nullptr) {
         stepDlg->DeleteDlg();
      }
      cui::RunSlot(aborted, false, vmdb::Error(e.RetCode(), e.what()));
      return cui::Dlg::REPLIED_END;
   }
}

// Closes the change dialog and carries the new password into the step dialog, whose next answer
// then sends the step's command again with it. Either dialog may be null by now; the casts and
// tests simply pass over one that has gone.
void
VMMgr::OnChangePasswordDone(cui::Dlg *cp, cui::Dlg *stepDlg, const utf::string &newPassword)
{
   if (cp != nullptr) {
      cp->DeleteDlg();
   }
   if (auto *a = dynamic_cast<cui::DlgAuthenticate *>(stepDlg)) {
      a->SetPassword(newPassword);
   } else if (auto *n = dynamic_cast<cui::DlgActivate *>(stepDlg)) {
      n->SetPassword(newPassword);
   }
   // The step dialog was left insensitive by its refused command: with the new password
   // in it, the user goes on from there (OK, Cancel or the window's close).
   if (stepDlg != nullptr) {
      stepDlg->Reenable();
   }
}

// Shows why the change failed and enables the change dialog again without waiting for the message
// to be closed. If the dialog has already gone, nothing is shown.
void
VMMgr::OnChangePasswordAborted(const cui::Error &err, cui::Dlg *cp)
{
   if (cp == nullptr) {
      return;
   }
   ShowMVMError(cp->GetDlgMgr(),
                cui::Format(Local(MSGID(lumet.common.vmMgr.changeFailed)
                                  "Failed to change the password: %s")
                               .c_str(),
                            err.what()),
                cui::EmptySlot());
   cp->Reenable();
}

// ---- custom agreement ----

void
VMMgr::HandleCustomEula(const utf::string &vmPath, const cui::EmptySlot &accepted,
                        const cui::AbortSlot &aborted)
{
   // Stands between a finished set-up and the caller's done. A text that cannot be read stops the
   // step with an error, so an agreement is not skipped because reading it failed.
   cui::policy::PolicyState policy(GetCtx(), vmPath);
   utf::string text;
   try {
      text = policy.GetCustomEULA();
   } catch (const cui::Error &e) {
      cui::RunSlot(aborted, false, e);
      return;
   }
   // An empty text means that the policy has no agreement to show, so the step goes on at once.
   if (text.empty()) {
      cui::RunSlot(accepted);
      return;
   }
   // From here both continuations are in the hands of ShowCustomEULA. The key is built by
   // appending to vmPath, which relies on its closing slash: "/vm/#3/" gives "/vm/#3/cfgPath".
   ShowCustomEULA(text, GetCtx().Get(vmPath + "cfgPath"), accepted, aborted);
}

} // namespace common
} // namespace lumet
