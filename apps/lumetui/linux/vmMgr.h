/*
 * lumet::VMMgr: the GUI's VM manager on Linux, over the platform-neutral
 * lumet::common::VMMgr (the open chain, the commands, the roaming-VM steps). Every VM
 * it opens gets a lumet::VM, which answers the messages its VM process posts; a managed
 * VM's custom end-user agreement is shown through ShowCustomEULA, titled with the name
 * of the master the VM was made from (a policy that cannot be read ends the open with
 * its error and no dialog), whose answer arrives later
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
   explicit VMMgr(vmdb::Ctx &ctx) : common::VMMgr(ctx) {}

   void ShowCustomEULA(const utf::string &text, const utf::string &cfgPath,
                       cui::EmptySlot accepted, cui::AbortSlot aborted) override;

protected:
   cui::VM *NewVM(vmdb::Ctx &ctx, const utf::string &vmPath, const utf::string &cfgPath,
                  const utf::string &cnxPath) override;
};

} // namespace lumet

#endif
