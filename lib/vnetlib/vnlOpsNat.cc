/*
 * Public operations on NAT and DHCP parameters, NAT port forwards and DHCP
 * reservations, over the writers' parameter stores and the database's tables.
 */
#include <stdlib.h>
#include <string.h>

#include "vnlInt.h"
#include "vnlOps.h"
#include "vnlOpsNat.h"

extern "C" {

/* A counted byte string as a new NUL-terminated one; the caller frees it. */
static char *
CopyCounted(const char *bytes, uint32 len)
{
   char *s = (char *)malloc((size_t)len + 1);
   if (s != NULL) {
      memcpy(s, bytes, len);
      s[len] = '\0';
   }
   return s;
}

Bool
VNL_GetNATParam(const char *name, uint32 id, Bool useDefault, char *buf, uint32 *len)
{
   static const char *F = "VNL_GetNATParam";
   VNL_API_ENTER(F);
   Bool ret = FALSE;
   int vnet;
   uint32 in;
   if (!VNLOpsGate(F)) goto out;
   if (name == NULL || buf == NULL || len == NULL || *len == 0) {
      VNLLog(VNL_LOG_ERR, F, "Invalid argument");
      goto out;
   }
   vnet = VNLOpsParseName(F, name);
   if (vnet < 0) goto out;
   in = VNLNATMapIntParamID(id);
   if (in == VNL_NAT_PARAM_NONE) {
      VNLLog(VNL_LOG_ERR, F, "Unsupported NAT parameter ID: %u", id);
      goto out;
   }
   VNLLog(VNL_LOG_INFO2, F, "Mapped external NAT param ID: %u to internal param ID: %u", id, in);
   ret = VNLNATGetParameter(vnet, in, useDefault, buf, *len);
   if (ret) {
      *len = (uint32)strlen(buf) + 1;
      VNLLog(VNL_LOG_INFO2, F, "Retrieved value of NAT parameter, paramID: %u, value: %s, len: %u for vnet: %s",
             id, buf, *len, name);
   } else {
      VNLLog(VNL_LOG_ERR, F, "Getting value of NAT Parameter: %u failed for vnet: %s", id, name);
   }
out:
   VNL_API_EXIT(F);
   return ret;
}

Bool
VNL_SetNATParam(const char *name, uint32 id, const char *value, uint32 len)
{
   static const char *F = "VNL_SetNATParam";
   VNL_API_ENTER(F);
   Bool ret = FALSE;
   int vnet;
   uint32 in;
   char *copy = NULL;
   if (!VNLOpsGate(F)) goto out;
   VNLLog(VNL_LOG_ARGS, F, "Arguments - v: %p,%s, pID: %u, p: %p,%.*s, pL: %u", (const void *)name,
          name ? name : "", id, (const void *)value, value ? (int)len : 0, value ? value : "", len);
   if (name == NULL) {
      VNLLog(VNL_LOG_ERR, F, "Invalid argument - lanx: %p", (const void *)name);
      goto out;
   }
   vnet = VNLOpsParseName(F, name);
   if (vnet < 0) goto out;
   in = VNLNATMapIntParamID(id);
   if (in == VNL_NAT_PARAM_NONE) {
      VNLLog(VNL_LOG_ERR, F, "Unsupported NAT parameter: %u", id);
      goto out;
   }
   VNLLog(VNL_LOG_INFO2, F, "Mapped external parameter ID: %u to internal parameter ID: %u", id, in);
   if (value != NULL && (copy = CopyCounted(value, len)) == NULL) {
      VNLLog(VNL_LOG_ERR, F, "Memory allocation failure for NAT param string");
      goto out;
   }
   if (!VNLNetCfgLockConfig()) goto out;
   if (copy != NULL) {
      ret = VNLNATSetParameter(vnet, in, copy);
      VNLLog(ret ? VNL_LOG_OK : VNL_LOG_ERR, F, "Setting value for NAT parameter: %u, %s %s for vnet: %s",
             id, copy, ret ? "succeeded" : "failed", name);
   } else {
      ret = VNLNATRemoveParam(vnet, in);
      if (ret) {
         VNLLog(VNL_LOG_OK, F, "Deleted value for NAT parameter: %u for vnet: %s", id, name);
      } else {
         VNLLog(VNL_LOG_ERR, F, "Deleting NAT parameter: %u failed for vnet: %s", id, name);
      }
   }
   VNLNetCfgUnlockConfig();
out:
   free(copy);
   VNL_API_EXIT(F);
   return ret;
}

Bool
VNL_GetDHCPParam(const char *name, uint32 id, Bool useDefault, char *buf, uint32 *len)
{
   static const char *F = "VNL_GetDHCPParam";
   VNL_API_ENTER(F);
   Bool ret = FALSE;
   int vnet;
   uint32 in;
   if (!VNLOpsGate(F)) goto out;
   if (name == NULL || buf == NULL || len == NULL || *len == 0) {
      VNLLog(VNL_LOG_ERR, F, "Invalid argument - v: %p p: %p, pL: %p,%u", (const void *)name,
             (void *)buf, (void *)len, len ? *len : 0);
      goto out;
   }
   vnet = VNLOpsParseName(F, name);
   if (vnet < 0) goto out;
   in = VNLDHCPMapIntParamID(id);
   if (in == VNL_DHCP_PARAM_NONE) {
      VNLLog(VNL_LOG_ERR, F, "Unsupported DHCP Parameter");
      goto out;
   }
   VNLLog(VNL_LOG_INFO2, F, "Mapped external param ID: %u to internal paramID: %u", id, in);
   ret = VNLDHCPGetParameter(vnet, in, useDefault, buf, *len);
   if (ret) {
      *len = (uint32)strlen(buf) + 1;
      VNLLog(VNL_LOG_INFO2, F, "Success in getting value of DHCP parameter,vnet: %s, paramID: %u, value: %s, len: %u",
             name, id, buf, *len);
   } else {
      VNLLog(VNL_LOG_ERR, F, "Get DHCP Parameter failed on vnet: %s, paramID: %u", name, id);
   }
out:
   VNL_API_EXIT(F);
   return ret;
}

Bool
VNL_SetDHCPParam(const char *name, uint32 id, const char *value, uint32 len)
{
   static const char *F = "VNL_SetDHCPParam";
   VNL_API_ENTER(F);
   Bool ret = FALSE;
   int vnet;
   uint32 in;
   char *copy = NULL;
   if (!VNLOpsGate(F)) goto out;
   VNLLog(VNL_LOG_ARGS, F, "Arguments - v: %p,%s, pID: %u, p: %p,%.*s, pL: %u", (const void *)name,
          name ? name : "", id, (const void *)value, value ? (int)len : 0, value ? value : "", len);
   if (name == NULL) {
      VNLLog(VNL_LOG_ERR, F, "Invalid argument - vnet: %p, param: %p", (const void *)name,
             (const void *)value);
      goto out;
   }
   vnet = VNLOpsParseName(F, name);
   if (vnet < 0) goto out;
   in = VNLDHCPMapIntParamID(id);
   if (in == VNL_DHCP_PARAM_NONE) {
      VNLLog(VNL_LOG_ERR, F, "Unsupported DHCP Parameter");
      goto out;
   }
   VNLLog(VNL_LOG_INFO2, F, "Mapped external param ID: %u to internal paramID: %u", id, in);
   if (value != NULL && (copy = CopyCounted(value, len)) == NULL) {
      VNLLog(VNL_LOG_ERR, F, "Memory allocation failure for DHCP parameter");
      goto out;
   }
   if (!VNLNetCfgLockConfig()) goto out;
   if (copy != NULL) {
      ret = VNLDHCPSetParameter(vnet, in, copy);
      VNLLog(ret ? VNL_LOG_OK : VNL_LOG_ERR, F,
             "Setting value for DHCP Parameter %s, vnet: %s, paramID: %u, param: %s",
             ret ? "succeeded" : "failed", name, id, copy);
   } else {
      ret = VNLDHCPRemoveParameter(vnet, in);
      if (ret) {
         VNLLog(VNL_LOG_OK, F, "Deleted value for DHCP parameter: %u for vnet: %s", id, name);
      } else {
         VNLLog(VNL_LOG_ERR, F, "Deleting DHCP parameter: %u failed for vnet: %s", id, name);
      }
   }
   VNLNetCfgUnlockConfig();
out:
   free(copy);
   VNL_API_EXIT(F);
   return ret;
}

/* The caller's checks shared by the enumeration and the lookup of a port forward. */
static Bool
FwdBuffersOk(const char *name, char *vmIp, uint32 *vmIpLen, uint16 *vmPort, char *desc,
             uint32 *descLen)
{
   return name != NULL && vmIp != NULL && vmIpLen != NULL && *vmIpLen >= 16 && vmPort != NULL &&
          (desc == NULL || descLen != NULL);
}

/* Hands the lengths back after a forward was copied out. */
static void
FwdLengths(const char *vmIp, uint32 *vmIpLen, uint32 *descLen, size_t descSize)
{
   *vmIpLen = (uint32)strlen(vmIp) + 1;
   if (descLen != NULL) {
      *descLen = (uint32)descSize;
   }
}

Bool
VNL_EnumNATPortForward(const char *name, Bool tcp, uint32 *cursor, uint16 *hostPort, char *vmIp,
                       uint32 *vmIpLen, uint16 *vmPort, char *desc, uint32 *descLen)
{
   static const char *F = "VNL_EnumNATPortForward";
   VNL_API_ENTER(F);
   Bool ret = FALSE;
   int vnet;
   uint32 at;
   size_t descSize;
   if (!VNLOpsGate(F)) goto out;
   if (cursor == NULL || hostPort == NULL ||
       !FwdBuffersOk(name, vmIp, vmIpLen, vmPort, desc, descLen)) {
      VNLLog(VNL_LOG_ERR, F,
             "Invalid argument, lanx: %p, enumOffset: %p, vmIP: %p vmIPLen: %p, %u, vmPort: %p, description: %p, descLen: %p",
             (const void *)name, (void *)cursor, (void *)vmIp, (void *)vmIpLen, vmIpLen ? *vmIpLen : 0,
             (void *)vmPort, (void *)desc, (void *)descLen);
      goto out;
   }
   vnet = VNLOpsParseName(F, name);
   if (vnet < 0) goto out;
   at = *cursor;
   descSize = descLen ? *descLen : 0;
   if (!VNLNATEnumPortFwd(vnet, tcp, cursor, hostPort, vmIp, *vmIpLen, vmPort, desc,
                          descLen ? &descSize : NULL)) {
      VNLLog(VNL_LOG_ERR, F, "No ports to enumerate for vnet: %s", name);
      goto out;
   }
   FwdLengths(vmIp, vmIpLen, descLen, descSize);
   ret = TRUE;
   VNLLog(VNL_LOG_INFO2, F,
          "Successfully enumerated NAT forwarde port, vnet: %s, tcp: %uenumOffset: %u, hostPort: %u, vmIP: %s, vmIPLen: %u, vmPort: %u, description: %s, description len: %u",
          name, tcp ? 1u : 0u, at, *hostPort, vmIp, *vmIpLen, *vmPort,
          (desc && descSize > 0) ? desc : "null", descLen ? *descLen : 0);
out:
   VNL_API_EXIT(F);
   return ret;
}

Bool
VNL_GetNATPortForward(const char *name, Bool tcp, uint16 hostPort, char *vmIp, uint32 *vmIpLen,
                      uint16 *vmPort, char *desc, uint32 *descLen)
{
   static const char *F = "VNL_GetNATPortForward";
   VNL_API_ENTER(F);
   Bool ret = FALSE;
   int vnet;
   size_t descSize;
   if (!VNLOpsGate(F)) goto out;
   if (!FwdBuffersOk(name, vmIp, vmIpLen, vmPort, desc, descLen)) {
      VNLLog(VNL_LOG_ERR, F,
             "Invalid argument - vnet: %p, vmIP: %p, vmIPLen: %p, %u, vmPort: %p, description: %p, descLen: %p",
             (const void *)name, (void *)vmIp, (void *)vmIpLen, vmIpLen ? *vmIpLen : 0, (void *)vmPort,
             (void *)desc, (void *)descLen);
      goto out;
   }
   vnet = VNLOpsParseName(F, name);
   if (vnet < 0) goto out;
   descSize = descLen ? *descLen : 0;
   if (!VNLNATGetPortFwd(vnet, tcp, hostPort, vmIp, *vmIpLen, vmPort, desc,
                         descLen ? &descSize : NULL)) {
      VNLLog(VNL_LOG_ERR, F, "Getting NAT Port Forward failed on vnet: %s", name);
      goto out;
   }
   FwdLengths(vmIp, vmIpLen, descLen, descSize);
   ret = TRUE;
   VNLLog(VNL_LOG_INFO, F,
          "Retrieved NAT Port forward record for vnet: %s, tcp: %u, hostport: %u, vmIP: %s, vmIPLen: %u, vmPort: %u, description: %s, description len: %u",
          name, tcp ? 1u : 0u, hostPort, vmIp, *vmIpLen, *vmPort,
          (desc && descSize > 0) ? desc : "null", descLen ? *descLen : 0);
out:
   VNL_API_EXIT(F);
   return ret;
}

Bool
VNL_SetNATPortForward(const char *name, Bool tcp, uint16 hostPort, const char *vmIp,
                      uint16 vmPort, const char *desc, uint32 descLen)
{
   static const char *F = "VNL_SetNATPortForward";
   VNL_API_ENTER(F);
   Bool ret = FALSE;
   int vnet;
   char *copy = NULL;
   if (!VNLOpsGate(F)) goto out;
   VNLLog(VNL_LOG_ARGS, F, "Arguments - v: %p,%s, tcp: %u, hP: %u, vIP: %s, vP: %u, d: %p, dL: %u",
          (const void *)name, name ? name : "", tcp ? 1u : 0u, hostPort, vmIp ? vmIp : "null", vmPort,
          (const void *)desc, descLen);
   if (name == NULL || hostPort == 0) {
      VNLLog(VNL_LOG_ERR, F, "Invalid argument - lanx: %p, hostPort: %u", (const void *)name, hostPort);
      goto out;
   }
   vnet = VNLOpsParseName(F, name);
   if (vnet < 0) goto out;
   if (vmIp != NULL && (!VNLIsValidIPAddress(vmIp) || vmPort == 0)) {
      VNLLog(VNL_LOG_ERR, F, "Invalid VM IP: %s or port: %u", vmIp, vmPort);
      goto out;
   }
   if (desc != NULL && descLen > VNL_PORTFWD_DESC_MAX) {
      VNLLog(VNL_LOG_ERR, F, "Description is too long, allowed is: %u bytes", VNL_PORTFWD_DESC_MAX + 1);
      goto out;
   }
   if (desc == NULL || descLen == 0) {
      VNLLog(VNL_LOG_INFO2, F, "Using a NULL description since, length is 0");
   } else if ((copy = CopyCounted(desc, descLen)) == NULL) {
      VNLLog(VNL_LOG_ERR, F, "Error in memory allocation for NAT port forward description");
      goto out;
   }
   if (!VNLNetCfgLockConfig()) goto out;
   ret = VNLNATSetPortFwd(vnet, tcp, hostPort, vmIp, vmPort, copy);
   if (!ret) {
      VNLLog(VNL_LOG_ERR, F, "Setting/ Removing NAT Port Forward failed for vnet: %s, port: %u", name,
             hostPort);
   } else if (vmIp != NULL) {
      VNLLog(VNL_LOG_OK, F,
             "Setting NAT Port Forward succeeded for vnet: %s, tcp: %u, hostPort: %u, vm IP: %s, vm port: %u, description: %s",
             name, tcp ? 1u : 0u, hostPort, vmIp, vmPort, copy ? copy : "null");
   } else {
      VNLLog(VNL_LOG_OK, F, "Removing NAT Port Forward succeeded for vnet: %s, tcp: %u, hostPort: %u",
             name, tcp ? 1u : 0u, hostPort);
   }
   VNLNetCfgUnlockConfig();
out:
   free(copy);
   VNL_API_EXIT(F);
   return ret;
}

Bool
VNL_EnumDHCPIPToMAC(const char *name, uint32 *cursor, char *ip, uint32 *ipLen, char *mac,
                    uint32 *macLen)
{
   static const char *F = "VNL_EnumDHCPIPToMAC";
   VNL_API_ENTER(F);
   Bool ret = FALSE;
   int vnet;
   if (!VNLOpsGate(F)) goto out;
   if (cursor == NULL || ip == NULL || ipLen == NULL || *ipLen < 16 || mac == NULL ||
       macLen == NULL || *macLen < 18) {
      VNLLog(VNL_LOG_ERR, F,
             "Invalid argument: vnet: %p,%s enumOffset: %p,%u ip: %p, ipLen: %p,%u, mac: %p, macLen: %p,%u",
             (const void *)name, name ? name : "", (void *)cursor, cursor ? *cursor : 0, (void *)ip,
             (void *)ipLen, ipLen ? *ipLen : 0, (void *)mac, (void *)macLen, macLen ? *macLen : 0);
      goto out;
   }
   vnet = VNLOpsParseName(F, name);
   if (vnet < 0) goto out;
   if (!VNLDHCPEnumIPToMAC(vnet, cursor, ip, *ipLen, mac, *macLen)) {
      VNLLog(VNL_LOG_ERR, F, "No DHCP IP to MAC mappings to enumerate");
      goto out;
   }
   *ipLen = (uint32)strlen(ip) + 1;
   *macLen = (uint32)strlen(mac) + 1;
   ret = TRUE;
   VNLLog(VNL_LOG_INFO2, F, "DHCP IP to MAC mapping enumerated, vnet: %s, ip: %s, len: %u, mac: %s, len: %u",
          name, ip, *ipLen, mac, *macLen);
out:
   VNL_API_EXIT(F);
   return ret;
}

Bool
VNL_GetDHCPIPToMAC(const char *name, char *ip, uint32 *ipLen, const char *mac)
{
   static const char *F = "VNL_GetDHCPIPToMAC";
   VNL_API_ENTER(F);
   Bool ret = FALSE;
   int vnet;
   char norm[18];
   if (!VNLOpsGate(F)) goto out;
   if (ip == NULL || ipLen == NULL || *ipLen < 16 || mac == NULL) {
      VNLLog(VNL_LOG_ERR, F, "Invalid argument - lanx: %p, ip: %p, ipLen: %p,%u, mac: %p",
             (const void *)name, (void *)ip, (void *)ipLen, ipLen ? *ipLen : 0, (const void *)mac);
      goto out;
   }
   vnet = VNLOpsParseName(F, name);
   if (vnet < 0) goto out;
   if (!VNLMACStandardizeFormat(mac, norm)) {
      VNLLog(VNL_LOG_ERR, F, "MAC address is not valid: %s", mac);
      goto out;
   }
   if (!VNLDHCPGetIPToMAC(vnet, ip, *ipLen, norm)) {
      VNLLog(VNL_LOG_ERR, F, "Getting DHCP static IP address mapping failedvnet: %s, MAC: %s", name, norm);
      goto out;
   }
   *ipLen = (uint32)strlen(ip) + 1;
   ret = TRUE;
   VNLLog(VNL_LOG_INFO, F, "Success in getting DHCP static IP mapping, vnet: %s, MAC: %s, IP: %s, len: %u",
          name, norm, ip, *ipLen);
out:
   VNL_API_EXIT(F);
   return ret;
}

Bool
VNL_SetDHCPIPToMAC(const char *name, const char *ip, const char *mac)
{
   static const char *F = "VNL_SetDHCPIPToMAC";
   VNL_API_ENTER(F);
   Bool ret = FALSE;
   int vnet;
   char norm[18];
   if (!VNLOpsGate(F)) goto out;
   VNLLog(VNL_LOG_ARGS, F, "Arguments - v: %p,%s, ip: %s, mac: %s", (const void *)name,
          name ? name : "", ip ? ip : "null", mac ? mac : "null");
   if (mac == NULL) {
      VNLLog(VNL_LOG_ERR, F, "Invalid argument - vnet: %p, mac: %p", (const void *)name, (const void *)mac);
      goto out;
   }
   vnet = VNLOpsParseName(F, name);
   if (vnet < 0) goto out;
   if (ip == NULL) {
      VNLLog(VNL_LOG_INFO2, F, "IP address is NULL");
   } else if (!VNLIsValidIPAddress(ip)) {
      VNLLog(VNL_LOG_ERR, F, "IP address is not valid: %s", ip);
      goto out;
   }
   if (!VNLMACStandardizeFormat(mac, norm)) {
      VNLLog(VNL_LOG_ERR, F, "MAC address is not valid: %s", mac);
      goto out;
   }
   if (!VNLNetCfgLockConfig()) goto out;
   ret = VNLDHCPSetIPToMAC(vnet, ip, norm);
   if (ret) {
      VNLLog(VNL_LOG_OK, F, "Creating/Removing DHCP static mapping succeeded for vnet: %s, ip: %s, mac: %s",
             name, ip ? ip : "null", norm);
   } else {
      VNLLog(VNL_LOG_ERR, F, "Creating/Removing DHCP static mapping failed for vnet: %s", name);
   }
   VNLNetCfgUnlockConfig();
out:
   VNL_API_EXIT(F);
   return ret;
}

} // extern "C"
