/*
 * VM-database commands (vmdbLayout::rpc): a command is an element of a "cmd/##" array
 * whose "op" names the operation and whose "op/<name>/in/..." values are its arguments;
 * the VM answers in its "status" (done, or error with errCode and errMsg) and its
 * "op/<name>/out/..." results. Invoke posts the element in one transaction, as a user
 * interface posts console commands; the completed signal (with the finished command) or
 * the aborted signal (with a vmdb::Error) is emitted exactly once, later, from the main
 * loop. A command whose VM connection goes away before it finished is aborted with
 * VMDB_E_PIPE_BROKEN; one cancelled by the VM with VMDB_E_CANCELLED.
 *
 * vmdbLayout::rpc::Cmd is a reference-counted handle of the command (copies share it);
 * the manager keeps each invoked command alive until it has ended.
 *
 * Arguments may carry secrets (passwords of managed VMs), so an ended command's element
 * is removed from this side's tree once the ending's slots have run, on every outcome:
 * after a completion only when UnsetOnCompleted holds (the default), after an abort
 * always. Nothing of an element's values is ever logged.
 */
#ifndef RODEVIVEROZ_VMDB_RPC_H
#define RODEVIVEROZ_VMDB_RPC_H

#include <sigc++/sigc++.h>

#include <map>
#include <memory>
#include <set>

#include "cuiError.h"
#include "utfString.h"
#include "vmdbCtx.h"

namespace vmdbLayout {
namespace rpc {

class Mgr;
class CmdImpl;
using Cmd = std::shared_ptr<CmdImpl>;

class CmdImpl : public sigc::trackable, public std::enable_shared_from_this<CmdImpl> {
public:
   CmdImpl(Mgr &mgr, const utf::string &arrayPath, const utf::string &name);
   ~CmdImpl();

   // An argument (below "op/<name>/in/", one node: a closing "/" is dropped) to set
   // before Invoke, read back as the command's result of that name once it has run.
   class Arg {
   public:
      Arg &operator=(const utf::string &value);
      operator utf::string() const;

   private:
      friend class CmdImpl;
      Arg(CmdImpl &cmd, const utf::string &key) : cmd_(cmd), key_(key) {}
      CmdImpl &cmd_;
      utf::string key_;
   };
   Arg operator[](const utf::string &arg);
   void SetArg(const utf::string &arg, const utf::string &value);
   // A result below "op/<name>/out/", readable in the completed slot.
   utf::string GetResult(const utf::string &name) const;

   void Invoke();
   // Asks the VM to cancel (the command's "cancel"); its ending says what happened.
   void Cancel();
   // Whether the element is removed once the command has completed (default true).
   void UnsetOnCompleted(bool unset) { unsetOnCompleted_ = unset; }

   // The element's absolute path, ending "/" (empty when the array has no place for it:
   // Invoke then ends the command with the reason).
   const utf::string &GetPath() const { return path_; }
   const utf::string &GetName() const { return name_; }
   bool IsDone() const { return ended_; }
   bool IsInvoked() const { return invoked_; }
   // The context of the command's manager (where its element lives).
   vmdb::Ctx &GetCtx();

   sigc::signal<void, const Cmd &> completed;
   sigc::signal<void, const vmdb::Error &> aborted;
   // The element exists (GetPath is known) and has been posted; once, from Invoke.
   sigc::signal<void> invoked;

private:
   friend class Mgr;
   void OnStatus(const utf::string &path, const utf::string &value, bool set);
   void End(int code, const utf::string &text);

   Mgr &mgr_;
   utf::string arrayPath_, name_, path_;
   std::map<utf::string, utf::string> args_;
   bool invoked_ = false, ended_ = false, unsetOnCompleted_ = true;
   int pathError_ = VMDB_E_FAIL;
   utf::string pathErrorText_;
   sigc::connection watch_;
};

class Mgr {
public:
   explicit Mgr(vmdb::Ctx &ctx) : ctx_(ctx) {}
   ~Mgr();

   // A new command of the array at cmdPath (ending "cmd/##/" or "cmd/##").
   Cmd NewCmd(const utf::string &cmdPath, const utf::string &name);
   // Ends every running command with the error (the connection went away).
   void AbortAll(int code);
   vmdb::Ctx &GetCtx() { return ctx_; }

private:
   friend class CmdImpl;
   vmdb::Ctx &ctx_;
   std::set<Cmd> running_;
   // Cleared when the manager goes: endings already posted then only drop their command.
   std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace rpc
} // namespace vmdbLayout

#endif
