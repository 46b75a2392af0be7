/*
 * lumet::LEDSpinnerAction: the tool item "Spinner" at the end of a VM's device tool bar.
 * It rests while every device of the VM is quiet and spins while at least one reports
 * activity, with one frame timer whatever the number of busy devices, and none at all
 * while it rests.
 */
#ifndef LUMETUI_LED_SPINNER_ACTION_H
#define LUMETUI_LED_SPINNER_ACTION_H

#include "cuiVMLedMgr.h"
#include "widgoSpinnerAction.h"

namespace cui {
class VM;
}

namespace lumet {

class LEDSpinnerAction : public view::SpinnerAction, public cui::VMLedMgr {
public:
   // The animation period, in milliseconds.
   static const unsigned sTimeout;

   // vm may be null: the spinner then always rests.
   static Glib::RefPtr<LEDSpinnerAction> create(const Glib::ustring &name, cui::VM *vm);
   ~LEDSpinnerAction() override;

   cui::VMLed *NewLed(cui::vmdevice::Device *device) override;
   void Reset() override;
   // Whether the frame timer runs (a device is busy).
   bool IsTimerRunning() const { return timer_.connected(); }

   class DevLed : public cui::VMLed {
   public:
      DevLed(cui::vmdevice::Device *device, LEDSpinnerAction *owner)
         : cui::VMLed(device), owner_(owner)
      {
      }
      void SetState(VMLedState state) override;
      bool IsBusy() const { return busy_; }

   private:
      bool busy_ = false;
      LEDSpinnerAction *owner_;
   };

protected:
   LEDSpinnerAction(const Glib::ustring &name, cui::VM *vm);
   // The same on the VM's tree given directly: its context and entry, ending "/".
   LEDSpinnerAction(const Glib::ustring &name, vmdb::Ctx *ctx, const utf::string &vmPath);

private:
   void Update();
   bool OnTimeout();

   sigc::connection timer_;   // the running animation timer, if any
};

} // namespace lumet

#endif
