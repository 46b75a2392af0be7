// The VM tree between two processes over a socket pair, as the remote console shares it
// with its parent UI: the child declares the whole tree, fills /vm/#1/ and publishes
// it; this process mounts the entry and works on the mirror. The access values of the
// declared nodes decide which of the mirror's commits the publisher takes, and a new
// request element reads its unset value through the subtree it was derived from, on
// both sides of the connection.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "../../vmdb/test/vmdbCnxTestUtil.h"
#include "vmSchema.h"
#include "vmdbArray.h"

namespace {

const char kEntry[] = "/vm/#1/";

// The value at path even when it is unset (then read through default or derivation),
// with the get's result.
std::pair<VmdbError, std::string>
GetThrough(VmdbCtx *ctx, const std::string &path)
{
   char buf[1024] = "";
   VmdbError err = Vmdb_Get(ctx, path.c_str(), buf, sizeof buf);
   return {err, err < 0 ? "" : buf};
}

// Exit codes of the publisher besides 0 (the subscriber left, nothing went wrong).
enum {
   kExitDeclare = 10,
   kExitConnect = 11,
   kExitTookRefused = 12,   // the forbidden set reached the publisher's tree
};

/*
 * The publisher: the remote console's side. It answers what the subscriber changes:
 * the busy operation's cancel request is acknowledged in busy/text, and the first
 * request for a new execution state is answered with that request's value as it reads
 * here (unset, so through the derivation) in busy/op. Both answer nodes have access 1,
 * so the answers travel back only as the publisher's own changes.
 */
[[noreturn]] void
PublisherMain(int fd)
{
   alarm(30);
   Poll_InitSimple();
   VmdbDb *db;
   VmdbCtx *ctx;
   if (Vmdb_AllocDb(&db) != 0) {
      _exit(kExitDeclare);
   }
   VmdbSchemaDeclState state;
   VmdbSchema_BeginRun(&state, db, "/", 1);
   VmSchema_Declare(&state);
   if (VmdbSchema_EndRun(&state, __FILE__, __LINE__) < 0 || Vmdb_AllocCtx(db, &ctx) != 0) {
      _exit(kExitDeclare);
   }
   std::string e = kEntry;
   if (Vmdb_Set(ctx, (e + "cfgPath").c_str(), "/vms/one/one.cfg") != 0 ||
       Vmdb_Set(ctx, (e + "status").c_str(), "busy") != 0 ||
       Vmdb_Set(ctx, (e + "kyrn/execState/val").c_str(), "poweredOn") != 0) {
      _exit(kExitDeclare);
   }
   SimplePoll poll;
   char cnxPath[VMDB_PATH_SIZE];
   VmdbPipe *pipe = VmdbPipe_CreateOnFds(fd, fd);
   if (Vmdb_ConnectOnPipe(db, VMDB_CNX_PUBLISHER, pipe, &poll, cnxPath) != 0) {
      _exit(kExitConnect);
   }
   pipe->Release(pipe);
   bool cancelSeen = false, requestSeen = false;
   for (;;) {
      Poll_LoopTimeout(FALSE, nullptr, POLL_CLASS_MAIN, 5000);
      if (Vmdb_IsUnset(ctx, (e + "status/busy/progress").c_str()) != 1) {
         _exit(kExitTookRefused);
      }
      if (!cancelSeen && GetStr(ctx, e + "status/busy/cancel") == "1") {
         Vmdb_Set(ctx, (e + "status/busy/text").c_str(), "cancel requested");
         cancelSeen = true;
      }
      char elem[VMDB_PATH_SIZE];
      Bool none = TRUE;
      if (!requestSeen &&
          Vmdb_IsArrayEmpty(ctx, (e + "kyrn/execState/req/#").c_str(), &none) >= 0 && !none &&
          Vmdb_GetFirstChild(ctx, (e + "kyrn/execState/req/").c_str(), elem) == 0) {
         std::string val = std::string(elem) + (elem[strlen(elem) - 1] == '/' ? "" : "/");
         auto [err, value] = GetThrough(ctx, val + "val");
         Vmdb_Set(ctx, (e + "status/busy/op").c_str(),
                  (std::to_string(err) + ":" + value).c_str());
         requestSeen = true;
      }
      if (Vmdb_IsUnset(ctx, cnxPath) == 1) {
         _exit(0);
      }
   }
}

class VmTreeMirror : public testing::Test {
protected:
   void SetUp() override
   {
      Poll_InitSimple();
      int sp[2];
      ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sp));
      pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
         close(sp[0]);
         PublisherMain(sp[1]);
      }
      close(sp[1]);
      ASSERT_EQ(0, Vmdb_AllocDb(&db));
      ASSERT_EQ(0, Vmdb_AllocCtx(db, &ctx));
      char path[VMDB_PATH_SIZE];
      VmdbPipe *pipe = VmdbPipe_CreateOnFds(sp[0], sp[0]);
      VmdbError err = Vmdb_ConnectOnPipe(db, VMDB_CNX_SUBSCRIBER, pipe, &poll, path);
      pipe->Release(pipe);
      ASSERT_EQ(0, err);
      cnxPath = path;
      std::string req;
      ASSERT_EQ(0, RequestMount(ctx, cnxPath, "/m/", kEntry, true, true, &req));
      ASSERT_TRUE(RunLoopUntil([&] { return GetStr(ctx, req + "status") != "<unset>"; }));
      ASSERT_EQ("done", GetStr(ctx, req + "status")) << GetStr(ctx, req + "status/error");
   }
   void TearDown() override
   {
      Vmdb_FreeCtx(ctx);
      Vmdb_Disconnect(db, nullptr);
      Vmdb_ReleaseDb(db);
      Poll_Exit();
      if (pid > 0) {
         kill(pid, SIGKILL);
         waitpid(pid, nullptr, 0);
      }
   }
   // The publisher's exit code once it saw this side go (100 + signal when killed).
   int ChildStatus()
   {
      Vmdb_Disconnect(db, nullptr);
      int status = -1;
      waitpid(pid, &status, 0);
      pid = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
   }

   pid_t pid = -1;
   SimplePoll poll;
   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;
   std::string cnxPath;
};

TEST_F(VmTreeMirror, AccessValuesDecideWhatTheParentMayChange)
{
   // The entry arrived with its schema: values and defaults read as the publisher's.
   EXPECT_EQ("/vms/one/one.cfg", GetStr(ctx, "/m/cfgPath"));
   EXPECT_EQ("busy", GetStr(ctx, "/m/status"));
   EXPECT_EQ((std::pair<VmdbError, std::string>{1, "undefined"}), GetThrough(ctx, "/m/vmstate"));

   // busy/progress has access 1: the publisher refuses the set with the access error,
   // and the mirror keeps no trace of it.
   EXPECT_EQ(VMDB_E_ACCESS_DENIED, Vmdb_Set(ctx, "/m/status/busy/progress", "50"));
   EXPECT_EQ(1, Vmdb_IsUnset(ctx, "/m/status/busy/progress"));
   // A refused unset of a published value likewise (cfgPath has access 1).
   EXPECT_EQ(VMDB_E_ACCESS_DENIED, Vmdb_Unset(ctx, "/m/cfgPath"));
   EXPECT_EQ("/vms/one/one.cfg", GetStr(ctx, "/m/cfgPath"));

   // busy/cancel has access 7: accepted, and the publisher acts on it.
   ASSERT_EQ(0, Vmdb_SetBool(ctx, "/m/status/busy/cancel", TRUE));
   ASSERT_TRUE(RunLoopUntil(
      [&] { return GetStr(ctx, "/m/status/busy/text") == "cancel requested"; }))
      << GetStr(ctx, "/m/status/busy/text");
   EXPECT_EQ(0, ChildStatus());   // and the refused progress never reached its tree
}

TEST_F(VmTreeMirror, NewRequestReadsThroughItsDerivedSource)
{
   // A request for a new execution state: its val copies the schema of execState/val,
   // so while unset it reads the current value, not the copy's default "poweredOff".
   char elem[VMDB_PATH_SIZE], abs[VMDB_PATH_SIZE];
   ASSERT_GE(Vmdb_NewArrayIndex(ctx, "/m/kyrn/execState/req/#", elem), 0);
   ASSERT_EQ(0, Vmdb_GetAbsPath(ctx, elem, abs));
   std::string req = abs;
   ASSERT_EQ(0, Vmdb_SetBool(ctx, (req + "param/startPaused").c_str(), TRUE));
   EXPECT_EQ((std::pair<VmdbError, std::string>{1, "poweredOn"}), GetThrough(ctx, req + "val"));

   // The publisher's copy of the element reads through its own source the same way.
   ASSERT_TRUE(RunLoopUntil([&] { return GetStr(ctx, "/m/status/busy/op") != "<unset>"; }));
   EXPECT_EQ("1:poweredOn", GetStr(ctx, "/m/status/busy/op"));

   // A value set in the request wins over the derivation, and the copied ENUM keeps
   // its value test.
   EXPECT_EQ(VMDB_E_TYPE_MISMATCH, Vmdb_Set(ctx, (req + "val").c_str(), "hibernating"));
   ASSERT_EQ(0, Vmdb_Set(ctx, (req + "val").c_str(), "suspended"));
   EXPECT_EQ((std::pair<VmdbError, std::string>{0, "suspended"}), GetThrough(ctx, req + "val"));
   EXPECT_EQ("poweredOn", GetStr(ctx, "/m/kyrn/execState/val"));
   EXPECT_EQ(0, ChildStatus());
}

} // namespace
