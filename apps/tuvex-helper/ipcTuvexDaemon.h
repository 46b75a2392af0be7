/*
 * The helper daemon's dispatcher on its socket: the command handling of common/ with the
 * server connection and control it owns (made by Listen), and LaunchVM, which starts the
 * product's GUI for a VM and reaps it when it ends.
 */
#ifndef TUVEX_HELPER_IPC_TUVEX_DAEMON_H
#define TUVEX_HELPER_IPC_TUVEX_DAEMON_H

#include <glibmm/spawn.h>

#include <map>
#include <memory>

#include "common/ipcTuvexDaemon.h"

namespace tuvexHelper {

class IPCTuvexDaemon : public common::IPCTuvexDaemon {
public:
   IPCTuvexDaemon();
   ~IPCTuvexDaemon() override;

   bool LaunchVM(const utf::string &path) override;
   bool Listen(const utf::string &socketPath);

private:
   void OnGUIEnded(Glib::Pid child, int status, utf::string path);

   std::map<utf::string, Glib::Pid> guis_;   // the GUI last started for each path
   std::unique_ptr<lui::ipc::ServerConnection> server_;
   std::unique_ptr<cui::ipc::Control> control_;
};

} // namespace tuvexHelper

#endif
