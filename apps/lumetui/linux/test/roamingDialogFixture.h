// What the checks of the GUI's roaming dialogs share: GTK on a private Xvfb, xdotool for
// their clicks, a roaming check's folders and home, and the loop the stand-in's VMs are
// opened on. Skipped where the display or xdotool is missing.
#ifndef LUMET_ROAMING_DIALOG_FIXTURE_H
#define LUMET_ROAMING_DIALOG_FIXTURE_H

#include <stdlib.h>

#include "roamingFixture.h"
#include "standinVMFixture.h"

namespace roamdlg {

class RoamingDialogTest : public roamfix::RoamingTest, protected standinvm::StandinVM {
protected:
   static void SetUpTestSuite() { gtkReady_ = standinvm::StartGtkOnXvfb("800x600x24"); }

   // A check's own SetUp goes on only when this one neither skipped nor failed.
   void SetUp() override
   {
      if (!gtkReady_) {
         GTEST_SKIP() << "Xvfb did not start";
      }
      if (system("command -v xdotool >/dev/null") != 0) {
         GTEST_SKIP() << "xdotool is not installed";
      }
      roamfix::RoamingTest::SetUp();
      ASSERT_TRUE(StartLoop());
   }

   // After the check's manager has gone.
   void TearDown() override
   {
      ctx_.reset();
      StopStandinAndLoop();
      roamfix::RoamingTest::TearDown();
   }

   static inline bool gtkReady_ = false;
};

} // namespace roamdlg

#endif
