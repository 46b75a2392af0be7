// Connections between two real processes over a socket pair: the publisher runs in a
// child process with its own database and poll loop.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "vmdbCnxTestUtil.h"

namespace {

#define PSRC "vmdbCnx_test"

// /p/: what a publisher offers, writable by its subscribers.
VmdbError
DeclarePubSchema(VmdbDb *db)
{
   VmdbSchemaDeclState state;
   VmdbSchemaDeclState *s = &state;
   VmdbDeclState_Init(s, db, "/", VMDB_ACCESS_READ | VMDB_ACCESS_SET | VMDB_ACCESS_UNSET);
   VmdbDeclState_Node(s, PSRC, __LINE__, "p", VMDB_TYPE_NODE, nullptr);
   VmdbDeclState_Descend(s, PSRC, __LINE__);
   VmdbDeclState_Node(s, PSRC, __LINE__, "s", VMDB_TYPE_STR, nullptr);
   VmdbDeclState_Node(s, PSRC, __LINE__, "i", VMDB_TYPE_INT, "0");
   VmdbDeclState_Node(s, PSRC, __LINE__, "arr", VMDB_TYPE_NODE, nullptr);
   VmdbDeclState_Descend(s, PSRC, __LINE__);
   VmdbDeclState_Node(s, PSRC, __LINE__, "#", VMDB_TYPE_NODE, nullptr);
   VmdbDeclState_Descend(s, PSRC, __LINE__);
   VmdbDeclState_Node(s, PSRC, __LINE__, "name", VMDB_TYPE_STR, nullptr);
   VmdbDeclState_Ascend(s, PSRC, __LINE__);
   VmdbDeclState_Ascend(s, PSRC, __LINE__);
   VmdbDeclState_Node(s, PSRC, __LINE__, "cmd", VMDB_TYPE_NODE, nullptr);
   VmdbDeclState_Descend(s, PSRC, __LINE__);
   VmdbDeclState_Node(s, PSRC, __LINE__, "##", VMDB_TYPE_NODE, nullptr);
   VmdbDeclState_Descend(s, PSRC, __LINE__);
   VmdbDeclState_Node(s, PSRC, __LINE__, "op", VMDB_TYPE_STR, nullptr);
   VmdbDeclState_Ascend(s, PSRC, __LINE__);
   VmdbDeclState_Ascend(s, PSRC, __LINE__);
   VmdbDeclState_Node(s, PSRC, __LINE__, "ro", VMDB_TYPE_STR, nullptr);
   VmdbDeclState_Ascend(s, PSRC, __LINE__);
   return VmdbDeclState_Finish(s, PSRC, __LINE__);
}

// The publisher process: serves /p/ and answers what the subscriber writes there.
// "echo" in /p/s is answered with /p/i = 42; "quit" ends the process abruptly; exit 0
// once the connection record disappears (the subscriber went away).
[[noreturn]] void
PublisherMain(int fd)
{
   bool answered = false;
   ServePublisher(
      fd, 20, 5000, DeclarePubSchema,
      [](VmdbCtx *ctx) {
         Vmdb_Set(ctx, "/p/s", "hello");
         Vmdb_Set(ctx, "/p/arr/#1/name", "one");
         Vmdb_Set(ctx, "/p/ro", "fixed");
      },
      [&](VmdbDb *, VmdbCtx *ctx, const char *) {
         std::string s = GetStr(ctx, "/p/s");
         if (s == "quit") {
            _exit(0);
         }
         if (s == "echo" && !answered) {
            Vmdb_SetInt(ctx, "/p/i", 42);
            answered = true;
         }
      });
}

class CnxProcess : public PublisherProcessTest {
protected:
   void SetUp() override { ForkAndConnect(PublisherMain); }
   int ChildStatus()
   {
      int status = -1;
      waitpid(pid, &status, 0);
      pid = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
   }
   void Mount() { ASSERT_EQ("done", MountP(ctx, cnxPath)); }
};

TEST_F(CnxProcess, MirrorCommitsAndPeerExit)
{
   EXPECT_EQ("sub", GetStr(ctx, cnxPath + "type"));
   Mount();
   // The publisher's subtree with its schema and values appears in the mount.
   EXPECT_EQ("hello", GetStr(ctx, "/m/s"));
   EXPECT_EQ("one", GetStr(ctx, "/m/arr/#1/name"));
   EXPECT_EQ("/m/", GetStr(ctx, cnxPath + "type/sub/mountState/val/path/#1/local"));
   EXPECT_EQ("/p/", GetStr(ctx, cnxPath + "type/sub/mountState/val/path/#1/remote"));

   // A set in the mirror is a remote commit: it returns once the publisher's STATUS came.
   ASSERT_EQ(0, Vmdb_Set(ctx, "/m/s", "echo"));
   EXPECT_EQ("echo", GetStr(ctx, "/m/s"));
   // The publisher's own change travels back.
   ASSERT_TRUE(RunLoopUntil([&] { return GetStr(ctx, "/m/i") == "42"; }));

   // The peer dies mid-stream: the subscriber notes -14 and keeps its record.
   // (The commit's own pump may already see the end of the stream.)
   VmdbError quit = Vmdb_Set(ctx, "/m/s", "quit");
   EXPECT_TRUE(quit == 0 || quit == VMDB_E_PIPE_BROKEN) << quit;
   EXPECT_EQ(0, ChildStatus());
   ASSERT_TRUE(RunLoopUntil([&] { return GetStr(ctx, cnxPath + "lastError") == "-14"; }));
   EXPECT_EQ("sub", GetStr(ctx, cnxPath + "type"));
   EXPECT_EQ(VMDB_E_PIPE_BROKEN, Vmdb_Set(ctx, "/m/s", "late"));
}

TEST_F(CnxProcess, PublisherSeesSubscriberGo)
{
   Mount();
   // Closing our side: the publisher's record disappears and it exits 0.
   Vmdb_Disconnect(db, nullptr);
   EXPECT_EQ(0, ChildStatus());
}

} // namespace
