/*
 * lumet::VMMgr: the GUI's VM manager on Linux, over the platform-neutral
 * lumet::common::VMMgr (the open chain, the commands, the roaming-VM steps). Every VM
 * it opens gets a lumet::VM; a managed VM's
 * custom end-user agreement is shown through ShowCustomEULA, whose answer arrives later
 * through exactly one of its two slots (closing the agreement's window declines, so an
 * open never waits forever).
 */
#ifndef LUMET_VM_MGR_H
#define LUMET_VM_MGR_H

#include "../common/vmMgr.h"
#include "cuiSlots.h"
#include "luiVM.h"

namespace lumet {

class VMMgr : public common::VMMgr {
public:
   // Reads the name of the master a managed VM was made from, from the VM's policy;
   // throws vmdb::Error when the policy cannot be read.
   using MasterNameSlot = sigc::slot<utf::string, const utf::string & /*cfgPath*/>;

   explicit VMMgr(vmdb::Ctx &ctx, const MasterNameSlot &masterName = MasterNameSlot())
      : common::VMMgr(ctx), masterName_(masterName)
   {
   }

   void ShowCustomEULA(const utf::string &text, const utf::string &cfgPath,
                       cui::EmptySlot accepted, cui::AbortSlot aborted) override;

protected:
   cui::VM *NewVM(vmdb::Ctx &ctx, const utf::string &vmPath, const utf::string &cfgPath,
                  const utf::string &cnxPath) override;

private:
   MasterNameSlot masterName_;
};

} // namespace lumet

#endif
