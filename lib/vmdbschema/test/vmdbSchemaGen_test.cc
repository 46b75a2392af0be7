// The table generator: broken description files are refused with their file and line,
// and the output depends only on the files (two runs write the same bytes, the same as
// the build's).
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

class GenTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
      // not a pointer to a literal.
      char tmpl[] = "/tmp/vmdbschemaGenXXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      dir = tmpl;
   }
   void TearDown() override
   {
      std::string cmd = "rm -rf '" + dir + "'";
      ASSERT_EQ(system(cmd.c_str()), 0);
   }

   std::string Write(const std::string &name, const std::string &text)
   {
      std::string path = dir + "/" + name;
      // The stream is a temporary that is flushed and closed at the end of this statement, so the
      // generator started afterwards reads the complete text. An existing file of the same name is
      // replaced.
      std::ofstream(path) << text;
      return path;
   }

   // Runs the generator; returns its exit status and puts stdout and stderr in *out.
   int Run(const std::string &args, std::string *out)
   {
      // The command goes through the shell, so `args` may hold wildcards, and paths in it must not
      // contain spaces. Sending stderr into the pipe lets the tests look at the error messages.
      std::string cmd = std::string(ZV_PYTHON3) + " " + ZV_SCHEMA_GEN + " " + args + " 2>&1";
      FILE *p = popen(cmd.c_str(), "r");
      if (p == nullptr) {
         return -1;
      }
      char buf[4096];
      size_t n;
      out->clear();
      // The output is read to its end before pclose. Closing the pipe early could kill a generator
      // that is still writing and change its exit status.
      while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
         out->append(buf, n);
      }
      int st = pclose(p);
      // A generator ended by a signal gives -1, the same as a failed popen, so it cannot be
      // mistaken for the status 1 of a refused file.
      return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
   }

   std::string dir;
};

std::string
Slurp(const std::string &path)
{
   // A file that cannot be opened gives an empty string, not an error, so callers have to check
   // for that themselves.
   std::ifstream in(path, std::ios::binary);
   std::stringstream ss;
   ss << in.rdbuf();
   return ss.str();
}

const char kHead[] = "function F vmdbSchema\n";

TEST_F(GenTest, BrokenFilesAreRefusedWithFileAndLine)
{
   // "/" + 252 names' characters + "/" is one character too many.
   std::string longPath = std::string(kHead) + "| `" + std::string(252, 'x') +
                          "` | node |  |  |  |\n";
   // Builds the choices "c0" to "c255", which is 256 of them and one above the limit of 255.
   std::string manyChoices = std::string(kHead) + "| `e` | ENUM ";
   for (int i = 0; i < 256; i++) {
      manyChoices += (i ? ", \"c" : "\"c") + std::to_string(i) + "\"";
   }
   manyChoices += " |  |  |  |\n";

   struct {
      const char *what;
      std::string text;
      int line;
      // A part of the message that is enough to tell this refusal from the others.
      const char *message;
   } cases[] = {
      {"unknown type", std::string(kHead) + "| `a` | STRING |  |  |  |\n", 2, "unknown type"},
      {"ENUM default", std::string(kHead) + "| `a` | ENUM \"x\", \"y\" | \"z\" |  |  |\n", 2,
       "not one of its choices"},
      {"BOOL default", std::string(kHead) + "| `a` | BOOL | \"true\" |  |  |\n", 2,
       "is not \"0\" or \"1\""},
      {"INT default", std::string(kHead) + "| `a` | INT | \"ten\" |  |  |\n", 2,
       "not a 64-bit decimal number"},
      {"INT out of range", std::string(kHead) + "| `a` | INT | \"9223372036854775808\" |  |  |\n",
       2, "not a 64-bit decimal number"},
      {"node default", std::string(kHead) + "| `a` | node | \"x\" |  |  |\n", 2,
       "a node node has no default"},
      {"ONEOF default", std::string(kHead) + "| `a` | ONEOF | \"b\" |  |  |\n", 2,
       "a ONEOF node has no default"},
      {"XREF default", std::string(kHead) + "| `a` | XREF to \"../b\" | \"x\" |  |  |\n", 2,
       "a XREF node has no default"},
      {"BASE64 default", std::string(kHead) + "| `a` | BASE64 | \"QQ==\" |  |  |\n", 2,
       "a BASE64 node has no default"},
      {"XREF without target", std::string(kHead) + "| `a` | XREF to \"\" |  |  |  |\n", 2,
       "needs a target"},
      {"too many choices", manyChoices, 2, "at most 255 choices"},
      {"parent missing", std::string(kHead) + "| `a` | node |  |  |  |\n"
                                              "| `b/c` | STR |  |  |  |\n", 3,
       "is not declared before it"},
      {"rows out of order", std::string(kHead) + "| `a` | node |  |  |  |\n"
                                                 "| `b` | node |  |  |  |\n"
                                                 "| `a/c` | STR |  |  |  |\n", 4,
       "not just before its children"},
      {"open block", std::string(kHead) + "| `a` | STR |  |  |  |\nblock 7\n"
                                          "| `b` | STR |  | 7 |  |\n", 3, "not closed"},
      {"end without block", std::string(kHead) + "| `a` | STR |  |  |  |\nend\n", 3,
       "without an open access block"},
      {"climbs out of a block", std::string(kHead) + "| `a` | node |  |  |  |\n"
                                                     "| `a/b` | STR |  |  |  |\nblock 7\n"
                                                     "| `a/c` | STR |  | 7 |  |\n"
                                                     "| `d` | STR |  | 7 |  |\nend\n", 6,
       "climbs out of the access block"},
      {"missing callee", std::string(kHead) + "| `a` | node |  |  |  |\n"
                                              "| `a` | subtree |  |  | Nobody |\n", 3,
       "no description of the declaration function Nobody"},
      {"recursion", std::string(kHead) + "| `a` | node |  |  |  |\n"
                                         "| `a` | subtree |  |  | F |\n", 3,
       "calls itself"},
      {"path too long", longPath, 2, "longer than 253 characters"},
      {"stated access differs", std::string(kHead) + "| `a` | STR |  | 7 |  |\n", 2,
       "states access 7 but the steps give the anchor's access"},
      {"blank access differs", std::string(kHead) + "access 7\n| `a` | STR |  |  |  |\n", 3,
       "a blank access means the anchor's access"},
      {"child of a shared node", std::string(kHead) + "access 7\n"
                                                      "| `a` | node |  | 7 |  |\n"
                                                      "access 1\n"
                                                      "| `a/b` | STR |  |  |  |\n", 5,
       "means 7 (its parent's), but the steps give 1"},
      {"derived without access row", std::string(kHead) + "| `v` | STR |  |  |  |\n"
                                                          "| `c` | derived |  |  | \"../v\" |\n"
                                                          "| `d` | STR |  |  |  |\n", 3,
       "followed by the access row"},
      {"lone access row", std::string(kHead) + "| `v` | access |  | 7 |  |\n", 2,
       "follows the derived row"},
      {"conflicting redeclaration", std::string(kHead) + "| `a` | STR |  |  |  |\n"
                                                         "| `a` | INT | \"0\" |  |  |\n", 3,
       "declared again with another type"},
      {"five columns", std::string(kHead) + "| `a` | STR |  |\n", 2, "five columns"},
      {"row before function", "| `a` | STR |  |  |  |\n", 1, "before the first"},
      {"unknown directive", std::string(kHead) + "descend\n", 2, "not a row"},
      {"bad source", "function F elsewhere\n", 1, "SOURCE one of"},
      {"note in the last column", std::string(kHead) + "| `a` | STR |  |  | a note |\n", 2,
       "only for the callee"},
      {"climbing name", std::string(kHead) + "| `a/../b` | STR |  |  |  |\n", 2, "bad path"},
   };
   for (auto &c : cases) {
      std::string file = Write("broken.def", c.text);
      std::string out;
      // Status 1 alone would prove little, since a Python script that dies of an uncaught
      // exception also exits with 1. The checks below therefore ask for the file, the line and the
      // reason as well.
      EXPECT_EQ(Run("--check-only --out " + dir + " " + file, &out), 1) << c.what;
      std::string want = file + ":" + std::to_string(c.line) + ": error: ";
      EXPECT_NE(out.find(want), std::string::npos) << c.what << ": " << out;
      EXPECT_NE(out.find(c.message), std::string::npos) << c.what << ": " << out;
   }
}

TEST_F(GenTest, DuplicateFunctionNamesTheFirstDescription)
{
   std::string a = Write("a.def", "function F vmdbSchema\n");
   std::string b = Write("b.def", "# again\nfunction F vmSchema\n");
   std::string out;
   EXPECT_EQ(Run("--check-only --out " + dir + " " + a + " " + b, &out), 1);
   EXPECT_NE(out.find(b + ":2: error: function F is already described at " + a + ":1"),
             std::string::npos) << out;
}

TEST_F(GenTest, TwoRunsWriteTheSameBytesAsTheBuild)
{
   // The wildcard is left for the shell in Run to expand, so both runs get the same files in the
   // same order.
   std::string defs = std::string(ZV_SOURCE_DIR) + "/lib/vmdbschema/defs/*.def";
   std::string args = "--source-root " + std::string(ZV_SOURCE_DIR) + " " + defs;
   std::string out;
   // The two runs write to separate directories, so the second cannot overwrite, or pick up, what
   // the first has written.
   ASSERT_EQ(Run("--out " + dir + "/one " + args, &out), 0) << out;
   ASSERT_EQ(Run("--out " + dir + "/two " + args, &out), 0) << out;
   for (const char *name : {"vmdbSchemaTables.cc", "vmdbSchemaTables.h"}) {
      std::string one = Slurp(dir + "/one/" + name);
      // Slurp gives an empty string for a missing file, and two missing files would compare equal.
      // This check keeps the comparisons below from passing on nothing.
      EXPECT_FALSE(one.empty());
      EXPECT_EQ(one, Slurp(dir + "/two/" + name)) << name;
      // Compares with the tables the build has generated, so a build directory with outdated
      // tables fails here even when the generator itself is consistent.
      EXPECT_EQ(one, Slurp(std::string(ZV_SCHEMA_TABLES) + "/" + name)) << name;
   }
}

} // namespace
