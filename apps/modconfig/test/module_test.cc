// The module tool's queries over the module list: selection by installer answer or
// required flag, the installed state asked of selected modules only, and pre-built
// objects deciding what has to be compiled.
#include <gtest/gtest.h>

#include "module.h"
#include "modconfRoot.h"

using namespace modconfTest;

namespace {

// Six modules cover the mixes of required flag, key and installer answer, and each test starts
// from this list, with none of them installed or pre-built.
class ModconfQueries : public Root {
protected:
   void SetUp() override
   {
      Root::SetUp();
      answers_["zsock"] = "yes";
      answers_["zmon"] = "no";
      // Upper case on purpose: the tests expect zlower to stay unselected, so only the exact
      // answer "yes" selects.
      answers_["zlower"] = "YES";
      WriteAnswers();
      ASSERT_TRUE(Open());
      list_ = root_ + "/libdir/modules/modules.xml";
      WriteFile(list_,
         "<modules>"
         "<module name=\"zci\" required=\"true\" description=\"Communication\"/>"
         "<module name=\"zsock\" required=\"false\" key=\"zsock\" description=\"Sockets\"/>"
         "<module name=\"zmon\" required=\"true\" key=\"zmon\" description=\"Monitor\"/>"
         "<module name=\"zlower\" required=\"false\" key=\"zlower\" description=\"L\"/>"
         "<module name=\"znokey\" required=\"false\" key=\"unanswered\" description=\"N\"/>"
         "<module name=\"zopt\" required=\"false\" description=\"Optional\"/>"
         "</modules>");
   }

   // Keeps the list's order, so comparisons with the result check order as well as content.
   static std::vector<std::string> Names(const modconfig::ModuleList &l)
   {
      std::vector<std::string> out;
      for (const auto &m : l) {
         out.push_back(m.GetName());
      }
      return out;
   }

   // May be called for several modules in one test: they share one set, the properties are
   // rewritten with the same values, and each call adds one object. A failed ASSERT in here ends
   // this helper only, not the calling test.
   void Prebuilt(const std::string &name)
   {
      std::string dir = LibDir() + "/modules/binary/set/objects";
      ASSERT_TRUE(Sh("mkdir -p " + Quote(dir)));
      WriteFile(LibDir() + "/modules/binary/set/properties",
                "UtsRelease " + release_ + "\nSMP " + (smp_ ? "yes" : "no") + "\n");
      WriteFile(dir + "/" + name + ".o", "object");
   }

   std::string list_;
};

TEST_F(ModconfQueries, SelectionAndInstalledState)
{
   modconfig::ModuleList mods;
   ASSERT_TRUE(modconfig::LoadModuleList(mods, list_));
   ASSERT_EQ(mods.size(), 6u);
   EXPECT_EQ(mods.front().GetDescription(), "Communication");

   std::vector<std::string> selected;
   for (const auto &m : mods) {
      if (m.IsSelected()) {
         selected.push_back(m.GetName());
      }
   }
   // An answer outranks the required flag: zmon is required but answered "no", so it is out, while
   // zsock is optional but answered "yes", so it is in. With no key the flag decides, which takes
   // zci and drops zopt. znokey has a key without an answer and is not required, so it is out too.
   EXPECT_EQ(selected, (std::vector<std::string>{"zci", "zsock"}));

   EXPECT_EQ(Names(modconfig::GetMissingModules(mods)),
             (std::vector<std::string>{"zci", "zsock"}));
   // Only the selected modules were asked about.
   EXPECT_EQ(Events(), "modinfo zci\nmodinfo zsock\n");

   // An installed module is not missing; the next query sees it without caching.
   ASSERT_TRUE(Sh("mkdir -p " + Quote(MiscDir())));
   WriteFile(MiscDir() + "/zci.o", "x");
   EXPECT_EQ(Names(modconfig::GetMissingModules(mods)), (std::vector<std::string>{"zsock"}));
   // zsock gets no object file; being listed as loaded is enough to count as installed.
   WriteFile(root_ + "/proc/modules", "zsock 4096 0 - Live 0x0\n");
   EXPECT_FALSE(modconfig::HasMissingModules(mods));
   // No pre-built object exists here, yet the answer is true, because with nothing missing there
   // is nothing left to compile.
   EXPECT_TRUE(modconfig::AllModulesPrebuilt(mods));
}

TEST_F(ModconfQueries, PrebuiltDecidesWhatToCompile)
{
   modconfig::ModuleList mods;
   ASSERT_TRUE(modconfig::LoadModuleList(mods, list_));
   EXPECT_EQ(Names(modconfig::GetModulesToBuild(mods)),
             (std::vector<std::string>{"zci", "zsock"}));
   EXPECT_FALSE(modconfig::AllModulesPrebuilt(mods));
   Prebuilt("zsock");
   // The set now holds an object for zsock only, so zci alone remains to be compiled.
   EXPECT_EQ(Names(modconfig::GetModulesToBuild(mods)), (std::vector<std::string>{"zci"}));
   Prebuilt("zci");
   EXPECT_TRUE(modconfig::GetModulesToBuild(mods).empty());
   EXPECT_TRUE(modconfig::AllModulesPrebuilt(mods));
   // A pre-built object spares the compile but does not install the module, so both are still
   // missing.
   EXPECT_TRUE(modconfig::HasMissingModules(mods));

   modconfig::ModuleList none;
   EXPECT_FALSE(modconfig::HasMissingModules(none));
   EXPECT_TRUE(modconfig::AllModulesPrebuilt(none));
}

TEST_F(ModconfQueries, ListWithoutModulesLeavesTheListAlone)
{
   modconfig::ModuleList mods;
   // Required and without a key, so the entry is selected, which the last check relies on.
   mods.emplace_back("kept", "Kept", "", true);
   WriteFile(list_, "<modules><other/></modules>");
   // Well-formed XML that holds no module element is a failure, the same as a file that does not
   // exist.
   EXPECT_FALSE(modconfig::LoadModuleList(mods, list_));
   EXPECT_FALSE(modconfig::LoadModuleList(mods, root_ + "/missing.xml"));
   // Neither failed load may clear or extend the caller's list.
   ASSERT_EQ(mods.size(), 1u);
   EXPECT_EQ(mods.front().GetName(), "kept");
   EXPECT_TRUE(mods.front().IsSelected());
}

} // namespace
