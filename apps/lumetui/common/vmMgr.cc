// The GUI's VM manager: what its operations share.
#include "vmMgr.h"

#include "msg.h"

namespace lumet {
namespace common {

const cui::LocalizedString kRequestHFButton(MSGID(lumet.common.vmMgr.requestHFButton)
                                            "Request _Hot Fix");
const cui::LocalizedString kReenterPasswordButton(
   MSGID(lumet.common.vmMgr.reenterPasswordButton) "Reenter _Password");
const cui::LocalizedString kOkButton(MSGID(lumet.common.vmMgr.okButton) "OK");
const cui::LocalizedString kCancelButton(MSGID(lumet.common.vmMgr.cancelButton) "Cancel");
const cui::LocalizedString kDiscardButton(MSGID(lumet.common.vmMgr.discardButton)
                                          "_Run From Last Synchronization");
const cui::LocalizedString kRepairButton(MSGID(lumet.common.vmMgr.repairButton) "_Repair");

VMMgr::VMMgr(vmdb::Ctx &ctx) : cui::VMMgr(ctx) {}

VMMgr::~VMMgr() = default;

void
VMMgr::ShowCustomEULA(const utf::string &, const utf::string &, EmptySlot accepted, AbortSlot)
{
   if (accepted && !accepted.blocked()) {
      accepted();
   }
}

} // namespace common
} // namespace lumet
