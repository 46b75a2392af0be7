/*
 * The console's VM-database binding in this process against a UI process of its own
 * connected over a socket pair: the binding connects, and the remote/ flags it sets read
 * back through it. The UI child also answers prompting events under mks/msg/event/,
 * reporting what each carried.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <map>
#include <string>

#include "harness.h"
#include "ipc.h"
#include "kyrnfer.h"
#include "mksRemote.h"
#include "mksRemoteVmdb.h"
#include "onPoll.h"
#include "pollDefault.h"
#include "pollInterface.h"
#include "vmdbArray.h"
#include "vmdbCnx.h"
#include "vmdbPipe_Streams.h"
#include "vmdbUtil.h"

namespace {

std::string
Get(VmdbCtx *ctx, const std::string &path)
{
   char b[512];
   VmdbError e = Vmdb_Get(ctx, path.c_str(), b, sizeof b);
   return e < 0 ? "<error>" : e == 1 ? "<unset>" : b;
}

/*
 * The UI: a child process with a database of its own that mounts the console's tree and
 * answers every prompting event with the next number of `answers`, writing each event's
 * fields to `report` as "n key=value" lines. It ends when the console's side goes.
 */
[[noreturn]] void
UIMain(int fd, int report, std::vector<int> answers, std::string keep)
{
   alarm(60);
   Poll_InitDefault();
   VmdbDb *db;
   VmdbCtx *ctx;
   if (Vmdb_AllocDb(&db) != 0 || Vmdb_AllocCtx(db, &ctx) != 0) {
      _exit(10);
   }
   IVmdbPoll *poll = OnPoll_New(0x80000001u);
   fcntl(fd, F_SETFL, O_NONBLOCK);
   VmdbPipe *p = VmdbPipeStreams_New(fd, FALSE);
   p->AddRef(p);
   char cnx[VMDB_PATH_SIZE];
   if (Vmdb_ConnectOnPipe(db, VMDB_CNX_SUBSCRIBER, p, poll, cnx) != 0) {
      _exit(11);
   }
   p->Release(p);
   std::string type = std::string(cnx) + "type/sub/";
   char elem[VMDB_PATH_SIZE], abs[VMDB_PATH_SIZE];
   if (Vmdb_NewArrayIndex(ctx, (type + "mountState/req/#").c_str(), elem) < 0) {
      _exit(12);
   }
   Vmdb_GetAbsPath(ctx, elem, abs);
   std::string e = std::string(abs) + "val/path/#1/";
   Vmdb_BeginTransaction(ctx);
   Vmdb_Set(ctx, (type + "mountState/new").c_str(), abs);
   Vmdb_Set(ctx, (e + "local").c_str(), "/m/");
   Vmdb_Set(ctx, (e + "remote").c_str(), "/vm/#1/");
   Vmdb_SetBool(ctx, (e + "present").c_str(), TRUE);
   Vmdb_SetBool(ctx, (e + "doUnset").c_str(), TRUE);
   Vmdb_EndTransaction(ctx, TRUE);
   size_t next = 0;
   std::map<int, bool> done;
   int kept = 0;   // the event answered with id `keep`, its choice taken back later
   for (;;) {
      Poll_LoopTimeout(FALSE, nullptr, POLL_CLASS_MAIN, 5000);
      if (Vmdb_IsUnset(ctx, cnx) == 1) {
         _exit(0);
      }
      for (int n = 1; n <= 255 && next < answers.size(); n++) {
         char name[64];
         snprintf(name, sizeof name, "/m/mks/msg/event/#_mks%x/", n);
         std::string ev = name;
         if (done[n] || Get(ctx, ev + "prompt") != "1" ||
             Get(ctx, ev + "input/choice") != "<unset>") {
            continue;
         }
         done[n] = true;
         if (kept > 0 && n > kept) {
            // The console is past the kept event: its choice is withdrawn, so it
            // looks unanswered from now on.
            char k[64];
            snprintf(k, sizeof k, "/m/mks/msg/event/#_mks%x/input/choice", kept);
            Vmdb_Unset(ctx, k);
            kept = -1;
         }
         if (kept == 0 && !keep.empty() && Get(ctx, ev + "id") == keep) {
            kept = n;
         }
         std::string lines;
         for (const char *k : {"id", "text", "type", "choiceType", "defaultChoice",
                               "cancelChoice", "choiceType/custom/choice/#0/text",
                               "choiceType/custom/choice/#1/text",
                               "choiceType/custom/choice/#2/text",
                               "choiceType/custom/choice/#1/id"}) {
            lines += std::to_string(n) + " " + k + "=" + Get(ctx, ev + k) + "\n";
         }
         if (write(report, lines.data(), lines.size()) < 0) {
            _exit(13);
         }
         Vmdb_Set(ctx, (ev + "input/choice").c_str(), std::to_string(answers[next++]).c_str());
      }
   }
}

class MKSRemoteVmdb : public testing::Test {
public:
   static void SetUpTestSuite()
   {
      Powered::SetUpTestSuite();
      IPC_Init(nullptr);
      KyrnFer_Init();
   }
   void Bind(std::vector<int> answers, std::string keep = "")
   {
      int sp[2], rp[2];
      ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp));
      ASSERT_EQ(0, pipe2(rp, O_CLOEXEC));
      pid_ = fork();
      if (pid_ == 0) {
         close(sp[1]);
         close(rp[0]);
         UIMain(sp[0], rp[1], answers, keep);
      }
      close(sp[0]);
      close(rp[1]);
      report_ = rp[0];
      fcntl(report_, F_SETFL, O_NONBLOCK);
      std::string args = "vm=1;gui=true;vmdbPipeHandle=" + std::to_string(sp[1]);
      ASSERT_TRUE(MrVmdbParseVmdbArgs(args.c_str()));
      bound_ = true;
   }
   void TearDown() override
   {
      if (bound_) {
         MrVmdb_Exit();
      }
      if (pid_ > 0) {
         int ws = 0;
         bool gone = false;
         for (int i = 0; i < 400 && !gone; i++) {
            gone = waitpid(pid_, &ws, WNOHANG) == pid_;
            if (!gone) {
               harness::Pass(5000);
            }
         }
         if (!gone) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &ws, 0);
         }
      }
      if (report_ >= 0) {
         close(report_);
      }
   }
   // The UI's report so far: event number and key to value.
   std::map<int, std::map<std::string, std::string>> Seen()
   {
      char b[8192];
      ssize_t n;
      while ((n = read(report_, b, sizeof b)) > 0) {
         text_.append(b, (size_t)n);
      }
      std::map<int, std::map<std::string, std::string>> seen;
      size_t at = 0;
      for (size_t nl; (nl = text_.find('\n', at)) != std::string::npos; at = nl + 1) {
         std::string l = text_.substr(at, nl - at);
         size_t sp = l.find(' '), eq = l.find('=');
         seen[atoi(l.c_str())][l.substr(sp + 1, eq - sp - 1)] = l.substr(eq + 1);
      }
      return seen;
   }
   bool bound_ = false;
   pid_t pid_ = -1;
   int report_ = -1;
   std::string text_;
};

TEST_F(MKSRemoteVmdb, TheRemoteFlagsReadBack)
{
   Bind({});
   MrVmdb_Connected(TRUE);
   MrVmdb_SetCanReconnect(FALSE);
   EXPECT_TRUE(MrVmdb_IsConnected());
   EXPECT_FALSE(MrVmdb_CanReconnect());
   EXPECT_FALSE(MrVmdb_AttemptReconnect());
   MrVmdb_Connected(FALSE);
   EXPECT_FALSE(MrVmdb_IsConnected());
}

// Clearing remote/attemptReconnect while not connected only logs in a typed-message
// console (this process is one: no VNC session was chosen); a VNC one would end.
TEST_F(MKSRemoteVmdb, AttemptReconnectClearedWhileDisconnectedOnlyLogsWhenTyped)
{
   Bind({});
   ASSERT_FALSE(MKSRemote_IsVNC());
   MrVmdb_Connected(FALSE);
   VmdbCtx *ctx = MrVmdbGetCtx(nullptr, nullptr);
   ASSERT_NE(nullptr, ctx);
   ASSERT_GE(Vmdb_SetBool(ctx, "mks/remote/attemptReconnect", TRUE), 0);
   ASSERT_GE(Vmdb_SetBool(ctx, "mks/remote/attemptReconnect", FALSE), 0);
   Vmdb_FreeCtx(ctx);
   EXPECT_TRUE(harness::RunUntil([] {
      return harness::Logged("not connected yet and attempReconnect changed in IPC case");
   }));
   EXPECT_TRUE(harness::Logged("Reconnect notification (connected:0 attempt:0)."));
   EXPECT_FALSE(MrVmdb_IsConnected());
}

// Each kind of message as an event with the fields its kind wants, and the UI's answer
// as the hook's result; button names are matched without their mnemonic marks.
TEST_F(MKSRemoteVmdb, PostsHintsAndQuestionsCarryTheirFieldsAndReturnTheChoice)
{
   Bind({0, 1, 0, 1, 0, 1});
   static const char *const yesNo[] = {"_Yes", "_No", nullptr};
   static const char *const sdc[] = {"Save", "Discard", "Cancel", nullptr};
   static const char *const retryAbort[] = {"Retry", "Abort", nullptr};
   struct Case {
      const char *id;
      int kind;   // 0 post (error), 1 hint, 2 hint asking, 3 question
      const char *const *choices;
      int result;
      std::map<std::string, std::string> fields;
   } cases[] = {
      {"msg.test.post", 0, nullptr, 0,
       {{"type", "error"}, {"choiceType", "ok"}, {"defaultChoice", "0"}, {"cancelChoice", "0"}}},
      {"msg.test.hintAsk", 2, nullptr, 1,
       {{"type", "hintQuestion"}, {"choiceType", "okCancel"}, {"defaultChoice", "0"},
        {"cancelChoice", "1"}}},
      {"msg.test.hint", 1, nullptr, 0,
       {{"type", "hint"}, {"choiceType", "ok"}, {"cancelChoice", "0"}}},
      {"msg.test.yesNo", 3, yesNo, 1,
       {{"type", "question"}, {"choiceType", "yesNo"}, {"defaultChoice", "0"},
        {"cancelChoice", "1"}}},
      {"msg.test.save", 3, sdc, 0,
       {{"choiceType", "custom"}, {"defaultChoice", "<unset>"}, {"cancelChoice", "2"},
        {"choiceType/custom/choice/#0/text", "Save"},
        {"choiceType/custom/choice/#1/text", "Discard"}, {"choiceType/custom/choice/#1/id", "1"},
        {"choiceType/custom/choice/#2/text", "<unset>"}}},
      {"msg.test.retry", 3, retryAbort, 1,
       {{"choiceType", "retryAbort"}, {"defaultChoice", "0"}, {"cancelChoice", "<unset>"}}},
   };
   for (const Case &c : cases) {
      int got = 0;
      switch (c.kind) {
      case 0: MrVmdb_Post(3, c.id, "text"); break;
      case 1: got = MrVmdb_Hint(FALSE, c.id, "text"); break;
      case 2: got = MrVmdb_Hint(TRUE, c.id, "text"); break;
      default: got = MrVmdb_Question(c.choices, c.id, "text"); break;
      }
      EXPECT_EQ(c.result, got) << c.id;
   }
   auto seen = Seen();
   for (const Case &c : cases) {
      const std::map<std::string, std::string> *ev = nullptr;
      for (const auto &kv : seen) {
         auto id = kv.second.find("id");
         if (id != kv.second.end() && id->second == c.id) {
            ev = &kv.second;
         }
      }
      ASSERT_NE(nullptr, ev) << c.id << " never reached the UI";
      EXPECT_EQ("text", ev->at("text")) << c.id;
      for (const auto &f : c.fields) {
         EXPECT_EQ(f.second, ev->at(f.first)) << c.id << " " << f.first;
      }
   }
}

// The ids of the console's events as its own database holds them (in name order).
std::vector<std::string>
EventIds()
{
   std::vector<std::string> ids;
   VmdbCtx *ctx = MrVmdbGetCtx(nullptr, nullptr);
   if (ctx == nullptr) {
      return ids;
   }
   char cur[VMDB_PATH_SIZE] = "mks/msg/event/#";
   for (int n = 0; n < 256 && Vmdb_GetNextSibling(ctx, cur, cur) == 0; n++) {
      std::string b = cur;
      if (b.back() != '/') {
         b += '/';
      }
      ids.push_back(Get(ctx, b + "id"));
   }
   Vmdb_FreeCtx(ctx);
   return ids;
}

// Answered events beyond the last 20 are cleaned; one whose choice is unset stops the
// cleaning, so it and every later event stay.
TEST_F(MKSRemoteVmdb, CleaningPastTwentyStopsAtAnUnansweredEvent)
{
   Bind(std::vector<int>(60, 0), "msg.test.keep");
   for (int i = 0; i < 25; i++) {
      MrVmdb_Post(0, ("msg.test.a" + std::to_string(i)).c_str(), "text");
   }
   std::vector<std::string> ids = EventIds();
   auto has = [&](const std::string &id) {
      return std::find(ids.begin(), ids.end(), id) != ids.end();
   };
   EXPECT_GE(ids.size(), 20u);
   EXPECT_LE(ids.size(), 21u);
   EXPECT_TRUE(has("msg.test.a24"));
   EXPECT_FALSE(has("msg.test.a3"));

   MrVmdb_Post(0, "msg.test.keep", "text");
   for (int i = 0; i < 25; i++) {
      MrVmdb_Post(0, ("msg.test.b" + std::to_string(i)).c_str(), "text");
   }
   ids = EventIds();
   // Everything from the unanswered event on is still there; only older ones went.
   EXPECT_TRUE(has("msg.test.keep"));
   for (int i = 0; i < 25; i++) {
      EXPECT_TRUE(has("msg.test.b" + std::to_string(i))) << i;
   }
   EXPECT_FALSE(has("msg.test.a3"));
   EXPECT_LE(ids.size(), 26u + 21u);
}

}  // namespace
