// Geometry that disks report for their capacity and adapter type.
#include <gtest/gtest.h>

#include "diskGeo.h"

namespace {

// Checks the cylinder, head and sector geometry worked out from an adapter number and a capacity
// in sectors. The first test runs a table through DiskGeo_GetGeometry; the others call the legacy
// and LBA lookups with fixed capacities.
TEST(DiskGeo, GeometryByAdapter)
{
   // want is compared even where ok is FALSE, so a refused capacity must still yield heads and
   // sectors, with 0 cylinders.
   struct Case {
      uint32 adapter;
      SectorType capacity;
      Bool ok;
      DiskGeometry want;
   } cases[] = {
      {1, 16515072, TRUE, {16383, 16, 63}},
      {1, 16515071, TRUE, {16383, 16, 63}},
      {1, 2097152, TRUE, {2080, 16, 63}},
      {3, 2097152, TRUE, {512, 128, 32}},     // 1024 cylinders at 64/32 is one too many
      {2, 2095104, TRUE, {1023, 64, 32}},
      {3, 8388608, TRUE, {522, 255, 63}},
      {4, 4096 * 1024, TRUE, {1024 * 4096 / 16065, 255, 63}},
      {3, 1000, FALSE, {0, 64, 32}},
      {1, 1000, FALSE, {0, 16, 63}},
   };
   for (const Case &c : cases) {
      DiskGeometry g = {};
      EXPECT_EQ(DiskGeo_GetGeometry(c.adapter, c.capacity, &g), c.ok)
         << c.adapter << " " << c.capacity;
      EXPECT_TRUE(DiskGeo_Equal(&g, &c.want))
         << c.adapter << " " << c.capacity << ": " << g.cylinders << "/" << g.heads << "/"
         << g.sectors;
   }
}

TEST(DiskGeo, LegacyGeometryAndUsableSectors)
{
   DiskGeometry g;
   SectorType usable = 0;
   EXPECT_TRUE(DiskGeo_GetLegacyGeometry(1, 20000000, &usable, &g));
   EXPECT_EQ(usable, 20000000u);
   EXPECT_EQ(g.cylinders, 16383u);
   EXPECT_TRUE(DiskGeo_GetLegacyGeometry(1, 2000000, &usable, &g));
   EXPECT_EQ(g.cylinders, 1984u);
   // One cylinder is 16 * 63 = 1008 sectors, so 2000000 sectors hold 1984 whole cylinders and the
   // last 128 sectors are not usable.
   EXPECT_EQ(usable, 1984u * 1008);
   EXPECT_TRUE(DiskGeo_GetLegacyGeometry(2, 2097152, &usable, &g));
   EXPECT_EQ(usable, 512u * 128 * 32);
   EXPECT_FALSE(DiskGeo_GetLegacyGeometry(2, 100, &usable, &g));
}

TEST(DiskGeo, LBAGeometry)
{
   DiskGeometry g;
   // 1024 * 16 * 63 is exactly 1032192, the largest capacity that 16 heads cover with 1024
   // cylinders.
   EXPECT_EQ(DiskGeo_GetLBAGeometry(1, 1032192, &g), 1024u);
   EXPECT_EQ(g.heads, 16u);
   DiskGeo_GetLBAGeometry(1, 4000000, &g);
   EXPECT_EQ(g.heads, 64u);
   DiskGeo_GetLBAGeometry(1, 9000000, &g);
   EXPECT_EQ(g.heads, 255u);
   EXPECT_EQ(g.sectors, 63u);
}

} // namespace
