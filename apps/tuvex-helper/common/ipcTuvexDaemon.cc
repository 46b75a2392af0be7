/*
 * Keeps a handle for each connection that has described a VM, and routes launches to the
 * connection that has the VM's path. ExecuteCommand checks a command's word, argument count and
 * encoding before a handler sees it; handlers then change the handles, whose signals tell
 * listeners. A launch for a path without a handle waits in pending_, if LaunchVM succeeds, until
 * HandleAddVM registers the path and sends the queue on. byConnection_ owns the handles and
 * byPath_ only points at them, so the two must be changed together.
 */
#include "ipcTuvexDaemon.h"

#include <cstdio>
#include <string>

#include "log.h"

namespace tuvexHelper {
namespace common {

namespace TH = cui::ipc::TuvexHelper;
using cui::ipc::Strings;

// owner_ is a plain pointer that ShowAppsMenu follows, so a handle must not be used after its
// daemon is gone.
VMHandle::VMHandle(IPCTuvexDaemon *owner, int connectionId, const utf::string &name,
                   const utf::string &path, const utf::string &third,
                   const utf::string &fourth)
   : owner_(owner), connectionId_(connectionId), name_(name), path_(path), third_(third),
     fourth_(fourth)
{
}

VMHandle::~VMHandle() = default;

void
VMHandle::SetName(const utf::string &name)
{
   if (name != name_) {
      // The value is stored before the signal, so a slot that reads the handle sees the new one.
      // The setters below keep the same order.
      name_ = name;
      nameChanged.emit();
   }
}

void
VMHandle::SetDetails(const utf::string &third, const utf::string &fourth)
{
   // The two values are compared and stored together, so changing both gives one signal.
   if (third != third_ || fourth != fourth_) {
      third_ = third;
      fourth_ = fourth;
      detailsChanged.emit();
   }
}

void
VMHandle::SetColor(const cui::Color &color)
{
   if (!(color == color_)) {
      color_ = color;
      colorChanged.emit();
   }
}

void
VMHandle::SetAppsButtonVisible(bool visible)
{
   if (visible != appsButtonVisible_) {
      appsButtonVisible_ = visible;
      appsButtonVisibleChanged.emit();
   }
}

void
VMHandle::SetTuvexActive(bool active)
{
   if (active != tuvexActive_) {
      tuvexActive_ = active;
      tuvexActiveChanged.emit();
   }
}

void
VMHandle::ShowAppsMenu(int x, int y, int width, int height)
{
   owner_->SendShowAppsMenu(connectionId_, x, y, width, height);
}

namespace {

enum class Cmd { AddVM, RemoveVM, UpdateVMInfo, SetTuvexActive, ShowAppsButton,
                 HideAppsButton, MenuClosed, GHILaunch };

// args is an exact count, and the handlers index their arguments relying on it: HandleAddVM reads
// args[4] because its entry says 5. A handler that reads further needs a higher count here.
struct Entry {
   const char *word;
   Cmd cmd;
   unsigned args;
};

const Entry kCommands[] = {
   {TH::COMMAND_ID_ADD_VM, Cmd::AddVM, 5},
   {TH::COMMAND_ID_REMOVE_VM, Cmd::RemoveVM, 0},
   {TH::COMMAND_ID_UPDATE_VM_INFO, Cmd::UpdateVMInfo, 4},
   {TH::COMMAND_ID_SET_TUVEX_ACTIVE, Cmd::SetTuvexActive, 1},
   {TH::COMMAND_ID_SHOW_APPS_BUTTON, Cmd::ShowAppsButton, 0},
   {TH::COMMAND_ID_HIDE_APPS_BUTTON, Cmd::HideAppsButton, 0},
   {TH::COMMAND_ID_MENU_CLOSED, Cmd::MenuClosed, 0},
   {TH::COMMAND_ID_GHI_LAUNCH, Cmd::GHILaunch, 2},
};

// GTK shows these texts and the GUI runs them: bytes that are not UTF-8 go no further.
bool
AllUTF8(const utf::string &command, const Strings &args)
{
   for (const utf::string &a : args) {
      if (!a.validate()) {
         // The command has already matched a table word, so it can be printed as it stands.
         Warning("Tuvex Helper: command '%s' with an argument that is not UTF-8; "
                 "ignored.\n", command.c_str());
         return false;
      }
   }
   return true;
}

} // namespace

IPCTuvexDaemon::IPCTuvexDaemon() = default;

IPCTuvexDaemon::~IPCTuvexDaemon()
{
   // The launcher may still follow the handles' signals: it goes first (see main), so
   // what is left here is only freed.
   byPath_.clear();
   // This frees the handles, so byPath_, which points at them, is emptied first.
   byConnection_.clear();
}

bool
IPCTuvexDaemon::SanityCheckCommand(const utf::string &command, const Strings &args,
                                   unsigned expected)
{
   if (args.size() == expected) {
      return true;
   }
   std::string joined;
   for (const utf::string &a : args) {
      if (!joined.empty()) {
         joined += ", ";
      }
      joined += a;
   }
   Warning("%s: command '%s' should have %u args, but %zu were passed (%s).\n",
           "SanityCheckCommand", command.c_str(), expected, args.size(), joined.c_str());
   return false;
}

// A bad colour does not fail the command: the VM is still added or updated, with the default
// colour.
cui::Color
IPCTuvexDaemon::ParseColor(const utf::string &text)
{
   cui::Color c;
   if (!cui::Color::FromString(text, &c)) {
      Warning("Tuvex Helper: the colour \"%s\" is not #rrggbb; black is used.\n",
              text.validate() && text.size() <= 64 ? text.c_str() : "(unprintable)");
      return cui::Color();
   }
   return c;
}

void
IPCTuvexDaemon::ExecuteCommand(int id, utf::string command, Strings args,
                               cui::ipc::ReplySlot)
{
   const Entry *e = nullptr;
   for (const Entry &each : kCommands) {
      if (command == each.word) {
         e = &each;
         break;
      }
   }
   if (e == nullptr) {
      Warning("Tuvex Helper received an unexpected command: [%s]\n",
              command.validate() ? command.c_str() : "(not UTF-8)");
      return;
   }
   if (!SanityCheckCommand(command, args, e->args) || !AllUTF8(command, args)) {
      return;
   }
   switch (e->cmd) {
   case Cmd::AddVM:
      HandleAddVM(id, args);
      break;
   case Cmd::RemoveVM:
      HandleRemoveVM(id);
      break;
   case Cmd::UpdateVMInfo:
      HandleUpdateVMInfo(id, args);
      break;
   case Cmd::SetTuvexActive:
      HandleSetTuvexActive(id, args[0]);
      break;
   case Cmd::ShowAppsButton:
      HandleAppsButton(id, true);
      break;
   case Cmd::HideAppsButton:
      HandleAppsButton(id, false);
      break;
   case Cmd::MenuClosed:
      menuClosed.emit();
      break;
   case Cmd::GHILaunch: {
      const char *dropped = HandleGHILaunch(args[0], args[1]);
      // Only a sender without a VM handle, such as the --run client, is told the outcome.
      if (Find(id) == nullptr) {
         if (dropped != nullptr) {
            SendCommand(id, kCommandLaunchDropped, {dropped});
         } else {
            SendCommand(id, kCommandLaunchTaken);
         }
      }
      // This follows the reply, so the sender's answer goes out before nothingHeld can fire.
      if (dropped != nullptr) {
         CheckNothingHeld();
      }
      break;
   }
   }
}

bool
IPCTuvexDaemon::LaunchVM(const utf::string &)
{
   // False means that no GUI was started, so HandleGHILaunch drops the launch instead of queueing
   // it.
   return false;
}

// Null means that the connection has described no VM. The handle stays owned by byConnection_, so
// the pointer is good only until HandleRemoveVM runs for that id.
VMHandle *
IPCTuvexDaemon::Find(int id) const
{
   auto it = byConnection_.find(id);
   return it != byConnection_.end() ? it->second.get() : nullptr;
}

void
IPCTuvexDaemon::HandleAddVM(int id, const Strings &args)
{
   // A GUI that describes its VM again replaces it: the launcher drops the old button
   // before it gets the new one.
   HandleRemoveVM(id);

   auto handle = std::make_unique<VMHandle>(this, id, args[0], args[1], args[2], args[3]);
   // Set before vmAdded is emitted, so listeners first see the handle with its colour in place.
   handle->SetColor(ParseColor(args[4]));
   VMHandle *h = handle.get();
   byConnection_[id] = std::move(handle);
   // A later connection with the same path takes the path over; the earlier handle stays in
   // byConnection_ until it is removed.
   byPath_[h->GetPath()] = h;
   vmAdded.emit(h);

   auto it = pending_.find(h->GetPath());
   if (it != pending_.end()) {
      // The queue leaves pending_ before it is walked. The path is in byPath_ by now, so the lines
      // go to the new GUI in their order of arrival.
      std::list<utf::string> queue = std::move(it->second);
      pending_.erase(it);
      for (const utf::string &line : queue) {
         HandleGHILaunch(h->GetPath(), line);
      }
   }
}

void
IPCTuvexDaemon::HandleRemoveVM(int id)
{
   auto it = byConnection_.find(id);
   if (it == byConnection_.end()) {
      return;
   }
   // Taking ownership here keeps the handle alive while vmRemoved runs, though neither map lists
   // it any more. It is freed on return, so slots must let go of the pointer.
   std::unique_ptr<VMHandle> handle = std::move(it->second);
   byConnection_.erase(it);
   // The path may have passed to a later GUI of the same VM: that entry stays.
   auto p = byPath_.find(handle->GetPath());
   // If connection 3 added a path and connection 5 added it again, removing 3 finds 5's handle
   // here and leaves the entry.
   if (p != byPath_.end() && p->second == handle.get()) {
      byPath_.erase(p);
   }
   vmRemoved.emit(handle.get());
}

void
IPCTuvexDaemon::HandleConnectionLost(int id, int, utf::string)
{
   HandleRemoveVM(id);
}

void
IPCTuvexDaemon::HandleUpdateVMInfo(int id, const Strings &args)
{
   VMHandle *h = Find(id);
   // An update from a connection without a VM is ignored silently.
   if (h == nullptr) {
      return;
   }
   h->SetName(args[0]);
   h->SetDetails(args[1], args[2]);
   h->SetColor(ParseColor(args[3]));
}

void
IPCTuvexDaemon::HandleSetTuvexActive(int id, const utf::string &value)
{
   VMHandle *h = Find(id);
   if (h == nullptr) {
      return;
   }
   // Decimal after optional blanks and a sign; only whether it is zero matters, so a
   // number of any length is read without overflow.
   size_t i = 0;
   while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) {
      i++;
   }
   if (i < value.size() && (value[i] == '+' || value[i] == '-')) {
      i++;
   }
   // "-007" gives true; "000", an empty value and "abc" give false, as reading stops at the first
   // character that is not a digit.
   bool nonZero = false;
   for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; i++) {
      nonZero = nonZero || value[i] != '0';
   }
   h->SetTuvexActive(nonZero);
}

void
IPCTuvexDaemon::HandleAppsButton(int id, bool shown)
{
   VMHandle *h = Find(id);
   if (h != nullptr) {
      h->SetAppsButtonVisible(shown);
   }
}

// Returns null when the launch was sent or queued, otherwise the reason it was dropped, as a
// string literal that the caller must not free.
const char *
IPCTuvexDaemon::HandleGHILaunch(const utf::string &path, const utf::string &cmdLine)
{
   auto held = byPath_.find(path);
   if (held != byPath_.end()) {
      SendCommand(held->second->GetConnectionID(), TH::COMMAND_ID_GHI_LAUNCH, {cmdLine});
      return nullptr;
   }
   auto it = pending_.find(path);
   if (it == pending_.end()) {
      // The limit on VMs is tested only for a path with no queue yet; launches for a path already
      // waiting join its queue without another LaunchVM call.
      if (path.empty() || pending_.size() >= kMaxPendingVMs) {
         const char *why = path.empty() ? "no VM path" : "too many VMs starting";
         Warning("Tuvex Helper: launch for VM \"%s\" dropped (%s).\n", path.c_str(), why);
         return why;
      }
      if (!LaunchVM(path)) {
         return "the GUI could not be started";
      }
      // The entry is made only after LaunchVM succeeds, so a failed start leaves nothing in
      // pending_.
      it = pending_.emplace(path, std::list<utf::string>()).first;
   }
   if (it->second.size() >= kMaxPendingPerVM) {
      Warning("Tuvex Helper: launch for VM \"%s\" dropped (too many waiting).\n",
              path.c_str());
      return "too many launches waiting for the VM";
   }
   it->second.push_back(cmdLine);
   return nullptr;
}

void
IPCTuvexDaemon::LaunchEnded(const utf::string &path)
{
   auto it = pending_.find(path);
   // No entry means that nothing waits for this path, for example because HandleAddVM has already
   // taken the queue.
   if (it == pending_.end()) {
      return;
   }
   Warning("Tuvex Helper: the GUI started for VM \"%s\" ended without opening it; %zu "
           "launches dropped.\n", path.c_str(), it->second.size());
   pending_.erase(it);
   CheckNothingHeld();
}

void
IPCTuvexDaemon::CheckNothingHeld()
{
   // A waiting launch counts as held even with no VM open, since a GUI may still be starting for
   // it.
   if (byConnection_.empty() && pending_.empty()) {
      nothingHeld.emit();
   }
}

void
IPCTuvexDaemon::SendShowAppsMenu(int id, int x, int y, int width, int height)
{
   // Commands carry strings, so the numbers go as decimal text, in the order x, y, width, height.
   SendCommand(id, TH::COMMAND_ID_SHOW_APPS_MENU,
               {std::to_string(x), std::to_string(y), std::to_string(width),
                std::to_string(height)});
}

} // namespace common
} // namespace tuvexHelper
