#include "build.h"

#include <signal.h>
#include <unistd.h>

#include <glibmm/main.h>
#include <glibmm/markup.h>
#include <gtkmm/label.h>
#include <gtkmm/stock.h>

#include "log.h"
#include "util.h"

namespace modconfig {

static void
TerminateGroup(pid_t pid)
{
   pid_t group = getpgid(pid);
   // The child makes its group at once; until then it is still in ours, and the group
   // that must end is the one it is about to lead.
   if (group < 0 || group == getpgrp()) {
      group = pid;
   }
   kill(-group, SIGTERM);
   kill(pid, SIGTERM);
}

Build::Build(Gtk::Window &parent, const ModuleList &modules, const Glib::ustring &compiler,
             const Glib::ustring &headers)
   : Gtk::Dialog("Zorvik Kernel Module Updater", parent, true, false),
     mRunning(NULL),
     mTable(1, 1, false)
{
   set_border_width(10);
   set_default_size(300, -1);
   get_vbox()->set_spacing(10);
   get_vbox()->show();

   mTable.set_row_spacings(10);
   mTable.set_col_spacings(10);
   mTable.show();
   get_vbox()->pack_start(mTable, Gtk::PACK_EXPAND_WIDGET, 0);
   add_button(Gtk::Stock::CANCEL, Gtk::RESPONSE_CANCEL);

   BuildTask *stop = new ServiceTask("Stopping Zorvik Services", ServiceTask::STOP);
   Attach(*stop, 0, 0, 1, 4);
   mTasks.push_back(stop);

   Gtk::Label *heading = Gtk::manage(
      new Gtk::Label(AllModulesPrebuilt(modules) ? "Installing:" : "Compiling:"));
   heading->set_alignment(0.0, 0.5);
   heading->show();
   mTable.attach(*heading, 0, 4, 1, 2);

   int row = 2;
   for (const Module &m : GetMissingModules(modules)) {
      BuildTask *task = new ModuleTask(m, compiler, headers);
      Attach(*task, row++, 1, 2, 3);
      mTasks.push_back(task);
   }

   BuildTask *start = new ServiceTask("Starting Zorvik Services", ServiceTask::START);
   Attach(*start, row, 0, 1, 4);
   mTasks.push_back(start);
}

Build::~Build()
{
   mResponse.disconnect();
   mTimeout.disconnect();
   mChildWatch.disconnect();
   for (BuildTask *task : mTasks) {
      delete task;
   }
   delete mRunning;
}

void
Build::Attach(BuildTask &task, int row, int imageColumn, int labelLeft, int labelRight)
{
   task.GetImage().show();
   task.GetLabel().show();
   mTable.attach(task.GetImage(), imageColumn, imageColumn + 1, row, row + 1);
   mTable.attach(task.GetLabel(), labelLeft, labelRight, row, row + 1);
}

int
Build::Run()
{
   RunNextTask();
   return run();
}

void
Build::RunNextTask()
{
   if (mTasks.empty()) {
      response(Gtk::RESPONSE_YES);
      return;
   }
   BuildTask *task = mTasks.front();
   mTasks.pop_front();
   task->SetStatus(TASK_IN_PROGRESS);
   mRunning = task;

   pid_t pid = task->Start();
   if (pid < 0) {
      // No child to wait for: the step failed where it stands.
      mRunning = task;
      Glib::signal_idle().connect(sigc::bind_return(
         sigc::bind(sigc::mem_fun(*this, &Build::Fail), task), false));
      return;
   }
   mResponse = signal_response().connect(
      sigc::bind(sigc::mem_fun(*this, &Build::OnResponse), pid));
   unsigned int timeout = task->GetTimeout();
   if (timeout != 0) {
      mTimeout = Glib::signal_timeout().connect(
         sigc::bind(sigc::mem_fun(*this, &Build::OnTimeout), pid), timeout);
   }
   mChildWatch = Glib::signal_child_watch().connect(
      sigc::bind(sigc::mem_fun(*this, &Build::OnTaskExited), task), pid);
}

void
Build::OnResponse(int response, pid_t pid)
{
   if (response == Gtk::RESPONSE_CANCEL || response == Gtk::RESPONSE_DELETE_EVENT) {
      TerminateGroup(pid);
   }
}

bool
Build::OnTimeout(pid_t pid)
{
   Log("A build step took too long; ending it.\n");
   TerminateGroup(pid);
   return false;
}

void
Build::OnTaskExited(GPid pid, int status, BuildTask *task)
{
   (void)pid;
   mResponse.disconnect();
   mTimeout.disconnect();
   mChildWatch.disconnect();
   if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      task->SetStatus(TASK_SUCCESS);
      mRunning = NULL;
      delete task;
      RunNextTask();
      return;
   }
   Fail(task);
}

void
Build::Fail(BuildTask *task)
{
   mRunning = NULL;
   if (!task->IsRequired()) {
      task->SetStatus(TASK_FAILURE_WARNING);
      delete task;
      RunNextTask();
      return;
   }
   task->SetStatus(TASK_FAILURE_FATAL);
   Glib::ustring text = task->GetErrorText();
   delete task;
   const char *log = Log_GetFileName();
   ShowError(*this, Format("%s\n\nSee log file %s for details.", text.c_str(),
                           Glib::Markup::escape_text(log != NULL ? log : "").c_str()));
   response(Gtk::RESPONSE_NO);
}

} // namespace modconfig
