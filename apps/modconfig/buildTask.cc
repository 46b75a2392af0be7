#include "buildTask.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <glibmm/miscutils.h>
#include <glibmm/shell.h>
#include <glibmm/spawn.h>

#include "installerdb.h"
#include "log.h"
#include "modconf.h"
#include "preference.h"
#include "util.h"
#ifdef MODCONF_TEST_ROOT
#include "modconfInt.h"
#endif

namespace modconfig {

const char kTaskModeOption[] = "--zv-build-task";

static const char *const statusIcon[] = {
   "zorvik-modconfig-pending",
   "zorvik-modconfig-in-progress",
   "zorvik-modconfig-success",
   "zorvik-modconfig-failure-fatal",
   "zorvik-modconfig-failure-warning",
};

BuildTask::BuildTask(const Glib::ustring &label)
   : mLabel(Gtk::manage(new Gtk::Label(label))),
     mImage(Gtk::manage(new Gtk::Image()))
{
   mLabel->set_alignment(0.0, 0.5);
   SetStatus(TASK_PENDING);
}

BuildTask::~BuildTask()
{
}

unsigned int
BuildTask::GetTimeout() const
{
   return 0;
}

void
BuildTask::SetStatus(TaskStatus status)
{
   mImage->set(Gtk::StockID(statusIcon[status]), Gtk::ICON_SIZE_SMALL_TOOLBAR);
}

void
BuildTask::SetText(const Glib::ustring &text)
{
   mLabel->set_text(text);
}

pid_t
BuildTask::Start() const
{
   // Everything the child needs is made before the fork: between fork and exec it only
   // makes its group and executes, as a copy of a threaded process must.
   std::vector<std::string> words = TaskWords();
   words.insert(words.begin(), kTaskModeOption);
   words.insert(words.begin(), "zorvik-modconfig");
   const char *log = Log_GetFileName();
   words.push_back(log != NULL ? log : "");
   std::vector<char *> argv;
   for (std::string &w : words) {
      argv.push_back(&w[0]);
   }
   argv.push_back(NULL);

   pid_t pid = fork();
   if (pid == 0) {
      setpgrp();
      execv("/proc/self/exe", argv.data());
      _exit(1);
   }
   if (pid < 0) {
      Warning("Unable to start a build step: %s\n", strerror(errno));
   }
   return pid;
}

ServiceTask::ServiceTask(const Glib::ustring &label, Action action)
   : BuildTask(label),
     mAction(action)
{
   char *dir = InstallerDB_GetInitScriptDir();
   if (dir == NULL) {
      Log("Unable to lookup initdir\n");
   } else {
      mScript = Glib::build_filename(dir, "zorvik");
      free(dir);
   }
}

static const char *
ActionWord(ServiceTask::Action action)
{
   return action == ServiceTask::START ? "start" : "stop";
}

bool
ServiceTask::Run() const
{
   return RunScript(mScript, mAction);
}

bool
ServiceTask::RunScript(const std::string &script, Action action)
{
   if (script.empty()) {
      return false;
   }
   std::string command = Glib::shell_quote(script) + " " + ActionWord(action);
   try {
      int status = 0;
      Glib::spawn_command_line_sync(command, NULL, NULL, &status);
      return WIFEXITED(status) && WEXITSTATUS(status) == 0;
   } catch (const Glib::SpawnError &e) {
      Log("Unable to execute %s.  Error:\n%s", ActionWord(action), e.what().c_str());
      return false;
   }
}

Glib::ustring
ServiceTask::GetErrorText() const
{
   return Glib::ustring("Unable to ") + ActionWord(mAction) + " services.";
}

unsigned int
ServiceTask::GetTimeout() const
{
#ifdef MODCONF_TEST_ROOT
   // The tests' build can wait less for a script that does not finish.
   const char *ms = getenv("ZV_MODCONFIG_SERVICE_TIMEOUT_MS");
   if (ms != NULL && atoi(ms) > 0) {
      return (unsigned int)atoi(ms);
   }
#endif
   return 600000;
}

std::vector<std::string>
ServiceTask::TaskWords() const
{
   return {"service", ActionWord(mAction), mScript};
}

ModuleTask::ModuleTask(const Module &module, const Glib::ustring &compiler,
                       const Glib::ustring &headers)
   : BuildTask(""),
     mModule(module),
     mCompiler(compiler),
     mHeaders(headers)
{
   SetText(mModule.GetDescription());
}

bool
ModuleTask::Run() const
{
   return RunModule(mModule, mCompiler, mHeaders);
}

bool
ModuleTask::RunModule(const Module &module, const std::string &compiler,
                      const std::string &headers)
{
   if (module.HasPrebuilt()) {
      return module.InstallPrebuilt();
   }
   return module.Compile(compiler, headers);
}

Glib::ustring
ModuleTask::GetErrorText() const
{
   return "Unable to build kernel module.";
}

std::vector<std::string>
ModuleTask::TaskWords() const
{
   return {"module", mModule.GetName(), mModule.GetDescription(), mModule.GetKey(),
           mModule.IsRequired() ? "1" : "0", mCompiler, mHeaders};
}

/*
 * zorvik-modconfig --zv-build-task service ACTION SCRIPT LOG
 * zorvik-modconfig --zv-build-task module NAME DESCRIPTION KEY REQUIRED GCC HEADERS LOG
 */
int
RunTaskMode(int argc, char **argv)
{
   std::vector<std::string> w(argv + 2, argv + argc);
   bool service = w.size() == 4 && w[0] == "service" && (w[1] == "start" || w[1] == "stop");
   bool module = w.size() == 8 && w[0] == "module";
   if (!service && !module) {
      fprintf(stderr, "zorvik-modconfig: %s is for the tool's own use.\n", kTaskModeOption);
      return 1;
   }
   // The step's lines go to the end of the tool's own log.
   const std::string &log = w.back();
   Preference_IDontWantPoll();
   if (!Preference_Init() ||
       !Log_InitEx(log.empty() ? NULL : log.c_str(), NULL, "setup", NULL, NULL, TRUE, TRUE, 0,
                   1000000, 1000, FALSE, 0)) {
      return 1;
   }
   if (service) {
      return ServiceTask::RunScript(w[2], w[1] == "start" ? ServiceTask::START
                                                          : ServiceTask::STOP) ? 0 : 1;
   }
#ifdef MODCONF_TEST_ROOT
   ModConfSetTestRoot(getenv("ZV_STANDIN_ROOT"));
#endif
   if (!InstallerDB_Init() || !ModConf_Init()) {
      Log("Unable to initialize module building library\n");
      return 1;
   }
   Module m(w[1], w[2], w[3], w[4] == "1");
   return ModuleTask::RunModule(m, w[5], w[6]) ? 0 : 1;
}

} // namespace modconfig
