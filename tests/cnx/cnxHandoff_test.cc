// Descriptor hand-off between real processes inside a private mount namespace (tmpfs on
// /var/run): a registered listener receiving a pipe's write end from a forked connector,
// the connection data from a python connector (flags, cut data, missing data, wrong
// control messages), the connector's -1 and -2 results with the older link, peers of
// other users refused on both sides, and the control message's length seen by strace.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "cnxTestUtil.h"
#include "hostinfo.h"
#include "url.h"

using namespace cnxtest;

namespace {

std::string
Hex(const std::string &s)
{
   std::string o;
   char b[3];
   for (unsigned char c : s) {
      snprintf(b, sizeof b, "%02x", c);
      o += b;
   }
   return o;
}

// A UNIX listening socket at path; -1 on failure.
int
ListenAt(const std::string &path)
{
   int s = socket(AF_UNIX, SOCK_STREAM, 0);
   sockaddr_un sa = {};
   sa.sun_family = AF_UNIX;
   snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
   if (bind(s, (sockaddr *)&sa, sizeof sa) != 0 || listen(s, 4) != 0) {
      close(s);
      return -1;
   }
   return s;
}

class CnxHandoff : public testing::Test {
protected:
   void SetUp() override
   {
      std::string why;
      if (!EnterPrivateRun(&why)) {
         GTEST_SKIP() << why;
      }
      signal(SIGPIPE, SIG_IGN);
      StartCapture();
      cfg = dir.File("a.cfg");
      WriteFile(cfg, "config\n");
      ASSERT_TRUE(Cnx_CreateSocketDir(0));
      params = CnxUtil_AllocAuthParams();
      CnxUtil_SetLocal(params, "mks", nullptr, nullptr, 1);
      listener = Cnx_NewConnection();
      ASSERT_TRUE(Cnx_Listen(params, listener));
   }
   void TearDown() override
   {
      Cnx_FreeConnection(listener);
      if (params != nullptr) {
         Cnx_RemoveListener(params);
         CnxUtil_FreeAuthParams(params);
         Cnx_RemoveSocketDir();
      }
   }
   // Accepts one hand-off on the listener once it is readable.
   bool AcceptOne(CnxConnection *cnx)
   {
      return TimedIO_WaitReadable(listener->sock, 10000) && Cnx_Continue(listener, cnx);
   }
   std::string ProcessDir()
   {
      char *p = nullptr;
      CnxGetSocketDir(FALSE, getuid(), nullptr, &p);
      std::string s = p;
      free(p);
      return s;
   }

   TempDir dir;
   std::string cfg;
   CnxAuthParams *params = nullptr;
   CnxConnection *listener = nullptr;
};

TEST_F(CnxHandoff, PipeEndPassedAndWrittenThrough)
{
   ASSERT_TRUE(Cnx_UseConfigFile(cfg.c_str(), TRUE, "mks"));
   const std::string text = "through the pipe";
   pid_t child = fork();
   if (child == 0) {
      int s = CnxUnix_ConnectToPath(cfg.c_str(), "mks-fd", 10);
      if (s < 0) {
         _exit(2);
      }
      int p[2];
      if (pipe(p) != 0 || CnxUnix_PassFd(s, p[1], "10.1.2.3", TRUE, TRUE, "sess-9") != 0) {
         _exit(3);
      }
      close(p[1]);
      close(s);
      char buf[64];
      int got = 0;
      TimedIO_ReadAll(p[0], buf, (int)text.size(), &got, 10000);
      _exit(std::string(buf, got) == text ? 0 : 4);
   }
   CnxConnection *cnx = Cnx_NewConnection();
   ASSERT_TRUE(AcceptOne(cnx));
   char *user = Hostinfo_GetUser();
   EXPECT_STREQ(Cnx_GetPeerUser(cnx), user);
   free(user);
   EXPECT_STREQ(Cnx_GetPeerAddress(cnx), "10.1.2.3");
   EXPECT_TRUE(Cnx_GetSSL(cnx));
   EXPECT_TRUE(Cnx_IsProxied(cnx));
   EXPECT_STREQ(Cnx_GetPeerArgs(cnx), "sess-9");
   EXPECT_EQ(cnx->sock, -1);
   EXPECT_NE(fcntl(cnx->fd, F_GETFL) & O_NONBLOCK, 0);
   ASSERT_EQ(write(cnx->fd, text.data(), text.size()), (ssize_t)text.size());
   Cnx_FreeConnection(cnx);
   int status = 0;
   ASSERT_EQ(waitpid(child, &status, 0), child);
   EXPECT_EQ(WEXITSTATUS(status), 0);
   EXPECT_TRUE(Cnx_UseConfigFile(cfg.c_str(), FALSE, "mks"));
}

TEST_F(CnxHandoff, ConnectionDataAndControlMessages)
{
   std::string n("\0", 1);
   std::string longArgs(1500, 'z');
   struct {
      const char *name;
      std::string control, data;
      bool ok;
      bool ssl, proxy;
      const char *args;   // nullptr: none came
      const char *failure;
   } cases[] = {
      { "both flags", "one", "u" + n + "a" + n + "SSL" + n + "PROXY" + n + "x" + n, true, true,
        true, "x", nullptr },
      { "other texts set no flag", "one", "u" + n + "a" + n + "ssl" + n + "PROXY2" + n + n,
        true, false, false, "", nullptr },
      { "only user and address", "one", "u" + n + "a" + n, true, false, false, nullptr, nullptr },
      { "data after the descriptor, a string at a time, its end later", "late",
        "u" + n + "a" + n + "SSL" + n + n + "x" + n, true, true, false, "x", nullptr },
      { "over-long data is cut", "one", "u" + n + "a" + n + n + n + longArgs, true, false,
        false, "", nullptr },
      { "no data", "one", "", false, false, false, nullptr,
        "Cnx: No username or IP address received from peer." },
      { "user only", "one", "u" + n, false, false, false, nullptr,
        "Cnx: No username or IP address received from peer." },
      { "two descriptors", "two", "u" + n + "a" + n, false, false, false, nullptr,
        "invalid control message" },
      { "no control message", "none", "u" + n + "a" + n, false, false, false, nullptr,
        "invalid control message" },
   };
   std::string sock = ProcessDir() + "/mks-fd";
   for (auto &c : cases) {
      SCOPED_TRACE(c.name);
      ProgramLogCapture().Clear();
      int before = OpenFdCount();
      pid_t child = fork();
      if (child == 0) {
         std::string peer = std::string(ZV_SOURCE_DIR) + "/tests/cnx/handoff_peer.py";
         std::string hex = Hex(c.data);
         execlp("python3", "python3", peer.c_str(), sock.c_str(), c.control.c_str(), hex.c_str(),
                (char *)nullptr);
         _exit(127);
      }
      CnxConnection *cnx = Cnx_NewConnection();
      EXPECT_EQ(AcceptOne(cnx), c.ok);
      waitpid(child, nullptr, 0);
      if (c.ok) {
         EXPECT_STREQ(Cnx_GetPeerUser(cnx), "u");
         EXPECT_STREQ(Cnx_GetPeerAddress(cnx), "a");
         EXPECT_EQ((bool)Cnx_GetSSL(cnx), c.ssl);
         EXPECT_EQ((bool)Cnx_IsProxied(cnx), c.proxy);
         if (c.args == nullptr) {
            EXPECT_EQ(Cnx_GetPeerArgs(cnx), nullptr);
         } else if (c.data.size() > 1023) {
            // The first 1023 bytes: "u", "a", two empty strings, then the cut argument.
            ASSERT_NE(Cnx_GetPeerArgs(cnx), nullptr);
            EXPECT_EQ(strlen(Cnx_GetPeerArgs(cnx)), 1023u - 6u);
         } else {
            EXPECT_STREQ(Cnx_GetPeerArgs(cnx), c.args);
         }
         EXPECT_EQ(OpenFdCount(), before + 1);
      } else {
         EXPECT_TRUE(CapturedHas(c.failure));
         // Every descriptor that arrived was closed again.
         EXPECT_EQ(OpenFdCount(), before);
      }
      Cnx_FreeConnection(cnx);
   }
}

TEST_F(CnxHandoff, ConnectorResultsAndOlderLink)
{
   char *hashLink = CnxUnix_HashCfg(cfg.c_str());
   char encoded[CNX_OLD_LINK_SIZE];
   URL_PercentEncode(cfg.c_str(), encoded, sizeof encoded);
   std::string oldLink = std::string("/var/run/zorvik/") + encoded;
   auto connectInChild = [&](int seconds) {
      return InChild([&] {
         int s = CnxUnix_ConnectToPath(cfg.c_str(), "mks-fd", seconds);
         return s >= 0 ? 0 : s == -1 ? 1 : 2;
      });
   };

   // No link at all: nobody serves the configuration.
   EXPECT_EQ(connectInChild(1), 1);

   // Only the older link, to the live listener: it is used. The listener sees the
   // connector go away after the greeting.
   ASSERT_EQ(symlink(ProcessDir().c_str(), oldLink.c_str()), 0);
   pid_t child = fork();
   if (child == 0) {
      _exit(CnxUnix_ConnectToPath(cfg.c_str(), "mks-fd", 10) >= 0 ? 0 : 1);
   }
   CnxConnection *cnx = Cnx_NewConnection();
   EXPECT_FALSE(AcceptOne(cnx));
   Cnx_FreeConnection(cnx);
   int status = 0;
   waitpid(child, &status, 0);
   EXPECT_EQ(WEXITSTATUS(status), 0);

   // A registration link whose socket refuses: -1, and the older link is not tried.
   std::string empty = "/var/run/zorvik/emptydir";
   ASSERT_EQ(mkdir(empty.c_str(), 0755), 0);
   ASSERT_EQ(symlink(empty.c_str(), hashLink), 0);
   EXPECT_EQ(connectInChild(1), 1);

   // A listener that never sends its process id: -2 after the time-out.
   int mute = ListenAt(empty + "/mks-fd");
   ASSERT_GE(mute, 0);
   EXPECT_EQ(connectInChild(1), 2);
   // Its credentials were there from the connect on, but a listener that never answers
   // is not reported as the one that listens.
   EXPECT_EQ(InChild([&] {
                int uid = 7;
                int s = CnxUnix_ConnectToPathEx(cfg.c_str(), "mks-fd", 1, &uid);
                return s == -2 && uid == -1 ? 0 : 1;
             }),
             0);
   close(mute);
   EXPECT_EQ(CnxUnix_ConnectToPath(nullptr, "mks-fd", 1), -2);
   unlink(oldLink.c_str());
   unlink(hashLink);
   free(hashLink);
}

TEST_F(CnxHandoff, PeersOfOtherUsersAreRefused)
{
   const uid_t other = 12345;
   // The listener does not believe a connector of another user.
   std::string open = dir.File("open");
   ASSERT_EQ(mkdir(open.c_str(), 0777), 0);
   chmod(dir.path.c_str(), 0755);
   chmod(open.c_str(), 0777);
   CnxConnection manual = {};
   manual.fd = -1;
   manual.sock = ListenAt(open + "/s");
   manual.pending = CnxAcceptConnection;
   ASSERT_GE(manual.sock, 0);
   chmod((open + "/s").c_str(), 0777);
   pid_t child = fork();
   if (child == 0) {
      if (setresgid(other, other, other) != 0 || setresuid(other, other, other) != 0) {
         _exit(9);
      }
      int s = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un sa = {};
      sa.sun_family = AF_UNIX;
      snprintf(sa.sun_path, sizeof sa.sun_path, "%s/s", open.c_str());
      if (connect(s, (sockaddr *)&sa, sizeof sa) != 0) {
         _exit(8);
      }
      int32 pid;
      int got = 0;
      // No greeting comes: the listener closes without writing.
      _exit(TimedIO_ReadAll(s, &pid, 4, &got, 10000) ? 1 : 0);
   }
   CnxConnection *cnx = Cnx_NewConnection();
   ASSERT_TRUE(TimedIO_WaitReadable(manual.sock, 10000));
   EXPECT_FALSE(Cnx_Continue(&manual, cnx));
   EXPECT_TRUE(CapturedHas("refusing a hand-off from uid 12345"));
   int status = 0;
   waitpid(child, &status, 0);
   EXPECT_EQ(WEXITSTATUS(status), 0);
   Cnx_FreeConnection(cnx);
   close(manual.sock);

   // The connector refuses a listener that does not own the linked directory, and
   // tells whose it was; the same listener in its own directory is accepted.
   std::string foreign = "/var/run/zorvik/foreign";
   ASSERT_EQ(mkdir(foreign.c_str(), 0777), 0);
   chmod(foreign.c_str(), 0777);
   char *hashLink = CnxUnix_HashCfg(cfg.c_str());
   ASSERT_EQ(symlink(foreign.c_str(), hashLink), 0);
   for (bool owned : { false, true }) {
      SCOPED_TRACE(owned ? "directory owned by the listener" : "directory owned by root");
      ASSERT_EQ(chown(foreign.c_str(), owned ? other : 0, 0), 0);
      int ready[2];
      ASSERT_EQ(pipe(ready), 0);
      pid_t lst = fork();
      if (lst == 0) {
         if (setresgid(other, other, other) != 0 || setresuid(other, other, other) != 0) {
            _exit(9);
         }
         unlink((foreign + "/mks-fd").c_str());
         int s = ListenAt(foreign + "/mks-fd");
         if (write(ready[1], "r", 1) != 1 || s < 0) {
            _exit(8);
         }
         int c = accept(s, nullptr, nullptr);
         int32 pid = getpid();
         if (write(c, &pid, 4) != 4) {
            _exit(7);
         }
         char b;
         int got = 0;
         TimedIO_ReadSome(c, &b, 1, &got, 10000);
         _exit(0);
      }
      char r;
      ASSERT_EQ(read(ready[0], &r, 1), 1);
      close(ready[0]);
      close(ready[1]);
      int uid = -7;
      int s = CnxUnix_ConnectToPathEx(cfg.c_str(), "mks-fd", 10, &uid);
      EXPECT_EQ(uid, (int)other);
      if (owned) {
         EXPECT_GE(s, 0);
      } else {
         EXPECT_EQ(s, -2);
      }
      if (s >= 0) {
         close(s);
      }
      waitpid(lst, nullptr, 0);
   }
   unlink(hashLink);
   free(hashLink);
}

// Run by PassFdUnderStrace in a child process under strace; skipped otherwise.
TEST(CnxPassFdHelper, Run)
{
   const char *path = getenv("CNX_PASSFD_SOCKET");
   if (path == nullptr) {
      GTEST_SKIP() << "only run under strace by CnxStrace.ControlMessageLength";
   }
   int s = socket(AF_UNIX, SOCK_STREAM, 0);
   sockaddr_un sa = {};
   sa.sun_family = AF_UNIX;
   snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path);
   ASSERT_EQ(connect(s, (sockaddr *)&sa, sizeof sa), 0);
   int32 pid;
   int got = 0;
   ASSERT_TRUE(TimedIO_ReadAll(s, &pid, 4, &got, 10000));
   int p[2];
   ASSERT_EQ(pipe(p), 0);
   EXPECT_EQ(CnxUnix_PassFd(s, p[1], nullptr, FALSE, FALSE, nullptr), 0);
   close(s);
}

TEST(CnxStrace, ControlMessageLength)
{
   if (system("strace -V >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "strace is not installed";
   }
   TempDir d;
   std::string path = d.File("s");
   CnxConnection manual = {};
   manual.fd = -1;
   manual.sock = ListenAt(path);
   manual.pending = CnxAcceptConnection;
   ASSERT_GE(manual.sock, 0);
   std::string trace = d.File("trace");
   char self[PATH_MAX] = "";
   ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
   pid_t child = fork();
   if (child == 0) {
      setenv("CNX_PASSFD_SOCKET", path.c_str(), 1);
      setenv("ASAN_OPTIONS", "detect_leaks=0", 1);   // the leak check cannot run traced
      execlp("strace", "strace", "-f", "-qq", "-e", "trace=sendmsg", "-o", trace.c_str(),
             self, "--gtest_filter=CnxPassFdHelper.Run", (char *)nullptr);
      _exit(127);
   }
   CnxConnection *cnx = Cnx_NewConnection();
   ASSERT_TRUE(TimedIO_WaitReadable(manual.sock, 20000));
   EXPECT_TRUE(Cnx_Continue(&manual, cnx));
   EXPECT_STREQ(Cnx_GetPeerAddress(cnx), "local");
   int status = 0;
   waitpid(child, &status, 0);
   EXPECT_EQ(WEXITSTATUS(status), 0);
   std::string t = ReadFile(trace);
   EXPECT_NE(t.find("cmsg_len=20"), std::string::npos) << t;
   EXPECT_NE(t.find("SCM_RIGHTS"), std::string::npos) << t;
   Cnx_FreeConnection(cnx);
   close(manual.sock);
}

} // namespace

namespace {

TEST_F(CnxHandoff, DirectTransportToTheHostAgent)
{
   // A host agent of ours, registered under its name in place of a configuration path.
   CnxAuthParams *agent = CnxUtil_AllocAuthParams();
   CnxUtil_SetLocal(agent, "server-vmdb", nullptr, nullptr, 1);
   CnxConnection *agentListener = Cnx_NewConnection();
   ASSERT_TRUE(Cnx_Listen(agent, agentListener));
   ASSERT_TRUE(Cnx_UseConfigFile(CNX_SERVERD_REGISTRATION, TRUE, "server-vmdb"));
   pid_t child = fork();
   if (child == 0) {
      SSLSock s = nullptr;
      if (CnxUtil_ConnectDirect("server-vmdb", &s) != 0) {
         _exit(2);
      }
      _exit(SSL_SocketWrite(s, "hello", 5) == 5 ? 0 : 3);
   }
   CnxConnection *cnx = Cnx_NewConnection();
   ASSERT_TRUE(TimedIO_WaitReadable(agentListener->sock, 10000));
   ASSERT_TRUE(Cnx_Continue(agentListener, cnx));
   EXPECT_STREQ(Cnx_GetPeerAddress(cnx), "local");
   EXPECT_FALSE(Cnx_GetSSL(cnx));
   char buf[5];
   int got = 0;
   EXPECT_TRUE(TimedIO_ReadAll(cnx->fd, buf, 5, &got, 10000));
   EXPECT_EQ(std::string(buf, got), "hello");
   int status = 0;
   waitpid(child, &status, 0);
   EXPECT_EQ(WEXITSTATUS(status), 0);
   Cnx_FreeConnection(cnx);
   EXPECT_TRUE(Cnx_UseConfigFile(CNX_SERVERD_REGISTRATION, FALSE, "server-vmdb"));

   // Nobody registered: the direct transport fails with code 2.
   cnx = Cnx_NewConnection();
   CnxAuthParams *p = CnxUtil_NewDirectServerParams("server-vmdb");
   EXPECT_FALSE(Cnx_Connect(p, cnx));
   EXPECT_EQ(Cnx_GetErrorCode(cnx), 2);
   EXPECT_STREQ(Cnx_GetErrorMessage(cnx), "Failed to connect to serverd's socket.");
   Cnx_FreeConnection(cnx);
   CnxUtil_FreeAuthParams(p);
   Cnx_FreeConnection(agentListener);
   Cnx_RemoveListener(agent);
   CnxUtil_FreeAuthParams(agent);
}

TEST_F(CnxHandoff, TcpListener)
{
   CnxAuthParams *p = CnxUtil_AllocAuthParams();
   CnxUtil_SetTCP(p, nullptr, 0, nullptr, nullptr);
   CnxConnection *tcp = Cnx_NewConnection();
   ASSERT_TRUE(Cnx_Listen(p, tcp));
   sockaddr_in a = {};
   socklen_t len = sizeof a;
   ASSERT_EQ(getsockname(tcp->sock, (sockaddr *)&a, &len), 0);
   int c = socket(AF_INET, SOCK_STREAM, 0);
   a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   ASSERT_EQ(connect(c, (sockaddr *)&a, sizeof a), 0);
   CnxConnection *cnx = Cnx_NewConnection();
   ASSERT_TRUE(Cnx_Continue(tcp, cnx));
   EXPECT_STREQ(Cnx_GetPeerAddress(cnx), "127.0.0.1");
   EXPECT_EQ(Cnx_GetPeerUser(cnx), nullptr);
   EXPECT_FALSE(Cnx_GetSSL(cnx));
   EXPECT_GE(cnx->fd, 0);
   close(c);
   Cnx_FreeConnection(cnx);
   Cnx_FreeConnection(tcp);
   EXPECT_TRUE(Cnx_RemoveListener(p));
   CnxUtil_FreeAuthParams(p);
}

} // namespace

namespace {

TEST_F(CnxHandoff, WholeLoginPathThroughTheStandIn)
{
   // The client asks the daemon (the stand-in, started by the library) for the VM; the
   // daemon finds this process through the registration link and hands the very same
   // connection over to its listener.
   ASSERT_TRUE(Cnx_UseConfigFile(cfg.c_str(), TRUE, "mks"));
   WriteFile(dir.File("s.json"),
             "{\"log\":" + J(dir.File("log")) +
                ",\"banner\":\"220 Zorvik Authentication Daemon Version 1.10\""
                ",\"steps\":[{\"expect\":\"CONNECT \",\"reply\":\"200 Connect done\"}]"
                ",\"handoff\":{\"config\":" + J(cfg) + ",\"socket\":\"mks-fd\",\"user\":\"bob\","
                "\"address\":\"192.0.2.7\",\"ssl\":\"\",\"proxy\":\"\",\"args\":\"\"}}");
   UseSpawnedStandIn(dir.File("s.json"));
   CnxAuthParams *p = CnxUtil_NewAuthParams(nullptr, 0, nullptr, nullptr, cfg.c_str(), "mks");
   CnxConnection *client = Cnx_NewConnection();
   ASSERT_TRUE(Cnx_Connect(p, client)) << Cnx_GetErrorMessage(client);
   CnxConnection *vm = Cnx_NewConnection();
   ASSERT_TRUE(AcceptOne(vm));
   EXPECT_STREQ(Cnx_GetPeerUser(vm), "bob");
   EXPECT_STREQ(Cnx_GetPeerAddress(vm), "192.0.2.7");
   ASSERT_EQ(write(client->fd, "to the vm", 9), 9);
   char buf[9];
   int got = 0;
   EXPECT_TRUE(TimedIO_ReadAll(vm->fd, buf, 9, &got, 10000));
   EXPECT_EQ(std::string(buf, got), "to the vm");
   Cnx_FreeConnection(vm);
   Cnx_FreeConnection(client);
   CnxUtil_FreeAuthParams(p);
   EXPECT_NE(ReadFile(dir.File("log")).find("PID " + std::to_string(getpid())), std::string::npos);
}

TEST_F(CnxHandoff, SilentConnectorDoesNotStallTheAccept)
{
   CnxSetAcceptTimeout(300);
   int c = socket(AF_UNIX, SOCK_STREAM, 0);
   sockaddr_un sa = {};
   sa.sun_family = AF_UNIX;
   snprintf(sa.sun_path, sizeof sa.sun_path, "%s/mks-fd", ProcessDir().c_str());
   ASSERT_EQ(connect(c, (sockaddr *)&sa, sizeof sa), 0);
   CnxConnection *cnx = Cnx_NewConnection();
   EXPECT_FALSE(AcceptOne(cnx));
   Cnx_FreeConnection(cnx);
   close(c);
   CnxSetAcceptTimeout(20000);
}

} // namespace
