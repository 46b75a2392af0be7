#include "ipcDaemon.h"

#include "log.h"

namespace lumetDaemon {

IPCDispatch::IPCDispatch() = default;

IPCDispatch::~IPCDispatch()
{
   SetControl(nullptr);
   control_.reset();
   server_.reset();
}

void
IPCDispatch::Disconnect(int id)
{
   if (server_) {
      server_->DisconnectID(id);
   }
}

bool
IPCDispatch::Init(const utf::string &socketPath)
{
   if (!server_) {
      server_ = std::make_unique<lui::ipc::ServerConnection>();
      server_->disconnected.connect(sigc::mem_fun(*this, &IPCDispatch::OnConnectionLost));
   }
   if (!control_) {
      control_ = std::make_unique<cui::ipc::Control>(*server_);
      SetControl(control_.get());
      control_->message.connect(sigc::mem_fun(*this, &IPCDispatch::ReceiveMessage));
   }
   if (server_->ConnectSocketServer(socketPath)) {
      return false;
   }
   Log("Dispatch::Init: Connection initialization failed.\n");
   return true;
}

} // namespace lumetDaemon
