// Error texts: cached per number, recognised afterwards by address only.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "err.h"

// Checks that one number keeps yielding the same pointer, that only this pointer leads back to the
// number, and that errno survives the lookup. A copy with equal characters must give -1. The
// second test lets threads race to create one entry.
TEST(Err, TextsAreCachedAndRecognisedByAddress)
{
   errno = EBUSY;
   const char *a = Err_Errno2String(ENOENT);
   EXPECT_EQ(errno, EBUSY);
   const char *b = Err_Errno2String(ENOENT);
   EXPECT_EQ(a, b);
   EXPECT_STREQ(a, strerror(ENOENT));
   EXPECT_EQ(Err_String2Errno(a), ENOENT);
   std::string copy(a);
   EXPECT_EQ(Err_String2Errno(copy.c_str()), -1);
   EXPECT_EQ(Err_String2Errno(nullptr), -1);

   errno = EACCES;
   EXPECT_EQ(Err_ErrString(), Err_Errno2String(EACCES));
   EXPECT_EQ(Err_LocalString(EACCES), nullptr);

   const char *unknown = Err_Errno2String(98765);
   EXPECT_NE(strstr(unknown, "98765"), nullptr);
   EXPECT_EQ(Err_Errno2String(98765), unknown);
   EXPECT_EQ(Err_String2Errno(unknown), 98765);
}

TEST(Err, ConcurrentFirstUsesAgree)
{
   std::vector<const char *> got(8);
   std::vector<std::thread> threads;
   // Each thread writes its own slot of the presized vector, so the slots need no lock.
   for (int t = 0; t < 8; t++) {
      threads.emplace_back([t, &got] { got[t] = Err_Errno2String(EXDEV); });
   }
   for (auto &th : threads) {
      th.join();
   }
   for (const char *p : got) {
      EXPECT_EQ(p, got[0]);
   }
}
