// Mount requests as a local client files them in a connection's record, and the
// subscriber's asynchronous commits as they go over the wire. Mounts run against a real
// publisher in a child process; the commit order is watched by a raw publisher in a
// thread that answers each commit only when the test says so.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdarg.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "log.h"
#include "vmdbCnxTestUtil.h"
#include "vmdbTestRawPeer.h"
#include "vmdbInt.h"
#include "vmdbTestHeldPublisher.h"
#include "vmdbTestPoll.h"

namespace {

#define MSRC "vmdbCnxMount_test"

// One element of a mount request.
struct MountElem {
   const char *local;
   const char *remote;
   bool present;
   bool doUnset;
};

// Files one request of several elements under typePath (the record's "type/sub/" or
// "type/pub/") and runs the loop until the connection answers it; the request's path.
std::string
AskMounts(VmdbCtx *ctx, const std::string &typePath, const std::vector<MountElem> &elems)
{
   char elem[VMDB_PATH_SIZE], abs[VMDB_PATH_SIZE];
   if (Vmdb_NewArrayIndex(ctx, (typePath + "mountState/req/#").c_str(), elem) < 0) {
      return "";
   }
   Vmdb_GetAbsPath(ctx, elem, abs);
   std::string req = abs;
   Vmdb_BeginTransaction(ctx);
   Vmdb_Set(ctx, (typePath + "mountState/new").c_str(), abs);
   for (size_t i = 0; i < elems.size(); i++) {
      std::string e = req + "val/path/#" + std::to_string(i + 1) + "/";
      Vmdb_Set(ctx, (e + "local").c_str(), elems[i].local);
      if (elems[i].remote != nullptr) {
         Vmdb_Set(ctx, (e + "remote").c_str(), elems[i].remote);
      }
      Vmdb_SetBool(ctx, (e + "present").c_str(), elems[i].present);
      Vmdb_SetBool(ctx, (e + "doUnset").c_str(), elems[i].doUnset);
   }
   if (Vmdb_EndTransaction(ctx, TRUE) < 0) {
      return "";
   }
   RunLoopUntil([&] { return GetStr(ctx, req + "status") != "<unset>"; });
   return req;
}

// The record's current mounts, "local=remote" (remote "<unset>" on a publisher).
Strs
Mounts(VmdbCtx *ctx, const std::string &typePath)
{
   Strs out;
   for (int i = 1;; i++) {
      char elem[32];
      snprintf(elem, sizeof elem, "#%x/", (unsigned)i);
      std::string e = typePath + "mountState/val/path/" + elem;
      std::string local = GetStr(ctx, e + "local");
      if (local == "<unset>") {
         return out;
      }
      out.push_back(local + "=" + GetStr(ctx, e + "remote"));
   }
}

std::string
MountConnection(VmdbDb *db, const char *path)
{
   char buf[VMDB_PATH_SIZE] = "x";
   VmdbCnxGetMountConnection(db, path, buf);
   return buf;
}

// ---- Against a real publisher ---------------------------------------------------------

// /p/ and /q/: what the publisher offers, writable by its subscribers.
VmdbError
DeclarePublisherSchema(VmdbDb *db)
{
   VmdbSchemaDeclState st;
   VmdbSchemaDeclState *s = &st;
   VmdbDeclState_Init(s, db, "/", VMDB_ACCESS_READ | VMDB_ACCESS_SET | VMDB_ACCESS_UNSET);
   VmdbDeclState_Node(s, MSRC, __LINE__, "p", VMDB_TYPE_NODE, nullptr);
   VmdbDeclState_Descend(s, MSRC, __LINE__);
   VmdbDeclState_Node(s, MSRC, __LINE__, "s", VMDB_TYPE_STR, nullptr);
   VmdbDeclState_Node(s, MSRC, __LINE__, "sub", VMDB_TYPE_NODE, nullptr);
   VmdbDeclState_Descend(s, MSRC, __LINE__);
   VmdbDeclState_Node(s, MSRC, __LINE__, "v", VMDB_TYPE_STR, nullptr);
   VmdbDeclState_Ascend(s, MSRC, __LINE__);
   VmdbDeclState_Ascend(s, MSRC, __LINE__);
   VmdbDeclState_Node(s, MSRC, __LINE__, "q", VMDB_TYPE_NODE, nullptr);
   VmdbDeclState_Descend(s, MSRC, __LINE__);
   VmdbDeclState_Node(s, MSRC, __LINE__, "x", VMDB_TYPE_STR, nullptr);
   VmdbDeclState_Node(s, MSRC, __LINE__, "cmd", VMDB_TYPE_STR, nullptr);
   VmdbDeclState_Ascend(s, MSRC, __LINE__);
   return VmdbDeclState_Finish(s, MSRC, __LINE__);
}

// The subscriber's own /n/x, where a mount may land on local values.
VmdbError
DeclareSubscriberSchema(VmdbDb *db)
{
   VmdbSchemaDeclState st;
   VmdbSchemaDeclState *s = &st;
   VmdbDeclState_Init(s, db, "/", VMDB_ACCESS_READ | VMDB_ACCESS_SET | VMDB_ACCESS_UNSET);
   VmdbDeclState_Node(s, MSRC, __LINE__, "n", VMDB_TYPE_NODE, nullptr);
   VmdbDeclState_Descend(s, MSRC, __LINE__);
   VmdbDeclState_Node(s, MSRC, __LINE__, "x", VMDB_TYPE_STR, nullptr);
   VmdbDeclState_Ascend(s, MSRC, __LINE__);
   return VmdbDeclState_Finish(s, MSRC, __LINE__);
}

// The publisher process. "bump" in /q/cmd changes /p/s and, once that change is on
// its way, /q/x: a subscriber still mounting /p/ sees /p/s change before /q/x.
// Exits 0 once its connection record is gone.
[[noreturn]] void
PublisherMain(int fd)
{
   bool bumped = false;
   ServePublisher(
      fd, 20, 5000, DeclarePublisherSchema,
      [](VmdbCtx *ctx) {
         Vmdb_Set(ctx, "/p/s", "hello");
         Vmdb_Set(ctx, "/p/sub/v", "deep");
         Vmdb_Set(ctx, "/q/x", "q0");
      },
      [&](VmdbDb *db, VmdbCtx *ctx, const char *cnxPath) {
         if (!bumped && GetStr(ctx, "/q/cmd") == "bump") {
            bumped = true;
            Vmdb_Set(ctx, "/p/s", "bumped");
            Vmdb_FlushConnection(db, cnxPath);
            Vmdb_Set(ctx, "/q/x", "bumped");
         }
      });
}

class MountPeer : public PublisherProcessTest {
protected:
   void SetUp() override
   {
      ASSERT_NO_FATAL_FAILURE(ForkAndConnect(PublisherMain, DeclareSubscriberSchema));
      typePath = cnxPath + "type/sub/";
   }
   // The request's outcome: "done", or "error" and the code; the request is taken.
   std::string Ask(const std::vector<MountElem> &elems)
   {
      std::string req = AskMounts(ctx, typePath, elems);
      EXPECT_EQ("<unset>", GetStr(ctx, typePath + "mountState/new"));
      std::string status = GetStr(ctx, req + "status");
      return status == "error" ? status + " " + GetStr(ctx, req + "status/error") : status;
   }
   // Whether the publisher exited 0 while the loop ran.
   bool PublisherExitedCleanly()
   {
      int status = -1;
      bool gone = RunLoopUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; });
      if (gone) {
         pid = -1;
      }
      return gone && WIFEXITED(status) && WEXITSTATUS(status) == 0;
   }

   std::string typePath;
};

TEST_F(MountPeer, AlreadyMountedPathIsDroppedFromARequest)
{
   ASSERT_EQ("done", Ask({{"/m/", "/p/", true, true}}));
   ASSERT_EQ("hello", GetStr(ctx, "/m/s"));
   // /m/ again beside a new mount: the first is passed over, the second is made.
   EXPECT_EQ("done", Ask({{"/m/", "/p/", true, true}, {"/n/", "/q/", true, true}}));
   EXPECT_EQ((Strs{"/m/=/p/", "/n/=/q/"}), Mounts(ctx, typePath));
   EXPECT_EQ("q0", GetStr(ctx, "/n/x"));
   EXPECT_EQ("hello", GetStr(ctx, "/m/s"));
   EXPECT_EQ(cnxPath, MountConnection(db, "/n/x"));
}

TEST_F(MountPeer, OverlappingMountIsRefused)
{
   ASSERT_EQ("done", Ask({{"/n/m/", "/p/", true, true}}));
   const struct {
      const char *name;
      MountElem elem;
   } cases[] = {
      {"below a mount", {"/n/m/sub/", "/p/sub/", true, true}},
      {"above a mount", {"/n/", "/q/", true, true}},
   };
   for (auto &c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ("error -8", Ask({c.elem}));
      EXPECT_EQ((Strs{"/n/m/=/p/"}), Mounts(ctx, typePath));
      EXPECT_EQ("hello", GetStr(ctx, "/n/m/s"));
      EXPECT_EQ("deep", GetStr(ctx, "/n/m/sub/v"));
   }
   EXPECT_STREQ("Already subscribed", Vmdb_GetErrorText(VMDB_E_ALREADY_SUBSCRIBED));
}

// The publisher refuses a subscription naming a path it does not have, after the
// subscriber has entered both of the request's paths as mounts: both are taken back,
// and the subscriber's own values under them go with them.
TEST_F(MountPeer, FailedMountIsUndone)
{
   ASSERT_EQ(0, Vmdb_Set(ctx, "/n/x", "local"));
   EXPECT_EQ("error -2", Ask({{"/n/", "/q/", true, true}, {"/z/", "/nowhere/", true, true}}));
   EXPECT_EQ(Strs{}, Mounts(ctx, typePath));
   EXPECT_EQ("", MountConnection(db, "/n/x"));
   EXPECT_EQ("", MountConnection(db, "/z/"));
   EXPECT_EQ("<unset>", GetStr(ctx, "/n/x"));
   // /n/ is local again: a set there stays here instead of going to the connection.
   EXPECT_EQ(0, Vmdb_Set(ctx, "/n/x", "again"));
   EXPECT_EQ("again", GetStr(ctx, "/n/x"));
}

TEST_F(MountPeer, UnmountUnsetsOrKeepsTheLocalCopy)
{
   ASSERT_EQ("done", Ask({{"/m/", "/p/", true, true}, {"/n/", "/q/", true, true}}));
   ASSERT_EQ("hello", GetStr(ctx, "/m/s"));

   // With doUnset: the copy goes. A path that is not mounted is passed over.
   EXPECT_EQ("done", Ask({{"/m/", "/p/", false, true}, {"/never/", "/q/", false, true}}));
   EXPECT_EQ("<unset>", GetStr(ctx, "/m/s"));
   EXPECT_EQ((Strs{"/n/=/q/"}), Mounts(ctx, typePath));

   // Mounted again, then left without doUnset: the copy stays as it was.
   ASSERT_EQ("done", Ask({{"/m/", "/p/", true, true}}));
   ASSERT_EQ("hello", GetStr(ctx, "/m/s"));
   EXPECT_EQ("done", Ask({{"/m/", "/p/", false, false}}));
   EXPECT_EQ("hello", GetStr(ctx, "/m/s"));
   EXPECT_EQ((Strs{"/n/=/q/"}), Mounts(ctx, typePath));
   EXPECT_EQ("", MountConnection(db, "/m/s"));

   // The publisher changes /p/s and then /q/x: only /q/x reaches us.
   ASSERT_EQ(0, Vmdb_Set(ctx, "/n/cmd", "bump"));
   ASSERT_TRUE(RunLoopUntil([&] { return GetStr(ctx, "/n/x") == "bumped"; }));
   EXPECT_EQ("hello", GetStr(ctx, "/m/s"));
}

TEST_F(MountPeer, UnsettingTheRecordDisconnects)
{
   ASSERT_EQ("done", Ask({{"/m/", "/p/", true, true}}));
   ASSERT_EQ(cnxPath, MountConnection(db, "/m/s"));
   ASSERT_EQ(0, Vmdb_Unset(ctx, cnxPath.c_str()));
   // The pipe closes: the publisher's record goes and it ends.
   EXPECT_TRUE(PublisherExitedCleanly());
   EXPECT_EQ("", MountConnection(db, "/m/s"));
   EXPECT_EQ("<unset>", GetStr(ctx, cnxPath + "type"));
}

// A publisher serves paths and mounts none: its record refuses a mount request.
TEST(PublisherMount, RequestIsRefusedAsInvalid)
{
   Poll_InitSimple();
   int sp[2];
   ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sp));
   SimplePoll poll;
   VmdbDb *db;
   VmdbCtx *ctx;
   ASSERT_EQ(0, Vmdb_AllocDb(&db));
   ASSERT_EQ(0, DeclarePublisherSchema(db));
   ASSERT_EQ(0, Vmdb_AllocCtx(db, &ctx));
   char path[VMDB_PATH_SIZE];
   VmdbPipe *pipe = VmdbPipe_CreateOnFds(sp[0], sp[0]);
   ASSERT_EQ(0, Vmdb_ConnectOnPipe(db, VMDB_CNX_PUBLISHER, pipe, &poll, path));
   pipe->Release(pipe);
   std::string typePath = std::string(path) + "type/pub/";

   std::string req = AskMounts(ctx, typePath, {{"/p/", nullptr, true, true}});
   EXPECT_EQ("error", GetStr(ctx, req + "status"));
   EXPECT_EQ("-6", GetStr(ctx, req + "status/error"));
   EXPECT_EQ("<unset>", GetStr(ctx, typePath + "mountState/new"));
   EXPECT_EQ(Strs{}, Mounts(ctx, typePath));
   EXPECT_EQ("pub", GetStr(ctx, std::string(path) + "type"));   // the connection stays

   Vmdb_FreeCtx(ctx);
   Vmdb_Disconnect(db, nullptr);
   Vmdb_ReleaseDb(db);
   close(sp[1]);
   Poll_Exit();
}

// ---- Asynchronous commits against a raw publisher ---------------------------------------

std::mutex gLogMu;
Strs gLog;

void
CaptureLog(const char *fmt, va_list args)
{
   char buf[1024];
   vsnprintf(buf, sizeof buf, fmt, args);
   std::lock_guard<std::mutex> g(gLogMu);
   gLog.push_back(buf);
}

Strs
TakeLog()
{
   std::lock_guard<std::mutex> g(gLogMu);
   Strs out;
   out.swap(gLog);
   return out;
}

TEST(AsyncCommit, EachWaitsForTheStatusOfTheOneBefore)
{
   Poll_InitSimple();
   int sp[2];
   ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sp));
   SimplePoll poll;
   VmdbDb *db;
   VmdbCtx *ctx;
   ASSERT_EQ(0, Vmdb_AllocDb(&db));
   ASSERT_EQ(0, Vmdb_AllocCtx(db, &ctx));
   Log_RegisterCallbacks(CaptureLog, CaptureLog);
   {
      HeldPublisher pub(sp[1]);
      char path[VMDB_PATH_SIZE];
      VmdbPipe *pipe = VmdbPipe_CreateOnFds(sp[0], sp[0]);
      ASSERT_EQ(0, Vmdb_ConnectOnPipe(db, VMDB_CNX_SUBSCRIBER, pipe, &poll, path));
      pipe->Release(pipe);
      std::string typePath = std::string(path) + "type/sub/";
      std::string req = AskMounts(ctx, typePath, {{"/m/", "/p/", true, true}});
      ASSERT_EQ("done", GetStr(ctx, req + "status"));
      ASSERT_EQ("hello", GetStr(ctx, "/m/s"));

      ASSERT_EQ(0, Vmdb_SetAsync(ctx, "/m/s", "one"));
      ASSERT_EQ(0, Vmdb_SetAsync(ctx, "/m/s", "two"));
      // A synchronous commit would overtake them: refused, and it does not go out.
      EXPECT_EQ(VMDB_E_ASYNC_PENDING, Vmdb_Set(ctx, "/m/s", "sync"));
      EXPECT_STREQ("An asynchronous commit has yet to complete",
                   Vmdb_GetErrorText(VMDB_E_ASYNC_PENDING));
      EXPECT_EQ("hello", GetStr(ctx, "/m/s"));   // nothing applied before its status
      pub.Drain();
      // Only the first is out; each is numbered from the one queued before it.
      EXPECT_EQ((std::vector<Strs>{{"TUPLES", "/p/", "\n", "1", "0", "s", "2", "one", "\n",
                                    "\n"}}),
                pub.Got());

      pub.Post(Status(0));
      ASSERT_TRUE(RunLoopUntil([&] { return pub.Got().size() >= 2; }));
      EXPECT_EQ("one", GetStr(ctx, "/m/s"));
      EXPECT_EQ((Strs{"TUPLES", "/p/", "\n", "1", "0", "s", "3", "two", "\n", "\n"}),
                pub.Got()[1]);

      // The second fails, and nobody asked to hear of it: the log says so.
      TakeLog();
      pub.Post(Status(VMDB_E_ACCESS_DENIED));
      const std::string dashes(60, '-');
      Strs log;
      auto reported = [&] {
         Strs more = TakeLog();
         log.insert(log.end(), more.begin(), more.end());
         return std::count(log.begin(), log.end(), dashes + "\n") == 2;
      };
      ASSERT_TRUE(RunLoopUntil(reported)) << testing::PrintToString(log);
      auto first = std::find(log.begin(), log.end(), dashes + "\n");
      EXPECT_EQ((Strs{dashes + "\n",
                      "Bug 68812: Unhandled async transaction failure. -37 No permission to "
                      "perform this operation\n",
                      "/m/s/ action:1, testAndSet:0, seq:3\n",
                      "\n",
                      "BUG FILING INSTRUCTIONS:\n",
                      "Please submit the UI and KYRN log files.  Backtraces and core\n",
                      "dumps are not necessary.\n",
                      dashes + "\n"}),
                Strs(first, log.end()));
      EXPECT_EQ("one", GetStr(ctx, "/m/s"));

      // The queue is empty again: a synchronous commit goes through.
      EXPECT_EQ(0, Vmdb_Set(ctx, "/m/s", "sync"));
      EXPECT_EQ("sync", GetStr(ctx, "/m/s"));
      EXPECT_EQ(3u, pub.Got().size());

      Vmdb_Disconnect(db, nullptr);
   }
   Log_RegisterCallbacks(nullptr, nullptr);
   Vmdb_FreeCtx(ctx);
   Vmdb_ReleaseDb(db);
   Poll_Exit();
}

} // namespace
