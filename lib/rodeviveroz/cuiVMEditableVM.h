/*
 * cui::VMEditableVM: an editable copy of a VM's settings, taken from its configuration
 * file by Load and written back by Save. Only what the GUI edits this way is offered:
 * what a roaming VM does on exit. Save writes the whole file anew beside the old one and
 * then replaces it, so a failure leaves the old file as it was; the other entries of the
 * file are kept as they were read.
 */
#ifndef RODEVIVEROZ_CUI_VM_EDITABLE_VM_H
#define RODEVIVEROZ_CUI_VM_EDITABLE_VM_H

#include "cuiSlots.h"
#include "cuiVM.h"

struct Dictionary;

namespace cui {

class VMEditableVM {
public:
   // What a roaming VM does when it is closed: go mobile at once, or ask first.
   enum RoamingVMExitBehavior { ROAMING_EXIT_GO = 0, ROAMING_EXIT_ASK = 1 };

   explicit VMEditableVM(VM *vm);
   ~VMEditableVM();
   VMEditableVM(const VMEditableVM &) = delete;
   VMEditableVM &operator=(const VMEditableVM &) = delete;

   // false (logged) when the configuration file cannot be read; the copy is then empty
   // and Save refuses to write it.
   bool Load();
   RoamingVMExitBehavior GetRoamingVMExitBehavior() const;
   void SetRoamingVMExitBehavior(RoamingVMExitBehavior behavior);
   // Writes the copy to the configuration file: done after a write, aborted (not
   // cancelled, with the reason) when nothing was written. Both run before Save returns.
   void Save(const EmptySlot &done, const AbortSlot &aborted);

private:
   utf::string cfgPath_;
   Dictionary *dict_ = nullptr;
   bool loaded_ = false;
};

} // namespace cui

#endif
