// The VM-database pipe over streams against real peers on UNIX socket pairs: the wire
// bytes, a python peer that implements the framing on its own, buffer growth and
// shrinking, flush and read rules, a peer that goes away, hostile lengths, and two VM
// databases in two processes mirroring a tree through the pipe and the poll adapter.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "log.h"
#include "onPoll.h"
#include "pollDefault.h"
#include "vmdb.h"
#include "vmdbPipeBuf.h"
#include "vmdbPipe_Streams.h"
#include "../../vmdb/test/vmdbCnxTestUtil.h"

namespace {

// Filled by Capture for both log callbacks and emptied by SetUp, so back() is the latest line
// logged in the running test.
std::vector<std::string> gLogs;

void
Capture(const char *fmt, va_list ap)
{
   char buf[512];
   vsnprintf(buf, sizeof buf, fmt, ap);
   gLogs.push_back(buf);
}

// Each test gets a fresh socket pair: the pipe under test works on sp[0], while the test plays the
// peer with raw calls on sp[1].
class PipeStreamsTest : public testing::Test {
protected:
   void SetUp() override
   {
      // Writing to a socket whose peer has closed would otherwise kill the whole test process;
      // ignored, the write fails with EPIPE instead.
      signal(SIGPIPE, SIG_IGN);
      gLogs.clear();
      Log_RegisterCallbacks(Capture, Capture);
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
      // O_NONBLOCK belongs to one end of the pair, so sp[1] stays blocking and the peer helpers
      // can write without a retry loop.
      fcntl(sp[0], F_SETFL, fcntl(sp[0], F_GETFL) | O_NONBLOCK);
      pipe = VmdbPipeStreams_New(sp[0], FALSE);
      ASSERT_NE(pipe, nullptr);
      // This is the fixture's own reference. A test that releases it early has to set pipe to
      // nullptr, or TearDown releases it a second time.
      pipe->AddRef(pipe);
   }
   void TearDown() override
   {
      if (pipe != nullptr) {
         pipe->Release(pipe);   // closes sp[0]
      }
      // A test that closes the peer end sets sp[1] to -1; closing the old number again could hit
      // an unrelated descriptor that has reused it.
      if (sp[1] >= 0) {
         close(sp[1]);
      }
      Log_RegisterCallbacks(nullptr, nullptr);
   }
   // Takes what is already queued and stops at would-block or end of file alike. A UNIX socket
   // queues data at the receiver during the write, so an empty result right after a flush means
   // that nothing was sent.
   std::string PeerReadAvailable()
   {
      std::string got;
      char buf[65536];
      ssize_t n;
      while ((n = recv(sp[1], buf, sizeof buf, MSG_DONTWAIT)) > 0) {
         got.append(buf, n);
      }
      return got;
   }
   void PeerWrite(const std::string &s) { ASSERT_EQ(write(sp[1], s.data(), s.size()), (ssize_t)s.size()); }
   // The result is negative for an error, 0 while more strings can be read from complete messages,
   // and 1 for the last one. An error also returns "", the same as an empty record, so callers
   // have to look at res.
   std::string ReadOne(int *res)
   {
      char buf[256];
      *res = pipe->ReadStr(pipe, buf, sizeof buf);
      return *res >= 0 ? buf : "";
   }
   int sp[2] = { -1, -1 };
   VmdbPipe *pipe = nullptr;
};

TEST_F(PipeStreamsTest, TwoStringsTravelAsTheSevenBytes)
{
   ASSERT_EQ(pipe->WriteStr(pipe, "ab"), 0);
   ASSERT_EQ(pipe->WriteStr(pipe, ""), 0);
   ASSERT_EQ(pipe->Flush(pipe, 0), 0);
   // A record is the length in hex, a space and the bytes; the flush ends the message with a NUL.
   // "ab" gives "2 ab" and "" gives "0 ", which with the NUL makes 7 bytes. The explicit size
   // keeps that NUL in the expected string.
   EXPECT_EQ(PeerReadAvailable(), std::string("\x32\x20\x61\x62\x30\x20\x00", 7));
   // Nothing added since: a second flush sends nothing.
   EXPECT_EQ(pipe->Flush(pipe, 0), 0);
   EXPECT_EQ(PeerReadAvailable(), "");
   // A missing string is an empty record.
   pipe->WriteStr(pipe, nullptr);
   pipe->Flush(pipe, 1);
   EXPECT_EQ(PeerReadAvailable(), std::string("0 \0", 3));
   // Compared as a whole rather than masked: neither the message-ready nor the broken bit may be
   // set either.
   EXPECT_EQ(pipe->GetIoState(pipe), VMDB_PIPE_OUT_DRAINED);
   EXPECT_EQ(pipe->GetEvent(pipe, 0), sp[0]);
   EXPECT_EQ(pipe->GetEvent(pipe, 1), sp[0]);
}

TEST_F(PipeStreamsTest, ReadRules)
{
   // Split across reads: readable only once the NUL arrives.
   PeerWrite("3 ab");
   EXPECT_EQ(pipe->ProcessIO(pipe), 0);
   EXPECT_EQ(pipe->GetIoState(pipe) & VMDB_PIPE_MSG_READY, 0);
   int res;
   // The failed read must leave the partial record in place, because "abc" is read whole further
   // down.
   ReadOne(&res);
   EXPECT_EQ(res, VMDB_E_PIPE_WOULD_BLOCK);
   EXPECT_EQ(pipe->ProcessIO(pipe), 1) << "nothing new: nothing happened";
   // The rest, and a second whole message in the same read.
   PeerWrite(std::string("c0 \0" "1 x\0", 8));
   // The literal above is split after its first NUL since "\01" would be read as a single octal
   // escape.
   EXPECT_EQ(pipe->ProcessIO(pipe), 0);
   EXPECT_NE(pipe->GetIoState(pipe) & VMDB_PIPE_MSG_READY, 0);
   EXPECT_EQ(ReadOne(&res), "abc");
   EXPECT_EQ(res, 0);
   EXPECT_EQ(ReadOne(&res), "");
   EXPECT_EQ(res, 0) << "another complete message is buffered";
   EXPECT_EQ(ReadOne(&res), "x");
   EXPECT_EQ(res, 1);
   EXPECT_EQ(pipe->GetIoState(pipe) & VMDB_PIPE_MSG_READY, 0);

   // A destination of exactly length + 1 holds the string; one byte less: -23, unread.
   PeerWrite(std::string("5 hello\0", 8));
   pipe->ProcessIO(pipe);
   char small[5];
   EXPECT_EQ(pipe->ReadStr(pipe, small, 5), VMDB_E_BUFFER_TOO_SMALL);
   char *s = nullptr;
   EXPECT_EQ(pipe->AllocReadStr(pipe, nullptr, &s), 1);
   EXPECT_STREQ(s, "hello");
   free(s);
   PeerWrite(std::string("5 hello\0", 8));
   pipe->ProcessIO(pipe);
   char exact[6];
   EXPECT_EQ(pipe->ReadStr(pipe, exact, 6), 1);
   EXPECT_STREQ(exact, "hello");
   // An empty record reads as a missing string through AllocReadStr.
   PeerWrite(std::string("0 \0", 3));
   pipe->ProcessIO(pipe);
   // A non-null start value proves that the call itself stores the null pointer.
   s = reinterpret_cast<char *>(1);
   EXPECT_EQ(pipe->AllocReadStr(pipe, nullptr, &s), 1);
   EXPECT_EQ(s, nullptr);
   // Would-block and a too small destination are ordinary results; neither may have broken the
   // pipe.
   EXPECT_EQ(pipe->GetIoState(pipe) & VMDB_PIPE_BROKEN, 0);
}

TEST_F(PipeStreamsTest, HostileRecordsBreakThePipe)
{
   // Lengths are hex. ffffffff plus one for a terminator wraps to 0 in 32 bits, 100000000 is 2^32
   // and would be cut to 0, and 4000001 is 64 MiB plus one. The last case claims 9 bytes where 3
   // precede the NUL.
   struct Case {
      const char *what;
      std::string bytes;
   } const cases[] = {
      { "no digit", std::string("zz\0", 3) },
      { "no space", std::string("3xabc\0", 6) },
      { "all ones", std::string("ffffffff \0", 10) },
      { "past 32 bits", std::string("100000000 a\0", 12) },
      { "longer than a message may be", std::string("4000001 a\0", 10) },
      { "longer than what is buffered", std::string("9 abc\0", 6) },
   };
   for (const Case &c : cases) {
      VmdbPipeBuf *b = VmdbPipeBuf_New();
      // AppendRead returns 0 once a message is complete and 1 while its NUL is still to come. It
      // accepts these bytes, so the failure has to come from parsing.
      ASSERT_EQ(VmdbPipeBuf_AppendRead(b, c.bytes.data(), c.bytes.size()), 0) << c.what;
      char dest[64];
      EXPECT_EQ(VmdbPipeBuf_ReadStr(b, dest, sizeof dest), VMDB_E_PIPE_READ_FAILED) << c.what;
      char *s = nullptr;
      EXPECT_EQ(VmdbPipeBuf_AllocReadStr(b, nullptr, &s), VMDB_E_PIPE_READ_FAILED) << c.what;
      EXPECT_EQ(s, nullptr);
      VmdbPipeBuf_Free(b);
   }
   // Through the pipe: logged, broken for good.
   PeerWrite(std::string("3xabc\0", 6));
   pipe->ProcessIO(pipe);
   int res;
   ReadOne(&res);
   EXPECT_EQ(res, VMDB_E_PIPE_READ_FAILED);
   EXPECT_EQ(gLogs.back(), "VmdbPipeBuf_ReadStr: Couldn't parse the string\n");
   EXPECT_NE(pipe->GetIoState(pipe) & VMDB_PIPE_BROKEN, 0);
   EXPECT_EQ(pipe->ProcessIO(pipe), VMDB_E_PIPE_BROKEN);

   // A message that never ends stops growing at the limit.
   VmdbPipeBuf *b = VmdbPipeBuf_New();
   std::string chunk(4 << 20, 'a');
   int r = 1;
   size_t total = 0;
   // The second condition ends the loop even if no limit takes effect, so the test fails rather
   // than eating memory.
   while (r == 1 && total <= 2 * (size_t)VMDB_PIPE_BUF_MAX_MSG) {
      r = VmdbPipeBuf_AppendRead(b, chunk.data(), chunk.size());
      total += chunk.size();
   }
   EXPECT_EQ(r, VMDB_E_PIPE_READ_FAILED);
   // The total includes the refused chunk, hence the allowance of one chunk above the limit.
   EXPECT_LE(total, (size_t)VMDB_PIPE_BUF_MAX_MSG + chunk.size());
   VmdbPipeBuf_Free(b);
}

TEST_F(PipeStreamsTest, LargeMessageGrowsTheBufferAndItShrinksBack)
{
   std::string big(70000, 'q');
   // 70000 is 0x11170, so the message takes 6 + 70000 + 1 = 70007 bytes.
   std::string wire = "11170 " + big + std::string("\0", 1);
   EXPECT_EQ(VmdbPipeStreams_ReadCapacity(pipe), 1024u);
   // A blocking write of this size may not fit the socket buffer, so it needs its own thread while
   // the pipe reads.
   std::thread writer([&] {
      size_t off = 0;
      while (off < wire.size()) {
         ssize_t n = write(sp[1], wire.data() + off, wire.size() - off);
         if (n <= 0) {
            break;
         }
         off += n;
      }
   });
   EXPECT_EQ(pipe->BlockTimeout(pipe, 2, 10000), 0);
   writer.join();
   // 131072 is the smallest power of two that holds 70007 bytes; 65536 falls short.
   EXPECT_EQ(VmdbPipeStreams_ReadCapacity(pipe), 131072u);
   char *s = nullptr;
   ASSERT_EQ(pipe->AllocReadStr(pipe, nullptr, &s), 1);
   EXPECT_EQ(strlen(s), 70000u);
   free(s);
   EXPECT_EQ(VmdbPipeStreams_ReadCapacity(pipe), 1024u);
}

TEST_F(PipeStreamsTest, WriteDuringAPendingFlushWouldBlock)
{
   // With a small send buffer and nobody reading, 1 MiB cannot leave in one go, so the flush
   // returns 0 with output still pending.
   int small = 4096;
   setsockopt(sp[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
   std::string big(1 << 20, 'w');
   ASSERT_EQ(pipe->WriteStr(pipe, big.c_str()), 0);
   ASSERT_EQ(pipe->Flush(pipe, 0), 0);
   EXPECT_EQ(pipe->GetIoState(pipe) & VMDB_PIPE_OUT_DRAINED, 0);
   EXPECT_EQ(pipe->WriteStr(pipe, "more"), VMDB_E_PIPE_WOULD_BLOCK);
   EXPECT_EQ(pipe->Flush(pipe, 0), VMDB_E_PIPE_WOULD_BLOCK);
   // A time-out of 0 ms gives up after one idle pass.
   EXPECT_EQ(pipe->BlockTimeout(pipe, 1, 0), VMDB_E_TIMEOUT);
   std::string got;
   std::thread reader([&] {
      char buf[65536];
      // 1 MiB is 0x100000: the prefix "100000 " has 7 bytes and the NUL is one more, hence the 8.
      // The main thread looks at got only after the join.
      while (got.size() < big.size() + 8) {
         ssize_t n = read(sp[1], buf, sizeof buf);
         if (n <= 0) {
            break;
         }
         got.append(buf, n);
      }
   });
   EXPECT_EQ(pipe->Block(pipe, 1), 0);
   reader.join();
   // The refused "more" must not show up in the stream.
   EXPECT_EQ(got, "100000 " + big + std::string("\0", 1));
   EXPECT_EQ(pipe->WriteStr(pipe, "more"), 0);
}

TEST_F(PipeStreamsTest, PeerCloseLogsEndOfFileThenBroken)
{
   close(sp[1]);
   sp[1] = -1;
   // The first pass that meets the end of file reports a read failure and logs it; later calls
   // only report the broken pipe.
   EXPECT_EQ(pipe->ProcessIO(pipe), VMDB_E_PIPE_READ_FAILED);
   EXPECT_EQ(gLogs.back(), "vmdbPipe_Streams Couldn't read: OVL_STATUS_EOF\n");
   EXPECT_NE(pipe->GetIoState(pipe) & VMDB_PIPE_BROKEN, 0);
   EXPECT_EQ(pipe->ProcessIO(pipe), VMDB_E_PIPE_BROKEN);
   EXPECT_EQ(pipe->Block(pipe, 2), VMDB_E_PIPE_BROKEN);
}

// The python peer: parses each message with its own reading of the framing, answers
// with the strings reversed and their count, written in random pieces.
const char kPeer[] = R"PY(
import os, random, socket, sys
sock = socket.socket(fileno=3)
rng = random.Random(int(sys.argv[1]))
buf = b""
def message():
    global buf
    while b"\0" not in buf:
        d = sock.recv(65536)
        if not d:
            sys.exit(0)
        buf += d
    out = []
    while True:
        sp = buf.index(b" ")
        n = int(buf[:sp], 16)
        out.append(buf[sp + 1:sp + 1 + n])
        buf = buf[sp + 1 + n:]
        if buf[:1] == b"\0":
            buf = buf[1:]
            return out
while True:
    strs = message()
    reply = [s[::-1] for s in strs] + [b"%d" % len(strs)]
    wire = b"".join(b"%x " % len(s) + s for s in reply) + b"\0"
    i = 0
    while i < len(wire):
        j = min(len(wire), i + rng.randint(1, 700))
        sock.sendall(wire[i:j])
        i = j
)PY";

TEST_F(PipeStreamsTest, ExchangesRandomMessagesWithAPythonPeer)
{
   pid_t pid = fork();
   ASSERT_GE(pid, 0);
   if (pid == 0) {
      close(sp[0]);   // before the dup: it may be descriptor 3 itself
      dup2(sp[1], 3);
      // The time limit ends a stuck peer, which also ends the parent's wait. execlp returns only
      // on failure, and _exit then keeps the child out of the parent's test run.
      execlp("timeout", "timeout", "60", "python3", "-c", kPeer, "4711", (char *)nullptr);
      _exit(127);
   }
   // While the parent held this copy, the death of the peer would not show as end of file on
   // sp[0].
   close(sp[1]);
   sp[1] = -1;
   std::mt19937 rng(99);
   for (int round = 0; round < 60; round++) {
      std::vector<std::string> strs;
      int n = 1 + rng() % 6;
      for (int i = 0; i < n; i++) {
         std::string s;
         // About a third of the strings have 0 to 2 bytes, the others up to 2999, so empty records
         // and prefixes of one to three hex digits are mixed.
         int len = rng() % 3 == 0 ? rng() % 3 : rng() % 3000;
         for (int k = 0; k < len; k++) {
            s += (char)(1 + rng() % 255);   // any byte but NUL
         }
         strs.push_back(s);
         ASSERT_EQ(pipe->WriteStr(pipe, s.c_str()), 0);
      }
      // Mode 2 returns once the reply is readable, which is why the loop below reads without
      // calling ProcessIO.
      ASSERT_EQ(pipe->Flush(pipe, 2), 0) << round;
      // The reply has n + 1 strings: "ab" and "" come back as "ba", "" and "2", with results 0, 0
      // and 1.
      for (int i = 0; i <= n; i++) {
         char *got = nullptr;
         int r = pipe->AllocReadStr(pipe, nullptr, &got);
         std::string g = got != nullptr ? got : "";
         free(got);
         if (i < n) {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(g, std::string(strs[i].rbegin(), strs[i].rend())) << round << " " << i;
         } else {
            EXPECT_EQ(r, 1);
            EXPECT_EQ(g, std::to_string(n));
         }
      }
   }
   // Releasing the pipe closes sp[0]; the peer then reads end of file and exits with 0. Doing this
   // after waitpid would leave both sides waiting.
   pipe->Release(pipe);
   pipe = nullptr;
   int status = -1;
   waitpid(pid, &status, 0);
   EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Two VM databases in two processes, each side on the pipe and the poll adapter.
#define PSRC "vmdbPipeStreams_test"

// Declares /p with a string that has no default and an integer that starts at 0. Only the
// publisher calls this; the subscriber sees the tree through its mount. The result of Finish is
// the only one checked.
VmdbError
DeclareSchema(VmdbDb *db)
{
   VmdbSchemaDeclState state;
   VmdbSchemaDeclState *s = &state;
   VmdbDeclState_Init(s, db, "/", VMDB_ACCESS_READ | VMDB_ACCESS_SET | VMDB_ACCESS_UNSET);
   VmdbDeclState_Node(s, PSRC, __LINE__, "p", VMDB_TYPE_NODE, nullptr);
   VmdbDeclState_Descend(s, PSRC, __LINE__);
   VmdbDeclState_Node(s, PSRC, __LINE__, "s", VMDB_TYPE_STR, nullptr);
   VmdbDeclState_Node(s, PSRC, __LINE__, "i", VMDB_TYPE_INT, "0");
   VmdbDeclState_Ascend(s, PSRC, __LINE__);
   return VmdbDeclState_Finish(s, PSRC, __LINE__);
}

// Runs in the forked child and leaves only through _exit, so the child never returns into the test
// framework. Codes 10 and 11 tell a failed set-up from a failed connect; the parent prints the raw
// wait status, where 10 appears as 2560.
[[noreturn]] void
PublisherMain(int fd)
{
   // SIGALRM kills a publisher that never sees the disconnect, so the parent's waitpid ends and
   // its exit check fails.
   alarm(20);
   PollDefault_Install();
   VmdbDb *db;
   VmdbCtx *ctx;
   if (Vmdb_AllocDb(&db) != 0 || DeclareSchema(db) != 0 || Vmdb_AllocCtx(db, &ctx) != 0) {
      _exit(10);
   }
   // Set before connecting, so the subscriber has to receive it with the mount and not as a later
   // change.
   Vmdb_Set(ctx, "/p/s", "from the publisher");
   IVmdbPoll *poll = OnPoll_New(POLL_CS_MAIN_AND_1);
   VmdbPipe *p = VmdbPipeStreams_New(fd, FALSE);
   p->AddRef(p);
   char cnxPath[VMDB_PATH_SIZE];
   if (Vmdb_ConnectOnPipe(db, VMDB_CNX_PUBLISHER, p, poll, cnxPath) != 0) {
      _exit(11);
   }
   p->Release(p);
   bool answered = false;
   for (;;) {
      Poll_LoopTimeout(FALSE, nullptr, POLL_CLASS_MAIN, 5000);
      if (!answered && GetStr(ctx, "/p/s") == "from the subscriber") {
         Vmdb_SetInt(ctx, "/p/i", 42);
         answered = true;
      }
      // The connection's path becomes unset when the subscriber has disconnected; that is the
      // normal way out.
      if (Vmdb_IsUnset(ctx, cnxPath) == 1) {
         _exit(0);
      }
   }
}

TEST(PipeStreamsVmdbTest, TwoDatabasesMirrorATreeBothWays)
{
   signal(SIGPIPE, SIG_IGN);
   int sp[2];
   ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
   fcntl(sp[0], F_SETFL, O_NONBLOCK);
   fcntl(sp[1], F_SETFL, O_NONBLOCK);
   // Forking before the poll loop and the database are set up gives each process its own.
   pid_t pid = fork();
   ASSERT_GE(pid, 0);
   if (pid == 0) {
      close(sp[0]);
      PublisherMain(sp[1]);
   }
   close(sp[1]);
   PollDefault_Install();
   VmdbDb *db;
   VmdbCtx *ctx;
   ASSERT_EQ(Vmdb_AllocDb(&db), 0);
   ASSERT_EQ(Vmdb_AllocCtx(db, &ctx), 0);
   IVmdbPoll *poll = OnPoll_New(POLL_CS_MAIN_AND_1);
   VmdbPipe *p = VmdbPipeStreams_New(sp[0], FALSE);
   p->AddRef(p);
   char path[VMDB_PATH_SIZE];
   ASSERT_EQ(Vmdb_ConnectOnPipe(db, VMDB_CNX_SUBSCRIBER, p, poll, path), 0);
   p->Release(p);
   std::string cnxPath = path;
   std::string req;
   ASSERT_EQ(0, RequestMount(ctx, cnxPath, "/m/", "/p/", true, true, &req));
   // Any status ends the wait; the next check then tells a refused mount from one that was never
   // answered.
   ASSERT_TRUE(RunLoopUntil([&] { return GetStr(ctx, req + "status") != "<unset>"; }));
   ASSERT_EQ("done", GetStr(ctx, req + "status"));
   // Publisher to subscriber.
   EXPECT_EQ(GetStr(ctx, "/m/s"), "from the publisher");
   // Subscriber to publisher, and the publisher's answer back.
   ASSERT_EQ(Vmdb_Set(ctx, "/m/s", "from the subscriber"), 0);
   // Takes a full round trip: /m/s reaches the publisher as /p/s, its loop sets /p/i to 42, and
   // that comes back as /m/i.
   EXPECT_TRUE(RunLoopUntil([&] { return GetStr(ctx, "/m/i") == "42"; }));

   Vmdb_FreeCtx(ctx);
   // Has to precede waitpid, since the publisher exits with 0 only after the connection has gone.
   Vmdb_Disconnect(db, nullptr);
   int status = -1;
   waitpid(pid, &status, 0);
   EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
   Vmdb_ReleaseDb(db);
   OnPoll_Release(poll);
   Poll_Exit();
}

} // namespace
