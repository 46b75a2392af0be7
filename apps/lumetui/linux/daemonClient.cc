#include "daemonClient.h"

#include <glibmm/main.h>

#include "log.h"
#include "vm_assert.h"

namespace lumet {

namespace common {

IPCDispatch::IPCDispatch() = default;

IPCDispatch::~IPCDispatch() = default;

void
IPCDispatch::FinishOpenVM(const utf::string &identity, bool fullscreen)
{
   if (!connected_) {
      Log("Lumet dispatch: Opening VM while not connected to the daemon.\n");
      openAccepted.emit();
      return;
   }
   cui::ipc::Strings args{identity, fullscreen ? cui::ipc::BC_Arg_Fullscreen
                                               : cui::ipc::BC_Arg_Window};
   SendAndReceive(1, cui::ipc::BC_FinishVMOpened, args,
                  sigc::mem_fun(*this, &IPCDispatch::OnKioskVerifyVMResponse));
}

void
IPCDispatch::FinishOpenKioskVM(const utf::string &identity, const utf::string &kioskPassword,
                               const utf::string &kioskHotKey)
{
   if (!connected_) {
      Log("Lumet dispatch: Opening VM while not connected to the daemon.\n");
      openAccepted.emit();
      return;
   }
   SendAndReceive(1, cui::ipc::BC_FinishKioskVMOpened,
                  cui::ipc::Strings{identity, kioskPassword, kioskHotKey},
                  sigc::mem_fun(*this, &IPCDispatch::OnKioskVerifyVMResponse));
}

void
IPCDispatch::CloseVM(bool thisVMOnly)
{
   if (!connected_) {
      Log("Lumet dispatch: Closing VM while not connected to the daemon.\n");
      return;
   }
   cui::ipc::Strings args;
   if (thisVMOnly) {
      args.push_back(cui::ipc::BC_Arg_ThisVMOnly);
   }
   SendCommand(1, cui::ipc::BC_VMClosed, args);
}

void
IPCDispatch::OnKioskVerifyVMResponse(cui::ipc::Strings)
{
   openAccepted.emit();
}

} // namespace common

IPCLumetDispatch::IPCLumetDispatch() = default;

IPCLumetDispatch::~IPCLumetDispatch()
{
   retry_.disconnect();
   SetControl(nullptr);
   control_.reset();
   cnx_.reset();
}

unsigned int
IPCLumetDispatch::RetryInterval(unsigned int delay)
{
   unsigned long long ms = static_cast<unsigned long long>(delay) * delay;
   return ms > kMaxInterval ? kMaxInterval : static_cast<unsigned int>(ms);
}

void
IPCLumetDispatch::Init(const utf::string &socketPath, unsigned int delay, int attempt)
{
   if (!cnx_) {
      cnx_ = std::make_unique<lui::ipc::ClientConnection>();
      cnx_->disconnected.connect(sigc::mem_fun(*this, &IPCLumetDispatch::OnDisconnected));
   }
   if (!control_) {
      control_ = std::make_unique<cui::ipc::Control>(*cnx_);
      control_->message.connect(sigc::mem_fun(*this, &IPCLumetDispatch::ReceiveMessage));
   }
   if (cnx_->ConnectSocketClient(socketPath)) {
      SetControl(control_.get());
      connected_ = true;
      Log("IPCLumetDispatch::Init: connected to the daemon at %s (attempt %d).\n",
          socketPath.c_str(), attempt);
      connected.emit();
      return;
   }
   Log("IPCLumetDispatch::Init: Connection initialization failed.\n");
   if (attempt > kMaxRetry) {
      return;
   }
   unsigned int next = RetryInterval(delay);
   unsigned int nextDelay = next >= kMaxInterval ? delay : next;
   retry_ = Glib::signal_timeout().connect(
      [this, socketPath, nextDelay, attempt]() {
         Init(socketPath, nextDelay, attempt + 1);
         return false;
      },
      next);
}

void
IPCLumetDispatch::RegisterVM(const utf::string &identity)
{
   if (!connected_) {
      return;
   }
   SendCommand(1, cui::ipc::BC_RegisterVM, cui::ipc::Strings{identity});
}

void
IPCLumetDispatch::ExecuteCommand(int, utf::string command, cui::ipc::Strings args,
                                 cui::ipc::ReplySlot reply)
{
   // The daemon's commands that concern a VM have nothing to act on until one is open.
   if (command == cui::ipc::KCC_Log) {
      Log("Lumet dispatch: the daemon says: %s\n", args.empty() ? "" : args.front().c_str());
   } else if (command == cui::ipc::BC_Switch) {
      bool forward = !args.empty() && args.front() == cui::ipc::BC_Arg_Forward;
      bool fullscreen = args.size() > 1 && args[1] == cui::ipc::BC_Arg_Fullscreen;
      switchRequested.emit(forward, fullscreen);
   } else {
      Log("Lumet dispatch: command [%s] from the daemon, %zu argument(s).\n", command.c_str(),
          args.size());
   }
   if (!reply.empty()) {
      reply(cui::ipc::Strings{cui::ipc::KCC_Success});
   }
}

void
IPCLumetDispatch::OnKioskVerifyVMResponse(cui::ipc::Strings reply)
{
   if (reply.size() != 1) {
      NOT_IMPLEMENTED();
   }
   if (reply.front() == cui::ipc::KCC_Failure) {
      Log("This virtual machine is incompatible with a Kiosk Mode VM that is already open, "
          "or you are trying to open a Kiosk Mode VM with other VMs open. Closing Lumet.\n");
      closeRequested.emit();
      return;
   }
   openAccepted.emit();
}

void
IPCLumetDispatch::OnDisconnected(int, int code, utf::string text)
{
   connected_ = false;
   SetControl(nullptr);
   Log("IPCLumetDispatch: the daemon went away (%d: %s); running on without it.\n", code,
       text.c_str());
}

} // namespace lumet
