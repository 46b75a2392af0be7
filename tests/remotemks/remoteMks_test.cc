/*
 * zorvik-remotemks as its parent UI starts it: the command line and the descriptor
 * hand-off of real runs, the "-@" string, and the whole road under mks-parent against
 * kyrn-standin (connect, publish remote/connected, end when the VM closes). Every child
 * has its own pipes and temporary directory and is gone after the test.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "../support/childFds.h"
#include "mksRemoteVmdb.h"

namespace {

const char *kConsole = ZV_BINARY_DIR "/mks/remote/zorvik-remotemks";
const char *kParent = ZV_BINARY_DIR "/tests/remotemks/mks-parent";
const char *kStandin = ZV_BINARY_DIR "/tests/support/kyrn-standin/kyrn-standin";

struct Outcome {
   int status = -1;   // exit status, or 128 + signal
   std::string out;   // standard output and error together
};

/*
 * Runs a program with its output captured; prepare runs in the child before exec (to
 * place descriptors). The child is killed after 60 s.
 */
Outcome
Start(const std::vector<std::string> &args, const std::function<void()> &prepare = {},
      const std::function<void()> &afterFork = {})
{
   int out[2];
   Outcome r;
   if (pipe(out) != 0) {
      return r;
   }
   pid_t pid = fork();
   if (pid == 0) {
      int null = open("/dev/null", O_RDONLY);
      dup2(null, 0);
      dup2(out[1], 1);
      dup2(out[1], 2);
      if (prepare) {
         prepare();
      }
      std::vector<char *> argv;
      for (const std::string &a : args) {
         argv.push_back(const_cast<char *>(a.c_str()));
      }
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
   }
   if (pid < 0) {
      // The kill and the wait below would take -1 as "every process" and "any child".
      close(out[0]);
      close(out[1]);
      return r;
   }
   close(out[1]);
   if (afterFork) {
      afterFork();
   }
   auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
   for (;;) {
      int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                    end - std::chrono::steady_clock::now()).count();
      struct pollfd p = {out[0], POLLIN, 0};
      if (left <= 0 || poll(&p, 1, left) <= 0) {
         kill(pid, SIGKILL);
         break;
      }
      char b[4096];
      ssize_t n = read(out[0], b, sizeof b);
      if (n <= 0) {
         break;
      }
      r.out.append(b, (size_t)n);
   }
   close(out[0]);
   int ws = 0;
   waitpid(pid, &ws, 0);
   r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
   return r;
}

const char kUsage[] = "this executable should not be invoked directly.";

TEST(RemoteMKSCommandLine, UsageFailuresEndWithStatusOne)
{
   struct Case {
      const char *why;
      std::vector<std::string> args;
   } cases[] = {
      {"-H not a number", {"-@", "vm=1;gui=true", "-H", "12x"}},
      {"-H a closed descriptor", {"-@", "vm=1;gui=true", "-H", "77"}},
      {"-P not a number", {"-@", "vm=1;gui=true", "-P", "two"}},
      {"an option outside the set", {"-@", "vm=1;gui=true", "-Z"}},
      {"no -@", {"-H", "1", "-P", "2"}},
   };
   for (const Case &c : cases) {
      std::vector<std::string> args = {kConsole};
      args.insert(args.end(), c.args.begin(), c.args.end());
      Outcome r = Start(args);
      EXPECT_EQ(1, r.status) << c.why;
      EXPECT_NE(std::string::npos, r.out.find(kUsage)) << c.why << ": " << r.out;
   }
}

/*
 * A -H value in hexadecimal naming an open socket passes the options; a message that
 * carries no descriptor (data only, or nothing before the peer closes) then ends the
 * start-up with status 1 without the usage text.
 */
TEST(RemoteMKSCommandLine, ADescriptorlessMessageOverTheSocketEndsTheStartUp)
{
   for (bool sendData : {true, false}) {
      int sp[2];
      ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp));
      Outcome r = Start({kConsole, "-@", "vm=1;gui=true", "-H", "0x5", "-P", "2"},
                    [&] {
                       ChildFds_Place({{sp[1], 5}});
                    },
                    [&] {
                       close(sp[1]);
                       if (sendData) {
                          ASSERT_EQ(1, write(sp[0], "x", 1));
                       }
                       close(sp[0]);
                    });
      EXPECT_EQ(1, r.status) << sendData;
      EXPECT_EQ(std::string::npos, r.out.find(kUsage)) << r.out;
   }
}

bool
PassFd(int sock, int fd)
{
   char byte = 0;
   struct iovec iov = {&byte, 1};
   union {
      struct cmsghdr align;
      char buf[CMSG_SPACE(sizeof(int))];
   } u;
   memset(&u, 0, sizeof u);
   struct msghdr m = {};
   m.msg_iov = &iov;
   m.msg_iovlen = 1;
   m.msg_control = u.buf;
   m.msg_controllen = sizeof u.buf;
   struct cmsghdr *c = CMSG_FIRSTHDR(&m);
   c->cmsg_level = SOL_SOCKET;
   c->cmsg_type = SCM_RIGHTS;
   c->cmsg_len = CMSG_LEN(sizeof(int));
   memcpy(CMSG_DATA(c), &fd, sizeof fd);
   return sendmsg(sock, &m, 0) == 1;
}

/*
 * Without "gui=" the binding module fails: the start-up ends with status 1 and the
 * modules before it are undone, last first (the worker groups log their figures as they
 * shut down), and the failing module's own exit does not run.
 */
TEST(RemoteMKSCommandLine, AFailingModuleUndoesTheOnesBeforeIt)
{
   char tmpl[] = "/tmp/remoteMksXXXXXX";
   ASSERT_NE(nullptr, mkdtemp(tmpl));
   std::string log = std::string(tmpl) + "/console.log";
   int sp[2];
   ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp));
   Outcome r = Start({kConsole, "-@", "vm=1;vmdbPipeHandle=0", "-H", "5", "-P", "2", "-L", log},
                     [&] {
                        ChildFds_Place({{sp[1], 5}});
                     },
                     [&] {
                        close(sp[1]);
                        int null = open("/dev/null", O_RDONLY);
                        EXPECT_TRUE(PassFd(sp[0], null));
                        close(null);
                        close(sp[0]);
                     });
   std::ifstream in(log);
   std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
   std::error_code ec;
   std::filesystem::remove_all(tmpl, ec);
   EXPECT_EQ(1, r.status) << r.out;
   size_t parse = text.find("MrVmdbParseVmdbArgs: Could not parse the gui value");
   size_t failed = text.find("Module \"MKSVmdb\" initialization failed.");
   size_t worker = text.find("WORKER: asyncOps=");
   ASSERT_NE(std::string::npos, parse) << text;
   ASSERT_NE(std::string::npos, failed) << text;
   ASSERT_NE(std::string::npos, worker) << text;
   EXPECT_LT(parse, failed);
   EXPECT_LT(failed, worker);
   EXPECT_EQ(std::string::npos, text.find("MKS Remote protocol is")) << text;
}

TEST(MKSRemoteVmdbArgs, FieldsOfTheArgumentString)
{
   std::string sixtyFour(64, '7');
   struct Case {
      std::string text;
      bool ok;
      const char *vm;
      int64 mapSize, pipe;
   } cases[] = {
      {"vm=3;gui=false;vmdbPipeHandle=7", true, "3", 0, 7},
      {"gui=TRUE;vm=12;vmdbMemMapSize=0x3000;vmdbPipeHandle=010", true, "12", 0x3000, 8},
      {"vm=3;vmdbPipeHandle=7", false, "", 0, 0},              // no gui=
      {"gui=true;vmdbPipeHandle=7", false, "", 0, 0},          // no vm=
      {"vm=1;gui=true;vmdbMemMapSize=12k", false, "", 0, 0},
      {"vm=1;gui=true;vmdbPipeHandle=", false, "", 0, 0},
      {"vm=1;gui=true;vmdbMemMapSize=" + sixtyFour, true, "1", 0, -1},  // counts as absent
      {"vm=" + sixtyFour + ";gui=true", false, "", 0, 0},
      {"vm=1;gui=true", true, "1", 0, -1},
   };
   for (const Case &c : cases) {
      MrVmdbArgs a;
      ASSERT_EQ(c.ok, (bool)MrVmdb_ParseArgString(c.text.c_str(), &a)) << c.text;
      if (c.ok) {
         EXPECT_STREQ(c.vm, a.vm) << c.text;
         EXPECT_EQ(c.mapSize, a.memMapSize) << c.text;
         EXPECT_EQ(c.pipe, a.pipeHandle) << c.text;
         EXPECT_EQ(-1, a.memMapHandle) << c.text;
      }
   }
}

/*
 * The main road: under mks-parent the console takes the descriptor kyrn-standin's VNC
 * server accepted, publishes remote/connected and remote/canReconnect in the VM tree the
 * parent mounts, and ends by itself when kyrn-standin closes the connection; with
 * remote/attemptReconnect set it waits instead and comes back on a reconnect command with
 * a new descriptor, or ends when the flag is cleared while it waits; a reconnect command
 * it cannot read changes nothing; and it ends when the parent's database connection goes.
 */
TEST(RemoteMKSParent, ConnectsPublishesReconnectsAndEnds)
{
   struct Case {
      const char *mode;
      std::vector<const char *> lines;
   } cases[] = {
      // kyrn-standin's close may come as an end of stream or, with an update request
      // still unread on its side, as a reset: either way the console sees the server go.
      {"drop", {"MKS Remote disconnected from server"}},
      {"reconnect",
       {"The console waits: remote/connected = 0.",
        "The console reconnected: remote/connected = 1, the command is done.",
        "MKS Remote successfully reconnected, updating status"}},
      {"close-db", {"Closed this side's database connection."}},
      // A reconnect command it cannot read is done without a reconnect.
      {"bad-host",
       {"The command is done; the console stays connected: remote/connected = 1.",
        "MrVmdbCmdReconnect failed", "MKS Remote disconnected from server"}},
      // Waiting for a reconnect, it ends once the UI no longer wants one.
      {"give-up",
       {"The console waits: remote/connected = 0",
        "MrVmdb: not connected and attemptReconnect is disabled, shutting down"}},
   };
   for (const Case &c : cases) {
      char tmpl[] = "/tmp/remoteMksXXXXXX";
      ASSERT_NE(nullptr, mkdtemp(tmpl));
      Outcome r = Start({kParent, kConsole, kStandin, tmpl, c.mode});
      std::error_code ec;
      std::filesystem::remove_all(tmpl, ec);
      EXPECT_EQ(0, r.status) << c.mode << "\n" << r.out;
      std::vector<const char *> lines = {"connected = 1", "canReconnect = 1",
                                         "MKS Remote protocol is VNC", "Remote MKS exit.",
                                         "The console ended on its own with status 0."};
      lines.insert(lines.end(), c.lines.begin(), c.lines.end());
      for (const char *line : lines) {
         EXPECT_NE(std::string::npos, r.out.find(line)) << c.mode << ": " << line << "\n"
                                                        << r.out;
      }
   }
}

/*
 * The typed-message road: with -P 1 the console connects the session, publishes
 * remote/connected with remote/canReconnect false, powers on when the VM process says
 * so, answers the paint with update requests, and ends when the VM process goes.
 */
TEST(RemoteMKSParent, TheTypedSessionPowersOnPaintsAndEnds)
{
   char tmpl[] = "/tmp/remoteMksXXXXXX";
   ASSERT_NE(nullptr, mkdtemp(tmpl));
   Outcome r = Start({kParent, kConsole, kStandin, tmpl, "typed"});
   std::error_code ec;
   std::filesystem::remove_all(tmpl, ec);
   EXPECT_EQ(0, r.status) << r.out;
   for (const char *line : {"MKS Remote protocol is IPC", "connected = 1, canReconnect = 0",
                            "kyrn-standin: ok power-on", "kyrn-standin painted",
                            "MKS client receive FB layout image: 64x48x window: 64x48x",
                            "Remote MKS exit.", "The console ended on its own with status 0."}) {
      EXPECT_NE(std::string::npos, r.out.find(line)) << line << "\n" << r.out;
   }
}

/*
 * TLS to the VM: kyrn-standin serves the console's connection with a certificate made
 * by openssl; the console verifies it against the thumbprint the UI gave it. A wrong
 * thumbprint ends the start-up with status 1, also with -C maybe; -C OFF (any case)
 * switches the check off and the session runs.
 */
TEST(RemoteMKSParent, TheVNCSessionVerifiesTheVMsCertificate)
{
   if (system("command -v openssl >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "no openssl command";
   }
   struct Case {
      std::vector<std::string> args;
      bool connects;
   } cases[] = {
      {{"tls", "right"}, true},
      {{"tls", "wrong"}, false},
      {{"tls", "wrong", "maybe"}, false},
      {{"tls", "wrong", "OFF"}, true},
   };
   for (const Case &c : cases) {
      char tmpl[] = "/tmp/remoteMksXXXXXX";
      ASSERT_NE(nullptr, mkdtemp(tmpl));
      std::vector<std::string> argv = {kParent, kConsole, kStandin, tmpl};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      Outcome r = Start(argv);
      std::error_code ec;
      std::filesystem::remove_all(tmpl, ec);
      std::string name = c.args.size() > 2 ? c.args[1] + " -C " + c.args[2] : c.args[1];
      EXPECT_EQ(0, r.status) << name << "\n" << r.out;
      std::vector<const char *> lines;
      if (c.connects) {
         lines = {"kyrn-standin serves the console's connection over TLS", "connected = 1",
                  "SSL: connected with", "MKS Remote disconnected from server", "Remote MKS exit.",
                  "The console ended on its own with status 0."};
      } else {
         lines = {"The console ended before it connected, with status 1."};
         EXPECT_EQ(std::string::npos, r.out.find("connected = 1")) << name << "\n" << r.out;
      }
      for (const char *line : lines) {
         EXPECT_NE(std::string::npos, r.out.find(line)) << name << ": " << line << "\n" << r.out;
      }
   }
}

// The typed-message road has no reconnect: a reconnect command ends that console.
TEST(RemoteMKSParent, AReconnectCommandEndsATypedConsole)
{
   char tmpl[] = "/tmp/remoteMksXXXXXX";
   ASSERT_NE(nullptr, mkdtemp(tmpl));
   Outcome r = Start({kParent, kConsole, kStandin, tmpl, "typed-reconnect"});
   std::error_code ec;
   std::filesystem::remove_all(tmpl, ec);
   for (const char *line : {"connected = 1, canReconnect = 0", "posted a reconnect command",
                            "MKS Remote attempting to reconnect", "NOT_IMPLEMENTED",
                            "The console ended on its own with status 1."}) {
      EXPECT_NE(std::string::npos, r.out.find(line)) << line << "\n" << r.out;
   }
}

// The VM's MKS messages reach the core in a typed session: absolute pointing switches
// (and is logged), LEDs, key repeat and the key release are taken, and a message the
// VM has no business sending ends the console as an internal error.
TEST(RemoteMKSParent, TheVMsMKSMessagesReachTheTypedConsole)
{
   char tmpl[] = "/tmp/remoteMksXXXXXX";
   ASSERT_NE(nullptr, mkdtemp(tmpl));
   Outcome r = Start({kParent, kConsole, kStandin, tmpl, "typed-handlers"});
   std::error_code ec;
   std::filesystem::remove_all(tmpl, ec);
   for (const char *line : {"kyrn-standin sent the MKS messages", "kyrn-standin: ok post 217",
                            "MKS switching absolute mouse on", "MKS switching absolute mouse off",
                            "kyrn-standin: ok post 176", "NOT_REACHED",
                            "The console ended on its own with status 1."}) {
      EXPECT_NE(std::string::npos, r.out.find(line)) << line << "\n" << r.out;
   }
}

}  // namespace

/*
 * The console's messages on the X road: at power-on it tells that Xvfb has no video-mode
 * extension (a hint), it posts the VM console's full screen with direct VGA (kyrn-standin's
 * state bits 3), and it asks whether to override the input lock another console seems to
 * hold when the UI asks for a grab (a Yes/No question). Each reaches the parent's mirrored
 * tree with the fields its kind wants; the parent's answer Yes returns to the console,
 * which clears the lock on the root window. Then a grab the UI asks for holds the X
 * pointer (another client's XGrabPointer gets AlreadyGrabbed) until the UI's ungrab.
 */
TEST(RemoteMKSParent, MessagesReachTheUIAndTheGrabHoldsTheXPointer)
{
   if (system("command -v Xvfb >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "no Xvfb";
   }
   char tmpl[] = "/tmp/remoteMksXXXXXX";
   ASSERT_NE(nullptr, mkdtemp(tmpl));
   Outcome r = Start({kParent, kConsole, kStandin, tmpl, "xconsole", "--events", "--grab"});
   std::error_code ec;
   std::filesystem::remove_all(tmpl, ec);
   EXPECT_EQ(0, r.status) << r.out;
   for (const char *line :
        {"(msg.xinfo.novidmodes; type hint, choiceType ok, defaultChoice 0, cancelChoice 0):"
         " Unable to query the valid mode lines",
         "(msg.mks.vncClientFullScreen; type info, choiceType ok, defaultChoice 0,"
         " cancelChoice 0): Console display updates disabled.",
         "(msg.mks.lockFail; type question, choiceType yesNo, defaultChoice 0,"
         " cancelChoice 1): Failed to acquire lock to grab keyboard and mouse input.",
         "After the answer the console overrode the input lock: it reads 0.",
         "While the console holds its grab (input lock 1), another client's XGrabPointer"
         " gets AlreadyGrabbed.",
         "After the ungrab (input lock 0) it gets GrabSuccess.",
         "the console ended on its own with status 0."}) {
      EXPECT_NE(std::string::npos, r.out.find(line)) << line << "\n" << r.out;
   }
}

/*
 * A person at the console as the UI starts it: xdotool clicks, moves and types in the
 * console's window under Xvfb, another client's window covers it, an xclip owns the
 * clipboard, and the UI writes its preferences and hot keys through the VM database.
 * kyrn-standin, the VM, must receive the grab, the keys (the key map's scan codes) and
 * the host's clipboard text; the X pointer grab must follow the console's grab state;
 * a hooked key is the UI's and not the VM's. Each row is one run of the console. After a
 * grab the pointer layer takes the first motion as where the pointer is, so the rows that
 * need a motion to be looked at move twice.
 */
TEST(RemoteMKSParent, APersonsClicksKeysAndClipboardReachTheVM)
{
   if (system("command -v Xvfb >/dev/null && command -v xdotool >/dev/null &&"
              " command -v xclip >/dev/null") != 0) {
      GTEST_SKIP() << "no Xvfb, xdotool or xclip";
   }
   struct Case {
      const char *name;
      std::vector<std::string> options;   // --pref, --set and --step, in order
   } cases[] = {
      {"a click grabs; keys, a hooked key and the clipboard",
       {"--step", "keylist:0x30,0", "--step", "clip:from the host", "--step", "click",
        "--step", "grabbed:grabbed", "--step", "held",
        "--step", "sent:pointer 100 80 0 0 0 0x10", "--step", "sent:cut from the host",
        "--step", "key:b", "--step", "key:a", "--step", "sent:key 0x1e down",
        "--step", "sent:key 0x1e up", "--step", "unsent:key 0x30", "--step", "hooked:0x30,0",
        "--step", "request:ungrabbedHard", "--step", "grabbed:ungrabbedHard",
        "--step", "free"}},
      {"a hooked key with the hot-key modifiers (0xffff) is the UI's only with them held",
       {"--step", "keylist:0x1e,0xffff", "--step", "click", "--step", "grabbed:grabbed",
        "--step", "key:a", "--step", "sent:key 0x1e down", "--step", "key:ctrl+alt+a",
        "--step", "hooked:0x1e,0xffff", "--step", "key:b", "--step", "sent:key 0x30 up",
        "--step", "unsent:key 0x1e down|key 0x1e up|key 0x1e down"}},
      {"grabOnMouseClick off: a click does not grab",
       {"--pref", "grabOnMouseClick=0", "--step", "click", "--step", "nograb",
        "--step", "free", "--step", "key:a", "--step", "unsent:key 0x1e"}},
      {"grabOnKeyPress: a key grabs at the pointer and reaches the VM",
       {"--pref", "grabOnKeyPress=1", "--pref", "grabOnMouseClick=0", "--step", "move:60,50",
        "--step", "key:a", "--step", "grabbed:grabbed", "--step", "held",
        "--step", "sent:pointer 60 50 0 0 0 0x10", "--step", "sent:key 0x1e down"}},
      {"grabOnKeyPress off: a key does not grab",
       {"--pref", "grabOnMouseClick=0", "--step", "move:60,50", "--step", "key:a",
        "--step", "nograb", "--step", "unsent:key 0x1e"}},
      {"motionGrab: after a soft release a motion grabs again, the release's own warp not",
       {"--step", "click", "--step", "grabbed:grabbed", "--step", "move:220,160",
        "--step", "request:ungrabbedSoft", "--step", "grabbed:ungrabbedSoft",
        "--step", "stays:ungrabbedSoft", "--step", "move:150,100",
        "--step", "grabbed:grabbed", "--step", "held"}},
      {"motionGrab off: the motion does not",
       {"--pref", "motionGrab=0", "--step", "click", "--step", "grabbed:grabbed",
        "--step", "request:ungrabbedSoft", "--step", "grabbed:ungrabbedSoft",
        "--step", "move:150,100", "--step", "stays:ungrabbedSoft", "--step", "free"}},
      {"mks.focusGrab: the focus grabs",
       {"--set", "mks.focusGrab=TRUE", "--pref", "grabOnMouseClick=0", "--step", "move:30,30",
        "--step", "focus", "--step", "grabbed:grabbed", "--step", "held"}},
      {"queryButtonDownUngrab: a drag out of the grabbed console would release it",
       {"--step", "drag:400,50=0", "--step", "click", "--step", "grabbed:grabbed",
        "--step", "drag:400,50=0", "--step", "set:allowButtonDownMotionUngrab=1",
        "--step", "drag:400,50=1", "--step", "drag:100,60=0", "--step", "drag:0,60=1"}},
      {"ungrabIfObscured: a window over the console releases it",
       {"--step", "click", "--step", "grabbed:grabbed", "--step", "cover",
        "--step", "move:120,90", "--step", "move:140,100", "--step", "grabbed:ungrabbedHard",
        "--step", "free"}},
      {"ungrabIfObscured off: the console keeps its grab",
       {"--pref", "ungrabIfObscured=0", "--step", "click", "--step", "grabbed:grabbed",
        "--step", "cover", "--step", "move:120,90", "--step", "move:140,100",
        "--step", "sent:pointer 28761 32932", "--step", "stays:grabbed",
        "--step", "held"}},
   };
   for (const Case &c : cases) {
      char tmpl[] = "/tmp/remoteMksXXXXXX";
      ASSERT_NE(nullptr, mkdtemp(tmpl));
      std::vector<std::string> argv = {kParent, kConsole, kStandin, tmpl, "xconsole"};
      argv.insert(argv.end(), c.options.begin(), c.options.end());
      Outcome r = Start(argv);
      std::error_code ec;
      std::filesystem::remove_all(tmpl, ec);
      EXPECT_EQ(0, r.status) << c.name << "\n" << r.out;
      EXPECT_NE(std::string::npos, r.out.find("the console ended on its own with status 0."))
         << c.name << "\n" << r.out;
   }
}

/*
 * The frame counter an operator asks for with remotemks.statsFile: while the guest
 * repaints its whole screen the console replaces the file (never leaving its temporary beside
 * it) with the frames it showed and the monotonic times of the first and the last; the
 * count covers the first screen and the repaints, and the times are in order and within
 * the run.
 */
TEST(RemoteMKSParent, TheFrameCounterFileCountsTheFramesShown)
{
   if (system("command -v Xvfb >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "no Xvfb";
   }
   char tmpl[] = "/tmp/remoteMksXXXXXX";
   ASSERT_NE(nullptr, mkdtemp(tmpl));
   std::string d = tmpl, stats = d + "/frames";
   struct timespec t0, t1;
   clock_gettime(CLOCK_MONOTONIC, &t0);
   std::vector<std::string> argv = {kParent, kConsole, kStandin, d, "xconsole",
                                    "--set", "remotemks.statsFile=" + stats};
   for (const char *rgb : {"ff0000", "00ff00", "0000ff"}) {
      // The whole screen in one colour, shown before the next paint: one frame each.
      argv.insert(argv.end(), {"--step", std::string("vm:vnc-paint 0 0 320 200 ") + rgb,
                               "--step", std::string("colour:300,180,") + rgb});
   }
   Outcome r = Start(argv);
   clock_gettime(CLOCK_MONOTONIC, &t1);
   std::ifstream in(stats);
   std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
   bool leftover = std::filesystem::exists(stats + ".new");
   std::error_code ec;
   std::filesystem::remove_all(d, ec);
   ASSERT_EQ(0, r.status) << r.out;
   unsigned frames = 0;
   double first = 0, last = 0;
   ASSERT_EQ(3, sscanf(text.c_str(), "frames %u\nfirstFrameMs %lf\nlastFrameMs %lf", &frames,
                       &first, &last))
      << text;
   EXPECT_FALSE(leftover);
   EXPECT_GE(frames, 4u) << text;
   double start = t0.tv_sec * 1e3 + t0.tv_nsec / 1e6, end = t1.tv_sec * 1e3 + t1.tv_nsec / 1e6;
   EXPECT_LE(start, first) << text;
   EXPECT_LT(first, last) << text;
   EXPECT_LE(last, end) << text;
}

/*
 * Video from the VM: kyrn-standin sends a YV12 and a YUY2 stream (two frames each, which
 * may leave as one update) over a screen it painted, in ZYUVOverlayRect, or in YUVOverlayRect when the console is told not to
 * offer the compressed one. The console's window must show each last frame as python
 * converts it (BT.601, within 1 a channel), and the guest's own picture again once the
 * stream ends.
 */
TEST(RemoteMKSParent, VideoStreamsShowInTheWindowAndTheirEndClearsThem)
{
   if (system("command -v Xvfb >/dev/null") != 0) {
      GTEST_SKIP() << "no Xvfb";
   }
   struct Case {
      std::vector<std::string> settings;
      const char *encoding;
   } cases[] = {
      {{}, "ZYUVOverlayRect"},
      {{"--set", "RemoteDisplay.noZYUVOverlayRect=TRUE"}, "YUVOverlayRect"},
   };
   const std::string frames = ZV_SOURCE_DIR "/tests/remotemks/yuvFrames.py";
   for (const Case &c : cases) {
      char tmpl[] = "/tmp/remoteMksXXXXXX";
      ASSERT_NE(nullptr, mkdtemp(tmpl));
      std::string d = tmpl;
      struct Stream {
         const char *id, *format, *x, *y, *under;
      } streams[] = {{"0", "YV12", "40", "30", "102030"}, {"3", "YUY2", "200", "130", "ff00ff"}};
      std::vector<std::string> argv = {kParent, kConsole, kStandin, d, "xconsole"};
      argv.insert(argv.end(), c.settings.begin(), c.settings.end());
      argv.insert(argv.end(), {"--step", "vm:vnc-paint 40 30 64 48 102030"});
      int seed = 1;
      for (const Stream &s : streams) {
         std::string at = std::string(s.x) + " " + s.y;
         std::string probe = std::to_string(atoi(s.x) + 10) + "," + std::to_string(atoi(s.y) + 10);
         for (int k = 0; k < 2; k++, seed++) {
            std::string base = d + "/" + s.format + std::to_string(k);
            ASSERT_EQ(0, system(("python3 " + frames + " " + s.format + " 64 48 " +
                                 std::to_string(seed) + " " + base + ".raw " + base + ".ppm")
                                   .c_str()));
            argv.insert(argv.end(), {"--step", std::string("vm:vnc-video ") + s.id + " " +
                                                  s.format + " 64 48 " + at + " 64 48 " +
                                                  base + ".raw"});
         }
         std::string last = d + "/" + s.format + "1.ppm";
         argv.insert(argv.end(), {"--step", std::string("shows:") + s.x + "," + s.y + "," + last,
                                  "--step", std::string("vm:vnc-video ") + s.id + " end",
                                  "--step", "colour:" + probe + "," + s.under});
      }
      Outcome r = Start(argv);
      std::error_code ec;
      std::filesystem::remove_all(d, ec);
      EXPECT_EQ(0, r.status) << c.encoding << "\n" << r.out;
      EXPECT_NE(std::string::npos, r.out.find(std::string(": ok ") + c.encoding))
         << c.encoding << "\n" << r.out;
      EXPECT_NE(std::string::npos, r.out.find("the console ended on its own with status 0."))
         << c.encoding << "\n" << r.out;
   }
}
