// A summary action's button: stock icon and the summary with its mnemonic, so that the
// button reads as the command it carries out.
#include "luiSummaryAction.h"

#include <gtkmm/image.h>

namespace lui {

namespace {

const char kPlainLabel[] = "lui-summary-plain-label";
const char kBigIcon[] = "lui-summary-big-icon";

} // namespace

Glib::RefPtr<Gtk::Action>
SummaryAction::create(const Glib::ustring &name, const Gtk::StockID &stockId,
                      const Glib::ustring &label, const Glib::ustring &summary, bool bigIcon)
{
   Glib::RefPtr<Gtk::Action> action = Gtk::Action::create(name, stockId, summary, summary);
   g_object_set_data_full(G_OBJECT(action->gobj()), kPlainLabel, g_strdup(label.c_str()),
                          g_free);
   g_object_set_data(G_OBJECT(action->gobj()), kBigIcon, GINT_TO_POINTER(bigIcon ? 1 : 0));
   return action;
}

void
SummaryAction::AttachButton(const Glib::RefPtr<Gtk::Action> &action, Gtk::Button &button)
{
   action->connect_proxy(button);
   bool big = g_object_get_data(G_OBJECT(action->gobj()), kBigIcon) != nullptr;
   button.set_use_underline(true);
   button.set_label(action->property_label().get_value());
   button.set_relief(Gtk::RELIEF_NONE);
   auto *image = Gtk::manage(new Gtk::Image(Gtk::StockID(action->property_stock_id().get_value()),
                                            big ? Gtk::ICON_SIZE_LARGE_TOOLBAR
                                                : Gtk::ICON_SIZE_BUTTON));
   button.set_image(*image);
   button.set_alignment(0.0, 0.5);
}

Glib::ustring
SummaryAction::GetPlainLabel(const Glib::RefPtr<Gtk::Action> &action)
{
   const char *label =
      static_cast<const char *>(g_object_get_data(G_OBJECT(action->gobj()), kPlainLabel));
   return label != nullptr ? label : "";
}

} // namespace lui
