/*
 * The platform-neutral dialogs and their manager. A dialog (cui::Dlg) answers its owner
 * through Reply: the replied signal's slot reads the answer (GetChoice, GetSuppress ...)
 * and returns what becomes of the dialog: REPLIED_KEEP leaves it usable,
 * REPLIED_DISABLE keeps it disabled until Reenable or its end, REPLIED_END ends it; a
 * dialog whose reply nobody takes ends.
 * A dialog added to a manager (cui::DlgMgr::AddManagedDlg) belongs to that manager, which
 * shows it and deletes it when it ends or when the manager goes; a dialog on no manager
 * (a hint, a progress, a suppressible question the manager made) deletes itself when it
 * ends. Its destroyed signal runs from its destructor, before anything of it is gone
 * but the derived parts: a slot on it must not call into the dialog.
 *
 * The manager also makes the dialogs its platform shows its own way (NewProgress,
 * NewHint, NewSQuestion) and hears how many dialogs it holds (OnDlgsChanged).
 */
#ifndef RODEVIVEROZ_CUI_DLG_H
#define RODEVIVEROZ_CUI_DLG_H

#include <sigc++/sigc++.h>

#include <list>
#include <memory>
#include <vector>

#include "utfString.h"

namespace cui {

class DlgMgr;
class DlgCloseRoamingVM;
class DlgAuthenticate;
class DlgActivate;
class DlgChangePassword;

class Dlg : public virtual sigc::trackable {
public:
   enum RepliedAction { REPLIED_KEEP = 0, REPLIED_DISABLE = 1, REPLIED_END = 2 };

   virtual ~Dlg();

   // The owner's answer to a reply; with no slot connected the dialog ends.
   sigc::signal<RepliedAction> replied;
   sigc::signal<void> destroyed;

   virtual DlgMgr *GetDlgMgr() const { return mgr_; }
   // Ends the dialog: through its manager when it has one, else by itself.
   virtual void DeleteDlg();
   virtual void Reenable();
   virtual bool IsEnabled() const { return enabled_; }
   virtual void Hide() {}
   virtual void Show() {}

   // Tells the owner that the dialog has an answer and applies what the owner returns.
   // The dialog may be gone when this returns.
   void Reply();

protected:
   Dlg() = default;
   // The enabled state changed (a disabled dialog takes no input).
   virtual void OnEnabledChanged() {}

private:
   friend class DlgMgr;
   DlgMgr *mgr_ = nullptr;
   bool enabled_ = true;
   // Cleared by the destructor, so that a Reply whose owner ended the dialog stops.
   std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class DlgChoice : public virtual Dlg {
public:
   // The index of the chosen button in the dialog's list of choices.
   virtual int GetChoice() const = 0;
};

class DlgSuppress : public virtual Dlg {
public:
   // "Do not show this again": whether the user asked for it.
   virtual void SetSuppress(bool suppress) = 0;
   virtual bool GetSuppress() const = 0;
};

class DlgProgress : public virtual Dlg {
public:
   virtual void SetCancellable(bool cancellable) = 0;
   virtual void SetText(const utf::string &text) = 0;
   virtual void SetProgress(unsigned int percent) = 0;
};

class DlgHint : public virtual DlgSuppress {};

class DlgSQuestion : public virtual DlgChoice, public virtual DlgSuppress {};

class DlgMgr {
public:
   virtual ~DlgMgr();

   // Takes the dialog over, shows it and reports the new count.
   void AddManagedDlg(Dlg *dlg);
   // Brings a managed dialog to the user again.
   virtual void Present(Dlg *dlg);
   size_t GetDlgsSize() const { return dlgs_.size(); }

   virtual DlgProgress *NewProgress(const utf::string &text) = 0;
   virtual DlgHint *NewHint(const utf::string &text, const utf::string &id) = 0;
   virtual DlgSQuestion *NewSQuestion(const utf::string &text,
                                      const std::vector<utf::string> &choices,
                                      int cancelIndex, int answer,
                                      const utf::string &id) = 0;
   // A question with the choices as its buttons (severity 0 question, 1 warning, 2
   // error), not yet managed: the caller connects its reply and adds it.
   virtual DlgChoice *NewQuestion(const utf::string &title, const utf::string &text,
                                  const std::vector<utf::string> &choices, int defaultIndex,
                                  int severity) = 0;

   // An information message with one OK button (an empty title is the product's), added
   // and shown.
   virtual void NewInfo(const utf::string &text, const utf::string &title);
   // The roaming VM's close question, added and shown; running offers the power choice
   // as well. Null where the platform has none.
   virtual DlgCloseRoamingVM *NewCloseRoamingVM(bool running);
   // The credential dialogs (cuiDlgAuth.h), added to this manager and shown: type is
   // cui::DlgAuthenticate::Type or cui::DlgActivate::Type. Null where the platform has
   // none.
   virtual DlgAuthenticate *NewAuthenticate(int type, const utf::string &prompt,
                                            const utf::string &title);
   virtual DlgActivate *NewActivate(int type, const utf::string &text,
                                    const utf::string &title);
   virtual DlgChangePassword *NewChangePassword(const utf::string &text);

protected:
   DlgMgr() = default;
   // The number of managed dialogs changed to count.
   virtual void OnDlgsChanged(int count);
   // Ends every managed dialog; a derived manager calls it first in its destructor, so
   // that the dialogs go while what they point back to is still whole.
   void DeleteAllDlgs();
   const std::list<Dlg *> &GetDlgs() const { return dlgs_; }

private:
   friend class Dlg;
   void RemoveDlg(Dlg *dlg);

   std::list<Dlg *> dlgs_;
};

} // namespace cui

#endif
