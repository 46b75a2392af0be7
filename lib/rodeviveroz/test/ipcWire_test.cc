// The GUI-daemon wire form: exact bytes of messages, round trips of hostile texts, the
// refusals of malformed lines, and the line reader's bound on what a peer can make it hold.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cuiIpcWire.h"

using namespace cui::ipc;
using namespace cui::ipc::wire;

namespace {

Message
Make(Kind k, uint32_t id, std::string word, std::deque<std::string> args)
{
   Message m;
   m.kind = k;
   m.id = id;
   m.word = std::move(word);
   m.args = std::move(args);
   return m;
}

std::string
Line(const Message &m)
{
   std::string s;
   EXPECT_TRUE(Encode(m, &s));
   return s;
}

} // namespace

TEST(IpcWire, MessagesHaveTheirExactBytes)
{
   struct {
      Message m;
      const char *bytes;
   } cases[] = {
      {Make(Kind::Command, 0, KCC_Log, {"100% %n %s"}), "C\tKCC_Log\t100%25 %25n %25s\n"},
      {Make(Kind::Request, 7, KCC_Minimize, {}), "Q7\tKCC_Minimize\n"},
      {Make(Kind::Reply, 8, "", {}), "A8\n"},
      {Make(Kind::Reply, 8, "", {""}), "A8\t\n"},
      {Make(Kind::Request, 4294967295u, BC_FinishVMOpened, {"/vm dir/a\tb\n.kyrn", BC_Arg_Window}),
       "Q4294967295\tBC_FinishVMOpened\t/vm dir/a%09b%0A.kyrn\tBC_Arg_Window\n"},
      {Make(Kind::Command, 0, BC_VMClosed, {"\x01\x1f\x7f\xc3\xa9"}), "C\tBC_VMClosed\t%01%1F\x7f\xc3\xa9\n"},
   };
   for (auto &c : cases) {
      std::string line = Line(c.m);
      EXPECT_EQ(line, c.bytes);
      Message back;
      ASSERT_EQ(DecodeError::None, Decode(std::string_view(line).substr(0, line.size() - 1), &back))
         << c.bytes;
      EXPECT_EQ(back.kind, c.m.kind);
      EXPECT_EQ(back.id, c.m.id);
      EXPECT_EQ(back.word, c.m.word);
      EXPECT_EQ(back.args, c.m.args);
   }
}

TEST(IpcWire, EveryByteValueSurvivesARoundTrip)
{
   std::string all;
   for (int i = 0; i < 256; i++) {
      all.push_back(static_cast<char>(i));
   }
   Message m = Make(Kind::Request, 3, "W%\t", {all, "", all + all});
   std::string line = Line(m);
   EXPECT_EQ(line.find('\n'), line.size() - 1);
   Message back;
   ASSERT_EQ(DecodeError::None, Decode(std::string_view(line).substr(0, line.size() - 1), &back));
   EXPECT_EQ(back.word, m.word);
   EXPECT_EQ(back.args, m.args);
}

TEST(IpcWire, MalformedLinesAreRefusedWithTheirReason)
{
   struct {
      std::string line;
      DecodeError e;
   } cases[] = {
      {"", DecodeError::Empty},
      {"X\tW", DecodeError::BadKind},
      {"c\tW", DecodeError::BadKind},
      {"\tW", DecodeError::BadKind},
      {"Q\tW", DecodeError::BadId},
      {"Q01\tW", DecodeError::BadId},
      {"Q-1\tW", DecodeError::BadId},
      {"A4294967296", DecodeError::BadId},
      {"Q12345678901\tW", DecodeError::BadId},
      {"C", DecodeError::NoWord},
      {"C\t", DecodeError::NoWord},
      {"Q5\t\targ", DecodeError::NoWord},
      {"C\tW\tbad%2", DecodeError::BadEscape},
      {"C\tW\tbad%", DecodeError::BadEscape},
      {"C\tW\t%41", DecodeError::BadEscape},     // 'A' needs no escape: not canonical
      {"C\tW\t%0a", DecodeError::BadEscape},     // lower-case hex
      {"C\tW\t%G0", DecodeError::BadEscape},
      {std::string("C\tW\tra\x01w"), DecodeError::RawControl},
      {std::string("C\tW\r"), DecodeError::RawControl},
      {"C\tW\t" + std::string(kMaxLine, 'x'), DecodeError::TooLong},
   };
   for (auto &c : cases) {
      Message m;
      EXPECT_EQ(c.e, Decode(c.line, &m)) << c.line.substr(0, 40);
      EXPECT_STRNE("unknown error", DecodeErrorText(c.e));
   }
   Message ok;
   EXPECT_EQ(DecodeError::None, Decode("C\tW\t" + std::string(kMaxLine - 4, 'x'), &ok));
}

TEST(IpcWire, EncodeRefusesWhatThePeerWouldRefuse)
{
   std::string out = "untouched";
   EXPECT_FALSE(Encode(Make(Kind::Command, 0, "", {"a"}), &out));
   EXPECT_FALSE(Encode(Make(Kind::Command, 0, "W", {std::string(kMaxLine, 'x')}), &out));
   // Escapes count: a third of the limit in '%' is three times as long on the wire.
   EXPECT_FALSE(Encode(Make(Kind::Command, 0, "W", {std::string(kMaxLine / 3 + 1, '%')}), &out));
   EXPECT_EQ(out, "untouched");
   EXPECT_TRUE(Encode(Make(Kind::Command, 0, "W", {std::string(kMaxLine / 3 - 4, '%')}), &out));
}

TEST(IpcWire, TheLineReaderSplitsAnyChunkingAndDropsOverlongLines)
{
   std::string stream = "C\tKCC_Log\ta\nQ1\tBC_Switch\tBC_Arg_Forward\tBC_Arg_Window\n";
   std::string big = "C\tW\t" + std::string(kMaxLine + 10, 'x') + "\n";
   std::string all = stream + big + "A1\n" + big.substr(0, 100);
   for (size_t chunk : {size_t(1), size_t(3), size_t(4096), all.size()}) {
      LineReader r;
      std::vector<std::string> lines;
      int overflows = 0;
      size_t most = 0;
      for (size_t i = 0; i < all.size(); i += chunk) {
         size_t n = std::min(chunk, all.size() - i);
         r.Feed(all.data() + i, n, [&](std::string_view l) { lines.emplace_back(l); },
                [&] { overflows++; });
         most = std::max(most, r.Pending());
      }
      ASSERT_EQ(lines.size(), 3u) << chunk;
      EXPECT_EQ(lines[0], "C\tKCC_Log\ta");
      EXPECT_EQ(lines[2], "A1");
      EXPECT_EQ(overflows, 1) << chunk;
      EXPECT_LE(most, kMaxLine);
      EXPECT_EQ(r.Pending(), 100u);   // the unfinished last line waits for its end
   }
}
