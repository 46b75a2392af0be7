// Both peers of a connection sending messages far larger than the socket can hold, at the
// same moment: the subscriber queues remote commits of large values while the publisher
// changes large values of its own, over a socket pair whose buffers hold a few KiB. Each
// side's send only finishes when the other side reads, so a side waiting on a full socket
// has to keep taking in what arrives, even with a whole message of the peer's already in
// hand. The publisher runs in a child process.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "vmdbCnxTestUtil.h"

namespace {

#define BSRC "vmdbCnxBulk_test"

const int kValues = 4;
const size_t kValueSize = 256 * 1024;

// Distinct large values: who wrote it, which one, and filler.
std::string
BigValue(char who, int i)
{
   std::string v(kValueSize, (char)('a' + i % 26));
   v[0] = who;
   return v;
}

// The whole value at path ("<unset>" or "<error>" when there is none).
std::string
GetBig(VmdbCtx *ctx, const char *path)
{
   std::vector<char> buf(kValueSize + 16);
   VmdbError err = Vmdb_Get(ctx, path, buf.data(), (int32)buf.size());
   if (err < 0) {
      return "<error>";
   }
   return err == 1 ? "<unset>" : std::string(buf.data());
}

// /p/: "go" starts the publisher's own changes, "big" holds them, "sub" what the
// subscriber commits; /q/x: a second subtree to mount.
VmdbError
DeclareBulkSchema(VmdbDb *db)
{
   VmdbSchemaDeclState st;
   VmdbDeclState_Init(&st, db, "/", VMDB_ACCESS_READ | VMDB_ACCESS_SET | VMDB_ACCESS_UNSET);
   VmdbDeclState_Node(&st, BSRC, __LINE__, "p", VMDB_TYPE_NODE, nullptr);
   VmdbDeclState_Descend(&st, BSRC, __LINE__);
   VmdbDeclState_Node(&st, BSRC, __LINE__, "go", VMDB_TYPE_STR, nullptr);
   VmdbDeclState_Node(&st, BSRC, __LINE__, "big", VMDB_TYPE_STR, nullptr);
   VmdbDeclState_Node(&st, BSRC, __LINE__, "sub", VMDB_TYPE_STR, nullptr);
   VmdbDeclState_Ascend(&st, BSRC, __LINE__);
   VmdbDeclState_Node(&st, BSRC, __LINE__, "q", VMDB_TYPE_NODE, nullptr);
   VmdbDeclState_Descend(&st, BSRC, __LINE__);
   VmdbDeclState_Node(&st, BSRC, __LINE__, "x", VMDB_TYPE_STR, "q");
   VmdbDeclState_Ascend(&st, BSRC, __LINE__);
   return VmdbDeclState_Finish(&st, BSRC, __LINE__);
}

// Once "go" arrives, sets /p/big to count large values, one per turn of the poll loop,
// so the changes leave as a stream of messages; exits 0 when the subscriber goes.
[[noreturn]] void
BulkPublisherMain(int fd, int count)
{
   int next = -1;
   ServePublisher(
      fd, 60, 2000, DeclareBulkSchema, [](VmdbCtx *) {},   // 60: a wedged pair must not
                                                             // outlive the test
      [&](VmdbDb *, VmdbCtx *ctx, const char *) {
         if (next < 0 && GetStr(ctx, "/p/go") == "go") {
            next = 0;
         }
         if (next >= 0 && next < count) {
            if (Vmdb_Set(ctx, "/p/big", BigValue('P', next).c_str()) != 0) {
               _exit(12);
            }
            next++;
         }
      });
}

// Mounts /m/ (and /n/ when asked), has the publisher stream `theirs` large values, and
// queues kValues large commits of our own. With unmountFirst the unmounting of /n/ goes
// out into the publisher's stream just before them: two messages of ours in a row, the
// first of which the publisher takes in whole while its own send still waits for room.
void
RunBulk(int theirs, bool unmountFirst)
{
   Poll_InitSimple();
   int sp[2];
   ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sp));
   ShrinkBuffers(sp[0]);
   ShrinkBuffers(sp[1]);
   pid_t pid = fork();
   ASSERT_GE(pid, 0);
   if (pid == 0) {
      close(sp[0]);
      BulkPublisherMain(sp[1], theirs);
   }
   close(sp[1]);
   alarm(60);   // the safety bound: a deadlock ends the program instead of hanging CI

   SimplePoll poll;
   VmdbDb *db;
   VmdbCtx *ctx;
   ASSERT_EQ(0, Vmdb_AllocDb(&db));
   ASSERT_EQ(0, Vmdb_AllocCtx(db, &ctx));
   char path[VMDB_PATH_SIZE];
   VmdbPipe *pipe = VmdbPipe_CreateOnFds(sp[0], sp[0]);
   ASSERT_EQ(0, Vmdb_ConnectOnPipe(db, VMDB_CNX_SUBSCRIBER, pipe, &poll, path));
   pipe->Release(pipe);
   std::string cnxPath = path;
   auto mount = [&](const char *local, const char *remote, bool present) {
      std::string req;
      ASSERT_EQ(0, RequestMount(ctx, cnxPath, local, remote, present, true, &req));
      ASSERT_TRUE(RunLoopUntil([&] { return GetStr(ctx, req + "status") != "<unset>"; }));
      ASSERT_EQ("done", GetStr(ctx, req + "status"));
   };
   mount("/m/", "/p/", true);
   if (unmountFirst) {
      mount("/n/", "/q/", true);
   }

   ASSERT_EQ(0, Vmdb_Set(ctx, "/m/go", "go"));
   if (unmountFirst) {
      // Into the publisher's stream: the END is small and leaves at once.
      ASSERT_TRUE(RunLoopUntil([&] { return GetBig(ctx, "/m/big")[0] == 'P'; }, 20000));
      mount("/n/", "/q/", false);
   }
   for (int i = 0; i < kValues; i++) {
      ASSERT_EQ(0, Vmdb_SetAsync(ctx, "/m/sub", BigValue('S', i).c_str()));
   }
   const std::string lastOurs = BigValue('S', kValues - 1);
   const std::string lastTheirs = BigValue('P', theirs - 1);
   bool done = RunLoopUntil(
      [&] { return GetBig(ctx, "/m/big") == lastTheirs && GetBig(ctx, "/m/sub") == lastOurs; },
      30000);
   EXPECT_TRUE(done) << "big values did not cross: /m/big "
                     << GetBig(ctx, "/m/big").substr(0, 2) << ", /m/sub "
                     << GetBig(ctx, "/m/sub").substr(0, 2) << ", lastError "
                     << GetStr(ctx, cnxPath + "lastError");
   EXPECT_EQ("<unset>", GetStr(ctx, cnxPath + "lastError"));

   Vmdb_FreeCtx(ctx);
   Vmdb_Disconnect(db, nullptr);
   Vmdb_ReleaseDb(db);
   Poll_Exit();
   int status = -1;
   waitpid(pid, &status, 0);
   alarm(0);
   EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(CnxBulk, BothSidesSendLargeMessagesAtOnce)
{
   RunBulk(kValues, false);
}

TEST(CnxBulk, LargeCommitRightAfterAnUnmountWhileThePublisherStreams)
{
   RunBulk(16, true);
}

} // namespace
