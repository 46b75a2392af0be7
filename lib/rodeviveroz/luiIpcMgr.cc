/*
 * Joins a connection to a command dispatcher: messages from the descriptor come through control_
 * into ExecuteCommand, and the connection's end goes to HandleFailure.
 */
#include "luiIpcMgr.h"

#include "log.h"

namespace lui {

IPCMgr::IPCMgr(cui::IPCMgrDispatch *dispatch)
   : dispatch_(dispatch), control_(std::make_unique<cui::ipc::Control>(cnx_))
{
   dispatch_->SetIPCMgr(this);
   control_->message.connect(sigc::mem_fun(*this, &IPCMgr::OnMessage));
   cnx_.disconnected.connect(sigc::mem_fun(*this, &IPCMgr::OnDisconnected));
}

IPCMgr::~IPCMgr()
{
   // The dispatcher outlives this object and must not keep its pointer.
   dispatch_->SetIPCMgr(nullptr);
}

bool
IPCMgr::ConnectFD(int fd)
{
   return cnx_.ConnectFD(fd);
}

void
IPCMgr::OnMessage(int, cui::ipc::Message msg, cui::ipc::ReplySlot reply)
{
   if (msg.empty()) {
      return;
   }
   utf::string command = msg.front();
   msg.pop_front();
   dispatch_->ExecuteCommand(command, msg);
   // An empty slot means there is nobody to answer.
   if (!reply.empty()) {
      reply(cui::ipc::Strings());
   }
}

void
IPCMgr::OnDisconnected(int, int code, utf::string text)
{
   if (failed_) {
      return;
   }
   // Set before the call, so that a repeat during HandleFailure is ignored.
   failed_ = true;
   Log("Embedding channel: ended (%d: %s).\n", code, text.c_str());
   dispatch_->HandleFailure();
}

} // namespace lui
