// The frames themselves are the widget library's; this class decides when they move:
// one main-loop timer while any device is busy, none while every device is quiet.
#include "ledSpinnerAction.h"

#include <glibmm/main.h>

#include "cuiVM.h"
#include "luiUtils.h"
#include "vm_assert.h"

namespace lumet {

const unsigned LEDSpinnerAction::sTimeout = 100;

LEDSpinnerAction::LEDSpinnerAction(const Glib::ustring &name, cui::VM *vm)
   : Glib::ObjectBase("LumetLEDSpinnerAction"),
     view::SpinnerAction(name, Gtk::ICON_SIZE_LARGE_TOOLBAR, {"lumetui-spinner"},
                         "lumetui-spinner-rest", lui::Utils::GetIconTheme()),
     cui::VMLedMgr(vm, true)
{
   cui::VMLedMgr::Init();
}

LEDSpinnerAction::LEDSpinnerAction(const Glib::ustring &name, vmdb::Ctx *ctx,
                                   const utf::string &vmPath)
   : Glib::ObjectBase("LumetLEDSpinnerAction"),
     view::SpinnerAction(name, Gtk::ICON_SIZE_LARGE_TOOLBAR, {"lumetui-spinner"},
                         "lumetui-spinner-rest", lui::Utils::GetIconTheme()),
     cui::VMLedMgr(ctx, vmPath, true)
{
   cui::VMLedMgr::Init();
}

LEDSpinnerAction::~LEDSpinnerAction()
{
   timer_.disconnect();
}

Glib::RefPtr<LEDSpinnerAction>
LEDSpinnerAction::create(const Glib::ustring &name, cui::VM *vm)
{
   return Glib::RefPtr<LEDSpinnerAction>(new LEDSpinnerAction(name, vm));
}

cui::VMLed *
LEDSpinnerAction::NewLed(cui::vmdevice::Device *device)
{
   return new DevLed(device, this);
}

void
LEDSpinnerAction::Reset()
{
   cui::VMLedMgr::Reset();
   Update();
}

bool
LEDSpinnerAction::OnTimeout()
{
   Advance();
   return true;
}

void
LEDSpinnerAction::Update()
{
   bool busy = false;
   for (cui::VMLed *led : GetLeds()) {
      // Every LED in the list is this spinner's own: the manager makes them through
      // NewLed only.
      if (static_cast<DevLed *>(led)->IsBusy()) {
         busy = true;
         break;
      }
   }
   if (busy) {
      if (timer_.connected()) {
         return;   // already spinning
      }
      timer_ = Glib::signal_timeout().connect(sigc::mem_fun(*this, &LEDSpinnerAction::OnTimeout),
                                              sTimeout, Glib::PRIORITY_DEFAULT);
      // The change shows at once, not a period later.
      Advance();
      return;
   }
   timer_.disconnect();
   Rest();
}

void
LEDSpinnerAction::DevLed::SetState(VMLedState state)
{
   cui::VMLed::SetState(state);
   switch (state) {
   case LED_ON:
      busy_ = true;
      break;
   case LED_OFF:
   case LED_DISCONNECTED:
      busy_ = false;
      break;
   default:
      Panic("NOT_IMPLEMENTED %s:%d\n", "apps/lumetui/linux/ledSpinnerAction", 206);
   }
   owner_->Update();
}

} // namespace lumet
