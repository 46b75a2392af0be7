// The start page. Its buttons are proxies of its actions, so menus and page share one
// sensitivity; the featured appliance comes from a file fetched from the web, so its
// texts are shown as plain text and only its http(s) address reaches the browser.
#include "viewWelcome.h"

#include <glibmm/convert.h>
#include <glibmm/fileutils.h>
#include <glibmm/markup.h>
#include <glibmm/miscutils.h>
#include <gtkmm/alignment.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/stock.h>
#include <gtkmm/window.h>

#include <cstdlib>

#include "cuiPrefs.h"
#include "cuiText.h"
#include "file.h"
#include "log.h"
#include "luiBrowser.h"
#include "luiRecentMgr.h"
#include "luiSummaryAction.h"
#include "luiTuvexSupport.h"
#include "msg.h"
#include "policy.h"
#include "quv.h"
#include "url.h"
#include "vm_assert.h"

namespace lumet {

namespace {

constexpr int kApplianceDownloadTopic = 177;
// OnGetRecentVMsDone fills at most this many rows, in the order the list comes; of seven entries
// the last two are dropped.
constexpr size_t kMaxRecent = 5;

// A strip picture by file name from the product's picture folder; empty when missing.
Glib::RefPtr<Gdk::Pixbuf>
StripPicture(const char *name)
{
   try {
      return Gdk::Pixbuf::create_from_file(
         Glib::build_filename(lui::Utils::GetLibDir(), "share", "pixmaps", name));
   } catch (const Glib::Error &) {
      return Glib::RefPtr<Gdk::Pixbuf>();
   }
}

// Builds one column of art for the left edge: the top picture takes the spare height and the
// bottom one keeps its own. The children are shown but the strip itself is returned hidden, so
// that SwitchStyle can choose between the two strips with a single show().
Gtk::VBox *
MakeStrip(const char *top, const char *bottom)
{
   auto *strip = Gtk::manage(new Gtk::VBox(false, 0));
   Glib::RefPtr<Gdk::Pixbuf> topPic = StripPicture(top);
   Gtk::Widget *topWidget = Glib::wrap(VmBorderImage_New(topPic ? topPic->gobj() : nullptr, 0,
                                                         0, 0, 0, 0, 0, TRUE, TRUE));
   topWidget->show();
   strip->pack_start(*Gtk::manage(topWidget), true, true, 0);
   Glib::RefPtr<Gdk::Pixbuf> bottomPic = StripPicture(bottom);
   auto *bottomImage = Gtk::manage(bottomPic ? new Gtk::Image(bottomPic) : new Gtk::Image());
   bottomImage->show();
   strip->pack_start(*bottomImage, false, false, 0);
   return strip;
}

Gtk::Widget *
Shown(Gtk::Widget *w)
{
   w->show();
   return w;
}

} // namespace

// Builds the strips, then the commands, the recent VMs and, if the policy allows, the featured
// appliance. Order matters wherever a step can call back into the page: the members a handler uses
// are set before that handler is connected or called.
Welcome::Welcome(ViewDlgMgr *dlgMgr, const Glib::RefPtr<Gtk::ActionGroup> &group)
   : view::BaseBGBox(0),
     dlgMgr_(dlgMgr),
     recentSection_(false, 10),
     featuredSection_(false, 10)
{
   auto *row = Gtk::manage(new Gtk::HBox(false, 0));
   row->show();
   add(*row);
   normalStrip_ = MakeStrip("lumet-welcome-top.png", "lumet-welcome-bottom.png");
   row->pack_start(*normalStrip_, false, false, 0);
   managedStrip_ = MakeStrip("quv-welcome-top.png", "quv-welcome-bottom.png");
   row->pack_start(*managedStrip_, false, false, 0);
   bool quvStyle = Quv_IsManagedVM(nullptr);
   // style_ starts as STYLE_NONE, so this first call does not take the early return, and one of
   // the hidden strips gets shown.
   SwitchStyle(quvStyle ? STYLE_QUV : STYLE_STANDARD);

   auto *content = Gtk::manage(new Gtk::VBox(false, 20));
   content->show();
   row->pack_end(*content, true, true, 10);

   auto *commands = Gtk::manage(new Gtk::VBox(false, 10));
   commands->show();
   content->pack_start(*commands, false, false, 10);
   commands->pack_start(
      *Shown(Gtk::manage(new view::Header(
         Glib::Markup::escape_text(cui::GetLocalString(MSGID(lumet.linux.commands) "Commands")),
         0))),
      false, false, 0);
   auto *buttonRow = Gtk::manage(new Gtk::HBox(false, 0));
   buttonRow->show();
   commands->pack_end(*buttonRow, false, false, 0);
   auto *buttonColumn = Gtk::manage(new Gtk::VBox(false, 10));
   buttonColumn->show();
   buttonRow->pack_start(*buttonColumn, false, false, 0);

   openAction_ = lui::SummaryAction::create(
      "VMOpenAction", Gtk::Stock::OPEN, "XXXopen",
      cui::GetLocalString(MSGID(lumet.linux.openAnExistingVirtual.accel)
                          "_Open an existing Virtual Machine"),
      true);
   // The slot hangs on the action's activation, so a menu item that activates it takes the same
   // path as the button. The action is kept in a member because SetOpenControlsSensitive switches
   // it later.
   group->add(openAction_, [this]() { openClicked.emit(); });
   lui::SummaryAction::AttachButton(openAction_, openButton_);
   openButton_.show();
   buttonColumn->pack_start(openButton_, false, false, 0);

   bool applianceControls = Policy_ShowApplianceControls(quvStyle);
   if (applianceControls) {
      auto action = lui::SummaryAction::create(
         "VMDownloadAction", Gtk::Stock::CONVERT, "XXXdownload",
         cui::GetLocalString(MSGID(lumet.linux.downloadAVirtualAppliance.accel)
                             "_Download a Virtual Appliance"),
         true);
      group->add(action, sigc::mem_fun(*this, &Welcome::OnDownloadActivate));
      auto *button = Gtk::manage(new Gtk::Button());
      lui::SummaryAction::AttachButton(action, *button);
      button->show();
      buttonColumn->pack_start(*button, false, false, 0);
   }

   // Shown before GetVMs is called: OnGetRecentVMsDone hides the section when there is nothing to
   // list, and a later show() would undo that.
   recentSection_.show();
   content->pack_start(recentSection_, false, false, 0);
   recentSection_.pack_start(
      *Shown(Gtk::manage(new view::Header(
         Glib::Markup::escape_text(cui::GetLocalString(
            MSGID(lumet.linux.recentVirtualMachines) "Recent Virtual Machines")),
         0))),
      false, false, 0);
   // A row carries three values but the view draws two: the uri column has no cell and is there
   // for OnPlayActivate to read back from the chosen row.
   recentStore_ = Gtk::ListStore::create(columns_);
   recentList_ = Gtk::manage(new Gtk::TreeView(recentStore_));
   recentList_->set_headers_visible(false);
   recentList_->set_rules_hint(true);
   auto *column = Gtk::manage(new Gtk::TreeViewColumn("XXXrecent"));
   auto *iconCell = Gtk::manage(new Gtk::CellRendererPixbuf());
   column->pack_start(*iconCell, false);
   column->add_attribute(iconCell->property_stock_id(), columns_.icon);
   auto *textCell = Gtk::manage(new Gtk::CellRendererText());
   column->pack_start(*textCell, true);
   column->add_attribute(textCell->property_text(), columns_.displayName);
   recentList_->append_column(*column);
   recentList_->columns_autosize();
   recentList_->show();
   recentSection_.pack_start(*recentList_, false, false, 0);
   lui::RecentMgr().GetVMs(sigc::mem_fun(*this, &Welcome::OnGetRecentVMsDone));

   auto *playRow = Gtk::manage(new Gtk::HBox(false, 0));
   playRow->show();
   recentSection_.pack_start(*playRow, false, false, 0);
   playAction_ = lui::SummaryAction::create(
      "VMPlayAction", Gtk::StockID("duzo_option_power"), "XXXplay",
      cui::GetLocalString(MSGID(lumet.linux.playVirtualMachine.accel) "_Play Virtual Machine"),
      true);
   group->add(playAction_, sigc::mem_fun(*this, &Welcome::OnPlayActivate));
   lui::SummaryAction::AttachButton(playAction_, playButton_);
   playButton_.show();
   playRow->pack_start(playButton_, false, false, 0);
   // The action itself: a button's activate shows it pressed for a quarter second before
   // its click, which would hold up the open by as much.
   recentList_->signal_row_activated().connect(
      [this](const Gtk::TreeModel::Path &, Gtk::TreeViewColumn *) { playAction_->activate(); });
   // Connected only after playAction_ exists, because the handler sets that action's sensitivity.
   // The direct call afterwards gives the starting state: no row is selected yet, so Play begins
   // insensitive.
   recentList_->get_selection()->signal_changed().connect(
      sigc::mem_fun(*this, &Welcome::OnRecentSelectionChanged));
   OnRecentSelectionChanged();

   // Without the controls the featured section is not packed, its text tags are not made and
   // contentChanged stays unconnected, so OnBrisalContentChanged never runs on a half-built
   // section.
   if (!applianceControls) {
      return;
   }
   content->pack_start(featuredSection_, true, true, 10);
   featuredSection_.pack_start(
      *Shown(Gtk::manage(new view::Header(
         cui::GetLocalString(MSGID(lumet.linux.featuredVirtualAppliance)
                             "Featured Virtual Appliance"),
         0))),
      false, false, 0);
   auto *featuredRow = Gtk::manage(new Gtk::HBox(false, 5));
   featuredRow->show();
   featuredSection_.pack_start(*featuredRow, true, true, 0);
   auto *left = Gtk::manage(new Gtk::VBox(false, 5));
   left->show();
   featuredRow->pack_start(*left, false, false, 0);
   auto *pictureHolder = Gtk::manage(new Gtk::Alignment(0, 0, 1, 0));
   pictureHolder->add(featuredImage_);
   featuredImage_.show();
   pictureHolder->show();
   left->pack_start(*pictureHolder, false, true, 0);
   auto *buttonHolder = Gtk::manage(new Gtk::Alignment(0, 0.5, 0, 1));
   buttonHolder->show();
   left->pack_start(*buttonHolder, false, false, 0);
   auto brisalAction = lui::SummaryAction::create(
      "BrisalDownloadAction", Gtk::Stock::CONVERT, "XXXdownload",
      cui::GetLocalString(MSGID(lumet.linux.download.accel) "Do_wnload"), true);
   group->add(brisalAction, sigc::mem_fun(*this, &Welcome::OnBrisalDownloadActivate));
   auto *brisalButton = Gtk::manage(new Gtk::Button());
   lui::SummaryAction::AttachButton(brisalAction, *brisalButton);
   brisalButton->show();
   buttonHolder->add(*brisalButton);
   auto *scroll = Gtk::manage(new Gtk::ScrolledWindow());
   scroll->set_policy(Gtk::POLICY_AUTOMATIC, Gtk::POLICY_AUTOMATIC);
   scroll->set_border_width(0);
   scroll->add(featuredText_);
   scroll->show();
   featuredRow->pack_start(*scroll, true, true, 0);
   featuredText_.set_editable(false);
   featuredText_.set_cursor_visible(false);
   featuredText_.set_wrap_mode(Gtk::WRAP_WORD);
   featuredText_.show();
   Glib::RefPtr<Gtk::TextBuffer> buffer = featuredText_.get_buffer();
   // The tags must be made before the first OnBrisalContentChanged, which looks them up by name.
   // The scale is five sixths, so 12-point text is drawn at 10 points; 700 is Pango's bold weight.
   buffer->create_tag("smallTag")->property_scale() = 0.8333333333333;
   buffer->create_tag("boldTag")->property_weight() = 700;

   // Connected before the fetch begins, so that its result is not missed. The direct call shows
   // what the manager already holds, or hides the section if it holds nothing.
   brisalMgr_.contentChanged.connect(sigc::mem_fun(*this, &Welcome::OnBrisalContentChanged));
   OnBrisalContentChanged();
   // The preference belongs to the application; a page without one fetches nothing.
   cui::LumetPrefs *prefs = cui::GetLumetPrefs();
   if (prefs != nullptr && prefs->GetWebUpdateOnStartup()) {
      brisalMgr_.BeginFetchContent();
   }
}

Welcome::~Welcome() = default;

// Swaps the strips so that one is visible at a time. Once the constructor has set a style, passing
// STYLE_NONE, like any unknown value, ends in Panic rather than in a page without a strip.
void
Welcome::SwitchStyle(int style)
{
   if (style == style_) {
      return;
   }
   if (style == STYLE_STANDARD) {
      managedStrip_->hide();
      normalStrip_->show();
   } else if (style == STYLE_QUV) {
      normalStrip_->hide();
      managedStrip_->show();
   } else {
      Panic("NOT_IMPLEMENTED %s:%d\n", "apps/lumetui/linux/welcome", 598);
   }
   style_ = style;
}

bool
Welcome::HasSelection()
{
   return recentList_->get_selection()->count_selected_rows() > 0;
}

// Turns the ways to open a VM on or off together; the download actions are left alone. Play also
// needs a chosen row: with true and no selection, Open and the list come back but Play stays
// insensitive.
void
Welcome::SetOpenControlsSensitive(bool sensitive)
{
   openAction_->set_sensitive(sensitive);
   recentList_->set_sensitive(sensitive);
   playAction_->set_sensitive(sensitive && HasSelection());
}

void
Welcome::OnRecentSelectionChanged()
{
   // While an open is under way the list is insensitive and Play stays off.
   playAction_->set_sensitive(HasSelection() && recentList_->is_sensitive());
}

// An empty list hides the whole section, header and Play button included. Rows are appended
// without clearing the store, which suits the single request the constructor makes.
void
Welcome::OnGetRecentVMsDone(std::list<Glib::RefPtr<Gtk::RecentInfo>> vms)
{
   if (vms.empty()) {
      recentSection_.hide();
      return;
   }
   size_t n = 0;
   for (const Glib::RefPtr<Gtk::RecentInfo> &info : vms) {
      // n++ compares the count before this entry: the first five see 0 to 4 and are added, the
      // sixth sees 5 and ends the loop.
      if (n++ == kMaxRecent) {
         break;
      }
      Gtk::TreeModel::Row row = *recentStore_->append();
      row[columns_.icon] = Gtk::StockID("duzo_vm_off");
      row[columns_.displayName] = info->get_display_name();
      row[columns_.uri] = info->get_uri();
   }
}

void
Welcome::OnPlayActivate()
{
   Gtk::TreeModel::iterator it = recentList_->get_selection()->get_selected();
   if (!it) {
      return;
   }
   Glib::ustring uri = (*it)[columns_.uri];
   std::string path;
   try {
      // Decodes the URI's escapes, so %20 becomes a space, and throws for a malformed URI or a
      // scheme other than file. Such an entry is logged and playClicked is not emitted.
      path = Glib::filename_from_uri(uri);
   } catch (const Glib::Error &e) {
      Log("lumet::Welcome: the recent entry %s is not a local file: %s\n", uri.c_str(),
          e.what().c_str());
      return;
   }
   playClicked.emit(path);
}

void
Welcome::OpenInBrowser(const utf::string &url)
{
   Gtk::Window *parent = dynamic_cast<Gtk::Window *>(get_toplevel());
   lui::Browser::OpenURL(parent, url, false);
}

// The string from URL_Get is freed here, but only after the address was handed on to the browser.
// A null answer opens nothing, and free() accepts null, so both paths share the one call.
void
Welcome::OnDownloadActivate()
{
   char *url = URL_Get(kApplianceDownloadTopic, TRUE);
   if (url != nullptr) {
      OpenInBrowser(url);
   }
   free(url);
}

// The appliance is asked of the manager at each click instead of being kept, since the content may
// change in between. There may be none: the section is hidden then, but its action stays in the
// group.
void
Welcome::OnBrisalDownloadActivate()
{
   const common::BrisalMgr::FeaturedVM *vm = brisalMgr_.GetFeaturedVM();
   if (vm == nullptr) {
      return;
   }
   // The address comes from a downloaded file: a browser given another scheme could
   // run or open anything.
   if (!common::IsWebAddress(vm->downloadUrl)) {
      Log("lumet::Welcome: the featured appliance's download address is not http(s); "
          "refused.\n");
      return;
   }
   OpenInBrowser(vm->downloadUrl);
}

// Redraws the featured section from the manager's current appliance, at construction and at each
// contentChanged. Text and picture are replaced every time, so nothing of the previous appliance
// stays behind.
void
Welcome::OnBrisalContentChanged()
{
   utf::string versionBy = cui::GetLocalString(
      MSGID(lumet.linux.versionBy.STRSTR) "\nVersion %s, by %s");
   utf::string versionOnly = cui::GetLocalString(MSGID(lumet.linux.version.STR) "\nVersion %s");
   utf::string byOnly = cui::GetLocalString(MSGID(lumet.linux.by.STR) "\nBy %s");

   const common::BrisalMgr::FeaturedVM *vm = brisalMgr_.GetFeaturedVM();
   if (vm == nullptr) {
      featuredSection_.hide();
      return;
   }
   // Stays false when there is no path, the file is gone or it cannot be decoded; each of these
   // falls back to the stock picture.
   bool shown = false;
   if (!vm->imagePath.empty() && File_Exists(vm->imagePath.c_str())) {
      try {
         featuredImage_.set(Gdk::Pixbuf::create_from_file(vm->imagePath));
         shown = true;
      } catch (...) {
      }
   }
   if (!shown) {
      featuredImage_.set(Gtk::StockID("brisal_default"), Gtk::ICON_SIZE_DIALOG);
   }
   Glib::RefPtr<Gtk::TextBuffer> buffer = featuredText_.get_buffer();
   buffer->set_text(static_cast<Glib::ustring>(vm->name));
   // Applied while the buffer holds the name alone; after the inserts below, begin() to end()
   // would cover all the text.
   buffer->apply_tag_by_name("boldTag", buffer->begin(), buffer->end());
   utf::string line;
   // Version 2.1 and author X give "Version 2.1, by X" in the untranslated text; one of them alone
   // gives "Version 2.1" or "By X". With neither, line stays empty and the description follows the
   // name.
   if (!vm->version.empty() && !vm->author.empty()) {
      line = cui::Format(versionBy, vm->version, vm->author);
   } else if (!vm->version.empty()) {
      line = cui::Format(versionOnly, vm->version);
   } else if (!vm->author.empty()) {
      line = cui::Format(byOnly, vm->author);
   }
   if (!line.empty()) {
      buffer->insert_with_tag(buffer->end(), static_cast<Glib::ustring>(line), "smallTag");
   }
   buffer->insert(buffer->end(), static_cast<Glib::ustring>("\n\n" + vm->description));
   featuredSection_.show();
}

} // namespace lumet
