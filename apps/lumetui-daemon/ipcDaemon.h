/*
 * lumetui-daemon's dispatcher on its socket: the command handling of common/ with the
 * server connection and the control it owns, made by the first Init.
 */
#ifndef LUMETUI_DAEMON_IPC_DAEMON_H
#define LUMETUI_DAEMON_IPC_DAEMON_H

#include <memory>

#include "common/ipcDispatch.h"

namespace lumetDaemon {

class IPCDispatch : public common::IPCDispatch {
public:
   IPCDispatch();
   ~IPCDispatch() override;

   void Disconnect(int id) override;
   // True while the socket does not listen yet: call again (the body of a repeating timer).
   virtual bool Init(const utf::string &socketPath);

private:
   std::unique_ptr<lui::ipc::ServerConnection> server_;
   std::unique_ptr<cui::ipc::Control> control_;
};

} // namespace lumetDaemon

#endif
