// What the checks of an open VM share: the check's folder with the VM's configuration,
// the VM opened from it through lumet::VMMgr on the stand-in VM process, and the end of
// it all with the folder; for a shown VM's menus and dialogs, what the application gives
// every VM it shows (a dialog manager of real GTK dialogs, a place for its errors).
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

class OpenedVM : protected standinvm::StandinVM {
protected:
   // The check's folder, made from the mkdtemp template; cfg_ names the VM's
   // configuration in it.
   void MakeFolder(const std::string &tmpl)
   {
      std::string name = tmpl;
      ASSERT_NE(mkdtemp(&name[0]), nullptr);
      dir_ = name;
      cfg_ = dir_ + "/vm.kyrn";
   }

   // Starts the loop and the manager on it, and opens cfg_ on the stand-in as *vm.
   template <typename VM>
   void OpenOnManager(VM **vm)
   {
      ASSERT_TRUE(StartLoop());
      mgr_ = std::make_unique<lumet::VMMgr>(*ctx_);
      std::string why;
      *vm = dynamic_cast<VM *>(OpenOnStandin(*mgr_, cfg_, &why));
      ASSERT_NE(*vm, nullptr) << why;
   }

   // The manager first, then the stand-in and the loop; the check's folder goes.
   void CloseDown()
   {
      mgr_.reset();
      StopStandinAndLoop();
      if (!dir_.empty()) {
         EXPECT_EQ(system(("rm -rf " + standinvm::Q(dir_)).c_str()), 0);
      }
   }

   std::string dir_, cfg_;
   std::unique_ptr<lumet::VMMgr> mgr_;
};

class ShownVM : protected OpenedVM {
protected:
   // Opens cfg_ with what a shown VM gets and waits until the VM is powered on.
   void OpenShown()
   {
      ASSERT_NO_FATAL_FAILURE(OpenOnManager(&vm_));
      vm_->dlgMgr = &dialogs_;
      vm_->showError = [this](const utf::string &text) { errors_.push_back(text); };
      ASSERT_TRUE(standinvm::LoopUntil(
         [&] { return vm_->GetPowerState() == cui::power::STATE_ON; }));
   }

   lumet::VM *vm_ = nullptr;
   Dialogs dialogs_;
   std::vector<utf::string> errors_;
};

} // namespace shownvm

#endif
