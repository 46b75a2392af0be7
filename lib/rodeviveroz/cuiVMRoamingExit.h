/*
 * cui::VMRoamingExit: what a roaming VM does on exit, in an editable copy of the VM's
 * settings taken from its configuration file by Load and written back by Save (the
 * general editable copy, which saves through the running VM process, is
 * cui::VMEditableVM). Save writes the whole file anew beside the old one and then
 * replaces it, so a failure leaves the old file as it was; the other entries of the
 * file are kept as they were read.
 */
#ifndef RODEVIVEROZ_CUI_VM_ROAMING_EXIT_H
#define RODEVIVEROZ_CUI_VM_ROAMING_EXIT_H

#include "cuiSlots.h"
#include "cuiVM.h"

struct Dictionary;

namespace cui {

class VMRoamingExit {
public:
   // What a roaming VM does when it is closed: go mobile at once, or ask first.
   enum RoamingVMExitBehavior { ROAMING_EXIT_GO = 0, ROAMING_EXIT_ASK = 1 };

   explicit VMRoamingExit(VM *vm);
   ~VMRoamingExit();
   VMRoamingExit(const VMRoamingExit &) = delete;
   VMRoamingExit &operator=(const VMRoamingExit &) = delete;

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
