/*
 * Shared by the fuzz targets of the GUI companion daemons: a transport of numbered peers
 * that only checks what a daemon sends, and the replay of an input as events of four
 * simulated peers.
 *
 * Each input line is one event: its first byte picks a peer (0 to 3) and whether its
 * connection goes away; the rest is a wire line from that peer. A peer whose connection
 * went comes back on a connection of a new id.
 */
#ifndef FUZZ_IPC_PEERS_H
#define FUZZ_IPC_PEERS_H

#include <stdint.h>
#include <stdlib.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cuiIpc.h"

class FuzzPeers : public lui::ipc::Connection {
public:
   // broadcastOk: whether the daemon may send to -1, every peer at once.
   explicit FuzzPeers(bool broadcastOk) : broadcastOk_(broadcastOk) {}

   bool Send(int id, const cui::ipc::wire::Message &m) override
   {
      std::string line;
      // Everything a daemon sends must be something the wire can carry, to a peer that
      // was there.
      if (!cui::ipc::wire::Encode(m, &line) ||
          !((id == -1 && broadcastOk_) || (id >= 1 && id <= lastId_))) {
         abort();
      }
      return true;
   }
   void DisconnectID(int id) override { live.erase(id); }
   std::vector<int> GetIDs() const override { return {live.begin(), live.end()}; }

   /*
    * Replays the input as events (above); after each event, check() sees the daemon's
    * state.
    */
   template <class Check>
   void Replay(const uint8_t *data, size_t size, Check check)
   {
      int slot[4] = {0, 0, 0, 0};   // the connection id each simulated peer has now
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
         if (id == 0 || live.count(id) == 0) {
            id = ++lastId_;
            live.insert(id);
         }
         if (pick & 4) {
            live.erase(id);
            disconnected.emit(id, 0, "gone");
         } else {
            cui::ipc::wire::Message m;
            if (cui::ipc::wire::Decode(line.substr(1), &m) ==
                cui::ipc::wire::DecodeError::None) {
               received.emit(id, m);
            }
         }
         check();
      }
   }

   std::set<int> live;

private:
   bool broadcastOk_;
   int lastId_ = 0;
};

#endif
