/*
 * The dialogs the main window shows its own way. lumet::DlgProgress is a box packed into
 * the main view (no window of its own), its percentage also in the window title.
 * lumet::DlgHint and lumet::DlgSQuestion are never shown: each replies by itself at the
 * next main-loop turn (Dismiss), after its maker has connected its reply, the question
 * with the answer its maker chose. All three follow the reply protocol of cui::Dlg: their
 * owner ends them.
 */
#ifndef LUMET_DIALOG_H
#define LUMET_DIALOG_H

#include <glibmm/ustring.h>
#include <gtkmm/box.h>
#include <gtkmm/label.h>
#include <gtkmm/progressbar.h>

#include "cuiDlg.h"

namespace lumet {

class DlgProgress : public virtual cui::DlgProgress, public Gtk::VBox {
public:
   explicit DlgProgress(const Glib::ustring &text);
   void SetCancellable(bool cancellable) override;
   void SetText(const utf::string &text) override;
   void SetProgress(unsigned int percent) override;
   ~DlgProgress() override;

   sigc::signal<void, unsigned int> progressChanged;

private:
   Gtk::Label label;
   Gtk::ProgressBar bar;
};

class DlgHint : public cui::DlgHint {
public:
   void SetSuppress(bool suppress) override;
   bool GetSuppress() const override;
   ~DlgHint() override;

   void Dismiss();
};

class DlgSQuestion : public cui::DlgSQuestion {
public:
   explicit DlgSQuestion(int answer) : choice(answer) {}
   int GetChoice() const override;
   ~DlgSQuestion() override;
   void SetSuppress(bool suppress) override;
   bool GetSuppress() const override;

   void Dismiss();

private:
   int choice;
};

} // namespace lumet

#endif
