// The message transport and the descriptor byte pipe, over real socket pairs (and a
// second process where the peer matters).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "vmdb.h"
#include "vmdbPipe.h"

namespace {

// Forwards to a descriptor byte pipe and counts what the transport does with it.
struct SpyPipe {
   VmdbPipe slots;
   VmdbPipe *inner;
   int addRefs = 0, releases = 0, flushes = 0, blocks = 0;

   explicit SpyPipe(VmdbPipe *in) : inner(in)
   {
      slots = VmdbPipe{
         [](VmdbPipe *p) { S(p)->addRefs++; },
         [](VmdbPipe *p) { S(p)->releases++; },
         [](VmdbPipe *p, const char *s) { return S(p)->inner->WriteStr(S(p)->inner, s); },
         [](VmdbPipe *p, int m) {
            S(p)->flushes++;
            return S(p)->inner->Flush(S(p)->inner, m);
         },
         [](VmdbPipe *p, int d) { return S(p)->inner->Block(S(p)->inner, d); },
         [](VmdbPipe *p, int d, uint32 ms) {
            S(p)->blocks++;
            return S(p)->inner->BlockTimeout(S(p)->inner, d, ms);
         },
         [](VmdbPipe *p) { return S(p)->inner->GetIoState(S(p)->inner); },
         [](VmdbPipe *p, char *b, size_t n) { return S(p)->inner->ReadStr(S(p)->inner, b, n); },
         [](VmdbPipe *p, MemPool *pool, char **o) {
            return S(p)->inner->AllocReadStr(S(p)->inner, pool, o);
         },
         [](VmdbPipe *p, int w) { return S(p)->inner->GetEvent(S(p)->inner, w); },
         [](VmdbPipe *p) { return S(p)->inner->ProcessIO(S(p)->inner); },
      };
   }
   ~SpyPipe() { inner->Release(inner); }
   static SpyPipe *S(VmdbPipe *p) { return reinterpret_cast<SpyPipe *>(p); }
};
static_assert(offsetof(SpyPipe, slots) == 0);

// Records registrations in order; Unregister calls are logged as "-class".
struct LogPoll : IVmdbPoll {
   int addRefs = 0, releases = 0;
   std::vector<int> log;
   std::vector<std::pair<VmdbPollFn, void *>> live;

   LogPoll() : IVmdbPoll{AddRefFn, ReleaseFn, Reg, Unreg, nullptr, nullptr} {}
   static LogPoll *S(IVmdbPoll *p) { return static_cast<LogPoll *>(p); }
   static void AddRefFn(IVmdbPoll *p) { S(p)->addRefs++; }
   static void ReleaseFn(IVmdbPoll *p) { S(p)->releases++; }
   static int Reg(IVmdbPoll *p, int cls, VmdbPollFn fn, void *data, int)
   {
      S(p)->log.push_back(cls);
      S(p)->live.push_back({fn, data});
      return 0;
   }
   static void Unreg(IVmdbPoll *p, int cls, VmdbPollFn fn, void *data)
   {
      S(p)->log.push_back(-cls);
      auto &v = S(p)->live;
      for (size_t i = 0; i < v.size(); i++) {
         if (v[i].first == fn && v[i].second == data) {
            v.erase(v.begin() + (long)i);
            break;
         }
      }
   }
};

void Done(void *) {}

struct PipeFixture : ::testing::Test {
   int fds[2];
   SpyPipe *spy = nullptr;
   LogPoll poll;
   VmdbPipe2 *t = nullptr;
   VmdbPipe *peer = nullptr;

   void SetUp() override
   {
      ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
      spy = new SpyPipe(VmdbPipe_CreateOnFds(fds[0], fds[0]));
      peer = VmdbPipe_CreateOnFds(fds[1], fds[1]);
      t = VmdbPipe2OnPipe_Create(&spy->slots, &poll);
      ASSERT_NE(nullptr, t);
      t->AddRef(t);
   }
   void TearDown() override
   {
      if (t != nullptr) {
         t->Release(t);
      }
      delete spy;
      if (peer != nullptr) {
         peer->Release(peer);
      }
   }
   // Fills the socket so that the next message cannot be written at once.
   void FillSocket()
   {
      int small = 4096;
      setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
      setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      std::string big(1 << 16, 'x');
      t->WriteStr(t, big.c_str());
   }
   void PeerSend(std::vector<const char *> strs)
   {
      for (auto s : strs) {
         ASSERT_GE(peer->WriteStr(peer, s), 0);
      }
      ASSERT_EQ(0, peer->Flush(peer, 1));
   }
};

TEST_F(PipeFixture, ReferencesGoOnceEach)
{
   EXPECT_EQ(1, spy->addRefs);
   EXPECT_EQ(1, poll.addRefs);
   t->Release(t);
   t = nullptr;
   EXPECT_EQ(1, spy->releases);
   EXPECT_EQ(1, poll.releases);
}

TEST_F(PipeFixture, StateBitsFollowWritesAndSends)
{
   // Nothing written: the flush does nothing, output is drained, nothing registered.
   EXPECT_EQ(0, t->SendInitiate(t, Done, this));
   EXPECT_TRUE(poll.log.empty());

   ASSERT_EQ(0, t->WriteStr(t, "a"));
   EXPECT_EQ(VMDB_PIPE_UNSENT | VMDB_PIPE_OUT_DRAINED, t->GetIoState(t));
   FillSocket();
   EXPECT_EQ(1, t->SendInitiate(t, Done, this));
   int st = t->GetIoState(t);
   EXPECT_EQ(0, st & VMDB_PIPE_UNSENT);
   EXPECT_NE(0, st & VMDB_PIPE_SEND_PENDING);
   EXPECT_EQ(std::vector<int>{2}, poll.log);
   EXPECT_EQ(VMDB_E_IN_PROGRESS, t->SendInitiate(t, Done, this));
   EXPECT_EQ(1, t->CheckIOCompletion(t, 0));

   // The peer reads it all; the send settles and is forgotten.
   while (!(peer->GetIoState(peer) & VMDB_PIPE_MSG_READY)) {
      peer->BlockTimeout(peer, 2, 10);
      t->CheckIOCompletion(t, 0);
   }
   EXPECT_EQ(0, t->GetIoState(t) & VMDB_PIPE_SEND_PENDING);
   EXPECT_EQ(VMDB_E_BAD_STATE, t->CheckIOCompletion(t, 0));
   // Registered for output while pending (re-armed by each check), gone once settled.
   ASSERT_FALSE(poll.log.empty());
   EXPECT_EQ(2, poll.log.front());
   EXPECT_EQ(-2, poll.log.back());
   EXPECT_TRUE(poll.live.empty());
   char buf[4];
   EXPECT_EQ(0, peer->ReadStr(peer, buf, sizeof buf));
   EXPECT_STREQ("a", buf);
}

TEST_F(PipeFixture, ReceiveInitiation)
{
   EXPECT_EQ(VMDB_E_INVALID_ARG, t->RecvInitiate(t, nullptr, nullptr));
   EXPECT_EQ(1, t->RecvInitiate(t, Done, this));
   EXPECT_EQ(VMDB_E_IN_PROGRESS, t->RecvInitiate(t, Done, this));
   EXPECT_NE(0, t->GetIoState(t) & VMDB_PIPE_RECV_PENDING);
   EXPECT_EQ(1, t->CheckIOCompletion(t, 1));
   PeerSend({"hello", "", "world"});
   EXPECT_EQ(0, t->Recv(t, 5000));
   EXPECT_EQ(0, t->GetIoState(t) & VMDB_PIPE_RECV_PENDING);
   ASSERT_FALSE(poll.log.empty());
   EXPECT_EQ(1, poll.log.front());
   EXPECT_EQ(-1, poll.log.back());
   EXPECT_TRUE(poll.live.empty());

   // A buffered message: no registration.
   size_t calls = poll.log.size();
   EXPECT_EQ(0, t->RecvInitiate(t, Done, this));
   EXPECT_EQ(calls, poll.log.size());
   EXPECT_TRUE(poll.live.empty());
   char buf[16];
   EXPECT_EQ(VMDB_E_BUFFER_TOO_SMALL, t->ReadStr(t, buf, 5));   // stays unread
   EXPECT_EQ(0, t->ReadStr(t, buf, 6));
   EXPECT_STREQ("hello", buf);
   MemPool heap;
   MemPoolStdHeap_Init(&heap);
   char *s = (char *)"x";
   EXPECT_EQ(0, t->AllocReadStr(t, &heap, &s));
   EXPECT_EQ(nullptr, s);   // the empty string arrives as none
   EXPECT_EQ(1, t->AllocReadStr(t, &heap, &s));
   EXPECT_STREQ("world", s);
   MemPool_Free(&heap, s);
   EXPECT_EQ(0, t->GetIoState(t) & VMDB_PIPE_MSG_READY);
   EXPECT_EQ(VMDB_E_PIPE_WOULD_BLOCK, t->ReadStr(t, buf, sizeof buf));

   // A broken pipe: -14 and nothing registered.
   peer->Release(peer);
   peer = nullptr;
   poll.log.clear();
   EXPECT_EQ(VMDB_E_PIPE_BROKEN, t->RecvInitiate(t, Done, this));
   EXPECT_TRUE(poll.log.empty());
   EXPECT_NE(0, t->GetIoState(t) & VMDB_PIPE_BROKEN);
}

// A send's flush also reads: a message it takes in completes the receive registered for
// it. That receive must be forgotten then, since its descriptor has nothing left to
// report and its poll call would never come.
TEST_F(PipeFixture, SendThatReadsAMessageSettlesTheReceive)
{
   ASSERT_EQ(1, t->RecvInitiate(t, Done, this));
   PeerSend({"theirs"});
   ASSERT_EQ(0, t->WriteStr(t, "ours"));
   poll.log.clear();
   EXPECT_EQ(0, t->SendInitiate(t, Done, this));   // written at once
   int st = t->GetIoState(t);
   EXPECT_NE(0, st & VMDB_PIPE_MSG_READY);
   EXPECT_EQ(0, st & VMDB_PIPE_RECV_PENDING);
   EXPECT_EQ(std::vector<int>{-1}, poll.log);
   EXPECT_TRUE(poll.live.empty());
   char buf[16];
   EXPECT_EQ(1, t->ReadStr(t, buf, sizeof buf));
   EXPECT_STREQ("theirs", buf);
}

// A poll interface calls a registration once. A message too long for the socket takes
// several calls to write; each call that leaves it moving must arm the next, or the
// send would stall half written.
TEST_F(PipeFixture, OneShotCallsCarryALongSendToItsEnd)
{
   struct Calls {
      VmdbPipe2 *t;
      int n = 0;
   } calls{t};
   FillSocket();
   ASSERT_EQ(1, t->SendInitiate(
                   t,
                   [](void *d) {
                      Calls *c = static_cast<Calls *>(d);
                      c->n++;
                      c->t->CheckIOCompletion(c->t, 0);
                   },
                   &calls));
   size_t drained = 0;
   for (int i = 0; i < 100000 && (t->GetIoState(t) & VMDB_PIPE_SEND_PENDING) != 0; i++) {
      ASSERT_EQ(1u, poll.live.size()) << "after " << calls.n << " calls";
      char buf[4096];
      ssize_t n = recv(fds[1], buf, sizeof buf, MSG_DONTWAIT);
      drained += n > 0 ? (size_t)n : 0;
      auto [fn, data] = poll.live.front();   // the poll's one call
      poll.live.erase(poll.live.begin());
      fn(data);
   }
   EXPECT_EQ(0, t->GetIoState(t) & VMDB_PIPE_SEND_PENDING);
   EXPECT_TRUE(poll.live.empty());
   EXPECT_GT(calls.n, 1);
   // Everything went out: what the loop read plus what still waits in the socket.
   char buf[4096];
   ssize_t n;
   while ((n = recv(fds[1], buf, sizeof buf, MSG_DONTWAIT)) > 0) {
      drained += (size_t)n;
   }
   EXPECT_EQ((size_t)(4 + (1 << 16)), drained);
}

TEST_F(PipeFixture, ReleaseUnregistersSendThenReceive)
{
   EXPECT_EQ(1, t->RecvInitiate(t, Done, this));
   FillSocket();
   EXPECT_EQ(1, t->SendInitiate(t, Done, this));
   poll.log.clear();
   t->Release(t);
   t = nullptr;
   EXPECT_EQ((std::vector<int>{-2, -1}), poll.log);
   EXPECT_TRUE(poll.live.empty());
}

TEST_F(PipeFixture, WaitsAndTimeouts)
{
   int blocks = spy->blocks;
   EXPECT_EQ(0, t->WaitSend(t, 0));   // nothing pending: the pipe is not touched
   EXPECT_EQ(blocks, spy->blocks);
   EXPECT_EQ(VMDB_E_TIMEOUT, t->Recv(t, 20));
   ASSERT_EQ(0, t->WriteStr(t, "ping"));
   EXPECT_EQ(0, t->Send(t, 5000));
   EXPECT_EQ(0, t->GetIoState(t) & VMDB_PIPE_UNSENT);
   EXPECT_EQ(0, peer->BlockTimeout(peer, 2, 5000));
}

TEST_F(PipeFixture, MalformedFramesBreakThePipe)
{
   struct Case {
      const char *name;
      std::string bytes;
   } cases[] = {
      {"NUL inside a string", std::string("\x03\x00\x00\x80" "a\0b", 7)},
      {"length over the limit", std::string("\xff\xff\xff\x7f", 4)},
   };
   for (auto &c : cases) {
      int sp[2];
      ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sp));
      VmdbPipe *p = VmdbPipe_CreateOnFds(sp[0], sp[0]);
      ASSERT_EQ((ssize_t)c.bytes.size(), write(sp[1], c.bytes.data(), c.bytes.size()));
      EXPECT_EQ(VMDB_E_PIPE_BROKEN, p->ProcessIO(p)) << c.name;
      char buf[16];
      EXPECT_EQ(VMDB_E_PIPE_READ_FAILED, p->ReadStr(p, buf, sizeof buf)) << c.name;
      EXPECT_NE(0, p->GetIoState(p) & VMDB_PIPE_BROKEN) << c.name;
      p->Release(p);
      close(sp[1]);
   }
}

// A second process echoes every message back reversed; messages cross both ways.
TEST(PipeProcess, EchoPeerAndDisconnect)
{
   int sp[2];
   ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sp));
   pid_t pid = fork();
   ASSERT_GE(pid, 0);
   if (pid == 0) {
      close(sp[0]);
      alarm(20);
      VmdbPipe *p = VmdbPipe_CreateOnFds(sp[1], sp[1]);
      for (;;) {
         if (p->BlockTimeout(p, 2, VMDB_PIPE_NO_TIMEOUT) < 0) {
            _exit(0);
         }
         std::vector<std::string> got;
         char buf[256];
         int r;
         do {
            r = p->ReadStr(p, buf, sizeof buf);
            if (r < 0) {
               _exit(3);
            }
            got.push_back(buf);
         } while (r == 0);
         if (got.size() == 1 && got[0] == "quit") {
            _exit(0);   // closes the socket: the parent sees the pipe break
         }
         for (auto it = got.rbegin(); it != got.rend(); ++it) {
            p->WriteStr(p, it->c_str());
         }
         p->Flush(p, 1);
      }
   }
   close(sp[1]);
   LogPoll poll;
   VmdbPipe *bp = VmdbPipe_CreateOnFds(sp[0], sp[0]);
   VmdbPipe2 *t = VmdbPipe2OnPipe_Create(bp, &poll);
   bp->Release(bp);
   t->AddRef(t);
   for (int i = 0; i < 50; i++) {
      std::string a = "a" + std::to_string(i), b = "b" + std::to_string(i);
      t->WriteStr(t, a.c_str());
      t->WriteStr(t, b.c_str());
      ASSERT_EQ(0, t->Send(t, 5000));
      ASSERT_EQ(0, t->Recv(t, 5000));
      char buf[32];
      ASSERT_EQ(0, t->ReadStr(t, buf, sizeof buf));
      EXPECT_EQ(b, buf);
      ASSERT_EQ(1, t->ReadStr(t, buf, sizeof buf));
      EXPECT_EQ(a, buf);
   }
   // The peer may read "quit" and close before our send settles; the byte pipe then
   // reports the end of the stream to that send already. Whether the message arrived
   // is the peer's exit status.
   t->WriteStr(t, "quit");
   int sent = t->Send(t, 5000);
   EXPECT_TRUE(sent == 0 || sent == VMDB_E_PIPE_BROKEN) << sent;
   EXPECT_EQ(VMDB_E_PIPE_BROKEN, t->Recv(t, 5000));
   int status = 0;
   waitpid(pid, &status, 0);
   EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
   t->Release(t);
}

} // namespace
