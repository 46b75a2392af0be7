/*
 * modconfig::Build: the modal progress page of an installation. It runs its steps one
 * after the other (stop the host services, install or compile each module that needs
 * it, start the services), each in a child process that leads its own process group,
 * and follows the child through the main loop so that Cancel stays live. It ends with
 * YES when every step ran, NO after a fatal failure (once its error box is answered),
 * CANCEL or DELETE_EVENT when the user stopped it.
 */
#ifndef MODCONFIG_BUILD_H
#define MODCONFIG_BUILD_H

#include <sys/types.h>

#include <deque>

#include <gtkmm/dialog.h>
#include <gtkmm/table.h>
#include <sigc++/connection.h>

#include "buildTask.h"
#include "module.h"

namespace modconfig {

class Build : public Gtk::Dialog {
public:
   Build(Gtk::Window &parent, const ModuleList &modules, const Glib::ustring &compiler,
         const Glib::ustring &headers);
   virtual ~Build();

   int Run();

private:
   void Attach(BuildTask &task, int row, int imageColumn, int labelLeft, int labelRight);
   void RunNextTask();
   void OnResponse(int response, pid_t pid);
   bool OnTimeout(pid_t pid);
   void OnTaskExited(GPid pid, int status, BuildTask *task);
   void Fail(BuildTask *task);

   std::deque<BuildTask *> mTasks;
   BuildTask *mRunning;  // off the queue, still ours until its child has ended
   Gtk::Table mTable;
   sigc::connection mResponse;
   sigc::connection mTimeout;
   sigc::connection mChildWatch;
};

} // namespace modconfig

#endif /* MODCONFIG_BUILD_H */
