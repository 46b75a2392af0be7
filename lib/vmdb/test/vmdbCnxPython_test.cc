// Our connections against an independent peer in python (test/vmdbpeer.py), in both
// roles: the python publisher checks the worked commit example byte for byte.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "vmdbCnxTestUtil.h"

namespace {

#define PSRC "vmdbCnxPython_test"

// Init, Node and Descend move a cursor down the tree, and the two Ascends bring it back to the
// root before Finish. The result is two strings, /p/cfg/name and /p/cfg/nameOld.
VmdbError
DeclareCfgSchema(VmdbDb *db)
{
   VmdbSchemaDeclState state;
   VmdbSchemaDeclState *s = &state;
   VmdbDeclState_Init(s, db, "/", VMDB_ACCESS_READ | VMDB_ACCESS_SET | VMDB_ACCESS_UNSET);
   VmdbDeclState_Node(s, PSRC, __LINE__, "p", VMDB_TYPE_NODE, nullptr);
   VmdbDeclState_Descend(s, PSRC, __LINE__);
   VmdbDeclState_Node(s, PSRC, __LINE__, "cfg", VMDB_TYPE_NODE, nullptr);
   VmdbDeclState_Descend(s, PSRC, __LINE__);
   VmdbDeclState_Node(s, PSRC, __LINE__, "name", VMDB_TYPE_STR, nullptr);
   VmdbDeclState_Node(s, PSRC, __LINE__, "nameOld", VMDB_TYPE_STR, nullptr);
   VmdbDeclState_Ascend(s, PSRC, __LINE__);
   VmdbDeclState_Ascend(s, PSRC, __LINE__);
   return VmdbDeclState_Finish(s, PSRC, __LINE__);
}

class PythonPeer : public testing::Test {
protected:
   void SetUp() override
   {
      if (access("/usr/bin/python3", X_OK) != 0) {
         GTEST_SKIP() << "python3 is not installed";
      }
      Poll_InitSimple();
      ASSERT_EQ(Vmdb_AllocDb(&db), 0);
      ASSERT_EQ(Vmdb_AllocCtx(db, &ctx), 0);
   }
   void TearDown() override
   {
      // A skipped SetUp still gets a TearDown. ctx is then null, and neither the poll loop nor the
      // database exists to be taken down.
      if (ctx != nullptr) {
         Vmdb_FreeCtx(ctx);
         Vmdb_Disconnect(db, nullptr);
         Vmdb_ReleaseDb(db);
         Poll_Exit();
      }
      // Must stay guarded: kill with pid -1 would signal every process we may signal.
      if (pid > 0) {
         kill(pid, SIGKILL);
         waitpid(pid, nullptr, 0);
      }
   }
   // Starts the peer in a role; returns our end of the socket pair.
   int Start(const char *role)
   {
      int sp[2];
      EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sp));
      pid = fork();
      if (pid == 0) {
         close(sp[0]);
         // The alarm survives exec, so a stuck peer dies after 20 seconds even if this process is
         // gone.
         alarm(20);
         std::string fd = std::to_string(sp[1]);
         execl("/usr/bin/python3", "python3", ZV_TEST_DIR "/test/vmdbpeer.py", role,
               fd.c_str(), (char *)nullptr);
         // Reached only when exec fails. _exit keeps the child from running the exit handlers and
         // flushing the stdio buffers it inherited from the test.
         _exit(127);
      }
      // With our copy left open, the peer's exit would not show as end of file on sp[0].
      close(sp[1]);
      return sp[0];
   }
   int PeerStatus()
   {
      int status = -1;
      // Waits without blocking, because our side of the connection moves only while this loop
      // turns. 1000 turns of up to 10 ms bound it to about 10 seconds.
      for (int i = 0; i < 1000; i++) {
         if (waitpid(pid, &status, WNOHANG) == pid) {
            // Already reaped, so TearDown must not signal a number the system may reuse.
            pid = -1;
            // A death by signal is kept apart from small exit codes: SIGALRM (14) gives 114.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
         }
         Poll_LoopTimeout(FALSE, nullptr, POLL_CLASS_MAIN, 10000);
      }
      return -1;
   }
   VmdbError Connect(int mode, int fd)
   {
      VmdbPipe *pipe = VmdbPipe_CreateOnFds(fd, fd);
      char path[VMDB_PATH_SIZE];
      VmdbError err = Vmdb_ConnectOnPipe(db, mode, pipe, &poll, path);
      pipe->Release(pipe);
      cnxPath = path;
      return err;
   }

   pid_t pid = -1;
   SimplePoll poll;
   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;
   std::string cnxPath;
};

TEST_F(PythonPeer, OurSubscriberSendsTheWorkedExample)
{
   ASSERT_EQ(0, Connect(VMDB_CNX_SUBSCRIBER, Start("publisher")));
   std::string req;
   ASSERT_EQ(0, RequestMount(ctx, cnxPath, "/m/", "/p/", true, true, &req));
   ASSERT_TRUE(RunLoopUntil([&] { return GetStr(ctx, req + "status") != "<unset>"; }));
   ASSERT_EQ("done", GetStr(ctx, req + "status"));
   EXPECT_EQ("old", GetStr(ctx, "/m/cfg/nameOld"));

   // Both changes belong to one transaction, so they go out together as a single commit.
   ASSERT_EQ(0, Vmdb_BeginTransaction(ctx));
   ASSERT_EQ(0, Vmdb_Unset(ctx, "/m/cfg/nameOld"));
   ASSERT_EQ(0, Vmdb_Set(ctx, "/m/cfg/name", "x"));
   ASSERT_EQ(0, Vmdb_EndTransaction(ctx, TRUE));
   EXPECT_EQ("x", GetStr(ctx, "/m/cfg/name"));
   EXPECT_EQ("<unset>", GetStr(ctx, "/m/cfg/nameOld"));
   Vmdb_Disconnect(db, nullptr);
   EXPECT_EQ(0, PeerStatus());
}

TEST_F(PythonPeer, OurPublisherServesAPythonSubscriber)
{
   ASSERT_EQ(0, DeclareCfgSchema(db));
   ASSERT_EQ(0, Vmdb_Set(ctx, "/p/cfg/nameOld", "old"));
   ASSERT_EQ(0, Connect(VMDB_CNX_PUBLISHER, Start("subscriber")));
   // This wait also runs the loop that serves the subscriber. "py" is never set here, so it can
   // only come from the peer's commit.
   EXPECT_EQ(0, PeerStatus());
   EXPECT_EQ("py", GetStr(ctx, "/p/cfg/name"));
   EXPECT_EQ("<unset>", GetStr(ctx, "/p/cfg/nameOld"));
}

} // namespace
