// The helper daemon's command handling fed the messages of several GUIs (and --run
// clients) at once, their connections lost at any point: whatever they send, no crash,
// only wire-safe messages to connections that were there, and consistent handle tables
// (every path entry a live handle of its own path, every handle on a live connection,
// bounded launch queues).
//
// Each input line is one event: its first byte picks a connection (0 to 3) and whether
// it goes away; the rest is a wire line from that connection.
#include <cstdlib>
#include <set>
#include <string>

#include "common/ipcTuvexDaemon.h"

namespace {

class FakeConnection : public lui::ipc::Connection {
public:
   bool Send(int id, const cui::ipc::wire::Message &m) override
   {
      std::string line;
      if (!cui::ipc::wire::Encode(m, &line) || id < 1 || id > lastId) {
         abort();
      }
      return true;
   }
   void DisconnectID(int id) override { live.erase(id); }
   std::vector<int> GetIDs() const override { return {live.begin(), live.end()}; }

   std::set<int> live;
   int lastId = 0;
};

class Daemon : public tuvexHelper::common::IPCTuvexDaemon {
public:
   // Starting a GUI works for paths of even length: both outcomes are reached.
   bool LaunchVM(const utf::string &path) override { return path.size() % 2 == 0; }
};

void
Check(const Daemon &d, const FakeConnection &cnx)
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
   FakeConnection cnx;
   cui::ipc::Control control(cnx);
   Daemon daemon;
   daemon.SetControl(&control);
   control.message.connect(sigc::mem_fun(daemon, &Daemon::ReceiveMessage));
   cnx.disconnected.connect(sigc::mem_fun(daemon, &Daemon::HandleConnectionLost));
   // The launcher's part: a handle is whole while it is announced.
   daemon.vmAdded.connect([](tuvexHelper::common::VMHandle *h) {
      if (h->GetPath().empty()) {
         abort();
      }
   });
   int nextId = 1;
   int slot[4] = {0, 0, 0, 0};

   std::string_view in(reinterpret_cast<const char *>(data), size);
   while (!in.empty()) {
      size_t nl = in.find('\n');
      std::string_view line = in.substr(0, nl);
      in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
      if (line.empty()) {
         continue;
      }
      uint8_t pick = uint8_t(line[0]);
      int &id = slot[pick & 3];
      if (id == 0 || cnx.live.count(id) == 0) {
         id = nextId++;
         cnx.live.insert(id);
         cnx.lastId = id;
      }
      if (pick & 4) {
         cnx.live.erase(id);
         cnx.disconnected.emit(id, 0, "gone");
      } else {
         cui::ipc::wire::Message m;
         if (cui::ipc::wire::Decode(line.substr(1), &m) == cui::ipc::wire::DecodeError::None) {
            cnx.received.emit(id, m);
         }
      }
      Check(daemon, cnx);
   }
   return 0;
}
