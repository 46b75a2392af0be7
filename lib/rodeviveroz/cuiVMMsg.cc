// The VM process's messages to its user. Each entry of the VM's queue carries its text,
// its kind and a set of choices; the entry is answered by setting its "input/choice"
// (with "input/suppress") in one transaction. An entry is shown once: the queue keeps
// answered entries until the VM process removes them, and a later change of one is not
// a new message.
#include <stdlib.h>

#include <algorithm>

#include "cuiDlg.h"
#include "cuiText.h"
#include "cuiVM.h"
#include "log.h"
#include "msg.h"
#include "vmdbArray.h"

namespace cui {

namespace {

struct Choices {
   std::vector<utf::string> labels;
   std::vector<int> answers;   // what each label answers, in the same order
   int defaultIndex = 0;
   int cancelIndex = -1;
};

// The buttons of a standard set, in the order their answers count from 0.
Choices
StandardChoices(const utf::string &type)
{
   Choices c;
   auto L = [](const char *literal) { return GetLocalString(literal); };
   if (type == "yesNo") {
      c.labels = {L(MSGID(button.yes) "_Yes"), L(MSGID(button.no) "_No")};
   } else if (type == "okCancel") {
      c.labels = {L(MSGID(button.ok) "_OK"), L(MSGID(button.cancel) "_Cancel")};
   } else if (type == "retryCancel") {
      c.labels = {L(MSGID(button.retry) "_Retry"), L(MSGID(button.cancel) "_Cancel")};
   } else if (type == "retryAbort") {
      c.labels = {L(MSGID(button.retry) "_Retry"), L(MSGID(button.abort) "_Abort")};
   } else {
      c.labels = {L(MSGID(button.ok) "_OK")};
   }
   for (size_t i = 0; i < c.labels.size(); i++) {
      c.answers.push_back(static_cast<int>(i));
   }
   return c;
}

int
ToInt(const utf::string &text, int dflt)
{
   if (text.empty()) {
      return dflt;
   }
   char *end = nullptr;
   long v = strtol(text.c_str(), &end, 10);
   return end != nullptr && *end == '\0' && v > -1000000 && v < 1000000 ? static_cast<int>(v)
                                                                         : dflt;
}

} // namespace

void
VM::ManageMessages()
{
   const utf::string queue = GetVMPath() + "msg/event/";
   // Every change below the queue: an entry whose id is set is a message.
   watches_.push_back(ctx_.Watch(queue, [this, queue](const utf::string &path,
                                                     const utf::string &, bool set) {
      if (!set || path.compare(0, queue.size(), queue) != 0) {
         return;
      }
      size_t slash = path.find('/', queue.size());
      if (slash != std::string::npos && (path.compare(slash, std::string::npos, "/id") == 0 ||
                                         path.compare(slash, std::string::npos, "/id/") == 0)) {
         OnMessage(path.substr(0, slash + 1));
      }
   }));
   // Those posted before this VM object watched.
   char cur[VMDB_PATH_SIZE];
   snprintf(cur, sizeof cur, "%s#", queue.c_str());
   std::vector<utf::string> waiting;
   for (int n = 0; n < 256 && Vmdb_GetNextSibling(ctx_.Raw(), cur, cur) == 0; n++) {
      utf::string e = cur;
      if (e.back() != '/') {
         e += '/';
      }
      waiting.push_back(e);
   }
   for (const utf::string &e : waiting) {
      OnMessage(e);
   }
}

void
VM::OnMessage(const utf::string &e)
{
   if (std::find(messagesSeen_.begin(), messagesSeen_.end(), e) != messagesSeen_.end()) {
      return;
   }
   Choices c;
   utf::string text, type;
   try {
      if (ctx_.Get(e + "id").empty() || !ctx_.Get(e + "input/choice").empty()) {
         return;
      }
      // Bounded: a queue that never empties cannot make this list grow without end.
      if (messagesSeen_.size() >= 256) {
         messagesSeen_.erase(messagesSeen_.begin());
      }
      messagesSeen_.push_back(e);
      text = ctx_.Get(e + "text");
      type = ctx_.Get(e + "type");
      utf::string choiceType = ctx_.Get(e + "choiceType");
      if (choiceType == "custom") {
         char cur[VMDB_PATH_SIZE];
         snprintf(cur, sizeof cur, "%schoiceType/custom/choice/#", e.c_str());
         for (int n = 0; n < 32 && Vmdb_GetNextSibling(ctx_.Raw(), cur, cur) == 0; n++) {
            utf::string b = cur;
            if (b.back() != '/') {
               b += '/';
            }
            c.labels.push_back(ctx_.Get(b + "text"));
            c.answers.push_back(ToInt(ctx_.Get(b + "id"), n));
         }
      } else {
         c = StandardChoices(choiceType);
      }
      const int dflt = ToInt(ctx_.Get(e + "defaultChoice"), 0);
      const int cancel = ToInt(ctx_.Get(e + "cancelChoice"), -1);
      if (choiceType == "custom" && cancel >= 0 &&
          std::find(c.answers.begin(), c.answers.end(), cancel) == c.answers.end()) {
         // A cancelling button has no element of its own.
         c.labels.push_back(GetLocalString(MSGID(button.cancel) "_Cancel"));
         c.answers.push_back(cancel);
      }
      if (c.labels.empty()) {
         c = StandardChoices("ok");
      }
      for (size_t i = 0; i < c.answers.size(); i++) {
         if (c.answers[i] == dflt) {
            c.defaultIndex = static_cast<int>(i);
         }
         if (c.answers[i] == cancel) {
            c.cancelIndex = static_cast<int>(i);
         }
      }
   } catch (const vmdb::Error &x) {
      Log("VM %s: the message %s cannot be read: %s\n", GetConfigPath().c_str(), e.c_str(),
          x.what());
      return;
   }

   std::shared_ptr<bool> alive = alive_;
   auto answer = [this, alive, e](int choice) {
      if (!*alive) {
         return;
      }
      try {
         ctx_.BeginTransaction();
         ctx_.Set(e + "input/choice", std::to_string(choice));
         ctx_.Set(e + "input/suppress", "0");
         ctx_.EndTransaction(true);
      } catch (const vmdb::Error &x) {
         if (!Vmdb_NotInTransaction(ctx_.Raw())) {
            Vmdb_EndTransaction(ctx_.Raw(), FALSE);
         }
         Log("VM %s: the answer to %s was not stored: %s\n", GetConfigPath().c_str(),
             e.c_str(), x.what());
      }
   };
   DlgMgr *mgr = GetDlgMgr();
   if (mgr == nullptr) {
      const int index = c.cancelIndex >= 0 ? c.cancelIndex : c.defaultIndex;
      Log("VM %s: no one to ask \"%s\"; answered %d\n", GetConfigPath().c_str(),
          SanitizeMessage(text, true).c_str(), c.answers[index]);
      answer(c.answers[index]);
      return;
   }
   Log("VM %s: its process asks (%s): %s\n", GetConfigPath().c_str(), e.c_str(),
       SanitizeMessage(text, true).c_str());
   const int severity = type == "error" ? 2 : type == "warning" ? 1 : 0;
   DlgChoice *dlg = mgr->NewQuestion(utf::string(), text, c.labels, c.defaultIndex, severity);
   if (dlg == nullptr) {
      answer(c.answers[c.cancelIndex >= 0 ? c.cancelIndex : c.defaultIndex]);
      return;
   }
   std::vector<int> answers = c.answers;
   const int fallback = c.cancelIndex >= 0 ? c.cancelIndex : c.defaultIndex;
   dlg->replied.connect([dlg, answers, fallback, answer]() {
      int index = dlg->GetChoice();
      if (index < 0 || index >= static_cast<int>(answers.size())) {
         index = fallback;
      }
      answer(answers[index]);
      return Dlg::REPLIED_END;
   });
   mgr->AddManagedDlg(dlg);
}

} // namespace cui
