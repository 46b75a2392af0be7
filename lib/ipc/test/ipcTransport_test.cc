/*
 * The IPC transport over real socket pairs: the handshake bytes, packet framing across
 * reads, posts of one pass leaving together, the thread pool, closing with and without
 * a farewell, write limits, and the protocol errors a hostile peer can cause, each of
 * which closes only that peer.
 */
#include <sys/ioctl.h>
#include <sys/wait.h>

#include <memory>

#include "ipcTestUtil.h"

using namespace ipctest;

namespace {

// Tests the socket transport at the level of bytes and connections. The fixture joins our side to
// a scripted peer over a socket pair, and both run from one poll loop: a test sends raw packets or
// calls KyrnFer, runs loop passes until a condition holds, then compares what the peer saw or the
// handlers recorded. Tests that need a full socket take the peer's read callback away, and some
// put it back with Start to let the queue drain. Message handlers take no captures, so what they
// record goes through static variables.
class IpcTransport : public IpcFixture {};

std::vector<uint8_t>
Words(std::initializer_list<uint32_t> w)
{
   std::vector<uint8_t> v;
   // Put32 writes the low byte first, so the payloads are little-endian whatever the host's order.
   for (uint32_t x : w) Put32(v, x);
   return v;
}

TEST_F(IpcTransport, HandshakeBytesAreExact)
{
   ScriptedPeer peer;
   peer.onPacket = [](ScriptedPeer &p, const RawPacket &req) {
      if (req.hdr.number == 1) {
         p.Send(ReplyTo(req, Words({ 1, 2 })));
      } else if (req.hdr.number == 2) {
         p.Send(ReplyTo(req, Words({ 13, 1, 0, 1 })));
      }
   };
   IPCThread *t = Connect(&peer, false);
   // Read before the first message goes out: the initial request must carry s and the version
   // query s + 1.
   uint32_t s = ipcState->sendSeq;
   ASSERT_TRUE(IPC_CheckInitial(t));
   int major = 0, minor = 0;
   ASSERT_TRUE(IPC_VersionNegotiateThread(t, "remoteMKS-temp", &major, &minor));
   EXPECT_EQ(major, 13);
   EXPECT_EQ(minor, 1);
   // Entry 0 of the table is 13.1, the version offered first.
   EXPECT_EQ(t->version, &kyrnferMsgTypeTable[0]);
   EXPECT_STREQ(t->interfaceName, "remoteMKS-temp");
   ASSERT_EQ(peer.seen.size(), 2u);
   EXPECT_EQ(peer.seen[0].bytes, Packet(s, 1, {}, 6));
   // The string travels as its length and its bytes, NUL included: "remoteMKS-temp" has 14
   // characters, so the length is 15.
   std::vector<uint8_t> query = Words({ 15 });
   const char *name = "remoteMKS-temp";
   query.insert(query.end(), name, name + 15);
   Put32(query, 13);
   Put32(query, 1);
   EXPECT_EQ(peer.seen[1].bytes, Packet(s + 1, 2, query, 6));
   // 4 bytes of string length, 15 of string and two 4-byte version numbers make 27.
   EXPECT_EQ(peer.seen[1].hdr.length, 27u);
}

TEST_F(IpcTransport, OwnHandlersAnswerTheHandshake)
{
   ScriptedPeer peer;
   IPCThread *t = Connect(&peer, false);
   (void)t;
   // Here the peer asks and our own handlers answer, the reverse of the previous test.
   peer.Send(Packet(70, 1, {}, 4));
   std::vector<uint8_t> query = Words({ 15 });
   const char *name = "remoteMKS-temp";
   query.insert(query.end(), name, name + 15);
   Put32(query, 10);
   Put32(query, 34);
   peer.Send(Packet(71, 2, query, 4));
   ASSERT_TRUE(RunUntil([&] { return peer.seen.size() >= 2; }));
   /* The initial reply carries the request's pri and 1 then 2. */
   EXPECT_EQ(peer.seen[0].bytes, Packet(70, 0x8001, Words({ 1, 2 }), 4));
   /* 10.34 is refused: the reply says 13.1 and not accepted. */
   EXPECT_EQ(peer.seen[1].bytes, Packet(71, 0x8002, Words({ 13, 1, 0, 0 }), 4));
   // Answering the peer's query does not set a version on our side; only our own negotiation
   // would.
   EXPECT_EQ(t->version, nullptr);
}

TEST_F(IpcTransport, FramingAcrossReads)
{
   std::vector<int32_t> sizes;
   KyrnFer_DeclareMessage(100, "IPCTest_Block", KYRNFER_MSG_POST, KYRNFER_ROLE_ALL, ">b", 0,
                          FALSE);
   static std::vector<int32_t> *got;
   // The handler cannot capture the local vector, so it reaches it through this static pointer,
   // set anew on each run.
   got = &sizes;
   KyrnFer_RegisterHandler(100, 0, [](uintptr_t *w) { got->push_back((int32_t)w[1]); });
   ScriptedPeer peer;
   Connect(&peer);

   // The payload is a 4-byte length and n bytes, so block(16380) gives 16384 bytes and
   // block(16381) one more.
   auto block = [](uint32_t n) {
      std::vector<uint8_t> v = Words({ n });
      for (uint32_t i = 0; i < n; i++) v.push_back((uint8_t)i);
      return v;
   };
   /* Payloads of 16384 and 16385 bytes: the first fits the smallest packet. */
   peer.Send(Packet(1, 100, block(16380)));
   peer.Send(Packet(2, 100, block(16381)));
   ASSERT_TRUE(RunUntil([&] { return sizes.size() == 2; }));
   EXPECT_EQ(sizes[0], 16380);
   EXPECT_EQ(sizes[1], 16381);

   /* Two packets in one write. */
   auto two = Packet(3, 100, block(3));
   auto second = Packet(4, 100, block(5));
   two.insert(two.end(), second.begin(), second.end());
   peer.Send(two);
   ASSERT_TRUE(RunUntil([&] { return sizes.size() == 4; }));
   EXPECT_EQ(sizes[3], 5);

   /* One packet split over many reads is delivered once, when complete. */
   auto split = Packet(5, 100, block(40));
   // The packet has 24 + 4 + 40 = 68 bytes and goes out in ten pieces, the last one of 5 bytes.
   // The 24-byte header is itself split over four of them.
   for (size_t i = 0; i < split.size(); i += 7) {
      std::vector<uint8_t> part(split.begin() + i,
                                split.begin() + std::min(split.size(), i + 7));
      peer.Send(part);
      // One pass without waiting lets the reader take this piece before the next is written, so
      // the pieces do not merge into one read.
      Poll_LoopTimeout(FALSE, nullptr, 0, 0);
      if (i + 7 < split.size()) {
         EXPECT_EQ(sizes.size(), 4u);
      }
   }
   ASSERT_TRUE(RunUntil([&] { return sizes.size() == 5; }));
   EXPECT_EQ(sizes[4], 40);

   // Class 0 holds up to 16384 bytes and one byte more needs class 1. Class 6 holds the
   // 1048576-byte maximum, which is 16384 doubled six times.
   IPCPacket *a = IPCAllocPacket(16384), *b = IPCAllocPacket(16385),
             *c = IPCAllocPacket(KYRNFER_MAX_PAYLOAD);
   EXPECT_EQ(a->sizeClass, 0);
   EXPECT_EQ(b->sizeClass, 1);
   EXPECT_EQ(c->sizeClass, 6);
   IPCFreePacket(a);
   IPCFreePacket(b);
   IPCFreePacket(c);
}

TEST_F(IpcTransport, PoolHoldsOneHundredTwentyEightThreads)
{
   std::vector<IPCThread *> made;
   // Our own "MKS" thread, declared in SetUp, takes the first place, so 127 peers fill the pool of
   // 128.
   for (int i = 0; i < 127; i++) {
      int sv[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
      // The far end is not needed: IPC_StartReading is not called for these threads, so nobody
      // reads the end of the stream.
      close(sv[1]);
      IPCTransport *tr = IPC_CreateSocketTransport(IPC_TRANSPORT_SOCKET, sv[0], TRUE, nullptr);
      IPCThreadDesc d = { "peer", 136, 0x80000, FALSE };
      IPCThread *t = IPC_DeclareThread(&d, tr);
      ASSERT_NE(t, nullptr) << "thread " << i + 2;
      made.push_back(t);
   }
   EXPECT_EQ(ipcState->threadCount, 128);
   int sv[2];
   ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
   IPCTransport *tr = IPC_CreateSocketTransport(IPC_TRANSPORT_SOCKET, sv[0], TRUE, nullptr);
   IPCThreadDesc d = { "one too many", 136, 0x80000, FALSE };
   // The pool is full, so the declaration returns null and the new transport stays without an
   // owner.
   EXPECT_EQ(IPC_DeclareThread(&d, tr), nullptr);
   EXPECT_TRUE(Logged("Not enough IPCThread objects in the pool."));
   /* The caller keeps a refused transport. */
   SSL_CloseSocket(tr->priv->ssl);
   free(tr->priv);
   free(tr);
   close(sv[1]);
   /* Ids are unique and never reused. */
   EXPECT_NE(made.front()->id, made.back()->id);
}

TEST_F(IpcTransport, CloseAfterFarewellIsClean)
{
   ScriptedPeer peer;
   IPCThread *t = Connect(&peer);
   // Kept apart from t, because the record is freed before the last check looks the id up.
   int id = t->id;
   peer.Send(Packet(9, 3, {}));
   // The second farewell is there for its log line, which shows that the first one has been
   // handled before the peer closes.
   peer.Send(Packet(10, 3, {}));
   ASSERT_TRUE(RunUntil([&] { return Logged("has already said goodbye"); }));
   peer.Stop();
   ASSERT_TRUE(RunUntil([&] { return Logged("thread exited cleanly"); }));
   EXPECT_TRUE(Logged("MKS IPC The \"ServerMKS\" thread exited cleanly.\n"));
   /* Disposed and freed once nothing refers to it. */
   ASSERT_TRUE(RunUntil([&] { return IPC_FindThreadById(id) == nullptr; }));
}

void
StderrLog(const char *fmt, va_list ap)
{
   // Used in the child process, where lines captured in memory would be lost to the parent.
   vfprintf(stderr, fmt, ap);
}

TEST_F(IpcTransport, CloseWithoutFarewellEndsUnexpectedly)
{
   /* The default handler ends the loop thread, so the loss runs in a child process. */
   int out[2];
   ASSERT_EQ(pipe(out), 0);
   pid_t pid = fork();
   ASSERT_GE(pid, 0);
   if (pid == 0) {
      // Standard error goes into the pipe, and the log callbacks below write there in place of the
      // capture from SetUp.
      dup2(out[1], 2);
      Log_RegisterCallbacks(StderrLog, StderrLog);
      ScriptedPeer peer;
      Connect(&peer);
      peer.Stop();
      // The loss should end the process within these passes. If it does not, the line below tells
      // the parent so.
      RunUntil([] { return false; }, 20);
      fprintf(stderr, "still running\n");
      _exit(3);
   }
   // The parent must drop its write end, or the read loop would not see the end after the child is
   // gone.
   close(out[1]);
   std::string text;
   char buf[4096];
   ssize_t n;
   while ((n = read(out[0], buf, sizeof buf)) > 0) {
      text.append(buf, (size_t)n);
   }
   close(out[0]);
   int status = 0;
   ASSERT_EQ(waitpid(pid, &status, 0), pid);
   EXPECT_NE(text.find("MKS IPC Exiting because the \"ServerMKS\" thread is unexpectedly gone."),
             std::string::npos) << text;
   EXPECT_EQ(text.find("still running"), std::string::npos) << text;
}

TEST_F(IpcTransport, ExceededWriteLimitClosesAsExpected)
{
   static bool unexpectedSeen, closed;
   unexpectedSeen = closed = false;
   ScriptedPeer peer;
   IPCThread *t = Connect(&peer);
   IPC_SetDisconnectHandler(t, [](IPCThread *, void *, Bool unexpected) {
      closed = true;
      unexpectedSeen = unexpected;
   }, nullptr);
   /* The peer stops reading; a small send buffer fills quickly. */
   Poll_CallbackRemove(POLL_CS_SIGNAL, POLL_FLAG_PERIODIC | POLL_FLAG_READ,
                       ScriptedPeer::Readable, &peer, POLL_DEVICE);
   // With the read callback already removed, this keeps Stop, which the destructor calls, from
   // removing it a second time.
   peer.eof = true;
   int small = 4096;
   setsockopt(t->transport->priv->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
   // Allows four waiting packets. The fifth one closes the connection, which is the count in the
   // expected log line.
   IPC_SetWriteLimits(4, 0);
   std::vector<int32_t> pixels(2048, 7);
   // No loop pass runs between the sends, so the close happens inside a KyrnFer call. Testing
   // closed each time stops the loop before t is used again; 200 is only an upper bound.
   for (int i = 0; i < 200 && !closed; i++) {
      uintptr_t w[6] = { 0, 0, 64, 32, reinterpret_cast<uintptr_t>(pixels.data()),
                         pixels.size() };
      KyrnFer(201, t, w);
   }
   EXPECT_TRUE(closed);
   // Our side decided to close, so the handler is told that the end was expected.
   EXPECT_FALSE(unexpectedSeen);
   EXPECT_TRUE(Logged("IPC: IPCThread (ServerMKS) exceeded write buffer limit: 5 packets"));
}

/* Each hostile packet closes its own connection; a second peer keeps working. */
TEST_F(IpcTransport, HostilePacketsCloseOnlyThatPeer)
{
   KyrnFer_DeclareMessage(101, "IPCTest_Unsafe", KYRNFER_MSG_UNSAFE_CALL, KYRNFER_ROLE_ALL,
                          ">d<d", 0, FALSE);
   // The returned value becomes the <d output of the reply, so 41 is answered with 42.
   KyrnFer_RegisterIntHandler(101, 0, [](uintptr_t *w) { return (int32)w[0] + 1; });
   KyrnFer_DeclareMessage(102, "IPCTest_Nested", KYRNFER_MSG_POST, KYRNFER_ROLE_ALL, ">.", 0,
                          FALSE);
   KyrnFer_RegisterHandler(102, 0, [](uintptr_t *) { ADD_FAILURE() << "nested ran"; });
   KyrnFer_RegisterHandler(164, 136, [](uintptr_t *) { ADD_FAILURE() << "bad string ran"; });
   KyrnFer_RegisterHandler(191, 136, [](uintptr_t *) { ADD_FAILURE() << "role check"; });

   // The length says 3 and three bytes follow, but the last is 'c' and not the NUL that a string
   // must end with.
   std::vector<uint8_t> badString = Words({ 3 });
   badString.push_back('a');
   badString.push_back('b');
   badString.push_back('c');
   // The payload brings its own format: "<d" with its NUL has length 3, followed by the words 4
   // and 0x1000. An output in such a nested format must be refused before the handler runs.
   std::vector<uint8_t> nestedOut = Words({ 3 });
   nestedOut.push_back('<');
   nestedOut.push_back('d');
   nestedOut.push_back(0);
   Put32(nestedOut, 4);
   Put32(nestedOut, 0x1000);
   struct Case {
      const char *what;
      std::vector<uint8_t> bytes;
      const char *warning;
   };
   // One rule is broken per entry. The oversized packet only claims its length and sends no
   // payload, so it is refused on its header alone. The last entry is well formed but has pri 2
   // where the others have Packet's default of 4.
   const std::vector<Case> cases = {
      { "bad magic", Packet(1, 150, {}, 4, 0xdeadbeef), "IPC Magic number does not match" },
      { "number 0", Packet(1, 0, {}), "out of the range of valid messages" },
      { "number 2000", Packet(1, 2000, {}), "out of the range of valid messages" },
      { "1 MiB + 1", Packet(1, 150, {}, 4, KYRNFER_MAGIC, KYRNFER_MAX_PAYLOAD + 1),
        "exceeds 1048576" },
      { "string without NUL", Packet(1, 164, badString), "Could not unmarshall message" },
      { "nested output pair", Packet(1, 102, nestedOut), "Could not unmarshall message" },
      { "role the sender lacks", Packet(1, 191, Words({ 1, 2 })), "Illegal message from" },
      { "unsafe call from lower priority", Packet(1, 101, Words({ 5 }), 2),
        "Unsafe call (IPCTest_Unsafe) from lower priority process" },
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      // Without this, a warning logged by an earlier case could satisfy the check for this one.
      Lines().clear();
      static bool closed, unexpected;
      // The statics live on from one case to the next, so they are reset before the new handler
      // can run.
      closed = unexpected = false;
      auto bad = std::make_unique<ScriptedPeer>();
      auto good = std::make_unique<ScriptedPeer>();
      IPCThread *tb = Connect(bad.get(), true, "Hostile");
      IPCThread *tg = Connect(good.get(), true, "Good");
      IPC_SetDisconnectHandler(tb, [](IPCThread *, void *, Bool u) {
         closed = true;
         unexpected = u;
      }, nullptr);
      bad->Send(c.bytes);
      ASSERT_TRUE(RunUntil([&] { return closed; }, 50));
      // A protocol error is a close by our own side and so does not count as unexpected.
      EXPECT_FALSE(unexpected);
      EXPECT_TRUE(Logged(c.warning));
      /* The other peer still gets answers. */
      good->Send(Packet(77, 101, Words({ 41 }), 7));
      ASSERT_TRUE(RunUntil([&] { return !good->seen.empty(); }, 50));
      // The reply keeps the request's sequence number 77 and pri 7, sets the reply bit and carries
      // 41 + 1.
      EXPECT_EQ(good->seen[0].bytes, Packet(77, 0x8000 | 101, Words({ 42 }), 7));
      IPC_DisconnectThread(tg);
      RunUntil([&] { return IPC_FindThreadById(tg->id) == nullptr; }, 5);
   }
}

} // namespace

namespace {

/* An 8.10 peer on the wire: four queries, then 193 travels as 353 and 368 comes back as 208. */
TEST_F(IpcTransport, OlderPeerNumbering)
{
   static int queries;
   static int cursorX;
   queries = 0;
   cursorX = -1;
   KyrnFer_RegisterHandler(208, 8, [](uintptr_t *w) { cursorX = (int32)w[0]; });
   ScriptedPeer peer;
   peer.onPacket = [](ScriptedPeer &p, const RawPacket &req) {
      if (req.hdr.number == 1) {
         p.Send(ReplyTo(req, Words({ 1, 2 })));
      } else if (req.hdr.number == 2) {
         queries++;
         uint32_t major, minor;
         // The payload starts with a 4-byte length and the 15-byte name, so major is at offset 19
         // and minor at 23.
         memcpy(&major, &req.payload[4 + 15], 4);
         memcpy(&minor, &req.payload[8 + 15], 4);
         // The peer names 8.10 in each answer, but the last word is 1 only when exactly 8.10 was
         // asked for.
         p.Send(ReplyTo(req, Words({ 8, 10, 0, major == 8 && minor == 10 })));
      } else if (req.hdr.number == 353) {
         // 368 is the 8.10 number of message 208. Our side must translate it back for the handler
         // above to run.
         p.Send(Packet(900, 368, Words({ 12, 13, 16, 16 })));
      }
   };
   IPCThread *t = Connect(&peer, false);
   ASSERT_TRUE(IPC_CheckInitial(t));
   int major, minor;
   ASSERT_TRUE(IPC_VersionNegotiateThread(t, "remoteMKS-temp", &major, &minor));
   EXPECT_EQ(queries, 4);
   // Four queries went through entries 0 to 3, and the accepted one is kept as the thread's
   // version.
   EXPECT_EQ(t->version, &kyrnferMsgTypeTable[3]);
   uintptr_t mouse[7] = { 1, 2, 3, 4, 5, 6, 7 };
   KyrnFer(193, t, mouse);
   ASSERT_TRUE(RunUntil([] { return cursorX >= 0; }));
   EXPECT_EQ(cursorX, 12);
   EXPECT_EQ(peer.seen.back().hdr.number, 353);
   // Seven words of 4 bytes each: only the number is translated here, the payload keeps its size.
   EXPECT_EQ(peer.seen.back().hdr.length, 28u);

   /* 8.10 has no "MKS_MonitorStoppedForMsg": not sent, the caller's output untouched. */
   size_t before = peer.seen.size();
   uint8_t answer = 0xee;
   uintptr_t ask[2] = { 1, reinterpret_cast<uintptr_t>(&answer) };
   KyrnFer(173, t, ask);
   EXPECT_EQ(answer, 0xee);
   EXPECT_TRUE(Logged("Kyrnfer: ipc version mismatch 173 -2\n"));
   // A further message shows that the connection survived the mismatch. As packets arrive in
   // order, exactly one new packet also proves that 173 was not sent.
   uintptr_t again[7] = { 9, 9, 0, 0, 0, 0, 0 };
   KyrnFer(193, t, again);
   ASSERT_TRUE(RunUntil([&] { return peer.seen.size() == before + 1; }));
   EXPECT_EQ(peer.seen.back().hdr.number, 353);
}

} // namespace

namespace {

TEST_F(IpcTransport, ClientTransportNeverSkipsVerification)
{
   int sv[2];
   ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
   // The last argument is the verify parameter. An SSL client without one is refused before any
   // handshake.
   EXPECT_EQ(IPC_CreateSocketTransport(IPC_TRANSPORT_SSL_CLIENT, sv[0], FALSE, nullptr), nullptr);
   /* The refused transport closed its descriptor: the far end sees the end. */
   char c;
   EXPECT_EQ(read(sv[1], &c, 1), 0);
   close(sv[1]);
}

TEST_F(IpcTransport, NegotiationTimeoutClosesTheThread)
{
   static bool closed;
   closed = false;
   ScriptedPeer peer;
   IPCThread *t = Connect(&peer, false);
   IPC_SetDisconnectHandler(t, [](IPCThread *, void *, Bool) { closed = true; }, nullptr);
   IPC_SetNegotiationTimeout(1);
   uintptr_t w[2] = { 0, 0 };
   // The version is unknown, so KyrnFer first waits for the negotiation. The peer never starts it,
   // so the timeout closes the thread before the call returns.
   KyrnFer(191, t, w);
   EXPECT_TRUE(closed);
   EXPECT_TRUE(Logged("Kyrnfer: Waiting for version negotiation..."));
   EXPECT_TRUE(Logged("IPC: Version negotiation timeout (MKSServer_RequestUpdate), "
                      "disconnecting thread ServerMKS."));
   // The request was dropped with the thread and did not go out ahead of the negotiation.
   EXPECT_TRUE(peer.seen.empty());
}

TEST_F(IpcTransport, ProtocolErrorDumpsThePacket)
{
   static bool closed;
   closed = false;
   ScriptedPeer peer;
   IPCThread *t = Connect(&peer);
   IPC_SetDisconnectHandler(t, [](IPCThread *, void *, Bool) { closed = true; }, nullptr);
   // A wrong magic and a valid empty packet go out in one write. The second is exactly the 24
   // bytes that the dump is expected to read on.
   auto bad = Packet(5, 150, {}, 4, 0x01020304);
   auto more = Packet(6, 150, {});
   bad.insert(bad.end(), more.begin(), more.end());
   peer.Send(bad);
   ASSERT_TRUE(RunUntil([] { return closed; }));
   EXPECT_TRUE(Logged("IPC Message(Bug 5900) from thread ServerMKS: msg "));
   EXPECT_TRUE(Logged("magic=0x1020304 length=0 seq=5 type=150 pri=4 ts=0x0"));
   EXPECT_TRUE(Logged("IPCDUMP input from thread "));
   /* The bytes behind the bad packet are read ahead into the dump. */
   EXPECT_TRUE(Logged("IPCDUMP read 24 bytes\n"));
   // The dump shows the bytes in wire order, so 0x01020304 appears with its low byte first.
   EXPECT_TRUE(Logged("IPCDUMP    000: 04 03 02 01"));
}

} // namespace

namespace {

/* Packets queued behind a full socket go out whole and in order once it drains. */
TEST_F(IpcTransport, QueuedPacketsDrainInOrder)
{
   ScriptedPeer peer;
   IPCThread *t = Connect(&peer);
   // Unlike in the write limit test, eof stays false here, because Start registers the callback
   // again further down.
   Poll_CallbackRemove(POLL_CS_SIGNAL, POLL_FLAG_PERIODIC | POLL_FLAG_READ,
                       ScriptedPeer::Readable, &peer, POLL_DEVICE);
   int small = 4096;
   setsockopt(t->transport->priv->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
   std::vector<int32_t> pixels(2048);
   const int count = 40;
   for (int i = 0; i < count; i++) {
      // The same buffer is refilled for each packet while earlier ones are still queued, so the
      // checks below also prove that each packet kept its own copy of the data.
      for (auto &p : pixels) p = i;
      uintptr_t w[6] = { (uintptr_t)i, 0, 64, 32, reinterpret_cast<uintptr_t>(pixels.data()),
                         pixels.size() };
      KyrnFer(201, t, w);
   }
   EXPECT_GT(t->queuedPackets, 1u);
   // A registered write callback is what sends the rest once the socket can take more.
   EXPECT_TRUE(t->writeRegistered);
   peer.Start();
   ASSERT_TRUE(RunUntil([&] { return peer.seen.size() == (size_t)count; }));
   for (int i = 0; i < count; i++) {
      const RawPacket &p = peer.seen[i];
      EXPECT_EQ(p.hdr.number, 201);
      // Four plain words and the pixel count, then 2048 pixels: 20 + 8192 = 8212 bytes.
      ASSERT_EQ(p.hdr.length, 4u * 5 + 4u * 2048);
      int32_t first, last;
      memcpy(&first, &p.payload[0], 4);
      memcpy(&last, &p.payload[p.payload.size() - 4], 4);
      // Both ends of the payload must hold i; a torn or mixed packet would differ in one of them.
      EXPECT_EQ(first, i);
      EXPECT_EQ(last, i);
   }
   EXPECT_EQ(t->queuedPackets, 0u);
   EXPECT_EQ(t->queuedBytes, 0u);
}

} // namespace

namespace {

std::vector<uint8_t>
OneWord(uint32_t v)
{
   std::vector<uint8_t> b;
   Put32(b, v);
   return b;
}

/*
 * Posts of one pass leave together, in order, and a burst never holds more than 64 KiB;
 * a call takes the posts queued before it along.
 */
TEST_F(IpcTransport, PostsOfOnePassLeaveTogetherInOrder)
{
   KyrnFer_DeclareMessage(100, "IPCTest_Word", KYRNFER_MSG_POST, KYRNFER_ROLE_ALL, ">d", 0,
                          FALSE);
   KyrnFer_DeclareMessage(101, "IPCTest_Call", KYRNFER_MSG_UNSAFE_CALL, KYRNFER_ROLE_ALL,
                          ">d<d", 0, FALSE);
   /* 3000 posts outgrow the 64 KiB bound and the socket pair's buffer. */
   static const uint32_t kCounts[] = { 1, 2000, 3000 };
   // Each post is 24 bytes of header and 4 of payload. 2000 posts make 56000 bytes and stay below
   // 65536; 3000 make 84000 and do not.
   for (uint32_t count : kCounts) {
      SCOPED_TRACE(count);
      ScriptedPeer peer;
      IPCThread *t = Connect(&peer);
      Poll_CallbackRemove(POLL_CS_SIGNAL, POLL_FLAG_PERIODIC | POLL_FLAG_READ,
                          ScriptedPeer::Readable, &peer, POLL_DEVICE);
      // Taken before the first post, since post i must arrive with sequence number first + i.
      uint32_t first = ipcState->sendSeq;
      for (uint32_t i = 0; i < count; i++) {
         uintptr_t w[1] = { i };
         KyrnFer(100, t, w);
         // Holds after every single post: a burst that reaches the bound has to be written out
         // early instead of growing.
         ASSERT_LE(t->queuedBytes, 65536u);
      }
      // One pass is enough to send the burst of up to 2000 posts, although the peer is not
      // reading.
      Poll_LoopTimeout(FALSE, nullptr, 0, 0);
      if (count <= 2000) {
         EXPECT_EQ(t->queuedPackets, 0u);
         int pending = 0;
         // FIONREAD gives the bytes waiting at the peer's end, so this sees what was sent without
         // reading it.
         ASSERT_EQ(ioctl(peer.fd, FIONREAD, &pending), 0);
         EXPECT_EQ((uint32_t)pending, count * 28);
      }

      peer.onPacket = [](ScriptedPeer &p, const RawPacket &req) {
         if (req.hdr.number == 101) {
            p.Send(ReplyTo(req, OneWord(7)));
         }
      };
      // These three are still queued when the call below is made, and must reach the peer ahead of
      // it.
      for (uint32_t i = 0; i < 3; i++) {
         uintptr_t w[1] = { count + i };
         KyrnFer(100, t, w);
      }
      peer.Start();
      uint32_t answer = 0;
      uintptr_t w[2] = { 1, reinterpret_cast<uintptr_t>(&answer) };
      KyrnFer(101, t, w);
      EXPECT_EQ(answer, 7u);
      // No extra passes are needed: the peer answers the call only after reading what came before
      // it, so count + 3 posts and the call are all in.
      ASSERT_EQ(peer.seen.size(), (size_t)count + 4);
      for (uint32_t i = 0; i < count + 3; i++) {
         ASSERT_EQ(peer.seen[i].hdr.number, 100) << i;
         // Consecutive numbers rule out a lost, repeated or reordered post, across the early
         // writes too.
         ASSERT_EQ(peer.seen[i].hdr.seq, first + i);
         ASSERT_EQ(peer.seen[i].payload, OneWord(i));
      }
      EXPECT_EQ(peer.seen.back().hdr.number, 101);
      IPC_DisconnectThread(t);
      KyrnFerProcessQueue();
   }
}

/* A deliberate close right after posts still delivers them, then the end. */
TEST_F(IpcTransport, CloseSendsWhatWasQueued)
{
   KyrnFer_DeclareMessage(100, "IPCTest_Word", KYRNFER_MSG_POST, KYRNFER_ROLE_ALL, ">d", 0,
                          FALSE);
   ScriptedPeer peer;
   IPCThread *t = Connect(&peer);
   for (uint32_t i = 0; i < 10; i++) {
      uintptr_t w[1] = { i };
      KyrnFer(100, t, w);
   }
   // No loop pass has run since the posts, so closing has to write them out itself.
   IPC_DisconnectThread(t);
   // The peer reads the end of the stream after the data, so once eof is set, seen is complete.
   ASSERT_TRUE(RunUntil([&] { return peer.eof; }));
   ASSERT_EQ(peer.seen.size(), 10u);
   for (uint32_t i = 0; i < 10; i++) {
      EXPECT_EQ(peer.seen[i].payload, OneWord(i));
   }
}

/*
 * Many packets in one write, across the reader's read-ahead, are each handled once and
 * in order; those read ahead while reading is suspended run once it resumes.
 */
TEST_F(IpcTransport, ManyPacketsInOneWrite)
{
   static std::vector<uint32_t> got;
   static bool suspendAtFirst;
   got.clear();
   KyrnFer_DeclareMessage(100, "IPCTest_Word", KYRNFER_MSG_POST, KYRNFER_ROLE_ALL, ">d", 0,
                          FALSE);
   KyrnFer_RegisterHandler(100, 0, [](uintptr_t *w) {
      got.push_back((uint32_t)w[0]);
      // Reading is suspended from inside the handler of the first packet, when the packets behind
      // it may already have been read ahead.
      if (suspendAtFirst && got.size() == 1) {
         IPC_SuspendReading(TRUE);
      }
   });
   KyrnFer_DeclareMessage(102, "IPCTest_Block", KYRNFER_MSG_POST, KYRNFER_ROLE_ALL, ">b", 0,
                          FALSE);
   KyrnFer_RegisterHandler(102, 0, [](uintptr_t *w) { got.push_back((uint32_t)w[1]); });
   // The first case sends 56000 bytes of small packets. The second puts a packet of 40028 bytes
   // behind 42000 bytes of small ones. The third has ten packets and suspends after the first.
   static const struct {
      uint32_t words;
      uint32_t block;   /* bytes of a large packet behind the words, 0 none */
      bool suspend;
   } kCases[] = { { 2000, 0, false }, { 1500, 40000, false }, { 10, 0, true } };
   for (const auto &c : kCases) {
      SCOPED_TRACE(c.words);
      got.clear();
      suspendAtFirst = c.suspend;
      ScriptedPeer peer;
      IPCThread *t = Connect(&peer);
      std::vector<uint8_t> bytes;
      for (uint32_t i = 0; i < c.words; i++) {
         auto p = Packet(i, 100, OneWord(i));
         bytes.insert(bytes.end(), p.begin(), p.end());
      }
      if (c.block != 0) {
         std::vector<uint8_t> b = OneWord(c.block);
         b.resize(4 + c.block, 0x5a);
         auto p = Packet(c.words, 102, b);
         bytes.insert(bytes.end(), p.begin(), p.end());
      }
      peer.Send(bytes);
      size_t total = c.words + (c.block != 0);
      if (c.suspend) {
         ASSERT_TRUE(RunUntil([&] { return !got.empty(); }));
         // One more pass while suspended: the other nine packets have arrived, yet none of them
         // may run.
         Poll_LoopTimeout(FALSE, nullptr, 0, 0);
         EXPECT_EQ(got.size(), 1u);
         // The sender writes nothing more, so packets already read ahead must run without new data
         // to wake the reader.
         IPC_SuspendReading(FALSE);
      }
      ASSERT_TRUE(RunUntil([&] { return got.size() == total; }, 20));
      for (uint32_t i = 0; i < c.words; i++) {
         ASSERT_EQ(got[i], i);
      }
      if (c.block != 0) {
         // The block's handler records its length, so 40000 comes last, behind the words.
         EXPECT_EQ(got.back(), c.block);
      }
      IPC_DisconnectThread(t);
      KyrnFerProcessQueue();
   }
}

} // namespace
