// The in-window progress and the dialogs that answer themselves.
#include "dialog.h"

#include <glibmm/markup.h>

#include "cuiText.h"

namespace lumet {

DlgProgress::DlgProgress(const Glib::ustring &text)
   : Gtk::VBox(false, 10)
{
   label.show();
   label.set_justify(Gtk::JUSTIFY_CENTER);
   label.set_alignment(0.5, 1.0);
   pack_start(label, true, true, 0);
   SetText(text);
   bar.show();
   pack_start(bar, false, false, 0);
}

DlgProgress::~DlgProgress() = default;

void
DlgProgress::SetCancellable(bool)
{
   // The in-window progress has no cancel button.
}

void
DlgProgress::SetText(const utf::string &text)
{
   // The text becomes part of Pango markup, so it is escaped first; an unescaped name such as "A &
   // B" would be malformed markup and the label could not show it.
   label.set_markup("<span size=\"x-large\"><b>" + Glib::Markup::escape_text(Glib::ustring(text)) +
                    "</b></span>");
}

void
DlgProgress::SetProgress(unsigned int percent)
{
   // The bar takes a fraction from 0 to 1, so 45 sets 0.45 and the text "45%", while
   // progressChanged passes on the plain 45.
   bar.set_fraction(percent / 100.0);
   bar.set_text(Glib::ustring(cui::Format("%u%%", percent)));
   progressChanged.emit(percent);
}

DlgHint::~DlgHint() = default;

void
DlgHint::SetSuppress(bool)
{
}

bool
DlgHint::GetSuppress() const
{
   // SetSuppress drops its argument, so a hint never reports that the user wants it hidden in
   // future.
   return false;
}

void
DlgHint::Dismiss()
{
   Reply();
}

int
DlgSQuestion::GetChoice() const
{
   return choice;
}

DlgSQuestion::~DlgSQuestion() = default;

void
DlgSQuestion::SetSuppress(bool)
{
}

bool
DlgSQuestion::GetSuppress() const
{
   return false;
}

void
DlgSQuestion::Dismiss()
{
   Reply();
}

} // namespace lumet
