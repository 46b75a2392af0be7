// The reader of a host agent's VM list: well-formed lists in any split, and the lines a
// server must not get through (bad escapes, NUL, broken UTF-8, wrong counts, overlong
// lines and fields, lines after the end).
#include <gtest/gtest.h>

#include <string>

#include "cuiHostInventory.h"

namespace {

using R = cui::HostInventoryReader;

TEST(HostInventory, ReadsAListInOrderWhateverTheSplit)
{
   const std::string list = "vm /run/vm/a/a.kyrn Alpha%20VM poweredOn\r\n"
                            "vm /srv/b%25.kyrn B%C3%A9ta suspended\r\n"
                            "vm /c c poweredOff\r\n"
                            "end 3\r\n";
   for (size_t step = 1; step <= list.size(); step++) {
      R r;
      R::Result res = R::MORE;
      for (size_t i = 0; i < list.size(); i += step) {
         res = r.AddBytes(list.data() + i, std::min(step, list.size() - i));
      }
      ASSERT_EQ(res, R::DONE) << step << ": " << r.GetError();
      ASSERT_EQ(r.GetVMs().size(), 3u);
      EXPECT_EQ(r.GetVMs()[0].id, "/run/vm/a/a.kyrn");
      EXPECT_EQ(r.GetVMs()[0].name, "Alpha VM");
      EXPECT_EQ(r.GetVMs()[0].state, cui::HostVM::POWERED_ON);
      EXPECT_EQ(r.GetVMs()[1].id, "/srv/b%.kyrn");
      EXPECT_EQ(r.GetVMs()[1].name, "B\xc3\xa9ta");
      EXPECT_EQ(r.GetVMs()[1].state, cui::HostVM::SUSPENDED);
      EXPECT_EQ(r.GetVMs()[2].state, cui::HostVM::POWERED_OFF);
   }
}

TEST(HostInventory, AnEmptyListIsAList)
{
   R r;
   EXPECT_EQ(r.AddLine("end 0"), R::DONE);
   EXPECT_TRUE(r.GetVMs().empty());
}

TEST(HostInventory, RefusesWhatIsNotWellFormed)
{
   const struct {
      const char *lines;
      const char *why;
   } cases[] = {
      { "vm /a a poweredOn\nend 2\n", "count above the lines" },
      { "vm /a a poweredOn\nend 0\n", "count below the lines" },
      { "vm /a a running\nend 1\n", "unknown state" },
      { "vm /a%2 a poweredOn\nend 1\n", "short escape" },
      { "vm /a%zz a poweredOn\nend 1\n", "escape not hex" },
      { "vm /a%00b a poweredOn\nend 1\n", "NUL in the id" },
      { "vm /a %C3 poweredOn\nend 1\n", "cut UTF-8" },
      { "vm /a %C0%AF poweredOn\nend 1\n", "overlong UTF-8" },
      { "vm /a %ED%A0%80 poweredOn\nend 1\n", "surrogate" },
      { "vm /a  a poweredOn\nend 1\n", "empty field" },
      { "vm /a a poweredOn extra\nend 1\n", "extra field" },
      { "vm /a a\nend 1\n", "missing field" },
      { "end 1x\n", "count not a number" },
      { "end 9999999\n", "count too long" },
      { "end \n", "no count" },
      { "hello\n", "unknown line" },
      { "err no%20user\n", "the host's refusal" },
      { "end 0\nvm /a a poweredOn\n", "a line after the end" },
   };
   for (const auto &c : cases) {
      R r;
      std::string s = c.lines;
      R::Result res = r.AddBytes(s.data(), s.size());
      EXPECT_EQ(res, R::BAD) << c.why;
      EXPECT_FALSE(r.GetError().empty()) << c.why;
      EXPECT_TRUE(r.GetVMs().empty()) << c.why;
   }
}

TEST(HostInventory, BoundsLinesFieldsAndCount)
{
   R longLine;
   std::string line(R::kMaxLine + 10, 'x');
   EXPECT_EQ(longLine.AddBytes(line.data(), line.size()), R::BAD);

   R longField;
   std::string field = "vm /" + std::string(R::kMaxField, 'a') + " n poweredOn";
   EXPECT_EQ(longField.AddLine(field), R::BAD);

   R many;
   R::Result res = R::MORE;
   for (size_t i = 0; i <= R::kMaxVMs && res == R::MORE; i++) {
      res = many.AddLine("vm /v" + std::to_string(i) + " v poweredOff");
   }
   EXPECT_EQ(res, R::BAD);
   EXPECT_TRUE(many.GetVMs().empty());
}

TEST(HostInventory, TheHostsRefusalIsNamed)
{
   R r;
   EXPECT_EQ(r.AddLine("err no%20user"), R::BAD);
   EXPECT_NE(r.GetError().find("no user"), std::string::npos) << r.GetError();
}

} // namespace
