// The power machine of the VM's tree (the tree mksCommands.cc publishes): it answers the
// user interface's commands under the VM's "cmd/##" array and its "kyrn/execState"
// requests on a context of its own, on the MKS thread, and a test steers it with
// "power" command lines:
//
//   power state                 the execution state ("ok poweredOn")
//   power fail <op> <code> <text...>   the next <op> command fails with that code and text
//   power hold 0|1|<op>...      no command, every command or the <op> commands stay in
//                               progress until cancelled or released
//   power held                  how many commands are held
//   power progress <percent>    the held commands report that much done (percentDone)
//   power release               carries out the held commands
//   power guest-off             the guest powers itself off
//
// The VM's configuration arms the same before the tree is served, so that a test can
// choose them before a user interface starts the VM: standin.powerFail.<op> = "<code>
// <text...>" as "power fail", standin.powerHold = "1" or "<op> ..." as "power hold".
//
// Every power command (powerOn, powerOff, suspend, reset, resume, as a command or as a
// request of kyrn/execState) is one line of power-commands.log beside the VM's
// configuration once it has ended: "<op> option <softOption> result done" or "... result
// error <code> <text>" (a request's option is its param/softOption; none: "default").
//
// Handed over on "kyrn-vmdb" by the authentication daemon, the process serves that tree
// (TreeHandoff) and, when its configuration names one in standin.commands, a UNIX socket
// on which a test sends the same command lines as on standard input (one reply line each;
// at most 8 clients, lines up to 4096 bytes). The process ends once the tree's connection
// has closed. A later hand-off on "mks" is the console's connection: the VNC server
// serves it (ConsoleHandoff).
//
// The configuration's "config.version" and "inVMTeam" are published at kyrn/cfgVersion
// and kyrn/cfgState/val/inVMTeam when the tree is served.
//
// "setRawCfgState" replaces the configuration with the entries of its "val/all/#N"
// (key, value) as a settings dialog saves it: entries not named are removed, the file is
// written at once (Config_Write; its comments and untouched lines stay), and a write that
// fails puts every entry back and ends the command with VMDB_E_FAIL and the reason.
//
// Power operations are powerOn, powerOff, suspend and reset; createSnapshot,
// revertToSnapshot and removeSnapshot go through the process's own snapshot code (as a
// running VM, it holds the metadata lock), their failures with VMDB_E_FAIL and the
// snapshot library's text. A command the VM does not know ends with an error status
// (VMDB_E_NOT_IMPLEMENTED), never stays open. A held
// command whose "cancel" is set ends with VMDB_E_CANCELLED.
//
// A roaming VM's cache is opened from its master when the power machine is attached
// (roamingTree.cc): one that cannot be opened refuses the tree's subscriptions with
// VMDB_E_ROAMING_SESSION, VMDB_E_ROAMING_CACHE_CORRUPT or VMDB_E_ROAMING_CACHE_CONFLICT,
// so that the user interface's open fails with the reason; a powerOn raises its session
// first, and "combineRoamingVMPendingDisks" merges its master's pending disks.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config.h"
#include "dictionary.h"
#include "diskLib.h"
#include "msg.h"
#include "snapshot.h"
#include "standin.h"
#include "vmdb.h"
#include "vmdbArray.h"
#include "vmdbCallback.h"
#include "vmdbCnx.h"

namespace standin {

namespace {

struct Failure {
   int code;
   std::string text;
};

struct Power {
   VmdbCtx *ctx = nullptr;
   Process *process = nullptr;
   std::string vm;
   std::map<std::string, Failure> failures;
   bool holdAll = false;
   std::set<std::string> holdOps;   // held by name
   std::vector<std::string> held;   // command elements, ending "/"
   std::string logPath;             // power-commands.log beside the configuration
};

Power gPower;

std::string GetValue(const std::string &path)
{
   char buf[1024];
   VmdbError err = Vmdb_Get(gPower.ctx, path.c_str(), buf, sizeof buf);
   return err == 0 ? std::string(buf) : std::string();
}

VmdbError SetExecState(const char *state)
{
   return Vmdb_Set(gPower.ctx, (gPower.vm + "kyrn/execState/val").c_str(), state);
}

bool IsPowerOp(const std::string &op)
{
   static const char *const kOps[] = {"powerOn", "powerOff", "suspend", "reset", "resume"};
   return std::find(std::begin(kOps), std::end(kOps), op) != std::end(kOps);
}

// One line for a power command that ended, written through at once so a test can wait
// for it.
void LogPower(const std::string &op, const std::string &option, int code,
              const std::string &text)
{
   if (gPower.logPath.empty()) {
      return;
   }
   std::string line = op + " option " + (option.empty() ? "default" : option) + " result " +
                      (code == 0 ? std::string("done")
                                 : "error " + std::to_string(code) + " " + text);
   std::replace(line.begin(), line.end(), '\n', ' ');
   line += "\n";
   int fd = open(gPower.logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
   if (fd >= 0) {
      ssize_t w = write(fd, line.data(), line.size());
      (void)w;
      close(fd);
   }
}

void Finish(const std::string &cmd, int code, const std::string &text)
{
   std::string op = GetValue(cmd + "op");
   if (IsPowerOp(op)) {
      LogPower(op, GetValue(cmd + "op/" + op + "/in/softOption"), code, text);
   }
   Vmdb_BeginTransaction(gPower.ctx);
   if (code == 0) {
      Vmdb_Set(gPower.ctx, (cmd + "status").c_str(), "done");
   } else {
      Vmdb_Set(gPower.ctx, (cmd + "status").c_str(), "error");
      Vmdb_SetInt(gPower.ctx, (cmd + "status/error/errCode").c_str(), code);
      Vmdb_Set(gPower.ctx, (cmd + "status/error/errMsg").c_str(), text.c_str());
   }
   Vmdb_EndTransaction(gPower.ctx, TRUE);
}

// Carries out one power operation: 0, or a failure code with its text.
int Apply(const std::string &op, std::string *text)
{
   std::string state = GetValue(gPower.vm + "kyrn/execState/val");
   const char *next = nullptr;
   if (op == "powerOn" || op == "resume") {
      next = "poweredOn";
   } else if (op == "powerOff") {
      next = "poweredOff";
   } else if (op == "suspend" || op == "reset") {
      if (state != "poweredOn") {
         *text = "The virtual machine is not powered on.";
         return VMDB_E_BAD_STATE;
      }
      next = op == "suspend" ? "suspended" : "poweredOn";
   } else {
      *text = "The virtual machine does not know the command '" + op + "'.";
      return VMDB_E_NOT_IMPLEMENTED;
   }
   VmdbError err = SetExecState(next);
   if (err < 0) {
      *text = Vmdb_GetErrorText(err);
      return err;
   }
   return 0;
}

// A value too long for GetValue (a configuration entry's text).
std::string GetLongValue(const std::string &path)
{
   std::vector<char> buf(16384);
   VmdbError err = Vmdb_Get(gPower.ctx, path.c_str(), buf.data(), buf.size());
   return err == 0 ? std::string(buf.data()) : std::string();
}

bool RawCfgOp(const std::string &cmd, const std::string &op)
{
   if (op != "setRawCfgState") {
      return false;
   }
   if (gPower.process == nullptr || gPower.process->config == nullptr) {
      Finish(cmd, VMDB_E_FAIL, "The virtual machine process holds no configuration.");
      return true;
   }
   Dictionary *cfg = gPower.process->config;
   std::string in = cmd + "op/setRawCfgState/in/val/all/#";
   std::vector<std::pair<std::string, std::string>> wanted;
   char cur[VMDB_PATH_SIZE];
   snprintf(cur, sizeof cur, "%s", in.c_str());
   for (int n = 0; n < 65536 && Vmdb_GetNextSibling(gPower.ctx, cur, cur) == 0; n++) {
      std::string e = cur;
      if (e.back() != '/') {
         e += '/';
      }
      std::string key = GetValue(e + "key");
      if (key.empty() || key.find_first_of(" =\"\n#") != std::string::npos) {
         Finish(cmd, VMDB_E_INVALID_ARG, "The configuration names no valid entry.");
         return true;
      }
      wanted.emplace_back(key, GetLongValue(e + "value"));
   }
   // Everything the configuration holds now, to put back should the write fail.
   std::vector<std::pair<std::string, std::string>> olds;
   Dictionary_Iterate(
      cfg,
      [](const char *name, const char *text, int, void *data) {
         if (name != nullptr) {
            static_cast<std::vector<std::pair<std::string, std::string>> *>(data)->emplace_back(
               name, text != nullptr ? text : "");
         }
      },
      &olds, FALSE);
   auto named = [&wanted](const std::string &name) {
      return std::any_of(wanted.begin(), wanted.end(), [&name](const auto &w) {
         return strcasecmp(w.first.c_str(), name.c_str()) == 0;
      });
   };
   for (const auto &[name, text] : olds) {
      if (!named(name)) {
         Dictionary_Unset(cfg, name.c_str());
      }
   }
   for (const auto &[name, text] : wanted) {
      Dict_SetString(cfg, text.c_str(), "%s", name.c_str());
   }
   auto restore = [&]() {
      for (const auto &[name, text] : wanted) {
         Dictionary_Unset(cfg, name.c_str());
      }
      for (const auto &[name, text] : olds) {
         Dict_SetString(cfg, text.c_str(), "%s", name.c_str());
      }
   };
   // The entries the save changed, as the device log shows them.
   std::string changes;
   std::vector<std::pair<std::string, std::string>> changed;
   for (const auto &[name, text] : wanted) {
      auto was = std::find_if(olds.begin(), olds.end(), [&name](const auto &o) {
         return strcasecmp(o.first.c_str(), name.c_str()) == 0;
      });
      if (was == olds.end() || was->second != text) {
         changes += " " + name + "=" + text;
         changed.emplace_back(name, text);
      }
   }
   for (const auto &[name, text] : olds) {
      if (!named(name)) {
         changes += " -" + name;
      }
   }
   Msg_Reset(FALSE);
   if (!Config_Write()) {
      const char *why = Msg_GetMessagesAndReset();
      std::string text = "Unable to write the configuration file " + gPower.process->cfgPath;
      std::string reason = why != nullptr ? why : "";
      while (!reason.empty() && (reason.back() == '\n' || reason.back() == '.')) {
         reason.pop_back();
      }
      restore();
      ConfigSaved(changes, false, reason.empty() ? text : text + ": " + reason);
      Finish(cmd, VMDB_E_FAIL, reason.empty() ? text : text + ": " + reason);
      return true;
   }
   ConfigSaved(changes, true, "");
   RoamingTreeConfigSaved(changed);
   Finish(cmd, 0, "");
   return true;
}

// The text of a snapshot reply "error <type> <detail> <text>" (or the whole reply).
std::string ErrorText(const std::string &reply)
{
   std::istringstream words(reply);
   std::string w[3];
   words >> w[0] >> w[1] >> w[2];
   std::string rest;
   std::getline(words, rest);
   size_t start = rest.find_first_not_of(' ');
   return start == std::string::npos ? reply : rest.substr(start);
}

// A snapshot command: true when op is one, with its ending set.
bool SnapshotOp(const std::string &cmd, const std::string &op)
{
   static const char *const kOps[] = {"createSnapshot", "revertToSnapshot", "removeSnapshot"};
   if (std::find(std::begin(kOps), std::end(kOps), op) == std::end(kOps)) {
      return false;
   }
   if (gPower.process == nullptr || !gPower.process->snapshots) {
      Finish(cmd, VMDB_E_FAIL, "The virtual machine process keeps no snapshot record.");
      return true;
   }
   std::string in = cmd + "op/" + op + "/in/";
   std::string out = cmd + "op/" + op + "/out/";
   std::string reply;
   if (op == "createSnapshot") {
      bool memory = GetValue(in + "saveDeviceState") != "0" &&
                    GetValue(gPower.vm + "kyrn/execState/val") == "poweredOn";
      std::string name = GetValue(in + "displayName"), text = GetValue(in + "description");
      uint32 uid = 0;
      reply = TakeSnapshot(*gPower.process, memory ? 1 : 0, name.c_str(), text.c_str(), &uid);
      if (reply.rfind("ok", 0) == 0) {
         Vmdb_SetInt(gPower.ctx, (out + "snapshotUID").c_str(), (int32)uid);
      }
   } else if (op == "revertToSnapshot") {
      int32 type = -1;
      reply = RevertSnapshot(*gPower.process, (uint32)atoi(GetValue(in + "snapshotUID").c_str()),
                             &type);
      if (reply == "ok") {
         static const char *const kTypes[] = {"poweredOff", "poweredOn", "suspended"};
         Vmdb_Set(gPower.ctx, (out + "snapshotType").c_str(),
                  type >= 0 && type < 3 ? kTypes[type] : "undefined");
      }
   } else {
      std::vector<uint32> uids;
      char cur[VMDB_PATH_SIZE];
      snprintf(cur, sizeof cur, "%slist/#", in.c_str());
      for (int n = 0; n < 256 && Vmdb_GetNextSibling(gPower.ctx, cur, cur) == 0; n++) {
         std::string e = cur;
         if (e.back() != '/') {
            e += '/';
         }
         uids.push_back((uint32)atoi(GetValue(e + "snapshotUID").c_str()));
      }
      reply = uids.empty() ? "error 0 0 No snapshot was named." : RemoveSnapshots(*gPower.process, uids);
   }
   if (reply.rfind("ok", 0) == 0) {
      Finish(cmd, 0, "");
   } else {
      Finish(cmd, VMDB_E_FAIL, ErrorText(reply));
   }
   return true;
}

void Carry(const std::string &cmd)
{
   std::string op = GetValue(cmd + "op");
   auto f = gPower.failures.find(op);
   if (f != gPower.failures.end()) {
      Failure failure = f->second;
      gPower.failures.erase(f);
      Finish(cmd, failure.code, failure.text);
      return;
   }
   if (SnapshotOp(cmd, op) || RawCfgOp(cmd, op)) {
      return;
   }
   int managedCode = 0;
   std::string managedText;
   if (ManagedCommand(cmd, op, &managedCode, &managedText)) {
      Finish(cmd, managedCode, managedText);
      return;
   }
   std::string text;
   int code = 0;
   if (RoamingTreeCommand(gPower.ctx, cmd, op, &code, &text)) {
      Finish(cmd, code, text);
      return;
   }
   code = op == "powerOn" ? RoamingTreePowerOn(&text) : 0;
   if (code == 0) {
      code = Apply(op, &text);
   }
   Finish(cmd, code, text);
}

void OnChange(void *, VmdbGenericFn fn, VmdbOp *ops)
{
   reinterpret_cast<void (*)(VmdbOp *)>(fn)(ops);
}

// The element of a path below cmd/##: everything up to and including "cmd/#N/".
std::string Element(const char *path, const char *leaf)
{
   std::string p = path;
   size_t at = p.rfind(leaf);
   return at == std::string::npos ? std::string() : p.substr(0, at);
}

void OnCommand(VmdbOp *ops)
{
   for (VmdbOp *op = ops; op != nullptr; op = op->next) {
      if (op->kind != VMDB_OP_SET || op->value == nullptr || op->value[0] == '\0') {
         continue;
      }
      std::string cmd = Element(op->path, "op");
      if (cmd.empty()) {
         continue;
      }
      bool hold = gPower.holdAll || gPower.holdOps.count(GetValue(cmd + "op")) > 0;
      if (hold && gPower.held.size() < 64) {
         Vmdb_Set(gPower.ctx, (cmd + "status").c_str(), "inProgress");
         gPower.held.push_back(cmd);
         continue;
      }
      Carry(cmd);
   }
}

void OnCancel(VmdbOp *ops)
{
   for (VmdbOp *op = ops; op != nullptr; op = op->next) {
      if (op->kind != VMDB_OP_SET || op->value == nullptr || strcmp(op->value, "1") != 0) {
         continue;
      }
      std::string cmd = Element(op->path, "cancel");
      for (auto it = gPower.held.begin(); it != gPower.held.end(); ++it) {
         if (*it == cmd) {
            gPower.held.erase(it);
            Finish(cmd, VMDB_E_CANCELLED, Vmdb_GetErrorText(VMDB_E_CANCELLED));
            break;
         }
      }
   }
}

// A request element of kyrn/execState: its "val" is the state asked for.
void OnExecStateRequest(VmdbOp *ops)
{
   for (VmdbOp *op = ops; op != nullptr; op = op->next) {
      if (op->kind != VMDB_OP_SET || op->value == nullptr || strstr(op->value, "/req/") == nullptr) {
         continue;
      }
      std::string req = op->value;
      if (req.back() != '/') {
         req += '/';
      }
      std::string want = GetValue(req + "val");
      static const std::map<std::string, std::string> kOps = {
         {"poweredOn", "powerOn"}, {"poweredOff", "powerOff"}, {"suspended", "suspend"}};
      auto o = kOps.find(want);
      std::string text = "The virtual machine cannot change to '" + want + "'.";
      int code = o == kOps.end() ? VMDB_E_INVALID_ARG : Apply(o->second, &text);
      if (o != kOps.end()) {
         LogPower(o->second, GetValue(req + "param/softOption"), code, text);
      }
      Vmdb_BeginTransaction(gPower.ctx);
      if (code == 0) {
         Vmdb_Set(gPower.ctx, (req + "status").c_str(), "done");
      } else {
         Vmdb_Set(gPower.ctx, (req + "status").c_str(), "error");
         Vmdb_Set(gPower.ctx, (req + "status/error/text").c_str(), text.c_str());
      }
      Vmdb_Unset(gPower.ctx, (gPower.vm + "kyrn/execState/new").c_str());
      Vmdb_EndTransaction(gPower.ctx, TRUE);
   }
}

// "power hold" words after "hold": 0, 1 or op names.
bool SetHold(const std::vector<std::string> &words)
{
   if (words.empty()) {
      return false;
   }
   gPower.holdAll = words.size() == 1 && words[0] == "1";
   gPower.holdOps.clear();
   if (words.size() == 1 && (words[0] == "0" || words[0] == "1")) {
      return true;
   }
   gPower.holdOps.insert(words.begin(), words.end());
   return true;
}

// What a user interface checks of the configuration before it takes the VM: its
// version (kyrn/cfgVersion, from "config.version", unset when the file has none) and its
// team membership (kyrn/cfgState/val/inVMTeam, from "inVMTeam").
VmdbError PublishConfigFacts(Dictionary *config)
{
   VmdbError err = 0;
   char *version = Dict_GetString(config, "", "config.version");
   if (version != nullptr && version[0] != '\0') {
      err = Vmdb_SetInt(gPower.ctx, (gPower.vm + "kyrn/cfgVersion").c_str(), atoi(version));
   }
   free(version);
   if (err >= 0) {
      err = Vmdb_Set(gPower.ctx, (gPower.vm + "kyrn/cfgState/val/inVMTeam").c_str(),
                     Dict_GetBool(config, FALSE, "inVMTeam") ? "1" : "0");
   }
   return err;
}

// What the configuration arms before the first command.
void ArmFromConfig(Dictionary *config)
{
   if (config == nullptr) {
      return;
   }
   Dictionary_Iterate(
      config,
      [](const char *name, const char *text, int, void *) {
         static const char kPrefix[] = "standin.powerFail.";
         if (name == nullptr || text == nullptr ||
             strncasecmp(name, kPrefix, sizeof kPrefix - 1) != 0 || name[sizeof kPrefix - 1] == '\0') {
            return;
         }
         char *end = nullptr;
         long code = strtol(text, &end, 10);
         if (end == text) {
            return;   // no code: nothing armed
         }
         std::string rest = end;
         size_t start = rest.find_first_not_of(' ');
         gPower.failures[name + sizeof kPrefix - 1] = {int(code), start == std::string::npos
                                                                     ? std::string()
                                                                     : rest.substr(start)};
      },
      nullptr, FALSE);
   char *hold = Dict_GetString(config, "", "standin.powerHold");
   std::istringstream words(hold != nullptr ? hold : "");
   free(hold);
   std::vector<std::string> w;
   for (std::string x; words >> x && w.size() < 64;) {
      w.push_back(x);
   }
   SetHold(w);
}

} // namespace

VmdbError AttachPower(VmdbDb *db, IVmdbPoll *poll, const std::string &vmPath,
                      Process *process)
{
   gPower = Power();
   gPower.vm = vmPath;
   gPower.process = process;
   std::string initialState;
   if (process != nullptr) {
      char *state = Dict_GetString(process->config, "", "standin.execState");
      initialState = state != nullptr ? state : "";
      free(state);
      size_t slash = process->cfgPath.rfind('/');
      gPower.logPath = (slash == std::string::npos ? std::string(".")
                                                   : process->cfgPath.substr(0, slash)) +
                       "/power-commands.log";
      ArmFromConfig(process->config);
   }
   // A roaming VM is served from its cache; one that cannot be opened is refused.
   Vmdb_SetMountRefusal(db, process != nullptr ? RoamingTreeOpen(process->cfgPath) : 0);
   if (initialState == "poweredOn") {
      // A roaming VM that runs already has the session its power-on raised.
      std::string why;
      if (RoamingTreePowerOn(&why) != 0) {
         fprintf(stderr, "kyrn-standin: the running VM's session was not raised: %s\n",
                 why.c_str());
      }
   }
   VmdbError err = Vmdb_AllocCtx(db, &gPower.ctx);
   if (err >= 0) {
      err = Vmdb_PollRegister(gPower.ctx, poll);
   }
   if (err >= 0) {
      err = Vmdb_SetCtxParam(gPower.ctx, VMDB_CTX_PARAM_CALLBACK_FN, (uintptr_t)OnChange);
   }
   const struct {
      const char *path;
      void (*fn)(VmdbOp *);
   } rows[] = {
      {"cmd/##/op", OnCommand},
      {"cmd/##/cancel", OnCancel},
      {"kyrn/execState/new", OnExecStateRequest},
   };
   for (const auto &r : rows) {
      if (err >= 0) {
         err = Vmdb_RegisterCallback(gPower.ctx, (vmPath + r.path).c_str(), VMDB_CB_COLLECT,
                                     reinterpret_cast<VmdbGenericFn>(r.fn));
      }
   }
   if (err >= 0 && !initialState.empty()) {
      err = SetExecState(initialState.c_str());
   }
   if (err >= 0 && process != nullptr && process->config != nullptr) {
      err = PublishConfigFacts(process->config);
   }
   if (err >= 0) {
      err = AttachGhi(db, poll, vmPath, process);
   }
   if (err >= 0) {
      err = AttachDevices(db, poll, vmPath, process);
   }
   if (err >= 0) {
      err = AttachManaged(db, vmPath, process);
   }
   return err;
}

void DetachPower()
{
   RoamingTreeClose();
   DetachManaged();
   DetachDevices();
   DetachGhi();
   if (gPower.ctx != nullptr) {
      Vmdb_FreeCtx(gPower.ctx);
   }
   gPower = Power();
}

std::string PowerCommand(const std::vector<std::string> &w)
{
   if (gPower.ctx == nullptr) {
      return "error not serving";
   }
   if (w.size() == 2 && w[1] == "state") {
      return "ok " + GetValue(gPower.vm + "kyrn/execState/val");
   }
   if (w.size() >= 4 && w[1] == "fail") {
      std::string text;
      for (size_t i = 4; i < w.size(); i++) {
         text += (text.empty() ? "" : " ") + w[i];
      }
      gPower.failures[w[2]] = {atoi(w[3].c_str()), text};
      return "ok";
   }
   if (w.size() >= 3 && w[1] == "hold") {
      SetHold(std::vector<std::string>(w.begin() + 2, w.end()));
      return "ok";
   }
   if (w.size() == 2 && w[1] == "held") {
      return "ok " + std::to_string(gPower.held.size());
   }
   if (w.size() == 3 && w[1] == "progress") {
      // How far the held commands have got, as a long operation reports it.
      for (const std::string &cmd : gPower.held) {
         Vmdb_SetInt(gPower.ctx, (cmd + "status/inProgress/percentDone").c_str(),
                     atoi(w[2].c_str()));
      }
      return "ok";
   }
   if (w.size() == 2 && w[1] == "release") {
      std::vector<std::string> held;
      held.swap(gPower.held);
      for (const std::string &cmd : held) {
         Carry(cmd);
      }
      return "ok";
   }
   if (w.size() == 2 && w[1] == "guest-off") {
      VmdbError err = SetExecState("poweredOff");
      return err < 0 ? "error " + std::to_string(err) : "ok";
   }
   return "error usage";
}

namespace {

struct Client {
   int fd;
   std::string buf;
};

struct Tree {
   bool active = false;
   bool ended = false;
   Process p;
   int watchFd = -1;    // the tree connection, watched for its hang-up
   int listenFd = -1;
   std::string socketPath;
   std::vector<Client> clients;
};

Tree gTree;

void CloseFd(int *fd)
{
   if (*fd >= 0) {
      close(*fd);
      *fd = -1;
   }
}

int ListenOn(const std::string &path)
{
   struct sockaddr_un sa = {};
   sa.sun_family = AF_UNIX;
   if (path.size() >= sizeof sa.sun_path) {
      return -1;
   }
   memcpy(sa.sun_path, path.c_str(), path.size() + 1);
   int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
   unlink(path.c_str());
   if (fd < 0 || bind(fd, (struct sockaddr *)&sa, sizeof sa) != 0 || listen(fd, 8) != 0) {
      if (fd >= 0) {
         close(fd);
      }
      return -1;
   }
   return fd;
}

// Reads what a client sent and answers each whole line; false once it is gone.
bool ServeClient(Client &c)
{
   char buf[4096];
   ssize_t n = read(c.fd, buf, sizeof buf);
   if (n <= 0) {
      return false;
   }
   c.buf.append(buf, (size_t)n);
   for (size_t nl; (nl = c.buf.find('\n')) != std::string::npos;) {
      std::string line = c.buf.substr(0, nl);
      c.buf.erase(0, nl + 1);
      std::string reply = RunCommandLine(gTree.p, line);
      if (line.rfind("mks stop", 0) == 0) {
         // The tree's connection is closed on purpose: no hang-up will come.
         CloseFd(&gTree.watchFd);
      }
      reply += "\n";
      if (write(c.fd, reply.data(), reply.size()) != (ssize_t)reply.size()) {
         return false;
      }
   }
   return c.buf.size() <= 4096;
}

} // namespace

bool TreeHandoff(const std::string &cfgPath, int fd)
{
   if (gTree.active) {
      return false;
   }
   gTree.p.cfgPath = cfgPath;
   gTree.p.config = Dictionary_Create();
   if (!Dictionary_Load(gTree.p.config, cfgPath.c_str(), 0)) {
      return false;
   }
   RegisterMksCommands();
   // The VM's screen, for the console's connection and the tests steering it.
   RegisterVncCommands();
   // The VM's questions to its user, for the tests that answer them.
   RegisterVMMessageCommands();
   // The record a running VM holds, for the tree's snapshot commands; without it (no
   // metadata file yet) they fail.
   static ConfigProcessSource source = {
      "kyrn-standin",
      [](void *d) { return static_cast<Process *>(d)->config; },
      [](void *d) {
         auto *self = static_cast<Process *>(d);
         return Dictionary_Write(self->config, self->cfgPath.c_str());
      },
      &gTree.p};
   Config_SetProcessSource(&source);
   gTree.p.snapshots = DiskLib_Init() &&
                       Snapshot_IsSuccess(Snapshot_KyrnInit(cfgPath.c_str(), NULL, NULL, TRUE));
   if (!gTree.p.snapshots) {
      // A configuration still sealed (a managed VM before its unlock) is no record of
      // the process: the snapshot library reads the file with the keys each caller
      // gives, as the policy engine's checks of the unlock do.
      Snapshot_SetInKyrnProcess(FALSE);
   }
   gTree.watchFd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
   if (RunCommandLine(gTree.p, "mks-serve " + std::to_string(fd)) != "ok") {
      CloseFd(&gTree.watchFd);
      return false;
   }
   gTree.active = true;
   char *path = Dict_GetString(gTree.p.config, "", "standin.commands");
   gTree.socketPath = path != nullptr ? path : "";
   free(path);
   if (!gTree.socketPath.empty()) {
      gTree.listenFd = ListenOn(gTree.socketPath);
   }
   return true;
}

bool ConsoleHandoff(int fd)
{
   if (!gTree.active) {
      return false;
   }
   // A screen served already (a test's vnc-listen) stays as it is.
   RunCommandLine(gTree.p, "vnc-listen 0");
   // A copy of its own: the hand-off's record closes the descriptor it came with.
   int own = fcntl(fd, F_DUPFD_CLOEXEC, 3);
   if (own < 0) {
      return false;
   }
   std::string r = RunCommandLine(gTree.p, "vnc-serve " + std::to_string(own));
   if (r != "ok") {
      fprintf(stderr, "kyrn-standin: the console's connection: %s\n", r.c_str());
   }
   return true;
}

bool TreePollFds(std::vector<struct pollfd> *fds)
{
   if (!gTree.active) {
      return false;
   }
   if (gTree.watchFd >= 0) {
      fds->push_back({gTree.watchFd, POLLRDHUP, 0});
   }
   if (gTree.listenFd >= 0) {
      fds->push_back({gTree.listenFd, POLLIN, 0});
   }
   for (const Client &c : gTree.clients) {
      fds->push_back({c.fd, POLLIN, 0});
   }
   return true;
}

void TreeOnPoll(const struct pollfd *fds, size_t count)
{
   for (size_t i = 0; i < count; i++) {
      if (fds[i].revents == 0) {
         continue;
      }
      if (fds[i].fd == gTree.watchFd && (fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR))) {
         gTree.ended = true;
      } else if (fds[i].fd == gTree.listenFd) {
         int c = accept4(gTree.listenFd, nullptr, nullptr, SOCK_CLOEXEC);
         if (c >= 0 && gTree.clients.size() < 8) {
            gTree.clients.push_back({c, ""});
         } else if (c >= 0) {
            close(c);
         }
      } else {
         for (auto it = gTree.clients.begin(); it != gTree.clients.end(); ++it) {
            if (it->fd == fds[i].fd) {
               if (!ServeClient(*it)) {
                  close(it->fd);
                  gTree.clients.erase(it);
               }
               break;
            }
         }
      }
   }
}

bool TreeServed()
{
   return gTree.active;
}

bool TreeEnded()
{
   return gTree.ended;
}

void TreeStop()
{
   if (!gTree.active) {
      return;
   }
   StopMks();
   // A console still connected would keep the screen's thread waiting on it.
   RunCommandLine(gTree.p, "vnc-drop");
   StopVnc();
   CloseFd(&gTree.watchFd);
   CloseFd(&gTree.listenFd);
   for (Client &c : gTree.clients) {
      close(c.fd);
   }
   gTree.clients.clear();
   if (!gTree.socketPath.empty()) {
      unlink(gTree.socketPath.c_str());
   }
   if (gTree.p.snapshots) {
      Snapshot_KyrnExit();
      gTree.p.snapshots = false;
   }
   DiskLib_Exit();
   Config_SetProcessSource(nullptr);
   Dictionary_Free(gTree.p.config);
   gTree.p.config = nullptr;
   gTree.active = false;
}

VmdbError RepublishConfigFacts(Dictionary *config)
{
   return gPower.ctx != nullptr ? PublishConfigFacts(config) : 0;
}

} // namespace standin
