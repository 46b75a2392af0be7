/*
 * vnetadm inside: the command-line state, the message sink and the commands. Each
 * command returns the exit status (0 success, 1 failure).
 */
#ifndef VNETADM_CLI_H
#define VNETADM_CLI_H

#include <string>

#include "cliSplit.h"
#include "vnlOps.h"

enum CLILevel { CLI_ERROR, CLI_INFO, CLI_VERBOSE };

enum CLIWalkMode { CLI_PROPAGATE = 1, CLI_START = 2, CLI_STOP = 4, CLI_STATUS = 8 };

struct CLIState {
   bool verbose = false;
   int postinstall = 0, migrate = 0, installPolicy = 0, uninstallPolicy = 0;
   int start = 0, stop = 0, status = 0;
   std::string component, oldVersion, newVersion;
   std::string migratePath;
   bool haveSubnet = false;
   std::string subnet;
   unsigned dhcp = 0;
};

extern CLIState gCli;

void CLILog(CLILevel level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* Parses argv; returns -1 to go on, or the exit status to end with. */
int CLIParseOptions(int argc, char **argv);
int CLIRunCommand(void);

bool CLILoadLibrary(void);
void CLIUnloadLibrary(void);
int CLIProcessAllNetworks(int mode);
int CLIStopNetworkServices(const char *name, const VNL_VnetFeatures *ft);
int CLIUpdateNetworkConfigFiles(const char *name, const VNL_VnetFeatures *ft);
int CLICleanupDatabase(void);
int CLIRestoreSettings(const char *path, bool migrate);
int CLIConfigureDefaultNetworks(void);

#endif
