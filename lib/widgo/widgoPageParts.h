/*
 * The building blocks of the GUI's pages: view::BaseBGBox, a one-child box that paints
 * its own background from a palette (0: the light page background); view::Header, a
 * section heading (bold markup over a separator line); VmBorderImage_New, a widget that
 * stretches a picture over all the space it is given. Widgets are plain gtkmm widgets;
 * VmBorderImage_New's widget belongs to whoever adds it to a container.
 */
#ifndef WIDGO_PAGE_PARTS_H
#define WIDGO_PAGE_PARTS_H

#include <gdkmm/pixbuf.h>
#include <gtk/gtk.h>
#include <gtkmm/box.h>
#include <gtkmm/eventbox.h>
#include <gtkmm/label.h>

namespace view {

class BaseBGBox : public Gtk::EventBox {
public:
   explicit BaseBGBox(int palette);
};

class Header : public Gtk::VBox {
public:
   // markup: the title as Pango markup; align: its horizontal alignment (0 left).
   Header(const Glib::ustring &markup, float align);

   Gtk::Label &GetLabel() { return label_; }

private:
   Gtk::Label label_;
};

} // namespace view

extern "C" {
// A widget drawing picture (may be null: the widget stays blank) stretched to its size.
// The four borders (top, bottom, left, right) are kept unstretched, the two minimums
// give the requested size, and the flags say whether it stretches across and down.
GtkWidget *VmBorderImage_New(GdkPixbuf *picture, int top, int bottom, int left, int right,
                             int minWidth, int minHeight, gboolean stretchX,
                             gboolean stretchY);
}

#endif
