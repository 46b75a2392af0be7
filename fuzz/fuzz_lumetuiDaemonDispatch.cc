// lumetui-daemon's command handling fed the messages of several GUIs at once, and their
// connections lost at any point: whatever they send, no crash, at most one entry per
// connection, no entry for a connection that is gone, and a kiosk state it can reach.
//
// Each input line is one event: its first byte picks a connection (0 to 3) and whether
// it goes away; the rest is a wire line from that connection.
#include <cstdlib>
#include <set>
#include <string>

#include "common/ipcDispatch.h"

namespace {

class FakeConnection : public lui::ipc::Connection {
public:
   bool Send(int id, const cui::ipc::wire::Message &m) override
   {
      std::string line;
      // Everything the daemon sends must be something the wire can carry, to a peer
      // that was there (the reply to a request that closed its own connection goes
      // nowhere, as on the socket).
      if (!cui::ipc::wire::Encode(m, &line) || (id != -1 && (id < 1 || id > lastId))) {
         abort();
      }
      return true;
   }
   void DisconnectID(int id) override { live.erase(id); }
   std::vector<int> GetIDs() const override { return {live.begin(), live.end()}; }

   std::set<int> live;
   int lastId = 0;
};

class Dispatch : public lumetDaemon::common::IPCDispatch {
public:
   explicit Dispatch(FakeConnection &cnx) : cnx_(cnx) {}
   void Disconnect(int id) override { cnx_.DisconnectID(id); }

private:
   FakeConnection &cnx_;
};

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   FakeConnection cnx;
   cui::ipc::Control control(cnx);
   Dispatch dispatch(cnx);
   dispatch.SetControl(&control);
   control.message.connect(sigc::mem_fun(dispatch, &Dispatch::ReceiveMessage));
   cnx.disconnected.connect(sigc::mem_fun(dispatch, &Dispatch::OnConnectionLost));
   int nextId = 1;
   int slot[4] = {0, 0, 0, 0};   // the connection id each simulated GUI has now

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
         continue;
      }
      cui::ipc::wire::Message m;
      if (cui::ipc::wire::Decode(line.substr(1), &m) == cui::ipc::wire::DecodeError::None) {
         cnx.received.emit(id, m);
      }
      for (const auto &vm : dispatch.GetVMTable()) {
         if (cnx.live.count(vm.first) == 0) {
            abort();
         }
      }
      if (dispatch.GetKioskState() < 0 || dispatch.GetKioskState() > 2) {
         abort();
      }
   }
   return 0;
}
