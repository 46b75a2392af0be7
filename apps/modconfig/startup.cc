/*
 * Ties a library's start and stop to the lifetime of one object and gives the status icon names a
 * picture when the icon theme has none. A start that fails leaves by exception, so no object
 * exists and its stop is never run. The icon part looks names up in the default theme and needs
 * GTK to be up.
 */
#include "startup.h"

#include <stdlib.h>
#include <string.h>

#include <gtk/gtk.h>
#include <gtkmm/iconfactory.h>
#include <gtkmm/iconset.h>
#include <gtkmm/icontheme.h>
#include <gtkmm/stock.h>

#include "file.h"
#include "fileLock.h"
#include "log.h"
#include "posix.h"
#include "str.h"
#include "utilSafeTmp.h"

namespace modconfig {

Initializer::Initializer(const sigc::slot<bool> &init, const sigc::slot<void> &exit,
                         const Glib::ustring &text)
   : mInit(init), mExit(exit)
{
   // An empty or blocked init slot counts as a failed start, just like one that returns false.
   if (mInit.empty() || mInit.blocked() || !mInit()) {
      throw InitializeError(text);
   }
}

Initializer::~Initializer()
{
   if (!mExit.empty() && !mExit.blocked()) {
      mExit();
   }
}

static const struct {
   const char *name;
   const Gtk::BuiltinStockID *fallback;
} statusIcons[] = {
   {"zorvik-modconfig-success", &Gtk::Stock::APPLY},
   {"zorvik-modconfig-in-progress", &Gtk::Stock::GO_FORWARD},
   {"zorvik-modconfig-pending", &Gtk::Stock::REMOVE},
   {"zorvik-modconfig-failure-warning", &Gtk::Stock::DIALOG_WARNING},
   {"zorvik-modconfig-failure-fatal", &Gtk::Stock::DIALOG_ERROR},
};

void
RegisterStatusIcons()
{
   Glib::RefPtr<Gtk::IconTheme> theme = Gtk::IconTheme::get_default();
   Glib::RefPtr<Gtk::IconFactory> factory = Gtk::IconFactory::create();
   // GTK's default factory list takes its own reference, so the icons outlive this local pointer.
   factory->add_default();
   for (const auto &row : statusIcons) {
      // A theme's own icon wins; the stock image only fills a gap.
      if (!theme->has_icon(row.name)) {
         Gtk::IconSet set = Gtk::IconSet::lookup_default(Gtk::StockID(*row.fallback));
         factory->add(Gtk::StockID(row.name), set);
      }
   }
}

void
InitIcons(const Glib::ustring &iconName)
{
   gtk_window_set_default_icon_name(iconName.c_str());
   RegisterStatusIcons();
}

} // namespace modconfig
