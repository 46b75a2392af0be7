// The kiosk layout of the full-screen manager: the window spans every monitor while the
// VM's display keeps to the monitors its guest can drive, its screen fitted to them.
#include "luiWindowFullscreen.h"

#include <algorithm>

#include "cuiError.h"
#include "cuiVM.h"
#include "log.h"
#include "luiWindow.h"
#include "vmdbCtx.h"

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
   FitGuest(vm, GetBoundBox(used));
   return used;
}

void
FullscreenMgr::FitGuest(VM *vm, const Gdk::Rectangle &box)
{
   auto it = vm != nullptr ? caps_.find(vm) : caps_.end();
   if (it == caps_.end() || box.get_width() <= 0 || box.get_height() <= 0) {
      return;
   }
   if (vm->GetPowerState() != power::STATE_ON) {
      fittedVM_ = nullptr;   // a guest that starts again starts at its own size
      return;
   }
   MultiMonCaps caps = it->second();
   if (!caps.known || !caps.canSetResolution) {
      return;
   }
   if (fittedVM_ == vm && fittedWidth_ == box.get_width() && fittedHeight_ == box.get_height()) {
      return;
   }
   // A job of the guest's: the size first, "run" last, as the guest's tools read it.
   utf::string job;
   try {
      vmdb::Ctx &ctx = vm->GetCtx();
      job = ctx.NewArrayIndex(vm->GetVMPath() + "guest/resolutionSetJob/#");
      ctx.Set(job + "in/width", std::to_string(box.get_width()));
      ctx.Set(job + "in/height", std::to_string(box.get_height()));
      ctx.Set(job + "run", "1");
   } catch (const vmdb::Error &e) {
      Log("cui::FullscreenMgr: the guest's screen cannot be set to %dx%d: %s\n", box.get_width(),
          box.get_height(), e.what());
      return;
   }
   fittedVM_ = vm;
   fittedWidth_ = box.get_width();
   fittedHeight_ = box.get_height();
   Log("cui::FullscreenMgr: the guest's screen is asked for %dx%d (%s)\n", box.get_width(),
       box.get_height(), job.c_str());
}

} // namespace cui
