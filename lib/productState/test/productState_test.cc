// Product state: compiled defaults, derived strings and the serialised form.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "productState.h"

class ProductStateTest : public testing::Test {
protected:
   void TearDown() override { ProductState_Reset(); }
};

TEST_F(ProductStateTest, DefaultsAndDerivedStrings)
{
   EXPECT_EQ(ProductState_GetProduct(), 1u);
   EXPECT_TRUE(ProductState_IsProduct(PRODUCT_GENERIC));
   EXPECT_FALSE(ProductState_IsProduct(PRODUCT_LUMET));
   EXPECT_STREQ(ProductState_GetName(), "Zorvik Dovrane");
   ProductState_Set(PRODUCT_LUMET, "Lumet", "2.5.1", 42, 0);
   EXPECT_TRUE(ProductState_IsProduct(PRODUCT_LUMET | PRODUCT_GENERIC));
   EXPECT_STREQ(ProductState_GetBuildNumberString(), "build-00042");
   EXPECT_STREQ(ProductState_GetFullVersion(), "2.5.1 build-00042");
   EXPECT_STREQ(ProductState_GetRegistryPath(), "SOFTWARE\\Zorvik, Inc.\\Lumet");
   char *other = ProductState_GetRegistryPathForProduct("X");
   EXPECT_STREQ(other, "SOFTWARE\\Zorvik, Inc.\\X");
   free(other);
}

TEST_F(ProductStateTest, VersionNumbers)
{
   struct Case {
      const char *version;
      unsigned major, minor, patch;
   } cases[] = {
      {"1.2", 1, 2, 0}, {"3.4.5", 3, 4, 5}, {"junk", 0, 0, 0},
      {"e.x.p", 1, 0, 0},   // the compiled numbers
   };
   for (const Case &c : cases) {
      ProductState_Set(1, "n", c.version, 1, 0);
      unsigned a = 9, b = 9, p = 9;
      ProductState_GetVersionNumber(&a, &b, &p);
      EXPECT_EQ(a, c.major) << c.version;
      EXPECT_EQ(b, c.minor) << c.version;
      EXPECT_EQ(p, c.patch) << c.version;
   }
   ProductState_GetVersionNumber(nullptr, nullptr, nullptr);
}

TEST_F(ProductStateTest, SerialisedFormRoundTrips)
{
   char *s = ProductState_Serialize(0x1F);
   EXPECT_EQ(std::string(s), "product=1;name=Zorvik Dovrane;version=" +
                                std::string(ProductState_GetVersion()) +
                                ";buildnumber=" +
                                std::to_string(ProductState_GetBuildNumber()) +
                                ";capabilities=0;");
   free(s);
   s = ProductState_Serialize(0);
   EXPECT_STREQ(s, "");
   free(s);

   ProductState_Set(8, "A;B#C", "1.0;beta", 77, 0xFFFFFFFFFFFFFFFFull);
   s = ProductState_Serialize(0x1F);
   EXPECT_STREQ(s, "product=8;name=A#3BB#23C;version=1.0#3Bbeta;buildnumber=77;"
                   "capabilities=18446744073709551615;");
   ProductState_Reset();
   EXPECT_EQ(ProductState_Deserialize(s), 0x1Fu);
   free(s);
   EXPECT_EQ(ProductState_GetProduct(), 8u);
   EXPECT_STREQ(ProductState_GetName(), "A;B#C");
   EXPECT_STREQ(ProductState_GetVersion(), "1.0;beta");
   EXPECT_EQ(ProductState_GetBuildNumber(), 77u);
   EXPECT_EQ(ProductState_GetCapabilities(), 0xFFFFFFFFFFFFFFFFull);
}

TEST_F(ProductStateTest, DeserializeSkipsWhatItDoesNotKnow)
{
   ProductState_Set(8, "Keep", "9.9", 5, 3);
   EXPECT_EQ(ProductState_Deserialize("colour=red;name=;buildnumber=x;novalue;;"
                                      "version=2.0"), PRODUCTSTATE_FLAG_VERSION);
   EXPECT_STREQ(ProductState_GetName(), "Keep");
   EXPECT_STREQ(ProductState_GetVersion(), "2.0");
   EXPECT_EQ(ProductState_GetBuildNumber(), 5u);
   EXPECT_EQ(ProductState_GetCapabilities(), 3u);
}
