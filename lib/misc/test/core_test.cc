// The core library must stand on its own: its default Panic follows the standard
// sequence, and the allocation helpers turn exhaustion into that panic.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "safeAlloc.h"
#include "vm_assert.h"

TEST(CoreLibrary, DefaultPanicPrintsToStdoutAndExitsWithOne)
{
   // Death tests match standard error only, so the child sends its standard output there.
   EXPECT_EXIT({ dup2(2, 1); Panic("broken %d\n", 42); }, testing::ExitedWithCode(1),
               "Panic:broken 42");
}

TEST(CoreLibrary, SafeStrdupCopiesAndZeroWipes)
{
   char *s = Util_SafeStrdup("secret");
   EXPECT_STREQ(s, "secret");
   Util_Zero(s, 6);
   for (int i = 0; i < 6; i++) {
      EXPECT_EQ(s[i], 0);
   }
   free(s);
   EXPECT_EQ(Util_SafeStrdup(nullptr), nullptr);
}
