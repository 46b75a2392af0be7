/*
 * lumetui-daemon's dispatcher on its socket: the command handling of common/ with the
 * server connection and the control it owns, made by the first Init.
 *
 * A daemon that no GUI is connected to ends after kIdleLimit seconds: a GUI that started
 * it but quit before its connection retry reached it (or left without ever registering a
 * VM) would otherwise leave it running until the display's next GUI leaves.
 *
 * The daemon ends only once no GUI is connected: when the last registered GUI leaves
 * while others (on their start pages, say) are still connected, it ends (quit) when the
 * last of those goes. Near the transport's limit of peers, connections that have not
 * registered within kRegisterLimit seconds are dropped, so that idle connections cannot
 * keep the display's GUIs out.
 */
#ifndef LUMETUI_DAEMON_IPC_DAEMON_H
#define LUMETUI_DAEMON_IPC_DAEMON_H

#include <glib.h>

#include <map>
#include <memory>

#include "common/ipcDispatch.h"

namespace lumetDaemon {

class IPCDispatch : public common::IPCDispatch {
public:
   // Longer than a GUI's connection retries take (its second try comes about 10 s after
   // its first, which follows the daemon's start).
   static constexpr unsigned int kIdleLimit = 20;
   static constexpr unsigned int kRegisterLimit = 5;
   // From this many connections on, unregistered ones past kRegisterLimit are dropped.
   static constexpr size_t kCrowded = lui::ipc::ServerConnection::kMaxPeers - 32;

   IPCDispatch();
   ~IPCDispatch() override;

   void Disconnect(int id) override;
   // True while the socket does not listen yet: call again (the body of a repeating timer).
   virtual bool Init(const utf::string &socketPath);

   // No GUI was connected for kIdleLimit seconds.
   sigc::signal<void> idle;
   // The last registered GUI has left and no other GUI is connected.
   sigc::signal<void> quit;

private:
   void StartIdleTimer();
   void OnPeerGone();
   void OnLastGUIClosed();
   void OnAccepted(int id);
   bool DropUnregistered();

   // The last registered GUI left while others were still connected.
   bool endWhenAlone_ = false;
   std::map<int, gint64> acceptedAt_;
   sigc::connection crowdTimer_;

   std::unique_ptr<lui::ipc::ServerConnection> server_;
   std::unique_ptr<cui::ipc::Control> control_;
   sigc::connection idleTimer_;
};

} // namespace lumetDaemon

#endif
