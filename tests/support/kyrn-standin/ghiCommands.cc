// The guest's seamless-window and launch abilities in the VM's tree, as a guest with its
// tools running reports them. With standin.tuvex = "TRUE" in the configuration the guest
// can run Tuvex mode while it is powered on ("guest/caps/tuvexFeatures/tuvex" and
// ".../startmenu" are 1 then, 0 otherwise), and it serves the commands of its
// "kyrn/ghIntegration/cmd/##" array:
//
//   getGuestLaunchMenu        the guest's applications: out/children/#N with item (what
//                             it starts), itemLocalName (its name) and folder 0, from
//                             standin.tuvex.app<N>.name / .command (N from 0, at most 32)
//   guestShellAction          starts in/targetURI in the guest
//
// Either fails with VMDB_E_FAIL while the guest cannot run them (powered off, or no
// standin.tuvex); any other op ends with VMDB_E_NOT_IMPLEMENTED. Each started program is
// one line of ghi-commands.log beside the configuration: "guestShellAction <target>
// result done" (or "result error <text>"), written through at once so a test can wait.
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dictionary.h"
#include "standin.h"
#include "vmdb.h"
#include "vmdbCallback.h"

namespace standin {

namespace {

struct Ghi {
   VmdbCtx *ctx = nullptr;
   Process *process = nullptr;
   std::string vm;
   std::string logPath;
   bool capable = false;   // standin.tuvex
};

Ghi gGhi;

std::string Get(const std::string &path)
{
   char buf[4096];
   return Vmdb_Get(gGhi.ctx, path.c_str(), buf, sizeof buf) == 0 ? std::string(buf)
                                                                 : std::string();
}

std::string CfgText(const std::string &key)
{
   char *v = Dict_GetString(gGhi.process->config, "", key.c_str());
   std::string s = v != nullptr ? v : "";
   free(v);
   return s;
}

bool Running()
{
   return gGhi.capable && Get(gGhi.vm + "kyrn/execState/val") == "poweredOn";
}

void PublishCaps()
{
   const char *on = Running() ? "1" : "0";
   Vmdb_BeginTransaction(gGhi.ctx);
   Vmdb_Set(gGhi.ctx, (gGhi.vm + "guest/caps/tuvexFeatures/tuvex").c_str(), on);
   Vmdb_Set(gGhi.ctx, (gGhi.vm + "guest/caps/tuvexFeatures/startmenu").c_str(), on);
   Vmdb_EndTransaction(gGhi.ctx, TRUE);
}

void LogLine(std::string line)
{
   std::replace(line.begin(), line.end(), '\n', ' ');
   line += "\n";
   int fd = open(gGhi.logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
   if (fd >= 0) {
      ssize_t w = write(fd, line.data(), line.size());
      (void)w;
      close(fd);
   }
}

void Finish(const std::string &cmd, int code, const std::string &text)
{
   Vmdb_BeginTransaction(gGhi.ctx);
   if (code == 0) {
      Vmdb_Set(gGhi.ctx, (cmd + "status").c_str(), "done");
   } else {
      Vmdb_Set(gGhi.ctx, (cmd + "status").c_str(), "error");
      Vmdb_SetInt(gGhi.ctx, (cmd + "status/error/errCode").c_str(), code);
      Vmdb_Set(gGhi.ctx, (cmd + "status/error/errMsg").c_str(), text.c_str());
   }
   Vmdb_EndTransaction(gGhi.ctx, TRUE);
}

void Carry(const std::string &cmd)
{
   std::string op = Get(cmd + "op");
   if (op != "getGuestLaunchMenu" && op != "guestShellAction") {
      Finish(cmd, VMDB_E_NOT_IMPLEMENTED, "The guest does not know '" + op + "'.");
      return;
   }
   std::string in = cmd + "op/" + op + "/in/";
   if (!Running()) {
      const char *why = "The guest cannot run its applications on the host's desktop now.";
      if (op == "guestShellAction") {
         LogLine("guestShellAction " + Get(in + "targetURI") + " result error " + why);
      }
      Finish(cmd, VMDB_E_FAIL, why);
      return;
   }
   if (op == "guestShellAction") {
      LogLine("guestShellAction " + Get(in + "targetURI") + " result done");
      Finish(cmd, 0, "");
      return;
   }
   std::string out = cmd + "op/" + op + "/out/children/#";
   Vmdb_BeginTransaction(gGhi.ctx);
   for (int i = 0, n = 1; i < 32; i++) {
      std::string key = "standin.tuvex.app" + std::to_string(i);
      std::string name = CfgText(key + ".name"), command = CfgText(key + ".command");
      if (name.empty() || command.empty()) {
         break;
      }
      std::string e = out + std::to_string(n++) + "/";
      Vmdb_Set(gGhi.ctx, (e + "item").c_str(), command.c_str());
      Vmdb_Set(gGhi.ctx, (e + "itemLocalName").c_str(), name.c_str());
      Vmdb_Set(gGhi.ctx, (e + "folder").c_str(), "0");
   }
   Vmdb_EndTransaction(gGhi.ctx, TRUE);
   Finish(cmd, 0, "");
}

void OnChange(void *, VmdbGenericFn fn, VmdbOp *ops)
{
   reinterpret_cast<void (*)(VmdbOp *)>(fn)(ops);
}

void OnCommand(VmdbOp *ops)
{
   for (VmdbOp *op = ops; op != nullptr; op = op->next) {
      if (op->kind != VMDB_OP_SET || op->value == nullptr || op->value[0] == '\0') {
         continue;
      }
      std::string p = op->path;
      size_t at = p.rfind("op");
      if (at != std::string::npos) {
         Carry(p.substr(0, at));
      }
   }
}

void OnExecState(VmdbOp *)
{
   PublishCaps();
}

} // namespace

VmdbError AttachGhi(VmdbDb *db, IVmdbPoll *poll, const std::string &vmPath, Process *process)
{
   gGhi = Ghi();
   if (process == nullptr || process->config == nullptr) {
      return 0;
   }
   gGhi.vm = vmPath;
   gGhi.process = process;
   gGhi.capable = Dict_GetBool(process->config, FALSE, "standin.tuvex");
   size_t slash = process->cfgPath.rfind('/');
   gGhi.logPath = (slash == std::string::npos ? std::string(".")
                                              : process->cfgPath.substr(0, slash)) +
                  "/ghi-commands.log";
   VmdbError err = Vmdb_AllocCtx(db, &gGhi.ctx);
   if (err >= 0) {
      err = Vmdb_PollRegister(gGhi.ctx, poll);
   }
   if (err >= 0) {
      err = Vmdb_SetCtxParam(gGhi.ctx, VMDB_CTX_PARAM_CALLBACK_FN, (uintptr_t)OnChange);
   }
   if (err >= 0) {
      err = Vmdb_RegisterCallback(gGhi.ctx, (vmPath + "kyrn/ghIntegration/cmd/##/op").c_str(),
                                  VMDB_CB_COLLECT, reinterpret_cast<VmdbGenericFn>(OnCommand));
   }
   if (err >= 0) {
      err = Vmdb_RegisterCallback(gGhi.ctx, (vmPath + "kyrn/execState/val").c_str(),
                                  VMDB_CB_COLLECT, reinterpret_cast<VmdbGenericFn>(OnExecState));
   }
   if (err >= 0) {
      PublishCaps();
   }
   return err;
}

void DetachGhi()
{
   if (gGhi.ctx != nullptr) {
      Vmdb_FreeCtx(gGhi.ctx);
   }
   gGhi = Ghi();
}

} // namespace standin
