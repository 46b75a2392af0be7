// A path field with a chooser.
#include "luiFileEntry.h"

#include <gtkmm/filechooserdialog.h>
#include <gtkmm/stock.h>

#include "cuiText.h"
#include "luiDlg.h"
#include "msg.h"

namespace lui {

FileEntry::FileEntry(cui::Host *, cui::DlgMgr *dlgMgr, const utf::string &title,
                     Gtk::FileChooserAction action)
   : Gtk::HBox(false, 6),
     dlgMgr_(dlgMgr),
     title_(title),
     action_(action),
     browse_(Glib::ustring(cui::GetLocalString(MSGID(lui.fileEntry.browse) "B_rowse...")), true)
{
   // Extra width goes to the field; the button keeps its own size.
   pack_start(entry_, true, true);
   pack_start(browse_, false, false);
   entry_.set_activates_default(true);
   browse_.signal_clicked().connect(sigc::mem_fun(*this, &FileEntry::OnBrowse));
   show_all_children();
}

void
FileEntry::SetFile(const utf::string &path)
{
   entry_.set_text(Glib::ustring(path));
}

utf::string
FileEntry::GetFile() const
{
   return utf::string(entry_.get_text());
}

// Only stores the choice; OnBrowse applies it each time a chooser opens. selected is a position in
// filters, not a Filter value: with {AllFiles, ConfigFiles}, 1 starts on ConfigFiles.
void
FileEntry::SetFilters(const std::vector<cui::DlgFileBrowser::Filter> &filters, int selected)
{
   filters_ = filters;
   selected_ = selected;
}

void
FileEntry::OnBrowse()
{
   // The chooser lives on the stack for one blocking run, so each click builds a fresh one.
   Gtk::FileChooserDialog chooser(Glib::ustring(title_), action_);
   // A null manager, or one that is no lui::DlgMgr, makes the cast null and the chooser opens
   // without a parent.
   auto *mgr = dynamic_cast<lui::DlgMgr *>(dlgMgr_);
   if (mgr != nullptr && mgr->GetParent() != nullptr) {
      chooser.set_transient_for(*mgr->GetParent());
   }
   chooser.add_button(Gtk::Stock::CANCEL, Gtk::RESPONSE_CANCEL);
   chooser.add_button(Gtk::Stock::OK, Gtk::RESPONSE_OK);
   for (size_t i = 0; i < filters_.size(); i++) {
      Gtk::FileFilter f;
      if (filters_[i] == cui::DlgFileBrowser::AllDirectories) {
         f.set_name(Glib::ustring(cui::GetLocalString(MSGID(lui.fileEntry.dirs) "All folders")));
         f.add_mime_type("inode/directory");
      } else if (filters_[i] == cui::DlgFileBrowser::ConfigFiles) {
         f.set_name(Glib::ustring(cui::GetLocalString(MSGID(lui.fileEntry.cfgs) "Configuration files")));
         f.add_pattern("*.kyrn");
      } else {
         f.set_name(Glib::ustring(cui::GetLocalString(MSGID(lui.fileEntry.all) "All files")));
         f.add_pattern("*");
      }
      chooser.add_filter(f);
      // A selected_ outside the list matches no filter, so none is preset.
      if (static_cast<int>(i) == selected_) {
         chooser.set_filter(f);
      }
   }
   // Points the chooser at the file already in the field; an empty field leaves the chooser's own
   // starting place.
   if (!GetFile().empty()) {
      chooser.set_filename(Glib::ustring(GetFile()));
   }
   // Cancel, or closing the window, leaves the field's text as it was.
   if (chooser.run() == Gtk::RESPONSE_OK) {
      SetFile(utf::string(chooser.get_filename()));
   }
}

} // namespace lui
