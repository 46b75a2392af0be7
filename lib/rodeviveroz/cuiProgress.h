/*
 * cui::ProgressMgr: shows how far a running VM-database command has got. Watch puts a
 * progress dialog up in the dialog manager once the command runs (its element exists)
 * and follows the VM's "status/inProgress/percentDone" of the element; the dialog goes
 * when the command ends, whatever the ending, and ended runs then, once, with true
 * when the user cancelled the command through the dialog. A command watched after it
 * has ended shows nothing. Without a dialog manager the progress is followed without
 * a dialog.
 */
#ifndef RODEVIVEROZ_CUI_PROGRESS_H
#define RODEVIVEROZ_CUI_PROGRESS_H

#include <sigc++/sigc++.h>

#include <list>
#include <memory>

#include "utfString.h"
#include "vmdbRpc.h"

namespace cui {

class DlgMgr;

class ProgressMgr {
public:
   ProgressMgr();
   ProgressMgr(const ProgressMgr &) = delete;
   ProgressMgr &operator=(const ProgressMgr &) = delete;
   ~ProgressMgr();

   // title: the dialog's text (empty: the generic one).
   void Watch(const vmdbLayout::rpc::Cmd &cmd, const utf::string &title, DlgMgr *dlgMgr,
              const sigc::slot<void, bool> &ended = sigc::slot<void, bool>());

   // How many commands are being watched.
   size_t GetWatchCount() const { return watches_.size(); }

private:
   struct Watching;
   void Start(Watching *w);
   void OnPercent(Watching *w);
   void End(Watching *w);

   std::list<std::unique_ptr<Watching>> watches_;
};

} // namespace cui

#endif
