/*
 * Public service, host-only adapter and feature operations: each checks its arguments,
 * logs its frame lines and leans on the service control and per-network settings.
 */
#include <string.h>

#include "vnlInt.h"
#include "vnlOps.h"

extern "C" {

Bool
VNLOpsGate(const char *f)
{
   if (VNLLoadCount() == 0) {
      VNLLog(VNL_LOG_ERR, f, "Vnetlib Un-Initialized, Aborting\n");
      return FALSE;
   }
   return TRUE;
}

int
VNLOpsParseName(const char *f, const char *name)
{
   if (name == NULL) {
      VNLLog(VNL_LOG_ERR, f, "Invalid argument - vnet: %p", (const void *)name);
      return -1;
   }
   int v = VNLParseVnetName(name);
   if (v < 0) {
      VNLLog(VNL_LOG_ERR, f, "Invalid vnet name: %s", name);
   }
   return v;
}

/* Common checks of the service operations; the network number or -1, the service in *svc. */
static int
ServiceArgs(const char *f, const char *name, uint32 type, uint32 *svc)
{
   Bool ok = name != NULL ? (type >= VNL_SERVICE_BRIDGE && type <= VNL_SERVICE_NETDETECT)
                          : type == VNL_SERVICE_NETDETECT;
   if (!ok) {
      VNLLog(VNL_LOG_ERR, f, "Invalid argument - vnet: %p, serviceType: %u", (const void *)name, type);
      return -1;
   }
   int vnet = 0;
   if (name != NULL) {
      vnet = VNLParseVnetName(name);
      if (vnet < 0) {
         VNLLog(VNL_LOG_ERR, f, "Invalid vnet name: %s", name);
         return -1;
      }
   }
   *svc = VNLMapServiceType(type);
   if (*svc == VNL_SVC_NONE) {
      VNLLog(VNL_LOG_ERR, f, "\"%s\" service is not configured for this vnet", "unknown");
      return -1;
   }
   return vnet;
}

uint32
VNL_GetServiceStatus(const char *name, uint32 type)
{
   static const char *F = "VNL_GetServiceStatus";
   VNL_API_ENTER(F);
   if (!VNLOpsGate(F)) {
      VNL_API_EXIT(F);
      return 0;
   }
   VNLLog(VNL_LOG_ARGS, F, "Arguments - vnet: %s, serviceType: %u", name ? name : "(null)", type);
   uint32 svc;
   int vnet = ServiceArgs(F, name, type, &svc);
   uint32 st = VNL_SERVICE_STATUS_UNKNOWN;
   char vn[16];
   if (vnet >= 0) {
      VNLFormatVnetName(vnet, vn, sizeof vn);
      st = VNLServiceStatus(vnet, svc);
      if (st == VNL_SERVICE_STATUS_UNKNOWN) {
         VNLLog(VNL_LOG_ERR, F, "Failure in determining status of \"%s\" service on vnet: %s",
                VNLServiceName(svc), vn);
      } else {
         VNLLog(VNL_LOG_OK, F, "\"%s\" service is currently %s on vnet: %s", VNLServiceName(svc),
                st == VNL_SERVICE_RUNNING ? "running" : "stopped", vn);
      }
   }
   VNL_API_EXIT(F);
   return st;
}

Bool
VNL_StartService(const char *name, uint32 type)
{
   static const char *F = "VNL_StartService";
   VNL_API_ENTER(F);
   Bool ret = FALSE;
   uint32 svc = 0;
   int vnet = -1;
   char vn[16];
   const char *q;
   if (!VNLOpsGate(F)) goto out;
   VNLLog(VNL_LOG_ARGS, F, "Arguments - vnet: %s, serviceType: %u", name ? name : "(null)", type);
   vnet = ServiceArgs(F, name, type, &svc);
   if (vnet < 0) goto out;
   VNLFormatVnetName(vnet, vn, sizeof vn);
   q = VNLServiceName(svc);
   if (svc != VNL_SVC_NETDETECT) {
      if (!VNLVnetIsOptionConfigured(vnet, VNLServiceOption(svc))) {
         VNLLog(VNL_LOG_ERR, F, "\"%s\" service is not configured for this vnet", q);
         goto out;
      }
      if (svc != VNL_SVC_BRIDGE) {
         if (!VNLVnetIsOptionConfigured(vnet, VNL_OPTION_HOSTONLY_SUBNET)) {
            VNLLog(VNL_LOG_ERR, F, "Subnet is not assigned, so service \"%s\" is invalid", q);
            goto out;
         }
         if (svc == VNL_SVC_NAT && !VNLFileExists(vnet, VNL_FILE_NAT_CONF, NULL)) {
            VNLLog(VNL_LOG_ERR, F, "NAT configuration file needed for the service does not exist");
            goto out;
         }
         if (svc == VNL_SVC_DHCP && !VNLFileExists(vnet, VNL_FILE_DHCP_CONF, NULL)) {
            VNLLog(VNL_LOG_ERR, F, "DHCP configuration file needed for the service does not exist");
            goto out;
         }
      }
   }
   if (VNLServiceStatus(vnet, svc) == VNL_SERVICE_RUNNING) {
      VNLLog(VNL_LOG_INFO, F, "\"%s\" Service is already running on the vnet: %s", q, vn);
      ret = TRUE;
      goto out;
   }
   if (!VNLNetCfgLockConfig()) goto out;
   if (!VNLCreateFile(vnet, VNL_FILE_DEVICE, NULL)) {
      VNLLog(VNL_LOG_ERR, F, "Failed to create required vnet device before starting \"%s\" service", q);
   } else {
      VNLLog(VNL_LOG_INFO2, F, "Success in creating lanx device before starting \"%s\" service for vnet: %s",
             q, vn);
      ret = VNLServiceStart(vnet, svc);
      if (ret) {
         VNLLog(VNL_LOG_OK, F, "Started \"%s\" service for vnet: %s", q, vn);
      } else {
         VNLLog(VNL_LOG_ERR, F, "Failure in starting \"%s\" service for vnet: %s", q, vn);
      }
   }
   VNLNetCfgUnlockConfig();
out:
   VNL_API_EXIT(F);
   return ret;
}

Bool
VNL_StopService(const char *name, uint32 type)
{
   static const char *F = "VNL_StopService";
   VNL_API_ENTER(F);
   Bool ret = FALSE;
   uint32 svc = 0;
   int vnet = -1;
   char vn[16];
   if (!VNLOpsGate(F)) goto out;
   VNLLog(VNL_LOG_ARGS, F, "Arguments - vnet: %s, serviceType: %u", name ? name : "(null)", type);
   vnet = ServiceArgs(F, name, type, &svc);
   if (vnet < 0) goto out;
   VNLFormatVnetName(vnet, vn, sizeof vn);
   if (!VNLNetCfgLockConfig()) goto out;
   ret = VNLServiceStop(vnet, svc);
   if (ret) {
      VNLLog(VNL_LOG_OK, F, "Stopped \"%s\" service on vnet: %s", VNLServiceName(svc), vn);
   } else {
      VNLLog(VNL_LOG_ERR, F, "Failure in stopping \"%s\" service on vnet: %s", VNLServiceName(svc), vn);
   }
   VNLNetCfgUnlockConfig();
out:
   VNL_API_EXIT(F);
   return ret;
}

Bool
VNL_GetVnetAdapterStatus(const char *name, Bool *installed, Bool *enabled)
{
   static const char *F = "VNL_GetVnetAdapterStatus";
   VNL_API_ENTER(F);
   Bool ret = FALSE;
   int vnet;
   char an[16];
   int st;
   if (!VNLOpsGate(F)) goto out;
   if (name == NULL || installed == NULL || enabled == NULL) {
      VNLLog(VNL_LOG_ERR, F, "Invalid argument - vnet: %p, installed: %p, e: %p", (const void *)name,
             (void *)installed, (void *)enabled);
      goto out;
   }
   vnet = VNLOpsParseName(F, name);
   if (vnet < 0) goto out;
   if (!VNLVnetIsOptionConfigured(vnet, VNL_OPTION_VIRTUAL_ADAPTER)) {
      *installed = FALSE;
      *enabled = FALSE;
      VNLLog(VNL_LOG_ERR, F, "Hostonly virtual adapter is not configured on vnet: %s", name);
      ret = TRUE;
      goto out;
   }
   *installed = TRUE;
   VNLLog(VNL_LOG_INFO2, F, "Hostonly virtual adapter is configured on vnet: %s", name);
   if (!VNLGetVnetVirtAdapterName(vnet, an, sizeof an)) {
      VNLLog(VNL_LOG_ERR, F, "Failed to get the name of hostonly adapter for vnet: %s", name);
      goto out;
   }
   st = VNLAdapterStatus(an);
   if (st == 0) {
      VNLLog(VNL_LOG_ERR, F, "Could not determing runtime status of adapter on vnet: %s", name);
      goto out;
   }
   *enabled = st == 2;
   VNLLog(VNL_LOG_OK, F, "Hostonly virtual adapter is %s on vnet: %s", *enabled ? "enabled" : "disabled",
          name);
   ret = TRUE;
out:
   VNL_API_EXIT(F);
   return ret;
}

Bool
VNL_EnableNetworkAdapter(const char *name)
{
   static const char *F = "VNL_EnableNetworkAdapter";
   VNL_API_ENTER(F);
   Bool ret = FALSE, startedHere = FALSE;
   int vnet;
   char an[16];
   uint32 st;
   if (!VNLOpsGate(F)) goto out;
   VNLLog(VNL_LOG_ARGS, F, "Arguments - vnet: %s", name ? name : "(null)");
   vnet = VNLOpsParseName(F, name);
   if (vnet < 0) goto out;
   if (!VNLVnetIsOptionConfigured(vnet, VNL_OPTION_VIRTUAL_ADAPTER)) {
      VNLLog(VNL_LOG_ERR, F, "Hostonly adapter not configured for vnet: %s", name);
      goto out;
   }
   if (!VNLGetVnetVirtAdapterName(vnet, an, sizeof an)) {
      VNLLog(VNL_LOG_ERR, F, "Failed to get the virtual adapter's name");
      goto out;
   }
   if (VNLAdapterStatus(an) == 2) {
      VNLLog(VNL_LOG_INFO2, F, "Adapter is already enabled");
      ret = TRUE;
      goto out;
   }
   if (!VNLNetCfgLockConfig()) {
      VNLLog(VNL_LOG_ERR, F, "Failed to obtain lock for vnet config");
      goto out;
   }
   if (!VNLCreateFile(vnet, VNL_FILE_DEVICE, NULL)) {
      VNLLog(VNL_LOG_ERR, F, "Failed to create required lanx device before starting netifup service");
      goto unlock;
   }
   VNLLog(VNL_LOG_INFO2, F, "Success in creating lanx device before starting netifup service");
   st = VNLServiceStatus(vnet, VNL_SVC_NETIFUP);
   if (st == VNL_SERVICE_STATUS_UNKNOWN) {
      VNLLog(VNL_LOG_ERR, F, "Could not determine status of netifup service");
      goto unlock;
   }
   if (st == VNL_SERVICE_STOPPED) {
      VNLLog(VNL_LOG_INFO, F, "Starting netifup service on vnet: %s", name);
      if (!VNLServiceStart(vnet, VNL_SVC_NETIFUP)) {
         VNLLog(VNL_LOG_ERR, F, "Failure in starting netifup service on vnet: %s", name);
         goto unlock;
      }
      startedHere = TRUE;
   } else {
      VNLLog(VNL_LOG_INFO, F, "netifup service is already running on vnet: %s", name);
   }
   if (VNLVirtAdapterEnable(vnet)) {
      VNLLog(VNL_LOG_OK, F, "Successfully enabled hostonly adapter on vnet: %s", name);
      ret = TRUE;
   } else {
      VNLLog(VNL_LOG_ERR, F, "Failed to enable hostonly adapter on vnet: %s", name);
      if (startedHere) {
         if (VNLServiceStop(vnet, VNL_SVC_NETIFUP)) {
            VNLLog(VNL_LOG_INFO, F, "Stopped netifup service on vnet: %s during cleanup", name);
         } else {
            VNLLog(VNL_LOG_ERR, F, "Failure in stopping netifup service on vnet: %s during cleanup", name);
         }
      }
   }
unlock:
   VNLNetCfgUnlockConfig();
out:
   VNL_API_EXIT(F);
   return ret;
}

Bool
VNL_DisableNetworkAdapter(const char *name)
{
   static const char *F = "VNL_DisableNetworkAdapter";
   VNL_API_ENTER(F);
   Bool ret = FALSE;
   int vnet;
   char an[16];
   if (!VNLOpsGate(F)) goto out;
   VNLLog(VNL_LOG_ARGS, F, "Arguments - vnet: %s", name ? name : "(null)");
   vnet = VNLOpsParseName(F, name);
   if (vnet < 0) goto out;
   if (!VNLGetVnetVirtAdapterName(vnet, an, sizeof an)) {
      VNLLog(VNL_LOG_ERR, F, "Failed to get the name of hostonly adapter for vnet: %s", name);
      goto out;
   }
   if (VNLAdapterStatus(an) == 1) {
      VNLLog(VNL_LOG_INFO2, F, "Hostonly adapter: %s does not exist", name);
      ret = TRUE;
      goto out;
   }
   if (!VNLNetCfgLockConfig()) goto out;
   if (VNLVirtAdapterDisable(vnet)) {
      VNLLog(VNL_LOG_INFO, F, "Successfully disabled hostonly adapter: %s for vnet: %s", an, name);
   } else {
      VNLLog(VNL_LOG_ERR, F, "Failed to disable hostonly adapter: %s for vnet: %s", an, name);
   }
   VNLLog(VNL_LOG_INFO, F, "Attempting to stop netifup service on vnet: %s", name);
   ret = VNLServiceStop(vnet, VNL_SVC_NETIFUP);
   if (ret) {
      VNLLog(VNL_LOG_INFO, F, "Stopped netifup service on vnet: %s", name);
   } else {
      VNLLog(VNL_LOG_ERR, F, "Failed to stop netifup service on vnet: %s", name);
   }
   VNLNetCfgUnlockConfig();
out:
   VNL_API_EXIT(F);
   return ret;
}

Bool
VNL_UpdateAdapterFromConfig(const char *name)
{
   static const char *F = "VNL_UpdateAdapterFromConfig";
   VNL_API_ENTER(F);
   Bool ret = FALSE;
   int vnet;
   char an[16];
   if (!VNLOpsGate(F)) goto out;
   VNLLog(VNL_LOG_ARGS, F, "Arguments - vnet: %s", name ? name : "(null)");
   vnet = VNLOpsParseName(F, name);
   if (vnet < 0 || !VNLNetCfgLockConfig()) goto out;
   if (VNLVnetIsOptionConfigured(vnet, VNL_OPTION_VIRTUAL_ADAPTER)) {
      if (!VNLGetVnetVirtAdapterName(vnet, an, sizeof an)) {
         VNLLog(VNL_LOG_ERR, F, "Failed to get the name of hostonly adapter for vnet: %s", name);
         goto unlock;
      }
      int st = VNLAdapterStatus(an);
      if (st == 1 || st == 3) {
         VNLLog(VNL_LOG_ERR, F, "Adapter is currently disabled, nothing to update on vnet: %s", name);
         ret = TRUE;
         goto unlock;
      }
      if (st == 2) {
         // Down first: bringing an adapter up that is already up keeps its old address.
         if (!VNLVirtAdapterDisable(vnet)) {
            VNLLog(VNL_LOG_ERR, F, "Failed to disable hostonly adapter: %s for vnet: %s", an, name);
            goto unlock;
         }
         VNLLog(VNL_LOG_INFO, F, "Successfully disabled hostonly adapter: %s for vnet: %s", an, name);
      }
      ret = VNLVirtAdapterEnable(vnet);
      if (ret) {
         VNLLog(VNL_LOG_OK, F, "Successfully updated adapter from config on vnet: %s", name);
      } else {
         VNLLog(VNL_LOG_ERR, F, "Failed to enable the virtual adapter on vnet: %s", name);
      }
   } else {
      VNLLog(VNL_LOG_ERR, F, "Hostonly adapter not configured for vnet: %s", name);
      if (!VNLVirtAdapterDisable(vnet)) {
         VNLLog(VNL_LOG_ERR, F, "Failed to disable hostonly adapter for vnet: %s", name);
         goto unlock;
      }
      if (!VNLServiceStop(vnet, VNL_SVC_NETIFUP)) {
         VNLLog(VNL_LOG_ERR, F, "Failed to stop netifup service for vnet: %s", name);
         goto unlock;
      }
      ret = TRUE;
   }
unlock:
   VNLNetCfgUnlockConfig();
out:
   VNL_API_EXIT(F);
   return ret;
}

static Bool
FeatureRecordOk(const char *f, const VNL_VnetFeatures *ft)
{
   if (ft == NULL) {
      VNLLog(VNL_LOG_ERR, f, "Invalid argument - ft: %p", (const void *)ft);
      return FALSE;
   }
   if (ft->version != 1) {
      VNLLog(VNL_LOG_ERR, f, "Unsupported feature struct version: %u", ft->version);
      return FALSE;
   }
   if (ft->netId.kind != VNL_NETID_KIND_VNET) {
      VNLLog(VNL_LOG_ERR, f, "Query unsupported for non-vnets");
      return FALSE;
   }
   return TRUE;
}

/* Configured bytes (subnet, DHCP, NAT, bridge, adapter) and run-time bytes of one network. */
static Bool
ReadFeatures(const char *f, int vnet, uint8 cfg[5], uint8 run[4])
{
   cfg[0] = VNLVnetIsOptionConfigured(vnet, VNL_OPTION_HOSTONLY_SUBNET) ? 1 : 0;
   cfg[3] = VNLVnetIsOptionConfigured(vnet, VNL_OPTION_BRIDGE) ? 1 : 0;
   cfg[1] = VNLVnetIsOptionConfigured(vnet, VNL_OPTION_DHCP) ? 1 : 0;
   cfg[2] = VNLVnetIsOptionConfigured(vnet, VNL_OPTION_NAT) ? 1 : 0;
   cfg[4] = VNLVnetIsOptionConfigured(vnet, VNL_OPTION_VIRTUAL_ADAPTER) ? 1 : 0;
   run[2] = VNLServiceStatus(vnet, VNL_SVC_BRIDGE) == VNL_SERVICE_RUNNING;
   run[0] = VNLServiceStatus(vnet, VNL_SVC_DHCP) == VNL_SERVICE_RUNNING;
   run[1] = VNLServiceStatus(vnet, VNL_SVC_NAT) == VNL_SERVICE_RUNNING;
   char an[16];
   if (!VNLGetVnetVirtAdapterName(vnet, an, sizeof an)) {
      VNLLog(VNL_LOG_ERR, f, "Getting virtual adapter name failed");
      return FALSE;
   }
   int st = VNLAdapterStatus(an);
   if (st == 0) {
      VNLLog(VNL_LOG_ERR, f, "Error getting status for virtual adapter: %s", an);
      return FALSE;
   }
   run[3] = st == 2;
   return TRUE;
}

static void
StoreFeatures(VNL_VnetFeatures *ft, const uint8 cfg[5], const uint8 run[4])
{
   ft->subnet[0] = cfg[0];
   ft->cfg[0] = cfg[1];
   ft->cfg[1] = cfg[2];
   ft->cfg[2] = cfg[3];
   ft->cfg[3] = cfg[4];
   memcpy(ft->run, run, 4);
}

Bool
VNL_GetVnetFeatures(VNL_VnetFeatures *ft)
{
   static const char *F = "VNL_GetVnetFeatures";
   VNL_API_ENTER(F);
   Bool ret = FALSE;
   uint8 cfg[5], run[4];
   if (!VNLOpsGate(F)) goto out;
   if (!FeatureRecordOk(F, ft)) goto fail;
   if (ft->netId.vnet < 0 || ft->netId.vnet > 255) {
      VNLLog(VNL_LOG_ERR, F, "Invalid vnet number: %d", ft->netId.vnet);
      goto fail;
   }
   memset(ft->cfg, 0, sizeof ft->cfg);
   memset(ft->run, 0, sizeof ft->run);
   if (!ReadFeatures(F, ft->netId.vnet, cfg, run)) goto fail;
   StoreFeatures(ft, cfg, run);
   VNLLog(VNL_LOG_OK, F, "Returning features of vnet");
   ret = TRUE;
   goto out;
fail:
   VNLLog(VNL_LOG_ERR, F, "Failed to return vnet features");
out:
   VNL_API_EXIT(F);
   return ret;
}

Bool
VNL_FindVnetWithFeatures(VNL_VnetFeatures *ft)
{
   static const char *F = "VNL_FindVnetWithFeatures";
   static const char *cfgMiss[] = {"Subnet", "Bridge", "DHCP", "NAT", "Host only adapter"};
   static const char *runMiss[] = {"Bridge", "DHCP", "NAT", "Host only adapter"};
   VNL_API_ENTER(F);
   Bool ret = FALSE;
   if (!VNLOpsGate(F)) goto out;
   if (!FeatureRecordOk(F, ft)) goto out;
   if (ft->netId.vnet > 255) {
      VNLLog(VNL_LOG_ERR, F, "Invalid index of starting vnet: %d", ft->netId.vnet);
      goto out;
   }
   for (int n = ft->netId.vnet < 0 ? 0 : ft->netId.vnet; n <= 255; n++) {
      VNLLog(VNL_LOG_INFO2, F, "Looking at vnet: %u to see if it matches", (unsigned)n);
      uint8 cfg[5], run[4];
      cfg[0] = VNLVnetIsOptionConfigured(n, VNL_OPTION_HOSTONLY_SUBNET) ? 1 : 0;
      cfg[3] = VNLVnetIsOptionConfigured(n, VNL_OPTION_BRIDGE) ? 1 : 0;
      cfg[1] = VNLVnetIsOptionConfigured(n, VNL_OPTION_DHCP) ? 1 : 0;
      cfg[2] = VNLVnetIsOptionConfigured(n, VNL_OPTION_NAT) ? 1 : 0;
      cfg[4] = VNLVnetIsOptionConfigured(n, VNL_OPTION_VIRTUAL_ADAPTER) ? 1 : 0;
      // Pattern order: subnet, bridge, DHCP, NAT, adapter.
      const uint8 pat[5] = {ft->subnet[0], ft->cfg[2], ft->cfg[0], ft->cfg[1], ft->cfg[3]};
      const uint8 got[5] = {cfg[0], cfg[3], cfg[1], cfg[2], cfg[4]};
      bool match = true;
      for (int i = 0; i < 5 && match; i++) {
         if (pat[i] != 0 && pat[i] != (got[i] ? 1 : 2)) {
            VNLLog(VNL_LOG_INFO2, F, "%s config-time feature does not match", cfgMiss[i]);
            match = false;
         }
      }
      if (!match) continue;
      if (!ReadFeatures(F, n, cfg, run)) goto out;
      const uint8 rpat[4] = {ft->run[2], ft->run[0], ft->run[1], ft->run[3]};
      const uint8 rgot[4] = {run[2], run[0], run[1], run[3]};
      for (int i = 0; i < 4 && match; i++) {
         if (rpat[i] != 0 && rpat[i] != (rgot[i] ? 1 : 2)) {
            VNLLog(VNL_LOG_INFO2, F, "%s runtime feature does not match", runMiss[i]);
            match = false;
         }
      }
      if (!match) continue;
      ft->version = 1;
      ft->netId.version = VNL_NETID_VERSION;
      ft->netId.kind = VNL_NETID_KIND_VNET;
      ft->netId.vnet = n;
      StoreFeatures(ft, cfg, run);
      VNLLog(VNL_LOG_INFO, F, "Found matching vnet: %d", n);
      VNLLog(VNL_LOG_OK, F, "Returning matching vnet: %d", n);
      ret = TRUE;
      goto out;
   }
   VNLLog(VNL_LOG_ERR, F, "Could not find any matching vnet");
out:
   VNL_API_EXIT(F);
   return ret;
}

} // extern "C"
