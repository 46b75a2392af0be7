// The GUI's side of the GUI-daemon protocol fed whatever a daemon might send (commands,
// requests, replies to the GUI's own requests, the connection lost at any point), with
// the window hooks stubbed: whatever comes, no crash and nothing sent that the wire cannot
// carry.
#include <cstdlib>

#include "fuzzIpcPeers.h"
#include "ipcDispatch.h"

namespace {

class Dispatch : public lumet::common::IPCDispatch {
public:
   Dispatch() { connected = true; }

   bool ExecuteCommandInternal(int, utf::string command, cui::ipc::Strings args,
                               cui::ipc::ReplySlot) override
   {
      // The platform's own command; it answers nothing.
      return command == cui::ipc::KCC_Minimize && args.empty();
   }
   void OnOpenVMResponse(cui::ipc::Strings) override {}
   void MoveToFront(bool) override {}
   void ExecuteCloseLumet() override {}
   void ExecuteSwitchingEnabled(bool) override {}
};

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   FuzzPeers cnx(true);
   cui::ipc::Control control(cnx);
   Dispatch dispatch;
   dispatch.SetControl(&control);
   control.message.connect(sigc::mem_fun(dispatch, &Dispatch::ReceiveMessage));

   // The GUI's own requests go out as the input goes on, so that its replies ("A1" ...)
   // may answer them: right ones, wrong ones, late ones, twice.
   int sent = 0;
   cnx.Replay(data, size, [&] {
      switch (sent < 8 ? sent++ % 3 : 3) {
      case 0:
         dispatch.OpenVM("/vm/a.kyrn");
         break;
      case 1:
         dispatch.FinishOpenVM("/vm/a.kyrn", sent > 4);
         break;
      case 2:
         dispatch.FinishOpenKioskVM("/vm/a.kyrn", "", "ctrl+alt+k");
         break;
      default:
         break;
      }
   });
   return 0;
}
