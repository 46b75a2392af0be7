#include "ipcDispatch.h"

#include "log.h"

namespace lumetDaemon {
namespace common {

using cui::ipc::Strings;

namespace {

enum class Request { RegisterVM, VMOpened, FinishVMOpened, FinishKioskVMOpened, VMClosed,
                     GetNumVMsOpened, Switch };

struct Entry {
   const char *word;
   Request request;
   size_t minArgs, maxArgs;
};

const Entry kRequests[] = {
   {cui::ipc::BC_RegisterVM, Request::RegisterVM, 1, 1},
   {cui::ipc::BC_VMOpened, Request::VMOpened, 1, 1},
   {cui::ipc::BC_FinishVMOpened, Request::FinishVMOpened, 2, 2},
   {cui::ipc::BC_FinishKioskVMOpened, Request::FinishKioskVMOpened, 3, 3},
   {cui::ipc::BC_VMClosed, Request::VMClosed, 0, 1},
   {cui::ipc::BC_GetNumVMsOpened, Request::GetNumVMsOpened, 0, 0},
   {cui::ipc::BC_Switch, Request::Switch, 2, 2},
};

} // namespace

IPCDispatch::IPCDispatch() = default;

IPCDispatch::~IPCDispatch() = default;

bool
IPCDispatch::ExecuteCommandInternal(int, const utf::string &, const Strings &,
                                    const cui::ipc::ReplySlot &)
{
   return false;
}

void
IPCDispatch::Disconnect(int)
{
}

void
IPCDispatch::ExecuteCommand(int id, utf::string command, Strings args,
                            cui::ipc::ReplySlot reply)
{
   if (ExecuteCommandInternal(id, command, args, reply)) {
      return;
   }
   Strings out;
   const Entry *e = nullptr;
   for (const Entry &each : kRequests) {
      if (command == each.word) {
         e = &each;
         break;
      }
   }
   if (e == nullptr) {
      Warning("lumetui-daemon received an unexpected command: [%s]\n", command.c_str());
   } else if (args.size() < e->minArgs || args.size() > e->maxArgs) {
      // Another process's mistake: no effect, but a request still gets its (empty) reply
      // so that no GUI waits for one.
      Log("lumetui-daemon: command [%s] needs %u arguments, got %zu.\n", command.c_str(),
          unsigned(e->maxArgs), args.size());
   } else {
      switch (e->request) {
      case Request::RegisterVM:
         HandleRegisterVM(id, args[0]);
         break;
      case Request::VMOpened:
         HandleVMOpened(id, args[0], &out);
         break;
      case Request::FinishVMOpened:
         HandleFinishVMOpened(id, args[0], args[1] == cui::ipc::BC_Arg_Fullscreen, &out);
         break;
      case Request::FinishKioskVMOpened:
         HandleFinishKioskVMOpened(id, args[0], args[1], args[2], &out);
         break;
      case Request::VMClosed:
         HandleVMClosed(id, args.size() == 1 && args[0] == cui::ipc::BC_Arg_ThisVMOnly);
         break;
      case Request::GetNumVMsOpened:
         out.push_back(std::to_string(vms_.size()));
         break;
      case Request::Switch:
         HandleSwitch(id, args[0] == cui::ipc::BC_Arg_Forward,
                      args[1] == cui::ipc::BC_Arg_Fullscreen);
         break;
      }
   }
   if (!reply.empty() && !reply.blocked()) {
      reply(out);
   }
}

int
IPCDispatch::RecordVM(int id, const utf::string &path)
{
   if (!path.empty()) {
      for (const auto &vm : vms_) {
         if (vm.second == path) {
            return vm.first;
         }
      }
   }
   vms_[id] = path;
   return -1;
}

int
IPCDispatch::GetAdjacentConnection(int id, bool forward) const
{
   if (forward) {
      auto it = vms_.upper_bound(id);
      return it != vms_.end() ? it->first : vms_.begin()->first;
   }
   auto it = vms_.lower_bound(id);
   return it != vms_.begin() ? std::prev(it)->first : vms_.rbegin()->first;
}

void
IPCDispatch::UpdateSwitching()
{
   SendCommand(-1, vms_.size() < 2 ? cui::ipc::KCC_SwitchingDisabled
                                   : cui::ipc::KCC_SwitchingEnabled);
}

/*
 * An open request recorded: refused when another connection holds the VM (that one is
 * raised first, in the requester's mode), else granted after the switching broadcast.
 * A GUI that asked to open a VM and was granted it holds it already when it starts it:
 * its finishing request (ownCounts false) is not refused by its own entry.
 */
void
IPCDispatch::RecordAndAnswer(int id, const utf::string &path, bool fullscreen, Strings *reply,
                             bool ownCounts)
{
   int holder = RecordVM(id, path);
   if (holder != -1 && (ownCounts || holder != id)) {
      SendCommand(holder, cui::ipc::KCC_Topmost,
                  {fullscreen ? cui::ipc::KCC_Arg_Fullscreen : cui::ipc::KCC_Arg_Window});
      reply->push_back(cui::ipc::KCC_Failure);
      return;
   }
   UpdateSwitching();
   reply->push_back(cui::ipc::KCC_Success);
}

void
IPCDispatch::HandleRegisterVM(int id, const utf::string &path)
{
   RecordVM(id, path);
   UpdateSwitching();
}

void
IPCDispatch::HandleVMOpened(int id, const utf::string &path, Strings *reply)
{
   RecordAndAnswer(id, path, true, reply, true);
}

void
IPCDispatch::HandleFinishVMOpened(int id, const utf::string &path, bool fullscreen,
                                  Strings *reply)
{
   if (kioskState_ == kKiosk) {
      Log("lumet-daemon: Attempted to enter non-Kiosk Mode while Kiosk Mode VMs are "
          "running. VM open cancelled.\n");
      reply->push_back(cui::ipc::KCC_Failure);
      return;
   }
   kioskState_ = kNormal;
   RecordAndAnswer(id, path, fullscreen, reply, false);
}

void
IPCDispatch::HandleFinishKioskVMOpened(int id, const utf::string &path,
                                       const utf::string &password, const utf::string &hotKey,
                                       Strings *reply)
{
   if (kioskState_ == kNormal) {
      Log("lumet-daemon: Attempted to enter Kiosk Mode while non-Kiosk VMs are running. "
          "VM open cancelled.\n");
      reply->push_back(cui::ipc::KCC_Failure);
      return;
   }
   if (kioskState_ == kKiosk) {
      if (password != kioskPassword_ || hotKey != kioskHotKey_) {
         Log("lumet-daemon: Entering Kiosk Mode failed. VM open cancelled.\n");
         reply->push_back(cui::ipc::KCC_Failure);
         return;
      }
   } else {
      kioskState_ = kKiosk;
      kioskPassword_ = password;
      kioskHotKey_ = hotKey;
   }
   RecordAndAnswer(id, path, true, reply, false);
}

void
IPCDispatch::HandleVMClosed(int id, bool thisVMOnly)
{
   auto it = vms_.find(id);
   Disconnect(id);
   if (it == vms_.end()) {
      return;
   }
   vms_.erase(it);
   if (vms_.empty()) {
      lastGUIClosed.emit();
      return;
   }
   if (kioskState_ == kKiosk && !thisVMOnly) {
      SendCommand(-1, cui::ipc::KCC_CloseLumet);
   }
   UpdateSwitching();
}

void
IPCDispatch::HandleSwitch(int id, bool forward, bool fullscreen)
{
   // From a GUI without an entry there is no place in the order to move from.
   if (vms_.size() < 2 || vms_.count(id) == 0) {
      return;
   }
   int target = GetAdjacentConnection(id, forward);
   if (fullscreen) {
      SendCommand(id, cui::ipc::KCC_Minimize);
   }
   SendCommand(target, cui::ipc::KCC_Topmost,
               {fullscreen ? cui::ipc::KCC_Arg_Fullscreen : cui::ipc::KCC_Arg_Window});
}

void
IPCDispatch::OnConnectionLost(int id, int, utf::string)
{
   HandleVMClosed(id, false);
}

} // namespace common
} // namespace lumetDaemon
