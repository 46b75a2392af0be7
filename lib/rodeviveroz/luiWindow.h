/*
 * lui::Window: the top-level window of a GUI, a Gtk::Window that is also the dialog
 * manager of everything shown in it. It keeps, for the window: the window mode (0
 * normal, 2 full screen, 3 kiosk), the monitors of its screen (Xinerama's screens
 * where it lists more than GDK does, else GDK's monitors), the full-screen manager that places
 * the window on them, the index of the monitor the window uses, the remembered normal
 * geometry (recorded from the window's own configure events while it is a plain window,
 * and the size full screen gives back) and the VM it shows. The window owns its
 * full-screen manager; it owns no VM.
 */
#ifndef RODEVIVEROZ_LUI_WINDOW_H
#define RODEVIVEROZ_LUI_WINDOW_H

#include <gdkmm/rectangle.h>
#include <gtkmm/window.h>

#include <memory>
#include <vector>

#include "luiDlg.h"

namespace cui {
class FullscreenMgr;
class VM;
}

namespace lui {

class Window : public Gtk::Window, public DlgMgr {
public:
   enum WindowMode { WINDOW_NORMAL = 0, WINDOW_FULLSCREEN = 2, WINDOW_KIOSK = 3 };

   Window();
   ~Window() override;

   // The widget that slides in at the top in full screen, and the widget it sits in.
   virtual GtkWidget *GetFullscreenDrawer() const { return nullptr; }
   virtual Gtk::Widget *GetFullscreenToolbar() const { return nullptr; }
   // Every dialog of this manager is transient for the window.
   Gtk::Window *GetParent() override { return this; }

   WindowMode GetWindowMode() const { return windowMode_; }
   // Records the mode; placing the window is the full-screen manager's work.
   void SetWindowMode(WindowMode mode);

   // The monitors of the window's screen, in GDK's order. Read from the server once per
   // main-loop turn: entering full screen asks several times within one handler, and each
   // read is two round trips that would hold back the request.
   std::vector<Gdk::Rectangle> GetMonitors() const;
   // The index in GetMonitors of the monitor that holds the window's centre (0 when
   // none does).
   int GetMonitorAtWindow() const;
   cui::FullscreenMgr *GetFullscreenMgr() { return fullscreenMgr_.get(); }
   int GetMonitorIndex() const { return monitorIndex_; }
   void SetMonitorIndex(int index) { monitorIndex_ = index; }

   // The plain window's geometry (root coordinates of the frame's origin, the size of
   // the window), the one full screen gives back.
   const Gdk::Rectangle &GetNormalGeometry() const { return normalGeometry_; }
   void SetNormalGeometry(const Gdk::Rectangle &r) { normalGeometry_ = r; }
   // The window's geometry now: its origin and size as the X server has them.
   Gdk::Rectangle GetCurrentGeometry() const;

   void SetActiveVM(cui::VM *vm) { activeVM_ = vm; }
   cui::VM *GetActiveVM() const { return activeVM_; }

   // Keeps the full-screen toolbar on the monitor the window started full screen on,
   // centred at its top edge, when full screen spans several monitors.
   void RepositionFSToolbar();

protected:
   bool on_configure_event(GdkEventConfigure *event) override;

private:
   std::vector<Gdk::Rectangle> ReadMonitors() const;

   WindowMode windowMode_ = WINDOW_NORMAL;
   std::unique_ptr<cui::FullscreenMgr> fullscreenMgr_;
   int monitorIndex_ = 0;
   Gdk::Rectangle normalGeometry_;
   cui::VM *activeVM_ = nullptr;
   // What GetMonitors read in this main-loop turn, dropped by an idle at high priority.
   mutable std::vector<Gdk::Rectangle> monitors_;
   mutable bool monitorsRead_ = false;
   mutable sigc::connection monitorsDrop_;
};

} // namespace lui

#endif
