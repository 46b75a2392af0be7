// The GTK forms of the credential dialogs: a prompt, labelled entries (passwords
// hidden; each entry's accessible name is its label), Cancel and OK; Return in an entry
// presses OK, closing the window cancels. Emptying or filling an entry never logs.
#include <gtkmm/box.h>
#include <gtkmm/entry.h>
#include <gtkmm/label.h>
#include <gtkmm/stock.h>
#include <gtkmm/table.h>

#include <memory>
#include <vector>

#include "cuiDlgAuth.h"
#include "cuiText.h"
#include "luiDlg.h"
#include "msg.h"

namespace lui {

namespace {

// A prompt above a column of labelled entries, with the dialog's two buttons.
class CredentialForm {
public:
   CredentialForm(const utf::string &prompt) : table_(1, 2, false)
   {
      table_.set_row_spacings(6);
      table_.set_col_spacings(12);
      if (!prompt.empty()) {
         prompt_.set_text(Glib::ustring(prompt));
         prompt_.set_line_wrap(true);
         prompt_.set_alignment(0.0, 0.5);
         box_.pack_start(prompt_, false, false, 0);
      }
      box_.set_spacing(12);
      box_.pack_start(table_, true, true, 0);
   }

   Gtk::Entry &AddEntry(const utf::string &label, bool secret)
   {
      auto row = static_cast<guint>(rows_.size());
      table_.resize(row + 1, 2);
      auto *l = Gtk::manage(new Gtk::Label(Glib::ustring(label), true));
      l->set_alignment(0.0, 0.5);
      auto *e = Gtk::manage(new Gtk::Entry());
      e->set_visibility(!secret);
      e->set_activates_default(true);
      l->set_mnemonic_widget(*e);
      // The label without its mnemonic underscore names the entry for assistive tools.
      utf::string name;
      for (char c : label) {
         if (c != '_') {
            name += c;
         }
      }
      e->get_accessible()->set_name(Glib::ustring(name));
      table_.attach(*l, 0, 1, row, row + 1, Gtk::FILL, Gtk::FILL);
      table_.attach(*e, 1, 2, row, row + 1, Gtk::EXPAND | Gtk::FILL, Gtk::FILL);
      rows_.push_back(e);
      return *e;
   }

   Gtk::Widget &Widget()
   {
      box_.show_all();
      return box_;
   }

   static std::vector<utf::string> Buttons()
   {
      return {cui::GetLocalString(MSGID(button.cancel) "_Cancel"),
              cui::GetLocalString(MSGID(button.ok) "_OK")};
   }

private:
   Gtk::VBox box_;
   Gtk::Label prompt_;
   Gtk::Table table_;
   std::vector<Gtk::Entry *> rows_;
};

utf::string
Text(const Gtk::Entry *e)
{
   return e != nullptr ? utf::string(e->get_text()) : utf::string();
}

// Overwrites what GTK holds of an entry's text as far as it lets us, then empties it.
void
Empty(Gtk::Entry *e)
{
   if (e != nullptr) {
      e->set_text(Glib::ustring(std::string(e->get_text().bytes(), ' ')));
      e->set_text("");
   }
}

// A credential dialog: its form as content with Cancel and OK. Typing starts in one entry
// and goes back to another each time the dialog is given back for another try.
class CredentialDlg : public DlgChoice {
protected:
   CredentialDlg(const utf::string &title, const utf::string &prompt)
      : DlgChoice(title), form_(prompt)
   {
   }

   // Called once the entries are added: the form goes in and typing starts in first.
   void Lay(Gtk::Entry &first, Gtk::Entry &again)
   {
      again_ = &again;
      SetContent(form_.Widget(), 6);
      SetButtons(CredentialForm::Buttons(), 0, 1);
      first.grab_focus();
   }

   void OnEnabledChanged() override
   {
      DlgChoice::OnEnabledChanged();
      if (IsEnabled()) {
         again_->grab_focus();
      }
   }

   CredentialForm form_;

private:
   Gtk::Entry *again_ = nullptr;
};

class WinAuthenticate : public CredentialDlg, public virtual cui::DlgAuthenticate {
public:
   WinAuthenticate(Type type, const utf::string &prompt, const utf::string &title)
      : CredentialDlg(title.empty() ? cui::GetLocalString(MSGID(lui.authenticate.title)
                                                          "Authentication")
                                    : title,
                      prompt),
        type_(type)
   {
      if (type_ == TYPE_AD) {
         user_ = &form_.AddEntry(cui::GetLocalString(MSGID(lui.authenticate.user)
                                                     "_User name:"), false);
      }
      password_ = &form_.AddEntry(cui::GetLocalString(MSGID(lui.authenticate.password)
                                                      "_Password:"), true);
      if (type_ == TYPE_AD) {
         domain_ = &form_.AddEntry(cui::GetLocalString(MSGID(lui.authenticate.domain)
                                                       "_Domain:"), false);
      }
      // Given back for another try, the dialog takes typing in its password entry again.
      Lay(user_ != nullptr ? *user_ : *password_, *password_);
   }
   ~WinAuthenticate() override
   {
      Empty(password_);
   }

   Type GetType() const override { return type_; }
   bool IsCancelled() const override { return GetChoice() != 1; }
   utf::string GetPassword() const override { return Text(password_); }
   void GetADCredentials(utf::string &user, utf::string &password,
                         utf::string &domain) const override
   {
      user = Text(user_);
      password = Text(password_);
      domain = Text(domain_);
   }
   void SetUsername(const utf::string &user) override
   {
      if (user_ != nullptr) {
         user_->set_text(Glib::ustring(user));
      }
   }
   void SetDomain(const utf::string &domain) override
   {
      if (domain_ != nullptr) {
         domain_->set_text(Glib::ustring(domain));
      }
   }
   void SetPassword(const utf::string &password) override
   {
      password_->set_text(Glib::ustring(password));
   }
   void ClearPassword() override { Empty(password_); }

private:
   Type type_;
   Gtk::Entry *user_ = nullptr, *password_ = nullptr, *domain_ = nullptr;
};

class WinActivate : public CredentialDlg, public virtual cui::DlgActivate {
public:
   WinActivate(Type type, const utf::string &text, const utf::string &title)
      : CredentialDlg(title, text), type_(type)
   {
      password_ = &form_.AddEntry(cui::GetLocalString(MSGID(lui.activate.password)
                                                      "_Password:"), true);
      if (type_ == TYPE_NEW_PASSWORD) {
         confirm_ = &form_.AddEntry(cui::GetLocalString(MSGID(lui.activate.confirm)
                                                        "_Confirm password:"), true);
      }
      Lay(*password_, *password_);
   }
   ~WinActivate() override
   {
      Empty(password_);
      Empty(confirm_);
   }

   Type GetType() const override { return type_; }
   bool IsCancelled() const override { return GetChoice() != 1; }
   void GetPasswords(utf::string &password, utf::string &confirmation) const override
   {
      password = Text(password_);
      confirmation = Text(confirm_);
   }
   void SetPassword(const utf::string &password) override
   {
      password_->set_text(Glib::ustring(password));
   }
   void ClearPassword() override { Empty(password_); }
   void OnMismatch() override
   {
      Empty(password_);
      Empty(confirm_);
      password_->grab_focus();
   }

private:
   Type type_;
   Gtk::Entry *password_ = nullptr, *confirm_ = nullptr;
};

class WinChangePassword : public CredentialDlg, public virtual cui::DlgChangePassword {
public:
   explicit WinChangePassword(const utf::string &text)
      : CredentialDlg(cui::GetLocalString(MSGID(lui.changePassword.title) "Change Password"),
                      text)
   {
      old_ = &form_.AddEntry(cui::GetLocalString(MSGID(lui.changePassword.old)
                                                 "_Old password:"), true);
      new_ = &form_.AddEntry(cui::GetLocalString(MSGID(lui.changePassword.new)
                                                 "_New password:"), true);
      confirm_ = &form_.AddEntry(cui::GetLocalString(MSGID(lui.changePassword.confirm)
                                                     "_Confirm new password:"), true);
      Lay(*old_, *old_);
   }
   ~WinChangePassword() override
   {
      Empty(old_);
      Empty(new_);
      Empty(confirm_);
   }

   bool IsCancelled() const override { return GetChoice() != 1; }
   utf::string GetOldPassword() const override { return Text(old_); }
   utf::string GetNewPassword() const override { return Text(new_); }
   utf::string GetConfirmation() const override { return Text(confirm_); }
   void OnMismatch() override
   {
      Empty(new_);
      Empty(confirm_);
      new_->grab_focus();
   }

private:
   Gtk::Entry *old_ = nullptr, *new_ = nullptr, *confirm_ = nullptr;
};

} // namespace

cui::DlgAuthenticate *
DlgMgr::NewAuthenticate(int type, const utf::string &prompt, const utf::string &title)
{
   auto *d = new WinAuthenticate(type == cui::DlgAuthenticate::TYPE_AD
                                    ? cui::DlgAuthenticate::TYPE_AD
                                    : cui::DlgAuthenticate::TYPE_PASSWORD,
                                 prompt, title);
   AddManagedDlg(d);
   return d;
}

cui::DlgActivate *
DlgMgr::NewActivate(int type, const utf::string &text, const utf::string &title)
{
   auto *d = new WinActivate(type == cui::DlgActivate::TYPE_NEW_PASSWORD
                                ? cui::DlgActivate::TYPE_NEW_PASSWORD
                                : cui::DlgActivate::TYPE_PASSWORD,
                             text, title);
   AddManagedDlg(d);
   return d;
}

cui::DlgChangePassword *
DlgMgr::NewChangePassword(const utf::string &text)
{
   auto *d = new WinChangePassword(text);
   AddManagedDlg(d);
   return d;
}

} // namespace lui
