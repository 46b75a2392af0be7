// The file chooser as a managed dialog, and the GTK form of the file-browser filters.
#include "luiDlgFileBrowser.h"

#include "cuiText.h"
#include "msg.h"

namespace lui {

DlgFileBrowser::DlgFileBrowser(const utf::string &title, Gtk::FileChooserAction action)
   : Dlg(new Gtk::FileChooserDialog(Glib::ustring(title), action))
{
}

Gtk::FileChooserDialog &
DlgFileBrowser::GetChooser()
{
   // The constructor gives Dlg a FileChooserDialog, so this unchecked cast holds; creating another
   // dialog type there would break it.
   return static_cast<Gtk::FileChooserDialog &>(GetDialog());
}

void
DlgFileBrowser::OnResponse(int response)
{
   // Closing the window arrives as a GTK delete-event response, which is neither accept nor OK and
   // so counts as cancelled.
   cancelled_ = response != Gtk::RESPONSE_ACCEPT && response != Gtk::RESPONSE_OK;
   // Cancelling empties the path, so a file taken earlier cannot be read back as the answer.
   path_ = cancelled_ ? utf::string() : utf::string(GetChooser().get_filename());
   if (!cancelled_ && path_.empty()) {
      // Nothing chosen yet (a folder only): the dialog stays for a file.
      return;
   }
   Reply();
}

Gtk::FileFilter *
DlgFileBrowser::ConvertFilter(cui::DlgFileBrowser::Filter filter)
{
   Gtk::FileFilter &f = *Gtk::manage(new Gtk::FileFilter());
   switch (filter) {
   case cui::DlgFileBrowser::AllDirectories:
      f.set_name(Glib::ustring(cui::GetLocalString(MSGID(lui.fileBrowser.dirs) "All folders")));
      // Folders share no name pattern, so they are told by their MIME type.
      f.add_mime_type("inode/directory");
      break;
   case cui::DlgFileBrowser::ConfigFiles:
      f.set_name(Glib::ustring(
         cui::GetLocalString(MSGID(lui.fileBrowser.cfgs) "Configuration files")));
      f.add_pattern("*.kyrn");
      break;
   case cui::DlgFileBrowser::FloppyImages:
      f.set_name(Glib::ustring(
         cui::GetLocalString(MSGID(lui.fileBrowser.floppy) "Floppy images (*.flp, *.img)")));
      f.add_pattern("*.flp");
      f.add_pattern("*.img");
      break;
   case cui::DlgFileBrowser::ISOImages:
      f.set_name(Glib::ustring(cui::GetLocalString(MSGID(lui.fileBrowser.iso) "CD-ROM images (*.iso)")));
      f.add_pattern("*.iso");
      break;
   // AllFiles and any value without a case of its own end here.
   default:
      f.set_name(Glib::ustring(cui::GetLocalString(MSGID(lui.fileBrowser.all) "All files")));
      f.add_pattern("*");
      break;
   }
   // f refers to a heap object, so its address stays valid after the return.
   return &f;
}

} // namespace lui
