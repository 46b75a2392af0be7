// The user interface's side of the MKS against a real MKS side (tests/support/mksSide.h),
// in both database modes: synchronous, where the MKS works on a second context of the
// same database, and queued, where the kyrn stand-in holds the VM's tree and this
// process mirrors it over a VM-database connection on a socket pair, so commits queue
// and come back with their results as a user interface's do. One table of behaviours
// runs in each mode; every wait is the poll loop running until the awaited change.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../../vmdb/test/vmdbCnxTestUtil.h"
#include "kyrnStandin.h"
#include "logCapture.h"
#include "mksInterface.h"
#include "mksInterfaceInt.h"
#include "mksSide.h"
#include "vmSchema.h"
#include "vmdbDb.h"
#include "vmdbDecl.h"

namespace {

const char kVm[] = "/vm/#1/";

// What the callbacks saw, a line a call.
struct Seen {
   // Grows for the whole test and is not cleared, so Has also finds a line from an earlier change.
   // A test that waits for a second event must wait for a different text, as "connected 1" and
   // then "connected 0".
   std::vector<std::string> lines;
   // Read by the messageEvent callback while it runs, so a test sets them before it posts the
   // message.
   int choiceAnswer = 0, suppressAnswer = 0;
   bool Has(const std::string &l) const
   {
      for (const auto &x : lines) {
         if (x == l) {
            return true;
         }
      }
      return false;
   }
};

// The lambdas capture nothing, so they convert to plain function pointers; the Seen object reaches
// them as the client data. The empty initializer leaves releaseEventChanged, virtualScreenChanged
// and resolutionCapsChanged NULL, so every handle made with this table also runs with slots that
// must not be called.
MKSInterfaceCallbacks Callbacks()
{
   MKSInterfaceCallbacks cb = {};
   cb.presentChanged = [](MKSInterface *, void *d, int8 p) {
      // std::to_string takes the int8 as an int, so an unreadable value gives "present -1" and not
      // a character.
      static_cast<Seen *>(d)->lines.push_back("present " + std::to_string(p));
   };
   cb.grabStateChanged = [](MKSInterface *, void *d, MKSGrabState s) {
      static_cast<Seen *>(d)->lines.push_back("grab " + std::to_string(s));
   };
   cb.windowStateChanged = [](MKSInterface *, void *d, MKSWindowState s) {
      static_cast<Seen *>(d)->lines.push_back("window " + std::to_string(s));
   };
   cb.hookedKeyPressed = [](MKSInterface *, void *d, const char *k) {
      static_cast<Seen *>(d)->lines.push_back(std::string("key ") + k);
   };
   cb.messageEvent = [](MKSInterface *, void *d, MKSInterfaceMsg *m) {
      Seen *s = static_cast<Seen *>(d);
      // The message is valid only during the call, so its strings are copied into the line here.
      // The order is text, choice type, default, cancel and count, then an id:text word for each
      // choice; a NULL string shows as "-". Example: "msg pick custom 1 -1 3 7:seven 3:three
      // 9:nine".
      std::string l = std::string("msg ") + (m->text ? m->text : "-") + " " +
                      (m->choiceType ? m->choiceType : "-") + " " +
                      std::to_string(m->defaultChoice) + " " + std::to_string(m->cancelChoice) +
                      " " + std::to_string(m->choiceCount);
      for (int i = 0; i < m->choiceCount; i++) {
         l += " " + std::to_string(m->choices[i].id) + ":" +
              (m->choices[i].text ? m->choices[i].text : "-");
      }
      s->lines.push_back(l);
      // The answer travels back in the message itself; the interface writes it to the element's
      // "input/choice" and "input/suppress" after the callback returns.
      m->choice = s->choiceAnswer;
      m->suppress = s->suppressAnswer;
   };
   cb.resolutionSetDone = [](MKSInterface *, void *d, int index, Bool ok) {
      // The index is printed in decimal although the database element is named in hexadecimal:
      // element "#1a" that succeeds gives "job 26 1".
      static_cast<Seen *>(d)->lines.push_back("job " + std::to_string(index) + " " +
                                              std::to_string(ok));
   };
   cb.remoteConnectedChanged = [](MKSInterface *, void *d, Bool c) {
      static_cast<Seen *>(d)->lines.push_back("connected " + std::to_string(c));
   };
   cb.remoteCanReconnectChanged = [](MKSInterface *, void *d, Bool c) {
      static_cast<Seen *>(d)->lines.push_back("canReconnect " + std::to_string(c));
   };
   cb.localConsolesChanged = [](MKSInterface *, void *d) {
      static_cast<Seen *>(d)->lines.push_back("consoles");
   };
   return cb;
}

// The MKS end, whichever process it lives in. Paths are relative to the VM's path.
class Peer {
public:
   // The fixture deletes the peer through this base type, and StandinPeer's destructor has a
   // process to end and a directory to remove.
   virtual ~Peer() = default;
   // True means the MKS end took the value. In queued mode the user interface's mirror may still
   // lack it, which is why the fixture wraps this in PeerSet.
   virtual bool Set(const std::string &rel, const std::string &value) = 0;
   virtual bool Unset(const std::string &rel) = 0;
   // The value, "<unset>", or "<code>" on failure.
   virtual std::string Get(const std::string &rel) = 0;
   // Carries out the request waiting in "mks/<name>/new" and clears that slot. Used after
   // Answering(false), which leaves requests pending so that a test can look at them first.
   virtual bool AnswerPending(const std::string &name) = 0;
   virtual void Answering(bool on) = 0;
   // The status with which resolution jobs posted from now on end, "done" or "error"; set it
   // before the job is posted.
   virtual void JobStatus(const std::string &status) = 0;
   // A custom message: its choices as "id:text" words (none: the "ok" choice type).
   virtual std::string PostMessage(const std::string &text,
                                   const std::vector<std::string> &choices) = 0;
   // The stale view: the MKS changes "mks/view/val" while the UI's commit is on its way.
   virtual bool ChangeViewBehindTheUi(int value) = 0;
   // The element of the last command the MKS saw, relative to the VM ("" none).
   virtual std::string LastCommand() = 0;
};

// Synchronous mode: the MKS side is a second context of this process's database.
class LocalPeer : public Peer {
public:
   // The context is borrowed: the fixture frees it, and does so after it has destroyed this peer,
   // because side_ works on it.
   LocalPeer(VmdbCtx *ctx) : ctx_(ctx), side_(ctx, kVm) {}
   // Kept apart from the constructor so that the fixture can check the error code.
   VmdbError Attach() { return side_.Attach(); }
   bool Set(const std::string &rel, const std::string &value) override
   {
      return Vmdb_Set(ctx_, (kVm + rel).c_str(), value.c_str()) >= 0;
   }
   bool Unset(const std::string &rel) override
   {
      return Vmdb_Unset(ctx_, (kVm + rel).c_str()) >= 0;
   }
   std::string Get(const std::string &rel) override { return GetStr(ctx_, kVm + rel); }
   bool AnswerPending(const std::string &name) override
   {
      return side_.AnswerPending(name) >= 0;
   }
   void Answering(bool on) override { side_.answerRequests = on; }
   void JobStatus(const std::string &status) override { side_.jobStatus = status; }
   std::string PostMessage(const std::string &text,
                           const std::vector<std::string> &choices) override
   {
      std::vector<mksside::Choice> cs;
      for (const auto &c : choices) {
         // Splits at the first colon, so "7:seven" becomes id 7 with text "seven". std::stoi
         // throws when no number stands before the colon.
         cs.push_back({std::stoi(c.substr(0, c.find(':'))), c.substr(c.find(':') + 1)});
      }
      std::string elem;
      // The default choice is 1 and the cancel choice -1, the two numbers the expected "msg" lines
      // contain. Without choices the type is "ok", and the callback then sees a count of 0.
      VmdbError err = side_.PostMessage("msg.test", text, cs.empty() ? "ok" : "custom", cs, 1,
                                        -1, &elem);
      // The element comes back as an absolute path; cutting it at "mks/" gives the form relative
      // to the VM that Get expects. A failed post and a path without "mks/" both give "", which
      // the caller can test for.
      return err < 0 || elem.find("mks/") == std::string::npos ? ""
                                                                : elem.substr(elem.find("mks/"));
   }
   // Both ends share one database here, so there is no mirror that could lag behind; false tells
   // the test to leave that part out.
   bool ChangeViewBehindTheUi(int) override { return false; }
   std::string LastCommand() override { return side_.lastCommand; }

private:
   VmdbCtx *ctx_;
   mksside::MksSide side_;
};

// Queued mode: the MKS side is the kyrn stand-in's, reached by its command lines; the
// tree it publishes is mirrored here over a socket pair.
class StandinPeer : public Peer {
public:
   explicit StandinPeer(int fd) : dir_(MakeDir()), vm_(Cfg(dir_), fd) {}
   ~StandinPeer() override
   {
      vm_.Ask("quit");
      vm_.Wait();
      std::string cmd = "rm -rf '" + dir_ + "'";
      if (system(cmd.c_str()) != 0) {
         // A destructor cannot use gtest's fatal assertions, so a failed removal is recorded as a
         // non-fatal failure.
         ADD_FAILURE() << cmd;
      }
   }
   // The && keeps the order: the greeting line "ready" is read first, and the serve command is
   // sent only after it. If the greeting is anything else, nothing is sent.
   bool Start() { return vm_.Line() == "ready" && vm_.Ask("mks-serve 3") == "ok"; }
   bool Set(const std::string &rel, const std::string &value) override
   {
      return vm_.Ask("mks set " + rel + " " + value) == "ok";
   }
   bool Unset(const std::string &rel) override { return vm_.Ask("mks unset " + rel) == "ok"; }
   std::string Get(const std::string &rel) override
   {
      std::string a = vm_.Ask("mks get " + rel);
      // rfind with position 0 matches at the start of the reply only. "ok 1024" gives "1024"; any
      // other reply is put in angle brackets, so "unset" becomes "<unset>", the same text the
      // tests compare against in synchronous mode.
      return a.rfind("ok ", 0) == 0 ? a.substr(3) : "<" + a + ">";
   }
   bool AnswerPending(const std::string &name) override
   {
      return vm_.Ask("mks answer " + name) == "ok";
   }
   void Answering(bool on) override
   {
      // A refusal is recorded but does not stop the test, since the interface of Peer gives this
      // call no result.
      EXPECT_EQ("ok", vm_.Ask(std::string("mks answering ") + (on ? "1" : "0")));
   }
   void JobStatus(const std::string &status) override
   {
      EXPECT_EQ("ok", vm_.Ask("mks job-status " + status));
   }
   std::string PostMessage(const std::string &text,
                           const std::vector<std::string> &choices) override
   {
      std::string cmd = "mks msg " + text;
      for (const auto &c : choices) {
         cmd += " " + c;
      }
      std::string a = vm_.Ask(cmd);
      return a.rfind("ok ", 0) == 0 ? a.substr(3) : "";
   }
   bool ChangeViewBehindTheUi(int value) override
   {
      // Unlike PeerSet this does not wait for the mirror, so the user interface's next commit can
      // start from a view value the MKS has already replaced.
      return vm_.Ask("mks set mks/view/val " + std::to_string(value)) == "ok";
   }
   std::string LastCommand() override
   {
      std::string a = vm_.Ask("mks last-cmd");
      return a.rfind("ok ", 0) == 0 ? a.substr(3) : "";
   }

private:
   static std::string MakeDir()
   {
      // mkdtemp writes the final name over the X characters, so the template has to be a writable
      // local array; the return value copies it into a string before the array goes.
      char tmpl[] = "/tmp/mksif_vm.XXXXXX";
      return mkdtemp(tmpl) != nullptr ? tmpl : "";
   }
   // Static, like MakeDir, because both run while the members are still being initialized. It
   // writes a small configuration and an empty .vmsd file beside it, and returns the path of the
   // configuration.
   static std::string Cfg(const std::string &dir)
   {
      std::string cfg = dir + "/vm.kyrn";
      FILE *f = fopen(cfg.c_str(), "w");
      if (f != nullptr) {
         fputs("config.version = \"8\"\ndisplayName = \"mks\"\n", f);
         fclose(f);
      }
      f = fopen((dir + "/vm.vmsd").c_str(), "w");
      if (f != nullptr) {
         fclose(f);
      }
      return cfg;
   }
   std::string dir_;
   KyrnStandin vm_;
};

enum class Mode { Sync, Queued };

// Joins the three parties of a test: mks is the handle under test, peer is the MKS end, and ui is
// the test's own context for reading what the user interface's database holds. The parameter picks
// how they are connected; the test bodies use the same calls in both modes and reach paths through
// uiVm. Callbacks run inside the waits, on the test's own thread, so seen needs no lock.
class MKSInterfaceTest : public testing::TestWithParam<Mode> {
protected:
   void SetUp() override
   {
      // The poll loop has to exist before contexts and the connection are registered with it;
      // TearDown ends it last, after the database is released.
      Poll_InitSimple();
      ASSERT_EQ(0, Vmdb_AllocDb(&db));
      if (GetParam() == Mode::Sync) {
         SetUpLocal();
      } else {
         SetUpStandin();
      }
   }

   void SetUpLocal()
   {
      VmdbSchemaDeclState state;
      // Here the schema is declared locally, because nothing is mirrored. In queued mode the tree
      // arrives through the mount instead. The result of EndRun is the one checked for the whole
      // run of declarations.
      VmdbSchema_BeginRun(&state, db, "/", 1);
      VmSchema_Declare(&state);
      ASSERT_GE(VmdbSchema_EndRun(&state, __FILE__, __LINE__), 0);
      ASSERT_EQ(0, Vmdb_AllocCtx(db, &peerCtx));
      ASSERT_EQ(0, Vmdb_PollRegister(peerCtx, &poll));
      auto local = std::make_unique<LocalPeer>(peerCtx);
      ASSERT_GE(local->Attach(), 0);
      // Moved only now because Attach belongs to LocalPeer and cannot be called through Peer.
      peer = std::move(local);
      // These three give the handle a powered-on VM whose guest can set its resolution and whose
      // MKS is present. ResolutionJobs and ForwardedChanges start from these values and change
      // them.
      ASSERT_TRUE(peer->Set("kyrn/execState/val", "poweredOn"));
      ASSERT_TRUE(peer->Set("guest/caps/resolutionSet", "1"));
      ASSERT_TRUE(peer->Set("mks/present", "1"));
      uiVm = kVm;
      ASSERT_EQ(0, Vmdb_AllocCtx(db, &ui));
      // The module's own database and poll: the handle comes from MKSInterface_Create.
      ASSERT_TRUE(MKSInterface_Init(db, &poll));
      // Set only after MKSInterface_Init has succeeded, so that TearDown pairs MKSInterface_Exit
      // with a completed Init.
      inited = true;
      // A local table is enough, as the handle copies it. The client data is kept as a pointer, so
      // it must be the member seen, which outlives the handle.
      MKSInterfaceCallbacks cb = Callbacks();
      mks = MKSInterface_Create(kVm, &cb, &seen);
      ASSERT_NE(nullptr, mks);
   }

   void SetUpStandin()
   {
      int sp[2];
      ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sp));
      auto standin = std::make_unique<StandinPeer>(sp[1]);
      close(sp[1]);
      bool started = standin->Start();
      peer = std::move(standin);
      ASSERT_TRUE(started) << "the stand-in did not start serving";
      ASSERT_EQ(0, Vmdb_AllocCtx(db, &ui));
      char path[VMDB_PATH_SIZE];
      // A socket carries both directions, so the same descriptor serves for reading and for
      // writing.
      VmdbPipe *pipe = VmdbPipe_CreateOnFds(sp[0], sp[0]);
      VmdbError err = Vmdb_ConnectOnPipe(db, VMDB_CNX_SUBSCRIBER, pipe, &poll, path);
      // Released before the result is checked, so the test's own reference is dropped whether or
      // not the connection succeeded.
      pipe->Release(pipe);
      ASSERT_EQ(0, err);
      std::string req;
      ASSERT_EQ(0, RequestMount(ui, path, "/m/", kVm, true, true, &req));
      ASSERT_TRUE(Until([&] { return GetStr(ui, req + "status") != "<unset>"; }));
      ASSERT_EQ("done", GetStr(ui, req + "status")) << GetStr(ui, req + "status/error");
      // From here on commits queue and report their completion, as a user interface's do.
      Vmdb_SetDbMode(db, 0);
      uiVm = "/m/";
      // Shows that the mirrored tree is really in place before a handle is bound to it.
      ASSERT_EQ("poweredOn", UiGet("kyrn/execState/val"));
      ASSERT_EQ(0, Vmdb_AllocCtx(db, &handleCtx));
      // Registered before the handle is made, because callbacks run from the poll loop the
      // handle's context is registered with. The handle works on a clone, so the fixture still
      // owns handleCtx and frees it.
      ASSERT_EQ(0, Vmdb_PollRegister(handleCtx, &poll));
      MKSInterfaceCallbacks cb = Callbacks();
      mks = MKSInterface_CreateFromCtx(handleCtx, uiVm.c_str(), &cb, &seen);
      ASSERT_NE(nullptr, mks);
   }

   // The order goes from user to used: the handle first, then the module, then the peer before the
   // context it works on, and the database once the contexts are gone. gtest runs this even when
   // SetUp stopped at a failed assertion, so pointers may still be null; MKSInterface_Destroy
   // accepts NULL.
   void TearDown() override
   {
      MKSInterface_Destroy(mks);
      if (handleCtx != nullptr) {
         Vmdb_FreeCtx(handleCtx);
      }
      if (inited) {
         MKSInterface_Exit();
      }
      if (ui != nullptr) {
         Vmdb_FreeCtx(ui);
      }
      peer.reset();
      if (peerCtx != nullptr) {
         Vmdb_FreeCtx(peerCtx);
      }
      Vmdb_Disconnect(db, nullptr);
      Vmdb_ReleaseDb(db);
      Poll_Exit();
      // The count must be back at the fixture's own reference, which shows that Init's reference
      // was given up by Exit and that handles and the connection left none behind.
      EXPECT_EQ(1, poll.refs) << "the interface kept a poll reference";
   }

   // The UI's view of a path below the VM.
   std::string UiGet(const std::string &rel) { return GetStr(ui, uiVm + rel); }
   // Runs the poll loop between checks, so callbacks, queued commits and mirrored changes are
   // delivered while it waits. False means the condition did not become true within the limit.
   bool Until(const std::function<bool()> &done) { return RunLoopUntil(done, 10000); }
   bool UntilSeen(const std::string &line)
   {
      return Until([&] { return seen.Has(line); });
   }
   // Sets a value on the MKS side and waits until the UI's tree has it.
   void PeerSet(const std::string &rel, const std::string &value)
   {
      // The two assertions leave this helper, not the test that called it. The wait compares text,
      // so the value must be given in the form in which the database returns it. It covers the
      // tree only; a test that needs the callback waits with UntilSeen as well.
      ASSERT_TRUE(peer->Set(rel, value)) << rel;
      ASSERT_TRUE(Until([&] { return UiGet(rel) == value; })) << rel << " " << UiGet(rel);
   }
   // Whether a request slot is filled as the user interface sees it: "grabState" looks at
   // "mks/grabState/new".
   bool Pending(const std::string &name) { return UiGet("mks/" + name + "/new") != "<unset>"; }

   SimplePoll poll;
   VmdbDb *db = nullptr;
   VmdbCtx *peerCtx = nullptr;
   // Separate from the handle's context, so that the checks do not depend on the code under test.
   VmdbCtx *ui = nullptr;
   VmdbCtx *handleCtx = nullptr; // the creator's context in queued mode
   std::unique_ptr<Peer> peer;
   // The VM's path in this process's database: "/vm/#1/" in synchronous mode, "/m/" in queued
   // mode.
   std::string uiVm;
   bool inited = false;
   Seen seen;
   MKSInterface *mks = nullptr;
};

TEST_P(MKSInterfaceTest, GrabRequestIsRefusedWhilePendingAndCleanedUpAfter)
{
   PeerSet("mks/grabState/val", "ungrabbedHard");
   // Without this the MKS side could carry out the request at once, and the pending state could
   // not be observed.
   peer->Answering(false);
   ASSERT_TRUE(MKSInterface_Grab(mks, 1));
   ASSERT_TRUE(Until([&] { return peer->Get("mks/grabState/new") != "<unset>"; }));
   // (On a database that queues commits the mirror shows the request once the MKS has
   // taken it.)
   ASSERT_TRUE(Until([&] { return Pending("grabState"); }));
   // The slot holds the path of the request element, written with the user interface's own prefix.
   // Cutting off uiVm, three characters for "/m/", leaves a relative path that works at both ends.
   std::string first = UiGet("mks/grabState/new");
   ASSERT_NE(std::string::npos, first.find("/req/#")) << first;
   ASSERT_EQ(0u, first.find(uiVm)) << first;
   std::string element = first.substr(uiVm.size());
   if (element.back() != '/') {
      element += '/';
   }
   EXPECT_EQ("grabbed", UiGet(element + "val"));
   // A second request while the first is pending is refused and posts nothing.
   EXPECT_FALSE(MKSInterface_Grab(mks, 2));
   EXPECT_EQ(first, UiGet("mks/grabState/new"));

   // The MKS carries it out and clears the slot: the request element goes, the new
   // state reaches slot 1.
   ASSERT_TRUE(peer->AnswerPending("grabState"));
   // 2 is MKS_GRAB_GRABBED, the value the request asked for.
   ASSERT_TRUE(UntilSeen("grab 2"));
   // (A request's value reads through its source once the element is gone.)
   ASSERT_TRUE(Until([&] { return UiGet(element + "val") == "<unset>" && !Pending("grabState"); }))
      << UiGet(element + "val");
   EXPECT_EQ("<unset>", peer->Get(element + "val"));
   EXPECT_TRUE(MKSInterface_IsGrabbed(mks));

   // Idle again: a new request goes out.
   PeerSet("mks/grabState/val", "ungrabbedSoft");
   // Kind 0 is accepted because the state was put to ungrabbedSoft just before; from ungrabbedHard
   // it would be refused.
   EXPECT_TRUE(MKSInterface_Grab(mks, 0));
   EXPECT_TRUE(Until([&] { return peer->Get("mks/grabState/new") != "<unset>"; }));
}

TEST_P(MKSInterfaceTest, GrabKindsByState)
{
   peer->Answering(false);
   struct Case {
      const char *state;
      uint32 kind;
      Bool result;
      // Separate from the result, since TRUE does not imply a request: an already grabbed MKS
      // gives TRUE and posts nothing. Even kind 4 gives TRUE there, while the same kind is refused
      // from ungrabbedHard.
      bool posts;
   } cases[] = {
      {"ungrabbedHard", 0, FALSE, false}, {"ungrabbedHard", 1, TRUE, true},
      {"ungrabbedHard", 4, FALSE, false}, {"ungrabbedSoft", 0, TRUE, true},
      {"ungrabbedSoft", 3, TRUE, true},   {"grabbed", 0, TRUE, false},
      {"grabbed", 1, TRUE, false},        {"grabbed", 4, TRUE, false},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.state) + " kind " + std::to_string(c.kind));
      PeerSet("mks/grabState/val", c.state);
      EXPECT_EQ(c.result, MKSInterface_Grab(mks, c.kind));
      if (c.posts) {
         EXPECT_TRUE(Until([&] { return Pending("grabState"); }));
      } else {
         EXPECT_FALSE(Pending("grabState"));
         EXPECT_EQ("<unset>", peer->Get("mks/grabState/new"));
      }
      if (Pending("grabState")) {
         // Clear the slot without changing the state, so the next case starts idle.
         ASSERT_TRUE(peer->Unset("mks/grabState/new"));
         ASSERT_TRUE(Until([&] { return !Pending("grabState"); }));
      }
   }
}

TEST_P(MKSInterfaceTest, StateTextsAndTheirWarnings)
{
   struct Case {
      const char *path;
      const char *text; // nullptr: unset
      // The column that does not apply holds -1. MKS_GRAB_UNGRABBED_HARD is 0, so the test further
      // down has to be >= 0 to count it as a grab row.
      int grab, window;
      const char *warning;
   } cases[] = {
      {"mks/grabState/val", "grabbed", MKS_GRAB_GRABBED, -1, nullptr},
      {"mks/grabState/val", "ungrabbedSoft", MKS_GRAB_UNGRABBED_SOFT, -1, nullptr},
      {"mks/grabState/val", "ungrabbedHard", MKS_GRAB_UNGRABBED_HARD, -1, nullptr},
      {"mks/grabState/val", "grabbedMotion", MKS_GRAB_UNKNOWN, -1,
       "Bad value for grabState: grabbedMotion"},
      {"mks/grabState/val", nullptr, MKS_GRAB_UNKNOWN, -1, nullptr},
      {"mks/windowState/val", "fullScreen", -1, MKS_WINDOW_FULLSCREEN, nullptr},
      {"mks/windowState/val", "windowed", -1, MKS_WINDOW_WINDOWED, nullptr},
      {"mks/windowState/val", nullptr, -1, MKS_WINDOW_UNKNOWN, nullptr},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.path) + " " + (c.text ? c.text : "unset"));
      if (c.text != nullptr) {
         PeerSet(c.path, c.text);
      } else {
         ASSERT_TRUE(peer->Unset(c.path));
         ASSERT_TRUE(Until([&] { return UiGet(c.path) == "<unset>"; }));
      }
      if (c.grab >= 0) {
         // Opened after the new state has arrived, so a warning logged while the change was being
         // delivered is not counted, just the one from the query. An unset value gives UNKNOWN
         // without a warning; an unrecognized text gives UNKNOWN with one.
         LogCapture log;
         EXPECT_EQ(c.grab, MKSInterface_GetGrabState(mks));
         EXPECT_EQ(c.warning != nullptr ? 1 : 0,
                   LogCapture::Count(LogCapture::Warnings(), "Bad value for grabState"));
         if (c.warning != nullptr) {
            EXPECT_EQ(1, LogCapture::Count(LogCapture::Warnings(), c.warning));
         }
         // Comes after the counts, because this query reads the same text and may log again.
         EXPECT_EQ(c.grab == MKS_GRAB_GRABBED, MKSInterface_IsGrabbed(mks));
      } else {
         EXPECT_EQ(c.window, MKSInterface_GetWindowState(mks));
         EXPECT_EQ(c.window == MKS_WINDOW_FULLSCREEN, MKSInterface_IsFullScreen(mks));
      }
   }
}

TEST_P(MKSInterfaceTest, SettingsRoundTripThroughTheMksTree)
{
   struct Setting {
      Bool (*set)(MKSInterface *, Bool);
      // Null for the settings that have a setter but no getter; for those the tree alone is
      // checked.
      Bool (*get)(MKSInterface *);
      const char *path;
   } settings[] = {
      {MKSInterface_SetHideCursorOnUngrab, MKSInterface_GetHideCursorOnUngrab,
       "mks/hideCursorOnUngrab"},
      {MKSInterface_SetUngrabOnMouseLeave, MKSInterface_GetUngrabOnMouseLeave,
       "mks/ungrabOnMouseLeave"},
      {MKSInterface_SetGrabOnMouseEnter, MKSInterface_GetGrabOnMouseEnter,
       "mks/grabOnMouseEnter"},
      {MKSInterface_SetGrabOnMouseClick, MKSInterface_GetGrabOnMouseClick,
       "mks/grabOnMouseClick"},
      {MKSInterface_SetGrabOnKeyPress, MKSInterface_GetGrabOnKeyPress, "mks/grabOnKeyPress"},
      {MKSInterface_SetAttemptReconnect, nullptr, "mks/remote/attemptReconnect"},
      {MKSInterface_SetAllowKeyboardUngrab, nullptr, "mks/allowKeyboardUngrab"},
      {MKSInterface_SetAllowButtonDownMotionUngrab, nullptr,
       "mks/allowButtonDownMotionUngrab"},
      {MKSInterface_SetReleaseEvent, nullptr, "mks/releaseEvent"},
   };
   for (const Setting &s : settings) {
      // With both values written in turn, at least one write changes the setting, whatever it held
      // before.
      for (Bool v : {TRUE, FALSE}) {
         SCOPED_TRACE(std::string(s.path) + " " + std::to_string(v));
         ASSERT_TRUE(s.set(mks, v));
         const char *want = v ? "1" : "0";
         // Waits for both ends: the peer shows that the commit arrived, and the user interface's
         // tree must hold the value before the getter below reads it.
         EXPECT_TRUE(Until([&] { return peer->Get(s.path) == want && UiGet(s.path) == want; }))
            << peer->Get(s.path);
         if (s.get != nullptr) {
            EXPECT_EQ(v, s.get(mks));
         }
      }
   }
   EXPECT_TRUE(MKSInterface_SetHookedKeys(mks, "0x1d,0x38 0x53"));
   EXPECT_TRUE(MKSInterface_SetFullscreenDesktop(mks, 2));
   EXPECT_TRUE(MKSInterface_SendFocusEvent(mks));
   EXPECT_TRUE(MKSInterface_SendCtrlAltDel(mks));
   EXPECT_TRUE(MKSInterface_SetViewClip(mks, 1, 2, 300, 400));
   // What the five calls above leave at the MKS end. SendCtrlAltDel accounts for the two keyEvent
   // values and SetViewClip for the four clip values.
   const std::pair<const char *, const char *> written[] = {
      {"mks/uiHookedKeys/keylist", "0x1d,0x38 0x53"},
      {"mks/fullscreenDesktop", "2"},
      {"mks/focusEvent", "1"},
      {"mks/keyEvent/modifiers", "3"},
      {"mks/keyEvent/scancode", "339"},
      {"mks/view/clip/x", "1"},
      {"mks/view/clip/y", "2"},
      {"mks/view/clip/width", "300"},
      {"mks/view/clip/height", "400"},
   };
   for (const auto &[path, value] : written) {
      // Each value is awaited by itself, since in queued mode the commits may not have arrived
      // when the setters return.
      EXPECT_TRUE(Until([&] { return peer->Get(path) == value; }))
         << path << " " << peer->Get(path);
   }
}

TEST_P(MKSInterfaceTest, ForwardedChanges)
{
   PeerSet("mks/virtualScreen/width", "1024");
   PeerSet("mks/virtualScreen/height", "768");
   EXPECT_EQ(1024, MKSInterface_GetVirtualScreenWidth(mks));
   EXPECT_EQ(768, MKSInterface_GetVirtualScreenHeight(mks));
   EXPECT_TRUE(MKSInterface_IsPresent(mks));
   PeerSet("mks/present", "0");
   // The fixture started with "present" at 1, so this is a real change and the callback has
   // something to report.
   EXPECT_TRUE(UntilSeen("present 0"));
   EXPECT_FALSE(MKSInterface_IsPresent(mks));

   // The remote flags are parsed as decimal numbers: any nonzero one is TRUE.
   // (The VM tree declares it BOOL, so "2" never reaches this side.)
   PeerSet("mks/remote/connected", "1");
   EXPECT_TRUE(UntilSeen("connected 1"));
   PeerSet("mks/remote/connected", "0");
   EXPECT_TRUE(UntilSeen("connected 0"));
   PeerSet("mks/remote/canReconnect", "1");
   EXPECT_TRUE(UntilSeen("canReconnect 1"));
   PeerSet("mks/uiHookedKeys/pressed", "ctrl-alt-ins");
   EXPECT_TRUE(UntilSeen("key ctrl-alt-ins"));
}

TEST_P(MKSInterfaceTest, LocalConsoleWindows)
{
   EXPECT_EQ(0, MKSInterface_GetMKSWindow(mks, 0)); // no console yet
   PeerSet("mks/consoles/local/#1/uiWindow", "11");
   PeerSet("mks/consoles/local/#1/mksWindow", "101");
   PeerSet("mks/consoles/local/#2/uiWindow", "22");
   PeerSet("mks/consoles/local/#2/mksWindow", "202");
   // The four writes may cause several calls; one line is enough, since the callback carries no
   // detail.
   EXPECT_TRUE(UntilSeen("consoles"));
   // Window 0 takes the first console and so gives 101; 11 and 22 match their own consoles; 33
   // matches none and gives 0, the same answer as with no console at all.
   const std::pair<int32, int32> cases[] = {{0, 101}, {11, 101}, {22, 202}, {33, 0}};
   for (const auto &[uiWindow, mksWindow] : cases) {
      EXPECT_EQ(mksWindow, MKSInterface_GetMKSWindow(mks, uiWindow)) << uiWindow;
   }
}

TEST_P(MKSInterfaceTest, ResolutionJobs)
{
   // Without the capability nothing is posted.
   PeerSet("guest/caps/resolutionSet", "0");
   EXPECT_FALSE(MKSInterface_CanSetResolution(mks));
   // 0 means that the guest cannot do it, in contrast to the -1 of a failure; neither can be
   // mistaken for a job, whose index is above 0.
   EXPECT_EQ(0, MKSInterface_SetResolution(mks, 800, 600));
   PeerSet("guest/caps/resolutionSet", "1");
   EXPECT_TRUE(MKSInterface_CanSetResolution(mks));

   // A VM that is not powered on refuses quietly.
   PeerSet("kyrn/execState/val", "poweredOff");
   {
      LogCapture log;
      // The capability is back at 1 here, so it is the power state that refuses. The two checks
      // below hold it to logging nothing.
      EXPECT_EQ(-1, MKSInterface_SetResolution(mks, 800, 600));
      EXPECT_TRUE(LogCapture::Logs().empty());
      EXPECT_TRUE(LogCapture::Warnings().empty());
   }
   PeerSet("kyrn/execState/val", "poweredOn");

   for (const char *status : {"done", "error"}) {
      SCOPED_TRACE(status);
      // Set before the job goes out, because the peer may answer as soon as the loop runs.
      peer->JobStatus(status);
      LogCapture log;
      int32 index = MKSInterface_SetResolution(mks, 1280, 720);
      ASSERT_GT(index, 0);
      Bool ok = strcmp(status, "done") == 0;
      // The success digit keeps the two rounds apart even if both jobs had the same index: "done"
      // must end in 1 and "error" in 0.
      std::string line = "job " + std::to_string(index) + " " + std::to_string(ok);
      ASSERT_TRUE(UntilSeen(line));
      EXPECT_EQ(ok ? 0 : 1, LogCapture::Count(LogCapture::Warnings(),
                                              "Resolution set job failed 'error'"));
      char job[32];
      // Element names are hexadecimal, so the returned index is formatted with %x: 26 looks for
      // "#1a".
      snprintf(job, sizeof job, "guest/resolutionSetJob/#%x/", index);
      // The job's input arrived; the element goes once its status is in.
      EXPECT_TRUE(Until([&] { return peer->Get(std::string(job) + "in/width") == "1280" ||
                                     peer->Get(std::string(job) + "in/width") == "<unset>"; }));
      // Shows that the finished job's element is gone from the user interface's tree, for failed
      // jobs as well as successful ones.
      EXPECT_TRUE(Until([&] { return UiGet(std::string(job) + "run") == "<unset>"; }))
         << UiGet(std::string(job) + "run");
   }
}

TEST_P(MKSInterfaceTest, MessagesAreAnsweredInTheirElement)
{
   seen.choiceAnswer = 7;
   seen.suppressAnswer = 1;
   std::string custom = peer->PostMessage("pick", {"7:seven", "3:three", "9:nine"});
   ASSERT_FALSE(custom.empty());
   ASSERT_TRUE(UntilSeen("msg pick custom 1 -1 3 7:seven 3:three 9:nine"));
   // The returned element path ends in "/", so the input names are appended directly. 7 is the id
   // of a choice, not its position in the list, which is 0.
   EXPECT_TRUE(Until([&] { return peer->Get(custom + "input/choice") == "7"; }))
      << peer->Get(custom + "input/choice");
   EXPECT_TRUE(Until([&] { return peer->Get(custom + "input/suppress") == "1"; }));

   // Another choice type has no choice list; an answer the callback left alone is 0.
   seen.choiceAnswer = 0;
   seen.suppressAnswer = 0;
   std::string plain = peer->PostMessage("note", {});
   ASSERT_TRUE(UntilSeen("msg note ok 1 -1 0"));
   EXPECT_TRUE(Until([&] { return peer->Get(plain + "input/choice") == "0"; }));
   EXPECT_TRUE(Until([&] { return peer->Get(plain + "input/suppress") == "0"; }));
}

TEST_P(MKSInterfaceTest, ReconnectCommandIsRemovedOnceAnswered)
{
   ASSERT_TRUE(MKSInterface_Reconnect(mks, TRUE, "console.example", "AB:CD"));
   // The MKS answers the command; this side then drops the element from its tree.
   std::string cmd;
   // The command's element is not known in advance, so it is asked for on every round until the
   // peer has seen one and its status is "done".
   ASSERT_TRUE(Until([&] {
      cmd = peer->LastCommand();
      return !cmd.empty() && peer->Get(cmd + "status") == "done";
   })) << cmd;
   EXPECT_EQ("console.example", peer->Get(cmd + "op/reconnect/in/sslHostname"));
   EXPECT_EQ("AB:CD", peer->Get(cmd + "op/reconnect/in/sslThumbprint"));
   EXPECT_EQ("1", peer->Get(cmd + "op/reconnect/in/sslRequired"));
   EXPECT_TRUE(Until([&] {
      // Starts as FALSE, so a failing query counts as not yet empty and the wait goes on.
      Bool empty = FALSE;
      return Vmdb_IsArrayEmpty(ui, (uiVm + "mks/remote/cmd/##").c_str(), &empty) >= 0 && empty;
   }));
}

TEST_P(MKSInterfaceTest, ViewIsWritten)
{
   EXPECT_TRUE(MKSInterface_SetView(mks, 4242));
   EXPECT_TRUE(Until([&] { return peer->Get("mks/view/val") == "4242"; }));
   // A commit the MKS's own change made stale is sent again with the same value.
   if (peer->ChangeViewBehindTheUi(17)) {
      EXPECT_TRUE(MKSInterface_SetView(mks, 5151));
      EXPECT_TRUE(Until([&] { return peer->Get("mks/view/val") == "5151"; }))
         << peer->Get("mks/view/val");
   }
}

INSTANTIATE_TEST_SUITE_P(MKSInterface, MKSInterfaceTest, testing::Values(Mode::Sync, Mode::Queued),
                         [](const testing::TestParamInfo<Mode> &i) {
                            // gtest requires names made of letters, digits and underscores that
                            // differ between parameters; these make the mode readable in the
                            // test's name.
                            return i.param == Mode::Sync ? std::string("Sync")
                                                         : std::string("Queued");
                         });

TEST(MKSInterfaceJobIndex, HexAfterTheLastHash)
{
   // "#1a" is read as hexadecimal, 26, and the VM's own "#1" earlier in the path is passed over.
   // The last two paths give -1 for different reasons: one has no '#', the other no digits after
   // it.
   const std::pair<const char *, int32> cases[] = {
      {"/vm/#1/guest/resolutionSetJob/#1a/", 26},
      {"/vm/#1/guest/resolutionSetJob/#7/", 7},
      {"/jobs/resolutionSetJob/", -1},
      {"/vm/#1/guest/resolutionSetJob/#/", -1},
   };
   for (const auto &[path, index] : cases) {
      EXPECT_EQ(index, MKSIFGetJobIndex(path)) << path;
   }
}

TEST(MKSInterfaceModule, ArgumentsAndKeyboardFilter)
{
   EXPECT_TRUE(MKSInterface_IsKeyboardFilterAvailable());
   MKSInterfaceCallbacks cb = {};
   LogCapture log;
   EXPECT_EQ(nullptr, MKSInterface_CreateFromCtx(nullptr, kVm, &cb, nullptr));
   EXPECT_EQ(1, LogCapture::Count(LogCapture::Warnings(),
                                  "MKSInterface_CreateFromCtx: Invalid argument(s)."));
   // NULL has to be accepted; the fixture's TearDown depends on it when no handle was made.
   MKSInterface_Destroy(nullptr);
}

// A database whose security refuses the job's input with a given code.
struct RefuseJobInput : VmdbSecurityOps {
   // Static, so a test can change the refusal between cases while the same object stays installed
   // in the database.
   static VmdbError code;
   RefuseJobInput() : VmdbSecurityOps{Nop, Nop, Lock, Check, nullptr} {}
   static void Nop(VmdbSecurityOps *) {}
   static void Lock(VmdbSecurityOps *, Bool) {}
   // Refuses a set below a resolution job's "in" part and lets everything else pass.
   // "/vm/#1/guest/resolutionSetJob/#1/in/width" gets the code, while "/vm/#1/mks/view/val" gets
   // 0. The failure thus comes when the job's input is written, not at an earlier read.
   static VmdbError Check(VmdbSecurityOps *, const char *, const char *path, int kind,
                          const char *, uint64 *, uint32 *)
   {
      return kind == VMDB_OP_SET && strstr(path, "/resolutionSetJob/") != nullptr &&
                   strstr(path, "/in/") != nullptr
                ? code
                : 0;
   }
};
VmdbError RefuseJobInput::code = 0;

TEST(MKSInterfaceModule, RefusedResolutionJobsSayWhy)
{
   Poll_InitSimple();
   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;
   ASSERT_EQ(0, Vmdb_AllocDb(&db));
   VmdbSchemaDeclState state;
   VmdbSchema_BeginRun(&state, db, "/", 1);
   VmSchema_Declare(&state);
   ASSERT_GE(VmdbSchema_EndRun(&state, __FILE__, __LINE__), 0);
   ASSERT_EQ(0, Vmdb_AllocCtx(db, &ctx));
   // Power state and capability must both be in place, or SetResolution would return before it
   // reaches the job's input and the refusal would not be met.
   ASSERT_EQ(0, Vmdb_Set(ctx, "/vm/#1/kyrn/execState/val", "poweredOn"));
   ASSERT_EQ(0, Vmdb_Set(ctx, "/vm/#1/guest/caps/resolutionSet", "1"));
   // Static, so that it outlives the database, which is given its address.
   static RefuseJobInput refuse;
   ASSERT_EQ(0, VmdbDb_SetSecurityOps(db, &refuse));
   MKSInterfaceCallbacks cb = {};
   MKSInterface *mks = MKSInterface_CreateFromCtx(ctx, kVm, &cb, nullptr);
   ASSERT_NE(nullptr, mks);
   // A denied access has a message of its own; another code is logged as a number, here
   // VMDB_E_FAIL as -1.
   const std::pair<VmdbError, const char *> cases[] = {
      {VMDB_E_ACCESS_DENIED, "Resolution change permission denied"},
      {VMDB_E_FAIL, "Resolution change failed: -1"},
   };
   for (const auto &[code, line] : cases) {
      RefuseJobInput::code = code;
      // A new capture for each case, so the count of 1 does not include the line of the case
      // before.
      LogCapture log;
      EXPECT_EQ(-1, MKSInterface_SetResolution(mks, 640, 480)) << line;
      EXPECT_EQ(1, LogCapture::Count(LogCapture::Logs(), line)) << line;
   }
   MKSInterface_Destroy(mks);
   Vmdb_FreeCtx(ctx);
   Vmdb_ReleaseDb(db);
   Poll_Exit();
}

// A VM path with nothing below it: every read fails, and each query gives its fallback.
TEST(MKSInterfaceModule, FallbacksWhenNothingCanBeRead)
{
   Poll_InitSimple();
   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;
   ASSERT_EQ(0, Vmdb_AllocDb(&db));
   // Two bare nodes, enough for "/novm/" and "/novm/mks/" to exist as paths, with no values
   // declared below them.
   ASSERT_GE(VmdbDecl_Node(db, "/", "novm", 1, VMDB_TYPE_NODE, nullptr), 0);
   ASSERT_GE(VmdbDecl_Node(db, "/novm/", "mks", 1, VMDB_TYPE_NODE, nullptr), 0);
   ASSERT_EQ(0, Vmdb_AllocCtx(db, &ctx));
   MKSInterfaceCallbacks cb = {};
   MKSInterface *mks = MKSInterface_CreateFromCtx(ctx, "/novm/", &cb, nullptr);
   if (mks == nullptr) {
      // Everything is released first because GTEST_SKIP returns from the test.
      Vmdb_FreeCtx(ctx);
      Vmdb_ReleaseDb(db);
      Poll_Exit();
      GTEST_SKIP() << "the database refuses a current path outside its schema";
   }
   {
      LogCapture log;
      // A failed read gives UNGRABBED_HARD, unlike a declared but unset value, which gives
      // UNKNOWN.
      EXPECT_EQ(MKS_GRAB_UNGRABBED_HARD, MKSInterface_GetGrabState(mks));
      EXPECT_EQ(MKS_WINDOW_UNKNOWN, MKSInterface_GetWindowState(mks));
      EXPECT_FALSE(MKSInterface_IsPresent(mks));
      EXPECT_EQ(-1, MKSInterface_GetVirtualScreenWidth(mks));
      EXPECT_EQ(-1, MKSInterface_GetVirtualScreenHeight(mks));
      EXPECT_FALSE(MKSInterface_CanSetResolution(mks));
      // 0 and not -1: the capability cannot be read, counts as absent and is checked before the
      // power state.
      EXPECT_EQ(0, MKSInterface_SetResolution(mks, 640, 480));
      EXPECT_EQ(0, MKSInterface_GetMKSWindow(mks, 0));
      EXPECT_FALSE(MKSInterface_Grab(mks, 1));
      EXPECT_FALSE(MKSInterface_SetHideCursorOnUngrab(mks, TRUE));
      const std::pair<Bool (*)(MKSInterface *), const char *> getters[] = {
         {MKSInterface_GetHideCursorOnUngrab, "hideCursorOnUngrab"},
         {MKSInterface_GetUngrabOnMouseLeave, "ungrabOnMouseLeave"},
         {MKSInterface_GetGrabOnMouseEnter, "grabOnMouseEnter"},
         {MKSInterface_GetGrabOnMouseClick, "grabOnMouseClick"},
         {MKSInterface_GetGrabOnKeyPress, "grabOnKeyPress"},
      };
      for (const auto &[get, name] : getters) {
         EXPECT_FALSE(get(mks));
         // The capture spans all five getters, but each search text contains the getter's own
         // name, so a count of 1 means one warning from that getter.
         EXPECT_EQ(1, LogCapture::Count(LogCapture::Warnings(), std::string("MKSIF failed to query ") +
                                                                   name + " state"))
            << name;
      }
   }
   MKSInterface_Destroy(mks);
   Vmdb_FreeCtx(ctx);
   Vmdb_ReleaseDb(db);
   Poll_Exit();
}

} // namespace
