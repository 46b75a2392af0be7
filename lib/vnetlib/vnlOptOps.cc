/*
 * Public option operations (NAT, DHCP, host-only adapter) and the configuration-file
 * updates.
 */
#include "vnlInt.h"
#include "vnlOps.h"

extern "C" {

// Turns NAT, DHCP and the host adapter of a network on or off, reports those switches, and brings
// the NAT and DHCP configuration files in line with the database. The three setters are one-line
// calls into SetUse, which compares the wanted state with the stored one under the configuration
// lock and then calls the setter passed in. The two update calls share UpdateFromConfig, which
// takes the lock only after the service has been seen stopped.
typedef Bool (*OptSetter)(int vnet, Bool flag, Bool dropDetails);

// Makes the stored switch equal to use. A switch-on first makes sure the network has a host-only
// subnet, while a switch-off leaves the subnet where it is. With cleanup set, the setter is also
// told to drop the option's stored details, even when the switch already has the wanted value.
static Bool
SetUse(const char *f, const char *what, uint32 option, OptSetter set, const char *name, Bool use,
       Bool cleanup)
{
   VNL_API_ENTER(f);
   Bool ret = FALSE, assigned = FALSE;
   int vnet;
   Bool cur;
   if (!VNLOpsGate(f)) goto out;
   VNLLog(VNL_LOG_ARGS, f, "Arguments - v: %p,%s, uN: %u", (const void *)name, name ? name : "", use);
   vnet = VNLOpsParseName(f, name);
   if (vnet < 0 || !VNLNetCfgLockConfig()) goto out;
   // Any nonzero value becomes TRUE before the comparison. A caller passing 5 for an option that
   // is already on would otherwise look like a change, since cur holds TRUE or FALSE.
   use = use ? TRUE : FALSE;
   cur = VNLVnetIsOptionConfigured(vnet, option) ? TRUE : FALSE;
   if (cur == use) {
      VNLLog(VNL_LOG_INFO, f, "Current %s status and requested status are same", what);
      ret = TRUE;
      if (cleanup) {
         ret = set(vnet, use, TRUE);
         VNLLog(ret ? VNL_LOG_INFO : VNL_LOG_ERR, f, "%s existing %s configuration for vnet: %s",
                ret ? "Cleaned up" : "Failed to cleanup", what, name);
      }
      goto unlock;
   }
   VNLLog(VNL_LOG_INFO2, f, "Current %s status: %u, requested status: %u, changing %s status", what, cur,
          use, what);
   if (use) {
      if (!VNLVnetIsOptionConfigured(vnet, VNL_OPTION_HOSTONLY_SUBNET)) {
         VNLLog(VNL_LOG_INFO, f, "Attempting to assign an unused subnet for vnet: %s", name);
         if (!VNLAssignUnusedSubnetAddressToVNet(vnet)) {
            VNLLog(VNL_LOG_ERR, f, "Failed to assign subnet to vnet: %s", name);
            goto unlock;
         }
         // Remembers that the subnet came from this call, so that a subnet the network had before
         // is kept when the setter fails below.
         assigned = TRUE;
         VNLLog(VNL_LOG_INFO, f, "New subnet configured for vnet: %s", name);
      }
      ret = set(vnet, TRUE, cleanup);
      VNLLog(ret ? VNL_LOG_OK : VNL_LOG_ERR, f, "%s %s for vnet: %s",
             ret ? "Success in configuring" : "Configuring failed:", what, name);
      if (!ret && assigned) {
         // A subnet this call took must not stay behind a failed switch-on.
         VNLLog(VNL_LOG_ERR, f, "Removing assigned subnet for vnet: %s because of error", name);
         // Drops the subnet and its netmask together.
         VNLRemoveVnetHostOnlyConfig(vnet);
      }
   } else {
      ret = set(vnet, FALSE, cleanup);
      VNLLog(ret ? VNL_LOG_OK : VNL_LOG_ERR, f, "%s %s on vnet: %s",
             ret ? "Success in unconfiguring" : "Unconfiguring failed:", what, name);
   }
unlock:
   VNLNetCfgUnlockConfig();
out:
   VNL_API_EXIT(f);
   return ret;
}

Bool
VNL_SetVnetUseNAT(const char *name, Bool use, Bool cleanup)
{
   return SetUse("VNL_SetVnetUseNAT", "NAT", VNL_OPTION_NAT, VNLSetVnetUseNAT, name, use, cleanup);
}

Bool
VNL_SetVnetUseDHCP(const char *name, Bool use, Bool cleanup)
{
   return SetUse("VNL_SetVnetUseDHCP", "DHCP", VNL_OPTION_DHCP, VNLSetVnetUseDHCP, name, use, cleanup);
}

Bool
VNL_SetVnetUseAdapter(const char *name, Bool use, Bool cleanup)
{
   return SetUse("VNL_SetVnetUseAdapter", "Adapter", VNL_OPTION_VIRTUAL_ADAPTER, VNLSetVnetUseAdapter,
                 name, use, cleanup);
}

// A NULL use and a name that does not parse both end in a negative v, which gives FALSE and leaves
// *use untouched.
Bool
VNL_GetVnetUseNAT(const char *name, Bool *use)
{
   int v = VNLOpsGate(__func__) && use ? VNLOpsParseName(__func__, name) : -1;
   if (v < 0) return FALSE;
   *use = VNLVnetIsOptionConfigured(v, VNL_OPTION_NAT) ? TRUE : FALSE;
   return TRUE;
}

Bool
VNL_GetVnetUseDHCP(const char *name, Bool *use)
{
   int v = VNLOpsGate(__func__) && use ? VNLOpsParseName(__func__, name) : -1;
   if (v < 0) return FALSE;
   *use = VNLVnetIsOptionConfigured(v, VNL_OPTION_DHCP) ? TRUE : FALSE;
   return TRUE;
}

// Reports the stored setting, not whether the interface is up; VNLAdapterStatus looks at the
// interface itself.
Bool
VNL_GetVnetUseAdapter(const char *name, Bool *use)
{
   int v = VNLOpsGate(__func__) && use ? VNLOpsParseName(__func__, name) : -1;
   if (v < 0) return FALSE;
   *use = VNLVnetIsOptionConfigured(v, VNL_OPTION_VIRTUAL_ADAPTER) ? TRUE : FALSE;
   return TRUE;
}

// Runs update under the configuration lock for a service that is stopped. The option has no say in
// what is done: it picks the word Writing or Removing for the log.
static Bool
UpdateFromConfig(const char *f, const char *what, uint32 svc, uint32 option, Bool (*update)(int),
                 const char *name)
{
   VNL_API_ENTER(f);
   Bool ret = FALSE;
   int vnet;
   if (!VNLOpsGate(f)) goto out;
   vnet = VNLOpsParseName(f, name);
   if (vnet < 0) goto out;
   VNLLog(VNL_LOG_INFO2, f, "Checking to see if %s service is running", what);
   // The files of a running service are never rewritten under it.
   if (VNLServiceStatus(vnet, svc) != VNL_SERVICE_STOPPED) {
      // An unknown status is refused like a running one, for example when the pid file exists but
      // holds no usable number.
      VNLLog(VNL_LOG_ERR, f, "%s service is not in stopped state on this vnet, Cannot update config files",
             what);
      goto out;
   }
   if (!VNLNetCfgLockConfig()) goto out;
   ret = update(vnet);
   VNLLog(ret ? VNL_LOG_OK : VNL_LOG_ERR, f, "%s %s configuration file %s for vnet: %s",
          VNLVnetIsOptionConfigured(vnet, option) ? "Writing" : "Removing", what,
          ret ? "succeeded" : "failed", name);
   VNLNetCfgUnlockConfig();
out:
   VNL_API_EXIT(f);
   return ret;
}

Bool
VNL_UpdateNATFromConfig(const char *name)
{
   return UpdateFromConfig("VNL_UpdateNATFromConfig", "NAT", VNL_SVC_NAT, VNL_OPTION_NAT,
                           VNLNATUpdateFromConfig, name);
}

Bool
VNL_UpdateDHCPFromConfig(const char *name)
{
   return UpdateFromConfig("VNL_UpdateDHCPFromConfig", "DHCP", VNL_SVC_DHCP, VNL_OPTION_DHCP,
                           VNLDHCPUpdateFromConfig, name);
}

} // extern "C"
