#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sparseArray.h"

// The growth test runs out of address space on purpose: a failed allocation answers
// NULL instead of ending the program.
extern "C" const char *
__asan_default_options()
{
   return "allocator_may_return_null=1";
}

namespace {

struct Arr {
   SparseArray a;
   explicit Arr(uint32 count) { EXPECT_TRUE(SparseArray_Init(&a, count, sizeof(uint32))); }
   ~Arr() { SparseArray_Destroy(&a); }
   void Define(uint32 id)
   {
      if (id >= SparseArray_Count(&a)) {
         ASSERT_TRUE(SparseArray_SetCount(&a, id + 1));
      }
      SparseArray_SetPresent(&a, id, TRUE);
   }
};

TEST(SparseArray, FreshArrayHandsOutIdZeroAndGrows)
{
   Arr s(0);
   EXPECT_EQ(0u, SparseArray_FindFreeId(&s.a, 0));
   EXPECT_EQ(1u, SparseArray_Count(&s.a));
   EXPECT_EQ(nullptr, SparseArray_Get(&s.a, 0));  // found, not yet marked present
}

TEST(SparseArray, FindFreeIdSkipsPresentAndReusesCleared)
{
   Arr s(0);
   for (uint32 id = 0; id < 5; id++) {
      s.Define(id);
   }
   EXPECT_EQ(5u, SparseArray_FindFreeId(&s.a, 0));
   EXPECT_EQ(6u, SparseArray_Count(&s.a));
   SparseArray_SetPresent(&s.a, 2, FALSE);
   EXPECT_EQ(2u, SparseArray_FindFreeId(&s.a, 0));
   EXPECT_EQ(6u, SparseArray_Count(&s.a));
   // A first id beyond the count comes back with no growth.
   EXPECT_EQ(40u, SparseArray_FindFreeId(&s.a, 40));
   EXPECT_EQ(6u, SparseArray_Count(&s.a));
}

TEST(SparseArray, GetChecksCountAndPresence)
{
   Arr s(8);
   s.Define(3);
   *static_cast<uint32 *>(SparseArray_Get(&s.a, 3)) = 77;
   s.Define(100);  // growth keeps earlier elements and bits
   ASSERT_NE(nullptr, SparseArray_Get(&s.a, 3));
   EXPECT_EQ(77u, *static_cast<uint32 *>(SparseArray_Get(&s.a, 3)));
   EXPECT_EQ(nullptr, SparseArray_Get(&s.a, 4));
   EXPECT_EQ(nullptr, SparseArray_Get(&s.a, (uint32)-1));
   EXPECT_EQ(nullptr, SparseArray_Get(&s.a, 101));
   SparseArray_SetPresent(&s.a, 5000, TRUE);  // beyond the capacity: ignored
   EXPECT_EQ(nullptr, SparseArray_Get(&s.a, 5000));
   EXPECT_TRUE(SparseArray_SetCount(&s.a, 4));
   EXPECT_TRUE(SparseArray_Trim(&s.a));
   EXPECT_NE(nullptr, SparseArray_Get(&s.a, 3));
   EXPECT_EQ(nullptr, SparseArray_Get(&s.a, 100));
}

// An id costs its element only once it is present: a large id grows the table of slots,
// not the elements, and absent ids give their element back.
TEST(SparseArray, ElementsOnlyForPresentIds)
{
   constexpr size_t kElement = 27 * 1024;   // the size of a 3D context record
   SparseArray a;
   ASSERT_TRUE(SparseArray_Init(&a, 8, kElement));
   ASSERT_TRUE(SparseArray_SetCount(&a, 1u << 16));
   EXPECT_EQ(0u, SparseArray_ElementBytes(&a));
   ASSERT_TRUE(SparseArray_SetPresent(&a, 65535, TRUE));
   auto *e = static_cast<uint8 *>(SparseArray_Get(&a, 65535));
   ASSERT_NE(nullptr, e);
   EXPECT_EQ(0, e[0] | e[kElement - 1]);   // zeroed
   e[7] = 9;
   ASSERT_TRUE(SparseArray_SetPresent(&a, 65535, TRUE));   // already present: kept
   EXPECT_EQ(e, SparseArray_Get(&a, 65535));
   EXPECT_EQ(9, e[7]);
   EXPECT_EQ(1u, SparseArray_PresentCount(&a));
   EXPECT_EQ(kElement, SparseArray_ElementBytes(&a));
   EXPECT_FALSE(SparseArray_SetPresent(&a, 1u << 16, TRUE));   // not below the count
   EXPECT_TRUE(SparseArray_SetPresent(&a, 65535, FALSE));
   EXPECT_EQ(0u, SparseArray_ElementBytes(&a));
   ASSERT_TRUE(SparseArray_SetPresent(&a, 3, TRUE));
   ASSERT_TRUE(SparseArray_SetPresent(&a, 300, TRUE));
   ASSERT_TRUE(SparseArray_SetCount(&a, 100));   // cutting ids frees their elements
   EXPECT_EQ(1u, SparseArray_PresentCount(&a));
   SparseArray_Destroy(&a);
}

// With the address space limited so that no further element fits, marking an id present
// answers FALSE and leaves it absent instead of ending the program.
TEST(SparseArray, FailedElementAllocationLeavesTheIdAbsent)
{
   constexpr size_t kElement = 64u << 20;
   fflush(nullptr);
   pid_t child = fork();
   ASSERT_NE(-1, child);
   if (child == 0) {
      alarm(20);
      SparseArray a;
      if (!SparseArray_Init(&a, 1, kElement) || !SparseArray_SetPresent(&a, 0, TRUE)) {
         _exit(10);
      }
      // Room for small allocations only: another element needs 64 MiB more.
      long pages = 0;
      FILE *f = fopen("/proc/self/statm", "r");
      if (f == nullptr || fscanf(f, "%ld", &pages) != 1) {
         _exit(11);
      }
      fclose(f);
      struct rlimit rl;
      rl.rlim_cur = rl.rlim_max = (rlim_t)pages * (rlim_t)sysconf(_SC_PAGESIZE) + (16u << 20);
      if (setrlimit(RLIMIT_AS, &rl) != 0) {
         _exit(12);
      }
      int fails = 0;
      fails += SparseArray_FindFreeId(&a, 0) != 1;   // the table of slots still grows
      fails += SparseArray_SetPresent(&a, 1, TRUE) != FALSE;
      fails += SparseArray_Get(&a, 1) != nullptr;
      fails += SparseArray_PresentCount(&a) != 1;
      fails += SparseArray_FindFreeId(&a, 5) != 5;   // beyond the count: no growth asked
      SparseArray_SetPresent(&a, 0, FALSE);
      fails += SparseArray_Get(&a, 0) != nullptr || SparseArray_PresentCount(&a) != 0;
      _exit(fails);
   }
   int status = 0;
   ASSERT_EQ(child, waitpid(child, &status, 0));
   ASSERT_TRUE(WIFEXITED(status)) << status;
   EXPECT_EQ(0, WEXITSTATUS(status));
}

}  // namespace
