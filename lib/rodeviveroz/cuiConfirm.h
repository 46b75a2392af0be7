/*
 * cui::Confirm: a question put to the user through a dialog manager, answered by one of
 * two signals: confirmed when the first choice was taken, cancelled for any other answer
 * (closing the dialog included). The object is made on the heap and owns itself: it ends
 * once the answer is out (after the signal's slots have run), and when the dialog
 * manager goes first. Without a manager nothing is asked and cancelled runs, from the
 * main loop.
 */
#ifndef RODEVIVEROZ_CUI_CONFIRM_H
#define RODEVIVEROZ_CUI_CONFIRM_H

#include <sigc++/sigc++.h>

#include <vector>

#include "cuiDlg.h"
#include "utfString.h"

namespace cui {

class Confirm : public sigc::trackable {
public:
   using Choices = std::vector<utf::string>;
   // "_Yes" and "_No", localised.
   static const Choices &YES_NO();
   static Choices MakeChoices(const utf::string &accept, const utf::string &decline);

   // severity: 0 question, 1 warning, 2 error; defaultIndex: the button Return presses.
   Confirm(const utf::string &title, DlgMgr *dlgMgr, const utf::string &text,
           const Choices &choices, int defaultIndex, int severity);
   ~Confirm();

   // Asks; call once, after connecting the signals.
   void Invoke();

   sigc::signal<void> confirmed;
   sigc::signal<void> cancelled;

private:
   Dlg::RepliedAction OnReplied();
   void OnDlgDestroyed();
   void Finish(bool yes);

   utf::string title_, text_;
   DlgMgr *dlgMgr_;
   Choices choices_;
   int defaultIndex_;
   int severity_;
   DlgChoice *dlg_ = nullptr;
   bool done_ = false;
};

} // namespace cui

#endif
