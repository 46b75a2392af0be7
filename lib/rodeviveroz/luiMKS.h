/*
 * lui::MKS: the running VM's console in a GTK widget. It starts the console process
 * (zorvik-remotemks of the installation's libdir, "bin/") for the VM: it asks the VM for
 * its console connection through the local authentication daemon (socket "mks"), makes
 * the RFB hand-shake the VM's side expects, hands the connection to the console (-H,
 * one descriptor over a socket pair) with the VM-database pipe of the console's tree
 * (-@ "vm=1;gui=true;vmdbPipeHandle=FD", -P 2), mounts that tree in a database of its
 * own, writes the UI's console preferences ("mks/prefs/", their defaults) and gives the
 * console the X window of its area ("mks/view/val") once the area has the guest's size.
 * The console area asks for the guest's screen size and selects no input of its own (the
 * console takes the window's clicks and keys); its scrolled window (GetScrolled) is what
 * a view shows.
 *
 * The object owns the console process and the scrolled widget: its destruction closes
 * the console's database connection, which ends the console; a console that does not
 * end within five seconds is killed. The start runs on the main loop and a worker
 * thread; it ends in exactly one of the signals started and ended (ended also when a
 * started console goes away later), later, from the main loop.
 */
#ifndef RODEVIVEROZ_LUI_MKS_H
#define RODEVIVEROZ_LUI_MKS_H

#include <sys/types.h>

#include <gtkmm/drawingarea.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/viewport.h>

#include <list>
#include <memory>

#include "cuiMKS.h"

namespace lui {

class VM;

// The console's scrolled widget: the console area in a scrolled window whose bars show
// only when the window is smaller than the guest's screen.
class ScrolledMks : public Gtk::ScrolledWindow {
public:
   ScrolledMks();
   // While the fit is locked the widget keeps asking for the guest's whole screen, so
   // that a window around it can be made to fit the guest.
   void SetFitLocked(bool locked);
   bool GetFitLocked() const { return fitLocked_; }
   // The fit lock or the console area's size changed.
   sigc::signal<void> changed;

protected:
   void on_size_allocate(Gtk::Allocation &allocation) override;

private:
   bool fitLocked_ = false;
};

class MKS : public cui::MKS {
public:
   // The hooked key that asks for full screen: Ctrl+Alt+Enter in the scan-code form
   // the console reports ("key,modifiers"; 0xffff: the console's hot-key modifiers).
   static const utf::string sFullScreenKey;

   // vmClient: the application's VM client handle (not used by this console; kept for
   // the callers' form). vm outlives the object.
   MKS(const void *vmClient, lui::VM *vm);
   ~MKS() override;

   // The colour around the guest's picture where the view is larger than it.
   static const char *const kBackground;

   // The hooked keys of the view, and the window's own keys that have no modifier
   // (F11, F9): those the console hands back to the window's accelerators.
   void SetHookedKeys(const utf::string &keys);

   ScrolledMks *GetScrolled() { return scrolled_; }
   // The widget whose X window the console draws in (inside GetScrolled).
   Gtk::Widget *GetConsoleArea();
   // The console process while it runs, else -1.
   pid_t GetConsolePid() const;

   // The console mounted its tree and was given its window.
   sigc::signal<void> started;
   // The console could not start, or it ended: what went wrong, or "" for a clean end.
   sigc::signal<void, const utf::string &> ended;

private:
   struct Start;
   class Area;
   void OnConnected(int fd, const utf::string &error);
   void OnMounted(bool ok);
   void OnAreaRealized();
   void OnScreenChanged();
   void OnConsoleGone(const utf::string &why);
   void OnWindowKey(const utf::string &key);
   void CentreArea(Gtk::Viewport &viewport, const Gtk::Allocation &allocation);
   void GiveWindow();
   void StopConsole();
   void ReleaseDb();

   lui::VM *vm_;
   // The console's tree lives in a database of its own: its schema is the console's.
   VmdbDb *consoleDb_ = nullptr;
   std::unique_ptr<vmdb::Ctx> consoleCtx_;
   ScrolledMks *scrolled_;
   Area *area_;
   pid_t pid_ = -1;
   int hostSock_ = -1;
   unsigned childWatch_ = 0;   // GLib's watch of the console process
   utf::string cnxPath_, mountReq_, localPath_;
   bool running_ = false, ended_ = false, windowGiven_ = false;
   std::list<sigc::connection> conns_;
   std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace lui

#endif
