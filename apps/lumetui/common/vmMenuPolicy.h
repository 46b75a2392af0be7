/*
 * What a VM's policy makes of the VM controller's menu: which of its actions show, which
 * of the snapshot items can be chosen, and the administrator-mode entry's label. No state,
 * no side effects: the controller reads the facts from the VM's policy state and the
 * application, and applies the answer to its actions.
 *
 * A VM that is not managed has no policy over its snapshots: it shows the three items of
 * the Snapshot menu (take; revert and delete while it has a current snapshot), but never
 * the reimage items nor the administrator-mode entry, which exist for managed VMs only.
 * On a managed VM each item follows its permission; administrator mode grants every
 * snapshot and reimage item, except on a portable one; a managed VM still waiting for
 * its image customisation shows none of them.
 */
#ifndef LUMET_COMMON_VM_MENU_POLICY_H
#define LUMET_COMMON_VM_MENU_POLICY_H

namespace lumet {
namespace common {

struct VMPolicyFacts {
   bool managed = false;
   bool needsInstCust = false;
   bool adminMode = false;
   bool pocketQuv = false;
   bool adminToolsEnabled = false;
   bool canEditMemory = true;
   bool allowResetAndPowerOff = true;
   bool allowTakeSnapshot = false;
   bool allowRevertToSnapshot = false;
   bool allowTakeReimage = false;
   bool allowRevertToReimage = false;
   int snapshotUID = -1;          // -1: the VM has no such snapshot (for a VM that is
                                  // not managed: its current snapshot)
   int reimageSnapshotUID = -1;
   bool remoteConsole = false;    // the GUI runs in remote-console mode
};

struct VMActionPolicy {
   const char *name;   // the action of the group "VMActions"
   bool visible;
   bool setSensitive;  // whether the policy sets the action's sensitivity at all
   bool sensitive;
};

// The actions the policy sets, in the order it sets them: "MemSettings", "PowerOff",
// "PowerReset", "TakeSnapshot", "RevertToSnapshot", "RemoveSnapshot", "TakeReimage",
// "RevertToReimage", "AdminMode".
constexpr int kVMPolicyActions = 9;
void GetVMMenuPolicy(const VMPolicyFacts &facts, VMActionPolicy out[kVMPolicyActions]);

// The message of the administrator-mode entry's label for the current mode.
const char *AdminModeLabelKey(bool adminMode);

// How long the password dialog stays insensitive after the given number of wrong
// passwords in a row: nothing before the first miss, then 1 s doubling per miss, at most
// 30 s, so that guessing costs time while a mistyped password costs little.
unsigned AdminRetryDelayMs(unsigned consecutiveMisses);

} // namespace common
} // namespace lumet

#endif
