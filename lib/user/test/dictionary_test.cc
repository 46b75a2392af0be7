// The in-memory dictionary: names without case, typing of text, defaults that never
// reach the file, stores, merging and the views callers read.
#include <gtest/gtest.h>

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "dictionary.h"
#include "msg.h"
#include "dictionaryInt.h"

#include "dictTestUtil.h"

namespace {

std::string Text(Dictionary *d)
{
   char *buf;
   size_t size;
   EXPECT_TRUE(Dictionary_WriteToBuffer(d, TRUE, &buf, &size));
   std::string r(buf, size - 1);
   EXPECT_EQ(buf[size - 1], '\0');
   free(buf);
   return r;
}

TEST(Dictionary, NamesAreTheSameWhateverTheirCase)
{
   DictPtr d;
   Dict_SetString(d, "one", "Ethernet0.Present");
   Dict_SetString(d, "two", "ethernet0.PRESENT");
   EXPECT_EQ(Dictionary_GetNumEntries(d), 1);
   EXPECT_EQ(Str(Dict_GetString(d, NULL, "ETHERNET0.present")), "two");
   EXPECT_TRUE(Dictionary_IsDefined(d, "ethernet0.present"));
   // The entry keeps the name it was first written with.
   EXPECT_EQ(Text(d), ".encoding = \"UTF-8\"\nEthernet0.Present = \"two\"\n");

   // Only ASCII letters fold, at any position of a name of any length.
   DictPtr e;
   const char *same[][2] = {
      { "a", "A" }, { "abcdefgh", "ABCDEFGH" }, { "abcdefghi", "abcdefghI" },
      { "x.y[z]@_^`{~", "X.Y[Z]@_^`{~" }, { "\xc3\xa9T", "\xc3\xa9t" },
   };
   const char *different[][2] = {
      { "\xc9", "\xe9" }, { "[", "{" }, { "@", "`" }, { "abcdefgh", "abcdefgh2" },
   };
   for (auto &p : same) {
      Dict_SetLong(e, 1, "%s", p[0]);
      EXPECT_FALSE(Dictionary_NotSet(e, p[1])) << p[0];
   }
   for (auto &p : different) {
      Dict_SetLong(e, 1, "%s", p[0]);
      EXPECT_TRUE(Dictionary_NotSet(e, p[1])) << p[0];
   }
}

TEST(Dictionary, TypesTextOnFirstTypedRead)
{
   struct Case {
      const char *text;
      Bool b;
      int32 l;
      int64 i64;
      double dbl;
      int tri;
   };
   const Case cases[] = {
      { "", TRUE, 0, 0, 0.0, 1 },
      { "TRUE", TRUE, 0, 0, 0.0, 1 },
      { "yes", TRUE, 0, 0, 0.0, 1 },
      { "On", TRUE, 0, 0, 0.0, 1 },
      { "1", TRUE, 1, 1, 1.0, 1 },
      { "n", FALSE, 0, 0, 0.0, 0 },
      { "off", FALSE, 0, 0, 0.0, 0 },
      { "0", FALSE, 0, 0, 0.0, 0 },
      { "maybe", FALSE, 0, 0, 0.0, 0 },
      { "default", FALSE, 0, 0, 0.0, -1 },
      { "AUTO", FALSE, 0, 0, 0.0, -1 },
      { "dontcare", FALSE, 0, 0, 0.0, -1 },
      { "0x10", FALSE, 16, 16, 16.0, 0 },
      { "010", FALSE, 8, 8, 10.0, 0 },
      { "-42", FALSE, -42, -42, -42.0, 0 },
      { "12abc", FALSE, 12, 12, 12.0, 0 },
      { "2.5", FALSE, 2, 2, 2.5, 0 },
      { "4294967295", FALSE, -1, 4294967295LL, 4294967295.0, 0 },
      { "99999999999", FALSE, 0, 99999999999LL, 99999999999.0, 0 },
      { "0xFFFFFFFFFFFFFFFFF", FALSE, 0, 0, 0.0, 0 },
      { "-1", FALSE, -1, -1, -1.0, 0 },
   };
   MsgCapture capture;
   for (const Case &c : cases) {
      SCOPED_TRACE(c.text);
      DictPtr d;
      const char *names[] = { "b", "l", "i", "d", "t" };
      for (const char *n : names) {
         Dict_SetUntyped(d, c.text, "%s", n);
      }
      EXPECT_EQ(Dict_GetBool(d, TRUE, "b"), c.b);
      EXPECT_EQ(Dict_GetLong(d, 7, "l"), c.l);
      EXPECT_EQ(Dict_GetInt64(d, 7, "i"), c.i64);
      if (strncmp(c.text, "0x", 2) != 0) {
         EXPECT_DOUBLE_EQ(Dict_GetDouble(d, 7, "d"), c.dbl);
      }
      int32 triDefault = 0;
      EXPECT_EQ(*(const int32 *)DictGet(d, &triDefault, DICT_TRISTATE, "t"), c.tri);
   }
}

TEST(Dictionary, TextThatDoesNotParseIsPostedAtOnce)
{
   const struct {
      const char *text;
      int type;
      const char *id;
   } cases[] = {
      { "maybe", DICT_BOOL, "msg.dictionary.notBoolean" },
      { "12abc", DICT_LONG, "msg.dictionary.notInteger" },
      { "99999999999", DICT_LONG, "msg.dictionary.integerTooBig" },
      { "1x", DICT_INT64, "msg.dictionary.notInteger64" },
      { "0x10000000000000000", DICT_INT64, "msg.dictionary.integer64TooBig" },
      { "2.5.1", DICT_DOUBLE, "msg.dictionary.notFloat" },
      { "sometimes", DICT_TRISTATE, "msg.dictionary.notTristate" },
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.text);
      MsgCapture capture;
      DictPtr d;
      Dict_SetUntyped(d, c.text, "bad.name");
      int64 dflt = 0;
      DictGet(d, &dflt, c.type, "bad.name");
      ASSERT_EQ(gPosted.size(), 1u);
      EXPECT_EQ(gPosted[0].severity, 3);
      EXPECT_EQ(gPosted[0].id, c.id);
      EXPECT_NE(gPosted[0].text.find(std::string("\"") + c.text + "\" for variable \"bad.name\""),
                std::string::npos) << gPosted[0].text;
      // Read again: the fallback is stored, nothing more is posted.
      DictGet(d, &dflt, c.type, "bad.name");
      EXPECT_EQ(gPosted.size(), 1u);
   }
   MsgCapture capture;
   DictPtr d;
   Dict_SetUntyped(d, "99999999999", "n");
   EXPECT_EQ(Dict_GetLong(d, 1, "n"), 0);
   EXPECT_EQ(gPosted.at(0).text.find("Using value \"0\""), gPosted[0].text.find("Using"));
}

TEST(Dictionary, ViewsOfTypedValues)
{
   DictPtr d;
   Dict_SetBool(d, TRUE, "b");
   Dict_SetLong(d, -5, "l");
   Dict_SetDouble(d, 0.25, "d");
   Dict_SetInt64(d, 1LL << 40, "i");
   Dict_SetString(d, "s", "s");
   int32 tri = -1;
   DictSet(d, &tri, DICT_TRISTATE, "t");
   EXPECT_STREQ(Dictionary_GetAsString(d, "b"), "true");
   EXPECT_STREQ(Dictionary_GetAsString(d, "l"), "-5");
   EXPECT_STREQ(Dictionary_GetAsString(d, "d"), "0.25");
   EXPECT_STREQ(Dictionary_GetAsString(d, "i"), "1099511627776");
   EXPECT_STREQ(Dictionary_GetAsString(d, "s"), "s");
   EXPECT_STREQ(Dictionary_GetAsString(d, "t"), "default");
   EXPECT_EQ(Dictionary_GetAsString(d, "missing"), nullptr);
   // The file form differs for booleans and tristates.
   EXPECT_EQ(Text(d), ".encoding = \"UTF-8\"\nb = \"TRUE\"\nl = \"-5\"\nd = \"0.25\"\n"
                      "i = \"1099511627776\"\ns = \"s\"\nt = \"DEFAULT\"\n");
}

TEST(Dictionary, AnEntryAskedInAnotherTypeAnswersFromItsText)
{
   DictPtr d;
   Dict_SetLong(d, 3, "n");
   EXPECT_EQ(Str(Dict_GetString(d, NULL, "n")), "3");
   EXPECT_EQ(Dict_GetInt64(d, 0, "n"), 3);
   EXPECT_TRUE(Dict_GetBool(d, FALSE, "n") == FALSE);  // "3" is no boolean word
   Dict_SetString(d, "yes", "s");
   EXPECT_EQ(Dict_GetBool(d, FALSE, "s"), TRUE);
   EXPECT_EQ(Dict_GetLong(d, 9, "n"), 3);  // the entry kept its type
}

TEST(Dictionary, DefaultsAreRememberedButNeverWritten)
{
   DictPtr d;
   EXPECT_EQ(Dict_GetLong(d, 42, "missing"), 42);
   EXPECT_EQ(Str(Dict_GetString(d, "dflt", "missing.s")), "dflt");
   EXPECT_EQ(Str(Dict_GetString(d, NULL, "missing.null")), "<null>");
   EXPECT_TRUE(Dictionary_NotSet(d, "missing"));
   EXPECT_TRUE(Dictionary_IsDefined(d, "missing"));
   EXPECT_EQ(Dict_GetLong(d, 7, "missing"), 42);  // the first default stays
   EXPECT_FALSE(Dictionary_IsModified(d));
   EXPECT_EQ(Text(d), ".encoding = \"UTF-8\"\n");

   std::vector<std::string> seen;
   auto cb = [](const char *name, const char *, int, void *data) {
      ((std::vector<std::string> *)data)->push_back(name);
   };
   EXPECT_EQ(Dictionary_Iterate(d, cb, &seen, FALSE), 0);
   EXPECT_EQ(Dictionary_Iterate(d, cb, &seen, TRUE), 3);

   // Setting the name makes it part of the file.
   Dict_SetLong(d, 1, "missing");
   EXPECT_FALSE(Dictionary_NotSet(d, "missing"));
   EXPECT_EQ(Text(d), ".encoding = \"UTF-8\"\nmissing = \"1\"\n");
}

TEST(Dictionary, StoresMarkEntriesModified)
{
   DictPtr d;
   ASSERT_TRUE(Dictionary_LoadFromBuffer(d, "a = \"1\"\nb = \"x\"\n", 0, FALSE));
   EXPECT_FALSE(Dictionary_IsModified(d));
   EXPECT_EQ(Dict_GetLong(d, 0, "a"), 1);
   EXPECT_FALSE(Dictionary_IsModified(d));
   Dict_SetLong(d, 1, "a");  // the same value still counts as set
   EXPECT_TRUE(Dictionary_IsModified(d));

   DictPtr h;
   const char *v = "x";
   ASSERT_TRUE(Dictionary_LoadFromBuffer(h, "b = \"x\"\n", 0, FALSE));
   DictSet(h, &v, DICT_STRING | DICT_FLAG_HEADER, "b");
   EXPECT_FALSE(Dictionary_IsModified(h));
   v = "y";
   DictSet(h, &v, DICT_STRING | DICT_FLAG_HEADER, "b");
   EXPECT_TRUE(Dictionary_IsModified(h));

   DictPtr n;
   double nan = NAN;
   Dict_SetDouble(n, nan, "d");
   Dictionary_Clear(n);
   EXPECT_FALSE(Dictionary_IsModified(n));
   EXPECT_EQ(Dictionary_GetNumEntries(n), 0);
   EXPECT_EQ(Dictionary_GetEncoding(n), -2);
}

TEST(Dictionary, UnsetRemovesEntriesAndTheirLines)
{
   DictPtr d;
   ASSERT_TRUE(Dictionary_LoadFromBuffer(
      d, "# c\nusb.present = \"TRUE\"\nUSB.vbluetooth.startConnected = \"TRUE\"\nx = 1\n", 0,
      FALSE));
   Dictionary_UnsetPrefix(d, "usb.");
   EXPECT_FALSE(Dictionary_IsDefined(d, "usb.present"));
   Dictionary_UnsetFormat(d, "%c", 'X');
   EXPECT_EQ(Dictionary_GetNumEntries(d), 0);
   EXPECT_TRUE(Dictionary_IsModified(d));
   EXPECT_EQ(Text(d), "# c\n.encoding = \"UTF-8\"\n");
   Dictionary_Unset(d, "never-there");
}

TEST(Dictionary, ManyEntriesStayReachableAcrossUnsets)
{
   DictPtr d;
   for (int i = 0; i < 3000; i++) {
      Dict_SetLong(d, i, "Key%d", i);
   }
   for (int i = 0; i < 3000; i += 3) {
      Dictionary_UnsetFormat(d, "key%d", i);
   }
   EXPECT_EQ(Dictionary_GetNumEntries(d), 2000);
   for (int i = 0; i < 3000; i++) {
      SCOPED_TRACE(i);
      EXPECT_EQ(Dictionary_NotSet(d, ("KEY" + std::to_string(i)).c_str()), i % 3 == 0);
      if (i % 3 != 0) {
         EXPECT_EQ(Dict_GetLong(d, -1, "key%d", i), i);
      }
   }
}

TEST(Dictionary, PairsFromText)
{
   MsgCapture capture;
   DictPtr d;
   EXPECT_TRUE(Dictionary_SetFromString(d, "a=b=c"));
   EXPECT_EQ(Str(Dict_GetString(d, NULL, "a")), "b=c");
   EXPECT_TRUE(Dictionary_SetFromString(d, "e="));
   EXPECT_EQ(Str(Dict_GetString(d, NULL, "e")), "");
   EXPECT_FALSE(Dictionary_SetFromString(d, "noequals"));
   EXPECT_TRUE(Dictionary_AddDefaultFromString(d, "f=1"));
   EXPECT_FALSE(Dictionary_AddDefaultFromString(d, "F=2"));
   ASSERT_EQ(gPosted.size(), 1u);
   EXPECT_EQ(gPosted[0].id, "msg.dictionary.alreadyDefined.string");
   EXPECT_EQ(Dict_GetLong(d, 0, "f"), 1);
   // Defaults at level 2 are not file entries: they are not appended on write.
   EXPECT_EQ(Text(d), ".encoding = \"UTF-8\"\na = \"b=c\"\ne = \"\"\n");
}

TEST(Dictionary, StringEnum)
{
   MsgCapture capture;
   DictPtr d;
   const char *choices[] = { "ide", "scsi", "sata", NULL };
   Dict_SetString(d, "scsi", "ok");
   Dict_SetString(d, "SCSI", "wrongcase");
   Dict_SetString(d, "", "empty");
   EXPECT_EQ(Str(Dict_GetStringEnum(d, "ide", choices, "ok")), "scsi");
   EXPECT_EQ(Str(Dict_GetStringEnum(d, "ide", choices, "wrongcase")), "ide");
   EXPECT_EQ(Str(Dict_GetStringEnum(d, NULL, choices, "wrongcase")), "<null>");
   EXPECT_EQ(Str(Dict_GetStringEnum(d, "sata", choices, "empty")), "sata");
   EXPECT_EQ(Str(Dict_GetStringEnum(d, "sata", choices, "missing")), "sata");
   ASSERT_EQ(gPosted.size(), 2u);
   EXPECT_EQ(gPosted[0].id, "msg.dictionary.notEnum");
   EXPECT_EQ(gPosted[1].id, "msg.dictionary.notEnumAndNoDefault");
}

TEST(Dictionary, MergeCopiesValuesAndKeepsTypes)
{
   DictPtr into, from;
   Dict_SetLong(into, 1, "n");
   Dict_SetString(into, "old", "s");
   Dict_SetUntyped(from, "5", "N");
   Dict_SetString(from, "new", "S");
   Dict_SetBool(from, TRUE, "added");
   Dict_SetString(from, "text", "n2");
   Dict_SetLong(into, 3, "n2");
   Dict_SetDouble(from, 1.5, "n3");
   Dict_SetLong(into, 2, "n3");  // mismatching types: left alone

   Dictionary_Merge(into, from);
   EXPECT_EQ(Dict_GetLong(into, 0, "n"), 5);
   EXPECT_EQ(Str(Dict_GetString(into, NULL, "s")), "new");
   EXPECT_TRUE(Dict_GetBool(into, FALSE, "added"));
   EXPECT_EQ(Dict_GetLong(into, 0, "n2"), 3);  // a string does not replace a long
   EXPECT_EQ(Dict_GetLong(into, 0, "n3"), 2);
}

TEST(Dictionary, PrefixValues)
{
   DictPtr d;
   Dict_SetBool(d, FALSE, "ide0:0.present");
   Dict_SetUntyped(d, "FALSE", "ide0:1.present");
   Dict_SetString(d, "x", "ide0:2.present");
   Dict_SetBool(d, FALSE, "IDE0:3.present");  // prefix compared with case
   Bool t = TRUE;
   Dictionary_SetPrefixValues(d, "ide0:", DICT_BOOL, &t);
   EXPECT_TRUE(Dict_GetBool(d, FALSE, "ide0:0.present"));
   EXPECT_TRUE(Dict_GetBool(d, FALSE, "ide0:1.present"));
   EXPECT_EQ(Str(Dict_GetString(d, NULL, "ide0:2.present")), "x");
   EXPECT_FALSE(Dict_GetBool(d, TRUE, "IDE0:3.present"));
}

TEST(Dictionary, MarshalledRecords)
{
   DictPtr d;
   char *buf;
   size_t size;
   Dictionary_MarshalAll(d, &buf, &size);
   EXPECT_EQ(buf, nullptr);
   EXPECT_EQ(size, 0u);

   Dict_SetLong(d, 7, "a");
   Dict_SetString(d, NULL, "b");
   EXPECT_EQ(Dict_GetLong(d, 1, "dflt"), 1);
   Dictionary_MarshalAll(d, &buf, &size);
   EXPECT_EQ(std::string(buf, size), std::string("a\0\0" "7\0" "b\0\1" "dflt\0\0" "1\0", 16));
   free(buf);
   Dictionary_MarshalChanged(d, &buf, &size);
   EXPECT_EQ(std::string(buf, size), std::string("a\0\0" "7\0" "b\0\1", 8));
   free(buf);
}

TEST(Dictionary, DeriveFileName)
{
   DictPtr d;
   Dict_SetString(d, "disk.vmdk", "scsi0:0.fileName");
   Dict_SetString(d, "/abs/nvram", "nvram");
   Dict_SetString(d, "", "empty");
   EXPECT_EQ(Str(Dictionary_DeriveFileName(d, "/vm/a.cfg", "scsi0:0", "fileName")),
             "/vm/disk.vmdk");
   EXPECT_EQ(Str(Dictionary_DeriveFileName(d, "/vm/a.cfg", "nvram", NULL)), "/abs/nvram");
   EXPECT_EQ(Str(Dictionary_DeriveFileName(d, "a.cfg", "scsi0:0", "fileName")), "disk.vmdk");
   EXPECT_EQ(Str(Dictionary_DeriveFileName(d, "/vm/a.cfg", "empty", NULL)), "<null>");
   EXPECT_EQ(Str(Dictionary_DeriveFileName(d, "/vm/a.cfg", "none", NULL)), "<null>");
}

TEST(Dictionary, PlainDictionaryIsNotEncrypted)
{
   DictPtr d, e;
   Dict_SetString(d, "x", "encryption.keySafe");
   EXPECT_FALSE(Dictionary_IsEncrypted(d));
   EXPECT_TRUE(Dictionary_Unlock(e, NULL, NULL, 0));
   Dict_SetString(d, "y", "encryption.data");
   EXPECT_TRUE(Dictionary_IsEncrypted(d));   // locked
   EXPECT_FALSE(Dictionary_Unlock(d, NULL, NULL, 0));
   EXPECT_TRUE(Dictionary_CopyKeys(e, d));   // nothing to copy
   EXPECT_EQ(Dictionary_GetKeySafe(d), nullptr);
}

} // namespace
