#include "vmAdminMode.h"

#include <glibmm/main.h>
#include <string.h>

#include <memory>

#include "cuiText.h"
#include "vmMenuPolicy.h"

namespace lumet {

namespace {

utf::string
L(const char *id, const char *english)
{
   return cui::GetLocalString(utf::string("@&!*@*@(") + id + ")" + english);
}

// Overwrites the text's bytes where they are, so that the password does not linger in
// freed memory.
void
Wipe(utf::string &s)
{
   if (!s.empty()) {
      explicit_bzero(&s[0], s.size());
   }
   s.clear();
}

} // namespace

// The misses in a row of one password dialog, and its re-enabling timer.
struct VMAdminMode::Attempt {
   unsigned misses = 0;
   sigc::connection timer;
   ~Attempt() { timer.disconnect(); }
};

VMAdminMode::~VMAdminMode() = default;

void
VMAdminMode::OnAdminMode()
{
   if (!peers_.IsAdminToolsEnabled()) {
      return;
   }
   const bool inAdmin = peers_.GetAdminMode();
   AdminModePeers *peers = &peers_;
   sigc::slot<void> toggle = [peers, inAdmin] { peers->SetAdminMode(!inAdmin); };
   if (inAdmin) {
      toggle();
      return;
   }
   AdminToolsAuthenticate(AbortSlot(), toggle);
}

void
VMAdminMode::AdminToolsAuthenticate(const AbortSlot &abort, const sigc::slot<void> &done)
{
   AdminPasswordDlg *dlg = peers_.NewAuthenticate(
      0, L("msg.lumetApp.admin.authenticate", "Please enter the password for administrator mode."),
      L("msg.lumetApp.admin.title", "Administrator Mode Password"));
   if (dlg == nullptr) {
      return;
   }
   // The attempt lives as long as the dialog: its timer never outlives it.
   auto attempt = std::make_shared<Attempt>();
   dlg->destroyed.connect([attempt] { attempt->timer.disconnect(); });
   // Bound to this object, so that a dialog outliving the VM's controller calls nothing.
   dlg->replied.connect(sigc::bind(sigc::mem_fun(*this, &VMAdminMode::OnAdminPasswordReplied),
                                   dlg, attempt.get(), abort, done));
}

cui::Dlg::RepliedAction
VMAdminMode::OnAdminPasswordReplied(AdminPasswordDlg *dlg, Attempt *attempt,
                                    const AbortSlot &abort, const sigc::slot<void> &done)
{
   if (dlg->IsCancelled()) {
      if (abort) {
         abort(true, cui::Error(L("msg.lumetApp.admin.userCancelled", "Dialog cancelled.")));
      }
      return cui::Dlg::REPLIED_END;
   }
   if (!dlg->IsEnabled()) {
      // A reply while the dialog waits out a miss is not checked: it stays disabled.
      return cui::Dlg::REPLIED_DISABLE;
   }
   utf::string password = dlg->GetPassword();
   dlg->ClearPassword();
   const bool right = peers_.ValidateAdminToolsPassword(password);
   Wipe(password);
   if (!right) {
      peers_.NewError(L("msg.lumetApp.admin.wrongPwd",
                        "The password you entered is incorrect.\nPlease try again."),
                      utf::string());
      if (attempt->misses < 64) {
         attempt->misses++;
      }
      attempt->timer.disconnect();
      attempt->timer = Glib::signal_timeout().connect(
         [dlg] {
            dlg->Reenable();
            return false;
         },
         common::AdminRetryDelayMs(attempt->misses));
      return cui::Dlg::REPLIED_DISABLE;
   }
   if (done) {
      done();
   }
   return cui::Dlg::REPLIED_END;
}

} // namespace lumet
