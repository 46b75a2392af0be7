// Progress of running commands: one dialog per watched command, gone with its ending.
#include "cuiProgress.h"

#include <stdlib.h>

#include "cuiDlg.h"
#include "cuiSlots.h"
#include "cuiText.h"
#include "msg.h"

namespace cui {

// One watched command. The manager's list owns each record through a unique_ptr, so its address
// stays fixed and the handlers can hold it as a plain pointer.
struct ProgressMgr::Watching {
   vmdbLayout::rpc::Cmd cmd;
   utf::string title;
   DlgMgr *dlgMgr = nullptr;
   sigc::slot<void, bool> ended;
   DlgProgress *dlg = nullptr;
   sigc::connection gone;   // the dialog's end, seen by this record
   std::list<sigc::connection> cnx;
   // Once done is set, a late Start or OnPercent does nothing and a second End returns at once.
   bool cancelled = false, done = false;
};

ProgressMgr::ProgressMgr() = default;

ProgressMgr::~ProgressMgr()
{
   // Commands still running are dropped without their ended slot being run. Their handlers capture
   // this manager and the record, so they are cut before either goes.
   for (auto &w : watches_) {
      for (sigc::connection &c : w->cnx) {
         c.disconnect();
      }
      if (w->dlg != nullptr) {
         DlgProgress *d = w->dlg;
         w->dlg = nullptr;
         // Only this record's handler goes: the dialog's manager still hears its end.
         w->gone.disconnect();
         d->DeleteDlg();
      }
   }
}

void
ProgressMgr::Watch(const vmdbLayout::rpc::Cmd &cmd, const utf::string &title, DlgMgr *dlgMgr,
                   const sigc::slot<void, bool> &ended)
{
   // No record is made here, so ended does not run either.
   if (!cmd || cmd->IsDone()) {
      return;
   }
   watches_.push_back(std::make_unique<Watching>());
   Watching *w = watches_.back().get();
   w->cmd = cmd;
   w->title = title;
   w->dlgMgr = dlgMgr;
   w->ended = ended;
   w->cnx.push_back(cmd->completed.connect([this, w](const vmdbLayout::rpc::Cmd &) { End(w); }));
   w->cnx.push_back(cmd->aborted.connect([this, w](const vmdb::Error &) { End(w); }));
   // Start needs the command's path, so a command not yet invoked waits for its signal.
   if (!cmd->IsInvoked()) {
      w->cnx.push_back(cmd->invoked.connect([this, w] { Start(w); }));
   } else {
      Start(w);
   }
}

void
ProgressMgr::Start(Watching *w)
{
   if (w->done || w->cmd->GetPath().empty()) {
      return;
   }
   try {
      w->cnx.push_back(w->cmd->GetCtx().Watch(
         w->cmd->GetPath() + "status/inProgress/percentDone",
         [this, w](const utf::string &, const utf::string &, bool) { OnPercent(w); }));
   } catch (const vmdb::Error &) {
      // The element is gone already: its ending follows.
   }
   // The record stays without a dialog, and End still reports through ended.
   if (w->dlgMgr == nullptr) {
      return;
   }
   w->dlg = w->dlgMgr->NewProgress(
      !w->title.empty() ? w->title
                        : GetLocalString(MSGID(cui.progress.working) "Working, please wait..."));
   if (w->dlg == nullptr) {
      return;
   }
   w->dlg->SetCancellable(true);
   w->dlg->SetProgress(0);
   // A dialog destroyed by others only clears the pointer; the command stays watched.
   w->gone = w->dlg->destroyed.connect([w] { w->dlg = nullptr; });
   w->dlg->replied.connect([w] {
      // The user's cancel: the VM says how the command ended.
      w->cancelled = true;
      // If the command ends inside this call, End clears dlg, hence the test below; w itself is
      // still valid because End leaves its deletion to the main loop.
      w->cmd->Cancel();
      if (w->dlg != nullptr) {
         w->dlg->SetCancellable(false);
      }
      return Dlg::REPLIED_KEEP;
   });
}

void
ProgressMgr::OnPercent(Watching *w)
{
   if (w->done || w->dlg == nullptr) {
      return;
   }
   utf::string v;
   try {
      v = w->cmd->GetCtx().Get(w->cmd->GetPath() + "status/inProgress/percentDone");
   } catch (const vmdb::Error &) {
      return;
   }
   long p = strtol(v.c_str(), nullptr, 10);
   // Kept within 0 to 100: "250" shows as 100, "-5" as 0, and text without a number as 0.
   w->dlg->SetProgress(static_cast<unsigned int>(p < 0 ? 0 : p > 100 ? 100 : p));
}

void
ProgressMgr::End(Watching *w)
{
   if (w->done) {
      return;
   }
   w->done = true;
   for (sigc::connection &c : w->cnx) {
      c.disconnect();
   }
   if (w->dlg != nullptr) {
      DlgProgress *d = w->dlg;
      w->dlg = nullptr;
      w->gone.disconnect();
      d->DeleteDlg();
   }
   // Copied out because the record leaves the list before the slot runs.
   sigc::slot<void, bool> ended = w->ended;
   bool cancelled = w->cancelled;
   // The record goes after the signal that ended it has finished its emission.
   for (auto it = watches_.begin(); it != watches_.end(); ++it) {
      if (it->get() == w) {
         // The posted empty lambda holds the last reference, so the record is deleted when the
         // main loop drops it.
         std::shared_ptr<Watching> held(it->release());
         watches_.erase(it);
         PostToMainLoop([held] {});
         break;
      }
   }
   // This runs last and uses only local copies, so the slot may start another Watch.
   if (ended && !ended.blocked()) {
      ended(cancelled);
   }
}

} // namespace cui
