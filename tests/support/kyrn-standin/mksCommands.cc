// The MKS of the running VM, as far as the user interface sees it: the VM's tree (the VM
// schema at "/", the VM at "/vm/#1/") published over a VM-database connection, with the
// MKS answering requests in its "mks/" subtree (tests/support/mksSide.h).
//
// The tree lives on a thread of its own that runs the process's poll loop; the command
// loop hands it one line at a time through a pipe and waits for the answer, so only that
// thread ever touches the database.
//
//   mks-serve <fd>         publish the tree on the connected socket fd
//   mks set <rel> <value> | unset <rel> | get <rel>      paths below the VM's path
//   mks answer <name>      carry out the pending grabState or windowState request
//   mks answering 0|1      whether requests are carried out as they come
//   mks job-status <text>  the status the next resolution-set jobs end with (a job's
//                          size also resizes the console's screen, VncResize)
//   mks msg <text> [<id>:<text> ...]   post a message event (custom choices if given)
//   mks last-cmd           the element of the last command answered
//   mks stop               disconnect and end the thread
//   power ...              the tree's power machine (vmdbServe.cc); "standin.execState"
//                          of the configuration is the state the tree starts in, its
//                          "standin.power..." keys what the machine fails or holds
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../mksSide.h"
#include "dictionary.h"
#include "pollInterface.h"
#include "standin.h"
#include "vmSchema.h"
#include "vmdb.h"
#include "vmdbArray.h"
#include "vmdbCallback.h"
#include "vmdbCnx.h"
#include "vmdbPipe.h"

namespace standin {

namespace {

const char kVm[] = "/vm/#1/";

// The database's poll interface over the process's poll loop (used on the MKS thread).
struct LoopPoll : IVmdbPoll {
   LoopPoll() : IVmdbPoll{AddRef, Release, Reg, Unreg, RegPeriodic, UnregPeriodic} {}
   static int Flag(int cls)
   {
      return cls == VMDB_POLL_CLASS_OUTPUT ? POLL_FLAG_WRITE : POLL_FLAG_READ;
   }
   static void AddRef(IVmdbPoll *) {}
   static void Release(IVmdbPoll *) {}
   static int Reg(IVmdbPoll *, int cls, VmdbPollFn fn, void *data, int fd)
   {
      return Poll_Callback(POLL_CS_MAIN, Flag(cls), fn, data, POLL_DEVICE, fd, nullptr) ==
                   POLL_OK
                ? 0
                : -1;
   }
   static void Unreg(IVmdbPoll *, int cls, VmdbPollFn fn, void *data)
   {
      Poll_CallbackRemove(POLL_CS_MAIN, Flag(cls), fn, data, POLL_DEVICE);
   }
   static int RegPeriodic(IVmdbPoll *, VmdbPollFn fn, void *data, uint32 us)
   {
      return Poll_CallbackTimer(fn, data, us, TRUE, nullptr) == POLL_OK ? 0 : -1;
   }
   static void UnregPeriodic(IVmdbPoll *, VmdbPollFn fn, void *data)
   {
      Poll_CallbackRemoveTimer(fn, data, TRUE);
   }
};

struct Mks {
   std::thread thread;
   int toThread[2] = {-1, -1};   // command lines in
   int fromThread[2] = {-1, -1}; // answer lines out
   bool running = false;
   // Only the MKS thread touches these.
   LoopPoll poll;
   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;
   mksside::MksSide *side = nullptr;
   bool stop = false;
   Process *process = nullptr; // the VM the tree serves (its configuration, its snapshots)
};

Mks gMks;

std::string Get(const std::string &rel)
{
   char buf[1024];
   VmdbError err = Vmdb_Get(gMks.ctx, (kVm + rel).c_str(), buf, sizeof buf);
   if (err < 0) {
      return "error " + std::to_string(err);
   }
   return err == 1 ? "ok <unset>" : std::string("ok ") + buf;
}

std::string Result(VmdbError err)
{
   return err < 0 ? "error " + std::to_string(err) : "ok";
}

// One command on the MKS thread.
std::string Run(const std::vector<std::string> &w)
{
   if (w.size() == 3 && w[0] == "set") {
      return Result(Vmdb_Set(gMks.ctx, (kVm + w[1]).c_str(), w[2].c_str()));
   }
   if (w.size() == 2 && w[0] == "unset") {
      return Result(Vmdb_Unset(gMks.ctx, (kVm + w[1]).c_str()));
   }
   if (w.size() == 2 && w[0] == "get") {
      return Get(w[1]);
   }
   if (w.size() == 2 && w[0] == "answer") {
      return Result(gMks.side->AnswerPending(w[1]));
   }
   if (w.size() == 2 && w[0] == "answering") {
      gMks.side->answerRequests = w[1] == "1";
      return "ok";
   }
   if (w.size() == 2 && w[0] == "job-status") {
      gMks.side->jobStatus = w[1];
      return "ok";
   }
   if (w.size() >= 2 && w[0] == "msg") {
      std::vector<mksside::Choice> choices;
      for (size_t i = 2; i < w.size(); i++) {
         size_t colon = w[i].find(':');
         if (colon == std::string::npos) {
            return "error choice";
         }
         choices.push_back({atoi(w[i].substr(0, colon).c_str()), w[i].substr(colon + 1)});
      }
      std::string elem;
      VmdbError err = gMks.side->PostMessage("msg.standin", w[1],
                                             choices.empty() ? "ok" : "custom", choices, 1, -1,
                                             &elem);
      if (err < 0) {
         return Result(err);
      }
      size_t at = elem.find("mks/");
      return at == std::string::npos ? "error path" : "ok " + elem.substr(at);
   }
   if (w.size() == 1 && w[0] == "last-cmd") {
      return gMks.side->lastCommand.empty() ? "error none" : "ok " + gMks.side->lastCommand;
   }
   if (!w.empty() && w[0] == "power") {
      return PowerCommand(w);
   }
   if (!w.empty() && w[0] == "remdev") {
      return RemoteDeviceCommand(w);
   }
   if (w.size() == 1 && w[0] == "stop") {
      gMks.stop = true;
      return "ok";
   }
   return "error usage";
}

void OnCommand(void *)
{
   // One line per write: the command loop waits for each answer before the next.
   char buf[4096];
   ssize_t n = read(gMks.toThread[0], buf, sizeof buf - 1);
   if (n <= 0) {
      gMks.stop = true;
      return;
   }
   buf[n] = '\0';
   std::istringstream words(buf);
   std::vector<std::string> w;
   for (std::string x; words >> x;) {
      w.push_back(x);
   }
   std::string answer = Run(w) + "\n";
   if (write(gMks.fromThread[1], answer.data(), answer.size()) != (ssize_t)answer.size()) {
      gMks.stop = true;
   }
}

VmdbError SetUpTree(int fd)
{
   VmdbError err = Vmdb_AllocDb(&gMks.db);
   if (err < 0) {
      return err;
   }
   VmdbSchemaDeclState state;
   VmdbSchema_BeginRun(&state, gMks.db, "/", 1);
   VmSchema_Declare(&state);
   err = VmdbSchema_EndRun(&state, __FILE__, __LINE__);
   if (err >= 0) {
      err = Vmdb_AllocCtx(gMks.db, &gMks.ctx);
   }
   if (err >= 0) {
      err = Vmdb_PollRegister(gMks.ctx, &gMks.poll);
   }
   std::string vm = kVm;
   const std::pair<const char *, const char *> initial[] = {
      {"kyrn/execState/val", "poweredOn"},
      {"guest/caps/resolutionSet", "1"},
      {"mks/present", "1"},
   };
   for (const auto &[path, value] : initial) {
      if (err >= 0) {
         err = Vmdb_Set(gMks.ctx, (vm + path).c_str(), value);
      }
   }
   if (err >= 0) {
      gMks.side = new mksside::MksSide(gMks.ctx, vm);
      // The guest's tools take the size asked for: the console's screen follows.
      gMks.side->resize = [](int32 width, int32 height) {
         return width > 0 && height > 0 && VncResize(uint32(width), uint32(height));
      };
      err = gMks.side->Attach();
   }
   if (err >= 0) {
      err = AttachPower(gMks.db, &gMks.poll, vm, gMks.process);
   }
   if (err >= 0) {
      char cnxPath[VMDB_PATH_SIZE];
      VmdbPipe *pipe = VmdbPipe_CreateOnFds(fd, fd);
      err = Vmdb_ConnectOnPipe(gMks.db, VMDB_CNX_PUBLISHER, pipe, &gMks.poll, cnxPath);
      pipe->Release(pipe);
   }
   return err;
}

void TearDownTree()
{
   if (gMks.db != nullptr) {
      Vmdb_Disconnect(gMks.db, nullptr);
   }
   DetachPower();
   if (gMks.ctx != nullptr) {
      Vmdb_FreeCtx(gMks.ctx);
      gMks.ctx = nullptr;
   }
   delete gMks.side;
   gMks.side = nullptr;
   if (gMks.db != nullptr) {
      Vmdb_ReleaseDb(gMks.db);
      gMks.db = nullptr;
   }
}

void ThreadMain(int fd, int readyFd)
{
   if (!ClaimPollLoop()) {
      std::string busy = "error the poll loop serves another session\n";
      if (write(readyFd, busy.data(), busy.size()) < 0) {
         // The command loop's wait ends without an answer.
      }
      return;
   }
   Poll_InitSimple();
   VmdbError err = SetUpTree(fd);
   std::string ready = err < 0 ? "error " + std::to_string(err) + "\n" : "ok\n";
   if (write(readyFd, ready.data(), ready.size()) < 0 || err < 0) {
      TearDownTree();
      Poll_Exit();
      ReleasePollLoop();
      return;
   }
   Poll_Callback(POLL_CS_MAIN, POLL_FLAG_READ | POLL_FLAG_PERIODIC, OnCommand, nullptr,
                 POLL_DEVICE, gMks.toThread[0], nullptr);
   while (!gMks.stop) {
      Poll_LoopTimeout(FALSE, nullptr, POLL_CLASS_MAIN, 100000);
   }
   Poll_CallbackRemove(POLL_CS_MAIN, POLL_FLAG_READ | POLL_FLAG_PERIODIC, OnCommand, nullptr,
                       POLL_DEVICE);
   TearDownTree();
   Poll_Exit();
   ReleasePollLoop();
}

// The answer line from the MKS thread, bounded in time.
std::string Answer()
{
   std::string line;
   for (int guard = 0; guard < 4096; guard++) {
      struct pollfd p = {gMks.fromThread[0], POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) {
         return "error no answer";
      }
      char c;
      if (read(gMks.fromThread[0], &c, 1) != 1) {
         return "error no answer";
      }
      if (c == '\n') {
         return line;
      }
      line += c;
   }
   return "error long answer";
}

std::string Serve(Process &p, const std::vector<std::string> &args)
{
   if (args.size() != 1 || gMks.running) {
      return "error usage";
   }
   // Read on the MKS thread while this one waits for its answer.
   gMks.process = &p;
   int fd = atoi(args[0].c_str());
   if (pipe(gMks.toThread) != 0 || pipe(gMks.fromThread) != 0) {
      return std::string("error ") + strerror(errno);
   }
   gMks.stop = false;
   gMks.thread = std::thread(ThreadMain, fd, gMks.fromThread[1]);
   gMks.running = true;
   std::string ready = Answer();
   if (ready != "ok") {
      gMks.thread.join();
      gMks.running = false;
   }
   return ready;
}

std::string MksCommand(Process &, const std::vector<std::string> &args)
{
   if (!gMks.running || args.empty()) {
      return "error not serving";
   }
   std::string line;
   for (const std::string &a : args) {
      line += (line.empty() ? "" : " ") + a;
   }
   line += "\n";
   if (write(gMks.toThread[1], line.data(), line.size()) != (ssize_t)line.size()) {
      return "error write";
   }
   std::string answer = Answer();
   if (args[0] == "stop") {
      gMks.thread.join();
      gMks.running = false;
   }
   return answer;
}

} // namespace

void StopMks()
{
   if (gMks.running) {
      std::string stop = "stop\n";
      if (write(gMks.toThread[1], stop.data(), stop.size()) == (ssize_t)stop.size()) {
         Answer();
      }
      gMks.thread.join();
      gMks.running = false;
   }
   for (int *p : {gMks.toThread, gMks.fromThread}) {
      for (int i = 0; i < 2; i++) {
         if (p[i] >= 0) {
            close(p[i]);
            p[i] = -1;
         }
      }
   }
}

void RegisterMksCommands()
{
   static const Command rows[] = {
      {"mks-serve", "mks-serve <fd>", Serve},
      {"mks", "mks set|unset|get|answer|answering|job-status|msg|stop ...", MksCommand},
      {"power", "power state|fail|hold|held|release|guest-off ...",
       [](Process &p, const std::vector<std::string> &args) {
          std::vector<std::string> w = {"power"};
          w.insert(w.end(), args.begin(), args.end());
          return MksCommand(p, w);
       }},
      {"remdev", "remdev state|read|fail <key> ...",
       [](Process &p, const std::vector<std::string> &args) {
          std::vector<std::string> w = {"remdev"};
          w.insert(w.end(), args.begin(), args.end());
          return MksCommand(p, w);
       }},
   };
   AddCommands(rows, sizeof rows / sizeof rows[0]);
}

} // namespace standin
