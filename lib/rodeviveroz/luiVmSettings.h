/*
 * Settings pages of an editable VM configuration (lui::vmSettings). Each page shows what
 * the editable holds and keeps the user's changes in its widgets until its Commit, the
 * operation a dialog runs right before it saves: Commit puts the changes into the
 * editable and then runs the done slot, or runs the aborted slot (and changes nothing)
 * when a value cannot be taken. Empty slots are skipped. The editable and the device
 * stay the caller's and must outlive the page.
 */
#ifndef RODEVIVEROZ_LUI_VM_SETTINGS_H
#define RODEVIVEROZ_LUI_VM_SETTINGS_H

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/entry.h>
#include <gtkmm/label.h>
#include <gtkmm/liststore.h>
#include <gtkmm/spinbutton.h>
#include <gtkmm/treeview.h>

#include "cuiSlots.h"
#include "cuiVMEditable.h"
#include "luiDlg.h"

namespace lui {
namespace vmSettings {

// The shared folders: a list (guest name, host folder, enabled) with Add and Remove.
class Folders : public Gtk::VBox {
public:
   Folders(cui::VMEditable &editable, lui::DlgMgr *dlgMgr, bool readOnly);
   void Commit(const cui::AbortSlot &aborted, const cui::EmptySlot &done);

private:
   struct Columns : Gtk::TreeModelColumnRecord {
      Gtk::TreeModelColumn<bool> enabled;
      Gtk::TreeModelColumn<Glib::ustring> name, path;
      Columns()
      {
         add(enabled);
         add(name);
         add(path);
      }
   };
   void OnAdd();
   void OnRemove();

   cui::VMEditable &editable_;
   lui::DlgMgr *dlgMgr_;
   Columns cols_;
   Glib::RefPtr<Gtk::ListStore> store_;
   Gtk::TreeView view_;
   Gtk::Entry name_, path_;
   Gtk::Button add_, remove_;
};

// The memory of the VM in MB, within the range of its guest.
class Memory : public Gtk::VBox {
public:
   Memory(cui::VMEditable &editable, cui::vmdevice::Memory *device, const utf::string &text);
   void Commit(const cui::AbortSlot &aborted, const cui::EmptySlot &done);

private:
   cui::vmdevice::Memory *device_;
   unsigned int min_, max_;
   Gtk::SpinButton size_;
   Gtk::Label range_;
};

} // namespace vmSettings
} // namespace lui

#endif
