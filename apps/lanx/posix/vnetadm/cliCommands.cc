/*
 * The commands: postinstall, migrate, install and uninstall the host policy, start,
 * stop and status, and the database clean-up, restore and default networks they share.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "cli.h"
#include "file.h"
#include "policy.h"
#include "vthread.h"

static const char kNat[] = "lanx8";

int
CLICleanupDatabase(void)
{
   if (!VNL_IsNetworkingDBValid()) {
      CLILog(CLI_VERBOSE, "Configuration database not found");
      return 0;
   }
   if (CLILoadLibrary()) {
      CLIProcessAllNetworks(CLI_STOP);
      CLILog(CLI_VERBOSE, "Making sure all services are stopped");
      for (unsigned i = 0; i < 256; i++) {
         char name[16];
         snprintf(name, sizeof name, "lanx%u", i);
         VNL_DeleteVnetFromDatabase(name);
      }
      CLIUnloadLibrary();
   }
   if (VNL_DeleteNetworkingDB()) {
      CLILog(CLI_VERBOSE, "Cleaned up existing configuration");
      return 0;
   }
   CLILog(CLI_VERBOSE, "Failed to delete configuration database");
   return 1;
}

int
CLIRestoreSettings(const char *path, bool migrate)
{
   if (!VNL_ImportDatabaseFromFile(path)) {
      CLILog(CLI_ERROR, "Failed to import configuration information from backup file %s", path);
      return 1;
   }
   if (!CLILoadLibrary()) {
      return 1;
   }
   int rc = CLIProcessAllNetworks(CLI_PROPAGATE);
   const char *what = migrate ? "migrated" : "restored";
   if (rc) {
      CLILog(CLI_VERBOSE, "%s config information for %s settings", "Failed to propagate", what);
      CLILog(CLI_ERROR, "Failed to restore network settings from backup file \"%s\"", path);
      if (migrate) {
         CLILog(CLI_VERBOSE, "Cleaning up configuration database on error");
         CLIUnloadLibrary();
         CLICleanupDatabase();
      }
   } else {
      CLILog(CLI_VERBOSE, "%s config information for %s settings", "Propagated", what);
      CLILog(CLI_INFO, "Restored network settings");
   }
   CLIUnloadLibrary();
   return rc;
}

int
CLIConfigureDefaultNetworks(void)
{
   CLIUnloadLibrary();
   if (!VNL_CreateNetworkingDB(TRUE)) {
      CLILog(CLI_ERROR, "Failed to create new networking database");
      return 1;
   }
   const char *err = NULL;
   const char *errName = NULL;
   if (CLILoadLibrary()) {
      VNL_NetId bridge = {VNL_NETID_VERSION, VNL_NETID_KIND_VNET, 0};
      CLILog(CLI_INFO, "Configuring Bridged network %s", "lanx0");
      if (!VNL_SetBridgeDefaultNetwork(&bridge)) {
         err = "Failed to create default auto bridged network %s", errName = "lanx0";
      }
      if (err == NULL) {
         CLILog(CLI_INFO, "Configuring hostonly network %s, probing for unused subnet ...", "lanx1");
         errName = "lanx1";
         if (!VNL_AssignSubnetAddressToVnet("lanx1", TRUE)) {
            err = "Failed to assign subnet address to hostonly network: %s";
         } else if (!VNL_SetVnetUseAdapter("lanx1", TRUE, FALSE)) {
            err = "Failed to add hostonly virtual adapter to hostonly network %s";
         } else if (!VNL_SetVnetUseDHCP("lanx1", TRUE, FALSE)) {
            err = "Failed to add DHCP to hostonly network %s";
         }
      }
      if (err == NULL) {
         CLILog(CLI_INFO, "Configuring NAT network %s, probing for unused subnet ...", kNat);
         errName = kNat;
         if (!VNL_AssignSubnetAddressToVnet(kNat, TRUE)) {
            err = "Failed to assign subnet address to NAT nework %s";
         } else if (!VNL_SetVnetUseAdapter(kNat, TRUE, FALSE)) {
            err = "Failed to add hostonly virtual adapter to NAT network %s";
         } else if (!VNL_SetVnetUseDHCP(kNat, TRUE, FALSE)) {
            err = "Failed to add DHCP to NAT network %s";
         } else if (!VNL_SetVnetUseNAT(kNat, TRUE, FALSE)) {
            err = "Failed to add NAT to NAT network %s";
         }
      }
      if (err == NULL) {
         int rc = CLIProcessAllNetworks(CLI_PROPAGATE);
         if (rc) {
            CLILog(CLI_VERBOSE, "%s config information for default configuration", "Failed to propagate");
            CLILog(CLI_ERROR, "Failed to configure default network settings");
            CLILog(CLI_VERBOSE, "Cleaning up existing database on error");
            CLIUnloadLibrary();
            CLICleanupDatabase();
         } else {
            CLILog(CLI_VERBOSE, "%s config information for default configuration", "Propagated");
            CLILog(CLI_INFO, "Configured default networks - Bridged, Hostonly, NAT");
         }
         CLIUnloadLibrary();
         return rc;
      }
      CLILog(CLI_ERROR, err, errName);
   }
   CLILog(CLI_VERBOSE, "Cleaning up existing database on error");
   CLIUnloadLibrary();
   CLICleanupDatabase();
   CLIUnloadLibrary();
   return 1;
}

static int
Postinstall(void)
{
   if (gCli.oldVersion == "0") {
      CLICleanupDatabase();
      return CLIConfigureDefaultNetworks();
   }
   if (!VNL_IsNetworkingDBValid()) {
      CLILog(CLI_INFO, "Network settings database seems to be invalid,configuring default settings");
      return CLIConfigureDefaultNetworks();
   }
   // The backup stays in the file mkstemp made, open and private, until the end.
   char path[] = "/tmp/zorvik.XXXXXX";
   int fd = mkstemp(path);
   if (fd < 0) {
      CLILog(CLI_VERBOSE, "Failed to create temporary backup file, error: %s", strerror(errno));
      CLILog(CLI_ERROR, "Failed to create temporary file to backup existing network settings");
      return 1;
   }
   int rc = 1;
   if (CLILoadLibrary()) {
      CLIProcessAllNetworks(CLI_STOP);
      CLILog(CLI_VERBOSE, "Making sure all services are stopped");
      if (!VNL_ExportDatabaseToFile(path)) {
         CLILog(CLI_ERROR, "Failed to export network settings to a backup file");
         CLIUnloadLibrary();
      } else {
         CLILog(CLI_INFO, "Backed up existing network settings to backup file \"%s\"", path);
         CLIUnloadLibrary();
         rc = CLIRestoreSettings(path, false);
      }
   }
   close(fd);
   unlink(path);
   return rc;
}

static int
Migrate(void)
{
   if (!File_Exists(gCli.migratePath.c_str())) {
      CLILog(CLI_ERROR, "Settings file \"%s\" does not exist", gCli.migratePath.c_str());
      return 1;
   }
   CLICleanupDatabase();
   return CLIRestoreSettings(gCli.migratePath.c_str(), true);
}

static int
RestartNetdetect(int rc)
{
   if (!VNL_StopService(NULL, VNL_SERVICE_NETDETECT)) {
      CLILog(CLI_ERROR, "Failed to stop Netdetect service");
      rc = 1;
   }
   if (!VNL_StartService(NULL, VNL_SERVICE_NETDETECT)) {
      CLILog(CLI_ERROR, "Failed to start Netdetect service");
      CLIUnloadLibrary();
      return 1;
   }
   CLIUnloadLibrary();
   if (rc == 0) {
      CLILog(CLI_INFO, "Restarting services completed");
   }
   return rc;
}

static int
InstallHostPolicy(void)
{
   if (!CLILoadLibrary()) {
      return 1;
   }
   if (!gCli.haveSubnet) {
      CLILog(CLI_VERBOSE, "Skipping NAT policy installation");
      return RestartNetdetect(0);
   }
   VNL_VnetFeatures ft;
   memset(&ft, 0, sizeof ft);
   ft.version = 1;
   ft.netId = {VNL_NETID_VERSION, VNL_NETID_KIND_VNET, 8};
   if (!VNL_GetVnetFeatures(&ft)) {
      CLILog(CLI_ERROR, "Failed to determine features for network %s", kNat);
      CLIUnloadLibrary();
      return 1;
   }
   ft.run[2] = 0;   // the bridge is left alone
   if (CLIStopNetworkServices(kNat, &ft)) {
      CLILog(CLI_ERROR, "Failed to stop services for network %s", kNat);
      CLIUnloadLibrary();
      return 1;
   }
   const char *sub = gCli.subnet.c_str();
   bool failed = false;
   if (!VNL_SetVnetSubnetAddr(kNat, sub)) {
      CLILog(CLI_ERROR, "Failed to set the subnet address: %s for network %s", sub, kNat);
      failed = true;
   } else if (!VNL_SetVnetSubnetMask(kNat, "255.255.255.0")) {
      CLILog(CLI_ERROR, "Failed to set the subnet mask: %s for network %s", "255.255.255.0", kNat);
      failed = true;
   } else {
      CLILog(CLI_VERBOSE, "Subnet configured for network %s", kNat);
      VNL_VnetFeatures now = ft;
      now.cfg[0] = gCli.dhcp;
      if (!VNL_SetVnetUseDHCP(kNat, gCli.dhcp, TRUE)) {
         CLILog(CLI_ERROR, "Failed to %s DHCP for network %s", gCli.dhcp ? "install" : "uninstall", kNat);
         failed = true;
      } else if (CLIUpdateNetworkConfigFiles(kNat, &now)) {
         failed = true;
      }
   }
   if (failed) {
      CLILog(CLI_ERROR, "Failed to configure all host policy network settings, cleanup up settigns on "
                        "network %s ...", kNat);
      bool a = VNL_SetVnetUseAdapter(kNat, FALSE, TRUE);
      bool n = VNL_SetVnetUseNAT(kNat, FALSE, TRUE);
      bool d = VNL_SetVnetUseDHCP(kNat, FALSE, TRUE);
      bool m = VNL_SetVnetSubnetMask(kNat, NULL);
      bool s = VNL_SetVnetSubnetAddr(kNat, NULL);
      auto W = [](bool ok) { return ok ? "Cleaned-up" : "Failed to cleanup"; };
      CLILog(CLI_ERROR, "%s subnet, %s netmask, %s dhcp, %s nat, %s hostonly adapter", W(s), W(m), W(d),
             W(n), W(a));
      CLIUnloadLibrary();
      return 1;
   }
   CLILog(CLI_INFO, "Configured host policy network settings on network %s, restarting services", kNat);
   int rc = 0;
   if (ft.run[3] && !VNL_EnableNetworkAdapter(kNat)) {
      CLILog(CLI_ERROR, "Failed to enable hostonly virtual adapter on %s", kNat);
      rc = 1;
   }
   if (ft.run[1] && !VNL_StartService(kNat, VNL_SERVICE_NAT)) {
      CLILog(CLI_ERROR, "Failed to start NAT service on network %s", kNat);
      rc = 1;
   }
   if (gCli.dhcp == 1 && (ft.run[0] || ft.run[1] || ft.run[3]) && !VNL_StartService(kNat, VNL_SERVICE_DHCP)) {
      CLILog(CLI_ERROR, "Failed to start DHCP service on network %s", kNat);
      rc = 1;
   }
   return RestartNetdetect(rc);
}

static int
UninstallHostPolicy(void)
{
   if (!CLILoadLibrary()) {
      return 1;
   }
   char *path = Policy_GetHostPolicyFilePath();
   CLILog(CLI_VERBOSE, "Host policy file location: %s, and %s", path,
          access(path, F_OK) == 0 ? "exists" : "does not exist");
   int rc = 0;
   if (!VNL_StopService(NULL, VNL_SERVICE_NETDETECT)) {
      CLILog(CLI_ERROR, "Failed to stop Netdetect service");
      rc = 1;
   } else if (unlink(path) != 0 && errno != ENOENT) {
      CLILog(CLI_ERROR, "Failed to delete host policy file: %s", path);
      rc = 1;
   } else {
      CLILog(CLI_INFO, "Deleted host policy file: %s", path);
      if (!VNL_StartService(NULL, VNL_SERVICE_NETDETECT)) {
         CLILog(CLI_ERROR, "Failed to start Netdetect service");
         rc = 1;
      } else {
         CLILog(CLI_INFO, "Uninstalled host policy network settings");
      }
   }
   free(path);
   CLIUnloadLibrary();
   return rc;
}

int
CLIRunCommand(void)
{
   if (gCli.postinstall) return Postinstall();
   if (gCli.migrate) return Migrate();
   if (gCli.installPolicy) return InstallHostPolicy();
   if (gCli.uninstallPolicy) return UninstallHostPolicy();
   if (!CLILoadLibrary()) {
      return 1;
   }
   int mode = gCli.start ? CLI_START : gCli.stop ? CLI_STOP : CLI_STATUS;
   if (mode == CLI_START) {
      VThread_Init(VTHREAD_OTHER_ID, "vnetadm");
   }
   int rc = CLIProcessAllNetworks(mode);
   CLIUnloadLibrary();
   return rc;
}
