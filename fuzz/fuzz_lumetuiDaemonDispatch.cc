// lumetui-daemon's command handling fed the messages of several GUIs at once, and their
// connections lost at any point (fuzzIpcPeers.h): whatever they send, no crash, at most
// one entry per connection, no entry for a connection that is gone, and a kiosk state it
// can reach.
#include <cstdlib>

#include "common/ipcDispatch.h"
#include "fuzzIpcPeers.h"

namespace {

class Dispatch : public lumetDaemon::common::IPCDispatch {
public:
   explicit Dispatch(FuzzPeers &cnx) : cnx_(cnx) {}
   void Disconnect(int id) override { cnx_.DisconnectID(id); }

private:
   FuzzPeers &cnx_;
};

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   FuzzPeers cnx(true);
   cui::ipc::Control control(cnx);
   Dispatch dispatch(cnx);
   dispatch.SetControl(&control);
   control.message.connect(sigc::mem_fun(dispatch, &Dispatch::ReceiveMessage));
   cnx.disconnected.connect(sigc::mem_fun(dispatch, &Dispatch::OnConnectionLost));

   cnx.Replay(data, size, [&] {
      for (const auto &vm : dispatch.GetVMTable()) {
         if (cnx.live.count(vm.first) == 0) {
            abort();
         }
      }
      if (dispatch.GetKioskState() < 0 || dispatch.GetKioskState() > 2) {
         abort();
      }
   });
   return 0;
}
