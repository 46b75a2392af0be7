// The GUI-daemon connection layer over a real socket in one process: replies matched to
// their requests whatever order they come in, a reply after its dispatcher has gone is
// dropped, peers numbered without reuse, a bad frame dropping only its peer with the
// disconnection signal, the socket's mode, and a client that trusts only its own user.
#include <gtest/gtest.h>

#include <glib.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cuiIpc.h"
#include "daemonSocketDir.h"

using namespace cui::ipc;

namespace {

using daemonfix::RunUntil;
using daemonfix::TempDir;

class RecordingDispatch : public Dispatch {
public:
   void ExecuteCommand(int id, utf::string command, Strings args, ReplySlot reply) override
   {
      seen.push_back(std::to_string(id) + " " + command);
      for (auto &a : args) {
         seen.back() += " " + a;
      }
      replies.push_back(reply);
   }
   std::vector<std::string> seen;
   std::vector<ReplySlot> replies;
};

struct Pair {
   lui::ipc::ServerConnection server;
   Control serverControl{server};
   RecordingDispatch serverDispatch;
   std::vector<std::tuple<int, int, std::string>> lost;

   explicit Pair(const std::string &path)
   {
      serverDispatch.SetControl(&serverControl);
      serverControl.message.connect(sigc::mem_fun(serverDispatch, &Dispatch::ReceiveMessage));
      server.disconnected.connect([this](int id, int code, utf::string text) {
         lost.emplace_back(id, code, text);
      });
      EXPECT_TRUE(server.ConnectSocketServer(path));
   }
};

struct Client {
   lui::ipc::ClientConnection cnx;
   Control control{cnx};
   std::unique_ptr<RecordingDispatch> dispatch = std::make_unique<RecordingDispatch>();

   explicit Client(const std::string &path)
   {
      EXPECT_TRUE(cnx.ConnectSocketClient(path));
      dispatch->SetControl(&control);
      control.message.connect(sigc::mem_fun(*dispatch, &Dispatch::ReceiveMessage));
   }
};

TEST(CuiIpc, RepliesMatchTheirRequestsInAnyOrder)
{
   TempDir dir;
   Pair p(dir.Sock());
   struct stat st;
   ASSERT_EQ(stat(dir.Sock().c_str(), &st), 0);
   EXPECT_TRUE(S_ISSOCK(st.st_mode));
   EXPECT_EQ(st.st_mode & 0777, 0600u);

   Client c(dir.Sock());
   std::vector<std::string> got;
   for (const char *path : {"/vm/one", "/vm/two"}) {
      c.dispatch->SendAndReceive(-1, BC_VMOpened, {path}, [&got, path](Strings r) {
         got.push_back(std::string(path) + "=" + (r.empty() ? "" : r[0]));
      });
   }
   c.dispatch->SendCommand(-1, BC_RegisterVM, {"tab\there%"});
   ASSERT_TRUE(RunUntil([&] { return p.serverDispatch.seen.size() == 3; }));
   EXPECT_EQ(p.serverDispatch.seen,
             (std::vector<std::string>{"1 BC_VMOpened /vm/one", "1 BC_VMOpened /vm/two",
                                       "1 BC_RegisterVM tab\there%"}));
   EXPECT_TRUE(p.serverDispatch.replies[2].empty()) << "a command has no reply callback";
   // The second request answered first; a second answer to one request is not sent.
   p.serverDispatch.replies[1](Strings{KCC_Failure});
   p.serverDispatch.replies[1](Strings{KCC_Success});
   p.serverDispatch.replies[0](Strings{KCC_Success});
   ASSERT_TRUE(RunUntil([&] { return got.size() == 2; }));
   EXPECT_EQ(got, (std::vector<std::string>{"/vm/two=KCC_Failure", "/vm/one=KCC_Success"}));
   // The server's commands reach the GUI's dispatcher.
   p.serverDispatch.SendCommand(1, KCC_Topmost, {KCC_Arg_Window});
   ASSERT_TRUE(RunUntil([&] { return c.dispatch->seen.size() == 1; }));
   EXPECT_EQ(c.dispatch->seen[0], "1 KCC_Topmost KCC_Arg_Window");
   EXPECT_EQ(got.size(), 2u);
}

TEST(CuiIpc, AReplyAfterItsDispatcherHasGoneIsDropped)
{
   TempDir dir;
   Pair p(dir.Sock());
   Client c(dir.Sock());
   bool called = false;
   c.dispatch->SendAndReceive(-1, BC_GetNumVMsOpened, {}, [&called](Strings) { called = true; });
   ASSERT_TRUE(RunUntil([&] { return p.serverDispatch.replies.size() == 1; }));
   c.dispatch.reset();
   p.serverDispatch.replies[0](Strings{"1"});
   // A request sent after it, on the same connection, proves the reply has been read.
   RecordingDispatch later;
   later.SetControl(&c.control);
   bool laterCalled = false;
   later.SendAndReceive(-1, BC_GetNumVMsOpened, {}, [&](Strings) { laterCalled = true; });
   ASSERT_TRUE(RunUntil([&] { return p.serverDispatch.replies.size() == 2; }));
   p.serverDispatch.replies[1](Strings{"1"});
   ASSERT_TRUE(RunUntil([&] { return laterCalled; }));
   EXPECT_FALSE(called);
}

TEST(CuiIpc, PeersAreNumberedWithoutReuseAndABadFrameDropsOnlyItsPeer)
{
   TempDir dir;
   Pair p(dir.Sock());
   auto a = std::make_unique<Client>(dir.Sock());
   ASSERT_TRUE(RunUntil([&] { return p.server.GetIDs().size() == 1; }));
   int first = p.server.GetIDs()[0];
   auto b = std::make_unique<Client>(dir.Sock());
   ASSERT_TRUE(RunUntil([&] { return p.server.GetIDs().size() == 2; }));
   b.reset();
   ASSERT_TRUE(RunUntil([&] { return p.lost.size() == 1; }));
   EXPECT_EQ(std::get<0>(p.lost[0]), first + 1);
   EXPECT_EQ(std::get<1>(p.lost[0]), 0) << "an orderly end";
   auto c = std::make_unique<Client>(dir.Sock());
   ASSERT_TRUE(RunUntil([&] { return p.server.GetIDs().size() == 2; }));
   EXPECT_EQ(p.server.GetIDs(), (std::vector<int>{first, first + 2}));

   // A raw control byte breaks the wire form: that peer alone goes, reported once.
   int raw = socket(AF_UNIX, SOCK_STREAM, 0);
   sockaddr_un sun = {};
   sun.sun_family = AF_UNIX;
   snprintf(sun.sun_path, sizeof sun.sun_path, "%s", dir.Sock().c_str());
   ASSERT_EQ(connect(raw, reinterpret_cast<sockaddr *>(&sun), sizeof sun), 0);
   ASSERT_EQ(write(raw, "C\tBC_RegisterVM\t\x01\n", 18), 18);
   ASSERT_TRUE(RunUntil([&] { return p.lost.size() == 2; }));
   EXPECT_EQ(std::get<0>(p.lost[1]), first + 3);
   EXPECT_EQ(std::get<1>(p.lost[1]), EPROTO);
   char byte;
   EXPECT_EQ(read(raw, &byte, 1), 0) << "the bad peer's socket is closed";
   close(raw);
   EXPECT_EQ(p.server.GetIDs(), (std::vector<int>{first, first + 2}));
   EXPECT_TRUE(p.serverDispatch.seen.empty());
   // DisconnectID drops a peer without the signal: its caller knows already.
   p.server.DisconnectID(first);
   EXPECT_EQ(p.server.GetIDs(), (std::vector<int>{first + 2}));
   EXPECT_EQ(p.lost.size(), 2u);
}

int
RawConnect(const std::string &path)
{
   int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
   sockaddr_un sun = {};
   sun.sun_family = AF_UNIX;
   snprintf(sun.sun_path, sizeof sun.sun_path, "%s", path.c_str());
   EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&sun), sizeof sun), 0);
   return fd;
}

// What one peer can make the server hold is bounded: the number of peers, and the bytes
// queued for a peer that never reads.
TEST(CuiIpc, PeersAndUnreadOutputAreBounded)
{
   TempDir dir;
   Pair p(dir.Sock());
   const size_t max = lui::ipc::ServerConnection::kMaxPeers;
   std::vector<int> fds;
   // One at a time: the listen backlog is short and this thread is also the server's.
   for (size_t i = 0; i < max; i++) {
      fds.push_back(RawConnect(dir.Sock()));
      ASSERT_TRUE(RunUntil([&] { return p.server.GetIDs().size() == i + 1; }));
   }
   int extra = RawConnect(dir.Sock());
   char byte;
   ASSERT_TRUE(RunUntil([&] { return recv(extra, &byte, 1, MSG_DONTWAIT) == 0; }))
      << "a peer over the limit is closed";
   close(extra);
   EXPECT_EQ(p.server.GetIDs().size(), max);
   close(fds.back());
   fds.pop_back();
   ASSERT_TRUE(RunUntil([&] { return p.server.GetIDs().size() == max - 1; }));
   fds.push_back(RawConnect(dir.Sock()));
   ASSERT_TRUE(RunUntil([&] { return p.server.GetIDs().size() == max; })) << "room again";

   // fds[0] never reads: commands of 60 KiB pile up until it is dropped, alone.
   ASSERT_TRUE(RunUntil([&] { return p.lost.size() == 1; })) << "the peer closed above";
   p.lost.clear();
   int deaf = p.server.GetIDs()[0];
   std::string big(60 * 1024, 'x');
   for (int i = 0; i < 64 && p.lost.empty(); i++) {
      p.serverDispatch.SendCommand(deaf, KCC_Log, {big});
      RunUntil([&] { return true; });
   }
   ASSERT_TRUE(RunUntil([&] { return !p.lost.empty(); }));
   EXPECT_EQ(std::get<0>(p.lost[0]), deaf);
   EXPECT_EQ(std::get<1>(p.lost[0]), ENOBUFS);
   EXPECT_EQ(p.server.GetIDs().size(), max - 1);
   for (int fd : fds) {
      close(fd);
   }
}

TEST(CuiIpc, TheClientTrustsOnlyAListenerOfItsOwnUser)
{
   if (geteuid() != 0) {
      GTEST_SKIP() << "needs root to run a listener as another user";
   }
   TempDir dir;
   ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
   int ready[2], hold[2];
   ASSERT_EQ(pipe(ready), 0);
   ASSERT_EQ(pipe(hold), 0);
   pid_t pid = fork();
   if (pid == 0) {
      // Bound as root inside the directory, then listening as nobody: the peer
      // credentials are those of the listener.
      close(ready[0]);
      close(hold[1]);
      int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un sun = {};
      sun.sun_family = AF_UNIX;
      snprintf(sun.sun_path, sizeof sun.sun_path, "%s", dir.Sock().c_str());
      if (bind(fd, reinterpret_cast<sockaddr *>(&sun), sizeof sun) != 0 ||
          setgid(65534) != 0 || setuid(65534) != 0 || listen(fd, 4) != 0) {
         _exit(1);
      }
      (void)!write(ready[1], "r", 1);
      char c;
      (void)!read(hold[0], &c, 1);   // until the parent ends the test
      _exit(0);
   }
   close(ready[1]);
   close(hold[0]);
   char c;
   ASSERT_EQ(read(ready[0], &c, 1), 1) << "the listener as another user did not start";
   lui::ipc::ClientConnection cnx;
   EXPECT_FALSE(cnx.ConnectSocketClient(dir.Sock()));
   EXPECT_TRUE(cnx.GetIDs().empty());
   close(hold[1]);
   waitpid(pid, nullptr, 0);
   close(ready[0]);
}

} // namespace
