/*
 * lui::Frame: a bold title over a content widget that is indented below it. The title
 * takes Pango markup escaping of its own and keeps underscores as mnemonics, so a
 * mnemonic of the title can move the focus to the widget named with SetMnemonicWidget.
 * The content widget stays the caller's.
 */
#ifndef RODEVIVEROZ_LUI_FRAME_H
#define RODEVIVEROZ_LUI_FRAME_H

#include <gtkmm/box.h>
#include <gtkmm/label.h>

namespace lui {

class Frame : public Gtk::VBox {
public:
   explicit Frame(const Glib::ustring &title);
   virtual ~Frame();

   void SetTitle(const Glib::ustring &title);
   void SetContent(Gtk::Widget &content);
   void RemoveContent();
   void SetMnemonicWidget(Gtk::Widget &widget);

private:
   Gtk::HBox mContentRow;
   Gtk::Widget *mContent;
   Gtk::Label mTitle;
};

} // namespace lui

#endif /* RODEVIVEROZ_LUI_FRAME_H */
