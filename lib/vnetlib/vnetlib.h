/*
 * The virtual-network library: the host's networking database, each virtual network's
 * settings, host virtual adapters, the DHCP and NAT configuration files and the network
 * services. Every public operation is named VNL_ and returns a truth value; the reason
 * for a failure is written only to the library's log.
 *
 * Strings handed back by VNL_VnetCfgGetAnswer point into the library's database cache
 * and stay valid until the next change or unload; a host adapter list from
 * VNL_GetHostAdapterList is one block that belongs to the caller, who frees it with
 * VNL_FreeHostAdapterList.
 *
 * VNL_SetRoot gives the library a private root that prefixes every fixed path it uses
 * (the database, the host configuration, the log, the default program, run and
 * configuration directories, the device nodes); the default is "/".
 */
#ifndef VNETLIB_H
#define VNETLIB_H

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Log level bits of the library's log mask. */
#define VNL_LOG_ERR     0x01
#define VNL_LOG_INFO    0x02
#define VNL_LOG_ERRCMN  0x04
#define VNL_LOG_WRN     0x08
#define VNL_LOG_OK      0x10
#define VNL_LOG_INFO2   0x20
#define VNL_LOG_ARGS    0x40
#define VNL_LOG_MAX     0x7f
#define VNL_LOG_DEFAULT 25

#define VNL_VNET_COUNT  256
#define VNL_VERSION     0x10000

/* A network identifier: version 1, kind 1 (virtual network), number -1..255. */
typedef struct VNL_NetId {
   uint32 version;
   uint32 kind;
   int32 vnet;
} VNL_NetId;

#define VNL_NETID_VERSION 1
#define VNL_NETID_KIND_VNET 1

typedef enum VNL_ServiceType {
   VNL_SERVICE_BRIDGE = 0x8801,
   VNL_SERVICE_DHCP = 0x8802,
   VNL_SERVICE_NAT = 0x8803,
   VNL_SERVICE_NETIFUP = 0x8804,
   VNL_SERVICE_NETDETECT = 0x8805,
} VNL_ServiceType;

typedef enum VNL_ServiceStatus {
   VNL_SERVICE_STOPPED = 0x8404,
   VNL_SERVICE_RUNNING = 0x8408,
   VNL_SERVICE_STATUS_UNKNOWN = 0x8420,
} VNL_ServiceStatus;

/* One host network adapter; a list is linked through next. */
typedef struct VNL_HostAdapter {
   uint32 version;                /* 1 */
   struct VNL_HostAdapter *next;
   VNL_NetId netId;
   uint32 reserved[4];
   uint32 state;                  /* 1 running, 2 not running */
   char name[128];
   char driver[128];              /* empty when the driver query failed */
   char adapterName[128];
} VNL_HostAdapter;

/* The host's adapters with the networks they are bridged to: the header and its entries
 * in one block, the entries chained in the order the host reported them. */
typedef struct VNL_HostAdapterList {
   uint32 version;                /* 1 */
   uint32 count;
   VNL_HostAdapter *first;        /* NULL when count is 0 */
} VNL_HostAdapterList;

#define VNL_ADAPTER_RUNNING 1
#define VNL_ADAPTER_STOPPED 2

Bool VNL_Load(void);
void VNL_Unload(void);
uint32 VNL_GetVnetCount(void);
uint32 VNL_GetVersion(void);
Bool VNL_VnetCfgGetAnswer(const char *name, const char **value);
Bool VNL_VnetCfgRemoveAnswer(const char *name);
Bool VNL_VnetCfgAddAnswer(const char *name, const char *value);
Bool VNL_SetDefaultLogLevel(uint32 mask);
uint32 VNL_GetDefaultLogLevel(void);

/* Private root prefixing the library's fixed paths (NULL or "/" for none). */
void VNL_SetRoot(const char *root);
const char *VNL_GetRoot(void);

#ifdef __cplusplus
}
#endif

#endif /* VNETLIB_H */
