// The kiosk layout of the full-screen manager: the window spans every monitor while the
// VM's display keeps to the monitors its guest can drive.
#include "luiWindowFullscreen.h"

#include <algorithm>

#include "luiWindow.h"

namespace cui {

std::vector<int>
FullscreenMgr::GetAllMonitorsList() const
{
   std::vector<int> all;
   int n = static_cast<int>(window_.GetMonitors().size());
   for (int i = 0; i < n; i++) {
      all.push_back(i);
   }
   return all;
}

Gdk::Rectangle
FullscreenMgr::GetBoundBox(const std::vector<int> &which) const
{
   return Union(window_.GetMonitors(), which);
}

std::vector<int>
FullscreenMgr::GotoAllMonitors(VM *vm, int &monitor)
{
   int n = static_cast<int>(window_.GetMonitors().size());
   if (monitor < 0 || monitor >= n) {
      monitor = 0;
   }
   // The last topology covers every monitor from the start one on.
   start_ = monitor;
   topologyIndex_ = n > 0 ? static_cast<size_t>(n - 1) : 0;
   on_ = true;
   Apply();

   std::vector<int> used{monitor};
   if (n > 1 && CanMultiMon(vm, nullptr, false)) {
      auto it = caps_.find(vm);
      int displays = std::min<int>(n, static_cast<int>(std::max(1u, it->second().maxDisplays)));
      for (int k = 1; k < displays; k++) {
         used.push_back((monitor + k) % n);
      }
   }
   return used;
}

} // namespace cui
