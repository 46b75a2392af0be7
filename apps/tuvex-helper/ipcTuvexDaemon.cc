#include "ipcTuvexDaemon.h"

#include <glibmm/main.h>
#include <glibmm/miscutils.h>
#include <glibmm/spawn.h>

#include "log.h"
#include "luiTuvexSupport.h"

namespace tuvexHelper {

IPCTuvexDaemon::IPCTuvexDaemon() = default;

IPCTuvexDaemon::~IPCTuvexDaemon()
{
   SetControl(nullptr);
   control_.reset();
   server_.reset();
}

bool
IPCTuvexDaemon::LaunchVM(const utf::string &path)
{
   std::string program = Glib::build_filename(lui::Utils::GetLibDir(), "bin/lumetui");
   std::vector<std::string> argv = {program, "-U", path};
   Glib::Pid pid;
   try {
      Glib::spawn_async(Glib::get_current_dir(), argv, Glib::SPAWN_DO_NOT_REAP_CHILD,
                        sigc::slot<void>(), &pid);
   } catch (const Glib::SpawnError &e) {
      Log("Unable to launch lumetui: %s\n", e.what().c_str());
      return false;
   }
   // A long-lived daemon must not gather its ended GUIs as zombies; the end of the GUI
   // started for a path drops what still waits for it (a later GUI's launches stay).
   guis_[path] = pid;
   Glib::signal_child_watch().connect(
      sigc::bind(sigc::mem_fun(*this, &IPCTuvexDaemon::OnGUIEnded), path), pid);
   return true;
}

void
IPCTuvexDaemon::OnGUIEnded(Glib::Pid child, int, utf::string path)
{
   Glib::spawn_close_pid(child);
   auto it = guis_.find(path);
   if (it == guis_.end() || it->second != child) {
      return;
   }
   guis_.erase(it);
   LaunchEnded(path);
}

bool
IPCTuvexDaemon::Listen(const utf::string &socketPath)
{
   if (!server_) {
      server_ = std::make_unique<lui::ipc::ServerConnection>();
   }
   if (!control_) {
      control_ = std::make_unique<cui::ipc::Control>(*server_);
      SetControl(control_.get());
   }
   if (!server_->ConnectSocketServer(socketPath)) {
      return false;
   }
   server_->disconnected.connect(sigc::mem_fun(*this, &IPCTuvexDaemon::HandleConnectionLost));
   control_->message.connect(sigc::mem_fun(*this, &IPCTuvexDaemon::ReceiveMessage));
   return true;
}

} // namespace tuvexHelper
