// The wire protocol against a raw peer that writes and reads sections string by string
// over a real socket pair: golden transcripts, tags, and a hostile peer on either side.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "vmdbCnxTestUtil.h"
#include "vmdbTestRawPeer.h"
#include "vmdbDb.h"
#include "vmdbTestPoll.h"

namespace {

#define PSRC "vmdbCnxProto_test"

VmdbError
DeclarePubSchema(VmdbDb *db)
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
   VmdbDeclState_Node(s, PSRC, __LINE__, "cmd", VMDB_TYPE_NODE, nullptr);
   VmdbDeclState_Descend(s, PSRC, __LINE__);
   VmdbDeclState_Node(s, PSRC, __LINE__, "##", VMDB_TYPE_NODE, nullptr);
   VmdbDeclState_Descend(s, PSRC, __LINE__);
   VmdbDeclState_Node(s, PSRC, __LINE__, "op", VMDB_TYPE_STR, nullptr);
   VmdbDeclState_Ascend(s, PSRC, __LINE__);
   VmdbDeclState_Ascend(s, PSRC, __LINE__);
   VmdbDeclState_Ascend(s, PSRC, __LINE__);
   return VmdbDeclState_Finish(s, PSRC, __LINE__);
}

const Strs kVersion = {"VERSION", "\n", "1", "2", "\n", "\n"};

// Every tuple below path, as "path=value" (or "path unset").
Strs
Snapshot(VmdbDb *db, const char *path)
{
   Strs out;
   VmdbDb_Enumerate(
      db, path, FALSE,
      [](void *data, const char *, const char *p, const void *e) -> VmdbError {
         (void)e;
         static_cast<Strs *>(data)->push_back(p);
         return 0;
      },
      &out);
   VmdbCtx *ctx;
   Vmdb_AllocCtx(db, &ctx);
   for (auto &p : out) {
      p += "=" + GetStr(ctx, p);
   }
   Vmdb_FreeCtx(ctx);
   return out;
}

// Our publisher in this process; the test is the subscriber.
class PublisherSide : public testing::Test {
protected:
   void SetUp() override
   {
      Poll_InitSimple();
      ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sp));
      ASSERT_EQ(Vmdb_AllocDb(&db), 0);
      ASSERT_EQ(DeclarePubSchema(db), 0);
      ASSERT_EQ(Vmdb_AllocCtx(db, &ctx), 0);
      ASSERT_EQ(0, Vmdb_Set(ctx, "/p/cfg/nameOld", "old"));
      VmdbPipe *pipe = VmdbPipe_CreateOnFds(sp[0], sp[0]);
      char path[VMDB_PATH_SIZE];
      ASSERT_EQ(0, Vmdb_ConnectOnPipe(db, VMDB_CNX_PUBLISHER, pipe, &poll, path));
      pipe->Release(pipe);
      cnxPath = path;
      peer = new RawPeer(sp[1]);
   }
   void TearDown() override
   {
      delete peer;
      Vmdb_FreeCtx(ctx);
      Vmdb_Disconnect(db, nullptr);
      Vmdb_ReleaseDb(db);
      Poll_Exit();
   }
   void Spin() { Poll_LoopTimeout(FALSE, nullptr, POLL_CLASS_MAIN, 2000); }
   Strs Exchange(const Strs &msg, const std::string &until)
   {
      peer->Send(msg);
      return peer->RecvUntil(until, [this] { Spin(); });
   }
   void Subscribe()
   {
      ASSERT_EQ((kVersion + Strs{"STATUS", "0", "\n", "\n"}),
                Exchange(kVersion, "STATUS"));
      Strs r = Exchange({"SUBSCRIBE", "\n", "/p/", "\n", "\n"}, "PUBLISH");
      ASSERT_FALSE(r.empty());
      EXPECT_EQ("SCHEMA", r[0]);
   }

   int sp[2];
   SimplePoll poll;
   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;
   std::string cnxPath;
   RawPeer *peer = nullptr;
};

TEST_F(PublisherSide, HandshakeAndBadVersion)
{
   Strs ok = Exchange(kVersion, "STATUS");
   EXPECT_EQ((kVersion + Strs{"STATUS", "0", "\n", "\n"}), ok);
   // 1 and 3: the publisher answers -28 and takes the connection down.
   Strs bad = Exchange({"VERSION", "\n", "1", "3", "\n", "\n"}, "STATUS");
   EXPECT_EQ((kVersion + Strs{"STATUS", "-28", "\n", "\n"}), bad);
   EXPECT_TRUE(RunLoopUntil([&] { return Vmdb_IsUnset(ctx, cnxPath.c_str()) == 1; }));
}

TEST_F(PublisherSide, SubscribeSendsSchemaTuplesAndPublish)
{
   ASSERT_EQ(0, Vmdb_Set(ctx, "/p/cmd/##a_1/op", "other"));   // another connection's
   Exchange(kVersion, "STATUS");
   Strs r = Exchange({"SUBSCRIBE", "\n", "/p/", "\n", "\n"}, "PUBLISH");
   // Schema records: "0", prefix count, rest, access, type, default, derivation source
   // and destination, XREF target, choice count, "\n".
   Strs schema = {"SCHEMA", "/p/", "\n",
                  "0", "0", "", "7", "0", "", "", "", "", "0", "\n",
                  "0", "0", "cfg", "7", "0", "", "", "", "", "0", "\n",
                  "0", "3", "/name", "7", "1", "", "", "", "", "0", "\n",
                  "0", "8", "Old", "7", "1", "", "", "", "", "0", "\n",
                  "0", "1", "md", "7", "0", "", "", "", "", "0", "\n",
                  "0", "3", "/##", "7", "0", "", "", "", "", "0", "\n",
                  "0", "6", "/op", "7", "1", "", "", "", "", "0", "\n",
                  "\n"};
   ASSERT_GE(r.size(), schema.size());
   EXPECT_EQ(schema, Strs(r.begin(), r.begin() + (long)schema.size()));
   // One tuple: the other connection's command element is not sent.
   Strs tuples = {"TUPLES", "/p/", "\n", "1", "0", "cfg/nameOld", "1", "old", "\n", "\n",
                  "PUBLISH", "\n", "\n"};
   EXPECT_EQ(tuples, Strs(r.begin() + (long)schema.size(), r.end()));
   EXPECT_EQ("/p/", GetStr(ctx, cnxPath + "type/pub/mountState/val/path/#1/local"));
}

TEST_F(PublisherSide, WorkedExampleCommitAndTags)
{
   Subscribe();
   // The subscriber's transaction: unset cfg/nameOld, set cfg/name to x.
   Strs status = Exchange({"TUPLES", "/p/", "\n",
                           "2", "0", "cfg/nameOld", "2", "", "\n",
                           "1", "8", "", "1", "x", "\n",
                           "\n"}, "STATUS");
   EXPECT_EQ((Strs{"STATUS", "0", "\n", "\n"}), status);
   EXPECT_EQ("x", GetStr(ctx, "/p/cfg/name"));
   EXPECT_EQ("<unset>", GetStr(ctx, "/p/cfg/nameOld"));

   // An ordered-array element from this connection (tag "1_") is stored tagged ...
   status = Exchange({"TUPLES", "/p/", "\n", "1", "0", "cmd/##5/op", "1", "go", "\n", "\n"},
                     "STATUS");
   EXPECT_EQ((Strs{"STATUS", "0", "\n", "\n"}), status);
   EXPECT_EQ("go", GetStr(ctx, "/p/cmd/##1_5/op"));
   // ... and its later changes go back untagged; another connection's stay here.
   ASSERT_EQ(0, Vmdb_Set(ctx, "/p/cmd/##7_2/op", "theirs"));
   ASSERT_EQ(0, Vmdb_Set(ctx, "/p/cmd/##1_5/op", "done"));
   Strs upd = peer->RecvUntil("TUPLES", [this] { Spin(); });
   Strs more = peer->Recv(50);
   upd.insert(upd.end(), more.begin(), more.end());
   EXPECT_EQ((Strs{"TUPLES", "/p/", "\n", "1", "0", "cmd/##5/op", "2", "done", "\n", "\n"}),
             upd);
}

TEST_F(PublisherSide, RefusedRecordsChangeNothing)
{
   Subscribe();
   Strs before = Snapshot(db, "/p/");
   // A header outside every subscription is answered with -52.
   Strs status = Exchange({"TUPLES", "/db/", "\n", "1", "0", "connection/#1/lastError", "1",
                           "5", "\n", "\n"}, "STATUS");
   EXPECT_EQ((Strs{"STATUS", "-52", "\n", "\n"}), status);
   EXPECT_EQ(before, Snapshot(db, "/p/"));
   // A path that cannot keep its tag: refused, the connection goes down.
   std::string longIndex(240, 'a');
   peer->Send({"TUPLES", "/p/", "\n", "1", "0", "cfg/name", "1", "y", "\n",
               "1", "0", "cmd/##" + longIndex + "/op", "1", "z", "\n", "\n"});
   EXPECT_TRUE(RunLoopUntil([&] { return Vmdb_IsUnset(ctx, cnxPath.c_str()) == 1; }));
   EXPECT_EQ(before, Snapshot(db, "/p/"));
}

// A delivery of the publisher's own change runs while the subscriber's commit already
// waits in the socket; the delivery's send reads the commit in with its flush. Nothing
// on the socket is left to report it, so the publisher must take it up there and then,
// or the subscriber would wait for its STATUS for ever.
TEST(PublisherPump, CommitReadByADeliverySendIsAnswered)
{
   ManualPoll poll;
   int sp[2];
   ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sp));
   VmdbDb *db;
   VmdbCtx *ctx;
   ASSERT_EQ(0, Vmdb_AllocDb(&db));
   ASSERT_EQ(0, DeclarePubSchema(db));
   ASSERT_EQ(0, Vmdb_AllocCtx(db, &ctx));
   VmdbPipe *pipe = VmdbPipe_CreateOnFds(sp[0], sp[0]);
   char path[VMDB_PATH_SIZE];
   ASSERT_EQ(0, Vmdb_ConnectOnPipe(db, VMDB_CNX_PUBLISHER, pipe, &poll, path));
   pipe->Release(pipe);
   {
      RawPeer peer(sp[1]);
      auto spin = [&] { poll.Fire(); };
      peer.Send(kVersion);
      ASSERT_EQ((kVersion + Strs{"STATUS", "0", "\n", "\n"}), peer.RecvUntil("STATUS", spin));
      peer.Send({"SUBSCRIBE", "\n", "/p/", "\n", "\n"});
      ASSERT_FALSE(peer.RecvUntil("PUBLISH", spin).empty());

      ASSERT_EQ(0, Vmdb_Set(ctx, "/p/cfg/name", "ours"));   // queues a delivery
      peer.Send({"TUPLES", "/p/", "\n", "1", "0", "cfg/nameOld", "1", "theirs", "\n", "\n"});
      ASSERT_EQ(1, poll.Fire(true, sp[0]));   // the delivery alone, before the socket
      Strs got = peer.RecvUntil("STATUS", spin);
      auto status = std::find(got.begin(), got.end(), "STATUS");
      ASSERT_NE(got.end(), status) << "no answer to the commit";
      EXPECT_EQ((Strs{"STATUS", "0", "\n", "\n"}), Strs(status, got.end()));
      EXPECT_NE(std::find(got.begin(), status, "ours"), status);   // our change went first
      EXPECT_EQ("theirs", GetStr(ctx, "/p/cfg/nameOld"));
   }
   Vmdb_FreeCtx(ctx);
   Vmdb_Disconnect(db, nullptr);
   Vmdb_ReleaseDb(db);
}

// Our subscriber in this process; a raw publisher runs in a thread.
class SubscriberSide : public testing::Test {
protected:
   void SetUp() override
   {
      Poll_InitSimple();
      ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sp));
      ASSERT_EQ(Vmdb_AllocDb(&db), 0);
      ASSERT_EQ(Vmdb_AllocCtx(db, &ctx), 0);
   }
   void TearDown() override
   {
      stop = true;
      if (peerThread.joinable()) {
         peerThread.join();
      }
      Vmdb_FreeCtx(ctx);
      Vmdb_Disconnect(db, nullptr);
      Vmdb_ReleaseDb(db);
      Poll_Exit();
   }
   // Waits until cond holds. The peer moves on events of the test (its flags, or the
   // subscriber hanging up), never on a clock: the bound only ends a failed test.
   static void WaitFor(const std::function<bool()> &cond)
   {
      for (int i = 0; i < 6000; i++) {
         if (cond()) {
            return;
         }
         usleep(10000);
      }
   }
   // The raw publisher: answers the handshake with versionStatus, the subscription with
   // /p/s = "hello", then, once the test says go, sends hostile (if any) and waits until
   // the subscriber hangs up or the test ends.
   void StartPeer(const std::string &versionStatus, const Strs &hostile)
   {
      int fd = sp[1];
      go = false;
      stop = false;
      peerThread = std::thread([this, fd, versionStatus, hostile] {
         RawPeer peer(fd);
         if (peer.Next(stop).empty()) {
            return;
         }
         peer.Send((kVersion + Strs{"STATUS", versionStatus, "\n", "\n"}));
         if (versionStatus != "0" || peer.Next(stop).empty()) {
            return;
         }
         peer.Send({"SCHEMA", "/p/", "\n",
                    "0", "0", "", "7", "0", "", "", "", "", "0", "\n",
                    "0", "0", "s", "7", "1", "", "", "", "", "0", "\n",
                    "0", "0", "arr", "7", "0", "", "", "", "", "0", "\n",
                    "0", "3", "/#", "7", "0", "", "", "", "", "0", "\n",
                    "0", "5", "/name", "7", "1", "", "", "", "", "0", "\n",
                    "\n",
                    "TUPLES", "/p/", "\n", "1", "0", "s", "1", "hello", "\n", "\n",
                    "PUBLISH", "\n", "\n"});
         WaitFor([&] { return go || stop || peer.Broken(); });
         if (!hostile.empty()) {
            peer.Send(hostile);
         }
         WaitFor([&] { return stop || peer.Broken(); });
      });
   }
   VmdbError Connect()
   {
      VmdbPipe *pipe = VmdbPipe_CreateOnFds(sp[0], sp[0]);
      char path[VMDB_PATH_SIZE];
      VmdbError err = Vmdb_ConnectOnPipe(db, VMDB_CNX_SUBSCRIBER, pipe, &poll, path);
      pipe->Release(pipe);
      cnxPath = path;
      return err;
   }
   void Mount()
   {
      ASSERT_EQ("done", MountP(ctx, cnxPath));
      ASSERT_EQ("hello", GetStr(ctx, "/m/s"));
   }

   int sp[2];
   SimplePoll poll;
   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;
   std::string cnxPath;
   std::thread peerThread;
   std::atomic<bool> go{false};
   std::atomic<bool> stop{false};
};

TEST_F(SubscriberSide, RefusedVersionLeavesNoConnection)
{
   StartPeer("-28", {});
   EXPECT_EQ(VMDB_E_PIPE_BAD_VERSION, Connect());
   Bool empty = FALSE;
   ASSERT_GE(Vmdb_IsArrayEmpty(ctx, "/db/connection/#", &empty), 0);
   EXPECT_TRUE(empty);
   EXPECT_EQ(1, Vmdb_Disconnect(db, nullptr));   // nothing left in the table
}

// The send of a queued commit reads in the publisher's update already waiting in the
// socket. The update is taken up by that same call: nothing on the socket would announce
// it again.
TEST_F(SubscriberSide, QueuedCommitTakesUpWhatItsSendReadIn)
{
   StartPeer("0", {"TUPLES", "/p/", "\n", "1", "0", "s", "2", "pushed", "\n", "\n"});
   ASSERT_EQ(0, Connect());
   Mount();
   go = true;
   struct pollfd in = {sp[0], POLLIN, 0};
   ASSERT_EQ(1, ::poll(&in, 1, 60000));   // the update is in the socket, not yet read
   ASSERT_EQ("hello", GetStr(ctx, "/m/s"));
   ASSERT_EQ(0, Vmdb_SetAsync(ctx, "/m/arr/#1/name", "queued"));
   EXPECT_EQ("pushed", GetStr(ctx, "/m/s"));
   shutdown(sp[0], SHUT_RDWR);
}

TEST_F(SubscriberSide, HostileSectionsAreRefused)
{
   std::string longRest(300, 'a');
   const struct Case {
      const char *name;
      Strs section;
      int code;   // lastError afterwards; 0: the connection stays up
   } cases[] = {
      {"prefix count not a number",
       {"TUPLES", "/p/", "\n", "1", "0", "s", "1", "v", "\n", "1", "x", "s", "2", "w", "\n", "\n"},
       VMDB_E_PIPE_BAD_TOKEN},
      {"prefix count beyond the previous path",
       {"TUPLES", "/p/", "\n", "1", "5", "s", "1", "v", "\n", "\n"}, VMDB_E_PIPE_BAD_TOKEN},
      {"prefix count beyond the buffer",
       {"TUPLES", "/p/", "\n", "1", "300", "s", "1", "v", "\n", "\n"},
       VMDB_E_BUFFER_TOO_SMALL},
      {"absolute record path",
       {"TUPLES", "/p/", "\n", "1", "0", "s", "1", "v", "\n",
        "1", "0", "/db/connection/#1/lastError", "1", "0", "\n", "\n"}, VMDB_E_BAD_PATH},
      {"record path climbing out of the mount",
       {"TUPLES", "/p/", "\n", "1", "0", "../db/x", "1", "v", "\n", "\n"}, VMDB_E_BAD_PATH},
      {"index carrying a tag",
       {"TUPLES", "/p/", "\n", "1", "0", "arr/#1_2/name", "1", "v", "\n", "\n"},
       VMDB_E_BAD_PATH},
      {"ordered index carrying a tag",
       {"TUPLES", "/p/", "\n", "1", "0", "arr/##1_2/name", "1", "v", "\n", "\n"},
       VMDB_E_BAD_PATH},
      // A name holding "_" that is no tag (the console's message events): kept.
      {"index named with an underscore",
       {"TUPLES", "/p/", "\n", "1", "0", "arr/#_mks1/name", "1", "v", "\n", "\n"}, 0},
      {"over-long record path",
       {"TUPLES", "/p/", "\n", "1", "0", longRest, "1", "v", "\n", "\n"},
       VMDB_E_BUFFER_TOO_SMALL},
      {"unknown action", {"TUPLES", "/p/", "\n", "9", "0", "s", "1", "v", "\n", "\n"},
       VMDB_E_PIPE_BAD_TOKEN},
      {"unknown keyword", {"BOGUS", "\n", "\n"}, VMDB_E_PIPE_BAD_TOKEN},
      {"VERSION after the handshake", kVersion, VMDB_E_PIPE_BAD_TOKEN},
      {"schema for a path not mounted",
       {"SCHEMA", "/q/", "\n", "0", "0", "x", "7", "1", "", "", "", "", "0", "\n", "\n"},
       VMDB_E_BAD_PATH},
      {"schema climbing out of the mount",
       {"SCHEMA", "/p/", "\n", "0", "0", "../../etc", "7", "1", "", "", "", "", "0", "\n", "\n"},
       VMDB_E_BAD_PATH},
      {"a separator missing at a record's end",
       {"TUPLES", "/p/", "\n", "1", "0", "s", "1", "v", "", "\n", "\n"}, VMDB_E_PIPE_BAD_TOKEN},
      {"tuples for a path not mounted (ignored)",
       {"TUPLES", "/q/", "\n", "1", "0", "s", "1", "v", "\n", "\n"}, 0},
   };
   for (auto &c : cases) {
      SCOPED_TRACE(c.name);
      TearDown();
      SetUp();
      StartPeer("0", c.section);
      ASSERT_EQ(0, Connect());
      Mount();
      Strs before = Snapshot(db, "/m/");
      go = true;
      if (c.code != 0) {
         EXPECT_TRUE(RunLoopUntil(
            [&] { return GetStr(ctx, cnxPath + "lastError") == std::to_string(c.code); }))
            << GetStr(ctx, cnxPath + "lastError");
      } else {
         RunLoopUntil([] { return false; }, 100);
         int32 last = -1;
         EXPECT_GE(Vmdb_GetInt(ctx, (cnxPath + "lastError").c_str(), &last), 0);
         EXPECT_EQ(0, last);
      }
      if (std::string(c.name) == "index named with an underscore") {
         Strs after = Snapshot(db, "/m/");
         EXPECT_NE(after.end(), std::find(after.begin(), after.end(), "/m/arr/#_mks1/name/=v"));
      } else {
         EXPECT_EQ(before, Snapshot(db, "/m/"));
      }
      EXPECT_EQ("sub", GetStr(ctx, cnxPath + "type"));   // the record stays
      shutdown(sp[0], SHUT_RDWR);
   }
}

} // namespace
