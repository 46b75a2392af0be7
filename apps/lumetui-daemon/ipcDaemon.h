/*
 * lumetui-daemon's dispatcher on its socket: the command handling of common/ with the
 * server connection and the control it owns, made by the first Init.
 *
 * A daemon that no GUI is connected to ends after kIdleLimit seconds: a GUI that started
 * it but quit before its connection retry reached it (or left without ever registering a
 * VM) would otherwise leave it running until the display's next GUI leaves.
 */
#ifndef LUMETUI_DAEMON_IPC_DAEMON_H
#define LUMETUI_DAEMON_IPC_DAEMON_H

#include <memory>

#include "common/ipcDispatch.h"

namespace lumetDaemon {

class IPCDispatch : public common::IPCDispatch {
public:
   // Longer than a GUI's connection retries take (its second try comes about 10 s after
   // its first, which follows the daemon's start).
   static constexpr unsigned int kIdleLimit = 20;

   IPCDispatch();
   ~IPCDispatch() override;

   void Disconnect(int id) override;
   // True while the socket does not listen yet: call again (the body of a repeating timer).
   virtual bool Init(const utf::string &socketPath);

   // No GUI was connected for kIdleLimit seconds.
   sigc::signal<void> idle;

private:
   void StartIdleTimer();
   void OnPeerGone();

   std::unique_ptr<lui::ipc::ServerConnection> server_;
   std::unique_ptr<cui::ipc::Control> control_;
   sigc::connection idleTimer_;
};

} // namespace lumetDaemon

#endif
