/*
 * lumet::Window: the GUI's top-level window. It holds the main view, owns the
 * window-level actions ("WindowActions": minimise, restore from full screen, add a
 * monitor, next and previous VM, close), keeps the title in step with the VM, fits
 * itself to the console, brings the window into the state the start options or the VM's
 * policy ask for, turns maximising into full screen while a VM is shown, and is the
 * dialog manager of the GUI: progress shows inside the view, hints and suppressible
 * questions answer themselves. The window owns neither the view nor the dialogs.
 *
 * Closing the window never destroys it: the close goes to the handler the application
 * sets (SetCloseHandler), which ends the program in its own time.
 */
#ifndef LUMET_WINDOW_H
#define LUMET_WINDOW_H

#include <gdkmm/rectangle.h>
#include <gtkmm/action.h>
#include <gtkmm/actiongroup.h>
#include <gtkmm/uimanager.h>
#include <sigc++/sigc++.h>

#include <functional>

#include "cuiWeakPtr.h"
#include "luiDlg.h"
#include "lumet.h"
#include "luiWindow.h"
#include "windowContent.h"

namespace lumet {

class DlgProgress;

class Window : public lui::Window {
public:
   enum CycleDirection { CYCLE_NEXT = 0, CYCLE_PREVIOUS = 1 };
   // The saved position of a VM by its configuration path: the X geometry string and
   // whether the VM was last shown in full screen; false when none was saved.
   using VMPositionSource =
      std::function<bool(const utf::string &path, utf::string &geometry, bool &fullscreen)>;

   Window(WindowView *view, StartMode mode);
   ~Window() override;

   sigc::signal<void> leaveFullscreenRequested;
   sigc::signal<void> cycleForward;
   sigc::signal<void> cycleBackward;

   // What the window asks its surroundings (the application sets them).
   void SetCloseHandler(const sigc::slot<void> &close) { closeHandler = close; }
   void SetVMPositionSource(const VMPositionSource &source) { vmPositionSource = source; }
   void SetUIManager(const Glib::RefPtr<Gtk::UIManager> &ui) { uiManager = ui; }
   const Glib::RefPtr<Gtk::UIManager> &GetUIManager() const { return uiManager; }
   Glib::RefPtr<Gtk::ActionGroup> GetActionGroup() const { return actionGroup; }

   void SetTitle();
   void OnProgressChanged(unsigned int percent);
   // A progress of the view ended: the title and the view as before it, once none is left.
   void OnProgressGone(DlgProgress *gone, int before, bool hadMKS);
   void UpdateFitWindow();
   void AddWidget(Gtk::Widget *widget);
   void SetStartMode(StartMode mode);
   void SetInitialState();
   void SetDeiconifyOnNextChild() { deiconifyOnNextChild = true; }

   // Full screen and monitors.
   void SetFullscreen(bool on);
   void ToggleFullscreen();
   bool GetFullscreen() const;
   void LegacyFullscreen(bool on);
   bool GetOnAllScreens() const;
   void OnAddMonitor();
   void UpdateAddMonitor();
   void EnableCyclingButtons(bool enable);
   void CycleVM(CycleDirection direction);
   void OnGrabStateChanged();

   void PresentIfNotIconified();

   // Whether the window rectangle overlaps every screen rectangle (strictly: rectangles
   // that only touch do not overlap); true for an empty list.
   static bool OverlapsAll(const Gdk::Rectangle &window,
                           const std::vector<Gdk::Rectangle> &screens);
   // The decoration offset LegacyFullscreen subtracts: under "KWin" origin minus frame
   // origin, under any other window manager the window's place inside its frame.
   static void DecorationOffset(int originX, int originY, int frameX, int frameY,
                                int insideX, int insideY, const Glib::ustring &wmName,
                                int &dx, int &dy);

   GtkWidget *GetFullscreenDrawer() const override;
   Gtk::Widget *GetFullscreenToolbar() const override;
   cui::DlgProgress *NewProgress(const utf::string &text) override;
   cui::DlgHint *NewHint(const utf::string &text, const utf::string &id) override;
   cui::DlgSQuestion *NewSQuestion(const utf::string &text,
                                   const std::vector<utf::string> &choices, int cancelIndex,
                                   int answer, const utf::string &id) override;
   Gtk::Window *GetParent() override { return this; }

protected:
   void OnDlgsChanged(int count) override;
   bool on_delete_event(GdkEventAny *event) override;
   bool on_configure_event(GdkEventConfigure *event) override;
   bool on_window_state_event(GdkEventWindowState *event) override;

private:
   void ConnectActions();
   void OnVMChanged();
   void OnVMShown();
   void OnViewModeChanged();
   void OnIsActiveChanged();
   void OnAlwaysFullscreenChanged();
   void OnTuvexChanged();
   void OnTuvexCapChanged();
   void OnDelete();
   bool IsIconified() const;
   bool ActiveVMAlwaysMaximized() const;
   void DestroyGrabTip();

   WindowView *view;
   Glib::RefPtr<Gtk::ActionGroup> actionGroup;
   Glib::RefPtr<Gtk::Action> fullscreenAction;
   sigc::connection fitWindowCnx;
   sigc::connection multiMonCnx;
   bool needInitialState = false;
   cui::WeakPtr<Gtk::Window> grabTip;
   bool showGrabTip = true;
   StartMode startMode = START_NORMAL;
   bool restoreFullscreen = false;
   sigc::connection savedSizeCnx;   // the saved size again once the window maps
   bool deiconifyOnNextChild = false;
   Gdk::Rectangle legacyRect;
   sigc::connection toolbarSizeCnx;

   // The VM the window's per-VM connections were last made for.
   WindowVM *vm = nullptr;
   sigc::slot<void> closeHandler;
   VMPositionSource vmPositionSource;
   Glib::RefPtr<Gtk::UIManager> uiManager;

public:
   // Kiosk mode (windowKiosk.cc): the window over every monitor without chrome, left only
   // through the exit prompt (the policy's password, or a question), which closes the VM
   // and ends the program. The prompt's time-outs come from the timer source (the main
   // loop's by default).
   using KioskTimerSource =
      std::function<sigc::connection(unsigned int ms, const sigc::slot<bool> &tick)>;
   static constexpr unsigned int kKioskPromptTimeoutMs = 300000;
   static constexpr unsigned int kKioskLockoutMs = 60000;
   static constexpr int kKioskWrongPasswordsToLock = 5;

   void SetKioskMode(bool on);
   void UpdateKioskMultiMon();
   void PromptLeaveKiosk(bool closing);
   cui::Dlg::RepliedAction OnKioskPasswordReplied();
   void OnKioskNoPasswordReplied();
   bool OnKioskPasswordTimeout();
   void DiscardExitKioskDlg(const cui::WeakPtr<cui::Dlg> &prompt);
   void SetKioskTimerSource(const KioskTimerSource &source) { kioskTimerSource = source; }
   bool IsKioskPromptOpen() const { return kioskPromptOpen; }
   // The exit prompt while it exists (shown or hidden), else null.
   cui::Dlg *GetKioskPrompt() const
   {
      return kioskPasswordDlg ? static_cast<cui::Dlg *>(kioskPasswordDlg.Get())
                              : static_cast<cui::Dlg *>(kioskQuestionDlg.Get());
   }
   cui::Dlg *GetKioskErrorDlg() const { return kioskErrorDlg.Get(); }
   // The console's margins that put the VM's box inside the box of all monitors.
   static void KioskPadding(const Gdk::Rectangle &vmBox, const Gdk::Rectangle &allBox,
                            int &top, int &bottom, int &left, int &right);

private:
   void OnKioskGrabStateChanged();
   void LowerKioskUngrabLock();
   // Asks the shown console for an input state (a cui::MKS::GrabState).
   void SetConsoleGrab(int state);
   cui::WeakPtr<cui::Dlg> NewKioskPrompt();
   sigc::connection StartKioskTimer(unsigned int ms, const sigc::slot<bool> &tick);

   cui::WeakPtr<lui::Dlg> kioskPasswordDlg;
   cui::WeakPtr<lui::Dlg> kioskQuestionDlg;
   cui::WeakPtr<lui::Dlg> kioskErrorDlg;
   sigc::connection kioskPromptTimeoutCnx;
   sigc::connection kioskLockoutCnx;
   sigc::connection kioskKeyCnx;
   std::vector<sigc::connection> kioskSwitchedCnx;
   // The policy's kiosk password as its digest (empty: no password); the text is not kept.
   utf::string kioskPasswordDigest;
   int wrongPasswordCount = 0;
   bool kioskPromptOpen = false;
   bool kioskUngrabLocked = false;
   bool kioskGrabPending = false;   // kiosk mode began before the console could grab
   // A prompt came while that first grab was still asked for: its grab may land under it.
   bool kioskLateStartGrab = false;
   KioskTimerSource kioskTimerSource;
};

} // namespace lumet

#endif
