// The core library must stand on its own: its default Panic runs the standard panic
// sequence, and the allocation helpers turn exhaustion into that panic.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "safeAlloc.h"
#include "vm_assert.h"

TEST(CoreLibrary, DefaultPanicRunsTheStandardSequence)
{
   // The message goes to standard error, the user is told, and the status is 255.
   EXPECT_EXIT({ Panic("broken %d\n", 42); }, testing::ExitedWithCode(255),
               "broken 42\n(.|\n)*unrecoverable error: \\([^)]*\\)\nbroken 42");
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
