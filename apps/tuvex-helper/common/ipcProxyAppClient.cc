/*
 * Owns the control for one connection and turns the daemon's replies into the answered signal:
 * true for a launch taken, false and a reason for one dropped.
 */
#include "ipcProxyAppClient.h"

#include "ipcTuvexDaemon.h"
#include "log.h"

namespace tuvexHelper {
namespace common {

IPCProxyAppClient::IPCProxyAppClient(lui::ipc::Connection &cnx)
   : control_(std::make_unique<cui::ipc::Control>(cnx))
{
   SetControl(control_.get());
   control_->message.connect(sigc::mem_fun(*this, &IPCProxyAppClient::ReceiveMessage));
}

IPCProxyAppClient::~IPCProxyAppClient()
{
   // control_ is destroyed before the base class, which must not be left holding its address.
   SetControl(nullptr);
}

void
IPCProxyAppClient::ExecuteCommand(int, utf::string command, cui::ipc::Strings args,
                                  cui::ipc::ReplySlot)
{
   if (command == "register") {
      return;
   }
   if (command == kCommandLaunchTaken) {
      answered.emit(true, "");
      return;
   }
   // With any other number of arguments this falls through to the log.
   if (command == kCommandLaunchDropped && args.size() == 1) {
      answered.emit(false, args[0].validate() ? args[0] : utf::string("(not UTF-8)"));
      return;
   }
   Log("Received an unexpected command: [%s]\n",
       command.validate() ? command.c_str() : "(not UTF-8)");
}

} // namespace common
} // namespace tuvexHelper
