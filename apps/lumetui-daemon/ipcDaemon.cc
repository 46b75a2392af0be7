#include "ipcDaemon.h"

#include <glibmm/main.h>

#include <algorithm>
#include <vector>

#include "log.h"

namespace lumetDaemon {

IPCDispatch::IPCDispatch()
{
   lastGUIClosed.connect(sigc::mem_fun(*this, &IPCDispatch::OnLastGUIClosed));
}

IPCDispatch::~IPCDispatch()
{
   idleTimer_.disconnect();
   crowdTimer_.disconnect();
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
   if (!server_) {
      return;
   }
   std::vector<int> ids = server_->GetIDs();
   for (auto it = acceptedAt_.begin(); it != acceptedAt_.end();) {
      it = std::find(ids.begin(), ids.end(), it->first) == ids.end() ? acceptedAt_.erase(it)
                                                                      : std::next(it);
   }
   if (!ids.empty()) {
      return;
   }
   if (endWhenAlone_) {
      Log("lumetui-daemon: the last GUI has disconnected; exiting.\n");
      quit.emit();
      return;
   }
   StartIdleTimer();
}

void
IPCDispatch::OnLastGUIClosed()
{
   // A GUI that is connected but has registered nothing still counts on the daemon.
   if (server_ && !server_->GetIDs().empty()) {
      endWhenAlone_ = true;
      return;
   }
   quit.emit();
}

void
IPCDispatch::OnAccepted(int id)
{
   idleTimer_.disconnect();
   acceptedAt_[id] = g_get_monotonic_time();
   if (acceptedAt_.size() >= kCrowded && !crowdTimer_.connected()) {
      DropUnregistered();
      crowdTimer_ = Glib::signal_timeout().connect_seconds(
         sigc::mem_fun(*this, &IPCDispatch::DropUnregistered), 1);
   }
}

bool
IPCDispatch::DropUnregistered()
{
   gint64 oldest = g_get_monotonic_time() - (gint64)kRegisterLimit * G_USEC_PER_SEC;
   std::vector<int> drop;
   for (const auto &[id, at] : acceptedAt_) {
      if (at <= oldest && GetVMTable().count(id) == 0) {
         drop.push_back(id);
      }
   }
   if (!drop.empty()) {
      Log("lumetui-daemon: %zu connections did not register within %u seconds while "
          "%zu are open; dropping them.\n", drop.size(), kRegisterLimit, acceptedAt_.size());
   }
   for (int id : drop) {
      acceptedAt_.erase(id);
      Disconnect(id);
   }
   bool crowded = acceptedAt_.size() >= kCrowded;
   if (!crowded) {
      crowdTimer_.disconnect();
   }
   return crowded;
}

bool
IPCDispatch::Init(const utf::string &socketPath)
{
   if (!server_) {
      server_ = std::make_unique<lui::ipc::ServerConnection>();
      server_->disconnected.connect(sigc::mem_fun(*this, &IPCDispatch::OnConnectionLost));
      server_->disconnected.connect(
         sigc::hide(sigc::hide(sigc::hide(sigc::mem_fun(*this, &IPCDispatch::OnPeerGone)))));
      server_->accepted.connect(sigc::mem_fun(*this, &IPCDispatch::OnAccepted));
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
