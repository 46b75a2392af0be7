// The test program's frame: the real MKS core and front end on the default poll loop,
// powered on in remote mode with no X display, memory leaves below the primary, and
// the process log captured so tests can look for lines.
#ifndef HOSTOPS_HARNESS_H
#define HOSTOPS_HARNESS_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "memoryLeaf.h"
#include "mks.h"
#include "mksHostOps.h"

namespace harness {

// Every line given to Log and Warning since the last Clear.
std::vector<std::string> Lines();  // a copy: threads may still be logging
void ClearLines();
bool Logged(const std::string &needle);

// One pass of the poll loop, waiting at most timeoutUS.
void Pass(int timeoutUS = 0);
// Runs the loop until done() or the time runs out (bounded); answers done().
template <class F>
bool
RunUntil(F done, int maxMs = 2000)
{
   for (int i = 0; i < maxMs / 5 && !done(); i++) {
      Pass(5000);
   }
   return done();
}

// A mode completed as the VM's decoder would ask for it.
MKSModeInfo Mode(uint32 w, uint32 h, uint32 bpp);

}  // namespace harness

// Powers the core on for each test and off again afterwards.
class Powered : public testing::Test {
public:
   static void SetUpTestSuite();
   void SetUp() override;
   void TearDown() override;
   MemLeaf *AddLeaf(const MemLeafCaps &caps, MKSHostOpsBackend **backend = nullptr);
};

#endif
