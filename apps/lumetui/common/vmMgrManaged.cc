/*
 * The managed-VM steps of the VM manager: the dispatch of a finished managed-VM command,
 * the set-up, unlock and update steps with their authentication dialogs, the legacy
 * upgrade, the hot-fix question and the two continuations every step command shares.
 * Nothing is kept between steps: each continuation carries what the next stage needs,
 * and a dialog travels as a weak pointer, so that a dialog its manager has ended is seen
 * as gone, never used.
 *
 * Credentials are read from the dialog into locals, put into the one command they are
 * sent with, and wiped; none is logged.
 */
#include "vmMgr.h"

#include "cuiConfirm.h"
#include "cuiDlgAuth.h"
#include "cuiPolicyState.h"
#include "cuiProgress.h"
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

// Gathers the step's fields as plain strings, so that mvm::Decide can choose a handler without
// reading the command itself. StepField drops closing slashes, so "nextStep/setupMVM/" reads the
// key "nextStep/setupMVM". A null command gives empty strings throughout.
mvm::StepFields
ReadFields(const vmdbLayout::rpc::Cmd &cmd)
{
   mvm::StepFields f;
   f.nextStep = mvm::StepField(cmd, "nextStep");
   // The VM's path is cut from the command's own element: a command at "/vm/#3/cmd/#7/" gives
   // "/vm/#3/". The closing slash stays, because later keys are appended straight to this path. An
   // element without "cmd/#" gives an empty path.
   f.vmPath = mvm::StepVMPath(cmd);
   f.setupKind = mvm::StepField(cmd, "nextStep/setupMVM/");
   f.setupAuth = mvm::StepField(cmd, "nextStep/setupMVM/authenticate/runtimeAuth/");
   f.unlockAuth = mvm::StepField(cmd, "nextStep/unlockMVM/runtimeAuth/");
   f.oldAuth = mvm::StepField(cmd, "nextStep/updateMVM/oldRuntimeAuth/");
   f.newAuth = mvm::StepField(cmd, "nextStep/updateMVM/newRuntimeAuth/");
   f.hotfixType = mvm::StepField(cmd, "nextStep/requestHotfix/type/");
   return f;
}

// A requested hot fix ends the step it was asked in: cancelled, with the reason.
void
HotfixRequested(const cui::AbortSlot &aborted)
{
   cui::RunSlot(aborted, true,
              cui::Error(Local(MSGID(lumet.common.vmMgr.hotfixRequested)
                               "A hot fix has been requested for this Quv.")));
}

// Null is accepted on purpose: the follow-on handlers pass what a weak pointer still holds, and
// that is null once the dialog manager has ended the dialog.
void
Delete(cui::Dlg *dlg)
{
   if (dlg != nullptr) {
      dlg->DeleteDlg();
   }
}

} // namespace

// Shows text in a one-button dialog and runs closed after it. Without a manager or a dialog,
// closed runs at once, before this returns, so that a step waiting on it still goes on. Callers
// must therefore cope with closed running either inside this call or later from the main loop.
void
VMMgr::ShowMVMError(cui::DlgMgr *dlgMgr, const utf::string &text, const cui::EmptySlot &closed)
{
   if (dlgMgr == nullptr) {
      cui::RunSlot(closed);
      return;
   }
   cui::DlgChoice *err = dlgMgr->NewQuestion(
      "", text, {Local(MSGID(lumet.common.vmMgr.okButton) "OK")}, 0, 2);
   if (err == nullptr) {
      cui::RunSlot(closed);
      return;
   }
   if (closed) {
      // The dialog's end runs from its destructor: what follows runs once it is gone.
      err->destroyed.connect([closed] { cui::PostToMainLoop(closed); });
   }
   dlgMgr->AddManagedDlg(err);
}

// Takes a finished managed-VM command, lets mvm::Decide name the handler for the step it asks for,
// and passes control there. The set-up, unlock and update handlers get the command itself and read
// their fields from it again. The hot-fix case leaves the switch and is handled below it.
void
VMMgr::OnManageVMDone(const vmdbLayout::rpc::Cmd &cmd, cui::DlgMgr *dlgMgr,
                      const ManageDoneSlot &done, const ManageAbortSlot &aborted)
{
   mvm::StepFields f = ReadFields(cmd);
   utf::string vmPath = mvm::StepVMPath(cmd);
   // From here on the steps use slots that take no path: bind supplies it as the last argument.
   // For a VM at "/vm/#3/", boundAborted(true, err) calls aborted(true, err, "/vm/#3/").
   cui::EmptySlot boundDone = sigc::bind(done, vmPath);
   cui::AbortSlot boundAborted = sigc::bind(aborted, vmPath);
   mvm::Decision d = mvm::Decide(f);
   switch (d.handler) {
   case mvm::Handler::BASE:
      // The base class takes the caller's own slots, which still expect the path, and not the
      // bound ones.
      cui::VMMgr::OnManageVMDone(cmd, dlgMgr, done, aborted);
      return;
   case mvm::Handler::BAD_FIELDS:
      Log("lumet::common::VMMgr::OnManageVMDone: %s.\n", d.why.c_str());
      cui::RunSlot(boundAborted, false,
                 cui::Error(Local(MSGID(lumet.common.vmMgr.badStep)
                                  "The managed virtual machine asked for a step that cannot "
                                  "be taken.")));
      return;
   case mvm::Handler::SETUP_PASSWORD:
   case mvm::Handler::SETUP_AD:
   case mvm::Handler::SETUP_NONE:
   case mvm::Handler::SETUP_LEGACY:
      HandleMVMSetup(cmd, dlgMgr, boundDone, boundAborted);
      return;
   case mvm::Handler::UNLOCK_PASSWORD:
   case mvm::Handler::UNLOCK_AD:
      HandleMVMUnlock(cmd, dlgMgr, boundDone, boundAborted);
      return;
   case mvm::Handler::UPDATE_AUTH_PASSWORD:
   case mvm::Handler::UPDATE_AUTH_AD:
   case mvm::Handler::UPDATE_NEW_PASSWORD:
   case mvm::Handler::UPDATE_NONE:
   case mvm::Handler::UPDATE_REFUSED:
      HandleMVMUpdate(cmd, dlgMgr, boundDone, boundAborted);
      return;
   case mvm::Handler::HOTFIX:
      break;
   }
   // Both strings are read before the question goes up, since the answer comes later from the
   // user. The slot below then holds copies and does not depend on the command's element still
   // being in the tree.
   utf::string type = mvm::StepField(cmd, "nextStep/requestHotfix/type/");
   utf::string message = mvm::StepField(cmd, "nextStep/requestHotfix/message/");
   auto *confirm = new cui::Confirm(
      "", dlgMgr, message,
      cui::Confirm::MakeChoices(Local(MSGID(lumet.common.vmMgr.requestHFButton)
                                      "Request _Hot Fix"),
                                Local(MSGID(lumet.common.vmMgr.cancelButton) "Cancel")),
      1, 2);
   // The request answers nothing: the step ends there, as cancelled, so that the open
   // it belongs to does not wait for ever.
   confirm->confirmed.connect([this, type, vmPath, boundAborted] {
      RequestHotfix(type, vmPath, [boundAborted] { HotfixRequested(boundAborted); });
   });
   confirm->cancelled.connect(cui::MakeCancelSlot(boundAborted));
   confirm->Invoke();
}

// Wraps an opened slot so that the VM first goes through ManageVM and reaches opened when its
// steps are done. Should the steps abort, the VM is closed and aborted gets the reason. The
// returned slot keeps copies of both slots, but dlgMgr is a plain pointer and must still be valid
// when the slot runs.
VMMgr::OpenedSlot
VMMgr::ManagedOpened(cui::DlgMgr *dlgMgr, const OpenedSlot &opened, const AbortSlot &aborted)
{
   return [this, dlgMgr, opened, aborted](cui::VM *vm, bool flag) {
      // The steps may wait on dialogs, and the VM can be closed meanwhile. The weak pointer lets
      // both continuations see that, where a captured vm would dangle.
      cui::WeakPtr<cui::VM> ref(vm);
      ManageVM(
         vm, dlgMgr,
         [this, ref, flag, opened, aborted](const utf::string &) {
            if (!ref) {
               cui::RunSlot(aborted, false,
                          cui::Error(Local(MSGID(lumet.common.vmMgr.vmClosed)
                                           "The virtual machine was closed.")));
               return;
            }
            if (!opened || opened.blocked()) {
               return;
            }
            try {
               opened(ref.Get(), flag);
            } catch (const cui::Error &refusal) {
               // Refused once the steps are done (the checks of every open): as the base
               // does for a refusal, an open that made the VM ends with it.
               cui::Error e(refusal.what());
               // The VM is checked again because opened has just run and may have closed it. A
               // true flag leaves the VM open after a refusal.
               if (ref && !flag) {
                  CloseVM(ref.Get(), cui::EmptySlot(), cui::AbortSlot());
               }
               cui::RunSlot(aborted, false, e);
            }
         },
         [this, ref, aborted](bool cancelled, const cui::Error &err, const utf::string &) {
            // The text is copied before CloseVM runs, so what aborted receives does not depend on
            // err outliving the VM's closing.
            cui::Error e(err.what());
            if (ref) {
               CloseVM(ref.Get(), cui::EmptySlot(), cui::AbortSlot());
            }
            cui::RunSlot(aborted, cancelled, e);
         });
   };
}

void
VMMgr::RequestHotfix(const utf::string &type, const utf::string &vmPath,
                     const cui::EmptySlot &next)
{
   // No request protocol exists: the request is recorded, nothing leaves the program.
   Log("RequestHotfix: %s requested for %s\n", type.c_str(), vmPath.c_str());
   // The continuation runs inside this call, so a caller's step has already moved on when
   // RequestHotfix returns.
   cui::RunSlot(next);
}

// The step's dialog goes before done runs, so whatever done opens next, such as the custom
// agreement after a set-up, does not meet the old dialog. A null dlg is fine: the dialog may have
// been ended while the command ran.
void
VMMgr::OnManageVMFollowOnCmdSuccess(cui::Dlg *dlg, const cui::EmptySlot &done)
{
   Delete(dlg);
   cui::RunSlot(done);
}

// Sorts a failed step command by its code. A cancelled command and an error other than
// VMDB_E_NEED_KEY end the step: the dialog is deleted and aborted runs, with true for the
// cancelled one. VMDB_E_NEED_KEY means that the VM still wants a key, and the policy state then
// picks what to ask, in this order: first-time password, password change, reset request, plain
// retry.
void
VMMgr::OnManageVMFollowOnCmdFailure(const vmdb::Error &err, const utf::string &vmPath,
                                    cui::Dlg *dlg, cui::DlgMgr *dlgMgr,
                                    const cui::EmptySlot &done, const cui::AbortSlot &aborted)
{
   if (err.RetCode() == VMDB_E_CANCELLED) {
      Delete(dlg);
      cui::RunSlot(aborted, true, err);
      return;
   }
   if (err.RetCode() != VMDB_E_NEED_KEY) {
      Delete(dlg);
      cui::RunSlot(aborted, false, err);
      return;
   }
   cui::policy::PolicyState policy(GetCtx(), vmPath);
   utf::string text = err.what();
   if (policy.NeedsFirstTimePassword()) {
      // The manager must be taken from the dialog before Delete, because dlg cannot be used
      // afterwards and the first-time dialog needs an owner.
      cui::DlgMgr *owner = dlg != nullptr ? dlg->GetDlgMgr() : dlgMgr;
      Delete(dlg);
      AskFirstTimePW(vmPath, owner, done, aborted);
      return;
   }
   if (policy.NeedsPasswordChange()) {
      // ChangePassword is given no done slot. After a successful change the new password is put
      // into the step dialog, which is enabled again, and that dialog's own reply handler still
      // holds done. The weak pointer covers the dialog being ended while the message is up.
      DlgRef ref(dlg);
      ShowMVMError(dlg != nullptr ? dlg->GetDlgMgr() : dlgMgr, text,
                   [this, vmPath, ref, aborted] { ChangePassword(vmPath, ref.Get(), aborted); });
      return;
   }
   if (policy.AllowPasswordResetRequest()) {
      // The dialog is made usable before the question is put, since the "Reenter Password" answer
      // does no more than show it again. The hot-fix answer deletes it instead and ends the step
      // as cancelled.
      if (dlg != nullptr) {
         dlg->Reenable();
      }
      DlgRef ref(dlg);
      auto *confirm = new cui::Confirm(
         "", dlgMgr,
         cui::Format(Local(MSGID(lumet.common.vmMgr.hotfixPW)
                           "%s\n\nDo you want to request a hot fix or reenter your password?")
                        .c_str(),
                     text.c_str()),
         cui::Confirm::MakeChoices(Local(MSGID(lumet.common.vmMgr.requestHFButton)
                                         "Request _Hot Fix"),
                                   Local(MSGID(lumet.common.vmMgr.reenterPasswordButton)
                                         "Reenter _Password")),
         1, 2);
      confirm->confirmed.connect([this, vmPath, ref, aborted] {
         RequestHotfix("passwordReset", vmPath, [ref, aborted] {
            Delete(ref.Get());
            HotfixRequested(aborted);
         });
      });
      confirm->cancelled.connect([ref] {
         if (ref) {
            ref.Get()->Show();
         }
      });
      confirm->Invoke();
      return;
   }
   if (dlg == nullptr) {
      ShowMVMError(dlgMgr, text, cui::EmptySlot());
      return;
   }
   // The plain retry: the refused password is taken out and the dialog enabled, then the message
   // is shown, and closing it brings the dialog forward. Neither done nor aborted runs here, as
   // the step is still open and the next reply sends a new command.
   ClearPassword(dlg);
   dlg->Reenable();
   DlgRef ref(dlg);
   ShowMVMError(dlgMgr, text, [ref] {
      if (ref) {
         ref.Get()->Show();
      }
   });
}

// The two dialog types that hold a step's password are told apart by cast. Another type, or null,
// fails both casts and is left alone.
void
VMMgr::ClearPassword(cui::Dlg *dlg)
{
   if (auto *a = dynamic_cast<cui::DlgAuthenticate *>(dlg)) {
      a->ClearPassword();
   } else if (auto *n = dynamic_cast<cui::DlgActivate *>(dlg)) {
      n->ClearPassword();
   }
}

vmdbLayout::rpc::Cmd
VMMgr::NewStepCmd(const utf::string &vmPath, const utf::string &name)
{
   // The command factory is made at the first step command and reused by later ones.
   if (!stepRpc_) {
      stepRpc_ = std::make_unique<vmdbLayout::rpc::Mgr>(GetCtx());
   }
   // vmPath must end with a slash: "/vm/#3/" gives "/vm/#3/cmd/##/". The "cmd/#" part is also what
   // StepVMPath looks for when it finds the VM of a finished command.
   return stepRpc_->NewCmd(vmPath + "cmd/##/", name);
}

void
VMMgr::WatchCmd(const vmdbLayout::rpc::Cmd &cmd, cui::DlgMgr *dlgMgr)
{
   GetProgressMgr().Watch(cmd, "", dlgMgr);
}

// Runs a prepared step command and ties its ending to the dialog that sent it: success deletes the
// dialog and runs done, failure goes to the sorting by error code. The command must be filled in
// beforehand, since it is invoked here. The dialog is held weakly; dlgMgr is a plain pointer and
// must outlive the command.
void
VMMgr::RunStepCmd(const vmdbLayout::rpc::Cmd &cmd, const utf::string &vmPath, cui::Dlg *dlg,
                  cui::DlgMgr *dlgMgr, const cui::EmptySlot &done,
                  const cui::AbortSlot &aborted)
{
   WatchCmd(cmd, dlgMgr);
   DlgRef ref(dlg);
   InvokeCmdWrapper(
      cmd,
      [this, ref, done](const vmdbLayout::rpc::Cmd &) {
         OnManageVMFollowOnCmdSuccess(ref.Get(), done);
      },
      [this, vmPath, ref, dlgMgr, done, aborted](const vmdb::Error &err) {
         OnManageVMFollowOnCmdFailure(err, vmPath, ref.Get(), dlgMgr, done, aborted);
      });
}

// ---- set-up, unlock and update with an authentication dialog ----

cui::DlgAuthenticate *
VMMgr::NewAuthenticate(cui::DlgMgr *dlgMgr, const utf::string &vmPath,
                       cui::DlgAuthenticate::Type type, const utf::string &prompt,
                       const utf::string &title)
{
   // A missing manager is treated like a dialog that could not be made: the caller gets null and
   // has to end its step itself, which the callers do through AbortNoDialog.
   cui::DlgAuthenticate *dlg =
      dlgMgr != nullptr ? dlgMgr->NewAuthenticate(type, prompt, title) : nullptr;
   if (dlg != nullptr && type == cui::DlgAuthenticate::TYPE_AD) {
      PopulateADDefaults(vmPath, dlg);
   }
   return dlg;
}

// Fills in the account of the last authentication when the policy state has both user and domain.
// Otherwise the entries stay as they are. No password is filled in.
void
VMMgr::PopulateADDefaults(const utf::string &vmPath, cui::Dlg *dlg)
{
   auto *auth = dynamic_cast<cui::DlgAuthenticate *>(dlg);
   cui::policy::PolicyState policy(GetCtx(), vmPath);
   if (auth != nullptr && policy.HaveUserAndDomainInfo()) {
      auth->SetUsername(policy.GetLastAuthUsername());
      auth->SetDomain(policy.GetLastAuthDomain());
   }
}

void
VMMgr::OpenAuthStep(const AuthStep &step, cui::DlgMgr *dlgMgr, const utf::string &vmPath,
                    cui::DlgAuthenticate::Type type, const cui::EmptySlot &done,
                    const cui::AbortSlot &aborted)
{
   // A directory log-in is given an empty prompt; the text about the Quv password fits the
   // password type alone.
   utf::string prompt = type == cui::DlgAuthenticate::TYPE_AD
                           ? utf::string()
                           : Local(MSGID(lumet.common.vmMgr.enterQuvPW)
                                   "Please enter your Quv password.");
   cui::DlgAuthenticate *dlg = NewAuthenticate(dlgMgr, vmPath, type, prompt, "");
   if (dlg == nullptr) {
      AbortNoDialog(aborted);
      return;
   }
   // The handler belongs to the dialog's own signal: it never runs once the dialog is gone.
   dlg->replied.connect([this, step, dlg, vmPath, dlgMgr, done, aborted] {
      return OnAuthenticateReplied(step, dlg, vmPath, dlgMgr, done, aborted);
   });
}

// The fields are the command's name, an optional key with its value, and the prefix under which
// the credentials go. With a password, the set-up sends "action/" = "authenticate",
// "action/authenticate/runtimeAuth/" = "password", and the password itself under
// "action/authenticate/runtimeAuth/password/". The prefix must end with a slash because
// "password/" or "ad/..." is appended directly.
const VMMgr::AuthStep VMMgr::kSetupStep = {"setupMVM", "action/", "authenticate",
                                           "action/authenticate/runtimeAuth/"};
// Unlock and update need no leading key, hence the null pointers, which OnAuthenticateReplied
// tests before writing. An update authenticates under the old rules, so its credentials go below
// "oldRuntimeAuth/".
const VMMgr::AuthStep VMMgr::kUnlockStep = {"unlockMVM", nullptr, nullptr, "runtimeAuth/"};
const VMMgr::AuthStep VMMgr::kUpdateStep = {"updateMVM", nullptr, nullptr, "oldRuntimeAuth/"};

// Turns one answer of the dialog into one step command. The return value steers the dialog: it
// ends on a cancel, stays as it is when an entry is missing, and stays disabled while the command
// runs. After a refused command the dialog can be enabled again, and the next answer comes back
// here and builds a new command.
cui::Dlg::RepliedAction
VMMgr::OnAuthenticateReplied(const AuthStep &step, cui::DlgAuthenticate *dlg,
                             const utf::string &vmPath, cui::DlgMgr *dlgMgr,
                             const cui::EmptySlot &done, const cui::AbortSlot &aborted)
{
   if (dlg->IsCancelled()) {
      // HandleCancel ignores the slot while the dialog is disabled, so aborted cannot run here
      // while the step's command is still under way.
      return HandleCancel(dlg, [aborted] {
         cui::RunSlot(aborted, true,
                    cui::Error(Local(MSGID(lumet.common.vmMgr.needsQuvAuth)
                                     "This Quv requires authentication before it may be "
                                     "used.")));
      });
   }
   vmdbLayout::rpc::Cmd cmd = NewStepCmd(vmPath, step.name);
   if (step.firstKey != nullptr) {
      (*cmd)[step.firstKey] = utf::string(step.firstValue);
   }
   utf::string prefix = step.prefix;
   if (dlg->GetType() == cui::DlgAuthenticate::TYPE_PASSWORD) {
      utf::string password = dlg->GetPassword();
      (*cmd)[prefix] = utf::string("password");
      (*cmd)[prefix + "password/"] = password;
      cui::WipeString(password);
   } else {
      utf::string user, password, domain;
      dlg->GetADCredentials(user, password, domain);
      // A directory log-in needs a user name. The check comes before the credentials are written,
      // so none of the entries has reached the command when the dialog is kept for correction.
      if (user.empty()) {
         cui::WipeString(password);
         ShowMVMError(dlg->GetDlgMgr(),
                      Local(MSGID(lumet.common.vmMgr.missingUsername)
                            "Please specify a username."),
                      cui::EmptySlot());
         return cui::Dlg::REPLIED_KEEP;
      }
      (*cmd)[prefix] = utf::string("ad");
      (*cmd)[prefix + "ad/username/"] = user;
      (*cmd)[prefix + "ad/password/"] = password;
      (*cmd)[prefix + "ad/domain/"] = domain;
      cui::WipeString(password);
   }
   // The dialog is not deleted here: the command's ending does that, or enables it again for
   // another try.
   RunStepCmd(cmd, vmPath, dlg, dlgMgr, done, aborted);
   return cui::Dlg::REPLIED_DISABLE;
}

cui::Dlg::RepliedAction
VMMgr::SetupMVMOnAuthenticateReplied(cui::DlgAuthenticate *dlg, const utf::string &vmPath,
                                     cui::DlgMgr *dlgMgr, const cui::EmptySlot &done,
                                     const cui::AbortSlot &aborted)
{
   return OnAuthenticateReplied(kSetupStep, dlg, vmPath, dlgMgr, done, aborted);
}

cui::Dlg::RepliedAction
VMMgr::UnlockMVMOnAuthenticateReplied(cui::DlgAuthenticate *dlg, const utf::string &vmPath,
                                      cui::DlgMgr *dlgMgr, const cui::EmptySlot &done,
                                      const cui::AbortSlot &aborted)
{
   return OnAuthenticateReplied(kUnlockStep, dlg, vmPath, dlgMgr, done, aborted);
}

cui::Dlg::RepliedAction
VMMgr::UpdateMVMOnAuthenticateReplied(cui::DlgAuthenticate *dlg, const utf::string &vmPath,
                                      cui::DlgMgr *dlgMgr, const cui::EmptySlot &done,
                                      const cui::AbortSlot &aborted)
{
   return OnAuthenticateReplied(kUpdateStep, dlg, vmPath, dlgMgr, done, aborted);
}

// Starts the set-up the VM asked for: a legacy unlock, or an authentication by password, by
// directory account or with none. The three routes that send a command all continue with thenEula,
// so the caller's done waits until the custom agreement is dealt with.
void
VMMgr::HandleMVMSetup(vmdbLayout::rpc::Cmd cmd, cui::DlgMgr *dlgMgr,
                      const cui::EmptySlot &done, const cui::AbortSlot &aborted)
{
   utf::string vmPath = mvm::StepVMPath(cmd);
   utf::string kind = mvm::StepField(cmd, "nextStep/setupMVM/");
   // The custom agreement follows a finished set-up, before the caller's done.
   cui::EmptySlot thenEula = [this, vmPath, done, aborted] {
      HandleCustomEula(vmPath, done, aborted);
   };
   if (kind == "legacyUnlock") {
      cui::DlgAuthenticate *dlg =
         NewAuthenticate(dlgMgr, vmPath, cui::DlgAuthenticate::TYPE_PASSWORD,
                         Local(MSGID(lumet.common.vmMgr.enterQuvPW)
                               "Please enter your Quv password."),
                         "");
      if (dlg == nullptr) {
         AbortNoDialog(aborted);
         return;
      }
      // A legacy VM takes a different command layout from the one kSetupStep describes, so its
      // reply has a handler of its own.
      dlg->replied.connect([this, dlg, vmPath, dlgMgr, thenEula, aborted] {
         return UpgradeMVMOnAuthenticateReplied(dlg, vmPath, dlgMgr, thenEula, aborted);
      });
      return;
   }
   utf::string auth = mvm::StepField(cmd, "nextStep/setupMVM/authenticate/runtimeAuth/");
   // Both fields must be known values. For example, "authenticate" with an empty authentication
   // kind is refused here, before a dialog is opened or a command made.
   if (kind != "authenticate" || (auth != "password" && auth != "ad" && auth != "none")) {
      Log("lumet::common::VMMgr::HandleMVMSetup: unknown set-up '%s' (authentication "
          "'%s').\n", kind.c_str(), auth.c_str());
      cui::RunSlot(aborted, false,
                 cui::Error(Local(MSGID(lumet.common.vmMgr.badStep)
                                  "The managed virtual machine asked for a step that cannot "
                                  "be taken.")));
      return;
   }
   // Without credentials there is no dialog, so the command is sent at once. There is also nothing
   // to enable again after a failure, which goes straight to aborted.
   if (auth == "none") {
      vmdbLayout::rpc::Cmd setup = NewStepCmd(vmPath, "setupMVM");
      (*setup)["action/"] = utf::string("authenticate");
      WatchCmd(setup, dlgMgr);
      InvokeCmdWrapper(
         setup, [thenEula](const vmdbLayout::rpc::Cmd &) { cui::RunSlot(thenEula); },
         [aborted](const vmdb::Error &err) { cui::RunSlot(aborted, false, err); });
      return;
   }
   // The check above leaves "ad" and "password", so what is not "ad" is the password type.
   OpenAuthStep(kSetupStep, dlgMgr, vmPath,
                auth == "ad" ? cui::DlgAuthenticate::TYPE_AD
                             : cui::DlgAuthenticate::TYPE_PASSWORD,
                thenEula, aborted);
}

// Opens the unlock dialog for the authentication kind the VM named. Unlike the set-up it has no
// "none" route, and done is passed on unwrapped, so no custom agreement follows an unlock.
void
VMMgr::HandleMVMUnlock(vmdbLayout::rpc::Cmd cmd, cui::DlgMgr *dlgMgr,
                       const cui::EmptySlot &done, const cui::AbortSlot &aborted)
{
   utf::string auth = mvm::StepField(cmd, "nextStep/unlockMVM/runtimeAuth/");
   utf::string vmPath = mvm::StepVMPath(cmd);
   if (auth != "password" && auth != "ad") {
      Log("lumet::common::VMMgr::HandleMVMUnlock: unknown unlock kind '%s'.\n", auth.c_str());
      cui::RunSlot(aborted, false,
                 cui::Error(Local(MSGID(lumet.common.vmMgr.badStep)
                                  "The managed virtual machine asked for a step that cannot "
                                  "be taken.")));
      return;
   }
   OpenAuthStep(kUnlockStep, dlgMgr, vmPath,
                auth == "ad" ? cui::DlgAuthenticate::TYPE_AD
                             : cui::DlgAuthenticate::TYPE_PASSWORD,
                done, aborted);
}

} // namespace common
} // namespace lumet
