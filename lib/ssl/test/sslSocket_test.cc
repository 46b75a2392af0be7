// SSL sockets against real peers on loopback: `openssl s_server` (TLS 1.2 and 1.3) for the
// client side, `openssl s_client` for the server side. Certificates are made with the
// openssl command; thumbprints are compared with its own SHA-1 fingerprint.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include "log.h"
#include "sslRelay.h"
#include "sslSocket.h"
#include "sslWrapper.h"
#include "sslTestUtil.h"
#include "../../crypto/test/cryptoTestUtil.h"

using namespace cryptotest;

namespace {

// Drives the SSL sockets against openssl child processes, or against socket pairs and a listener
// that stay silent, and judges them by return values, the verify record and the warning text
// gathered here. The suite set-up initialises the wrapper and makes the certificates once. Before
// each test the fixture clears the text and restores the certificate-check mode and the handshake
// time-out, which are process-wide. The server certificate paths and their loaded flag are not
// restored, so a test that accepts connections has to set both first.
std::string warnings;

// Appends, so one test can look for several messages at once. A single message longer than 4095
// bytes is cut to fit the buffer.
void
CaptureWarning(const char *fmt, va_list ap)
{
   char buf[4096];
   vsnprintf(buf, sizeof buf, fmt, ap);
   warnings += buf;
}

void
IgnoreLog(const char *, va_list)
{
}

// The cast is unchecked: the caller must spell out the exact C signature of the named function. A
// name outside the wrapper's table gives a null pointer.
template <typename F>
F
Entry(const char *name)
{
   return reinterpret_cast<F>(SSLGetEntryPoint(name));
}

// Certificates shared by every test: a self-signed one, and a CA with a leaf for
// "localhost".
struct Certs {
   TempDir dir;
   std::string selfCert, selfKey, caCert, leafCert, leafKey, selfThumb;
   bool ok = false;

   Certs()
   {
      int st = 0, all = 0;
      // ORs the exit statuses together, so one failed command is still seen after later ones
      // succeed. The commands' error output is dropped.
      auto run = [&](const std::string &cmd) { Shell(cmd + " 2>/dev/null", &st); all |= st; };
      selfCert = dir.File("self.pem");
      selfKey = dir.File("self.key");
      caCert = dir.File("ca.pem");
      leafCert = dir.File("leaf.pem");
      leafKey = dir.File("leaf.key");
      run("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=selfhost -days 2 -keyout " +
          selfKey + " -out " + selfCert);
      run("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=TestCA -days 2 -keyout " +
          dir.File("ca.key") + " -out " + caCert);
      run("openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout " + leafKey +
          " -out " + dir.File("leaf.csr"));
      // Signs the request made just before with the CA made before that, so the order of these
      // commands matters. The leaf's issuer is therefore TestCA, not itself.
      run("openssl x509 -req -in " + dir.File("leaf.csr") + " -CA " + caCert + " -CAkey " +
          dir.File("ca.key") + " -CAcreateserial -days 2 -out " + leafCert);
      std::string fp = Trim(Shell("openssl x509 -noout -fingerprint -sha1 -in " + selfCert, &st));
      all |= st;
      // Keeps what follows the '=' of the fingerprint line. A SHA-1 thumbprint is 20 bytes as two
      // hex digits each with 19 colons between them, hence the 59 characters checked next.
      selfThumb = fp.substr(fp.find('=') + 1);
      ok = all == 0 && selfThumb.size() == 59;
   }
};

// A pointer filled by the suite set-up, so the openssl commands run when the suite starts and not
// during static initialisation.
Certs *certs;

class SSLSocketTest : public testing::Test {
protected:
   static void SetUpTestSuite()
   {
      // Writing to a peer that has already closed would otherwise raise SIGPIPE and end the whole
      // test program; ignored, the write just fails.
      signal(SIGPIPE, SIG_IGN);
      // Has to come before the entry point is used below: a wrapped function that is not resolved
      // yet ends the process through Panic.
      SSL_Init(nullptr, "/usr/lib/zorvik", "libdir");
      certs = new Certs;
      // The CA that signed the "localhost" leaf is trusted; the self-signed one is not.
      auto load = Entry<int (*)(SSL_CTX *, const char *, const char *)>(
         "SSL_CTX_load_verify_locations");
      load(SSLGetDefaultContext(), certs->caCert.c_str(), nullptr);
   }
   static void TearDownTestSuite()
   {
      delete certs;
      certs = nullptr;
   }
   void SetUp() override
   {
      // A fatal failure in SetUp keeps the test body from running, so no test works with missing
      // certificate files.
      ASSERT_TRUE(certs->ok) << "the openssl command could not make the test certificates";
      warnings.clear();
      Log_RegisterCallbacks(IgnoreLog, CaptureWarning);
      SSL_SetCertificateCheck(SSL_CERTCHECK_DEFAULT);
      SSL_SetHandshakeTimeout(120 * 1000);
   }
   void TearDown() override
   {
      Log_RegisterCallbacks(nullptr, nullptr);
      SSL_SetCertificateCheck(SSL_CERTCHECK_DEFAULT);
   }
};

using ssltest::ConnectTo;
using ssltest::FreePort;

// `openssl s_server -rev` (answers each line reversed) for one connection.
class Server : public ssltest::OpensslServer {
public:
   Server(const std::string &cert, const std::string &key, const std::string &proto)
      : OpensslServer("-rev", cert, key, proto)
   {
   }
};

SSLVerifyParam
Param(const std::string &thumb, const std::string &host = "")
{
   SSLVerifyParam p;
   // Zeroing leaves both flags FALSE and the texts empty. An empty thumbprint selects chain
   // verification, and an empty host leaves out the name check.
   memset(&p, 0, sizeof p);
   snprintf(p.thumbprint, sizeof p.thumbprint, "%s", thumb.c_str());
   snprintf(p.hostName, sizeof p.hostName, "%s", host.c_str());
   return p;
}

// Sends a line through the socket and reads the server's reversed answer.
std::string
Exchange(SSLSock sock)
{
   const char line[] = "hello\n";
   if (SSL_SocketWrite(sock, line, 6) != 6) {
      return "<write failed>";
   }
   std::string got;
   char buf[64];
   // One read may return part of a line, so it goes on until the newline. At the end of the stream
   // or on failure it returns what came so far, which then fails the caller's comparison.
   while (got.find('\n') == std::string::npos) {
      ssize_t n = SSL_SocketRead(sock, buf, sizeof buf);
      if (n <= 0) {
         break;
      }
      got.append(buf, (size_t)n);
   }
   return got;
}

// Both s_server and s_client take these options, so the list serves the client-side and the
// server-side tests.
const char *const kProtocols[] = { "-tls1_2", "-tls1_3" };

} // namespace

TEST_F(SSLSocketTest, MatchingThumbprintConnectsOnBothProtocols)
{
   for (const char *proto : kProtocols) {
      Server server(certs->selfCert, certs->selfKey, proto);
      int fd = server.Connect();
      ASSERT_GE(fd, 0);
      SSLSock sock = SSL_NewSocket(fd, TRUE);
      // The self-signed certificate is not among the trusted roots, so success here shows that a
      // matching thumbprint is enough without a chain that verifies.
      SSLVerifyParam p = Param(certs->selfThumb);
      ASSERT_TRUE(SSL_ConnectAndVerify(sock, &p)) << proto << warnings;
      EXPECT_TRUE(p.selfSigned);
      EXPECT_EQ(Exchange(sock), "olleh\n") << proto;
      EXPECT_EQ(SSL_CloseSocket(sock), 0);
      // The descriptor was the socket's: it is closed now.
      EXPECT_EQ(fcntl(fd, F_GETFD), -1);
   }
}

TEST_F(SSLSocketTest, WrongThumbprintFailsAndReportsTheSeenOne)
{
   // Well formed, with 20 bytes in 59 characters, so it is refused for its value and not for its
   // shape.
   const std::string wrong(
      "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33");
   for (int mode : { SSL_CERTCHECK_DEFAULT, SSL_CERTCHECK_ON }) {
      for (const char *proto : kProtocols) {
         // Cleared in each round, or a message left by an earlier mode or protocol could satisfy
         // the searches below.
         warnings.clear();
         SSL_SetCertificateCheck(mode);
         Server server(certs->selfCert, certs->selfKey, proto);
         int fd = server.Connect();
         ASSERT_GE(fd, 0);
         SSLSock sock = SSL_NewSocket(fd, TRUE);
         SSLVerifyParam p = Param(wrong);
         EXPECT_FALSE(SSL_ConnectAndVerify(sock, &p)) << proto;
         EXPECT_EQ(std::string(p.thumbprint), certs->selfThumb);
         EXPECT_NE(warnings.find("SSL_VerifyX509: Thumbprint mismatch for certificate with "
                                 "subject name: selfhost, " + certs->selfThumb + "\n"),
                   std::string::npos) << warnings;
         EXPECT_NE(warnings.find("SSL: connect failed\n"), std::string::npos);
         EXPECT_NE(std::string(p.resultText).find("Thumbprint mismatch"), std::string::npos);

         // The socket has failed for good.
         char c;
         // Reset so that the EPERM seen below must come from this read and not from the failed
         // handshake.
         errno = 0;
         EXPECT_EQ(SSL_SocketRead(sock, &c, 1), -1);
         EXPECT_EQ(errno, EPERM);
         EXPECT_EQ(SSL_SocketTryWrite(sock, "x", 1), -1);
         SSL_CloseSocket(sock);
      }
   }
}

TEST_F(SSLSocketTest, UntrustedSelfSignedFailsUnlessChecksAreExplicitlyOff)
{
   for (const char *proto : kProtocols) {
      {
         // A server takes one connection and then ends, so each handshake in this test gets its
         // own, stopped at the end of its block.
         Server server(certs->selfCert, certs->selfKey, proto);
         SSLSock sock = SSL_NewSocket(server.Connect(), TRUE);
         SSLVerifyParam p = Param("");
         EXPECT_FALSE(SSL_ConnectAndVerify(sock, &p)) << proto;
         EXPECT_EQ(std::string(p.thumbprint), certs->selfThumb);  // for the user to judge
         EXPECT_TRUE(p.selfSigned);
         EXPECT_NE(std::string(p.resultText).find("does not verify"), std::string::npos);
         SSL_CloseSocket(sock);
      }
      {
         // SSL_Connect verifies the chain as well.
         Server server(certs->selfCert, certs->selfKey, proto);
         SSLSock sock = SSL_NewSocket(server.Connect(), TRUE);
         EXPECT_FALSE(SSL_Connect(sock)) << proto;
         SSL_CloseSocket(sock);
      }
      {
         warnings.clear();
         SSL_SetCertificateCheck(SSL_CERTCHECK_OFF);
         Server server(certs->selfCert, certs->selfKey, proto);
         SSLSock sock = SSL_NewSocket(server.Connect(), TRUE);
         EXPECT_TRUE(SSL_Connect(sock)) << proto << warnings;
         EXPECT_NE(warnings.find("SSL: accepting an unverified certificate"), std::string::npos);
         // The verify result still tells what happened.
         EXPECT_TRUE(SSL_CheckPeer(sock, "SELFHOST", TRUE));
         // The right name is not enough: without leave for self-signed certificates the stored
         // verify result decides, even though the handshake was accepted.
         EXPECT_FALSE(SSL_CheckPeer(sock, "selfhost", FALSE));
         EXPECT_NE(warnings.find("SSL: Peer certificate does not verify (18)"),
                   std::string::npos);
         // The reverse case: self-signed is allowed here, so it is the name alone that fails.
         EXPECT_FALSE(SSL_CheckPeer(sock, "otherhost", TRUE));
         EXPECT_NE(warnings.find("(selfhost != otherhost)"), std::string::npos);
         EXPECT_EQ(Exchange(sock), "olleh\n");
         SSL_CloseSocket(sock);
         // The mode is process-wide, and the next protocol's round begins by expecting a refusal.
         SSL_SetCertificateCheck(SSL_CERTCHECK_DEFAULT);
      }
   }
}

TEST_F(SSLSocketTest, TrustedChainVerifiesWithTheRightHostOnly)
{
   // The leaf's common name is localhost. An empty host skips the comparison, LOCALHOST matches
   // because case is ignored, and evil.example fails on the name although the chain verifies.
   struct { const char *host; bool ok; } cases[] = {
      { "", true }, { "localhost", true }, { "LOCALHOST", true }, { "evil.example", false },
   };
   for (auto &c : cases) {
      Server server(certs->leafCert, certs->leafKey, "-tls1_3");
      SSLSock sock = SSL_NewSocket(server.Connect(), TRUE);
      SSLVerifyParam p = Param("", c.host);
      EXPECT_EQ(!!SSL_ConnectAndVerify(sock, &p), c.ok) << c.host << warnings;
      EXPECT_FALSE(p.selfSigned);
      EXPECT_EQ(!!p.hostNameMismatch, !c.ok);
      if (c.ok) {
         EXPECT_TRUE(SSL_CheckPeer(sock, "localhost", FALSE));
         EXPECT_EQ(Exchange(sock), "olleh\n");
      }
      SSL_CloseSocket(sock);
   }
}

TEST_F(SSLSocketTest, StalledServerIsBoundedByTheTimeOut)
{
   int listener;
   // The kernel completes the TCP connection from the listen queue without an accept, so
   // connecting succeeds at the first attempt while the client's hello is never answered.
   int port = FreePort(&listener);   // listens, never answers
   int fd = ConnectTo(port, 1);
   ASSERT_GE(fd, 0);
   SSL_SetHandshakeTimeout(300);
   SSLSock sock = SSL_NewSocket(fd, FALSE);
   SSLVerifyParam p = Param(certs->selfThumb);
   EXPECT_FALSE(SSL_ConnectAndVerify(sock, &p));
   EXPECT_NE(warnings.find("SSL: connect failed\n"), std::string::npos);
   EXPECT_NE(warnings.find("timed out"), std::string::npos);
   // The descriptor is handed back blocking, as it came.
   EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
   EXPECT_EQ(SSL_CloseSocket(sock), 0);
   // F_GETFD gives the descriptor's flags, 0 here, while a closed descriptor would give -1.
   EXPECT_EQ(fcntl(fd, F_GETFD), 0);   // not the socket's to close
   close(fd);
   close(listener);
}

namespace {

// Our side as the server for one `openssl s_client` connection: reads a line, answers it.
std::string
ServeOnce(const std::string &proto, std::string *clientOut)
{
   int listener;
   int port = FreePort(&listener);
   std::string cmd = "printf 'ping\\n' | timeout 20 openssl s_client -quiet " + proto +
                     " -connect 127.0.0.1:" + std::to_string(port) + " 2>/dev/null";
   // The listener is already listening when the client starts, so its connection cannot come too
   // early. The 20-second limit in the command ends a client that hangs.
   FILE *client = popen(cmd.c_str(), "r");
   int fd = accept(listener, nullptr, nullptr);
   close(listener);
   std::string result;
   SSLSock sock = SSL_NewSocket(fd, TRUE);
   if (!SSL_SocketAccept(sock)) {
      result = "<accept failed>";
   } else if (!SSL_CompleteAccept(sock)) {
      result = "<complete failed>";
   } else {
      char buf[64];
      ssize_t n = SSL_SocketRead(sock, buf, sizeof buf);
      result = n > 0 ? std::string(buf, (size_t)n) : "<read failed>";
      SSL_SocketWrite(sock, "pong\n", 5);
   }
   // Must come before the client's output is read to its end: with -quiet the client stays after
   // its own input ends and leaves when the connection closes. Reading first would wait for its
   // time limit.
   SSL_CloseSocket(sock);
   char buf[256];
   size_t n;
   while ((n = fread(buf, 1, sizeof buf, client)) > 0) {
      clientOut->append(buf, n);
   }
   pclose(client);
   return result;
}

} // namespace

TEST_F(SSLSocketTest, ServerSideAgainstOpensslClient)
{
   SSL_SetServerCertPaths(certs->selfCert.c_str(), certs->selfKey.c_str());
   // Clearing the flag makes the next accept load the files just named instead of keeping a
   // certificate loaded by an earlier test.
   SSLSetServerCertLoaded(FALSE);
   for (const char *proto : kProtocols) {
      std::string out;
      EXPECT_EQ(ServeOnce(proto, &out), "ping\n") << proto << warnings;
      EXPECT_EQ(out, "pong\n") << proto;
   }
}

TEST_F(SSLSocketTest, ServerWithoutItsCertificateFails)
{
   SSL_SetServerCertPaths("/nonexistent/c.pem", "/nonexistent/k.pem");
   SSLSetServerCertLoaded(FALSE);
   int sv[2];
   // No peer is needed, since the accept is refused while loading the certificate, before a byte
   // is exchanged.
   ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
   SSLSock sock = SSL_NewSocket(sv[0], TRUE);
   EXPECT_FALSE(SSL_SocketAccept(sock));
   EXPECT_NE(warnings.find("Error loading server certificate\n"), std::string::npos);
   EXPECT_FALSE(SSLGetServerCertLoaded());   // tried again next time
   SSL_CloseSocket(sock);
   close(sv[1]);
}

TEST_F(SSLSocketTest, StalledClientIsBoundedByTheTimeOut)
{
   SSL_SetServerCertPaths(certs->selfCert.c_str(), certs->selfKey.c_str());
   SSLSetServerCertLoaded(FALSE);
   SSL_SetHandshakeTimeout(300);
   int sv[2];
   ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
   SSLSock sock = SSL_NewSocket(sv[0], TRUE);
   ASSERT_TRUE(SSL_SocketAccept(sock));   // started; the peer never says hello
   // The started handshake is waiting for the client's hello, so it reports that it needs to read.
   EXPECT_TRUE(SSL_WantRead(sock));
   EXPECT_FALSE(SSL_CompleteAccept(sock));
   EXPECT_NE(warnings.find("timed out"), std::string::npos);
   char c;
   errno = 0;
   EXPECT_EQ(SSL_SocketRead(sock, &c, 1), -1);
   EXPECT_EQ(errno, EPERM);
   SSL_CloseSocket(sock);
   close(sv[1]);
}

TEST_F(SSLSocketTest, TryWriteWaitsForAPendingRead)
{
   Server server(certs->selfCert, certs->selfKey, "-tls1_2");
   int fd = server.Connect();
   SSLSock sock = SSL_NewSocket(fd, TRUE);
   SSLVerifyParam p = Param(certs->selfThumb);
   ASSERT_TRUE(SSL_ConnectAndVerify(sock, &p));
   // Non-blocking from here, so a read that finds nothing returns at once and leaves a read
   // pending on the socket.
   fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);

   char buf[64];
   EXPECT_EQ(SSL_SocketTryRead(sock, buf, sizeof buf), 0);   // nothing there yet
   EXPECT_EQ(SSL_SocketTryWrite(sock, "hello\n", 6), 0);     // held back: a read is due
   // Once data comes and the read succeeds, writes go through again.
   fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
   // The blocking write goes through although a read is still pending; its reversed answer is what
   // lets that read succeed.
   ASSERT_EQ(SSL_SocketWrite(sock, "ab\n", 3), 3);
   fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
   ssize_t n = 0;
   // Waits up to 400 times 5 ms, about 2 seconds, for the answer. A failure gives -1, which ends
   // the loop too.
   for (int i = 0; i < 400 && n == 0; i++) {
      n = SSL_SocketTryRead(sock, buf, sizeof buf);
      if (n == 0) usleep(5000);
   }
   ASSERT_GT(n, 0);
   EXPECT_EQ(std::string(buf, (size_t)n), "ba\n");
   // The same write that was answered with 0 above now moves its 6 bytes, because the pending read
   // has succeeded.
   EXPECT_EQ(SSL_SocketTryWrite(sock, "hello\n", 6), 6);
   SSL_CloseSocket(sock);
}

TEST_F(SSLSocketTest, PlainSocketPassesThrough)
{
   int sv[2];
   ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
   // Without a handshake the socket stays in the clear, so the other end of the pair sees the very
   // bytes written.
   SSLSock sock = SSL_NewSocket(sv[0], FALSE);
   EXPECT_EQ(SSL_GetFd(sock), sv[0]);
   EXPECT_EQ(SSL_SocketWrite(sock, "abc", 3), 3);
   char buf[8];
   EXPECT_EQ(read(sv[1], buf, sizeof buf), 3);
   EXPECT_EQ(write(sv[1], "xy", 2), 2);
   EXPECT_EQ(SSL_SocketRead(sock, buf, sizeof buf), 2);
   EXPECT_EQ(SSL_SocketPending(sock), 0);
   fcntl(sv[0], F_SETFL, O_NONBLOCK);
   // With the peer still open, 0 means try again later and not the end of the stream.
   EXPECT_EQ(SSL_SocketTryRead(sock, buf, sizeof buf), 0);
   EXPECT_EQ(SSL_CloseSocket(sock), 0);
   EXPECT_EQ(fcntl(sv[0], F_GETFD), 0);
   close(sv[0]);
   close(sv[1]);
}

// What arrives on a plain socket until the text holds n newlines, its end, or 10 s pass
// without data; "<end>" follows the text when the other side closed.
static std::string
ReadLines(int fd, size_t n)
{
   std::string got;
   char buf[4096];
   for (int i = 0; i < 10000; i++) {
      size_t lines = 0;
      for (char c : got) {
         lines += c == '\n';
      }
      // With n of 0 the line count never stops the loop, so it reads on to the end of the stream.
      if (n > 0 && lines >= n) {
         break;
      }
      struct pollfd p = { fd, POLLIN, 0 };
      // A time-out returns the text without the end mark, so a caller that expects the mark fails
      // instead of hanging.
      if (poll(&p, 1, 10000) <= 0) {
         break;
      }
      ssize_t r = read(fd, buf, sizeof buf);
      if (r <= 0) {
         got += "<end>";
         break;
      }
      got.append(buf, (size_t)r);
   }
   return got;
}

// The relay carries many records each way while both directions are busy, and ends with
// whichever side ends first, closing the plain socket it was given.
TEST_F(SSLSocketTest, RelayCarriesBothWaysAndEndsWithEitherSide)
{
   for (bool serverEnds : { false, true }) {
      // Held by pointer so that the server can be stopped in the middle of the test.
      auto server = std::make_unique<Server>(certs->selfCert, certs->selfKey, "-tls1_2");
      int fd = server->Connect();
      ASSERT_GE(fd, 0);
      SSLSock sock = SSL_NewSocket(fd, TRUE);
      SSLVerifyParam p = Param(certs->selfThumb);
      ASSERT_TRUE(SSL_ConnectAndVerify(sock, &p)) << warnings;
      int sv[2];
      // Close-on-exec keeps the pair out of programs started meanwhile; a copy there would hold
      // the relay's end open and hide the end of the stream.
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
      // From here sv[1] is the relay's to close; the test keeps to sv[0].
      std::thread relay(SSL_RelayToPlain, sock, sv[1]);

      // Written in one go: more than a record and more than the relay reads at once.
      std::string sent, want;
      // Lines take 107 to 109 bytes with their newline, 43490 bytes in all, so at 16384 bytes a
      // record at most they need three or more.
      for (int i = 0; i < 400; i++) {
         std::string line = "line " + std::to_string(i) + std::string(100, 'x');
         sent += line + "\n";
         want += std::string(line.rbegin(), line.rend()) + "\n";
      }
      // Writes from its own thread while the main one reads the answers. With one thread, unread
      // answers could fill the buffers in both directions until the write blocked for good. Short
      // writes move the position on, and a failed one ends the loop.
      std::thread writer([&] {
         ssize_t w = 0;
         for (size_t at = 0; at < sent.size() && w >= 0; at += (size_t)w) {
            w = write(sv[0], sent.data() + at, sent.size() - at);
         }
      });
      EXPECT_EQ(ReadLines(sv[0], 400), want) << "serverEnds " << serverEnds;
      writer.join();

      if (serverEnds) {
         // Destroying the server kills its process and waits for it, which ends the TLS side; the
         // relay must pass that on as an end of the plain stream.
         server.reset();
         EXPECT_EQ(ReadLines(sv[0], 0), "<end>");
      } else {
         // Closes just the sending half: the relay sees the end of its input, while this side can
         // still read and notice the relay closing its socket.
         shutdown(sv[0], SHUT_WR);
      }
      relay.join();
      // The relay closed its end: a read on ours sees the end.
      EXPECT_EQ(ReadLines(sv[0], 0), "<end>");
      close(sv[0]);
   }
}
