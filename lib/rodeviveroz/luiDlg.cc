// GTK dialogs over the reply protocol of cui::Dlg.
#include "luiDlg.h"

#include <gtkmm/box.h>
#include <gtkmm/label.h>
#include <gtkmm/stock.h>

#include "cuiText.h"
#include "msg.h"
#include "productState.h"

// Last: Xlib's macros (Bool, Status) would break the headers above.
#include <gdk/gdkx.h>

namespace lui {

Dlg::Dlg(Gtk::Dialog *dialog)
   : dialog_(dialog)
{
   dialog_->get_accessible()->set_name(dialog_->get_title());
   dialog_->signal_response().connect(sigc::mem_fun(*this, &Dlg::OnResponse));
}

Dlg::Dlg(const utf::string &title)
   : Dlg(new Gtk::Dialog(Glib::ustring(title)))
{
}

Dlg::~Dlg()
{
   dialog_->hide();
}

void
Dlg::Show()
{
   auto *mgr = dynamic_cast<DlgMgr *>(GetDlgMgr());
   Gtk::Window *parent = mgr != nullptr ? mgr->GetParent() : nullptr;
   if (parent != nullptr) {
      dialog_->set_transient_for(*parent);
      // Over its window, wherever that is, the first time it shows.
      if (!dialog_->get_realized()) {
         dialog_->set_position(Gtk::WIN_POS_CENTER_ON_PARENT);
      }
   }
   dialog_->show();
   /*
    * Presented with the X server's time of now: a request with no time counts as older
    * than the window the window manager has just mapped and focused (a window that maps
    * after its dialog, as one opening a VM from the command line does), and is refused.
    */
   Glib::RefPtr<Gdk::Window> gw = dialog_->get_window();
   if (gw) {
      dialog_->present(gdk_x11_get_server_time(gw->gobj()));
   } else {
      dialog_->present();
   }
}

bool
Dlg::IsShown() const
{
   return dialog_->is_visible();
}

void
Dlg::Hide()
{
   dialog_->hide();
}

void
Dlg::OnResponse(int)
{
   Reply();
}

void
Dlg::OnEnabledChanged()
{
   dialog_->set_sensitive(IsEnabled());
}

namespace {

Gtk::MessageDialog *
MakeMessageDialog(const utf::string &title, const utf::string &text, Gtk::MessageType type)
{
   auto *d = new Gtk::MessageDialog(Glib::ustring(text), false, type, Gtk::BUTTONS_NONE, false);
   // A message without a title of its own is the product's, as its window list shows it.
   const char *product = ProductState_GetName();
   d->set_title(Glib::ustring(!title.empty() ? title
                                             : utf::string(product != nullptr ? product : "")));
   return d;
}

} // namespace

DlgChoice::DlgChoice(const utf::string &title, const utf::string &text,
                     const std::vector<utf::string> &choices, int cancelIndex,
                     int defaultIndex, Gtk::MessageType type)
   : Dlg(MakeMessageDialog(title, text, type)),
     cancelIndex_(cancelIndex),
     choice_(cancelIndex)
{
   for (size_t i = 0; i < choices.size(); i++) {
      GetDialog().add_button(Glib::ustring(choices[i]), static_cast<int>(i));
   }
   if (defaultIndex >= 0 && static_cast<size_t>(defaultIndex) < choices.size()) {
      GetDialog().set_default_response(defaultIndex);
      // The message's label would take the focus, and Return with it.
      if (Gtk::Widget *b = GetDialog().get_widget_for_response(defaultIndex)) {
         b->grab_focus();
      }
   }
}

Gtk::MessageDialog &
DlgChoice::GetMessageDialog()
{
   return static_cast<Gtk::MessageDialog &>(GetDialog());
}

void
DlgChoice::OnResponse(int response)
{
   // Closing the window or Escape: the cancelling button.
   choice_ = response >= 0 ? response : cancelIndex_;
   Reply();
}

DlgQuestion::DlgQuestion(const utf::string &title, const utf::string &text,
                         const std::vector<utf::string> &choices, int cancelIndex,
                         int defaultIndex)
   : DlgChoice(title, text, choices, cancelIndex, defaultIndex, Gtk::MESSAGE_QUESTION)
{
}

namespace {

std::vector<utf::string>
OkOnly()
{
   return {cui::GetLocalString(MSGID(button.ok) "_OK")};
}

} // namespace

DlgError::DlgError(const utf::string &title, const utf::string &text)
   : DlgChoice(title, text, OkOnly(), 0, 0, Gtk::MESSAGE_ERROR)
{
}

DlgWarning::DlgWarning(const utf::string &title, const utf::string &text)
   : DlgChoice(title, text, OkOnly(), 0, 0, Gtk::MESSAGE_WARNING)
{
}

DlgErrorList::DlgErrorList(const utf::string &title, const utf::string &header,
                           const std::vector<utf::string> &reasons, const utf::string &footer)
   : DlgChoice(title, header, OkOnly(), 0, 0, Gtk::MESSAGE_ERROR)
{
   // The reasons one a line, then the footer, as the message's secondary text (plain, so
   // a reason shows exactly as given).
   utf::string body;
   for (const utf::string &r : reasons) {
      body = body + "\xe2\x80\xa2 " + r + "\n";
   }
   if (!reasons.empty()) {
      body = body + "\n";
   }
   body = body + footer;
   GetMessageDialog().set_secondary_text(Glib::ustring(body), false);
}

namespace {

// The windowed forms of the dialogs a manager makes for itself.
class WinProgress : public Dlg, public virtual cui::DlgProgress {
public:
   explicit WinProgress(const utf::string &text)
      : Dlg(new Gtk::Dialog(Glib::ustring(cui::GetLocalString(MSGID(lui.progress.title)
                                                              "Progress")),
                            false))
   {
      label_.set_text(Glib::ustring(text));
      GetDialog().get_vbox()->pack_start(label_, true, true, 0);
      GetDialog().get_vbox()->pack_start(bar_, false, false, 0);
      label_.show();
      bar_.show();
      cancel_ = GetDialog().add_button(Gtk::Stock::CANCEL, 0);
      cancel_->set_sensitive(false);
   }
   void SetCancellable(bool cancellable) override { cancel_->set_sensitive(cancellable); }
   void SetText(const utf::string &text) override { label_.set_text(Glib::ustring(text)); }
   void SetProgress(unsigned int percent) override
   {
      bar_.set_fraction(std::min(percent, 100u) / 100.0);
      bar_.set_text(Glib::ustring(cui::Format("%u%%", percent)));
   }

private:
   Gtk::Label label_;
   Gtk::ProgressBar bar_;
   Gtk::Button *cancel_;
};

Gtk::CheckButton *
AddSuppressCheck(Gtk::Dialog &d)
{
   auto *check = Gtk::manage(new Gtk::CheckButton(Glib::ustring(
      cui::GetLocalString(MSGID(lui.dlg.suppress) "_Do not show this message again")), true));
   d.get_vbox()->pack_end(*check, false, false, 0);
   check->show();
   return check;
}

class WinHint : public DlgChoice, public virtual cui::DlgHint {
public:
   explicit WinHint(const utf::string &text)
      : DlgChoice(cui::GetLocalString(MSGID(lui.hint.title) "Hint"), text, OkOnly(), 0, 0,
                  Gtk::MESSAGE_INFO),
        check_(AddSuppressCheck(GetDialog()))
   {
   }
   void SetSuppress(bool s) override { check_->set_active(s); }
   bool GetSuppress() const override { return check_->get_active(); }

private:
   Gtk::CheckButton *check_;
};

class WinSQuestion : public DlgChoice, public virtual cui::DlgSQuestion {
public:
   WinSQuestion(const utf::string &text, const std::vector<utf::string> &choices,
                int cancelIndex)
      : DlgChoice(cui::GetLocalString(MSGID(lui.question.title) "Question"), text, choices,
                  cancelIndex, cancelIndex, Gtk::MESSAGE_QUESTION),
        check_(AddSuppressCheck(GetDialog()))
   {
   }
   void SetSuppress(bool s) override { check_->set_active(s); }
   bool GetSuppress() const override { return check_->get_active(); }

private:
   Gtk::CheckButton *check_;
};

} // namespace

void
DlgMgr::InitParent()
{
   Gtk::Window *parent = GetParent();
   if (parent == nullptr) {
      return;
   }
   for (cui::Dlg *d : GetDlgs()) {
      if (auto *g = dynamic_cast<Dlg *>(d)) {
         g->GetDialog().set_transient_for(*parent);
      }
   }
   /*
    * The parent may map (again) while a dialog is up (a VM opened from the command line
    * raises its questions before the window first shows, and the window hides and shows
    * to take a VM's saved place): the window manager takes it for a new window, puts it
    * on top with the focus and no longer keeps the dialog above it. The dialogs are
    * given to it again each time.
    */
   parentMapped_.disconnect();
   parentMapped_ = parent->signal_map_event().connect([this, parent](GdkEventAny *) {
      RaiseDlgs();
      /*
       * The window manager focuses the newly mapped window once it has placed it, which
       * can come after the raise above: the first focus the window gets after its map
       * gives the dialogs their place back once more.
       */
      parentFocused_.disconnect();
      parentFocused_ = parent->signal_focus_in_event().connect([this](GdkEventFocus *) {
         parentFocused_.disconnect();
         RaiseDlgs();
         return false;
      });
      return false;
   });
}

void
DlgMgr::RaiseDlgs()
{
   // In the order they came: the newest ends on top, with the keyboard.
   std::vector<Dlg *> shown;
   for (cui::Dlg *d : GetDlgs()) {
      auto *g = dynamic_cast<Dlg *>(d);
      if (g != nullptr && g->IsShown()) {
         shown.push_back(g);
      }
   }
   for (Dlg *g : shown) {
      g->Show();
   }
}

DlgMgr::~DlgMgr()
{
   parentFocused_.disconnect();
   parentMapped_.disconnect();
}

void
DlgMgr::NewError(const utf::string &message, const utf::string &secondary)
{
   auto *d = new DlgError(utf::string(), message);
   if (!secondary.empty()) {
      static_cast<Gtk::MessageDialog &>(d->GetDialog())
         .set_secondary_text(Glib::ustring(secondary), false);
   }
   AddManagedDlg(d);
}

void
DlgMgr::NewWarning(const utf::string &message, const utf::string &secondary)
{
   auto *d = new DlgWarning(utf::string(), message);
   if (!secondary.empty()) {
      static_cast<Gtk::MessageDialog &>(d->GetDialog())
         .set_secondary_text(Glib::ustring(secondary), false);
   }
   AddManagedDlg(d);
}

cui::DlgProgress *
DlgMgr::NewProgress(const utf::string &text)
{
   auto *d = new WinProgress(text);
   d->Show();
   return d;
}

cui::DlgHint *
DlgMgr::NewHint(const utf::string &text, const utf::string &)
{
   auto *d = new WinHint(text);
   d->Show();
   return d;
}

cui::DlgSQuestion *
DlgMgr::NewSQuestion(const utf::string &text, const std::vector<utf::string> &choices,
                     int cancelIndex, int, const utf::string &)
{
   auto *d = new WinSQuestion(text, choices, cancelIndex);
   d->Show();
   return d;
}

cui::DlgChoice *
DlgMgr::NewQuestion(const utf::string &title, const utf::string &text,
                    const std::vector<utf::string> &choices, int defaultIndex, int severity)
{
   Gtk::MessageType type = severity >= 2   ? Gtk::MESSAGE_ERROR
                           : severity == 1 ? Gtk::MESSAGE_WARNING
                                           : Gtk::MESSAGE_QUESTION;
   // The last choice cancels, as "No" and "Cancel" stand last in the lists callers make.
   int cancel = choices.empty() ? 0 : static_cast<int>(choices.size()) - 1;
   return new DlgChoice(title, text, choices, cancel, defaultIndex, type);
}

} // namespace lui
