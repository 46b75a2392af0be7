/*
 * lumet::RemoteVMDlg: the "Open a Virtual Machine" dialog, listing the VMs of a server
 * connection for the user to pick one. Made without a connection it waits, empty and
 * insensitive, beside the "Connect to a server" dialog; SetConnection (once) fills it
 * from the connection that dialog opened. Choices: 0 Cancel, 1 Open; Open is sensitive
 * exactly while one row is selected, and activating a row presses it. GetSelected gives
 * the selected VM's identifier on the server (never its display name).
 */
#ifndef LUMET_REMOTE_VM_DLG_H
#define LUMET_REMOTE_VM_DLG_H

#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/treeview.h>

#include "cuiDlg.h"
#include "luiDlg.h"
#include "luiVMListStore.h"

namespace cui {
class Cnx;
}

namespace lumet {

class RemoteVMDlg : public lui::Dlg, public virtual cui::DlgChoice {
public:
   explicit RemoteVMDlg(const cui::Cnx *cnx = nullptr);
   ~RemoteVMDlg() override;

   int GetChoice() const override { return choice_; }
   void SetConnection(const cui::Cnx *cnx);
   Glib::ustring GetSelected() const;

private:
   void OnResponse(int response) override;
   void OnSelectionChanged();
   void OnActivated();

   const lui::VMListStore::Columns &columns_;
   Glib::RefPtr<lui::VMListStore> list_;
   Gtk::Label server_;
   Gtk::TreeView view_;
   Gtk::Button *open_ = nullptr;
   int choice_ = 0;
};

} // namespace lumet

#endif
