/*
 * Hands its settings straight to Gtk::VBox and adds no behaviour.
 */
#include "widgoContentBox.h"

namespace view {

ContentBox::ContentBox(bool homogeneous, int spacing)
   : Gtk::VBox(homogeneous, spacing)
{
}

ContentBox::~ContentBox()
{
}

} // namespace view
