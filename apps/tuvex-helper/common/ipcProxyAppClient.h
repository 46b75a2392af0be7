/*
 * The --run client's dispatcher over its connection to the helper daemon: it sends the
 * launch through the control it owns, and takes whatever the daemon might send.
 */
#ifndef TUVEX_HELPER_COMMON_IPC_PROXY_APP_CLIENT_H
#define TUVEX_HELPER_COMMON_IPC_PROXY_APP_CLIENT_H

#include <memory>

#include "cuiIpc.h"

namespace tuvexHelper {
namespace common {

class IPCProxyAppClient : public cui::ipc::Dispatch {
public:
   explicit IPCProxyAppClient(lui::ipc::Connection &cnx);
   ~IPCProxyAppClient() override;

   void ExecuteCommand(int id, utf::string command, cui::ipc::Strings args,
                       cui::ipc::ReplySlot reply) override;

   // The daemon's answer to the launch: taken, or dropped (with its reason).
   sigc::signal<void, bool, utf::string> answered;

private:
   std::unique_ptr<cui::ipc::Control> control_;
};

} // namespace common
} // namespace tuvexHelper

#endif
