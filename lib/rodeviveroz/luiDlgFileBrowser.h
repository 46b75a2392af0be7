/*
 * lui::DlgFileBrowser: a file chooser shown as a managed dialog. Its buttons are added by
 * the owner (a response of Gtk::RESPONSE_ACCEPT or Gtk::RESPONSE_OK chooses the file;
 * any other, closing the window included, cancels); the reply then carries the chosen
 * path and whether the user cancelled. ConvertFilter makes the GTK filter of one of the
 * file-browser filters (cui::DlgFileBrowser::Filter).
 */
#ifndef RODEVIVEROZ_LUI_DLG_FILE_BROWSER_H
#define RODEVIVEROZ_LUI_DLG_FILE_BROWSER_H

#include <gtkmm/filechooserdialog.h>
#include <gtkmm/filefilter.h>

#include "luiDlg.h"
#include "luiFileEntry.h"

namespace lui {

class DlgFileBrowser : public Dlg, public virtual cui::DlgFileBrowser {
public:
   DlgFileBrowser(const utf::string &title, Gtk::FileChooserAction action);

   Gtk::FileChooserDialog &GetChooser();
   utf::string GetPath() const override { return path_; }
   bool GetCancelled() const override { return cancelled_; }

   // A new filter, floating: the chooser it is added to owns it.
   static Gtk::FileFilter *ConvertFilter(cui::DlgFileBrowser::Filter filter);

protected:
   void OnResponse(int response) override;

private:
   utf::string path_;
   bool cancelled_ = true;
};

} // namespace lui

#endif
