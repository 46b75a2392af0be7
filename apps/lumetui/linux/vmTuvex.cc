// Tuvex mode of a VM: while the guest reports it can run it ("guest/caps/tuvexFeatures/
// tuvex") and the VM is on, turning it on registers the VM with the user's seamless-
// window helper daemon, whose launcher then shows the VM's applications button. What
// the helper asks is carried out in the guest through the VM's guest-integration
// commands: a program to start (guestShellAction with the command line) and the VM's
// applications menu next to its button (getGuestLaunchMenu; an entry chosen starts its
// program the same way). The helper hears when the menu has gone.
#include "vm.h"

#include <gdk/gdk.h>
#include <glibmm/main.h>
#include <gtkmm/menu.h>
#include <gtkmm/menuitem.h>
#include <stdlib.h>

#include "cuiText.h"
#include "dictionary.h"
#include "log.h"
#include "msg.h"
#include "luiTuvexHelperClient.h"
#include "vmdbRpc.h"

namespace lumet {

namespace {

// The colour of the VM's button in the launcher: its configuration's own
// ("tuvex.customColor" while "tuvex.useCustomColor" is set), else light grey. A colour
// that is no "#rrggbb" is logged and the grey used.
cui::Color
ButtonColorOf(const utf::string &cfgPath)
{
   cui::Color color = {0xc0, 0xc0, 0xc0};
   Dictionary *dict = Dictionary_Create();
   if (dict != nullptr && Dictionary_Load(dict, cfgPath.c_str(), 0)) {
      if (Dict_GetBool(dict, FALSE, "tuvex.useCustomColor")) {
         char *v = Dict_GetString(dict, "", "tuvex.customColor");
         if (v == nullptr || !cui::Color::FromString(v, &color)) {
            Log("VM %s: the Tuvex colour \"%s\" is not #rrggbb; using %s\n", cfgPath.c_str(),
                cui::SanitizeMessage(v != nullptr ? v : "", true).c_str(),
                color.ToString().c_str());
         }
         free(v);
      }
   } else {
      Msg_Reset(TRUE);
   }
   if (dict != nullptr) {
      Dictionary_Free(dict);
   }
   return color;
}

} // namespace

void
VM::WatchTuvex()
{
   GetCtx().Watch(GetVMPath() + "guest/caps/tuvexFeatures/tuvex",
                  sigc::track_obj([this](const utf::string &, const utf::string &, bool) {
                     OnTuvexCaps();
                  }, *this));
   powerStateChanged.connect(sigc::track_obj([this] {
      if (cui::VM::GetPowerState() != cui::power::STATE_ON && tuvex_) {
         SetTuvex(false);
      }
   }, *this));
   OnTuvexCaps();
}

void
VM::OnTuvexCaps()
{
   bool can = false;
   try {
      utf::string path = GetVMPath() + "guest/caps/tuvexFeatures/tuvex";
      can = GetCtx().IsSet(path) && GetCtx().Get(path) == "1";
   } catch (const vmdb::Error &) {
      // Not reported: the guest cannot.
   }
   if (can == canTuvex_) {
      return;
   }
   canTuvex_ = can;
   if (!can && tuvex_) {
      SetTuvex(false);
   }
   ViewVM::guestChanged.emit();
   ViewVM::stateChanged.emit();
   WindowVM::tuvexCapChanged.emit();
}

void
VM::SetTuvex(bool on)
{
   if (on == (tuvex_ != nullptr)) {
      return;
   }
   if (on && (!canTuvex_ || cui::VM::GetPowerState() != cui::power::STATE_ON)) {
      Log("VM %s: the guest cannot run Tuvex mode now\n", cui::VM::GetConfigPath().c_str());
      ShowError(cui::GetLocalString(
         cui::VM::GetPowerState() != cui::power::STATE_ON
            ? MSGID(lumet.linux.tuvex.notOn) "Tuvex mode needs the virtual machine to be powered on."
            : MSGID(lumet.linux.tuvex.notSupported)
              "The guest of this virtual machine cannot run Tuvex mode now: its guest "
              "tools do not offer it."));
      return;
   }
   appsMenu_.reset();
   if (on) {
      tuvex_ = std::make_unique<lui::TuvexHelperClient>(
         name_, cui::VM::GetConfigPath(), ButtonColorOf(cui::VM::GetConfigPath()));
      tuvex_->ghiLaunch.connect(sigc::mem_fun(*this, &VM::GHILaunch));
      tuvex_->showAppsMenu.connect(sigc::mem_fun(*this, &VM::ShowAppsMenu));
      // Without its helper the mode cannot go on; left once the notice is over.
      tuvex_->lost.connect(sigc::track_obj([this](const utf::string &) {
         Glib::signal_idle().connect_once(
            sigc::track_obj([this] { SetTuvex(false); }, *this));
      }, *this));
   } else {
      tuvex_.reset();
   }
   ViewVM::tuvexChanged.emit();
   WindowVM::tuvexChanged.emit();
}

void
VM::GHILaunch(const utf::string &cmdLine)
{
   vmdbLayout::rpc::Cmd cmd =
      GetRpcMgr().NewCmd(GetVMPath() + "kyrn/ghIntegration/cmd/##", "guestShellAction");
   cmd->SetArg("targetURI", cmdLine);
   utf::string cfg = cui::VM::GetConfigPath();
   cmd->aborted.connect([cfg](const vmdb::Error &e) {
      Log("VM %s: the guest did not start a program: %s\n", cfg.c_str(),
          cui::SanitizeMessage(e.what(), true).c_str());
   });
   cmd->Invoke();
}

void
VM::ShowAppsMenu(int x, int y, int, int height)
{
   int generation = ++appsMenuGeneration_;
   vmdbLayout::rpc::Cmd cmd =
      GetRpcMgr().NewCmd(GetVMPath() + "kyrn/ghIntegration/cmd/##", "getGuestLaunchMenu");
   cmd->SetArg("key", "");
   cmd->aborted.connect(sigc::track_obj([this, generation](const vmdb::Error &e) {
      Log("VM %s: no applications menu from the guest: %s\n",
          cui::VM::GetConfigPath().c_str(), cui::SanitizeMessage(e.what(), true).c_str());
      OnAppsMenuDone(generation);
   }, *this));
   cmd->completed.connect(sigc::track_obj([this, generation, x, y, height](
                                             const vmdbLayout::rpc::Cmd &c) {
      if (generation != appsMenuGeneration_ || !tuvex_) {
         return;
      }
      auto menu = std::make_unique<Gtk::Menu>();
      int count = 0;
      for (int n = 1; n <= 64; n++) {
         utf::string e = "children/#" + std::to_string(n) + "/";
         utf::string item = c->GetResult(e + "item");
         if (item.empty()) {
            break;
         }
         if (c->GetResult(e + "folder") == "1") {
            continue;
         }
         utf::string label = c->GetResult(e + "itemLocalName");
         auto *mi = Gtk::manage(new Gtk::MenuItem(label.empty() ? item : label, false));
         mi->signal_activate().connect(
            sigc::track_obj([this, item] { GHILaunch(item); }, *this));
         menu->append(*mi);
         count++;
      }
      if (count == 0) {
         OnAppsMenuDone(generation);
         return;
      }
      menu->show_all();
      menu->signal_deactivate().connect(sigc::track_obj([this, generation] {
         // After the chosen entry's own activation.
         Glib::signal_idle().connect_once(
            sigc::track_obj([this, generation] { OnAppsMenuDone(generation); }, *this));
      }, *this));
      // Below the button, as a menu button's menu opens.
      menu->popup([x, y, height](int &px, int &py, bool &push) {
         px = x;
         py = y + height;
         push = true;
      }, 0, GDK_CURRENT_TIME);
      appsMenu_ = std::move(menu);
   }, *this));
   cmd->Invoke();
}

void
VM::OnAppsMenuDone(int generation)
{
   if (generation != appsMenuGeneration_) {
      return;
   }
   if (tuvex_) {
      tuvex_->MenuClosed();
   }
}

} // namespace lumet
