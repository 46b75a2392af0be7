// The MKS's side of a running VM's "mks/" subtree, as the tests need it: it answers the
// user interface's requests on a context of the database that holds the VM's tree. A
// grab or window-state request takes the requested value and then clears the request
// slot; a resolution-set job gets the configured status once it is told to run; a
// reconnect command gets its status; messages are posted as message events and their
// answers read back. The kyrn stand-in runs it on the tree it publishes, and the tests
// of the synchronous mode run it on a second context of their own database.
//
// Everything runs on the thread of the poll loop the context is registered with.
#ifndef MKS_SIDE_H
#define MKS_SIDE_H

#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "vmdb.h"
#include "vmdbArray.h"
#include "vmdbCallback.h"

namespace mksside {

struct Choice {
   int id;
   std::string text;
};

class MksSide {
public:
   // vmPath: the VM's absolute path in ctx's database, ending "/".
   MksSide(VmdbCtx *ctx, const std::string &vmPath) : ctx_(ctx), vm_(vmPath) {}

   // What the next resolution-set job and reconnect command end with.
   std::string jobStatus = "done";
   std::string reconnectStatus = "done";
   // What the guest does with a resolution-set job's size (none: nothing); when it
   // returns false the job ends with the status "error".
   std::function<bool(int32, int32)> resize;
   // When false, requests stay pending (the slot keeps naming them).
   bool answerRequests = true;
   // When set, a request is carried out with this value instead of the requested one (an
   // MKS that declines a grab answers with the state it stays in).
   std::string answerWith;
   int requestsSeen = 0;
   // The element of the last command answered, relative to the VM's path.
   std::string lastCommand;

   VmdbError Attach()
   {
      VmdbError err = Vmdb_SetCtxParam(ctx_, VMDB_CTX_PARAM_CALLBACK_FN, (uintptr_t)OnChange);
      if (err >= 0) {
         err = Vmdb_SetCtxParam(ctx_, VMDB_CTX_PARAM_CALLBACK_CTX, (uintptr_t)this);
      }
      const struct {
         const char *path;
         void (*fn)(MksSide *, VmdbOp *);
      } rows[] = {
         {"mks/grabState/new", &MksSide::OnRequest},
         {"mks/windowState/new", &MksSide::OnRequest},
         {"guest/resolutionSetJob/#/run", &MksSide::OnJobRun},
         {"mks/remote/cmd/##/op", &MksSide::OnCommand},
      };
      for (const auto &r : rows) {
         if (err >= 0) {
            err = Vmdb_RegisterCallback(ctx_, (vm_ + r.path).c_str(), VMDB_CB_COLLECT,
                                        reinterpret_cast<VmdbGenericFn>(r.fn));
         }
      }
      return err;
   }

   // Posts a message event; its id is set last so that the whole element is there when
   // the id's change arrives. The element's path comes back in *element.
   VmdbError PostMessage(const std::string &id, const std::string &text,
                         const std::string &choiceType, const std::vector<Choice> &choices,
                         int defaultChoice, int cancelChoice, std::string *element)
   {
      char elem[VMDB_PATH_SIZE];
      VmdbError err = Vmdb_NewArrayIndex(ctx_, (vm_ + "mks/msg/event/#").c_str(), elem);
      if (err < 0) {
         return err;
      }
      std::string e = elem;
      err = Vmdb_BeginTransaction(ctx_);
      if (err < 0) {
         return err;
      }
      err = Vmdb_Set(ctx_, (e + "type").c_str(), "question");
      if (err >= 0) {
         err = Vmdb_Set(ctx_, (e + "text").c_str(), text.c_str());
      }
      if (err >= 0) {
         err = Vmdb_Set(ctx_, (e + "choiceType").c_str(), choiceType.c_str());
      }
      for (const Choice &c : choices) {
         char ce[VMDB_PATH_SIZE];
         if (err >= 0) {
            err = Vmdb_NewArrayIndex(ctx_, (e + "choiceType/custom/choice/#").c_str(), ce);
         }
         if (err >= 0) {
            err = Vmdb_SetInt(ctx_, (std::string(ce) + "id").c_str(), c.id);
         }
         if (err >= 0) {
            err = Vmdb_Set(ctx_, (std::string(ce) + "text").c_str(), c.text.c_str());
         }
      }
      if (err >= 0) {
         err = Vmdb_SetInt(ctx_, (e + "defaultChoice").c_str(), defaultChoice);
      }
      if (err >= 0) {
         err = Vmdb_SetInt(ctx_, (e + "cancelChoice").c_str(), cancelChoice);
      }
      if (err >= 0) {
         err = Vmdb_Set(ctx_, (e + "id").c_str(), id.c_str());
      }
      VmdbError end = Vmdb_EndTransaction(ctx_, err >= 0);
      if (element != nullptr) {
         *element = e;
      }
      return err < 0 ? err : end;
   }

   // Carries out the request that "mks/<name>/new" names, as the MKS does when it is
   // ready: the value takes the requested one and the slot is cleared.
   VmdbError AnswerPending(const std::string &name)
   {
      std::string slot = vm_ + "mks/" + name + "/new";
      char buf[VMDB_PATH_SIZE];
      VmdbError err = Vmdb_Get(ctx_, slot.c_str(), buf, sizeof buf);
      if (err != 0) {
         return err < 0 ? err : VMDB_E_NOT_FOUND;
      }
      return Answer(slot, buf);
   }

private:
   // The UI's path of "<name>/req/#n/" names the request: the same element here is
   // found by its place below the request array, whatever the UI's mount point.
   VmdbError Answer(const std::string &slotPath, const char *value)
   {
      std::string slot = slotPath;
      std::string base = slot.substr(0, slot.rfind("new"));
      const char *req = strstr(value, "/req/");
      if (req == nullptr) {
         return VMDB_E_BAD_PATH;
      }
      std::string element = base + (req + 1);
      if (element.back() != '/') {
         element += '/';
      }
      char buf[256];
      VmdbError err = Vmdb_Get(ctx_, (element + "val").c_str(), buf, sizeof buf);
      if (err < 0) {
         return err;
      }
      err = Vmdb_Set(ctx_, (base + "val").c_str(), answerWith.empty() ? buf : answerWith.c_str());
      return err < 0 ? err : Vmdb_Unset(ctx_, slot.c_str());
   }

   static void OnChange(void *data, VmdbGenericFn fn, VmdbOp *ops)
   {
      reinterpret_cast<void (*)(MksSide *, VmdbOp *)>(fn)(static_cast<MksSide *>(data), ops);
   }

   // "<vm>mks/<name>/new" set to the UI's path of "<name>/req/#n/": the same element
   // here is found by its place below the request array, whatever the UI's mount point.
   static void OnRequest(MksSide *self, VmdbOp *ops)
   {
      for (VmdbOp *op = ops; op != nullptr; op = op->next) {
         if (op->kind != VMDB_OP_SET || op->value == nullptr || op->value[0] == '\0') {
            continue;
         }
         self->requestsSeen++;
         if (!self->answerRequests) {
            continue;
         }
         self->Answer(op->path, op->value);
      }
   }

   static void OnJobRun(MksSide *self, VmdbOp *ops)
   {
      for (VmdbOp *op = ops; op != nullptr; op = op->next) {
         if (op->kind != VMDB_OP_SET || op->value == nullptr || strcmp(op->value, "1") != 0) {
            continue;
         }
         std::string job = op->path;
         job = job.substr(0, job.rfind("run"));
         int32 width = 0, height = 0;
         bool ok = !self->resize ||
                   (Vmdb_GetInt(self->ctx_, (job + "in/width").c_str(), &width) >= 0 &&
                    Vmdb_GetInt(self->ctx_, (job + "in/height").c_str(), &height) >= 0 &&
                    self->resize(width, height));
         Vmdb_Set(self->ctx_, (job + "status").c_str(), ok ? self->jobStatus.c_str() : "error");
      }
   }

   static void OnCommand(MksSide *self, VmdbOp *ops)
   {
      for (VmdbOp *op = ops; op != nullptr; op = op->next) {
         if (op->kind != VMDB_OP_SET) {
            continue;
         }
         std::string cmd = op->path;
         cmd = cmd.substr(0, cmd.rfind("op"));
         self->lastCommand = cmd.substr(cmd.find("mks/"));
         Vmdb_Set(self->ctx_, (cmd + "status").c_str(), self->reconnectStatus.c_str());
      }
   }

   VmdbCtx *ctx_;
   std::string vm_;
};

} // namespace mksside

#endif // MKS_SIDE_H
