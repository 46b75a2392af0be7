// Kiosk mode of the main window: the window over every monitor with the VM's display on
// its own monitors, the exit prompt (the policy's password or a question) with its
// five-minute time-out, the count of wrong passwords with its one-minute lock-out, and
// the daemon's discard of the prompt when it switched to another GUI. Leaving kiosk mode
// always closes the VM in its closing power state and ends the program.
#include <glibmm/main.h>

#include "cuiDlgAuth.h"
#include "cuiMKS.h"
#include "cuiPolicyState.h"
#include "cuiText.h"
#include "cuiVM.h"
#include "daemonClient.h"
#include "log.h"
#include "luiDlgPassword.h"
#include "luiWindowFullscreen.h"
#include "msg.h"
#include "productState.h"
#include "view.h"
#include "vmConsole.h"
#include "window.h"

namespace lumet {

namespace {

// A kiosk dialog the user may be kept from dismissing: while it is not discardable, the
// answers that would dismiss it (its discard button, Escape, closing the window) are
// ignored and the dialog stays as it is.
class Discardable {
public:
   virtual ~Discardable() = default;
   virtual void SetDiscardable(bool discardable) = 0;
   virtual void SetDiscardButtonID(int id) = 0;
};

template <typename Base>
class KioskDlg : public Base, public Discardable {
public:
   using Base::Base;
   void SetDiscardable(bool discardable) override
   {
      discardable_ = discardable;
      if (!deleteCnx_.connected()) {
         // Escape and the window's close come as a delete event, which would destroy the
         // dialog after its answer unless handled.
         deleteCnx_ = this->GetDialog().signal_delete_event().connect(
            [this](GdkEventAny *) { return !discardable_; });
      }
   }
   void SetDiscardButtonID(int id) override { discardButton_ = id; }

protected:
   void OnResponse(int response) override
   {
      if (!discardable_ && (response < 0 || response == discardButton_)) {
         Log("lumetui: the kiosk dialog stays (answer %d)\n", response);
         return;
      }
      Base::OnResponse(response);
   }

private:
   bool discardable_ = true;
   int discardButton_ = 0;
   sigc::connection deleteCnx_;
};

using KioskPassword = KioskDlg<lui::DlgPassword>;
using KioskQuestion = KioskDlg<lui::DlgQuestion>;
using KioskError = KioskDlg<lui::DlgError>;

void
SetDiscardable(cui::Dlg *dlg, bool discardable)
{
   if (auto *d = dynamic_cast<Discardable *>(dlg)) {
      d->SetDiscardable(discardable);
   }
}

// Digests have one length; the comparison takes the same time wherever they differ.
bool
SameDigest(const utf::string &a, const utf::string &b)
{
   if (a.empty() || a.size() != b.size()) {
      return false;
   }
   unsigned char diff = 0;
   for (size_t i = 0; i < a.size(); i++) {
      diff |= static_cast<unsigned char>(a[i] ^ b[i]);
   }
   return diff == 0;
}

// Stands for a policy password whose digest could not be made: no entry matches it.
const char kNoMatch[] = "!";

} // namespace

sigc::connection
Window::StartKioskTimer(unsigned int ms, const sigc::slot<bool> &tick)
{
   if (kioskTimerSource) {
      return kioskTimerSource(ms, tick);
   }
   return Glib::signal_timeout().connect(tick, ms);
}

void
Window::KioskPadding(const Gdk::Rectangle &vm, const Gdk::Rectangle &all, int &top, int &bottom,
                     int &left, int &right)
{
   top = vm.get_y() - all.get_y();
   bottom = (all.get_height() - vm.get_height()) - top;
   left = vm.get_x() - all.get_x();
   right = (all.get_width() - vm.get_width()) - left;
}

void
Window::SetKioskMode(bool on)
{
   if (!on) {
      kioskGrabPending = false;
      kioskLateStartGrab = false;
      multiMonCnx.disconnect();
      kioskKeyCnx.disconnect();
      SetWindowMode(WINDOW_NORMAL);
      view->SetViewMode(WindowView::VIEW_CONSOLE);
      Log("lumetui: kiosk mode left\n");
      if (Lumet::sLumet != nullptr) {
         Lumet::sLumet->SetVMPowerStateAndClose();
      }
      return;
   }

   cui::VM *active = GetActiveVM();
   WindowVM *current = view->GetVM();
   if (active == nullptr || current == nullptr) {
      Log("lumetui: kiosk mode needs a VM\n");
      return;
   }
   // Nothing of the desktop's kind shows over a kiosk: notices are only counted.
   current->SetNotificationPopupsVisible(false);
   utf::string password = active->GetPolicyState()->GetKioskPassword();
   kioskPasswordDigest = common::IPCDispatch::KioskPasswordDigest(password);
   if (!password.empty() && kioskPasswordDigest.empty()) {
      Log("lumetui: the kiosk password cannot be digested; no entry will match it\n");
      kioskPasswordDigest = kNoMatch;
   }
   cui::WipeString(password);

   SetMonitorIndex(GetMonitorAtWindow());
   GetFullscreenMgr()->StartFullscreen(GetMonitorIndex());
   showGrabTip = false;
   multiMonCnx.disconnect();
   multiMonCnx = current->multiMonChanged.connect(sigc::mem_fun(*this, &Window::UpdateKioskMultiMon));
   UpdateKioskMultiMon();
   SetWindowMode(WINDOW_KIOSK);
   view->SetViewMode(WindowView::VIEW_KIOSK);
   // The view reports the policy's hot key only when the policy has one.
   kioskKeyCnx.disconnect();
   kioskKeyCnx = view->kioskKeyPressed.connect([this]() {
      Log("lumetui: the kiosk hot key was pressed\n");
      PromptLeaveKiosk(false);
   });
   Log("lumetui: kiosk mode on %zu monitor(s)\n", GetMonitors().size());
   // The VM holds the input from the start, as full screen takes it: no other program
   // may grab the keyboard or the pointer before the user first clicks into the console.
   // A console still starting is asked again as it goes on.
   kioskGrabPending = true;
   if (view->HasMKS()) {
      OnKioskGrabStateChanged();
   }
}

void
Window::UpdateKioskMultiMon()
{
   cui::FullscreenMgr *mgr = GetFullscreenMgr();
   int monitor = GetMonitorIndex();
   std::vector<int> used = mgr->GotoAllMonitors(GetActiveVM(), monitor);
   SetMonitorIndex(monitor);
   Gdk::Rectangle vmBox = mgr->GetBoundBox(used);
   Gdk::Rectangle allBox = mgr->GetBoundBox(mgr->GetAllMonitorsList());
   int top = 0, bottom = 0, left = 0, right = 0;
   KioskPadding(vmBox, allBox, top, bottom, left, right);
   view->SetMKSPadding(top, bottom, left, right);
   Log("lumetui: kiosk layout: VM on %d,%d %dx%d of %d,%d %dx%d (margins %d %d %d %d)\n",
       vmBox.get_x(), vmBox.get_y(), vmBox.get_width(), vmBox.get_height(), allBox.get_x(),
       allBox.get_y(), allBox.get_width(), allBox.get_height(), top, bottom, left, right);
}

cui::WeakPtr<cui::Dlg>
Window::NewKioskPrompt()
{
   // Message dialogs of this program carry no title of their own.
   utf::string title;
   cui::Dlg *prompt = nullptr;
   if (kioskPasswordDigest.empty()) {
      auto *q = new KioskQuestion(
         title,
         cui::GetLocalString(MSGID(lumet.Window.leaveKioskNoPassword)
                             "To exit kiosk mode and suspend (or shutdown) any running virtual "
                             "machines, press Enter."),
         std::vector<utf::string>{
            cui::GetLocalString(MSGID(button.cancel) "_Cancel"),
            cui::GetLocalString(MSGID(button.exitKioskMode) "_Exit Kiosk Mode")},
         0, 1);
      q->replied.connect([this]() {
         OnKioskNoPasswordReplied();
         return cui::Dlg::REPLIED_END;
      });
      kioskQuestionDlg = q;
      prompt = q;
   } else {
      wrongPasswordCount = 0;
      auto *p = new KioskPassword(
         0, title,
         cui::GetLocalString(MSGID(lumet.Window.leaveKioskWithPassword)
                             "To exit kiosk mode and suspend (or shutdown) any running virtual "
                             "machines, type the password and press Enter."));
      p->replied.connect(sigc::mem_fun(*this, &Window::OnKioskPasswordReplied));
      kioskPasswordDlg = p;
      prompt = p;
   }
   cui::WeakPtr<cui::Dlg> weak(prompt);
   if (Lumet::sLumet != nullptr && Lumet::sLumet->ipcDispatch != nullptr) {
      kioskSwitchedCnx.push_back(Lumet::sLumet->ipcDispatch->exitPromptSwitched.connect(
         sigc::bind(sigc::mem_fun(*this, &Window::DiscardExitKioskDlg), weak)));
   }
   AddManagedDlg(prompt);
   return weak;
}

void
Window::PromptLeaveKiosk(bool closing)
{
   if (!kioskPromptOpen) {
      kioskPromptOpen = true;
      if (kioskPasswordDlg) {
         Present(kioskPasswordDlg.Get());
      } else if (kioskQuestionDlg) {
         Present(kioskQuestionDlg.Get());
      } else {
         NewKioskPrompt();
      }
      if (GetActiveVM() != nullptr && !kioskUngrabLocked) {
         GetActiveVM()->BumpUngrabLockCount(true);
         kioskUngrabLocked = true;
      }
      // The prompt takes the keys: a console that holds them (the hot key comes while
      // it does) lets go, softly, so that the release is not taken for the user's.
      kioskLateStartGrab = kioskGrabPending;
      kioskGrabPending = false;
      if (view->HasMKS() && view->GetGrabState() == cui::MKS::GRAB_GRABBED) {
         SetConsoleGrab(cui::MKS::GRAB_UNGRABBED_SOFT);
      }
      Log("lumetui: kiosk exit prompt shown\n");
   }
   kioskPromptTimeoutCnx.disconnect();
   if (!closing) {
      kioskPromptTimeoutCnx =
         StartKioskTimer(kKioskPromptTimeoutMs, sigc::mem_fun(*this, &Window::OnKioskPasswordTimeout));
      return;
   }
   if (cui::Dlg *prompt = GetKioskPrompt()) {
      SetDiscardable(prompt, false);
   }
   if (Lumet::sLumet != nullptr && Lumet::sLumet->ipcDispatch != nullptr) {
      Lumet::sLumet->ipcDispatch->CheckExitDialog();
   }
}

void
Window::LowerKioskUngrabLock()
{
   if (kioskUngrabLocked) {
      kioskUngrabLocked = false;
      if (GetActiveVM() != nullptr) {
         GetActiveVM()->BumpUngrabLockCount(false);
      }
   }
}

void
Window::SetConsoleGrab(int state)
{
   if (auto *mks = Lumet::sLumet != nullptr && Lumet::sLumet->view != nullptr
                      ? Lumet::sLumet->view->GetMKS()
                      : nullptr) {
      mks->SetGrabState(state);
   }
}

void
Window::OnKioskNoPasswordReplied()
{
   int choice = kioskQuestionDlg ? dynamic_cast<cui::DlgChoice &>(*kioskQuestionDlg).GetChoice()
                                 : -1;
   kioskPromptTimeoutCnx.disconnect();
   LowerKioskUngrabLock();
   kioskPromptOpen = false;
   if (choice == 0) {
      Log("lumetui: kiosk exit cancelled\n");
      SetConsoleGrab(cui::MKS::GRAB_GRABBED);
   } else if (choice == 1) {
      SetKioskMode(false);
   }
}

cui::Dlg::RepliedAction
Window::OnKioskPasswordReplied()
{
   auto *prompt = dynamic_cast<lui::DlgPassword *>(kioskPasswordDlg.Get());
   if (prompt == nullptr) {
      return cui::Dlg::REPLIED_END;
   }
   if (prompt->Cancelled()) {
      kioskPromptTimeoutCnx.disconnect();
      LowerKioskUngrabLock();
      SetConsoleGrab(cui::MKS::GRAB_GRABBED);
      kioskPromptOpen = false;
      Log("lumetui: kiosk exit cancelled\n");
      return cui::Dlg::REPLIED_END;
   }
   utf::string typed = prompt->GetPassword();
   utf::string digest = common::IPCDispatch::KioskPasswordDigest(typed);
   cui::WipeString(typed);
   if (SameDigest(digest, kioskPasswordDigest)) {
      kioskPromptTimeoutCnx.disconnect();
      LowerKioskUngrabLock();
      kioskPromptOpen = false;
      SetKioskMode(false);
      return cui::Dlg::REPLIED_END;
   }

   wrongPasswordCount++;
   Log("lumetui: a wrong kiosk password (%d in a row)\n", wrongPasswordCount);
   KioskError *error = nullptr;
   if (wrongPasswordCount < kKioskWrongPasswordsToLock) {
      error = new KioskError(utf::string(),
                             cui::GetLocalString(MSGID(lumet.Window.incorrectKioskPassword)
                                                 "Incorrect password."));
   } else {
      error = new KioskError(
         utf::string(),
         cui::GetLocalString(MSGID(lumet.Window.incorrectKioskPasswordTimeout)
                             "You have entered an incorrect password too many times. Try "
                             "again in one minute."));
      error->SetDiscardButtonID(0);
      error->SetDiscardable(false);
      wrongPasswordCount = 0;
      cui::WeakPtr<lui::Dlg> locked(error);
      kioskLockoutCnx.disconnect();
      kioskLockoutCnx = StartKioskTimer(kKioskLockoutMs, [locked]() {
         if (locked) {
            SetDiscardable(locked.Get(), true);
         }
         return false;
      });
   }
   kioskErrorDlg = error;
   cui::WeakPtr<lui::Dlg> again(prompt);
   error->destroyed.connect([again]() {
      if (again) {
         again->Reenable();
      }
   });
   AddManagedDlg(error);
   return cui::Dlg::REPLIED_DISABLE;
}

bool
Window::OnKioskPasswordTimeout()
{
   if (kioskErrorDlg) {
      return true;
   }
   if (kioskPasswordDlg) {
      kioskPasswordDlg->Hide();
   } else if (kioskQuestionDlg) {
      kioskQuestionDlg->Hide();
   }
   LowerKioskUngrabLock();
   SetConsoleGrab(cui::MKS::GRAB_GRABBED);
   kioskPromptOpen = false;
   Log("lumetui: kiosk exit prompt timed out\n");
   return false;
}

void
Window::DiscardExitKioskDlg(const cui::WeakPtr<cui::Dlg> &prompt)
{
   if (!prompt) {
      return;
   }
   prompt->Hide();
   kioskPromptTimeoutCnx.disconnect();
   LowerKioskUngrabLock();
   kioskPromptOpen = false;
   if (Lumet::sLumet != nullptr) {
      // Another GUI is in front now: only this VM closes.
      Lumet::sLumet->leaveKioskPrompted = true;
   }
   SetKioskMode(false);
}

void
Window::OnKioskGrabStateChanged()
{
   if (!view->HasMKS()) {
      return;
   }
   int state = view->GetGrabState();
   if (kioskGrabPending) {
      // Until the console first holds the input, what it reports is its own start, not
      // the user releasing input; each step of that start is asked again.
      if (state == cui::MKS::GRAB_GRABBED) {
         kioskGrabPending = false;
         Log("lumetui: kiosk mode holds the input\n");
      } else {
         SetConsoleGrab(cui::MKS::GRAB_GRABBED);
      }
      return;
   }
   if (state == cui::MKS::GRAB_GRABBED && kioskPromptOpen &&
       (kioskLateStartGrab || (kioskQuestionDlg && !kioskPasswordDlg))) {
      // Input stays with the prompt while it shows, which a person can only answer with
      // the keys and the pointer: the console's start took the input after the prompt
      // came (a close while the VM still powers on, say), or the console took it again
      // under the question (its pointer crossing). Only a password prompt ends on a grab.
      kioskLateStartGrab = false;
      Log("lumetui: the console took the input under the kiosk prompt: released\n");
      SetConsoleGrab(cui::MKS::GRAB_UNGRABBED_SOFT);
      return;
   }
   if (state == cui::MKS::GRAB_GRABBED) {
      kioskLateStartGrab = false;
   }
   if (state == cui::MKS::GRAB_UNGRABBED_HARD) {
      PromptLeaveKiosk(false);
   } else if (state == cui::MKS::GRAB_GRABBED && kioskPasswordDlg) {
      // The console took the input back under the prompt: the prompt ends as every other
      // end of it does.
      if (kioskErrorDlg) {
         kioskErrorDlg->DeleteDlg();
      }
      kioskPasswordDlg->DeleteDlg();
      kioskPromptTimeoutCnx.disconnect();
      LowerKioskUngrabLock();
      kioskPromptOpen = false;
   }
}

} // namespace lumet
