/*
 * Queueing and dispatch: what runs during a wait, nested waiting senders, early
 * messages, the hold, missing handlers and the unsafe-call rule for this process.
 */
#include <sys/wait.h>

#include "ipcTestUtil.h"

using namespace ipctest;

namespace {

// Runs the message layer against a scripted peer in the same process and checks what runs, when
// and in which order. Handlers for a post (216) and a safe call (162) append to this shared list,
// which is emptied before each test. The peer reads from the same poll loop, so it answers only
// while our side waits in a call or runs loop passes. Ask makes a blocking call and so lets the
// peer's scripted packets arrive in the middle of it. What the handlers touch is static or global,
// because they are lambdas without captures.
std::vector<std::string> gOrder;

std::vector<uint8_t>
Words(std::initializer_list<uint32_t> w)
{
   std::vector<uint8_t> v;
   for (uint32_t x : w) Put32(v, x);
   return v;
}

class IpcDispatch : public IpcFixture {
protected:
   void SetUp() override
   {
      IpcFixture::SetUp();
      gOrder.clear();
      KyrnFer_RegisterHandler(216, 8, [](uintptr_t *w) {
         gOrder.push_back("post " + std::to_string((int32)w[0]));
      });
      KyrnFer_RegisterHandler(162, 136, [](uintptr_t *w) {
         gOrder.push_back("safe " + std::to_string((int32)w[0]));
      });
   }

   /* Our side asks "MKS_MonitorStoppedForMsg" and returns the answer. */
   static int Ask(IPCThread *t, int32 value)
   {
      // No scripted reply uses 0xee, so getting it back means that nothing was written to the
      // output.
      uint8_t answer = 0xee;
      // The second word is the address of the output, where KyrnFer stores the reply's value
      // before it returns. The peer's script runs during that wait.
      uintptr_t w[2] = { (uintptr_t)value, reinterpret_cast<uintptr_t>(&answer) };
      KyrnFer(173, t, w);
      return answer;
   }
};

TEST_F(IpcDispatch, PostWaitsForTheCallSafeCallRunsAtOnce)
{
   ScriptedPeer peer;
   peer.onPacket = [](ScriptedPeer &p, const RawPacket &req) {
      if (req.hdr.number == 173) {
         // The reply goes last, so both messages arrive while Ask is still blocked.
         p.Send(Packet(500, 216, Words({ 7 })));
         p.Send(Packet(501, 162, Words({ 5 })));
         p.Send(ReplyTo(req, Words({ 1 })));
      }
   };
   IPCThread *t = Connect(&peer);
   EXPECT_EQ(Ask(t, 3), 1);
   EXPECT_EQ(gOrder, std::vector<std::string>({ "safe 5" }));
   // The post was sent before the safe call and has been received, but it stays queued until
   // KyrnFerProcessQueue runs.
   EXPECT_EQ(KyrnFer_QueueLength(), 1);
   EXPECT_TRUE(KyrnFerProcessQueue());
   EXPECT_EQ(gOrder, std::vector<std::string>({ "safe 5", "post 7" }));
}

/*
 * While our call A waits, the peer calls us ("MKS_Release"); its handler calls the peer
 * again (B) and waits too. The peer answers A and B in either order.
 */
class IpcNested : public IpcDispatch, public ::testing::WithParamInterface<bool> {};

IPCThread *gPeer;
int gInnerAnswer;

TEST_P(IpcNested, WaitersCollectTheirOwnReplies)
{
   static bool outerFirst;
   // Assigned separately, because a static initializer would run for the first parameter only.
   outerFirst = GetParam();
   static std::vector<RawPacket> pending;
   pending.clear();
   // Runs while the outer Ask(gPeer, 1) is waiting and starts a second wait on the same thread,
   // deeper in the stack.
   KyrnFer_RegisterHandler(177, 136, [](uintptr_t *) { gInnerAnswer = Ask(gPeer, 2); });
   ScriptedPeer peer;
   peer.onPacket = [](ScriptedPeer &p, const RawPacket &req) {
      if (req.hdr.number == 173) {
         // The first 173 is A and stays unanswered; the peer calls 177 instead. The second is B,
         // sent from that handler, and only then are both replies written.
         pending.push_back(req);
         if (pending.size() == 1) {
            p.Send(Packet(600, 177, Words({ 1, 2 })));
         } else {
            const RawPacket &a = pending[0], &b = pending[1];
            // With outerFirst the reply to A arrives while the inner wait for B is on top of the
            // stack. It has to be kept for A: the inner Ask must still return 20 and the outer one
            // 10.
            if (outerFirst) {
               p.Send(ReplyTo(a, Words({ 10 })));
               p.Send(ReplyTo(b, Words({ 20 })));
            } else {
               p.Send(ReplyTo(b, Words({ 20 })));
               p.Send(ReplyTo(a, Words({ 10 })));
            }
         }
      }
   };
   gPeer = Connect(&peer);
   EXPECT_EQ(Ask(gPeer, 1), 10);
   EXPECT_EQ(gInnerAnswer, 20);
   /* The "<v" reply to the peer's call went back with the call's header. */
   ASSERT_TRUE(RunUntil([&] { return peer.seen.size() >= 3; }));
   // seen[0] is A and seen[1] is B, so the answer to call 600 comes third.
   EXPECT_EQ(peer.seen[2].bytes, Packet(600, 0x8000 | 177, {}));
}

INSTANTIATE_TEST_SUITE_P(IpcOrder, IpcNested, ::testing::Bool());

TEST_F(IpcDispatch, EarlyMessageRunsAfterTheHandshake)
{
   ScriptedPeer peer;
   peer.onPacket = [](ScriptedPeer &p, const RawPacket &req) {
      if (req.hdr.number == 1) {
         p.Send(Packet(800, 216, Words({ 9 })));   /* before the version is known */
         p.Send(ReplyTo(req, Words({ 1, 2 })));
      } else if (req.hdr.number == 2) {
         // The first two words name version 13.1 and the last one, 1, accepts it.
         p.Send(ReplyTo(req, Words({ 13, 1, 0, 1 })));
      }
   };
   IPCThread *t = Connect(&peer, false);
   // The early post precedes the initial reply on the same stream, so it has been received by the
   // time this returns.
   ASSERT_TRUE(IPC_CheckInitial(t));
   EXPECT_TRUE(Logged("KyrnFer_ReceiveMessage (MKS): Early message 216 for thread ServerMKS (136)"));
   EXPECT_TRUE(gOrder.empty());
   int major, minor;
   ASSERT_TRUE(IPC_VersionNegotiateThread(t, "remoteMKS-temp", &major, &minor));
   EXPECT_TRUE(gOrder.empty());
   // Negotiation alone does not run the message; it takes a pass over the queue.
   EXPECT_TRUE(KyrnFerProcessQueue());
   EXPECT_EQ(gOrder, std::vector<std::string>({ "post 9" }));
}

TEST_F(IpcDispatch, HoldKeepsPostsQueued)
{
   ScriptedPeer peer;
   Connect(&peer);
   KyrnFer_Hold(TRUE);
   peer.Send(Packet(1, 216, Words({ 4 })));
   peer.Send(Packet(2, 162, Words({ 6 })));
   // The safe call was sent after the post, so once it has run, the post has been received too and
   // only the hold keeps it back.
   ASSERT_TRUE(RunUntil([] { return !gOrder.empty(); }));
   for (int i = 0; i < 5; i++) {
      Poll_LoopTimeout(FALSE, nullptr, 0, 0);
   }
   EXPECT_EQ(gOrder, std::vector<std::string>({ "safe 6" }));
   EXPECT_EQ(KyrnFer_QueueLength(), 1);
   KyrnFer_Hold(FALSE);
   // Lifting the hold is enough: ordinary loop passes run the post without a direct
   // KyrnFerProcessQueue call.
   ASSERT_TRUE(RunUntil([] { return gOrder.size() == 2; }));
   EXPECT_EQ(gOrder.back(), "post 4");
}

TEST_F(IpcDispatch, MissingHandlerDisconnectsWithoutReply)
{
   static bool closed;
   closed = false;
   ScriptedPeer peer;
   IPCThread *t = Connect(&peer);
   // Takes the place of the default handler, which would end the process.
   IPC_SetDisconnectHandler(t, [](IPCThread *, void *, Bool) { closed = true; }, nullptr);
   peer.Send(Packet(1, 173, Words({ 1 })));
   ASSERT_TRUE(RunUntil([] { return closed; }));
   EXPECT_TRUE(Logged("NOT_REACHED: Message #173 (MKS_MonitorStoppedForMsg)\n"));
   // Data written before a close is read before the end of the stream, so a reply would be in seen
   // by now.
   ASSERT_TRUE(RunUntil([&] { return peer.eof; }));
   EXPECT_TRUE(peer.seen.empty());
}

TEST_F(IpcDispatch, ReplyAfterTheWaitEndedIsDiscarded)
{
   ScriptedPeer peer;
   static uint32_t lateSeq;
   // Notes the sequence number and never answers, so that the call ends by its timeout.
   peer.onPacket = [](ScriptedPeer &, const RawPacket &req) { lateSeq = req.hdr.seq; };
   IPCThread *t = Connect(&peer);
   IPC_SetCallTimeout(t, 1);   /* gives up at once */
   static bool closed;
   closed = false;
   IPC_SetDisconnectHandler(t, [](IPCThread *, void *, Bool) { closed = true; }, nullptr);
   EXPECT_EQ(Ask(t, 1), 0xee);   /* outputs untouched */
   EXPECT_TRUE(closed);
   EXPECT_TRUE(Logged("IPC: Call timeout, disconnecting thread ServerMKS."));

   // The connection of the abandoned call is closed, so the late reply comes in over a second one,
   // carrying the first call's sequence number.
   ScriptedPeer other;
   IPCThread *t2 = Connect(&other, true, "Other");
   (void)t2;
   other.Send(Packet(lateSeq, 0x8000 | 173, Words({ 1 })));
   ASSERT_TRUE(RunUntil([] { return Logged("nobody waits for it"); }));
   EXPECT_EQ(KyrnFer_QueueLength(), 0);
}

TEST_F(IpcDispatch, UnsafeCallDuringSafeCallEndsTheProcess)
{
   KyrnFer_DeclareMessage(101, "IPCTest_Unsafe", KYRNFER_MSG_UNSAFE_CALL, KYRNFER_ROLE_ALL,
                          ">d<d", 0, FALSE);
   // Replaces the handler from SetUp and tries an unsafe call from inside the safe one.
   KyrnFer_RegisterHandler(162, 136, [](uintptr_t *) {
      int32 r = 0;
      uintptr_t w[2] = { 1, reinterpret_cast<uintptr_t>(&r) };
      KyrnFer(101, gPeer, w);
   });
   // The block runs in a child process, and the connection is made there too. If the child
   // survives the 20 passes, the assertion fails.
   EXPECT_DEATH(
      {
         ScriptedPeer peer;
         gPeer = Connect(&peer);
         peer.Send(Packet(1, 162, Words({ 1 })));
         RunUntil([] { return false; }, 20);
      },
      "KYRNFER: Attempt to send message IPCTest_Unsafe while processing safe call "
      "MKSMain_SetExpectUIToDie");
}

} // namespace

namespace {

/* A step limited to one thread runs that thread's posts and leaves the others queued. */
TEST_F(IpcDispatch, PollThreadsRunsOnlyTheListedThreads)
{
   ScriptedPeer a, b;
   IPCThread *ta = Connect(&a, true, "A");
   Connect(&b, true, "B");
   // Keeps both posts queued until the second is in; otherwise the passes in RunUntil could run
   // them before the limited step.
   KyrnFer_Hold(TRUE);
   a.Send(Packet(1, 216, Words({ 1 })));
   b.Send(Packet(1, 216, Words({ 2 })));
   ASSERT_TRUE(RunUntil([] { return KyrnFer_QueueLength() == 2; }));
   KyrnFer_Hold(FALSE);
   IPCThread *only[1] = { ta };
   KyrnFer_PollThreads(TRUE, 1, only);
   EXPECT_EQ(gOrder, std::vector<std::string>({ "post 1" }));
   EXPECT_EQ(KyrnFer_QueueLength(), 1);
   EXPECT_TRUE(KyrnFerProcessQueue());
   EXPECT_EQ(gOrder, std::vector<std::string>({ "post 1", "post 2" }));
}

} // namespace

namespace {

/* A peer that leaves before its version is known leaves no message and no record behind. */
TEST_F(IpcDispatch, EarlyMessagesOfALostPeerAreDropped)
{
   ScriptedPeer peer;
   IPCThread *t = Connect(&peer, false);
   IPC_SetDisconnectHandler(t, [](IPCThread *, void *, Bool) {}, nullptr);
   // Copied now, because the record behind t is freed before the last use of the id.
   int id = t->id;
   peer.Send(Packet(1, 216, Words({ 3 })));
   ASSERT_TRUE(RunUntil([] { return KyrnFer_QueueLength() == 1; }));
   peer.Stop();
   ASSERT_TRUE(RunUntil([&] { return IPC_FindThreadById(id) == nullptr; }));
   EXPECT_EQ(KyrnFer_QueueLength(), 0);
   EXPECT_TRUE(gOrder.empty());
}

} // namespace
