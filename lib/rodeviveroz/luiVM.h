/*
 * The GTK form of the VM object: a cui::VM with the action groups its controller fills
 * (inserted by the main window into its UI manager, in order). lui::VMMgr opens VMs as
 * lui::VM objects; a GUI deriving its own VM from lui::VM derives its manager from
 * lui::VMMgr in turn. The action groups live as long as the VM object.
 */
#ifndef RODEVIVEROZ_LUI_VM_H
#define RODEVIVEROZ_LUI_VM_H

#include <gtkmm/actiongroup.h>

#include <vector>

#include "cuiVM.h"

namespace lui {

class VM : public cui::VM {
public:
   ~VM() override;
   const std::vector<Glib::RefPtr<Gtk::ActionGroup>> &GetActionGroups() const
   {
      return actionGroups_;
   }

protected:
   VM(vmdb::Ctx &ctx, const utf::string &vmPath, const utf::string &cfgPath,
      const utf::string &cnxPath);
   friend class VMMgr;
   std::vector<Glib::RefPtr<Gtk::ActionGroup>> actionGroups_;
};

class VMMgr : public cui::VMMgr {
public:
   using cui::VMMgr::VMMgr;

protected:
   cui::VM *NewVM(vmdb::Ctx &ctx, const utf::string &vmPath, const utf::string &cfgPath,
                  const utf::string &cnxPath) override;
};

} // namespace lui

#endif
