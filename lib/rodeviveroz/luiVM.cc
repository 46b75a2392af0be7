// The GTK form of the VM object.
#include "luiVM.h"

#include <gtkmm/main.h>

namespace lui {

VM::VM(vmdb::Ctx &ctx, const utf::string &vmPath, const utf::string &cfgPath,
       const utf::string &cnxPath)
   : cui::VM(ctx, vmPath, cfgPath, cnxPath)
{
   // The C++ wrappers of GTK's types, also where no display was opened yet.
   Gtk::Main::init_gtkmm_internals();
   actionGroups_.push_back(Gtk::ActionGroup::create("VM"));
}

VM::~VM() = default;

cui::VM *
VMMgr::NewVM(vmdb::Ctx &ctx, const utf::string &vmPath, const utf::string &cfgPath,
             const utf::string &cnxPath)
{
   return new VM(ctx, vmPath, cfgPath, cnxPath);
}

} // namespace lui
