// Connections seen from their edges: requests handed to the owner by another handle of a
// shared (named) database, the wait on a mounted path, the send watchdog, flushing, a
// publisher's user and the tolerant subscriber. Peers speak the wire protocol over real
// socket pairs; the owner's side runs the process's poll loop.
#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <regex>
#include <thread>
#include <vector>

#include "vmdbCnxTestUtil.h"
#include "vmdbTestDir.h"
#include "vmdbTestRawPeer.h"
#include "vmdbDb.h"
#include "vmdbTestPoll.h"

namespace {

#define RSRC "vmdbCnxRequest_test"

const Strs kVersion = {"VERSION", "\n", "1", "2", "\n", "\n"};
const size_t kBigSize = 256 * 1024;

// /p/: what a publisher offers; "ro" is what a guarded user may not change.
VmdbError
DeclarePubSchema(VmdbDb *db)
{
   VmdbSchemaDeclState st;
   VmdbDeclState_Init(&st, db, "/", VMDB_ACCESS_READ | VMDB_ACCESS_SET | VMDB_ACCESS_UNSET);
   VmdbDeclState_Node(&st, RSRC, __LINE__, "p", VMDB_TYPE_NODE, nullptr);
   VmdbDeclState_Descend(&st, RSRC, __LINE__);
   VmdbDeclState_Node(&st, RSRC, __LINE__, "s", VMDB_TYPE_STR, nullptr);
   VmdbDeclState_Node(&st, RSRC, __LINE__, "ro", VMDB_TYPE_STR, nullptr);
   VmdbDeclState_Node(&st, RSRC, __LINE__, "big", VMDB_TYPE_STR, nullptr);
   VmdbDeclState_Ascend(&st, RSRC, __LINE__);
   return VmdbDeclState_Finish(&st, RSRC, __LINE__);
}

bool
Readable(int fd)
{
   struct pollfd p = {fd, POLLIN, 0};
   return ::poll(&p, 1, 0) > 0;
}

void
Spin()
{
   Poll_LoopTimeout(FALSE, nullptr, POLL_CLASS_MAIN, 2000);
}

// Messages until one holds keyword, turning the poll loop in between; what was read from
// the keyword on.
Strs
RecvUntil(RawPeer &peer, const std::string &keyword)
{
   Strs all;
   for (int i = 0; i < 5000; i++) {
      Spin();
      Strs m = peer.Recv(2);
      all.insert(all.end(), m.begin(), m.end());
      auto at = std::find(all.begin(), all.end(), keyword);
      if (at != all.end()) {
         return Strs(at, all.end());
      }
   }
   return Strs();
}

// Waits (bounded, only so that a failed test ends) until cond holds.
bool
WaitFor(const std::function<bool()> &cond)
{
   for (int i = 0; i < 6000; i++) {
      if (cond()) {
         return true;
      }
      usleep(10000);
   }
   return cond();
}

// A scripted publisher on a thread: answers the handshake and the subscription of /p/
// with schema (the SCHEMA and TUPLES sections), then STATUS 0 to every TUPLES it
// receives, until the test ends or asks it to hang up.
class ScriptedPublisher {
public:
   std::atomic<bool> hangup{false};
   std::atomic<int> commits{0};

   void Start(int fd, const Strs &schema)
   {
      thread_ = std::thread([this, fd, schema] {
         RawPeer peer(fd, kBigSize + 64);
         if (peer.Next(stop_).empty()) {
            return;
         }
         peer.Send(kVersion + Strs{"STATUS", "0", "\n", "\n"});
         if (peer.Next(stop_).empty()) {
            return;
         }
         peer.Send(schema + Strs{"PUBLISH", "\n", "\n"});
         while (!stop_ && !hangup) {
            Strs m = peer.Recv(10);
            if (!m.empty() && m[0] == "TUPLES") {
               commits++;
               peer.Send({"STATUS", "0", "\n", "\n"});
            }
            if (m.empty() && peer.Broken()) {
               return;
            }
         }
         if (hangup) {
            shutdown(fd, SHUT_RDWR);
         }
      });
   }
   ~ScriptedPublisher()
   {
      stop_ = true;
      if (thread_.joinable()) {
         thread_.join();
      }
   }

private:
   std::thread thread_;
   std::atomic<bool> stop_{false};
};

const Strs kPubSchema = {"SCHEMA", "/p/", "\n",
                         "0", "0", "", "7", "0", "", "", "", "", "0", "\n",
                         "0", "0", "s", "7", "1", "", "", "", "", "0", "\n",
                         "\n",
                         "TUPLES", "/p/", "\n", "1", "0", "s", "1", "hello", "\n", "\n"};

// A second handle of a database, as another process attaching to the shared state
// would have: its own instance number. Its storage comes from the database's pool, which
// the handle then owns and gives back on detach.
class OtherHandle {
public:
   explicit OtherHandle(VmdbDb *db)
   {
      MemPool *pool = VmdbDb_GetPool(db);
      h = (VmdbDb *)MemPool_Calloc(pool, 1, VmdbDb_HandleSize());
      VmdbDb_Attach(h, pool, nullptr, VmdbDb_GetSharedOffset(db), TRUE);
   }
   ~OtherHandle() { VmdbDb_Detach(h); }
   VmdbDb *h;
};

// ---- Requests from another handle ----------------------------------------------------

// The process heap, counting the blocks it holds for the database.
std::atomic<long> gLiveBlocks{0};
void *
CountAlloc(MemPool *p, size_t n)
{
   gLiveBlocks++;
   return MemPoolStdHeap_Malloc(p, n);
}
void *
CountCalloc(MemPool *p, size_t c, size_t n)
{
   gLiveBlocks++;
   return MemPoolStdHeap_Calloc(p, c, n);
}
void *
CountRealloc(MemPool *p, void *q, size_t n)
{
   gLiveBlocks += (q == nullptr) - (n == 0 && q != nullptr);
   return MemPoolStdHeap_Realloc(p, q, n);
}
void
CountFree(MemPool *p, void *q)
{
   gLiveBlocks -= q != nullptr;
   MemPoolStdHeap_Free(p, q);
}

// A named database: its connections' mutexes meet at FIFOs below the name, so a handle
// of another instance (another process mapping the database) can wait for the owner.
class CnxRequest : public testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_FALSE(dir.Path().empty());
      Poll_InitSimple();
      ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sp));
      MemPool heap;
      MemPoolStdHeap_Init(&heap);
      heap.allocFn = CountAlloc;
      heap.callocFn = CountCalloc;
      heap.reallocFn = CountRealloc;
      heap.freeFn = CountFree;
      ASSERT_EQ(0, VmdbDb_AllocInPool(&heap, dir.Path().c_str(), &db));
      ASSERT_EQ(0, Vmdb_AllocCtx(db, &ctx));
   }
   void TearDown() override
   {
      Vmdb_FreeCtx(ctx);
      Vmdb_Disconnect(db, nullptr);
      Vmdb_ReleaseDb(db);
      Poll_Exit();
   }
   VmdbError Connect(int mode)
   {
      VmdbPipe *pipe = VmdbPipe_CreateOnFds(sp[0], sp[0]);
      char path[VMDB_PATH_SIZE];
      VmdbError err = Vmdb_ConnectOnPipe(db, mode, pipe, &poll, path);
      pipe->Release(pipe);
      cnxPath = path;
      return err;
   }
   // Runs fn on a thread; returns once the thread waits on the connection's request
   // lock (its FIFO appeared below the name), with the owner's loop not yet turned.
   void StartWaitingRequest(const std::function<VmdbError()> &fn)
   {
      done = false;
      requester = std::thread([this, fn] {
         result = fn();
         done = true;
      });
      static const std::regex waitFifo("cnxRPCMX2-[0-9]+\\.0x[0-9a-f]+\\.[0-9a-f]+");
      EXPECT_TRUE(WaitFor([&] { return dir.Holds(waitFifo) || done; }))
         << "no request-lock FIFO below the database name";
      EXPECT_FALSE(done) << "the request did not wait for the owner's loop";
   }
   void FinishRequest()
   {
      EXPECT_TRUE(RunLoopUntil([&] { return done.load(); }, 30000));
      requester.join();
   }

   TempDir dir{"cnxreq"};
   int sp[2];
   SimplePoll poll;
   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;
   std::string cnxPath;
   std::thread requester;
   std::atomic<bool> done{false};
   std::atomic<VmdbError> result{-999};
};

TEST_F(CnxRequest, CommitFromAnotherHandleRunsOnTheOwnersLoop)
{
   ScriptedPublisher pub;
   pub.Start(sp[1], kPubSchema);
   ASSERT_EQ(0, Connect(VMDB_CNX_SUBSCRIBER));
   ASSERT_EQ("done", MountP(ctx, cnxPath));
   ASSERT_EQ("hello", GetStr(ctx, "/m/s"));

   OtherHandle other(db);
   VmdbCtx *octx;
   ASSERT_EQ(0, Vmdb_AllocCtx(other.h, &octx));
   StartWaitingRequest([&] { return Vmdb_Set(octx, "/m/s", "from other"); });
   EXPECT_EQ(0, pub.commits.load());   // nothing went out before the owner ran it
   FinishRequest();
   EXPECT_EQ(0, result.load());
   EXPECT_EQ(1, pub.commits.load());
   EXPECT_EQ("from other", GetStr(ctx, "/m/s"));
   EXPECT_EQ("from other", GetStr(octx, "/m/s"));
   Vmdb_FreeCtx(octx);
}

// The other handle's flush holds the last reference when the owner disconnects: its
// release closes the connection, again through the owner's loop, and the requester
// frees the object once the close is done.
TEST_F(CnxRequest, LastReleaseByAnotherHandleClosesThroughTheOwner)
{
   OtherHandle other(db);
   std::vector<long> live;
   for (int round = 0; round < 3; round++) {
      SCOPED_TRACE(round);
      if (round > 0) {
         ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sp));
      }
      ASSERT_EQ(0, Connect(VMDB_CNX_PUBLISHER));
      RawPeer peer(sp[1], kBigSize + 64);
      StartWaitingRequest([&] { return Vmdb_FlushConnection(other.h, cnxPath.c_str()); });
      EXPECT_EQ(0, Vmdb_Disconnect(db, cnxPath.c_str()));
      EXPECT_EQ(0, Vmdb_IsUnset(ctx, cnxPath.c_str()));   // the flush still holds it
      FinishRequest();
      EXPECT_EQ(0, result.load());
      EXPECT_EQ(1, Vmdb_IsUnset(ctx, cnxPath.c_str()));
      EXPECT_TRUE(WaitFor([&] { return peer.Broken(); }));   // the close let go of the pipe
      EXPECT_EQ(1, Vmdb_Disconnect(db, nullptr));            // nothing left listed
      live.push_back(gLiveBlocks.load());
   }
   // After the first round (which leaves what a database keeps once it has had a
   // connection) each close gives back all it took.
   EXPECT_EQ(live[1], live[2]);
}

// ---- Subscribers ---------------------------------------------------------------------

class CnxSubscriber : public testing::Test {
protected:
   void SetUp() override
   {
      Poll_InitSimple();
      ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sp));
      ASSERT_EQ(0, Vmdb_AllocDb(&db));
      ASSERT_EQ(0, Vmdb_AllocCtx(db, &ctx));
   }
   void TearDown() override
   {
      pub.reset();
      Vmdb_FreeCtx(ctx);
      Vmdb_Disconnect(db, nullptr);
      Vmdb_ReleaseDb(db);
      Poll_Exit();
   }
   VmdbError Connect(int32 flags)
   {
      VmdbPipe *pipe = VmdbPipe_CreateOnFds(sp[0], sp[0]);
      char path[VMDB_PATH_SIZE];
      VmdbError err =
         VmdbCnxConnectOnPipe(db, VMDB_CNX_SUBSCRIBER, pipe, &poll, nullptr, flags, path);
      pipe->Release(pipe);
      cnxPath = path;
      return err;
   }

   int sp[2];
   SimplePoll poll;
   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;
   std::string cnxPath;
   std::unique_ptr<ScriptedPublisher> pub = std::make_unique<ScriptedPublisher>();
};

struct Waiter {
   static std::atomic<int> calls;
   static int limit;
   static std::function<void()> onCall;
   static void Wait(void **arg)
   {
      calls++;
      if (onCall) {
         onCall();
      }
      Spin();
      if (calls >= limit) {
         *arg = nullptr;
      }
   }
};
std::atomic<int> Waiter::calls{0};
int Waiter::limit = 0;
std::function<void()> Waiter::onCall;

TEST_F(CnxSubscriber, WaitOnAMountedPathEndsWhenTheConnectionBreaks)
{
   pub->Start(sp[1], kPubSchema);
   ASSERT_EQ(0, Connect(0));
   ASSERT_EQ("done", MountP(ctx, cnxPath));
   ASSERT_EQ(0, Vmdb_SetCtxParam(ctx, VMDB_CTX_PARAM_WAIT_FN, (uintptr_t)Waiter::Wait));

   // No mount covers the record itself: nothing to watch, the wait goes on until the wait
   // function ends it.
   Waiter::calls = 0;
   Waiter::limit = 3;
   EXPECT_EQ(1, Vmdb_WaitForValue(ctx, (cnxPath + "type").c_str(), "pub", TRUE, (void *)1));
   EXPECT_EQ(3, Waiter::calls.load());

   // The publisher of the mount hangs up while we wait for a value it will never send.
   Waiter::calls = 0;
   Waiter::limit = 3000;
   Waiter::onCall = [this] { pub->hangup = true; };
   EXPECT_EQ(VMDB_E_PIPE_BROKEN, Vmdb_WaitForValue(ctx, "/m/s", "never", TRUE, (void *)1));
   Waiter::onCall = nullptr;
   EXPECT_EQ("-14", GetStr(ctx, cnxPath + "lastError"));
}

// The subscriber's own schema has /m/s only; the publisher offers s and extra.
struct TolerantCase {
   int32 flags;
   const char *extra;   // what /m/extra reads afterwards
};

TEST(CnxTolerant, UnknownPublisherPathsAreDeclaredOrSkipped)
{
   const TolerantCase cases[] = {
      {0, "more"},                      // declared from the publisher's schema
      {VMDB_CNX_TOLERANT, "<-2>"},      // verified only: unknown, skipped
   };
   const Strs offer = {"SCHEMA", "/p/", "\n",
                       "0", "0", "", "7", "0", "", "", "", "", "0", "\n",
                       "0", "0", "extra", "7", "1", "", "", "", "", "0", "\n",
                       "0", "0", "s", "7", "1", "", "", "", "", "0", "\n",
                       "\n",
                       "TUPLES", "/p/", "\n",
                       "1", "0", "extra", "1", "more", "\n",
                       "1", "0", "s", "1", "hello", "\n", "\n"};
   for (const TolerantCase &c : cases) {
      SCOPED_TRACE(c.flags);
      Poll_InitSimple();
      int sp[2];
      ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sp));
      VmdbDb *db;
      VmdbCtx *ctx;
      ASSERT_EQ(0, Vmdb_AllocDb(&db));
      VmdbSchemaDeclState st;
      VmdbDeclState_Init(&st, db, "/", VMDB_ACCESS_READ | VMDB_ACCESS_SET | VMDB_ACCESS_UNSET);
      VmdbDeclState_Node(&st, RSRC, __LINE__, "m", VMDB_TYPE_NODE, nullptr);
      VmdbDeclState_Descend(&st, RSRC, __LINE__);
      VmdbDeclState_Node(&st, RSRC, __LINE__, "s", VMDB_TYPE_STR, nullptr);
      VmdbDeclState_Ascend(&st, RSRC, __LINE__);
      ASSERT_EQ(0, VmdbDeclState_Finish(&st, RSRC, __LINE__));
      ASSERT_EQ(0, Vmdb_AllocCtx(db, &ctx));
      SimplePoll poll;
      {
         ScriptedPublisher pub;
         pub.Start(sp[1], offer);
         VmdbPipe *pipe = VmdbPipe_CreateOnFds(sp[0], sp[0]);
         char path[VMDB_PATH_SIZE];
         ASSERT_EQ(0, VmdbCnxConnectOnPipe(db, VMDB_CNX_SUBSCRIBER, pipe, &poll, nullptr,
                                           c.flags, path));
         pipe->Release(pipe);
         EXPECT_EQ("done", MountP(ctx, path));
         EXPECT_EQ("hello", GetStr(ctx, "/m/s"));
         EXPECT_EQ(c.extra, GetStr(ctx, "/m/extra"));
         EXPECT_EQ("<unset>", GetStr(ctx, std::string(path) + "lastError"));
         Vmdb_Disconnect(db, nullptr);
      }
      Vmdb_FreeCtx(ctx);
      Vmdb_ReleaseDb(db);
      Poll_Exit();
   }
}

// ---- Publishers ----------------------------------------------------------------------

// Descriptors on the simple loop; periodic calls are kept for the test to fire, as the
// loop's clock would after each period.
struct TickPoll : SimplePoll {
   struct Periodic {
      VmdbPollFn fn;
      void *data;
   };
   std::vector<Periodic> periodic;
   TickPoll()
   {
      RegisterPeriodic = Reg;
      UnregisterPeriodic = Unreg;
   }
   static int Reg(IVmdbPoll *p, VmdbPollFn fn, void *data, uint32)
   {
      static_cast<TickPoll *>(p)->periodic.push_back({fn, data});
      return 0;
   }
   static void Unreg(IVmdbPoll *p, VmdbPollFn fn, void *data)
   {
      auto &v = static_cast<TickPoll *>(p)->periodic;
      v.erase(std::remove_if(v.begin(), v.end(),
                             [&](const Periodic &r) { return r.fn == fn && r.data == data; }),
              v.end());
   }
   void Tick()
   {
      std::vector<Periodic> due = periodic;
      for (auto &r : due) {
         r.fn(r.data);
      }
   }
};

// A security interface refusing sets of /p/ro to the user "guest".
struct Guard {
   VmdbSecurityOps ops;
   std::vector<std::string> users;
   static Guard *Of(VmdbSecurityOps *o) { return (Guard *)o; }
   static void AddRef(VmdbSecurityOps *) {}
   static void Release(VmdbSecurityOps *) {}
   static void Lock(VmdbSecurityOps *, Bool) {}
   static VmdbError CheckOp(VmdbSecurityOps *o, const char *user, const char *path, int kind,
                            const char *, uint64 *, uint32 *)
   {
      std::string u = user != nullptr ? user : "(none)";
      Of(o)->users.push_back(u);
      return kind != VMDB_OP_GET && u == "guest" && std::string(path) == "/p/ro/"
                ? VMDB_E_ACCESS_DENIED : 0;
   }
   Guard() { ops = {AddRef, Release, Lock, CheckOp, nullptr}; }
};

// Our publisher over a socket pair whose buffers hold a few KiB; the test's raw peer is
// the subscriber and reads only when the test says so.
class CnxPublisher : public testing::Test {
protected:
   void SetUp() override
   {
      Poll_InitSimple();
      ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sp));
      ShrinkBuffers(sp[0]);
      ShrinkBuffers(sp[1]);
      ASSERT_EQ(0, Vmdb_AllocDb(&db));
      ASSERT_EQ(0, DeclarePubSchema(db));
      ASSERT_EQ(0, Vmdb_AllocCtx(db, &ctx));
   }
   void TearDown() override
   {
      delete peer;
      Vmdb_FreeCtx(ctx);
      Vmdb_Disconnect(db, nullptr);
      Vmdb_ReleaseDb(db);
      Poll_Exit();
   }
   void Connect(const char *user = nullptr)
   {
      VmdbPipe *pipe = VmdbPipe_CreateOnFds(sp[0], sp[0]);
      char path[VMDB_PATH_SIZE];
      ASSERT_EQ(0, Vmdb_ConnectOnPipe_Secure(db, VMDB_CNX_PUBLISHER, pipe, &poll, user, path));
      pipe->Release(pipe);
      cnxPath = path;
      peer = new RawPeer(sp[1], kBigSize + 64);
      peer->Send(kVersion);
      Strs v = RecvUntil(*peer, "STATUS");
      ASSERT_EQ((Strs{"STATUS", "0", "\n", "\n"}), v);
      peer->Send({"SUBSCRIBE", "\n", "/p/", "\n", "\n"});
      Strs pub = RecvUntil(*peer, "PUBLISH");
      ASSERT_EQ((Strs{"PUBLISH", "\n", "\n"}), pub);
   }
   std::string Big(char c) { return std::string(kBigSize, c); }
   // A change far larger than the socket holds: its send stays pending while the peer
   // does not read.
   void MakeSendPend(char c)
   {
      ASSERT_FALSE(Readable(sp[1]));
      ASSERT_EQ(0, Vmdb_Set(ctx, "/p/big", Big(c).c_str()));
      for (int i = 0; i < 1000 && !Readable(sp[1]); i++) {
         Spin();
      }
      ASSERT_TRUE(Readable(sp[1]));
      for (int i = 0; i < 5; i++) {
         Spin();
      }
   }
   // Reads until the message with the big value c has come in whole.
   bool Drain(char c)
   {
      std::string want = Big(c);
      for (int i = 0; i < 5000; i++) {
         Spin();
         Strs m = peer->Recv(2);
         if (std::find(m.begin(), m.end(), want) != m.end()) {
            for (int j = 0; j < 5; j++) {
               Spin();
            }
            return true;
         }
      }
      return false;
   }
   bool Gone() { return Vmdb_IsUnset(ctx, cnxPath.c_str()) == 1; }

   Guard guard;   // outlives the database that may use it
   int sp[2];
   TickPoll poll;
   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;
   std::string cnxPath;
   RawPeer *peer = nullptr;
};

TEST_F(CnxPublisher, ThirdTimerCallWithTheSendPendingDropsTheConnection)
{
   Connect();
   ASSERT_EQ(1u, poll.periodic.size());
   poll.Tick();   // nothing pending: not counted
   MakeSendPend('a');
   poll.Tick();
   poll.Tick();
   EXPECT_FALSE(Gone());
   poll.Tick();
   EXPECT_TRUE(Gone());
   EXPECT_EQ(0u, poll.periodic.size());   // the watchdog went with the transport
}

// Two slow sends long apart must not add up: each finished send starts the count again.
TEST_F(CnxPublisher, FinishedSendStartsTheTimerCountAgain)
{
   Connect();
   MakeSendPend('a');
   poll.Tick();
   poll.Tick();
   ASSERT_TRUE(Drain('a'));
   MakeSendPend('b');
   poll.Tick();
   poll.Tick();
   EXPECT_FALSE(Gone());
   poll.Tick();
   EXPECT_TRUE(Gone());
}

TEST_F(CnxPublisher, FlushWaitsUntilTheOutputIsWritten)
{
   Connect();
   MakeSendPend('f');
   // The peer reads on its own thread; this thread's loop does not turn from here on.
   std::atomic<bool> got{false};
   std::thread reader([&] {
      std::string want = Big('f');
      for (int i = 0; i < 3000 && !got; i++) {
         Strs m = peer->Recv(10);
         got = std::find(m.begin(), m.end(), want) != m.end();
      }
   });
   EXPECT_EQ(0, Vmdb_FlushConnection(db, cnxPath.c_str()));
   reader.join();
   EXPECT_TRUE(got.load());

   // Nothing to flush: no connection there, or one that does not publish.
   int sp2[2];
   ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sp2));
   VmdbPipe *pipe = VmdbPipe_CreateOnFds(sp2[0], sp2[0]);
   char other[VMDB_PATH_SIZE];
   ASSERT_EQ(0, VmdbCnxConnectOnPipe(db, 2, pipe, &poll, nullptr, 0, other));
   pipe->Release(pipe);
   EXPECT_EQ("sub", GetStr(ctx, std::string(other) + "type"));
   EXPECT_EQ(1, Vmdb_FlushConnection(db, other));
   EXPECT_EQ(1, Vmdb_FlushConnection(db, "/db/connection/#77/"));
   EXPECT_EQ(1, Vmdb_FlushConnection(db, nullptr));
   close(sp2[1]);
}

// A publisher connection made for a user: the subscriber's commits are checked as that
// user's, and the record names the user once changes flow.
TEST_F(CnxPublisher, SecureConnectionActsAsItsUser)
{
   ASSERT_EQ(0, VmdbDb_SetSecurityOps(db, &guard.ops));
   Connect("guest");
   peer->Send({"TUPLES", "/p/", "\n", "1", "0", "ro", "1", "x", "\n", "\n"});
   EXPECT_EQ((Strs{"STATUS", "-37", "\n", "\n"}), RecvUntil(*peer, "STATUS"));
   peer->Send({"TUPLES", "/p/", "\n", "1", "0", "s", "1", "theirs", "\n", "\n"});
   EXPECT_EQ((Strs{"STATUS", "0", "\n", "\n"}), RecvUntil(*peer, "STATUS"));
   EXPECT_EQ("theirs", GetStr(ctx, "/p/s"));
   EXPECT_EQ("<unset>", GetStr(ctx, "/p/ro"));
   EXPECT_NE(std::find(guard.users.begin(), guard.users.end(), "guest"), guard.users.end());

   EXPECT_EQ("<unset>", GetStr(ctx, cnxPath + "user"));
   ASSERT_EQ(0, Vmdb_Set(ctx, "/p/s", "ours"));
   EXPECT_TRUE(RunLoopUntil([&] { return GetStr(ctx, cnxPath + "user") == "guest"; }));
   Strs upd = RecvUntil(*peer, "TUPLES");
   EXPECT_NE(std::find(upd.begin(), upd.end(), "ours"), upd.end());
}

} // namespace
