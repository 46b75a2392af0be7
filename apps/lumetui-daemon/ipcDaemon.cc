#include "ipcDaemon.h"

#include <glibmm/main.h>

#include "log.h"

namespace lumetDaemon {

IPCDispatch::IPCDispatch() = default;

IPCDispatch::~IPCDispatch()
{
   idleTimer_.disconnect();
   SetControl(nullptr);
   control_.reset();
   server_.reset();
}

void
IPCDispatch::Disconnect(int id)
{
   if (server_) {
      server_->DisconnectID(id);
      OnPeerGone();
   }
}

void
IPCDispatch::StartIdleTimer()
{
   idleTimer_.disconnect();
   // One wake-up, not a polling timer: an idle daemon otherwise sleeps.
   idleTimer_ = Glib::signal_timeout().connect_seconds(
      [this]() {
         if (server_ && server_->GetIDs().empty()) {
            Log("lumetui-daemon: no GUI has been connected for %u seconds; exiting.\n",
                kIdleLimit);
            idle.emit();
         }
         return false;
      },
      kIdleLimit);
}

void
IPCDispatch::OnPeerGone()
{
   if (server_ && server_->GetIDs().empty()) {
      StartIdleTimer();
   }
}

bool
IPCDispatch::Init(const utf::string &socketPath)
{
   if (!server_) {
      server_ = std::make_unique<lui::ipc::ServerConnection>();
      server_->disconnected.connect(sigc::mem_fun(*this, &IPCDispatch::OnConnectionLost));
      server_->disconnected.connect(
         sigc::hide(sigc::hide(sigc::hide(sigc::mem_fun(*this, &IPCDispatch::OnPeerGone)))));
      server_->accepted.connect(sigc::hide([this]() { idleTimer_.disconnect(); }));
   }
   if (!control_) {
      control_ = std::make_unique<cui::ipc::Control>(*server_);
      SetControl(control_.get());
      control_->message.connect(sigc::mem_fun(*this, &IPCDispatch::ReceiveMessage));
   }
   if (server_->ConnectSocketServer(socketPath)) {
      StartIdleTimer();
      return false;
   }
   Log("Dispatch::Init: Connection initialization failed.\n");
   return true;
}

} // namespace lumetDaemon
