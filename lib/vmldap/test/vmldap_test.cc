// The directory layer without a server: the name mappings do real work, everything that
// would reach a server answers "other".
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "vmldap.h"

namespace {

std::string
Take(char *s)
{
   std::string r = s != nullptr ? s : "<null>";
   free(s);
   return r;
}

TEST(VMLdapNames, TransformPathToDNAndBack)
{
   char root[] = "dc=example,dc=org";
   char base[] = "cn=vms,cn=lab,dc=example,dc=org";
   VMLdapConnection conn = {root, base};
   struct {
      const char *path, *dn;
   } toDN[] = {
      {"/", "dc=example,dc=org"},
      {"x", "cn=x,cn=vms,cn=lab,dc=example,dc=org"},
      {"/a/b", "cn=b,cn=a,cn=vms,cn=lab,dc=example,dc=org"},
      {"//a///b/", "cn=b,cn=a,cn=vms,cn=lab,dc=example,dc=org"},
      {"//", "cn=vms,cn=lab,dc=example,dc=org"},
   };
   for (const auto &c : toDN) {
      EXPECT_EQ(c.dn, Take(VMLdapPathToDN(&conn, c.path))) << c.path;
   }
   EXPECT_EQ("<null>", Take(VMLdapPathToDN(&conn, nullptr)));

   struct {
      const char *text, *prefix, *strip, *delim, *suffix;
      Bool reverse;
      const char *out;
   } transforms[] = {
      {"a/b/c", "cn=", nullptr, "/", ",", TRUE, "cn=c,cn=b,cn=a"},
      {"a/b/c", "cn=", nullptr, "/", ",", FALSE, "cn=a,cn=b,cn=c"},
      {"cn=b,cn=a,", nullptr, "cn=", ",", "/", TRUE, "a/b"},
      {"cn=b,x", nullptr, "cn=", ",", "/", FALSE, "b/x"},
      {"one", nullptr, nullptr, "/", "/", FALSE, "one"},
      {"", "cn=", nullptr, "/", ",", TRUE, ""},
   };
   for (const auto &t : transforms) {
      EXPECT_EQ(t.out, Take(VMLdapTransformPath(t.text, t.prefix, t.strip, t.delim, t.suffix,
                                                t.reverse)))
         << t.text;
   }
   EXPECT_EQ("<null>", Take(VMLdapTransformPath(nullptr, "cn=", nullptr, "/", ",", TRUE)));

   char buf[64];
   EXPECT_EQ(0, VMLdap_GetCurrentPath(&conn, buf, sizeof buf));
   EXPECT_STREQ("/lab/vms", buf);
   EXPECT_EQ(0, VMLdap_GetCurrentPath(&conn, buf, 5));   // bounded copy
   EXPECT_STREQ("/lab", buf);
   VMLdapConnection atRoot = {root, root};
   EXPECT_EQ(0, VMLdap_GetCurrentPath(&atRoot, buf, sizeof buf));
   EXPECT_STREQ("/", buf);
}

TEST(VMLdapNames, NamesAreCutAtTheBufferSize)
{
   std::string longPath = "/" + std::string(3000, 'n');
   char root[] = "dc=org", base[] = "dc=org";
   VMLdapConnection conn = {root, base};
   std::string dn = Take(VMLdapPathToDN(&conn, longPath.c_str()));
   EXPECT_EQ((size_t)VMLDAP_NAME_SIZE - 1, dn.size());
   EXPECT_EQ(0, dn.compare(0, 6, "cn=nnn"));
}

TEST(VMLdapServer, EveryServerOperationAnswersOther)
{
   char root[] = "dc=org", base[] = "cn=a,dc=org";
   VMLdapConnection conn = {root, base};
   VMLdapConnection *made = &conn;
   char *key = (char *)"stale";
   VMLdapStringList list = {(char **)1, 7};
   struct {
      const char *what;
      int result;
   } ops[] = {
      {"connect", VMLdap_Connect("srv", "u", "p", TRUE, nullptr, nullptr, &made)},
      {"disconnect", VMLdap_Disconnect(&conn)},
      {"get key", VMLdap_GetKey(&conn, "/k", &key)},
      {"set key", VMLdap_SetKey(&conn, "/k", "abc", 3)},
      {"key op", VMLdapKeyOperation(nullptr, nullptr, nullptr, 0, 5)},
      {"add user", VMLdap_AddUser(&conn, "alice")},
      {"add group", VMLdap_AddGroup(&conn, "staff")},
      {"object op", VMLdapObjectOperation(nullptr, nullptr, nullptr, nullptr)},
      {"root entry", VMLdap_RootEntryOp(&conn)},
      {"entry op", VMLdapEntryOperation(&conn, "cn=x", "t")},
      {"root path", VMLdap_RootPathOp(&conn)},
      {"path op", VMLdapPathOperation(&conn, "/p")},
      {"delete", VMLdap_DeleteEntry(&conn, "/p")},
      {"join", VMLdap_AddUserToGroup(&conn, "alice", "staff")},
      {"leave", VMLdap_RemoveUserFromGroup(&conn, "alice", "staff")},
      {"users", VMLdap_ListUsers(&conn, &list)},
      {"groups", VMLdap_ListGroups(nullptr, nullptr)},
      {"create path", VMLdapCreatePath(&conn, "/x/y")},
   };
   for (const auto &op : ops) {
      EXPECT_EQ(VMLDAP_RESULT_OTHER, op.result) << op.what;
   }
   EXPECT_EQ(nullptr, made);   // no connection record is ever made
   EXPECT_EQ(nullptr, key);
   EXPECT_EQ(0, list.count);
   EXPECT_EQ(0, VMLdapCreatePath(&conn, "/"));   // nothing to add
   EXPECT_EQ(0, VMLdap_Init());
   EXPECT_EQ(1, VMLdap_IsStub());

   VMLdapStringList owned = {(char **)calloc(2, sizeof(char *)), 2};
   owned.strings[0] = strdup("a");
   owned.strings[1] = strdup("b");
   VMLdapFreeStringList(&owned);
   EXPECT_EQ(nullptr, owned.strings);
   EXPECT_EQ(0, owned.count);
}

}  // namespace
