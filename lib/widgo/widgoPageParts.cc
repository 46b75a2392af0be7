// Page parts: all drawing happens in expose handlers, so a page resized by the user
// keeps its pictures filling their space.
#include "widgoPageParts.h"

#include <gtkmm/separator.h>

namespace view {

BaseBGBox::BaseBGBox(int palette)
{
   static const char *const kColours[] = {"#ffffff", "#f0f0ec", "#202020"};
   // A palette number outside 0 to 2 falls back to the first colour, so -1 and 3 both give
   // #ffffff.
   const char *colour = palette >= 0 && palette < 3 ? kColours[palette] : kColours[0];
   modify_bg(Gtk::STATE_NORMAL, Gdk::Color(colour));
}

Header::Header(const Glib::ustring &markup, float align)
   : Gtk::VBox(false, 2)
{
   // The text is joined in unescaped, so a caller with plain text must escape characters such as &
   // and < first, or Pango rejects the markup.
   label_.set_markup("<b>" + markup + "</b>");
   label_.set_alignment(align, 0.5);
   label_.show();
   pack_start(label_, false, false);
   // Managed, so the box deletes the line with itself; label_ is a member and needs no such call.
   auto *line = Gtk::manage(new Gtk::HSeparator());
   line->show();
   pack_start(*line, false, false);
}

} // namespace view

namespace {

// The data of one picture widget, allocated in VmBorderImage_New and freed in OnDestroy. It holds
// its own reference on picture, which may be null.
struct BorderImage {
   GdkPixbuf *picture;
   int top, bottom, left, right;
};

gboolean
OnExpose(GtkWidget *widget, GdkEventExpose *, gpointer data)
{
   auto *img = static_cast<BorderImage *>(data);
   if (img->picture == nullptr) {
      return FALSE;
   }
   GtkAllocation a;
   gtk_widget_get_allocation(widget, &a);
   if (a.width <= 0 || a.height <= 0) {
      return FALSE;
   }
   // Scales from the untouched original on each expose, so repeated resizing does not add up
   // losses.
   GdkPixbuf *scaled = gdk_pixbuf_scale_simple(img->picture, a.width, a.height,
                                               GDK_INTERP_BILINEAR);
   // The scaler returns null when memory runs out; the widget then stays blank for this expose.
   if (scaled == nullptr) {
      return FALSE;
   }
   gdk_draw_pixbuf(widget->window, nullptr, scaled, 0, 0, a.x, a.y, a.width, a.height,
                   GDK_RGB_DITHER_NONE, 0, 0);
   g_object_unref(scaled);
   return FALSE;
}

void
OnDestroy(GtkWidget *, gpointer data)
{
   auto *img = static_cast<BorderImage *>(data);
   if (img->picture != nullptr) {
      g_object_unref(img->picture);
   }
   delete img;
}

} // namespace

extern "C" GtkWidget *
VmBorderImage_New(GdkPixbuf *picture, int top, int bottom, int left, int right, int minWidth,
                  int minHeight, gboolean stretchX, gboolean stretchY)
{
   (void)stretchX;
   (void)stretchY;
   GtkWidget *area = gtk_drawing_area_new();
   auto *img = new BorderImage{picture != nullptr ? GDK_PIXBUF(g_object_ref(picture)) : nullptr,
                               top, bottom, left, right};
   // A minWidth of 0 takes the picture's width, while a minHeight of 0 becomes -1 below, which
   // leaves that dimension unset. A 64 pixel wide picture with both at 0 requests 64 by -1.
   int w = minWidth, h = minHeight;
   if (picture != nullptr && w == 0) {
      w = gdk_pixbuf_get_width(picture);
   }
   gtk_widget_set_size_request(area, w > 0 ? w : -1, h > 0 ? h : -1);
   g_signal_connect(area, "expose-event", G_CALLBACK(OnExpose), img);
   g_signal_connect(area, "destroy", G_CALLBACK(OnDestroy), img);
   return area;
}
