// The helper daemon's command handling fed the messages of several GUIs (and --run
// clients) at once, their connections lost at any point (fuzzIpcPeers.h): whatever they
// send, no crash, only wire-safe messages to connections that were there, and consistent
// handle tables (every path entry a live handle of its own path, every handle on a live
// connection, bounded launch queues).
#include <cstdlib>

#include "common/ipcTuvexDaemon.h"
#include "fuzzIpcPeers.h"

namespace {

class Daemon : public tuvexHelper::common::IPCTuvexDaemon {
public:
   // Starting a GUI works for paths of even length: both outcomes are reached.
   bool LaunchVM(const utf::string &path) override { return path.size() % 2 == 0; }
};

void
Check(const Daemon &d, const FuzzPeers &cnx)
{
   for (const auto &[id, handle] : d.GetVMsByConnection()) {
      if (cnx.live.count(id) == 0 || handle->GetConnectionID() != id) {
         abort();
      }
   }
   for (const auto &[path, handle] : d.GetVMsByPath()) {
      auto it = d.GetVMsByConnection().find(handle->GetConnectionID());
      if (it == d.GetVMsByConnection().end() || it->second.get() != handle ||
          handle->GetPath() != path || d.GetPendingLaunches().count(path) != 0) {
         abort();
      }
   }
   if (d.GetPendingLaunches().size() > Daemon::kMaxPendingVMs) {
      abort();
   }
   for (const auto &[path, queue] : d.GetPendingLaunches()) {
      if (queue.empty() || queue.size() > Daemon::kMaxPendingPerVM) {
         abort();
      }
   }
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   FuzzPeers cnx(false);
   cui::ipc::Control control(cnx);
   Daemon daemon;
   daemon.SetControl(&control);
   control.message.connect(sigc::mem_fun(daemon, &Daemon::ReceiveMessage));
   cnx.disconnected.connect(sigc::mem_fun(daemon, &Daemon::HandleConnectionLost));
   // The launcher's part: a handle is there while it is announced (an empty
   // configuration path is a VM like any other).
   daemon.vmAdded.connect([](tuvexHelper::common::VMHandle *h) {
      if (h == nullptr) {
         abort();
      }
      (void)h->GetPath().size();
   });
   cnx.Replay(data, size, [&] { Check(daemon, cnx); });
   return 0;
}
