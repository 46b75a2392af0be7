/*
 * Checks two paths that fill one capability value: a preference override, and a query to an
 * installed 3D front end. The fixture points HOME at a fresh temporary directory and disables user
 * preferences, so only values set here count. Preferences set by one test stay for the next: the
 * first expects row 2 to be unset, and the second then sets it, so the declared order matters.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "mksCaps.h"
#include "preference.h"

namespace {

class MKSCaps : public testing::Test {
protected:
   static void SetUpTestSuite()
   {
      // Preferences come from a home of our own and the in-memory layer only.
      char tmpl[] = "/tmp/zvcapsXXXXXX";
      home = mkdtemp(tmpl);
      setenv("HOME", home.c_str(), 1);
      Preference_DisableUserPreferences();
      Preference_IDontWantPoll();
      Preference_Init();
   }
   static void TearDownTestSuite()
   {
      Preference_Exit();
      rmdir(home.c_str());
   }
   static std::string home;
};
std::string MKSCaps::home;

TEST_F(MKSCaps, OverridesOnlyWhenSetAndOnlyTheirRows)
{
   // The pattern has to survive every refused lookup, which proves that a FALSE answer leaves the
   // caller's value alone.
   uint32 v = 0x12345678;
   for (uint32 index : {0u, 1u, 2u, 3u, 8u, 9u, 10u, 11u, 12u}) {
      EXPECT_FALSE(MKSCaps_ConfigOverride(index, &v)) << index;
   }
   EXPECT_EQ(0x12345678u, v);

   ASSERT_TRUE(Preference_SetFromString("svga.3d.maxLights=7", TRUE));
   ASSERT_TRUE(Preference_SetFromString("svga.3d.renderTargets=2", TRUE));
   ASSERT_TRUE(Preference_SetFromString("svga.3d.floatTextures=FALSE", TRUE));
   ASSERT_TRUE(Preference_SetFromString("svga.3d.maxFixedVertexBlend=3", TRUE));
   struct { uint32 index; bool over; uint32 before, after; } cases[] = {
      {1, true, 0, 7},
      {2, false, 5, 5},                    // not set
      {3, false, 9, 9},                    // no row
      {8, true, 0, 2},
      {9, true, 0xAAAAAA01, 0xAAAAAA00},   // boolean: lowest byte only
      {10, true, 0x00000101, 0x00000100},
      {11, true, 0, 3},
   };
   for (auto &c : cases) {
      uint32 val = c.before;
      EXPECT_EQ(c.over, (bool)MKSCaps_ConfigOverride(c.index, &val)) << c.index;
      EXPECT_EQ(c.after, val) << c.index;
   }
}

TEST_F(MKSCaps, UnreadableNumberTakesTheFallback)
{
   // Text that is no number still counts as an override and yields 4. An unreadable boolean yields
   // TRUE in the low byte only, so 0xFF00 becomes 0xFF01.
   ASSERT_TRUE(Preference_SetFromString("svga.3d.maxTextureUnits=many", TRUE));
   uint32 v = 0;
   EXPECT_TRUE(MKSCaps_ConfigOverride(2, &v));
   EXPECT_EQ(4u, v);
   ASSERT_TRUE(Preference_SetFromString("svga.3d.floatTextures=maybe", TRUE));
   v = 0xFF00;
   EXPECT_TRUE(MKSCaps_ConfigOverride(9, &v));
   EXPECT_EQ(0xFF01u, v);
}

// Fake front end: it answers index times ten, refuses index 5, and counts the queries that reach
// it.
struct FrontEnd {
   static bool enabled;
   static int asked;
   static Bool Is3D() { return enabled; }
   static void Get(MKSHostOps3DDevCap *cap)
   {
      asked++;
      cap->valid = cap->index != 5;
      cap->value = cap->index * 10;
   }
};
bool FrontEnd::enabled;
int FrontEnd::asked;

TEST_F(MKSCaps, DevCapAsksTheFrontEndOnlyWhile3DIsOn)
{
   uint32 v = 1;
   EXPECT_FALSE(MKSCaps_GetDevCap(18, &v));  // no front end installed
   static const MKSCapsFrontEnd fe = {"test", FrontEnd::Is3D, FrontEnd::Get};
   MKSCaps_SetFrontEnd(&fe);
   FrontEnd::enabled = false;
   EXPECT_FALSE(MKSCaps_GetDevCap(18, &v));
   EXPECT_EQ(0, FrontEnd::asked);
   EXPECT_EQ(1u, v);
   FrontEnd::enabled = true;
   EXPECT_TRUE(MKSCaps_GetDevCap(18, &v));
   EXPECT_EQ(180u, v);
   EXPECT_FALSE(MKSCaps_GetDevCap(5, &v));  // an invalid answer
   EXPECT_EQ(180u, v);
   EXPECT_EQ(2, FrontEnd::asked);
   // The table is removed again so that no later test finds a front end installed.
   MKSCaps_SetFrontEnd(nullptr);
}

}  // namespace
