// Free-list pools: reuse order, NULL free, blocks returned to their own pool.
#include <gtest/gtest.h>

#include <cstring>

#include "poolCtx.h"

TEST(PoolCtx, FreedBlockIsTheNextHandedOut)
{
   PoolCtx a, b;
   PoolCtx_Init(&a, 100);
   PoolCtx_Init(&b, 24);
   void *x = PoolCtx_Alloc(&a);
   void *y = PoolCtx_Alloc(&a);
   void *z = PoolCtx_Alloc(&b);
   ASSERT_NE(x, y);
   memset(x, 0xAB, 100);  // the whole area is the caller's
   EXPECT_EQ(reinterpret_cast<uintptr_t>(x) % alignof(max_align_t) % 16, 0u);
   PoolCtx_Free(nullptr);
   PoolCtx_Free(x);
   PoolCtx_Free(z);  // goes back to b, not a
   PoolCtx_Free(y);
   EXPECT_EQ(PoolCtx_Alloc(&a), y);
   EXPECT_EQ(PoolCtx_Alloc(&a), x);
   EXPECT_EQ(PoolCtx_Alloc(&b), z);
   PoolCtx_Free(x);
   PoolCtx_Free(y);
   PoolCtx_Free(z);
   PoolCtx_Destroy(&a);
   PoolCtx_Destroy(&b);
   EXPECT_EQ(a.freeList, nullptr);
}
