// What the checks of a shown VM's menus and dialogs share: the VM of a configuration
// opened through lumet::VMMgr on the stand-in VM process, given what the application
// gives every VM it shows (a dialog manager of real GTK dialogs, a place for its
// errors), and the end of it all with the check's folder.
#ifndef LUMET_SHOWN_VM_TEST_UTIL_H
#define LUMET_SHOWN_VM_TEST_UTIL_H

#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "luiDlg.h"
#include "standinVMFixture.h"
#include "vm.h"
#include "vmMgr.h"

namespace shownvm {

// A GTK dialog manager of its own: the questions are real dialogs on the display.
struct Dialogs : lui::DlgMgr {
   ~Dialogs() override { DeleteAllDlgs(); }
};

class ShownVM : protected standinvm::StandinVM {
protected:
   // Opens cfg_ on the stand-in and waits until the VM is powered on.
   void OpenShown()
   {
      ASSERT_TRUE(StartLoop());
      mgr_ = std::make_unique<lumet::VMMgr>(*ctx_);
      std::string why;
      vm_ = dynamic_cast<lumet::VM *>(OpenOnStandin(*mgr_, cfg_, &why));
      ASSERT_NE(vm_, nullptr) << why;
      vm_->dlgMgr = &dialogs_;
      vm_->showError = [this](const utf::string &text) { errors_.push_back(text); };
      ASSERT_TRUE(standinvm::LoopUntil(
         [&] { return vm_->GetPowerState() == cui::power::STATE_ON; }));
   }

   // The manager first, then the stand-in and the loop; the check's folder goes.
   void CloseDown()
   {
      mgr_.reset();
      ctx_.reset();
      StopStandinAndLoop();
      if (!dir_.empty()) {
         EXPECT_EQ(system(("rm -rf " + standinvm::Q(dir_)).c_str()), 0);
      }
   }

   std::string dir_, cfg_;
   std::unique_ptr<lumet::VMMgr> mgr_;
   lumet::VM *vm_ = nullptr;
   Dialogs dialogs_;
   std::vector<utf::string> errors_;
};

} // namespace shownvm

#endif
