/*
 * cui::FullscreenMgr: puts a lui::Window into full screen on one monitor or a run of
 * them and back. It asks the window manager through the EWMH states
 * _NET_WM_STATE_FULLSCREEN and _NET_WM_FULLSCREEN_MONITORS; where the window manager
 * does not offer the latter, a full screen over several monitors is made by geometry
 * (an undecorated window moved and sized over their union). The topologies are the
 * monitor the full screen started on, then that monitor with each further one in GDK's
 * order up to all of them; NextTopology goes round them.
 *
 * Whether a VM can use several monitors comes from what the VM reports about its guest
 * (MultiMonCaps), read through the slot given with RegisterVM. The manager belongs to
 * its window.
 */
#ifndef RODEVIVEROZ_LUI_WINDOW_FULLSCREEN_H
#define RODEVIVEROZ_LUI_WINDOW_FULLSCREEN_H

#include <gdkmm/rectangle.h>
#include <sigc++/sigc++.h>

#include <list>
#include <map>
#include <vector>

#include "utfString.h"

namespace lui {
class Window;
}

namespace cui {

class VM;

// What a VM tells about its guest's displays.
struct MultiMonCaps {
   bool known = false;             // the VM reported its abilities at all
   bool canSetResolution = false;  // the guest's tools can change its resolution
   unsigned int maxDisplays = 1;   // displays the guest can drive at once
};

class FullscreenMgr {
public:
   using CapsSlot = sigc::slot<MultiMonCaps>;

   // window: the lui::Window the manager belongs to (as its Gtk::Window).
   explicit FullscreenMgr(lui::Window &window);
   ~FullscreenMgr();

   void RegisterVM(VM *vm, const CapsSlot &caps);
   void UnregisterVM(VM *vm);

   // Full screen on the monitor with this index (the first topology).
   void StartFullscreen(int monitor);
   // Back to the plain window at the window's remembered normal geometry.
   void LeaveFullscreen();
   // The next topology (round to the first after the last).
   void NextTopology();
   bool IsFullscreen() const { return on_; }
   // Full screen is made by geometry now: the window manager's own full-screen state is
   // off on purpose.
   bool IsByGeometry() const { return on_ && byGeometry_; }
   // The monitors the current topology covers.
   const std::vector<int> &GetTopology() const { return topology_; }

   // Whether vm (may be null) can go full screen over several monitors; the reasons
   // why not are added to reasons when it is given. forDialog: the reasons are for the
   // user to read (every one is listed), else the first one settles it.
   bool CanMultiMon(VM *vm, std::list<utf::string> *reasons, bool forDialog) const;

   // The union of the monitors' rectangles (tests and the toolbar use it).
   static Gdk::Rectangle Union(const std::vector<Gdk::Rectangle> &monitors,
                               const std::vector<int> &which);

   // Kiosk layout: the window over every monitor, starting from monitor (made a valid
   // index here); returns the monitors the VM's display uses: as many as its guest can
   // drive from monitor on in GDK's order, only monitor when it cannot use several. A
   // guest that can set its resolution is asked for the size of those monitors.
   std::vector<int> GotoAllMonitors(VM *vm, int &monitor);
   // The indices of every monitor of the window's screen.
   std::vector<int> GetAllMonitorsList() const;
   // The bounding box of the listed monitors of the window's screen.
   Gdk::Rectangle GetBoundBox(const std::vector<int> &which) const;

private:
   void Apply();
   // The guest's screen asked to take the size of the box its display has, when its tools
   // can set it (once per VM and size).
   void FitGuest(VM *vm, const Gdk::Rectangle &box);
   bool WMHas(const char *atom) const;
   void SendFullscreenMonitors(const std::vector<int> &which);

   lui::Window &window_;
   std::map<VM *, CapsSlot> caps_;
   bool on_ = false;
   bool byGeometry_ = false;
   int start_ = 0;
   size_t topologyIndex_ = 0;
   std::vector<int> topology_;
   VM *fittedVM_ = nullptr;
   int fittedWidth_ = 0, fittedHeight_ = 0;
};

} // namespace cui

#endif
