// A summary action's button: stock icon and the summary with its mnemonic, so that the
// button reads as the command it carries out.
#include "luiSummaryAction.h"

#include <gtkmm/button.h>
#include <gtkmm/image.h>

namespace lui {

Glib::RefPtr<SummaryAction>
SummaryAction::create(const Glib::ustring &name, const Gtk::StockID &stockId,
                      const Glib::ustring &label, const Glib::ustring &summary, bool bigIcon)
{
   return Glib::RefPtr<SummaryAction>(new SummaryAction(name, stockId, label, summary, bigIcon));
}

SummaryAction::SummaryAction(const Glib::ustring &name, const Gtk::StockID &stockId,
                             const Glib::ustring &label, const Glib::ustring &summary,
                             bool bigIcon)
   : Gtk::Action(name, stockId, summary, summary),
     plainLabel_(label),
     summary_(summary),
     bigIcon_(bigIcon)
{
}

void
SummaryAction::connect_proxy_vfunc(Gtk::Widget *proxy)
{
   Gtk::Action::connect_proxy_vfunc(proxy);
   auto *button = dynamic_cast<Gtk::Button *>(proxy);
   if (button == nullptr) {
      return;
   }
   button->set_use_underline(true);
   button->set_label(summary_);
   button->set_relief(Gtk::RELIEF_NONE);
   auto *image = Gtk::manage(new Gtk::Image(
      property_stock_id().get_value(),
      bigIcon_ ? Gtk::ICON_SIZE_LARGE_TOOLBAR : Gtk::ICON_SIZE_BUTTON));
   button->set_image(*image);
   button->set_alignment(0.0, 0.5);
}

} // namespace lui
