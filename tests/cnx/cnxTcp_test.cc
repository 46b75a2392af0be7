// The TCP route to the daemon stand-in on loopback: the TLS session the banner asks for
// (python ssl) with thumbprint and chain checks, the refusal to send a password outside
// TLS, tickets, the CONNECT proxy (tunnel, 407, malformed and silent proxies, bypass
// list) and the time-outs of the connect and of each reply.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <thread>

#include "cnxTestUtil.h"
#include "preference.h"
#include "ssl.h"
#include "sslWrapper.h"

using namespace cnxtest;

namespace {

const std::string kBanner = "220 Zorvik Authentication Daemon Version 1.10";

struct Certs {
   TempDir dir;
   std::string caCert, leafCert, leafKey, thumb;
   bool ok = false;
   Certs()
   {
      int st = 0, all = 0;
      auto run = [&](const std::string &cmd) {
         oracle::Shell(cmd + " 2>/dev/null", &st);
         all |= st;
      };
      caCert = dir.File("ca.pem");
      leafCert = dir.File("leaf.pem");
      leafKey = dir.File("leaf.key");
      run("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=CnxTestCA -days 2 -keyout " +
          dir.File("ca.key") + " -out " + caCert);
      run("openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout " + leafKey +
          " -out " + dir.File("leaf.csr"));
      run("openssl x509 -req -in " + dir.File("leaf.csr") + " -CA " + caCert + " -CAkey " +
          dir.File("ca.key") + " -CAcreateserial -days 2 -out " + leafCert);
      std::string fp =
         oracle::Shell("openssl x509 -noout -fingerprint -sha1 -in " + leafCert, &st);
      all |= st;
      thumb = fp.substr(fp.find('=') + 1);
      while (!thumb.empty() && (thumb.back() == '\n' || thumb.back() == '\r')) {
         thumb.pop_back();
      }
      ok = all == 0 && thumb.size() == 59;
   }
};

Certs *certs;

class CnxTcp : public testing::Test {
protected:
   static void SetUpTestSuite()
   {
      signal(SIGPIPE, SIG_IGN);
      // Preferences from a home of our own and the in-memory layer only.
      char tmpl[] = "/tmp/cnxhomeXXXXXX";
      home = mkdtemp(tmpl);
      setenv("HOME", home.c_str(), 1);
      Preference_DisableUserPreferences();
      Preference_IDontWantPoll();
      Preference_Init();
      SSL_Init(nullptr, "/usr/lib/zorvik", "libdir");
      certs = new Certs;
      // The test CA stands for a root of the system: chains to it verify.
      auto load = reinterpret_cast<int (*)(SSL_CTX *, const char *, const char *)>(
         SSLGetEntryPoint("SSL_CTX_load_verify_locations"));
      load(SSLGetDefaultContext(), certs->caCert.c_str(), nullptr);
   }
   static void TearDownTestSuite()
   {
      delete certs;
      certs = nullptr;
      Preference_Exit();
      rmdir(home.c_str());
   }
   static inline std::string home;
   void SetUp() override
   {
      ASSERT_TRUE(certs->ok) << "the openssl command could not make the test certificates";
      StartCapture();
      CnxSetIOTimeout(120 * 1000);
   }
   void TearDown() override
   {
      CnxSetIOTimeout(120 * 1000);
      Preference_SetFromString("rivur.allowPlaintextLogin=FALSE", TRUE);
   }

   // A TLS scenario: banner with SSL, the given replies, the scrambled password checked.
   std::string Scenario(const TempDir &d, const std::string &log, const std::string &banner,
                        const std::vector<std::string> &replies, const std::string &password,
                        const std::string &name = "s.json")
   {
      std::string steps;
      for (size_t i = 0; i < replies.size(); i++) {
         steps += std::string(i ? "," : "") + "{\"reply\":" + J(replies[i]) +
                  (i == 1 ? ",\"descramble\":true" : "") + "}";
      }
      std::string path = d.File(name);
      WriteFile(path, "{\"log\":" + J(log) + ",\"banner\":" + J(banner) + ",\"tls\":{\"cert\":" +
                         J(certs->leafCert) + ",\"key\":" + J(certs->leafKey) +
                         "},\"password\":" + J(password) + ",\"steps\":[" + steps + "]}");
      return path;
   }
};

SSLVerifyParam
Verify(const std::string &thumb)
{
   SSLVerifyParam v;
   memset(&v, 0, sizeof v);
   snprintf(v.thumbprint, sizeof v.thumbprint, "%s", thumb.c_str());
   return v;
}

bool
Has(const std::vector<std::string> &lines, const std::string &prefix)
{
   for (auto &l : lines) {
      if (l.compare(0, prefix.size(), prefix) == 0) {
         return true;
      }
   }
   return false;
}

TEST_F(CnxTcp, TlsLoginAndVerification)
{
   struct {
      const char *name;
      const char *host;
      bool record;
      std::string thumb;
      bool ok;
   } cases[] = {
      { "thumbprint matches", "localhost", true, certs->thumb, true },
      { "thumbprint differs", "localhost", true, std::string(59, '0'), false },
      { "no record: chain and the daemon's name", "localhost", false, "", true },
      { "no record: name differs from the certificate's", "127.0.0.1", false, "", false },
   };
   for (auto &c : cases) {
      SCOPED_TRACE(c.name);
      TempDir d;
      std::string log = d.File("log");
      TcpStandIn standIn(Scenario(d, log, kBanner + " SSL",
                                  { "331 password", "230 in", "200 Connect ok" }, "pw"));
      ASSERT_GT(standIn.port, 0);
      SSLVerifyParam v = Verify(c.thumb);
      CnxAuthParams *p = CnxUtil_NewAuthParamsWithVerify(c.host, standIn.port,
                                                         c.record ? &v : nullptr, "bob", "pw",
                                                         "/vm/a.cfg", "svc");
      CnxConnection *cnx = Cnx_NewConnection();
      EXPECT_EQ(Cnx_Connect(p, cnx), c.ok);
      if (c.ok) {
         EXPECT_TRUE(Cnx_GetSSL(cnx));
         EXPECT_STREQ(Cnx_GetHostName(cnx), c.host);
         EXPECT_GE(cnx->fd, 0);
      } else {
         EXPECT_EQ(Cnx_GetErrorCode(cnx), 2);
         ASSERT_NE(Cnx_GetErrorMessage(cnx), nullptr);
         if (c.record) {
            EXPECT_STREQ(Cnx_GetErrorMessage(cnx), v.resultText);
            EXPECT_NE(v.resultText[0], '\0');
         }
      }
      if (c.record) {
         EXPECT_STREQ(v.hostName, c.host);
      }
      Cnx_FreeConnection(cnx);
      CnxUtil_FreeAuthParams(p);
      standIn.Wait();
      auto sent = SentLines(log);
      EXPECT_EQ(Has(sent, "USER bob"), c.ok);
      EXPECT_EQ(ReadFile(log).find("DESCRAMBLED ok") != std::string::npos, c.ok);
   }
}

TEST_F(CnxTcp, NoPasswordWithoutTls)
{
   for (bool allowed : { false, true }) {
      SCOPED_TRACE(allowed ? "plain text allowed" : "default");
      Preference_SetFromString(allowed ? "rivur.allowPlaintextLogin=TRUE"
                                       : "rivur.allowPlaintextLogin=FALSE", TRUE);
      TempDir d;
      std::string log = d.File("log");
      TcpStandIn standIn(Scenario(d, log, kBanner, { "230 in", "200 Connect ok" }, "pw"));
      CnxAuthParams *p = CnxUtil_NewAuthParams("127.0.0.1", standIn.port, "bob", "pw",
                                               "/vm/a.cfg", "svc");
      CnxConnection *cnx = Cnx_NewConnection();
      EXPECT_EQ(Cnx_Connect(p, cnx), allowed);
      if (!allowed) {
         EXPECT_EQ(Cnx_GetErrorCode(cnx), 4);
         EXPECT_STREQ(Cnx_GetErrorMessage(cnx),
                      "zorvik-rivur did not offer SSL; not sending the password in clear");
         EXPECT_EQ(cnx->sock, -1);
      }
      Cnx_FreeConnection(cnx);
      CnxUtil_FreeAuthParams(p);
      standIn.Wait();
      EXPECT_EQ(Has(SentLines(log), "USER "), allowed);
   }
}

TEST_F(CnxTcp, MissingUserNameAndConnectFailures)
{
   for (bool proxy : { false, true }) {
      CnxAuthParams *p = CnxUtil_NewAuthParams("127.0.0.1", 1, nullptr, nullptr, "/vm/a.cfg",
                                               nullptr);
      if (proxy) {
         CnxUtil_SetProxy(p, "127.0.0.1", 1, nullptr);
      }
      CnxConnection *cnx = Cnx_NewConnection();
      EXPECT_FALSE(Cnx_Connect(p, cnx));
      EXPECT_EQ(Cnx_GetErrorCode(cnx), 3);
      EXPECT_STREQ(Cnx_GetErrorMessage(cnx), "Must specify username and password");
      Cnx_FreeConnection(cnx);
      CnxUtil_FreeAuthParams(p);
   }
   // A port where nobody listens, and a name that does not resolve.
   int port = 0;
   {
      int s = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a = {};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      bind(s, (sockaddr *)&a, sizeof a);
      getsockname(s, (sockaddr *)&a, &len);
      port = ntohs(a.sin_port);
      close(s);
   }
   struct {
      const char *host;
      int code;
      std::string prefix;
   } cases[] = {
      { "127.0.0.1", 2, "Cannot connect to host 127.0.0.1: " },
      { "no-such-host.invalid", 2, "Host address lookup for server no-such-host.invalid failed: " },
   };
   for (auto &c : cases) {
      CnxAuthParams *p = CnxUtil_NewAuthParams(c.host, port, "u", "p", nullptr, nullptr);
      CnxUtil_SetDaemonOnly(p);
      CnxConnection *cnx = Cnx_NewConnection();
      EXPECT_FALSE(Cnx_Connect(p, cnx));
      EXPECT_EQ(Cnx_GetErrorCode(cnx), c.code);
      EXPECT_EQ(std::string(Cnx_GetErrorMessage(cnx)).compare(0, c.prefix.size(), c.prefix), 0)
         << Cnx_GetErrorMessage(cnx);
      Cnx_FreeConnection(cnx);
      CnxUtil_FreeAuthParams(p);
   }
}

TEST_F(CnxTcp, TicketFollowedOnceOnly)
{
   for (bool second : { false, true }) {
      SCOPED_TRACE(second ? "the redirected daemon sends a ticket again" : "one ticket");
      TempDir d;
      std::string logA = d.File("logA"), logB = d.File("logB");
      TcpStandIn b(Scenario(d, logB, kBanner + " SSL",
                            { "331 password", "230 in",
                              second ? "630 Ticket def,127.0.0.1,1" : "200 Connect ok" },
                            "abc", "b.json"));
      ASSERT_GT(b.port, 0);
      TcpStandIn a(Scenario(d, logA, kBanner + " SSL",
                            { "331 password", "230 in",
                              "630 Ticket abc,elsewhere.invalid," + std::to_string(b.port) },
                            "pw", "a.json"));
      ASSERT_GT(a.port, 0);
      SSLVerifyParam v = Verify(certs->thumb);
      CnxAuthParams *p = CnxUtil_NewAuthParamsWithVerify("localhost", a.port, &v, "bob", "pw",
                                                         "/vm/a.cfg", "svc");
      CnxConnection *cnx = Cnx_NewConnection();
      EXPECT_EQ(Cnx_Connect(p, cnx), !second);
      if (second) {
         EXPECT_EQ(Cnx_GetErrorCode(cnx), 11);
         EXPECT_STREQ(Cnx_GetErrorMessage(cnx),
                      "Ticket redirection refused: a ticket was already followed");
      } else {
         EXPECT_FALSE(cnx->hasTicket);
         EXPECT_EQ(cnx->ticket, nullptr);
      }
      // The redirection keeps the verification record and the parameters' host.
      EXPECT_EQ(p->sslVerify, &v);
      EXPECT_STREQ(p->hostName, "localhost");
      EXPECT_EQ(p->port, b.port);
      Cnx_FreeConnection(cnx);
      CnxUtil_FreeAuthParams(p);
      a.Wait();
      b.Wait();
      auto sentB = SentLines(logB);
      ASSERT_GE(sentB.size(), 3u);
      EXPECT_EQ(sentB[0], "USER abc");
      EXPECT_NE(ReadFile(logB).find("DESCRAMBLED ok"), std::string::npos);
      EXPECT_EQ(sentB[2], "CONNECT /vm/a.cfg svc");
   }
}

TEST_F(CnxTcp, RedirectedDaemonWithoutTlsGetsNoPassword)
{
   // The first daemon offers TLS, the one its ticket names does not: the ticket (a
   // password) is not sent to it in clear.
   TempDir d;
   std::string logA = d.File("logA"), logB = d.File("logB");
   TcpStandIn b(Scenario(d, logB, kBanner, { "331 password", "230 in", "200 Connect ok" }, "abc",
                         "b.json"));
   TcpStandIn a(Scenario(d, logA, kBanner + " SSL",
                         { "331 password", "230 in",
                           "630 Ticket abc,elsewhere.invalid," + std::to_string(b.port) },
                         "pw", "a.json"));
   SSLVerifyParam v = Verify(certs->thumb);
   CnxAuthParams *p = CnxUtil_NewAuthParamsWithVerify("localhost", a.port, &v, "bob", "pw",
                                                      "/vm/a.cfg", "svc");
   CnxConnection *cnx = Cnx_NewConnection();
   EXPECT_FALSE(Cnx_Connect(p, cnx));
   EXPECT_EQ(Cnx_GetErrorCode(cnx), 4);
   EXPECT_FALSE(Cnx_GetSSL(cnx));
   Cnx_FreeConnection(cnx);
   CnxUtil_FreeAuthParams(p);
   a.Wait();
   b.Wait();
   EXPECT_TRUE(SentLines(logB).empty());
}

TEST_F(CnxTcp, ThroughTheProxy)
{
   // Through the tunnel, the certificate is checked against the daemon's name
   // ("localhost", the certificate's), not the proxy's ("127.0.0.1").
   TempDir d;
   std::string log = d.File("log");
   TcpStandIn standIn(Scenario(d, log, kBanner + " SSL",
                               { "331 password", "230 in", "200 Connect ok" }, "pw"));
   Proxy proxy("ok", d.File("proxy.log"));
   ASSERT_GT(proxy.port, 0);
   CnxAuthParams *p = CnxUtil_NewAuthParams("localhost", standIn.port, "bob", "pw",
                                            "/vm/a.cfg", "svc");
   CnxUtil_SetProxy(p, "127.0.0.1", proxy.port, "example.org, other.test");
   CnxConnection *cnx = Cnx_NewConnection();
   EXPECT_TRUE(Cnx_Connect(p, cnx)) << Cnx_GetErrorMessage(cnx);
   Cnx_FreeConnection(cnx);
   CnxUtil_FreeAuthParams(p);
   standIn.Wait();
   EXPECT_EQ(ReadFile(d.File("proxy.log")), "CONNECT localhost:" + std::to_string(standIn.port) +
                                               " HTTP/1.1\r\nHost: localhost\r\n\r\n");
   EXPECT_TRUE(Has(SentLines(log), "CONNECT /vm/a.cfg svc"));
}

TEST_F(CnxTcp, ProxyFailures)
{
   struct {
      const char *mode;
      int code;
      std::string message;   // %d: the proxy's port
   } cases[] = {
      { "407", 14, "Failed to connect to proxy 127.0.0.1:%d.  Error 407: Proxy Authentication "
                   "Required." },
      { "malformed", 14, "Invalid data read while getting status code." },
      { "silent", 10, "Timed out reading from zorvik-rivur socket" },
   };
   for (auto &c : cases) {
      SCOPED_TRACE(c.mode);
      TempDir d;
      Proxy proxy(c.mode, d.File("proxy.log"));
      ASSERT_GT(proxy.port, 0);
      CnxSetIOTimeout(std::string(c.mode) == "silent" ? 300 : 120 * 1000);
      CnxAuthParams *p = CnxUtil_NewAuthParams("localhost", 9, "bob", "pw", nullptr, nullptr);
      CnxUtil_SetProxy(p, "127.0.0.1", proxy.port, nullptr);
      CnxConnection *cnx = Cnx_NewConnection();
      EXPECT_FALSE(Cnx_Connect(p, cnx));
      EXPECT_EQ(Cnx_GetErrorCode(cnx), c.code);
      char want[256];
      snprintf(want, sizeof want, c.message.c_str(), proxy.port);
      EXPECT_STREQ(Cnx_GetErrorMessage(cnx), want);
      EXPECT_EQ(cnx->sock, -1);
      Cnx_FreeConnection(cnx);
      CnxUtil_FreeAuthParams(p);
   }
   // Settings missing.
   for (int which = 0; which < 2; which++) {
      CnxAuthParams *p = CnxUtil_NewAuthParams("localhost", 9, "bob", "pw", nullptr, nullptr);
      CnxUtil_SetProxy(p, which == 0 ? nullptr : "127.0.0.1", which == 0 ? 8080 : 0, nullptr);
      CnxConnection *cnx = Cnx_NewConnection();
      EXPECT_FALSE(Cnx_Connect(p, cnx));
      EXPECT_EQ(Cnx_GetErrorCode(cnx), 14);
      EXPECT_STREQ(Cnx_GetErrorMessage(cnx), which == 0 ? "Proxy host not specified."
                                                        : "Proxy port not specified.");
      Cnx_FreeConnection(cnx);
      CnxUtil_FreeAuthParams(p);
   }
}

TEST_F(CnxTcp, BypassedProxyAndSilentDaemon)
{
   TempDir d;
   std::string log = d.File("log");
   TcpStandIn standIn(Scenario(d, log, kBanner, {}, "pw"));
   CnxAuthParams *p = CnxUtil_NewAuthParams("LocalHost", standIn.port, nullptr, nullptr,
                                            nullptr, nullptr);
   CnxUtil_SetDaemonOnly(p);
   // The proxy is not there at all: only the bypass makes this work.
   CnxUtil_SetProxy(p, "127.0.0.1", 1, "example.org ,   , HOST ");
   CnxConnection *cnx = Cnx_NewConnection();
   EXPECT_TRUE(Cnx_Connect(p, cnx)) << Cnx_GetErrorMessage(cnx);
   Cnx_FreeConnection(cnx);
   CnxUtil_FreeAuthParams(p);

   // A daemon that never sends its banner: the reply read ends with code 10.
   WriteFile(d.File("silent.json"), "{\"raw_banner\":\"\"}");
   TcpStandIn silent(d.File("silent.json"));
   CnxSetIOTimeout(300);
   p = CnxUtil_NewAuthParams("127.0.0.1", silent.port, nullptr, nullptr, nullptr, nullptr);
   CnxUtil_SetDaemonOnly(p);
   cnx = Cnx_NewConnection();
   EXPECT_FALSE(Cnx_Connect(p, cnx));
   EXPECT_EQ(Cnx_GetErrorCode(cnx), 10);
   EXPECT_STREQ(Cnx_GetErrorMessage(cnx), "Timed out reading from zorvik-rivur socket");
   Cnx_FreeConnection(cnx);
   CnxUtil_FreeAuthParams(p);
}

TEST(CnxProxyParsing, BypassList)
{
   const char *list = "example.org,  .Corp.Test  ,   ,other";
   struct {
      const char *host;
      bool bypassed;
   } cases[] = {
      { "www.example.org", true }, { "EXAMPLE.ORG", true }, { "a.corp.test", true },
      { "x.CORP.TEST", true },     { "another", true },     { "example.com", false },
      { "corp.test", false },      { "", false },           { "org", false },
   };
   for (auto &c : cases) {
      EXPECT_EQ((bool)CnxProxyBypassed(list, c.host), c.bypassed) << c.host;
   }
   EXPECT_FALSE(CnxProxyBypassed(" , ,", "host"));
   EXPECT_FALSE(CnxProxyBypassed(nullptr, "host"));
}

TEST(CnxProxyParsing, StatusLine)
{
   struct {
      const char *line;
      int rc;
      int code;
      const char *version, *reason, *message;
   } cases[] = {
      { "HTTP/1.1 200 Connection established", 0, 200, "1.1", "Connection established", nullptr },
      { "HTTP/1.0 407 Proxy Authentication Required\r\n", 0, 407, "1.0",
        "Proxy Authentication Required", nullptr },
      { "HTTP/1.1 200 ", 0, 200, "1.1", "", nullptr },
      { "FTP/1.1 200 x", 1, 0, nullptr, nullptr, "Response status line did not begin with 'HTTP/'." },
      { "HTTP/1.1", 1, 0, nullptr, nullptr,
        "Premature end of status line while getting version number." },
      { "HTTP/1.1 200", 1, 0, nullptr, nullptr,
        "Premature end of status line while getting status code." },
      { "HTTP/1.1 2x0 Odd", 1, 0, nullptr, nullptr, "Invalid data read while getting status code." },
      { "HTTP/1.1 2000 Odd", 1, 0, nullptr, nullptr, "Invalid data read while getting status code." },
   };
   for (auto &c : cases) {
      char *version = nullptr, *reason = nullptr, *message = nullptr;
      int code = 0;
      EXPECT_EQ(CnxParseHTTPStatusLine(c.line, &version, &code, &reason, &message) != 0,
                c.rc != 0) << c.line;
      if (c.rc == 0) {
         EXPECT_EQ(code, c.code);
         EXPECT_STREQ(version, c.version);
         EXPECT_STREQ(reason, c.reason);
      } else {
         EXPECT_STREQ(message, c.message);
      }
      free(version);
      free(reason);
      free(message);
   }
}

} // namespace

namespace {

TEST_F(CnxTcp, Ipv6Loopback)
{
   TempDir d;
   WriteFile(d.File("s.json"), "{\"banner\":" + J(kBanner) + ",\"then\":\"close\"}");
   PortProcess standIn({ StandInPath(), "--tcp6", "--scenario", d.File("s.json") });
   if (standIn.port <= 0) {
      GTEST_SKIP() << "no IPv6 loopback here";
   }
   CnxAuthParams *p = CnxUtil_NewAuthParams("::1", standIn.port, nullptr, nullptr, nullptr,
                                            nullptr);
   CnxUtil_SetDaemonOnly(p);
   CnxConnection *cnx = Cnx_NewConnection();
   EXPECT_TRUE(Cnx_Connect(p, cnx)) << Cnx_GetErrorMessage(cnx);
   EXPECT_STREQ(Cnx_GetHostName(cnx), "::1");
   Cnx_FreeConnection(cnx);
   CnxUtil_FreeAuthParams(p);
}

} // namespace

namespace {

TEST_F(CnxTcp, ConnectAndWrapInANewTlsSession)
{
   // The daemon's session ends with the conversation; the far end serves a new one on
   // the same connection, which the connect-and-wrap form verifies and returns.
   TempDir d;
   std::string log = d.File("log");
   std::string path = Scenario(d, log, kBanner + " SSL",
                               { "331 password", "230 in", "200 Connect ok" }, "pw");
   std::string sc = ReadFile(path);
   sc.insert(sc.size() - 1, ",\"rewrap\":true");
   WriteFile(path, sc);
   TcpStandIn standIn(path);
   SSLVerifyParam v = Verify(certs->thumb);
   SSLSock s = nullptr;
   ASSERT_EQ(CnxUtil_ConnectToService("localhost", standIn.port, &v, "bob", "pw", "/vm/a.cfg",
                                      "svc", &s), 0)
      << ReadFile(log);
   ASSERT_NE(s, nullptr);
   ASSERT_EQ(SSL_SocketWrite(s, "ping\r\n", 6), 6);
   std::string got;
   for (int i = 0; i < 200 && got.size() < 6; i++) {
      char buf[16];
      TimedIO_WaitReadable(SSL_GetFd(s), 100);
      ssize_t n = SSL_SocketRead(s, buf, sizeof buf);
      if (n > 0) {
         got.append(buf, n);
      }
   }
   EXPECT_EQ(got, "ping\r\n");
   SSL_CloseSocket(s);
   standIn.Wait();
   EXPECT_NE(ReadFile(log).find("TLS again"), std::string::npos);
   // The daemon's session ends quietly: nothing of it comes before the new handshake.
   EXPECT_NE(ReadFile(log).find("old session ended with nothing"), std::string::npos)
      << ReadFile(log);
   // The output pointer is required.
   EXPECT_EQ(CnxUtil_ConnectToService("localhost", 1, &v, "bob", "pw", nullptr, nullptr,
                                      nullptr), 3);
}

} // namespace

// A connect held by a peer that stops answering ends as soon as another thread cancels
// it, long before the reply time-out: a daemon silent after its banner's TLS offer, one
// that never sends a banner, and one that takes the login inside TLS and never replies.
TEST_F(CnxTcp, ACancelEndsAStalledConnectAtOnce)
{
   const struct {
      const char *name;
      std::string scenario;
      const char *reached;   // the stand-in's note once the client waits on it
   } cases[] = {
      { "no TLS answer", "{\"banner\":" + J(kBanner + " SSL") + "}", "ARGV" },
      { "no banner", "{\"raw_banner\":\"\"}", "ARGV" },
      { "no reply to the login", "", "TLS up" },
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      TempDir d;
      std::string log = d.File("log");
      std::string path = d.File("s.json");
      if (c.scenario.empty()) {
         path = Scenario(d, log, kBanner + " SSL", {}, "pw");
      } else {
         std::string sc = c.scenario;
         sc.insert(1, "\"log\":" + J(log) + ",");
         WriteFile(path, sc);
      }
      TcpStandIn standIn(path);
      CnxAuthParams *p = CnxUtil_NewAuthParams("127.0.0.1", standIn.port, "user", "pw",
                                               nullptr, "ze-zad");
      SSLVerifyParam v = Verify(certs->thumb);
      p->sslVerify = &v;
      CnxCancel *cancel = Cnx_NewCancel();
      ASSERT_NE(cancel, nullptr);
      p->cancel = cancel;
      CnxConnection *cnx = Cnx_NewConnection();
      std::promise<bool> result;
      std::future<bool> done = result.get_future();
      std::thread worker([&] { result.set_value(Cnx_Connect(p, cnx)); });
      bool reached = false;
      for (int i = 0; i < 2000 && !reached; i++) {
         reached = ReadFile(log).find(c.reached) != std::string::npos;
         if (!reached) {
            usleep(10 * 1000);
         }
      }
      EXPECT_TRUE(reached) << ReadFile(log);
      EXPECT_EQ(done.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
      Cnx_Cancel(cancel);
      // The reply time-out is 120 s: an end well before it is the cancel's.
      bool ended = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
      EXPECT_TRUE(ended);
      if (!ended) {
         CnxSetIOTimeout(1);
      }
      worker.join();
      EXPECT_FALSE(done.get());
      EXPECT_TRUE(Cnx_IsCancelled(cancel));
      // Entering a socket after the cancel shuts it down at once.
      int pair[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
      EXPECT_FALSE(Cnx_CancelWatch(cancel, pair[0]));
      char b;
      EXPECT_EQ(read(pair[1], &b, 1), 0);
      close(pair[0]);
      close(pair[1]);
      Cnx_FreeConnection(cnx);
      CnxUtil_FreeAuthParams(p);
      Cnx_FreeCancel(cancel);
   }

   // Once the connect is over, its sockets are the caller's: a cancel reaches none.
   CnxCancel *cancel = Cnx_NewCancel();
   int pair[2];
   ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
   EXPECT_TRUE(Cnx_CancelWatch(cancel, pair[0]));
   Cnx_CancelForget(cancel);
   Cnx_Cancel(cancel);
   EXPECT_EQ(write(pair[0], "x", 1), 1);
   char b;
   EXPECT_EQ(read(pair[1], &b, 1), 1);
   close(pair[0]);
   close(pair[1]);
   Cnx_FreeCancel(cancel);
}

// A VM whose path cannot fit the daemon's command line is refused before any peer is
// reached, with a sentence that says why (and does not hold the path).
TEST_F(CnxTcp, AVMPathLongerThanALineIsRefusedUpFront)
{
   std::string path = "/vm/" + std::string(1100, 'p') + ".kyrn";
   CnxAuthParams *p = CnxUtil_NewAuthParams("127.0.0.1", 1, "user", "pw", path.c_str(),
                                            "kyrn-vmdb");
   CnxConnection *cnx = Cnx_NewConnection();
   EXPECT_FALSE(Cnx_Connect(p, cnx));
   EXPECT_EQ(Cnx_GetErrorCode(cnx), CNXERR_BADPARAMS);
   std::string m = Cnx_GetErrorMessage(cnx) != nullptr ? Cnx_GetErrorMessage(cnx) : "";
   EXPECT_EQ(m.rfind("The path of the virtual machine is too long", 0), 0u) << m;
   EXPECT_EQ(m.find("pppp"), std::string::npos) << m;
   Cnx_FreeConnection(cnx);
   CnxUtil_FreeAuthParams(p);

   // One that fits goes on to the network (here: nobody listens).
   path = "/vm/" + std::string(900, 'p') + ".kyrn";
   p = CnxUtil_NewAuthParams("127.0.0.1", 1, "user", "pw", path.c_str(), "kyrn-vmdb");
   cnx = Cnx_NewConnection();
   EXPECT_FALSE(Cnx_Connect(p, cnx));
   EXPECT_EQ(Cnx_GetErrorCode(cnx), CNXERR_NETWORK);
   Cnx_FreeConnection(cnx);
   CnxUtil_FreeAuthParams(p);
}
