// kyrn-standin CONFIG: a small VM process for the tests. It installs the VM's
// configuration as the process configuration, loads the VM's snapshot record for its
// life (holding the metadata file's exclusive lock, as a running VM does), prints
// "ready" and answers one line per command line on standard input until "quit" or the
// end of input. Unknown commands answer "error unknown command". With vnc-listen it
// also serves its screen to VNC clients (vncCommands.cc), with typed-serve to a console
// over the typed message protocol (typedCommands.cc). Installed under the VM
// program's name it is the process the authentication daemon starts (rivurServe.cc).
#include <stdio.h>

#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "config.h"
#include "dictionary.h"
#include "diskLib.h"
#include "snapshot.h"
#include "standin.h"

namespace standin {

static std::map<std::string, Command> &Table()
{
   static std::map<std::string, Command> table;
   return table;
}

void AddCommands(const Command *rows, size_t count)
{
   for (size_t i = 0; i < count; i++) {
      Table()[rows[i].name] = rows[i];
   }
}

std::string RunCommandLine(Process &p, const std::string &line)
{
   std::istringstream words(line);
   std::string name;
   std::vector<std::string> args;
   words >> name;
   for (std::string w; words >> w;) {
      args.push_back(w);
   }
   if (name.empty()) {
      return "";
   }
   auto it = Table().find(name);
   return it == Table().end() ? "error unknown command" : it->second.handler(p, args);
}

} // namespace standin

int main(int argc, char **argv)
{
   // Started by the authentication daemon (or as a service a test starts).
   if (standin::RivurServeWanted(argc, argv)) {
      return standin::RivurServe(argc, argv);
   }
   if (argc != 2) {
      fprintf(stderr, "usage: kyrn-standin CONFIG\n");
      return 2;
   }
   standin::Process p;
   p.cfgPath = argv[1];
   p.config = Dictionary_Create();
   if (!Dictionary_Load(p.config, argv[1], 0)) {
      fprintf(stderr, "kyrn-standin: cannot load '%s'\n", argv[1]);
      return 1;
   }
   ConfigProcessSource source = {
      "kyrn-standin",
      [](void *d) { return static_cast<standin::Process *>(d)->config; },
      [](void *d) {
         auto *self = static_cast<standin::Process *>(d);
         return Dictionary_Write(self->config, self->cfgPath.c_str());
      },
      &p};
   Config_SetProcessSource(&source);
   if (!DiskLib_Init()) {
      fprintf(stderr, "kyrn-standin: disk library failed to start\n");
      return 1;
   }
   SnapshotError e = Snapshot_KyrnInit(argv[1], NULL, NULL, TRUE);
   // A managed VM of the first format has no snapshots until its upgrade, which its
   // process runs; it starts without them.
   bool firstFormat = e.type == SNAPSHOT_ERROR_VERSION &&
                      Dict_GetLong(p.config, 8, "config.version") < 8;
   if (!Snapshot_IsSuccess(e) && !firstFormat) {
      printf("error %d %u %s\n", e.type, e.detail, Snapshot_Err2String(e));
      return 1;
   }
   p.snapshots = Snapshot_IsSuccess(e);
   standin::RegisterSnapshotCommands();
   standin::RegisterVncCommands();
   standin::RegisterUndopointCommands();
   standin::RegisterRoamingCommands();
   standin::RegisterRunningCommands();
   standin::RegisterMksCommands();
   standin::RegisterImcCommands();
   standin::RegisterTypedCommands();
   standin::RegisterVMMessageCommands();
   printf("ready\n");
   fflush(stdout);

   std::string line;
   while (!p.quit && std::getline(std::cin, line)) {
      std::string reply = standin::RunCommandLine(p, line);
      if (reply.empty()) {
         continue;
      }
      printf("%s\n", reply.c_str());
      fflush(stdout);
   }
   standin::StopVnc();
   standin::StopRunning();
   standin::StopMks();
   standin::StopImc();
   standin::StopTyped();
   Snapshot_KyrnExit();
   DiskLib_Exit();
   Config_SetProcessSource(nullptr);
   Dictionary_Free(p.config);
   return 0;
}
