// The VM controller's menu policy over a table of VM policies, and the waits of the
// administrator password dialog after wrong passwords.
#include <gtest/gtest.h>

#include <string>

#include "vmMenuPolicy.h"

using lumet::common::VMActionPolicy;
using lumet::common::VMPolicyFacts;

namespace {

// One letter per action in policy order (MemSettings, PowerOff, PowerReset, TakeSnapshot,
// RevertToSnapshot, RemoveSnapshot, TakeReimage, RevertToReimage, AdminMode):
// '-' hidden and 'v' shown, its sensitivity left alone; 's' shown and sensitive, 'i'
// shown and insensitive; 'h' hidden and sensitive, 'x' hidden and insensitive.
std::string
Read(const VMPolicyFacts &f)
{
   VMActionPolicy a[lumet::common::kVMPolicyActions];
   lumet::common::GetVMMenuPolicy(f, a);
   std::string out;
   for (const VMActionPolicy &p : a) {
      if (!p.setSensitive) {
         out += p.visible ? 'v' : '-';
      } else if (p.visible) {
         out += p.sensitive ? 's' : 'i';
      } else {
         out += p.sensitive ? 'h' : 'x';
      }
   }
   return out;
}

VMPolicyFacts
Managed(bool take, bool revert, bool takeRe, bool revertRe)
{
   VMPolicyFacts f;
   f.managed = true;
   f.adminToolsEnabled = true;
   f.allowTakeSnapshot = take;
   f.allowRevertToSnapshot = revert;
   f.allowTakeReimage = takeRe;
   f.allowRevertToReimage = revertRe;
   f.snapshotUID = 7;
   f.reimageSnapshotUID = 9;
   return f;
}

TEST(VMMenuPolicy, Table)
{
   VMActionPolicy a[lumet::common::kVMPolicyActions];
   lumet::common::GetVMMenuPolicy(VMPolicyFacts(), a);
   const char *names[] = {"MemSettings", "PowerOff", "PowerReset", "TakeSnapshot",
                          "RevertToSnapshot", "RemoveSnapshot", "TakeReimage",
                          "RevertToReimage", "AdminMode"};
   for (int i = 0; i < lumet::common::kVMPolicyActions; i++) {
      EXPECT_STREQ(a[i].name, names[i]);
   }

   struct Row {
      const char *what;
      VMPolicyFacts facts;
      const char *want;
   } rows[10];
   int n = 0;
   rows[n++] = {"not managed: its own snapshot items, no reimage, no admin mode", [] {
                   VMPolicyFacts f = Managed(true, true, true, true);
                   f.managed = false;
                   f.adminMode = true;
                   return f;
                }(), "vvvssshhh"};
   rows[n++] = {"not managed, no permission, no current snapshot: take only", [] {
                   VMPolicyFacts f = Managed(false, false, false, false);
                   f.managed = false;
                   f.snapshotUID = -1;
                   return f;
                }(), "vvvsiihhh"};
   rows[n++] = {"managed, every permission", Managed(true, true, true, true), "vvvssssss"};
   rows[n++] = {"managed, no permission, no admin mode", Managed(false, false, false, false),
                "vvvhhhhhs"};
   rows[n++] = {"admin mode grants every item", [] {
                   VMPolicyFacts f = Managed(false, false, false, false);
                   f.adminMode = true;
                   return f;
                }(), "vvvssssss"};
   rows[n++] = {"portable: admin mode grants nothing the permissions hide", [] {
                   VMPolicyFacts f = Managed(false, true, false, false);
                   f.adminMode = true;
                   f.pocketQuv = true;
                   return f;
                }(), "vvvhshhhs"};
   rows[n++] = {"needs customisation: no snapshot item whatever", [] {
                   VMPolicyFacts f = Managed(true, true, true, true);
                   f.adminMode = true;
                   f.needsInstCust = true;
                   return f;
                }(), "vvvhhhhhs"};
   rows[n++] = {"no snapshot (-1): revert and remove insensitive", [] {
                   VMPolicyFacts f = Managed(true, true, true, true);
                   f.snapshotUID = -1;
                   f.reimageSnapshotUID = -1;
                   return f;
                }(), "vvvsiisis"};
   rows[n++] = {"remote console hides memory; no reset and power off", [] {
                   VMPolicyFacts f = Managed(true, true, true, true);
                   f.remoteConsole = true;
                   f.allowResetAndPowerOff = false;
                   f.canEditMemory = true;
                   return f;
                }(), "---ssssss"};
   rows[n++] = {"admin tools off: the entry hides", [] {
                   VMPolicyFacts f = Managed(true, true, true, true);
                   f.adminToolsEnabled = false;
                   f.canEditMemory = false;
                   return f;
                }(), "-vvsssssh"};
   for (int i = 0; i < n; i++) {
      EXPECT_EQ(Read(rows[i].facts), rows[i].want) << rows[i].what;
   }
}

TEST(VMMenuPolicy, AdminLabelAndRetryDelays)
{
   EXPECT_STREQ(lumet::common::AdminModeLabelKey(false), "msg.lumet.vm.menu.adminModeEnter");
   EXPECT_STREQ(lumet::common::AdminModeLabelKey(true), "msg.lumet.vm.menu.adminModeExit");
   struct {
      unsigned misses, ms;
   } rows[] = {{0, 0}, {1, 1000}, {2, 2000}, {3, 4000}, {5, 16000}, {6, 30000},
               {7, 30000}, {40, 30000}, {4000000000u, 30000}};
   for (auto &r : rows) {
      EXPECT_EQ(lumet::common::AdminRetryDelayMs(r.misses), r.ms) << r.misses;
   }
}

} // namespace
