/*
 * lui::VMListStore: the VMs of a server connection as a list model, in the order the
 * server's host agent listed them. Five columns: the stock identifier of the VM's icon
 * (by its power state), its display name, its identifier on the server (what a VM is
 * opened by), its power state and its position in the server's list. The rows are the
 * list of the connection's login; later changes on the server are not followed.
 */
#ifndef RODEVIVEROZ_LUI_VM_LIST_STORE_H
#define RODEVIVEROZ_LUI_VM_LIST_STORE_H

#include <gtkmm/liststore.h>

#include <vector>

#include "cuiHostInventory.h"
#include "cuiVM.h"

namespace cui {
class Cnx;
}

namespace lui {

class VMListStore : public Gtk::ListStore {
public:
   struct Columns : public Gtk::TreeModelColumnRecord {
      Columns()
      {
         add(icon);
         add(name);
         add(id);
         add(power);
         add(position);
      }
      Gtk::TreeModelColumn<Glib::ustring> icon;
      Gtk::TreeModelColumn<Glib::ustring> name;
      Gtk::TreeModelColumn<Glib::ustring> id;
      Gtk::TreeModelColumn<cui::power::State> power;
      Gtk::TreeModelColumn<unsigned int> position;
   };

   // The connection's VMs (none for a null or local connection).
   static Glib::RefPtr<VMListStore> create(const cui::Cnx *cnx);
   static const Columns &GetColumns();
   // The stock icon a VM in this state is shown with.
   static const char *GetIconForState(cui::power::State state);

protected:
   explicit VMListStore(const std::vector<cui::HostVM> &vms);
};

} // namespace lui

#endif
