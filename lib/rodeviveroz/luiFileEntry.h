/*
 * lui::FileEntry: a path field with a "Browse..." button whose chooser (of the given
 * action: open a file, select a folder) fills the field. The chooser is transient for
 * the dialog manager's parent. Filters: indices into the file-browser filters
 * (cui::DlgFileBrowser); AllDirectories shows folders only.
 */
#ifndef RODEVIVEROZ_LUI_FILE_ENTRY_H
#define RODEVIVEROZ_LUI_FILE_ENTRY_H

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/entry.h>
#include <gtkmm/filechooser.h>

#include <vector>

#include "cuiDlg.h"
#include "utfString.h"

namespace cui {
class DlgMgr;
class Host;

// The file-browser dialog interface: the path chosen and whether the user cancelled.
class DlgFileBrowser : public virtual Dlg {
public:
   enum Filter { AllFiles = 0, AllDirectories = 1, ConfigFiles = 2, FloppyImages = 3, ISOImages = 4 };
   ~DlgFileBrowser() override = default;
   virtual void Invoke() {}
   virtual utf::string GetPath() const = 0;
   virtual bool GetCancelled() const = 0;
};
} // namespace cui

namespace lui {

class FileEntry : public Gtk::HBox {
public:
   FileEntry(cui::Host *host, cui::DlgMgr *dlgMgr, const utf::string &title,
             Gtk::FileChooserAction action);

   void SetFile(const utf::string &path);
   utf::string GetFile() const;
   void SetFilters(const std::vector<cui::DlgFileBrowser::Filter> &filters, int selected);
   Gtk::Entry &GetEntry() { return entry_; }

private:
   void OnBrowse();

   cui::DlgMgr *dlgMgr_;
   utf::string title_;
   Gtk::FileChooserAction action_;
   std::vector<cui::DlgFileBrowser::Filter> filters_;
   int selected_ = 0;
   Gtk::Entry entry_;
   Gtk::Button browse_;
};

} // namespace lui

#endif
