/*
 * view::ContentBox: the box a dialog's body goes into; children are stacked from the
 * top with pack_start. It draws nothing of its own.
 */
#ifndef WIDGO_CONTENT_BOX_H
#define WIDGO_CONTENT_BOX_H

#include <gtkmm/box.h>

namespace view {

class ContentBox : public Gtk::VBox {
public:
   explicit ContentBox(bool homogeneous = false, int spacing = 0);
   virtual ~ContentBox();
};

} // namespace view

#endif /* WIDGO_CONTENT_BOX_H */
