/*
 * Network-zone detection: which of the described networks ("zones") the host is attached
 * to right now, and the host traffic filter that a quarantine policy installs for it.
 *
 * A configuration holder (NetDetectConfig) reads dotted keys from a VM-database subtree
 * or, without one, from the preferences. Zone descriptions, zone maps, rule sets and
 * address lists are built by the load functions and belong to the caller, who frees them
 * with the matching Free function. The Linux host information (adapters, addresses,
 * default gateways, running state, DNS and DHCP servers) is read afresh on every
 * NetDetectLinuxInit through rtnetlink dumps, the resolver state and the DHCP client's
 * lease files (looked for below the private root of VNL_SetRoot).
 *
 * The library keeps no thread; its log switches, its log function and the detected DHCP
 * client type are process-wide and unsynchronised.
 */
#ifndef NETDETECT_H
#define NETDETECT_H

#include <stddef.h>
#include <stdint.h>

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

struct VmdbCtx;

/* ---- Configuration source ---------------------------------------------------------- */

typedef struct NetDetectConfig {
   struct VmdbCtx *ctx; /* NULL: the preferences */
} NetDetectConfig;

NetDetectConfig *NetDetect_LoadUsingVmdb(struct VmdbCtx *ctx, const char *path);
NetDetectConfig *NetDetect_LoadUsingPreferences(void);
void NetDetect_FreeVmdbContext(NetDetectConfig *cfg);
char *NetDetect_GetConfigString(NetDetectConfig *cfg, const char *def, const char *key);
Bool NetDetect_GetConfigBool(NetDetectConfig *cfg, Bool def, const char *key);
int32 NetDetect_GetConfigInt(NetDetectConfig *cfg, int32 def, const char *key);
int NetDetect_GetArrayCount(NetDetectConfig *cfg, const char *key);
char *NetDetect_GetArrayElement(NetDetectConfig *cfg, const char *key, int index);

/* ---- Address vectors and lists ------------------------------------------------------ */

typedef struct NetDetectAddrVec {   /* IPv4 addresses, network byte order, no duplicates */
   uint32 count;
   uint32 capacity;
   uint32 *addrs;
} NetDetectAddrVec;

typedef struct NetDetectSubnet {
   uint32 addr; /* address AND mask */
   uint32 mask;
} NetDetectSubnet;

typedef struct NetDetectSubnetVec {
   uint32 count;
   uint32 capacity;
   NetDetectSubnet *nets;
} NetDetectSubnetVec;

Bool NetDetectAddrVecAdd(NetDetectAddrVec *v, uint32 addr);
Bool NetDetectAddrVecHas(const NetDetectAddrVec *v, uint32 addr);
void NetDetectAddrVecFree(NetDetectAddrVec *v);
Bool NetDetectSubnetVecAdd(NetDetectSubnetVec *v, uint32 addr, uint32 mask);
void NetDetectSubnetVecFree(NetDetectSubnetVec *v);

typedef struct NetDetectAddrEntry {
   char *name;
   uint32 mask;
   Bool resolved;
   NetDetectAddrVec addrs;
   struct NetDetectAddrEntry *next;
} NetDetectAddrEntry;

typedef struct NetDetectAddrList {
   NetDetectAddrEntry *entries; /* reverse text order */
   Bool allResolved;
   NetDetectSubnetVec subnets;
} NetDetectAddrList;

NetDetectAddrList *NetDetectNewAddrList(const char *text);
/* Parses without resolving; NULL when the text holds no entry. */
NetDetectAddrList *NetDetectParseAddrListText(const char *text);
Bool NetDetectResolveAddrList(NetDetectAddrList *list, Bool force);
const NetDetectSubnetVec *NetDetectAddrListSubnets(const NetDetectAddrList *list);
NetDetectAddrList *NetDetectCloneAddrList(const NetDetectAddrList *list);
void NetDetectFreeAddrList(NetDetectAddrList *list);
Bool NetDetectParseAddrListNow(const char *text, NetDetectAddrVec *out);
Bool NetDetectParseSubnetList(const char *text, NetDetectSubnetVec *out);

/* ---- Rule sets ------------------------------------------------------------------------ */

typedef struct NetFilterPortRange {
   uint16 low;
   uint16 high;
} NetFilterPortRange;

typedef struct NetFilterPortList {
   uint32 count;
   NetFilterPortRange *ranges;
} NetFilterPortList;

#define NETFILTER_DIR_IN   0
#define NETFILTER_DIR_OUT  1
#define NETFILTER_DIR_BOTH 2
#define NETFILTER_PROTO_ANY 65535

typedef struct NetFilterRule {
   uint8 allow;
   uint8 direction;
   uint16 proto;
   NetDetectAddrList *addrs;      /* NULL: any address */
   NetFilterPortList *localPorts; /* NULL: any port */
   NetFilterPortList *remotePorts;
} NetFilterRule;

typedef struct NetFilterRuleSet {
   Bool defaultAllow;
   uint32 numRules;
   NetFilterRule *rules;
} NetFilterRuleSet;

NetFilterRuleSet *NetFilterLoadRuleSet(NetDetectConfig *cfg, const char *prefix);
void NetFilterFreeRuleSet(NetFilterRuleSet *set);
NetFilterRuleSet *NetFilterCloneRuleSet(const NetFilterRuleSet *set);
/* NULL for an empty text; the caller frees with NetFilterFreePortRanges. */
NetFilterPortList *NetFilterParsePortRanges(const char *text);
void NetFilterFreePortRanges(NetFilterPortList *list);
Bool NetFilter_BlocksTraffic(const NetFilterRuleSet *set);
Bool NetFilter_ResolveRuleAddresses(NetFilterRuleSet *set);

/* ---- Zones ---------------------------------------------------------------------------- */

#define NETDETECT_MAX_ZONES 10

typedef struct NetDetectZoneDescription {
   int id;
   char *name;
   NetDetectAddrList *subnets;
   char *domainName;
   Bool domainNameExactMatch;
   NetDetectAddrVec dhcpServers;
   NetDetectAddrVec gateways;
   NetDetectAddrVec dnsServers;
   int32 minDnsServersToMatch;
   NetDetectAddrVec winsServers;
   int32 minWinsServersToMatch;
   struct NetDetectZoneDescription *next;
} NetDetectZoneDescription;

typedef struct NetDetectZoneMapping {
   NetFilterRuleSet *ruleSet;
   int zoneIndex;                      /* -1: the default mapping */
   NetDetectZoneDescription *zone;     /* not owned */
   struct NetDetectZoneMapping *next;
} NetDetectZoneMapping;

typedef struct NetDetectZoneMap {
   NetDetectZoneMapping *defaultMapping;
   NetDetectZoneMapping *mappings;
} NetDetectZoneMap;

/* The policy engine's record that receives the loaded zone map. */
typedef struct PolicyFilterSet {
   NetDetectZoneMap *zoneMap;
} PolicyFilterSet;

NetDetectZoneDescription *LoadZoneDescription(NetDetectConfig *cfg);
void NetDetect_FreeZoneDescriptions(NetDetectZoneDescription *list);
NetDetectZoneDescription *NetDetectFindZoneDescription(NetDetectZoneDescription *list,
                                                       const char *name);
NetDetectZoneMap *SetDefaultFilter(NetFilterRuleSet *set);
Bool AddZonedFilter(NetDetectZoneMap *map, NetFilterRuleSet *set,
                    NetDetectZoneDescription *zone);
void NetDetect_FreeZoneMappings(NetDetectZoneMap *map);
Bool NetDetect_FindZoneMapping(NetDetectZoneMap *map, int index,
                               NetDetectZoneMapping **out);
Bool NetDetect_GetMappingFilter(NetDetectZoneMapping *m, NetFilterRuleSet **out);
Bool NetDetect_GetMappingZoneIndex(NetDetectZoneMapping *m, int *out);
Bool NetDetect_GetMappingZoneName(NetDetectZoneMapping *m, char **out);
/* 0: out is the matched zone's mapping or the default; 1: the adapters could not be read. */
int NetDetect_GetMappingForCurrentZone(Bool notImplemented, NetDetectZoneMap *map,
                                       NetDetectZoneMapping **out);
int LoadHostFilterRules(NetDetectConfig *cfg, const char *policyPrefix,
                        NetDetectZoneDescription *zones, PolicyFilterSet *filterSet);

/* ---- Logging -------------------------------------------------------------------------- */

typedef void (*NetDetectLogFn)(const char *line);
void NetDetect_SetLogFunction(NetDetectLogFn fn);
void NetDetect_SetLogInitial(Bool on);
Bool NetDetect_GetLogInitial(void);
void NetDetect_SetLogChanges(Bool on);
Bool NetDetect_GetLogChanges(void);
void NetDetect_SetLogErrors(Bool on);
Bool NetDetect_GetLogErrors(void);
void NetDetect_SetLogDetails(Bool on);
Bool NetDetect_GetLogDetails(void);
void NetDetect_SetLogPacketHeaders(Bool on);
Bool NetDetect_GetLogPacketHeaders(void);
void NetDetect_LogInitial(const char *fmt, ...) PRINTF_DECL(1, 2);
void NetDetect_LogChanges(const char *fmt, ...) PRINTF_DECL(1, 2);
void NetDetect_LogErrors(const char *fmt, ...) PRINTF_DECL(1, 2);
void NetDetect_LogDetails(const char *fmt, ...) PRINTF_DECL(1, 2);

/* ---- Linux host information ----------------------------------------------------------- */

typedef struct NetDetectLinuxAdapter {
   char name[16];
   int32 index;
   Bool detailsLoaded;
   Bool running;
   NetDetectAddrVec addrs;
   NetDetectAddrVec dhcpServers;
   NetDetectAddrVec gateways;
   NetDetectAddrVec dnsServers;
} NetDetectLinuxAdapter;

typedef struct NetDetectLinuxAdapterSet {
   uint32 count;
   uint32 capacity;
   NetDetectLinuxAdapter *adapters;
   int sock;
} NetDetectLinuxAdapterSet;

#define NETDETECT_DHCP_UNKNOWN 0
#define NETDETECT_DHCP_DHCPCD  1
#define NETDETECT_DHCP_ISC     2
#define NETDETECT_DHCP_ISC3    3
#define NETDETECT_DHCP_RHEL5   4

Bool NetDetectLinuxInit(NetDetectLinuxAdapterSet **set, uint32 *count);
void NetDetectLinux_FreeAdapters(NetDetectLinuxAdapterSet *set);
Bool NetDetectLinux_IsAdapterConnected(NetDetectLinuxAdapterSet *set, uint32 i);
Bool NetDetectLinux_GetAdapterAddrs(NetDetectLinuxAdapterSet *set, uint32 i,
                                    NetDetectAddrVec *out);
Bool NetDetectLinux_GetAdapterDHCPServers(NetDetectLinuxAdapterSet *set, uint32 i,
                                          NetDetectAddrVec *out);
Bool NetDetectLinux_GetAdapterGateways(NetDetectLinuxAdapterSet *set, uint32 i,
                                       NetDetectAddrVec *out);
Bool NetDetectLinux_GetAdapterDNSServers(NetDetectLinuxAdapterSet *set, uint32 i,
                                         NetDetectAddrVec *out);
Bool NetDetectLinux_GetDomainName(NetDetectLinuxAdapterSet *set, uint32 i, char **out);
int NetDetectLinux_OpenNetlinkSocket(uint32 portId, uint32 groups);

/* Called for each used message of a reply; FALSE ends the walk with FALSE. */
typedef Bool (*NetDetectNetlinkFn)(NetDetectLinuxAdapterSet *set, const void *msg,
                                   uint32 len);
Bool NetDetectLinux_ReadNetlinkMessages(int sock, NetDetectLinuxAdapterSet *set,
                                        int32 sequence, uint32 portId,
                                        NetDetectNetlinkFn fn);
/* Walks the messages of one received buffer; 1 done, 0 more to read, -1 failure. */
int NetDetectLinuxWalkNetlink(const uint8 *buf, size_t len, NetDetectLinuxAdapterSet *set,
                              int32 sequence, uint32 portId, NetDetectNetlinkFn fn);
Bool NetDetectLinuxAddrCallback(NetDetectLinuxAdapterSet *set, const void *msg, uint32 len);
Bool NetDetectLinuxRouteCallback(NetDetectLinuxAdapterSet *set, const void *msg,
                                 uint32 len);
Bool NetDetectLinuxLinkCallback(NetDetectLinuxAdapterSet *set, const void *msg, uint32 len);

int NetDetectLinuxGetDHCPType(void);
void NetDetectLinuxResetDHCPType(void);
void AddIPV4AddrStringIfValid(const char *token, NetDetectAddrVec *v);
Bool CheckIfAddrPresent(const char *token, const NetDetectAddrVec *v);
/* Readers of one lease file's text for an adapter (the fuzzers feed them directly). */
void NetDetectLinuxParseISCLeases(const char *text, size_t len, NetDetectLinuxAdapter *a);
void NetDetectLinuxParseDhcpcdInfo(const char *text, size_t len, NetDetectLinuxAdapter *a);

/* ---- Host traffic filter -------------------------------------------------------------- */

#define NETFILTER_IOCTL 0x400c99e1u
#define NETFILTER_OP_CREATE 0x1000
#define NETFILTER_OP_DELETE 0x1001
#define NETFILTER_OP_ADDRULE 0x1002
#define NETFILTER_OP_STATE 0x1004
#define NETFILTER_OP_LOG 0x1005

typedef struct NetFilterHandle NetFilterHandle;

NetFilterHandle *NetFilter_OpenHostFilter(void);
void NetFilter_CloseHostFilter(NetFilterHandle *h);
Bool NetFilter_UnblockHost(NetFilterHandle *h);
void NetFilter_SetHostTrafficFilter(NetFilterHandle *h, const NetFilterRuleSet *set);
Bool NetFilter_SetHostTrafficFilterLog(NetFilterHandle *h, Bool on);
int NetFilter_InstalledId(const NetFilterHandle *h);

/* Pure builders of the request records; the caller frees with free(). */
uint8 *NetFilterBuildCreate(uint32 id, Bool defaultAllow, size_t *len);
uint8 *NetFilterBuildDelete(uint32 id, size_t *len);
uint8 *NetFilterBuildState(uint32 id, Bool enable, size_t *len);
uint8 *NetFilterBuildLog(Bool on, size_t *len);
uint8 *NetFilterBuildAddRule(uint32 id, const NetFilterRule *rule, size_t *len);

void NetDetect_LogDropOther(uint16 etherType, uint32 length);
void NetDetect_LogDropArp(const uint8 *payload, uint32 avail, uint32 length);
void NetDetect_LogDropIPv6(uint32 length);
void NetDetect_LogDropIPv4(const uint8 *payload, uint32 avail, uint32 length);

#ifdef __cplusplus
}
#endif

#endif
