// The VM's devices in its tree, as a running VM keeps them: the configuration entries
// under "kyrn/rawCfgState/val/all/#" (key, value), the removable devices under
// "kyrn/remDev/#" (key, connectState/val) and the USB devices under "kyrn/usbDev/#"
// (id, name, physPath, connectState/val). A user interface connects a removable device
// with a request of its "connectState" ("new" → "req/#/val"), saves changed entries with
// the "setRawCfgState" command of the VM's "cmd/##" array (the entries go into the
// process configuration, which is written back with Config_Write, and the tree is
// published again), and connects a USB device with "connectByPattern" or
// "disconnectByPattern" of "kyrn/usbCmd/##", the pattern being "path:" and the device's
// physPath.
//
// Removable devices, in this order: floppy0..1, the CD/DVD drives of ide0:0..ide1:1,
// sata0:0..sata0:5 and scsi0:0..scsi0:6 (deviceType "cdrom-image", "cdrom-raw" or
// "atapi-cdrom"), ethernet0..9, sound, serial0..3; each one whose "<key>.present" is
// TRUE. A device starts connected unless its "<key>.startConnected" is FALSE; the
// connection is the running VM's and is not written to the configuration. A drive whose
// "<key>.clientDevice" is TRUE is connected only while a console serves it its image
// (remoteDeviceCommands.cc).
//
// USB devices come from the configuration: standin.usb<i>.name, .id (a number),
// .path, .connected (TRUE/FALSE) and what the device says it is, .vid, .pid and .family
// (numbers), i from 0 while a name is set (at most 64).
//
// Every device command is one line of device-commands.log beside the configuration
// once it has ended: "connect <key> result done", "disconnect <key> ...",
// "setRawCfgState <key>=<value>... result done", "connectByPattern <pattern> result
// done" or "... result error <text>". A save fails on purpose as every command of the
// array does (standin.powerFail.setRawCfgState, "power fail setRawCfgState ...").
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "config.h"
#include "dictionary.h"
#include "standin.h"
#include "vmdb.h"
#include "vmdbArray.h"
#include "vmdbCallback.h"

namespace standin {

namespace {

struct Devices {
   VmdbCtx *ctx = nullptr;
   Process *process = nullptr;
   std::string vm;
   std::string logPath;
};

Devices gDev;

std::string Get(const std::string &path)
{
   char buf[4096];
   return Vmdb_Get(gDev.ctx, path.c_str(), buf, sizeof buf) == 0 ? std::string(buf)
                                                                  : std::string();
}

std::string CfgText(const std::string &name)
{
   char *t = Dict_GetString(gDev.process->config, nullptr, "%s", name.c_str());
   std::string s = t != nullptr ? t : "";
   free(t);
   return s;
}

bool CfgTrue(const std::string &name, bool dflt)
{
   std::string v = CfgText(name);
   if (v.empty()) {
      return dflt;
   }
   return strcasecmp(v.c_str(), "true") == 0 || v == "1";
}

void LogLine(std::string line)
{
   if (gDev.logPath.empty()) {
      return;
   }
   std::replace(line.begin(), line.end(), '\n', ' ');
   line += "\n";
   int fd = open(gDev.logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
   if (fd >= 0) {
      ssize_t w = write(fd, line.data(), line.size());
      (void)w;
      close(fd);
   }
}

std::vector<std::string> RemovableKeys()
{
   std::vector<std::string> keys;
   auto present = [](const std::string &k) { return CfgTrue(k + ".present", false); };
   for (int i = 0; i < 2; i++) {
      std::string k = "floppy" + std::to_string(i);
      if (present(k)) {
         keys.push_back(k);
      }
   }
   const struct {
      const char *bus;
      int ctlrs, units;
   } buses[] = {{"ide", 2, 2}, {"sata", 1, 6}, {"scsi", 1, 7}};
   for (const auto &b : buses) {
      for (int c = 0; c < b.ctlrs; c++) {
         for (int u = 0; u < b.units; u++) {
            std::string k = std::string(b.bus) + std::to_string(c) + ":" + std::to_string(u);
            std::string type = CfgText(k + ".deviceType");
            if (present(k) && (type == "cdrom-image" || type == "cdrom-raw" ||
                               type == "atapi-cdrom")) {
               keys.push_back(k);
            }
         }
      }
   }
   for (int i = 0; i < 10; i++) {
      std::string k = "ethernet" + std::to_string(i);
      if (present(k)) {
         keys.push_back(k);
      }
   }
   if (present("sound")) {
      keys.push_back("sound");
   }
   for (int i = 0; i < 4; i++) {
      std::string k = "serial" + std::to_string(i);
      if (present(k)) {
         keys.push_back(k);
      }
   }
   return keys;
}

// The removable device's element by key, ending "/"; empty when none.
std::string FindRemDev(const std::string &key)
{
   char cur[VMDB_PATH_SIZE];
   snprintf(cur, sizeof cur, "%skyrn/remDev/#", gDev.vm.c_str());
   for (int n = 0; n < 256 && Vmdb_GetNextSibling(gDev.ctx, cur, cur) == 0; n++) {
      std::string e = cur;
      if (e.back() != '/') {
         e += '/';
      }
      if (Get(e + "key") == key) {
         return e;
      }
   }
   return std::string();
}

// Publishes the configuration and the device lists again; connections of removable
// devices that stay are kept.
void Publish()
{
   std::vector<std::pair<std::string, std::string>> connected;
   for (const std::string &k : RemovableKeys()) {
      std::string e = FindRemDev(k);
      std::string state = e.empty() ? std::string() : Get(e + "connectState/val");
      if (state.empty()) {
         state = CfgTrue(k + ".startConnected", true) ? "connected" : "disconnected";
      }
      // A drive on its client backend is connected while a console serves it.
      if (CfgTrue(k + ".clientDevice", false)) {
         state = RemoteDeviceAttached(k) ? "connected" : "disconnected";
      }
      connected.emplace_back(k, state);
   }
   std::vector<std::pair<std::string, std::string>> all;
   Dictionary_Iterate(
      gDev.process->config,
      [](const char *name, const char *text, int, void *data) {
         if (name != nullptr && text != nullptr) {
            static_cast<std::vector<std::pair<std::string, std::string>> *>(data)
               ->emplace_back(name, text);
         }
      },
      &all, FALSE);
   Vmdb_BeginTransaction(gDev.ctx);
   Vmdb_Unset(gDev.ctx, (gDev.vm + "kyrn/rawCfgState/val/all").c_str());
   Vmdb_Unset(gDev.ctx, (gDev.vm + "kyrn/remDev").c_str());
   for (size_t i = 0; i < all.size(); i++) {
      std::string e = gDev.vm + "kyrn/rawCfgState/val/all/#" + std::to_string(i + 1) + "/";
      Vmdb_Set(gDev.ctx, (e + "key").c_str(), all[i].first.c_str());
      Vmdb_Set(gDev.ctx, (e + "value").c_str(), all[i].second.c_str());
   }
   for (size_t i = 0; i < connected.size(); i++) {
      std::string e = gDev.vm + "kyrn/remDev/#" + std::to_string(i + 1) + "/";
      Vmdb_Set(gDev.ctx, (e + "key").c_str(), connected[i].first.c_str());
      Vmdb_Set(gDev.ctx, (e + "connectState/val").c_str(), connected[i].second.c_str());
   }
   Vmdb_EndTransaction(gDev.ctx, TRUE);
}

void PublishUsb()
{
   Vmdb_BeginTransaction(gDev.ctx);
   for (int i = 0; i < 64; i++) {
      std::string p = "standin.usb" + std::to_string(i);
      std::string name = CfgText(p + ".name");
      if (name.empty()) {
         break;
      }
      std::string e = gDev.vm + "kyrn/usbDev/#" + std::to_string(i + 1) + "/";
      Vmdb_Set(gDev.ctx, (e + "name").c_str(), name.c_str());
      Vmdb_Set(gDev.ctx, (e + "description").c_str(), name.c_str());
      Vmdb_SetInt(gDev.ctx, (e + "id").c_str(), atoi(CfgText(p + ".id").c_str()));
      Vmdb_Set(gDev.ctx, (e + "physPath").c_str(), CfgText(p + ".path").c_str());
      // What the device says it is (its vendor, product and class), for the policy's rules.
      for (const char *f : {"vid", "pid", "family"}) {
         std::string v = CfgText(p + "." + f);
         if (!v.empty()) {
            Vmdb_SetInt(gDev.ctx, (e + f).c_str(), static_cast<int>(strtol(v.c_str(), nullptr, 0)));
         }
      }
      Vmdb_Set(gDev.ctx, (e + "connectState/val").c_str(),
               CfgTrue(p + ".connected", false) ? "connected" : "disconnected");
   }
   Vmdb_EndTransaction(gDev.ctx, TRUE);
}

void OnChange(void *, VmdbGenericFn fn, VmdbOp *ops)
{
   reinterpret_cast<void (*)(VmdbOp *)>(fn)(ops);
}

// A connection request of a removable device: its "val" is the state asked for.
void OnConnectRequest(VmdbOp *ops)
{
   for (VmdbOp *op = ops; op != nullptr; op = op->next) {
      if (op->kind != VMDB_OP_SET || op->value == nullptr || strstr(op->value, "/req/") == nullptr) {
         continue;
      }
      // The request names its element in the asker's own paths: only its last part
      // ("req/#N") is taken, below the device whose slot was set.
      std::string named = op->value;
      std::string slot = op->path;
      size_t at = named.rfind("/req/");
      size_t slotAt = slot.rfind("connectState/new");
      if (slotAt == std::string::npos) {
         continue;
      }
      std::string dev = slot.substr(0, slotAt);
      std::string req = dev + "connectState" + named.substr(at);
      if (req.back() != '/') {
         req += '/';
      }
      std::string key = Get(dev + "key");
      std::string want = Get(req + "val");
      std::string error;
      if (want != "connected" && want != "disconnected") {
         error = "The device cannot change to '" + want + "'.";
      } else {
         RemoteDeviceRequest(key, want == "connected", &error);
      }
      Vmdb_BeginTransaction(gDev.ctx);
      if (error.empty()) {
         Vmdb_Set(gDev.ctx, (dev + "connectState/val").c_str(), want.c_str());
         Vmdb_Set(gDev.ctx, (req + "status").c_str(), "done");
      } else {
         Vmdb_Set(gDev.ctx, (req + "status").c_str(), "error");
         Vmdb_Set(gDev.ctx, (req + "status/error/text").c_str(), error.c_str());
      }
      Vmdb_Unset(gDev.ctx, (dev + "connectState/new").c_str());
      Vmdb_EndTransaction(gDev.ctx, TRUE);
      LogLine(std::string(want == "connected" ? "connect " : "disconnect ") + key +
              " result " + (error.empty() ? std::string("done") : "error " + error));
   }
}

void FinishUsb(const std::string &cmd, const std::string &error)
{
   Vmdb_BeginTransaction(gDev.ctx);
   if (error.empty()) {
      Vmdb_Set(gDev.ctx, (cmd + "status").c_str(), "done");
   } else {
      Vmdb_Set(gDev.ctx, (cmd + "status").c_str(), "error");
      Vmdb_SetInt(gDev.ctx, (cmd + "status/error/errCode").c_str(), VMDB_E_NOT_FOUND);
      Vmdb_Set(gDev.ctx, (cmd + "status/error/errMsg").c_str(), error.c_str());
   }
   Vmdb_EndTransaction(gDev.ctx, TRUE);
}

void OnUsbCommand(VmdbOp *ops)
{
   for (VmdbOp *op = ops; op != nullptr; op = op->next) {
      if (op->kind != VMDB_OP_SET || op->value == nullptr || op->value[0] == '\0') {
         continue;
      }
      std::string path = op->path;
      size_t at = path.rfind("op");
      if (at == std::string::npos) {
         continue;
      }
      std::string cmd = path.substr(0, at);
      std::string name = Get(cmd + "op");
      std::string pattern = Get(cmd + "op/" + name + "/in/pattern");
      std::string error;
      if (name != "connectByPattern" && name != "disconnectByPattern") {
         error = "The virtual machine does not know the USB command '" + name + "'.";
      } else {
         std::string found;
         char cur[VMDB_PATH_SIZE];
         snprintf(cur, sizeof cur, "%skyrn/usbDev/#", gDev.vm.c_str());
         for (int n = 0; n < 64 && Vmdb_GetNextSibling(gDev.ctx, cur, cur) == 0; n++) {
            std::string e = cur;
            if (e.back() != '/') {
               e += '/';
            }
            if ("path:" + Get(e + "physPath") == pattern) {
               found = e;
               break;
            }
         }
         if (found.empty()) {
            error = "No USB device matches '" + pattern + "'.";
         } else {
            Vmdb_Set(gDev.ctx, (found + "connectState/val").c_str(),
                     name == "connectByPattern" ? "connected" : "disconnected");
         }
      }
      FinishUsb(cmd, error);
      LogLine(name + " " + pattern + " result " +
              (error.empty() ? std::string("done") : "error " + error));
   }
}

} // namespace

std::string RemovableState(const std::string &key)
{
   std::string e = gDev.ctx != nullptr ? FindRemDev(key) : std::string();
   return e.empty() ? std::string() : Get(e + "connectState/val");
}

bool SetRemovableConnected(const std::string &key, bool connected)
{
   std::string e = gDev.ctx != nullptr ? FindRemDev(key) : std::string();
   return !e.empty() && Vmdb_Set(gDev.ctx, (e + "connectState/val").c_str(),
                                 connected ? "connected" : "disconnected") >= 0;
}

void DeviceLog(const std::string &line)
{
   LogLine(line);
}

VmdbError AttachDevices(VmdbDb *db, IVmdbPoll *poll, const std::string &vmPath,
                        Process *process)
{
   gDev = Devices();
   AttachRemoteDevices(process);
   if (process == nullptr || process->config == nullptr) {
      return 0;
   }
   gDev.vm = vmPath;
   gDev.process = process;
   size_t slash = process->cfgPath.rfind('/');
   gDev.logPath = (slash == std::string::npos ? std::string(".")
                                              : process->cfgPath.substr(0, slash)) +
                  "/device-commands.log";
   VmdbError err = Vmdb_AllocCtx(db, &gDev.ctx);
   if (err >= 0) {
      err = Vmdb_PollRegister(gDev.ctx, poll);
   }
   if (err >= 0) {
      err = Vmdb_SetCtxParam(gDev.ctx, VMDB_CTX_PARAM_CALLBACK_FN, (uintptr_t)OnChange);
   }
   if (err >= 0) {
      err = Vmdb_RegisterCallback(gDev.ctx, (vmPath + "kyrn/remDev/#/connectState/new").c_str(),
                                  VMDB_CB_COLLECT,
                                  reinterpret_cast<VmdbGenericFn>(OnConnectRequest));
   }
   if (err >= 0) {
      err = Vmdb_RegisterCallback(gDev.ctx, (vmPath + "kyrn/usbCmd/##/op").c_str(),
                                  VMDB_CB_COLLECT, reinterpret_cast<VmdbGenericFn>(OnUsbCommand));
   }
   if (err >= 0) {
      Publish();
      PublishUsb();
   }
   return err;
}

void DetachDevices()
{
   DetachRemoteDevices();
   if (gDev.ctx != nullptr) {
      Vmdb_FreeCtx(gDev.ctx);
   }
   gDev = Devices();
}

// The VM's questions to its user, posted on its message queue ("msg/event/#") as the VM
// process posts them: "vmmsg post CHOICES TEXT..." (CHOICES "ok", "yesNo", "okCancel" or
// "custom:A,B,..."; the text is the rest of the line) answers "ok" and the element;
// "vmmsg answer" tells the last question's answer ("ok <choice>"; "error unanswered").
namespace {

std::string gLastQuestion;

std::string VMMessageCommand(Process &, const std::vector<std::string> &w)
{
   if (gDev.ctx == nullptr) {
      return "error no tree";
   }
   if (w.size() == 1 && w[0] == "answer") {
      if (gLastQuestion.empty()) {
         return "error none";
      }
      std::string choice = Get(gLastQuestion + "input/choice");
      return choice.empty() ? "error unanswered" : "ok " + choice;
   }
   if (w.size() < 3 || w[0] != "post") {
      return "error usage";
   }
   std::string text;
   for (size_t i = 2; i < w.size(); i++) {
      text += (i > 2 ? " " : "") + w[i];
   }
   std::string type = w[1];
   std::vector<std::string> custom;
   if (type.compare(0, 7, "custom:") == 0) {
      std::string list = type.substr(7);
      type = "custom";
      for (size_t at = 0; at <= list.size();) {
         size_t comma = list.find(',', at);
         custom.push_back(list.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
         at = comma == std::string::npos ? list.size() + 1 : comma + 1;
      }
   } else if (type != "ok" && type != "yesNo" && type != "okCancel") {
      return "error usage";
   }
   char elem[VMDB_PATH_SIZE];
   Vmdb_BeginTransaction(gDev.ctx);
   VmdbError err = Vmdb_NewArrayIndex(gDev.ctx, (gDev.vm + "msg/event/#").c_str(), elem);
   std::string e = elem;
   if (err >= 0 && !e.empty() && e.back() != '/') {
      e += '/';
   }
   if (err >= 0) {
      err = Vmdb_Set(gDev.ctx, (e + "text").c_str(), text.c_str());
   }
   if (err >= 0) {
      err = Vmdb_Set(gDev.ctx, (e + "type").c_str(), "question");
   }
   if (err >= 0) {
      err = Vmdb_Set(gDev.ctx, (e + "choiceType").c_str(), type.c_str());
   }
   for (size_t i = 0; err >= 0 && i < custom.size(); i++) {
      std::string c = e + "choiceType/custom/choice/#" + std::to_string(i) + "/";
      err = Vmdb_SetInt(gDev.ctx, (c + "id").c_str(), static_cast<int>(i));
      if (err >= 0) {
         err = Vmdb_Set(gDev.ctx, (c + "text").c_str(), custom[i].c_str());
      }
   }
   if (err >= 0) {
      err = Vmdb_SetInt(gDev.ctx, (e + "defaultChoice").c_str(), 0);
   }
   if (err >= 0) {
      err = Vmdb_SetInt(gDev.ctx, (e + "cancelChoice").c_str(), type == "ok" ? 0 : type == "custom" ? -1 : 1);
   }
   if (err >= 0) {
      err = Vmdb_Set(gDev.ctx, (e + "id").c_str(), "msg.standin.question");
   }
   Vmdb_EndTransaction(gDev.ctx, err >= 0);
   if (err < 0) {
      return "error " + std::to_string(err);
   }
   gLastQuestion = e;
   return "ok " + e;
}

} // namespace

void RegisterVMMessageCommands()
{
   static const Command rows[] = {
      {"vmmsg", "vmmsg post ok|yesNo|okCancel|custom:A,B TEXT... | vmmsg answer", VMMessageCommand},
   };
   AddCommands(rows, sizeof rows / sizeof rows[0]);
}

void ConfigSaved(const std::string &changes, bool ok, const std::string &text)
{
   if (gDev.ctx == nullptr) {
      return;
   }
   if (ok) {
      Publish();
   }
   LogLine("setRawCfgState" + changes + (ok ? " result done" : " result error " + text));
}

} // namespace standin
