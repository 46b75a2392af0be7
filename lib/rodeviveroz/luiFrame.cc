/*
 * Packs the title label above a row that holds a fixed spacer followed by the content, so content
 * is swapped within that row while title and indent stay in place.
 */
#include "luiFrame.h"

#include <glibmm/markup.h>

#include "luiSpacer.h"

namespace lui {

Frame::Frame(const Glib::ustring &title)
   : Gtk::VBox(false, 10),
     mContentRow(false, 0),
     mContent(NULL)
{
   mTitle.set_alignment(0.0, 0.5);
   mTitle.set_justify(Gtk::JUSTIFY_LEFT);
   mTitle.set_use_markup(true);
   mTitle.set_use_underline(true);
   mTitle.show();
   pack_start(mTitle, false, true, 0);

   Spacer *indent = Gtk::manage(new Spacer(20, 0));
   indent->show();
   mContentRow.pack_start(*indent, false, true, 0);
   mContentRow.show();
   pack_start(mContentRow, true, true, 0);

   SetTitle(title);
}

Frame::~Frame()
{
}

void
Frame::SetTitle(const Glib::ustring &title)
{
   // Escaping lets an ampersand or angle bracket in the title show as text; underscores pass
   // through and mark the mnemonic.
   mTitle.set_markup_with_mnemonic("<b>" + Glib::Markup::escape_text(title) + "</b>");
}

void
Frame::SetContent(Gtk::Widget &content)
{
   // mContent remembers just the latest widget, so call RemoveContent before setting another.
   mContentRow.pack_start(content, true, true, 0);
   mContent = &content;
}

void
Frame::RemoveContent()
{
   if (mContent != NULL) {
      mContentRow.remove(*mContent);
      mContent = NULL;
   }
}

void
Frame::SetMnemonicWidget(Gtk::Widget &widget)
{
   mTitle.set_mnemonic_widget(widget);
}

} // namespace lui
