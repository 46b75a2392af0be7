/*
 * The GTK dialogs of the UI classes and the GTK dialog manager. A lui::Dlg is a
 * cui::Dlg shown as a real Gtk::Dialog, which it owns: the dialog is transient for the
 * parent its manager names (lui::DlgMgr::GetParent), its accessible carries its title,
 * and its GTK response becomes the reply of the cui::Dlg protocol (a derived dialog maps
 * the response to its answer in OnResponse, then calls Reply). Closing the window counts
 * as the cancelling choice.
 *
 * lui::DlgChoice asks with a list of buttons (the index is the choice); lui::DlgQuestion,
 * lui::DlgError, lui::DlgWarning and lui::DlgErrorList are its ready forms. lui::DlgMgr
 * shows progress, hints and suppressible questions as dialogs of their own; a window that
 * shows them otherwise overrides the three New* operations.
 */
#ifndef RODEVIVEROZ_LUI_DLG_H
#define RODEVIVEROZ_LUI_DLG_H

#include <gtkmm/checkbutton.h>
#include <gtkmm/dialog.h>
#include <gtkmm/messagedialog.h>
#include <gtkmm/progressbar.h>
#include <gtkmm/window.h>

#include <memory>
#include <vector>

#include "cuiDlg.h"

namespace lui {

class Dlg : public virtual cui::Dlg {
public:
   ~Dlg() override;

   Gtk::Dialog &GetDialog() { return *dialog_; }
   // Makes the dialog transient for its manager's parent, shows and raises it.
   void Show() override;
   void Hide() override;
   // The dialog is on the screen (shown and not hidden).
   bool IsShown() const;

protected:
   // Takes the dialog over; its title becomes its accessible name.
   explicit Dlg(Gtk::Dialog *dialog);
   // A plain dialog of that title, for content of its own.
   explicit Dlg(const utf::string &title);
   // The GTK response (a button's id, or Gtk::RESPONSE_DELETE_EVENT when the window was
   // closed). The default replies.
   virtual void OnResponse(int response);
   void OnEnabledChanged() override;

private:
   std::unique_ptr<Gtk::Dialog> dialog_;
};

class DlgChoice : public Dlg, public virtual cui::DlgChoice {
public:
   // choices: button labels in order (mnemonics allowed); closing the window answers
   // cancelIndex; defaultIndex is the button Return presses.
   DlgChoice(const utf::string &title, const utf::string &text,
             const std::vector<utf::string> &choices, int cancelIndex, int defaultIndex,
             Gtk::MessageType type);
   int GetChoice() const override { return choice_; }

protected:
   // A dialog of its own content (SetContent) and buttons (SetButtons), titled.
   explicit DlgChoice(const utf::string &title);
   // The content goes into the dialog's area with a border around it.
   void SetContent(Gtk::Widget &content, int border);
   void SetButtons(const std::vector<utf::string> &choices, int cancelIndex, int defaultIndex);
   void OnResponse(int response) override;
   Gtk::MessageDialog &GetMessageDialog();

private:
   int cancelIndex_;
   int choice_;
};

class DlgQuestion : public DlgChoice {
public:
   DlgQuestion(const utf::string &title, const utf::string &text,
               const std::vector<utf::string> &choices, int cancelIndex, int defaultIndex);
};

class DlgError : public DlgChoice {
public:
   DlgError(const utf::string &title, const utf::string &text);
};

class DlgWarning : public DlgChoice {
public:
   DlgWarning(const utf::string &title, const utf::string &text);
};

// An error with a list of reasons between its header and its footer, answered with OK.
class DlgErrorList : public DlgChoice {
public:
   DlgErrorList(const utf::string &title, const utf::string &header,
                const std::vector<utf::string> &reasons, const utf::string &footer);
};

class DlgMgr : public cui::DlgMgr {
public:
   // The window every dialog of the manager is transient for; none by default.
   virtual Gtk::Window *GetParent() { return nullptr; }
   // Called once the parent exists: dialogs added before are made transient for it, and
   // whenever the parent maps the dialogs are raised above it again (RaiseDlgs).
   void InitParent();
   // Every shown dialog presented again above the parent, the newest last (on top, with
   // the keyboard): after the parent itself came to the front.
   void RaiseDlgs();

   // Adds an error dialog with an OK button that shows the message, and below it the
   // second text when there is one; the manager owns it.
   void NewError(const utf::string &message, const utf::string &secondary);
   // Adds a warning dialog with an OK button that shows the message, and below it the
   // second text when there is one; the manager owns it.
   void NewWarning(const utf::string &message, const utf::string &secondary);

   cui::DlgProgress *NewProgress(const utf::string &text) override;
   cui::DlgHint *NewHint(const utf::string &text, const utf::string &id) override;
   cui::DlgSQuestion *NewSQuestion(const utf::string &text,
                                   const std::vector<utf::string> &choices, int cancelIndex,
                                   int answer, const utf::string &id) override;
   cui::DlgChoice *NewQuestion(const utf::string &title, const utf::string &text,
                               const std::vector<utf::string> &choices, int defaultIndex,
                               int severity) override;
   // The information message and the roaming close question (luiDlgRoaming.cc).
   void NewInfo(const utf::string &text, const utf::string &title) override;
   cui::DlgCloseRoamingVM *NewCloseRoamingVM(bool running) override;
   // The credential dialogs (luiDlgAuth.cc).
   cui::DlgAuthenticate *NewAuthenticate(int type, const utf::string &prompt,
                                         const utf::string &title) override;
   cui::DlgActivate *NewActivate(int type, const utf::string &text,
                                 const utf::string &title) override;
   cui::DlgChangePassword *NewChangePassword(const utf::string &text) override;

protected:
   DlgMgr() = default;
   ~DlgMgr() override;

private:
   sigc::connection parentMapped_;
   sigc::connection parentFocused_;
};

} // namespace lui

#endif
