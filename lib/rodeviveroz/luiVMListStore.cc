// A server's VMs as a list model.
#include "luiVMListStore.h"

#include <gtkmm/stock.h>

#include "cuiCnx.h"

namespace lui {

namespace {

// The switch has no default, so a compiler can report a new enumerator; a value outside the
// enumeration ends as STATE_OFF.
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
   // Built at the first call, which the constructor makes for its base class. Readers must use
   // this same record, since it holds the column indexes.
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
   // Each row goes in with all its values at once: one insertion notice per row, and no
   // C++ row object on the way.
   const Columns &c = GetColumns();
   // columns[i] and values[i] belong together: both arrays and the g_value_init calls keep one
   // order.
   gint columns[] = { c.icon.index(), c.name.index(), c.id.index(), c.power.index(),
                      c.position.index() };
   GValue values[5] = {};
   g_value_init(&values[0], G_TYPE_STRING);
   g_value_init(&values[1], G_TYPE_STRING);
   g_value_init(&values[2], G_TYPE_STRING);
   g_value_init(&values[3], c.power.type());
   g_value_init(&values[4], G_TYPE_UINT);
   unsigned int position = 0;
   for (const cui::HostVM &vm : vms) {
      cui::power::State power = PowerOf(vm.state);
      g_value_set_static_string(&values[0], GetIconForState(power));
      // The value only borrows the text, with no copy per row. That holds because vms outlives the
      // insertion and the store's string columns make their own copy.
      g_value_set_static_string(&values[1], vm.name.c_str());
      g_value_set_static_string(&values[2], vm.id.c_str());
      g_value_set_boxed(&values[3], &power);
      // Counts from 0 in list order, so three VMs get 0, 1 and 2 and the server's order can be
      // restored after sorting.
      g_value_set_uint(&values[4], position++);
      GtkTreeIter iter;
      gtk_list_store_insert_with_valuesv(gobj(), &iter, -1, columns, values, 5);
   }
   for (GValue &v : values) {
      g_value_unset(&v);
   }
}

Glib::RefPtr<VMListStore>
VMListStore::create(const cui::Cnx *cnx)
{
   static const std::vector<cui::HostVM> none;
   return Glib::RefPtr<VMListStore>(new VMListStore(cnx != nullptr ? cnx->GetVMs() : none));
}

} // namespace lui
