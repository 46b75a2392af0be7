// The welcome page: its buttons are proxies of its actions, so that the menus and the
// page stay in step with one sensitivity.
#include "viewWelcome.h"

#include <gtkmm/stock.h>

#include "cuiText.h"
#include "msg.h"
#include "vm_assert.h"

namespace lumet {

namespace {

utf::string
Title(int style)
{
   return style == Welcome::STYLE_QUV
             ? cui::GetLocalString(MSGID(lumet.linux.welcome.quvTitle) "Welcome to Quv")
             : cui::GetLocalString(MSGID(lumet.linux.welcome.title) "Welcome to Lumet");
}

} // namespace

Welcome::Welcome(ViewDlgMgr *dlgMgr, const Glib::RefPtr<Gtk::ActionGroup> &group)
   : Gtk::VBox(false, 12),
     dlgMgr_(dlgMgr),
     recentStore_(Gtk::ListStore::create(columns_)),
     buttons_(false, 6)
{
   openAction_ = Gtk::Action::create(
      "VMOpenAction", Gtk::Stock::OPEN,
      cui::GetLocalString(MSGID(lumet.linux.welcome.open) "_Open a Virtual Machine"));
   playAction_ = Gtk::Action::create(
      "VMPlayAction", Gtk::Stock::MEDIA_PLAY,
      cui::GetLocalString(MSGID(lumet.linux.welcome.play) "_Play Virtual Machine"));
   group->add(openAction_, sigc::mem_fun(openRequested, &sigc::signal<void>::emit));
   group->add(playAction_, sigc::mem_fun(*this, &Welcome::OnPlay));

   set_border_width(12);
   title_.set_text(Title(style_));
   title_.show();
   pack_start(title_, false, false);

   recentView_.set_model(recentStore_);
   recentView_.append_column(
      cui::GetLocalString(MSGID(lumet.linux.welcome.recent) "Recent Virtual Machines"),
      columns_.path);
   recentView_.get_selection()->signal_changed().connect(
      sigc::mem_fun(*this, &Welcome::UpdatePlaySensitive));
   recentView_.show();
   pack_start(recentView_, true, true);

   openAction_->connect_proxy(openButton_);
   playAction_->connect_proxy(playButton_);
   openButton_.show();
   playButton_.show();
   buttons_.pack_start(openButton_, false, false);
   buttons_.pack_start(playButton_, false, false);
   buttons_.show();
   pack_start(buttons_, false, false);
   UpdatePlaySensitive();
}

Welcome::~Welcome() = default;

void
Welcome::SwitchStyle(int style)
{
   if (style == style_) {
      return;
   }
   if (style != STYLE_STANDARD && style != STYLE_QUV) {
      NOT_IMPLEMENTED();
   }
   style_ = style;
   title_.set_text(Title(style_));
}

void
Welcome::SetOpenControlsSensitive(bool sensitive)
{
   openSensitive_ = sensitive;
   openAction_->set_sensitive(sensitive);
   recentView_.set_sensitive(sensitive);
   UpdatePlaySensitive();
}

void
Welcome::AddRecent(const Glib::ustring &path)
{
   Gtk::TreeModel::Row row = *recentStore_->prepend();
   row[columns_.path] = path;
}

void
Welcome::UpdatePlaySensitive()
{
   bool selected = recentView_.get_selection()->count_selected_rows() > 0;
   playAction_->set_sensitive(openSensitive_ && selected);
}

void
Welcome::OnPlay()
{
   Gtk::TreeModel::iterator it = recentView_.get_selection()->get_selected();
   if (it) {
      openPathRequested.emit((*it)[columns_.path]);
   }
}

} // namespace lumet
