/*
 * Turns a command word and its arguments into a call of one virtual operation, chosen by word,
 * count and argument form together, so that ConnectVM with six arguments and with four reaches
 * different overloads and a command that matches no branch is only logged.
 */
#include "cuiIpcEmbedded.h"

#include <climits>

#include "log.h"

namespace cui {

IPCMgrDispatch::~IPCMgrDispatch() = default;

bool
IPCEmbedded::ParseWindowId(const utf::string &text, int *id)
{
   // INT_MAX, 2147483647, has ten digits; the limit also keeps v at or below 9999999999, which
   // long long holds without overflow.
   if (text.empty() || text.size() > 10) {
      return false;
   }
   long long v = 0;
   for (char c : text) {
      if (c < '0' || c > '9') {
         return false;
      }
      v = v * 10 + (c - '0');
   }
   if (v <= 0 || v > INT_MAX) {
      return false;
   }
   *id = static_cast<int>(v);
   return true;
}

void
IPCEmbedded::ExecuteCommand(const utf::string &command, const ipc::Strings &args)
{
   int windowId = 0;
   // The size test stands before the index, so args[5] is read only when it exists.
   if (command == "ConnectVM" && args.size() == 6 && ParseWindowId(args[5], &windowId)) {
      ConnectVM(args[0], args[1], args[2], args[3], args[4], windowId);
   } else if (command == "ConnectVM" && args.size() == 4 && ParseWindowId(args[3], &windowId)) {
      ConnectVM(args[0], args[1], args[2], windowId);
   } else if (command == "DisconnectVM" && args.empty()) {
      DisconnectVM();
   } else if (command == "Shutdown" && args.empty()) {
      Shutdown();
   } else if (command == "SetFullscreen" && args.size() == 1 &&
              (args[0] == "1" || args[0] == "0")) {
      SetFullscreen(args[0] == "1");
   } else if (command == "AttachRemoteDevice" && args.size() == 3) {
      AttachRemoteDevice(args[0], args[1], args[2]);
   } else if (command == "DetachRemoteDevice" && args.size() == 1) {
      DetachRemoteDevice(args[0]);
   } else {
      // The word and the count only: a ConnectVM carries a password.
      Warning("Embedding control: [%s] with %zu argument(s) is not a command; dropped.\n",
              command.c_str(), args.size());
   }
}

void
IPCEmbedded::HandleFailure()
{
   Shutdown();
}

} // namespace cui
