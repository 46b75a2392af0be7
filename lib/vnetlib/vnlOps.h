/*
 * The virtual-network library's public operations on the database, the networks'
 * settings, services, adapters and features. Like the rest of the library they return
 * truth values and write every reason to the library's log. Names passed in are
 * network names ("lanx0" .. "lanx255"); the caller owns every record it passes.
 */
#ifndef VNL_OPS_H
#define VNL_OPS_H

#include "vnetlib.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The 100-byte features record; in a search pattern a byte is 0 any, 1 yes, 2 no. */
typedef struct VNL_VnetFeatures {
   uint32 version;    /* 1 */
   VNL_NetId netId;
   uint8 reserved[16];
   uint8 subnet[4];   /* [0]: a host-only subnet is configured */
   uint8 cfg[32];     /* configured: [0] DHCP, [1] NAT, [2] bridge, [3] host-only adapter */
   uint8 run[32];     /* running: [0] DHCP, [1] NAT, [2] bridge, [3] host-only adapter up */
} VNL_VnetFeatures;

#ifdef __cplusplus
static_assert(sizeof(VNL_VnetFeatures) == 100, "features record layout");
#endif

Bool VNL_IsNetworkingDBValid(void);
Bool VNL_NetworkingDBExists(void);
Bool VNL_CreateNetworkingDB(Bool overwrite);
Bool VNL_DeleteNetworkingDB(void);
Bool VNL_DeleteVnetFromDatabase(const char *name);
Bool VNL_CheckSubnetAvailability(const char *name, Bool broadcast, uint32 timeout, uint32 interval,
                                 Bool *available);
Bool VNL_AssignSubnetAddressToVnet(const char *name, Bool overwrite);
Bool VNL_SetVnetSubnetAddr(const char *name, const char *addr);
Bool VNL_SetVnetSubnetMask(const char *name, const char *mask);
Bool VNL_SetVnetAdapterAddr(const char *name, const char *addr);
Bool VNL_ExportDatabaseToFile(const char *path);
Bool VNL_ImportDatabaseFromFile(const char *path);
Bool VNL_GetVnetSubnetAddr(const char *name, char *buf, uint32 *len);
Bool VNL_GetVnetSubnetMask(const char *name, char *buf, uint32 *len);
Bool VNL_GetVnetAdapterAddr(const char *name, char *buf, uint32 *len, Bool useDefault);
Bool VNL_CreateLanxDevice(const char *name);
Bool VNL_DeleteLanxDevice(const char *name);

uint32 VNL_GetServiceStatus(const char *name, uint32 type);
Bool VNL_StartService(const char *name, uint32 type);
Bool VNL_StopService(const char *name, uint32 type);
Bool VNL_GetVnetAdapterStatus(const char *name, Bool *installed, Bool *enabled);
Bool VNL_EnableNetworkAdapter(const char *name);
Bool VNL_DisableNetworkAdapter(const char *name);
Bool VNL_GetVnetFeatures(VNL_VnetFeatures *ft);
Bool VNL_FindVnetWithFeatures(VNL_VnetFeatures *ft);

Bool VNL_SetVnetUseNAT(const char *name, Bool use, Bool cleanup);
Bool VNL_SetVnetUseDHCP(const char *name, Bool use, Bool cleanup);
Bool VNL_SetVnetUseAdapter(const char *name, Bool use, Bool cleanup);
Bool VNL_GetVnetUseNAT(const char *name, Bool *use);
Bool VNL_GetVnetUseDHCP(const char *name, Bool *use);
Bool VNL_GetVnetUseAdapter(const char *name, Bool *use);
Bool VNL_UpdateNATFromConfig(const char *name);
Bool VNL_UpdateDHCPFromConfig(const char *name);
Bool VNL_UpdateAdapterFromConfig(const char *name);
Bool VNL_GetUnusedSubnet(char *subnet, uint32 subnetSize, char *mask, uint32 maskSize);

Bool VNL_GetHostAdapterList(uint32 version, VNL_HostAdapterList **list);
void VNL_FreeHostAdapterList(VNL_HostAdapterList *list);
Bool VNL_GetBridgeDefaultNetwork(VNL_NetId *id);
Bool VNL_SetBridgeDefaultNetwork(const VNL_NetId *id);
/* Bridges adapter (an entry of a host adapter list) to dest, or to the default bridge
 * when dest is NULL; src, when given, must be the network it is bridged to now. */
Bool VNL_BridgeMoveAdapter(const VNL_HostAdapter *adapter, const VNL_NetId *src,
                           const VNL_NetId *dest);


#ifdef __cplusplus
}
#endif

#endif /* VNL_OPS_H */
