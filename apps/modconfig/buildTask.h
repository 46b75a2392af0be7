/*
 * The build page's steps: stopping the host services, installing or compiling one
 * kernel module, starting the host services. A task owns the two widgets of its row
 * (made with Gtk::manage, so the table they go into keeps them) and runs its work in a
 * child process that leads a process group of its own.
 *
 * The child does no work in the forked copy of the GUI process: it executes the tool's
 * own binary at once in its task mode (RunTaskMode), which brings up just the libraries
 * the work needs, appends to the tool's log and ends with 0 or 1.
 */
#ifndef MODCONFIG_BUILD_TASK_H
#define MODCONFIG_BUILD_TASK_H

#include <sys/types.h>

#include <string>
#include <vector>

#include <glibmm/ustring.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <sigc++/trackable.h>

#include "module.h"

namespace modconfig {

enum TaskStatus {
   TASK_PENDING = 0,
   TASK_IN_PROGRESS = 1,
   TASK_SUCCESS = 2,
   TASK_FAILURE_FATAL = 3,
   TASK_FAILURE_WARNING = 4,
};

class BuildTask : public sigc::trackable {
public:
   explicit BuildTask(const Glib::ustring &label);
   virtual ~BuildTask();

   virtual bool IsRequired() const = 0;
   /* The task's work, in the task-mode process; true on success. */
   virtual bool Run() const = 0;
   virtual Glib::ustring GetErrorText() const = 0;
   /* Milliseconds the work may take; 0 for no limit. */
   virtual unsigned int GetTimeout() const;

   void SetStatus(TaskStatus status);
   Gtk::Label &GetLabel() { return *mLabel; }
   Gtk::Image &GetImage() { return *mImage; }
   void SetText(const Glib::ustring &text);
   /* Starts the work in a child process; its process id, or -1 when none was made. */
   pid_t Start() const;

protected:
   /* The task mode's words after the program name: what Run does, for the child. */
   virtual std::vector<std::string> TaskWords() const = 0;

private:
   Gtk::Label *mLabel;
   Gtk::Image *mImage;
};

class ServiceTask : public BuildTask {
public:
   enum Action { START = 0, STOP = 1 };

   ServiceTask(const Glib::ustring &label, Action action);

   bool IsRequired() const override { return true; }
   bool Run() const override;
   Glib::ustring GetErrorText() const override;
   unsigned int GetTimeout() const override;

   /* Runs the init script with the action word; true when it ends with status 0. */
   static bool RunScript(const std::string &script, Action action);

protected:
   std::vector<std::string> TaskWords() const override;

private:
   Action mAction;
   Glib::ustring mScript;
};

class ModuleTask : public BuildTask {
public:
   ModuleTask(const Module &module, const Glib::ustring &compiler,
              const Glib::ustring &headers);

   bool IsRequired() const override { return mModule.IsRequired(); }
   bool Run() const override;
   Glib::ustring GetErrorText() const override;

   /* Installs the pre-built object for the running kernel, or compiles the module. */
   static bool RunModule(const Module &module, const std::string &compiler,
                         const std::string &headers);

protected:
   std::vector<std::string> TaskWords() const override;

private:
   Module mModule;
   Glib::ustring mCompiler;
   Glib::ustring mHeaders;
};

/* The first word that makes the tool run one task instead of its window. */
extern const char kTaskModeOption[];
/* The task mode: argv[1] is kTaskModeOption. Returns the exit status, 0 or 1. */
int RunTaskMode(int argc, char **argv);

} // namespace modconfig

#endif /* MODCONFIG_BUILD_TASK_H */
