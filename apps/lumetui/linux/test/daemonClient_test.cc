// The GUI's daemon client against a raw peer on a real socket that plays the daemon
// (it writes wire lines as they are and reads what the GUI sends), without a main
// window: the retry table on a fake timer source, the commands and their replies, broken
// input of every kind, the requests with their replies, the kiosk digest and the exit
// prompt's count.
#include <gtest/gtest.h>

#include <glib.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "daemonClient.h"
#include "daemonSocketDir.h"
#include "logCapture.h"

using cui::ipc::Strings;

namespace {

using daemonfix::RunUntil;
using daemonfix::TempDir;

// The daemon's end of the socket, byte for byte.
class RawDaemon {
public:
   explicit RawDaemon(const std::string &path)
   {
      listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un sun = {};
      sun.sun_family = AF_UNIX;
      snprintf(sun.sun_path, sizeof sun.sun_path, "%s", path.c_str());
      ok_ = bind(listen_, reinterpret_cast<sockaddr *>(&sun), sizeof sun) == 0 &&
            listen(listen_, 4) == 0;
   }
   ~RawDaemon()
   {
      if (fd_ >= 0) {
         close(fd_);
      }
      close(listen_);
   }
   bool Ok() const { return ok_; }
   // After the GUI connected (connect completes against the backlog).
   bool Accept()
   {
      fd_ = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      return fd_ >= 0;
   }
   void Send(const std::string &bytes)
   {
      size_t done = 0;
      bool broken = false;
      // Bounded: a GUI that closed its end (EPIPE) or stopped reading ends the wait.
      RunUntil([&]() {
         ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
         if (n > 0) {
            done += size_t(n);
         } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            broken = true;
         }
         return broken || done == bytes.size();
      }, 30);
      EXPECT_EQ(done, bytes.size()) << "the GUI did not take the bytes";
   }
   // The GUI's next line (without its newline); "" when none came in time.
   std::string Line()
   {
      std::string line;
      RunUntil([this, &line]() {
         Fill();
         size_t nl = buf_.find('\n');
         if (nl == std::string::npos) {
            return false;
         }
         line = buf_.substr(0, nl);
         buf_.erase(0, nl + 1);
         return true;
      });
      return line;
   }
   // Whether the GUI closed its end.
   bool Closed()
   {
      return RunUntil([this]() { return Fill() == 0; });
   }

private:
   ssize_t Fill()
   {
      char b[4096];
      ssize_t n = recv(fd_, b, sizeof b, MSG_DONTWAIT);
      if (n > 0) {
         buf_.append(b, size_t(n));
      }
      return n;
   }

   int listen_ = -1;
   int fd_ = -1;
   bool ok_ = false;
   std::string buf_;
};

// The retries' timers recorded instead of run, to be fired by the test.
class FakeTimerDispatch : public lumet::IPCLumetDispatch {
public:
   std::vector<uint32_t> waits;
   std::vector<sigc::slot<void>> pending;

   void FireNext()
   {
      sigc::slot<void> next = pending.back();
      pending.pop_back();
      next();
   }

protected:
   void ScheduleRetry(uint32_t ms, const sigc::slot<void> &retry) override
   {
      waits.push_back(ms);
      pending.push_back(retry);
   }
};

// A connected client with its raw daemon peer.
struct Connected {
   TempDir dir;
   RawDaemon daemon{dir.Sock()};
   lumet::IPCLumetDispatch gui;
   int closes = 0, grants = 0, switched = 0;

   Connected()
   {
      gui.closeRequested.connect([this]() { closes++; });
      gui.openGranted.connect([this]() { grants++; });
      gui.exitPromptSwitched.connect([this]() { switched++; });
   }
   bool Up() { return daemon.Ok() && (gui.Init(dir.Sock(), 10, 0), gui.IsConnected()) &&
                      daemon.Accept(); }
};

} // namespace

TEST(DaemonClient, RetryTableWaitsInThirtyTwoBitsThenStops)
{
   TempDir dir;
   LogCapture logs;
   FakeTimerDispatch gui;
   gui.Init(dir.Sock(), 10, 0);
   while (!gui.pending.empty()) {
      gui.FireNext();
   }
   EXPECT_EQ(gui.waits, (std::vector<uint32_t>{100, 10000, 100000000, 1874919424u, 0}));
   EXPECT_EQ(logs.Count("IPCLumetDispatch::Init: Connection initialization failed."), 6);
   EXPECT_FALSE(gui.IsConnected());
}

TEST(DaemonClient, ListenerLateIsReachedByTheThirdTry)
{
   TempDir dir;
   FakeTimerDispatch gui;
   int connects = 0;
   gui.daemonConnected.connect([&connects]() { connects++; });
   gui.Init(dir.Sock(), 10, 0);
   gui.FireNext();
   ASSERT_FALSE(gui.IsConnected());
   RawDaemon daemon(dir.Sock());
   ASSERT_TRUE(daemon.Ok());
   gui.FireNext();
   EXPECT_TRUE(gui.IsConnected());
   EXPECT_EQ(connects, 1);
   EXPECT_EQ(gui.waits, (std::vector<uint32_t>{100, 10000}));
   EXPECT_TRUE(gui.pending.empty());
   ASSERT_TRUE(daemon.Accept());
   gui.RegisterVM("/vm/late.kyrn");
   EXPECT_EQ(daemon.Line(), "C\tBC_RegisterVM\t/vm/late.kyrn");
}

TEST(DaemonClient, CommandsAreCarriedOutAndRequestsGetEmptyReplies)
{
   Connected c;
   ASSERT_TRUE(c.Up());
   LogCapture logs;
   // KCC_Minimize is the platform's: never answered, even when asked.
   c.daemon.Send("Q7\tKCC_Minimize\nQ8\tKCC_SwitchingEnabled\n");
   EXPECT_EQ(c.daemon.Line(), "A8");
   c.daemon.Send("C\tKCC_Log\t100%25 %25n %25s\nQ9\tKCC_SwitchingDisabled\n");
   EXPECT_EQ(c.daemon.Line(), "A9");
   EXPECT_TRUE(logs.Has("KCC_Log: 100% %n %s\n"));
   // An encoded line end or escape is logged escaped: no line of its own, no raw control.
   c.daemon.Send("C\tKCC_Log\tok%0Aforged: line%1B[2J\nQ11\tKCC_SwitchingDisabled\n");
   EXPECT_EQ(c.daemon.Line(), "A11");
   EXPECT_TRUE(logs.Has("KCC_Log: ok\\x0aforged: line\\x1b[2J\n"));
   EXPECT_FALSE(logs.Has("\nforged: line"));
   // Without a main window the raise changes nothing, but is still answered.
   c.daemon.Send("Q10\tKCC_Topmost\tKCC_Arg_Fullscreen\n");
   EXPECT_EQ(c.daemon.Line(), "A10");
   EXPECT_EQ(c.closes, 0);
   c.daemon.Send("C\tKCC_CloseLumet\n");
   EXPECT_TRUE(RunUntil([&c]() { return c.closes == 1; }));
}

TEST(DaemonClient, BrokenCommandsAreLoggedAndDropped)
{
   struct Case {
      const char *line, *word;
   } cases[] = {
      {"Q1\tKCC_Topmost\n", "[KCC_Topmost] with 0 argument(s)"},
      {"Q2\tKCC_Topmost\tKCC_Arg_Window\tKCC_Arg_Window\n", "[KCC_Topmost] with 2 argument(s)"},
      {"Q3\tKCC_Log\n", "[KCC_Log] with 0 argument(s)"},
      {"Q4\tKCC_Log\ta\tb\n", "[KCC_Log] with 2 argument(s)"},
      {"Q5\tKCC_CloseLumet\tx\n", "[KCC_CloseLumet] with 1 argument(s)"},
      {"Q6\tKCC_SwitchingEnabled\tx\n", "[KCC_SwitchingEnabled] with 1 argument(s)"},
      {"Q7\tKCC_SwitchingDisabled\tx\n", "[KCC_SwitchingDisabled] with 1 argument(s)"},
      {"Q8\tKCC_Minimize\tx\n", "[KCC_Minimize] with 1 argument(s)"},
      {"Q9\tKCC_Bogus\n", "Lumet received an unexpected command: [KCC_Bogus]"},
   };
   Connected c;
   ASSERT_TRUE(c.Up());
   for (const Case &each : cases) {
      LogCapture logs;
      c.daemon.Send(each.line);
      c.daemon.Send("Q99\tKCC_SwitchingEnabled\n");
      // Dropped without a reply; the GUI answers the next request.
      EXPECT_EQ(c.daemon.Line(), "A99") << each.line;
      EXPECT_EQ(LogCapture::Count(LogCapture::Warnings(), each.word), 1) << each.line;
   }
   EXPECT_EQ(c.closes, 0);
}

TEST(DaemonClient, BrokenFramesDropTheConnectionAndTheGUIGoesOn)
{
   const std::string cases[] = {"C\tKCC_Log\t%zz\n",
                                "C\tKCC_Log\t" + std::string(70 * 1024, 'x') + "\n"};
   for (const std::string &bytes : cases) {
      Connected c;
      ASSERT_TRUE(c.Up());
      LogCapture logs;
      c.daemon.Send(bytes);
      EXPECT_TRUE(c.daemon.Closed());
      EXPECT_TRUE(RunUntil([&logs]() { return logs.Has("the daemon went away"); }));
      // Later requests go nowhere and never stop the GUI.
      c.gui.CloseVM(false);
      c.gui.CheckExitDialog();
      EXPECT_EQ(c.closes, 0);
   }
}

TEST(DaemonClient, StartRequestsAndTheirReplies)
{
   Connected c;
   ASSERT_TRUE(c.Up());
   c.gui.FinishOpenVM("/vm/a b.kyrn", false);
   EXPECT_EQ(c.daemon.Line(), "Q1\tBC_FinishVMOpened\t/vm/a b.kyrn\tBC_Arg_Window");
   c.daemon.Send("A1\tKCC_Success\n");
   EXPECT_TRUE(RunUntil([&c]() { return c.grants == 1; }));

   c.gui.FinishOpenVM("/vm/a.kyrn", true);
   EXPECT_EQ(c.daemon.Line(), "Q2\tBC_FinishVMOpened\t/vm/a.kyrn\tBC_Arg_Fullscreen");
   {
      LogCapture logs;
      c.daemon.Send("A2\tKCC_Failure\n");
      EXPECT_TRUE(RunUntil([&c]() { return c.closes == 1; }));
      EXPECT_TRUE(logs.Has("This virtual machine is incompatible with a Kiosk Mode VM"));
      // Its close is this GUI's alone: the others keep their VMs, also in kiosk mode.
      EXPECT_TRUE(c.gui.StartRefused());
   }

   // A reply of two strings: logged, and the start goes on as without the daemon.
   c.gui.FinishOpenVM("/vm/a.kyrn", false);
   EXPECT_EQ(c.daemon.Line(), "Q3\tBC_FinishVMOpened\t/vm/a.kyrn\tBC_Arg_Window");
   {
      LogCapture logs;
      c.daemon.Send("A3\tKCC_Failure\tKCC_Success\n");
      EXPECT_TRUE(RunUntil([&c]() { return c.grants == 2; }));
      EXPECT_EQ(c.closes, 1);
      EXPECT_TRUE(logs.Has("a reply of 2 strings to [BC_FinishVMOpened]"));
   }

   c.gui.CloseVM(true);
   EXPECT_EQ(c.daemon.Line(), "C\tBC_VMClosed\tBC_Arg_ThisVMOnly");
   c.gui.CloseVM(false);
   EXPECT_EQ(c.daemon.Line(), "C\tBC_VMClosed");
   // A failed GUI tells the daemon as a plain close.
   c.gui.HandleFailure();
   EXPECT_EQ(c.daemon.Line(), "C\tBC_VMClosed");
}

TEST(DaemonClient, KioskRequestCarriesTheDigestNotThePassword)
{
   Connected a, b;
   ASSERT_TRUE(a.Up());
   ASSERT_TRUE(b.Up());
   LogCapture logs;
   a.gui.FinishOpenKioskVM("/vm/k.kyrn", "s3cret pass", "ctrl+alt+k");
   b.gui.FinishOpenKioskVM("/vm/k2.kyrn", "s3cret pass", "ctrl+alt+k");
   std::string la = a.daemon.Line(), lb = b.daemon.Line();
   EXPECT_EQ(la.find("s3cret"), std::string::npos);
   EXPECT_EQ(logs.text().find("s3cret"), std::string::npos);
   const std::string prefix = "Q1\tBC_FinishKioskVMOpened\t";
   ASSERT_EQ(la.rfind(prefix + "/vm/k.kyrn\t", 0), 0u) << la;
   std::string digest = la.substr(prefix.size() + 11, 64);
   EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos);
   EXPECT_EQ(la, prefix + "/vm/k.kyrn\t" + digest + "\tctrl+alt+k");
   // Equal in every GUI, so the daemon's comparison works as with the password.
   EXPECT_EQ(lb, prefix + "/vm/k2.kyrn\t" + digest + "\tctrl+alt+k");
   EXPECT_NE(lumet::common::IPCDispatch::KioskPasswordDigest("s3cret pasS"), digest);
   EXPECT_EQ(lumet::common::IPCDispatch::KioskPasswordDigest(""), "");
   // A refusal closes the second GUI.
   b.daemon.Send("A1\tKCC_Failure\n");
   EXPECT_TRUE(RunUntil([&b]() { return b.closes == 1; }));
   EXPECT_EQ(b.grants, 0);
}

TEST(DaemonClient, AnOpenIsAskedForOnceAndARefusalIsItsOwnSignal)
{
   Connected c;
   ASSERT_TRUE(c.Up());
   int allowed = 0, refused = 0;
   c.gui.openAllowed.connect([&allowed]() { allowed++; });
   c.gui.openRefused.connect([&refused]() { refused++; });

   // Another GUI holds the VM: refused, and nothing else happens here.
   c.gui.OpenVM("/vm/held.kyrn");
   EXPECT_EQ(c.daemon.Line(), "Q1\tBC_VMOpened\t/vm/held.kyrn");
   {
      LogCapture logs;
      c.daemon.Send("A1\tKCC_Failure\n");
      EXPECT_TRUE(RunUntil([&refused]() { return refused == 1; }));
      EXPECT_TRUE(logs.Has("This virtual machine is already open."));
   }
   EXPECT_EQ(allowed, 0);
   EXPECT_EQ(c.closes, 0);

   // Granted; the same path again is this GUI's own and is not asked for a second time
   // (the daemon would find this GUI's entry and refuse it).
   c.gui.OpenVM("/vm/free.kyrn");
   EXPECT_EQ(c.daemon.Line(), "Q2\tBC_VMOpened\t/vm/free.kyrn");
   c.daemon.Send("A2\tKCC_Success\n");
   EXPECT_TRUE(RunUntil([&allowed]() { return allowed == 1; }));
   c.gui.OpenVM("/vm/free.kyrn");
   EXPECT_EQ(allowed, 2);
   // A reply that breaks the protocol counts as no daemon: the open goes on.
   c.gui.OpenVM("/vm/other.kyrn");
   EXPECT_EQ(c.daemon.Line(), "Q3\tBC_VMOpened\t/vm/other.kyrn");
   c.daemon.Send("A3\n");
   EXPECT_TRUE(RunUntil([&allowed]() { return allowed == 3; }));
   EXPECT_EQ(refused, 1);
   EXPECT_FALSE(c.gui.StartRefused());

   // The daemon gone while it is asked: its answer never comes, the open goes on.
   c.gui.OpenVM("/vm/last.kyrn");
   EXPECT_EQ(c.daemon.Line(), "Q4\tBC_VMOpened\t/vm/last.kyrn");
   c.daemon.Send("C\tKCC_Log\t" + std::string(70 * 1024, 'x') + "\n");
   EXPECT_TRUE(RunUntil([&allowed]() { return allowed == 4; }));
   // Afterwards nobody is asked.
   c.gui.OpenVM("/vm/after.kyrn");
   EXPECT_EQ(allowed, 5);
   EXPECT_EQ(c.closes, 0);
}

TEST(DaemonClient, WithoutTheDaemonStartsAreGrantedAtOnce)
{
   lumet::IPCLumetDispatch gui;
   LogCapture logs;
   int grants = 0, allowed = 0;
   gui.openGranted.connect([&grants]() { grants++; });
   gui.openAllowed.connect([&allowed]() { allowed++; });
   gui.FinishOpenVM("/vm/a.kyrn", false);
   EXPECT_EQ(grants, 1);
   gui.FinishOpenKioskVM("/vm/a.kyrn", "pw", "");
   EXPECT_EQ(grants, 2);
   gui.OpenVM("/vm/a.kyrn");
   EXPECT_EQ(allowed, 1);
   gui.CloseVM(true);
   EXPECT_EQ(logs.Count("Lumet dispatch: Opening VM while not connected to the daemon."), 2);
   EXPECT_TRUE(logs.Has("Lumet dispatch: Closing VM while not connected to the daemon."));
}

TEST(DaemonClient, ExitPromptCountCyclesBackOnlyAboveOne)
{
   Connected c;
   ASSERT_TRUE(c.Up());
   struct Case {
      const char *count;
      bool cycles;
   } cases[] = {{"2", true}, {"1", false}, {"x", false}, {"3 GUIs", true}, {"", false}};
   unsigned int q = 1;
   for (const Case &each : cases) {
      c.gui.CheckExitDialog();
      EXPECT_EQ(c.daemon.Line(), "Q" + std::to_string(q) + "\tBC_GetNumVMsOpened");
      int before = c.switched;
      c.daemon.Send("A" + std::to_string(q++) + "\t" + each.count + "\n");
      if (each.cycles) {
         EXPECT_EQ(c.daemon.Line(), "C\tBC_Switch\tBC_Arg_Backward\tBC_Arg_Window");
         EXPECT_EQ(c.switched, before + 1);
      } else {
         // The next request's line comes first: nothing was sent in between.
         c.gui.RegisterVM("/vm/mark");
         EXPECT_EQ(c.daemon.Line(), "C\tBC_RegisterVM\t/vm/mark") << each.count;
         EXPECT_EQ(c.switched, before);
      }
   }
}
