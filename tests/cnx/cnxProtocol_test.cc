// The client side of the daemon's line protocol against the stand-in daemon, started by
// the library itself as the local daemon (socket pair on its standard input and output):
// banners, reply framing and its failures, the login, each connectee's replies, the
// argument-carrying command's length limit, tickets, the VM start, and the refusal of
// line breaks before anything is sent.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "cnxTestUtil.h"
#include "hostinfo.h"
#include "preference.h"

using namespace cnxtest;

namespace {

const std::string kBanner = "220 Zorvik Authentication Daemon Version 1.10";

enum Kind { DAEMON, VM, VM_NOSTART, SERVER, KELPA, PROXY };

struct Conversation {
   TempDir dir;
   std::string log = dir.File("log");

   // Writes the scenario and makes the stand-in the daemon of local connections.
   void Use(const std::string &bannerJson, const std::vector<std::string> &rawReplies,
            const std::string &extra = "")
   {
      std::string steps;
      for (auto &r : rawReplies) {
         steps += std::string(steps.empty() ? "" : ",") + "{\"raw_reply\":" + J(r) + "}";
      }
      std::string sc = "{\"log\":" + J(log) + "," + bannerJson + ",\"steps\":[" + steps + "]" +
                       extra + "}";
      WriteFile(dir.File("scenario.json"), sc);
      UseSpawnedStandIn(dir.File("scenario.json"));
   }
};

CnxAuthParams *
Params(Kind kind, const char *user = nullptr, const char *password = nullptr)
{
   CnxAuthParams *p = CnxUtil_NewAuthParams(nullptr, 0, user, password,
                                            kind == SERVER || kind == KELPA ? nullptr
                                                                            : "/vm/a.cfg",
                                            kind == SERVER ? nullptr : "svc");
   switch (kind) {
   case DAEMON:
      CnxUtil_SetDaemonOnly(p);
      break;
   case VM_NOSTART:
      p->startVM = FALSE;
      break;
   case KELPA:
      CnxUtil_SetKelpa(p, "agent");
      break;
   case PROXY:
      CnxUtil_FreeAuthParams(p);
      p = CnxUtil_NewProxyParams(nullptr, 0, nullptr, "svc");
      CnxUtil_SetProxyService(p, "svc", "sess-1");
      break;
   default:
      break;
   }
   return p;
}

class CnxProtocol : public testing::Test {
protected:
   void SetUp() override
   {
      signal(SIGPIPE, SIG_IGN);
      StartCapture();
   }
};

struct Case {
   const char *name;
   Kind kind;
   std::string banner;                 // "banner" or "raw_banner" JSON member
   std::vector<std::string> replies;   // raw bytes, one per line the client sends
   bool ok;
   int code;
   std::string message;                // exact text of the error ("" for none)
   std::string extra = "";             // more scenario members
};

std::string
B(const std::string &text)
{
   return "\"banner\":" + J(text);
}

std::string
RawB(const std::string &bytes)
{
   return "\"raw_banner\":" + J(bytes);
}

TEST_F(CnxProtocol, RepliesToCodesAndTexts)
{
   std::string longText1021(1021 - 4, 'x');
   std::string longText1022(1022 - 4, 'x');
   std::string part(500, 'p');
   std::vector<Case> cases = {
      // Banners.
      { "version 1.0", DAEMON, B("220 Zorvik Authentication Daemon Version 1.0"), {}, true, 0, "" },
      { "version 1.10", DAEMON, B(kBanner), {}, true, 0, "" },
      { "version 1.11", DAEMON, B("220 Zorvik Authentication Daemon Version 1.11"), {}, false, 6,
        "zorvik-rivur version (1.11) does not match that of client (1.10)" },
      { "version 2.0", DAEMON, B("220 Zorvik Authentication Daemon Version 2.0"), {}, false, 6,
        "zorvik-rivur version (2.0) does not match that of client (1.10)" },
      { "foreign greeting", DAEMON, B("220 Other Thing Daemon Version 1.0"), {}, false, 6,
        "zorvik-rivur version (1.0) does not match that of client (1.10)" },
      { "no version at all", DAEMON, B("220 hello"), {}, false, 6,
        "zorvik-rivur version () does not match that of client (1.10)" },
      // Framing.
      { "bare LF", DAEMON, RawB(kBanner + "\n"), {}, false, 12, "Malformed response from server" },
      { "bare LF as the first byte", DAEMON, RawB("\n"), {}, false, 12,
        "Malformed response from server" },
      { "three characters", DAEMON, RawB("220\r\n"), {}, false, 12,
        "Badly formed response from zorvik-rivur: '220'" },
      { "code not followed by blank or hyphen", DAEMON, RawB("220x Zorvik\r\n"), {}, false, 12,
        "Badly formed response from zorvik-rivur: '220x Zorvik'" },
      { "no code", DAEMON, RawB("Zorvik here\r\n"), {}, false, 12,
        "Badly formed response from zorvik-rivur: 'Zorvik here'" },
      { "closed before the banner", DAEMON, RawB(""), {}, false, 10,
        "Connection terminated by server", ",\"then\":\"close\"" },
      { "line of 1021 characters", VM, B(kBanner), { "550 " + longText1021 + "\r\n" }, false, 4,
        longText1021 },
      { "line of 1022 characters", VM, B(kBanner), { "550 " + longText1022 + "\r\n" }, false, 12,
        "Buffer overrun while reading from network connection" },
      { "continuation lines", VM, B(kBanner), { "550-first\r\n    second\r\n550 last\r\n" }, false,
        4, "first\nsecond\nlast" },
      { "mismatched codes", VM, B(kBanner), { "550-first\r\n551 last\r\n" }, false, 12,
        "Error code mismatch in multi-line zorvik-rivur response. First line error code 550, "
        "next line 551." },
      { "badly formed continuation", VM, B(kBanner), { "550-first\r\n  x\r\n" }, false, 12,
        "Badly formed response from zorvik-rivur: '  x'" },
      { "buffer full: later lines discarded", VM, B(kBanner),
        { "550-" + part + "\r\n550-" + part + "\r\n550-" + part + "\r\n550 end\r\n" }, false, 4,
        part + "\n" + part + "\n" },
      // The VM connectee's replies.
      { "VM 200 Connect", VM, B(kBanner), { "200 Connect ok\r\n" }, true, 0, "" },
      { "VM 200 other", VM, B(kBanner), { "200 Fine\r\n" }, false, 11, "200 Fine" },
      { "VM 511", VM, B(kBanner), { "511 no such service\r\n" }, false, 11, "no such service" },
      { "VM 513", VM, B(kBanner), { "513 hand-off failed\r\n" }, false, 15, "hand-off failed" },
      { "VM 550", VM, B(kBanner), { "550 denied\r\n" }, false, 4, "denied" },
      { "VM 551", VM, B(kBanner), { "551 not running\r\n" }, false, 9, "not running" },
      { "VM 552", VM, B(kBanner), { "552 busy\r\n" }, false, 13,
        "Check to see if it is running in a Local Console." },
      { "VM 553", VM, B(kBanner), { "553 x\r\n" }, false, 9,
        "Virtual machine config file does not exist." },
      { "VM 630 not a ticket", VM, B(kBanner), { "630 Other\r\n" }, false, 11, "630 Other" },
      { "VM other code", VM, B(kBanner), { "421 later\r\n" }, false, 11, "later" },
      // A ticket from a local daemon is not followed.
      { "VM ticket on a local connection", VM, B(kBanner),
        { "630 Ticket abc,127.0.0.1,902\r\n" }, false, 11,
        "Ticket redirection refused on a local connection" },
      { "VM ticket without its second comma", VM, B(kBanner), { "630 Ticket abc,host\r\n" },
        false, 11, "630 Ticket abc,host" },
      { "VM ticket port overflows", VM, B(kBanner), { "630 Ticket abc,h,4294967296\r\n" },
        false, 11, "630 Ticket abc,h,4294967296" },
      // Server, agent and proxy connectees.
      { "server 200 Connect", SERVER, B(kBanner), { "200 Connect ok\r\n" }, true, 0, "" },
      { "server 200 other", SERVER, B(kBanner), { "200 Connected\r\n" }, false, 11,
        "200 Connected" },
      { "server 550", SERVER, B(kBanner), { "550-no\r\n550 way\r\n" }, false, 4,
        "550-no\n550 way" },
      { "server other", SERVER, B(kBanner), { "500 what\r\n" }, false, 11, "500 what" },
      { "agent 500", KELPA, B(kBanner), { "500 unknown command\r\n" }, false, 6,
        "500 unknown command" },
      { "agent 550", KELPA, B(kBanner), { "550 no\r\n" }, false, 4, "550 no" },
      { "agent 200 Connect", KELPA, B(kBanner), { "200 Connect ok\r\n" }, true, 0, "" },
      { "proxy 200 whatever", PROXY, B(kBanner), { "", "200 anything\r\n" }, true, 0, "" },
      { "proxy other", PROXY, B(kBanner), { "", "550 no\r\n" }, false, 11, "550 no" },
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      ProgramLogCapture().Clear();
      Conversation conv;
      conv.Use(c.banner, c.replies, c.extra);
      CnxAuthParams *p = Params(c.kind);
      CnxConnection *cnx = Cnx_NewConnection();
      EXPECT_EQ(Cnx_Connect(p, cnx), c.ok);
      EXPECT_EQ(Cnx_GetErrorCode(cnx), c.code);
      const char *msg = Cnx_GetErrorMessage(cnx);
      EXPECT_EQ(msg != nullptr ? msg : "", c.message);
      // Every failure closes the daemon socket; a success leaves only the result.
      EXPECT_EQ(cnx->sock, -1);
      EXPECT_EQ(cnx->fd != -1, c.ok);
      EXPECT_EQ(cnx->sslSocket, nullptr);
      if (std::string(c.name) == "buffer full: later lines discarded") {
         EXPECT_EQ(CapturedCount("Buffer full, discarding the rest of the data"), 1);
         EXPECT_EQ(CapturedCount("buffer: "), 1);
         EXPECT_EQ(CapturedCount("discarded: "), 1);   // "550 end"
      }
      Cnx_FreeConnection(cnx);
      CnxUtil_FreeAuthParams(p);
   }
}

TEST_F(CnxProtocol, LoginReplies)
{
   struct {
      const char *name;
      std::vector<std::string> replies;
      bool ok;
      int code;
      std::string message;
      std::vector<std::string> sentPrefixes;
   } cases[] = {
      { "331 then 230", { "331 password\r\n", "230 in\r\n", "200 Connect ok\r\n" }, true, 0, "",
        { "USER bob", "XPAS ", "CONNECT /vm/a.cfg svc" } },
      { "230 at once", { "230 in\r\n", "200 Connect ok\r\n" }, true, 0, "",
        { "USER bob", "CONNECT /vm/a.cfg svc" } },
      { "530 to USER", { "530 no\r\n" }, false, 4, "Login (username/password) incorrect",
        { "USER bob" } },
      { "530 to XPAS", { "331 password\r\n", "530 no\r\n" }, false, 4,
        "Login (username/password) incorrect", { "USER bob", "XPAS " } },
      { "other code", { "421 busy\r\n" }, false, 11, "421 busy", { "USER bob" } },
   };
   for (auto &c : cases) {
      SCOPED_TRACE(c.name);
      Conversation conv;
      std::string steps;
      for (size_t i = 0; i < c.replies.size(); i++) {
         steps += std::string(i ? "," : "") + "{\"raw_reply\":" + J(c.replies[i]) +
                  (i == 1 && c.sentPrefixes.size() > 1 && c.sentPrefixes[1] == "XPAS "
                      ? ",\"descramble\":true" : "") + "}";
      }
      WriteFile(conv.dir.File("s.json"), "{\"log\":" + J(conv.log) + "," + B(kBanner) +
                                            ",\"password\":\"s3cr\\u00e9t pw\",\"steps\":[" +
                                            steps + "]}");
      UseSpawnedStandIn(conv.dir.File("s.json"));
      CnxAuthParams *p = Params(VM, "bob", "s3cr\xe9t pw");
      CnxConnection *cnx = Cnx_NewConnection();
      EXPECT_EQ(Cnx_Connect(p, cnx), c.ok);
      EXPECT_EQ(Cnx_GetErrorCode(cnx), c.code);
      const char *msg = Cnx_GetErrorMessage(cnx);
      EXPECT_EQ(msg != nullptr ? msg : "", c.message);
      Cnx_FreeConnection(cnx);   // lets the stand-in finish its log
      CnxUtil_FreeAuthParams(p);
      // The stand-in logs each line before it answers, so the log is complete here.
      std::vector<std::string> sent = SentLines(conv.log);
      ASSERT_EQ(sent.size(), c.sentPrefixes.size());
      for (size_t i = 0; i < sent.size(); i++) {
         EXPECT_EQ(sent[i].compare(0, c.sentPrefixes[i].size(), c.sentPrefixes[i]), 0) << sent[i];
      }
      std::string all = ReadFile(conv.log);
      if (c.sentPrefixes.size() > 1 && c.sentPrefixes[1] == "XPAS ") {
         EXPECT_NE(all.find("DESCRAMBLED ok"), std::string::npos);
      }
      EXPECT_EQ(all.find("s3cr"), std::string::npos) << "the password went out in clear";
   }
}

TEST_F(CnxProtocol, SpawnOptionsAndDescriptors)
{
   struct {
      const char *name;
      Kind kind;
      const char *user;
      std::string argv;
      std::vector<std::string> replies;
   } cases[] = {
      { "no user name", VM, nullptr, "-n -p", { "200 Connect ok\r\n" } },
      { "a user name", VM, "bob", "-p", { "230 in\r\n", "200 Connect ok\r\n" } },
      { "proxy connectee", PROXY, nullptr, "-p", { "", "200 ok\r\n" } },
   };
   for (auto &c : cases) {
      SCOPED_TRACE(c.name);
      Conversation conv;
      conv.Use(B(kBanner), c.replies, ",\"then\":\"echo\"");
      CnxAuthParams *p = Params(c.kind, c.user, "pw");
      CnxConnection *cnx = Cnx_NewConnection();
      ASSERT_TRUE(Cnx_Connect(p, cnx)) << Cnx_GetErrorMessage(cnx);
      // The result descriptor is the conversation itself, now talking to the connectee.
      int fd = Cnx_GetFd(cnx, TRUE);
      ASSERT_GE(fd, 0);
      EXPECT_EQ(cnx->fd, -1);
      ASSERT_EQ(write(fd, "ping\r\n", 6), 6);
      char buf[16];
      int got = 0;
      ASSERT_TRUE(TimedIO_ReadAll(fd, buf, 6, &got, 10000));
      EXPECT_EQ(std::string(buf, 6), "ping\r\n");
      Cnx_FreeConnection(cnx);
      // Taken: freeing the record left it open.
      EXPECT_NE(fcntl(fd, F_GETFD), -1);
      close(fd);
      CnxUtil_FreeAuthParams(p);
      auto lines = LogLines(conv.log);
      ASSERT_GE(lines.size(), 2u);
      EXPECT_EQ(lines[0], "ARGV " + c.argv);
      EXPECT_EQ(lines[1], "FD2 /dev/null");
   }
}

TEST_F(CnxProtocol, ArgumentCommandLengthLimit)
{
   // "CONNECT_ARGV " + "a%20b " + path + " " + "svc" + " " is exactly n characters.
   const char *argv[] = { "a b", nullptr };
   for (size_t n : { (size_t)1021, (size_t)1022 }) {
      SCOPED_TRACE(n);
      size_t fixed = strlen("CONNECT_ARGV ") + strlen("a%20b ") + 1 + strlen("svc") + 1;
      std::string path = "/" + std::string(n - fixed - 1, 'v');
      Conversation conv;
      conv.Use(B(kBanner + " KYRNARGS supported"), { "200 Connect ok\r\n" });
      CnxAuthParams *p = CnxUtil_NewAuthParams(nullptr, 0, nullptr, nullptr, path.c_str(), "svc");
      ASSERT_TRUE(CnxUtil_SetArgs(p, argv));
      CnxConnection *cnx = Cnx_NewConnection();
      bool ok = Cnx_Connect(p, cnx);
      EXPECT_EQ(ok, n == 1021);
      EXPECT_EQ(Cnx_GetErrorCode(cnx), n == 1021 ? 0 : 3);
      EXPECT_TRUE(cnx->argsSupported || !ok);
      Cnx_FreeConnection(cnx);
      CnxUtil_FreeAuthParams(p);
      auto sent = SentLines(conv.log);
      if (n == 1021) {
         ASSERT_EQ(sent.size(), 1u);
         EXPECT_EQ(sent[0].size(), 1021u);
         EXPECT_EQ(sent[0], "CONNECT_ARGV a%20b " + path + " svc ");
      } else {
         EXPECT_TRUE(sent.empty());
      }
   }
}

TEST_F(CnxProtocol, LineBreaksAreRefusedBeforeAnythingIsSent)
{
   struct {
      const char *name;
      const char *user, *password, *path, *service, *session;
   } cases[] = {
      { "path", nullptr, nullptr, "/vm/a\r\nSTART /other.cfg", "svc", nullptr },
      { "service", nullptr, nullptr, "/vm/a.cfg", "svc\nGLOBAL x", nullptr },
      { "user", "bob\r\nPASS x", "pw", "/vm/a.cfg", "svc", nullptr },
      { "password", "bob", "pw\nX", "/vm/a.cfg", "svc", nullptr },
      { "session", nullptr, nullptr, nullptr, "svc", "s\r\nPROXY other" },
   };
   for (auto &c : cases) {
      SCOPED_TRACE(c.name);
      Conversation conv;
      conv.Use(B(kBanner), { "230 in\r\n", "200 Connect ok\r\n" });
      CnxAuthParams *p;
      if (c.session != nullptr) {
         p = CnxUtil_NewProxyParams(nullptr, 0, nullptr, c.service);
         CnxUtil_SetProxyService(p, c.service, c.session);
      } else {
         p = CnxUtil_NewAuthParams(nullptr, 0, c.user, c.password, c.path, c.service);
      }
      CnxConnection *cnx = Cnx_NewConnection();
      EXPECT_FALSE(Cnx_Connect(p, cnx));
      EXPECT_EQ(Cnx_GetErrorCode(cnx), 3);
      EXPECT_FALSE(Cnx_StartVM(p, TRUE, cnx));
      EXPECT_EQ(Cnx_GetErrorCode(cnx), 3);
      Cnx_FreeConnection(cnx);
      CnxUtil_FreeAuthParams(p);
      // No daemon was even started.
      struct stat st;
      EXPECT_NE(stat(conv.log.c_str(), &st), 0);
   }
}

TEST_F(CnxProtocol, StartNowAndDeferred)
{
   struct {
      const char *name;
      bool wait;
      std::string reply;
      bool ok;
      int code;
   } cases[] = {
      { "waiting, 200 Start", true, "200 Start ok\r\n", true, 0 },
      { "waiting, 200 other", true, "200 Started\r\n", false, 11 },
      { "deferred, 552", false, "552 console\r\n", false, 13 },
      { "deferred, 200 Start", false, "200 Start ok\r\n", true, 0 },
      { "deferred, 551", false, "551 gone\r\n", false, 9 },
   };
   for (auto &c : cases) {
      SCOPED_TRACE(c.name);
      Conversation conv;
      conv.Use(B(kBanner), { c.reply });
      CnxAuthParams *p = Params(VM);
      p->debugVM = TRUE;
      CnxConnection *cnx = Cnx_NewConnection();
      bool ok = Cnx_StartVM(p, c.wait, cnx);
      if (!c.wait) {
         ASSERT_TRUE(ok);
         ASSERT_NE(cnx->pending, nullptr);
         ASSERT_TRUE(TimedIO_WaitReadable(cnx->sock, 10000));
         EXPECT_TRUE(Cnx_SocketReadable(cnx));
         ok = Cnx_Continue(cnx, nullptr);
      }
      EXPECT_EQ(ok, c.ok);
      EXPECT_EQ(Cnx_GetErrorCode(cnx), c.code);
      Cnx_FreeConnection(cnx);
      CnxUtil_FreeAuthParams(p);
      auto sent = SentLines(conv.log);
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0], "STARTDEBUG /vm/a.cfg");
   }
   // Over TCP nothing is opened.
   CnxAuthParams *p = CnxUtil_NewAuthParams("127.0.0.1", 1, "u", "p", "/vm/a.cfg", nullptr);
   CnxConnection *cnx = Cnx_NewConnection();
   EXPECT_FALSE(Cnx_StartVM(p, TRUE, cnx));
   EXPECT_EQ(Cnx_GetErrorCode(cnx), 4);
   EXPECT_STREQ(Cnx_GetErrorMessage(cnx), "Starting a VM on remote machine is not supported");
   EXPECT_EQ(cnx->sock, -1);
   Cnx_FreeConnection(cnx);
   CnxUtil_FreeAuthParams(p);
}

TEST_F(CnxProtocol, BannerFlagsAndRawConnectees)
{
   Conversation conv;
   conv.Use(B(kBanner + " ServerDaemonProtocol:SOAP MKSDisplayProtocol:VNC IPC "), {});
   CnxAuthParams *p = Params(DAEMON);
   CnxConnection *cnx = Cnx_NewConnection();
   Bool soap = FALSE;
   ASSERT_TRUE(Cnx_ProbeServerProtocol(p, cnx, &soap));
   EXPECT_TRUE(soap);
   EXPECT_EQ(Cnx_GetDisplayProtocols(cnx), 3);
   EXPECT_FALSE(cnx->argsSupported);
   Cnx_FreeConnection(cnx);
   CnxUtil_FreeAuthParams(p);

   // A raw local connectee ends as soon as the transport is up: nothing is read.
   Conversation raw;
   raw.Use(RawB(""), {}, ",\"then\":\"echo\"");
   p = CnxUtil_AllocAuthParams();
   CnxUtil_SetLocalRaw(p, "mine");
   cnx = Cnx_NewConnection();
   ASSERT_TRUE(Cnx_Connect(p, cnx));
   EXPECT_GE(cnx->fd, 0);
   EXPECT_EQ(cnx->sock, -1);
   Cnx_FreeConnection(cnx);
   CnxUtil_FreeAuthParams(p);
}

TEST_F(CnxProtocol, MissingDaemonAndDirectWithoutServer)
{
   Cnx_SetRivurPath("/nonexistent/zorvik-rivur");
   CnxResetRivurPath();
   CnxAuthParams *p = Params(VM);
   CnxConnection *cnx = Cnx_NewConnection();
   // The search ends at the fixed path, which is not there either.
   if (access("/usr/sbin/zorvik-rivur", X_OK) != 0) {
      EXPECT_FALSE(Cnx_Connect(p, cnx));
      EXPECT_EQ(Cnx_GetErrorCode(cnx), 8);
      EXPECT_STREQ(Cnx_GetErrorMessage(cnx),
                   "/usr/sbin/zorvik-rivur (zorvik-rivur) does not exist or is not executable");
      EXPECT_FALSE(Cnx_CanConnectLocally());
   }
   Cnx_FreeConnection(cnx);
   CnxUtil_FreeAuthParams(p);

   p = CnxUtil_NewDirectServerParams("svc");
   CnxUtil_SetVM(p, "/vm/a.cfg", "svc", TRUE, FALSE);
   cnx = Cnx_NewConnection();
   EXPECT_FALSE(Cnx_Connect(p, cnx));
   EXPECT_EQ(cnx->sock, -1);
   EXPECT_EQ(cnx->fd, -1);
   Cnx_FreeConnection(cnx);
   CnxUtil_FreeAuthParams(p);
}

TEST(CnxParams, ConstructorsAndSetters)
{
   CnxAuthParams *p = CnxUtil_NewAuthParams("host", 0, "u", nullptr, "/vm/a.cfg", nullptr);
   EXPECT_EQ(p->transport, CNX_TRANSPORT_TCP);
   EXPECT_EQ(p->port, 902);
   EXPECT_STREQ(p->serviceName, "kyrn-vmdb");
   EXPECT_STREQ(p->password, "");
   EXPECT_TRUE(p->scramblePassword);
   EXPECT_EQ(p->connecteeType, CONNECTEE_TYPE_VM);
   EXPECT_TRUE(p->startVM);
   CnxUtil_SetProxy(p, "proxy", 3128, "a, b");
   EXPECT_TRUE(p->useProxy);
   const char *none[] = { nullptr };
   EXPECT_FALSE(CnxUtil_SetArgs(p, none));
   EXPECT_EQ(p->argCount, 0);
   CnxUtil_FreeAuthParams(p);

   p = CnxUtil_NewAuthParams(nullptr, 0, nullptr, nullptr, nullptr, nullptr);
   EXPECT_EQ(p->transport, CNX_TRANSPORT_LOCAL);
   EXPECT_EQ(p->authType, CNX_AUTH_NONE);
   EXPECT_EQ(p->socketFamily, -1);
   EXPECT_STREQ(p->serviceName, "server-vmdb");
   CnxUtil_SetProxy(p, "proxy", 3128, nullptr);   // local: unchanged
   EXPECT_FALSE(p->useProxy);
   EXPECT_EQ(p->proxyHost, nullptr);
   CnxUtil_FreeAuthParams(p);

   p = CnxUtil_NewDirectServerParams("svc");
   CnxUtil_SetProxy(p, "proxy", 3128, nullptr);
   EXPECT_FALSE(p->useProxy);
   EXPECT_EQ(p->authType, 0);
   CnxUtil_FreeAuthParams(p);

   p = CnxUtil_NewProxyParams("h", 0, nullptr, "svc");
   EXPECT_EQ(p->authType, CNX_AUTH_NOLOGIN);
   EXPECT_EQ(p->port, 902);
   EXPECT_STREQ(p->userName, "");
   CnxUtil_FreeAuthParams(p);

   EXPECT_STREQ(Cnx_GetErrorMessage(nullptr), "NULL connection handle");
   CnxConnection *cnx = Cnx_NewConnection();
   CnxSetError(cnx, 11, "text %d", 5);
   char *m = nullptr;
   EXPECT_EQ(Cnx_GetError(cnx, &m), 11);
   EXPECT_STREQ(m, "text 5");
   free(m);
   Cnx_FreeConnection(cnx);
}

} // namespace

namespace {

// Run by SpawnUnderStrace in a child process under strace; skipped otherwise.
TEST(CnxSpawnHelper, Run)
{
   const char *scenario = getenv("CNX_SPAWN_SCENARIO");
   if (scenario == nullptr) {
      GTEST_SKIP() << "only run under strace by CnxStrace.SpawnOptions";
   }
   UseSpawnedStandIn(scenario);
   CnxAuthParams *p = Params(DAEMON);
   CnxConnection *cnx = Cnx_NewConnection();
   EXPECT_TRUE(Cnx_Connect(p, cnx));
   Cnx_FreeConnection(cnx);
   CnxUtil_FreeAuthParams(p);
}

TEST(CnxStrace, SpawnOptions)
{
   if (system("strace -V >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "strace is not installed";
   }
   TempDir d;
   WriteFile(d.File("s.json"), "{\"log\":" + J(d.File("log")) + ",\"banner\":" + J(kBanner) +
                                  ",\"then\":\"close\"}");
   char self[PATH_MAX] = "";
   ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
   std::string trace = d.File("trace");
   std::string out;
   EXPECT_TRUE(oracle::Run({ "strace", "-f", "-qq", "-e", "trace=execve", "-o", trace, self,
                             "--gtest_filter=CnxSpawnHelper.Run" },
                           &out,
                           { "CNX_SPAWN_SCENARIO=" + d.File("s.json"),
                             "ASAN_OPTIONS=detect_leaks=0" }))
      << out;
   std::string t = ReadFile(trace);
   EXPECT_NE(t.find("execve(\"" + StandInPath() + "\", [\"zorvik-rivur\", \"-n\", \"-p\"]"),
             std::string::npos)
      << t;
}

TEST(CnxPassFd, OverLongDataRefusedBeforeTheDescriptorGoes)
{
   int sv[2], p[2];
   ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
   ASSERT_EQ(pipe(p), 0);
   std::string args(1100, 'a');
   EXPECT_EQ(CnxUnix_PassFd(sv[0], p[1], nullptr, FALSE, FALSE, args.c_str()), -1);
   // Nothing at all reached the listener's side.
   EXPECT_FALSE(TimedIO_WaitReadable(sv[1], 0));
   // Just below the limit it goes through.
   char *user = Hostinfo_GetUser();
   size_t fixed = strlen(user) + 1 + strlen("local") + 1 + 1 + 1 + 1;
   free(user);
   std::string fits(1023 - fixed, 'a');
   EXPECT_EQ(CnxUnix_PassFd(sv[0], p[1], nullptr, FALSE, FALSE, fits.c_str()), 0);
   EXPECT_TRUE(TimedIO_WaitReadable(sv[1], 0));
   for (int fd : { sv[0], sv[1], p[0], p[1] }) {
      close(fd);
   }
}

} // namespace

/*
 * A process with raised privileges starts only the installed daemon: a path from the
 * preferences (or one a caller set) would choose the program that is given the password
 * and runs with those privileges. Each case runs in a child; the would-be daemon leaves a
 * mark when it is started, before the end of its output ends the child's banner read.
 */
TEST(CnxRivurSearch, PrivilegedProcessStartsOnlyTheInstalledDaemon)
{
   if (geteuid() != 0) {
      GTEST_SKIP() << "needs root to make a process with raised privileges";
   }
   TempDir dir;
   const std::string evil = dir.File("evil-rivur");
   const std::string mark = dir.File("started");
   WriteFile(evil, "#!/bin/sh\ntouch '" + mark + "'\n");
   ASSERT_EQ(mkdir(dir.File(".zorvik").c_str(), 0700), 0);
   WriteFile(dir.File(".zorvik/preferences"), "rivur.fullpath = \"" + evil + "\"\n");
   ASSERT_EQ(chmod(evil.c_str(), 0755), 0);
   struct {
      const char *name;
      bool privileged;
      bool explicitPath;   // the path also given through Cnx_SetRivurPath
      bool started;
   } cases[] = {
      {"unprivileged, preference", false, false, true},
      {"set-gid, preference", true, false, false},
      {"set-gid, caller's path", true, true, false},
   };
   for (const auto &c : cases) {
      unlink(mark.c_str());
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
         // Real group other than the effective one, as a set-gid program runs.
         if (c.privileged && setresgid(65534, 0, 0) != 0) {
            _exit(3);
         }
         // The user's own preferences name the program.
         setenv("HOME", dir.path.c_str(), 1);
         Preference_IDontWantPoll();
         Preference_Init();
         Cnx_SetRivurPath(c.explicitPath ? evil.c_str() : nullptr);
         CnxResetRivurPath();
         CnxAuthParams *p = Params(VM);
         CnxConnection *cnx = Cnx_NewConnection();
         Cnx_Connect(p, cnx);
         _exit(0);
      }
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name;
      // The child read the banner until the would-be daemon ended: its mark is there.
      bool started = access(mark.c_str(), F_OK) == 0;
      EXPECT_EQ(started, c.started) << c.name;
   }
}
