#include "luiNotificationMgr.h"

#include <algorithm>

#include <atkmm/object.h>
#include <glibmm/main.h>
#include <gtkmm/box.h>
#include <gtkmm/image.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/stock.h>

#include "cuiText.h"

namespace lui {

NotificationMgr::NotificationMgr(const utf::string &title)
   : title_(title), popup_(Balloon::Look{nullptr, 8, true, true}, kPopupMs)
{
   auto *box = Gtk::manage(new Gtk::HBox(false, 2));
   box->pack_start(*Gtk::manage(new Gtk::Image(Gtk::Stock::DIALOG_INFO, Gtk::ICON_SIZE_MENU)),
                   false, false);
   box->pack_start(count_, false, false);
   item_.add(*box);
   item_.show_all();
   item_.add_events(Gdk::BUTTON_PRESS_MASK);
   item_.signal_button_press_event().connect([this](GdkEventButton *e) {
      if (e->type == GDK_BUTTON_PRESS && e->button == 1) {
         ShowMessageLog();
         return true;
      }
      return false;
   });
   UpdateItem();
}

NotificationMgr::~NotificationMgr() = default;

void
NotificationMgr::Add(int type, const utf::string &heading, const utf::string &text, int, bool)
{
   notices_.push_back({type, heading, text});
   while (notices_.size() > kMaxNotices) {
      notices_.pop_front();
   }
   UpdateItem();
   if (log_) {
      FillLog();
   }
   if (popupsVisible_) {
      ShowPopup(notices_.back());
   }
}

void
NotificationMgr::UpdateItem()
{
   size_t n = notices_.size();
   count_.set_text(n == 0 ? Glib::ustring() : Glib::ustring::format(n));
   Glib::ustring name = n == 0 ? Glib::ustring("Notifications")
                               : Glib::ustring::compose("Notifications: %1", n);
   item_.get_accessible()->set_name(name);
   item_.set_tooltip_text(n == 0 ? name : Glib::ustring(notices_.back().heading));
}

void
NotificationMgr::SetPopupsVisible(bool visible)
{
   popupsVisible_ = visible;
   if (!visible) {
      HidePopup();
   }
}

void
NotificationMgr::ShowPopup(const Notice &n)
{
   // Plain text: the heading and the text come from the VM and its policy.
   popup_.Show(item_, n.heading + "\n" + n.text, n.heading);
   popup_.GetWindow()->set_title(title_);
}

void
NotificationMgr::HidePopup()
{
   popup_.Hide();
}

void
NotificationMgr::ShowMessageLog()
{
   if (log_) {
      log_->present();
      return;
   }
   log_ = std::make_unique<Gtk::Dialog>(title_);
   log_->add_button(Gtk::Stock::CLOSE, Gtk::RESPONSE_CLOSE);
   log_->set_default_size(420, 300);
   log_->signal_response().connect([this](int) {
      // Not from inside the dialog's own handler.
      Glib::signal_idle().connect_once(sigc::track_obj([this] { log_.reset(); }, *this));
   });
   FillLog();
   log_->show_all();
}

void
NotificationMgr::FillLog()
{
   Gtk::Box *area = log_->get_vbox();
   for (Gtk::Widget *w : area->get_children()) {
      if (w != log_->get_action_area()) {
         area->remove(*w);
         delete w;
      }
   }
   auto *scrolled = new Gtk::ScrolledWindow();
   scrolled->set_policy(Gtk::POLICY_AUTOMATIC, Gtk::POLICY_AUTOMATIC);
   auto *list = Gtk::manage(new Gtk::VBox(false, 6));
   list->set_border_width(6);
   if (notices_.empty()) {
      list->pack_start(*Gtk::manage(new Gtk::Label("No messages")), false, false);
   }
   // The newest first.
   for (auto it = notices_.rbegin(); it != notices_.rend(); ++it) {
      auto *l = Gtk::manage(new Gtk::Label(it->heading + ": " + it->text));
      l->set_line_wrap(true);
      l->set_alignment(0.0, 0.5);
      list->pack_start(*l, false, false);
   }
   scrolled->add(*list);
   area->pack_start(*scrolled, true, true);
   scrolled->show_all();
}

} // namespace lui
