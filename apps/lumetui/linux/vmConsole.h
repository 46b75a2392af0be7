/*
 * lumet::VMConsole: the console of a shown VM as the main view uses it (ViewConsole),
 * over the UI library's console widget (lui::MKS). The console process can only attach
 * to a VM that runs, so the widget is made while the VM is powered on: at once when it
 * is on already, else at its next power-on, and again at a power-on after an earlier
 * console ended. Until then the console reports no grab (state 3) and keeps what it is
 * asked (hooked keys, keyboard ungrab, fit lock) for the widget to come.
 *
 * The object owns the console widget (and so the console process) and the box the view
 * shows it in (GetScrolled); the view owns the object. Everything runs on the main loop.
 */
#ifndef LUMET_VM_CONSOLE_H
#define LUMET_VM_CONSOLE_H

#include <glib.h>
#include <gtkmm/alignment.h>
#include <sigc++/sigc++.h>

#include <memory>
#include <vector>

#include "luiMKS.h"
#include "viewPeers.h"

namespace lui {
class VM;
}

namespace lumet {

class VMConsole : public ViewConsole, public sigc::trackable {
public:
   // vm outlives the object.
   explicit VMConsole(lui::VM &vm);
   ~VMConsole() override;
   VMConsole(const VMConsole &) = delete;
   VMConsole &operator=(const VMConsole &) = delete;

   // The box the console's scrolled widget sits in.
   Gtk::Widget *GetScrolled() override { return &holder_; }
   void SetShowBorderWhenNoScrollbars(bool show) override;
   int GetGrabState() const override;
   void SetGrabState(int state) override;
   void SetHookedKeys(const utf::string &keys) override;
   void SetAllowKeyboardUngrab(bool allow) override;
   const utf::string &GetFullScreenKey() const override { return lui::MKS::sFullScreenKey; }
   sigc::signal<void> &GrabStateChanged() override { return grabStateChanged_; }
   sigc::signal<void, const utf::string &> &HookedKeyPressed() override { return hookedKey_; }
   sigc::signal<void> &ScrolledChanged() override { return scrolledChanged_; }

   // The console widget now, or null before the VM first ran.
   lui::MKS *GetMKS() const { return mks_.get(); }
   // While locked the scrolled widget asks for the guest's whole screen.
   void SetFitLocked(bool locked);
   bool GetFitLocked() const { return fitLocked_; }
   // The guest's screen; false while no console shows it.
   bool GetGuestResolution(int &width, int &height) const;

   // The guest's screen size changed.
   sigc::signal<void> screenChanged;
   // The console started, ended or changed its grab.
   sigc::signal<void> stateChanged;
   // Emitted first by the destructor.
   sigc::signal<void> destroyed;
   // The console program could not start (what went wrong): no console shows the VM,
   // and the grab state says so (kConsoleFailed) until a later start succeeds.
   sigc::signal<void, const utf::string &> failed;
   static constexpr int kConsoleFailed = -1;

private:
   void OnPowerStateChanged();
   void Start();
   void ApplyBorder();

   lui::VM &vm_;
   Gtk::Alignment holder_;
   std::unique_ptr<lui::MKS> mks_;
   bool running_ = false;   // mks_ has not ended
   bool started_ = false;   // mks_ reported its start
   bool failed_ = false;    // the last console could not start
   // The VM left "on" after mks_ started: a console of that earlier run that ends now
   // leaves the current run without one unless another starts.
   bool runEnded_ = false;
   guint restartIdle_ = 0;   // the start of that other console, from the main loop
   bool fitLocked_ = false;
   bool border_ = false;
   bool allowUngrab_ = true;
   utf::string hookedKeys_;
   sigc::signal<void> grabStateChanged_;
   sigc::signal<void, const utf::string &> hookedKey_;
   sigc::signal<void> scrolledChanged_;
   sigc::connection powerCnx_;
   std::vector<sigc::connection> mksCnx_;   // to the current widget's notices
};

} // namespace lumet

#endif
