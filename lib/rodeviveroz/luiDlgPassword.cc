/*
 * Stacks a wrapped prompt over a hidden entry, hands the box to DlgChoice as content, and leaves
 * the answer there as a button index while the typed text is read straight from the entry.
 */
#include "luiDlgPassword.h"

#include "cuiText.h"
#include "msg.h"

namespace lui {

DlgPassword::DlgPassword(int, const utf::string &title, const utf::string &prompt)
   : DlgChoice(title), box_(false, 10)
{
   prompt_.set_text(Glib::ustring(prompt));
   prompt_.set_line_wrap(true);
   prompt_.set_alignment(0.0, 0.5);
   entry_.set_visibility(false);
   // Enter in the field presses the default button, OK.
   entry_.set_activates_default(true);
   entry_.get_accessible()->set_name("Password");
   box_.pack_start(prompt_, false, false, 0);
   box_.pack_start(entry_, false, false, 0);
   box_.show_all();
   SetContent(box_, 10);
   // Order matters: Cancelled() compares the choice with 1, so OK has to stay second.
   SetButtons({cui::GetLocalString(MSGID(button.cancel) "_Cancel"),
               cui::GetLocalString(MSGID(button.ok) "_OK")},
              0, 1);
   entry_.grab_focus();
}

DlgPassword::~DlgPassword()
{
   // GTK's entry keeps its text in a buffer of its own: overwritten before it goes.
   entry_.set_text(Glib::ustring(static_cast<Glib::ustring::size_type>(entry_.get_text_length()), 'x'));
   entry_.set_text("");
}

utf::string
DlgPassword::GetPassword() const
{
   return utf::string(entry_.get_text());
}

void
DlgPassword::Reenable()
{
   entry_.set_text("");
   DlgChoice::Reenable();
   entry_.grab_focus();
}

} // namespace lui
