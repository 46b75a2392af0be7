#include "widgoWrapLabel.h"

#include <gtk/gtk.h>
#include <pango/pango.h>

namespace view {

WrapLabel::WrapLabel(const Glib::ustring &text)
   : Gtk::Label(text),
     mWidth(0)
{
   set_line_wrap(true);
   set_alignment(0.0, 0.0);
   set_justify(Gtk::JUSTIFY_LEFT);
}

WrapLabel::~WrapLabel()
{
}

void
WrapLabel::set_text(const Glib::ustring &text)
{
   Gtk::Label::set_text(text);
   WrapTo(mWidth);
}

void
WrapLabel::set_markup(const Glib::ustring &markup)
{
   Gtk::Label::set_markup(markup);
   WrapTo(mWidth);
}

// The label's own layout is made afresh on every size request of a wrapping label, at
// a width the toolkit guesses: it is set to the given width again after each.
void
WrapLabel::WrapTo(int width)
{
   if (width <= 0) {
      return;
   }
   int xpad = 0, ypad = 0;
   get_padding(xpad, ypad);
   int inner = width - 2 * xpad;
   get_layout()->set_width((inner > 1 ? inner : 1) * PANGO_SCALE);
}

void
WrapLabel::on_size_request(Gtk::Requisition *requisition)
{
   Gtk::Label::on_size_request(requisition);
   if (mWidth > 0) {
      WrapTo(mWidth);
      int w = 0, h = 0;
      get_layout()->get_pixel_size(w, h);
      int xpad = 0, ypad = 0;
      get_padding(xpad, ypad);
      requisition->height = h + 2 * ypad;
   }
   requisition->width = 1;
}

void
WrapLabel::on_size_allocate(Gtk::Allocation &allocation)
{
   Gtk::Label::on_size_allocate(allocation);
   if (allocation.get_width() != mWidth) {
      mWidth = allocation.get_width();
      WrapTo(mWidth);
      int w = 0, h = 0;
      get_layout()->get_pixel_size(w, h);
      int xpad = 0, ypad = 0;
      get_padding(xpad, ypad);
      if (h + 2 * ypad != GTK_WIDGET(gobj())->requisition.height) {
         queue_resize();
      }
   }
}

} // namespace view
