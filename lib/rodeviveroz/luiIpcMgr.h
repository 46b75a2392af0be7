/*
 * The embedding channel of a GUI run inside another program: the inherited descriptor
 * read and written with the GUI-daemon wire form (cuiIpcWire.h), each command handed to
 * the dispatcher's ExecuteCommand on the main loop. The channel's end, a frame that
 * breaks the wire form or a line over its limit calls the dispatcher's HandleFailure,
 * once. A request ("Q") is carried out like a command and answered with an empty reply.
 */
#ifndef RODEVIVEROZ_LUI_IPC_MGR_H
#define RODEVIVEROZ_LUI_IPC_MGR_H

#include <memory>

#include "cuiIpc.h"
#include "cuiIpcEmbedded.h"

namespace lui {

class IPCMgr : public sigc::trackable {
public:
   // dispatch outlives the manager.
   explicit IPCMgr(cui::IPCMgrDispatch *dispatch);
   ~IPCMgr();

   // Takes fd (owned from now on); false when it cannot be used.
   bool ConnectFD(int fd);

private:
   void OnMessage(int id, cui::ipc::Message msg, cui::ipc::ReplySlot reply);
   void OnDisconnected(int id, int code, utf::string text);

   cui::IPCMgrDispatch *dispatch_;
   ipc::ClientConnection cnx_;
   std::unique_ptr<cui::ipc::Control> control_;
   bool failed_ = false;
};

} // namespace lui

#endif
