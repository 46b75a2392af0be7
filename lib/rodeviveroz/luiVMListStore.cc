// A server's VMs as a list model.
#include "luiVMListStore.h"

#include <gtkmm/stock.h>

#include "cuiCnx.h"

namespace lui {

namespace {

cui::power::State
PowerOf(cui::HostVM::State s)
{
   switch (s) {
   case cui::HostVM::POWERED_ON:
      return cui::power::STATE_ON;
   case cui::HostVM::SUSPENDED:
      return cui::power::STATE_SUSPENDED;
   case cui::HostVM::POWERED_OFF:
      break;
   }
   return cui::power::STATE_OFF;
}

} // namespace

const VMListStore::Columns &
VMListStore::GetColumns()
{
   static const Columns columns;
   return columns;
}

const char *
VMListStore::GetIconForState(cui::power::State state)
{
   switch (state) {
   case cui::power::STATE_ON:
      return GTK_STOCK_MEDIA_PLAY;
   case cui::power::STATE_SUSPENDED:
      return GTK_STOCK_MEDIA_PAUSE;
   default:
      return GTK_STOCK_MEDIA_STOP;
   }
}

VMListStore::VMListStore(const std::vector<cui::HostVM> &vms) : Gtk::ListStore(GetColumns())
{
   const Columns &c = GetColumns();
   unsigned int position = 0;
   for (const cui::HostVM &vm : vms) {
      Gtk::TreeRow row = *append();
      cui::power::State power = PowerOf(vm.state);
      row.set_value(c.icon, Glib::ustring(GetIconForState(power)));
      row.set_value(c.name, Glib::ustring(vm.name));
      row.set_value(c.id, Glib::ustring(vm.id));
      row.set_value(c.power, power);
      row.set_value(c.position, position++);
   }
}

Glib::RefPtr<VMListStore>
VMListStore::create(const cui::Cnx *cnx)
{
   static const std::vector<cui::HostVM> none;
   return Glib::RefPtr<VMListStore>(new VMListStore(cnx != nullptr ? cnx->GetVMs() : none));
}

} // namespace lui
