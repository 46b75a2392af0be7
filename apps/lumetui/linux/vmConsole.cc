#include "vmConsole.h"

#include "cuiError.h"
#include "cuiText.h"
#include "log.h"
#include "luiVM.h"

namespace lumet {

namespace {

constexpr int kNoGrab = 3;   // cui::MKS::GRAB_UNKNOWN: no console to hold the input

} // namespace

VMConsole::VMConsole(lui::VM &vm)
   : vm_(vm), holder_(0.5, 0.5, 1.0, 1.0)
{
   powerCnx_ = vm_.powerStateChanged.connect(
      sigc::mem_fun(*this, &VMConsole::OnPowerStateChanged));
   OnPowerStateChanged();
}

VMConsole::~VMConsole()
{
   destroyed.emit();
   powerCnx_.disconnect();
   if (restartIdle_ != 0) {
      g_source_remove(restartIdle_);
   }
   for (sigc::connection &c : mksCnx_) {
      c.disconnect();
   }
   if (mks_) {
      // The widget deletes its scrolled window itself.
      holder_.remove();
      mks_.reset();
   }
}

void
VMConsole::OnPowerStateChanged()
{
   if (vm_.GetPowerState() != cui::power::STATE_ON) {
      runEnded_ = mks_ != nullptr;
   } else if (!running_) {
      Start();
   }
}

void
VMConsole::Start()
{
   for (sigc::connection &c : mksCnx_) {
      c.disconnect();
   }
   mksCnx_.clear();
   if (mks_) {
      // The console of an earlier run, which has ended.
      holder_.remove();
      mks_.reset();
   }
   mks_ = std::make_unique<lui::MKS>(nullptr, &vm_);
   running_ = true;
   started_ = false;
   failed_ = false;
   runEnded_ = false;
   lui::MKS *m = mks_.get();
   m->SetHookedKeys(hookedKeys_);
   m->SetAllowKeyboardUngrab(allowUngrab_);
   m->GetScrolled()->SetFitLocked(fitLocked_);
   ApplyBorder();

   mksCnx_.push_back(m->grabStateChanged.connect([this]() {
      grabStateChanged_.emit();
      stateChanged.emit();
   }));
   mksCnx_.push_back(m->hookedKeyPressed.connect(
      [this](const utf::string &key) { hookedKey_.emit(key); }));
   mksCnx_.push_back(m->screenChanged.connect([this, m]() {
      // A console that reports the guest's screen has started, even before its area
      // has grown to take the window: its end later is no failure to start.
      std::pair<int, int> size = m->GetGuestResolution();
      if (size.first > 0 && size.second > 0) {
         started_ = true;
      }
      screenChanged.emit();
   }));
   mksCnx_.push_back(m->GetScrolled()->changed.connect([this]() { scrolledChanged_.emit(); }));
   mksCnx_.push_back(m->started.connect([this]() {
      started_ = true;
      stateChanged.emit();
   }));
   mksCnx_.push_back(m->ended.connect([this](const utf::string &why) {
      running_ = false;
      if (!why.empty()) {
         Log("lumetui: the console of %s ended: %s\n", vm_.GetConfigPath().c_str(),
             cui::SanitizeMessage(why, true).c_str());
      }
      if (!started_ && !why.empty()) {
         failed_ = true;
         failed.emit(why);
      }
      grabStateChanged_.emit();
      stateChanged.emit();
      // The end of the console and the VM's next power-on come on separate roads: when
      // the power-on was seen first, this end is the only notice left to start the
      // new run's console on. Not from inside the ending console's own signal.
      if (runEnded_ && restartIdle_ == 0 && vm_.GetPowerState() == cui::power::STATE_ON) {
         restartIdle_ = g_idle_add([](gpointer d) -> gboolean {
            auto *self = static_cast<VMConsole *>(d);
            self->restartIdle_ = 0;
            self->OnPowerStateChanged();
            return G_SOURCE_REMOVE;
         }, this);
      }
   }));

   m->GetScrolled()->show();
   holder_.add(*m->GetScrolled());
   holder_.show();
   grabStateChanged_.emit();
   stateChanged.emit();
}

void
VMConsole::ApplyBorder()
{
   if (mks_) {
      mks_->GetScrolled()->set_shadow_type(border_ ? Gtk::SHADOW_IN : Gtk::SHADOW_NONE);
   }
}

void
VMConsole::SetShowBorderWhenNoScrollbars(bool show)
{
   border_ = show;
   ApplyBorder();
}

int
VMConsole::GetGrabState() const
{
   if (failed_ && !running_) {
      return kConsoleFailed;
   }
   return mks_ && running_ ? static_cast<int>(mks_->GetGrabState()) : kNoGrab;
}

void
VMConsole::SetGrabState(int state)
{
   if (!mks_ || !running_ || state < 0 || state > 2) {
      Log("lumetui: no console to change the input grab to %d\n", state);
      return;
   }
   mks_->SetGrabState(static_cast<cui::MKS::GrabState>(state), cui::EmptySlot(),
                      [](bool cancelled, const cui::Error &e) {
                         if (!cancelled) {
                            Log("lumetui: the console refused the grab change: %s\n",
                                cui::SanitizeMessage(e.what(), true).c_str());
                         }
                      });
}

void
VMConsole::SetHookedKeys(const utf::string &keys)
{
   hookedKeys_ = keys;
   if (mks_) {
      mks_->SetHookedKeys(keys);
   }
}

void
VMConsole::SetAllowKeyboardUngrab(bool allow)
{
   allowUngrab_ = allow;
   if (mks_) {
      mks_->SetAllowKeyboardUngrab(allow);
   }
}

void
VMConsole::SetFitLocked(bool locked)
{
   fitLocked_ = locked;
   if (mks_) {
      mks_->GetScrolled()->SetFitLocked(locked);
   }
}

bool
VMConsole::GetGuestResolution(int &width, int &height) const
{
   if (!mks_ || !running_) {
      return false;
   }
   std::pair<int, int> size = mks_->GetGuestResolution();
   if (size.first <= 0 || size.second <= 0) {
      return false;
   }
   width = size.first;
   height = size.second;
   return true;
}

} // namespace lumet
