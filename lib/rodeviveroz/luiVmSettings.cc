// The shared-folder and memory pages.
#include "luiVmSettings.h"

#include <gtkmm/scrolledwindow.h>
#include <gtkmm/table.h>

#include "cuiText.h"
#include "msg.h"

namespace lui {
namespace vmSettings {

namespace {

utf::string
L(const char *literal)
{
   return cui::GetLocalString(literal);
}

} // namespace

// The rows are copies of the editable's folders, so the user's changes stay in store_ until
// Commit. cols_ is declared before store_ because the store is created from its columns. dlgMgr
// may be null; OnAdd then refuses a bad entry without a message.
Folders::Folders(cui::VMEditable &editable, lui::DlgMgr *dlgMgr, bool readOnly)
   : Gtk::VBox(false, 6),
     editable_(editable),
     dlgMgr_(dlgMgr),
     store_(Gtk::ListStore::create(cols_)),
     add_(Glib::ustring(L(MSGID(lui.folders.add) "_Add")), true),
     remove_(Glib::ustring(L(MSGID(lui.folders.remove) "_Remove")), true)
{
   for (const cui::SharedFolder &f : editable.GetSharedFolders()) {
      Gtk::TreeRow row = *store_->append();
      row[cols_.enabled] = f.enabled;
      row[cols_.name] = Glib::ustring(f.name);
      row[cols_.path] = Glib::ustring(f.hostPath);
   }
   view_.set_model(store_);
   // The editable column writes a toggled check mark straight into store_, where Commit reads it;
   // no handler is needed for it.
   view_.append_column_editable(Glib::ustring(L(MSGID(lui.folders.enabled) "Enabled")),
                                cols_.enabled);
   view_.append_column(Glib::ustring(L(MSGID(lui.folders.name) "Name")), cols_.name);
   view_.append_column(Glib::ustring(L(MSGID(lui.folders.path) "Host Path")), cols_.path);
   auto *scroll = Gtk::manage(new Gtk::ScrolledWindow());
   scroll->set_policy(Gtk::POLICY_AUTOMATIC, Gtk::POLICY_AUTOMATIC);
   scroll->set_shadow_type(Gtk::SHADOW_IN);
   scroll->add(view_);
   pack_start(*scroll, true, true);

   auto *table = Gtk::manage(new Gtk::Table(2, 2, false));
   table->set_row_spacings(6);
   table->set_col_spacings(6);
   auto *nl = Gtk::manage(new Gtk::Label(Glib::ustring(L(MSGID(lui.folders.nameColon) "_Name:")), true));
   auto *pl = Gtk::manage(new Gtk::Label(Glib::ustring(L(MSGID(lui.folders.pathColon) "Host _path:")), true));
   nl->set_alignment(1.0, 0.5);
   pl->set_alignment(1.0, 0.5);
   nl->set_mnemonic_widget(name_);
   pl->set_mnemonic_widget(path_);
   table->attach(*nl, 0, 1, 0, 1, Gtk::FILL, Gtk::FILL);
   table->attach(name_, 1, 2, 0, 1, Gtk::EXPAND | Gtk::FILL, Gtk::FILL);
   table->attach(*pl, 0, 1, 1, 2, Gtk::FILL, Gtk::FILL);
   table->attach(path_, 1, 2, 1, 2, Gtk::EXPAND | Gtk::FILL, Gtk::FILL);
   pack_start(*table, false, false);
   auto *buttons = Gtk::manage(new Gtk::HButtonBox(Gtk::BUTTONBOX_END, 6));
   buttons->pack_start(add_);
   buttons->pack_start(remove_);
   pack_start(*buttons, false, false);
   add_.signal_clicked().connect(sigc::mem_fun(*this, &Folders::OnAdd));
   remove_.signal_clicked().connect(sigc::mem_fun(*this, &Folders::OnRemove));
   // Greys the whole page, the list included, so that a read-only page allows no adding, removing
   // or toggling.
   set_sensitive(!readOnly);
   show_all_children();
}

void
Folders::OnAdd()
{
   Glib::ustring name = name_.get_text(), path = path_.get_text();
   // "docs" with a host path is taken, "docs/old" is refused. The entries keep their text after a
   // refusal, so that the user can correct it.
   if (name.empty() || path.empty() || name.find('/') != Glib::ustring::npos) {
      if (dlgMgr_ != nullptr) {
         dlgMgr_->NewError(L(MSGID(lui.folders.bad)
                             "A shared folder needs a name without \"/\" and a host path"),
                           "");
      }
      return;
   }
   Gtk::TreeRow row = *store_->append();
   row[cols_.enabled] = true;
   row[cols_.name] = name;
   row[cols_.path] = path;
   name_.set_text("");
   path_.set_text("");
}

void
Folders::OnRemove()
{
   // With no row selected the iterator tests false and the click does nothing.
   Gtk::TreeIter it = view_.get_selection()->get_selected();
   if (it) {
      store_->erase(it);
   }
}

// Rebuilds the editable's folders from the rows, in row order. No value can fail here, since OnAdd
// has checked the new ones, so the aborted slot is left unnamed and is not run.
void
Folders::Commit(const cui::AbortSlot &, const cui::EmptySlot &done)
{
   std::vector<cui::SharedFolder> &folders = editable_.GetSharedFolders();
   // Copied before the clear: the list has no column for the write access, so the old entries are
   // the only place to get it from.
   std::vector<cui::SharedFolder> kept = folders;
   folders.clear();
   for (const Gtk::TreeRow &row : store_->children()) {
      cui::SharedFolder f;
      f.name = utf::string(Glib::ustring(row[cols_.name]));
      f.hostPath = utf::string(Glib::ustring(row[cols_.path]));
      f.enabled = row[cols_.enabled];
      // A folder the list kept keeps its write access.
      for (const cui::SharedFolder &k : kept) {
         // Name and path must both match. A folder that was writable stays so when it is just
         // disabled, or removed and added again with the same texts; under a new path it counts as
         // a new folder and keeps the default of cui::SharedFolder.
         if (k.name == f.name && k.hostPath == f.hostPath) {
            f.writable = k.writable;
         }
      }
      folders.push_back(f);
   }
   if (done) {
      done();
   }
}

// The guest's range is read once, here, and serves both the hint below the field and the test in
// Commit. Without a device the field shows the minimum, and Commit runs the aborted slot whatever
// is entered.
Memory::Memory(cui::VMEditable &editable, cui::vmdevice::Memory *device, const utf::string &text)
   : Gtk::VBox(false, 6),
     device_(device),
     min_(editable.GetGuestOS().minMemMB),
     max_(editable.GetGuestOS().maxMemMB),
     size_(1.0, 0)
{
   if (!text.empty()) {
      auto *intro = Gtk::manage(new Gtk::Label(Glib::ustring(text)));
      intro->set_alignment(0.0, 0.5);
      intro->set_line_wrap(true);
      pack_start(*intro, false, false);
   }
   auto *row = Gtk::manage(new Gtk::HBox(false, 6));
   auto *label = Gtk::manage(new Gtk::Label(
      Glib::ustring(L(MSGID(lui.memory.label) "_Memory for this virtual machine (MB):")), true));
   label->set_mnemonic_widget(size_);
   // The field takes any number; Commit holds it to the guest's range.
   size_.set_range(1, 1048576);
   size_.set_increments(4, 64);
   size_.set_numeric(true);
   // Set after the range, because a spin button clamps a value to the range it has at that moment.
   size_.set_value(device != nullptr ? device->GetSizeMB() : min_);
   row->pack_start(*label, false, false);
   row->pack_start(size_, false, false);
   pack_start(*row, false, false);
   range_.set_text(Glib::ustring(cui::Format(L(MSGID(lui.memory.range)
                                               "The guest takes %u to %u MB."),
                                             min_, max_)));
   range_.set_alignment(0.0, 0.5);
   pack_start(range_, false, false);
   show_all_children();
}

void
Memory::Commit(const cui::AbortSlot &aborted, const cui::EmptySlot &done)
{
   // Takes over text that was typed but not yet confirmed; without it get_value could return the
   // number from before the typing.
   size_.update();
   double v = size_.get_value();
   // With a guest range of 256 to 4096, a typed 8 arrives here as 8 and is refused with the
   // message. Had the field itself been limited to that range, it would have turned the 8 into 256
   // unnoticed.
   if (device_ == nullptr || v < min_ || v > max_) {
      if (aborted) {
         aborted(false, cui::Error(cui::Format(L(MSGID(lui.memory.outOfRange)
                                                 "The memory size must be between %u and %u MB"),
                                               min_, max_)));
      }
      return;
   }
   // The cast loses nothing, as the field was made with 0 decimal places.
   device_->SetSizeMB(static_cast<unsigned int>(v));
   if (done) {
      done();
   }
}

} // namespace vmSettings
} // namespace lui
