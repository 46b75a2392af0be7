// Asynchronous sockets on the default poll loop against real peers: UNIX socket pairs,
// loopback TCP, and TLS against `openssl s_server` with a certificate the openssl
// command made.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "asyncsocket.h"
#include "log.h"
#include "oracle.h"
#include "pollDefault.h"
#include "sslSocket.h"
#include "sslWrapper.h"
#include "../../ssl/test/sslTestUtil.h"

namespace {

// Drives asynchronous sockets through the poll loop from a single thread and checks which
// callbacks run, in what order and with what lengths. Each test hands an Events object to the
// library as callback data, and the free callbacks record into it and then run an optional hook
// that can act on the socket from inside the callback. The fixture installs a new poll loop and a
// UNIX socket pair for each test; one end goes to the socket under test, the other is used
// directly as the peer. Warnings collect in this global, which SetUp empties, so text checks look
// only at the current test.
std::vector<std::string> gWarnings;

void
CaptureWarning(const char *fmt, va_list ap)
{
   // Longer messages are cut to 1023 characters plus the terminator, so an exact text check needs
   // a message shorter than that.
   char buf[1024];
   vsnprintf(buf, sizeof buf, fmt, ap);
   gWarnings.push_back(buf);
}

void
IgnoreLog(const char *, va_list)
{
}

// Callback data for one or more sockets. It must outlive the callbacks that receive it, including
// the ones a close runs for buffers still queued.
struct Events {
   std::vector<std::pair<std::string, int>> sends;   // buffer tag, length
   std::vector<std::string> received;
   std::vector<void *> recvBufs;
   std::vector<int> errors;
   int connects = 0;
   // For a listener this is the latest incoming connection; for a connecting socket it is that
   // socket itself.
   AsyncSocket *accepted = nullptr;
   // The hooks run after the event is recorded, so a hook can read the vectors to learn which call
   // it is in.
   std::function<void(AsyncSocket *)> onRecv;
   std::function<void(AsyncSocket *)> onSend;
};

void
OnSend(void *buf, int len, AsyncSocket *s, void *cd)
{
   Events *e = static_cast<Events *>(cd);
   // The first byte of the buffer serves as its tag, so the buffers in a test start with different
   // letters and must still be alive when the completion runs.
   e->sends.push_back({ std::string(static_cast<char *>(buf), 1), len });
   if (e->onSend) {
      e->onSend(s);
   }
}

void
OnRecv(void *buf, int len, AsyncSocket *s, void *cd)
{
   Events *e = static_cast<Events *>(cd);
   // The contents are copied now, because the same buffer is filled again by the next read; the
   // pointer kept below is only for comparing addresses.
   e->received.push_back(std::string(static_cast<char *>(buf), len));
   e->recvBufs.push_back(buf);
   if (e->onRecv) {
      e->onRecv(s);
   }
}

void
OnError(int err, AsyncSocket *, void *cd)
{
   static_cast<Events *>(cd)->errors.push_back(err);
}

void
OnConnect(AsyncSocket *s, void *cd)
{
   Events *e = static_cast<Events *>(cd);
   e->connects++;
   e->accepted = s;
}

class AsyncSocketTest : public testing::Test {
protected:
   static void SetUpTestSuite()
   {
      // Peers close early in these tests. With SIGPIPE ignored, a write to a closed peer fails
      // with an error instead of ending the whole test process.
      signal(SIGPIPE, SIG_IGN);
      SSL_Init(nullptr, "/usr/lib/zorvik", "libdir");
   }
   void SetUp() override
   {
      gWarnings.clear();
      Log_RegisterCallbacks(IgnoreLog, CaptureWarning);
      PollDefault_Install();
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
   }
   void TearDown() override
   {
      Poll_Exit();
      // Only the peer end is closed here, because pair[0] belongs to the socket Attach creates. A
      // test that closes pair[1] for good sets it to -1, which skips this.
      if (pair[1] >= 0) {
         close(pair[1]);
      }
      Log_RegisterCallbacks(nullptr, nullptr);
   }
   static void Pass(int timeoutUS = 0) { Poll_LoopTimeout(FALSE, nullptr, 0, timeoutUS); }
   template <typename P>
   static bool PassUntil(P pred)
   {
      // The condition is tested before the first pass, so one that already holds costs nothing.
      // Otherwise at most 200 passes of 50 ms each bound the wait to about 10 seconds. The
      // condition is evaluated once more for the result, so it must have no side effects.
      for (int i = 0; i < 200 && !pred(); i++) {
         Pass(50000);
      }
      return pred();
   }
   AsyncSocket *Attach(Events *e)
   {
      // Starting from a value other than success proves that the call really stored its result.
      int err = -1;
      AsyncSocket *s = AsyncSocket_AttachToFd(pair[0], nullptr, &err);
      EXPECT_EQ(err, ASOCKERR_SUCCESS);
      // A receive is refused while no error callback is set, so every socket made here gets one at
      // once.
      AsyncSocket_SetErrorFn(s, OnError, e);
      return s;
   }
   std::string PeerRead(size_t want)
   {
      std::string got;
      char buf[65536];
      while (got.size() < want) {
         // The request is capped at what is still missing, so later bytes stay in the kernel for a
         // following read. The descriptor is blocking: this waits until the wanted count has
         // arrived or the other end is closed.
         ssize_t n = read(pair[1], buf, std::min(sizeof buf, want - got.size()));
         if (n <= 0) {
            break;
         }
         got.append(buf, n);
      }
      return got;
   }
   int pair[2] = { -1, -1 };
};

TEST_F(AsyncSocketTest, QueuedSendsAreWrittenInOrderOnTheNextPass)
{
   Events e;
   AsyncSocket *s = Attach(&e);
   char a[] = "aaaa", b[] = "bbbbbb", c[] = "cc";
   ASSERT_EQ(AsyncSocket_Send(s, a, 4, OnSend, &e), ASOCKERR_SUCCESS);
   ASSERT_EQ(AsyncSocket_Send(s, b, 6, OnSend, &e), ASOCKERR_SUCCESS);
   ASSERT_EQ(AsyncSocket_Send(s, c, 2, OnSend, &e), ASOCKERR_SUCCESS);
   // Nothing is written inside the call.
   char tmp[16];
   // MSG_DONTWAIT is needed because the peer end is blocking and an empty socket would hang the
   // test.
   EXPECT_EQ(recv(pair[1], tmp, sizeof tmp, MSG_DONTWAIT), -1);
   EXPECT_TRUE(e.sends.empty());
   Pass();
   EXPECT_EQ(PeerRead(12), "aaaabbbbbbcc");
   EXPECT_EQ(e.sends, (std::vector<std::pair<std::string, int>>{ { "a", 4 }, { "b", 6 },
                                                                  { "c", 2 } }));
   EXPECT_FALSE(AsyncSocket_IsSendBlocked(s));

   // A completion runs after its buffer left the queue: closing from it reports only the
   // buffers still queued, with nothing written of them.
   e.sends.clear();
   e.onSend = [&](AsyncSocket *sock) {
      // Closing completes the two queued buffers, which enters this hook again with sizes 2 and 3.
      // The size check keeps those nested calls from closing the socket a second time.
      if (e.sends.size() == 1) {
         EXPECT_EQ(AsyncSocket_Close(sock), ASOCKERR_SUCCESS);
      }
   };
   AsyncSocket_Send(s, a, 4, OnSend, &e);
   AsyncSocket_Send(s, b, 6, OnSend, &e);
   AsyncSocket_Send(s, c, 2, OnSend, &e);
   Pass();
   EXPECT_EQ(e.sends, (std::vector<std::pair<std::string, int>>{ { "a", 4 }, { "b", 0 },
                                                                  { "c", 0 } }));
   EXPECT_EQ(PeerRead(4), "aaaa");
}

TEST_F(AsyncSocketTest, CloseWithAHalfWrittenHeadReportsWhatWasWritten)
{
   // Small kernel buffers on both ends make sure the 1 MiB buffer below cannot be written in one
   // pass.
   int small = 4096;
   setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
   setsockopt(pair[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
   Events e;
   AsyncSocket *s = Attach(&e);
   std::vector<char> big(1 << 20, 'x'), next(100, 'y');
   AsyncSocket_Send(s, big.data(), (int)big.size(), OnSend, &e);
   AsyncSocket_Send(s, next.data(), (int)next.size(), OnSend, &e);
   Pass();   // the slow reader takes nothing: the write stops at EAGAIN
   EXPECT_TRUE(AsyncSocket_IsSendBlocked(s));
   EXPECT_TRUE(e.sends.empty());
   EXPECT_EQ(AsyncSocket_Close(s), ASOCKERR_SUCCESS);
   ASSERT_EQ(e.sends.size(), 2u);
   EXPECT_EQ(e.sends[0].first, "x");
   // A count strictly between zero and the full size shows that the head buffer was caught half
   // written.
   EXPECT_GT(e.sends[0].second, 0);
   EXPECT_LT(e.sends[0].second, (int)big.size());
   EXPECT_EQ(e.sends[1], (std::pair<std::string, int>{ "y", 0 }));
   // What the completion reported is what the peer can read.
   std::string got = PeerRead(big.size());
   // The read asks for the full 1 MiB but stops at end of file, which comes because the close
   // released the other descriptor. Without that the blocking read would hang.
   EXPECT_EQ((int)got.size(), e.sends[0].second);
}

TEST_F(AsyncSocketTest, ReceiveRules)
{
   // A callback that posts nothing gets the same buffer again.
   {
      Events e;
      AsyncSocket *s = Attach(&e);
      char buf[4];
      ASSERT_EQ(AsyncSocket_Recv(s, buf, 4, reinterpret_cast<void *>(OnRecv), &e), 0);
      // Eight bytes against a four-byte buffer make two full deliveries from one posted receive.
      ASSERT_EQ(write(pair[1], "abcdefgh", 8), 8);
      ASSERT_TRUE(PassUntil([&] { return e.received.size() == 2; }));
      EXPECT_EQ(e.received, (std::vector<std::string>{ "abcd", "efgh" }));
      EXPECT_EQ(e.recvBufs[0], static_cast<void *>(buf));
      EXPECT_EQ(e.recvBufs[1], static_cast<void *>(buf));
      // Peer close: the error callback gets 4.
      close(pair[1]);
      // Marks the descriptor as gone, so TearDown does not close a number that may since belong to
      // something else.
      pair[1] = -1;
      ASSERT_TRUE(PassUntil([&] { return !e.errors.empty(); }));
      EXPECT_EQ(e.errors, std::vector<int>{ ASOCKERR_REMOTE_DISCONNECT });
      EXPECT_EQ(AsyncSocket_Close(s), ASOCKERR_SUCCESS);
   }
   // A callback that closes the socket ends the loop: no more reads, no error callback.
   {
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
      Events e;
      AsyncSocket *s = Attach(&e);
      // The first four bytes trigger the close while "efgh" is still unread, so a loop that went
      // on reading would have data to deliver.
      e.onRecv = [](AsyncSocket *sock) { AsyncSocket_Close(sock); };
      char buf[4];
      AsyncSocket_Recv(s, buf, 4, reinterpret_cast<void *>(OnRecv), &e);
      write(pair[1], "abcdefgh", 8);
      ASSERT_TRUE(PassUntil([&] { return !e.received.empty(); }));
      // One more pass gives a stray read or error callback the chance to show up before the
      // checks.
      Pass(10000);
      EXPECT_EQ(e.received, std::vector<std::string>{ "abcd" });
      EXPECT_TRUE(e.errors.empty());
      // The descriptor went with the socket: the peer sees the end (a reset, as bytes
      // were left unread).
      char tmp[8];
      EXPECT_LE(read(pair[1], tmp, sizeof tmp), 0);
      close(pair[1]);
   }
   // Recv without an error callback is refused; not connected gives 3.
   {
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
      // Attach is not used here because it would set the error callback whose absence is being
      // tested.
      AsyncSocket *s = AsyncSocket_AttachToFd(pair[0], nullptr, nullptr);
      char buf[4];
      EXPECT_EQ(AsyncSocket_Recv(s, buf, 4, reinterpret_cast<void *>(OnRecv), nullptr),
                ASOCKERR_INVAL);
      EXPECT_EQ(gWarnings.back(), "AsyncSocket_Recv: no registered error handler!\n");
      Events e;
      AsyncSocket_SetErrorFn(s, OnError, &e);
      // With the error callback in place, the zero length is the remaining reason for refusal; the
      // send below is refused for the same reason.
      EXPECT_EQ(AsyncSocket_Recv(s, buf, 0, reinterpret_cast<void *>(OnRecv), &e),
                ASOCKERR_INVAL);
      EXPECT_EQ(AsyncSocket_Send(s, buf, 0, OnSend, &e), ASOCKERR_INVAL);
      EXPECT_EQ(AsyncSocket_Close(s), ASOCKERR_SUCCESS);
   }
}

TEST_F(AsyncSocketTest, ListenConnectAndBindRules)
{
   Events server, client;
   int err = -1;
   AsyncSocket *l = AsyncSocket_ListenIP("127.0.0.1", 0, OnConnect, &server, nullptr, &err);
   ASSERT_NE(l, nullptr);
   EXPECT_EQ(err, ASOCKERR_SUCCESS);
   EXPECT_EQ(AsyncSocket_GetState(l), AsyncSocketListening);
   int reuse = -1;
   socklen_t rl = sizeof reuse;
   getsockopt(AsyncSocket_GetFd(l), SOL_SOCKET, SO_REUSEADDR, &reuse, &rl);
   EXPECT_EQ(reuse, 0) << "port 0 clears SO_REUSEADDR";
   sockaddr_in a = {};
   socklen_t al = sizeof a;
   // Port 0 lets the kernel choose a free port, so the real number has to be read back before a
   // client can connect.
   getsockname(AsyncSocket_GetFd(l), reinterpret_cast<sockaddr *>(&a), &al);
   unsigned port = ntohs(a.sin_port);

   // With flags 0 the address and port are in host byte order, which is how INADDR_LOOPBACK is
   // defined and why the port went through ntohs.
   AsyncSocket *c = AsyncSocket_Connect(INADDR_LOOPBACK, port, OnConnect, &client, 0, nullptr,
                                        &err);
   ASSERT_NE(c, nullptr);
   // Whether or not connect(2) finished at once, the callback comes from the loop.
   EXPECT_EQ(client.connects, 0);
   EXPECT_EQ(AsyncSocket_GetState(c), AsyncSocketConnecting);
   // Both ends complete from the same loop, and the condition waits for the two together, so it
   // does not matter which callback runs first.
   ASSERT_TRUE(PassUntil([&] { return client.connects == 1 && server.connects == 1; }));
   EXPECT_EQ(AsyncSocket_GetState(c), AsyncSocketConnected);
   uint32 ip = 0;
   char *ipStr = nullptr;
   ASSERT_EQ(AsyncSocket_GetRemoteIPAddress(server.accepted, &ip, &ipStr), ASOCKERR_SUCCESS);
   EXPECT_EQ(ip, (uint32)INADDR_LOOPBACK);
   EXPECT_STREQ(ipStr, "127.0.0.1");
   // The address string is allocated for the caller, who has to free it.
   free(ipStr);

   // Blocking transfers across the pair.
   char msg[] = "ping", got[5] = {};
   int done = 0;
   // Sending first and receiving afterwards on one thread works because four bytes fit in the
   // kernel's buffers. The fifth byte of got stays zero and ends the string.
   EXPECT_EQ(AsyncSocket_SendBlocking(c, msg, 4, &done, 1000), ASOCKERR_SUCCESS);
   EXPECT_EQ(AsyncSocket_RecvBlocking(server.accepted, got, 4, &done, 1000), ASOCKERR_SUCCESS);
   EXPECT_STREQ(got, "ping");
   // The four bytes were consumed above, so with no time to wait the call must report a time-out.
   EXPECT_EQ(AsyncSocket_RecvBlocking(server.accepted, got, 4, &done, 0), ASOCKERR_TIMEOUT);

   // A second listener on the same port: in use.
   AsyncSocket *dup = AsyncSocket_ListenIP("127.0.0.1", port, OnConnect, &server, nullptr, &err);
   EXPECT_EQ(dup, nullptr);
   EXPECT_EQ(err, ASOCKERR_BINDADDRINUSE);
   // A fixed port sets SO_REUSEADDR.
   int freePort = ssltest::FreePort();
   AsyncSocket *fixed = AsyncSocket_ListenIP("127.0.0.1", freePort, OnConnect, &server, nullptr,
                                             &err);
   ASSERT_NE(fixed, nullptr);
   getsockopt(AsyncSocket_GetFd(fixed), SOL_SOCKET, SO_REUSEADDR, &reuse, &rl);
   EXPECT_EQ(reuse, 1);
   // An address this host does not have: another bind failure.
   EXPECT_EQ(AsyncSocket_ListenIP("192.0.2.1", 0, OnConnect, &server, nullptr, &err), nullptr);
   EXPECT_EQ(err, ASOCKERR_BIND);
   EXPECT_EQ(AsyncSocket_ListenIP("not-an-address", 0, OnConnect, &server, nullptr, &err),
             nullptr);
   // Text that is not an address gives plain -1 and not the bind error.
   EXPECT_EQ(err, -1);

   // A refused connection reports through the error callback.
   AsyncSocket *refused = AsyncSocket_ConnectByName("localhost", ssltest::FreePort(), OnConnect,
                                                    &client, 0, nullptr, &err);
   ASSERT_NE(refused, nullptr);
   // Setting the error callback after the connect call is early enough, since no loop pass has run
   // in between.
   AsyncSocket_SetErrorFn(refused, OnError, &client);
   ASSERT_TRUE(PassUntil([&] { return !client.errors.empty(); }));
   EXPECT_EQ(client.errors, std::vector<int>{ ASOCKERR_GENERIC });

   for (AsyncSocket *s : { c, server.accepted, l, fixed, refused }) {
      EXPECT_EQ(AsyncSocket_Close(s), ASOCKERR_SUCCESS);
   }
}

TEST_F(AsyncSocketTest, SecondCloseAndMessages)
{
   Events e;
   AsyncSocket *s = Attach(&e);
   EXPECT_EQ(AsyncSocket_Close(s), ASOCKERR_SUCCESS);
   EXPECT_EQ(AsyncSocket_Close(nullptr), ASOCKERR_INVAL);

   struct Case {
      int code;
      const char *text;
   } const cases[] = {
      { 0, "Success" },
      { 4, "Remote disconnection" },
      { 7, "Unknown error" },
      { 9, "Closed socket" },
      { 11, "Socket bind address already in use" },
      { 12, "Socket listen error" },
      { 13, "Unknown error" },
   };
   for (const Case &c : cases) {
      // The code is streamed into the message to tell which row of the table failed.
      EXPECT_STREQ(AsyncSocket_Err2String(c.code), c.text) << c.code;
   }
   // This looks at the last warning only, so code 13 has to stay the last row of the table.
   EXPECT_EQ(gWarnings.back(), "AsyncSocket_MsgError was passed bad code 13\n");
   // MsgError keeps the message identifier in front of the text; for the same code Err2String
   // returns just "Unknown error".
   EXPECT_STREQ(AsyncSocket_MsgError(7), "@&!*@*@(msg.asyncsocket.unknown)Unknown error");
}

TEST_F(AsyncSocketTest, SecondCloseInsideACallbackGivesClosed)
{
   Events e;
   AsyncSocket *s = Attach(&e);
   // -1 means the hook has not run yet, and the wait below depends on it.
   int second = -1;
   e.onRecv = [&](AsyncSocket *sock) {
      AsyncSocket_Close(sock);
      second = AsyncSocket_Close(sock);   // the running handler still holds the object
   };
   char buf[2];
   AsyncSocket_Recv(s, buf, 2, reinterpret_cast<void *>(OnRecv), &e);
   write(pair[1], "zz", 2);
   ASSERT_TRUE(PassUntil([&] { return second != -1; }));
   EXPECT_EQ(second, ASOCKERR_CLOSED);
}

// A throw-away self-signed certificate and key in a private temporary directory, which is removed
// with the object. Declare it before the server that uses the files, so that it is destroyed after
// it.
struct Certs {
   std::string dir, cert, key;
   bool ok = false;
   Certs()
   {
      char tmpl[] = "/tmp/asockcertXXXXXX";
      dir = mkdtemp(tmpl);
      cert = dir + "/cert.pem";
      key = dir + "/key.pem";
      int st = 0;
      // The -nodes option leaves the key unencrypted; otherwise openssl would ask for a pass
      // phrase.
      oracle::Shell("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 2 "
                    "-keyout " + key + " -out " + cert + " 2>/dev/null", &st);
      ok = st == 0;
   }
   ~Certs() { oracle::Shell("rm -rf " + dir); }
};

TEST_F(AsyncSocketTest, TlsBytesHeldInTheSslLayerArriveWithoutSocketInput)
{
   Certs certs;
   ASSERT_TRUE(certs.ok) << "the openssl command could not make a certificate";
   // With -rev the server sends each line back reversed, keeping the newline at the end.
   ssltest::OpensslServer server("-rev", certs.cert, certs.key, "-tls1_3");
   int fd = server.Connect();
   ASSERT_GE(fd, 0);
   // The certificate is self-signed and would fail verification. The check is a global setting, so
   // it goes back to the default right after the handshake.
   SSL_SetCertificateCheck(SSL_CERTCHECK_OFF);
   SSLSock ssl = SSL_NewSocket(fd, TRUE);
   ASSERT_TRUE(SSL_Connect(ssl));
   SSL_SetCertificateCheck(SSL_CERTCHECK_DEFAULT);

   Events e;
   int err;
   AsyncSocket *s = AsyncSocket_AttachToSSLSock(ssl, nullptr, &err);
   ASSERT_NE(s, nullptr);
   AsyncSocket_SetErrorFn(s, OnError, &e);
   char line[] = "hello async world\n";
   AsyncSocket_Send(s, line, (int)strlen(line), OnSend, &e);
   ASSERT_EQ(AsyncSocket_Flush(s, 5000), ASOCKERR_SUCCESS);
   // The reversed line comes back in one record: reading three bytes decrypts it all.
   char head[3];
   int done = 0;
   // The line has 18 bytes and comes back as "dlrow cnysa olleh" plus newline. Taking 3 here
   // leaves exactly the 15 that the receive below asks for.
   ASSERT_EQ(AsyncSocket_RecvBlocking(s, head, 3, &done, 10000), ASOCKERR_SUCCESS);
   EXPECT_EQ(std::string(head, 3), "dlr");
   char rest[15];
   gWarnings.clear();
   ASSERT_EQ(AsyncSocket_Recv(s, rest, 15, reinterpret_cast<void *>(OnRecv), &e), 0);
   // No poll(2) wait: the zero-delay timer delivers what the SSL layer holds.
   Pass();
   EXPECT_EQ(e.received, std::vector<std::string>{ "ow cnysa olleh\n" });
   EXPECT_TRUE(e.errors.empty());
   EXPECT_EQ(AsyncSocket_Close(s), ASOCKERR_SUCCESS);
}

TEST_F(AsyncSocketTest, TlsServerSideAnswersOpensslClient)
{
   Certs certs;
   ASSERT_TRUE(certs.ok) << "the openssl command could not make a certificate";
   SSL_SetServerCertPaths(certs.cert.c_str(), certs.key.c_str());
   SSLSetServerCertLoaded(FALSE);
   int listener = -1;
   // The port comes with a socket that is already listening, so the client can connect before
   // accept is called.
   int port = ssltest::FreePort(&listener);
   // The client's input ends right after the ping. The -quiet option makes s_client ignore that
   // end and stay for the answer, and timeout stops it after 20 seconds if the exchange hangs.
   std::string cmd = "printf 'ping\\n' | timeout 20 openssl s_client -quiet -connect 127.0.0.1:" +
                     std::to_string(port) + " 2>/dev/null";
   FILE *client = popen(cmd.c_str(), "r");
   ASSERT_NE(client, nullptr);
   int fd = accept(listener, nullptr, nullptr);
   close(listener);
   ASSERT_GE(fd, 0);
   SSLSock ssl = SSL_NewSocket(fd, TRUE);
   ASSERT_TRUE(SSL_SocketAccept(ssl));
   ASSERT_TRUE(SSL_CompleteAccept(ssl));

   Events e;
   AsyncSocket *s = AsyncSocket_AttachToSSLSock(ssl, nullptr, nullptr);
   ASSERT_NE(s, nullptr);
   AsyncSocket_SetErrorFn(s, OnError, &e);
   char buf[5];
   ASSERT_EQ(AsyncSocket_Recv(s, buf, 5, reinterpret_cast<void *>(OnRecv), &e), 0);
   ASSERT_TRUE(PassUntil([&] { return !e.received.empty(); }));
   EXPECT_EQ(e.received, std::vector<std::string>{ "ping\n" });
   char answer[] = "pong\n";
   AsyncSocket_Send(s, answer, 5, OnSend, &e);
   // The completion must arrive before the close, because closing drops whatever is still queued.
   ASSERT_TRUE(PassUntil([&] { return !e.sends.empty(); }));
   EXPECT_EQ(AsyncSocket_Close(s), ASOCKERR_SUCCESS);
   std::string out;
   char line[256];
   // Reads until the client exits, which it does once the close above has ended the connection.
   while (fgets(line, sizeof line, client) != nullptr) {
      out += line;
   }
   pclose(client);
   EXPECT_NE(out.find("pong"), std::string::npos) << out;
}

TEST_F(AsyncSocketTest, DrainTimeoutKeepsReadingInOnePass)
{
   // Without a drain time-out one wake-up reads the descriptor once; with one it reads
   // until the kernel has nothing more.
   for (uint64 drain : { (uint64)0, (uint64)10000000 }) {
      // The first round uses the pair from SetUp; the second needs a new one, since each round
      // closes its own.
      if (pair[1] < 0) {
         ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
      }
      Events e;
      AsyncSocket *s = Attach(&e);
      AsyncSocket_SetDrainTimeout(s, drain);
      char buf[4];
      AsyncSocket_Recv(s, buf, 4, reinterpret_cast<void *>(OnRecv), &e);
      ASSERT_EQ(write(pair[1], "aaaabbbbcccc", 12), 12);
      Pass(1000000);
      // Twelve bytes fill the four-byte buffer three times: one callback without a drain time-out,
      // three with 10000000.
      EXPECT_EQ(e.received.size(), drain == 0 ? 1u : 3u) << drain;
      AsyncSocket_Close(s);
      close(pair[1]);
      pair[1] = -1;
   }
   EXPECT_EQ(AsyncSocket_SetDrainTimeout(nullptr, 1), ASOCKERR_INVAL);
}

TEST_F(AsyncSocketTest, WaitForConnectionAndFlushWithoutTheLoop)
{
   Events server, client;
   int err;
   AsyncSocket *l = AsyncSocket_ListenIP("127.0.0.1", 0, OnConnect, &server, nullptr, &err);
   ASSERT_NE(l, nullptr);
   sockaddr_in a = {};
   socklen_t al = sizeof a;
   getsockname(AsyncSocket_GetFd(l), reinterpret_cast<sockaddr *>(&a), &al);
   // The flag says the address is already in network order, hence htonl; the port is still passed
   // in host order.
   AsyncSocket *c = AsyncSocket_Connect(htonl(INADDR_LOOPBACK), ntohs(a.sin_port), OnConnect,
                                        &client, ASOCKET_ADDR_NETWORK_ORDER, nullptr, &err);
   ASSERT_NE(c, nullptr);
   // No loop pass has run. The wait itself completes the connection and calls the connect
   // callback.
   EXPECT_EQ(AsyncSocket_WaitForConnection(c, 5000), ASOCKERR_SUCCESS);
   EXPECT_EQ(client.connects, 1);
   // The client is connected by now, so its connection is already waiting at the listener and this
   // accepts it.
   EXPECT_EQ(AsyncSocket_WaitForConnection(l, 5000), ASOCKERR_SUCCESS);
   ASSERT_EQ(server.connects, 1);
   EXPECT_EQ(AsyncSocket_WaitForConnection(c, 0), ASOCKERR_SUCCESS) << "already connected";

   char msg[] = "flushed";
   AsyncSocket_Send(c, msg, 7, OnSend, &client);
   EXPECT_EQ(AsyncSocket_Flush(c, 5000), ASOCKERR_SUCCESS);
   EXPECT_EQ(client.sends.size(), 1u);
   char got[8] = {};
   int done = 0;
   EXPECT_EQ(AsyncSocket_RecvBlocking(server.accepted, got, 7, &done, 5000), ASOCKERR_SUCCESS);
   EXPECT_STREQ(got, "flushed");
   // Nothing came for a pass: the registered callbacks found nothing and stay quiet.
   Pass();
   EXPECT_EQ(client.connects, 1);
   EXPECT_EQ(client.sends.size(), 1u);
   for (AsyncSocket *s : { c, server.accepted, l }) {
      EXPECT_EQ(AsyncSocket_Close(s), ASOCKERR_SUCCESS);
   }
}

TEST_F(AsyncSocketTest, DatagramsAndDoOneMsg)
{
   Events e;
   int err;
   AsyncSocket *d = AsyncSocket_BindDatagram(0, &e, nullptr, &err);
   ASSERT_NE(d, nullptr);
   AsyncSocket_SetErrorFn(d, OnError, &e);
   sockaddr_in a = {};
   socklen_t al = sizeof a;
   getsockname(AsyncSocket_GetFd(d), reinterpret_cast<sockaddr *>(&a), &al);
   // Datagram callbacks take two more arguments than OnRecv, the sender's address and its length,
   // so Events and OnRecv do not fit here.
   struct From {
      std::vector<std::string> got;
      std::vector<int> lens;
   } from;
   char buf[64];
   // The plus sign turns the captureless lambda into a plain function pointer, which can then be
   // cast to the void pointer the call takes.
   ASSERT_EQ(AsyncSocket_Recv(d, buf, sizeof buf,
                              reinterpret_cast<void *>(+[](void *b, int len, AsyncSocket *,
                                                           void *cd, sockaddr *, int alen) {
                                 From *f = static_cast<From *>(cd);
                                 f->got.push_back(std::string(static_cast<char *>(b), len));
                                 f->lens.push_back(alen);
                              }),
                              &from),
             0);
   char msg[] = "datagram";
   // The socket sends to its own port, so it is both sender and receiver. Success is 0, hence the
   // check for false.
   EXPECT_FALSE(AsyncSocket_SendTo(d, msg, 8, ASOCKADDR_IPADDRESS, (uint32)INADDR_LOOPBACK,
                                   (unsigned)ntohs(a.sin_port)));
   ASSERT_TRUE(PassUntil([&] { return !from.got.empty(); }));
   EXPECT_EQ(from.got, std::vector<std::string>{ "datagram" });
   // 16 is the size of an IPv4 sockaddr_in.
   EXPECT_EQ(from.lens, std::vector<int>{ 16 });
   EXPECT_EQ(AsyncSocket_Close(d), ASOCKERR_SUCCESS);

   // DoOneMsg reads one request outside the loop.
   Events s2;
   AsyncSocket *s = Attach(&s2);
   char rb[3];
   AsyncSocket_Recv(s, rb, 3, reinterpret_cast<void *>(OnRecv), &s2);
   write(pair[1], "xyz", 3);
   EXPECT_EQ(AsyncSocket_DoOneMsg(s, TRUE, 5000), 0);
   EXPECT_EQ(s2.received, std::vector<std::string>{ "xyz" });
   // The receive is still posted, but all three bytes are gone, so a zero wait times out.
   EXPECT_EQ(AsyncSocket_DoOneMsg(s, TRUE, 0), ASOCKERR_TIMEOUT);
   EXPECT_EQ(AsyncSocket_Close(s), ASOCKERR_SUCCESS);
}

} // namespace
