/*
 * view::WrapLabel: a label whose text wraps to the width its container gives it. It
 * asks for no width of its own, only for the height its text needs at the width it
 * was last given, so a window's width decides how the text breaks and not the reverse.
 */
#ifndef WIDGO_WRAP_LABEL_H
#define WIDGO_WRAP_LABEL_H

#include <gtkmm/label.h>

namespace view {

class WrapLabel : public Gtk::Label {
public:
   explicit WrapLabel(const Glib::ustring &text = Glib::ustring());
   virtual ~WrapLabel();

   void set_text(const Glib::ustring &text);
   void set_markup(const Glib::ustring &markup);

protected:
   void on_size_request(Gtk::Requisition *requisition) override;
   void on_size_allocate(Gtk::Allocation &allocation) override;

private:
   void WrapTo(int width);

   int mWidth;
};

} // namespace view

#endif /* WIDGO_WRAP_LABEL_H */
