// The module list file: the modules read agree with xmllint's count of module elements
// for complete files; incomplete, malformed and foreign files and external entities.
#include <gtest/gtest.h>

#include "modconfRoot.h"
#include "oracle.h"

using namespace modconfTest;

namespace {

// Checks the module list reader from end to end: a test writes XML below the test root, reads it
// back through ModConf_ReadModuleList, and compares the resulting modules and the captured program
// log. Write and Read are the two halves of that path, and Free releases the strings Read
// duplicated. The number of modules is checked against xmllint, so the expected count does not
// come from the code under test. The entity test also runs the test program a second time under
// strace, filtered to the last test here, to see which files the reader opens.
class ModconfList : public Root {
protected:
   std::string Write(const std::string &name, const std::string &xml)
   {
      std::string path = root_ + "/tmp/" + name;
      WriteFile(path, xml);
      return path;
   }

   std::vector<ModConfModule> Read(const std::string &path)
   {
      // The copies must be made before the list is freed. Assigning the struct copies just the
      // string pointers, so each string is duplicated to keep the result usable after
      // ModConf_FreeModuleList.
      GList *list = ModConf_ReadModuleList(path.c_str());
      std::vector<ModConfModule> out;
      for (GList *l = list; l != NULL; l = l->next) {
         ModConfModule m = *(ModConfModule *)l->data;
         m.name = strdup(m.name);
         m.description = strdup(m.description);
         m.key = strdup(m.key);
         out.push_back(m);
      }
      ModConf_FreeModuleList(list);
      return out;
   }

   void Free(std::vector<ModConfModule> &mods)
   {
      // Pairs with Read, whose strings came from strdup. Clearing the vector afterwards keeps the
      // freed pointers from being used or freed again.
      for (auto &m : mods) {
         free(m.name);
         free(m.description);
         free(m.key);
      }
      mods.clear();
   }
};

TEST_F(ModconfList, CompleteFilesAgreeWithXmllint)
{
   std::string big = "<?xml version=\"1.0\"?>\n<modules>\n";
   // The two remainders vary the attributes independently. Module 7 has 7 % 2 = 1 and 7 % 3 = 1,
   // so it is required and has key "k7", while module 6 is not required and has no key.
   for (int i = 0; i < 50; i++) {
      big += "  <module name=\"m" + std::to_string(i) + "\" required=\"" +
             (i % 2 ? "true" : "false") + "\" description=\"Module &amp; " +
             std::to_string(i) + "\"" + (i % 3 ? " key=\"k" + std::to_string(i) + "\"" : "") +
             "/>\n  <!-- comment -->\n";
   }
   big += "</modules>\n";
   const std::string files[] = {
      big,
      "<modules><module name=\"zci\" required=\"true\" description=\"Comm\"/>"
      "text<other name=\"x\" required=\"true\" description=\"no\"/>"
      "<module name=\"zsock\" required=\"TRUE\" description=\"Sockets\" key=\"zsock\"/>"
      "<group><module name=\"nested\" required=\"true\" description=\"n\"/></group>"
      "</modules>",
      "<modules/>",
   };
   for (const std::string &xml : files) {
      std::string path = Write("list.xml", xml);
      std::string count;
      // The XPath counts direct children of a root named modules, so nested or differently named
      // elements do not add to it. xmllint prints the number with a newline, which is why one is
      // appended to the size below.
      ASSERT_TRUE(oracle::Run({"xmllint", "--xpath", "count(/modules/module)", path}, &count));
      auto mods = Read(path);
      EXPECT_EQ(std::to_string(mods.size()) + "\n", count);
      Free(mods);
   }

   auto mods = Read(Write("list.xml", files[1]));
   // The other and nested elements are passed over, which leaves zci and zsock. Being an ASSERT,
   // it stops the test before the indexing below could run past the end.
   ASSERT_EQ(mods.size(), 2u);
   EXPECT_STREQ(mods[0].name, "zci");
   EXPECT_TRUE(mods[0].required);
   EXPECT_STREQ(mods[0].key, "");
   EXPECT_STREQ(mods[1].name, "zsock");
   // The file says "TRUE" here, and just the lower-case spelling counts as required.
   EXPECT_FALSE(mods[1].required);
   EXPECT_STREQ(mods[1].description, "Sockets");
   EXPECT_STREQ(mods[1].key, "zsock");
   Free(mods);
   mods = Read(Write("list.xml", big));
   EXPECT_STREQ(mods[7].description, "Module & 7");
   EXPECT_TRUE(mods[7].required);
   EXPECT_STREQ(mods[7].key, "k7");
   Free(mods);
   EXPECT_TRUE(ProgramLogCapture().Empty());
}

TEST_F(ModconfList, IncompleteForeignAndMalformedFiles)
{
   auto mods = Read(Write("third.xml",
      "<modules><module name=\"a\" required=\"true\" description=\"A\"/>"
      "<module name=\"b\" required=\"yes\" description=\"B\"/>"
      "<module name=\"c\" required=\"true\"/>"
      "<module name=\"d\" required=\"true\" description=\"D\"/></modules>"));
   // Reading ends at c, which lacks a description: a and b are kept, and the complete d after it
   // is not returned. The "yes" of b reads as not required.
   ASSERT_EQ(mods.size(), 2u);
   EXPECT_FALSE(mods[1].required);
   EXPECT_TRUE(Logged("Module list file is not complete."));
   Free(mods);

   ProgramLogCapture().Clear();
   // A well-formed file with a foreign root gives an empty list and no log message. The second
   // case differs from the expected root name in letter case alone.
   EXPECT_TRUE(Read(Write("root.xml",
      "<module name=\"a\" required=\"true\" description=\"A\"/>")).empty());
   EXPECT_TRUE(Read(Write("other.xml", "<Modules><module name=\"a\" required=\"true\" "
                                       "description=\"A\"/></Modules>")).empty());
   EXPECT_TRUE(ProgramLogCapture().Empty());

   // A cut-off element, an empty file and bytes that are not XML. Each must be logged with its own
   // path, so the log is cleared on every round.
   for (const char *bad : {"<modules><module name=\"a\"", "", "\xff\xfe<<"}) {
      ProgramLogCapture().Clear();
      std::string path = Write("bad.xml", bad);
      EXPECT_TRUE(Read(path).empty());
      EXPECT_TRUE(Logged("Unable to parse module list file " + path)) << bad;
   }
   ProgramLogCapture().Clear();
   EXPECT_TRUE(Read(root_ + "/tmp/missing.xml").empty());
   EXPECT_TRUE(Logged("Unable to parse module list file"));
}

TEST_F(ModconfList, ExternalEntitiesAreNotRead)
{
   std::string secret = root_ + "/tmp/secret.xml";
   WriteFile(secret, "<module name=\"injected\" required=\"true\" description=\"x\"/>");
   std::string path = Write("entity.xml",
      "<?xml version=\"1.0\"?>\n<!DOCTYPE modules [\n"
      "  <!ENTITY ext SYSTEM \"file://" + secret + "\">\n"
      "  <!ENTITY net SYSTEM \"http://127.0.0.1:9/list.xml\">\n]>\n"
      "<modules>&ext;&net;<module name=\"zci\" required=\"true\" description=\"c\"/></modules>\n");
   auto mods = Read(path);
   // Neither entity adds a module, and the references do not stop the reader from reaching the
   // real module after them.
   ASSERT_EQ(mods.size(), 1u);
   EXPECT_STREQ(mods[0].name, "zci");
   Free(mods);
   // What the reader opens, seen through strace where it is available.
   std::string trace;
   if (oracle::Run({"sh", "-c", "command -v strace"}, &trace)) {
      std::string out = root_ + "/tmp/trace";
      std::string prog = std::string(ZV_BINARY_DIR) + "/lib/unixinstall/test/unixinstall_list_test";
      // The entity file is written by the test, never opened for reading.
      Sh("strace -f -e trace=open,openat -o " + Quote(out) + " " + Quote(prog) +
         " --gtest_filter=ModconfList.ExternalEntityParseOnly >/dev/null 2>&1");
      std::string opened;
      // With no matching line grep -c prints 0 but exits with status 1, so a failed run is
      // accepted when the printed count is 0.
      EXPECT_TRUE(oracle::Run({"grep", "-c", "secret.xml.*O_RDONLY", out}, &opened) ||
                  opened == "0\n");
      EXPECT_EQ(opened, "0\n");
      // Shows that the trace did record the reader at work. Without this an empty trace would also
      // give a count of 0.
      EXPECT_NE(ReadFile(out).find("entity.xml"), std::string::npos);
   }
}

// Run under strace by the test above: reads the entity file's list once.
TEST_F(ModconfList, ExternalEntityParseOnly)
{
   std::string secret = root_ + "/tmp/secret.xml";
   WriteFile(secret, "<module name=\"injected\" required=\"true\" description=\"x\"/>");
   std::string path = Write("entity.xml",
      "<!DOCTYPE modules [<!ENTITY ext SYSTEM \"" + secret + "\">]>"
      "<modules>&ext;</modules>");
   // The entity is the sole content of the root, so an empty list means it was not expanded.
   EXPECT_TRUE(Read(path).empty());
}

} // namespace
