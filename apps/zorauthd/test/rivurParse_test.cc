// The command parser on its own: what each command turns into, and what it refuses
// before any lock, connect or file is touched (the end-to-end tests in tests/rivur run
// the same commands against the daemon and the stand-in VM process).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rivurCommand.h"

namespace {

TEST(RivurParse, Requests)
{
   struct Row {
      const char *line;
      const char *ticket;
      RivurRequest::Kind kind;
      const char *path;
      const char *socket;
      std::vector<std::string> extra;
      bool mayStart, handOff, debug, hasArgv;
   };
   const Row rows[] = {
      { "connect /vm/a.kyrn mks", "", RivurRequest::CONNECT, "/vm/a.kyrn", "mks", {}, true, true,
        false, false },
      // The path keeps its blanks: the socket name follows the last one.
      { "CONNECT /vm/my vm.kyrn control", "", RivurRequest::CONNECT, "/vm/my vm.kyrn", "control",
        {}, true, true, false, false },
      { "connect_nostart /vm/a.kyrn control", "", RivurRequest::CONNECT, "/vm/a.kyrn", "control",
        {}, false, true, false, false },
      { "connect_argv -s%20x  -v /vm/a%20b.kyrn control", "", RivurRequest::CONNECT,
        "/vm/a b.kyrn", "control", { "-s x", "-v" }, true, true, false, true },
      { "connect_debug_argv /vm/a.kyrn mks", "/vm/a.kyrn", RivurRequest::CONNECT, "/vm/a.kyrn",
        "mks", {}, true, true, true, true },
      // An escape that is not one stays as it is.
      { "connect_argv %zz%4 /vm/a.kyrn mks", "", RivurRequest::CONNECT, "/vm/a.kyrn", "mks",
        { "%zz%4" }, true, true, false, true },
      { "start /vm/a.kyrn", "/vm/a.kyrn", RivurRequest::START, "/vm/a.kyrn", "servercontrol", {},
        true, false, false, false },
      { "startdebug /vm/a.kyrn", "", RivurRequest::START, "/vm/a.kyrn", "servercontrol", {}, true,
        false, true, false },
      { "global ze-zadssl", "", RivurRequest::GLOBAL, "", "ze-zadssl", {}, true, true, false,
        false },
      { "connect_kelpa kelpa-vmdb", "", RivurRequest::KELPA, "", "kelpa-vmdb", {}, false, true,
        false, false },
      { "quitting time", "/vm/a.kyrn", RivurRequest::QUIT, "", "", {}, false, true, false, false },
   };
   for (const Row &r : rows) {
      RivurRequest req;
      RivurRefusal refusal;
      ASSERT_TRUE(ZorRivurParseCommand(r.line, r.ticket, &req, &refusal))
         << r.line << ": " << refusal.reply;
      EXPECT_EQ(r.kind, req.kind) << r.line;
      EXPECT_EQ(r.path, req.path) << r.line;
      EXPECT_EQ(r.socket, req.socket) << r.line;
      EXPECT_EQ(r.extra, req.extraArgs) << r.line;
      EXPECT_EQ(r.mayStart, req.mayStart) << r.line;
      EXPECT_EQ(r.handOff, req.handOff) << r.line;
      EXPECT_EQ(r.debug, req.debug) << r.line;
      EXPECT_EQ(r.hasArgv, req.hasArgv) << r.line;
   }
}

TEST(RivurParse, Refusals)
{
   const std::string n62(62, 'n');
   const std::string n63(63, 'n');
   struct Row {
      std::string line;
      const char *ticket;
      int code;
      std::string reply;
      std::string badName;
   };
   const Row rows[] = {
      { "connect /vm/a.kyrn", "", 501, "Invalid arguments to 'connect /vm/a.kyrn'", "" },
      { "connect /vm/a.kyrn ", "", 501, "Invalid arguments to 'connect /vm/a.kyrn '", " " },
      { "connect /vm/a.kyrn " + n63, "", 501, "Invalid arguments to 'connect /vm/a.kyrn " + n63 +
        "'", n63 },
      { "connect /vm/a.kyrn ../../x", "", 501, "Invalid arguments to 'connect /vm/a.kyrn ../../x'",
        "../../x" },
      { "connect /vm/a.kyrn .mks", "", 501, "Invalid arguments to 'connect /vm/a.kyrn .mks'", ".mks" },
      { "connect /vm/a.kyrn mks\x01", "", 501, "Invalid arguments to 'connect /vm/a.kyrn mks\x01'",
        "mks\x01" },
      // The socket name unescaped must keep the rules too.
      { "connect_argv /vm/a.kyrn mks%2f..%2f..%2fx", "", 501,
        "Invalid arguments to 'connect_argv /vm/a.kyrn mks%2f..%2f..%2fx'", "mks/../../x" },
      { "connect_argv -a%00b /vm/a.kyrn mks", "", 501,
        "Invalid arguments to 'connect_argv -a%00b /vm/a.kyrn mks'", "" },
      { "connect_argv /vm/a.kyrn%00.evil mks", "", 501,
        "Invalid arguments to 'connect_argv /vm/a.kyrn%00.evil mks'", "" },
      { "connect_argv /vm/a.kyrn", "", 501, "Invalid arguments to 'connect_argv /vm/a.kyrn'", "" },
      // Under a ticket: the reply of connect quotes the line cut before the socket name.
      { "connect /vm/b.kyrn mks", "/vm/a.kyrn", 501,
        "Command 'connect /vm/b.kyrn' not authorized for specified VM", "" },
      { "connect /vm/./a.kyrn mks", "/vm/a.kyrn", 501,
        "Command 'connect /vm/./a.kyrn' not authorized for specified VM", "" },
      { "connect_argv %2fvm%2fb.kyrn mks", "/vm/a.kyrn", 501,
        "Command 'connect_argv %2fvm%2fb.kyrn mks' not authorized for specified VM", "" },
      { "start /vm/b.kyrn", "/vm/a.kyrn", 501,
        "Command 'start /vm/b.kyrn' not authorized for specified VM", "" },
      { "global ze-zad", "/vm/a.kyrn", 501,
        "Command 'global ze-zad' not authorized for hostd contact", "" },
      { "connect_kelpa x", "/vm/a.kyrn", 501,
        "Command 'connect_kelpa x' not authorized for kelpa contact", "" },
      { "global mks", "", 501, "Global command mks to non-host agent targets not supported", "" },
      { "global ze-zad/../x", "", 501, "Invalid arguments to 'global ze-zad/../x'", "ze-zad/../x" },
      { "connect_kelpa ", "", 501, "Invalid arguments to 'connect_kelpa '", "" },
      { "connectx /vm/a.kyrn mks", "", 500, "Unknown command 'connectx /vm/a.kyrn mks'", "" },
      { "", "", 500, "Unknown command ''", "" },
   };
   for (const Row &r : rows) {
      RivurRequest req;
      RivurRefusal refusal;
      EXPECT_FALSE(ZorRivurParseCommand(r.line.c_str(), r.ticket, &req, &refusal)) << r.line;
      EXPECT_EQ(r.code, refusal.code) << r.line;
      EXPECT_EQ(r.reply, refusal.reply) << r.line;
      EXPECT_EQ(r.badName, refusal.badName) << r.line;
   }
   RivurRequest req;
   RivurRefusal refusal;
   EXPECT_TRUE(ZorRivurParseCommand(("connect /vm/a.kyrn " + n62).c_str(), "", &req, &refusal));
}

TEST(RivurParse, SocketTable)
{
   struct Row {
      const char *name;
      bool known, runningSet, mayStart;
      const char *kind;
   };
   const Row rows[] = {
      { "mks", true, true, false, "remote console" },
      { "mks-fd", true, true, false, "remote console" },
      { "control", true, true, true, "scripting interface" },
      { "kyrn-vmdb", true, true, true, "remote console" },
      { "servercontrol", true, false, false, "scripting interface" },
      { "zkauthd-control", true, false, false, "remote console" },
      { "Control", false, false, false, "remote console" },
      { "mksx", false, false, false, "remote console" },
   };
   for (const Row &r : rows) {
      const RivurSocketInfo *info = ZorRivurSocketLookup(r.name);
      ASSERT_EQ(r.known, info != nullptr) << r.name;
      if (info != nullptr) {
         EXPECT_EQ(r.runningSet, info->runningSet) << r.name;
         EXPECT_EQ(r.mayStart, info->mayStart) << r.name;
      }
      EXPECT_STREQ(r.kind, ZorRivurClientKind(r.name)) << r.name;
   }
}

} // namespace
