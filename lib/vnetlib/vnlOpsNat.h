/*
 * The virtual-network library's public operations on a network's NAT and DHCP
 * parameters, NAT port forwards and DHCP MAC-to-IP reservations. Parameter ids are the
 * external ones (NAT 9027-9033, DHCP 13350-13356). Values set are byte strings with an
 * explicit length; values read land NUL-terminated in the caller's buffer, whose in/out
 * length becomes the string length plus 1. Enumerations take a cursor starting at 0.
 */
#ifndef VNL_OPS_NAT_H
#define VNL_OPS_NAT_H

#include "vnetlib.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VNL_PORTFWD_DESC_MAX 127

Bool VNL_GetNATParam(const char *name, uint32 id, Bool useDefault, char *buf, uint32 *len);
/* value NULL deletes the parameter. */
Bool VNL_SetNATParam(const char *name, uint32 id, const char *value, uint32 len);
Bool VNL_GetDHCPParam(const char *name, uint32 id, Bool useDefault, char *buf, uint32 *len);
Bool VNL_SetDHCPParam(const char *name, uint32 id, const char *value, uint32 len);

/* vmIp needs at least 16 bytes; desc may be NULL, descLen is then optional. */
Bool VNL_EnumNATPortForward(const char *name, Bool tcp, uint32 *cursor, uint16 *hostPort,
                            char *vmIp, uint32 *vmIpLen, uint16 *vmPort, char *desc,
                            uint32 *descLen);
Bool VNL_GetNATPortForward(const char *name, Bool tcp, uint16 hostPort, char *vmIp,
                           uint32 *vmIpLen, uint16 *vmPort, char *desc, uint32 *descLen);
/* vmIp NULL removes the forward of that protocol and host port (vmPort ignored). */
Bool VNL_SetNATPortForward(const char *name, Bool tcp, uint16 hostPort, const char *vmIp,
                           uint16 vmPort, const char *desc, uint32 descLen);

/* ip needs at least 16 bytes, mac at least 18. */
Bool VNL_EnumDHCPIPToMAC(const char *name, uint32 *cursor, char *ip, uint32 *ipLen, char *mac,
                         uint32 *macLen);
Bool VNL_GetDHCPIPToMAC(const char *name, char *ip, uint32 *ipLen, const char *mac);
/* ip NULL removes the reservation of that MAC. */
Bool VNL_SetDHCPIPToMAC(const char *name, const char *ip, const char *mac);

#ifdef __cplusplus
}
#endif

#endif /* VNL_OPS_NAT_H */
