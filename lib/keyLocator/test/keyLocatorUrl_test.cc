// Key-locator strings: a table of strings of every type (nested lists and pairs, escaped
// bytes, the absent and empty markers) that read and write back byte for byte; strings
// that read to the lower-case form; every kind of format error; and round trips of built
// trees, raw keys included.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "keyLocatorTestUtil.h"

using namespace kltest;

TEST(KeyLocatorUrl, StringsRoundTripByteForByte)
{
   const char *strings[] = {
      "zorvik:key/null/%3cZORVIK%2dEMPTYSTRING%3e",
      "zorvik:key/role/q1w2e3r4t5y%3d/server",
      "zorvik:key/role/AbCdEfGhIjK%3d/obfuscation",
      "zorvik:key/role/a%2bb%2fc%3d/adminIdent",
      "zorvik:key/role/x/adminRecovery",
      "zorvik:key/phrase/PhRaSe12345%3d/pass2key%3dPBKDF2%2dHMAC%2dSHA%2d1%3acipher%3dAES%2d128"
      "%3arounds%3d1000%3asalt%3dAAECAwQFBgcICQoLDA0ODw%253D%253D",
      "zorvik:key/phrase/id/<ZORVIK-EMPTYSTRING>",
      "zorvik:key/ldap/LdApId%3d/<ZORVIK-NULL>/<ZORVIK-NULL>/389/FALSE/cn%3dkey%2cdc%3dexample",
      "zorvik:key/ldap/LdApId%3d/ou%3dkeys/ldap%2eexample%2ecom/636/TRUE/cn%3dv%c3%a9ronique",
      "zorvik:key/ldap/i/<ZORVIK-EMPTYSTRING>/s/%2d1/TRUE/l",
      "zorvik:key/script/ScRiPt%3d/%2fusr%2fbin%2fget%2dkey%20%2d%2dquiet/blob%e9%00",
      "zorvik:key/script/s/cmd/a%00b%00",
      "zorvik:key/script/s/cmd/<ZORVIK-NULL>",
      "zorvik:key/list/()",
      "zorvik:key/list/(role/a/server)",
      "zorvik:key/list/(role/a%3d/adminIdent,list/(null/%3cZORVIK%2dEMPTYSTRING%3e,list/()),"
      "pair/(role/b%3d/obfuscation,HMAC%2dSHA%2d1,c2VhbGVk))",
      "zorvik:key/pair/(list/(role/c/server,role/d/server),HMAC%2dSHA%2d1,AAECAw%3d%3d)",
      "zorvik:key/pair/(pair/(ldap/i/<ZORVIK-NULL>/srv/1/FALSE/l,HMAC%2dSHA%2d256,AA%3d%3d),"
      "HMAC%2dSHA%2d1,AAE%3d)",
      "zorvik:key/list/(pair/(phrase/p/pass2key%3dPBKDF2%2dHMAC%2dSHA%2d1,HMAC%2dSHA%2d1,"
      "YWJj),pair/(null/%3cZORVIK%2dEMPTYSTRING%3e,HMAC%2dSHA%2d1,YWJj))",
   };
   for (const char *s : strings) {
      int rc = -1;
      LocPtr l = ImportString(s, &rc);
      ASSERT_EQ(rc, 0) << s;
      EXPECT_EQ(ExportString(l.get()), s);
   }
}

TEST(KeyLocatorUrl, ReadsToTheCanonicalForm)
{
   struct Case {
      const char *in;
      const char *out;
   } cases[] = {
      // Scheme, type and role words without regard to case.
      { "ZORVIK:KEY/ROLE/x/SERVER", "zorvik:key/role/x/server" },
      { "Zorvik:Key/List/(Role/x/AdminIdent)", "zorvik:key/list/(role/x/adminIdent)" },
      // The null locator's field, escaped or not, in either case.
      { "zorvik:key/null/<ZORVIK-EMPTYSTRING>", "zorvik:key/null/%3cZORVIK%2dEMPTYSTRING%3e" },
      { "zorvik:key/null/%3czorvik%2Demptystring%3E", "zorvik:key/null/%3cZORVIK%2dEMPTYSTRING%3e" },
      // Upper-case escapes and escaped letters read as the bytes they stand for.
      { "zorvik:key/role/%41%2B/server", "zorvik:key/role/A%2b/server" },
      { "zorvik:key/ldap/i/<zorvik-null>/%3CZORVIK-NULL%3E/0/false/l",
        "zorvik:key/ldap/i/<ZORVIK-NULL>/<ZORVIK-NULL>/0/FALSE/l" },
      // The list content as the empty marker is an empty list.
      { "zorvik:key/list/(<ZORVIK-EMPTYSTRING>)", "zorvik:key/list/()" },
      // Characters after the locator are not looked at.
      { "zorvik:key/role/x/server/and/more", "zorvik:key/role/x/server" },
      { "zorvik:key/list/()/trailing", "zorvik:key/list/()" },
      // A script block that did not end in its NUL gets one.
      { "zorvik:key/script/s/c/abc", "zorvik:key/script/s/c/abc%00" },
   };
   for (const Case &c : cases) {
      int rc = -1;
      LocPtr l = ImportString(c.in, &rc);
      ASSERT_EQ(rc, 0) << c.in;
      EXPECT_EQ(ExportString(l.get()), c.out) << c.in;
   }
   LocPtr pair = ImportString("zorvik:key/pair/(role/r/server,HMAC%2dSHA%2d1,c2VhbGVk)");
   ASSERT_TRUE(pair);
   const KeyLocatorPair *p = KeyLocator_GetPair(pair.get());
   EXPECT_EQ(std::string((const char *)p->data, p->dataLength), "sealed");
   LocPtr script = ImportString("zorvik:key/script/s/c/ab%00");
   EXPECT_EQ(KeyLocator_GetIndirect(script.get())->scriptDataSize, 3u);
}

TEST(KeyLocatorUrl, FormatErrors)
{
   std::string deep = "zorvik:key/";
   for (int i = 0; i < 40; i++) {
      deep += "list/(";
   }
   deep += std::string(40, ')');
   struct Case {
      std::string text;
      int rc;
   } cases[] = {
      { "", 7 },
      { "zorvik:key", 7 },
      { "zorvik:key/", 7 },
      { "zorvik:lock/role/x/server", 7 },
      { "zorvik%3akey/role/x/server", 0 },        // the scheme is a decoded field
      { "zorvik:key/bogus/x", 7 },
      { "zorvik:key//x", 7 },
      { "zorvik:key/null/", 7 },
      { "zorvik:key/null/x", 7 },
      { "zorvik:key/null/<ZORVIK-NULL>", 7 },
      { "zorvik:key/phrase/<ZORVIK-NULL>/data", 7 },
      { "zorvik:key/phrase/id", 7 },
      { "zorvik:key/role/x/king", 7 },
      { "zorvik:key/role/<ZORVIK-NULL>/server", 7 },
      { "zorvik:key/role/x/<ZORVIK-NULL>", 7 },
      { "zorvik:key/role/x/server%4", 7 },
      { "zorvik:key/role/x/server%", 7 },
      { "zorvik:key/role/x%zz/server", 7 },
      { "zorvik:key/role/x%4/server", 7 },
      { "zorvik:key/ldap/i/f/s/port/TRUE/l", 7 },
      { "zorvik:key/ldap/i/f/s/99999999999/TRUE/l", 7 },
      { "zorvik:key/ldap/i/f/s/1/YES/l", 7 },
      { "zorvik:key/ldap/i/f/s/1/TRUE/<ZORVIK-NULL>", 7 },
      { "zorvik:key/script/s/<ZORVIK-NULL>/d", 7 },
      { "zorvik:key/list/<ZORVIK-EMPTYSTRING>", 7 },
      { "zorvik:key/list/role/x/server", 7 },
      { "zorvik:key/list/(<ZORVIK-NULL>)", 7 },
      { "zorvik:key/list/(<zorvik-null>)", 7 },
      { "zorvik:key/list/(role/x/server", 7 },
      { "zorvik:key/list/(role/x/server))", 7 },
      { "zorvik:key/list/(role/x/server)x", 7 },
      { "zorvik:key/list/(list/()x)", 7 },
      { "zorvik:key/list/(bogus/x)", 7 },
      { "zorvik:key/pair/(role/x/server,HMAC%2dSHA%2d1)", 7 },
      { "zorvik:key/pair/(role/x/server)", 7 },
      { "zorvik:key/pair/(role/x/server,HMAC%2dMD5,AAAA)", 10 },
      { "zorvik:key/pair/(role/x/server,HMAC%2dSHA%2d1,%2a%2a)", 1 },
      { "zorvik:key/rawkey/garbage", 10 },
      { "zorvik:key/rawkey/type%3dkey%3acipher%3dAES%2d999%3akey%3dAAAA", 10 },
      { deep, 7 },
   };
   for (const Case &c : cases) {
      int rc = -1;
      LocPtr l = ImportString(c.text, &rc);
      EXPECT_EQ(rc, c.rc) << c.text;
   }
}

TEST(KeyLocatorUrl, BuiltTreesRoundTrip)
{
   KeyPtr key = NewKey();
   KeyLocator *list, *item;
   ASSERT_EQ(KeyLocator_AllocList(&list), 0);
   ASSERT_EQ(KeyLocator_CreateRawKey(key.get(), &item), 0);
   KeyLocator_AppendToList(list, item);
   ASSERT_EQ(KeyLocator_CreatePhrase(&item), 0);
   KeyLocator_AppendToList(list, item);
   ASSERT_EQ(KeyLocator_CreateLdap(nullptr, nullptr, -7, TRUE, "cn=(x),o=y/z", &item), 0);
   KeyLocator_AppendToList(list, item);
   const char cmd[] = "get-key --id=\"a b\"\t\xe9";
   ASSERT_EQ(KeyLocator_CreateScript(cmd, (const uint8 *)"data", 5, &item), 0);
   KeyLocator_AppendToList(list, item);
   ASSERT_EQ(KeyLocator_CreateScript("no-data", nullptr, 0, &item), 0);
   KeyLocator_AppendToList(list, item);
   KeyLocator *role, *pair;
   ASSERT_EQ(KeyLocator_CreateRole(KEYLOCATOR_ROLE_SERVER, &role), 0);
   ASSERT_EQ(KeyLocator_CreatePair(role, key.get(), (const uint8 *)"payload", 7, &pair), 0);
   KeyLocator_AppendToList(list, pair);
   KeyLocator *pairOfList;
   ASSERT_EQ(KeyLocator_CreatePair(list, key.get(), (const uint8 *)"", 0, &pairOfList), 0);
   KeyLocator_AppendToList(list, pairOfList);
   KeyLocator_AppendToList(list, role);

   std::string s = ExportString(list);
   for (char c : s) {
      EXPECT_TRUE(c > 0x20 && c < 0x7f) << s;  // one line of printable ASCII
   }
   EXPECT_EQ(s.find(Material(key.get())), std::string::npos);
   int rc;
   LocPtr back = ImportString(s, &rc);
   ASSERT_EQ(rc, 0) << s;
   // Equal trees: the same string, bar the raw keys' fresh wrapping, and the same key.
   std::string again = ExportString(back.get());
   auto noRaw = [](std::string t) {
      size_t p;
      while ((p = t.find("rawkey/")) != std::string::npos) {
         t.erase(p, t.find_first_of(",)", p) - p);
      }
      return t;
   };
   EXPECT_EQ(noRaw(again), noRaw(s));
   CryptoKey *k;
   ASSERT_EQ(KeyLocator_GetRawKey(KeyLocator_GetFirstListItem(back.get()), &k), 0);
   EXPECT_EQ(Material(k), Material(key.get()));
   CryptoKey_Free(k);
   const KeyLocatorIndirect *ldap =
      KeyLocator_GetIndirect(KeyLocator_GetNextListItem(back.get(),
                                                        KeyLocator_GetNextListItem(back.get(),
                                                        KeyLocator_GetFirstListItem(back.get()))));
   ASSERT_NE(ldap, nullptr);
   EXPECT_EQ(ldap->ldapPort, -7);
   EXPECT_EQ(ldap->ldapFirst, nullptr);
   EXPECT_STREQ(ldap->ldapLast, "cn=(x),o=y/z");
   // The pair opens with the key after the trip.
   KeyLocator *p = KeyLocator_GetPrevListItem(back.get(),
                                              KeyLocator_GetPrevListItem(back.get(),
                                              KeyLocator_GetLastListItem(back.get())));
   uint8 *data;
   size_t len;
   ASSERT_EQ(KeyLocator_UnwrapPairData(nullptr, p, key.get(), FALSE, &data, &len), 0);
   EXPECT_EQ(std::string((char *)data, len), "payload");
   Crypto_Free(data, len);

   // A role number outside the table writes as absent and does not read back.
   KeyLocator *odd;
   ASSERT_EQ(KeyLocator_CreateRole(9, &odd), 0);
   std::string os = ExportString(odd);
   EXPECT_EQ(os.substr(os.rfind('/')), "/<ZORVIK-NULL>");
   ImportString(os, &rc);
   EXPECT_EQ(rc, 7);
   KeyLocator_Destroy(odd);
   KeyLocator_Destroy(list);
}
