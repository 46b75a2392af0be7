// The wire protocol at the level of single strings, against raw peers over real socket
// pairs: which records a TUPLES section leaves out, how odd or failing sections are read
// and what they leave in the log, and the answers to SUBSCRIBE and to late schema.
#include <gtest/gtest.h>

#include <poll.h>
#include <stdarg.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "log.h"
#include "vmdbCnxInt.h"
#include "vmdbCnxTestUtil.h"
#include "vmdbTestRawPeer.h"
#include "vmdbDb.h"
#include "vmdbTestPoll.h"

namespace {

#define WSRC "vmdbCnxWire_test"

const Strs kVersion = {"VERSION", "\n", "1", "2", "\n", "\n"};
const Strs kStatusOk = {"STATUS", "0", "\n", "\n"};

// ---- Log lines ------------------------------------------------------------------------

std::mutex gLogMu;
std::string gLog;

void
Take(const char *tag, const char *fmt, va_list ap)
{
   char line[2048];
   vsnprintf(line, sizeof line, fmt, ap);
   std::lock_guard<std::mutex> g(gLogMu);
   gLog += tag;
   gLog += line;
}
void TakeLog(const char *fmt, va_list ap) { Take("L:", fmt, ap); }
void TakeWarning(const char *fmt, va_list ap) { Take("W:", fmt, ap); }

// Collects Log lines as "L:<line>" and Warning lines as "W:<line>" while it lives.
struct LogCapture {
   LogCapture()
   {
      Clear();
      Log_RegisterCallbacks(TakeLog, TakeWarning);
   }
   ~LogCapture() { Log_RegisterCallbacks(nullptr, nullptr); }
   static void Clear()
   {
      std::lock_guard<std::mutex> g(gLogMu);
      gLog.clear();
   }
   static std::string Text()
   {
      std::lock_guard<std::mutex> g(gLogMu);
      return gLog;
   }
};

// ---- Sections as a peer sees them ------------------------------------------------------

struct Section {
   std::string keyword, header;
   std::vector<Strs> records;
};

// Splits a message into its sections by the separators of the frame.
std::vector<Section>
Sections(const Strs &m)
{
   std::vector<Section> out;
   size_t i = 0;
   auto at = [&](size_t k) { return k < m.size() ? m[k] : std::string("\n"); };
   while (i < m.size()) {
      Section s;
      s.keyword = m[i++];
      if (at(i) == "\n") {
         i++;
      } else {
         s.header = m[i++];
         while (at(i) != "\n") {
            i++;
         }
         i++;
      }
      while (at(i) != "\n") {
         Strs rec;
         while (at(i) != "\n") {
            rec.push_back(m[i++]);
         }
         i++;
         s.records.push_back(rec);
      }
      i++;
      out.push_back(s);
   }
   return out;
}

// The records of a TUPLES section as "<action> <path>=<value>", prefix counts undone.
Strs
Tuples(const Section &s)
{
   Strs out;
   std::string prev;
   for (auto &r : s.records) {
      if (r.size() != 5) {
         out.push_back("malformed record of " + std::to_string(r.size()) + " strings");
         continue;
      }
      size_t n = std::stoul(r[1]);
      std::string path = prev.substr(0, n) + r[2];
      prev = path;
      out.push_back(r[0] + " " + path + "=" + r[4]);
   }
   return out;
}

// ---- A raw publisher in a thread, for our subscriber ---------------------------------------

// What the raw publisher serves below /p/: s (string), wo (no read bit), cfg/name and
// cmd/##/op; and the one stored tuple s = "hello".
const Strs kPublishP = {
   "SCHEMA", "/p/", "\n",
   "0", "0", "", "7", "0", "", "", "", "", "0", "\n",
   "0", "0", "s", "7", "1", "", "", "", "", "0", "\n",
   "0", "0", "wo", "6", "1", "", "", "", "", "0", "\n",
   "0", "0", "cfg", "7", "0", "", "", "", "", "0", "\n",
   "0", "3", "/name", "7", "1", "", "", "", "", "0", "\n",
   "0", "0", "cmd", "7", "0", "", "", "", "", "0", "\n",
   "0", "3", "/##", "7", "0", "", "", "", "", "0", "\n",
   "0", "6", "/op", "7", "1", "", "", "", "", "0", "\n",
   "\n",
   "TUPLES", "/p/", "\n", "1", "0", "s", "1", "hello", "\n", "\n",
   "PUBLISH", "\n", "\n"};

// Answers the handshake, every SUBSCRIBE with kPublishP and every TUPLES with STATUS 0;
// keeps every message after the handshake; sends what the test queues. It moves on what
// arrives and on the test's queue, never on a clock.
struct ScriptedPublisher {
   std::mutex mu;
   std::vector<Strs> got;
   std::deque<Strs> outbox;
   std::atomic<bool> stop{false};
   std::thread th;

   void Start(int fd)
   {
      th = std::thread([this, fd] {
         RawPeer peer(fd);
         while (!stop) {
            {
               std::lock_guard<std::mutex> g(mu);
               while (!outbox.empty()) {
                  peer.Send(outbox.front());
                  outbox.pop_front();
               }
            }
            Strs m = peer.Recv(10);
            if (m.empty()) {
               if (peer.Broken()) {
                  return;
               }
               continue;
            }
            if (m[0] == "VERSION") {
               peer.Send(kVersion + kStatusOk);
               continue;
            }
            {
               std::lock_guard<std::mutex> g(mu);
               got.push_back(m);
            }
            if (m[0] == "SUBSCRIBE") {
               peer.Send(kPublishP);
            } else if (m[0] == "TUPLES") {
               peer.Send(kStatusOk);
            }
         }
      });
   }
   void Queue(const Strs &m)
   {
      std::lock_guard<std::mutex> g(mu);
      outbox.push_back(m);
   }
   std::vector<Strs> Got()
   {
      std::lock_guard<std::mutex> g(mu);
      return got;
   }
   void Stop()
   {
      stop = true;
      if (th.joinable()) {
         th.join();
      }
   }
   ~ScriptedPublisher() { Stop(); }
};

// Our subscriber over the simple poll loop with /m/ mounted on the raw publisher's /p/.
struct SubRig {
   int sp[2] = {-1, -1};
   SimplePoll poll;
   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;
   std::string cnxPath;
   ScriptedPublisher peer;

   void Open()
   {
      Poll_InitSimple();
      ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sp));
      ASSERT_EQ(0, Vmdb_AllocDb(&db));
      ASSERT_EQ(0, Vmdb_AllocCtx(db, &ctx));
      peer.Start(sp[1]);
      VmdbPipe *pipe = VmdbPipe_CreateOnFds(sp[0], sp[0]);
      char path[VMDB_PATH_SIZE];
      ASSERT_EQ(0, Vmdb_ConnectOnPipe(db, VMDB_CNX_SUBSCRIBER, pipe, &poll, path));
      pipe->Release(pipe);
      cnxPath = path;
      std::string req;
      ASSERT_EQ(0, RequestMount(ctx, cnxPath, "/m/", "/p/", true, true, &req));
      ASSERT_TRUE(RunLoopUntil([&] { return GetStr(ctx, req + "status") != "<unset>"; }));
      ASSERT_EQ("done", GetStr(ctx, req + "status"));
      ASSERT_EQ("hello", GetStr(ctx, "/m/s"));
   }
   std::string LastError() { return GetStr(ctx, cnxPath + "lastError"); }
   ~SubRig()
   {
      if (sp[0] >= 0) {
         shutdown(sp[0], SHUT_RDWR);
      }
      peer.Stop();
      if (db != nullptr) {
         Vmdb_FreeCtx(ctx);
         Vmdb_Disconnect(db, nullptr);
         Vmdb_ReleaseDb(db);
      }
      Poll_Exit();
   }
};

// ---- Our publisher, the test as its raw subscriber ---------------------------------------

VmdbError
DeclarePubSchema(VmdbDb *db)
{
   VmdbSchemaDeclState state;
   VmdbSchemaDeclState *s = &state;
   VmdbDeclState_Init(s, db, "/", VMDB_ACCESS_READ | VMDB_ACCESS_SET | VMDB_ACCESS_UNSET);
   VmdbDeclState_Node(s, WSRC, __LINE__, "p", VMDB_TYPE_NODE, nullptr);
   VmdbDeclState_Descend(s, WSRC, __LINE__);
   VmdbDeclState_Node(s, WSRC, __LINE__, "cfg", VMDB_TYPE_NODE, nullptr);
   VmdbDeclState_Descend(s, WSRC, __LINE__);
   VmdbDeclState_Node(s, WSRC, __LINE__, "name", VMDB_TYPE_STR, nullptr);
   VmdbDeclState_Node(s, WSRC, __LINE__, "nameOld", VMDB_TYPE_STR, nullptr);
   VmdbDeclState_Ascend(s, WSRC, __LINE__);
   VmdbDeclState_Node(s, WSRC, __LINE__, "secret", VMDB_TYPE_STR, nullptr);
   VmdbDeclState_Node(s, WSRC, __LINE__, "arr", VMDB_TYPE_NODE, nullptr);
   VmdbDeclState_Descend(s, WSRC, __LINE__);
   VmdbDeclState_Node(s, WSRC, __LINE__, "#", VMDB_TYPE_NODE, nullptr);
   VmdbDeclState_Descend(s, WSRC, __LINE__);
   VmdbDeclState_Node(s, WSRC, __LINE__, "name", VMDB_TYPE_STR, nullptr);
   VmdbDeclState_Ascend(s, WSRC, __LINE__);
   VmdbDeclState_Ascend(s, WSRC, __LINE__);
   VmdbDeclState_SetAccess(s, VMDB_ACCESS_SET | VMDB_ACCESS_UNSET);
   VmdbDeclState_Node(s, WSRC, __LINE__, "wo", VMDB_TYPE_STR, nullptr);
   VmdbDeclState_Ascend(s, WSRC, __LINE__);
   return VmdbDeclState_Finish(s, WSRC, __LINE__);
}

// The access policy of the program that runs the publisher: the connection's user
// "peer" may not read /p/secret, nor any value "classified".
struct PeerPolicy {
   VmdbSecurityOps ops;
   static void AddRef(VmdbSecurityOps *) {}
   static void Release(VmdbSecurityOps *) {}
   static void Lock(VmdbSecurityOps *, Bool) {}
   static VmdbError CheckOp(VmdbSecurityOps *, const char *user, const char *path, int kind,
                            const char *value, uint64 *, uint32 *)
   {
      if (kind != VMDB_OP_GET || user == nullptr || strcmp(user, "peer") != 0) {
         return 0;
      }
      if (strncmp(path, "/p/secret", 9) == 0 ||
          (value != nullptr && strcmp(value, "classified") == 0)) {
         return VMDB_E_ACCESS_DENIED;
      }
      return 0;
   }
   PeerPolicy() { ops = {AddRef, Release, Lock, CheckOp, nullptr}; }
};

struct PubRig {
   int sp[2] = {-1, -1};
   SimplePoll poll;
   PeerPolicy policy;
   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;
   std::string cnxPath;
   RawPeer *peer = nullptr;

   void Open(bool withPolicy)
   {
      Poll_InitSimple();
      ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sp));
      ASSERT_EQ(0, Vmdb_AllocDb(&db));
      ASSERT_EQ(0, DeclarePubSchema(db));
      if (withPolicy) {
         ASSERT_EQ(0, VmdbDb_SetSecurityOps(db, &policy.ops));
      }
      ASSERT_EQ(0, Vmdb_AllocCtx(db, &ctx));
      VmdbPipe *pipe = VmdbPipe_CreateOnFds(sp[0], sp[0]);
      char path[VMDB_PATH_SIZE];
      ASSERT_EQ(0, Vmdb_ConnectOnPipe_Secure(db, VMDB_CNX_PUBLISHER, pipe, &poll, "peer", path));
      pipe->Release(pipe);
      cnxPath = path;
      peer = new RawPeer(sp[1]);
      ASSERT_EQ(kVersion + kStatusOk, Exchange(kVersion, "STATUS"));
   }
   void Spin() { Poll_LoopTimeout(FALSE, nullptr, POLL_CLASS_MAIN, 2000); }
   Strs Exchange(const Strs &msg, const std::string &until)
   {
      peer->Send(msg);
      return peer->RecvUntil(until, [this] { Spin(); });
   }
   void Subscribe()
   {
      Strs r = Exchange({"SUBSCRIBE", "\n", "/p/", "\n", "\n"}, "PUBLISH");
      ASSERT_FALSE(r.empty());
      ASSERT_EQ("PUBLISH", r[r.size() - 3]);
   }
   // The next update message (the one that holds a TUPLES section).
   Strs NextUpdate() { return peer->RecvUntil("TUPLES", [this] { Spin(); }); }
   ~PubRig()
   {
      delete peer;
      if (db != nullptr) {
         Vmdb_FreeCtx(ctx);
         Vmdb_Disconnect(db, nullptr);
         Vmdb_ReleaseDb(db);
      }
      Poll_Exit();
   }
};

// The records of the single TUPLES section of a message (failing when there is none).
Strs
OnlyTuples(const Strs &msg)
{
   for (auto &s : Sections(msg)) {
      if (s.keyword == "TUPLES") {
         return Tuples(s);
      }
   }
   return {"no TUPLES section"};
}

// ---- Records left out of TUPLES ----------------------------------------------------------

// Each change travels with a set of cfg/name to "mark", so that the section is there to
// look at whatever else it leaves out.
TEST(TuplesWriter, RecordsThePeerMustNotSeeAreLeftOut)
{
   enum Side { kOurSubscriber, kOurPublisher };
   const struct Case {
      const char *name;
      Side side;
      const char *before;            // set to "go" in a commit of its own first
      const char *unset;             // then, with the mark, this unset ...
      const char *set, *value;       // ... or this set
      Strs records;                  // what the peer gets
   } cases[] = {
      {"unset of an ordered-array element itself", kOurSubscriber, "cmd/##5/op", "cmd/##5/",
       nullptr, nullptr, {"2 cmd/##5/op=", "1 cfg/name=mark"}},
      {"node without the read bit, from our subscriber", kOurSubscriber, nullptr, nullptr,
       "wo", "hidden", {"1 cfg/name=mark"}},
      {"node without the read bit, from our publisher", kOurPublisher, nullptr, nullptr, "wo",
       "hidden", {"1 cfg/name=mark"}},
      {"path the connection's policy refuses", kOurPublisher, nullptr, nullptr, "secret",
       "plain", {"1 cfg/name=mark"}},
      {"value the connection's policy refuses", kOurPublisher, nullptr, nullptr,
       "cfg/nameOld", "classified", {"1 cfg/name=mark"}},
      {"value the connection's policy lets through", kOurPublisher, nullptr, nullptr,
       "cfg/nameOld", "plain", {"1 cfg/name=mark", "1 cfg/nameOld=plain"}},
   };
   for (auto &c : cases) {
      SCOPED_TRACE(c.name);
      auto change = [&](VmdbCtx *ctx, const std::string &base) {
         if (c.before != nullptr) {
            ASSERT_EQ(0, Vmdb_Set(ctx, (base + c.before).c_str(), "go"));
         }
         ASSERT_EQ(0, Vmdb_BeginTransaction(ctx));
         if (c.unset != nullptr) {
            EXPECT_EQ(0, Vmdb_Unset(ctx, (base + c.unset).c_str()));
         }
         if (c.set != nullptr) {
            EXPECT_EQ(0, Vmdb_Set(ctx, (base + c.set).c_str(), c.value));
         }
         EXPECT_EQ(0, Vmdb_Set(ctx, (base + "cfg/name").c_str(), "mark"));
         ASSERT_EQ(0, Vmdb_EndTransaction(ctx, TRUE));
      };
      if (c.side == kOurSubscriber) {
         SubRig rig;
         ASSERT_NO_FATAL_FAILURE(rig.Open());
         size_t before = rig.peer.Got().size();
         ASSERT_NO_FATAL_FAILURE(change(rig.ctx, "/m/"));
         std::vector<Strs> got = rig.peer.Got();
         ASSERT_LT(before, got.size());
         EXPECT_EQ(c.records, OnlyTuples(got.back()));
         EXPECT_EQ("/p/", Sections(got.back())[0].header);
      } else {
         PubRig rig;
         ASSERT_NO_FATAL_FAILURE(rig.Open(true));
         ASSERT_NO_FATAL_FAILURE(rig.Subscribe());
         ASSERT_NO_FATAL_FAILURE(change(rig.ctx, "/p/"));
         EXPECT_EQ(c.records, OnlyTuples(rig.NextUpdate()));
      }
   }
}

// ---- A subscription gone under a waiting commit ---------------------------------------

// Runs ready registrations until done() holds (false when it never did).
bool
Drive(ManualPoll &poll, const std::function<bool()> &done, int skipFd = -1)
{
   for (int i = 0; i < 20000; i++) {
      if (done()) {
         return true;
      }
      if (poll.Fire(true, skipFd) == 0) {
         usleep(1000);
      }
   }
   return done();
}

bool
Readable(int fd)
{
   struct pollfd p = {fd, POLLIN, 0};
   return ::poll(&p, 1, 60000) == 1;
}

// A commit from another handle of the database found /m/ mounted and waits for the
// connection's owner to send it; before the owner gets to it the publisher ends the
// subscription. The commit is refused as stale, nothing of it goes out, and the
// connection serves the next mount.
TEST(SubscriberCommit, NoLongerSubscribedIsRefusedAndTheLinkStays)
{
   ManualPoll poll;
   int sp[2];
   ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sp));
   VmdbDb *db;
   VmdbCtx *ctx;
   ASSERT_EQ(0, Vmdb_AllocDb(&db));
   ASSERT_EQ(0, Vmdb_AllocCtx(db, &ctx));
   ScriptedPublisher peer;
   peer.Start(sp[1]);
   VmdbPipe *pipe = VmdbPipe_CreateOnFds(sp[0], sp[0]);
   char path[VMDB_PATH_SIZE];
   ASSERT_EQ(0, Vmdb_ConnectOnPipe(db, VMDB_CNX_SUBSCRIBER, pipe, &poll, path));
   pipe->Release(pipe);
   std::string cnxPath = path;
   auto quiet = [&] {
      std::lock_guard<std::mutex> g(poll.mu);
      for (auto &r : poll.regs) {
         struct pollfd p = {r.fd, POLLIN, 0};
         if (::poll(&p, 1, 0) > 0) {
            return false;
         }
      }
      return true;
   };
   auto mount = [&](const char *local) {
      std::string req;
      EXPECT_EQ(0, RequestMount(ctx, cnxPath, local, "/p/", true, true, &req));
      EXPECT_TRUE(Drive(poll, [&] { return GetStr(ctx, req + "status") != "<unset>"; }));
      EXPECT_TRUE(Drive(poll, quiet));
      return GetStr(ctx, req + "status");
   };
   ASSERT_EQ("done", mount("/m/"));
   ASSERT_EQ("hello", GetStr(ctx, "/m/s"));

   int wq = -1;
   {
      std::lock_guard<std::mutex> g(poll.mu);
      for (auto &r : poll.regs) {
         if (r.fd != sp[0]) {
            wq = r.fd;
         }
      }
   }
   ASSERT_GE(wq, 0);
   MemPool *pool = VmdbDb_GetPool(db);
   VmdbDb *other = (VmdbDb *)MemPool_Calloc(pool, 1, VmdbDb_HandleSize());
   ASSERT_NE(nullptr, other);
   VmdbDb_Attach(other, pool, nullptr, VmdbDb_GetSharedOffset(db), TRUE);
   VmdbCtx *otherCtx;
   ASSERT_EQ(0, Vmdb_AllocCtx(other, &otherCtx));
   std::atomic<int> result{1};
   std::thread committer([&] { result = Vmdb_Set(otherCtx, "/m/s", "late"); });
   EXPECT_TRUE(Readable(wq));   // the commit is handed to the owner
   peer.Queue({"END", "\n", "/p/", "\n", "\n"});
   EXPECT_TRUE(Readable(sp[0]));
   std::string firstLocal = cnxPath + "type/sub/mountState/val/path/#1/local";
   EXPECT_TRUE(Drive(poll, [&] { return GetStr(ctx, firstLocal) == "<unset>"; }, wq));
   EXPECT_TRUE(Drive(poll, [&] { return result != 1; }));
   committer.join();
   EXPECT_EQ(VMDB_E_STALE_DATA, result);
   EXPECT_EQ("<unset>", GetStr(ctx, cnxPath + "lastError"));

   EXPECT_EQ("done", mount("/m2/"));
   EXPECT_EQ("hello", GetStr(ctx, "/m2/s"));
   std::vector<Strs> got = peer.Got();
   ASSERT_EQ(2u, got.size());
   for (auto &m : got) {
      EXPECT_EQ((Strs{"SUBSCRIBE", "\n", "/p/", "\n", "\n"}), m);
   }

   Vmdb_FreeCtx(otherCtx);
   VmdbDb_Detach(other);
   shutdown(sp[0], SHUT_RDWR);
   peer.Stop();
   Vmdb_FreeCtx(ctx);
   Vmdb_Disconnect(db, nullptr);
   Vmdb_ReleaseDb(db);
}

// ---- Reading sections -----------------------------------------------------------------

TEST(SectionReader, OddAndFailingSectionsFromThePublisher)
{
   const struct Case {
      const char *name;
      Strs section;
      const char *s;           // /m/s afterwards; nullptr: the section fails
      const char *lastError;
      const char *line;        // in the log
      const char *noLine;      // not in the log
   } cases[] = {
      {"a header followed by extra strings",
       {"TUPLES", "/p/", "stray", "more", "\n", "1", "0", "s", "2", "v", "\n", "\n"}, "v",
       "<unset>", "", "VmdbCnxRecv"},
      // An interior node takes no value: "" would be refused as a type mismatch.
      {"a set whose value is the empty string",
       {"TUPLES", "/p/", "\n", "1", "0", "cfg", "1", "", "\n", "1", "0", "s", "2", "after", "\n",
        "\n"}, "after", "<unset>", "", "VmdbCnxRecv"},
      {"STATUS -14 with no commit queued", {"STATUS", "-14", "\n", "\n"}, nullptr, "-14",
       "W:Vmdb error -14 sending asynchronous update in VmdbCnxRecvStatus\n"
       "L:VmdbCnxRecvSection failed: STATUS (-14) Pipe connection has been broken\n",
       "VmdbCnxRecvTuples"},
      {"STATUS -5 with no commit queued", {"STATUS", "-5", "\n", "\n"}, nullptr, "-5",
       "L:VmdbCnxRecvSection failed: STATUS (-5) ", "VmdbCnxRecvTuples"},
      {"unknown keyword", {"BOGUS", "\n", "\n"}, nullptr, "-29",
       "L:VmdbCnxRecvSection failed: BOGUS (-29) Pipe: Bad token\n", "Vmdb error"},
      // A read failure is returned as it is, without the section's line.
      {"keyword longer than its buffer", {std::string(64, 'K'), "\n", "\n"}, nullptr, "-23",
       "", "VmdbCnxRecvSection"},
   };
   for (auto &c : cases) {
      SCOPED_TRACE(c.name);
      SubRig rig;
      ASSERT_NO_FATAL_FAILURE(rig.Open());
      LogCapture log;
      rig.peer.Queue(c.section);
      EXPECT_TRUE(RunLoopUntil([&] {
         return rig.LastError() != "<unset>" || (c.s != nullptr && GetStr(rig.ctx, "/m/s") == c.s);
      }));
      EXPECT_EQ(c.lastError, rig.LastError());
      if (c.s != nullptr) {
         EXPECT_EQ(c.s, GetStr(rig.ctx, "/m/s"));
      } else {
         EXPECT_EQ("hello", GetStr(rig.ctx, "/m/s"));
      }
      std::string text = LogCapture::Text();
      EXPECT_NE(std::string::npos, text.find(c.line)) << text;
      EXPECT_EQ(std::string::npos, text.find(c.noLine)) << text;
   }
}

// The reader of a connection whose transport is gone reads nothing and says so.
TEST(SectionReader, NoTransportReadsNothing)
{
   SubRig rig;
   ASSERT_NO_FATAL_FAILURE(rig.Open());
   rig.peer.Stop();
   shutdown(rig.sp[1], SHUT_RDWR);
   ASSERT_TRUE(RunLoopUntil([&] { return rig.LastError() != "<unset>"; }));
   ASSERT_EQ("-14", rig.LastError());
   VmdbCnx *cnx = VmdbCnxFind(rig.db, rig.cnxPath.c_str());
   ASSERT_NE(nullptr, cnx);
   int bit = -1;
   EXPECT_EQ(VMDB_E_PIPE_BROKEN, VmdbCnxRecvStatus(cnx, 0xFF, &bit));
   EXPECT_EQ(-1, bit);
}

// ---- The publisher's answers ------------------------------------------------------------

TEST(PublisherAnswers, FailedSubscribeIsAnsweredWithItsStatus)
{
   const struct Case {
      const char *path;
      const char *code;
      const char *line;
   } cases[] = {
      {"/p/nosuch/", "-2", "L:VmdbCnxRecvSection failed: SUBSCRIBE (-2) Schema path not found\n"},
      {"/p/arr/#/", "-16", "L:VmdbCnxRecvSection failed: SUBSCRIBE (-16) Invalid path\n"},
   };
   for (auto &c : cases) {
      SCOPED_TRACE(c.path);
      PubRig rig;
      ASSERT_NO_FATAL_FAILURE(rig.Open(false));
      LogCapture log;
      EXPECT_EQ((Strs{"STATUS", c.code, "\n", "\n"}),
                rig.Exchange({"SUBSCRIBE", "\n", c.path, "\n", "\n"}, "STATUS"));
      EXPECT_TRUE(RunLoopUntil([&] { return Vmdb_IsUnset(rig.ctx, rig.cnxPath.c_str()) == 1; }));
      EXPECT_NE(std::string::npos, LogCapture::Text().find(c.line)) << LogCapture::Text();
   }
}

// Schema declared below a subscription after it was made reaches the subscriber before
// the first values that need it, and only once.
TEST(PublisherAnswers, SchemaDeclaredLaterGoesAheadOfItsValues)
{
   PubRig rig;
   ASSERT_NO_FATAL_FAILURE(rig.Open(false));
   ASSERT_NO_FATAL_FAILURE(rig.Subscribe());
   VmdbSchemaNode node = {};
   node.accessFlags = VMDB_ACCESS_READ | VMDB_ACCESS_SET | VMDB_ACCESS_UNSET;
   node.type = VMDB_TYPE_STR;
   ASSERT_GE(VmdbDb_DeclareSchemaNode(rig.db, "/p/late/", &node), 0);
   ASSERT_EQ(0, Vmdb_Set(rig.ctx, "/p/late", "v"));
   EXPECT_EQ((Strs{"SCHEMA", "/p/", "\n", "0", "0", "late", "7", "1", "", "", "", "", "0", "\n",
                   "\n",
                   "TUPLES", "/p/", "\n", "1", "0", "late", "1", "v", "\n", "\n"}),
             rig.NextUpdate());
   ASSERT_EQ(0, Vmdb_Set(rig.ctx, "/p/late", "w"));
   EXPECT_EQ((Strs{"TUPLES", "/p/", "\n", "1", "0", "late", "2", "w", "\n", "\n"}),
             rig.NextUpdate());
}

} // namespace
