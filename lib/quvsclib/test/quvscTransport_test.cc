// Transport and pinning against the real peer: TLS with the pinned certificate, a
// certificate of another CA, a certificate naming another host, a closed port, server
// faults, an oversize reply, and a pinned file changed after the session was made (no
// request reaches the peer). The fingerprint comes from the openssl command.
#include <gtest/gtest.h>

#include <string.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "quvsclibInt.h"
#include "quvscTestUtil.h"

using namespace quvsctest;
using mgmtpeer::Peer;

namespace {

class QuvSCTransportTest : public testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_TRUE(QuvSC_Init(nullptr));
      caFile = dir.File("quv.crt");
      ASSERT_TRUE(mgmtpeer::MakeCert(caFile, dir.File("quv.key"), "IP:127.0.0.1"));
      fingerprint = mgmtpeer::Sha1(caFile);
      ASSERT_EQ(20u, fingerprint.size());
   }

   // A secure session pinned to quv.crt, opened on the port.
   QuvSCError Open(int port, QuvSCSession **s)
   {
      QuvSCError err = SessionCreate(caFile.c_str(), (const uint8 *)fingerprint.data(), 20,
                                     nullptr, nullptr, nullptr, "127.0.0.1", port, TRUE, s);
      if (err != 0) {
         return err;
      }
      int version = QUVSC_PROTOCOL_VERSION;
      return QuvSC_SessionOpen(*s, &version);
   }

   mgmtpeer::TempDir dir;
   std::string caFile;
   std::string fingerprint;
};

TEST_F(QuvSCTransportTest, PinnedCertificateCarriesCalls)
{
   Peer peer(dir.Path(), caFile, dir.File("quv.key"));
   ASSERT_GT(peer.Port(), 0);
   QuvSCSession *s = nullptr;
   ASSERT_EQ(0, Open(peer.Port(), &s));
   EXPECT_EQ("https://127.0.0.1:" + std::to_string(peer.Port()) + "/RPC2", QuvSC_GetURL(s));
   char *echo = nullptr;
   EXPECT_EQ(0, QuvSC_Echo(s, "over TLS", &echo));
   EXPECT_STREQ("over TLS", echo);
   free(echo);
   EXPECT_EQ(0, QuvSC_SessionClose(s));
   EXPECT_EQ(nullptr, QuvSC_GetSessionId(s));
   QuvSC_SessionFree(s);
   EXPECT_EQ(3u, peer.Calls().size());
}

// The peer presents a certificate that the pinned file does not vouch for: another CA, or
// a certificate of the pinned CA that names another host. The pin of the local file is
// right in both cases; only verification against the server stops the call.
TEST_F(QuvSCTransportTest, UnverifiedServerGives41)
{
   struct Case {
      const char *what;
      bool otherCa;
   } cases[] = {{"another CA", true}, {"another host name", false}};
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      std::string cert = dir.File("server.crt"), key = dir.File("server.key");
      if (c.otherCa) {
         ASSERT_TRUE(mgmtpeer::MakeCert(cert, key, "IP:127.0.0.1"));
      } else {
         // The pinned file is the server's own certificate, which names another host.
         ASSERT_TRUE(mgmtpeer::MakeCert(caFile, key, "DNS:other.invalid"));
         fingerprint = mgmtpeer::Sha1(caFile);
         cert = caFile;
      }
      Peer peer(dir.Path(), cert, key);
      ASSERT_GT(peer.Port(), 0);
      QuvSCSession *s = nullptr;
      EXPECT_EQ(QUVSC_ERR_CERT_VERIFY, Open(peer.Port(), &s));
      EXPECT_EQ(nullptr, QuvSC_GetSessionId(s));
      QuvSC_SessionFree(s);
      EXPECT_TRUE(peer.Calls().empty());
   }
}

TEST_F(QuvSCTransportTest, ChangedPinnedFileStopsCallsBeforeAnyRequest)
{
   Peer peer(dir.Path(), caFile, dir.File("quv.key"));
   ASSERT_GT(peer.Port(), 0);
   QuvSCSession *s = nullptr;
   ASSERT_EQ(0, Open(peer.Port(), &s));
   peer.ClearCalls();

   std::string pem = mgmtpeer::ReadFile(caFile);
   std::string changed = pem;
   changed[pem.size() / 2] ^= 0x01;
   ASSERT_TRUE(mgmtpeer::WriteFile(caFile, changed));
   char *echo = nullptr;
   EXPECT_EQ(QUVSC_ERR_CERT_FILE, QuvSC_Echo(s, "x", &echo));
   EXPECT_EQ(nullptr, echo);
   EXPECT_TRUE(peer.Calls().empty());

   // The file put back, the next call goes through again; a removed file is refused too.
   ASSERT_TRUE(mgmtpeer::WriteFile(caFile, pem));
   EXPECT_EQ(0, QuvSC_Echo(s, "x", &echo));
   free(echo);
   unlink(caFile.c_str());
   EXPECT_EQ(QUVSC_ERR_CERT_FILE, QuvSC_Echo(s, "x", nullptr));
   EXPECT_EQ(1u, peer.Calls().size());
   QuvSC_SessionFree(s);
}

TEST_F(QuvSCTransportTest, WrongFingerprintLengthGives39)
{
   Peer peer(dir.Path(), caFile, dir.File("quv.key"));
   QuvSCSession *s = nullptr;
   ASSERT_EQ(0, SessionCreate(caFile.c_str(), (const uint8 *)fingerprint.data(), 16, nullptr,
                              nullptr, nullptr, "127.0.0.1", peer.Port(), TRUE, &s));
   int version = QUVSC_PROTOCOL_VERSION;
   EXPECT_EQ(QUVSC_ERR_CERT_FILE, QuvSC_SessionOpen(s, &version));
   QuvSC_SessionFree(s);
   EXPECT_TRUE(peer.Calls().empty());
}

TEST_F(QuvSCTransportTest, ClosedPortGives38)
{
   // A port that was free a moment ago: bound, then closed again.
   int fd = socket(AF_INET, SOCK_STREAM, 0);
   struct sockaddr_in a = {};
   a.sin_family = AF_INET;
   a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   ASSERT_EQ(0, bind(fd, (struct sockaddr *)&a, sizeof a));
   socklen_t len = sizeof a;
   getsockname(fd, (struct sockaddr *)&a, &len);
   close(fd);
   QuvSCSession *s = nullptr;
   ASSERT_EQ(0, SessionCreate(nullptr, nullptr, 0, nullptr, nullptr, nullptr, "127.0.0.1",
                              ntohs(a.sin_port), FALSE, &s));
   int version = QUVSC_PROTOCOL_VERSION;
   EXPECT_EQ(QUVSC_ERR_CONNECT, QuvSC_SessionOpen(s, &version));
   QuvSC_SessionFree(s);
}

// A server that takes the connection and never answers: every call ends with 38 within the
// client's own time-out, and the session stays usable. Two peers: a listening socket that
// never even accepts (the kernel completes the connection) and the stand-in that reads the
// request over TLS and then stays silent.
TEST_F(QuvSCTransportTest, SilentServerTimesOutWith38)
{
   int lfd = socket(AF_INET, SOCK_STREAM, 0);
   struct sockaddr_in a = {};
   a.sin_family = AF_INET;
   a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   ASSERT_EQ(0, bind(lfd, (struct sockaddr *)&a, sizeof a));
   ASSERT_EQ(0, listen(lfd, 4));
   socklen_t len = sizeof a;
   getsockname(lfd, (struct sockaddr *)&a, &len);
   Peer peer(dir.Path(), caFile, dir.File("quv.key"));
   ASSERT_GT(peer.Port(), 0);
   // Margin over the client's time-out for a slow, loaded machine; past it the test fails
   // and stops the peers, which ends the call either way.
   const auto bound = std::chrono::milliseconds(QUVSC_CALL_TIMEOUT_MS + 20000);

   struct Case {
      const char *what;
      int port;
      bool tls;
      QuvSCSession *s;
      std::future<QuvSCError> call;
   } cases[] = {{"listener that never accepts", ntohs(a.sin_port), false, nullptr, {}},
                {"TLS peer that never answers", peer.Port(), true, nullptr, {}}};
   peer.SetModes(R"({"*": {"silent": true}})");
   // Both at once: each waits out the whole time-out.
   for (Case &c : cases) {
      ASSERT_EQ(0, SessionCreate(c.tls ? caFile.c_str() : nullptr,
                                 c.tls ? (const uint8 *)fingerprint.data() : nullptr,
                                 c.tls ? 20 : 0, nullptr, nullptr, nullptr, "127.0.0.1",
                                 c.port, c.tls, &c.s));
      c.call = std::async(std::launch::async, [s = c.s] {
         int version = QUVSC_PROTOCOL_VERSION;
         return QuvSC_SessionOpen(s, &version);
      });
   }
   const auto deadline = std::chrono::steady_clock::now() + bound;
   bool ended = true;
   for (Case &c : cases) {
      if (c.call.wait_until(deadline) != std::future_status::ready) {
         ADD_FAILURE() << c.what << ": the call outlived its time-out";
         ended = false;
      }
   }
   if (!ended) {
      // Stopping the peers ends the calls: the stand-in answers, the closed listener resets.
      peer.Stop();
      close(lfd);
      lfd = -1;
   }
   for (Case &c : cases) {
      SCOPED_TRACE(c.what);
      EXPECT_EQ(QUVSC_ERR_CONNECT, c.call.get());
      EXPECT_EQ(nullptr, QuvSC_GetSessionId(c.s));
      if (c.tls && ended) {
         EXPECT_EQ(1u, peer.Calls().size()) << "the request reached the peer";
         // The session is still usable once the server answers again.
         peer.SetModes("{}");
         int version = QUVSC_PROTOCOL_VERSION;
         EXPECT_EQ(0, QuvSC_SessionOpen(c.s, &version));
      }
      QuvSC_SessionFree(c.s);
   }
   if (lfd >= 0) {
      close(lfd);
   }
}

// Faults and oversize replies on both transports.
TEST_F(QuvSCTransportTest, FaultsMapToCodes)
{
   for (bool tls : {false, true}) {
      SCOPED_TRACE(tls ? "https" : "http");
      Peer peer(dir.Path(), tls ? caFile : "", tls ? dir.File("quv.key") : "");
      ASSERT_GT(peer.Port(), 0);
      QuvSCSession *s = nullptr;
      if (tls) {
         ASSERT_EQ(0, Open(peer.Port(), &s));
      } else {
         ASSERT_EQ(0, SessionCreate(nullptr, nullptr, 0, nullptr, nullptr, nullptr, "127.0.0.1",
                                    peer.Port(), FALSE, &s));
         int version = QUVSC_PROTOCOL_VERSION;
         ASSERT_EQ(0, QuvSC_SessionOpen(s, &version));
      }
      struct Case {
         const char *mode;
         QuvSCError expected;
      } cases[] = {
         {R"({"Echo": {"fault": -503}})", QUVSC_ERR_INVALID_PARAM},
         {R"({"Echo": {"fault": -504}})", QUVSC_ERR_CONNECT},
         {R"({"Echo": {"fault": 17}})", QUVSC_ERR_CONNECT},
         {R"({"Echo": {"oversize": 600000}})", QUVSC_ERR_REPLY_TOO_LARGE},
         {R"({"Echo": {"status": 21}})", 21},
         {R"({"Echo": {"status": 0}})", QUVSC_ERR_SERVER_INTERNAL},  // no element 1
      };
      for (const Case &c : cases) {
         SCOPED_TRACE(c.mode);
         peer.SetModes(c.mode);
         char *echo = nullptr;
         EXPECT_EQ(c.expected, QuvSC_Echo(s, "x", &echo));
         EXPECT_EQ(nullptr, echo);
      }
      // The session survives every failure.
      peer.SetModes("{}");
      char *echo = nullptr;
      EXPECT_EQ(0, QuvSC_Echo(s, "again", &echo));
      EXPECT_STREQ("again", echo);
      free(echo);
      QuvSC_SessionFree(s);
   }
}

} // namespace
